#!/usr/bin/env python3
"""Writes URL cache index files ("Client UrlCache MMF Ver 5.2") for the tests.

    make_index_dat.py OUT SPEC.json     an index from a JSON description
    make_index_dat.py OUT --sample      the index of the sample target's cookie folder

SPEC: {"directories": ["NAME8CHR", ...],
       "entries": [{"url": "...", "file": "...", "dir": 0 | 254, "flags": 1048577,
                    "size": 0, "modified": FILETIME, "accessed": FILETIME,
                    "expires": DOSTIME, "synced": DOSTIME, "hits": 0,
                    "headers": "...", "extension": "txt"}
                   | {"redirect": "URL"}, ...],
       "damage": {"truncate": BYTES} | {"loop": true}}
"""
import json
import struct
import sys

BLOCK = 128
BLOCKS_START = 0x4000
BITMAP = 0x250
HASH_BLOCKS = 32
FILE_BLOCKS = 128  # 16 KiB of records: room for the hash table and the test entries

# Cookies of the sample target's current user: two tracking cookies of the sample
# definitions and one cookie nobody tracks.
SAMPLE = {
    "directories": [],
    "entries": [
        {"url": "Cookie:user@velvet-ads/", "file": "user@velvet-ads[1].txt", "dir": 254,
         "flags": 0x00100001, "size": 96, "hits": 3},
        {"url": "Cookie:user@cdn.dusk-ads/", "file": "user@cdn.dusk-ads[2].txt", "dir": 254,
         "flags": 0x00100001, "size": 88, "hits": 1},
        {"url": "Cookie:user@example/", "file": "user@example[1].txt", "dir": 254,
         "flags": 0x00100001, "size": 64, "hits": 9},
    ],
}

FILETIME_2004 = 127250784000000000  # 30 March 2004, 00:00 UTC
DOSTIME_2004 = (24 << 9) | (3 << 5) | 30  # 30 March 2004: the date in the low word, the time above


def url_record(entry, directories):
    fixed = 0x68
    texts = b""
    offsets = {}
    for key in ("url", "file", "headers", "extension"):
        value = entry.get(key)
        if value is None:
            offsets[key] = 0
            continue
        offsets[key] = fixed + len(texts)
        texts += value.encode("cp1252") + b"\0"
        texts += b"\0" * (-len(texts) % 4)
    blocks = (fixed + len(texts) + BLOCK - 1) // BLOCK
    size = entry.get("size", 0)
    rec = bytearray(blocks * BLOCK)
    struct.pack_into("<4sI", rec, 0, b"URL ", blocks)
    struct.pack_into("<QQ", rec, 0x08, entry.get("modified", FILETIME_2004),
                     entry.get("accessed", FILETIME_2004 + 36000000000))
    struct.pack_into("<I", rec, 0x18, entry.get("expires", DOSTIME_2004 + (1 << 9)))
    struct.pack_into("<II", rec, 0x20, size & 0xFFFFFFFF, size >> 32)
    struct.pack_into("<I", rec, 0x2C, entry.get("exempt", 0))
    struct.pack_into("<I", rec, 0x34, offsets["url"])
    struct.pack_into("<BBBB", rec, 0x38, entry.get("dir", 254), 0, 0x10, 0x10)
    struct.pack_into("<III", rec, 0x3C, offsets["file"], entry.get("flags", 1), offsets["headers"])
    headers = entry.get("headers")
    struct.pack_into("<II", rec, 0x48, len(headers) + 1 if headers else 0, offsets["extension"])
    struct.pack_into("<II", rec, 0x50, entry.get("synced", DOSTIME_2004), entry.get("hits", 0))
    struct.pack_into("<I", rec, 0x5C, DOSTIME_2004)
    rec[fixed:fixed + len(texts)] = texts
    d = entry.get("dir", 254)
    if d < len(directories):
        directories[d][1] += 1
    return bytes(rec), size


def redirect_record(url):
    body = url.encode("cp1252") + b"\0"
    blocks = (0x10 + len(body) + BLOCK - 1) // BLOCK
    rec = bytearray(blocks * BLOCK)
    struct.pack_into("<4sI", rec, 0, b"REDR", blocks)
    rec[0x10:0x10 + len(body)] = body
    return bytes(rec)


def build(spec):
    directories = [[name, 0] for name in spec.get("directories", [])]
    data = bytearray(BLOCKS_START + FILE_BLOCKS * BLOCK)
    used = [False] * FILE_BLOCKS

    def place(record, first=None):
        need = len(record) // BLOCK
        start = first
        if start is None:
            start = next(i for i in range(FILE_BLOCKS - need + 1)
                         if not any(used[i:i + need]))
        for i in range(start, start + need):
            used[i] = True
        at = BLOCKS_START + start * BLOCK
        data[at:at + len(record)] = record
        return at

    table = bytearray(HASH_BLOCKS * BLOCK)
    struct.pack_into("<4sIII", table, 0, b"HASH", HASH_BLOCKS, 0, 0)
    for i in range(16, len(table), 8):  # every entry free
        struct.pack_into("<II", table, i, 3, 3)
    hash_at = place(bytes(table), 0)
    cache_size = 0
    for n, entry in enumerate(spec.get("entries", [])):
        if "redirect" in entry:
            at, key = place(redirect_record(entry["redirect"])), ((n + 1) << 6) | 5
        else:
            record, size = url_record(entry, directories)
            at, key = place(record), (n + 1) << 6
            cache_size += size if entry.get("dir", 254) < len(directories) else 0
        struct.pack_into("<II", data, hash_at + 16 + 8 * n, key, at)
    damage = spec.get("damage", {})
    if damage.get("loop"):  # the table names itself as the next one
        struct.pack_into("<I", data, hash_at + 8, hash_at)
    allocated = sum(used)
    struct.pack_into("<28sIIII", data, 0, b"Client UrlCache MMF Ver 5.2\0", len(data), hash_at,
                     FILE_BLOCKS, allocated)
    struct.pack_into("<QQQ", data, 0x30, 0x3200000, cache_size, 0)
    struct.pack_into("<I", data, 0x48, len(directories))
    for i, (name, count) in enumerate(directories):
        struct.pack_into("<I8s", data, 0x4C + 12 * i, count, name.encode("ascii"))
    for i, bit in enumerate(used):
        if bit:
            data[BITMAP + i // 8] |= 1 << (i % 8)
    if "truncate" in damage:
        del data[damage["truncate"]:]
    return bytes(data)


def main(argv):
    if len(argv) != 3:
        sys.exit(__doc__)
    spec = SAMPLE if argv[2] == "--sample" else json.load(open(argv[2]))
    with open(argv[1], "wb") as out:
        out.write(build(spec))


if __name__ == "__main__":
    main(sys.argv)
