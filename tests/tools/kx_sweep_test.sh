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
# with its subtree, every subkey of a key, a value prefix, a data substring with arguments, a
# per-user value (tested in the logged-on profile's hive) and a value naming a file.
planted='registry  spy 100  VM-0001  Velvet Tracker  HKEY_LOCAL_MACHINE\SOFTWARE\Velvet Tracker\ (4 entries below)
registry  spy 110  VM-0002  Amber Lantern  HKEY_LOCAL_MACHINE\SOFTWARE\AmberLantern\Toolbar (1 entry below)
registry  spy 110  VM-0002  Amber Lantern  HKEY_LOCAL_MACHINE\SOFTWARE\AmberLantern\Update (1 entry below)
registry  spy 120  VM-0003  Copper Kite  HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows\CurrentVersion\Run\ [CopperKite]
registry  spy 120  VM-0003  Copper Kite  HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows\CurrentVersion\Run\ [CopperKiteTray]
registry  spy 130  VM-0004  Dusk Sparrow  HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows\CurrentVersion\Run\ [Dusk Helper] = "duskhelper.exe"
registry  spy 140  VM-0005  Ember Relay  HKEY_USERS\S-1-5-21-0-0-0-1000\SOFTWARE\Microsoft\Internet Explorer\Main\ [Search Bar] = "http://search.ember.invalid/"
registry  spy 180  VM-0009  Indigo Popper  HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows NT\CurrentVersion\Winlogon\Notify\IndigoHook\ [DllName]
file      spy 180  VM-0009  Indigo Popper  C:\WINDOWS\system32\indigohook.dll'
# The layered service provider planted in the target's Winsock catalog (the LSP stage
# runs with the file stages).
lsp='memory    spy 120  VM-0003  Copper Kite  C:\WINDOWS\SYSTEM32\COPPERLSP.DLL (process 0)'
# The tracking cookies planted in the sample profile's cookie folder; the third cookie
# there is nobody's.
cookies='cookie    spy 100  VM-0001  Velvet Tracker  c:\documents and settings\sample\cookies\user@velvet-ads[1].txt
cookie    spy 130  VM-0004  Dusk Sparrow  c:\documents and settings\sample\cookies\user@cdn.dusk-ads[2].txt'
cookie_index=$target/'drive_c/Documents and Settings/sample/Cookies/index.dat'
index_sum=$(md5sum <"$cookie_index")
# The files planted in drive C that a whole-drive sweep finds by name alone (a
# fixed-location folder with what lies below it, a name-only file), and the Run entry
# that starts the name-only file.
planted_files='file      spy 100  VM-0001  Velvet Tracker  c:\program files\velvet (3 entries below)
file      spy 140  VM-0005  Ember Relay  c:\windows\dusk\ember.exe
registry  spy 140  VM-0005  Ember Relay  HKEY_LOCAL_MACHINE\Software\Microsoft\Windows\CurrentVersion\Run [EmberStart] = "c:\windows\dusk\ember.exe"'
traces_of() { grep -E '^(registry|file|memory|cookie) +spy ' <<<"$1" | sort; }

out=$("$kx" --target "$target" sweep --defs "$work/masters.mst" 2>"$work/err"); rc=$?
err=$(cat "$work/err")
check "sample sweep exits 1 (traces found)" test $rc -eq 1
check "definitions named" contains "$out" "definitions: $work/masters.mst (version 1)"
check "the planted traces and nothing else" test "$(traces_of "$out")" = "$(sort <<<"$planted"$'\n'"$lsp"$'\n'"$cookies"$'\n'"$planted_files")"
check "trace and spy totals" contains "$out" "traces found: 15, spies: 6"
for kind in files cookies registry memory; do
  check "count of $kind shown" matches "$out" "^examined $kind +[0-9]+$"
done
check "memory stage reported on stderr" contains "$err" "memory stage done: 0 examined"
check "file stage reported on stderr" matches "$err" "^file stage done: [1-9][0-9]* examined$"
# The cookie folder's four files: three cookies and the cache index.
check "cookie stage reported on stderr" contains "$err" "cookie stage done: 4 examined"
check "the sample cookie index is left as it is" test "$(md5sum <"$cookie_index")" = "$index_sum"

out=$("$kx" --target "$target" sweep --defs "$work/masters.mst" --cookies 2>/dev/null); rc=$?
check "cookie sweep exits 1" test $rc -eq 1
check "cookie sweep finds the planted cookies alone" test "$(traces_of "$out")" = "$(sort <<<"$cookies")"
# One item per (key, value name) tested: the stage's count, not the record count.
check "registry stage reported on stderr" contains "$err" "registry stage done: 7 examined"
check "registry statuses name key and value" contains "$err" 'registry 7 SOFTWARE\Microsoft\Internet Explorer\Main\Search Bar'
check "no warnings or errors" test "$(grep -c '^kx: ' <<<"$err")" -eq 0

out=$("$kx" --target "$target" sweep --defs "$work/masters.mst" --registry 2>/dev/null); rc=$?
check "registry sweep exits 1" test $rc -eq 1
check "registry sweep finds the planted traces alone" test "$(traces_of "$out")" = "$(sort <<<"$planted")"
check "registry sweep runs no file stage" matches "$out" "^examined files +0$"
json=$("$kx" --target "$target" sweep --defs "$work/masters.mst" --registry --json 2>/dev/null)
check "json registry trace: root, key, value, data" python3 -c '
import json, sys
t = [x for x in json.loads(sys.stdin.read())["traces"] if x["traceId"] == 2440]
assert t == [dict(t[0], root="HKEY_USERS", key="S-1-5-21-0-0-0-1000\\SOFTWARE\\Microsoft\\Internet Explorer\\Main\\",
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
check "json sweep exits 1 (the planted provider)" test $rc -eq 1
check "json names the definitions" contains "$out" '"version": 1'
check "json lists the planted provider as the one memory trace" python3 -c '
import json, sys
t = [x for x in json.loads(sys.stdin.read())["traces"] if x["kind"] == "memory"]
assert [(x["traceId"], x["where"]) for x in t] == [(5020, "C:\\WINDOWS\\SYSTEM32\\COPPERLSP.DLL (process 0)")], t' <<<"$out"
check "json is one document" python3 -c 'import json,sys; json.loads(sys.stdin.read())' <<<"$out"
check "json file traces: name, location, fixed location, disposition, entries below" python3 -c '
import json, sys
d = json.loads(sys.stdin.read())
f = sorted((t["traceId"], t["name"].lower(), t["location"].lower(), t["fixedLocation"], t["disposition"],
            t["subEntries"], t["spyName"]) for t in d["traces"] if t["kind"] == "file")
assert f == [(1000, "c:\\program files\\velvet", "c:\\program files\\velvet", True, 3, 3, "Velvet Tracker"),
             (1001, "velvetupd.exe", "c:\\program files\\velvet\\update\\", False, 2, 0, "Velvet Tracker"),
             (1040, "ember.exe", "c:\\windows\\dusk\\", False, 0, 0, "Ember Relay")], f
assert d["examined"]["files"] > 0, d["examined"]' <<<"$out"

# The file stage's two modes over the planted sample files. The targeted mode walks the
# suspect folders by name and probes the fixed locations and bad folders; the hash-all
# whole-drive mode fingerprints every file and follows shortcuts, but probes nothing.
files_of() { grep -E '^(file|registry) +spy ' <<<"$1" | grep -E '^file|EmberStart' | sort; }
targeted='file      spy 100  VM-0001  Velvet Tracker  c:\program files\Velvet (3 entries below)
file      spy 100  VM-0001  Velvet Tracker  c:\program files\Velvet\update\velvetupd.exe
file      spy 140  VM-0005  Ember Relay  c:\windows\dusk\ember.exe
registry  spy 140  VM-0005  Ember Relay  HKEY_LOCAL_MACHINE\Software\Microsoft\Windows\CurrentVersion\Run [EmberStart] = "c:\windows\dusk\ember.exe"'
hashall='file      spy 100  VM-0001  Velvet Tracker  c:\program files\velvet (3 entries below)
file      spy 140  VM-0005  Ember Relay  c:\windows\dusk\ember.exe
file      spy 260  VM-0017  Quartz Spyglass  c:\documents and settings\all users\start menu\programs\startup\quartz spyglass.lnk
file      spy 260  VM-0017  Quartz Spyglass  c:\program files\common files\quartz\qsglass.dat
registry  spy 140  VM-0005  Ember Relay  HKEY_LOCAL_MACHINE\Software\Microsoft\Windows\CurrentVersion\Run [EmberStart] = "c:\windows\dusk\ember.exe"'
for mode in targeted hash-all; do
  out=$("$kx" --target "$target" sweep --defs "$work/masters.mst" --files --$mode 2>/dev/null); rc=$?
  check "--files --$mode exits 1" test $rc -eq 1
  expected=$targeted; [ $mode = hash-all ] && expected=$hashall
  check "--files --$mode finds the planted files" test "$(files_of "$out")" = "$(sort <<<"$expected")"
done
lnk="$target/drive_c/Documents and Settings/All Users/Start Menu/Programs/Startup/Quartz Spyglass.lnk"
python3 "$(dirname "$0")/make_lnk.py" --local 'C:\Program Files\Common Files\Quartz\qsglass.dat' "$work/made.lnk"
check "the sample shortcut is the generator's" cmp -s "$lnk" "$work/made.lnk"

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

# kx ps: the sample prefix runs no Windows program, and host processes are not its own.
out=$("$kx" --target "$target" ps 2>/dev/null); rc=$?
check "prefix ps exits 0" test $rc -eq 0
check "prefix ps lists no host process" test "$out" = "0 processes"
# The empty environment is the host itself: this script's own shell, with its executable
# and modules.
out=$("$kx" --target none ps 2>/dev/null); rc=$?
check "ps exits 0" test $rc -eq 0
shell=$(readlink "/proc/$$/exe")
check "ps lists this shell" matches "$out" "^ *$$  $shell\$"
check "ps shows the shell's image base" matches "$out" "^ +image  0x[0-9a-f]+\$"
check "ps shows modules" matches "$out" "^ +0x[0-9a-f]+ +[0-9]+  /.*libc"
check "ps counts processes" matches "$out" "^[0-9]+ processes\$"
out=$("$kx" --target none ps --no-modules 2>/dev/null)
check "ps without modules" test "$(grep -c 'image  0x' <<<"$out")" -eq 0
finish
