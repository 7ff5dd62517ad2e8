/* Reed-Solomon erasure code over GF(2^8): see rs.h. */
#include "module/rs.h"

#include "system/imembase.h"

#include <pthread.h>
#include <stdio.h>
#include <stdint.h>
#include <string.h>

#ifdef CG_HAVE_ISAL
#include <isa-l/erasure_code.h>
#endif

#define IS_LITTLE_ENDIAN (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__)

/* the plain-function layer allocates only through its replaceable hooks */
#define RS_ALLOC(n) imem_alloc(n)
#define RS_FREE(p) \
	do { \
		if ((p) != NULL) imem_free(p); \
	} while (0)

unsigned char gf_exp[510];
unsigned char gf_log[256];
unsigned char gf_inverse[256];
unsigned char gf_mul_table[256][256];

/* c x (i << 4) for i < 16: the high-nibble half of a vector kernel's table */
static unsigned char gf_mul_high[256][16];

static int rs_last_error = 0;

/* RS_KERNEL_*, read on every bulk product; atomics let a test switch it */
#ifdef CG_HAVE_ISAL
static int rs_kernel = RS_KERNEL_VECTOR;
#else
static int rs_kernel = RS_KERNEL_PORTABLE;
#endif

/* x^8 + x^4 + x^3 + x^2 + 1, bits below x^8 */
static const unsigned char gf_poly_low = 0x1d;

void reed_solomon_init_tables(void)
{
	int i, j;
	gf_exp[0] = 1;
	for (i = 1; i < 8; i++) gf_exp[i] = (unsigned char)(gf_exp[i - 1] << 1);
	gf_exp[8] = gf_poly_low;
	for (i = 9; i < 255; i++) {
		unsigned char prev = gf_exp[i - 1];
		gf_exp[i] = (unsigned char)((prev << 1) ^ ((prev & 0x80) ? gf_poly_low : 0));
	}
	for (i = 255; i < 510; i++) gf_exp[i] = gf_exp[i - 255];

	gf_log[0] = 255;
	for (i = 0; i < 255; i++) gf_log[gf_exp[i]] = (unsigned char)i;

	gf_inverse[0] = 0;
	gf_inverse[1] = 1;
	for (i = 2; i < 256; i++) gf_inverse[i] = gf_exp[255 - gf_log[i]];

	for (i = 0; i < 256; i++) {
		for (j = 0; j < 256; j++) {
			gf_mul_table[i][j] = (i == 0 || j == 0) ? 0 : gf_exp[(gf_log[i] + gf_log[j]) % 255];
		}
		for (j = 0; j < 16; j++) gf_mul_high[i][j] = gf_mul_table[i][j << 4];
	}
}

static pthread_once_t gf_tables_once = PTHREAD_ONCE_INIT;

void reed_solomon_tables_once(void) { pthread_once(&gf_tables_once, reed_solomon_init_tables); }

/* dst = c x src (first term of a sum) or dst ^= c x src (later terms). */
static void gf_mul_block(unsigned char *dst, const unsigned char *src, unsigned char c, int size, int add)
{
	const unsigned char *row = gf_mul_table[c];
	int i;
	if (c == 0) {
		if (!add) memset(dst, 0, (size_t)size);
		return;
	}
	if (add) {
		/* eight lookups gathered into one word: one load and one store of
		 * the destination per eight bytes */
		for (i = 0; i + 8 <= size; i += 8) {
			uint64_t d, p;
			memcpy(&d, dst + i, 8);
			p = (uint64_t)row[src[i]] | ((uint64_t)row[src[i + 1]] << 8) | ((uint64_t)row[src[i + 2]] << 16) |
			    ((uint64_t)row[src[i + 3]] << 24) | ((uint64_t)row[src[i + 4]] << 32) |
			    ((uint64_t)row[src[i + 5]] << 40) | ((uint64_t)row[src[i + 6]] << 48) |
			    ((uint64_t)row[src[i + 7]] << 56);
			d ^= (IS_LITTLE_ENDIAN ? p : __builtin_bswap64(p));
			memcpy(dst + i, &d, 8);
		}
		for (; i < size; i++) dst[i] ^= row[src[i]];
	} else if (c == 1) {
		if (dst != src) memmove(dst, src, (size_t)size);
	} else {
		for (i = 0; i < size; i++) dst[i] = row[src[i]];
	}
}

/* (n x k) x (k x p) product into out (n x p), row by row as sums of the
 * rows of b; zero coefficients cost nothing, which keeps the product of the
 * sparse start matrix cheap. */
static void gf_matrix_mul(const unsigned char *a, const unsigned char *b, unsigned char *out, int n, int k,
                          int p)
{
	int r, x;
	for (r = 0; r < n; r++) {
		unsigned char *row = out + (size_t)r * p;
		memset(row, 0, (size_t)p);
		for (x = 0; x < k; x++) {
			unsigned char c = a[r * k + x];
			if (c != 0) gf_mul_block(row, b + (size_t)x * p, c, p, 1);
		}
	}
}

unsigned char *reed_solomon_sub_matrix(const unsigned char *matrix, int rmin, int rmax, int columns,
                                       int row_length)
{
	int rows = rmax - rmin, r;
	unsigned char *out;
	if (rows <= 0 || columns <= 0) return NULL;
	out = (unsigned char *)RS_ALLOC((size_t)rows * (size_t)columns);
	if (out == NULL) return NULL;
	for (r = 0; r < rows; r++) {
		memcpy(out + (size_t)r * columns, matrix + (size_t)(rmin + r) * row_length, (size_t)columns);
	}
	return out;
}

static void swap_bytes(unsigned char *a, unsigned char *b)
{
	unsigned char t = *a;
	*a = *b;
	*b = t;
}

int reed_solomon_invert(unsigned char *src, int k)
{
	int indxc[RS_MAX_SHARDS], indxr[RS_MAX_SHARDS], ipiv[RS_MAX_SHARDS];
	unsigned char id_row[RS_MAX_SHARDS];
	int col, row, ix;

	if (k <= 0 || k > RS_MAX_SHARDS) return 1;
	memset(ipiv, 0, sizeof(int) * (size_t)k);
	memset(id_row, 0, (size_t)k);

	for (col = 0; col < k; col++) {
		int irow = -1, icol = -1;
		unsigned char *pivot_row;
		unsigned char c;

		/* prefer the diagonal: it keeps the common case swap-free */
		if (ipiv[col] != 1 && src[col * k + col] != 0) {
			irow = col;
			icol = col;
		} else {
			for (row = 0; row < k && icol < 0; row++) {
				if (ipiv[row] == 1) continue;
				for (ix = 0; ix < k; ix++) {
					if (ipiv[ix] == 0) {
						if (src[row * k + ix] != 0) {
							irow = row;
							icol = ix;
							break;
						}
					} else if (ipiv[ix] > 1) {
						fprintf(stderr, "singular matrix\n");
						return 1;
					}
				}
			}
			if (icol < 0) {
				fprintf(stderr, "XXX pivot not found!\n");
				return 1;
			}
		}
		ipiv[icol]++;

		if (irow != icol) {
			for (ix = 0; ix < k; ix++) swap_bytes(&src[irow * k + ix], &src[icol * k + ix]);
		}
		indxr[col] = irow;
		indxc[col] = icol;
		pivot_row = &src[icol * k];
		c = pivot_row[icol];
		if (c == 0) {
			fprintf(stderr, "singular matrix 2\n");
			return 1;
		}
		if (c != 1) {
			/* in-place inversion: the pivot becomes 1 and the row is scaled,
			 * which leaves the pivot's inverse where the pivot was */
			c = gf_inverse[c];
			pivot_row[icol] = 1;
			for (ix = 0; ix < k; ix++) pivot_row[ix] = gf_mul_table[c][pivot_row[ix]];
		}
		id_row[icol] = 1;
		if (memcmp(pivot_row, id_row, (size_t)k) != 0) {
			for (ix = 0; ix < k; ix++) {
				unsigned char *p = &src[ix * k];
				if (ix == icol) continue;
				c = p[icol];
				if (c != 0) {
					p[icol] = 0;
					gf_mul_block(p, pivot_row, c, k, 1);
				}
			}
		}
		id_row[icol] = 0;
	}

	for (col = k - 1; col >= 0; col--) {
		if (indxr[col] < 0 || indxr[col] >= k) {
			fprintf(stderr, "AARGH, indxr[col] %d\n", indxr[col]);
		} else if (indxc[col] < 0 || indxc[col] >= k) {
			fprintf(stderr, "AARGH, indxc[col] %d\n", indxc[col]);
		} else if (indxr[col] != indxc[col]) {
			for (row = 0; row < k; row++) {
				swap_bytes(&src[row * k + indxr[col]], &src[row * k + indxc[col]]);
			}
		}
	}
	return 0;
}

static reed_solomon *rs_fail(reed_solomon *rs, unsigned char *a, unsigned char *b, int error)
{
	if (rs != NULL) {
		RS_FREE(rs->m);
		RS_FREE(rs->parity);
		RS_FREE(rs->tables);
		RS_FREE(rs);
	}
	RS_FREE(a);
	RS_FREE(b);
	rs_last_error = error;
	fprintf(stderr, "err=%d\n", error);
	return NULL;
}

reed_solomon *reed_solomon_new(int data_shards, int parity_shards)
{
	int ds = data_shards, ps = parity_shards, shards, i, j;
	unsigned char *start = NULL, *top = NULL;
	reed_solomon *rs;

	if (ps < 1 || ds < 1 || ds + ps > RS_MAX_SHARDS) return rs_fail(NULL, NULL, NULL, 1);
	shards = ds + ps;

	rs = (reed_solomon *)RS_ALLOC(sizeof(reed_solomon));
	if (rs == NULL) return rs_fail(NULL, NULL, NULL, 2);
	memset(rs, 0, sizeof(*rs));
	rs->data_shards = ds;
	rs->parity_shards = ps;
	rs->shards = shards;

	start = (unsigned char *)RS_ALLOC((size_t)shards * ds);
	if (start == NULL) return rs_fail(rs, NULL, NULL, 2);
	memset(start, 0, (size_t)shards * ds);
	for (i = 0; i < ds; i++) start[i * ds + i] = 1;

	top = reed_solomon_sub_matrix(start, 0, ds, ds, ds);
	if (top == NULL) return rs_fail(rs, start, NULL, 3);
	if (reed_solomon_invert(top, ds) != 0) {
		/* an identity always inverts */
		return rs_fail(rs, start, top, 3);
	}

	rs->m = (unsigned char *)RS_ALLOC((size_t)shards * ds);
	if (rs->m == NULL) return rs_fail(rs, start, top, 4);
	gf_matrix_mul(start, top, rs->m, shards, ds, ds);
	for (j = 0; j < ps; j++) {
		for (i = 0; i < ds; i++) {
			rs->m[(ds + j) * ds + i] = gf_inverse[(ps + i) ^ j];
		}
	}

	rs->parity = reed_solomon_sub_matrix(rs->m, ds, shards, ds, ds);
	if (rs->parity == NULL) return rs_fail(rs, start, top, 5);
#ifdef CG_HAVE_ISAL
	/* the encoder's vector tables, built once per coder; without memory
	 * for them encode builds its own each time */
	rs->tables = (unsigned char *)RS_ALLOC((size_t)32 * ds * ps);
	if (rs->tables != NULL) reed_solomon_vector_tables(rs->parity, ds * ps, rs->tables);
#endif

	RS_FREE(start);
	RS_FREE(top);
	rs_last_error = 0;
	return rs;
}

void reed_solomon_free(reed_solomon *rs)
{
	if (rs == NULL) return;
	RS_FREE(rs->m);
	RS_FREE(rs->parity);
	RS_FREE(rs->tables);
	RS_FREE(rs);
}

int reed_solomon_last_error(void) { return rs_last_error; }

/* dst = sum of coef[i] x src[i] over n sources. */
static void gf_combine(unsigned char *dst, unsigned char *const *src, const unsigned char *coef, int n,
                       int size)
{
	int i;
	for (i = 0; i < n; i++) gf_mul_block(dst, src[i], coef[i], size, i > 0);
}

static void gf_product_portable(unsigned char **out, int rows, unsigned char *const *src, int n,
                                const unsigned char *coef, int size)
{
	int r;
	for (r = 0; r < rows; r++) gf_combine(out[r], src, coef + (size_t)r * n, n, size);
}

void reed_solomon_vector_tables(const unsigned char *coef, int count, unsigned char *tables)
{
	int i;
	for (i = 0; i < count; i++) {
		memcpy(tables + (size_t)i * 32, gf_mul_table[coef[i]], 16);
		memcpy(tables + (size_t)i * 32 + 16, gf_mul_high[coef[i]], 16);
	}
}

int reed_solomon_kernel(void) { return __atomic_load_n(&rs_kernel, __ATOMIC_RELAXED); }

static int kernel_built(int kernel)
{
#ifdef CG_HAVE_ISAL
	return kernel == RS_KERNEL_PORTABLE || kernel == RS_KERNEL_VECTOR;
#else
	return kernel == RS_KERNEL_PORTABLE;
#endif
}

int reed_solomon_set_kernel(int kernel)
{
	if (!kernel_built(kernel)) return -1;
	__atomic_store_n(&rs_kernel, kernel, __ATOMIC_RELAXED);
	return 0;
}

/* The bulk product through the chosen kernel. tables: the vector tables of
 * coef when the caller keeps them, else null (built here; without memory
 * for them the portable loop gives the same bytes). */
static void gf_product(unsigned char **out, int rows, unsigned char *const *src, int n,
                       const unsigned char *coef, int size, const unsigned char *tables, int kernel)
{
	if (rows <= 0 || n <= 0 || size <= 0) return;
#ifdef CG_HAVE_ISAL
	if (kernel == RS_KERNEL_VECTOR) {
		unsigned char *own = NULL;
		if (tables == NULL) {
			own = (unsigned char *)RS_ALLOC((size_t)32 * n * rows);
			if (own != NULL) reed_solomon_vector_tables(coef, n * rows, own);
			tables = own;
		}
		if (tables != NULL) {
			ec_encode_data(size, n, rows, (unsigned char *)tables, (unsigned char **)src, out);
			RS_FREE(own);
			return;
		}
	}
#else
	(void)tables;
	(void)kernel;
#endif
	gf_product_portable(out, rows, src, n, coef, size);
}

int reed_solomon_product(unsigned char **out, int rows, unsigned char *const *src, int n,
                         const unsigned char *coef, int size, int kernel)
{
	if (!kernel_built(kernel)) return -1;
	gf_product(out, rows, src, n, coef, size, NULL, kernel);
	return 0;
}

/* Groups in nr_shards blocks; -1 for a partial group, which would shift
 * every later parity offset. */
static int rs_groups(const reed_solomon *rs, int nr_shards)
{
	if (nr_shards <= 0) return 0;
	if (nr_shards % rs->shards != 0) return -1;
	return nr_shards / rs->shards;
}

int reed_solomon_encode(reed_solomon *rs, unsigned char **blocks, int nr_shards, int block_size)
{
	int groups = rs_groups(rs, nr_shards), g;
	int ds = rs->data_shards, ps = rs->parity_shards;
	int kernel = reed_solomon_kernel();
	if (groups < 0) return -1;
	for (g = 0; g < groups; g++) {
		gf_product(blocks + groups * ds + g * ps, ps, blocks + g * ds, ds, rs->parity, block_size, rs->tables,
		           kernel);
	}
	return 0;
}

/* A group's lost data L comes back from the first |L| surviving parity
 * blocks P and the surviving data S: P = A x L + B x S, A and B the parity
 * rows' columns of L and of S, so L = inv(A) x P + inv(A) x B x S. Only the
 * small square A is inverted (any square part of a Cauchy matrix is
 * invertible), and the lost blocks are one bulk product over the survivors. */
int reed_solomon_decode(reed_solomon *rs, unsigned char **blocks, unsigned char *marks, int nr_shards,
                        int block_size)
{
	/* inv(A), the coefficients and B: 2 x lost x ds bytes, lost <= ds and
	 * lost <= ps, so within RS_MAX_SHARDS^2 / 2 */
	unsigned char work[RS_MAX_SHARDS * RS_MAX_SHARDS / 2 + RS_MAX_SHARDS];
	unsigned char *inputs[RS_MAX_SHARDS];
	unsigned char *outputs[RS_MAX_SHARDS];
	unsigned char *rows[RS_MAX_SHARDS];
	unsigned char *brows[RS_MAX_SHARDS];
	int lost[RS_MAX_SHARDS];
	int used[RS_MAX_SHARDS];
	int kernel = reed_solomon_kernel();
	int groups = rs_groups(rs, nr_shards), g, result = 0;
	int ds = rs->data_shards, ps = rs->parity_shards;

	if (groups < 0) return -1;

	for (g = 0; g < groups; g++) {
		unsigned char **data = blocks + g * ds;
		unsigned char *dmarks = marks + g * ds;
		unsigned char **parity = blocks + groups * ds + g * ps;
		unsigned char *pmarks = marks + groups * ds + g * ps;
		unsigned char *inv, *coef, *b;
		int nlost = 0, nin = 0, taken = 0, kept, i, j;

		for (i = 0; i < ds; i++) {
			if (dmarks[i]) lost[nlost++] = i;
		}
		if (nlost == 0) continue;
		for (i = 0; i < ps && taken < nlost; i++) {
			if (!pmarks[i]) used[taken++] = i;
		}
		if (taken < nlost) {
			result = -1;
			continue;
		}
		kept = ds - nlost;
		inv = work;
		coef = inv + nlost * nlost;
		b = coef + nlost * ds;

		for (i = 0; i < ds; i++) {
			if (!dmarks[i]) inputs[nin++] = data[i];
		}
		for (j = 0; j < nlost; j++) {
			const unsigned char *prow = rs->parity + used[j] * ds;
			int a = 0, s = 0;
			for (i = 0; i < ds; i++) {
				if (dmarks[i]) {
					inv[j * nlost + a++] = prow[i];
				} else {
					b[j * kept + s++] = prow[i];
				}
			}
			inputs[nin++] = parity[used[j]];
		}
		if (reed_solomon_invert(inv, nlost) != 0) {
			result = -1;
			continue;
		}
		/* coefficient row of lost block j: inv(A) x B over S, then inv(A) over P */
		for (j = 0; j < nlost; j++) {
			rows[j] = coef + j * ds;
			brows[j] = b + j * kept;
			memcpy(coef + j * ds + kept, inv + j * nlost, (size_t)nlost);
			outputs[j] = data[lost[j]];
		}
		gf_product(rows, nlost, brows, nlost, inv, kept, NULL, kernel);
		gf_product(outputs, nlost, inputs, ds, coef, block_size, NULL, kernel);
	}
	return result;
}
