/* Proxy connector: a non-blocking TCP connect, directly or through an HTTP
 * CONNECT, SOCKS4 or SOCKS5 proxy. It never logs: the HTTP request and the
 * SOCKS5 user/password request carry credentials in clear. */
#include "system/inetcode.h"
#include "system/imemdata.h"
#include "system/inetsock.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <poll.h>
#include <sys/socket.h>

/* fails the connector with an error code; -1 */
static int proxy_fail(proxy_connector *pc, int code)
{
	/* Marks the connector as failed: with state -1 every later proxy_connector_step call returns
	   -1 at once, and errorcode keeps the stage that failed. */
	pc->errorcode = code;
	pc->state = -1;
	return -1;
}

#define PROXY_FAIL(pc, code) proxy_fail((pc), (code))

/* The caller sizes output at four characters for every three input bytes, rounded up, plus one
   byte for the terminator. */
void proxy_base64(const unsigned char *data, char *output, int length)
{
	/* standard Base64 with padding: the library's encoder */
	ibase64_encode(data, length, output);
}

/* Copies the addresses and builds the first request in pc->request, with pc->total as its length.
   For SOCKS5 it also builds the authentication and connect requests, which are sent in later
   states. The memset leaves offset and errorcode at zero. It returns -1 with the connector already
   failed when a credential is longer than PROXY_CRED_MAX. */
int proxy_connector_init(proxy_connector *pc, int fd, int type, const struct sockaddr *target,
                         const struct sockaddr *proxy, const char *user, const char *password)
{
	const unsigned char *ip;
	unsigned int port;
	/* A NULL user or password is treated as empty. */
	size_t ulen = user ? strlen(user) : 0;
	size_t plen = password ? strlen(password) : 0;
	char text[32];
	memset(pc, 0, sizeof(*pc));
	pc->type = type;
	pc->state = 0;
	pc->fd = fd;
	/* Reads sizeof(pc->target) bytes, so the caller must pass an IPv4 address of at least that
	   size. */
	if (target) memcpy(&pc->target, target, sizeof(pc->target));
	if (proxy) memcpy(&pc->proxy, proxy, sizeof(pc->proxy));
	/* Authentication depends only on a non-empty user: a password without a user is ignored. */
	pc->auth = (ulen > 0);
	/* a SOCKS5 length byte holds at most 255, and a longer HTTP request
	 * would not fit its area */
	if (ulen > PROXY_CRED_MAX || plen > PROXY_CRED_MAX) {
		PROXY_FAIL(pc, 3);
		return -1;
	}
	ip = (const unsigned char *)&pc->target.sin_addr;
	port = ntohs(pc->target.sin_port);
	switch (type) {
	case PROXY_TYPE_HTTP:
		snprintf(text, sizeof(text), "%d.%d.%d.%d:%d", ip[0], ip[1], ip[2], ip[3], (int)port);
		if (!pc->auth) {
			snprintf(pc->request, sizeof(pc->request), "CONNECT %s HTTP/1.0\r\n\r\n", text);
		} else {
			/* pair holds user, ':' and password plus the NUL. encoded holds the Base64 of up to 2
			   * PROXY_CRED_MAX + 1 bytes. Both credentials are checked above, so nothing is cut. */
			char pair[2 * PROXY_CRED_MAX + 2];
			char encoded[((2 * PROXY_CRED_MAX + 1 + 2) / 3) * 4 + 1];
			int n = snprintf(pair, sizeof(pair), "%s:%s", user, password ? password : "");
			proxy_base64((const unsigned char *)pair, encoded, n);
			snprintf(pc->request, sizeof(pc->request),
			         "CONNECT %s HTTP/1.0\r\nProxy-Authorization: Basic %s\r\n\r\n", text, encoded);
			/* Clears the clear-text pair from the stack once it has been encoded. */
			memset(pair, 0, sizeof(pair));
		}
		pc->total = (int)strlen(pc->request);
		break;
	/* SOCKS4 connect: version 4, command 1, then the port and address copied as they are in
	   network order, then an empty user id ended by a NUL, 9 bytes in all. */
	case PROXY_TYPE_SOCKS4:
		pc->request[0] = 4;
		pc->request[1] = 1;
		memcpy(pc->request + 2, &pc->target.sin_port, 2);
		memcpy(pc->request + 4, &pc->target.sin_addr, 4);
		pc->request[8] = 0;
		pc->total = 9;
		break;
	/* The SOCKS5 greeting offers method 0 only, or methods 0 and 2 with authentication. Byte 3 is
	   always written but goes out only when total is 4. */
	case PROXY_TYPE_SOCKS5: {
		int n;
		pc->request[0] = 5;
		pc->request[1] = pc->auth ? 2 : 1;
		pc->request[2] = 0;
		pc->request[3] = 2;
		pc->total = pc->auth ? 4 : 3;
		snprintf(text, sizeof(text), "%d.%d.%d.%d", ip[0], ip[1], ip[2], ip[3]);
		n = (int)strlen(text);
		pc->socks5_connect[0] = 5;
		pc->socks5_connect[1] = 1;
		pc->socks5_connect[2] = 0;
		pc->socks5_connect[3] = 3;
		pc->socks5_connect[4] = (char)n;
		memcpy(pc->socks5_connect + 5, text, (size_t)n);
		memcpy(pc->socks5_connect + 5 + n, &pc->target.sin_port, 2);
		pc->socks5_connect_len = 7 + n;
		/* Username/password sub-negotiation: version 1, a length byte and the user, then a length
		   byte and the password. Both lengths are at most PROXY_CRED_MAX. */
		if (pc->auth) {
			unsigned char *a = (unsigned char *)pc->socks5_auth;
			a[0] = 1;
			a[1] = (unsigned char)ulen;
			memcpy(a + 2, user, ulen);
			a[2 + ulen] = (unsigned char)plen;
			if (plen) memcpy(a + 3 + ulen, password, plen);
			pc->socks5_auth_len = (int)(3 + ulen + plen);
		}
		break;
	}
	/* A direct connection sends nothing, so total stays 0. A type outside the known range is
	   rejected in state 0 of proxy_connector_step. */
	default:
		break;
	}
	return 0;
}

/* A poll of one descriptor with no waiting. poll rather than select:
 * select cannot take a descriptor at or above FD_SETSIZE, which a busy
 * server easily has. A hang-up reads as readable, as select reports it. */
int proxy_select_one(int fd, int mask)
{
	/* Mask bits are 1 for readable, 2 for writable and 4 for error, and the result uses the same
	   bits. A negative descriptor, a poll failure or a socket that is not ready all give 0. */
	struct pollfd p;
	int ready = 0;
	if (fd < 0) return 0;
	p.fd = fd;
	p.events = (short)(((mask & 1) ? POLLIN : 0) | ((mask & 2) ? POLLOUT : 0));
	p.revents = 0;
	if (poll(&p, 1, 0) <= 0) return 0;
	if ((mask & 1) && (p.revents & (POLLIN | POLLHUP))) ready |= 1;
	if ((mask & 2) && (p.revents & POLLOUT)) ready |= 2;
	/* poll reports POLLERR and POLLNVAL even though they are not requested in events, so bit 4
	   needs no event of its own. */
	if ((mask & 4) && (p.revents & (POLLERR | POLLNVAL))) ready |= 4;
	return ready;
}

/* the request of the current state */
static const char *proxy_current(proxy_connector *pc)
{
	/* Only the sending states 2, 4 and 6 have a request; any other state returns NULL, so
	   proxy_send_pending sends nothing. */
	switch (pc->state) {
	case 2:
		return pc->request;
	case 4:
		return pc->socks5_auth;
	case 6:
		return pc->socks5_connect;
	default:
		return NULL;
	}
}

/* Sends the rest of the current request from pc->offset to pc->total until the socket would block.
   It returns the bytes sent by this call, 0 when nothing is due or the socket is not ready, -1
   when send returns 0, and -2 on any other error. */
int proxy_send_pending(proxy_connector *pc)
{
	const char *req = proxy_current(pc);
	int sent = 0;
	if (req == NULL || pc->offset >= pc->total) return 0;
	/* The error bit lets a failed socket reach isend, so the error is reported instead of waited
	   on. */
	if ((proxy_select_one(pc->fd, 6) & 6) == 0) return 0;
	while (pc->offset < pc->total) {
		int n = isend(pc->fd, req + pc->offset, pc->total - pc->offset, 0);
		if (n == 0) return -1;
		if (n < 0) {
			int e = ierrno();
			if (e == EAGAIN || e == EWOULDBLOCK) break;
			if (e == EINTR) continue;
			return -2;
		}
		pc->offset += n;
		sent += n;
	}
	return sent;
}

/* want is the total fill of pc->data wanted, not a count for this call: with offset 3 and want 8,
   at most 5 bytes are read. Returns as proxy_send_pending does, with -1 also on a closed peer. */
int proxy_recv_some(proxy_connector *pc, int want)
{
	int got = 0;
	if (want <= 0) want = 1024;
	/* never past the work area, whose last byte keeps the NUL */
	if (want > PROXY_AREA_SIZE - 1) want = PROXY_AREA_SIZE - 1;
	/* Nothing to read once the area already holds want bytes. */
	if (pc->offset >= want) return 0;
	/* A hang-up reads as readable, so irecv returns 0 and the call gives -1. */
	if ((proxy_select_one(pc->fd, 5) & 5) == 0) return 0;
	while (pc->offset < want) {
		int n = irecv(pc->fd, pc->data + pc->offset, want - pc->offset, 0);
		if (n == 0) return -1;
		if (n < 0) {
			int e = ierrno();
			if (e == EAGAIN || e == EWOULDBLOCK) break;
			if (e == EINTR) continue;
			return -2;
		}
		pc->offset += n;
		got += n;
		/* offset never exceeds want, which is at most PROXY_AREA_SIZE - 1, so the terminator stays
		   inside the area. */
		pc->data[pc->offset] = 0;
	}
	return got;
}

/* sends the current request: 1 all sent, 0 not yet, -1 failed */
static int proxy_send_step(proxy_connector *pc)
{
	/* Both send failures, a zero return and an error, become -1 here. */
	if (proxy_send_pending(pc) < 0) return -1;
	return pc->offset >= pc->total ? 1 : 0;
}

/* Enters a new state with offset 0, so the next send or receive starts at the beginning of its
   buffer. total is the request length for sending states and 0 for receiving ones. */
static void proxy_next(proxy_connector *pc, int state, int total)
{
	pc->state = state;
	pc->offset = 0;
	pc->total = total;
}

/* The SOCKS5 connect reply is read whole, whatever its bound address:
 * bytes left behind would reach the caller as if the target sent them. */
static int proxy_socks5_reply(proxy_connector *pc)
{
	/* The reply length grows as bytes arrive: 4 header bytes first, then by address type 10 for
	   IPv4 (4+4+2), 22 for IPv6 (4+16+2) or 7 + n for a name of n bytes. For example, a 9-byte
	   name goes through want 4, then 5, then 16. */
	int want = 4, hr;
	if (pc->offset >= 4) {
		unsigned char atyp = (unsigned char)pc->data[3];
		if (atyp == 1)
			want = 10;
		else if (atyp == 4)
			want = 22;
		else if (atyp == 3)
			want = (pc->offset >= 5) ? 7 + (unsigned char)pc->data[4] : 5;
		else
			return PROXY_FAIL(pc, 52);
	}
	hr = proxy_recv_some(pc, want);
	if (hr < 0) return PROXY_FAIL(pc, 51);
	/* Version 5 and reply code 0 are checked as soon as two bytes are in. */
	if (pc->offset >= 2 && (pc->data[0] != 5 || pc->data[1] != 0)) return PROXY_FAIL(pc, 52);
	if (pc->offset < want) return hr > 0 ? 1 : 0; /* progress: go on */
	/* When only the provisional length of 4 or 5 bytes was reached, it returns 1 without
	   finishing. The changed offset makes the step loop call again, and the full length is then
	   worked out. */
	if (want == 4 || (want == 5 && pc->data[3] == 3)) return 1;
	pc->state = 10;
	return 1;
}

/* Drives the connection through its states: 0 connect, 1 wait for the connect, 2 send the first
   request, 3 read its reply, 4 and 5 SOCKS5 authentication, 6 and 7 the SOCKS5 connect, 10 done
   and -1 failed. Returns 1 when done, -1 when failed and 0 when it must wait. Call it again when
   the socket becomes ready. */
int proxy_connector_step(proxy_connector *pc)
{
	int guard;
	for (guard = 0; guard < 1024; guard++) {
		int before = pc->state, offset = pc->offset;
		switch (pc->state) {
		case -1:
			return -1;
		case 10:
			return 1;
		case 0: {
			/* A direct connection goes to the target; every proxy type goes to the proxy address. */
			const struct sockaddr_in *to = (pc->type == PROXY_TYPE_DIRECT) ? &pc->target : &pc->proxy;
			if (pc->type < 0 || pc->type > PROXY_TYPE_SOCKS5) return PROXY_FAIL(pc, 100);
			if (iconnect(pc->fd, (const struct sockaddr *)to, (int)sizeof(*to)) != 0) {
				int e = ierrno();
				/* On a non-blocking socket a connect that is still in progress is normal, not a
				   failure. */
				if (e != EAGAIN && e != EINPROGRESS) return PROXY_FAIL(pc, 1);
			}
			pc->state = 1;
			break;
		}
		case 1: {
			/* Before anything is sent, a readable socket (a hang-up) or an error means the connect
			   failed. */
			int ready = proxy_select_one(pc->fd, 7), error = 0, len = (int)sizeof(error);
			if (ready & 5) return PROXY_FAIL(pc, 2);
			if ((ready & 2) == 0) return 0;
			/* Writable alone does not prove success, so SO_ERROR confirms the result of the
			   connect. */
			if (igetsockopt(pc->fd, SOL_SOCKET, SO_ERROR, (char *)&error, &len) != 0 || error != 0)
				return PROXY_FAIL(pc, 2);
			if (pc->type == PROXY_TYPE_DIRECT)
				pc->state = 10;
			else
				proxy_next(pc, 2, pc->total);
			break;
		}
		case 2: {
			int hr = proxy_send_step(pc);
			if (hr < 0) return PROXY_FAIL(pc, 3);
			if (hr > 0) proxy_next(pc, 3, 0);
			break;
		}
		case 3:
			if (pc->type == PROXY_TYPE_HTTP) {
				int hr;
				/* a header that fills the area without ending fails */
				if (pc->offset >= PROXY_AREA_SIZE - 1) return PROXY_FAIL(pc, 10);
				hr = proxy_recv_some(pc, pc->offset + 1);
				if (hr < 0) return PROXY_FAIL(pc, 10);
				/* Only the status line prefix is checked: "HTTP/1.1 200 OK" passes, and any other
				   code or version fails with 11. */
				if (pc->offset > 4 && memcmp(pc->data + pc->offset - 4, "\r\n\r\n", 4) == 0) {
					if (pc->offset >= 12 &&
					    (memcmp(pc->data, "HTTP/1.0 200", 12) == 0 ||
					     memcmp(pc->data, "HTTP/1.1 200", 12) == 0))
						pc->state = 10;
					else
						return PROXY_FAIL(pc, 11);
				}
			} else if (pc->type == PROXY_TYPE_SOCKS4) {
				if (proxy_recv_some(pc, 8) < 0) return PROXY_FAIL(pc, 20);
				if (pc->offset >= 8) {
					/* A SOCKS4 reply is 8 bytes and must start with version 0 and code 90. */
					if (pc->data[0] != 0 || pc->data[1] != 90) return PROXY_FAIL(pc, 21);
					pc->state = 10;
				}
			} else {
				/* the method reply is exactly two bytes */
				if (proxy_recv_some(pc, 2) < 0) return PROXY_FAIL(pc, 31);
				if (pc->offset >= 2) {
					unsigned char v = (unsigned char)pc->data[0], m = (unsigned char)pc->data[1];
					/* Without authentication only method 0 is acceptable. With authentication the
					   proxy may pick 2 (the next state sends the credentials) or 0 (it skips
					   straight to the connect request). */
					if (!pc->auth) {
						if (v != 5 || m != 0) return PROXY_FAIL(pc, 32);
						proxy_next(pc, 6, pc->socks5_connect_len);
					} else if (v == 5 && m == 2) {
						proxy_next(pc, 4, pc->socks5_auth_len);
					} else if (v == 5 && m == 0) {
						proxy_next(pc, 6, pc->socks5_connect_len);
					} else {
						return PROXY_FAIL(pc, 33);
					}
				}
			}
			break;
		case 4: {
			int hr = proxy_send_step(pc);
			if (hr < 0) return PROXY_FAIL(pc, 40);
			if (hr > 0) proxy_next(pc, 5, 0);
			break;
		}
		case 5:
			if (proxy_recv_some(pc, 2) < 0) return PROXY_FAIL(pc, 41);
			if (pc->offset >= 2) {
				/* Only the status byte is checked: 0 means the credentials were accepted. */
				if (pc->data[1] != 0) return PROXY_FAIL(pc, 42);
				proxy_next(pc, 6, pc->socks5_connect_len);
			}
			break;
		case 6: {
			int hr = proxy_send_step(pc);
			if (hr < 0) return PROXY_FAIL(pc, 50);
			if (hr > 0) proxy_next(pc, 7, 0);
			break;
		}
		case 7:
			/* proxy_socks5_reply has already set the failure state and code. */
			if (proxy_socks5_reply(pc) < 0) return -1;
			break;
		default:
			return PROXY_FAIL(pc, 100);
		}
		/* A pass that changed neither state nor offset made no progress, so the step returns and
		   waits for the socket. The 1024 passes bound a single call. */
		if (pc->state == before && pc->offset == offset) break;
	}
	if (pc->state == 10) return 1;
	return pc->state < 0 ? -1 : 0;
}
