#!/usr/bin/env python3
"""Independent peer for the control-message tests: builds every client
message and a set of host messages with struct, and the Base64 variant with
the standard library, and prints one line per case:

    c2s <name> <hex>        a message the client builds
    s2c <name> <hex>        a message from the host
    b64 <hex of bytes> <text>

With "--corpus FOLDER" it writes the host messages as files instead.
"""
import base64
import struct


def be16(v):
    return struct.pack(">H", v & 0xFFFF)


def c2s():
    out = {}
    out["key_down"] = struct.pack(">HBBBBBHIIH", 19, 1, 0, 1, 0, 1, 0x28, 13, 0, 0x1001)
    out["key_up"] = struct.pack(">HBBBBBHIIH", 19, 1, 0, 0, 0, 0, 0x1E5, 0x40000052, 0, 0)
    out["button"] = struct.pack(">HBBBBHHHI", 16, 2, 2, 1, 3, 0, 960, 540, 0)
    out["motion"] = struct.pack(">HBBBBBBHHhh", 16, 3, 0, 0, 0, 0x05, 1, 100, 200, -5, 7)
    out["wheel"] = struct.pack(">HBBBBBBhhI", 16, 4, 0, 0, 0, 0, 0, -1, 1, 0)
    out["textinput"] = struct.pack(">HBBIIIII", 504, 7, 0, 0, 0x20AC, 1, 0, 0) + bytes(480)
    payload = bytes(i % 251 for i in range(480))
    out["command480"] = struct.pack(">HBBIIIII", 504, 33, 0, 1, 2, 0xFFFFFFFF, 0x01020304, 0) + payload
    out["stream1"] = struct.pack(">HBB", 5, 0xFD, 0) + b"\x07"
    out["stream124"] = struct.pack(">HBB", 128, 0xFD, 0) + bytes(range(124))
    out["bitrate6000"] = struct.pack(">HBB", 10, 0xFD, 0) + struct.pack("<HI", 777, 6000)
    out["sys_empty"] = struct.pack(">HBB", 4, 0xFE, 3)
    out["sys_framerate"] = struct.pack(">HBBB", 5, 0xFE, 4, 60)
    out["sys_netreport"] = struct.pack(">HBB6I", 28, 0xFE, 2, 1, 2, 0x7FFFFFFF, 0x80000000, 0xDEADBEEF, 0)

    def clip(text):
        cut = text[:500].decode("utf-8", "ignore").encode("utf-8")
        body = struct.pack("<I", len(cut)) + cut
        return struct.pack(">HBB", 510, 13, 0) + body + bytes(510 - 4 - len(body))

    out["clip_hello"] = clip(b"hello")
    out["clip_700"] = clip(bytes(65 + i % 26 for i in range(700)))
    out["clip_euro_at_500"] = clip(b"a" * 499 + "\u20ac".encode() + b"tail")
    out["clip_emoji_at_500"] = clip(b"a" * 498 + "\U0001F600".encode() + b"tail")

    def title(text):
        cut = text[:512].decode("utf-8", "ignore").encode("utf-8")
        body = struct.pack("<I", len(cut)) + cut
        return struct.pack(">HBB", 522, 19, 0) + body + bytes(522 - 4 - len(body))

    out["title"] = title(b"Game 0 1280x720")
    out["title_long"] = title(b"t" * 511 + "\u00e9".encode() + b"x" * 100)

    def launcher(code, text):
        return (struct.pack(">HBB", 504, 35, 0) + bytes(20) + struct.pack("<i", code)
                + text.ljust(256, b"\0") + bytes(504 - 284))

    out["start_encode"] = struct.pack(">HBB", 504, 33, 0) + struct.pack("<II", 1, 1) + bytes(504 - 12)
    out["stop_encode"] = struct.pack(">HBB", 504, 32, 0) + struct.pack("<II", 1, 1) + bytes(504 - 12)
    out["launcher0"] = launcher(0, b"")
    out["launcher7"] = launcher(7, b"recharge")
    return out


def s2c():
    out = {}
    out["openurl"] = struct.pack(">HBB", 40, 5, 0) + bytes(20) + b"https://example.org/\0"
    out["textinput"] = struct.pack(">HBB4I", 20, 6, 0, 1, 300, 400, 0)
    out["warp"] = struct.pack(">HBB", 12, 8, 0) + bytes(4) + struct.pack("<HH", 0x0580, 5)
    out["showcursor"] = struct.pack(">HBBB", 5, 10, 0, 1)
    out["setcursor"] = struct.pack(">HBBH", 6, 11, 0, 64)
    out["dyncursor"] = struct.pack(">HBB", 20, 12, 0) + struct.pack("<IHBB", 8, 3, 1, 2) + bytes(range(8))
    out["clipboard"] = struct.pack(">HBB", 16, 13, 0) + struct.pack("<I", 5) + "中文".encode("gb18030") + b"\0"
    out["settitle"] = struct.pack(">HBB", 17, 14, 0) + struct.pack("<I", 9) + b"New title"
    out["resize"] = (struct.pack(">HBB", 44, 17, 0) + struct.pack("<I", 1025) + bytes(4)
                     + struct.pack("<Q", 0x0102030405060708) + bytes(16) + struct.pack("<I", 3) + bytes(4))
    out["game_other"] = struct.pack(">HBB", 44, 17, 0) + struct.pack("<I", 7) + bytes(32) + struct.pack("<I", 99)
    out["streaming_rsp"] = struct.pack(">HB", 11, 18) + struct.pack("<II", 1026, 0xFFFFFFFE)
    out["sendimport"] = struct.pack(">HBB", 14, 22, 0) + struct.pack("<I", 6) + "导入".encode("gb18030") + b"\0\0"
    out["opendir"] = struct.pack(">HBB", 35, 26, 0) + bytes(20) + b"save\\slot1\0"
    stats = bytearray(262)
    stats[0:4] = struct.pack(">HBB", 262, 28, 0)
    struct.pack_into("<QiiiiII", stats, 4, 1700000000123, 20, 50, 10, 30, 7, 4242)
    stats[52:52 + 6] = b"1.2.3\0"
    stats[72:72 + 5] = b"user\0"
    stats[108:108 + 4] = b"zq5\0"
    stats[144:144 + 7] = b"task-9\0"
    struct.pack_into("<IHdI", stats, 244, 8000, 0, 12.5, 0)
    out["statistics"] = bytes(stats)
    out["swapmouse"] = struct.pack(">HBBB", 5, 29, 0, 1)
    pic = bytearray(721)
    pic[0:4] = struct.pack(">HBB", 721, 30, 0)
    pic[7:7 + 6] = b"10080\0"
    pic[19:19 + 9] = b"YWJjZA==\0"
    pic[209:209 + 9] = b"pics\\a.png"[:9]
    out["savepicture"] = bytes(pic)
    out["postquit"] = struct.pack(">HBB", 8, 36, 0) + struct.pack("<i", -3)
    out["resource"] = struct.pack(">HBB", 30, 37, 0) + struct.pack("<II", 2, 5) + bytes(12) + b"bob\0\0\0"
    out["voice"] = struct.pack(">HBB", 868, 150, 0) + bytes(i % 256 for i in range(864))
    out["ignored9"] = struct.pack(">HBB", 8, 9, 0) + bytes(4)
    # The size field claims far more than arrived.
    out["lying_size"] = struct.pack(">HBB", 0xFFFF, 13, 0) + struct.pack("<I", 0xFFFFFFFF) + b"ab"
    return out


def b64():
    cases = [b"", b"a", b"ab", b"abc", b"\xff\xff\xff", b"\xfb\xef\xbe", bytes(range(256)), b"\x00\x3f"]
    return [(c.hex(), base64.b64encode(c, altchars=b"+-").decode()) for c in cases]


def write_corpus(folder):
    """One file per host message, as seeds for the host-message fuzz target."""
    import os
    os.makedirs(folder, exist_ok=True)
    for name, msg in s2c().items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(msg)


if __name__ == "__main__":
    import sys
    if len(sys.argv) == 3 and sys.argv[1] == "--corpus":
        write_corpus(sys.argv[2])
        sys.exit(0)
    for name, msg in c2s().items():
        print("c2s", name, msg.hex())
    for name, msg in s2c().items():
        print("s2c", name, msg.hex())
    for raw, text in b64():
        print("b64", raw or "-", text or "-")
