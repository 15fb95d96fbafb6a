#!/usr/bin/env bash
# Installs every package the build and the tests need (Debian, as root).
set -euo pipefail
pkgs=(
  build-essential cmake ninja-build clang libclang-rt-14-dev pkg-config
  libgtest-dev libgmock-dev
  libsnmp-dev snmp snmpd snmptrapd
  libpcap-dev libpcre2-dev libssl-dev libexpat1-dev
  iproute2 procps tmux
  util-linux coreutils rpm
  stress-ng
  nftables apache2
  tcpreplay iputils-ping
  python3
  curl
  freetds-dev
)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

