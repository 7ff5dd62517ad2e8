// Linux: logind announces sleep and wake on the system bus with the signal
// PrepareForSleep(true) before the machine sleeps and PrepareForSleep(false)
// after it wakes. A thread of our own (listenerthread/) waits on a private
// bus connection's socket and reads it; only the signal from the current
// owner of logind's bus name is believed, as any peer on the bus could send
// one to us directly.
#include "sleepwake/sleep_wake.h"

#include <dbus/dbus.h>

#include <cstring>
#include <mutex>
#include <string>

#include "listenerthread/listener_thread.h"
#include "system/cxlog.h"

namespace {

constexpr const char* kLogindName = "org.freedesktop.login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kRule =
    "type='signal',sender='org.freedesktop.login1',path='/org/freedesktop/login1',"
    "interface='org.freedesktop.login1.Manager',member='PrepareForSleep'";
// How often the thread reads the connection where it has no socket to wait
// on.
constexpr int kPollMs = 200;

// The bus connection and its thread. Start and Stop run on the caller's
// thread under `lock_`, which guards `listener_` and `connection_` against
// a second start or stop; the thread alone uses the connection while it
// runs.
class LogindWatcher {
public:
    ~LogindWatcher() { Stop(); }

    bool Start(SleepWakeCallback callback)
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Open from a start until the stop, also when the thread ended by
        // itself.
        if (connection_ != nullptr) return false;
        DBusError error;
        dbus_error_init(&error);
        connection_ = dbus_bus_get_private(DBUS_BUS_SYSTEM, &error);
        if (connection_ == nullptr) {
            CXLogInfo("sleep/wake: no system bus: %s", error.message ? error.message : "unknown");
            dbus_error_free(&error);
            return false;
        }
        dbus_connection_set_exit_on_disconnect(connection_, FALSE);
        dbus_bus_add_match(connection_, kRule, &error);
        if (dbus_error_is_set(&error)) {
            CXLogInfo("sleep/wake: cannot watch logind: %s", error.message);
            dbus_error_free(&error);
            Close();
            return false;
        }
        callback_ = callback;
        // Without its thread (logged) the run goes on without the reports.
        if (!listener_.Start("sleep/wake", [this] { Run(); })) {
            Close();
            return false;
        }
        return true;
    }

    void Stop()
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (connection_ == nullptr) return;
        listener_.Stop();
        Close();
    }

private:
    void Close()
    {
        dbus_connection_close(connection_);
        dbus_connection_unref(connection_);
        connection_ = nullptr;
    }

    // The unique name that owns logind's name now; empty when none does.
    std::string LogindOwner()
    {
        DBusMessage* call = dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                         "org.freedesktop.DBus", "GetNameOwner");
        if (call == nullptr) return std::string();
        const char* name = kLogindName;
        dbus_message_append_args(call, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
        DBusError error;
        dbus_error_init(&error);
        DBusMessage* reply = dbus_connection_send_with_reply_and_block(connection_, call, 2000, &error);
        dbus_message_unref(call);
        std::string owner;
        const char* text = nullptr;
        if (reply != nullptr && dbus_message_get_args(reply, &error, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID))
            owner = text;
        if (reply != nullptr) dbus_message_unref(reply);
        dbus_error_free(&error);
        return owner;
    }

    void Handle(DBusMessage* message)
    {
        if (!dbus_message_is_signal(message, kManager, "PrepareForSleep")) return;
        const char* sender = dbus_message_get_sender(message);
        if (sender == nullptr || LogindOwner() != sender) {
            CXLogWarn("sleep/wake: PrepareForSleep from %s, not from logind: ignored", sender ? sender : "nobody");
            return;
        }
        dbus_bool_t sleeping = FALSE;
        DBusError error;
        dbus_error_init(&error);
        if (!dbus_message_get_args(message, &error, DBUS_TYPE_BOOLEAN, &sleeping, DBUS_TYPE_INVALID)) {
            dbus_error_free(&error);
            return;
        }
        callback_(sleeping != FALSE);
    }

    // Handles what the connection holds (the question to the bus in Handle
    // may queue more), then waits for its socket and reads it.
    void Run()
    {
        int fd = -1;
        if (!dbus_connection_get_unix_fd(connection_, &fd)) fd = -1;
        for (;;) {
            while (DBusMessage* message = dbus_connection_pop_message(connection_)) {
                Handle(message);
                dbus_message_unref(message);
            }
            if (listener_.Wait(fd, fd >= 0 ? -1 : kPollMs) == LISTENER_WAIT_STOP) return;
            if (!dbus_connection_read_write(connection_, 0)) {
                CXLogWarn("sleep/wake: the system bus went away");
                return;
            }
        }
    }

    std::mutex lock_;
    ListenerThread listener_;
    DBusConnection* connection_ = nullptr;
    SleepWakeCallback callback_ = nullptr;
};

LogindWatcher& Watcher()
{
    // Never destroyed: threads may still use it while the process ends.
    static LogindWatcher* watcher = new LogindWatcher();
    return *watcher;
}

}  // namespace

void SleepWakeSystemDriverInit(SleepWakeDriver* driver)
{
    driver->start = [](SleepWakeCallback cb) { return Watcher().Start(cb); };
    driver->stop = [] { Watcher().Stop(); };
}
