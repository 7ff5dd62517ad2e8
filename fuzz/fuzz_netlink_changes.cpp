// The network monitor's netlink reader (NetMonitorNetlinkChanges) on one
// batch as a receive returns it. Checks: the count never exceeds the
// number of whole headers the batch can hold, and reading a prefix of the
// batch never finds more changes than the whole.
#include <cstddef>
#include <cstdint>
#include <vector>

#include <linux/netlink.h>

#include "fuzz/fuzz_input.h"
#include "netmonitor/net_monitor_linux.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // An exact-size copy, so a read past the batch is caught.
    std::vector<uint8_t> batch(data, data + size);
    const int changes = NetMonitorNetlinkChanges(batch.data(), batch.size());
    FUZZ_CHECK(changes >= 0 && static_cast<size_t>(changes) <= size / NLMSG_HDRLEN);
    // A prefix never holds more changes than the batch.
    FUZZ_CHECK(size == 0 || NetMonitorNetlinkChanges(batch.data(), size / 2) <= changes);
    return 0;
}
