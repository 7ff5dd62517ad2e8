/* Framed non-blocking TCP socket: outgoing messages get a length header of
 * one of fifteen kinds and wait in a send stream; incoming bytes collect in
 * a receive stream from which whole messages are taken. Each direction may
 * be RC4-encrypted with its own key. Nothing here blocks or logs.
 *
 * One thread at a time uses a record; the streams draw their pages from the
 * caller's page pool, which must not be shared with another thread. */
#ifndef REDOREZ_SYSTEM_ASYNC_SOCK_H
#define REDOREZ_SYSTEM_ASYNC_SOCK_H

#include "system/imembase.h"
#include "system/imemdata.h"

#include <sys/socket.h>

#ifdef __cplusplus
extern "C" {
#endif

/* header kinds (see async_sock_send_vector) */
#define ASYNC_SOCK_HEAD_WORD_LSB 0 /* 2 bytes LE, total */
#define ASYNC_SOCK_HEAD_WORD_MSB 1 /* 2 bytes BE, total */
#define ASYNC_SOCK_HEAD_DWORD_LSB 2 /* 4 bytes LE, total */
#define ASYNC_SOCK_HEAD_DWORD_MSB 3 /* 4 bytes BE, total */
#define ASYNC_SOCK_HEAD_BYTE_LSB 4 /* 1 byte, total */
#define ASYNC_SOCK_HEAD_BYTE_MSB 5 /* 1 byte, total */
#define ASYNC_SOCK_HEAD_EWORD_LSB 6 /* 2 bytes LE, payload */
#define ASYNC_SOCK_HEAD_EWORD_MSB 7 /* 2 bytes BE, payload */
#define ASYNC_SOCK_HEAD_EDWORD_LSB 8 /* 4 bytes LE, payload */
#define ASYNC_SOCK_HEAD_EDWORD_MSB 9 /* 4 bytes BE, payload */
#define ASYNC_SOCK_HEAD_EBYTE_LSB 10 /* 1 byte, payload */
#define ASYNC_SOCK_HEAD_EBYTE_MSB 11 /* 1 byte, payload */
#define ASYNC_SOCK_HEAD_DWORD_MASK 12 /* 4 bytes LE: 24-bit total, category */
#define ASYNC_SOCK_HEAD_RAW 13 /* no header: whatever is buffered */
#define ASYNC_SOCK_HEAD_LINE 14 /* lines ending in byte 10 */

#define ASYNC_SOCK_BUFFER_SIZE 16384 /* own read buffer */
#define ASYNC_SOCK_RAW_MAX 16384 /* largest raw message */
#define ASYNC_SOCK_MAXSIZE 8388608 /* default largest message */

/* connection states */
#define ASYNC_SOCK_STATE_CLOSED 0
#define ASYNC_SOCK_STATE_CONNECTING 1
#define ASYNC_SOCK_STATE_ESTAB 2

struct async_rc4 {
	unsigned char box[256];
	int x; /* x = y = -1: plain text */
	int y;
};

typedef struct async_sock {
	int fd; /* -1 when none */
	int state;
	int error; /* last system error (0: orderly close) */
	int header; /* header kind 0..14 */
	int ipv6;
	char *buffer; /* landing area of recv */
	char *own_buffer; /* allocated by the socket itself, or NULL */
	long bufsize;
	long maxsize; /* largest message */
	imstream_t linecache; /* partial line of kind 14 */
	imstream_t sendmsg;
	imstream_t recvmsg;
	struct async_rc4 send_rc4;
	struct async_rc4 recv_rc4;
} async_sock;

void async_sock_init(async_sock *sock, imnode_pool *pool);
void async_sock_destroy(async_sock *sock);

/* 0; -1 no buffer; -2 no socket; -3 connect refused at once */
int async_sock_connect(async_sock *sock, const struct sockaddr *addr, int addrlen, int header);
/* adopts a connected descriptor; 0, or -1 when no buffer can be had */
int async_sock_assign(async_sock *sock, int fd, int header);
/* always -1 */
int async_sock_close(async_sock *sock);

/* mask 1 receive, 2 send, 4 connect check: the first failing step's result.
 * Receive: -1 the peer closed (error 0); -2 a receive error (recorded);
 * -4 a partial line of kind 14 beyond the largest message. Send: -1 (error
 * recorded). Connect check: -1 error report; -2 the connect failed. */
int async_sock_step(async_sock *sock, int mask);
/* 0 closed or fine; 1 still connecting; -1 failed (closed) */
int async_sock_update(async_sock *sock);

int async_sock_state(const async_sock *sock);
int async_sock_descriptor(const async_sock *sock);
long async_sock_pending(const async_sock *sock);

/* Frames and queues one message; its payload size. -1 when the message is
 * too long for the header kind (nothing queued); -2 when the send stream
 * ran out of memory (the socket is closed: its stream is broken). */
long async_sock_send_vector(async_sock *sock, const void *const vecptr[], const long veclen[], int count,
                            int category);
long async_sock_send(async_sock *sock, const void *data, long size, int category);

/* Takes one message into the pieces: its payload size; -1 nothing whole
 * buffered; -2 the pieces are too small (nothing taken); -3 a header
 * below its own size; -4 a message above the largest size. Without
 * pieces (or a null buffer) the next payload size, nothing taken. */
long async_sock_recv_vector(async_sock *sock, void *const vecptr[], const long veclen[], int count);
long async_sock_recv(async_sock *sock, void *data, long size);

/* an empty key (length 0 or less, or NULL) means plain text */
void async_sock_set_send_key(async_sock *sock, const void *key, int keylen);
void async_sock_set_recv_key(async_sock *sock, const void *key, int keylen);

int async_sock_nodelay(async_sock *sock, int nodelay);
/* -10 null record; -20 no descriptor; else the system result */
int async_sock_set_buffers(async_sock *sock, long recvbuf, long sendbuf);
int async_sock_keepalive(async_sock *sock, int count, int idle, int interval);

/* header size of a kind (kind 14 gives 4: the length lines are framed with
 * inside the receive stream) */
int async_sock_header_size(int header);

#ifdef __cplusplus
}
#endif

#endif
