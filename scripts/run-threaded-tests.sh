#!/usr/bin/env bash
# Runs the tests that call in from several threads (their names say
# "Thread") in the ThreadSanitizer build.
set -euo pipefail
build="${1:-build/tsan}"
# Device DMA against driver reads of shared memory is ordered by the
# descriptors' OWN bits, not by locks: see the file.
# The device's engines run on the timer thread, so its side of such a race
# is often old: a longer history lets the suppression see that it was DMA.
export TSAN_OPTIONS="suppressions=$(cd "$(dirname "$0")" && pwd)/tsan-suppressions.txt history_size=7 ${TSAN_OPTIONS:-}"
for layer in emu sim hw driver scenario reliability; do
  # The long variants ("Long") are for `make stress`.
  "$build/tests/$layer/gbe8_${layer}_tests" --gtest_filter='*Thread*:-*Long*' --gtest_brief=1
done
