// STUN binding answer reader: the first byte chooses whether the answer
// carries the request's id (its own bytes 8-19) or another one; any bytes
// give one of the reader's codes, the address only on success, and reads
// stay inside the answer.
#include <cstring>
#include <vector>

#include "session/base/stun_client.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    const bool ownId = data[0] & 1;
    std::vector<uint8_t> answer(data + 1, data + size);
    uint8_t id[STUN_TRANSACTION_ID_SIZE] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    if (ownId && answer.size() >= STUN_HEADER_SIZE) memcpy(id, answer.data() + 8, sizeof id);
    uint32_t address = 0xA5A5A5A5;
    const int r = stunParseBindingResponse(answer.data(), answer.size(), id, &address);
    FUZZ_CHECK(r == 0 || r == -3 || r == -4 || r == -5 || r == -6);
    if (r != 0) FUZZ_CHECK(address == 0xA5A5A5A5);
    // Header, then at least one whole eight-byte address attribute.
    if (r == 0) FUZZ_CHECK(answer.size() >= STUN_HEADER_SIZE + 12);
    return 0;
}
