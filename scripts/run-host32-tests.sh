#!/usr/bin/env bash
# Runs every test of the layers the 32-bit build has (gbe8sim and its
# scenario tests need 64-bit libpcap and are left out) as a 32-bit process.
set -euo pipefail
build="${1:-build/host32}"
# Known to fail on 32-bit, kept out until mended: one of the test's garbage
# port pointers, 0x70000000 << 12, is 0 in a 32-bit uintptr_t, so the "garbage"
# access is a good one and reaches the device (the platform is right).
known32='^DevicesTest\.APortPointerBeyondTheIoSpaceReachesNoDevice$'
for layer in emu sim hw driver windows reliability; do
  ctest --test-dir "$build/tests/$layer" -LE stress -E "$known32" --output-on-failure -j8 --timeout 600 | tail -n 3
done
