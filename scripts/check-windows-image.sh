#!/usr/bin/env bash
# Inspects the kernel-mode image: a PE32 for the native subsystem whose entry
# point is DriverEntry, relocatable, with a valid checksum, importing from
# ndis.sys, ntoskrnl.exe and hal.dll only, and only routines that ddk/
# declares. Usage: check-windows-image.sh IMAGE [OBJDUMP]
set -euo pipefail
image="$1"
objdump="${2:-i686-w64-mingw32-objdump}"
root="$(cd "$(dirname "$0")/.." && pwd)"
[ -f "$image" ] || { echo "no such image: $image" >&2; exit 2; }

failures=0
fail() { echo "gbe8.sys: $*" >&2; failures=$((failures + 1)); }

headers=$("$objdump" -p "$image")
field() { awk -v name="$1" '$1 == name {print $2; exit}' <<<"$headers"; }

grep -q 'file format pei-i386' <<<"$headers" || fail "not a 32-bit x86 PE image"
[ "$(field Magic)" = "010b" ] || fail "optional header is not PE32"
[ "$(field Subsystem)" = "00000001" ] || fail "subsystem $(field Subsystem), not native (1)"

# The entry point must be DriverEntry (stdcall, two arguments).
entry=$(( 0x$(field ImageBase) + 0x$(field AddressOfEntryPoint) ))
driver_entry=$("${objdump%objdump}nm" "$image" | awk '$3 == "_DriverEntry@8" {print $1}')
if [ -z "$driver_entry" ]; then
  fail "no DriverEntry symbol"
elif [ "$entry" -ne $(( 0x$driver_entry )) ]; then
  fail "entry point $(printf '%#x' "$entry") is not DriverEntry at 0x$driver_entry"
fi

# The kernel loads drivers at whatever address is free and refuses a wrong checksum.
grep -qE '^Entry 5 [0-9a-f]+ 0*[1-9a-f][0-9a-f]* Base Relocation' <<<"$headers" || fail "no base relocations"
python3 "$root/windows/pe-checksum.py" --verify "$image" || fail "checksum is wrong"

# The import table: module names, and each module's imported routine names.
imports=$(awk '/DLL Name:/ {dll = tolower($3); next}
               dll != "" && /^\t[0-9a-f]+\t/ {print dll, $3}
               /^$/ {dll = ""}' <<<"$headers")
modules=$(grep -o 'DLL Name: .*' <<<"$headers" | awk '{print tolower($3)}' | sort -u)
for m in $modules; do
  case "$m" in
    ndis.sys|ntoskrnl.exe|hal.dll) ;;
    *) fail "imports from $m" ;;
  esac
done
[ -n "$imports" ] || fail "imports nothing"

# A name is declared by ddk/ when a prototype or inline definition there
# names it; memcpy and memset are what ddk's RtlCopyMemory and RtlZeroMemory
# compile into.
declared() {
  case "$1" in
    memcpy) grep -q '__builtin_memcpy' "$root"/ddk/*.h ;;
    memset) grep -q '__builtin_memset' "$root"/ddk/*.h ;;
    *) grep -qE "^[A-Za-z_][A-Za-z0-9_ *]*[ *]$1\(" "$root"/ddk/*.h ;;
  esac
}
while read -r module name; do
  declared "$name" || fail "imports $name from $module, which ddk/ does not declare"
done <<<"$imports"

# A real link time, and the debug entry that names the symbol file beside it.
grep -q 'Time/Date.*1970' <<<"$headers" && fail "the time stamp is zero"
grep -q 'format RSDS .* pdb gbe8.pdb' <<<"$headers" || fail "no CodeView entry naming gbe8.pdb"
[ -s "$(dirname "$image")/gbe8.pdb" ] || fail "no gbe8.pdb beside the image"

if [ "$failures" -ne 0 ]; then
  exit 1
fi
echo "gbe8.sys: native PE32 linked $(awk -F'\t+' '/^Time\/Date/ {print $2}' <<<"$headers"), symbols in gbe8.pdb, entry DriverEntry, imports $(wc -l <<<"$imports") routines from $(echo $modules | sed 's/ /, /g') only, each declared in ddk/"
