#!/usr/bin/env bash
# Installs the Debian packages the build needs, each only when it is missing.
set -euo pipefail

# python3 and the i686 mingw-w64 cross compiler build the 32-bit Windows image.
packages=(cmake make g++ g++-multilib binutils libgtest-dev libgmock-dev libbenchmark-dev python3 g++-mingw-w64-i686-win32)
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

# valgrind counts the driver's instructions per frame for `make bench`; the
# build and the tests do without it, so a failed install only skips that.
if ! command -v valgrind >/dev/null 2>&1; then
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq valgrind ||
    echo "skipped: valgrind could not be installed; make bench leaves out the instruction counts"
fi
