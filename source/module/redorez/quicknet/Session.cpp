/*
 * Runs one connection over a clock the caller supplies: the handshake, ping and close state
 * machine, plus four message channels to one peer (raw datagrams, a KCP engine, an itcp byte
 * stream of length-prefixed messages, and a RequestRepeat channel). Outbound messages go from Send
 * into a channel engine, whose output callback wraps each segment in a ProtocolPacket. That packet
 * goes through ChannelOutput (the Combinator, when both sides agree) and DataOutput (the FEC
 * plug-in, when set), and Queue then prepends conv and hid and appends it to output_queue. Inbound
 * datagrams go from Input through HandleInput and Dispatch into the engines, and Flush drains the
 * engines into _delivered for Recv and Peek. Update must run once before anything else: until it
 * sets _started, Connect, Send, Ping and all input are refused.
 */
#include "quicknet/Session.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <unistd.h>

namespace QuickNet {

Session::Session(uint32_t hid_, uint32_t conv_) : hid(hid_), conv(conv_), _trace(&AsyncNet::Trace::Global)
{
    memset(&origin_address, 0, sizeof(origin_address));
    memset(&remote_address, 0, sizeof(remote_address));

    // Both engines use the fixed ENGINE_CONV because the session header already carries the real
    // conv; if either fails, the one that was made is released before the throw.
    _tcp = itcp_create(ENGINE_CONV, this);
    _kcp = ikcp_create(ENGINE_CONV, this);
    if (_tcp == nullptr || _kcp == nullptr) {
        if (_tcp) itcp_release(_tcp);
        if (_kcp) ikcp_release(_kcp);
        QUICKNET_THROW("Session: can not create channel engines", 1000, "quicknet/Session");
    }
    // Stream segments leave through TcpOutput, which skips the Combinator and goes straight to
    // DataOutput.
    _tcp->output = TcpOutput;
    itcp_setmtu(_tcp, ENGINE_MTU);
    // the session's own handshake stands for the stream's
    _tcp->state = TCP_ESTAB;
    ikcp_setoutput(_kcp, KcpOutput);
    ikcp_setmtu(_kcp, ENGINE_MTU);

    // The helper objects call back with user = this, and each static trampoline casts that pointer
    // back to the Session.
    _repeat = new RequestRepeat();
    _repeat->output = RepeatOutput;
    _repeat->log = RepeatLog;
    _repeat->user = this;

    _combinator = new Combinator();
    _combinator->output = CombinatorOutput;
    _combinator->deliver = CombinatorDeliver;
    _combinator->user = this;
}

Session::~Session()
{
    // The session owns every packet still queued or undelivered, as well as the plug-in, the
    // helpers and both engines.
    for (ProtocolPacket* p : output_queue) delete p;
    for (ProtocolPacket* p : _delivered) delete p;
    delete _plugin;
    delete _combinator;
    delete _repeat;
    ikcp_release(_kcp);
    itcp_release(_tcp);
}

// ---- timers ---------------------------------------------------------------

void Session::TimerStart(Timer& timer, uint32_t period, uint32_t growth, uint32_t next)
{
    // base keeps the starting period, growth is a percentage applied at each step, and next is the
    // first firing time (passing _now makes it fire at the next Update).
    timer.now = _now;
    timer.next = next;
    timer.period = period;
    timer.growth = growth;
    timer.base = period;
    timer.on = true;
}

bool Session::TimerStep(Timer& timer)
{
    // The signed difference keeps the comparison right across 32-bit clock wrap. Each firing
    // multiplies the period in 64 bits: with period 300 and growth 125 the steps are 375, 468, 585
    // and so on, and growth 100 keeps the period fixed.
    if (!timer.on || (int32_t)(_now - timer.next) < 0) return false;
    timer.now = _now;
    timer.period = (uint32_t)((uint64_t)timer.period * timer.growth / 100);
    timer.next = _now + timer.period;
    return true;
}

// ---- state machine --------------------------------------------------------

bool Session::Connect(const struct sockaddr* address, uint32_t conv_)
{
    // This is allowed only from CLOSED after the first Update. The resend timer is due at once, so
    // the first SYN1 goes out at the next Update, and packets left from an earlier connection are
    // dropped.
    if (state != STATE_CLOSED || !_started) return false;
    memcpy(&origin_address, address, sizeof(origin_address));
    memcpy(&remote_address, address, sizeof(remote_address));
    conv = conv_;
    state = STATE_SYN1_SENT;
    TimerStart(_resend, 300, 125, _now);
    for (ProtocolPacket* p : output_queue) delete p;
    output_queue.clear();
    for (ProtocolPacket* p : _delivered) delete p;
    _delivered.clear();
    return true;
}

void Session::NewToken()
{
    // getentropy, which every system has, fills up to 256 bytes at once
    uint8_t random[16];
    // The token is 16 random bytes written as 32 hex characters (TOKEN_SIZE). It is cleared first,
    // so a failed getentropy leaves it empty, and TokenEquals rejects everything against an empty
    // token.
    const bool made = getentropy(random, sizeof(random)) == 0;
    token.clear();
    // without a random source there is no token, and no address change
    // can ever be proven
    if (!made) return;
    // Each byte becomes two characters with the high nibble first, so 0x3C gives "3C".
    static const char digits[] = "0123456789ABCDEF";
    for (uint8_t b : random) {
        token += digits[b >> 4];
        token += digits[b & 15];
    }
}

void Session::Accept(const struct sockaddr* address)
{
    // Server side: this does not check _started or the current state and leaves origin_address
    // untouched.
    state = STATE_ACCEPTED;
    memcpy(&remote_address, address, sizeof(remote_address));
    NewToken();
}

bool Session::Close()
{
    // Close is allowed from any state but CLOSED, handshake states included. Two CLOSEs go out at
    // once, the resend timer repeats CLOSE from the next Update (300 ms, growing 25%), and the
    // linger timer moves CLOSING to CLOSED after 3000 ms unless a CLOSE_ACK comes first.
    if (state == STATE_CLOSED) return false;
    state = STATE_CLOSING;
    Queue(NewCommand(CMD_CLOSE, nullptr, 0));
    Queue(NewCommand(CMD_CLOSE, nullptr, 0));
    TimerStart(_resend, 300, 125, _now);
    TimerStart(_linger, 3000, 100, _now + 3000);
    return true;
}

void Session::Ping()
{
    // This restarts the resend timer that the handshake also uses. Pings repeat every 1000 ms,
    // growing 20%, until a PING_ANSWER reaches UpdateRtt and clears _ping_outstanding.
    if (state != STATE_ESTABLISHED || !_started) return;
    _ping_outstanding = true;
    TimerStart(_resend, 1000, 120, _now);
}

bool Session::TokenEquals(const void* bytes, int size) const
{
    // After the length check, every byte is XORed into diff with no early exit, so the loop runs
    // the same number of steps wherever a mismatch lies.
    if (token.empty() || size < 0 || (size_t)size != token.size()) return false;
    const uint8_t* p = (const uint8_t*)bytes;
    uint8_t diff = 0;
    for (size_t i = 0; i < token.size(); i++) diff |= (uint8_t)(p[i] ^ (uint8_t)token[i]);
    return diff == 0;
}

// ---- queueing and output paths -------------------------------------------

ProtocolPacket* Session::NewCommand(int cmd, const void* payload, int size)
{
    // The packet starts with protocol 0; callers that send channel data set protocol afterwards.
    ProtocolPacket* p = new ProtocolPacket(size);
    if (size > 0) p->push_tail(payload, size);
    p->cmd = (uint8_t)cmd;
    p->protocol = 0;
    return p;
}

ProtocolPacket* Session::Answer(ProtocolPacket* packet, int cmd)
{
    // an answer that reuses a received packet needs room for the session
    // header and the framing in front of it
    if (packet->headroom() < HEADER_SIZE + 4) {
        // The copy keeps the payload and protocol, and the received packet is freed, so callers
        // must use only the returned pointer. Otherwise the packet is reused in place with its
        // payload, which is how a ping answer echoes the clock back.
        ProtocolPacket* copy = NewCommand(cmd, packet->data(), packet->size());
        copy->protocol = packet->protocol;
        delete packet;
        return copy;
    }
    packet->cmd = (uint8_t)cmd;
    return packet;
}

void Session::Queue(ProtocolPacket* packet)
{
    // Every outbound datagram ends here. _key is a uint8_t counter and wraps after 255. Pushing
    // hid first and conv second leaves conv at the front, giving the conv-then-hid order of the
    // header.
    packet->conv = conv;
    packet->hid = hid;
    packet->key = _key++;
    packet->push_head_u32(hid);
    packet->push_head_u32(conv);
    output_queue.push_back(packet);
}

void Session::DataOutput(ProtocolPacket* packet)
{
    // Without a plug-in the packet is queued as it is. With one, a protocol byte is added first
    // and then a one-byte sum over all following bytes: for bytes 01 10 20 (protocol 1 then the
    // payload) the sum byte is 0x31. PluginDeliver checks and removes both bytes.
    packet->cmd = CMD_DATA;
    if (_plugin == nullptr) {
        Queue(packet);
        return;
    }
    packet->push_head_u8(packet->protocol);
    uint32_t sum = 0;
    const uint8_t* p = packet->data();
    for (int i = 0, n = packet->size(); i < n; i++) sum += p[i];
    packet->push_head_u8((uint8_t)sum);
    _plugin->Output(packet);
}

void Session::ChannelOutput(ProtocolPacket* packet)
{
    // Only the KCP and repeat outputs come through here. They are combined only when this side
    // asks for combining (local bit 2) and the peer declared it can split (remote bit 1).
    if ((_local_features & FEATURE_COMBINE) && (_remote_features & FEATURE_SPLIT)) _combinator->Push(packet);
    else DataOutput(packet);
}

int Session::KcpOutput(const char* buf, int len, ikcpcb*, void* user)
{
    Session* s = (Session*)user;
    // Each KCP segment is copied into its own packet and counted for OPTION_KCP_DATAGRAMS.
    // Returning 0 reports success to KCP.
    ProtocolPacket* p = new ProtocolPacket(len);
    p->push_tail(buf, len);
    p->cmd = CMD_DATA;
    p->protocol = CHANNEL_KCP;
    s->_kcp_datagrams++;
    s->ChannelOutput(p);
    return 0;
}

int Session::TcpOutput(const char* buf, int len, itcpcb*, void* user)
{
    Session* s = (Session*)user;
    ProtocolPacket* p = new ProtocolPacket(len);
    p->push_tail(buf, len);
    p->protocol = CHANNEL_STREAM;
    s->DataOutput(p);
    return ITCP_OUT_OK;
}

void Session::RepeatOutput(ProtocolPacket* packet, void* user)
{
    // The protocol byte is what lets the peer's Dispatch route these packets back to its
    // RequestRepeat.
    packet->protocol = CHANNEL_REPEAT;
    ((Session*)user)->ChannelOutput(packet);
}

void Session::CombinatorOutput(ProtocolPacket* packet, void* user) { ((Session*)user)->DataOutput(packet); }

void Session::PluginOutputFn(ProtocolPacket* packet, void* user)
{
    Session* s = (Session*)user;
    // FEC datagrams built by the plug-in skip DataOutput. The peer's HandleInput sends
    // PROTOCOL_FEC packets to its own plug-in, which hands the inner packets to PluginDeliver.
    packet->cmd = CMD_DATA;
    packet->protocol = PROTOCOL_FEC;
    s->Queue(packet);
}

// This is installed only when OPTION_KCP_LOG gets a value of 1 or more.
void Session::KcpLog(const char* line, ikcpcb*, void* user)
{
    ((Session*)user)->_trace->out(TRACE_KCP, "[KCP] %s", line);
}

void Session::RepeatLog(const char* text, void* user)
{
    Session* s = (Session*)user;
    s->_trace->out(TRACE_NACK, "[NACK] hid:%d %s", (int)s->hid, text);
}

// ---- sending and receiving messages --------------------------------------

bool Session::Send(int channel, const void* bytes, int length, int limit)
{
    // A negative length, or a null buffer with a positive length, is refused before any channel is
    // touched.
    if (close_requested || !_started) return false;
    if (length < 0 || (bytes == nullptr && length > 0)) return false;
    switch (channel) {
    case CHANNEL_RAW: {
        ProtocolPacket* p = NewCommand(CMD_DATA, bytes, length);
        p->protocol = CHANNEL_RAW;
        DataOutput(p);
        return true;
    }
    case CHANNEL_KCP: {
        // limit is counted in KCP segments waiting to be sent or acknowledged. With nodelay, the
        // engine clock is moved and KCP is flushed, so the segment leaves within this call rather
        // than at the next Update.
        if (limit > 0 && ikcp_waitsnd(_kcp) >= limit) return false;
        int hr = ikcp_send(_kcp, (const char*)bytes, length);
        if (_nodelay) {
            _kcp->current = _now;
            ikcp_flush(_kcp);
        }
        if (hr < 0) {
            printf("kcp failed %d\n", hr);
            return false;
        }
        return true;
    }
    case CHANNEL_STREAM: {
        // Room for the 4-byte prefix and the whole message is checked first, so a message is never
        // half written. limit is counted in segments of mss bytes: with limit 8 and mss 1200,
        // sending stops once 9600 bytes are pending.
        if (itcp_writable(_tcp) < (long)length + 4) return false;
        if (limit > 0 && _tcp->slen >= (long)limit * (long)_tcp->mss) return false;
        // The prefix counts itself: a 10-byte message gets prefix 14. It is copied in host byte
        // order, and CollectStream reads it back the same way.
        uint32_t prefix = (uint32_t)length + 4;
        // the prefix waits for the bytes so that both go in one segment
        itcp_send(_tcp, &prefix, -4);
        if (length > 0) itcp_send(_tcp, bytes, length);
        if (_nodelay) itcp_update(_tcp, _now);
        return true;
    }
    case CHANNEL_REPEAT: {
        ProtocolPacket* p = NewCommand(CMD_DATA, bytes, length);
        p->protocol = CHANNEL_REPEAT;
        _repeat->send_packet(p);
        // With nodelay the repeat channel is updated at once, using the ping-derived RTO.
        if (_nodelay) _repeat->update(_now, _rto);
        return true;
    }
    default:
        return true;
    }
}

bool Session::SendPacket(ProtocolPacket* packet, int limit)
{
    // The packet is freed whether or not Send accepted it.
    bool ok = Send(packet->protocol, packet->data(), packet->size(), limit);
    delete packet;
    return ok;
}

int Session::Recv(int* channel, void* buffer, int size)
{
    // The checks run in order. An empty queue returns -1. A null buffer returns the next size and
    // keeps the message. A buffer that is too small returns -2 and keeps the message. *channel is
    // written only when a message is taken.
    if (_delivered.empty()) return -1;
    ProtocolPacket* p = _delivered.front();
    if (buffer == nullptr) return p->size();
    if (size < p->size()) return -2;
    int n = p->size();
    if (n > 0) memcpy(buffer, p->data(), (size_t)n);
    if (channel != nullptr) *channel = p->protocol;
    _delivered.pop_front();
    delete p;
    return n;
}

ProtocolPacket* Session::Peek(bool keep)
{
    if (_delivered.empty()) return nullptr;
    ProtocolPacket* p = _delivered.front();
    p->conv = conv;
    p->hid = hid;
    p->wparam = hid;
    p->lparam = p->protocol;
    if (!keep) _delivered.pop_front();
    return p;
}

void Session::Deliver(ProtocolPacket* packet, int channel)
{
    // The channel is stored in protocol, which is where Recv and Peek read it from.
    packet->protocol = (uint8_t)channel;
    _delivered.push_back(packet);
}

void Session::Deliver(const uint8_t* bytes, int size, int channel)
{
    ProtocolPacket* p = new ProtocolPacket(size);
    p->push_tail(bytes, size);
    Deliver(p, channel);
}

// ---- update ---------------------------------------------------------------

void Session::Update(uint32_t now, bool full)
{
    // The first call sets start_time and last_receive and enables Connect, Send and input.
    _now = now;
    if (!_started) {
        start_time = now;
        last_receive = now;
        _started = true;
        // The stream skipped its own handshake: its idle and window-probe
        // clocks start here, not at 0, or a clock far from 0 would make it
        // give the peer up as silent at the first update.
        _tcp->current = _tcp->lastrecv = _tcp->lastsend = _tcp->lasttraffic = now;
    }
    // The resend timer is stepped once per Update whatever the state, and step says whether a
    // retransmit is due now.
    bool step = TimerStep(_resend);
    switch (state) {
    case STATE_SYN1_SENT:
        if (step) Queue(NewCommand(CMD_SYN1, nullptr, 0));
        break;
    case STATE_SYN2_SENT:
        if (step) {
            uint8_t b[4];
            write_u32le(b, _local_features);
            // SYN2 carries the local feature bits as a little-endian u32, which the accepting side
            // reads when the payload is exactly 4 bytes.
            Queue(NewCommand(CMD_SYN2, b, 4));
        }
        break;
    case STATE_ESTABLISHED:
        if (_ping_outstanding && step) {
            uint8_t b[8];
            // The ping carries the send clock followed by the features. The peer pops the features
            // off the tail and echoes only the clock, which UpdateRtt then pops.
            write_u32le(b, now);
            write_u32le(b + 4, _local_features);
            Queue(NewCommand(CMD_PING, b, 8));
        }
        break;
    case STATE_CLOSING:
        if (step) Queue(NewCommand(CMD_CLOSE, nullptr, 0));
        // Linger is checked here directly, not with TimerStep. When it expires the session becomes
        // CLOSED, and CLOSE is no longer repeated.
        _linger.now = now;
        if (_linger.on && (int32_t)(now - _linger.next) >= 0) {
            _linger.next = now + _linger.period;
            state = STATE_CLOSED;
        }
        break;
    default:
        break;
    }
    if (!full) {
        // Without full, only the engine clocks advance, so nodelay sends use the current time;
        // nothing is flushed or collected.
        _kcp->current = now;
        _tcp->current = now;
        return;
    }
    Flush();
}

void Session::Flush()
{
    // Engine updates come first because their output callbacks may queue datagrams. Collection
    // from KCP, the stream and the repeat channel comes next, and the Combinator flush and plug-in
    // tick come last, so packed datagrams built during this call leave now.
    itcp_update(_tcp, _now);
    ikcp_update(_kcp, _now);
    _repeat->update(_now, _rto);
    // A negative peek size means no complete message is waiting. A failed receive ends the loop,
    // and the message is left in KCP.
    for (int size = ikcp_peeksize(_kcp); size >= 0; size = ikcp_peeksize(_kcp)) {
        ProtocolPacket* p = new ProtocolPacket(size);
        p->push_tail(nullptr, size);
        if (ikcp_recv(_kcp, (char*)p->data(), size) != size) {
            delete p;
            break;
        }
        Deliver(p, CHANNEL_KCP);
    }
    CollectStream();
    for (ProtocolPacket* p = _repeat->recv_packet(); p != nullptr; p = _repeat->recv_packet())
        Deliver(p, CHANNEL_REPEAT);
    _combinator->Flush(_now, false);
    if (_plugin != nullptr) _plugin->Tick(_now);
}

void Session::CollectStream()
{
    // The prefix is peeked without being consumed, and a message is read only when all prefix
    // bytes are readable. With prefix 14 it waits for 14 readable bytes, then delivers 10. A
    // partial message stays buffered for a later Flush.
    while (!close_requested && itcp_readable(_tcp) >= 4) {
        uint8_t b[4];
        if (itcp_peek(_tcp, b, 4) != 4) break;
        uint32_t prefix;
        memcpy(&prefix, b, 4);
        // a prefix the buffer can never hold would stall the stream for
        // good, and one below 4 has no length at all
        if (prefix < 4 || prefix > (uint32_t)_tcp->bufsize) {
            close_requested = true;
            close_code = CLOSE_BAD_STREAM;
            _trace->out(TRACE_NACK, "[SESSION] bad stream length %u hid=%lx", prefix, (unsigned long)hid);
            return;
        }
        if (itcp_readable(_tcp) < (long)prefix) break;
        itcp_recv(_tcp, b, 4);
        int size = (int)prefix - 4;
        ProtocolPacket* p = new ProtocolPacket(size);
        p->push_tail(nullptr, size);
        if (size > 0 && itcp_recv(_tcp, p->data(), size) != size) {
            delete p;
            return;
        }
        Deliver(p, CHANNEL_STREAM);
    }
}

void Session::FlushNow()
{
    if (!_started) return;
    // Unlike Flush, this collects no deliveries and neither flushes the Combinator nor ticks the
    // plug-in.
    ikcp_update(_kcp, _now);
    itcp_update(_tcp, _now);
    _repeat->update(_now, _rto);
    ikcp_flush(_kcp);
}

// ---- input ----------------------------------------------------------------

void Session::Input(ProtocolPacket* packet)
{
    // A datagram from the peer must never end the endpoint's thread: the
    // paths below check every length before they pop, and this is the
    // last guard for the packet-buffer errors of the engines' callbacks.
    try {
        HandleInput(packet);
    } catch (const NetError&) {
    }
}

void Session::HandleInput(ProtocolPacket* packet)
{
    // Packets are dropped before the first Update. last_receive is refreshed before the ownership
    // check, so packets that are then dropped also count as traffic.
    if (!_started) {
        delete packet;
        return;
    }
    last_receive = _now;
    // In SYN1_SENT and ACCEPTED the ids are not checked, because the client learns its hid only
    // from SYN1_ANSWER.
    bool ours = (packet->hid == hid && packet->conv == conv) || state == STATE_SYN1_SENT || state == STATE_ACCEPTED;
    if (!ours) {
        delete packet;
        return;
    }
    // Each case either hands the packet on and returns, or breaks so the packet is deleted at the
    // end.
    switch (packet->cmd) {
    case CMD_DATA:
        if (state != STATE_ESTABLISHED) break;
        // Data is accepted only when ESTABLISHED. FEC packets without a plug-in are dropped, and
        // with one the plug-in takes ownership.
        if (packet->protocol == PROTOCOL_FEC) {
            if (_plugin == nullptr) break;
            _plugin->Input(packet);
            return;
        }
        Dispatch(packet);
        return;
    case CMD_SYN1_ANSWER:
        if (state == STATE_SYN1_SENT) {
            state = STATE_SYN2_SENT;
            // The client adopts the hid carried by the answer, and the resend timer restarts so
            // SYN2 goes out at the next Update.
            hid = packet->hid;
            TimerStart(_resend, 300, 125, _now);
        }
        break;
    case CMD_CLOSE_ACK:
        if (state != STATE_CLOSED) state = STATE_CLOSED;
        break;
    case CMD_PING_ANSWER:
        UpdateRtt(packet);
        break;
    case CMD_CLOSE:
        // CLOSE_ACK is queued even when the session is already CLOSED, so each repeated CLOSE from
        // the peer gets an acknowledgement.
        if (state != STATE_CLOSED) {
            state = STATE_CLOSED;
            close_code = 0;
        }
        Queue(NewCommand(CMD_CLOSE_ACK, nullptr, 0));
        break;
    case CMD_SYN1:
        // Each retransmitted SYN1 gets its own answer while the session is ACCEPTED.
        if (state == STATE_ACCEPTED) Queue(NewCommand(CMD_SYN1_ANSWER, nullptr, 0));
        break;
    case CMD_SYN2_ANSWER:
        if (state == STATE_SYN2_SENT) {
            state = STATE_ESTABLISHED;
            // Stopping the resend timer ends SYN2 retransmits. The answer's payload becomes the
            // token used later for address changes.
            _resend.on = false;
            _ping_outstanding = false;
            token.assign((const char*)packet->data(), (size_t)packet->size());
        }
        break;
    case CMD_PING:
        // Popping the features leaves only the 4-byte clock, so the answer carries back exactly
        // what UpdateRtt reads.
        if (packet->size() == 8) _remote_features = packet->pop_tail_u32();
        Queue(Answer(packet, CMD_PING_ANSWER));
        return;
    case CMD_SYN2:
        // When already ESTABLISHED, a repeated SYN2 gets the answer again in case the first one
        // was lost.
        if (state == STATE_ESTABLISHED) {
            Queue(NewCommand(CMD_SYN2_ANSWER, token.data(), (int)token.size()));
        } else if (state == STATE_ACCEPTED) {
            state = STATE_ESTABLISHED;
            Queue(NewCommand(CMD_SYN2_ANSWER, token.data(), (int)token.size()));
            if (packet->size() == 4) _remote_features = read_u32le(packet->data());
        }
        break;
    case CMD_ADDRESS_CHANGE:
        // The answer reuses the packet, so the peer gets its own token back; when the token does
        // not match, the packet is just dropped.
        if (TokenEquals(packet->data(), packet->size())) {
            Queue(Answer(packet, CMD_ADDRESS_CHANGE_ACK));
            return;
        }
        break;
    default:
        break;
    }
    delete packet;
}

void Session::UpdateRtt(ProtocolPacket* packet)
{
    // _rto == 0 marks the first sample. A first RTT of 100 gives srtt 100, rttvar 50 and rto 300.
    // A next RTT of 140 gives delta 40, rttvar (40+150)/4 = 47, srtt (140+700)/8 = 105 and rto
    // 105+188 = 293. The result is kept between 1 and 60000.
    if (packet->size() < 4) return;  // no echoed clock: malformed
    uint32_t echoed = packet->pop_tail_u32();
    int64_t rtt = (int32_t)(_now - echoed);
    if (_rto == 0) {
        _srtt = rtt;
        _rttvar = rtt / 2;
    } else {
        int64_t delta = rtt - _srtt;
        if (delta < 0) delta = -delta;
        _rttvar = (delta + 3 * _rttvar) / 4;
        _srtt = (rtt + 7 * _srtt) / 8;
        if (_srtt < 1) _srtt = 1;
    }
    int64_t rto = _srtt + (_rttvar != 0 ? 4 * _rttvar : 1);
    if (rto < 0 || rto > 60000) rto = 60000;
    if (rto < 1) rto = 1;
    _rto = (int32_t)rto;
    _ping_outstanding = false;
}

void Session::Dispatch(ProtocolPacket* packet)
{
    // Raw, repeat and combined packets pass their ownership on. KCP and stream input copy the
    // bytes, and the packet is then deleted below, as unknown protocols are.
    switch (packet->protocol) {
    case CHANNEL_RAW:
        Deliver(packet, CHANNEL_RAW);
        return;
    case CHANNEL_KCP:
        ikcp_input(_kcp, (const char*)packet->data(), packet->size());
        break;
    case CHANNEL_STREAM:
        itcp_input(_tcp, (const char*)packet->data(), packet->size());
        break;
    case CHANNEL_REPEAT:
        _repeat->input_packet(packet);
        return;
    case PROTOCOL_COMBINED:
        _combinator->Split(packet);
        return;
    default:
        break;
    }
    delete packet;
}

void Session::DispatchBytes(const uint8_t* bytes, int size, int channel)
{
    // The bytes are borrowed from the packet being split, so the raw and repeat cases copy them
    // into new packets.
    switch (channel) {
    case CHANNEL_RAW:
        Deliver(bytes, size, CHANNEL_RAW);
        break;
    case CHANNEL_KCP:
        ikcp_input(_kcp, (const char*)bytes, size);
        break;
    case CHANNEL_STREAM:
        itcp_input(_tcp, (const char*)bytes, size);
        break;
    case CHANNEL_REPEAT: {
        ProtocolPacket* p = new ProtocolPacket(size);
        p->push_tail(bytes, size);
        p->cmd = CMD_DATA;
        p->protocol = CHANNEL_REPEAT;
        _repeat->input_packet(p);
        break;
    }
    default:
        break;
    }
}

void Session::CombinatorDeliver(const uint8_t* payload, int length, int channel, void* user)
{
    ((Session*)user)->DispatchBytes(payload, length, channel);
}

void Session::PluginDeliverFn(ProtocolPacket* packet, void* user) { ((Session*)user)->PluginDeliver(packet); }

void Session::PluginDeliver(ProtocolPacket* packet)
{
    // Byte 0 is the sum over every later byte and byte 1 is the protocol, mirroring DataOutput. On
    // a mismatch the packet is logged and dropped.
    if (packet->size() < 2) {  // no room for the sum and protocol bytes
        delete packet;
        return;
    }
    const uint8_t* p = packet->data();
    uint32_t sum = 0;
    for (int i = 1, n = packet->size(); i < n; i++) sum += p[i];
    if ((uint8_t)sum != p[0]) {
        printf("ERROR FEC CHECKSUM-----------------------> %d %d\n", (int)p[0], (int)(uint8_t)sum);
        fprintf(stderr, "ERROR FEC CHECKSUM-----------------------> %d %d\n", (int)p[0], (int)(uint8_t)sum);
        delete packet;
        return;
    }
    packet->pop_head(nullptr, 1);
    packet->protocol = packet->pop_head_u8();
    packet->cmd = CMD_DATA;
    Dispatch(packet);
}

// ---- plug-in and options --------------------------------------------------

void Session::SetPlugin(TransmissionFactory factory)
{
    // The old plug-in is deleted first, so a null factory, or a factory that returns null, leaves
    // no plug-in. A new plug-in is ticked at once if Update has already run.
    delete _plugin;
    _plugin = nullptr;
    if (factory == nullptr) return;
    _plugin = factory();
    if (_plugin == nullptr) return;
    _plugin->deliver = PluginDeliverFn;
    _plugin->output = PluginOutputFn;
    _plugin->user = this;
    if (_started) _plugin->Tick(_now);
}

int Session::SetMtu(int mtu)
{
    if (mtu < 33 || mtu > 65536) return -1;
    // The plug-in's HeaderSize is read here, so call SetMtu after SetPlugin if it should count.
    // Without a plug-in, 1400 gives a payload of 1388. A -3 leaves itcp already set to the new
    // payload.
    int payload = mtu - 12 - (_plugin != nullptr ? _plugin->HeaderSize() : 0);
    if (itcp_setmtu(_tcp, payload) != 0) return -2;
    if (ikcp_setmtu(_kcp, payload) != 0) return -3;
    _mtu = mtu;
    _payload_mtu = payload;
    return 0;
}

void Session::SetTrace(AsyncNet::Trace* trace)
{
    // A null trace is ignored, and the current one is kept.
    if (trace != nullptr) _trace = trace;
}

// Returns 0 when no KCP engine exists.
int Session::WaitSend() const { return _kcp != nullptr ? ikcp_waitsnd(_kcp) : 0; }

void Session::RepeatStats(uint32_t* recv_sn, uint32_t* pulled_sns, uint32_t* pull_packets, uint32_t* lost,
                          uint32_t* late, uint32_t* skips, uint32_t* skipped_sns) const
{
    _repeat->get_stats(recv_sn, pulled_sns, pull_packets, lost, late, skips, skipped_sns);
}

int Session::SetOption(int id, int value)
{
    switch (id) {
    case OPTION_SESSION_NODELAY:
        _nodelay = value != 0;
        return 0;
    case OPTION_KCP_INTERVAL:
        _kcp->interval = (uint32_t)value;
        return 0;
    case OPTION_KCP_NODELAY:
        // An argument of -1 leaves that setting of ikcp_nodelay or ikcp_wndsize unchanged.
        ikcp_nodelay(_kcp, value, -1, -1, -1);
        return 0;
    case OPTION_KCP_RESEND:
        ikcp_nodelay(_kcp, -1, -1, value, -1);
        return 0;
    case OPTION_KCP_NC:
        ikcp_nodelay(_kcp, -1, -1, -1, value);
        return 0;
    case OPTION_KCP_SNDWND:
        ikcp_wndsize(_kcp, value, -1);
        return 0;
    case OPTION_KCP_RCVWND:
        ikcp_wndsize(_kcp, -1, value);
        return 0;
    case OPTION_KCP_MINRTO:
        _kcp->rx_minrto = value;
        return 0;
    case OPTION_KCP_LOG:
        if (value < 1) {
            _kcp->logmask = 0;
            _kcp->writelog = nullptr;
        } else {
            _kcp->logmask = value;
            _kcp->writelog = KcpLog;
        }
        return 0;
    case OPTION_KCP_DEADLINK:
        // Values of 4 or less are ignored but still return 0.
        if (value > 4) _kcp->dead_link = (uint32_t)value;
        return 0;
    case OPTION_KCP_STREAM:
        _kcp->stream = value > 0 ? 1 : 0;
        return 0;
    case OPTION_TCP_NODELAY:
        itcp_nodelay(_tcp, value, 0);
        return 0;
    case OPTION_TCP_BUFSIZE:
        if (value <= 0) return -1;  // the engine takes positive sizes only
        itcp_setbuf(_tcp, value);
        return 0;
    case OPTION_NACK_BUFSIZE:
        _repeat->set_bufsize(value);
        return 0;
    case OPTION_NACK_LOG:
        _repeat->log_mask = value < 1 ? 0 : value;
        return 0;
    case OPTION_NACK_SKIPSIZE:
        _repeat->set_skipsize(value);
        return 0;
    case OPTION_COMBINE_LIMIT:
        _combinator->Option(Combinator::OPTION_SET_LIMIT, value);
        return 0;
    case OPTION_COMBINE_PERIOD:
        _combinator->Option(Combinator::OPTION_SET_PERIOD, value);
        return 0;
    case OPTION_FEATURE_LOCAL:
        // Only the two feature bits are kept. Remote features cannot be set here; they come only
        // from SYN2 and PING.
        _local_features = (uint32_t)value & 3;
        return 0;
    case OPTION_FEATURE_REMOTE:
        return -1;
    default:
        // Ids the session does not know are passed to the plug-in, and without one they return -1.
        return _plugin != nullptr ? _plugin->SetOption(id, value) : -1;
    }
}

int Session::GetOption(int id)
{
    // Some ids (XMIT, RTO, WAITSND, DATAGRAMS, RTTVAR, SNDQUE, SNDBUF) can only be read here.
    // MINRTO, KCP_LOG and NACK_LOG are not read here and fall through to the plug-in.
    switch (id) {
    case OPTION_SESSION_NODELAY:
        return _nodelay ? 1 : 0;
    case OPTION_KCP_INTERVAL:
        return (int)_kcp->interval;
    case OPTION_KCP_NODELAY:
        return (int)_kcp->nodelay;
    case OPTION_KCP_RESEND:
        return _kcp->fastresend;
    case OPTION_KCP_NC:
        return _kcp->nocwnd;
    case OPTION_KCP_SNDWND:
        return (int)_kcp->snd_wnd;
    case OPTION_KCP_RCVWND:
        return (int)_kcp->rcv_wnd;
    case OPTION_KCP_XMIT:
        return (int)_kcp->xmit;
    case OPTION_KCP_DEADLINK:
        return (int)_kcp->dead_link;
    case OPTION_KCP_STREAM:
        return _kcp->stream;
    case OPTION_TCP_NODELAY:
        return _tcp->nodelay;
    case OPTION_TCP_BUFSIZE:
        return (int)_tcp->bufsize;
    case OPTION_NACK_BUFSIZE:
        return _repeat->get_bufsize();
    case OPTION_NACK_SKIPSIZE:
        return _repeat->get_skipsize();
    case OPTION_KCP_RTO:
        return _kcp->rx_rto;
    case OPTION_KCP_WAITSND:
        return ikcp_waitsnd(_kcp);
    case OPTION_KCP_DATAGRAMS:
        return (int)_kcp_datagrams;
    case OPTION_KCP_RTTVAR:
        return _kcp->rx_rttval;
    case OPTION_KCP_SNDQUE:
        return (int)_kcp->nsnd_que;
    case OPTION_KCP_SNDBUF:
        return (int)_kcp->nsnd_buf;
    case OPTION_COMBINE_LIMIT:
        return _combinator->Option(Combinator::OPTION_GET_LIMIT, 0);
    case OPTION_COMBINE_PERIOD:
        return _combinator->Option(Combinator::OPTION_GET_PERIOD, 0);
    case OPTION_FEATURE_LOCAL:
        return (int)_local_features;
    case OPTION_FEATURE_REMOTE:
        return (int)_remote_features;
    default:
        return _plugin != nullptr ? _plugin->GetOption(id) : -1;
    }
}

}  // namespace QuickNet
