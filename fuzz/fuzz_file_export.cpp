// Export-message reader: any bytes give names that lie inside their fields
// and hold no NUL, data only when all of it arrived, and the same record
// when read twice; a name the bridge would accept as a file or folder is a
// single path component.
#include <cstring>

#include "control/files/file_bridge_paths.h"
#include "control/files/file_export.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FileExportMessage m;
    const bool read = FileExportReadMessage(data, size, &m);
    FUZZ_CHECK(read == (size > 4));
    if (!read) return 0;
    FUZZ_CHECK(m.state == data[4]);
    FUZZ_CHECK(m.fileName.size() <= FILE_EXPORT_NAME_SIZE && m.accountName.size() <= FILE_EXPORT_ACCOUNT_SIZE);
    FUZZ_CHECK(m.fileName.find('\0') == std::string::npos && m.accountName.find('\0') == std::string::npos);
    if (m.data != nullptr) {
        FUZZ_CHECK(m.data == data + FILE_EXPORT_DATA_OFFSET);
        FUZZ_CHECK(size >= FILE_EXPORT_DATA_OFFSET + m.dataLength);
    } else {
        FUZZ_CHECK(size < FILE_EXPORT_DATA_OFFSET + size_t(m.dataLength) || size < FILE_EXPORT_DATA_OFFSET);
    }
    if (size < 7) FUZZ_CHECK(m.dataLength == 0);
    if (size < FILE_EXPORT_FLAGS_OFFSET + 4) FUZZ_CHECK(m.folderFlags == 0);

    FileExportMessage again;
    FileExportReadMessage(data, size, &again);
    FUZZ_CHECK(again.fileName == m.fileName && again.accountName == m.accountName && again.data == m.data &&
               again.dataLength == m.dataLength && again.folderFlags == m.folderFlags);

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
