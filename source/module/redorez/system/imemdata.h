/* Byte queues (ring buffer over caller memory, paged memory stream), tagged
 * values and their dictionary, text and number conversion, and the
 * Base64/Base32/Base16 codecs. */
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
#define ILIST_ENTRY(ptr, type, member) ((type *)((char *)(ptr)-offsetof(type, member)))

/*---------------------------------------------------------------------*/
/* ring buffer over caller memory; holds at most capacity - 1 bytes     */
/*---------------------------------------------------------------------*/
struct IRING {
	char *data;
	ilong capacity;
	ilong head; /* write position */
	ilong tail; /* read position */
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
	iulong size; /* data bytes of the page */
	iulong index; /* node index in the pool, 0xffffffff from the heap */
	unsigned char data[]; /* size bytes, allocated with the page */
};
typedef struct IMSPAGE imspage_t;

#define IMSPAGE_HEADER offsetof(struct IMSPAGE, data)
#define IMSPAGE_LRU_SIZE 4

struct IMSTREAM {
	imnode_pool *fixed_pages; /* page source, or NULL for the heap */
	struct ILISTHEAD head; /* data pages, oldest first */
	struct ILISTHEAD lru; /* spare pages, oldest first */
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

/*---------------------------------------------------------------------*/
/* tagged value: integer, float, string with its own storage, pointer   */
/*---------------------------------------------------------------------*/
#define ITYPE_NIL 0
#define ITYPE_INTEGER 1
#define ITYPE_REAL 2
#define ITYPE_STR 3
#define ITYPE_POINTER 4

/* A string of up to 7 bytes lives in the inline bytes, a longer one in a
 * heap block of a power-of-two capacity; the bytes always end in a NUL.
 * The value points into itself then, so an ivalue_t is never copied as a
 * plain struct: use it_cpy. */
struct IVALUE {
	union {
		int64_t integer;
		float real;
		char *str;
		void *ptr;
	} value;
	uint16_t type;
	uint16_t hashed; /* hash below is valid; string changes clear it */
	uint64_t hash;
	int64_t size; /* string length without the NUL */
	uint64_t attach; /* the holder's word: never copied or changed */
	union {
		uint64_t capacity; /* heap block size of a long string */
		char inline_[8]; /* bytes of a short string */
	} store;
};
typedef struct IVALUE ivalue_t;

#define it_type(v) ((v)->type)
#define it_int(v) ((v)->value.integer)
#define it_real(v) ((v)->value.real)
#define it_str(v) ((v)->value.str)
#define it_ptr(v) ((v)->value.ptr)
#define it_size(v) ((v)->size)
#define it_attach(v) ((v)->attach)

void it_init(ivalue_t *v, int type);
void it_destroy(ivalue_t *v);
/* sets the string's length to n (the value must be a string); stops the
 * process when no block can be had */
void it_sresize(ivalue_t *v, int64_t n);
/* dst becomes a copy of src; strings are duplicated */
void it_cpy(ivalue_t *dst, const ivalue_t *src);
/* dst becomes the string of size bytes (negative: NUL-terminated) */
void it_strcpy(ivalue_t *dst, const char *str, int64_t size);
void it_setint(ivalue_t *v, int64_t value);
void it_setreal(ivalue_t *v, float value);
void it_setptr(ivalue_t *v, void *ptr);

/*---------------------------------------------------------------------*/
/* dictionary of ivalue_t keys and values                               */
/*---------------------------------------------------------------------*/
struct IDICTENTRY {
	ivalue_t key; /* its hash field holds the key hash */
	ivalue_t val;
	struct ILISTHEAD head; /* bucket list */
	ilong pos; /* node index in the pool, -1 once deleted */
	ilong sid; /* serial right after insertion, -1 once deleted */
};
typedef struct IDICTENTRY idict_entry_t;

struct IDICTBUCKET {
	struct ILISTHEAD head;
	ilong count;
};
typedef struct IDICTBUCKET idict_bucket_t;

#define IDICT_CACHE_SIZE 16

struct IDICTIONARY {
	ivector vbucket; /* idict_bucket_t records */
	imnode_pool nodes; /* idict_entry_t, addressed by position */
	idict_bucket_t *table;
	idict_entry_t *cache[IDICT_CACHE_SIZE];
	ilong shift; /* log2 of the bucket count */
	ilong mask;
	ilong count;
	ilong serial; /* insertions so far, never decreases */
	ilong length; /* bucket count */
};
typedef struct IDICTIONARY idict_t;

/* Keys and values are copied in; a string key or value with a negative
 * size is measured with strlen. */
idict_t *idict_create(void);
void idict_delete(idict_t *dict);
ivalue_t *idict_search(idict_t *dict, const ivalue_t *key, ilong *pos);
/* new position; -1 the key is present (found in the cache), -2 present
 * (found in its bucket), -3 no entry could be had */
ilong idict_add(idict_t *dict, const ivalue_t *key, const ivalue_t *val);
/* position of the updated or new entry; -3 no entry could be had */
ilong idict_update(idict_t *dict, const ivalue_t *key, const ivalue_t *val);
/* 0, or -1 when missing */
int idict_del(idict_t *dict, const ivalue_t *key);
void idict_clear(idict_t *dict);

/* positions walk the entries newest first, -1 at the end; positions out of
 * range or not in use are ignored */
ilong idict_pos_head(idict_t *dict);
ilong idict_pos_next(idict_t *dict, ilong pos);
ivalue_t *idict_pos_get_key(idict_t *dict, ilong pos);
ivalue_t *idict_pos_get_val(idict_t *dict, ilong pos);
ilong idict_pos_get_id(idict_t *dict, ilong pos);
void idict_pos_update(idict_t *dict, ilong pos, const ivalue_t *val);
void idict_pos_delete(idict_t *dict, ilong pos);

/* Typed forms: s = bytes and size (negative: NUL-terminated), i = 64-bit
 * integer, p = pointer. Searches return 0 found, 1 the value has another
 * type, -1 missing; outputs are cleared (size -1) unless found. */
int idict_search_ss(idict_t *dict, const char *key, ilong keysize, char **val, ilong *valsize);
int idict_search_is(idict_t *dict, int64_t key, char **val, ilong *valsize);
int idict_search_si(idict_t *dict, const char *key, ilong keysize, int64_t *val);
int idict_search_ii(idict_t *dict, int64_t key, int64_t *val);
int idict_search_sp(idict_t *dict, const char *key, ilong keysize, void **ptr);
int idict_search_ip(idict_t *dict, int64_t key, void **ptr);

ilong idict_add_ss(idict_t *dict, const char *key, ilong keysize, const char *val, ilong valsize);
ilong idict_add_is(idict_t *dict, int64_t key, const char *val, ilong valsize);
ilong idict_add_si(idict_t *dict, const char *key, ilong keysize, int64_t val);
ilong idict_add_ii(idict_t *dict, int64_t key, int64_t val);
ilong idict_add_sp(idict_t *dict, const char *key, ilong keysize, void *ptr);
ilong idict_add_ip(idict_t *dict, int64_t key, void *ptr);

ilong idict_update_ss(idict_t *dict, const char *key, ilong keysize, const char *val, ilong valsize);
ilong idict_update_is(idict_t *dict, int64_t key, const char *val, ilong valsize);
ilong idict_update_si(idict_t *dict, const char *key, ilong keysize, int64_t val);
ilong idict_update_ii(idict_t *dict, int64_t key, int64_t val);
ilong idict_update_sp(idict_t *dict, const char *key, ilong keysize, void *ptr);
ilong idict_update_ip(idict_t *dict, int64_t key, void *ptr);

int idict_del_s(idict_t *dict, const char *key, ilong keysize);
int idict_del_i(idict_t *dict, int64_t key);

/*---------------------------------------------------------------------*/
/* string value operations (defined in ivalue_text.c)                   */
/*---------------------------------------------------------------------*/
/* Offsets are signed: a negative one counts from the string's end. The
 * operations marked "string" stop the process when handed another type. */

/* dst = src[start, end) (clamped); a null src empties dst */
ivalue_t *it_strsub(const ivalue_t *src, ivalue_t *dst, ilong start, ilong endup);
/* string: -1, 0 or 1 comparing src from start with str, bytes signed */
int it_strcmpx(const ivalue_t *src, const ivalue_t *str, ilong start, int caseless);
int it_strcmp(const ivalue_t *src, const ivalue_t *str, ilong start);
int it_stricmp(const ivalue_t *src, const ivalue_t *str, ilong start);
int it_strcmpc(const ivalue_t *src, const char *str, ilong start);
int it_stricmpc(const ivalue_t *src, const char *str, ilong start);
/* Next piece up to a byte of sep from *pos (pos NULL: the whole string):
 * 0, -1 null src or dst, -2 not strings, -3 past the end (dst empty). */
int it_strsep(const ivalue_t *src, ilong *pos, ivalue_t *dst, const ivalue_t *sep);
int it_strsepc(const ivalue_t *src, ilong *pos, ivalue_t *dst, const char *sep);
ivalue_t *it_strstrip(ivalue_t *str, const ivalue_t *set);
ivalue_t *it_strstripc(ivalue_t *str, const char *set);
/* string: offset of sub within src[start, end), or -1 */
ilong it_strfindx(const ivalue_t *src, const ivalue_t *sub, ilong start, ilong endup, int caseless,
                  int reverse);
ilong it_strfind(const ivalue_t *src, const ivalue_t *sub, ilong start, ilong endup);
ilong it_strfindi(const ivalue_t *src, const ivalue_t *sub, ilong start, ilong endup);
ilong it_strrfind(const ivalue_t *src, const ivalue_t *sub, ilong start, ilong endup);
ilong it_strrfindi(const ivalue_t *src, const ivalue_t *sub, ilong start, ilong endup);
ilong it_strfind2(const ivalue_t *src, const ivalue_t *sub, ilong start);
ilong it_strfindi2(const ivalue_t *src, const ivalue_t *sub, ilong start);
ilong it_strfindc(const ivalue_t *src, const char *sub, ilong start, ilong endup);
ilong it_strfindic(const ivalue_t *src, const char *sub, ilong start, ilong endup);
ilong it_strfindc2(const ivalue_t *src, const char *sub, ilong start);
ilong it_strfindic2(const ivalue_t *src, const char *sub, ilong start);
/* string: A-Z to a-z with lower set, else a-z to A-Z */
ivalue_t *it_strcase(ivalue_t *str, int lower);
/* string: the number's text in radix 2 to 36 (another radix writes decimal) */
ivalue_t *it_strappendl(ivalue_t *str, long long value, int radix);
ivalue_t *it_strappendul(ivalue_t *str, unsigned long long value, int radix);
ivalue_t *it_strsetl(ivalue_t *str, long long value, int radix);
ivalue_t *it_strsetul(ivalue_t *str, unsigned long long value, int radix);
/* string: pad to width on the right, on the left, or both (odd byte left) */
ivalue_t *it_strljust(ivalue_t *str, ilong width, char fill);
ivalue_t *it_strrjust(ivalue_t *str, ilong width, char fill);
ivalue_t *it_strmiddle(ivalue_t *str, ilong width, char fill);
/* dst = src with find replaced by rep, left to right: count < 0 all, 0 none;
 * an empty find copies src; NULL when an argument is not a string */
ivalue_t *it_strrep(const ivalue_t *src, ivalue_t *dst, const ivalue_t *find, const ivalue_t *rep,
                    ilong count);

/*---------------------------------------------------------------------*/
/* string list (defined in ivalue_text.c)                               */
/*---------------------------------------------------------------------*/
/* Items are ivalue_t records of their own. A negative position counts
 * from the end, -1 being one past the last item. */
struct ITEXTLIST {
	ivector vec; /* the item pointers */
	ivalue_t **items;
	ilong count;
};
typedef struct ITEXTLIST itext_list;

itext_list *itext_list_create(void);
void itext_list_free(itext_list *list);
/* Inserts a copy; past the end the gap is filled with ITYPE_NIL items
 * (a position still negative after counting from the end means the
 * front). 0, -1 storage, -2 a gap item, -3 the item not allocated. */
int itext_list_put(itext_list *list, ilong pos, const ivalue_t *v);
int itext_list_put_text(itext_list *list, ilong pos, const char *text, ilong len);
int itext_list_append(itext_list *list, const ivalue_t *v);
int itext_list_append_text(itext_list *list, const char *text, ilong len);
/* removes the item at pos; returns the count (unchanged when outside) */
ilong itext_list_cut(itext_list *list, ilong pos);
/* frees every item; returns the previous count */
ilong itext_list_empty(itext_list *list);
/* dst = the items (other types as empty text) joined by sep */
int itext_list_join(const itext_list *list, const char *sep, ilong seplen, ivalue_t *dst);
itext_list *itext_list_split(const char *text, ilong len, const char *sep, ilong seplen);
/* one comma-separated line without a line end; items other than strings
 * are empty fields */
int itext_list_to_csv(const itext_list *list, ivalue_t *dst);
itext_list *itext_list_from_csv(const char *text, ilong len);

#ifdef __cplusplus
}
#endif

#endif
