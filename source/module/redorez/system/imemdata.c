/* Ring buffer over caller memory, paged memory stream, tagged values and
 * the dictionary. */
#include "system/imemdata.h"
#include "system/imemdata_assert.h"

#include <string.h>

/*---------------------------------------------------------------------*/
/* ring buffer                                                          */
/*---------------------------------------------------------------------*/
void iring_init(iring_t *ring, void *buffer, ilong capacity)
{
	/* The buffer stays the caller's and is never freed here; a negative capacity becomes 0. Head
	   is where the next byte is written and tail where the next byte is read, so head equal to
	   tail means empty. */
	ring->data = (char *)buffer;
	ring->capacity = capacity > 0 ? capacity : 0;
	ring->head = 0;
	ring->tail = 0;
}

/* Data runs from tail up to head. When head has wrapped below tail the count wraps too: capacity
   8, tail 6, head 2 gives 2 + 8 - 6 = 4 bytes. */
ilong iring_dsize(const iring_t *cache)
{
	IMEMDATA_ASSERT(cache);
	if (cache->head >= cache->tail) return cache->head - cache->tail;
	return cache->head + cache->capacity - cache->tail;
}

ilong iring_fsize(const iring_t *cache)
{
	ilong free_bytes;
	IMEMDATA_ASSERT(cache);
	/* One slot always stays empty so that a full ring never looks like an empty one: capacity 8
	   holds at most 7 bytes. A capacity of 0 would give -1, which clamps to 0. */
	free_bytes = cache->capacity - iring_dsize(cache) - 1;
	return free_bytes > 0 ? free_bytes : 0;
}

/* position pos steps past start, wrapping at the capacity */
static ilong iring_wrap(const iring_t *ring, ilong start, ilong pos)
{
	/* Only one subtraction is done, so start + pos must stay below twice the capacity. The callers
	   keep start inside the ring and pos no larger than the data or free size. */
	ilong p = start + pos;
	return p >= ring->capacity ? p - ring->capacity : p;
}

/* copy len bytes into the ring at position at (wrapping) */
static void iring_write_at(iring_t *ring, ilong at, const void *data, ilong len)
{
	/* The copy is split at the end of the buffer: capacity 8, at 6, len 4 writes 2 bytes at
	   offsets 6..7 and the other 2 at offsets 0..1. */
	ilong first = ring->capacity - at;
	if (first > len) first = len;
	memcpy(ring->data + at, data, (size_t)first);
	if (len > first) memcpy(ring->data, (const char *)data + first, (size_t)(len - first));
}

/* copy len bytes out of the ring from position at (wrapping) */
static void iring_read_at(const iring_t *ring, ilong at, void *data, ilong len)
{
	ilong first = ring->capacity - at;
	if (first > len) first = len;
	memcpy(data, ring->data + at, (size_t)first);
	if (len > first) memcpy((char *)data + first, ring->data, (size_t)(len - first));
}

ilong iring_append(iring_t *ring, const void *data, ilong size)
{
	/* Only as many bytes as are free are written, and the short count is returned. With NULL data,
	   head still advances, which reserves the space over whatever bytes were there. */
	ilong n = iring_fsize(ring);
	if (size < n) n = size;
	if (n <= 0) return 0;
	if (data != NULL) iring_write_at(ring, ring->head, data, n);
	ring->head = iring_wrap(ring, ring->head, n);
	return n;
}

/* Copies from tail without consuming anything; NULL data only reports how many bytes could be
   read. */
ilong iring_look(const iring_t *ring, void *data, ilong size)
{
	ilong n = iring_dsize(ring);
	if (size < n) n = size;
	if (n <= 0) return 0;
	if (data != NULL) iring_read_at(ring, ring->tail, data, n);
	return n;
}

/* Peeks first, then consumes exactly the bytes that were copied, so a short read consumes only
   what it returned. */
ilong iring_take(iring_t *ring, void *data, ilong size)
{
	ilong n = iring_look(ring, data, size);
	if (n > 0) ring->tail = iring_wrap(ring, ring->tail, n);
	return n;
}

ilong iring_drop(iring_t *ring, ilong size) { return iring_take(ring, NULL, size); }

/* Gives only the run from tail to the end of the buffer when the data wraps, so the caller may
   need a second call after dropping this run. *ptr is left untouched when the ring is empty. */
ilong iring_contiguous(const iring_t *ring, void **ptr)
{
	ilong dsize = iring_dsize(ring);
	ilong run = ring->capacity - ring->tail;
	if (dsize <= 0) return 0;
	*ptr = ring->data + ring->tail;
	return dsize < run ? dsize : run;
}

/* Splits the data into at most two pieces. Capacity 8, tail 6, head 2 gives 2 bytes at offset 6
   and 2 bytes at offset 0, and returns 4. When head has wrapped exactly to 0 the first piece holds
   everything. */
ilong iring_spans(const iring_t *ring, void **ptr1, ilong *len1, void **ptr2, ilong *len2)
{
	ilong dsize = iring_dsize(ring);
	*ptr1 = ring->data + ring->tail;
	*ptr2 = NULL;
	*len2 = 0;
	if (ring->head >= ring->tail) {
		*len1 = dsize;
	} else {
		*len1 = ring->capacity - ring->tail;
		if (ring->head > 0) {
			*ptr2 = ring->data;
			*len2 = ring->head;
		}
	}
	return dsize;
}

/* Writes at offset pos counted from tail, and may make the data longer. Example: capacity 8, tail
   0, head 2, put pos 4 len 3: end is 7, head moves to 7, and 3 bytes land at offsets 4..6. */
ilong iring_put(iring_t *ring, ilong pos, const void *data, ilong len)
{
	ilong dsize, nsize, end;
	IMEMDATA_ASSERT(pos >= 0 && len >= 0);
	dsize = iring_dsize(ring);
	end = pos + len;
	/* The data can never exceed capacity - 1 bytes, so end is clipped there; a sum that wraps
	   below pos is clipped the same way. */
	if (end >= ring->capacity || end < pos) end = ring->capacity - 1;
	if (end <= pos) return 0;
	nsize = end;
	if (end > dsize) {
		/* the gap between the old end of data and pos keeps old bytes */
		ring->head = iring_wrap(ring, ring->tail, end);
		dsize = iring_dsize(ring);
	}
	IMEMDATA_ASSERT(dsize >= nsize);
	if (data != NULL) iring_write_at(ring, iring_wrap(ring, ring->tail, pos), data, end - pos);
	return end - pos;
}

/* Reads at offset pos from tail without consuming. The length is clipped to the data end, and a
   pos at or past the data returns 0. */
ilong iring_get(const iring_t *ring, ilong pos, void *data, ilong len)
{
	ilong dsize, end;
	IMEMDATA_ASSERT(pos >= 0 && len >= 0);
	dsize = iring_dsize(ring);
	if (pos >= dsize) return 0;
	end = (len > dsize - pos) ? dsize : pos + len;
	if (data != NULL) iring_read_at(ring, iring_wrap(ring, ring->tail, pos), data, end - pos);
	return end - pos;
}

/* Repacks the data at the start of the new buffer, so afterwards tail is 0 and head is the old
   length. Because one slot must stay empty, the new capacity must exceed the data length;
   otherwise -1 is returned and nothing changes. The old buffer is left to the caller. */
int iring_swap(iring_t *ring, void *buffer, ilong capacity)
{
	ilong dsize = iring_dsize(ring);
	if (dsize >= capacity) return -1;
	if (dsize > 0) iring_read_at(ring, ring->tail, buffer, dsize);
	ring->data = (char *)buffer;
	ring->capacity = capacity;
	ring->tail = 0;
	ring->head = dsize;
	return 0;
}

/*---------------------------------------------------------------------*/
/* memory stream                                                        */
/*---------------------------------------------------------------------*/
#define IMSPAGE_HEAP ((iulong)0xfffffffful)

/* Links node just before head, that is, at the tail of the circular list. */
static void ilist_add_tail(struct ILISTHEAD *node, struct ILISTHEAD *head)
{
	node->prev = head->prev;
	node->next = head;
	head->prev->next = node;
	head->prev = node;
}

/* The unlinked node is pointed at itself, so it reads as an empty list and can be unlinked again
   harmlessly. */
static void ilist_del(struct ILISTHEAD *node)
{
	node->prev->next = node->next;
	node->next->prev = node->prev;
	node->next = node->prev = node;
}

/* Water marks are held within 1024 and 65536 bytes. */
static ilong ims_clamp_water(ilong w)
{
	if (w < 1024) return 1024;
	if (w > 65536) return 65536;
	return w;
}

/* The pool is optional: with it every page is one pool node, and without it pages come from the
   heap. Reversed marks are swapped: low 100000 and high 500 give hiwater 65536 and lowater 1024. */
void ims_init(imstream_t *s, imnode_pool *fnode, ilong low, ilong high)
{
	ilong a = ims_clamp_water(low), b = ims_clamp_water(high);
	s->fixed_pages = fnode;
	ILIST_INIT(&s->head);
	ILIST_INIT(&s->lru);
	s->pos_read = 0;
	s->pos_write = 0;
	s->size = 0;
	s->lrusize = 0;
	s->hiwater = a > b ? a : b;
	s->lowater = a > b ? b : a;
}

/* A heap page is sized from the bytes already buffered plus the header, then clamped to the water
   marks, so pages grow as the stream fills. Example: size 3000 asks for 3000 + header bytes. The
   index field records where the page came from. */
static imspage_t *ims_page_new(imstream_t *s)
{
	imspage_t *page;
	if (s->fixed_pages != NULL) {
		imnode_pool *pool = s->fixed_pages;
		ilong index;
		/* A pool node no bigger than the header would leave no room for data. */
		if (pool->node_size <= IMSPAGE_HEADER) return NULL;
		index = imnode_new(pool);
		if (index < 0) return NULL;
		page = (imspage_t *)imnode_memory(pool, index);
		page->index = (iulong)index;
		page->size = pool->node_size - IMSPAGE_HEADER;
	} else {
		ilong block = s->size + (ilong)IMSPAGE_HEADER;
		if (block < s->lowater) block = s->lowater;
		if (block > s->hiwater) block = s->hiwater;
		page = (imspage_t *)imem_alloc((size_t)block);
		if (page == NULL) return NULL;
		page->index = IMSPAGE_HEAP;
		page->size = (iulong)block - IMSPAGE_HEADER;
	}
	ILIST_INIT(&page->head);
	return page;
}

/* Returns a page to its source; the asserts require the page's index mark to match the source the
   stream uses. */
void ims_page_del(imstream_t *s, imspage_t *page)
{
	if (s->fixed_pages != NULL) {
		IMEMDATA_ASSERT(page->index != (iulong)0xfffffffful);
		imnode_del(s->fixed_pages, (ilong)page->index);
	} else {
		IMEMDATA_ASSERT(page->index == (iulong)0xfffffffful);
		imem_free(page);
	}
}

/* Takes the oldest cached page from the front of the LRU list; the caller must know the cache is
   not empty. */
static imspage_t *ims_page_cache_get(imstream_t *s)
{
	struct ILISTHEAD *current;
	IMEMDATA_ASSERT(s->lru.next != &s->lru);
	IMEMDATA_ASSERT(s->lrusize > 0);
	current = s->lru.next;
	IMEMDATA_ASSERT(current);
	ilist_del(current);
	s->lrusize--;
	return ILIST_ENTRY(current, imspage_t, head);
}

/* Unlinks and frees each page of one list until it is empty. */
static void ims_release_list(imstream_t *s, struct ILISTHEAD *list)
{
	while (!ILIST_IS_EMPTY(list)) {
		struct ILISTHEAD *node = list->next;
		ilist_del(node);
		ims_page_del(s, ILIST_ENTRY(node, imspage_t, head));
	}
}

/* Frees both the pages in use and the cached ones and zeroes the counters, which leaves the stream
   empty and ready to use again. */
void ims_destroy(imstream_t *s)
{
	IMEMDATA_ASSERT(s);
	ims_release_list(s, &s->head);
	ims_release_list(s, &s->lru);
	s->pos_read = 0;
	s->pos_write = 0;
	s->size = 0;
	s->lrusize = 0;
}

ilong ims_dsize(const imstream_t *s) { return s->size; }

/* Appends at pos_write in the last page. When there is no page or it is full, a cached page is
   moved to the end of the stream, and an empty cache is first refilled with up to two new pages.
   The return value is the byte count written, less than size when no page could be had; a size of
   zero or below is returned unchanged. */
ilong ims_write(imstream_t *s, const void *ptr, ilong size)
{
	const char *src = (const char *)ptr;
	ilong total = 0;
	IMEMDATA_ASSERT(s);
	if (size <= 0) return size;
	while (size > 0) {
		imspage_t *page = NULL;
		ilong room, n;
		if (!ILIST_IS_EMPTY(&s->head)) page = ILIST_ENTRY(s->head.prev, imspage_t, head);
		if (page == NULL || (iulong)s->pos_write >= page->size) {
			if (s->lrusize == 0) {
				int k;
				for (k = 0; k < 2; k++) {
					imspage_t *fresh = ims_page_new(s);
					if (fresh == NULL) break;
					ilist_add_tail(&fresh->head, &s->lru);
					s->lrusize++;
				}
				/* out of pages: report what was written */
				if (s->lrusize == 0) break;
			}
			page = ims_page_cache_get(s);
			ilist_add_tail(&page->head, &s->head);
			s->pos_write = 0;
		}
		/* Bytes left in the current page; the write is split across pages at this boundary. */
		room = (ilong)page->size - s->pos_write;
		n = room < size ? room : size;
		memcpy(page->data + s->pos_write, src, (size_t)n);
		src += n;
		size -= n;
		total += n;
		s->pos_write += n;
		s->size += n;
	}
	return total;
}

/* Walks the pages from the first: reading starts at pos_read in the first page and stops at
   pos_write in the last. A fully read page moves to the LRU tail, and the oldest cached pages are
   freed beyond IMSPAGE_LRU_SIZE. A peek changes no state, and NULL ptr discards the bytes. */
ilong ims_read_sub(imstream_t *s, void *ptr, ilong size, int peek)
{
	struct ILISTHEAD *it;
	char *dst = (char *)ptr;
	ilong total = 0, pos;
	IMEMDATA_ASSERT(s);
	if (size <= 0) return size;
	pos = s->pos_read;
	it = s->head.next;
	while (it != &s->head && size > 0) {
		imspage_t *page = ILIST_ENTRY(it, imspage_t, head);
		struct ILISTHEAD *next = it->next;
		/* Only the last page ends at the write position; every earlier page is full. */
		ilong end = (next == &s->head) ? s->pos_write : (ilong)page->size;
		ilong run = end - pos, n;
		/* No bytes are left to read, as when the reader has caught up with the writer. */
		if (run <= 0) break;
		n = run < size ? run : size;
		if (dst != NULL) {
			memcpy(dst, page->data + pos, (size_t)n);
			dst += n;
		}
		size -= n;
		total += n;
		pos += n;
		if (!peek) s->size -= n;
		if ((iulong)pos >= page->size) {
			if (!peek) {
				ilist_del(&page->head);
				ilist_add_tail(&page->head, &s->lru);
				s->lrusize++;
				while (s->lrusize > IMSPAGE_LRU_SIZE) {
					imspage_t *old = ims_page_cache_get(s);
					ims_page_del(s, old);
				}
				/* With no pages left, pos_write is reset too, so the next write starts cleanly on
				   a new page. */
				if (ILIST_IS_EMPTY(&s->head)) s->pos_write = 0;
			}
			pos = 0;
		}
		it = next;
	}
	if (!peek) s->pos_read = pos;
	return total;
}

/* A read moves the bytes into ptr and consumes them. */
ilong ims_read(imstream_t *s, void *ptr, ilong size)
{
	IMEMDATA_ASSERT(s && ptr);
	return ims_read_sub(s, ptr, size, 0);
}

ilong ims_peek(const imstream_t *s, void *ptr, ilong size)
{
	IMEMDATA_ASSERT(s && ptr);
	/* a peek changes nothing */
	return ims_read_sub((imstream_t *)s, ptr, size, 1);
}

/* Consumes up to size bytes without copying them. */
ilong ims_drop(imstream_t *s, ilong size)
{
	IMEMDATA_ASSERT(s);
	return ims_read_sub(s, NULL, size, 0);
}

/* Drops everything buffered and returns that count. */
ilong ims_clear(imstream_t *s)
{
	IMEMDATA_ASSERT(s);
	return ims_read_sub(s, NULL, s->size, 0);
}

/* Gives only the readable run of the first page, not the whole stream. Example: with 100-byte
   pages, two pages in use and pos_read 30, it returns 70. */
ilong ims_flat(const imstream_t *s, void **ptr)
{
	imspage_t *page;
	ilong end;
	if (s->size <= 0 || ILIST_IS_EMPTY(&s->head)) {
		*ptr = NULL;
		return 0;
	}
	page = ILIST_ENTRY(s->head.next, imspage_t, head);
	end = (s->head.next->next == &s->head) ? s->pos_write : (ilong)page->size;
	*ptr = page->data + s->pos_read;
	return end - s->pos_read;
}

/*---------------------------------------------------------------------*/
/* tagged value                                                         */
/*---------------------------------------------------------------------*/
#define IT_INLINE(v) ((v)->value.str == (v)->store.inline_)

/* Zeroes everything; a string starts empty, pointing at its inline store. */
void it_init(ivalue_t *v, int type)
{
	memset(v, 0, sizeof(*v));
	v->type = (uint16_t)type;
	if (type == ITYPE_STR) v->value.str = v->store.inline_;
}

/* Frees a heap string and leaves the value as a NIL that can be reused. */
void it_destroy(ivalue_t *v)
{
	if (v->type == ITYPE_STR && !IT_INLINE(v)) imem_free(v->value.str);
	v->value.integer = 0;
	v->type = ITYPE_NIL;
	v->hashed = 0;
	v->hash = 0;
	v->size = 0;
	memset(&v->store, 0, sizeof(v->store));
}

/* The new size is n bytes plus a NUL. Up to 7 bytes stay inline; larger strings get the smallest
   power of two from 8 that holds n + 1. The heap block is reallocated when it is too small or at
   least twice the need: n = 20 needs 21 and gets 32, and a later n = 10 needs 11 and shrinks it to
   16. The first min(old size, n) bytes are kept. */
void it_sresize(ivalue_t *v, int64_t n)
{
	int64_t keep = v->size < n ? v->size : n;
	if (n + 1 <= 8) {
		if (!IT_INLINE(v)) {
			char *block = v->value.str;
			memcpy(v->store.inline_, block, (size_t)keep);
			imem_free(block);
			v->value.str = v->store.inline_;
		}
	} else {
		uint64_t need = (uint64_t)n + 1;
		uint64_t cap = 8;
		while (cap < need) cap <<= 1;
		if (IT_INLINE(v)) {
			char *block = (char *)imem_alloc((size_t)cap);
			v->value.ptr = block;
			IMEMDATA_ASSERT(it_ptr(v));
			memcpy(block, v->store.inline_, (size_t)keep);
			v->store.capacity = cap;
		} else if (v->store.capacity < need || v->store.capacity / 2 >= need) {
			/* also shrinks, so a string that got shorter gives memory back */
			v->value.ptr = imem_realloc(v->value.ptr, (size_t)cap);
			IMEMDATA_ASSERT(it_ptr(v));
			v->store.capacity = cap;
		}
	}
	v->value.str[n] = '\0';
	v->size = n;
	v->hashed = 0;
}

/* Turns any other type into an empty inline string; an existing string keeps its bytes. */
static void it_become_str(ivalue_t *v)
{
	if (v->type == ITYPE_STR) return;
	v->type = ITYPE_STR;
	v->value.integer = 0;
	v->value.str = v->store.inline_;
	v->store.inline_[0] = '\0';
	v->size = 0;
	v->hashed = 0;
}

/* Frees a heap string and clears the store and the value, but leaves the type for the caller to
   set. */
static void it_leave_str(ivalue_t *v)
{
	if (v->type == ITYPE_STR && !IT_INLINE(v)) imem_free(v->value.str);
	memset(&v->store, 0, sizeof(v->store));
	v->value.integer = 0;
}

/* A negative size means NUL-terminated text, which is measured with strlen. */
void it_strcpy(ivalue_t *dst, const char *str, int64_t size)
{
	if (size < 0) size = (int64_t)strlen(str);
	it_become_str(dst);
	/* str may point into dst's own bytes: move them to the front, then
	 * shrink, so that no resize frees them before they are copied */
	if (str >= dst->value.str && str < dst->value.str + dst->size + 1) {
		/* The source is clipped to the bytes dst really holds. */
		int64_t off = str - dst->value.str;
		if (off + size > dst->size) size = dst->size - off;
		memmove(dst->value.str, str, (size_t)size);
		it_sresize(dst, size);
		return;
	}
	it_sresize(dst, size);
	memcpy(dst->value.str, str, (size_t)size);
}

/* Strings are copied deeply; any other type copies its value word and its cached hash. */
void it_cpy(ivalue_t *dst, const ivalue_t *src)
{
	if (dst == src) return;
	if (src->type == ITYPE_STR) {
		it_strcpy(dst, src->value.str, src->size);
		return;
	}
	it_leave_str(dst);
	dst->value = src->value;
	dst->type = src->type;
	dst->hashed = src->hashed;
	dst->hash = src->hash;
	dst->size = src->size;
}

void it_setint(ivalue_t *v, int64_t value)
{
	it_leave_str(v);
	v->type = ITYPE_INTEGER;
	v->value.integer = value;
	v->size = 0;
	v->hashed = 0;
}

void it_setreal(ivalue_t *v, float value)
{
	it_leave_str(v);
	v->type = ITYPE_REAL;
	v->value.integer = 0; /* the key hash reads all 8 value bytes */
	v->value.real = value;
	v->size = 0;
	v->hashed = 0;
}

void it_setptr(ivalue_t *v, void *ptr)
{
	it_leave_str(v);
	v->type = ITYPE_POINTER;
	/* Zeroed first so that bytes beyond a narrower pointer are 0, because the hash reads all 8
	   value bytes. */
	v->value.integer = 0;
	v->value.ptr = ptr;
	v->size = 0;
	v->hashed = 0;
}

/*---------------------------------------------------------------------*/
/* dictionary                                                           */
/*---------------------------------------------------------------------*/
#define IDICT_GROW_LIMIT 8192
/* Folds bits 16 and up into the low bits before masking: hash 0x10005 becomes 0x10006, masked by
   IDICT_CACHE_SIZE - 1. */
#define IDICT_SLOT(h) ((int)(((h) + ((h) >> 16)) & (IDICT_CACHE_SIZE - 1)))

/* a caller's key or value as it is read: strings measured when their size
 * is negative. A shallow copy that only points at the caller's bytes. */
static void idict_view(const ivalue_t *src, ivalue_t *view)
{
	/* Only the struct is copied; a string view still points at the caller's bytes. */
	memcpy(view, src, sizeof(*view));
	if (view->type == ITYPE_STR && view->size < 0) view->size = (int64_t)strlen(view->value.str);
}

/* A cached hash is used when it is marked. For a string the hash starts at its length and mixes
   about 32 bytes taken backward from its end: n = 100 gives step 4 and reads bytes 99, 95, ..., 3,
   that is 25 of them. An empty string hashes to 0. Any other type hashes as its raw 8 value bytes. */
static uint64_t idict_hash(const ivalue_t *key)
{
	uint64_t h;
	if (key->hashed) return key->hash;
	if (key->type == ITYPE_STR) {
		const signed char *p = (const signed char *)key->value.str;
		uint64_t n = (uint64_t)key->size;
		uint64_t step = (n >> 5) + 1;
		uint64_t i;
		h = n;
		for (i = n; i >= step; i -= step) h ^= (h << 5) + (h >> 2) + (uint64_t)(int64_t)p[i - 1];
		return h;
	}
	memcpy(&h, &key->value, sizeof(h));
	return h;
}

/* The types must match; two NIL values, or values of any other unlisted type, are equal by type
   alone. */
static int idict_equal(const ivalue_t *a, const ivalue_t *b)
{
	if (a->type != b->type) return 0;
	switch (a->type) {
	case ITYPE_INTEGER:
		return a->value.integer == b->value.integer;
	case ITYPE_REAL:
		return a->value.real == b->value.real;
	case ITYPE_POINTER:
		return a->value.ptr == b->value.ptr;
	case ITYPE_STR:
		return a->size == b->size && memcmp(a->value.str, b->value.str, (size_t)a->size) == 0;
	default:
		return 1;
	}
}

static void idict_list_add_tail(struct ILISTHEAD *node, struct ILISTHEAD *head)
{
	node->prev = head->prev;
	node->next = head;
	head->prev->next = node;
	head->prev = node;
}

static void idict_list_del(struct ILISTHEAD *node)
{
	node->next->prev = node->prev;
	node->prev->next = node->next;
	ILIST_INIT(node);
}

/* Reloads the table pointer, since a resize may move the vector's block, then empties every
   bucket. */
static void idict_table_reset(idict_t *dict)
{
	ilong i;
	dict->table = (idict_bucket_t *)iv_data(&dict->vbucket);
	for (i = 0; i < dict->length; i++) {
		ILIST_INIT(&dict->table[i].head);
		dict->table[i].count = 0;
	}
}

/* Starts with 64 buckets and an empty lookup cache. If the bucket array cannot be had, everything
   already set up is undone and NULL is returned. */
idict_t *idict_create(void)
{
	idict_t *dict = (idict_t *)imem_alloc(sizeof(idict_t));
	int i;
	if (dict == NULL) return NULL;
	iv_init(&dict->vbucket, NULL);
	imnode_init(&dict->nodes, sizeof(idict_entry_t), NULL);
	dict->nodes.grow_limit = IDICT_GROW_LIMIT;
	dict->shift = 6;
	dict->length = (ilong)1 << dict->shift;
	dict->mask = dict->length - 1;
	dict->count = 0;
	dict->serial = 0;
	for (i = 0; i < IDICT_CACHE_SIZE; i++) dict->cache[i] = NULL;
	if (iv_resize(&dict->vbucket, sizeof(idict_bucket_t) * dict->length) != 0) {
		iv_destroy(&dict->vbucket);
		imnode_destroy(&dict->nodes);
		imem_free(dict);
		return NULL;
	}
	idict_table_reset(dict);
	return dict;
}

/* Accepts a position only inside the pool and in use, so stale or out-of-range positions give
   NULL. */
static idict_entry_t *idict_entry(idict_t *dict, ilong pos)
{
	if (pos < 0 || pos >= dict->nodes.node_max) return NULL;
	if (IMNODE_MODE(&dict->nodes, pos) != 1) return NULL;
	return (idict_entry_t *)imnode_data(&dict->nodes, pos);
}

/* The cache slot is cleared even if another entry holds it, which costs at most a later cache
   miss. The node goes back to the pool last, after the key and value are freed. */
static void idict_remove(idict_t *dict, idict_entry_t *entry)
{
	ilong pos = entry->pos;
	uint64_t hash = entry->key.hash;
	idict_list_del(&entry->head);
	dict->table[hash & (uint64_t)dict->mask].count--;
	dict->cache[IDICT_SLOT(hash)] = NULL;
	it_destroy(&entry->key);
	it_destroy(&entry->val);
	entry->pos = -1;
	entry->sid = -1;
	imnode_del(&dict->nodes, pos);
	dict->count--;
}

/* Keeps removing the pool's first in-use node until none is left. */
void idict_clear(idict_t *dict)
{
	IMEMDATA_ASSERT(dict);
	while (imnode_head(&dict->nodes) >= 0) {
		ilong pos = imnode_head(&dict->nodes);
		idict_remove(dict, (idict_entry_t *)imnode_data(&dict->nodes, pos));
	}
}

void idict_delete(idict_t *dict)
{
	IMEMDATA_ASSERT(dict);
	idict_clear(dict);
	iv_destroy(&dict->vbucket);
	imnode_destroy(&dict->nodes);
	imem_free(dict);
}

/* found entry or NULL; *where: 1 in the cache, 2 in its bucket */
static idict_entry_t *idict_find(idict_t *dict, const ivalue_t *key, uint64_t hash, int *where)
{
	/* The one-entry cache for this slot is tried first; a hit found in the bucket becomes the new
	   cache entry. */
	int slot = IDICT_SLOT(hash);
	idict_entry_t *entry = dict->cache[slot];
	struct ILISTHEAD *head, *it;
	if (entry != NULL && entry->key.hash == hash && idict_equal(&entry->key, key)) {
		if (where) *where = 1;
		return entry;
	}
	head = &dict->table[hash & (uint64_t)dict->mask].head;
	for (it = head->next; it != head; it = it->next) {
		entry = ILIST_ENTRY(it, idict_entry_t, head);
		if (entry->key.hash == hash && idict_equal(&entry->key, key)) {
			dict->cache[slot] = entry;
			if (where) *where = 2;
			return entry;
		}
	}
	return NULL;
}

/* Doubles the bucket count and relinks every entry from the pool's in-use list. A failed resize
   leaves the old table whole; cached entries stay valid because entries never move. */
static void idict_grow(idict_t *dict)
{
	ilong length = dict->length * 2;
	ilong pos;
	/* the new shift and mask hold only once the larger table exists */
	if (iv_resize(&dict->vbucket, sizeof(idict_bucket_t) * length) != 0) return;
	dict->shift++;
	dict->length = length;
	dict->mask = length - 1;
	idict_table_reset(dict);
	for (pos = imnode_head(&dict->nodes); pos >= 0; pos = imnode_next(&dict->nodes, pos)) {
		idict_entry_t *entry = (idict_entry_t *)imnode_data(&dict->nodes, pos);
		idict_bucket_t *bucket = &dict->table[entry->key.hash & (uint64_t)dict->mask];
		idict_list_add_tail(&entry->head, &bucket->head);
		bucket->count++;
	}
}

/* Returns -3 when no node can be had. The key and value are copied deeply, so the views' caller
   bytes are not kept. Ids start at 1 and each entry gets a new one. With 64 buckets the table
   doubles when the count reaches 128. */
static ilong idict_insert(idict_t *dict, const ivalue_t *key, uint64_t hash, const ivalue_t *val)
{
	ilong pos = imnode_new(&dict->nodes);
	idict_entry_t *entry;
	idict_bucket_t *bucket;
	if (pos < 0) return -3;
	entry = (idict_entry_t *)imnode_data(&dict->nodes, pos);
	it_init(&entry->key, ITYPE_NIL);
	it_init(&entry->val, ITYPE_NIL);
	it_cpy(&entry->key, key);
	entry->key.attach = 0;
	it_cpy(&entry->val, val);
	/* it_cpy clears or copies the cached hash, so the computed hash is stored after it. */
	entry->key.hash = hash;
	entry->pos = pos;
	entry->sid = dict->serial + 1;
	bucket = &dict->table[hash & (uint64_t)dict->mask];
	idict_list_add_tail(&entry->head, &bucket->head);
	bucket->count++;
	dict->cache[IDICT_SLOT(hash)] = entry;
	dict->count++;
	dict->serial++;
	if (dict->count >= dict->length * 2) idict_grow(dict);
	return pos;
}

/* Returns the stored value, not a copy; *pos gets the entry's position when asked for. */
ivalue_t *idict_search(idict_t *dict, const ivalue_t *key, ilong *pos)
{
	ivalue_t k;
	idict_entry_t *entry;
	idict_view(key, &k);
	entry = idict_find(dict, &k, idict_hash(&k), NULL);
	if (entry == NULL) return NULL;
	if (pos) *pos = entry->pos;
	return &entry->val;
}

/* An existing key is never overwritten: -1 means it was found in the cache, -2 in its bucket.
   Otherwise the new position is returned, or -3. */
ilong idict_add(idict_t *dict, const ivalue_t *key, const ivalue_t *val)
{
	ivalue_t k, v;
	uint64_t hash;
	int where = 0;
	idict_view(key, &k);
	idict_view(val, &v);
	hash = idict_hash(&k);
	if (idict_find(dict, &k, hash, &where) != NULL) return where == 1 ? -1 : -2;
	return idict_insert(dict, &k, hash, &v);
}

/* Inserts the key when it is missing, else overwrites the value in place; returns the position, or
   -3. */
ilong idict_update(idict_t *dict, const ivalue_t *key, const ivalue_t *val)
{
	ivalue_t k, v;
	uint64_t hash;
	idict_entry_t *entry;
	idict_view(key, &k);
	idict_view(val, &v);
	hash = idict_hash(&k);
	entry = idict_find(dict, &k, hash, NULL);
	if (entry == NULL) return idict_insert(dict, &k, hash, &v);
	it_cpy(&entry->val, &v);
	return entry->pos;
}

/* Returns -1 when the key is missing, 0 once it is removed. */
int idict_del(idict_t *dict, const ivalue_t *key)
{
	ivalue_t k;
	idict_entry_t *entry;
	idict_view(key, &k);
	entry = idict_find(dict, &k, idict_hash(&k), NULL);
	if (entry == NULL) return -1;
	idict_remove(dict, entry);
	return 0;
}

/* Iteration follows the pool's in-use list; a position is valid until its entry is removed. */
ilong idict_pos_head(idict_t *dict) { return imnode_head(&dict->nodes); }

/* An invalid position ends the walk with -1 instead of reading a free node. */
ilong idict_pos_next(idict_t *dict, ilong pos)
{
	if (idict_entry(dict, pos) == NULL) return -1;
	return imnode_next(&dict->nodes, pos);
}

ivalue_t *idict_pos_get_key(idict_t *dict, ilong pos)
{
	idict_entry_t *entry = idict_entry(dict, pos);
	return entry ? &entry->key : NULL;
}

ivalue_t *idict_pos_get_val(idict_t *dict, ilong pos)
{
	idict_entry_t *entry = idict_entry(dict, pos);
	return entry ? &entry->val : NULL;
}

/* The id assigned at insert, or -1 for an invalid position. */
ilong idict_pos_get_id(idict_t *dict, ilong pos)
{
	idict_entry_t *entry = idict_entry(dict, pos);
	return entry ? entry->sid : -1;
}

/* Invalid positions are ignored. */
void idict_pos_update(idict_t *dict, ilong pos, const ivalue_t *val)
{
	idict_entry_t *entry = idict_entry(dict, pos);
	ivalue_t v;
	if (entry == NULL) return;
	idict_view(val, &v);
	it_cpy(&entry->val, &v);
}

void idict_pos_delete(idict_t *dict, ilong pos)
{
	idict_entry_t *entry = idict_entry(dict, pos);
	if (entry != NULL) idict_remove(dict, entry);
}

/*---------------------------------------------------------------------*/
/* typed forms                                                          */
/*---------------------------------------------------------------------*/
/* views that point at the caller's bytes; never resized or destroyed */
static void idict_key_s(ivalue_t *v, const char *s, ilong size)
{
	/* Views over the caller's bytes for the typed calls; a negative size means NUL-terminated
	   text. */
	memset(v, 0, sizeof(*v));
	v->type = ITYPE_STR;
	v->value.str = (char *)s;
	v->size = size < 0 ? (int64_t)strlen(s) : size;
}

static void idict_key_i(ivalue_t *v, int64_t x)
{
	memset(v, 0, sizeof(*v));
	v->type = ITYPE_INTEGER;
	v->value.integer = x;
}

static void idict_key_p(ivalue_t *v, void *p)
{
	memset(v, 0, sizeof(*v));
	v->type = ITYPE_POINTER;
	v->value.ptr = p;
}

/* Returns -1 when the key is missing, 1 when the value is not a string, and 0 on success. The
   outputs are first reset to NULL and -1, so they are defined in every case. */
static int idict_get_s(idict_t *dict, const ivalue_t *key, char **val, ilong *size)
{
	ivalue_t *v = idict_search(dict, key, NULL);
	if (val) *val = NULL;
	if (size) *size = -1;
	if (v == NULL) return -1;
	if (v->type != ITYPE_STR) return 1;
	if (val) *val = v->value.str;
	if (size) *size = (ilong)v->size;
	return 0;
}

/* Unlike the string form, *val is left untouched unless 0 is returned. */
static int idict_get_i(idict_t *dict, const ivalue_t *key, int64_t *val)
{
	ivalue_t *v = idict_search(dict, key, NULL);
	if (v == NULL) return -1;
	if (v->type != ITYPE_INTEGER) return 1;
	if (val) *val = v->value.integer;
	return 0;
}

static int idict_get_p(idict_t *dict, const ivalue_t *key, void **ptr)
{
	ivalue_t *v = idict_search(dict, key, NULL);
	if (ptr) *ptr = NULL;
	if (v == NULL) return -1;
	if (v->type != ITYPE_POINTER) return 1;
	if (ptr) *ptr = v->value.ptr;
	return 0;
}

/* In these forms the first letter gives the key type and the second the value type: s for sized
   text, i for a 64-bit integer, p for a pointer. */
int idict_search_ss(idict_t *dict, const char *key, ilong keysize, char **val, ilong *valsize)
{
	ivalue_t k;
	idict_key_s(&k, key, keysize);
	return idict_get_s(dict, &k, val, valsize);
}

int idict_search_is(idict_t *dict, int64_t key, char **val, ilong *valsize)
{
	ivalue_t k;
	idict_key_i(&k, key);
	return idict_get_s(dict, &k, val, valsize);
}

int idict_search_si(idict_t *dict, const char *key, ilong keysize, int64_t *val)
{
	ivalue_t k;
	idict_key_s(&k, key, keysize);
	return idict_get_i(dict, &k, val);
}

int idict_search_ii(idict_t *dict, int64_t key, int64_t *val)
{
	ivalue_t k;
	idict_key_i(&k, key);
	return idict_get_i(dict, &k, val);
}

int idict_search_sp(idict_t *dict, const char *key, ilong keysize, void **ptr)
{
	ivalue_t k;
	idict_key_s(&k, key, keysize);
	return idict_get_p(dict, &k, ptr);
}

int idict_search_ip(idict_t *dict, int64_t key, void **ptr)
{
	ivalue_t k;
	idict_key_i(&k, key);
	return idict_get_p(dict, &k, ptr);
}

/* Text keys and values are copied into the dictionary, so the caller's buffers may be reused after
   the call. */
ilong idict_add_ss(idict_t *dict, const char *key, ilong keysize, const char *val, ilong valsize)
{
	ivalue_t k, v;
	idict_key_s(&k, key, keysize);
	idict_key_s(&v, val, valsize);
	return idict_add(dict, &k, &v);
}

ilong idict_add_si(idict_t *dict, const char *key, ilong keysize, int64_t val)
{
	ivalue_t k, v;
	idict_key_s(&k, key, keysize);
	idict_key_i(&v, val);
	return idict_add(dict, &k, &v);
}

ilong idict_add_sp(idict_t *dict, const char *key, ilong keysize, void *ptr)
{
	ivalue_t k, v;
	idict_key_s(&k, key, keysize);
	idict_key_p(&v, ptr);
	return idict_add(dict, &k, &v);
}

ilong idict_add_is(idict_t *dict, int64_t key, const char *val, ilong valsize)
{
	ivalue_t k, v;
	idict_key_i(&k, key);
	idict_key_s(&v, val, valsize);
	return idict_add(dict, &k, &v);
}

ilong idict_add_ii(idict_t *dict, int64_t key, int64_t val)
{
	ivalue_t k, v;
	idict_key_i(&k, key);
	idict_key_i(&v, val);
	return idict_add(dict, &k, &v);
}

ilong idict_add_ip(idict_t *dict, int64_t key, void *ptr)
{
	ivalue_t k, v;
	idict_key_i(&k, key);
	idict_key_p(&v, ptr);
	return idict_add(dict, &k, &v);
}

ilong idict_update_ss(idict_t *dict, const char *key, ilong keysize, const char *val, ilong valsize)
{
	ivalue_t k, v;
	idict_key_s(&k, key, keysize);
	idict_key_s(&v, val, valsize);
	return idict_update(dict, &k, &v);
}

ilong idict_update_si(idict_t *dict, const char *key, ilong keysize, int64_t val)
{
	ivalue_t k, v;
	idict_key_s(&k, key, keysize);
	idict_key_i(&v, val);
	return idict_update(dict, &k, &v);
}

ilong idict_update_sp(idict_t *dict, const char *key, ilong keysize, void *ptr)
{
	ivalue_t k, v;
	idict_key_s(&k, key, keysize);
	idict_key_p(&v, ptr);
	return idict_update(dict, &k, &v);
}

ilong idict_update_is(idict_t *dict, int64_t key, const char *val, ilong valsize)
{
	ivalue_t k, v;
	idict_key_i(&k, key);
	idict_key_s(&v, val, valsize);
	return idict_update(dict, &k, &v);
}

ilong idict_update_ii(idict_t *dict, int64_t key, int64_t val)
{
	ivalue_t k, v;
	idict_key_i(&k, key);
	idict_key_i(&v, val);
	return idict_update(dict, &k, &v);
}

ilong idict_update_ip(idict_t *dict, int64_t key, void *ptr)
{
	ivalue_t k, v;
	idict_key_i(&k, key);
	idict_key_p(&v, ptr);
	return idict_update(dict, &k, &v);
}

/* Deletion by text key: returns -1 when the key is missing. */
int idict_del_s(idict_t *dict, const char *key, ilong keysize)
{
	ivalue_t k;
	idict_key_s(&k, key, keysize);
	return idict_del(dict, &k);
}

int idict_del_i(idict_t *dict, int64_t key)
{
	ivalue_t k;
	idict_key_i(&k, key);
	return idict_del(dict, &k);
}
