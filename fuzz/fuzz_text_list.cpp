// The string list's comma-separated reader and splitter over any bytes. A
// line read is written and read again to the same items; split pieces joined
// by a one-byte separator give the text back.
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "system/imemdata.h"

namespace {

std::vector<std::string> items_of(const itext_list* list)
{
    std::vector<std::string> out;
    for (ilong i = 0; i < list->count; i++) {
        const ivalue_t* v = list->items[i];
        FUZZ_CHECK(it_type(v) == ITYPE_STR);
        out.emplace_back(it_str(v), (size_t)it_size(v));
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 8192) return 0;
    fuzz::Input in(data, size);
    std::string sep = in.run(in.u8() % 4);
    std::string text = in.rest();

    // exactly the text's bytes: a read past them is seen by ASan
    std::vector<char> exact(text.begin(), text.end());
    itext_list* list = itext_list_from_csv(exact.empty() ? "" : exact.data(), (ilong)exact.size());
    FUZZ_CHECK(list != nullptr);
    std::vector<std::string> items = items_of(list);
    ivalue_t line;
    it_init(&line, ITYPE_STR);
    FUZZ_CHECK(itext_list_to_csv(list, &line) == 0);
    itext_list* again = itext_list_from_csv(it_str(&line), (ilong)it_size(&line));
    FUZZ_CHECK(again != nullptr);
    FUZZ_CHECK(items_of(again) == items);
    itext_list_free(again);
    itext_list_free(list);

    itext_list* pieces =
        itext_list_split(exact.empty() ? "" : exact.data(), (ilong)exact.size(), sep.data(), (ilong)sep.size());
    FUZZ_CHECK(pieces != nullptr && pieces->count >= 1);
    if (sep.size() == 1) {
        FUZZ_CHECK(itext_list_join(pieces, sep.data(), 1, &line) == 0);
        FUZZ_CHECK(std::string(it_str(&line), (size_t)it_size(&line)) == text);
    }
    itext_list_free(pieces);
    it_destroy(&line);
    return 0;
}
