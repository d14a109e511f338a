// The zones' LRU lists and the page vectors that batch moves onto and
// between them, so that a zone's LRU lock (interrupts off) is taken once
// per batch; and dropping page references.
//
// Every page-cache or anonymous page sits on one of five lists of its
// zone, chosen by its flags (never stored): inactive anon 0, active anon
// 1, inactive file 2, active file 3, unevictable 4. "Anon" means the
// swapbacked bit is set (anonymous and tmpfs pages).
#pragma once

#include "atomic_rmw.h"
#include "list.h"
#include "page.h"
#include "types.h"

namespace quarn {

struct address_space;
struct lru_vector;
struct vm_area_struct;
struct work_struct;

constexpr unsigned int PAGEVEC_SIZE = 14;

struct pagevec {
	u32 nr;
	u32 cold;  // freed pages go to the cold end of the per-CPU free lists
	page *pages[PAGEVEC_SIZE];  // each holds one reference
};

enum lru_list_index : unsigned int {
	LRU_INACTIVE_ANON = 0,
	LRU_ACTIVE_ANON = 1,
	LRU_INACTIVE_FILE = 2,
	LRU_ACTIVE_FILE = 3,
	LRU_UNEVICTABLE = 4,
};

inline void pagevec_init(pagevec *pvec, int cold)
{
	pvec->nr = 0;
	pvec->cold = static_cast<u32>(cold);
}
inline unsigned int pagevec_count(const pagevec *pvec) { return pvec->nr; }
inline unsigned int pagevec_space(const pagevec *pvec) { return PAGEVEC_SIZE - pvec->nr; }
// Adds a page; the room left (0: apply the vector now).
inline unsigned int pagevec_add(pagevec *pvec, page *pg)
{
	pvec->pages[pvec->nr++] = pg;
	return pagevec_space(pvec);
}

// The list a page belongs on, and taking it off for good.
lru_list_index page_lru(const page *pg);
lru_list_index page_off_lru(page *pg);
void lru_list_add(page *pg, lru_vector *lv, lru_list_index lru);
void lru_list_del(page *pg, lru_vector *lv, lru_list_index lru);

void lru_cache_add_file(page *pg);
void lru_cache_add_anon_page(page *pg);
void lru_cache_add_page(page *pg);
void lru_add_queue(page *pg);
void lru_add_new_anon_page(page *pg, vm_area_struct *vma);
void lru_add_unevictable(page *pg);
void mark_page_accessed(page *pg);
void lru_activate_page(page *pg);
void lru_rotate_reclaimable(page *pg);
void lru_queue_deactivate_file(page *pg);
void lru_pagevecs_drain_cpu(int cpu);
void lru_pagevecs_drain_local();
void lru_drain_work_fn(work_struct *work);
void lru_pagevecs_drain_all_cpus();

// The batch engine: step runs for each page with its zone's LRU lock held.
void pagevec_lru_apply(pagevec *pvec, void (*step)(page *pg, lru_vector *lv, void *arg), void *arg);
void __pagevec_release(pagevec *pvec);
inline void pagevec_release(pagevec *pvec)
{
	if (pagevec_count(pvec))
		__pagevec_release(pvec);
}
void __pagevec_lru_add(pagevec *pvec);
unsigned int pagevec_lookup(pagevec *pvec, address_space *mapping, unsigned long start, unsigned int nr);
unsigned int pagevec_lookup_tag(pagevec *pvec, address_space *mapping, unsigned long *index, int tag,
				unsigned int nr);
unsigned int pagevec_gather_entries(pagevec *pvec, address_space *mapping, unsigned long start,
				    unsigned int nr, unsigned long *indices);
void pagevec_strip_shadows(pagevec *pvec);

// References. Taking one: a tail page of a compound page counts it on its
// head (and in its own map count); any other page in its own use count.
inline void get_page(page *pg)
{
	if (page_is_tail(pg) && __get_page_tail(pg))
		return;
	rmw_add_fetch(&pg->_count, 1, __ATOMIC_RELAXED);
}
void put_page(page *pg);
void release_pages(page **pages, int nr, bool cold);
void put_pages_list(list_link *pages);

struct kernel_page_segment {
	void *base;
	size_t len;
};
int get_kernel_pages(const kernel_page_segment *segs, int nr_segs, int write, page **pages);
int get_kernel_page(unsigned long start, int write, page **pages);

}  // namespace quarn
