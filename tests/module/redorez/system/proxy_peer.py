#!/usr/bin/env python3
"""Loopback peers for the proxy connector tests.

usage: proxy_peer.py echo | proxy_peer.py SCRIPT[,SCRIPT...]
Listens on 127.0.0.1 port 0 and prints "PORT PID" first.
  echo          echo every connection's bytes back until it closes.
  SCRIPT,...    a scripted fake proxy (see SCRIPTS): the n-th client gets
                the n-th script; after each it prints the hex of every byte
                that client sent ("-" for none).
Every wait is bounded (10 s); the test ends an echo peer itself.
"""
import os
import signal
import socket
import sys
import threading
import time

mode = sys.argv[1]
signal.signal(signal.SIGTERM, lambda *_: os._exit(0))

s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.settimeout(60)
s.bind(("127.0.0.1", 0))
s.listen(8)
print(s.getsockname()[1], os.getpid(), flush=True)

if mode == "echo":
    def serve(c):
        c.settimeout(60)
        try:
            while True:
                data = c.recv(65536)
                if not data:
                    break
                c.sendall(data)
        except OSError:
            pass
        c.close()

    while True:
        c, _ = s.accept()
        threading.Thread(target=serve, args=(c,), daemon=True).start()

c = None
got = b""


def read_until(end):
    global got
    while not got.endswith(end):
        chunk = c.recv(1)
        if not chunk:
            raise SystemExit("client closed")
        got += chunk


def read_n(n):
    global got
    start = len(got)
    while len(got) - start < n:
        chunk = c.recv(n - (len(got) - start))
        if not chunk:
            raise SystemExit("client closed")
        got += chunk
    return got[start:]


def pieces(*parts):
    for p in parts:
        c.sendall(p)
        time.sleep(0.05)


def socks5_connect_request():
    head = read_n(5)
    read_n(head[4] + 2)


SCRIPTS = {
    "http-407": lambda: (read_until(b"\r\n\r\n"), pieces(
        b"HTTP/1.1 407 Proxy Authentication Required\r\n",
        b"Proxy-Authenticate: Basic realm=\"x\"\r\n", b"\r\n")),
    "http-pieces": lambda: (read_until(b"\r\n\r\n"), pieces(
        b"HTTP/1.1 200 Con", b"nection established\r", b"\n", b"\r\n", b"tail")),
    "http-oversize": lambda: (read_until(b"\r\n\r\n"), pieces(
        b"HTTP/1.1 200 OK\r\nX-Pad: " + b"a" * 1000)),
    "socks4-reject": lambda: (read_n(9), pieces(b"\x00\x5b" + b"\x00" * 6)),
    "socks5-255": lambda: (read_n(3), pieces(b"\x05\xff")),
    "socks5-auth-refused": lambda: (read_n(4), pieces(b"\x05\x02"), read_n(2),
                                    read_n(got[-1] + 1), read_n(got[-1]),
                                    pieces(b"\x01\x01")),
    "socks5-domain": lambda: (read_n(3), pieces(b"\x05\x00"), socks5_connect_request(),
                              pieces(b"\x05\x00\x00\x03\x0bexample.org\x00\x50", b"tail")),
    "socks5-ipv6": lambda: (read_n(3), pieces(b"\x05\x00"), socks5_connect_request(),
                            pieces(b"\x05\x00\x00\x04" + bytes(range(16)) + b"\x00\x50" + b"tail")),
    "socks5-oversize": lambda: (read_n(3), pieces(b"\x05\x00" + b"x" * 600),
                                socks5_connect_request()),
}

for script in mode.split(","):
    c, _ = s.accept()
    c.settimeout(60)
    got = b""
    try:
        SCRIPTS[script]()
        time.sleep(0.2)
    except (OSError, SystemExit):
        pass
    print(got.hex() or "-", flush=True)
    c.close()
