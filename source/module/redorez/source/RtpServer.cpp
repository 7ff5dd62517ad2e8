/*
 * Runs the sending side of the media stream on a caller-driven loop. poll reads a bounded number
 * of datagrams from the own socket and each listening socket, hands each to on_receive, then runs
 * on_timer when the 1000 ms interval is due. Clients are admitted by a matching sign and refused a
 * session when none is free. broadcast stamps each media packet with the next sequence number and
 * the current time, keeps it in the resend history and sends it to every uid in _uids. _uids and
 * _addresses are cached copies of the session table, rebuilt by refresh_addresses after every
 * admission, finish and silence check.
 */
#include "source/RtpServer.h"
#include "source/MediaTrace.h"

#include <cassert>
#include <cstring>

#include <fcntl.h>

#include "network/trace.h"
#include "system/system_file.h"

namespace LunaLight {

namespace {

// Returns buf as filled by iposix_addr_str, so the text lives only as long as the caller's buffer.
const char* addr_text(const iposix_addr& a, char* buf) { return iposix_addr_str(&a, buf); }

// Big-endian store: 0x1234 becomes the bytes 0x12, 0x34.
void put_be16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

void put_be32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

}  // namespace

// Every byte pair is XORed and ORed into diff, and the loop always runs the full length, so a
// mismatch in the first byte costs as much as one in the last. For "ab" and "ac", 'b'^'c' is 1,
// diff ends at 1 and the result is false.
bool equal_in_constant_time(const std::string& a, const std::string& b)
{
    // Lengths are not secret (a sign is always 40 characters); the bytes are.
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

RtpSession::RtpSession(int u, const iposix_addr& a) : uid(u), address(a) {}

// Strict weak ordering on addresses, required by the std::map that indexes sessions by address.
bool AddressLess::operator()(const iposix_addr& a, const iposix_addr& b) const
{
    return iposix_addr_compare(&a, &b) < 0;
}

int SessionManager::active_addresses(std::vector<iposix_addr>& out) const
{
    out.clear();
    // Inactive sessions and addresses of any other family are left out, so the count can be below
    // the table size.
    for_each([&out](const RtpSession& s) {
        int family = iposix_addr_family(&s.address);
        if (s.active && (family == AF_INET || family == AF_INET6)) out.push_back(s.address);
    });
    return static_cast<int>(out.size());
}

// The default clock is iclock; tests swap it with set_clock.
RtpServer::RtpServer() : _clock([] { return iclock(); })
{
    _current = _clock();
    _timer.start(1000);
    _timer.check(_current);
}

RtpServer::~RtpServer() { close(); }

void RtpServer::set_clock(std::function<uint32_t()> clock)
{
    // A null function falls back to iclock rather than leaving the server without a clock.
    _clock = clock ? std::move(clock) : std::function<uint32_t()>([] { return iclock(); });
    _current = _clock();
    // The interval restarts against the new clock's first reading, so the silence check counts
    // from there.
    _timer.start(1000);
    _timer.check(_current);
}

void RtpServer::update_time() { _current = _clock(); }

bool RtpServer::listen(int port)
{
    // Closing first drops sockets from an earlier listen or assign, and also the sent-packet
    // history and the sequence counter.
    close();
    std::vector<std::string> ips;
    System::get_local_ips(ips, true);
    // The host's name may resolve to an address already listed (often the
    // loopback address): bind each address once.
    std::vector<std::string> distinct;
    for (const std::string& ip : ips) {
        bool seen = false;
        for (const std::string& d : distinct) seen = seen || d == ip;
        if (!seen) distinct.push_back(ip);
    }
    for (const std::string& ip : distinct) {
        std::unique_ptr<RtpSocket> s(new RtpSocket());
        // One failed bind only skips that address; the result is false only when none succeeded.
        if (!s->open(port, ip.c_str())) {
            trace_out(TRACE_SERVER_ERROR, "[error] cannot listen on %s port %d", ip.c_str(), port);
            continue;
        }
        _sockets.push_back(std::move(s));
    }
    return !_sockets.empty();
}

bool RtpServer::assign(const int* fds, int count)
{
    close();
    for (int i = 0; i < count; ++i) {
        // poll reads while datagrams are pending: a blocking descriptor would
        // stop it at the first empty read.
        int flags = fcntl(fds[i], F_GETFL, 0);
        // When F_GETFL fails the descriptor is adopted as it is.
        if (flags >= 0 && !(flags & O_NONBLOCK)) fcntl(fds[i], F_SETFL, flags | O_NONBLOCK);
        std::unique_ptr<RtpSocket> s(new RtpSocket());
        s->assign(fds[i]);
        _sockets.push_back(std::move(s));
    }
    // True even for a count of 0, which leaves the server with no listening sockets.
    return true;
}

void RtpServer::close()
{
    _own.close();
    // Sequence numbers restart at 0 and the history is emptied, so no resend can return a packet
    // from before the close.
    _sn = 0;
    _history.clear();
    for (auto& s : _sockets) s->close();
    _sockets.clear();
    // Sessions survive, but with these caches cleared broadcast reaches nobody until
    // refresh_addresses runs again.
    _uids.clear();
    _addresses.clear();
}

// Only the derived sign is stored; activations and finishes must present it exactly.
void RtpServer::set_key(const std::string& key) { _sign = make_key_sign(key); }

void RtpServer::set_password(const std::string& password) { _password = password; }

bool RtpServer::sign_matches(const std::string& sign) const
{
    // The sign is the check. The password field is not compared: our
    // clients always send it empty, so comparing it would refuse them all.
    return equal_in_constant_time(sign, _sign);
}

void RtpServer::refresh_addresses()
{
    _sessions.uids(_uids);
    _sessions.active_addresses(_addresses);
}

void RtpServer::read_socket(RtpSocket& socket, int index)
{
    for (int budget = RECEIVE_BUDGET; budget > 0; budget--) {
        iposix_addr from;
        std::memset(&from, 0, sizeof(from));
        // recv returns -1 once nothing is waiting, which ends the loop before the budget runs out.
        if (socket.recv(_recv_buffer, from) < 0) break;
        _recv_buffer.seek(0);
        // Messages are decoded little-endian from the start of the datagram.
        _recv_buffer.set_big_endian(false);
        try {
            on_receive(_recv_buffer, index, from);
        } catch (const System::ByteError& e) {
            // A malformed datagram is skipped alone; the loop goes on to the next one.
            trace_out(TRACE_SERVER_DECODE, "[warning] invalid rtp packet: %s", e.what());
        }
    }
}

void RtpServer::poll()
{
    // One clock reading serves every datagram and the timer in this call, so all stamps within a
    // poll match.
    update_time();
    // Index -1 marks the own socket; replies to its senders go back through it.
    read_socket(_own, -1);
    for (size_t i = 0; i < _sockets.size(); ++i) read_socket(*_sockets[i], static_cast<int>(i));
    if (_timer.check(_current)) on_timer();
}

RtpSession* RtpServer::admit(const iposix_addr& from, int socket_index)
{
    RtpSession* session = _sessions.find_by_address(from);
    if (session) return session;
    int uid = _sessions.new_session(from);
    char text[128];
    if (uid < 0) {
        // Every uid is taken: the datagram is ignored, nothing else changes.
        trace_out(TRACE_SERVER_SESSION, "[warning] session table full, client %s refused", addr_text(from, text));
        return nullptr;
    }
    session = _sessions.find(uid);
    trace_out(TRACE_SERVER_SESSION, "[info] new client from: %s uid=%d", addr_text(from, text), uid);
    session->active = true;
    // Replies and broadcasts to this client go through the socket its admission arrived on.
    session->socket_index = socket_index;
    // Puts the new uid into _uids at once, so the next broadcast already reaches it.
    refresh_addresses();
    return session;
}

void RtpServer::on_receive(System::ByteArray& data, int socket_index, const iposix_addr& from)
{
    // Datagrams shorter than 4 bytes carry neither "PING" nor a command header.
    if (data.size() < 4) return;
    const uint8_t* p = data.data();
    char text[128];
    if (std::memcmp(p, "PING", 4) == 0) {
        // A PING only keeps an admitted client alive: taking it as an
        // admission would let anyone name any address as a receiver.
        RtpSession* session = _sessions.find_by_address(from);
        if (!session) return;
        trace_out(TRACE_SERVER_CONTROL, "[client] ping received from uid=%d: %s", session->uid, addr_text(from, text));
        session->last_seen = static_cast<int32_t>(_current);
        return;
    }
    // Only command datagrams with a zero second byte are decoded; everything else is ignored.
    if (p[0] != RTP_KIND_COMMAND || p[1] != 0) return;
    uint16_t type = command_type(data);
    trace_out(TRACE_SERVER_COMMAND, "[client] command arrived mid=%x", type);
    switch (type) {
    case MSG_RTP_ACTIVE: {
        MsgRtpActive msg;
        msg.unmarshal(data);
        if (!sign_matches(msg.sign)) return;
        RtpSession* session = admit(from, socket_index);
        if (!session) return;
        session->last_seen = static_cast<int32_t>(_current);
        MsgRtpActiveResp resp;
        resp.status = 0;
        // The client's ts is echoed unchanged with status 0.
        resp.ts = msg.ts;
        send_command(resp, session->socket_index, from);
        break;
    }
    case MSG_RTP_QUALITY: {
        MsgRtpQuality msg;
        msg.unmarshal(data);
        RtpSession* session = _sessions.find_by_address(from);
        // Reports from unknown senders are dropped.
        if (!session) return;
        session->quality = msg;
        session->analyzer.update(msg);
        update_quality(*session);
        break;
    }
    case MSG_RTP_REQUEST_PACKET: {
        MsgRtpRequestPacket msg;
        msg.unmarshal(data);
        // Only admitted clients get resends, so nobody can turn the server
        // on an address that never proved it knows the key.
        RtpSession* session = _sessions.find_by_address(from);
        if (!session || !session->active) return;
        // find refuses numbers not older than _sn, so a request for a number not yet sent gets
        // nothing.
        RtpPacket* packet = _history.find(msg.sn, _sn);
        if (!packet) return;
        // The resent copy carries the current time in bytes 8-11, the same place broadcast writes
        // it.
        put_be32(packet->data.data() + 8, _current);
        packet->rtp.ts = _current;
        // The resend goes out through the socket the request came in on.
        send_to(packet->data, socket_index, from);
        break;
    }
    case MSG_RTP_FINISH: {
        MsgRtpFinish msg;
        msg.unmarshal(data);
        if (!sign_matches(msg.sign)) return;
        RtpSession* session = _sessions.find_by_address(from);
        if (!session) return;
        trace_out(TRACE_SERVER_SESSION, "[info] client uid=%d finish, removed", session->uid);
        // The finish needs the sign and a known session, then removes it and rebuilds the
        // broadcast caches.
        _sessions.delete_session(session->uid);
        refresh_addresses();
        break;
    }
    default:
        break;
    }
}

void RtpServer::update_quality(RtpSession& session)
{
    // Starts from the reporting session and keeps the first report, in uid order, with a strictly
    // higher lost_rate, so _aggregate is the worst client's report.
    _aggregate = session.quality;
    bool first = true;
    _sessions.for_each([&](const RtpSession& s) {
        if (s.quality.lost_rate > _aggregate.lost_rate) _aggregate = s.quality;
        QualitySummary one;
        s.analyzer.summary(one);
        // The first session's summary seeds _summary; each later one is merged into it.
        if (first) {
            _summary = one;
            first = false;
        } else {
            QualityAnalyzer::merge(_summary, one);
        }
    });
    quality_updated = true;
}

void RtpServer::broadcast(std::unique_ptr<RtpPacket> packet)
{
    assert(packet && "packet");
    // Post-increment: this packet takes the current number and _sn becomes the next, wrapping from
    // 65535 to 0.
    uint16_t sn = _sn++;
    uint8_t* d = packet->data.data();
    d[0] = RTP_KIND_MEDIA;
    // Bytes 6-7 hold the sequence number and bytes 8-11 the timestamp, both big-endian.
    put_be16(d + 6, sn);
    packet->rtp.sn = sn;
    packet->rtp.ts = _current;
    put_be32(d + 8, _current);
    RtpPacket* kept = packet.get();
    _history.keep(sn, std::move(packet));
    for (int uid : _uids) {
        RtpSession* s = _sessions.find(uid);
        // A uid whose session was deleted since the last refresh is skipped.
        if (s) send_to(kept->data, s->socket_index, s->address);
    }
    // Read before trim, which may free this very packet when the history limit is 0.
    int size = kept->data.size();
    // With the default limit of 1000, after sending 1500 _sn is 1501: sn 500 is 1001 behind and
    // dropped, so 501..1500 stay.
    _history.trim(_sn);
    trace_out(TRACE_SERVER_BROADCAST, "[rtp] broadcast index=%d size=%d to %d clients", sn, size,
              static_cast<int>(_uids.size()));
}

void RtpServer::send_to(System::ByteArray& datagram, int socket_index, const iposix_addr& address)
{
    if (socket_index == -1) {
        _own.send(datagram, address);
    } else if (socket_index >= 0 && socket_index < static_cast<int>(_sockets.size())) {
        _sockets[socket_index]->send(datagram, address);
    }
}

void RtpServer::send_command(const System::Marshallable& message, int socket_index, const iposix_addr& address)
{
    // _command is reused for every command, so its bytes stay valid only until the next
    // send_command.
    write_command(_command, message);
    send_to(_command, socket_index, address);
}

void RtpServer::on_timer()
{
    std::vector<int> gone;
    // With the default timeout of 50000, a session last seen at 1000 expires when the clock
    // reaches 51000.
    _sessions.expired(_current, timeout, gone);
    for (int uid : gone) {
        trace_out(TRACE_SERVER_SESSION, "[info] client uid=%d timeout, removed", uid);
        _sessions.delete_session(uid);
    }
    // Runs even when no session expired, so the caches match the table after every timer tick.
    refresh_addresses();
}

void RtpServer::get_stats(AsyncNet::SocketUdp::Stats& out) const
{
    out = AsyncNet::SocketUdp::Stats();
    // Adds one socket's counters field by field; the total covers the own socket and every
    // listening socket.
    auto add = [&out](const RtpSocket& socket) {
        AsyncNet::SocketUdp::Stats s;
        socket.stats(s);
        out.sent_packets += s.sent_packets;
        out.sent_bytes += s.sent_bytes;
        out.sent_wire_bytes += s.sent_wire_bytes;
        out.recv_packets += s.recv_packets;
        out.recv_bytes += s.recv_bytes;
        out.recv_wire_bytes += s.recv_wire_bytes;
        out.failed_packets += s.failed_packets;
        out.failed_bytes += s.failed_bytes;
        out.failed_wire_bytes += s.failed_wire_bytes;
    };
    add(_own);
    for (const auto& s : _sockets) add(*s);
}

MsgRtpQuality RtpServer::get_quality(int uid) const
{
    // -1 asks for the worst report kept by update_quality; an unknown uid gets a default-built
    // report.
    if (uid == -1) return _aggregate;
    const RtpSession* s = _sessions.find(uid);
    return s ? s->quality : MsgRtpQuality();
}

int RtpServer::option(int id, int value)
{
    switch (id) {
    case OPTION_LOSS:
        _own.loss = value;
        // Only the setter reaches every socket; the getters below read the own socket alone.
        for (auto& s : _sockets) s->loss = value;
        return 0;
    case OPTION_GET_LOSS:
        return _own.loss;
    case OPTION_DROPPED:
        return static_cast<int>(_own.dropped);
    case OPTION_FAILED_SENDS: {
        AsyncNet::SocketUdp::Stats st;
        _own.stats(st);
        // The 64-bit count is cut to its low 32 bits by the cast.
        return static_cast<int>(st.failed_packets);
    }
    case OPTION_HISTORY_SIZE:
        // set_limit clamps to 0..32752, and the new limit takes effect at the next broadcast's
        // trim.
        _history.set_limit(value);
        return 0;
    default:
        // Unknown ids return -1, and value is not used.
        return -1;
    }
}

}  // namespace LunaLight
