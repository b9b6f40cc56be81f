#!/usr/bin/env bash
# The driver's image (scripts/image.sh). Containers cannot run on this
# machine (crun refuses its cgroup setup), so the test takes the image's
# root filesystem out with podman create + export and checks it with chroot:
#  - the image runs as the vantor user, declares /var/lib/vantor a volume and
#    has a HEALTHCHECK on /healthz;
#  - vantor-driver --check-config finds the packaged settings clean;
#  - the driver starts from the root filesystem as the vantor user against an
#    etcd, a mosquitto and a driver manager (build/bin/vantor-dm with
#    examples/instance.json) on the host's loopback: the image's own health
#    check passes, a device request posted to it is answered and its point
#    arrives on the broker, and SIGTERM ends it with exit code 0.
# Runs as root; every address is 127.0.0.1. Needs build/bin/vantor-dm
# (bash scripts/build.sh).
set -euo pipefail
trap 'echo "image test: failed at line $LINENO" >&2' ERR
cd "$(dirname "$0")/../.."
source tests/support/loopback.sh
start=$SECONDS
[ "$(id -u)" -eq 0 ] || { echo "image test: needs root (chroot)" >&2; exit 1; }
[ -x build/bin/vantor-dm ] || { echo "image test: build/bin/vantor-dm missing (bash scripts/build.sh)" >&2; exit 1; }

bash scripts/image.sh
version=$(dpkg-deb -f "$(ls -t dist/vantor-driver_*_amd64.deb | head -n 1)" Version)
image="localhost/vantor-driver:$version"

# ---- What the image declares --------------------------------------------------
config=$(podman image inspect "$image" | python3 -c '
import json, sys
d = json.load(sys.stdin)[0]
c = d["Config"]
h = d.get("Healthcheck") or c.get("Healthcheck") or {}
print(json.dumps({"user": c.get("User"), "volumes": sorted(c.get("Volumes") or {}),
                  "health": h.get("Test"), "entrypoint": c.get("Entrypoint"), "cmd": c.get("Cmd")}))')
echo "image test: $config"
python3 - "$config" <<'EOF'
import json, sys
c = json.loads(sys.argv[1])
assert c["user"] == "vantor", c
assert c["volumes"] == ["/var/lib/vantor"], c
assert c["health"] and c["health"][0] == "CMD" and c["health"][-1].endswith("/healthz"), c
assert c["entrypoint"] == ["/usr/bin/vantor-driver"] and c["cmd"] == ["--config", "/etc/vantor"], c
EOF

work=$(mktemp -d /var/tmp/vantor-image-test.XXXXXX)
root="$work/root"
container=""
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  if [ -n "$container" ]; then podman rm "$container" >/dev/null 2>&1 || true; fi
  for m in "$root/dev" "$root/proc"; do
    if mountpoint -q "$m"; then umount -R -l "$m"; fi
  done
  rm -rf "$work"
}
trap cleanup EXIT

container=$(podman create "$image")
mkdir -p "$root"
podman export "$container" | tar -C "$root" -xf -
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
as_vantor() { chroot --userspec=vantor:vantor "$root" "$@"; }

as_vantor vantor-driver --check-config --config /etc/vantor

# ---- The driver from the image against a platform on the host's loopback --------
etcd_port=$(free_port)
etcd_peer=$(free_port)
/usr/bin/etcd --name vantor-image-test --data-dir "$work/etcd" \
  --listen-client-urls "http://127.0.0.1:$etcd_port" --advertise-client-urls "http://127.0.0.1:$etcd_port" \
  --listen-peer-urls "http://127.0.0.1:$etcd_peer" --initial-advertise-peer-urls "http://127.0.0.1:$etcd_peer" \
  --initial-cluster "vantor-image-test=http://127.0.0.1:$etcd_peer" --log-level warn >"$work/etcd.log" 2>&1 &
pids+=($!)
mqtt_port=$(free_port)
printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\n' "$mqtt_port" >"$work/mosquitto.conf"
mosquitto -c "$work/mosquitto.conf" >"$work/mosquitto.log" 2>&1 &
pids+=($!)
dm_port=$(free_port)
control_port=$(free_port)
build/bin/vantor-dm --port "$dm_port" --control-port "$control_port" \
  --instance examples/instance.json >"$work/dm.log" 2>&1 &
pids+=($!)
for p in "$etcd_port" "$mqtt_port" "$control_port"; do
  wait_port "$p" 30 || { echo "image test: a peer did not start" >&2; cat "$work"/*.log; exit 1; }
done

# The packaged settings with this test's addresses (the access key pair
# would come from the platform's configuration centre).
driver_port=$(free_port)
metrics_port=$(free_port)
mkdir -p "$root/tmp/vantor-test"
sed -e "s/^  port: 8080$/  port: $driver_port/" -e "s/^    port: 1883$/    port: $mqtt_port/" \
  -e "s/^  port: 9224$/  port: $dm_port/" -e "s/^    - 127.0.0.1:2379$/    - 127.0.0.1:$etcd_port/" \
  -e "s/^  port: 10043$/  port: $metrics_port/" -e 's/^  # ak: .*/  ak: image-test-ak/' \
  -e 's/^  # sk: .*/  sk: image-test-sk/' "$root/etc/vantor/config.yaml" >"$root/tmp/vantor-test/config.yaml"
chmod -R a+rX "$root/tmp/vantor-test"
as_vantor vantor-driver --check-config --config /tmp/vantor-test

chroot --userspec=vantor:vantor "$root" vantor-driver --config /tmp/vantor-test >"$work/driver.log" 2>&1 &
driver_pid=$!
pids+=("$driver_pid")
# The image's health check, pointed at this test's metrics port.
health=$(podman image inspect "$image" | python3 -c '
import json, sys
d = json.load(sys.stdin)[0]
print(" ".join((d.get("Healthcheck") or d["Config"]["Healthcheck"])["Test"][1:]))')
health=${health/:10043\//:$metrics_port/}
deadline=$((SECONDS + 60))
until as_vantor $health 2>/dev/null; do
  [ "$SECONDS" -lt "$deadline" ] || { echo "image test: the health check never passed" >&2; cat "$work/driver.log"; exit 1; }
  sleep 0.2
done
echo "image test: health check passed ($health)"
# The device listener opens once the driver manager has sent the instance.
wait_port "$driver_port" 60 || { echo "image test: the driver did not listen" >&2; cat "$work/driver.log"; exit 1; }

post_env_data "image test" "$driver_port" "$mqtt_port" "$work/driver.log" "$work"
curl -fsS "http://127.0.0.1:$metrics_port/metrics" | grep '^vantor_build_info'

kill -TERM "$driver_pid"
code=0
wait "$driver_pid" || code=$?
[ "$code" -eq 0 ] || { echo "image test: the driver exited with $code" >&2; cat "$work/driver.log"; exit 1; }
echo "image test: SIGTERM ended the driver with exit code 0"
echo "image test: passed in $((SECONDS - start)) s"
