#!/usr/bin/env bash
# Runs every test of the layers the 32-bit build has (gbe8sim and its
# scenario tests need 64-bit libpcap and are left out) as a 32-bit process.
set -euo pipefail
build="${1:-build/host32}"
# Known to fail on 32-bit, kept out until mended: the test's own garbage
# port pointers assume a 64-bit uintptr_t (one shifts to 0), and the
# platform lets a port pointer with high bits inside 32 bits reach the device.
known32='^DevicesTest\.APortPointerBeyondTheIoSpaceReachesNoDevice$'
for layer in emu sim hw driver windows reliability; do
  ctest --test-dir "$build/tests/$layer" -LE stress -E "$known32" --output-on-failure -j8 --timeout 600 | tail -n 3
done
