/* Portable BSD-socket wrappers, options, readiness polls and whole-buffer
 * transfer. Addresses are in inetaddr.c, host names in inetresolve.c. */
#include "system/inetsock.h"
#include "system/inetcheck.h"
#include "system/inetbase.h"
#include "system/iplatform.h"
#include "system/ipoll_mask.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

/* Thin wrappers over BSD socket calls that take int lengths and report back through int pointers,
   plus option switching by mode number, poll-based readiness checks, loops that move a whole
   buffer, a UDP opener and a loopback socket pair. Any address length of zero or less becomes 16,
   the size of an IPv4 sockaddr_in. In-out length pointers are turned into a socklen_t before the
   call and written back after it. The option modes, poll masks and UDP flags are the constants of
   inetsock.h; isocket_open_udp and isocket_local_pair build on isocket_option and the plain system
   calls. */
static socklen_t isock_len(int addrlen) { return addrlen <= 0 ? 16 : (socklen_t)addrlen; }

/* ------------------------------------------------------------------ */
/* one-line wrappers                                                    */
/* ------------------------------------------------------------------ */
int isocket(int family, int type, int protocol) { return socket(family, type, protocol); }

int iclose(int fd)
{
	/* A negative descriptor counts as already closed and gives 0, so an unset slot holding -1 can
	   be closed without an error. */
	if (fd < 0) return 0;
	return close(fd);
}

int iconnect(int fd, const struct sockaddr *addr, int addrlen)
{
	return connect(fd, addr, isock_len(addrlen));
}

int ishutdown(int fd, int how) { return shutdown(fd, how); }

int ibind(int fd, const struct sockaddr *addr, int addrlen) { return bind(fd, addr, isock_len(addrlen)); }

int ilisten(int fd, int backlog) { return listen(fd, backlog); }

int iaccept(int fd, struct sockaddr *addr, int *addrlen)
{
	/* A NULL length pointer starts from 16. When addr is NULL, accept gets no length at all and
	   *addrlen is written back unchanged. */
	socklen_t len = addrlen ? (socklen_t)*addrlen : 16;
	int hr = accept(fd, addr, addr ? &len : NULL);
	if (addrlen) *addrlen = (int)len;
	return hr;
}

int ierrno(void) { return errno; }

int isend(int fd, const void *buf, long size, int flags)
{
	/* Sends go through iplatform_send rather than send; size is narrowed from long, and the byte
	   count from ssize_t to int. */
	return (int)iplatform_send(fd, buf, (size_t)size, flags);
}

int irecv(int fd, void *buf, long size, int flags) { return (int)recv(fd, buf, (size_t)size, flags); }

int isendto(int fd, const void *buf, long size, int flags, const struct sockaddr *addr, int addrlen)
{
	return (int)iplatform_sendto(fd, buf, (size_t)size, flags, addr, isock_len(addrlen));
}

int irecvfrom(int fd, void *buf, long size, int flags, struct sockaddr *addr, int *addrlen)
{
	/* Same in-out length handling as iaccept: the caller's length goes in, the length the system
	   reports comes back. */
	socklen_t len = addrlen ? (socklen_t)*addrlen : 16;
	int hr = (int)recvfrom(fd, buf, (size_t)size, flags, addr, addr ? &len : NULL);
	if (addrlen) *addrlen = (int)len;
	return hr;
}

int iioctl(int fd, unsigned long request, void *arg) { return ioctl(fd, request, arg); }

int isetsockopt(int fd, int level, int optname, const char *optval, int optlen)
{
	return setsockopt(fd, level, optname, optval, (socklen_t)optlen);
}

int igetsockopt(int fd, int level, int optname, char *optval, int *optlen)
{
	/* A NULL optlen passes a length of zero, so getsockopt has no room to store a value. */
	socklen_t len = optlen ? (socklen_t)*optlen : 0;
	int hr = getsockopt(fd, level, optname, optval, &len);
	if (optlen) *optlen = (int)len;
	return hr;
}

int igetsockname(int fd, struct sockaddr *addr, int *addrlen)
{
	socklen_t len = addrlen ? (socklen_t)*addrlen : 16;
	int hr = getsockname(fd, addr, &len);
	if (addrlen) *addrlen = (int)len;
	return hr;
}

int igetpeername(int fd, struct sockaddr *addr, int *addrlen)
{
	socklen_t len = addrlen ? (socklen_t)*addrlen : 16;
	int hr = getpeername(fd, addr, &len);
	if (addrlen) *addrlen = (int)len;
	return hr;
}

/* ------------------------------------------------------------------ */
/* options by mode                                                      */
/* ------------------------------------------------------------------ */
static int isocket_option(int fd, int mode, int value)
{
	/* Each mode maps to one system setting with value 1 or 0; an unknown mode does nothing and
	   returns 0. FIONBIO takes the int as it is, so any nonzero value turns non-blocking on. */
	switch (mode) {
	case ISOCK_NOBLOCK:
		return ioctl(fd, FIONBIO, &value);
	case ISOCK_REUSEADDR:
	/* ISOCK_UNIXREUSE sets the same SO_REUSEADDR option as ISOCK_REUSEADDR. */
	case ISOCK_UNIXREUSE:
		return setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &value, sizeof(value));
	case ISOCK_NODELAY:
		return setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, sizeof(value));
	case ISOCK_NOPUSH:
		return iplatform_tcp_nopush(fd, value);
	case ISOCK_CLOEXEC: {
		/* Close-on-exec is a descriptor flag, so the current flags are read and only FD_CLOEXEC is
		   changed; a failed read gives -1. */
		int flags = fcntl(fd, F_GETFD);
		if (flags < 0) return -1;
		flags = value ? (flags | FD_CLOEXEC) : (flags & ~FD_CLOEXEC);
		return fcntl(fd, F_SETFD, flags);
	}
	case ISOCK_REUSEPORT:
		return setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &value, sizeof(value));
	default:
		return 0;
	}
}

/* Both pass back the underlying call's result: 0 on success, the system call's -1 on failure, and
   0 for an unknown mode. */
int isocket_enable(int fd, int mode) { return isocket_option(fd, mode, 1); }
int isocket_disable(int fd, int mode) { return isocket_option(fd, mode, 0); }

/* ------------------------------------------------------------------ */
/* readiness                                                            */
/* ------------------------------------------------------------------ */
int isocket_poll(int fd, int event, long millisec)
{
	struct pollfd pfd;
	int hr;
	pfd.fd = fd;
	pfd.events = inet_poll_events(event);
	pfd.revents = 0;
	/* A negative timeout waits without limit; any other value is cast to int for poll. */
	hr = poll(&pfd, 1, millisec < 0 ? -1 : (int)millisec);
	/* A timeout and a poll failure both return 0. The result keeps only the requested bits, so
	   asking IPOLL_IN of a socket that is only writable gives 0. */
	if (hr <= 0) return 0;
	return inet_poll_mask(pfd.revents) & event;
}

int isocket_poll_many_buf(const int *fds, const int *event, int *revent, int count, long millisec,
                          void *workmem)
{
	struct pollfd *pfd = (struct pollfd *)workmem;
	int i, hr, ready = 0;
	/* A negative count acts as 0. */
	if (count < 0) count = 0;
	/* With workmem NULL the function only reports the bytes of pollfd array it needs, e.g. 10
	   descriptors need 10 * sizeof(struct pollfd). The caller then passes a buffer of that size. */
	if (workmem == NULL) return (int)(sizeof(struct pollfd) * (size_t)count);
	for (i = 0; i < count; i++) {
		pfd[i].fd = fds[i];
		pfd[i].events = inet_poll_events(event[i]);
		pfd[i].revents = 0;
	}
	hr = poll(pfd, (nfds_t)count, millisec < 0 ? -1 : (int)millisec);
	/* On failure every revent is cleared and poll's negative result is passed back. */
	if (hr < 0) {
		for (i = 0; i < count; i++) revent[i] = 0;
		return hr;
	}
	/* Each revent keeps only the requested bits, and the return counts the descriptors with at
	   least one such bit. That count can differ from poll's own. */
	for (i = 0; i < count; i++) {
		revent[i] = inet_poll_mask(pfd[i].revents) & event[i];
		if (revent[i]) ready++;
	}
	return ready;
}

int isocket_poll_many(const int *fds, const int *event, int *revent, int count, long millisec)
{
	/* Up to 255 descriptors use this stack array. Larger sets take heap memory, and a failed
	   allocation returns -100, a value poll never gives. */
	struct pollfd local[256];
	void *work = local;
	int hr;
	if (count > 255) {
		work = inetbase_malloc(sizeof(struct pollfd) * (size_t)count);
		if (work == NULL) return -100;
	}
	hr = isocket_poll_many_buf(fds, event, revent, count, millisec, work);
	if (work != local) inetbase_free(work);
	return hr;
}

/* ------------------------------------------------------------------ */
/* whole-buffer transfer                                                */
/* ------------------------------------------------------------------ */
long isocket_send_all(int fd, const void *buf, long size)
{
	const char *ptr = (const char *)buf;
	long total = 0;
	/* Loops until size bytes have gone; a size of 0 or less skips the loop and returns 0. */
	while (total < size) {
		ssize_t n = iplatform_send(fd, ptr + total, (size_t)(size - total), 0);
		if (n == 0) return -1;
		if (n < 0) {
			/* EINTR retries. EAGAIN or EWOULDBLOCK stops and returns the bytes sent so far,
			   possibly 0, so a non-blocking socket can give a short count. */
			if (errno == EINTR) continue;
			if (errno == EAGAIN || errno == EWOULDBLOCK) break;
			/* Any other error gives -1000 - errno, e.g. an errno of 5 gives -1005, even when some
			   bytes had already gone. */
			return -1000 - errno;
		}
		total += n;
	}
	return total;
}

long isocket_recv_all(int fd, void *buf, long size)
{
	char *ptr = (char *)buf;
	long total = 0;
	while (total < size) {
		ssize_t n = recv(fd, ptr + total, (size_t)(size - total), 0);
		/* recv returning 0 is the peer's orderly close. */
		if (n == 0) return total > 0 ? total : -1;
		if (n < 0) {
			if (errno == EINTR) continue;
			if (errno == EAGAIN || errno == EWOULDBLOCK) break;
			/* bytes already taken are handed over; the error shows
			 * again on the next call */
			return total > 0 ? total : -1000 - errno;
		}
		total += n;
	}
	return total;
}

char *isocket_strerror(int error, char *buffer, int size)
{
	/* With no usable buffer the text goes to thread-local storage, so threads never share it; the
	   next such call on the same thread overwrites it. */
	static _Thread_local char text[1024];
	const char *msg;
	char work[256];
	if (buffer == NULL || size <= 0) {
		buffer = text;
		size = (int)sizeof(text);
	}
	/* A NULL message becomes an empty string, and snprintf cuts the text to size - 1 characters. */
	msg = iplatform_strerror(error, work, sizeof(work));
	snprintf(buffer, (size_t)size, "%s", msg ? msg : "");
	return buffer;
}

int isocket_keepalive(int fd, int count, int idle, int interval)
{
	/* SO_KEEPALIVE is switched on only when all three arguments are non-negative, and off
	   otherwise; their values set nothing else here. */
	int value = (count >= 0 && idle >= 0 && interval >= 0) ? 1 : 0;
	setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &value, sizeof(value));
	return 0;
}

int isocket_set_buffers(int fd, long recvbuf, long sendbuf)
{
	int hr = 0;
	/* A size of 0 or less leaves that buffer as it is. The receive size is set first, and a
	   failure there returns before the send size is tried. */
	if (recvbuf > 0) {
		int value = (int)recvbuf;
		hr = setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &value, sizeof(value));
		if (hr != 0) return hr;
	}
	if (sendbuf > 0) {
		int value = (int)sendbuf;
		hr = setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &value, sizeof(value));
	}
	return hr;
}

int isocket_connect_status(int fd)
{
	int mask, error = 0;
	socklen_t len = sizeof(error);
	if (fd < 0) return -1;
	/* A zero-timeout poll only samples the state of a connect that may still be in progress. */
	mask = isocket_poll(fd, IPOLL_OUT | IPOLL_ERR, 0);
	if (mask & IPOLL_ERR) return -1;
	/* SO_ERROR reports a failed connect even when poll shows writability. The result is 1 for
	   connected, 0 for still pending and -1 for failed. */
	if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) return -1;
	if (error != 0) return -1;
	return (mask & IPOLL_OUT) ? 1 : 0;
}

int isocket_open_udp(const struct sockaddr *addr, int addrlen, int flags)
{
	/* The family comes from the length alone: a 16-byte sockaddr_in opens AF_INET, and 28 bytes or
	   more open AF_INET6. */
	int family = (addrlen < 28) ? AF_INET : AF_INET6;
	int fd = socket(family, SOCK_DGRAM, 0);
	if (fd < 0) return -1;
	if (family == AF_INET6) {
		int one = 1;
		/* The IPv6 socket is limited to IPv6 traffic; the result of the call is not checked. */
		setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
	}
	/* Close-on-exec is on unless ISOCKET_UDP_INHERIT is given. */
	if ((flags & ISOCKET_UDP_INHERIT) == 0) isocket_enable(fd, ISOCK_CLOEXEC);
	/* reuse options only affect a bind that comes after them */
	if (flags & ISOCKET_UDP_OPTIONS) {
		/* With ISOCKET_UDP_OPTIONS each reuse option is set or cleared from its own bit, in this
		   order; without it only SO_REUSEADDR is enabled. */
		isocket_option(fd, ISOCK_REUSEADDR, (flags & ISOCKET_UDP_REUSEADDR) != 0);
		isocket_option(fd, ISOCK_REUSEPORT, (flags & ISOCKET_UDP_REUSEPORT) != 0);
		isocket_option(fd, ISOCK_UNIXREUSE, (flags & ISOCKET_UDP_UNIXREUSE) != 0);
	} else {
		isocket_enable(fd, ISOCK_REUSEADDR);
	}
	/* A failed bind closes the socket and returns -2, kept apart from -1 for a socket that could
	   not be made. */
	if (bind(fd, addr, isock_len(addrlen)) != 0) {
		close(fd);
		return -2;
	}
	/* Non-blocking mode is set after the bind unless ISOCKET_UDP_BLOCKING is given. */
	if ((flags & ISOCKET_UDP_BLOCKING) == 0) isocket_enable(fd, ISOCK_NOBLOCK);
	return fd;
}

/* Compares family, port and IPv4 address, all in network order; other bytes of the structures are
   ignored. */
static int isock_same_v4(const struct sockaddr_in *a, const struct sockaddr_in *b)
{
	return a->sin_family == b->sin_family && a->sin_port == b->sin_port &&
	    a->sin_addr.s_addr == b->sin_addr.s_addr;
}

/* One attempt: the accepted end is taken only when its peer is our own
 * connecting socket (its local address and port), so another local
 * process that reaches the listener first cannot become the other end. */
static int isocket_local_pair_once(int *fds)
{
	struct sockaddr_in addr, local, peer;
	socklen_t len = sizeof(addr);
	int listener, conn = -1, acc = -1;
	listener = socket(AF_INET, SOCK_STREAM, 0);
	if (listener < 0) return -1;
	memset(&addr, 0, sizeof(addr));
	addr.sin_family = AF_INET;
	addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	/* Port 0 lets the system choose a free port; getsockname then reads it back into addr so the
	   connect below reaches this listener. */
	addr.sin_port = 0;
	if (bind(listener, (struct sockaddr *)&addr, sizeof(addr)) != 0) goto failed;
	if (getsockname(listener, (struct sockaddr *)&addr, &len) != 0) goto failed;
	if (listen(listener, 1) != 0) goto failed;
	conn = socket(AF_INET, SOCK_STREAM, 0);
	if (conn < 0) goto failed;
	/* A blocking connect to loopback completes into the listen queue before accept runs, so one
	   thread can make both ends. */
	if (connect(conn, (struct sockaddr *)&addr, sizeof(addr)) != 0) goto failed;
	len = sizeof(local);
	if (getsockname(conn, (struct sockaddr *)&local, &len) != 0) goto failed;
	acc = accept(listener, NULL, NULL);
	if (acc < 0) goto failed;
	len = sizeof(peer);
	if (getpeername(acc, (struct sockaddr *)&peer, &len) != 0) goto failed;
	/* On a mismatch the accepted socket belongs to someone else; the attempt fails, and
	   isocket_local_pair tries again. */
	if (!isock_same_v4(&peer, &local)) goto failed;
	/* The listener is no longer needed; only the two connected ends are kept. */
	close(listener);
	fds[0] = conn;
	fds[1] = acc;
	return 0;
/* Cleanup closes whatever was opened, and fds is not written on failure. */
failed:
	if (acc >= 0) close(acc);
	if (conn >= 0) close(conn);
	close(listener);
	return -1;
}

int isocket_local_pair(int *fds, int flags)
{
	int i;
	/* Up to three attempts. fds[0] is the connecting end and fds[1] the accepted one. */
	for (i = 0; i < 3; i++) {
		if (isocket_local_pair_once(fds) == 0) {
			if (flags & 1) {
				isocket_enable(fds[0], ISOCK_CLOEXEC);
				isocket_enable(fds[1], ISOCK_CLOEXEC);
			}
			return 0;
		}
	}
	return -1;
}
