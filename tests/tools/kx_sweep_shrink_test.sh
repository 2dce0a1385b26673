#!/usr/bin/env bash
# kx sweep --files --hash-all while another process cuts and rewrites the files it hashes:
# every run ends normally (no SIGBUS), the files that changed under it are warnings of
# their own, and with the files left alone every planted file is found again.
set -u
kx=$1 samples=$2
. "$(dirname "$0")/lib.sh"
work=$(mktemp -d)
writer=
trap '[[ -n $writer ]] && kill "$writer" 2>/dev/null; rm -rf "$work"' EXIT

prefix=$work/prefix
mkdir -p "$prefix/dosdevices" "$prefix/drive_c/data" "$work/orig"
cp "$samples/target/"*.reg "$prefix/"
ln -s ../drive_c "$prefix/dosdevices/c:"
# Twelve files of 3 to 5 MiB, each a spy's by quick CRC, full CRC and MD5.
for i in $(seq 12); do
  head -c $(((3 + i % 3) * 1048576)) /dev/urandom >"$work/orig/f$i.bin"
done
cp "$work/orig/"*.bin "$prefix/drive_c/data/"
python3 - "$samples/spies.json" "$work/orig" "$work/spies.json" <<'PY'
import hashlib, json, os, sys, zlib
source, folder, out = sys.argv[1:]
src = json.load(open(source))
lists = src["lists"]
spy = dict(next(s for s in src["sections"] if s["type"] == "Spy")["records"][0])
records = []
for name in sorted(os.listdir(folder)):
    data = open(os.path.join(folder, name), "rb").read()
    lists["Phrase"].append(name)
    records.append({"id": 20000 + len(records), "spyId": spy["id"],
                    "fileName": len(lists["Phrase"]) - 1, "quickCrc": zlib.crc32(data[:500]),
                    "fullCrc": zlib.crc32(data), "md5": hashlib.md5(data).hexdigest().upper(),
                    "path": 0, "folderId": 0, "fileFlags": 7})
json.dump({"header": src["header"], "lists": lists,
           "sections": [{"type": "Spy", "action": "add", "records": [spy]},
                        {"type": "File", "action": "add", "records": records}]}, open(out, "w"))
PY
"$kx" defs build "$work/spies.json" -o "$work/defs" >/dev/null
check "definitions built" test -f "$work/defs/masters.mst"
sweep() {
  "$kx" --target "$prefix" sweep --defs "$work/defs/masters.mst" --files --hash-all \
    --drives 'C:\' >"$work/out" 2>"$work/err"
}
found() { grep -c '^file .*c:\\data\\f[0-9]*\.bin$' "$work/out"; }

sweep; rc=$?
check "undisturbed: exit 1, the twelve files found" test $rc -eq 1 -a "$(found)" -eq 12

# The writer cuts each file to a random length (often to nothing) and writes it back whole.
(
  while :; do
    for i in $(seq 12); do
      truncate -s $((RANDOM % 5))M "$prefix/drive_c/data/f$i.bin"
      cp "$work/orig/f$i.bin" "$prefix/drive_c/data/f$i.bin"
    done
  done
) &
writer=$!
runs=0 bad=0 warned=0
warning='^kx: Warning: Failed to read file "c:\\data\\f[0-9]+\.bin"\. The file shrank while it was read \([0-9]+ of [0-9]+ bytes\)( \[.*\])?$'

# A few seconds, longer while no run has met a file that shrank.
end=$((SECONDS + 4))
while ((SECONDS < end || (warned == 0 && SECONDS < end + 10))); do
  sweep; rc=$?
  runs=$((runs + 1))
  if ((rc > 1)); then
    bad=$((bad + 1)); echo "run $runs: exit $rc"; head -5 "$work/err"
  fi
  # Status lines and warnings only, each naming its file: one that shrank while it was
  # read, or one that was empty when it was opened (error 1006, as for a mapping of an
  # empty file).
  other=$(grep -v -E -e '^file [0-9]+ c:(\\.*)?$' \
    -e '^file stage done: [0-9]+ examined$' -e "$warning" \
    -e '^kx: Warning: Failed to read file "c:\\data\\f[0-9]+\.bin"\. System Error\.  Code: 1006\.'$'\r''?$' \
    -e '^The volume for a file has been externally altered' "$work/err")
  if [[ -n $other ]]; then
    bad=$((bad + 1)); echo "run $runs: other output on stderr:"; head -5 <<<"$other"
  fi
  grep -qE "$warning" "$work/err" && warned=$((warned + 1))
done
kill "$writer"; wait "$writer" 2>/dev/null; writer=
echo "$runs runs beside the writer, $warned with warnings"
check "beside the writer: every run ends normally with warnings only" test $bad -eq 0 -a $runs -gt 0
check "a file that shrank is named in a warning with the cause" \
  test "$warned" -gt 0
cp "$work/orig/"*.bin "$prefix/drive_c/data/"
sweep; rc=$?
check "left alone again: the twelve files found" test $rc -eq 1 -a "$(found)" -eq 12
finish
