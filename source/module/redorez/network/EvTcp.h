// A small TCP layer over libevent for the control channel: an event-loop
// thread, a connection with a peek/consume input buffer, a client that
// reconnects on a timer, and a server on a listener. Every libevent object
// is touched only on the loop thread; other threads reach it by posting a
// task (`EventLoop::RunInLoop`). Callbacks run on the loop thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

struct event_base;
struct event;
struct bufferevent;
struct evconnlistener;
struct sockaddr;
struct evbuffer;
struct evbuffer_cb_entry;
struct evbuffer_cb_info;

namespace AsyncNet {

// Bytes received and not yet consumed: read at the front, appended at the
// back. One thread at a time (the loop thread).
class TcpBuffer {
public:
    size_t length() const { return data_.size() - read_; }
    const uint8_t* data() const { return data_.data() + read_; }
    // Big-endian 16-bit value at the read position; the caller checks that
    // two bytes are there.
    uint16_t PeekUint16() const { return uint16_t(data()[0] << 8 | data()[1]); }
    // Drops n bytes from the front (at most what is there).
    void Retrieve(size_t n);
    void RetrieveAll();
    void Append(const void* bytes, size_t n);

private:
    std::vector<uint8_t> data_;
    size_t read_ = 0;
};

// The loop: one event_base and a task queue that other threads post to.
// `tasksLock_` guards `tasks_`; RunInLoop is for any thread, the rest of
// the loop's state belongs to the loop thread.
class EventLoop {
public:
    EventLoop();
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    event_base* base() const { return base_; }
    // Runs fn on the loop thread: at once when called there, else soon.
    void RunInLoop(std::function<void()> fn);
    // Runs fn on the loop thread later, even when called there.
    void QueueInLoop(std::function<void()> fn);
    // Runs fn on the loop thread and waits for it (not from the loop thread).
    void RunInLoopAndWait(const std::function<void()>& fn);
    bool IsInLoopThread() const { return std::this_thread::get_id() == loopThread_.load(); }
    // Whether a thread runs the loop.
    bool IsRunning() const { return running_; }
    // Loop thread: runs until Quit.
    void Run();
    // Any thread.
    void Quit();

private:
    static void OnWake(int, short, void* self);
    void RunTasks();

    event_base* base_ = nullptr;
    event* wake_ = nullptr;
    std::atomic<std::thread::id> loopThread_{};
    std::atomic<bool> running_{false};
    std::mutex tasksLock_;
    std::vector<std::function<void()>> tasks_;
};

// An event loop on a thread of its own. Start and Stop from one owner thread.
class EventLoopThread {
public:
    EventLoopThread() = default;
    ~EventLoopThread() { Stop(); }
    // Starts the thread and returns once its loop runs.
    bool Start();
    // Ends the loop and joins the thread.
    void Stop();
    EventLoop* loop() { return &loop_; }

private:
    EventLoop loop_;
    std::thread thread_;
};

class TcpConn;
using TcpConnPtr = std::shared_ptr<TcpConn>;
using ConnectionCallback = std::function<void(const TcpConnPtr&)>;
using MessageCallback = std::function<void(const TcpConnPtr&, TcpBuffer*)>;

// The most bytes one connection holds for sending: accepted by Send and not
// yet taken by the kernel. A control message is at most 1024 bytes and the
// control queues hold a few hundred, so this is room for a whole queue's
// burst while the peer catches up; a peer that reads slower than the other
// side produces (or not at all) costs no more than this.
constexpr size_t kTcpSendBacklogLimit = 256 * 1024;

// One TCP connection. The status is an atomic any thread may read; Send,
// WaitForRoom and Close may be called from any thread (Send and Close act
// on the loop thread). The bufferevent, its write bound, the input buffer
// and the callbacks belong to the loop thread. `sendLock_` guards `pending_` and
// `flushQueued_`, and is the mutex `room_` waits with; `backlog_` and
// `refused_` are atomics (Send adds under the lock, the loop thread takes
// off what the kernel took).
class TcpConn : public std::enable_shared_from_this<TcpConn> {
public:
    enum Status { kConnecting, kConnected, kDisconnecting, kDisconnected };

    TcpConn(EventLoop* loop, std::string name, bufferevent* bev, size_t backlogLimit = kTcpSendBacklogLimit);
    ~TcpConn();

    const std::string& name() const { return name_; }
    // The connected socket (TCP_NODELAY set), -1 before the connection
    // stands and once it has closed. Any thread.
    int fd() const { return fd_; }
    bool IsConnected() const { return status_ == kConnected; }
    bool IsConnecting() const { return status_ == kConnecting; }
    Status status() const { return status_; }
    // Copies the bytes for the loop thread to write (dropped when the
    // connection has closed by then): true. False, and nothing taken, when
    // the connection is not connected or the bytes would take the send
    // backlog past its limit (each such refusal is counted).
    bool Send(const void* data, size_t length);
    // Not on the loop thread: waits at most timeout_ms until `length` more
    // bytes fit in the send backlog or the connection is no longer
    // connected; true when they fit.
    bool WaitForRoom(size_t length, int timeout_ms);
    // Bytes accepted by Send that the kernel has not taken yet.
    size_t send_backlog() const { return backlog_; }
    size_t send_backlog_limit() const { return backlogLimit_; }
    // Sends refused because the backlog was full.
    uint64_t refused_sends() const { return refused_; }
    // Closes the connection; the connection callback then reports it.
    void Close();

    // Loop thread: wiring by the client or server that made the connection.
    void SetCallbacks(ConnectionCallback onConnection, MessageCallback onMessage,
                      std::function<void(const TcpConnPtr&)> onClosed);
    // Loop thread: the socket is connected (accepted or its connect
    // finished). Nagle's algorithm is switched off first: a control
    // message is small and must not wait for the previous one's
    // acknowledgement.
    void Established();
    // Loop thread: closes at once (the connection callback runs inside).
    void CloseInLoop();
    // Loop thread: closes once the kernel has taken every byte Send
    // accepted, or after `boundMs` (0: at once), or when the peer goes
    // first; Send takes nothing more meanwhile. `closed` runs after the
    // close.
    void CloseWhenWritten(int boundMs, std::function<void()> closed);

private:
    static void OnRead(bufferevent* bev, void* self);
    static void OnWritten(bufferevent* bev, void* self);
    static void OnEvent(bufferevent* bev, short what, void* self);
    static void OnWriteBound(int, short, void* self);
    static void OnOutput(evbuffer* buffer, const evbuffer_cb_info* info, void* self);
    // Loop thread: hands what Send gathered to the bufferevent.
    void Flush();
    // Loop thread: closes once what was written is the kernel's.
    void CloseWritten();
    // Loop thread: runs the callbacks of CloseWhenWritten's callers.
    void TellClosed();
    void NotifyRoom();

    EventLoop* loop_;
    std::string name_;
    bufferevent* bev_;
    evbuffer_cb_entry* outputWatch_ = nullptr;  // loop thread
    const size_t backlogLimit_;
    std::mutex sendLock_;
    std::condition_variable room_;
    std::vector<uint8_t> pending_;  // guarded by sendLock_: accepted, not yet handed to the bufferevent
    bool flushQueued_ = false;      // guarded by sendLock_: a Flush is posted and has not taken pending_
    std::atomic<size_t> backlog_{0};
    std::atomic<uint64_t> refused_{0};
    std::atomic<Status> status_{kConnecting};
    std::atomic<int> fd_{-1};
    bool established_ = false;                   // loop thread: the connection callback has reported it
    event* writeBound_ = nullptr;                // loop thread: CloseWhenWritten's bound
    std::vector<std::function<void()>> closed_;  // loop thread: CloseWhenWritten's callers, told after the close
    TcpBuffer input_;
    ConnectionCallback onConnection_;
    MessageCallback onMessage_;
    std::function<void(const TcpConnPtr&)> onClosed_;
};

// A client for one "host:port" address. After a lost connection or a failed
// attempt it tries again after the retry interval until Disconnect. The
// callbacks and the timer belong to the loop thread; `connLock_` guards
// `conn_`, which the owner thread reads through conn().
class TcpClient {
public:
    TcpClient(EventLoop* loop, std::string address, std::string name);
    ~TcpClient();
    void SetConnectionCallback(ConnectionCallback cb) { onConnection_ = std::move(cb); }
    void SetMessageCallback(MessageCallback cb) { onMessage_ = std::move(cb); }
    void set_retry_interval_ms(int ms) { retryMs_ = ms; }
    // Owner thread; set the callbacks first.
    void Connect();
    // Owner thread: stops retrying and closes the connection, once what was
    // sent on it is written (at most `flushBoundMs`, see
    // TcpConn::CloseWhenWritten; 0 drops it); returns once the loop has
    // closed it.
    void Disconnect(int flushBoundMs = 0);
    TcpConnPtr conn() const;
    const std::string& name() const { return name_; }

private:
    void ConnectInLoop();
    void ScheduleRetry();
    static void OnRetry(int, short, void* self);

    EventLoop* loop_;
    std::string address_;
    std::string name_;
    int retryMs_ = 3000;
    bool wanted_ = false;     // loop thread
    uint64_t nextId_ = 1;     // loop thread
    event* retry_ = nullptr;  // loop thread
    ConnectionCallback onConnection_;
    MessageCallback onMessage_;
    mutable std::mutex connLock_;
    TcpConnPtr conn_;
};

// A server on "address:port". The listener and the set of connections
// belong to the loop thread; Init, Start and Stop are for the owner thread.
class TcpServer {
public:
    TcpServer(EventLoop* loop, std::string address, std::string name, int threadCount);
    ~TcpServer();
    void SetConnectionCallback(ConnectionCallback cb) { onConnection_ = std::move(cb); }
    void SetMessageCallback(MessageCallback cb) { onMessage_ = std::move(cb); }
    // Binds and listens; false when the address is bad or taken.
    bool Init();
    bool Start();
    // Closes the listener and every connection.
    void Stop();

private:
    static void OnAccept(evconnlistener*, int fd, ::sockaddr* addr, int len, void* self);

    EventLoop* loop_;
    std::string address_;
    std::string name_;
    evconnlistener* listener_ = nullptr;
    uint64_t nextId_ = 1;
    std::set<TcpConnPtr> conns_;
    ConnectionCallback onConnection_;
    MessageCallback onMessage_;
};

// Splits "host:port" (the last colon); false without a port in 1..65535.
bool SplitHostPort(const std::string& address, std::string* host, uint16_t* port);

}  // namespace AsyncNet
