#!/usr/bin/env bash
# What the outage buffer on disk costs, in one run on this machine: the peer
# benchmark's job (wrk posts, the driver runs the user script and publishes
# one point per request over MQTT) through `vantor-script serve`, with the
# outage buffer in memory and with `mq.buffer.dir`, while the broker is up
# (nothing is written to disk) and while it is away (every point is written).
#
#   bench/e2e/outage_buffer.sh
#
# Each mode runs REPEATS times, the modes interleaved, so that drifts of a
# shared machine hit all of them alike. Per mode it prints the median of the
# requests per second and of the driver's CPU time (user + system) per
# request, and both as a ratio to the memory buffer in the same broker state
# (medians of the per-repetition ratios). "disk-sync0" syncs after every
# message (mq.buffer.sync: 0); "disk" syncs at most 1 s after a write.
#
# Environment: DRIVER (build/bin/vantor-script), PEERS (../shared/peers),
# DURATION (8 s), WARMUP (2 s), CONNS (64), THREADS (2), REPEATS (3).
# Needs mosquitto, wrk and ss. Everything runs on 127.0.0.1 and is stopped
# by its process id.
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
DRIVER=${DRIVER:-$ROOT/build/bin/vantor-script}
PEERS=$(cd "${PEERS:-$ROOT/../shared/peers}" && pwd)
DURATION=${DURATION:-8}
WARMUP=${WARMUP:-2}
CONNS=${CONNS:-64}
THREADS=${THREADS:-2}
REPEATS=${REPEATS:-3}
TICK=$(getconf CLK_TCK)
MODES=(memory-up disk-up memory-away disk-away disk-sync0-away)

[[ -x $DRIVER ]] || { echo "outage_buffer: no driver binary at $DRIVER" >&2; exit 1; }

WORK=$(mktemp -d)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

source "$ROOT/bench/e2e/ports.sh"
wait_line() {  # FILE TEXT
  local i
  for ((i = 0; i < 600; i++)); do
    grep -q "$2" "$1" && return 0
    sleep 0.05
  done
  echo "outage_buffer: no line '$2' in $1" >&2
  tail -5 "$1" >&2
  exit 1
}
ticks() {
  local p t=0
  for p in "$1" $(ps -o pid= --ppid "$1"); do
    t=$((t + $(awk '{print $14 + $15}' "/proc/$p/stat" 2>/dev/null || echo 0)))
  done
  echo "$t"
}

: >"$WORK/results.tsv"
for ((rep = 1; rep <= REPEATS; rep++)); do
  for mode in "${MODES[@]}"; do
    MQ_PORT=$(free_port)
    printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\nlog_dest stderr\nlog_type error\n' \
      "$MQ_PORT" >"$WORK/mosquitto.conf"
    mosquitto -c "$WORK/mosquitto.conf" 2>"$WORK/mosquitto.log" &
    mq=$!
    PIDS=("$mq")
    wait_port "$MQ_PORT" 60

    conf="$WORK/config-$mode"
    rm -rf "$conf" "$WORK/buffer"
    mkdir -p "$conf"
    {
      printf 'log:\n  level: 4\n  format: json\n  output: stderr\nmetrics:\n  port: 0\n'
      printf 'mq:\n  type: mqtt\n  mqtt:\n    host: 127.0.0.1\n    port: %s\n' "$MQ_PORT"
      # Room for everything a run posts while the broker is away.
      printf '  buffer:\n    count: 5000000\n    bytes: 2147483648\n    drainTimeout: 1s\n'
      case $mode in
        disk-sync0-*) printf '    dir: %s\n    sync: 0s\n' "$WORK/buffer" ;;
        disk-*) printf '    dir: %s\n    sync: 1s\n' "$WORK/buffer" ;;
      esac
    } >"$conf/config.yaml"
    port=$(free_port)
    "$DRIVER" serve --instance "$PEERS/driver/instance.json" --port "$port" --project vantor \
      --config "$conf" >"$WORK/server.log" 2>&1 &
    srv=$!
    PIDS+=("$srv")
    wait_port "$port" 60
    url="http://127.0.0.1:$port/vantor/demo"
    if [[ $mode == *-away ]]; then
      kill "$mq"; wait "$mq" 2>/dev/null || true
      PIDS=("$srv")
      wait_line "$WORK/server.log" 'MQTT Lost'
    fi
    wrk -t"$THREADS" -c"$CONNS" -d"${WARMUP}s" -s "$PEERS/wrk/post.lua" "$url" >/dev/null 2>&1
    s0=$(ticks "$srv")
    wrk -t"$THREADS" -c"$CONNS" -d"${DURATION}s" -s "$PEERS/wrk/post.lua" "$url" >"$WORK/wrk.out" 2>&1
    s1=$(ticks "$srv")
    n=$(sed -n 's/.*RESULT requests=\([0-9]*\).*/\1/p' "$WORK/wrk.out")
    errs=$(sed -n 's/.*err_connect=\([0-9]*\) err_read=\([0-9]*\) err_write=\([0-9]*\) err_status=\([0-9]*\).*/\1+\2+\3+\4/p' "$WORK/wrk.out")
    [[ -n $n && $n -gt 0 ]] || { echo "outage_buffer: wrk failed:" >&2; cat "$WORK/wrk.out" >&2; exit 1; }
    rps=$(awk '/Requests\/sec/ {printf "%.0f", $2}' "$WORK/wrk.out")
    us=$(awk -v t="$((s1 - s0))" -v n="$n" -v k="$TICK" 'BEGIN {printf "%.1f", t * 1e6 / k / n}')
    segs=0 bytes=0
    if [[ -d $WORK/buffer ]]; then
      segs=$(find "$WORK/buffer" -name '*.seg' | wc -l)
      bytes=$(du -sb "$WORK/buffer" | cut -f1)
    fi
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$rep" "$mode" "$rps" "$us" "$((errs))" "$segs" "$bytes" \
      | tee -a "$WORK/results.tsv" >&2
    for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
    PIDS=()
  done
done

awk -F'\t' '
  function median(a, n,   i, j, t) {
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  { rps[$2, $1] = $3; us[$2, $1] = $4; err[$2] += $5; reps[$1] = 1; seen[$2] = 1 }
  END {
    split("memory-up disk-up memory-away disk-away disk-sync0-away", modes, " ")
    printf "%-16s %8s %9s %9s %10s %6s\n", "mode", "req/s", "CPU us/req", "req/s x", "CPU/req x", "errors"
    for (m = 1; m <= 5; m++) {
      mode = modes[m]; base = (mode ~ /-up$/) ? "memory-up" : "memory-away"
      n = 0
      for (r in reps) { n++; a[n] = rps[mode, r]; b[n] = us[mode, r]; c[n] = rps[mode, r] / rps[base, r]; d[n] = us[mode, r] / us[base, r] }
      printf "%-16s %8.0f %9.1f %9.2f %10.2f %6d\n", mode, median(a, n), median(b, n), median(c, n), median(d, n), err[mode]
    }
    print "(x: ratio to the memory buffer in the same broker state, within each repetition; medians)"
  }' "$WORK/results.tsv"
