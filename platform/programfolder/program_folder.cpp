/*
 * Joins a name to the program's folder without doubling the slash when the folder is the root "/".
 */
#include "programfolder/program_folder.h"

std::string ProgramFolderFile(const std::string& name)
{
    const std::string folder = ProgramFolder();
    if (folder.empty()) return name;
    return folder == "/" ? "/" + name : folder + "/" + name;
}
