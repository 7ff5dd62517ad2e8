// Temporary files and folders under /tmp for one test, removed with
// everything in them, and reading a file back whole.
#pragma once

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
