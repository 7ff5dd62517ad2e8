/*
 * Routes each client message into the slots that hold the handlers and hooks, and keeps the server
 * transport table and the one loop every server driver runs. A system message is checked against
 * its size field, its fields are turned to host order in place, and it goes to its subtype's
 * handler. A control-stream message goes to the raw handler from byte 4 on, and any other type
 * goes to the replay handler. The server loop is start, then rounds of poll, queue drain and rest
 * until the run flag clears, then stop. The screen and output sizes sit under separate locks, and
 * the scale factors are derived from them.
 */
#include "hostside/ctrl_server.h"

#include <cstring>
#include <mutex>

#include "control/channel/ctrl_client.h"
#include "control/channel/ctrl_driver_table.h"
#include "control/channel/ctrl_log.h"
#include "control/message/ctrl_msg.h"
#include "control/channel/ctrl_queue.h"

namespace {

// One past the last subtype, so the last subtype is a valid index. The header is a 2-byte
// big-endian size, then the type at byte 2 and the subtype at byte 3.
constexpr int kSubtypes = CTRLSYS_SUBTYPE_LAST + 1;
constexpr int kHeader = 4;

// Setters swap atomically from any thread; callers load a slot once and call the copy they loaded.
std::atomic<CtrlsysHandler> g_handlers[kSubtypes];
std::atomic<CtrlsysHandler> g_raw{nullptr};
std::atomic<CtrlsysHandler> g_replay{nullptr};
std::atomic<CtrlHook> g_newClient{nullptr};
std::atomic<CtrlHook> g_disconnect{nullptr};

// Each pair under its own lock.
struct SizePair {
    std::mutex lock;
    int width = 0;   // guarded by lock
    int height = 0;  // guarded by lock
};
SizePair g_output, g_screen;

// What an optional entry a driver leaves unset does.
void NoServerStep(CtrlServerLink*) {}

// The server transport table: each transport's code and the init function
// that fills its driver by name. A new server transport is one line here.
constexpr CtrlDriverBootstrap<CtrlServerDriver> kBootstrap[] = {
    {CTRL_TRANSPORT_ENET, ctrl_server_enet_driver_init},
    {CTRL_TRANSPORT_TCP, ctrl_server_tcp_driver_init},
    {CTRL_TRANSPORT_QUICKNET, ctrl_server_quicknet_driver_init},
};

uint16_t load_be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t load_be32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

}  // namespace

CtrlsysHandler ctrlsys_set_handler(int subtype, CtrlsysHandler handler)
{
    // A negative or too-large subtype leaves every slot untouched and returns null.
    if (subtype < 0 || subtype >= kSubtypes) return nullptr;
    return g_handlers[subtype].exchange(handler);
}

CtrlsysHandler ctrlsys_set_raw_handler(CtrlsysHandler handler)
{
    // A null handler is refused, so this setter cannot clear a raw handler once it is set.
    if (!handler) return nullptr;
    return g_raw.exchange(handler);
}

CtrlsysHandler ctrl_server_set_replay_callback(CtrlsysHandler handler) { return g_replay.exchange(handler); }
void ctrl_server_set_disconnect_callback(CtrlHook hook) { g_disconnect = hook; }
void ctrl_server_set_new_client_callback(CtrlHook hook) { g_newClient = hook; }

void ctrl_server_notify_new_client()
{
    CtrlHook hook = g_newClient.load();
    if (hook) hook();
}

void ctrl_server_notify_disconnect()
{
    CtrlHook hook = g_disconnect.load();
    if (hook) hook();
}

int ctrlsys_dispatch(uint8_t* message, int length)
{
    // Null counts as handled (1), so the caller tries no other path; 0 means the message is not a
    // system message.
    if (!message) return 1;
    if (length < kHeader || message[2] != CTRLSYS_MSGTYPE_SYSTEM) return 0;
    int subtype = message[3];
    // The subtype byte is unsigned, so only the upper bound needs a check; an unknown or unhandled
    // subtype is consumed and dropped.
    if (subtype >= kSubtypes) return 1;
    CtrlsysHandler handler = g_handlers[subtype].load();
    if (!handler) return 1;
    // The size comes from the wire: the handler may read only what arrived.
    int size = load_be16(message);
    // For example, a wire size of 0x000C (12) with 10 bytes received is logged and dropped.
    if (size < kHeader || size > length) {
        ctrl_log("system-message: size %d does not fit the %d bytes received\n", size, length);
        return 1;
    }
    // A network report is the 4-byte header plus six 4-byte fields, so the exact size keeps the
    // swap loop inside the message.
    if (subtype == CTRLSYS_SUBTYPE_NETREPORT && size != CTRLSYS_NETREPORT_SIZE) return 1;
    uint16_t hostSize = uint16_t(size);
    // The size is written back in host order; on a little-endian host the bytes 00 1C become 1C
    // 00.
    std::memcpy(message, &hostSize, sizeof hostSize);
    if (subtype == CTRLSYS_SUBTYPE_NETREPORT) {
        for (int i = 0; i < 6; i++) {
            uint8_t* field = message + kHeader + 4 * i;
            uint32_t value = load_be32(field);
            std::memcpy(field, &value, sizeof value);
        }
    }
    // The handler gets the size field's length, so bytes received past it are not passed on.
    handler(message, size);
    return 1;
}

int ctrlsys_handle_raw(const uint8_t* message, int length)
{
    if (!message) return -1;
    // Returns 1 when shorter than 3 bytes or of another type, which lets the caller fall through
    // to replay.
    if (length < 3 || message[2] != CTRLSYS_MSGTYPE_STREAM) return 1;
    // The length must equal the size field exactly: 10 bytes with a size of 12 give -2.
    if (length < kHeader || load_be16(message) != length) return -2;
    CtrlsysHandler handler = g_raw.load();
    // A 4-byte message still reaches the handler, with an empty payload of length 0.
    if (handler) handler(message + kHeader, length - kHeader);
    return 0;
}

int ctrlsys_is_system_message(const uint8_t* message, int length)
{
    if (!message) return 1;
    if (length < kHeader || message[2] != CTRLSYS_MSGTYPE_SYSTEM) return 0;
    // An unknown subtype is only logged; it is still reported as a system message.
    if (message[3] > CTRLSYS_SUBTYPE_LAST) ctrl_log("system-message: unknown subtype (%02x)\n", message[3]);
    return 1;
}

void ctrl_server_handle_message(uint8_t* message, int length)
{
    // Order matters: dispatch first, then raw. Only a type mismatch (1) from raw reaches replay;
    // -1 and -2 stop here.
    if (ctrlsys_dispatch(message, length)) return;
    if (ctrlsys_handle_raw(message, length) != 1) return;
    CtrlsysHandler handler = g_replay.load();
    if (handler) handler(message, length);
}

void ctrl_server_driver_stub_optional(CtrlServerDriver* driver)
{
    // rest is the only entry given a default here.
    if (!driver->rest) driver->rest = NoServerStep;
}

const CtrlServerDriver* ctrl_server_driver(int transport)
{
    return ctrl_driver_table_find<kBootstrap, ctrl_server_driver_stub_optional>(transport);
}

// Each reference binds at static initialisation to the entry the look-up returns for its code.
const CtrlServerDriver& CTRL_SERVER_DRIVER_ENET = *ctrl_server_driver(CTRL_TRANSPORT_ENET);
const CtrlServerDriver& CTRL_SERVER_DRIVER_TCP = *ctrl_server_driver(CTRL_TRANSPORT_TCP);
const CtrlServerDriver& CTRL_SERVER_DRIVER_QUICKNET = *ctrl_server_driver(CTRL_TRANSPORT_QUICKNET);

void ctrl_server_run(const CtrlServerDriver* driver, const ctrl_server_config* config)
{
    const CtrlServerDriver& d = *driver;
    // When start fails, the loop returns without calling stop, since there is no link to free.
    CtrlServerLink* link = d.start(config);
    if (!link) return;
    // A null run pointer skips the loop, so start is followed straight by stop.
    while (config->running && config->running->load() != 0) {
        const int polled = d.poll(link);
        // A broken transport leaves the loop but still reaches stop, which frees the link.
        if (polled == CTRL_SERVER_BROKEN) break;
        // A paused round skips both the drain and rest.
        if (polled == CTRL_SERVER_NEXT_ROUND) continue;
        // Without a client the messages wait or are dropped, by the driver's policy.
        if (d.has_client(link) || !d.keepsWithoutClient) {
            // The send lambda maps CTRL_LINK_HOLD to false and both sent and dropped to true.
            ctrl_queue_drain(
                ctrl_server_queue_peek, ctrl_server_queue_release, d.sendPerRound, [&] { return d.has_client(link); },
                [&](const uint8_t* message, int length) { return d.send(link, message, length) != CTRL_LINK_HOLD; });
        }
        d.rest(link);
    }
    d.stop(link);
}

void ctrl_set_output_size(int width, int height)
{
    std::lock_guard<std::mutex> guard(g_output.lock);
    g_output.width = width;
    g_output.height = height;
}

void ctrl_set_screen_size(int width, int height)
{
    std::lock_guard<std::mutex> guard(g_screen.lock);
    g_screen.width = width;
    g_screen.height = height;
}

void ctrl_get_screen_size(int* width, int* height)
{
    std::lock_guard<std::mutex> guard(g_screen.lock);
    if (width) *width = g_screen.width;
    if (height) *height = g_screen.height;
}

void ctrl_get_scale_factors(double* sx, double* sy)
{
    // Screen pair first, output pair second: one order everywhere.
    std::lock_guard<std::mutex> screen(g_screen.lock);
    std::lock_guard<std::mutex> output(g_output.lock);
    // Example: screen 1920 over output 1280 gives 1.5; an output width of 0 gives 0, which becomes
    // 1.0 below.
    double x = g_output.width != 0 ? double(g_screen.width) / g_output.width : 0.0;
    double y = g_output.height != 0 ? double(g_screen.height) / g_output.height : 0.0;
    // Any non-positive quotient, from a zero or negative size, falls back to 1.0.
    if (sx) *sx = x > 0 ? x : 1.0;
    if (sy) *sy = y > 0 ? y : 1.0;
}
