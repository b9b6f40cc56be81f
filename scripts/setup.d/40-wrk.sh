#!/usr/bin/env bash
# Installs wrk, the HTTP load generator of the end-to-end driver benchmark
# (bench/e2e). Idempotent: does nothing when wrk is present.
set -euo pipefail
if command -v wrk >/dev/null 2>&1; then exit 0; fi
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends wrk
