// Helpers of the event layer: one session record per node slot with an
// idle timer, the table of those slots, a per-node filter object that the
// socket core calls for every message, and a byte/line/block splitter that
// reads into a growable buffer.
//
// Threads: none of these classes takes a lock. The event layer guards its
// SessionManager with its session lock; a filter runs on the thread that
// pumps the core (under the core mutex); an AsyncReader belongs to one
// thread at a time.
#ifndef REDOREZ_NETWORK_ASYNCKIT_H
#define REDOREZ_NETWORK_ASYNCKIT_H

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "system/imembase.h"
#include "system/inetcode.h"
#include "system/itimer.h"
#include "system/itoolbox.h"

namespace AsyncNet {

//---------------------------------------------------------------------
// AsyncSession: what the event layer knows of one node slot.
//---------------------------------------------------------------------
class AsyncSession {
public:
    AsyncSession();
    virtual ~AsyncSession();
    AsyncSession(const AsyncSession&) = delete;
    AsyncSession& operator=(const AsyncSession&) = delete;

    // binds a free slot
    void init(int32_t hid, int32_t kind);
    int32_t hid() const { return _hid; }

    itimer_event timer;  // idle timer; fires once
    int32_t _hid;        // -1 while the slot is free
    int32_t kind;        // node kind of the core, -1 while free
    int32_t user;
    int32_t header;   // the node's message header kind
    int64_t timeout;  // ms; 0 or less: no idle time-out
    bool closing;     // the owner closed it: later DATA is dropped
};

//---------------------------------------------------------------------
// SessionManager: 65536 slots indexed by the low 16 bits of the hid. A
// session is found only by its full hid: the core reuses a slot as soon
// as it has queued the old node's LEAVE, so a slot may be bound to a newer
// node while the old one's events are still being read.
//---------------------------------------------------------------------
class SessionManager {
public:
    enum { SLOTS = 65536 };

    SessionManager();
    virtual ~SessionManager();
    SessionManager(const SessionManager&) = delete;
    SessionManager& operator=(const SessionManager&) = delete;

    // Binds the hid's slot. A slot still bound to an older node (whose
    // LEAVE has not been read) is taken over: that node is gone from the
    // core already.
    void session_new(int32_t hid, int32_t kind);
    // Frees the slot, which must hold this hid.
    void session_delete(int32_t hid);
    // The session of exactly this hid, or null.
    AsyncSession* find(int32_t hid);
    // Closed by its owner: the live session is closing, or it was taken
    // over while closing and its LEAVE is still to come.
    bool is_closing(int32_t hid);
    // The node's LEAVE was read: frees its session, or forgets it when its
    // slot was taken over.
    void session_leave(int32_t hid);

    void set_timeout(int32_t hid, int64_t ms);
    // activity: restarts a running idle timer
    void touch(int32_t hid);
    // runs the wheel to now; out gets the hids whose idle timer fired
    void update(uint32_t now, std::vector<int32_t>& out);

    int64_t count() const { return _count; }

private:
    static void on_expire(void* data, void* user);
    void unbind(AsyncSession& s);

    std::vector<std::unique_ptr<AsyncSession>> _sessions;
    std::vector<int32_t> _expired;
    itimer_manager _wheel;
    int64_t _count = 0;
    // hids of sessions taken over while closing, until their LEAVE
    std::unordered_set<int32_t> _departed_closing;
};

//---------------------------------------------------------------------
// AsyncFilter: sees every message a node sends or receives. Install it
// with the event layer's set_filter; it must be allocated with new, as it
// deletes itself when the core releases it (the node left, or another
// filter replaced it).
//---------------------------------------------------------------------
class AsyncFilter {
public:
    // (user object, hid, action 0 deliver / 1 send raw / 2 close, data, size)
    typedef long (*Callback)(void* user, long hid, int action, const void* data, long size);
    AsyncFilter() = default;
    virtual ~AsyncFilter() = default;
    AsyncFilter(const AsyncFilter&) = delete;
    AsyncFilter& operator=(const AsyncFilter&) = delete;

    // stores the three; the result is the function to give the core
    async_core_filter_fn init(Callback callback, void* user, long hid);

    long deliver(const void* data, long size);
    long send_raw(const void* data, long size);
    long close(int code);

    virtual long on_recv(const void* data, long size) { return deliver(data, size); }
    virtual long on_send(const void* data, long size) { return send_raw(data, size); }
    virtual long on_install() { return 0; }
    virtual long on_release() { return 0; }

    long hid = -1;

private:
    static long entry(async_core* core, void* user, long hid, int action, const void* data, long size);
    long call(int action, const void* data, long size);

    Callback _callback = nullptr;
    void* _user = nullptr;
};

//---------------------------------------------------------------------
// ByteBuffer: an owned block with begin <= head <= tail <= end.
//---------------------------------------------------------------------
class ByteBuffer {
public:
    ByteBuffer() = default;
    explicit ByteBuffer(size_t capacity);

    unsigned char* begin() { return _block.get(); }
    unsigned char* head() { return _block.get() + _head; }
    unsigned char* tail() { return _block.get() + _tail; }
    size_t capacity() const { return _capacity; }
    size_t head_offset() const { return _head; }
    size_t tail_offset() const { return _tail; }
    size_t size() const { return _tail - _head; }
    size_t tail_size() const { return _capacity - _tail; }

    // throws std::length_error when an offset exceeds the capacity
    void reset(size_t head_offset, size_t tail_offset);
    // a bigger block with the content and both offsets kept
    void grow(size_t capacity);
    // throws std::out_of_range past the end
    void advance_tail(size_t n);

private:
    std::unique_ptr<unsigned char[]> _block;
    size_t _capacity = 0;
    size_t _head = 0;
    size_t _tail = 0;
};

//---------------------------------------------------------------------
// AsyncReader: splits a byte stream into bytes, delimited lines or blocks.
//---------------------------------------------------------------------
class AsyncReader {
public:
    explicit AsyncReader(imnode_pool* pool = nullptr);
    virtual ~AsyncReader();
    AsyncReader(const AsyncReader&) = delete;
    AsyncReader& operator=(const AsyncReader&) = delete;

    // ISTREAM_READ_BYTE, ISTREAM_READ_LINE (value: delimiter) or
    // ISTREAM_READ_BLOCK (value: block size)
    void mode(int mode, long value);
    void feed(const void* bytes, long length);
    // The item length; -1 nothing complete; -2 capacity too small (the
    // item stays); -3 a line outgrew the reader's limit and was dropped
    // (the peer should be dropped too). A null buffer asks the length.
    long read(void* buffer, long capacity);
    // Appends the next item at the tail (growing the block), optionally
    // after emptying the buffer; the count or a negative result as above.
    long read(ByteBuffer& buffer, bool reset);
    long read(std::string& text);
    void clear();

private:
    async_reader* _reader;
};

}  // namespace AsyncNet

#endif
