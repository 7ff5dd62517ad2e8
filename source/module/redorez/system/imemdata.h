/* Byte queues (ring buffer over caller memory, paged memory stream), text
 * and number conversion, and the Base64/Base32/Base16 codecs. */
#ifndef REDOREZ_IMEMDATA_H
#define REDOREZ_IMEMDATA_H

#include <stddef.h>
#include <stdint.h>

#include "system/imembase.h"

#ifdef __cplusplus
extern "C" {
#endif

/*---------------------------------------------------------------------*/
/* intrusive circular list                                              */
/*---------------------------------------------------------------------*/
struct ILISTHEAD {
	struct ILISTHEAD *next;
	struct ILISTHEAD *prev;
};

#define ILIST_INIT(ptr) ((ptr)->next = (ptr), (ptr)->prev = (ptr))
#define ILIST_IS_EMPTY(ptr) ((ptr)->next == (ptr))
#define ILIST_ENTRY(ptr, type, member) \
	((type *)((char *)(ptr) - offsetof(type, member)))

/*---------------------------------------------------------------------*/
/* ring buffer over caller memory; holds at most capacity - 1 bytes     */
/*---------------------------------------------------------------------*/
struct IRING {
	char *data;
	ilong capacity;
	ilong head;             /* write position */
	ilong tail;             /* read position */
};
typedef struct IRING iring_t;

void iring_init(iring_t *ring, void *buffer, ilong capacity);
ilong iring_dsize(const iring_t *cache);
ilong iring_fsize(const iring_t *cache);
ilong iring_append(iring_t *ring, const void *data, ilong size);
ilong iring_look(const iring_t *ring, void *data, ilong size);
ilong iring_take(iring_t *ring, void *data, ilong size);
ilong iring_drop(iring_t *ring, ilong size);
ilong iring_contiguous(const iring_t *ring, void **ptr);
ilong iring_spans(const iring_t *ring, void **ptr1, ilong *len1, void **ptr2, ilong *len2);
/* write / read at an offset past the read position */
ilong iring_put(iring_t *ring, ilong pos, const void *data, ilong len);
ilong iring_get(const iring_t *ring, ilong pos, void *data, ilong len);
/* moves the stored bytes into a new buffer; -1 when they do not fit */
int iring_swap(iring_t *ring, void *buffer, ilong capacity);

/*---------------------------------------------------------------------*/
/* paged memory stream: unbounded byte FIFO                             */
/*---------------------------------------------------------------------*/
struct IMSPAGE {
	struct ILISTHEAD head;
	iulong size;            /* data bytes of the page */
	iulong index;           /* node index in the pool, 0xffffffff from the heap */
	unsigned char data[];   /* size bytes, allocated with the page */
};
typedef struct IMSPAGE imspage_t;

#define IMSPAGE_HEADER offsetof(struct IMSPAGE, data)
#define IMSPAGE_LRU_SIZE 4

struct IMSTREAM {
	imnode_pool *fixed_pages;   /* page source, or NULL for the heap */
	struct ILISTHEAD head;      /* data pages, oldest first */
	struct ILISTHEAD lru;       /* spare pages, oldest first */
	ilong pos_read;
	ilong pos_write;
	ilong size;
	iulong lrusize;
	ilong hiwater;
	ilong lowater;
};
typedef struct IMSTREAM imstream_t;

void ims_init(imstream_t *s, imnode_pool *fnode, ilong low, ilong high);
void ims_destroy(imstream_t *s);
ilong ims_dsize(const imstream_t *s);
/* appends the bytes; returns the count written (less only when no page
 * could be had) */
ilong ims_write(imstream_t *s, const void *ptr, ilong size);
ilong ims_read(imstream_t *s, void *ptr, ilong size);
ilong ims_peek(const imstream_t *s, void *ptr, ilong size);
ilong ims_drop(imstream_t *s, ilong size);
ilong ims_clear(imstream_t *s);
ilong ims_flat(const imstream_t *s, void **ptr);
ilong ims_read_sub(imstream_t *s, void *ptr, ilong size, int peek);
void ims_page_del(imstream_t *s, imspage_t *page);

/*---------------------------------------------------------------------*/
/* text and numbers                                                     */
/*---------------------------------------------------------------------*/
char *istrfind_nocase(const char *text, const char *pattern);
int istrncasecmp(const char *s1, const char *s2, size_t num);
char *istrtoken(char **text, const char *sep);

/* parser flags */
#define ISTRTOXL_NEGATIVE 1
#define ISTRTOXL_DIGITS 2
#define ISTRTOXL_OVERFLOW 4
#define ISTRTOXL_UNSIGNED 8

/* radix 0 detects 0x, 0b and octal; flags ISTRTOXL_UNSIGNED or 0 */
iulong istrtoxl(const char *text, const char **endptr, int ibase, int flags);
unsigned long long istrtoxll(const char *text, const char **endptr, int ibase, int flags);
long istrtol(const char *text, const char **endptr, int ibase);
unsigned long istrtoul(const char *text, const char **endptr, int ibase);
long long istrtoll(const char *text, const char **endptr, int ibase);
unsigned long long istrtoull(const char *text, const char **endptr, int ibase);

/* Room that any number text needs: 64 binary digits, a sign and the NUL. */
#define IXTOA_BUFSIZE 66

/* writes the number; with out NULL returns the character count needed
 * (digits and sign, without the NUL) */
int ixtoa(uint64_t value, char *out, int radix, int negative);
int iltoa(long value, char *out, int radix);
int illtoa(long long value, char *out, int radix);
int iultoa(unsigned long value, char *out, int radix);
int iulltoa(unsigned long long value, char *out, int radix);

char *istrstrip(char *ptr, const char *delim);

/* Length -1 (negative) means NUL-terminated. With out NULL both return a
 * size that suffices, the NUL included. */
ilong istr_cescape(const char *src, ilong size, char *out);
ilong istr_cunescape(const char *src, ilong size, char *out);

/* next comma-separated field: its start and length; NULL when used up */
const char *istr_csv_field(const char *text, ilong *pos, ilong *len);

/*---------------------------------------------------------------------*/
/* codecs: with a NULL input or output each returns the size to provide */
/*---------------------------------------------------------------------*/
ilong ibase64_encode(const void *src, ilong size, char *out);
ilong ibase64_decode(const char *src, ilong size, void *out);
ilong ibase32_encode(const void *src, ilong size, char *out);
ilong ibase32_decode(const char *src, ilong size, void *out);
ilong ibase16_encode(const void *src, ilong size, char *out);
ilong ibase16_decode(const char *src, ilong size, void *out);

#ifdef __cplusplus
}
#endif

#endif
