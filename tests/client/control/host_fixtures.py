#!/usr/bin/env python3
"""Independent peer for the host-message handler tests: builds messages as
the game host sends them, with struct and Python's gb18030 codec, and
prints one line per fixture:

    <name> <hex>

With "--corpus FOLDER" it writes each fixture as a file instead (the fuzz
seeds)."""
import os
import struct
import sys


def msg(kind, body, sub=0):
    return struct.pack(">HBB", 4 + len(body), kind, sub) + body


def at24(kind, text):
    # Command layout: four words, then the text at byte 24.
    return msg(kind, bytes(20) + text + b"\x00")


def sized_text(kind, text):
    # A little-endian length (counting the NUL) at 4, the text at 8.
    return msg(kind, struct.pack("<I", len(text) + 1) + text + b"\x00")


def gb(text):
    return text.encode("gb18030")


def statistics(send_ms, index, pid=4242, kbps=8000, balance=12.5):
    body = struct.pack("<QiiiiiI", send_ms, index, 30, 10, 20, 7, pid)
    body += bytes(52 - 4 - len(body))
    body += b"1.2.3".ljust(20, b"\x00") + b"player".ljust(36, b"\x00") + b"zq5text".ljust(36, b"\x00")
    body += b"task".ljust(100, b"\x00")
    body += struct.pack("<I", kbps) + b"\x00\x00" + struct.pack("<d", balance)
    return msg(28, body)


def save_picture(kind):
    body = bytes(3) + b"8080".ljust(12, b"\x00") + b"cmVtb3Rl".ljust(190, b"\x00")
    body += gb("userdata\\pic\\a.png").ljust(721 - 209, b"\x00")
    return msg(kind, body)


def fixtures(send_ms):
    f = {}
    f["url_https"] = at24(5, b"https://example.com/pay?x=1")
    f["url_http_upper"] = at24(5, b"HTTP://EXAMPLE.COM/")
    f["url_file"] = at24(5, b"file:///etc/passwd")
    f["url_javascript"] = at24(5, b"javascript:alert(1)")
    f["url_option"] = at24(5, b"--help")
    f["textinput_rect"] = msg(6, struct.pack(">IIII", 1, 100, 0xFFFFFFFB, 0))
    f["textinput_on"] = msg(6, struct.pack(">IIII", 0, 1, 0, 0))
    f["warp_5"] = msg(8, struct.pack("<IHH", 0, 5, 6))
    f["warp_1408"] = msg(8, struct.pack("<IHH", 0, 0x0580, 0x0300))
    f["warp_swapped"] = msg(8, struct.pack("<IHH", 0, 0x8007, 0x3804))
    f["showcursor_off"] = msg(10, b"\x00")
    f["setcursor_64"] = msg(11, struct.pack(">H", 64))
    f["setcursor_65"] = msg(11, struct.pack(">H", 65))
    f["dyncursor"] = msg(12, struct.pack("<IHBB", 3, 7, 0, 2) + b"abc")
    f["clipboard"] = sized_text(13, gb("中文剪贴板 ok"))
    f["clipboard_empty"] = sized_text(13, b"")
    f["clipboard_undecodable"] = sized_text(13, b"ab\x81\x20cd")
    f["title"] = sized_text(14, "游戏 %s%n %d".encode("utf-8"))
    f["resize_rsp"] = msg(17, struct.pack("<I", 1025) + bytes(4) + struct.pack("<Q", 99) + bytes(20) +
                          struct.pack("<I", 2))
    f["game_msg"] = msg(17, struct.pack("<I", 7) + bytes(32) + struct.pack("<i", 55))
    f["streaming_rsp"] = struct.pack(">HB", 11, 18) + struct.pack("<ii", 3, 1)
    f["export"] = msg(20, b"export body")
    f["import_prompt"] = sized_text(22, gb("选择存档"))
    f["opendir_shell"] = at24(26, gb("screenshot\\dcim\\a.png"))
    f["opendir_shell_gb_5c"] = at24(26, gb("乗\\b.png"))
    f["opendir_init"] = at24(31, gb("userdata\\x\\y.png"))
    f["statistics_20"] = statistics(send_ms, 20)
    f["statistics_25"] = statistics(send_ms, 25)
    f["swap_on"] = msg(29, b"\x01")
    f["savepicture"] = save_picture(30)
    f["savepicture2"] = save_picture(34)
    f["quit"] = msg(36, struct.pack("<I", 3))
    f["resource_info"] = msg(37, struct.pack("<ii", 2, 9) + bytes(12) + b"friend\x00")
    f["voice"] = msg(150, bytes(range(200)))
    f["ignored_27"] = msg(27, bytes(16))
    # Paths that would leave the working folder, or name no folder.
    for name, text in [("dotdot", "..\\..\\etc"), ("dotdot_mixed", "screenshot/../../../x"),
                       ("empty_component", "a\\\\b"), ("leading_separator", "\\abs"),
                       ("absolute", "/etc/x"), ("drive", "C:\\x"), ("dot", "a\\.\\b"), ("empty", "")]:
        f["traversal_shell_" + name] = at24(26, gb(text))
        f["traversal_init_" + name] = at24(31, gb(text))
    f["opendir_undecodable"] = at24(26, b"ok\\\x81\x20")
    return f


def main():
    send_ms = int(sys.argv[sys.argv.index("--send-ms") + 1]) if "--send-ms" in sys.argv else 1000
    f = fixtures(send_ms)
    if "--corpus" in sys.argv:
        folder = sys.argv[sys.argv.index("--corpus") + 1]
        os.makedirs(folder, exist_ok=True)
        for name, data in f.items():
            with open(os.path.join(folder, name), "wb") as out:
                out.write(data)
        return
    for name, data in f.items():
        print(name, data.hex())


main()
