// The tests' main: GoogleTest's own, but a run whose filter selects no
// case fails. CTest runs each case by name, read from the sources, and a
// name that matches nothing must not pass as a case that ran.
#include <gtest/gtest.h>

#include <cstdio>

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    if (status == 0 && testing::UnitTest::GetInstance()->test_to_run_count() == 0) {
        std::fprintf(stderr, "no test case matches the filter\n");
        return 1;
    }
    return status;
}
