// What the logger writes to the console while a piece of code runs.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "system/cxlog.h"

namespace fixtures {

// Runs fn with the process's standard output and error captured; returns
// what was written (the main logger echoes to the console).
template <typename Fn>
std::string captureLog(Fn fn)
{
    // Every level, echoed on the console only.
    CXLogInit(nullptr, "tests", 0xff, 0);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    fn();
    std::fflush(nullptr);
    const std::string out = testing::internal::GetCapturedStdout();
    return out + testing::internal::GetCapturedStderr();
}

}  // namespace fixtures
