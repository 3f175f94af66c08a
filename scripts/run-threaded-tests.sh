#!/usr/bin/env bash
# Runs the tests that call in from several threads (their names say
# "Thread") in the ThreadSanitizer build.
set -euo pipefail
build="${1:-build/tsan}"
for layer in emu sim hw driver; do
  "$build/tests/$layer/gbe8_${layer}_tests" --gtest_filter='*Thread*' --gtest_brief=1
done
