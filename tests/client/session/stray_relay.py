#!/usr/bin/env python3
"""A UDP relay on 127.0.0.1 between a media client and the loopback host that
adds stray datagrams from the host's side, as a late datagram of an earlier
session, a middlebox's copy or a forger on the path would: copies of the
host's own media datagrams with another transport number, sent from the
address the client knows as the host's. It can also drop one kind of the
host's media for a while, as an outage of that kind alone would. Loopback
only.

  stray_relay.py HOST_PORT MODE [ARG ...] [--seed N]

  MODE none            relay only
       far RATE        RATE a second, a copy of the host's last media
                       datagram with its transport number 20000 ahead
       random RATE     RATE a second, a copy of one of the host's last 64
                       media datagrams with a transport number at random
       video-outage START DURATION
       audio-outage START DURATION
                       the host's video (or audio) media datagrams are
                       dropped from START seconds after the first media
                       datagram relayed, for DURATION seconds; the other
                       kind and the client's datagrams pass
       rising-forger RATE
                       RATE a second, a copy of one of the host's last 64
                       video datagrams with a frame number at random, a
                       parity share at random (so another parity count) and
                       transport numbers that rise by 1 to 39 at random from
                       a start at random
       aimed-forger    every 100 ms four consecutive transport numbers 150
                       ahead of the highest the host has sent, 17 ms apart
                       (a run spread over 51 ms at least), each a copy of the
                       host's last media datagram; aimed at a pause of the
                       host: each time the four wait for the host's next
                       datagram, then begin once it has sent none for 5 ms

The random draws come from a generator seeded with N (default 1), so a mode
sends the same forgeries given the same host stream.

The first line printed is "relay on 127.0.0.1:PORT", the port the client
sends to; then once a second, with the totals so far,

  strays N relayed M unsent-requests K requests R dropped D frame F

N: datagrams the relay made up; M: host datagrams relayed; R: the client's
retransmission requests (MsgRtpRequestPacket datagrams), K of them for a
transport number the host has not sent (not among those from its first
to the highest it sent so far); D: host datagrams an outage dropped; F: the highest video frame
number the host has sent (-1 before its first).

An outage prints "outage begins at T0: after frame F seq S" (the last video
frame number and audio counter the host sent before it), then once the host
sent both kinds again (or a second after its end, -1 for a kind that did
not come) "outage from T0 to T1: dropped D, after it frame F seq S": the
first video frame the host began after the outage and the first audio
counter it sent after it (the RTP header's per-kind counter, from 0). Times
are time.monotonic() seconds.

It runs until it is killed.
"""
import random
import select
import socket
import sys
import time

LOOPBACK = "127.0.0.1"
KIND_MEDIA = 2
KIND_COMMAND = 3
TYPE_VIDEO = 0x70  # 'p'
TYPE_AUDIO = 0x61  # 'a'
MSG_RTP_REQUEST_PACKET = 0x6603
VIDEO_HEADER_END = 28  # RTP header (12) and video header (16)
AIMED_AHEAD = 150
AIMED_PERIOD = 0.1
AIMED_GAP = 0.017  # four datagrams over 51 ms: the run's spread passes 50 ms
AIMED_QUIET = 0.005  # the host's datagrams of one frame come closer together
USAGE = (
    "stray_relay.py HOST_PORT MODE [ARG ...] [--seed N]; MODE is none, far RATE, random RATE, "
    "video-outage START DURATION, audio-outage START DURATION, rising-forger RATE or aimed-forger"
)


def send(sock, data, to):
    """A full send buffer drops the datagram, as the network would."""
    try:
        sock.sendto(data, to)
    except BlockingIOError:
        pass


def serial_ahead(a, b, bits):
    """How far number a lies ahead of b (negative: behind) in serial order."""
    half = 1 << (bits - 1)
    return ((a - b + half) & ((1 << bits) - 1)) - half


def put_sn(datagram, sn):
    datagram[6] = (sn >> 8) & 0xFF
    datagram[7] = sn & 0xFF


class HostNumbers:
    """The transport numbers the host has sent: from its first one on, in
    serial order, up to the highest."""

    def __init__(self):
        self.first = None
        self.highest = 0
        self.span = 0  # numbers from first to highest, capped once they wrapped

    def sent(self, sn):
        if self.first is None:
            self.first = self.highest = sn
            return
        ahead = serial_ahead(sn, self.highest, 16)
        if ahead > 0:
            self.highest = sn
            self.span = min(self.span + ahead, 1 << 16)

    def unsent(self, sn):
        if self.first is None:
            return True
        if self.span >= (1 << 16) - 1:
            return False
        return ((sn - self.first) & 0xFFFF) > self.span


def parse_args(argv):
    args = list(argv[1:])
    seed = 1
    if "--seed" in args:
        at = args.index("--seed")
        if at + 1 >= len(args):
            sys.exit(USAGE)
        seed = int(args[at + 1])
        del args[at : at + 2]
    if len(args) < 2:
        sys.exit(USAGE)
    port, mode, rest = int(args[0]), args[1], args[2:]
    needs = {
        "none": 0,
        "far": 1,
        "random": 1,
        "video-outage": 2,
        "audio-outage": 2,
        "rising-forger": 1,
        "aimed-forger": 0,
    }
    if mode not in needs or len(rest) < needs[mode]:
        sys.exit(USAGE)
    return port, mode, [float(a) for a in rest], seed


def main():
    port, mode, values, seed = parse_args(sys.argv)
    host = (LOOPBACK, port)
    front = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    front.bind((LOOPBACK, 0))
    back = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    back.bind((LOOPBACK, 0))
    for s in (front, back):
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        s.setblocking(False)
    print(f"relay on {LOOPBACK}:{front.getsockname()[1]}", flush=True)

    rng = random.Random(seed)
    client = None
    recent = []  # the host's last media datagrams
    recent_video = []  # the host's last video datagrams with their video header
    strays = relayed = dropped = requests = unsent_requests = 0
    numbers = HostNumbers()
    newest_frame = None  # the highest video frame number the host has sent
    newest_seq = None  # the highest audio counter the host has sent
    first_media = None  # when the first media datagram was relayed

    # Strays and forgeries: when the next one goes.
    rate = values[0] if mode in ("far", "random", "rising-forger") else 0.0
    period = 1.0 / rate if rate > 0 else None
    if mode == "aimed-forger":
        period = AIMED_PERIOD
    next_stray = time.monotonic() + (period or 0)
    forged_sn = rng.randrange(1 << 16) if mode == "rising-forger" else 0  # the rising forger's last number
    # The aimed forger: armed each period, it begins its burst at the host's
    # next pause; the numbers of the burst still to send, and when the next goes.
    armed = None  # when it was armed
    burst = []
    burst_next = 0.0
    host_last = 0.0  # when the host's last datagram came

    # The outage: its kind and span, once the first media datagram set it;
    # the newest of each kind the host sent before its end, and the first
    # of each kind it began after it.
    outage_type = {"video-outage": TYPE_VIDEO, "audio-outage": TYPE_AUDIO}.get(mode)
    outage_from = outage_to = None
    outage_said = outage_ended = outage_done = False
    frame_before = seq_before = None
    frame_after = seq_after = None

    def newer(value, than, bits):
        return value is not None and (than is None or serial_ahead(value, than, bits) > 0)

    def shown(value):
        return -1 if value is None else value

    next_report = time.monotonic() + 1.0
    while True:
        now = time.monotonic()
        wake = next_report
        if period is not None:
            wake = min(wake, next_stray)
        if burst:
            wake = min(wake, burst_next)
        elif armed is not None and host_last > armed:
            wake = min(wake, host_last + AIMED_QUIET)
        if outage_from is not None and not outage_done:
            if not outage_said:
                wake = min(wake, outage_from)
            else:
                wake = min(wake, outage_to if now < outage_to else outage_to + 1.0)
        ready, _, _ = select.select([front, back], [], [], max(0.0, wake - now))
        # The host's datagrams first: a request read in the same round may
        # be for one of them.
        if back in ready:
            while True:
                try:
                    data = back.recv(65536)
                except BlockingIOError:
                    break
                if client is None:
                    continue
                media = len(data) >= 12 and data[0] == KIND_MEDIA
                now = time.monotonic()
                frame = seq = None
                if media:
                    host_last = now
                    numbers.sent(data[6] << 8 | data[7])
                    if data[1] == TYPE_VIDEO and len(data) >= VIDEO_HEADER_END:
                        frame = int.from_bytes(data[16:20], "little")
                    elif data[1] == TYPE_AUDIO:
                        seq = data[2] << 8 | data[3]
                    if first_media is None:
                        first_media = now
                        if outage_type is not None:
                            outage_from = now + values[0]
                            outage_to = outage_from + values[1]
                if outage_to is not None and now >= outage_to:
                    if not outage_ended:
                        outage_ended = True
                        frame_before, seq_before = newest_frame, newest_seq
                    # The first of each kind the host began after the outage:
                    # newer than any it sent before its end (a re-sent one is not).
                    if frame_after is None and newer(frame, frame_before, 32):
                        frame_after = frame
                    if seq_after is None and newer(seq, seq_before, 16):
                        seq_after = seq
                if newer(frame, newest_frame, 32):
                    newest_frame = frame
                if newer(seq, newest_seq, 16):
                    newest_seq = seq
                in_outage = outage_from is not None and outage_from <= now < outage_to
                if in_outage and media and data[1] == outage_type:
                    dropped += 1
                    continue
                send(front, data, client)
                relayed += 1
                if media:
                    recent.append(data)
                    del recent[:-64]
                    if frame is not None:
                        recent_video.append(data)
                        del recent_video[:-64]
        if front in ready:
            while True:
                try:
                    data, client = front.recvfrom(65536)
                except BlockingIOError:
                    break
                if (
                    len(data) >= 6
                    and data[0] == KIND_COMMAND
                    and data[1] == 0
                    and (data[2] | data[3] << 8) == MSG_RTP_REQUEST_PACKET
                ):
                    requests += 1
                    if numbers.unsent(data[4] | data[5] << 8):
                        unsent_requests += 1
                send(back, data, host)
        now = time.monotonic()
        if outage_from is not None and not outage_said and now >= outage_from:
            outage_said = True
            print(
                f"outage begins at {outage_from:.3f}: after frame {shown(newest_frame)} "
                f"seq {shown(newest_seq)}",
                flush=True,
            )
        if outage_said and not outage_done and now >= outage_to:
            if not outage_ended:
                outage_ended = True
                frame_before, seq_before = newest_frame, newest_seq
            if (frame_after is not None and seq_after is not None) or now >= outage_to + 1.0:
                outage_done = True
                print(
                    f"outage from {outage_from:.3f} to {outage_to:.3f}: dropped {dropped}, after it frame "
                    f"{shown(frame_after)} seq {shown(seq_after)}",
                    flush=True,
                )
        while period is not None and now >= next_stray:
            next_stray += period
            if client is None or not recent:
                continue
            if mode == "far":
                stray = bytearray(recent[-1])
                put_sn(stray, (stray[6] << 8 | stray[7]) + 20000)
            elif mode == "random":
                stray = bytearray(rng.choice(recent))
                put_sn(stray, rng.randrange(1 << 16))
            elif mode == "rising-forger":
                if not recent_video:
                    continue
                stray = bytearray(rng.choice(recent_video))
                forged_sn = (forged_sn + rng.randint(1, 39)) & 0xFFFF
                put_sn(stray, forged_sn)
                stray[16:20] = rng.randrange(1 << 32).to_bytes(4, "little")
                # The parity share (bits 4-11 of the fec word) at random: the
                # parity count follows from it and the data count.
                fec = int.from_bytes(stray[24:28], "little")
                fec = (fec & ~0xFF0) | (rng.randrange(256) << 4)
                stray[24:28] = fec.to_bytes(4, "little")
            else:  # aimed-forger: a burst at the host's next pause
                if armed is None:
                    armed = now
                continue
            send(front, bytes(stray), client)
            strays += 1
        if armed is not None and not burst and host_last > armed and now - host_last >= AIMED_QUIET:
            armed = None
            base = numbers.highest + AIMED_AHEAD
            burst = [(base + k) & 0xFFFF for k in range(4)]
            burst_next = now
        if burst and now >= burst_next:
            # Each one 17 ms after the one before went: a late wake-up only
            # widens the spread.
            stray = bytearray(recent[-1])
            put_sn(stray, burst.pop(0))
            send(front, bytes(stray), client)
            strays += 1
            burst_next = now + AIMED_GAP
        if now >= next_report:
            next_report += 1.0
            print(
                f"strays {strays} relayed {relayed} unsent-requests {unsent_requests} requests {requests} "
                f"dropped {dropped} frame {shown(newest_frame)}",
                flush=True,
            )


if __name__ == "__main__":
    main()
