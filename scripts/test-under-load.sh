#!/usr/bin/env bash
# Runs the built suite (ctest -LE fuzz) several times in a row while a
# bounded load keeps every CPU busy, stopping at the first failure: tests
# that pass only when a sleep is long enough fail here.
#
#   scripts/test-under-load.sh [-n runs] [-c cpu-list] [-b build-dir] [-L label] [--no-load]
#
#   -n runs      how many runs in a row (default 5)
#   -c cpu-list  run the suite and the load on these CPUs only, e.g. 0,1
#                (taskset), as on a smaller machine
#   -b dir       the build tree (default build/, made by scripts/build.sh)
#   -L label     only the tests with this label, e.g. "-b build-tsan -L tsan"
#                for the ThreadSanitizer build of scripts/test.sh
#   --no-load    no extra load (for comparing times)
#
# The load is stress-ng, one CPU worker per usable CPU. It ends by itself
# after a time-out and is stopped when this script exits, however it exits.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
runs=5
cpus=""
build="${KX_BUILD_DIR:-$top/build}"
load=1
select=(-LE fuzz)
while [ $# -gt 0 ]; do
  case "$1" in
    -n) runs="$2"; shift 2 ;;
    -c) cpus="$2"; shift 2 ;;
    -b) build="$2"; shift 2 ;;
    -L) select=(-L "$2"); shift 2 ;;
    --no-load) load=0; shift ;;
    -h|--help) sed -n '2,18s/^# \{0,1\}//p' "$0"; exit 0 ;;
    *) echo "test-under-load.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
done
case "$runs" in ''|*[!0-9]*|0) echo "test-under-load.sh: -n needs a positive number" >&2; exit 2 ;; esac
if [ ! -f "$build/CTestTestfile.cmake" ]; then
  echo "test-under-load.sh: no build in $build (run scripts/build.sh first)" >&2
  exit 2
fi

pin=()
if [ -n "$cpus" ]; then
  pin=(taskset -c "$cpus")
  "${pin[@]}" true || { echo "test-under-load.sh: cannot run on CPUs $cpus" >&2; exit 2; }
fi
ncpu=$("${pin[@]}" nproc)

# Tests for installed tools fail instead of skipping, as in scripts/test.sh.
export KX_REQUIRE_ALL=1
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1 second_deadlock_stack=1}"

load_pid=""
stop_load() {
  if [ -n "$load_pid" ]; then
    kill -TERM -- "-$load_pid" 2>/dev/null || true
    wait "$load_pid" 2>/dev/null || true
    load_pid=""
  fi
}
trap stop_load EXIT
trap 'exit 130' INT TERM

if [ "$load" = 1 ]; then
  command -v stress-ng >/dev/null || {
    echo "test-under-load.sh: stress-ng is missing (scripts/install-deps.sh --tests installs it)" >&2
    exit 2
  }
  # Bounded: an hour per run at most, then it stops on its own. In a
  # process group of its own, so stop_load ends its workers too.
  setsid "${pin[@]}" stress-ng --cpu "$ncpu" --cpu-method all --timeout "$((runs * 3600))s" \
    --quiet >/dev/null 2>&1 &
  load_pid=$!
  sleep 1
  kill -0 "$load_pid" 2>/dev/null || { echo "test-under-load.sh: stress-ng did not start" >&2; exit 2; }
fi

echo "== $runs run(s) of the suite on $ncpu CPU(s)${cpus:+ ($cpus)}, $([ "$load" = 1 ] && echo "with $ncpu CPU workers of load" || echo "without load")"
total=0
for ((i = 1; i <= runs; i++)); do
  start=$(date +%s)
  rc=0
  (cd "$build" && "${pin[@]}" ctest --output-on-failure -j"$ncpu" "${select[@]}") >"$build/load-run-$i.log" 2>&1 || rc=$?
  secs=$(( $(date +%s) - start ))
  total=$((total + secs))
  skips=$(grep -cE '^\[  SKIPPED \] [^ ]+\.[^ ]+ \([0-9]+ ms\)$' "$build/Testing/Temporary/LastTest.log" || true)
  summary=$(grep -E '^[0-9]+% tests passed' "$build/load-run-$i.log" || echo "no summary")
  echo "run $i: ${secs}s, $summary, $skips test case(s) skipped, load average $(cut -d' ' -f1-3 /proc/loadavg)"
  if [ "$rc" != 0 ]; then
    echo "run $i failed; its output: $build/load-run-$i.log"
    sed -n '/The following tests FAILED/,$p' "$build/load-run-$i.log"
    exit 1
  fi
done
echo "== $runs run(s) passed in ${total}s (average $((total / runs))s)"
