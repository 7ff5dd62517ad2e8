#!/usr/bin/env python3
"""Independent peer for the control server's dispatch tests: builds client
messages with struct and prints one line per case, "<name> <hex>".
With "--corpus FOLDER" it writes them as files instead (fuzz seeds)."""
import os
import struct
import sys


def cases():
    out = {}
    out["netreport"] = struct.pack(">HBB6I", 28, 0xFE, 2, 1, 2, 0x7FFFFFFF, 0x80000000, 0xDEADBEEF, 0)
    out["netreport_27"] = struct.pack(">HBB", 27, 0xFE, 2) + bytes(23)
    # A size field that promises more than arrived.
    out["netreport_short"] = struct.pack(">HBB", 28, 0xFE, 2)
    out["framerate"] = struct.pack(">HBBB", 5, 0xFE, 4, 60)
    out["framerate_padded"] = struct.pack(">HBBB", 5, 0xFE, 4, 30) + b"\x00\x00"
    out["empty"] = struct.pack(">HBB", 4, 0xFE, 3)
    out["size_below_header"] = struct.pack(">HBB", 2, 0xFE, 3)
    out["subtype5"] = struct.pack(">HBB", 4, 0xFE, 5)
    out["subtype0_unhandled"] = struct.pack(">HBB", 4, 0xFE, 0)
    out["stream"] = struct.pack(">HBB", 10, 0xFD, 0) + struct.pack("<HI", 777, 6000)
    out["stream_length_differs"] = struct.pack(">HBB", 10, 0xFD, 0) + bytes(8)
    out["key"] = struct.pack(">HBBBBBHIIH", 19, 1, 0, 1, 0, 1, 0x28, 13, 0, 0x1001)
    out["two_bytes"] = b"\x00\x02"
    return out


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--corpus":
        os.makedirs(sys.argv[2], exist_ok=True)
        for name, data in cases().items():
            with open(os.path.join(sys.argv[2], name), "wb") as f:
                f.write(data)
    else:
        for name, data in cases().items():
            print(name, data.hex())
