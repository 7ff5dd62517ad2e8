// Proxy connector through Debian's real proxies (tinyproxy, microsocks,
// dante) to a Python echo server on loopback, and against scripted Python
// fakes for the answers real proxies do not give: refusals, replies in
// pieces, replies longer than the work area, SOCKS5 bound addresses that
// are not IPv4.
#include "system/inetcode.h"
#include "system/inetbase.h"
#include "system/inetsock.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/select.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/temp_dir.h"
#include "common/wait_until.h"
#include "common/free_port.h"

namespace {

struct sockaddr_in loopback(int port)
{
    struct sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Probes with a blocking TCP connect. The socket is closed whatever the result, so each call uses
// one short-lived connection.
bool accepts(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = loopback(port);
    bool ok = connect(fd, (struct sockaddr*)&a, sizeof(a)) == 0;
    close(fd);
    return ok;
}

// A Python peer of proxy_peer.py.
class Peer {
public:
    // Runs proxy_peer.py in the given mode and reads two integers from its output: the port it
    // listens on, then its pid. If popen fails or the two numbers do not parse, port_ stays -1,
    // which callers catch with ASSERT_GT(port(), 0).
    explicit Peer(const std::string& mode)
    {
        std::string cmd =
            std::string(CG_PYTHON3 " ") + CG_SOURCE_DIR + "/tests/module/redorez/system/proxy_peer.py " + mode;
        pipe_ = popen(cmd.c_str(), "r");
        if (pipe_ == nullptr || fscanf(pipe_, "%d %d", &port_, &pid_) != 2) port_ = -1;
    }
    ~Peer()
    {
        // SIGTERM goes to the pid the script reported, not to the popen shell. pclose then waits
        // for the command to end.
        if (pid_ > 0 && pipe_) kill(pid_, SIGTERM);
        if (pipe_) pclose(pipe_);
    }
    // The hex of what a fake received, once it is done.
    std::string received()
    {
        // Reads the next whitespace-delimited token, capped at 4095 characters. It blocks until
        // the peer writes it, and returns an empty string at end of input or without a pipe.
        char line[4096] = "";
        if (pipe_ == nullptr || fscanf(pipe_, "%4095s", line) != 1) return "";
        return line;
    }
    int port() const { return port_; }

private:
    FILE* pipe_ = nullptr;
    int port_ = -1;
    int pid_ = -1;
};

// A proxy program run in the foreground, ended by the test.
class Daemon {
public:
    explicit Daemon(std::vector<std::string> argv)
    {
        // The child sends stdout and stderr to /dev/null and execs argv[0] through PATH. It exits
        // with 127 if exec fails, so a missing program shows up as an early exit in ready(). If
        // fork fails, pid_ is -1 and the destructor does nothing.
        pid_ = fork();
        if (pid_ == 0) {
            std::vector<char*> args;
            // The char pointers point into the child's copy of argv, which stays alive until
            // execvp replaces the process.
            for (auto& a : argv) args.push_back(&a[0]);
            args.push_back(nullptr);
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            execvp(args[0], args.data());
            _exit(127);
        }
    }
    ~Daemon()
    {
        if (pid_ > 0) {
            // Waits up to 100 rounds of 20 ms for the child to exit after SIGTERM. Only then does
            // it escalate to SIGKILL with a blocking reap, so no zombie outlives the test.
            kill(pid_, SIGTERM);
            for (int i = 0; i < 100; i++) {
                if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
                usleep(20000);
            }
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    // Waits, bounded, until the port takes connections.
    bool ready(int port)
    {
        // Each round first tries a connection. Only when that fails does it check whether the
        // proxy has already exited, for example from a bad config or a port taken in the meantime.
        bool ended = false;
        const bool up = wait_until(
            [&] {
                if (accepts(port)) return true;
                ended = waitpid(pid_, nullptr, WNOHANG) == pid_;
                return ended;
            },
            kWaitBound, std::chrono::milliseconds(20));
        // The child was already reaped, so the pid is cleared; otherwise the destructor would
        // signal a pid that may belong to another process.
        if (ended) pid_ = -1;
        return up && !ended;
    }

private:
    pid_t pid_ = -1;
};

// One connector on a fresh non-blocking socket, stepped until it ends.
struct Attempt {
    int fd = -1;
    proxy_connector pc;
    int result = 0;
    // Returns from proxy_connector_init are ignored here. When init fails, the later run() sees
    // step return -1, as Base64AndCredentialLimits shows.
    Attempt(int type, int target_port, int proxy_port, const char* user = nullptr, const char* pass = nullptr)
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        isocket_enable(fd, ISOCK_NOBLOCK);
        struct sockaddr_in t = loopback(target_port), p = loopback(proxy_port);
        proxy_connector_init(&pc, fd, type, (struct sockaddr*)&t, (struct sockaddr*)&p, user, pass);
    }
    ~Attempt()
    {
        if (fd >= 0) close(fd);
    }
    int run()
    {
        // Steps until the connector answers nonzero (1 connected, -1 failed) or the bound passes,
        // sleeping 5 between tries. A return of 0 therefore means the bound was reached.
        IUINT64 end = iclock64() + IUINT64(kWaitBound.count());
        while ((result = proxy_connector_step(&pc)) == 0 && iclock64() < end) isleep(5);
        return result;
    }
    // Bytes the socket delivers next (bounded wait).
    std::string read(size_t n)
    {
        // Polls in 50 ms slices, and a recv with nothing ready simply retries. An orderly close
        // ends the loop early, so the result can be shorter than n.
        std::string out;
        IUINT64 end = iclock64() + IUINT64(kWaitBound.count());
        while (out.size() < n && iclock64() < end) {
            struct pollfd p = {fd, POLLIN, 0};
            poll(&p, 1, 50);
            char buf[256];
            ssize_t r = recv(fd, buf, std::min(sizeof(buf), n - out.size()), 0);
            if (r > 0) out.append(buf, (size_t)r);
            if (r == 0) break;
        }
        return out;
    }
    bool echo(const std::string& msg)
    {
        // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE. A partial send counts as failure.
        if (send(fd, msg.data(), msg.size(), MSG_NOSIGNAL) != (ssize_t)msg.size()) return false;
        return read(msg.size()) == msg;
    }
};

TEST(ProxyConnector, Base64AndCredentialLimits)
{
    // Sixteen bytes hold the twelve characters of the longest expected encoding plus its
    // terminator.
    char out[16];
    proxy_base64((const unsigned char*)"user:pw", out, 7);
    EXPECT_STREQ("dXNlcjpwdw==", out);
    proxy_base64((const unsigned char*)"ab", out, 2);
    EXPECT_STREQ("YWI=", out);
    proxy_connector pc;
    struct sockaddr_in t = loopback(1), p = loopback(2);
    // Credentials of 255 bytes are accepted and 256 bytes refused, for the user and for the
    // password alike. A socket of -1 is enough, because init succeeds with it.
    std::string longest(255, 'u'), too_long(256, 'u');
    for (int type : {PROXY_TYPE_HTTP, PROXY_TYPE_SOCKS5}) {
        EXPECT_EQ(0,
                  proxy_connector_init(&pc, -1, type, (sockaddr*)&t, (sockaddr*)&p, longest.c_str(), longest.c_str()));
        EXPECT_EQ(-1, proxy_connector_init(&pc, -1, type, (sockaddr*)&t, (sockaddr*)&p, too_long.c_str(), "pw"));
        // After a failed init, the first step already reports failure.
        EXPECT_EQ(-1, proxy_connector_step(&pc));
        EXPECT_EQ(-1, proxy_connector_init(&pc, -1, type, (sockaddr*)&t, (sockaddr*)&p, "u", too_long.c_str()));
    }
}

TEST(ProxyConnector, DirectAndRefused)
{
    Peer echo("echo");
    ASSERT_GT(echo.port(), 0);
    // A direct connection goes straight to the target; the proxy port 0 is never used.
    Attempt direct(PROXY_TYPE_DIRECT, echo.port(), 0);
    ASSERT_EQ(1, direct.run());
    EXPECT_TRUE(direct.echo("direct"));
    // a descriptor above select's FD_SETSIZE works as well
    Attempt high(PROXY_TYPE_DIRECT, echo.port(), 0);
    // F_DUPFD picks the lowest free descriptor at or above FD_SETSIZE + 10. The connector keeps
    // its own copy in pc.fd, so both must be updated. If the descriptor limit forbids one that
    // high, this check is skipped.
    int moved = fcntl(high.fd, F_DUPFD, FD_SETSIZE + 10);
    if (moved >= 0) {
        close(high.fd);
        high.fd = moved;
        high.pc.fd = moved;
        ASSERT_EQ(1, high.run());
        EXPECT_TRUE(high.echo("high"));
    }
    // Nothing listens on a freshly chosen free port, so the connection to the proxy itself is
    // refused. Error code 2 is what that gives.
    Attempt refused(PROXY_TYPE_SOCKS5, 9, free_loopback_port(SOCK_STREAM));
    EXPECT_EQ(-1, refused.run());
    EXPECT_EQ(2, refused.pc.errorcode);
}

// Scripted answers: the error each gives, and the bytes the connector sent.
TEST(ProxyConnector, ScriptedProxyAnswers)
{
    // One row per script of the fake, in the order the fake plays them. result and error are the
    // expected run() value and pc.errorcode.
    struct Row {
        const char* mode;
        int type;
        const char* user;
        int result;
        int error;
        const char* sent;  // hex the fake received; nullptr: not checked
        const char* tail;  // bytes the socket must deliver next
    } rows[] = {
        {"http-407", PROXY_TYPE_HTTP, "u", -1, 11, nullptr, nullptr},
        {"http-pieces", PROXY_TYPE_HTTP, nullptr, 1, 0, nullptr, "tail"},
        {"http-oversize", PROXY_TYPE_HTTP, nullptr, -1, 10, nullptr, nullptr},
        {"socks4-reject", PROXY_TYPE_SOCKS4, nullptr, -1, 21,
         "04010009"
         "7f000001"
         "00",
         nullptr},
        {"socks5-255", PROXY_TYPE_SOCKS5, nullptr, -1, 32, "050100", nullptr},
        {"socks5-auth-refused", PROXY_TYPE_SOCKS5, "us", -1, 42,
         "05020002"
         "01027573027077",
         nullptr},
        {"socks5-domain", PROXY_TYPE_SOCKS5, nullptr, 1, 0,
         "050100"
         "0501000309"
         "3132372e302e302e31"
         "0009",
         "tail"},
        {"socks5-ipv6", PROXY_TYPE_SOCKS5, nullptr, 1, 0, nullptr, "tail"},
        {"socks5-oversize", PROXY_TYPE_SOCKS5, nullptr, -1, 52, nullptr, nullptr},
    };
    std::string scripts;
    for (const Row& r : rows) scripts += std::string(scripts.empty() ? "" : ",") + r.mode;
    // All modes go to one fake as a comma-separated list, one per connection, in row order. The
    // extra http-407 at the end serves the credential check after the loop.
    scripts += ",http-407";
    Peer fake(scripts);
    ASSERT_GT(fake.port(), 0);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.mode);
        Attempt a(r.type, 9, fake.port(), r.user, r.user ? "pw" : nullptr);
        EXPECT_EQ(r.result, a.run());
        EXPECT_EQ(r.error, a.pc.errorcode);
        // The offset must stay inside the work area even when a reply is longer than it.
        EXPECT_LE(a.pc.offset, PROXY_AREA_SIZE - 1);
        if (r.tail) {
            // Bytes the fake sent after its reply must still be on the socket. This proves the
            // connector consumed exactly the reply and nothing after it.
            EXPECT_EQ(r.tail, a.read(strlen(r.tail)));
        }
        // The socket is closed first so the fake can finish and print what it received. Setting fd
        // to -1 keeps the destructor from closing the descriptor a second time.
        close(a.fd);
        a.fd = -1;
        std::string sent = fake.received();
        if (r.sent) {
            EXPECT_EQ(r.sent, sent);
        }
    }
    // the request of a failed HTTP attempt carries the Basic credentials
    Attempt a(PROXY_TYPE_HTTP, 9, fake.port(), "user", "pw");
    EXPECT_EQ(-1, a.run());
    // dXNlcjpwdw== is the encoding of user:pw checked in Base64AndCredentialLimits.
    std::string want = "CONNECT 127.0.0.1:9 HTTP/1.0\r\nProxy-Authorization: Basic dXNlcjpwdw==\r\n\r\n";
    std::string hex;
    for (unsigned char ch : want) {
        char b[3];
        // Two lowercase hex digits per byte, the same form as the sent column of the rows.
        snprintf(b, sizeof(b), "%02x", ch);
        hex += b;
    }
    EXPECT_EQ(hex, fake.received());
}

class RealProxies : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Each test gets its own echo peer as the target behind the proxy. An ASSERT failure in
        // SetUp stops the test body from running.
        echo_ = std::make_unique<Peer>("echo");
        ASSERT_GT(echo_->port(), 0);
    }
    bool installed(const char* program)
    {
        // command -v exits with 0 only when the shell finds the program.
        return system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
    }
    std::unique_ptr<Peer> echo_;
    TempDir dir_{"cg_proxy"};
};

TEST_F(RealProxies, TinyproxyConnectWithBasicAuth)
{
    if (!installed("tinyproxy")) GTEST_SKIP() << "tinyproxy not installed (scripts/install-deps.sh --tests)";
    int port = free_loopback_port(SOCK_STREAM);
    // tinyproxy listens only on loopback and requires Basic credentials user:secret. With -d it
    // stays in the foreground, so the Daemon pid is the proxy itself.
    std::string conf = dir_.Write("tinyproxy.conf", "Port " + std::to_string(port) +
                                                        "\nListen 127.0.0.1\nTimeout 10\nMaxClients 8\n"
                                                        "Allow 127.0.0.1\nBasicAuth user secret\nLogLevel Critical\n");
    Daemon proxy({"tinyproxy", "-d", "-c", conf});
    ASSERT_TRUE(proxy.ready(port));
    Attempt good(PROXY_TYPE_HTTP, echo_->port(), port, "user", "secret");
    ASSERT_EQ(1, good.run()) << good.pc.errorcode;
    EXPECT_TRUE(good.echo("through tinyproxy"));
    Attempt bad(PROXY_TYPE_HTTP, echo_->port(), port, "user", "wrong");
    EXPECT_EQ(-1, bad.run());
    // A wrong password gives the same error code 11 as the scripted 407 refusal.
    EXPECT_EQ(11, bad.pc.errorcode);
}

TEST_F(RealProxies, MicrosocksSocks5WithUserAndPassword)
{
    if (!installed("microsocks")) GTEST_SKIP() << "microsocks not installed (scripts/install-deps.sh --tests)";
    int port = free_loopback_port(SOCK_STREAM);
    // microsocks is started with a user and password. An attempt without credentials therefore
    // fails with 32, as the scripted socks5-255 answer does.
    Daemon proxy({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port), "-u", "user", "-P", "secret"});
    ASSERT_TRUE(proxy.ready(port));
    Attempt good(PROXY_TYPE_SOCKS5, echo_->port(), port, "user", "secret");
    ASSERT_EQ(1, good.run()) << good.pc.errorcode;
    EXPECT_TRUE(good.echo("through microsocks"));
    Attempt bad(PROXY_TYPE_SOCKS5, echo_->port(), port, "user", "wrong");
    EXPECT_EQ(-1, bad.run());
    EXPECT_EQ(42, bad.pc.errorcode);
    Attempt none(PROXY_TYPE_SOCKS5, echo_->port(), port);
    EXPECT_EQ(-1, none.run());
    EXPECT_EQ(32, none.pc.errorcode);
}

TEST_F(RealProxies, DanteSocks4AndSocks5)
{
    if (!installed("danted")) GTEST_SKIP() << "dante-server not installed (scripts/install-deps.sh --tests)";
    int port = free_loopback_port(SOCK_STREAM);
    std::string conf = dir_.Write("danted.conf",
                                  "logoutput: stderr\n"
                                  "internal: 127.0.0.1 port = " +
                                      std::to_string(port) +
                                      "\n"
                                      "external: 127.0.0.1\n"
                                      "socksmethod: none\nclientmethod: none\n"
                                      "user.privileged: root\nuser.unprivileged: nobody\n"
                                      "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                                      "socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 }\n"
                                      "socks block { from: 0.0.0.0/0 to: 0.0.0.0/0 }\n");
    // -N 1 runs a single process. The pid file goes into the temp dir, so nothing is written
    // outside it.
    Daemon proxy({"danted", "-f", conf, "-N", "1", "-p", dir_.file("danted.pid")});
    ASSERT_TRUE(proxy.ready(port));
    for (int type : {PROXY_TYPE_SOCKS4, PROXY_TYPE_SOCKS5}) {
        SCOPED_TRACE(type);
        Attempt a(type, echo_->port(), port);
        ASSERT_EQ(1, a.run()) << a.pc.errorcode;
        EXPECT_TRUE(a.echo("through dante"));
    }
    // a target the rules block is refused
    int blocked_port = echo_->port();
    Attempt blocked(PROXY_TYPE_SOCKS4, blocked_port, port);
    struct sockaddr_in t = loopback(blocked_port), p = loopback(port);
    t.sin_addr.s_addr = inet_addr("10.255.255.1");
    proxy_connector_init(&blocked.pc, blocked.fd, PROXY_TYPE_SOCKS4, (sockaddr*)&t, (sockaddr*)&p, nullptr, nullptr);
    EXPECT_EQ(-1, blocked.run());
    EXPECT_EQ(21, blocked.pc.errorcode);
}

}  // namespace
