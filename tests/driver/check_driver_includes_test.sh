#!/usr/bin/env bash
# The include check on a small tree of its own: a tree that keeps the layers
# passes; a private header, an upward include and a cycle each fail, naming
# the file and the include.
set -u
check=$1
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
failed=0

layer() {  # layer FOLDER HEADER INCLUDES...: a header and a source including the given headers
    mkdir -p "$tree/$1"
    printf '#pragma once\n#include "ddk/ddk.h"\n' >"$tree/$2"
    local source="$tree/$1/$(basename "$2" .h)_use.cpp"
    printf '#include "%s"\n' "$2" >"$source"
    shift 2
    for header in "$@"; do printf '#include "%s"\n' "$header" >>"$source"; done
}
layer hw hw/hw.h
printf '#pragma once\n' >"$tree/hw/regs.h"
echo '#include "hw/regs.h"' >>"$tree/hw/hw.h"
layer driver driver/adapter.h hw/hw.h
printf '#pragma once\n' >"$tree/driver/locks.h"
echo '#include "driver/locks.h"' >>"$tree/driver/adapter.h"
layer power power/power.h driver/adapter.h hw/hw.h
layer rx rx/rx.h power/power.h
layer tx tx/tx.h rx/rx.h
printf '#pragma once\n' >"$tree/tx/queue.h"
echo '#include "tx/queue.h"' >>"$tree/tx/tx_use.cpp"
layer intr intr/intr.h tx/tx.h rx/rx.h
layer oid oid/oid.h intr/intr.h power/power.h
printf '#include "driver/driver.h"\n#include "oid/oid.h"\n#include "driver/adapter.h"\n' >"$tree/driver/init.cpp"
printf '#pragma once\n#include "driver/adapter.h"\n' >"$tree/driver/driver.h"

expect() {  # expect WANT PATTERN: runs the check, wants status WANT and PATTERN in its output
    local out status
    out=$("$check" "$tree" 2>&1)
    status=$?
    if [ "$1" = pass ] && [ $status -ne 0 ] || [ "$1" = fail ] && [ $status -eq 0 ] || ! grep -q -- "$2" <<<"$out"; then
        echo "FAILED: wanted $1 with '$2', got status $status:"
        echo "$out"
        failed=1
    fi
}

expect pass "include only downwards"

echo '#include "tx/queue.h"' >>"$tree/intr/intr_use.cpp"
expect fail 'intr/intr_use.cpp: includes "tx/queue.h", a private header of tx'
sed -i '$d' "$tree/intr/intr_use.cpp"

echo '#include "driver/locks.h"' >>"$tree/rx/rx_use.cpp"
expect fail 'rx/rx_use.cpp: includes "driver/locks.h", a private header of adapter'
sed -i '$d' "$tree/rx/rx_use.cpp"

echo '#include "oid/oid.h"' >>"$tree/rx/rx.h"
expect fail 'rx/rx.h: includes "oid/oid.h": oid is not below rx'
expect fail 'include cycle between layers: rx -> oid -> intr -> rx'
sed -i '$d' "$tree/rx/rx.h"

echo '#include "emu/machine.h"' >>"$tree/oid/oid_use.cpp"
expect fail 'oid/oid_use.cpp: includes "emu/machine.h", which is neither a driver header nor ddk/'
sed -i '$d' "$tree/oid/oid_use.cpp"

expect pass "include only downwards"
exit $failed
