/*
 * Keeps, per (source, destination) pair in an ordered map, a window of round-trip samples and
 * averages it with lost probes left out. From these averages it picks the cheapest way to the
 * destination host, either directly or through one relay whose two legs add up to less. Node-list
 * answers feed the same table as samples from each relay to the destination, and they record each
 * relay's port. Settings, flags and the pending transfer are copied in and out under a read-write
 * lock through small scope guards.
 */
#include "quicknet/IpTunelRouter.h"

#include <arpa/inet.h>
#include <errno.h>
#include <limits.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "network/trace.h"
#include "system/imemdata.h"
#include "system/inetbase.h"

namespace {

// Nothing is sent to the node-list server in this build; the address only
// fills the request text.
const char* const kNodeListHost = "192.0.2.1";

// Average's -1 cast to uint32_t is this same value, so a direct route with half its samples lost
// counts as no route in BestRoute.
const uint32_t kNoRoute = 0xFFFFFFFFu;

// inet_addr gives network byte order, which matches the keys of _routes and the in_addr values
// built in ChooseTransfer.
uint32_t Ipv4(const char* text) { return (uint32_t)inet_addr(text); }

struct ReadGuard {
    explicit ReadGuard(System::ReadWriteLock& l) : lock(l) { lock.read_lock(); }
    ~ReadGuard() { lock.read_unlock(); }
    System::ReadWriteLock& lock;
};

struct WriteGuard {
    explicit WriteGuard(System::ReadWriteLock& l) : lock(l) { lock.write_lock(); }
    ~WriteGuard() { lock.write_unlock(); }
    System::ReadWriteLock& lock;
};

}  // namespace

IpTunelRouter::IpTunelRouter() : _cgi_host(kNodeListHost) {}

IpTunelRouter::~IpTunelRouter()
{
    // With no worker there is nothing to join. If the join fails, the thread handle is neither
    // deleted nor cleared.
    if (_worker == nullptr) return;
    SetStopFlag(true);
    if (iposix_thread_join(_worker, -1) != 0) {
        AsyncNet::Trace::Global.out(1, "[ROUTER]  Fail to Stop Router!.[stime]=%u", (unsigned)iclock());
        return;
    }
    iposix_thread_delete(_worker);
    _worker = nullptr;
    AsyncNet::Trace::Global.out(1, "[ROUTER]  Router stop!.[stime]=%u", (unsigned)iclock());
}

//---------------------------------------------------------------------
// route table
//---------------------------------------------------------------------
void IpTunelRouter::AddSample(uint32_t source, uint32_t destination, int value)
{
    // A negative round trip is no measurement; the average sums unsigned,
    // so it would count as a huge one.
    if (value < 0) value = -1;
    // operator[] makes an empty window on a route's first sample. The window then keeps only the
    // newest _window values, so with 10 the eleventh push drops the oldest.
    std::vector<int>& window = _routes[RouteKey(source, destination)];
    window.push_back(value);
    if ((int)window.size() > _window) window.erase(window.begin(), window.end() - _window);
}

int IpTunelRouter::Average(const std::vector<int>& window)
{
    size_t lost = 0;
    uint64_t sum = 0;
    for (int v : window) {
        if (v == -1) lost++;
        else sum += (uint32_t)v;
    }
    // Lost samples count against the route: {10, -1, 20} gives 30 / 2 = 15, while {10, -1, 20, -1}
    // is half lost and gives -1. An empty window also gives -1 before any division.
    if (window.empty() || lost * 2 >= window.size()) return -1;
    return (int)(sum / (window.size() - lost));
}

int IpTunelRouter::RouteAverage(uint32_t source, uint32_t destination) const
{
    auto it = _routes.find(RouteKey(source, destination));
    if (it == _routes.end()) return -1;
    return Average(it->second);
}

uint32_t IpTunelRouter::BestRoute(uint32_t source, uint32_t destination, uint32_t* next_hop) const
{
    uint32_t best = kNoRoute;
    uint32_t hop = destination;
    auto direct = _routes.find(RouteKey(source, destination));
    if (direct != _routes.end()) {
        best = (uint32_t)Average(direct->second);
    } else {
        printf("[ERROR] Failed to locate one read route. The procedure just calc an candidate route\n");
    }
    // The map is ordered by (source, destination), so lower_bound of (source, 0) is the first
    // route out of source, and the loop ends at the next source.
    for (auto it = _routes.lower_bound(RouteKey(source, 0)); it != _routes.end() && it->first.first == source; ++it) {
        int a = Average(it->second);
        if (a < 0) continue;
        uint32_t relay = it->first.second;
        // A relay counts only when both legs have averages, and it must beat the best so far
        // strictly: direct 120 against 40 to the relay plus 50 onward picks the relay with 90.
        int c = RouteAverage(relay, destination);
        if (c < 0) continue;
        // both are below 2^31, so the sum cannot wrap
        uint32_t total = (uint32_t)a + (uint32_t)c;
        if (total < best) {
            best = total;
            hop = relay;
        }
    }
    // next_hop stays the destination when no relay beats the direct route, even when no route
    // exists at all.
    if (next_hop) *next_hop = hop;
    return best;
}

int IpTunelRouter::ChooseTransfer(std::string* host, bool* relayed)
{
    std::string dest = GetDestHost();
    uint32_t target = Ipv4(dest.c_str());
    uint32_t hop = target;
    if (BestRoute(Ipv4("127.0.0.1"), target, &hop) == kNoRoute) return -1;
    char text[INET_ADDRSTRLEN] = {0};
    struct in_addr in;
    in.s_addr = hop;
    // The hop is turned back into dotted text; relayed is true when it is not the target itself.
    inet_ntop(AF_INET, &in, text, sizeof(text));
    if (host) *host = text;
    if (relayed) *relayed = (hop != target);
    return 0;
}

void IpTunelRouter::AddLocalSample(bool lost, int rtt, const char* destination)
{
    if (destination == nullptr) return;
    AddSample(Ipv4("127.0.0.1"), Ipv4(destination), lost ? -1 : rtt);
}

//---------------------------------------------------------------------
// node list
//---------------------------------------------------------------------
int IpTunelRouter::QueryNodeList(const char* destination, int port, uint32_t cute_id, int* status, std::string* url,
                                 std::string* body)
{
    if (destination == nullptr) return -3;
    // The key text is "destination,port,cute_id", with port and id printed unsigned.
    std::string key_text =
        std::string(destination) + "," + std::to_string((unsigned)port) + "," + std::to_string((unsigned)cute_id);
    // The first call, with a null output, gives the buffer size and the second writes the
    // encoding; the string is then cut to the length actually written.
    std::string key((size_t)ibase64_encode(key_text.data(), (ilong)key_text.size(), nullptr), '\0');
    ilong n = ibase64_encode(key_text.data(), (ilong)key_text.size(), &key[0]);
    key.resize(n > 0 ? (size_t)n : 0);
    std::string cgi_host;
    int cgi_port;
    {
        // The lock is held only to copy the node-list host and port.
        ReadGuard guard(_lock);
        cgi_host = _cgi_host;
        cgi_port = _cgi_port;
    }
    if (url) *url = "http://" + cgi_host + ":" + std::to_string(cgi_port) + "/qnet/get_node_list?key=" + key;
    if (body) body->clear();
    if (status) *status = 500;
    return -2;
}

bool IpTunelRouter::ParseNodeEntry(const char* text, size_t size, NodeEntry* entry)
{
    // The size is at most MAX_ENTRY, so the copy below fits line together with its terminator.
    if (text == nullptr || size == 0 || size > MAX_ENTRY) return false;
    char line[MAX_ENTRY + 1];
    // Copying into a NUL-terminated buffer keeps strchr, strtol and strtod within this entry.
    memcpy(line, text, size);
    line[size] = 0;
    // An entry with an embedded NUL is refused, since the string functions would stop there.
    if (memchr(line, 0, size) != nullptr) return false;
    // "%[^ ] %d %f": the address runs to the first blank
    const char* blank = strchr(line, ' ');
    size_t address_size = blank ? (size_t)(blank - line) : size;
    if (blank == nullptr || address_size == 0 || address_size > MAX_ADDRESS) return false;
    std::string address(line, address_size);
    struct in_addr in;
    if (inet_pton(AF_INET, address.c_str(), &in) != 1) return false;
    char* end = nullptr;
    errno = 0;
    // strtol starts at the blank and skips it along with any further leading whitespace.
    long port = strtol(blank, &end, 10);
    if (end == blank || errno != 0 || port < 1 || port > 65535) return false;
    const char* rtt_text = end;
    double rtt = strtod(rtt_text, &end);
    if (end == rtt_text || !isfinite(rtt) || rtt < 0.0 || rtt >= (double)INT_MAX) return false;
    if (entry) {
        entry->address = address;
        entry->port = (int)port;
        entry->rtt = (int)rtt;
    }
    return true;
}

int IpTunelRouter::ApplyNodeList(const char* body, size_t size)
{
    if (body == nullptr) return 0;
    uint32_t dest = Ipv4(GetDestHost().c_str());
    int found = 0;
    size_t pos = 0;
    // The stop flag is checked before each entry, so a stop interrupts a long answer.
    while (pos < size && !GetStopFlag()) {
        const char* start = body + pos;
        const char* comma = (const char*)memchr(start, ',', size - pos);
        // an entry is complete only with its ','; a cut-off tail is not read
        if (comma == nullptr || comma == start) break;
        size_t length = (size_t)(comma - start);
        pos += length + 1;
        NodeEntry entry;
        if (!ParseNodeEntry(start, length, &entry)) continue;
        // Each taken node gets mark 0 and its port, and its rtt becomes a sample of the route from
        // the node to the destination, which is the second leg BestRoute adds for a relay.
        _node_marks[entry.address] = 0;
        _node_ports[entry.address] = entry.port;
        AddSample(Ipv4(entry.address.c_str()), dest, entry.rtt);
        found++;
    }
    return found;
}

void IpTunelRouter::RefreshNodes()
{
    std::string dest;
    int dest_port;
    uint32_t cute_id;
    std::string cgi_host;
    int cgi_port;
    {
        // The settings are copied under the read lock so that the query and the apply run without
        // it.
        ReadGuard guard(_lock);
        dest = _dest_host;
        dest_port = _dest_port;
        cute_id = _cute_id;
        cgi_host = _cgi_host;
        cgi_port = _cgi_port;
    }
    int status = 0;
    std::string body;
    QueryNodeList(dest.c_str(), dest_port, cute_id, &status, nullptr, &body);
    // Any status other than 200 is logged with the node-list server and destination, and the
    // refresh ends without touching the tables.
    if (status != 200) {
        AsyncNet::Trace::Global.out(1, "[ROUTER] [Failed]=CGI, CGI=%s:%d, Dest=%s:%d, CuteID=%u", cgi_host.c_str(),
                                    cgi_port, dest.c_str(), dest_port, (unsigned)cute_id);
        return;
    }
    if (ApplyNodeList(body.data(), body.size()) == 0) {
        AsyncNet::Trace::Global.out(
            1, "[ROUTER], [Failed]=CGI Query returned nothing, [CGI-Host]=%s:%d, [DestHost]=%s:%d, [CuteID]=%u",
            cgi_host.c_str(), cgi_port, dest.c_str(), dest_port, (unsigned)cute_id);
    }
}

bool IpTunelRouter::NodePort(const std::string& address, int* port) const
{
    auto it = _node_ports.find(address);
    if (it == _node_ports.end()) return false;
    if (port) *port = it->second;
    return true;
}

//---------------------------------------------------------------------
// worker
//---------------------------------------------------------------------
int IpTunelRouter::WorkerBody(void*)
{
    // one call and the worker ends: no round runs in this build
    return 0;
}

int IpTunelRouter::Start()
{
    // A running worker is stopped and joined first; if the join fails, Start returns 0 and keeps
    // the old handle.
    if (_worker != nullptr) {
        SetStopFlag(true);
        if (iposix_thread_join(_worker, -1) != 0) {
            AsyncNet::Trace::Global.out(1, "[ROUTER]  Fail to Stop Router!.[stime]=%u", (unsigned)iclock());
            return 0;
        }
        iposix_thread_delete(_worker);
        _worker = nullptr;
    }
    _worker = iposix_thread_new(WorkerBody, this, "_cc_ip_tunel_router");
    if (_worker == nullptr) {
        AsyncNet::Trace::Global.out(1, "[ROUTER]  Fail to create router thread!.[stime]=%u", (unsigned)iclock());
        return 0;
    }
    // The stop flag is cleared after creation and before the thread starts, so a stop left from
    // the previous worker does not carry over.
    SetStopFlag(false);
    if (iposix_thread_start(_worker) != 0) {
        AsyncNet::Trace::Global.out(1, "[ROUTER]  Fail to start thread!.[stime]=%u", (unsigned)iclock());
        return 0;
    }
    AsyncNet::Trace::Global.out(1, "[ROUTER] Router start work.[stime]=%u", (unsigned)iclock());
    return 1;
}

void IpTunelRouter::Stop() { SetStopFlag(true); }

bool IpTunelRouter::IsReady()
{
    ReadGuard guard(_lock);
    return _cute_id != 0 && _dest_port != 0 && !_dest_host.empty();
}

//---------------------------------------------------------------------
// pending switch and settings
//---------------------------------------------------------------------
std::string IpTunelRouter::GetTransferHost()
{
    ReadGuard guard(_lock);
    return _transfer_host;
}

int IpTunelRouter::GetTransferPort()
{
    ReadGuard guard(_lock);
    return _transfer_port;
}

void IpTunelRouter::SetTransfer(const std::string& host, int port)
{
    WriteGuard guard(_lock);
    _transfer_host = host;
    _transfer_port = port;
}

void IpTunelRouter::ClearTransfer()
{
    WriteGuard guard(_lock);
    _transfer_host.clear();
    _transfer_port = 0;
}

void IpTunelRouter::SetDestHost(const std::string& host)
{
    WriteGuard guard(_lock);
    _dest_host = host;
}

std::string IpTunelRouter::GetDestHost()
{
    ReadGuard guard(_lock);
    return _dest_host;
}

void IpTunelRouter::SetDestPort(int port)
{
    WriteGuard guard(_lock);
    _dest_port = port;
}

int IpTunelRouter::GetDestPort()
{
    ReadGuard guard(_lock);
    return _dest_port;
}

void IpTunelRouter::SetCuteId(uint32_t id)
{
    WriteGuard guard(_lock);
    _cute_id = id;
}

uint32_t IpTunelRouter::GetCuteId()
{
    ReadGuard guard(_lock);
    return _cute_id;
}

void IpTunelRouter::SetCgiHost(const std::string& host)
{
    WriteGuard guard(_lock);
    if (!_running) _cgi_host = host;
}

std::string IpTunelRouter::GetCgiHost()
{
    ReadGuard guard(_lock);
    return _cgi_host;
}

void IpTunelRouter::SetCgiPort(int port)
{
    WriteGuard guard(_lock);
    if (!_running) _cgi_port = port;
}

int IpTunelRouter::GetCgiPort()
{
    ReadGuard guard(_lock);
    return _cgi_port;
}

void IpTunelRouter::SetSetting(int index, int value)
{
    // Indexes outside 0..2 are ignored here and read as -1 in GetSetting; the defaults are 1000,
    // 10 and 1.
    if (index < 0 || index > 2) return;
    WriteGuard guard(_lock);
    _settings[index] = value;
}

int IpTunelRouter::GetSetting(int index)
{
    if (index < 0 || index > 2) return -1;
    ReadGuard guard(_lock);
    return _settings[index];
}

void IpTunelRouter::SetStopFlag(bool stop)
{
    WriteGuard guard(_lock);
    _stop = stop;
}

bool IpTunelRouter::GetStopFlag()
{
    ReadGuard guard(_lock);
    return _stop;
}

void IpTunelRouter::SetRunning(bool running)
{
    WriteGuard guard(_lock);
    _running = running;
}

bool IpTunelRouter::GetRunning()
{
    ReadGuard guard(_lock);
    return _running;
}

void IpTunelRouter::ForgetNode(const std::string& address)
{
    // Both maps lose the address, so NodePort then fails. The node's samples stay in _routes,
    // where BestRoute can still pick them as a relay.
    _node_marks.erase(address);
    _node_ports.erase(address);
}
