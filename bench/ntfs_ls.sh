#!/usr/bin/env bash
# Times the raw MFT walk (kx ls --raw) on an NTFS image of FILES files, in the same run as
# its peers: the listing against fls -r -p (The Sleuth Kit) warm and cold, against dd of
# the MFT's bytes (the physical limit), and the listing with 500-byte heads against
# reading the first 500 bytes of every file through an ntfs-3g mount. Runs alternate
# (A B A B ...); the medians and the ratios are printed. Cold runs drop the page cache
# before every run, which needs root; without it they are skipped and the script says so.
#
#   bench/ntfs_ls.sh KX [FILES [RUNS [IMAGE]]]    (defaults: 100000 files, 5 runs)
# IMAGE keeps the generated image for later runs (it is made when missing).
set -euo pipefail
kx=${1:?usage: ntfs_ls.sh KX [FILES [RUNS [IMAGE]]]}
files=${2:-100000}
runs=${3:-5}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../tests/tools/ntfs_lib.sh"
ntfs_need_fuse
ntfs_need fls istat dd
work=$(mktemp -d)
cleanup() { mountpoint -q "$work/mnt" && ntfs_unmount "$work/mnt"; rm -rf "$work"; }
trap cleanup EXIT
img=${4:-$work/volume.img}

if [[ ! -s $img ]]; then
  echo "making an image of $files files (through ntfs-3g: a few minutes)..."
  ntfs_mkfs "$img" $((files / 50 + 512))
  ntfs_mount "$img" "$work/mnt"
  ntfs_fill "$work/mnt" "$files" 2>/dev/null
  ntfs_unmount "$work/mnt"
fi
mkdir -p "$work/empty"
ntfs_target "$work/raw.txt" "$work/empty" "$img" "$here/../samples/target/system.reg"
ntfs_mount "$img" "$work/mnt" ro
ntfs_target "$work/mounted.txt" "$work/mnt" "$img" "$here/../samples/target/system.reg"

# The MFT's bytes as dd reads them: from its first cluster, its whole size.
mft_offset=$(python3 -c 'import struct, sys
b = open(sys.argv[1], "rb").read(512)
print(struct.unpack_from("<Q", b, 48)[0] * b[13] * 512)' "$img")
istat "$img" 0 >"$work/istat"
mft_size=$(awk '/^Type: \$DATA/ { for (i = 1; i <= NF; i++) if ($i == "size:") print $(i + 1); exit }' "$work/istat")

cold=0
if sync && echo 3 >/proc/sys/vm/drop_caches 2>/dev/null; then cold=1; fi
drop() { ((cold)) && sync && echo 3 >/proc/sys/vm/drop_caches; return 0; }

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
time_ms() { local t0 t1; t0=$(date +%s%N); "$@"; t1=$(date +%s%N); echo $(((t1 - t0) / 1000000)); }
# compare TITLE COLD(0|1) A-COMMAND B-COMMAND B-NAME GOAL-TEXT
compare() {
  local title=$1 isCold=$2 name=$5 goal=$6
  printf '%s >/dev/null 2>&1\n' "$3" >"$work/a.sh"
  printf '%s >/dev/null 2>&1\n' "$4" >"$work/b.sh"
  if ((!isCold)); then sh "$work/a.sh"; sh "$work/b.sh"; fi
  local ta=() tb=() i
  for ((i = 0; i < runs; i++)); do
    ((isCold)) && drop
    ta+=("$(time_ms sh "$work/a.sh")")
    ((isCold)) && drop
    tb+=("$(time_ms sh "$work/b.sh")")
  done
  local ma mb
  ma=$(printf '%s\n' "${ta[@]}" | median); mb=$(printf '%s\n' "${tb[@]}" | median)
  printf '%-34s kx %6d ms   %-5s %6d ms   %-7s %6.2f  (goal %s)\n' "$title" "$ma" "$name" "$mb" \
    "$([[ $name == dd ]] && echo kx/dd || echo $name/kx)" \
    "$(awk -v a="$ma" -v b="$mb" -v n="$name" 'BEGIN { if (n == "dd") print (b > 0 ? a / b : 0); else print (a > 0 ? b / a : 0) }')" \
    "$goal"
}

entries=$("$kx" --target "$work/raw.txt" ls --raw C: 2>/dev/null | wc -l)
echo "image: $(du -h --apparent-size "$img" | cut -f1), MFT of $mft_size bytes; kx lists $entries entries; medians of $runs runs"
raw="exec '$kx' --target '$work/raw.txt' ls --raw C:"
heads="exec '$kx' --target '$work/mounted.txt' ls --raw --heads C:"
fls="exec fls -r -p '$img'"
dd="exec dd if='$img' of=/dev/null bs=1M iflag=skip_bytes,count_bytes skip=$mft_offset count=$mft_size"
read500="exec python3 -c 'import os, sys
for d, _, names in os.walk(sys.argv[1]):
    for n in names:
        with open(os.path.join(d, n), \"rb\") as f: f.read(500)' '$work/mnt'"
compare "listing, warm" 0 "$raw" "$fls" fls ">= 15"
compare "listing against dd of the MFT, warm" 0 "$raw" "$dd" dd "<= 3"
if ((cold)); then
  compare "listing, cold" 1 "$raw" "$fls" fls ">= 8"
  compare "listing against dd of the MFT, cold" 1 "$raw" "$dd" dd "<= 3"
  compare "heads, cold (peer: 500 bytes per file)" 1 "$heads" "$read500" mount ">= 20"
else
  echo "cold runs skipped: the page cache cannot be dropped here (needs root)"
fi
compare "heads, warm (peer: 500 bytes per file)" 0 "$heads" "$read500" mount "-"
