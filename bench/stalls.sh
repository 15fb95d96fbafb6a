#!/usr/bin/env bash
# GET latency of the agent while a stressor runs: snmp-load keeps one GET of
# the system group in flight at a time (a 60 s time-out, so a stall is
# measured rather than lost) and prints p50, p99 and the largest wait, for:
#   none        the agent alone, for comparison
#   appflow     a SYN flood file (bench/tcp_flows.py --syn-only, --syns SYNs)
#               replayed into an any-to-any appflow row with a 10 s time-out
#               and a per-conversation alarm row; the GETs go on for 135 s
#               past the replay, through the time-out that ends the SYN-only
#               conversations 120 s after their SYN (also prints whether
#               any were left)
#   genalarm    a push row sampling every second with the most extra trap
#               bindings the module accepts (column 20; found by trying),
#               each event a trap to a loopback port (also prints the traps
#               received there)
#   sybase      an MDA row whose job waits on a server that does not
#               answer (the sybase tests' stand-in client library), destroyed
#               while the GETs run; also prints how long that SET took
#   svcdiscovery --svc-rows rows (default 0, 20 and 60) on a busy
#               interface: a capture file of bench/tcp_flows.py traffic
#               replayed at --fps frames per second (default 250,000), again
#               and again; row 1 watches the traffic's server, every other
#               row a server of its own that the traffic does not reach;
#               also prints the GET rate with 16 GETs in flight and the
#               agent's peak RSS
#   svcdiscovery-any  the same traffic with --svc-any-rows rows (default 0
#               and 60) that have no address filter at all
#   availability  --avail-rows TCP rows (default 2,000, sample 5 s) against a
#               loopback port whose listener never accepts (its backlog is
#               full, so every connection waits out the probe's time-out),
#               activated while the GETs run; also prints how long the
#               agent took to end on SIGTERM
#   hostres     --procs sleeping processes (default 10,000, spawned here in a
#               process group of their own, killed at the end and gone by
#               themselves after 10 minutes) while a second snmp-load walks
#               hrSWRunName over and over (its largest wait is printed too);
#               the GETs last at least 25 s, so the 10 s process rows go
#               stale twice
# A summary at the end sets each stressor's largest wait beside none's.
#
#   bench/stalls.sh [--build DIR] [--seconds N] [--only NAME]... [--syns N] [--svc-rows "0 20 60"]
#                   [--svc-any-rows "0 60"] [--fps N] [--avail-rows N] [--procs N]
#
# With the defaults (--seconds 10) the whole run takes about 10 minutes on 8
# CPUs: appflow 2.5 min, svcdiscovery 1.5 min, svcdiscovery-any 1 min,
# availability 1-2 min (longer where probes stall row creation), hostres
# 1 min, the rest under a minute each. Every run is bounded: each agent gets
# 10 s to end before it is killed, and each SET and GET times out after 60 s.
# On a machine others are loading, run it as root under `nice -n -15`: their
# work otherwise shows as waits of a hundred milliseconds and more in every
# run, none included.
#
# Needs, built in DIR (default build):
#   cmake --build build --target master-agent agent-console snmp-load mib2-module rmonc-module \
#     appflow-module genalarm-module sybase-module agentinfo-module svcdiscovery-module \
#     availability-module hostres-module
# and, for the sybase run, a build with tests (the default of scripts/build.sh):
#   cmake --build build --target sybase_standin sybase_standin_stub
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
svcanyrows="0 60"
availrows=2000
procs=10000
usage="usage: $0 [--build DIR] [--seconds N] [--only NAME]... [--syns N] [--svc-rows LIST] [--svc-any-rows LIST]"
usage+=" [--fps N] [--avail-rows N] [--procs N]"
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --only) only+=("$2"); shift 2 ;;
    --syns) syns=$2; shift 2 ;;
    --fps) fps=$2; shift 2 ;;
    --svc-rows) svcrows=$2; shift 2 ;;
    --svc-any-rows) svcanyrows=$2; shift 2 ;;
    --avail-rows) availrows=$2; shift 2 ;;
    --procs) procs=$2; shift 2 ;;
    *) echo "$usage" >&2; exit 2 ;;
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
# stop_agent [SECONDS]: SIGTERM; an agent still busy with a stressor gets
# SECONDS (default 10) to end, then is killed. Sets stopped_ms to how long
# it took to end, empty when it was killed.
stopped_ms=
stop_agent() {
  local limit=${1:-10} t0 _
  t0=$(date +%s%N)
  stopped_ms=
  kill "$agentpid" 2>/dev/null || true
  for _ in $(seq $((limit * 100))); do
    kill -0 "$agentpid" 2>/dev/null || { stopped_ms=$(( ($(date +%s%N) - t0) / 1000000 )); break; }
    sleep 0.01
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
summary_names=()
summary_max=()
none_max=
row() {   # NAME LOAD-FILE [NOTE]
  printf '%-34s %8s %9s %9s %10s %8s  %s\n' "$1" "$(field requests "$2")" "$(field p50_ms "$2")" \
    "$(field p99_ms "$2")" "$(field max_ms "$2")" "$(field timeouts "$2")" "${3:-}"
  summary_names+=("$1")
  summary_max+=("$(field max_ms "$2")")
}
# the agent's peak resident size, in MB
peak_rss() { awk '/^VmHWM:/ { printf "%.0f", $2 / 1024 }' "/proc/$agentpid/status" 2>/dev/null || true; }

echo "GETs one at a time during each stressor, $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg), $(uname -r)"
printf '%-34s %8s %9s %9s %10s %8s  %s\n' stressor GETs p50_ms p99_ms max_ms timeouts note

# ---- none ------------------------------------------------------------------------------------------
if wanted none; then
  config "$work/none" rmonc
  start_agent "$work/none"
  load_start "$seconds" 1 "$work/none.txt"
  wait "$loadpid" || true
  row "none" "$work/none.txt"
  none_max=$(field max_ms "$work/none.txt")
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
  # SYN-only conversations end 120 s after their SYN: the GETs go on past
  # that, through the sweep that ends them
  load_start $((seconds + 135)) 1 "$work/appflow.txt"
  mv "$work/flood.pcap" "$d/flood.pcap"
  # once the replay is over, the live table holds the conversations until
  # the time-out
  replayed() { [ "$(stat_of "$d" 900 lastReplayFrames)" -gt 0 ] 2>/dev/null; }
  poll 300 replayed || true
  # "some" when the live table has a conversation, else "none"
  live_now() {
    case "$(snmpgetnext -v2c -c public -On -t 30 -r 0 "127.0.0.1:$port" .1.3.6.1.4.1.1977.7.4.1 2>/dev/null)" in
      .1.3.6.1.4.1.1977.7.4.1.*) echo some ;;
      *) echo none ;;
    esac
  }
  live=$(live_now)
  wait "$loadpid" || true
  refused=$(snmpget -v2c -c public -Oqv -t 30 -r 0 "127.0.0.1:$port" $c.21.1 2>/dev/null || true)
  left=$(live_now)
  row "appflow: $syns SYNs, alarm row" "$work/appflow.txt" \
    "replayed $(stat_of "$d" 900 lastReplayFrames) frames; SYNs the row refused: ${refused:-?};"\
" live conversations after the replay: $live, after the time-out: $left"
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
  # the traps that reach the destination, counted for as long as the GETs run
  /usr/bin/python3 - "$trapport" "$((seconds + 1))" > "$d/traps.txt" <<'PY' &
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
s.bind(('127.0.0.1', int(sys.argv[1])))
end = time.monotonic() + float(sys.argv[2])
n = size = 0
while True:
    left = end - time.monotonic()
    if left <= 0:
        break
    s.settimeout(left)
    try:
        size = max(size, len(s.recv(70000)))
        n += 1
    except socket.timeout:
        break
print(n, size)
PY
  trappid=$!
  pids+=("$trappid")
  load_start "$seconds" 1 "$work/genalarm.txt"
  snmp_set $g.2.1 i 1
  wait "$loadpid" || true
  wait "$trappid" || true
  read -r traps trapsize < "$d/traps.txt" || true
  row "genalarm: push, $lo bindings" "$work/genalarm.txt" \
    "${traps:-?} traps received in $((seconds + 1)) s, the largest ${trapsize:-?} octets"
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
    poll 100 grep -q "ct_connect" "$home/calls.log" 2>/dev/null || true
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
# svc_runs LABEL FILTERED ROWS...: an agent for each row count on the busy
# interface; FILTERED 1: row 1 watches the traffic's server and every other
# row a server of its own that the traffic does not reach; 0: no row has an
# address filter
svc_runs() {
  local label=$1 filtered=$2 n r d server feedpid got t0 ms first
  shift 2
  local -A rates
  if [ ! -f "$work/flows.pcap" ]; then
    # 100,000 conversations to 10.1.0.2:80 and 350,000 requests over them
    /usr/bin/python3 "$here/tcp_flows.py" --gap $((1000000 / fps)) "$work/flows.pcap" 100000 350000
  fi
  sd=.1.3.6.1.4.1.1977.21.1.1
  for n in "$@"; do
    d=$work/$label$n
    config "$d" agentinfo,svcdiscovery CaptureInterfaces=none "CaptureFile=900, bench0, flows.pcap, 10.1.0.1, paced"
    start_agent "$d"
    for ((r = 1; r <= n; r++)); do
      if [ "$filtered" = 1 ]; then
        server=10.2.$((r / 250)).$((r % 250 + 1))
        [ "$r" -eq 1 ] && server=10.1.0.2
        snmp_set $sd.2.$r i 5 $sd.5.$r o .1.3.6.1.2.1.2.2.1.1.900 $sd.8.$r a "$server"
      else
        snmp_set $sd.2.$r i 5 $sd.5.$r o .1.3.6.1.2.1.2.2.1.1.900
      fi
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
    row "$label: $n rows" "$d/latency.txt" \
      "GET rate with 16 in flight: ${rates[$n]}/s ($(field p99_ms "$d/rate.txt") ms p99); frames read: $(( got * 1000 / ms ))/s; peak RSS $(peak_rss) MB"
    stop_agent
  done
  first=$1
  for n in "$@"; do
    awk -v a="${rates[$n]}" -v b="${rates[$first]}" -v n="$n" -v f="$first" -v l="$label" \
      'BEGIN { if (b > 0) printf "%s: %s rows keep %.0f%% of the GET rate with %s\n", l, n, 100 * a / b, f }'
  done
}
if wanted svcdiscovery && have_modules agentinfo svcdiscovery; then
  # shellcheck disable=SC2086
  svc_runs svcdiscovery 1 $svcrows
fi
if wanted svcdiscovery-any && have_modules agentinfo svcdiscovery; then
  # shellcheck disable=SC2086
  svc_runs svcdiscovery-any 0 $svcanyrows
fi

# ---- availability: TCP rows against a port that never accepts -------------------------------------------
if wanted availability && have_modules rmonc availability; then
  d=$work/availability
  config "$d" rmonc,availability
  start_agent "$d"
  # A listener with a backlog of one that never accepts, its queue filled:
  # every further SYN goes unanswered, so each probe waits out its time-out.
  /usr/bin/python3 - > "$d/listener.txt" <<'PY' &
import socket, sys, time
s = socket.socket()
s.bind(('127.0.0.1', 0))
s.listen(0)
port = s.getsockname()[1]
held = []
for _ in range(4):
    c = socket.socket()
    c.setblocking(False)
    c.connect_ex(('127.0.0.1', port))
    held.append(c)
time.sleep(0.5)
print(port, flush=True)
time.sleep(3600)
PY
  pids+=("$!")
  poll 100 test -s "$d/listener.txt" || true
  read -r lport < "$d/listener.txt"
  # the rows, created waiting in batches of 25 (method 1: TCP, sample 5 s)
  a=.1.3.6.1.4.1.1977.6.1.1
  t0=$(date +%s%N)
  for ((r = 1; r <= availrows; r += 25)); do
    args=()
    for ((i = r; i < r + 25 && i <= availrows; i++)); do
      args+=($a.16.$i i 5 $a.2.$i a 127.0.0.1 $a.3.$i i "$lport" $a.4.$i i 1 $a.5.$i i 5)
    done
    snmp_set "${args[@]}"
  done
  made=$(( ($(date +%s%N) - t0) / 1000000 ))
  load_start "$seconds" 1 "$work/availability.txt"
  # activated 100 at a time while the GETs run
  for ((r = 1; r <= availrows; r += 100)); do
    args=()
    for ((i = r; i < r + 100 && i <= availrows; i++)); do
      args+=($a.16.$i i 1)
    done
    snmp_set "${args[@]}" || echo "availability: activating rows $r.. failed" >&2
  done
  wait "$loadpid" || true
  threads=$(ls "/proc/$agentpid/task" 2>/dev/null | wc -l)
  stop_agent 30
  took="${stopped_ms:-over 30000} ms"
  [ -n "$stopped_ms" ] || took+=" (killed)"
  row "availability: $availrows TCP rows" "$work/availability.txt" \
    "rows made in $made ms; agent threads at the end: $threads; SIGTERM to exit: $took"
fi

# ---- hostres: many processes ------------------------------------------------------------------------------
if wanted hostres && have_modules hostres; then
  d=$work/hostres
  mkdir -p "$d"
  # sleeping processes in a process group of their own (its leader is the
  # spawner), each gone by itself after 10 minutes; cleanup kills the group
  /usr/bin/python3 - "$procs" > "$d/spawned.txt" <<'PY' &
import os, sys, time
os.setsid()
made = 0
for _ in range(int(sys.argv[1])):
    try:
        pid = os.fork()
    except OSError:
        break
    if pid == 0:
        try:
            os.execv('/bin/sleep', ['sleep', '600'])
        finally:
            os._exit(127)
    made += 1
print(made, flush=True)
while True:
    try:
        os.wait()
    except ChildProcessError:
        break
PY
  spawner=$!
  pids+=("$spawner")
  pgroups+=("$spawner")
  poll 1200 test -s "$d/spawned.txt" || true
  read -r spawned < "$d/spawned.txt" || spawned=?
  config "$d" hostres
  start_agent "$d"
  hs=$((seconds < 25 ? 25 : seconds))
  # a manager walking hrSWRunName over and over, and the GETs
  "$load" -t "127.0.0.1:$port" -m getnext -w 1 -d "$hs" -T 60000 -o .1.3.6.1.2.1.25.4.2.1.2 > "$d/walk.txt" &
  walkpid=$!
  pids+=("$walkpid")
  load_start "$hs" 1 "$work/hostres.txt"
  wait "$loadpid" || true
  wait "$walkpid" || true
  rows=$(snmpwalk -v2c -c public -On -t 60 -r 0 "127.0.0.1:$port" .1.3.6.1.2.1.25.4.2.1.1 2>/dev/null | wc -l)
  row "hostres: $spawned more processes" "$work/hostres.txt" "hrSWRunTable rows: $rows"
  row "hostres: (the walker's GETNEXTs)" "$d/walk.txt" "$(field rps "$d/walk.txt") GETNEXTs/s"
  stop_agent
  kill -KILL -- "-$spawner" 2>/dev/null || true
  wait "$spawner" 2>/dev/null || true
fi

# ---- summary ----------------------------------------------------------------------------------------------
echo
echo "largest GET wait (ms) under each stressor, and with none"
for i in "${!summary_names[@]}"; do
  printf '%-34s %10s %10s\n' "${summary_names[$i]}" "${summary_max[$i]}" "${none_max:--}"
done
