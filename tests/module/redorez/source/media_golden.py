#!/usr/bin/env python3
"""Golden bytes of the media datagrams and encoder control packets, packed
with Python's struct from the field values below (the C++ test builds the
same records from the same values). Prints one "name hex" line per record."""
import struct


def command(body):
    return b"\x03\x00" + body


def string(text):
    return struct.pack("<I", len(text)) + text


fec = (10 << 22) | (3 << 12) | (20 << 4)
records = {
    "rtp_header": struct.pack(">BBHHHI", 2, ord("p"), 0x1234, 1024, 0xBEEF, 0xDEADBEEF),
    "video_header": struct.pack("<IIBHBI", 5 << 8, 77, 5, 1008, 9, fec),
    "active": command(struct.pack("<H", 0x6601) + string(b"a" * 40) + string(b"")
                      + struct.pack("<I", 123456)),
    "active_resp": command(struct.pack("<HII", 0x6602, 0, 4242)),
    "request": command(struct.pack("<HH", 0x6603, 65535)),
    "finish": command(struct.pack("<H", 0x6604) + string(b"b" * 40) + string(b"")
                      + struct.pack("<I", 7)),
    "quality": command(struct.pack("<H10I", 0x6005, 200, 1000, 3, 1, 1200000, 1242000,
                                   35, 30, 10, 6210000)),
    "loss_stats": struct.pack("<HIIIQIII", 0x0201, 3, 1000, 1000, 4660, 500, 0, 20),
    "invalid_frame": struct.pack("<HQQQ", 0x0301, 100, 132, 0),
    "bitrate": struct.pack("<HI", 0x0309, 8000),
}
for name, data in records.items():
    print(name, data.hex())
