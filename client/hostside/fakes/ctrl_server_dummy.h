// A scripted transport for tests of the server body: a driver of the server
// table whose polls follow a script, with the policy of any real server
// driver. Nothing but the tests links it.
//
// Threads: the body calls the driver on its thread (the test's own, or one
// it starts); the test scripts, releases and reads from its own. Its
// script (control/fakes/ctrl_dummy_script.h) guards all state under one
// lock.
#pragma once

#include <cstdint>
#include <vector>

#include "hostside/ctrl_server.h"

struct CtrlServerDummyStep {
    bool client = false;            // a client is served from this poll on
    int event = CTRL_SERVER_GOING;  // what the poll returns (CtrlServerPoll)
    std::vector<uint8_t> message;   // handed to ctrl_server_handle_message first, when not empty
    bool gate = false;              // the poll waits for ctrl_server_dummy_release first
};

// Starts a new script: each poll takes the next step, and the poll that
// takes the last one clears the run flag, so its round is the body's last
// (a script of no steps ends the body after one round without a client).
// With `startFails` the driver cannot listen. The send that finds `holdAt`
// messages sent already keeps its message queued, once (CTRL_LINK_HOLD).
void ctrl_server_dummy_script(std::vector<CtrlServerDummyStep> steps, bool startFails = false, int holdAt = -1);
// Lets a poll waiting at a gate go on (one release per gate).
void ctrl_server_dummy_release();
// True while a poll waits at a gate.
bool ctrl_server_dummy_at_gate();
// Messages the body sent, in order; steps taken; whether stop ran.
std::vector<std::vector<uint8_t>> ctrl_server_dummy_sent();
int ctrl_server_dummy_steps_taken();
bool ctrl_server_dummy_stopped();

// The dummy's functions with the name and policy of `like`, its optional
// entry the no-op.
CtrlServerDriver ctrl_server_dummy_driver(const CtrlServerDriver& like);
