#!/usr/bin/env python3
"""A small fake media host on 127.0.0.1 for the media client's tests.

It decodes what the client sends with struct and sends what a host would,
driven by one command per line on standard input; every answer ends with a
line "end". The port it listens on is the first line it prints.

  take N          wait (at most 30 s) until N datagrams are in, print the
                  first N decoded, one per line
  drain           print every datagram already in
  resp TS [ST]    send MsgRtpActiveResp(status ST, ts TS) to the client
  media SN [LEN]  send an audio media datagram with transport number SN
                  and LEN payload bytes (default 100)
  flood SN N [LEN [SEQ [STEP]]] send N media datagrams, transport numbers
                  SN, SN + STEP, ... (STEP default 1; LEN payload bytes,
                  default 0), as fast as it can; SEQ is added to each
                  one's audio counter (a restarted host's own counters)
  spoof SN        the same as media, but from another port
  spoofresp TS    an answer from another port
  raw HEX         send these bytes
  quit
"""
import select
import socket
import struct
import sys
import time

QUALITY = ("interval", "pkt_recv", "pkt_lost", "pkt_saved", "recv_size",
           "recv_data", "rtt", "lost_rate", "save_rate", "bandwidth")


def decode(d):
    if len(d) >= 4 and d[0] == 3 and d[1] == 0:
        kind = struct.unpack_from("<H", d, 2)[0]
        if kind in (0x6601, 0x6604):
            off = 4
            n = struct.unpack_from("<I", d, off)[0]
            sign = d[off + 4:off + 4 + n].decode()
            off += 4 + n
            m = struct.unpack_from("<I", d, off)[0]
            passwd = d[off + 4:off + 4 + m].decode()
            off += 4 + m
            ts = struct.unpack_from("<I", d, off)[0]
            name = "active" if kind == 0x6601 else "finish"
            return f"{name} sign={sign} passwd={passwd} ts={ts} size={len(d)}"
        if kind == 0x6603 and len(d) == 6:
            return f"request sn={struct.unpack_from('<H', d, 4)[0]} size={len(d)}"
        if kind == 0x6005 and len(d) == 44:
            values = struct.unpack_from("<10I", d, 4)
            return "quality " + " ".join(f"{k}={v}" for k, v in zip(QUALITY, values)) + f" size={len(d)}"
    return "unknown " + d.hex()


def media(sn, length, seq=0):
    return struct.pack(">BBHHHI", 2, ord("a"), (sn + seq) & 0xFFFF, length, sn & 0xFFFF, 0) + bytes(
        (sn + i) & 0xFF for i in range(length))


host = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
host.bind(("127.0.0.1", 0))
other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
other.bind(("127.0.0.1", 0))
print(host.getsockname()[1], flush=True)

inbox = []
client = None


def collect(timeout):
    global client
    ready, _, _ = select.select([host], [], [], timeout)
    while ready:
        data, client = host.recvfrom(65536)
        inbox.append(decode(data))
        ready, _, _ = select.select([host], [], [], 0)


for line in sys.stdin:
    words = line.split()
    if not words:
        continue
    cmd = words[0]
    if cmd == "take":
        want = int(words[1])
        deadline = time.monotonic() + 30
        collect(0)
        while len(inbox) < want and time.monotonic() < deadline:
            collect(deadline - time.monotonic())
        for text in inbox[:want]:
            print(text)
        del inbox[:want]
    elif cmd == "drain":
        collect(0)
        for text in inbox:
            print(text)
        inbox.clear()
    elif cmd == "resp":
        status = int(words[2]) if len(words) > 2 else 0
        host.sendto(b"\x03\x00" + struct.pack("<HII", 0x6602, status, int(words[1])), client)
    elif cmd == "media":
        host.sendto(media(int(words[1]), int(words[2]) if len(words) > 2 else 100), client)
    elif cmd == "flood":
        length = int(words[3]) if len(words) > 3 else 0
        seq = int(words[4]) if len(words) > 4 else 0
        step = int(words[5]) if len(words) > 5 else 1
        for i in range(int(words[2])):
            host.sendto(media(int(words[1]) + i * step, length, seq), client)
    elif cmd == "spoof":
        other.sendto(media(int(words[1]), 100), client)
    elif cmd == "spoofresp":
        other.sendto(b"\x03\x00" + struct.pack("<HII", 0x6602, 0, int(words[1])), client)
    elif cmd == "raw":
        host.sendto(bytes.fromhex(words[1]), client)
    elif cmd == "quit":
        break
    print("end", flush=True)
