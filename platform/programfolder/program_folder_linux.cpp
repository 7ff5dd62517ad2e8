// The kernel names the program's file at /proc/self/exe.
#include "programfolder/program_folder.h"

#include <limits.h>
#include <unistd.h>

std::string ProgramFolder()
{
    char path[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path);
    // readlink does not end the text with a null, and a length that fills the whole buffer may be
    // cut short, so it counts as unknown.
    if (length <= 0 || static_cast<size_t>(length) >= sizeof path) return {};
    const std::string file(path, static_cast<size_t>(length));
    const size_t slash = file.rfind('/');
    if (slash == std::string::npos) return {};
    // A program file directly under the root yields "/".
    return slash == 0 ? "/" : file.substr(0, slash);
}
