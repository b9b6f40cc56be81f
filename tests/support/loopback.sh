# Shell helpers of the package and image tests (sourced): free loopback
# ports, waiting for a listener, and one device request whose point must
# reach the broker.

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# wait_port PORT SECONDS: until 127.0.0.1:PORT accepts a connection; 1 when
# it does not within SECONDS.
wait_port() {
  local deadline=$((SECONDS + $2))
  until (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; do
    if [ "$SECONDS" -ge "$deadline" ]; then return 1; fi
    sleep 0.1
  done
}

# post_env_data NAME PORT MQTT_PORT LOG WORK: posts examples/requests/env-data.json
# to the driver on PORT (subscribed first, SUBACK seen) and checks that its
# point arrives on the broker at MQTT_PORT; LOG is shown when it does not.
# Ends the script on failure; prints the answer and the point.
post_env_data() {
  local name=$1 port=$2 mqtt=$3 log=$4 work=$5 sub_pid deadline answer point
  stdbuf -oL mosquitto_sub -d -h 127.0.0.1 -p "$mqtt" -t 'data/#' -v -C 1 -W 60 >"$work/sub.out" 2>&1 &
  sub_pid=$!
  deadline=$((SECONDS + 30))
  until grep -q SUBACK "$work/sub.out"; do
    [ "$SECONDS" -lt "$deadline" ] || { echo "$name: no subscription" >&2; exit 1; }
    sleep 0.1
  done
  answer=$(curl -sS -X POST -H 'Content-Type: application/json' \
    --data-binary @examples/requests/env-data.json "http://127.0.0.1:$port/vantor/env/data")
  wait "$sub_pid" || { echo "$name: no point arrived" >&2; cat "$work/sub.out" "$log"; exit 1; }
  point=$(grep '^data/' "$work/sub.out" | head -n 1)
  echo "$name: answer $answer"
  echo "$name: point $point"
  case "$point" in
    data/default/*'"fields":{'*) ;;
    *) echo "$name: unexpected message: $point" >&2; exit 1 ;;
  esac
}
