// File load and save against the file system and coreutils, digests
// against md5sum/sha1sum, local addresses against getent.
#include "system/system_file.h"

#include <gtest/gtest.h>

#include "common/peer.h"
#include "common/temp_dir.h"

#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

// Returns the command's output as text, so digests and resolver listings can be compared with what
// the system tools print.
std::string run(const std::string& cmd) { return peer::run(cmd); }

}  // namespace

TEST(SystemFile, SaveLoadRoundTripAndDigestsMatchCoreutils)
{
    TempDir dir("cg_sysfile");
    std::string file = dir.path() + "/data.bin";
    System::ByteArray data(100000);
    // A fixed seed gives the same 100000 bytes on every run. The cast keeps the low byte of each
    // draw.
    std::mt19937 rng(7);
    for (int i = 0; i < data.size(); i++) data.data()[i] = (unsigned char)rng();
    ASSERT_TRUE(System::save_file(file.c_str(), data));

    System::ByteArray back;
    // Gives back a nonzero size and cursor before the load, which must replace them rather than
    // append.
    back.push_uint32(99);  // stale content must go
    ASSERT_TRUE(System::load_file(file.c_str(), back));
    ASSERT_EQ(back.size(), 100000);
    EXPECT_EQ(back.cursor(), 0);
    EXPECT_EQ(0, memcmp(back.data(), data.data(), 100000));

    // The coreutils format is the digest, two spaces, the name and a newline, so the library's hex
    // must match case and length exactly.
    EXPECT_EQ(System::md5sum(data) + "  " + file + "\n", run("md5sum '" + file + "'"));
    EXPECT_EQ(System::sha1sum(data) + "  " + file + "\n", run("sha1sum '" + file + "'"));

    std::string empty = dir.path() + "/empty";
    run("touch '" + empty + "'");
    // back still holds 100000 bytes here; loading an empty file must shrink it to size 0.
    ASSERT_TRUE(System::load_file(empty.c_str(), back));
    EXPECT_EQ(back.size(), 0);
    EXPECT_EQ(System::md5sum(back), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(SystemFile, FailuresAreReported)
{
    TempDir dir("cg_sysfile");
    System::ByteArray back(10);
    EXPECT_FALSE(System::load_file((dir.path() + "/missing").c_str(), back));
    // Even a failed load leaves the array empty with its cursor at 0, not with its previous 10
    // bytes.
    EXPECT_EQ(back.size(), 0);
    EXPECT_EQ(back.cursor(), 0);
    // a directory opens but cannot be read
    EXPECT_FALSE(System::load_file(dir.path().c_str(), back));
    EXPECT_EQ(back.size(), 0);

    // a full device takes nothing: a short write is a failure
    System::ByteArray data(200000);
    // Writes to /dev/full fail, so save_file must report false rather than success.
    EXPECT_FALSE(System::save_file("/dev/full", data));
    // Parent directories are not created, so the open fails.
    EXPECT_FALSE(System::save_file((dir.path() + "/no/such/dir/file").c_str(), data));
}

TEST(SystemFile, LocalAddressesStartWithLoopbackAndFollowTheResolver)
{
    std::vector<std::string> ips;
    ASSERT_TRUE(System::get_local_ips(ips, false));
    ASSERT_FALSE(ips.empty());
    EXPECT_EQ(ips[0], "127.0.0.1");

    char host[256] = {0};
    ASSERT_EQ(gethostname(host, sizeof(host) - 1), 0);
    std::vector<std::string> expect = {"127.0.0.1"};
    // getent lists each address once per socket type; keeping only the STREAM lines takes each
    // address once, in resolver order, after loopback.
    std::string listing = run(std::string("getent ahostsv4 '") + host + "'");
    size_t pos = 0;
    while (pos < listing.size()) {
        size_t end = listing.find('\n', pos);
        if (end == std::string::npos) end = listing.size();
        std::string line = listing.substr(pos, end - pos);
        pos = end + 1;
        if (line.find("STREAM") == std::string::npos) continue;
        // The address is the first field, up to the first space.
        expect.push_back(line.substr(0, line.find(' ')));
    }
    EXPECT_EQ(ips, expect);
}
