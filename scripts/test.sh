#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: unit and end-to-end
# tests under CTest, the ThreadSanitizer build of the concurrent tests, the
# AddressSanitizer and UndefinedBehaviorSanitizer build of every test, and a
# bounded run of every fuzz target.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh" --tests

# A test may skip only for what a machine lacks by nature (IPv6, a second
# file system, mount namespaces, FUSE, root); one that needs a tool or
# plug-in this script installs or builds fails instead of skipping.
export KX_REQUIRE_ALL=1

# The test cases a CTest run in build tree $1 skipped, from its log, as
# "$2: Suite.Name: reason".
skipped=()
collect_skips() {
  local log="$1/Testing/Temporary/LastTest.log" line
  [ -f "$log" ] || return 0
  while IFS= read -r line; do
    skipped+=("$2: $line")
  done < <(awk '/: Skipped$/ { getline why; next }
                /^\[  SKIPPED \] [^ ]+\.[^ ]+ \([0-9]+ ms\)$/ { print $4 ": " why; why = "" }' "$log" | sort -u)
}

# Test programs spend much of their time waiting on agents and peers: on a
# small machine, twice as many as there are CPUs keep them busy.
cpus=$(nproc)
test_jobs=$(( cpus < 4 ? 2 * cpus : cpus ))

echo "== build and test (RelWithDebInfo)"
"$top/scripts/build.sh"

# The address and undefined-behaviour build, then the fuzz build, compile
# while the tests above and the ThreadSanitizer and AddressSanitizer stages
# run (much of their time is spent waiting on agents and peers), at a lower
# priority so their timing is not the one squeezed. -O1 keeps the address
# build quick to build and to run. Each writes its exit status to a file of
# its own, read when its stage needs it.
asan="$top/build-asan"
fuzz="$top/build-fuzz"
rm -f "$asan.status" "$fuzz.status"
cmake -S "$top" -B "$asan" -G Ninja -DKX_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_FLAGS_DEBUG="-O1 -g1" -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" >/dev/null
build_in_background() {
  # setsid gave this build a scheduling group of its own, against which nice
  # alone weighs nothing: the group's own weight is lowered too, so the build
  # takes only what the tests leave idle.
  echo 19 >/proc/self/autogroup 2>/dev/null || true
  local rc=0
  cmake --build "$asan" -j"$cpus" >"$asan.log" 2>&1 || rc=$?
  echo "$rc" >"$asan.status.new" && mv "$asan.status.new" "$asan.status"
  rc=0
  {
    CC=clang CXX=clang++ cmake -S "$top" -B "$fuzz" -G Ninja -DKX_FUZZ=ON &&
      mapfile -t targets < <(cd "$fuzz" && ctest -N -L fuzz | sed -n 's/^ *Test *#[0-9]*: //p') &&
      if [ ${#targets[@]} -gt 0 ]; then cmake --build "$fuzz" -j"$cpus" --target "${targets[@]}"; fi
  } >"$fuzz.log" 2>&1 || rc=$?
  echo "$rc" >"$fuzz.status.new" && mv "$fuzz.status.new" "$fuzz.status"
}
# waits for a background build's status file; its log's tail and a failure when it failed
wait_for_build() {
  while [ ! -f "$1.status" ]; do
    if ! kill -0 "$background" 2>/dev/null && [ ! -f "$1.status" ]; then
      echo "the background build ended without a status for $1"
      exit 1
    fi
    sleep 2
  done
  if [ "$(cat "$1.status")" != 0 ]; then
    tail -n 50 "$1.log"
    exit 1
  fi
}
export -f build_in_background
export top asan fuzz cpus
setsid nice -n 10 bash -c build_in_background &
background=$!   # leads its own process group: stopped whole if this script fails
trap 'kill -- -"$background" 2>/dev/null || true' EXIT

(cd "$top/build" && ctest --output-on-failure -j"$test_jobs" -LE 'fuzz')
collect_skips "$top/build" build

echo "== ThreadSanitizer build of the concurrent tests"
tsan="$top/build-tsan"
cmake -S "$top" -B "$tsan" -G Ninja -DKX_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug >/dev/null
# Only the test programs labelled tsan (a test is named after its program).
mapfile -t tsan_targets < <(cd "$tsan" && ctest -N -L tsan | sed -n 's/^ *Test *#[0-9]*: //p')
if [ ${#tsan_targets[@]} -gt 0 ]; then
  cmake --build "$tsan" -j"$cpus" --target "${tsan_targets[@]}"
fi
(cd "$tsan" && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
   ctest --output-on-failure -j"$test_jobs" -L tsan)
collect_skips "$tsan" tsan

echo "== AddressSanitizer and UndefinedBehaviorSanitizer build of every test"
wait_for_build "$asan"
# Leaks are checked at every exit, the agents' included; a finding ends the
# program with an error. Only third-party code is suppressed
# (scripts/sanitizer/lsan.supp says why for each entry).
(cd "$asan" && \
   ASAN_OPTIONS="detect_leaks=1" \
   LSAN_OPTIONS="suppressions=$top/scripts/sanitizer/lsan.supp:print_suppressions=0" \
   UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
   ctest --output-on-failure -j"$test_jobs" -LE 'fuzz')
collect_skips "$asan" asan

echo "== fuzzing (bounded)"
# Every target runs at once up to one per CPU; each runs for the same number
# of seconds, chosen so the runs together take about fuzz_budget seconds
# (15 to 120 a target). README "Fuzzing" says how to run one for longer.
fuzz_budget=240
wait_for_build "$fuzz"
wait "$background"
trap - EXIT
mapfile -t fuzz_targets < <(cd "$fuzz" && ctest -N -L fuzz | sed -n 's/^ *Test *#[0-9]*: //p')
if [ ${#fuzz_targets[@]} -gt 0 ]; then
  secs=$(( fuzz_budget * cpus / ${#fuzz_targets[@]} ))
  secs=$(( secs < 15 ? 15 : secs > 120 ? 120 : secs ))
  cmake -S "$top" -B "$fuzz" -DKX_FUZZ_SECONDS="$secs" >/dev/null
  echo "   ${#fuzz_targets[@]} targets, ${secs} s each"
  (cd "$fuzz" && ctest --output-on-failure -j"$cpus" -L fuzz)
fi

echo "== ${#skipped[@]} test case(s) skipped for what this machine lacks"
for s in "${skipped[@]}"; do echo "   $s"; done
