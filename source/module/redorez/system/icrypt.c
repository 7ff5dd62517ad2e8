/* Ciphers and random generators: RC4, XTEA, LCG, Park-Miller, a shuffled
 * draw box, PCG32, 64-bit modular power and Diffie-Hellman helpers. */
#include "system/isecure.h"
#include "system/iassert.h"

#include <stdlib.h>
#include <string.h>

/* Passes when the expression holds; otherwise it reports the expression text under the module's
   tag through IASSERT_FAIL. */
#define ISECURE_ASSERT(expr) ((expr) ? (void)0 : IASSERT_FAIL("redorez/system/isecure", #expr))

/*---------------------------------------------------------------------*/
/* RC4: one implementation, state either in a record or in three        */
/* caller-owned variables                                               */
/*---------------------------------------------------------------------*/
void icrypt_rc4_init(unsigned char *box, int *x, int *y, const unsigned char *key, int keylen)
{
	int i, j = 0;
	/* A NULL key or a non-positive length leaves the box untouched and sets both indices negative,
	   which icrypt_rc4_crypt takes as a plain copy from src to dst. */
	if (key == NULL || keylen <= 0) {
		*x = *y = -1; /* pass-through */
		return;
	}
	/* Key schedule: start from the identity permutation, then swap each slot with one picked by
	   the running sum j, cycling through the key bytes, so with keylen 3 the bytes used are
	   key[0], key[1], key[2], key[0] and so on. */
	for (i = 0; i < 256; i++) box[i] = (unsigned char)i;
	for (i = 0; i < 256; i++) {
		unsigned char t = box[i];
		j = (j + t + key[i % keylen]) & 255;
		box[i] = box[j];
		box[j] = t;
	}
	*x = *y = 0;
}

void icrypt_rc4_crypt(unsigned char *box, int *x, int *y, const unsigned char *src, unsigned char *dst,
                      size_t size)
{
	/* Works on local copies of the indices and stores them back at the end, so the next call
	   continues the same keystream where this one stopped. */
	int a = *x, b = *y;
	size_t i;
	if (a < 0 || b < 0) {
		/* memmove is used because src and dst may overlap in part; when they are the same buffer
		   nothing is copied. */
		if (src != dst && size > 0) memmove(dst, src, size);
		return;
	}
	for (i = 0; i < size; i++) {
		unsigned char t;
		a = (a + 1) & 255;
		t = box[a];
		b = (b + t) & 255;
		box[a] = box[b];
		box[b] = t;
		/* The output is src XOR keystream, so the same call encrypts and decrypts, given a state
		   at the same stream position. */
		dst[i] = src[i] ^ box[(box[a] + t) & 255];
	}
	*x = a;
	*y = b;
}

void CRYPTO_RC4_Init(CRYPTO_RC4_CTX *ctx, const void *key, int keylen)
{
	icrypt_rc4_init(ctx->box, &ctx->x, &ctx->y, (const unsigned char *)key, keylen);
}

void CRYPTO_RC4_Crypt(CRYPTO_RC4_CTX *ctx, const void *src, void *dst, size_t size)
{
	icrypt_rc4_crypt(ctx->box, &ctx->x, &ctx->y, (const unsigned char *)src, (unsigned char *)dst, size);
}

void CRYPTO_RC4_Apply(const void *key, int keylen, const void *src, void *dst, size_t size, int ntimes)
{
	CRYPTO_RC4_CTX ctx;
	int k;
	if (ntimes <= 0) return;
	CRYPTO_RC4_Init(&ctx, key, keylen);
	CRYPTO_RC4_Crypt(&ctx, src, dst, size);
	/* Each further pass XORs dst in place with the next stretch of the same keystream, not a
	   restarted one; ntimes of 0 or below leaves dst unwritten. */
	for (k = 1; k < ntimes; k++) CRYPTO_RC4_Crypt(&ctx, dst, dst, size);
}

/*---------------------------------------------------------------------*/
/* XTEA                                                                 */
/*---------------------------------------------------------------------*/
#define XTEA_DELTA 0x9E3779B9u

/* Enciphers two 32-bit words in place under four key words; nrounds of 0 or below leaves v
   unchanged. */
void CRYPTO_XTEA_Encipher(int nrounds, const IUINT32 key[4], IUINT32 v[2])
{
	IUINT32 v0 = v[0], v1 = v[1], sum = 0;
	int i;
	for (i = 0; i < nrounds; i++) {
		v0 += (((v1 << 4) ^ (v1 >> 5)) + v1) ^ (sum + key[sum & 3]);
		sum += XTEA_DELTA;
		v1 += (((v0 << 4) ^ (v0 >> 5)) + v0) ^ (sum + key[(sum >> 11) & 3]);
	}
	v[0] = v0;
	v[1] = v1;
}

void CRYPTO_XTEA_Decipher(int nrounds, const IUINT32 key[4], IUINT32 v[2])
{
	IUINT32 v0 = v[0], v1 = v[1], sum;
	int i;
	if (nrounds <= 0) return;
	/* Starts from the sum that enciphering reaches after nrounds steps and undoes the rounds in
	   reverse, v1 before v0, so it only inverts an encipher call made with the same nrounds and
	   key. */
	sum = XTEA_DELTA * (IUINT32)nrounds;
	for (i = 0; i < nrounds; i++) {
		v1 -= (((v0 << 4) ^ (v0 >> 5)) + v0) ^ (sum + key[(sum >> 11) & 3]);
		sum -= XTEA_DELTA;
		v0 -= (((v1 << 4) ^ (v1 >> 5)) + v1) ^ (sum + key[sum & 3]);
	}
	v[0] = v0;
	v[1] = v1;
}

/*---------------------------------------------------------------------*/
/* random generators                                                    */
/*---------------------------------------------------------------------*/
IUINT32 RANDOM_LCG1_Next(IUINT32 *seed)
{
	*seed = *seed * 1103515245u + 12345u;
	/* Only bits 16-30 of the new state are returned, so each result lies in 0..32767. */
	return (*seed >> 16) & 0x7fff;
}

IUINT32 RANDOM_LCG2_Next(IUINT32 *seed)
{
	*seed = *seed * 214013u + 2531011u;
	return (*seed >> 16) & 0x7fff;
}

IUINT32 RANDOM_PM_Next(IUINT32 *seed)
{
	/* Schrage's method for 48271 * state mod (2^31 - 1) */
	const int64_t q = 44488, r = 3399;
	/* A zero state would stay zero under multiplication, so it is replaced by 11 before stepping. */
	int64_t state = *seed == 0 ? 11 : (int64_t)*seed;
	/* q is 2147483647 / 48271 and r is 2147483647 % 48271, which keeps both products below 2^31. */
	int64_t t = 48271 * (state % q) - r * (state / q);
	/* Adding the modulus to a non-positive t brings the new state into 1..2147483646. */
	if (t <= 0) t += 0x7fffffff;
	*seed = (IUINT32)t;
	return *seed;
}

void RANDOM_BOX_Init(RANDOM_BOX *box, IUINT32 *state, IUINT32 size)
{
	/* state must point to at least size IUINT32 slots; the box keeps the pointer and never frees
	   it. */
	ISECURE_ASSERT(size > 0);
	box->state = state;
	box->size = size;
	box->seed = 0;
	box->avail = 0;
}

void RANDOM_BOX_Seed(RANDOM_BOX *box, IUINT32 seed) { box->seed = seed; }

IUINT32 RANDOM_BOX_Next(RANDOM_BOX *box)
{
	IUINT32 k, x;
	/* Once every value has been drawn the pool is refilled with 0..size-1, so each run of size
	   draws returns a permutation of that range. */
	if (box->avail == 0) {
		IUINT32 i;
		for (i = 0; i < box->size; i++) box->state[i] = i;
		box->avail = box->size;
	}
	RANDOM_PM_Next(&box->seed);
	/* Picks one of the avail remaining slots and moves the last remaining value into it; with size
	   4 and avail 4, k 1 returns state[1] and copies state[3] there. */
	k = box->seed % box->avail;
	x = box->state[k];
	box->avail--;
	box->state[k] = box->state[box->avail];
	return x;
}

#define PCG_MULT 6364136223846793005ull

void RANDOM_PCG_Init(RANDOM_PCG *pcg, IUINT64 initstate, IUINT64 initseq)
{
	/* Shifting left and setting bit 0 makes the increment odd for any initseq. */
	pcg->inc = (initseq << 1) | 1u;
	pcg->state = (initstate + pcg->inc) * PCG_MULT + pcg->inc;
}

IUINT32 RANDOM_PCG_Next(RANDOM_PCG *pcg)
{
	IUINT64 old = pcg->state;
	/* The output comes from the state before it advances: an xorshift of the high bits, then a
	   right rotation by the top 5 bits. */
	IUINT32 xorshifted = (IUINT32)(((old >> 18) ^ old) >> 27);
	IUINT32 rot = (IUINT32)(old >> 59);
	pcg->state = old * PCG_MULT + pcg->inc;
	/* (0u - rot) & 31 gives a left shift of 0 when rot is 0, so no shift by 32 occurs. */
	return (xorshifted >> rot) | (xorshifted << ((0u - rot) & 31));
}

IUINT32 RANDOM_PCG_Bounded(RANDOM_PCG *pcg, IUINT32 bound)
{
	IUINT32 threshold;
	/* A bound of 0 or 1 returns 0 without drawing a value. */
	if (bound < 2) return 0;
	/* threshold is 2^32 mod bound; rejecting draws below it leaves a number of accepted values
	   that is a multiple of bound. For bound 3 the threshold is 1, so only 0 is rejected. */
	threshold = (0u - bound) % bound;
	for (;;) {
		IUINT32 r = RANDOM_PCG_Next(pcg);
		if (r >= threshold) return r % bound;
	}
}

/*---------------------------------------------------------------------*/
/* modular power and Diffie-Hellman                                     */
/*---------------------------------------------------------------------*/
#define DH_PRIME 0x7FFFFFFFFFFFFFE7ull
#define DH_GENERATOR 5u

IUINT64 CRYPTO_PowMod(IUINT64 base, IUINT64 exp, IUINT64 mod)
{
	/* 128-bit intermediates hold the product of two values below mod without overflowing before
	   the reduction. */
	unsigned __int128 result = 1, b;
	if (mod == 0) return 0;
	if (base >= mod) base %= mod;
	if (exp >= mod) exp %= mod;
	if (exp == 0) return 1;
	if (exp == 1 || base == 0) return base;
	if (base == 1) return 1;
	b = base;
	/* Square and multiply: exp 5 (binary 101) multiplies result by b and by b^4. */
	while (exp > 0) {
		if (exp & 1) result = (result * b) % mod;
		b = (b * b) % mod;
		exp >>= 1;
	}
	return (IUINT64)result;
}

IUINT64 CRYPTO_Rand64(void)
{
	IUINT64 r1 = (IUINT64)rand(), r2 = (IUINT64)rand();
	IUINT64 r3 = (IUINT64)rand(), r4 = (IUINT64)rand();
	/* Each half joins two rand() results and keeps 31 bits, so bits 31 and 63 of the result are
	   always zero. */
	IUINT64 hi = ((r1 << 16) ^ r2) & 0x7FFFFFFFull;
	IUINT64 lo = ((r3 << 16) ^ r4) & 0x7FFFFFFFull;
	return (hi << 32) | lo;
}

/* The public value is DH_GENERATOR raised to the local secret; the shared value raises the peer's
   public value to the local secret. */
IUINT64 CRYPTO_DH_Public(IUINT64 local) { return CRYPTO_PowMod(DH_GENERATOR, local, DH_PRIME); }

IUINT64 CRYPTO_DH_Shared(IUINT64 local, IUINT64 remote) { return CRYPTO_PowMod(remote, local, DH_PRIME); }

void CRYPTO_DH_ToHex(IUINT64 key, char out[17])
{
	static const char hex[] = "0123456789abcdef";
	int i;
	/* Writes the most significant nibble first, as 16 lower-case digits with leading zeros. */
	for (i = 0; i < 16; i++) out[i] = hex[(key >> (60 - 4 * i)) & 15];
	out[16] = 0;
}

IUINT64 CRYPTO_DH_FromHex(const char *text, IUINT64 *key)
{
	IUINT64 value = 0;
	for (; *text; text++) {
		char c = *text;
		int d = 0;
		/* A character that is not a hex digit counts as digit 0 rather than being skipped, so "1z"
		   gives 0x10; beyond 16 digits the earliest ones are shifted out. */
		if (c >= '0' && c <= '9')
			d = c - '0';
		else if (c >= 'A' && c <= 'F')
			d = c - 'A' + 10;
		else if (c >= 'a' && c <= 'f')
			d = c - 'a' + 10;
		value = value * 16 + (IUINT64)d;
	}
	/* key is optional; the value is also returned. */
	if (key) *key = value;
	return value;
}
