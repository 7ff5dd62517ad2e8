// Replays fuzz inputs without libFuzzer, so the sanitizer build of the tests
// can run every corpus without a clang tree of its own. Each replay program
// (fuzz_replay_LIB, fuzz/CMakeLists.txt) holds a few targets:
//   fuzz_replay_LIB TARGET FILE|FOLDER...
// Like libFuzzer's -runs=0 it feeds the target an empty input first, then
// every file named (a folder: each regular file in it, in name order) once,
// each in a heap block of exactly its size so that a read past the end is
// caught.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "fuzz/replay_targets.h"

namespace {

using Target = int (*)(const uint8_t* data, size_t size);

bool run_file(Target target, const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "replay: cannot read %s\n", path.c_str());
        return false;
    }
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size()]);
    std::copy(bytes.begin(), bytes.end(), exact.get());
    target(exact.get(), bytes.size());
    return true;
}

std::vector<FuzzReplayTarget>& targets()
{
    static std::vector<FuzzReplayTarget> all;
    return all;
}

}  // namespace

FuzzReplayRegistration::FuzzReplayRegistration(const char* name, int (*run)(const uint8_t* data, size_t size))
{
    targets().push_back({name, run});
}

const FuzzReplayTarget* fuzz_replay_find(const char* name)
{
    for (const FuzzReplayTarget& t : targets())
        if (std::strcmp(t.name, name) == 0) return &t;
    return nullptr;
}

int main(int argc, char** argv)
{
    const FuzzReplayTarget* found = argc > 1 ? fuzz_replay_find(argv[1]) : nullptr;
    Target target = found != nullptr ? found->run : nullptr;
    if (target == nullptr) {
        std::fprintf(stderr, "replay: no target named %s\n", argc > 1 ? argv[1] : "(none)");
        return 2;
    }
    std::unique_ptr<uint8_t[]> empty(new uint8_t[0]);
    target(empty.get(), 0);

    size_t inputs = 0;
    bool ok = true;
    for (int i = 2; i < argc; ++i) {
        std::filesystem::path arg(argv[i]);
        std::error_code ec;
        std::vector<std::filesystem::path> files;
        if (std::filesystem::is_directory(arg, ec)) {
            for (const auto& entry : std::filesystem::directory_iterator(arg, ec))
                if (entry.is_regular_file()) files.push_back(entry.path());
            std::sort(files.begin(), files.end());
        } else {
            files.push_back(arg);
        }
        if (ec) {
            std::fprintf(stderr, "replay: cannot list %s: %s\n", argv[i], ec.message().c_str());
            ok = false;
        }
        for (const auto& file : files) {
            ok = run_file(target, file) && ok;
            ++inputs;
        }
    }
    std::printf("replay: %zu inputs %s\n", inputs, ok ? "passed" : "not all read");
    return ok ? 0 : 1;
}
