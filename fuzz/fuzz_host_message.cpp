// Host message reader: any bytes give a record whose texts and byte runs
// lie inside the bytes received, a header only when four bytes arrived, and
// the same record when read twice.
#include <cstring>

#include "control/message/ctrl_host_msg.h"
#include "fuzz/fuzz_input.h"

namespace {

bool Inside(const uint8_t* base, size_t size, const uint8_t* p, size_t n)
{
    if (p == nullptr) return n == 0;
    return p >= base && n <= size && size_t(p - base) <= size - n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ctrl_host_message m;
    const int type = ctrl_parse_host_message(data, size, &m);
    FUZZ_CHECK(m.length == size);
    if (size < 4) {
        FUZZ_CHECK(type == -1);
        return 0;
    }
    FUZZ_CHECK(type == data[2] && m.type == data[2]);
    FUZZ_CHECK(Inside(data, size, m.data, m.dataLength));
    FUZZ_CHECK(m.text.size() <= size && m.portText.size() <= size && m.remotePath.size() <= size);
    FUZZ_CHECK(m.text.find('\0') == std::string::npos);
    if (m.kind == CTRL_HOST_VOICE) FUZZ_CHECK(m.dataLength <= CTRL_VOICE_COMMAND_SIZE);
    if (m.kind == CTRL_HOST_SAVEPICTURE) FUZZ_CHECK(m.dataLength <= CTRL_SAVEPICTURE_SIZE);
    if (m.kind == CTRL_HOST_DYNCURSOR) FUZZ_CHECK(m.dataLength <= m.declaredLength);
    if (m.kind == CTRL_HOST_CLIPBOARD || m.kind == CTRL_HOST_SETTITLE || m.kind == CTRL_HOST_SENDIMPORT)
        FUZZ_CHECK(m.text.size() <= m.declaredLength);

    ctrl_host_message again;
    ctrl_parse_host_message(data, size, &again);
    FUZZ_CHECK(again.kind == m.kind && again.text == m.text && again.data == m.data &&
               again.dataLength == m.dataLength && again.truncated == m.truncated &&
               std::memcmp(again.w, m.w, sizeof m.w) == 0 && again.stats.version == m.stats.version);
    return 0;
}
