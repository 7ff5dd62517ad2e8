// The player's renderer slot: the renderer pictures are drawn with, one
// made ahead of the stream until it is taken, and one given up that waits
// to be freed on the main thread, which owns the window and its GL
// context (the video thread may give one up, never free it).
//
// Threads: every method but ready() and failures() is called with the
// player's renderer mutex held (main thread, or the video thread giving a
// renderer up); ready() and failures() are atomics read without it (the
// video thread, the audio producer).
#pragma once

#include <atomic>
#include <memory>

#include "media/renderer.h"

class RendererSlot {
public:
    // The renderer pictures are drawn with, or none.
    Renderer* get() const { return current_.get(); }
    Renderer* operator->() const { return current_.get(); }
    explicit operator bool() const { return current_ != nullptr; }
    // Whether a renderer is in place; written with it.
    bool ready() const { return ready_.load(); }

    // Made ahead of the stream, kept until taken or dropped.
    bool hasPrepared() const { return prepared_ != nullptr; }
    void prepare(std::unique_ptr<Renderer> renderer) { prepared_ = std::move(renderer); }
    std::unique_ptr<Renderer> takePrepared() { return std::move(prepared_); }
    void dropPrepared() { prepared_.reset(); }

    // Puts a renderer in place; the count of failures starts over.
    void install(std::unique_ptr<Renderer> renderer);
    // A renderer could not be made: the count of them in a row.
    int fail() { return ++failures_; }
    int failures() const { return failures_.load(); }

    // Gives the renderer in place up (false when there is none): it waits
    // for freeRetired, replacing one given up before.
    bool retire();
    // Main thread: frees the renderer given up.
    void freeRetired() { retired_.reset(); }
    // Main thread: frees what was given up and what was made ahead.
    void freeSpare()
    {
        retired_.reset();
        prepared_.reset();
    }

private:
    std::unique_ptr<Renderer> current_;
    std::unique_ptr<Renderer> retired_;
    std::unique_ptr<Renderer> prepared_;
    std::atomic<bool> ready_{false};
    std::atomic<int> failures_{0};
};
