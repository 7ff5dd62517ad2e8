// The main of the benchmarks that run the client's own code: its log stays
// off, so that what a benchmark times is the work and not the log lines.
#include <benchmark/benchmark.h>

#include "system/cxlog.h"

int main(int argc, char** argv)
{
    CXLogDisable();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
