// A finished-driver table, for the client's transport table and the
// server's alike: each transport code's init function fills its driver by
// name, the table stubs the optional entries it left unset, and the look-up
// hands out the driver of a code (any unknown code: QuickNet's). The
// client's look-up (control/transport/ctrl_drivers) and the server's
// (hostside/ctrl_server) are each one call of it.
//
// Threads: a look-up keeps its table in a function-local static, so it is
// built once, on the first call from any thread, and never changes after.
#pragma once

#include <cstddef>
#include <iterator>
#include <type_traits>

#include "control/channel/ctrl_client.h"

// One row of a transport table: a transport's code and its init function.
template <typename Driver>
struct CtrlDriverBootstrap {
    using DriverType = Driver;
    int transport;
    void (*init)(Driver* driver);
};

template <typename Driver, size_t N>
class CtrlFinishedDrivers {
public:
    // Each driver fills its entries, then its unset optional ones get their
    // no-ops through `stubOptional`.
    CtrlFinishedDrivers(const CtrlDriverBootstrap<Driver> (&bootstrap)[N], void (*stubOptional)(Driver* driver))
    {
        for (size_t i = 0; i < N; i++) {
            transports_[i] = bootstrap[i].transport;
            bootstrap[i].init(&drivers_[i]);
            stubOptional(&drivers_[i]);
        }
    }

    // The driver of `transport`; QuickNet's for any code the table lacks.
    const Driver* find(int transport) const
    {
        size_t fallback = 0;
        for (size_t i = 0; i < N; i++) {
            if (transports_[i] == transport) return &drivers_[i];
            if (transports_[i] == CTRL_TRANSPORT_QUICKNET) fallback = i;
        }
        return &drivers_[fallback];
    }

private:
    int transports_[N] = {};
    Driver drivers_[N];
};

// The look-up of one table: its finished drivers are built from `Bootstrap`
// on the first call, and the driver of `transport` handed out.
template <const auto& Bootstrap, auto StubOptional>
auto ctrl_driver_table_find(int transport)
{
    using Row = std::remove_cv_t<std::remove_reference_t<decltype(Bootstrap[0])>>;
    static const CtrlFinishedDrivers<typename Row::DriverType, std::size(Bootstrap)> finished(Bootstrap, StubOptional);
    return finished.find(transport);
}
