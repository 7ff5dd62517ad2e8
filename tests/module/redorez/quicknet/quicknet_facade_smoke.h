// The plain C half of the facade test (quicknet_facade_smoke.c). Each
// returns 0 when every step went through, else the number of the step that
// failed; the texts received are copied out with a terminating zero.
#ifndef TESTS_QUICKNET_FACADE_SMOKE_H
#define TESTS_QUICKNET_FACADE_SMOKE_H

#include "quicknet/QuickNet.h"

#ifdef __cplusplus
extern "C" {
#endif

// A new client connects to the started server on port; "ping" goes up and
// "pong" comes back.
int smoke_quicknet_exchange(qnet_server *server, int port, char *at_server, char *at_client, int size);
// A framed socket connects to a core listener on a free port; "hello"
// goes to the core and "world" comes back.
int smoke_sock_to_core(char *at_core, char *at_sock, int size);
int smoke_port_of_text(const char *text);

#ifdef __cplusplus
}
#endif

#endif
