// The host side of the control channel: the dispatch of system messages
// (type 0xFE) and control-stream packets (type 0xFD), the handlers and
// hooks a host-side program registers before it starts a server thread,
// the incoming-message path the server threads share, and the two
// resolution pairs; and the server transport table (`CtrlServerDriver`,
// its look-up `ctrl_server_driver` by the client's transport codes, built
// through control/channel/ctrl_driver_table.h) with the one body every
// server driver runs (`ctrl_server_run`), which drains the server send
// queue. The streaming client never starts a server.
//
// Threads: handlers and hooks are set before the server thread starts (the
// setters are atomic, so a late set is safe too) and run on the server
// thread. Each resolution pair has its own lock.
#pragma once

#include <atomic>
#include <cstdint>

// A server thread's configuration: the listening port and the run flag
// its loop tests (cleared by whoever stops the server).
struct ctrl_server_config {
    uint16_t port = 0;
    std::atomic<int>* running = nullptr;
};

// Handlers: (message, length). A system-message handler gets the message
// with its size field in host order and the length that field gives.
typedef void (*CtrlsysHandler)(const uint8_t* message, int length);
typedef void (*CtrlHook)();

// For subtypes 0 to 4: the previous handler; above 4 null and no change.
CtrlsysHandler ctrlsys_set_handler(int subtype, CtrlsysHandler handler);
// The previous raw handler; a null handler returns null and changes nothing.
CtrlsysHandler ctrlsys_set_raw_handler(CtrlsysHandler handler);
CtrlsysHandler ctrl_server_set_replay_callback(CtrlsysHandler handler);
void ctrl_server_set_disconnect_callback(CtrlHook hook);
void ctrl_server_set_new_client_callback(CtrlHook hook);
void ctrl_server_notify_new_client();
void ctrl_server_notify_disconnect();

// 1 when the message is a system message (handled or not), 0 otherwise.
// The size field is turned to host order in place; a size field below 4 or
// beyond the received length, or a network report (subtype 2) whose size is
// not 28, reaches no handler.
int ctrlsys_dispatch(uint8_t* message, int length);
// -1 null message, 1 not type 0xFD, -2 the length differs from the size
// field, else 0 after the raw handler got the payload (byte 4 on).
int ctrlsys_handle_raw(const uint8_t* message, int length);
// 1 for null or a type-0xFE message of at least 4 bytes; logs an unknown
// subtype.
int ctrlsys_is_system_message(const uint8_t* message, int length);

// A client message as the ENet and QuickNet servers take it: system
// messages to the dispatch, type 0xFD to the raw handler, everything else
// to the server replay handler.
void ctrl_server_handle_message(uint8_t* message, int length);

// The server transport table: each server transport is one driver, a few
// functions over its own listening state; the one server body drains the
// server send queue for all of them. A new server transport is one driver
// file and one entry in the look-up's table (`ctrl_server_driver`).
// A driver's listening state; only its driver looks inside. Each driver
// keeps it in a type of its own derived from this one, in its own file, as
// the client's drivers do with CtrlLink: one name defined in several files
// is one type to the linker.
struct CtrlServerLink {
protected:
    CtrlServerLink() = default;
    ~CtrlServerLink() = default;
};

// What one poll of a server driver saw.
enum CtrlServerPoll {
    CTRL_SERVER_GOING = 0,   // the round goes on to send
    CTRL_SERVER_NEXT_ROUND,  // nothing to send this round (the driver has paused)
    CTRL_SERVER_BROKEN,      // the transport failed: the body ends
};

// Every function runs on the server thread; `start` returns null when the
// transport cannot listen (the body then ends at once). Each driver fills
// its entries by name in its init function; the entry marked optional may
// stay unset: the look-up (`ctrl_server_driver`) fills it with a no-op once,
// so the body calls every entry as it is.
struct CtrlServerDriver {
    const char* name = nullptr;
    bool keepsWithoutClient = false;  // queued messages wait while no client is served
    int sendPerRound = 0;             // 0: every waiting one
    CtrlServerLink* (*start)(const ctrl_server_config* config) = nullptr;
    // One round: waits as the transport does, takes and drops clients, and
    // hands the client's messages to ctrl_server_handle_message.
    int (*poll)(CtrlServerLink* link) = nullptr;
    bool (*has_client)(CtrlServerLink* link) = nullptr;
    int (*send)(CtrlServerLink* link, const uint8_t* message, int length) = nullptr;  // CtrlLinkSend of ctrl_client.h
    void (*rest)(CtrlServerLink* link) = nullptr;  // the pause that ends a round; optional
    void (*stop)(CtrlServerLink* link) = nullptr;  // ends the transport and frees the link
};

// Fills the optional entry a driver left unset with a no-op. The look-up
// does it for the real drivers; a driver made elsewhere (a test's) goes
// through it before the body runs it.
void ctrl_server_driver_stub_optional(CtrlServerDriver* driver);

// Each server transport's init function, one file each: fills its driver's
// entries by name. The look-up calls them; nothing else needs to.
void ctrl_server_enet_driver_init(CtrlServerDriver* driver);      // ctrl_server_enet.cpp
void ctrl_server_tcp_driver_init(CtrlServerDriver* driver);       // ctrl_tcp_server.cpp
void ctrl_server_quicknet_driver_init(CtrlServerDriver* driver);  // ctrl_server_quicknet.cpp

// The server table: the finished driver of a transport code, the client's
// codes (CtrlTransport of control/channel/ctrl_client.h; any unknown code:
// QuickNet). Built on the first look-up, from any thread, and never
// changed after.
const CtrlServerDriver* ctrl_server_driver(int transport);

// The finished drivers the look-up hands out, by name.
extern const CtrlServerDriver& CTRL_SERVER_DRIVER_ENET;
extern const CtrlServerDriver& CTRL_SERVER_DRIVER_TCP;
extern const CtrlServerDriver& CTRL_SERVER_DRIVER_QUICKNET;

// The one server body: runs the driver until the run flag is cleared or
// the transport fails.
void ctrl_server_run(const CtrlServerDriver* driver, const ctrl_server_config* config);

void ctrl_set_output_size(int width, int height);
void ctrl_set_screen_size(int width, int height);
void ctrl_get_screen_size(int* width, int* height);
// Screen over output size per axis; 1.0 where the quotient is not positive.
void ctrl_get_scale_factors(double* sx, double* sy);
