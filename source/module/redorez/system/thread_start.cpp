/*
 * Writes the single error line that ThreadStart logs when the system refuses a thread.
 */
#include "system/thread_start.h"

#include "system/cxlog.h"

void ThreadStartLogFailure(const char* name, const std::string& why) noexcept
{
    // A null name is printed as an empty one.
    CXLogError("cannot start the %s thread: %s", name != nullptr ? name : "", why.c_str());
}
