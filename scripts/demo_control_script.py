#!/usr/bin/env python3
"""The main job's host control script, and the files it hands the client.

    demo_control_script.py --files DIR --account NAME [--http-port N] > SCRIPT

Writes DIR/demo-save.dat (the game file the host exports, as sent) and,
with --http-port, a small PNG into DIR/served/ under the name the picture
offer asks for; prints the loopback host's control script. The script
waits for the client's window, sets its title, puts a text on its
clipboard, exports the game file (host message 20: open, data in pieces,
close) to userdata/<title folder>/ACCOUNT/ and offers the picture (host
message 34) from the HTTP server at --http-port on the stream's server
address, for userdata/<title folder>/screenshot/.
"""
import argparse
import base64
import os
import struct
import sys

# The overlay's stand-in pictures come from the same small PNG writer.
from demo_overlay import png

TITLE = "CloudGameTQ8 - demo title from the host"
CLIPBOARD = "clipboard text from the loopback host"
SAVE_NAME = "demo-save.dat"
PICTURE_NAME = "demo-picture.png"
PICTURE_FOLDER = "userdata\\screenshot"
# A raw script line carries at most 1024 bytes; an export message has a
# 231-byte head before its data.
PIECE = 700


def put(m, offset, text, room):
    # NUL-terminated inside its field.
    raw = text.encode()[:room - 1]
    m[offset:offset + len(raw)] = raw


def export(state, name, account, flags, data=b""):
    m = bytearray(231 + len(data))
    struct.pack_into(">H", m, 0, len(m))
    m[2] = 20
    m[4] = state
    struct.pack_into("<H", m, 5, len(data))
    put(m, 7, name, 96)
    put(m, 103, account, 97)
    struct.pack_into(">I", m, 200, flags)
    m[231:] = data
    return bytes(m)


def picture_offer(port, remote, folder):
    m = bytearray(721)
    struct.pack_into(">H", m, 0, len(m))
    m[2] = 34
    put(m, 7, str(port), 12)
    put(m, 19, remote, 190)
    put(m, 209, folder, 512)
    return bytes(m)


def picture(width=160, height=90):
    return png(width, height, lambda x, y: (x * 255 // width, y * 255 // height, 160))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--files", required=True)
    parser.add_argument("--account", required=True)
    parser.add_argument("--http-port", type=int, default=0)
    args = parser.parse_args()
    os.makedirs(args.files, exist_ok=True)

    # A game save: a few pieces of bytes that are the same on every run.
    save = bytes((i * 131 + (i >> 8) * 7) & 255 for i in range(2000))
    with open(os.path.join(args.files, SAVE_NAME), "wb") as f:
        f.write(save)

    lines = ["# the main job's control script", "wait 1500",
             "title " + TITLE, "clipboard " + CLIPBOARD]
    flags = 2 | 4  # userdata\<title folder>\ and the account below it
    pieces = [save[at:at + PIECE] for at in range(0, len(save), PIECE)]
    for state, data in [(0, b"")] + [(1, p) for p in pieces] + [(2, b"")]:
        lines.append("raw " + export(state, SAVE_NAME, args.account, flags, data).hex())

    if args.http_port:
        # The server serves the file under the name's file-body Base64
        # ('-' for '/'); the offer carries that text in standard Base64.
        served = base64.b64encode(PICTURE_NAME.encode()).decode().replace("/", "-")
        os.makedirs(os.path.join(args.files, "served"), exist_ok=True)
        with open(os.path.join(args.files, "served", served), "wb") as f:
            f.write(picture())
        remote = base64.b64encode(served.encode()).decode()
        lines.append("raw " + picture_offer(args.http_port, remote, PICTURE_FOLDER).hex())
    print("\n".join(lines))
    return 0


if __name__ == "__main__":
    sys.exit(main())
