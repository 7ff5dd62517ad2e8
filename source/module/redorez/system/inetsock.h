/* Portable BSD-socket wrappers, readiness polls and socket addresses:
 * IPv4 helpers over sockaddr_in (isockaddr_*), the dual-stack address
 * iposix_addr, the resolver list iposix_res, our own text conversion of
 * binary addresses and the table of local addresses.
 *
 * Ports and IPv4 addresses cross this interface in host order; the
 * structures hold them in network order. */
#ifndef REDOREZ_SYSTEM_INETSOCK_H
#define REDOREZ_SYSTEM_INETSOCK_H

#include <stddef.h>
#include <sys/types.h>
#include <sys/socket.h>
#include <netinet/in.h>

#include "system/ipoll.h" /* readiness masks IPOLL_IN, IPOLL_OUT, IPOLL_ERR */

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------ */
/* one-line wrappers (an address length of 0 or less means 16)         */
/* ------------------------------------------------------------------ */
int isocket(int family, int type, int protocol);
int iclose(int fd);
int iconnect(int fd, const struct sockaddr *addr, int addrlen);
int ishutdown(int fd, int how);
int ibind(int fd, const struct sockaddr *addr, int addrlen);
int ilisten(int fd, int backlog);
int iaccept(int fd, struct sockaddr *addr, int *addrlen);
int ierrno(void);
/* send and sendto never raise SIGPIPE */
int isend(int fd, const void *buf, long size, int flags);
int irecv(int fd, void *buf, long size, int flags);
int isendto(int fd, const void *buf, long size, int flags, const struct sockaddr *addr, int addrlen);
int irecvfrom(int fd, void *buf, long size, int flags, struct sockaddr *addr, int *addrlen);
int iioctl(int fd, unsigned long request, void *arg);
int isetsockopt(int fd, int level, int optname, const char *optval, int optlen);
int igetsockopt(int fd, int level, int optname, char *optval, int *optlen);
int igetsockname(int fd, struct sockaddr *addr, int *addrlen);
int igetpeername(int fd, struct sockaddr *addr, int *addrlen);

/* ------------------------------------------------------------------ */
/* options by mode number                                               */
/* ------------------------------------------------------------------ */
#define ISOCK_NOBLOCK 1
#define ISOCK_REUSEADDR 2
#define ISOCK_NODELAY 3
#define ISOCK_NOPUSH 4 /* TCP_CORK on Linux, TCP_NOPUSH on macOS */
#define ISOCK_CLOEXEC 5
#define ISOCK_REUSEPORT 8
#define ISOCK_UNIXREUSE 16 /* SO_REUSEADDR again on this platform */

int isocket_enable(int fd, int mode);
int isocket_disable(int fd, int mode);

/* ------------------------------------------------------------------ */
/* readiness, whole-buffer transfer and helpers                          */
/* ------------------------------------------------------------------ */
int isocket_poll(int fd, int event, long millisec);
int isocket_poll_many(const int *fds, const int *event, int *revent, int count, long millisec);
int isocket_poll_many_buf(const int *fds, const int *event, int *revent, int count, long millisec,
                          void *workmem);

/* bytes sent (0 for size 0 or less); -1 when send returns 0;
 * -1000 - errno on an error other than EAGAIN */
long isocket_send_all(int fd, const void *buf, long size);
/* bytes received; when the peer has closed, the bytes already taken in
 * this call are returned and -1 comes only when nothing was taken */
long isocket_recv_all(int fd, void *buf, long size);

char *isocket_strerror(int error, char *buffer, int size);
int isocket_keepalive(int fd, int count, int idle, int interval);
int isocket_set_buffers(int fd, long recvbuf, long sendbuf);
int isocket_connect_status(int fd);

/* flags of isocket_open_udp */
#define ISOCKET_UDP_OPTIONS 0x80 /* the three reuse bits below apply */
#define ISOCKET_UDP_REUSEADDR 0x02
#define ISOCKET_UDP_REUSEPORT 0x08
#define ISOCKET_UDP_UNIXREUSE 0x10
#define ISOCKET_UDP_INHERIT 0x100 /* no close-on-exec */
#define ISOCKET_UDP_BLOCKING 0x200 /* leave it blocking */

/* a bound UDP socket: the descriptor, -1 no socket, -2 bind failed */
int isocket_open_udp(const struct sockaddr *addr, int addrlen, int flags);
/* a connected pair of local sockets; 0 or -1; flag bit 1: close-on-exec */
int isocket_local_pair(int *fds, int flags);

int isocket_host_addresses(struct in_addr *addrs, int count);
int isocket_update_address(int resolve);

/* the local address table, filled by isocket_update_address */
#define IHOST_MAX_ADDRESS 64
extern char *ihost_ipstr[IHOST_MAX_ADDRESS];
extern char *ihost_names[IHOST_MAX_ADDRESS];
extern char ihost_name[256];
extern int ihost_addr_num;

/* family AF_INET or AF_INET6 (or -6); 0 or -1 */
int isocket_pton(int family, const char *text, void *binary);
/* the text, or NULL (errno EAFNOSUPPORT / ENOSPC) */
const char *isocket_ntop(int family, const void *binary, char *text, size_t size);

/* ------------------------------------------------------------------ */
/* IPv4 helpers over sockaddr_in                                        */
/* ------------------------------------------------------------------ */
struct sockaddr *isockaddr_set_ip(struct sockaddr *a, unsigned long ip);
unsigned long isockaddr_get_ip(const struct sockaddr *a);
struct sockaddr *isockaddr_set_port(struct sockaddr *a, int port);
int isockaddr_get_port(const struct sockaddr *a);
struct sockaddr *isockaddr_set_family(struct sockaddr *a, int family);
int isockaddr_get_family(const struct sockaddr *a);
struct sockaddr *isockaddr_make(struct sockaddr *a, unsigned long ip, int port);
/* 0; -1 malformed dotted text or unknown host; -2 no IPv4 address */
int isockaddr_set_ip_text(struct sockaddr *a, const char *text);
/* a is left untouched and NULL is returned when the text does not
 * give an address (a thread-local record when a is NULL) */
struct sockaddr *isockaddr_make_text(struct sockaddr *a, const char *text, int port);
char *isockaddr_get_ip_text(const struct sockaddr *a, char *text);
char *isockaddr_str(const struct sockaddr *a, char *text);
int isockaddr_cmp(const struct sockaddr *a, const struct sockaddr *b);

/* ------------------------------------------------------------------ */
/* dual-stack address                                                   */
/* ------------------------------------------------------------------ */
typedef union {
	struct sockaddr sa;
	struct sockaddr_in sin4;
	struct sockaddr_in6 sin6;
} iposix_addr;

void iposix_addr_init(iposix_addr *addr, int family);
int iposix_addr_family(const iposix_addr *addr);
void iposix_addr_set_ip(iposix_addr *addr, const void *ip);
int iposix_addr_get_ip(const iposix_addr *addr, void *ip);
void iposix_addr_set_port(iposix_addr *addr, int port);
int iposix_addr_get_port(const iposix_addr *addr);
int iposix_addr_size(const iposix_addr *addr);
int iposix_addr_set_ip_text(iposix_addr *addr, const char *text);
char *iposix_addr_get_ip_text(const iposix_addr *addr, char *text);
/* 0, or the negative result of setting the address from the text
 * (the address is then left as init made it) */
int iposix_addr_make(iposix_addr *addr, int family, const char *text, int port);
char *iposix_addr_str(const iposix_addr *addr, char *text);
int iposix_addr_compare(const iposix_addr *a, const iposix_addr *b);
int iposix_addr_version(const char *text);

/* ------------------------------------------------------------------ */
/* resolver list                                                        */
/* ------------------------------------------------------------------ */
typedef struct {
	int size;
	int *family;
	unsigned char **address; /* 16-byte slots; IPv4 fills the first 4 */
} iposix_res;

iposix_res *iposix_res_get(const char *hostname, int ipv);
void iposix_res_free(iposix_res *res);
iposix_res *iposix_res_new(int size);
void iposix_res_unique(iposix_res *res);

#ifdef __cplusplus
}
#endif

#endif
