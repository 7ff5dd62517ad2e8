// The player's queues between its threads: the fixed-capacity rings of
// encoded units and decoded pictures, and the PCM bytes waiting for the
// audio device.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

// Fixed-capacity ring with one producer thread and one consumer thread; the
// atomic count is the only synchronisation between them. push: the
// producer only; pop: the consumer only (or callers serialised by one
// mutex); size and capacity: any thread.
template <typename T>
class FrameRing {
public:
    explicit FrameRing(int capacity) : items_(capacity) {}

    bool push(T item)
    {
        if (count_.load() >= capacity()) return false;
        items_[write_] = std::move(item);
        write_ = (write_ + 1) % capacity();
        count_.fetch_add(1);
        return true;
    }

    bool pop(T& out)
    {
        if (count_.load() < 1) return false;
        out = std::move(items_[read_]);
        items_[read_] = T();
        read_ = (read_ + 1) % capacity();
        count_.fetch_sub(1);
        return true;
    }

    int size() const { return count_.load(); }
    int capacity() const { return static_cast<int>(items_.size()); }

private:
    std::vector<T> items_;
    int read_ = 0;
    int write_ = 0;
    std::atomic<int> count_{0};
};

// Decoded PCM waiting for the audio device. mutex_ guards buffer_, read_
// and write_; every method may be called from any thread (the player's
// audio thread appends, SDL's audio callback reads, others ask the count).
class PcmBuffer {
public:
    static constexpr size_t kGrowLimit = 96000;

    // Bytes stored, or 0 when the buffer would have to grow past its limit.
    int append(const uint8_t* data, size_t length);
    // length, or -1 when fewer bytes are queued.
    int read(uint8_t* out, size_t length);
    size_t queued() const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<uint8_t> buffer_ = std::vector<uint8_t>(4096);
    size_t read_ = 0;
    size_t write_ = 0;
};
