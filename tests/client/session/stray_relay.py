#!/usr/bin/env python3
"""A UDP relay on 127.0.0.1 between a media client and the loopback host that
adds stray datagrams from the host's side, as a late datagram of an earlier
session, a middlebox's copy or a forger on the path would: copies of the
host's own media datagrams with another transport number, sent from the
address the client knows as the host's. Loopback only.

  stray_relay.py HOST_PORT MODE RATE

  MODE none    relay only
       far     RATE a second, a copy of the host's last media datagram with
               its transport number 20000 ahead
       random  RATE a second, a copy of one of the host's last 64 media
               datagrams with a transport number at random

The first line printed is "relay on 127.0.0.1:PORT", the port the client
sends to; then once a second "strays N relayed M" with the totals so far.
It runs until it is killed.
"""
import random
import select
import socket
import sys
import time

LOOPBACK = "127.0.0.1"


def send(sock, data, to):
    """A full send buffer drops the datagram, as the network would."""
    try:
        sock.sendto(data, to)
    except BlockingIOError:
        pass


def main():
    host = (LOOPBACK, int(sys.argv[1]))
    mode = sys.argv[2]
    rate = float(sys.argv[3]) if len(sys.argv) > 3 else 0.0
    if mode not in ("none", "far", "random"):
        sys.exit("stray_relay.py: MODE is none, far or random")
    front = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    front.bind((LOOPBACK, 0))
    back = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    back.bind((LOOPBACK, 0))
    for s in (front, back):
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        s.setblocking(False)
    print(f"relay on {LOOPBACK}:{front.getsockname()[1]}", flush=True)

    rng = random.Random(1)
    client = None
    recent = []  # the host's last media datagrams
    strays = relayed = 0
    period = 1.0 / rate if mode != "none" and rate > 0 else None
    next_stray = time.monotonic() + (period or 0)
    next_report = time.monotonic() + 1.0
    while True:
        now = time.monotonic()
        wake = next_report if period is None else min(next_report, next_stray)
        ready, _, _ = select.select([front, back], [], [], max(0.0, wake - now))
        if front in ready:
            while True:
                try:
                    data, client = front.recvfrom(65536)
                except BlockingIOError:
                    break
                send(back, data, host)
        if back in ready:
            while True:
                try:
                    data = back.recv(65536)
                except BlockingIOError:
                    break
                if client is None:
                    continue
                send(front, data, client)
                relayed += 1
                if len(data) >= 12 and data[0] == 2:
                    recent.append(data)
                    del recent[:-64]
        now = time.monotonic()
        while period is not None and now >= next_stray:
            next_stray += period
            if client is None or not recent:
                continue
            if mode == "far":
                model = recent[-1]
                sn = ((model[6] << 8 | model[7]) + 20000) & 0xFFFF
            else:
                model = rng.choice(recent)
                sn = rng.randrange(65536)
            stray = bytearray(model)
            stray[6] = sn >> 8
            stray[7] = sn & 0xFF
            send(front, bytes(stray), client)
            strays += 1
        if now >= next_report:
            next_report += 1.0
            print(f"strays {strays} relayed {relayed}", flush=True)


if __name__ == "__main__":
    main()
