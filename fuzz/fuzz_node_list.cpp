// Node-list answers of the route picker: the whole input is the answer
// body. Entries taken are those an independent walk finds complete and
// readable; each recorded node has a port 1..65535, a dotted IPv4 address
// and a usable route average.
#include <arpa/inet.h>
#include <limits.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "fuzz/fuzz_input.h"
#include "quicknet/IpTunelRouter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* body = reinterpret_cast<const char*>(data);
    IpTunelRouter router;
    router.SetDestHost("10.0.0.9");
    const uint32_t dest = (uint32_t)inet_addr("10.0.0.9");
    int taken = router.ApplyNodeList(body, size);

    // independent walk: ','-terminated entries up to the first empty one
    int expected = 0;
    size_t pos = 0;
    while (pos < size) {
        const char* start = body + pos;
        const void* comma = memchr(start, ',', size - pos);
        if (comma == nullptr || comma == start) break;
        size_t length = (size_t)(static_cast<const char*>(comma) - start);
        pos += length + 1;
        IpTunelRouter::NodeEntry e;
        if (!IpTunelRouter::ParseNodeEntry(start, length, &e)) continue;
        expected++;
        FUZZ_CHECK(length <= IpTunelRouter::MAX_ENTRY);
        FUZZ_CHECK(e.address.size() <= IpTunelRouter::MAX_ADDRESS);
        FUZZ_CHECK(memcmp(start, e.address.data(), e.address.size()) == 0 && start[e.address.size()] == ' ');
        struct in_addr in;
        FUZZ_CHECK(inet_pton(AF_INET, e.address.c_str(), &in) == 1);
        FUZZ_CHECK(e.port >= 1 && e.port <= 65535 && e.rtt >= 0);
        int port = 0;
        FUZZ_CHECK(router.NodePort(e.address, &port) && port >= 1 && port <= 65535);
        int average = router.RouteAverage(in.s_addr, dest);
        FUZZ_CHECK(average >= 0 && average <= INT_MAX);

        // the C library reads the same address and port from the entry
        char line[IpTunelRouter::MAX_ENTRY + 1];
        memcpy(line, start, length);
        line[length] = 0;
        char address[IpTunelRouter::MAX_ADDRESS + 1];
        int scanned_port = 0;
        FUZZ_CHECK(sscanf(line, "%63[^ ] %d", address, &scanned_port) == 2);
        FUZZ_CHECK(e.address == address && scanned_port == e.port);
    }
    FUZZ_CHECK(taken == expected);
    return 0;
}
