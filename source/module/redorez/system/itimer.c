/* Timing wheel, tick manager and periodic events. */
#include "system/itimer.h"
#include "system/iassert.h"

#include <stddef.h>

#define ITIMER_ASSERT(expr) ((expr) ? (void)0 : IASSERT_FAIL("redorez/system/itimer", #expr))

/* Gets back the itimer_node from a pointer to its embedded head link by subtracting that member's
   offset, so it is valid only for links that are the head of an itimer_node. */
#define ITIMER_ENTRY(ptr) ((itimer_node *)((char *)(ptr)-offsetof(itimer_node, head)))

/* The lists are circular and doubly linked: a head that points to itself is empty, and a node
   whose links point to itself is detached, which is how the code tells whether a node is
   scheduled. */
static void ilist_init(struct ITIMER_LIST *h)
{
	h->next = h;
	h->prev = h;
}

static int ilist_empty(const struct ITIMER_LIST *h) { return h->next == h; }

/* The node is linked to itself again after unlinking, so a later ilist_empty on it reports it as
   unscheduled and a second delete does nothing harmful. */
static void ilist_del_init(struct ITIMER_LIST *n)
{
	n->next->prev = n->prev;
	n->prev->next = n->next;
	ilist_init(n);
}

/* Inserts just before the head, so nodes in one slot fire in the order they were added. */
static void ilist_add_tail(struct ITIMER_LIST *n, struct ITIMER_LIST *h)
{
	n->prev = h->prev;
	n->next = h;
	h->prev->next = n;
	h->prev = n;
}

/* moves every member of src onto the empty list dst */
static void ilist_move(struct ITIMER_LIST *src, struct ITIMER_LIST *dst)
{
	if (ilist_empty(src)) {
		ilist_init(dst);
		return;
	}
	/* dst takes over src's first and last nodes, and those nodes are pointed back at dst; anything
	   dst held before is overwritten, then src is left empty. */
	dst->next = src->next;
	dst->prev = src->prev;
	dst->next->prev = dst;
	dst->prev->next = dst;
	ilist_init(src);
}

/*---------------------------------------------------------------------*/
/* wheel                                                                */
/*---------------------------------------------------------------------*/
void itimer_wheel_init(itimer_wheel *wheel, uint32_t start)
{
	int i;
	wheel->jiffies = start;
	for (i = 0; i < ITIMER_WHEEL_L1; i++) ilist_init(&wheel->tv1[i]);
	for (i = 0; i < ITIMER_WHEEL_LN; i++) {
		ilist_init(&wheel->tv2[i]);
		ilist_init(&wheel->tv3[i]);
		ilist_init(&wheel->tv4[i]);
		ilist_init(&wheel->tv5[i]);
	}
}

static void itimer_slot_clear(struct ITIMER_LIST *slot)
{
	/* Detaches each node and clears its core without running any callback, so the nodes can be
	   added again later. */
	while (!ilist_empty(slot)) {
		itimer_node *node = ITIMER_ENTRY(slot->next);
		ilist_del_init(&node->head);
		node->core = NULL;
	}
}

void itimer_wheel_destroy(itimer_wheel *wheel)
{
	int i;
	for (i = 0; i < ITIMER_WHEEL_L1; i++) itimer_slot_clear(&wheel->tv1[i]);
	for (i = 0; i < ITIMER_WHEEL_LN; i++) {
		itimer_slot_clear(&wheel->tv2[i]);
		itimer_slot_clear(&wheel->tv3[i]);
		itimer_slot_clear(&wheel->tv4[i]);
		itimer_slot_clear(&wheel->tv5[i]);
	}
}

static void itimer_place(itimer_wheel *wheel, itimer_node *node)
{
	uint32_t expires = node->expires;
	/* Unsigned distance from the current tick picks the level. Example: jiffies 1000, expires 1300
	   gives d 300, which is at least 256 and under 16384, so the node goes to tv2[(1300 >> 8) &
	   63], which is tv2[5]. */
	uint32_t d = expires - wheel->jiffies;
	struct ITIMER_LIST *slot;
	if (d < (1u << 8)) {
		slot = &wheel->tv1[expires & 255];
	} else if (d < (1u << 14)) {
		slot = &wheel->tv2[(expires >> 8) & 63];
	} else if (d < (1u << 20)) {
		slot = &wheel->tv3[(expires >> 14) & 63];
	} else if (d < (1u << 26)) {
		slot = &wheel->tv4[(expires >> 20) & 63];
	} else if ((int32_t)d < 0) {
		/* already due: fires on the next processed tick */
		slot = &wheel->tv1[wheel->jiffies & 255];
	} else {
		/* Distances from 2^26 up to 2^31 - 1 land here; larger unsigned distances were treated as
		   past due above. */
		slot = &wheel->tv5[(expires >> 26) & 63];
	}
	ilist_add_tail(&node->head, slot);
	/* core records the wheel holding the node; itimer_cascade places nodes again through it. */
	node->core = wheel;
}

static void itimer_cascade(itimer_wheel *wheel, struct ITIMER_LIST *slot)
{
	struct ITIMER_LIST queue;
	/* The slot is moved to a local list first, so itimer_place can relink each node while the walk
	   goes on. */
	ilist_move(slot, &queue);
	while (!ilist_empty(&queue)) {
		itimer_node *node = ITIMER_ENTRY(queue.next);
		ilist_del_init(&node->head);
		itimer_place(node->core, node);
	}
}

void itimer_wheel_run(itimer_wheel *wheel, uint32_t tick)
{
	/* Processes every tick from jiffies through tick inclusive, and the signed difference keeps
	   this working across the 2^32 wrap. Example: jiffies 5, tick 7 runs ticks 5, 6 and 7 and
	   leaves jiffies at 8. */
	while ((int32_t)(wheel->jiffies - tick) <= 0) {
		uint32_t t = wheel->jiffies;
		struct ITIMER_LIST queue;
		/* When the low 8 bits reach zero, tv1 has finished a round and the next tv2 slot is spread
		   down. Each higher level cascades only when the index below it wrapped to 0; for example,
		   t 0x4000 has i2 0 and so cascades tv3[1]. */
		if ((t & 255) == 0) {
			uint32_t i2 = (t >> 8) & 63;
			itimer_cascade(wheel, &wheel->tv2[i2]);
			if (i2 == 0) {
				uint32_t i3 = (t >> 14) & 63;
				itimer_cascade(wheel, &wheel->tv3[i3]);
				if (i3 == 0) {
					uint32_t i4 = (t >> 20) & 63;
					itimer_cascade(wheel, &wheel->tv4[i4]);
					if (i4 == 0) itimer_cascade(wheel, &wheel->tv5[t >> 26]);
				}
			}
		}
		/* Advanced before the callbacks run, so a node added at tick t or earlier from a callback
		   lands in tv1[(t + 1) & 255] and fires on the next tick. */
		wheel->jiffies = t + 1;
		/* callbacks may add or delete nodes, those still queued here too */
		ilist_move(&wheel->tv1[t & 255], &queue);
		while (!ilist_empty(&queue)) {
			itimer_node *node = ITIMER_ENTRY(queue.next);
			ilist_del_init(&node->head);
			/* core is cleared before the call, so the callback sees the node as idle and may add
			   it again. */
			node->core = NULL;
			if (node->callback) node->callback(node->data);
		}
	}
}

/*---------------------------------------------------------------------*/
/* nodes                                                                */
/*---------------------------------------------------------------------*/
void itimer_node_init(itimer_node *node, void (*callback)(void *), void *data)
{
	ilist_init(&node->head);
	node->expires = 0;
	node->state = ITIMER_NODE_STATE_OK;
	node->callback = callback;
	node->data = data;
	node->core = NULL;
}

void itimer_node_destroy(itimer_node *node)
{
	ITIMER_ASSERT(node->state == ITIMER_NODE_STATE_OK);
	if (!ilist_empty(&node->head)) ilist_del_init(&node->head);
	node->state = ITIMER_NODE_STATE_BAD;
	node->expires = 0;
	node->data = NULL;
	node->callback = NULL;
	node->core = NULL;
}

void itimer_node_add(itimer_wheel *wheel, itimer_node *node, uint32_t expires)
{
	ITIMER_ASSERT(node->state == ITIMER_NODE_STATE_OK);
	/* Adding a node that is already scheduled unlinks it first, so add also serves as a
	   reschedule; the slot is chosen relative to wheel->jiffies. */
	if (!ilist_empty(&node->head)) ilist_del_init(&node->head);
	node->expires = expires;
	itimer_place(wheel, node);
}

int itimer_node_del(itimer_wheel *wheel, itimer_node *node)
{
	(void)wheel;
	ITIMER_ASSERT(node->state == ITIMER_NODE_STATE_OK);
	/* Returns 0 for a node that is not linked and 1 when it was removed; only the node's own links
	   are used, so the wheel argument may be NULL. */
	if (ilist_empty(&node->head)) return 0;
	ITIMER_ASSERT(node->core != NULL);
	ilist_del_init(&node->head);
	node->core = NULL;
	return 1;
}

int itimer_node_reschedule(itimer_wheel *wheel, itimer_node *node, uint32_t expires)
{
	int hr = itimer_node_del(wheel, node);
	itimer_node_add(wheel, node, expires);
	return hr;
}

/*---------------------------------------------------------------------*/
/* manager                                                              */
/*---------------------------------------------------------------------*/
void itimer_manager_init(itimer_manager *manager, uint32_t start, uint32_t interval)
{
	/* An interval of 0 becomes 1, since itimer_ticks divides by it and itimer_manager_run steps
	   millisec by it. */
	manager->interval = interval > 0 ? interval : 1;
	manager->current = start;
	manager->millisec = 0;
	manager->jiffies = 0;
	manager->started = 0;
	/* The wheel counts from 0, the same as manager->jiffies, which is the tick index passed to
	   itimer_wheel_run. */
	itimer_wheel_init(&manager->wheel, 0);
}

void itimer_manager_destroy(itimer_manager *manager) { itimer_wheel_destroy(&manager->wheel); }

void itimer_manager_run(itimer_manager *manager, uint32_t now)
{
	/* Example: an interval of 10 gives a limit of 640 + 300000 = 300640 ms. */
	int64_t limit = (int64_t)manager->interval * 64 + 300000;
	int64_t diff = (int32_t)(now - manager->millisec);
	/* A clock jump is skipped, not replayed tick by tick. The first reading
	 * counts as one too: a clock just below 2^32 would otherwise wait for
	 * the first due time 0, stalling every timer until the wrap. */
	if (!manager->started || diff > limit || diff < -limit) manager->millisec = now;
	manager->started = 1;
	/* One wheel tick runs for each interval that has elapsed, and millisec holds the next tick's
	   time. Example: millisec 100, interval 10 and now 125 run ticks for 100, 110 and 120 and
	   leave millisec at 130. */
	while ((int32_t)(now - manager->millisec) >= 0) {
		itimer_wheel_run(&manager->wheel, manager->jiffies);
		manager->jiffies++;
		manager->current += manager->interval;
		manager->millisec += manager->interval;
	}
}

/*---------------------------------------------------------------------*/
/* events                                                               */
/*---------------------------------------------------------------------*/
#define ITIMER_MAX_TICKS 0x70000000u
#define ITIMER_MAX_PERIOD 0x7fffffffu

static uint32_t itimer_ticks(uint32_t delay, uint32_t interval)
{
	/* Ceiling division: delay 25 with interval 10 gives 3 ticks, and delay 0 gives 0. */
	uint64_t ticks = ((uint64_t)delay + interval - 1) / interval;
	return ticks < ITIMER_MAX_TICKS ? (uint32_t)ticks : ITIMER_MAX_TICKS;
}

static void itimer_event_fire(void *p)
{
	itimer_event *evt = (itimer_event *)p;
	itimer_manager *mgr = evt->manager;
	uint32_t now = mgr->current;
	uint32_t slap = evt->slap;
	uint64_t count = 0; /* calls owed: interval / period can be large */
	int last = 0;

	/* signed difference: a due time just past the 2^32 wrap is still due */
	while ((int32_t)(now - slap) >= 0) {
		slap += evt->period;
		count++;
		if (evt->repeat == 1) {
			last = 1;
			break;
		}
		if (evt->repeat > 1) evt->repeat--;
	}
	evt->slap = slap;

	if (last) {
		/* The wheel has already detached the node, so this delete returns 0; clearing manager
		   marks the event stopped. */
		itimer_node_del(&mgr->wheel, &evt->node);
		evt->manager = NULL;
	} else {
		/* the loop leaves slap ahead of now, so the delay is positive */
		uint32_t delay = (uint32_t)(int32_t)(slap - now);
		/* Because the delay is positive, ticks is at least 1, so the node is due after the tick
		   now being processed. */
		itimer_node_add(&mgr->wheel, &evt->node, mgr->jiffies + itimer_ticks(delay, mgr->interval));
	}

	evt->running = 1;
	/* a stop or restart from inside the callback clears running and so
	 * cancels the calls still owed for missed periods */
	while (count-- > 0 && evt->callback != NULL && evt->running == 1) evt->callback(evt->data, evt->user);
	evt->running = 0;
}

void itimer_event_init(itimer_event *event, void (*callback)(void *data, void *user), void *data, void *user)
{
	/* The node calls itimer_event_fire with the event itself as data. */
	itimer_node_init(&event->node, itimer_event_fire, event);
	event->period = 0;
	event->slap = 0;
	event->repeat = 0;
	event->running = 0;
	event->callback = callback;
	event->data = data;
	event->user = user;
	event->manager = NULL;
}

void itimer_event_destroy(itimer_event *event)
{
	itimer_node_destroy(&event->node);
	event->period = 0;
	event->slap = 0;
	event->repeat = 0;
	event->running = 0;
	event->callback = NULL;
	event->data = NULL;
	event->user = NULL;
	event->manager = NULL;
}

void itimer_event_start(itimer_manager *manager, itimer_event *event, uint32_t period, int repeat)
{
	/* A restart first removes any pending schedule from the old manager. */
	if (event->manager != NULL) {
		itimer_node_del(&event->manager->wheel, &event->node);
		event->manager = NULL;
		event->running = 0;
	}
	/* a zero period would make the catch-up loop endless */
	if (period == 0) period = manager->interval;
	if (period > ITIMER_MAX_PERIOD) period = ITIMER_MAX_PERIOD;
	event->period = period;
	event->repeat = repeat;
	/* The first due time is in the manager's current units, and the node is set ceil(period /
	   interval) ticks ahead. */
	event->slap = manager->current + period;
	event->manager = manager;
	itimer_node_add(&manager->wheel, &event->node,
	                manager->jiffies + itimer_ticks(period, manager->interval));
	/* Clearing running here also ends a catch-up loop in itimer_event_fire when start is called
	   from inside the callback. */
	event->running = 0;
}

void itimer_event_stop(itimer_manager *manager, itimer_event *event)
{
	(void)manager;
	/* itimer_node_del ignores its wheel argument, so stopping does not depend on which manager is
	   passed. */
	itimer_node_del(NULL, &event->node);
	event->manager = NULL;
	event->running = 0;
}
