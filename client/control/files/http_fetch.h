// One HTTP GET through libcurl, which the client does not link: the fetch
// module (cg_fetch.so, built beside the program from http_fetch_curl.cpp)
// links it, and the client loads that module through the module loader
// (qxcore/qx_module.h) at its first fetch. libcurl's two dozen
// dependencies would otherwise lengthen every launch.
//
// Any thread; the module is loaded at most once per process and stays
// loaded. One request runs on its caller's thread; `wake` may come from
// any thread while it runs.
#pragma once

#include <cstddef>
#include <cstdint>

// The module's name for the module loader, looked for in the program's folder.
constexpr const char* kHttpFetchModuleName = "cg_fetch";

// A transfer in progress, to wake its wait.
struct HttpFetchTransfer;

struct HttpFetchRequest {
    const char* url = nullptr;
    const char* const* headers = nullptr;  // null-ended
    const char* protocols = "http";        // the protocols the URL may use
    uint64_t maxBodyBytes = 0;             // announced bodies past it are refused before they come
    long connectTimeoutS = 0;
    long lowSpeedTimeS = 0;  // below one byte a second for this long: given up
    long timeoutS = 0;
    // The body as it comes: `size` bytes taken, or fewer to refuse the rest
    // (the transfer ends).
    size_t (*write)(void* user, const char* data, size_t size) = nullptr;
    // The transfer that runs (for `wake`), then null once it has ended.
    void (*running)(void* user, HttpFetchTransfer* transfer) = nullptr;
    // Read between waits: true ends the transfer.
    bool (*stopped)(void* user) = nullptr;
    void* user = nullptr;
};

enum HttpFetchOutcome {
    HTTP_FETCH_DONE = 0,       // ended without a transfer error; the status says the rest
    HTTP_FETCH_TOO_LARGE = 1,  // the body announced passes maxBodyBytes
    HTTP_FETCH_STOPPED = 2,    // `stopped` said so
    HTTP_FETCH_FAILED = 3,     // `error` says why
};

struct HttpFetchResult {
    int outcome = HTTP_FETCH_FAILED;
    long status = 0;
    char error[256] = {};
};

struct HttpFetchFunctions {
    // 0 once the transfer ran (whatever its outcome); -1 when it could not start.
    int (*get)(const HttpFetchRequest* request, HttpFetchResult* result);
    void (*wake)(HttpFetchTransfer* transfer);
};

// The record, loading the module the first time; null when it did not load
// (one log line, the first time).
const HttpFetchFunctions* HttpFetchLoad();
// The record when loaded already; null otherwise. Never loads.
const HttpFetchFunctions* HttpFetchLoaded();
