#!/usr/bin/env python3
"""Independent model of the Vandermonde erasure code and of the coded FEC
datagrams of QuickNet, used as the tests' reference.

Field GF(2^8) over x^8+x^4+x^3+x^2+1, multiplied bit by bit (no tables).
Generator matrix: row 0 = (1, 0, ..., 0), row r = (a^(c*(r-1)) for c) with
a = 2; encoding matrix = G * inverse(top k x k of G).

  vandermonde_model.py matrix K N [K N ...]     -> n lines of hex rows per code
  vandermonde_model.py parity LEN K N [K N ...] < data
        -> one hex line per parity packet; data holds k packets per code
  vandermonde_model.py group SN COUNTER K N HEX...
        -> the coded datagrams (flag 0xED) of one group of data payloads
"""
import struct
import sys


def mul(a, b):
    r = 0
    while b:
        if b & 1:
            r ^= a
        b >>= 1
        a <<= 1
        if a & 0x100:
            a ^= 0x11D
    return r


def power(a, e):
    r = 1
    for _ in range(e):
        r = mul(r, a)
    return r


def inverse(a):
    # a^254 is a's inverse in GF(2^8)
    return power(a, 254)


def invert(m):
    k = len(m)
    a = [row[:] + [1 if i == j else 0 for j in range(k)] for i, row in enumerate(m)]
    for col in range(k):
        piv = next(r for r in range(col, k) if a[r][col])
        a[col], a[piv] = a[piv], a[col]
        inv = inverse(a[col][col])
        a[col] = [mul(inv, v) for v in a[col]]
        for r in range(k):
            if r != col and a[r][col]:
                f = a[r][col]
                a[r] = [v ^ mul(f, p) for v, p in zip(a[r], a[col])]
    return [row[k:] for row in a]


def matrix(k, n):
    gen = [[1] + [0] * (k - 1)]
    for r in range(1, n):
        x = power(2, r - 1)
        gen.append([power(x, c) for c in range(k)])
    top = invert(gen[:k])
    enc = []
    for r in range(n):
        row = []
        for c in range(k):
            v = 0
            for i in range(k):
                v ^= mul(gen[r][i], top[i][c])
            row.append(v)
        enc.append(row)
    return enc


def parity(enc, k, n, data):
    out = []
    for r in range(k, n):
        p = bytearray(len(data[0]))
        for i in range(k):
            c = enc[r][i]
            if c:
                for j, b in enumerate(data[i]):
                    p[j] ^= mul(c, b)
        out.append(bytes(p))
    return out


def group(sn, counter, k, n, payloads):
    enc = matrix(k, n)
    shards = [struct.pack("<HH", len(p), sum(p) & 0xFFFF) + p for p in payloads]
    size = max(len(s) for s in shards)
    padded = [s + bytes(size - len(s)) for s in shards]
    out = []

    def packet(seq, cnt, index, shard):
        return (bytes([0xED]) + struct.pack("<IIBBH", seq, cnt, (k << 4) | n, index,
                                           sum(shard) & 0xFFFF) + shard)

    for i, s in enumerate(shards):
        out.append(packet(sn + i, counter + i, i, s))
    for j, p in enumerate(parity(enc, k, n, padded)):
        out.append(packet(sn + k + j, counter + k - 1, k + j, p))
    return out


def main():
    cmd = sys.argv[1]
    if cmd == "matrix":
        args = [int(v) for v in sys.argv[2:]]
        for k, n in zip(args[0::2], args[1::2]):
            for row in matrix(k, n):
                print(bytes(row).hex())
    elif cmd == "parity":
        length = int(sys.argv[2])
        args = [int(v) for v in sys.argv[3:]]
        raw = sys.stdin.buffer.read()
        for k, n in zip(args[0::2], args[1::2]):
            data = [raw[i * length:(i + 1) * length] for i in range(k)]
            raw = raw[k * length:]
            for p in parity(matrix(k, n), k, n, data):
                print(p.hex())
    elif cmd == "group":
        sn, counter, k, n = (int(v) for v in sys.argv[2:6])
        for p in group(sn, counter, k, n, [bytes.fromhex(h) for h in sys.argv[6:]]):
            print(p.hex())
    else:
        sys.exit("unknown command")


if __name__ == "__main__":
    main()
