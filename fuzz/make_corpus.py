#!/usr/bin/env python3
"""Writes the hand-made seed inputs of every fuzz target into
fuzz/corpus/<target>/. Inputs that a campaign found (and the ones that once
crashed) sit beside them under their own names; this script leaves those
alone. Run it again after changing a seed: the files are overwritten."""
import hashlib
import os
import struct
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
KEY = b"fuzz-session-key"  # the key the server and client targets use
SIGN = hashlib.sha1(KEY).hexdigest().encode()

MSG_ACTIVE, MSG_ACTIVE_RESP, MSG_REQUEST, MSG_FINISH, MSG_QUALITY = 0x6601, 0x6602, 0x6603, 0x6604, 0x6005


def string(b):
    return struct.pack("<I", len(b)) + b


def command(body):
    return b"\x03\x00" + body


def signed(kind, sign=SIGN, passwd=b"", ts=1234):
    return command(struct.pack("<H", kind) + string(sign) + string(passwd) + struct.pack("<I", ts))


def quality(interval=200, recv=100, lost=2, saved=1, size=150000, data=140000, rtt=30,
            lost_rate=200, save_rate=100, bandwidth=700000):
    return command(struct.pack("<H10I", MSG_QUALITY, interval, recv, lost, saved, size, data, rtt,
                               lost_rate, save_rate, bandwidth))


def fec(count, index, percent):
    return (count << 22) | ((index << 12) & 0x3FF000) | ((percent << 4) & 0xFF0)


def media(seq, sn, bs, frame, index, count, percent, payload, flags=1):
    rtp = struct.pack(">BBHHHI", 2, ord("p"), seq, bs, sn, 0)
    video = struct.pack("<IIBHBI", index << 8, frame, flags, len(payload), 0, fec(count, index, percent))
    return rtp + video + payload


def frame_datagrams(count=3, percent=34, bs=64, frame=7):
    out = []
    for i in range(count):
        flags = 1 | (4 if i == 0 else 0) | (2 if i == count - 1 else 0)
        out.append(media(100 + i, 100 + i, bs, frame, i, count, percent, bytes([i]) * (bs - 16), flags))
    return out


def len16(d):
    return struct.pack("<H", len(d)) + d


def write(target, name, data, folder="corpus"):
    folder = os.path.join(HERE, folder, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


# Media records: each header and command record.
d = frame_datagrams()
write("fuzz_rtp_packet", "media", d[0])
write("fuzz_rtp_packet", "active", signed(MSG_ACTIVE))
write("fuzz_rtp_packet", "finish", signed(MSG_FINISH))
write("fuzz_rtp_packet", "active_resp", command(struct.pack("<HII", MSG_ACTIVE_RESP, 0, 1234)))
write("fuzz_rtp_packet", "request", command(struct.pack("<HH", MSG_REQUEST, 7)))
write("fuzz_rtp_packet", "quality", quality())
write("fuzz_rtp_packet", "short_string", command(struct.pack("<H", MSG_ACTIVE) + struct.pack("<I", 1000) + b"ab"))

# Broadcast service control packets: each type, one cut short, an unknown one.
write("fuzz_lime_control", "loss", struct.pack("<HIIIQIII", 0x0201, 7, 200, 1000, 0x1122334455, 90, 0, 20))
write("fuzz_lime_control", "invalid", struct.pack("<HQQQ", 0x0301, 100, 132, 0))
write("fuzz_lime_control", "idr", struct.pack("<H", 0x0305))
write("fuzz_lime_control", "bitrate", struct.pack("<HI", 0x0309, 8000))
write("fuzz_lime_control", "short_loss", struct.pack("<HI", 0x0201, 7))
write("fuzz_lime_control", "unknown", struct.pack("<HI", 0x0707, 1))

# Frame reassembly: a sent frame losing packet 1 (recovered from parity),
# a duplicate, and raw datagrams of a three-packet frame.
# mode 0: bs-17 (u16), percent (u8), size-4 (u16), seed (u8), then steps
sent = b"\x00" + struct.pack("<HBHB", 100, 50, 600, 9)
write("fuzz_frame_unit", "recovered", sent + b"".join(b"\x00" + struct.pack("<H", i) for i in (0, 2, 3, 4, 5, 6)))
write("fuzz_frame_unit", "in_order", sent + b"".join(b"\x00" + struct.pack("<H", i) for i in range(6)))
write("fuzz_frame_unit", "duplicate_and_forged",
      sent + b"\x00\x00\x00" + b"\x00\x00\x00" + b"\xff\x08" + b"\x02p\x00\x01\x00\x00\x00\x00")
write("fuzz_frame_unit", "raw_frame", b"\x01" + b"".join(len16(x) for x in d))
write("fuzz_frame_unit", "raw_zero_count", b"\x01" + len16(media(1, 1, 64, 1, 0, 0, 0, b"x" * 48)))

# Media server: op = sender (bits 0-1) | kind (bits 2-3); kinds 0/1
# datagram, 2 clock step, 3 broadcast. Starts with now (u32), timeout (u16).
head = struct.pack("<IH", 1000, 5000)
dg = lambda who, data: bytes([who]) + len16(data)
write("fuzz_rtp_server", "session", head + dg(0, signed(MSG_ACTIVE)) + b"\x0c\x20" + b"\x0c\x20" +
      dg(0, command(struct.pack("<HH", MSG_REQUEST, 1))) + dg(0, quality()) + dg(0, signed(MSG_FINISH)))
write("fuzz_rtp_server", "wrong_sign", head + dg(1, signed(MSG_ACTIVE, sign=b"0" * 40)) + dg(1, b"PING"))
write("fuzz_rtp_server", "timeout", head + dg(2, signed(MSG_ACTIVE)) + b"\x08\x00\xff" + b"\x08\x00\xff" +
      dg(2, quality(rtt=5000)))
write("fuzz_rtp_server", "two_clients", head + dg(0, signed(MSG_ACTIVE)) + dg(3, signed(MSG_ACTIVE)) +
      dg(3, quality(lost_rate=3000)) + dg(0, quality()) + dg(1, signed(MSG_FINISH)))

# Quality reports: each a one-byte length and the record body after the
# datagram's two leading bytes, then a reset byte.
def report(**kw):
    body = quality(**kw)[2:]
    return bytes([len(body)]) + body + b"\x00"
write("fuzz_quality", "steady", report() * 5)
write("fuzz_quality", "worsening", b"".join(report(lost_rate=r, interval=600) for r in (0, 500, 1500, 2500, 4000)))
write("fuzz_quality", "recovering", b"".join(report(lost_rate=r, interval=3000) for r in (4000, 0, 0, 0)))
write("fuzz_quality", "reset", report() + report(lost_rate=9000)[:-1] + b"\xff" + report())

# ByteArray scripts: initial bytes (u8 length), then ops.
write("fuzz_byte_array", "numbers", b"\x04abcd" + b"\x00\x01\x81\x02\x03" + b"\x08\x78\x56\x34\x12" + b"\x89" + b"1" * 8)
write("fuzz_byte_array", "strings", b"\x00" + b"\x0a\x05hello" + b"\x05\x00\x00\x04" + b"\x04\x0b\x03abc\x01")
write("fuzz_byte_array", "past_end", b"\x02ab" + b"\x05\xff\x7f\x02\x06\x10\x00\x04" + b"\x05\xfe\xff\x0d\x01")
write("fuzz_byte_array", "copies", b"\x03xyz" + b"\x0e\x0f\x0c\x34\x12\x07\x0f")

# Text codecs: any text.
write("fuzz_codecs", "base64", b"SGVsbG8sIHdvcmxkIQ==")
write("fuzz_codecs", "base64_lines", b"QUJD\nREVG\r\nR0g=")
write("fuzz_codecs", "base32", b"JBSWY3DPEBLW64TMMQ======")
write("fuzz_codecs", "base16", b"48 65 6c 6C 6F 0")
write("fuzz_codecs", "escapes", b'a\\x41\\n\\t""\\q\\')
write("fuzz_codecs", "binary", bytes(range(0, 40)) + b'"\\,')
write("fuzz_codecs", "csv", b'one,"two,three",,four,')

# String lists: a separator run (length byte first), then the text.
write("fuzz_text_list", "csv_quoted", b"\x01," + b'one,"two, three","say ""hi""",\\x00,,last\n')
write("fuzz_text_list", "csv_escapes", b"\x02 ," + b'"a\\tb",\\x41\\n,"\\\\",\'q\'')
write("fuzz_text_list", "lone_empty", b"\x00" + b'""')
write("fuzz_text_list", "unterminated", b"\x01;" + b'"open,field;x;;')

# Address text: port (u16) then the text.
for name, text in (("v4", b"192.168.1.20"), ("v4_spaces", b"10.0.0.1  "), ("v6", b"2001:db8::1"),
                   ("v6_mapped", b"::ffff:10.1.2.3"), ("v6_full", b"fe80:0:0:0:202:b3ff:fe1e:8329"),
                   ("bad_v4", b"256.1.1.1"), ("bad_v6", b"1:::2"), ("raw16", bytes(range(16)))):
    write("fuzz_address", name, struct.pack("<H", 8000) + text)

# Line reader: delimiter, limit-1, block-1, then ops (below 0xF0: a piece
# of op % 97 bytes; F0 block mode, F1 byte mode, F2 line mode, F3 limit).
write("fuzz_line_reader", "short_lines", b"\n\x08\x03" + b"\x04ab\nc" + b"\x03d\ne")
write("fuzz_line_reader", "modes", b"\n\x08\x03" + b"\x02a\n" + b"\xf0" + b"\x01x" + b"\xf1" + b"\xf2")
write("fuzz_line_reader", "limit", b";\x04\x02" + b"\x06abcdef" + b"\xf3\x20" + b"\x02g;")
# Long lines fill pages of more than 8 bytes (the page's data member was
# once a fixed 8-byte array).
write("fuzz_line_reader", "long_lines", b"\n\x40\x07" + b"\x30" + b"0123456789" * 4 + b"abcdefg\n" +
      b"\x50" + b"x" * 79 + b"\n")

# Reed-Solomon: mode 0 shapes (ds, ps, groups-1, bs-1, data..., losses,
# positions); mode 1 matrices (k-1, bytes, rmin, span).
def shape(ds, ps, groups, bs, lost):
    data = bytes((i * 7) & 255 for i in range(ds * groups * bs))
    return (b"\x00" + bytes([ds & 255, ps & 255, groups - 1, bs - 1]) + data + bytes([len(lost)]) +
            b"".join(struct.pack("<H", i) for i in lost))
write("fuzz_reed_solomon", "one_lost", shape(5, 1, 1, 16, [2]))
write("fuzz_reed_solomon", "parity_lost", shape(4, 2, 1, 8, [1, 5]))
write("fuzz_reed_solomon", "two_groups", shape(3, 2, 2, 4, [0, 4, 7]))
write("fuzz_reed_solomon", "too_many", shape(4, 1, 1, 8, [0, 1]))
write("fuzz_reed_solomon", "bad_counts", shape(200, 56, 1, 1, []))
write("fuzz_reed_solomon", "matrix", b"\x01\x02" + bytes([1, 2, 3, 4, 5, 6, 7, 8, 10]) + b"\x00\x02")

# Configuration: the URL line, then the file.
write("fuzz_config", "full", b"rtsp://game.example:8554/live\n"
      b"title = My Game\nvideo-fps = 60\nserver-port = 8554\ncontrol-port = 555\n"
      b"VideoQualityLow = 500\nVideoQualityMedium = 1000\nVideoQualityHigh = 2000\n"
      b"video-specific[preset] = fast  # comment\nvideo-specific[tune] = zerolatency\n"
      b"audio-channels = 2 ; note\nmedia_passwd = secret\n[section]\nproto = tcp\n")
write("fuzz_config", "vantor", b"vantor://10.0.0.2:9000\ncontrol-enabled = false\n")
write("fuzz_config", "malformed", b"rtsp://:1\nkey[ = 1\nkey[] = 2\nkey[a]b = 3\n= 4\nnovalue =\n")
write("fuzz_config", "numbers", b"rtsp://h\nvideo-fps = 0x10\naudio-bitrate = -5\nserver-port = 123456789\n"
      b"streaming-manager-port = 70000\nlist = 1 2 3 4 5\n")

# Media client: now (u32), report interval (u8), then ops (below E0: a
# datagram of u16 % 1500 bytes; below F0: clock step; F2: the host's
# stream; F4: a forged datagram; F6: the tail spec; F7: the host answers;
# F8 and up: a run; else take the queue; odd ops poll), then the tail.
def send(data):
    return b"\x01" + struct.pack("<H", len(data)) + data
resp = command(struct.pack("<HII", MSG_ACTIVE_RESP, 0, 1000))
write("fuzz_rtp_client", "stream", struct.pack("<IB", 1000, 200) + send(resp) + b"".join(send(x) for x in d) +
      b"\xe1\xc8\x00" + b"\xf1")
write("fuzz_rtp_client", "gap_and_late", struct.pack("<IB", 1000, 50) +
      send(media(1, 1, 64, 1, 0, 1, 0, b"a" * 48)) + send(media(2, 5, 64, 2, 0, 1, 0, b"b" * 48)) +
      send(media(3, 3, 64, 3, 0, 1, 0, b"c" * 48)) + send(media(3, 3, 64, 3, 0, 1, 0, b"c" * 48)) +
      b"\xe1\x00\x10" + b"\xf1")
write("fuzz_rtp_client", "stranger", struct.pack("<IB", 1000, 200) + send(d[0]) +
      b"\xd1" + struct.pack("<H", len(d[1])) + d[1] + b"\xf1")
# A host that restarts and numbers from 0 again, far behind the old numbers.
write("fuzz_rtp_client", "restart", struct.pack("<IB", 1000, 200) +
      b"".join(send(media(sn, sn, 64, sn, 0, 1, 0, b"r" * 36)) for sn in list(range(3000, 3040)) + list(range(0, 40))) +
      b"\xf1")
# Runs of numbered datagrams: op 0xF8 + (2: twice, 4: a restarted sender's
# counters, 1: poll after), i8 start after the last number, count - 1, step.
def run(op, start, count, step=1):
    return bytes([op]) + struct.pack("<bBB", start, count - 1, step)
# 40..80 taken, the gap 0..39 re-sent and then its late originals: copies only.
write("fuzz_rtp_client", "resent_then_late", struct.pack("<IB", 1000, 200) + run(0xF9, 40, 41) + run(0xFB, -81, 40))
# Every other number taken, then a restarted sender on them and the holes.
write("fuzz_rtp_client", "restart_among_holes", struct.pack("<IB", 1001, 200) + run(0xF9, 0, 40, 2) +
      run(0xFD, -79, 80))
# The host stops, the client is quiet and announces itself, the host admits
# it anew and a restarted host streams on the old numbers.
write("fuzz_rtp_client", "new_session", struct.pack("<IB", 1000, 200) + run(0xF9, 0, 40) + b"\xe1\xe8\x03" +
      b"\xf7" + run(0xFD, -40, 40))
# Strays among a stream: far ahead, far behind, a burst behind the window.
write("fuzz_rtp_client", "strays", struct.pack("<IB", 1000, 200) + run(0xF9, 0, 100) + run(0xF9, 100, 1) +
      run(0xF9, -120, 1) + run(0xF9, 18, 20) + b"\xe1\x0a\x00" + run(0xF9, 0, 20) + b"\xf1")
write("fuzz_rtp_client", "odd_rtt", struct.pack("<IB", 5, 10) + send(command(struct.pack("<HII", MSG_ACTIVE_RESP, 0, 0xFFFFFF00))) +
      send(b"\x02\x00\x00") + send(b"\x03\x01\x02\x66") + b"\xe1\xff\xff")


# The genuine stream after the prefix (the tail): a media client given the
# prefix's ops keeps what the target tracks (the last number sent, the
# host's stream) to write the tail spec: 0xF6, flags (1 the start absolute,
# 2 the host answers, 4 the counters after the host's stream's), the start,
# the counters of sound and pictures.
class MediaClientInput:
    def __init__(self, now=1000, interval=200):
        self.data = struct.pack("<IB", now, interval)
        self.last = 0xFFFF
        self.sn = None  # the host's stream: next number, counters (sound, pictures), datagrams sent
        self.counter = [0, 0]
        self.index = 0

    def step(self, ms, poll=True):
        self.data += bytes([0xE1 if poll else 0xE0]) + struct.pack("<H", ms)

    def answer(self):
        self.data += b"\xf7"

    def _stream_start(self):
        if self.sn is None:
            self.sn, self.counter, self.index = (self.last + 1) & 0xFFFF, [0, 0], 0

    # The host's stream: count datagrams; lost 1 its sound, 2 its pictures;
    # restart: a restarted host's, its numbers from that i16 after the last.
    def stream(self, count, lost=0, restart=None, poll=True):
        while count > 0:
            n = min(count, 256)
            flags = lost | (4 if restart is not None else 0)
            self.data += bytes([0xF3 if poll else 0xF2, n - 1, flags])
            if restart is not None:
                self.data += struct.pack("<h", restart)
                self.sn, self.counter, self.index = (self.last + 1 + restart) & 0xFFFF, [0, 0], 0
                restart = None
            self._stream_start()
            for _ in range(n):
                video = 1 if self.index % 5 else 0
                if not lost & (2 if video else 1):
                    self.last = self.sn
                self.sn = (self.sn + 1) & 0xFFFF
                self.counter[video] = (self.counter[video] + 1) & 0xFFFF
                self.index += 1
            count -= n

    # A datagram forged from the host's address: its number and counter
    # after the host's stream's next.
    def forge(self, at, video, counter, poll=True):
        self._stream_start()
        self.data += bytes([0xF5 if poll else 0xF4]) + struct.pack("<hBh", at, video, counter)
        self.last = (self.sn + at) & 0xFFFF

    # Runs of numbered sound datagrams (i8 start after the last number).
    def runs(self, start, count, step=1, op=0xF9):
        while count > 0:
            n = min(count, 256)
            self.data += run(op, start, n, step)
            self.last = (self.last + 1 + start + (n - 1) * step) & 0xFFFF
            start = step - 1
            count -= n

    def tail(self, start=None, counters=None, answers=False, carry_on=False):
        """start: an absolute number (None: right after the last); counters:
        absolute (None: 0, 0), or with carry_on those after the host's."""
        flags = (1 if start is not None else 0) | (2 if answers else 0) | (4 if carry_on else 0)
        counters = counters or (0, 0)
        return (self.data + bytes([0xF6, flags]) + struct.pack("<H", start if start is not None else 0) +
                struct.pack("<hh" if carry_on else "<HH", *counters))


def steady(m, count, per=10, ms=50, lost=0):
    """The host's stream at its pace: `per` datagrams every `ms`."""
    for _ in range(count // per):
        m.stream(per, lost=lost)
        m.step(ms)


# A host restarted on its old numbers, kinds and counters (its time stamps
# its own): heard answering the client, or not.
for name, answers in (("restart_on_the_old_numbers", True), ("restart_on_the_old_numbers_unheard", False)):
    m = MediaClientInput()
    steady(m, 1000)
    write("fuzz_rtp_client", name, m.tail(start=0, counters=(0, 0), answers=answers))
# A restarted host right after the old numbers, its counters from 0,
# answering before the client is quiet.
m = MediaClientInput()
steady(m, 300)
write("fuzz_rtp_client", "restart_right_after", m.tail(answers=True))
# The host goes quiet; a new one is followed on the quiet; within the
# second after that start-over it restarts on its numbers and answers the
# announcement still waiting.
m = MediaClientInput()
steady(m, 100)
m.step(1100)
m.stream(10, restart=5000)
m.step(300)
write("fuzz_rtp_client", "restart_within_a_second", m.tail(start=m.last - 9, answers=True))
# After a new session, a run on every other number that never confirms
# fills the held store; then the genuine stream.
m = MediaClientInput()
steady(m, 100)
m.step(1100)
m.answer()
m.runs(100, 2100, step=2)
write("fuzz_rtp_client", "held_store_filled", m.tail(start=30000))
# A blind forger among the host's stream, from the host's address: copies
# of the host's recent datagrams (their counters) at numbers of its own,
# rising by 1 to 39 from 300 behind the host's through them to some 1000
# ahead; the host carries on.
import random  # noqa: E402
rng = random.Random(11)
m = MediaClientInput()
steady(m, 400)
forger = -300
for _ in range(26):
    m.stream(10)
    for _ in range(3):
        forger += 1 + rng.randrange(39)
        video = rng.randrange(5) != 0
        m.forge(forger, video, -1 - rng.randrange(8))
    forger -= 10
    m.step(50)
write("fuzz_rtp_client", "blind_forger", m.tail(start=m.sn, counters=(0, 0), carry_on=True))
# An aimed jump in each pause of the host's stream (five datagrams a frame
# every 60 ms): four consecutive numbers 150 ahead over 51 ms, as copies of
# the host's datagrams, or with counters that move with them.
for name, reckoned in (("aimed_jump_copies", False), ("aimed_jump_reckoned", True)):
    m = MediaClientInput()
    for _ in range(40):
        m.stream(5)
        for k in range(4):
            m.forge(149 + k, 1, k if reckoned else -1 - k)
            if k < 3:
                m.step(17)
        m.step(9)
    write("fuzz_rtp_client", name, m.tail(start=m.sn, counters=(0, 0), carry_on=True))
# The same with counters that move with the numbers, each time 150 ahead
# of the forger's last: its numbers some 1200 ahead of the host's when the
# host carries on alone.
m = MediaClientInput()
for frame in range(8):
    m.stream(5)
    for k in range(4):
        m.forge(149 + 145 * frame + k, 1, 145 * frame // 5 + k)
        if k < 3:
            m.step(17)
    m.step(9)
write("fuzz_rtp_client", "aimed_jumps_ahead_of_the_last", m.tail(start=m.sn, counters=(0, 0), carry_on=True))
# The pictures lost on the way for 2 s, the sound with the gaps they leave
# in the transport numbers; then the host's whole stream again.
m = MediaClientInput()
steady(m, 200, per=5, ms=25)
steady(m, 400, per=5, ms=25, lost=2)
write("fuzz_rtp_client", "outage_of_pictures", m.tail(start=m.sn, counters=(0, 0), carry_on=True))

# FEC datagrams: mode 1 drives genuine groups (code, groups, lengths and
# contents, then a fate byte per packet: bit 0 lost, bit 1 duplicated);
# mode 0 feeds raw payloads (run16 each; 0xFE flips sorted delivery).
def fec_coded(flag, sn, counter, kn, index, inner):
    sums = flag == 0xED
    shard = struct.pack("<H", len(inner)) + (struct.pack("<H", sum(inner) & 0xFFFF) if sums else b"") + inner
    head = bytes([flag]) + struct.pack("<IIBB", sn, counter, kn, index)
    return head + (struct.pack("<H", sum(shard) & 0xFFFF) if sums else b"") + shard
def fec_genuine(code, groups, fates):
    out = bytes([1, code, groups - 1])
    for i in range(64):
        out += bytes([1, 5 + i % 40]) + bytes((i * 7 + j) & 0xFF for j in range(5 + i % 40))
    return out + bytes(fates)
write("fuzz_fec_packet", "one_loss_45", fec_genuine(5, 2, [0, 1, 0, 0, 0, 0, 0, 0, 2, 0]))
write("fuzz_fec_packet", "two_losses_24", fec_genuine(7, 3, [1, 0, 1, 0, 0, 0, 0, 1, 2, 2, 0, 0]))
write("fuzz_fec_packet", "too_many_78", fec_genuine(0, 1, [1, 1, 0, 0, 0, 0, 0, 0]))
raw = [b"\x13abc", fec_coded(0xED, 0, 0, 0x45, 0, b"hello"), fec_coded(0xEC, 1, 1, 0x45, 1, b"x" * 30),
       fec_coded(0xEC, 2, 2, 0x45, 2, b"cut")[:-1], fec_coded(0xED, 3, 3, 0xBF, 0, b"k11"),
       fec_coded(0xED, 4, 3, 0x45, 4, b"\x00" * 9), fec_coded(0xED, 0xFFFFFFF0, 0, 0x23, 1, b"far")]
write("fuzz_fec_packet", "raw", b"\x00" + b"".join(len16(r) for r in raw))
write("fuzz_fec_packet", "raw_sorted", b"\x00\xfe\x01" + b"".join(len16(r) for r in raw))

# Repeat payloads: op 0 input (run8), 1 clock step (u16) and rto (i8 x 4),
# 2 receive all, 3 send (run8), 4 history size, 5 skip size.
def rp(kind, sn, body=b""):
    d = bytes([kind]) + struct.pack("<I", sn) + body
    return b"\x00" + bytes([len(d)]) + d
step = lambda ms, rto=10: b"\x01" + struct.pack("<H", ms) + bytes([rto])
write("fuzz_repeat_payload", "pull_and_wait", struct.pack("<I", 1000) + step(0) + rp(1, 1, b"a") + rp(1, 2, b"b") +
      rp(1, 4, b"d") + b"\x02" + step(150) + b"\x02" + rp(1, 3, b"c") + b"\x02" + step(400) + b"\x02")
write("fuzz_repeat_payload", "skip_and_late", struct.pack("<I", 10) + rp(1, 1) + rp(1, 40) + b"\x02" + rp(1, 7) +
      rp(1, 40) + b"\x02" + b"\x00\x03\x01\x02\x03")
write("fuzz_repeat_payload", "history", struct.pack("<I", 0xFFFFFF00) + b"\x04\x02" + b"\x03\x01x" * 4 +
      rp(2, 1) + rp(2, 4) + b"\x04\x00" + b"\x03\x00" + rp(2, 5) + b"\x04\xfb" + b"\x03\x00")
write("fuzz_repeat_payload", "far_sn", struct.pack("<I", 0) + rp(1, 0x7FFFFFFF) + rp(1, 65537) + rp(1, 1) +
      rp(1, 65537) + step(600) + b"\x02" + b"\x05\x00" + rp(1, 65540) + b"\x02")

# Combined datagrams: a run16 to split, limit, period and clock, then ops:
# bit 7 set = clock step (u8; bit 0 forces), else push (protocol byte, then
# a u8 length, or a u16 one when bit 6 is set).
entries = b"".join(struct.pack("<H", (len(d) << 4) | ch) + d for ch, d in [(1, b"a" * 100), (3, b"bb"), (0, b"")])
def push(protocol, data, long=False):
    return bytes([0x40 if long else 0, protocol]) + (struct.pack("<H", len(data)) if long else bytes([len(data)])) + data
write("fuzz_combined_datagram", "entries", len16(entries) + struct.pack("<HHI", 900, 20, 5) +
      push(1, b"x" * 100) + push(1, b"y" * 100) + b"\x80\x14" + push(3, b"z") + b"\x81\x00")
write("fuzz_combined_datagram", "truncated", len16(entries[:-3]) + struct.pack("<HHI", 100, 2, 0xFFFFFFF8) +
      push(17, b"high") + push(1, b"w" * 5000, True) + push(2, b"v" * 98) + b"\x80\x10")
# KCP segments: mode byte (bit 0 stream, 1 nodelay, 2 fast resend, 3 no
# cwnd, 7 pair), clock (u32), then ops. Raw: below A0 a datagram (u16
# length), below D0 clock step, below E0 a send, else drain. Pair: below 40
# deliver (bit 0: from b), below 60 repeat, below 80 drop, below C0 clock
# step, else a send of u16 bytes from a.
def kcp_seg(cmd, sn, data=b"", frg=0, una=0, ts=0, wnd=64, conv=0x11223344):
    return struct.pack("<IBBHIIII", conv, cmd, frg, wnd, ts, sn, una, len(data)) + data
def datagram(d):
    return b"\x00" + struct.pack("<H", len(d)) + d
write("fuzz_kcp_segment", "raw_push_ack", b"\x00" + struct.pack("<I", 1000) +
      datagram(kcp_seg(81, 0, b"hello", frg=1) + kcp_seg(81, 1, b"world")) + b"\xa5" + b"\xe0" +
      b"\xd0" + struct.pack("<H", 700) + b"\xa5\xa5" + datagram(kcp_seg(82, 0, una=1, ts=1000)) +
      datagram(kcp_seg(83, 0)) + b"\xa5")
write("fuzz_kcp_segment", "raw_odd", b"\x06" + struct.pack("<I", 0xFFFFFF00) +
      datagram(kcp_seg(81, 0xFFFFFFFF, b"x", frg=200)) + datagram(kcp_seg(85, 0)) +
      datagram(kcp_seg(81, 0, b"abc")[:30]) + datagram(kcp_seg(81, 3, b"z", conv=1)) +
      datagram(kcp_seg(81, 0, b"") * 300) + b"\xa1\xe0")
pair_ops = (b"\xc0" + struct.pack("<H", 1200) + b"\xc0" + struct.pack("<H", 30) + b"\x81\x82" +
            b"\x00\x00\x60\x00\x40\x00\x00\x00\x00\x00\x84\x01\x00\x01\x00\x9f\x9f\x00\x00\x00\x00\x84\x01\x00")
write("fuzz_kcp_segment", "pair_message", b"\x86" + struct.pack("<I", 5000) + pair_ops)
write("fuzz_kcp_segment", "pair_stream", b"\x8f" + struct.pack("<I", 0xFFFFFFF0) + pair_ops * 3)

# itcp segments: mode byte (bit 0 small buffer, 1-2 nodelay, 3 keepalive,
# 7 pair); raw: clock, snd_una, rcv_nxt (u32 each) then the KCP ops; pair:
# clock, a's and b's first sequence numbers, then the pair ops.
def tcp_seg(seq, ack, data=b"", flags=0, wnd=8192, tsval=0, tsecr=0, conv=0x11223344):
    return (struct.pack(">III", conv, seq, ack) + bytes([(wnd >> 16) & 0xFF, flags]) +
            struct.pack(">HII", wnd & 0xFFFF, tsval, tsecr) + data)
write("fuzz_tcp_segment", "raw_segments", b"\x00" + struct.pack("<III", 10000, 0, 0) +
      datagram(tcp_seg(0, 0, b"hello")) + datagram(tcp_seg(100, 0, b"later")) + datagram(tcp_seg(5, 0, b"x" * 95)) +
      b"\xe0" + struct.pack("<H", 200) + b"\xd0" + struct.pack("<H", 3000) + b"\xa5" +
      datagram(tcp_seg(105, 600, wnd=0)) + datagram(tcp_seg(105, 0)) * 3 + b"\xbf\xbf\xbf")
write("fuzz_tcp_segment", "raw_hostile", b"\x01" + struct.pack("<III", 5, 0xFFFFFFF0, 0xFFFFFF00) +
      datagram(tcp_seg(0x7FFFFFFF, 0, b"far")) + datagram(tcp_seg((0xFFFFFF00 + 2000) & 0xFFFFFFFF, 0, b"y" * 1500)) +
      datagram(tcp_seg(0, 0, b"\x00", flags=2)) + datagram(tcp_seg(0, 0, b"\x07", flags=2)) +
      datagram(b"\x11\x22\x33\x44" * 5) + datagram(tcp_seg(0xFFFFFF00, 0xFFFFFFF0, wnd=0xFFFFFF)) +
      datagram(tcp_seg(0, 0, flags=4)) + b"\xe0\x10\x00")
write("fuzz_tcp_segment", "pair_stream", b"\x82" + struct.pack("<III", 10000, 0xFFFFF000, 77) +
      b"\xbf\x00\x00\x01\x00" + pair_ops * 4)
# QuickNet framing: mask byte, then one datagram (key byte clear, the rest
# scrambled with key ^ mask ^ the build's constant, read from its header).
QN_SCRAMBLE = int(open(os.path.join(HERE, "..", "source", "module", "redorez", "quicknet",
                                    "ProtocolUdp.h")).read().split("SCRAMBLE_CONSTANT = ")[1].split(",")[0], 0)
def qn_frame(key, mask, cmd_byte, protocol, payload):
    body = bytes([cmd_byte, protocol]) + payload
    s = sum(body)
    m = key ^ mask ^ QN_SCRAMBLE
    return bytes([key]) + bytes(b ^ m for b in bytes([(~(s + (s >> 16))) & 0xFF]) + body)
write("fuzz_quicknet_framing", "data", b"\x00" + qn_frame(1, 0, 0xB1, 1, struct.pack("<II", 1000, 1) + b"hello"))
write("fuzz_quicknet_framing", "masked_empty", b"\xe0" + qn_frame(0xFF, 0xE0, 0xBF, 0xEE, b""))
write("fuzz_quicknet_framing", "bad_command", b"\x00" + qn_frame(7, 0, 0xC5, 0, b"abc"))
write("fuzz_quicknet_framing", "short", b"\x00\x01\x02\x03")
# QuickNet session: setup byte (bit 0 FEC, 1 combining, 2 the client is
# the target, 3 the control channel's KCP settings, 4 a 1024-byte stream
# buffer), clock (u32), then ops: below 40 a datagram (cmd, protocol, [conv,
# hid when bit 5], a run of u8 or u16 length by bit 4), below 80 a send of
# the peer on channel op & 3, below C0 a clock step, below F0 a drain with a
# u16 buffer size, F0 ping, F1 close, above an option.
def qn_dgram(cmd, protocol, payload, header=None):
    op = 0x10 | (0x20 if header else 0)
    return (bytes([op, cmd, protocol]) + (struct.pack("<II", *header) if header else b"") +
            struct.pack("<H", len(payload)) + payload)
def qn_send(channel, payload):
    return bytes([0x50 | channel]) + struct.pack("<H", len(payload)) + payload
def qn_inner(protocol, payload):
    inner = bytes([protocol]) + payload
    return b"\x13" + bytes([sum(inner) & 0xFF]) + inner
def qn_step(ms):
    return b"\xa0" + struct.pack("<H", ms)
drain = b"\xc0\x00\x08"
combined = struct.pack("<H", 2 << 4 | 0) + b"hi" + struct.pack("<H", 8 << 4 | 3) + b"\x01\x01\x00\x00\x00rep"
genuine = b"".join(qn_send(c, bytes([65 + c]) * (10 + 40 * c)) for c in range(4)) + qn_step(30) + drain
write("fuzz_quicknet_session", "channels_fec_combined", b"\x0b" + struct.pack("<I", 1000) + genuine +
      qn_dgram(24, 0, struct.pack("<II", 900, 1)) + qn_dgram(20, 0, b"\x01\x02") +
      qn_dgram(17, 0xFF, b"\x13") + qn_dgram(17, 0xFF, b"\x13\x01") +
      qn_dgram(17, 0xFF, qn_inner(0, b"hello")) + qn_dgram(17, 0xFF, qn_inner(0xEE, combined)) +
      qn_dgram(17, 0xFF, qn_inner(2, tcp_seg(0, 0, b"\x03\x00\x00\x00"))) +
      qn_dgram(17, 0xFF, b"\x13\x00\x00hello") + qn_dgram(26, 0, b"0" * 32) + qn_step(200) + genuine +
      drain + b"\xf0" + qn_step(50) + b"\xf1" + qn_step(10) + drain)
write("fuzz_quicknet_session", "plain_wall_clock", b"\x10" + struct.pack("<I", 0xFFFFF000) + genuine +
      qn_dgram(17, 0, b"raw") + qn_dgram(17, 1, kcp_seg(81, 0, b"kcp")) +
      qn_dgram(17, 2, tcp_seg(0, 0, struct.pack("<I", 9) + b"stream")) +
      qn_dgram(17, 2, tcp_seg(10, 0, struct.pack("<I", 0xFFFFFFFF))) + qn_dgram(17, 3, b"\x02\x05\x00\x00\x00") +
      qn_dgram(17, 0xEE, combined) + qn_dgram(21, 0, b"", (1, 2)) + qn_step(20) + drain + genuine)
write("fuzz_quicknet_session", "client_handshake", b"\x05" + struct.pack("<I", 77) +
      qn_dgram(18, 0, b"", (5, 5)) + qn_dgram(23, 0, b"forged token") + qn_dgram(25, 0, b"\x03\x00\x00\x00") +
      qn_dgram(19, 0, b"") + qn_dgram(22, 0, b"") + genuine + b"\xf2\x02\x01\x00" + qn_step(3100) + drain)

# Control channel TCP framing: arrivals, each a length byte and its bytes.
def ctrl_msg(type_, body=b"", subtype=0):
    return struct.pack(">HBB", 4 + len(body), type_, subtype) + body


def arrivals(stream, cuts):
    out, pos = b"", 0
    for n in cuts:
        out += bytes([len(stream[pos:pos + n])]) + stream[pos:pos + n]
        pos += n
    return out


key_msg = ctrl_msg(1, struct.pack(">BBBHIIH", 1, 0, 0, 4, 97, 0, 0))
title_msg = ctrl_msg(14, struct.pack("<I", 3) + b"abc")
write("fuzz_ctrl_tcp_frame", "byte_by_byte", arrivals(key_msg, [1] * len(key_msg)))
write("fuzz_ctrl_tcp_frame", "two_in_one", arrivals(key_msg + title_msg, [len(key_msg) + len(title_msg)]))
write("fuzz_ctrl_tcp_frame", "split_header", arrivals(title_msg + key_msg, [1, len(title_msg), 5, 100]))
write("fuzz_ctrl_tcp_frame", "size_zero", arrivals(key_msg + b"\x00\x00\x01\x00" + key_msg, [50]))
write("fuzz_ctrl_tcp_frame", "size_below_header", arrivals(b"\x00\x03\x01" + key_msg, [2, 30]))
write("fuzz_ctrl_tcp_frame", "long_message", arrivals(ctrl_msg(0xFD, bytes(range(256)) * 4), [255] * 5))
# Updater documents: mode (0 version document, 1 history, 2 file list),
# then the document.
write("fuzz_updater_documents", "version", b"\x00" + b'{"Version":"1.2.10","RepositoryHistory":'
      b'"https://example.com/history.json","Repository":"https://example.com/repo","Installer":"x"}')
write("fuzz_updater_documents", "version_bad", b"\x00" + b'{"Version":"1..2"}')
write("fuzz_updater_documents", "history", b"\x01" + b'{"1.1.0":{"is_mandatory":true},"1.2.3":{"is_mandatory":false},'
      b'"2.0":{"is_mandatory":true},"x":1}')
write("fuzz_updater_documents", "file_list", b"\x02" + b'{"Contents/MacOS/app":{"sha1":"00","sz":10},'
      b'"a/./b":{},"a/../../etc/passwd":{},"/abs":{},"a\\\\b":{},"a//b":{}}')
write("fuzz_updater_documents", "name", b"\x02" + b"Contents/Resources/..")

# Control server: client messages as the Python peer of the dispatch tests
# builds them (system messages, control-stream packets, input).
sys.path.insert(0, os.path.join(HERE, "..", "tests", "client", "control"))
import sysmsg_fixtures  # noqa: E402
for name, data in sysmsg_fixtures.cases().items():
    write("fuzz_ctrl_sysmsg", name, data)

# Loopback host control: first byte 0 a client message, 1 a control script.
for name, data in sysmsg_fixtures.cases().items():
    write("fuzz_loopback_control", "msg_" + name, b"\x00" + data)
write("fuzz_loopback_control", "msg_statistics", b"\x00" + struct.pack(">HBB", 420, 27, 0) +
      struct.pack("<QI", 1700000000123, 7) + bytes(164) + b"0123456789abcdef" * 2 + bytes(208))
write("fuzz_loopback_control", "script", b"\x01# demo\ntitle Hello\nwait 10\ncursor 2\nshowcursor 1\n"
      b"textinput pos 10 20\ntextinput start\nclipboard abc\nswapmouse 1\nquit 0\nraw 0004fe03\n")
write("fuzz_loopback_control", "script_bad", b"\x01wait 1\nraw 0g\n")
write("fuzz_loopback_control", "script_files", b"\x01offer 8080 pic.png userdata\\shots 3\n"
      b"export save.dat abc 6 2000\nexport empty.dat - 0 0\noffer 1 x userdata\n")

# Inputs that once failed, kept so they stay fixed.
# A report's rtt of 2^31 or more was cast to int.
write("fuzz_quality", "rtt_2_31", report(rtt=0x80000000))
write("fuzz_rtp_server", "rtt_2_31", head + dg(0, signed(MSG_ACTIVE)) + dg(0, quality(rtt=0xFFFFFFFF)))
# A kilobyte figure whose bitrate did not fit an int.
write("fuzz_config", "video_quality_overflow", b"rtsp://h\nVideoQualityLow = 9999999999\n")
# ... and whose kilobytes times 8 already overflows a long.
write("fuzz_config", "video_quality_long_overflow", b"rtsp://h\nVideoQualityLow = 9223372036854775807\n")
# Dictionary: per operation an op byte (0 add, 1 update, 2 delete, 3-4
# search, 5 by position, 6 walk, 7 clear), a key (type byte: t % 3 0 the
# integer t >> 2, 1 a string of (t >> 2) % 10 bytes, 2 a pointer) and, for
# add and update, a value (0: then a u32; 1: a string of t >> 2 bytes).
def dtag(kind, n, mod=None):
    # a type byte t with t % 3 == kind and t >> 2 == n (or (t >> 2) % 10 == n)
    for t in range(256):
        if t % 3 == kind and ((t >> 2) == n if mod is None else (t >> 2) % mod == n):
            return bytes([t])
    raise ValueError(n)
def dkey(b):
    return dtag(1, len(b), 10) + b
def dkey_i(n):
    return dtag(0, n)
def dval_s(b):
    return dtag(1, len(b)) + b
def dval_i(n):
    return dtag(0, 0) + struct.pack("<I", n)
grow = b"".join(b"\x00" + dkey(struct.pack(">H", i) + b"k") + dval_s(b"v" * (i % 20)) for i in range(250))
write("fuzz_dictionary", "grow_walk_clear", grow + b"\x06" + dkey_i(0) + b"".join(
    b"\x02" + dkey(struct.pack(">H", i) + b"k") for i in range(0, 250, 2)) + b"\x06" + dkey_i(0) +
    b"\x00" + dkey(b"new") + dval_i(7) + b"\x06" + dkey_i(0) + b"\x07" + dkey_i(0) + b"\x00" +
    b"\x06" + dkey_i(0))
write("fuzz_dictionary", "types_and_positions",
      b"\x00" + dkey_i(5) + dval_i(50) + b"\x00" + dkey(b"5") + dval_i(51) + b"\x00" + dkey(b"5") + dval_i(52) +
      b"\x01" + dkey(b"5") + dval_s(b"x" * 20) + b"\x03" + dkey(b"5") + b"\x03" + dkey_i(5) +
      b"\x05" + dkey_i(0) + struct.pack("<H", 0) + b"\x00" + dval_s(b"xyzab") +
      b"\x05" + dkey_i(0) + struct.pack("<H", 1) + b"\x01" + b"\x05" + dkey_i(0) + struct.pack("<H", 0x7FFF) + b"\x01" +
      b"\x00" + dkey_i(9) + dval_i(1) + b"\x06" + dkey_i(0))

# Timing wheel: mode byte 0, start tick (u32), then ops: node (bits 0-3),
# kind (bits 4-5: 0-1 add with a u16 delta, or u32 when bit 6 is set;
# 2 delete; 3 run a u16 step). Events: mode byte 1, interval (u8),
# manager start (u32), clock (u32), then ops: event (bits 0-2), kind
# (bits 3-4: 0-1 start with period u16 and repeat u8, 2 stop, 3 clock
# step: u32 when bit 6 is set, else u16 % 2000).
wheel = (b"\x00" + struct.pack("<I", 0xFFFFFF00) +
         b"".join(bytes([i]) + struct.pack("<H", d) for i, d in enumerate((0, 1, 255, 256, 300, 16383, 16384, 40000))) +
         b"\x48" + struct.pack("<I", 0xFFFFFFF0) + b"\x49" + struct.pack("<I", 1 << 26) + b"\x22" +
         (b"\x30" + struct.pack("<H", 0xFFFF)) * 8)
write("fuzz_timer_wheel", "wheel_levels_wrap", wheel)
events = (b"\x01\x19" + struct.pack("<II", 0xFFFFFFFF - 3000, 0xFFFFF000) +
          b"\x00" + struct.pack("<HB", 100, 4) + b"\x01" + struct.pack("<HB", 10, 0) +
          b"\x02" + struct.pack("<HB", 0, 3) + b"\x0b" + struct.pack("<HB", 7, 1) +
          (b"\x18" + struct.pack("<H", 1500)) * 6 + b"\x11" + b"\x58" + struct.pack("<I", 400000) +
          (b"\x18" + struct.pack("<H", 999)) * 4)
write("fuzz_timer_wheel", "events_wrap", events)

# Framed socket receive path: kind, largest size / 4 (u16), keyed flag, a
# run8 key, then pieces (a u8 length and the bytes).
def pieces(*ps):
    return b"".join(bytes([len(p)]) + p for p in ps)
write("fuzz_async_sock", "word_frames", b"\x00\x00\x10\x00\x00" + pieces(b"\x05\x00abc\x02", b"\x00\x06\x00defg"))
write("fuzz_async_sock", "lines_keyed", b"\x0e\x40\x00\x01\x03key" + pieces(b"ab\nc", b"d\n\n", b"e" * 150))
write("fuzz_async_sock", "raw", b"\x0d\x00\x10\x00\x00" + pieces(b"x" * 199, b"y" * 50))
write("fuzz_async_sock", "masked_and_short", b"\x0c\x00\x01\x00\x00" + pieces(b"\x09\x00\x00\x03hello", b"\x01\x00\x00\x00"))
write("fuzz_async_sock", "too_long", b"\x03\x01\x00\x00\x00" + pieces(b"\x00\x90\x00\x01abc"))

# Proxy replies: kind (0 HTTP, 1 SOCKS4, 2 SOCKS5), credentials flag, then
# reply pieces (a u8 length and the bytes).
write("fuzz_proxy_reply", "http_200", b"\x00\x01" + pieces(b"HTTP/1.1 200 Con", b"nection established\r\n\r\ntail"))
write("fuzz_proxy_reply", "http_407", b"\x00\x00" + pieces(b"HTTP/1.0 407 Auth\r\n\r\n"))
write("fuzz_proxy_reply", "http_endless", b"\x00\x00" + pieces(*([b"a" * 63] * 8)))
write("fuzz_proxy_reply", "socks4_ok", b"\x01\x00" + pieces(b"\x00\x5a\x00\x00", b"\x00\x00\x00\x00"))
write("fuzz_proxy_reply", "socks5_auth_domain", b"\x02\x01" + pieces(b"\x05\x02", b"\x01\x00",
      b"\x05\x00\x00\x03\x0bexample.org\x00\x50tail"))
write("fuzz_proxy_reply", "socks5_ipv6", b"\x02\x00" + pieces(b"\x05\x00", b"\x05\x00\x00\x04" + bytes(16) + b"\x00\x50"))
write("fuzz_proxy_reply", "socks5_oversize", b"\x02\x00" + pieces(b"\x05\x00" + b"x" * 60, b"x" * 63))

# Audio datagrams: clock (u32), drop counter (u8, 0x80 + n drops n), then
# ops: below C0 a datagram (seq u16, length code u8: below F0 that many
# payload bytes; F0 empty, F1 short, F2 1400 bytes, F3 1401, F4 the whole
# receive buffer, else a u16), EF the media client's word of a new sender,
# C0-EE a clock step of 3 ms units, F0-FF a u16 clock step.
def adg(seq, length=40, op=0):
    return bytes([op]) + struct.pack("<HB", seq, length)
ms = lambda n: bytes([0xC0 + n // 3])
audio_head = struct.pack("<IB", 1000, 0)
write("fuzz_audio_datagram", "in_order", audio_head + adg(10) + ms(5) + adg(11) + ms(5) + adg(12))
write("fuzz_audio_datagram", "late_and_lost", audio_head + adg(10) + adg(12) + adg(11) + adg(14) + ms(42) +
      adg(15) + adg(9) + adg(15))
write("fuzz_audio_datagram", "overgrowth", audio_head + adg(10) + b"".join(adg(s) for s in range(12, 29)))
write("fuzz_audio_datagram", "wrap", audio_head + adg(65534) + adg(65535) + adg(0) + adg(2) + ms(45) + adg(3) +
      adg(0x8003) + adg(4))
write("fuzz_audio_datagram", "sizes", audio_head + adg(1) + adg(2, 0xF0) + adg(2, 0xF1) + b"\x05" + adg(2, 0xF2) +
      adg(3, 0xF3) + adg(3, 0xF4) + adg(3, 0xFF) + struct.pack("<H", 1300) + adg(4, 0) + adg(5, op=0x3F))
write("fuzz_audio_datagram", "restart", audio_head + adg(500) + adg(501) + b"".join(adg(s) for s in range(0, 20)) +
      adg(503) + b"\xef" + b"".join(adg(s) for s in range(20, 24)))
write("fuzz_audio_datagram", "drop_counter", struct.pack("<IB", 0xFFFFFFF0, 0x83) + adg(1) + adg(2) + adg(3) +
      adg(500) + adg(7, 0xF0) + adg(502) + b"\xff\xff\xff" + adg(501))
# The tail after the prefix (0xFE, flags: 1 the start absolute; the start):
# 400 packets 5 ms apart, the last 100 played. A host restarted on counters
# behind the ones followed; and one that restarts behind again within the
# second after the sound started over on the first restart.
def audio_tail(start):
    return b"\xfe\x01" + struct.pack("<H", start)
followed = b"".join(adg(5000 + i) + ms(5) for i in range(20))
write("fuzz_audio_datagram", "restart_behind", audio_head + followed + audio_tail(100))
write("fuzz_audio_datagram", "restart_within_a_second", audio_head + followed +
      b"".join(adg(1000 + i) + ms(5) for i in range(100)) + audio_tail(100))

# Video demuxer: mode (bit 0 raw datagrams, bit 1 the manager alone, bits
# 2-3 its units - 1). Frames: first frame number (u32), shard size - 17
# (u16), parity percent (u8), frames - 1 (u8), a shape byte per frame (size
# 5 + 9 * shape; odd: key frame), then ops: frame op % frames and a packet
# index (u8), FD the media client's word of a new sender, FE a forged run8
# with frame u8's number, FF a raw forged run8.
def frames(first, bs, percent, shapes, ops, mode=0):
    return (bytes([mode]) + struct.pack("<IHBB", first, bs - 17, percent, len(shapes) - 1) + bytes(shapes) +
            b"".join(bytes(o) for o in ops))
every = lambda f, n=6: [(f, i) for i in range(n)]
write("fuzz_video_demuxer", "in_order", frames(100, 120, 20, [41, 40, 60], every(0) + every(1) + every(2)))
write("fuzz_video_demuxer", "parity_rebuilds", frames(100, 120, 50, [41, 40, 40], every(0) + every(1)[1:] +
      every(2)[::-1]))
write("fuzz_video_demuxer", "gap_then_key", frames(7, 200, 0, [41, 40, 40, 41, 40],
      every(0) + every(2) + every(1) + every(3) + every(4)))
write("fuzz_video_demuxer", "interleaved_wrap", frames(0xFFFFFFFE, 64, 30, [41, 20, 20, 20],
      [x for pair in zip(every(0, 9), every(1, 9)) for x in pair] + every(3, 9) + every(2, 9)))
forged = media(1, 1, 64, 0, 0, 1, 0, b"\x00\x00\x00\x01\x67" + b"f" * 43)
write("fuzz_video_demuxer", "forged", frames(50, 100, 20, [41, 40], every(0)[:2] + [(0xFE, 1, len(forged))] +
      [forged] + every(1) + [(0xFF, 20)] + [b"\x02p" + b"\x00" * 18]))
write("fuzz_video_demuxer", "manager_units", frames(300, 80, 10, [30, 31, 32, 33, 34],
      every(4, 3) + every(3, 3) + every(2) + every(1) + every(0) + every(4), mode=2 | (1 << 2)))
def idr(frame, key=True, bs=64):
    body = (b"\x00\x00\x00\x01" + (b"\x67" if key else b"\x41")).ljust(bs - 16, b"z")
    return media(frame & 0xFFFF, frame & 0xFFFF, bs, frame, 0, 1, 0, body, flags=7)
write("fuzz_video_demuxer", "raw", b"\x01" + b"".join(len16(x) for x in
      [idr(7, key=False), idr(7), idr(8, key=False), idr(10, key=False), idr(6), idr(11), b"\x02p" + b"\x00" * 30] + d))
# A host that restarts and numbers its frames from 1 again.
write("fuzz_video_demuxer", "restart", b"\x01" + b"".join(len16(x) for x in
      [idr(1000), idr(1001, key=False)] + [idr(n, key=n in (1, 70)) for n in range(1, 75)]))
# A key frame of 158 data packets with 40 % parity (64 packets) sent whole,
# then its parity, then the next frame: parity after a whole frame is late,
# not a new sender.
# The media client's word of a new sender between two runs of the frames.
write("fuzz_video_demuxer", "sender_started_over", frames(40, 120, 20, [41, 40, 41, 40],
      every(0) + every(1) + [(0xFD,)] + every(1) + every(2) + every(3)))
write("fuzz_video_demuxer", "late_parity", frames(1, 25, 40, [157, 40],
      every(0, 158) + [(0, i) for i in range(158, 222)] + every(1, 41)))
write("fuzz_video_demuxer", "raw_manager", b"\x07" + b"".join(len16(x) for x in d[:2] + [idr(9), idr(8)] + d[2:]))
# The tail after the prefix: FB (raw mode: the length FFFF), flags (1 the
# first frame absolute, 2 the counter relative), the first frame (u32, or
# an i16 after the last one fed), the counter (u16, or an i16 after the
# last one fed); FC (raw: the length FFFE) steps the clock by a u16.
def demuxer_tail(frame=0, counter=0, absolute=False, relative_counter=False, raw=False):
    flags = (1 if absolute else 0) | (2 if relative_counter else 0)
    return ((struct.pack("<H", 0xFFFF) if raw else b"\xfb") + bytes([flags]) +
            struct.pack("<I" if absolute else "<h", frame) + struct.pack("<h" if relative_counter else "<H", counter))
clock = lambda ms: (0xFC, ms & 0xFF, ms >> 8)
paced = lambda n, f=0: [x for i in range(n) for x in every(i + f) + [clock(20)]]
# A forged key frame opens the stream before the genuine frames, far ahead
# of them or far behind them.
write("fuzz_video_demuxer", "opened_on_a_forged_key_far_ahead", b"\x01" + len16(idr(90000)) +
      demuxer_tail(100, absolute=True, raw=True))
write("fuzz_video_demuxer", "opened_on_a_forged_key_far_behind", b"\x01" + len16(idr(100)) +
      demuxer_tail(1100, absolute=True, raw=True))
# The same after the media client's word of a new sender.
write("fuzz_video_demuxer", "forged_key_after_new_sender", frames(100, 120, 20, [41, 40, 40], paced(3) +
      [(0xFD,), (0xFF, len(idr(5000)))] + [idr(5000)]) + demuxer_tail(2000, absolute=True))
# A host restarted on frame numbers behind the ones followed: far behind,
# and 20 behind (its counter from a start of its own).
write("fuzz_video_demuxer", "restart_behind", frames(5000, 120, 20, [41, 40, 40], paced(3)) +
      demuxer_tail(-3000))
write("fuzz_video_demuxer", "restart_just_behind", frames(5000, 120, 20, [41, 40, 40, 40, 40, 40], paced(6)) +
      demuxer_tail(-21, counter=40000))
# The video alone lost for 3 s: the frames after it far more than 64
# ahead of the newest seen, their counter moved on as far.
write("fuzz_video_demuxer", "long_outage", frames(100, 120, 20, [41, 40, 40, 40], paced(4) + [clock(3000)]) +
      demuxer_tail(149, counter=1000, relative_counter=True))

# Start codes and versions: mode 0 a version text; mode 1 an offset (u16)
# and a payload.
for name, text in (("version", b"7.1.415.0"), ("version_short", b"7.1.415"), ("version_signs", b"-3.+4.x.99999999999"),
                   ("version_long", b"1" * 126 + b".2.3.4"), ("version_nul", b"1.2\x003.4")):
    write("fuzz_start_code", name, b"\x00" + text)
for name, offset, payload in (("sps", 0, b"\x00\x00\x00\x01\x67\x42"), ("vps", 0, b"\x00\x00\x00\x01\x40"),
                              ("three_byte", 2, b"\xff\xff\x00\x00\x01\x68"), ("cut", 1, b"\x09\x00\x00\x00"),
                              ("pps_hevc", 0, b"\x00\x00\x00\x01\x44\x01"), ("empty", 0, b""),
                              ("vps_three_byte", 0, b"\x00\x00\x01\x40\x01"), ("idr_hevc", 0, b"\x00\x00\x01\x26\x01"),
                              ("idr_h264", 0, b"\x00\x00\x01\x65\x88"), ("p_slice_h264", 0, b"\x00\x00\x00\x01\x41\x9a")):
    write("fuzz_start_code", name, b"\x01" + struct.pack("<H", offset) + payload)

# Byte cursor: offset (u8), length (u16 % 600; bit 15 negative), byte
# order (odd big-endian), the memory's bytes, then ops: width (bits 0-1:
# 1, 2, 4, 8), kind (bits 2-3 % 3: get, put with a value, advance by an
# i16).
def cursor(offset, length, big, ops, negative=False):
    return (struct.pack("<BHB", offset, length | (0x8000 if negative else 0), big) +
            bytes((i * 13) & 255 for i in range(offset + length)) + ops)
gets = b"\x00\x01\x02\x03" * 3
write("fuzz_byte_cursor", "little", cursor(3, 20, 0, gets + b"\x08" + struct.pack("<h", -1) + b"\x08\x02\x00"))
write("fuzz_byte_cursor", "big_puts", cursor(0, 15, 1, b"\x04\x01\x05\x01\x02\x06\x01\x02\x03\x04" +
      b"\x07" + bytes(8) + b"\x08\xf1\xff" + b"\x00\x01\x02\x03"))
write("fuzz_byte_cursor", "exact_end", cursor(5, 8, 1, b"\x03\x03\x00" + b"\x08\x00\x00"))
write("fuzz_byte_cursor", "negative", cursor(2, 4, 0, gets + b"\x05\x01\x02\x08\x00\x00", negative=True))
# No memory at all (the target once compared an empty model through a null pointer).
write("fuzz_byte_cursor", "empty_memory", cursor(0, 0, 0, b"\x00\x00\x05"))

# Route picker node-list answers: the whole input is the body.
for name, body in (("two_nodes", b"10.0.0.2 9000 60.5,10.0.0.3 9001 80,"),
                   ("bad_then_good", b"junk,10.0.0.2 70000 5,10.0.0.3 9001 1e20,10.0.0.4 9002 7,"),
                   ("empty_entry", b"10.0.0.2 9000 60,,10.0.0.3 9001 80,"),
                   ("cut_off", b"10.0.0.2 9000 60,10.0.0.3 90"),
                   ("long_address", b"1" * 100 + b" 9000 5,10.0.0.2 9000 5,")):
    write("fuzz_node_list", name, body)

# QuickNet server intake: u32 start clock, then ops (see the target).
def qn_cmd_frame(cmd, payload, protocol=0, key=1):
    return qn_frame(key, 0, 0xA0 | cmd, protocol, payload)


def qn_session(peer, cmd, conv, pick, protocol=0, payload=b""):
    return bytes([1, peer, cmd, conv, pick, protocol, len(payload)]) + payload


def qn_round(step, flags=3):
    return bytes([2]) + struct.pack("<HB", step, flags)


qn_handshake = (qn_session(0, 22, 0, 1) + qn_session(0, 22, 0, 1) + qn_session(0, 25, 0, 0, 0, bytes(4)) +
                qn_session(0, 17, 0, 0, 1, bytes(range(40))) + qn_session(0, 24, 0, 0, 0, bytes(8)))
write("fuzz_quicknet_server", "handshake_across_wrap",
      struct.pack("<I", 0xFFFFF000) + qn_handshake + qn_round(3000) + qn_round(3000) + b"\x03")
write("fuzz_quicknet_server", "stale_hid",
      struct.pack("<I", 1000) + qn_handshake + b"".join(qn_round(4000) for _ in range(4)) +
      qn_session(0, 17, 0, 0, 1, b"late") + qn_session(0, 21, 0, 0) + b"\x03")
write("fuzz_quicknet_server", "syn2_wrong_peer",
      struct.pack("<I", 5) + qn_session(0, 22, 1, 1) + qn_session(1, 25, 1, 0, 0, bytes(4)) + qn_round(100) +
      qn_session(0, 26, 1, 0, 0, b"0" * 32) + b"\x03")
write("fuzz_quicknet_server", "flood",
      struct.pack("<I", 0) + b"".join(qn_session(p, 22, c, 1) for p in range(3) for c in range(4)) +
      qn_round(3500) + qn_session(2, 22, 3, 1) + b"\x03")
raw = [qn_cmd_frame(22, struct.pack("<II", 7, 1)), qn_cmd_frame(25, struct.pack("<III", 7, 1, 0)), qn_cmd_frame(29, b"x"),
       qn_cmd_frame(17, b"abc"), b"\x01\x02", qn_cmd_frame(21, struct.pack("<II", 9, 0x4005))[:-1] + b"\x00"]
write("fuzz_quicknet_server", "raw_datagrams",
      struct.pack("<I", 77) + b"".join(bytes([0, 0, len(d)]) + d for d in raw) + qn_round(30) + b"\x03")
# Notify mesh: mode byte (bit 0 live, bit 1 keyed), then u8-long frames.
def nframe(body):
    return bytes([len(body)]) + body
def nlogin(sender, target, secs=0, digest=b"0" * 32):
    return struct.pack("<HHIIQ", 0x6801, 0, sender, target, secs) + digest
nsession = (nframe(nlogin(9, 1)) + nframe(struct.pack("<HHI", 0x6804, 0, 77)) +
            nframe(struct.pack("<HH", 0x6803, 5) + b"payload") + nframe(struct.pack("<HH", 0x6805, 0) + b"\x01\x02\x03\x04") +
            nframe(struct.pack("<HH", 0x7000, 0)) + nframe(struct.pack("<HH", 0x6806, 3)))
write("fuzz_notify_message", "session_insecure", b"\x01" + nsession)
write("fuzz_notify_message", "session_keyed", b"\x03" + nsession)
write("fuzz_notify_message", "reader_only", b"\x00" + nsession)
write("fuzz_notify_message", "short_login", b"\x01" + nframe(nlogin(9, 1)[:51]))
write("fuzz_notify_message", "data_first", b"\x01" + nframe(struct.pack("<HH", 0x6803, 1) + b"x"))
write("fuzz_notify_message", "big_sids", b"\x01" + nframe(nlogin(0xffffffff, 1)) + nframe(nlogin(0x7fffffff, 1)) +
      nframe(struct.pack("<HH", 0x6803, 2) + b"y") + nframe(b"\x04"))

# Host messages: the handler tests' fixtures seed both of their readers.
for target in ("fuzz_host_message", "fuzz_host_message_handler"):
    subprocess.run([sys.executable, os.path.join(HERE, "..", "tests", "client", "control", "host_fixtures.py"),
                    "--corpus", os.path.join(HERE, "corpus", target)], check=True)

# Voice commands: the voice tests' fixtures.
subprocess.run([sys.executable, os.path.join(HERE, "..", "tests", "client", "control", "voice_fixtures.py"),
                "--corpus", os.path.join(HERE, "corpus", "fuzz_voice_command")], check=True)

# STUN answers: the responder's answers, led by the byte that makes the
# request's id the answer's own (1) or another one (0).
sys.path.insert(0, os.path.join(HERE, "..", "tests", "client", "session"))
import stun_responder  # noqa: E402
STUN_ID = bytes(range(0xb0, 0xbc))
for mode in ("vector", "old_type", "short", "cookie", "txid", "type", "ipv6", "mapped", "bounds"):
    write("fuzz_stun_response", mode, b"\x01" + stun_responder.build(mode, STUN_ID))
write("fuzz_stun_response", "other_id", b"\x00" + stun_responder.build("vector", STUN_ID))

# Input records as a client sends them (big-endian fields).
write("fuzz_sdl_replayer", "key_a", struct.pack(">HBBBBBHIIH", 19, 1, 0, 1, 0, 0, 4, 97, 0, 0))
write("fuzz_sdl_replayer", "key_f16", struct.pack(">HBBBBBHIIH", 19, 1, 0, 1, 0, 0, 107, 0x4000006B, 0, 0))
write("fuzz_sdl_replayer", "button", struct.pack(">HBBBBBBHHHH", 16, 2, 1, 1, 1, 0, 0, 0, 0, 0, 0))
write("fuzz_sdl_replayer", "motion", struct.pack(">HBBBBBBHHhh", 16, 3, 0, 0, 0, 1, 0, 100, 200, 3, -3))
write("fuzz_sdl_replayer", "wheel", struct.pack(">HBBBBBBhhhh", 16, 4, 0, 0, 0, 0, 0, 1, -1, 0, 0))
write("fuzz_sdl_replayer", "short_key", struct.pack(">HBBBBBHIIH", 19, 1, 0, 1, 0, 0, 4, 97, 0, 0)[:12])

# Netlink route messages as the kernel sends them (little-endian header:
# length, type, flags, sequence, port id; then the message's own struct).
RTM_NEWLINK, RTM_NEWADDR, RTM_DELADDR, RTM_NEWROUTE, NLMSG_DONE = 16, 20, 21, 24, 3


def nl(kind, body):
    msg = struct.pack("<IHHII", 16 + len(body), kind, 0, 1, 0) + body
    return msg + bytes((4 - len(msg) % 4) % 4)


link_up = nl(RTM_NEWLINK, struct.pack("<BBHiII", 0, 0, 1, 2, 0x11043, 0))
loopback = nl(RTM_NEWLINK, struct.pack("<BBHiII", 0, 0, 772, 1, 0x49, 0))
address = nl(RTM_NEWADDR, struct.pack("<BBBBI", 2, 24, 0x80, 0, 2) + struct.pack("<HH4s", 8, 1, bytes([198, 51, 100, 7])))
host_address = nl(RTM_DELADDR, struct.pack("<BBBBI", 2, 8, 0, 254, 1))
route = nl(RTM_NEWROUTE, struct.pack("<BBBBBBBBI", 2, 24, 0, 0, 254, 2, 0, 1, 0))
local_route = nl(RTM_NEWROUTE, struct.pack("<BBBBBBBBI", 2, 32, 0, 0, 255, 2, 254, 2, 0))
write("fuzz_netlink_changes", "address_burst", link_up + address + route + local_route)
write("fuzz_netlink_changes", "loopback_only", loopback + host_address)
write("fuzz_netlink_changes", "done_ends", address + nl(NLMSG_DONE, b"\x00" * 4) + route)
write("fuzz_netlink_changes", "short_body", nl(RTM_NEWADDR, b"\x02\x18") + address)
write("fuzz_netlink_changes", "length_past_end", struct.pack("<IHHII", 4096, RTM_NEWADDR, 0, 1, 0) + b"\x02" * 8)

write("fuzz_os_release", "debian", b'PRETTY_NAME="Debian GNU/Linux 12 (bookworm)"\nNAME="Debian GNU/Linux"\n'
      b'VERSION_ID="12"\nVERSION="12 (bookworm)"\nID=debian\n')
write("fuzz_os_release", "unquoted_crlf", b"ID=x\r\nVERSION_ID=3.19\r\n")
write("fuzz_os_release", "lone_quote", b'VERSION_ID="\nVERSION_ID=\'\'')

# The streaming core's start codes and numbers.
write("fuzz_qx_common", "three_byte", b"\x00" + b"\x07\x00\x00\x01\x65\x88\x99")
write("fuzz_qx_common", "four_byte_after_three", b"\x00" + b"\x07\x00\x00\x00\x01\x67\x00\x00\x01\x68\x00")
write("fuzz_qx_common", "code_at_the_end", b"\x00" + b"\x09\x09\x00\x00\x01")
write("fuzz_qx_common", "numbers", b"\x01" + b"0x7fffffffffffffff")
write("fuzz_qx_common", "long_number", b"\x01" + b"0" * 62 + b"12345")

# Cursor files through the check and the decoder: pictures that decode, and
# the ones the check refuses before any decoder sees them.
import zlib  # noqa: E402


def png_chunk(kind, data, claimed=None):
    length = len(data) if claimed is None else claimed
    return struct.pack(">I", length) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def png(width, height, end=True):
    rows = b"".join(b"\x00" + b"\x33\x66\x99\xff" * width for _ in range(height))
    body = png_chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
    body += png_chunk(b"IDAT", zlib.compress(rows))
    return b"\x89PNG\r\n\x1a\n" + body + (png_chunk(b"IEND", b"") if end else b"")


def dib(width, height, icon=False):
    row = (b"\x99\x66\x33" * width).ljust((width * 3 + 3) // 4 * 4, b"\x00")
    pixels = row * height
    mask = b"\x00\x00\x00\x00" * height if icon else b""
    header = struct.pack("<IiiHHIIiiII", 40, width, height * (2 if icon else 1), 1, 24, 0, len(pixels), 0, 0, 0, 0)
    return header + pixels + mask


def gif(width, height, frames, trailer=True):
    b = b"GIF89a" + struct.pack("<HH", width, height) + b"\x80\x00\x00" + b"\x00\x00\x00\xff\xff\xff"
    for left, top, w, h in frames:
        b += b"\x2c" + struct.pack("<HHHH", left, top, w, h) + b"\x00" + b"\x02\x02\x4c\x01\x00"
    return b + (b"\x3b" if trailer else b"")


bmp_body = dib(3, 2)
write("fuzz_picture_load", "png_4x3", png(4, 3))
write("fuzz_picture_load", "bmp_3x2", b"BM" + struct.pack("<IHHI", 54 + len(bmp_body) - 40, 0, 0, 54) + bmp_body)
cur_entry = dib(4, 4, icon=True)
write("fuzz_picture_load", "cur_4x4", struct.pack("<HHH", 0, 2, 1) + struct.pack("<BBBBHHII", 4, 4, 0, 0, 0, 0,
                                                                                   len(cur_entry), 22) + cur_entry)
write("fuzz_picture_load", "png_without_end", png(4, 3, end=False))
write("fuzz_picture_load", "png_chunk_past_end", (png(8, 8, end=False)[:33] + png_chunk(b"IDAT", b"\x78\x9c\x00\x00\x00",
                                                                                        1000))[:50])
write("fuzz_picture_load", "gif_1x1", gif(1, 1, [(0, 0, 1, 1)]))
write("fuzz_picture_load", "gif_hiding_a_frame", gif(16, 16, [(0, 0, 8, 8)], False) + b"\x00" +
      gif(1, 1, [(0, 0, 20000, 20000)])[19:])

# The video probe's seeds: the key unit of each codec as ffmpeg encodes a
# 32x32 test picture (the stream claiming 90000 frames a second came from a
# campaign).
for name, muxer, codec in (("h264-key-unit.h264", "h264", ["libx264", "-x264-params", "no-info=1"]),
                           ("hevc-key-unit.hevc", "hevc", ["libx265", "-x265-params", "log-level=error:info=0"])):
    unit = subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=32x32:rate=30", "-frames:v", "1",
                           "-c:v"] + codec + ["-f", muxer, "-"], check=True, stdout=subprocess.PIPE).stdout
    write("fuzz_video_probe", name, unit)
