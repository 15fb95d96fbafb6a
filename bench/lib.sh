# Sourced by the bench scripts: a work directory under /tmp (named after
# $bench_name) removed at exit together with the processes whose ids are in
# pids, the process groups (of leaders the script started) in pgroups and
# the network namespaces named in netns, and free loopback ports.

work=$(mktemp -d "/tmp/${bench_name:-bench}-XXXXXX")
pids=()
pgroups=()
netns=()
cleanup() {
  local p n
  for p in "${pgroups[@]}"; do
    kill -KILL -- "-$p" 2>/dev/null || true
  done
  for p in "${pids[@]}"; do
    kill "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  for n in "${netns[@]}"; do
    ip netns del "$n" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

# A UDP port nothing listens on (and not $1).
free_port() {
  local p
  while :; do
    p=$((20000 + RANDOM % 40000))
    if [ "$p" != "${1:-}" ] && ! ss -Hlun "sport = :$p" | grep -q .; then
      echo "$p"
      return
    fi
  done
}

# poll TRIES CMD...: runs CMD every 0.1 s until it succeeds, at most TRIES
# times; fails when it never did.
poll() {
  local tries=$1 _
  shift
  for _ in $(seq "$tries"); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

# wait_answers PORT LOG [prefix words...]: waits up to 30 s until an agent
# answers on the loopback PORT (the prefix runs snmpget where the agent
# is); otherwise prints LOG and ends the script.
wait_answers() {
  local port=$1 log=$2
  shift 2
  poll 300 "$@" snmpget -v2c -c public -t 0.2 -r 0 "127.0.0.1:$port" .1.3.6.1.2.1.1.3.0 > /dev/null 2>&1 && return 0
  echo "$(basename "$0"): nothing answers on port $port; $log:" >&2
  cat "$log" >&2
  exit 1
}
