// Listening end of QuickNet: one framed UDP endpoint per local address,
// the info probe, and a SessionManager that runs the handshakes and the
// sessions and queues events (0 new session, 1 closed, 2 message) for the
// application to Read(). It owns no thread: the caller pumps Update() and
// sleeps in Wait().
//
// Threads: one thread calls every method; only Wake() may come from
// another thread (it ends a Wait() early), and the Signal of the wake
// signal a Wait() watches (Wait clears it on the calling thread). No locks.
#ifndef REDOREZ_QUICKNET_QUICKSERVER_H
#define REDOREZ_QUICKNET_QUICKSERVER_H

#include <netinet/in.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "network/trace.h"
#include "quicknet/FecTransmission.h"
#include "quicknet/ProtocolUdp.h"
#include "quicknet/SessionManager.h"
#include "system/system_notify.h"

namespace QuickNet {

class QuickServer {
public:
    enum { TRACE_SERVER = 128, DEFAULT_INTERVAL = 20, SOCKET_BUFFER = 2097152 };

    QuickServer();
    virtual ~QuickServer();
    QuickServer(const QuickServer&) = delete;
    QuickServer& operator=(const QuickServer&) = delete;

    // Binds the port on one address: "*", null or "" is the wildcard
    // 0.0.0.0 (every IPv4 address). False (and nothing bound) when it
    // cannot be bound.
    bool Startup(int port, const char* address);
    void Shutdown();

    // A round when due (or forced): receive, answer, update, send.
    void Update(bool force = false);
    // Sleeps up to ms for a datagram on any endpoint (0 when an event is
    // already waiting); with a `wake` signal also until it is raised, and
    // clears it as ProtocolUdp::Wait does.
    void Wait(int ms, AsyncNet::WakeSignal* wake = nullptr);
    void Wake();

    // The next event: -1 none, -2 buffer too small (it stays), else the
    // payload length. With a null event, wparam or lparam only the length
    // of the next payload.
    int Read(int* event, uint32_t* wparam, uint32_t* lparam, void* buffer, int size);

    bool Send(uint32_t hid, int channel, const void* bytes, int length, int limit);
    int Multicast(const uint32_t* hids, int count, int channel, const void* bytes, int length, int limit);
    int Broadcast(int channel, const void* bytes, int length, int limit);
    // Asks for a close at the next round; the first code asked for stays.
    bool Close(uint32_t hid, int code);

    // A ping time-out >= 0 is taken (0: none), a backlog time-out > 0.
    void SetTimeout(int ping_timeout, int backlog_timeout);
    void SetInterval(int ms);
    int SetOption(uint32_t hid, int id, int value);
    int GetOption(uint32_t hid, int id);
    // 0, or -2 when a pair was refused or the hid is unknown.
    int SetOptions(uint32_t hid, const char* text);
    int GetStatus(uint32_t hid);
    int GetWaitSend(uint32_t hid);

    void SetTrace(AsyncNet::Trace* trace);
    void SetMaskByte(uint8_t mask);
    void SetFecFactory(TransmissionFactory factory);
    // Whether info probes (cmd 29) are answered; on by default. The answer
    // tells this host's addresses and clock to whoever asks.
    void SetInfoProbe(bool on) { _info_probe = on; }
    void Statistics(UdpStatistics* out) const { *out = _stats; }
    bool LocalAddress(int index, struct sockaddr_in* out) const;
    const std::string& InfoText() const { return _info; }

    SessionManager& Manager() { return _manager; }

private:
    void DestroyEndpoints();
    void Round();
    void AnswerProbe(ProtocolUdp* endpoint, ProtocolPacket* probe, const struct sockaddr_in* address);
    void BuildInfo(int port);
    static void OutputFn(ProtocolPacket* packet, int endpoint, const struct sockaddr_in* address, void* user);

    AsyncNet::Trace* _trace;
    System::SelectNotify _notify;
    uint32_t _clock;
    uint32_t _next;
    int _interval = DEFAULT_INTERVAL;
    uint8_t _mask = 0;
    bool _info_probe = true;
    std::string _info;
    UdpStatistics _stats;
    std::vector<ProtocolUdp*> _endpoints;
    std::vector<int> _fds;
    std::vector<int> _masks;
    std::vector<int> _revents;
    SessionManager _manager;
};

}  // namespace QuickNet

#endif
