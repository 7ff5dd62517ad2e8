// Outside text formatted into log lines (LogTextAppend, LogTextEscape):
// any bytes as %s, %c and %.*s arguments, around own text, under any limit.
// The line stays within the limit, is valid UTF-8 holding no control byte
// (C0, DEL, C1) but a newline that ends it, and, when not cut, is exactly
// what an independent escape of the arguments gives.
#include <cstdarg>
#include <cstdio>
#include <string>

#include "fuzz/fuzz_input.h"
#include "system/log_text.h"

namespace {

bool Control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// The code point of the well-formed UTF-8 sequence at text[at..], its
// length in *length; -1 when none starts there. Decoded value first, its
// rules after (shortest form, no surrogate, at most U+10FFFF).
long Decode(const std::string& text, size_t at, size_t* length)
{
    const unsigned char c = static_cast<unsigned char>(text[at]);
    size_t n = 0;
    long cp = 0;
    if ((c & 0xe0) == 0xc0) {
        n = 2;
        cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
        n = 3;
        cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
        n = 4;
        cp = c & 0x07;
    } else {
        return -1;
    }
    if (at + n > text.size()) return -1;
    for (size_t i = 1; i < n; ++i) {
        const unsigned char k = static_cast<unsigned char>(text[at + i]);
        if ((k & 0xc0) != 0x80) return -1;
        cp = cp << 6 | (k & 0x3f);
    }
    const long shortest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < shortest[n] || (cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff) return -1;
    *length = n;
    return cp;
}

// Every byte of a C0 or C1 control (DEL too, and U+0080-U+009F in UTF-8)
// and every byte outside a well-formed UTF-8 sequence as "\xHH".
std::string Reference(const std::string& text)
{
    std::string out;
    auto escape = [&out](unsigned char c) {
        char code[8];
        std::snprintf(code, sizeof code, "\\x%02x", c);
        out += code;
    };
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if (Control(c)) escape(c);
            else out += static_cast<char>(c);
            ++i;
            continue;
        }
        size_t n = 0;
        const long cp = Decode(text, i, &n);
        if (cp < 0) {
            escape(c);
            ++i;
            continue;
        }
        for (size_t k = 0; k < n; ++k) {
            if (cp <= 0x9f) escape(static_cast<unsigned char>(text[i + k]));
            else out += text[i + k];
        }
        i += n;
    }
    return out;
}

// Valid UTF-8 without a C1 control, in any of its forms.
bool ValidText(const std::string& text)
{
    for (size_t i = 0; i < text.size();) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        size_t n = 0;
        const long cp = Decode(text, i, &n);
        if (cp < 0xa0) return false;
        i += n;
    }
    return true;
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
    FUZZ_CHECK(ValidText(line));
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
    FUZZ_CHECK(ValidText(escaped));
    if (whole) FUZZ_CHECK(escaped == Reference(b));
    return 0;
}
