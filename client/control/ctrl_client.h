// The control client's process-wide state and its thread body: the
// start result the start-up waits on, the status codes reported to the
// connection listener, the replay handler that receives the host's
// messages, and the body that runs the transport chosen on the command
// line.
#pragma once

#include <future>
#include <memory>
#include <mutex>

#include "control/ctrl_queue.h"

// Connection status codes handed to the status reporter.
enum CtrlStatus {
    CTRL_STATUS_THREAD_STARTED = 0,
    CTRL_STATUS_FIRST_ATTEMPT = 1,
    CTRL_STATUS_RECONNECT_THREAD = 2,
    CTRL_STATUS_CONNECTED = 3,
    CTRL_STATUS_LOST = 4,
    CTRL_STATUS_GAVE_UP = 5,
};

// Transport codes of the sixth command-line argument.
enum CtrlTransport {
    CTRL_TRANSPORT_ENET = 0,
    CTRL_TRANSPORT_TCP = 1,
    CTRL_TRANSPORT_QUICKNET = 2,  // and any other value
};

// The start result: set once by the transport thread (0 connected, -1
// failed) and read once by the start-up. A second set is ignored, so a
// later failure never throws out of the transport thread.
// Threads: `set` from the transport thread, `future` once from the
// start-up before the thread starts; `lock` guards `isSet`.
class ctrl_start_result {
public:
    std::future<int> future() { return promise.get_future(); }
    // True when this call set the value.
    bool set(int value);
    bool isSet();

private:
    std::mutex lock;
    bool isSet_ = false;
    std::promise<int> promise;
};

// Handler of every message from the host (message, received length). It
// runs on the transport thread and must hand window work to the main thread.
typedef void (*CtrlReplayCallback)(const uint8_t* message, int length);
void ctrl_client_set_replay_callback(CtrlReplayCallback handler);
// Calls the replay handler when one is set.
void ctrl_client_replay(const uint8_t* message, int length);

// Status reporter: the start-up installs the connection listener's status
// entry; nothing happens while it is unset.
typedef void (*CtrlStatusFunction)(int status);
void ctrl_set_status_function(CtrlStatusFunction function);
// Reports a status code through the status reporter.
void ctrl_client_report_status(int status);

// The control thread's body: logs the transport, registers the control
// client's network-change callback and runs one transport thread until the
// control-enabled flag is cleared (for QuickNet, also every thread it
// handed over to). The start result is shared with the start-up; the body
// owns its share.
void ctrl_client_thread_main(int transport, const ctrl_config* config, std::shared_ptr<ctrl_start_result> result);
