// The Linux file picker runs the desktop's zenity with an argument vector:
// a title full of shell syntax reaches it as one argument and runs
// nothing; its exit status and output decide the answer. A stand-in
// zenity on PATH plays the dialog.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <string>

#include "common/temp_dir.h"
#include "filepicker/file_picker.h"

namespace {

class FilePickerLinux : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* path = getenv("PATH");
        oldPath_ = path != nullptr ? path : "";
        setenv("PATH", (bin_.path() + ":" + oldPath_).c_str(), 1);
    }
    void TearDown() override { setenv("PATH", oldPath_.c_str(), 1); }
    // A zenity that records its arguments, prints `out` and exits with `status`.
    void Zenity(const std::string& out, int status)
    {
        const std::string script = "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + bin_.file("args") + "'\nprintf '" + out +
                                   "'\nexit " + std::to_string(status) + "\n";
        chmod(bin_.Write("zenity", script).c_str(), 0755);
    }
    TempDir bin_;
    std::string oldPath_;
};

TEST_F(FilePickerLinux, TheChosenPathComesBackAndNoShellSeesTheTitle)
{
    Zenity("/picked/save game 1.dat\\n", 0);
    const std::string marker = bin_.file("pwned");
    FilePickerRequest request{"Pick $(touch " + marker + ") `touch " + marker + "`; touch " + marker, "dat"};
    std::string path = "unchanged";
    ASSERT_TRUE(FilePickerPickFile(request, &path));
    EXPECT_EQ(path, "/picked/save game 1.dat");
    EXPECT_EQ(ReadFile(bin_.file("args")), "--file-selection\n--title=" + request.title + "\n--file-filter=*.dat\n");
    struct stat st;
    EXPECT_NE(stat(marker.c_str(), &st), 0);
}

TEST_F(FilePickerLinux, CancelFailureAndEmptyAnswersPickNothing)
{
    struct Case {
        std::string out;
        int status;
    };
    for (const Case& c : {Case{"", 1}, Case{"/x.dat\\n", 5}, Case{"", 0}, Case{"\\n", 0}}) {
        Zenity(c.out, c.status);
        std::string path = "unchanged";
        EXPECT_FALSE(FilePickerPickFile({"t", "dat"}, &path)) << c.out << " " << c.status;
        EXPECT_EQ(path, "unchanged");
    }
    // No zenity at all.
    setenv("PATH", bin_.file("nowhere").c_str(), 1);
    std::string path;
    EXPECT_FALSE(FilePickerPickFile({"t", "dat"}, &path));
}

}  // namespace
