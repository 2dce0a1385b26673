#!/usr/bin/env python3
"""Builds binary registry hives ("regf") from regedit exports.

    make_windows_tree.py hive OUT.hive EXPORT.reg KEYROOT [EMPTY]

writes OUT.hive with every key and value of EXPORT.reg (a "Windows Registry Editor
Version 5.00" export, UTF-16 or UTF-8) below KEYROOT (the export's first key, which
becomes the hive's root); the key EMPTY (relative to KEYROOT) is kept without values
or subkeys. The hive starts as an empty regf file made here and is filled
by hivexsh, so the file is laid out by libhivex's writer, not by the code under test.
Keys or values whose names hivexsh cannot take (non-ASCII, line breaks), and values of
more than 2 KB (hivexsh's line limit), are left out and listed on stderr.

    make_windows_tree.py empty OUT.hive

writes an empty hive (the root key alone).

    make_windows_tree.py damage IN.hive OUT.hive truncate|offsets

writes a damaged copy: cut in the middle of its bins, or with the cell offsets of the root
key's lists and of every bin header overwritten.
"""
import struct
import subprocess
import sys
import time


def empty_hive():
    """An empty regf hive: base block, one 4 KiB bin with the root key and one security cell."""
    now = int((time.time() + 11644473600) * 10**7)
    name = b"ROOT"
    nk_size = (4 + 76 + len(name) + 7) & ~7
    sk_off = 0x20 + nk_size
    sd = struct.pack("<BBHIIII", 1, 0, 0x8004, 0, 0, 0, 0)  # self-relative, no DACL
    sk_size = (4 + 20 + len(sd) + 7) & ~7
    nk = struct.pack(
        "<i2sHQIIIIIIIIIIIIIIIHH",
        -nk_size, b"nk", 0x2C, now, 0, 0, 0, 0, 0xFFFFFFFF, 0xFFFFFFFF, 0, 0xFFFFFFFF,
        sk_off, 0xFFFFFFFF, 0, 0, 0, 0, 0, len(name), 0) + name
    nk = nk.ljust(nk_size, b"\0")
    sk = struct.pack("<i2sHIIII", -sk_size, b"sk", 0, sk_off, sk_off, 1, len(sd)) + sd
    sk = sk.ljust(sk_size, b"\0")
    used = 0x20 + nk_size + sk_size
    free = struct.pack("<i", 0x1000 - used).ljust(0x1000 - used, b"\0")
    hbin = struct.pack("<4sIIQQI", b"hbin", 0, 0x1000, 0, now, 0) + nk + sk + free
    base = bytearray(0x1000)
    struct.pack_into("<4sIIQIIIIIII", base, 0, b"regf", 1, 1, now, 1, 3, 0, 1, 0x20, 0x1000, 1)
    set_checksum(base)
    return bytes(base) + hbin


def set_checksum(base):
    """Writes the base block's checksum: the XOR of its first 127 dwords, at offset 508."""
    checksum = 0
    for i in range(127):
        checksum ^= struct.unpack_from("<I", base, 4 * i)[0]
    struct.pack_into("<I", base, 508, checksum)


def read_export(path):
    raw = open(path, "rb").read()
    text = raw.decode("utf-16") if raw[:2] in (b"\xff\xfe", b"\xfe\xff") else raw.decode("utf-8")
    lines, pending = [], ""
    for line in text.replace("\r\n", "\n").split("\n"):
        if pending:
            line = pending + line.lstrip()
            pending = ""
        if line.endswith("\\") and not line.startswith("["):
            pending = line[:-1]
            continue
        lines.append(line)
    return lines


def parse_string(text, i):
    """A quoted string from text[i] (the opening quote); returns (value, index after it)."""
    out = []
    i += 1
    while i < len(text):
        c = text[i]
        if c == "\\" and i + 1 < len(text):
            out.append({"n": "\n", "r": "\r", "0": "\0"}.get(text[i + 1], text[i + 1]))
            i += 2
        elif c == '"':
            return "".join(out), i + 1
        else:
            out.append(c)
            i += 1
    raise ValueError("unterminated string: " + text)


def value_bytes(field):
    """(type, bytes) of a value's right-hand side in regedit form."""
    if field.startswith('"'):
        s, _ = parse_string(field, 0)
        return 1, (s + "\0").encode("utf-16-le")
    if field.startswith("dword:"):
        return 4, struct.pack("<I", int(field[6:], 16))
    if field.startswith("hex"):
        kind, _, data = field.partition(":")
        vtype = 3 if kind == "hex" else int(kind[4:-1], 16)
        return vtype, bytes(int(b, 16) for b in data.replace(" ", "").split(",") if b)
    raise ValueError("unknown value form: " + field)


def hivex_script(lines, keyroot, skipped, emptied=None):
    """hivexsh commands that create every key and value of the export."""
    out = []
    current = None
    values = []
    skip_below = None

    def flush():
        if current is None:
            return
        out.append("cd \\" + current if current else "cd \\")
        out.append("setval %d" % len(values))
        for name, vtype, data in values:
            out.append(name if name else "@")
            out.append("hex:%d:%s" % (vtype, ",".join("%02x" % b for b in data)))

    for line in lines:
        if line.startswith("["):
            flush()
            values = []
            key = line[1:line.rindex("]")]
            if key.lower() != keyroot.lower() and not key.lower().startswith(keyroot.lower() + "\\"):
                current = None
                continue
            rel = key[len(keyroot) + 1:] if len(key) > len(keyroot) else ""
            if skip_below and (rel.lower() + "\\").startswith(skip_below.lower() + "\\"):
                current = None
                continue
            if emptied and rel.lower().startswith(emptied.lower() + "\\"):
                current = None
                continue
            if not rel.isascii() or "\n" in rel:
                skipped.append("key " + key)
                skip_below, current = rel, None
                continue
            if rel:
                parent, _, name = rel.rpartition("\\")
                out.append("cd \\" + parent if parent else "cd \\")
                out.append("add " + name)
            current = rel
        elif current is not None and (line.startswith('"') or line.startswith("@=")):
            if emptied and current.lower() == emptied.lower():
                continue
            if line.startswith("@="):
                name, rest = "", line[2:]
            else:
                name, end = parse_string(line, 0)
                rest = line[end + 1:]
            if not name.isascii() or "\n" in name or "\r" in name or name == "@":
                skipped.append("value %s \\ %s" % (current, name))
                continue
            vtype, data = value_bytes(rest)
            if len(data) > 2048:
                skipped.append("value %s \\ %s (%d bytes)" % (current, name, len(data)))
                continue
            values.append((name, vtype, data))
    flush()
    out.append("commit")
    out.append("exit")
    return "\n".join(out) + "\n"


def make_hive(out_path, export_path, keyroot, emptied=None):
    with open(out_path, "wb") as f:
        f.write(empty_hive())
    skipped = []
    script = hivex_script(read_export(export_path), keyroot, skipped, emptied)
    done = subprocess.run(["hivexsh", "-w", out_path], input=script.encode(),
                          capture_output=True)
    if done.returncode != 0:
        sys.exit("hivexsh failed on %s: %s" % (export_path, done.stderr.decode(errors="replace")))
    for s in skipped:
        print("left out: " + s, file=sys.stderr)


def damage(in_path, out_path, how):
    data = bytearray(open(in_path, "rb").read())
    if how == "truncate":
        data = data[: 0x1000 + (len(data) - 0x1000) // 2 + 123]
    elif how == "offsets":
        root = 0x1000 + struct.unpack_from("<I", data, 36)[0]
        # The root key's subkey list and value list point outside the file.
        struct.pack_into("<I", data, root + 4 + 28, 0x7FFFFFF0)
        struct.pack_into("<I", data, root + 4 + 40, 0x7FFFFFF0)
        # Every bin after the first claims a size that runs past the end.
        off = 0x1000 + struct.unpack_from("<I", data, 0x1000 + 8)[0]
        while off + 12 <= len(data) and data[off:off + 4] == b"hbin":
            size = struct.unpack_from("<I", data, off + 8)[0]
            struct.pack_into("<I", data, off + 8, 0xFFFFF000)
            if size == 0:
                break
            off += size
    else:
        sys.exit("unknown damage " + how)
    open(out_path, "wb").write(data)


if __name__ == "__main__":
    if len(sys.argv) in (5, 6) and sys.argv[1] == "hive":
        make_hive(*sys.argv[2:])
    elif len(sys.argv) == 3 and sys.argv[1] == "empty":
        open(sys.argv[2], "wb").write(empty_hive())
    elif len(sys.argv) == 5 and sys.argv[1] == "damage":
        damage(sys.argv[2], sys.argv[3], sys.argv[4])
    else:
        sys.exit(__doc__)
