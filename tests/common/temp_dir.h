// Temporary files and folders under /tmp for one test, removed with
// everything in them, a test run in another working folder (a fresh one or
// a given one) that returns to its own, and reading a file back whole.
#pragma once

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

class TempDir {
public:
    explicit TempDir(const char* prefix = "cg_test")
    {
        std::string tmpl = std::string("/tmp/") + prefix + "_XXXXXX";
        const char* made = mkdtemp(&tmpl[0]);
        path_ = made ? made : "";
    }
    ~TempDir()
    {
        if (!path_.empty()) std::system(("rm -rf '" + path_ + "'").c_str());
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // Writes a file in the folder; returns its full path.
    std::string Write(const std::string& name, const std::string& text) const
    {
        std::string file = path_ + "/" + name;
        std::ofstream(file, std::ios::binary) << text;
        return file;
    }
    // The full path of a file name in the folder.
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    // Empty when the folder could not be made.
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// The test's working folder is `folder` while the object lives; then the one
// it was before. Without GoogleTest (the benchmarks share this header): a
// test asserts entered(), and leave() where it checks the return.
class WorkingFolder {
public:
    explicit WorkingFolder(const std::string& folder)
    {
        char buf[PATH_MAX];
        if (getcwd(buf, sizeof buf) == nullptr) return;
        previous_ = buf;
        entered_ = !folder.empty() && chdir(folder.c_str()) == 0;
    }
    ~WorkingFolder() { leave(); }
    WorkingFolder(const WorkingFolder&) = delete;
    WorkingFolder& operator=(const WorkingFolder&) = delete;

    // Whether the test now runs in the folder.
    bool entered() const { return entered_; }
    // Back in the folder of before (true when never entered or left already).
    bool leave()
    {
        if (!entered_) return true;
        entered_ = chdir(previous_.c_str()) != 0;
        return !entered_;
    }

private:
    std::string previous_;
    bool entered_ = false;
};

// A test run in a fresh temporary working folder, removed with its content
// once the test is back in its own.
class InTempFolder {
public:
    explicit InTempFolder(const char* prefix = "cg_test") : dir_(prefix), cwd_(dir_.path()) {}

    bool entered() const { return cwd_.entered(); }
    bool leave() { return cwd_.leave(); }
    const TempDir& dir() const { return dir_; }
    const std::string& path() const { return dir_.path(); }

private:
    TempDir dir_;  // removed after the return below
    WorkingFolder cwd_;
};

// A temporary file holding the given bytes (empty: a name reserved for a
// program to write); removed on destruction.
class TempFile {
public:
    explicit TempFile(const std::string& bytes, const char* prefix = "cgpeer")
    {
        std::string name = std::string("/tmp/") + prefix + "XXXXXX";
        int fd = mkstemp(&name[0]);
        if (fd >= 0) {
            size_t off = 0;
            while (off < bytes.size()) {
                ssize_t w = write(fd, bytes.data() + off, bytes.size() - off);
                if (w <= 0) break;
                off += (size_t)w;
            }
            close(fd);
            path_ = name;
        }
    }
    ~TempFile()
    {
        if (!path_.empty()) unlink(path_.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// The whole content of a file; empty when it cannot be read.
inline std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}
