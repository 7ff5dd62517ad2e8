// Datagram framing of QuickNet over one TransportUdp:
//
//   0 key byte (clear) | 1 checksum | 2 0xA0 | (cmd & 0x1F) | 3 protocol |
//   4.. payload
//
// Bytes 1..end are XORed with m = key ^ mask byte ^ SCRAMBLE_CONSTANT. The
// checksum is the low byte of ~(s + (s >> 16)), s the 32-bit byte sum of
// bytes 2..end before scrambling. This hides the traffic from casual
// inspection; it is not protection.
//
// Threads: owned by one endpoint, which serialises every call; only Wake()
// (and the Signal of a wait's wake signal) may come from another thread.
#ifndef REDOREZ_QUICKNET_PROTOCOLUDP_H
#define REDOREZ_QUICKNET_PROTOCOLUDP_H

#include <stdint.h>

#include "network/WakeSignal.h"
#include "network/trace.h"
#include "quicknet/PacketBuffer.h"
#include "quicknet/TransportUdp.h"
#include "system/system_notify.h"

namespace QuickNet {

// Counters of one endpoint (or the sum of a server's endpoints): the nine
// transport counters, their per-second rates, two reserved zeros.
struct UdpStatistics {
    uint64_t counters[TransportUdp::COUNTER_COUNT];
    uint64_t rates[TransportUdp::COUNTER_COUNT];
    uint64_t reserved[2];
};
static_assert(sizeof(UdpStatistics) == 160, "the statistics block is 160 bytes");

class ProtocolUdp {
public:
    enum { SCRAMBLE_CONSTANT = 0x5C, HEADER_SIZE = 4, RECV_BUFFER = 65536 };
    enum { CMD_MARK = 0xA0, CMD_MARK_MASK = 0xE0, CMD_MASK = 0x1F };
    // Trace bits: summary line, summary with hex dump, refused datagrams.
    enum { TRACE_PACKET = 512, TRACE_DUMP = 1024, TRACE_ERROR = 2048 };
    // Why Decode refused a datagram.
    enum { DECODE_OK = 0, DECODE_SHORT = -1, DECODE_CHECKSUM = -2, DECODE_COMMAND = -3 };

    ProtocolUdp();
    virtual ~ProtocolUdp();
    ProtocolUdp(const ProtocolUdp&) = delete;
    ProtocolUdp& operator=(const ProtocolUdp&) = delete;

    // Closes, then binds (port, address text; null is "0.0.0.0").
    bool Open(int port, const char* address);
    void Close();

    // Frames and sends the packet, which is always released. True when
    // the datagram left.
    bool Send(ProtocolPacket* packet, const struct sockaddr* address);
    // Sends and releases every packet of the list in order; the list is
    // left empty. The number of datagrams that left.
    int SendList(PacketList& packets, const struct sockaddr* address);
    // One checked datagram, or null (nothing waiting, or refused). The
    // caller owns the packet.
    ProtocolPacket* Recv(struct sockaddr* address);

    void SetTrace(AsyncNet::Trace* trace);
    void SetMaskByte(uint8_t mask) { _mask = mask; }
    uint8_t MaskByte() const { return _mask; }

    bool SetBuffers(int send_size, int recv_size);
    bool GetBuffers(int* send_size, int* recv_size) const;
    int Descriptor() const { return _transport.Descriptor(); }
    void LocalAddress(struct sockaddr* out) const { _transport.LocalAddress(out); }

    void ResetStatistics();
    void Statistics(UdpStatistics* out);
    // The millisecond clock of the rates; null puts iclock back. For tests.
    typedef uint32_t (*Clock)();
    void SetClock(Clock now);

    // Waits for input on the socket; Wake() ends the wait from any thread.
    // With a `wake` signal the wait also ends as soon as the signal is (or
    // already was) raised, and clears it before returning: the caller then
    // looks at its own work, and a signal raised after that look ends the
    // next wait.
    void Wait(int millisec, AsyncNet::WakeSignal* wake = nullptr);
    void Wake();

    // The framing alone, without a socket. Encode pushes the header and
    // scrambles in place; false (packet untouched) with less than 4 bytes
    // of head room. Decode checks one datagram and gives a new packet, or
    // null with *error set.
    static bool Encode(ProtocolPacket* packet, uint8_t mask);
    static ProtocolPacket* Decode(const uint8_t* datagram, int size, uint8_t mask, int* error = nullptr);
    static uint8_t Checksum(const uint8_t* bytes, int size);

private:
    void TracePacket(const char* what, const ProtocolPacket* packet, const struct sockaddr* address);

    TransportUdp _transport;
    System::SelectNotify _notify;
    uint8_t* _buffer;
    AsyncNet::Trace* _trace;
    uint8_t _mask = 0;
    UdpStatistics _stats;
    uint64_t _last_counters[TransportUdp::COUNTER_COUNT];
    uint32_t _last_time = 0;
    Clock _now;
};

}  // namespace QuickNet

#endif
