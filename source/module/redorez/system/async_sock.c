/* Framed non-blocking TCP socket. */
#include "system/async_sock.h"
#include "system/iassert.h"
#include "system/inetsock.h"
#include "system/isecure.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

/* Expands to nothing when the expression holds; otherwise it calls IASSERT_FAIL with the module
   tag "asyncsock" and the expression's text. */
#define ASOCK_ASSERT(expr) ((expr) ? (void)0 : IASSERT_FAIL("asyncsock", #expr))

/* header size by kind; 14 is the internal length lines are stored with */
static const int asock_head_size[15] = {2, 2, 4, 4, 1, 1, 2, 2, 4, 4, 1, 1, 4, 0, 4};

/* largest payload a header kind can announce without cutting the length */
static unsigned long long asock_payload_limit(int header)
{
	/* Kinds 0 to 5 count their own header in the length, so the header size is subtracted. For
	   example, kind 0 can hold 65535, which leaves a payload of at most 65533. Kind 12 has only 24
	   bits for the length, minus its 4 header bytes. Kinds 13 and 14 carry no length field that
	   could be cut. */
	switch (header) {
	case 0:
	case 1:
		return 0xffffull - 2;
	case 2:
	case 3:
		return 0xffffffffull - 4;
	case 4:
	case 5:
		return 0xffull - 1;
	case 6:
	case 7:
		return 0xffffull;
	case 8:
	case 9:
		return 0xffffffffull;
	case 10:
	case 11:
		return 0xffull;
	case 12:
		return 0xffffffull - 4;
	default:
		return ~0ull;
	}
}

int async_sock_header_size(int header)
{
	/* An out-of-range kind is read as kind 0, which gives 2. */
	if (header < 0 || header >= 15) header = 0;
	return asock_head_size[header];
}

static void asock_plain(async_sock *sock)
{
	/* Both counters at -1 mark plain text for asock_crypt and asock_append_crypt, in each
	   direction. */
	sock->send_rc4.x = sock->send_rc4.y = -1;
	sock->recv_rc4.x = sock->recv_rc4.y = -1;
}

/* The read buffer stays NULL until the first connect or assign. All three streams draw from the
   same caller pool. */
void async_sock_init(async_sock *sock, imnode_pool *pool)
{
	ASOCK_ASSERT(sock);
	memset(sock, 0, sizeof(*sock));
	sock->fd = -1;
	sock->state = ASYNC_SOCK_STATE_CLOSED;
	sock->header = 0;
	sock->buffer = NULL;
	sock->own_buffer = NULL;
	sock->bufsize = 0;
	sock->maxsize = ASYNC_SOCK_MAXSIZE;
	ims_init(&sock->linecache, pool, 0, 0);
	ims_init(&sock->sendmsg, pool, 0, 0);
	ims_init(&sock->recvmsg, pool, 0, 0);
	asock_plain(sock);
}

void async_sock_destroy(async_sock *sock)
{
	ASOCK_ASSERT(sock);
	if (sock->fd >= 0) iclose(sock->fd);
	sock->fd = -1;
	sock->state = ASYNC_SOCK_STATE_CLOSED;
	/* Only a buffer the socket allocated itself is freed; a buffer set from outside is left alone. */
	if (sock->own_buffer) imem_free(sock->own_buffer);
	sock->own_buffer = NULL;
	sock->buffer = NULL;
	sock->bufsize = 0;
	ims_destroy(&sock->linecache);
	ims_destroy(&sock->sendmsg);
	ims_destroy(&sock->recvmsg);
	asock_plain(sock);
}

/* Allocates only when no buffer is set yet, so an existing buffer and its size are kept. Returns
   -1 when the allocation fails. */
static int asock_need_buffer(async_sock *sock)
{
	if (sock->buffer != NULL) return 0;
	sock->own_buffer = (char *)imem_alloc(ASYNC_SOCK_BUFFER_SIZE);
	if (sock->own_buffer == NULL) return -1;
	sock->buffer = sock->own_buffer;
	sock->bufsize = ASYNC_SOCK_BUFFER_SIZE;
	return 0;
}

static void asock_reset_streams(async_sock *sock)
{
	ims_clear(&sock->linecache);
	ims_clear(&sock->sendmsg);
	ims_clear(&sock->recvmsg);
}

int async_sock_connect(async_sock *sock, const struct sockaddr *addr, int addrlen, int header)
{
	int family;
	ASOCK_ASSERT(sock);
	/* Any previous descriptor is closed first, so a record can be reconnected without calling
	   close. */
	if (sock->fd >= 0) iclose(sock->fd);
	sock->fd = -1;
	sock->state = ASYNC_SOCK_STATE_CLOSED;
	sock->header = (header < 0 || header >= 15) ? 0 : header;
	asock_reset_streams(sock);
	if (asock_need_buffer(sock) != 0) return -1;
	asock_plain(sock);
	/* Address lengths up to 20 bytes are taken as IPv4; anything longer opens an IPv6 socket. */
	family = (addrlen <= 20) ? AF_INET : AF_INET6;
	sock->ipv6 = (family == AF_INET6);
	sock->fd = isocket(family, SOCK_STREAM, 0);
	if (sock->fd < 0) {
		sock->error = ierrno();
		sock->fd = -1;
		return -2;
	}
	/* Non-blocking is set before iconnect so the call returns at once instead of waiting for the
	   handshake. */
	isocket_enable(sock->fd, ISOCK_NOBLOCK);
	isocket_enable(sock->fd, ISOCK_UNIXREUSE);
	isocket_enable(sock->fd, ISOCK_CLOEXEC);
	if (iconnect(sock->fd, addr, addrlen) != 0) {
		int e = ierrno();
		/* EINPROGRESS or EAGAIN means the connect is still under way. asock_try_connect later
		   moves the state to ESTAB or reports the failure. */
		if (e != EAGAIN && e != EINPROGRESS) {
			iclose(sock->fd);
			sock->fd = -1;
			sock->error = e;
			return -3;
		}
	}
	sock->error = 0;
	sock->state = ASYNC_SOCK_STATE_CONNECTING;
	return 0;
}

/* Goes straight to ESTAB, since the descriptor is taken as already connected. After this the
   record owns it and closes it on close, destroy or reassignment. On -1 the old descriptor is
   already closed, but the new one has not been adopted. */
int async_sock_assign(async_sock *sock, int fd, int header)
{
	ASOCK_ASSERT(sock);
	if (sock->fd >= 0) iclose(sock->fd);
	sock->fd = -1;
	sock->state = ASYNC_SOCK_STATE_CLOSED;
	sock->header = (header < 0 || header >= 15) ? 0 : header;
	if (asock_need_buffer(sock) != 0) return -1;
	asock_reset_streams(sock);
	asock_plain(sock);
	sock->fd = fd;
	sock->error = 0;
	isocket_enable(fd, ISOCK_NOBLOCK);
	isocket_enable(fd, ISOCK_UNIXREUSE);
	isocket_enable(fd, ISOCK_CLOEXEC);
	sock->state = ASYNC_SOCK_STATE_ESTAB;
	return 0;
}

/* The streams and buffer are kept, but both keys revert to plain text, so a later connect starts
   unencrypted. */
int async_sock_close(async_sock *sock)
{
	ASOCK_ASSERT(sock);
	if (sock->fd >= 0) iclose(sock->fd);
	sock->fd = -1;
	sock->state = ASYNC_SOCK_STATE_CLOSED;
	asock_plain(sock);
	return -1;
}

static void asock_crypt(struct async_rc4 *rc4, const void *src, void *dst, long size)
{
	if (rc4->x < 0 || rc4->y < 0) {
		if (src != dst) memmove(dst, src, (size_t)size);
		return;
	}
	icrypt_rc4_crypt(rc4->box, &rc4->x, &rc4->y, (const unsigned char *)src, (unsigned char *)dst,
	                 (size_t)size);
}

/* Appends whole or reports failure: a short write would break framing. */
static int asock_write(imstream_t *s, const void *data, long size)
{
	if (size <= 0) return 0;
	return ims_write(s, data, size) == size ? 0 : -1;
}

/* Splits received bytes of kind 14 into lines stored with a 4-byte length.
 * A partial line is held only up to the largest message size, so a peer
 * that never sends a newline cannot grow the cache without bound. */
static int asock_lines(async_sock *sock, const char *data, long size)
{
	/* Each newline ends a line. Its bytes go to recvmsg behind a 4-byte little-endian length that
	   counts the header too. Trailing bytes with no newline go to linecache. */
	while (size > 0) {
		const char *nl = (const char *)memchr(data, '\n', (size_t)size);
		if (nl == NULL) {
			/* The +4 counts the length header the line will receive once it is complete. */
			if (ims_dsize(&sock->linecache) + size + 4 > sock->maxsize) return -4;
			if (asock_write(&sock->linecache, data, size) != 0) return -2;
			return 0;
		} else {
			long part = (long)(nl - data) + 1;
			long held = ims_dsize(&sock->linecache);
			/* For example, with "ab" held and data "c\nd", part is 2 and total is 2+2+4=8. The
			   recvmsg stream then gets header 8 followed by "abc\n", and "d" stays in linecache. */
			unsigned long long total = (unsigned long long)held + part + 4;
			unsigned char head[4];
			if (total > (unsigned long long)sock->maxsize) return -4;
			head[0] = (unsigned char)(total & 0xff);
			head[1] = (unsigned char)((total >> 8) & 0xff);
			head[2] = (unsigned char)((total >> 16) & 0xff);
			head[3] = (unsigned char)((total >> 24) & 0xff);
			if (asock_write(&sock->recvmsg, head, 4) != 0) return -2;
			/* The held prefix is moved before the new bytes so that the line keeps its order. */
			while (held > 0) {
				char tmp[1024];
				long n = ims_read(&sock->linecache, tmp, held < 1024 ? held : 1024);
				if (asock_write(&sock->recvmsg, tmp, n) != 0) return -2;
				held -= n;
			}
			if (asock_write(&sock->recvmsg, data, part) != 0) return -2;
			data += part;
			size -= part;
		}
	}
	return 0;
}

static int asock_try_recv(async_sock *sock)
{
	if (sock->state == ASYNC_SOCK_STATE_CLOSED || sock->fd < 0) return 0;
	for (;;) {
		int n = irecv(sock->fd, sock->buffer, sock->bufsize, 0);
		/* A read of zero means the peer closed in order; error 0 tells this apart from a failure. */
		if (n == 0) {
			sock->error = 0;
			return -1;
		}
		if (n < 0) {
			int e = ierrno();
			/* An errno of 0 is treated the same as would-block: this pass simply ends. */
			if (e == EAGAIN || e == EWOULDBLOCK || e == 0) return 0;
			if (e == EINTR) continue;
			sock->error = e;
			return -2;
		}
		/* Decryption happens in place before framing, so lines are split on plain text. */
		asock_crypt(&sock->recv_rc4, sock->buffer, sock->buffer, n);
		if (sock->header == ASYNC_SOCK_HEAD_LINE) {
			int hr = asock_lines(sock, sock->buffer, n);
			/* Only a stream write failure (-2) is recorded as ENOMEM. A -4 for an overlong line
			   leaves error unchanged. */
			if (hr == -2) sock->error = ENOMEM;
			if (hr != 0) return hr;
		} else if (asock_write(&sock->recvmsg, sock->buffer, n) != 0) {
			sock->error = ENOMEM;
			return -2;
		}
		/* A read that filled the buffer may have left more data waiting, so the loop reads again;
		   a shorter read ends the pass. */
		if (n < sock->bufsize) break;
	}
	return 0;
}

static int asock_try_send(async_sock *sock)
{
	/* Data queued while still connecting stays in sendmsg until the state reaches ESTAB. */
	if (sock->state != ASYNC_SOCK_STATE_ESTAB || sock->fd < 0) return 0;
	while (ims_dsize(&sock->sendmsg) > 0) {
		void *ptr;
		/* Sends only the contiguous chunk at the head of the stream, so one message can take
		   several isend calls. */
		long size = ims_flat(&sock->sendmsg, &ptr);
		int n;
		if (size <= 0) break;
		n = isend(sock->fd, ptr, size, 0);
		if (n == 0) break;
		if (n < 0) {
			int e = ierrno();
			if (e == EAGAIN || e == EWOULDBLOCK) break;
			if (e == EINTR) continue;
			sock->error = e;
			return -1;
		}
		ims_drop(&sock->sendmsg, n);
		/* A partial write means the kernel buffer is full; the rest waits for the next writable
		   step. */
		if (n < size) break;
	}
	return 0;
}

static int asock_try_connect(async_sock *sock)
{
	int mask, error = 0, len = (int)sizeof(error);
	if (sock->state != ASYNC_SOCK_STATE_CONNECTING) return 0;
	/* A zero timeout makes this a non-blocking check. */
	mask = isocket_poll(sock->fd, IPOLL_IN | IPOLL_OUT | IPOLL_ERR, 0);
	if (mask < 0 || (mask & IPOLL_ERR)) {
		if (igetsockopt(sock->fd, SOL_SOCKET, SO_ERROR, (char *)&error, &len) == 0 && error)
			sock->error = error;
		return -1;
	}
	/* Not yet writable means still connecting, so this is not an error. */
	if ((mask & IPOLL_OUT) == 0) return 0;
	if (igetsockopt(sock->fd, SOL_SOCKET, SO_ERROR, (char *)&error, &len) != 0) {
		sock->error = ierrno();
		return -2;
	}
	if (error != 0) {
		sock->error = error;
		return -2;
	}
	sock->state = ASYNC_SOCK_STATE_ESTAB;
	return 0;
}

/* Steps run in this order: receive, send, connect check. A connection that becomes established
   here sends its queue on the next step with bit 2 set. */
int async_sock_step(async_sock *sock, int mask)
{
	int hr;
	ASOCK_ASSERT(sock);
	if (mask & 1) {
		hr = asock_try_recv(sock);
		if (hr < 0) return hr;
	}
	if (mask & 2) {
		hr = asock_try_send(sock);
		if (hr < 0) return hr;
	}
	if (mask & 4) {
		hr = asock_try_connect(sock);
		if (hr < 0) return hr;
	}
	return 0;
}

int async_sock_update(async_sock *sock)
{
	ASOCK_ASSERT(sock);
	/* Unlike async_sock_step, a failure here closes the socket. */
	if (sock->state == ASYNC_SOCK_STATE_CONNECTING) {
		if (asock_try_connect(sock) < 0) {
			async_sock_close(sock);
			return -1;
		}
		if (sock->state == ASYNC_SOCK_STATE_CONNECTING) return 1;
	}
	return 0;
}

int async_sock_state(const async_sock *sock) { return sock->state; }
int async_sock_descriptor(const async_sock *sock) { return sock->fd; }
long async_sock_pending(const async_sock *sock) { return ims_dsize(&sock->sendmsg); }

/* Kinds 4 and 5 write the same single byte. Kinds 13 and 14 write nothing. */
static void asock_put_len(unsigned char *head, int header, unsigned long len)
{
	switch (header) {
	case 0:
	case 6:
		head[0] = (unsigned char)(len & 0xff);
		head[1] = (unsigned char)((len >> 8) & 0xff);
		break;
	case 1:
	case 7:
		head[0] = (unsigned char)((len >> 8) & 0xff);
		head[1] = (unsigned char)(len & 0xff);
		break;
	case 2:
	case 8:
	case 12:
		head[0] = (unsigned char)(len & 0xff);
		head[1] = (unsigned char)((len >> 8) & 0xff);
		head[2] = (unsigned char)((len >> 16) & 0xff);
		head[3] = (unsigned char)((len >> 24) & 0xff);
		break;
	case 3:
	case 9:
		head[0] = (unsigned char)((len >> 24) & 0xff);
		head[1] = (unsigned char)((len >> 16) & 0xff);
		head[2] = (unsigned char)((len >> 8) & 0xff);
		head[3] = (unsigned char)(len & 0xff);
		break;
	case 4:
	case 5:
	case 10:
	case 11:
		head[0] = (unsigned char)(len & 0xff);
		break;
	default:
		break;
	}
}

static unsigned long asock_get_len(const unsigned char *head, int header)
{
	switch (header) {
	case 0:
	case 6:
		return (unsigned long)head[0] | ((unsigned long)head[1] << 8);
	case 1:
	case 7:
		return ((unsigned long)head[0] << 8) | (unsigned long)head[1];
	case 2:
	case 8:
	case 12:
	/* Kind 14 is here because asock_lines stores each line behind a 4-byte little-endian length. */
	case 14:
		return (unsigned long)head[0] | ((unsigned long)head[1] << 8) | ((unsigned long)head[2] << 16) |
		    ((unsigned long)head[3] << 24);
	case 3:
	case 9:
		return ((unsigned long)head[0] << 24) | ((unsigned long)head[1] << 16) |
		    ((unsigned long)head[2] << 8) | (unsigned long)head[3];
	case 4:
	case 5:
	case 10:
	case 11:
		return head[0];
	default:
		return 0;
	}
}

/* the kind counts the payload only */
static int asock_payload_kind(int header) { return header >= 6 && header <= 11; }

/* Encrypts into a scratch area of its own: the read buffer may be the
 * core's shared receive area, which can hold a message being delivered. */
static int asock_append_crypt(async_sock *sock, const void *data, long size)
{
	const char *src = (const char *)data;
	/* With no send key, data is appended directly and no scratch copy is made. */
	if (sock->send_rc4.x < 0 || sock->send_rc4.y < 0) return asock_write(&sock->sendmsg, data, size);
	while (size > 0) {
		char scratch[2048];
		long n = size < (long)sizeof(scratch) ? size : (long)sizeof(scratch);
		/* RC4 state carries over from call to call, so bytes must be encrypted in the exact order
		   they are queued. */
		asock_crypt(&sock->send_rc4, src, scratch, n);
		if (asock_write(&sock->sendmsg, scratch, n) != 0) return -1;
		src += n;
		size -= n;
	}
	return 0;
}

long async_sock_send_vector(async_sock *sock, const void *const vecptr[], const long veclen[], int count,
                            int category)
{
	unsigned long long payload = 0;
	unsigned char head[4];
	int hsize, i;
	ASOCK_ASSERT(sock);
	/* Pieces of length zero or less are skipped, both here and when copying. */
	for (i = 0; i < count; i++) {
		if (veclen[i] > 0) payload += (unsigned long long)veclen[i];
	}
	/* a cut length would desynchronise every later frame */
	if (payload > asock_payload_limit(sock->header) || payload > 0x7fffffffull) return -1;
	/* Kind 14 sends lines as they are, with no header, and kind 13 has size 0 in the table. */
	hsize = (sock->header == ASYNC_SOCK_HEAD_LINE) ? 0 : asock_head_size[sock->header];
	if (hsize > 0) {
		/* For example, a 10-byte payload gives 12 under kind 0 and 10 under kind 6. */
		unsigned long len =
		    (unsigned long)payload + (asock_payload_kind(sock->header) ? 0 : (unsigned long)hsize);
		/* The category goes in the top byte. For example, payload 100 with category 3 gives 104,
		   which is written as 0x03000068. */
		if (sock->header == ASYNC_SOCK_HEAD_DWORD_MASK)
			len = (((unsigned long)category & 0xff) << 24) | (len & 0xffffff);
		asock_put_len(head, sock->header, len);
		if (asock_append_crypt(sock, head, hsize) != 0) goto broken;
	}
	for (i = 0; i < count; i++) {
		if (veclen[i] <= 0) continue;
		if (asock_append_crypt(sock, vecptr[i], veclen[i]) != 0) goto broken;
	}
	return (long)payload;
broken:
	/* part of a frame is queued: nothing later could be framed right */
	sock->error = ENOMEM;
	ims_clear(&sock->sendmsg);
	async_sock_close(sock);
	return -2;
}

long async_sock_send(async_sock *sock, const void *data, long size, int category)
{
	const void *ptrs[1];
	long lens[1];
	ptrs[0] = data;
	lens[0] = size;
	return async_sock_send_vector(sock, ptrs, lens, 1, category);
}

long async_sock_recv_vector(async_sock *sock, void *const vecptr[], const long veclen[], int count)
{
	unsigned long long total;
	long hsize, payload, room = 0, left;
	int i;
	ASOCK_ASSERT(sock);
	/* Raw mode hands over whatever is buffered, up to ASYNC_SOCK_RAW_MAX bytes; -1 only when the
	   stream is empty. */
	if (sock->header == ASYNC_SOCK_HEAD_RAW) {
		total = (unsigned long long)ims_dsize(&sock->recvmsg);
		if (total > ASYNC_SOCK_RAW_MAX) total = ASYNC_SOCK_RAW_MAX;
		if (total == 0) return -1;
		hsize = 0;
	} else {
		unsigned char head[4];
		hsize = asock_head_size[sock->header];
		if (ims_dsize(&sock->recvmsg) < hsize) return -1;
		/* The header is peeked, not taken, so an incomplete message stays buffered intact. */
		ims_peek(&sock->recvmsg, head, hsize);
		total = asock_get_len(head, sock->header);
		if (asock_payload_kind(sock->header)) total += (unsigned long long)hsize;
		/* Strips the category byte written by the sender. */
		if (sock->header == ASYNC_SOCK_HEAD_DWORD_MASK) total &= 0xffffff;
		/* For example, kind 0 announcing 1 is below its own 2-byte header, which gives -3. */
		if (total < (unsigned long long)hsize) return -3;
		if (total > (unsigned long long)sock->maxsize) return -4;
		if ((unsigned long long)ims_dsize(&sock->recvmsg) < total) return -1;
	}
	payload = (long)total - hsize;
	/* Without pieces, this only reports the payload size and consumes nothing. */
	if (vecptr == NULL || count <= 0) return payload;
	for (i = 0; i < count; i++) {
		if (veclen[i] > 0) room += veclen[i];
	}
	if (room < payload) return -2;
	/* The header is dropped only after the room check, so -2 leaves the whole message in the
	   stream. */
	ims_drop(&sock->recvmsg, hsize);
	left = payload;
	/* Fills the pieces in order until the payload runs out; later pieces and any unused tail are
	   left unchanged. */
	for (i = 0; i < count && left > 0; i++) {
		long n;
		if (veclen[i] <= 0) continue;
		n = veclen[i] < left ? veclen[i] : left;
		ims_read(&sock->recvmsg, vecptr[i], n);
		left -= n;
	}
	return payload;
}

long async_sock_recv(async_sock *sock, void *data, long size)
{
	void *ptrs[1];
	long lens[1];
	/* A null buffer asks only for the size of the next payload. */
	if (data == NULL) return async_sock_recv_vector(sock, NULL, NULL, 0);
	ptrs[0] = data;
	lens[0] = size;
	return async_sock_recv_vector(sock, ptrs, lens, 1);
}

static void asock_key(struct async_rc4 *rc4, const void *key, int keylen)
{
	/* A null key or a non-positive length turns that direction back to plain text. */
	if (key == NULL || keylen <= 0) {
		rc4->x = rc4->y = -1;
		return;
	}
	icrypt_rc4_init(rc4->box, &rc4->x, &rc4->y, (const unsigned char *)key, keylen);
}

void async_sock_set_send_key(async_sock *sock, const void *key, int keylen)
{
	asock_key(&sock->send_rc4, key, keylen);
}

void async_sock_set_recv_key(async_sock *sock, const void *key, int keylen)
{
	asock_key(&sock->recv_rc4, key, keylen);
}

int async_sock_nodelay(async_sock *sock, int nodelay)
{
	ASOCK_ASSERT(sock);
	/* With no descriptor, nothing is set, but the result is still 0. */
	if (sock->fd >= 0) {
		if (nodelay)
			isocket_enable(sock->fd, ISOCK_NODELAY);
		else
			isocket_disable(sock->fd, ISOCK_NODELAY);
	}
	return 0;
}

int async_sock_set_buffers(async_sock *sock, long recvbuf, long sendbuf)
{
	/* -10 for a null record and -20 when no descriptor is open; otherwise the result from
	   isocket_set_buffers. */
	if (sock == NULL) return -10;
	if (sock->fd < 0) return -20;
	return isocket_set_buffers(sock->fd, recvbuf, sendbuf);
}

int async_sock_keepalive(async_sock *sock, int count, int idle, int interval)
{
	/* Same codes as async_sock_set_buffers; otherwise the result from isocket_keepalive. */
	if (sock == NULL) return -10;
	if (sock->fd < 0) return -20;
	return isocket_keepalive(sock->fd, count, idle, interval);
}
