// Client end of a QuickNet connection: one UDP socket, one session, a
// keepalive ping, connect and ping time-outs, the address-change procedure
// and the option string. It owns no thread: the caller pumps it with
// Update() and sleeps in Wait().
//
// Threads: _lock guards the endpoint (_udp), the session (_session), the
// timers, the clock, the time-outs, the server address and the change key
// counter; every public method takes it for its whole run except the ones
// marked below, so a second thread may Send() while another pumps. Wait()
// holds it while it sleeps (a Send() from another thread waits until the
// wait ends); Wake() takes no lock and ends the wait early from any
// thread, as does the Signal of the wake signal a Wait() watches (Wait
// clears it on the waiting thread). Statistics() reads a copy guarded by _stats_lock, so any thread
// may call it. Router() gives the route picker, which guards itself.
// SetMaskByte() and GetWaitSend() take no lock: call them from the thread
// that pumps, or while no other thread uses the client.
#ifndef REDOREZ_QUICKNET_QUICKCLIENT_H
#define REDOREZ_QUICKNET_QUICKCLIENT_H

#include <netinet/in.h>
#include <stdint.h>

#include "network/trace.h"
#include "quicknet/FecTransmission.h"
#include "quicknet/IpTunelRouter.h"
#include "quicknet/ProtocolUdp.h"
#include "quicknet/Session.h"
#include "system/critical_section.h"

namespace QuickNet {

class QuickClient {
public:
    // Close codes of the time-outs.
    enum { CLOSE_PING_TIMEOUT = 81, CLOSE_CONNECT_TIMEOUT = 82 };
    // Trace bits of the client's lines.
    enum {
        TRACE_ROUTER = 1,
        TRACE_WARNING = 2,
        TRACE_PACKET = 4,
        TRACE_SESSION = 32,
        TRACE_CLIENT = 256,
    };

    QuickClient();
    virtual ~QuickClient();
    QuickClient(const QuickClient&) = delete;
    QuickClient& operator=(const QuickClient&) = delete;

    void SetTrace(AsyncNet::Trace* trace);
    // A negative ping time-out or a connect time-out <= 0 leaves the value.
    void SetTimeout(int ping_timeout, int connect_timeout);
    // The millisecond clock of the timers and time-outs; null puts iclock
    // back. For tests.
    typedef uint32_t (*Clock)();
    void SetClock(Clock now);

    // A new socket and a new session towards (host, port); false when the
    // socket cannot be opened or the host does not resolve to an IPv4
    // address: then nothing is sent, and the status reads 5 with close
    // code 82 as after a connect time-out. The old session is dropped
    // without a word to its server.
    bool Connect(const char* host, int port);
    // Closes the session in place; the closes leave with later updates.
    void Disconnect();

    bool Send(int channel, const void* bytes, int length, int limit);
    // -1 nothing, -2 buffer too small (the message stays), else its length;
    // a null buffer gives the length of the next message.
    int Recv(int* channel, void* buffer, int size);

    // Receives, runs the session's timers, time-outs and channels, sends.
    // A handshake the server closes counts as a failed connect (status 5,
    // close code 82).
    void Update();
    // Moves an established session to another server address; false in
    // any other state or when the host does not resolve.
    bool SwitchAddress(const char* host, int port);

    // ms <= 0 means 50000.
    void SetKeepalive(int ms);
    // True when it equals the session's remote address; otherwise the
    // remote address is written into it.
    bool CheckRemoteAddress(struct sockaddr_in* address);
    void SetFecFactory(TransmissionFactory factory);
    int GetHid();

    int SetOption(int id, int value);
    int GetOption(int id);
    // 0 when every pair was applied, -2 when one was refused.
    int SetOptions(const char* text);

    int GetStatus();
    bool IsConnected();
    // The session's close code (81 ping time-out, 82 connect time-out or
    // failed connect).
    int GetCloseCode();

    void Statistics(UdpStatistics* out);  // no lock on the client
    int GetRto();
    void GetRepeatStats(uint32_t* recv_sn, uint32_t* pulled_sns, uint32_t* pull_packets, uint32_t* lost, uint32_t* late,
                        uint32_t* skips, uint32_t* skipped_sns);

    IpTunelRouter& Router() { return _router; }  // no lock
    void SetMaskByte(uint8_t mask);              // no lock
    int GetWaitSend();                           // no lock

    // Sleeps up to ms for a datagram (0 when a message is already waiting);
    // with a `wake` signal also until it is raised, and clears it as
    // ProtocolUdp::Wait does.
    void Wait(int ms, AsyncNet::WakeSignal* wake = nullptr);
    void Wake();  // no lock

private:
    typedef Session::Timer Timer;

    void NewSession();
    void ReceiveAll();
    void SendChangeRequest();
    void SendOutput();
    static bool SameAddress(const struct sockaddr_in& a, const struct sockaddr_in& b);
    static bool TimerStep(Timer& timer, uint32_t now);
    static void TimerStart(Timer& timer, uint32_t now, uint32_t period, uint32_t growth);

    AsyncNet::Trace* _trace;
    Timer _keepalive;
    Timer _change;
    int _keepalive_period = 50000;
    uint32_t _clock;
    Clock _now;
    Session* _session = nullptr;
    struct sockaddr_in _server;
    UdpStatistics _stats;
    TransmissionFactory _factory;
    ProtocolUdp _udp;
    uint8_t _change_key = 0;
    int _ping_timeout = 70000;
    int _connect_timeout = 700000;
    bool _connect_failed = false;  // the last Connect failed
    IpTunelRouter _router;
    System::CriticalSection _lock;
    System::CriticalSection _stats_lock;
};

}  // namespace QuickNet

#endif
