#!/usr/bin/env bash
# Checks the include structure of the driver's folders.
#
# The driver is built in layers; a layer may include the public header of a
# layer below it and nothing else of another layer:
#
#   hw       hw/hw.h            the controller: registers, commands, PHY
#   adapter  driver/adapter.h   the adapter record, its locks, flags and sizes
#                               and the packet filter's translation to the receiver's
#                               (driver/adapter.*, driver/packet_filter.cpp,
#                               driver/locks.h, driver/frame_class.h)
#   power    power/power.h      the power state machine
#   rx       rx/rx.h            the receive path and the pause's activity references
#   tx       tx/tx.h            the transmit path and its part in a pause
#   intr     intr/intr.h        the interrupt routine, the deferred procedure, link state
#   oid      oid/oid.h          the requests
#   driver   driver/driver.h    entry, initialisation, pause, reset, halt, teardown
#
# Each layer lists above the ones it may use. It fails, naming the file and
# the include, when a driver file includes another layer's private header
# (anything but its one public header), a header outside the driver and ddk/,
# or a layer that is not below its own; and it prints every cycle of the
# layer-level include graph.
#
# usage: scripts/check-driver-includes.sh [SOURCE_ROOT]
set -u

root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$root" || exit 2

layers=(hw adapter power rx tx intr oid driver)
declare -A rank public
for i in "${!layers[@]}"; do rank[${layers[$i]}]=$i; done
public=([hw]=hw/hw.h [adapter]=driver/adapter.h [power]=power/power.h [rx]=rx/rx.h [tx]=tx/tx.h
        [intr]=intr/intr.h [oid]=oid/oid.h [driver]=driver/driver.h)

# The layer a path belongs to, or nothing when it is none of the driver's.
layer_of() {
    case $1 in
    driver/adapter.h | driver/adapter.cpp | driver/packet_filter.cpp | driver/locks.h | driver/frame_class.h) echo adapter ;;
    hw/* | power/* | rx/* | tx/* | intr/* | oid/* | driver/*) echo "${1%%/*}" ;;
    esac
}

failures=0
declare -A edges
for file in $(find hw driver power rx tx intr oid -name '*.h' -o -name '*.cpp' 2>/dev/null | sort); do
    from=$(layer_of "$file")
    [ -n "$from" ] || continue
    while IFS= read -r header; do
        case $header in
        ddk/*) continue ;;
        esac
        to=$(layer_of "$header")
        if [ -z "$to" ]; then
            echo "$file: includes \"$header\", which is neither a driver header nor ddk/"
            failures=$((failures + 1))
            continue
        fi
        [ "$to" = "$from" ] && continue
        edges["$from $to"]=1
        if [ "$header" != "${public[$to]}" ]; then
            echo "$file: includes \"$header\", a private header of $to (its header is ${public[$to]})"
            failures=$((failures + 1))
        elif [ "${rank[$to]}" -ge "${rank[$from]}" ]; then
            echo "$file: includes \"$header\": $to is not below $from"
            failures=$((failures + 1))
        fi
    done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
done

# The cycles of the layer graph: for every include that does not go down,
# the shortest way back from the layer it reaches, if there is one.
path_between() {  # path_between FROM TO: the shortest chain of layers, or nothing
    local -A came
    local queue=("$1") at next
    came[$1]=$1
    while [ ${#queue[@]} -gt 0 ]; do
        at=${queue[0]}
        queue=("${queue[@]:1}")
        if [ "$at" = "$2" ]; then
            local chain=$at
            while [ "$at" != "$1" ]; do at=${came[$at]}; chain="$at -> $chain"; done
            echo "$chain"
            return
        fi
        for next in "${layers[@]}"; do
            if [ -n "${edges["$at $next"]+x}" ] && [ -z "${came[$next]+x}" ]; then
                came[$next]=$at
                queue+=("$next")
            fi
        done
    done
}
cycles=$(for edge in "${!edges[@]}"; do
    read -r from to <<<"$edge"
    [ "${rank[$to]}" -lt "${rank[$from]}" ] && continue
    back=$(path_between "$to" "$from")
    [ -z "$back" ] || echo "include cycle between layers: $from -> $back"
done | sort)
if [ -n "$cycles" ]; then
    echo "$cycles"
    failures=$((failures + $(wc -l <<<"$cycles")))
fi

if [ "$failures" -ne 0 ]; then
    echo "check-driver-includes: $failures problem(s)"
    exit 1
fi
echo "check-driver-includes: the driver's layers include only downwards, through public headers"
