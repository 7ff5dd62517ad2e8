/* Programming-error checks of the socket, poll, thread and helper files
 * (source label redorez/system/inetbase). */
#ifndef REDOREZ_SYSTEM_INETCHECK_H
#define REDOREZ_SYSTEM_INETCHECK_H

#include "system/iassert.h"

#ifdef __cplusplus
extern "C" {
#endif

/* IPOLL_* masks to poll(2) events and back; a hang-up reads as readable
 * and an invalid descriptor as an error, as select reports them */
short inet_poll_events(int mask);
int inet_poll_mask(short revents);

#ifdef __cplusplus
}
#endif

#define ICHECK(expr) ((expr) ? (void)0 : IASSERT_FAIL("redorez/system/inetbase", #expr))

#endif
