// Socket wrappers and addresses: text conversion against glibc, address
// construction and comparison, UDP options, and real exchanges with an
// independent Python peer on 127.0.0.1 and ::1.
#include "system/inetsock.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// A failed format gives "<null>", so the comparison shows a mismatch instead of building a string
// from a null pointer.
std::string ntop6(const unsigned char* b)
{
    char text[64];
    const char* r = isocket_ntop(AF_INET6, b, text, sizeof(text));
    return r ? std::string(r) : std::string("<null>");
}

std::string glibc_ntop6(const unsigned char* b)
{
    char text[INET6_ADDRSTRLEN];
    return inet_ntop(AF_INET6, b, text, sizeof(text));
}

// Counts the entries of /proc/self/fd. That count includes "." and ".." and the descriptor of the
// listing itself, but only differences are compared, so those extras cancel.
int open_fd_count()
{
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (d && readdir(d)) n++;
    if (d) closedir(d);
    return n;
}

// Runs the Python peer and reads the port it bound.
struct Peer {
    FILE* pipe = nullptr;
    int port = 0;
    Peer(const char* mode, const char* host)
    {
        std::string cmd = std::string(CG_PYTHON3 " ") + CG_SOURCE_DIR + "/tests/module/redorez/system/inet_peer.py " +
                          mode + " " + host;
        pipe = popen(cmd.c_str(), "r");
        if (pipe && fscanf(pipe, "%d", &port) != 1) port = 0;
    }
    // Returns the peer's exit status from pclose and clears the pipe, so the destructor does not
    // close it a second time.
    int wait()
    {
        int st = pipe ? pclose(pipe) : -1;
        pipe = nullptr;
        return st;
    }
    ~Peer()
    {
        if (pipe) pclose(pipe);
    }
};

}  // namespace

// Every address must format exactly as glibc formats it. Both parsers must then turn that text
// back into the same 16 bytes.
TEST(InetText, Ipv6FormattingMatchesGlibcOnTableAndRandomAddresses)
{
    std::vector<std::vector<unsigned>> table = {
        {0, 0, 0, 0, 0, 0xffff, 0x0102, 0x0304},
        {1, 0, 0, 2, 0, 0, 0, 3},
        {0, 0, 0, 0, 0, 0, 0, 0},
        {0, 0, 0, 0, 0, 0, 0, 1},
        {1, 0, 0, 0, 0, 0, 0, 0},
        {0, 0, 0, 0, 0, 0, 0x0102, 0x0304},
        {0, 0, 0, 0, 0, 0xfffe, 1, 2},
        {0x2001, 0xdb8, 0, 1, 0, 0, 0, 1},
        {0xfe80, 0, 0, 0, 0, 0, 0, 0},
        {1, 2, 3, 4, 5, 6, 7, 8},
        {1, 0, 3, 0, 5, 0, 7, 0},
        {0, 1, 0, 0, 0, 0, 0, 0},
    };
    std::mt19937 rng(4242);
    for (int i = 0; i < 2000; i++) {
        std::vector<unsigned> w(8);
        for (auto& x : w) {
            // many zero groups so that every run shape shows up
            unsigned pick = rng() % 4;
            // Half the groups are zero, a quarter are full 16-bit values and a quarter are small.
            // This yields zero runs of every length, and groups with and without leading zeros.
            x = pick < 2 ? 0 : pick == 2 ? (rng() & 0xffff) : (rng() & 0xf);
        }
        // One address in eight gets the ::ffff:0:0/96 prefix, which glibc writes with a dotted
        // IPv4 tail.
        if (rng() % 8 == 0) {
            for (int k = 0; k < 5; k++) w[k] = 0;
            w[5] = 0xffff;
        }
        table.push_back(w);
    }
    for (const auto& w : table) {
        unsigned char b[16], back[16], glibc_back[16];
        for (int k = 0; k < 8; k++) {
            // Each 16-bit group is stored high byte first, as on the wire.
            b[2 * k] = w[k] >> 8;
            b[2 * k + 1] = w[k] & 0xff;
        }
        std::string ours = ntop6(b);
        ASSERT_EQ(ours, glibc_ntop6(b));
        ASSERT_EQ(isocket_pton(AF_INET6, ours.c_str(), back), 0) << ours;
        ASSERT_EQ(0, memcmp(back, b, 16)) << ours;
        ASSERT_EQ(1, inet_pton(AF_INET6, ours.c_str(), glibc_back));
        ASSERT_EQ(0, memcmp(glibc_back, b, 16)) << ours;
    }
}

TEST(InetText, ParsingAcceptsAndRefusesLikeTheRules)
{
    struct Case {
        int family;
        const char* text;
        bool ok;
    };
    // IPv4 text may be followed by a space or tab and more text, but not by other characters. Hex
    // and leading zeros are refused.
    const Case cases[] = {
        {AF_INET, "1.2.3.4", true},
        {AF_INET, "255.255.255.255", true},
        {AF_INET, "1.2.3.4 and more", true},
        {AF_INET, "1.2.3.4\tx", true},
        {AF_INET, "1.2.3", false},
        {AF_INET, "1.2.3.256", false},
        {AF_INET, "0x1.2.3.4", false},
        {AF_INET, "1.2.3.4.5", false},
        {AF_INET, "1..2.3", false},
        {AF_INET, "", false},
        {AF_INET, "01.2.3.4", false},
        {AF_INET, "1.2.3.4x", false},
        {AF_INET, "-1.2.3.4", false},
        {AF_INET6, "::", true},
        {AF_INET6, "::1", true},
        {AF_INET6, "1::", true},
        {AF_INET6, "FE80::AbCd", true},
        {AF_INET6, "::ffff:1.2.3.4", true},
        {AF_INET6, "1:2:3:4:5:6:1.2.3.4", true},
        {AF_INET6, "1:2:3:4:5:6:7:8", true},
        {-6, "1:2:3:4:5:6:7::", true},
        {AF_INET6, ":1::2", false},
        {AF_INET6, "1::2:", false},
        {AF_INET6, "1::2::3", false},
        {AF_INET6, "12345::", false},
        {AF_INET6, "1:2:3:4:5:6:7:8:9", false},
        {AF_INET6, "1:2:3:4:5:6:7", false},
        {AF_INET6, "1:2:3:4::5:6:7:8", false},
        {AF_INET6, "g::", false},
        {AF_INET6, "::1.2.3", false},
        {AF_INET6, "1:2:3:4:5:6:7:1.2.3.4", false},
        {AF_INET6, "", false},
    };
    for (const auto& c : cases) {
        unsigned char out[16];
        EXPECT_EQ(isocket_pton(c.family, c.text, out), c.ok ? 0 : -1) << c.text;
        if (c.ok && c.family == AF_INET) {
            unsigned char ref[4];
            // glibc takes only the address itself, so the reference parses the text before the
            // first space or tab.
            std::string head(c.text, strcspn(c.text, " \t"));
            ASSERT_EQ(1, inet_pton(AF_INET, head.c_str(), ref));
            EXPECT_EQ(0, memcmp(out, ref, 4)) << c.text;
        }
    }
    unsigned char out[16];
    errno = 0;
    // A family other than IPv4 or IPv6 fails with EAFNOSUPPORT.
    EXPECT_EQ(isocket_pton(AF_UNIX, "1.2.3.4", out), -1);
    EXPECT_EQ(errno, EAFNOSUPPORT);

    const unsigned char v4[4] = {10, 0, 0, 200};
    char text[32];
    EXPECT_STREQ(isocket_ntop(AF_INET, v4, text, sizeof(text)), "10.0.0.200");
    errno = 0;
    EXPECT_EQ(isocket_ntop(AF_INET, v4, text, 10), nullptr);  // needs 11 with the NUL
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_STREQ(isocket_ntop(AF_INET, v4, text, 11), "10.0.0.200");
}

TEST(InetAddr, MakeStringCompareAndFailures)
{
    iposix_addr a, b;
    // Family -1 takes the family from the text: "::1" yields an IPv6 address.
    EXPECT_EQ(iposix_addr_make(&a, -1, "::1", 80), 0);
    EXPECT_EQ(iposix_addr_family(&a), AF_INET6);
    EXPECT_STREQ(iposix_addr_str(&a, nullptr), "[::1]:80");
    // 28 is the size of sockaddr_in6.
    EXPECT_EQ(iposix_addr_size(&a), 28);

    EXPECT_EQ(iposix_addr_make(&a, AF_INET, "10.0.0.2", 80), 0);
    EXPECT_EQ(iposix_addr_make(&b, AF_INET, "10.0.0.1", 90), 0);
    // Addresses that differ give 2 or -2. When only the port differs the result is -1, and an IPv4
    // address against an IPv6 one gives -3.
    EXPECT_EQ(iposix_addr_compare(&a, &b), 2);
    EXPECT_EQ(iposix_addr_compare(&b, &a), -2);
    iposix_addr_make(&b, AF_INET, "10.0.0.2", 90);
    EXPECT_EQ(iposix_addr_compare(&a, &b), -1);
    iposix_addr_make(&b, -1, "::1", 80);
    EXPECT_EQ(iposix_addr_compare(&a, &b), -3);
    iposix_addr_make(&a, -1, "1::", 80);
    iposix_addr_make(&b, -1, "::2", 80);
    EXPECT_EQ(iposix_addr_compare(&a, &b), 2);  // high half decides first
    EXPECT_STREQ(iposix_addr_str(&a, nullptr), "[1::]:80");
    EXPECT_STREQ(iposix_addr_str(&b, nullptr), "[::2]:80");

    // a host name from the local hosts file
    EXPECT_EQ(iposix_addr_make(&a, AF_INET, "localhost", 7), 0);
    EXPECT_STREQ(iposix_addr_str(&a, nullptr), "127.0.0.1:7");

    // bad text must fail, and must not leave a usable-looking address
    const char* bad[] = {"1.2.3.999", "1.2.3", "256.1.1.1", "", "1:2:3:4:5:6:7:8:9", ":1::"};
    for (const char* text : bad) {
        // Each bad text must fail both through the address builder and when it is set into a plain
        // sockaddr_in.
        EXPECT_LT(iposix_addr_make(&a, -1, text, 80), 0) << text;
        sockaddr_in sin{};
        EXPECT_LT(isockaddr_set_ip_text(reinterpret_cast<sockaddr*>(&sin), text), 0) << text;
    }
    EXPECT_EQ(isockaddr_make_text(nullptr, "1.2.3.999", 5), nullptr);
    sockaddr* made = isockaddr_make_text(nullptr, "192.168.1.20", 5000);
    ASSERT_NE(made, nullptr);
    EXPECT_STREQ(isockaddr_str(made, nullptr), "192.168.1.20:5000");
    // The address comes back in host order: 192, 168, 1, 20 are the bytes C0, A8, 01, 14.
    EXPECT_EQ(isockaddr_get_ip(made), 0xC0A80114ul);

    // isockaddr_cmp: address first (+-10), then port (+-1)
    sockaddr_in x{}, y{};
    // isockaddr_make takes the IPv4 address as a host-order number: 0x0A000002 is 10.0.0.2.
    isockaddr_make(reinterpret_cast<sockaddr*>(&x), 0x0A000002, 80);
    isockaddr_make(reinterpret_cast<sockaddr*>(&y), 0x0A000001, 90);
    EXPECT_EQ(isockaddr_cmp(reinterpret_cast<sockaddr*>(&x), reinterpret_cast<sockaddr*>(&y)), 10);
    isockaddr_make(reinterpret_cast<sockaddr*>(&y), 0x0A000002, 90);
    EXPECT_EQ(isockaddr_cmp(reinterpret_cast<sockaddr*>(&x), reinterpret_cast<sockaddr*>(&y)), -1);
    EXPECT_EQ(iposix_addr_version("::1"), 6);
    EXPECT_EQ(iposix_addr_version("1.2.3.4"), 4);
}

TEST(InetAddr, ResolverListAndUnique)
{
    // The four slots are filled by hand: an IPv4, an IPv6, a copy of the first, and an AF_UNIX
    // entry. Unique drops the copy and the entry of the other family and keeps the order.
    iposix_res* res = iposix_res_new(4);
    ASSERT_NE(res, nullptr);
    const unsigned char v4[4] = {1, 2, 3, 4};
    unsigned char v6[16] = {0};
    v6[15] = 1;
    res->family[0] = AF_INET;
    memcpy(res->address[0], v4, 4);
    res->family[1] = AF_INET6;
    memcpy(res->address[1], v6, 16);
    res->family[2] = AF_INET;
    memcpy(res->address[2], v4, 4);
    res->family[3] = AF_UNIX;
    iposix_res_unique(res);
    ASSERT_EQ(res->size, 2);
    EXPECT_EQ(res->family[0], AF_INET);
    EXPECT_EQ(res->family[1], AF_INET6);
    EXPECT_EQ(0, memcmp(res->address[1], v6, 16));
    iposix_res_free(res);

    // Only the first entry is checked, since the hosts file may also map localhost to other
    // addresses.
    res = iposix_res_get("localhost", 4);
    ASSERT_NE(res, nullptr);
    ASSERT_GE(res->size, 1);
    EXPECT_EQ(res->family[0], AF_INET);
    EXPECT_EQ(0, memcmp(res->address[0], "\x7f\x00\x00\x01", 4));
    iposix_res_free(res);
    // An empty name resolves to nothing and gives null.
    EXPECT_EQ(iposix_res_get("", 0), nullptr);
}

TEST(InetSocket, OpenUdpOptionsAreSetBeforeBindAndBusyPortFails)
{
    struct Case {
        int flags;
        int reuseaddr;
        int reuseport;
    };
    const Case cases[] = {
        {0, 1, 0},
        {0x80 | 0x02, 0, 0},
        {0x80 | 0x10, 1, 0},
        {0x80 | 0x08, 0, 1},
    };
    // Each flag set must leave the options as its table row says. Every socket opened with these
    // flags is also non-blocking and close-on-exec.
    for (const auto& c : cases) {
        sockaddr_in sin{};
        isockaddr_make(reinterpret_cast<sockaddr*>(&sin), INADDR_LOOPBACK, 0);
        int fd = isocket_open_udp(reinterpret_cast<sockaddr*>(&sin), 16, c.flags);
        ASSERT_GE(fd, 0);
        int v = -1, len = sizeof(v);
        igetsockopt(fd, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<char*>(&v), &len);
        EXPECT_EQ(v != 0, c.reuseaddr != 0) << c.flags;
        igetsockopt(fd, SOL_SOCKET, SO_REUSEPORT, reinterpret_cast<char*>(&v), &len);
        EXPECT_EQ(v != 0, c.reuseport != 0) << c.flags;
        EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
        EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
        iclose(fd);
    }

    // Two sockets both asking for SO_REUSEPORT may share a port only
    // when the option was on before the first bind.
    sockaddr_in sin{};
    isockaddr_make(reinterpret_cast<sockaddr*>(&sin), INADDR_LOOPBACK, 0);
    // With the two extra bits, the socket stays blocking and is not close-on-exec.
    int a = isocket_open_udp(reinterpret_cast<sockaddr*>(&sin), 16, 0x80 | 0x08 | 0x200 | 0x100);
    ASSERT_GE(a, 0);
    EXPECT_EQ(fcntl(a, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(fcntl(a, F_GETFD) & FD_CLOEXEC, 0);
    int len = sizeof(sin);
    // Reads back the port the kernel picked, so the second socket asks for that same port.
    igetsockname(a, reinterpret_cast<sockaddr*>(&sin), &len);
    int b = isocket_open_udp(reinterpret_cast<sockaddr*>(&sin), 16, 0x80 | 0x08);
    EXPECT_GE(b, 0);
    iclose(b);

    // without reuse the port is busy: -2 and nothing left open
    int before = open_fd_count();
    // The bind fails with -2, and the descriptor count shows the socket it opened was closed
    // again.
    EXPECT_EQ(isocket_open_udp(reinterpret_cast<sockaddr*>(&sin), 16, 0x80), -2);
    EXPECT_EQ(open_fd_count(), before);
    iclose(a);
    // Closing -1 reports success.
    EXPECT_EQ(iclose(-1), 0);
}

class InetExchange : public ::testing::TestWithParam<const char*> {};

TEST_P(InetExchange, UdpEchoWithPythonPeer)
{
    const char* host = GetParam();
    Peer peer("udp-echo", host);
    ASSERT_GT(peer.port, 0);
    iposix_addr local, remote;
    ASSERT_EQ(iposix_addr_make(&local, -1, host, 0), 0);
    // The peer listens on the host it was given, so the same text builds both the local and the
    // remote address.
    ASSERT_EQ(iposix_addr_make(&remote, -1, host, peer.port), 0);
    int fd = isocket_open_udp(&local.sa, iposix_addr_size(&local), 0);
    ASSERT_GE(fd, 0);
    const char msg[] = "hello datagram";
    ASSERT_EQ(isendto(fd, msg, sizeof(msg) - 1, 0, &remote.sa, iposix_addr_size(&remote)), (int)sizeof(msg) - 1);
    ASSERT_EQ(isocket_poll(fd, IPOLL_IN, 10000), IPOLL_IN);
    char buf[256];
    iposix_addr from;
    int fromlen = sizeof(from);
    int n = irecvfrom(fd, buf, sizeof(buf), 0, &from.sa, &fromlen);
    // The peer answers with the datagram after an "echo:" prefix. The source of the answer must
    // equal the peer's address, port included.
    ASSERT_EQ(std::string(buf, n > 0 ? n : 0), "echo:hello datagram");
    EXPECT_EQ(iposix_addr_compare(&from, &remote), 0);
    iclose(fd);
    EXPECT_EQ(peer.wait(), 0);
}

TEST_P(InetExchange, TcpExchangeKeepsBytesReadBeforeTheClose)
{
    const char* host = GetParam();
    Peer peer("tcp-echo", host);
    ASSERT_GT(peer.port, 0);
    iposix_addr remote;
    ASSERT_EQ(iposix_addr_make(&remote, -1, host, peer.port), 0);
    int fd = isocket(iposix_addr_family(&remote), SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    isocket_enable(fd, ISOCK_NOBLOCK);
    isocket_enable(fd, ISOCK_NODELAY);
    // A non-blocking connect may return at once or report EINPROGRESS. Poll for writability, then
    // connect_status gives 1 once it has succeeded.
    int hr = iconnect(fd, &remote.sa, iposix_addr_size(&remote));
    ASSERT_TRUE(hr == 0 || ierrno() == EINPROGRESS);
    ASSERT_NE(isocket_poll(fd, IPOLL_OUT, 10000), 0);
    ASSERT_EQ(isocket_connect_status(fd), 1);
    const char line[] = "ping over tcp\n";
    ASSERT_EQ(isocket_send_all(fd, line, sizeof(line) - 1), (long)sizeof(line) - 1);
    // once the peer has exited its answer and its close are all queued
    EXPECT_EQ(peer.wait(), 0);
    char buf[256];
    // The peer sends its echo, then "tail", then closes. recv_all returns every byte that came
    // before the close.
    long n = isocket_recv_all(fd, buf, sizeof(buf));
    ASSERT_EQ(std::string(buf, n > 0 ? n : 0), "echo:ping over tcp\ntail");
    // Once the close has been read, a further call gives -1.
    EXPECT_EQ(isocket_recv_all(fd, buf, sizeof(buf)), -1);
    iclose(fd);
}

INSTANTIATE_TEST_SUITE_P(Loopback, InetExchange, ::testing::Values("127.0.0.1", "::1"));

TEST(InetSocket, ConnectStatusOfAClosedPortIsAnError)
{
    // a port that was just free: bind, read it, close
    int probe = isocket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    isockaddr_make(reinterpret_cast<sockaddr*>(&sin), INADDR_LOOPBACK, 0);
    ASSERT_EQ(ibind(probe, reinterpret_cast<sockaddr*>(&sin), 0), 0);
    int len = sizeof(sin);
    igetsockname(probe, reinterpret_cast<sockaddr*>(&sin), &len);
    iclose(probe);
    int fd = isocket(AF_INET, SOCK_STREAM, 0);
    isocket_enable(fd, ISOCK_NOBLOCK);
    iconnect(fd, reinterpret_cast<sockaddr*>(&sin), 0);
    isocket_poll(fd, IPOLL_OUT | IPOLL_ERR, 10000);
    // A refused connect gives -1, and so does an invalid descriptor.
    EXPECT_EQ(isocket_connect_status(fd), -1);
    iclose(fd);
    EXPECT_EQ(isocket_connect_status(-1), -1);
}

TEST(InetSocket, LocalPairIsConnectedToItselfAndCarriesData)
{
    int fds[2] = {-1, -1};
    ASSERT_EQ(isocket_local_pair(fds, 1), 0);
    sockaddr_in local{}, peer{};
    int len = sizeof(local);
    igetsockname(fds[0], reinterpret_cast<sockaddr*>(&local), &len);
    len = sizeof(peer);
    igetpeername(fds[1], reinterpret_cast<sockaddr*>(&peer), &len);
    // The local address of fds[0] is the peer address of fds[1], so the two ends are connected to
    // each other.
    EXPECT_EQ(isockaddr_cmp(reinterpret_cast<sockaddr*>(&local), reinterpret_cast<sockaddr*>(&peer)), 0);
    EXPECT_NE(fcntl(fds[1], F_GETFD) & FD_CLOEXEC, 0);
    // Data must flow both ways, one direction after the other.
    ASSERT_EQ(isend(fds[0], "abc", 3, 0), 3);
    char buf[8];
    ASSERT_EQ(isocket_poll(fds[1], IPOLL_IN, 10000), IPOLL_IN);
    EXPECT_EQ(irecv(fds[1], buf, sizeof(buf), 0), 3);
    ASSERT_EQ(isend(fds[1], "xy", 2, 0), 2);
    ASSERT_EQ(isocket_poll(fds[0], IPOLL_IN, 10000), IPOLL_IN);
    EXPECT_EQ(irecv(fds[0], buf, sizeof(buf), 0), 2);
    iclose(fds[0]);
    iclose(fds[1]);
}

TEST(InetSocket, PollManyOverManyDescriptorsAndHangUp)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    std::vector<int> fds(300), masks(300), results(300, -1);
    for (int i = 0; i < 300; i++) {
        // Even slots hold the pipe's read end and odd slots its write end, each polled for input
        // and output.
        fds[i] = (i % 2) ? p[1] : p[0];
        masks[i] = IPOLL_IN | IPOLL_OUT;
    }
    // nothing to read yet: only the write ends are ready
    EXPECT_EQ(isocket_poll_many(fds.data(), masks.data(), results.data(), 300, 0), 150);
    for (int i = 0; i < 300; i++) EXPECT_EQ(results[i], (i % 2) ? IPOLL_OUT : 0);
    // Called with a null buffer, it returns the size a buffer must have: 8 bytes per entry, so
    // 2400 for 300.
    EXPECT_EQ(isocket_poll_many_buf(fds.data(), masks.data(), results.data(), 300, 0, nullptr), 300 * 8);
    ASSERT_EQ(write(p[1], "x", 1), 1);
    // After one byte is written, the read ends report input too, so all 300 entries are ready.
    EXPECT_EQ(isocket_poll_many(fds.data(), masks.data(), results.data(), 300, 0), 300);
    EXPECT_EQ(results[0], IPOLL_IN);
    // a writer that has gone is end of data: reported readable
    char c;
    ASSERT_EQ(read(p[0], &c, 1), 1);
    close(p[1]);
    // With the writer closed, the read end polls readable, because a read there now returns end of
    // data.
    EXPECT_EQ(isocket_poll(p[0], IPOLL_IN, 10000), IPOLL_IN);
    close(p[0]);
}
