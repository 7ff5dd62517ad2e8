// Host message reader: any bytes give a record whose texts and byte runs
// lie inside the bytes received, a header only when four bytes arrived, and
// the same record when read twice.
#include <cstring>

#include "control/message/ctrl_host_msg.h"
#include "fuzz/fuzz_input.h"

namespace {

// True when p..p+n lies within base..base+size, or when p is null with n zero. Checking n <= size
// first lets the offset test subtract without wrapping: with size 10 and p at offset 8, n = 2
// passes (8 <= 8) and n = 3 fails (8 <= 7).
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
    // The length is recorded even when the input is too short for a header, and fewer than four
    // bytes must give -1.
    FUZZ_CHECK(m.length == size);
    if (size < 4) {
        FUZZ_CHECK(type == -1);
        return 0;
    }
    // Both the return value and the record's type come from byte 2.
    FUZZ_CHECK(type == data[2] && m.type == data[2]);
    FUZZ_CHECK(Inside(data, size, m.data, m.dataLength));
    FUZZ_CHECK(m.text.size() <= size);
    FUZZ_CHECK(m.text.find('\0') == std::string::npos);
    if (m.kind == CTRL_HOST_VOICE) FUZZ_CHECK(m.dataLength <= CTRL_VOICE_COMMAND_SIZE);
    if (m.kind == CTRL_HOST_SAVEPICTURE) {
        const ctrl_host_picture& p = m.picture;
        FUZZ_CHECK(p.portText.size() <= PICTURE_REMOTE_OFFSET - PICTURE_PORT_OFFSET);
        FUZZ_CHECK(p.remotePath.size() <= PICTURE_FOLDER_OFFSET - PICTURE_REMOTE_OFFSET);
        FUZZ_CHECK(p.folderText.size() <= PICTURE_OFFER_SIZE - PICTURE_FOLDER_OFFSET);
        for (const std::string* t : {&p.portText, &p.remotePath, &p.folderText})
            FUZZ_CHECK(t->find('\0') == std::string::npos);
        // A picture offer carries no data pointer, and it is marked truncated exactly when it is
        // shorter than a full offer.
        FUZZ_CHECK(m.truncated == (size < PICTURE_OFFER_SIZE) && m.data == nullptr);
    } else {
        FUZZ_CHECK(m.picture.portText.empty() && m.picture.remotePath.empty() && m.picture.folderText.empty());
    }
    if (m.kind == CTRL_HOST_DYNCURSOR) FUZZ_CHECK(m.dataLength <= m.declaredLength);
    if (m.kind == CTRL_HOST_CLIPBOARD || m.kind == CTRL_HOST_SETTITLE || m.kind == CTRL_HOST_SENDIMPORT)
        FUZZ_CHECK(m.text.size() <= m.declaredLength);

    // A second parse of the same bytes must give the same record, field for field.
    ctrl_host_message again;
    ctrl_parse_host_message(data, size, &again);
    FUZZ_CHECK(again.kind == m.kind && again.text == m.text && again.data == m.data &&
               again.dataLength == m.dataLength && again.truncated == m.truncated &&
               std::memcmp(again.w, m.w, sizeof m.w) == 0 && again.stats.version == m.stats.version &&
               again.picture.portText == m.picture.portText && again.picture.remotePath == m.picture.remotePath &&
               again.picture.folderText == m.picture.folderText);
    return 0;
}
