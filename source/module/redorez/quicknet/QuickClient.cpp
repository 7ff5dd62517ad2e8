/*
 * Client side of a QuickNet connection built from a ProtocolUdp endpoint and one Session, guarded
 * by _lock. Connect opens a socket on a kernel-chosen port, replaces the session and starts the
 * keepalive timer. Each Update applies a pending router transfer, updates the session, feeds it
 * every received datagram, applies the connect and ping time-outs, runs the keepalive and
 * address-change timers, and drains the session's output queue to its remote address. An address
 * change is a loop: SwitchAddress points _server at the new host, SendChangeRequest repeats the
 * token there, and an acknowledgement with matching ids and token moves the session's remote
 * address.
 */
#include "quicknet/QuickClient.h"

#include <string.h>

#include <mutex>
#include <string>
#include <vector>

#include "quicknet/OptionString.h"
#include "system/inetbase.h"
#include "system/inetsock.h"

namespace QuickNet {

typedef std::lock_guard<System::CriticalSection> Guard;

QuickClient::QuickClient()
    : _trace(&AsyncNet::Trace::Global), _clock(iclock()), _now(iclock), _factory(FecTransmission::Create)
{
    memset(&_server, 0, sizeof(_server));
    memset(&_stats, 0, sizeof(_stats));
    // A placeholder session from construction on, so every method may dereference _session before
    // the first Connect.
    _session = new Session(0, _clock);
    _session->SetTrace(_trace);
}

QuickClient::~QuickClient()
{
    // Taken so a Send or Wait on another thread cannot use the session while it is deleted.
    Guard guard(_lock);
    _udp.Close();
    delete _session;
    _session = nullptr;
}

void QuickClient::SetTrace(AsyncNet::Trace* trace)
{
    if (trace == nullptr) return;
    Guard guard(_lock);
    _trace = trace;
    _session->SetTrace(trace);
    _udp.SetTrace(trace);
}

void QuickClient::SetTimeout(int ping_timeout, int connect_timeout)
{
    Guard guard(_lock);
    if (ping_timeout >= 0) _ping_timeout = ping_timeout;
    if (connect_timeout > 0) _connect_timeout = connect_timeout;
}

void QuickClient::SetClock(Clock now)
{
    Guard guard(_lock);
    _now = now != nullptr ? now : iclock;
}

//---------------------------------------------------------------------
// timers
//---------------------------------------------------------------------
void QuickClient::TimerStart(Timer& timer, uint32_t now, uint32_t period, uint32_t growth)
{
    timer.now = now;
    // next equals the start time, so the first TimerStep at or after it fires at once: a newly
    // established session pings on its first Update.
    timer.next = now;
    timer.period = period;
    timer.base = period;
    timer.growth = growth;
    timer.on = true;
}

bool QuickClient::TimerStep(Timer& timer, uint32_t now)
{
    // Signed difference, so timers keep working across a wrap of the 32-bit millisecond clock.
    if (!timer.on || (int32_t)(now - timer.next) < 0) return false;
    timer.now = now;
    // growth is a percentage. With 100 the period stays fixed; the change timer (200, 150) fires
    // at start, then after 300, 450, 675 ms.
    timer.period = (uint32_t)((uint64_t)timer.period * timer.growth / 100);
    timer.next = now + timer.period;
    return true;
}

bool QuickClient::SameAddress(const struct sockaddr_in& a, const struct sockaddr_in& b)
{
    // Compares IPv4 address and port only; the family and padding bytes are ignored.
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

//---------------------------------------------------------------------
// connection
//---------------------------------------------------------------------
bool QuickClient::Connect(const char* host, int port)
{
    Guard guard(_lock);
    // the old session goes without its closes: they are discarded with it
    _session->Close();
    // a failed attempt reads as a closed one (status 5, code 82), so a
    // caller that watches the status alone still sees it end
    _connect_failed = true;
    // Port 0 lets the system choose the local port. Open closes the previous socket first.
    if (!_udp.Open(0, "0.0.0.0")) return false;
    _clock = _now();
    _udp.SetBuffers(16384, 16384);
    _udp.SetBuffers(8192, 8192);
    delete _session;
    _session = nullptr;
    // Deleting the old session discards whatever it still had queued, so its server hears nothing.
    _session = new Session(1, 2);
    _session->SetTrace(_trace);
    if (_factory != nullptr) _session->SetPlugin(_factory);
    _session->Update(_clock, true);

    struct sockaddr_in address;
    memset(&address, 0, sizeof(address));
    // a name that does not resolve must not become 0.0.0.0
    if (host == nullptr || isockaddr_make_text((struct sockaddr*)&address, host, port) == nullptr ||
        !_session->Connect((const struct sockaddr*)&address, iclock())) {
        _udp.Close();
        return false;
    }
    // Cleared only after the session has produced its handshake, so every early return above
    // leaves the failure status set.
    _connect_failed = false;
    // Any address change in progress belongs to the old session and stops here.
    _change.on = false;
    TimerStart(_keepalive, _clock, (uint32_t)_keepalive_period, 100);
    _server = address;
    _trace->out(TRACE_CLIENT, "[CLIENT] connecting to %s:%d", host, port);
    return true;
}

void QuickClient::Disconnect()
{
    Guard guard(_lock);
    _session->Close();
    _trace->out(TRACE_CLIENT, "[CLIENT] disconnect");
}

bool QuickClient::Send(int channel, const void* bytes, int length, int limit)
{
    Guard guard(_lock);
    return _session->Send(channel, bytes, length, limit);
}

int QuickClient::Recv(int* channel, void* buffer, int size)
{
    Guard guard(_lock);
    return _session->Recv(channel, buffer, size);
}

//---------------------------------------------------------------------
// update
//---------------------------------------------------------------------
void QuickClient::Update()
{
    // SwitchAddress takes _lock itself, so the router's transfer is applied before this method
    // takes the lock.
    std::string transfer_host = _router.GetTransferHost();
    int transfer_port = _router.GetTransferPort();
    if (!transfer_host.empty() && transfer_port != 0) {
        AsyncNet::Trace::Global.out(TRACE_ROUTER,
                                    "[IP_TUNEL_ROUTER], [Success]=Transfered, [Transfer-Host]=%s,[Transfer-Port]=%d",
                                    transfer_host.c_str(), transfer_port);
        SwitchAddress(transfer_host.c_str(), transfer_port);
        // The transfer is cleared whether or not the switch succeeded, so a refused switch is not
        // retried.
        _router.ClearTransfer();
    }

    Guard guard(_lock);
    // once a time-out asked for the close, nothing runs until the next
    // connect
    if (_connect_failed || _session->close_requested) return;
    _clock = _now();
    _session->Update(_clock, false);
    // Captured before input is read, so a close that arrives in this batch of datagrams is still
    // seen as a failed handshake.
    bool connecting = _session->IsConnecting();
    ReceiveAll();
    // a server that refuses the handshake (a full table or backlog)
    // closes it: that attempt failed as surely as one that timed out
    if (connecting && _session->state == Session::STATE_CLOSED) {
        _connect_failed = true;
        _trace->out(TRACE_SESSION, "[SESSION] session failed to connect");
        // The session's pending output, such as its reply to the close, still leaves before the
        // client stops pumping.
        SendOutput();
        return;
    }

    // Unsigned subtraction gives the elapsed time across a clock wrap; the limit counts from the
    // session's start time.
    if (_session->IsConnecting() && _clock - _session->start_time >= (uint32_t)_connect_timeout) {
        _session->close_requested = true;
        _session->close_code = CLOSE_CONNECT_TIMEOUT;
        _trace->out(TRACE_SESSION, "[SESSION] session failed to connect");
    }
    // Established sessions time out when nothing has been received for _ping_timeout milliseconds.
    if (_session->state == Session::STATE_ESTABLISHED && _clock - _session->last_receive >= (uint32_t)_ping_timeout) {
        _session->close_requested = true;
        _session->close_code = CLOSE_PING_TIMEOUT;
        _trace->out(TRACE_SESSION, "[SESSION] session lost connection, ping timeout [hid]=%d", (int)_session->hid);
    }

    // Second update after input and time-outs, so a close requested above can be handled in the
    // same pump.
    _session->Update(_clock, true);

    if (_session->state == Session::STATE_ESTABLISHED) {
        if (TimerStep(_keepalive, _clock)) _session->Ping();
        if (TimerStep(_change, _clock)) SendChangeRequest();
    }
    // The close stays queued in the output queue and leaves with SendOutput below.
    if (_session->state != Session::STATE_CLOSED && _session->close_requested) {
        _session->Close();
        _trace->out(TRACE_SESSION, "[SESSION] session closed, [hid]=%d", (int)_session->hid);
    }
    SendOutput();

    UdpStatistics stats;
    _udp.Statistics(&stats);
    // Statistics copy under their own lock, so Statistics() from other threads never waits for
    // _lock.
    std::lock_guard<System::CriticalSection> stats_guard(_stats_lock);
    _stats = stats;
}

void QuickClient::ReceiveAll()
{
    while (true) {
        struct sockaddr_in from;
        memset(&from, 0, sizeof(from));
        ProtocolPacket* packet = _udp.Recv((struct sockaddr*)&from);
        // Recv also gives null for a refused datagram, so a refused one ends this batch; later
        // datagrams are read on the next Update.
        if (packet == nullptr) break;
        bool from_server = SameAddress(from, _server);
        // Acknowledgements count only from the address that the change requests are sent to.
        if (packet->cmd == Session::CMD_ADDRESS_CHANGE_ACK && from_server) {
            if (packet->size() >= Session::HEADER_SIZE) {
                uint32_t conv = packet->pop_head_u32();
                uint32_t hid = packet->pop_head_u32();
                // The remote address moves only when the id, conversation and token all match an
                // established session.
                if (hid == _session->hid && conv == _session->conv && _session->state == Session::STATE_ESTABLISHED &&
                    _session->TokenEquals(packet->data(), packet->size()))
                    _session->remote_address = _server;
            }
            // Any acknowledgement from the server stops the retries, even one that did not match.
            _change.on = false;
            delete packet;
            continue;
        }
        // Everything from an address other than the server or the session's current remote address
        // is dropped.
        if (!from_server && !SameAddress(from, _session->remote_address)) {
            delete packet;
            continue;
        }
        if (packet->size() < Session::HEADER_SIZE) {
            char text[64];
            _trace->out(TRACE_WARNING, "[WARNING] error packet from %s", isockaddr_str((struct sockaddr*)&from, text));
            delete packet;
            continue;
        }
        // The conversation and host ids are stripped into packet fields before the session sees
        // the rest.
        packet->conv = packet->pop_head_u32();
        packet->hid = packet->pop_head_u32();
        _session->Input(packet);
    }
}

void QuickClient::SendChangeRequest()
{
    const std::string& token = _session->token;
    // The capacity fits the token. The default head room takes the 8-byte id header and the 4-byte
    // datagram header in front of it.
    ProtocolPacket* packet = new ProtocolPacket((int)token.size());
    if (!token.empty()) packet->push_tail(token.data(), (int)token.size());
    packet->push_head_u32(_session->hid);
    // Pushed last, so on the wire the request reads conv, hid, token.
    packet->push_head_u32(_session->conv);
    packet->cmd = Session::CMD_ADDRESS_CHANGE;
    packet->protocol = 0;
    // The key changes with each request and wraps at 256, so repeated requests are scrambled
    // differently.
    packet->key = _change_key++;
    _udp.Send(packet, (const struct sockaddr*)&_server);
}

void QuickClient::SendOutput()
{
    PacketList& queue = _session->output_queue;
    while (!queue.empty()) {
        ProtocolPacket* packet = queue.front();
        queue.pop_front();
        _trace->out(TRACE_PACKET, "[CLIENT] [PACKET] output %d bytes", packet->size());
        // Each packet goes to the session's remote address, which during an address change is
        // still the origin, and Send releases it.
        _udp.Send(packet, (const struct sockaddr*)&_session->remote_address);
    }
}

bool QuickClient::SwitchAddress(const char* host, int port)
{
    Guard guard(_lock);
    if (_session->state != Session::STATE_ESTABLISHED || host == nullptr) return false;
    struct sockaddr_in address;
    memset(&address, 0, sizeof(address));
    if (isockaddr_make_text((struct sockaddr*)&address, host, port) == nullptr) return false;
    _server = address;
    // Traffic keeps using the origin address until an acknowledgement from the new server moves
    // it.
    _session->remote_address = _session->origin_address;
    TimerStart(_change, _clock, 200, 150);
    return true;
}

//---------------------------------------------------------------------
// settings and queries
//---------------------------------------------------------------------
void QuickClient::SetKeepalive(int ms)
{
    Guard guard(_lock);
    _keepalive_period = ms <= 0 ? 50000 : ms;
    // Restarting while established makes the next Update ping at once and then every new period.
    if (_session->state == Session::STATE_ESTABLISHED) TimerStart(_keepalive, _clock, (uint32_t)_keepalive_period, 100);
}

bool QuickClient::CheckRemoteAddress(struct sockaddr_in* address)
{
    Guard guard(_lock);
    if (address == nullptr) return false;
    if (SameAddress(*address, _session->remote_address)) return true;
    *address = _session->remote_address;
    return false;
}

void QuickClient::SetFecFactory(TransmissionFactory factory)
{
    Guard guard(_lock);
    _factory = factory;
}

int QuickClient::GetHid()
{
    Guard guard(_lock);
    // -1 when there is no session.
    return _session ? (int)_session->hid : -1;
}

int QuickClient::SetOption(int id, int value)
{
    Guard guard(_lock);
    return _session->SetOption(id, value);
}

int QuickClient::GetOption(int id)
{
    Guard guard(_lock);
    return _session->GetOption(id);
}

int QuickClient::SetOptions(const char* text)
{
    std::vector<int> ids, values;
    ParseOptions(text, &ids, &values);
    int result = 0;
    for (size_t i = 0; i < ids.size(); i++)
        if (SetOption(ids[i], values[i]) != 0) result = -2;
    return result;
}

int QuickClient::GetStatus()
{
    Guard guard(_lock);
    // A failed connect reports STATE_CLOSING, whatever state the session itself holds.
    return _connect_failed ? (int)Session::STATE_CLOSING : _session->state;
}

bool QuickClient::IsConnected()
{
    Guard guard(_lock);
    return !_connect_failed && _session->state == Session::STATE_ESTABLISHED;
}

int QuickClient::GetCloseCode()
{
    Guard guard(_lock);
    return _connect_failed ? (int)CLOSE_CONNECT_TIMEOUT : _session->close_code;
}

void QuickClient::Statistics(UdpStatistics* out)
{
    if (out == nullptr) return;
    std::lock_guard<System::CriticalSection> stats_guard(_stats_lock);
    *out = _stats;
}

int QuickClient::GetRto()
{
    Guard guard(_lock);
    return _session->Rto();
}

void QuickClient::GetRepeatStats(uint32_t* recv_sn, uint32_t* pulled_sns, uint32_t* pull_packets, uint32_t* lost,
                                 uint32_t* late, uint32_t* skips, uint32_t* skipped_sns)
{
    Guard guard(_lock);
    _session->RepeatStats(recv_sn, pulled_sns, pull_packets, lost, late, skips, skipped_sns);
}

void QuickClient::SetMaskByte(uint8_t mask) { _udp.SetMaskByte(mask); }

int QuickClient::GetWaitSend() { return _session->WaitSend(); }

void QuickClient::Wait(int ms, AsyncNet::WakeSignal* wake)
{
    Guard guard(_lock);
    // Zero timeout when the session already has a message, so the caller reads it without
    // sleeping.
    _udp.Wait(_session->Peek(true) != nullptr ? 0 : ms, wake);
}

void QuickClient::Wake() { _udp.Wake(); }

}  // namespace QuickNet
