#!/usr/bin/env bash
# Builds Windows-style folder trees whose hives are binary regf files, from a real Wine
# prefix: its registry is exported with regedit and written into hives by hivexsh
# (make_windows_tree.py). Run once per build as the CTest fixture the windows_tree checks
# share, starting from a copy of the fresh prefix FRESH (fresh_prefix.sh makes it):
#   windows_tree.sh OUT FRESH
#   OUT/prefix      the Wine prefix the hives came from (for "wine reg query")
#   OUT/xp          a Windows XP installation: WINDOWS/system32/config/{SOFTWARE,SYSTEM,
#                   DEFAULT}, "Documents and Settings"/{vmuser,alice}/NTUSER.DAT, vmuser's
#                   UsrClass.dat
#   OUT/win7        the same with the prefix's own Windows 7 SOFTWARE hive
#   OUT/damaged     damaged copies of hives: truncated, and with bad cell offsets
set -eu
trap 'echo "windows_tree.sh: line $LINENO failed: $BASH_COMMAND"' ERR
out=$1 fresh=$2
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
for tool in wine wineserver hivexsh python3; do
  command -v $tool >/dev/null || { echo "$tool not installed"; exit 77; }
done
export WINEPREFIX=$out/prefix WINEDEBUG=-all
[[ -d $WINEPREFIX ]] && { wineserver -k 2>/dev/null || true; }
rm -rf "$out"
mkdir -p "$out"
cp -a "$fresh" "$WINEPREFIX"

reg() { wine_try reg "$@" >/dev/null || exit 1; }
# Values of every form (hivexsh takes data of up to about 2 KB; the unit tests cover
# larger ones).
reg add 'HKCU\Software\VmTest' /v Uni /d 'Grüße – ☃ Ωmega' /f
reg add 'HKCU\Software\VmTest' /v Exp /t REG_EXPAND_SZ /d '%SystemRoot%\x' /f
reg add 'HKCU\Software\VmTest' /v Multi /t REG_MULTI_SZ /d 'a\0b b\0c' /f
reg add 'HKCU\Software\VmTest' /v Dw /t REG_DWORD /d 4294967295 /f
reg add 'HKCU\Software\VmTest' /v Bin /t REG_BINARY /d 0102abff00 /f
reg add 'HKCU\Software\VmTest' /v Empty /t REG_SZ /d '' /f
reg add 'HKCU\Software\VmTest' /ve /d 'default text' /f
reg add 'HKCU\Software\VmTest\Sub Key' /v Deep /d 'below' /f
reg add 'HKCU\Software\Classes\VmClass' /ve /d 'user class' /f
# The profiles where Windows XP keeps them.
list='HKLM\Software\Microsoft\Windows NT\CurrentVersion\ProfileList'
reg add "$list" /v ProfilesDirectory /t REG_EXPAND_SZ /d '%SystemDrive%\Documents and Settings' /f
reg add "$list\\S-1-5-21-0-0-0-1000" /v ProfileImagePath /t REG_EXPAND_SZ \
  /d '%SystemDrive%\Documents and Settings\vmuser' /f
reg add "$list\\S-1-5-21-0-0-0-1001" /v ProfileImagePath /t REG_EXPAND_SZ \
  /d '%SystemDrive%\Documents and Settings\alice' /f
wineserver -w

export_key() { # export_key FILE KEY
  wine_try regedit /e "Z:${1//\//\\}" "$2" >/dev/null || exit 1
}
export_key "$out/software7.reg" 'HKEY_LOCAL_MACHINE\Software'
cv='HKLM\Software\Microsoft\Windows NT\CurrentVersion'
reg add "$cv" /v CurrentVersion /d 5.1 /f
reg add "$cv" /v CurrentBuildNumber /d 2600 /f
reg add "$cv" /v CSDVersion /d 'Service Pack 3' /f
reg add "$cv" /v ProductName /d 'Microsoft Windows XP' /f
wineserver -w
export_key "$out/software.reg" 'HKEY_LOCAL_MACHINE\Software'
export_key "$out/system.reg" 'HKEY_LOCAL_MACHINE\System'
export_key "$out/user.reg" 'HKEY_CURRENT_USER'
export_key "$out/default.reg" 'HKEY_USERS\.DEFAULT'
wineserver -w

# The skipped keys go to stderr, shown only when the hive cannot be made.
hive() {
  python3 "$here/make_windows_tree.py" hive "$@" 2>"$out/hive.err" || { tail -5 "$out/hive.err"; exit 1; }
}
config=$out/xp/WINDOWS/system32/config
profiles="$out/xp/Documents and Settings"
mkdir -p "$config" "$profiles/vmuser/Local Settings/Application Data/Microsoft/Windows" \
  "$profiles/alice" "$out/xp/Program Files"
hive "$config/SOFTWARE" "$out/software.reg" 'HKEY_LOCAL_MACHINE\Software'
hive "$config/SYSTEM" "$out/system.reg" 'HKEY_LOCAL_MACHINE\System'
hive "$config/DEFAULT" "$out/default.reg" 'HKEY_USERS\.DEFAULT'
# The user's classes live in UsrClass.dat; NTUSER.DAT keeps Software\Classes empty.
hive "$profiles/vmuser/NTUSER.DAT" "$out/user.reg" 'HKEY_CURRENT_USER' 'Software\Classes'
hive "$profiles/vmuser/Local Settings/Application Data/Microsoft/Windows/UsrClass.dat" \
  "$out/user.reg" 'HKEY_CURRENT_USER\Software\Classes'
cp "$config/DEFAULT" "$profiles/alice/NTUSER.DAT"
touch -d '2 days ago' "$profiles/alice/NTUSER.DAT"

cp -r "$out/xp" "$out/win7"
mv "$out/win7/WINDOWS" "$out/win7/Windows"
hive "$out/win7/Windows/system32/config/SOFTWARE" "$out/software7.reg" 'HKEY_LOCAL_MACHINE\Software'

mkdir -p "$out/damaged"
for how in truncate offsets; do
  for h in SYSTEM NTUSER; do
    src=$config/SYSTEM
    [[ $h == NTUSER ]] && src="$profiles/vmuser/NTUSER.DAT"
    python3 "$here/make_windows_tree.py" damage "$src" "$out/damaged/$h.$how" $how
  done
done
echo "generated in $out"
