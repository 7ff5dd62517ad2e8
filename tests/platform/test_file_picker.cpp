// The Linux file picker runs the desktop's zenity with an argument vector:
// a title full of shell syntax reaches it as one argument and runs
// nothing; its exit status and output decide the answer. A stand-in
// zenity on PATH plays the dialog.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>
#include <string>

#include "common/process_gone.h"
#include "common/temp_dir.h"
#include "common/wait_until.h"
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
    void TearDown() override
    {
        setenv("PATH", oldPath_.c_str(), 1);
        // Dialogs open again for the next test.
        FilePickerSetDriver(nullptr);
    }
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

// The end of the run closes an open dialog, and what it started, as
// cancelled; a dialog asked for afterwards is cancelled without starting.
TEST_F(FilePickerLinux, ClosingAllEndsTheOpenDialogAndCancelsLaterOnes)
{
    const std::string pids = bin_.file("pids");
    chmod(bin_.Write("zenity", "#!/bin/sh\nsleep 600 &\necho \"$$ $!\" > '" + pids + ".part'\nmv '" + pids +
                                   ".part' '" + pids + "'\nwait\n")
              .c_str(),
          0755);
    std::future<bool> picked = std::async(std::launch::async, [] {
        std::string path;
        return FilePickerPickFile({"t", "dat"}, &path);
    });
    ASSERT_TRUE(wait_until([&] { return !ReadFile(pids).empty(); }));
    pid_t dialog = 0, below = 0;
    std::istringstream(ReadFile(pids)) >> dialog >> below;
    FilePickerCloseAll();
    EXPECT_FALSE(picked.get());
    EXPECT_TRUE(wait_until([&] { return ProcessGone(dialog) && ProcessGone(below); }));
    std::remove(pids.c_str());
    std::string path;
    EXPECT_FALSE(FilePickerPickFile({"t", "dat"}, &path));
    EXPECT_TRUE(ReadFile(pids).empty()) << "no dialog started after the close";
    kill(below, SIGKILL);
}

}  // namespace
