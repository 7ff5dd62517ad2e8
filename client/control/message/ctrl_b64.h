// The Base64 variant of file-transfer bodies: the usual alphabet with '-'
// in place of '/', padding '='.
#pragma once

#include <cstddef>
#include <string>

// Groups of three bytes; a final group of one or two bytes is padded with
// two or one '='.
std::string b64_encode(const void* data, size_t length);
// Reads up to the first '=', the end, or a character outside the alphabet;
// a final group of two or three characters yields one or two bytes (a lone
// final character yields nothing).
std::string b64_decode(const char* text);
