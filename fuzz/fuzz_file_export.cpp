// The export message as the host-message reader reads it (type 20 forced
// into the header): any bytes give names that lie inside their fields and
// hold no NUL, data only when all of it arrived, and the same record when
// read twice; a name the bridge would accept as a file or folder is a
// single path component.
#include <cstring>

#include <vector>

#include "control/files/file_bridge_paths.h"
#include "control/message/ctrl_host_msg.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> bytes(data, data + size);
    if (bytes.size() > 2) bytes[2] = SDL_EVENT_MSGTYPE_EXPORTFILE_S2C;
    ctrl_host_message parsed;
    if (ctrl_parse_host_message(bytes.data(), bytes.size(), &parsed) < 0) return 0;
    FUZZ_CHECK(parsed.kind == CTRL_HOST_EXPORTFILE);
    const ctrl_host_export& m = parsed.exportFile;
    FUZZ_CHECK(m.hasState == (size > 4));
    if (!m.hasState) return 0;
    FUZZ_CHECK(m.state == data[4]);
    FUZZ_CHECK(m.fileName.size() <= FILE_EXPORT_NAME_SIZE && m.accountName.size() <= FILE_EXPORT_ACCOUNT_SIZE);
    FUZZ_CHECK(m.fileName.find('\0') == std::string::npos && m.accountName.find('\0') == std::string::npos);
    if (m.data != nullptr) {
        FUZZ_CHECK(m.data == bytes.data() + FILE_EXPORT_DATA_OFFSET);
        FUZZ_CHECK(size >= FILE_EXPORT_DATA_OFFSET + m.dataLength);
    } else {
        FUZZ_CHECK(size < FILE_EXPORT_DATA_OFFSET + size_t(m.dataLength) || size < FILE_EXPORT_DATA_OFFSET);
    }
    if (size < 7) FUZZ_CHECK(m.dataLength == 0);
    if (size < FILE_EXPORT_FLAGS_OFFSET + 4) FUZZ_CHECK(m.folderFlags == 0);

    ctrl_host_message again;
    ctrl_parse_host_message(bytes.data(), bytes.size(), &again);
    const ctrl_host_export& a = again.exportFile;
    FUZZ_CHECK(a.fileName == m.fileName && a.accountName == m.accountName && a.data == m.data &&
               a.dataLength == m.dataLength && a.folderFlags == m.folderFlags);

    for (const std::string* name : {&m.fileName, &m.accountName}) {
        if (!FileBridgeIsOneComponent(*name)) continue;
        FUZZ_CHECK(*name != "." && *name != ".." && !name->empty());
        FUZZ_CHECK(name->find('/') == std::string::npos && name->find('\\') == std::string::npos);
        // As a relative path it is exactly one component.
        std::vector<std::string> parts;
        FUZZ_CHECK(!FileBridgeSplitRelative(*name, &parts) || (parts.size() == 1 && parts[0] == *name));
    }
    return 0;
}
