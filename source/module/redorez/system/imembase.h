/* Allocator hooks, growable byte vector and the index-addressed node pool:
 * the bottom layer every container of the library gets its memory from;
 * on them the pointer array, byte string, block allocator, hashes, AVL
 * tree and hash tables. */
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
	ivector vprev; /* previous index on the node's list */
	ivector vnext; /* next index on the node's list */
	ivector vuser; /* user word, kept across del/new */
	ivector vdata; /* node memory address */
	ivector vmode; /* 1 in use, 0 free */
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
	ivector vchunk; /* every chunk ever allocated for nodes */
	char **mchunks;
	ilong chunk_max; /* chunk table capacity in entries */
	ilong chunk_count;
	ilong list_open; /* free head */
	ilong list_close; /* in-use head */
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

/*---------------------------------------------------------------------*/
/* pointer array (defined in icontainer.c)                              */
/*---------------------------------------------------------------------*/
/* A growable array of pointers. The destructor, when set, runs on every
 * item the array discards (remove, replace, delete), never on the items
 * handed back by the pops. */
struct IB_ARRAY {
	ivector vec; /* pointer-sized slots */
	void (*fn_destroy)(void *item);
	size_t size;
	void **items; /* vec's block, refreshed after each change */
};
typedef struct IB_ARRAY ib_array;

ib_array *ib_array_new(void (*destroy_func)(void *));
void ib_array_delete(ib_array *array);
void ib_array_reserve(ib_array *array, size_t new_size);
size_t ib_array_size(const ib_array *array);
void **ib_array_ptr(ib_array *array);
void *ib_array_index(ib_array *array, size_t index);
const void *ib_array_const_index(const ib_array *array, size_t index);
void ib_array_push(ib_array *array, void *item);
void ib_array_push_left(ib_array *array, void *item);
void ib_array_replace(ib_array *array, size_t index, void *item);
void *ib_array_pop(ib_array *array);
void *ib_array_pop_left(ib_array *array);
void *ib_array_pop_at(ib_array *array, size_t index);
void ib_array_remove(ib_array *array, size_t index);
void ib_array_insert_before(ib_array *array, size_t index, void *item);
void ib_array_sort(ib_array *array, int (*compare)(const void *, const void *));
void ib_array_for_each(ib_array *array, void (*iterator)(void *item));
/* first index at or after start whose match(item, user) is 0, else -1 */
ilong ib_array_search(const ib_array *array, int (*match)(const void *item, const void *user),
                      const void *user, ilong start);
/* items sorted ascending by compare(key, item): an equal item's index, else -1 */
ilong ib_array_bsearch(const ib_array *array, int (*compare)(const void *key, const void *item),
                       const void *key);

/*---------------------------------------------------------------------*/
/* byte string (defined in icontainer.c)                                */
/*---------------------------------------------------------------------*/
#define IB_STRING_SSO 14

/* Up to 14 bytes live in the inline buffer, more in a heap block of
 * capacity + 2 bytes; the bytes always end in a NUL. The record points
 * into itself while inline, so it is never copied as a plain struct. */
struct IB_STRING {
	char *ptr;
	int size;
	int capacity;
	char sso[IB_STRING_SSO + 2];
};
typedef struct IB_STRING ib_string;

ib_string *ib_string_new(void);
ib_string *ib_string_new_size(const char *text, int size);
ib_string *ib_string_new_from(const char *text);
void ib_string_delete(ib_string *str);
ib_string *_ib_string_set_capacity(ib_string *str, int capacity);
ib_string *ib_string_reserve(ib_string *str, int n);
ib_string *ib_string_resize(ib_string *str, int newsize);
ib_string *ib_string_assign_size(ib_string *str, const char *text, int size);
ib_string *ib_string_assign(ib_string *str, const char *text);
/* the insertions and erase return NULL (and change nothing) for a
 * position outside the string */
ib_string *ib_string_insert(ib_string *str, int pos, const void *data, int size);
ib_string *ib_string_insert_c(ib_string *str, int pos, char c);
ib_string *ib_string_erase(ib_string *str, int pos, int size);
ib_string *ib_string_append(ib_string *str, const char *text);
ib_string *ib_string_append_size(ib_string *str, const char *text, int size);
ib_string *ib_string_append_c(ib_string *str, char c);
ib_string *ib_string_prepend(ib_string *str, const char *text);
ib_string *ib_string_prepend_size(ib_string *str, const char *text, int size);
ib_string *ib_string_prepend_c(ib_string *str, char c);
/* overwrites from pos without changing the size; a negative pos writes nothing */
ib_string *ib_string_rewrite(ib_string *str, int pos, const char *text);
ib_string *ib_string_rewrite_size(ib_string *str, int pos, const char *text, int size);
int ib_string_compare(const ib_string *a, const ib_string *b);

#define ib_string_ptr(str) ((str)->ptr)
#define ib_string_size(str) ((str)->size)

/*---------------------------------------------------------------------*/
/* fixed-size block allocator (defined in icontainer.c)                 */
/*---------------------------------------------------------------------*/
struct IB_FIXED_ALLOC {
	size_t item_size;
	size_t page_size; /* size of the next page */
	size_t page_limit; /* page_size stops doubling here */
	char *start; /* unused part of the current page */
	char *end;
	void *free_list; /* returned blocks, linked by their first word */
	void *pages; /* every page, linked by its first word */
};
typedef struct IB_FIXED_ALLOC ib_fixed_alloc;

void ib_fixed_init(ib_fixed_alloc *fa, size_t item_size);
void ib_fixed_destroy(ib_fixed_alloc *fa);
/* NULL when no page can be had */
void *ib_fixed_new(ib_fixed_alloc *fa);
void ib_fixed_del(ib_fixed_alloc *fa, void *ptr);

/*---------------------------------------------------------------------*/
/* hashes and compares (defined in icontainer.c)                        */
/*---------------------------------------------------------------------*/
/* Keys are pointer-sized words: a number, or a pointer to the key. */
#define IB_HASH_SEED 0x11223344u

uint64_t ib_hash_uint(const void *key);
uint64_t ib_hash_int(const void *key);
uint64_t ib_hash_murmur(const void *data, size_t size, uint64_t seed);
uint64_t ib_hash_seeded(const void *data, size_t size, uint64_t seed);
uint64_t ib_hash_string(const void *str); /* key is an ib_string */
uint64_t ib_hash_cstr(const void *text); /* key is NUL-terminated text */

int ib_compare_uint(const void *a, const void *b);
int ib_compare_int(const void *a, const void *b);
int ib_compare_string(const void *a, const void *b);
int ib_compare_bytes(const void *a, size_t la, const void *b, size_t lb);
int ib_compare_cstr(const void *a, const void *b);

/*---------------------------------------------------------------------*/
/* AVL tree (defined in iavltree.c)                                     */
/*---------------------------------------------------------------------*/
/* Intrusive: entries embed an ib_avl_node. A node whose parent points to
 * itself is in no tree. */
struct ib_avl_node {
	struct ib_avl_node *left;
	struct ib_avl_node *right;
	struct ib_avl_node *parent;
	int height; /* leaf 1; a missing child counts 0 */
};

struct ib_avl_root {
	struct ib_avl_node *node;
};

#define IB_AVL_NODE_MARK(n) ((n)->parent = (n))
#define IB_AVL_NODE_MARKED(n) ((n)->parent == (n))

struct ib_avl_node *ib_avl_first(struct ib_avl_root *root);
struct ib_avl_node *ib_avl_last(struct ib_avl_root *root);
struct ib_avl_node *ib_avl_next(struct ib_avl_node *node);
struct ib_avl_node *ib_avl_prev(struct ib_avl_node *node);
void ib_avl_replace_node(struct ib_avl_node *victim, struct ib_avl_node *newnode, struct ib_avl_root *root);
/* after node was linked as a leaf at its place */
void ib_avl_insert_rebalance(struct ib_avl_node *node, struct ib_avl_root *root);
void ib_avl_erase_node(struct ib_avl_node *node, struct ib_avl_root *root);
/* Detaches one leaf per call, post-order, without rebalancing; *next
 * starts NULL. NULL once the tree is empty. */
struct ib_avl_node *ib_avl_tear_down(struct ib_avl_root *root, struct ib_avl_node **next);

struct ib_avl_tree {
	struct ib_avl_root root;
	size_t offset; /* of the node inside an entry */
	size_t size; /* of an entry */
	size_t count;
	int (*compare)(const void *a, const void *b);
};
typedef struct ib_avl_tree ib_avl_tree;

void ib_avl_tree_init(ib_avl_tree *tree, int (*compare)(const void *, const void *), size_t size,
                      size_t offset);
void *ib_avl_tree_first(ib_avl_tree *tree);
void *ib_avl_tree_last(ib_avl_tree *tree);
void *ib_avl_tree_next(ib_avl_tree *tree, void *data);
void *ib_avl_tree_prev(ib_avl_tree *tree, void *data);
void *ib_avl_tree_find(ib_avl_tree *tree, const void *data);
void *ib_avl_tree_nearest(ib_avl_tree *tree, const void *data);
/* NULL once added; the entry comparing equal when one is there */
void *ib_avl_tree_add(ib_avl_tree *tree, void *data);
void ib_avl_tree_erase(ib_avl_tree *tree, void *data);
void ib_avl_tree_replace(ib_avl_tree *tree, void *victim, void *newdata);
void ib_avl_tree_clear(ib_avl_tree *tree, void (*destroy)(void *data));

/*---------------------------------------------------------------------*/
/* hash table with AVL-tree buckets (defined in iavltree.c)             */
/*---------------------------------------------------------------------*/
struct ib_hash_link {
	struct ib_hash_link *next;
	struct ib_hash_link *prev;
};

/* Within a bucket, nodes are ordered by hash, then by compare. */
struct ib_hash_node {
	struct ib_avl_node avlnode;
	void *key;
	uint64_t hash; /* filled by the table from key */
};

struct ib_hash_bucket {
	struct ib_hash_link head; /* on the table's non-empty list */
	struct ib_avl_root avlroot;
};

#define IB_HASH_INIT_SIZE 8

/* Points into itself (built-in buckets, list head): never copied. */
struct ib_hash_table {
	size_t count;
	size_t index_size; /* buckets, a power of two */
	size_t index_mask;
	uint64_t (*hash)(const void *key);
	int (*compare)(const void *key1, const void *key2);
	struct ib_hash_link head; /* buckets holding nodes, oldest first */
	struct ib_hash_bucket *index;
	struct ib_hash_bucket init[IB_HASH_INIT_SIZE];
};

void ib_hash_table_init(struct ib_hash_table *ht, uint64_t (*hash)(const void *key),
                        int (*compare)(const void *, const void *));
struct ib_hash_node *ib_hash_table_first(const struct ib_hash_table *ht);
struct ib_hash_node *ib_hash_table_last(const struct ib_hash_table *ht);
struct ib_hash_node *ib_hash_table_next(const struct ib_hash_table *ht, struct ib_hash_node *node);
struct ib_hash_node *ib_hash_table_prev(const struct ib_hash_table *ht, struct ib_hash_node *node);
/* find, track and add read node->key and set node->hash */
struct ib_hash_node *ib_hash_table_find(struct ib_hash_table *ht, struct ib_hash_node *node);
struct ib_avl_node **ib_hash_table_track(struct ib_hash_table *ht, struct ib_hash_node *node,
                                         struct ib_avl_node **parent);
struct ib_hash_node *ib_hash_table_add(struct ib_hash_table *ht, struct ib_hash_node *node);
void ib_hash_table_erase(struct ib_hash_table *ht, struct ib_hash_node *node);
/* node must hold a key equal to the victim's */
void ib_hash_table_replace(struct ib_hash_table *ht, struct ib_hash_node *victim,
                           struct ib_hash_node *newnode);
void ib_hash_table_clear(struct ib_hash_table *ht, void (*destroy)(struct ib_hash_node *node));
/* Moves every node into new_index (NULL: the built-in buckets) of the
 * largest power of two of buckets that fits nbytes; returns the previous
 * heap array for the caller to free, or NULL. */
void *ib_hash_table_swap(struct ib_hash_table *ht, void *new_index, size_t nbytes);

/*---------------------------------------------------------------------*/
/* hash map of pointer-sized keys and values (defined in iavltree.c)    */
/*---------------------------------------------------------------------*/
struct ib_hash_entry {
	struct ib_hash_node node;
	void *value;
};

struct ib_hash_map {
	int inserted; /* the last add created a node */
	int fixed; /* the buckets never grow by themselves */
	void *(*key_copy)(void *key);
	void (*key_free)(void *key);
	void *(*value_copy)(void *value);
	void (*value_free)(void *value);
	ib_fixed_alloc fixed_alloc; /* the nodes */
	struct ib_hash_table ht;
};

#define ib_hash_key(entry) ((entry)->node.key)
#define ib_hash_value(entry) ((entry)->value)

void ib_hash_map_init(struct ib_hash_map *hm, uint64_t (*hash)(const void *),
                      int (*compare)(const void *, const void *));
void ib_hash_map_destroy(struct ib_hash_map *hm);
void ib_hash_map_clear(struct ib_hash_map *hm);
struct ib_hash_entry *ib_hash_map_first(const struct ib_hash_map *hm);
struct ib_hash_entry *ib_hash_map_last(const struct ib_hash_map *hm);
struct ib_hash_entry *ib_hash_map_next(const struct ib_hash_map *hm, struct ib_hash_entry *n);
struct ib_hash_entry *ib_hash_map_prev(const struct ib_hash_map *hm, struct ib_hash_entry *n);
struct ib_hash_entry *ib_hash_map_find(struct ib_hash_map *hm, const void *key);
void *ib_hash_map_get(struct ib_hash_map *hm, const void *key);
void *ib_hash_map_lookup(struct ib_hash_map *hm, const void *key, void *defval);
/* NULL (inserted 0, nothing linked) when no node can be allocated */
struct ib_hash_entry *ib_hash_map_add(struct ib_hash_map *hm, void *key, void *value, int *inserted);
struct ib_hash_entry *ib_hash_map_insert(struct ib_hash_map *hm, void *key, void *value);
void ib_hash_map_reserve(struct ib_hash_map *hm, size_t n);
void ib_hash_map_erase_node(struct ib_hash_map *hm, struct ib_hash_entry *n);
int ib_hash_map_remove(struct ib_hash_map *hm, const void *key);
/* only for maps keyed the matching way: identity hashes, ib_string, text */
struct ib_hash_entry *ib_hash_map_find_uint(struct ib_hash_map *hm, iulong key);
struct ib_hash_entry *ib_hash_map_find_int(struct ib_hash_map *hm, ilong key);
struct ib_hash_entry *ib_hash_map_find_string(struct ib_hash_map *hm, const ib_string *key);
struct ib_hash_entry *ib_hash_map_find_cstr(struct ib_hash_map *hm, const char *key);

#ifdef __cplusplus
}
#endif

#endif
