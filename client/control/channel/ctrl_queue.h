// The control send queues: a fixed-slot ring of whole messages under one
// mutex, and the process-wide client queue (client to host) and server
// queue (server to client) with `ctrl_client_sendmsg`, the one entry
// through which every producer sends; and the control thread's
// configuration `ctrl_config`. Each queue has a condition variable for the
// thread that waits on it and a wake signal, raised by every push and
// wake-up, for the ENet and QuickNet threads, which wait on sockets.
//
// Threads: any thread may push (`ctrl_client_sendmsg`, `*_push`); exactly
// one transport thread waits, peeks, releases and clears. The start-up
// creates the client queue before any producer runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace AsyncNet {
class WakeSignal;
}

// A ring of fixed slots, each a 16-bit length in host order followed by the
// message. Empty when the read offset equals the write offset; one slot
// always stays free. `lock` guards every other field; it lives as long as
// the object, so destroying the ring (which only frees the buffer) never
// pulls the lock from under a producer that still pushes: that push is
// refused as "buffer released".
struct ctrl_queue {
    std::mutex lock;
    uint32_t rpos = 0;              // byte offset of the oldest slot
    uint32_t wpos = 0;              // byte offset of the next free slot
    uint32_t total = 0;             // ring size in bytes, whole slots
    uint32_t unitsize = 0;          // largest message + 1026
    uint8_t* buffer = nullptr;      // null when released
    uint32_t refusedWhileFull = 0;  // pushes refused since the ring last took one
};

// Sets the slot size to largest + 1026, rounds total down to whole slots,
// allocates the ring and logs its size; 0, or -1 when the buffer cannot be
// allocated or holds fewer than two slots (such a ring could never hold a
// message). Creating again replaces the ring, dropping what waited.
int ctrl_queue_create(ctrl_queue* q, int total, int largest);
// Frees the ring; later pushes and peeks find it released.
void ctrl_queue_destroy(ctrl_queue* q);
// Copies the message into the next slot: returns its length, or 0 when it
// is longer than 1024 bytes, the ring is released or full. A full ring logs
// the first refusal only; the next push it takes logs how many it refused
// in all (a host flooding the client with requests would otherwise write a
// line per answer).
int ctrl_queue_push(ctrl_queue* q, const void* msg, int msglen);
// The oldest slot, or null when empty or released. It stays valid, and is
// never written by producers, until it is released.
void* ctrl_queue_peek(ctrl_queue* q);
// Removes the oldest slot; a pointer that is not the oldest slot is warned
// about and the oldest is removed all the same.
void ctrl_queue_release_slot(ctrl_queue* q, void* slot);
// Drops every waiting message.
void ctrl_queue_clear(ctrl_queue* q);
// Number of waiting messages (0 when released).
int ctrl_queue_count(ctrl_queue* q);

// A peeked slot's message length and bytes.
uint16_t ctrl_queue_slot_length(const void* slot);
const uint8_t* ctrl_queue_slot_data(const void* slot);

// A transport thread's drain of one process-wide queue (its peek and
// release): up to `limit` waiting messages (0: every one), in order. While
// `connected()` holds each goes to `send(bytes, length)`, otherwise it is
// dropped; a send that returns false keeps its message and ends the drain.
// Every other message's slot is released.
template <class Connected, class Send>
void ctrl_queue_drain(void* (*peek)(), void (*release)(void*), int limit, Connected connected, Send send)
{
    for (int taken = 0; limit == 0 || taken < limit; taken++) {
        void* slot = peek();
        if (!slot) return;
        if (connected() && !send(ctrl_queue_slot_data(slot), int(ctrl_queue_slot_length(slot)))) return;
        release(slot);
    }
}

// The control thread's configuration, filled by the start-up before the
// control thread starts and read-only afterwards.
struct ctrl_config {
    std::string servername;
    uint32_t serverport = 0;                     // the stream's port; not used by the control threads
    std::atomic<int>* controlEnabled = nullptr;  // the start-up's flag; loops run while non-zero
    uint32_t ctrlport = 0;                       // ENet uses its low 16 bits
    std::string smhost;                          // streaming manager, carried for the launcher side
    uint32_t smport = 0;
};
ctrl_config& ctrl_get_config();

// --- Client side ---
// Creates the client queue (the start-up passes 0x50000 and 516).
int ctrl_client_queue_init(int total, int largest);
void ctrl_client_queue_destroy();
void* ctrl_client_queue_peek();
void ctrl_client_queue_release(void* slot);
int ctrl_client_queue_push(const void* msg, int msglen);
void ctrl_client_queue_clear();
// Queues a message for the host and wakes the transport thread: returns
// the length, or 0 (logged) when the message was dropped.
int ctrl_client_sendmsg(const void* msg, int msglen);
// The same for producers that must not lose a message (file fragments):
// while the queue is full it waits, at most timeout_ms in all, for the
// transport to release a slot. Returns the length, or 0 (logged once) when
// the time ran out, the queue is released or the message is too long.
int ctrl_client_sendmsg_wait(const void* msg, int msglen, int timeout_ms);
// Wakes the transport thread so that it sees a cleared control-enabled flag.
void ctrl_client_wakeup();
// For a transport thread that waits on sockets instead of
// ctrl_client_queue_wait: raised by every successful push and every
// wake-up, cleared by that thread's wait (the ENet service, the QuickNet
// endpoints' Wait). Process-wide, never destroyed.
AsyncNet::WakeSignal* ctrl_client_queue_signal();
// Transport thread: waits until the client queue holds a message or the
// control-enabled flag is cleared (a null flag counts as cleared), at most
// timeout_ms (-1 without limit). Returns the oldest slot as peek does, or
// null when the flag is cleared or the time ran out. Nothing is missed: the
// condition is tested under the wait mutex that pushes and wake-ups take
// before they notify.
void* ctrl_client_queue_wait(int timeout_ms);

// --- Server side (a host-side control server; the client never creates it) ---
int ctrl_server_queue_init(int total, int largest);
void ctrl_server_queue_destroy();
void* ctrl_server_queue_peek();
void ctrl_server_queue_release(void* slot);
int ctrl_server_queue_push(const void* msg, int msglen);
void ctrl_server_queue_clear();
int ctrl_server_sendmsg(const void* msg, int msglen);
void ctrl_server_wakeup();
// The server queue's signal, as ctrl_client_queue_signal.
AsyncNet::WakeSignal* ctrl_server_queue_signal();
// Takes the oldest message of the server queue into buf, waiting while the
// queue is empty: its length, or -1 when it is longer than capacity (the
// message is removed all the same) or when a wake-up came with nothing
// queued.
int ctrl_server_readmsg(void* buf, int capacity);
// Server thread: waits until the server queue holds a message or the run
// flag is cleared (a null flag counts as cleared), at most timeout_ms (-1
// without limit); the oldest slot, or null. Like the client's wait, the
// condition is tested under the mutex that pushes and wake-ups take before
// they notify, so a push racing the wait is never lost.
void* ctrl_server_queue_wait(const std::atomic<int>* running, int timeout_ms);
