#!/usr/bin/env bash
# Installs the Debian packages the build needs, each only when it is missing.
set -euo pipefail

# python3 and the i686 mingw-w64 cross compiler build the 32-bit Windows image;
# libcli11-dev and libpcap-dev: gbe8sim's command line and captures;
# iproute2, iperf3 and iputils-ping: the end-to-end test through TAP devices;
# clang and its runtime (libFuzzer among it) build the fuzz targets.
packages=(cmake make g++ g++-multilib binutils pkg-config libgtest-dev libgmock-dev libbenchmark-dev python3
  g++-mingw-w64-i686-win32 libcli11-dev libpcap-dev iproute2 iperf3 iputils-ping clang libclang-rt-dev)
# The 32-bit run of the tests links the i386 GoogleTest.
packages32=(libgtest-dev:i386)

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

missing=()
for p in "${packages[@]}"; do
  installed "$p" || missing+=("$p")
done
need_i386=false
for p in "${packages32[@]}"; do
  if ! installed "$p"; then
    missing+=("$p")
    need_i386=true
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  if $need_i386 && ! dpkg --print-foreign-architectures | grep -qx i386; then
    $sudo_cmd dpkg --add-architecture i386
  fi
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${missing[@]}"
fi

# valgrind counts the driver's instructions per frame for `make bench`; the
# build and the tests do without it, so a failed install only skips that.
if ! command -v valgrind >/dev/null 2>&1; then
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq valgrind ||
    echo "skipped: valgrind could not be installed; make bench leaves out the instruction counts"
fi
