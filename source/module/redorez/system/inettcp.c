/* itcp: reliable byte stream over datagrams, see inettcp.h. */
#include "system/inettcp.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "system/iassert.h"

/* Runs a TCP-like reliable, ordered byte stream over a datagram path: the caller passes each
   arriving datagram to itcp_input, gets outgoing ones through the output callback, and calls
   itcp_update with a rising clock, using itcp_check for the wait until the next timer. Each
   datagram has a 24-byte big-endian header (conversation, sequence, acknowledgement, 24-bit
   window, flags, two timestamps), then data. Outgoing bytes sit in the ring sbuf from snd_una on,
   described by slist ranges. Incoming ones go to rbuf, with in-order bytes counted by rlen and
   early ones listed in rlist. A control byte with the CTL flag opens the connection. */
#define ITCP_ASSERT(expr) ((expr) ? (void)0 : IASSERT_FAIL("redorez/system/inettcp", #expr))

#define ITCP_MTU_DEF 1400
#define ITCP_BUF_DEF 8192
/* Initial retransmission timeout and the backoff cap outside TCP_ESTAB. RTO values use the units
   of the clock passed to itcp_update. */
#define ITCP_RTO_INIT 3000
#define ITCP_RTO_MIN 250
#define ITCP_RTO_MAX 60000
#define ITCP_ACK_DELAY 500
/* Transmissions allowed per record before the connection is aborted: 15 once established and 30 in
   any other state. */
#define ITCP_RETRY_ESTAB 15
#define ITCP_RETRY_OTHER 30
/* Zero-window probing gives up when nothing has been received for longer than this. */
#define ITCP_PROBE_SILENCE 14999
/* Keepalive sends an empty packet after 20000 idle, or after 30000 when the last traffic was our
   own, and closes after 90000 with nothing received. */
#define ITCP_IDLE_PING 20000
#define ITCP_IDLE_ACK 30000
#define ITCP_IDLE_TIMEOUT 90000
/* Largest window the 24-bit field can carry: byte 12 holds the top 8 bits and bytes 14-15 the low
   16. */
#define ITCP_WINDOW_MAX 0xffffffL

/* acknowledgement kinds of a reply */
#define ITCP_ACK_NONE 0
/* sflag values of itcp_send_newdata: DELAYED arms the t_ack timer, or answers at once when one is
   already pending; IMMEDIATE always answers at once. */
#define ITCP_ACK_DELAYED 1
#define ITCP_ACK_IMMEDIATE 2

/* Signed distance between wrapping 32-bit sequence numbers or times. For example, later 5 and
   earlier 0xFFFFFFFE give 7, so comparisons hold across the wrap while the values stay under 2^31
   apart. */
static inline int32_t itcp_diff(uint32_t later, uint32_t earlier) { return (int32_t)(later - earlier); }

/*---------------------------------------------------------------------*/
/* big-endian field copies                                              */
/*---------------------------------------------------------------------*/
static void itcp_put32(char *p, uint32_t v)
{
	/* Fields are written most significant byte first, whatever the host order. */
	unsigned char *u = (unsigned char *)p;
	u[0] = (unsigned char)(v >> 24);
	u[1] = (unsigned char)(v >> 16);
	u[2] = (unsigned char)(v >> 8);
	u[3] = (unsigned char)v;
}

static void itcp_put16(char *p, uint32_t v)
{
	unsigned char *u = (unsigned char *)p;
	u[0] = (unsigned char)(v >> 8);
	u[1] = (unsigned char)v;
}

static uint32_t itcp_get32(const char *p)
{
	const unsigned char *u = (const unsigned char *)p;
	return ((uint32_t)u[0] << 24) | ((uint32_t)u[1] << 16) | ((uint32_t)u[2] << 8) | u[3];
}

static uint32_t itcp_get16(const char *p)
{
	const unsigned char *u = (const unsigned char *)p;
	return ((uint32_t)u[0] << 8) | u[1];
}

/*---------------------------------------------------------------------*/
/* lists                                                                */
/*---------------------------------------------------------------------*/
static void itcp_list_add_tail(struct ILISTHEAD *node, struct ILISTHEAD *head)
{
	/* Circular doubly linked lists with a sentinel head. add_tail inserts just before the node it
	   is given, which appends when that node is a head. */
	node->prev = head->prev;
	node->next = head;
	head->prev->next = node;
	head->prev = node;
}

static void itcp_list_add_after(struct ILISTHEAD *node, struct ILISTHEAD *pos)
{
	node->prev = pos;
	node->next = pos->next;
	pos->next->prev = node;
	pos->next = node;
}

static void itcp_list_del(struct ILISTHEAD *node)
{
	node->prev->next = node->next;
	node->next->prev = node->prev;
	/* A removed node points to itself, so it is again a valid empty list. */
	node->next = node->prev = node;
}

#define ITCP_SEG(ptr) ILIST_ENTRY(ptr, itcpseg, head)

/*---------------------------------------------------------------------*/
/* segment records: a guard word sits behind each one                   */
/*---------------------------------------------------------------------*/
static itcpseg *itcp_seg_new(itcpcb *tcp)
{
	/* Records come from the pool first. Only a fresh allocation gets the guard word written; a
	   pooled record keeps its own, because the memset clears just sizeof(itcpseg). Returns NULL if
	   allocation fails. */
	itcpseg *seg;
	long guard = ITCP_SEGMENT_GUARD;
	if (!ILIST_IS_EMPTY(&tcp->pool)) {
		seg = ITCP_SEG(tcp->pool.next);
		itcp_list_del(&seg->head);
		tcp->npool--;
	} else {
		char *lptr = (char *)imem_alloc(sizeof(itcpseg) + sizeof(long));
		if (lptr == NULL) return NULL;
		memcpy(lptr + sizeof(itcpseg), &guard, sizeof(long));
		seg = (itcpseg *)lptr;
	}
	memset(seg, 0, sizeof(itcpseg));
	ILIST_INIT(&seg->head);
	return seg;
}

static void itcp_seg_check(const itcpseg *seg)
{
	/* Checks the guard word behind a record, catching writes past its end and records not made by
	   itcp_seg_new; a mismatch goes to IASSERT_FAIL. */
	const char *lptr = (const char *)seg;
	const size_t size = sizeof(itcpseg);
	long guard;
	memcpy(&guard, lptr + size, sizeof(long)); /* may sit unaligned */
	if (guard != ITCP_SEGMENT_GUARD)
		IASSERT_FAIL("redorez/system/inettcp", "*(long*)(lptr + size) == 0x11223344");
}

static void itcp_seg_free(itcpcb *tcp, itcpseg *seg)
{
	/* With tcp NULL, or with the pool at ITCP_POOL_MAX, the memory goes back through imem_free. */
	itcp_seg_check(seg);
	if (tcp != NULL && tcp->npool < ITCP_POOL_MAX) {
		itcp_list_add_tail(&seg->head, &tcp->pool);
		tcp->npool++;
	} else {
		imem_free(seg);
	}
}

static void itcp_free_list(itcpcb *tcp, struct ILISTHEAD *head, int keep)
{
	/* With keep 0 every record is freed; itcp_release also uses it to empty the pool itself. */
	while (!ILIST_IS_EMPTY(head)) {
		itcpseg *seg = ITCP_SEG(head->next);
		itcp_list_del(&seg->head);
		itcp_seg_free(keep ? tcp : NULL, seg);
	}
}

/*---------------------------------------------------------------------*/
/* logging                                                              */
/*---------------------------------------------------------------------*/
void itcp_log(itcpcb *tcp, int mask, const char *fmt, ...)
{
	/* A message goes out only when its mask bit is in logmask and a writelog callback exists; the
	   text is cut to 1023 characters. */
	char line[1024];
	va_list ap;
	if ((tcp->logmask & mask) == 0 || tcp->writelog == NULL) return;
	va_start(ap, fmt);
	vsnprintf(line, sizeof(line), fmt, ap);
	va_end(ap);
	tcp->writelog(line, tcp, tcp->user);
}

/* Declared first so that GCC-compatible compilers check the format string against its arguments. */
static void itcp_log_always(itcpcb *tcp, const char *fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

/* Like itcp_log but ignores logmask; the dump functions use it. */
static void itcp_log_always(itcpcb *tcp, const char *fmt, ...)
{
	char line[1024];
	va_list ap;
	if (tcp->writelog == NULL) return;
	va_start(ap, fmt);
	vsnprintf(line, sizeof(line), fmt, ap);
	va_end(ap);
	tcp->writelog(line, tcp, tcp->user);
}

void itcp_dump_seg(itcpcb *tcp, const itcpseg *seg)
{
	itcp_log_always(tcp, "[%d] SEGOUT<seq=%d:%d, len=%d, xmit=%d, bctl=%d>", tcp->id, (int)seg->seq,
	                (int)(seg->seq + seg->len), (int)seg->len, seg->xmit, seg->bctl);
}

void itcp_dump_slist(itcpcb *tcp)
{
	const struct ILISTHEAD *p;
	int i = 0;
	itcp_log_always(tcp, "[%d] <slist total slen=%d>", tcp->id, (int)tcp->slen);
	for (p = tcp->slist.next; p != &tcp->slist; p = p->next, i++) {
		const itcpseg *seg = ILIST_ENTRY(p, const itcpseg, head);
		itcp_log_always(tcp, "[%d] SEGOUT %d: <seq=%d:%d, len=%d, xmit=%d, bctl=%d>", tcp->id, i,
		                (int)seg->seq, (int)(seg->seq + seg->len), (int)seg->len, seg->xmit, seg->bctl);
	}
	itcp_log_always(tcp, "[%d] </slist>", tcp->id);
}

/*---------------------------------------------------------------------*/
/* create and release                                                   */
/*---------------------------------------------------------------------*/
static int itcp_adjust_buffer(itcpcb *tcp)
{
	/* need is mtu plus the header, e.g. 1400 gives 1424. A buffer between need and twice need is
	   kept. Otherwise a new one of exactly need bytes replaces it without copying, and on failure
	   the old buffer stays and -1 returns. */
	long need = (long)tcp->mtu + ITCP_HEADER_SIZE;
	if (tcp->buffer == NULL || tcp->buffer_size < need || tcp->buffer_size > need * 2) {
		char *buffer = (char *)imem_alloc((size_t)need);
		if (buffer == NULL) return -1;
		if (tcp->buffer != NULL) imem_free(tcp->buffer);
		tcp->buffer = buffer;
		tcp->buffer_size = need;
	}
	return 0;
}

itcpcb *itcp_create(uint32_t conv, void *user)
{
	/* The rings get bufsize plus bufsize/256 bytes: 8192 + 32 = 8224 by default. */
	long cap = ITCP_BUF_DEF + ITCP_BUF_DEF / 256;
	itcpcb *tcp = (itcpcb *)imem_alloc(sizeof(itcpcb));
	if (tcp == NULL) return NULL;
	memset(tcp, 0, sizeof(itcpcb));
	tcp->conv = conv;
	tcp->user = user;
	/* Every connection starts listening. The side that calls itcp_connect moves to SYN_SENT, and
	   the other reacts to its control segment. */
	tcp->state = ITCP_LISTEN;
	tcp->bufsize = ITCP_BUF_DEF;
	tcp->sbuf_data = (char *)imem_alloc((size_t)cap);
	tcp->rbuf_data = (char *)imem_alloc((size_t)cap);
	tcp->mtu = ITCP_MTU_DEF;
	tcp->mss = tcp->mtu - ITCP_HEADER_SIZE;
	ILIST_INIT(&tcp->slist);
	ILIST_INIT(&tcp->rlist);
	ILIST_INIT(&tcp->pool);
	if (tcp->sbuf_data == NULL || tcp->rbuf_data == NULL || itcp_adjust_buffer(tcp) != 0) {
		if (tcp->sbuf_data) imem_free(tcp->sbuf_data);
		if (tcp->rbuf_data) imem_free(tcp->rbuf_data);
		if (tcp->buffer) imem_free(tcp->buffer);
		imem_free(tcp);
		return NULL;
	}
	iring_init(&tcp->sbuf, tcp->sbuf_data, cap);
	iring_init(&tcp->rbuf, tcp->rbuf_data, cap);
	tcp->rcv_wnd = ITCP_BUF_DEF;
	tcp->ssthresh = ITCP_BUF_DEF;
	/* The first congestion window is two segments: with mtu 1400 and the 24-byte header, 2 * 1376
	   = 2752 bytes. */
	tcp->cwnd = 2 * tcp->mss;
	tcp->rx_rto = ITCP_RTO_INIT;
	tcp->rx_minrto = ITCP_RTO_MIN;
	tcp->rx_rtt = ITCP_RTO_INIT;
	tcp->ack_delay = ITCP_ACK_DELAY;
	return tcp;
}

/* Frees everything without calling on_closed and without telling the peer. */
void itcp_release(itcpcb *tcp)
{
	ITCP_ASSERT((tcp));
	itcp_free_list(tcp, &tcp->slist, 0);
	itcp_free_list(tcp, &tcp->rlist, 0);
	itcp_free_list(tcp, &tcp->pool, 0);
	imem_free(tcp->sbuf_data);
	imem_free(tcp->rbuf_data);
	imem_free(tcp->buffer);
	imem_free(tcp);
}

int itcp_error(const itcpcb *tcp) { return tcp->errcode; }

/*---------------------------------------------------------------------*/
/* closing                                                              */
/*---------------------------------------------------------------------*/
static void itcp_closedown(itcpcb *tcp, int reason)
{
	/* slen, state and errcode are set before on_closed runs, so the callback already sees a closed
	   connection, and itcp_error returns reason. */
	tcp->slen = 0;
	tcp->state = ITCP_CLOSED;
	tcp->errcode = reason;
	itcp_log(tcp, ITCP_LOG_ERROR, "[%d] closed %d", tcp->id, reason);
	if (tcp->on_closed) tcp->on_closed(tcp, tcp->user, reason);
}

/*---------------------------------------------------------------------*/
/* sending                                                              */
/*---------------------------------------------------------------------*/
/* one segment from the output buffer, whose data (len bytes) is already
 * at offset 24; returns the output callback's result (-1 without one) */
static int itcp_packet(itcpcb *tcp, uint32_t seq, int flags, uint32_t len)
{
	uint32_t now = tcp->current;
	char *p = tcp->buffer;
	long wnd = tcp->rcv_wnd;
	int result;
	/* The announced window is rcv_wnd clamped to 0..0xffffff and split over bytes 12, 14 and 15. */
	if (wnd < 0) wnd = 0;
	if (wnd > ITCP_WINDOW_MAX) wnd = ITCP_WINDOW_MAX;
	/* TSFRESH marks a ts_recent taken within the last 10 time units. */
	if (itcp_diff(now, tcp->ts_recent_now) < 11) flags |= ITCP_FLAG_TSFRESH;

	itcp_put32(p, tcp->conv);
	itcp_put32(p + 4, seq);
	itcp_put32(p + 8, tcp->rcv_nxt);
	p[12] = (char)((wnd >> 16) & 0xff);
	p[13] = (char)flags;
	itcp_put16(p + 14, (uint32_t)(wnd & 0xffff));
	itcp_put32(p + 16, now);
	itcp_put32(p + 20, tcp->ts_recent);
	/* ts_lastack records the acknowledgement this packet carries; itcp_process echoes the
	   timestamp of the incoming segment that covers it. */
	tcp->ts_lastack = tcp->rcv_nxt;

	if (tcp->output == NULL) return -1;
	result = tcp->output(tcp->buffer, (int)(len + ITCP_HEADER_SIZE), tcp, tcp->user);
	/* Only a successful send clears a pending delayed ack and counts as traffic. lastsend moves
	   only for packets carrying data, which the idle restart and the zero-window probe time from. */
	if (result == ITCP_OUT_OK) {
		tcp->t_ack = 0;
		if (len > 0) tcp->lastsend = now;
		tcp->lasttraffic = now;
		tcp->outgoing = 1;
		itcp_log(tcp, ITCP_LOG_PACKET, "[%d] <-- <CONV=%lx FLG=%d SEQ=%lu:%lu (%d) ACK=%d WND=%d>", tcp->id,
		         (unsigned long)tcp->conv, flags, (unsigned long)seq, (unsigned long)(seq + len), (int)len,
		         (int)tcp->rcv_nxt, (int)wnd);
	}
	return result;
}

/* 0 sent, 1 would block, 2 failed */
static int itcp_send_seg(itcpcb *tcp, itcpseg *seg)
{
	uint32_t ntransmit;
	int result;
	/* Reaching the retry limit returns 2, and callers then abort the connection. */
	if (seg->xmit >= ((tcp->state == TCP_ESTAB) ? ITCP_RETRY_ESTAB : ITCP_RETRY_OTHER)) {
		itcp_log(tcp, ITCP_LOG_ERROR, "[%d] retry limited %d", tcp->id, seg->xmit);
		return 2;
	}
	/* A record longer than mss goes out as its first mss bytes; the rest is split off below. */
	ntransmit = seg->len < tcp->mss ? seg->len : tcp->mss;
	for (;;) {
		/* sbuf starts at snd_una, so a record's bytes sit at offset seq - snd_una, e.g. snd_una
		   1000 and seq 1500 read from offset 500. */
		result = (int)iring_get(&tcp->sbuf, (ilong)(seg->seq - tcp->snd_una), tcp->buffer + ITCP_HEADER_SIZE,
		                        (ilong)ntransmit);
		ITCP_ASSERT(result == (int)ntransmit);
		result = itcp_packet(tcp, seg->seq, seg->bctl ? ITCP_FLAG_CTL : 0, ntransmit);
		if (result == ITCP_OUT_OK) break;
		if (result == ITCP_OUT_BLOCK) {
			/* When output blocks with nothing in flight and no timer running, the timer is armed
			   at the minimum RTO so that itcp_update retries soon. */
			if (tcp->snd_nxt == tcp->snd_una && tcp->rto_base == 0) {
				tcp->rx_rto = ITCP_RTO_MIN;
				tcp->rto_base = tcp->current;
			}
			return 1;
		}
		if (result == ITCP_OUT_TOOLARGE) {
			/* shrink the path MTU until this segment fits */
			for (;;) {
				/* Each round cuts mtu to 80% (1400, 1120, 896, ...) until mss drops below the
				   bytes being sent. For example, 1376 bytes at mtu 1120 become 1096. An mtu below
				   25 or a buffer failure fails the segment. */
				tcp->mtu = tcp->mtu * 8 / 10;
				if (tcp->mtu < 25) return 2;
				if (itcp_adjust_buffer(tcp) != 0) return 2;
				tcp->mss = tcp->mtu - ITCP_HEADER_SIZE;
				tcp->cwnd = 2 * tcp->mss;
				itcp_log(tcp, ITCP_LOG_WARN, "[%d] adjust mss to %d", tcp->id, (int)tcp->mss);
				if (tcp->mss < ntransmit) {
					ntransmit = tcp->mss;
					break;
				}
			}
			continue;
		}
		itcp_log(tcp, ITCP_LOG_ERROR, "[%d] packet failed", tcp->id);
		return 2;
	}
	/* Only the sent part stays in seg. The rest gets its own record with the same transmit count,
	   so an unsent tail (xmit 0) stays new data for itcp_send_newdata. */
	if (ntransmit < seg->len) {
		itcpseg *rest = itcp_seg_new(tcp);
		if (rest != NULL) {
			rest->seq = seg->seq + ntransmit;
			rest->len = seg->len - ntransmit;
			rest->xmit = seg->xmit;
			rest->bctl = seg->bctl;
			seg->len = ntransmit;
			itcp_list_add_after(&rest->head, &seg->head);
		} else {
			/* no record for the rest: count the whole range as sent, the
			 * timer resends it */
			ntransmit = seg->len;
		}
	}
	/* snd_nxt moves only on a first transmission; a retransmission resends bytes already counted
	   in flight. */
	if (seg->xmit == 0) tcp->snd_nxt += seg->len;
	seg->xmit++;
	/* The retransmission timer starts here only if it is not already running. */
	if (tcp->rto_base == 0) tcp->rto_base = tcp->current;
	return 0;
}

static void itcp_send_newdata(itcpcb *tcp, int sflag)
{
	uint32_t now = tcp->current;
	itcp_log(tcp, ITCP_LOG_FRAME, "-------------------------- BEGIN --------------------------");
	/* After an idle gap longer than rx_rto, cwnd falls back to one segment. */
	if (itcp_diff(now, tcp->lastsend) > tcp->rx_rto) tcp->cwnd = tcp->mss;

	for (;;) {
		uint32_t cwnd = tcp->cwnd;
		long window, inflight, useable, available;
		struct ILISTHEAD *node;
		itcpseg *seg;
		/* With one or two duplicate acks the window widens by that many segments, so new data can
		   still flow before fast retransmit. */
		if (tcp->dup_acks == 1 || tcp->dup_acks == 2) cwnd += (uint32_t)tcp->dup_acks * tcp->mss;
		window = (long)(tcp->snd_wnd < cwnd ? tcp->snd_wnd : cwnd);
		/* inflight is sent but unacknowledged. available is queued but never sent, capped at one
		   mss. */
		inflight = (long)(tcp->snd_nxt - tcp->snd_una);
		useable = window > inflight ? window - inflight : 0;
		available = tcp->slen - inflight;
		if (available > (long)tcp->mss) available = (long)tcp->mss;
		if (available < 0) available = 0;
		/* Avoids small sends into a nearly shut window. With snd_wnd 8192, a useable of 1000 (1000
		   * 4 < 8192) sends nothing, and 3000 sends 3000 bytes. */
		if (available > useable) {
			if (useable * 4 < (long)tcp->snd_wnd)
				available = 0;
			else
				available = useable;
		}
		if ((tcp->logmask & ITCP_LOG_RECOVERY) && (tcp->logmask & ITCP_LOG_PACKET))
			itcp_log(tcp, ITCP_LOG_RECOVERY, "[%d] [cwnd:%u nwin:%d fly:%d avai:%d que:%d free:%d ssth:%d]",
			         tcp->id, (unsigned)tcp->cwnd, (int)window, (int)inflight, (int)available, (int)tcp->slen,
			         (int)(tcp->bufsize - tcp->slen), (int)tcp->ssthresh);

		/* With nothing to send, a requested acknowledgement is handled here: immediate, or delayed
		   with one already pending, goes out at once as a bare packet; a first delayed request
		   only starts t_ack. */
		if (available == 0) {
			if (sflag == ITCP_ACK_NONE) break;
			if (sflag == ITCP_ACK_IMMEDIATE || tcp->t_ack != 0) {
				itcp_log(tcp, ITCP_LOG_ACK, "[%d] immediately ack=%u", tcp->id, (unsigned)tcp->rcv_nxt);
				itcp_packet(tcp, tcp->snd_nxt, 0, 0);
			} else {
				tcp->t_ack = now;
			}
			break;
		}
		/* small segments wait while data is in flight */
		if (inflight > 0 && available < (long)tcp->mss) break;

		/* Finds the first record never sent. One exists, because available > 0 means slen exceeds
		   the bytes in flight. */
		for (node = tcp->slist.next; node != &tcp->slist; node = node->next) {
			if (ITCP_SEG(node)->xmit == 0) break;
		}
		ITCP_ASSERT((node != &tcp->slist));
		seg = ITCP_SEG(node);
		/* The record is cut to available bytes so that the segment fits the window. */
		if ((long)seg->len > available) {
			itcpseg *rest = itcp_seg_new(tcp);
			if (rest == NULL) break;
			rest->seq = seg->seq + (uint32_t)available;
			rest->len = seg->len - (uint32_t)available;
			rest->bctl = seg->bctl;
			seg->len = (uint32_t)available;
			itcp_list_add_after(&rest->head, &seg->head);
		}
		/* A blocked or failed send ends this round. */
		if (itcp_send_seg(tcp, seg) != 0) break;
		/* that segment carried the acknowledgement */
		sflag = ITCP_ACK_NONE;
	}
	itcp_log(tcp, ITCP_LOG_FRAME, "--------------------------- END ---------------------------");
}

/* appends bytes to the send buffer, extending the last untransmitted range
 * of the same kind */
static long itcp_send_queue(itcpcb *tcp, const void *data, long len, int ctl)
{
	itcpseg *last = NULL;
	long n = len;
	/* Bytes beyond the free space are not taken. The result is 0 when the buffer is full or no
	   record can be had. */
	if (n > tcp->bufsize - tcp->slen) n = tcp->bufsize - tcp->slen;
	if (n <= 0) return 0;
	if (!ILIST_IS_EMPTY(&tcp->slist)) last = ITCP_SEG(tcp->slist.prev);
	/* Only the newest record grows, and only if it was never sent and is of the same kind, so
	   control bytes never merge with data. */
	if (last != NULL && last->bctl == ctl && last->xmit == 0) {
		last->len += (uint32_t)n;
	} else {
		itcpseg *seg = itcp_seg_new(tcp);
		if (seg == NULL) return 0;
		/* A new record starts right after everything queued: snd_una + slen. */
		seg->seq = tcp->snd_una + (uint32_t)tcp->slen;
		seg->len = (uint32_t)n;
		seg->bctl = ctl;
		itcp_list_add_tail(&seg->head, &tcp->slist);
	}
	iring_append(&tcp->sbuf, data, (ilong)n);
	tcp->slen += n;
	return n;
}

long itcp_send(itcpcb *tcp, const void *data, long len)
{
	long n, avail;
	if (tcp->state != TCP_ESTAB) {
		tcp->errcode = ITCP_ENOTESTAB;
		return -1;
	}
	avail = tcp->bufsize - tcp->slen;
	if (avail <= 0) {
		/* A full buffer arms be_writable, so itcp_process calls on_writable once slen falls under
		   two thirds of bufsize. */
		tcp->be_writable = 1;
		tcp->errcode = ITCP_EWOULDBLOCK;
		return -1;
	}
	/* A negative len queues |len| bytes without sending now. The return is the bytes taken, which
	   may be fewer than asked. */
	n = itcp_send_queue(tcp, data, len < 0 ? -len : len, 0);
	if (len >= 0) itcp_send_newdata(tcp, ITCP_ACK_NONE);
	return n;
}

/*---------------------------------------------------------------------*/
/* receiving                                                            */
/*---------------------------------------------------------------------*/
long itcp_recv(itcpcb *tcp, void *data, long len)
{
	long n, freespace, threshold;
	/* A negative len peeks: bytes are copied but stay in rbuf. */
	int peek = len < 0;
	if (tcp->state != TCP_ESTAB) {
		tcp->errcode = ITCP_ENOTESTAB;
		return -1;
	}
	if (tcp->rlen == 0) {
		/* Arms be_readable so that on_readable fires on the next in-order data. */
		tcp->be_readable = 1;
		tcp->errcode = ITCP_EWOULDBLOCK;
		return -1;
	}
	n = peek ? -len : len;
	if (n > tcp->rlen) n = tcp->rlen;
	if (peek) {
		iring_look(&tcp->rbuf, data, (ilong)n);
	} else {
		iring_take(&tcp->rbuf, data, (ilong)n);
		tcp->rlen -= n;
	}
	/* reopen the window once enough room was freed */
	freespace = tcp->bufsize - tcp->rlen;
	/* threshold = min(mss, bufsize/2). With bufsize 8192, mss 1376 and rcv_wnd 0, reading down to
	   2000 buffered bytes frees 6192, and the window reopens to 6192. Because it had been shut, an
	   immediate ack announces it. */
	threshold = (long)tcp->mss < tcp->bufsize / 2 ? (long)tcp->mss : tcp->bufsize / 2;
	if (freespace - tcp->rcv_wnd >= threshold) {
		int was_closed = (tcp->rcv_wnd == 0);
		tcp->rcv_wnd = freespace;
		if (was_closed) itcp_send_newdata(tcp, ITCP_ACK_IMMEDIATE);
	}
	return n;
}

long itcp_peek(itcpcb *tcp, void *data, long len) { return itcp_recv(tcp, data, -len); }

long itcp_readable(const itcpcb *tcp) { return tcp->rlen; }

long itcp_writable(const itcpcb *tcp) { return tcp->bufsize - tcp->slen; }

/* records an out-of-order range, merged with the ranges it touches, so
 * repeated or overlapping segments cannot grow the list */
static void itcp_rlist_add(itcpcb *tcp, uint32_t seq, uint32_t len)
{
	/* Traced: ranges [100,200) and [300,400) plus a new [180,320) become one [100,400). Ranges
	   that only touch merge too, since a difference of 0 is neither before nor after. */
	struct ILISTHEAD *p, *next;
	itcpseg *seg;
	uint32_t lo = seq, hi = seq + len;
	for (p = tcp->rlist.next; p != &tcp->rlist; p = next) {
		itcpseg *r = ITCP_SEG(p);
		uint32_t rlo = r->seq, rhi = r->seq + r->len;
		next = p->next;
		if (itcp_diff(rhi, lo) < 0) continue; /* wholly before */
		if (itcp_diff(rlo, hi) > 0) break; /* wholly after */
		if (itcp_diff(rlo, lo) < 0) lo = rlo;
		if (itcp_diff(rhi, hi) > 0) hi = rhi;
		itcp_list_del(&r->head);
		itcp_seg_free(tcp, r);
	}
	seg = itcp_seg_new(tcp);
	if (seg == NULL) return;
	seg->seq = lo;
	seg->len = hi - lo;
	/* p is the first range after the new one, or the head */
	itcp_list_add_tail(&seg->head, p);
}

static void itcp_established(itcpcb *tcp)
{
	tcp->state = TCP_ESTAB;
	itcp_log(tcp, ITCP_LOG_STATE, "[%d] state: TCP_ESTAB", tcp->id);
	/* Re-applying the current mtu raises ssthresh to at least 8 * mss and cwnd to at least one mss
	   before on_open runs. */
	itcp_setmtu(tcp, (int)tcp->mtu);
	if (tcp->on_open) tcp->on_open(tcp, tcp->user);
}

/* A decoded header; data points into the caller's datagram without a copy. */
struct ITCPINSEG {
	uint32_t conv, seq, ack, wnd, tsval, tsecr;
	int flags;
	const char *data;
	uint32_t len;
};

/* Handles one segment in order: handshake, timestamp echo, acknowledgement and congestion window,
   data, then a reply. Returns 0, or -1 wrong conv, -2 closed, -3 reset, -4 bad control, -5/-6
   failed retransmit, -7 window overrun; -3 and -5 to -7 close the connection. */
static int itcp_process(itcpcb *tcp, struct ITCPINSEG *seg)
{
	uint32_t now = tcp->current;
	int sflag;
	int newdata = 0;

	if (seg->conv != tcp->conv) {
		itcp_log(tcp, ITCP_LOG_WARN, "[%d] wrong conv %x not %x", tcp->id, (unsigned)seg->conv,
		         (unsigned)tcp->conv);
		return -1;
	}
	/* Once conv matches, any segment counts as received traffic for keepalive and probe timing,
	   even if it is rejected below. outgoing 0 makes keepalive use the shorter idle interval. */
	tcp->lasttraffic = tcp->lastrecv = now;
	tcp->outgoing = 0;

	if (tcp->state == ITCP_CLOSED) {
		itcp_log(tcp, ITCP_LOG_WARN, "[%d] closed", tcp->id);
		return -2;
	}
	if (seg->flags & ITCP_FLAG_RST) {
		itcp_closedown(tcp, ITCP_ERESET);
		return -3;
	}
	/* A control segment must carry data whose first byte is 0. In LISTEN it answers with its own
	   control byte and moves to SYN_RECV; in SYN_SENT it completes the open. Control bytes take
	   sequence space like data. */
	if (seg->flags & ITCP_FLAG_CTL) {
		if (seg->len == 0) {
			itcp_log(tcp, ITCP_LOG_WARN, "[%d] wrong ctrl code", tcp->id);
			return -4;
		}
		if (seg->data[0] != 0) {
			itcp_log(tcp, ITCP_LOG_WARN, "[%d] unknow ctrl code", tcp->id);
			return -4;
		}
		if (tcp->state == ITCP_LISTEN) {
			char ctl = 0;
			tcp->state = TCP_SYN_RECV;
			itcp_log(tcp, ITCP_LOG_STATE, "[%d] state: TCP_SYN_RECV", tcp->id);
			itcp_send_queue(tcp, &ctl, 1, 1);
		} else if (tcp->state == ITCP_SYN_SENT) {
			itcp_established(tcp);
		}
	}

	/* the timestamp to echo comes from the segment holding ts_lastack */
	if (itcp_diff(tcp->ts_lastack, seg->seq) >= 0 && itcp_diff(tcp->ts_lastack, seg->seq + seg->len) < 0) {
		tcp->ts_recent = seg->tsval;
		tcp->ts_recent_now = now;
	}

	/* Only an acknowledgement that moves snd_una forward, without passing snd_nxt, is taken as
	   new. */
	if (itcp_diff(seg->ack, tcp->snd_una) > 0 && itcp_diff(seg->ack, tcp->snd_nxt) <= 0) {
		uint32_t acked, left;
		/* A tsecr of 0 means no echoed timestamp, so no RTT sample is taken. */
		if (seg->tsecr != 0) {
			int32_t rtt = itcp_diff(now, seg->tsecr);
			long rto;
			if (rtt < 0) rtt = 0;
			/* Traced: a first sample of 100 gives srtt 100, rttvar 50 and rto 300. A next sample
			   of 140 gives rttvar (40+150)/4 = 47, srtt (140+700)/8 = 105 and rto 105 + 188 = 293,
			   clamped to [rx_minrto, 60000]. */
			if (tcp->rx_srtt == 0) {
				tcp->rx_srtt = rtt;
				tcp->rx_rttvar = rtt / 2;
			} else {
				long delta = rtt - tcp->rx_srtt;
				if (delta < 0) delta = -delta;
				tcp->rx_rttvar = (delta + 3 * tcp->rx_rttvar) / 4;
				tcp->rx_srtt = (rtt + 7 * tcp->rx_srtt) / 8;
			}
			tcp->rx_rtt = rtt;
			rto = tcp->rx_srtt + (4 * tcp->rx_rttvar > 1 ? 4 * tcp->rx_rttvar : 1);
			if (rto < tcp->rx_minrto) rto = tcp->rx_minrto;
			if (rto > ITCP_RTO_MAX) rto = ITCP_RTO_MAX;
			tcp->rx_rto = rto;
			itcp_log(tcp, ITCP_LOG_RTT, "[%d] rtt=%d srtt=%d rttval=%d rto=%d", tcp->id, (int)rtt,
			         (int)tcp->rx_srtt, (int)tcp->rx_rttvar, (int)tcp->rx_rto);
		}
		tcp->snd_wnd = seg->wnd;
		acked = seg->ack - tcp->snd_una;
		tcp->snd_una = seg->ack;
		/* The timer restarts from now while bytes remain in flight, and stops once all are
		   acknowledged. */
		tcp->rto_base = (tcp->snd_una == tcp->snd_nxt) ? 0 : now;
		if ((long)acked > tcp->slen) acked = (uint32_t)tcp->slen;
		tcp->slen -= (long)acked;
		iring_drop(&tcp->sbuf, (ilong)acked);
		/* Acknowledged bytes leave the records from the front, and a partly covered record moves
		   its start, so slist keeps starting at snd_una. */
		for (left = acked; left > 0 && !ILIST_IS_EMPTY(&tcp->slist);) {
			itcpseg *s = ITCP_SEG(tcp->slist.next);
			if (s->len <= left) {
				left -= s->len;
				itcp_list_del(&s->head);
				itcp_seg_free(tcp, s);
			} else {
				s->seq += left;
				s->len -= left;
				left = 0;
			}
		}

		/* In recovery, an ack below recover is partial: the next record is resent, and cwnd
		   shrinks by the bytes acked plus grows by one mss. An ack reaching recover ends recovery
		   with cwnd = min(ssthresh, in flight + mss). */
		if (tcp->dup_acks >= 3) {
			if (itcp_diff(tcp->snd_una, tcp->recover) < 0) {
				long grow;
				itcp_log(tcp, ITCP_LOG_RECOVERY, "[%d] recovery retrans", tcp->id);
				if (!ILIST_IS_EMPTY(&tcp->slist) && itcp_send_seg(tcp, ITCP_SEG(tcp->slist.next)) == 2) {
					itcp_closedown(tcp, ITCP_EABORTED);
					return -5;
				}
				grow = (long)tcp->mss - (long)(acked < tcp->cwnd ? acked : tcp->cwnd);
				if (grow > 0) tcp->cwnd += (uint32_t)grow;
			} else {
				uint32_t flight = tcp->snd_nxt + tcp->mss - tcp->snd_una;
				itcp_log(tcp, ITCP_LOG_RECOVERY, "[%d] exit recovery", tcp->id);
				tcp->dup_acks = 0;
				tcp->cwnd = tcp->ssthresh < flight ? tcp->ssthresh : flight;
			}
		} else {
			/* Slow start adds one mss per ack below ssthresh; above it each ack adds mss*mss/cwnd,
			   at least 1, e.g. mss 1376 and cwnd 11008 add 172. */
			tcp->dup_acks = 0;
			if (tcp->cwnd < tcp->ssthresh) {
				tcp->cwnd += tcp->mss;
			} else {
				uint32_t step = tcp->cwnd ? tcp->mss * tcp->mss / tcp->cwnd : tcp->mss;
				tcp->cwnd += step > 1 ? step : 1;
			}
		}

		/* The responder becomes established on the first non-control segment that acknowledges its
		   control byte. */
		if (tcp->state == TCP_SYN_RECV && !(seg->flags & ITCP_FLAG_CTL)) itcp_established(tcp);

		if (tcp->be_writable && tcp->slen < tcp->bufsize * 2 / 3) {
			tcp->be_writable = 0;
			if (tcp->on_writable) tcp->on_writable(tcp, tcp->user);
		}
	} else if (seg->ack == tcp->snd_una) {
		tcp->snd_wnd = seg->wnd;
		/* The same ack with no data while bytes are outstanding is a duplicate. The third one
		   resends the first record and sets ssthresh = max(flight/2, 2*mss) and cwnd = ssthresh +
		   3*mss, e.g. flight 8000 and mss 1376 give 4000 and 8128. Each later duplicate adds one
		   mss. */
		if (seg->len == 0) {
			if (tcp->snd_una == tcp->snd_nxt) {
				tcp->dup_acks = 0;
			} else {
				tcp->dup_acks++;
				if (tcp->dup_acks == 3) {
					uint32_t flight = tcp->snd_nxt - tcp->snd_una;
					if (ILIST_IS_EMPTY(&tcp->slist)) {
						itcp_log(tcp, ITCP_LOG_WARN, "[%d] fatal ack error", tcp->id);
					} else if (itcp_send_seg(tcp, ITCP_SEG(tcp->slist.next)) == 2) {
						itcp_closedown(tcp, ITCP_EABORTED);
						return -6;
					}
					tcp->recover = tcp->snd_nxt;
					tcp->ssthresh = flight / 2 > 2 * tcp->mss ? flight / 2 : 2 * tcp->mss;
					tcp->cwnd = tcp->ssthresh + 3 * tcp->mss;
				} else if (tcp->dup_acks > 3) {
					tcp->cwnd += tcp->mss;
				}
			}
		}
	}

	/* An unexpected seq asks for an immediate ack, in-order data for a delayed one, and a bare ack
	   for none. */
	if (seg->seq != tcp->rcv_nxt)
		sflag = ITCP_ACK_IMMEDIATE;
	else if (seg->len != 0)
		sflag = ITCP_ACK_DELAYED;
	else
		sflag = ITCP_ACK_NONE;

	/* keep only the data within [rcv_nxt, rcv_nxt + free space) */
	if (itcp_diff(seg->seq, tcp->rcv_nxt) < 0) {
		/* Traced: with rcv_nxt 1000, a segment at 900 of 300 bytes becomes seq 1000 with 200
		   bytes, and one of 100 bytes or fewer carries nothing new. */
		uint32_t adjust = tcp->rcv_nxt - seg->seq;
		if (adjust < seg->len) {
			seg->seq += adjust;
			seg->data += adjust;
			seg->len -= adjust;
		} else {
			seg->len = 0;
		}
	}
	if (seg->len > 0) {
		/* Data past the free space is cut: with freespace 500, offset 400 and len 300, 100 bytes
		   stay; an offset of 500 or more keeps none. */
		uint32_t offset = seg->seq - tcp->rcv_nxt;
		long freespace = tcp->bufsize - tcp->rlen;
		if ((long)offset >= freespace || itcp_diff(seg->seq, tcp->rcv_nxt) < 0) {
			seg->len = 0;
		} else if ((long)(offset + seg->len) > freespace) {
			seg->len = (uint32_t)(freespace - (long)offset);
		}
	}

	if (seg->len > 0) {
		/* Control bytes, and data after itcp_shutdown, are not stored. In order, they advance
		   rcv_nxt only, so they are still acknowledged. */
		if ((seg->flags & ITCP_FLAG_CTL) || tcp->shutdown) {
			if (seg->seq == tcp->rcv_nxt) tcp->rcv_nxt += seg->len;
		} else {
			uint32_t offset = seg->seq - tcp->rcv_nxt;
			/* Data is written at rlen + offset, behind the readable bytes, so early data lands in
			   its place; rlen grows only when the gap before it fills. A short put leaves the
			   segment unrecorded. */
			long put = iring_put(&tcp->rbuf, (ilong)(tcp->rlen + (long)offset), seg->data, (ilong)seg->len);
			if (put == (long)seg->len) {
				if (seg->seq == tcp->rcv_nxt) {
					struct ILISTHEAD *p, *next;
					tcp->rcv_nxt += seg->len;
					tcp->rlen += (long)seg->len;
					tcp->rcv_wnd -= (long)seg->len;
					newdata = 1;
					/* rlist ranges that now join rcv_nxt are absorbed. Bytes past rcv_nxt become
					   readable and ranges wholly behind are just dropped; filling a hole asks for
					   an immediate ack. */
					for (p = tcp->rlist.next; p != &tcp->rlist; p = next) {
						itcpseg *r = ITCP_SEG(p);
						next = p->next;
						if (itcp_diff(r->seq, tcp->rcv_nxt) > 0) break;
						if (itcp_diff(r->seq + r->len, tcp->rcv_nxt) > 0) {
							uint32_t adjust = r->seq + r->len - tcp->rcv_nxt;
							sflag = ITCP_ACK_IMMEDIATE;
							tcp->rcv_nxt += adjust;
							tcp->rlen += (long)adjust;
							tcp->rcv_wnd -= (long)adjust;
						}
						itcp_list_del(&r->head);
						itcp_seg_free(tcp, r);
					}
					if (tcp->rcv_wnd < 0) {
						itcp_log(tcp, ITCP_LOG_ERROR, "[%d] rcv_wnd fatal error", tcp->id);
						itcp_closedown(tcp, ITCP_ERCVWND);
						return -7;
					}
				} else {
					itcp_rlist_add(tcp, seg->seq, seg->len);
				}
			}
		}
	}

	/* Sends what the updated window allows, with the acknowledgement sflag asks for. */
	itcp_send_newdata(tcp, sflag);

	/* on_readable fires only after a read found nothing and new in-order data has arrived. */
	if (newdata && tcp->be_readable) {
		tcp->be_readable = 0;
		if (tcp->on_readable) tcp->on_readable(tcp, tcp->user);
	}
	return 0;
}

int itcp_input(itcpcb *tcp, const char *data, long size)
{
	struct ITCPINSEG seg;
	ITCP_ASSERT((tcp));
	/* shorter than a header: not a segment */
	if (data == NULL || size < ITCP_HEADER_SIZE) return -1;
	seg.conv = itcp_get32(data);
	seg.seq = itcp_get32(data + 4);
	seg.ack = itcp_get32(data + 8);
	/* The 24-bit window is rebuilt from byte 12 and bytes 14-15. */
	seg.wnd = ((uint32_t)(unsigned char)data[12] << 16) | itcp_get16(data + 14);
	seg.flags = (unsigned char)data[13];
	seg.tsval = itcp_get32(data + 16);
	seg.tsecr = itcp_get32(data + 20);
	seg.data = data + ITCP_HEADER_SIZE;
	seg.len = (uint32_t)(size - ITCP_HEADER_SIZE);
	itcp_log(tcp, ITCP_LOG_PACKET, "[%d] --> <CONV=%lx FLG=%d SEQ=%lu:%lu (%d) ACK=%d WND=%d>", tcp->id,
	         (unsigned long)seg.conv, seg.flags, (unsigned long)seg.seq, (unsigned long)(seg.seq + seg.len),
	         (int)seg.len, (int)seg.ack, (int)seg.wnd);
	return itcp_process(tcp, &seg);
}

/*---------------------------------------------------------------------*/
/* settings                                                             */
/*---------------------------------------------------------------------*/
int itcp_setbuf(itcpcb *tcp, long size)
{
	long cap;
	char *sdata, *rdata;
	/* a size from an option string may be anything: refuse, never stop */
	if (size <= 0) return -1;
	/* Sizes below 1024 are raised to 1024. If either ring already holds more than the new size, -1
	   returns and nothing changes. */
	if (size < 1024) size = 1024;
	if (iring_dsize(&tcp->sbuf) > size || iring_dsize(&tcp->rbuf) > size) return -1;
	/* For example, 65536 gives 65536 + 256 + 4 = 65796 bytes per ring. */
	cap = size + size / 256 + 4;
	sdata = (char *)imem_alloc((size_t)cap);
	if (sdata == NULL) return -2;
	rdata = (char *)imem_alloc((size_t)cap);
	if (rdata == NULL) {
		imem_free(sdata);
		return -3;
	}
	/* iring_swap moves the contents into the new memory before the old memory is freed. */
	iring_swap(&tcp->sbuf, sdata, cap);
	iring_swap(&tcp->rbuf, rdata, cap);
	imem_free(tcp->sbuf_data);
	imem_free(tcp->rbuf_data);
	tcp->sbuf_data = sdata;
	tcp->rbuf_data = rdata;
	tcp->bufsize = size;
	/* what we announce is the room there is */
	tcp->rcv_wnd = size - tcp->rlen;
	return 0;
}

int itcp_setmtu(itcpcb *tcp, int mtu)
{
	uint32_t old = tcp->mtu;
	/* An mtu below 25 is refused. A failed buffer resize restores the old mtu, returns -2 and
	   leaves mss alone. */
	if (mtu < 25) return -1;
	tcp->mtu = (uint32_t)mtu;
	if (itcp_adjust_buffer(tcp) != 0) {
		tcp->mtu = old;
		return -2;
	}
	tcp->mss = tcp->mtu - ITCP_HEADER_SIZE;
	if (tcp->ssthresh < 8 * tcp->mss) tcp->ssthresh = 8 * tcp->mss;
	if (tcp->cwnd < tcp->mss) tcp->cwnd = tcp->mss;
	return 0;
}

void itcp_nodelay(itcpcb *tcp, int mode, int keepalive)
{
	if (mode >= 0) {
		tcp->nodelay = mode;
		/* A nonzero mode drops the minimum RTO to 1, and values 1 and 2 also soften the backoff in
		   itcp_update. A negative argument leaves its setting as it is. */
		tcp->rx_minrto = mode ? 1 : ITCP_RTO_MIN;
	}
	if (keepalive >= 0) tcp->keepalive = keepalive;
}

int itcp_connect(itcpcb *tcp)
{
	char ctl = 0;
	/* Works only from LISTEN. The control byte is queued and sent at once, and the usual timer
	   resends it. */
	if (tcp->state != ITCP_LISTEN) {
		tcp->errcode = ITCP_ENOTLISTEN;
		return -1;
	}
	tcp->state = ITCP_SYN_SENT;
	itcp_send_queue(tcp, &ctl, 1, 1);
	itcp_send_newdata(tcp, ITCP_ACK_NONE);
	return 0;
}

/* Only sets a flag and sends nothing. Incoming data is then discarded but acknowledged, and
   itcp_check gives -1 once nothing is queued or waiting for an ack. */
void itcp_shutdown(itcpcb *tcp) { tcp->shutdown = 1; }

/*---------------------------------------------------------------------*/
/* clock                                                                */
/*---------------------------------------------------------------------*/
void itcp_update(itcpcb *tcp, uint32_t current)
{
	uint32_t now;
	/* Stores the clock that the other functions stamp and time with; a closed connection only
	   takes the time. */
	tcp->current = current;
	now = current;
	if (tcp->state == ITCP_CLOSED) return;

	/* retransmission timer */
	if (tcp->rto_base != 0 && itcp_diff(tcp->rto_base + (uint32_t)tcp->rx_rto, now) <= 0) {
		/* On expiry the first record is resent. A successful resend sets ssthresh from the flight
		   (at least 2 mss) and cwnd to one segment. The RTO then grows ×2 (×1.5 with nodelay 1,
		   ×1.25 with 2), e.g. 300 to 600, capped at 60000 established and 3000 otherwise or when
		   blocked. */
		long limit, rto;
		int result;
		if (ILIST_IS_EMPTY(&tcp->slist)) {
			/* nothing left to resend: the timer has no business running */
			tcp->rto_base = 0;
			goto probe;
		}
		result = itcp_send_seg(tcp, ITCP_SEG(tcp->slist.next));
		if (result == 0) {
			uint32_t flight = tcp->snd_nxt - tcp->snd_una;
			tcp->ssthresh = flight / 2 > 2 * tcp->mss ? flight / 2 : 2 * tcp->mss;
			tcp->cwnd = tcp->mss;
			limit = (tcp->state == TCP_ESTAB) ? ITCP_RTO_MAX : ITCP_RTO_INIT;
		} else if (result == 1) {
			limit = ITCP_RTO_INIT;
		} else {
			itcp_closedown(tcp, ITCP_EABORTED);
			return;
		}
		if (tcp->nodelay == 1)
			rto = tcp->rx_rto * 3 / 2;
		else if (tcp->nodelay == 2)
			rto = tcp->rx_rto * 5 / 4;
		else
			rto = tcp->rx_rto * 2;
		tcp->rx_rto = rto < limit ? rto : limit;
		tcp->rto_base = now;
	}

probe:
	/* zero-window probe */
	if (tcp->snd_wnd == 0 && itcp_diff(tcp->lastsend + (uint32_t)tcp->rx_rto, now) <= 0) {
		/* Probes when the peer's window is 0 and rx_rto has passed since our last data. More than
		   14999 without receiving closes the connection. The bare packet uses snd_nxt - 1, and the
		   probe interval doubles up to 60000. */
		if (itcp_diff(now, tcp->lastrecv) > ITCP_PROBE_SILENCE) {
			itcp_closedown(tcp, ITCP_EABORTED);
			return;
		}
		itcp_packet(tcp, tcp->snd_nxt - 1, 0, 0);
		tcp->lastsend = now;
		tcp->rx_rto = 2 * tcp->rx_rto < ITCP_RTO_MAX ? 2 * tcp->rx_rto : ITCP_RTO_MAX;
	}

	/* delayed acknowledgement */
	if (tcp->t_ack != 0 && itcp_diff(tcp->t_ack + tcp->ack_delay, now) <= 0)
		itcp_packet(tcp, tcp->snd_nxt, 0, 0);

	if (tcp->keepalive && tcp->state == TCP_ESTAB) {
		/* A keepalive ping waits 20000 idle, or 30000 when our own packet was the last traffic;
		   90000 without receiving closes the connection. */
		uint32_t idle = tcp->outgoing ? ITCP_IDLE_ACK : ITCP_IDLE_PING;
		if (itcp_diff(now, tcp->lastrecv) >= ITCP_IDLE_TIMEOUT) {
			itcp_closedown(tcp, ITCP_EABORTED);
			return;
		}
		if (itcp_diff(now, tcp->lasttraffic) >= (int32_t)idle) itcp_packet(tcp, tcp->snd_nxt, 0, 0);
	}

	/* self-check: the send list covers the send buffer from snd_una */
	{
		const struct ILISTHEAD *p;
		uint32_t seq = tcp->snd_una;
		for (p = tcp->slist.next; p != &tcp->slist; p = p->next) {
			const itcpseg *seg = ILIST_ENTRY(p, const itcpseg, head);
			/* A mismatch is only printed to standard output; no state changes. */
			if (seg->seq != seq) printf("ERROR: seq %u %u\n", (unsigned)seg->seq, (unsigned)seq);
			seq = seg->seq + seg->len;
		}
		if ((long)(seq - tcp->snd_una) != tcp->slen)
			printf("ERROR: slen %ld %ld\n", (long)(seq - tcp->snd_una), tcp->slen);
	}
}

long itcp_check(const itcpcb *tcp)
{
	uint32_t now = tcp->current;
	/* Returns the time until the next itcp_update timer is due, at most 16384 and 0 when overdue.
	   It returns -1 when closed, or when shut down with nothing queued and no ack pending. */
	long next = 16384;
	if (tcp->state == ITCP_CLOSED) return -1;
	if (tcp->shutdown && tcp->slen == 0 && tcp->t_ack == 0) return -1;
	if (tcp->t_ack != 0) {
		long d = itcp_diff(tcp->t_ack + tcp->ack_delay, now);
		if (d < next) next = d;
	}
	if (tcp->rto_base != 0) {
		long d = itcp_diff(tcp->rto_base + (uint32_t)tcp->rx_rto, now);
		if (d < next) next = d;
	}
	if (tcp->snd_wnd == 0) {
		long d = itcp_diff(tcp->lastsend + (uint32_t)tcp->rx_rto, now);
		if (d < next) next = d;
	}
	if (tcp->keepalive && tcp->state == TCP_ESTAB) {
		uint32_t idle = tcp->outgoing ? ITCP_IDLE_ACK : ITCP_IDLE_PING;
		long d = itcp_diff(tcp->lasttraffic + idle, now);
		if (d < next) next = d;
	}
	return next < 0 ? 0 : next;
}
