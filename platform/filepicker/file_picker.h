// The desktop's own file picker: lets the player choose one existing file
// to hand to the game host. The call blocks until the player has chosen or
// given up, so callers make it from a thread of their own, never from the
// main loop.
//
// Any thread may call FilePickerPickFile. The driver is swapped only while
// no call runs (tests set theirs before the code under test starts).
#pragma once

#include <string>

struct FilePickerRequest {
    std::string title;      // the dialog's title (UTF-8)
    std::string extension;  // only files ending in "." + extension; empty: any file
};

// The entry is optional: a picker left unset cancels every request.
struct FilePickerDriver {
    // True with the chosen file's path (as the file system spells it)
    // when the player chose one; false when the dialog was cancelled or
    // could not be shown.
    bool (*pickFile)(const FilePickerRequest& request, std::string* path) = nullptr;
    // Closes every dialog open now, and every one asked for later, as
    // cancelled: their calls return false. Optional.
    void (*closeAll)() = nullptr;
};

// Fills the system's entries by name; each system's file
// (file_picker_linux.cpp) defines it.
void FilePickerSystemDriverInit(FilePickerDriver* driver);

// Replaces the system's driver (null puts it back), after filling the
// entries it left unset; tests install the scripted fake
// (filepicker/file_picker_fake.h).
void FilePickerSetDriver(FilePickerDriver* driver);

bool FilePickerPickFile(const FilePickerRequest& request, std::string* path);

// The end of the run: every dialog open now is closed as cancelled (the
// call that opened it returns false) and later requests are cancelled at
// once, so that no dialog stays on screen after the program. Any thread;
// returns once each dialog's process has ended, or after about a second.
void FilePickerCloseAll();
