/*
 * Reads and builds the mesh's little-endian messages and computes the login digest. The login
 * builder writes bytes 0 to 19 first and then signs them. The digest feeds bytes through a 64-byte
 * buffer into the MD4 block function and prints the state as hex.
 */
#include "system/inetnot_wire.h"

#include <stdlib.h>
#include <string.h>

static uint32_t nw_get32(const unsigned char *p)
{
	return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

static void nw_put16(unsigned char *p, unsigned v)
{
	p[0] = (unsigned char)(v & 0xff);
	p[1] = (unsigned char)((v >> 8) & 0xff);
}

static void nw_put32(unsigned char *p, uint32_t v)
{
	int i;
	for (i = 0; i < 4; i++) p[i] = (unsigned char)(v >> (8 * i));
}

/* A login needs its full 52 bytes, ping and pong need 8 (head and stamp), and every other command
   needs only its 4-byte head, so a data message may carry an empty payload. */
static long nw_min_size(int cmd)
{
	switch (cmd) {
	case NOTIFY_CMD_LOGIN:
		return NOTIFY_LOGIN_SIZE;
	case NOTIFY_CMD_PING:
	case NOTIFY_CMD_PONG:
		return 8;
	default:
		return 4;
	}
}

int notify_msg_parse(const void *data, long size, notify_msg *msg)
{
	const unsigned char *p = (const unsigned char *)data;
	int i;
	memset(msg, 0, sizeof(*msg));
	/* Any command in range then needs at least 4 bytes, so a 3-byte body with a valid command word
	   still returns -1 below. */
	if (size < 2) return -1;
	msg->cmd = p[0] | (p[1] << 8);
	/* Out-of-range words return 1 with only cmd set; the memset left the rest zero. */
	if (msg->cmd < NOTIFY_CMD_LOGIN || msg->cmd > NOTIFY_CMD_ERROR) return 1;
	if (size < nw_min_size(msg->cmd)) return -1;
	msg->word = p[2] | (p[3] << 8);
	switch (msg->cmd) {
	case NOTIFY_CMD_LOGIN:
		msg->sender_sid = nw_get32(p + 4);
		msg->target_sid = nw_get32(p + 8);
		/* The 64-bit time arrives as two halves, the low one at 12 and the high one at 16. */
		msg->seconds = (uint64_t)nw_get32(p + 12) | ((uint64_t)nw_get32(p + 16) << 32);
		for (i = 0; i < 32; i++) msg->digest[i] = (char)p[20 + i];
		break;
	case NOTIFY_CMD_PING:
	case NOTIFY_CMD_PONG:
		msg->stamp = nw_get32(p + 4);
		break;
	case NOTIFY_CMD_DATA:
		/* payload points into the caller's buffer, so it is valid only while that buffer lives; a
		   4-byte body gives size 0. */
		msg->payload = p + 4;
		msg->payload_size = size - 4;
		break;
	default:
		break;
	}
	return 0;
}

void notify_msg_login(unsigned char out[NOTIFY_LOGIN_SIZE], uint32_t sender_sid, uint32_t target_sid,
                      uint64_t seconds, const void *key, long keylen)
{
	char digest[33];
	/* The fields go in before signing because the digest covers bytes 0 to 19 of out. */
	notify_msg_head(out, NOTIFY_CMD_LOGIN, 0);
	nw_put32(out + 4, sender_sid);
	nw_put32(out + 8, target_sid);
	nw_put32(out + 12, (uint32_t)seconds);
	nw_put32(out + 16, (uint32_t)(seconds >> 32));
	notify_login_digest(out, key, keylen, digest);
	/* Only the 32 digits are sent; the NUL stays in the local buffer. */
	memcpy(out + 20, digest, 32);
}

void notify_msg_head(unsigned char out[4], int cmd, int word)
{
	nw_put16(out, (unsigned)cmd);
	/* nw_put16 keeps only the low 16 bits, so a word above 0xffff is cut. */
	nw_put16(out + 2, (unsigned)word);
}

void notify_msg_stamp(unsigned char out[8], int cmd, uint32_t stamp)
{
	notify_msg_head(out, cmd, 0);
	nw_put32(out + 4, stamp);
}

/* MD4 rounds */
#define NW_F(x, y, z) (((x) & (y)) | (~(x) & (z)))
#define NW_G(x, y, z) (((x) & (y)) | ((x) & (z)) | ((y) & (z)))
#define NW_H(x, y, z) ((x) ^ (y) ^ (z))
#define NW_ROL(x, n) (((x) << (n)) | ((x) >> (32 - (n))))

static void nw_md4_block(uint32_t st[4], const unsigned char *block)
{
	static const int r1[4] = {3, 7, 11, 19}, r2[4] = {3, 5, 9, 13}, r3[4] = {3, 9, 11, 15};
	static const int o2[16] = {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15};
	static const int o3[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
	uint32_t x[16], a = st[0], b = st[1], c = st[2], d = st[3], t;
	int i;
	for (i = 0; i < 16; i++) x[i] = nw_get32(block + 4 * i);
	/* Each step shifts a, b, c and d along by one, so one loop body serves all 16 steps; r1, r2
	   and r3 hold the shift counts, and o2 and o3 give the order in which message words are used. */
	for (i = 0; i < 16; i++) {
		t = a + NW_F(b, c, d) + x[i];
		a = d;
		d = c;
		c = b;
		b = NW_ROL(t, r1[i & 3]);
	}
	for (i = 0; i < 16; i++) {
		t = a + NW_G(b, c, d) + x[o2[i]] + 0x5a827999u;
		a = d;
		d = c;
		c = b;
		b = NW_ROL(t, r2[i & 3]);
	}
	for (i = 0; i < 16; i++) {
		t = a + NW_H(b, c, d) + x[o3[i]] + 0x6ed9eba1u;
		a = d;
		d = c;
		c = b;
		b = NW_ROL(t, r3[i & 3]);
	}
	st[0] += a;
	st[1] += b;
	st[2] += c;
	st[3] += d;
}

typedef struct nw_digest {
	uint32_t st[4];
	unsigned char block[64];
	long fill;
} nw_digest;

static void nw_digest_init(nw_digest *d)
{
	d->st[0] = 0x67452301u;
	d->st[1] = 0xefcdab89u;
	d->st[2] = 0x98badcfeu;
	d->st[3] = 0x10325476u;
	d->fill = 0;
}

static void nw_digest_feed(nw_digest *d, const unsigned char *p, long n)
{
	while (n > 0) {
		/* Takes what fits and compresses a full block. For example, 20 login bytes and then a
		   10-byte key leave fill at 30, with nothing compressed yet. */
		long take = 64 - d->fill;
		if (take > n) take = n;
		memcpy(d->block + d->fill, p, (size_t)take);
		d->fill += take;
		p += take;
		n -= take;
		if (d->fill == 64) {
			nw_md4_block(d->st, d->block);
			d->fill = 0;
		}
	}
}

static void nw_digest_end(nw_digest *d, char out[33])
{
	static const char hex[] = "0123456789abcdef";
	int i;
	/* A partial block is zero-filled and compressed; with fill 0 nothing is added, so empty input
	   prints the initial state. */
	if (d->fill > 0) {
		memset(d->block + d->fill, 0, (size_t)(64 - d->fill));
		nw_md4_block(d->st, d->block);
	}
	for (i = 0; i < 16; i++) {
		unsigned v = (unsigned)(d->st[i / 4] >> (8 * (i % 4))) & 0xff;
		out[2 * i] = hex[v >> 4];
		out[2 * i + 1] = hex[v & 15];
	}
	out[32] = 0;
}

void async_notify_digest(const void *data, long size, char out[33])
{
	nw_digest d;
	nw_digest_init(&d);
	if (data != NULL && size > 0) nw_digest_feed(&d, (const unsigned char *)data, size);
	nw_digest_end(&d, out);
}

void notify_login_digest(const unsigned char *login, const void *key, long keylen, char out[33])
{
	nw_digest d;
	nw_digest_init(&d);
	nw_digest_feed(&d, login, NOTIFY_LOGIN_SIGNED);
	/* With no key, or a keylen of 0 or less, only the 20 signed bytes are digested. */
	if (key != NULL && keylen > 0) nw_digest_feed(&d, (const unsigned char *)key, keylen);
	nw_digest_end(&d, out);
}

int notify_equal_const(const void *a, const void *b, long n)
{
	/* The volatile reads and the OR of every difference make the loop visit all n bytes; an n of 0
	   or less returns 1. */
	const volatile unsigned char *x = (const volatile unsigned char *)a;
	const volatile unsigned char *y = (const volatile unsigned char *)b;
	unsigned char diff = 0;
	long i;
	for (i = 0; i < n; i++) diff |= (unsigned char)(x[i] ^ y[i]);
	return diff == 0;
}
