/* Systematic Reed-Solomon erasure code over GF(2^8) (polynomial 0x11D,
 * generator 2) with a Cauchy parity matrix: k data blocks get m parity
 * blocks, and any k surviving blocks rebuild the lost data blocks.
 * Plain functions; the caller owns every block. */
#ifndef REDOREZ_MODULE_RS_H
#define REDOREZ_MODULE_RS_H

#ifdef __cplusplus
extern "C" {
#endif

/* Field tables, written once by reed_solomon_init_tables, read-only after. */
extern unsigned char gf_exp[510];
extern unsigned char gf_log[256];
extern unsigned char gf_inverse[256];
extern unsigned char gf_mul_table[256][256];

/* Most shards (data + parity) one coder serves. */
#define RS_MAX_SHARDS 255

typedef struct reed_solomon {
	int data_shards;
	int parity_shards;
	int shards; /* data_shards + parity_shards */
	unsigned char *m; /* shards x data_shards encoding matrix */
	unsigned char *parity; /* its last parity_shards rows */
	unsigned char *tables; /* parity's vector-kernel tables, or null */
} reed_solomon;

/* Builds the four field tables. Not thread-safe: guard it with a once flag. */
void reed_solomon_init_tables(void);
/* Builds them once for the process; safe when several threads call at once.
 * Both erasure codes (this one and fec.h) share the tables through it. */
void reed_solomon_tables_once(void);

/* New coder for ds data and ps parity shards (ds, ps >= 1, ds + ps <= 255);
 * null on failure with reed_solomon_last_error() set (1 bad counts, 2..5 out
 * of memory). */
reed_solomon *reed_solomon_new(int data_shards, int parity_shards);
void reed_solomon_free(reed_solomon *rs);

/* Last outcome of reed_solomon_new: 0 success, 1 bad counts, 2..5 no memory. */
int reed_solomon_last_error(void);

/* Block layout for g groups (nr_shards = g x shards): the data blocks of all
 * groups first, group after group, then the parity blocks of all groups.
 * encode writes the parity blocks: 0, or -1 when nr_shards is not a whole
 * multiple of the shard count (nr_shards <= 0 does nothing). */
int reed_solomon_encode(reed_solomon *rs, unsigned char **blocks, int nr_shards, int block_size);

/* Rebuilds the data blocks whose mark is non-zero from the surviving ones:
 * 0, or -1 when a group has fewer surviving blocks than data shards or
 * nr_shards is not a whole multiple of the shard count. Lost parity blocks
 * are not rebuilt, and a block marked lost is never read. */
int reed_solomon_decode(reed_solomon *rs, unsigned char **blocks, unsigned char *marks, int nr_shards,
                        int block_size);

/* Inverts the k x k matrix in place (Gauss-Jordan): 0, or 1 when singular. */
int reed_solomon_invert(unsigned char *matrix, int k);

/* New heap copy of rows [rmin, rmax) and the first `columns` bytes of each
 * row of a row-major matrix whose rows are row_length bytes; null on no
 * memory. Free it with imem_free(). */
unsigned char *reed_solomon_sub_matrix(const unsigned char *matrix, int rmin, int rmax, int columns,
                                       int row_length);

/* The bulk multiply-accumulate runs through one of two kernels that give
 * the same bytes: the vector library's (ISA-L, where the build found it) or
 * the portable byte loop, always built. */
#define RS_KERNEL_PORTABLE 0
#define RS_KERNEL_VECTOR 1

/* Kernel of every later encode and decode in the process (for tests and
 * benchmarks; the vector one is the default where built): 0, or -1 when
 * that kernel is not built in. reed_solomon_kernel() reads it. */
int reed_solomon_set_kernel(int kernel);
int reed_solomon_kernel(void);

/* out[r] = sum over i < n of coef[r * n + i] x src[i], size bytes each, for
 * r < rows, through the given kernel: 0, or -1 when it is not built in. No
 * output may be an input. */
int reed_solomon_product(unsigned char **out, int rows, unsigned char *const *src, int n,
                         const unsigned char *coef, int size, int kernel);

/* The vector kernel's tables of count coefficients, 32 bytes each: c x
 * {0..15}, then c x {0x00, 0x10, .., 0xf0}. */
void reed_solomon_vector_tables(const unsigned char *coef, int count, unsigned char *tables);

#ifdef __cplusplus
}
#endif

#endif
