#!/usr/bin/env python3
"""A UDP relay on 127.0.0.1 between one client and a server, for the QuickNet
endpoint tests: each datagram, either way, is dropped, passed, or passed
twice, each copy after its own random delay, so datagrams also overtake
each other.

  lossy_relay.py SERVER_PORT LOSS DUP MAX_DELAY_MS SEED

LOSS and DUP are fractions (0.1 = 10 %). The port clients send to is the
first line printed. A datagram b"relay-quit" to that port ends it; it then
prints "passed N dropped N duplicated N"."""
import heapq
import random
import select
import socket
import sys
import time


def main():
    server_port = int(sys.argv[1])
    loss, dup = float(sys.argv[2]), float(sys.argv[3])
    max_delay = float(sys.argv[4]) / 1000.0
    rng = random.Random(int(sys.argv[5]))
    server = ("127.0.0.1", server_port)
    front = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    back = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    for s in (front, back):
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        s.bind(("127.0.0.1", 0))
        s.setblocking(False)
    print(front.getsockname()[1], flush=True)
    client = None
    queue = []  # (due, order, socket, data, address)
    order = 0
    passed = dropped = duplicated = 0
    deadline = time.monotonic() + 300
    while time.monotonic() < deadline:
        now = time.monotonic()
        while queue and queue[0][0] <= now:
            _, _, sock, data, address = heapq.heappop(queue)
            try:
                sock.sendto(data, address)
            except OSError:
                pass
        wait = max(0.0, queue[0][0] - now) if queue else 0.5
        ready, _, _ = select.select([front, back], [], [], wait)
        for sock in ready:
            while True:
                try:
                    data, address = sock.recvfrom(65536)
                except BlockingIOError:
                    break
                if sock is front:
                    if data == b"relay-quit":
                        print("passed %d dropped %d duplicated %d" % (passed, dropped, duplicated))
                        return
                    client = address
                    out, to = back, server
                else:
                    if client is None:
                        continue
                    out, to = front, client
                if rng.random() < loss:
                    dropped += 1
                    continue
                copies = 2 if rng.random() < dup else 1
                duplicated += copies - 1
                passed += 1
                for _ in range(copies):
                    order += 1
                    heapq.heappush(queue, (time.monotonic() + rng.random() * max_delay, order, out, data, to))


if __name__ == "__main__":
    main()
