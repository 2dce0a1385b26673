#!/usr/bin/env python3
"""Writes small shortcut (.lnk) files in the published Shell Link layout.

make_lnk.py OUTDIR            the test set, plus OUTDIR/cases.tsv: file, whether lnkinfo
                              must read the same ("agree") or not ("ours"), the target
make_lnk.py --local PATH FILE one shortcut to a local path (for planting samples)
"""
import struct
import sys

CLSID = bytes.fromhex("0114020000000000c000000000000046")
HAS_ID_LIST, HAS_LINK_INFO, HAS_NAME, HAS_ARGUMENTS, IS_UNICODE = 0x01, 0x02, 0x04, 0x20, 0x80
MAX_SHORTCUT = 0x20000


def header(flags):
    # size, class id, flags, attributes (archive), three times, size, icon, show, hot key
    return (struct.pack("<I", 0x4C) + CLSID + struct.pack("<II", flags, 0x20) + bytes(24) +
            struct.pack("<IiIH", 0, 0, 1, 0) + bytes(10))


def id_list():
    # One made-up item (a root "my computer" entry) and the terminator.
    item = bytes.fromhex("1f50e04fd020ea3a6910a2d808002b30309d")
    body = struct.pack("<H", len(item) + 2) + item + b"\0\0"
    return struct.pack("<H", len(body)) + body


def link_info(local=None, net=None, suffix=b"", net_at=0x14):
    """Local base path (bytes), or a network share (net name bytes, net_at bytes into its
    structure) with a path suffix."""
    head_size = 0x1C
    parts = b""
    if local is not None:
        volume = struct.pack("<IIII", 0x11, 3, 0x12345678, 0x10) + b"\0"
        volume_at = head_size
        base_at = volume_at + len(volume)
        suffix_at = base_at + len(local) + 1
        parts = volume + local + b"\0" + b"\0"
        fields = (1, volume_at, base_at, 0, suffix_at)
    else:
        wide = b""
        if net_at > 0x14:
            # A later net name comes with the offsets of its UTF-16 copy and device name.
            wide = net.decode("cp1252").encode("utf-16-le") + b"\0\0"
            extra = struct.pack("<II", net_at + len(net) + 1, 0) + bytes(net_at - 0x1C)
        else:
            extra = b""
        cnrl = struct.pack("<IIIII", net_at + len(net) + 1 + len(wide), 0, net_at, 0, 0x20000)
        cnrl += extra + net + b"\0" + wide
        cnrl_at = head_size
        suffix_at = cnrl_at + len(cnrl)
        parts = cnrl + suffix + b"\0"
        fields = (2, 0, 0, cnrl_at, suffix_at)
    size = head_size + len(parts)
    return struct.pack("<IIIIIII", size, head_size, *fields) + parts


def unicode_string(text):
    data = text.encode("utf-16-le")
    return struct.pack("<H", len(text)) + data


def shortcut(info=None, ids=False, name=None, args=None):
    flags = IS_UNICODE
    flags |= HAS_ID_LIST if ids else 0
    flags |= HAS_LINK_INFO if info is not None else 0
    flags |= HAS_NAME if name is not None else 0
    flags |= HAS_ARGUMENTS if args is not None else 0
    out = header(flags)
    if ids:
        out += id_list()
    if info is not None:
        out += info
    if name is not None:
        out += unicode_string(name)
    if args is not None:
        out += unicode_string(args)
    return out + bytes(4)  # the terminal extra-data block


def padded(data, size):
    # An extra-data block of an unknown signature fills the file up to size.
    filler = size - len(data)
    return data[:-4] + struct.pack("<II", filler, 0xA0000099) + bytes(filler - 8) + bytes(4)


def cases():
    local = shortcut(link_info(local=b"C:\\Program Files\\Spy\\spy.exe"), name="Spy", args="/min")
    yield "local.lnk", local, "C:\\Program Files\\Spy\\spy.exe", "agree"
    yield ("idlist.lnk", shortcut(link_info(local=b"C:\\WINDOWS\\notepad.exe"), ids=True),
           "C:\\WINDOWS\\notepad.exe", "agree")
    yield ("network.lnk",
           shortcut(link_info(net=b"\\\\SERVER\\share", suffix=b"tools\\spy.exe")),
           "\\\\SERVER\\share\\tools\\spy.exe", "agree")
    yield ("netoffset.lnk",
           shortcut(link_info(net=b"\\\\NAS\\x", suffix=b"y.exe", net_at=0x1C)),
           "\\\\NAS\\x\\y.exe", "agree")
    yield ("ansi.lnk", shortcut(link_info(local=b"C:\\Caf\xe9\\x.exe")),
           "C:\\Caf\u00e9\\x.exe", "agree")
    yield "noinfo.lnk", shortcut(ids=True, name="nothing"), "", "agree"
    yield "limit.lnk", padded(local, MAX_SHORTCUT), "C:\\Program Files\\Spy\\spy.exe", "agree"
    # Refused here, read by lnkinfo: one byte over the size limit, a 261-character path.
    yield "over.lnk", padded(local, MAX_SHORTCUT + 1), "", "ours"
    yield ("long.lnk", shortcut(link_info(local=b"C:\\" + b"a" * 258)), "", "ours")
    # Damaged files give no target; lnkinfo refuses them or reads what it can.
    cut = shortcut(link_info(local=b"C:\\x.exe"))
    yield "cut.lnk", cut[:76 + 12], "", "ours"
    outside = bytearray(cut)
    struct.pack_into("<I", outside, 76 + 16, 0x7FFFFFF0)
    yield "outside.lnk", bytes(outside), "", "ours"


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--local":
        with open(sys.argv[3], "wb") as f:
            f.write(shortcut(link_info(local=sys.argv[2].encode("cp1252"))))
        return
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    out = sys.argv[1]
    with open(out + "/cases.tsv", "w", encoding="utf-8") as manifest:
        for name, data, target, compare in cases():
            with open(out + "/" + name, "wb") as f:
                f.write(data)
            manifest.write("%s\t%s\t%s\n" % (name, compare, target))


if __name__ == "__main__":
    main()
