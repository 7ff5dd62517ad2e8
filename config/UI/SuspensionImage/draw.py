#!/usr/bin/env python3
"""Draws the overlay's pictures into the folder this script lives in.

    python3 draw.py [FOLDER]

The client reads them from ./config/UI/SuspensionImage/ below its working
folder: the floating button and its panel, the alerts and toasts, and the
controls they are made of. Flat shapes, edges smoothed by sampling each
pixel 4 x 4 times; Python 3's standard library only (PNG through zlib), and
the same bytes on every run. Each picture is no larger than the frame its
view gives it, so it is drawn at its own size (the client centres a picture
and only ever scales it down).
"""
import math
import os
import struct
import sys
import zlib

SAMPLES = 4

# Colours (red, green, blue).
TEAL = (38, 166, 154)
TEAL_LIGHT = (72, 198, 184)
TEAL_DARK = (24, 128, 118)
NAVY = (34, 42, 60)  # the panel's ground; scripts/demo_overlay.py probes it
NAVY_EDGE = (72, 88, 118)
NAVY_DEEP = (22, 28, 42)
WHITE = (255, 255, 255)
PAPER = (247, 248, 250)
PAPER_EDGE = (212, 218, 226)
GOLD = (216, 172, 64)
GOLD_LIGHT = (236, 196, 92)
GOLD_DARK = (178, 138, 42)


# ---- shapes: signed distances in pixels (negative inside) ------------------

def box(cx, cy, hw, hh, radius):
    """A rectangle centred on (cx, cy), half sizes hw x hh, round corners."""
    def d(x, y):
        qx = abs(x - cx) - hw + radius
        qy = abs(y - cy) - hh + radius
        outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
        return outside + min(max(qx, qy), 0.0) - radius
    return d


def disc(cx, cy, r):
    return lambda x, y: math.hypot(x - cx, y - cy) - r


def stroke(points, width):
    """A line through the points, width pixels thick, round ends."""
    segments = list(zip(points, points[1:]))

    def d(x, y):
        best = float("inf")
        for (ax, ay), (bx, by) in segments:
            vx, vy = bx - ax, by - ay
            t = max(0.0, min(1.0, ((x - ax) * vx + (y - ay) * vy) / (vx * vx + vy * vy)))
            best = min(best, math.hypot(x - ax - t * vx, y - ay - t * vy))
        return best - width / 2
    return d


def union(*shapes):
    return lambda x, y: min(s(x, y) for s in shapes)


def ring(shape, width):
    """The band of the given width just inside the shape's edge."""
    return lambda x, y: max(shape(x, y), -(shape(x, y) + width))


# ---- drawing ----------------------------------------------------------------

def render(width, height, layers):
    """layers: (shape, colour, alpha) painted in order over transparency."""
    rows = bytearray()
    offsets = [(i + 0.5) / SAMPLES for i in range(SAMPLES)]
    for y in range(height):
        rows.append(0)  # no filter
        for x in range(width):
            r = g = b = a = 0.0
            for shape, colour, alpha in layers:
                # Distances grow at most one per pixel: a pixel whose centre
                # lies farther than half its diagonal from the edge is whole.
                centre = shape(x + 0.5, y + 0.5)
                if centre > 0.75:
                    continue
                if centre < -0.75:
                    inside = SAMPLES * SAMPLES
                else:
                    inside = sum(1 for oy in offsets for ox in offsets if shape(x + ox, y + oy) <= 0)
                if inside == 0:
                    continue
                cover = alpha * inside / (SAMPLES * SAMPLES)
                # "over", premultiplied
                r = colour[0] * cover + r * (1 - cover)
                g = colour[1] * cover + g * (1 - cover)
                b = colour[2] * cover + b * (1 - cover)
                a = cover + a * (1 - cover)
            if a > 0:
                rows += bytes((round(r / a), round(g / a), round(b / a), round(a * 255)))
            else:
                rows += bytes(4)
    return png(width, height, bytes(rows))


def png(width, height, rows):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    head = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", head) + chunk(b"IDAT", zlib.compress(rows, 9)) +
            chunk(b"IEND", b""))


# ---- the pictures -----------------------------------------------------------

def floating_button(edge, ground, edge_width):
    """96 x 96, centred in the 150-point button: a light disc with a teal
    edge, under the black latency text."""
    outer = disc(48, 48, 46)
    return render(96, 96, [(outer, ground, 1.0), (ring(outer, edge_width), edge, 1.0)])


def fold_icon():
    """32 x 32, in the button while the panel shows: a teal disc with a
    chevron pointing back."""
    return render(32, 32, [(disc(16, 16, 15), TEAL, 1.0),
                           (stroke([(18.5, 9), (12, 16), (18.5, 23)], 3.2), WHITE, 1.0)])


def panel():
    """388 x 110: the panel's ground with a fine lighter edge."""
    shape = box(194, 55, 194, 55, 14)
    return render(388, 110, [(shape, NAVY_EDGE, 1.0), (box(194, 55, 193, 54, 13), NAVY, 1.0)])


def coin_ground():
    """169 x 21 (its frame is 169.5 x 21.5): a dark pill behind the balance."""
    return render(169, 21, [(box(84.5, 10.5, 84.5, 10.5, 10.5), NAVY_DEEP, 1.0)])


def cloud():
    """30 x 22: a white cloud."""
    shape = union(disc(10, 14, 6.5), disc(16, 10, 7.5), disc(22, 14, 6.5), box(16, 16.5, 10, 4, 4))
    return render(30, 22, [(shape, WHITE, 1.0)])


def recharge(ground):
    """33 x 20: a gold pill with a plus."""
    plus = union(stroke([(16.5, 5.5), (16.5, 14.5)], 2.4), stroke([(12, 10), (21, 10)], 2.4))
    return render(33, 20, [(box(16.5, 10, 16.5, 10, 10), ground, 1.0), (plus, WHITE, 1.0)])


def back(colour):
    """20 x 26 (its frame is 20.5 x 26): a chevron folding the panel away."""
    return render(20, 26, [(stroke([(13.5, 6), (6.5, 13), (13.5, 20)], 3.2), colour, 1.0)])


def dialog(width, height):
    """A light card with a fine edge and a teal band on top."""
    outer = box(width / 2, height / 2, width / 2, height / 2, 16)
    inner = box(width / 2, height / 2, width / 2 - 1, height / 2 - 1, 15)
    band = lambda x, y: max(inner(x, y), y - 5)
    return render(width, height, [(outer, PAPER_EDGE, 1.0), (inner, PAPER, 1.0), (band, TEAL, 1.0)])


def check_box(ticked):
    """19 x 17: a box at the left of the radio button's title."""
    shape = box(8, 8.5, 6.5, 6.5, 2.5)
    if not ticked:
        return render(19, 17, [(shape, (150, 158, 168), 1.0), (box(8, 8.5, 5.2, 5.2, 1.5), WHITE, 1.0)])
    tick = stroke([(4.8, 8.8), (7.2, 11.2), (11.4, 5.8)], 1.9)
    return render(19, 17, [(shape, TEAL, 1.0), (tick, WHITE, 1.0)])


def dialog_button(ground, edge):
    """120 x 29 (its frame is 120.5 x 29): a pill under a centred title."""
    outer = box(60, 14.5, 60, 14.5, 14.5)
    return render(120, 29, [(outer, edge, 1.0), (box(60, 14.5, 59, 13.5, 13.5), ground, 1.0)])


PICTURES = {
    # the floating button and its panel
    "悬浮按钮.png": lambda: floating_button(TEAL, PAPER, 5),
    "悬浮按钮高亮.png": lambda: floating_button(TEAL_LIGHT, WHITE, 6),
    "icon.png": fold_icon,
    "弹出框底板.png": panel,
    "霁币背景.png": coin_ground,
    "云彩.png": cloud,
    "充值按钮普通.png": lambda: recharge(GOLD),
    "充值按钮高亮.png": lambda: recharge(GOLD_LIGHT),
    "充值按钮点击.png": lambda: recharge(GOLD_DARK),
    "back_normal.png": lambda: back((176, 186, 204)),
    "back_highlight.png": lambda: back(WHITE),
    "back_down.png": lambda: back((124, 134, 154)),
    # alerts and toasts
    "弹框背景.png": lambda: dialog(576, 144),
    "bg_msg.png": lambda: dialog(505, 276),
    "未选中.png": lambda: check_box(False),
    "已选中.png": lambda: check_box(True),
    "弹窗按钮普通.png": lambda: dialog_button((228, 236, 240), (190, 204, 210)),
    "弹窗按钮高亮.png": lambda: dialog_button((240, 247, 248), TEAL_LIGHT),
    "弹窗按钮点击.png": lambda: dialog_button((206, 218, 224), TEAL_DARK),
    "金色按钮普通.png": lambda: dialog_button((246, 226, 170), (214, 176, 96)),
    "金色按钮高亮.png": lambda: dialog_button((252, 236, 192), GOLD),
    "金色按钮点击.png": lambda: dialog_button((232, 206, 140), GOLD_DARK),
}


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    os.makedirs(folder, exist_ok=True)
    for name, draw in PICTURES.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(draw())
    return 0


if __name__ == "__main__":
    sys.exit(main())
