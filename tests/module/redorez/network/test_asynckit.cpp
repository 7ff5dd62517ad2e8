// Session table (binding by full handle, slot take-over, idle timers on a
// driven clock), the byte buffer and the stream splitter.
#include "network/AsyncKit.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "system/inetbase.h"

namespace {

int32_t make_hid(int salt, int index) { return (salt << 16) | index; }

TEST(SessionManager, BindsBySlotAndFindsOnlyTheFullHandle)
{
    AsyncNet::SessionManager m;
    const int32_t a = make_hid(1, 5);
    m.session_new(a, 2);
    EXPECT_EQ(m.count(), 1);
    ASSERT_NE(m.find(a), nullptr);
    EXPECT_EQ(m.find(a)->kind, 2);
    EXPECT_EQ(m.find(a)->timeout, 10000);
    EXPECT_EQ(m.find(make_hid(2, 5)), nullptr);
    EXPECT_EQ(m.find(-1), nullptr);
    m.session_leave(make_hid(2, 5));  // not this slot's node: nothing happens
    EXPECT_NE(m.find(a), nullptr);
    m.session_delete(a);
    EXPECT_EQ(m.find(a), nullptr);
    EXPECT_EQ(m.count(), 0);
}

TEST(SessionManagerDeathTest, FreeingASlotWithAnotherHandleStops)
{
    AsyncNet::SessionManager m;
    m.session_new(make_hid(1, 5), 1);
    EXPECT_DEATH(m.session_delete(make_hid(2, 5)), "_sessions\\[index\\].hid\\(\\) == hid");
}

// The core frees a slot when it queues the node's LEAVE and may give it to
// a new node before that LEAVE is read: the new node takes the slot over,
// and the old node's events still see whether its owner had closed it.
TEST(SessionManager, SlotReusedBeforeTheOldLeaveIsRead)
{
    struct Case {
        bool old_closing;
    } cases[] = {{true}, {false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.old_closing);
        AsyncNet::SessionManager m;
        const int32_t old_hid = make_hid(7, 9), new_hid = make_hid(8, 9);
        m.session_new(old_hid, 2);
        m.find(old_hid)->closing = c.old_closing;
        m.set_timeout(old_hid, 100);
        m.session_new(new_hid, 2);
        EXPECT_EQ(m.count(), 1);
        EXPECT_EQ(m.find(old_hid), nullptr);
        ASSERT_NE(m.find(new_hid), nullptr);
        EXPECT_FALSE(m.find(new_hid)->closing);
        EXPECT_EQ(m.is_closing(old_hid), c.old_closing);
        EXPECT_FALSE(m.is_closing(new_hid));
        // the old node's timer went with it
        std::vector<int32_t> out;
        m.update(iclock() + 1000, out);
        EXPECT_TRUE(out.empty());
        // its LEAVE leaves the new node alone
        m.session_leave(old_hid);
        EXPECT_FALSE(m.is_closing(old_hid));
        EXPECT_NE(m.find(new_hid), nullptr);
        m.session_leave(new_hid);
        EXPECT_EQ(m.count(), 0);
    }
}

TEST(SessionManager, IdleTimerFiresOnceAndActivityRestartsIt)
{
    AsyncNet::SessionManager m;
    const int32_t a = make_hid(1, 1), b = make_hid(1, 2), c = make_hid(1, 3);
    m.session_new(a, 1);
    m.session_new(b, 1);
    m.session_new(c, 1);
    std::vector<int32_t> out;
    // the wheel ticks every 25 ms: a 1000 ms time-out fires 975 to 1050 ms
    // after it was set, depending on where in a tick that was
    const uint32_t t0 = iclock();
    m.update(t0, out);
    m.set_timeout(a, 1000);
    m.set_timeout(b, 1000);
    m.touch(c);  // no timer running: stays off
    m.update(t0 + 500, out);
    EXPECT_TRUE(out.empty());
    m.touch(b);
    m.update(t0 + 1200, out);
    EXPECT_EQ(out, std::vector<int32_t>{a});
    m.update(t0 + 1600, out);
    EXPECT_EQ(out, std::vector<int32_t>{b});
    m.update(t0 + 5000, out);
    EXPECT_TRUE(out.empty());
    // a closing session is not kept alive by activity; 0 stops the timer
    m.set_timeout(a, 1000);
    m.find(a)->closing = true;
    m.set_timeout(b, 1000);
    m.set_timeout(b, 0);
    m.update(t0 + 5500, out);
    EXPECT_TRUE(out.empty());
    m.touch(a);
    m.update(t0 + 6200, out);
    EXPECT_EQ(out, std::vector<int32_t>{a});
}

TEST(ByteBuffer, ResetAndTailBounds)
{
    AsyncNet::ByteBuffer b(8);
    b.reset(2, 1);  // tail never before head
    EXPECT_EQ(b.head_offset(), 2u);
    EXPECT_EQ(b.tail_offset(), 2u);
    b.advance_tail(6);  // exactly to the end is fine
    EXPECT_EQ(b.tail_size(), 0u);
    try {
        b.advance_tail(1);
        FAIL() << "no throw";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "ByteBuffer: tail out of range");
    }
    try {
        b.reset(9, 0);
        FAIL() << "no throw";
    } catch (const std::length_error& e) {
        EXPECT_STREQ(e.what(), "ByteBuffer: head exceeds capacity");
    }
}

TEST(AsyncReader, SplitsIntoTheBufferAndStrings)
{
    AsyncNet::AsyncReader r;
    AsyncNet::ByteBuffer buf;
    r.mode(ISTREAM_READ_LINE, '\n');
    r.feed("123456789", 9);
    EXPECT_EQ(r.read(buf, true), -1);  // no delimiter yet
    r.feed("\nab\ncd", 6);
    // an empty buffer grows to the line exactly
    EXPECT_EQ(r.read(buf, true), 10);
    EXPECT_EQ(buf.capacity(), 10u);
    EXPECT_EQ(buf.tail_offset(), 10u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.head()), buf.size()), "123456789\n");
    // appended after what is there, without reset
    EXPECT_EQ(r.read(buf, false), 3);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.head()), buf.size()), "123456789\nab\n");
    std::string text;
    EXPECT_EQ(r.read(text), -1);
    r.mode(ISTREAM_READ_BLOCK, 3);
    r.feed("efg", 3);
    EXPECT_EQ(r.read(text), 3);
    EXPECT_EQ(text, "cde");
    char small[1];
    EXPECT_EQ(r.read(small, 1), -1);  // "fg" is not a whole block
    r.mode(ISTREAM_READ_BYTE, 0);
    EXPECT_EQ(r.read(small, 1), 1);
    EXPECT_EQ(small[0], 'f');
    r.clear();
    EXPECT_EQ(r.read(text), -1);
}

}  // namespace
