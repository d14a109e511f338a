// The two interval trees of areas: a file mapping's tree of the areas that
// map its pages, and an anon_vma's tree of chain links to the areas that
// may hold its pages. Both are red-black trees ordered by the first page
// index of each interval and augmented with the largest last index of
// every subtree, so that a search for the intervals that overlap a range
// skips every subtree that ends before it.
#include "mm.h"
#include "rmap.h"

namespace quarn {

namespace {

// One body for both trees: Traits names the node, the augmented value and
// the interval of an element.
template <typename Traits>
struct interval_tree {
	using T = typename Traits::type;

	static T *entry(rbtree_node *rb) { return rb ? Traits::entry(rb) : nullptr; }

	static unsigned long compute_last(T *node)
	{
		unsigned long max = Traits::last(node);
		rbtree_node *rb = Traits::node(node);
		if (rb->rb_left && Traits::subtree(entry(rb->rb_left)) > max)
			max = Traits::subtree(entry(rb->rb_left));
		if (rb->rb_right && Traits::subtree(entry(rb->rb_right)) > max)
			max = Traits::subtree(entry(rb->rb_right));
		return max;
	}

	static void propagate(rbtree_node *rb, rbtree_node *stop)
	{
		while (rb != stop) {
			T *node = entry(rb);
			unsigned long last = compute_last(node);
			if (Traits::subtree(node) == last)
				break;
			Traits::subtree(node) = last;
			rb = rb_parent(rb);
		}
	}

	// The node taking the old position keeps the old value; the rotated
	// node recomputes its own.
	static void copy(rbtree_node *rb_old, rbtree_node *rb_new)
	{
		Traits::subtree(entry(rb_new)) = Traits::subtree(entry(rb_old));
	}
	static void rotate(rbtree_node *rb_old, rbtree_node *rb_new)
	{
		T *old_node = entry(rb_old);
		Traits::subtree(entry(rb_new)) = Traits::subtree(old_node);
		Traits::subtree(old_node) = compute_last(old_node);
	}

	static constexpr rbtree_augment_ops ops = {propagate, copy, rotate};

	static void insert(T *node, rbtree_root *root)
	{
		rbtree_node **link = &root->rb_node, *rb_parent_node = nullptr;
		unsigned long start = Traits::start(node), last = Traits::last(node);
		while (*link) {
			rb_parent_node = *link;
			T *parent = entry(rb_parent_node);
			if (Traits::subtree(parent) < last)
				Traits::subtree(parent) = last;
			if (start < Traits::start(parent))
				link = &rb_parent_node->rb_left;
			else
				link = &rb_parent_node->rb_right;
		}
		Traits::subtree(node) = last;
		rb_link_node(Traits::node(node), rb_parent_node, link);
		__rb_insert_augmented(Traits::node(node), root, rotate);
	}

	// node goes right after prev, which has the same start index.
	static void insert_after(T *node, T *prev, rbtree_root *root)
	{
		unsigned long last = Traits::last(node);
		rbtree_node *parent_rb, **link;
		if (!Traits::node(prev)->rb_right) {
			parent_rb = Traits::node(prev);
			link = &parent_rb->rb_right;
		} else {
			parent_rb = Traits::node(prev)->rb_right;
			T *parent = entry(parent_rb);
			if (Traits::subtree(parent) < last)
				Traits::subtree(parent) = last;
			while (parent_rb->rb_left) {
				parent_rb = parent_rb->rb_left;
				parent = entry(parent_rb);
				if (Traits::subtree(parent) < last)
					Traits::subtree(parent) = last;
			}
			link = &parent_rb->rb_left;
		}
		Traits::subtree(node) = last;
		rb_link_node(Traits::node(node), parent_rb, link);
		__rb_insert_augmented(Traits::node(node), root, rotate);
	}

	static void remove(T *node, rbtree_root *root) { rb_erase_augmented(Traits::node(node), root, &ops); }

	// The leftmost element of node's subtree that overlaps [first, last].
	static T *subtree_search(T *node, unsigned long first, unsigned long last)
	{
		for (;;) {
			rbtree_node *rb = Traits::node(node);
			if (rb->rb_left) {
				T *left = entry(rb->rb_left);
				if (first <= Traits::subtree(left)) {
					node = left;
					continue;
				}
			}
			if (Traits::start(node) <= last) {
				if (first <= Traits::last(node))
					return node;
				if (rb->rb_right) {
					node = entry(rb->rb_right);
					if (first <= Traits::subtree(node))
						continue;
				}
			}
			return nullptr;
		}
	}

	static T *iter_first(rbtree_root *root, unsigned long first, unsigned long last)
	{
		if (!root->rb_node)
			return nullptr;
		T *node = entry(root->rb_node);
		if (Traits::subtree(node) < first)
			return nullptr;
		return subtree_search(node, first, last);
	}

	static T *iter_next(T *node, unsigned long first, unsigned long last)
	{
		rbtree_node *rb = Traits::node(node)->rb_right, *prev;
		for (;;) {
			if (rb) {
				T *right = entry(rb);
				if (first <= Traits::subtree(right))
					return subtree_search(right, first, last);
			}
			do {
				rb = rb_parent(Traits::node(node));
				if (!rb)
					return nullptr;
				prev = Traits::node(node);
				node = entry(rb);
				rb = rb->rb_right;
			} while (prev == rb);
			if (last < Traits::start(node))
				return nullptr;
			if (first <= Traits::last(node))
				return node;
		}
	}
};

struct file_tree_traits {
	using type = vm_area_struct;
	static vm_area_struct *entry(rbtree_node *rb) { return rb_entry(rb, vm_area_struct, file_tree_node); }
	static rbtree_node *node(vm_area_struct *vma) { return &vma->file_tree_node; }
	static unsigned long &subtree(vm_area_struct *vma) { return vma->file_tree_last; }
	static unsigned long start(const vm_area_struct *vma) { return vma->page_offset; }
	static unsigned long last(const vm_area_struct *vma) { return vma_last_pgoff(vma); }
};

struct anon_tree_traits {
	using type = anon_vma_chain;
	static anon_vma_chain *entry(rbtree_node *rb) { return rb_entry(rb, anon_vma_chain, rb); }
	static rbtree_node *node(anon_vma_chain *avc) { return &avc->rb; }
	static unsigned long &subtree(anon_vma_chain *avc) { return avc->rb_subtree_last; }
	static unsigned long start(const anon_vma_chain *avc) { return avc->vma->page_offset; }
	static unsigned long last(const anon_vma_chain *avc) { return vma_last_pgoff(avc->vma); }
};

using file_tree = interval_tree<file_tree_traits>;
using anon_tree = interval_tree<anon_tree_traits>;

}  // namespace

void vma_file_tree_insert(vm_area_struct *vma, rbtree_root *root) { file_tree::insert(vma, root); }

void vma_file_tree_insert_after(vm_area_struct *vma, vm_area_struct *prev, rbtree_root *root)
{
	file_tree::insert_after(vma, prev, root);
}

void vma_file_tree_remove(vm_area_struct *vma, rbtree_root *root) { file_tree::remove(vma, root); }

vm_area_struct *vma_file_tree_first(rbtree_root *root, unsigned long first, unsigned long last)
{
	return file_tree::iter_first(root, first, last);
}

vm_area_struct *vma_file_tree_next(vm_area_struct *vma, unsigned long first, unsigned long last)
{
	return file_tree::iter_next(vma, first, last);
}

void anon_chain_tree_insert(anon_vma_chain *avc, rbtree_root *root) { anon_tree::insert(avc, root); }

void anon_chain_tree_remove(anon_vma_chain *avc, rbtree_root *root) { anon_tree::remove(avc, root); }

anon_vma_chain *anon_chain_tree_first(rbtree_root *root, unsigned long first, unsigned long last)
{
	return anon_tree::iter_first(root, first, last);
}

anon_vma_chain *anon_chain_tree_next(anon_vma_chain *avc, unsigned long first, unsigned long last)
{
	return anon_tree::iter_next(avc, first, last);
}

}  // namespace quarn
