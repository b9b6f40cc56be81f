#!/usr/bin/env bash
# Installs V8 (Node.js 18's libnode, V8 10.2) into the project-local prefix
# .deps/libnode. Debian's libnode108 depends on packages that conflict with a
# preinstalled Node.js, so the two packages are downloaded and unpacked with
# dpkg -x instead of installed; libnode's own shared-library dependencies are
# installed with apt. Idempotent: does nothing when the prefix is complete.
set -euo pipefail
cd "$(dirname "$0")/../.."

PREFIX="$PWD/.deps/libnode"
LIBDIR="$PREFIX/usr/lib/x86_64-linux-gnu"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

RUNTIME_DEPS=(libuv1 libc-ares2 libicu72 libnghttp2-14 libbrotli1 libssl3 zlib1g)
missing=()
for p in "${RUNTIME_DEPS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
updated=0
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup libnode: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  updated=1
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [ -e "$LIBDIR/libnode.so" ] && [ -e "$PREFIX/usr/include/node/v8.h" ]; then
  echo "setup libnode: present in $PREFIX"
  exit 0
fi

if ! command -v npm >/dev/null 2>&1; then
  echo "setup libnode: npm is needed to build the script packages" >&2
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
(
  cd "$work"
  # apt-get download runs as the _apt user when it can; a world-writable
  # directory lets it write the files there.
  chmod 0777 "$work"
  if ! apt-get download libnode108 libnode-dev >/dev/null 2>&1; then
    if [ "$updated" = 0 ]; then $SUDO apt-get update -qq; fi
    apt-get download libnode108 libnode-dev
  fi
)
rm -rf "$PREFIX"
mkdir -p "$PREFIX"
for deb in "$work"/libnode108_*.deb "$work"/libnode-dev_*.deb; do
  dpkg -x "$deb" "$PREFIX"
done
# libnode-dev's libnode.so is a relative symlink to libnode.so.108: keep it.
test -e "$LIBDIR/libnode.so"
test -e "$PREFIX/usr/include/node/v8.h"
echo "setup libnode: unpacked into $PREFIX"
