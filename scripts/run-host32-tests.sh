#!/usr/bin/env bash
# Runs every test of the layers the 32-bit build has (gbe8sim and its
# scenario tests need 64-bit libpcap and are left out) as a 32-bit process.
set -euo pipefail
build="${1:-build/host32}"
for layer in emu sim hw driver windows reliability; do
  ctest --test-dir "$build/tests/$layer" -LE stress --output-on-failure -j8 --timeout 600 | tail -n 3
done
