/* Pointer array, byte string, fixed-size block allocator, hashes and
 * compares. */
#include "system/imembase.h"
#include "system/iassert.h"

#include <limits.h>
#include <string.h>

/* Evaluates the expression once and passes the module tag and the expression text to IASSERT_FAIL
   when it is false. */
#define IMEMBASE_ASSERT(expr) ((expr) ? (void)0 : IASSERT_FAIL("redorez/system/imembase", #expr))

/*---------------------------------------------------------------------*/
/* pointer array                                                        */
/*---------------------------------------------------------------------*/
static void ib_array_update(ib_array *array) { array->items = (void **)array->vec.data; }

/* Returns NULL if the header allocation fails. The vector starts empty, so items stays NULL until
   the first insert or reserve. A NULL destroy_func means the array never frees its elements. */
ib_array *ib_array_new(void (*destroy_func)(void *))
{
	ib_array *array = (ib_array *)imem_alloc(sizeof(ib_array));
	if (array == NULL) return NULL;
	iv_init(&array->vec, NULL);
	array->fn_destroy = destroy_func;
	array->size = 0;
	array->items = NULL;
	return array;
}

/* When a destroy function was given, it runs on each remaining element in index order, before the
   vector storage and the header are freed. */
void ib_array_delete(ib_array *array)
{
	size_t i;
	if (array->fn_destroy != NULL) {
		for (i = 0; i < array->size; i++) array->fn_destroy(array->items[i]);
	}
	iv_destroy(&array->vec);
	imem_free(array);
}

void ib_array_reserve(ib_array *array, size_t new_size)
{
	/* The vector counts bytes, so slot counts are scaled by the pointer size. items caches
	   vec.data, so it is refreshed because reserving may move the block. */
	int hr = iv_reserve(&array->vec, new_size * sizeof(void *));
	IMEMBASE_ASSERT(hr == 0);
	ib_array_update(array);
}

size_t ib_array_size(const ib_array *array) { return array->size; }

/* The returned pointer goes stale after any insert, erase or reserve, since each of these may move
   the block. */
void **ib_array_ptr(ib_array *array) { return array->items; }

void *ib_array_index(ib_array *array, size_t index)
{
	IMEMBASE_ASSERT(index < array->size);
	return array->items[index];
}

const void *ib_array_const_index(const ib_array *array, size_t index)
{
	IMEMBASE_ASSERT(index < array->size);
	return array->items[index];
}

void ib_array_insert_before(ib_array *array, size_t index, void *item)
{
	/* The slot index is scaled to a byte offset; with 8-byte pointers, index 2 becomes offset 16.
	   &item copies the pointer value itself into the vector. An index equal to size appends. */
	int hr = iv_insert(&array->vec, index * sizeof(void *), &item, sizeof(void *));
	IMEMBASE_ASSERT(hr == 0);
	ib_array_update(array);
	array->size++;
}

void ib_array_push(ib_array *array, void *item) { ib_array_insert_before(array, array->size, item); }

/* Inserting at slot 0 shifts every existing slot up by one. */
void ib_array_push_left(ib_array *array, void *item) { ib_array_insert_before(array, 0, item); }

/* The old element is passed to the destroy function before the new pointer takes its slot. */
void ib_array_replace(ib_array *array, size_t index, void *item)
{
	IMEMBASE_ASSERT(index < array->size);
	if (array->fn_destroy != NULL) array->fn_destroy(array->items[index]);
	array->items[index] = item;
}

/* The item is read before the erase shifts later slots down over it. No destroy call is made, so
   the caller takes ownership of the returned pointer. */
void *ib_array_pop_at(ib_array *array, size_t index)
{
	void *item;
	int hr;
	IMEMBASE_ASSERT(array->size > 0);
	IMEMBASE_ASSERT(index < array->size);
	item = array->items[index];
	hr = iv_erase(&array->vec, index * sizeof(void *), sizeof(void *));
	IMEMBASE_ASSERT(hr == 0);
	ib_array_update(array);
	array->size--;
	return item;
}

void *ib_array_pop(ib_array *array)
{
	IMEMBASE_ASSERT(array->size > 0);
	return ib_array_pop_at(array, array->size - 1);
}

/* Removing slot 0 moves all remaining slots down one place. */
void *ib_array_pop_left(ib_array *array)
{
	IMEMBASE_ASSERT(array->size > 0);
	return ib_array_pop_at(array, 0);
}

/* Behaves like pop_at, but the element goes to the destroy function instead of back to the caller. */
void ib_array_remove(ib_array *array, size_t index)
{
	void *item;
	IMEMBASE_ASSERT(index < array->size);
	item = ib_array_pop_at(array, index);
	if (array->fn_destroy != NULL) array->fn_destroy(item);
}

/* Exchange sort: each position i is compared with every later slot and swapped when larger, so
   slot i ends up holding the smallest remaining item. For [3,1,2]: i=0 gives [1,3,2], then i=1
   gives [1,2,3]. Uses O(n^2) compares and is not stable. */
void ib_array_sort(ib_array *array, int (*compare)(const void *, const void *))
{
	size_t i, j;
	void **items = array->items;
	for (i = 0; i < array->size; i++) {
		for (j = i + 1; j < array->size; j++) {
			if (compare(items[i], items[j]) > 0) {
				void *t = items[i];
				items[i] = items[j];
				items[j] = t;
			}
		}
	}
}

void ib_array_for_each(ib_array *array, void (*iterator)(void *item))
{
	size_t i;
	if (iterator == NULL) return;
	for (i = 0; i < array->size; i++) iterator(array->items[i]);
}

/* Linear scan from start, where a negative start counts as 0. A hit is a match result of 0.
   Returns the first hit's index, or -1 when start is past the end or nothing matches. */
ilong ib_array_search(const ib_array *array, int (*match)(const void *item, const void *user),
                      const void *user, ilong start)
{
	size_t i = start < 0 ? 0 : (size_t)start;
	for (; i < array->size; i++) {
		if (match(array->items[i], user) == 0) return (ilong)i;
	}
	return -1;
}

/* Assumes the items are sorted in the order compare defines. It searches the half-open range
   [lo,hi), and lo+(hi-lo)/2 avoids overflowing lo+hi. With duplicates, any matching index may come
   back. */
ilong ib_array_bsearch(const ib_array *array, int (*compare)(const void *key, const void *item),
                       const void *key)
{
	size_t lo = 0, hi = array->size;
	while (lo < hi) {
		size_t mid = lo + (hi - lo) / 2;
		int c = compare(key, array->items[mid]);
		if (c == 0) return (ilong)mid;
		if (c < 0)
			hi = mid;
		else
			lo = mid + 1;
	}
	return -1;
}

/*---------------------------------------------------------------------*/
/* byte string                                                          */
/*---------------------------------------------------------------------*/
#define IB_STRING_INLINE(str) ((str)->ptr == (str)->sso)

/* ptr starts at the inline buffer. IB_STRING_INLINE compares ptr with sso, and that comparison
   alone decides whether ptr is heap memory to free. */
static void ib_string_init(ib_string *str)
{
	str->ptr = str->sso;
	str->size = 0;
	str->capacity = IB_STRING_SSO;
	str->sso[0] = 0;
}

/* A failed allocation trips the assertion instead of returning NULL. */
ib_string *ib_string_new(void)
{
	ib_string *str = (ib_string *)imem_alloc(sizeof(ib_string));
	IMEMBASE_ASSERT(str);
	ib_string_init(str);
	return str;
}

/* A NULL text or a size of 0 or less gives an empty string. */
ib_string *ib_string_new_size(const char *text, int size)
{
	ib_string *str = ib_string_new();
	if (text != NULL && size > 0) ib_string_assign_size(str, text, size);
	return str;
}

ib_string *ib_string_new_from(const char *text)
{
	return ib_string_new_size(text, text ? (int)strlen(text) : 0);
}

void ib_string_delete(ib_string *str)
{
	IMEMBASE_ASSERT(str);
	if (!IB_STRING_INLINE(str)) imem_free(str->ptr);
	imem_free(str);
}

/* A capacity above IB_STRING_SSO gets a heap block of capacity+2 bytes, leaving room for the
   terminator. At most min(size, capacity) bytes are kept, and any previous heap block is freed.
   Smaller requests move a heap string back into sso and keep capacity at IB_STRING_SSO. Either way
   size is clipped to capacity and the terminator is rewritten. */
ib_string *_ib_string_set_capacity(ib_string *str, int capacity)
{
	IMEMBASE_ASSERT(str);
	IMEMBASE_ASSERT(capacity >= 0);
	if (capacity > IB_STRING_SSO) {
		char *ptr = (char *)imem_alloc((size_t)capacity + 2);
		int keep = str->size < capacity ? str->size : capacity;
		IMEMBASE_ASSERT(ptr);
		memcpy(ptr, str->ptr, (size_t)keep);
		if (!IB_STRING_INLINE(str)) imem_free(str->ptr);
		str->ptr = ptr;
		str->capacity = capacity;
	} else {
		if (!IB_STRING_INLINE(str)) {
			char *old = str->ptr;
			int keep = str->size < IB_STRING_SSO ? str->size : IB_STRING_SSO;
			memcpy(str->sso, old, (size_t)keep);
			imem_free(old);
			str->ptr = str->sso;
		}
		str->capacity = IB_STRING_SSO;
	}
	if (str->size > str->capacity) str->size = str->capacity;
	str->ptr[str->size] = 0;
	return str;
}

/* Never truncates: the target is the larger of the current size and n. */
ib_string *ib_string_reserve(ib_string *str, int n)
{
	return _ib_string_set_capacity(str, str->size > n ? str->size : n);
}

/* Growth doubles from the current capacity until it covers newsize; capacity 100 with newsize 250
   goes 100, 200, 400. Shrinking only moves size and the terminator and keeps the block. */
ib_string *ib_string_resize(ib_string *str, int newsize)
{
	IMEMBASE_ASSERT(str && newsize >= 0);
	if (str->capacity < newsize) {
		int cap = str->capacity;
		while (cap < newsize) {
			/* past half of INT_MAX doubling would overflow: take the size */
			if (cap > INT_MAX / 2) {
				cap = newsize;
				break;
			}
			cap *= 2;
		}
		_ib_string_set_capacity(str, cap);
	}
	str->size = newsize;
	str->ptr[newsize] = 0;
	return str;
}

/* Resizes first, then copies; memmove tolerates overlapping source and destination. */
ib_string *ib_string_assign_size(ib_string *str, const char *text, int size)
{
	IMEMBASE_ASSERT(size >= 0);
	ib_string_resize(str, size);
	if (text != NULL && size > 0) memmove(str->ptr, text, (size_t)size);
	return str;
}

/* text must not be NULL, because its length comes from strlen. */
ib_string *ib_string_assign(ib_string *str, const char *text)
{
	return ib_string_assign_size(str, text, (int)strlen(text));
}

/* Returns NULL and leaves the string unchanged on a bad position, a negative size or a length
   overflow. Otherwise it grows, shifts the tail right, then copies. Inserting "XY" at 1 into
   "abcd" resizes to 6, moves "bcd" to offset 3 and gives "aXYbcd". */
ib_string *ib_string_insert(ib_string *str, int pos, const void *data, int size)
{
	int current = str->size;
	if (pos < 0 || pos > current || size < 0) return NULL;
	if (size > INT_MAX - current) return NULL;
	/* the bytes may lie inside the string itself, whose block may move */
	if (data != NULL && (const char *)data >= str->ptr && (const char *)data < str->ptr + current + 1) {
		/* A separate copy holds the bytes, so the recursive call sees data outside str and takes
		   the normal path. */
		ib_string *copy = ib_string_new_size((const char *)data, size);
		ib_string_insert(str, pos, copy->ptr, size);
		ib_string_delete(copy);
		return str;
	}
	ib_string_resize(str, current + size);
	if (pos < current) memmove(str->ptr + pos + size, str->ptr + pos, (size_t)(current - pos));
	if (data != NULL && size > 0) memcpy(str->ptr + pos, data, (size_t)size);
	return str;
}

/* &c points at the parameter copy, which lives until insert returns. */
ib_string *ib_string_insert_c(ib_string *str, int pos, char c) { return ib_string_insert(str, pos, &c, 1); }

/* Returns NULL when pos is not inside the string or size is 0 or less. A size running past the end
   is clipped, so erasing 10 bytes at 2 from "abcdef" leaves "ab". Capacity is not reduced. */
ib_string *ib_string_erase(ib_string *str, int pos, int size)
{
	int current = str->size;
	int tail;
	if (pos < 0 || pos >= current || size <= 0) return NULL;
	if (size > current - pos) size = current - pos;
	tail = current - pos - size;
	if (tail > 0) memmove(str->ptr + pos, str->ptr + pos + size, (size_t)tail);
	return ib_string_resize(str, current - size);
}

/* Like every append and prepend variant, this goes through insert and shares its NULL returns. */
ib_string *ib_string_append(ib_string *str, const char *text)
{
	return ib_string_insert(str, str->size, text, (int)strlen(text));
}

ib_string *ib_string_append_size(ib_string *str, const char *text, int size)
{
	return ib_string_insert(str, str->size, text, size);
}

ib_string *ib_string_append_c(ib_string *str, char c) { return ib_string_insert(str, str->size, &c, 1); }

ib_string *ib_string_prepend(ib_string *str, const char *text)
{
	return ib_string_insert(str, 0, text, (int)strlen(text));
}

ib_string *ib_string_prepend_size(ib_string *str, const char *text, int size)
{
	return ib_string_insert(str, 0, text, size);
}

ib_string *ib_string_prepend_c(ib_string *str, char c) { return ib_string_insert(str, 0, &c, 1); }

/* Overwrites in place and never changes the length, so excess text is dropped. Writing "XYZ" at 3
   into "hello" gives "helXY". Out-of-range input returns the string unchanged. */
ib_string *ib_string_rewrite_size(ib_string *str, int pos, const char *text, int size)
{
	if (text == NULL || pos < 0 || size <= 0 || pos >= str->size) return str;
	if (size > str->size - pos) size = str->size - pos;
	memmove(str->ptr + pos, text, (size_t)size);
	return str;
}

ib_string *ib_string_rewrite(ib_string *str, int pos, const char *text)
{
	if (text == NULL) return str;
	return ib_string_rewrite_size(str, pos, text, (int)strlen(text));
}

/* Bytewise order over the stored lengths, so embedded zero bytes take part and a prefix sorts
   first. */
int ib_string_compare(const ib_string *a, const ib_string *b)
{
	return ib_compare_bytes(a->ptr, (size_t)a->size, b->ptr, (size_t)b->size);
}

/*---------------------------------------------------------------------*/
/* fixed-size block allocator                                           */
/*---------------------------------------------------------------------*/
#define IB_FIXED_PAGE_LIMIT 65536

/* Items are widened to hold a pointer and rounded up to 8 bytes, so 12 becomes 16. The first page
   is the smallest power of two from 32 that fits 32 items plus 24 bytes; for 16-byte items, 536
   rounds up to 1024. page_limit stops the later doubling. */
void ib_fixed_init(ib_fixed_alloc *fa, size_t item_size)
{
	size_t need, page = 32;
	/* a returned block holds the free-list link */
	if (item_size < sizeof(void *)) item_size = sizeof(void *);
	item_size = (item_size + 7) & ~(size_t)7;
	need = item_size * 32 + 24;
	while (page < need) page <<= 1;
	fa->item_size = item_size;
	fa->page_size = page;
	fa->page_limit = IB_FIXED_PAGE_LIMIT;
	fa->start = NULL;
	fa->end = NULL;
	fa->free_list = NULL;
	fa->pages = NULL;
}

/* Pages are chained through their first word, and each one is freed. Every block handed out
   becomes invalid, but item_size and the grown page_size are kept. */
void ib_fixed_destroy(ib_fixed_alloc *fa)
{
	while (fa->pages != NULL) {
		void *next = *(void **)fa->pages;
		imem_free(fa->pages);
		fa->pages = next;
	}
	fa->start = NULL;
	fa->end = NULL;
	fa->free_list = NULL;
}

/* Freed blocks are reused first, most recently freed first. Otherwise blocks are carved from the
   current page, and a new page starts when fewer than item_size bytes remain, abandoning the
   leftover bytes. Returns NULL if a page cannot be allocated. */
void *ib_fixed_new(ib_fixed_alloc *fa)
{
	char *block;
	if (fa->free_list != NULL) {
		block = (char *)fa->free_list;
		fa->free_list = *(void **)block;
		return block;
	}
	if (fa->start == NULL || (size_t)(fa->end - fa->start) < fa->item_size) {
		char *page = (char *)imem_alloc(fa->page_size);
		uintptr_t first;
		if (page == NULL) return NULL;
		*(void **)page = fa->pages;
		fa->pages = page;
		/* The first block sits past the page link and is rounded up to 16 bytes. With 8-byte
		   pointers and a 16-aligned page at p, that is p+16. */
		first = ((uintptr_t)page + sizeof(void *) + 15) & ~(uintptr_t)15;
		fa->start = (char *)first;
		fa->end = page + fa->page_size;
		/* Each new page doubles until page_size reaches page_limit. */
		if (fa->page_size < fa->page_limit) fa->page_size <<= 1;
		if ((size_t)(fa->end - fa->start) < fa->item_size) {
			/* an item larger than a page: nothing to carve */
			fa->start = fa->end;
			return NULL;
		}
	}
	block = fa->start;
	fa->start += fa->item_size;
	return block;
}

/* Pushes the block onto the free list by writing the link into its first word. Memory goes back to
   imem only in ib_fixed_destroy. */
void ib_fixed_del(ib_fixed_alloc *fa, void *ptr)
{
	*(void **)ptr = fa->free_list;
	fa->free_list = ptr;
}

/*---------------------------------------------------------------------*/
/* hashes and compares                                                  */
/*---------------------------------------------------------------------*/
uint64_t ib_hash_uint(const void *key) { return (uint64_t)(uintptr_t)key; }

/* The key's own value is the hash. Negative values sign-extend, so -1 hashes to all one bits. */
uint64_t ib_hash_int(const void *key) { return (uint64_t)(intptr_t)key; }

/* Input is read in 4-byte little-endian words assembled byte by byte, so host byte order and
   alignment do not matter. A 1 to 3 byte tail is folded in through the fall-through cases, then
   shifts and multiplies finish. A size of 0 hashes just the seed. */
uint64_t ib_hash_murmur(const void *data, size_t size, uint64_t seed)
{
	const uint64_t m = 0x5BD1E995u;
	const unsigned char *p = (const unsigned char *)data;
	uint64_t h = seed ^ (uint64_t)size;
	while (size >= 4) {
		uint64_t k = (uint64_t)p[0] | ((uint64_t)p[1] << 8) | ((uint64_t)p[2] << 16) | ((uint64_t)p[3] << 24);
		k = ((k * m) >> 24) * m;
		h = (h * m) ^ k;
		p += 4;
		size -= 4;
	}
	switch (size) {
	case 3:
		h ^= (uint64_t)p[2] << 16; /* fall through */
	case 2:
		h ^= (uint64_t)p[1] << 8; /* fall through */
	case 1:
		h ^= (uint64_t)p[0];
		h *= m;
		break;
	default:
		break;
	}
	h ^= h >> 13;
	h *= m;
	h ^= h >> 15;
	return h;
}

/* Samples bytes from the end backwards with step size/32+1, so roughly 32 bytes at most. For size
   100 the step is 4 and it reads p[99], p[95] down to p[3], 25 bytes. Below 32 bytes, every byte
   is read. */
uint64_t ib_hash_seeded(const void *data, size_t size, uint64_t seed)
{
	const unsigned char *p = (const unsigned char *)data;
	uint64_t h = seed ^ (uint64_t)size;
	size_t step = (size >> 5) + 1;
	size_t i;
	/* i > size >> 5 implies i >= step, so the subtraction never wraps */
	for (i = size; i > (size >> 5); i -= step) h ^= (h << 5) + (h >> 2) + (uint64_t)p[i - 1];
	return h;
}

/* Hashes the stored length, so embedded zero bytes count. With the same seed, this matches
   ib_hash_cstr for a C string of the same bytes and length. */
uint64_t ib_hash_string(const void *str)
{
	const ib_string *s = (const ib_string *)str;
	return ib_hash_seeded(s->ptr, (size_t)s->size, IB_HASH_SEED);
}

uint64_t ib_hash_cstr(const void *text)
{
	const char *t = (const char *)text;
	return ib_hash_seeded(t, strlen(t), IB_HASH_SEED);
}

/* Compares the integers held in the pointers and never dereferences them. Returning -1, 0 or 1
   rather than a difference avoids overflow. */
int ib_compare_uint(const void *a, const void *b)
{
	uintptr_t x = (uintptr_t)a, y = (uintptr_t)b;
	return x == y ? 0 : (x < y ? -1 : 1);
}

/* Signed view, so (void *)-1 sorts below (void *)0. */
int ib_compare_int(const void *a, const void *b)
{
	intptr_t x = (intptr_t)a, y = (intptr_t)b;
	return x == y ? 0 : (x < y ? -1 : 1);
}

/* Adapts ib_string_compare to the void-pointer callback shape used by the array search and sort
   helpers. */
int ib_compare_string(const void *a, const void *b)
{
	return ib_string_compare((const ib_string *)a, (const ib_string *)b);
}

/* Empty inputs never reach memcmp. When the common prefix is equal, the shorter side sorts first:
   "ab" against "abc" gives -1. */
int ib_compare_bytes(const void *a, size_t la, const void *b, size_t lb)
{
	size_t n = la < lb ? la : lb;
	int c = n > 0 ? memcmp(a, b, n) : 0;
	if (c != 0) return c < 0 ? -1 : 1;
	return la == lb ? 0 : (la < lb ? -1 : 1);
}

/* Lengths come from strlen, so both arguments must be zero-terminated and not NULL. */
int ib_compare_cstr(const void *a, const void *b)
{
	const char *x = (const char *)a, *y = (const char *)b;
	return ib_compare_bytes(x, strlen(x), y, strlen(y));
}
