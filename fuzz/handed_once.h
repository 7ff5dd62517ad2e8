// The media targets' liveness check: what a genuine sender's tail sent is
// handed on once each, in the order sent.
#pragma once

#include <cstddef>

#include "fuzz/fuzz_input.h"

namespace fuzz {

// One thing the tail sent: among the `count` things handed on, exactly one
// matches (matches(i)), and it comes after the one checked before it (`at`,
// which then moves past it).
template <class Matches>
void checkHandedOnceAfter(size_t count, size_t& at, Matches matches)
{
    int found = 0;
    size_t where = 0;
    for (size_t i = 0; i < count; ++i) {
        if (matches(i)) {
            ++found;
            where = i;
        }
    }
    FUZZ_CHECK(found == 1);
    FUZZ_CHECK(where >= at);
    at = where + 1;
}

}  // namespace fuzz
