#!/usr/bin/env bash
# points_bench beside the broker's own ceiling, in one invocation: one
# mosquitto (the peer benchmark's settings) on a free loopback port, then for
# each repetition broker-ceiling.js (one mqtt.js client publishing QoS 0, a
# second one counting) and points_bench (PointWriter::WritePoints through our
# MQTT client, counted by a subscriber), in alternating order. Prints both
# delivered rates of every repetition, their ratio, and the median ratio.
#
#   bench/points/vs-broker.sh [BUILD_DIR=build]
#
# Environment (defaults): REPEATS=3 POINTS=200000 FIELDS=3 (a payload the
# size of the ceiling's) PEERS_DIR=/work/shared/peers (broker-ceiling.js and
# conf/mosquitto.conf; only read) NODE_MODULES=<PEERS_DIR>/node_modules or
# /tmp/peers-stage/node_modules (otherwise `npm ci` runs in a temporary copy).
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD_DIR=${1:-build}
REPEATS=${REPEATS:-3}
POINTS=${POINTS:-200000}
FIELDS=${FIELDS:-3}
PEERS_DIR=${PEERS_DIR:-/work/shared/peers}
BENCH=$BUILD_DIR/bin/points_bench

[[ -x $BENCH ]] || { echo "no $BENCH: build the points_bench target first" >&2; exit 1; }
[[ -f $PEERS_DIR/broker-ceiling.js ]] || { echo "no $PEERS_DIR/broker-ceiling.js" >&2; exit 1; }

work=$(mktemp -d /tmp/vs-broker.XXXXXX)
broker_pid=
cleanup() {
  if [[ -n $broker_pid ]]; then
    kill "$broker_pid" 2>/dev/null || true
    wait "$broker_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

# The peers' broker settings and client, moved to the free port.
sed -E "s/^listener [0-9]+/listener $port/" "$PEERS_DIR/conf/mosquitto.conf" >"$work/mosquitto.conf"
sed "s#127.0.0.1:1883#127.0.0.1:$port#g" "$PEERS_DIR/broker-ceiling.js" >"$work/broker-ceiling.js"
grep -q "listener $port " "$work/mosquitto.conf" || { echo "mosquitto.conf: no listener line" >&2; exit 1; }
grep -q "127.0.0.1:$port" "$work/broker-ceiling.js" || { echo "broker-ceiling.js: no broker address" >&2; exit 1; }

modules=${NODE_MODULES:-}
for candidate in "$PEERS_DIR/node_modules" /tmp/peers-stage/node_modules; do
  [[ -z $modules && -d $candidate/mqtt ]] && modules=$candidate
done
if [[ -n $modules ]]; then
  ln -s "$modules" "$work/node_modules"
else
  cp "$PEERS_DIR/package.json" "$PEERS_DIR/package-lock.json" "$work/"
  (cd "$work" && npm ci --no-audit --no-fund >/dev/null)
fi

/usr/sbin/mosquitto -c "$work/mosquitto.conf" >"$work/mosquitto.log" 2>&1 &
broker_pid=$!
for _ in $(seq 200); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then break; fi
  kill -0 "$broker_pid" 2>/dev/null || { cat "$work/mosquitto.log" >&2; exit 1; }
  sleep 0.05
done
(exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || { echo "mosquitto did not open $port" >&2; exit 1; }

echo "mosquitto 127.0.0.1:$port  points=$POINTS fields=$FIELDS repeats=$REPEATS"
echo "load before: $(uptime)"

# Delivered messages per second of one run of each; "" when the run failed.
ceiling() {
  local out
  out=$(cd "$work" && node broker-ceiling.js "$POINTS" 2>&1) || true
  echo "$out" | sed 's/^/  ceiling: /' >&2
  echo "$out" | sed -nE 's/.*end-to-end ([0-9]+)\/s.*/\1/p'
}
points() {
  local out
  out=$("$BENCH" --broker "127.0.0.1:$port" "$POINTS" "$FIELDS" 2>/dev/null) || true
  echo "$out" | sed 's/^/  points_bench: /' >&2
  echo "$out" | sed -nE 's/.*delivered_rate=([0-9]+) points\/s.*/\1/p'
}

ratios=()
for r in $(seq "$REPEATS"); do
  if ((r % 2 == 1)); then
    c=$(ceiling)
    p=$(points)
  else
    p=$(points)
    c=$(ceiling)
  fi
  if [[ -z $c || -z $p || $c == 0 ]]; then
    echo "repetition $r: a run failed (ceiling=$c points_bench=$p)"
    continue
  fi
  ratio=$(awk -v p="$p" -v c="$c" 'BEGIN { printf "%.2f", p / c }')
  ratios+=("$ratio")
  echo "repetition $r: ceiling ${c}/s  points_bench ${p}/s  ratio $ratio"
done

echo "load after: $(uptime)"
if ((${#ratios[@]} == 0)); then
  echo "no repetition completed" >&2
  exit 1
fi
median=$(printf '%s\n' "${ratios[@]}" | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }')
echo "points_bench / broker ceiling: ratios ${ratios[*]}  median $median"
