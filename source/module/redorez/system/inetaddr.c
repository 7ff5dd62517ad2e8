/* Socket addresses: our own text conversion of binary addresses, the IPv4
 * helpers over sockaddr_in and the dual-stack address. */
#include "system/inetsock.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <netdb.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

/* ------------------------------------------------------------------ */
/* text conversion of binary addresses                                  */
/* ------------------------------------------------------------------ */
static int itext_end(char c) { return c == 0 || isspace((unsigned char)c); }

/* Four dot-separated decimal parts 0..255, each starting with a digit;
 * leading zeros are refused (no octal look-alikes); the text ends at a
 * NUL or at white space. */
static int ipv4_parse(const char *src, unsigned char *dst)
{
	/* Each of the four parts is read as decimal and stored in order into dst[0..3]; any bad part
	   stops the parse at once with -1. */
	int part;
	for (part = 0; part < 4; part++) {
		unsigned value = 0;
		int digits = 0;
		if (!isdigit((unsigned char)*src)) return -1;
		/* A part may be "0" alone, but "01" or "007" is refused so the text cannot be taken for
		   octal. */
		if (src[0] == '0' && isdigit((unsigned char)src[1])) return -1;
		while (isdigit((unsigned char)*src)) {
			value = value * 10 + (unsigned)(*src - '0');
			/* The check runs after each digit, so "256" fails on its third digit and "1000" on its
			   fourth. */
			if (++digits > 3 || value > 255) return -1;
			src++;
		}
		dst[part] = (unsigned char)value;
		/* Dots go only between parts, so "1.2.3.4." fails at the end check below. */
		if (part < 3) {
			if (*src != '.') return -1;
			src++;
		}
	}
	return itext_end(*src) ? 0 : -1;
}

/* Returns -1 for any byte that is not a hex digit, which ends the group scan in ipv6_parse. */
static int ihex_value(char c)
{
	if (c >= '0' && c <= '9') return c - '0';
	if (c >= 'a' && c <= 'f') return c - 'a' + 10;
	if (c >= 'A' && c <= 'F') return c - 'A' + 10;
	return -1;
}

static int ipv6_parse(const char *src, unsigned char *dst)
{
	/* words collects groups in text order; gap is the count of groups seen before "::", or -1 if
	   there was none. */
	unsigned words[8];
	int count = 0, gap = -1, i;
	const char *p = src;
	/* A leading colon must be half of "::"; the text "::" alone reaches done with no groups and
	   becomes all zeros. */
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
		/* A dot means the digits just scanned begin an embedded IPv4 address, so the text from
		   start is parsed again as dotted decimal and fills two words. At most six words may come
		   before it, and ipv4_parse has already checked the text end. */
		if (*p == '.') {
			unsigned char v4[4];
			if (count > 6 || ipv4_parse(start, v4) != 0) return -1;
			words[count++] = ((unsigned)v4[0] << 8) | v4[1];
			words[count++] = ((unsigned)v4[2] << 8) | v4[3];
			break;
		}
		/* Refuses an empty group, as in ":::", and a ninth group. */
		if (digits == 0 || count >= 8) return -1;
		words[count++] = value;
		if (itext_end(*p)) break;
		if (*p != ':') return -1;
		p++;
		/* A second colon marks the gap; only one "::" is allowed. */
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
	/* With a gap, the groups after it move to the end and the words between become zero. For
	   "1::2": count 2, gap 1, tail 1, so words[7] = 2 and words[1..6] = 0. The "::" must stand for
	   at least one word, so eight groups plus a gap fail. */
	if (gap >= 0) {
		int tail = count - gap;
		if (count >= 8) return -1;
		for (i = 0; i < tail; i++) words[7 - i] = words[count - 1 - i];
		for (i = gap; i < 8 - tail; i++) words[i] = 0;
	} else if (count != 8) {
		return -1;
	}
	/* Each word is written big-endian, high byte first. */
	for (i = 0; i < 8; i++) {
		dst[i * 2] = (unsigned char)(words[i] >> 8);
		dst[i * 2 + 1] = (unsigned char)(words[i] & 0xff);
	}
	return 0;
}

/* The text is parsed into a local buffer, so binary is left untouched on failure; errno is set
   only for an unknown family. -6 is taken like AF_INET6. */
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
	/* Finds the longest run of zero words; a later run replaces the best only when strictly
	   longer, so ties keep the first. */
	for (i = 0; i < 8; i++) {
		if (words[i] == 0) {
			if (cur < 0) {
				cur = i;
				curlen = 1;
			} else
				curlen++;
			if (curlen > bestlen) {
				best = cur;
				bestlen = curlen;
			}
		} else {
			cur = -1;
			curlen = 0;
		}
	}
	/* A single zero word is printed as "0", not compressed. */
	if (bestlen < 2) best = -1;
	for (i = 0; i < 8; i++) {
		if (best >= 0 && i >= best && i < best + bestlen) {
			/* The run writes one colon at its start; the colon written before the next word makes
			   "::". Words 1,0,0,0,0,0,0,2 give "1::2". */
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
	/* A run reaching the last word needs a closing colon: 1 followed by seven zeros gives "1::",
	   and all zeros give "::". */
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
	if (family == AF_INET6 || family == -6) return ipv6_format((const unsigned char *)binary, text, size);
	errno = EAFNOSUPPORT;
	return NULL;
}

/* ------------------------------------------------------------------ */
/* IPv4 helpers                                                         */
/* ------------------------------------------------------------------ */
struct sockaddr *isockaddr_set_ip(struct sockaddr *a, unsigned long ip)
{
	((struct sockaddr_in *)a)->sin_addr.s_addr = htonl((uint32_t)ip);
	/* ip is in host order and is stored in network order; the address is returned so calls can be
	   chained. */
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

int isockaddr_get_port(const struct sockaddr *a) { return ntohs(((const struct sockaddr_in *)a)->sin_port); }

struct sockaddr *isockaddr_set_family(struct sockaddr *a, int family)
{
	a->sa_family = (sa_family_t)family;
	return a;
}

int isockaddr_get_family(const struct sockaddr *a) { return a->sa_family; }

/* The whole sockaddr_in is zeroed first, so its padding bytes are zero before family, address and
   port are set. */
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
	/* Text of only digits and dots is classed as an address, so "1.2.3" is refused by ipv4_parse
	   rather than looked up as a host. */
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
	/* Asks for IPv4 results only. The "no data" errors, where the name exists without an IPv4
	   address, return -2; every other failure returns -1. */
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
	/* Takes the first IPv4 entry long enough to hold a sockaddr_in; the result list is freed on
	   every path. */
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

/* Changes only the address; family and port stay as they were. */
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
	/* With a NULL a the result lives in a per-thread record that the next such call on the same
	   thread overwrites. */
	static _Thread_local struct sockaddr_in record;
	if (a == NULL) a = (struct sockaddr *)&record;
	isockaddr_make(a, 0, port);
	if (isockaddr_set_ip_text(a, text) != 0) return NULL;
	return a;
}

char *isockaddr_get_ip_text(const struct sockaddr *a, char *text)
{
	static _Thread_local char buffer[32];
	/* The address bytes are already in network order, so they print in reading order without
	   conversion. */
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
	/* Only the size of the chosen family's structure is cleared; a family other than AF_INET
	   clears a sockaddr_in6. */
	if (family == AF_INET)
		memset(addr, 0, sizeof(struct sockaddr_in));
	else
		memset(addr, 0, sizeof(struct sockaddr_in6));
	addr->sa.sa_family = (sa_family_t)family;
}

int iposix_addr_family(const iposix_addr *addr) { return addr->sa.sa_family; }

void iposix_addr_set_ip(iposix_addr *addr, const void *ip)
{
	if (addr->sa.sa_family == AF_INET6)
		memcpy(&addr->sin6.sin6_addr, ip, 16);
	else
		memcpy(&addr->sin4.sin_addr, ip, 4);
}

/* Returns the address length, 16 or 4; with ip NULL it only reports that length. */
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
	if (addr->sa.sa_family == AF_INET6)
		addr->sin6.sin6_port = htons((uint16_t)port);
	else if (addr->sa.sa_family == AF_INET)
		addr->sin4.sin_port = htons((uint16_t)port);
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

/* For IPv6, text containing a colon is parsed as a literal; otherwise the name is resolved and the
   first IPv6 entry used, -2 when none is found and -1 when resolving gives nothing. */
int iposix_addr_set_ip_text(iposix_addr *addr, const char *text)
{
	if (text == NULL) return -1;
	if (addr->sa.sa_family == AF_INET) return isockaddr_set_ip_text(&addr->sa, text);
	if (addr->sa.sa_family == AF_INET6) {
		iposix_res *res;
		int i, hr = -2;
		if (strchr(text, ':') != NULL) return isocket_pton(AF_INET6, text, &addr->sin6.sin6_addr);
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
	/* The output sizes passed are 256 for IPv6 and 32 for IPv4, so text must hold that much. */
	if (addr->sa.sa_family == AF_INET6)
		isocket_ntop(AF_INET6, &addr->sin6.sin6_addr, text, 256);
	else
		isocket_ntop(AF_INET, &addr->sin4.sin_addr, text, 32);
	return text;
}

int iposix_addr_make(iposix_addr *addr, int family, const char *text, int port)
{
	int hr;
	/* Any family other than the two is chosen from the text: a colon means IPv6. */
	if (family != AF_INET && family != AF_INET6) family = (text && strchr(text, ':')) ? AF_INET6 : AF_INET;
	iposix_addr_init(addr, family);
	hr = iposix_addr_set_ip_text(addr, text);
	/* On failure the address is reset to the family's empty address, though the port is still set. */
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

/* Reads eight bytes big-endian, so comparing the results as integers matches byte order. */
static uint64_t ibig64(const unsigned char *p)
{
	uint64_t v = 0;
	int i;
	for (i = 0; i < 8; i++) v = (v << 8) | p[i];
	return v;
}

/* Family outweighs address, which outweighs port: ±3, ±2, ±1. Two addresses of the same unknown
   family compare equal. */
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
		if (h1 == h2) {
			h1 = ibig64(x + 8);
			h2 = ibig64(y + 8);
		}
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

/* A NULL text or one without a colon counts as IPv4. */
int iposix_addr_version(const char *text) { return (text && strchr(text, ':')) ? 6 : 4; }
