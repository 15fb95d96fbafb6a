#!/usr/bin/env bash
# GET latency of the agent while a stressor runs: snmp-load keeps one GET of
# the system group in flight at a time (a 60 s time-out, so a stall is
# measured rather than lost) and prints p50, p99 and the largest wait, for:
#   none        the agent alone, for comparison
#   appflow     a SYN flood file (bench/tcp_flows.py --syn-only, --syns SYNs)
#               replayed into an any-to-any appflow row with a 10 s time-out
#               and a per-conversation alarm row; the run covers the replay
#               and the time-out of what it left
#   genalarm    a push row sampling every second with the most extra trap
#               bindings the module accepts (column 20; found by trying),
#               each event a trap to a loopback port
#   sybase      an MDA row whose job waits on a server that does not
#               answer (the sybase tests' stand-in client library), destroyed
#               while the GETs run; also prints how long that SET took
#   svcdiscovery --svc-rows rows (default 0, 20 and 60) on a busy
#               interface: a capture file of bench/tcp_flows.py traffic
#               replayed at --fps frames per second (default 250,000), again
#               and again; row 1 watches the traffic's server, every other
#               row a server of its own that the traffic does not reach;
#               also prints the GET rate with 16 GETs in flight
#
#   bench/stalls.sh [--build DIR] [--seconds N] [--only NAME]... [--syns N] [--svc-rows "0 20 60"] [--fps N]
#
# Needs, built in DIR (default build):
#   cmake --build build --target master-agent snmp-load rmonc-module mib2-module appflow-module \
#     genalarm-module sybase-module sybase_standin sybase_standin_stub agentinfo-module svcdiscovery-module
# STALL_SYBASE_SCENARIO, when set, is the stand-in's scenario for the sybase
# run (by default the server takes 30 s to answer the log-in or, with a
# stand-in that cannot hold a log-in, every query).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$here/../build
seconds=10
only=()
syns=200000
fps=250000
svcrows="0 20 60"
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --only) only+=("$2"); shift 2 ;;
    --syns) syns=$2; shift 2 ;;
    --fps) fps=$2; shift 2 ;;
    --svc-rows) svcrows=$2; shift 2 ;;
    *) echo "usage: $0 [--build DIR] [--seconds N] [--only NAME]... [--syns N] [--svc-rows LIST] [--fps N]" >&2
       exit 2 ;;
  esac
done
build=$(cd "$build" && pwd)
agent=$build/stage/bin/master-agent
console=$build/stage/bin/agent-console
load=$build/bench/snmp-load
moddir=$build/stage/modules
standin=$build/tests/sybase-standin
for f in "$agent" "$console" "$load" "$moddir/mib2.so"; do
  [ -f "$f" ] || { echo "stalls.sh: $f is missing" >&2; exit 2; }
done

wanted() {
  [ ${#only[@]} -eq 0 ] && return 0
  local o
  for o in "${only[@]}"; do [ "$o" = "$1" ] && return 0; done
  return 1
}
have_modules() {   # NAME...: prints what is missing
  local m
  for m in "$@"; do
    [ -f "$moddir/$m.so" ] || { echo "skipped: $moddir/$m.so is missing"; return 1; }
  done
}

bench_name=stall-bench
. "$here/lib.sh"

port=
agentpid=
# config DIR MODULES [LINE...]: a throw-away init.cfg on a free port; mib2
# answers the GETs
config() {
  local dir=$1 modules=$2
  shift 2
  mkdir -p "$dir"
  port=$(free_port)
  {
    echo "UdpPort=$port"
    echo "ReadCommunity=public"
    echo "WriteCommunity=private"
    echo "CommunitySources=127.0.0.0/8"
    echo "Modules=mib2,$modules"
    echo "ModuleDir=$moddir"
    echo "LogLevel=2"
    printf '%s\n' "$@"
  } > "$dir/init.cfg"
}
# start_agent DIR [prefix words...]
start_agent() {
  local dir=$1
  shift
  "$@" "$agent" -d -f "$dir" -p "$port" > "$dir/agent.log" 2>&1 &
  agentpid=$!
  pids+=("$agentpid")
  wait_answers "$port" "$dir/agent.log"
}
# an agent still busy with a stressor gets 10 s to end, then is killed
stop_agent() {
  kill "$agentpid" 2>/dev/null || true
  for _ in $(seq 100); do
    kill -0 "$agentpid" 2>/dev/null || break
    sleep 0.1
  done
  kill -9 "$agentpid" 2>/dev/null || true
  wait "$agentpid" 2>/dev/null || true
}
snmp_set() {
  snmpset -v2c -c private -On -t 60 -r 0 "127.0.0.1:$port" "$@" > /dev/null
}
loadpid=
# load_start SECONDS IN-FLIGHT OUT: GETs of the system group
load_start() {
  "$load" -t "127.0.0.1:$port" -m get -w "$2" -d "$1" -T 60000 -o .1.3.6.1.2.1.1 > "$3" &
  loadpid=$!
  pids+=("$loadpid")
  sleep 1   # its walk of the objects to ask for is done
}
# DIR IFINDEX NAME: a figure of "capture stats"; the agent takes one console
# at a time, so a busy console is asked again
stat_of() {
  local v _
  for _ in $(seq 50); do
    v=$( (cd "$1" && "$console" -p "$port" -c "capture stats" 127.0.0.1 2>/dev/null) | awk -v i="$2" -v k="$3" \
      '$1 == i { for (f = 1; f <= NF; f++) { split($f, kv, "="); if (kv[1] == k) print kv[2] } }' || true)
    [ -n "$v" ] && { echo "$v"; return; }
    sleep 0.1
  done
}
field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" "$2"; }
row() {   # NAME LOAD-FILE [NOTE]
  printf '%-34s %8s %9s %9s %10s %8s  %s\n' "$1" "$(field requests "$2")" "$(field p50_ms "$2")" \
    "$(field p99_ms "$2")" "$(field max_ms "$2")" "$(field timeouts "$2")" "${3:-}"
}

echo "GETs one at a time during each stressor, $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg), $(uname -r)"
printf '%-34s %8s %9s %9s %10s %8s  %s\n' stressor GETs p50_ms p99_ms max_ms timeouts note

# ---- none ------------------------------------------------------------------------------------------
if wanted none; then
  config "$work/none" rmonc
  start_agent "$work/none"
  load_start "$seconds" 1 "$work/none.txt"
  wait "$loadpid" || true
  row "none" "$work/none.txt"
  stop_agent
fi

# ---- appflow: a SYN flood into a row with a per-conversation alarm ------------------------------------
if wanted appflow && have_modules rmonc appflow; then
  d=$work/appflow
  config "$d" rmonc,appflow CaptureInterfaces=none "CaptureFile=900, bench0, flood.pcap, 10.1.0.1, fast"
  start_agent "$d"
  c=.1.3.6.1.4.1.1977.7.1.1 a=.1.3.6.1.4.1.1977.7.6.1
  snmp_set $c.20.1 i 5 $c.2.1 o .1.3.6.1.2.1.2.2.1.1.900 $c.3.1 s '*' $c.4.1 s '*' $c.16.1 i 10
  snmp_set $c.20.1 i 1
  # metric 19, rising above 1, for each conversation
  snmp_set $a.12.1 i 5 $a.2.1 i 1 $a.3.1 i 19 $a.6.1 i 1 $a.7.1 i 0
  snmp_set $a.12.1 i 1
  /usr/bin/python3 "$here/tcp_flows.py" --syn-only "$work/flood.pcap" "$syns"
  load_start $((seconds + 15)) 1 "$work/appflow.txt"
  mv "$work/flood.pcap" "$d/flood.pcap"
  wait "$loadpid" || true
  refused=$(snmpget -v2c -c public -Oqv -t 30 -r 0 "127.0.0.1:$port" $c.21.1 2>/dev/null || true)
  row "appflow: $syns SYNs, alarm row" "$work/appflow.txt" \
    "replayed $(stat_of "$d" 900 lastReplayFrames) frames; SYNs the row refused: ${refused:-?}"
  stop_agent
fi

# ---- genalarm: every event at the binding bound ----------------------------------------------------------
if wanted genalarm && have_modules rmonc genalarm; then
  d=$work/genalarm
  trapport=$(free_port)
  config "$d" rmonc,genalarm "TrapDestination=127.0.0.1:$trapport public v2c"
  start_agent "$d"
  e=.1.3.6.1.2.1.16.9.1.1 g=.1.3.6.1.4.1.1977.25.1.1
  snmp_set $e.7.3 i 2 $e.3.3 i 3
  snmp_set $e.7.3 i 1
  # a push row over sysUpTime: one event (a trap) every second
  snmp_set $g.2.1 i 5 $g.4.1 s .1.3.6.1.2.1.1.3.0 $g.6.1 i 1 $g.9.1 i 6 $g.22.1 i 1 $g.23.1 i 3
  lo=0 hi=65535
  while [ "$lo" -lt "$hi" ]; do
    mid=$(( (lo + hi + 1) / 2 ))
    if snmp_set $g.20.1 i "$mid" 2>/dev/null; then lo=$mid; else hi=$((mid - 1)); fi
  done
  snmp_set $g.20.1 i "$lo"
  load_start "$seconds" 1 "$work/genalarm.txt"
  snmp_set $g.2.1 i 1
  wait "$loadpid" || true
  row "genalarm: push, $lo bindings" "$work/genalarm.txt"
  stop_agent
fi

# ---- sybase: a row stuck on a silent server, destroyed ----------------------------------------------------
if wanted sybase && have_modules sybase; then
  if [ ! -f "$standin/libsybase_standin.so" ] || [ ! -f "$standin/libsybase_standin_stub.so" ]; then
    echo "sybase: skipped: build sybase_standin and sybase_standin_stub"
  else
    d=$work/sybase
    home=$d/home
    mkdir -p "$home/OCS-15_0/lib"
    for n in intl comn tcl; do ln -s "$standin/libsybase_standin_stub.so" "$home/OCS-15_0/lib/lib${n}_r.so"; done
    for n in cs ct; do ln -s "$standin/libsybase_standin.so" "$home/OCS-15_0/lib/lib${n}_r.so"; done
    # SRV takes 30 s to answer a log-in (a stand-in that knows "stall") or
    # else every query
    printf '%s\n' "${STALL_SYBASE_SCENARIO:-stall SRV 30000
login SRV sa secret
sqlprefix select
cmd
delay 30000
end}" > "$home/scenario"
    config "$d" sybase
    start_agent "$d" env -u SYBASE_OCS "SYBASE=$home" "STANDIN_SCENARIO=$home/scenario" "STANDIN_LOG=$home/calls.log"
    s=.1.3.6.1.4.1.1977.22.14.2.1.1
    snmp_set $s.2.1 i 5 $s.5.1 s sa $s.6.1 s secret $s.7.1 s SRV $s.8.1 i 0
    snmp_set $s.2.1 i 1
    # its job is at the server
    for _ in $(seq 100); do
      grep -q "ct_connect" "$home/calls.log" 2>/dev/null && break
      sleep 0.1
    done
    sleep 0.5
    load_start "$seconds" 1 "$work/sybase.txt"
    t0=$(date +%s%N)
    snmp_set $s.2.1 i 6 || true
    took=$(( ($(date +%s%N) - t0) / 1000000 ))
    wait "$loadpid" || true
    row "sybase: stuck row destroyed" "$work/sybase.txt" "the destroying SET took ${took} ms"
    stop_agent
  fi
fi

# ---- svcdiscovery: rows on a busy interface ------------------------------------------------------------------
# The interface is a capture file paced at --fps frames per second, touched
# again each time a replay ends, so the traffic never stops.
feed() {   # DIR: runs until killed
  local last=0 now
  while :; do
    # lastReplayUs changes when a replay ends
    now=$(stat_of "$1" 900 lastReplayUs)
    if [ -n "$now" ] && [ "$now" != "$last" ]; then
      last=$now
      touch "$1/flows.pcap"
    fi
    sleep 0.2
  done
}
if wanted svcdiscovery && have_modules agentinfo svcdiscovery; then
  # 100,000 conversations to 10.1.0.2:80 and 350,000 requests over them
  /usr/bin/python3 "$here/tcp_flows.py" --gap $((1000000 / fps)) "$work/flows.pcap" 100000 350000
  sd=.1.3.6.1.4.1.1977.21.1.1
  declare -A rates
  for n in $svcrows; do
    d=$work/svc$n
    config "$d" agentinfo,svcdiscovery CaptureInterfaces=none "CaptureFile=900, bench0, flows.pcap, 10.1.0.1, paced"
    start_agent "$d"
    # row 1 watches the traffic's server, the others a server each that
    # the traffic does not reach
    for ((r = 1; r <= n; r++)); do
      server=10.2.$((r / 250)).$((r % 250 + 1))
      [ "$r" -eq 1 ] && server=10.1.0.2
      snmp_set $sd.2.$r i 5 $sd.5.$r o .1.3.6.1.2.1.2.2.1.1.900 $sd.8.$r a "$server"
      snmp_set $sd.2.$r i 1
    done
    cp "$work/flows.pcap" "$d/flows.pcap"
    feedpid=
    if [ "$n" -gt 0 ]; then
      feed "$d" &
      feedpid=$!
      pids+=("$feedpid")
    fi
    got=$(stat_of "$d" 900 received)
    t0=$(date +%s%N)
    load_start "$seconds" 16 "$d/rate.txt"
    wait "$loadpid" || true
    load_start "$seconds" 1 "$d/latency.txt"
    wait "$loadpid" || true
    got=$(( $(stat_of "$d" 900 received) - got ))
    ms=$(( ($(date +%s%N) - t0) / 1000000 ))
    if [ -n "$feedpid" ]; then
      kill "$feedpid" 2>/dev/null || true
      wait "$feedpid" 2>/dev/null || true
    fi
    rates[$n]=$(field rps "$d/rate.txt")
    row "svcdiscovery: $n rows" "$d/latency.txt" \
      "GET rate with 16 in flight: ${rates[$n]}/s ($(field p99_ms "$d/rate.txt") ms p99); frames read: $(( got * 1000 / ms ))/s"
    stop_agent
  done
  first=${svcrows%% *}
  for n in $svcrows; do
    awk -v a="${rates[$n]}" -v b="${rates[$first]}" -v n="$n" -v f="$first" \
      'BEGIN { if (b > 0) printf "svcdiscovery: %s rows keep %.0f%% of the GET rate with %s\n", n, 100 * a / b, f }'
  done
fi
