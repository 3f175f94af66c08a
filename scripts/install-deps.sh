#!/usr/bin/env bash
# Installs the Debian packages the build needs, each only when it is missing.
set -euo pipefail

# python3 and the i686 mingw-w64 cross compiler build the 32-bit Windows image;
# libcli11-dev and libpcap-dev: gbe8sim's command line and captures;
# iproute2, iperf3 and iputils-ping: the end-to-end test through TAP devices.
packages=(cmake make g++ g++-multilib binutils pkg-config libgtest-dev libgmock-dev libbenchmark-dev python3
  g++-mingw-w64-i686-win32 libcli11-dev libpcap-dev iproute2 iperf3 iputils-ping)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${missing[@]}"
fi
