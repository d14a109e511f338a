// The shrinker list and slab shrinking in proportion to LRU scanning:
// each shrinker is asked to scan (4 x scanned / seeks) x freeable /
// (eligible + 1) objects, plus what earlier calls left over, in batches.
// Registration writes the list's semaphore; shrink_slab only tries to
// read it, so reclaim never sleeps on it.
#include "atomic_rmw.h"
#include "errno.h"
#include "printk.h"
#include "sched.h"
#include "semaphore.h"
#include "shrinker.h"
#include "slab.h"
#include "vmscan.h"

namespace quarn {

namespace {

LIST_HEAD(shrinker_list);
DECLARE_RWSEM(shrinker_rwsem);

// A pass of slab_caches_shrink_node ends the loop when it frees no more.
constexpr unsigned long SHRINK_ALL_ENOUGH = 10;

long deferred_take(shrinker *s) { return rmw_exchange(s->nr_deferred, 0, __ATOMIC_RELAXED); }
void deferred_add(shrinker *s, long n) { rmw_add_fetch(s->nr_deferred, n, __ATOMIC_RELAXED); }

unsigned long shrink_one(shrinker *s, shrink_request *req, unsigned long scanned, unsigned long eligible)
{
	long freeable = static_cast<long>(s->count_objects(s, req));
	if (freeable == 0)
		return 0;
	long nr = deferred_take(s);
	// The first quotient in 32 bits; a shrinker without seeks gets all.
	u32 per_seek = s->seeks ? static_cast<u32>(4 * scanned) / static_cast<u32>(s->seeks) : 0xFFFFFFFFu;
	u64 delta = static_cast<u64>(per_seek) * static_cast<u64>(freeable) / (static_cast<u64>(eligible) + 1);
	long total = nr + static_cast<long>(delta);
	if (total < 0) {
		pr_err("vmscan: shrink_slab: %pF negative objects to delete nr=%ld\n",
		       reinterpret_cast<void *>(s->scan_objects), total);
		total = freeable;
	}
	// Small calls do not empty a cache at once; large deferred work is
	// held to twice what exists.
	if (static_cast<long>(delta) < freeable / 4 && total > freeable / 2)
		total = freeable / 2;
	if (total > 2 * freeable)
		total = 2 * freeable;

	long batch = s->batch ? s->batch : SHRINK_BATCH;
	unsigned long freed = 0;
	while (total >= batch || total >= freeable) {
		long n = total < batch ? total : batch;
		req->nr_to_scan = static_cast<unsigned long>(n);
		unsigned long ret = s->scan_objects(s, req);
		if (ret == SHRINK_STOP)
			break;
		freed += ret;
		total -= n;
		cond_resched();
	}
	if (total > 0)
		deferred_add(s, total);
	return freed;
}

}  // namespace

int register_shrinker(shrinker *s)
{
	s->nr_deferred = static_cast<long *>(kmalloc(sizeof(long), GFP_STANDARD | GFP_ZERO));
	if (!s->nr_deferred)
		return -ENOMEM;
	// One node: the node-aware difference does not exist.
	s->flags &= ~SHRINKER_NUMA_AWARE;
	down_write(&shrinker_rwsem);
	list_add_tail(&s->list, &shrinker_list);
	up_write(&shrinker_rwsem);
	return 0;
}

void unregister_shrinker(shrinker *s)
{
	down_write(&shrinker_rwsem);
	list_del(&s->list);
	up_write(&shrinker_rwsem);
	kfree(s->nr_deferred);
	s->nr_deferred = nullptr;
}

unsigned long shrink_slab(gfp_t gfp, int nid, unsigned long scanned, unsigned long eligible)
{
	if (scanned == 0)
		scanned = SWAP_CLUSTER_PAGES;
	// Busy: the caller tries again rather than waiting.
	if (!down_read_trylock(&shrinker_rwsem))
		return 1;
	unsigned long freed = 0;
	shrinker *s;
	list_for_each_entry(s, &shrinker_list, list) {
		shrink_request req = {gfp, 0, (s->flags & SHRINKER_NUMA_AWARE) ? nid : 0, nullptr};
		freed += shrink_one(s, &req, scanned, eligible);
	}
	up_read(&shrinker_rwsem);
	cond_resched();
	return freed;
}

void slab_caches_shrink_node(int nid)
{
	unsigned long freed;
	do {
		freed = shrink_slab(GFP_STANDARD, nid, 1000, 1000);
	} while (freed > SHRINK_ALL_ENOUGH);
}

void slab_caches_shrink_all() { slab_caches_shrink_node(0); }

}  // namespace quarn
