// Runs the Python peer golden_msgs.py and hands its cases to the tests.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

// Parsed output of the Python peer, built once per process; error stays empty only when the script
// could be started, exited with status 0 and printed at least one c2s case.
struct GoldenCases {
    std::map<std::string, std::vector<uint8_t>> c2s, s2c;
    // Raw bytes paired with their expected Base64 text; a "-" in either column of the peer's line
    // stands for empty.
    std::vector<std::pair<std::vector<uint8_t>, std::string>> b64;
    std::string error;
};

inline std::vector<uint8_t> FromHex(const std::string& hex)
{
    std::vector<uint8_t> out;
    // A lone "-" marks empty bytes, because the reader below splits on whitespace and cannot see
    // an empty column.
    if (hex == "-") return out;
    // Reads two digits at a time and drops an odd trailing digit, so "abc" gives {0xab}; a pair
    // that is not hex makes std::stoi throw.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

inline const GoldenCases& Golden()
{
    // A static local, so the script runs on the first call only and every later call, from any
    // test, gets the same cases.
    static const GoldenCases cases = [] {
        GoldenCases g;
        std::string cmd = CG_PYTHON3 " " CG_SOURCE_DIR "/tests/client/control/golden_msgs.py";
        FILE* pipe = popen(cmd.c_str(), "r");
        if (pipe == nullptr) {
            g.error = "cannot run " + cmd;
            return g;
        }
        std::string text;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) text.append(buf, n);
        // A failing exit is recorded, but the lines already read are still parsed.
        if (pclose(pipe) != 0) g.error = cmd + " failed";
        std::istringstream lines(text);
        std::string kind, a, b;
        // Each case is three whitespace-separated words; an unknown kind is skipped, and a line
        // with fewer than three words ends the loop.
        while (lines >> kind >> a >> b) {
            if (kind == "c2s") g.c2s[a] = FromHex(b);
            else if (kind == "s2c") g.s2c[a] = FromHex(b);
            else if (kind == "b64") g.b64.emplace_back(FromHex(a), b == "-" ? "" : b);
        }
        // This replaces any earlier error text.
        if (g.c2s.empty()) g.error = cmd + " printed no cases";
        return g;
    }();
    return cases;
}

inline std::string Hex(const uint8_t* p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        // High nibble first, lower case: 0x2A gives "2a".
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}
inline std::string Hex(const std::vector<uint8_t>& v) { return Hex(v.data(), v.size()); }
