// The fetch module: one HTTP GET over libcurl's multi interface, so that a
// stop wakes its wait at once. Its entry `module_load` hands the module
// loader the record (raw entry) of http_fetch.h.
#include <curl/curl.h>

#include <cstdio>
#include <mutex>

#include "control/files/http_fetch.h"
#include "qxcore/qx_module.h"

// Holds only the multi handle, which Wake needs to interrupt curl_multi_poll. It lives on
// Perform's stack, so it is valid only between the two `running` calls.
struct HttpFetchTransfer {
    CURLM* multi;
};

namespace {

struct Body {
    const HttpFetchRequest* request;
};

// libcurl's write callback hands the size*count bytes to the request's writer. A shorter return
// makes libcurl end the transfer with a write error.
size_t WriteBody(char* data, size_t size, size_t count, void* user)
{
    const HttpFetchRequest* request = static_cast<Body*>(user)->request;
    return request->write(request->user, data, size * count);
}

// Runs the transfer until it ends or the request is stopped; the result of
// the transfer, or CURLE_ABORTED_BY_CALLBACK when it was stopped.
CURLcode Perform(CURL* curl, const HttpFetchRequest* request)
{
    HttpFetchTransfer transfer{curl_multi_init()};
    if (transfer.multi == nullptr) return CURLE_OUT_OF_MEMORY;
    curl_multi_add_handle(transfer.multi, curl);
    request->running(request->user, &transfer);
    // Stays "aborted" when `stopped` turns true before the transfer ends, so Get reports
    // HTTP_FETCH_STOPPED.
    CURLcode result = CURLE_ABORTED_BY_CALLBACK;
    int running = 1;
    while (!request->stopped(request->user)) {
        if (curl_multi_perform(transfer.multi, &running) != CURLM_OK) {
            result = CURLE_RECV_ERROR;
            break;
        }
        // With one easy handle, 0 running means it finished. Its own result comes from the info
        // queue, and a missing DONE message counts as a receive error.
        if (running == 0) {
            int left = 0;
            CURLMsg* msg = curl_multi_info_read(transfer.multi, &left);
            result = msg != nullptr && msg->msg == CURLMSG_DONE ? msg->data.result : CURLE_RECV_ERROR;
            break;
        }
        // A wake ends the wait at once.
        curl_multi_poll(transfer.multi, nullptr, 0, 1000, nullptr);
    }
    // Cleared before the multi handle is cleaned up, so a caller that wakes only the transfer last
    // reported never reaches a freed handle.
    request->running(request->user, nullptr);
    curl_multi_remove_handle(transfer.multi, curl);
    curl_multi_cleanup(transfer.multi);
    return result;
}

int Get(const HttpFetchRequest* request, HttpFetchResult* result)
{
    static std::once_flag once;
    // libcurl's global setup runs once per process, before the first easy handle, whichever thread
    // calls first.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    *result = HttpFetchResult{};
    CURL* curl = curl_easy_init();
    if (curl == nullptr) return -1;
    Body body{request};
    curl_slist* headers = nullptr;
    // The null-ended headers are copied into a curl_slist; a null array leaves the list null and
    // sends no extra headers.
    for (const char* const* h = request->headers; h != nullptr && *h != nullptr; ++h)
        headers = curl_slist_append(headers, *h);
    curl_easy_setopt(curl, CURLOPT_URL, request->url);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    // No signals, as the transfer may run on any thread.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
#if LIBCURL_VERSION_NUM >= 0x075500
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, request->protocols);
#endif
    // libcurl refuses a body whose announced size passes this with CURLE_FILESIZE_EXCEEDED; 0 sets
    // no limit.
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(request->maxBodyBytes));
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, request->connectTimeoutS);
    // A limit of 1 byte a second, held for lowSpeedTimeS seconds, ends a stalled transfer.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, request->lowSpeedTimeS);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, request->timeoutS);
    const CURLcode rc = Perform(curl, request);
    // Read before cleanup; it is 0 when no response came.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result->status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    // A body refused by the write callback ends with CURLE_WRITE_ERROR and so lands in
    // HTTP_FETCH_FAILED.
    if (rc == CURLE_OK) {
        result->outcome = HTTP_FETCH_DONE;
    } else if (rc == CURLE_FILESIZE_EXCEEDED) {
        result->outcome = HTTP_FETCH_TOO_LARGE;
    } else if (rc == CURLE_ABORTED_BY_CALLBACK) {
        result->outcome = HTTP_FETCH_STOPPED;
    } else {
        result->outcome = HTTP_FETCH_FAILED;
        std::snprintf(result->error, sizeof result->error, "%s", curl_easy_strerror(rc));
    }
    // Returns 0 whatever the outcome; only a failed easy handle returns -1.
    return 0;
}

void Wake(HttpFetchTransfer* transfer)
{
    // Null is ignored. curl_multi_wakeup may be called from any thread and ends the current poll
    // at once.
    if (transfer != nullptr) curl_multi_wakeup(transfer->multi);
}

// Filled field by field, as the other modules' records.
HttpFetchFunctions MakeFunctions()
{
    HttpFetchFunctions f{};
    f.get = Get;
    f.wake = Wake;
    return f;
}

const HttpFetchFunctions kFunctions = MakeFunctions();

qx_module g_module =
    qx_record_module(kHttpFetchModuleName, nullptr, qx_module_record_entry<HttpFetchFunctions, &kFunctions>);

}  // namespace

// The module's one exported entry, which hands the loader the record.
extern "C" __attribute__((visibility("default"))) qx_module* module_load() { return &g_module; }
