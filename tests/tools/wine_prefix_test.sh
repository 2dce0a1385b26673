#!/usr/bin/env bash
# kx against a real Wine prefix made by wineboot: drives, version, user, and registry
# answers identical to "wine reg query" for the same keys.
set -u
kx=$1
. "$(dirname "$0")/lib.sh"
command -v wineboot >/dev/null && command -v wine >/dev/null || { echo "wine not installed"; exit 77; }
export WINEPREFIX
WINEPREFIX=$(mktemp -d)/prefix
trap 'wineserver -k 2>/dev/null; rm -rf "$(dirname "$WINEPREFIX")"' EXIT
wineboot -i >/dev/null 2>&1 || { echo "wineboot failed"; exit 77; }
wineserver -w

# Left at Wine's default version (Windows 7 for Wine 8), the prefix is refused.
out=$("$kx" --target "$WINEPREFIX" target 2>&1); rc=$?
check "default-version prefix refused" test $rc -ne 0
check "refusal message" contains "$out" "TOSVersion.Create: Unknown platform"

reg() { wine_try reg "$@" >/dev/null; }
reg add 'HKCU\Software\Wine' /v Version /d winxp /f
reg add 'HKCU\Software\VmTest' /v Uni /d 'Grüße – ☃ Ωmega' /f
reg add 'HKCU\Software\VmTest' /v Exp /t REG_EXPAND_SZ /d '%SystemRoot%\x' /f
reg add 'HKCU\Software\VmTest' /v Multi /t REG_MULTI_SZ /d 'a\0b b\0c' /f
reg add 'HKCU\Software\VmTest' /v Dw /t REG_DWORD /d 4294967295 /f
reg add 'HKCU\Software\VmTest' /v Bin /t REG_BINARY /d 0102abff00 /f
reg add 'HKCU\Software\VmTest' /ve /d 'default text' /f
reg add 'HKCU\Software\VmTest\Sub Key' /f
wineserver -w

out=$("$kx" --target "$WINEPREFIX" target 2>&1); rc=$?
check "target exits 0" test $rc -eq 0
check "C: on drive_c" matches "$out" "C:  $(cd "$WINEPREFIX" && pwd -P)/drive_c "
check "Z: on /" matches "$out" "Z:  / "
check "Windows XP" contains "$out" "Windows version: Windows XP"
check "Windows folder" contains "$out" 'Windows folder:  C:\windows'
check "user" contains "$out" "User:            $(id -un)"
check "SID" contains "$out" "SID:             S-1-5-21-0-0-0-1000"

# wine writes its console text in the OEM code page; compare in that form.
for key in 'HKCU\Software\VmTest' 'HKLM\Software\Microsoft\Windows NT\CurrentVersion' \
           'HKLM\System\CurrentControlSet\Control\Session Manager\Environment' \
           'HKCU\Environment' 'HKLM\Software\Microsoft\Windows\CurrentVersion\Explorer\Shell Folders'; do
  # NetworkCards is a volatile key the running wineserver makes; no file holds it.
  expected=$(wine_try reg query "$key" | grep -av '\\NetworkCards$')
  actual=$("$kx" --target "$WINEPREFIX" reg query "$key" 2>/dev/null | iconv -f UTF-8 -t CP437//TRANSLIT)
  check "reg query $key matches wine" test "$expected" == "$actual"
  [[ "$expected" == "$actual" ]] || diff <(echo "$expected") <(echo "$actual") | head -20
done
expected=$(wine_try reg query 'HKCU\Software\VmTest' /v Multi)
actual=$("$kx" --target "$WINEPREFIX" reg query 'HKCU\Software\VmTest' Multi 2>/dev/null)
check "single value matches wine" test "$expected" == "$actual"

# Special folders: the table's AppData, Cookies and Desktop are the prefix's own
# "Shell Folders" values, lower-cased with a final backslash.
folders=$("$kx" --target "$WINEPREFIX" folders 2>/dev/null)
sf='HKCU\Software\Microsoft\Windows\CurrentVersion\Explorer\Shell Folders'
for pair in 26:AppData 33:Cookies 16:Desktop; do
  id=${pair%%:*} name=${pair#*:}
  value=$(wine_try reg query "$sf" /v "$name" | sed -n "s/^ *$name *REG_SZ *//p")
  expected="$(tr 'A-Z' 'a-z' <<<"$value")\\"
  actual=$(sed -n "s/^ *$id  CSIDL_[A-Z_]*  *//p" <<<"$folders")
  check "folders $name matches wine" test -n "$value" -a "$expected" == "$actual"
  [[ "$expected" == "$actual" ]] || echo "  expected '$expected', got '$actual'"
done
# The profile folder is the one that holds the desktop.
desktop=$(wine_try reg query "$sf" /v Desktop | sed -n "s/^ *Desktop *REG_SZ *//p")
expected="$(tr 'A-Z' 'a-z' <<<"${desktop%\\*}")\\"
actual=$(sed -n "s/^ *40  CSIDL_PROFILE  *//p" <<<"$folders")
check "folders profile matches wine" test -n "$desktop" -a "$expected" == "$actual"
[[ "$expected" == "$actual" ]] || echo "  expected '$expected', got '$actual'"
finish
