// select notify woken by a real datagram and by another thread; the
// keyed signature against Python's hashlib; hex decoding; pacing.
#include "inetbase.h"
#include "inetsock.h"
#include "itoolbox.h"

#include <gtest/gtest.h>

#include "run_command.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace {

std::string run(const std::string& cmd)
{
    std::string out = run_command(cmd);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

}  // namespace

TEST(SelectNotify, WokenByDatagramAndByAnotherThread)
{
    select_notify* sn = select_notify_new();
    ASSERT_NE(sn, nullptr);
    iposix_addr local;
    ASSERT_EQ(iposix_addr_make(&local, AF_INET, "127.0.0.1", 0), 0);
    int fd = isocket_open_udp(&local.sa, 16, 0);
    ASSERT_GE(fd, 0);
    int len = sizeof(local);
    igetsockname(fd, &local.sa, &len);

    // a datagram from an independent sender ends the wait
    std::string cmd = std::string("python3 ") + CG_SOURCE_DIR +
                      "/tests/module/redorez/system/inet_peer.py udp-send 127.0.0.1 " +
                      std::to_string(iposix_addr_get_port(&local));
    std::thread sender([cmd] { run(cmd); });
    int fds[1] = {fd}, masks[1] = {IPOLL_IN}, results[1] = {0};
    int hr = select_notify_wait(sn, fds, masks, results, 1, 10000);
    sender.join();
    ASSERT_EQ(hr, 1);
    EXPECT_EQ(results[0], IPOLL_IN);
    char buf[16];
    EXPECT_EQ(irecv(fd, buf, sizeof(buf), 0), 4);

    // a wake from another thread ends a wait without limit; the pipe counts
    std::thread waker([sn] { isleep(20); select_notify_wake(sn); });
    hr = select_notify_wait(sn, fds, masks, results, 1, -1);
    waker.join();
    EXPECT_EQ(hr, 1);
    EXPECT_EQ(results[0], 0);

    // three wakes cost one early return; the next wait sleeps its time out
    EXPECT_EQ(select_notify_wake(sn), 0);
    EXPECT_EQ(select_notify_wake(sn), 0);
    EXPECT_EQ(select_notify_wake(sn), 0);
    EXPECT_EQ(select_notify_wait(sn, fds, masks, results, 1, 10000), 1);
    EXPECT_EQ(select_notify_wait(sn, fds, masks, results, 1, 30), 0);

    // more descriptors than one work block
    int many[70], mmask[70], mres[70];
    for (int i = 0; i < 70; i++) { many[i] = fd; mmask[i] = IPOLL_OUT; }
    EXPECT_EQ(select_notify_wait(sn, many, mmask, mres, 70, 0), 70);
    iclose(fd);
    select_notify_delete(sn);
}

TEST(Toolbox, SignatureMatchesPythonMd5)
{
    struct Case { std::string key, text; uint32_t value; };
    const Case cases[] = {
        {"", "", 0},
        {"secret", "hello world", 0x01020304},
        {std::string("k\0y", 3), "text with\nnewline", 0xffffffffu},
    };
    for (const auto& c : cases) {
        char out[41];
        itoolbox_signature(out, c.key.data(), (int)c.key.size(), c.text.c_str(), -1, c.value);
        auto hex = [](const std::string& s) {
            std::string h;
            char b[3];
            for (unsigned char ch : s) { snprintf(b, sizeof(b), "%02x", ch); h += b; }
            return h;
        };
        std::string cmd = "python3 -c \"import hashlib,struct,sys; k=bytes.fromhex('" + hex(c.key) +
                          "'); t=bytes.fromhex('" + hex(c.text) + "'); v=struct.pack('<I'," +
                          std::to_string(c.value) +
                          "); print((v+hashlib.md5(b'CGTQ8-SIG'+k+t+v).digest()).hex())\"";
        EXPECT_EQ(std::string(out), run(cmd));
    }
}

TEST(Toolbox, Hex4AndPacing)
{
    EXPECT_EQ(itoolbox_hex4("1aF0"), 0x000F0A01u);
    EXPECT_EQ(itoolbox_hex4("zz9b"), 0x0B090000u);
    uint32_t slot = 0;
    iclock_pace_start(&slot);
    uint32_t start = slot;
    EXPECT_EQ(iclock_pace_sleep(&slot, 20), 0);   // slept out the period
    EXPECT_EQ(slot, start + 20);
    EXPECT_GE(itimediff(iclock(), start), 20);
    slot -= 1000;                                 // far behind: no sleep
    EXPECT_GE(iclock_pace_sleep(&slot, 20), 1000);
}
