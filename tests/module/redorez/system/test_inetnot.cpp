// Notify mesh: the login digest against OpenSSL's MD4, the message reader's
// size checks, and meshes on 127.0.0.1 with each other and with a raw
// socket client: logins, conflicts, refusals, black list and idle kick.
#include "system/inetnot.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/peer.h"
#include "common/temp_dir.h"
#include "common/wait_until.h"

namespace {

std::string openssl_md4(const std::string& bytes)
{
    // Writes the bytes to a temporary file and hashes it with the openssl command line; -r prints
    // the hex digest, then a space, then the file name, so the text up to the first space is the
    // digest. MD4 sits in OpenSSL's legacy provider, hence both providers are loaded.
    TempFile f(bytes);
    std::string out = peer::run("openssl dgst -md4 -provider legacy -provider default -r " + f.path());
    return out.substr(0, out.find(' '));
}

// MD4's own padding: 0x80, zeros to 56 mod 64, the bit length (64-bit LE).
std::string md4_padded(const std::string& m)
{
    // For example, 55 bytes become 56 with the 0x80 and need no zeros, so 8 length bytes end them
    // at 64. 56 bytes become 57 and take 63 zeros to reach 120, then 8 length bytes give 128.
    std::string p = m + '\x80';
    while (p.size() % 64 != 56) p += '\0';
    // MD4 appends the message length in bits, not bytes, as a 64-bit little-endian value.
    uint64_t bits = (uint64_t)m.size() * 8;
    for (int i = 0; i < 8; i++) p += (char)(bits >> (8 * i));
    return p;
}

// Holds the 32 hex digits and the terminator that async_notify_digest writes. The string is built
// up to that terminator.
std::string digest(const std::string& s)
{
    char out[33];
    async_notify_digest(s.data(), (long)s.size(), out);
    return out;
}

TEST(NotifyDigest, IsMd4CompressionWithoutPadding)
{
    // With no input there is no block to compress, so the digest is the starting chaining value in
    // hex.
    EXPECT_EQ(digest(""), "0123456789abcdeffedcba9876543210");
    std::mt19937 rng(7);
    // The sizes sit on both sides of 56 and 64, where the padding spills into a second block.
    for (size_t n : {0, 1, 20, 55, 56, 63, 64, 65, 1000}) {
        std::string m = peer::random_bytes(rng, n);
        // Fed MD4's padding by hand, the digest is OpenSSL's MD4.
        EXPECT_EQ(digest(md4_padded(m)), openssl_md4(m)) << n;
        // A partial last block counts as filled with zero bytes.
        std::string zeros = m;
        // This rounds up to a whole block: 20 becomes 64, 65 becomes 128, and 0 stays 0.
        zeros.resize((m.size() + 63) / 64 * 64, '\0');
        EXPECT_EQ(digest(m), digest(zeros)) << n;
    }
}

// Each command's table size is the smallest message that parses. One byte less must give -1, so no
// field is read past the given length.
TEST(NotifyMessage, EveryCommandNeedsItsSizeBeforeItsFieldsAreRead)
{
    struct Case {
        int cmd;
        long min;
    } cases[] = {{NOTIFY_CMD_LOGIN, 52}, {NOTIFY_CMD_LOGIN_REPLY, 4}, {NOTIFY_CMD_DATA, 4},
                 {NOTIFY_CMD_PING, 8},   {NOTIFY_CMD_PONG, 8},        {NOTIFY_CMD_ERROR, 4}};
    for (const Case& c : cases) {
        // The fill is not zero, so fields that are read past the buffer cannot pass as zero by
        // chance.
        std::vector<unsigned char> m(c.min, 0x11);
        // The command sits in the first two bytes, low byte first.
        m[0] = (unsigned char)c.cmd;
        m[1] = (unsigned char)(c.cmd >> 8);
        notify_msg msg;
        EXPECT_EQ(notify_msg_parse(m.data(), c.min - 1, &msg), -1) << std::hex << c.cmd;
        EXPECT_EQ(notify_msg_parse(m.data(), c.min, &msg), 0) << std::hex << c.cmd;
        EXPECT_EQ(msg.cmd, c.cmd);
    }
    notify_msg msg;
    const unsigned char other[] = {0x07, 0x68, 0, 0}, one[] = {0x01};
    // A well-sized message whose command is not in the table gives 1, not an error.
    EXPECT_EQ(notify_msg_parse(other, 4, &msg), 1);
    // One byte cannot hold the two-byte command, so it gives -1, and so does an empty buffer.
    EXPECT_EQ(notify_msg_parse(one, 1, &msg), -1);
    EXPECT_EQ(notify_msg_parse(one, 0, &msg), -1);

    unsigned char login[NOTIFY_LOGIN_SIZE];
    // The sender sid is close to the 32-bit maximum, and every byte of the seconds differs, so a
    // swapped or truncated field would show.
    notify_msg_login(login, 0xfffffffeu, 5, 0x0102030405060708ull, "key", 3);
    ASSERT_EQ(notify_msg_parse(login, sizeof(login), &msg), 0);
    EXPECT_EQ(msg.sender_sid, 0xfffffffeu);
    EXPECT_EQ(msg.target_sid, 5u);
    EXPECT_EQ(msg.seconds, 0x0102030405060708ull);
    // The digest in the message is the digest of its first 20 bytes with the key appended.
    EXPECT_EQ(std::string(msg.digest, 32), digest(std::string((const char*)login, 20) + "key"));
}

// This is one event as async_notify_next_event hands it over: the kind, two numbers and a copy of
// its payload.
struct Event {
    int kind = -1;
    long w = 0, l = 0;
    std::string data;
    // Reads the i-th 4-byte word of the payload in host order. The payload must hold at least 4 *
    // (i + 1) bytes.
    int32_t word(int i) const
    {
        int32_t v = 0;
        memcpy(&v, data.data() + 4 * i, 4);
        return v;
    }
};

// Port 0 lets the kernel choose a free port when the address is used to bind.
sockaddr_in loopback(int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// This wraps one notify instance with its own sid. pump() moves its events into `events`, where
// the tests look them up and take them out.
class Mesh {
public:
    Mesh(int sid, const char* key) : m(async_notify_new(sid))
    {
        // A null key leaves the instance keyless; the no-key refusal tests need that.
        if (key) async_notify_set_key(m, key, (int)strlen(key));
        async_notify_setting(m, NOTIFY_OPT_EVENT_MASK, 2 | 4 | 8 | 16 | 32);
    }
    ~Mesh() { async_notify_delete(m); }
    // Returns the port the kernel chose, or the negative code from async_notify_listen, for
    // example NOTIFY_LISTEN_NO_KEY.
    int listen()
    {
        sockaddr_in a = loopback(0);
        long hid = async_notify_listen(m, (sockaddr*)&a, sizeof(a), 0);
        return hid < 0 ? (int)hid : async_notify_listener_port(m, hid);
    }
    // Gives the instance the loopback address at which `sid` listens. Sends to that sid connect
    // there.
    void know(int sid, int port)
    {
        sockaddr_in a = loopback(port);
        async_notify_server_set(m, sid, (sockaddr*)&a, sizeof(a));
    }
    // Returns the instance's own code. The tests see 0 when the data is queued, and -1, -2, -5 and
    // -6 when it is refused.
    int send(int sid, int cmd, const std::string& s)
    {
        return async_notify_send(m, sid, cmd, s.data(), (long)s.size());
    }
    void pump()
    {
        // Runs one round of network work, bounded by the wait argument, before the queued events
        // are drained.
        async_notify_wait(m, 2);
        for (;;) {
            // With null buffers the call only reports the size of the next event's payload, or a
            // negative value when none is queued. The second call then copies that event.
            long n = async_notify_next_event(m, nullptr, nullptr, nullptr, nullptr, 0);
            if (n < 0) break;
            Event e;
            // The payload may be empty. &data[0] is still a valid pointer then, and n is 0.
            e.data.assign((size_t)n, '\0');
            async_notify_next_event(m, &e.kind, &e.w, &e.l, &e.data[0], n);
            events.push_back(e);
        }
    }
    // The first event of the kind, taken from the list; kind -1 when none.
    Event take(int kind)
    {
        // Erasing keeps the order of the remaining events, so a later take of the same kind finds
        // the next one.
        for (size_t i = 0; i < events.size(); i++) {
            if (events[i].kind == kind) {
                Event e = events[i];
                events.erase(events.begin() + (long)i);
                return e;
            }
        }
        return Event();
    }
    bool has(int kind) const
    {
        for (const Event& e : events)
            if (e.kind == kind) return true;
        return false;
    }
    async_notify* m;
    std::vector<Event> events;
};

// Pumps every mesh (and `also`) until `done` or the wait bound.
bool pump_until(std::vector<Mesh*> meshes, const std::function<bool()>& done,
                const std::function<void()>& also = nullptr)
{
    // kWaitBound comes from wait_until.h. Each round pumps every mesh, runs `also`, then tests
    // `done`. A timeout returns false, so ASSERT_TRUE fails instead of the test hanging.
    auto end = std::chrono::steady_clock::now() + kWaitBound;
    while (std::chrono::steady_clock::now() < end) {
        for (Mesh* m : meshes) m->pump();
        if (also) also();
        if (done()) return true;
    }
    return false;
}

// A raw TCP client speaking the mesh's framing by hand.
class RawClient {
public:
    // The connect blocks until the loopback handshake is over. Only after that is the socket made
    // non-blocking, so poll_in never blocks.
    explicit RawClient(int port)
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = loopback(port);
        connect(fd, (sockaddr*)&a, sizeof(a));
        fcntl(fd, F_SETFL, O_NONBLOCK);
    }
    ~RawClient() { close(fd); }
    void send_frame(const std::string& body)
    {
        // The length prefix counts its own 4 bytes and is written in host order: a body "hi" goes
        // out as length 6. MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
        uint32_t n = (uint32_t)body.size() + 4;
        std::string f((const char*)&n, 4);
        f += body;
        ::send(fd, f.data(), f.size(), MSG_NOSIGNAL);
    }
    void poll_in()
    {
        char buf[512];
        // One non-blocking read: data is appended and 0 means the mesh closed. -1 with nothing
        // pending leaves the state as it was.
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n > 0) in.append(buf, (size_t)n);
        else if (n == 0) closed = true;
    }
    // The frames' bodies received so far.
    std::vector<std::string> frames() const
    {
        std::vector<std::string> out;
        size_t at = 0;
        // Stops at the first incomplete frame. A length below 4 also stops it, since such a frame
        // would not move `at` forward.
        while (at + 4 <= in.size()) {
            uint32_t n;
            memcpy(&n, in.data() + at, 4);
            if (n < 4 || at + n > in.size()) break;
            out.push_back(in.substr(at + 4, n - 4));
            at += n;
        }
        return out;
    }
    int fd;
    std::string in;
    bool closed = false;
};

std::string login(uint32_t from, uint32_t to, int64_t seconds, const std::string& key)
{
    unsigned char m[NOTIFY_LOGIN_SIZE];
    // Builds the wire login message from the sender sid, target sid, timestamp and key, as a mesh
    // would send it.
    notify_msg_login(m, from, to, (uint64_t)seconds, key.data(), (long)key.size());
    return std::string((const char*)m, sizeof(m));
}

std::string head(int cmd, int word)
{
    unsigned char h[4];
    // Builds the 4-byte message head that carries a command and one word.
    notify_msg_head(h, cmd, word);
    return std::string((const char*)h, 4);
}

// A mesh clock the test moves; only the test's thread pumps its meshes.
int64_t g_meshSeconds;
// Handed to async_notify_set_clock so that a test controls the seconds the mesh sees.
int64_t MeshSeconds() { return g_meshSeconds; }

class NotifyMesh : public ::testing::Test {
protected:
    // Makes a write to a socket the peer has closed return an error instead of killing the test
    // process.
    static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }
};

TEST_F(NotifyMesh, LoginsDataAndAConflictForTheSameSid)
{
    Mesh a(1, "shared"), b(2, "shared"), c(3, "shared");
    int port = a.listen();
    ASSERT_GT(port, 0);
    b.know(1, port);
    c.know(1, port);

    // b has no connection yet. The send still returns 0, and the connection and login follow
    // during pumping.
    ASSERT_EQ(b.send(1, 0x123, "from b"), 0);
    ASSERT_TRUE(pump_until({&a, &b}, [&] { return a.has(NOTIFY_EVT_DATA) && b.has(NOTIFY_EVT_LOGIN_OUT); }));
    // w is the sender's sid. l is kept so the second login below can be told apart from this
    // connection.
    Event in = a.take(NOTIFY_EVT_LOGIN_IN);
    EXPECT_EQ(in.w, 2);
    Event d = a.take(NOTIFY_EVT_DATA);
    EXPECT_EQ(d.w, 2);
    EXPECT_EQ(d.l, 0x123);
    EXPECT_EQ(d.data, "from b");
    // a counts one incoming connection and b one outgoing.
    EXPECT_EQ(async_notify_setting(a.m, NOTIFY_OPT_COUNT_IN, 0), 1);
    EXPECT_EQ(async_notify_setting(b.m, NOTIFY_OPT_COUNT_OUT, 0), 1);
    // The ping sent with the login came back as a pong.
    ASSERT_TRUE(pump_until({&a, &b}, [&] { return async_notify_setting(b.m, NOTIFY_OPT_RTT, 1) >= 0; }));

    // c logs in as sid 2 too: the older connection is told and closed.
    async_notify_set_own_sid(c.m, 2);
    // c now also claims sid 2, so a gets a second login for the same sid.
    ASSERT_EQ(c.send(1, 7, "from c"), 0);
    // a's incoming count goes back to 1 once the older connection for sid 2 is gone.
    ASSERT_TRUE(pump_until({&a, &b, &c}, [&] {
        return b.has(NOTIFY_EVT_CLOSED_OUT) && a.has(NOTIFY_EVT_DATA) &&
               async_notify_setting(a.m, NOTIFY_OPT_COUNT_IN, 0) == 1;
    }));
    // The replaced connection was no longer logged in when it closed.
    EXPECT_FALSE(a.has(NOTIFY_EVT_CLOSED_IN));
    // Word 1 of a closed event's payload is the reason for the close.
    EXPECT_EQ(b.take(NOTIFY_EVT_CLOSED_OUT).word(1), NOTIFY_CLOSE_ERROR_NOTICE + 0);
    Event second = a.take(NOTIFY_EVT_LOGIN_IN);
    EXPECT_EQ(second.w, 2);
    // The new connection gets a different l from the one it replaced.
    EXPECT_NE(second.l, in.l);
    EXPECT_EQ(a.take(NOTIFY_EVT_DATA).data, "from c");

    // Sending back over the sid's outgoing side needs its address.
    a.events.clear();
    // a knows no address for sid 2, so it returns -1 at once. The pump that follows then delivers
    // the error event.
    EXPECT_EQ(a.send(2, 1, "x"), -1);
    a.pump();
    Event err = a.take(NOTIFY_EVT_ERROR);
    EXPECT_EQ(err.w, -1);
    EXPECT_EQ(err.data, "can not get connection for this sid");
    // 35 is the length of the message without a terminator, so the payload holds no NUL.
    EXPECT_EQ(err.data.size(), 35u);
    // Sid 1 is a's own sid, so this send gets -6. The -5 that follows comes from command 0x8000
    // alone.
    EXPECT_EQ(a.send(1, 1, "x"), -6);
    EXPECT_EQ(a.send(2, 0x8000, "x"), -5);
}

TEST_F(NotifyMesh, RefusalsWrongKeyNoKeyAndBlackList)
{
    Mesh a(1, "shared"), wrong(4, "guess");
    int port = a.listen();
    ASSERT_GT(port, 0);
    wrong.know(1, port);
    // The refused side's seconds stand still until the test moves them.
    g_meshSeconds = (int64_t)time(nullptr);
    // Only the refused side reads the test's clock; a still uses real time.
    async_notify_set_clock(wrong.m, &MeshSeconds);
    async_notify_setting(wrong.m, NOTIFY_OPT_BLACK_TIME, 1);
    ASSERT_EQ(wrong.send(1, 1, "x"), 0);
    ASSERT_TRUE(pump_until({&a, &wrong}, [&] { return wrong.has(NOTIFY_EVT_ERROR); }));
    Event refused = wrong.take(NOTIFY_EVT_ERROR);
    // w is the target sid, and the 4-byte payload holds the refusal code that a sent back.
    EXPECT_EQ(refused.w, 1);
    EXPECT_EQ(refused.data.size(), 4u);
    EXPECT_EQ(refused.word(0), NOTIFY_LOGIN_BAD_DIGEST);
    EXPECT_FALSE(a.has(NOTIFY_EVT_LOGIN_IN));
    EXPECT_FALSE(a.has(NOTIFY_EVT_DATA));
    // Never logged in: listed, so the next send waits out the black-list time.
    ASSERT_TRUE(pump_until({&a, &wrong}, [&] { return async_notify_setting(wrong.m, NOTIFY_OPT_COUNT_OUT, 0) == 0; }));
    // The clock stood at T when the sid was listed. At T + 1 the one second has not passed; at T +
    // 2 it has.
    g_meshSeconds += 1;
    EXPECT_EQ(wrong.send(1, 1, "x"), -2) << "still within the black-list time";
    g_meshSeconds += 1;
    EXPECT_EQ(wrong.send(1, 1, "x"), 0) << "connects again once the time is over";

    // No key: no listener, and no login, unless explicitly insecure.
    Mesh open(5, nullptr), client(6, nullptr);
    // A keyless listen is refused unless the insecure option is on, and the keyless client then
    // logs in.
    EXPECT_EQ(open.listen(), NOTIFY_LISTEN_NO_KEY);
    async_notify_setting(open.m, NOTIFY_OPT_INSECURE, 1);
    int open_port = open.listen();
    ASSERT_GT(open_port, 0);
    client.know(5, open_port);
    ASSERT_EQ(client.send(5, 1, "x"), 0);
    ASSERT_TRUE(pump_until({&open, &client}, [&] { return open.has(NOTIFY_EVT_DATA); }));

    // The listener stays open after the option is cleared, but later logins are checked again. A
    // keyless client is then refused with a bad digest.
    async_notify_setting(open.m, NOTIFY_OPT_INSECURE, 0);
    Mesh late(7, nullptr);
    late.know(5, open_port);
    ASSERT_EQ(late.send(5, 1, "x"), 0);
    ASSERT_TRUE(pump_until({&open, &late}, [&] { return late.has(NOTIFY_EVT_ERROR); }));
    EXPECT_EQ(late.take(NOTIFY_EVT_ERROR).word(0), NOTIFY_LOGIN_BAD_DIGEST);
}

TEST_F(NotifyMesh, AllowListRefusesOtherAddresses)
{
    Mesh a(1, "shared"), b(2, "shared");
    int port = a.listen();
    ASSERT_GT(port, 0);
    b.know(1, port);
    const unsigned char elsewhere[4] = {10, 1, 2, 3}, loop[4] = {127, 0, 0, 1};
    std::vector<std::string> lines;
    // The lambda captures nothing, so it converts to the plain function pointer the logger takes.
    // `lines` reaches it through the user pointer.
    async_notify_set_logger(
        a.m, [](const char* text, void* user) { static_cast<std::vector<std::string>*>(user)->push_back(text); });
    async_notify_set_logger_user(a.m, &lines);
    // Only deny lines are logged, so lines[0] is the refusal and not some other message.
    async_notify_setting(a.m, NOTIFY_OPT_LOG_MASK, NOTIFY_LOG_DENY);
    async_notify_allowlist_add(a.m, elsewhere, 4);
    async_notify_allowlist_enable(a.m, 1);
    ASSERT_EQ(b.send(1, 1, "x"), 0);
    // Refused at accept: b never logs in and lists the sid.
    ASSERT_TRUE(pump_until({&a, &b}, [&] { return async_notify_setting(b.m, NOTIFY_OPT_COUNT_OUT, 0) == 0; }));
    EXPECT_FALSE(a.has(NOTIFY_EVT_LOGIN_IN));
    EXPECT_EQ(async_notify_setting(a.m, NOTIFY_OPT_COUNT_IN, 0), 0);
    ASSERT_FALSE(lines.empty());
    // rfind at position 0 tests only whether the line starts with the prefix, since the client
    // port varies.
    EXPECT_EQ(lines[0].rfind("deny from 127.0.0.1:", 0), 0u) << lines[0];

    // Adding loopback to the enabled list lets the next connection through.
    async_notify_allowlist_add(a.m, loop, 4);
    b.know(1, port);  // forgets the black-list entry
    ASSERT_EQ(b.send(1, 1, "y"), 0);
    ASSERT_TRUE(pump_until({&a, &b}, [&] { return a.has(NOTIFY_EVT_DATA); }));
    EXPECT_EQ(a.take(NOTIFY_EVT_DATA).data, "y");
}

TEST_F(NotifyMesh, IdleOutgoingConnectionIsKicked)
{
    Mesh a(1, "shared"), b(2, "shared");
    int port = a.listen();
    ASSERT_GT(port, 0);
    b.know(1, port);
    // With the idle time at 1, b's outgoing connection is closed once it has been idle, with no
    // more sends after the first.
    async_notify_setting(b.m, NOTIFY_OPT_IDLE_KICK, 1);
    ASSERT_EQ(b.send(1, 1, "x"), 0);
    ASSERT_TRUE(pump_until({&a, &b}, [&] { return b.has(NOTIFY_EVT_CLOSED_OUT); }));
    Event closed = b.take(NOTIFY_EVT_CLOSED_OUT);
    // w is the sid of the connection that was closed, and word 1 is the close reason.
    EXPECT_EQ(closed.w, 1);
    EXPECT_EQ(closed.word(1), NOTIFY_CLOSE_IDLE);
}

// What a listening mesh answers a raw client; the frames it received and
// whether it closed.
struct RawAnswer {
    std::vector<std::string> frames;
    bool closed;
};

// Each call opens a new connection, sends every body as one frame, and pumps until the mesh closes
// it or kWaitBound runs out. A connection that stays open therefore takes the full bound.
RawAnswer ask(Mesh& a, int port, const std::vector<std::string>& bodies)
{
    RawClient raw(port);
    for (const std::string& b : bodies) raw.send_frame(b);
    pump_until(
        {&a}, [&] { return raw.closed; }, [&] { raw.poll_in(); });
    // One more short spell for a connection that stays open.
    return RawAnswer{raw.frames(), raw.closed};
}

TEST_F(NotifyMesh, RawClientsLoginChecksAndShortMessages)
{
    Mesh a(1, "shared");
    int port = a.listen();
    ASSERT_GT(port, 0);
    // The mesh's clock stands still: a stamp 301 s off stays 301 s off
    // however long the cases take.
    g_meshSeconds = (int64_t)time(nullptr);
    async_notify_set_clock(a.m, &MeshSeconds);
    int64_t now = g_meshSeconds;
    // Every case that is refused for its time expects this as its first reply.
    std::string refused_time = head(NOTIFY_CMD_LOGIN_REPLY, NOTIFY_LOGIN_BAD_TIME);
    struct Case {
        const char* what;
        std::vector<std::string> send;
        std::string first_reply;  // empty: closed without a reply
    } cases[] = {
        // The window is on without any setting.
        {"login 301 s old", {login(9, 1, now - 301, "shared")}, refused_time},
        {"login 301 s ahead", {login(9, 1, now + 301, "shared")}, refused_time},
        // Stamps past the signed range: no distance to now is computed from
        // them, and the digest is checked first.
        {"login stamped 2^63 s", {login(9, 1, INT64_MIN, "shared")}, refused_time},
        {"login stamped 2^64 - 1 s", {login(9, 1, -1, "shared")}, refused_time},
        {"login stamped 2^63 s, wrong key",
         {login(9, 1, INT64_MIN, "other")},
         head(NOTIFY_CMD_LOGIN_REPLY, NOTIFY_LOGIN_BAD_DIGEST)},
        {"wrong key", {login(9, 1, now, "other")}, head(NOTIFY_CMD_LOGIN_REPLY, NOTIFY_LOGIN_BAD_DIGEST)},
        {"digest off by one letter",
         {[&] {
             std::string l = login(9, 1, now, "shared");
             // Changes the last byte of the 52-byte message. Swapping between 'a' and 'b' always
             // alters it, whatever it was.
             l[51] = l[51] == 'a' ? 'b' : 'a';
             return l;
         }()},
         head(NOTIFY_CMD_LOGIN_REPLY, NOTIFY_LOGIN_BAD_DIGEST)},
        {"other target", {login(9, 2, now, "shared")}, head(NOTIFY_CMD_LOGIN_REPLY, NOTIFY_LOGIN_BAD_TARGET)},
        {"sender sid -1",
         {login(0xffffffffu, 1, now, "shared")},
         head(NOTIFY_CMD_LOGIN_REPLY, NOTIFY_LOGIN_BAD_TARGET)},
        {"second login",
         {login(9, 1, now, "shared"), login(9, 1, now, "shared")},
         head(NOTIFY_CMD_LOGIN_REPLY, NOTIFY_LOGIN_OK)},
        {"data before login", {head(NOTIFY_CMD_DATA, 5) + "hi"}, ""},
        {"short login", {login(9, 1, now, "shared").substr(0, 51)}, ""},
        {"short ping", {head(NOTIFY_CMD_PING, 0) + "abc"}, ""},
        {"one byte", {std::string("\x01", 1)}, ""},
    };
    // Every case is expected to end in a close. Cases with an empty reply must also see no frame
    // at all before it.
    for (const Case& c : cases) {
        RawAnswer r = ask(a, port, c.send);
        EXPECT_TRUE(r.closed) << c.what;
        if (c.first_reply.empty()) {
            EXPECT_TRUE(r.frames.empty()) << c.what;
        } else {
            ASSERT_FALSE(r.frames.empty()) << c.what;
            EXPECT_EQ(r.frames[0], c.first_reply) << c.what;
        }
    }
    // None of the cases may have delivered data, including the one that logged in twice.
    EXPECT_FALSE(a.has(NOTIFY_EVT_DATA));
    a.events.clear();

    // Sids beyond the direct table, and a ping that is echoed.
    RawClient raw(port);
    // After this login the same connection carries a ping, a data message and a command with no
    // meaning. Each is sent as its own frame.
    raw.send_frame(login(0x7fffffffu, 1, now, "shared"));
    raw.send_frame(head(NOTIFY_CMD_PING, 0) + "\x01\x02\x03\x04");
    raw.send_frame(head(NOTIFY_CMD_DATA, 9) + "big sid");
    raw.send_frame(head(0x7000, 0));
    ASSERT_TRUE(pump_until(
        {&a}, [&] { return a.has(NOTIFY_EVT_DATA) && raw.frames().size() >= 2; }, [&] { raw.poll_in(); }));
    Event d = a.take(NOTIFY_EVT_DATA);
    EXPECT_EQ(d.w, 0x7fffffff);
    // The data head's word reaches the event as l.
    EXPECT_EQ(d.l, 9);
    EXPECT_EQ(d.data, "big sid");
    std::vector<std::string> f = raw.frames();
    EXPECT_EQ(f[0], head(NOTIFY_CMD_LOGIN_REPLY, 0));
    // The pong echoes the ping's 4 payload bytes unchanged.
    EXPECT_EQ(f[1], head(NOTIFY_CMD_PONG, 0) + "\x01\x02\x03\x04");
    EXPECT_FALSE(raw.closed) << "an unknown command is ignored";
    // The reason 4321 given here is carried as word 1 of the closed event.
    EXPECT_EQ(async_notify_drop_sid(a.m, 0x7fffffff, 1, 4321), 0);
    ASSERT_TRUE(pump_until(
        {&a}, [&] { return a.has(NOTIFY_EVT_CLOSED_IN); }, [&] { raw.poll_in(); }));
    EXPECT_EQ(a.take(NOTIFY_EVT_CLOSED_IN).word(1), 4321);
}

}  // namespace
