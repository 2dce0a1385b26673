#!/usr/bin/env bash
# kx defs: the sample definitions built, dumped, rebuilt and checked as an author would.
set -u
kx=$1 samples=$2
. "$(dirname "$0")/lib.sh"
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
kx() { "$kx" --target none "$@"; }

out=$(kx defs build "$samples/spies.json" -o "$work/a" 2>&1); rc=$?
check "build exits 0" test $rc -eq 0
check "build writes both files" test -s "$work/a/masters.mst" -a -s "$work/a/Masters.const"

out=$(kx defs dump "$work/a/masters.mst" 2>&1); rc=$?
check "dump exits 0" test $rc -eq 0
check "dump shows the version" matches "$out" "Definitions version: +1$"
check "dump shows the engine version" contains "$out" "1.4.3.300 (high 0x00010004, low 0x0003012C)"
check "dump shows the extension byte" contains "$out" "Extension byte:          1"
check "dump shows a matching CRC" matches "$out" "Body CRC: +0x[0-9A-F]{8} \(matches\)"
check "dump lists the spy section" matches "$out" "type  11  Spy +add +record size 23, count 36"
check "dump lists an appended list section" matches "$out" "type  67  Phrase +add +64 bytes, 2 strings"
check "dump lists a constant-part text" contains "$out" "Velvet Tracker"

# Every record of every kind, as the engine loads it, with its texts resolved.
for type in $(jq -r '[.sections[] | select(.records) | .type] | unique | .[]' "$samples/spies.json"); do
  n=$(jq "[.sections[] | select(.type == \"$type\" and .action == \"add\") | .records | length] | add" "$samples/spies.json")
  check "dump lists all $n $type records" matches "$out" "^  [0-9]+ $type: $n records$"
done
check "dump resolves file names, paths and folders" contains "$out" \
  'fileName="velvet.exe" (#0)  quickCrc=320022353  fullCrc=385568056  md5=2039600086D102CF7EA26F9B91AD279C  path="Velvet\" (#0)  folderId=38 (CSIDL_PROGRAM_FILES)  fileFlags=0x11'
check "dump resolves registry keys and roots" contains "$out" \
  'keyPath="SOFTWARE\Microsoft\Windows\CurrentVersion\Run\" (#3)  valueName="Velvet" (#2)'
check "dump shows spy texts" contains "$out" 'serialId="VM-0001" (#0)  spyName="Velvet Tracker" (#0)'
check "dump shows offset patterns" matches "$out" 'pattern="CDB5964F4D5A" \(#0\).*patternBytes=6:CDB5964F4D5A'
check "dump groups offset matches" contains "$out" "id=8020  number=2  byte8=1  byte9=0  matches=[9020,9021]"

# The file provider's index lookups.
m="$work/a/masters.mst"
out=$(kx defs find "$m" --name VELVET.EXE 2>&1); rc=$?
check "find by name ignores letter case" test $rc -eq 0
check "find by name gives the record" contains "$out" '1 file record(s) under "VELVET.EXE":'
out=$(kx defs find "$m" --crc 320022353 2>&1); rc=$?
check "find by quick CRC" contains "$out" 'id=1000  spyId=100  fileName="velvet.exe"'
out2=$(kx defs find "$m" --crc 0x13132751 2>&1)
check "find by quick CRC in hexadecimal" test "$out" == "$out2"
out=$(kx defs find "$m" --name-only ember.exe 2>&1); rc=$?
check "find in the name-only index" contains "$out" 'fileName="ember.exe"'
out=$("$kx" --target "$samples/target" defs find "$m" --path 'C:\Program Files\Velvet' 2>&1); rc=$?
check "find by folder on a target" contains "$out" '1 file record(s) under "C:\Program Files\Velvet\":'
out=$(kx defs find "$m" --name nothing.exe 2>&1); rc=$?
check "find without a record exits 1" test $rc -eq 1
out=$(kx defs find "$m" --crc 4294967296 2>&1); rc=$?
check "find refuses a CRC out of range" test $rc -eq 2
out=$(kx defs find "$work/missing.mst" --name x 2>&1); rc=$?
check "find on a missing file exits 2" test $rc -eq 2

kx defs dump --json "$work/a/masters.mst" >"$work/dump.json"; rc=$?
check "dump --json exits 0" test $rc -eq 0
kx defs build "$work/dump.json" -o "$work/b" >/dev/null; rc=$?
check "the dump builds again" test $rc -eq 0
check "identical master file" cmp -s "$work/a/masters.mst" "$work/b/masters.mst"
check "identical constant part" cmp -s "$work/a/Masters.const" "$work/b/Masters.const"
check "the dump is the source, normalised" \
  diff <(jq -S . "$samples/spies.json") <(jq -S . "$work/dump.json")

# The sample's traces refer to records that exist.
j="$samples/spies.json"
recs() { jq -c "[.sections[] | select(.type == \"$1\" and .action == \"add\") | .records[]]" "$j"; }
spy_ids=$(recs Spy | jq -c '[.[].id]')
check "every trace's spy exists" test "$(jq -n --argjson s "$spy_ids" --argjson t \
  "$(jq -c '[.sections[] | select(.action == "add") | .records[]? | objects | .spyId | select(. != null)]' "$j")" \
  '$t - $s | length')" -eq 0
file_ids=$(recs File | jq -c '[.[].id]')
check "every folder record's file exists" test "$(jq -n --argjson f "$file_ids" --argjson g \
  "$(jq -s -c '.[0] + .[1] | [.[].fileId]' <(recs GoodFolder) <(recs BadFolder))" '$g - $f | length')" -eq 0
check "every offset match's detail exists" test "$(jq -n --argjson d "$(recs OffsetDetail | jq -c '[.[].id]')" \
  --argjson m "$(recs OffsetMatch | jq -c '[.[].detailId]')" '$m - $d | length')" -eq 0
check "all four spy type codes" test "$(recs Spy | jq -c '[.[].typeCode] | unique')" == "[1,2,3,4]"
check "every record kind" test "$(jq '[.sections[] | select(.records) | .type] | unique | length' "$j")" -eq 14

# Sections without a record layout, odd record sizes, an unknown action and raw list
# entries survive dump and rebuild byte for byte.
jq '.sections += [{"type": 20, "action": "add", "recordSize": 3, "records": ["0A0B0C", "010203"]},
                  {"type": "File", "action": "add", "recordSize": 6, "records": ["D0070000FFEE"]},
                  {"type": "IEDefault", "action": 7, "recordSize": 5, "recordCount": 2},
                  {"type": 20, "action": "remove", "ids": [1, 2]},
                  {"type": "URL", "action": "remove", "recordCount": 3, "strings": [{"units": [55296]}, "x"]}]
    | .lists.IndirectBoP += [{"units": [1, 2, 3]}]' "$samples/spies.json" >"$work/odd.json"
kx defs build "$work/odd.json" -o "$work/odd" >/dev/null; rc=$?
check "odd sections build" test $rc -eq 0
kx defs dump --json "$work/odd/masters.mst" >"$work/odd-dump.json"
kx defs build "$work/odd-dump.json" -o "$work/odd2" >/dev/null
check "odd sections rebuild identically" cmp -s "$work/odd/masters.mst" "$work/odd2/masters.mst"
check "raw list entries rebuild identically" cmp -s "$work/odd/Masters.const" "$work/odd2/Masters.const"
check "odd sections dump as their source" diff <(jq -S . "$work/odd.json") <(jq -S . "$work/odd-dump.json")

out=$(kx defs check "$work/a/masters.mst" 2>&1); rc=$?
check "check gives 1 and exits 0" test "$out" == "1" -a $rc -eq 0
out=$(kx defs check "$work/a/masters.mst" --engine 1.4.3.299 2>&1); rc=$?
check "an older engine gives -2, exit 1" test "${out%%$'\n'*}" == "-2" -a $rc -eq 1
out=$(kx defs check "$work/missing.mst" 2>&1); rc=$?
check "a missing file gives 0, exit 1" test "${out%%$'\n'*}" == "0" -a $rc -eq 1

cp -r "$work/a" "$work/flipped"
byte=$(od -An -tu1 -j100 -N1 "$work/flipped/masters.mst" | tr -d ' ')
printf "$(printf '\\%03o' $(((byte + 1) % 256)))" |
  dd of="$work/flipped/masters.mst" bs=1 seek=100 conv=notrunc status=none
out=$(kx defs check "$work/flipped/masters.mst" 2>&1); rc=$?
check "one changed body byte gives -1" test "${out%%$'\n'*}" == "-1" -a $rc -ne 0
out=$(kx defs dump "$work/flipped/masters.mst" 2>&1); rc=$?
check "dump of it warns about the CRC" contains "$out" "does not match the header's"
check "and fails cleanly" test $rc -eq 2

rm "$work/flipped/Masters.const"; cp "$work/a/masters.mst" "$work/flipped/"
out=$(kx defs dump "$work/flipped/masters.mst" 2>&1); rc=$?
check "dump without a constant part exits 2" test $rc -eq 2
check "and names the file it looked for" contains "$out" "cannot find its constant part \"$work/flipped/masters.const\""

head -c 300 "$j" >"$work/cut.json"
out=$(kx defs build "$work/cut.json" -o "$work/c" 2>&1); rc=$?
check "cut-off JSON exits 2" test $rc -eq 2
check "cut-off JSON message" contains "$out" "cut.json: not valid JSON"
check "nothing written for it" test ! -e "$work/c/masters.mst"

# Faults of the source, each named by its JSON path.
while IFS='|' read -r filter message; do
  jq "$filter" "$j" >"$work/bad.json"
  out=$(kx defs build "$work/bad.json" -o "$work/c" 2>&1); rc=$?
  check "exit 2: $message" test $rc -eq 2
  check "message: $message" contains "$out" "$message"
done <<'CASES'
.sections[0].records[3].colour = 1|sections[0].records[3].colour: unknown field "colour" of "Spy"
del(.sections[1].records[2].md5)|sections[1].records[2]: missing field "md5"
.sections[0].records[0].typeCode = 256|sections[0].records[0].typeCode: value 256 is out of range 0..255
.sections[0].records[0].id = -1|sections[0].records[0].id: value -1 is out of range 0..4294967295
.sections[1].records[0].md5 = "12345"|sections[1].records[0].md5: expected 32 hexadecimal digits
.sections[2].type = "Folder"|sections[2].type: unknown section type "Folder"
.sections[2].action = "replace"|sections[2].action: unknown action "replace"
.sections[0].records[1].id = 100|sections[0].records[1].id: id 100 is not above the last id 100 of "Spy"
.sections[0].records[0].spyName = 999|sections[0].records[0].spyName: index 999 is past the end of "SpyName"
.sections[1].records[0].path = 5000|sections[1].records[0].path: index 5000 is past the end of "IndirectBoP"
.sections += [{"type": "Cookie", "action": "remove", "ids": [77]}]|sections[17].ids[0]: no record with id 77 in "Cookie" to remove
.sections += [{"type": 4, "action": 2, "records": [{"id": 77, "spyId": 100, "cookieName": 0}]}]|sections[17].records[0].id: no record with id 77 in "Cookie" to update
.lists.Colours = []|lists.Colours: unknown lookup list "Colours"
.lists.Phrase[0] = [1, 2]|lists.Phrase[0]: only "IndirectBoP" entries are lists of indexes
.header.version = 10000|header.version: value 10000 is out of range 0..9999
.header.minEngineVersion = "1.2.3"|header.minEngineVersion: "1.2.3" is not four numbers
.header.minEngineVersion = "1.0.0.0"|header.extensionByte: the header has no extension
CASES

# The incremental example: removes, updates and later additions on top of the same content.
out=$(kx defs build "$samples/spies-update.json" -o "$work/u" 2>&1); rc=$?
check "update sample builds" test $rc -eq 0
out=$(kx defs dump "$work/u/masters.mst" 2>&1)
check "update sample removes a spy" matches "$out" "type  11  Spy +remove +record size 4, count 1"
check "update sample updates a file" matches "$out" "type   3  File +update +record size 42, count 1"
out=$(kx defs check "$work/u/masters.mst" 2>&1); rc=$?
check "update sample is version 2" test "$out" == "2" -a $rc -eq 0
kx defs dump --json "$work/u/masters.mst" >"$work/du.json"
check "update dump is its source, normalised" \
  diff <(jq -S . "$samples/spies-update.json") <(jq -S . "$work/du.json")

out=$(kx defs 2>&1); rc=$?
check "defs without a subcommand exits 2" test $rc -eq 2

# A folder or a FIFO where a file is expected: a message and exit 2, never a hang or abort.
mkfifo "$work/fifo"
for cmd in "defs dump $work/a" "defs build $work/a -o $work/d" "defs dump $work/fifo"; do
  out=$(timeout 20 "$kx" --target none $cmd 2>&1); rc=$?
  check "$cmd: exit 2" test $rc -eq 2
  check "$cmd: says what it found" matches "$out" "is a (folder|FIFO), not a (regular )?file"
done
# check: what is no file gives 0 with the reason, never "does not exist" for a folder.
for what in "a:is a folder, not a file" "fifo:is a FIFO, not a regular file" "missing.mst:does not exist"; do
  out=$(timeout 20 "$kx" defs check "$work/${what%%:*}" 2>&1); rc=$?
  check "check ${what%%:*}: 0, exit 1" test "${out%%$'\n'*}" == "0" -a $rc -eq 1
  check "check ${what%%:*}: ${what#*:}" contains "$out" "$work/${what%%:*}: ${what#*:}"
done
# --engine takes up to four numbers of 0..65535, or "unknown"; anything else is a usage error.
for engine in xyz 1.2.3.4.5 1.70000 1..2 1.4. ''; do
  out=$(kx defs check "$work/a/masters.mst" --engine "$engine" 2>&1); rc=$?
  check "--engine \"$engine\" refused, exit 2" test $rc -eq 2
  check "--engine \"$engine\": says why" contains "$out" "is no engine version"
done
for engine in 2 UNKNOWN 1.4.3.300; do
  out=$(kx defs check "$work/a/masters.mst" --engine "$engine" 2>&1); rc=$?
  check "--engine $engine accepted" test "$out" == "1" -a $rc -eq 0
done

# The constant part's name follows the master file's: its extension replaced by .const,
# in any letter case. A copy under another name fails until its constant part follows.
mkdir "$work/names"
while IFS='|' read -r master constant loads; do
  rm -f "$work/names/"*
  cp "$work/a/masters.mst" "$work/names/$master"
  [[ -n $constant ]] && cp "$work/a/Masters.const" "$work/names/$constant"
  out=$(kx defs dump "$work/names/$master" 2>&1); rc=$?
  if [[ $loads == yes ]]; then
    check "$master with \"$constant\" loads" test $rc -eq 0
  else
    check "$master with \"$constant\" is refused" test $rc -eq 2
    check "$master: the constant part it wants is named" contains "$out" "constant part \"$work/names/${master%.*}.const\""
  fi
done <<'CASES'
copy.mst||no
copy.mst|Masters.const|no
copy.mst|copy.const|yes
copy.mst|COPY.Const|yes
v2.masters.mst|v2.masters.const|yes
v2.masters.mst|v2.const|no
CASES
out=$(kx defs --help); rc=$?
check "defs --help exits 0" test $rc -eq 0
check "defs --help tells how the constant part is named" contains "$out" '"copy.mst" has "copy.const"'
check "defs --help shows the copy command" contains "$out" "cp DIR/Masters.const copy.const"

# A relative master-file path finds its constant part beside it.
out=$(cd "$work" && "$kx" --target none sweep --defs a/masters.mst --registry 2>&1); rc=$?
check "relative --defs loads" test $rc -le 1
check "relative --defs finds the constant part" bash -c "! grep -q \"Cannot find constant part\" <<<\"\$1\"" _ "$out"
finish
