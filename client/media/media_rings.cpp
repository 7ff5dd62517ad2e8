#include "media/media_rings.h"

#include <cstring>

int PcmBuffer::append(const uint8_t* data, size_t length)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (buffer_.size() - write_ < length) {
        // Move what is still queued to the front first: a reader that never
        // drains the buffer to exactly empty must not make it grow forever.
        if (read_ > 0) {
            std::memmove(buffer_.data(), buffer_.data() + read_, write_ - read_);
            write_ -= read_;
            read_ = 0;
        }
        if (buffer_.size() - write_ < length) {
            if (buffer_.size() > kGrowLimit) return 0;
            buffer_.resize(buffer_.size() + length);
        }
    }
    std::memcpy(buffer_.data() + write_, data, length);
    write_ += length;
    return static_cast<int>(length);
}

int PcmBuffer::read(uint8_t* out, size_t length)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (write_ - read_ < length) return -1;
    std::memcpy(out, buffer_.data() + read_, length);
    read_ += length;
    if (read_ == write_) read_ = write_ = 0;
    return static_cast<int>(length);
}

size_t PcmBuffer::queued() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return write_ - read_;
}

void PcmBuffer::clear()
{
    std::lock_guard<std::mutex> lock(mutex_);
    read_ = write_ = 0;
}
