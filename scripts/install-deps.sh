#!/usr/bin/env bash
# Installs the Debian packages the agent needs (as root): to build and run
# it, with the command-line SNMP tools to query it; with --tests, also what
# the tests, the sanitizer and fuzz builds and the benches use (among them
# apache2 and snmpd, which Debian starts at install).
set -euo pipefail
pkgs=(
  build-essential cmake ninja-build pkg-config
  libsnmp-dev snmp
  libpcap-dev libpcre2-dev libssl-dev libexpat1-dev
)
test_pkgs=(
  clang libclang-rt-14-dev
  libgtest-dev libgmock-dev
  snmpd snmptrapd
  iproute2 procps tmux
  util-linux coreutils rpm
  stress-ng
  nftables apache2
  tcpreplay iputils-ping
  python3
  curl
  freetds-dev
)
case "${1:-}" in
  --tests) pkgs+=("${test_pkgs[@]}") ;;
  "") ;;
  *) echo "usage: $0 [--tests]" >&2; exit 2 ;;
esac
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
