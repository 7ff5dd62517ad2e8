// Server half of QuickNet: the handshake, the listen backlog, the session
// table, limits and time-outs, and the queue of events the application
// reads (0 new session, 1 session closed, 2 message).
//
// A first SYN1 from an (address, conv) pair reserves a hid and a backlog
// entry and is answered at once; the session and its channel engines are
// made only when the SYN2 from the same address completes the handshake.
// Unfinished handshakes leave the backlog after the backlog time-out, which
// is short, so a flood of SYN1 holds neither memory nor slots for long.
//
// Owned by one QuickServer; one thread calls everything; no locks.
#ifndef REDOREZ_QUICKNET_SESSIONMANAGER_H
#define REDOREZ_QUICKNET_SESSIONMANAGER_H

#include <netinet/in.h>
#include <stdint.h>

#include <array>
#include <deque>
#include <map>
#include <vector>

#include "network/trace.h"
#include "quicknet/FecTransmission.h"
#include "quicknet/PacketBuffer.h"
#include "quicknet/SessionDesc.h"

namespace QuickNet {

class SessionManager {
public:
    enum Event { EVENT_NEW = 0, EVENT_CLOSED = 1, EVENT_MESSAGE = 2 };
    enum {
        DEFAULT_INTERVAL = 25,
        DEFAULT_BACKLOG_TIMEOUT = 10000,
        DEFAULT_PING_TIMEOUT = 70000,
        DEFAULT_BACKLOG_LIMIT = 1024,
        CLOSE_PING_TIMEOUT = 81,
    };
    // Trace bits of the manager's lines.
    enum { TRACE_WARNING = 2, TRACE_PACKET = 4, TRACE_MGR = 8, TRACE_SESSION = 32 };

    // Sends one packet through the endpoint at index to the address; takes
    // the packet.
    typedef void (*OutputFn)(ProtocolPacket* packet, int endpoint, const struct sockaddr_in* address, void* user);

    SessionManager();
    virtual ~SessionManager();
    SessionManager(const SessionManager&) = delete;
    SessionManager& operator=(const SessionManager&) = delete;

    // Releases the events, empties the backlog, destroys every session.
    void Clear();
    // Runs an interval round when due (or when forced).
    void Update(uint32_t now, bool force, bool full);
    // One datagram received on an endpoint; takes the packet.
    void PacketIn(ProtocolPacket* packet, int endpoint, const struct sockaddr_in* address);

    // The first queued event, taken off unless keep (then still queued).
    ProtocolPacket* PeekEvent(bool keep);
    bool HasEvents() const { return !_events.empty(); }

    Session* Find(uint32_t hid) const { return _dict.Get(hid); }
    // Sends what the session queued, through its endpoint.
    void SendOutput(Session* session);
    bool SendPacket(uint32_t hid, ProtocolPacket* packet, int limit);
    // Sends one packet through the output function.
    void Output(ProtocolPacket* packet, int endpoint, const struct sockaddr_in* address);

    void SetTrace(AsyncNet::Trace* trace);
    void SetInterval(int ms) { _interval = ms; }
    void SetPingTimeout(int ms) { _ping_timeout = ms; }
    void SetBacklogTimeout(int ms) { _backlog_timeout = ms; }
    void SetBacklogLimit(int limit) { _backlog_limit = limit; }
    void SetFecFactory(TransmissionFactory factory) { _factory = factory; }
    void SetOutput(OutputFn output, void* user)
    {
        _output = output;
        _user = user;
    }

    int SessionCount() const { return _dict.Count(); }
    int BacklogCount() const { return (int)_backlog.size(); }
    const std::list<Session*>& Sessions() const { return _dict.Sessions(); }

private:
    typedef std::array<uint8_t, 12> BacklogKey;
    // A handshake between its SYN1 and its SYN2.
    struct Pending {
        uint32_t hid;
        uint32_t conv;
        struct sockaddr_in address;
        int endpoint;
        uint32_t start;
        uint8_t key;
    };

    void UpdateInterval(bool full);
    void HandleSyn1(ProtocolPacket* packet, int endpoint, const struct sockaddr_in* address);
    void HandleSyn2(ProtocolPacket* packet, int endpoint, const struct sockaddr_in* address);
    void AnswerUnknown(ProtocolPacket* packet, int endpoint, const struct sockaddr_in* address);
    void AnswerPending(Pending& pending, int cmd);
    void CloseSession(Session* session, int code);
    void ClosePending(const BacklogKey& key);
    void CollectMessages(Session* session);
    void PushEvent(int event, uint32_t wparam, uint32_t lparam, const void* payload, int size);
    static BacklogKey MakeKey(const struct sockaddr_in* address, uint32_t conv);
    static bool SameAddress(const struct sockaddr_in& a, const struct sockaddr_in& b);

    bool _started = false;
    uint32_t _clock = 0;
    uint32_t _next = 0;
    int _interval = DEFAULT_INTERVAL;
    int _backlog_timeout = DEFAULT_BACKLOG_TIMEOUT;
    int _ping_timeout = DEFAULT_PING_TIMEOUT;
    int _backlog_limit = DEFAULT_BACKLOG_LIMIT;
    AsyncNet::Trace* _trace;
    std::vector<uint32_t> _close_list;
    std::deque<ProtocolPacket*> _events;
    std::map<BacklogKey, Pending> _backlog;
    std::map<uint32_t, BacklogKey> _backlog_hids;
    SessionDict _dict;
    OutputFn _output = nullptr;
    void* _user = nullptr;
    TransmissionFactory _factory = nullptr;
};

}  // namespace QuickNet

#endif
