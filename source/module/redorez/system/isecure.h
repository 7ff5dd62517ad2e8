/* Digests, checksums, ciphers and random generators: MD5, SHA-1, CRC-32,
 * byte sum, CRC-5 helpers, RC4, XTEA, LCG, Park-Miller, PCG32, a shuffled
 * draw box and 64-bit modular power with Diffie-Hellman helpers. */
#ifndef REDOREZ_ISECURE_H
#define REDOREZ_ISECURE_H

#include <stdint.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t IUINT32;
typedef uint64_t IUINT64;

/*---------------------------------------------------------------------*/
/* MD5                                                                  */
/*---------------------------------------------------------------------*/
typedef struct {
	IUINT32 i[2]; /* bit count, low then high */
	IUINT32 buf[4]; /* chaining words A, B, C, D */
	unsigned char in[64]; /* input block */
} HASH_MD5_CTX;

/* seed 0 gives the standard digest; any other seed a private keyed one */
void HASH_MD5_Init(HASH_MD5_CTX *ctx, IUINT32 seed);
void HASH_MD5_Update(HASH_MD5_CTX *ctx, const void *input, IUINT32 len);
void HASH_MD5_Final(HASH_MD5_CTX *ctx, unsigned char digest[16]);
void HASH_MD5_Transform(IUINT32 buf[4], const IUINT32 in[16]);

/*---------------------------------------------------------------------*/
/* SHA-1                                                                */
/*---------------------------------------------------------------------*/
typedef struct {
	IUINT32 state[5];
	IUINT32 count[2]; /* bit count, low then high */
	unsigned char buffer[64];
} HASH_SHA1_CTX;

void HASH_SHA1_Init(HASH_SHA1_CTX *ctx);
void HASH_SHA1_Update(HASH_SHA1_CTX *ctx, const void *input, IUINT32 len);
/* writes the digest, then clears the whole context */
void HASH_SHA1_Final(HASH_SHA1_CTX *ctx, unsigned char digest[20]);
/* buffer holds one 64-byte block */
void HASH_SHA1_Transform(IUINT32 state[5], const unsigned char *buffer);

/*---------------------------------------------------------------------*/
/* text forms and checksums                                             */
/*---------------------------------------------------------------------*/
/* two lower-case hex digits per byte and a NUL; out holds 2 * len + 1 */
char *HASH_DigestToHex(const void *digest, int len, char *out);

/* Lower-case hex digest into out (33 / 41 bytes), or, when out is NULL,
 * into a buffer of the calling thread that the next such call reuses. */
char *HASH_MD5_Sum(const void *in, int len, char *out);
char *HASH_SHA1_Sum(const void *in, int len, char *out);

IUINT32 HASH_CRC32(const void *in, IUINT32 len);
IUINT32 HASH_ByteSum(const void *in, int len);

/* CRC-5 with the register in the top five bits of a byte */
unsigned int crc5_reflect(unsigned int data, int nbits);
unsigned int crc5_update_table(unsigned int crc, const void *data, int len, const unsigned char table[256]);
unsigned int crc5_update_poly05(unsigned int crc, const void *data, int len);
unsigned int crc5_update_poly0b(unsigned int crc, const void *data, int len);

/*---------------------------------------------------------------------*/
/* RC4 (x = y = -1: pass-through, no key was given)                     */
/*---------------------------------------------------------------------*/
typedef struct {
	int x;
	int y;
	unsigned char box[256];
} CRYPTO_RC4_CTX;

void CRYPTO_RC4_Init(CRYPTO_RC4_CTX *ctx, const void *key, int keylen);
void CRYPTO_RC4_Crypt(CRYPTO_RC4_CTX *ctx, const void *src, void *dst, size_t size);
void CRYPTO_RC4_Apply(const void *key, int keylen, const void *src, void *dst, size_t size, int ntimes);

/* the same cipher over three caller-owned variables */
void icrypt_rc4_init(unsigned char *box, int *x, int *y, const unsigned char *key, int keylen);
void icrypt_rc4_crypt(unsigned char *box, int *x, int *y, const unsigned char *src, unsigned char *dst,
                      size_t size);

/*---------------------------------------------------------------------*/
/* XTEA                                                                 */
/*---------------------------------------------------------------------*/
void CRYPTO_XTEA_Encipher(int nrounds, const IUINT32 key[4], IUINT32 v[2]);
void CRYPTO_XTEA_Decipher(int nrounds, const IUINT32 key[4], IUINT32 v[2]);

/*---------------------------------------------------------------------*/
/* random generators                                                    */
/*---------------------------------------------------------------------*/
IUINT32 RANDOM_LCG1_Next(IUINT32 *seed);
IUINT32 RANDOM_LCG2_Next(IUINT32 *seed);
IUINT32 RANDOM_PM_Next(IUINT32 *seed);

typedef struct {
	IUINT32 seed;
	IUINT32 size;
	IUINT32 avail; /* values left in this round */
	IUINT32 *state; /* caller-owned slots */
} RANDOM_BOX;

void RANDOM_BOX_Init(RANDOM_BOX *box, IUINT32 *state, IUINT32 size);
void RANDOM_BOX_Seed(RANDOM_BOX *box, IUINT32 seed);
IUINT32 RANDOM_BOX_Next(RANDOM_BOX *box);

typedef struct {
	IUINT64 state;
	IUINT64 inc;
} RANDOM_PCG;

void RANDOM_PCG_Init(RANDOM_PCG *pcg, IUINT64 initstate, IUINT64 initseq);
IUINT32 RANDOM_PCG_Next(RANDOM_PCG *pcg);
IUINT32 RANDOM_PCG_Bounded(RANDOM_PCG *pcg, IUINT32 bound);

/*---------------------------------------------------------------------*/
/* modular power and Diffie-Hellman over 2^63 - 25 (generator 5)        */
/*---------------------------------------------------------------------*/
IUINT64 CRYPTO_PowMod(IUINT64 base, IUINT64 exp, IUINT64 mod);
IUINT64 CRYPTO_Rand64(void);
IUINT64 CRYPTO_DH_Public(IUINT64 local);
IUINT64 CRYPTO_DH_Shared(IUINT64 local, IUINT64 remote);
void CRYPTO_DH_ToHex(IUINT64 key, char out[17]);
IUINT64 CRYPTO_DH_FromHex(const char *text, IUINT64 *key);

#ifdef __cplusplus
}
#endif

#endif
