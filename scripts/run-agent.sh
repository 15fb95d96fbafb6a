#!/usr/bin/env bash
# Installs what is needed, builds, and runs master-agent in the foreground
# with the shipped configuration (config/init.cfg: UDP port 16161, loopback only).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
"$top/scripts/build.sh"
cd "$top/build/stage/bin"
exec ./master-agent -d -f ../config "$@"
