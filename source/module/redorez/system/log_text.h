// Log line text that is safe to write to a file or a terminal: a text
// that comes from outside (a host's window title, clipboard, a path) may
// carry terminal escapes, carriage returns or newlines of its own. Every
// log sink formats its lines through here, so that no caller can forget.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>

// Appends what vsnprintf would make of format and args, but every
// control byte that an argument brings - through %s, %c and their wide
// forms - is written as "\x" and two hex digits ("\x1b"): the C0 controls
// (below 0x20) and 0x7f, every byte 0x80-0xFF that is not part of a
// well-formed UTF-8 sequence (so the log stays valid UTF-8), and both bytes
// of the C1 controls U+0080 to U+009F; any other UTF-8 is kept. The format's own text is kept as it
// is. A newline that ends the whole text is the line's own and is kept
// too, wherever it came from.
// Nothing is appended past `limit` bytes of out; false when the text was
// cut there. Positional arguments ("%1$s") are formatted in one piece and
// every control byte of the result escaped.
bool LogTextAppend(std::string& out, size_t limit, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));

// Appends text[0..n) to out with its control bytes escaped as above (a
// newline that ends the text included); false when cut at `limit`.
bool LogTextEscape(std::string& out, size_t limit, const char* text, size_t n);
