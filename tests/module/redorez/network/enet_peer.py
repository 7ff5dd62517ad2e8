#!/usr/bin/python3
"""An independent ENet peer (Debian's python3-enet) on 127.0.0.1.

server: binds a free port, prints it, echoes every packet as b"echo:" + data
        on its channel; b"bye" is echoed and the peer then disconnected.
        Ends after that disconnect, or after 15 s.
client PORT: connects, sends b"hello" on channel 1, prints "got CH DATA" for
        the answer and disconnects; connects again, sends b"again" on channel
        0, prints the answer, disconnects and ends (at most 15 s).
"""
import sys
import time

import enet

DEADLINE = time.monotonic() + 15


def out(text):
    print(text, flush=True)


def serve():
    host = enet.Host(enet.Address(b"127.0.0.1", 0), 4, 2, 0, 0)
    out(host.address.port)
    while time.monotonic() < DEADLINE:
        ev = host.service(50)
        if ev.type == enet.EVENT_TYPE_RECEIVE:
            ev.peer.send(ev.channelID, enet.Packet(b"echo:" + ev.packet.data, enet.PACKET_FLAG_RELIABLE))
            if ev.packet.data == b"bye":
                ev.peer.disconnect_later()
        elif ev.type == enet.EVENT_TYPE_DISCONNECT:
            out("disconnected")
            return


def one_round(host, port, channel, text):
    peer = host.connect(enet.Address(b"127.0.0.1", port), 2)
    while time.monotonic() < DEADLINE:
        ev = host.service(50)
        if ev.type == enet.EVENT_TYPE_CONNECT:
            peer.send(channel, enet.Packet(text, enet.PACKET_FLAG_RELIABLE))
        elif ev.type == enet.EVENT_TYPE_RECEIVE:
            out("got %d %s" % (ev.channelID, ev.packet.data.decode()))
            peer.disconnect()
        elif ev.type == enet.EVENT_TYPE_DISCONNECT:
            return


def main():
    if sys.argv[1] == "server":
        serve()
    else:
        port = int(sys.argv[2])
        # One host for both rounds: ENet numbers its connections from the
        # host's seed, so the second connection has a new identifier.
        host = enet.Host(None, 1, 2, 0, 0)
        one_round(host, port, 1, b"hello")
        one_round(host, port, 0, b"again")
    out("end")


main()
