/* Systematic Vandermonde erasure code over GF(2^8) (polynomial 0x11D,
 * generator 2): k data packets of equal length give n - k parity packets,
 * and any k of the n packets give the k data packets back. Data packets are
 * sent unchanged (rows 0..k-1 of the encoding matrix are the identity).
 * Plain functions; the caller owns every packet buffer. */
#ifndef REDOREZ_MODULE_FEC_H
#define REDOREZ_MODULE_FEC_H

#ifdef __cplusplus
extern "C" {
#endif

#define FEC_GF_SIZE 255

typedef struct fec_code {
	int k;
	int n;
	unsigned char *enc_matrix; /* n x k, row-major */
} fec_code;

/* New code for 1 <= k <= n <= 256; null (with a line on standard error)
 * otherwise. The first call builds the shared field tables, safely even
 * when several threads make it at once. */
fec_code *fec_new(int k, int n);
void fec_free(fec_code *code);

/* Packet `index` of the group over `length` bytes of each data packet:
 * index < k copies data[index], k <= index < n computes parity; an index of
 * n or more leaves out untouched. */
void fec_encode(const fec_code *code, const unsigned char *const *data, unsigned char *out, int index,
                int length);

/* packets[k] are k received packets of one group and indices[k] their
 * indices. Both arrays are reordered so that data packets sit at their own
 * positions; every position that held a parity packet then holds the
 * rebuilt data packet of that position, written over the parity bytes;
 * indices keep the parity index there, so the caller sees what was rebuilt.
 * 0 on success, 1 for duplicate or invalid indices or a singular matrix. */
int fec_decode(const fec_code *code, unsigned char **packets, int *indices, int length);

/* Product of two field elements (the shared table; fec_new builds it). */
unsigned char fec_gf_mul(unsigned char a, unsigned char b);

#ifdef __cplusplus
}
#endif

#endif
