// The client's transport table: each transport code's driver, finished by
// the look-up so that the body can call every entry as it is.
#include <gtest/gtest.h>

#include "common/driver_entries.h"
#include "control/channel/ctrl_client.h"
#include "control/transport/ctrl_drivers.h"

namespace {

TEST(ControlTable, EveryTransportCodeHasItsDriver)
{
    EXPECT_EQ(ctrl_client_driver(CTRL_TRANSPORT_ENET), &CTRL_DRIVER_ENET);
    EXPECT_EQ(ctrl_client_driver(CTRL_TRANSPORT_TCP), &CTRL_DRIVER_TCP);
    EXPECT_EQ(ctrl_client_driver(CTRL_TRANSPORT_QUICKNET), &CTRL_DRIVER_QUICKNET);
    EXPECT_EQ(ctrl_client_driver(7), &CTRL_DRIVER_QUICKNET);
}

// The body calls every entry as it is: the look-up leaves none unset, and
// an optional one a driver leaves out does nothing.
TEST(ControlTable, TheLookUpLeavesNoEntryUnset)
{
    for (int transport : {CTRL_TRANSPORT_ENET, CTRL_TRANSPORT_TCP, CTRL_TRANSPORT_QUICKNET}) {
        using D = CtrlClientDriver;
        ExpectNoEntryUnset(*ctrl_client_driver(transport), &D::start, &D::poll, &D::connected, &D::send,
                           &D::on_connected, &D::hang_up, &D::rest, &D::stop, &D::after_failure);
    }
    // TCP leaves every optional entry out.
    CtrlClientDriver bare;
    ctrl_client_driver_stub_optional(&bare);
    EXPECT_EQ(bare.on_connected, CTRL_DRIVER_TCP.on_connected);
    bare.rest(nullptr);
    bare.hang_up(nullptr);
}

}  // namespace
