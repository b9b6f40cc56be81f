# Port helpers shared by the end-to-end benchmark scripts (sourced).

# A port below the kernel's ephemeral range (32768 and up by default), so the
# load's own client connections cannot hold it, and in no socket's use now.
free_port() {
  local p
  while true; do
    p=$((20000 + RANDOM % 12000))
    [[ -z $(ss -Htan "sport = :$p") ]] && { echo "$p"; return; }
  done
}

# Waits until something listens on port $1, for at most $2 seconds (10);
# otherwise ends the script.
wait_port() {
  local i tries=$((${2:-10} * 20))
  for ((i = 0; i < tries; i++)); do
    [[ -n $(ss -Hltn "sport = :$1") ]] && return 0
    sleep 0.05
  done
  echo "$(basename "$0" .sh): nothing listens on port $1" >&2
  exit 1
}
