// Frame pipes: named pools of fixed-size frame buffers passed from a
// producer to a consumer. Frames cycle free -> taken by the producer ->
// posted (filled list, oldest first) -> taken by the consumer -> given back.
// When no frame is free the producer takes the oldest filled one, so a slow
// consumer loses old frames rather than stalling the producer. A streaming
// host's capture side; the client never starts it.
//
// Threads: any thread may call any function. Dpipe::mutex guards both lists
// and cond wakes the consumers waiting for a posted frame. The name registry
// (dpipe_open, dpipe_find, dpipe_close) has its own process-wide mutex. A
// pipe must not be closed while another thread still uses it.
#ifndef CAPTURE_FRAME_PIPE_H
#define CAPTURE_FRAME_PIPE_H

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct DpipeFrame {
    void* data = nullptr;  // 16-byte aligned, frame size bytes
    std::unique_ptr<unsigned char[]> allocation;
};

struct Dpipe {
    int channelId = 0;
    std::string name;
    int frameSize = 0;
    std::mutex mutex;
    std::condition_variable cond;
    std::deque<DpipeFrame*> freeList;
    std::deque<DpipeFrame*> filledList;  // oldest first
    std::vector<std::unique_ptr<DpipeFrame>> frames;
};

// null for a negative id, no name, a count or size not above 0, a name
// already open, or no memory
Dpipe* dpipe_open(int channelId, const char* name, int frameCount, int frameSize);
Dpipe* dpipe_find(const char* name);
void dpipe_close(Dpipe* pipe);

// a free frame, else the oldest filled one; null only when every frame is out
DpipeFrame* dpipe_take_free(Dpipe* pipe);
void dpipe_give_free(Dpipe* pipe, DpipeFrame* frame);
void dpipe_post_frame(Dpipe* pipe, DpipeFrame* frame);
// The oldest filled frame; when there is none, waits once (until the
// deadline, or without limit when it is null) and returns null: loop.
DpipeFrame* dpipe_wait_frame(Dpipe* pipe, const std::chrono::steady_clock::time_point* deadline);
DpipeFrame* dpipe_poll_frame(Dpipe* pipe);

#endif
