#!/usr/bin/env python3
"""Independent TCP peer for the asynchronous socket core tests.

usage: core_peer.py MODE HOST [PORT]
Prints "PORT PID" (the port it listens on, 0 for client modes) and then:
  frames  accept one client; send two frames (2-byte little-endian total)
          in one segment, then one frame in three sends, then read one
          frame and answer it with b"echo:" + payload; close.
  hold    accept one client with a small receive buffer and never read.
  idle    accept one client and send nothing.
  reset   accept one client, read one frame, then close with a reset
          (linger 0).
  client  connect to HOST PORT, send one frame b"ping", read one frame,
          close.
Every wait is bounded (10 s), so a broken test cannot leave it running; the
test ends hold and idle peers itself.
"""
import os
import signal
import socket
import struct
import sys
import time

mode, host = sys.argv[1], sys.argv[2]
family = socket.AF_INET6 if ":" in host else socket.AF_INET
signal.signal(signal.SIGTERM, lambda *_: os._exit(0))


def frame(payload):
    return struct.pack("<H", len(payload) + 2) + payload


def read_frame(c):
    data = b""
    while len(data) < 2 or len(data) < struct.unpack("<H", data[:2])[0]:
        chunk = c.recv(65536)
        if not chunk:
            return None
        data += chunk
    return data[2:struct.unpack("<H", data[:2])[0]]


def serve():
    s = socket.socket(family, socket.SOCK_STREAM)
    s.settimeout(60)
    if mode == "hold":
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.bind((host, 0))
    s.listen(1)
    print(s.getsockname()[1], os.getpid(), flush=True)
    c, _ = s.accept()
    c.settimeout(60)
    return s, c


if mode == "client":
    c = socket.create_connection((host, int(sys.argv[3])), timeout=60)
    print(0, os.getpid(), flush=True)
    c.sendall(frame(b"ping"))
    reply = read_frame(c)
    c.close()
    sys.exit(0 if reply == b"echo:ping" else 1)

s, c = serve()
if mode == "frames":
    c.sendall(frame(b"abc") + frame(b"defg"))
    time.sleep(0.2)
    c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    whole = frame(b"split-into-three")
    for part in (whole[:1], whole[1:7], whole[7:]):
        c.sendall(part)
        time.sleep(0.1)
    got = read_frame(c)
    if got is not None:
        c.sendall(frame(b"echo:" + got))
elif mode in ("hold", "idle"):
    time.sleep(10)
elif mode == "reset":
    read_frame(c)
    c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
else:
    sys.exit("unknown mode")
c.close()
s.close()
