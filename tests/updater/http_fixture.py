#!/usr/bin/env python3
"""Local HTTP peer for the updater tests.

Serves files below --root on 127.0.0.1 (port chosen by the system, printed as
the first line of standard output) and logs every request path to --log, and
to --log with ".headers" added the path, a tab and the request's
Accept-Encoding header ("-" when it sent none).
Paths starting with one of these prefixes change how the rest is served:
  /stall/REST      sends the first 64 KiB of REST, then goes silent
  /truncated/REST  announces the whole length, sends half, closes
  /lying/REST      chunked, REST whole, with a Content-Length 1000 bytes longer
  /chunked/REST    chunked transfer encoding, no length
  /slow/REST       whole file in 16 KiB pieces, 50 ms apart
  /silent/...      accepts the request and never answers
  /big             an 8 MiB body of blanks
  /away/REST       redirects (302) to plain http on another host (192.0.2.1)
  /hops/N/REST     N redirects (302) in a row, then REST
  /gated/KEY/REST  announces the whole length of REST, sends 4 KiB of it every
                   0.2 s until a file KEY.open appears in the root, then the
                   rest at once: a test holds a fetch under way until it opens
                   the gate
A hostile server's ways:
  /trickle/REST    announces the whole length, then sends one byte every 0.5 s
  /paced/...       an endless chunked body of 4 KiB every 0.2 s: steady
                   enough for any low-speed bound, small enough for any cap
  /endless/...     an endless chunked body as fast as the client takes it
  /huge/...        announces 1 TiB, then sends blanks without end
  /inflated/REST   REST repeated 50 000 times, chunked, no length
  /loop/...        redirects (302) to itself
Anything that is not a file gives 404. An endless body ends after ENDLESS_S
seconds at the latest, should the client never give up.
"""
import argparse
import os
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ENDLESS_S = 300


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def _record(self, path):
        encoding = self.headers.get("Accept-Encoding", "-")
        with self.server.log_lock:
            with open(self.server.log_path, "a", encoding="utf-8") as f:
                f.write(path + "\n")
            with open(self.server.log_path + ".headers", "a", encoding="utf-8") as f:
                f.write(path + "\t" + encoding + "\n")

    def _file(self, rest):
        full = os.path.realpath(os.path.join(self.server.root, rest.lstrip("/")))
        if not full.startswith(self.server.root + os.sep) or not os.path.isfile(full):
            return None
        with open(full, "rb") as f:
            return f.read()

    def _headers(self, length=None, chunked=False):
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(length))
        self.end_headers()

    def _not_found(self):
        body = b"server body that must not be used"
        self.send_response(404)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        path = urllib.parse.unquote(urllib.parse.urlsplit(self.path).path)
        self._record(path)
        try:
            self._serve(path)
        except (BrokenPipeError, ConnectionResetError):
            pass

    def _redirect(self, location):
        self.send_response(302)
        self.send_header("Location", location)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def _endless(self, block, pause):
        end = time.monotonic() + ENDLESS_S
        while time.monotonic() < end:
            self.wfile.write(b"%x\r\n" % len(block) + block + b"\r\n")
            if pause:
                self.wfile.flush()
                time.sleep(pause)
        self.close_connection = True

    def _serve(self, path):
        if path.startswith("/silent/"):
            time.sleep(120)
            return
        if path.startswith("/loop/"):
            return self._redirect(urllib.parse.quote(path))
        if path.startswith("/gated/"):
            key, _, rest = path[len("/gated/"):].partition("/")
            data = self._file(rest)
            if data is None:
                return self._not_found()
            return self._gated(os.path.join(self.server.root, key + ".open"), data)
        if path.startswith("/hops/"):
            count, _, rest = path[len("/hops/"):].partition("/")
            n = int(count)
            return self._redirect(urllib.parse.quote("/hops/%d/%s" % (n - 1, rest) if n > 1 else "/" + rest))
        if path.startswith("/paced/"):
            self._headers(chunked=True)
            return self._endless(b" " * 4096, 0.2)
        if path.startswith("/endless/"):
            self._headers(chunked=True)
            return self._endless(b" " * 65536, 0)
        if path.startswith("/huge/"):
            self._headers(1 << 40)
            end = time.monotonic() + ENDLESS_S
            while time.monotonic() < end:
                self.wfile.write(b" " * 65536)
            self.close_connection = True
            return
        if path.startswith("/away/"):
            self.send_response(302)
            self.send_header("Location", "http://192.0.2.1/" + urllib.parse.quote(path[len("/away/"):]))
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if path == "/big":
            size = 8 * 1024 * 1024
            self._headers(size)
            block = b" " * 65536
            for _ in range(size // len(block)):
                self.wfile.write(block)
            return
        for prefix in ("/stall/", "/truncated/", "/lying/", "/chunked/", "/slow/", "/trickle/", "/inflated/"):
            if path.startswith(prefix):
                data = self._file(path[len(prefix):])
                if data is None:
                    return self._not_found()
                return getattr(self, "_" + prefix.strip("/"))(data)
        data = self._file(path)
        if data is None:
            return self._not_found()
        self._headers(len(data))
        self.wfile.write(data)

    def _stall(self, data):
        self._headers(len(data))
        self.wfile.write(data[:65536])
        self.wfile.flush()
        time.sleep(120)

    def _gated(self, gate, data):
        self._headers(len(data))
        sent = 0
        end = time.monotonic() + ENDLESS_S
        while sent < len(data) and not os.path.exists(gate) and time.monotonic() < end:
            self.wfile.write(data[sent:sent + 4096])
            self.wfile.flush()
            sent += 4096
            time.sleep(0.2)
        self.wfile.write(data[sent:])

    def _truncated(self, data):
        self._headers(len(data))
        self.wfile.write(data[: len(data) // 2])
        self.wfile.flush()
        self.close_connection = True

    def _lying(self, data):
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Transfer-Encoding", "chunked")
        self.send_header("Content-Length", str(len(data) + 1000))
        self.end_headers()
        self.wfile.write(b"%x\r\n" % len(data) + data + b"\r\n0\r\n\r\n")
        self.close_connection = True

    def _chunked(self, data):
        self._headers(chunked=True)
        for i in range(0, len(data), 50000):
            part = data[i:i + 50000]
            self.wfile.write(b"%x\r\n" % len(part) + part + b"\r\n")
        self.wfile.write(b"0\r\n\r\n")

    def _trickle(self, data):
        self._headers(len(data))
        for i in range(len(data)):
            self.wfile.write(data[i:i + 1])
            self.wfile.flush()
            time.sleep(0.5)

    def _inflated(self, data):
        self._headers(chunked=True)
        copies = 50000
        per_block = max(1, 65536 // max(1, len(data)))
        while copies > 0 and data:
            block = data * min(per_block, copies)
            copies -= min(per_block, copies)
            self.wfile.write(b"%x\r\n" % len(block) + block + b"\r\n")
        self.wfile.write(b"0\r\n\r\n")

    def _slow(self, data):
        self._headers(len(data))
        for i in range(0, len(data), 16384):
            self.wfile.write(data[i:i + 16384])
            self.wfile.flush()
            time.sleep(0.05)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--log", required=True)
    a = ap.parse_args()
    srv = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    srv.daemon_threads = True
    srv.root = os.path.realpath(a.root)
    srv.log_path = a.log
    srv.log_lock = threading.Lock()
    print(srv.server_address[1], flush=True)
    # Ends with the test: standard input closes when the parent goes away.
    threading.Thread(target=lambda: (sys.stdin.read(), os._exit(0)), daemon=True).start()
    srv.serve_forever()


if __name__ == "__main__":
    main()
