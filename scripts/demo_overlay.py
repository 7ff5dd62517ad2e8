#!/usr/bin/env python3
"""The main job's help for the overlay over the game picture.

    demo_overlay.py probe W X Y      reads a W-pixel-wide RGB24 frame from
                                     standard input; exits 0 when the pixel at
                                     (X, Y) has the colour of the floating
                                     panel's ground

The client draws the overlay from the pictures the repository ships in
config/UI/SuspensionImage/ (drawn by draw.py there, whose colours this
probe uses). png() writes the picture the host's control script offers.
"""
import os
import struct
import sys
import zlib

# No bytecode beside the pictures.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "config", "UI",
                                "SuspensionImage"))
from draw import NAVY as PANEL  # noqa: E402  (the panel's ground, opaque)


def png(width, height, pixel):
    """A PNG of pixel(x, y): RGB or RGBA tuples, as the first pixel has."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    rows = bytearray()
    for y in range(height):
        rows.append(0)
        for x in range(width):
            rows += bytes(pixel(x, y))
    head = struct.pack(">IIBBBBB", width, height, 8, 6 if len(pixel(0, 0)) == 4 else 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", head) + chunk(b"IDAT", zlib.compress(bytes(rows))) +
            chunk(b"IEND", b""))


def probe(width, x, y):
    frame = sys.stdin.buffer.read()
    at = (y * width + x) * 3
    if at + 3 > len(frame):
        return 1
    return 0 if all(abs(frame[at + i] - PANEL[i]) <= 12 for i in range(3)) else 1


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "probe":
        return probe(*map(int, sys.argv[2:]))
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
