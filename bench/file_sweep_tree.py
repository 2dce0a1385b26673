#!/usr/bin/env python3
"""Writes the tree and the signatures of the file-sweep benchmark.

file_sweep_tree.py DRIVE OUT SAMPLES_JSON [FILES [PLANTED [RECORDS]]]

DRIVE gets FILES files (default 20,000) in 200 folders: mostly 0 to 16 KiB, one in 200
of 1 to 3 MiB. PLANTED of them (default 50, small and large alike) are the spyware.
OUT gets:
  spies.json   a definitions source (the lists of SAMPLES_JSON, one spy, RECORDS file
               records: one per planted file by quick CRC, full CRC and MD5; the others
               decoys, a fifth of them sharing the quick CRC of an innocent file so that
               it must be hashed too)
  sigs.hdb     the same RECORDS MD5 digests for clamscan (md5:size:name)
  md5s.txt     the same digests, one a line
  planted.txt  the planted files' paths below DRIVE, sorted
"""
import hashlib
import json
import os
import random
import sys
import zlib

drive, out, source = sys.argv[1:4]
files = int(sys.argv[4]) if len(sys.argv) > 4 else 20000
planted_count = int(sys.argv[5]) if len(sys.argv) > 5 else 50
records = int(sys.argv[6]) if len(sys.argv) > 6 else 1000
rng = random.Random(7)

paths = []
for i in range(files):
    folder = os.path.join(drive, "Data%02d" % (i % 20), "Set%d" % (i % 200 // 20))
    os.makedirs(folder, exist_ok=True)
    size = rng.randrange(1 << 20, 3 << 20) if i % 200 == 7 else rng.randrange(0, 16384)
    path = os.path.join(folder, "file_%05d.%s" % (i, ("dat", "exe", "dll", "txt")[i % 4]))
    with open(path, "wb") as f:
        f.write(rng.randbytes(size))
    paths.append(path)

big = [p for p in paths if os.path.getsize(p) >= 1 << 20]
small = [p for p in paths if 10 <= os.path.getsize(p) < 1 << 20]
planted = sorted(rng.sample(big, min(5, len(big))) +
                 rng.sample(small, planted_count - min(5, len(big))))
innocent = [p for p in small if p not in set(planted)]


def checksums(path):
    data = open(path, "rb").read()
    digest = hashlib.md5(data).hexdigest()
    return zlib.crc32(data[:500]), zlib.crc32(data), digest.upper(), digest, len(data)


src = json.load(open(source))
lists = src["lists"]
first_phrase = len(lists["Phrase"])
spy = dict(next(s for s in src["sections"] if s["type"] == "Spy")["records"][0])
entries, hdb, md5s = [], [], []
for r in range(records):
    if r < len(planted):
        quick, full, text, hexdigest, size = checksums(planted[r])
    else:
        decoy = rng.randbytes(64)
        full = zlib.crc32(decoy)
        hexdigest = hashlib.md5(decoy).hexdigest()
        text, size = hexdigest.upper(), rng.randrange(10, 16384)
        quick = checksums(rng.choice(innocent))[0] if r % 5 == 0 else zlib.crc32(decoy[:32])
    lists["Phrase"].append("spyfile%04d.bin" % r)
    entries.append({"id": 10000 + r, "spyId": spy["id"], "fileName": first_phrase + r,
                    "quickCrc": quick, "fullCrc": full, "md5": text, "path": 0,
                    "folderId": 0, "fileFlags": 7})
    hdb.append("%s:%d:Bench.Spy%04d" % (hexdigest, size, r))
    md5s.append(hexdigest)

json.dump({"header": src["header"], "lists": lists,
           "sections": [{"type": "Spy", "action": "add", "records": [spy]},
                        {"type": "File", "action": "add", "records": entries}]},
          open(os.path.join(out, "spies.json"), "w"))
open(os.path.join(out, "sigs.hdb"), "w").write("\n".join(hdb) + "\n")
open(os.path.join(out, "md5s.txt"), "w").write("\n".join(md5s) + "\n")
open(os.path.join(out, "planted.txt"), "w").write(
    "\n".join(os.path.relpath(p, drive) for p in planted) + "\n")
total = sum(os.path.getsize(p) for p in paths)
print("tree: %d files, %.0f MB, %d planted (%d of 1 MiB or more), %d records"
      % (files, total / 1e6, len(planted), sum(os.path.getsize(p) >= 1 << 20 for p in planted),
         records))
