// Linux: a thread reads a NETLINK_ROUTE socket subscribed to link, address
// and route changes, and reports the status the interfaces give after each
// burst of changes.
#include "netmonitor/net_monitor.h"
#include "netmonitor/net_monitor_linux.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "listenerthread/listener_thread.h"
#include "system/cxlog.h"

namespace {

// Changes that come within this time of each other are one report.
constexpr int kQuietMs = 200;
// A network that never settles is still reported this often.
constexpr int kLongestBurstMs = 2000;

bool CountsAsChange(const nlmsghdr* h)
{
    const size_t payload = h->nlmsg_len - NLMSG_HDRLEN;
    switch (h->nlmsg_type) {
    case RTM_NEWLINK:
    case RTM_DELLINK: {
        if (payload < sizeof(ifinfomsg)) return false;
        const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
        return (info->ifi_flags & IFF_LOOPBACK) == 0;
    }
    case RTM_NEWADDR:
    case RTM_DELADDR: {
        if (payload < sizeof(ifaddrmsg)) return false;
        const auto* addr = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
        return addr->ifa_scope != RT_SCOPE_HOST;
    }
    case RTM_NEWROUTE:
    case RTM_DELROUTE: {
        if (payload < sizeof(rtmsg)) return false;
        const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(h));
        return route->rtm_table != RT_TABLE_LOCAL;
    }
    default:
        return false;
    }
}

// The monitor's thread and its socket. Start and Stop run on the caller's
// thread (one at a time, under `lock`); Run and the callback on the
// listener's thread. `lock` guards `listener` and `sock` against a second
// start or stop; the thread reads `sock` and `callback`, which are written
// before it starts and changed only after it is joined.
class NetlinkMonitor {
public:
    ~NetlinkMonitor() { Stop(); }

    bool Start(NetMonitorCallback cb)
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Open from a start until the stop, also when the thread ended by
        // itself.
        if (sock_ >= 0) return false;
        sock_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
        if (sock_ < 0) {
            CXLogError("network monitor: netlink socket failed: %s", strerror(errno));
            return false;
        }
        sockaddr_nl local{};
        local.nl_family = AF_NETLINK;
        local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
        if (bind(sock_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            CXLogError("network monitor: netlink subscription failed: %s", strerror(errno));
            CloseSocket();
            return false;
        }
        callback_ = cb;
        // Without its thread (logged) the run goes on without reports.
        if (!listener_.Start("network monitor", [this] { Run(); })) {
            CloseSocket();
            return false;
        }
        return true;
    }

    void Stop()
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (sock_ < 0) return;
        listener_.Stop();
        CloseSocket();
    }

private:
    void CloseSocket()
    {
        if (sock_ >= 0) close(sock_);
        sock_ = -1;
    }

    // Reads what is queued on the socket; the changes found.
    int ReadBatch()
    {
        alignas(nlmsghdr) char buffer[16384];
        sockaddr_nl from{};
        socklen_t fromLength = sizeof from;
        ssize_t n =
            recvfrom(sock_, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n < 0) {
            // Messages were lost: something changed.
            return errno == ENOBUFS ? 1 : 0;
        }
        // Only the kernel speaks for the network; another process could
        // send to our port.
        if (fromLength != sizeof from || from.nl_pid != 0) return 0;
        return NetMonitorNetlinkChanges(buffer, static_cast<size_t>(n));
    }

    void Run()
    {
        callback_(NetMonitorCurrentStatus());
        for (;;) {
            ListenerWait ready = listener_.Wait(sock_, -1);
            if (ready == LISTENER_WAIT_STOP) return;
            if (ready != LISTENER_WAIT_READY || ReadBatch() == 0) continue;
            // Let the burst settle: one change of address brings link,
            // address and route messages.
            const auto burstEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLongestBurstMs);
            while (std::chrono::steady_clock::now() < burstEnd) {
                ready = listener_.Wait(sock_, kQuietMs);
                if (ready == LISTENER_WAIT_STOP) return;
                if (ready != LISTENER_WAIT_READY) break;
                ReadBatch();
            }
            callback_(NetMonitorCurrentStatus());
        }
    }

    std::mutex lock_;
    ListenerThread listener_;
    int sock_ = -1;
    NetMonitorCallback callback_ = nullptr;
};

NetlinkMonitor& SystemMonitor()
{
    // Never destroyed: threads may still use it while the process ends.
    static NetlinkMonitor* monitor = new NetlinkMonitor();
    return *monitor;
}

}  // namespace

void NetMonitorSystemDriverInit(NetMonitorDriver* driver)
{
    driver->start = [](NetMonitorCallback cb) { return SystemMonitor().Start(cb); };
    driver->stop = [] { SystemMonitor().Stop(); };
}

int NetMonitorNetlinkChanges(const void* data, size_t length)
{
    int changes = 0;
    size_t offset = 0;
    const auto* bytes = static_cast<const uint8_t*>(data);
    while (length - offset >= NLMSG_HDRLEN) {
        nlmsghdr header;
        std::memcpy(&header, bytes + offset, sizeof header);
        if (header.nlmsg_len < NLMSG_HDRLEN || header.nlmsg_len > length - offset) break;
        // The payload structs are read from an aligned copy.
        alignas(nlmsghdr) uint8_t copy[NLMSG_HDRLEN + sizeof(ifinfomsg) + sizeof(ifaddrmsg) + sizeof(rtmsg)];
        size_t take = header.nlmsg_len < sizeof copy ? header.nlmsg_len : sizeof copy;
        std::memcpy(copy, bytes + offset, take);
        nlmsghdr* h = reinterpret_cast<nlmsghdr*>(copy);
        h->nlmsg_len = static_cast<uint32_t>(take);
        if (header.nlmsg_type == NLMSG_DONE || header.nlmsg_type == NLMSG_ERROR) break;
        if (CountsAsChange(h)) ++changes;
        size_t step = NLMSG_ALIGN(header.nlmsg_len);
        if (step > length - offset) break;
        offset += step;
    }
    return changes;
}

int NetMonitorCurrentStatus()
{
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return NET_MONITOR_NOT_REACHABLE;
    int status = NET_MONITOR_NOT_REACHABLE;
    const unsigned wanted = IFF_UP | IFF_RUNNING;
    for (ifaddrs* a = list; a != nullptr && status == NET_MONITOR_NOT_REACHABLE; a = a->ifa_next) {
        if (a->ifa_addr == nullptr || (a->ifa_flags & wanted) != wanted || (a->ifa_flags & IFF_LOOPBACK) != 0) continue;
        if (a->ifa_addr->sa_family == AF_INET) {
            status = NET_MONITOR_REACHABLE;
        } else if (a->ifa_addr->sa_family == AF_INET6) {
            const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr;
            if (!IN6_IS_ADDR_LINKLOCAL(&v6) && !IN6_IS_ADDR_LOOPBACK(&v6)) status = NET_MONITOR_REACHABLE;
        }
    }
    freeifaddrs(list);
    return status;
}
