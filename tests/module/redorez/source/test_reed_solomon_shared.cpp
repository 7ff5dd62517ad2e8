// The coders shared by shape: wrappers on several threads encode and decode
// with the same shapes at once, and a coder still in use survives being
// pushed out of the shared list by many other shapes.
#include "source/ReedSolomon.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>
#include <vector>

using namespace LunaLight;

namespace {

// Encodes ds random blocks, loses the first min(ds, ps) and rebuilds them.
bool round_trip(ReedSolomon& rs, int ds, int ps, std::mt19937& rng)
{
    const int bs = 64;
    if (rs.init(ds, ps) != 0) return false;
    std::vector<unsigned char> blocks((size_t)(ds + ps) * bs);
    for (size_t i = 0; i < (size_t)ds * bs; i++) blocks[i] = (unsigned char)rng();
    const std::vector<unsigned char> sent(blocks.begin(), blocks.begin() + (long)ds * bs);
    for (int i = 0; i < ds + ps; i++) rs.set_shard(i, &blocks[(size_t)i * bs]);
    if (rs.encode(bs) != 0) return false;
    for (int i = 0; i < ds && i < ps; i++) {
        rs.set_mark(i, 1);
        for (int b = 0; b < bs; b++) blocks[(size_t)i * bs + b] = 0xEE;
    }
    if (rs.decode(bs) != 0) return false;
    return std::equal(sent.begin(), sent.end(), blocks.begin());
}

TEST(ReedSolomonShared, ThreadsShareCodersOfTheSameShape)
{
    std::vector<std::thread> threads;
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([t, &failures] {
            std::mt19937 rng((unsigned)t);
            ReedSolomon rs;
            for (int n = 0; n < 200; n++) {
                int ds = 1 + (int)(rng() % 40), ps = 1 + ds / 5;
                if (!round_trip(rs, ds, ps, rng)) failures[(size_t)t]++;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, std::vector<int>(4, 0));
}

TEST(ReedSolomonShared, ACoderInUseOutlivesItsPlaceInTheList)
{
    std::mt19937 rng(3);
    ReedSolomon held;
    ASSERT_TRUE(round_trip(held, 200, 40, rng));
    // more shapes than the list keeps push the held one out of it
    ReedSolomon other;
    for (int ds = 1; ds <= (int)ReedSolomon::kSharedCoders + 10; ds++) ASSERT_TRUE(round_trip(other, ds, 2, rng));
    // the same shape again: kept coder, still correct
    EXPECT_TRUE(round_trip(held, 200, 40, rng));
    // a fresh wrapper of that shape gets a working coder again
    ReedSolomon fresh;
    EXPECT_TRUE(round_trip(fresh, 200, 40, rng));
    // a shape the coder cannot serve is refused as before
    EXPECT_EQ(fresh.init(200, 56), -1);
    EXPECT_EQ(fresh.encode(16), -1000);
}

}  // namespace
