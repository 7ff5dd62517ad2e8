/*
 * Runs the listening side of the protocol. Startup binds UDP endpoints for a port, and the caller
 * then alternates Wait and Update. Each round drains every endpoint into the session manager,
 * answers info probes itself and sums the endpoint counters into _stats. The manager sends through
 * OutputFn, which routes each packet to the endpoint index it came in on. Application calls such
 * as Read, Send, Close and the option calls find sessions by hid in the manager and act between
 * rounds. Shutdown and the destructor clear the manager before deleting endpoints.
 */
#include "quicknet/QuickServer.h"

#include <string.h>

#include <algorithm>

#include "quicknet/OptionString.h"
#include "system/inetbase.h"
#include "system/inetsock.h"
#include "system/ipoll.h"

namespace QuickNet {

QuickServer::QuickServer() : _trace(&AsyncNet::Trace::Global), _clock(iclock())
{
    // Unless a forced Update comes first, the first round is due DEFAULT_INTERVAL ms after
    // construction.
    _next = _clock + DEFAULT_INTERVAL;
    memset(&_stats, 0, sizeof(_stats));
    _manager.SetTrace(_trace);
    // The manager's output is bound to this object through the user pointer, which is why copying
    // is deleted.
    _manager.SetOutput(OutputFn, this);
    _manager.SetFecFactory(FecTransmission::Create);
}

QuickServer::~QuickServer()
{
    _manager.Clear();
    DestroyEndpoints();
}

void QuickServer::OutputFn(ProtocolPacket* packet, int endpoint, const struct sockaddr_in* address, void* user)
{
    QuickServer* self = (QuickServer*)user;
    // When the index names no endpoint, for example after Shutdown or a failed Startup, the packet
    // is released here rather than handed anywhere.
    if (endpoint < 0 || endpoint >= (int)self->_endpoints.size()) {
        delete packet;
        return;
    }
    self->_endpoints[(size_t)endpoint]->Send(packet, (const struct sockaddr*)address);
}

void QuickServer::DestroyEndpoints()
{
    // A second call finds the vector empty and does nothing.
    for (ProtocolUdp* e : _endpoints) delete e;
    _endpoints.clear();
}

//---------------------------------------------------------------------
// start and stop
//---------------------------------------------------------------------
bool QuickServer::Startup(int port, const char* text)
{
    // A repeated Startup closes the earlier endpoints first, so a failed restart leaves nothing
    // bound.
    DestroyEndpoints();
    std::vector<std::string> addresses;
    // "*" means every address, also those the host name does not resolve
    // to (another network namespace's route, an address added later): the
    // wildcard, like no address at all
    if (text == nullptr || text[0] == 0 || strcmp(text, "*") == 0) {
        addresses.push_back("0.0.0.0");
    } else {
        addresses.push_back(text);
    }
    for (const std::string& address : addresses) {
        ProtocolUdp* e = new ProtocolUdp();
        e->SetTrace(_trace);
        e->SetMaskByte(_mask);
        // The loop stops at the first Open that fails. The size check below then sees fewer
        // endpoints than addresses and closes those already bound, so Startup binds all or
        // nothing.
        if (!e->Open(port, address.c_str())) {
            delete e;
            break;
        }
        _endpoints.push_back(e);
    }
    if (_endpoints.size() < addresses.size()) {
        DestroyEndpoints();
        _trace->out(TRACE_SERVER, "[SERVER] service failed on binding to port %d", port);
        return false;
    }
    // Sessions from an earlier run are dropped. The forced Update runs a round at once and sets
    // the next due time.
    _manager.Clear();
    _trace->out(TRACE_SERVER, "[SERVER] service start up at port %d", port);
    Update(true);
    // Each endpoint gets SOCKET_BUFFER bytes for both its send and receive buffers.
    for (ProtocolUdp* e : _endpoints) e->SetBuffers(SOCKET_BUFFER, SOCKET_BUFFER);
    BuildInfo(port);
    return true;
}

void QuickServer::BuildInfo(int port)
{
    // Builds the info text from up to four host addresses, each followed by ':', then the
    // microsecond clock and the port. For example, addresses A and B on port 9000 give
    // "A:B:<usec>:9000". With no address known, it falls back to loopback.
    isocket_update_address(0);
    _info.clear();
    int n = std::min(ihost_addr_num, 4);
    for (int i = 0; i < n; i++) _info += std::string(ihost_ipstr[i]) + ":";
    if (n <= 0) _info = "127.0.0.1:";
    _info += std::to_string((long long)iclock_usec()) + ":" + std::to_string(port);
}

void QuickServer::Shutdown()
{
    _manager.Clear();
    DestroyEndpoints();
    _trace->out(TRACE_SERVER, "[SERVER] service shutdown");
}

//---------------------------------------------------------------------
// rounds
//---------------------------------------------------------------------
void QuickServer::Update(bool force)
{
    _clock = iclock();
    // times wrap: compare by signed difference
    if (!force && (int32_t)(_clock - _next) < 0) return;
    Round();
    // An interval of zero or less is treated as 1 ms, so rounds never fall due in the past at
    // once.
    _next = _clock + (uint32_t)(_interval > 0 ? _interval : 1);
}

void QuickServer::Round()
{
    _clock = iclock();
    // The manager is updated twice per round, on a fresh clock each time: with both flags false
    // before the endpoints are drained, and with both true after.
    _manager.Update(_clock, false, false);
    UdpStatistics sum;
    memset(&sum, 0, sizeof(sum));
    for (size_t i = 0; i < _endpoints.size(); i++) {
        ProtocolUdp* e = _endpoints[i];
        while (true) {
            struct sockaddr_in from;
            memset(&from, 0, sizeof(from));
            // Each endpoint is read until Recv returns null, so one round takes every queued
            // datagram. Probes are answered here and never reach the manager.
            ProtocolPacket* packet = e->Recv((struct sockaddr*)&from);
            if (packet == nullptr) break;
            if (packet->cmd == Session::CMD_INFO_PROBE) {
                AnswerProbe(e, packet, &from);
                continue;
            }
            // The endpoint index goes with the packet, so replies leave through OutputFn on the
            // same socket.
            _manager.PacketIn(packet, (int)i, &from);
        }
        UdpStatistics one;
        e->Statistics(&one);
        // Counters and rates are summed across endpoints. _stats is replaced as a whole after the
        // round, so Statistics reports the last round's totals.
        for (int k = 0; k < TransportUdp::COUNTER_COUNT; k++) {
            sum.counters[k] += one.counters[k];
            sum.rates[k] += one.rates[k];
        }
    }
    _clock = iclock();
    _manager.Update(_clock, true, true);
    _stats = sum;
}

void QuickServer::AnswerProbe(ProtocolUdp* endpoint, ProtocolPacket* probe, const struct sockaddr_in* address)
{
    // With probes off, the probe is released and the asker gets no reply.
    if (!_info_probe) {
        delete probe;
        return;
    }
    // a packet of its own: the probe has no room behind its payload
    int size = probe->size() + (int)_info.size();
    // The answer echoes the probe payload and then appends the info text. For example, an 8-byte
    // probe with 30 bytes of info makes a 38-byte answer. The probe's key is copied so the asker
    // can match the answer.
    ProtocolPacket* answer = new ProtocolPacket(size);
    answer->push_tail(probe->data(), probe->size());
    answer->push_tail(_info.data(), (int)_info.size());
    answer->cmd = Session::CMD_INFO_ANSWER;
    answer->protocol = 0;
    answer->key = probe->key;
    delete probe;
    endpoint->Send(answer, (const struct sockaddr*)address);
}

void QuickServer::Wait(int ms, AsyncNet::WakeSignal* wake)
{
    // The poll set has one entry per endpoint in endpoint order, with the wake descriptor last.
    // The member vectors keep their storage between calls.
    size_t n = _endpoints.size();
    const bool signal = wake != nullptr && wake->fd() >= 0;
    const size_t count = n + (signal ? 1 : 0);
    _fds.resize(count);
    _masks.assign(count, IPOLL_IN);
    _revents.assign(count, 0);
    for (size_t i = 0; i < n; i++) _fds[i] = _endpoints[i]->Descriptor();
    if (signal) _fds[n] = wake->fd();
    // The timeout drops to 0 while the manager has events queued, so the caller gets back to Read
    // without sleeping.
    _notify.wait(_fds.data(), _masks.data(), _revents.data(), (int)count, _manager.HasEvents() ? 0 : ms);
    // The wake signal is cleared only when it fired, so each raise is consumed once.
    if (signal && (_revents[n] & IPOLL_IN) != 0) wake->Clear();
}

void QuickServer::Wake() { _notify.wake(); }

//---------------------------------------------------------------------
// application side
//---------------------------------------------------------------------
int QuickServer::Read(int* event, uint32_t* wparam, uint32_t* lparam, void* buffer, int size)
{
    // Peeking leaves the event queued. It is removed with PeekEvent(false) only after the copy
    // succeeds, so a -2 result keeps it for a retry with a larger buffer.
    ProtocolPacket* p = _manager.PeekEvent(true);
    if (p == nullptr) return -1;
    int length = p->size();
    // This is the length-only query: the event stays queued.
    if (event == nullptr || wparam == nullptr || lparam == nullptr) return length;
    if (size < length) return -2;
    if (buffer != nullptr && length > 0) memcpy(buffer, p->data(), (size_t)length);
    *event = (int)p->event;
    *wparam = p->wparam;
    *lparam = p->lparam;
    _manager.PeekEvent(false);
    delete p;
    return length;
}

bool QuickServer::Send(uint32_t hid, int channel, const void* bytes, int length, int limit)
{
    // Even when Session::Send refuses the data, the manager is asked to send the session's output
    // at once instead of waiting for the next round.
    Session* s = _manager.Find(hid);
    if (s == nullptr) return false;
    bool ok = s->Send(channel, bytes, length, limit);
    _manager.SendOutput(s);
    return ok;
}

int QuickServer::Multicast(const uint32_t* hids, int count, int channel, const void* bytes, int length, int limit)
{
    int accepted = 0;
    // A null hids array, or a count of zero or less, gives 0.
    for (int i = 0; hids != nullptr && i < count; i++)
        if (Send(hids[i], channel, bytes, length, limit)) accepted++;
    return accepted;
}

int QuickServer::Broadcast(int channel, const void* bytes, int length, int limit)
{
    // The hids are gathered first, and then each send looks its session up again by hid through
    // Multicast.
    std::vector<uint32_t> hids;
    for (Session* s : _manager.Sessions()) hids.push_back(s->hid);
    return Multicast(hids.data(), (int)hids.size(), channel, bytes, length, limit);
}

bool QuickServer::Close(uint32_t hid, int code)
{
    Session* s = _manager.Find(hid);
    if (s == nullptr) return false;
    // The close itself happens in a later manager update. Repeat calls return true without
    // changing the code.
    if (!s->close_requested) {
        s->close_requested = true;
        s->close_code = code;
    }
    return true;
}

void QuickServer::SetTimeout(int ping_timeout, int backlog_timeout)
{
    // A negative ping time-out, or a backlog time-out of zero or less, leaves the current value.
    if (ping_timeout >= 0) _manager.SetPingTimeout(ping_timeout);
    if (backlog_timeout > 0) _manager.SetBacklogTimeout(backlog_timeout);
}

void QuickServer::SetInterval(int ms)
{
    _interval = ms;
    _manager.SetInterval(ms);
}

int QuickServer::SetOption(uint32_t hid, int id, int value)
{
    Session* s = _manager.Find(hid);
    return s ? s->SetOption(id, value) : -1;
}

int QuickServer::GetOption(uint32_t hid, int id)
{
    Session* s = _manager.Find(hid);
    return s ? s->GetOption(id) : -1;
}

int QuickServer::SetOptions(uint32_t hid, const char* text)
{
    Session* s = _manager.Find(hid);
    // For an unknown hid the result is -2. Every parsed pair is tried, and a refused one sets -2
    // without stopping the rest.
    if (s == nullptr) return -2;
    std::vector<int> ids, values;
    ParseOptions(text, &ids, &values);
    int result = 0;
    for (size_t i = 0; i < ids.size(); i++)
        if (s->SetOption(ids[i], values[i]) != 0) result = -2;
    return result;
}

int QuickServer::GetStatus(uint32_t hid)
{
    Session* s = _manager.Find(hid);
    // An unknown hid gives -1, while GetWaitSend below gives 0.
    return s ? s->state : -1;
}

int QuickServer::GetWaitSend(uint32_t hid)
{
    Session* s = _manager.Find(hid);
    return s ? s->WaitSend() : 0;
}

void QuickServer::SetTrace(AsyncNet::Trace* trace)
{
    // A null trace is ignored. Endpoints opened later take _trace in Startup.
    if (trace == nullptr) return;
    _trace = trace;
    _manager.SetTrace(trace);
    for (ProtocolUdp* e : _endpoints) e->SetTrace(trace);
}

void QuickServer::SetMaskByte(uint8_t mask)
{
    // The mask is also kept for endpoints that Startup opens later.
    _mask = mask;
    for (ProtocolUdp* e : _endpoints) e->SetMaskByte(mask);
}

void QuickServer::SetFecFactory(TransmissionFactory factory) { _manager.SetFecFactory(factory); }

bool QuickServer::LocalAddress(int index, struct sockaddr_in* out) const
{
    // When the index names no endpoint or out is null, out is left untouched.
    if (index < 0 || index >= (int)_endpoints.size() || out == nullptr) return false;
    _endpoints[(size_t)index]->LocalAddress((struct sockaddr*)out);
    return true;
}

}  // namespace QuickNet
