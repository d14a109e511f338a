// Radix tree. A node's tag bit for a slot is set exactly when the entry
// there, or some entry below it, carries the tag; a root tag bit is set
// when any entry does. Nodes leave the tree before they are freed and are
// freed only after a grace period, so lock-free readers stay valid.
#include "radix_tree.h"

#include "bitops.h"
#include "compiler.h"
#include "errno.h"
#include "preempt.h"
#include "slab.h"

namespace quarn {

// The largest index a tree of this height can hold. With a shift of 6, height 1 gives 63 and
// height 2 gives 4095; height 0 gives 0, the one index kept in the root itself. Wide heights are
// handled apart because a shift by the full width of the type is undefined.
constexpr unsigned long height_limit(unsigned int height)
{
	unsigned int width = height * RADIX_TREE_MAP_SHIFT;
	if (width >= 32)
		return ~0UL;
	return (1UL << width) - 1;
}

const unsigned long radix_tree_height_limits[RADIX_TREE_MAX_PATH + 1] = {
	height_limit(0), height_limit(1), height_limit(2), height_limit(3),
	height_limit(4), height_limit(5), height_limit(6),
};

// Entries 0 to count - 1 are filled. radix_tree_fill_preload stocks them, and radix_tree_node_get
// takes from the end.
radix_tree_preload_stock radix_tree_preload_pool;

namespace {

kmem_cache *radix_tree_node_cachep;


// One word holds both: gfp flags in the low bits, and one root tag bit per tag above them.
constexpr gfp_t ROOT_FLAGS_MASK = (1u << RADIX_TREE_ROOT_TAG_SHIFT) - 1;

// An item that had this bit set would be taken for a node, so stored pointers must have it clear.
bool is_node_ptr(const void *p) { return reinterpret_cast<uintptr_t>(p) & RADIX_TREE_INDIRECT_PTR; }
radix_tree_node *to_node(const void *p)
{
	return reinterpret_cast<radix_tree_node *>(reinterpret_cast<uintptr_t>(p) & ~uintptr_t(RADIX_TREE_INDIRECT_PTR));
}
void *node_ptr(radix_tree_node *node)
{
	return reinterpret_cast<void *>(reinterpret_cast<uintptr_t>(node) | RADIX_TREE_INDIRECT_PTR);
}
// The low bits hold the height and the bits above them the node's slot number in its parent.
unsigned int node_height(const radix_tree_node *node) { return node->height_and_slot & RADIX_TREE_HEIGHT_MASK; }

gfp_t root_gfp(const radix_tree_head *tree) { return tree->gfp_and_tags & ROOT_FLAGS_MASK; }
bool root_tag_get(const radix_tree_head *tree, unsigned int tag)
{
	return tree->gfp_and_tags & (1u << (tag + RADIX_TREE_ROOT_TAG_SHIFT));
}
void root_tag_set(radix_tree_head *tree, unsigned int tag) { tree->gfp_and_tags |= 1u << (tag + RADIX_TREE_ROOT_TAG_SHIFT); }
void root_tag_clear(radix_tree_head *tree, unsigned int tag)
{
	tree->gfp_and_tags &= ~(1u << (tag + RADIX_TREE_ROOT_TAG_SHIFT));
}
void root_tag_clear_all(radix_tree_head *tree) { tree->gfp_and_tags &= ROOT_FLAGS_MASK; }

bool tag_get(const radix_tree_node *node, unsigned int tag, unsigned int offset)
{
	return test_bit(offset, node->tags[tag]);
}
void tag_set(radix_tree_node *node, unsigned int tag, unsigned int offset) { __set_bit(offset, node->tags[tag]); }
void tag_clear(radix_tree_node *node, unsigned int tag, unsigned int offset) { __clear_bit(offset, node->tags[tag]); }
bool any_tag_set(const radix_tree_node *node, unsigned int tag)
{
	for (unsigned int i = 0; i < RADIX_TREE_TAG_LONGS; i++)
		if (node->tags[tag][i])
			return true;
	return false;
}

// This restrains only the compiler and emits no processor barrier: stores before it stay before
// the stores that make them reachable.
void publish() { __atomic_signal_fence(__ATOMIC_SEQ_CST); }

}  // namespace

// The slab cache runs this when it constructs an object, not at each allocation, so a node must be
// back in this state when it is freed.
void radix_tree_node_init(void *object)
{
	radix_tree_node *node = static_cast<radix_tree_node *>(object);
	*node = radix_tree_node{};
	INIT_LIST_HEAD(&node->owner_link);
}

namespace {

kmem_cache *node_cache()
{
	// Creates the cache on first use, so a tree can be filled before any explicit setup.
	// SLAB_PANIC means that a failed creation does not return.
	if (!radix_tree_node_cachep)
		radix_tree_cache_setup();
	return radix_tree_node_cachep;
}

}  // namespace

radix_tree_node *radix_tree_node_get(const radix_tree_head *tree)
{
	gfp_t gfp = root_gfp(tree);
	radix_tree_node *node = nullptr;

	// The stock is meant for trees whose own flags forbid sleeping. Interrupt context leaves it
	// alone, so a task's preloaded nodes are not taken from under it.
	if (!(gfp & __GFP_WAIT) && !in_interrupt()) {
		auto &pool = radix_tree_preload_pool;
		if (pool.count) {
			node = pool.nodes[pool.count - 1];
			pool.nodes[--pool.count] = nullptr;
		}
	}
	// __GFP_ZERO is dropped because zeroing would wipe the list head the constructor set up.
	if (!node)
		node = static_cast<radix_tree_node *>(kmem_cache_alloc(node_cache(), gfp & ~__GFP_ZERO));
	return node;
}

// Only the fields a shrink may leave behind need clearing: the cache
// holds zeroed nodes.
void radix_tree_node_free_rcu(rcu_head *head)
{
	radix_tree_node *node = container_of(head, &radix_tree_node::rcu);
	for (unsigned int tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
		tag_clear(node, tag, 0);
	// This waits for the grace period because a reader may still be following slot 0 of a node
	// that a shrink removed. height_and_slot can stay stale: both places that link a new node
	// write it.
	node->slots[0] = nullptr;
	node->count = 0;
	node->parent = nullptr;
	kmem_cache_free(radix_tree_node_cachep, node);
}

namespace {

void node_free(radix_tree_node *node) { call_rcu(&node->rcu, radix_tree_node_free_rcu); }

}  // namespace

int radix_tree_fill_preload(gfp_t gfp)
{
	auto &pool = radix_tree_preload_pool;
	while (pool.count < RADIX_TREE_PRELOAD_SIZE) {
		radix_tree_node *node = static_cast<radix_tree_node *>(kmem_cache_alloc(node_cache(), gfp & ~__GFP_ZERO));
		if (!node)
			return -ENOMEM;
		// The allocation may sleep, and the stock can fill up meanwhile, so the count is tested
		// again and a surplus node goes back to the cache. On failure the nodes already stocked
		// are kept.
		if (pool.count < RADIX_TREE_PRELOAD_SIZE)
			pool.nodes[pool.count++] = node;
		else
			kmem_cache_free(radix_tree_node_cachep, node);
	}
	return 0;
}

namespace {

// Adds levels on top until index fits; the old root becomes slot 0.
int grow(radix_tree_head *tree, unsigned long index)
{
	// Callers come here only when index does not fit, so at least one level is added. With a shift
	// of 6, index 100 in a tree of height 0 passes over limit 63 and settles on height 2.
	unsigned int height = tree->height + 1;
	while (index > radix_tree_height_limits[height])
		height++;

	// An empty tree needs only the new height; radix_tree_build_path then creates the nodes along
	// the path.
	if (!tree->root_node) {
		tree->height = height;
		return 0;
	}
	do {
		radix_tree_node *node = radix_tree_node_get(tree);
		if (!node)
			return -ENOMEM;
		// The root tags say whether anything below carries them.
		for (unsigned int tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
			if (root_tag_get(tree, tag))
				tag_set(node, tag, 0);
		unsigned int new_height = tree->height + 1;
		// No slot bits are set because the top node has no parent. They stay right when it is
		// later pushed down, since the old top becomes slot 0.
		node->height_and_slot = new_height;
		node->count = 1;
		node->parent = nullptr;
		void *slot = tree->root_node;
		if (new_height > 1) {
			// Inner slots hold plain node pointers; only the root marks.
			slot = to_node(slot);
			static_cast<radix_tree_node *>(slot)->parent = node;
		}
		node->slots[0] = slot;
		publish();
		// The node is complete before readers can reach it. They take the height from the node,
		// not from tree->height, so the two stores need not appear together. If a later level
		// cannot be allocated, the tree stays valid with the levels added so far.
		tree->root_node = node_ptr(node);
		tree->height = new_height;
	} while (height > tree->height);
	return 0;
}

}  // namespace

// Finds the slot for index and creates the nodes missing on the way. At height 0 the slot is the
// root pointer itself and *nodep is null, so callers must check it before touching the count.
int radix_tree_build_path(radix_tree_head *tree, unsigned long index, radix_tree_node **nodep, void ***slotp)
{
	if (index > radix_tree_height_limits[tree->height]) {
		int err = grow(tree, index);
		if (err)
			return err;
	}

	radix_tree_node *node = nullptr;
	void *slot = is_node_ptr(tree->root_node) ? to_node(tree->root_node) : tree->root_node;
	void **slot_addr = &tree->root_node;
	unsigned int height = tree->height;
	// At height 0 this wraps, but the loop that uses it does not run.
	unsigned int shift = (height - 1) * RADIX_TREE_MAP_SHIFT;
	unsigned int offset = 0;

	while (height > 0) {
		if (!slot) {
			radix_tree_node *child = radix_tree_node_get(tree);
			if (!child)
				return -ENOMEM;
			// Records which parent slot leads here, so that radix_tree_prune_and_shrink can unlink
			// the node without knowing its index.
			child->height_and_slot = height | (offset << RADIX_TREE_HEIGHT_SHIFT);
			child->parent = node;
			publish();
			if (node) {
				node->slots[offset] = child;
				node->count++;
			} else {
				tree->root_node = node_ptr(child);
			}
			slot = child;
		}
		// With a shift of 6 and height 2, index 100 takes slot 1 in the top node and slot 36 in
		// the leaf.
		offset = static_cast<unsigned int>((index >> shift) & RADIX_TREE_MAP_MASK);
		node = static_cast<radix_tree_node *>(slot);
		slot_addr = &node->slots[offset];
		slot = *slot_addr;
		shift -= RADIX_TREE_MAP_SHIFT;
		height--;
	}
	*nodep = node;
	*slotp = slot_addr;
	return 0;
}

// Takes no lock, so a reader running beside writers must be in an RCU read-side section for the
// nodes to stay allocated. *nodep and *slotp are written only when an entry is found; *nodep is
// null for an item held in the root.
void *radix_tree_descend_lookup(const radix_tree_head *tree, unsigned long index, radix_tree_node **nodep,
				void ***slotp)
{
	void *entry;
restart:
	entry = __atomic_load_n(&tree->root_node, __ATOMIC_RELAXED);
	if (!entry)
		return nullptr;
	if (!is_node_ptr(entry)) {
		if (index > 0)
			return nullptr;
		if (nodep)
			*nodep = nullptr;
		if (slotp)
			*slotp = const_cast<void **>(&tree->root_node);
		return entry;
	}

	radix_tree_node *node = to_node(entry);
	// The height comes from the node just read, because tree->height may already describe a
	// different root.
	unsigned int height = node_height(node);
	if (index > radix_tree_height_limits[height])
		return nullptr;
	unsigned int shift = (height - 1) * RADIX_TREE_MAP_SHIFT;
	radix_tree_node *parent;
	void **slot;
	do {
		parent = node;
		slot = &node->slots[(index >> shift) & RADIX_TREE_MAP_MASK];
		entry = *slot;
		if (!entry)
			return nullptr;
		// A marked slot belongs to a top that a shrink replaced after we
		// read the root: the entry now lives elsewhere.
		if (is_node_ptr(entry))
			goto restart;
		// On the last level this is really the item. The cast is harmless, as the loop ends before
		// node is used again.
		node = static_cast<radix_tree_node *>(entry);
		shift -= RADIX_TREE_MAP_SHIFT;
		height--;
	} while (height > 0);

	if (nodep)
		*nodep = parent;
	if (slotp)
		*slotp = slot;
	return entry;
}

namespace {

// Removes top levels while slot 0 is the only one in use, since slot 0 adds nothing to an index.
// With a shift of 6, a tree left with only index 5 drops from height 2 to 1, while one left with
// only index 100 keeps both levels because its top uses slot 1.
bool radix_tree_shrink(radix_tree_head *tree)
{
	bool shrunk = false;
	while (tree->height > 0) {
		radix_tree_node *top = to_node(tree->root_node);
		if (top->count != 1 || !top->slots[0])
			break;
		void *slot = top->slots[0];
		if (tree->height > 1) {
			// The new top must have no parent, or the upward walks over tags and empty nodes would
			// go on into the freed one.
			static_cast<radix_tree_node *>(slot)->parent = nullptr;
			slot = node_ptr(static_cast<radix_tree_node *>(slot));
		}
		tree->root_node = slot;
		tree->height--;
		publish();
		// A reader still holding the old top's slot 0 sees a node mark
		// on an item and retries from the root.
		if (tree->height == 0)
			top->slots[0] = reinterpret_cast<void *>(reinterpret_cast<uintptr_t>(top->slots[0]) |
								 RADIX_TREE_INDIRECT_PTR);
		// Above height 0 the old top needs no mark: its slot 0 still leads to the right subtree,
		// and the node outlives current readers through the grace period.
		node_free(top);
		shrunk = true;
	}
	return shrunk;
}

}  // namespace

// Frees node and then each ancestor that becomes empty. If the walk ends at a top node still in
// use, it tries to lower the tree. Returns true when at least one node was freed, so the caller
// must not use node after that.
bool radix_tree_prune_and_shrink(radix_tree_head *tree, radix_tree_node *node)
{
	bool freed = false;
	do {
		if (node->count) {
			if (node == to_node(tree->root_node))
				freed |= radix_tree_shrink(tree);
			return freed;
		}
		radix_tree_node *parent = node->parent;
		if (parent) {
			parent->slots[node->height_and_slot >> RADIX_TREE_HEIGHT_SHIFT] = nullptr;
			parent->count--;
		} else {
			// The last node is going, so the tree returns to its empty form: no tags, height 0 and
			// a null root.
			root_tag_clear_all(tree);
			tree->height = 0;
			tree->root_node = nullptr;
		}
		node_free(node);
		freed = true;
		node = parent;
	} while (node);
	return freed;
}

void radix_tree_cache_setup()
{
	radix_tree_node_cachep = kmem_cache_create("radix_tree_node", sizeof(radix_tree_node), 0,
						   SLAB_PANIC | SLAB_RECLAIM_ACCOUNT, radix_tree_node_init);
}

int radix_tree_preload(gfp_t gfp) { return radix_tree_fill_preload(gfp); }

// Without __GFP_WAIT this returns 0 and stocks nothing, so success does not promise that a
// following insert finds memory.
int radix_tree_maybe_preload(gfp_t gfp)
{
	if (gfp & __GFP_WAIT)
		return radix_tree_fill_preload(gfp);
	return 0;
}

// Takes no lock, so callers must keep writers apart. item must not be null: it would be counted,
// yet the slot would still look free. An occupied index gives -EEXIST and keeps its entry.
int radix_tree_insert(radix_tree_head *tree, unsigned long index, void *item)
{
	radix_tree_node *node;
	void **slot;
	int err = radix_tree_build_path(tree, index, &node, &slot);
	if (err)
		return err;
	if (*slot)
		return -EEXIST;
	// Whatever the caller wrote into the item has to come before the store that lets readers find
	// it.
	publish();
	*slot = item;
	if (node)
		node->count++;
	return 0;
}

void *radix_tree_lookup(const radix_tree_head *tree, unsigned long index)
{
	return radix_tree_descend_lookup(tree, index, nullptr, nullptr);
}

// The slot may be used to replace an item, but not to store null, because the node's count and
// tags would not follow.
void **radix_tree_lookup_slot(const radix_tree_head *tree, unsigned long index)
{
	void **slot;
	if (!radix_tree_descend_lookup(tree, index, nullptr, &slot))
		return nullptr;
	return slot;
}

// With a non-null item the entry is removed only if it is still that one; null removes whatever is
// there. Returns the removed entry, or null when nothing was removed.
void *radix_tree_delete_item(radix_tree_head *tree, unsigned long index, void *item)
{
	radix_tree_node *node = nullptr;
	void **slot = nullptr;
	void *entry = radix_tree_descend_lookup(tree, index, &node, &slot);
	if (!entry)
		return nullptr;
	if (item && entry != item)
		return nullptr;

	if (!node) {
		root_tag_clear_all(tree);
		tree->root_node = nullptr;
		return entry;
	}

	unsigned int offset = static_cast<unsigned int>(index & RADIX_TREE_MAP_MASK);
	// Tags go first: radix_tree_tag_clear gives up on an empty slot, so clearing the slot earlier
	// would leave stale bits in the ancestors.
	for (unsigned int tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
		if (tag_get(node, tag, offset))
			radix_tree_tag_clear(tree, index, tag);
	node->slots[offset] = nullptr;
	node->count--;
	// This may free node, so the count and slot have to be updated before it.
	radix_tree_prune_and_shrink(tree, node);
	return entry;
}

void *radix_tree_delete(radix_tree_head *tree, unsigned long index) { return radix_tree_delete_item(tree, index, nullptr); }

// Sets the bit at each level on the way down and in the root last. The index must hold an item,
// since bits are set before the leaf slot is known to be filled.
void *radix_tree_tag_set(radix_tree_head *tree, unsigned long index, unsigned int tag)
{
	unsigned int height = tree->height;
	if (index > radix_tree_height_limits[height])
		return nullptr;
	void *slot = is_node_ptr(tree->root_node) ? to_node(tree->root_node) : tree->root_node;
	unsigned int shift = (height - 1) * RADIX_TREE_MAP_SHIFT;

	while (height > 0) {
		radix_tree_node *node = static_cast<radix_tree_node *>(slot);
		unsigned int offset = static_cast<unsigned int>((index >> shift) & RADIX_TREE_MAP_MASK);
		if (!tag_get(node, tag, offset))
			tag_set(node, tag, offset);
		slot = node->slots[offset];
		if (!slot)
			return nullptr;
		shift -= RADIX_TREE_MAP_SHIFT;
		height--;
	}
	if (slot && !root_tag_get(tree, tag))
		root_tag_set(tree, tag);
	return slot;
}

void *radix_tree_tag_clear(radix_tree_head *tree, unsigned long index, unsigned int tag)
{
	unsigned int height = tree->height;
	if (index > radix_tree_height_limits[height])
		return nullptr;

	radix_tree_node *node = nullptr;
	void *slot = is_node_ptr(tree->root_node) ? to_node(tree->root_node) : tree->root_node;
	// Starts one level higher than in the other walks because it is lowered before each use. It is
	// therefore exactly 0 after the leaf, or from the start at height 0.
	unsigned int shift = height * RADIX_TREE_MAP_SHIFT;
	unsigned int offset = 0;

	while (shift) {
		if (!slot)
			return nullptr;
		shift -= RADIX_TREE_MAP_SHIFT;
		offset = static_cast<unsigned int>((index >> shift) & RADIX_TREE_MAP_MASK);
		node = static_cast<radix_tree_node *>(slot);
		slot = node->slots[offset];
	}
	if (!slot)
		return nullptr;

	// Clear upwards while no other entry below keeps the tag.
	while (node) {
		// A bit already clear here means that this leaf or subtree does not count towards the
		// ancestors' bits, so they are right as they are.
		if (!tag_get(node, tag, offset))
			return slot;
		tag_clear(node, tag, offset);
		if (any_tag_set(node, tag))
			return slot;
		// Dropping the lowest digit gives the slot one level up: with a shift of 6, index 100 is
		// slot 36 in the leaf and then slot 1.
		index >>= RADIX_TREE_MAP_SHIFT;
		offset = static_cast<unsigned int>(index & RADIX_TREE_MAP_MASK);
		node = node->parent;
	}
	// Reached when no node keeps the tag, or at once at height 0, where the root bit is the item's
	// only tag.
	if (root_tag_get(tree, tag))
		root_tag_clear(tree, tag);
	return slot;
}

int radix_tree_tag_get(const radix_tree_head *tree, unsigned long index, unsigned int tag)
{
	if (!root_tag_get(tree, tag))
		return 0;
	void *entry = tree->root_node;
	if (!entry)
		return 0;
	if (!is_node_ptr(entry))
		return index == 0;

	radix_tree_node *node = to_node(entry);
	unsigned int height = node_height(node);
	if (index > radix_tree_height_limits[height])
		return 0;
	unsigned int shift = (height - 1) * RADIX_TREE_MAP_SHIFT;
	for (;;) {
		if (!node)
			return 0;
		unsigned int offset = static_cast<unsigned int>((index >> shift) & RADIX_TREE_MAP_MASK);
		if (!tag_get(node, tag, offset))
			return 0;
		// At the leaf the bit belongs to the entry itself; higher up it only says that some entry
		// below has the tag.
		if (height == 1)
			return 1;
		node = static_cast<radix_tree_node *>(node->slots[offset]);
		shift -= RADIX_TREE_MAP_SHIFT;
		height--;
	}
}

int radix_tree_tagged(const radix_tree_head *tree, unsigned int tag) { return root_tag_get(tree, tag); }

// Gives set_tag to entries from *first to last that carry if_tag, at most limit of them, and
// returns how many. *first moves to where the next call should go on, so a long range can be done
// in batches; it becomes 0 when the index space wraps.
unsigned long radix_tree_range_tag_if_tagged(radix_tree_head *tree, unsigned long *first, unsigned long last,
					     unsigned long limit, unsigned int if_tag, unsigned int set_tag)
{
	unsigned int height = tree->height;
	unsigned long index = *first;
	unsigned long tagged = 0;

	// Also keeps the climb below from passing the top node, as no index visited can lie outside
	// the tree.
	if (last > radix_tree_height_limits[height])
		last = radix_tree_height_limits[height];
	if (index > last || !limit)
		return 0;
	if (!root_tag_get(tree, if_tag)) {
		*first = last + 1;
		return 0;
	}
	if (height == 0) {
		*first = last + 1;
		root_tag_set(tree, set_tag);
		return 1;
	}

	unsigned int shift = (height - 1) * RADIX_TREE_MAP_SHIFT;
	radix_tree_node *slot = to_node(tree->root_node);
	radix_tree_node *node = nullptr;

	for (;;) {
		unsigned int offset = static_cast<unsigned int>((index >> shift) & RADIX_TREE_MAP_MASK);
		if (slot->slots[offset] && tag_get(slot, if_tag, offset)) {
			if (shift) {
				shift -= RADIX_TREE_MAP_SHIFT;
				node = slot;
				slot = static_cast<radix_tree_node *>(slot->slots[offset]);
				continue;
			}
			tagged++;
			tag_set(slot, set_tag, offset);
			// Tag the ancestors up to the first that has it already.
			unsigned long upindex = index;
			radix_tree_node *up = slot->parent;
			// Stopping early is enough: an ancestor that has the tag implies that those above it
			// have it too.
			while (up) {
				upindex >>= RADIX_TREE_MAP_SHIFT;
				unsigned int up_offset = static_cast<unsigned int>(upindex & RADIX_TREE_MAP_MASK);
				if (tag_get(up, set_tag, up_offset))
					break;
				tag_set(up, set_tag, up_offset);
				up = up->parent;
			}
			(void)node;
		}
		// Steps to the next slot of this level and zeroes the lower digits. With a shift of 6,
		// index 100 at shift 6 becomes 128, skipping a subtree without the tag.
		index = ((index >> shift) + 1) << shift;
		if (index > last || !index)
			break;
		// Tested after the step, so *first names the first index not yet looked at.
		if (tagged >= limit)
			break;
		// A zero digit means the step ran off the end of this node. Going from 63 to 64 with a
		// shift of 6 leaves the leaf and stops one level up, at slot 1.
		while (((index >> shift) & RADIX_TREE_MAP_MASK) == 0) {
			slot = slot->parent;
			shift += RADIX_TREE_MAP_SHIFT;
		}
	}
	if (tagged > 0)
		root_tag_set(tree, set_tag);
	*first = index;
	return tagged;
}

// Finds the next present or tagged entry at or after next_index and returns its slot. The cursor
// then covers the rest of that leaf, so the caller can step along it without another descent from
// the root.
void **radix_tree_next_chunk(const radix_tree_head *tree, radix_tree_cursor *cursor, unsigned int flags)
{
	unsigned int tag = flags & RADIX_TREE_ITER_TAG_MASK;

	if ((flags & RADIX_TREE_ITER_TAGGED) && !root_tag_get(tree, tag))
		return nullptr;
	// next_index 0 after a chunk: the walk wrapped past the last index.
	unsigned long index = cursor->next_index;
	if (!index && cursor->index)
		return nullptr;

	void *root;
	radix_tree_node *node;
	unsigned int shift, offset;

restart:
	root = __atomic_load_n(&tree->root_node, __ATOMIC_RELAXED);
	if (!is_node_ptr(root)) {
		if (root && !index) {
			cursor->index = 0;
			cursor->next_index = 1;
			cursor->tag_bits = 1;
			return const_cast<void **>(&tree->root_node);
		}
		return nullptr;
	}
	node = to_node(root);
	shift = (node_height(node) - 1) * RADIX_TREE_MAP_SHIFT;
	// The index lies beyond what the top node covers, so nothing is left to visit.
	if ((index >> shift) >= RADIX_TREE_MAP_SIZE)
		return nullptr;
	offset = static_cast<unsigned int>(index >> shift);
	for (;;) {
		bool hole = (flags & RADIX_TREE_ITER_TAGGED) ? !tag_get(node, tag, offset) : !node->slots[offset];
		if (hole) {
			if (flags & RADIX_TREE_ITER_CONTIG)
				return nullptr;
			if (flags & RADIX_TREE_ITER_TAGGED) {
				offset = static_cast<unsigned int>(find_next_bit(node->tags[tag], RADIX_TREE_MAP_SIZE, offset + 1));
			} else {
				while (++offset < RADIX_TREE_MAP_SIZE)
					if (node->slots[offset])
						break;
			}
			// Moves index to the start of the slot found. With a shift of 6 at shift 6, index 100
			// and offset 3 give 192. Offset 64 means nothing was left in this node and gives 4096,
			// where the search restarts from the root.
			index &= ~((static_cast<unsigned long>(RADIX_TREE_MAP_SIZE) << shift) - 1);
			index += static_cast<unsigned long>(offset) << shift;
			if (!index)
				return nullptr;
			if (offset == RADIX_TREE_MAP_SIZE)
				goto restart;
		}
		void *child = node->slots[offset];
		// A marked slot is a stale one of a top replaced by a shrink.
		if (is_node_ptr(child))
			goto restart;
		if (!shift)
			break;
		node = static_cast<radix_tree_node *>(child);
		// The child was removed while we walked, so the search starts over from the root.
		if (!node)
			goto restart;
		shift -= RADIX_TREE_MAP_SHIFT;
		offset = static_cast<unsigned int>((index >> shift) & RADIX_TREE_MAP_MASK);
	}

	cursor->index = index;
	// The first index of the next leaf: 128 for index 100 with a shift of 6. It wraps to 0 after
	// the last leaf.
	cursor->next_index = (index | RADIX_TREE_MAP_MASK) + 1;
	if (flags & RADIX_TREE_ITER_TAGGED) {
		unsigned int tag_long = offset / BITS_PER_LONG;
		unsigned int tag_bit = offset % BITS_PER_LONG;
		// Shifted so that bit 0 stands for the returned slot.
		cursor->tag_bits = node->tags[tag][tag_long] >> tag_bit;
		if (tag_long < RADIX_TREE_TAG_LONGS - 1) {
			// Fills the upper bits from the next word. With 32-bit words, offset 4 takes 28 bits
			// from the first and 4 from the second. A tag_bit of 0 is left out because shifting by
			// the whole word width is undefined.
			if (tag_bit)
				cursor->tag_bits |= node->tags[tag][tag_long + 1] << (BITS_PER_LONG - tag_bit);
			// tag_bits holds only 32 slots.
			cursor->next_index = index + BITS_PER_LONG;
		}
	}
	return &node->slots[offset];
}

namespace {

// The shared loop of the gang lookups: store receives the result number, slot, entry and index of
// each hit. Fewer than max results means that the walk reached its end.
template <typename Store>
unsigned int gang(const radix_tree_head *tree, unsigned long first, unsigned int max, unsigned int flags, Store store)
{
	radix_tree_cursor cursor;
	void **slot;
	unsigned int ret = 0;

	if (!max)
		return 0;
	slot = radix_tree_iter_init(&cursor, first);
	while (slot || (slot = radix_tree_next_chunk(tree, &cursor, flags))) {
		void *entry = __atomic_load_n(slot, __ATOMIC_RELAXED);
		if (is_node_ptr(entry)) {
			// A shrink made the slot stale after the chunk was found:
			// look the index up again from the root.
			cursor.next_index = cursor.index;
			slot = nullptr;
			continue;
		}
		// An entry read as null was deleted under us.
		if (entry) {
			store(ret, slot, entry, cursor.index);
			if (++ret == max)
				break;
		}
		slot = radix_tree_next_slot(slot, &cursor, flags);
	}
	return ret;
}

}  // namespace

unsigned int radix_tree_gang_lookup(const radix_tree_head *tree, void **results, unsigned long first, unsigned int max)
{
	return gang(tree, first, max, 0, [&](unsigned int i, void **, void *entry, unsigned long) { results[i] = entry; });
}

// slots, and indices unless it is null, need room for max entries. A slot can go stale after the
// return, so a lockless caller must check what it reads through it.
unsigned int radix_tree_gang_lookup_slot(const radix_tree_head *tree, void ***slots, unsigned long *indices,
					 unsigned long first, unsigned int max)
{
	return gang(tree, first, max, 0, [&](unsigned int i, void **slot, void *, unsigned long index) {
		slots[i] = slot;
		if (indices)
			indices[i] = index;
	});
}

// The tag number shares the flags word with RADIX_TREE_ITER_TAGGED, and radix_tree_next_chunk
// separates them again with the mask.
unsigned int radix_tree_gang_lookup_tag(const radix_tree_head *tree, void **results, unsigned long first,
					unsigned int max, unsigned int tag)
{
	return gang(tree, first, max, RADIX_TREE_ITER_TAGGED | tag,
		    [&](unsigned int i, void **, void *entry, unsigned long) { results[i] = entry; });
}

unsigned int radix_tree_gang_lookup_tag_slot(const radix_tree_head *tree, void ***slots, unsigned long first,
					     unsigned int max, unsigned int tag)
{
	return gang(tree, first, max, RADIX_TREE_ITER_TAGGED | tag,
		    [&](unsigned int i, void **slot, void *, unsigned long) { slots[i] = slot; });
}

}  // namespace quarn
