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
# runs with the memory stage: its traces are memory traces).
lsp='memory    spy 120  VM-0003  Copper Kite  C:\WINDOWS\SYSTEM32\COPPERLSP.DLL (Winsock provider)'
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

# The JSON of the same sweep: every key it prints is documented in docs/kx-json.md, each
# trace carries the shared keys and its kind's, with a disposition the document lists.
"$kx" --target "$target" sweep --defs "$work/masters.mst" --json >"$work/full.json" 2>/dev/null
check "json: documented keys, types, dispositions" python3 - "$work/full.json" \
  "$(dirname "$0")/../../docs/kx-json.md" <<'EOF'
import json, re, sys
d = json.load(open(sys.argv[1]))
text = re.sub(r"```.*?```", "", open(sys.argv[2]).read(), flags=re.S)
documented = {part for quoted in re.findall(r"`([^`]+)`", text) for part in quoted.split(".")}
keys = set(d) | set(d["definitions"]) | set(d["examined"])
for t in d["traces"] + d["spies"]:
    keys |= set(t)
assert keys <= documented, keys - documented
assert d["stages"] == ["files", "registry", "memory", "cookies"] and d["cancelled"] is False
assert sorted(d["examined"]) == ["cookies", "files", "memory", "registry"]
own = {"registry": {"root": str, "key": str, "value": str, "data": str, "subEntries": int},
       "file": {"name": str, "location": str, "fixedLocation": bool, "subEntries": int},
       "cookie": {"name": str, "location": str, "cacheEntry": str},
       "memory": {"path": str, "location": str, "source": str, "processId": int, "moduleBase": int,
                  "isLsp": bool, "inShell": bool}}
shared = {"kind": str, "spyId": int, "serialId": str, "spyName": str, "traceId": int,
          "disposition": int, "where": str}
dispositions = {"registry": {0, 1, 2}, "file": {0, 2, 3}, "cookie": {0}, "memory": {0, 2}}
for t in d["traces"]:
    want = dict(shared, **own[t["kind"]])
    assert set(t) == set(want) and all(type(t[k]) is v for k, v in want.items()), t
    assert t["disposition"] in dispositions[t["kind"]], t
assert {t["kind"] for t in d["traces"]} == set(own)
cookies = sorted((t["name"], t["location"]) for t in d["traces"] if t["kind"] == "cookie")
assert cookies == [("user@cdn.dusk-ads[2].txt", "c:\\documents and settings\\sample\\cookies\\"),
                   ("user@velvet-ads[1].txt", "c:\\documents and settings\\sample\\cookies\\")], cookies
EOF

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

out=$("$kx" --target "$target" sweep --defs "$work/masters.mst" --memory 2>"$work/err"); rc=$?
err=$(cat "$work/err")
check "memory alone exits 1 (the planted provider)" test $rc -eq 1
check "memory alone finds the planted provider alone" test "$(traces_of "$out")" = "$lsp"
check "memory stage ran" contains "$err" "memory stage done"
check "file stage did not run" test "$(grep -c 'file stage done' <<<"$err")" -eq 0
json=$("$kx" --target "$target" sweep --defs "$work/masters.mst" --memory --json 2>/dev/null)
check "json memory trace: source, process, path" python3 -c '
import json, sys
t = [x for x in json.loads(sys.stdin.read())["traces"] if x["kind"] == "memory"]
assert [(x["traceId"], x["source"], x["processId"], x["path"], x["location"], x["isLsp"], x["moduleBase"],
         x["where"]) for x in t] == [
    (5020, "lsp", 0, "C:\\WINDOWS\\SYSTEM32\\COPPERLSP.DLL", "C:\\WINDOWS\\SYSTEM32\\", True, 0,
     "C:\\WINDOWS\\SYSTEM32\\COPPERLSP.DLL (Winsock provider)")], t' <<<"$json"

out=$("$kx" --target "$target" sweep --defs "$work/masters.mst" --files --drives 'C:\' \
      --exclusions 'C:\windows' --targeted --hash-all --all-users --json 2>/dev/null); rc=$?
check "json sweep exits 1 (the planted files)" test $rc -eq 1
check "json names the definitions" contains "$out" '"version": 1'
check "--files alone: no memory trace, the file stage alone" python3 -c '
import json, sys
d = json.loads(sys.stdin.read())
assert d["stages"] == ["files"], d["stages"]
assert [t for t in d["traces"] if t["kind"] == "memory"] == [], d["traces"]
assert d["examined"]["memory"] == 0' <<<"$out"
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

# A --defs file that will not do is named with the reason, never another file kx found;
# a FIFO is never opened. A copy loads once its constant part is copied beside it under
# the copy's name.
head -c 5000 /dev/urandom >"$work/noise.mst"
mkfifo "$work/fifo.mst"; mkdir "$work/folder.mst"; cp "$work/masters.mst" "$work/copy.mst"
while IFS='|' read -r file message; do
  out=$(timeout 20 "$kx" --target "$target" sweep --defs "$work/$file" --registry 2>&1); rc=$?
  check "--defs $file: exit 2" test $rc -eq 2
  check "--defs $file: $message" contains "$out" "kx sweep: --defs $work/$file: $message"
done <<CASES
missing.mst|does not exist
folder.mst|is a folder, not a file
fifo.mst|is a FIFO, not a regular file
noise.mst|is no valid master file, or is damaged
copy.mst|cannot find its constant part "$work/copy.const"
CASES
cp "$work/Masters.const" "$work/copy.const"
out=$("$kx" --target "$target" sweep --defs "$work/copy.mst" --registry 2>/dev/null); rc=$?
check "the copy with its constant part loads" test $rc -eq 1 -a "$(traces_of "$out")" = "$(sort <<<"$planted")"
# Without --defs: where kx looked, and how to make a master file.
out=$("$kx" --target "$target" sweep --registry 2>&1); rc=$?
check "no master file anywhere: exit 2" test $rc -eq 2
check "no master file: the common files location" contains "$out" \
  '  C:\Program Files\Common Files\Velmora\Kestrelix\masters.mst (the target'"'"'s common files folder; does not exist)'
check "no master file: the program's folder" contains "$out" "  $(dirname "$kx")/masters.mst (beside kx; does not exist)"
check "no master file: how to make one" contains "$out" 'make one with "kx defs build samples/spies.json -o DIR"'

# --drives takes drive roots separated by commas, as the engine does; anything else is a
# usage error before the sweep starts.
while IFS='|' read -r drives message; do
  out=$("$kx" --target "$target" sweep --defs "$work/masters.mst" --files --drives "$drives" 2>&1); rc=$?
  check "--drives '$drives': exit 2" test $rc -eq 2
  check "--drives '$drives': $message" contains "$out" "kx sweep: $message"
  check "--drives '$drives': no sweep" test "$(grep -c 'stage done' <<<"$out")" -eq 0
done <<'CASES'
!!|"!!" is no drive root
C:\windows|"C:\windows" is no drive root
C:;D:|"C:;D:" is no drive root
CD|"CD" is no drive root
A:\|A: is a floppy drive
 , |--drives names no drive
CASES
out=$("$kx" --target "$target" sweep --defs "$work/masters.mst" --files --drives ' c:, C:\' 2>/dev/null); rc=$?
check "--drives ' c:, C:\': the drive once, swept" test $rc -eq 1 -a "$(files_of "$out")" = "$(files_of "$planted_files")"
# Ctrl-C during a long file stage (the host's /usr as drive C): what was found so far, the
# document marked cancelled, and an exit status of its own.
printf 'drive C: /usr fixed\nregistry HKEY_LOCAL_MACHINE %s\n' "$(cd "$target" && pwd)/system.reg" >"$work/usr.txt"
interrupt_at "file " 0.3 "$kx" --target "$work/usr.txt" sweep --defs "$work/masters.mst" --files --json
check "cancelled sweep exits 130" test "$status" -eq 130
check "cancelled sweep: the document says so" python3 -c '
import json, sys
d = json.load(open(sys.argv[1]))
assert d["cancelled"] is True and d["examined"]["files"] > 0, d["examined"]' "$work/out"
check "cancelled sweep: cancelling announced" grep -q "kx sweep: cancelling" "$work/err"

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
