/*
 * Runs the server side of the handshake and routes datagrams. A SYN1 reserves a hid and records a
 * Pending entry in _backlog, keyed by address and conv, with a reverse map from hid to key. A SYN2
 * from the same address turns that entry into an attached Session. Other datagrams go to the
 * session their hid names, or get a close answer. Update drives the periodic rounds that expire
 * handshakes, time out silent sessions and remove closed ones. Results reach the application as
 * packets in _events, and output leaves through the _output callback, which takes ownership of
 * every packet.
 */
#include "quicknet/SessionManager.h"

#include <string.h>

#include "quicknet/NetError.h"
#include "system/inetsock.h"

namespace QuickNet {

namespace {

// Formats the address into the caller's buffer. Every caller here passes 64 bytes.
const char* Text(const struct sockaddr_in* address, char* buffer)
{
    return isockaddr_str((const struct sockaddr*)address, buffer);
}

}  // namespace

SessionManager::SessionManager() : _trace(&AsyncNet::Trace::Global) {}

SessionManager::~SessionManager() { Clear(); }

void SessionManager::SetTrace(AsyncNet::Trace* trace)
{
    // A null trace is ignored. Otherwise the new trace also reaches every attached session, and
    // HandleSyn2 gives it to later ones.
    if (trace == nullptr) return;
    _trace = trace;
    for (Session* s : _dict.Sessions()) s->SetTrace(trace);
}

void SessionManager::Clear()
{
    // Queued events own their packets, so they are deleted here. No EVENT_CLOSED is pushed for
    // sessions destroyed by _dict.Clear.
    for (ProtocolPacket* p : _events) delete p;
    _events.clear();
    _backlog.clear();
    _backlog_hids.clear();
    _close_list.clear();
    _dict.Clear();
}

SessionManager::BacklogKey SessionManager::MakeKey(const struct sockaddr_in* address, uint32_t conv)
{
    BacklogKey key;
    // The key is 12 bytes: the host-order ip, the port widened to 32 bits, and the conv, each
    // copied in native byte order. A client that reconnects from another port gets its own backlog
    // entry.
    uint32_t ip = ntohl(address->sin_addr.s_addr);
    uint32_t port = ntohs(address->sin_port);
    memcpy(key.data(), &ip, 4);
    memcpy(key.data() + 4, &port, 4);
    memcpy(key.data() + 8, &conv, 4);
    return key;
}

bool SessionManager::SameAddress(const struct sockaddr_in& a, const struct sockaddr_in& b)
{
    // Only the ip and port are compared. The family and padding bytes are ignored.
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

//---------------------------------------------------------------------
// output and events
//---------------------------------------------------------------------
void SessionManager::Output(ProtocolPacket* packet, int endpoint, const struct sockaddr_in* address)
{
    // Without an output function the packet is deleted, so callers can always treat the packet as
    // taken.
    if (_output == nullptr) {
        delete packet;
        return;
    }
    _output(packet, endpoint, address, _user);
}

void SessionManager::SendOutput(Session* session)
{
    PacketList& queue = session->output_queue;
    // Drains the queue in order through the session's current endpoint and remote address, which
    // an address change may have updated.
    while (!queue.empty()) {
        ProtocolPacket* packet = queue.front();
        queue.pop_front();
        Output(packet, session->endpoint_index, &session->remote_address);
    }
}

bool SessionManager::SendPacket(uint32_t hid, ProtocolPacket* packet, int limit)
{
    Session* session = _dict.Get(hid);
    if (session == nullptr) {
        // A packet sent to an unknown hid is deleted, never queued.
        delete packet;
        return false;
    }
    bool ok = session->SendPacket(packet, limit);
    // Flushes whatever the session queued, even when it refused this packet.
    SendOutput(session);
    return ok;
}

void SessionManager::PushEvent(int event, uint32_t wparam, uint32_t lparam, const void* payload, int size)
{
    // The payload is copied into a new packet. The event's wparam and lparam carry the hid and,
    // for EVENT_CLOSED, the close code.
    ProtocolPacket* p = new ProtocolPacket(size);
    if (size > 0) p->push_tail(payload, size);
    p->event = (uint32_t)event;
    p->wparam = wparam;
    p->lparam = lparam;
    _trace->out(TRACE_PACKET, "[EVENT] event=%d wparam=%lx lparam=%lx size=%d", event, (unsigned long)wparam,
                (unsigned long)lparam, size);
    _events.push_back(p);
}

void SessionManager::CollectMessages(Session* session)
{
    // Peek(false) takes each message off the session. The same packet then becomes an event, so
    // _events now owns it.
    for (ProtocolPacket* p = session->Peek(false); p != nullptr; p = session->Peek(false)) {
        p->event = EVENT_MESSAGE;
        _trace->out(TRACE_PACKET, "[EVENT] event=%d wparam=%lx lparam=%lx size=%d", EVENT_MESSAGE,
                    (unsigned long)p->wparam, (unsigned long)p->lparam, p->size());
        _events.push_back(p);
    }
}

ProtocolPacket* SessionManager::PeekEvent(bool keep)
{
    if (_events.empty()) return nullptr;
    ProtocolPacket* p = _events.front();
    // When the packet is taken off, the caller owns it. With keep it stays owned by the queue and
    // Clear deletes it.
    if (!keep) _events.pop_front();
    return p;
}

//---------------------------------------------------------------------
// rounds
//---------------------------------------------------------------------
void SessionManager::Update(uint32_t now, bool force, bool full)
{
    _clock = now;
    // The first call anchors the schedule at now, so the first round is due at once.
    if (!_started) {
        _started = true;
        _next = now;
    }
    // An interval of zero or less is treated as 1 ms.
    uint32_t interval = _interval > 0 ? (uint32_t)_interval : 1;
    // times wrap: compare by signed difference
    bool due = (int32_t)(now - _next) >= 0;
    if (!force && !due) return;
    // Skips missed rounds and stays on the grid. For example, with interval 25, _next 100 and now
    // 160, _next becomes 100 + (60/25 + 1) × 25 = 175. A forced round that is not due leaves _next
    // unchanged.
    if (due) _next += ((now - _next) / interval + 1) * interval;
    UpdateInterval(full);
}

void SessionManager::UpdateInterval(bool full)
{
    // A partial round only ticks the sessions. It does no output flush, no backlog expiry and no
    // closing.
    if (!full) {
        for (Session* s : _dict.Sessions()) s->Update(_clock, false);
        return;
    }
    // Expired keys are collected first, because ClosePending erases from _backlog, which is being
    // iterated here. An entry also expires once its hid no longer names a slot.
    std::vector<BacklogKey> expired;
    for (auto& entry : _backlog) {
        const Pending& p = entry.second;
        if (!_dict.Names(p.hid) || _clock - p.start >= (uint32_t)_backlog_timeout) expired.push_back(entry.first);
    }
    for (const BacklogKey& key : expired) ClosePending(key);

    _close_list.clear();
    for (Session* s : _dict.Sessions()) {
        s->Update(_clock, true);
        SendOutput(s);
        CollectMessages(s);
        // A ping time-out of 0 disables it. The unsigned difference stays correct across clock
        // wrap.
        if (_ping_timeout != 0 && _clock - s->last_receive >= (uint32_t)_ping_timeout && !s->close_requested) {
            s->close_requested = true;
            s->close_code = CLOSE_PING_TIMEOUT;
        }
        // Closing waits for the loop to end, because _dict.Remove erases from the session list
        // being iterated.
        if (s->state == Session::STATE_CLOSED || s->close_requested) _close_list.push_back(s->hid);
    }
    for (uint32_t hid : _close_list) {
        Session* s = _dict.Get(hid);
        if (s == nullptr) continue;
        CloseSession(s, s->close_code);
        _dict.Remove(hid);
    }
    _close_list.clear();
}

void SessionManager::CloseSession(Session* session, int code)
{
    session->Close();
    SendOutput(session);
    // Only sessions that were announced with EVENT_NEW get an EVENT_CLOSED. The caller still has
    // to remove the slot from _dict.
    if (session->announced) PushEvent(EVENT_CLOSED, session->hid, (uint32_t)code, nullptr, 0);
    char text[64];
    _trace->out(TRACE_SESSION, "[SESSION] close session hid=%lx code=%ld from %s", (unsigned long)session->hid,
                (long)code, Text(&session->remote_address, text));
}

void SessionManager::ClosePending(const BacklogKey& key)
{
    auto it = _backlog.find(key);
    if (it == _backlog.end()) return;
    Pending& p = it->second;
    // one close tells a client still waiting for its SYN2 answer to stop
    AnswerPending(p, Session::CMD_CLOSE);
    char text[64];
    _trace->out(TRACE_SESSION, "[SESSION] close session hid=%lx code=%ld from %s", (unsigned long)p.hid, 0L,
                Text(&p.address, text));
    // Frees the reservation and both backlog maps together, so the hid and key entries never
    // outlive each other.
    _dict.Remove(p.hid);
    _backlog_hids.erase(p.hid);
    _backlog.erase(it);
}

//---------------------------------------------------------------------
// datagrams in
//---------------------------------------------------------------------
void SessionManager::PacketIn(ProtocolPacket* packet, int endpoint, const struct sockaddr_in* address)
{
    char text[64], text2[64];
    // Datagrams are dropped until the first Update has started the manager, and also when they are
    // shorter than the header.
    if (!_started || packet->size() < Session::HEADER_SIZE) {
        _trace->out(TRACE_WARNING, "[WARNING] error packet from %s", Text(address, text));
        delete packet;
        return;
    }
    // The header carries conv before hid. The answer functions push them back in reverse so that
    // the same order is kept.
    packet->conv = packet->pop_head_u32();
    packet->hid = packet->pop_head_u32();
    _trace->out(TRACE_PACKET, "[MGR] packet-in: cmd=%d protocol=%d hid=%lx size=%d", packet->cmd, packet->protocol,
                (unsigned long)packet->hid, packet->size());

    switch (packet->cmd) {
    case Session::CMD_ADDRESS_CHANGE: {
        Session* s = _dict.Get(packet->hid);
        // An address change is accepted only for a known hid with a matching conv and a token the
        // session recognises. It is then taken from any address.
        if (s != nullptr && s->conv == packet->conv && s->TokenEquals(packet->data(), packet->size())) {
            s->remote_address = *address;
            // the new path may reach another local address: answer from the
            // socket it came in on, or the peer drops what it did not ask
            s->endpoint_index = endpoint;
            s->Input(packet);
        } else {
            delete packet;
        }
        return;
    }
    case Session::CMD_SYN2:
        HandleSyn2(packet, endpoint, address);
        return;
    case Session::CMD_SYN1:
        HandleSyn1(packet, endpoint, address);
        return;
    default:
        break;
    }

    Session* s = _dict.Get(packet->hid);
    if (s != nullptr && s->conv == packet->conv) {
        // Besides the current remote address, datagrams from the session's origin address are
        // still accepted.
        if (!SameAddress(*address, s->remote_address) && !SameAddress(*address, s->origin_address)) {
            _trace->out(TRACE_WARNING, "[WARNING] error sockaddr from %s not %s hid=%lx",
                        Text(&s->remote_address, text), Text(address, text2), (unsigned long)packet->hid);
            delete packet;
            return;
        }
        s->Input(packet);
        SendOutput(s);
        CollectMessages(s);
        return;
    }
    if (s != nullptr) {
        _trace->out(TRACE_WARNING, "[WARNING] error conv from %s hid=%lx", Text(address, text),
                    (unsigned long)packet->hid);
    }
    // This covers both unknown hids and known hids with the wrong conv.
    AnswerUnknown(packet, endpoint, address);
}

void SessionManager::AnswerUnknown(ProtocolPacket* packet, int endpoint, const struct sockaddr_in* address)
{
    // The received packet is reused as the answer: data and pings to unknown sessions get a close,
    // a close gets a close ack, and anything else is dropped unanswered.
    if (packet->cmd == Session::CMD_DATA || packet->cmd == Session::CMD_PING) {
        packet->cmd = Session::CMD_CLOSE;
    } else if (packet->cmd == Session::CMD_CLOSE) {
        packet->cmd = Session::CMD_CLOSE_ACK;
    } else {
        delete packet;
        return;
    }
    // hid is pushed first so that conv ends up in front, matching the order PacketIn reads.
    packet->push_head_u32(packet->hid);
    packet->push_head_u32(packet->conv);
    // the key field keeps what the datagram arrived with
    Output(packet, endpoint, address);
}

void SessionManager::AnswerPending(Pending& pending, int cmd)
{
    ProtocolPacket* p = new ProtocolPacket(0);
    p->push_head_u32(pending.hid);
    p->push_head_u32(pending.conv);
    p->cmd = (uint8_t)cmd;
    p->protocol = 0;
    p->conv = pending.conv;
    p->hid = pending.hid;
    // Each answer carries the entry's next key, starting at 1. The field is uint8_t, so it wraps
    // after 255.
    p->key = pending.key++;
    Output(p, pending.endpoint, &pending.address);
}

void SessionManager::HandleSyn1(ProtocolPacket* packet, int endpoint, const struct sockaddr_in* address)
{
    char text[64];
    BacklogKey key = MakeKey(address, packet->conv);
    auto it = _backlog.find(key);
    // A repeated SYN1 from the same address and conv gets the same hid answered again instead of a
    // second reservation.
    if (it != _backlog.end()) {
        if (!_dict.Names(it->second.hid)) {
            delete packet;
            QUICKNET_THROW("SessionManager::HandleSyn1 error locate session", 11002, "quicknet/SessionManager");
        }
        _trace->out(TRACE_MGR, "[MGR] SYN1 repeat session: hid=%lx from %s", (unsigned long)it->second.hid,
                    Text(address, text));
        delete packet;
        AnswerPending(it->second, Session::CMD_SYN1_ANSWER);
        return;
    }
    // When no slot or backlog place is free, the SYN1 is relabelled as data so that AnswerUnknown
    // answers it with a close.
    if (_dict.Count() >= SessionDict::MAX_SLOTS) {
        _trace->out(TRACE_WARNING, "[MGR][WARNING] SYN1 failed: too many sessions from %s", Text(address, text));
        packet->cmd = Session::CMD_DATA;  // answered as for an unknown session: a close
        AnswerUnknown(packet, endpoint, address);
        return;
    }
    if ((int)_backlog.size() >= _backlog_limit) {
        _trace->out(TRACE_WARNING, "[MGR][WARNING] SYN1 failed: too many listener from %s", Text(address, text));
        packet->cmd = Session::CMD_DATA;
        AnswerUnknown(packet, endpoint, address);
        return;
    }
    uint32_t hid = _dict.Reserve();
    if (hid == 0) {
        delete packet;
        QUICKNET_THROW("SessionManager::HandleSyn1 error new hid", 11000, "quicknet/SessionManager");
    }
    Pending pending;
    pending.hid = hid;
    pending.conv = packet->conv;
    pending.address = *address;
    pending.endpoint = endpoint;
    pending.start = _clock;
    pending.key = 1;
    delete packet;
    // std::map keeps element references stable, so stored stays valid, and AnswerPending advances
    // the key of the stored entry.
    Pending& stored = _backlog[key] = pending;
    _backlog_hids[hid] = key;
    _trace->out(TRACE_MGR, "[MGR] SYN1 new session: hid=%lx from %s", (unsigned long)hid, Text(address, text));
    AnswerPending(stored, Session::CMD_SYN1_ANSWER);
}

void SessionManager::HandleSyn2(ProtocolPacket* packet, int, const struct sockaddr_in* address)
{
    char text[64], text2[64];
    uint32_t hid = packet->hid;
    Session* s = _dict.Get(hid);
    // A SYN2 for an established session is a repeat. It is passed on only from the session's
    // remote address.
    if (s != nullptr) {
        // established already: the session answers again
        if (!SameAddress(*address, s->remote_address)) {
            _trace->out(TRACE_WARNING, "[WARNING] error sockaddr from %s not %s hid=%lx",
                        Text(&s->remote_address, text), Text(address, text2), (unsigned long)hid);
            delete packet;
            return;
        }
        s->Update(_clock, true);
        s->Input(packet);
        SendOutput(s);
        return;
    }
    auto at = _backlog_hids.find(hid);
    if (at == _backlog_hids.end()) {
        _trace->out(TRACE_WARNING, "[WARNING] syn2 error from %s", Text(address, text));
        delete packet;
        return;
    }
    BacklogKey key = at->second;
    Pending& pending = _backlog[key];
    // The SYN2 must come from the same ip and port as the SYN1. Otherwise the handshake stays
    // pending until it expires.
    if (!SameAddress(*address, pending.address)) {
        _trace->out(TRACE_WARNING, "[WARNING] error sockaddr from %s not %s hid=%lx", Text(&pending.address, text),
                    Text(address, text2), (unsigned long)hid);
        delete packet;
        return;
    }
    s = _dict.Attach(hid, pending.conv);
    if (s == nullptr) {
        delete packet;
        QUICKNET_THROW("SessionManager::HandleSyn1 error new session", 11001, "quicknet/SessionManager");
    }
    s->SetTrace(_trace);
    s->Update(_clock, true);
    s->Accept((const struct sockaddr*)address);
    // Replies go out through the endpoint the SYN1 arrived on.
    s->endpoint_index = pending.endpoint;
    if (_factory != nullptr) s->SetPlugin(_factory);
    s->Update(_clock, true);
    s->Input(packet);
    SendOutput(s);
    // The backlog entry goes in either case. The key was copied before erasing, so the second
    // erase does not depend on the removed entry.
    _backlog_hids.erase(at);
    _backlog.erase(key);
    // If the handshake leaves the session anything but established, it is dropped silently: it was
    // never announced, so no event follows.
    if (s->state != Session::STATE_ESTABLISHED) {
        _dict.Remove(hid);
        return;
    }
    s->announced = true;
    // The EVENT_NEW payload is the peer's sockaddr_in.
    PushEvent(EVENT_NEW, hid, 0, address, (int)sizeof(*address));
    _trace->out(TRACE_SESSION, "[SESSION] new session hid=%lx from %s", (unsigned long)hid, Text(address, text));
}

}  // namespace QuickNet
