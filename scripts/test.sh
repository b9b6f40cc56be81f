#!/usr/bin/env bash
# Installs what is missing, builds everything and runs all tests.
# Then builds the unit tests of the core subsystems with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs them (VANTOR_SKIP_SANITIZE=1 skips that).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
ctest --test-dir build -j 2 --output-on-failure --timeout 600

if [ "${VANTOR_SKIP_SANITIZE:-0}" != 1 ]; then
  BUILD_DIR=build-asan BUILD_TYPE=Debug bash scripts/build.sh -DVANTOR_SANITIZE=ON \
    -DVANTOR_BUILD_BENCH=OFF "-DVANTOR_SUBSYSTEMS=common;logger;platformerrors;framework;apiclient"
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build-asan -j 2 --output-on-failure --timeout 600
fi
