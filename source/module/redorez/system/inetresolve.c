/* Host names: the table of this host's addresses and the resolver list. */
#include "system/inetsock.h"
#include "system/inetcheck.h"
#include "system/inetbase.h"

#include <netdb.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* ------------------------------------------------------------------ */
/* local addresses                                                      */
/* ------------------------------------------------------------------ */
char *ihost_ipstr[IHOST_MAX_ADDRESS];
/* Each address gets its dotted string or, when resolved, its reverse-lookup name cut to 63
   characters. */
char *ihost_names[IHOST_MAX_ADDRESS];
char ihost_name[256];
/* This counts the entries written by the last update; slots past it keep older contents. */
int ihost_addr_num = 0;

/* isocket_update_address holds this over the first-time allocation and the rewrite of the tables. */
static pthread_mutex_t ihost_lock = PTHREAD_MUTEX_INITIALIZER;

int isocket_host_addresses(struct in_addr *addrs, int count)
{
	char name[1025];
	struct addrinfo hints, *res = NULL, *p;
	int n = 0;
	/* gethostname may leave no NUL on a cut name, so the last byte is forced to 0. */
	if (gethostname(name, sizeof(name) - 1) != 0) return -1;
	name[sizeof(name) - 1] = 0;
	memset(&hints, 0, sizeof(hints));
	hints.ai_family = AF_INET;
	hints.ai_socktype = SOCK_STREAM;
	if (getaddrinfo(name, NULL, &hints, &res) != 0) return -2;
	/* Returns -1 or -2 on a failed call, -3 on an empty answer, and otherwise the number of IPv4
	   addresses copied, at most count. */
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
	/* A failed lookup counts as no addresses: ihost_addr_num becomes 0 and the result is still 0. */
	if (n < 0) n = 0;
	for (i = 0; i < n; i++) {
		/* s_addr is in network order, so b[0] is the first octet. */
		const unsigned char *b = (const unsigned char *)&addrs[i].s_addr;
		snprintf(ihost_ipstr[i], 16, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
		snprintf(ihost_names[i], 64, "%s", ihost_ipstr[i]);
		if (resolve) {
			struct sockaddr_in sin;
			char host[NI_MAXHOST];
			memset(&sin, 0, sizeof(sin));
			sin.sin_family = AF_INET;
			sin.sin_addr = addrs[i];
			/* NI_NAMEREQD makes the call fail when no name exists, which leaves the dotted string
			   in place. */
			if (getnameinfo((struct sockaddr *)&sin, sizeof(sin), host, sizeof(host), NULL, 0, NI_NAMEREQD) ==
			    0) {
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
/* resolver list                                                        */
/* ------------------------------------------------------------------ */
iposix_res *iposix_res_new(int size)
{
	iposix_res *res;
	size_t need;
	unsigned char *p;
	int i;
	if (size < 0) size = 0;
	/* One block holds the header, then the pointers, then the families, then 16 bytes per address,
	   which is room for IPv6; IPv4 uses the first 4 bytes. */
	need = sizeof(iposix_res) + sizeof(int) * (size_t)size + sizeof(unsigned char *) * (size_t)size +
	    16 * (size_t)size + 16;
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
	/* The first pass counts the usable entries, so the second pass never runs past the list. */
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
	/* The caller owns the list and frees it with iposix_res_free. */
	return res;
}

void iposix_res_unique(iposix_res *res)
{
	int i, j, n = 0;
	/* Compacts the list in place, keeping the first entry of each family and address in order and
	   dropping other families; for example, A(v4), B(v6), A(v4) leaves A and B with size 2. */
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
	/* Only size shrinks; the block keeps its memory. */
	res->size = n;
}
