#!/usr/bin/env bash
# Times the directory walk (kx ls --walk) against find on the same generated tree, in the
# same run: the listing alone against find -printf '%s %p\n', and with the 500-byte heads
# against find ... -exec head -c 500 {} +. Runs alternate (A B A B ...) so that a drift of
# the machine's speed hits both; the medians and their ratio are printed.
#
#   bench/ls_walk.sh KX [FILES [RUNS]]     (defaults: 100000 files, 5 runs)
set -euo pipefail
kx=${1:?usage: ls_walk.sh KX [FILES [RUNS]]}
files=${2:-100000}
runs=${3:-5}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT

# A Wine-prefix target whose drive C holds the tree: 100 folders of 10 subfolders, the files
# spread over them, names in mixed case, sizes from 0 to 2000 bytes.
prefix=$work/prefix
mkdir -p "$prefix/dosdevices" "$prefix/drive_c"
cp "$here/../samples/target/"*.reg "$prefix/"
ln -s ../drive_c "$prefix/dosdevices/c:"
python3 - "$prefix/drive_c" "$files" <<'PY'
import os, random, sys
root, count = sys.argv[1], int(sys.argv[2])
rng = random.Random(1)
folders = []
for a in range(100):
    for b in range(10):
        path = os.path.join(root, "Folder%02d" % a, "Sub%d" % b)
        os.makedirs(path)
        folders.append(path)
for i in range(count):
    name = "File_%06d.%s" % (i, ("DAT", "txt", "Exe", "ini")[i % 4])
    with open(os.path.join(folders[i % len(folders)], name), "wb") as f:
        f.write(os.urandom(rng.randrange(0, 2001)))
PY
drive=$prefix/drive_c

# Median wall milliseconds of each command, run alternately so that both see the same
# machine load.
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
time_ms() { local t0 t1; t0=$(date +%s%N); "$@"; t1=$(date +%s%N); echo $(((t1 - t0) / 1000000)); }
compare() { # compare TITLE KX-COMMAND FIND-COMMAND (each one shell command line)
  local title=$1
  printf '%s >/dev/null 2>&1\n' "$2" >"$work/a.sh"
  printf '%s >/dev/null 2>&1\n' "$3" >"$work/b.sh"
  sh "$work/a.sh"; sh "$work/b.sh" # warm the caches
  local ta=() tb=()
  for ((i = 0; i < runs; i++)); do
    ta+=("$(time_ms sh "$work/a.sh")"); tb+=("$(time_ms sh "$work/b.sh")")
  done
  local ma mb
  ma=$(printf '%s\n' "${ta[@]}" | median); mb=$(printf '%s\n' "${tb[@]}" | median)
  printf '%-30s kx %6d ms   find %6d ms   kx speed / find speed %.2f\n' "$title" "$ma" "$mb" \
    "$(awk -v a="$ma" -v b="$mb" 'BEGIN { print (a > 0 ? b / a : 0) }')"
}

listed=$("$kx" --target "$prefix" ls --walk C: 2>/dev/null | grep -c '^file') || true
echo "tree: $files files in 1000 folders; kx lists $listed files; medians of $runs runs each"
compare "listing (sizes and paths)" "exec '$kx' --target '$prefix' ls --walk C:" \
  "exec find '$drive' -printf '%s %p\\n'"
compare "listing with 500-byte heads" "exec '$kx' --target '$prefix' ls --walk --heads C:" \
  "find '$drive' -type f -exec head -c 500 {} +"
