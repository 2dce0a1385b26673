#!/usr/bin/env bash
# kx ls over NTFS images: the raw MFT walk lists the same paths and sizes as The Sleuth
# Kit's fls and, on the mounted image, the same entries and file heads as the directory
# walk; --raw and --walk choose; damaged copies of an image never crash or hang it.
# Skips (77) without ntfs-3g, FUSE or sleuthkit.
set -u
kx=$1 sample=$(cd "$2" && pwd)
here=$(dirname "$0")
. "$here/lib.sh"
. "$here/ntfs_lib.sh"
ntfs_need_fuse
ntfs_need fls
work=$(mktemp -d)
cleanup() { mountpoint -q "$work/mnt" && ntfs_unmount "$work/mnt"; rm -rf "$work"; }
trap cleanup EXIT
[[ -n ${KEEP:-} ]] && trap - EXIT
img=$work/volume.img
ntfs_mkfs "$img" 48 || { echo "FAIL mkntfs"; exit 1; }
ntfs_mount "$img" "$work/mnt"
ntfs_fill "$work/mnt" 2400 fragment 2>"$work/fill.err" || { cat "$work/fill.err"; exit 1; }
# One file under 61 names: a record holds a few, the attribute list places the rest in
# extension records.
mkdir "$work/mnt/many" && printf 'one file, many names' >"$work/mnt/many/name0.txt"
for i in $(seq 60); do ln "$work/mnt/many/name0.txt" "$work/mnt/many/name$i.txt" || exit 1; done
# One file with 150 named streams (the mount's streams_interface=xattr makes each user.
# attribute a stream): its record holds a few, extension records the rest.
printf 'a file of many streams' >"$work/mnt/streams.txt"
python3 - "$work/mnt/streams.txt" <<'EOF' || exit 1
import os, sys
for i in range(150):
    os.setxattr(sys.argv[1], f"user.s{i:03}", f"stream {i} ".encode() * (1 + i % 7))
EOF
ntfs_unmount "$work/mnt"
mkdir -p "$work/empty"
ntfs_target "$work/raw.txt" "$work/empty" "$img" "$sample/system.reg"

check "the MFT is fragmented" test "$(istat "$img" 0 2>/dev/null | grep -E '^[0-9 ]+$' |
  tr ' ' '\n' | awk 'NF && NR > 1 && $1 != p + 1 { n++ } NF { p = $1 } END { print n + 0 }')" -ge 5

raw=$(timeout 60 "$kx" --target "$work/raw.txt" ls --raw C: 2>"$work/raw.err"); rc=$?
check "raw walk exits 0" test $rc -eq 0
check "raw walk without warnings" test "$(grep -ci 'warning' "$work/raw.err")" -eq 0

# The same (kind, path, size) lines from both sides, lower-cased, metadata files and
# deleted entries aside.
printf '%s\n' "$raw" >"$work/raw.txt.out"
python3 - "$work" <<'EOF' >"$work/compare.out"
import collections, subprocess, sys, difflib
work = sys.argv[1]
image = f"{work}/volume.img"
ours, theirs, records = [], [], {}
for line in open(f"{work}/raw.txt.out", encoding="utf-8"):
    kind, size, path = line.rstrip("\n").split(None, 2)
    if path == "c:":
        continue
    path = path[3:].replace("\\", "/").lower()
    ours.append(f"dir {path}" if kind == "dir" else f"file {path} {size}")
fls = subprocess.run(["fls", "-r", "-p", "-l", image], capture_output=True, text=True,
                     check=True).stdout
for line in fls.splitlines():
    fields = line.split("\t")
    kind, path, size = fields[0], fields[1], fields[6]
    if "*" in kind or path.startswith("$"):
        continue
    entry = f"dir {path.lower()}" if kind.startswith("d/") else f"file {path.lower()} {size}"
    theirs.append(entry)
    records[entry] = kind.split()[-1].split("-")[0].rstrip(":")
# fls also lists names left in a folder's index whose record is no longer in use (files
# deleted through ntfs-3g): the record itself says it is free, or now extends another
# file's record, so they are not files.
only_fls = collections.Counter(theirs) - collections.Counter(ours)
for entry in list(only_fls):
    stat = subprocess.run(["istat", image, records[entry]], capture_output=True, text=True).stdout
    if "Not Allocated" in stat or "Base File Record:" in stat:
        theirs.remove(entry)
        print(f"stale index entry in fls: {entry}", file=sys.stderr)
ours.sort(); theirs.sort()
print(len(ours), len(theirs))
for d in difflib.unified_diff(theirs, ours, "fls", "kx", lineterm="", n=0):
    print(d)
EOF
read -r n_ours n_fls <"$work/compare.out"
check "the image has thousands of entries" test "${n_ours:-0}" -gt 2500
check "raw walk and fls: the same paths and sizes" test "$(wc -l <"$work/compare.out")" -eq 1
[[ $(wc -l <"$work/compare.out") -eq 1 ]] || head -n 40 "$work/compare.out"
check "a resident and a non-resident stream" grep -qE '^stream +(29|3000)  .*:(note|big)$' "$work/raw.txt.out"
check "hard links under each name" grep -q 'c:\\beta\\link4.txt$' "$work/raw.txt.out"
check "the many-named file has extension records" bash -c \
  'istat "$1" "$(ifind -n /many/name0.txt "$1")" | grep -q "Type: \$ATTRIBUTE_LIST"' _ "$img"
check "all 61 names of the many-named file" \
  test "$(grep -cE '^file +20  c:\\many\\name[0-9]+\.txt$' "$work/raw.txt.out")" -eq 61
check "the many-streamed file has extension records" bash -c \
  'istat "$1" "$(ifind -n /streams.txt "$1")" | grep -q "Type: \$ATTRIBUTE_LIST"' _ "$img"
check "fls: all 150 streams of the many-streamed file" test "$(fls -r -p "$img" |
  grep -oE 'streams\.txt:s[0-9]{3}$' | sort -u | wc -l)" -eq 150
check "raw walk: all 150 streams of the many-streamed file" test "$(grep -E \
  '^stream +[0-9]+  c:\\streams\.txt:s[0-9]{3}$' "$work/raw.txt.out" | sort -u | wc -l)" -eq 150
check "raw walk: each stream once" \
  test "$(grep -c 'c:\\streams\.txt:' "$work/raw.txt.out")" -eq 150
check "non-ASCII names" grep -q 'c:\\ελληνικά\\sub0\\leaf\\file' "$work/raw.txt.out"
check "the sparse file at its full size" grep -qE '^file +1048596  c:\\sparse.bin$' "$work/raw.txt.out"
check "the long name, not the DOS alias" bash -c "grep -q 'c:.a long file name.txt$' \"\$1\" &&
  ! grep -q 'alongf~1' \"\$1\"" _ "$work/raw.txt.out"
check "names that differ only in case: both" test "$(grep -c 'c:.case.txt$' "$work/raw.txt.out")" -eq 2
check "deleted files are not listed" test "$(grep -c 'c:\\gone\\' "$work/raw.txt.out")" -eq 0

# The image cut short at the last cluster of the MFT's data: the records past the end are
# lost, and kx ls --raw says how many and exits 2.
cut=$(istat "$img" 0 | python3 -c '
import re, sys
data = sys.stdin.read().split("Type: $DATA (128-", 1)[1].split("Type:", 1)[0]
print(max(int(c) for line in re.findall(r"^[0-9 ]+$", data, re.M) for c in line.split()))')
head -c "$((${cut:-1} * 4096))" "$img" >"$work/short.img"
ntfs_target "$work/short.txt" "$work/empty" "$work/short.img" "$sample/system.reg"
short=$(timeout 60 "$kx" --target "$work/short.txt" ls --raw C: 2>&1 >/dev/null); rc=$?
check "an image cut short inside the MFT: exit 2" test $rc -eq 2
check "an image cut short inside the MFT: how many records were lost" \
  grep -qE 'Warning: [0-9]+ MFT records could not be read' <<<"$short"
grep -q "MFT records could not be read" <<<"$short" || tail -n 5 <<<"$short"

# On the mounted image: the raw walk (chosen by itself) and the directory walk agree on
# every directory and file, heads included.
ntfs_mount "$img" "$work/mnt" ro
ntfs_target "$work/mounted.txt" "$work/mnt" "$img" "$sample/system.reg"
auto=$(timeout 60 "$kx" --target "$work/mounted.txt" ls --heads C: 2>"$work/auto.err"); rc=$?
check "listing with heads exits 0" test $rc -eq 0
check "heads read without warnings" test "$(grep -ci 'warning' "$work/auto.err")" -eq 0
check "the raw walk was chosen: streams are listed" grep -q '^stream ' <<<"$auto"
walk=$(timeout 60 "$kx" --target "$work/mounted.txt" ls --walk --heads C: 2>/dev/null); rc=$?
check "directory walk exits 0" test $rc -eq 0
check "raw and directory walk: the same entries, sizes and heads" \
  diff <(grep -v '^stream ' <<<"$auto" | sort) <(sort <<<"$walk")
ntfs_unmount "$work/mnt"

out=$("$kx" --target "$sample" ls --raw C: 2>&1); rc=$?
check "--raw without an NTFS volume: exit 2" test $rc -eq 2
check "--raw names the reason" contains "$out" "kx ls: C: has no NTFS volume: no raw volume is known"
out=$("$kx" --target "$sample" ls --raw --walk C: 2>&1); rc=$?
check "--raw with --walk: exit 2" test $rc -eq 2

# Damaged copies: bytes of the boot sector and the MFT flipped at fixed-seed places.
ntfs_mkfs "$work/small.img" 8
ntfs_mount "$work/small.img" "$work/mnt"
ntfs_fill "$work/mnt" 60 2>/dev/null
ntfs_unmount "$work/mnt"
ntfs_target "$work/small-bad.txt" "$work/empty" "$work/small.img.bad" "$sample/system.reg"
python3 - "$kx" "$work/small-bad.txt" "$work/small.img" <<'EOF' >"$work/damage.out"
import random, struct, subprocess, sys
kx, target, image = sys.argv[1:4]
data = bytearray(open(image, "rb").read())
mft = struct.unpack_from("<Q", data, 48)[0] * data[13] * 512
rng = random.Random(15)
bad = []
for round in range(80):
    copy = bytearray(data)
    for _ in range(rng.randint(1, 6)):
        at = rng.randrange(512) if round % 8 == 0 else mft + rng.randrange(64 * 1024)
        copy[at] = rng.randrange(256)
    open(image + ".bad", "wb").write(copy)
    try:
        r = subprocess.run([kx, "--target", target, "ls", "--raw",
                            "--heads", "C:"], capture_output=True, timeout=30)
        if r.returncode not in (0, 2):
            bad.append(f"round {round}: exit {r.returncode}: {r.stderr[-300:]!r}")
    except subprocess.TimeoutExpired:
        bad.append(f"round {round}: hung")
print("\n".join(bad), end="")
EOF
check "damaged copies never crash or hang" test ! -s "$work/damage.out"
cat "$work/damage.out"
finish
