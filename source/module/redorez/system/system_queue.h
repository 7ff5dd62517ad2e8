// Owning System classes over the library's node pools and paged streams,
// and the message queue built on them: construction throws
// System::SystemError on failure, destruction releases.
#ifndef REDOREZ_SYSTEM_SYSTEM_QUEUE_H
#define REDOREZ_SYSTEM_SYSTEM_QUEUE_H

#include <stdint.h>
#include <string.h>

#include "system/critical_section.h"
#include "system/imembase.h"
#include "system/imemdata.h"
#include "system/system_error.h"

namespace System {

//---------------------------------------------------------------------
// MemNode: owner of one node pool; node(i) is the pointer-sized user
// slot that the pool keeps for node i across its reuse.
//---------------------------------------------------------------------
class MemNode {
public:
    explicit MemNode(int nodesize = 8, int growlimit = 1024)
        : _pool(imnode_create((size_t)(nodesize > 0 ? nodesize : 1), growlimit)), _nodesize(nodesize)
    {
        if (_pool == nullptr)
            throw SystemError("Error to create ib_memnode", SYSTEM_ERROR_MEMNODE_CREATE, __LINE__, __FILE__);
    }
    virtual ~MemNode() { imnode_delete(_pool); }

    MemNode(const MemNode&) = delete;
    MemNode& operator=(const MemNode&) = delete;

    void*& node(ilong index)
    {
        if (index < 0 || index >= _pool->node_max)
            throw SystemError("memnode index error", SYSTEM_ERROR_MEMNODE_INDEX, __LINE__, __FILE__);
        return reinterpret_cast<void*&>(IMNODE_NODE(_pool, index));
    }

    // the pool's own operations (imnode_new, imnode_del, walking) go here
    imnode_pool* pool() { return _pool; }
    int node_size() const { return _nodesize; }

private:
    imnode_pool* _pool;
    int _nodesize;
};

//---------------------------------------------------------------------
// MemStream: owner of one paged memory stream.
//---------------------------------------------------------------------
class MemStream {
public:
    explicit MemStream(imnode_pool* pool = nullptr) { ims_init(&stream, pool, -1, -1); }
    virtual ~MemStream() { ims_destroy(&stream); }

    MemStream(const MemStream&) = delete;
    MemStream& operator=(const MemStream&) = delete;

    imstream_t stream;
};

//---------------------------------------------------------------------
// MessageQueue: lock-guarded FIFO of typed messages. Each message is a
// packed 14-byte header in host order (u32 total length, u16 type, i32
// wparam, i32 lparam) followed by its payload.
//---------------------------------------------------------------------
class MessageQueue {
public:
    explicit MessageQueue(imnode_pool* pool = nullptr, bool nolock = false)
        : nolock(nolock ? 1 : 0), count(0), _stream(pool)
    {
    }
    explicit MessageQueue(MemNode& pages, bool nolock = false) : nolock(nolock ? 1 : 0), count(0), _stream(pages.pool())
    {
    }
    virtual ~MessageQueue() = default;

    MessageQueue(const MessageQueue&) = delete;
    MessageQueue& operator=(const MessageQueue&) = delete;

    enum { HEADER = 14 };

    int push(int type, int wparam, int lparam, const void* data, int size)
    {
        unsigned char head[HEADER];
        if (size < 0 || data == nullptr) size = 0;
        uint32_t total = (uint32_t)(HEADER + size);
        uint16_t t = (uint16_t)type;
        int32_t w = (int32_t)wparam, l = (int32_t)lparam;
        memcpy(head, &total, 4);
        memcpy(head + 4, &t, 2);
        memcpy(head + 6, &w, 4);
        memcpy(head + 10, &l, 4);
        Guard guard(*this);
        ims_write(&_stream.stream, head, HEADER);
        if (size > 0) ims_write(&_stream.stream, data, size);
        count++;
        return 0;
    }

    // the payload length; -1 empty; -2 capacity too small (the message
    // stays); with a null data pointer only the length is reported
    int pop(int* type, int64_t* wparam, int64_t* lparam, void* data, int capacity)
    {
        unsigned char head[HEADER];
        uint32_t total;
        {
            Guard guard(*this);
            if (ims_peek(&_stream.stream, &total, 4) < 4) return -1;
            int payload = (int)(total - HEADER);
            if (data == nullptr) return payload;
            if (payload > capacity) return -2;
            ims_read(&_stream.stream, head, HEADER);
            if (payload > 0) ims_read(&_stream.stream, data, payload);
            count--;
        }
        uint16_t t;
        int32_t w, l;
        memcpy(&t, head + 4, 2);
        memcpy(&w, head + 6, 4);
        memcpy(&l, head + 10, 4);
        if (type) *type = t;
        if (wparam) *wparam = w;
        if (lparam) *lparam = l;
        return (int)(total - HEADER);
    }

    int64_t size()
    {
        Guard guard(*this);
        return count;
    }

    void clear()
    {
        Guard guard(*this);
        ims_clear(&_stream.stream);
        count = 0;
    }

    unsigned char nolock;
    int64_t count;

private:
    struct Guard {
        explicit Guard(MessageQueue& q) : _q(q)
        {
            if (!_q.nolock) _q._lock.lock();
        }
        ~Guard()
        {
            if (!_q.nolock) _q._lock.unlock();
        }
        MessageQueue& _q;
    };

    CriticalSection _lock;
    MemStream _stream;
};

}  // namespace System

#endif
