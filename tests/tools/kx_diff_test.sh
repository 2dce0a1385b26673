#!/usr/bin/env bash
# kx diff: two sweeps of the sample target, before and after its planted registry block is
# cleaned out; what counts as the same trace; warnings when the sweeps differ in kind;
# bad input.
set -u
kx=$1 samples=$2
. "$(dirname "$0")/lib.sh"
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
target=$samples/target
"$kx" defs build "$samples/spies.json" -o "$work" >/dev/null
clean=$work/clean; cp -r "$target" "$clean"
for f in system.reg user.reg; do sed -i '/^;; Planted spyware trace/,$d' "$clean/$f"; done

sweep() { "$kx" --target "$1" sweep --defs "$work/masters.mst" "${@:2}" 2>/dev/null; }
sweep "$target" --json >"$work/before.json"
sweep "$clean" --json >"$work/after.json"
# The oracle: the trace lines of the two text outputs that only one of them has.
trace_lines() { grep -E '^(registry|file|memory|cookie) +spy ' | sort; }
only_in() { comm -23 <(sweep "$1" | trace_lines) <(sweep "$2" | trace_lines); }
gone=$(only_in "$target" "$clean" | sed 's/^/- /')
check "the cleaning removes traces" test -n "$gone"

out=$("$kx" diff "$work/before.json" "$work/after.json" 2>"$work/err"); rc=$?
check "after cleaning: nothing appeared, exit 0" test $rc -eq 0
check "after cleaning: the traces that went" test "$(grep '^[-+] ' <<<"$out")" = "$gone"
check "after cleaning: the count" test "$(tail -n 1 <<<"$out")" = "0 appeared, $(wc -l <<<"$gone") disappeared"
check "after cleaning: no warning" test ! -s "$work/err"
out=$("$kx" diff "$work/after.json" "$work/before.json"); rc=$?
check "the other way round: they appeared, exit 1" test $rc -eq 1
check "the other way round: the same traces with +" test "$(grep '^[-+] ' <<<"$out")" = "${gone//- /+ }"
out=$(sweep "$target" --json | "$kx" diff "$work/before.json" -); rc=$?
check "a new sweep on standard input: nothing changed" test $rc -eq 0 -a "$out" = "0 appeared, 0 disappeared"

# The same trace: kind, spy id and place, letter case ignored; what lies below, data,
# process ids and trace ids may differ. The rows: how many traces appear and disappear
# when the jq change is made to the old document.
while read -r appeared disappeared change; do
  jq "$change" "$work/before.json" >"$work/changed.json"
  out=$("$kx" diff "$work/before.json" "$work/changed.json" 2>&1); rc=$?
  check "$change: $appeared appeared, $disappeared disappeared" \
    test "$(tail -n 1 <<<"$out")" = "$appeared appeared, $disappeared disappeared"
  check "$change: exit $([[ $appeared == 0 ]] && echo 0 || echo 1)" \
    test $rc -eq "$([[ $appeared == 0 ]] && echo 0 || echo 1)"
done <<'CASES'
0 0 .traces |= map(if .kind == "file" then (.name, .location) |= ascii_upcase else . end)
0 0 .traces |= map(if .kind == "registry" then .key |= ascii_downcase | .subEntries += 7 | .where += "!" else . end)
0 0 .traces |= map(if .kind == "memory" then .processId = 4711 | .traceId = 1 else . end)
0 0 .traces |= map(if .kind == "registry" then .data = "z" else . end)
1 1 .traces |= map(if .traceId == 2440 then .value = "Other Bar" else . end)
2 2 .traces |= map(if .kind == "cookie" then .spyId += 1 else . end)
0 1 .traces |= map(select(.kind != "memory"))
1 0 .traces += [.traces[0] | .path = "C:\\X.DLL"]
CASES

# Sweeps that differ in kind are compared all the same, with a warning.
sweep "$target" --registry --json >"$work/registry.json"
out=$("$kx" diff "$work/registry.json" "$work/before.json" 2>"$work/err"); rc=$?
check "fewer stages before: the other stages' traces appear" test $rc -eq 1
check "fewer stages before: a warning names both" grep -qF \
  "the sweeps ran different stages ($work/registry.json: registry; $work/before.json: files, registry, memory, cookies)" "$work/err"
jq '.cancelled = true | .definitions.version = 2' "$work/after.json" >"$work/cut.json"
"$kx" diff "$work/before.json" "$work/cut.json" >/dev/null 2>"$work/err"
check "a cancelled sweep is named" grep -qF "the sweep of $work/cut.json was cancelled" "$work/err"
check "other definitions are named" grep -qF "different definitions (version 1 in $work/before.json, 2 in $work/cut.json)" "$work/err"

# Bad input: exit 2 and a message that names the file and what is wrong.
mkdir "$work/folder.json"; mkfifo "$work/fifo.json"
printf '[1, 2]' >"$work/list.json"
printf '{"traces": ' >"$work/cut-off.json"
jq 'del(.traces)' "$work/before.json" >"$work/no-traces.json"
jq '.traces[0] |= del(.spyId)' "$work/before.json" >"$work/no-spy.json"
jq '.traces[1].kind = "disk"' "$work/before.json" >"$work/odd-kind.json"
jq '.traces |= map(if .kind == "cookie" then del(.location) else . end)' "$work/before.json" >"$work/no-place.json"
cookie_at=$(jq '[.traces[].kind] | index("cookie")' "$work/before.json")
while IFS='|' read -r file message; do
  out=$(timeout 20 "$kx" diff "$work/before.json" "$work/$file" 2>&1); rc=$?
  check "$file: exit 2" test $rc -eq 2
  check "$file: $message" contains "$out" "kx diff: $work/$file: $message"
done <<CASES
missing.json|does not exist
folder.json|is a folder, not a file
fifo.json|is a FIFO, not a regular file
cut-off.json|not JSON: 
list.json|not a kx sweep --json output: no JSON object
no-traces.json|not a kx sweep --json output: the document has no list "traces"
no-spy.json|not a kx sweep --json output: traces[0] has no number "spyId"
odd-kind.json|not a kx sweep --json output: traces[1] is of the unknown kind "disk"
no-place.json|not a kx sweep --json output: traces[$cookie_at] has no text "location"
CASES
for args in "$work/before.json" "- -" "$work/before.json $work/after.json $work/after.json"; do
  out=$("$kx" diff $args 2>&1 </dev/null); rc=$?
  check "kx diff $args: usage error" test $rc -eq 2
done
out=$("$kx" diff --help); rc=$?
check "diff --help tells what is compared" test $rc -eq 0 -a -n "$(grep 'kind, spy id and place' <<<"$out")"
finish
