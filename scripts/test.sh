#!/usr/bin/env bash
# Installs what is missing, builds everything and runs all tests. Then the
# sanitizer stages (VANTOR_SKIP_SANITIZE=1 skips them): the unit, script,
# driver and in-process end-to-end tests built with AddressSanitizer and
# UndefinedBehaviorSanitizer, the concurrency-heavy ones built with
# ThreadSanitizer, and the fuzz targets (scripts/fuzz.sh: clang,
# the same sanitizers, each target over its seed corpus and then fuzzing for
# FUZZ_SECONDS, default 20; VANTOR_SKIP_FUZZ=1 skips them).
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

# sanitized DIR MODE TEST...: a Debug build tree of every subsystem with
# VANTOR_SANITIZE=MODE and no benchmarks, in which only the given test
# binaries (and what they link or run) are built; then runs those tests.
sanitized() {
  local dir=$1 mode=$2
  shift 2
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVANTOR_SANITIZE="$mode" \
    -DVANTOR_BUILD_BENCH=OFF "-DVANTOR_SUBSYSTEMS=common;logger;platformerrors;framework;apiclient;script;driver"
  cmake --build "$dir" -j "$(nproc)" --target "$@"
  local IFS='|'
  ctest --test-dir "$dir" -j 2 --output-on-failure --timeout 600 -R "^($*)\$"
}

ASAN_TESTS=(
  common_context_test common_decimal_test common_format_test common_json_test logger_test
  platformerrors_test framework_numberx_test framework_convert_test mq_topic_test mq_spool_test
  mq_mqtt_test mq_rabbit_test mq_kafka_test framework_config_test points_test framework_state_test
  etcd_client_test apiclient_client_test
  script_runtime_test script_crc_test script_executor_test script_api_client_test
  driver_model_test driver_device_mgr_test driver_schema_test driver_http_test driver_https_test
  driver_test driver_console_test driver_settings_test
  driver_model_context_test driver_command_test driver_stage_test driver_work_table_test
  it_listener_soak_test it_outage_test it_script_bombs_test
  framework_dm_test tools_script_test it_entry_test it_stack_test it_run_script_test
)
stage asan sanitized build-asan ON "${ASAN_TESTS[@]}"

# ThreadSanitizer on the tests that drive threads against each other: the
# context tree, the listener and its work pool (also under floods of bad and
# half-open connections), the request stage and its executor pool, the model
# context store, the driver's start, route replacement and stop, commands, the
# broker clients and the point writer (also through broker outages), the
# state stores with their Redis connection pool (also through outages),
# scripts cut off by the time and heap limits among normal requests, and the
# console's capture and event streams beside the request path.
# Libraries not built with TSan (V8, Paho) are named in
# tests/sanitizers/tsan.supp; the first report fails the test.
# mq_kafka_test is left out: librdkafka starts its threads with C11
# thrd_create, which this compiler's TSan runtime does not intercept, so
# those threads crash on their first allocation.
TSAN_TESTS=(
  common_context_test driver_http_test driver_stage_test driver_model_context_test
  script_executor_test mq_mqtt_test mq_rabbit_test points_test framework_state_test driver_test
  driver_command_test driver_console_test
  it_listener_soak_test it_outage_test it_script_bombs_test
)
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/sanitizers/tsan.supp"
stage tsan sanitized build-tsan thread "${TSAN_TESTS[@]}"
if [ "${VANTOR_SKIP_FUZZ:-0}" != 1 ]; then
  stage fuzz bash scripts/fuzz.sh
fi
