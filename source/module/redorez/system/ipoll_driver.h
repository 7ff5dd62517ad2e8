/* What a poll driver is made of: the per-descriptor table that every
 * driver keeps and the growable array beneath it. Private to the poll
 * device (ipoll.c and one ipoll_<driver>.c per driver). */
#ifndef REDOREZ_SYSTEM_IPOLL_DRIVER_H
#define REDOREZ_SYSTEM_IPOLL_DRIVER_H

#include <stddef.h>

#include "system/ipoll.h"

#ifdef __cplusplus
extern "C" {
#endif

/* growable array whose byte capacity is a power of two */
typedef struct {
	unsigned char *data;
	size_t size; /* bytes in use */
	size_t capacity; /* bytes allocated */
} ipoll_vector;

void ipv_init(ipoll_vector *v);
void ipv_destroy(ipoll_vector *v);
/* 0, or -1 without memory (the old contents are kept) */
int ipv_resize(ipoll_vector *v, size_t size);

/* per-descriptor table */
typedef struct {
	int fd; /* -1 when the slot is free */
	int mask;
	int index; /* POLL: position in the pollfd array */
	void *user;
} ipoll_entry;

typedef struct {
	ipoll_vector vec;
	int count;
} ipoll_table;

ipoll_entry *ipoll_fv(ipoll_table *fv);
void ipoll_fvinit(ipoll_table *fv);
void ipoll_fvdestroy(ipoll_table *fv);
/* grows the table to at least `count` entries, new ones free; stops the
 * program when memory runs out */
void ipoll_fvresize(ipoll_table *fv, int count);
/* the entry of fd, or NULL beyond the table */
ipoll_entry *ipoll_fvget(ipoll_table *fv, int fd);
void ipoll_fvfree(ipoll_entry *e);

/* start-up and shut-down of drivers that need none */
int ipoll_nothing(void);

#ifdef __cplusplus
}
#endif

#endif
