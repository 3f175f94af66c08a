#!/usr/bin/env bash
# Runs every test in the ThreadSanitizer build, the threaded ones (ctest
# label "threaded") among them; the long variants (label "stress") are for
# `make stress`. Nothing is suppressed: the emulation tells the race detector
# where the hardware orders device DMA against the processors (emu/dma_order.h),
# so every report is a real unordered access.
#
#   scripts/run-threaded-tests.sh [build-dir] [repeat]
# repeat > 1 runs the threaded tests that many times more, each until it fails.
set -euo pipefail
build="${1:-build/tsan}"
repeat="${2:-1}"
cd "$build"
ctest -LE stress --output-on-failure -j8 --timeout 900
if [ "$repeat" -gt 1 ]; then
  ctest -L threaded -LE stress --output-on-failure -j8 --timeout 900 --repeat "until-fail:$repeat"
fi
