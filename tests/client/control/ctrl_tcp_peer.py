#!/usr/bin/env python3
"""Independent loopback peer for the control channel's TCP tests.

usage:
  ctrl_tcp_peer.py server EXPECT BADSIZE
      Listen on 127.0.0.1 port 0 and print the port. Accept one client,
      read EXPECT bytes from it and print "recv HEX". Then send message A
      one byte at a time, messages B and C in one send, and a frame whose
      size field is BADSIZE; print "eof" when the client closes.
  ctrl_tcp_peer.py client PORT EXPECT
      Connect to 127.0.0.1:PORT (first client), read EXPECT bytes and print
      "recv HEX". Connect a second client that sends a message; print
      "second closed" when the server closes it. The first client then sends
      a system message and a key message in one send, then a frame of size 2;
      print "first closed" when the server closes it.
  ctrl_tcp_peer.py sink COUNT
      Listen on 127.0.0.1 port 0 and print the port. COUNT times: accept a
      client, print "accepted", then "recv HEX" for every read until the
      client closes, and "closed".
Messages are built here with struct, independently of the client's code.
Every wait is bounded so that a broken test cannot hang the peer.
"""
import socket
import struct
import sys
import time


def msg(type_, subtype, body):
    return struct.pack(">HBB", 4 + len(body), type_, subtype) + body


A = msg(13, 0, struct.pack("<I", 6) + b"hello\0")
B = msg(14, 0, struct.pack("<I", 3) + b"abc")
C = msg(36, 0, struct.pack("<i", -7))
SYSTEM = msg(0xFE, 4, bytes([60]))
KEY = msg(1, 0, struct.pack(">BBBHIIH", 1, 0, 0, 4, 97, 0, 0))
INTRUDER = msg(1, 0, struct.pack(">BBBHIIH", 1, 0, 0, 5, 98, 0, 0))
# Seconds any one step may take: generous, as the test beside it may be slow.
WAIT = 30


def read_exact(s, n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            break
        data += chunk
    return data


def wait_eof(s):
    # A reset counts as closed: the server may close before it read all.
    try:
        while s.recv(4096):
            pass
        return True
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


mode = sys.argv[1]
if mode == "server":
    expect, bad = int(sys.argv[2]), int(sys.argv[3])
    s = socket.socket()
    s.settimeout(WAIT)
    s.bind(("127.0.0.1", 0))
    s.listen(1)
    print(s.getsockname()[1], flush=True)
    c, _ = s.accept()
    c.settimeout(WAIT)
    c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    print("recv " + read_exact(c, expect).hex(), flush=True)
    for i in range(len(A)):
        c.send(A[i:i + 1])
        time.sleep(0.01)
    c.sendall(B + C)
    time.sleep(0.1)
    c.sendall(struct.pack(">HBB", bad, 1, 0) + b"\0" * 12)
    if wait_eof(c):
        print("eof", flush=True)
    c.close()
    s.close()
elif mode == "client":
    port, expect = int(sys.argv[2]), int(sys.argv[3])
    deadline = time.time() + WAIT
    while True:
        try:
            first = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
            break
        except ConnectionRefusedError:
            if time.time() > deadline:
                raise
            time.sleep(0.05)
    first.settimeout(WAIT)
    print("recv " + read_exact(first, expect).hex(), flush=True)
    second = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
    try:
        second.sendall(INTRUDER)
    except OSError:
        pass
    if wait_eof(second):
        print("second closed", flush=True)
    second.close()
    first.sendall(SYSTEM + KEY)
    time.sleep(0.1)
    first.sendall(struct.pack(">HBB", 2, 1, 0))
    if wait_eof(first):
        print("first closed", flush=True)
    first.close()
elif mode == "sink":
    count = int(sys.argv[2])
    s = socket.socket()
    s.settimeout(WAIT)
    s.bind(("127.0.0.1", 0))
    s.listen(1)
    print(s.getsockname()[1], flush=True)
    for _ in range(count):
        c, _ = s.accept()
        c.settimeout(WAIT)
        print("accepted", flush=True)
        try:
            while True:
                chunk = c.recv(65536)
                if not chunk:
                    break
                print("recv " + chunk.hex(), flush=True)
        except (ConnectionResetError, socket.timeout):
            pass
        print("closed", flush=True)
        c.close()
    s.close()
else:
    sys.exit("unknown mode")
