/* Portable BSD-socket wrappers, readiness polls and socket addresses. */
#define _GNU_SOURCE 1
#include "system/inetsock.h"
#include "system/inetcheck.h"
#include "system/inetbase.h"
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

#ifndef MSG_NOSIGNAL
#define MSG_NOSIGNAL 0
#endif


static socklen_t isock_len(int addrlen) { return addrlen <= 0 ? 16 : (socklen_t)addrlen; }

/* ------------------------------------------------------------------ */
/* one-line wrappers                                                    */
/* ------------------------------------------------------------------ */
int isocket(int family, int type, int protocol) { return socket(family, type, protocol); }

int iclose(int fd)
{
	if (fd < 0) return 0;
	return close(fd);
}

int iconnect(int fd, const struct sockaddr *addr, int addrlen)
{
	return connect(fd, addr, isock_len(addrlen));
}

int ishutdown(int fd, int how) { return shutdown(fd, how); }

int ibind(int fd, const struct sockaddr *addr, int addrlen)
{
	return bind(fd, addr, isock_len(addrlen));
}

int ilisten(int fd, int backlog) { return listen(fd, backlog); }

int iaccept(int fd, struct sockaddr *addr, int *addrlen)
{
	socklen_t len = addrlen ? (socklen_t)*addrlen : 16;
	int hr = accept(fd, addr, addr ? &len : NULL);
	if (addrlen) *addrlen = (int)len;
	return hr;
}

int ierrno(void) { return errno; }

int isend(int fd, const void *buf, long size, int flags)
{
	return (int)send(fd, buf, (size_t)size, flags | MSG_NOSIGNAL);
}

int irecv(int fd, void *buf, long size, int flags)
{
	return (int)recv(fd, buf, (size_t)size, flags);
}

int isendto(int fd, const void *buf, long size, int flags,
            const struct sockaddr *addr, int addrlen)
{
	return (int)sendto(fd, buf, (size_t)size, flags | MSG_NOSIGNAL,
	                   addr, isock_len(addrlen));
}

int irecvfrom(int fd, void *buf, long size, int flags,
              struct sockaddr *addr, int *addrlen)
{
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
	switch (mode) {
	case ISOCK_NOBLOCK:
		return ioctl(fd, FIONBIO, &value);
	case ISOCK_REUSEADDR:
	case ISOCK_UNIXREUSE:
		return setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &value, sizeof(value));
	case ISOCK_NODELAY:
		return setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, sizeof(value));
	case ISOCK_NOPUSH:
		return setsockopt(fd, IPPROTO_TCP, TCP_CORK, &value, sizeof(value));
	case ISOCK_CLOEXEC: {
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
	hr = poll(&pfd, 1, millisec < 0 ? -1 : (int)millisec);
	if (hr <= 0) return 0;
	return inet_poll_mask(pfd.revents) & event;
}

int isocket_poll_many_buf(const int *fds, const int *event, int *revent,
                          int count, long millisec, void *workmem)
{
	struct pollfd *pfd = (struct pollfd *)workmem;
	int i, hr, ready = 0;
	if (count < 0) count = 0;
	if (workmem == NULL) return (int)(sizeof(struct pollfd) * (size_t)count);
	for (i = 0; i < count; i++) {
		pfd[i].fd = fds[i];
		pfd[i].events = inet_poll_events(event[i]);
		pfd[i].revents = 0;
	}
	hr = poll(pfd, (nfds_t)count, millisec < 0 ? -1 : (int)millisec);
	if (hr < 0) {
		for (i = 0; i < count; i++) revent[i] = 0;
		return hr;
	}
	for (i = 0; i < count; i++) {
		revent[i] = inet_poll_mask(pfd[i].revents) & event[i];
		if (revent[i]) ready++;
	}
	return ready;
}

int isocket_poll_many(const int *fds, const int *event, int *revent,
                      int count, long millisec)
{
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
	while (total < size) {
		ssize_t n = send(fd, ptr + total, (size_t)(size - total), MSG_NOSIGNAL);
		if (n == 0) return -1;
		if (n < 0) {
			if (errno == EINTR) continue;
			if (errno == EAGAIN || errno == EWOULDBLOCK) break;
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
	static _Thread_local char text[1024];
	const char *msg;
	char work[256];
	if (buffer == NULL || size <= 0) {
		buffer = text;
		size = (int)sizeof(text);
	}
	msg = strerror_r(error, work, sizeof(work));
	snprintf(buffer, (size_t)size, "%s", msg ? msg : "");
	return buffer;
}

int isocket_keepalive(int fd, int count, int idle, int interval)
{
	int value = (count >= 0 && idle >= 0 && interval >= 0) ? 1 : 0;
	setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &value, sizeof(value));
	return 0;
}

int isocket_set_buffers(int fd, long recvbuf, long sendbuf)
{
	int hr = 0;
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
	mask = isocket_poll(fd, IPOLL_OUT | IPOLL_ERR, 0);
	if (mask & IPOLL_ERR) return -1;
	if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) return -1;
	if (error != 0) return -1;
	return (mask & IPOLL_OUT) ? 1 : 0;
}

int isocket_open_udp(const struct sockaddr *addr, int addrlen, int flags)
{
	int family = (addrlen < 28) ? AF_INET : AF_INET6;
	int fd = socket(family, SOCK_DGRAM, 0);
	if (fd < 0) return -1;
	if (family == AF_INET6) {
		int one = 1;
		setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
	}
	if ((flags & ISOCKET_UDP_INHERIT) == 0)
		isocket_enable(fd, ISOCK_CLOEXEC);
	/* reuse options only affect a bind that comes after them */
	if (flags & ISOCKET_UDP_OPTIONS) {
		isocket_option(fd, ISOCK_REUSEADDR, (flags & ISOCKET_UDP_REUSEADDR) != 0);
		isocket_option(fd, ISOCK_REUSEPORT, (flags & ISOCKET_UDP_REUSEPORT) != 0);
		isocket_option(fd, ISOCK_UNIXREUSE, (flags & ISOCKET_UDP_UNIXREUSE) != 0);
	} else {
		isocket_enable(fd, ISOCK_REUSEADDR);
	}
	if (bind(fd, addr, isock_len(addrlen)) != 0) {
		close(fd);
		return -2;
	}
	if ((flags & ISOCKET_UDP_BLOCKING) == 0)
		isocket_enable(fd, ISOCK_NOBLOCK);
	return fd;
}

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
	addr.sin_port = 0;
	if (bind(listener, (struct sockaddr *)&addr, sizeof(addr)) != 0) goto failed;
	if (getsockname(listener, (struct sockaddr *)&addr, &len) != 0) goto failed;
	if (listen(listener, 1) != 0) goto failed;
	conn = socket(AF_INET, SOCK_STREAM, 0);
	if (conn < 0) goto failed;
	if (connect(conn, (struct sockaddr *)&addr, sizeof(addr)) != 0) goto failed;
	len = sizeof(local);
	if (getsockname(conn, (struct sockaddr *)&local, &len) != 0) goto failed;
	acc = accept(listener, NULL, NULL);
	if (acc < 0) goto failed;
	len = sizeof(peer);
	if (getpeername(acc, (struct sockaddr *)&peer, &len) != 0) goto failed;
	if (!isock_same_v4(&peer, &local)) goto failed;
	close(listener);
	fds[0] = conn;
	fds[1] = acc;
	return 0;
failed:
	if (acc >= 0) close(acc);
	if (conn >= 0) close(conn);
	close(listener);
	return -1;
}

int isocket_local_pair(int *fds, int flags)
{
	int i;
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

/* ------------------------------------------------------------------ */
/* local addresses                                                      */
/* ------------------------------------------------------------------ */
char *ihost_ipstr[IHOST_MAX_ADDRESS];
char *ihost_names[IHOST_MAX_ADDRESS];
char ihost_name[256];
int ihost_addr_num = 0;

static pthread_mutex_t ihost_lock = PTHREAD_MUTEX_INITIALIZER;

int isocket_host_addresses(struct in_addr *addrs, int count)
{
	char name[1025];
	struct addrinfo hints, *res = NULL, *p;
	int n = 0;
	if (gethostname(name, sizeof(name) - 1) != 0) return -1;
	name[sizeof(name) - 1] = 0;
	memset(&hints, 0, sizeof(hints));
	hints.ai_family = AF_INET;
	hints.ai_socktype = SOCK_STREAM;
	if (getaddrinfo(name, NULL, &hints, &res) != 0) return -2;
	if (res == NULL) return -3;
	for (p = res; p != NULL && n < count; p = p->ai_next) {
		if (p->ai_family != AF_INET) continue;
		addrs[n++] = ((struct sockaddr_in *)p->ai_addr)->sin_addr;
	}
	freeaddrinfo(res);
	return n;
}

int isocket_update_address(int resolve)
{
	struct in_addr addrs[IHOST_MAX_ADDRESS];
	int i, n;
	pthread_mutex_lock(&ihost_lock);
	if (ihost_ipstr[0] == NULL) {
		for (i = 0; i < IHOST_MAX_ADDRESS; i++) {
			ihost_ipstr[i] = (char *)calloc(1, 16);
			ICHECK(ihost_ipstr[i]);
			ihost_names[i] = (char *)calloc(1, 64);
			ICHECK(ihost_names[i]);
		}
		if (gethostname(ihost_name, sizeof(ihost_name) - 1) != 0 || ihost_name[0] == 0)
			strcpy(ihost_name, "unknowhost");
		ihost_name[sizeof(ihost_name) - 1] = 0;
	}
	n = isocket_host_addresses(addrs, IHOST_MAX_ADDRESS);
	if (n < 0) n = 0;
	for (i = 0; i < n; i++) {
		const unsigned char *b = (const unsigned char *)&addrs[i].s_addr;
		snprintf(ihost_ipstr[i], 16, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
		snprintf(ihost_names[i], 64, "%s", ihost_ipstr[i]);
		if (resolve) {
			struct sockaddr_in sin;
			char host[NI_MAXHOST];
			memset(&sin, 0, sizeof(sin));
			sin.sin_family = AF_INET;
			sin.sin_addr = addrs[i];
			if (getnameinfo((struct sockaddr *)&sin, sizeof(sin), host, sizeof(host),
			                NULL, 0, NI_NAMEREQD) == 0) {
				/* names longer than the 64-byte slot are cut */
				size_t len = strlen(host);
				if (len > 63) len = 63;
				memcpy(ihost_names[i], host, len);
				ihost_names[i][len] = 0;
			}
		}
	}
	ihost_addr_num = n;
	pthread_mutex_unlock(&ihost_lock);
	return 0;
}

/* ------------------------------------------------------------------ */
/* text conversion of binary addresses                                  */
/* ------------------------------------------------------------------ */
static int itext_end(char c) { return c == 0 || isspace((unsigned char)c); }

/* Four dot-separated decimal parts 0..255, each starting with a digit;
 * leading zeros are refused (no octal look-alikes); the text ends at a
 * NUL or at white space. */
static int ipv4_parse(const char *src, unsigned char *dst)
{
	int part;
	for (part = 0; part < 4; part++) {
		unsigned value = 0;
		int digits = 0;
		if (!isdigit((unsigned char)*src)) return -1;
		if (src[0] == '0' && isdigit((unsigned char)src[1])) return -1;
		while (isdigit((unsigned char)*src)) {
			value = value * 10 + (unsigned)(*src - '0');
			if (++digits > 3 || value > 255) return -1;
			src++;
		}
		dst[part] = (unsigned char)value;
		if (part < 3) {
			if (*src != '.') return -1;
			src++;
		}
	}
	return itext_end(*src) ? 0 : -1;
}

static int ihex_value(char c)
{
	if (c >= '0' && c <= '9') return c - '0';
	if (c >= 'a' && c <= 'f') return c - 'a' + 10;
	if (c >= 'A' && c <= 'F') return c - 'A' + 10;
	return -1;
}

static int ipv6_parse(const char *src, unsigned char *dst)
{
	unsigned words[8];
	int count = 0, gap = -1, i;
	const char *p = src;
	if (p[0] == ':') {
		if (p[1] != ':') return -1;
		gap = 0;
		p += 2;
		if (itext_end(*p)) goto done;
	}
	for (;;) {
		const char *start = p;
		unsigned value = 0;
		int digits = 0;
		while (ihex_value(*p) >= 0) {
			if (++digits > 4) return -1;
			value = value * 16 + (unsigned)ihex_value(*p);
			p++;
		}
		if (*p == '.') {
			unsigned char v4[4];
			if (count > 6 || ipv4_parse(start, v4) != 0) return -1;
			words[count++] = ((unsigned)v4[0] << 8) | v4[1];
			words[count++] = ((unsigned)v4[2] << 8) | v4[3];
			break;
		}
		if (digits == 0 || count >= 8) return -1;
		words[count++] = value;
		if (itext_end(*p)) break;
		if (*p != ':') return -1;
		p++;
		if (*p == ':') {
			if (gap >= 0) return -1;
			gap = count;
			p++;
			if (itext_end(*p)) break;
		} else if (itext_end(*p)) {
			return -1;
		}
	}
done:
	if (gap >= 0) {
		int tail = count - gap;
		if (count >= 8) return -1;
		for (i = 0; i < tail; i++) words[7 - i] = words[count - 1 - i];
		for (i = gap; i < 8 - tail; i++) words[i] = 0;
	} else if (count != 8) {
		return -1;
	}
	for (i = 0; i < 8; i++) {
		dst[i * 2] = (unsigned char)(words[i] >> 8);
		dst[i * 2 + 1] = (unsigned char)(words[i] & 0xff);
	}
	return 0;
}

int isocket_pton(int family, const char *text, void *binary)
{
	unsigned char buf[16];
	if (family == AF_INET) {
		if (ipv4_parse(text, buf) != 0) return -1;
		memcpy(binary, buf, 4);
		return 0;
	}
	if (family == AF_INET6 || family == -6) {
		if (ipv6_parse(text, buf) != 0) return -1;
		memcpy(binary, buf, 16);
		return 0;
	}
	errno = EAFNOSUPPORT;
	return -1;
}

static const char *ipv4_format(const unsigned char *b, char *text, size_t size)
{
	char work[16];
	int n = snprintf(work, sizeof(work), "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
	if ((size_t)n + 1 > size) {
		errno = ENOSPC;
		return NULL;
	}
	memcpy(text, work, (size_t)n + 1);
	return text;
}

static const char *ipv6_format(const unsigned char *b, char *text, size_t size)
{
	char work[64], *out = work;
	unsigned words[8];
	int i, best = -1, bestlen = 0, cur = -1, curlen = 0;
	for (i = 0; i < 8; i++) words[i] = ((unsigned)b[i * 2] << 8) | b[i * 2 + 1];
	for (i = 0; i < 8; i++) {
		if (words[i] == 0) {
			if (cur < 0) { cur = i; curlen = 1; }
			else curlen++;
			if (curlen > bestlen) { best = cur; bestlen = curlen; }
		} else {
			cur = -1;
			curlen = 0;
		}
	}
	if (bestlen < 2) best = -1;
	for (i = 0; i < 8; i++) {
		if (best >= 0 && i >= best && i < best + bestlen) {
			if (i == best) *out++ = ':';
			continue;
		}
		if (i != 0) *out++ = ':';
		if (i == 6 && best == 0 && (bestlen == 6 || (bestlen == 5 && words[5] == 0xffff))) {
			out += sprintf(out, "%u.%u.%u.%u", b[12], b[13], b[14], b[15]);
			break;
		}
		out += sprintf(out, "%x", words[i]);
	}
	if (best >= 0 && best + bestlen == 8) *out++ = ':';
	*out = 0;
	if ((size_t)(out - work) + 1 > size) {
		errno = ENOSPC;
		return NULL;
	}
	memcpy(text, work, (size_t)(out - work) + 1);
	return text;
}

const char *isocket_ntop(int family, const void *binary, char *text, size_t size)
{
	if (family == AF_INET) return ipv4_format((const unsigned char *)binary, text, size);
	if (family == AF_INET6 || family == -6)
		return ipv6_format((const unsigned char *)binary, text, size);
	errno = EAFNOSUPPORT;
	return NULL;
}

/* ------------------------------------------------------------------ */
/* IPv4 helpers                                                         */
/* ------------------------------------------------------------------ */
struct sockaddr *isockaddr_set_ip(struct sockaddr *a, unsigned long ip)
{
	((struct sockaddr_in *)a)->sin_addr.s_addr = htonl((uint32_t)ip);
	return a;
}

unsigned long isockaddr_get_ip(const struct sockaddr *a)
{
	return ntohl(((const struct sockaddr_in *)a)->sin_addr.s_addr);
}

struct sockaddr *isockaddr_set_port(struct sockaddr *a, int port)
{
	((struct sockaddr_in *)a)->sin_port = htons((uint16_t)port);
	return a;
}

int isockaddr_get_port(const struct sockaddr *a)
{
	return ntohs(((const struct sockaddr_in *)a)->sin_port);
}

struct sockaddr *isockaddr_set_family(struct sockaddr *a, int family)
{
	a->sa_family = (sa_family_t)family;
	return a;
}

int isockaddr_get_family(const struct sockaddr *a) { return a->sa_family; }

struct sockaddr *isockaddr_make(struct sockaddr *a, unsigned long ip, int port)
{
	memset(a, 0, sizeof(struct sockaddr_in));
	isockaddr_set_family(a, AF_INET);
	isockaddr_set_ip(a, ip);
	isockaddr_set_port(a, port);
	return a;
}

/* Text of digits and dots (white space may end it) is an address and
 * must be a well-formed one; anything else is a host name. */
static int itext_is_dotted(const char *text)
{
	const char *p = text;
	if (!isdigit((unsigned char)*p)) return 0;
	while (isdigit((unsigned char)*p) || *p == '.') p++;
	while (isspace((unsigned char)*p)) p++;
	return *p == 0;
}

/* first IPv4 address of a host name: 0; -1 unknown host; -2 none */
static int iresolve_v4(const char *name, struct in_addr *out)
{
	struct addrinfo hints, *res = NULL, *p;
	int hr;
	memset(&hints, 0, sizeof(hints));
	hints.ai_family = AF_INET;
	hints.ai_socktype = SOCK_STREAM;
	hr = getaddrinfo(name, NULL, &hints, &res);
	if (hr != 0) {
#ifdef EAI_NODATA
		if (hr == EAI_NODATA) return -2;
#endif
#ifdef EAI_ADDRFAMILY
		if (hr == EAI_ADDRFAMILY) return -2;
#endif
		return -1;
	}
	for (p = res; p != NULL; p = p->ai_next) {
		if (p->ai_family == AF_INET && p->ai_addrlen >= sizeof(struct sockaddr_in)) {
			*out = ((struct sockaddr_in *)p->ai_addr)->sin_addr;
			freeaddrinfo(res);
			return 0;
		}
	}
	freeaddrinfo(res);
	return -2;
}

int isockaddr_set_ip_text(struct sockaddr *a, const char *text)
{
	struct sockaddr_in *sin = (struct sockaddr_in *)a;
	if (text == NULL) return -1;
	if (itext_is_dotted(text)) {
		unsigned char b[4];
		if (ipv4_parse(text, b) != 0) return -1;
		memcpy(&sin->sin_addr.s_addr, b, 4);
		return 0;
	} else {
		struct in_addr in;
		int hr = iresolve_v4(text, &in);
		if (hr != 0) return hr;
		sin->sin_addr = in;
		return 0;
	}
}

struct sockaddr *isockaddr_make_text(struct sockaddr *a, const char *text, int port)
{
	static _Thread_local struct sockaddr_in record;
	if (a == NULL) a = (struct sockaddr *)&record;
	isockaddr_make(a, 0, port);
	if (isockaddr_set_ip_text(a, text) != 0) return NULL;
	return a;
}

char *isockaddr_get_ip_text(const struct sockaddr *a, char *text)
{
	static _Thread_local char buffer[32];
	const unsigned char *b = (const unsigned char *)&((const struct sockaddr_in *)a)->sin_addr;
	if (text == NULL) text = buffer;
	sprintf(text, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
	return text;
}

char *isockaddr_str(const struct sockaddr *a, char *text)
{
	static _Thread_local char buffer[32];
	const unsigned char *b = (const unsigned char *)&((const struct sockaddr_in *)a)->sin_addr;
	if (text == NULL) text = buffer;
	sprintf(text, "%d.%d.%d.%d:%d", b[0], b[1], b[2], b[3], isockaddr_get_port(a));
	return text;
}

int isockaddr_cmp(const struct sockaddr *a, const struct sockaddr *b)
{
	unsigned long ia = isockaddr_get_ip(a), ib = isockaddr_get_ip(b);
	int pa = isockaddr_get_port(a), pb = isockaddr_get_port(b);
	if (ia > ib) return 10;
	if (ia < ib) return -10;
	if (pa > pb) return 1;
	if (pa < pb) return -1;
	return 0;
}

/* ------------------------------------------------------------------ */
/* dual-stack address                                                   */
/* ------------------------------------------------------------------ */
void iposix_addr_init(iposix_addr *addr, int family)
{
	if (family == AF_INET) memset(addr, 0, sizeof(struct sockaddr_in));
	else memset(addr, 0, sizeof(struct sockaddr_in6));
	addr->sa.sa_family = (sa_family_t)family;
}

int iposix_addr_family(const iposix_addr *addr) { return addr->sa.sa_family; }

void iposix_addr_set_ip(iposix_addr *addr, const void *ip)
{
	if (addr->sa.sa_family == AF_INET6) memcpy(&addr->sin6.sin6_addr, ip, 16);
	else memcpy(&addr->sin4.sin_addr, ip, 4);
}

int iposix_addr_get_ip(const iposix_addr *addr, void *ip)
{
	if (addr->sa.sa_family == AF_INET6) {
		if (ip) memcpy(ip, &addr->sin6.sin6_addr, 16);
		return 16;
	}
	if (ip) memcpy(ip, &addr->sin4.sin_addr, 4);
	return 4;
}

void iposix_addr_set_port(iposix_addr *addr, int port)
{
	if (addr->sa.sa_family == AF_INET6) addr->sin6.sin6_port = htons((uint16_t)port);
	else if (addr->sa.sa_family == AF_INET) addr->sin4.sin_port = htons((uint16_t)port);
}

int iposix_addr_get_port(const iposix_addr *addr)
{
	if (addr->sa.sa_family == AF_INET6) return ntohs(addr->sin6.sin6_port);
	if (addr->sa.sa_family == AF_INET) return ntohs(addr->sin4.sin_port);
	return 0;
}

int iposix_addr_size(const iposix_addr *addr)
{
	return addr->sa.sa_family == AF_INET6 ? (int)sizeof(struct sockaddr_in6) : 16;
}

int iposix_addr_set_ip_text(iposix_addr *addr, const char *text)
{
	if (text == NULL) return -1;
	if (addr->sa.sa_family == AF_INET)
		return isockaddr_set_ip_text(&addr->sa, text);
	if (addr->sa.sa_family == AF_INET6) {
		iposix_res *res;
		int i, hr = -2;
		if (strchr(text, ':') != NULL)
			return isocket_pton(AF_INET6, text, &addr->sin6.sin6_addr);
		res = iposix_res_get(text, 6);
		if (res == NULL) return -1;
		for (i = 0; i < res->size; i++) {
			if (res->family[i] == AF_INET6) {
				memcpy(&addr->sin6.sin6_addr, res->address[i], 16);
				hr = 0;
				break;
			}
		}
		iposix_res_free(res);
		return hr;
	}
	return -1;
}

char *iposix_addr_get_ip_text(const iposix_addr *addr, char *text)
{
	if (addr->sa.sa_family == AF_INET6)
		isocket_ntop(AF_INET6, &addr->sin6.sin6_addr, text, 256);
	else
		isocket_ntop(AF_INET, &addr->sin4.sin_addr, text, 32);
	return text;
}

int iposix_addr_make(iposix_addr *addr, int family, const char *text, int port)
{
	int hr;
	if (family != AF_INET && family != AF_INET6)
		family = (text && strchr(text, ':')) ? AF_INET6 : AF_INET;
	iposix_addr_init(addr, family);
	hr = iposix_addr_set_ip_text(addr, text);
	if (hr != 0) iposix_addr_init(addr, family);
	iposix_addr_set_port(addr, port);
	return hr < 0 ? hr : 0;
}

char *iposix_addr_str(const iposix_addr *addr, char *text)
{
	static _Thread_local char buffer[128];
	char ip[256];
	if (text == NULL) text = buffer;
	if (addr->sa.sa_family == AF_INET) {
		return isockaddr_str(&addr->sa, text);
	}
	if (addr->sa.sa_family == AF_INET6) {
		isocket_ntop(AF_INET6, &addr->sin6.sin6_addr, ip, sizeof(ip));
		sprintf(text, "[%s]:%d", ip, iposix_addr_get_port(addr));
		return text;
	}
	return NULL;
}

static uint64_t ibig64(const unsigned char *p)
{
	uint64_t v = 0;
	int i;
	for (i = 0; i < 8; i++) v = (v << 8) | p[i];
	return v;
}

int iposix_addr_compare(const iposix_addr *a, const iposix_addr *b)
{
	int fa = a->sa.sa_family, fb = b->sa.sa_family;
	int pa, pb;
	if (fa < fb) return -3;
	if (fa > fb) return 3;
	if (fa == AF_INET) {
		uint32_t ia = ntohl(a->sin4.sin_addr.s_addr);
		uint32_t ib = ntohl(b->sin4.sin_addr.s_addr);
		if (ia < ib) return -2;
		if (ia > ib) return 2;
	} else if (fa == AF_INET6) {
		const unsigned char *x = (const unsigned char *)&a->sin6.sin6_addr;
		const unsigned char *y = (const unsigned char *)&b->sin6.sin6_addr;
		uint64_t h1 = ibig64(x), h2 = ibig64(y);
		if (h1 == h2) { h1 = ibig64(x + 8); h2 = ibig64(y + 8); }
		if (h1 < h2) return -2;
		if (h1 > h2) return 2;
	} else {
		return 0;
	}
	pa = iposix_addr_get_port(a);
	pb = iposix_addr_get_port(b);
	if (pa < pb) return -1;
	if (pa > pb) return 1;
	return 0;
}

int iposix_addr_version(const char *text)
{
	return (text && strchr(text, ':')) ? 6 : 4;
}

/* ------------------------------------------------------------------ */
/* resolver list                                                        */
/* ------------------------------------------------------------------ */
iposix_res *iposix_res_new(int size)
{
	iposix_res *res;
	size_t need;
	unsigned char *p;
	int i;
	if (size < 0) size = 0;
	need = sizeof(iposix_res) + sizeof(int) * (size_t)size +
	       sizeof(unsigned char *) * (size_t)size + 16 * (size_t)size + 16;
	res = (iposix_res *)inetbase_malloc(need);
	if (res == NULL) return NULL;
	memset(res, 0, need);
	p = (unsigned char *)(res + 1);
	res->address = (unsigned char **)p;
	p += sizeof(unsigned char *) * (size_t)size;
	res->family = (int *)p;
	p += sizeof(int) * (size_t)size;
	for (i = 0; i < size; i++) res->address[i] = p + 16 * i;
	res->size = size;
	return res;
}

void iposix_res_free(iposix_res *res)
{
	ICHECK(res);
	inetbase_free(res);
}

iposix_res *iposix_res_get(const char *hostname, int ipv)
{
	struct addrinfo hints, *list = NULL, *p;
	iposix_res *res;
	int count = 0, i = 0;
	memset(&hints, 0, sizeof(hints));
	hints.ai_family = (ipv == 4) ? AF_INET : (ipv == 6) ? AF_INET6 : AF_UNSPEC;
	hints.ai_socktype = SOCK_STREAM;
	if (hostname == NULL || getaddrinfo(hostname, NULL, &hints, &list) != 0) return NULL;
	for (p = list; p != NULL; p = p->ai_next)
		if (p->ai_family == AF_INET || p->ai_family == AF_INET6) count++;
	res = iposix_res_new(count);
	if (res == NULL) {
		freeaddrinfo(list);
		return NULL;
	}
	for (p = list; p != NULL; p = p->ai_next) {
		if (p->ai_family == AF_INET) {
			res->family[i] = AF_INET;
			memcpy(res->address[i++], &((struct sockaddr_in *)p->ai_addr)->sin_addr, 4);
		} else if (p->ai_family == AF_INET6) {
			res->family[i] = AF_INET6;
			memcpy(res->address[i++], &((struct sockaddr_in6 *)p->ai_addr)->sin6_addr, 16);
		}
	}
	freeaddrinfo(list);
	return res;
}

void iposix_res_unique(iposix_res *res)
{
	int i, j, n = 0;
	for (i = 0; i < res->size; i++) {
		int family = res->family[i], size, dup = 0;
		if (family != AF_INET && family != AF_INET6) continue;
		size = (family == AF_INET) ? 4 : 16;
		for (j = 0; j < n; j++) {
			if (res->family[j] == family && memcmp(res->address[j], res->address[i], (size_t)size) == 0) {
				dup = 1;
				break;
			}
		}
		if (dup) continue;
		if (n != i) {
			res->family[n] = family;
			memcpy(res->address[n], res->address[i], 16);
		}
		n++;
	}
	res->size = n;
}
