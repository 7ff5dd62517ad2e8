// The shared field tables are built once even when the first codes are made
// by several threads at the same time (each test runs in its own process).
#include "module/fec.h"
#include "module/rs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

TEST(FecTables, FirstCodesFromManyThreadsAgree)
{
    const int threads = 8;
    std::vector<fec_code*> codes(threads, nullptr);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++) pool.emplace_back([&codes, t] { codes[t] = fec_new(5, 8); });
    for (auto& th : pool) th.join();
    for (int t = 0; t < threads; t++) {
        ASSERT_NE(codes[t], nullptr);
        EXPECT_EQ(0, memcmp(codes[t]->enc_matrix, codes[0]->enc_matrix, 40));
    }
    EXPECT_EQ(fec_gf_mul(2, 0x8e), 1);  // 0x8e is 2's inverse over 0x11D
    for (auto* c : codes) fec_free(c);
}

TEST(FecTables, SharedWithReedSolomon)
{
    fec_code* code = fec_new(2, 3);  // builds the one set of field tables
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(gf_inverse[2], 0x8e);
    EXPECT_EQ(gf_mul_table[2][0x8e], 1);
    fec_free(code);
}
