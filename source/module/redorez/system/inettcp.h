/* itcp: a reliable, ordered byte stream carried in datagrams, working like
 * TCP (byte sequence numbers, cumulative acknowledgements, timestamps,
 * delayed acknowledgements, slow start, congestion avoidance, fast
 * retransmit with NewReno-style recovery, a receive window, out-of-order
 * reassembly). Plain code over a control block: the caller gives it the
 * time (itcp_update) and the datagrams (itcp_input) and takes its
 * datagrams through the output callback.
 *
 * Segment header, 24 bytes, big-endian:
 *   0 conv u32 | 4 seq u32 | 8 ack u32 | 12 window bits 16..23 u8 |
 *   13 flags u8 | 14 window bits 0..15 u16 | 16 tsval u32 | 20 tsecr u32 |
 *   24 data
 * Sequence numbers and times wrap and are compared by signed difference.
 *
 * No locking inside: one control block is used by one thread at a time
 * (its owner serialises every call, including the callbacks).
 *
 * TCP_SYN_RECV and TCP_ESTAB are macros: include <netinet/tcp.h>, whose
 * enumeration uses the same names, before this header or not at all. */
#ifndef REDOREZ_INETTCP_H
#define REDOREZ_INETTCP_H

#include <stdint.h>

#include "system/imembase.h"
#include "system/imemdata.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ITCP_HEADER_SIZE 24

/* states */
#define ITCP_LISTEN 0
#define ITCP_SYN_SENT 1
#define TCP_SYN_RECV 2
#define TCP_ESTAB 3
#define ITCP_CLOSED 4

/* flags */
#define ITCP_FLAG_CTL 2 /* control segment: one byte, 0 = connect */
#define ITCP_FLAG_RST 4 /* reset */
#define ITCP_FLAG_TSFRESH 8 /* the echoed timestamp came < 11 ms ago */

/* error and close codes */
#define ITCP_ENOTLISTEN 1001
#define ITCP_ENOTESTAB 1002
#define ITCP_EWOULDBLOCK 1003
#define ITCP_EABORTED 1004
#define ITCP_ERESET 1005
#define ITCP_ERCVWND 1006

/* output callback results */
#define ITCP_OUT_OK 0
#define ITCP_OUT_BLOCK 1
#define ITCP_OUT_TOOLARGE 2

/* log bits */
#define ITCP_LOG_STATE 1
#define ITCP_LOG_ERROR 2
#define ITCP_LOG_WARN 4
#define ITCP_LOG_RECOVERY 8
#define ITCP_LOG_PACKET 16
#define ITCP_LOG_RTT 32
#define ITCP_LOG_ACK 64
#define ITCP_LOG_FRAME 128

#define ITCP_SEGMENT_GUARD 0x11223344L
#define ITCP_POOL_MAX 200

/* a send range, or an out-of-order received range (seq, len only) */
struct ITCPSEG {
	struct ILISTHEAD head;
	uint32_t seq;
	uint32_t len;
	int xmit; /* transmissions so far */
	int bctl; /* control segment */
};
typedef struct ITCPSEG itcpseg;

struct ITCPCB;
typedef struct ITCPCB itcpcb;

struct ITCPCB {
	uint32_t conv;
	int state;
	uint32_t current; /* clock given to the last update */
	uint32_t lasttraffic; /* last segment sent or received */
	uint32_t lastsend; /* last data sent */
	uint32_t lastrecv; /* last segment received */
	int outgoing; /* the last traffic was sent */

	long bufsize; /* size of both buffers */
	iring_t sbuf; /* bytes from snd_una on */
	iring_t rbuf; /* readable bytes, then out-of-order data */
	char *sbuf_data;
	char *rbuf_data;

	uint32_t snd_una, snd_nxt, snd_wnd;
	long slen; /* bytes in the send buffer */
	struct ILISTHEAD slist; /* send ranges covering sbuf in order */

	uint32_t rcv_nxt;
	long rcv_wnd; /* free receive space announced */
	long rlen; /* readable bytes */
	struct ILISTHEAD rlist; /* out-of-order ranges in seq order */

	uint32_t mtu, mss;
	char *buffer; /* one segment: header and data */
	long buffer_size;

	uint32_t ssthresh, cwnd;
	int dup_acks;
	uint32_t recover;

	long rx_srtt, rx_rttvar, rx_rto, rx_minrto, rx_rtt;
	uint32_t rto_base; /* 0 = retransmission timer off */
	uint32_t t_ack; /* pending delayed ack, 0 = none */
	uint32_t ack_delay;

	uint32_t ts_recent, ts_recent_now, ts_lastack;

	int keepalive;
	int shutdown;
	int nodelay;
	int be_readable; /* a read found nothing: notify new data */
	int be_writable; /* a write found no room: notify room */
	int errcode;

	struct ILISTHEAD pool; /* recycled segment records */
	int npool;

	void *user;
	int logmask;
	int id;
	/* 0 sent, 1 would block, 2 too large, anything else failed */
	int (*output)(const char *buf, int len, itcpcb *tcp, void *user);
	void (*on_open)(itcpcb *tcp, void *user);
	void (*on_closed)(itcpcb *tcp, void *user, int reason);
	void (*on_readable)(itcpcb *tcp, void *user);
	void (*on_writable)(itcpcb *tcp, void *user);
	void (*writelog)(const char *line, itcpcb *tcp, void *user);
};

/* null when out of memory */
itcpcb *itcp_create(uint32_t conv, void *user);
void itcp_release(itcpcb *tcp);

/* parses one datagram; 0, or -1 for a null or short datagram, else the
 * result of itcp_process */
int itcp_input(itcpcb *tcp, const char *data, long size);
/* bytes queued; -1 (itcp_error: 1002 not established, 1003 no room).
 * A negative length queues without sending. */
long itcp_send(itcpcb *tcp, const void *data, long len);
/* bytes read; -1 (1002 not established, 1003 nothing readable). A negative
 * length peeks. */
long itcp_recv(itcpcb *tcp, void *data, long len);
long itcp_peek(itcpcb *tcp, void *data, long len);
long itcp_readable(const itcpcb *tcp);
long itcp_writable(const itcpcb *tcp);

/* 0; -1 size not positive or smaller than the bytes buffered; -2 / -3 no
 * memory. Sizes below 1024 count as 1024. */
int itcp_setbuf(itcpcb *tcp, long size);
/* 0; -1 mtu below 25; -2 no memory */
int itcp_setmtu(itcpcb *tcp, int mtu);
void itcp_nodelay(itcpcb *tcp, int mode, int keepalive);
void itcp_update(itcpcb *tcp, uint32_t current);
/* milliseconds until the next update is needed; -1 when none will be */
long itcp_check(const itcpcb *tcp);
int itcp_connect(itcpcb *tcp);
void itcp_shutdown(itcpcb *tcp);
int itcp_error(const itcpcb *tcp);

/* debugging dumps of the send list to the log function */
void itcp_dump_slist(itcpcb *tcp);
void itcp_dump_seg(itcpcb *tcp, const itcpseg *seg);

void itcp_log(itcpcb *tcp, int mask, const char *fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;

#ifdef __cplusplus
}
#endif

#endif
