#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: unit and end-to-end
# tests under CTest, the ThreadSanitizer build of the concurrent tests, and a
# bounded fuzzing run of the request path.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"

echo "== build and test (RelWithDebInfo)"
"$top/scripts/build.sh"
(cd "$top/build" && ctest --output-on-failure -j"$(nproc)" -LE 'fuzz')

echo "== ThreadSanitizer build of the concurrent tests"
tsan="$top/build-tsan"
cmake -S "$top" -B "$tsan" -G Ninja -DKX_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build "$tsan" -j"$(nproc)"
(cd "$tsan" && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
   ctest --output-on-failure -j"$(nproc)" -L tsan)

echo "== fuzzing the request path (bounded)"
fuzz="$top/build-fuzz"
CC=clang CXX=clang++ cmake -S "$top" -B "$fuzz" -G Ninja -DKX_FUZZ=ON >/dev/null
cmake --build "$fuzz" -j"$(nproc)"
(cd "$fuzz" && ctest --output-on-failure -L fuzz)
