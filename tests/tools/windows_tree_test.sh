#!/usr/bin/env bash
# kx and velmora-audit against the Windows installation trees windows_tree.sh generated
# (binary hives made from a real Wine prefix). One case per run:
#   windows_tree_test.sh KX TREE registry|target|damaged
#   windows_tree_test.sh KX TREE audit AUDIT SERVICE SAMPLES MASTERS
set -u
kx=$1 tree=$2 case=$3
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
[[ -d $tree/xp ]] || { echo "no generated tree (wine or hivexsh missing)"; exit 77; }
xp=$tree/xp
config=$xp/WINDOWS/system32/config
profiles="$xp/Documents and Settings"
ntuser="$profiles/vmuser/NTUSER.DAT"
usrclass="$profiles/vmuser/Local Settings/Application Data/Microsoft/Windows/UsrClass.dat"
export WINEPREFIX=$tree/prefix WINEDEBUG=-all
unset AUDIT_USER AUDIT_TARGET
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT

# Checksums of every file of the tree: the audit never changes one.
tree_sums() { (cd "$xp" && find . -type f -print0 | sort -z | xargs -0 sha256sum); }
# True when a run ended normally: no signal, no sanitizer report.
clean_exit() { # clean_exit STATUS STDERR-FILE
  [[ $1 -lt 128 ]] && ! grep -qE 'Sanitizer|runtime error:' "$2"
}

case $case in
registry)
  # KEY | hive file | the key's path inside that hive
  keys=(
    "HKCU\\Software\\VmTest|$ntuser|\\Software\\VmTest"
    "HKCU\\Software\\VmTest\\Sub Key|$ntuser|\\Software\\VmTest\\Sub Key"
    "HKCU\\Environment|$ntuser|\\Environment"
    "HKCU\\Control Panel\\Desktop|$ntuser|\\Control Panel\\Desktop"
    "HKCU\\Software\\Classes\\VmClass|$usrclass|\\VmClass"
    "HKLM\\Software\\Microsoft\\Windows NT\\CurrentVersion|$config/SOFTWARE|\\Microsoft\\Windows NT\\CurrentVersion"
    "HKLM\\Software\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList|$config/SOFTWARE|\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList"
    "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion|$config/SOFTWARE|\\Microsoft\\Windows\\CurrentVersion"
    "HKLM\\System\\CurrentControlSet\\Control\\Session Manager\\Environment|$config/SYSTEM|\\CurrentControlSet\\Control\\Session Manager\\Environment"
    "HKLM\\System\\CurrentControlSet\\Control\\Nls\\CodePage|$config/SYSTEM|\\CurrentControlSet\\Control\\Nls\\CodePage"
    "HKU\\.DEFAULT\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders|$config/DEFAULT|\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders"
  )
  for entry in "${keys[@]}"; do
    IFS='|' read -r key hive path <<<"$entry"
    "$kx" --target "$xp" reg query "$key" >"$work/kx" 2>"$work/err"
    check "kx reg query $key exits 0" test $? -eq 0
    # The same values as libhivex's own tool reads from the hive file.
    hivexget "$hive" "$path" >"$work/hivex"
    python3 "$here/hive_values.py" kx "$work/kx" >"$work/kx.values"
    python3 "$here/hive_values.py" hivex "$work/hivex" >"$work/hivex.values"
    check "$key: values equal hivexget's ($(wc -l <"$work/kx.values") values)" \
      cmp -s "$work/kx.values" "$work/hivex.values"
    diff "$work/hivex.values" "$work/kx.values" | head -10
    # The same text as "wine reg query" on the prefix the hive came from (wine writes its
    # console text in the OEM code page; NetworkCards is volatile: the running wineserver
    # shows its own, and the export that made the hive held another).
    actual=$(iconv -f UTF-8 -t CP437//TRANSLIT <"$work/kx" | grep -av '\\NetworkCards$')
    # Under a heavy load wine's reg now and then lists a key short: it is asked up to
    # three times, while its answer differs.
    for try in 1 2 3; do
      expected=$(wine_try reg query "$key" | grep -av '\\NetworkCards$')
      [[ "$expected" == "$actual" ]] && break
      sleep $try
    done
    check "$key: output equals wine reg query" test "$expected" == "$actual"
    [[ "$expected" == "$actual" ]] || diff <(echo "$expected") <(echo "$actual") | head -10
  done
  # HKEY_CLASSES_ROOT: the user's classes (UsrClass.dat) over the machine's.
  out=$("$kx" --target "$xp" reg query 'HKCR\VmClass' 2>&1)
  check "HKCR shows the user's class" contains "$out" "(Default)    REG_SZ    user class"
  # kx reg load reads a binary hive as it reads a text one.
  out=$("$kx" --target none reg load "$ntuser" 2>&1); rc=$?
  check "reg load of a binary hive" test $rc -eq 0
  check "reg load lists its top keys" test "$(grep -c . <<<"$out")" -eq "$(hivexsh "$ntuser" <<<ls | grep -c .)"
  ;;
target)
  out=$("$kx" --target "$xp" target 2>&1); rc=$?
  check "XP tree accepted" test $rc -eq 0
  check "kind" contains "$out" "Target:          Windows installation $(cd "$xp" && pwd -P)"
  check "C: on the tree, fixed" matches "$out" "^  C:  $(cd "$xp" && pwd -P) +fixed "
  check "Windows XP" contains "$out" "Windows version: Windows XP (Professional)"
  check "Windows folder" contains "$out" 'Windows folder:  C:\WINDOWS'
  check "most recent profile is the user" contains "$out" "User:            vmuser"
  check "its SID" contains "$out" "SID:             S-1-5-21-0-0-0-1000"
  check "read-only" contains "$out" "Read-only:       yes"
  out=$("$kx" --target "$xp" --user alice target 2>&1)
  check "--user picks the profile" contains "$out" "SID:             S-1-5-21-0-0-0-1001"
  out=$(AUDIT_USER=ALICE "$kx" --target "$xp" target 2>&1)
  check "AUDIT_USER picks the profile, any case" contains "$out" "User:            alice"
  out=$("$kx" --target "$xp" --user bob target 2>&1); rc=$?
  check "unknown user refused" test $rc -eq 2
  check "refusal names the profiles" contains "$out" 'no profile of user "bob" with a registry hive (profiles: vmuser, alice)'

  out=$("$kx" --target "$tree/win7" target 2>&1); rc=$?
  check "Windows 7 tree refused" test $rc -ne 0
  check "refusal message" contains "$out" "TOSVersion.Create: Unknown platform"

  # A description naming the folder as a drive and the binary hives as registry files.
  ln -s "$ntuser" "$work/ntuser.dat"
  cat >"$work/target.txt" <<EOF
drive C: $xp fixed
registry HKLM\\SOFTWARE $config/SOFTWARE
registry HKLM\\SYSTEM $config/SYSTEM
registry HKU\\S-1-5-21-0-0-0-1000 $work/ntuser.dat
user vmuser S-1-5-21-0-0-0-1000
EOF
  out=$("$kx" --target "$work/target.txt" target 2>&1); rc=$?
  check "description with binary hives accepted" test $rc -eq 0
  check "description: Windows XP" contains "$out" "Windows version: Windows XP"
  out=$("$kx" --target "$work/target.txt" reg query 'HKCU\Software\VmTest' Dw 2>&1)
  check "description: the user's hive" contains "$out" "Dw    REG_DWORD    0xffffffff"

  # Special folders of every profile, from each profile's own hive.
  out=$("$kx" --target "$xp" folders --all-users 2>&1); rc=$?
  check "folders --all-users exits 0" test $rc -eq 0
  check "vmuser's profile folder" contains "$out" 'c:\documents and settings\vmuser\'
  check "alice's profile folder" contains "$out" 'c:\documents and settings\alice\'

  # The sweep runs over the tree and changes nothing in it.
  before=$(tree_sums)
  "$kx" defs build "$here/../../samples/spies.json" -o "$work" >/dev/null
  "$kx" --target "$xp" sweep --defs "$work/masters.mst" >"$work/out" 2>"$work/err"; rc=$?
  check "sweep on the tree runs (exit 0 or 1)" test $rc -le 1
  check "sweep examined the registry" matches "$(cat "$work/out")" '^examined registry +[1-9][0-9]*$'
  check "tree unchanged by the sweep" test "$before" == "$(tree_sums)"
  ;;
damaged)
  # Damaged hives: a clear message naming the file, no crash.
  for f in "$tree"/damaged/*; do
    "$kx" --target none reg load "$f" >/dev/null 2>"$work/err"; rc=$?
    check "$(basename "$f"): load refused with exit 2" test $rc -eq 2
    check "$(basename "$f"): the message names the file and the damage" \
      grep -qF "$f: damaged registry hive, cannot be read" "$work/err"
    check "$(basename "$f"): no crash" clean_exit $rc "$work/err"
  done
  # A tree whose SYSTEM hive is damaged cannot be audited; one whose user hive is
  # damaged can, with the next profile.
  copy() { rm -rf "$work/t"; cp -al "$xp" "$work/t"; }
  copy
  rm "$work/t/WINDOWS/system32/config/SYSTEM"
  cp "$tree/damaged/SYSTEM.truncate" "$work/t/WINDOWS/system32/config/SYSTEM"
  out=$("$kx" --target "$work/t" target 2>&1); rc=$?
  check "damaged SYSTEM: refused" test $rc -eq 2
  check "damaged SYSTEM: message" contains "$out" "the SYSTEM hive cannot be read:"
  copy
  rm "$work/t/Documents and Settings/vmuser/NTUSER.DAT"
  cp "$tree/damaged/NTUSER.offsets" "$work/t/Documents and Settings/vmuser/NTUSER.DAT"
  out=$("$kx" --target "$work/t" target 2>&1); rc=$?
  check "damaged user hive: target still usable" test $rc -eq 0
  check "damaged user hive: warning" contains "$out" "the profile hive of S-1-5-21-0-0-0-1000 is left out"
  check "damaged user hive: the other profile is the user" contains "$out" "User:            alice"
  # A hive whose last update was cut short: read as it is, with a warning.
  copy
  rm "$work/t/Documents and Settings/vmuser/NTUSER.DAT"
  python3 -c '
import struct, sys
d = bytearray(open(sys.argv[1], "rb").read())
d[8] ^= 1  # the second sequence number, then the base block checksum as Windows writes it
struct.pack_into("<I", d, 508, 0)
x = 0
for i in range(127):
    x ^= struct.unpack_from("<I", d, 4 * i)[0]
struct.pack_into("<I", d, 508, x)
open(sys.argv[2], "wb").write(d)' "$ntuser" "$work/t/Documents and Settings/vmuser/NTUSER.DAT"
  out=$("$kx" --target "$work/t" reg query 'HKCU\Software\VmTest' Dw 2>&1); rc=$?
  check "dirty hive: still read" contains "$out" "Dw    REG_DWORD    0xffffffff"
  check "dirty hive: warning" contains "$out" "was not closed cleanly"
  # Bytes flipped all over a hive: every load ends cleanly, read or refused.
  bad=0
  for seed in $(seq 24); do
    python3 -c '
import random, sys
r = random.Random(int(sys.argv[3]))
d = bytearray(open(sys.argv[1], "rb").read())
for _ in range(r.choice((1, 8, 64))):
    d[r.randrange(len(d))] = r.randrange(256)
open(sys.argv[2], "wb").write(d)' "$ntuser" "$work/flipped" "$seed"
    "$kx" --target none reg load "$work/flipped" >/dev/null 2>"$work/err"; rc=$?
    if ! { clean_exit $rc "$work/err" && [[ $rc -le 2 ]]; }; then
      bad=$((bad + 1)); echo "seed $seed: exit $rc"; head -5 "$work/err"
    fi
  done
  check "24 hives with flipped bytes: no crash" test $bad -eq 0
  ;;
audit)
  audit=$4 svc=$5 samples=$6 masters=$7
  unset XDG_RUNTIME_DIR DISPLAY WAYLAND_DISPLAY AUDIT_URL POST_HOST POST_PATH
  export TMPDIR=$work
  mkdir -p "$work/data"
  cp "$samples/definitions.xml" "$masters/masters.mst" "$work/data/"
  "$svc" --port 0 --data "$work/data" --print-reports >"$work/svc.out" 2>"$work/svc.err" &
  pid=$!
  trap 'kill $pid 2>/dev/null; rm -rf "$work"' EXIT
  base=
  for _ in $(seq 100); do
    base=$(sed -n 's|^listening on \(http://127\.0\.0\.1:[0-9][0-9]*\)$|\1|p' "$work/svc.out")
    [[ -n $base ]] && break
    sleep 0.05
  done
  before=$(tree_sums)
  LANG=en_US.UTF-8 AUDIT_SERVICE=$base "$audit" --console --no-browser --target "$xp" \
    >"$work/out" 2>"$work/err" </dev/null
  rc=$?
  check "audit of the tree exits 0" test $rc -eq 0
  check "the service received the report" grep -q '^report ' "$work/svc.out"
  check "statistics not saved, with a notice" \
    grep -qF "the target is read-only; the file-name statistics are not saved" "$work/err"
  check "the notice comes before the summary, whose exit status is the last line" \
    bash -c 'note=$(grep -nF "the target is read-only;" "$0" | cut -d: -f1)
             first=$(grep -n "^velmora-audit: summary: " "$0" | head -1 | cut -d: -f1)
             [[ -n $note && -n $first && $note -lt $first ]] &&
               tail -1 "$0" | grep -q "^velmora-audit: summary: exit status 0"' "$work/err"
  check "tree unchanged by the audit" test "$before" == "$(tree_sums)"
  [[ $rc -eq 0 ]] || tail -5 "$work/err"
  ;;
*)
  echo "unknown case $case"; exit 2 ;;
esac
finish
