// AVL tree, hash table and hash map against std::set / std::map /
// std::unordered_map over random operation sequences, with a checker of
// the tree's invariants.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <map>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "system/imembase.h"

namespace {

// Checks ordering, parent links, stored heights and balance below node;
// returns the subtree's height and adds its size to count.
template <class Less>
int check_subtree(const ib_avl_node* node, const ib_avl_node* parent, size_t* count, Less less)
{
    // An empty subtree counts as height 0, so a leaf must carry height 1.
    if (node == nullptr) return 0;
    // Each child must point back at the node it hangs under; the root is checked against nullptr.
    EXPECT_EQ(node->parent, parent);
    if (node->left) {
        EXPECT_TRUE(less(node->left, node));
    }
    if (node->right) {
        EXPECT_TRUE(less(node, node->right));
    }
    // Heights are recomputed from the children rather than read from them, so a wrong stored
    // height anywhere shows up at the height check below.
    int lh = check_subtree(node->left, node, count, less);
    int rh = check_subtree(node->right, node, count, less);
    // The AVL rule: the two child heights may differ by at most one.
    EXPECT_LE(std::abs(lh - rh), 1);
    int h = std::max(lh, rh) + 1;
    EXPECT_EQ(node->height, h);
    // Every non-null node is counted once, and check_tree compares the total with tree->count.
    ++*count;
    return h;
}

// The node sits between the key and the payload, so its offset is nonzero; the tree has to step
// between element and node using the offset given to ib_avl_tree_init.
struct Item {
    int key;
    ib_avl_node node;
    int payload;
};

// Only the key is compared, so the two pool entries that share a key compare equal even though
// their payloads differ.
int compare_items(const void* a, const void* b)
{
    int x = static_cast<const Item*>(a)->key, y = static_cast<const Item*>(b)->key;
    return x < y ? -1 : (x > y ? 1 : 0);
}

// Steps back from the embedded node by its offset to reach the enclosing Item.
const Item* item_of(const ib_avl_node* n)
{
    return reinterpret_cast<const Item*>(reinterpret_cast<const char*>(n) - offsetof(Item, node));
}

// Returns the height of the whole tree, and also checks the node count against tree->count.
int check_tree(ib_avl_tree* tree)
{
    size_t count = 0;
    int h = check_subtree(tree->root.node, nullptr, &count,
                          [](const ib_avl_node* a, const ib_avl_node* b) { return item_of(a)->key < item_of(b)->key; });
    EXPECT_EQ(count, tree->count);
    return h;
}

// The tree's iteration calls hand back element pointers, not node pointers, so they are cast
// straight to Item*; the keys come out ascending, or descending when backwards.
std::vector<int> walk(ib_avl_tree* tree, bool backwards = false)
{
    std::vector<int> keys;
    void* e = backwards ? ib_avl_tree_last(tree) : ib_avl_tree_first(tree);
    while (e) {
        keys.push_back(static_cast<Item*>(e)->key);
        e = backwards ? ib_avl_tree_prev(tree, e) : ib_avl_tree_next(tree, e);
    }
    return keys;
}

TEST(IbAvlTree, RandomOperationsMatchStdMapAndKeepTheInvariants)
{
    // A fixed seed makes every run replay the same operation sequence.
    std::mt19937 rng(4711);
    const int kKeys = 600;
    std::vector<Item> pool(2 * kKeys);  // two entries per key: replace swaps them
    for (size_t i = 0; i < pool.size(); i++) {
        pool[i].key = (int)(i % kKeys);
        pool[i].payload = (int)i;
        // Every node starts in the marked state that erase and replace leave a removed node in,
        // which is what lets a repeated erase of it do nothing.
        IB_AVL_NODE_MARK(&pool[i].node);
    }
    ib_avl_tree tree;
    ib_avl_tree_init(&tree, compare_items, sizeof(Item), offsetof(Item, node));
    // For each key, the model holds the Item that is currently linked into the tree.
    std::map<int, Item*> model;
    for (int step = 0; step < 30000; step++) {
        int key = (int)(rng() % kKeys);
        Item probe{};
        probe.key = key;
        auto it = model.find(key);
        // Roughly two steps in five add, and one in five each erase, replace and look up.
        switch (rng() % 5) {
        case 0:
        case 1: {
            // An absent key takes one of its two pool entries at random, for example pool[5] or
            // pool[605] for key 5. A present key re-offers the Item that is already linked.
            Item* fresh = it == model.end() ? &pool[(size_t)key + kKeys * (rng() % 2)] : it->second;
            // A successful insert returns nullptr. When an equal element is already present, add
            // returns that element and leaves the tree unchanged.
            void* had = ib_avl_tree_add(&tree, fresh);
            if (it == model.end()) {
                EXPECT_EQ(had, nullptr);
                model[key] = fresh;
            } else {
                EXPECT_EQ(had, it->second);
            }
            break;
        }
        case 2:
            if (it != model.end()) {
                ib_avl_tree_erase(&tree, it->second);
                ib_avl_tree_erase(&tree, it->second);  // a second erase does nothing
                model.erase(it);
            }
            break;
        case 3:
            if (it != model.end()) {
                // Picks the other entry with the same key: if pool[5] is linked it becomes
                // pool[605], and the other way round.
                Item* other = it->second == &pool[(size_t)key] ? &pool[(size_t)key + kKeys] : &pool[(size_t)key];
                // Both entries carry the same key, so putting the new one in the old one's
                // position keeps the order intact.
                ib_avl_tree_replace(&tree, it->second, other);
                // The node taken out must end up in the marked, out-of-tree state.
                EXPECT_TRUE(IB_AVL_NODE_MARKED(&it->second->node));
                it->second = other;
            }
            break;
        case 4: {
            // find must return the very element that is linked, not merely an equal one.
            void* found = ib_avl_tree_find(&tree, &probe);
            EXPECT_EQ(found, it == model.end() ? nullptr : it->second);
            // nearest is checked only for an empty tree and for an absent key. For a present key
            // its answer is not checked here.
            Item* near = static_cast<Item*>(ib_avl_tree_nearest(&tree, &probe));
            if (model.empty()) {
                EXPECT_EQ(near, nullptr);
            } else if (it == model.end()) {
                // a neighbour of the key: the next below or the next above
                auto above = model.upper_bound(key);
                // For example, with keys {3, 8} in the model and a probe of 5, the answer may be
                // the Item for 8 or the Item for 3.
                bool ok = (above != model.end() && near == above->second) ||
                          (above != model.begin() && near == std::prev(above)->second);
                EXPECT_TRUE(ok) << key;
            }
            break;
        }
        }
        // The count is checked every step. The full walk and invariant check cost O(n), so they
        // run only every 97th step.
        ASSERT_EQ(tree.count, model.size());
        if (step % 97 == 0) {
            check_tree(&tree);
            std::vector<int> keys;
            for (auto& kv : model) keys.push_back(kv.first);
            ASSERT_EQ(walk(&tree), keys);
            ASSERT_EQ(walk(&tree, true), std::vector<int>(keys.rbegin(), keys.rend()));
        }
    }
    check_tree(&tree);
    size_t destroyed = 0;
    // The clear callback is a plain function pointer, so the lambda cannot capture; a static
    // pointer carries the counter in instead.
    static size_t* counter;
    counter = &destroyed;
    // clear must call the callback once for each element still linked.
    ib_avl_tree_clear(&tree, [](void*) { ++*counter; });
    EXPECT_EQ(destroyed, model.size());
    EXPECT_EQ(tree.count, 0u);
    EXPECT_EQ(tree.root.node, nullptr);
}

TEST(IbAvlTree, IncreasingKeysStayBalancedAndTearDownVisitsEachOnce)
{
    std::vector<Item> items(1000);
    ib_avl_tree tree;
    ib_avl_tree_init(&tree, compare_items, sizeof(Item), offsetof(Item, node));
    // Ascending keys would build a linked list without rebalancing, so this insert order exercises
    // the rotations on every insert.
    for (int i = 0; i < 1000; i++) {
        items[(size_t)i].key = i;
        ASSERT_EQ(ib_avl_tree_add(&tree, &items[(size_t)i]), nullptr);
    }
    int h = check_tree(&tree);
    // For 1000 keys the bound is (int)(1.44 × 9.97) + 1 = 15 levels.
    EXPECT_LE(h, (int)(1.44 * std::log2(1000.0)) + 1);

    std::set<const ib_avl_node*> seen;
    // next is the cursor that tear_down carries between calls; it must start as nullptr.
    ib_avl_node *next = nullptr, *n;
    // Each call detaches one node, and the loop stops when nullptr comes back.
    while ((n = ib_avl_tear_down(&tree.root, &next)) != nullptr) {
        EXPECT_EQ(n->left, nullptr);  // a leaf when detached
        EXPECT_EQ(n->right, nullptr);
        // insert reports false for a pointer it has already seen, so a node handed out twice fails
        // here.
        EXPECT_TRUE(seen.insert(n).second);
    }
    EXPECT_EQ(seen.size(), 1000u);
    EXPECT_EQ(tree.root.node, nullptr);
}

// Hash table nodes keyed by small integers; the hash may be degenerate.
struct Entry {
    // The node is the first member, so a hash node pointer can be cast directly to its Entry.
    ib_hash_node node;
    int tag;
};

// constant_hash sends every key to one bucket and low_bits_hash spreads them over at most four, so
// equal-bucket collisions are exercised heavily.
uint64_t constant_hash(const void*) { return 42; }
uint64_t low_bits_hash(const void* key) { return (uintptr_t)key & 3; }

// Collects the forward walk into a key-to-Entry map and counts the visits, then checks that the
// backward walk visits the same number of nodes.
std::map<uintptr_t, Entry*> table_walk(ib_hash_table* ht, size_t* visits)
{
    std::map<uintptr_t, Entry*> out;
    *visits = 0;
    for (ib_hash_node* n = ib_hash_table_first(ht); n; n = ib_hash_table_next(ht, n)) {
        ++*visits;
        out[(uintptr_t)n->key] = reinterpret_cast<Entry*>(n);
    }
    size_t back = 0;
    for (ib_hash_node* n = ib_hash_table_last(ht); n; n = ib_hash_table_prev(ht, n)) back++;
    EXPECT_EQ(back, *visits);
    return out;
}

TEST(IbHashTable, RandomOperationsMatchStdMapWithDegenerateHashes)
{
    // The generator is reseeded inside the loop, so each of the three hashes sees exactly the same
    // operation sequence.
    for (auto hash : {constant_hash, low_bits_hash, ib_hash_uint}) {
        std::mt19937 rng(31337);
        ib_hash_table ht;
        ib_hash_table_init(&ht, hash, ib_compare_uint);
        // For key k, pool[k] and pool[k + 200] are the two candidate entries.
        std::vector<Entry> pool(400);
        std::map<uintptr_t, Entry*> model;
        std::vector<void*> heap_arrays;
        for (int step = 0; step < 8000; step++) {
            uintptr_t key = rng() % 200;
            Entry* mine = &pool[key + 200 * (rng() % 2)];
            auto it = model.find(key);
            switch (rng() % 5) {
            case 0:
            case 1: {
                // Only absent keys are added here; adding an equal key is covered in case 3 with
                // an unlinked probe.
                if (it != model.end()) break;
                // The key is the integer itself stored in the pointer, which ib_compare_uint
                // compares.
                mine->node.key = (void*)key;
                EXPECT_EQ(ib_hash_table_add(&ht, &mine->node), nullptr);
                model[key] = mine;
                break;
            }
            case 2:
                if (it != model.end()) {
                    ib_hash_table_erase(&ht, &it->second->node);
                    model.erase(it);
                }
                break;
            case 3: {
                Entry probe{};
                probe.node.key = (void*)key;
                ib_hash_node* found = ib_hash_table_find(&ht, &probe.node);
                EXPECT_EQ(found, it == model.end() ? nullptr : &it->second->node);
                if (it != model.end()) {  // adding an equal key hands back the present node
                    // The probe is handed back unlinked in favour of the present node, and the
                    // count check after the switch confirms nothing was added.
                    EXPECT_EQ(ib_hash_table_add(&ht, &probe.node), &it->second->node);
                }
                break;
            }
            case 4:
                // The bucket count is 8, 16, 32 or 64. In two draws of three a heap array is used;
                // otherwise nullptr returns the table to its built-in buckets.
                if (step % 50 == 0) {  // move between the built-in and heap arrays
                    size_t buckets = (size_t)8 << (rng() % 4);
                    void* arr = (rng() % 3) ? malloc(buckets * sizeof(ib_hash_bucket)) : nullptr;
                    // The size argument is in bytes, while index_size counts buckets.
                    void* old = ib_hash_table_swap(&ht, arr, arr ? buckets * sizeof(ib_hash_bucket) : 0);
                    EXPECT_EQ(ht.index_size, arr ? buckets : 8u);
                    // The array handed back by the swap is freed at once, so the table must not
                    // keep using it.
                    free(old);
                }
                break;
            }
            ASSERT_EQ(ht.count, model.size());
            if (step % 53 == 0) {
                size_t visits = 0;
                ASSERT_EQ(table_walk(&ht, &visits), model);
                ASSERT_EQ(visits, model.size());
            }
        }
        size_t cleared = 0;
        // The callback cannot capture, so a static pointer carries the counter in, as in the tree
        // test.
        static size_t* counter;
        counter = &cleared;
        ib_hash_table_clear(&ht, [](ib_hash_node*) { ++*counter; });
        EXPECT_EQ(cleared, model.size());
        EXPECT_EQ(ib_hash_table_first(&ht), nullptr);
        // Switching back to the built-in buckets hands back the last heap array, if any, so it can
        // be freed.
        free(ib_hash_table_swap(&ht, nullptr, 0));
    }
}

TEST(IbHashTable, ABucketLeftEmptyLeavesTheWalk)
{
    ib_hash_table ht;
    ib_hash_table_init(&ht, ib_hash_uint, ib_compare_uint);
    Entry a{}, b{}, c{};
    a.node.key = (void*)1;
    b.node.key = (void*)2;
    c.node.key = (void*)9;  // shares bucket 1 with key 1
    for (Entry* e : {&a, &b, &c}) ASSERT_EQ(ib_hash_table_add(&ht, &e->node), nullptr);
    // Key 2 is alone in its bucket, so erasing it empties that bucket, and the walk must then skip
    // it.
    ib_hash_table_erase(&ht, &b.node);
    // The erased node's embedded tree node is left marked as out of any tree.
    EXPECT_TRUE(IB_AVL_NODE_MARKED(&b.node.avlnode));
    size_t visits = 0;
    auto seen = table_walk(&ht, &visits);
    EXPECT_EQ(visits, 2u);
    EXPECT_EQ(seen.count(1), 1u);
    EXPECT_EQ(seen.count(9), 1u);
    ib_hash_table_erase(&ht, &b.node);  // not in a tree: nothing
    EXPECT_EQ(ht.count, 2u);

    // track: the equal node as parent and no link, or an empty link below a parent
    Entry probe{};
    ib_avl_node* parent = nullptr;
    probe.node.key = (void*)9;
    // Key 9 is present: track returns no link and reports the equal node through parent.
    EXPECT_EQ(ib_hash_table_track(&ht, &probe.node, &parent), nullptr);
    EXPECT_EQ(parent, &c.node.avlnode);
    probe.node.key = (void*)17;
    // Key 17 is absent and falls in the same bucket as keys 1 and 9, so track returns an empty
    // link to fill below one of their nodes.
    ib_avl_node** link = ib_hash_table_track(&ht, &probe.node, &parent);
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(*link, nullptr);
    EXPECT_TRUE(parent == &a.node.avlnode || parent == &c.node.avlnode);

    // replace: the new node answers for the key, the old one is out
    Entry d{};
    d.node.key = (void*)9;
    // d carries the same key as c and takes c's place in the bucket.
    ib_hash_table_replace(&ht, &c.node, &d.node);
    EXPECT_TRUE(IB_AVL_NODE_MARKED(&c.node.avlnode));
    probe.node.key = (void*)9;
    EXPECT_EQ(ib_hash_table_find(&ht, &probe.node), &d.node);
    seen = table_walk(&ht, &visits);
    EXPECT_EQ(seen[9], &d);
    // The replacement keeps the node count at two.
    EXPECT_EQ(visits, 2u);
}

// Maps of integer keys to integer values; copy and free hooks counted.
int g_copies, g_frees;
// Returns the same pointer, so keys are never actually duplicated; only the calls are counted.
void* count_copy(void* p)
{
    g_copies++;
    return p;
}
void count_free(void*) { g_frees++; }

TEST(IbHashMap, RandomOperationsMatchUnorderedMap)
{
    std::mt19937 rng(8);
    ib_hash_map hm;
    ib_hash_map_init(&hm, ib_hash_uint, ib_compare_uint);
    // The hooks count key copies made on insert and key frees made on removal and on destroy.
    hm.key_copy = count_copy;
    hm.key_free = count_free;
    g_copies = g_frees = 0;
    std::unordered_map<uintptr_t, uintptr_t> model;
    int adds = 0, removes = 0;
    for (int step = 0; step < 40000; step++) {
        uintptr_t key = rng() % 3000, value = rng();
        switch (rng() % 4) {
        case 0:
        case 1: {
            // -1 is a sentinel that only add can overwrite with 0 or 1.
            int inserted = -1;
            // add returns the entry for the key whether it was inserted or already present.
            ib_hash_entry* e = ib_hash_map_add(&hm, (void*)key, (void*)value, &inserted);
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(inserted, model.count(key) ? 0 : 1);
            EXPECT_EQ(hm.inserted, inserted);
            if (inserted) {
                model[key] = value;
                adds++;
            }
            // For a key that was already present, the value check expects the old value, so add
            // must not overwrite it.
            EXPECT_EQ((uintptr_t)ib_hash_value(e), model[key]);
            break;
        }
        case 2: {
            int r = ib_hash_map_remove(&hm, (void*)key);
            // remove returns 0 when a key was removed and -1 when the key was absent.
            EXPECT_EQ(r, model.erase(key) ? 0 : -1);
            if (r == 0) removes++;
            break;
        }
        case 3:
            // lookup returns the given default, here 7, for a missing key.
            EXPECT_EQ((uintptr_t)ib_hash_map_lookup(&hm, (void*)key, (void*)7), model.count(key) ? model[key] : 7);
            ib_hash_entry* typed = ib_hash_map_find_uint(&hm, key);
            EXPECT_EQ(typed, ib_hash_map_find(&hm, (void*)key));
            break;
        }
        ASSERT_EQ(hm.ht.count, model.size());
        // The load rule is at least 1.5 buckets per node: for example, 100 nodes need at least 150
        // buckets.
        ASSERT_GE(hm.ht.index_size, hm.ht.count * 6 / 4);
    }
    size_t visits = 0;
    for (ib_hash_entry* e = ib_hash_map_first(&hm); e; e = ib_hash_map_next(&hm, e)) {
        visits++;
        ASSERT_EQ((uintptr_t)e->value, model.at((uintptr_t)ib_hash_key(e)));
    }
    EXPECT_EQ(visits, model.size());
    EXPECT_EQ(g_copies, adds);  // no copy for a key already present
    EXPECT_EQ(g_frees, removes);
    ib_hash_map_destroy(&hm);
    EXPECT_EQ(g_frees, adds);  // every node's key freed exactly once
}

TEST(IbHashMap, BucketsGrowAtTheSixthAndTwelfthNodeUnlessFixed)
{
    for (int fixed = 0; fixed <= 1; fixed++) {
        ib_hash_map hm;
        ib_hash_map_init(&hm, ib_hash_uint, ib_compare_uint);
        // With fixed set the bucket array never grows, neither on insert nor on reserve.
        hm.fixed = fixed;
        // The map's node allocator starts with 2048-byte pages.
        EXPECT_EQ(hm.fixed_alloc.page_size, 2048u);
        std::vector<size_t> sizes;
        for (uintptr_t k = 1; k <= 12; k++) {
            ib_hash_map_insert(&hm, (void*)k, nullptr);
            sizes.push_back(hm.ht.index_size);
        }
        if (fixed) {
            EXPECT_EQ(sizes, std::vector<size_t>(12, 8));
        } else {
            // By the 1.5 rule, 6 nodes need 9 buckets, so 8 grows to 16. Then 11 nodes need 16,
            // which still fits, and 12 nodes need 18, so 16 grows to 32.
            EXPECT_EQ(sizes, (std::vector<size_t>{8, 8, 8, 8, 8, 16, 16, 16, 16, 16, 16, 32}));
        }
        // Even the fixed table, with 12 nodes in 8 buckets, must still find every key.
        for (uintptr_t k = 1; k <= 12; k++) EXPECT_NE(ib_hash_map_find(&hm, (void*)k), nullptr);
        EXPECT_EQ(ib_hash_map_remove(&hm, (void*)99), -1);
        ib_hash_map_reserve(&hm, 100);
        // Reserving for 100 nodes needs at least 150 buckets, and doubling from 32 gives 64, 128
        // and then 256.
        EXPECT_EQ(hm.ht.index_size, fixed ? 8u : 256u);
        ib_hash_map_destroy(&hm);
    }
}

TEST(IbHashMap, TextKeysAreFoundByTheirTypedFinds)
{
    ib_hash_map hm;
    // Text keys are compared by content, so a lookup through a different pointer to the same text
    // must still succeed.
    ib_hash_map_init(&hm, ib_hash_cstr, ib_compare_cstr);
    // The empty string is among the keys, so a zero-length key must hash and match as well.
    const char* words[] = {"alpha", "beta", "gamma", "", "a longer key than the others"};
    for (const char* w : words) ib_hash_map_insert(&hm, (void*)w, (void*)w);
    for (const char* w : words) {
        std::string copy(w);  // a different pointer with the same text
        ib_hash_entry* e = ib_hash_map_find_cstr(&hm, copy.c_str());
        ASSERT_NE(e, nullptr) << w;
        EXPECT_EQ(e->value, w);
        ib_string* s = ib_string_new_from(w);
        // An ib_string and a plain C string with the same text must hash alike.
        EXPECT_EQ(ib_hash_string(s), ib_hash_cstr(w));
        ib_string_delete(s);
    }
    EXPECT_EQ(ib_hash_map_find_cstr(&hm, "delta"), nullptr);
    // get returns the value directly, and words[1] is stored as its own value.
    EXPECT_EQ(ib_hash_map_get(&hm, "beta"), words[1]);
    ib_hash_map_destroy(&hm);
}

// 0 fails every allocation; a positive n lets n allocations through and then fails; -1 never
// fails.
int g_fail_after = -1;
void* failing_alloc(size_t size)
{
    if (g_fail_after == 0) return nullptr;
    if (g_fail_after > 0) g_fail_after--;
    return malloc(size);
}

TEST(IbHashMap, NoNodeWithoutAPageAndGrowthFallsBackToBuiltInBuckets)
{
    ib_hash_map hm;
    ib_hash_map_init(&hm, ib_hash_uint, ib_compare_uint);
    // The map allocates through imem_alloc_hook, so this hook makes memory run out on demand.
    imem_alloc_hook = failing_alloc;
    g_fail_after = 0;
    int inserted = -1;
    // Without a page for the node, add returns nullptr, reports no insert and leaves the count at
    // zero.
    EXPECT_EQ(ib_hash_map_add(&hm, (void*)1, nullptr, &inserted), nullptr);
    EXPECT_EQ(inserted, 0);
    EXPECT_EQ(hm.ht.count, 0u);
    g_fail_after = 1;  // the node page, then no bucket array
    // The sixth insert asks for a larger bucket array, which fails; the insert still succeeds and
    // the table stays on its 8 built-in buckets.
    for (uintptr_t k = 1; k <= 6; k++) ASSERT_NE(ib_hash_map_insert(&hm, (void*)k, nullptr), nullptr);
    EXPECT_EQ(hm.ht.index_size, 8u);
    // The hook is reset before the final lookups and destroy, so they allocate normally.
    imem_alloc_hook = nullptr;
    g_fail_after = -1;
    for (uintptr_t k = 1; k <= 6; k++) EXPECT_NE(ib_hash_map_find(&hm, (void*)k), nullptr);
    ib_hash_map_destroy(&hm);
}

}  // namespace
