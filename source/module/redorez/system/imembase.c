/* Allocator hooks, byte vector and node pool. */
#include "system/imembase.h"
#include "system/iassert.h"

#include <stdlib.h>
#include <string.h>

/* Passes when the expression holds; otherwise it reports the expression text under the module's
   tag. */
#define IMEMBASE_ASSERT(expr) ((expr) ? (void)0 : IASSERT_FAIL("redorez/system/imembase", #expr))

/*---------------------------------------------------------------------*/
/* allocator                                                            */
/*---------------------------------------------------------------------*/
imem_allocator *imem_default_allocator = NULL;
/* The global hooks are used only when the call gives no allocator object. */
void *(*imem_alloc_hook)(size_t size) = NULL;
void (*imem_free_hook)(void *ptr) = NULL;
void *(*imem_realloc_hook)(void *ptr, size_t size) = NULL;

/* Tries the allocator object first, then the global hook, then the C library; free and realloc
   follow the same order, so a block must be freed with the same allocator argument and hooks as
   when it was allocated. */
void *imem_allocator_alloc(imem_allocator *allocator, size_t size)
{
	if (allocator != NULL) return allocator->alloc(allocator, size);
	if (imem_alloc_hook != NULL) return imem_alloc_hook(size);
	return malloc(size);
}

void imem_allocator_free(imem_allocator *allocator, void *ptr)
{
	if (allocator != NULL) {
		allocator->free(allocator, ptr);
		return;
	}
	if (imem_free_hook != NULL) {
		imem_free_hook(ptr);
		return;
	}
	free(ptr);
}

void *imem_allocator_realloc(imem_allocator *allocator, void *ptr, size_t size)
{
	if (allocator != NULL) return allocator->realloc(allocator, ptr, size);
	if (imem_realloc_hook != NULL) return imem_realloc_hook(ptr, size);
	return realloc(ptr, size);
}

/* Reads imem_default_allocator at call time, so changing it later routes new calls elsewhere. */
void *imem_alloc(size_t size) { return imem_allocator_alloc(imem_default_allocator, size); }

void *imem_realloc(void *ptr, size_t size)
{
	return imem_allocator_realloc(imem_default_allocator, ptr, size);
}

void imem_free(void *ptr) { imem_allocator_free(imem_default_allocator, ptr); }

/*---------------------------------------------------------------------*/
/* byte vector                                                          */
/*---------------------------------------------------------------------*/
void iv_init(ivector *v, imem_allocator *allocator)
{
	v->data = NULL;
	v->size = 0;
	v->capacity = 0;
	v->allocator = allocator;
}

/* The allocator is kept, so the vector can be reused without another iv_init. */
void iv_destroy(ivector *v)
{
	if (v->data != NULL) imem_allocator_free(v->allocator, v->data);
	v->data = NULL;
	v->size = 0;
	v->capacity = 0;
}

ivector *iv_new(void)
{
	/* The vector struct and its data both come from the default allocator that is current at this
	   call. */
	ivector *v = (ivector *)imem_alloc(sizeof(ivector));
	if (v == NULL) return NULL;
	iv_init(v, imem_default_allocator);
	return v;
}

void iv_delete(ivector *vec)
{
	IMEMBASE_ASSERT(vec);
	iv_destroy(vec);
	imem_free(vec);
}

/* Sets the capacity exactly: allocate a new block, copy min(size, newcap) bytes and free the old
   block. On failure it returns -1 and the vector is unchanged; a capacity of 0 frees the data and
   sets the size to 0. */
int iv_capacity(ivector *v, size_t newcap)
{
	unsigned char *block;
	if (newcap == v->capacity) return 0;
	if (newcap == 0) {
		iv_destroy(v);
		return 0;
	}
	block = (unsigned char *)imem_allocator_alloc(v->allocator, newcap);
	if (block == NULL) return -1;
	if (v->data != NULL) {
		size_t keep = v->size < newcap ? v->size : newcap;
		if (keep > 0) memcpy(block, v->data, keep);
		imem_allocator_free(v->allocator, v->data);
	}
	v->data = block;
	v->capacity = newcap;
	/* Shrinking below the current size cuts the size to the new capacity. */
	if (v->size > newcap) v->size = newcap;
	return 0;
}

int iv_resize(ivector *v, size_t newsize)
{
	if (newsize > v->capacity) {
		/* Doubles the capacity; if doubling wraps or is still short, it restarts at 8 and doubles
		   until it covers newsize. For capacity 8 and newsize 40, 16 is too small, so the steps
		   are 8, 16, 32, 64. */
		size_t cap = v->capacity * 2;
		if (cap / 2 != v->capacity || cap < newsize) {
			cap = 8;
			/* stop doubling before it wraps: then take the request as is */
			while (cap < newsize) {
				if (cap > ((size_t)-1) / 2) {
					cap = newsize;
					break;
				}
				cap *= 2;
			}
		}
		if (iv_capacity(v, cap) != 0) return -1;
	}
	/* Shrinking only lowers the size and never frees memory, so it cannot fail. */
	v->size = newsize;
	return 0;
}

/* Never goes below the current size, so it cannot cut data, but it can shrink the capacity down to
   the size. */
int iv_reserve(ivector *v, size_t n) { return iv_capacity(v, n > v->size ? n : v->size); }

int iv_push(ivector *v, const void *data, size_t size)
{
	size_t current = v->size;
	/* A sum that wraps is smaller than current, which rejects requests that would overflow. */
	if (current + size < current) return -1;
	if (iv_resize(v, current + size) != 0) return -1;
	/* With data NULL the size grows and the new bytes are left uninitialised. */
	if (data != NULL && size > 0) memcpy(v->data + current, data, size);
	return 0;
}

size_t iv_pop(ivector *v, void *data, size_t size)
{
	/* Removes at most size bytes from the end, copies them out in their stored order and returns
	   how many were removed. */
	size_t n = size < v->size ? size : v->size;
	if (n == 0) return 0;
	if (data != NULL) memcpy(data, v->data + v->size - n, n);
	iv_resize(v, v->size - n);
	return n;
}

int iv_insert(ivector *v, size_t pos, const void *data, size_t size)
{
	size_t current = v->size;
	/* pos equal to the current size appends. */
	if (pos > current) return -1;
	if (current + size < current) return -1;
	if (iv_resize(v, current + size) != 0) return -1;
	if (size == 0) return 0;
	/* The tail is shifted only after the resize, because growing can move data to a new block. */
	memmove(v->data + pos + size, v->data + pos, current - pos);
	if (data != NULL) memcpy(v->data + pos, data, size);
	return 0;
}

int iv_erase(ivector *v, size_t pos, size_t size)
{
	size_t current = v->size;
	size_t n;
	/* A pos past the end or a size of 0 is not an error, and 0 is returned. */
	if (pos >= current || size == 0) return 0;
	/* Clamps the count to the bytes after pos: with size 10, pos 7 and a request of 5, only 3
	   bytes are removed. */
	n = size < current - pos ? size : current - pos;
	memmove(v->data + pos, v->data + pos + n, current - pos - n);
	return iv_resize(v, current - n);
}

/*---------------------------------------------------------------------*/
/* node pool                                                            */
/*---------------------------------------------------------------------*/
static void imnode_refresh(imnode_pool *mnode)
{
	/* Recomputes the typed pointers from the vectors; this must follow any vector resize, because
	   iv_capacity moves data to a new block. */
	mnode->mprev = (ilong *)mnode->vprev.data;
	mnode->mnext = (ilong *)mnode->vnext.data;
	mnode->muser = (uintptr_t *)mnode->vuser.data;
	mnode->mmemory = (char **)mnode->vdata.data;
	mnode->mmode = (ilong *)mnode->vmode.data;
	mnode->mchunks = (char **)mnode->vchunk.data;
}

void imnode_init(imnode_pool *mnode, size_t nodesize, imem_allocator *allocator)
{
	IMEMBASE_ASSERT(mnode != NULL);
	mnode->allocator = allocator;
	iv_init(&mnode->vprev, allocator);
	iv_init(&mnode->vnext, allocator);
	iv_init(&mnode->vuser, allocator);
	iv_init(&mnode->vdata, allocator);
	iv_init(&mnode->vmode, allocator);
	iv_init(&mnode->vchunk, allocator);
	/* Rounds the node size up to a multiple of 8, so 13 becomes 16. */
	mnode->node_size = (nodesize + 7) & ~((size_t)7);
	mnode->node_free = 0;
	mnode->node_used = 0;
	mnode->node_max = 0;
	mnode->grow_limit = 0;
	mnode->chunk_max = 0;
	mnode->chunk_count = 0;
	/* list_open heads the free list and list_close heads the list of nodes in use; -1 marks an
	   empty list. */
	mnode->list_open = -1;
	mnode->list_close = -1;
	mnode->total_mem = 0;
	imnode_refresh(mnode);
}

void imnode_destroy(imnode_pool *mnode)
{
	ilong i;
	IMEMBASE_ASSERT(mnode != NULL);
	/* The chunks are freed before the vector that holds their pointers. */
	for (i = 0; i < mnode->chunk_count; i++) imem_allocator_free(mnode->allocator, mnode->mchunks[i]);
	iv_destroy(&mnode->vchunk);
	iv_destroy(&mnode->vprev);
	iv_destroy(&mnode->vnext);
	iv_destroy(&mnode->vuser);
	iv_destroy(&mnode->vdata);
	iv_destroy(&mnode->vmode);
	mnode->node_free = 0;
	mnode->node_used = 0;
	mnode->node_max = 0;
	mnode->chunk_max = 0;
	mnode->chunk_count = 0;
	mnode->list_open = -1;
	mnode->list_close = -1;
	mnode->total_mem = 0;
	imnode_refresh(mnode);
}

imnode_pool *imnode_create(size_t nodesize, ilong grow_limit)
{
	imnode_pool *mnode = (imnode_pool *)imem_alloc(sizeof(imnode_pool));
	if (mnode == NULL) return NULL;
	imnode_init(mnode, nodesize, imem_default_allocator);
	mnode->grow_limit = grow_limit;
	return mnode;
}

void imnode_delete(imnode_pool *mnode)
{
	IMEMBASE_ASSERT(mnode);
	imnode_destroy(mnode);
	imem_free(mnode);
}

/* Resizes each per-node array to count entries of 8 bytes. node_max changes only when every resize
   succeeds, and the pointers are refreshed either way because a vector may have moved. */
int imnode_resize(imnode_pool *mnode, ilong count)
{
	size_t bytes;
	int hr = 0;
	if (count < 0 || (iulong)count > ((size_t)-1) / 8) return -1;
	bytes = (size_t)count * 8;
	if (iv_resize(&mnode->vprev, bytes) != 0)
		hr = -1;
	else if (iv_resize(&mnode->vnext, bytes) != 0)
		hr = -2;
	else if (iv_resize(&mnode->vuser, bytes) != 0)
		hr = -3;
	else if (iv_resize(&mnode->vdata, bytes) != 0)
		hr = -5;
	else if (iv_resize(&mnode->vmode, bytes) != 0)
		hr = -6;
	imnode_refresh(mnode);
	if (hr != 0) return hr;
	mnode->node_max = count;
	return 0;
}

/* Adds one chunk of nodes to the free list; 0 or -1 (pool unchanged). */
static int imnode_grow(imnode_pool *mnode)
{
	/* Grows by the current node count, starting at 8, capped by grow_limit when it is positive and
	   by 4096, giving 8, 16, 32 and so on up to 4096 per chunk. */
	ilong old = mnode->node_max;
	ilong n = old > 0 ? old : 8;
	ilong i;
	size_t chunk_size;
	char *chunk, *start;

	if (mnode->grow_limit > 0 && mnode->grow_limit < n) n = mnode->grow_limit;
	if (n > 4096) n = 4096;
	/* Rejects a node count whose chunk size would overflow size_t. */
	if (mnode->node_size > 0 && (size_t)n > (((size_t)-1) - 16) / mnode->node_size) return -1;
	if (imnode_resize(mnode, old + n) != 0) return -1;

	/* The table of chunk pointers doubles from 16; if that fails, the node arrays go back to the
	   old count. */
	if (mnode->chunk_count >= mnode->chunk_max) {
		ilong newmax = mnode->chunk_max > 0 ? mnode->chunk_max * 2 : 16;
		if (iv_resize(&mnode->vchunk, (size_t)newmax * sizeof(char *)) != 0) {
			imnode_resize(mnode, old);
			return -1;
		}
		mnode->chunk_max = newmax;
		imnode_refresh(mnode);
	}

	/* 16 extra bytes let the first node start on a 16-byte boundary inside the chunk. */
	chunk_size = (size_t)n * mnode->node_size + 16;
	chunk = (char *)imem_allocator_alloc(mnode->allocator, chunk_size);
	if (chunk == NULL) {
		imnode_resize(mnode, old);
		return -1;
	}
	mnode->mchunks[mnode->chunk_count++] = chunk;
	mnode->total_mem += (ilong)chunk_size;

	/* For a chunk address ending in 0x8 the offset is 8; an address that is already aligned gets
	   offset 0. */
	start = chunk + ((16 - ((uintptr_t)chunk & 15)) & 15);
	/* Nodes are linked in reverse, so the lowest new index ends up at the head of the free list
	   and is handed out first. */
	for (i = n - 1; i >= 0; i--) {
		ilong index = old + i;
		mnode->mmemory[index] = start + (size_t)i * mnode->node_size;
		mnode->mmode[index] = 0;
		mnode->muser[index] = 0;
		mnode->mprev[index] = -1;
		mnode->mnext[index] = mnode->list_open;
		if (mnode->list_open >= 0) mnode->mprev[mnode->list_open] = index;
		mnode->list_open = index;
		mnode->node_free++;
	}
	return 0;
}

/* Returns -2 when growing fails and -3 when no free node is left. Otherwise it moves the head of
   the free list to the head of the used list, so walking from imnode_head visits the newest nodes
   first. */
ilong imnode_new(imnode_pool *mnode)
{
	ilong index, next;
	IMEMBASE_ASSERT(mnode);
	if (mnode->list_open < 0) {
		if (imnode_grow(mnode) != 0) return -2;
	}
	if (mnode->list_open < 0 || mnode->node_free <= 0) return -3;

	index = mnode->list_open;
	next = mnode->mnext[index];
	mnode->list_open = next;
	if (next >= 0) mnode->mprev[next] = -1;

	mnode->mprev[index] = -1;
	mnode->mnext[index] = mnode->list_close;
	if (mnode->list_close >= 0) mnode->mprev[mnode->list_close] = index;
	mnode->list_close = index;
	mnode->mmode[index] = 1;
	mnode->node_free--;
	mnode->node_used++;
	return index;
}

/* Unlinks the node from the doubly linked used list and pushes it onto the free list; its memory
   stays in the pool for reuse, and chunks are released only by imnode_destroy. */
void imnode_del(imnode_pool *mnode, ilong index)
{
	ilong next, prev;
	IMEMBASE_ASSERT(mnode);
	IMEMBASE_ASSERT((index >= 0) && (index < mnode->node_max));
	IMEMBASE_ASSERT(IMNODE_MODE(mnode, index) != 0);

	next = mnode->mnext[index];
	prev = mnode->mprev[index];
	if (next >= 0) mnode->mprev[next] = prev;
	/* A node with no predecessor is the head of the used list, so the head moves on to its
	   successor. */
	if (prev >= 0)
		mnode->mnext[prev] = next;
	else
		mnode->list_close = next;

	mnode->mprev[index] = -1;
	mnode->mnext[index] = mnode->list_open;
	if (mnode->list_open >= 0) mnode->mprev[mnode->list_open] = index;
	mnode->list_open = index;
	mnode->mmode[index] = 0;
	mnode->node_free++;
	mnode->node_used--;
}

/* Iteration starts here and follows imnode_next until it returns -1. */
ilong imnode_head(const imnode_pool *mnode) { return mnode != NULL ? mnode->list_close : -1; }

/* index is not checked against node_max. */
ilong imnode_next(const imnode_pool *mnode, ilong index) { return mnode != NULL ? mnode->mnext[index] : -1; }

ilong imnode_prev(const imnode_pool *mnode, ilong index) { return mnode != NULL ? mnode->mprev[index] : -1; }

/* Chunks are never moved or freed before imnode_destroy, so the address stays valid while the pool
   exists, even after growth. */
void *imnode_memory(const imnode_pool *mnode, ilong index) { return mnode->mmemory[index]; }

void *imnode_data(const imnode_pool *mnode, ilong index) { return imnode_memory(mnode, index); }
