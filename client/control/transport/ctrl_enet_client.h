// The control client's ENet driver (IPv4) over AsyncNet::ENetClient: one
// connection to the game host's controller port, made again after a loss
// in the same thread (one peer, one channel, no bandwidth limits).
//
// An attempt waits 1 s for the host, less when a stop comes; the body's
// back-off paces the next. A connected round waits at most 20 ms and sends
// at most 500 messages; past 256 KiB of messages the host has not
// acknowledged, a message waits queued and the round waits its whole time.
// A message shorter than 2 bytes is dropped as a runt. At a stop the
// farewell waits for the host's acknowledgement within CTRL_STOP_FLUSH_MS;
// a peer that is not connected is reset without one.
//
// Threads: everything below runs on the ENet thread (the control thread's
// body) except the producers: any thread queues input (`ctrl_client_sendmsg`)
// or wakes it (`ctrl_client_wakeup`), which raises the client queue's
// signal; the ENet thread's service wait ends on it, so queued input leaves
// at once and a cleared control-enabled flag is seen at once. The client
// host and its lock (AsyncNet::ENetClient) belong to the ENet thread alone.
#pragma once

#include "control/channel/ctrl_client.h"

// The ENet thread body: the control thread's body with the ENet driver.
// Runs until the control-enabled flag is cleared or ENet fails; sets the
// start result (0 on connection, -1 on failure) and reports the status
// codes 0, 3, 4 and 5.
void ctrl_client_thread_enet(const ctrl_config* config, ctrl_start_result* result);

// The longest wait of one connected round in ms (20 by default; 0 or less
// restores it): the host's socket or the queue's signal ends it sooner.
// For tests; set before the thread starts.
void ctrl_client_enet_set_service_wait(int ms);
