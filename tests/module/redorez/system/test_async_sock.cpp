// Framed non-blocking socket over a local socket pair: the bytes each header
// kind puts on the wire and takes off it, the refusals that keep a stream in
// step, and RC4 checked against the openssl tool.
#include "system/async_sock.h"
#include "system/inetsock.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/peer.h"
#include "common/temp_dir.h"

namespace {

std::string hex(const std::string& s)
{
    static const char* d = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

std::string unhex(const char* h)
{
    std::string out;
    for (size_t i = 0; h[i] && h[i + 1]; i += 2) {
        auto v = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
        out += (char)(v(h[i]) * 16 + v(h[i + 1]));
    }
    return out;
}

// One framed socket on one end of a socket pair; the test speaks raw bytes
// on the other end.
class Pair {
public:
    explicit Pair(int header)
    {
        pool_ = imnode_create(8192, 64);
        async_sock_init(&sock, pool_);
        EXPECT_EQ(0, isocket_local_pair(fds_, 1));
        EXPECT_EQ(0, async_sock_assign(&sock, fds_[0], header));
        int fl = fcntl(fds_[1], F_GETFL);
        fcntl(fds_[1], F_SETFL, fl | O_NONBLOCK);
    }
    ~Pair()
    {
        async_sock_destroy(&sock);
        close(fds_[1]);
        imnode_delete(pool_);
    }
    // Everything the socket has sent so far.
    std::string wire()
    {
        EXPECT_EQ(0, async_sock_step(&sock, 2));
        std::string out;
        char buf[65536];
        ssize_t n;
        while ((n = read(fds_[1], buf, sizeof(buf))) > 0) out.append(buf, (size_t)n);
        return out;
    }
    void feed(const std::string& bytes)
    {
        ASSERT_EQ((ssize_t)bytes.size(), write(fds_[1], bytes.data(), bytes.size()));
    }
    int peer() const { return fds_[1]; }
    async_sock sock;

private:
    imnode_pool* pool_;
    int fds_[2] = {-1, -1};
};

std::string take(async_sock* s, long* result)
{
    std::string out(1 << 20, '\0');
    *result = async_sock_recv(s, &out[0], (long)out.size());
    out.resize(*result > 0 ? (size_t)*result : 0);
    return out;
}

TEST(AsyncSock, HeaderBytesOnTheWire)
{
    struct Row {
        int kind;
        int category;
        const char* head;  // hex of the header before the 5-byte payload
    } rows[] = {
        {0, 0, "0700"}, {1, 0, "0007"}, {2, 0, "09000000"},  {3, 0, "00000009"}, {4, 0, "06"},
        {5, 0, "06"},   {6, 0, "0500"}, {7, 0, "0005"},      {8, 0, "05000000"}, {9, 0, "00000005"},
        {10, 0, "05"},  {11, 0, "05"},  {12, 3, "09000003"}, {13, 0, ""},        {14, 0, ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.kind);
        Pair p(r.kind);
        EXPECT_EQ(5, async_sock_send(&p.sock, "hello", 5, r.category));
        EXPECT_EQ(std::string(r.head) + hex("hello"), hex(p.wire()));
        // the same bytes read back as the same message
        if (r.kind != 14) {
            p.feed(unhex(r.head) + "hello");
            ASSERT_EQ(0, async_sock_step(&p.sock, 1));
            long got;
            EXPECT_EQ("hello", take(&p.sock, &got));
        }
    }
}

TEST(AsyncSock, ReceivedFramesAndFramingErrors)
{
    struct Row {
        int kind;
        const char* wire;           // hex fed to the socket
        std::vector<long> results;  // successive recv results
    } rows[] = {
        {6, "0000", {0, -1}},  // empty message
        {0, "0000", {-3}},     // total below the header
        {4, "00", {-3}},
        {12, "05000007aa", {1, -1}},        // category byte ignored
        {0, "0800616263", {-1}},            // incomplete: waits
        {1, "00036100046263", {1, 2, -1}},  // two frames in one read
        {3, "00900001", {-4}},              // 9 MiB announced
        {14, "61620a63", {3, -1}},          // "ab\n" then c is held
        {14, "0a0a", {1, 1, -1}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.wire);
        Pair p(r.kind);
        p.feed(unhex(r.wire));
        ASSERT_EQ(0, async_sock_step(&p.sock, 1));
        for (long want : r.results) {
            long got;
            take(&p.sock, &got);
            EXPECT_EQ(want, got);
        }
    }
}

TEST(AsyncSock, LineHeldAcrossReadsAndSizeQueries)
{
    Pair p(14);
    p.feed("ab\nc");
    ASSERT_EQ(0, async_sock_step(&p.sock, 1));
    EXPECT_EQ(3, async_sock_recv(&p.sock, nullptr, 0));  // size query takes nothing
    char small[2];
    EXPECT_EQ(-2, async_sock_recv(&p.sock, small, 2));
    long got;
    EXPECT_EQ("ab\n", take(&p.sock, &got));
    p.feed("d\n");
    ASSERT_EQ(0, async_sock_step(&p.sock, 1));
    EXPECT_EQ("cd\n", take(&p.sock, &got));
}

TEST(AsyncSock, RawKindHandsOutAtMost16K)
{
    Pair p(13);
    p.feed(std::string(20000, 'x'));
    ASSERT_EQ(0, async_sock_step(&p.sock, 1));
    long got;
    take(&p.sock, &got);
    EXPECT_EQ(16384, got);
    take(&p.sock, &got);
    EXPECT_EQ(3616, got);
    take(&p.sock, &got);
    EXPECT_EQ(-1, got);
}

// A length that does not fit the header is refused, not cut: a cut length
// would make the peer misread every later frame.
TEST(AsyncSock, MessageTooLongForItsHeaderIsRefused)
{
    struct Row {
        int kind;
        long fits;
    } rows[] = {{0, 65533}, {1, 65533}, {4, 254},  {5, 254},          {6, 65535},
                {7, 65535}, {10, 255},  {11, 255}, {12, 0xffffff - 4}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.kind);
        Pair p(r.kind);
        std::string big((size_t)r.fits + 1, 'a');
        EXPECT_EQ(-1, async_sock_send(&p.sock, big.data(), (long)big.size(), 0));
        EXPECT_EQ(0, async_sock_pending(&p.sock));
        EXPECT_EQ(r.fits, async_sock_send(&p.sock, big.data(), r.fits, 0));
    }
}

TEST(AsyncSock, EndlessLineIsCappedAtTheLargestMessage)
{
    Pair p(14);
    p.sock.maxsize = 1000;
    p.feed(std::string(600, 'a'));
    EXPECT_EQ(0, async_sock_step(&p.sock, 1));
    p.feed(std::string(600, 'a'));
    EXPECT_EQ(-4, async_sock_step(&p.sock, 1));
    EXPECT_LE(ims_dsize(&p.sock.linecache), 1000);
}

TEST(AsyncSock, PeerCloseIsMinusOneWithErrorZero)
{
    Pair p(0);
    shutdown(p.peer(), SHUT_WR);
    EXPECT_EQ(-1, async_sock_step(&p.sock, 1));
    EXPECT_EQ(0, p.sock.error);
}

// The RC4 stream of a keyed sender is what openssl makes of the plain frames.
TEST(AsyncSock, KeyedSendMatchesOpenssl)
{
    std::mt19937 rng(7);
    const std::string key = peer::random_bytes(rng, 16);
    Pair p(2);
    async_sock_set_send_key(&p.sock, key.data(), (int)key.size());
    std::string plain;
    for (size_t n : {0u, 1u, 100u, 5000u, 70000u}) {
        std::string msg = peer::random_bytes(rng, n);
        ASSERT_EQ((long)n, async_sock_send(&p.sock, msg.data(), (long)n, 0));
        uint32_t total = (uint32_t)n + 4;
        plain.append(reinterpret_cast<const char*>(&total), 4);
        plain += msg;
    }
    std::string wire;
    for (int i = 0; i < 200 && wire.size() < plain.size(); i++) wire += p.wire();
    TempFile in(plain);
    bool ok = false;
    std::string expect =
        peer::run("openssl enc -rc4 -K " + hex(key) + " -provider legacy -provider default -in " + in.path(), &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(hex(expect), hex(wire));
}

TEST(AsyncSock, BothEndsKeyedDeliverPlainMessages)
{
    imnode_pool* pool = imnode_create(8192, 64);
    int fds[2];
    ASSERT_EQ(0, isocket_local_pair(fds, 1));
    async_sock a, b;
    async_sock_init(&a, pool);
    async_sock_init(&b, pool);
    async_sock_assign(&a, fds[0], 12);
    async_sock_assign(&b, fds[1], 12);
    async_sock_set_send_key(&a, "secret", 6);
    async_sock_set_recv_key(&b, "secret", 6);
    std::vector<std::string> sent = {"one", std::string(40000, 'z'), "", "three"};
    for (auto& m : sent) ASSERT_EQ((long)m.size(), async_sock_send(&a, m.data(), (long)m.size(), 1));
    std::vector<std::string> got;
    for (int i = 0; i < 200 && got.size() < sent.size(); i++) {
        ASSERT_EQ(0, async_sock_step(&a, 2));
        ASSERT_EQ(0, async_sock_step(&b, 1));
        long r;
        std::string m;
        while (m = take(&b, &r), r >= 0) got.push_back(m);
    }
    EXPECT_EQ(sent, got);
    async_sock_destroy(&a);
    async_sock_destroy(&b);
    imnode_delete(pool);
}

// A keyed send leaves the read buffer alone: in the core that buffer holds
// the message being delivered while a filter answers it.
TEST(AsyncSock, KeyedSendLeavesTheReadBufferAlone)
{
    Pair p(0);
    std::string area(16384, 'r');
    p.sock.buffer = &area[0];
    async_sock_set_send_key(&p.sock, "k", 1);
    std::string msg(9000, 'm');
    ASSERT_EQ(9000, async_sock_send(&p.sock, msg.data(), 9000, 0));
    EXPECT_EQ(std::string(16384, 'r'), area);
    p.sock.buffer = p.sock.own_buffer;
}

}  // namespace
