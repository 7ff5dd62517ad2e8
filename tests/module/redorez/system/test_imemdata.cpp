/*
 * Tests a ring buffer over caller memory and a paged byte stream, mostly by replaying seeded
 * random operations against a std::deque that holds the expected bytes. The ring tests pin down
 * fixed cases first: one slot is always kept free, data wraps at the buffer end, the data can be
 * read as two spans, bytes can be written and read at an offset, and swap moves the data into new
 * memory. The stream tests run with heap pages and with pool pages. A recording allocator,
 * installed as imem_default_allocator, logs each page block size next to the bytes the stream held
 * when it asked. Small pools check that pages are recycled and that a pool too small for a page
 * header makes writes fail.
 */
#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <vector>

#include "system/imemdata.h"

namespace {

// Copies every stored byte with iring_look, which leaves the ring unchanged, so contents can be
// compared between operations; the string is sized by iring_dsize.
std::string ring_bytes(const iring_t& r)
{
    std::string s((size_t)iring_dsize(&r), '\0');
    iring_look(&r, &s[0], (ilong)s.size());
    return s;
}

TEST(IRing, CapacityWrapOffsetsAndSwap)
{
    char mem[8];
    iring_t r;
    iring_init(&r, mem, 8);
    // Eight bytes of memory hold at most 7 data bytes (capacity - 1), so only "abcdefg" is stored;
    // the next append finds no room and returns 0.
    EXPECT_EQ(iring_append(&r, "abcdefghij", 10), 7);
    EXPECT_EQ(iring_append(&r, "x", 1), 0);
    char out[8];
    EXPECT_EQ(iring_take(&r, out, 3), 3);
    EXPECT_EQ(std::string(out, 3), "abc");
    // After taking "abc" the read point is index 3 and the write point is index 7, so X lands at 7
    // while Y and Z wrap to indices 0 and 1.
    EXPECT_EQ(iring_append(&r, "XYZ", 3), 3);  // across the wrap
    EXPECT_EQ(ring_bytes(r), "defgXYZ");
    void *p1, *p2;
    ilong l1, l2;
    // The 7 bytes come back as the run "defgX" up to the buffer end (indices 3..7) plus the
    // wrapped "YZ".
    EXPECT_EQ(iring_spans(&r, &p1, &l1, &p2, &l2), 7);
    EXPECT_EQ(std::string((char*)p1, l1) + std::string((char*)p2, l2), "defgXYZ");
    EXPECT_EQ(l2, 2);
    void* flat = nullptr;
    // Only the first run is contiguous: 5 bytes, starting where the first span starts.
    EXPECT_EQ(iring_contiguous(&r, &flat), 5);
    EXPECT_EQ(flat, p1);

    // swap needs room for every stored byte plus the one kept free
    char small[7], big[32];
    // Seven stored bytes need 8 bytes of new memory, so a 7-byte buffer is refused with -1 and the
    // contents stay where they were.
    EXPECT_EQ(iring_swap(&r, small, 7), -1);
    EXPECT_EQ(ring_bytes(r), "defgXYZ");
    EXPECT_EQ(iring_swap(&r, big, 32), 0);
    EXPECT_EQ(ring_bytes(r), "defgXYZ");
    // The new free size is 32 - 1 - 7 = 24.
    EXPECT_EQ(iring_fsize(&r), 24);
    // The drop is clamped to what is stored and returns the 7 bytes actually removed.
    EXPECT_EQ(iring_drop(&r, 100), 7);
    EXPECT_EQ(iring_contiguous(&r, &flat), 0);

    // put past the data: the gap keeps what the buffer held
    char mem16[16];
    memset(mem16, '.', sizeof(mem16));
    iring_t g;
    iring_init(&g, mem16, 16);
    // Writing at offset 5 of an empty ring makes the data size 7; bytes 0..4 are the '.' fill that
    // memset left in the memory.
    EXPECT_EQ(iring_put(&g, 5, "PQ", 2), 2);
    EXPECT_EQ(iring_dsize(&g), 7);
    EXPECT_EQ(ring_bytes(g), ".....PQ");
    // Only 2 bytes lie past offset 5, and a read at offset 7, which equals the data size, returns
    // nothing.
    EXPECT_EQ(iring_get(&g, 5, out, 10), 2);
    EXPECT_EQ(std::string(out, 2), "PQ");
    EXPECT_EQ(iring_get(&g, 7, out, 10), 0);
    // never past capacity - 1
    EXPECT_EQ(iring_put(&g, 10, "0123456789", 10), 5);
    EXPECT_EQ(iring_dsize(&g), 15);
    EXPECT_EQ(iring_put(&g, 15, "z", 1), 0);
}

TEST(IRingDeathTest, NegativeOffsetStops)
{
    char mem[8];
    iring_t r;
    iring_init(&r, mem, 8);
    // The process is expected to die with output matching each pattern: once for a negative offset
    // and once for a null ring.
    EXPECT_DEATH(iring_put(&r, -1, "a", 1), "pos >= 0 && len >= 0");
    EXPECT_DEATH(iring_dsize(nullptr), "cache");
}

// Random appends, reads, offset writes and swaps against a deque model.
TEST(IRing, MatchesADequeModel)
{
    // The fixed seed makes every run replay the same operation sequence.
    std::mt19937 rng(1234);
    std::vector<char> mem(64);
    iring_t r;
    iring_init(&r, mem.data(), (ilong)mem.size());
    std::deque<char> model;
    for (int step = 0; step < 20000; step++) {
        int op = rng() % 6;
        ilong n = rng() % 40;
        std::string data(n, '\0');
        for (auto& c : data) c = (char)rng();
        // Capacity is read again on each step because a successful swap changes it.
        ilong cap = r.capacity;
        if (op == 0) {
            ilong got = iring_append(&r, data.data(), n);
            // The append stores min(n, free), where free = cap - 1 - stored. For example, with cap
            // 64, 60 stored and n 10, it stores 3.
            ASSERT_EQ(got, std::min<ilong>(n, cap - 1 - (ilong)model.size()));
            model.insert(model.end(), data.begin(), data.begin() + got);
        } else if (op == 1 || op == 2) {
            std::string out(n, '\0');
            ilong got = op == 1 ? iring_take(&r, &out[0], n) : iring_look(&r, &out[0], n);
            ASSERT_EQ(got, std::min<ilong>(n, (ilong)model.size()));
            ASSERT_EQ(out.substr(0, got), std::string(model.begin(), model.begin() + got));
            if (op == 1) model.erase(model.begin(), model.begin() + got);
        } else if (op == 3) {
            // offset writes inside or right after the data (no gap)
            ilong pos = model.empty() ? 0 : (ilong)(rng() % (model.size() + 1));
            ilong got = iring_put(&r, pos, data.data(), n);
            // The write stops at cap - 1. For example, with cap 64, pos 50 and n 30, end is 63 and
            // 13 bytes are written.
            ilong end = std::min<ilong>(pos + n, cap - 1);
            ASSERT_EQ(got, std::max<ilong>(0, end - pos));
            // A write past the current end extends the data, so the model grows to end before its
            // bytes are overwritten.
            if ((ilong)model.size() < end) model.resize(end);
            for (ilong i = 0; i < got; i++) model[pos + i] = data[i];
        } else if (op == 4) {
            // Offsets up to 69 go past the data and past the initial 64-byte capacity; a read
            // there must return 0.
            ilong pos = rng() % 70;
            std::string out(n, '\0');
            ilong got = iring_get(&r, pos, &out[0], n);
            ilong expect = pos >= (ilong)model.size() ? 0 : std::min<ilong>(n, (ilong)model.size() - pos);
            ASSERT_EQ(got, expect);
            if (got > 0) {
                ASSERT_EQ(out.substr(0, got), std::string(model.begin() + pos, model.begin() + pos + got));
            }
        } else if (rng() % 8 == 0) {
            std::vector<char> fresh(33 + rng() % 64);
            int rc = iring_swap(&r, fresh.data(), (ilong)fresh.size());
            // A swap is refused when stored >= the new size, because it needs room for stored + 1
            // bytes.
            ASSERT_EQ(rc, (ilong)model.size() >= (ilong)fresh.size() ? -1 : 0);
            // After the swap, mem owns the buffer the ring now uses and fresh takes the old one,
            // which is freed when fresh leaves scope.
            if (rc == 0) mem.swap(fresh);
        }
        ASSERT_EQ(iring_dsize(&r), (ilong)model.size());
        // Invariant after every operation: free = capacity - 1 - stored.
        ASSERT_EQ(iring_fsize(&r), r.capacity - 1 - (ilong)model.size());
    }
}

struct StreamModelCase {
    // False makes the stream use heap pages (a null pool is passed); true uses a pool whose nodes
    // are node_size bytes.
    bool pool;
    size_t node_size;
};

// Random writes, reads, peeks, drops and clears against a deque model, with
// heap pages and with pool pages; spare pages never exceed 4 after a read.
TEST(IMemStream, MatchesADequeModel)
{
    // The cases are heap pages, pool nodes of 4096 bytes, and pool nodes of only 40 bytes, which
    // forces many small pages.
    for (StreamModelCase c : {StreamModelCase{false, 0}, StreamModelCase{true, 4096}, StreamModelCase{true, 40}}) {
        imnode_pool pool;
        imnode_init(&pool, c.node_size, nullptr);
        imstream_t s;
        // The stream is created with low water 1024 and high water 65536.
        ims_init(&s, c.pool ? &pool : nullptr, 1024, 65536);
        std::deque<char> model;
        std::mt19937 rng(99 + (unsigned)c.node_size);
        for (int step = 0; step < 1500; step++) {
            int op = rng() % 7;
            // About one step in four uses a size up to 70000, past the high water; the rest stay
            // under 3000.
            ilong n = (rng() % 4 == 0) ? (ilong)(rng() % 70001) : (ilong)(rng() % 3000);
            if (op <= 2) {
                std::string data(n, '\0');
                for (auto& ch : data) ch = (char)rng();
                ASSERT_EQ(ims_write(&s, data.data(), n), n);
                model.insert(model.end(), data.begin(), data.end());
            } else if (op == 3 || op == 4) {
                std::string out(n + 1, '\0');
                ilong got = op == 3 ? ims_read(&s, &out[0], n) : ims_peek(&s, &out[0], n);
                // A zero-length read or peek returns 0; otherwise the count is clamped to the
                // bytes held.
                ilong expect = n <= 0 ? n : std::min<ilong>(n, (ilong)model.size());
                ASSERT_EQ(got, expect);
                if (got > 0) {
                    ASSERT_EQ(out.substr(0, got), std::string(model.begin(), model.begin() + got));
                    if (op == 3) model.erase(model.begin(), model.begin() + got);
                }
                if (op == 3) {
                    // After any read, at most 4 spare pages are kept.
                    ASSERT_LE(s.lrusize, 4u);
                }
            } else if (op == 5) {
                ilong got = ims_drop(&s, n);
                ASSERT_EQ(got, std::min<ilong>(n, (ilong)model.size()));
                model.erase(model.begin(), model.begin() + got);
            } else if (rng() % 10 == 0) {
                ASSERT_EQ(ims_clear(&s), (ilong)model.size());
                model.clear();
            }
            ASSERT_EQ(ims_dsize(&s), (ilong)model.size());
            void* flat = nullptr;
            // The flat view is a non-empty prefix of the data when the stream holds any; an empty
            // stream gives 0 and a null pointer.
            ilong run = ims_flat(&s, &flat);
            if (model.empty()) {
                ASSERT_EQ(run, 0);
                ASSERT_EQ(flat, nullptr);
            } else {
                ASSERT_GT(run, 0);
                ASSERT_LE(run, (ilong)model.size());
                ASSERT_EQ(std::string((char*)flat, run), std::string(model.begin(), model.begin() + run));
            }
        }
        ims_destroy(&s);
        if (c.pool) {
            // Destroying the stream must hand every page back to the pool.
            EXPECT_EQ(pool.node_used, 0);
        }
        imnode_destroy(&pool);
    }
}

// Allocator that records every block size asked for, with the bytes the
// watched stream held at that moment.
struct RecordingAllocator {
    // The recording allocator must be the first member: the callbacks receive a pointer to it and
    // cast that pointer back to RecordingAllocator.
    imem_allocator base;
    const imstream_t* stream = nullptr;
    std::vector<size_t> sizes;
    std::vector<ilong> buffered;
};
void* rec_alloc(imem_allocator* a, size_t n)
{
    auto* r = reinterpret_cast<RecordingAllocator*>(a);
    r->sizes.push_back(n);
    // Logs the stream's byte count when each block is requested, or -1 when no stream is watched.
    r->buffered.push_back(r->stream ? r->stream->size : -1);
    return malloc(n);
}
void rec_free(imem_allocator*, void* p) { free(p); }
void* rec_realloc(imem_allocator*, void* p, size_t n) { return realloc(p, n); }

TEST(IMemStream, PageBlocksGrowWithTheBufferedData)
{
    imstream_t w;
    // The water marks are clamped: 100 is raised to 1024 and 200000 is lowered to 65536.
    ims_init(&w, nullptr, 100, 200000);
    EXPECT_EQ(w.lowater, 1024);
    EXPECT_EQ(w.hiwater, 65536);
    // When low exceeds high the two are exchanged, giving 2000 and 3000.
    ims_init(&w, nullptr, 3000, 2000);
    EXPECT_EQ(w.lowater, 2000);
    EXPECT_EQ(w.hiwater, 3000);

    RecordingAllocator ra;
    ra.base = {rec_alloc, rec_free, rec_realloc, nullptr};
    imstream_t s;
    ra.stream = &s;
    // Every block a pool-less stream asks for now goes through the recording allocator until the
    // hook is cleared at the end.
    imem_default_allocator = &ra.base;
    ims_init(&s, nullptr, 1024, 65536);
    ims_write(&s, "a", 1);
    // A one-byte first write requests two blocks of the minimum size.
    EXPECT_EQ(ra.sizes, (std::vector<size_t>{1024, 1024}));

    std::string data(300000, 'x');
    for (int i = 0; i < 6; i++) ims_write(&s, data.data(), 50000);
    bool saw_mid = false, saw_cap = false;
    for (size_t i = 0; i < ra.sizes.size(); i++) {
        // Each block is the buffered bytes plus the page header, clamped to [1024, 65536]. For
        // example, 20000 buffered bytes give a block of 20000 + IMSPAGE_HEADER.
        ilong want = std::min<ilong>(65536, std::max<ilong>(1024, ra.buffered[i] + (ilong)IMSPAGE_HEADER));
        EXPECT_EQ((ilong)ra.sizes[i], want) << "block " << i << " at " << ra.buffered[i];
        saw_mid |= want > 1024 && want < 65536;
        saw_cap |= want == 65536;
    }
    EXPECT_TRUE(saw_mid);
    EXPECT_TRUE(saw_cap);

    // reading everything back leaves at most 4 spare pages; the last page,
    // not full, stays and takes the next write without a new block
    std::string out(ims_dsize(&s), '\0');
    // Asking 10 bytes more than are held returns everything; a peek consumes nothing.
    ims_peek(&s, &out[0], (ilong)out.size() + 10);
    EXPECT_EQ(ims_dsize(&s), (ilong)out.size());
    EXPECT_EQ(ims_read(&s, &out[0], (ilong)out.size() + 10), (ilong)out.size());
    EXPECT_LE(s.lrusize, 4u);
    size_t allocs = ra.sizes.size();
    ims_write(&s, "q", 1);
    void* flat = nullptr;
    EXPECT_EQ(ims_flat(&s, &flat), 1);
    EXPECT_EQ(*(char*)flat, 'q');
    // The 'q' lands in the page kept after the read, so no block is requested.
    EXPECT_EQ(ra.sizes.size(), allocs);
    ims_destroy(&s);
    imem_default_allocator = nullptr;
}

TEST(IMemStream, RecyclesPagesAndStopsWhenNoPageCanBeHad)
{
    // The pool hands out 256-byte nodes.
    imnode_pool* pool = imnode_create(256, 2);
    imstream_t s;
    ims_init(&s, pool, 1024, 1024);
    // a pool whose nodes cannot hold a page header yields no pages
    imnode_pool* tiny = imnode_create(8, 0);
    imstream_t t;
    ims_init(&t, tiny, 1024, 1024);
    // The write stores nothing and reports 0 bytes.
    EXPECT_EQ(ims_write(&t, "abc", 3), 0);
    EXPECT_EQ(ims_dsize(&t), 0);
    ims_destroy(&t);
    imnode_delete(tiny);

    // exactly two full pages: reading them recycles both, and the next
    // write starts at position 0 of a recycled page
    ilong page = 256 - (ilong)IMSPAGE_HEADER;
    std::string data(2 * page, 'k');
    EXPECT_EQ(ims_write(&s, data.data(), 2 * page), 2 * page);
    EXPECT_EQ(pool->node_used, 2);
    std::string out(2 * page, '\0');
    EXPECT_EQ(ims_read(&s, &out[0], 2 * page), 2 * page);
    EXPECT_EQ(out, data);
    // Both emptied pages go to the spare list and stay out of the pool.
    EXPECT_EQ(s.lrusize, 2u);
    EXPECT_EQ(ims_write(&s, "q", 1), 1);
    EXPECT_EQ(s.pos_write, 1);
    // The write takes one spare page back, leaving one spare and the pool's used count at 2.
    EXPECT_EQ(s.lrusize, 1u);
    EXPECT_EQ(pool->node_used, 2);
    ims_destroy(&s);
    // Destroying the stream returns both nodes to the pool.
    EXPECT_EQ(pool->node_used, 0);
    imnode_delete(pool);
}

}  // namespace
