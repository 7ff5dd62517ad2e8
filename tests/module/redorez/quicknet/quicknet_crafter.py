#!/usr/bin/env python3
"""Crafted datagrams against a QuickNet server (on 127.0.0.1 unless named), for the server
tests. Prints one "name value" line per finding.

  quicknet_crafter.py PORT handshake   SYN1 twice, a new conv, SYN2 from a
                                       stranger's port and from the right one,
                                       unknown hids, then a hid gone stale
                                       (the server's ping time-out must be
                                       short)
  quicknet_crafter.py PORT probe [S]   info probe "x", answers awaited S
                                       seconds (default: until one comes)
  quicknet_crafter.py PORT flood N     N SYN1 with distinct convs"""
import os
import re
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from quicknet_peer import decode, encode, header, session  # noqa: E402

# PORT, or HOST:PORT for a server reached on another address
HOST, _, PORT = sys.argv[1].rpartition(":")
SERVER = (HOST or "127.0.0.1", int(PORT))


def sock():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    return s


# How long an answer that must come may take: generous, since a server under
# a sanitizer on a loaded machine can be descheduled for seconds; an answer
# that comes ends the wait at once.
ANSWER_BOUND = 30.0


def answers(s, wait=0.3, want=None):
    """Decoded datagrams arriving within wait seconds (or until want came)."""
    out = []
    s.settimeout(0.02)
    end = time.monotonic() + wait
    while time.monotonic() < end and (want is None or len(out) < want):
        try:
            data = s.recv(65536)
        except socket.timeout:
            continue
        d = decode(data)
        if d is not None:
            out.append(d)
    return out


def say(name, value):
    print(name, value, flush=True)


def handshake_case():
    a = sock()
    a.sendto(session(22, 1111, 1), SERVER)
    a.sendto(session(22, 1111, 1), SERVER)
    got = answers(a, ANSWER_BOUND, 2)
    hids = [header(p)[1] for c, _, p, _ in got if c == 18]
    convs = [header(p)[0] for c, _, p, _ in got if c == 18]
    say("syn1_answers", len(hids))
    say("syn1_same_hid", int(len(hids) == 2 and hids[0] == hids[1]))
    say("syn1_conv_echoed", int(convs == [1111, 1111]))
    hid = hids[0] if hids else 0

    a.sendto(session(22, 2222, 1), SERVER)
    got = answers(a, ANSWER_BOUND, 1)
    other = [header(p)[1] for c, _, p, _ in got if c == 18]
    say("new_conv_new_hid", int(len(other) == 1 and other[0] != hid))

    stranger = sock()
    stranger.sendto(session(25, 1111, hid, struct.pack("<I", 0)), SERVER)
    say("syn2_stranger_answered", len(answers(stranger, 0.3)))
    a.sendto(session(25, 1111, hid, struct.pack("<I", 0)), SERVER)
    got = [d for d in answers(a, ANSWER_BOUND, 1) if d[0] == 23]
    token = header(got[0][2])[2] if got else b""
    say("syn2_token_length", len(token))
    say("syn2_token_hex", int(re.fullmatch(rb"[0-9A-F]{32}", token) is not None))

    # datagrams for a hid the server does not know come back as close
    # (17, 24) or close acknowledgement (21), header and payload unchanged
    for cmd, expect in ((17, 21), (24, 21), (21, 19)):
        a.sendto(session(cmd, 77, 0x3FFF, b"abc", key=9), SERVER)
        got = answers(a, ANSWER_BOUND, 1)
        ok = len(got) == 1 and got[0][0] == expect and got[0][2] == struct.pack("<II", 77, 0x3FFF) + b"abc"
        say("unknown_%d_answered_%d" % (cmd, expect), int(ok))

    # the session goes quiet, the server's ping time-out ends it; its
    # hid is stale now
    answers(a, 3.0)
    a.sendto(session(17, 1111, hid, b"late", protocol=1), SERVER)
    got = answers(a, ANSWER_BOUND, 1)
    ok = len(got) == 1 and got[0][0] == 21 and got[0][2] == struct.pack("<II", 1111, hid) + b"late"
    say("stale_hid_closed", int(ok))


def probe_case(wait):
    a = sock()
    probe = encode(29, b"x")
    a.sendto(probe, SERVER)
    got = answers(a, wait, 1)
    say("probe_answers", len(got))
    if got:
        cmd, _, payload, _ = got[0]
        say("probe_cmd", cmd)
        say("probe_text", payload.decode("latin-1"))


def flood_case(n):
    a = sock()
    for conv in range(n):
        a.sendto(session(22, 100000 + conv, 1), SERVER)
        if conv % 64 == 63:
            time.sleep(0.002)
    got = answers(a, ANSWER_BOUND, n)
    say("flood_syn1_answers", sum(1 for d in got if d[0] == 18))
    say("flood_refused", sum(1 for d in got if d[0] == 21))
    say("flood_largest_answer", max((len(d[2]) + 4 for d in got), default=0))


if __name__ == "__main__":
    case = sys.argv[2]
    if case == "handshake":
        handshake_case()
    elif case == "probe":
        probe_case(float(sys.argv[3]) if len(sys.argv) > 3 else ANSWER_BOUND)
    elif case == "flood":
        flood_case(int(sys.argv[3]))
