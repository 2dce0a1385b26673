#!/usr/bin/env bash
# kx sweep --memory against Windows programs running under Wine in a fresh prefix: a
# sweep with no Wine process ends with a count; a running ping.exe is found by a
# name-only record and by an offset pattern taken from its entry point, with its
# Windows path; host processes are not the prefix's; kx lsp on a prefix without a
# Winsock catalog says so.
set -u
kx=$1
. "$(dirname "$0")/lib.sh"
command -v wineboot >/dev/null && command -v wine >/dev/null || { echo "wine not installed"; exit 77; }
work=$(mktemp -d)
export WINEPREFIX=$work/prefix WINEDEBUG=-all
# No window is needed: the thorough sweep starts no browser without a display.
unset DISPLAY WAYLAND_DISPLAY
trap 'wineserver -k 2>/dev/null; rm -rf "$work"' EXIT
started=$(date +%s)
wineboot -i >/dev/null 2>&1 || { echo "wineboot failed"; exit 77; }
wine_try reg add 'HKCU\Software\Wine' /v Version /d winxp /f >/dev/null
wineserver -w
echo "prefix made in $(($(date +%s) - started)) s"

# Definitions: one spy, a name-only record for ping.exe, and (second file) an offset
# record whose pattern is read from ping.exe's entry point below.
defs() { # defs FOLDER SECTIONS-JSON PHRASES-JSON OFFSETS-JSON
  mkdir -p "$1"
  cat >"$work/src.json" <<JSON
{"header": {"version": 1, "minEngineVersion": "1.4.3.300", "reserved": 0, "extensionByte": 1},
 "lists": {"Category": ["Adware"], "Severity": ["Low"], "Version": ["1.0"], "Phrase": $3,
           "Description": ["d"], "BranchOrPath": [], "IndirectBoP": [""], "SerialID": ["VM-PING"],
           "SpyName": ["Ping Spy"], "URL": [], "Offset": $4, "SideEffectWarning": [""]},
 "sections": [{"type": "Spy", "action": "add", "records": [{"id": 900, "serialId": 0, "spyName": 0,
   "description": 0, "version": 0, "severity": 0, "byte18": 0, "category": 0, "typeCode": 1,
   "sideEffectWarning": 0, "byte22": 0}]}$2]}
JSON
  "$kx" defs build "$work/src.json" -o "$1" >/dev/null
}
defs "$work/byname" ', {"type": "File", "action": "add", "records": [{"id": 1900, "spyId": 900,
  "fileName": 0, "quickCrc": 0, "fullCrc": 0, "md5": "00000000000000000000000000000000", "path": 0,
  "folderId": 0, "fileFlags": 32}]}' '["PING.EXE"]' '[]'
check "name-only definitions built" test -f "$work/byname/masters.mst"

# No Wine process of this prefix runs now.
out=$("$kx" --target "$WINEPREFIX" sweep --defs "$work/byname/masters.mst" --memory 2>"$work/err"); rc=$?
check "sweep without Wine processes exits 0" test $rc -eq 0
check "... with a memory count" matches "$out" "^examined memory +[0-9]+$"
check "... and no error" test "$(grep -c 'error' "$work/err")" -eq 0
check "... nor a running server" test "$(grep -c 'wineserver runs' "$work/err")" -eq 0
out=$("$kx" --target "$WINEPREFIX" lsp 2>&1); rc=$?
check "kx lsp: a prefix has no Winsock catalog" contains "$out" "Winsock2 not present"

wine ping -n 300 127.0.0.1 >/dev/null 2>&1 &
pid=
for _ in $(seq 100); do
  pid=$("$kx" --target "$WINEPREFIX" ps --no-modules 2>/dev/null | awk '/C:\\windows\\system32\\ping.exe$/ {print $1}')
  [[ -n $pid ]] && break
  sleep 0.2
done
check "ping.exe listed with the path Wine gives it" test -n "$pid"
ps_out=$("$kx" --target "$WINEPREFIX" ps 2>/dev/null)
check "its modules have Windows paths" contains "$ps_out" 'C:\windows\system32\kernel32.dll'
check "no host process in the prefix's list" test "$(grep -c "^ *$$  " <<<"$ps_out")" -eq 0

out=$("$kx" --target "$WINEPREFIX" sweep --defs "$work/byname/masters.mst" --memory 2>"$work/err"); rc=$?
check "found by name: exit 1" test $rc -eq 1
check "the running server is named: the registry files may lag" \
  contains "$(cat "$work/err")" "the prefix's wineserver runs (process "
check "found by name: the process" contains "$out" "memory    spy 900  VM-PING  Ping Spy  C:\\windows\\system32\\ping.exe (process $pid)"

# The pattern: 16 bytes at ping.exe's entry point, from the image Wine mapped.
image=$(awk '/\/ping\.exe$/ {print $6; exit}' "/proc/$pid/maps")
check "ping.exe's image file known" test -n "$image"
pattern=$(python3 - "$image" <<'PY'
import struct, sys
data = open(sys.argv[1], "rb").read()
nt = struct.unpack_from("<I", data, 0x3C)[0]
sections, optsize = struct.unpack_from("<H", data, nt + 6)[0], struct.unpack_from("<H", data, nt + 20)[0]
entry = struct.unpack_from("<I", data, nt + 24 + 16)[0]
table = nt + 24 + optsize
for i in range(sections):
    va, rawsize, raw = struct.unpack_from("<III", data, table + 40 * i + 12)
    if va <= entry < va + rawsize:
        print(data[raw + entry - va:raw + entry - va + 16].hex().upper())
PY
)
check "entry point bytes read" matches "$pattern" '^[0-9A-F]{32}$'
# Wine's programs share their start-up code, so the record also needs ping's usage text
# somewhere in its image: two hits required.
usage=$(printf 'Usage: ping' | od -An -tx1 | tr -d ' \n' | tr a-f A-F)
defs "$work/byoffset" ', {"type": "OffsetDetail", "action": "add", "records": [{"id": 8900,
  "number": 900, "byte8": 2, "byte9": 0}]}, {"type": "OffsetMatch", "action": "add", "records": [
  {"id": 9900, "detailId": 8900, "offset": 0, "pattern": 0, "mode": 1, "byte17": 0, "number": 0},
  {"id": 9901, "detailId": 8900, "offset": 0, "pattern": 1, "mode": 3, "byte17": 0, "number": 0}]}' \
  '[]' "[\"$pattern\", \"$usage\"]"
out=$("$kx" --target "$WINEPREFIX" sweep --defs "$work/byoffset/masters.mst" --memory 2>"$work/err"); rc=$?
check "found by offset pattern: exit 1" test $rc -eq 1
check "found by offset pattern: the process" contains "$out" "C:\\windows\\system32\\ping.exe (process $pid)"
check "... and nothing else" test "$(grep -c '^memory ' <<<"$out")" -eq 1
[[ $failures -eq 0 ]] || printf '%s\n' "$out" "$(cat "$work/err")"
finish
