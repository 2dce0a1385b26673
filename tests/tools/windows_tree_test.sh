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
not_contains() { ! contains "$1" "$2"; }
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
  check "unknown user: the remedy is a listed profile" contains "$out" "Name one of the profiles listed with --user"
  check "unknown user: no Wine prefix advice" not_contains "$out" "must be a Wine prefix"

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
  # Damaged hives: a clear message naming the file, no crash; a hive cut short is read as
  # far as its whole bins go.
  for f in "$tree"/damaged/*; do
    name=$(basename "$f")
    "$kx" --target none reg load "$f" >/dev/null 2>"$work/err"; rc=$?
    check "$name: no crash" clean_exit $rc "$work/err"
    if [[ $name == *.truncate ]]; then
      check "$name: read (exit 0)" test $rc -eq 0
      check "$name: the warning names the file and the damage" \
        grep -qF "$f: the hive is shorter than its header says" "$work/err"
    else
      check "$name: load refused with exit 2" test $rc -eq 2
      check "$name: the message names the file and the damage" \
        grep -qF "$f: damaged registry hive, cannot be read" "$work/err"
    fi
  done
  # What is read of the SYSTEM hive cut short, key by key, against libhivex's tools on the
  # hive it was cut from: every key is one of its keys, with its values (fewer where a value
  # list is lost); the keys that no list names any more are found by their parent links,
  # as many as the warning says. hivexsh cannot go below the root of the cut hive even when
  # its base block is made to fit (below, with python): the root's list lay in the lost half.
  cut=$tree/damaged/SYSTEM.truncate
  python3 -c '
import struct, sys
sys.path.insert(0, sys.argv[3])
from make_windows_tree import set_checksum
d = open(sys.argv[1], "rb").read()
end = 0x1000  # after the base block: whole bins, each "hbin", its offset, its size
while (end + 32 <= len(d) and d[end:end + 4] == b"hbin"
       and struct.unpack_from("<I", d, end + 4)[0] == end - 0x1000):
    size = struct.unpack_from("<I", d, end + 8)[0]
    if size == 0 or size % 0x1000 or end + size > len(d):
        break
    end += size
d = bytearray(d[:end])
struct.pack_into("<I", d, 40, end - 0x1000)  # the bins size, then the checksum
set_checksum(d)
open(sys.argv[2], "wb").write(d)' "$cut" "$work/fixed" "$here"
  check "the cut hive made whole: hivexsh -u cannot list its root either" \
    test -z "$(hivexsh -u "$work/fixed" <<<ls 2>/dev/null)"
  printf 'drive C: %s fixed\nregistry HKLM\\SYSTEM %s\n' "$xp" "$cut" >"$work/cut.txt"
  queue=("") keys=0 wrong=0
  while [[ ${#queue[@]} -gt 0 ]]; do
    path=${queue[0]}; queue=("${queue[@]:1}")
    key="HKEY_LOCAL_MACHINE\\SYSTEM$path"
    "$kx" --target "$work/cut.txt" reg query "$key" >"$work/kx" 2>/dev/null || { wrong=$((wrong + 1)); continue; }
    keys=$((keys + 1))
    if ! hivexget "$config/SYSTEM" "${path:-\\}" >"$work/hivex" 2>/dev/null; then
      wrong=$((wrong + 1)); echo "not in the whole hive: $key"; continue
    fi
    python3 "$here/hive_values.py" kx "$work/kx" >"$work/kx.values"
    python3 "$here/hive_values.py" hivex "$work/hivex" >"$work/hivex.values"
    if [[ -n $(comm -23 "$work/kx.values" "$work/hivex.values") ]]; then
      wrong=$((wrong + 1)); echo "values differ: $key"; comm -23 "$work/kx.values" "$work/hivex.values" | head -3
    fi
    subkeys=$(grep -aF "$key\\" "$work/kx" | sed 's|^.*\\||')
    known=$(printf 'cd %s\nls\n' "${path:-\\}" | hivexsh "$config/SYSTEM")
    while IFS= read -r sub; do
      [[ -n $sub ]] || continue
      grep -qxF -- "$sub" <<<"$known" || { wrong=$((wrong + 1)); echo "no such subkey: $key\\$sub"; }
      queue+=("$path\\$sub")
    done <<<"$subkeys"
  done
  "$kx" --target "$work/cut.txt" reg query 'HKLM\SYSTEM' 2>"$work/err" >/dev/null
  found=$(sed -n 's/^.*: \([0-9][0-9]*\) keys are read through their parent links.*$/\1/p' "$work/err")
  check "cut SYSTEM: $keys keys read, each one of the whole hive's with its values" test "$wrong" -eq 0
  check "cut SYSTEM: keys found below the lost root list ($found), as the warning says" \
    test "${found:-0}" -gt 0 -a "$found" -eq $((keys - 1))

  # A tree whose SYSTEM hive is cut short is audited with a warning; one whose SYSTEM is
  # no hive at all is refused with advice for the installation; one whose user hive is
  # damaged is audited with the next profile, and says so.
  copy() { rm -rf "$work/t"; cp -al "$xp" "$work/t"; }
  tconfig=$work/t/WINDOWS/system32/config
  copy
  rm "$tconfig/SYSTEM"
  cp "$cut" "$tconfig/SYSTEM"
  out=$("$kx" --target "$work/t" target 2>&1); rc=$?
  check "cut SYSTEM: the tree is audited" test $rc -eq 0
  check "cut SYSTEM: the warning names the file and the damage" \
    contains "$out" "kx: warning: $tconfig/SYSTEM: the hive is shorter than its header says ("
  check "cut SYSTEM: Windows XP" contains "$out" "Windows version: Windows XP"
  rm "$tconfig/SYSTEM"
  echo "not a hive at all" >"$tconfig/SYSTEM"
  out=$("$kx" --target "$work/t" target 2>&1); rc=$?
  check "unreadable SYSTEM: refused" test $rc -eq 2
  check "unreadable SYSTEM: message" contains "$out" "the SYSTEM hive cannot be read: $tconfig/SYSTEM: not a registry file"
  check "unreadable SYSTEM: the advice fits an installation" \
    contains "$out" "The folder is a Windows installation, but its SYSTEM hive is damaged beyond reading: restore the file from a copy"
  check "unreadable SYSTEM: no Wine prefix advice" not_contains "$out" "must be a Wine prefix"
  mkdir "$tconfig/RegBack"
  cp "$config/SYSTEM" "$tconfig/RegBack/SYSTEM"
  out=$("$kx" --target "$work/t" target 2>&1)
  check "unreadable SYSTEM: the advice names the copy in RegBack" \
    contains "$out" "restore the file from a copy ($tconfig/RegBack/SYSTEM)"
  copy
  rm "$work/t/Documents and Settings/vmuser/NTUSER.DAT"
  cp "$tree/damaged/NTUSER.offsets" "$work/t/Documents and Settings/vmuser/NTUSER.DAT"
  out=$("$kx" --target "$work/t" target 2>&1); rc=$?
  check "damaged user hive: target still usable" test $rc -eq 0
  check "damaged user hive: warning" contains "$out" "the profile hive of S-1-5-21-0-0-0-1000 (vmuser) is left out: $work/t/Documents and Settings/vmuser/NTUSER.DAT: damaged registry hive"
  check "damaged user hive: it says who the user is instead" contains "$out" "; the current user is alice instead"
  check "damaged user hive: the other profile is the user" contains "$out" "User:            alice"
  copy
  rm "$work/t/Documents and Settings/vmuser/NTUSER.DAT"
  cp "$tree/damaged/NTUSER.truncate" "$work/t/Documents and Settings/vmuser/NTUSER.DAT"
  out=$("$kx" --target "$work/t" target 2>&1); rc=$?
  check "user hive cut short: read, the user stays" contains "$out" "User:            vmuser"
  check "user hive cut short: warning" contains "$out" "vmuser/NTUSER.DAT: the hive is shorter than its header says"
  # A hive whose last update was cut short: read as it is, with a warning.
  copy
  rm "$work/t/Documents and Settings/vmuser/NTUSER.DAT"
  python3 -c '
import sys
sys.path.insert(0, sys.argv[3])
from make_windows_tree import set_checksum
d = bytearray(open(sys.argv[1], "rb").read())
d[8] ^= 1  # the second sequence number, then the base block checksum as Windows writes it
set_checksum(d)
open(sys.argv[2], "wb").write(d)' "$ntuser" "$work/t/Documents and Settings/vmuser/NTUSER.DAT" "$here"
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
