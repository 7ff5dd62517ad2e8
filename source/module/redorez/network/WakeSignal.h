// AsyncNet::WakeSignal: a descriptor that turns readable when another thread
// signals it, so a thread that waits on sockets with poll() can also be
// woken for work that does not arrive on a socket (a queued message, a
// request to stop).
//
// The descriptor is the system library's wake signal (system/iplatform.h):
// an eventfd on Linux, a pipe on other POSIX systems.
//
// Threads: `Signal` from any thread at any time; `fd` and `Clear` from the
// one waiting thread. No lock: what the kernel holds for the descriptor is
// the only state, the descriptors are written once at construction.
#ifndef REDOREZ_NETWORK_WAKESIGNAL_H
#define REDOREZ_NETWORK_WAKESIGNAL_H

namespace AsyncNet {

class WakeSignal {
public:
    WakeSignal();
    ~WakeSignal();
    WakeSignal(const WakeSignal&) = delete;
    WakeSignal& operator=(const WakeSignal&) = delete;

    // Readable from the first Signal until the next Clear; -1 when the
    // system gave no descriptor (Signal and Clear then do nothing, and a
    // waiter only wakes at its own time-out).
    int fd() const { return _fds[0]; }
    void Signal();
    // Empties the signal: signals sent before it are consumed, later ones
    // make the descriptor readable again. The waiter clears before it looks
    // at its work, so nothing signalled after that look is lost.
    void Clear();

private:
    int _fds[2] = {-1, -1};  // read end, write end (one descriptor on Linux)
};

}  // namespace AsyncNet

#endif
