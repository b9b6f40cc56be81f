#!/usr/bin/env bash
# Builds the driver's image with podman: vantor-driver:<version>.
#
#   bash scripts/image.sh
#
# No registry is reachable, so the image is built FROM scratch
# (deploy/Containerfile) on a Debian 12 root filesystem that mmdebstrap makes
# from Debian's packages, with the driver's .deb (scripts/package.sh)
# installed into it by apt; apt's lists and caches are left out. The image
# uses the docker format, the one that carries a HEALTHCHECK. Runs as root.
# IMAGE_DIR names the build context (default build-pkg/image).
set -euo pipefail
cd "$(dirname "$0")/.."
start=$SECONDS

bash scripts/package.sh >/dev/null
deb=$(ls -t dist/vantor-driver_*_amd64.deb | head -n 1)
version=$(dpkg-deb -f "$deb" Version)
ctx=${IMAGE_DIR:-build-pkg/image}
rm -rf "$ctx"
mkdir -p "$ctx"
cp "$deb" "$ctx/vantor-driver.deb"

# Documentation and translations stay out of the image (copyright files
# stay).
mmdebstrap --quiet --variant=apt --include=ca-certificates,curl \
  --dpkgopt='path-exclude=/usr/share/man/*' --dpkgopt='path-exclude=/usr/share/locale/*' \
  --dpkgopt='path-exclude=/usr/share/doc/*' --dpkgopt='path-include=/usr/share/doc/*/copyright' \
  --customize-hook='copy-in '"$ctx"'/vantor-driver.deb /tmp' \
  --customize-hook='chroot "$1" sh -c "DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends /tmp/vantor-driver.deb >/dev/null"' \
  --customize-hook='rm -f "$1/tmp/vantor-driver.deb"' \
  --customize-hook='chroot "$1" apt-get clean' \
  --customize-hook='rm -rf "$1"/var/lib/apt/lists/* "$1"/var/log/apt/* "$1"/var/log/dpkg.log' \
  bookworm "$ctx/rootfs.tar"
rm -f "$ctx/vantor-driver.deb"
cp deploy/Containerfile "$ctx/Containerfile"

podman build --quiet --format docker -f "$ctx/Containerfile" -t "vantor-driver:$version" "$ctx" >/dev/null
echo "image: built localhost/vantor-driver:$version ($(du -h "$ctx/rootfs.tar" | cut -f1) root filesystem) in $((SECONDS - start)) s"
