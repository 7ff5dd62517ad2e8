#!/usr/bin/env python3
"""The main job's help for the overlay over the game picture.

    demo_overlay.py pictures DIR     writes stand-in pictures for the floating
                                     button, its panel and the dialogs into DIR
    demo_overlay.py probe W X Y      reads a W-pixel-wide RGB24 frame from
                                     standard input; exits 0 when the pixel at
                                     (X, Y) has the panel's colour

The client draws the overlay from pictures in
./config/UI/SuspensionImage/ below its working folder and draws nothing
for a missing one; the job gives it plain shapes so the floating button,
its panel and the toasts show.
"""
import os
import struct
import sys
import zlib

# The panel's ground, opaque so that a probe finds it exactly.
PANEL = (40, 56, 92, 255)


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


def rounded(width, height, colour, radius):
    """A rectangle with round corners (an ellipse when the radius is half the size)."""
    def pixel(x, y):
        cx = min(max(x + 0.5, radius), width - radius)
        cy = min(max(y + 0.5, radius), height - radius)
        inside = (x + 0.5 - cx) ** 2 + (y + 0.5 - cy) ** 2 <= radius * radius
        return colour if inside else (0, 0, 0, 0)
    return png(width, height, pixel)


def ring(size, fill, edge):
    """The floating button: a disc with a light edge."""
    r = size / 2

    def pixel(x, y):
        d = ((x + 0.5 - r) ** 2 + (y + 0.5 - r) ** 2) ** 0.5
        if d > r * 0.62:
            return (0, 0, 0, 0)
        return edge if d > r * 0.54 else fill
    return png(size, size, pixel)


def pictures(folder):
    os.makedirs(folder, exist_ok=True)
    shapes = {
        "悬浮按钮.png": ring(150, (30, 150, 140, 255), (235, 240, 240, 255)),
        "悬浮按钮高亮.png": ring(150, (40, 190, 175, 255), (255, 255, 255, 255)),
        "icon.png": rounded(32, 32, (255, 255, 255, 255), 6),
        "弹出框底板.png": rounded(388, 110, PANEL, 14),
        "霁币背景.png": rounded(170, 22, (20, 28, 48, 255), 11),
        "云彩.png": rounded(30, 22, (240, 240, 250, 255), 11),
        "充值按钮普通.png": rounded(33, 20, (220, 180, 40, 255), 6),
        "充值按钮高亮.png": rounded(33, 20, (245, 205, 70, 255), 6),
        "充值按钮点击.png": rounded(33, 20, (180, 140, 20, 255), 6),
        "back_normal.png": rounded(20, 26, (150, 160, 180, 255), 4),
        "back_highlight.png": rounded(20, 26, (190, 200, 220, 255), 4),
        "back_down.png": rounded(20, 26, (110, 120, 140, 255), 4),
        # toasts and alerts: light grounds under their dark texts
        "弹框背景.png": rounded(576, 144, (236, 240, 246, 245), 16),
        "bg_msg.png": rounded(505, 276, (236, 240, 246, 245), 16),
        "未选中.png": rounded(19, 17, (150, 155, 165, 255), 3),
        "已选中.png": rounded(19, 17, (40, 130, 200, 255), 3),
        "弹窗按钮普通.png": rounded(121, 29, (200, 208, 220, 255), 8),
        "弹窗按钮高亮.png": rounded(121, 29, (215, 222, 235, 255), 8),
        "弹窗按钮点击.png": rounded(121, 29, (170, 178, 190, 255), 8),
        "金色按钮普通.png": rounded(121, 29, (220, 180, 40, 255), 8),
        "金色按钮高亮.png": rounded(121, 29, (245, 205, 70, 255), 8),
        "金色按钮点击.png": rounded(121, 29, (180, 140, 20, 255), 8),
    }
    for name, data in shapes.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


def probe(width, x, y):
    frame = sys.stdin.buffer.read()
    at = (y * width + x) * 3
    if at + 3 > len(frame):
        return 1
    return 0 if all(abs(frame[at + i] - PANEL[i]) <= 12 for i in range(3)) else 1


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "pictures":
        pictures(sys.argv[2])
        return 0
    if len(sys.argv) == 5 and sys.argv[1] == "probe":
        return probe(*map(int, sys.argv[2:]))
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
