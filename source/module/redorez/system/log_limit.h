// The bound on lines that a host makes the client log. A host decides how
// often the client logs what it sends (a title, a cursor, a refusal); left
// unbounded, a flood of its messages keeps the log's disk writing megabytes
// a second and rotates the lines that matter out of the log. Each kind of
// line (one call site, known by its format) gets at most
// kLogLimitLinesPerSecond lines a second; the rest are counted, and one
// line says how many were left out: before the next line of that kind,
// with the next line of any kind once that kind's second is over, or at the
// log's end.
//
// Threads: any thread; one mutex guards the table of kinds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Ten lines a second of one kind is more than anyone reads, and a host's
// flood of every kind it can cause costs the disk some tens of kilobytes a
// second instead of megabytes.
constexpr unsigned kLogLimitLinesPerSecond = 10;
// Kinds tracked each on its own; kinds past this share one bound.
constexpr size_t kLogLimitKinds = 256;

// Lines of one kind left out, to be said in one line.
struct LogLimitLeftOut {
    const char* kind;  // null for kinds past the table
    unsigned long long count;
};

// True when a line of `kind` (the line's format: text that lives as long as
// the program, which the count line quotes) may be written now. Either way *leftOut gets
// the counts to be said first: this kind's (when the line passes) and those
// of kinds whose second is over; each count is given once.
bool LogLimitPass(const char* kind, std::vector<LogLimitLeftOut>* leftOut);
// Every count not said yet, whatever its second: the log's end says them,
// so a flood that ends the run still leaves its count.
void LogLimitTakeAll(std::vector<LogLimitLeftOut>* leftOut);
// The count line's text: "N lines like "<kind>" were left out (over 10 a
// second)", the kind's control bytes escaped.
std::string LogLimitLine(const LogLimitLeftOut& leftOut);

// The millisecond clock of the bound; null puts the steady clock back. Tests.
using LogLimitClock = int64_t (*)();
void LogLimitSetClock(LogLimitClock now);
// Forgets every kind's count. Tests.
void LogLimitReset();
