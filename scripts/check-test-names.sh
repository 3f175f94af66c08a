#!/bin/sh
# Fails when a parameterised test prints its case as raw bytes: such names
# carry pointers, change from run to run and say nothing in a failure list.
# Every case struct needs a PrintTo (or the suite a name generator).
set -eu
build=${1:?usage: check-test-names.sh BUILD_DIR}
raw=$(ctest --test-dir "$build" -N | grep -- '-byte object <' || true)
if [ -n "$raw" ]; then
    echo "tests whose parameter prints as raw bytes (give the case a PrintTo):" >&2
    echo "$raw" | sed 's/  # GetParam().*//' >&2
    exit 1
fi
