#!/usr/bin/env bash
# Runs the tests that call in from several threads (their names say
# "Thread") in the ThreadSanitizer build.
set -euo pipefail
build="${1:-build/tsan}"
# Device DMA against driver reads of shared memory is ordered by the
# descriptors' OWN bits, not by locks: see the file.
export TSAN_OPTIONS="suppressions=$(cd "$(dirname "$0")" && pwd)/tsan-suppressions.txt ${TSAN_OPTIONS:-}"
for layer in emu sim hw driver scenario; do
  "$build/tests/$layer/gbe8_${layer}_tests" --gtest_filter='*Thread*' --gtest_brief=1
done
