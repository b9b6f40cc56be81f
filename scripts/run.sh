#!/usr/bin/env bash
# Installs what is missing, builds the driver and runs it with the example
# settings in examples/config.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh >/dev/null
exec ./build/bin/vantor-driver --config examples/config "$@"
