#!/usr/bin/env bash
# Builds the Debian package of the driver: dist/vantor-driver_<version>_amd64.deb.
#
#   bash scripts/package.sh
#
# Contents: vantor-driver, vantor-script and vantor-devsim in /usr/bin (built
# in build-pkg/ with no run path, stripped), the vantor-driver.service unit,
# /etc/vantor/config.yaml (a conffile), man pages, the changelog and the
# operator's guide. The maintainer scripts create the vantor system user and
# /var/lib/vantor (the outage buffer). The runtime dependencies come from
# dpkg-shlibdeps; V8 from Debian's libnode108. lintian must find no error.
# PKG_BUILD_DIR names the build tree (default build-pkg), DIST_DIR the
# output directory (default dist).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh >/dev/null

BUILD_DIR=${PKG_BUILD_DIR:-build-pkg}
DIST_DIR=${DIST_DIR:-dist}
BINARIES=(vantor-driver vantor-script vantor-devsim)
start=$SECONDS

cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTOR_PACKAGE=ON \
  -DVANTOR_BUILD_BENCH=OFF >/dev/null
cmake --build "$BUILD_DIR" -j "$(nproc)" --target "${BINARIES[@]}"

version=$(sed -n 's/^VANTOR_VERSION:STRING=v\{0,1\}//p' "$BUILD_DIR/CMakeCache.txt")
libnode_dir=$(sed -n 's/^VANTOR_LIBNODE_PREFIX:PATH=//p' "$BUILD_DIR/CMakeCache.txt")/lib/x86_64-linux-gnu
work="$BUILD_DIR/deb"
root="$work/root"
rm -rf "$work"
mkdir -p "$root/DEBIAN" "$work/debian"

for b in "${BINARIES[@]}"; do
  if readelf -d "$BUILD_DIR/bin/$b" | grep -q 'R\(UN\)\{0,1\}PATH'; then
    echo "package: $b carries a run path" >&2
    exit 1
  fi
  install -D -m 0755 "$BUILD_DIR/bin/$b" "$root/usr/bin/$b"
  strip --strip-unneeded --remove-section=.comment --remove-section=.note "$root/usr/bin/$b"
done
install -D -m 0644 deploy/debian/config.yaml "$root/etc/vantor/config.yaml"
install -D -m 0644 deploy/systemd/vantor-driver.service \
  "$root/lib/systemd/system/vantor-driver.service"
doc="$root/usr/share/doc/vantor-driver"
install -D -m 0644 deploy/debian/copyright "$doc/copyright"
gzip -9n -c deploy/debian/changelog >"$doc/changelog.gz"
if [ -f docs/operating.md ]; then install -m 0644 docs/operating.md "$doc/operating.md"; fi
for m in deploy/debian/man/*.1; do
  install -d "$root/usr/share/man/man1"
  gzip -9n -c "$m" >"$root/usr/share/man/man1/$(basename "$m").gz"
done
chmod 0644 "$doc/changelog.gz" "$root"/usr/share/man/man1/*.gz
for s in postinst prerm postrm; do install -m 0755 "deploy/debian/$s" "$root/DEBIAN/$s"; done
echo /etc/vantor/config.yaml >"$root/DEBIAN/conffiles"

# Dependencies: dpkg-shlibdeps reads the libraries' packages from dpkg; the
# project's libnode is unpacked from libnode108 rather than installed, so
# its shlibs entry is given here with the version apt has.
libnode_version=$(apt-cache show --no-all-versions libnode108 | sed -n 's/^Version: //p' | head -n 1)
printf 'Source: vantor-driver\n\nPackage: vantor-driver\nArchitecture: amd64\n' >"$work/debian/control"
printf 'libnode 108 libnode108 (>= %s)\n' "$libnode_version" >"$work/debian/shlibs.local"
shlibs=$(cd "$work" && dpkg-shlibdeps -O "-l$(realpath "$libnode_dir")" \
  "${BINARIES[@]/#/root/usr/bin/}" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')
if [ -z "$shlibs" ]; then
  echo "package: dpkg-shlibdeps found no dependencies" >&2
  exit 1
fi

installed=$(du -k -s --exclude=DEBIAN "$root" | cut -f1)
cat >"$root/DEBIAN/control" <<EOF
Package: vantor-driver
Version: $version
Architecture: amd64
Maintainer: vantor developers <dev@vantor.example>
Installed-Size: $installed
Depends: $shlibs, adduser, procps
Section: net
Priority: optional
Homepage: https://vantor.example/
Description: HTTP device-intake driver of the vantor IoT platform
 Field devices that speak plain HTTP post their data to this driver. Per
 device table a JavaScript data processing script turns each request into
 the HTTP answer and data points, which are converted, checked and
 published to MQTT, RabbitMQ or Kafka; a command processing script carries
 the platform's commands to the devices. The platform's driver manager hosts
 the driver over gRPC.
 .
 This package holds the driver with its systemd unit (vantor-driver.service),
 the script tool vantor-script and the device simulator vantor-devsim.
EOF
(cd "$root" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z |
  xargs -0 md5sum >DEBIAN/md5sums)
chmod 0644 "$root/DEBIAN/control" "$root/DEBIAN/conffiles" "$root/DEBIAN/md5sums"

mkdir -p "$DIST_DIR"
deb="$DIST_DIR/vantor-driver_${version}_amd64.deb"
dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >/dev/null
echo "package: built $deb ($(du -h "$deb" | cut -f1)) in $((SECONDS - start)) s"
echo "package: Depends: $shlibs, adduser, procps"

# lintian: no error (warnings and notes are printed).
lintian_rc=0
lintian --fail-on error --tag-display-limit 0 "$deb" >"$work/lintian.txt" 2>&1 || lintian_rc=$?
grep -v '^running with root privileges' "$work/lintian.txt" || true
if [ "$lintian_rc" -ne 0 ]; then
  echo "package: lintian found errors" >&2
  exit 1
fi
echo "package: lintian found no error"
