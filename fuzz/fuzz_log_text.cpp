// Outside text formatted into log lines (LogTextAppend, LogTextEscape):
// any bytes as %s, %c and %.*s arguments, around own text, under any limit.
// The line stays within the limit, holds no control byte but a newline
// that ends it, and, when not cut, is exactly what an independent
// byte-by-byte escape of the arguments gives.
#include <cstdarg>
#include <cstdio>
#include <string>

#include "fuzz/fuzz_input.h"
#include "system/log_text.h"

namespace {

bool Control(unsigned char c) { return c < 0x20 || c == 0x7f; }

std::string Reference(const std::string& text)
{
    std::string out;
    for (unsigned char c : text) {
        if (!Control(c)) {
            out += static_cast<char>(c);
            continue;
        }
        char code[8];
        std::snprintf(code, sizeof code, "\\x%02x", c);
        out += code;
    }
    return out;
}

bool Append(std::string& out, size_t limit, const char* format, ...) __attribute__((format(printf, 3, 4)));
bool Append(std::string& out, size_t limit, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    bool whole = LogTextAppend(out, limit, format, args);
    va_end(args);
    return whole;
}

void CheckLine(const std::string& line, size_t limit)
{
    FUZZ_CHECK(line.size() <= limit);
    for (size_t i = 0; i < line.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(line[i]);
        FUZZ_CHECK(!Control(c) || (c == '\n' && i + 1 == line.size()));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 8192) return 0;
    fuzz::Input in(data, size);
    const size_t limit = in.u16();
    const int precision = in.u8();
    const char single = static_cast<char>(in.u8());
    // Texts end at their first NUL, as a C string argument does.
    std::string a = in.run16(), b = in.rest();
    a = a.substr(0, a.find('\0'));
    b = b.substr(0, b.find('\0'));

    std::string line;
    bool whole = Append(line, limit, "<%s|%c|%.*s>%s", a.c_str(), single, precision, b.c_str(), b.c_str());
    CheckLine(line, limit);
    // A %c of NUL is a byte like any other: escaped.
    const std::string cut = "<" + Reference(a) + "|" + Reference(std::string(1, single)) + "|" +
                            Reference(b.substr(0, static_cast<size_t>(precision))) + ">" + Reference(b);
    std::string expected = cut;
    if (!b.empty() && b.back() == '\n') expected.replace(expected.size() - 4, 4, "\n");
    if (whole) {
        FUZZ_CHECK(line == expected);
    } else {
        FUZZ_CHECK(line.size() + 4 > limit);
        FUZZ_CHECK(cut.compare(0, line.size(), line) == 0);
    }

    std::string escaped;
    whole = LogTextEscape(escaped, limit, b.data(), b.size());
    FUZZ_CHECK(escaped.size() <= limit);
    for (unsigned char c : escaped) FUZZ_CHECK(!Control(c));
    if (whole) FUZZ_CHECK(escaped == Reference(b));
    return 0;
}
