#!/usr/bin/env bash
# Times a hash-all whole-drive file sweep (kx sweep --files --hash-all) against clamscan
# with a .hdb of the same MD5 digests and against find | xargs md5sum, on one generated
# tree, in the same run. All three must find the same planted files. Runs alternate so
# that a drift of the machine's speed hits every side; medians and ratios are printed.
#
#   bench/file_sweep.sh KX [FILES [PLANTED [RECORDS [RUNS]]]]
#                       (defaults: 20000 files, 50 planted, 1000 records, 3 runs)
set -euo pipefail
kx=${1:?usage: file_sweep.sh KX [FILES [PLANTED [RECORDS [RUNS]]]]}
files=${2:-20000}
planted=${3:-50}
records=${4:-1000}
runs=${5:-3}
here=$(cd "$(dirname "$0")" && pwd)
command -v clamscan >/dev/null || { echo "file_sweep.sh: clamscan is missing (clamav)"; exit 2; }
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT

prefix=$work/prefix
mkdir -p "$prefix/dosdevices" "$prefix/drive_c"
cp "$here/../samples/target/"*.reg "$prefix/"
ln -s ../drive_c "$prefix/dosdevices/c:"
drive=$prefix/drive_c
python3 "$here/file_sweep_tree.py" "$drive" "$work" "$here/../samples/spies.json" \
  "$files" "$planted" "$records"
"$kx" defs build "$work/spies.json" -o "$work/defs" >/dev/null

# Each side's found files, as paths below the drive, sorted.
kx_found() {
  "$kx" --target "$prefix" sweep --defs "$work/defs/masters.mst" --files --hash-all \
    --drives 'C:\' --json 2>/dev/null |
    python3 -c 'import json, sys
for t in json.load(sys.stdin)["traces"]:
    if t["kind"] == "file":
        print(t["where"][3:].replace("\\", "/"))' | sort || true
}
clam_found() {
  clamscan --no-summary -i -r -d "$work/sigs.hdb" "$drive" 2>/dev/null |
    sed -n "s|^$drive/\(.*\): .* FOUND\$|\1|p" | sort || true
}
md5_found() {
  (cd "$drive" && find . -type f -print0 | xargs -0 md5sum) |
    grep -F -f "$work/md5s.txt" | sed 's|^[0-9a-f]*  \./||' | sort
}
lower() { tr '[:upper:]' '[:lower:]'; }

expected=$(lower <"$work/planted.txt" | sort)
ok=1
for side in kx clam md5; do
  got=$("${side}_found" | lower | sort)
  if [ "$got" != "$expected" ]; then
    echo "$side finds $(grep -c . <<<"$got") files, not the $planted planted ones"; ok=0
  fi
done
[ $ok -eq 1 ] && echo "kx, clamscan and md5sum each find the same $planted planted files"

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
time_ms() { local t0 t1; t0=$(date +%s%N); "$@" >/dev/null; t1=$(date +%s%N); echo $(((t1 - t0) / 1000000)); }
ta=() tb=() tc=()
for ((i = 0; i < runs; i++)); do
  ta+=("$(time_ms kx_found)"); tb+=("$(time_ms clam_found)"); tc+=("$(time_ms md5_found)")
done
ma=$(printf '%s\n' "${ta[@]}" | median)
mb=$(printf '%s\n' "${tb[@]}" | median)
mc=$(printf '%s\n' "${tc[@]}" | median)
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (a > 0 ? b / a : 0) }'; }
echo "medians of $runs runs (warm cache): kx $ma ms, clamscan $mb ms, find | md5sum $mc ms"
echo "kx speed / clamscan speed $(ratio "$ma" "$mb"); kx speed / md5sum speed $(ratio "$ma" "$mc")"
[ $ok -eq 1 ]
