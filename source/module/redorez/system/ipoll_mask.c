/* Readiness masks between the poll device and poll(2). */
#include "system/ipoll_mask.h"
#include "system/ipoll.h"

#include <poll.h>

short inet_poll_events(int mask)
{
	short ev = 0;
	if (mask & IPOLL_IN) ev |= POLLIN;
	if (mask & IPOLL_OUT) ev |= POLLOUT;
	if (mask & IPOLL_ERR) ev |= POLLERR;
	return ev;
}

/* A hang-up reads as end of data and an invalid descriptor as an error,
 * as select reports them; otherwise a pipe whose writer has gone would
 * wake every poll without ever being reported. */
int inet_poll_mask(short ev)
{
	int mask = 0;
	if (ev & (POLLIN | POLLHUP)) mask |= IPOLL_IN;
	if (ev & POLLOUT) mask |= IPOLL_OUT;
	if (ev & (POLLERR | POLLNVAL)) mask |= IPOLL_ERR;
	return mask;
}
