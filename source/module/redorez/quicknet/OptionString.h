// The key=value option string that tunes a QuickNet session, shared by the
// client and the server endpoints. Pieces are separated by newline,
// carriage return, ';' or ','; a piece holding '=' is split at the first
// '=', key and value trimmed of blanks, tabs and line ends and lower-cased.
// Pieces without '=' and unknown keys are skipped. "true" is 1, "false" 0,
// anything else a number in base 0 (decimal, 0x hex, 0 octal), clamped to
// int.
#ifndef REDOREZ_QUICKNET_OPTIONSTRING_H
#define REDOREZ_QUICKNET_OPTIONSTRING_H

#include <vector>

namespace QuickNet {

// Fills the ids and values of the known keys in the order they appear;
// always true.
bool ParseOptions(const char* text, std::vector<int>* ids, std::vector<int>* values);

// The option id of a key (lower case), or -1.
int OptionId(const char* key);

}  // namespace QuickNet

#endif
