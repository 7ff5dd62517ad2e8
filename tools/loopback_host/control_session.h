// The loopback host's control session: a control server on the controller
// port that logs every client message in a readable form, answers the
// client's time-statistics message, notes the key-frame requests for the
// main thread, and sends host messages from a small script once a client is
// connected (picture offers, file exports and floods of any host message
// among them, each waiting for room in the send queue).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace loopback {

// One readable line for a client message as it arrived (size field
// big-endian): its type name and fields. The statistics signature is shown
// only by its first characters.
std::string describe_control_message(const uint8_t* message, int length);

// The answer to a time-statistics message (type 27): a type-28 message
// that echoes its send time and index; empty when the message is too short
// to carry them.
std::vector<uint8_t> statistics_answer(const uint8_t* message, int length, uint32_t hostPid);

// True for a client message that asks the encoder for a key frame: a
// stream message (type 253) carrying the request-IDR packet (code 0x0305)
// or a reference-frame invalidation (code 0x0301, which the client also
// sends as its plain key-frame request). A file cannot drop references, so
// the loopback host answers both with a key unit.
bool is_key_frame_request(const uint8_t* message, int length);

// The key-frame requests that came since they were last taken.
struct KeyFrameRequests {
    bool strict = false;        // request-IDR packets (they carry nothing)
    bool invalidation = false;  // invalidations
    // The newest frame the client had taken when it sent an invalidation
    // (its range's last frame): a request made before a key unit reached it
    // names a frame older than that unit.
    uint64_t newestSeen = 0;
    bool any() const { return strict || invalidation; }
};

// One host message to send, or a pause, from a script line.
struct ScriptStep {
    int waitMs = 0;  // a pause when message is empty
    std::vector<uint8_t> message;
    std::string text;  // the line, for the log
    int repeat = 1;    // the message is sent this many times
};
// The most messages one flood step sends.
constexpr int kFloodMaxCount = 1000000;

// Reads a control script. Lines (blank lines and '#' comments skipped):
//   wait MS                 pause
//   title TEXT              window title (type 14), sent again in answer
//                           to each of the client's title reports
//   cursor INDEX            set cursor (type 11)
//   showcursor 0|1          custom cursor flag (type 10)
//   clipboard TEXT          clipboard text (type 13)
//   textinput start|stop    text input on or off (type 6)
//   textinput pos X Y       text-input position (type 6)
//   swapmouse 0|1           swap mouse buttons (type 29)
//   quit CODE               quit request (type 36)
//   offer PORT NAME FOLDER [COUNT]
//                           picture offer (type 34), COUNT times (1 to
//                           100000): the picture NAME (file-body Base64 in
//                           the path) from the HTTP service at PORT, saved
//                           in FOLDER ('\\' separators, e.g. userdata\\shots)
//   export NAME ACCOUNT FLAGS BYTES
//                           a whole file export (type 20): open, BYTES
//                           bytes (0 to 1 GiB, a repeating pattern) in
//                           data messages, close; ACCOUNT "-" for none
//   raw HEX                 any bytes, as given
//   flood COUNT TYPE [HEX]  a host message of TYPE (0 to 255) COUNT times
//                           (1 to kFloodMaxCount): its size field and
//                           type, then HEX (the subtype on, at most 1021
//                           bytes)
// False with *error naming the line when one is not understood.
bool parse_control_script(const std::string& text, std::vector<ScriptStep>* steps, std::string* error);

// Transports the control server speaks.
enum class ControlTransport { Enet, Tcp, Quicknet };

// The running control session. Threads: `start` and `stop` from the main
// thread; the server thread runs the handlers; the script thread sends,
// waiting for room in the server queue (at most 10 s for one message).
// `running_` is the server's run flag, `connected_` is set by the server
// thread's new-client hook and read by the script thread. The key-frame
// requests are noted by the server thread and taken by the main thread,
// under a lock of their own.
class ControlSession {
public:
    ~ControlSession() { stop(); }
    // False with *error when the transport cannot run here.
    bool start(ControlTransport transport, uint16_t port, std::vector<ScriptStep> script, std::string* error);
    void stop();
    // The key-frame requests since the last call, then none.
    KeyFrameRequests take_key_frame_requests();

private:
    std::atomic<int> running_{0};
    std::thread server_;
    std::thread script_;
};

}  // namespace loopback
