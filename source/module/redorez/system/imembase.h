/* Allocator hooks, growable byte vector and the index-addressed node pool:
 * the bottom layer every container of the library gets its memory from. */
#ifndef REDOREZ_IMEMBASE_H
#define REDOREZ_IMEMBASE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef long ilong;
typedef unsigned long iulong;

/*---------------------------------------------------------------------*/
/* allocator                                                            */
/*---------------------------------------------------------------------*/
struct IALLOCATOR {
	void *(*alloc)(struct IALLOCATOR *, size_t);
	void (*free)(struct IALLOCATOR *, void *);
	void *(*realloc)(struct IALLOCATOR *, void *, size_t);
	void *udata;
};
typedef struct IALLOCATOR imem_allocator;

extern imem_allocator *imem_default_allocator;
extern void *(*imem_alloc_hook)(size_t size);
extern void (*imem_free_hook)(void *ptr);
extern void *(*imem_realloc_hook)(void *ptr, size_t size);

void *imem_allocator_alloc(imem_allocator *allocator, size_t size);
void imem_allocator_free(imem_allocator *allocator, void *ptr);
void *imem_allocator_realloc(imem_allocator *allocator, void *ptr, size_t size);

void *imem_alloc(size_t size);
void *imem_realloc(void *ptr, size_t size);
void imem_free(void *ptr);

/*---------------------------------------------------------------------*/
/* byte vector                                                          */
/*---------------------------------------------------------------------*/
struct IVECTOR {
	unsigned char *data;
	size_t size;
	size_t capacity;
	imem_allocator *allocator;
};
typedef struct IVECTOR ivector;

void iv_init(ivector *v, imem_allocator *allocator);
void iv_destroy(ivector *v);
ivector *iv_new(void);
void iv_delete(ivector *v);

int iv_capacity(ivector *v, size_t newcap);
int iv_resize(ivector *v, size_t newsize);
int iv_reserve(ivector *v, size_t n);
int iv_push(ivector *v, const void *data, size_t size);
size_t iv_pop(ivector *v, void *data, size_t size);
int iv_insert(ivector *v, size_t pos, const void *data, size_t size);
int iv_erase(ivector *v, size_t pos, size_t size);

#define iv_size(v) ((v)->size)
#define iv_data(v) ((v)->data)
#define iv_entry(v, type) ((type *)iv_data(v))
#define iv_obj_index(v, type, index) (iv_entry(v, type)[index])

/*---------------------------------------------------------------------*/
/* node pool                                                            */
/*---------------------------------------------------------------------*/
struct IMEMNODE {
	imem_allocator *allocator;
	ivector vprev;          /* previous index on the node's list */
	ivector vnext;          /* next index on the node's list */
	ivector vuser;          /* user word, kept across del/new */
	ivector vdata;          /* node memory address */
	ivector vmode;          /* 1 in use, 0 free */
	ilong *mprev;
	ilong *mnext;
	uintptr_t *muser;
	char **mmemory;
	ilong *mmode;
	ilong node_free;
	ilong node_used;
	ilong node_max;
	ilong grow_limit;
	size_t node_size;
	ivector vchunk;         /* every chunk ever allocated for nodes */
	char **mchunks;
	ilong chunk_max;        /* chunk table capacity in entries */
	ilong chunk_count;
	ilong list_open;        /* free head */
	ilong list_close;       /* in-use head */
	ilong total_mem;
};
typedef struct IMEMNODE imnode_pool;

#define IMNODE_NODE(mnode, i) ((mnode)->muser[i])
#define IMNODE_PREV(mnode, i) ((mnode)->mprev[i])
#define IMNODE_NEXT(mnode, i) ((mnode)->mnext[i])
#define IMNODE_DATA(mnode, i) ((mnode)->mmemory[i])
#define IMNODE_MODE(mnode, i) ((mnode)->mmode[i])

void imnode_init(imnode_pool *mnode, size_t nodesize, imem_allocator *allocator);
void imnode_destroy(imnode_pool *mnode);
imnode_pool *imnode_create(size_t nodesize, ilong grow_limit);
void imnode_delete(imnode_pool *mnode);

ilong imnode_new(imnode_pool *mnode);
void imnode_del(imnode_pool *mnode, ilong index);
ilong imnode_head(const imnode_pool *mnode);
ilong imnode_next(const imnode_pool *mnode, ilong index);
ilong imnode_prev(const imnode_pool *mnode, ilong index);
void *imnode_memory(const imnode_pool *mnode, ilong index);
/* same as imnode_memory */
void *imnode_data(const imnode_pool *mnode, ilong index);
int imnode_resize(imnode_pool *mnode, ilong count);

#ifdef __cplusplus
}
#endif

#endif
