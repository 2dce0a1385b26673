#!/usr/bin/env bash
# kx sweep and kx ps: one sweep of the sample definitions over the sample target, stage
# selection, JSON output, bad input; the process list of this machine.
set -u
kx=$1 samples=$2
. "$(dirname "$0")/lib.sh"
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
target=$samples/target

"$kx" defs build "$samples/spies.json" -o "$work" >/dev/null
check "definitions built" test -f "$work/masters.mst"

out=$("$kx" --target "$target" sweep --defs "$work/masters.mst" 2>"$work/err"); rc=$?
err=$(cat "$work/err")
check "sample sweep exits 0" test $rc -eq 0
check "definitions named" contains "$out" "definitions: $work/masters.mst (version 1)"
check "nothing found" contains "$out" "traces found: 0, spies: 0"
for kind in files cookies registry memory; do
  check "count of $kind shown" matches "$out" "^examined $kind +[0-9]+$"
done
for stage in memory registry cookie file; do
  check "$stage stage reported on stderr" contains "$err" "$stage stage done: 0 examined"
done
check "no warnings or errors" test "$(grep -c '^kx: ' <<<"$err")" -eq 0

err=$("$kx" --target "$target" sweep --defs "$work/masters.mst" --memory 2>&1 >/dev/null); rc=$?
check "memory alone exits 0" test $rc -eq 0
check "memory stage ran" contains "$err" "memory stage done"
check "file stage did not run" test "$(grep -c 'file stage done' <<<"$err")" -eq 0

out=$("$kx" --target "$target" sweep --defs "$work/masters.mst" --files --drives 'C:\' \
      --exclusions 'C:\windows' --targeted --hash-all --all-users --json 2>/dev/null); rc=$?
check "json sweep exits 0" test $rc -eq 0
check "json names the definitions" contains "$out" '"version": 1'
check "json lists no traces" contains "$out" '"traces": []'
check "json counts" contains "$out" '"files": 0'
check "json is one document" python3 -c 'import json,sys; json.loads(sys.stdin.read())' <<<"$out"

out=$("$kx" --target "$target" sweep --defs "$work/missing.mst" 2>&1); rc=$?
check "missing definitions exit 2" test $rc -eq 2
check "missing definitions message" contains "$out" "cannot load the definitions"
head -c 5000 /dev/urandom >"$work/noise.mst"
out=$("$kx" --target "$target" sweep --defs "$work/noise.mst" 2>&1); rc=$?
check "damaged definitions exit 2" test $rc -eq 2
out=$("$kx" --target "$target" sweep --defs "$work/masters.mst" --speed 2>&1); rc=$?
check "unknown option exits 2" test $rc -eq 2
check "unknown option named" contains "$out" '"--speed"'
out=$("$kx" --target "$target" sweep --defs 2>&1); rc=$?
check "--defs without a file exits 2" test $rc -eq 2

# kx ps: this script's own shell, with its executable and modules.
out=$("$kx" --target "$target" ps 2>/dev/null); rc=$?
check "ps exits 0" test $rc -eq 0
shell=$(readlink "/proc/$$/exe")
check "ps lists this shell" matches "$out" "^ *$$  $shell\$"
check "ps shows the shell's image base" matches "$out" "^ +image  0x[0-9a-f]+\$"
check "ps shows modules" matches "$out" "^ +0x[0-9a-f]+ +[0-9]+  /.*libc"
check "ps counts processes" matches "$out" "^[0-9]+ processes\$"
out=$("$kx" --target "$target" ps --no-modules 2>/dev/null)
check "ps without modules" test "$(grep -c 'image  0x' <<<"$out")" -eq 0
finish
