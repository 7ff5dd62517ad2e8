/*
 * Runs TCP connections on a libevent loop. An EventLoop owns one event base, run on one thread.
 * Other threads hand it work as queued tasks, which a manually triggered event runs. A TcpConn
 * wraps a bufferevent: Send, from any thread, gathers bytes under a lock and one task hands them
 * to the bufferevent, while a byte count checked against a limit bounds the output and wakes
 * waiters as the kernel drains it. TcpClient connects to "host:port" and retries on a timer while
 * wanted; TcpServer listens and keeps accepted connections in a set until they close. Every close
 * runs on the loop thread.
 */
#include "network/EvTcp.h"

#include <arpa/inet.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/listener.h>
#include <event2/thread.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>

#include "system/inetsock.h"
#include "system/thread_start.h"

namespace AsyncNet {

namespace {

// Cross-thread wake-ups need libevent's locking, set up once before any base.
void EnableThreads()
{
    // Locking must be on before event_base_new in EventLoop's constructor, so that QueueInLoop can
    // call event_active from other threads.
    static std::once_flag once;
    std::call_once(once, [] { evthread_use_pthreads(); });
}

// IPv4 address of host (a dotted address or a name); false when unknown.
bool Resolve(const std::string& host, uint16_t port, sockaddr_in* out)
{
    // A non-null return from isockaddr_make_text is taken as success.
    std::memset(out, 0, sizeof *out);
    return isockaddr_make_text(reinterpret_cast<sockaddr*>(out), host.c_str(), port) != nullptr;
}

// Name text for connection names: "address:port" for IPv4, "?:0" for a null or non-IPv4 address.
std::string PeerText(const sockaddr* addr)
{
    char text[INET_ADDRSTRLEN] = "?";
    uint16_t port = 0;
    if (addr != nullptr && addr->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
        inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        port = ntohs(in->sin_port);
    }
    return std::string(text) + ":" + std::to_string(port);
}

}  // namespace

bool SplitHostPort(const std::string& address, std::string* host, uint16_t* port)
{
    size_t colon = address.rfind(':');
    if (colon == std::string::npos || colon + 1 >= address.size()) return false;
    long value = 0;
    for (size_t i = colon + 1; i < address.size(); ++i) {
        char c = address[i];
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
        // Checked after each digit, so a long digit string stops early instead of overflowing:
        // "x:70000" stops at 70000.
        if (value > 65535) return false;
    }
    // Port 0 is refused.
    if (value == 0) return false;
    *host = address.substr(0, colon);
    *port = uint16_t(value);
    return true;
}

// --- TcpBuffer ---

void TcpBuffer::Retrieve(size_t n)
{
    // Taking the remaining length or more empties the buffer and resets the read offset, instead
    // of moving it past the end.
    if (n >= length()) {
        RetrieveAll();
        return;
    }
    // Only the offset moves; the bytes stay until Append compacts them.
    read_ += n;
}

void TcpBuffer::RetrieveAll()
{
    data_.clear();
    read_ = 0;
}

void TcpBuffer::Append(const void* bytes, size_t n)
{
    // Consumed bytes are dropped before the buffer grows, so a long stream
    // of small messages never piles up.
    if (read_ > 0 && read_ >= data_.size() / 2) {
        // Example: with 100 bytes held and 60 read, the 60 are erased and 40 remain at offset 0.
        // With 30 read, nothing is erased yet.
        data_.erase(data_.begin(), data_.begin() + long(read_));
        read_ = 0;
    }
    const auto* p = static_cast<const uint8_t*>(bytes);
    data_.insert(data_.end(), p, p + n);
}

// --- EventLoop ---

EventLoop::EventLoop()
{
    EnableThreads();
    base_ = event_base_new();
    // The event has no descriptor and is never added. Only event_active triggers it, and OnWake
    // then runs on the loop thread.
    wake_ = event_new(base_, -1, 0, &EventLoop::OnWake, this);
}

EventLoop::~EventLoop()
{
    {
        // Tasks still queued are dropped unrun. The wake event is freed before the base it belongs
        // to.
        std::lock_guard<std::mutex> guard(tasksLock_);
        tasks_.clear();
    }
    if (wake_ != nullptr) event_free(wake_);
    if (base_ != nullptr) event_base_free(base_);
}

void EventLoop::RunInLoop(std::function<void()> fn)
{
    // On the loop thread the task runs now; elsewhere it only queues, so the caller cannot assume
    // it has run on return.
    if (IsInLoopThread()) {
        fn();
        return;
    }
    QueueInLoop(std::move(fn));
}

void EventLoop::QueueInLoop(std::function<void()> fn)
{
    {
        std::lock_guard<std::mutex> guard(tasksLock_);
        tasks_.push_back(std::move(fn));
    }
    // One activation may cover several pushes: RunTasks takes the whole queue at once.
    event_active(wake_, EV_READ, 0);
}

void EventLoop::RunInLoopAndWait(const std::function<void()>& fn)
{
    if (IsInLoopThread() || !running_) {
        // Not running: nobody else touches the base, the caller may.
        fn();
        return;
    }
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    // The task refers to this frame's locals; the wait below keeps them alive until it has run.
    QueueInLoop([&] {
        fn();
        done.set_value();
    });
    finished.wait();
}

void EventLoop::OnWake(int, short, void* self) { static_cast<EventLoop*>(self)->RunTasks(); }

void EventLoop::RunTasks()
{
    std::vector<std::function<void()>> tasks;
    {
        std::lock_guard<std::mutex> guard(tasksLock_);
        // The tasks run after the lock is released, so a task may queue more without deadlock;
        // those run on the next wake.
        tasks.swap(tasks_);
    }
    for (auto& task : tasks) task();
}

void EventLoop::Run()
{
    // Set before the loop starts, so IsInLoopThread and IsRunning hold while any task runs.
    loopThread_ = std::this_thread::get_id();
    running_ = true;
    // EVLOOP_NO_EXIT_ON_EMPTY keeps the loop alive with no events pending, until Quit breaks it.
    event_base_loop(base_, EVLOOP_NO_EXIT_ON_EMPTY);
    running_ = false;
    loopThread_ = std::thread::id();
}

void EventLoop::Quit()
{
    // Queued like any task, so the break runs on the loop thread, after tasks queued before it.
    QueueInLoop([this] { event_base_loopbreak(base_); });
}

// --- EventLoopThread ---

bool EventLoopThread::Start()
{
    if (thread_.joinable()) return true;
    if (loop_.base() == nullptr) return false;
    std::promise<void> started;
    std::future<void> running = started.get_future();
    // Queued before the thread exists, this is the loop's first task, so its promise shows Run has
    // started and running_ is set.
    loop_.QueueInLoop([&started] { started.set_value(); });
    // A loop whose thread the system refused never runs: the caller goes
    // on without it.
    if (!ThreadStart(thread_, "event loop", [this] { loop_.Run(); })) return false;
    running.wait();
    return true;
}

void EventLoopThread::Stop()
{
    // Without a running thread there is nothing to stop; otherwise the loop is broken and the
    // thread joined.
    if (!thread_.joinable()) return;
    loop_.Quit();
    thread_.join();
}

// --- TcpConn ---

TcpConn::TcpConn(EventLoop* loop, std::string name, bufferevent* bev, size_t backlogLimit)
    : loop_(loop), name_(std::move(name)), bev_(bev), backlogLimit_(backlogLimit)
{
    // No write callback yet; CloseWhenWritten installs one.
    bufferevent_setcb(bev_, &TcpConn::OnRead, nullptr, &TcpConn::OnEvent, this);
    // Every byte the kernel takes from the output leaves the backlog.
    outputWatch_ = evbuffer_add_cb(bufferevent_get_output(bev_), &TcpConn::OnOutput, this);
}

TcpConn::~TcpConn()
{
    // Only reached with bev_ set once the loop has stopped.
    if (writeBound_ != nullptr) event_free(writeBound_);
    // The output watch is removed before the free, so the freed buffer's callback no longer refers
    // to this object.
    if (bev_ != nullptr) {
        if (outputWatch_ != nullptr) evbuffer_remove_cb_entry(bufferevent_get_output(bev_), outputWatch_);
        bufferevent_free(bev_);
    }
}

// Must precede Established, which calls onConnection_ at once.
void TcpConn::SetCallbacks(ConnectionCallback onConnection, MessageCallback onMessage,
                           std::function<void(const TcpConnPtr&)> onClosed)
{
    onConnection_ = std::move(onConnection);
    onMessage_ = std::move(onMessage);
    onClosed_ = std::move(onClosed);
}

void TcpConn::Established()
{
    const int fd = int(bufferevent_getfd(bev_));
    if (fd >= 0) isocket_enable(fd, ISOCK_NODELAY);
    fd_ = fd;
    status_ = kConnected;
    // Marks that onConnection_ saw the connection up, so CloseInLoop reports it down only in that
    // case.
    established_ = true;
    bufferevent_enable(bev_, EV_READ | EV_WRITE);
    if (onConnection_) onConnection_(shared_from_this());
}

bool TcpConn::Send(const void* data, size_t length)
{
    if (status_ != kConnected) return false;
    // An empty send succeeds with nothing queued.
    if (length == 0) return true;
    bool post = false;
    {
        std::lock_guard<std::mutex> guard(sendLock_);
        // Only the loop thread lowers the backlog meanwhile, so what is
        // admitted here never takes it past the limit.
        if (backlog_.load() + length > backlogLimit_) {
            // Example: limit 1000, backlog 900, 200 more bytes: 1100 exceeds 1000, so the send is
            // refused and counted.
            refused_++;
            return false;
        }
        backlog_ += length;
        const auto* bytes = static_cast<const uint8_t*>(data);
        pending_.insert(pending_.end(), bytes, bytes + length);
        // One task carries every message gathered until it runs.
        post = !flushQueued_;
        flushQueued_ = true;
    }
    if (post) {
        TcpConnPtr self = shared_from_this();
        // On the loop thread Flush runs at once.
        loop_->RunInLoop([self] { self->Flush(); });
    }
    return true;
}

void TcpConn::Flush()
{
    std::vector<uint8_t> bytes;
    {
        std::lock_guard<std::mutex> guard(sendLock_);
        bytes.swap(pending_);
        // Cleared so the next Send posts a new task.
        flushQueued_ = false;
    }
    if (bytes.empty()) return;
    // On success the bytes stay counted until the kernel takes them and OnOutput lowers the
    // backlog.
    if (bev_ != nullptr && status_ == kConnected && bufferevent_write(bev_, bytes.data(), bytes.size()) == 0) return;
    // The connection has closed: the bytes go nowhere and leave the backlog.
    backlog_ -= std::min(backlog_.load(), bytes.size());
    // The backlog shrank, so waiters in WaitForRoom get another look.
    NotifyRoom();
}

void TcpConn::OnOutput(evbuffer*, const evbuffer_cb_info* info, void* self)
{
    // Only bytes removed from the output, as the kernel takes them, count; additions are ignored.
    if (info->n_deleted == 0) return;
    auto* conn = static_cast<TcpConn*>(self);
    // Clamped so the counter never wraps below zero.
    conn->backlog_ -= std::min(conn->backlog_.load(), info->n_deleted);
    conn->NotifyRoom();
}

void TcpConn::NotifyRoom()
{
    {
        // Empty-handed: a waiter that tested its condition under the lock
        // cannot miss the news.
        std::lock_guard<std::mutex> guard(sendLock_);
    }
    // Notified after the lock is released.
    room_.notify_all();
}

bool TcpConn::WaitForRoom(size_t length, int timeout_ms)
{
    std::unique_lock<std::mutex> guard(sendLock_);
    // A negative time-out becomes 0. Example: limit 1000, backlog 800, length 300 waits until the
    // backlog falls to 700 or the connection leaves kConnected.
    room_.wait_for(guard, std::chrono::milliseconds(timeout_ms > 0 ? timeout_ms : 0),
                   [&] { return status_ != kConnected || backlog_.load() + length <= backlogLimit_; });
    // True only when still connected and the bytes fit.
    return status_ == kConnected && backlog_.load() + length <= backlogLimit_;
}

void TcpConn::Close()
{
    Status expected = kConnected;
    // Only kConnected moves to kDisconnecting, so a closed status is never set back. Send refuses
    // from this point.
    status_.compare_exchange_strong(expected, kDisconnecting);
    TcpConnPtr self = shared_from_this();
    // Always queued: a message callback may close the connection it is
    // reading from, and the bufferevent must outlive that callback.
    loop_->QueueInLoop([self] { self->CloseInLoop(); });
}

void TcpConn::CloseWhenWritten(int boundMs, std::function<void()> closed)
{
    // Kept until TellClosed, which runs them once the close is done.
    if (closed) closed_.push_back(std::move(closed));
    if (bev_ == nullptr) {
        // Already closed: this only runs the collected callbacks.
        CloseInLoop();
        return;
    }
    // What Send gathered and no task has handed over yet goes first.
    Flush();
    // Closes at once when not connected, when no bound is given or when nothing is left to write.
    if (status_ != kConnected || boundMs <= 0 || evbuffer_get_length(bufferevent_get_output(bev_)) == 0) {
        CloseWritten();
        return;
    }
    // Stops Send from adding bytes while the output drains.
    status_ = kDisconnecting;
    // The write callback comes once the output is empty (the low-water
    // mark is 0); the bound, if the peer stops reading first.
    bufferevent_setcb(bev_, &TcpConn::OnRead, &TcpConn::OnWritten, &TcpConn::OnEvent, this);
    if (writeBound_ == nullptr) writeBound_ = evtimer_new(loop_->base(), &TcpConn::OnWriteBound, this);
    // Example: 2500 ms becomes {2 s, 500000 µs}.
    const timeval bound{boundMs / 1000, (boundMs % 1000) * 1000};
    // Without a timer the close is immediate and unwritten output is lost.
    if (writeBound_ == nullptr || evtimer_add(writeBound_, &bound) != 0) CloseInLoop();
}

void TcpConn::OnWritten(bufferevent*, void* self) { static_cast<TcpConn*>(self)->CloseWritten(); }

// The bound ran out first, so the close skips the input drain.
void TcpConn::OnWriteBound(int, short, void* self) { static_cast<TcpConn*>(self)->CloseInLoop(); }

void TcpConn::CloseWritten()
{
    // Bytes the peer sent that nobody will read would make the close a
    // reset, which drops what the kernel still holds for the peer: they
    // are taken first, so the close follows our last bytes.
    const int fd = bev_ != nullptr ? int(bufferevent_getfd(bev_)) : -1;
    if (fd >= 0) {
        char discard[4096];
        // Reads without blocking until the socket has nothing left, reports end of stream or
        // fails.
        while (recv(fd, discard, sizeof discard, MSG_DONTWAIT) > 0) {
        }
    }
    CloseInLoop();
}

void TcpConn::CloseInLoop()
{
    // A second close only runs callbacks added since the first.
    if (bev_ == nullptr) {
        TellClosed();
        return;
    }
    // Keeps this object alive while onClosed_ may erase the last other reference, such as the
    // server's set entry.
    TcpConnPtr self = shared_from_this();
    status_ = kDisconnected;
    fd_ = -1;
    if (writeBound_ != nullptr) {
        event_free(writeBound_);
        writeBound_ = nullptr;
    }
    // Removed before the free, as in the destructor.
    if (outputWatch_ != nullptr) evbuffer_remove_cb_entry(bufferevent_get_output(bev_), outputWatch_);
    outputWatch_ = nullptr;
    bufferevent_free(bev_);
    bev_ = nullptr;
    {
        std::lock_guard<std::mutex> guard(sendLock_);
        pending_.clear();
        // Cleared under sendLock_ so that a waiter tests its condition either before or after the
        // reset, never halfway.
        backlog_ = 0;
    }
    // WaitForRoom waiters see kDisconnected and return false.
    room_.notify_all();
    input_.RetrieveAll();
    // A connection that never came up, such as a failed connect, gets no down report.
    if (established_ && onConnection_) onConnection_(self);
    if (onClosed_) onClosed_(self);
    TellClosed();
}

void TcpConn::TellClosed()
{
    std::vector<std::function<void()>> closed;
    // Swapped out first, so a callback that adds another cannot disturb this loop.
    closed.swap(closed_);
    for (auto& tell : closed) tell();
}

void TcpConn::OnRead(bufferevent* bev, void* self)
{
    auto* conn = static_cast<TcpConn*>(self);
    evbuffer* in = bufferevent_get_input(bev);
    uint8_t chunk[4096];
    int n;
    while ((n = evbuffer_remove(in, chunk, sizeof chunk)) > 0) conn->input_.Append(chunk, size_t(n));
    // The callback sees the whole buffer and takes what it uses with Retrieve. The rest waits for
    // the next read, and after a close starts nothing is handed over.
    if (conn->status_ == kConnected && conn->onMessage_) conn->onMessage_(conn->shared_from_this(), &conn->input_);
}

void TcpConn::OnEvent(bufferevent*, short what, void* self)
{
    auto* conn = static_cast<TcpConn*>(self);
    // Only a client's connect produces this event; an accepted connection is established by
    // OnAccept.
    if (what & BEV_EVENT_CONNECTED) {
        conn->Established();
        return;
    }
    if (what & (BEV_EVENT_EOF | BEV_EVENT_ERROR | BEV_EVENT_TIMEOUT)) conn->CloseInLoop();
}

// --- TcpClient ---

TcpClient::TcpClient(EventLoop* loop, std::string address, std::string name)
    : loop_(loop), address_(std::move(address)), name_(std::move(name))
{
}

TcpClient::~TcpClient()
{
    Disconnect();
    // Run on the loop thread, or directly when the loop is not running.
    loop_->RunInLoopAndWait([this] {
        if (retry_ != nullptr) event_free(retry_);
        retry_ = nullptr;
    });
}

void TcpClient::Connect()
{
    loop_->RunInLoop([this] {
        // Set on the loop thread, where the close callback reads it to decide whether to retry.
        wanted_ = true;
        ConnectInLoop();
    });
}

void TcpClient::Disconnect(int flushBoundMs)
{
    // The bound's timer needs the loop running, and another thread to wait.
    if (!loop_->IsRunning() || loop_->IsInLoopThread()) flushBoundMs = 0;
    std::promise<void> closed;
    std::future<void> done = closed.get_future();
    loop_->RunInLoopAndWait([this, flushBoundMs, &closed] {
        wanted_ = false;
        // Cancels a pending retry; wanted_ being false also stops the close callback from
        // scheduling one.
        if (retry_ != nullptr) evtimer_del(retry_);
        TcpConnPtr conn = this->conn();
        // The promise is set only once the close has finished, which may be after the bound's
        // timer fires.
        if (conn) conn->CloseWhenWritten(flushBoundMs, [&closed] { closed.set_value(); });
        else closed.set_value();
    });
    done.wait();
}

TcpConnPtr TcpClient::conn() const
{
    // Copied under the lock, because other threads read conn_ while the loop replaces it.
    std::lock_guard<std::mutex> guard(connLock_);
    return conn_;
}

void TcpClient::ConnectInLoop()
{
    if (!wanted_) return;
    std::string host;
    uint16_t port = 0;
    sockaddr_in addr{};
    // A bad address or failed resolve is retried after retryMs_ rather than given up.
    if (!SplitHostPort(address_, &host, &port) || !Resolve(host, port, &addr)) {
        ScheduleRetry();
        return;
    }
    bufferevent* bev = bufferevent_socket_new(loop_->base(), -1, BEV_OPT_CLOSE_ON_FREE);
    if (bev == nullptr) {
        ScheduleRetry();
        return;
    }
    auto conn = std::make_shared<TcpConn>(loop_, name_ + "-" + address_ + "#" + std::to_string(nextId_++), bev);
    conn->SetCallbacks(onConnection_, onMessage_, [this](const TcpConnPtr&) {
        if (wanted_) ScheduleRetry();
    });
    {
        std::lock_guard<std::mutex> guard(connLock_);
        conn_ = conn;
    }
    // An immediate failure closes without establishing, so only the retry in onClosed_ follows.
    if (bufferevent_socket_connect(bev, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) conn->CloseInLoop();
}

void TcpClient::ScheduleRetry()
{
    // The timer is made once and reused. Adding it again reschedules it, so example 1500 ms gives
    // {1 s, 500000 µs}.
    if (retry_ == nullptr) retry_ = evtimer_new(loop_->base(), &TcpClient::OnRetry, this);
    timeval interval{retryMs_ / 1000, (retryMs_ % 1000) * 1000};
    evtimer_add(retry_, &interval);
}

void TcpClient::OnRetry(int, short, void* self) { static_cast<TcpClient*>(self)->ConnectInLoop(); }

// --- TcpServer ---

TcpServer::TcpServer(EventLoop* loop, std::string address, std::string name, int)
    : loop_(loop), address_(std::move(address)), name_(std::move(name))
{
}

// Closes the listener and every accepted connection.
TcpServer::~TcpServer() { Stop(); }

bool TcpServer::Init()
{
    std::string host;
    uint16_t port = 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Only a dotted IPv4 address is accepted here; no name is resolved.
    if (!SplitHostPort(address_, &host, &port) || inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return false;
    addr.sin_port = htons(port);
    bool ok = false;
    loop_->RunInLoopAndWait([&] {
        // Freed first, so Init may be called again.
        if (listener_ != nullptr) evconnlistener_free(listener_);
        // LEV_OPT_DISABLED binds without accepting until Start. A backlog of -1 leaves the size to
        // libevent.
        listener_ = evconnlistener_new_bind(loop_->base(), &TcpServer::OnAccept, this,
                                            LEV_OPT_CLOSE_ON_FREE | LEV_OPT_REUSEABLE | LEV_OPT_DISABLED, -1,
                                            reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ok = listener_ != nullptr;
    });
    return ok;
}

bool TcpServer::Start()
{
    bool ok = false;
    // Fails when Init did not leave a listener.
    loop_->RunInLoopAndWait([&] { ok = listener_ != nullptr && evconnlistener_enable(listener_) == 0; });
    return ok;
}

void TcpServer::Stop()
{
    loop_->RunInLoopAndWait([this] {
        if (listener_ != nullptr) evconnlistener_free(listener_);
        listener_ = nullptr;
        std::set<TcpConnPtr> conns;
        // Swapped out first: each CloseInLoop's onClosed_ erases from conns_, which is now the
        // empty set, not the set being iterated.
        conns.swap(conns_);
        for (const TcpConnPtr& conn : conns) conn->CloseInLoop();
    });
}

void TcpServer::OnAccept(evconnlistener*, int fd, sockaddr* addr, int, void* self)
{
    auto* server = static_cast<TcpServer*>(self);
    bufferevent* bev = bufferevent_socket_new(server->loop_->base(), fd, BEV_OPT_CLOSE_ON_FREE);
    if (bev == nullptr) {
        // The descriptor is closed here, since no bufferevent took it over.
        close(fd);
        return;
    }
    auto conn = std::make_shared<TcpConn>(
        server->loop_, server->name_ + "-" + PeerText(addr) + "#" + std::to_string(server->nextId_++), bev);
    conn->SetCallbacks(server->onConnection_, server->onMessage_,
                       [server](const TcpConnPtr& closed) { server->conns_.erase(closed); });
    server->conns_.insert(conn);
    // An accepted socket is already connected, so it is established at once.
    conn->Established();
}

}  // namespace AsyncNet
