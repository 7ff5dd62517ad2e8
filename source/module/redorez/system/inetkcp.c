/* KCP engine: see inetkcp.h. */
#include "system/inetkcp.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "system/iassert.h"

/* Evaluates expr once and reports the module name and the expression text when it is false. */
#define IKCP_ASSERT(expr) ((expr) ? (void)0 : IASSERT_FAIL("redorez/system/inetkcp", #expr))

/*---------------------------------------------------------------------*/
/* little-endian field copies                                           */
/*---------------------------------------------------------------------*/
static char *ikcp_encode8u(char *p, uint32_t v)
{
	*(unsigned char *)p = (unsigned char)v;
	return p + 1;
}

/* Each encoder writes the low byte first whatever the host byte order, and returns the pointer
   past the field so calls can chain: 0x12345678 becomes 78 56 34 12. */
static char *ikcp_encode16u(char *p, uint32_t v)
{
	unsigned char *u = (unsigned char *)p;
	u[0] = (unsigned char)(v & 0xff);
	u[1] = (unsigned char)((v >> 8) & 0xff);
	return p + 2;
}

static char *ikcp_encode32u(char *p, uint32_t v)
{
	unsigned char *u = (unsigned char *)p;
	u[0] = (unsigned char)(v & 0xff);
	u[1] = (unsigned char)((v >> 8) & 0xff);
	u[2] = (unsigned char)((v >> 16) & 0xff);
	u[3] = (unsigned char)((v >> 24) & 0xff);
	return p + 4;
}

static const char *ikcp_decode8u(const char *p, uint32_t *v)
{
	*v = *(const unsigned char *)p;
	return p + 1;
}

/* Decoders mirror the encoders: they read the low byte first and return the pointer past the
   field. */
static const char *ikcp_decode16u(const char *p, uint32_t *v)
{
	const unsigned char *u = (const unsigned char *)p;
	*v = (uint32_t)u[0] | ((uint32_t)u[1] << 8);
	return p + 2;
}

static const char *ikcp_decode32u(const char *p, uint32_t *v)
{
	const unsigned char *u = (const unsigned char *)p;
	*v = (uint32_t)u[0] | ((uint32_t)u[1] << 8) | ((uint32_t)u[2] << 16) | ((uint32_t)u[3] << 24);
	return p + 4;
}

/* sequence numbers and times wrap: compare by signed difference */
static inline int32_t ikcp_diff(uint32_t later, uint32_t earlier) { return (int32_t)(later - earlier); }

/* ikcp_diff gives wrap-safe order: ikcp_diff(2, 0xFFFFFFFE) is 4, so sequence number 2 counts as
   later. */
static inline uint32_t ikcp_min(uint32_t a, uint32_t b) { return a <= b ? a : b; }
static inline uint32_t ikcp_max(uint32_t a, uint32_t b) { return a >= b ? a : b; }
/* Clamps v into lo..hi, with lo checked first: ikcp_bound(10, 3, 5000) is 10. */
static inline int32_t ikcp_bound(int32_t lo, int32_t v, int32_t hi)
{
	return v < lo ? lo : (v > hi ? hi : v);
}

/*---------------------------------------------------------------------*/
/* list helpers                                                         */
/*---------------------------------------------------------------------*/
static void ikcp_list_add_tail(struct ILISTHEAD *node, struct ILISTHEAD *head)
{
	/* The lists are circular and doubly linked with the head as sentinel, so an empty list points
	   to itself. */
	node->prev = head->prev;
	node->next = head;
	head->prev->next = node;
	head->prev = node;
}

/* inserts node right after pos */
static void ikcp_list_add_after(struct ILISTHEAD *node, struct ILISTHEAD *pos)
{
	node->prev = pos;
	node->next = pos->next;
	pos->next->prev = node;
	pos->next = node;
}

static void ikcp_list_del(struct ILISTHEAD *node)
{
	node->prev->next = node->next;
	node->next->prev = node->prev;
	/* A removed node points to itself, so it reads as an empty list and can be removed again
	   without harm. */
	node->next = node->prev = node;
}

/* Recovers the segment from its embedded list node. */
#define IKCP_SEG(ptr) ILIST_ENTRY(ptr, struct IKCPSEG, node)

/*---------------------------------------------------------------------*/
/* segments                                                             */
/*---------------------------------------------------------------------*/
static ikcpseg *ikcp_segment_new(uint32_t size)
{
	/* One block holds the header and size data bytes right after it. Only the header is zeroed, so
	   every caller fills the data. */
	ikcpseg *seg = (ikcpseg *)imem_alloc(sizeof(ikcpseg) + size);
	if (seg == NULL) return NULL;
	memset(seg, 0, sizeof(ikcpseg));
	ILIST_INIT(&seg->node);
	return seg;
}

/* Frees header and data together; the node must be unlinked first. */
static void ikcp_segment_delete(ikcpseg *seg) { imem_free(seg); }

/* Writes only the 24-byte header, with wnd cut to 16 bits and every field low byte first. The
   caller copies the payload right after it. */
static char *ikcp_encode_seg(char *ptr, const ikcpseg *seg)
{
	ptr = ikcp_encode32u(ptr, seg->conv);
	ptr = ikcp_encode8u(ptr, seg->cmd);
	ptr = ikcp_encode8u(ptr, seg->frg);
	ptr = ikcp_encode16u(ptr, seg->wnd);
	ptr = ikcp_encode32u(ptr, seg->ts);
	ptr = ikcp_encode32u(ptr, seg->sn);
	ptr = ikcp_encode32u(ptr, seg->una);
	ptr = ikcp_encode32u(ptr, seg->len);
	return ptr;
}

/*---------------------------------------------------------------------*/
/* logging                                                              */
/*---------------------------------------------------------------------*/
void ikcp_log(ikcpcb *kcp, int mask, const char *fmt, ...)
{
	/* The message is formatted only when its mask bit is set and a writer exists, and is cut to
	   1023 characters. */
	char line[1024];
	va_list ap;
	if ((kcp->logmask & mask) == 0 || kcp->writelog == NULL) return;
	va_start(ap, fmt);
	vsnprintf(line, sizeof(line), fmt, ap);
	va_end(ap);
	kcp->writelog(line, kcp, kcp->user);
}

static int ikcp_canlog(const ikcpcb *kcp, int mask)
{
	return (kcp->logmask & mask) != 0 && kcp->writelog != NULL;
}

/* Debug dump to stdout of each segment's sn and ts modulo 10000, in list order. */
void ikcp_qprint(const char *name, const struct ILISTHEAD *head)
{
	const struct ILISTHEAD *p;
	printf("<%s>: [", name);
	for (p = head->next; p != head; p = p->next) {
		const ikcpseg *seg = ILIST_ENTRY(p, const ikcpseg, node);
		printf("(%lu %d)", (unsigned long)seg->sn, (int)(seg->ts % 10000));
		if (p->next != head) printf(",");
	}
	printf("]\n");
}

/*---------------------------------------------------------------------*/
/* create and release                                                   */
/*---------------------------------------------------------------------*/
ikcpcb *ikcp_create(uint32_t conv, void *user)
{
	ikcpcb *kcp = (ikcpcb *)imem_alloc(sizeof(ikcpcb));
	if (kcp == NULL) return NULL;
	memset(kcp, 0, sizeof(ikcpcb));
	kcp->conv = conv;
	kcp->user = user;
	kcp->mtu = IKCP_MTU_DEF;
	kcp->mss = kcp->mtu - IKCP_OVERHEAD;
	/* The work buffer is three times mtu plus header. ikcp_flush outputs it before any segment
	   would take it past mtu. */
	kcp->buffer = (char *)imem_alloc((size_t)(kcp->mtu + IKCP_OVERHEAD) * 3);
	if (kcp->buffer == NULL) {
		imem_free(kcp);
		return NULL;
	}
	kcp->ssthresh = IKCP_THRESH_INIT;
	kcp->rx_rto = IKCP_RTO_DEF;
	kcp->rx_minrto = IKCP_RTO_MIN;
	kcp->snd_wnd = IKCP_WND_SND;
	kcp->rcv_wnd = IKCP_WND_RCV;
	kcp->rmt_wnd = IKCP_WND_RCV;
	kcp->interval = IKCP_INTERVAL;
	/* updated stays 0 until the first ikcp_update, which restarts ts_flush from the caller's
	   clock. */
	kcp->ts_flush = IKCP_INTERVAL;
	kcp->dead_link = IKCP_DEADLINK;
	kcp->fastlimit = IKCP_FASTACK_LIMIT;
	ILIST_INIT(&kcp->snd_queue);
	ILIST_INIT(&kcp->rcv_queue);
	ILIST_INIT(&kcp->snd_buf);
	ILIST_INIT(&kcp->rcv_buf);
	/* acklist holds pairs of sn and echoed ts, with ackcount the number of pairs. */
	iv_init(&kcp->acklist, NULL);
	return kcp;
}

static void ikcp_free_queue(struct ILISTHEAD *head)
{
	while (!ILIST_IS_EMPTY(head)) {
		ikcpseg *seg = IKCP_SEG(head->next);
		ikcp_list_del(&seg->node);
		ikcp_segment_delete(seg);
	}
}

/* Frees every queued segment, the ack list and the buffer; kcp must not be used afterwards. */
void ikcp_release(ikcpcb *kcp)
{
	IKCP_ASSERT(kcp);
	ikcp_free_queue(&kcp->snd_buf);
	ikcp_free_queue(&kcp->rcv_buf);
	ikcp_free_queue(&kcp->snd_queue);
	ikcp_free_queue(&kcp->rcv_queue);
	iv_destroy(&kcp->acklist);
	imem_free(kcp->buffer);
	imem_free(kcp);
}

/* Must be set before anything is flushed, since ikcp_output asserts an output callback. */
void ikcp_setoutput(ikcpcb *kcp, int (*output)(const char *buf, int len, ikcpcb *kcp, void *user))
{
	kcp->output = output;
}

int ikcp_output(ikcpcb *kcp, const void *data, int size)
{
	IKCP_ASSERT(kcp);
	IKCP_ASSERT(kcp->output);
	ikcp_log(kcp, IKCP_LOG_OUTPUT, "[RO] %ld bytes", (long)size);
	/* An empty or negative size is logged but never passed to the callback. */
	if (size <= 0) return 0;
	return kcp->output((const char *)data, size, kcp, kcp->user);
}

/*---------------------------------------------------------------------*/
/* user side: receive and send                                          */
/*---------------------------------------------------------------------*/
int ikcp_peeksize(const ikcpcb *kcp)
{
	const struct ILISTHEAD *p;
	const ikcpseg *seg;
	int length = 0;
	IKCP_ASSERT(kcp);
	if (ILIST_IS_EMPTY(&kcp->rcv_queue)) return -1;
	seg = ILIST_ENTRY(kcp->rcv_queue.next, const ikcpseg, node);
	if (seg->frg == 0) return (int)seg->len;
	if (kcp->nrcv_que < seg->frg + 1) return -1;
	for (p = kcp->rcv_queue.next; p != &kcp->rcv_queue; p = p->next) {
		seg = ILIST_ENTRY(p, const ikcpseg, node);
		length += (int)seg->len;
		if (seg->frg == 0) break;
	}
	return length;
}

/* moves in-order segments from rcv_buf to rcv_queue while it has room */
static void ikcp_move_ready(ikcpcb *kcp)
{
	/* Only the segment whose sn equals rcv_nxt may move, so rcv_queue stays gap-free and in order.
	   Moving stops once rcv_wnd segments are queued. */
	while (!ILIST_IS_EMPTY(&kcp->rcv_buf)) {
		ikcpseg *seg = IKCP_SEG(kcp->rcv_buf.next);
		if (seg->sn != kcp->rcv_nxt || kcp->nrcv_que >= kcp->rcv_wnd) break;
		ikcp_list_del(&seg->node);
		kcp->nrcv_buf--;
		ikcp_list_add_tail(&seg->node, &kcp->rcv_queue);
		kcp->nrcv_que++;
		kcp->rcv_nxt++;
	}
}

/* Copies the first complete message into buffer and removes it. A negative len peeks with a buffer
   of -len bytes and keeps the segments. A NULL buffer only measures. Returns -1 when empty, -2
   when the message is incomplete and -3 when the buffer is too small. */
int ikcp_recv(ikcpcb *kcp, char *buffer, int len)
{
	struct ILISTHEAD *p;
	int ispeek = (len < 0) ? 1 : 0;
	int peeksize;
	int recover = 0;
	ikcpseg *seg;
	IKCP_ASSERT(kcp);

	if (ILIST_IS_EMPTY(&kcp->rcv_queue)) return -1;
	if (len < 0) len = -len;
	peeksize = ikcp_peeksize(kcp);
	if (peeksize < 0) return -2;
	if (peeksize > len) return -3;
	/* Notes whether the queue was full before this read, which is the case where the window must
	   be announced again. */
	if (kcp->nrcv_que >= kcp->rcv_wnd) recover = 1;

	/* merge the fragments */
	for (len = 0, p = kcp->rcv_queue.next; p != &kcp->rcv_queue;) {
		uint32_t fragment;
		seg = IKCP_SEG(p);
		p = p->next;
		if (buffer != NULL) {
			memcpy(buffer, seg->data, seg->len);
			buffer += seg->len;
		}
		len += (int)seg->len;
		fragment = seg->frg;
		ikcp_log(kcp, IKCP_LOG_RECV, "recv sn=%lu", (unsigned long)seg->sn);
		if (!ispeek) {
			ikcp_list_del(&seg->node);
			ikcp_segment_delete(seg);
			kcp->nrcv_que--;
		}
		if (fragment == 0) break;
	}
	IKCP_ASSERT(len == peeksize);

	/* Reading freed queue room, so segments waiting in rcv_buf can now move across. */
	ikcp_move_ready(kcp);

	/* the queue had been full: the peer may be probing a zero window */
	if (kcp->nrcv_que < kcp->rcv_wnd && recover) kcp->probe |= IKCP_ASK_TELL;
	return len;
}

/* Splits len bytes into segments of at most mss bytes. For example, with mss 1000 and len 2500
   there are 3 segments of 1000, 1000 and 500 bytes, with frg 2, 1, 0 in message mode and all 0 in
   stream mode. Returns 0, -1 for a negative len, or -2 when too many fragments are needed or
   memory runs out. */
int ikcp_send(ikcpcb *kcp, const char *buffer, int len)
{
	ikcpseg *seg;
	int count, i;
	IKCP_ASSERT(kcp);
	IKCP_ASSERT(kcp->mss > 0);
	if (len < 0) return -1;

	/* stream mode: fill the last queued segment first */
	if (kcp->stream != 0 && !ILIST_IS_EMPTY(&kcp->snd_queue)) {
		/* A segment's data size is fixed when it is allocated, so the last segment is replaced by
		   a larger copy. nsnd_que is unchanged because one segment replaces one. */
		ikcpseg *old = IKCP_SEG(kcp->snd_queue.prev);
		if (old->len < kcp->mss) {
			int capacity = (int)(kcp->mss - old->len);
			int extend = (len < capacity) ? len : capacity;
			seg = ikcp_segment_new(old->len + (uint32_t)extend);
			if (seg == NULL) return -2;
			ikcp_list_add_tail(&seg->node, &kcp->snd_queue);
			memcpy(seg->data, old->data, old->len);
			if (buffer != NULL && extend > 0) {
				memcpy(seg->data + old->len, buffer, (size_t)extend);
				buffer += extend;
			} else if (extend > 0) {
				memset(seg->data + old->len, 0, (size_t)extend); /* never send stale heap */
			}
			seg->len = old->len + (uint32_t)extend;
			seg->frg = 0;
			len -= extend;
			ikcp_list_del(&old->node);
			ikcp_segment_delete(old);
			/* The whole input fitted into the topped-up segment. */
			if (len == 0) return 0;
		}
	}

	/* A zero length still queues one empty segment. */
	if (len <= (int)kcp->mss)
		count = 1;
	else
		count = (int)((len + (int)kcp->mss - 1) / (int)kcp->mss);
	if (count > IKCP_FRAGMENTS_MAX) return -2;

	for (i = 0; i < count; i++) {
		int size = len > (int)kcp->mss ? (int)kcp->mss : len;
		seg = ikcp_segment_new((uint32_t)size);
		if (seg == NULL) return -2;
		if (buffer != NULL && size > 0)
			memcpy(seg->data, buffer, (size_t)size);
		else if (size > 0)
			memset(seg->data, 0, (size_t)size); /* never send stale heap */
		seg->len = (uint32_t)size;
		seg->frg = (kcp->stream == 0) ? (uint32_t)(count - i - 1) : 0;
		ikcp_list_add_tail(&seg->node, &kcp->snd_queue);
		kcp->nsnd_que++;
		if (buffer != NULL) buffer += size;
		len -= size;
	}
	return 0;
}

/*---------------------------------------------------------------------*/
/* input                                                                */
/*---------------------------------------------------------------------*/
/* 64-bit steps: a peer's echoed ts may make rtt as large as 2^31 - 1 */
static void ikcp_update_ack(ikcpcb *kcp, int32_t rtt)
{
	int64_t rto, var4;
	if (kcp->rx_srtt == 0) {
		kcp->rx_srtt = rtt;
		kcp->rx_rttval = rtt / 2;
	} else {
		int64_t delta = (int64_t)rtt - kcp->rx_srtt;
		int64_t srtt;
		if (delta < 0) delta = -delta;
		kcp->rx_rttval = (int32_t)((3 * (int64_t)kcp->rx_rttval + delta) / 4);
		srtt = (7 * (int64_t)kcp->rx_srtt + rtt) / 8;
		kcp->rx_srtt = (int32_t)(srtt < 1 ? 1 : srtt);
	}
	var4 = 4 * (int64_t)kcp->rx_rttval;
	rto = kcp->rx_srtt + (var4 > 1 ? var4 : 1);
	if (rto > IKCP_RTO_MAX) rto = IKCP_RTO_MAX;
	kcp->rx_rto = ikcp_bound(kcp->rx_minrto, (int32_t)rto, IKCP_RTO_MAX);
}

/* snd_una becomes the oldest unacknowledged sn, or snd_nxt when nothing is in flight. */
static void ikcp_shrink_buf(ikcpcb *kcp)
{
	if (!ILIST_IS_EMPTY(&kcp->snd_buf))
		kcp->snd_una = IKCP_SEG(kcp->snd_buf.next)->sn;
	else
		kcp->snd_una = kcp->snd_nxt;
}

/* removes the acknowledged segment; every segment sent before it (or every
 * segment, when it is gone already) counts one more fast acknowledgement */
static void ikcp_parse_ack(ikcpcb *kcp, uint32_t sn)
{
	struct ILISTHEAD *p, *next;
	ikcpseg *found = NULL;
	/* snd_buf is in sn order because ikcp_flush appends new segments with rising sn. */
	for (p = kcp->snd_buf.next; p != &kcp->snd_buf; p = p->next) {
		if (IKCP_SEG(p)->sn == sn) {
			found = IKCP_SEG(p);
			break;
		}
	}
	for (p = kcp->snd_buf.next; p != &kcp->snd_buf; p = next) {
		ikcpseg *seg = IKCP_SEG(p);
		next = p->next;
		if (seg == found) break;
		seg->fastack++;
	}
	if (found != NULL) {
		ikcp_list_del(&found->node);
		ikcp_segment_delete(found);
		kcp->nsnd_buf--;
	}
}

/* una is cumulative: every sn before it was received, so those segments leave snd_buf from the
   front. */
static void ikcp_parse_una(ikcpcb *kcp, uint32_t una)
{
	while (!ILIST_IS_EMPTY(&kcp->snd_buf)) {
		ikcpseg *seg = IKCP_SEG(kcp->snd_buf.next);
		/* Wrap-safe: with una 3, a segment with sn 0xFFFFFFFF has a difference of 4 and is
		   removed. */
		if (ikcp_diff(una, seg->sn) <= 0) break;
		ikcp_list_del(&seg->node);
		ikcp_segment_delete(seg);
		kcp->nsnd_buf--;
	}
}

static void ikcp_flush_acks(ikcpcb *kcp);

/* the list is flushed early once it holds two receive windows of pairs, so
 * a flood of pushes between two updates cannot grow it without bound */
static void ikcp_ack_push(ikcpcb *kcp, uint32_t sn, uint32_t ts)
{
	uint32_t pair[2];
	uint32_t limit = 2 * kcp->rcv_wnd;
	if (kcp->ackcount >= limit) {
		if (kcp->output == NULL) return;
		ikcp_flush_acks(kcp);
	}
	pair[0] = sn;
	pair[1] = ts;
	/* When the push fails, the pair is dropped and ackcount stays equal to the number of pairs
	   stored. */
	if (iv_push(&kcp->acklist, pair, sizeof(pair)) != 0) return;
	kcp->ackcount++;
}

/* Takes ownership of newseg. It is deleted when outside the window rcv_nxt to rcv_nxt + rcv_wnd -
   1, or when its sn is already buffered. */
static void ikcp_parse_data(ikcpcb *kcp, ikcpseg *newseg)
{
	struct ILISTHEAD *p, *prev;
	uint32_t sn = newseg->sn;
	int repeat = 0;

	if (ikcp_diff(sn, kcp->rcv_nxt + kcp->rcv_wnd) >= 0 || ikcp_diff(sn, kcp->rcv_nxt) < 0) {
		ikcp_segment_delete(newseg);
		return;
	}
	/* rcv_buf is kept in sn order: find the place from the back */
	for (p = kcp->rcv_buf.prev; p != &kcp->rcv_buf; p = prev) {
		ikcpseg *seg = IKCP_SEG(p);
		prev = p->prev;
		if (seg->sn == sn) {
			repeat = 1;
			break;
		}
		if (ikcp_diff(sn, seg->sn) > 0) break;
	}
	if (repeat) {
		ikcp_segment_delete(newseg);
	} else {
		/* p is the last segment with a smaller sn, or the head when every buffered sn is larger,
		   so inserting after it keeps the order. */
		ikcp_list_add_after(&newseg->node, p);
		kcp->nrcv_buf++;
	}
	ikcp_move_ready(kcp);
}

/* One datagram may hold several segments in a row. Returns 0, -1 for NULL, short or foreign-conv
   input, -2 when a payload length overruns the data, and -3 for an unknown command. Segments read
   before an error stay applied. */
int ikcp_input(ikcpcb *kcp, const char *data, long size)
{
	uint32_t prev_una;
	IKCP_ASSERT(kcp);
	prev_una = kcp->snd_una;

	if (data == NULL || size < IKCP_OVERHEAD) return -1;
	ikcp_log(kcp, IKCP_LOG_INPUT, "[RI] %d bytes", (int)size);

	while (size >= IKCP_OVERHEAD) {
		uint32_t conv, cmd, frg, wnd, ts, sn, una, len;
		ikcpseg *seg;

		data = ikcp_decode32u(data, &conv);
		if (conv != kcp->conv) return -1;
		data = ikcp_decode8u(data, &cmd);
		data = ikcp_decode8u(data, &frg);
		data = ikcp_decode16u(data, &wnd);
		data = ikcp_decode32u(data, &ts);
		data = ikcp_decode32u(data, &sn);
		data = ikcp_decode32u(data, &una);
		data = ikcp_decode32u(data, &len);
		size -= IKCP_OVERHEAD;

		/* size now counts the bytes after this header, and the payload must fit in them. */
		if ((unsigned long)size < (unsigned long)len) return -2;
		if (cmd != IKCP_CMD_PUSH && cmd != IKCP_CMD_ACK && cmd != IKCP_CMD_WASK && cmd != IKCP_CMD_WINS)
			return -3;

		/* Every segment, not only acknowledgements, carries the peer's free window and its
		   cumulative una. */
		kcp->rmt_wnd = wnd;
		ikcp_parse_una(kcp, una);
		ikcp_shrink_buf(kcp);

		if (cmd == IKCP_CMD_ACK) {
			/* ts is the sender's own send time echoed back, so current - ts is the round trip. A
			   time in the future gives no sample. */
			if (ikcp_diff(kcp->current, ts) >= 0) ikcp_update_ack(kcp, ikcp_diff(kcp->current, ts));
			ikcp_parse_ack(kcp, sn);
			ikcp_shrink_buf(kcp);
			if (ikcp_canlog(kcp, IKCP_LOG_IN_ACK) && ikcp_canlog(kcp, IKCP_LOG_IN_DATA))
				ikcp_log(kcp, IKCP_LOG_IN_ACK, "input ack: sn=%lu rtt=%ld rto=%ld", (unsigned long)sn,
				         (long)ikcp_diff(kcp->current, ts), (long)kcp->rx_rto);
		} else if (cmd == IKCP_CMD_PUSH) {
			ikcp_log(kcp, IKCP_LOG_IN_DATA, "input psh: sn=%lu ts=%lu", (unsigned long)sn, (unsigned long)ts);
			/* a message of more fragments than the receive window can hold
			 * would never complete and would stall the channel: refuse it */
			if (frg < kcp->rcv_wnd && ikcp_diff(sn, kcp->rcv_nxt + kcp->rcv_wnd) < 0) {
				ikcp_ack_push(kcp, sn, ts);
				if (ikcp_diff(sn, kcp->rcv_nxt) >= 0) {
					seg = ikcp_segment_new(len);
					if (seg != NULL) {
						seg->conv = conv;
						seg->cmd = cmd;
						seg->frg = frg;
						seg->wnd = wnd;
						seg->ts = ts;
						seg->sn = sn;
						seg->una = una;
						seg->len = len;
						if (len > 0) memcpy(seg->data, data, len);
						ikcp_parse_data(kcp, seg);
					}
				}
			}
		} else if (cmd == IKCP_CMD_WASK) {
			kcp->probe |= IKCP_ASK_TELL;
			ikcp_log(kcp, IKCP_LOG_IN_PROBE, "input probe");
		} else {
			ikcp_log(kcp, IKCP_LOG_IN_WINS, "input wins: %lu", (unsigned long)wnd);
		}

		/* Skips the payload to the next segment header. */
		data += len;
		size -= (long)len;
	}

	/* The window grows only when snd_una advanced and cwnd is below the peer's window. Below
	   ssthresh cwnd rises by one per input. Above it, incr rises by mss*mss/incr + mss/16, and
	   cwnd rises once incr reaches (cwnd+1)*mss. For example, with mss 1000 and cwnd 10, incr
	   moves from 10000 to 10162 and takes about six inputs to reach 11000. */
	if (ikcp_diff(kcp->snd_una, prev_una) > 0 && kcp->cwnd < kcp->rmt_wnd) {
		uint32_t mss = kcp->mss;
		if (kcp->cwnd < kcp->ssthresh) {
			kcp->cwnd++;
			kcp->incr += mss;
		} else {
			if (kcp->incr < mss) kcp->incr = mss;
			kcp->incr += (mss * mss) / kcp->incr + (mss / 16);
			if ((kcp->cwnd + 1) * mss <= kcp->incr) kcp->cwnd++;
		}
		if (kcp->cwnd > kcp->rmt_wnd) {
			kcp->cwnd = kcp->rmt_wnd;
			kcp->incr = kcp->rmt_wnd * mss;
		}
	}
	return 0;
}

/*---------------------------------------------------------------------*/
/* flush                                                                */
/*---------------------------------------------------------------------*/
static uint32_t ikcp_wnd_unused(const ikcpcb *kcp)
{
	/* The advertised window is the free room in rcv_queue, 0 when it is full. */
	return kcp->nrcv_que < kcp->rcv_wnd ? kcp->rcv_wnd - kcp->nrcv_que : 0;
}

/* packs the queued acknowledgements into the output buffer; returns the
 * write position, the caller outputs what is left */
static char *ikcp_pack_acks(ikcpcb *kcp, char *ptr)
{
	ikcpseg seg;
	uint32_t i;
	const uint32_t *pairs = (const uint32_t *)iv_data(&kcp->acklist);
	memset(&seg, 0, sizeof(seg));
	seg.conv = kcp->conv;
	seg.cmd = IKCP_CMD_ACK;
	seg.wnd = ikcp_wnd_unused(kcp);
	seg.una = kcp->rcv_nxt;
	for (i = 0; i < kcp->ackcount; i++) {
		if ((uint32_t)(ptr - kcp->buffer) + IKCP_OVERHEAD > kcp->mtu) {
			ikcp_output(kcp, kcp->buffer, (int)(ptr - kcp->buffer));
			ptr = kcp->buffer;
		}
		seg.sn = pairs[i * 2];
		seg.ts = pairs[i * 2 + 1];
		ptr = ikcp_encode_seg(ptr, &seg);
	}
	kcp->ackcount = 0;
	iv_resize(&kcp->acklist, 0);
	return ptr;
}

static void ikcp_flush_acks(ikcpcb *kcp)
{
	char *ptr = ikcp_pack_acks(kcp, kcp->buffer);
	if (ptr > kcp->buffer) ikcp_output(kcp, kcp->buffer, (int)(ptr - kcp->buffer));
}

/* Order of work: acknowledgements, then window probe and window tell, then admitting queued
   segments into snd_buf within the window, then sending new, timed-out and fast-resend segments,
   then outputting the rest and adjusting ssthresh and cwnd. Does nothing before the first
   ikcp_update. */
void ikcp_flush(ikcpcb *kcp)
{
	uint32_t current = kcp->current;
	char *buffer = kcp->buffer;
	char *ptr = buffer;
	struct ILISTHEAD *p;
	uint32_t resent, cwnd, rtomin;
	int change = 0, lost = 0;
	ikcpseg seg;

	if (kcp->updated == 0) return;

	memset(&seg, 0, sizeof(seg));
	seg.conv = kcp->conv;
	seg.cmd = IKCP_CMD_ACK;
	seg.wnd = ikcp_wnd_unused(kcp);
	seg.una = kcp->rcv_nxt;

	ptr = ikcp_pack_acks(kcp, ptr);

	/* probe the window while the peer announces none */
	if (kcp->rmt_wnd == 0) {
		if (kcp->probe_wait == 0) {
			kcp->probe_wait = IKCP_PROBE_INIT;
			kcp->ts_probe = current + kcp->probe_wait;
		} else if (ikcp_diff(current, kcp->ts_probe) >= 0) {
			if (kcp->probe_wait < IKCP_PROBE_INIT) kcp->probe_wait = IKCP_PROBE_INIT;
			kcp->probe_wait += kcp->probe_wait / 2;
			if (kcp->probe_wait > IKCP_PROBE_LIMIT) kcp->probe_wait = IKCP_PROBE_LIMIT;
			kcp->ts_probe = current + kcp->probe_wait;
			kcp->probe |= IKCP_ASK_SEND;
		}
	} else {
		kcp->ts_probe = 0;
		kcp->probe_wait = 0;
	}

	if (kcp->probe & IKCP_ASK_SEND) {
		seg.cmd = IKCP_CMD_WASK;
		if ((uint32_t)(ptr - buffer) + IKCP_OVERHEAD > kcp->mtu) {
			ikcp_output(kcp, buffer, (int)(ptr - buffer));
			ptr = buffer;
		}
		ptr = ikcp_encode_seg(ptr, &seg);
	}
	if (kcp->probe & IKCP_ASK_TELL) {
		seg.cmd = IKCP_CMD_WINS;
		if ((uint32_t)(ptr - buffer) + IKCP_OVERHEAD > kcp->mtu) {
			ikcp_output(kcp, buffer, (int)(ptr - buffer));
			ptr = buffer;
		}
		ptr = ikcp_encode_seg(ptr, &seg);
	}
	/* Probe requests are cleared once they have been written. */
	kcp->probe = 0;

	/* The send window is the smallest of snd_wnd, the peer's window and, unless nocwnd is set,
	   cwnd. */
	cwnd = ikcp_min(kcp->snd_wnd, kcp->rmt_wnd);
	if (kcp->nocwnd == 0) cwnd = ikcp_min(kcp->cwnd, cwnd);

	/* admit queued segments into the send window */
	while (ikcp_diff(kcp->snd_nxt, kcp->snd_una + cwnd) < 0) {
		ikcpseg *newseg;
		if (ILIST_IS_EMPTY(&kcp->snd_queue)) break;
		newseg = IKCP_SEG(kcp->snd_queue.next);
		ikcp_list_del(&newseg->node);
		ikcp_list_add_tail(&newseg->node, &kcp->snd_buf);
		kcp->nsnd_que--;
		kcp->nsnd_buf++;
		newseg->conv = kcp->conv;
		newseg->cmd = IKCP_CMD_PUSH;
		newseg->wnd = seg.wnd;
		newseg->ts = current;
		newseg->sn = kcp->snd_nxt++;
		newseg->una = kcp->rcv_nxt;
		newseg->resendts = current;
		newseg->rto = (uint32_t)kcp->rx_rto;
		newseg->fastack = 0;
		newseg->xmit = 0;
	}

	/* fastresend 0 puts the threshold out of reach, which turns fast resend off. */
	resent = (kcp->fastresend > 0) ? (uint32_t)kcp->fastresend : 0xffffffffu;
	/* In normal mode a first send waits an extra rx_rto / 8 before its resend: with rx_rto 200 the
	   resend is due at current + 225. */
	rtomin = (kcp->nodelay == 0) ? (uint32_t)(kcp->rx_rto >> 3) : 0;

	for (p = kcp->snd_buf.next; p != &kcp->snd_buf; p = p->next) {
		ikcpseg *segment = IKCP_SEG(p);
		int needsend = 0;
		if (segment->xmit == 0) {
			needsend = 1;
			segment->xmit++;
			segment->rto = (uint32_t)kcp->rx_rto;
			segment->resendts = current + segment->rto + rtomin;
		} else if (ikcp_diff(current, segment->resendts) >= 0) {
			needsend = 1;
			segment->xmit++;
			kcp->xmit++;
			if (kcp->nodelay == 0)
				segment->rto += (uint32_t)kcp->rx_rto;
			else
				segment->rto += (uint32_t)kcp->rx_rto / 2;
			segment->resendts = current + segment->rto;
			lost = 1;
		} else if (segment->fastack >= resent) {
			if ((int)segment->xmit <= kcp->fastlimit || kcp->fastlimit <= 0) {
				needsend = 1;
				segment->xmit++;
				segment->fastack = 0;
				segment->resendts = current + segment->rto;
				change++;
			}
		}

		if (needsend) {
			uint32_t need;
			segment->ts = current;
			segment->wnd = seg.wnd;
			segment->una = kcp->rcv_nxt;
			need = IKCP_OVERHEAD + segment->len;
			if ((uint32_t)(ptr - buffer) + need > kcp->mtu) {
				ikcp_output(kcp, buffer, (int)(ptr - buffer));
				ptr = buffer;
			}
			ptr = ikcp_encode_seg(ptr, segment);
			if (segment->len > 0) {
				memcpy(ptr, segment->data, segment->len);
				ptr += segment->len;
			}
			/* Once any segment has been sent dead_link times the link is marked dead with state
			   -1; nothing here clears it. */
			if (segment->xmit >= kcp->dead_link) kcp->state = -1;
		}
	}

	if (ptr > buffer) ikcp_output(kcp, buffer, (int)(ptr - buffer));

	/* After a fast resend, ssthresh becomes half the segments in flight (at least
	   IKCP_THRESH_MIN), and cwnd becomes ssthresh plus the resend threshold. */
	if (change) {
		uint32_t inflight = kcp->snd_nxt - kcp->snd_una;
		kcp->ssthresh = inflight / 2;
		if (kcp->ssthresh < IKCP_THRESH_MIN) kcp->ssthresh = IKCP_THRESH_MIN;
		kcp->cwnd = kcp->ssthresh + resent;
		kcp->incr = kcp->cwnd * kcp->mss;
	}
	/* After a timeout, ssthresh becomes half the window used in this flush and cwnd restarts at 1. */
	if (lost) {
		kcp->ssthresh = cwnd / 2;
		if (kcp->ssthresh < IKCP_THRESH_MIN) kcp->ssthresh = IKCP_THRESH_MIN;
		kcp->cwnd = 1;
		kcp->incr = kcp->mss;
	}
	if (kcp->cwnd < 1) {
		kcp->cwnd = 1;
		kcp->incr = kcp->mss;
	}
}

/*---------------------------------------------------------------------*/
/* clock                                                                */
/*---------------------------------------------------------------------*/
void ikcp_update(ikcpcb *kcp, uint32_t current)
{
	int32_t slap;
	kcp->current = current;
	if (kcp->updated == 0) {
		kcp->updated = 1;
		kcp->ts_flush = current;
	}
	slap = ikcp_diff(current, kcp->ts_flush);
	if (slap >= 10000 || slap <= -10000) {
		kcp->ts_flush = current;
		slap = 0;
	}
	if (slap >= 0) {
		kcp->ts_flush += kcp->interval;
		if (ikcp_diff(current, kcp->ts_flush) >= 0) kcp->ts_flush = current + kcp->interval;
		ikcp_flush(kcp);
	}
}

/* Returns when ikcp_update is next needed: current when a flush or a resend is already due,
   otherwise the nearer of the next flush and the earliest resendts, at most interval ahead. For
   example, with a flush in 40 and a resend in 15, it returns current + 15. */
uint32_t ikcp_check(const ikcpcb *kcp, uint32_t current)
{
	uint32_t ts_flush = kcp->ts_flush;
	int32_t tm_flush, tm_packet = 0x7fffffff;
	uint32_t minimal;
	const struct ILISTHEAD *p;

	if (kcp->updated == 0) return current;
	if (ikcp_diff(current, ts_flush) >= 10000 || ikcp_diff(current, ts_flush) <= -10000) ts_flush = current;
	if (ikcp_diff(current, ts_flush) >= 0) return current;
	tm_flush = ikcp_diff(ts_flush, current);

	for (p = kcp->snd_buf.next; p != &kcp->snd_buf; p = p->next) {
		const ikcpseg *seg = ILIST_ENTRY(p, const ikcpseg, node);
		int32_t diff = ikcp_diff(seg->resendts, current);
		if (diff <= 0) return current;
		if (diff < tm_packet) tm_packet = diff;
	}
	minimal = (uint32_t)(tm_packet < tm_flush ? tm_packet : tm_flush);
	if (minimal >= kcp->interval) minimal = kcp->interval;
	return current + minimal;
}

/*---------------------------------------------------------------------*/
/* settings                                                             */
/*---------------------------------------------------------------------*/
int ikcp_setmtu(ikcpcb *kcp, int mtu)
{
	char *buffer;
	/* The new buffer is allocated before the old one is freed, so a failure leaves the old mtu in
	   place. Segments already queued keep their old sizes. */
	if (mtu < 50 || mtu < (int)IKCP_OVERHEAD) return -1;
	buffer = (char *)imem_alloc((size_t)(mtu + IKCP_OVERHEAD) * 3);
	if (buffer == NULL) return -2;
	kcp->mtu = (uint32_t)mtu;
	kcp->mss = kcp->mtu - IKCP_OVERHEAD;
	imem_free(kcp->buffer);
	kcp->buffer = buffer;
	return 0;
}

int ikcp_interval(ikcpcb *kcp, int interval)
{
	/* Clamped to 10..5000, so 0 becomes 10. */
	kcp->interval = (uint32_t)ikcp_bound(10, interval, 5000);
	return 0;
}

/* A negative argument leaves its setting unchanged. nodelay also switches the minimum rto between
   IKCP_RTO_NDL and IKCP_RTO_MIN. */
int ikcp_nodelay(ikcpcb *kcp, int nodelay, int interval, int resend, int nc)
{
	if (nodelay >= 0) {
		kcp->nodelay = (uint32_t)nodelay;
		kcp->rx_minrto = nodelay ? IKCP_RTO_NDL : IKCP_RTO_MIN;
	}
	if (interval >= 0) kcp->interval = (uint32_t)ikcp_bound(10, interval, 5000);
	if (resend >= 0) kcp->fastresend = resend;
	if (nc >= 0) kcp->nocwnd = nc;
	return 0;
}

int ikcp_wndsize(ikcpcb *kcp, int sndwnd, int rcvwnd)
{
	if (kcp == NULL) return -1;
	if (sndwnd > 0) kcp->snd_wnd = (uint32_t)sndwnd;
	/* A value of 0 or less leaves a window unchanged, and the receive window never drops below
	   IKCP_WND_RCV. */
	if (rcvwnd > 0) kcp->rcv_wnd = ikcp_max((uint32_t)rcvwnd, IKCP_WND_RCV);
	return 0;
}

/* Counts segments still queued plus those sent but not yet acknowledged. */
int ikcp_waitsnd(const ikcpcb *kcp) { return (int)(kcp->nsnd_buf + kcp->nsnd_que); }
