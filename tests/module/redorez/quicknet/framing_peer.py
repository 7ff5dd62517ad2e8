#!/usr/bin/env python3
"""Independent model of the QuickNet datagram framing, for the C++ tests.

  framing_peer.py frame CONST name:key:mask:cmdbyte:protocol:payloadhex ...
      prints "name hex" with each framed datagram
  framing_peer.py send CONST MASK PORT
      sends the crafted datagrams below to 127.0.0.1:PORT in order and
      prints "name hex" for each
"""
import socket
import sys


def frame(const, key, mask, cmd_byte, protocol, payload):
    body = bytes([cmd_byte, protocol]) + payload
    s = sum(body) & 0xFFFFFFFF
    checksum = (~(s + (s >> 16))) & 0xFF
    m = key ^ mask ^ const
    return bytes([key]) + bytes(b ^ m for b in bytes([checksum]) + body)


def crafted(const, mask):
    payload = bytes(range(1, 21))
    good = frame(const, 0x37, mask, 0xA5, 3, payload)
    m = 0x37 ^ mask ^ const
    bad_sum = bytearray(good)
    bad_sum[4] = ((bad_sum[4] ^ m) + 1) & 0xFF ^ m   # unscrambled byte 4 plus one
    return [
        ("cmd5", good),
        ("cmd31", frame(const, 0x00, mask, 0xBF, 0xEE, b"\xff" * 7)),
        ("badsum", bytes(bad_sum)),
        ("badcmd", frame(const, 0x91, mask, 0xC5, 0, payload)),
        ("short", b"\x01\x02\x03"),
        ("empty", frame(const, 0xFF, mask, 0xB1, 0x7F, b"")),
    ]


def main():
    mode, const = sys.argv[1], int(sys.argv[2], 0)
    if mode == "frame":
        for spec in sys.argv[3:]:
            name, key, mask, cmd, protocol, hexpayload = spec.split(":")
            d = frame(const, int(key, 0), int(mask, 0), int(cmd, 0), int(protocol, 0),
                      bytes.fromhex(hexpayload))
            print(name, d.hex())
    elif mode == "send":
        mask, port = int(sys.argv[3], 0), int(sys.argv[4])
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        for name, d in crafted(const, mask):
            sock.sendto(d, ("127.0.0.1", port))
            print(name, d.hex())
        sock.close()


if __name__ == "__main__":
    main()
