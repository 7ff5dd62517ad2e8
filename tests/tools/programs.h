// Which build's programs a test starts: this build's, or with
// CG_PROGRAMS_DIR set those of the build it names (the shipped,
// non-sanitized programs the cases listed as SHIPPED run once more).
#pragma once

#include <cstdlib>
#include <string>

inline std::string ProgramsDir()
{
    const char* dir = std::getenv("CG_PROGRAMS_DIR");
    return dir != nullptr && *dir != '\0' ? std::string(dir) : std::string(CG_BINARY_DIR);
}

inline std::string ClientProgram() { return ProgramsDir() + "/client/CloudGameTQ8"; }

inline std::string LoopbackHostProgram() { return ProgramsDir() + "/tools/loopback_host/loopback_host"; }
