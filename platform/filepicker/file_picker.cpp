// The file picker on every system: the driver in use and the call that
// hands it on.
#include "filepicker/file_picker.h"

#include "driverslot/driver_slot.h"

namespace {

bool NoPicker(const FilePickerRequest&, std::string*) { return false; }
void NoDialogs() {}

void StubOptional(FilePickerDriver* driver)
{
    if (driver->pickFile == nullptr) driver->pickFile = NoPicker;
    if (driver->closeAll == nullptr) driver->closeAll = NoDialogs;
}

using Slot = DriverSlot<FilePickerDriver, FilePickerSystemDriverInit, StubOptional>;

}  // namespace

void FilePickerSetDriver(FilePickerDriver* driver) { Slot::Set(driver); }

bool FilePickerPickFile(const FilePickerRequest& request, std::string* path)
{
    return Slot::Get().pickFile(request, path);
}

void FilePickerCloseAll() { Slot::Get().closeAll(); }
