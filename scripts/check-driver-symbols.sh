#!/usr/bin/env bash
# The driver library may need nothing from outside but platform calls and
# memcpy/memset: no C++ runtime, no C library. Lists every undefined symbol of
# the given archive and fails on any other.
set -euo pipefail
lib="$1"
[ -f "$lib" ] || { echo "no such library: $lib" >&2; exit 2; }
allowed='^(Ndis[A-Za-z0-9_]*|Ke[A-Za-z0-9_]*|Kf[A-Za-z0-9_]*|Kef[A-Za-z0-9_]*|Ex[A-Za-z0-9_]*|Mm[A-Za-z0-9_]*|READ_PORT_[A-Z]+|WRITE_PORT_[A-Z]+|Interlocked[A-Za-z0-9_]*|memcpy|memset)$'
defined=$(nm --defined-only --format=posix "$lib" 2>/dev/null | awk 'NF>=2 && $1 !~ /:$/ {print $1}' | sort -u)
undefined=$(nm --undefined-only --format=posix "$lib" 2>/dev/null | awk 'NF>=2 && $1 !~ /:$/ {print $1}' | sort -u)
bad=$(comm -23 <(printf '%s\n' "$undefined") <(printf '%s\n' "$defined") | grep -v -E "$allowed" | grep -v '^$' || true)
if [ -n "$bad" ]; then
  echo "driver library $lib needs symbols that are not platform calls:" >&2
  printf '  %s\n' $bad >&2
  exit 1
fi
echo "driver library $lib: only platform calls and memcpy/memset are undefined"
