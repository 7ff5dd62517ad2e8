/*
 * Splits option text at separators, keeps the pieces that hold '=', and maps each cleaned key
 * through a fixed name table to an id, converting its value to int. ParseOptions drives the loop,
 * while OptionId, Clean and Value do the work for each piece.
 */
#include "quicknet/OptionString.h"

#include <limits.h>
#include <string.h>

#include <string>

#include "system/imemdata.h"

namespace QuickNet {

namespace {

struct Key {
    const char* name;
    int id;
};

// the effect of each id belongs to the session and its FEC plug-in
const Key kKeys[] = {
    {"session.nodelay", 4097}, {"kcp.interval", 4098},  {"kcp.nodelay", 4099},    {"kcp.resend", 4100},
    {"kcp.nc", 4101},          {"kcp.sndwnd", 4102},    {"kcp.rcvwnd", 4103},     {"kcp.minrto", 4104},
    {"kcp.log", 4105},         {"kcp.stream", 4108},    {"tcp.nodelay", 4112},    {"tcp.bufsize", 4113},
    {"fec.maxbufsize", 4352},  {"fec.itemnum", 4353},   {"fec.maxk", 4354},       {"fec.enable", 4355},
    {"fec.sorted", 4356},      {"fec.lostrate", 4359},  {"fec.k", 4360},          {"fec.n", 4361},
    {"fec.dynamic", 4362},     {"nack.bufsize", 4114},  {"nack.log", 4115},       {"nack.skipsize", 4116},
    {"feature.local", 4228},   {"combine.limit", 4130}, {"combine.period", 4131},
};

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string Clean(const std::string& text)
{
    size_t begin = 0, end = text.size();
    while (begin < end && IsBlank(text[begin])) begin++;
    while (end > begin && IsBlank(text[end - 1])) end--;
    std::string out = text.substr(begin, end - begin);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
    return out;
}

int Value(const std::string& text)
{
    // Values are cleaned before this, so "TRUE" and " True " also give 1.
    if (text == "true") return 1;
    if (text == "false") return 0;
    long v = istrtol(text.c_str(), nullptr, 0);
    // Results outside int are clamped rather than wrapped.
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return (int)v;
}

}  // namespace

int OptionId(const char* key)
{
    if (key == nullptr) return -1;
    for (const Key& k : kKeys)
        if (strcmp(k.name, key) == 0) return k.id;
    return -1;
}

bool ParseOptions(const char* text, std::vector<int>* ids, std::vector<int>* values)
{
    if (text == nullptr) return true;
    const char* p = text;
    while (true) {
        // Example: "FEC.K = 4; fec.n=0x8,junk" yields ids 4360 and 4361 with values 4 and 8.
        // "junk" has no '=', and empty pieces between adjacent separators are skipped the same
        // way.
        size_t n = strcspn(p, "\n\r;,");
        std::string piece(p, n);
        size_t eq = piece.find('=');
        if (eq != std::string::npos) {
            int id = OptionId(Clean(piece.substr(0, eq)).c_str());
            if (id >= 0) {
                if (ids) ids->push_back(id);
                if (values) values->push_back(Value(Clean(piece.substr(eq + 1))));
            }
        }
        // p[n] is either a separator, which is stepped over, or the terminating NUL that ends the
        // scan.
        if (p[n] == 0) break;
        p += n + 1;
    }
    return true;
}

}  // namespace QuickNet
