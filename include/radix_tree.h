// Radix tree: unsigned 32-bit indices to pointers, 6 index bits per
// level, with three tags per entry aggregated up the tree. Lookups run
// lock-free under RCU; insertions and deletions are serialised by the
// user. Items must have bit 0 clear: bit 0 set marks a node pointer.
#pragma once

#include "gfp.h"
#include "list.h"
#include "rcupdate.h"
#include "types.h"

namespace quarn {

constexpr unsigned int RADIX_TREE_MAP_SHIFT = 6;
constexpr unsigned int RADIX_TREE_MAP_SIZE = 1u << RADIX_TREE_MAP_SHIFT;
constexpr unsigned long RADIX_TREE_MAP_MASK = RADIX_TREE_MAP_SIZE - 1;
constexpr unsigned int RADIX_TREE_MAX_TAGS = 3;
constexpr unsigned int RADIX_TREE_TAG_LONGS = RADIX_TREE_MAP_SIZE / 32;
constexpr unsigned int RADIX_TREE_MAX_PATH = 6;
constexpr unsigned int RADIX_TREE_HEIGHT_SHIFT = 7;
constexpr unsigned int RADIX_TREE_HEIGHT_MASK = (1u << RADIX_TREE_HEIGHT_SHIFT) - 1;
constexpr unsigned int RADIX_TREE_INDIRECT_PTR = 1;
// Root tag t is bit 25 + t of gfp_and_tags; the low bits are the flags
// nodes are allocated with.
constexpr unsigned int RADIX_TREE_ROOT_TAG_SHIFT = 25;
constexpr unsigned int RADIX_TREE_PRELOAD_SIZE = RADIX_TREE_MAX_PATH * 2 - 1;

struct radix_tree_node {
	unsigned int height_and_slot;  // height in the low 7 bits, slot in the parent above
	unsigned int count;
	union {
		struct {
			radix_tree_node *parent;
			void *owner_data;
		};
		rcu_head rcu;
	};
	list_link owner_link;
	void *slots[RADIX_TREE_MAP_SIZE];
	unsigned long tags[RADIX_TREE_MAX_TAGS][RADIX_TREE_TAG_LONGS];
};

struct radix_tree_head {
	unsigned int height;
	gfp_t gfp_and_tags;
	void *root_node;
};

#define RADIX_TREE_INIT(mask) ::quarn::radix_tree_head{ 0, (mask), nullptr }
#define RADIX_TREE(name, mask) ::quarn::radix_tree_head name = RADIX_TREE_INIT(mask)

inline void INIT_RADIX_TREE(radix_tree_head *tree, gfp_t mask)
{
	tree->height = 0;
	tree->gfp_and_tags = mask;
	tree->root_node = nullptr;
}

// The largest index of a tree of each height.
extern const unsigned long radix_tree_height_limits[RADIX_TREE_MAX_PATH + 1];

void radix_tree_cache_setup();
int radix_tree_preload(gfp_t gfp);
int radix_tree_maybe_preload(gfp_t gfp);
inline void radix_tree_preload_end() {}

int radix_tree_insert(radix_tree_head *tree, unsigned long index, void *item);
void *radix_tree_lookup(const radix_tree_head *tree, unsigned long index);
void **radix_tree_lookup_slot(const radix_tree_head *tree, unsigned long index);
void *radix_tree_delete_item(radix_tree_head *tree, unsigned long index, void *item);
void *radix_tree_delete(radix_tree_head *tree, unsigned long index);
void *radix_tree_tag_set(radix_tree_head *tree, unsigned long index, unsigned int tag);
void *radix_tree_tag_clear(radix_tree_head *tree, unsigned long index, unsigned int tag);
int radix_tree_tag_get(const radix_tree_head *tree, unsigned long index, unsigned int tag);
int radix_tree_tagged(const radix_tree_head *tree, unsigned int tag);
unsigned long radix_tree_range_tag_if_tagged(radix_tree_head *tree, unsigned long *first, unsigned long last,
					     unsigned long limit, unsigned int if_tag, unsigned int set_tag);
unsigned int radix_tree_gang_lookup(const radix_tree_head *tree, void **results, unsigned long first,
				    unsigned int max);
unsigned int radix_tree_gang_lookup_slot(const radix_tree_head *tree, void ***slots, unsigned long *indices,
					 unsigned long first, unsigned int max);
unsigned int radix_tree_gang_lookup_tag(const radix_tree_head *tree, void **results, unsigned long first,
					unsigned int max, unsigned int tag);
unsigned int radix_tree_gang_lookup_tag_slot(const radix_tree_head *tree, void ***slots, unsigned long first,
					     unsigned int max, unsigned int tag);

// Iteration: a chunk is a run of slots of one node.
struct radix_tree_cursor {
	unsigned long index;
	unsigned long next_index;
	unsigned long tag_bits;
};

constexpr unsigned int RADIX_TREE_ITER_TAG_MASK = 0x00FF;
constexpr unsigned int RADIX_TREE_ITER_TAGGED = 0x0100;
constexpr unsigned int RADIX_TREE_ITER_CONTIG = 0x0200;

void **radix_tree_next_chunk(const radix_tree_head *tree, radix_tree_cursor *cursor, unsigned int flags);

inline void **radix_tree_iter_init(radix_tree_cursor *cursor, unsigned long start)
{
	cursor->index = 0;
	cursor->next_index = start;
	return nullptr;
}

// The next slot within the current chunk, or null when it is used up.
inline void **radix_tree_next_slot(void **slot, radix_tree_cursor *cursor, unsigned int flags)
{
	if (flags & RADIX_TREE_ITER_TAGGED) {
		cursor->tag_bits >>= 1;
		if (cursor->tag_bits & 1) {
			cursor->index++;
			return slot + 1;
		}
		if (!(flags & RADIX_TREE_ITER_CONTIG) && cursor->tag_bits) {
			unsigned int offset = static_cast<unsigned int>(__builtin_ctzl(cursor->tag_bits));
			cursor->tag_bits >>= offset;
			cursor->index += offset + 1;
			return slot + offset + 1;
		}
	} else {
		unsigned long size = cursor->next_index - cursor->index - 1;
		while (size--) {
			slot++;
			cursor->index++;
			if (*slot)
				return slot;
			if (flags & RADIX_TREE_ITER_CONTIG) {
				// A hole ends a contiguous run for good.
				cursor->next_index = 0;
				break;
			}
		}
	}
	return nullptr;
}

#define radix_tree_for_each_slot(slot, tree, cursor, start)                                    \
	for (slot = ::quarn::radix_tree_iter_init(cursor, start);                              \
	     slot || (slot = ::quarn::radix_tree_next_chunk(tree, cursor, 0));                 \
	     slot = ::quarn::radix_tree_next_slot(slot, cursor, 0))
#define radix_tree_for_each_contig(slot, tree, cursor, start)                                           \
	for (slot = ::quarn::radix_tree_iter_init(cursor, start);                                       \
	     slot || (slot = ::quarn::radix_tree_next_chunk(tree, cursor, ::quarn::RADIX_TREE_ITER_CONTIG)); \
	     slot = ::quarn::radix_tree_next_slot(slot, cursor, ::quarn::RADIX_TREE_ITER_CONTIG))
#define radix_tree_for_each_tagged(slot, tree, cursor, start, tag)                                             \
	for (slot = ::quarn::radix_tree_iter_init(cursor, start);                                              \
	     slot || (slot = ::quarn::radix_tree_next_chunk(tree, cursor, ::quarn::RADIX_TREE_ITER_TAGGED | (tag))); \
	     slot = ::quarn::radix_tree_next_slot(slot, cursor, ::quarn::RADIX_TREE_ITER_TAGGED))

// Nodes set aside in process context for insertions that cannot sleep.
struct radix_tree_preload_stock {
	unsigned int count;
	radix_tree_node *nodes[RADIX_TREE_PRELOAD_SIZE];
};
extern radix_tree_preload_stock radix_tree_preload_pool;

// Node handling and the path walks behind insertion, lookup and deletion.
void radix_tree_node_init(void *object);
radix_tree_node *radix_tree_node_get(const radix_tree_head *tree);
void radix_tree_node_free_rcu(rcu_head *head);
int radix_tree_fill_preload(gfp_t gfp);
int radix_tree_build_path(radix_tree_head *tree, unsigned long index, radix_tree_node **nodep, void ***slotp);
void *radix_tree_descend_lookup(const radix_tree_head *tree, unsigned long index, radix_tree_node **nodep,
				void ***slotp);
bool radix_tree_prune_and_shrink(radix_tree_head *tree, radix_tree_node *node);

}  // namespace quarn
