// Network reachability monitor, the stand-in for the reachability
// package: once started it reports the network's status to one callback,
// first the status it finds, then again after every change of the
// machine's links, addresses or routes (a burst of changes gives one
// report).
//
// Start and stop never run at once: the start-up starts the monitor on the
// main thread, the program's stop stops it (on the main thread, or on the
// stop-signal thread once the start-up is over); the callback runs
// on the monitor's own thread, or on whatever thread drives a test driver.
// The driver is swapped only while the monitor is stopped.
#pragma once

enum NetMonitorStatus {
    NET_MONITOR_NOT_REACHABLE = 0,
    NET_MONITOR_REACHABLE = 1,
};

typedef void (*NetMonitorCallback)(int status);

// Both entries are optional: a start left unset fails, a stop left unset
// does nothing. The start entry is never handed a null callback.
struct NetMonitorDriver {
    bool (*start)(NetMonitorCallback callback) = nullptr;
    void (*stop)() = nullptr;
};

// Fills the system's entries by name; each system's file
// (net_monitor_linux.cpp) defines it.
void NetMonitorSystemDriverInit(NetMonitorDriver* driver);

// Replaces the system's driver (null puts it back), after filling the
// entries it left unset; tests install the scripted fake
// (netmonitor/net_monitor_fake.h).
void NetMonitorSetDriver(NetMonitorDriver* driver);

// False when the monitor could not start or already runs.
bool NetMonitorStart(NetMonitorCallback callback);
// Stops reporting; no callback runs after it returns.
void NetMonitorStop();
