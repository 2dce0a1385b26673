#!/usr/bin/env bash
# kx against the sample Windows XP target, as a user runs it.
set -u
kx=$1 samples=$2
. "$(dirname "$0")/lib.sh"
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT

out=$("$kx" --target "$samples" target 2>&1); rc=$?
check "target exits 0" test $rc -eq 0
check "target kind and path" contains "$out" "Wine prefix $(cd "$samples" && pwd -P)"
check "drive C on drive_c" matches "$out" "C:  $(cd "$samples" && pwd -P)/drive_c +fixed"
check "Windows XP Professional" contains "$out" "Windows version: Windows XP (Professional)"
check "Windows folder" contains "$out" 'Windows folder:  C:\WINDOWS'
check "system folder" contains "$out" 'System folder:   C:\WINDOWS\system32'
# The program's scratch folder is the one host path among the Windows paths.
temp=$(sed -n 's/^Host temp:       //p' <<<"$out")
check "the temp folder is labelled as the host's" test -n "$temp" -a -d "$temp"
check "user SID" contains "$out" "SID:             S-1-5-21-0-0-0-1000"

out=$(AUDIT_TARGET="$samples" "$kx" reg query 'HKCU\Software\Sample\Settings' 2>&1); rc=$?
check "reg query exits 0" test $rc -eq 0
check "dword value" contains "$out" "    Flags    REG_DWORD    0x1f"
check "binary value" contains "$out" "    Key    REG_BINARY    DEADBEEF"
check "multi-string value" contains "$out" 'Recent    REG_MULTI_SZ    one\0two\0three'

out=$("$kx" --target "$samples" reg query 'hkcu\software\microsoft\internet explorer\main' 'Window Title' 2>&1)
check "mixed-case key, non-ASCII text" contains "$out" "Window Title    REG_SZ    Café Explorer – Sample"
out=$("$kx" --target "$samples" reg query 'HKLM\System\CurrentControlSet\Control\ProductOptions' 2>&1)
check "link key followed" contains "$out" "ProductType    REG_SZ    WinNT"

out=$("$kx" --target "$samples" reg query 'HKLM\Software\Nowhere' 2>&1); rc=$?
check "missing key exits 1" test $rc -eq 1
check "missing key message" contains "$out" "Unable to find the specified registry key"
out=$("$kx" --target "$samples" reg query 'HKXX\Software' 2>&1); rc=$?
check "bad root exits 2" test $rc -eq 2

# Two link keys naming each other: a loop, not a missing key.
link() { # the SymbolicLinkValue line naming \Registry\Machine\Software\$1
  printf '"SymbolicLinkValue"=hex(6):%s\n' \
    "$(printf '\\Registry\\Machine\\Software\\%s' "$1" | od -An -tx1 -v | tr -s ' \n' ' ' |
       sed 's/^ //; s/ $//; s/ /,00,/g; s/$/,00/')"
}
{ printf 'WINE REGISTRY Version 2\n;; All keys relative to \\\\Machine\n\n'
  printf '[Software\\\\A] 0\n#link\n'; link B
  printf '[Software\\\\B] 0\n#link\n'; link A; } >"$work/loop.reg"
mkdir -p "$work/c"; printf 'drive C: c\nregistry HKLM loop.reg\n' >"$work/loop.txt"
out=$("$kx" --target "$work/loop.txt" reg query 'HKLM\Software\A' 2>&1); rc=$?
check "link loop exits 1" test $rc -eq 1
check "link loop message" contains "$out" "symbolic links form a loop"

# A hive file's top-level keys, loaded for the moment under HKEY_USERS.
printf 'Windows Registry Editor Version 5.00\r\n\r\n[HKEY_USERS\\X]\r\n\r\n[HKEY_USERS\\X\\Software\\Vendor]\r\n"A"="1"\r\n\r\n[HKEY_USERS\\X\\Console]\r\n' >"$work/export.reg"
out=$("$kx" --target "$samples" reg load "$work/export.reg" 2>&1); rc=$?
check "reg load exits 0" test $rc -eq 0
check "reg load lists the top-level keys" test "$out" == $'Console\nSoftware'
cp "$samples/user.reg" "$work/samples-user.reg"
target_dir=$(cd "$samples" && pwd); kx_abs=$(cd "$(dirname "$kx")" && pwd)/$(basename "$kx")
out=$(cd "$work" && "$kx_abs" --target "$target_dir" reg load samples-user.reg 2>&1); rc=$?
check "reg load of a Wine file, relative path" test "$out" == $'Control Panel\nEnvironment\nSoftware'
echo "not a hive" >"$work/junk.reg"
out=$("$kx" --target "$samples" reg load "$work/junk.reg" 2>&1); rc=$?
check "reg load of junk exits 2" test $rc -eq 2
check "reg load of junk says why" contains "$out" "cannot load the hive file \"$work/junk.reg\""
out=$("$kx" --target "$samples" reg load "$work/missing.reg" 2>&1); rc=$?
check "reg load of a missing file exits 2" test $rc -eq 2

# The same target claiming Windows 7 is refused.
cp -a "$samples" "$work/seven"
printf '\n[Software\\\\Wine] 1700000000\n"Version"="win7"\n' >>"$work/seven/user.reg"
out=$("$kx" --target "$work/seven" target 2>&1); rc=$?
check "Windows 7 refused with exit 2" test $rc -eq 2
check "refusal message" contains "$out" "TOSVersion.Create: Unknown platform"

out=$("$kx" --target none target 2>&1); rc=$?
check "empty environment" contains "$out" "empty environment (no drives, empty registry)"
out=$("$kx" --target "$work/missing" target 2>&1); rc=$?
check "missing target exits 2" test $rc -eq 2
check "missing target message" contains "$out" "does not exist"
finish
