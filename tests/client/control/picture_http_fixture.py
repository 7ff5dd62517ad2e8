#!/usr/bin/env python3
"""Local HTTP peer for the picture download tests.

Serves the files below --root on 127.0.0.1 (the port is chosen by the
system and printed as the first line of standard output; then one line
"GET <raw request path>" per request). Paths that start with:
  /drop/   close the connection without answering
  /half/   announce the whole file, send half of it, close
  /nolength/  send the file without a length, then close
Anything that is not a file gives 404 with a body that must never be kept.
With --png NAME (repeatable) it first writes a real 64x48 RGB PNG, different
for every name, at NAME below the root.
"""
import argparse
import os
import struct
import sys
import urllib.parse
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def _file(self, rest):
        root = self.server.root
        full = os.path.realpath(os.path.join(root, rest.lstrip("/")))
        if not full.startswith(root + os.sep) or not os.path.isfile(full):
            return None
        with open(full, "rb") as f:
            return f.read()

    def do_GET(self):
        print("GET " + self.path, flush=True)
        path = urllib.parse.unquote(urllib.parse.urlsplit(self.path).path)
        try:
            if path.startswith("/drop/"):
                self.close_connection = True
                return
            half = path.startswith("/half/")
            nolength = path.startswith("/nolength/")
            body = self._file(path[len("/half"):] if half else path[len("/nolength"):] if nolength else path)
            if body is None:
                body = b"not found: this body must not be kept"
                self.send_response(404)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
                return
            self.send_response(200)
            self.send_header("Content-Type", "image/png")
            if nolength:
                # The body ends where the connection does.
                self.send_header("Connection", "close")
                self.close_connection = True
            else:
                self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body[: len(body) // 2] if half else body)
            if half:
                self.close_connection = True
        except (BrokenPipeError, ConnectionResetError):
            pass


def png(seed, width=64, height=48):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    rows = bytearray()
    for y in range(height):
        rows.append(0)  # no filter
        for x in range(width):
            rows += bytes(((x * 4 + seed) & 255, (y * 5 + seed * 7) & 255, (x ^ y ^ seed) & 255))
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(bytes(rows))) + chunk(b"IEND", b"")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--png", action="append", default=[])
    args = parser.parse_args()
    for seed, name in enumerate(args.png, 1):
        target = os.path.join(args.root, name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "wb") as f:
            f.write(png(seed))
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.root = os.path.realpath(args.root)
    print(server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
