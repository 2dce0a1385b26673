# NTFS images for the raw-walk tests and benchmarks, made with mkntfs and filled through an
# ntfs-3g (FUSE) mount. Source it; the functions exit 77 with the reason when the tools or
# FUSE are missing.

ntfs_need() { # ntfs_need TOOL... : skip unless every tool is installed
  local t
  for t in "$@"; do
    command -v "$t" >/dev/null || { echo "skip: $t is not installed"; exit 77; }
  done
}

ntfs_need_fuse() {
  ntfs_need mkntfs ntfs-3g fusermount python3
  [[ -c /dev/fuse ]] || { echo "skip: FUSE is not available here (no /dev/fuse)"; exit 77; }
}

ntfs_mkfs() { # ntfs_mkfs IMAGE SIZE_MB
  rm -f "$1" && truncate -s "$2M" "$1" && mkntfs -q -F -f -c 4096 -L test "$1" >/dev/null 2>&1
}

ntfs_mount() { # ntfs_mount IMAGE FOLDER [EXTRA-OPTIONS]: skips when the mount fails
  mkdir -p "$2"
  ntfs-3g "$1" "$2" -o "noatime,streams_interface=xattr${3:+,$3}" 2>"$2.err" || {
    echo "skip: ntfs-3g cannot mount here (FUSE refused): $(cat "$2.err")"; exit 77; }
}

ntfs_unmount() { # ntfs_unmount FOLDER
  local i
  for i in 1 2 3 4 5; do
    fusermount -u "$1" 2>/dev/null && return 0
    sleep 0.2
  done
  fusermount -u -z "$1"
}

# Fills a mounted volume with the cases the raw walk must get right. Everything is
# derived from fixed names, so every run makes the same files.
#   ntfs_fill FOLDER FILES [fragment]
# FILES plain files in nested folders; "fragment" first fills the volume with 8 KiB files
# and deletes every other one, so that the MFT grows into the holes in many extents.
ntfs_fill() {
  python3 - "$@" <<'EOF'
import os, sys
root, count = sys.argv[1], int(sys.argv[2])
fragment = len(sys.argv) > 3 and sys.argv[3] == "fragment"
def content(name, size):
    seed = (name.encode() * (size // max(1, len(name)) + 1))
    return seed[:size]
def write(path, size):
    with open(path, "wb") as f:
        f.write(content(os.path.basename(path), size))
if fragment:
    os.mkdir(f"{root}/fill")
    n = 0
    try:
        while True:
            write(f"{root}/fill/f{n}", 8192)
            n += 1
    except OSError:
        pass
    for j in range(0, n, 2):
        os.remove(f"{root}/fill/f{j}")
# Nested folders, sizes from empty through resident to several clusters.
sizes = [0, 10, 300, 900, 5000, 20000]
tops = ["Alpha", "Beta", "Ünïcødé", "Ελληνικά", "日本語", "with space"]
made = 0
for t in range(len(tops)):
    for s in range(6):
        folder = f"{root}/{tops[t]}/sub{s}/leaf"
        os.makedirs(folder, exist_ok=True)
def file_path(i):
    folder = f"{root}/{tops[i % len(tops)]}/sub{(i // len(tops)) % 6}"
    return folder + ("/leaf" if i % 3 == 0 else "") + f"/File{i}.txt"
for i in range(count):
    write(file_path(i), sizes[i % len(sizes)] + i % 7)
# Hard links across folders; streams (resident and not) on files with one name.
for i in range(5):
    os.link(file_path(i * 6), f"{root}/Beta/link{i}.txt")
for i in range(10):
    path = file_path((1 + i * 6) % count)
    os.setxattr(path, "user.note", content(f"note{i}", 20 + i))
    if i < 3:
        os.setxattr(path, "user.big", content(f"big{i}", 3000))
# A sparse file, one extended by truncation, names that differ only in case, and a
# short (DOS) name where ntfs-3g allows one.
with open(f"{root}/sparse.bin", "wb") as f:
    f.seek(1 << 20)
    f.write(b"end of a sparse file")
with open(f"{root}/grown.bin", "wb") as f:
    f.write(b"head")
    f.truncate(200000)
write(f"{root}/Case.txt", 3)
write(f"{root}/CASE.TXT", 4)
write(f"{root}/A long file name.txt", 40)
try:
    os.setxattr(f"{root}/A long file name.txt", "system.ntfs_dos_name", b"ALONGF~1.TXT")
except OSError as e:
    print(f"note: no DOS name: {e}", file=sys.stderr)
# Deleted files leave records that are no longer in use.
os.mkdir(f"{root}/gone")
for i in range(50):
    write(f"{root}/gone/d{i}.txt", 100 * i)
for i in range(50):
    os.remove(f"{root}/gone/d{i}.txt")
EOF
}

# A target description that gives drive C: the folder and the raw volume.
ntfs_target() { # ntfs_target FILE FOLDER IMAGE SYSTEM_REG
  printf 'drive C: %s fixed raw=%s\nregistry HKEY_LOCAL_MACHINE %s\n' "$2" "$3" "$4" >"$1"
}
