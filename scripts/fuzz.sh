#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer and
# UndefinedBehaviorSanitizer) into build-fuzz/ and runs each one: first over
# its committed seed corpus fuzz/corpus/<target>/ (the regression cases), then
# fuzzing for FUZZ_SECONDS seconds (default 20) from a scratch copy of that
# corpus, so the committed one stays as it is. A crash, a sanitizer report, a
# broken property or an input slower than 10 s fails the run; libFuzzer
# leaves the input as crash-*/timeout-*/oom-* in build-fuzz/findings/<target>/.
#   scripts/fuzz.sh [target...]     (default: every target)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${FUZZ_BUILD_DIR:-build-fuzz}
SECONDS_EACH=${FUZZ_SECONDS:-20}
ALL=(fuzz_http_request fuzz_router fuzz_script_answer fuzz_tag_convert fuzz_instance_config
  fuzz_mqtt_packets)
TARGETS=("$@")
[ ${#TARGETS[@]} -gt 0 ] || TARGETS=("${ALL[@]}")

CC=clang CXX=clang++ cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DVANTOR_FUZZ=ON -DVANTOR_BUILD_BENCH=OFF >/dev/null
cmake --build "$BUILD_DIR" -j "$(nproc)" --target "${TARGETS[@]}"

# V8's own allocations that live as long as the process are not leaks of
# ours (tests/sanitizers/lsan.supp says which).
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:symbolize=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/tests/sanitizers/lsan.supp:print_suppressions=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# fuzz_one TARGET: the seed corpus, then the timed fuzzing, of one target;
# its lines go to standard output, its status is the run's.
fuzz_one() {
  local t=$1
  local bin="$BUILD_DIR/fuzz/$t"
  local seeds="fuzz/corpus/$t"
  local findings="$BUILD_DIR/findings/$t"
  local work="$BUILD_DIR/corpus-work/$t"
  rm -rf "$work"
  mkdir -p "$findings" "$work"
  local dict=()
  [ -f "fuzz/$t.dict" ] && dict=("-dict=fuzz/$t.dict")
  echo "fuzz: $t: seed corpus"
  # Each seed whole (a corpus directory would be cut to -max_len).
  if ! "$bin" -timeout=10 -artifact_prefix="$findings/" "$seeds"/* \
      >"$findings/seeds.log" 2>&1; then
    tail -n 60 "$findings/seeds.log"
    echo "fuzz: $t: FAILED on its seed corpus"
    return 1
  fi
  echo "fuzz: $t: fuzzing for ${SECONDS_EACH}s"
  if ! "$bin" -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=4096 "${dict[@]}" \
      -print_final_stats=1 -artifact_prefix="$findings/" "$work" "$seeds" \
      >"$findings/fuzz.log" 2>&1; then
    tail -n 60 "$findings/fuzz.log"
    echo "fuzz: $t: FAILED: finding kept in $findings/"
    return 1
  fi
  grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb' "$findings/fuzz.log" |
    sed "s/^/fuzz: $t: /" || true
}

# The targets run side by side, one per core (FUZZ_JOBS sets how many): each
# fuzzes for its own FUZZ_SECONDS of wall time on a core of its own, as it
# would one after another, in a fraction of the time. Their lines are
# printed in the order of the targets once all have ended.
par=${FUZZ_JOBS:-$(nproc)}
mkdir -p "$BUILD_DIR/findings"
pids=()
for t in "${TARGETS[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$par" ]; do wait -n || true; done
  fuzz_one "$t" >"$BUILD_DIR/findings/$t.out" 2>&1 &
  pids+=($!)
done
status=0
for i in "${!TARGETS[@]}"; do
  if ! wait "${pids[$i]}"; then status=1; fi
  cat "$BUILD_DIR/findings/${TARGETS[$i]}.out"
done
exit $status
