/* Vandermonde erasure code over GF(2^8). The encoding matrix is the n x k
 * Vandermonde generator (row 0 is the point 0, row r the point 2^(r-1))
 * times the inverse of its top k x k part, so the code is systematic. */
#include "module/fec.h"
#include "module/rs.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "system/imembase.h"

/* The field (0x11D, generator 2) is the Reed-Solomon code's: its tables
 * are shared rather than built a second time. */
unsigned char fec_gf_mul(unsigned char a, unsigned char b) { return gf_mul_table[a][b]; }

/* The process cannot go on without its matrices: say which and stop. */
static void *fec_alloc(size_t size, const char *what)
{
	/* At least one byte is requested, so a null result is treated as a failed allocation even when
	   the caller asks for zero bytes. */
	void *p = imem_alloc(size ? size : 1);
	if (p == NULL) {
		fprintf(stderr, "-- malloc failure allocating %s\n", what);
		exit(1);
	}
	return p;
}

/* dst[i] ^= c * src[i] over size bytes, sixteen at a time. */
static void fec_addmul(unsigned char *dst, const unsigned char *src, unsigned char c, int size)
{
	const unsigned char *row;
	int i = 0;
	/* A zero coefficient adds nothing, so dst is left untouched. */
	if (c == 0) return;
	row = gf_mul_table[c];
	/* Sixteen bytes per pass, then the tail loop finishes the rest: for size 37, two passes cover
	   32 bytes and the tail does the last 5. */
	for (; i + 16 <= size; i += 16) {
		dst[i + 0] ^= row[src[i + 0]];
		dst[i + 1] ^= row[src[i + 1]];
		dst[i + 2] ^= row[src[i + 2]];
		dst[i + 3] ^= row[src[i + 3]];
		dst[i + 4] ^= row[src[i + 4]];
		dst[i + 5] ^= row[src[i + 5]];
		dst[i + 6] ^= row[src[i + 6]];
		dst[i + 7] ^= row[src[i + 7]];
		dst[i + 8] ^= row[src[i + 8]];
		dst[i + 9] ^= row[src[i + 9]];
		dst[i + 10] ^= row[src[i + 10]];
		dst[i + 11] ^= row[src[i + 11]];
		dst[i + 12] ^= row[src[i + 12]];
		dst[i + 13] ^= row[src[i + 13]];
		dst[i + 14] ^= row[src[i + 14]];
		dst[i + 15] ^= row[src[i + 15]];
	}
	for (; i < size; i++) dst[i] ^= row[src[i]];
}

/* In-place inverse of a k x k matrix by Gauss-Jordan elimination with full
 * pivoting: 0, or 1 when it is singular. */
static int fec_invert(unsigned char *a, int k)
{
	/* For each step, indxr and indxc record the row and column that were pivoted. ipiv counts how
	   many times each column has been used as a pivot. */
	int *indxc = (int *)fec_alloc(sizeof(int) * (size_t)k, "indxc");
	int *indxr = (int *)fec_alloc(sizeof(int) * (size_t)k, "indxr");
	int *ipiv = (int *)fec_alloc(sizeof(int) * (size_t)k, "ipiv");
	unsigned char *tmp = (unsigned char *)fec_alloc((size_t)k, "pivot row");
	int col, row, ix, result = 1;

	memset(ipiv, 0, sizeof(int) * (size_t)k);
	for (col = 0; col < k; col++) {
		int irow = -1, icol = -1;
		unsigned char *pivot_row;
		unsigned char c;
		/* The diagonal is taken when its column is still free and nonzero, which avoids a row
		   swap. */
		if (ipiv[col] == 0 && a[col * k + col] != 0) {
			irow = icol = col;
		} else {
			/* Otherwise the first nonzero entry is taken whose row and column have not yet been
			   used as a pivot. */
			for (row = 0; row < k && icol < 0; row++) {
				if (ipiv[row] == 1) continue;
				for (ix = 0; ix < k; ix++) {
					if (ipiv[ix] == 0 && a[row * k + ix] != 0) {
						irow = row;
						icol = ix;
						break;
					}
				}
			}
		}
		/* No nonzero entry remains in the unused rows and columns, so the matrix is singular and
		   result stays 1. */
		if (icol < 0) {
			fprintf(stderr, "XXX pivot not found!\n");
			goto done;
		}
		if (++ipiv[icol] > 1) {
			fprintf(stderr, "singular matrix 2\n");
			goto done;
		}
		/* The pivot row is moved to row icol, which puts the pivot on the diagonal. */
		if (irow != icol) {
			memcpy(tmp, a + irow * k, (size_t)k);
			memcpy(a + irow * k, a + icol * k, (size_t)k);
			memcpy(a + icol * k, tmp, (size_t)k);
		}
		indxr[col] = irow;
		indxc[col] = icol;
		pivot_row = a + icol * k;
		c = pivot_row[icol];
		if (c == 0) {
			fprintf(stderr, "singular matrix\n");
			goto done;
		}
		/* the pivot's place takes its inverse: Gauss-Jordan in place */
		c = gf_inverse[c];
		/* Setting the pivot to 1 before scaling the row leaves c^-1 in the pivot's place. For a
		   pivot of 2, that place ends up holding gf_inverse[2]. */
		pivot_row[icol] = 1;
		for (ix = 0; ix < k; ix++) pivot_row[ix] = gf_mul_table[c][pivot_row[ix]];
		/* Every other row has column icol eliminated. Zeroing p[icol] first makes that entry end
		   as c times the scaled pivot entry, which builds the inverse in place. */
		for (ix = 0; ix < k; ix++) {
			unsigned char *p;
			if (ix == icol) continue;
			p = a + ix * k;
			c = p[icol];
			p[icol] = 0;
			fec_addmul(p, pivot_row, c, k);
		}
	}
	/* The column swaps are undone in reverse order of the pivot steps; without this the result
	   would be a column-permuted inverse. */
	for (col = k - 1; col >= 0; col--) {
		if (indxr[col] < 0 || indxr[col] >= k) {
			fprintf(stderr, "AARGH, indxr[col] %d\n", indxr[col]);
			goto done;
		}
		if (indxc[col] < 0 || indxc[col] >= k) {
			fprintf(stderr, "AARGH, indxc[col] %d\n", indxc[col]);
			goto done;
		}
		if (indxr[col] != indxc[col]) {
			for (row = 0; row < k; row++) {
				unsigned char t = a[row * k + indxr[col]];
				a[row * k + indxr[col]] = a[row * k + indxc[col]];
				a[row * k + indxc[col]] = t;
			}
		}
	}
	/* Result is 0 only when every column was pivoted. Each exit goes through done, so the scratch
	   arrays are always freed. */
	result = 0;
done:
	imem_free(indxc);
	imem_free(indxr);
	imem_free(ipiv);
	imem_free(tmp);
	return result;
}

fec_code *fec_new(int k, int n)
{
	fec_code *code;
	unsigned char *gen, *top;
	int r, c, i;

	/* n is at most 256 because the evaluation points are 0 and the 255 powers of 2. */
	if (k < 1 || n < k || n > FEC_GF_SIZE + 1) {
		fprintf(stderr, "Invalid parameters k %d n %d GF_SIZE %d\n", k, n, FEC_GF_SIZE);
		return NULL;
	}
	reed_solomon_tables_once();

	gen = (unsigned char *)fec_alloc((size_t)n * (size_t)k, "generator matrix");
	memset(gen, 0, (size_t)n * (size_t)k);
	/* Row 0 is the point 0, which gives (1, 0, ..., 0). */
	gen[0] = 1;
	for (r = 1; r < n; r++) {
		/* Row r, column c holds 2^((r-1)c). For r = 3 and c = 2, the exponent is 4 and the entry
		   is 16. */
		for (c = 0; c < k; c++) gen[r * k + c] = gf_exp[((r - 1) * c) % FEC_GF_SIZE];
	}
	top = (unsigned char *)fec_alloc((size_t)k * (size_t)k, "top matrix");
	memcpy(top, gen, (size_t)k * (size_t)k);
	if (fec_invert(top, k) != 0) { /* distinct points: never singular */
		imem_free(top);
		imem_free(gen);
		return NULL;
	}

	code = (fec_code *)fec_alloc(sizeof(fec_code), "code");
	code->k = k;
	code->n = n;
	code->enc_matrix = (unsigned char *)fec_alloc((size_t)n * (size_t)k, "encoding matrix");
	memset(code->enc_matrix, 0, (size_t)n * (size_t)k);
	/* Rows 0..k-1 form the identity, because the top of gen times its own inverse is the identity. */
	for (r = 0; r < k; r++) code->enc_matrix[r * k + r] = 1;
	/* Parity row r is row r of gen times inv(top), accumulated as gen[r][i] times row i of the
	   inverse. */
	for (r = k; r < n; r++) {
		unsigned char *out = code->enc_matrix + r * k;
		for (i = 0; i < k; i++) fec_addmul(out, top + i * k, gen[r * k + i], k);
	}
	imem_free(top);
	imem_free(gen);
	return code;
}

void fec_free(fec_code *code)
{
	if (code == NULL) {
		fprintf(stderr, "bad parameters to fec_free\n");
		return;
	}
	imem_free(code->enc_matrix);
	imem_free(code);
}

void fec_encode(const fec_code *code, const unsigned char *const *data, unsigned char *out, int index,
                int length)
{
	int i;
	if (index < 0 || index >= code->n) {
		fprintf(stderr, "Invalid index %d (max %d)\n", index, code->n - 1);
		return;
	}
	/* A non-positive length writes nothing. */
	if (length <= 0) return;
	if (index < code->k) {
		memcpy(out, data[index], (size_t)length);
		return;
	}
	/* Parity is the sum over i of enc_matrix[index][i] times data[i]. */
	memset(out, 0, (size_t)length);
	for (i = 0; i < code->k; i++) fec_addmul(out, data[i], code->enc_matrix[index * code->k + i], length);
}

/* Moves every data packet to the position of its own index. */
static int fec_shuffle(unsigned char **packets, int *indices, int k)
{
	int i = 0;
	/* Data packets are cycled into place; i advances only when the packet now at i is parity or
	   already in place. For indices {2,0,5}, the result is {0,5,2}. */
	while (i < k) {
		int c = indices[i];
		if (c < 0) return 1;
		if (c >= k || c == i) {
			i++;
			continue;
		}
		/* For example, {1,1} fails here. */
		if (indices[c] == c) return 1; /* two packets claim position c */
		indices[i] = indices[c];
		indices[c] = c;
		{
			unsigned char *t = packets[i];
			packets[i] = packets[c];
			packets[c] = t;
		}
	}
	return 0;
}

int fec_decode(const fec_code *code, unsigned char **packets, int *indices, int length)
{
	int k = code->k;
	unsigned char *dec;
	unsigned char **rebuilt;
	int i, j;

	if (fec_shuffle(packets, indices, k) != 0) return 1;
	dec = (unsigned char *)fec_alloc((size_t)k * (size_t)k, "decoding matrix");
	memset(dec, 0, (size_t)k * (size_t)k);
	/* Row i expresses received packet i in terms of the data: an identity row for a data packet,
	   the encoding row for a parity packet. The inverse therefore maps the received packets back
	   to the data. */
	for (i = 0; i < k; i++) {
		if (indices[i] < k) {
			dec[i * k + i] = 1;
		} else if (indices[i] < code->n) {
			memcpy(dec + i * k, code->enc_matrix + indices[i] * k, (size_t)k);
		} else {
			fprintf(stderr, "decode: invalid index %d (max %d)\n", indices[i], code->n - 1);
			imem_free(dec);
			return 1;
		}
	}
	/* On failure, packets and indices have already been reordered. */
	if (fec_invert(dec, k) != 0) {
		imem_free(dec);
		return 1;
	}
	/* all rebuilt packets are computed before any parity buffer is reused */
	rebuilt = (unsigned char **)fec_alloc(sizeof(unsigned char *) * (size_t)k, "rebuilt list");
	for (i = 0; i < k; i++) {
		rebuilt[i] = NULL;
		/* A data position's row of the inverse is the identity, so the packet there is already
		   right. */
		if (indices[i] < k) continue;
		rebuilt[i] = (unsigned char *)fec_alloc((size_t)(length > 0 ? length : 1), "rebuilt packet");
		if (length > 0) memset(rebuilt[i], 0, (size_t)length);
		/* Separate buffers are used because every parity packet is an input to each rebuilt
		   packet. */
		for (j = 0; j < k; j++) fec_addmul(rebuilt[i], packets[j], dec[i * k + j], length);
	}
	for (i = 0; i < k; i++) {
		if (rebuilt[i] == NULL) continue;
		/* The copy back overwrites the parity bytes while the parity index is kept. */
		if (length > 0) memcpy(packets[i], rebuilt[i], (size_t)length);
		imem_free(rebuilt[i]);
	}
	imem_free(rebuilt);
	imem_free(dec);
	return 0;
}
