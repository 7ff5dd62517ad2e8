// Loadable modules of the streaming core's host side: shared objects
// (name + ".so") that export `module_load`, which returns the module's
// record of entry functions. Loaded modules are remembered with their
// library until released.
//
// Any thread may load and release; one mutex guards the table of loaded
// modules. A module's entries run on the caller's thread.
#pragma once

#include <sys/time.h>

#include <atomic>
#include <cstdint>
#include <mutex>

struct qx_module {
    const char* name;
    int (*init)(void* arg);
    int (*start)(void* arg);
    int (*stop)(void* arg);
    int (*deinit)(void* arg);
    int (*command)(int command, int size, void* buffer);
    int (*notify)(void* arg);
    // Called directly by whoever knows the module; it has no wrapper.
    void* (*raw)(void* arg, int* size);
    int (*send_packet)(int channel, const uint8_t* data, int size, int64_t pts, const struct timeval* time);
    int (*send_packet2)(int channel, const uint8_t* data, int size, int64_t pts, const struct timeval* time);
};

typedef qx_module* (*qx_module_load_fn)();

// Loads name + ".so" (immediate binding, local symbols) and calls its
// `module_load`; the record, or null (logged).
qx_module* qx_load_module(const char* name);
// Closes the library of a loaded module and forgets it.
void qx_release_module(qx_module* module);
// A module whose raw entry hands out a record of entry functions: loads
// name + ".so", calls its init with `arg` and returns the record when its
// size is `size`. Null when the module did not load (logged by
// qx_load_module), or after one logged line when its init failed or its
// record is missing or of another size; that module is released again.
void* qx_load_module_record(const char* name, void* arg, int size);

// The loader side of a record module opened on first use: the first call
// of `open_once` runs `open` (which returns the record, or null) and every
// later call, from any thread, returns what it returned. Thread-safe: the
// record is written once under the once-flag and read after it (acquire).
template <typename Record>
class qx_record_once {
public:
    template <typename Open>
    const Record* open_once(Open&& open)
    {
        std::call_once(once_, [&] { record_.store(open(), std::memory_order_release); });
        return record_.load(std::memory_order_acquire);
    }
    // The record when `open_once` has opened it; never opens it.
    const Record* opened() const { return record_.load(std::memory_order_acquire); }

private:
    std::once_flag once_;
    std::atomic<const Record*> record_{nullptr};
};

// The module side of a record module: its raw entry hands out `kRecord`
// with the record's size, which the loader checks against its own.
template <typename Record, const Record* kRecord>
void* qx_module_record_entry(void*, int* size)
{
    if (size != nullptr) *size = static_cast<int>(sizeof(Record));
    return const_cast<Record*>(kRecord);
}

// A record module's entries, filled by name: its name, an optional init
// (given the loader's `arg`) and the raw entry that hands out the record.
constexpr qx_module qx_record_module(const char* name, int (*init)(void*), void* (*raw)(void*, int*))
{
    qx_module module{};
    module.name = name;
    module.init = init;
    module.raw = raw;
    return module;
}

// Calls init when the module has one: 0, or -1 (logged "%s init failed.")
// when it returned a negative value. The _or_exit form ends the process
// with -1 instead.
int qx_module_init(const char* name, qx_module* module, void* arg);
void qx_module_init_or_exit(const char* name, qx_module* module, void* arg);

// Runs function(arg) on a detached thread; an exception it throws is
// logged.
void qx_run_single_module(void* ignored, void (*function)(void*), void* arg);

// Entry wrappers: -2 for a null module; a missing entry gives 0, except
// start and command (-3) and the second send (-1).
int qx_module_call_init(qx_module* module, void* arg);
int qx_module_start(qx_module* module, void* arg);
int qx_module_stop(qx_module* module, void* arg);
int qx_module_deinit(qx_module* module, void* arg);
int qx_module_command(qx_module* module, int command, int size, void* buffer);
int qx_module_notify(qx_module* module, void* arg);
int qx_module_send_packet(qx_module* module, int channel, const uint8_t* data, int size, int64_t pts,
                          const struct timeval* time);
int qx_module_send_packet2(qx_module* module, int channel, const uint8_t* data, int size, int64_t pts,
                           const struct timeval* time);
