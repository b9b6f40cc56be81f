#!/usr/bin/env bash
# Installs everything the build, the tests and the local run need.
# Idempotent: packages already present are skipped, so a second run is fast.
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(
  build-essential cmake ninja-build pkg-config git ca-certificates ccache mold
  libboost1.81-all-dev
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  libcurl4-openssl-dev libyaml-cpp-dev nlohmann-json3-dev libre2-dev
  zlib1g-dev libpaho-mqttpp-dev libpaho-mqtt-dev librabbitmq-dev librdkafka-dev
  libsqlite3-dev libssl-dev libgtest-dev libgmock-dev libbenchmark-dev
  prometheus-cpp-dev
  libhiredis-dev libjemalloc-dev liburing-dev
  mosquitto mosquitto-clients etcd-server rabbitmq-server redis-server nginx curl openssl
  clang-format clang libclang-rt-14-dev llvm
  # Backtraces of a test that crashed (scripts/test.sh).
  gdb file
  # The package, the image and their checks (scripts/package.sh,
  # scripts/image.sh, tests/package, tests/image), and promtool and the
  # Prometheus server for the alert rules and metrics tests.
  lintian mmdebstrap podman prometheus
)

missing=()
for p in "${APT_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# Node.js and npm install and bundle the script packages at build time. A
# Node.js already on the machine (for example from another source, whose
# node package provides npm too) is kept; otherwise Debian's packages.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  for p in nodejs npm; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$p")
    fi
  done
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  # Services shipped by the packages (mosquitto, etcd, rabbitmq) must not be
  # started by the package scripts: tests start their own instances on free
  # ports. policy-rc.d blocks the automatic start while we install.
  pol=/usr/sbin/policy-rc.d
  created_pol=0
  if [ ! -e "$pol" ]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$pol" >/dev/null
    $SUDO chmod +x "$pol"
    created_pol=1
  fi
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
  if [ "$created_pol" = 1 ]; then $SUDO rm -f "$pol"; fi
else
  echo "setup: all apt packages present"
fi

# Further project-local steps (script engine, JavaScript packages) hook in here.
for step in scripts/setup.d/*.sh; do
  [ -e "$step" ] || continue
  bash "$step"
done
