// The control server's incoming-message path (system-message dispatch,
// control-stream packets, the replay handler) with any client message.
// Every handler reads all it is given: it must lie within what arrived.
#include <cstdint>
#include <cstring>
#include <vector>

#include "hostside/ctrl_server.h"
#include "fuzz/fuzz_input.h"

namespace {

size_t g_received = 0;
const uint8_t* g_start = nullptr;

uint32_t Touch(const uint8_t* m, int n)
{
    uint32_t sum = 0;
    for (int i = 0; i < n; i++) sum += m[i];
    return sum;
}

void System(const uint8_t* m, int n)
{
    FUZZ_CHECK(m == g_start);
    FUZZ_CHECK(n >= 4 && size_t(n) <= g_received);
    uint16_t size;
    std::memcpy(&size, m, sizeof size);
    FUZZ_CHECK(size == n);  // the size field is in host order now
    Touch(m, n);
}
void Raw(const uint8_t* m, int n)
{
    FUZZ_CHECK(m == g_start + 4 && size_t(n) + 4 == g_received);
    Touch(m, n);
}
void Replay(const uint8_t* m, int n)
{
    FUZZ_CHECK(m == g_start && size_t(n) == g_received);
    Touch(m, n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool once = [] {
        for (int s = 0; s <= 4; s++) ctrlsys_set_handler(s, System);
        ctrlsys_set_raw_handler(Raw);
        ctrl_server_set_replay_callback(Replay);
        return true;
    }();
    (void)once;
    if (size > 65535) return 0;
    // An exact-size copy, so a read past the message is caught.
    std::vector<uint8_t> message(data, data + size);
    g_received = size;
    g_start = message.data();
    int length = int(size);
    ctrlsys_is_system_message(message.data(), length);
    ctrl_server_handle_message(message.data(), length);
    return 0;
}
