// Reverse mapping: for a physical page, which areas of which address
// spaces map it, and where. A file page is found through its mapping's
// interval tree of areas; an anonymous page's mapping word points at an
// anon_vma (bit 0 set) whose interval tree links every area that may hold
// the page. Fork builds a hierarchy of anon_vmas so that a child's private
// copies are looked up only in the child while pages still shared with
// the parent are found in both.
#pragma once

#include "atomic.h"
#include "list.h"
#include "rbtree.h"
#include "semaphore.h"
#include "types.h"

namespace quarn {

struct page;
struct vm_area_struct;
struct kmem_cache;

// Objects of the "anon_vma" cache: freed only after an RCU grace period, so
// that one found through a page's mapping word stays an anon_vma while the
// finder reads it under RCU.
struct anon_vma {
	anon_vma *root;			// its lock protects every tree of the hierarchy
	rwsem lock;			// used only in the root
	atomic_t refcount;		// lives while > 0; a child holds one on the root
	// Areas whose own anon_vma this is, plus child anon_vmas whose parent
	// it is (a root counts itself once).
	unsigned long degree;
	anon_vma *parent;		// the anon_vma this one was forked from (self for a root)
	rbtree_root rb_root;		// of anon_vma_chain, by the areas' page ranges
};
static_assert(sizeof(anon_vma) == 32);

// One area's link into one anon_vma's tree ("anon_vma_chain" cache).
struct anon_vma_chain {
	vm_area_struct *vma;
	anon_vma *anon_vma;
	list_link same_vma;		// on the area's anon_chain, newest first
	rbtree_node rb;
	unsigned long rb_subtree_last;
};
static_assert(sizeof(anon_vma_chain) == 32);

extern kmem_cache *anon_vma_cachep;
extern kmem_cache *anon_vma_chain_cachep;

// Results of a walk's per-area operation, and of the walk.
constexpr int SWAP_SUCCESS = 0;
constexpr int SWAP_AGAIN = 1;
constexpr int SWAP_FAIL = 2;
constexpr int SWAP_MLOCK = 3;

// Flags of page_unmap_all.
constexpr unsigned int TTU_UNMAP = 1;
constexpr unsigned int TTU_MUNLOCK = 4;

struct rmap_walk_request {
	void *arg;
	int (*rmap_one)(page *pg, vm_area_struct *vma, unsigned long address, void *arg);
	bool (*done)(page *pg);
	anon_vma *(*anon_lock)(page *pg);
	bool (*invalid_vma)(vm_area_struct *vma, void *arg);
};

// Area life.
int anon_rmap_prepare_vma(vm_area_struct *vma);
int anon_rmap_clone_vma(vm_area_struct *dst, vm_area_struct *src);
int anon_rmap_fork_vma(vm_area_struct *vma, vm_area_struct *parent_vma);
void anon_rmap_unlink_vma(vm_area_struct *vma);
// The anon_vma of an adjacent area that this one can share, or none.
anon_vma *anon_vma_find_mergeable(vm_area_struct *vma);
void anon_vma_release(anon_vma *av);
inline void anon_vma_put(anon_vma *av)
{
	if (atomic_dec_and_test(&av->refcount))
		anon_vma_release(av);
}
// Folds a removed neighbour's anon_vma into vma's (they are the same or one
// is none after a merge); nothing to do here beyond the unlink.
void anon_vma_merge(vm_area_struct *vma, vm_area_struct *next);
inline void anon_vma_lock_write(anon_vma *av) { down_write(&av->root->lock); }
inline void anon_vma_unlock_write(anon_vma *av) { up_write(&av->root->lock); }
inline void anon_vma_lock_read(anon_vma *av) { down_read(&av->root->lock); }
inline void anon_vma_unlock_read(anon_vma *av) { up_read(&av->root->lock); }

// Page mappings.
void anon_rmap_add_new_page(page *pg, vm_area_struct *vma, unsigned long address);
void anon_rmap_move_page(page *pg, vm_area_struct *vma, unsigned long address);
void file_rmap_add_page(page *pg);
void rmap_remove_page(page *pg);

// Walks.
int page_count_references(page *pg, int is_locked, unsigned long *vm_flags);
int page_mkclean(page *pg);
int page_unmap_all(page *pg, unsigned int flags);
int page_munlock_walk(page *pg);
anon_vma *anon_vma_lock_for_page(page *pg);
int rmap_walk_page(page *pg, rmap_walk_request *req);
// The present entry that maps pg at address in mm, or none (all: also
// entries without the present bit).
u32 *page_find_pte(page *pg, struct mm_struct *mm, unsigned long address, bool all);

}  // namespace quarn
