/* Ring buffer over caller memory and paged memory stream. */
#include "system/imemdata.h"
#include "system/imemdata_assert.h"

#include <string.h>

/*---------------------------------------------------------------------*/
/* ring buffer                                                          */
/*---------------------------------------------------------------------*/
void iring_init(iring_t *ring, void *buffer, ilong capacity)
{
	ring->data = (char *)buffer;
	ring->capacity = capacity > 0 ? capacity : 0;
	ring->head = 0;
	ring->tail = 0;
}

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
	free_bytes = cache->capacity - iring_dsize(cache) - 1;
	return free_bytes > 0 ? free_bytes : 0;
}

/* position pos steps past start, wrapping at the capacity */
static ilong iring_wrap(const iring_t *ring, ilong start, ilong pos)
{
	ilong p = start + pos;
	return p >= ring->capacity ? p - ring->capacity : p;
}

/* copy len bytes into the ring at position at (wrapping) */
static void iring_write_at(iring_t *ring, ilong at, const void *data, ilong len)
{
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
	ilong n = iring_fsize(ring);
	if (size < n) n = size;
	if (n <= 0) return 0;
	if (data != NULL) iring_write_at(ring, ring->head, data, n);
	ring->head = iring_wrap(ring, ring->head, n);
	return n;
}

ilong iring_look(const iring_t *ring, void *data, ilong size)
{
	ilong n = iring_dsize(ring);
	if (size < n) n = size;
	if (n <= 0) return 0;
	if (data != NULL) iring_read_at(ring, ring->tail, data, n);
	return n;
}

ilong iring_take(iring_t *ring, void *data, ilong size)
{
	ilong n = iring_look(ring, data, size);
	if (n > 0) ring->tail = iring_wrap(ring, ring->tail, n);
	return n;
}

ilong iring_drop(iring_t *ring, ilong size)
{
	return iring_take(ring, NULL, size);
}

ilong iring_contiguous(const iring_t *ring, void **ptr)
{
	ilong dsize = iring_dsize(ring);
	ilong run = ring->capacity - ring->tail;
	if (dsize <= 0) return 0;
	*ptr = ring->data + ring->tail;
	return dsize < run ? dsize : run;
}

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

ilong iring_put(iring_t *ring, ilong pos, const void *data, ilong len)
{
	ilong dsize, nsize, end;
	IMEMDATA_ASSERT(pos >= 0 && len >= 0);
	dsize = iring_dsize(ring);
	end = pos + len;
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

static void ilist_add_tail(struct ILISTHEAD *node, struct ILISTHEAD *head)
{
	node->prev = head->prev;
	node->next = head;
	head->prev->next = node;
	head->prev = node;
}

static void ilist_del(struct ILISTHEAD *node)
{
	node->prev->next = node->next;
	node->next->prev = node->prev;
	node->next = node->prev = node;
}

static ilong ims_clamp_water(ilong w)
{
	if (w < 1024) return 1024;
	if (w > 65536) return 65536;
	return w;
}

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

static imspage_t *ims_page_new(imstream_t *s)
{
	imspage_t *page;
	if (s->fixed_pages != NULL) {
		imnode_pool *pool = s->fixed_pages;
		ilong index;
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

static void ims_release_list(imstream_t *s, struct ILISTHEAD *list)
{
	while (!ILIST_IS_EMPTY(list)) {
		struct ILISTHEAD *node = list->next;
		ilist_del(node);
		ims_page_del(s, ILIST_ENTRY(node, imspage_t, head));
	}
}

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

ilong ims_dsize(const imstream_t *s)
{
	return s->size;
}

ilong ims_write(imstream_t *s, const void *ptr, ilong size)
{
	const char *src = (const char *)ptr;
	ilong total = 0;
	IMEMDATA_ASSERT(s);
	if (size <= 0) return size;
	while (size > 0) {
		imspage_t *page = NULL;
		ilong room, n;
		if (!ILIST_IS_EMPTY(&s->head))
			page = ILIST_ENTRY(s->head.prev, imspage_t, head);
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
		ilong end = (next == &s->head) ? s->pos_write : (ilong)page->size;
		ilong run = end - pos, n;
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
				if (ILIST_IS_EMPTY(&s->head)) s->pos_write = 0;
			}
			pos = 0;
		}
		it = next;
	}
	if (!peek) s->pos_read = pos;
	return total;
}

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

ilong ims_drop(imstream_t *s, ilong size)
{
	IMEMDATA_ASSERT(s);
	return ims_read_sub(s, NULL, size, 0);
}

ilong ims_clear(imstream_t *s)
{
	IMEMDATA_ASSERT(s);
	return ims_read_sub(s, NULL, s->size, 0);
}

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
