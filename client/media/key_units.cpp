#include "media/key_units.h"

#include <algorithm>

bool findStartCode(const uint8_t* buffer, int offset, int length, StartCode* found)
{
    if (length - offset < 3 || buffer[offset] != 0 || buffer[offset + 1] != 0) return false;
    if (buffer[offset + 2] == 1) {
        found->position = offset;
        found->size = 3;
        return true;
    }
    if (length - offset >= 4 && buffer[offset + 2] == 0 && buffer[offset + 3] == 1) {
        found->position = offset;
        found->size = 4;
        return true;
    }
    return false;
}

bool isFourByteStartCode(const StartCode* code, const uint8_t* buffer)
{
    return code->size == 4 && buffer[code->position + 3] == 1;
}

int classifyParameterSet(const uint8_t* buffer, int length)
{
    StartCode code;
    if (!findStartCode(buffer, 0, length, &code) || code.size != 4 || length < 5) return 0;
    switch (buffer[4]) {
    case 0x67:
    case 0x42:
        return 1;
    case 0x68:
    case 0x44:
        return 2;
    case 0x40:
        return 3;
    default:
        return 0;
    }
}

bool startsKeyUnit(const uint8_t* unit, size_t length)
{
    StartCode code;
    if (!unit || !findStartCode(unit, 0, static_cast<int>(std::min<size_t>(length, 4)), &code)) return false;
    const size_t at = static_cast<size_t>(code.size);
    if (length <= at || (unit[at] & 0x80) != 0) return false;  // forbidden bit
    const uint8_t first = unit[at];
    // H.264: one header byte, a reference level above 0 for both types.
    const int avcType = first & 0x1f;
    if ((avcType == 5 || avcType == 7) && (first & 0x60) != 0) return true;
    // HEVC: two header bytes, base layer (layer 0) and a temporal id + 1 of
    // at least 1. H.264's slices read as HEVC have an odd first byte, so a
    // layer above 0: its predicted slices (0x41) are no parameter sets.
    if (length < at + 2) return false;
    const uint8_t second = unit[at + 1];
    if ((first & 1) != 0 || (second >> 3) != 0 || (second & 7) == 0) return false;
    const int hevcType = first >> 1;
    return hevcType == 32 || hevcType == 33 || (hevcType >= 16 && hevcType <= 21);
}
