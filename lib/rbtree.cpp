// Red-black tree rebalancing. Invariants: the root is black, a red node
// has no red child, and every path down to a null child passes the same
// number of black nodes.
#include "rbtree.h"

namespace quarn {

namespace {

rbtree_node *parent_of(unsigned long pc) { return reinterpret_cast<rbtree_node *>(pc & ~3UL); }
// The parent of a red node: no colour bit to mask off.
rbtree_node *red_parent(const rbtree_node *red) { return reinterpret_cast<rbtree_node *>(red->parent_colour); }

void set_parent(rbtree_node *node, rbtree_node *parent)
{
	node->parent_colour = (node->parent_colour & 3) | reinterpret_cast<unsigned long>(parent);
}
void set_parent_colour(rbtree_node *node, rbtree_node *parent, unsigned long colour)
{
	node->parent_colour = reinterpret_cast<unsigned long>(parent) | colour;
}
void set_black(rbtree_node *node) { node->parent_colour |= RB_BLACK; }
// The left child when left is set, else the right one.
rbtree_node *&child_on(rbtree_node *node, bool left) { return left ? node->rb_left : node->rb_right; }

void change_child(rbtree_node *old_node, rbtree_node *new_node, rbtree_node *parent, rbtree_root *root)
{
	if (parent) {
		if (parent->rb_left == old_node)
			parent->rb_left = new_node;
		else
			parent->rb_right = new_node;
	} else {
		root->rb_node = new_node;
	}
}

// new_node takes old_node's place and colour; old_node becomes its child
// with the given colour.
void rotate_set_parents(rbtree_node *old_node, rbtree_node *new_node, rbtree_root *root, unsigned long colour)
{
	rbtree_node *parent = rb_parent(old_node);
	new_node->parent_colour = old_node->parent_colour;
	set_parent_colour(old_node, new_node, colour);
	change_child(old_node, new_node, parent, root);
}

void no_rotate(rbtree_node *, rbtree_node *) {}

void insert(rbtree_node *node, rbtree_root *root, void (*rotate)(rbtree_node *, rbtree_node *))
{
	rbtree_node *parent = red_parent(node), *gparent, *tmp;

	for (;;) {
		if (!parent) {
			set_parent_colour(node, nullptr, RB_BLACK);
			break;
		}
		if (rb_is_black(parent))
			break;

		gparent = red_parent(parent);
		// One body serves both mirror cases: uncle_left says on which
		// side of gparent the uncle hangs (the other side holds parent).
		bool uncle_left = parent == gparent->rb_right;
		tmp = child_on(gparent, uncle_left);
		if (tmp && rb_is_red(tmp)) {
			// Red uncle: push the blackness down from gparent.
			set_parent_colour(tmp, gparent, RB_BLACK);
			set_parent_colour(parent, gparent, RB_BLACK);
			node = gparent;
			parent = rb_parent(node);
			set_parent_colour(node, parent, RB_RED);
			continue;
		}
		tmp = child_on(parent, uncle_left);
		if (node == tmp) {
			// Inner child: rotate it into parent's place first.
			tmp = child_on(node, !uncle_left);
			child_on(parent, uncle_left) = tmp;
			child_on(node, !uncle_left) = parent;
			if (tmp)
				set_parent_colour(tmp, parent, RB_BLACK);
			set_parent_colour(parent, node, RB_RED);
			rotate(parent, node);
			parent = node;
			tmp = child_on(node, uncle_left);
		}
		child_on(gparent, !uncle_left) = tmp;
		child_on(parent, uncle_left) = gparent;
		if (tmp)
			set_parent_colour(tmp, gparent, RB_BLACK);
		rotate_set_parents(gparent, parent, root, RB_RED);
		rotate(gparent, parent);
		break;
	}
}

// Unlinks node; returns the parent at which the colour fix-up must start,
// or null when the tree's black heights are still equal. ops: the
// augmentation's callbacks, or null for a plain tree.
rbtree_node *erase_unlink(rbtree_node *node, rbtree_root *root, const rbtree_augment_ops *ops)
{
	rbtree_node *child = node->rb_right, *tmp = node->rb_left;
	rbtree_node *parent, *rebalance;
	unsigned long pc;

	if (!tmp) {
		pc = node->parent_colour;
		parent = parent_of(pc);
		change_child(node, child, parent, root);
		if (child) {
			child->parent_colour = pc;
			rebalance = nullptr;
		} else {
			rebalance = (pc & RB_BLACK) ? parent : nullptr;
		}
		tmp = parent;
	} else if (!child) {
		tmp->parent_colour = pc = node->parent_colour;
		parent = parent_of(pc);
		change_child(node, tmp, parent, root);
		rebalance = nullptr;
		tmp = parent;
	} else {
		rbtree_node *successor = child, *child2;
		tmp = child->rb_left;
		if (!tmp) {
			parent = successor;
			child2 = successor->rb_right;
			if (ops)
				ops->copy(node, successor);
		} else {
			do {
				parent = successor;
				successor = tmp;
				tmp = tmp->rb_left;
			} while (tmp);
			child2 = successor->rb_right;
			parent->rb_left = child2;
			successor->rb_right = child;
			set_parent(child, successor);
			if (ops) {
				ops->copy(node, successor);
				ops->propagate(parent, successor);
			}
		}

		tmp = node->rb_left;
		successor->rb_left = tmp;
		set_parent(tmp, successor);

		pc = node->parent_colour;
		tmp = parent_of(pc);
		change_child(node, successor, tmp, root);

		if (child2) {
			successor->parent_colour = pc;
			set_parent_colour(child2, parent, RB_BLACK);
			rebalance = nullptr;
		} else {
			unsigned long pc2 = successor->parent_colour;
			successor->parent_colour = pc;
			rebalance = (pc2 & RB_BLACK) ? parent : nullptr;
		}
		tmp = successor;
	}

	if (ops)
		ops->propagate(tmp, nullptr);
	return rebalance;
}

rbtree_node *left_deepest(const rbtree_node *node)
{
	for (;;) {
		if (node->rb_left)
			node = node->rb_left;
		else if (node->rb_right)
			node = node->rb_right;
		else
			return const_cast<rbtree_node *>(node);
	}
}

}  // namespace

// The side of parent that node hangs from is one black node short. One
// body serves both mirror cases: sib_left says on which side of parent
// the sibling hangs, node being on the other.
void __rb_erase_color(rbtree_node *parent, rbtree_root *root, void (*rotate)(rbtree_node *, rbtree_node *))
{
	rbtree_node *node = nullptr, *sibling, *tmp1, *tmp2;

	for (;;) {
		bool sib_left = node == parent->rb_right;
		sibling = child_on(parent, sib_left);
		if (rb_is_red(sibling)) {
			tmp1 = child_on(sibling, !sib_left);
			child_on(parent, sib_left) = tmp1;
			child_on(sibling, !sib_left) = parent;
			set_parent_colour(tmp1, parent, RB_BLACK);
			rotate_set_parents(parent, sibling, root, RB_RED);
			rotate(parent, sibling);
			sibling = tmp1;
		}
		tmp1 = child_on(sibling, sib_left);
		if (!tmp1 || rb_is_black(tmp1)) {
			tmp2 = child_on(sibling, !sib_left);
			if (!tmp2 || rb_is_black(tmp2)) {
				set_parent_colour(sibling, parent, RB_RED);
				if (rb_is_red(parent)) {
					set_black(parent);
				} else {
					node = parent;
					parent = rb_parent(node);
					if (parent)
						continue;
				}
				break;
			}
			tmp1 = child_on(tmp2, sib_left);
			child_on(sibling, !sib_left) = tmp1;
			child_on(tmp2, sib_left) = sibling;
			child_on(parent, sib_left) = tmp2;
			if (tmp1)
				set_parent_colour(tmp1, sibling, RB_BLACK);
			rotate(sibling, tmp2);
			tmp1 = sibling;
			sibling = tmp2;
		}
		tmp2 = child_on(sibling, !sib_left);
		child_on(parent, sib_left) = tmp2;
		child_on(sibling, !sib_left) = parent;
		set_parent_colour(tmp1, sibling, RB_BLACK);
		if (tmp2)
			set_parent(tmp2, parent);
		rotate_set_parents(parent, sibling, root, RB_BLACK);
		rotate(parent, sibling);
		break;
	}
}

void rb_insert_rebalance(rbtree_node *node, rbtree_root *root) { insert(node, root, no_rotate); }

void __rb_insert_augmented(rbtree_node *node, rbtree_root *root, void (*rotate)(rbtree_node *, rbtree_node *))
{
	insert(node, root, rotate);
}

void rb_erase(rbtree_node *node, rbtree_root *root)
{
	rbtree_node *rebalance = erase_unlink(node, root, nullptr);
	if (rebalance)
		__rb_erase_color(rebalance, root, no_rotate);
}

void rb_erase_augmented(rbtree_node *node, rbtree_root *root, const rbtree_augment_ops *ops)
{
	rbtree_node *rebalance = erase_unlink(node, root, ops);
	if (rebalance)
		__rb_erase_color(rebalance, root, ops->rotate);
}

// Without a right child the parent comes next in order, whatever the
// general erase rotates.
rbtree_node *rb_erase_leftmost_leaf(rbtree_node *node, rbtree_root *root)
{
	rbtree_node *parent = rb_parent(node);

	rb_erase(node, root);
	return parent;
}

rbtree_node *rb_first(const rbtree_root *root)
{
	rbtree_node *n = root->rb_node;
	if (!n)
		return nullptr;
	while (n->rb_left)
		n = n->rb_left;
	return n;
}

rbtree_node *rb_last(const rbtree_root *root)
{
	rbtree_node *n = root->rb_node;
	if (!n)
		return nullptr;
	while (n->rb_right)
		n = n->rb_right;
	return n;
}

rbtree_node *rb_next(const rbtree_node *node)
{
	if (RB_EMPTY_NODE(node))
		return nullptr;
	if (node->rb_right) {
		node = node->rb_right;
		while (node->rb_left)
			node = node->rb_left;
		return const_cast<rbtree_node *>(node);
	}
	rbtree_node *parent;
	while ((parent = rb_parent(node)) && node == parent->rb_right)
		node = parent;
	return parent;
}

rbtree_node *rb_prev(const rbtree_node *node)
{
	if (RB_EMPTY_NODE(node))
		return nullptr;
	if (node->rb_left) {
		node = node->rb_left;
		while (node->rb_right)
			node = node->rb_right;
		return const_cast<rbtree_node *>(node);
	}
	rbtree_node *parent;
	while ((parent = rb_parent(node)) && node == parent->rb_left)
		node = parent;
	return parent;
}

void rb_replace_node(rbtree_node *victim, rbtree_node *new_node, rbtree_root *root)
{
	rbtree_node *parent = rb_parent(victim);
	*new_node = *victim;
	if (victim->rb_left)
		set_parent(victim->rb_left, new_node);
	if (victim->rb_right)
		set_parent(victim->rb_right, new_node);
	change_child(victim, new_node, parent, root);
}

rbtree_node *rb_first_postorder(const rbtree_root *root)
{
	if (!root->rb_node)
		return nullptr;
	return left_deepest(root->rb_node);
}

rbtree_node *rb_next_postorder(const rbtree_node *node)
{
	if (!node)
		return nullptr;
	rbtree_node *parent = rb_parent(node);
	if (parent && node == parent->rb_left && parent->rb_right)
		return left_deepest(parent->rb_right);
	return parent;
}

}  // namespace quarn
