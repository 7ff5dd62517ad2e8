// The control client as the start-up runs it, for the suites that drive a
// transport against a host of their own: the client send queue of one test
// (`ControlClientQueue`) and the control thread aimed at 127.0.0.1
// (`ControlClientThread`), stopped as the stop does it. Both are made,
// started and stopped on the test's thread; what the control thread reports
// reaches the hooks the test installs.
#pragma once

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <thread>

#include "control/channel/ctrl_client.h"
#include "control/channel/ctrl_queue.h"
#include "control/transport/ctrl_drivers.h"

// The client send queue at the start-up's size, for one test: made() says
// whether it was made, which the test asserts; destroyed at the end.
class ControlClientQueue {
public:
    ControlClientQueue() : made_(ctrl_client_queue_init(327680, 516) == 0) {}
    ~ControlClientQueue()
    {
        if (made_) ctrl_client_queue_destroy();
    }
    ControlClientQueue(const ControlClientQueue&) = delete;
    ControlClientQueue& operator=(const ControlClientQueue&) = delete;

    bool made() const { return made_; }

private:
    const bool made_;
};

// The control thread against a host on 127.0.0.1:`port`. It runs on the
// process-wide configuration, as the start-up's does (the queue's waits
// read that flag), which is put back as it was at the end. One start per
// object; the end stops a thread still running. Besides the test's thread
// only the control thread (and those it hands over to) touches it: it reads
// the configuration, set before it starts, and the atomic flag, and sets
// `result`, which has a lock of its own.
class ControlClientThread {
public:
    explicit ControlClientThread(int port) : saved_(ctrl_get_config())
    {
        ctrl_config& config = ctrl_get_config();
        config.servername = "127.0.0.1";
        config.ctrlport = uint32_t(port);
        config.controlEnabled = &enabled_;
    }
    ~ControlClientThread()
    {
        stop();
        ctrl_get_config() = saved_;
    }
    ControlClientThread(const ControlClientThread&) = delete;
    ControlClientThread& operator=(const ControlClientThread&) = delete;

    // The control thread's body for `transport`, as the start-up runs it:
    // statuses, the start result, hand-overs.
    void start(int transport) { thread_ = std::thread(ctrl_client_thread_main, transport, &ctrl_get_config(), result); }
    // A transport's own body in its place (TCP's sets no start result).
    void start(void (*body)(const ctrl_config*)) { thread_ = std::thread(body, &ctrl_get_config()); }

    // The stop as the shutdown makes it: the flag cleared and the thread
    // woken, then the thread joined; in two steps for a test that ends its
    // host's waits in between.
    void requestStop()
    {
        enabled_ = 0;
        ctrl_client_wakeup();
    }
    void join()
    {
        if (thread_.joinable()) thread_.join();
    }
    void stop()
    {
        requestStop();
        join();
    }

    // Shared with the thread; made before it starts, so a test may watch it.
    const std::shared_ptr<ctrl_start_result> result = std::make_shared<ctrl_start_result>();
    std::future<int> started = result->future();

private:
    const ctrl_config saved_;
    std::atomic<int> enabled_{1};
    std::thread thread_;
};
