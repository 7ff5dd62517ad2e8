// select notify woken by a real datagram and by another thread; the
// keyed signature against Python's hashlib; hex decoding; pacing.
#include "system/inetbase.h"
#include "system/inetsock.h"
#include "system/itoolbox.h"

#include <gtest/gtest.h>

#include "common/byte_hex.h"
#include "common/peer.h"
#include "common/wait_until.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace {

// Strips trailing newlines and carriage returns from the peer's output, because Python's print
// ends with a newline that would break the exact string comparisons below.
std::string run(const std::string& cmd)
{
    std::string out = peer::run(cmd);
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
    // The socket was bound to port 0, so this reads back the port the system picked; the peer
    // script needs that port as its target.
    igetsockname(fd, &local.sa, &len);

    // a datagram from an independent sender ends the wait
    std::string cmd = std::string(CG_PYTHON3 " ") + CG_SOURCE_DIR +
                      "/tests/module/redorez/system/inet_peer.py udp-send 127.0.0.1 " +
                      std::to_string(iposix_addr_get_port(&local));
    std::thread sender([cmd] { run(cmd); });
    int fds[1] = {fd}, masks[1] = {IPOLL_IN}, results[1] = {0};
    // the sender is a whole interpreter starting: the bound is generous
    int hr = select_notify_wait(sn, fds, masks, results, 1, static_cast<int>(4 * kWaitBound.count()));
    sender.join();
    ASSERT_EQ(hr, 1);
    EXPECT_EQ(results[0], IPOLL_IN);
    char buf[16];
    // The test expects the peer's datagram to be exactly 4 bytes; it is read here so the socket is
    // no longer readable in the wait that follows.
    EXPECT_EQ(irecv(fd, buf, sizeof(buf), 0), 4);

    // a wake from another thread ends a wait without limit; the pipe counts
    std::thread waker([sn] {
        isleep(20);
        select_notify_wake(sn);
    });
    hr = select_notify_wait(sn, fds, masks, results, 1, -1);
    waker.join();
    EXPECT_EQ(hr, 1);
    // The wake counts as one ready entry in the return value, while the socket's own result stays
    // 0 because no data is pending.
    EXPECT_EQ(results[0], 0);

    // three wakes cost one early return; the next wait sleeps its time out
    EXPECT_EQ(select_notify_wake(sn), 0);
    EXPECT_EQ(select_notify_wake(sn), 0);
    EXPECT_EQ(select_notify_wake(sn), 0);
    EXPECT_EQ(select_notify_wait(sn, fds, masks, results, 1, 10000), 1);
    EXPECT_EQ(select_notify_wait(sn, fds, masks, results, 1, 30), 0);

    // more descriptors than one work block
    int many[70], mmask[70], mres[70];
    for (int i = 0; i < 70; i++) {
        many[i] = fd;
        mmask[i] = IPOLL_OUT;
    }
    // The same UDP socket is listed 70 times, each asking for writability; with timeout 0 every
    // entry must still be counted, giving 70.
    EXPECT_EQ(select_notify_wait(sn, many, mmask, mres, 70, 0), 70);
    iclose(fd);
    select_notify_delete(sn);
}

TEST(Toolbox, SignatureMatchesPythonMd5)
{
    struct Case {
        std::string key, text;
        uint32_t value;
    };
    // The key with an embedded zero byte is why the key goes in as pointer and length, and why
    // both strings reach Python as hex rather than as quoted literals.
    const Case cases[] = {
        {"", "", 0},
        {"secret", "hello world", 0x01020304},
        {std::string("k\0y", 3), "text with\nnewline", 0xffffffffu},
    };
    for (const auto& c : cases) {
        // 40 hex digits cover the 4-byte value plus the 16-byte MD5 digest, and one more byte
        // holds the terminator.
        char out[41];
        // A text length of -1 makes the text run up to its terminator, which c_str supplies.
        itoolbox_signature(out, c.key.data(), (int)c.key.size(), c.text.c_str(), -1, c.value);
        std::string cmd = CG_PYTHON3 " -c \"import hashlib,struct,sys; k=bytes.fromhex('" + hex(c.key) +
                          "'); t=bytes.fromhex('" + hex(c.text) + "'); v=struct.pack('<I'," + std::to_string(c.value) +
                          "); print((v+hashlib.md5(b'CGTQ8-SIG'+k+t+v).digest()).hex())\"";
        EXPECT_EQ(std::string(out), run(cmd));
    }
}

TEST(Toolbox, Hex4AndPacing)
{
    // Each hex digit lands in its own byte, with the first digit in the lowest byte: "1aF0" gives
    // 0x01, 0x0A, 0x0F, 0x00. A non-hex character yields 0, as with "zz" in the next case.
    EXPECT_EQ(itoolbox_hex4("1aF0"), 0x000F0A01u);
    EXPECT_EQ(itoolbox_hex4("zz9b"), 0x0B090000u);
    uint32_t slot = 0;
    iclock_pace_start(&slot);
    uint32_t start = slot;
    EXPECT_EQ(iclock_pace_sleep(&slot, 20), 0);  // slept out the period
    EXPECT_EQ(slot, start + 20);
    EXPECT_GE(itimediff(iclock(), start), 20);
    slot -= 1000;  // far behind: no sleep
    // After moving the slot 1000 ms into the past, the return value reports at least that lag
    // instead of sleeping.
    EXPECT_GE(iclock_pace_sleep(&slot, 20), 1000);
}

namespace {

// The text is returned only for a positive count; otherwise the code stays in result: -1 nothing
// ready, -2 buffer too small, -3 over the limit, as the tests expect.
std::string read_item(async_reader* r, ilong* result, ilong size = 256)
{
    char buf[256];
    *result = async_reader_read(r, buf, size);
    return *result > 0 ? std::string(buf, (size_t)*result) : std::string();
}

}  // namespace

TEST(AsyncReader, LinesBlocksBytesAndModeSwitch)
{
    async_reader* r = async_reader_new(nullptr);
    ASSERT_NE(r, nullptr);
    ilong hr;
    async_reader_mode(r, ISTREAM_READ_LINE, '\n');
    async_reader_feed(r, "ab", 2);
    EXPECT_EQ(async_reader_read(r, nullptr, 0), -1);
    async_reader_feed(r, "c\nd", 3);
    EXPECT_EQ(read_item(r, &hr), "abc\n");
    EXPECT_EQ(async_reader_read(r, nullptr, 0), -1);  // d waits in the cache

    // too small a buffer keeps the item ready
    async_reader_feed(r, "123456789\n", 10);
    EXPECT_EQ(read_item(r, &hr, 4), "");
    EXPECT_EQ(hr, -2);
    // A null buffer peeks at the next item's size: 11 is the cached "d" plus "123456789\n".
    EXPECT_EQ(async_reader_read(r, nullptr, 0), 11);
    EXPECT_EQ(read_item(r, &hr, 16), "d123456789\n");

    // switching to bytes returns the cached partial line first
    async_reader_feed(r, "xy", 2);
    EXPECT_EQ(async_reader_read(r, nullptr, 0), -1);
    async_reader_mode(r, ISTREAM_READ_BYTE, 0);
    async_reader_feed(r, "z", 1);
    // The cached partial line "xy" is handed out byte by byte before the newly fed "z".
    EXPECT_EQ(read_item(r, &hr), "x");
    EXPECT_EQ(read_item(r, &hr), "y");
    EXPECT_EQ(read_item(r, &hr), "z");
    EXPECT_EQ(async_reader_read(r, nullptr, 0), -1);

    // blocks of 4 across feeds
    async_reader_mode(r, ISTREAM_READ_BLOCK, 4);
    async_reader_feed(r, "abcdef", 6);
    EXPECT_EQ(read_item(r, &hr), "abcd");
    EXPECT_EQ(async_reader_read(r, nullptr, 0), -1);
    async_reader_feed(r, "gh", 2);
    // Only "gh" completes the block "efgh"; a 3-byte buffer is too small for it and leaves the
    // block ready for the next read.
    EXPECT_EQ(read_item(r, &hr, 3), "");
    EXPECT_EQ(hr, -2);
    EXPECT_EQ(read_item(r, &hr), "efgh");
    async_reader_delete(r);
}

TEST(AsyncReader, LineWithoutDelimiterIsBounded)
{
    imnode_pool* pages = imnode_create(4096, 64);
    async_reader* r = async_reader_new(pages);
    async_reader_mode(r, ISTREAM_READ_LINE, ';');
    // 99 bytes plus the ';' delimiter make exactly 100 and pass; the following 192 bytes without a
    // delimiter exceed the limit and give -3.
    async_reader_limit(r, 100);
    std::string exact(99, 'a');
    exact += ';';
    async_reader_feed(r, exact.data(), (ilong)exact.size());
    ilong hr;
    EXPECT_EQ(read_item(r, &hr), exact);  // exactly the limit is fine
    std::string chunk(64, 'b');
    for (int i = 0; i < 3; i++) async_reader_feed(r, chunk.data(), (ilong)chunk.size());
    EXPECT_EQ(async_reader_read(r, nullptr, 0), -3);
    async_reader_delete(r);
    imnode_delete(pages);

    // the default limit holds too: a megabyte and more without delimiter
    r = async_reader_new(nullptr);
    async_reader_mode(r, ISTREAM_READ_LINE, '\n');
    std::string big(64 * 1024, 'c');
    ilong last = -1;
    // The loop caps the input at 20 × 64 KiB and stops at the first read that is no longer -1.
    for (int i = 0; i < 20 && last == -1; i++) {
        async_reader_feed(r, big.data(), (ilong)big.size());
        last = async_reader_read(r, nullptr, 0);
    }
    EXPECT_EQ(last, -3);
    async_reader_delete(r);
}

TEST(AsyncReader, TransferMovesEverything)
{
    imstream_t a, b;
    ims_init(&a, nullptr, 0, 0);
    ims_init(&b, nullptr, 0, 0);
    std::string head = "head:", body(5000, 'q');
    ims_write(&a, head.data(), (ilong)head.size());
    ims_write(&b, body.data(), (ilong)body.size());
    // All of b's data is appended after a's "head:", leaving b empty.
    ims_transfer(&a, &b);
    EXPECT_EQ(ims_dsize(&b), 0);
    std::string all(head.size() + body.size(), 0);
    EXPECT_EQ(ims_read(&a, &all[0], (ilong)all.size()), (ilong)all.size());
    EXPECT_EQ(all, head + body);
    ims_destroy(&a);
    ims_destroy(&b);
}
