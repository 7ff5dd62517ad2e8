// Where the file bridge may write: only below the working folder, along
// names the host gave as single path components, and never through a
// symbolic link (a link planted in the working folder could otherwise
// redirect a host-named file anywhere the player can write).
//
// The folders a session makes are capped (FILE_BRIDGE_MAX_SESSION_FOLDERS):
// each host request may name a new one.
//
// Pure functions and descriptors: any thread. The folder count is guarded
// by a mutex of its own (in file_bridge_paths.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Name of the game's title folder below "userdata" (UTF-8).
constexpr const char* kHostTitleFolder = "鹤汀9";

// The working folder's absolute path ("." when it cannot be read).
std::string FileBridgeWorkingFolder();

// One path component: not empty, not "." or "..", no '/', '\\' or NUL.
bool FileBridgeIsOneComponent(const std::string& name);

// The components of a relative path whose separators are '/' or '\\'; an
// empty list (false) when the path is empty, starts with a drive or holds
// a component that is not one (see above).
bool FileBridgeSplitRelative(const std::string& path, std::vector<std::string>* components);

// The relative path split into its folder (components joined by '/',
// empty for the working folder) and its last component; false as for
// FileBridgeSplitRelative.
bool FileBridgeSplitParent(const std::string& path, std::string* folder, std::string* name);

// An open file descriptor, closed with the object.
class FileBridgeFd {
public:
    FileBridgeFd() = default;
    explicit FileBridgeFd(int fd) : fd_(fd) {}
    ~FileBridgeFd() { reset(); }
    FileBridgeFd(FileBridgeFd&& other) noexcept : fd_(other.release()) {}
    FileBridgeFd& operator=(FileBridgeFd&& other) noexcept
    {
        if (this != &other) {
            reset();
            fd_ = other.release();
        }
        return *this;
    }
    FileBridgeFd(const FileBridgeFd&) = delete;
    FileBridgeFd& operator=(const FileBridgeFd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes the descriptor: 0, or -1 with errno when the close reported
    // an error (data that did not reach the disk).
    int reset();

private:
    int fd_ = -1;
};

// The folder at the relative UTF-8 path (separators '/' or '\\'; empty is
// the working folder) opened one component at a time from the working
// folder, no component followed when it is a link. Invalid, with errno
// set, when the path is not relative and safe, or a component is missing,
// a link or not a folder.
FileBridgeFd FileBridgeOpenFolder(const std::string& relativeFolder);

// Folders the file bridge may make in a session (exports' account folders,
// pictures' folders, the folders the host opens). A game uses a handful;
// without a bound each host request made one more.
constexpr size_t FILE_BRIDGE_MAX_SESSION_FOLDERS = 256;

// Creates the folders of the relative path (as FileBridgeOpenFolder reads
// it) one component at a time from the working folder, each with mode 0700
// unless it exists, never through a link. 0 when the last folder was
// created; -1 with errno when it existed already (EEXIST) or a component
// could not be made or is a link or no folder, or the session made
// FILE_BRIDGE_MAX_SESSION_FOLDERS folders already (EDQUOT; the first such
// refusal is logged, the later ones counted).
int FileBridgeMakeFolders(const std::string& relativeFolder);
// Folders made in this session; the session's end logs how many were
// refused past the first and starts the count over.
size_t FileBridgeFoldersMade();
void FileBridgeFoldersEndSession();

// The refusals of one of a session's caps: the caller logs the first one
// (`note` says which), the later ones are counted and summarised in one
// line at the session's end. Not locked: the caller's lock guards it.
class FileBridgeCapRefusals {
public:
    explicit FileBridgeCapRefusals(const char* who) : who_(who) {}
    // True when this refusal is the first, the one to log.
    bool note();
    // Logs "<who> refused N more <what>" when some were counted, and
    // starts over.
    void summarise(const char* what);

private:
    const char* who_;
    bool logged_ = false;
    uint64_t more_ = 0;
};
