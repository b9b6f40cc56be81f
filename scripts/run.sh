#!/usr/bin/env bash
# Runs the driver with a local platform around it: etcd (data in a temporary
# directory), mosquitto, the platform-services peer vantor-platform (spm, core
# and algorithm registered, the configuration-centre document of
# examples/local/centre.json written), the driver-manager peer vantor-dm
# (sending examples/instance.json as the start request, its gateway addresses
# pointed at vantor-devsim), then
#   vantor-driver --config examples/local
# pointed at them, and vantor-devsim, the simulated devices of the instance,
# posting to the driver and answering its commands. Each listens on
# 127.0.0.1, on its usual port when that is free, else on a free one. Ctrl-C
# stops the devices and the driver first (the driver exits with code 0 after
# its ordered shutdown), then the peers by their process ids, and removes the
# temporary directory.
#
#   bash scripts/run.sh                    install and build what is missing, run it all
#   bash scripts/run.sh --no-devices       the same without vantor-devsim
#   bash scripts/run.sh --driver-only ...  only the driver, with the operator's settings
#                                          (--config examples/config unless given)
#   bash scripts/run.sh --instances N      N drivers (each with its own vantor-dm) sharing
#                                          a local redis-server (state.store), behind a
#                                          local nginx on the usual driver port
#
# Environment:
#   VANTOR_RUN_SKIP_BUILD=1  use the binaries as built, no setup or build step
#   VANTOR_RUN_FREE_PORTS=1  always choose free ports, never the usual ones
#   VANTOR_BIN_DIR           where the binaries are (default build/bin)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BIN=${VANTOR_BIN_DIR:-${BUILD_DIR:-build}/bin}

# A closed standard output (run.sh | tee, with tee gone after Ctrl-C) must
# neither end this script halfway through its clean-up nor any process it
# starts: SIGPIPE is ignored here and, inherited, in every child, so a write
# to the closed pipe only fails.
trap '' PIPE

# Writes a line to standard error; a failed write does no harm.
say() { printf '%s\n' "$*" >&2 2>/dev/null || true; }

usage() {
  say "usage: bash scripts/run.sh [--no-devices] [--instances N] | --driver-only [vantor-driver flags]"
  exit 2
}

driver_only=0
devices=1
instances=1
while [ $# -gt 0 ]; do
  case "$1" in
    --instances)
      [[ "${2:-}" =~ ^[1-9][0-9]*$ ]] || usage
      instances=$2
      shift 2
      ;;
    --driver-only)
      driver_only=1
      shift
      break # the rest are the driver's flags
      ;;
    --no-devices)
      devices=0
      shift
      ;;
    *) usage ;;
  esac
done
[ "$driver_only" = 1 ] || [ $# -eq 0 ] || usage

# ---- install and build -------------------------------------------------------
if [ "${VANTOR_RUN_SKIP_BUILD:-0}" != 1 ]; then
  bash scripts/setup.sh
  build_log=$(mktemp -t vantor-build-XXXXXX.log)
  # Ctrl-C during the build leaves no log behind.
  trap 'rm -f "$build_log"; exit 130' INT
  trap 'rm -f "$build_log"; exit 143' TERM
  say "run: building (log in $build_log)"
  if ! bash scripts/build.sh >"$build_log" 2>&1; then
    tail -n 40 "$build_log" >&2 2>/dev/null || true
    say "run: the build failed, see $build_log"
    trap - INT TERM
    exit 1
  fi
  rm -f "$build_log"
  trap - INT TERM
fi
for b in vantor-driver vantor-dm vantor-platform vantor-devsim; do
  if [ ! -x "$BIN/$b" ]; then
    say "run: $BIN/$b is missing (build first, or unset VANTOR_RUN_SKIP_BUILD)"
    exit 1
  fi
done

if [ "$driver_only" = 1 ]; then
  # The driver takes over this process (Ctrl-C reaches it directly and it
  # shuts down in order); it inherits the ignored SIGPIPE, so a closed
  # standard output only loses its log lines.
  exec "$BIN/vantor-driver" --config examples/config "$@"
fi

ETCD=$(command -v etcd || true)
MOSQUITTO=$(command -v mosquitto || echo /usr/sbin/mosquitto)
if [ -z "$ETCD" ] || [ ! -x "$MOSQUITTO" ]; then
  say "run: etcd or mosquitto is not installed (run bash scripts/setup.sh)"
  exit 1
fi

# ---- ports -------------------------------------------------------------------
chosen=" "
# Whether something accepts connections on 127.0.0.1:$1.
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
# Prints the usual port $1 when it is free and not chosen yet, else a free
# one below the ephemeral range (so that no outgoing connection holds it).
# The caller adds the result to $chosen.
pick_port() {
  local p=$1
  if [ "${VANTOR_RUN_FREE_PORTS:-0}" = 1 ] || listening "$p" || [[ $chosen == *" $p "* ]]; then
    for _ in $(seq 1 200); do
      p=$((20000 + RANDOM % 12000))
      if ! listening "$p" && [[ $chosen != *" $p "* ]]; then break; fi
    done
  fi
  echo "$p"
}
ETCD_PORT=$(pick_port 2379); chosen+="$ETCD_PORT "
ETCD_PEER_PORT=$(pick_port 2380); chosen+="$ETCD_PEER_PORT "
MQTT_PORT=$(pick_port 1883); chosen+="$MQTT_PORT "
PLATFORM_PORT=$(pick_port 9300); chosen+="$PLATFORM_PORT "
DM_PORT=$(pick_port 9224); chosen+="$DM_PORT "
CONTROL_PORT=$(pick_port 9225); chosen+="$CONTROL_PORT "
DRIVER_PORT=$(pick_port 8080); chosen+="$DRIVER_PORT "
METRICS_PORT=$(pick_port 10043); chosen+="$METRICS_PORT "
# The gateways' HTTP interface of vantor-devsim, where the example instance's
# command scripts send (127.0.0.1:18090 in examples/instance.json).
DEVICES_PORT=$(pick_port 18090); chosen+="$DEVICES_PORT "

# ---- processes ---------------------------------------------------------------
TMP=$(mktemp -d -t vantor-run-XXXXXX)
declare -A PID=()
STOP_ORDER=(vantor-devsim vantor-driver vantor-dm vantor-platform mosquitto etcd)

# Whether process $1 is still running (a zombie counts as ended).
alive() {
  local state
  state=$(sed 's/^.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1) || return 1
  [ -n "$state" ] && [ "$state" != Z ]
}

# Stops process $2 (named $1) with SIGINT and waits for it, SIGKILL after 15
# seconds; sets `code` to its exit code.
stop_one() {
  local name=$1 pid=$2
  code=0
  kill -INT "$pid" 2>/dev/null || true
  for _ in $(seq 1 150); do
    alive "$pid" || break
    sleep 0.1
  done
  if alive "$pid"; then
    say "run: $name did not stop in time, killing it"
    kill -KILL "$pid" 2>/dev/null || true
  fi
  wait "$pid" 2>/dev/null || code=$?
}

driver_code=""
# Stops every process still running, in STOP_ORDER, and removes $TMP. Runs
# to its end whatever happens to the script's output (errors do not stop it;
# messages go to standard error, where a failed write does no harm).
cleanup() {
  trap - INT TERM EXIT
  set +e
  local name
  for name in "${STOP_ORDER[@]}"; do
    [ -n "${PID[$name]:-}" ] || continue
    stop_one "$name" "${PID[$name]}"
    unset "PID[$name]"
    if [ "$name" = vantor-driver ]; then
      driver_code=$code
      say "run: vantor-driver exited with code $code"
    fi
  done
  rm -rf "$TMP"
  say "run: stopped everything, removed $TMP"
}
on_signal() {
  cleanup
  exit "${driver_code:-0}"
}
trap on_signal INT TERM
trap cleanup EXIT

# Starts a process named $1 in a session of its own (Ctrl-C reaches only this
# script, which stops everything in order), output to $TMP/$1.log unless $2
# is "-".
start() {
  local name=$1 out=$2
  shift 2
  if [ "$out" = - ]; then
    setsid "$@" </dev/null &
  else
    setsid "$@" </dev/null >"$TMP/$name.log" 2>&1 &
  fi
  PID[$name]=$!
}

fail() {
  say "run: $1"
  if [ -n "${2:-}" ] && [ -f "$TMP/$2.log" ]; then tail -n 30 "$TMP/$2.log" >&2 2>/dev/null || true; fi
  exit 1
}

# Waits (up to 30 seconds) until process $1 accepts connections on port $2.
wait_port() {
  local name=$1 port=$2
  for _ in $(seq 1 300); do
    listening "$port" && return 0
    alive "${PID[$name]}" || fail "$name ended during start-up" "$name"
    sleep 0.1
  done
  fail "$name is not listening on port $port" "$name"
}

start etcd "" "$ETCD" --name vantor-local --data-dir "$TMP/etcd" \
  --listen-client-urls "http://127.0.0.1:$ETCD_PORT" \
  --advertise-client-urls "http://127.0.0.1:$ETCD_PORT" \
  --listen-peer-urls "http://127.0.0.1:$ETCD_PEER_PORT" \
  --initial-advertise-peer-urls "http://127.0.0.1:$ETCD_PEER_PORT" \
  --initial-cluster "vantor-local=http://127.0.0.1:$ETCD_PEER_PORT" \
  --initial-cluster-state new --log-level warn
wait_port etcd "$ETCD_PORT"

printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\nlog_dest stderr\n' \
  "$MQTT_PORT" >"$TMP/mosquitto.conf"
start mosquitto "" "$MOSQUITTO" -c "$TMP/mosquitto.conf"
wait_port mosquitto "$MQTT_PORT"

# The access key pair of examples/local/centre.json (App.API).
start vantor-platform "" "$BIN/vantor-platform" --etcd "127.0.0.1:$ETCD_PORT" \
  --listen "127.0.0.1:$PLATFORM_PORT" --services spm,core,algorithm \
  --ak local-run-ak --sk local-run-sk --db "$TMP/tables.db" \
  --config-key /tarnic/config/pro.json --config-file examples/local/centre.json
for _ in $(seq 1 300); do
  grep -q "vantor-platform: serving" "$TMP/vantor-platform.log" 2>/dev/null && break
  alive "${PID[vantor-platform]}" || fail "vantor-platform ended during start-up" vantor-platform
  sleep 0.1
done
grep -q "vantor-platform: serving" "$TMP/vantor-platform.log" ||
  fail "vantor-platform did not register in time" vantor-platform

# The instance with its gateway addresses on vantor-devsim's port.
INSTANCE="$TMP/instance.json"
sed "s/127\.0\.0\.1:18090/127.0.0.1:$DEVICES_PORT/g" examples/instance.json >"$INSTANCE"

# ---- several drivers (--instances N): a shared Redis, nginx in front ---------
STATE_ENV=()
if [ "$instances" -gt 1 ]; then
  REDIS=$(command -v redis-server || echo /usr/bin/redis-server)
  NGINX=$(command -v nginx || echo /usr/sbin/nginx)
  if [ ! -x "$REDIS" ] || [ ! -x "$NGINX" ]; then
    fail "redis-server or nginx is not installed (run bash scripts/setup.sh)"
  fi
  REDIS_PORT=$(pick_port 6379); chosen+="$REDIS_PORT "
  start redis "" "$REDIS" --port "$REDIS_PORT" --bind 127.0.0.1 --dir "$TMP" --save "" \
    --appendonly no --daemonize no
  wait_port redis "$REDIS_PORT"
  STATE_ENV=("STATE.STORE=redis://127.0.0.1:$REDIS_PORT")
  # nginx takes the usual driver port; the drivers listen on their own.
  PUBLIC_PORT=$DRIVER_PORT
  DRIVER_PORT=$(pick_port 18080); chosen+="$DRIVER_PORT "
  order=(nginx)
  for i in $(seq "$instances" -1 2); do order+=("vantor-driver-$i"); done
  order+=(vantor-driver)
  for i in $(seq "$instances" -1 2); do order+=("vantor-dm-$i"); done
  STOP_ORDER=(vantor-devsim "${order[@]}" vantor-dm vantor-platform mosquitto redis etcd)
fi

start vantor-dm "" "$BIN/vantor-dm" --port "$DM_PORT" --control-port "$CONTROL_PORT" \
  --instance "$INSTANCE"
wait_port vantor-dm "$CONTROL_PORT"

# The driver writes its log lines to this terminal.
start vantor-driver - env "CONFIG_PORT=$DRIVER_PORT" "ETCD.ENDPOINTS=127.0.0.1:$ETCD_PORT" \
  "${STATE_ENV[@]}" \
  "MQ.MQTT.HOST=127.0.0.1" "MQ.MQTT.PORT=$MQTT_PORT" \
  "DRIVERGRPC.HOST=127.0.0.1" "DRIVERGRPC.PORT=$DM_PORT" "METRICS.PORT=$METRICS_PORT" \
  "$BIN/vantor-driver" --config examples/local
# The driver listens once vantor-dm has sent it the instance.
for _ in $(seq 1 300); do
  listening "$DRIVER_PORT" && break
  if ! alive "${PID[vantor-driver]}"; then
    code=0
    wait "${PID[vantor-driver]}" || code=$?
    unset 'PID[vantor-driver]'
    fail "vantor-driver exited with code $code during start-up"
  fi
  sleep 0.1
done
listening "$DRIVER_PORT" || fail "vantor-driver is not listening on port $DRIVER_PORT"

if [ "$instances" -gt 1 ]; then
  upstreams="    server 127.0.0.1:$DRIVER_PORT;"$'\n'
  extra=""
  for i in $(seq 2 "$instances"); do
    dm_port=$(pick_port 9224); chosen+="$dm_port "
    control_port=$(pick_port 9225); chosen+="$control_port "
    port=$(pick_port 18080); chosen+="$port "
    metrics_port=$(pick_port 10043); chosen+="$metrics_port "
    start "vantor-dm-$i" "" "$BIN/vantor-dm" --port "$dm_port" --control-port "$control_port" \
      --instance "$INSTANCE"
    wait_port "vantor-dm-$i" "$control_port"
    start "vantor-driver-$i" "" env "CONFIG_PORT=$port" "ETCD.ENDPOINTS=127.0.0.1:$ETCD_PORT" \
      "${STATE_ENV[@]}" "MQ.MQTT.HOST=127.0.0.1" "MQ.MQTT.PORT=$MQTT_PORT" \
      "DRIVERGRPC.HOST=127.0.0.1" "DRIVERGRPC.PORT=$dm_port" "METRICS.PORT=$metrics_port" \
      "$BIN/vantor-driver" --config examples/local
    wait_port "vantor-driver-$i" "$port"
    upstreams+="    server 127.0.0.1:$port;"$'\n'
    extra+="  vantor-driver-$i  http://127.0.0.1:$port  pid ${PID[vantor-driver-$i]}, log $TMP/vantor-driver-$i.log"$'\n'
    extra+="                   its vantor-dm control http://127.0.0.1:$control_port, metrics http://127.0.0.1:$metrics_port/metrics"$'\n'
  done
  mkdir -p "$TMP/nginx"
  cat >"$TMP/nginx/nginx.conf" <<NGINX
daemon off;
worker_processes 1;
pid $TMP/nginx/nginx.pid;
error_log stderr warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $TMP/nginx/body;
  proxy_temp_path $TMP/nginx/proxy;
  fastcgi_temp_path $TMP/nginx/fastcgi;
  uwsgi_temp_path $TMP/nginx/uwsgi;
  scgi_temp_path $TMP/nginx/scgi;
  upstream drivers {
$upstreams  }
  server {
    listen 127.0.0.1:$PUBLIC_PORT;
    location / { proxy_pass http://drivers; }
  }
}
NGINX
  start nginx "" "$NGINX" -p "$TMP/nginx" -c "$TMP/nginx/nginx.conf"
  wait_port nginx "$PUBLIC_PORT"
  cat <<EOF

$instances drivers share redis-server 127.0.0.1:$REDIS_PORT (pid ${PID[redis]}); nginx (pid ${PID[nginx]})
balances http://127.0.0.1:$PUBLIC_PORT round robin over them:
  vantor-driver    http://127.0.0.1:$DRIVER_PORT  pid ${PID[vantor-driver]} (log lines below)
$extra
EOF
  DRIVER_PORT=$PUBLIC_PORT
fi

# The simulated devices: a post of each gateway every 5 seconds (and at once
# when a command calls for it), one line per exchange on this terminal.
if [ "$devices" = 1 ]; then
  start vantor-devsim - "$BIN/vantor-devsim" --instance "$INSTANCE" \
    --driver "127.0.0.1:$DRIVER_PORT" --listen "127.0.0.1:$DEVICES_PORT" --rate 0.2
  wait_port vantor-devsim "$DEVICES_PORT"
fi

CONTROL="http://127.0.0.1:$CONTROL_PORT"
if [ "$devices" = 1 ]; then
  devices_line="  vantor-devsim    http://127.0.0.1:$DEVICES_PORT  pid ${PID[vantor-devsim]}"
  devices_text="The simulated devices of vantor-devsim post every 5 seconds, one gateway gw-01 per
table; each line of theirs here is one exchange (-> a post and the driver's answer, <- a
command the driver sent to a gateway and its answer)."
else
  devices_line="  (no simulated devices: nothing answers the gateway address 127.0.0.1:$DEVICES_PORT)"
  devices_text="Started with --no-devices: nothing answers the gateways' address, so the commands below
end as a failure naming the refused connection."
fi
RUN_TABLE='"tableId":"6551a0c2e4b0f1a2b3c4d501","id":"6551a0c2e4b0f1a2b3c4d601"'
cat <<EOF

vantor local run (temporary directory $TMP)
  etcd             127.0.0.1:$ETCD_PORT  pid ${PID[etcd]}
  mosquitto        127.0.0.1:$MQTT_PORT  pid ${PID[mosquitto]}
  vantor-platform  127.0.0.1:$PLATFORM_PORT  pid ${PID[vantor-platform]}
  vantor-dm        127.0.0.1:$DM_PORT control $CONTROL  pid ${PID[vantor-dm]}
  vantor-driver    http://127.0.0.1:$DRIVER_PORT  pid ${PID[vantor-driver]}
                   metrics and health on http://127.0.0.1:$METRICS_PORT/metrics
$devices_line

$devices_text
Devices post to http://127.0.0.1:$DRIVER_PORT/vantor/<route> (routes of examples/instance.json:
/vantor/env/data, /vantor/meter/{gateway}). Post a sample:
  curl -sS -X POST http://127.0.0.1:$DRIVER_PORT/vantor/env/data -H 'Content-Type: application/json' --data-binary @$ROOT/examples/requests/env-data.json

See the published points:
  mosquitto_sub -h 127.0.0.1 -p $MQTT_PORT -t 'data/#' -v

Send a command through the driver manager, then see the CommandLog records of vantor-dm.
"direct": the command goes with the notification to gateway gw-01, which applies it at
once (CommandLog success, desc the gateway's answer):
  curl -sS -X POST $CONTROL/run -d '{$RUN_TABLE,"serialNo":"demo-1","command":{"name":"setInterval","params":{"interval":10,"gateway":"gw-01","direct":true}}}'
Deferred: the driver keeps the command and notifies gw-01, which collects it with its next
post and reports the outcome with the post after (CommandLog pending, then success):
  curl -sS -X POST $CONTROL/run -d '{$RUN_TABLE,"serialNo":"demo-2","command":{"name":"setInterval","params":{"interval":5,"gateway":"gw-01"}}}'
  curl -sS $CONTROL/records

Ctrl-C (or SIGTERM to this script) stops everything.
EOF

# Serve until Ctrl-C (the trap stops everything) or until the driver ends.
code=0
wait "${PID[vantor-driver]}" || code=$?
unset 'PID[vantor-driver]'
say "run: vantor-driver exited with code $code"
driver_code=$code
exit "$code"
