// The network-change registry: the slots told, in order, when the network
// changes.
#include <gtest/gtest.h>

#include <vector>

#include "session/base/network_change.h"

namespace {

// Each callback appends its own number, so g_calls records which slots were told and in what
// order.
std::vector<int> g_calls;
void First() { g_calls.push_back(1); }
void Second() { g_calls.push_back(2); }
void Third() { g_calls.push_back(3); }
void Fourth() { g_calls.push_back(4); }

TEST(NetworkChange, NotifiesRegisteredSlotsInOrder)
{
    RegisterNetworkChangeCallback(NETWORK_CHANGE_MEDIA_STREAM, Third);
    RegisterNetworkChangeCallback(NETWORK_CHANGE_CONTROL_CLIENT, First);
    // Slots 4 and 0 are expected to be ignored, since Fourth never appears in g_calls.
    RegisterNetworkChangeCallback(4, Fourth);
    RegisterNetworkChangeCallback(0, Fourth);
    // Slot order, not registration order, decides the calls: First is told before Third.
    NetworkChangeNotifyToRegister();
    EXPECT_EQ(g_calls, (std::vector<int>{1, 3}));
    g_calls.clear();
    RegisterNetworkChangeCallback(NETWORK_CHANGE_CONTROL_STREAM, Second);
    // Earlier registrations persist across notifications, so Second lands between them.
    NetworkChangeNotifyToRegister();
    EXPECT_EQ(g_calls, (std::vector<int>{1, 2, 3}));
}

}  // namespace
