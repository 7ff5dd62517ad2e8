/* Timer facility: a hierarchical timing wheel counting abstract ticks, a
 * manager turning a millisecond clock into ticks of a fixed interval, and
 * periodic events with a repeat count. Everything runs inside
 * itimer_manager_run on the caller's thread; nothing here takes a lock.
 * Times and ticks are 32-bit and wrap: they are compared by signed
 * difference, so a span between two of them must stay below 2^31. */
#ifndef REDOREZ_ITIMER_H
#define REDOREZ_ITIMER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct ITIMER_LIST {
	struct ITIMER_LIST *next;
	struct ITIMER_LIST *prev;
};

#define ITIMER_NODE_STATE_OK 0x1981
#define ITIMER_NODE_STATE_BAD 0x2014

struct ITIMER_WHEEL;

/* linked to itself while not scheduled */
struct ITIMER_NODE {
	struct ITIMER_LIST head;
	uint32_t expires; /* absolute tick */
	int32_t state;
	void *data;
	void (*callback)(void *data);
	struct ITIMER_WHEEL *core; /* wheel scheduled on, NULL if none */
};
typedef struct ITIMER_NODE itimer_node;

#define ITIMER_WHEEL_L1 256
#define ITIMER_WHEEL_LN 64

/* level 1: one slot per tick; levels 2-5: bits 8-13, 14-19, 20-25, 26-31 */
struct ITIMER_WHEEL {
	uint32_t jiffies; /* next tick to process */
	struct ITIMER_LIST tv1[ITIMER_WHEEL_L1];
	struct ITIMER_LIST tv2[ITIMER_WHEEL_LN];
	struct ITIMER_LIST tv3[ITIMER_WHEEL_LN];
	struct ITIMER_LIST tv4[ITIMER_WHEEL_LN];
	struct ITIMER_LIST tv5[ITIMER_WHEEL_LN];
};
typedef struct ITIMER_WHEEL itimer_wheel;

struct ITIMER_MANAGER {
	uint32_t interval; /* milliseconds per tick, >= 1 */
	uint32_t current; /* start time + one interval per tick run */
	uint32_t millisec; /* clock time the next tick is due */
	uint32_t jiffies; /* ticks run so far */
	int32_t started; /* the clock has been read once */
	itimer_wheel wheel;
};
typedef struct ITIMER_MANAGER itimer_manager;

struct ITIMER_EVENT {
	uint32_t period; /* milliseconds */
	uint32_t slap; /* manager time of the next firing */
	int32_t repeat; /* firings left, 0 (or less): forever */
	int32_t running; /* 1 while its callbacks are called */
	void (*callback)(void *data, void *user);
	void *data;
	void *user;
	itimer_manager *manager; /* NULL while stopped */
	itimer_node node;
};
typedef struct ITIMER_EVENT itimer_event;

void itimer_wheel_init(itimer_wheel *wheel, uint32_t start);
void itimer_wheel_destroy(itimer_wheel *wheel);
/* processes every tick from the current one up to and including tick */
void itimer_wheel_run(itimer_wheel *wheel, uint32_t tick);

void itimer_node_init(itimer_node *node, void (*callback)(void *), void *data);
void itimer_node_destroy(itimer_node *node);
void itimer_node_add(itimer_wheel *wheel, itimer_node *node, uint32_t expires);
/* 1 when it was scheduled, else 0 */
int itimer_node_del(itimer_wheel *wheel, itimer_node *node);
int itimer_node_reschedule(itimer_wheel *wheel, itimer_node *node, uint32_t expires);

void itimer_manager_init(itimer_manager *manager, uint32_t start, uint32_t interval);
void itimer_manager_destroy(itimer_manager *manager);
/* runs the ticks due at clock time now (any 32-bit millisecond clock); the
 * first call, and any call after a jump of more than 64 intervals plus
 * 300000 ms, runs one tick and takes now as the new base */
void itimer_manager_run(itimer_manager *manager, uint32_t now);

void itimer_event_init(itimer_event *event, void (*callback)(void *data, void *user), void *data, void *user);
void itimer_event_destroy(itimer_event *event);
/* period 0 counts as one manager interval; periods of 2^31 ms or more are
 * cut to 2^31 - 1 so that due times still compare by signed difference */
void itimer_event_start(itimer_manager *manager, itimer_event *event, uint32_t period, int repeat);
void itimer_event_stop(itimer_manager *manager, itimer_event *event);

#ifdef __cplusplus
}
#endif

#endif
