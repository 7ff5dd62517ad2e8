// The watchdog: a detached thread that logs its start and then, once a
// second, that no frames were received. It never ends the program: a stream
// whose frames stop (a minimised window whose host stopped encoding) keeps
// running.
#pragma once

// Thread body; never returns.
void watchdog();
