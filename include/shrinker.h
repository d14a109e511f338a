// Shrinkers: caches of reclaimable objects (the dentry and inode caches,
// the page cache's shadow nodes) register a count and a scan operation;
// reclaim calls them in proportion to the LRU pages it scanned.
#pragma once

#include "gfp.h"
#include "list.h"
#include "types.h"

namespace quarn {

// What one call of a shrinker is asked.
struct shrink_request {
	gfp_t gfp_mask;
	unsigned long nr_to_scan;  // objects to scan
	int nid;		   // always 0
	void *memcg;		   // always none
};

// The scan operation's answer when it cannot make progress now.
constexpr unsigned long SHRINK_STOP = 0xFFFFFFFFUL;
// Objects per scan call when batch is 0.
constexpr long SHRINK_BATCH = 128;
constexpr unsigned int SHRINKER_NUMA_AWARE = 1;
constexpr int DEFAULT_SEEKS = 2;

struct shrinker {
	// Freeable objects; 0: nothing to do.
	unsigned long (*count_objects)(shrinker *s, shrink_request *req);
	// Frees up to req->nr_to_scan objects: the number freed, or SHRINK_STOP.
	unsigned long (*scan_objects)(shrinker *s, shrink_request *req);
	int seeks;	   // cost of re-creating an object
	long batch;	   // objects per scan call; 0: SHRINK_BATCH
	unsigned int flags;
	list_link list;	   // on the shrinker list
	long *nr_deferred;  // scan work carried over (allocated at registration)
};

// 0, or -ENOMEM (nothing registered).
int register_shrinker(shrinker *s);
void unregister_shrinker(shrinker *s);
// Runs every shrinker for scanned LRU pages out of eligible ones: the
// objects freed (1 without calling any when the list is busy).
unsigned long shrink_slab(gfp_t gfp, int nid, unsigned long scanned, unsigned long eligible);
// Shrinks until a pass frees 10 objects or fewer ("drop_caches" 2).
void slab_caches_shrink_node(int nid);
void slab_caches_shrink_all();

}  // namespace quarn
