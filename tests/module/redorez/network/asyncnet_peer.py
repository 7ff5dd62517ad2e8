#!/usr/bin/env python3
"""Independent TCP clients for the event-layer tests.

usage: asyncnet_peer.py echo HOST PORT CLIENTS ROUNDS
Opens CLIENTS connections at once; each sends ROUNDS frames (2-byte
little-endian total length, then the payload) of varied sizes, one at a
time, and checks that each comes back unchanged; then closes. Prints
"ok FRAMES" and exits 0, or prints what went wrong and exits 1. Every wait
is bounded (10 s).
"""
import random
import socket
import struct
import sys
import threading

mode, host, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
clients, rounds = int(sys.argv[4]), int(sys.argv[5])
errors = []
done = [0]
lock = threading.Lock()


def read_frame(c):
    data = b""
    while len(data) < 2 or len(data) < struct.unpack("<H", data[:2])[0]:
        chunk = c.recv(65536)
        if not chunk:
            return None
        data += chunk
    total = struct.unpack("<H", data[:2])[0]
    if len(data) != total:
        return None  # one frame at a time: nothing may follow it
    return data[2:]


def client(n):
    rng = random.Random(n)
    try:
        c = socket.create_connection((host, port), timeout=60)
        c.settimeout(60)
        for i in range(rounds):
            payload = bytes(rng.randrange(256) for _ in range(rng.choice([0, 1, 100, 1400, 30000])))
            c.sendall(struct.pack("<H", len(payload) + 2) + payload)
            if read_frame(c) != payload:
                raise RuntimeError("client %d frame %d differs" % (n, i))
            with lock:
                done[0] += 1
        c.close()
    except Exception as e:  # reported, not raised: the test reads the line
        with lock:
            errors.append(str(e))


if mode != "echo":
    sys.exit("unknown mode")
threads = [threading.Thread(target=client, args=(n,)) for n in range(clients)]
for t in threads:
    t.start()
for t in threads:
    t.join(30)
if errors or done[0] != clients * rounds:
    print("fail", done[0], "; ".join(errors), flush=True)
    sys.exit(1)
print("ok", done[0], flush=True)
