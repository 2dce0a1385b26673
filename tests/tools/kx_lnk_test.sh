#!/usr/bin/env bash
# kx lnk: what is no file; the shortcut files of make_lnk.py resolve to the targets the
# generator names, and to what lnkinfo reads from the same files wherever both accept the
# file; skipped without lnkinfo.
set -u
kx=$1
. "$(dirname "$0")/lib.sh"
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT

# What is no file has no target and says why on stderr; a FIFO is never opened.
mkdir "$work/folder.lnk"; mkfifo "$work/fifo.lnk"
for what in "missing.lnk:does not exist" "folder.lnk:is a folder, not a file" \
            "fifo.lnk:is a FIFO, not a regular file"; do
  out=$(timeout 20 "$kx" --target none lnk "$work/${what%%:*}" 2>"$work/err"); rc=$?
  check "${what%%:*}: an empty target, exit 1" test "$out" = "$work/${what%%:*}	" -a $rc -eq 1
  check "${what%%:*}: ${what#*:}" grep -qF "kx lnk: $work/${what%%:*}: ${what#*:}" "$work/err"
done
rm -r "$work/folder.lnk" "$work/fifo.lnk"

command -v lnkinfo >/dev/null || { echo "lnkinfo is not installed"; exit 77; }
python3 "$(dirname "$0")/make_lnk.py" "$work" || exit 1

# lnkinfo's local or network path; its strings read in the code page of the target.
theirs() { lnkinfo -c windows-1252 "$1" 2>/dev/null |
           sed -n -e 's/^\t\(Local\|Network\) path\t*: //p' | head -n 1; }
while IFS=$'\t' read -r name compare expected; do
  out=$("$kx" --target none lnk "$work/$name" 2>"$work/err"); rc=$?
  ours=${out#*$'\t'}
  check "$name resolves to \"$expected\"" test "$ours" = "$expected"
  check "$name: exit code tells whether there is a target" \
    test $rc -eq "$([[ -n $expected ]] && echo 0 || echo 1)"
  check "$name: nothing on stderr" test ! -s "$work/err"
  [[ $compare == agree ]] && check "$name: lnkinfo reads the same" test "$(theirs "$work/$name")" = "$ours"
done <"$work/cases.tsv"

out=$("$kx" --target none lnk "$work/local.lnk" "$work/missing.lnk" "$work/cases.tsv"); rc=$?
check "one line per file, in order, empty for what is no shortcut" \
  test "$out" = "$work/local.lnk	C:\\Program Files\\Spy\\spy.exe
$work/missing.lnk	
$work/cases.tsv	"
check "exit 1 when one file has no target" test $rc -eq 1
"$kx" --target none lnk 2>"$work/err"; rc=$?
check "no file named: usage error" test $rc -eq 2
check "no file named: says so" grep -q "no shortcut file named" "$work/err"
finish
