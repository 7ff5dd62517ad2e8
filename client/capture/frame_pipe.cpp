// Frame pipes and their name registry.
#include "capture/frame_pipe.h"

#include <cstdint>
#include <map>
#include <new>

#include "system/cxlog.h"

namespace {

std::mutex g_registryMutex;
// Maps names to pipes without owning them; dpipe_close removes the entry.
std::map<std::string, Dpipe*> g_pipes;  // guarded by g_registryMutex

// The front of the deque is the oldest; null when empty.
DpipeFrame* PopOldest(std::deque<DpipeFrame*>& list)
{
    if (list.empty()) return nullptr;
    DpipeFrame* frame = list.front();
    list.pop_front();
    return frame;
}

}  // namespace

// Builds every frame before registering. The unique_ptrs free all of it on any failure, a
// duplicate name included.
Dpipe* dpipe_open(int channelId, const char* name, int frameCount, int frameSize)
{
    if (channelId < 0 || name == nullptr || frameCount <= 0 || frameSize <= 0) return nullptr;
    std::unique_ptr<Dpipe> pipe(new (std::nothrow) Dpipe);
    if (!pipe) return nullptr;
    pipe->channelId = channelId;
    pipe->name = name;
    pipe->frameSize = frameSize;
    for (int i = 0; i < frameCount; i++) {
        std::unique_ptr<DpipeFrame> frame(new (std::nothrow) DpipeFrame);
        if (!frame) return nullptr;
        frame->allocation.reset(new (std::nothrow) unsigned char[(size_t)frameSize + 16]);
        if (!frame->allocation) return nullptr;
        // Rounds up to 16: an allocation at 0x1008 gives data at 0x1010, 8 bytes in, so the 16
        // spare bytes still leave frameSize bytes.
        uintptr_t at = ((uintptr_t)frame->allocation.get() + 15) & ~(uintptr_t)15;
        frame->data = (void*)at;
        pipe->freeList.push_back(frame.get());
        pipe->frames.push_back(std::move(frame));
    }
    {
        std::lock_guard<std::mutex> lock(g_registryMutex);
        if (g_pipes.count(pipe->name)) return nullptr;
        g_pipes[pipe->name] = pipe.get();
    }
    CXLogInfo("dpipe: '%s' initialized, %d frames, framesize = %d", name, frameCount, frameSize);
    return pipe.release();
}

Dpipe* dpipe_find(const char* name)
{
    if (name == nullptr) return nullptr;
    std::lock_guard<std::mutex> lock(g_registryMutex);
    auto it = g_pipes.find(name);
    return it == g_pipes.end() ? nullptr : it->second;
}

void dpipe_close(Dpipe* pipe)
{
    if (pipe == nullptr) return;
    {
        std::lock_guard<std::mutex> lock(g_registryMutex);
        auto it = g_pipes.find(pipe->name);
        // Erases the entry only when it points at this pipe. Deleting the pipe frees its frames
        // through the frames vector.
        if (it != g_pipes.end() && it->second == pipe) g_pipes.erase(it);
    }
    delete pipe;
}

// Recycling the oldest filled frame means a lagging consumer never sees it.
DpipeFrame* dpipe_take_free(Dpipe* pipe)
{
    std::lock_guard<std::mutex> lock(pipe->mutex);
    DpipeFrame* frame = PopOldest(pipe->freeList);
    return frame ? frame : PopOldest(pipe->filledList);
}

void dpipe_give_free(Dpipe* pipe, DpipeFrame* frame)
{
    std::lock_guard<std::mutex> lock(pipe->mutex);
    pipe->freeList.push_back(frame);
}

void dpipe_post_frame(Dpipe* pipe, DpipeFrame* frame)
{
    {
        std::lock_guard<std::mutex> lock(pipe->mutex);
        pipe->filledList.push_back(frame);
    }
    pipe->cond.notify_all();
}

DpipeFrame* dpipe_wait_frame(Dpipe* pipe, const std::chrono::steady_clock::time_point* deadline)
{
    std::unique_lock<std::mutex> lock(pipe->mutex);
    // A frame arriving during the wait below is not returned; the caller loops and gets it on the
    // next call.
    DpipeFrame* frame = PopOldest(pipe->filledList);
    if (frame) return frame;
    if (deadline) pipe->cond.wait_until(lock, *deadline);
    else pipe->cond.wait(lock);
    return nullptr;
}

// Never waits: the oldest filled frame, or null.
DpipeFrame* dpipe_poll_frame(Dpipe* pipe)
{
    std::lock_guard<std::mutex> lock(pipe->mutex);
    return PopOldest(pipe->filledList);
}
