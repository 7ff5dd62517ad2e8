/* Readiness masks between the poll device and poll(2), shared by the
 * POLL driver and the socket readiness polls. */
#ifndef REDOREZ_SYSTEM_IPOLL_MASK_H
#define REDOREZ_SYSTEM_IPOLL_MASK_H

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

#endif
