// Start codes and key units of an Annex B video stream, of either codec:
// what the player and the session both need to know of H.264 and HEVC
// without parsing a unit. Plain functions on the caller's bytes; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

struct StartCode {
    int position = 0;
    int size = 0;
};
bool findStartCode(const uint8_t* buffer, int offset, int length, StartCode* found);
bool isFourByteStartCode(const StartCode* code, const uint8_t* buffer);
int classifyParameterSet(const uint8_t* buffer, int length);
// Whether an encoded unit (Annex B) begins, after a 3- or 4-byte start code,
// with a NAL unit a decoder can start at: an H.264 IDR slice or sequence
// parameter set, an HEVC video or sequence parameter set or an IRAP slice
// (types 16-21). Either codec, without being told which.
bool startsKeyUnit(const uint8_t* unit, size_t length);
