// The session's own small platform layer over POSIX: threads with an
// interrupt flag, mutexes, manual-reset events, a millisecond clock, UDP and
// name-resolution helpers, a bounded blocking queue whose entries live inside
// the caller's records, and a byte cursor with a chosen byte order.
// Plain functions over caller-owned records; 0 means success.
#pragma once

#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

// ---- log -------------------------------------------------------------------

// The session's log function (printf style); null means the session stays silent.
typedef void (*CoreLogFunction)(const char* format, ...);
void setCoreLogFunction(CoreLogFunction function);
CoreLogFunction coreLogFunction();
void coreLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// ---- threads and time ------------------------------------------------------

// `interrupted` is written by the stopping thread and polled by the thread
// itself, so it is atomic.
struct PltThread {
    pthread_t handle{};
    std::atomic<int> interrupted{0};
};

typedef void (*PltThreadEntry)(void* context);

// 0, -1 (no memory for the start record) or the POSIX error.
int PltCreateThread(const char* name, PltThreadEntry entry, void* context, PltThread* thread);
void PltThreadInterrupt(PltThread* thread);
int PltThreadIsInterrupted(PltThread* thread);
int PltThreadJoin(PltThread* thread);
void PltThreadRelease(PltThread* thread);
void PltSleepMillis(int ms);
void PltSleepMillisInterruptible(PltThread* thread, int ms);
// Wall-clock milliseconds (seconds x 1000 + microseconds / 1000).
uint64_t PltNowMillis();
// A test's clock when it set one, else the wall clock.
inline uint64_t PltNowMillisOr(uint64_t (*testClock)()) { return testClock ? testClock() : PltNowMillis(); }
// Ignores SIGPIPE and initialises ENet: 0 or an error.
int PltInit();
void PltCleanup();

// ---- locks and events ------------------------------------------------------

struct PltMutex {
    pthread_mutex_t mutex;
};
int PltMutexCreate(PltMutex* mutex);
void PltMutexDestroy(PltMutex* mutex);
void PltMutexLock(PltMutex* mutex);
void PltMutexUnlock(PltMutex* mutex);

// Manual reset: once set it stays set until cleared. `signalled` is guarded
// by `mutex` for waiters; PltEventClear writes it atomically without the lock.
struct PltEvent {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    std::atomic<int> signalled{0};
};
int PltEventCreate(PltEvent* event);
void PltEventClose(PltEvent* event);
void PltEventSet(PltEvent* event);
void PltEventClear(PltEvent* event);
int PltEventWait(PltEvent* event);

// ---- sockets ---------------------------------------------------------------

void sockFormatAddress(const sockaddr_storage* address, char* buffer, size_t size);
void sockShutdown(int socket);
int sockSetRecvTimeoutMillis(int socket, int ms);
int sockSetRecvTimeoutSeconds(int socket, int seconds);
// Bytes, 0 (would block, interrupted, or no data within 100 ms when waiting)
// or negative on error.
int sockRecvUdp(int socket, void* buffer, int size, int wait);
void sockClose(int socket);
// A datagram socket bound to the any-address, port 0; -1 on failure.
int sockBindUdp(int family, int receiveBufferSize);
int sockSetNoDelay(int socket);
// 0, the resolver's error, or -1 when it returned no address.
int sockResolveHost(const char* host, int family, int ignored, sockaddr_storage* address, socklen_t* length);
bool sockIsPrivateAddress(const sockaddr_storage* address);

// ---- bounded blocking queue ------------------------------------------------

enum {
    BLOCKING_QUEUE_OK = 0,
    BLOCKING_QUEUE_INTERRUPTED = 1,
    BLOCKING_QUEUE_FULL = 2,
    BLOCKING_QUEUE_EMPTY = 3,
};

// Linked in place: the caller embeds it in the record it queues.
struct BlockingQueueEntry {
    BlockingQueueEntry* next = nullptr;
    BlockingQueueEntry* previous = nullptr;
    void* data = nullptr;
};

// Any thread may offer and poll. `mutex` guards oldest, newest, size and
// offers; `shutdown` is atomic so the quick tests outside the lock are safe;
// `event` (its own lock) is set while entries are held.
struct BlockingQueue {
    PltMutex mutex;
    PltEvent event;
    int bound = 0;
    int size = 0;
    std::atomic<int> shutdown{0};
    BlockingQueueEntry* oldest = nullptr;
    BlockingQueueEntry* newest = nullptr;
    uint64_t offers = 0;
};

int BlockingQueueInit(BlockingQueue* queue, int bound);
// Destroys the locks; returns the entries still linked (oldest first) so the
// caller can free their data.
BlockingQueueEntry* BlockingQueueDestroy(BlockingQueue* queue);
BlockingQueueEntry* BlockingQueueEvictAll(BlockingQueue* queue);
void BlockingQueueShutdown(BlockingQueue* queue);
int BlockingQueueSize(BlockingQueue* queue);
int BlockingQueueOffer(BlockingQueue* queue, void* data, BlockingQueueEntry* entry);
int BlockingQueuePeek(BlockingQueue* queue, void** data);
int BlockingQueuePoll(BlockingQueue* queue, void** data);
int BlockingQueueWait(BlockingQueue* queue, void** data);

// ---- byte cursor -----------------------------------------------------------

enum { BYTE_ORDER_LITTLE = 1, BYTE_ORDER_BIG = 2 };

struct ByteCursor {
    uint8_t* buffer = nullptr;
    int length = 0;
    int position = 0;
    int byteOrder = BYTE_ORDER_LITTLE;
};

void ByteCursorInit(ByteCursor* cursor, void* memory, int offset, int length, int byteOrder);
// Each returns 1, or 0 without moving when fewer bytes remain than it needs.
int ByteCursorAdvance(ByteCursor* cursor, int n);
int ByteCursorGet8(ByteCursor* cursor, uint8_t* value);
int ByteCursorGet16(ByteCursor* cursor, uint16_t* value);
int ByteCursorGet32(ByteCursor* cursor, uint32_t* value);
int ByteCursorGet64(ByteCursor* cursor, uint64_t* value);
int ByteCursorPut8(ByteCursor* cursor, uint8_t value);
int ByteCursorPut16(ByteCursor* cursor, uint16_t value);
int ByteCursorPut32(ByteCursor* cursor, uint32_t value);
int ByteCursorPut64(ByteCursor* cursor, uint64_t value);
