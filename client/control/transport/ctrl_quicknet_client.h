// The control client's QuickNet driver: connects to the game host's
// controller port, carries messages on channel 1 and hands every host
// message to the replay handler. Its policy makes the body report the
// attempt statuses and hand over to a fresh thread after a loss or a
// network change (the retry flag and the network-change state are the
// body's, in control/channel/ctrl_client.h). The endpoint,
// `QuickNet::QuickClient`, sits behind the small `CtrlQuicknetLink`
// interface, where the tests put a scripted one. At most 256 messages wait
// in the session (past that a message waits queued); a stop closes the
// session only once the host has acknowledged what was sent, at most
// CTRL_STOP_FLUSH_MS.
//
// Threads: one QuickNet thread runs at a time; the endpoint of a body is
// used by that body's thread only. Between rounds that thread sleeps on its
// socket and the client queue's signal together, so a message any thread
// queues (or a wake-up to stop) ends the sleep at once; the signal is
// raised by the pushing thread and cleared by the QuickNet thread's wait.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "control/channel/ctrl_client.h"

namespace AsyncNet {
class WakeSignal;
}

// What the thread body needs of a QuickNet client endpoint; the build
// uses `QuickNet::QuickClient`, the tests a scripted stand-in.
class CtrlQuicknetLink {
public:
    virtual ~CtrlQuicknetLink() = default;
    virtual void SetKeepalive(int ms) = 0;
    virtual void SetTimeout(int pingMs, int connectMs) = 0;
    virtual bool Connect(const char* host, int port) = 0;
    virtual int SetOptions(const char* text) = 0;
    virtual void Update() = 0;
    virtual bool IsConnected() = 0;
    // Session state 0..5; 5 once the attempt or the session has failed.
    virtual int GetStatus() = 0;
    // -1 nothing, -2 buffer too small (the message stays), else its length;
    // a null buffer gives the length of the next message.
    virtual int Recv(int* channel, void* buffer, int size) = 0;
    virtual bool Send(int channel, const void* bytes, int length, int limit) = 0;
    // Sleeps up to ms for traffic, or until `wake` (when not null) is or
    // already was raised; a raised signal is cleared before Wait returns.
    virtual void Wait(int ms, AsyncNet::WakeSignal* wake) = 0;
    virtual void Disconnect() = 0;
    // Messages sent and not yet acknowledged by the host (0 where there is
    // no session to ask).
    virtual int WaitingToSend() { return 0; }
};

// Makes the endpoint of each new thread body; null puts the real client
// back. For tests; set it while no QuickNet thread runs.
typedef std::unique_ptr<CtrlQuicknetLink> (*CtrlQuicknetLinkFactory)();
void ctrl_client_quicknet_set_link_factory(CtrlQuicknetLinkFactory factory);

// Thread body (the control thread's body with the QuickNet driver);
// reconnection 0 is the first connection, whose outcome sets the start
// result.
void ctrl_client_thread_quicknet(const ctrl_config* config, std::shared_ptr<ctrl_start_result> result,
                                 int reconnection);

// The largest host message the thread takes whole; a larger one is dropped.
constexpr int kCtrlQuicknetLargestMessage = 65535;

// One round's receive: hands every waiting host message to the replay
// handler with the length received. A message larger than the buffer grows
// it up to kCtrlQuicknetLargestMessage; a larger one is read out and
// dropped with a log line, so it never holds up the ones behind it.
void ctrl_client_quicknet_receive(CtrlQuicknetLink& link, std::vector<uint8_t>& buffer);
