#!/usr/bin/env python3
"""Wraps a PNG of at most 256 x 256 pixels into a Windows icon file.

An icon entry may hold a PNG as it is (Windows Vista and later), so the
committed application icon needs no second copy in another format.
usage: png-to-ico.py icon.png icon.ico
"""
import struct
import sys


def main():
    source, target = sys.argv[1], sys.argv[2]
    with open(source, "rb") as f:
        png = f.read()
    if png[:8] != b"\x89PNG\r\n\x1a\n" or png[12:16] != b"IHDR":
        sys.exit(f"{source} is not a PNG file")
    width, height = struct.unpack(">II", png[16:24])
    if width > 256 or height > 256:
        sys.exit(f"{source} is {width} x {height}; an icon holds at most 256 x 256")
    # ICONDIR, one ICONDIRENTRY (0 stands for 256), then the image itself.
    header = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", width % 256, height % 256, 0, 0, 1, 32, len(png), 6 + 16)
    with open(target, "wb") as f:
        f.write(header + entry + png)


if __name__ == "__main__":
    main()
