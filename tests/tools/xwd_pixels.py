#!/usr/bin/env python3
"""Reads a window dump made by xwd (24- or 32-bit pixels):

    xwd_pixels.py FILE pixel X Y             prints the pixel's "R G B"
    xwd_pixels.py FILE dark X0 Y0 X1 Y1      prints how many pixels of the box (ends
                                             excluded) are dark (R+G+B below 250)
"""
import struct
import sys


def load(path):
    data = open(path, "rb").read()
    h = struct.unpack(">25I", data[:100])
    header_size, width, height, byte_order = h[0], h[4], h[5], h[7]
    bytes_per_pixel, bytes_per_line, masks, colours = h[11] // 8, h[12], h[14:17], h[19]
    start = header_size + colours * 12

    def shift(mask):
        return (mask & -mask).bit_length() - 1

    def pixel(x, y):
        if not (0 <= x < width and 0 <= y < height):
            sys.exit(f"pixel {x},{y} outside the {width}x{height} dump")
        at = start + y * bytes_per_line + x * bytes_per_pixel
        v = int.from_bytes(data[at:at + bytes_per_pixel], "little" if byte_order == 0 else "big")
        return tuple((v & m) >> shift(m) for m in masks)

    return pixel


def main():
    pixel = load(sys.argv[1])
    what, numbers = sys.argv[2], [int(a) for a in sys.argv[3:]]
    if what == "pixel":
        print("%d %d %d" % pixel(*numbers))
    elif what == "dark":
        x0, y0, x1, y1 = numbers
        print(sum(1 for y in range(y0, y1) for x in range(x0, x1) if sum(pixel(x, y)) < 250))
    else:
        sys.exit(f"unknown request {what}")


if __name__ == "__main__":
    main()
