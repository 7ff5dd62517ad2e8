#!/usr/bin/env python3
"""Independent loopback peer for the socket tests.

usage: inet_peer.py MODE HOST
  udp-echo  bind a UDP socket on HOST port 0, print the port, echo one
            datagram back to its sender with the prefix b"echo:", exit.
  udp-send  send b"wake" to HOST port PORT (third argument), exit.
  tcp-echo  listen on HOST port 0, print the port, accept one client,
            read until a newline, answer b"echo:" + line, then send
            b"tail" and close.
Every wait is bounded so that a broken test cannot hang the peer.
"""
import socket
import sys

mode, host = sys.argv[1], sys.argv[2]
family = socket.AF_INET6 if ":" in host else socket.AF_INET

if mode == "udp-echo":
    s = socket.socket(family, socket.SOCK_DGRAM)
    s.settimeout(60)
    s.bind((host, 0))
    print(s.getsockname()[1], flush=True)
    data, peer = s.recvfrom(65536)
    s.sendto(b"echo:" + data, peer)
    s.close()
elif mode == "udp-send":
    s = socket.socket(family, socket.SOCK_DGRAM)
    s.sendto(b"wake", (host, int(sys.argv[3])))
    s.close()
elif mode == "tcp-echo":
    s = socket.socket(family, socket.SOCK_STREAM)
    s.settimeout(60)
    s.bind((host, 0))
    s.listen(1)
    print(s.getsockname()[1], flush=True)
    c, _ = s.accept()
    c.settimeout(60)
    line = b""
    while not line.endswith(b"\n"):
        chunk = c.recv(4096)
        if not chunk:
            break
        line += chunk
    c.sendall(b"echo:" + line)
    c.sendall(b"tail")
    c.close()
    s.close()
else:
    sys.exit("unknown mode")
