/*
 * POSIX services for the session code: logging through an installed function, threads started from
 * a heap record, wall-clock time, mutexes and manual-reset events, UDP and TCP socket helpers, a
 * bounded blocking queue and a byte cursor. The only shared state is g_platform, whose atomics
 * hold the log function and counts of live threads, mutexes and events. The queue is built on one
 * mutex and one event: an offer appends under the mutex and sets the event, a wait blocks on the
 * event and unlinks the oldest entry, the event is cleared when the queue empties, and shutdown
 * sets a flag and the event so every waiter returns. PltInit ignores SIGPIPE and readies ENet, so
 * it comes before any socket use.
 */
#include "session/base/core_platform.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "network/ENetSupport.h"

namespace {

// The platform layer's state, all atomics any thread touches: the log
// function the start-up installs, and the live objects it made (for leak
// hunting in a debugger).
struct PlatformLayer {
    // Null until set; coreLog drops every message while it is.
    std::atomic<CoreLogFunction> log{nullptr};
    // Counts rise on each successful create and fall on each release, destroy or close.
    std::atomic<int> threads{0};
    std::atomic<int> mutexes{0};
    std::atomic<int> events{0};
};

// The one platform layer: reached from plain C-style entries.
PlatformLayer g_platform;

// Heap block carrying the entry and its context across pthread_create; the new thread frees it
// after the entry returns, or PltCreateThread does if creation fails.
struct StartRecord {
    PltThreadEntry entry;
    void* context;
    const char* name;
};

void* threadMain(void* arg)
{
    StartRecord* start = static_cast<StartRecord*>(arg);
    start->entry(start->context);
    free(start);
    return nullptr;
}

}  // namespace

void setCoreLogFunction(CoreLogFunction function) { g_platform.log = function; }
CoreLogFunction coreLogFunction() { return g_platform.log.load(); }

void coreLog(const char* format, ...)
{
    CoreLogFunction log = g_platform.log.load();
    if (!log) return;
    // Longer messages are cut to 1023 characters by vsnprintf; the text then goes through "%s" so
    // any percent signs in it are not read as a format again.
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    log("%s", text);
}

// ---- threads and time ------------------------------------------------------

int PltCreateThread(const char* name, PltThreadEntry entry, void* context, PltThread* thread)
{
    StartRecord* start = static_cast<StartRecord*>(malloc(sizeof(StartRecord)));
    // Out of memory: -1, and no thread starts.
    if (!start) return -1;
    start->entry = entry;
    start->context = context;
    start->name = name;
    // Cleared before the thread runs, so it never sees a stale interrupt from an earlier use of
    // the same PltThread.
    thread->interrupted = 0;
    int err = pthread_create(&thread->handle, nullptr, threadMain, start);
    if (err != 0) {
        free(start);
        return err;
    }
    ++g_platform.threads;
    return 0;
}

void PltThreadInterrupt(PltThread* thread) { thread->interrupted = 1; }
int PltThreadIsInterrupted(PltThread* thread) { return thread->interrupted.load(); }
int PltThreadJoin(PltThread* thread) { return pthread_join(thread->handle, nullptr); }
// Only drops the count; the join is what reclaims the pthread, so it must come first.
void PltThreadRelease(PltThread*) { --g_platform.threads; }

void PltSleepMillis(int ms) { usleep(static_cast<useconds_t>(ms) * 1000); }

void PltSleepMillisInterruptible(PltThread* thread, int ms)
{
    // Sleeps in slices of at most 50 ms, checking the interrupt between them: 120 ms is 50, 50 and
    // 20, and an interrupt ends the wait within one slice.
    while (ms > 0 && !PltThreadIsInterrupted(thread)) {
        int slice = ms > 50 ? 50 : ms;
        PltSleepMillis(slice);
        ms -= slice;
    }
}

uint64_t PltNowMillis()
{
    timeval tv;
    gettimeofday(&tv, nullptr);
    // Wall-clock time via gettimeofday, so it moves if the system time is changed.
    return static_cast<uint64_t>(tv.tv_sec) * 1000 + static_cast<uint64_t>(tv.tv_usec) / 1000;
}

int PltInit()
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_IGN;
    // Ignoring SIGPIPE makes a write to a closed socket fail with EPIPE instead of ending the
    // process.
    if (sigaction(SIGPIPE, &sa, nullptr) < 0) {
        perror("sigaction");
        return -1;
    }
    // ENet starts once per process, in one place, for every host that uses it.
    return AsyncNet::enet_support_ready() ? 0 : -1;
}

// ENet's start is once per process (enet_support_ready), and on this
// platform it has nothing to undo.
void PltCleanup() {}

// ---- locks and events ------------------------------------------------------

int PltMutexCreate(PltMutex* mutex)
{
    int err = pthread_mutex_init(&mutex->mutex, nullptr);
    if (err == 0) ++g_platform.mutexes;
    return err;
}

void PltMutexDestroy(PltMutex* mutex)
{
    pthread_mutex_destroy(&mutex->mutex);
    --g_platform.mutexes;
}

void PltMutexLock(PltMutex* mutex) { pthread_mutex_lock(&mutex->mutex); }
void PltMutexUnlock(PltMutex* mutex) { pthread_mutex_unlock(&mutex->mutex); }

int PltEventCreate(PltEvent* event)
{
    // Returns 0 whatever the init calls report.
    pthread_mutex_init(&event->mutex, nullptr);
    pthread_cond_init(&event->cond, nullptr);
    event->signalled = 0;
    ++g_platform.events;
    return 0;
}

void PltEventClose(PltEvent* event)
{
    pthread_cond_destroy(&event->cond);
    pthread_mutex_destroy(&event->mutex);
    --g_platform.events;
}

void PltEventSet(PltEvent* event)
{
    pthread_mutex_lock(&event->mutex);
    event->signalled = 1;
    // Broadcast wakes every waiter; the flag stays set until PltEventClear, so later waits return
    // at once.
    pthread_cond_broadcast(&event->cond);
    pthread_mutex_unlock(&event->mutex);
}

void PltEventClear(PltEvent* event) { event->signalled = 0; }

int PltEventWait(PltEvent* event)
{
    pthread_mutex_lock(&event->mutex);
    while (!event->signalled) pthread_cond_wait(&event->cond, &event->mutex);
    pthread_mutex_unlock(&event->mutex);
    return 0;
}

// ---- sockets ---------------------------------------------------------------

void sockFormatAddress(const sockaddr_storage* address, char* buffer, size_t size)
{
    char text[INET6_ADDRSTRLEN] = "";
    // IPv6 addresses come out in brackets; any other family is read as IPv4.
    if (address->ss_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof text);
        snprintf(buffer, size, "[%s]", text);
    } else {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
        snprintf(buffer, size, "%s", text);
    }
}

void sockShutdown(int socket) { shutdown(socket, SHUT_RDWR); }

int sockSetRecvTimeoutMillis(int socket, int ms)
{
    timeval tv;
    // 1500 ms becomes 1 s and 500000 us; failure returns errno, success 0.
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    return setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) < 0 ? errno : 0;
}

int sockSetRecvTimeoutSeconds(int socket, int seconds)
{
    timeval tv;
    tv.tv_sec = seconds;
    tv.tv_usec = 0;
    if (setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) < 0) {
        coreLog("setsockopt(SO_RCVTIMEO) failed: %d\n", errno);
        return errno;
    }
    return 0;
}

int sockRecvUdp(int socket, void* buffer, int size, int wait)
{
    if (wait) {
        pollfd p{socket, POLLIN, 0};
        // With wait set, polls up to 100 ms first. A timeout, an interrupted poll or a would-block
        // receive returns 0, as does an empty datagram; -1 is any other error.
        int r = poll(&p, 1, 100);
        if (r == 0) return 0;
        if (r < 0) return errno == EINTR ? 0 : -1;
    }
    ssize_t n = recv(socket, buffer, static_cast<size_t>(size), 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
    return static_cast<int>(n);
}

void sockClose(int socket) { close(socket); }

int sockBindUdp(int family, int receiveBufferSize)
{
    int s = socket(family, SOCK_DGRAM, IPPROTO_UDP);
    if (s < 0) {
        coreLog("socket() failed: %d\n", errno);
        return -1;
    }
    // A zeroed address means the wildcard address and port 0, so the kernel picks the port.
    sockaddr_storage any{};
    socklen_t length;
    if (family == AF_INET6) {
        reinterpret_cast<sockaddr_in6*>(&any)->sin6_family = AF_INET6;
        length = sizeof(sockaddr_in6);
    } else {
        reinterpret_cast<sockaddr_in*>(&any)->sin_family = AF_INET;
        length = sizeof(sockaddr_in);
    }
    if (bind(s, reinterpret_cast<sockaddr*>(&any), length) < 0) {
        int err = errno;
        coreLog("bind() failed: %d\n", err);
        close(s);
        // errno is restored because coreLog and close may change it before the caller reads it.
        errno = err;
        return -1;
    }
    // Linux has no per-socket SIGPIPE switch; PltInit ignores the signal.
    if (receiveBufferSize > 0) {
        int size = receiveBufferSize;
        // On failure retries 16384 bytes smaller, never below 32767: 100000 goes 83616, 67232,
        // 50848, 34464, then 32767, after which a failure ends the loop.
        while (setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) < 0 && size > 32767) {
            size -= 16384;
            if (size < 32767) size = 32767;
        }
    }
    return s;
}

int sockSetNoDelay(int socket)
{
    int on = 1;
    return setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) < 0 ? errno : 0;
}

int sockResolveHost(const char* host, int family, int, sockaddr_storage* address, socklen_t* length)
{
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* result = nullptr;
    // Only the first address returned is copied out.
    int err = getaddrinfo(host, nullptr, &hints, &result);
    if (err != 0) {
        coreLog("getaddrinfo(%s) failed: %d\n", host, err);
        return err;
    }
    if (!result) {
        coreLog("getaddrinfo(%s) returned success without addresses\n", host);
        return -1;
    }
    memcpy(address, result->ai_addr, result->ai_addrlen);
    *length = result->ai_addrlen;
    freeaddrinfo(result);
    return 0;
}

bool sockIsPrivateAddress(const sockaddr_storage* address)
{
    if (address->ss_family != AF_INET) return false;
    uint32_t a = ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr);
    return (a & 0xFF000000u) == 0x0A000000u || (a & 0xFFF00000u) == 0xAC100000u || (a & 0xFFFF0000u) == 0xC0A80000u;
}

// ---- bounded blocking queue ------------------------------------------------

int BlockingQueueInit(BlockingQueue* queue, int bound)
{
    queue->bound = bound;
    queue->size = 0;
    queue->shutdown = 0;
    queue->oldest = queue->newest = nullptr;
    queue->offers = 0;
    // The event is made first, and closed again if the mutex fails, so a failed init leaves
    // nothing open.
    int err = PltEventCreate(&queue->event);
    if (err != 0) return err;
    err = PltMutexCreate(&queue->mutex);
    if (err != 0) PltEventClose(&queue->event);
    return err;
}

BlockingQueueEntry* BlockingQueueDestroy(BlockingQueue* queue)
{
    // Hands back the remaining chain, oldest first via next, for the caller to free.
    BlockingQueueEntry* rest = queue->oldest;
    queue->oldest = queue->newest = nullptr;
    queue->size = 0;
    PltMutexDestroy(&queue->mutex);
    PltEventClose(&queue->event);
    return rest;
}

BlockingQueueEntry* BlockingQueueEvictAll(BlockingQueue* queue)
{
    // Detaches every entry under the lock and clears the event, so a waiter blocks again instead
    // of finding an empty queue.
    PltMutexLock(&queue->mutex);
    BlockingQueueEntry* all = queue->oldest;
    queue->oldest = queue->newest = nullptr;
    queue->size = 0;
    PltEventClear(&queue->event);
    PltMutexUnlock(&queue->mutex);
    return all;
}

void BlockingQueueShutdown(BlockingQueue* queue)
{
    // The flag is set before the event so a woken Wait sees it and returns interrupted.
    queue->shutdown = 1;
    PltEventSet(&queue->event);
}

int BlockingQueueSize(BlockingQueue* queue)
{
    PltMutexLock(&queue->mutex);
    int size = queue->size;
    PltMutexUnlock(&queue->mutex);
    return size;
}

int BlockingQueueOffer(BlockingQueue* queue, void* data, BlockingQueueEntry* entry)
{
    // Shutdown is checked before and again under the lock; FULL means size reached bound, and
    // nothing is queued. The caller supplies the entry's memory, so the queue never allocates.
    if (queue->shutdown) return BLOCKING_QUEUE_INTERRUPTED;
    PltMutexLock(&queue->mutex);
    if (queue->shutdown) {
        PltMutexUnlock(&queue->mutex);
        return BLOCKING_QUEUE_INTERRUPTED;
    }
    if (queue->size == queue->bound) {
        PltMutexUnlock(&queue->mutex);
        return BLOCKING_QUEUE_FULL;
    }
    entry->data = data;
    entry->next = nullptr;
    entry->previous = queue->newest;
    if (queue->newest) queue->newest->next = entry;
    else queue->oldest = entry;
    queue->newest = entry;
    ++queue->size;
    ++queue->offers;
    PltMutexUnlock(&queue->mutex);
    // The event is set after unlocking, so a woken waiter does not block on the mutex at once.
    PltEventSet(&queue->event);
    return BLOCKING_QUEUE_OK;
}

namespace {

// Under the queue's mutex.
void* unlinkOldest(BlockingQueue* queue)
{
    // The queue must not be empty. Clearing the event when size reaches 0 makes the next Wait
    // block.
    BlockingQueueEntry* entry = queue->oldest;
    queue->oldest = entry->next;
    if (queue->oldest) queue->oldest->previous = nullptr;
    else queue->newest = nullptr;
    --queue->size;
    if (queue->size == 0) PltEventClear(&queue->event);
    return entry->data;
}

}  // namespace

namespace {

// Peek and Poll differ only in whether the oldest entry leaves the queue.
int takeOldest(BlockingQueue* queue, void** data, bool unlink)
{
    // Returns EMPTY without blocking when nothing is queued.
    if (queue->shutdown) return BLOCKING_QUEUE_INTERRUPTED;
    PltMutexLock(&queue->mutex);
    int result = BLOCKING_QUEUE_EMPTY;
    if (queue->shutdown) {
        result = BLOCKING_QUEUE_INTERRUPTED;
    } else if (queue->oldest) {
        *data = unlink ? unlinkOldest(queue) : queue->oldest->data;
        result = BLOCKING_QUEUE_OK;
    }
    PltMutexUnlock(&queue->mutex);
    return result;
}

}  // namespace

int BlockingQueuePeek(BlockingQueue* queue, void** data) { return takeOldest(queue, data, false); }

int BlockingQueuePoll(BlockingQueue* queue, void** data) { return takeOldest(queue, data, true); }

int BlockingQueueWait(BlockingQueue* queue, void** data)
{
    if (queue->shutdown) return BLOCKING_QUEUE_INTERRUPTED;
    for (;;) {
        // The loop is needed because the event can be set while another consumer, or an evict, has
        // already emptied the queue.
        PltEventWait(&queue->event);
        if (queue->shutdown) return BLOCKING_QUEUE_INTERRUPTED;
        PltMutexLock(&queue->mutex);
        if (queue->oldest) {
            *data = unlinkOldest(queue);
            PltMutexUnlock(&queue->mutex);
            return BLOCKING_QUEUE_OK;
        }
        // Woken with nothing to take: clear under the queue's lock so an
        // offer that follows sets the event again.
        PltEventClear(&queue->event);
        PltMutexUnlock(&queue->mutex);
    }
}

// ---- byte cursor -----------------------------------------------------------

void ByteCursorInit(ByteCursor* cursor, void* memory, int offset, int length, int byteOrder)
{
    // The cursor works on the bytes from offset on, with length counted from there.
    cursor->buffer = static_cast<uint8_t*>(memory) + offset;
    cursor->length = length;
    cursor->position = 0;
    cursor->byteOrder = byteOrder;
}

int ByteCursorAdvance(ByteCursor* cursor, int n)
{
    // A negative step, or one past the end, returns 0 and leaves the position where it was.
    if (n < 0 || cursor->length - cursor->position < n) return 0;
    cursor->position += n;
    return 1;
}

namespace {

template <typename T>
T swapBytes(T value)
{
    // Reverses the byte order by shifting bytes out low-first and in high-first: 0x1234 becomes
    // 0x3412.
    T out = 0;
    for (size_t i = 0; i < sizeof(T); ++i) {
        out = static_cast<T>((out << 8) | (value & 0xFF));
        value = static_cast<T>(value >> 8);
    }
    return out;
}

template <typename T>
int getValue(ByteCursor* cursor, T* value)
{
    // Too few bytes left: 0, with the position and the value untouched.
    if (cursor->length - cursor->position < static_cast<int>(sizeof(T))) return 0;
    T v;
    memcpy(&v, cursor->buffer + cursor->position, sizeof(T));
    *value = cursor->byteOrder == BYTE_ORDER_BIG ? swapBytes(v) : v;
    cursor->position += static_cast<int>(sizeof(T));
    return 1;
}

template <typename T>
int putValue(ByteCursor* cursor, T value)
{
    // Too few bytes left: 0, and nothing is written.
    if (cursor->length - cursor->position < static_cast<int>(sizeof(T))) return 0;
    T v = cursor->byteOrder == BYTE_ORDER_BIG ? swapBytes(value) : value;
    memcpy(cursor->buffer + cursor->position, &v, sizeof(T));
    cursor->position += static_cast<int>(sizeof(T));
    return 1;
}

}  // namespace

// Each returns 1 when the value fit, 0 when fewer than its size in bytes remain.
int ByteCursorGet8(ByteCursor* c, uint8_t* v) { return getValue(c, v); }
int ByteCursorGet16(ByteCursor* c, uint16_t* v) { return getValue(c, v); }
int ByteCursorGet32(ByteCursor* c, uint32_t* v) { return getValue(c, v); }
int ByteCursorGet64(ByteCursor* c, uint64_t* v) { return getValue(c, v); }
int ByteCursorPut8(ByteCursor* c, uint8_t v) { return putValue(c, v); }
int ByteCursorPut16(ByteCursor* c, uint16_t v) { return putValue(c, v); }
int ByteCursorPut32(ByteCursor* c, uint32_t v) { return putValue(c, v); }
int ByteCursorPut64(ByteCursor* c, uint64_t v) { return putValue(c, v); }
