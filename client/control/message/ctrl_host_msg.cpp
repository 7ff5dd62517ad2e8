/*
 * Decodes one message from the game host into a ctrl_host_message. ctrl_parse_host_message resets
 * the output, reads the four-byte header, then switches on the type byte and reads that type's
 * fields at fixed offsets through a Reader. The Reader bounds every read by the bytes received and
 * sets the output's truncated flag on a read past them. ReadExport and ReadPicture fill the
 * file-export and picture-offer parts. The data pointers placed in the output point into the
 * caller's buffer, so they last only as long as that buffer does.
 */
#include "control/message/ctrl_host_msg.h"

#include <cstring>

namespace {

// Bounds-checked view of the received bytes; a read past the end gives
// zero or empty and notes it.
class Reader {
public:
    // The flag belongs to the message being filled; the Reader only ever sets it, never clears it.
    Reader(const uint8_t* data, size_t length, bool* truncated) : p_(data), n_(length), truncated_(truncated) {}

    // Checks at <= n_ first so that n_ - at cannot wrap, and compares size against the remainder
    // so that at + size is never formed and cannot overflow.
    bool has(size_t at, size_t size) const { return at <= n_ && size <= n_ - at; }

    uint8_t u8(size_t at) { return need(at, 1) ? p_[at] : 0; }
    // The byte is promoted to int before the shift, so the high byte is not lost.
    uint16_t be16(size_t at) { return need(at, 2) ? uint16_t(p_[at] << 8 | p_[at + 1]) : 0; }
    uint32_t be32(size_t at)
    {
        if (!need(at, 4)) return 0;
        return uint32_t(p_[at]) << 24 | uint32_t(p_[at + 1]) << 16 | uint32_t(p_[at + 2]) << 8 | p_[at + 3];
    }
    uint16_t le16(size_t at) { return need(at, 2) ? uint16_t(p_[at] | p_[at + 1] << 8) : 0; }
    uint32_t le32(size_t at)
    {
        if (!need(at, 4)) return 0;
        return uint32_t(p_[at]) | uint32_t(p_[at + 1]) << 8 | uint32_t(p_[at + 2]) << 16 | uint32_t(p_[at + 3]) << 24;
    }
    uint64_t le64(size_t at)
    {
        if (!need(at, 8)) return 0;
        // The eight-byte check comes first, so the two inner reads cannot fail separately; the low
        // word comes first.
        return uint64_t(le32(at)) | uint64_t(le32(at + 4)) << 32;
    }
    double le_double(size_t at)
    {
        uint64_t bits = le64(at);
        double v;
        // Copies the 64 bits into the double unchanged, as an IEEE-754 bit pattern.
        memcpy(&v, &bits, sizeof v);
        return v;
    }

    // Text starting at `at`, at most `max` bytes, ending at its NUL or at
    // the end of the bytes received.
    std::string text(size_t at, size_t max)
    {
        // A start exactly at the end passes and gives an empty text without marking; only a start
        // past the end marks truncated.
        if (!need(at, 0)) return std::string();
        size_t avail = n_ - at;
        if (max > avail) max = avail;
        const auto* start = reinterpret_cast<const char*>(p_ + at);
        const void* nul = memchr(start, 0, max);
        // E.g. 10 bytes available with a NUL at index 3 gives 3 bytes, and with no NUL all 10.
        size_t len = nul != nullptr ? size_t(static_cast<const char*>(nul) - start) : max;
        return std::string(start, len);
    }

    // The bytes from `at`, at most `max` of them.
    size_t span(size_t at, size_t max, const uint8_t** out)
    {
        if (!need(at, 0)) {
            *out = nullptr;
            return 0;
        }
        size_t avail = n_ - at;
        *out = p_ + at;
        // Gives min(max, available); callers compare this with the length they wanted to detect a
        // short read.
        return max < avail ? max : avail;
    }

private:
    bool need(size_t at, size_t size)
    {
        if (has(at, size)) return true;
        *truncated_ = true;
        return false;
    }

    const uint8_t* p_;
    size_t n_;
    bool* truncated_;
};

// All bits set, so text() always clamps it to the bytes available.
constexpr size_t kNoLimit = static_cast<size_t>(-1);

void ReadExport(Reader& r, size_t length, ctrl_host_export* out)
{
    // has() does not mark truncated, so a bare four-byte export leaves every field at its default
    // and the message unmarked.
    out->hasState = r.has(4, 1);
    if (!out->hasState) return;
    out->state = r.u8(4);
    out->dataLength = r.le16(5);
    out->fileName = r.text(FILE_EXPORT_NAME_OFFSET, FILE_EXPORT_NAME_SIZE);
    out->accountName = r.text(FILE_EXPORT_ACCOUNT_OFFSET, FILE_EXPORT_ACCOUNT_SIZE);
    out->folderFlags = r.be32(FILE_EXPORT_FLAGS_OFFSET);
    // Counts every byte past offset 231, so it may exceed the declared dataLength.
    out->dataReceived = length > FILE_EXPORT_DATA_OFFSET ? length - FILE_EXPORT_DATA_OFFSET : 0;
    // A data area shorter than declared leaves data null and does not set truncated by itself.
    if (r.has(FILE_EXPORT_DATA_OFFSET, out->dataLength)) r.span(FILE_EXPORT_DATA_OFFSET, out->dataLength, &out->data);
}

// A picture offer cut short keeps what arrived of its texts and is marked.
void ReadPicture(Reader& r, size_t length, ctrl_host_picture* out, bool* truncated)
{
    // Each text is limited to its field width: 12 bytes of port, 190 of remote path and 512 of
    // folder.
    out->portText = r.text(PICTURE_PORT_OFFSET, PICTURE_REMOTE_OFFSET - PICTURE_PORT_OFFSET);
    out->remotePath = r.text(PICTURE_REMOTE_OFFSET, PICTURE_FOLDER_OFFSET - PICTURE_REMOTE_OFFSET);
    out->folderText = r.text(PICTURE_FOLDER_OFFSET, PICTURE_OFFER_SIZE - PICTURE_FOLDER_OFFSET);
    // text() marks only when a field starts past the end, so a message that stops inside a field
    // is marked here.
    if (length < PICTURE_OFFER_SIZE) *truncated = true;
}

}  // namespace

int ctrl_parse_host_message(const uint8_t* data, size_t length, ctrl_host_message* out)
{
    *out = ctrl_host_message();
    // A null buffer counts as zero bytes, so the Reader never dereferences it and the header check
    // below returns -1.
    if (data == nullptr) length = 0;
    out->length = length;
    Reader r(data, length, &out->truncated);
    if (length < sizeof(ctrlmsg_header)) {
        out->truncated = true;
        return -1;
    }
    // Recorded only; no read below is bounded by it.
    out->sizeField = r.be16(0);
    out->type = r.u8(2);
    out->subtype = r.u8(3);

    switch (out->type) {
    case SDL_EVENT_MSGTYPE_OPENURL_S2C:
        out->kind = CTRL_HOST_OPENURL;
        // From byte 24 up to the NUL or the end of the bytes.
        out->text = r.text(24, kNoLimit);
        break;
    case SDL_EVENT_MSGTYPE_TEXTINPUT_S2C:
        out->kind = CTRL_HOST_TEXTINPUT;
        for (int i = 0; i < 4; i++) out->w[i] = r.be32(4 + 4 * size_t(i));
        break;
    case SDL_EVENT_MSGTYPE_WARPMOUSE_S2C:
        out->kind = CTRL_HOST_WARPMOUSE;
        out->x = r.le16(8);
        out->y = r.le16(10);
        break;
    case SDL_EVENT_MSGTYPE_SHOWCURSOR_S2C:
        out->kind = CTRL_HOST_SHOWCURSOR;
        out->flag = r.u8(4);
        break;
    case SDL_EVENT_MSGTYPE_SETCURSOR_S2C:
        out->kind = CTRL_HOST_SETCURSOR;
        out->x = r.be16(4);
        break;
    case SDL_EVENT_MSGTYPE_DYNCURSOR_S2C:
        out->kind = CTRL_HOST_DYNCURSOR;
        out->declaredLength = r.le32(4);
        out->cursorNumber = r.le16(8);
        out->fragmentIndex = r.u8(10);
        out->fragmentFlag = r.u8(11);
        // Cut to what arrived, e.g. declared 1000 with 512 bytes received gives 500 bytes from
        // offset 12, and the message is marked.
        out->dataLength = r.span(12, out->declaredLength, &out->data);
        if (out->dataLength < out->declaredLength) out->truncated = true;
        break;
    case SDL_EVENT_MSGTYPE_CLIPBOARD_S2C:
    case SDL_EVENT_MSGTYPE_SETTITLE_S2C:
    case SDL_EVENT_MSGTYPE_SENDIMPORT_S2C:
        out->kind = out->type == SDL_EVENT_MSGTYPE_CLIPBOARD_S2C  ? CTRL_HOST_CLIPBOARD
                    : out->type == SDL_EVENT_MSGTYPE_SETTITLE_S2C ? CTRL_HOST_SETTITLE
                                                                  : CTRL_HOST_SENDIMPORT;
        out->declaredLength = r.le32(4);
        // Bounded by the declared length, the NUL and the end; a declared length past the end does
        // not mark truncated, but a message too short for the length word does.
        out->text = r.text(8, out->declaredLength);
        break;
    case SDL_EVENT_MSGTYPE_GAME_TO_STREAMING:
        out->kind = CTRL_HOST_GAME_TO_STREAMING;
        out->msgtype = r.le32(4);
        // Only the resize reply carries time at 12 and state at 36; every other msgtype takes
        // value from 40.
        if (out->msgtype == STREAMING_EVENT_RESIZE_WINDOW_RSP) {
            out->time = r.le64(12);
            out->resizeWindowState = r.le32(36);
        } else {
            out->value = r.le32(40);
        }
        break;
    case SDL_EVENT_MSGTYPE_STREAMING_RSP:
        // The host writes these two words at odd offsets, over the subtype.
        out->kind = CTRL_HOST_STREAMING_RSP;
        out->msgtype = r.le32(3);
        out->result = r.le32(7);
        break;
    case SDL_EVENT_MSGTYPE_EXPORTFILE_S2C:
        out->kind = CTRL_HOST_EXPORTFILE;
        ReadExport(r, length, &out->exportFile);
        break;
    case SDL_EVENT_MSGTYPE_SHELLOPENDIR_S2C:
    case SDL_EVENT_MSGTYPE_INITOPENDIR_S2C:
        out->kind = out->type == SDL_EVENT_MSGTYPE_SHELLOPENDIR_S2C ? CTRL_HOST_SHELLOPENDIR : CTRL_HOST_INITOPENDIR;
        out->text = r.text(24, kNoLimit);
        break;
    case SDL_EVENT_MSGTYPE_GETSTATIC_S2C: {
        out->kind = CTRL_HOST_GETSTATIC;
        ctrl_host_statistics& s = out->stats;
        s.sendTimeMs = r.le64(4);
        s.index = int32_t(r.le32(12));
        s.maxLatency = int32_t(r.le32(16));
        s.minLatency = int32_t(r.le32(20));
        s.avgLatency = int32_t(r.le32(24));
        s.encodeLatencyMs = int32_t(r.le32(28));
        s.hostPid = int32_t(r.le32(32));
        // Fixed fields: version 20 bytes, user 36, zq5 36, taskId 100.
        s.version = r.text(52, 72 - 52);
        s.user = r.text(72, 108 - 72);
        s.zq5 = r.text(108, 144 - 108);
        s.taskId = r.text(144, 244 - 144);
        s.bitrateKbps = r.le32(244);
        // bitrateKbps takes 244 to 247 and balance starts at 250, so bytes 248 and 249 are not
        // read.
        s.balance = r.le_double(250);
        break;
    }
    case SDL_EVENT_MSGTYPE_SWAPMOUSE_S2C:
        out->kind = CTRL_HOST_SWAPMOUSE;
        out->flag = r.u8(4);
        break;
    case SDL_EVENT_MSGTYPE_SAVEPICTURE_S2C:
    case SDL_EVENT_MSGTYPE_SAVEPICTURE2_S2C:
        out->kind = CTRL_HOST_SAVEPICTURE;
        ReadPicture(r, length, &out->picture, &out->truncated);
        break;
    case SDL_EVENT_MSGTYPE_POSTQUITMSG_S2C:
        out->kind = CTRL_HOST_POSTQUIT;
        out->value = r.le32(4);
        break;
    case SDL_EVENT_MSGTYPE_RESOURCE_INFO_S2C:
        out->kind = CTRL_HOST_RESOURCE_INFO;
        out->msgtype = r.le32(4);
        out->value = r.le32(8);
        out->text = r.text(24, kNoLimit);
        break;
    default:
        // Voice types take up to CTRL_VOICE_COMMAND_SIZE bytes from offset 0, header included; any
        // other type stays CTRL_HOST_IGNORED with only the header fields filled.
        if (out->type >= SDL_EVENT_MSGTYPE_VOICE_INIT_S2C && out->type <= SDL_EVENT_MSGTYPE_VOICE_LAST_S2C) {
            out->kind = CTRL_HOST_VOICE;
            out->dataLength = r.span(0, CTRL_VOICE_COMMAND_SIZE, &out->data);
            if (out->dataLength < CTRL_VOICE_COMMAND_SIZE) out->truncated = true;
        }
        break;
    }
    // Returns the type even when truncated is set, so callers must check that flag themselves.
    return out->type;
}
