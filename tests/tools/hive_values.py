#!/usr/bin/env python3
"""Values of one key in one comparable form, one "name<TAB>type<TAB>data" line each, sorted.

    hive_values.py kx FILE      FILE holds "kx reg query KEY" output (UTF-8)
    hive_values.py hivex FILE   FILE holds "hivexget HIVE PATH" output (regedit form)

Strings compare as text (cut at the first NUL), multi-strings as their items, numbers as
numbers, everything else as lower-case hex.
"""
import struct
import sys

TYPES = {"REG_NONE": 0, "REG_SZ": 1, "REG_EXPAND_SZ": 2, "REG_BINARY": 3, "REG_DWORD": 4,
         "REG_DWORD_BIG_ENDIAN": 5, "REG_LINK": 6, "REG_MULTI_SZ": 7, "REG_RESOURCE_LIST": 8,
         "REG_FULL_RESOURCE_DESCRIPTOR": 9, "REG_RESOURCE_REQUIREMENTS_LIST": 10, "REG_QWORD": 11}


def from_bytes(vtype, data):
    if vtype in (1, 2):
        return data.decode("utf-16-le", "surrogatepass").split("\0")[0]
    if vtype == 7:
        items = data.decode("utf-16-le", "surrogatepass").split("\0")
        while items and items[-1] == "":
            items.pop()
        return "|".join(items)
    if vtype == 4 and len(data) == 4:
        return str(struct.unpack("<I", data)[0])
    if vtype == 11 and len(data) == 8:
        return str(struct.unpack("<Q", data)[0])
    return data.hex()


def kx_values(text):
    out = []
    for line in text.splitlines():
        if not line.startswith("    "):
            continue
        name, tname, data = (line[4:].split("    ", 2) + [""])[:3]
        vtype = TYPES[tname] if tname in TYPES else int(tname, 16)
        if vtype in (1, 2):
            value = data
        elif vtype == 7:
            value = "|".join(i for i in data.split("\\0"))
        elif vtype in (4, 11):
            value = str(int(data, 16))
        else:
            value = data.lower()
        out.append((name, vtype, value))
    return out


def unquote(text, i):
    out = []
    i += 1
    while text[i] != '"':
        if text[i] == "\\":
            i += 1
        out.append(text[i])
        i += 1
    return "".join(out), i + 1


def hivex_values(text):
    out = []
    for line in text.splitlines():
        if not line.startswith('"'):
            continue
        name, i = unquote(line, 0)
        name = "(Default)" if name == "@" else name
        field = line[i + 1:]
        if field.startswith('"'):
            vtype, value = 1, unquote(field, 0)[0]
        elif field.startswith("str("):
            vtype = int(field[4:field.index(")")], 16)
            value = unquote(field, field.index('"'))[0]
        elif field.startswith("dword:"):
            vtype, value = 4, str(int(field[6:], 16))
        else:
            kind, _, data = field.partition(":")
            vtype = 3 if kind == "hex" else int(kind[4:-1], 16)
            value = from_bytes(vtype, bytes(int(b, 16) for b in data.split(",") if b))
        out.append((name, vtype, value))
    return out


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] not in ("kx", "hivex"):
        sys.exit(__doc__)
    text = open(sys.argv[2], encoding="utf-8", errors="surrogateescape").read()
    values = kx_values(text) if sys.argv[1] == "kx" else hivex_values(text)
    for name, vtype, value in sorted(values):
        print("%s\t%d\t%s" % (name, vtype, value))
