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

# The traces planted in the sample target's registry, and nothing else: an exact key
# with its subtree, a key prefix, a value prefix, a data substring with arguments, a
# per-user value (tested in the logged-on profile's hive) and a value naming a file.
planted='registry  spy 100  VM-0001  Velvet Tracker  HKEY_LOCAL_MACHINE\SOFTWARE\Velvet Tracker (4 entries below)
registry  spy 110  VM-0002  Amber Lantern  HKEY_LOCAL_MACHINE\SOFTWARE\AmberLantern (1 entry below)
registry  spy 110  VM-0002  Amber Lantern  HKEY_LOCAL_MACHINE\SOFTWARE\AmberLanternUpdate (1 entry below)
registry  spy 120  VM-0003  Copper Kite  HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows\CurrentVersion\Run [CopperKite]
registry  spy 120  VM-0003  Copper Kite  HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows\CurrentVersion\Run [CopperKiteTray]
registry  spy 130  VM-0004  Dusk Sparrow  HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows\CurrentVersion\Run [Dusk Helper] = "duskhelper.exe"
registry  spy 140  VM-0005  Ember Relay  HKEY_USERS\S-1-5-21-0-0-0-1000\SOFTWARE\Microsoft\Internet Explorer\Main [Search Bar] = "http://search.ember.invalid/"
registry  spy 180  VM-0009  Indigo Popper  HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows NT\CurrentVersion\Winlogon\Notify\IndigoHook [DllName]
file      spy 180  VM-0009  Indigo Popper  C:\WINDOWS\system32\indigohook.dll'
traces_of() { grep -E '^(registry|file|memory|cookie) +spy ' <<<"$1" | sort; }

out=$("$kx" --target "$target" sweep --defs "$work/masters.mst" 2>"$work/err"); rc=$?
err=$(cat "$work/err")
check "sample sweep exits 1 (traces found)" test $rc -eq 1
check "definitions named" contains "$out" "definitions: $work/masters.mst (version 1)"
check "the planted traces and nothing else" test "$(traces_of "$out")" = "$(sort <<<"$planted")"
check "trace and spy totals" contains "$out" "traces found: 9, spies: 6"
for kind in files cookies registry memory; do
  check "count of $kind shown" matches "$out" "^examined $kind +[0-9]+$"
done
for stage in memory cookie file; do
  check "$stage stage reported on stderr" contains "$err" "$stage stage done: 0 examined"
done
# One item per (key, value name) tested: the stage's count, not the record count.
check "registry stage reported on stderr" contains "$err" "registry stage done: 8 examined"
check "registry statuses name key and value" contains "$err" 'registry 8 SOFTWARE\Microsoft\Internet Explorer\Main\Search Bar'
check "no warnings or errors" test "$(grep -c '^kx: ' <<<"$err")" -eq 0

out=$("$kx" --target "$target" sweep --defs "$work/masters.mst" --registry 2>/dev/null); rc=$?
check "registry sweep exits 1" test $rc -eq 1
check "registry sweep finds the planted traces alone" test "$(traces_of "$out")" = "$(sort <<<"$planted")"
check "registry sweep runs no file stage" matches "$out" "^examined files +0$"
json=$("$kx" --target "$target" sweep --defs "$work/masters.mst" --registry --json 2>/dev/null)
check "json registry trace: root, key, value, data" python3 -c '
import json, sys
t = [x for x in json.loads(sys.stdin.read())["traces"] if x["traceId"] == 2440]
assert t == [dict(t[0], root="HKEY_USERS", key="S-1-5-21-0-0-0-1000\\SOFTWARE\\Microsoft\\Internet Explorer\\Main",
                  value="Search Bar", data="http://search.ember.invalid/", subEntries=0)], t' <<<"$json"
check "json whole key with its sub-entry count" python3 -c '
import json, sys
t = [x for x in json.loads(sys.stdin.read())["traces"] if x["traceId"] == 2400]
assert len(t) == 1 and t[0]["value"] == "" and t[0]["subEntries"] == 4, t' <<<"$json"

# Without the planted block the same definitions find nothing in the registry.
clean=$work/clean; cp -r "$target" "$clean"
for f in system.reg user.reg; do sed -i '/^;; Planted spyware trace/,$d' "$clean/$f"; done
out=$("$kx" --target "$clean" sweep --defs "$work/masters.mst" --registry 2>/dev/null); rc=$?
check "target without the planted block: nothing found" test $rc -eq 0
check "target without the planted block: no traces" contains "$out" "traces found: 0, spies: 0"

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
