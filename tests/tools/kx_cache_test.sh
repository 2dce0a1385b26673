#!/usr/bin/env bash
# kx cache: the URL cache indexes of a copy of the sample target, compared with what
# msiecfexport (libmsiecf-utils) reads from the same files, before and after a deletion;
# refused deletions (damaged index, running wineserver); the committed sample index
# equals the generator's output.
set -u
kx=$1 samples=$2
tools=$(dirname "$0")
. "$tools/lib.sh"
command -v msiecfexport >/dev/null && command -v msiecfinfo >/dev/null || {
  echo "msiecfexport/msiecfinfo missing (libmsiecf-utils): skipped"; exit 77; }
work=$(mktemp -d); holder=
trap '[[ -n $holder ]] && kill "$holder" 2>/dev/null; rm -rf "$work" "${lockdir:-}"' EXIT

cookies="drive_c/Documents and Settings/sample/Cookies"
python3 "$tools/make_index_dat.py" "$work/sample.dat" --sample
check "the sample index is the generator's" cmp -s "$work/sample.dat" "$samples/target/$cookies/index.dat"

target=$work/t; cp -r "$samples/target" "$target"
# The current user's history and content indexes, where its special folders lie.
folder() { "$kx" --target "$target" folders | awk -v id="$1" '$1 == id { sub(/^ *[0-9]+ +[^ ]+ +/, ""); print; exit }'; }
host() { # a Windows path of drive C as a host path of the copy
  local p=${1#?:\\}; p=${p//\\//}; echo "$target/drive_c/${p/#documents and settings/Documents and Settings}"; }
history=$(host "$(folder 34)")History.IE5; content=$(host "$(folder 32)")Content.IE5
mkdir -p "$history" "$content"
cat >"$work/history.json" <<'EOF'
{"entries": [
  {"url": "Visited: user@http://www.example.com/", "flags": 2097153},
  {"url": "Visited: user@file:///C:/boot.ini", "flags": 2097153}]}
EOF
cat >"$work/content.json" <<'EOF'
{"directories": ["ABCD1234", "EFGH5678"],
 "entries": [
  {"url": "http://www.example.com/logo.gif", "file": "logo[1].gif", "dir": 1, "flags": 1,
   "size": 2048, "headers": "HTTP/1.1 200 OK\r\n", "extension": "gif"},
  {"redirect": "http://example.com/"},
  {"url": "http://www.example.com/", "file": "index[1].htm", "dir": 0, "flags": 1, "size": 512}]}
EOF
python3 "$tools/make_index_dat.py" "$history/index.dat" "$work/history.json"
python3 "$tools/make_index_dat.py" "$content/index.dat" "$work/content.json"
indexes=("$target/$cookies/index.dat" "$history/index.dat" "$content/index.dat")

# URL and file name of every URL record, as each tool lists them.
theirs() {
  for f in "${indexes[@]}"; do
    msiecfexport "$f" | awk -F'\t+: ' '
      /^Record type/ { if (url != "") print url "|" file; url = ""; file = ""; kind = $2 }
      /^Location/ && kind == "URL" { url = $2 }
      /^Filename/ && kind == "URL" { file = $2 }
      END { if (url != "") print url "|" file }'
  done | sort
}
ours() {
  "$kx" --target "$target" cache | awk '
    /^  url / { sub(/^  url +/, ""); url = $0 }
    /^  file / { sub(/^  file +/, ""); n = split($0, p, /[\\\/]/); f = $0 == "-" ? "" : p[n]; print url "|" f }' | sort
}
out=$("$kx" --target "$target" cache 2>"$work/err"); rc=$?
check "cache exits 0" test $rc -eq 0
check "no warnings" test ! -s "$work/err"
check "three indexes, seven entries" contains "$out" "7 entries in 3 index files"
check "a cookie with its local file" contains "$out" "  file      C:\\Documents and Settings\\sample\\Cookies\\user@velvet-ads[1].txt"
check "a content entry in its cache directory" matches "$out" '  file      .*\\Content.IE5\\EFGH5678\\logo\[1\]\.gif$'
check "entry type, hits and size" contains "$out" "  type      cookie (0x00100001)  hits 3  size 96"
check "times" contains "$out" "  modified  2004-03-30 00:00:00"
check "same entries as msiecfexport" test "$(ours)" = "$(theirs)"
check "seven entries for msiecfexport too" test "$(theirs | wc -l)" -eq 7

items() { msiecfinfo "$1" | awk -F': *' '/Number of items/ { print $2 }'; }
before=$(items "${indexes[0]}")
out=$("$kx" --target "$target" cache --delete 'Cookie:user@example/' 2>&1); rc=$?
check "delete exits 0" test $rc -eq 0
check "delete says so" contains "$out" "deleted Cookie:user@example/"
check "msiecfinfo counts one item less" test "$(items "${indexes[0]}")" -eq $((before - 1))
info=$(msiecfinfo -a "${indexes[0]}" 2>&1)
check "msiecfinfo finds no recovered or damaged parts" \
  bash -c '[[ $(grep -c -i error <<<"$0") = 0 ]] && grep -qE "recovered items\s*: 0" <<<"$0"' "$info"
# The freed record was the last one: its blocks join the free end in the allocation bitmap.
check "msiecfinfo sees the record's blocks free" contains "$info" "(0x00005200) - 00032768 (0x00008000)"
check "same entries as msiecfexport after the deletion" test "$(ours)" = "$(theirs)"
check "the entry is gone" test "$(ours | grep -c 'Cookie:user@example/')" -eq 0
check "the other cookies stay" test "$(ours | grep -c '^Cookie:')" -eq 2
out=$("$kx" --target "$target" cache --delete 'http://www.example.com/logo.gif' 2>&1); rc=$?
check "content delete exits 0" test $rc -eq 0
check "same entries as msiecfexport after two deletions" test "$(ours)" = "$(theirs)"
out=$("$kx" --target "$target" cache --delete 'Cookie:user@example/' 2>&1); rc=$?
check "deleting a missing entry exits 1" test $rc -eq 1
check "missing entry named" contains "$out" 'no cache entry for "Cookie:user@example/"'
out=$("$kx" --target "$target" cache --profile nobody 2>&1); rc=$?
check "unknown profile exits 2" test $rc -eq 2

# A truncated index: listed as far as it goes with a warning, never changed.
python3 - "$work/content.json" "$work/trunc.json" <<'EOF'
import json, sys
spec = json.load(open(sys.argv[1])); spec["damage"] = {"truncate": 20836}
json.dump(spec, open(sys.argv[2], "w"))
EOF
python3 "$tools/make_index_dat.py" "$content/index.dat" "$work/trunc.json"
cp "$content/index.dat" "$work/trunc.dat"
out=$("$kx" --target "$target" cache 2>"$work/err"); rc=$?
check "truncated index: exit 0" test $rc -eq 0
check "truncated index: warning" contains "$(cat "$work/err")" "the file is truncated"
check "truncated index: the first entry listed" contains "$out" "http://www.example.com/logo.gif"
out=$("$kx" --target "$target" cache --delete 'http://www.example.com/logo.gif' 2>&1); rc=$?
check "truncated index: delete exits 2" test $rc -eq 2
check "truncated index: delete says why" contains "$out" "the index is damaged"
check "truncated index: unchanged" cmp -s "$content/index.dat" "$work/trunc.dat"

# A running wineserver for the prefix holds a write lock on its server folder's lock file.
read -r dev ino < <(stat -c '%d %i' "$target")
lockdir=/tmp/.wine-$(id -u)/server-$(printf '%x' "$dev")-$(printf '%x' "$ino")
mkdir -p "$lockdir"; : >"$lockdir/lock"
python3 -c 'import fcntl, sys, time
f = open(sys.argv[1], "r+"); fcntl.lockf(f, fcntl.LOCK_EX); print("locked", flush=True); time.sleep(60)' \
  "$lockdir/lock" >"$work/holder" & holder=$!
for _ in $(seq 50); do grep -q locked "$work/holder" && break; sleep 0.1; done
cp "${indexes[0]}" "$work/cookies.dat"
out=$("$kx" --target "$target" cache --delete 'Cookie:user@velvet-ads/' 2>&1); rc=$?
check "running wineserver: delete exits 2" test $rc -eq 2
check "running wineserver: says why" contains "$out" "is in use by a running wineserver"
check "running wineserver: index unchanged" cmp -s "${indexes[0]}" "$work/cookies.dat"
kill "$holder"; wait "$holder" 2>/dev/null; holder=
out=$("$kx" --target "$target" cache --delete 'Cookie:user@velvet-ads/' 2>&1); rc=$?
check "wineserver gone: delete exits 0" test $rc -eq 0
finish
