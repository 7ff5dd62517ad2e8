// Pointer array and byte string against the standard containers, the block
// allocator's pages, and the hashes against an independent Python model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "common/peer.h"
#include "system/imembase.h"

namespace {

// Items passed to the array's destructor are recorded here in the order they arrive.
std::vector<std::string> g_destroyed;

void record_destroy(void* item) { g_destroyed.push_back(static_cast<const char*>(item)); }

// Items are the literals' addresses, so the array is compared by pointer, never by text.
void* tag(const char* text) { return const_cast<char*>(text); }

// Copies the array's raw pointer storage, from ib_array_ptr for ib_array_size items.
std::vector<void*> contents(ib_array* a)
{
    return std::vector<void*>(ib_array_ptr(a), ib_array_ptr(a) + ib_array_size(a));
}

TEST(IbArray, RandomOperationsMatchVector)
{
    std::mt19937 rng(1021);
    static const char* names[] = {"a", "b", "c", "d", "e", "f", "g", "h"};
    // A nullptr destructor means that removed items are not destroyed.
    ib_array* a = ib_array_new(nullptr);
    ASSERT_NE(a, nullptr);
    std::vector<void*> model;
    for (int step = 0; step < 20000; step++) {
        void* item = tag(names[rng() % 8]);
        size_t n = model.size();
        switch (rng() % 8) {
        case 0:
            ib_array_push(a, item);
            model.push_back(item);
            break;
        case 1:
            ib_array_push_left(a, item);
            model.insert(model.begin(), item);
            break;
        case 2: {
            // The index ranges over 0..n inclusive, so an insert just past the last item is
            // allowed.
            size_t i = rng() % (n + 1);
            ib_array_insert_before(a, i, item);
            model.insert(model.begin() + (long)i, item);
            break;
        }
        case 3:
            if (n) {
                EXPECT_EQ(ib_array_pop(a), model.back());
                model.pop_back();
            }
            break;
        case 4:
            if (n) {
                EXPECT_EQ(ib_array_pop_left(a), model.front());
                model.erase(model.begin());
            }
            break;
        case 5:
            if (n) {
                size_t i = rng() % n;
                EXPECT_EQ(ib_array_pop_at(a, i), model[i]);
                model.erase(model.begin() + (long)i);
            }
            break;
        case 6:
            if (n) {
                size_t i = rng() % n;
                ib_array_replace(a, i, item);
                model[i] = item;
            }
            break;
        case 7:
            if (n) {
                size_t i = rng() % n;
                ib_array_remove(a, i);
                model.erase(model.begin() + (long)i);
            }
            break;
        }
        // The whole contents are compared after every step, so the first diverging operation is
        // the one reported.
        ASSERT_EQ(contents(a), model) << "step " << step;
    }
    ib_array_delete(a);
}

TEST(IbArray, DestructorRunsOncePerDiscardedItemInOrder)
{
    g_destroyed.clear();
    // From here on, each item that replace, remove or delete discards is recorded.
    ib_array* a = ib_array_new(record_destroy);
    for (const char* s : {"one", "two", "three", "four", "five"}) ib_array_push(a, tag(s));
    EXPECT_STREQ((const char*)ib_array_pop(a), "five");  // popped: not destroyed
    ib_array_replace(a, 0, tag("uno"));                  // "one" destroyed
    ib_array_remove(a, 1);                               // "two" destroyed
    EXPECT_EQ(g_destroyed, (std::vector<std::string>{"one", "two"}));
    g_destroyed.clear();
    ib_array_delete(a);
    // delete destroys the remaining items in index order.
    EXPECT_EQ(g_destroyed, (std::vector<std::string>{"uno", "three", "four"}));
}

// Items are integers stored in pointers and compared as unsigned values.
int compare_words(const void* a, const void* b)
{
    uintptr_t x = (uintptr_t)a, y = (uintptr_t)b;
    return x < y ? -1 : (x > y ? 1 : 0);
}

// A match returns 0 and anything else returns nonzero.
int match_word(const void* item, const void* user) { return item == user ? 0 : 1; }

TEST(IbArray, SortSearchAndBinarySearch)
{
    std::mt19937 rng(7);
    ib_array* a = ib_array_new(nullptr);
    std::vector<uintptr_t> model;
    for (int i = 0; i < 300; i++) {
        // Values are even, from 2 to 2000, so v + 1 is always odd and never present.
        uintptr_t v = 2 * (rng() % 1000) + 2;  // even keys: odd ones fall between
        // Duplicates are skipped so that each value has exactly one index for bsearch to report.
        if (std::find(model.begin(), model.end(), v) != model.end()) continue;
        model.push_back(v);
        ib_array_push(a, (void*)v);
    }
    ib_array_sort(a, compare_words);
    std::sort(model.begin(), model.end());
    for (size_t i = 0; i < model.size(); i++) {
        ASSERT_EQ((uintptr_t)ib_array_index(a, i), model[i]);
        // bsearch returns the index of a match, and -1 when there is none.
        EXPECT_EQ(ib_array_bsearch(a, compare_words, (void*)model[i]), (ilong)i);
        EXPECT_EQ(ib_array_bsearch(a, compare_words, (void*)(model[i] + 1)), -1);
    }
    EXPECT_EQ(ib_array_bsearch(a, compare_words, (void*)1), -1);
    EXPECT_EQ(ib_array_search(a, match_word, (void*)model[5], 0), 5);
    // The search starts at the given index, and model[5] appears once, so starting at 6 misses it.
    EXPECT_EQ(ib_array_search(a, match_word, (void*)model[5], 6), -1);
    // A negative start still finds the item at index 0.
    EXPECT_EQ(ib_array_search(a, match_word, (void*)model[0], -3), 0);
    ib_array_delete(a);
}

TEST(IbArrayDeathTest, EmptyPopAndIndexPastTheEndStop)
{
    ib_array* a = ib_array_new(nullptr);
    // The expected text is the failed assertion's condition as it appears in the output.
    EXPECT_DEATH(ib_array_pop(a), "array->size > 0");
    ib_array_push(a, tag("x"));
    EXPECT_DEATH(ib_array_index(a, 1), "index < array->size");
    EXPECT_DEATH(ib_array_pop_at(a, 1), "index < array->size");
    ib_array_delete(a);
}

// Copies exactly size bytes, so NUL bytes inside the data are kept.
std::string text(const ib_string* s) { return std::string(s->ptr, (size_t)s->size); }

TEST(IbString, RandomEditsMatchStdString)
{
    std::mt19937 rng(2021);
    ib_string* s = ib_string_new();
    std::string model;
    for (int step = 0; step < 20000; step++) {
        // Pieces are 0 to 39 random bytes long and may contain NUL.
        std::string piece = peer::random_bytes(rng, rng() % 40);
        int n = (int)model.size();
        // For n = 10 the position ranges over -1..11, so both sides go out of range.
        int pos = (int)(rng() % (n + 3)) - 1;  // sometimes outside
        int len = (int)piece.size();
        switch (rng() % 7) {
        case 0:
            ib_string_append_size(s, piece.data(), len);
            model += piece;
            break;
        case 1:
            ib_string_prepend_size(s, piece.data(), len);
            model.insert(0, piece);
            break;
        case 2: {
            ib_string* r = ib_string_insert(s, pos, piece.data(), len);
            // An out-of-range insert returns nullptr, and the comparison at the end of the step
            // shows the string is unchanged.
            if (pos < 0 || pos > n) EXPECT_EQ(r, nullptr);
            else model.insert((size_t)pos, piece);
            break;
        }
        case 3: {
            ib_string* r = ib_string_erase(s, pos, len);
            // Erase rejects a start at or past the end and a zero length. A length running past
            // the end is clipped, as std::string::erase clips it.
            if (pos < 0 || pos >= n || len == 0) EXPECT_EQ(r, nullptr);
            else model.erase((size_t)pos, (size_t)len);
            break;
        }
        case 4:
            ib_string_rewrite_size(s, pos, piece.data(), len);
            // Rewriting overwrites in place without growing. For n = 10, pos = 8 and len = 5, only
            // bytes 8 and 9 change, to the piece's first two bytes. A position outside the string
            // changes nothing.
            if (pos >= 0 && pos < n)
                model.replace((size_t)pos, std::min((size_t)len, (size_t)(n - pos)),
                              piece.substr(0, (size_t)(n - pos)));
            break;
        case 5:  // growth leaves the new bytes unwritten: shrink only
            ib_string_resize(s, std::min(len, n));
            model.resize((size_t)std::min(len, n));
            break;
        case 6:
            if (n > 0) {  // bytes taken from the string itself
                int from = (int)(rng() % n);
                int count = (int)(rng() % (n - from + 1));
                int at = (int)(rng() % (n + 1));
                std::string copy = model.substr((size_t)from, (size_t)count);
                // The source lies inside s itself, and the insert may reallocate s, so the bytes
                // must be read correctly even if the buffer moves.
                ib_string_insert(s, at, s->ptr + from, count);
                model.insert((size_t)at, copy);
            }
            break;
        }
        ASSERT_EQ(text(s), model) << "step " << step;
        // The string must stay NUL-terminated after every edit.
        ASSERT_EQ(s->ptr[s->size], '\0');
        ASSERT_GE(s->capacity, s->size);
    }
    ib_string_delete(s);
}

TEST(IbString, InsertOfItsOwnBytesAcrossTheMoveToTheHeap)
{
    ib_string* s = ib_string_new_from("0123456789abcd");  // 14 bytes, inline
    ASSERT_EQ(s->capacity, IB_STRING_SSO);
    // The result needs 24 bytes, so s moves to the heap while the source still points into the
    // inline buffer. Expected: "01", then the ten copied bytes "456789abcd", then the shifted tail
    // "23456789abcd".
    ib_string_insert(s, 2, s->ptr + 4, 10);
    EXPECT_EQ(text(s), "01456789abcd23456789abcd");
    ib_string_delete(s);
}

TEST(IbString, InlineAndHeapTransitions)
{
    ib_string* s = ib_string_new_from("abcdefghijklmn");
    EXPECT_EQ(s->size, 14);
    // 14 bytes fill the inline buffer exactly.
    EXPECT_EQ(s->capacity, 14);
    EXPECT_EQ(s->ptr, s->sso);
    ib_string_append_c(s, 'o');
    // The fifteenth byte moves the string to the heap with the capacity doubled from 14 to 28.
    EXPECT_EQ(s->capacity, 28);
    EXPECT_NE(s->ptr, s->sso);
    EXPECT_EQ(text(s), "abcdefghijklmno");
    // Asking for 10 returns the string to its inline buffer; capacity cannot go below 14, so the
    // text is cut to 14 bytes, dropping 'o'.
    _ib_string_set_capacity(s, 10);
    EXPECT_EQ(s->ptr, s->sso);
    EXPECT_EQ(s->capacity, 14);
    EXPECT_EQ(text(s), "abcdefghijklmn");
    ib_string_resize(s, 100);
    EXPECT_EQ(s->capacity, 112);  // 14 doubled until it holds 100
    ib_string_reserve(s, 20);     // never below the size
    // reserve may shrink, but only down to the current size.
    EXPECT_EQ(s->capacity, 100);
    // A start equal to the size is past the last byte, so erase rejects it; insert rejects 101,
    // which lies beyond the size.
    EXPECT_EQ(ib_string_erase(s, 100, 1), nullptr);
    EXPECT_EQ(ib_string_insert(s, 101, "x", 1), nullptr);
    EXPECT_EQ(s->size, 100);
    ib_string_delete(s);
}

TEST(IbString, CompareMatchesStdString)
{
    // std::string compares bytes as unsigned char, so "\xff" sorts above "\x01", and the library
    // must agree.
    const char* cases[][2] = {{"", ""}, {"a", ""}, {"abc", "abd"}, {"ab", "abc"}, {"\xff", "\x01"}, {"same", "same"}};
    for (auto& c : cases) {
        ib_string* a = ib_string_new_from(c[0]);
        ib_string* b = ib_string_new_from(c[1]);
        int want = std::string(c[0]).compare(c[1]);
        // The reference result is reduced to -1, 0 or 1, the form the library returns.
        want = want < 0 ? -1 : (want > 0 ? 1 : 0);
        EXPECT_EQ(ib_string_compare(a, b), want) << c[0] << " / " << c[1];
        EXPECT_EQ(ib_compare_string(a, b), want);
        EXPECT_EQ(ib_compare_cstr(c[0], c[1]), want);
        ib_string_delete(a);
        ib_string_delete(b);
    }
}

// The size of every allocation routed through the hook is recorded in call order.
std::vector<size_t> g_alloc_sizes;

void* recording_alloc(size_t size)
{
    g_alloc_sizes.push_back(size);
    return malloc(size);
}

TEST(IbFixedAlloc, PagesDoubleUpToTheLimitAndBlocksAreReused)
{
    ib_fixed_alloc fa;
    ib_fixed_init(&fa, 20);
    // Asked for 20 bytes, the allocator hands out 24-byte blocks.
    EXPECT_EQ(fa.item_size, 24u);
    g_alloc_sizes.clear();
    imem_alloc_hook = recording_alloc;
    std::vector<char*> blocks;
    for (int i = 0; i < 20000; i++) {
        char* b = (char*)ib_fixed_new(&fa);
        ASSERT_NE(b, nullptr);
        // Writing all 24 bytes lets a memory checker catch any block that is shorter or overlaps
        // another.
        memset(b, 0x5a, 24);  // ASan: the whole block is ours
        blocks.push_back(b);
    }
    imem_alloc_hook = nullptr;
    ASSERT_GE(g_alloc_sizes.size(), 9u);
    // Pages double from 1024 bytes up to 65536 and then stay at that size.
    std::vector<size_t> want = {1024, 2048, 4096, 8192, 16384, 32768, 65536, 65536, 65536};
    EXPECT_EQ(std::vector<size_t>(g_alloc_sizes.begin(), g_alloc_sizes.begin() + 9), want);
    std::sort(blocks.begin(), blocks.end());
    // After sorting, any block handed out twice would sit next to its copy.
    EXPECT_EQ(std::adjacent_find(blocks.begin(), blocks.end()), blocks.end());

    char* last = blocks[123];
    ib_fixed_del(&fa, blocks[7]);
    ib_fixed_del(&fa, last);
    // Freed blocks are reused last-freed first.
    EXPECT_EQ(ib_fixed_new(&fa), last);
    EXPECT_EQ(ib_fixed_new(&fa), blocks[7]);
    ib_fixed_destroy(&fa);
}

// The hashes as written out in Python, run over the same inputs.
TEST(IbHash, MurmurAndSeededMatchAnIndependentModel)
{
    // Every input line is hashed both by the Python model and in-process, and the two answers are
    // compared.
    std::mt19937 rng(99);
    std::string script =
        "import sys\n"
        "M=(1<<64)-1\n"
        "def mur(b,seed):\n"
        "  m=0x5BD1E995; h=(seed^len(b))&M; i=0\n"
        "  while len(b)-i>=4:\n"
        "    k=int.from_bytes(b[i:i+4],'little'); k=(((k*m)&M)>>24)*m&M; h=((h*m)&M)^k; i+=4\n"
        "  r=b[i:]\n"
        "  if r:\n"
        "    for j in range(len(r)-1,-1,-1): h^=r[j]<<(8*j)\n"
        "    h=(h*m)&M\n"
        "  h^=h>>13; h=(h*m)&M; h^=h>>15; return h\n"
        "def seeded(b,seed):\n"
        "  n=len(b); h=(seed^n)&M; step=(n>>5)+1; i=n\n"
        "  while i>(n>>5):\n"
        "    h^=(((h<<5)&M)+(h>>2)+b[i-1])&M; i-=step\n"
        "  return h\n"
        "for line in sys.stdin:\n"
        "  hx,seed=line[1:].split(' ')\n"
        "  b=bytes.fromhex(hx); s=int(seed)\n"
        "  print(mur(b,s), seeded(b,s))\n";
    static const char hex[] = "0123456789abcdef";
    std::string input;  // "x<hex bytes> <seed>" lines: the x keeps an empty run a field
    std::vector<std::pair<std::string, uint64_t>> cases;
    // Lengths come from peer::boundary_lengths, with anything over 2000 skipped.
    for (size_t len : peer::boundary_lengths()) {
        if (len > 2000) continue;
        std::string b = peer::random_bytes(rng, len);
        // The 64-bit seed is built from two 32-bit draws.
        uint64_t seed = ((uint64_t)rng() << 32) | rng();
        cases.push_back({b, seed});
        input += "x";
        for (unsigned char c : b) {
            input += hex[c >> 4];
            input += hex[c & 15];
        }
        input += " " + std::to_string(seed) + "\n";
    }
    // This process's own names: other runs on the machine use the folder too.
    const std::string base = ::testing::TempDir() + "lib21_hash_" + std::to_string(getpid());
    const std::string py = base + ".py";
    const std::string in = base + ".txt";
    FILE* f = fopen(py.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(script.c_str(), f);
    fclose(f);
    f = fopen(in.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(input.c_str(), f);
    fclose(f);
    bool ok = false;
    // CG_PYTHON3 names the interpreter. If the run fails, its output is printed.
    std::string out = peer::run(CG_PYTHON3 " " + py + " < " + in, &ok);
    // The files are removed before the assertion so that a failed run does not leave them behind.
    remove(py.c_str());
    remove(in.c_str());
    ASSERT_TRUE(ok) << out;
    std::istringstream lines(out);
    for (const auto& c : cases) {
        uint64_t mur = 0, seeded = 0;
        // Each output line holds two numbers, in the same order as the cases.
        ASSERT_TRUE(lines >> mur >> seeded);
        EXPECT_EQ(ib_hash_murmur(c.first.data(), c.first.size(), c.second), mur) << c.first.size();
        EXPECT_EQ(ib_hash_seeded(c.first.data(), c.first.size(), c.second), seeded) << c.first.size();
    }
}

TEST(IbHash, StringAndTextHashAgreeAndIdentityHashesAreTheKey)
{
    ib_string* s = ib_string_new_from("hello, world");
    EXPECT_EQ(ib_hash_string(s), ib_hash_cstr("hello, world"));
    // The C-string hash is the seeded hash over the text's length with IB_HASH_SEED as the seed.
    EXPECT_EQ(ib_hash_cstr("hello, world"), ib_hash_seeded("hello, world", 12, IB_HASH_SEED));
    ib_string_delete(s);
    // Integer hashes return the key itself.
    EXPECT_EQ(ib_hash_uint((void*)(uintptr_t)12345), 12345u);
    EXPECT_EQ(ib_hash_int((void*)(intptr_t)-2), (uint64_t)-2);
    EXPECT_EQ(ib_compare_int((void*)(intptr_t)-1, (void*)(intptr_t)1), -1);
    // Compared as unsigned, -1 is the largest value, so it sorts above 1.
    EXPECT_EQ(ib_compare_uint((void*)(intptr_t)-1, (void*)(intptr_t)1), 1);
}

}  // namespace
