// The control client over QuickNet: the thread body that connects to the
// game host's controller port, sends what the client send queue holds on
// channel 1, hands every host message to the replay handler, reports its
// status, and after a loss or a network change hands over to a fresh
// thread that connects again.
//
// Threads: one QuickNet thread runs at a time; each successor is started
// by the thread it replaces, which ends at once. The successors are kept
// joinable: `ctrl_client_quicknet_join` (the control thread, once its
// first body has returned) waits for whichever thread is current until
// none is left, so nothing of the control client runs once it returns.
// The network-change state and the retry flag are atomics any thread may
// touch; the endpoint of a body is used by that body's thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "control/ctrl_client.h"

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
    virtual void Wait(int ms) = 0;
    virtual void Disconnect() = 0;
};

// Makes the endpoint of each new thread body; null puts the real client
// back. For tests; set it while no QuickNet thread runs.
typedef std::unique_ptr<CtrlQuicknetLink> (*CtrlQuicknetLinkFactory)();
void ctrl_client_quicknet_set_link_factory(CtrlQuicknetLinkFactory factory);

// Bit 0 of the retry flag: set, a failed reconnection tries again; clear
// (what the control thread does before the first QuickNet thread), it
// reports CTRL_STATUS_GAVE_UP and ends.
void ctrl_set_retry_flag(int value);
int ctrl_get_retry_flag();

// The control client's entry in the network-change registry: the current
// QuickNet thread reconnects at its next round.
void ctrl_client_network_change_callback();
// 0 quiet, 1 a change was reported, 2 reconnecting after a change.
int ctrl_client_network_change_state();

// Thread body; reconnection 0 is the first connection, whose outcome sets
// the start result.
void ctrl_client_thread_quicknet(const ctrl_config* config, std::shared_ptr<ctrl_start_result> result,
                                 int reconnection);

// Waits for the QuickNet threads the first body handed over to, until none
// is left (they end once the control-enabled flag is cleared).
void ctrl_client_quicknet_join();

// The largest host message the thread takes whole; a larger one is dropped.
constexpr int kCtrlQuicknetLargestMessage = 65535;

// One round's receive: hands every waiting host message to the replay
// handler with the length received. A message larger than the buffer grows
// it up to kCtrlQuicknetLargestMessage; a larger one is read out and
// dropped with a log line, so it never holds up the ones behind it.
void ctrl_client_quicknet_receive(CtrlQuicknetLink& link, std::vector<uint8_t>& buffer);
