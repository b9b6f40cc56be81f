#!/usr/bin/env bash
# The Debian package and its systemd unit, installed as an operator would:
#  - scripts/package.sh builds the .deb (lintian must find no error);
#  - the unit passes systemd-analyze security (offline) under a threshold;
#  - a clean Debian 12 root made by mmdebstrap (kept between runs under
#    $VANTOR_CI_CACHE, default /var/cache/vantor-ci, remade after a week)
#    gets the .deb through apt-get, which resolves its dependencies;
#  - inside it (chroot): the binaries carry no run path, the vantor user and
#    /var/lib/vantor exist, systemd-analyze verify accepts the unit, and
#    vantor-driver --check-config finds the packaged configuration clean;
#  - vantor-script serve from the root, as the vantor user, publishes a
#    posted request's point to a mosquitto on the host's loopback;
#  - apt-get purge (and autoremove of the dependencies) leaves nothing of
#    the package but the vantor user and group, which Debian keeps.
# Runs as root (chroot, mounts); every address is 127.0.0.1.
set -euo pipefail
trap 'echo "package test: failed at line $LINENO" >&2' ERR
cd "$(dirname "$0")/../.."
source tests/support/loopback.sh
start=$SECONDS

[ "$(id -u)" -eq 0 ] || { echo "package test: needs root (chroot)" >&2; exit 1; }

bash scripts/package.sh
deb=$(ls -t dist/vantor-driver_*_amd64.deb | head -n 1)

# ---- The unit ---------------------------------------------------------------
unit=deploy/systemd/vantor-driver.service
systemd-analyze security --offline=yes --threshold=30 "$unit" | tail -n 1

# ---- A clean Debian 12 root ---------------------------------------------------
cache=${VANTOR_CI_CACHE:-/var/cache/vantor-ci}
tarball="$cache/bookworm-apt.tar"
mkdir -p "$cache"
if [ ! -s "$tarball" ] || [ -n "$(find "$tarball" -mtime +7)" ]; then
  echo "package test: making the Debian 12 root with mmdebstrap"
  mmdebstrap --quiet --variant=apt bookworm "$cache/bookworm-apt.new.tar"
  mv "$cache/bookworm-apt.new.tar" "$tarball"
fi

work=$(mktemp -d /var/tmp/vantor-package-test.XXXXXX)
root="$work/root"
mosquitto_pid=""
serve_pid=""
cleanup() {
  if [ -n "$serve_pid" ]; then kill "$serve_pid" 2>/dev/null || true; wait "$serve_pid" 2>/dev/null || true; fi
  if [ -n "$mosquitto_pid" ]; then kill "$mosquitto_pid" 2>/dev/null || true; wait "$mosquitto_pid" 2>/dev/null || true; fi
  for m in "$root/dev" "$root/proc"; do
    if mountpoint -q "$m"; then umount -R -l "$m"; fi
  done
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$root"
tar -C "$root" -xf "$tarball"
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
cp /etc/resolv.conf "$root/etc/resolv.conf"
in_root() { chroot "$root" "$@"; }

# What the root holds before the package: compared with what is left after
# the purge. dpkg's and apt's own records, logs, caches and the user
# database's backups (made when the vantor user is added) change by design.
listing() {
  (cd "$root" && find . -xdev \( -path ./proc -o -path ./dev -o -path ./tmp -o -path ./run \
    -o -path ./var/lib/dpkg -o -path ./var/lib/apt -o -path ./var/cache -o -path ./var/log \
    -o -path ./var/lib/systemd/deb-systemd-helper-enabled -o -path './etc/*-' \) -prune \
    -o -print | sort)
}
listing >"$work/before.txt"

cp "$deb" "$root/tmp/vantor-driver.deb"
export DEBIAN_FRONTEND=noninteractive
in_root apt-get update -qq
in_root apt-get install -y -qq --no-install-recommends /tmp/vantor-driver.deb >"$work/install.log" ||
  { cat "$work/install.log"; exit 1; }
echo "package test: installed $(in_root dpkg-query -W -f='${Package} ${Version}' vantor-driver)"

# ---- The installed package ------------------------------------------------------
for b in vantor-driver vantor-script vantor-devsim; do
  if readelf -d "$root/usr/bin/$b" | grep -q 'R\(UN\)\{0,1\}PATH'; then
    echo "package test: /usr/bin/$b carries a run path" >&2
    exit 1
  fi
done
in_root getent passwd vantor >/dev/null
[ "$(in_root stat -c '%U:%G %a' /var/lib/vantor)" = "vantor:vantor 750" ]
[ "$(in_root stat -c '%U:%G %a' /etc/vantor/config.yaml)" = "root:vantor 640" ]
grep -qx /etc/vantor/config.yaml "$root/var/lib/dpkg/info/vantor-driver.conffiles"
# The installed unit, verified by the host's systemd (the root has none) with
# its commands pointed at the installed files.
mkdir -p "$work/unit"
sed -e "s|/usr/bin/vantor-driver|$root/usr/bin/vantor-driver|" -e "s|/bin/kill|$root/bin/kill|" \
  "$root/lib/systemd/system/vantor-driver.service" >"$work/unit/vantor-driver.service"
systemd-analyze verify --man=no "$work/unit/vantor-driver.service"
echo "package test: systemd-analyze verify accepts the unit"
in_root chroot --userspec=vantor:vantor / vantor-driver --check-config --config /etc/vantor
in_root vantor-driver --help | grep -q -- --check-config

# ---- vantor-script serve from the root against the host's mosquitto -------------
mqtt_port=$(free_port)
printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\n' "$mqtt_port" >"$work/mosquitto.conf"
mosquitto -c "$work/mosquitto.conf" >"$work/mosquitto.log" 2>&1 &
mosquitto_pid=$!
wait_port "$mqtt_port" 30 || { echo "package test: mosquitto did not start" >&2; cat "$work/mosquitto.log"; exit 1; }

cp examples/instance.json "$root/tmp/instance.json"
serve_port=$(free_port)
metrics_port=$(free_port)
chroot --userspec=vantor:vantor "$root" env "METRICS.PORT=$metrics_port" \
  vantor-script serve --instance /tmp/instance.json --port "$serve_port" \
  --config /etc/vantor --mqtt "127.0.0.1:$mqtt_port" >"$work/serve.log" 2>&1 &
serve_pid=$!
wait_port "$serve_port" 60 || { echo "package test: vantor-script serve did not listen" >&2; cat "$work/serve.log"; exit 1; }

post_env_data "package test" "$serve_port" "$mqtt_port" "$work/serve.log" "$work"
kill "$serve_pid"
wait "$serve_pid" || true
serve_pid=""

# ---- Purge ---------------------------------------------------------------------
in_root apt-get purge -y -qq vantor-driver >"$work/purge.log"
in_root apt-get autoremove --purge -y -qq >>"$work/purge.log"
listing >"$work/after.txt"
if ! diff "$work/before.txt" "$work/after.txt" >"$work/left.txt"; then
  echo "package test: the purge left these behind (< gone, > new):" >&2
  cat "$work/left.txt" >&2
  exit 1
fi
in_root getent passwd vantor >/dev/null
echo "package test: purge left nothing but the vantor user and group"
echo "package test: passed in $((SECONDS - start)) s"
