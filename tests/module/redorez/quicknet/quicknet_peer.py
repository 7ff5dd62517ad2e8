#!/usr/bin/env python3
"""QuickNet datagrams written from the protocol's description alone, for the
endpoint tests: the 4-byte framing (clear key byte, checksum, command and
protocol bytes, scramble) and the 8-byte session header.

As a program it plays a server on 127.0.0.1 (port 0; the port is the first
line printed):

  quicknet_peer.py MODE [MASK]

  silent    answers nothing
  syn1only  answers SYN1 (22) with 18 and nothing else
  handshake answers SYN1 with 18, SYN2 (25) with 23 and the fixed token,
            an address change (26) carrying that token with 27

Datagrams from the test itself steer it: b"mark" notes a point in what was
received, b"quit" ends it. At the end it prints "before: CMDS" and
"after: CMDS" (commands received before and after the mark; "bad" for a
datagram the framing refuses), then one "26: CONV HID TOKEN" line per address
change seen.

As a module it gives encode/decode to the crafter tests."""
import select
import socket
import struct
import sys
import time

SCRAMBLE = 0x5C
TOKEN = b"0123456789ABCDEF0123456789ABCDEF"
HID = (3 << 14) | 5


def checksum(body):
    s = sum(body) & 0xFFFFFFFF
    return (~(s + (s >> 16))) & 0xFF


def encode(cmd, payload, protocol=0, key=1, mask=0):
    body = bytes([0xA0 | (cmd & 0x1F), protocol]) + payload
    m = key ^ mask ^ SCRAMBLE
    return bytes([key]) + bytes(b ^ m for b in bytes([checksum(body)]) + body)


def decode(datagram, mask=0):
    """(cmd, protocol, payload, key) or None when refused."""
    if len(datagram) < 4:
        return None
    m = datagram[0] ^ mask ^ SCRAMBLE
    b = bytes(x ^ m for x in datagram[1:])
    if b[0] != checksum(b[1:]) or (b[1] & 0xE0) != 0xA0:
        return None
    return b[1] & 0x1F, b[2], b[3:], datagram[0]


def session(cmd, conv, hid, data=b"", protocol=0, key=1, mask=0):
    return encode(cmd, struct.pack("<II", conv, hid) + data, protocol, key, mask)


def header(payload):
    conv, hid = struct.unpack_from("<II", payload)
    return conv, hid, payload[8:]


def main():
    mode = sys.argv[1]
    mask = int(sys.argv[2], 0) if len(sys.argv) > 2 else 0
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    print(sock.getsockname()[1], flush=True)
    before, after, changes = [], [], []
    seen = before
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        ready, _, _ = select.select([sock], [], [], 0.5)
        if not ready:
            continue
        data, peer = sock.recvfrom(65536)
        if data == b"quit":
            break
        if data == b"mark":
            seen = after
            continue
        d = decode(data, mask)
        if d is None or len(d[2]) < 8:
            seen.append("bad")
            continue
        cmd, _, payload, _ = d
        seen.append(str(cmd))
        conv, hid, rest = header(payload)
        if mode == "silent":
            continue
        if cmd == 22:
            sock.sendto(session(18, conv, HID, mask=mask), peer)
        elif cmd == 25 and mode == "handshake":
            sock.sendto(session(23, conv, HID, TOKEN, mask=mask), peer)
        elif cmd == 26:
            changes.append("26: %d %d %s" % (conv, hid, rest.decode("latin-1")))
            if mode == "handshake" and rest == TOKEN:
                sock.sendto(session(27, conv, hid, rest, mask=mask), peer)
    print("before: " + " ".join(before))
    print("after: " + " ".join(after))
    for line in changes:
        print(line)


if __name__ == "__main__":
    main()
