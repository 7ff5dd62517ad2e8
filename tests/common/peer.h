// Helpers for tests that check results against an independent program
// (coreutils, openssl, python3): run a command, feed it a file, read its
// standard output.
#ifndef TESTS_SYSTEM_PEER_H
#define TESTS_SYSTEM_PEER_H

#include <stdio.h>

#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace peer {

// Standard output of a shell command; `ok` is false when it failed.
inline std::string run(const std::string& cmd, bool* ok = nullptr)
{
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        if (ok) *ok = false;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    int rc = pclose(p);
    if (ok) *ok = (rc == 0);
    return out;
}

inline std::string random_bytes(std::mt19937& rng, size_t n)
{
    std::string s(n, '\0');
    for (auto& c : s) c = (char)(rng() & 0xff);
    return s;
}

inline std::string trim(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

// The lengths every digest and codec is checked at: empty, one byte, both
// sides of the 56- and 64-byte block boundaries, and a large input.
inline std::vector<size_t> boundary_lengths()
{
    return {0, 1, 2, 3, 4, 5, 55, 56, 57, 63, 64, 65, 127, 128, 129, 1000, 100003};
}

// Named byte fixtures a program prints as "name hexbytes" pairs (the Python
// struct peers of the control tests); empty when it did not run.
inline std::map<std::string, std::vector<uint8_t>> named_fixtures(const std::string& cmd)
{
    std::map<std::string, std::vector<uint8_t>> out;
    std::istringstream lines(run(cmd));
    std::string name, hex;
    while (lines >> name >> hex) {
        std::vector<uint8_t> b;
        for (size_t i = 0; i + 1 < hex.size(); i += 2) b.push_back((uint8_t)std::stoi(hex.substr(i, 2), nullptr, 16));
        out[name] = b;
    }
    return out;
}

}  // namespace peer

#endif
