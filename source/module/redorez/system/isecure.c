/* Digests and checksums: MD5 (RFC 1321), SHA-1 (FIPS 180-1), CRC-32,
 * byte sum and CRC-5 helpers. */
#include "system/isecure.h"

#include <string.h>

#include "system/isecure_tables.inc"

/*---------------------------------------------------------------------*/
/* MD5                                                                  */
/*---------------------------------------------------------------------*/
#define MD5_ROTL(x, n) (((x) << (n)) | ((x) >> (32 - (n))))

void HASH_MD5_Init(HASH_MD5_CTX *ctx, IUINT32 seed)
{
	/* i[0] and i[1] are the low and high words of the message length in bits. */
	ctx->i[0] = ctx->i[1] = 0;
	/* a private keyed variant for a non-zero seed; 0 is the standard */
	ctx->buf[0] = 0x67452301u + seed * 1u;
	/* The seed enters each word with its own multiplier (1, 3, 5, 7). */
	ctx->buf[1] = 0xefcdab89u + seed * 3u;
	ctx->buf[2] = 0x98badcfeu + seed * 5u;
	ctx->buf[3] = 0x10325476u + seed * 7u;
}

void HASH_MD5_Transform(IUINT32 buf[4], const IUINT32 in[16])
{
	/* Rotation amounts by round, picked within a round by i & 3. */
	static const int shifts[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};
	IUINT32 a = buf[0], b = buf[1], c = buf[2], d = buf[3];
	int i;
	for (i = 0; i < 64; i++) {
		/* Sixteen steps per round: steps 0 to 15 are round 0, 16 to 31 round 1, and so on. */
		int round = i >> 4;
		IUINT32 f, t;
		int g;
		switch (round) {
		case 0:
			f = (b & c) | (~b & d);
			g = i;
			break;
		case 1:
			f = (b & d) | (c & ~d);
			/* Message word order of round 1: step 17 gives (85 + 1) & 15 = 6. */
			g = (5 * i + 1) & 15;
			break;
		case 2:
			f = b ^ c ^ d;
			/* Round 2: step 33 gives (99 + 5) & 15 = 8. */
			g = (3 * i + 5) & 15;
			break;
		default:
			f = c ^ (b | ~d);
			g = (7 * i) & 15;
			break;
		}
		t = a + f + md5_k[i] + in[g];
		/* The four registers shift one place each step; only b takes the new value. */
		a = d;
		d = c;
		c = b;
		b = b + MD5_ROTL(t, shifts[round][i & 3]);
	}
	/* The block's result is added onto the chaining values, not stored over them. */
	buf[0] += a;
	buf[1] += b;
	buf[2] += c;
	buf[3] += d;
}

static void md5_block(HASH_MD5_CTX *ctx)
{
	IUINT32 in[16];
	int k;
	for (k = 0; k < 16; k++) {
		const unsigned char *p = ctx->in + 4 * k;
		/* Words are read little-endian, byte 0 lowest. */
		in[k] = (IUINT32)p[0] | ((IUINT32)p[1] << 8) | ((IUINT32)p[2] << 16) | ((IUINT32)p[3] << 24);
	}
	HASH_MD5_Transform(ctx->buf, in);
}

void HASH_MD5_Update(HASH_MD5_CTX *ctx, const void *input, IUINT32 len)
{
	const unsigned char *p = (const unsigned char *)input;
	/* Bytes already buffered: the bit count divided by 8, modulo 64. */
	IUINT32 mdi = (ctx->i[0] >> 3) & 0x3f;
	IUINT32 bits = len << 3;
	/* len << 3 drops len's top three bits, which go to the high word as len >> 29; a low word that
	   wraps below its old value carries 1. Example: 0xFFFFFFF8 plus 16 bits wraps to 8. */
	if (ctx->i[0] + bits < ctx->i[0]) ctx->i[1]++;
	ctx->i[0] += bits;
	ctx->i[1] += len >> 29;
	/* Bytes go one by one into the 64-byte block, which is hashed each time it fills. */
	while (len-- > 0) {
		ctx->in[mdi++] = *p++;
		if (mdi == 64) {
			md5_block(ctx);
			mdi = 0;
		}
	}
}

void HASH_MD5_Final(HASH_MD5_CTX *ctx, unsigned char digest[16])
{
	unsigned char length[8];
	unsigned char pad = 0x80;
	unsigned char zero = 0;
	IUINT32 lo = ctx->i[0], hi = ctx->i[1];
	int k;
	/* The length is taken before padding changes the count, as a 64-bit little-endian bit count. */
	for (k = 0; k < 4; k++) {
		length[k] = (unsigned char)(lo >> (8 * k));
		length[k + 4] = (unsigned char)(hi >> (8 * k));
	}
	HASH_MD5_Update(ctx, &pad, 1);
	while (((ctx->i[0] >> 3) & 0x3f) != 56) HASH_MD5_Update(ctx, &zero, 1);
	HASH_MD5_Update(ctx, length, 8);
	/* Unlike the SHA-1 Final below, the context is left as it is. */
	for (k = 0; k < 16; k++) digest[k] = (unsigned char)(ctx->buf[k >> 2] >> (8 * (k & 3)));
}

/*---------------------------------------------------------------------*/
/* SHA-1                                                                */
/*---------------------------------------------------------------------*/
void HASH_SHA1_Init(HASH_SHA1_CTX *ctx)
{
	ctx->state[0] = 0x67452301u;
	ctx->state[1] = 0xEFCDAB89u;
	ctx->state[2] = 0x98BADCFEu;
	ctx->state[3] = 0x10325476u;
	ctx->state[4] = 0xC3D2E1F0u;
	ctx->count[0] = ctx->count[1] = 0;
}

void HASH_SHA1_Transform(IUINT32 state[5], const unsigned char *buffer)
{
	IUINT32 w[80];
	IUINT32 a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
	int t;
	for (t = 0; t < 16; t++) {
		/* SHA-1 reads its words big-endian, the reverse of MD5. */
		const unsigned char *p = buffer + 4 * t;
		w[t] = ((IUINT32)p[0] << 24) | ((IUINT32)p[1] << 16) | ((IUINT32)p[2] << 8) | p[3];
	}
	for (t = 16; t < 80; t++) {
		IUINT32 x = w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16];
		/* MD5_ROTL is a plain 32-bit left rotation, reused here with 1. */
		w[t] = MD5_ROTL(x, 1);
	}
	for (t = 0; t < 80; t++) {
		IUINT32 f, k, tmp;
		if (t < 20) {
			f = (b & c) | (~b & d);
			k = 0x5A827999u;
		} else if (t < 40) {
			f = b ^ c ^ d;
			k = 0x6ED9EBA1u;
		} else if (t < 60) {
			f = (b & c) | (b & d) | (c & d);
			k = 0x8F1BBCDCu;
		} else {
			f = b ^ c ^ d;
			k = 0xCA62C1D6u;
		}
		tmp = MD5_ROTL(a, 5) + f + e + k + w[t];
		e = d;
		d = c;
		c = MD5_ROTL(b, 30);
		b = a;
		a = tmp;
	}
	state[0] += a;
	state[1] += b;
	state[2] += c;
	state[3] += d;
	state[4] += e;
}

void HASH_SHA1_Update(HASH_SHA1_CTX *ctx, const void *input, IUINT32 len)
{
	const unsigned char *data = (const unsigned char *)input;
	IUINT32 i, j = (ctx->count[0] >> 3) & 63;
	IUINT32 bits = len << 3;
	if (ctx->count[0] + bits < ctx->count[0]) ctx->count[1]++;
	ctx->count[0] += bits;
	ctx->count[1] += len >> 29;
	/* When the input completes the buffered block, the block is filled and hashed, whole blocks
	   are then hashed straight from the input and the rest is buffered. With 60 buffered and len
	   100: 4 bytes complete the block, data[4..67] is hashed, 32 bytes stay. */
	if (j + len > 63) {
		i = 64 - j;
		memcpy(&ctx->buffer[j], data, i);
		HASH_SHA1_Transform(ctx->state, ctx->buffer);
		for (; i + 63 < len; i += 64) HASH_SHA1_Transform(ctx->state, &data[i]);
		j = 0;
	} else {
		i = 0;
	}
	if (len > i) memcpy(&ctx->buffer[j], &data[i], len - i);
}

void HASH_SHA1_Final(HASH_SHA1_CTX *ctx, unsigned char digest[20])
{
	unsigned char length[8];
	unsigned char pad = 0x80;
	unsigned char zero = 0;
	int k;
	for (k = 0; k < 8; k++) {
		/* The 64-bit bit count is written big-endian, high word first. */
		IUINT32 word = ctx->count[k < 4 ? 1 : 0];
		length[k] = (unsigned char)(word >> (8 * (3 - (k & 3))));
	}
	HASH_SHA1_Update(ctx, &pad, 1);
	while ((ctx->count[0] & 504) != 448) HASH_SHA1_Update(ctx, &zero, 1);
	HASH_SHA1_Update(ctx, length, 8);
	for (k = 0; k < 20; k++) digest[k] = (unsigned char)(ctx->state[k >> 2] >> (8 * (3 - (k & 3))));
	/* The context is zeroed, so another digest needs HASH_SHA1_Init first. */
	memset(ctx, 0, sizeof(*ctx));
}

/*---------------------------------------------------------------------*/
/* text forms                                                           */
/*---------------------------------------------------------------------*/
char *HASH_DigestToHex(const void *digest, int len, char *out)
{
	static const char hex[] = "0123456789abcdef";
	const unsigned char *p = (const unsigned char *)digest;
	int k;
	for (k = 0; k < len; k++) {
		out[2 * k] = hex[p[k] >> 4];
		out[2 * k + 1] = hex[p[k] & 15];
	}
	/* out must have room for 2 * len + 1 bytes; a len of 0 or less gives an empty string. */
	out[len > 0 ? 2 * len : 0] = 0;
	return out;
}

char *HASH_MD5_Sum(const void *in, int len, char *out)
{
	/* Used when out is NULL; each call on the same thread overwrites it. */
	static _Thread_local char text[33];
	unsigned char digest[16];
	HASH_MD5_CTX ctx;
	HASH_MD5_Init(&ctx, 0);
	/* A len of 0 or less hashes the empty message. */
	if (len > 0) HASH_MD5_Update(&ctx, in, (IUINT32)len);
	HASH_MD5_Final(&ctx, digest);
	return HASH_DigestToHex(digest, 16, out ? out : text);
}

char *HASH_SHA1_Sum(const void *in, int len, char *out)
{
	static _Thread_local char text[41];
	unsigned char digest[20];
	HASH_SHA1_CTX ctx;
	HASH_SHA1_Init(&ctx);
	if (len > 0) HASH_SHA1_Update(&ctx, in, (IUINT32)len);
	HASH_SHA1_Final(&ctx, digest);
	return HASH_DigestToHex(digest, 20, out ? out : text);
}

/*---------------------------------------------------------------------*/
/* checksums                                                            */
/*---------------------------------------------------------------------*/
IUINT32 HASH_CRC32(const void *in, IUINT32 len)
{
	const unsigned char *p = (const unsigned char *)in;
	IUINT32 crc = 0xFFFFFFFFu;
	/* ~0xFFFFFFFF is 0, so this early return gives what the loop would. */
	if (len == 0) return 0;
	while (len-- > 0) crc = crc32_table[(crc ^ *p++) & 0xff] ^ (crc >> 8);
	return ~crc;
}

IUINT32 HASH_ByteSum(const void *in, int len)
{
	const unsigned char *p = (const unsigned char *)in;
	IUINT32 sum = 0;
	int k;
	for (k = 0; k < len; k++) sum += p[k];
	return sum;
}

unsigned int crc5_reflect(unsigned int data, int nbits)
{
	unsigned int result = 0;
	int k;
	data &= 0xff;
	/* Only the low byte counts; nbits below 2 gives bit 0 and above 8 is held at 8. Reflecting 3
	   over 5 bits moves bits 0 and 1 to 4 and 3, giving 24. */
	if (nbits < 2) return data & 1;
	if (nbits > 8) nbits = 8;
	for (k = 0; k < nbits; k++) {
		if (data & (1u << k)) result |= 1u << (nbits - 1 - k);
	}
	return result;
}

unsigned int crc5_update_table(unsigned int crc, const void *data, int len, const unsigned char table[256])
{
	const unsigned char *p = (const unsigned char *)data;
	int k;
	/* The CRC lives in the top five bits of a byte; crc >> 3 brings them down to meet each input
	   byte, and every table result is masked back to those bits. */
	crc &= 0xf8;
	for (k = 0; k < len; k++) crc = table[((crc >> 3) ^ p[k]) & 0xff] & 0xf8;
	return crc;
}

unsigned int crc5_update_poly05(unsigned int crc, const void *data, int len)
{
	return crc5_update_table(crc, data, len, crc5_table_poly05);
}

unsigned int crc5_update_poly0b(unsigned int crc, const void *data, int len)
{
	return crc5_update_table(crc, data, len, crc5_table_poly0b);
}
