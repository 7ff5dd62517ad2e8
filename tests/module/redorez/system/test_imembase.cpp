/*
 * Tests the ivector byte buffer and the imnode_pool indexed node pool from imembase.h. The checks
 * cover capacity growth, byte edits, node-size rounding, pool growth steps, the newest-first walk
 * and reuse of returned nodes, and address stability. A custom imem_allocator that fails from a
 * chosen call onwards shows that a failed growth leaves the pool unchanged, and death tests cover
 * bad returns. The final test routes allocations through the global hooks and then through
 * imem_default_allocator.
 */
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "system/imembase.h"

namespace {

struct VectorGrowthCase {
    size_t start_capacity;
    size_t request;
    size_t expected_capacity;
};

TEST(IVector, ResizeGrowsByDoublingOrRestartingAtEight)
{
    const VectorGrowthCase cases[] = {
        {0, 1, 8}, {0, 9, 16}, {10, 11, 20}, {4, 9, 16}, {8, 8, 8}, {16, 3, 16}, {0, 0, 0},
    };
    for (const auto& c : cases) {
        ivector v;
        iv_init(&v, nullptr);
        ASSERT_EQ(iv_capacity(&v, c.start_capacity), 0);
        ASSERT_EQ(iv_resize(&v, c.request), 0);
        EXPECT_EQ(v.capacity, c.expected_capacity) << c.start_capacity << " -> " << c.request;
        EXPECT_EQ(v.size, c.request);
        iv_destroy(&v);
    }
}

TEST(IVector, PushPopInsertEraseKeepBytes)
{
    ivector* v = iv_new();
    ASSERT_NE(v, nullptr);
    ASSERT_EQ(iv_push(v, "hello", 5), 0);
    ASSERT_EQ(iv_insert(v, 0, ">>", 2), 0);
    // Inserting at a position equal to the size appends.
    ASSERT_EQ(iv_insert(v, 7, "!", 1), 0);
    EXPECT_EQ(std::string((char*)v->data, v->size), ">>hello!");

    // past the end: refused, nothing changes
    EXPECT_EQ(iv_insert(v, 9, "x", 1), -1);
    EXPECT_EQ(iv_erase(v, 8, 3), 0);
    EXPECT_EQ(iv_erase(v, 2, 0), 0);
    EXPECT_EQ(std::string((char*)v->data, v->size), ">>hello!");

    ASSERT_EQ(iv_erase(v, 1, 2), 0);
    EXPECT_EQ(std::string((char*)v->data, v->size), ">ello!");
    // An erase count past the end is clipped at the end.
    ASSERT_EQ(iv_erase(v, 3, 100), 0);
    EXPECT_EQ(std::string((char*)v->data, v->size), ">el");

    char out[8] = {0};
    // pop takes bytes from the end and returns how many it copied; asking for more than the size
    // returns what was there.
    EXPECT_EQ(iv_pop(v, out, 2), 2u);
    EXPECT_EQ(std::string(out, 2), "el");
    EXPECT_EQ(iv_pop(v, out, 50), 1u);
    EXPECT_EQ(v->size, 0u);

    // null bytes: only the size grows
    ASSERT_EQ(iv_push(v, nullptr, 4), 0);
    EXPECT_EQ(v->size, 4u);
    // reserve never cuts below the size
    ASSERT_EQ(iv_reserve(v, 1), 0);
    EXPECT_EQ(v->capacity, 4u);
    // A capacity of 0 frees the data and also cuts the size to 0.
    ASSERT_EQ(iv_capacity(v, 0), 0);
    EXPECT_EQ(v->data, nullptr);
    EXPECT_EQ(v->size, 0u);
    iv_delete(v);
}

TEST(IMemNode, NodeSizeRoundsUpToEightAndGrowthFollowsTheTable)
{
    imnode_pool* a = imnode_create(1, 0);
    imnode_pool* b = imnode_create(13, 0);
    // Node sizes round up to a multiple of 8: 1 becomes 8 and 13 becomes 16.
    EXPECT_EQ(a->node_size, 8u);
    EXPECT_EQ(b->node_size, 16u);

    // unlimited pool: 8, 16, 32 nodes after the 1st, 9th and 17th take
    std::vector<ilong> max_after;
    for (int i = 1; i <= 17; i++) {
        ilong idx = imnode_new(a);
        // A fresh pool hands out indices from 0 in order.
        ASSERT_EQ(idx, i - 1);
        if (i == 1 || i == 9 || i == 17) max_after.push_back(a->node_max);
    }
    EXPECT_EQ(max_after, (std::vector<ilong>{8, 16, 32}));
    imnode_delete(a);
    imnode_delete(b);

    imnode_pool* limited = imnode_create(8, 5);
    for (int i = 0; i < 12; i++) imnode_new(limited);
    // Twelve takes leave node_max at 15, a multiple of the limit of 5 passed to create.
    EXPECT_EQ(limited->node_max, 15);
    imnode_delete(limited);

    imnode_pool* capped = imnode_create(8, 10000);
    while (capped->node_max < 4096) imnode_new(capped);
    ASSERT_EQ(capped->node_max, 4096);
    while (capped->node_max == 4096) imnode_new(capped);
    EXPECT_EQ(capped->node_max, 8192);
    imnode_delete(capped);
}

TEST(IMemNode, ListsWalkNewestFirstAndReuseTheLastReturned)
{
    imnode_pool pool;
    imnode_init(&pool, 24, nullptr);
    ASSERT_EQ(imnode_new(&pool), 0);
    ASSERT_EQ(imnode_new(&pool), 1);
    ASSERT_EQ(imnode_new(&pool), 2);
    std::vector<ilong> walk;
    for (ilong i = imnode_head(&pool); i >= 0; i = imnode_next(&pool, i)) walk.push_back(i);
    EXPECT_EQ(walk, (std::vector<ilong>{2, 1, 0}));

    // IMNODE_NODE is a per-node word, set here before the node is returned.
    IMNODE_NODE(&pool, 1) = 77;
    imnode_del(&pool, 1);
    EXPECT_EQ(pool.node_used, 2);
    // Free and used nodes together always account for node_max.
    EXPECT_EQ(pool.node_free + pool.node_used, pool.node_max);
    EXPECT_EQ(imnode_new(&pool), 1);
    EXPECT_EQ(IMNODE_NODE(&pool, 1), 77u);  // user word survives del/new
    // For this pool, imnode_memory and imnode_data give the same address.
    EXPECT_EQ(imnode_memory(&pool, 1), imnode_data(&pool, 1));

    // A null pool gives -1 for head, next and prev.
    EXPECT_EQ(imnode_head(nullptr), -1);
    EXPECT_EQ(imnode_next(nullptr, 0), -1);
    EXPECT_EQ(imnode_prev(nullptr, 0), -1);

    // destroy empties it; it can grow again
    imnode_destroy(&pool);
    EXPECT_EQ(pool.node_max, 0);
    EXPECT_EQ(imnode_head(&pool), -1);
    // A destroyed pool can be used again and restarts at index 0.
    EXPECT_EQ(imnode_new(&pool), 0);
    imnode_destroy(&pool);
}

TEST(IMemNode, NodeMemoryNeverMovesAndNeverOverlaps)
{
    imnode_pool* pool = imnode_create(40, 0);
    std::vector<char*> addr;
    for (int i = 0; i < 10000; i++) {
        ilong idx = imnode_new(pool);
        ASSERT_EQ(idx, i);
        char* p = (char*)imnode_memory(pool, idx);
        // All 40 bytes are written, so an overlap between nodes would corrupt a neighbour's last
        // byte.
        memset(p, (int)(i & 0xff), 40);  // sanitizers catch overruns
        addr.push_back(p);
    }
    std::set<char*> unique(addr.begin(), addr.end());
    EXPECT_EQ(unique.size(), addr.size());
    for (int i = 0; i < 10000; i++) {
        // Addresses recorded before later growths must be unchanged.
        ASSERT_EQ(imnode_memory(pool, i), addr[i]);
        ASSERT_EQ((unsigned char)addr[i][39], (unsigned char)(i & 0xff));
    }
    imnode_delete(pool);
}

// Allocator that fails every call from a chosen one on.
struct FailingAllocator {
    imem_allocator base;
    int calls = 0;
    int fail_from = 1 << 30;
};

void* failing_alloc(imem_allocator* a, size_t size)
{
    auto* f = reinterpret_cast<FailingAllocator*>(a);
    // Each call is counted, and calls from fail_from onwards fail; the default of 1 << 30 is never
    // reached here.
    if (++f->calls >= f->fail_from) return nullptr;
    return malloc(size);
}
void failing_free(imem_allocator*, void* p) { free(p); }
void* failing_realloc(imem_allocator*, void* p, size_t size) { return realloc(p, size); }

TEST(IMemNode, OutOfMemoryLeavesThePoolAsItWas)
{
    // fail at every allocation step of the second growth in turn
    for (int k = 0; k < 8; k++) {
        FailingAllocator fa;
        fa.base = {failing_alloc, failing_free, failing_realloc, nullptr};
        imnode_pool pool;
        imnode_init(&pool, 16, &fa.base);
        for (int i = 0; i < 8; i++) ASSERT_GE(imnode_new(&pool), 0);
        fa.fail_from = fa.calls + 1 + k;
        ilong idx = imnode_new(&pool);
        // -2 is the out-of-memory result; the checks that follow require the pool to look exactly
        // as it did before the attempt.
        if (idx == -2) {
            EXPECT_EQ(pool.node_max, 8) << k;
            EXPECT_EQ(pool.node_used, 8);
            EXPECT_EQ(pool.node_free, 0);
            EXPECT_EQ(pool.list_open, -1);
            std::vector<ilong> walk;
            for (ilong i = imnode_head(&pool); i >= 0; i = imnode_next(&pool, i)) walk.push_back(i);
            EXPECT_EQ(walk.size(), 8u);
            // and it recovers once memory is back
            fa.fail_from = 1 << 30;
            // Once allocations work again, the growth goes through and index 8 is handed out.
            EXPECT_EQ(imnode_new(&pool), 8);
        } else {
            EXPECT_EQ(idx, 8);
        }
        imnode_destroy(&pool);
    }

    FailingAllocator none;
    none.base = {failing_alloc, failing_free, failing_realloc, nullptr};
    none.fail_from = 1;
    ivector v;
    iv_init(&v, &none.base);
    // The very first allocation fails, so push returns -1 and leaves the size at 0.
    EXPECT_EQ(iv_push(&v, "abc", 3), -1);
    EXPECT_EQ(v.size, 0u);
    iv_destroy(&v);
}

TEST(IMemNodeDeathTest, ReturningAFreeNodeStops)
{
    imnode_pool pool;
    imnode_init(&pool, 8, nullptr);
    ilong i = imnode_new(&pool);
    imnode_del(&pool, i);
    // Returning an already free node aborts on the mode assertion, and an index past node_max
    // aborts on the range assertion.
    EXPECT_DEATH(imnode_del(&pool, i), "IMNODE_MODE\\(mnode, index\\) != 0");
    EXPECT_DEATH(imnode_del(&pool, 99), "\\(index >= 0\\) && \\(index < mnode->node_max\\)");
    imnode_destroy(&pool);
}

TEST(IMemAlloc, HooksAndAllocatorsAreRoutedInOrder)
{
    // hook_calls is static so the capture-less lambdas, which convert to plain function pointers,
    // can count through it.
    static int hook_calls;
    hook_calls = 0;
    imem_alloc_hook = [](size_t n) -> void* {
        hook_calls++;
        return malloc(n);
    };
    imem_free_hook = [](void* p) {
        hook_calls++;
        free(p);
    };
    void* p = imem_alloc(10);
    imem_free(p);
    imem_alloc_hook = nullptr;
    imem_free_hook = nullptr;
    // One call each for alloc and free went through the hooks.
    EXPECT_EQ(hook_calls, 2);

    FailingAllocator fa;
    fa.base = {failing_alloc, failing_free, failing_realloc, nullptr};
    imem_default_allocator = &fa.base;
    p = imem_alloc(4);
    imem_default_allocator = nullptr;
    // With the hooks cleared, imem_alloc reaches the default allocator exactly once; the block
    // came from malloc, so free releases it.
    EXPECT_EQ(fa.calls, 1);
    free(p);
}

}  // namespace
