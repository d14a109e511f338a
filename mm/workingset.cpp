// Working-set detection. Each zone counts file-page evictions and
// activations in its inactive age. An evicted page leaves a shadow entry
// with the age after its eviction; when the page is read again, the
// difference to the age now is how many pages left the inactive list
// meanwhile. If that is no more than the active list holds, the page
// would still be in memory had the inactive list been that much larger,
// and it goes straight to the active list. Tree nodes holding only shadow
// entries are kept on a list and freed by a shrinker beyond one per 16
// present pages.
#include "atomic_rmw.h"
#include "init.h"
#include "irqflags.h"
#include "mmzone.h"
#include "pagemap.h"
#include "radix_tree.h"
#include "sched.h"
#include "shrinker.h"
#include "workingset.h"

namespace quarn {

namespace {

constexpr unsigned int SHADOW_ZONE_SHIFT = 2;
constexpr unsigned int SHADOW_AGE_SHIFT = 3;
// The age kept in a shadow entry: its low 29 bits.
constexpr u32 SHADOW_AGE_MASK = 0x1FFFFFFF;

u32 zone_age_advance(zone *z) { return rmw_add_fetch(&z->inactive_age, 1, __ATOMIC_RELAXED); }

}  // namespace

// Statically set up: the page cache may list nodes before the
// initialisation call runs.
list_lru_node shadow_node_record = {LIST_HEAD_INIT(shadow_node_record.list), 0};
list_lru workingset_shadow_nodes = {&shadow_node_record};

void *workingset_evict_shadow(address_space *, page *pg)
{
	zone *z = page_zone(pg);
	u32 eviction = zone_age_advance(z);
	uintptr_t entry = ((static_cast<uintptr_t>(eviction) << 1 | static_cast<uintptr_t>(zone_idx(z)))
			   << SHADOW_ZONE_SHIFT) |
			  RADIX_TREE_EXCEPTIONAL_ENTRY;
	return reinterpret_cast<void *>(entry);
}

bool workingset_refault_check(void *shadow)
{
	uintptr_t entry = reinterpret_cast<uintptr_t>(shadow);
	zone *z = &contig_page_data.zones[(entry >> SHADOW_ZONE_SHIFT) & 1];
	u32 eviction = static_cast<u32>(entry >> SHADOW_AGE_SHIFT);
	u32 refault = __atomic_load_n(&z->inactive_age, __ATOMIC_RELAXED);
	mod_zone_page_state(z, WORKINGSET_REFAULT, 1);
	// Modulo the bits kept: a clock that wrapped still gives the distance.
	u32 distance = (refault - eviction) & SHADOW_AGE_MASK;
	if (distance <= static_cast<u32>(zone_page_state(z, NR_ACTIVE_FILE))) {
		mod_zone_page_state(z, WORKINGSET_ACTIVATE, 1);
		return true;
	}
	return false;
}

void workingset_note_activation(page *pg) { zone_age_advance(page_zone(pg)); }

// ---- The shadow-node shrinker ----------------------------------------------------------------

namespace {

unsigned long shadow_nodes_count(shrinker *, shrink_request *req)
{
	unsigned long flags = arch_local_irq_save();
	unsigned long count = list_lru_count_node(&workingset_shadow_nodes, req->nid);
	arch_local_irq_restore(flags);
	// One tree node per 16 present pages may stay.
	unsigned long limit = contig_page_data.node_present_pages >> 4;
	return count > limit ? count - limit : 0;
}

// Interrupts off (the mapping's tree lock).
lru_status shadow_node_isolate(list_link *item, list_lru_node *lru_node, list_lru_lock *, void *)
{
	radix_tree_node *node = container_of(item, &radix_tree_node::owner_link);
	auto *mapping = static_cast<address_space *>(node->owner_data);
	list_lru_isolate(lru_node, item);
	for (unsigned int i = 0; i < RADIX_TREE_MAP_SIZE; i++) {
		if (!node->slots[i])
			continue;
		node->slots[i] = nullptr;
		node->count -= 1u << RADIX_TREE_COUNT_SHIFT;
		mapping->nrshadows--;
	}
	mod_zone_page_state(page_zone(virt_to_page(node)), WORKINGSET_NODERECLAIM, 1);
	radix_tree_prune_and_shrink(&mapping->page_tree, node);
	arch_local_irq_enable();
	cond_resched();
	arch_local_irq_disable();
	return LRU_REMOVED_RETRY;
}

unsigned long shadow_nodes_scan(shrinker *, shrink_request *req)
{
	unsigned long nr = req->nr_to_scan;
	unsigned long flags = arch_local_irq_save();
	unsigned long freed = list_lru_walk_node(&workingset_shadow_nodes, req->nid, shadow_node_isolate, nullptr, &nr);
	arch_local_irq_restore(flags);
	return freed;
}

shrinker shadow_node_shrinker = {
	.count_objects = shadow_nodes_count,
	.scan_objects = shadow_nodes_scan,
	.seeks = DEFAULT_SEEKS,
	.batch = 0,
	.flags = SHRINKER_NUMA_AWARE,
	.list = {},
	.nr_deferred = nullptr,
};

}  // namespace

int workingset_init_call()
{
	int err;
	if (!workingset_shadow_nodes.node) {
		err = __list_lru_init(&workingset_shadow_nodes, false, nullptr);
		if (err)
			return err;
	}
	err = register_shrinker(&shadow_node_shrinker);
	if (err) {
		list_lru_destroy(&workingset_shadow_nodes);
		return err;
	}
	return 0;
}

device_initcall(workingset_init_call);

}  // namespace quarn
