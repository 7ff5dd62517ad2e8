// A fresh folder under /tmp for one test, removed with everything in it.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <string>

class TempDir {
public:
    explicit TempDir(const char* prefix = "cg_test")
    {
        std::string tmpl = std::string("/tmp/") + prefix + "_XXXXXX";
        path_ = mkdtemp(&tmpl[0]);
    }
    ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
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
    const std::string& path() const { return path_; }

private:
    std::string path_;
};
