// A scripted transport for tests of the control thread's body: a driver
// of the transport table whose polls follow a script, with the policy of
// any real driver. Nothing in the client runs it.
//
// Threads: the body calls the driver on its thread; the test scripts,
// releases and reads from its own. Its script
// (control/fakes/ctrl_dummy_script.h) guards all state under one lock.
#pragma once

#include <cstdint>
#include <vector>

#include "control/channel/ctrl_client.h"

struct CtrlDummyStep {
    int event = CTRL_LINK_IDLE;    // what the poll returns (CtrlLinkEvent)
    std::vector<uint8_t> message;  // handed to the replay handler first, when not empty
    bool gate = false;             // the poll waits for ctrl_dummy_release first
};

// Starts a new script: each poll takes the next step; once they run out,
// polls return IDLE while connected and WAITING otherwise, after 1 ms.
// With `startFails` the driver cannot start.
void ctrl_dummy_script(std::vector<CtrlDummyStep> steps, bool startFails = false);
// Lets a poll waiting at a gate go on (one release per gate).
void ctrl_dummy_release();
// True while a poll waits at a gate.
bool ctrl_dummy_at_gate();
// Messages the body sent, in order; steps taken; whether stop ran.
std::vector<std::vector<uint8_t>> ctrl_dummy_sent();
int ctrl_dummy_steps_taken();
bool ctrl_dummy_stopped();

// The dummy's functions with the name and policy of `like`.
CtrlClientDriver ctrl_dummy_driver(const CtrlClientDriver& like);
