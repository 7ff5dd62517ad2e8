// The sleep/wake watcher against a private message bus standing in for the
// system bus: logind's PrepareForSleep(true) and (false) reach the callback
// in order, while the same signal from a peer that does not own logind's
// name, broadcast or sent to the watcher directly, is ignored.
#include <gtest/gtest.h>

#include <dbus/dbus.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "common/peer.h"
#include "common/wait_until.h"
#include "sleepwake/sleep_wake.h"

namespace {

// Values the sleep/wake callback delivered, in order of arrival; `lock` guards `values`, and
// `changed` is notified after each push so the test can wait for a count instead of sleeping.
struct Heard {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<bool> values;
};
// The callback passed to SleepWakeStart captures nothing, so it reaches this list through a
// global.
Heard g_heard;

// A bus daemon of the test's own, stopped at the end.
class PrivateBus {
public:
    PrivateBus()
    {
        // Both prints go to descriptor 1, so the address comes first and the pid second, split on
        // whitespace; if the daemon cannot start, the address stays empty and the pid stays 0.
        std::istringstream out(peer::run("dbus-daemon --session --fork --print-address=1 --print-pid=1 2>/dev/null"));
        out >> address_ >> pid_;
    }
    ~PrivateBus()
    {
        // With a pid of 0, kill would signal the whole process group, so a failed start sends
        // nothing.
        if (pid_ > 0) kill(pid_, SIGTERM);
    }
    const std::string& address() const { return address_; }

private:
    std::string address_;
    int pid_ = 0;
};

DBusConnection* Connect(const std::string& address)
{
    DBusError error;
    dbus_error_init(&error);
    DBusConnection* c = dbus_connection_open_private(address.c_str(), &error);
    // Registering sends the bus's Hello, which gives the connection its unique name; a connection
    // that fails here is closed before its last unref, as a private connection must be.
    if (c != nullptr && !dbus_bus_register(c, &error)) {
        dbus_connection_close(c);
        dbus_connection_unref(c);
        c = nullptr;
    }
    dbus_error_free(&error);
    return c;
}

void Close(DBusConnection* c)
{
    dbus_connection_close(c);
    dbus_connection_unref(c);
}

void PrepareForSleep(DBusConnection* c, bool sleeping, const char* destination = nullptr)
{
    DBusMessage* m =
        dbus_message_new_signal("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep");
    dbus_bool_t value = sleeping ? TRUE : FALSE;
    dbus_message_append_args(m, DBUS_TYPE_BOOLEAN, &value, DBUS_TYPE_INVALID);
    if (destination != nullptr) dbus_message_set_destination(m, destination);
    // Without a destination the signal is a broadcast; flushing puts it on the bus before the call
    // returns.
    dbus_connection_send(c, m, nullptr);
    dbus_connection_flush(c);
    dbus_message_unref(m);
}

// Unique names on the bus other than the ones given.
std::vector<std::string> OtherPeers(DBusConnection* c, const std::vector<std::string>& known)
{
    std::vector<std::string> names;
    DBusMessage* call = dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                     "org.freedesktop.DBus", "ListNames");
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(c, call, 2000, nullptr);
    dbus_message_unref(call);
    // The reply is null on error or after the 2000 ms time-out; the empty list then fails the size
    // check below.
    if (reply == nullptr) return names;
    char** list = nullptr;
    int count = 0;
    if (dbus_message_get_args(reply, nullptr, DBUS_TYPE_ARRAY, DBUS_TYPE_STRING, &list, &count, DBUS_TYPE_INVALID)) {
        for (int i = 0; i < count; ++i) {
            std::string n = list[i];
            // Only unique names, which begin with ':', are kept, so the bus's own name and login1
            // drop out; after the two test connections are removed, only the watcher's remains.
            if (n[0] == ':' && std::find(known.begin(), known.end(), n) == known.end()) names.push_back(n);
        }
        dbus_free_string_array(list);
    }
    dbus_message_unref(reply);
    return names;
}

}  // namespace

TEST(SleepWake, OnlyLogindsSignalsAreHeard)
{
    PrivateBus bus;
    if (bus.address().empty()) {
        const char* ci = getenv("CI");
        // Where CI is "true", a missing daemon fails the test instead of skipping it.
        if (ci != nullptr && std::string(ci) == "true") FAIL() << "no dbus-daemon";
        GTEST_SKIP() << "no dbus-daemon";
    }
    // Set before SleepWakeStart, so that the watcher's system-bus connection reaches the private
    // bus.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);
    DBusConnection* logind = Connect(bus.address());
    DBusConnection* impostor = Connect(bus.address());
    ASSERT_TRUE(logind != nullptr && impostor != nullptr);
    // DO_NOT_QUEUE makes the request fail instead of waiting, so `logind` is the name's owner from
    // here on.
    ASSERT_EQ(dbus_bus_request_name(logind, "org.freedesktop.login1", DBUS_NAME_FLAG_DO_NOT_QUEUE, nullptr),
              DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER);

    ASSERT_TRUE(SleepWakeStart([](bool sleeping) {
        std::lock_guard<std::mutex> guard(g_heard.lock);
        g_heard.values.push_back(sleeping);
        g_heard.changed.notify_all();
    }));
    std::vector<std::string> watcher =
        OtherPeers(impostor, {dbus_bus_get_unique_name(logind), dbus_bus_get_unique_name(impostor)});
    ASSERT_EQ(watcher.size(), 1u);

    PrepareForSleep(impostor, true);
    PrepareForSleep(impostor, true, watcher[0].c_str());
    PrepareForSleep(logind, true);
    PrepareForSleep(logind, false);
    {
        std::unique_lock<std::mutex> guard(g_heard.lock);
        // The wait ends after two values or after kWaitBound; either way, the check below decides.
        g_heard.changed.wait_for(guard, kWaitBound, [] { return g_heard.values.size() >= 2; });
    }
    // The directly sent impostor signal, read before logind's, would be
    // in the list by now.
    SleepWakeStop();
    std::lock_guard<std::mutex> guard(g_heard.lock);
    EXPECT_EQ(g_heard.values, (std::vector<bool>{true, false}));
    Close(logind);
    Close(impostor);
}
