// One QuickNet connection: handshake and close state machine, liveness
// ping with a round-trip estimate, and four data channels over one peer:
//
//   0  the datagram itself: unreliable, unordered messages
//   1  KCP: reliable, ordered messages
//   2  itcp: reliable byte stream of u32-length-prefixed messages
//   3  RequestRepeat: ordered messages with bounded waiting
//   0xEE combined datagram of channel 1/3 packets (Combinator)
//   0xFF datagram of the FEC plug-in (Transmission)
//
// Session header, the first payload bytes after the framing of
// ProtocolUdp: u32 conv, u32 hid, little-endian. Endpoints take it off
// before Input() (into packet->conv / packet->hid) and send the packets of
// output_queue as they are (the header is already pushed).
//
// The session never touches a socket, a thread or a lock: one endpoint
// thread calls every operation (the client endpoint under its own lock)
// and drives it with its clock. Nothing inside raises for peer input:
// malformed datagrams are dropped in Input().
#ifndef REDOREZ_QUICKNET_SESSION_H
#define REDOREZ_QUICKNET_SESSION_H

#include <stdint.h>

#include <string>

#include "network/trace.h"
#include "quicknet/Combinator.h"
#include "quicknet/FecTransmission.h"
#include "quicknet/PacketBuffer.h"
#include "quicknet/RequestRepeat.h"
#include "system/inetkcp.h"
#include "system/inetsock.h"
#include "system/inettcp.h"

namespace QuickNet {

class Session {
public:
    enum State {
        STATE_CLOSED = 0,
        STATE_SYN1_SENT = 1,
        STATE_SYN2_SENT = 2,
        STATE_ACCEPTED = 3,
        STATE_ESTABLISHED = 4,
        STATE_CLOSING = 5,
    };

    enum Command {
        CMD_DATA = 17,
        CMD_SYN1_ANSWER = 18,
        CMD_CLOSE_ACK = 19,
        CMD_PING_ANSWER = 20,
        CMD_CLOSE = 21,
        CMD_SYN1 = 22,
        CMD_SYN2_ANSWER = 23,
        CMD_PING = 24,
        CMD_SYN2 = 25,
        CMD_ADDRESS_CHANGE = 26,
        CMD_ADDRESS_CHANGE_ACK = 27,
        CMD_INFO_ANSWER = 28,
        CMD_INFO_PROBE = 29,
    };

    enum {
        CHANNEL_RAW = 0,
        CHANNEL_KCP = 1,
        CHANNEL_STREAM = 2,
        CHANNEL_REPEAT = 3,
        PROTOCOL_COMBINED = 0xEE,
        PROTOCOL_FEC = 0xFF,
    };

    enum {
        HEADER_SIZE = 8,           // conv, hid
        ENGINE_CONV = 0x11223344,  // KCP and itcp inside every session
        ENGINE_MTU = 1300,
        DEFAULT_MTU = 1400,
        TOKEN_SIZE = 32,  // hexadecimal text of 128 random bits
    };

    // Close code of a session whose peer sent a stream length prefix
    // that can never be read (below 4 or above the stream buffer).
    enum { CLOSE_BAD_STREAM = 83 };

    // Feature bits: bit 1 (local) asks for combined datagrams, bit 0
    // (remote) says the peer can split them.
    enum { FEATURE_SPLIT = 1, FEATURE_COMBINE = 2 };

    // Option ids of SetOption / GetOption; unknown ids go to the plug-in.
    enum Option {
        OPTION_SESSION_NODELAY = 4097,
        OPTION_KCP_INTERVAL = 4098,
        OPTION_KCP_NODELAY = 4099,
        OPTION_KCP_RESEND = 4100,
        OPTION_KCP_NC = 4101,
        OPTION_KCP_SNDWND = 4102,
        OPTION_KCP_RCVWND = 4103,
        OPTION_KCP_MINRTO = 4104,
        OPTION_KCP_LOG = 4105,
        OPTION_KCP_XMIT = 4106,
        OPTION_KCP_DEADLINK = 4107,
        OPTION_KCP_STREAM = 4108,
        OPTION_TCP_NODELAY = 4112,
        OPTION_TCP_BUFSIZE = 4113,
        OPTION_NACK_BUFSIZE = 4114,
        OPTION_NACK_LOG = 4115,
        OPTION_NACK_SKIPSIZE = 4116,
        OPTION_KCP_RTO = 4117,
        OPTION_KCP_WAITSND = 4118,
        OPTION_KCP_DATAGRAMS = 4119,
        OPTION_KCP_RTTVAR = 4120,
        OPTION_KCP_SNDQUE = 4121,
        OPTION_KCP_SNDBUF = 4128,
        OPTION_COMBINE_LIMIT = 4130,
        OPTION_COMBINE_PERIOD = 4131,
        OPTION_FEATURE_LOCAL = 4228,
        OPTION_FEATURE_REMOTE = 4229,
    };

    // Trace bits of the session's own lines.
    enum { TRACE_NACK = 32, TRACE_KCP = 64 };

    // A periodic deadline whose period grows by a percentage at each step.
    struct Timer {
        uint32_t now = 0;
        uint32_t next = 0;
        uint32_t period = 0;
        uint32_t growth = 100;  // percent
        uint32_t base = 0;
        bool on = false;
    };

    Session(uint32_t hid, uint32_t conv);
    virtual ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Client: only in state 0 after the first update. State 1; SYN1
    // leaves at the next update.
    bool Connect(const struct sockaddr* address, uint32_t conv);
    // Server, at a new SYN1: state 3 with a fresh token.
    void Accept(const struct sockaddr* address);
    // False in state 0; else state 5, two closes queued, lingers 3000 ms.
    bool Close();

    // Queues a message on a channel (limit <= 0: no limit). False when a
    // close was requested, before the first update, or when the channel
    // is full.
    bool Send(int channel, const void* bytes, int length, int limit);
    // -1 nothing delivered; -2 buffer smaller than the next message (it
    // stays); a null buffer gives the length of the next message;
    // otherwise the length of the message taken.
    int Recv(int* channel, void* buffer, int size);
    // The first delivered message with conv, hid, wparam = hid and
    // lparam = channel filled in; unless keep, taken off (caller owns it).
    ProtocolPacket* Peek(bool keep);

    // Timers, handshake and close steps; with full, also flushes the
    // channels and collects what they deliver.
    void Update(uint32_t now, bool full);
    // One datagram from the peer with conv and hid already taken off
    // (packet->conv, packet->hid). Takes the packet; never throws.
    void Input(ProtocolPacket* packet);

    // Sends a ping at the next update (state 4 only).
    void Ping();
    bool IsConnecting() const { return state == STATE_SYN1_SENT || state == STATE_SYN2_SENT; }

    // Replaces the FEC plug-in (null: none).
    void SetPlugin(TransmissionFactory factory);

    // 0 applied, -1 refused; GetOption: the value or -1.
    int SetOption(int id, int value);
    int GetOption(int id);

    int Rto() const { return _rto; }
    // KCP segments not yet acknowledged or not yet sent.
    int WaitSend() const;
    void RepeatStats(uint32_t* recv_sn, uint32_t* pulled_sns, uint32_t* pull_packets, uint32_t* lost, uint32_t* late,
                     uint32_t* skips, uint32_t* skipped_sns) const;

    void SetTrace(AsyncNet::Trace* trace);

    // Sends the packet's payload on the channel of its protocol byte and
    // releases the packet.
    bool SendPacket(ProtocolPacket* packet, int limit);
    // 0, or non-zero for an mtu outside 33..65536.
    int SetMtu(int mtu);
    // Updates KCP, the stream and the repeat channel now and flushes KCP.
    void FlushNow();

    // True when bytes equal the token; takes the same time whatever the
    // bytes are.
    bool TokenEquals(const void* bytes, int size) const;

    // Endpoint's view. The session reads and writes these only inside
    // its own calls; the endpoint may read them and set the ones it owns
    // (marked) between calls.
    PacketList output_queue;            // framed, in order; the endpoint sends and empties it
    struct sockaddr_in origin_address;  // where Connect pointed
    struct sockaddr_in remote_address;  // where packets go now (endpoint sets it on address change)
    uint8_t backlog_key[12] = {0};      // (server) endpoint owned
    std::string token;                  // given at SYN2; checked in an address change
    bool announced = false;             // (server) endpoint owned
    bool close_requested = false;       // endpoint owned
    int close_code = 0;                 // endpoint owned
    int endpoint_index = -1;            // (server) endpoint owned
    uint32_t hid;
    uint32_t conv;
    uint32_t start_time = 0;
    uint32_t last_receive = 0;
    int state = STATE_CLOSED;

private:
    // queueing and output paths
    ProtocolPacket* NewCommand(int cmd, const void* payload, int size);
    ProtocolPacket* Answer(ProtocolPacket* packet, int cmd);
    void Queue(ProtocolPacket* packet);
    void DataOutput(ProtocolPacket* packet);
    void ChannelOutput(ProtocolPacket* packet);
    void Deliver(ProtocolPacket* packet, int channel);
    void Deliver(const uint8_t* bytes, int size, int channel);

    // input paths
    void HandleInput(ProtocolPacket* packet);
    void Dispatch(ProtocolPacket* packet);
    void DispatchBytes(const uint8_t* bytes, int size, int channel);
    void PluginDeliver(ProtocolPacket* packet);
    void UpdateRtt(ProtocolPacket* packet);

    void Flush();
    void CollectStream();
    void TimerStart(Timer& timer, uint32_t period, uint32_t growth, uint32_t next);
    bool TimerStep(Timer& timer);
    void NewToken();

    static int KcpOutput(const char* buf, int len, ikcpcb* kcp, void* user);
    static void KcpLog(const char* line, ikcpcb* kcp, void* user);
    static int TcpOutput(const char* buf, int len, itcpcb* tcp, void* user);
    static void RepeatOutput(ProtocolPacket* packet, void* user);
    static void RepeatLog(const char* text, void* user);
    static void CombinatorOutput(ProtocolPacket* packet, void* user);
    static void CombinatorDeliver(const uint8_t* payload, int length, int channel, void* user);
    static void PluginDeliverFn(ProtocolPacket* packet, void* user);
    static void PluginOutputFn(ProtocolPacket* packet, void* user);

    PacketList _delivered;
    uint8_t _key = 1;
    uint32_t _local_features = 0;
    uint32_t _remote_features = 0;
    bool _nodelay = false;
    int _mtu = DEFAULT_MTU;
    int _payload_mtu = DEFAULT_MTU - 12;
    bool _ping_outstanding = false;
    int64_t _rttvar = 0;
    int64_t _srtt = 0;
    int32_t _rto = 0;
    uint32_t _now = 0;
    Timer _resend;
    Timer _linger;
    Transmission* _plugin = nullptr;
    itcpcb* _tcp = nullptr;
    ikcpcb* _kcp = nullptr;
    RequestRepeat* _repeat = nullptr;
    Combinator* _combinator = nullptr;
    uint32_t _kcp_datagrams = 0;
    AsyncNet::Trace* _trace;
    bool _started = false;
};

}  // namespace QuickNet

#endif
