// UDP socket: datagrams to and from an independent Python peer on loopback,
// traffic counters, borrowed descriptors and the negative results.
#include "network/SocketUdp.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

using AsyncNet::SocketUdp;

namespace {

// A Python UDP peer that echoes one datagram back with the prefix "echo:".
class EchoPeer {
public:
    explicit EchoPeer(const char* host)
    {
        std::string cmd =
            std::string(CG_PYTHON3 " " CG_SOURCE_DIR "/tests/module/redorez/system/inet_peer.py udp-echo ") + host;
        pipe_ = popen(cmd.c_str(), "r");
        char line[32] = {0};
        if (pipe_ && fgets(line, sizeof(line), pipe_)) port_ = atoi(line);
    }
    ~EchoPeer()
    {
        if (pipe_) pclose(pipe_);
    }
    int port() const { return port_; }

private:
    FILE* pipe_ = nullptr;
    int port_ = 0;
};

void expect_stats(const SocketUdp& s, std::initializer_list<uint64_t> want)
{
    SocketUdp::Stats st;
    s.get_stats(st);
    uint64_t got[] = {st.sent_packets,    st.sent_bytes,     st.sent_wire_bytes, st.recv_packets,     st.recv_bytes,
                      st.recv_wire_bytes, st.failed_packets, st.failed_bytes,    st.failed_wire_bytes};
    int i = 0;
    for (uint64_t w : want) {
        EXPECT_EQ(got[i], w) << "counter " << i;
        i++;
    }
}

TEST(SocketUdp, ExchangesDatagramsWithPythonPeerAndCounts)
{
    for (const char* host : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(host);
        EchoPeer peer(host);
        ASSERT_GT(peer.port(), 0);

        SocketUdp s;
        ASSERT_TRUE(s.open(0, host, false));
        EXPECT_EQ(s.port(), 0);  // the member keeps what open was given
        iposix_addr local;
        s.local_address(local);
        EXPECT_GT(iposix_addr_get_port(&local), 0);
        EXPECT_EQ(iposix_addr_family(&local), host[0] == ':' ? AF_INET6 : AF_INET);

        std::string payload(1000, 'm');
        ASSERT_EQ(s.send(payload.data(), (int)payload.size(), host, peer.port()), 1000);
        ASSERT_EQ(s.poll(IPOLL_IN, 5000), IPOLL_IN);
        char buf[2048];
        std::string ip;
        int port = 0;
        int n = s.recv(buf, sizeof(buf), ip, port);
        ASSERT_EQ(n, 1005);
        EXPECT_EQ(std::string(buf, 5), "echo:");
        EXPECT_EQ(ip, host);
        EXPECT_EQ(port, peer.port());
        expect_stats(s, {1, 1000, 1042, 1, 1005, 1047, 0, 0, 0});

        // nothing pending
        EXPECT_EQ(s.recv(buf, sizeof(buf)), -1);
        EXPECT_EQ(s.poll(IPOLL_IN, 0), 0);
        expect_stats(s, {1, 1000, 1042, 1, 1005, 1047, 0, 0, 0});
        s.close();
        expect_stats(s, {0, 0, 0, 0, 0, 0, 0, 0, 0});
    }
}

TEST(SocketUdp, FailuresAndClosedSocket)
{
    SocketUdp s;
    char buf[16] = {0};
    EXPECT_EQ(s.send(buf, 10, "127.0.0.1", 9), -3);
    EXPECT_EQ(s.recv(buf, sizeof(buf)), -3);
    EXPECT_EQ(s.poll(IPOLL_IN, 0), 0);
    EXPECT_EQ(s.get_buffer(nullptr, nullptr), -1);
    EXPECT_EQ(s.fd(), -1);
    EXPECT_EQ(s.port(), -1);
    expect_stats(s, {0, 0, 0, 0, 0, 0, 0, 0, 0});

    ASSERT_TRUE(s.open(0, "127.0.0.1", false));
    // an IPv6 destination from an IPv4 socket: a failed send is counted
    EXPECT_EQ(s.send(buf, 10, "::1", 9), -2);
    expect_stats(s, {0, 0, 0, 0, 0, 0, 1, 10, 52});

    // the port is taken: open fails and leaves the object closed
    iposix_addr local;
    s.local_address(local);
    SocketUdp other;
    EXPECT_FALSE(other.open(iposix_addr_get_port(&local), "127.0.0.1", false));
    EXPECT_EQ(other.fd(), -1);

    EXPECT_EQ(s.option(46, -1), -1);
    EXPECT_EQ(s.get_option(46), -1);
    EXPECT_EQ(s.set_buffer(256 * 1024, 256 * 1024), 0);
    int snd = 0, rcv = 0;
    EXPECT_EQ(s.get_buffer(&snd, &rcv), 0);
    EXPECT_GT(snd, 0);
    EXPECT_GT(rcv, 0);
}

TEST(SocketUdp, BorrowedDescriptorOutlivesClose)
{
    SocketUdp owner;
    ASSERT_TRUE(owner.open(0, "127.0.0.1", true));
    int fd = owner.fd();
    iposix_addr local;
    owner.local_address(local);

    SocketUdp borrower;
    ASSERT_TRUE(borrower.assign(fd, false));
    EXPECT_EQ(borrower.port(), iposix_addr_get_port(&local));
    // a datagram to itself through the borrowed descriptor
    ASSERT_EQ(borrower.send("ping", 4, local), 4);
    char buf[8];
    iposix_addr from;
    ASSERT_EQ(borrower.recv(buf, sizeof(buf), &from), 4);
    EXPECT_EQ(iposix_addr_compare(&from, &local), 0);
    borrower.close();
    EXPECT_NE(fcntl(fd, F_GETFD), -1);  // still open

    SocketUdp taker;
    ASSERT_TRUE(taker.assign(dup(fd), true));
    int taken = taker.fd();
    taker.close();
    EXPECT_EQ(fcntl(taken, F_GETFD), -1);  // owned: closed with the object
}

// Both receive forms mark a datagram too long for its slot, so that no
// caller takes it in part: the batch read (with the whole length where it
// is Linux's recvmmsg) and the one-at-a-time form (with what the slot took).
TEST(SocketUdp, RecvManyReadsABatchAndMarksWhatWasCut)
{
    struct Form {
        const char* name;
        int (SocketUdp::*receive)(SocketUdp::Datagram*, int);
        int longSize;  // the size the cut datagram is reported at
    };
#if defined(__linux__) && !defined(CG_POSIX_FORMS)
    constexpr int kBatchLongSize = 150;
#else
    constexpr int kBatchLongSize = 100;
#endif
    const Form forms[] = {{"recv_many", &SocketUdp::recv_many, kBatchLongSize},
                          {"recv_each", &SocketUdp::recv_each, 100}};
    for (const Form& form : forms) {
        SCOPED_TRACE(form.name);
        SocketUdp s, peer;
        ASSERT_TRUE(s.open(0, "127.0.0.1", false));
        ASSERT_TRUE(peer.open(0, "127.0.0.1", false));
        iposix_addr to, from_peer;
        s.local_address(to);
        peer.local_address(from_peer);
        SocketUdp::Datagram list[3];
        char buffers[3][100];
        for (int i = 0; i < 3; i++) {
            list[i].data = buffers[i];
            list[i].capacity = sizeof buffers[i];
        }
        EXPECT_EQ((s.*form.receive)(list, 3), -1);  // nothing pending

        // a batch: one too long for its slot, cut and marked
        const std::string sent[] = {"first", std::string(150, 'L'), "third"};
        for (const std::string& d : sent) ASSERT_EQ(peer.send(d.data(), (int)d.size(), to), (int)d.size());
        ASSERT_EQ(s.poll(IPOLL_IN, 5000), IPOLL_IN);
        int n = 0;
        for (int tries = 0; tries < 1000 && n < 3; tries++) {
            int got = (s.*form.receive)(list + n, 3 - n);
            if (got > 0) n += got;
        }
        ASSERT_EQ(n, 3);
        const int sizes[] = {5, form.longSize, 5};
        const bool cut[] = {false, true, false};
        for (int i = 0; i < 3; i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ(list[i].size, sizes[i]);
            EXPECT_EQ(list[i].truncated, cut[i]);
            EXPECT_EQ(std::string(buffers[i], (size_t)std::min(sizes[i], 100)), sent[i].substr(0, 100));
            EXPECT_EQ(iposix_addr_compare(&list[i].from, &from_peer), 0);
        }
        const uint64_t bytes = 10 + (uint64_t)form.longSize;
        expect_stats(s, {0, 0, 0, 3, bytes, bytes + 3 * 42, 0, 0, 0});
        s.close();
        EXPECT_EQ((s.*form.receive)(list, 3), -3);
    }
}

}  // namespace
