// Runs a shell command for a test and returns what it printed.
#pragma once

#include <cstdio>
#include <string>

inline std::string run_command(const std::string& cmd)
{
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    char buf[512];
    while (p && fgets(buf, sizeof(buf), p)) out += buf;
    if (p) pclose(p);
    return out;
}
