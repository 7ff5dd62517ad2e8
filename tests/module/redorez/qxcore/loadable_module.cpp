// A loadable module for the module tests: its record counts what it was
// asked, so a test can see that an entry was reached.
#include <sys/time.h>

#include <cstdint>

#include "qxcore/qx_module.h"

namespace {

int g_initCalls = 0;
int g_lastCommand = 0;
int g_sent = 0;

int Init(void* arg)
{
    ++g_initCalls;
    return arg != nullptr ? *static_cast<int*>(arg) : 0;
}

int Command(int command, int, void*)
{
    g_lastCommand = command;
    return 0;
}

int Send(int, const uint8_t*, int size, int64_t, const struct timeval*)
{
    ++g_sent;
    return size;
}

// raw hands out the counters: init calls, last command, packets sent.
void* Raw(void*, int* size)
{
    static int counters[3];
    counters[0] = g_initCalls;
    counters[1] = g_lastCommand;
    counters[2] = g_sent;
    if (size != nullptr) *size = 3;
    return counters;
}

// The record, its entries filled by name; the ones it leaves out stay null,
// as a module may leave them.
constexpr qx_module Record()
{
    qx_module record{};
    record.name = "test_module";
    record.init = Init;
    record.command = Command;
    record.raw = Raw;
    record.send_packet = Send;
    return record;
}
qx_module g_record = Record();

}  // namespace

extern "C" __attribute__((visibility("default"))) qx_module* module_load() { return &g_record; }
