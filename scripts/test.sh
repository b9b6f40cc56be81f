#!/usr/bin/env bash
# Installs what is missing, builds everything and runs all tests. Then the
# sanitizer stages (VANTOR_SKIP_SANITIZE=1 skips them): the unit tests of the
# core subsystems built with AddressSanitizer and UndefinedBehaviorSanitizer,
# and the fuzz targets (scripts/fuzz.sh: clang, the same sanitizers, each
# target over its seed corpus and then fuzzing for FUZZ_SECONDS, default 20;
# VANTOR_SKIP_FUZZ=1 skips them).
# Each sanitizer stage prints how long it took.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
ctest --test-dir build -j 2 --output-on-failure --timeout 600

if [ "${VANTOR_SKIP_SANITIZE:-0}" = 1 ]; then exit 0; fi

stage() {  # stage NAME COMMAND...: runs the command and prints how long it took
  local name=$1 start=$SECONDS
  shift
  "$@"
  echo "stage: $name took $((SECONDS - start)) s"
}

# What V8 (Debian's libnode, not built with the sanitizers) allocates for its
# own heap is not a leak of ours: tests/sanitizers/lsan.supp says which.
export ASAN_OPTIONS=detect_leaks=1
export LSAN_OPTIONS="suppressions=$PWD/tests/sanitizers/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS=print_stacktrace=1

asan() {
  BUILD_DIR=build-asan BUILD_TYPE=Debug bash scripts/build.sh -DVANTOR_SANITIZE=ON \
    -DVANTOR_BUILD_BENCH=OFF "-DVANTOR_SUBSYSTEMS=common;logger;platformerrors;framework;apiclient"
  ctest --test-dir build-asan -j 2 --output-on-failure --timeout 600
}
stage asan asan
if [ "${VANTOR_SKIP_FUZZ:-0}" != 1 ]; then
  stage fuzz bash scripts/fuzz.sh
fi
