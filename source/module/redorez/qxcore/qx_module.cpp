/*
 * Loads modules from shared objects and keeps each loaded record paired with its library handle in
 * a mutex-guarded table, so that qx_release_module can find and close the library later.
 * qx_load_module opens the library, resolves module_load and records the result.
 * qx_load_module_record builds on it: it runs init, asks the raw entry for a record of a given
 * size and releases the module when that fails. The other functions pass calls on to a record's
 * entries, giving a fixed code for a null record or a missing entry.
 */
#include "qxcore/qx_module.h"

#include <dlfcn.h>

#include <cstdlib>
#include <exception>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "system/cxlog.h"
#include "system/thread_start.h"

namespace {

// `g_lock` guards `g_loaded`: module record -> library handle.
std::mutex g_lock;
// Keyed by the record pointer, so the same record returned by two loads occupies one entry,
// holding the later handle.
std::map<qx_module*, void*> g_loaded;
// Held across each dlopen and dlclose: modules are opened and closed one at
// a time, so their libraries' constructors and destructors (glib's, say)
// never overlap, in an order ThreadSanitizer sees too (the dynamic
// loader's own lock is hidden from it). Taken before `g_lock`.
std::mutex g_openLock;

}  // namespace

qx_module* qx_load_module(const char* name)
{
    if (name == nullptr) return nullptr;
    const std::string file = std::string(name) + ".so";
    // Held until the function returns, so module_load also runs with no other dlopen or dlclose in
    // progress.
    std::lock_guard<std::mutex> opening(g_openLock);
    void* library = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        CXLogError("qx_load_module: load module (%s) failed - %s.", file.c_str(), dlerror());
        return nullptr;
    }
    auto load = reinterpret_cast<qx_module_load_fn>(dlsym(library, "module_load"));
    if (load == nullptr) {
        CXLogError("qx_load_module: [%s] is not a valid module.", file.c_str());
        // The library is closed again and never enters the table, so there is nothing left to
        // release.
        dlclose(library);
        return nullptr;
    }
    qx_module* module = load();
    if (module == nullptr) {
        dlclose(library);
        return nullptr;
    }
    // Taken while g_openLock is still held; release never holds both, so the two locks are always
    // taken in this order.
    std::lock_guard<std::mutex> guard(g_lock);
    g_loaded[module] = library;
    return module;
}

void qx_release_module(qx_module* module)
{
    void* library = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        // The entry is erased before closing, so a second release of the same record, or one for a
        // null or unknown record, returns without touching any library.
        auto it = g_loaded.find(module);
        if (it == g_loaded.end()) return;
        library = it->second;
        g_loaded.erase(it);
    }
    // dlclose runs outside g_lock, so a library's destructors do not hold up table lookups for
    // other modules.
    std::lock_guard<std::mutex> closing(g_openLock);
    dlclose(library);
}

void* qx_load_module_record(const char* name, void* arg, int size)
{
    qx_module* module = qx_load_module(name);
    if (module == nullptr) return nullptr;
    int found = 0;
    void* record = nullptr;
    // init runs before raw. A failed init leaves record null, so the module is released below.
    if (qx_module_init(name, module, arg) == 0 && module->raw != nullptr) record = module->raw(arg, &found);
    // Example: a caller expecting 48 bytes from a module whose raw reports 40 gets null, with 40
    // in the log; with no record the log shows 0.
    if (record == nullptr || found != size) {
        CXLogError("qx_load_module: [%s.so] has no record of %d bytes (%d): not used.", name, size,
                   record == nullptr ? 0 : found);
        qx_release_module(module);
        return nullptr;
    }
    return record;
}

int qx_module_init(const char* name, qx_module* module, void* arg)
{
    // Only a negative result is a failure. A positive one, a missing init or a null module all
    // count as initialised.
    if (module != nullptr && module->init != nullptr && module->init(arg) < 0) {
        CXLogError("%s init failed.", name ? name : "(null)");
        return -1;
    }
    return 0;
}

void qx_module_init_or_exit(const char* name, qx_module* module, void* arg)
{
    if (qx_module_init(name, module, arg) < 0) std::exit(-1);
}

void qx_run_single_module(void*, void (*function)(void*), void* arg)
{
    if (function == nullptr) return;
    // function and arg are captured by value, so the caller's locals may end before the thread
    // runs. Exceptions are caught here so that none leaves the thread's function.
    ThreadStartDetached("module", [function, arg] {
        try {
            function(arg);
        } catch (const std::exception& e) {
            CXLogError("qx_run_single_module exception=%s", e.what());
        } catch (...) {
            CXLogError("qx_run_single_module exception");
        }
    });
}

int qx_module_call_init(qx_module* m, void* arg)
{
    if (m == nullptr) return -2;
    return m->init ? m->init(arg) : 0;
}

int qx_module_start(qx_module* m, void* arg)
{
    if (m == nullptr) return -2;
    return m->start ? m->start(arg) : -3;
}

int qx_module_stop(qx_module* m, void* arg)
{
    if (m == nullptr) return -2;
    return m->stop ? m->stop(arg) : 0;
}

int qx_module_deinit(qx_module* m, void* arg)
{
    if (m == nullptr) return -2;
    return m->deinit ? m->deinit(arg) : 0;
}

int qx_module_command(qx_module* m, int command, int size, void* buffer)
{
    if (m == nullptr) return -2;
    return m->command ? m->command(command, size, buffer) : -3;
}

int qx_module_notify(qx_module* m, void* arg)
{
    if (m == nullptr) return -2;
    return m->notify ? m->notify(arg) : 0;
}

int qx_module_send_packet(qx_module* m, int channel, const uint8_t* data, int size, int64_t pts,
                          const struct timeval* time)
{
    if (m == nullptr) return -2;
    return m->send_packet ? m->send_packet(channel, data, size, pts, time) : 0;
}

int qx_module_send_packet2(qx_module* m, int channel, const uint8_t* data, int size, int64_t pts,
                           const struct timeval* time)
{
    // Checked like the others: a module without it is not a crash.
    if (m == nullptr) return -2;
    return m->send_packet2 ? m->send_packet2(channel, data, size, pts, time) : -1;
}
