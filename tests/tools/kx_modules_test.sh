#!/usr/bin/env bash
# A DLL built with MinGW-w64 (file alignment below the page size, so Wine maps only its
# header page from the file and copies its sections into anonymous memory), loaded by a
# program running under Wine in a fresh prefix: kx ps gives the module the size its
# headers give, and an offset pattern past the first page is found in the module.
set -u
kx=$1
. "$(dirname "$0")/lib.sh"
command -v wineboot >/dev/null && command -v wine >/dev/null || { echo "wine not installed"; exit 77; }
cc=x86_64-w64-mingw32-gcc
command -v $cc >/dev/null || { echo "$cc not installed"; exit 77; }
work=$(mktemp -d)
export WINEPREFIX=$work/prefix WINEDEBUG=-all
unset DISPLAY WAYLAND_DISPLAY
trap 'wineserver -k 2>/dev/null; rm -rf "$work"' EXIT

# The DLL: no C library, so that its layout is just its own few sections; the marker
# follows 8 KiB of other constant data. The program loads it and waits.
marker=VM-MODULE-MARKER-PAST-THE-FIRST-PAGE
cat >"$work/vmmod.c" <<C
__attribute__((used)) static const unsigned char filler[8192] = {1, 2, 3};
__attribute__((used)) static const char marker[] = "$marker";
int __stdcall DllMain(void* module, unsigned long reason, void* reserved) {
    return filler[reason & 1] + marker[0] != 0;
}
C
cat >"$work/vmhost.c" <<'C'
#include <windows.h>
int main(void) {
    if (!LoadLibraryA("vmmod.dll"))
        return 2;
    Sleep(600000);
    return 0;
}
C
$cc -O2 -s -shared -nostdlib -Wl,--entry,DllMain -o "$work/vmmod.dll" "$work/vmmod.c" &&
  $cc -O2 -s -o "$work/vmhost.exe" "$work/vmhost.c" || { echo "MinGW build failed"; exit 1; }

# SizeOfImage as binutils reads it; the marker's relative address from the section table.
size_of_image=$((16#$(x86_64-w64-mingw32-objdump -p "$work/vmmod.dll" | awk '$1 == "SizeOfImage" {print $2}')))
rva=$(python3 - "$work/vmmod.dll" "$marker" <<'PY'
import struct, sys
data = open(sys.argv[1], "rb").read()
at = data.find(sys.argv[2].encode())
nt = struct.unpack_from("<I", data, 0x3C)[0]
sections, optsize = struct.unpack_from("<H", data, nt + 6)[0], struct.unpack_from("<H", data, nt + 20)[0]
table = nt + 24 + optsize
for i in range(sections):
    va, rawsize, raw = struct.unpack_from("<III", data, table + 40 * i + 12)
    if raw <= at < raw + rawsize:
        print(va + at - raw)
PY
)
check "the marker lies past the first page of the image" test "${rva:-0}" -ge 4096
check "... and inside it" test "${rva:-0}" -lt "$size_of_image"

started=$(date +%s)
wineboot -i >/dev/null 2>&1 || { echo "wineboot failed"; exit 77; }
wine_try reg add 'HKCU\Software\Wine' /v Version /d winxp /f >/dev/null
wineserver -w
echo "prefix made in $(($(date +%s) - started)) s"
mkdir -p "$WINEPREFIX/drive_c/vmtest"
cp "$work/vmmod.dll" "$work/vmhost.exe" "$WINEPREFIX/drive_c/vmtest/"

# Start the program and wait until kx ps lists the DLL as its module; on a loaded
# machine a Wine program now and then fails to start, so it is started up to three times.
module=
for try in 1 2 3; do
  wine 'C:\vmtest\vmhost.exe' >/dev/null 2>&1 &
  wpid=$!
  for _ in $(seq 150); do
    module=$("$kx" --target "$WINEPREFIX" ps 2>/dev/null |
      awk '$1 ~ /^[0-9]+$/ {pid = $1} /C:\\vmtest\\vmmod\.dll$/ {print pid, $1, $2; exit}')
    [[ -n $module ]] && break 2
    kill -0 "$wpid" 2>/dev/null || break
    sleep 0.2
  done
  echo "try $try: the program did not load its DLL"
  kill "$wpid" 2>/dev/null
  sleep "$try"
done
check "the DLL listed as a module of the program" test -n "$module"
read -r pid base size <<<"$module"

# The file's own mappings cover less than the marker's page: the case at hand.
extent=$(awk -v dll="$WINEPREFIX/drive_c/vmtest/vmmod.dll" '
  $6 == dll { split($1, r, "-"); lo = lo == "" ? r[1] : lo; hi = r[2] }
  END { print lo, hi }' "/proc/${pid:-0}/maps")
read -r lo hi <<<"$extent"
check "Wine maps less of the file than reaches the marker" \
  test $((16#${hi:-0} - 16#${lo:-0})) -le "${rva:-0}"
check "the module's size is its SizeOfImage ($size_of_image)" test "${size:-0}" -eq "$size_of_image"

# One spy, and an offset record that needs the marker both at its relative address from
# the image base and anywhere in the module.
hex=$(printf '%s' "$marker" | od -An -tx1 | tr -d ' \n' | tr a-f A-F)
cat >"$work/src.json" <<JSON
{"header": {"version": 1, "minEngineVersion": "1.4.3.300", "reserved": 0, "extensionByte": 1},
 "lists": {"Category": ["Adware"], "Severity": ["Low"], "Version": ["1.0"], "Phrase": [],
           "Description": ["d"], "BranchOrPath": [], "IndirectBoP": [""], "SerialID": ["VM-MOD"],
           "SpyName": ["Module Spy"], "URL": [], "Offset": ["$hex"], "SideEffectWarning": [""]},
 "sections": [{"type": "Spy", "action": "add", "records": [{"id": 900, "serialId": 0, "spyName": 0,
   "description": 0, "version": 0, "severity": 0, "byte18": 0, "category": 0, "typeCode": 1,
   "sideEffectWarning": 0, "byte22": 0}]},
  {"type": "OffsetDetail", "action": "add", "records": [{"id": 8900, "number": 900, "byte8": 2,
   "byte9": 0}]},
  {"type": "OffsetMatch", "action": "add", "records": [
   {"id": 9900, "detailId": 8900, "offset": ${rva:-0}, "pattern": 0, "mode": 1, "byte17": 2, "number": 0},
   {"id": 9901, "detailId": 8900, "offset": 0, "pattern": 0, "mode": 3, "byte17": 0, "number": 0}]}]}
JSON
"$kx" defs build "$work/src.json" -o "$work/defs" >/dev/null
check "definitions built" test -f "$work/defs/masters.mst"
out=$("$kx" --target "$WINEPREFIX" sweep --defs "$work/defs/masters.mst" --memory 2>"$work/err"); rc=$?
check "found by the pattern past the first page: exit 1" test $rc -eq 1
check "... in the module" contains "$out" "memory    spy 900  VM-MOD  Module Spy  C:\\vmtest\\vmmod.dll (process $pid)"
check "... and nothing else" test "$(grep -c '^memory ' <<<"$out")" -eq 1
[[ $failures -eq 0 ]] || printf '%s\n' "$out" "$(cat "$work/err")"
finish
