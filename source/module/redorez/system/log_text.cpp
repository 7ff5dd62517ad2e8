// Printf-style formatting that escapes the control bytes of its arguments:
// the format is walked conversion by conversion, each one formatted by the
// C library on its own, and only text arguments are escaped.
#include "system/log_text.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <sys/types.h>

namespace {

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Length of the well-formed UTF-8 sequence at p[0..n) (2 to 4), or 0 when
// none starts there: overlong forms, surrogates and code points past
// U+10FFFF are not well-formed.
size_t Utf8Length(const unsigned char* p, size_t n)
{
    const unsigned char c = p[0];
    size_t len = 0;
    unsigned char low = 0x80, high = 0xbf;  // bounds of the second byte
    if (c >= 0xc2 && c <= 0xdf) {
        len = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
        len = 3;
        if (c == 0xe0) low = 0xa0;
        if (c == 0xed) high = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        len = 4;
        if (c == 0xf0) low = 0x90;
        if (c == 0xf4) high = 0x8f;
    } else {
        return 0;
    }
    if (n < len || p[1] < low || p[1] > high) return 0;
    for (size_t i = 2; i < len; ++i)
        if (p[i] < 0x80 || p[i] > 0xbf) return 0;
    return len;
}

// How many bytes at p[0..n) are to be escaped (each one), or 0 when the
// first byte is written as it is: C0 controls and DEL; every byte 0x80-0xFF
// outside a well-formed UTF-8 sequence (the C1 controls 0x80-0x9F, which a
// terminal in an 8-bit mode takes as controls, and the rest, which would
// leave the log not valid UTF-8); C1 controls encoded as U+0080-U+009F (a
// UTF-8 terminal takes those); nothing of any other well-formed sequence.
// `plain` gets the length of a sequence written as it is.
size_t EscapedLength(const char* text, size_t n, size_t* plain)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    *plain = 1;
    if (p[0] < 0x80) return IsControl(p[0]) ? 1 : 0;
    const size_t len = Utf8Length(p, n);
    if (len == 0) return 1;
    if (len == 2 && p[0] == 0xc2 && p[1] <= 0x9f) return 2;
    *plain = len;
    return 0;
}

class Sink {
public:
    Sink(std::string& out, size_t limit) : out_(out), limit_(limit) {}

    void Raw(const char* p, size_t n)
    {
        if (cut_) return;
        size_t room = out_.size() < limit_ ? limit_ - out_.size() : 0;
        if (n > room) {
            n = room;
            cut_ = true;
        }
        out_.append(p, n);
    }

    // Text kept as it is, cut (when it does not fit) between two UTF-8
    // sequences, never inside one.
    void Plain(const char* p, size_t n)
    {
        if (cut_) return;
        const size_t room = out_.size() < limit_ ? limit_ - out_.size() : 0;
        if (n > room) {
            n = room;
            while (n > 0 && (static_cast<unsigned char>(p[n]) & 0xc0) == 0x80) --n;
            out_.append(p, n);
            cut_ = true;
            return;
        }
        out_.append(p, n);
    }

    void Escaped(const char* p, size_t n)
    {
        size_t plain = 0;
        for (size_t i = 0; i < n && !cut_;) {
            size_t sequence = 0;
            const size_t escaped = EscapedLength(p + i, n - i, &sequence);
            if (escaped == 0) {
                plain += sequence;
                i += sequence;
                continue;
            }
            Plain(p + i - plain, plain);
            plain = 0;
            for (size_t k = 0; k < escaped && !cut_; ++k, ++i) {
                unsigned char c = static_cast<unsigned char>(p[i]);
                char code[8];
                std::snprintf(code, sizeof code, "\\x%02x", c);
                // An escape is written whole or not at all.
                if (out_.size() + 4 > limit_) {
                    cut_ = true;
                    return;
                }
                out_.append(code, 4);
                if (c == '\n' && i + 1 == n) newlineEnd_ = out_.size();
            }
        }
        Plain(p + n - plain, plain);
    }

    // The escaped newline that ends the whole text becomes a newline again.
    bool Finish()
    {
        if (!cut_ && newlineEnd_ == out_.size() && newlineEnd_ >= 4) out_.replace(out_.size() - 4, 4, "\n");
        return !cut_;
    }

    bool cut() const { return cut_; }

private:
    std::string& out_;
    size_t limit_;
    bool cut_ = false;
    size_t newlineEnd_ = std::string::npos;
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
// The whole of format and args, by the C library.
void Whole(std::string& piece, const char* format, va_list args)
{
    va_list again;
    va_copy(again, args);
    char small[256];
    int n = std::vsnprintf(small, sizeof small, format, args);
    if (n < 0) {
        piece.clear();
    } else if (static_cast<size_t>(n) < sizeof small) {
        piece.assign(small, static_cast<size_t>(n));
    } else {
        piece.resize(static_cast<size_t>(n) + 1);
        std::vsnprintf(&piece[0], piece.size(), format, again);
        piece.resize(static_cast<size_t>(n));
    }
    va_end(again);
}

void WholeOf(std::string& piece, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    Whole(piece, format, args);
    va_end(args);
}

// One conversion, formatted by the C library.
template <typename T>
void Piece(std::string& piece, const std::string& spec, T value)
{
    WholeOf(piece, spec.c_str(), value);
}
#pragma GCC diagnostic pop

bool IsFlag(char c) { return c == '-' || c == '+' || c == ' ' || c == '#' || c == '0' || c == '\'' || c == 'I'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// "%1$s" and kin: the arguments cannot be walked in order.
bool HasPositional(const char* p)
{
    while ((p = std::strchr(p, '%')) != nullptr) {
        ++p;
        if (*p == '%') {
            ++p;
            continue;
        }
        while (IsDigit(*p)) ++p;
        if (*p == '$') return true;
    }
    return false;
}

enum Length { kNone, kChar, kShort, kLong, kLongLong, kMax, kSize, kDiff, kLongDouble };

}  // namespace

bool LogTextEscape(std::string& out, size_t limit, const char* text, size_t n)
{
    Sink sink(out, limit);
    sink.Escaped(text, n);
    return !sink.cut();
}

bool LogTextAppend(std::string& out, size_t limit, const char* format, va_list args)
{
    if (format == nullptr) return true;
    const int savedErrno = errno;  // for %m
    Sink sink(out, limit);
    std::string piece;
    if (HasPositional(format)) {
        Whole(piece, format, args);
        sink.Escaped(piece.data(), piece.size());
        return sink.Finish();
    }
    va_list ap;
    va_copy(ap, args);
    const char* p = format;
    while (*p != '\0' && !sink.cut()) {
        if (*p != '%') {
            const char* next = std::strchr(p, '%');
            size_t n = next ? static_cast<size_t>(next - p) : std::strlen(p);
            sink.Raw(p, n);
            p += n;
            continue;
        }
        const char* start = p++;
        if (*p == '%') {
            sink.Raw("%", 1);
            ++p;
            continue;
        }
        std::string spec = "%";
        while (IsFlag(*p)) spec += *p++;
        if (*p == '*') {
            spec += std::to_string(va_arg(ap, int));
            ++p;
        } else {
            while (IsDigit(*p)) spec += *p++;
        }
        if (*p == '.') {
            ++p;
            if (*p == '*') {
                int precision = va_arg(ap, int);
                // A negative precision counts as none.
                if (precision >= 0) spec += "." + std::to_string(precision);
                ++p;
            } else {
                spec += '.';
                while (IsDigit(*p)) spec += *p++;
            }
        }
        Length length = kNone;
        if (p[0] == 'h' && p[1] == 'h') {
            length = kChar;
            spec += "hh";
            p += 2;
        } else if (p[0] == 'l' && p[1] == 'l') {
            length = kLongLong;
            spec += "ll";
            p += 2;
        } else if (*p == 'h' || *p == 'l' || *p == 'q' || *p == 'j' || *p == 'z' || *p == 'Z' || *p == 't' ||
                   *p == 'L') {
            switch (*p) {
            case 'h':
                length = kShort;
                break;
            case 'l':
                length = kLong;
                break;
            case 'q':
                length = kLongLong;
                break;
            case 'j':
                length = kMax;
                break;
            case 'z':
            case 'Z':
                length = kSize;
                break;
            case 't':
                length = kDiff;
                break;
            default:
                length = kLongDouble;
                break;
            }
            spec += *p++;
        }
        const char conversion = *p;
        if (conversion == '\0') {
            sink.Raw(start, static_cast<size_t>(p - start));
            break;
        }
        ++p;
        spec += conversion;
        switch (conversion) {
        case 'd':
        case 'i':
            switch (length) {
            case kLong:
                Piece(piece, spec, va_arg(ap, long));
                break;
            case kLongLong:
            case kLongDouble:
                Piece(piece, spec, va_arg(ap, long long));
                break;
            case kMax:
                Piece(piece, spec, va_arg(ap, intmax_t));
                break;
            case kSize:
                Piece(piece, spec, va_arg(ap, ssize_t));
                break;
            case kDiff:
                Piece(piece, spec, va_arg(ap, ptrdiff_t));
                break;
            default:
                Piece(piece, spec, va_arg(ap, int));
                break;
            }
            sink.Raw(piece.data(), piece.size());
            break;
        case 'o':
        case 'u':
        case 'x':
        case 'X':
            switch (length) {
            case kLong:
                Piece(piece, spec, va_arg(ap, unsigned long));
                break;
            case kLongLong:
            case kLongDouble:
                Piece(piece, spec, va_arg(ap, unsigned long long));
                break;
            case kMax:
                Piece(piece, spec, va_arg(ap, uintmax_t));
                break;
            case kSize:
                Piece(piece, spec, va_arg(ap, size_t));
                break;
            case kDiff:
                Piece(piece, spec, va_arg(ap, ptrdiff_t));
                break;
            default:
                Piece(piece, spec, va_arg(ap, unsigned int));
                break;
            }
            sink.Raw(piece.data(), piece.size());
            break;
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
        case 'a':
        case 'A':
            if (length == kLongDouble) Piece(piece, spec, va_arg(ap, long double));
            else Piece(piece, spec, va_arg(ap, double));
            sink.Raw(piece.data(), piece.size());
            break;
        case 'c':
        case 'C':
            if (length == kLong || conversion == 'C') Piece(piece, spec, va_arg(ap, wint_t));
            else Piece(piece, spec, va_arg(ap, int));
            sink.Escaped(piece.data(), piece.size());
            break;
        case 's':
        case 'S':
            if (length == kLong || conversion == 'S') Piece(piece, spec, va_arg(ap, const wchar_t*));
            else Piece(piece, spec, va_arg(ap, const char*));
            sink.Escaped(piece.data(), piece.size());
            break;
        case 'p':
            Piece(piece, spec, va_arg(ap, void*));
            sink.Raw(piece.data(), piece.size());
            break;
        case 'n':
            // A log line writes nothing back into the caller's memory.
            (void)va_arg(ap, void*);
            break;
        case 'm':
            errno = savedErrno;
            Piece(piece, spec, 0);
            sink.Escaped(piece.data(), piece.size());
            break;
        default:
            // Not a conversion the C library knows: kept as text, as it does.
            sink.Raw(start, static_cast<size_t>(p - start));
            break;
        }
    }
    va_end(ap);
    errno = savedErrno;
    return sink.Finish();
}
