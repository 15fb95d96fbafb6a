#!/usr/bin/env bash
# Configures and builds the runnable tree in build/stage (bin, lib, modules,
# config). KX_BUILD_TESTS=OFF builds the agent, its tools and modules only
# (default ON: the tests and test plug-ins too). Extra arguments go to
# cmake's configure step.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${KX_BUILD_DIR:-$top/build}
cmake -S "$top" -B "$build" -G Ninja -DKX_BUILD_TESTS="${KX_BUILD_TESTS:-ON}" "$@" >/dev/null
cmake --build "$build" -j"$(nproc)"
