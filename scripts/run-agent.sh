#!/usr/bin/env bash
# Installs what is needed, builds the agent (no tests), and runs master-agent
# in the foreground on the runnable tree's configuration, build/stage/config
# (made from config/ on the first build, never overwritten later; state such
# as agent.save is kept there). Ctrl-C stops it. Arguments go to master-agent.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
KX_BUILD_TESTS=OFF "$top/scripts/build.sh"
cd "$top/build/stage/bin"
exec ./master-agent -d -f ../config "$@"
