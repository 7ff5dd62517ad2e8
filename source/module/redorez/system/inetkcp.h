/* KCP engine: reliable, ordered messages over unreliable datagrams, with
 * selective acknowledgement, fast retransmission and optional congestion
 * control. Plain code over a control block: it never touches a socket or a
 * clock. The caller feeds it datagrams (ikcp_input), the time (ikcp_update)
 * and takes its datagrams through the output function.
 *
 * Segment header, 24 bytes, little-endian:
 *   0 conv u32 | 4 cmd u8 | 5 frg u8 | 6 wnd u16 | 8 ts u32 | 12 sn u32 |
 *   16 una u32 | 20 len u32 | data
 * Times are 32-bit milliseconds compared by signed difference.
 *
 * No locking inside: one control block is used by one thread at a time
 * (its owner serialises every call, including the output callback). */
#ifndef REDOREZ_INETKCP_H
#define REDOREZ_INETKCP_H

#include <stdint.h>

#include "system/imembase.h"
#include "system/imemdata.h"

#ifdef __cplusplus
extern "C" {
#endif

#define IKCP_OVERHEAD 24

#define IKCP_CMD_PUSH 81 /* data */
#define IKCP_CMD_ACK 82 /* acknowledgement */
#define IKCP_CMD_WASK 83 /* window probe (ask) */
#define IKCP_CMD_WINS 84 /* window size (tell) */

#define IKCP_ASK_SEND 1 /* probe flag: ask the peer's window */
#define IKCP_ASK_TELL 2 /* probe flag: tell our window */

#define IKCP_WND_SND 32
#define IKCP_WND_RCV 64 /* also the smallest receive window */
#define IKCP_MTU_DEF 1400
#define IKCP_RTO_MIN 100
#define IKCP_RTO_NDL 30
#define IKCP_RTO_DEF 200
#define IKCP_RTO_MAX 60000
#define IKCP_INTERVAL 100
#define IKCP_DEADLINK 20
#define IKCP_THRESH_INIT 2
#define IKCP_THRESH_MIN 2
#define IKCP_PROBE_INIT 7000
#define IKCP_PROBE_LIMIT 120000
#define IKCP_FASTACK_LIMIT 5
#define IKCP_FRAGMENTS_MAX 63 /* a message of 64 or more segments is refused */

#define IKCP_LOG_OUTPUT 1
#define IKCP_LOG_INPUT 2
#define IKCP_LOG_SEND 4
#define IKCP_LOG_RECV 8
#define IKCP_LOG_IN_DATA 16
#define IKCP_LOG_IN_ACK 32
#define IKCP_LOG_IN_PROBE 64
#define IKCP_LOG_IN_WINS 128

struct IKCPSEG {
	struct ILISTHEAD node;
	uint32_t conv;
	uint32_t cmd;
	uint32_t frg;
	uint32_t wnd;
	uint32_t ts;
	uint32_t sn;
	uint32_t una;
	uint32_t len;
	uint32_t resendts;
	uint32_t rto;
	uint32_t fastack;
	uint32_t xmit;
	char data[1];
};

struct IKCPCB {
	uint32_t conv, mtu, mss;
	int32_t state; /* 0 alive, -1 dead link */
	uint32_t snd_una, snd_nxt, rcv_nxt;
	uint32_t ts_recent, ts_lastack, ssthresh;
	int32_t rx_rttval, rx_srtt, rx_rto, rx_minrto;
	uint32_t snd_wnd, rcv_wnd, rmt_wnd, cwnd, probe;
	uint32_t current, interval, ts_flush, xmit;
	uint32_t nrcv_buf, nsnd_buf;
	uint32_t nrcv_que, nsnd_que;
	uint32_t nodelay, updated;
	uint32_t ts_probe, probe_wait;
	uint32_t dead_link, incr;
	struct ILISTHEAD snd_queue;
	struct ILISTHEAD rcv_queue;
	struct ILISTHEAD snd_buf;
	struct ILISTHEAD rcv_buf;
	ivector acklist; /* (sn, ts) pairs waiting for the next flush */
	uint32_t ackcount;
	void *user;
	char *buffer; /* (mtu + 24) * 3 bytes, reused by every flush */
	int fastresend;
	int fastlimit;
	int nocwnd, stream;
	int logmask;
	int (*output)(const char *buf, int len, struct IKCPCB *kcp, void *user);
	void (*writelog)(const char *log, struct IKCPCB *kcp, void *user);
};

typedef struct IKCPCB ikcpcb;
typedef struct IKCPSEG ikcpseg;

/* null when out of memory; conv must be the same on both ends */
ikcpcb *ikcp_create(uint32_t conv, void *user);
void ikcp_release(ikcpcb *kcp);

void ikcp_setoutput(ikcpcb *kcp, int (*output)(const char *buf, int len, ikcpcb *kcp, void *user));

/* message length; -1 nothing queued, -2 the first message is incomplete,
 * -3 buffer too small. A negative len peeks. A null buffer discards. */
int ikcp_recv(ikcpcb *kcp, char *buffer, int len);
/* 0; -1 negative length; -2 more than 63 fragments */
int ikcp_send(ikcpcb *kcp, const char *buffer, int len);
void ikcp_update(ikcpcb *kcp, uint32_t current);
uint32_t ikcp_check(const ikcpcb *kcp, uint32_t current);
/* 0; -1 null, short or another conv; -2 a len past the data; -3 unknown cmd */
int ikcp_input(ikcpcb *kcp, const char *data, long size);
void ikcp_flush(ikcpcb *kcp);
int ikcp_peeksize(const ikcpcb *kcp);
/* 0; -1 mtu below 50; -2 no memory */
int ikcp_setmtu(ikcpcb *kcp, int mtu);
int ikcp_wndsize(ikcpcb *kcp, int sndwnd, int rcvwnd);
int ikcp_waitsnd(const ikcpcb *kcp);
int ikcp_nodelay(ikcpcb *kcp, int nodelay, int interval, int resend, int nc);
int ikcp_interval(ikcpcb *kcp, int interval);
int ikcp_output(ikcpcb *kcp, const void *data, int size);
void ikcp_log(ikcpcb *kcp, int mask, const char *fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;
/* prints a queue's (sn, ts % 10000) pairs to standard output, for debugging */
void ikcp_qprint(const char *name, const struct ILISTHEAD *head);

#ifdef __cplusplus
}
#endif

#endif
