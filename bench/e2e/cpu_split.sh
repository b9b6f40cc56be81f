#!/usr/bin/env bash
# Where the CPU of an end-to-end request goes on this machine.
#
#   bench/e2e/cpu_split.sh [CONNS...]        (default: 64 256)
#
# For the driver (`vantor-script serve`), the Node.js peer of the peer
# benchmark (nodevm/server.js: node:http + node:vm + mqtt.js) and nginx
# answering "ok" with no script and no publish, runs the peer benchmark's job: wrk posts through the server, the server publishes one
# point per request to a local mosquitto, and mosquitto_sub receives them.
# For each process it prints the CPU time (user + system) per request, the
# idle CPU time per request, and from the load generator's, the broker's and
# the subscriber's share the most requests per second that any server could
# reach here if it cost nothing: every core-second divided by what the other
# processes spend per request. Run it on an otherwise quiet machine.
# On a machine with few cores that bound, not the server, can be what keeps
# the published points per second below a multiple of the Node.js peer's.
#
# Environment: DRIVER (build/bin/vantor-script), PEERS (../shared/peers; its
# node_modules must be installed, or point PEERS at a copy where they are),
# DURATION (10 s), WARMUP (3 s), THREADS (2 wrk threads), SERVERS ("nginx
# driver nodevm"). Needs mosquitto, mosquitto_sub, nginx, wrk, node and ss.
#
# HTTPS: the servers `driver-tls` and `nginx-tls` serve the same over TLS
# with a certificate for 127.0.0.1 made here by openssl (P-256, TLS 1.3), so
# SERVERS="driver driver-tls nginx-tls" gives the keep-alive cost of TLS.
# The server `driver-base` runs the binary DRIVER_BASE the same way, so two
# builds of the driver compare in one run.
# NEW_CONNS=1 sends every request on a new connection (Connection: close):
# the handshake rate.
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
DRIVER=${DRIVER:-$ROOT/build/bin/vantor-script}
PEERS=$(cd "${PEERS:-$ROOT/../shared/peers}" && pwd)
DURATION=${DURATION:-10}
WARMUP=${WARMUP:-3}
THREADS=${THREADS:-2}
SERVERS=${SERVERS:-nginx driver nodevm}
CONNS=${*:-64 256}
CORES=$(nproc)
TICK=$(getconf CLK_TCK)

[[ -x $DRIVER ]] || { echo "cpu_split: no driver binary at $DRIVER" >&2; exit 1; }
[[ -d $PEERS/node_modules/mqtt ]] || { echo "cpu_split: run 'npm ci' in $PEERS (or a copy) first" >&2; exit 1; }

WORK=$(mktemp -d)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

source "$ROOT/bench/e2e/ports.sh"
# CPU ticks (user + system) a running process and its children have used.
ticks() {
  local p t=0
  for p in "$1" $(ps -o pid= --ppid "$1"); do
    t=$((t + $(awk '{print $14 + $15}' "/proc/$p/stat" 2>/dev/null || echo 0)))
  done
  echo "$t"
}
per_req() { awk -v t="$1" -v n="$2" -v k="$TICK" 'BEGIN {printf "%.1f", t * 1e6 / k / n}'; }

if [[ " $SERVERS " == *-tls* ]]; then
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout "$WORK/tls.key" -out "$WORK/tls.pem" -days 2 -subj /CN=127.0.0.1 \
    -addext subjectAltName=IP:127.0.0.1 2>/dev/null
fi
# The peers' wrk script, or a copy that closes every connection after its
# request (its requests carry their own headers, so wrk's -H does not reach
# them).
WRK_SCRIPT=$PEERS/wrk/post.lua
if [[ ${NEW_CONNS:-0} == 1 ]]; then
  WRK_SCRIPT=$WORK/post-close.lua
  sed 's/\["Content-Type"\] = "application\/json"/["Content-Type"] = "application\/json", ["Connection"] = "close"/' \
    "$PEERS/wrk/post.lua" >"$WRK_SCRIPT"
  grep -q '"Connection"' "$WRK_SCRIPT" || { echo "cpu_split: cannot add Connection: close" >&2; exit 1; }
fi

MQ_PORT=$(free_port)
printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\nlog_dest stderr\nlog_type error\n' \
  "$MQ_PORT" >"$WORK/mosquitto.conf"

printf '%-10s %5s %9s %8s %8s %9s %10s %6s %14s\n' server conns req/s server broker subscr wrk idle any-server-max
for conns in $CONNS; do
  for server in $SERVERS; do
    mosquitto -c "$WORK/mosquitto.conf" 2>"$WORK/mosquitto.log" &
    mq=$!
    PIDS+=("$mq")
    wait_port "$MQ_PORT"
    mosquitto_sub -h 127.0.0.1 -p "$MQ_PORT" -t 'data/#' >"$WORK/sub.out" &
    sub=$!
    PIDS+=("$sub")
    port=$(free_port)
    scheme=http
    [[ $server == *-tls ]] && scheme=https
    if [[ $server == nginx || $server == nginx-tls ]]; then
      mkdir -p "$WORK/nginx"
      listen="listen 127.0.0.1:$port;"
      [[ $scheme == https ]] && listen="listen 127.0.0.1:$port ssl; ssl_certificate $WORK/tls.pem; ssl_certificate_key $WORK/tls.key; ssl_protocols TLSv1.2 TLSv1.3;"
      sed -e "s|listen 127.0.0.1:@PORT@;|$listen|" -e "s/@WORKERS@/auto/" "$PEERS/conf/nginx.conf.in" >"$WORK/nginx/nginx.conf"
      nginx -p "$WORK/nginx/" -c "$WORK/nginx/nginx.conf" -e stderr >"$WORK/server.log" 2>&1 &
    elif [[ $server == driver || $server == driver-tls || $server == driver-base ]]; then
      tls=()
      [[ $scheme == https ]] && tls=(--tls-cert "$WORK/tls.pem" --tls-key "$WORK/tls.key")
      bin=$DRIVER
      [[ $server == driver-base ]] && bin=$DRIVER_BASE
      "$bin" serve --instance "$PEERS/driver/instance.json" --port "$port" \
        --mqtt "127.0.0.1:$MQ_PORT" --project vantor "${tls[@]}" >"$WORK/server.log" 2>&1 &
    else
      (cd "$PEERS" && PORT=$port MQTT_URL="mqtt://127.0.0.1:$MQ_PORT" WORKERS=1 exec node nodevm/server.js) \
        >"$WORK/server.log" 2>&1 &
    fi
    srv=$!
    PIDS+=("$srv")
    wait_port "$port"
    url="$scheme://127.0.0.1:$port/vantor/demo"
    wrk -t"$THREADS" -c"$conns" -d"${WARMUP}s" -s "$WRK_SCRIPT" "$url" >/dev/null 2>&1
    idle0=$(awk '/^cpu / {print $5 + $6}' /proc/stat)
    s0=$(ticks "$srv"); m0=$(ticks "$mq"); b0=$(ticks "$sub")
    # wrk's own CPU time, in seconds, from the shell's accounting of the child.
    TIMEFORMAT='%U %S'
    { time wrk -t"$THREADS" -c"$conns" -d"${DURATION}s" -s "$WRK_SCRIPT" "$url" \
        >"$WORK/wrk.out" 2>&1; } 2>"$WORK/wrk.time"
    idle1=$(awk '/^cpu / {print $5 + $6}' /proc/stat)
    s1=$(ticks "$srv"); m1=$(ticks "$mq"); b1=$(ticks "$sub")
    n=$(sed -n 's/.*RESULT requests=\([0-9]*\).*/\1/p' "$WORK/wrk.out")
    [[ -n $n && $n -gt 0 ]] || { echo "cpu_split: wrk failed:" >&2; cat "$WORK/wrk.out" >&2; exit 1; }
    rps=$(awk '/Requests\/sec/ {printf "%.0f", $2}' "$WORK/wrk.out")
    wrk_ticks=$(awk -v k="$TICK" '{printf "%.0f", ($1 + $2) * k}' "$WORK/wrk.time")
    others=$(awk -v w="$wrk_ticks" -v m="$((m1 - m0))" -v b="$((b1 - b0))" -v n="$n" -v k="$TICK" \
      'BEGIN {print (w + m + b) * 1e6 / k / n}')
    max=$(awk -v c="$CORES" -v o="$others" 'BEGIN {printf "%.0f", c * 1e6 / o}')
    printf '%-10s %5s %9s %8s %8s %9s %10s %6s %14s\n' "$server" "$conns" "$rps" \
      "$(per_req $((s1 - s0)) "$n")" "$(per_req $((m1 - m0)) "$n")" "$(per_req $((b1 - b0)) "$n")" \
      "$(per_req "$wrk_ticks" "$n")" "$(per_req $((idle1 - idle0)) "$n")" "$max"
    for p in "$srv" "$sub" "$mq"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
    PIDS=()
  done
done
echo "(CPU microseconds per request; any-server-max: requests/s reachable on $CORES cores if the server cost nothing)"
