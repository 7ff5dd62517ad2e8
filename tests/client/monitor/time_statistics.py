#!/usr/bin/env python3
"""The 420-byte time-statistics message built independently with struct.

usage: time_statistics.py PASSWORD USER SENDTIME_MS INDEX LATENCY KB FPS LOSS
Prints the message as lower-case hex. The signature: s1 = md5 hex of
password + user (empty when both are empty), s2 = md5 hex of s1 + the send
time as decimal text.
"""
import hashlib
import struct
import sys

password, user = sys.argv[1], sys.argv[2]
send_ms, index, latency, kb, fps = (int(v) for v in sys.argv[3:8])
loss = float(sys.argv[8])


def sign(a, b):
    if not a and not b:
        return ""
    return hashlib.md5((a + b).encode()).hexdigest()


s2 = sign(sign(password, user), str(send_ms))
msg = (struct.pack(">HBB", 420, 27, 0) + struct.pack("<QI", send_ms, index) + bytes(20)
       + struct.pack("<iiif", latency, kb, fps, loss) + bytes(128) + s2.encode().ljust(32, b"\0")
       + bytes(208))
assert len(msg) == 420
print(msg.hex())
