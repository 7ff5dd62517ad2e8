// The driver a stand-in hands its calls to: the system's, built on first
// use from the init function of the system's file, or one a test
// installed. A driver's entries are all filled before any is called:
// `StubOptional` gives each entry a driver left unset one that does
// nothing (or answers "no"), so the stand-in calls every entry as it is.
//
// Threads: any thread may call Get; Set runs while no call runs (tests
// install their drivers before the code under test starts). The pointer is
// atomic, so a late reader still sees one whole driver or the other.
#pragma once

#include <atomic>

template <typename Driver, void (*SystemInit)(Driver*), void (*StubOptional)(Driver*)>
class DriverSlot {
public:
    static const Driver& Get()
    {
        const Driver* driver = installed_.load();
        return driver != nullptr ? *driver : System();
    }

    // Null puts the system's driver back.
    static void Set(Driver* driver)
    {
        if (driver != nullptr) StubOptional(driver);
        installed_ = driver;
    }

private:
    static const Driver& System()
    {
        static const Driver driver = [] {
            Driver entries;
            SystemInit(&entries);
            StubOptional(&entries);
            return entries;
        }();
        return driver;
    }

    static inline std::atomic<const Driver*> installed_{nullptr};
};
