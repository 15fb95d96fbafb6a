#!/usr/bin/env bash
# Capture throughput of the agent, in two runs:
#  1. a capture file of --frames frames (default 1,000,000) replayed fast
#     through a capture-file interface to the rows the console lines create;
#     prints frames per second of the replay;
#  2. (root, network namespaces) tcpreplay --topspeed of --live-frames
#     frames (default 200,000) onto a veth pair whose far end the agent
#     captures; prints the frames sent, received and lost, and the rates.
#
#   bench/capture.sh [--build DIR] [--modules LIST] [--row LINE]... [--frames N] [--live-frames N]
#                    [--cfg LINE]... [--file PCAP] [--get-load SECONDS]
#
# --modules is the agent's "Modules" list (default: capmod) and every --row
# is a console line run once the agent is up, "{ifIndex}" standing for the
# captured interface; without --row, capmod gets three registrations: every
# frame with fragments, {ether2, ip, tcp} and {ether2, ip}. The probe
# modules give their own module and control-row lines the same way.
# Needs master-agent, agent-console and the modules built in DIR (default
# build): cmake --build build --target master-agent agent-console capmod-module
# Every --cfg line goes into both runs' init.cfg (CaptureBufferKB=4096, say).
# --file replays that capture file instead of the generated mix; with
# --get-load, snmp-load (build it: snmp-load) keeps one GET at a time going
# from the replay's start for that many seconds and prints its latencies
# (of the objects below GETOID in the environment, default the system group).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$here/../build
modules=capmod
rows=()
cfg=()
file=
getload=0
frames=1000000
live=200000
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --modules) modules=$2; shift 2 ;;
    --row) rows+=("$2"); shift 2 ;;
    --frames) frames=$2; shift 2 ;;
    --live-frames) live=$2; shift 2 ;;
    --cfg) cfg+=("$2"); shift 2 ;;
    --file) file=$(cd "$(dirname "$2")" && pwd)/$(basename "$2"); shift 2 ;;
    --get-load) getload=$2; shift 2 ;;
    *) echo "usage: $0 [--build DIR] [--modules LIST] [--row LINE]... [--frames N] [--live-frames N]" \
            "[--cfg LINE]... [--file PCAP] [--get-load SECONDS]" >&2; exit 2 ;;
  esac
done
build=$(cd "$build" && pwd)
# capmod is a test plug-in: it lives with links to the real ones in test-modules
moddir=$build/stage/modules
case ",$modules," in *,capmod,*) moddir=$build/stage/test-modules ;; esac
agent=$build/stage/bin/master-agent
console=$build/stage/bin/agent-console
for f in "$agent" "$console"; do
  [ -x "$f" ] || { echo "capture.sh: $f is missing" >&2; exit 2; }
done
if [ ${#rows[@]} -eq 0 ]; then
  c=.1.3.6.1.4.1.1977.97.1.1
  rows=(
    "snmp set $c.1.1 i {ifIndex} $c.2.1 s \"\" $c.3.1 i 1 $c.4.1 i 2 $c.5.1 i 1"
    "snmp set $c.1.2 i {ifIndex} $c.2.2 s ether2.ip.tcp $c.3.2 i 2 $c.4.2 i 1 $c.5.2 i 1"
    "snmp set $c.1.3 i {ifIndex} $c.2.3 s ether2.ip $c.3.3 i 2 $c.4.3 i 1 $c.5.3 i 1"
  )
fi

bench_name=capture-bench
. "$here/lib.sh"

# A mix of TCP (with and without data), UDP, ICMP, ARP and IPv4 fragments,
# 60 to 590 octets, stamped 1 microsecond apart.
make_file() {
  /usr/bin/python3 - "$1" "$2" <<'EOF'
import struct, sys
path, count = sys.argv[1], int(sys.argv[2])
A, B = bytes([10, 1, 0, 1]), bytes([10, 1, 0, 2])
ma, mb = b'\x02\0\0\0\0\x0a', b'\x02\0\0\0\0\x0b'
def ip(proto, payload, frag=0):
    return struct.pack('>BBHHHBBH4s4s', 0x45, 0, 20 + len(payload), 1, frag, 64, proto, 0, A, B) + payload
def eth(t, p, dst=mb):
    f = dst + ma + struct.pack('>H', t) + p
    return f + b'\0' * max(0, 60 - len(f))
tcp = lambda flags, data=b'': struct.pack('>HHIIBBHHH', 40000, 80, 1, 0, 0x50, flags, 65535, 0, 0) + data
kinds = [
    eth(0x800, ip(6, tcp(2))), eth(0x800, ip(6, tcp(0x18, b'x' * 536))), eth(0x800, ip(6, tcp(0x10))),
    eth(0x800, ip(17, struct.pack('>HHHH', 5000, 53, 40, 0) + b'q' * 32)),
    eth(0x800, ip(1, bytes([8, 0, 0, 0, 0, 1, 0, 1]) + b'a' * 56)),
    eth(0x806, struct.pack('>HHBBH', 1, 0x800, 6, 4, 1) + ma + A + b'\0' * 6 + B, b'\xff' * 6),
    eth(0x800, ip(17, struct.pack('>HHHH', 1, 2, 200, 0) + b'f' * 100, 0x2000)),
    eth(0x800, ip(17, b'g' * 100, 13)),
]
recs = []
for i, k in enumerate(kinds):
    recs.append(k)
with open(path, 'wb') as out:
    out.write(struct.pack('<IHHiIII', 0xa1b2c3d4, 2, 4, 0, 0, 262144, 1))
    t = 1700000000 * 1000000
    buf = []
    for i in range(count):
        f = recs[i % len(recs)]
        ts = t + i
        buf.append(struct.pack('<IIII', ts // 1000000, ts % 1000000, len(f), len(f)) + f)
        if len(buf) == 10000:
            out.write(b''.join(buf)); buf = []
    out.write(b''.join(buf))
EOF
}

# start_agent DIR PORT [prefix words...]: runs the agent in the background
start_agent() {
  local dir=$1 port=$2
  shift 2
  "$@" "$agent" -d -f "$dir" -p "$port" > "$dir/agent.log" 2>&1 &
  pids+=($!)
  wait_answers "$port" "$dir/agent.log" "${run[@]}"
}

console_line() {   # DIR PORT LINE
  (cd "$1" && "${run[@]}" "$console" -p "$2" -c "$3" 127.0.0.1)
}

stat_of() {   # DIR PORT IFINDEX NAME
  console_line "$1" "$2" "capture stats" | awk -v i="$3" -v k="$4" \
    '$1 == i { for (f = 1; f <= NF; f++) { split($f, kv, "="); if (kv[1] == k) print kv[2] } }'
}

add_rows() {   # DIR PORT IFINDEX
  local line
  for line in "${rows[@]}"; do
    console_line "$1" "$2" "${line//\{ifIndex\}/$3}" > /dev/null
  done
}

# ---- 1. capture file, replayed fast --------------------------------------------------------
run=()
if [ -n "$file" ]; then
  cp "$file" "$work/frames.pcap"
  frames=$(/usr/bin/python3 -c 'import sys
f = open(sys.argv[1], "rb"); f.read(24); n = 0
while True:
    h = f.read(16)
    if len(h) < 16: break
    f.seek(int.from_bytes(h[8:12], "little"), 1); n += 1
print(n)' "$work/frames.pcap")
  echo "== replaying $file: $frames frames"
else
  echo "== writing $frames frames"
  make_file "$work/frames.pcap" "$frames"
fi
dir=$work/file
mkdir -p "$dir"
port=$(free_port)
cat > "$dir/init.cfg" <<EOF
UdpPort=$port
ReadCommunity=public
WriteCommunity=private
CommunitySources=127.0.0.0/8
Modules=$modules
ModuleDir=$moddir
CaptureInterfaces=none
CaptureFile=900, bench0, replay.pcap, 10.1.0.1, fast
LogLevel=2
EOF
printf '%s\n' "${cfg[@]}" >> "$dir/init.cfg"
start_agent "$dir" "$port"
add_rows "$dir" "$port" 900
loadpid=
if [ "$getload" -gt 0 ]; then
  "$build/bench/snmp-load" -t "127.0.0.1:$port" -m get -w 1 -d "$getload" -o "${getoid:-.1.3.6.1.2.1.1}" > "$work/load.txt" &
  loadpid=$!
  pids+=($loadpid)
fi
mv "$work/frames.pcap" "$dir/replay.pcap"
for _ in $(seq 600); do
  [ "$(stat_of "$dir" "$port" 900 lastReplayFrames)" = "$frames" ] && break
  sleep 0.1
done
us=$(stat_of "$dir" "$port" 900 lastReplayUs)
got=$(stat_of "$dir" "$port" 900 lastReplayFrames)
echo "file replay: $got frames in $us us to ${#rows[@]} rows: $(( got * 1000000 / (us > 0 ? us : 1) )) frames/s"
console_line "$dir" "$port" "capture stats"
if [ -n "$loadpid" ]; then
  wait "$loadpid" || true
  echo "GETs during and after the replay: $(cat "$work/load.txt")"
  kill "${pids[-2]}"; wait "${pids[-2]}" 2>/dev/null || true
else
  kill "${pids[-1]}"; wait "${pids[-1]}" 2>/dev/null || true
fi

# ---- 2. tcpreplay onto a veth ------------------------------------------------------------------
if [ "$live" -eq 0 ]; then
  exit 0
fi
if [ "$(id -u)" -ne 0 ] || ! command -v tcpreplay > /dev/null; then
  echo "live run skipped: it needs root and tcpreplay"
  exit 0
fi
a=kxbenchA$$ b=kxbenchB$$
if ! ip netns add "$a" 2>/dev/null; then
  echo "live run skipped: the kernel refuses network namespaces"
  exit 0
fi
netns+=("$a")
ip netns add "$b"
netns+=("$b")
for n in "$a" "$b"; do
  ip netns exec "$n" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
done
ip link add va netns "$a" type veth peer name vb netns "$b"
ip -n "$a" link set lo up
ip -n "$a" link set va up
ip -n "$b" link set vb up
make_file "$work/live.pcap" "$live"
run=(ip netns exec "$a")
dir=$work/live
mkdir -p "$dir"
port=$(free_port)
cat > "$dir/init.cfg" <<EOF
UdpPort=$port
ReadCommunity=public
WriteCommunity=private
CommunitySources=127.0.0.0/8
Modules=$modules
ModuleDir=$moddir
CaptureInterfaces=va
LogLevel=2
EOF
printf '%s\n' "${cfg[@]}" >> "$dir/init.cfg"
start_agent "$dir" "$port" ip netns exec "$a"
idx=$(ip netns exec "$a" cat /sys/class/net/va/ifindex)
add_rows "$dir" "$port" "$idx"
sleep 0.5   # the handle opens on the loop turn after the rows
echo "== tcpreplay --topspeed of $live frames"
ip netns exec "$b" tcpreplay --topspeed -i vb "$work/live.pcap" 2>&1 | grep -E 'Actual|Rated' || true
last=-1
for _ in $(seq 100); do
  now=$(stat_of "$dir" "$port" "$idx" received)
  [ "$now" = "$last" ] && break
  last=$now
  sleep 0.3
done
drops=$(stat_of "$dir" "$port" "$idx" kernelDrops)
echo "live: sent $live, received $last, kernel drops $drops, lost $(( live - last ))"
console_line "$dir" "$port" "capture stats"
