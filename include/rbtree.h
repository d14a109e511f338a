// Red-black trees whose nodes are embedded in their users' records. The
// user walks down to the insertion point by its own key, links the node
// there with rbtree_link_node and then asks rb_insert_color to rebalance.
#pragma once

#include "compiler.h"
#include "types.h"

namespace quarn {

constexpr unsigned long RB_RED = 0;
constexpr unsigned long RB_BLACK = 1;

// parent_colour holds the parent's address with the colour in bit 0; the
// nodes' word alignment keeps bits 0 and 1 of any node address clear.
struct alignas(sizeof(long)) rbtree_node {
	unsigned long parent_colour;
	rbtree_node *rb_right;
	rbtree_node *rb_left;
};
static_assert(sizeof(rbtree_node) == 3 * sizeof(void *));

struct rbtree_root {
	rbtree_node *rb_node;
};

#define RB_ROOT ::quarn::rbtree_root{ nullptr }
#define rb_entry(ptr, type, member) ::quarn::container_of(ptr, &type::member)

inline rbtree_node *rb_parent(const rbtree_node *node) { return reinterpret_cast<rbtree_node *>(node->parent_colour & ~3UL); }
inline bool rb_is_black(const rbtree_node *node) { return node->parent_colour & 1; }
inline bool rb_is_red(const rbtree_node *node) { return !rb_is_black(node); }
inline bool RB_EMPTY_ROOT(const rbtree_root *root) { return root->rb_node == nullptr; }
// A node in no tree is its own parent.
inline bool RB_EMPTY_NODE(const rbtree_node *node) { return node->parent_colour == reinterpret_cast<unsigned long>(node); }
inline void RB_CLEAR_NODE(rbtree_node *node) { node->parent_colour = reinterpret_cast<unsigned long>(node); }

// Links a new red node under parent at *link (a child link of parent or
// the root link), ready for rb_insert_color.
inline void rbtree_link_node(rbtree_node *node, rbtree_node *parent, rbtree_node **link)
{
	node->parent_colour = reinterpret_cast<unsigned long>(parent);
	node->rb_left = node->rb_right = nullptr;
	*link = node;
}
inline void rb_link_node(rbtree_node *node, rbtree_node *parent, rbtree_node **link)
{
	rbtree_link_node(node, parent, link);
}

// Hooks for trees whose nodes carry a value computed from their sub-tree.
struct rbtree_augment_ops {
	void (*propagate)(rbtree_node *node, rbtree_node *stop);
	void (*copy)(rbtree_node *old_node, rbtree_node *new_node);
	void (*rotate)(rbtree_node *old_node, rbtree_node *new_node);
};

// The colour fix-up after a node was linked in red.
void rb_insert_rebalance(rbtree_node *node, rbtree_root *root);
// Under a black parent the new red node breaks no rule: that usual case
// is decided inline.
inline void rb_insert_color(rbtree_node *node, rbtree_root *root)
{
	rbtree_node *parent = rb_parent(node);

	if (parent && rb_is_black(parent))
		return;
	rb_insert_rebalance(node, root);
}
void __rb_insert_augmented(rbtree_node *node, rbtree_root *root,
			   void (*rotate)(rbtree_node *old_node, rbtree_node *new_node));
void rb_erase(rbtree_node *node, rbtree_root *root);
// rb_erase_leftmost of a node without children.
rbtree_node *rb_erase_leftmost_leaf(rbtree_node *node, rbtree_root *root);
// Erases the tree's leftmost node (a cached leftmost) and returns the new
// leftmost, or null when the tree is empty now. The leftmost has no left
// child, so a right child is a red leaf (the left side's black height is
// that of a null child): it takes the node's place and colour, inline,
// and no fix-up follows.
inline rbtree_node *rb_erase_leftmost(rbtree_node *node, rbtree_root *root)
{
	rbtree_node *child = node->rb_right;

	if (!child)
		return rb_erase_leftmost_leaf(node, root);
	rbtree_node *parent = rb_parent(node);
	child->parent_colour = node->parent_colour;
	// Below the root the leftmost is a left child.
	if (parent)
		parent->rb_left = child;
	else
		root->rb_node = child;
	return child;
}
// Erase for augmented trees: the unlinking steps with the user's hooks,
// then the colour fix-up with its rotate hook.
void rb_erase_augmented(rbtree_node *node, rbtree_root *root, const rbtree_augment_ops *ops);
void __rb_erase_color(rbtree_node *parent, rbtree_root *root,
		      void (*rotate)(rbtree_node *old_node, rbtree_node *new_node));

rbtree_node *rb_first(const rbtree_root *root);
rbtree_node *rb_last(const rbtree_root *root);
rbtree_node *rb_next(const rbtree_node *node);
rbtree_node *rb_prev(const rbtree_node *node);
void rb_replace_node(rbtree_node *victim, rbtree_node *new_node, rbtree_root *root);

// Children before parents, so that the walk may free each node it leaves.
rbtree_node *rb_first_postorder(const rbtree_root *root);
rbtree_node *rb_next_postorder(const rbtree_node *node);

}  // namespace quarn
