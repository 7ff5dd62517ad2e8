// Notify mesh messages. The first byte picks the mode; the rest is a run of
// frames, each a u8 length and that many bytes.
// Every frame goes through the message reader: a message it reads is at
// least its command's size, and a data payload lies inside the frame.
// Live mode (bit 0): the frames also reach a listening mesh (sid 1) over a
// loopback connection, framed as a peer would send them, and the mesh is
// pumped until it has read them or closed the connection; bit 1 gives that
// mesh a key (no login can then pass), else it is insecure.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "fuzz/fuzz_input.h"
#include "system/inetnot.h"
#include "system/iplatform.h"

namespace {

long min_size(int cmd)
{
    return cmd == NOTIFY_CMD_LOGIN ? 52 : (cmd == NOTIFY_CMD_PING || cmd == NOTIFY_CMD_PONG) ? 8 : 4;
}

struct Live {
    async_notify* mesh = nullptr;
    int port = 0;
};

Live& live(bool keyed)
{
    static Live meshes[2];
    Live& l = meshes[keyed ? 1 : 0];
    if (l.mesh == nullptr) {
        signal(SIGPIPE, SIG_IGN);
        l.mesh = async_notify_new(1);
        if (keyed) async_notify_set_key(l.mesh, "fuzz", 4);
        else async_notify_setting(l.mesh, NOTIFY_OPT_INSECURE, 1);
        async_notify_setting(l.mesh, NOTIFY_OPT_EVENT_MASK, 0x7f);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        long hid = async_notify_listen(l.mesh, (sockaddr*)&a, sizeof(a), 0);
        FUZZ_CHECK(hid >= 0);
        l.port = async_notify_listener_port(l.mesh, hid);
    }
    return l;
}

void drain(async_notify* mesh)
{
    int kind;
    long w, l;
    for (;;) {
        long n = async_notify_next_event(mesh, &kind, &w, &l, nullptr, 0);
        if (n < 0) break;
        std::string payload((size_t)n, '\0');
        FUZZ_CHECK(async_notify_next_event(mesh, &kind, &w, &l, &payload[0], n) == n);
    }
}

void run_live(bool keyed, const std::string& stream)
{
    Live& l = live(keyed);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)l.port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (sockaddr*)&a, sizeof(a)) == 0) {
        iplatform_send(fd, stream.data(), stream.size(), 0);
        fcntl(fd, F_SETFL, O_NONBLOCK);
        char buf[256];
        for (int round = 0; round < 40; round++) {
            async_notify_wait(l.mesh, round < 4 ? 1 : 0);
            drain(l.mesh);
            ssize_t n = recv(fd, buf, sizeof(buf), 0);
            if (n == 0) break;
        }
    }
    close(fd);
    // Let the mesh see the close, so connections do not pile up.
    for (int round = 0; round < 4; round++) {
        async_notify_wait(l.mesh, 1);
        drain(l.mesh);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in(data, size);
    uint8_t mode = in.u8();
    std::string stream;
    while (!in.empty()) {
        size_t n = in.u8(), got = 0;
        const uint8_t* frame = in.take(n, &got);
        notify_msg msg;
        int hr = notify_msg_parse(frame, (long)got, &msg);
        if (hr == 0) {
            FUZZ_CHECK((long)got >= min_size(msg.cmd));
            if (msg.cmd == NOTIFY_CMD_DATA) {
                FUZZ_CHECK(msg.payload == frame + 4 && msg.payload_size == (long)got - 4);
            }
            if (msg.cmd == NOTIFY_CMD_LOGIN) {
                char d[33];
                notify_login_digest(frame, "fuzz", 4, d);
                FUZZ_CHECK(strlen(d) == 32);
            }
        } else if (hr < 0) {
            FUZZ_CHECK(got < 2 || (long)got < min_size(frame[0] | (frame[1] << 8)));
        }
        uint32_t total = (uint32_t)got + 4;
        stream.append((const char*)&total, 4);
        stream.append((const char*)frame, got);
    }
    if (mode & 1) run_live((mode & 2) != 0, stream);
    return 0;
}
