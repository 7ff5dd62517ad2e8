// Linux: what the netlink route socket tells the monitor, and the status
// the interfaces give.
#pragma once

#include <cstddef>

// How many link, address or route changes a batch of netlink messages, as
// one receive returned it, holds; loopback links, host-scope addresses and
// routes of the local table do not count. The batch is read only within
// its length; a malformed message ends the count.
int NetMonitorNetlinkChanges(const void* data, size_t length);

// Reachable when a link other than loopback is up and running with an
// IPv4 address or a global IPv6 address.
int NetMonitorCurrentStatus();
