// The folder of the running program's file, where the modules it loads
// are shipped beside it.
#pragma once

#include <string>

// The folder, without a trailing "/"; empty when the system does not say.
std::string ProgramFolder();

// `name` in that folder; `name` alone when the folder is not known.
std::string ProgramFolderFile(const std::string& name);
