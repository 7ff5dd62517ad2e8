/*
 * Runs idict, a bucketed table keyed and valued by ivalue_t, against an std::unordered_map model
 * for 60000 random operations. The same file then covers the duplicate-add codes, the typed
 * wrappers, position-based access, ivalue_t string storage and copying, failed allocation during
 * growth, and assertion stops on broken calls. The model predicts more than contents: it also
 * tracks the node position each insertion gets from a stack of freed positions, the serial id, the
 * bucket-doubling rule and the newest-first walk order. These checks therefore pin down the
 * dictionary's internal bookkeeping as well as its results.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "system/imemdata.h"

namespace {

// A key or value as the model keeps it: type and bytes (the integer or
// pointer as text).
struct Item {
    // type is ITYPE_STR, ITYPE_INTEGER or ITYPE_POINTER, as set_value and item_of use it.
    int type;
    std::string bytes;
    bool operator==(const Item& o) const { return type == o.type && bytes == o.bytes; }
};

// The type prefix keeps integer 5 and string "5" apart in the model, as the dictionary does.
std::string key_of(const Item& i) { return std::to_string(i.type) + ":" + i.bytes; }

// Builds an ivalue_t for an item; the caller destroys it.
void set_value(ivalue_t* v, const Item& i)
{
    // The value starts as nil so that each setter below begins from a known type.
    it_init(v, ITYPE_NIL);
    if (i.type == ITYPE_STR) it_strcpy(v, i.bytes.data(), (int64_t)i.bytes.size());
    else if (i.type == ITYPE_INTEGER) it_setint(v, std::stoll(i.bytes));
    else it_setptr(v, (void*)(uintptr_t)std::stoull(i.bytes));
}

Item item_of(const ivalue_t* v)
{
    if (v->type == ITYPE_STR) {
        // String values must stay NUL-terminated just past their size.
        EXPECT_EQ(it_str(v)[it_size(v)], '\0');
        return {ITYPE_STR, std::string(it_str(v), (size_t)it_size(v))};
    }
    if (v->type == ITYPE_INTEGER) return {ITYPE_INTEGER, std::to_string(it_int(v))};
    return {ITYPE_POINTER, std::to_string((uintptr_t)it_ptr(v))};
}

struct Entry {
    Item key, val;
    // pos is the node index the dictionary returned; id is the serial assigned at insertion.
    ilong pos, id;
};

// Random operations against std::unordered_map, far past several growths,
// with clears in between. Checks results, values, positions (the pool
// hands back the most recently freed one), ids, the newest-first walk and
// the bucket count.
TEST(IDict, MatchesUnorderedMapModel)
{
    std::mt19937 rng(19);
    idict_t* dict = idict_create();
    ASSERT_NE(dict, nullptr);
    std::unordered_map<std::string, Entry> model;
    // Freed positions are used as a stack: the last one freed is the first reused.
    std::vector<ilong> freed;  // top = next position handed out
    // buckets starts at 64 to match a fresh dictionary; max_pos lets a fresh node be checked as
    // higher than every earlier one.
    ilong serial = 0, buckets = 64, max_pos = -1;

    auto random_item = [&](bool key) {
        int t = (int)(rng() % 3);
        // Integers run from -100 to 3899.
        if (t == 0) return Item{ITYPE_INTEGER, std::to_string((int64_t)(rng() % 4000) - 100)};
        if (t == 1 || key) {
            // lengths on both sides of the inline limit and past a heap block
            size_t n = rng() % 4 == 0 ? rng() % 70 : rng() % 10;
            std::string s;
            for (size_t i = 0; i < n; i++) s += (char)(key ? 'a' + rng() % 3 : rng() % 256);
            // Keys use only the letters a to c plus a number below 3000, so keys repeat often and
            // add, update and delete regularly hit existing entries.
            if (key) s += std::to_string(rng() % 3000);
            return Item{ITYPE_STR, s};
        }
        // Pointer values are multiples of 8 below 8000 and are never dereferenced.
        return Item{ITYPE_POINTER, std::to_string((uintptr_t)(rng() % 1000) * 8)};
    };
    auto insert_model = [&](const Item& k, const Item& v) {
        ilong pos;
        if (!freed.empty()) {
            pos = freed.back();
            freed.pop_back();
        } else {
            pos = -1;  // a fresh node: its index is only known afterwards
        }
        // The serial advances only on a real insertion, to track dict->serial.
        serial++;
        model[key_of(k)] = Entry{k, v, pos, serial};
        // The table doubles when the count reaches twice the bucket count; for example, 64 buckets
        // become 128 at the 128th entry.
        if ((ilong)model.size() >= 2 * buckets) buckets *= 2;
        return pos;
    };
    // A recycled position must equal the freed stack's top, and a fresh one must exceed every
    // position seen so far.
    auto check_new_pos = [&](const Item& k, ilong got, ilong want) {
        ASSERT_GE(got, 0);
        if (want >= 0) ASSERT_EQ(got, want);
        else ASSERT_GT(got, max_pos);
        if (got > max_pos) max_pos = got;
        model[key_of(k)].pos = got;
    };

    for (int step = 0; step < 60000; step++) {
        Item k = random_item(true);
        ivalue_t kv, vv;
        set_value(&kv, k);
        auto it = model.find(key_of(k));
        // The mix is 35% add, 25% update, 20% delete and 19% search, and the last 1% clears in one
        // case out of ten.
        unsigned op = rng() % 100;
        if (op < 35) {
            Item v = random_item(false);
            set_value(&vv, v);
            ilong got = idict_add(dict, &kv, &vv);
            if (it != model.end()) {
                // Adding an existing key fails with -1 or -2 and changes nothing, so the model is
                // left as it is.
                ASSERT_TRUE(got == -1 || got == -2) << got;
            } else {
                ilong want = insert_model(k, v);
                check_new_pos(k, got, want);
            }
            it_destroy(&vv);
        } else if (op < 60) {
            Item v = random_item(false);
            set_value(&vv, v);
            ilong got = idict_update(dict, &kv, &vv);
            if (it != model.end()) {
                // Updating an existing key keeps its position.
                ASSERT_EQ(got, it->second.pos);
                it->second.val = v;
            } else {
                ilong want = insert_model(k, v);
                check_new_pos(k, got, want);
            }
            it_destroy(&vv);
        } else if (op < 80) {
            int got = idict_del(dict, &kv);
            ASSERT_EQ(got, it != model.end() ? 0 : -1);
            if (it != model.end()) {
                // The freed position goes onto the stack, so the next insertion expects it.
                freed.push_back(it->second.pos);
                model.erase(it);
            }
        } else if (op < 99) {
            // The -7 sentinel shows whether search wrote the position.
            ilong pos = -7;
            ivalue_t* v = idict_search(dict, &kv, &pos);
            if (it == model.end()) {
                ASSERT_EQ(v, nullptr);
            } else {
                ASSERT_NE(v, nullptr);
                ASSERT_EQ(item_of(v), it->second.val);
                ASSERT_EQ(pos, it->second.pos);
                ASSERT_EQ(idict_pos_get_id(dict, pos), it->second.id);
            }
        } else if (rng() % 10 == 0) {
            // clear frees the newest first, so the oldest comes back first
            std::vector<Entry> all;
            for (auto& e : model) all.push_back(e.second);
            // Entries are sorted newest first and pushed in that order, so the oldest ends on top
            // and is reused first.
            std::sort(all.begin(), all.end(), [](const Entry& a, const Entry& b) { return a.id > b.id; });
            for (auto& e : all) freed.push_back(e.pos);
            model.clear();
            idict_clear(dict);
        }
        it_destroy(&kv);

        // After every step, count, bucket fields and serial must match the model, and mask and
        // shift must describe the same power of two.
        ASSERT_EQ(dict->count, (ilong)model.size());
        ASSERT_EQ(dict->length, buckets);
        ASSERT_EQ(dict->mask, buckets - 1);
        ASSERT_EQ((ilong)1 << dict->shift, buckets);
        ASSERT_EQ(dict->serial, serial);

        // The full walk is costly, so it runs only every 997 steps.
        if (step % 997 == 0) {
            // the walk gives every entry once, newest first
            size_t seen = 0;
            // serial + 1 exceeds every id, so the first comparison always passes.
            ilong last_id = serial + 1;
            for (ilong pos = idict_pos_head(dict); pos >= 0; pos = idict_pos_next(dict, pos)) {
                Item key = item_of(idict_pos_get_key(dict, pos));
                auto m = model.find(key_of(key));
                ASSERT_NE(m, model.end());
                ASSERT_EQ(m->second.pos, pos);
                ASSERT_EQ(item_of(idict_pos_get_val(dict, pos)), m->second.val);
                ilong id = idict_pos_get_id(dict, pos);
                ASSERT_LT(id, last_id);
                last_id = id;
                seen++;
            }
            ASSERT_EQ(seen, model.size());
        }
    }
    // 60000 steps must have grown the table at least three times from 64 buckets.
    EXPECT_GE(buckets, 512);
    idict_delete(dict);
}

TEST(IDict, DuplicateAddReportsCacheOrBucket)
{
    idict_t* dict = idict_create();
    ASSERT_GE(idict_add_ss(dict, "alpha", -1, "1", -1), 0);
    // A duplicate found while alpha still sits in its cache slot reports -1.
    EXPECT_EQ(idict_add_ss(dict, "alpha", -1, "2", -1), -1);
    // a key sharing alpha's cache slot pushes it out of the cache
    bool found = false;
    for (int i = 0; i < 1000 && !found; i++) {
        std::string other = "k" + std::to_string(i);
        ASSERT_GE(idict_add_ss(dict, other.c_str(), -1, "x", 1), 0);
        // Each new key may evict alpha from the cache; the first -2 marks a duplicate found in its
        // bucket, and the next add shows the lookup put alpha back in the cache.
        if (idict_add_ss(dict, "alpha", 5, "3", 1) == -2) {
            found = true;
            EXPECT_EQ(idict_add_ss(dict, "alpha", 5, "4", 1), -1);
        }
    }
    EXPECT_TRUE(found);
    char* val;
    ilong size;
    // None of the duplicate adds overwrote the first value.
    ASSERT_EQ(idict_search_ss(dict, "alpha", -1, &val, &size), 0);
    EXPECT_EQ(std::string(val, size), "1");
    idict_delete(dict);
}

TEST(IDict, TypedFormsAndKeyTypes)
{
    idict_t* dict = idict_create();
    int anchor;
    ASSERT_GE(idict_add_ii(dict, 5, 50), 0);
    ASSERT_GE(idict_add_si(dict, "5", 1, 51), 0);  // not the integer 5
    ASSERT_GE(idict_add_is(dict, 6, "six", -1), 0);
    ASSERT_GE(idict_add_sp(dict, "p", -1, &anchor), 0);
    ASSERT_GE(idict_add_ip(dict, 7, &anchor), 0);
    // An explicit length of 3 keeps the embedded NUL as part of the key.
    ASSERT_GE(idict_add_ss(dict, std::string("a\0b", 3).c_str(), 3, "z", -1), 0);
    EXPECT_EQ(dict->count, 6);

    int64_t i = 0;
    char* s = nullptr;
    ilong n = 0;
    void* p = nullptr;
    struct Case {
        const char* name;
        int got;
        int want;
    };
    // The searches return 0 for a match, 1 for a key whose value is of another type and -1 for a
    // missing key; braced initialisers run in order, so the deletions affect the later entries.
    const Case cases[] = {
        {"ii found", idict_search_ii(dict, 5, &i), 0},
        {"si found", idict_search_si(dict, "5", -1, &i), 0},
        {"si on a string value", idict_search_si(dict, "a\0b", 3, &i), 1},
        {"si missing", idict_search_si(dict, "nope", -1, &i), -1},
        {"si key cut at the NUL", idict_search_si(dict, "a\0b", -1, &i), -1},
        {"is found", idict_search_is(dict, 6, &s, &n), 0},
        {"ss on an integer value", idict_search_ss(dict, "5", 1, &s, &n), 1},
        {"ip found", idict_search_ip(dict, 7, &p), 0},
        {"sp on a missing key", idict_search_sp(dict, "q", -1, &p), -1},
        {"ip on an integer value", idict_search_ip(dict, 5, &p), 1},
        {"del_i", idict_del_i(dict, 5), 0},
        {"del_i again", idict_del_i(dict, 5), -1},
        {"ii after del", idict_search_ii(dict, 5, &i), -1},
        {"si survives", idict_search_si(dict, "5", 1, &i), 0},
        {"del_s", idict_del_s(dict, "p", -1), 0},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;

    EXPECT_EQ(idict_search_is(dict, 6, &s, &n), 0);
    EXPECT_EQ(std::string(s, n), "six");
    EXPECT_EQ(idict_search_ip(dict, 7, &p), 0);
    EXPECT_EQ(p, &anchor);
    // On a miss, the outputs are reset: pointers to null and the size to -1.
    EXPECT_EQ(idict_search_sp(dict, "gone", -1, &p), -1);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(idict_search_ss(dict, "gone", -1, &s, &n), -1);
    EXPECT_EQ(n, -1);
    EXPECT_EQ(s, nullptr);

    // update changes type and value in place
    ilong pos = idict_update_si(dict, "5", 1, 9);
    // Updating with another type keeps the same position and replaces both type and value.
    EXPECT_EQ(idict_update_ss(dict, "5", 1, "a long value beyond the inline bytes", -1), pos);
    EXPECT_EQ(idict_search_ss(dict, "5", 1, &s, &n), 0);
    EXPECT_STREQ(s, "a long value beyond the inline bytes");
    ilong fresh = idict_update_ii(dict, 42, 1);
    // Update on a missing key inserts it, and the new entry heads the walk.
    EXPECT_EQ(fresh, idict_pos_head(dict));
    idict_delete(dict);
}

TEST(IDict, PositionsAndIds)
{
    idict_t* dict = idict_create();
    ilong a = idict_add_ii(dict, 1, 10);
    ilong b = idict_add_ii(dict, 2, 20);
    ilong c = idict_add_ii(dict, 3, 30);
    // The walk runs newest first: c, then b, then a.
    EXPECT_EQ(idict_pos_head(dict), c);
    EXPECT_EQ(idict_pos_next(dict, c), b);
    EXPECT_EQ(idict_pos_next(dict, b), a);
    EXPECT_EQ(idict_pos_next(dict, a), -1);

    idict_pos_delete(dict, b);
    EXPECT_EQ(idict_pos_get_id(dict, b), -1);
    ilong d = idict_add_ii(dict, 4, 40);
    EXPECT_EQ(d, b);  // the freed position is reused
    // Ids keep counting past deleted entries, so the fourth insertion gets id 4.
    EXPECT_EQ(idict_pos_get_id(dict, d), 4);

    ivalue_t v;
    it_init(&v, ITYPE_NIL);
    it_strcpy(&v, "value", -1);
    idict_pos_update(dict, a, &v);
    EXPECT_STREQ(it_str(idict_pos_get_val(dict, a)), "value");
    it_destroy(&v);

    // positions out of range or not in use are ignored
    for (ilong bad : {(ilong)-1, (ilong)9999, dict->nodes.node_max}) {
        EXPECT_EQ(idict_pos_get_key(dict, bad), nullptr);
        EXPECT_EQ(idict_pos_get_val(dict, bad), nullptr);
        EXPECT_EQ(idict_pos_get_id(dict, bad), -1);
        EXPECT_EQ(idict_pos_next(dict, bad), -1);
        idict_pos_update(dict, bad, &v);
        idict_pos_delete(dict, bad);
    }
    // The bad calls leave the count at 3.
    EXPECT_EQ(dict->count, 3);
    idict_clear(dict);
    EXPECT_EQ(idict_pos_head(dict), -1);
    EXPECT_EQ(idict_add_ii(dict, 5, 50) >= 0, true);
    // Clearing does not reset the serial, so the fifth insertion gets id 5.
    EXPECT_EQ(idict_pos_get_id(dict, idict_pos_head(dict)), 5);
    idict_delete(dict);
}

TEST(IValue, StringStorageFollowsLength)
{
    ivalue_t v;
    it_init(&v, ITYPE_STR);
    const std::string text(200, 'x');
    struct Step {
        int64_t n;
        bool inline_;
        uint64_t capacity;
    };
    // Up to 7 bytes stay inline; longer strings take the smallest power of two that holds the
    // bytes plus a NUL: 8→16, 100→128, 40→64 (shrinking from 128), 60 keeps 64, and 5 goes back
    // inline.
    const Step steps[] = {{7, true, 0},    {8, false, 16}, {100, false, 128}, {40, false, 64},
                          {60, false, 64}, {5, true, 0},   {0, true, 0}};
    std::string want;
    for (const Step& s : steps) {
        std::string next = text.substr(0, (size_t)s.n);
        // Distinct letters make any stale byte show up.
        for (size_t i = 0; i < next.size(); i++) next[i] = (char)('a' + i % 26);
        it_strcpy(&v, next.data(), s.n);
        EXPECT_EQ(it_str(&v) == v.store.inline_, s.inline_) << s.n;
        if (!s.inline_) {
            EXPECT_EQ(v.store.capacity, s.capacity) << s.n;
        }
        EXPECT_EQ(std::string(it_str(&v), (size_t)it_size(&v)), next);
        EXPECT_EQ(it_str(&v)[s.n], '\0');
    }
    // resizing keeps the bytes it can
    it_strcpy(&v, "abcdefghijkl", -1);
    it_sresize(&v, 3);
    EXPECT_STREQ(it_str(&v), "abc");
    it_destroy(&v);
}

TEST(IValue, CopyKeepsAttachedWordAndSwitchesTypes)
{
    ivalue_t a, b;
    it_init(&a, ITYPE_NIL);
    it_init(&b, ITYPE_NIL);
    // attach is set on the destination before copying, so that its survival can be checked.
    b.attach = 77;
    it_strcpy(&a, "a string of more than eight bytes", -1);
    it_cpy(&b, &a);
    EXPECT_STREQ(it_str(&b), it_str(&a));
    // The copy owns a separate buffer.
    EXPECT_NE(it_str(&b), it_str(&a));
    EXPECT_EQ(b.attach, 77u);
    it_setint(&a, -3);
    it_cpy(&b, &a);  // frees b's block (ASan would report a leak)
    EXPECT_EQ(it_type(&b), ITYPE_INTEGER);
    EXPECT_EQ(it_int(&b), -3);
    EXPECT_EQ(b.attach, 77u);
    // a string from within itself
    it_strcpy(&a, "0123456789abcdef", -1);
    // The source lies inside the destination, and the result must still be "456789".
    it_strcpy(&a, it_str(&a) + 4, 6);
    EXPECT_STREQ(it_str(&a), "456789");
    it_destroy(&a);
    it_destroy(&b);
}

void* failing_alloc(size_t) { return nullptr; }

TEST(IDict, FailedGrowthKeepsTheBuckets)
{
    idict_t* dict = idict_create();
    // 127 entries stay below the 128 that would double the 64 buckets.
    for (int i = 0; i < 127; i++) ASSERT_GE(idict_add_ii(dict, i, i * 2), 0);
    // No allocation can succeed while the count passes 128, which asks for
    // 128 buckets; the entry pool gets its nodes beforehand.
    std::vector<ilong> nodes;
    // Taking and returning 250 nodes first lets the later insertions reuse nodes without
    // allocating, so only the bucket growth meets the failing hook.
    for (int i = 0; i < 250; i++) nodes.push_back(imnode_new(&dict->nodes));
    for (ilong n : nodes) imnode_del(&dict->nodes, n);
    imem_alloc_hook = failing_alloc;
    // The insertions still succeed: the failed growth leaves the 64-bucket table in use.
    for (int i = 127; i < 240; i++) ASSERT_GE(idict_add_ii(dict, i, i * 2), 0);
    imem_alloc_hook = nullptr;
    // still 64 buckets; shift and mask describe the table that exists
    EXPECT_EQ(dict->length, 64);
    EXPECT_EQ(dict->shift, 6);
    EXPECT_EQ(dict->mask, 63);
    for (int i = 0; i < 240; i++) {
        int64_t v = -1;
        ASSERT_EQ(idict_search_ii(dict, i, &v), 0) << i;
        ASSERT_EQ(v, i * 2);
    }
    // the next insertion grows it, once
    ASSERT_GE(idict_add_ii(dict, 1000, 1), 0);
    EXPECT_EQ(dict->length, 128);
    EXPECT_EQ(dict->shift, 7);
    EXPECT_EQ(dict->mask, 127);
    for (int i = 0; i < 240; i++) ASSERT_EQ(idict_del_i(dict, i), 0) << i;
    EXPECT_EQ(dict->count, 1);
    idict_delete(dict);
}

TEST(IDictDeathTest, BrokenCallsStopTheProcess)
{
    // A null dictionary aborts with a message containing "dict"; a failed allocation in it_sresize
    // aborts on the it_ptr(v) assertion.
    EXPECT_DEATH(idict_delete(nullptr), "dict");
    EXPECT_DEATH(idict_clear(nullptr), "dict");
    EXPECT_DEATH(
        {
            ivalue_t v;
            it_init(&v, ITYPE_STR);
            imem_alloc_hook = failing_alloc;
            it_sresize(&v, 30);
        },
        "it_ptr\\(v\\)");
}

}  // namespace
