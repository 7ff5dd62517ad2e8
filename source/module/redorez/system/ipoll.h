/* Readiness poll device over many descriptors with interchangeable
 * drivers. Each registered descriptor carries an event mask and a user
 * pointer; ipoll_wait collects ready descriptors and ipoll_event hands
 * them out one by one.
 *
 * Drivers: SELECT (id 1, performance 0) and POLL (id 2, performance 4),
 * one file each (ipoll_select.c, ipoll_poll.c); POLL is the default. The
 * id KQUEUE (3) is kept for callers that ask for it, but no kqueue driver
 * is built (this tree is built on Linux only), so asking for it fails. */
#ifndef REDOREZ_SYSTEM_IPOLL_H
#define REDOREZ_SYSTEM_IPOLL_H

#ifdef __cplusplus
extern "C" {
#endif

#define IPOLL_IN 1 /* readable */
#define IPOLL_OUT 2 /* writable */
#define IPOLL_ERR 4 /* error or exception */

#define IDEVICE_SELECT 1
#define IDEVICE_POLL 2
#define IDEVICE_KQUEUE 3

typedef void *ipolld;

struct IPOLL_DRIVER {
	int pdsize; /* bytes of the device state */
	int id;
	int performance;
	const char *name;
	int (*startup)(void);
	int (*shutdown)(void);
	int (*init_pd)(ipolld ipd, int param);
	int (*destroy_pd)(ipolld ipd);
	int (*add)(ipolld ipd, int fd, int mask, void *user);
	int (*del)(ipolld ipd, int fd);
	int (*set)(ipolld ipd, int fd, int mask);
	int (*wait)(ipolld ipd, int timeval);
	int (*event)(ipolld ipd, int *fd, int *event, void **user);
};

extern const struct IPOLL_DRIVER IPOLL_SELECT;
extern const struct IPOLL_DRIVER IPOLL_POLL;

extern int ipoll_inited;

/* 0 selected; 1 a driver was already selected; -1 no such driver;
 * -2 its start-up failed. id 0 or less picks the fastest. */
int ipoll_init(int id);
int ipoll_quit(void);
const char *ipoll_name(void);

/* 0; -1 no driver; -2 no memory; -3 init failed (*ipd is then NULL) */
int ipoll_create(ipolld *ipd, int param);
int ipoll_delete(ipolld ipd);
int ipoll_add(ipolld ipd, int fd, int mask, void *user);
int ipoll_del(ipolld ipd, int fd);
int ipoll_set(ipolld ipd, int fd, int mask);
/* ready items or a negative error; millisec < 0 waits without limit */
int ipoll_wait(ipolld ipd, int millisec);
/* 0 when a descriptor with a non-empty mask was fetched, else non-zero */
int ipoll_event(ipolld ipd, int *fd, int *event, void **user);

#ifdef __cplusplus
}
#endif

#endif
