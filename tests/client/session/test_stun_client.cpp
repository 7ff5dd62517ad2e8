// The STUN client against an independent responder on loopback
// (stun_responder.py): the RFC 5769 answer gives 192.0.2.1; answers that
// are short, carry another cookie, id or type, an IPv6 or plain mapped
// address, or an attribute past their end are refused with their code; an
// answer from another port is not taken; silence ends after three
// requests. The waits are the test's: no answer is late and no wait for
// one is early. The answer reader is also run over every cut of a good
// answer.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "common/wait_until.h"
#include "session/base/core_platform.h"
#include "session/base/stun_client.h"
#include "system/cxlog.h"

namespace {

class Responder {
public:
    explicit Responder(const std::string& mode)
    {
        pipe_ = popen(
            ("timeout 60 " CG_PYTHON3 " " CG_SOURCE_DIR "/tests/client/session/stun_responder.py " + mode).c_str(),
            "r");
        const std::string first = Line();
        if (first.rfind("port ", 0) == 0) port = std::stoi(first.substr(5));
    }
    ~Responder() { Requests(); }

    // The requests it received (hex), once it has ended.
    std::vector<std::string> Requests()
    {
        if (pipe_ != nullptr) {
            for (std::string line = Line(); !line.empty(); line = Line())
                if (line.rfind("request ", 0) == 0) requests_.push_back(line.substr(8));
            pclose(pipe_);
            pipe_ = nullptr;
        }
        return requests_;
    }

    int port = 0;

private:
    std::string Line()
    {
        char line[4096];
        if (pipe_ == nullptr || fgets(line, sizeof line, pipe_) == nullptr) return std::string();
        std::string text(line);
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }
    FILE* pipe_ = nullptr;
    std::vector<std::string> requests_;
};

std::string Dotted(uint32_t networkOrder)
{
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &networkOrder, text, sizeof text);
    return text;
}

// Stands in for the client's wait: the first g_quietWaits waits end with
// nothing, as if their time had passed; the rest wait for the responder's
// answer as long as it may take on a loaded machine.
int g_quietWaits = 0;
std::vector<int> g_asked;  // the milliseconds each wait asked for

int FakePoll(pollfd* fds, nfds_t count, int timeoutMs)
{
    g_asked.push_back(timeoutMs);
    if (int(g_asked.size()) <= g_quietWaits) return 0;
    return poll(fds, count, int(kWaitBound.count()));
}

class StunClient : public ::testing::Test {
protected:
    void SetUp() override
    {
        setCoreLogFunction(CXLogInfo);
        stunSetPoll(&FakePoll);
    }
    void TearDown() override
    {
        stunSetPoll(nullptr);
        setCoreLogFunction(nullptr);
    }

    // Runs one query against a responder in the mode; the result, the
    // address (or "unset"), the log and the requests the responder saw.
    struct Outcome {
        int result;
        std::string address;
        std::string log;
        std::vector<std::string> requests;
    };
    Outcome Query(const std::string& mode, int quietWaits = 0)
    {
        Responder responder(mode);
        EXPECT_GT(responder.port, 0) << "stun_responder.py did not start";
        Outcome o = Run(responder.port, quietWaits);
        o.requests = responder.Requests();
        return o;
    }

    // A query to a server that never answers: a socket of the test's own,
    // on which every request the client sent stays queued.
    Outcome QuerySilent()
    {
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof at;
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
        EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length), 0);
        Outcome o = Run(ntohs(at.sin_port), 1000);
        unsigned char datagram[2048];
        for (ssize_t n; (n = recv(fd, datagram, sizeof datagram, MSG_DONTWAIT)) >= 0;) {
            std::string hex;
            for (ssize_t i = 0; i < n; i++) {
                static const char digits[] = "0123456789abcdef";
                hex += digits[datagram[i] >> 4];
                hex += digits[datagram[i] & 15];
            }
            o.requests.push_back(hex);
        }
        close(fd);
        return o;
    }

private:
    Outcome Run(int port, int quietWaits)
    {
        g_quietWaits = quietWaits;
        g_asked.clear();
        Outcome o{};
        uint32_t address = 0xFFFFFFFF;
        o.log = fixtures::captureLog([&] { o.result = stunQueryExternalAddress("127.0.0.1", port, &address); });
        o.address = address == 0xFFFFFFFF ? "unset" : Dotted(address);
        return o;
    }
};

TEST_F(StunClient, AnswersGiveTheAddressOrTheirCode)
{
    struct Case {
        const char* mode;
        int result;
        const char* address;
        const char* log;
    } cases[] = {
        {"vector", 0, "192.0.2.1", nullptr},
        {"old_type", 0, "192.0.2.1", nullptr},
        {"foreign", 0, "192.0.2.1", nullptr},
        {"short", -3, "unset", "STUN message truncated: 19"},
        {"cookie", -3, "unset", "Bad STUN cookie value: 2112a443"},
        {"txid", -3, "unset", "STUN transaction ID mismatch"},
        {"type", -4, "unset", "STUN message type mismatch: 111"},
        {"ipv6", -5, "unset", "STUN address length mismatch: 20"},
        {"bounds", -5, "unset", "STUN attribute out of bounds: 12"},
        {"mapped", -6, "unset", "No XOR mapped address found in STUN response!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        const Outcome o = Query(c.mode);
        EXPECT_EQ(o.result, c.result) << o.log;
        EXPECT_EQ(o.address, c.address);
        if (c.log != nullptr) {
            EXPECT_NE(o.log.find(c.log), std::string::npos) << o.log;
        }
        // One 20-byte binding request: type 1, no attributes, the cookie.
        ASSERT_EQ(o.requests.size(), 1u);
        EXPECT_EQ(o.requests[0].size(), 40u);
        EXPECT_EQ(o.requests[0].substr(0, 16), "000100002112a442");
    }
}

// The request goes out again after 10 and 20 waits of up to 100 ms (1 and
// 2 s) with the same id; 30 waits end the query. A new query draws a new
// id from the system's random source.
TEST_F(StunClient, ResendsThenGivesUpOnSilence)
{
    const Outcome third = Query("third", 20);
    EXPECT_EQ(third.result, 0) << third.log;
    EXPECT_EQ(third.address, "192.0.2.1");
    ASSERT_EQ(third.requests.size(), 3u);
    EXPECT_EQ(std::set<std::string>(third.requests.begin(), third.requests.end()).size(), 1u);

    const Outcome silent = QuerySilent();
    // A wait that found its 100 ms already gone does not ask at all.
    EXPECT_LE(g_asked.size(), 30u);
    for (int ms : g_asked) {
        EXPECT_GT(ms, 0);
        EXPECT_LE(ms, 100);
    }
    EXPECT_EQ(silent.result, -2);
    EXPECT_EQ(silent.address, "unset");
    EXPECT_NE(silent.log.find("No response from STUN server"), std::string::npos) << silent.log;
    ASSERT_EQ(silent.requests.size(), 3u);
    EXPECT_EQ(std::set<std::string>(silent.requests.begin(), silent.requests.end()).size(), 1u);
    EXPECT_NE(silent.requests[0].substr(16), third.requests[0].substr(16));
}

TEST_F(StunClient, UnresolvableServerReportsTheResolver)
{
    uint32_t address = 0;
    const std::string log = fixtures::captureLog([&] { EXPECT_NE(stunQueryExternalAddress("", 3478, &address), 0); });
    EXPECT_NE(log.find("Failed to resolve STUN server"), std::string::npos) << log;
}

// Every cut of a good answer is read inside its bytes (ASan) and refused
// unless the address attribute is whole.
TEST(StunResponse, EveryCutOfAGoodAnswerIsReadInsideItsBytes)
{
    const uint8_t id[12] = {0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};
    const std::vector<uint8_t> good = {0x01, 0x01, 0x00, 0x1c, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01,
                                       0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b,
                                       't',  'e',  's',  't',  ' ',  'v',  'e',  'c',  't',  'o',  'r',  0x20,
                                       0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43};
    for (size_t n = 0; n <= good.size(); ++n) {
        std::vector<uint8_t> cut(good.begin(), good.begin() + long(n));
        uint32_t address = 0;
        const int r = stunParseBindingResponse(cut.data(), n, id, &address);
        if (n == good.size()) {
            EXPECT_EQ(r, 0);
            EXPECT_EQ(Dotted(address), "192.0.2.1");
        } else {
            EXPECT_LT(r, 0) << n;
            EXPECT_EQ(address, 0u) << n;
        }
    }
}

}  // namespace
