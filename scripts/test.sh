#!/usr/bin/env bash
# The project's tests, in two commands:
#   bash scripts/test.sh               installs what is missing, builds
#                                      everything into build/ and runs every
#                                      test on that plain build
#   bash scripts/test.sh --sanitizers  the check, sanitizer and fuzz stages
#                                      (what CI runs after the plain tests):
#                                      clang's thread-safety analysis over
#                                      every source (scripts/thread_safety.sh),
#                                      the tests built with AddressSanitizer and
#                                      UndefinedBehaviorSanitizer, the
#                                      concurrency-heavy ones built with
#                                      ThreadSanitizer, and the fuzz targets
#                                      (scripts/fuzz.sh)
# VANTOR_SKIP_FUZZ=1 leaves the fuzz stage out; VANTOR_TEST_JOBS sets how
# many test binaries run at once (default 4: the tests mostly wait on
# servers and sockets, and more at once starve the brokers and drivers they
# start of the time their waits allow).
# Each stage prints how long it took and what ccache gave it.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=plain
case "${1:-}" in
  "") ;;
  --sanitizers) mode=sanitizers ;;
  *)
    echo "usage: bash scripts/test.sh [--sanitizers]" >&2
    exit 2
    ;;
esac

jobs=${VANTOR_TEST_JOBS:-4}

stage() {  # stage NAME COMMAND...: runs the command, then prints its time and ccache's figures
  local name=$1 start=$SECONDS
  shift
  if command -v ccache >/dev/null 2>&1; then ccache -z >/dev/null; fi
  "$@"
  echo "stage: $name took $((SECONDS - start)) s"
  if command -v ccache >/dev/null 2>&1; then
    ccache -s | sed -n 's/^ *\(Hits\|Misses\|Cacheable calls\|Cache size\)/stage: '"$name"': ccache: \1/p'
  fi
}

bash scripts/setup.sh

# backtraces DIR: prints every thread's stack of each core file a crashed
# test left under DIR, then removes the file (a crash seen once in a long
# series of runs is explained from its first occurrence).
backtraces() {
  local core exe
  while IFS= read -r core; do
    exe=$(file -b "$core" | sed -n "s/.*execfn: '\([^']*\)'.*/\1/p")
    echo "=== $core (${exe:-unknown program})"
    if [ -n "$exe" ] && [ -x "$exe" ] && command -v gdb >/dev/null 2>&1; then
      gdb -batch -nx -ex "thread apply all bt 30" "$exe" "$core" 2>/dev/null | grep -E '^(Thread|#)' || true
    fi
    rm -f "$core"
  done < <(find "$1" -type f \( -name core -o -name 'core.[0-9]*' \))
}

if [ "$mode" = plain ]; then
  plain() {
    bash scripts/build.sh
    # A test binary that aborts leaves a core file (up to 1 GiB) for
    # backtraces below.
    ulimit -c 1048576 2>/dev/null || true
    find build -type f \( -name core -o -name 'core.[0-9]*' \) -delete
    local rc=0
    ctest --test-dir build -j "$jobs" --output-on-failure --timeout 600 || rc=$?
    if [ "$rc" -ne 0 ]; then backtraces build; fi
    return "$rc"
  }
  stage plain plain
  exit 0
fi

# What V8 (Debian's libnode, not built with the sanitizers) allocates for its
# own heap is not a leak of ours: tests/sanitizers/lsan.supp says which.
export ASAN_OPTIONS=detect_leaks=1
export LSAN_OPTIONS="suppressions=$PWD/tests/sanitizers/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS=print_stacktrace=1

# sanitized DIR MODE LABEL: a Debug build tree of every subsystem with
# VANTOR_SANITIZE=MODE and no benchmarks, in which only the test binaries
# of the tests labelled LABEL (cmake/vantor.cmake: every test is labelled
# asan unless it says NO_ASAN, and tsan when it says TSAN) are built, with
# what they link or run; then runs those tests.
sanitized() {
  local dir=$1 mode=$2 label=$3
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVANTOR_SANITIZE="$mode" \
    -DVANTOR_BUILD_BENCH=OFF "-DVANTOR_SUBSYSTEMS=common;logger;platformerrors;settings;framework;apiclient;script;driver"
  local tests targets
  mapfile -t tests < <(ctest --test-dir "$dir" -N -L "^$label\$" | sed -n 's/^ *Test *#[0-9]*: //p')
  # A binary that runs in parts (NAME.part) is one target of several tests.
  mapfile -t targets < <(printf '%s\n' "${tests[@]}" | sed 's/\..*//' | sort -u)
  if [ "${#tests[@]}" -eq 0 ] || [ "${#targets[@]}" -eq 0 ]; then
    echo "no test is labelled $label in $dir" >&2
    return 1
  fi
  echo "$label: ${#tests[@]} tests of ${#targets[@]} binaries: ${tests[*]}"
  local start=$SECONDS
  cmake --build "$dir" -j "$(nproc)" --target "${targets[@]}"
  echo "stage: $label: build took $((SECONDS - start)) s"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 600 -L "^$label\$"
}

# The lock annotations of every library, test, tool and benchmark, checked
# by clang without code generation: the quickest of these stages, so first.
stage thread-safety bash scripts/thread_safety.sh
stage asan sanitized build-asan ON asan

# ThreadSanitizer on the tests that say TSAN, those that drive threads
# against each other: the context tree, the listener and its work pool (also
# under floods of bad and half-open connections), the request stage and its
# executor pool, the model context store, the driver's start, route
# replacement and stop, commands, the broker clients and the point writer
# (also through broker outages), the state stores with their Redis
# connection pool (also through outages), scripts cut off by the time and
# heap limits among normal requests, and the console's capture and event
# streams beside the request path.
# Libraries not built with TSan (V8, Paho) are named in
# tests/sanitizers/tsan.supp; the first report fails the test.
# mq_kafka_test does not say TSAN: librdkafka starts its threads with C11
# thrd_create, which this compiler's TSan runtime does not intercept, so
# those threads crash on their first allocation.
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/sanitizers/tsan.supp"
stage tsan sanitized build-tsan thread tsan
if [ "${VANTOR_SKIP_FUZZ:-0}" != 1 ]; then
  stage fuzz bash scripts/fuzz.sh
fi
