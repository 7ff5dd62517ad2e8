#!/usr/bin/env python3
"""Independent STUN server for the STUN client tests, on 127.0.0.1 (port 0).
Prints "port N", then "request HEX" for every request it receives, and
answers as the mode says:

  vector    the RFC 5769 IPv4 answer (SOFTWARE "test vector", then
            XOR-MAPPED-ADDRESS of 192.0.2.1:32853), with the request's id
  old_type  the same with the address attribute typed 0x8020
  third     answers only the third request
  foreign   an answer from another port first (address 10.9.8.7), then vector
  short     the first 19 bytes of the vector answer
  cookie    a wrong magic cookie
  txid      another transaction id
  type      a binding error answer (0x0111)
  ipv6      the address attribute with family 2 and length 20
  mapped    only a plain MAPPED-ADDRESS (type 0x0001)
  bounds    an attribute longer than the answer

It ends after its answer, or after 30 s without a request."""
import socket
import struct
import sys
import time

COOKIE = 0x2112A442


def attribute(kind, value):
    pad = (4 - len(value) % 4) % 4
    return struct.pack(">HH", kind, len(value)) + value + bytes(pad)


def answer(txid, attrs, kind=0x0101, cookie=COOKIE):
    return struct.pack(">HHI", kind, len(attrs), cookie) + txid + attrs


def xor_address(ip, port, kind=0x0020):
    xport = port ^ (COOKIE >> 16)
    xaddr = struct.unpack(">I", socket.inet_aton(ip))[0] ^ COOKIE
    return attribute(kind, struct.pack(">BBHI", 0, 1, xport, xaddr))


SOFTWARE = attribute(0x8022, b"test vector")  # 11 bytes: one fill byte follows


def vector(txid, kind=0x0020):
    return answer(txid, SOFTWARE + xor_address("192.0.2.1", 32853, kind))


def build(mode, txid):
    if mode == "vector":
        return vector(txid)
    if mode == "old_type":
        return vector(txid, 0x8020)
    if mode == "short":
        return vector(txid)[:19]
    if mode == "cookie":
        return answer(txid, SOFTWARE + xor_address("192.0.2.1", 32853), cookie=0x2112A443)
    if mode == "txid":
        return vector(bytes([txid[0] ^ 1]) + txid[1:])
    if mode == "type":
        return answer(txid, SOFTWARE, kind=0x0111)
    if mode == "ipv6":
        value = struct.pack(">BBH", 0, 2, 32853 ^ 0x2112) + bytes(16)
        return answer(txid, SOFTWARE + attribute(0x0020, value))
    if mode == "mapped":
        value = struct.pack(">BBH", 0, 1, 32853) + socket.inet_aton("192.0.2.1")
        return answer(txid, SOFTWARE + attribute(0x0001, value))
    if mode == "bounds":
        return answer(txid, SOFTWARE + struct.pack(">HH", 0x0020, 12) + bytes(8))
    raise SystemExit("unknown mode " + mode)


def main():
    mode = sys.argv[1]
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    sock.settimeout(30)
    print("port", sock.getsockname()[1], flush=True)
    requests = 0
    while True:
        try:
            data, peer = sock.recvfrom(2048)
        except socket.timeout:
            return
        requests += 1
        print("request", data.hex(), flush=True)
        txid = data[8:20]
        if mode == "third" and requests < 3:
            continue
        if mode == "third":
            sock.sendto(vector(txid), peer)
            return
        if mode == "foreign":
            other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            other.bind(("127.0.0.1", 0))
            other.sendto(answer(txid, xor_address("10.9.8.7", 1000)), peer)
            other.close()
            time.sleep(0.05)
            sock.sendto(vector(txid), peer)
            return
        sock.sendto(build(mode, txid), peer)
        return


if __name__ == "__main__":
    main()
