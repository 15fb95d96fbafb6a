#!/usr/bin/env bash
# Runs the same walks of the MIB-2 groups against master-agent (with the
# mib2 module) and against Net-SNMP's snmpd, each started here on a free
# loopback port with a throw-away configuration, and prints both figures
# and their ratio (ours / snmpd) for GETNEXT walks, GETBULK walks and GETs,
# then GETNEXT walks and GETs as an SNMPv3 user with HMAC-SHA and AES
# (authPriv) against both.
#
#   bench/compare.sh [build-dir [seconds [in-flight]]]
#
# Needs the agent, the mib2 and hostres modules and snmp-load built in
# build-dir (default: build):
#   cmake --build <dir> --target master-agent mib2-module hostres-module snmp-load
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
seconds=${2:-5}
inflight=${3:-32}
load=$build/bench/snmp-load
agent=$build/stage/bin/master-agent
snmpd=$(command -v snmpd || echo /usr/sbin/snmpd)

for f in "$load" "$agent" "$build/stage/modules/mib2.so" "$build/stage/modules/hostres.so" "$snmpd"; do
  if [ ! -x "$f" ] && [ ! -f "$f" ]; then
    echo "compare.sh: $f is missing (build master-agent, mib2-module, hostres-module and snmp-load)" >&2
    exit 2
  fi
done

bench_name=snmp-bench
. "$here/lib.sh"
ours=$(free_port)
theirs=$(free_port "$ours")

mkdir -p "$work/agent" "$work/snmpd"
cat > "$work/agent/init.cfg" <<EOF
UdpPort=$ours
ReadCommunity=public
CommunitySources=127.0.0.0/8
Modules=mib2,hostres
SysObjId=.1.3.6.1.4.1.1977.2
LogLevel=2
V3UserSecret=bench SHA bench-auth-pass AES bench-priv-pass
V3ReadUser=bench priv .1.3.6.1.2.1
EOF
"$agent" -d -f "$work/agent" -p "$ours" > "$work/agent/out.log" 2>&1 &
pids+=($!)

cat > "$work/snmpd/snmpd.conf" <<EOF
agentaddress udp:127.0.0.1:$theirs
rocommunity public 127.0.0.1
createUser bench SHA bench-auth-pass AES bench-priv-pass
rouser bench priv .1.3.6.1.2.1
EOF
# its persistent state in the throw-away directory; no SMUX port
SNMP_PERSISTENT_DIR=$work/snmpd MIBS= "$snmpd" -f -Lo -C -c "$work/snmpd/snmpd.conf" -I -smux \
  > "$work/snmpd/out.log" 2>&1 &
pids+=($!)

wait_answers "$ours" "$work/agent/out.log"
wait_answers "$theirs" "$work/snmpd/out.log"

# The objects both agents serve: the RFC 1213 groups, without snmpd's later
# additions inside them (sysORTable, IP-MIB and the newer TCP and UDP tables).
ranges=(
  -o .1.3.6.1.2.1.1:.1.3.6.1.2.1.1.9
  -o .1.3.6.1.2.1.2
  -o .1.3.6.1.2.1.3
  -o .1.3.6.1.2.1.4:.1.3.6.1.2.1.4.24
  -o .1.3.6.1.2.1.5:.1.3.6.1.2.1.5.27
  -o .1.3.6.1.2.1.6:.1.3.6.1.2.1.6.16
  -o .1.3.6.1.2.1.7:.1.3.6.1.2.1.7.6
  -o .1.3.6.1.2.1.11
)

field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<< "$2"; }

echo "MIB-2 walks, $inflight requests in flight, ${seconds}s per run, $(nproc) CPUs, $(uname -r)"
printf '%-8s %-12s %10s %12s %9s %9s %9s %9s %8s\n' mode agent req/s varbinds/s p50_ms p90_ms p99_ms max_ms timeouts
for mode in getnext getbulk get; do
  a=$("$load" -t "127.0.0.1:$ours" -m "$mode" -w "$inflight" -d "$seconds" "${ranges[@]}")
  b=$("$load" -t "127.0.0.1:$theirs" -m "$mode" -w "$inflight" -d "$seconds" "${ranges[@]}")
  for pair in "master-agent:$a" "snmpd:$b"; do
    name=${pair%%:*}
    line=${pair#*:}
    printf '%-8s %-12s %10s %12s %9s %9s %9s %9s %8s\n' "$mode" "$name" "$(field rps "$line")" \
      "$(field varbinds_per_s "$line")" "$(field p50_ms "$line")" "$(field p90_ms "$line")" \
      "$(field p99_ms "$line")" "$(field max_ms "$line")" "$(field timeouts "$line")"
  done
  awk -v a="$(field rps "$a")" -v b="$(field rps "$b")" -v m="$mode" \
    'BEGIN { if (b > 0) printf "%-8s ratio        %10.2f  (master-agent / snmpd, requests per second)\n", m, a / b }'
done

# Host Resources: GETBULK walks of hrSystem, hrStorage, hrDevice, hrSWRun and
# hrSWRunPerf (.25.1 to .25.5) on each agent. A walk's wall time is the
# inverse of the walk rate, so a ratio of 2 means half of snmpd's time.
hr=(-o .1.3.6.1.2.1.25.1:.1.3.6.1.2.1.25.6)
a=$("$load" -t "127.0.0.1:$ours" -m getbulk -w "$inflight" -d "$seconds" "${hr[@]}")
b=$("$load" -t "127.0.0.1:$theirs" -m getbulk -w "$inflight" -d "$seconds" "${hr[@]}")
for pair in "master-agent:$a" "snmpd:$b"; do
  name=${pair%%:*}
  line=${pair#*:}
  printf '%-8s %-12s %10s %12s %9s %9s %9s %9s %8s\n' hostres "$name" "$(field rps "$line")" \
    "$(field varbinds_per_s "$line")" "$(field p50_ms "$line")" "$(field p90_ms "$line")" \
    "$(field p99_ms "$line")" "$(field max_ms "$line")" "$(field timeouts "$line")"
done
awk -v a="$(field varbinds_per_s "$a")" -v b="$(field varbinds_per_s "$b")" \
  'BEGIN { if (b > 0) printf "hostres  ratio        %10.2f  (master-agent / snmpd, varbinds per second: snmpd wall time / ours)\n", a / b }'

# SNMPv3, authPriv with HMAC-SHA and AES: every message authenticated and
# encrypted both ways.
v3=(-u bench -A bench-auth-pass -X bench-priv-pass)
for mode in getnext get; do
  a=$("$load" -t "127.0.0.1:$ours" -m "$mode" -w "$inflight" -d "$seconds" "${v3[@]}" "${ranges[@]}")
  b=$("$load" -t "127.0.0.1:$theirs" -m "$mode" -w "$inflight" -d "$seconds" "${v3[@]}" "${ranges[@]}")
  for pair in "master-agent:$a" "snmpd:$b"; do
    name=${pair%%:*}
    line=${pair#*:}
    printf '%-8s %-12s %10s %12s %9s %9s %9s %9s %8s\n' "v3-$mode" "$name" "$(field rps "$line")" \
      "$(field varbinds_per_s "$line")" "$(field p50_ms "$line")" "$(field p90_ms "$line")" \
      "$(field p99_ms "$line")" "$(field max_ms "$line")" "$(field timeouts "$line")"
  done
  awk -v a="$(field rps "$a")" -v b="$(field rps "$b")" -v m="v3-$mode" \
    'BEGIN { if (b > 0) printf "%-8s ratio        %10.2f  (master-agent / snmpd, requests per second)\n", m, a / b }'
done
