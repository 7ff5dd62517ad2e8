// The control client's process-wide state and its one thread body: the
// start result the start-up waits on, the status codes reported to the
// connection listener, the replay handler that receives the host's
// messages, the transport table and the body that runs the transport
// chosen on the command line.
//
// The transport table: each transport is one driver (`CtrlClientDriver`),
// a few functions over its own connection state plus the policy the body
// follows for it. The body alone reports statuses, sets the start result,
// clears the client queue on (re)connection, drains the queue, follows
// network changes and hands over to a fresh thread where the policy says
// so (a hand-over the system refuses a thread for gives up, status 5). At a
// stop it sends what was queued for a standing connection before the
// driver's stop, whose wait for the host to take it is bounded by
// CTRL_STOP_FLUSH_MS. A new transport is one driver file and one entry in
// the look-up's table (`ctrl_client_driver`, control/transport/ctrl_drivers.h),
// which sits above the drivers it lists; the body's tests run the scripted
// driver of control/fakes/ctrl_client_dummy.h.
#pragma once

#include <future>
#include <memory>
#include <mutex>

#include "control/channel/ctrl_queue.h"

// Connection status codes handed to the status reporter.
enum CtrlStatus {
    CTRL_STATUS_THREAD_STARTED = 0,
    CTRL_STATUS_FIRST_ATTEMPT = 1,
    CTRL_STATUS_RECONNECT_THREAD = 2,
    CTRL_STATUS_CONNECTED = 3,
    CTRL_STATUS_LOST = 4,
    CTRL_STATUS_GAVE_UP = 5,
};

// The longest a transport's stop waits for the host to take what was sent
// last (the stop's own messages among it: a file prompt's cancel): TCP until
// the kernel has it, ENet until the host has acknowledged it and answered
// the farewell, QuickNet until the host has acknowledged it. Far within
// the program's whole stop, which a launcher waits for.
constexpr int CTRL_STOP_FLUSH_MS = 1000;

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
// runs on the transport thread (for TCP its event-loop thread) and must
// hand window work to the main thread. The one handler of every transport.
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

// What one poll of a driver saw.
enum CtrlLinkEvent {
    CTRL_LINK_IDLE = 0,        // connection as before; the round drains the queue
    CTRL_LINK_WAITING,         // no connection yet: nothing is sent this round
    CTRL_LINK_CONNECTED,       // a connection stands now
    CTRL_LINK_LOST,            // the standing connection went away
    CTRL_LINK_ATTEMPT_FAILED,  // an attempt to connect failed
    CTRL_LINK_CANNOT_CONNECT,  // no attempt can be made any more: the start fails, the body ends
    CTRL_LINK_BROKEN,          // the transport failed: the body ends
};

// What a driver's send did with one queued message.
enum CtrlLinkSend {
    CTRL_LINK_SENT = 0,
    CTRL_LINK_DROPPED = -1,  // refused; its slot is released all the same
    CTRL_LINK_HOLD = -2,     // kept queued; this round sends no more
};

// A driver's connection state; only its driver looks inside. Each driver
// keeps it in a type of its own derived from this one, in its own file:
// types defined under one name in several files are one type to the
// linker, and a build that does not inline their constructors made one
// driver's state with another's constructor.
struct CtrlLink {
protected:
    CtrlLink() = default;
    ~CtrlLink() = default;
};

// One transport. Every function runs on the control thread that started the
// link; `start` returns null when the transport cannot start at all. Each
// driver fills its entries by name in its init function; the entries marked
// optional may stay unset: the look-up (`ctrl_client_driver`) fills them with
// no-ops once, so the body calls every entry as it is (a driver made
// elsewhere goes through ctrl_client_driver_stub_optional first).
struct CtrlClientDriver {
    const char* name = nullptr;  // its thread body's name, as the log lines give it
    // Policy the body follows.
    bool reportsStatus = false;          // statuses to the connection listener
    bool setsStartResult = false;        // the start-up waits for this transport
    bool keepsEarlyInput = false;        // input queued before the first connection goes out
    bool announcesAttempt = false;       // status 1 (first thread) or 2 (a successor) as it starts
    bool reportsFailedAttempts = false;  // each failed attempt reports CTRL_STATUS_LOST
    bool handsOver = false;              // a loss or a network change goes to a fresh thread
    bool connectsInPoll = false;         // each poll without a connection is an attempt (else `start` is)
    int sendPerRound = 0;                // messages sent per round; 0: every waiting one
    int firstAttempts = 0;               // failed attempts before the start fails
    int reconnectAttempts = 0;           // after a connection, failed attempts before giving up
                                         // (a driver that hands over asks the retry flag instead)
    CtrlLink* (*start)(const ctrl_config* config, int reconnection) = nullptr;
    // One round: waits as the transport does, hands every host message to
    // ctrl_client_replay and tells what changed.
    int (*poll)(CtrlLink* link) = nullptr;
    bool (*connected)(CtrlLink* link) = nullptr;
    int (*send)(CtrlLink* link, const uint8_t* message, int length) = nullptr;  // CtrlLinkSend
    void (*on_connected)(CtrlLink* link) = nullptr;                             // after the body's own work; optional
    void (*hang_up)(CtrlLink* link) = nullptr;  // drops the connection before a hand-over; optional
    void (*rest)(CtrlLink* link) = nullptr;     // the pause that ends a round; optional
    void (*stop)(CtrlLink* link) = nullptr;     // ends the transport and frees the link
    // After the body's own work on a failed attempt or a connect that could
    // not be made (start result and statuses first, as the transports log
    // them); optional.
    void (*after_failure)(CtrlLink* link) = nullptr;
};

// Fills each optional entry the driver left unset with a no-op. The look-up
// (control/transport/ctrl_drivers.h) does it for the real drivers; a driver made elsewhere (a test's) goes
// through it before the body runs it.
void ctrl_client_driver_stub_optional(CtrlClientDriver* driver);

// The one thread body: runs the driver until the control-enabled flag is
// cleared or the transport ends. Attempts after the first wait as the
// reconnect back-off says (control/channel/ctrl_backoff.h), on its clock;
// a driver that hands over passes the schedule on to its successor. Reconnection 0 is the first thread; a
// driver that hands over starts the next body on a fresh thread, which
// ctrl_client_join_handovers waits for.
void ctrl_client_run(const CtrlClientDriver* driver, const ctrl_config* config,
                     std::shared_ptr<ctrl_start_result> result, int reconnection);
// Waits for the threads the bodies handed over to, until none is left.
void ctrl_client_join_handovers();

// Bit 0 of the retry flag: set, a failed reconnection of a driver that
// hands over tries again; clear (what the control thread does before such
// a driver's first thread), it reports CTRL_STATUS_GAVE_UP and ends.
void ctrl_set_retry_flag(int value);
int ctrl_get_retry_flag();

// The control client's entry in the network-change registry: a driver that
// hands over reconnects at its next connected round.
void ctrl_client_network_change_callback();
// 0 quiet, 1 a change was reported, 2 reconnecting after a change.
int ctrl_client_network_change_state();
