// The media server as an embeddable service: the host program hands it
// encoded video frames and audio payloads, it broadcasts them to every
// admitted client through one LunaVideo, and it queues what the clients ask
// of the encoder as events the host reads. Its own event loop runs on an
// AsyncService over datagram nodes bound on every local address.
//
// Threads: the host's threads call start, stop, the pushes, option,
// read_event and the queries; the "main" thread runs the service loop and
// makes every broadcaster call that sends; the "enet" thread (never
// started here) would read control packets.
//
// Its nodes bind on every local address, the port searched from 47998
// without address reuse; pushes are posted to the loop; client requests and
// quality summaries are queued as host events (EVENT_*), and a client
// without the key is refused.
// - _service_lock guards start and stop (the nodes, their descriptors, the
//   local addresses and the thread start and join).
// - _video_lock is held around every use of _video, options included, so
//   a host thread never changes the block size, history or loss while the
//   loop splits or sends a frame.
// - _events has its own lock; _control_buffer belongs to the "enet" thread.
// - _running, _base_port, _bound_port, _start_value and _reserved are
//   atomics any thread reads.
#pragma once

#include <stdint.h>

#include <atomic>
#include <string>
#include <vector>

#include "network/AsyncNet.h"
#include "network/ENetServer.h"
#include "source/LunaVideo.h"
#include "system/byte_array.h"
#include "system/critical_section.h"
#include "system/system_queue.h"
#include "system/system_thread.h"

namespace LunaLight {

class LunaLime {
public:
    // host event kinds
    enum {
        EVENT_INVALID_FRAMES = 0x8000,
        EVENT_REQUEST_IDR = 0x8001,
        EVENT_LOSS_REPORT = 0x8002,
        EVENT_QUALITY = 0x8003,
        EVENT_BITRATE = 0x8004,
    };
    // option ids of the service itself
    enum {
        OPTION_BASE_PORT = 0x4000,
        OPTION_RESERVED = 0x4001,
        OPTION_BOUND_PORT = 0x4002,
        OPTION_START_VALUE = 0x4003,
    };
    enum {
        BASE_PORT = 47998,
        EVENT_PAYLOAD_MAX = 8192,
        EVENTS_HELD = 1000,  // an event is queued while at most this many wait
        LOSS_PAYLOAD = 40,
        QUALITY_PAYLOAD = 32,
        CLOSE_STOP = 8000,
        CLOSE_VIDEO_FAILED = 8002,
        STATS_TIMER = 10,
        STATS_PERIOD = 2000,
    };
    // start results
    enum { START_OK = 0, START_NO_PORT = -1, START_NO_VIDEO = -4, START_NO_KEY = -5 };
    // posted message ids (lparam of the posted message)
    enum { POST_VIDEO = 1, POST_AUDIO = 2 };

    // One event as a control packet asks for it.
    struct HostEvent {
        int kind = 0;
        int64_t wparam = 0;
        int64_t lparam = 0;
        std::vector<uint8_t> payload;
        std::string text;  // the record, printed for the trace
    };

    LunaLime();
    virtual ~LunaLime();
    LunaLime(const LunaLime&) = delete;
    LunaLime& operator=(const LunaLime&) = delete;

    // Binds the port (port > 0) or the first free one from the base port
    // upward on every local address; the broadcaster takes the sockets.
    // START_* results; refused without a key, as every client would be
    // admitted.
    int start(int port, int value);
    void stop();
    bool running() const { return _running.load(); }

    // 0; -1 the frame has no start code or the service is stopped (a
    // stopped loop would let the copies pile up).
    int push_video(const void* frame, int size, int info, int extra);
    // 0; -1 while stopped.
    int push_audio(const void* bytes, int length);
    uint32_t frame_index();
    int client_count();
    int option(int id, int value);
    // payload length; -1 none; -2 the buffer (EVENT_PAYLOAD_MAX bytes) is
    // too small (the event stays)
    int read_event(int* kind, int64_t* wparam, int64_t* lparam, void* buffer);
    // 0 queued (payload cut to EVENT_PAYLOAD_MAX); else the number waiting,
    // and the event is dropped
    int push_event(int kind, int64_t wparam, int64_t lparam, const void* bytes, int length);
    int64_t events_waiting() { return _events.size(); }

    void set_key(const std::string& key);
    void set_password(const std::string& password);
    bool has_key();
    void quality_summary(QualitySummary& out);
    void get_stats(AsyncNet::SocketUdp::Stats& out);

    // One control packet: the event it asks for (true), or false for a
    // type that asks for none. System::ByteError for a short or
    // mismatched record.
    static bool control_event(System::ByteArray& packet, HostEvent& out);
    // control_event, traced, and the event queued; a bad packet is traced.
    void dispatch(System::ByteArray& packet);

    // The summary as the 32-byte event payload.
    static void quality_payload(const QualitySummary& summary, uint8_t out[QUALITY_PAYLOAD]);

private:
    static int main_loop(void* self);
    static int enet_loop(void* self);
    bool bind(int port);
    void close_nodes(int code);
    void stop_locked();
    void on_message(int64_t wparam, int64_t lparam, System::ByteArray& data);
    void on_timer(int64_t id);
    void on_idle();

    System::CriticalSection _service_lock;
    System::CriticalSection _video_lock;
    LunaVideo _video;
    std::vector<std::string> _addresses;
    std::vector<long> _nodes;
    std::vector<int> _fds;
    std::atomic<bool> _running{false};
    std::atomic<int> _base_port{BASE_PORT};
    std::atomic<int> _bound_port{0};
    std::atomic<int> _start_value{0};
    std::atomic<int> _reserved{0};
    bool _has_key = false;  // under _video_lock
    System::MessageQueue _events;
    System::ByteArray _control_buffer;
    AsyncNet::ENetServer _control;
    AsyncNet::AsyncService _service;
    int32_t _stats_timer = -1;
    System::Thread _main_thread;
    System::Thread _enet_thread;
    bool _enet_started = false;  // the control loop is never started here
};

}  // namespace LunaLight
