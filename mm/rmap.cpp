// Reverse mapping. Lock order: mmap_lock, then the file mapping's tree
// lock, then the anon_vma root's lock, then a zone's LRU lock. One
// processor without preemption: everything here may sleep except the
// stretch between finding and releasing a page-table entry.
//
// An anon_vma hierarchy: fork gives each child area an anon_vma of its
// own whose parent is the parent area's, all under one root (whose lock
// protects every tree of the hierarchy). New anonymous pages point at
// their area's own anon_vma, so a child's copies are looked up only in
// the child's areas, while pages still shared with the parent are found
// through the parent's anon_vma, which the child's areas are linked into
// too.
#include "atomic_rmw.h"
#include "cacheflush.h"
#include "mm.h"
#include "mmzone.h"
#include "pagemap.h"
#include "pagevec.h"
#include "rcupdate.h"
#include "rmap.h"
#include "slab.h"
#include "tlbflush.h"
#include "vma_internal.h"

namespace quarn {

kmem_cache *anon_vma_cachep;
kmem_cache *anon_vma_chain_cachep;

namespace {

// Once per object: the cache is freed by RCU, so a reader that found an
// anon_vma through a page may still look at it while it is reused.
void anon_vma_slab_ctor(void *object)
{
	auto *av = static_cast<anon_vma *>(object);
	init_rwsem(&av->lock);
	atomic_set(&av->refcount, 0);
	av->rb_root = RB_ROOT;
}

anon_vma *anon_vma_alloc()
{
	auto *av = static_cast<anon_vma *>(kmem_cache_alloc(anon_vma_cachep, GFP_STANDARD));
	if (!av)
		return nullptr;
	atomic_set(&av->refcount, 1);
	av->degree = 1;  // the first area's, or a new root's own
	av->root = av;
	av->parent = av;
	return av;
}

void anon_vma_free(anon_vma *av)
{
	// A walker that found av through a page may still hold the root's
	// lock: let it leave before the object goes.
	if (rwsem_is_locked(&av->root->lock)) {
		anon_vma_lock_write(av);
		anon_vma_unlock_write(av);
	}
	kmem_cache_free(anon_vma_cachep, av);
}

anon_vma_chain *avc_alloc(gfp_t gfp) { return static_cast<anon_vma_chain *>(kmem_cache_alloc(anon_vma_chain_cachep, gfp)); }

void avc_free(anon_vma_chain *avc) { kmem_cache_free(anon_vma_chain_cachep, avc); }

void anon_vma_chain_link(vm_area_struct *vma, anon_vma_chain *avc, anon_vma *av)
{
	avc->vma = vma;
	avc->anon_vma = av;
	list_add(&avc->same_vma, &vma->anon_chain);
	anon_chain_tree_insert(avc, &av->rb_root);
}

// Switches the held root lock to av's root.
anon_vma *lock_anon_vma_root(anon_vma *root, anon_vma *av)
{
	anon_vma *new_root = av->root;
	if (new_root != root) {
		if (root)
			up_write(&root->lock);
		root = new_root;
		down_write(&root->lock);
	}
	return root;
}

void unlock_anon_vma_root(anon_vma *root)
{
	if (root)
		up_write(&root->lock);
}

bool anon_vma_compatible(const vm_area_struct *a, const vm_area_struct *b)
{
	return a->end == b->start && a->file == b->file &&
	       !((a->vm_flags ^ b->vm_flags) & ~(VMA_READ | VMA_WRITE | VMA_EXEC)) &&
	       b->page_offset == a->page_offset + ((b->start - a->start) >> PAGE_SHIFT);
}

anon_vma *reusable_anon_vma(vm_area_struct *old, vm_area_struct *a, vm_area_struct *b)
{
	if (!anon_vma_compatible(a, b))
		return nullptr;
	anon_vma *av = old->anon_vma;
	if (av && list_is_singular(&old->anon_chain))
		return av;
	return nullptr;
}

}  // namespace

void anon_rmap_caches_init()
{
	anon_vma_cachep = kmem_cache_create("anon_vma", sizeof(anon_vma), 0, SLAB_DESTROY_BY_RCU | SLAB_PANIC,
					    anon_vma_slab_ctor);
	anon_vma_chain_cachep = kmem_cache_create("anon_vma_chain", sizeof(anon_vma_chain), 4, SLAB_PANIC, nullptr);
}

anon_vma *anon_vma_find_mergeable(vm_area_struct *vma)
{
	if (vma->next) {
		anon_vma *av = reusable_anon_vma(vma->next, vma, vma->next);
		if (av)
			return av;
	}
	if (vma->prev)
		return reusable_anon_vma(vma->prev, vma->prev, vma);
	return nullptr;
}

int anon_rmap_prepare_vma(vm_area_struct *vma)
{
	if (vma->anon_vma)
		return 0;
	anon_vma_chain *avc = avc_alloc(GFP_STANDARD);
	if (!avc)
		return -ENOMEM;
	anon_vma *av = anon_vma_find_mergeable(vma), *allocated = nullptr;
	if (!av) {
		av = anon_vma_alloc();
		if (!av) {
			avc_free(avc);
			return -ENOMEM;
		}
		allocated = av;
	}
	anon_vma_lock_write(av);
	// Another thread of the process may have given the area one while
	// this one slept in an allocation.
	if (!vma->anon_vma) {
		vma->anon_vma = av;
		anon_vma_chain_link(vma, avc, av);
		av->degree++;
		allocated = nullptr;
		avc = nullptr;
	}
	anon_vma_unlock_write(av);
	if (allocated)
		anon_vma_put(allocated);
	if (avc)
		avc_free(avc);
	return 0;
}

int anon_rmap_clone_vma(vm_area_struct *dst, vm_area_struct *src)
{
	anon_vma *root = nullptr;
	anon_vma_chain *pavc;
	// Oldest link first.
	list_for_each_entry_reverse(pavc, &src->anon_chain, same_vma) {
		anon_vma_chain *avc = avc_alloc(GFP_NO_WARN);
		if (!avc) {
			unlock_anon_vma_root(root);
			root = nullptr;
			avc = avc_alloc(GFP_STANDARD);
			if (!avc) {
				// Its degree must not be dropped by the unlink.
				dst->anon_vma = nullptr;
				anon_rmap_unlink_vma(dst);
				return -ENOMEM;
			}
		}
		anon_vma *av = pavc->anon_vma;
		root = lock_anon_vma_root(root, av);
		anon_vma_chain_link(dst, avc, av);
		// An anon_vma that no area and at most one child uses is adopted
		// rather than left to pile up; never the source's own (the first
		// child would always take it), never a root (it counts itself and
		// has a child).
		if (!dst->anon_vma && av != src->anon_vma && av->degree < 2)
			dst->anon_vma = av;
	}
	if (dst->anon_vma)
		dst->anon_vma->degree++;
	unlock_anon_vma_root(root);
	return 0;
}

int anon_rmap_fork_vma(vm_area_struct *vma, vm_area_struct *pvma)
{
	if (!pvma->anon_vma)
		return 0;
	vma->anon_vma = nullptr;
	int error = anon_rmap_clone_vma(vma, pvma);
	if (error)
		return error;
	if (vma->anon_vma)
		return 0;

	anon_vma *av = anon_vma_alloc();
	if (!av)
		goto out_error;
	{
		anon_vma_chain *avc = avc_alloc(GFP_STANDARD);
		if (!avc) {
			anon_vma_put(av);
			goto out_error;
		}
		av->root = pvma->anon_vma->root;
		av->parent = pvma->anon_vma;
		atomic_inc(&av->root->refcount);
		vma->anon_vma = av;
		anon_vma_lock_write(av);
		anon_vma_chain_link(vma, avc, av);
		av->parent->degree++;
		anon_vma_unlock_write(av);
	}
	return 0;

out_error:
	anon_rmap_unlink_vma(vma);
	return -ENOMEM;
}

void anon_rmap_unlink_vma(vm_area_struct *vma)
{
	anon_vma *root = nullptr;
	anon_vma_chain *avc, *next;
	list_for_each_entry_safe(avc, next, &vma->anon_chain, same_vma) {
		anon_vma *av = avc->anon_vma;
		root = lock_anon_vma_root(root, av);
		anon_chain_tree_remove(avc, &av->rb_root);
		// Emptied: its link stays for the reference drop below.
		if (RB_EMPTY_ROOT(&av->rb_root)) {
			av->parent->degree--;
			continue;
		}
		list_del(&avc->same_vma);
		avc_free(avc);
	}
	if (vma->anon_vma)
		vma->anon_vma->degree--;
	unlock_anon_vma_root(root);

	// Without the lock: releasing may take the root's lock.
	list_for_each_entry_safe(avc, next, &vma->anon_chain, same_vma) {
		anon_vma_put(avc->anon_vma);
		list_del(&avc->same_vma);
		avc_free(avc);
	}
}

void anon_vma_release(anon_vma *av)
{
	anon_vma *root = av->root;
	anon_vma_free(av);
	if (root != av && atomic_dec_and_test(&root->refcount))
		anon_vma_free(root);
}

void anon_vma_merge(vm_area_struct *, vm_area_struct *next) { anon_rmap_unlink_vma(next); }

// ---- Pages --------------------------------------------------------------------------------

void anon_rmap_add_new_page(page *pg, vm_area_struct *vma, unsigned long address)
{
	rmw_or_fetch(&pg->flags, 1u << PG_swapbacked, __ATOMIC_RELAXED);
	pg->mapcount = 0;
	inc_zone_page_state(pg, NR_ANON_PAGES);
	if (page_is_anon(pg))
		return;
	pg->mapping = reinterpret_cast<address_space *>(reinterpret_cast<uintptr_t>(vma->anon_vma) | 1);
	pg->index = static_cast<u32>(vma->page_offset + ((address - vma->start) >> PAGE_SHIFT));
}

void anon_rmap_move_page(page *pg, vm_area_struct *vma, unsigned long)
{
	pg->mapping = reinterpret_cast<address_space *>(reinterpret_cast<uintptr_t>(vma->anon_vma) | 1);
}

void file_rmap_add_page(page *pg)
{
	if (rmw_add_fetch(&pg->mapcount, 1, __ATOMIC_RELAXED) == 0)
		inc_zone_page_state(pg, NR_FILE_MAPPED);
}

void rmap_remove_page(page *pg)
{
	if (rmw_sub_fetch(&pg->mapcount, 1, __ATOMIC_RELAXED) >= 0)
		return;
	dec_zone_page_state(pg, page_is_anon(pg) ? NR_ANON_PAGES : NR_FILE_MAPPED);
	if (page_flag_test(pg, PG_mlocked))
		page_mlock_clear(pg);
}

u32 *page_find_pte(page *pg, mm_struct *mm, unsigned long address, bool all)
{
	pgd_t *pgd = pgd_offset(mm->page_dir, address);
	if (pgd_none(*pgd))
		return nullptr;
	pte_t *ptep = pte_offset(pgd, address);
	if (!all && !pte_present(*ptep))
		return nullptr;
	if (!pte_present(*ptep) || pte_pfn(*ptep) != pfn_of_page(pg))
		return nullptr;
	return ptep;
}

// ---- Walks -------------------------------------------------------------------------------

namespace {

unsigned long vma_address(const page *pg, const vm_area_struct *vma)
{
	return vma->start + ((pg->index - vma->page_offset) << PAGE_SHIFT);
}

anon_vma *anon_vma_lock_read_default(page *pg)
{
	anon_vma *av = page_anon_vma_of(pg);
	if (!av)
		return nullptr;
	anon_vma_lock_read(av);
	return av;
}

// One area of a walk: the result, and whether the walk stops there.
bool rmap_walk_one(page *pg, vm_area_struct *vma, rmap_walk_request *req, int *ret)
{
	if (req->invalid_vma && req->invalid_vma(vma, req->arg))
		return false;
	*ret = req->rmap_one(pg, vma, vma_address(pg, vma), req->arg);
	if (*ret != SWAP_AGAIN)
		return true;
	return req->done && req->done(pg);
}

int rmap_walk_anon(page *pg, rmap_walk_request *req)
{
	anon_vma *av = req->anon_lock ? req->anon_lock(pg) : anon_vma_lock_read_default(pg);
	if (!av)
		return SWAP_AGAIN;
	int ret = SWAP_AGAIN;
	unsigned long pgoff = pg->index;
	for (anon_vma_chain *avc = anon_chain_tree_first(&av->rb_root, pgoff, pgoff); avc;
	     avc = anon_chain_tree_next(avc, pgoff, pgoff))
		if (rmap_walk_one(pg, avc->vma, req, &ret))
			break;
	anon_vma_unlock_read(av);
	return ret;
}

int rmap_walk_file(page *pg, rmap_walk_request *req)
{
	address_space *mapping = page_cache_mapping_of(pg);
	if (!mapping)
		return SWAP_AGAIN;
	int ret = SWAP_AGAIN;
	unsigned long pgoff = pg->index;
	mapping_tree_lock_read(mapping);
	for (vm_area_struct *vma = vma_file_tree_first(mapping_tree_root(mapping), pgoff, pgoff); vma;
	     vma = vma_file_tree_next(vma, pgoff, pgoff))
		if (rmap_walk_one(pg, vma, req, &ret))
			break;
	mapping_tree_unlock_read(mapping);
	return ret;
}

struct reference_tally {
	int mapcount;
	int referenced;
	unsigned long vm_flags;
};

int referenced_one_area(page *pg, vm_area_struct *vma, unsigned long address, void *arg)
{
	auto *tally = static_cast<reference_tally *>(arg);
	pte_t *ptep = page_find_pte(pg, vma->mm, address, false);
	if (!ptep)
		return SWAP_AGAIN;
	if (vma->vm_flags & VMA_LOCKED) {
		tally->vm_flags |= VMA_LOCKED;
		return SWAP_FAIL;
	}
	// A sequential reader's young bit says little about reuse.
	if (pte_clear_young_flush(vma, address, ptep) && !(vma->vm_flags & VMA_SEQ_READ)) {
		tally->referenced++;
		tally->vm_flags |= vma->vm_flags;
	}
	if (!--tally->mapcount)
		return SWAP_SUCCESS;
	return SWAP_AGAIN;
}

int mkclean_one_area(page *pg, vm_area_struct *vma, unsigned long address, void *arg)
{
	pte_t *ptep = page_find_pte(pg, vma->mm, address, true);
	if (!ptep)
		return SWAP_AGAIN;
	if (*ptep & (_PAGE_MODIFIED | _PAGE_WRITE)) {
		flush_cache_user_page_op(vma, address, pte_pfn(*ptep));
		pte_t entry = pte_clear_flush(vma, address, ptep);
		set_pte(ptep, entry & ~(_PAGE_WRITE | _PAGE_MODIFIED | _PAGE_DIRTY));
		(*static_cast<int *>(arg))++;
	}
	return SWAP_AGAIN;
}

bool mkclean_area_filter(vm_area_struct *vma, void *) { return !(vma->vm_flags & VMA_SHARED); }

bool page_unmapped_test(page *pg) { return !page_mapped(pg); }

int unmap_one_area(page *pg, vm_area_struct *vma, unsigned long address, void *arg)
{
	unsigned int flags = static_cast<unsigned int>(reinterpret_cast<uintptr_t>(arg));
	mm_struct *mm = vma->mm;
	pte_t *ptep = page_find_pte(pg, mm, address, false);
	if (!ptep)
		return SWAP_AGAIN;
	if (vma->vm_flags & VMA_LOCKED) {
		// Only ever tried: the walk already holds an rmap lock.
		int ret = SWAP_AGAIN;
		if (down_read_trylock(&mm->mmap_lock)) {
			if (vma->vm_flags & VMA_LOCKED) {
				page_mlock_set(pg);
				ret = SWAP_MLOCK;
			}
			up_read(&mm->mmap_lock);
		}
		return ret;
	}
	if (flags & TTU_MUNLOCK)
		return SWAP_AGAIN;
	if (pte_clear_young_flush(vma, address, ptep))
		return SWAP_FAIL;

	flush_cache_user_page_op(vma, address, pfn_of_page(pg));
	pte_t old = pte_clear_flush(vma, address, ptep);
	if (pte_dirty(old))
		set_page_dirty(pg);
	unsigned long rss = static_cast<unsigned long>(mm->rss_file + mm->rss_anon);
	if (mm->hiwater_rss < rss)
		mm->hiwater_rss = rss;
	if (!page_is_anon(pg))
		mm->rss_file--;
	rmap_remove_page(pg);
	put_page(pg);
	return SWAP_AGAIN;
}

}  // namespace

int rmap_walk_page(page *pg, rmap_walk_request *req)
{
	if (page_is_anon(pg))
		return rmap_walk_anon(pg, req);
	return rmap_walk_file(pg, req);
}

anon_vma *anon_vma_lock_for_page(page *pg)
{
	anon_vma *av = nullptr;
	rcu_read_lock();
	uintptr_t mapping = reinterpret_cast<uintptr_t>(pg->mapping);
	if ((mapping & 3) != 1 || !page_mapped(pg))
		goto out;
	{
		auto *candidate = reinterpret_cast<anon_vma *>(mapping & ~uintptr_t{3});
		anon_vma *root = candidate->root;
		if (down_read_trylock(&root->lock)) {
			// Unmapped meanwhile: the anon_vma may be another's already.
			if (!page_mapped(pg)) {
				up_read(&root->lock);
				goto out;
			}
			av = candidate;
			goto out;
		}
		// Sleeping for the lock needs a reference to keep it alive.
		int count = atomic_read(&candidate->refcount);
		for (;;) {
			if (count == 0)
				goto out;
			int old = atomic_cmpxchg(&candidate->refcount, count, count + 1);
			if (old == count)
				break;
			count = old;
		}
		if (!page_mapped(pg)) {
			rcu_read_unlock();
			anon_vma_put(candidate);
			return nullptr;
		}
		rcu_read_unlock();
		anon_vma_lock_read(candidate);
		if (atomic_dec_and_test(&candidate->refcount)) {
			anon_vma_unlock_read(candidate);
			anon_vma_release(candidate);
			return nullptr;
		}
		return candidate;
	}
out:
	rcu_read_unlock();
	return av;
}

int page_count_references(page *pg, int is_locked, unsigned long *vm_flags)
{
	*vm_flags = 0;
	if (!page_mapped(pg) || !page_rmapping_of(pg))
		return 0;
	bool we_locked = false;
	if (!is_locked && !page_is_anon(pg)) {
		if (!trylock_page(pg))
			return 1;
		we_locked = true;
	}
	reference_tally tally = {page_mapcount(pg), 0, 0};
	rmap_walk_request req = {};
	req.arg = &tally;
	req.rmap_one = referenced_one_area;
	req.anon_lock = anon_vma_lock_for_page;
	rmap_walk_page(pg, &req);
	*vm_flags = tally.vm_flags;
	if (we_locked)
		unlock_page(pg);
	return tally.referenced;
}

int page_mkclean(page *pg)
{
	if (!page_mapped(pg) || !page_cache_mapping_of(pg))
		return 0;
	int cleaned = 0;
	rmap_walk_request req = {};
	req.arg = &cleaned;
	req.rmap_one = mkclean_one_area;
	req.invalid_vma = mkclean_area_filter;
	rmap_walk_page(pg, &req);
	return cleaned;
}

int page_unmap_all(page *pg, unsigned int flags)
{
	rmap_walk_request req = {};
	req.arg = reinterpret_cast<void *>(static_cast<uintptr_t>(flags));
	req.rmap_one = unmap_one_area;
	req.done = page_unmapped_test;
	req.anon_lock = anon_vma_lock_for_page;
	int ret = rmap_walk_page(pg, &req);
	if (ret != SWAP_MLOCK && !page_mapped(pg))
		ret = SWAP_SUCCESS;
	return ret;
}

int page_munlock_walk(page *pg) { return page_unmap_all(pg, TTU_MUNLOCK); }

}  // namespace quarn
