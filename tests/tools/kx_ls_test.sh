#!/usr/bin/env bash
# kx ls: the directory walk over a copy of the sample target lists what find lists, ends
# on a folder that links to itself, and its options (--json, --heads, --exclude) and bad
# input behave.
set -u
kx=$1 sample=$2
. "$(dirname "$0")/lib.sh"
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
target=$work/target
cp -a "$sample" "$target"
drive=$target/drive_c
mkdir -p "$drive/Loop"
ln -s . "$drive/Loop/Self"
ln -s .. "$drive/Loop/Up"

out=$(timeout 60 "$kx" --target "$target" ls --walk C: 2>"$work/err"); rc=$?
check "walk of the whole drive exits 0" test $rc -eq 0
check "no warnings" test "$(grep -c 'warning' "$work/err")" -eq 0
check "progress on stderr" grep -q '^kx ls: C: [0-9]* items' "$work/err"
# Paths as the items store them: lower case, C: relative, backslashes.
listed() { awk -v kind="$1" '$1 == kind { sub(/^[a-z]+ +[-0-9]+  /, ""); print }' <<<"$out" |
           sed -e 's/^c://' -e 's|\\|/|g' | sort; }
found() { (cd "$drive" && find . -mindepth 1 "$@" | sed 's/^\.//') | tr '[:upper:]' '[:lower:]' | sort; }
check "files: exactly what find lists" diff <(listed file) <(found -type f)
check "directories: those find lists and the two links" \
  diff <(listed dir) <( (echo; found -type d; echo /loop/self; echo /loop/up) | sort)
check "the root comes first" test "$(head -n 1 <<<"$out")" = "dir               0  c:"
check "sizes are the files' sizes" \
  matches "$out" "^file +$(stat -c %s "$drive/WINDOWS/win.ini")  c:\\\\windows\\\\win\\.ini\$"

out=$("$kx" --target "$target" ls 'C:\WINDOWS' --heads --json --exclude 'C:\windows\system32' 2>/dev/null); rc=$?
check "json listing exits 0" test $rc -eq 0
check "every line is a JSON object with kind, size and path" python3 -c '
import json, sys
lines = sys.stdin.read().splitlines()
assert lines
for line in lines:
    o = json.loads(line)
    assert o["kind"] in ("dir", "file") and isinstance(o["size"], int) and o["path"].startswith("c:\\windows")
' <<<"$out"
check "the excluded folder is listed but not entered" \
  test "$(grep -c 'system32' <<<"$out")" -eq 1
crc=$(python3 -c 'import sys, zlib; print("0x%08X" % zlib.crc32(open(sys.argv[1], "rb").read(500)))' \
      "$drive/WINDOWS/win.ini")
check "head CRC of win.ini" contains "$out" "\"path\":\"c:\\\\windows\\\\win.ini\",\"headCrc\":\"$crc\""

out=$("$kx" --target "$target" ls 2>&1); rc=$?
check "no folder: exit 2 with usage" test $rc -eq 2
check "usage shown" contains "$out" "usage: kx ls"
out=$("$kx" --target "$target" ls windows 2>&1); rc=$?
check "a folder without a drive: exit 2" test $rc -eq 2
check "the folder named" contains "$out" '"windows" names no drive'
out=$("$kx" --target "$target" ls 'C:\nowhere' 2>&1); rc=$?
check "a missing folder: exit 2" test $rc -eq 2
check "missing folder message" contains "$out" 'Cannot find directory "c:\nowhere"'
out=$("$kx" --target "$target" ls Q: 2>&1); rc=$?
check "a missing drive: exit 2" test $rc -eq 2
check "missing drive message" contains "$out" 'Failed to access drive Q:'
out=$("$kx" --target "$target" ls C: --fast 2>&1); rc=$?
check "unknown option: exit 2" test $rc -eq 2

# --raw where no NTFS volume lies behind the drive: no raw volume known, one that holds
# another file system, a drive the target lacks.
head -c 65536 /dev/zero >"$work/zero.img"
printf 'drive C: %s fixed\ndrive D: %s fixed raw=%s\nregistry HKEY_LOCAL_MACHINE %s\n' \
  "$drive" "$drive" "$work/zero.img" "$target/system.reg" >"$work/raw.txt"
while IFS='|' read -r letter message; do
  out=$("$kx" --target "$work/raw.txt" ls --raw "$letter:" 2>&1); rc=$?
  check "--raw $letter: exit 2" test $rc -eq 2
  check "--raw $letter: $message" contains "$out" "kx ls: $letter: $message"
done <<CASES
C|has no NTFS volume: no raw volume is known behind its folder $drive
D|has no NTFS volume: $work/zero.img holds none
Q|the target has no such drive
CASES
finish
