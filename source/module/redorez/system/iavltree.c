/* Intrusive AVL tree, hash table whose buckets are AVL trees, and the
 * key-value map over it. */
#include "system/imembase.h"
#include "system/iassert.h"

#include <stddef.h>
#include <string.h>

/* Fails with this module's label; #expr takes the expression's text before macros inside it
   expand. */
#define IMEMBASE_ASSERT(expr) ((expr) ? (void)0 : IASSERT_FAIL("redorez/system/imembase", #expr))

/*---------------------------------------------------------------------*/
/* AVL nodes                                                            */
/*---------------------------------------------------------------------*/
#define AVL_HEIGHT(n) ((n) ? (n)->height : 0)
#define AVL_MAX(a, b) ((a) > (b) ? (a) : (b))

/* The leftmost node is the smallest in order; NULL for an empty tree. */
struct ib_avl_node *ib_avl_first(struct ib_avl_root *root)
{
	struct ib_avl_node *node = root->node;
	if (node == NULL) return NULL;
	while (node->left) node = node->left;
	return node;
}

struct ib_avl_node *ib_avl_last(struct ib_avl_root *root)
{
	struct ib_avl_node *node = root->node;
	if (node == NULL) return NULL;
	while (node->right) node = node->right;
	return node;
}

struct ib_avl_node *ib_avl_next(struct ib_avl_node *node)
{
	struct ib_avl_node *last;
	if (node == NULL) return NULL;
	if (node->right) {
		node = node->right;
		while (node->left) node = node->left;
		return node;
	}
	/* With no right subtree, climb until arriving from a left child; that parent is the successor,
	   and reaching past the root means node was the last one. */
	for (;;) {
		last = node;
		node = node->parent;
		if (node == NULL || node->left == last) return node;
	}
}

struct ib_avl_node *ib_avl_prev(struct ib_avl_node *node)
{
	struct ib_avl_node *last;
	if (node == NULL) return NULL;
	if (node->left) {
		node = node->left;
		while (node->right) node = node->right;
		return node;
	}
	for (;;) {
		last = node;
		node = node->parent;
		if (node == NULL || node->right == last) return node;
	}
}

/* Points parent's link (or the root, when parent is NULL) at newnode in oldnode's place; setting
   newnode->parent is left to the caller. */
static void avl_child_replace(struct ib_avl_node *oldnode, struct ib_avl_node *newnode,
                              struct ib_avl_node *parent, struct ib_avl_root *root)
{
	if (parent) {
		if (parent->left == oldnode)
			parent->left = newnode;
		else
			parent->right = newnode;
	} else {
		root->node = newnode;
	}
}

/* A missing child counts as height 0, so a leaf gets 1. */
static void avl_fix_height(struct ib_avl_node *node)
{
	int lh = AVL_HEIGHT(node->left), rh = AVL_HEIGHT(node->right);
	node->height = AVL_MAX(lh, rh) + 1;
}

/* node's right child takes its place and node becomes that child's left child, inheriting the
   child's old left subtree; heights are left stale, so callers fix node first and the returned top
   after, as top's height depends on node's. */
static struct ib_avl_node *avl_rotate_left(struct ib_avl_node *node, struct ib_avl_root *root)
{
	struct ib_avl_node *right = node->right, *parent = node->parent;
	node->right = right->left;
	if (right->left) right->left->parent = node;
	right->left = node;
	right->parent = parent;
	avl_child_replace(node, right, parent, root);
	node->parent = right;
	return right;
}

static struct ib_avl_node *avl_rotate_right(struct ib_avl_node *node, struct ib_avl_root *root)
{
	struct ib_avl_node *left = node->left, *parent = node->parent;
	node->left = left->right;
	if (left->right) left->right->parent = node;
	left->right = node;
	left->parent = parent;
	avl_child_replace(node, left, parent, root);
	node->parent = left;
	return left;
}

/* node is left-heavy by two: returns the new root of its subtree */
static struct ib_avl_node *avl_fix_left(struct ib_avl_node *node, struct ib_avl_root *root)
{
	struct ib_avl_node *left = node->left, *top;
	/* Left-right case: when the left child leans right, rotating it left first makes a left-left
	   shape that one right rotation evens out; e.g. heights 2 on the left and 0 on the right, with
	   the child's right at 1 and its left at 0, take both rotations. */
	if (AVL_HEIGHT(left->right) > AVL_HEIGHT(left->left)) {
		top = avl_rotate_left(left, root);
		avl_fix_height(left);
		avl_fix_height(top);
	}
	top = avl_rotate_right(node, root);
	/* node now sits below top, so its height must be fixed before top's. */
	avl_fix_height(node);
	avl_fix_height(top);
	return top;
}

static struct ib_avl_node *avl_fix_right(struct ib_avl_node *node, struct ib_avl_root *root)
{
	struct ib_avl_node *right = node->right, *top;
	if (AVL_HEIGHT(right->left) > AVL_HEIGHT(right->right)) {
		top = avl_rotate_right(right, root);
		avl_fix_height(right);
		avl_fix_height(top);
	}
	top = avl_rotate_left(node, root);
	avl_fix_height(node);
	avl_fix_height(top);
	return top;
}

/* Expects node freshly linked as a leaf (left and right NULL, parent set); walks toward the root
   recomputing heights and stops at the first ancestor whose height did not change, since nothing
   above it can change either. */
void ib_avl_insert_rebalance(struct ib_avl_node *node, struct ib_avl_root *root)
{
	node->height = 1;
	for (node = node->parent; node; node = node->parent) {
		int lh = AVL_HEIGHT(node->left), rh = AVL_HEIGHT(node->right);
		int height = AVL_MAX(lh, rh) + 1;
		int diff = lh - rh;
		if (node->height == height) break;
		node->height = height;
		/* An ancestor two levels off balance is rotated, and the walk goes on from the parent of
		   the subtree's new top. */
		if (diff <= -2)
			node = avl_fix_right(node, root);
		else if (diff >= 2)
			node = avl_fix_left(node, root);
	}
}

static void avl_erase_rebalance(struct ib_avl_node *node, struct ib_avl_root *root)
{
	while (node) {
		int lh = AVL_HEIGHT(node->left), rh = AVL_HEIGHT(node->right);
		int height = AVL_MAX(lh, rh) + 1;
		int diff = lh - rh;
		/* Unlike insertion, a rotation here can leave the subtree shorter, so after a fix the walk
		   goes on upward; it stops only at a balanced node whose height held. */
		if (diff >= 2)
			node = avl_fix_left(node, root);
		else if (diff <= -2)
			node = avl_fix_right(node, root);
		else if (node->height == height)
			break;
		else
			node->height = height;
		node = node->parent;
	}
}

/* newnode takes victim's parent link, children and height; no comparison is made, so order holds
   only when newnode sorts where victim did; victim's own fields are not cleared. */
void ib_avl_replace_node(struct ib_avl_node *victim, struct ib_avl_node *newnode, struct ib_avl_root *root)
{
	struct ib_avl_node *parent = victim->parent;
	avl_child_replace(victim, newnode, parent, root);
	if (victim->left) victim->left->parent = newnode;
	if (victim->right) victim->right->parent = newnode;
	newnode->left = victim->left;
	newnode->right = victim->right;
	newnode->parent = parent;
	newnode->height = victim->height;
}

void ib_avl_erase_node(struct ib_avl_node *node, struct ib_avl_root *root)
{
	struct ib_avl_node *child, *parent;
	/* With two children, node's in-order successor (leftmost of its right subtree, so without a
	   left child) is unlinked from its place and then put where node was. */
	if (node->left && node->right) {
		/* the in-order successor leaves its place and takes node's */
		struct ib_avl_node *old = node;
		node = node->right;
		while (node->left) node = node->left;
		child = node->right;
		parent = node->parent;
		if (child) child->parent = parent;
		avl_child_replace(node, child, parent, root);
		/* When the successor was the removed node's own right child, its old parent is the node
		   being removed, so rebalancing starts at the successor in its new place. */
		if (node->parent == old) parent = node;
		node->left = old->left;
		node->right = old->right;
		node->parent = old->parent;
		node->height = old->height;
		avl_child_replace(old, node, old->parent, root);
		old->left->parent = node;
		/* old->right may be NULL here: the successor was that child, and its own right child,
		   possibly none, took its slot. */
		if (old->right) old->right->parent = node;
	} else {
		child = node->left ? node->left : node->right;
		parent = node->parent;
		avl_child_replace(node, child, parent, root);
		if (child) child->parent = parent;
	}
	/* parent is the lowest node whose subtree lost a level. */
	if (parent) avl_erase_rebalance(parent, root);
}

/* Destructive post-order walk for emptying a tree without rebalancing: each call descends from
   *next (the root on the first call, with *next NULL) to a leaf, cuts it from its parent, returns
   it and leaves the parent in *next; NULL once the tree is empty. Heights are not updated between
   calls. */
struct ib_avl_node *ib_avl_tear_down(struct ib_avl_root *root, struct ib_avl_node **next)
{
	struct ib_avl_node *node = *next ? *next : root->node;
	struct ib_avl_node *parent;
	if (node == NULL) return NULL;
	while (node->left || node->right) node = node->left ? node->left : node->right;
	parent = node->parent;
	if (parent) {
		if (parent->left == node)
			parent->left = NULL;
		else
			parent->right = NULL;
	} else {
		root->node = NULL;
	}
	*next = parent;
	/* Marked nodes are skipped by ib_avl_tree_erase and ib_hash_table_erase. */
	IB_AVL_NODE_MARK(node);
	return node;
}

/*---------------------------------------------------------------------*/
/* AVL tree of entries                                                  */
/*---------------------------------------------------------------------*/
#define AVL_ENTRY(tree, node) ((void *)((char *)(node) - (tree)->offset))
/* offset is where the ib_avl_node lies inside each entry: AVL_ENTRY subtracts it to get from a
   node to its entry, AVL_NODE adds it. */
#define AVL_NODE(tree, data) ((struct ib_avl_node *)((char *)(data) + (tree)->offset))

/* compare is called as compare(probe, entry): negative descends left, positive right, zero is a
   match. */
void ib_avl_tree_init(ib_avl_tree *tree, int (*compare)(const void *, const void *), size_t size,
                      size_t offset)
{
	tree->root.node = NULL;
	tree->offset = offset;
	tree->size = size;
	tree->count = 0;
	tree->compare = compare;
}

void *ib_avl_tree_first(ib_avl_tree *tree)
{
	struct ib_avl_node *node = ib_avl_first(&tree->root);
	return node ? AVL_ENTRY(tree, node) : NULL;
}

void *ib_avl_tree_last(ib_avl_tree *tree)
{
	struct ib_avl_node *node = ib_avl_last(&tree->root);
	return node ? AVL_ENTRY(tree, node) : NULL;
}

void *ib_avl_tree_next(ib_avl_tree *tree, void *data)
{
	struct ib_avl_node *node;
	if (data == NULL) return NULL;
	node = ib_avl_next(AVL_NODE(tree, data));
	return node ? AVL_ENTRY(tree, node) : NULL;
}

void *ib_avl_tree_prev(ib_avl_tree *tree, void *data)
{
	struct ib_avl_node *node;
	if (data == NULL) return NULL;
	node = ib_avl_prev(AVL_NODE(tree, data));
	return node ? AVL_ENTRY(tree, node) : NULL;
}

void *ib_avl_tree_find(ib_avl_tree *tree, const void *data)
{
	struct ib_avl_node *node = tree->root.node;
	while (node) {
		void *entry = AVL_ENTRY(tree, node);
		int c = tree->compare(data, entry);
		if (c == 0) return entry;
		node = c < 0 ? node->left : node->right;
	}
	return NULL;
}

/* Returns the last entry the descent reached, beside where the probe would fall; it may sort below
   or above the probe, and an equal entry is passed on the right. NULL for an empty tree. */
void *ib_avl_tree_nearest(ib_avl_tree *tree, const void *data)
{
	struct ib_avl_node *node = tree->root.node, *last = NULL;
	while (node) {
		last = node;
		node = tree->compare(data, AVL_ENTRY(tree, node)) < 0 ? node->left : node->right;
	}
	return last ? AVL_ENTRY(tree, last) : NULL;
}

/* On a duplicate the existing entry is returned and data is neither linked nor counted; NULL means
   data was linked. */
void *ib_avl_tree_add(ib_avl_tree *tree, void *data)
{
	struct ib_avl_node **link = &tree->root.node, *parent = NULL;
	struct ib_avl_node *node = AVL_NODE(tree, data);
	while (*link) {
		void *entry;
		int c;
		parent = *link;
		entry = AVL_ENTRY(tree, parent);
		c = tree->compare(data, entry);
		if (c == 0) return entry;
		link = c < 0 ? &parent->left : &parent->right;
	}
	node->left = NULL;
	node->right = NULL;
	node->parent = parent;
	*link = node;
	ib_avl_insert_rebalance(node, &tree->root);
	tree->count++;
	return NULL;
}

/* An entry already marked (erased, replaced or torn down) is ignored, so a second erase of it does
   nothing. */
void ib_avl_tree_erase(ib_avl_tree *tree, void *data)
{
	struct ib_avl_node *node = AVL_NODE(tree, data);
	if (IB_AVL_NODE_MARKED(node)) return;
	ib_avl_erase_node(node, &tree->root);
	IB_AVL_NODE_MARK(node);
	tree->count--;
}

/* The count is unchanged; victim is marked, so a later erase of it does nothing. */
void ib_avl_tree_replace(ib_avl_tree *tree, void *victim, void *newdata)
{
	struct ib_avl_node *vnode = AVL_NODE(tree, victim);
	ib_avl_replace_node(vnode, AVL_NODE(tree, newdata), &tree->root);
	IB_AVL_NODE_MARK(vnode);
}

/* Each pass removes the current root with full rebalancing, and destroy runs only after the entry
   is unlinked, so it may free it. */
void ib_avl_tree_clear(ib_avl_tree *tree, void (*destroy)(void *data))
{
	while (tree->root.node) {
		void *entry = AVL_ENTRY(tree, tree->root.node);
		ib_avl_tree_erase(tree, entry);
		if (destroy) destroy(entry);
	}
}

/*---------------------------------------------------------------------*/
/* hash table                                                           */
/*---------------------------------------------------------------------*/
#define HT_NODE(avl) ((struct ib_hash_node *)((char *)(avl)-offsetof(struct ib_hash_node, avlnode)))
/* Container-of steps: from an embedded AVL node back to its hash node, and from a bucket's list
   link back to its bucket. */
#define HT_BUCKET(link) ((struct ib_hash_bucket *)((char *)(link)-offsetof(struct ib_hash_bucket, head)))

/* Circular doubly linked list: a link pointing at itself is an empty list or an unlinked bucket. */
static void ht_link_init(struct ib_hash_link *l)
{
	l->next = l;
	l->prev = l;
}

static void ht_link_add_tail(struct ib_hash_link *l, struct ib_hash_link *head)
{
	l->prev = head->prev;
	l->next = head;
	head->prev->next = l;
	head->prev = l;
}

static void ht_link_del(struct ib_hash_link *l)
{
	l->prev->next = l->next;
	l->next->prev = l->prev;
	ht_link_init(l);
}

static void ht_reset_buckets(struct ib_hash_bucket *index, size_t size)
{
	size_t i;
	for (i = 0; i < size; i++) {
		ht_link_init(&index[i].head);
		index[i].avlroot.node = NULL;
	}
}

/* Starts on the embedded init array of IB_HASH_INIT_SIZE buckets; ht->head chains only the
   non-empty buckets, in the order they became non-empty, which is the iteration order. */
void ib_hash_table_init(struct ib_hash_table *ht, uint64_t (*hash)(const void *key),
                        int (*compare)(const void *, const void *))
{
	ht->count = 0;
	ht->index_size = IB_HASH_INIT_SIZE;
	ht->index_mask = IB_HASH_INIT_SIZE - 1;
	ht->hash = hash;
	ht->compare = compare;
	ht_link_init(&ht->head);
	ht->index = ht->init;
	ht_reset_buckets(ht->init, IB_HASH_INIT_SIZE);
}

/* index_mask is size - 1; with a power-of-two size, as swap makes it, the low bits pick the
   bucket: with 8 buckets, hash 0x1D lands in bucket 5. */
static struct ib_hash_bucket *ht_bucket_of(const struct ib_hash_table *ht, uint64_t hash)
{
	return &ht->index[hash & ht->index_mask];
}

/* Iteration runs bucket by bucket along the head list, and within a bucket by hash, then by
   compare. */
struct ib_hash_node *ib_hash_table_first(const struct ib_hash_table *ht)
{
	if (ht->head.next == &ht->head) return NULL;
	return HT_NODE(ib_avl_first(&HT_BUCKET(ht->head.next)->avlroot));
}

struct ib_hash_node *ib_hash_table_last(const struct ib_hash_table *ht)
{
	if (ht->head.prev == &ht->head) return NULL;
	return HT_NODE(ib_avl_last(&HT_BUCKET(ht->head.prev)->avlroot));
}

struct ib_hash_node *ib_hash_table_next(const struct ib_hash_table *ht, struct ib_hash_node *node)
{
	struct ib_avl_node *avl;
	struct ib_hash_link *link;
	if (node == NULL) return NULL;
	avl = ib_avl_next(&node->avlnode);
	if (avl) return HT_NODE(avl);
	/* This bucket's tree is done: continue at the first node of the next non-empty bucket on the
	   head list, or end when the list wraps to ht->head. */
	link = ht_bucket_of(ht, node->hash)->head.next;
	if (link == &ht->head) return NULL;
	return HT_NODE(ib_avl_first(&HT_BUCKET(link)->avlroot));
}

struct ib_hash_node *ib_hash_table_prev(const struct ib_hash_table *ht, struct ib_hash_node *node)
{
	struct ib_avl_node *avl;
	struct ib_hash_link *link;
	if (node == NULL) return NULL;
	avl = ib_avl_prev(&node->avlnode);
	if (avl) return HT_NODE(avl);
	link = ht_bucket_of(ht, node->hash)->head.prev;
	if (link == &ht->head) return NULL;
	return HT_NODE(ib_avl_last(&HT_BUCKET(link)->avlroot));
}

/* ordering inside a bucket: hash first, compare only on equal hashes */
static int ht_order(const struct ib_hash_table *ht, const struct ib_hash_node *a,
                    const struct ib_hash_node *b)
{
	if (a->hash != b->hash) return a->hash < b->hash ? -1 : 1;
	return ht->compare(a->key, b->key);
}

/* Returns the empty child slot where node would be linked, with *parent its future parent; on an
   equal node it returns NULL and *parent is that node. */
static struct ib_avl_node **ht_track_hashed(struct ib_hash_table *ht, struct ib_hash_node *node,
                                            struct ib_avl_node **parent)
{
	struct ib_avl_node **link = &ht_bucket_of(ht, node->hash)->avlroot.node;
	*parent = NULL;
	while (*link) {
		int c = ht_order(ht, node, HT_NODE(*link));
		if (c == 0) {
			*parent = *link;
			return NULL;
		}
		*parent = *link;
		link = c < 0 ? &(*link)->left : &(*link)->right;
	}
	return link;
}

/* Writes the key's hash into the probe node, then descends by hash first and by compare on equal
   hashes. */
struct ib_hash_node *ib_hash_table_find(struct ib_hash_table *ht, struct ib_hash_node *node)
{
	struct ib_avl_node *avl;
	node->hash = ht->hash(node->key);
	avl = ht_bucket_of(ht, node->hash)->avlroot.node;
	while (avl) {
		int c = ht_order(ht, node, HT_NODE(avl));
		if (c == 0) return HT_NODE(avl);
		avl = c < 0 ? avl->left : avl->right;
	}
	return NULL;
}

struct ib_avl_node **ib_hash_table_track(struct ib_hash_table *ht, struct ib_hash_node *node,
                                         struct ib_avl_node **parent)
{
	node->hash = ht->hash(node->key);
	return ht_track_hashed(ht, node, parent);
}

/* node->hash already set */
static struct ib_hash_node *ht_add_hashed(struct ib_hash_table *ht, struct ib_hash_node *node)
{
	struct ib_hash_bucket *bucket = ht_bucket_of(ht, node->hash);
	struct ib_avl_node *avl = &node->avlnode;
	avl->left = NULL;
	avl->right = NULL;
	if (bucket->avlroot.node == NULL) {
		avl->parent = NULL;
		avl->height = 1;
		bucket->avlroot.node = avl;
		ht_link_add_tail(&bucket->head, &ht->head);
	} else {
		struct ib_avl_node *parent;
		struct ib_avl_node **link = ht_track_hashed(ht, node, &parent);
		if (link == NULL) return HT_NODE(parent);
		avl->parent = parent;
		*link = avl;
		ib_avl_insert_rebalance(avl, &bucket->avlroot);
	}
	ht->count++;
	return NULL;
}

struct ib_hash_node *ib_hash_table_add(struct ib_hash_table *ht, struct ib_hash_node *node)
{
	node->hash = ht->hash(node->key);
	return ht_add_hashed(ht, node);
}

void ib_hash_table_erase(struct ib_hash_table *ht, struct ib_hash_node *node)
{
	struct ib_hash_bucket *bucket;
	if (IB_AVL_NODE_MARKED(&node->avlnode)) return;
	bucket = ht_bucket_of(ht, node->hash);
	ib_avl_erase_node(&node->avlnode, &bucket->avlroot);
	/* An emptied bucket leaves the head list, so iteration never lands on an empty tree. */
	if (bucket->avlroot.node == NULL) ht_link_del(&bucket->head);
	IB_AVL_NODE_MARK(&node->avlnode);
	ht->count--;
}

void ib_hash_table_replace(struct ib_hash_table *ht, struct ib_hash_node *victim,
                           struct ib_hash_node *newnode)
{
	struct ib_hash_bucket *bucket = ht_bucket_of(ht, victim->hash);
	/* Only the hash is copied and nothing is rehashed or compared, so order holds only when
	   newnode's key hashes and sorts as victim's did. */
	newnode->hash = victim->hash;
	ib_avl_replace_node(&victim->avlnode, &newnode->avlnode, &bucket->avlroot);
	IB_AVL_NODE_MARK(&victim->avlnode);
}

void ib_hash_table_clear(struct ib_hash_table *ht, void (*destroy)(struct ib_hash_node *node))
{
	while (ht->head.next != &ht->head) {
		struct ib_hash_bucket *bucket = HT_BUCKET(ht->head.next);
		struct ib_avl_node *next = NULL, *avl;
		/* Tear-down skips rebalancing because the whole bucket is being emptied; destroy gets each
		   node once it is cut off. */
		while ((avl = ib_avl_tear_down(&bucket->avlroot, &next)) != NULL) {
			ht->count--;
			if (destroy) destroy(HT_NODE(avl));
		}
		ht_link_del(&bucket->head);
	}
	ht->count = 0;
}

/* Moves every node into a new bucket array and returns the old one for the caller to free, or NULL
   when the old one was the embedded array. A NULL new_index moves back into the embedded array,
   returning NULL at once if already there. Otherwise the size is the largest power of two whose
   buckets fit in nbytes: room for 100 buckets gives 64. */
void *ib_hash_table_swap(struct ib_hash_table *ht, void *new_index, size_t nbytes)
{
	struct ib_hash_bucket *old_index = ht->index;
	struct ib_hash_link old_head;
	size_t size;
	if (new_index == NULL) {
		if (ht->index == ht->init) return NULL;
		new_index = ht->init;
		size = IB_HASH_INIT_SIZE;
	} else {
		size = 1;
		IMEMBASE_ASSERT(nbytes >= sizeof(struct ib_hash_bucket));
		while (size * 2 * sizeof(struct ib_hash_bucket) <= nbytes) size *= 2;
	}
	/* take the old non-empty list off the table's head */
	ht_link_init(&old_head);
	/* The list's first and last buckets point back at &ht->head, which is reset next, so they are
	   relinked to the stack head old_head first. */
	if (ht->head.next != &ht->head) {
		old_head.next = ht->head.next;
		old_head.prev = ht->head.prev;
		old_head.next->prev = &old_head;
		old_head.prev->next = &old_head;
	}
	ht_link_init(&ht->head);
	ht->index = (struct ib_hash_bucket *)new_index;
	ht->index_size = size;
	ht->index_mask = size - 1;
	ht->count = 0;
	ht_reset_buckets(ht->index, size);
	/* Each old bucket leaves the old list, then its nodes are torn out and re-added by their
	   stored hash, without calling the hash function; ht_add_hashed rebuilds the count. */
	while (old_head.next != &old_head) {
		struct ib_hash_bucket *bucket = HT_BUCKET(old_head.next);
		struct ib_avl_node *next = NULL, *avl;
		ht_link_del(&bucket->head);
		while ((avl = ib_avl_tear_down(&bucket->avlroot, &next)) != NULL) ht_add_hashed(ht, HT_NODE(avl));
	}
	return old_index == ht->init ? NULL : old_index;
}

/*---------------------------------------------------------------------*/
/* hash map                                                             */
/*---------------------------------------------------------------------*/
void ib_hash_map_init(struct ib_hash_map *hm, uint64_t (*hash)(const void *),
                      int (*compare)(const void *, const void *))
{
	hm->inserted = 0;
	hm->fixed = 0;
	hm->key_copy = NULL;
	hm->key_free = NULL;
	hm->value_copy = NULL;
	hm->value_free = NULL;
	ib_fixed_init(&hm->fixed_alloc, sizeof(struct ib_hash_entry));
	ib_hash_table_init(&hm->ht, hash, compare);
}

/* After clearing, swapping back to the embedded array hands back the grown array, if any, to free. */
void ib_hash_map_destroy(struct ib_hash_map *hm)
{
	void *old;
	ib_hash_map_clear(hm);
	old = ib_hash_table_swap(&hm->ht, NULL, 0);
	if (old) imem_free(old);
	ib_fixed_destroy(&hm->fixed_alloc);
}

void ib_hash_map_clear(struct ib_hash_map *hm)
{
	struct ib_hash_entry *n;
	while ((n = ib_hash_map_first(hm)) != NULL) ib_hash_map_erase_node(hm, n);
}

/* A plain cast, which lands on the entry only with node as its first member; NULL stays NULL. */
#define HM_ENTRY(node) ((struct ib_hash_entry *)(node))

struct ib_hash_entry *ib_hash_map_first(const struct ib_hash_map *hm)
{
	return HM_ENTRY(ib_hash_table_first(&hm->ht));
}

struct ib_hash_entry *ib_hash_map_last(const struct ib_hash_map *hm)
{
	return HM_ENTRY(ib_hash_table_last(&hm->ht));
}

struct ib_hash_entry *ib_hash_map_next(const struct ib_hash_map *hm, struct ib_hash_entry *n)
{
	return HM_ENTRY(ib_hash_table_next(&hm->ht, n ? &n->node : NULL));
}

struct ib_hash_entry *ib_hash_map_prev(const struct ib_hash_map *hm, struct ib_hash_entry *n)
{
	return HM_ENTRY(ib_hash_table_prev(&hm->ht, n ? &n->node : NULL));
}

/* Only key is set on the stack probe; ib_hash_table_find fills in its hash. */
struct ib_hash_entry *ib_hash_map_find(struct ib_hash_map *hm, const void *key)
{
	struct ib_hash_node dummy;
	dummy.key = (void *)key;
	return HM_ENTRY(ib_hash_table_find(&hm->ht, &dummy));
}

void *ib_hash_map_get(struct ib_hash_map *hm, const void *key)
{
	/* NULL for a missing key and for a stored NULL value alike; ib_hash_map_lookup tells them
	   apart with defval. */
	struct ib_hash_entry *n = ib_hash_map_find(hm, key);
	return n ? n->value : NULL;
}

void *ib_hash_map_lookup(struct ib_hash_map *hm, const void *key, void *defval)
{
	struct ib_hash_entry *n = ib_hash_map_find(hm, key);
	return n ? n->value : defval;
}

/* buckets for n nodes: at least n * 6 / 4 */
static void hm_grow(struct ib_hash_map *hm, size_t n)
{
	size_t need = n * 6 / 4, size = hm->ht.index_size;
	void *index, *old;
	if (hm->fixed || size >= need) return;
	while (size < need) size *= 2;
	index = imem_alloc(size * sizeof(struct ib_hash_bucket));
	old = ib_hash_table_swap(&hm->ht, index, index ? size * sizeof(struct ib_hash_bucket) : 0);
	if (old) imem_free(old);
}

/* An existing key's entry comes back unchanged, its value not replaced, with *inserted 0; NULL
   when the entry allocator fails. A new entry stores key and value through the copy hooks when
   set, and the table grows after the insert. */
struct ib_hash_entry *ib_hash_map_add(struct ib_hash_map *hm, void *key, void *value, int *inserted)
{
	struct ib_hash_entry *n = ib_hash_map_find(hm, key);
	uint64_t hash;
	hm->inserted = 0;
	if (inserted) *inserted = 0;
	if (n != NULL) return n;
	n = (struct ib_hash_entry *)ib_fixed_new(&hm->fixed_alloc);
	if (n == NULL) return NULL;
	hash = hm->ht.hash(key);
	n->node.key = hm->key_copy ? hm->key_copy(key) : key;
	n->node.hash = hash;
	n->value = hm->value_copy ? hm->value_copy(value) : value;
	ht_add_hashed(&hm->ht, &n->node);
	hm->inserted = 1;
	if (inserted) *inserted = 1;
	hm_grow(hm, hm->ht.count);
	return n;
}

struct ib_hash_entry *ib_hash_map_insert(struct ib_hash_map *hm, void *key, void *value)
{
	return ib_hash_map_add(hm, key, value, NULL);
}

void ib_hash_map_reserve(struct ib_hash_map *hm, size_t n) { hm_grow(hm, n); }

void ib_hash_map_erase_node(struct ib_hash_map *hm, struct ib_hash_entry *n)
{
	ib_hash_table_erase(&hm->ht, &n->node);
	/* The free hooks run after the entry is unlinked, then the entry goes back to the fixed
	   allocator. */
	if (hm->key_free) hm->key_free(n->node.key);
	if (hm->value_free) hm->value_free(n->value);
	ib_fixed_del(&hm->fixed_alloc, n);
}

int ib_hash_map_remove(struct ib_hash_map *hm, const void *key)
{
	struct ib_hash_entry *n = ib_hash_map_find(hm, key);
	/* -1 for a missing key, 0 once the entry is removed. */
	if (n == NULL) return -1;
	ib_hash_map_erase_node(hm, n);
	return 0;
}

/* descent for a known hash with a fixed compare */
static struct ib_hash_entry *hm_find_with(struct ib_hash_map *hm, const void *key, uint64_t hash,
                                          int (*compare)(const void *, const void *))
{
	struct ib_avl_node *avl = ht_bucket_of(&hm->ht, hash)->avlroot.node;
	while (avl) {
		struct ib_hash_node *node = HT_NODE(avl);
		int c = hash != node->hash ? (hash < node->hash ? -1 : 1) : compare(key, node->key);
		if (c == 0) return HM_ENTRY(node);
		avl = c < 0 ? avl->left : avl->right;
	}
	return NULL;
}

struct ib_hash_entry *ib_hash_map_find_uint(struct ib_hash_map *hm, iulong key)
{
	/* The integer itself travels as the key pointer. */
	const void *k = (const void *)(uintptr_t)key;
	return hm_find_with(hm, k, ib_hash_uint(k), ib_compare_uint);
}

struct ib_hash_entry *ib_hash_map_find_int(struct ib_hash_map *hm, ilong key)
{
	const void *k = (const void *)(intptr_t)key;
	return hm_find_with(hm, k, ib_hash_int(k), ib_compare_int);
}

struct ib_hash_entry *ib_hash_map_find_string(struct ib_hash_map *hm, const ib_string *key)
{
	return hm_find_with(hm, key, ib_hash_string(key), ib_compare_string);
}

struct ib_hash_entry *ib_hash_map_find_cstr(struct ib_hash_map *hm, const char *key)
{
	return hm_find_with(hm, key, ib_hash_cstr(key), ib_compare_cstr);
}
