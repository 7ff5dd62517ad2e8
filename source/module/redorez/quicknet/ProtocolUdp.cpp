/*
 * Frames QuickNet datagrams and moves them over one TransportUdp socket. Send checks head room,
 * traces, runs Encode, sends, and always releases the packet. Recv reads into a 64 KiB buffer
 * owned by the object, runs Decode, and gives the caller a new packet or null. Statistics turns
 * the transport's running counters into per-second rates, using the last snapshot and the
 * injectable clock. Wait polls the socket, plus an optional wake descriptor, through one
 * SelectNotify that Wake() can interrupt.
 */
#include "quicknet/ProtocolUdp.h"

#include <stdio.h>
#include <string.h>

#include "system/imembase.h"
#include "system/inetbase.h"

namespace QuickNet {

ProtocolUdp::ProtocolUdp() : _trace(&AsyncNet::Trace::Global), _now(iclock)
{
    // One receive buffer for the object's lifetime. Recv decodes into a new packet, so each
    // datagram's bytes are not kept here between calls.
    _buffer = (uint8_t*)imem_alloc(RECV_BUFFER);
    memset(&_stats, 0, sizeof(_stats));
    memset(_last_counters, 0, sizeof(_last_counters));
}

ProtocolUdp::~ProtocolUdp()
{
    imem_free(_buffer);
    _transport.Close();
}

bool ProtocolUdp::Open(int port, const char* address)
{
    Close();
    // Open binds through Close first, so calling it again rebinds instead of leaking the previous
    // socket.
    if (address == nullptr) address = "0.0.0.0";
    struct sockaddr_in where;
    memset(&where, 0, sizeof(where));
    // An address that does not parse fails here, before the socket is touched or the statistics
    // are reset.
    if (isockaddr_make_text((struct sockaddr*)&where, address, port) == nullptr) return false;
    // Rates after a new bind start from zero counters and the current time, not from the previous
    // socket's totals.
    ResetStatistics();
    return _transport.Open(port, (uint32_t)isockaddr_get_ip((struct sockaddr*)&where), 0);
}

void ProtocolUdp::Close() { _transport.Close(); }

void ProtocolUdp::SetTrace(AsyncNet::Trace* trace)
{
    // A null trace is ignored, so _trace is never null for TracePacket and Recv.
    if (trace != nullptr) _trace = trace;
}

bool ProtocolUdp::SetBuffers(int send_size, int recv_size) { return _transport.SetBuffers(send_size, recv_size) == 0; }

bool ProtocolUdp::GetBuffers(int* send_size, int* recv_size) const
{
    return _transport.GetBuffers(send_size, recv_size) == 0;
}

uint8_t ProtocolUdp::Checksum(const uint8_t* bytes, int size)
{
    uint32_t s = 0;
    for (int i = 0; i < size; i++) s += bytes[i];
    // Folds the high half of the sum into the low byte and inverts it. Example: bytes {1,2,3} give
    // s = 6, s >> 16 = 0, and ~6 has low byte 0xF9.
    return (uint8_t) ~(s + (s >> 16));
}

bool ProtocolUdp::Encode(ProtocolPacket* packet, uint8_t mask)
{
    // All four header bytes are checked at once, so a failing packet is left exactly as it was.
    if (packet->headroom() < HEADER_SIZE) return false;
    packet->push_head_u8(packet->protocol);
    packet->push_head_u8((uint8_t)(CMD_MARK | (packet->cmd & CMD_MASK)));
    // At this point data() starts at the command byte, so the sum covers bytes 2..end, command and
    // protocol included, before scrambling.
    packet->checksum = Checksum(packet->data(), packet->size());
    packet->push_head_u8(packet->checksum);
    uint8_t m = (uint8_t)(packet->key ^ mask ^ SCRAMBLE_CONSTANT);
    uint8_t* p = packet->data();
    // Scrambles the checksum, command, protocol and payload; the key byte pushed next stays clear
    // so Decode can rebuild m.
    for (int i = 0, n = packet->size(); i < n; i++) p[i] ^= m;
    packet->push_head_u8(packet->key);
    return true;
}

ProtocolPacket* ProtocolUdp::Decode(const uint8_t* datagram, int size, uint8_t mask, int* error)
{
    int dummy;
    if (error == nullptr) error = &dummy;
    if (size < HEADER_SIZE) {
        *error = DECODE_SHORT;
        return nullptr;
    }
    // m is derived from the clear key byte 0 in the same way Encode derived it, so the same mask
    // byte must be set on both ends.
    uint8_t m = (uint8_t)(datagram[0] ^ mask ^ SCRAMBLE_CONSTANT);
    uint32_t s = 0;
    // Unscrambles each byte only for the sum; the datagram itself is never written.
    for (int i = 2; i < size; i++) s += (uint8_t)(datagram[i] ^ m);
    uint8_t checksum = (uint8_t)(datagram[1] ^ m);
    if (checksum != (uint8_t) ~(s + (s >> 16))) {
        *error = DECODE_CHECKSUM;
        return nullptr;
    }
    uint8_t cmd = (uint8_t)(datagram[2] ^ m);
    if ((cmd & CMD_MARK_MASK) != CMD_MARK) {
        *error = DECODE_COMMAND;
        return nullptr;
    }
    // A datagram of exactly HEADER_SIZE bytes passes and gives an empty payload.
    int length = size - HEADER_SIZE;
    ProtocolPacket* packet = new ProtocolPacket(length);
    // Null bytes only reserve the room; the loop below fills it with the unscrambled payload.
    packet->push_tail(nullptr, length);
    uint8_t* p = packet->data();
    for (int i = 0; i < length; i++) p[i] = (uint8_t)(datagram[HEADER_SIZE + i] ^ m);
    // key receives the derived scramble byte m, not the clear byte 0 of the datagram.
    packet->key = m;
    packet->checksum = checksum;
    packet->cmd = (uint8_t)(cmd & CMD_MASK);
    packet->protocol = (uint8_t)(datagram[3] ^ m);
    *error = DECODE_OK;
    return packet;
}

void ProtocolUdp::TracePacket(const char* what, const ProtocolPacket* packet, const struct sockaddr* address)
{
    // isockaddr_str writes into this 64-byte buffer before either trace level is checked.
    char text[64];
    isockaddr_str(address, text);
    // The dump level wins over the summary level: with both bits on, only the dump line and its
    // hex bytes are written.
    if (_trace->available(TRACE_DUMP)) {
        _trace->out(TRACE_DUMP, "[UDP] %s (cmd=%d protocol=%x size=%d) %s %s:", what, (int)packet->cmd,
                    (unsigned)packet->protocol, packet->size(), strcmp(what, "send") == 0 ? "to" : "from", text);
        _trace->binary(TRACE_DUMP, packet->data(), packet->size());
    } else if (_trace->available(TRACE_PACKET)) {
        _trace->out(TRACE_PACKET, "[UDP] %s (cmd=%d protocol=%x size=%d) %s %s", what, (int)packet->cmd,
                    (unsigned)packet->protocol, packet->size(), strcmp(what, "send") == 0 ? "to" : "from", text);
    }
}

bool ProtocolUdp::Send(ProtocolPacket* packet, const struct sockaddr* address)
{
    // Checked before tracing, so a packet that cannot be framed is released untraced and Encode's
    // result can be ignored.
    if (packet->headroom() < HEADER_SIZE) {
        delete packet;
        return false;
    }
    TracePacket("send", packet, address);
    Encode(packet, _mask);
    // Only a negative transport result counts as failure; the packet is released either way.
    int hr = _transport.SendTo(packet->data(), packet->size(), address);
    delete packet;
    return hr >= 0;
}

int ProtocolUdp::SendList(PacketList& packets, const struct sockaddr* address)
{
    int sent = 0;
    while (!packets.empty()) {
        ProtocolPacket* packet = packets.front();
        // Popped before sending, so the list ends empty even when some sends fail; the result
        // counts successes only.
        packets.pop_front();
        if (Send(packet, address)) sent++;
    }
    return sent;
}

ProtocolPacket* ProtocolUdp::Recv(struct sockaddr* address)
{
    struct sockaddr_in from;
    memset(&from, 0, sizeof(from));
    int size = _transport.RecvFrom(_buffer, RECV_BUFFER, (struct sockaddr*)&from);
    // The address is filled even when nothing arrived, in which case it holds the zeroed
    // sockaddr_in.
    if (address != nullptr) memcpy(address, &from, sizeof(from));
    if (size <= 0) return nullptr;
    int error = DECODE_OK;
    ProtocolPacket* packet = Decode(_buffer, size, _mask, &error);
    if (packet != nullptr) {
        TracePacket("recv", packet, (struct sockaddr*)&from);
        return packet;
    }
    // Short datagrams are refused silently; only checksum and command refusals are traced, with
    // the raw scrambled bytes.
    if (error != DECODE_SHORT && _trace->available(TRACE_ERROR)) {
        char text[64];
        isockaddr_str((struct sockaddr*)&from, text);
        _trace->out(TRACE_ERROR, "[UDP] recv error for bad %s from %s:", error == DECODE_CHECKSUM ? "checksum" : "cmd",
                    text);
        _trace->binary(TRACE_ERROR, _buffer, size);
    }
    printf("INVALID PACKET\n");
    fflush(stdout);
    return nullptr;
}

void ProtocolUdp::ResetStatistics()
{
    memset(&_stats, 0, sizeof(_stats));
    memset(_last_counters, 0, sizeof(_last_counters));
    _last_time = _now();
}

void ProtocolUdp::SetClock(Clock now) { _now = now != nullptr ? now : iclock; }

void ProtocolUdp::Statistics(UdpStatistics* out)
{
    _transport.Counters(_stats.counters);
    uint32_t now = _now();
    // Signed difference, so a 32-bit clock wrap still gives a small positive interval and a clock
    // that went back gives no update.
    int32_t elapsed = (int32_t)(now - _last_time);
    if (elapsed >= 1000) {
        for (int i = 0; i < TransportUdp::COUNTER_COUNT; i++) {
            // A counter below its snapshot is treated as restarted, and its full value counts.
            // Example: snapshot 3000, counter 5000, elapsed 2000 ms gives (5000 - 3000) * 1000 /
            // 2000 = 1000 per second.
            uint64_t then = _last_counters[i] <= _stats.counters[i] ? _last_counters[i] : 0;
            _stats.rates[i] = (_stats.counters[i] - then) * 1000 / (uint64_t)elapsed;
            _last_counters[i] = _stats.counters[i];
        }
        // Under a second since the last snapshot, the previous rates are reported unchanged.
        _last_time = now;
    }
    _stats.reserved[0] = _stats.reserved[1] = 0;
    if (out != nullptr) *out = _stats;
}

void ProtocolUdp::Wait(int millisec, AsyncNet::WakeSignal* wake)
{
    int fds[2], events[2] = {IPOLL_IN, IPOLL_IN}, revents[2] = {0, 0};
    int count = 0;
    if (_transport.Descriptor() >= 0) fds[count++] = _transport.Descriptor();
    // signal is the wake descriptor's slot in fds, which is 0 when the socket is closed and only
    // the wake descriptor is watched.
    const int signal = (wake != nullptr && wake->fd() >= 0) ? count : -1;
    if (signal >= 0) fds[count++] = wake->fd();
    _notify.wait(fds, events, revents, count, millisec);
    // The wake signal is cleared only when poll saw it readable, so a signal raised after this
    // wait still ends the next one.
    if (signal >= 0 && (revents[signal] & IPOLL_IN) != 0) wake->Clear();
}

void ProtocolUdp::Wake() { _notify.wake(); }

}  // namespace QuickNet
