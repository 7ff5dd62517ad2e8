#include <gtest/gtest.h>

#include "cxlog.h"

// The interim logger must accept output before it is initialised.
TEST(BuildSmoke, LoggerLinksAndAcceptsLines)
{
    CXLogInfo("hello %d", 1);
    EXPECT_FALSE(CXLogInit("/nonexistent", "x", 255, 0));
}
