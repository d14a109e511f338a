// Bios: allocation from bio sets with their reserves and rescuers, the
// shared caches of bio objects, vector arrays by size class, reference
// counting, completion with chaining, cloning, splitting and trimming,
// adding pages, synchronous submission and the data helpers.
//
// One processor and no kernel preemption: a set's punted list is touched
// only in process context, so it needs no lock of its own.
#include "bio.h"

#include "blkdev_queue.h"
#include "cacheflush.h"
#include "completion.h"
#include "errno.h"
#include "genhd.h"
#include "init.h"
#include "mempool.h"
#include "mutex.h"
#include "page.h"
#include "panic.h"
#include "sched.h"
#include "slab.h"
#include "string.h"
#include "task.h"
#include "vsprintf.h"

namespace quarn {

// Hands out bios from sets that pair a slab cache with small guaranteed reserves, so that I/O can
// go on when memory is short. A bioset owns a bio reserve, an optional vector reserve and a
// rescuer workqueue, while the slab cache under it comes from a registry shared by sets with equal
// object size. The allocator records set and vector class in the bio, and bio_put uses them to
// return the memory to where it came from. Two counters run apart: bio_refs governs when the
// memory goes, bio_remaining when completion is reported. Start-up must create the vector caches
// and the registry before the first set.
bioset *fs_bio_set;

namespace {

// ---- Vector size classes -----------------------------------------------------------

struct bvec_class {
	unsigned int nr_vecs;
	const char *name;
	kmem_cache *cache;
};

// Classes 0 and 1 have no cache: a bio-set bio carries 4 inline vectors
// and never asks a class for 4 or fewer.
bvec_class bvec_classes[] = {
	{1, "biovec-1", nullptr},    {4, "biovec-4", nullptr},	   {16, "biovec-16", nullptr},
	{64, "biovec-64", nullptr},  {128, "biovec-128", nullptr}, {BIO_MAX_PAGES, "biovec-256", nullptr},
};
// The largest class doubles as the vector reserve: a set's vector mempool is built over this
// class's cache, so an array from the reserve fits any count that has a class.
constexpr u32 BVEC_POOL_CLASS = 5;

// The class for n vectors, or -1 beyond the largest.
int bvec_class_of(unsigned int n)
{
	// The first class that fits wins, as the table ascends: 5 vectors give class 2 (16 entries),
	// 17 give class 3 (64 entries).
	for (u32 i = 0; i < sizeof(bvec_classes) / sizeof(bvec_classes[0]); i++)
		if (n <= bvec_classes[i].nr_vecs)
			return static_cast<int>(i);
	return -1;
}

// On success *cls names where the array really came from, which may differ from the class that
// fits n; bvec_array_free needs exactly that value.
bvec_entry *bvec_array_alloc(gfp_t gfp, unsigned int n, u32 *cls, mempool *reserve)
{
	int c = bvec_class_of(n);
	if (c < 0)
		return nullptr;
	*cls = static_cast<u32>(c);
	// The largest class has no separate quick attempt, as the mempool itself allocates from this
	// class's cache.
	if (*cls == BVEC_POOL_CLASS)
		return static_cast<bvec_entry *>(mempool_alloc(reserve, gfp));
	// The class caches never make the caller wait: the reserve is the one
	// blocking fallback.
	gfp_t quick = (gfp & ~(__GFP_WAIT | __GFP_IO)) | GFP_NO_RESERVES | __GFP_NORETRY | __GFP_NOWARN;
	void *p = bvec_classes[*cls].cache ? kmem_cache_alloc(bvec_classes[*cls].cache, quick) : nullptr;
	// A caller that may not wait gets null here. Otherwise the class is rewritten along with the
	// source: a request for 20 starts in class 3, and after a failed quick attempt leaves with a
	// full-size array marked class 5.
	if (!p && (gfp & __GFP_WAIT)) {
		*cls = BVEC_POOL_CLASS;
		p = mempool_alloc(reserve, gfp);
	}
	return static_cast<bvec_entry *>(p);
}

void bvec_array_free(mempool *reserve, bvec_entry *vecs, u32 cls)
{
	if (cls == BVEC_POOL_CLASS)
		mempool_free(vecs, reserve);
	else if (cls < BVEC_POOL_CLASS)
		kmem_cache_free(bvec_classes[cls].cache, vecs);
}

// ---- The registry of bio caches ------------------------------------------------------

struct bio_cache_entry {
	// Null marks an emptied slot, which bio_cache_get fills again before it lengthens the table.
	kmem_cache *cache;
	// The number of biosets sharing the cache; the last one to leave destroys it.
	unsigned int users;
	// The full object size, with front padding, bio and inline vectors; it is the key by which
	// sets find a cache to share.
	unsigned int size;
	char name[8];
};

// Guards the table, its two counters and the entries' user counts. It is held across cache
// creation, so two sets of one size can't both create a cache.
DEFINE_MUTEX(bio_cache_registry_lock);
bio_cache_entry *bio_cache_registry;
// Slots handed out so far, emptied ones included; it doesn't shrink, so loops up to it must expect
// null caches.
unsigned int bio_cache_registry_used;
unsigned int bio_cache_registry_capacity;

// The cache of objects of size bio + extra, shared by every set of that
// size; null when none can be made.
kmem_cache *bio_cache_get(unsigned int extra)
{
	unsigned int size = sizeof(bio) + extra;
	kmem_cache *cache = nullptr;
	int free_slot = -1;

	mutex_lock(&bio_cache_registry_lock);
	for (unsigned int i = 0; i < bio_cache_registry_used; i++) {
		bio_cache_entry *e = &bio_cache_registry[i];
		if (!e->cache) {
			if (free_slot < 0)
				free_slot = static_cast<int>(i);
		} else if (e->size == size) {
			e->users++;
			cache = e->cache;
			goto out;
		}
	}
	if (free_slot < 0) {
		if (bio_cache_registry_used == bio_cache_registry_capacity) {
			// Doubling works only from a nonzero capacity, which bio_boot_init provides: 2, then
			// 4, then 8.
			unsigned int grown = bio_cache_registry_capacity * 2;
			auto *table = static_cast<bio_cache_entry *>(
				krealloc(bio_cache_registry, grown * sizeof(bio_cache_entry), GFP_KERNEL));
			if (!table)
				goto out;
			// Stored only after krealloc succeeds; on failure the old table is still valid and
			// stays in use.
			bio_cache_registry = table;
			bio_cache_registry_capacity = grown;
		}
		free_slot = static_cast<int>(bio_cache_registry_used++);
	}
	{
		bio_cache_entry *e = &bio_cache_registry[free_slot];
		snprintf(e->name, sizeof(e->name), "bio-%d", free_slot);
		cache = kmem_cache_create(e->name, size, 128, SLAB_HWCACHE_ALIGN, nullptr);
		if (!cache)
			goto out;
		e->cache = cache;
		e->users = 1;
		e->size = size;
	}
out:
	mutex_unlock(&bio_cache_registry_lock);
	return cache;
}

// Finds the entry by the set's cache pointer. The set's bio reserve must be destroyed first,
// because its objects have to be back in the cache before the cache goes.
void bio_cache_put(bioset *bs)
{
	mutex_lock(&bio_cache_registry_lock);
	for (unsigned int i = 0; i < bio_cache_registry_used; i++) {
		bio_cache_entry *e = &bio_cache_registry[i];
		if (e->cache != bs->bs_bio_cache)
			continue;
		if (!--e->users) {
			kmem_cache_destroy(e->cache);
			e->cache = nullptr;
		}
		break;
	}
	mutex_unlock(&bio_cache_registry_lock);
}

// ---- The rescuer ------------------------------------------------------------------

void bioset_rescue_work(work_struct *work)
{
	bioset *bs = container_of(work, &bioset::bs_rescue_item);
	// Runs until the list is empty, so bios punted while it works are taken too, and queueing the
	// one work item again while it is pending loses nothing.
	for (;;) {
		bio *b = bio_list_pop(&bs->bs_punted);
		if (!b)
			break;
		generic_make_request(b);
	}
}

// Moves the bios of this set that the current task has queued for
// submission to the set's rescuer, so that bios already taken from the
// reserve can complete and refill it while the task waits.
void bioset_punt_to_rescuer(bioset *bs)
{
	bio_list_head *pending = get_current()->bio_list;
	if (!pending)
		return;
	// Bios of other sets return to the task's list in their old order. With A1, B1, A2 pending and
	// set A short, A1 and A2 go to the rescuer and B1 stays.
	bio_list_head keep = {};
	while (bio *b = bio_list_pop(pending)) {
		if (b->bio_owner_set == bs)
			bio_list_add(&bs->bs_punted, b);
		else
			bio_list_add(&keep, b);
	}
	*pending = keep;
	queue_work(bs->bs_rescuer, &bs->bs_rescue_item);
}

// True only when the task has bios queued that can't move until it returns. An empty list holds
// nothing a wait could depend on.
bool in_submission()
{
	bio_list_head *pending = get_current()->bio_list;
	return pending && !bio_list_empty(pending);
}

bioset *bioset_create_common(unsigned int reserve, unsigned int front_padding, bool with_vecs)
{
	// Zeroed memory matters for the failure path: bioset_free tells by null members what was never
	// built.
	auto *bs = static_cast<bioset *>(kzalloc(sizeof(bioset), GFP_KERNEL));
	if (!bs)
		return nullptr;
	bs->bs_front_padding = front_padding;
	INIT_WORK(&bs->bs_rescue_item, bioset_rescue_work);
	bs->bs_bio_cache = bio_cache_get(front_padding + BIO_INLINE_VECS * sizeof(bvec_entry));
	if (!bs->bs_bio_cache) {
		// bioset_free won't do here: bio_cache_put compares cache pointers, and a null one would
		// match an emptied registry slot and upset its user count.
		kfree(bs);
		return nullptr;
	}
	bs->bs_bio_reserve = mempool_create_slab_pool(static_cast<int>(reserve), bs->bs_bio_cache);
	if (!bs->bs_bio_reserve)
		goto bad;
	// Without this reserve the set serves only bios with no vectors of their own, such as those of
	// bio_clone_fast; bio_alloc_bioset refuses any other count.
	if (with_vecs) {
		bs->bs_vector_reserve =
			mempool_create_slab_pool(static_cast<int>(reserve), bvec_classes[BVEC_POOL_CLASS].cache);
		if (!bs->bs_vector_reserve)
			goto bad;
	}
	// The reclaim flag gives the queue a thread of its own in advance, so punted bios still move
	// when no new worker can be created.
	bs->bs_rescuer = alloc_workqueue("bioset", WORKQ_MEM_RECLAIM, 0);
	if (!bs->bs_rescuer)
		goto bad;
	return bs;
bad:
	bioset_free(bs);
	return nullptr;
}

void bio_wait_done(bio *b, int error);

// Lives on the stack of submit_bio_wait and is reached through bio_private, so nothing may touch
// it after the completion is signalled.
struct bio_wait_record {
	completion done;
	int error;
};

}  // namespace

// ---- Allocation and lifetime -------------------------------------------------------

void bio_init(bio *b)
{
	memset(b, 0, sizeof(*b));
	b->bio_state = 1u << BIO_OK;
	// One count for the bio's own completion; bio_chain adds one for each child.
	atomic_set(&b->bio_remaining, 1);
	atomic_set(&b->bio_refs, 1);
}

void bio_reset(bio *b)
{
	u32 keep = b->bio_state & BIO_RESET_KEEP;
	// Only what lies before bio_vec_capacity in the struct is wiped, so a field that must survive
	// a reset has to be declared from there on.
	memset(b, 0, offsetof(bio, bio_vec_capacity));
	b->bio_state = keep | (1u << BIO_OK);
	atomic_set(&b->bio_remaining, 1);
}

// Returns a bio with one reference and room for nr_vecs vectors, or null. Within a set the object
// is laid out as front padding, bio, inline vectors; without a set it is a plain kmalloc with all
// vectors inline.
bio *bio_alloc_bioset(gfp_t gfp, unsigned int nr_vecs, bioset *bs)
{
	gfp_t asked = gfp;
	unsigned int front_padding = 0;
	unsigned int inline_vecs;
	void *p;

	if (!bs) {
		if (nr_vecs > BIO_HEAP_MAX_VECS)
			return nullptr;
		p = kmalloc(sizeof(bio) + nr_vecs * sizeof(bvec_entry), gfp);
		// Equal to nr_vecs, so the separate vector array below is never tried without a set; that
		// branch dereferences bs.
		inline_vecs = nr_vecs;
	} else {
		if (!bs->bs_vector_reserve && nr_vecs)
			return nullptr;
		// Inside a submission a wait on the reserve could wait on bios
		// this task has not submitted yet: try without waiting first.
		if (in_submission())
			gfp &= ~__GFP_WAIT;
		p = mempool_alloc(bs->bs_bio_reserve, gfp);
		// gfp differs from asked only if the wait was taken out above. The punt must come before
		// the waiting attempt, since the queued bios may be the very ones holding the reserve.
		if (!p && gfp != asked) {
			bioset_punt_to_rescuer(bs);
			gfp = asked;
			p = mempool_alloc(bs->bs_bio_reserve, gfp);
		}
		front_padding = bs->bs_front_padding;
		inline_vecs = BIO_INLINE_VECS;
	}
	if (!p)
		return nullptr;

	bio *b = reinterpret_cast<bio *>(static_cast<char *>(p) + front_padding);
	bio_init(b);
	u32 cls = BIO_CLASS_NONE;
	if (nr_vecs > inline_vecs) {
		bvec_entry *vecs = bvec_array_alloc(gfp, nr_vecs, &cls, bs->bs_vector_reserve);
		// If the bio itself already needed the punt, gfp equals asked again and the first vector
		// attempt was allowed to wait.
		if (!vecs && gfp != asked) {
			bioset_punt_to_rescuer(bs);
			gfp = asked;
			vecs = bvec_array_alloc(gfp, nr_vecs, &cls, bs->bs_vector_reserve);
		}
		if (!vecs) {
			// The pool takes back p, the start of the object, not b, which lies front_padding
			// bytes further on.
			mempool_free(p, bs->bs_bio_reserve);
			return nullptr;
		}
		bio_set_flag(b, BIO_OWNS_VECTORS);
		b->bio_vecs = vecs;
	} else if (nr_vecs) {
		b->bio_vecs = b->bio_inline_vecs;
	}
	b->bio_owner_set = bs;
	// The class sits in the state bits from BIO_CLASS_SHIFT up, where bio_put reads it back with a
	// plain shift; flags must stay below them.
	b->bio_state |= cls << BIO_CLASS_SHIFT;
	b->bio_vec_capacity = static_cast<u16>(nr_vecs);
	return b;
}

// Drops one reference and frees on the last. A separate array goes back only when the bio owns it,
// so a fast clone leaves its source's vectors alone.
void bio_put(bio *b)
{
	if (!atomic_dec_and_test(&b->bio_refs))
		return;
	bioset *bs = b->bio_owner_set;
	if (!bs) {
		kfree(b);
		return;
	}
	if (bio_flagged(b, BIO_OWNS_VECTORS))
		bvec_array_free(bs->bs_vector_reserve, b->bio_vecs, b->bio_state >> BIO_CLASS_SHIFT);
	mempool_free(reinterpret_cast<char *>(b) - bs->bs_front_padding, bs->bs_bio_reserve);
}

bioset *bioset_create(unsigned int reserve, unsigned int front_padding)
{
	return bioset_create_common(reserve, front_padding, true);
}

bioset *bioset_create_nobvec(unsigned int reserve, unsigned int front_padding)
{
	return bioset_create_common(reserve, front_padding, false);
}

// The rescuer goes first, as destroying the queue lets its pending work finish while the reserves
// still exist. The shared cache goes last, after the pools have returned their objects. Also used
// on half-built sets, hence the null checks.
void bioset_free(bioset *bs)
{
	if (bs->bs_rescuer)
		destroy_workqueue(bs->bs_rescuer);
	if (bs->bs_bio_reserve)
		mempool_destroy(bs->bs_bio_reserve);
	if (bs->bs_vector_reserve)
		mempool_destroy(bs->bs_vector_reserve);
	bio_cache_put(bs);
	kfree(bs);
}

unsigned int bio_get_nr_vecs(bdev_cache *bdev)
{
	blkdev_queue *q = bdev_get_queue(bdev);
	if (!q)
		return 0;
	// Eight sectors make one 4 KiB page, plus one vector for data that straddles a page boundary.
	// With 1024 sectors and 128 segments, 129 is cut to 128.
	unsigned int n = queue_max_sectors(q) / 8 + 1;
	if (n > queue_max_segments(q))
		n = queue_max_segments(q);
	return n > BIO_MAX_PAGES ? BIO_MAX_PAGES : n;
}

// ---- Building -------------------------------------------------------------------

namespace {

bool bvec_phys_adjacent(const bvec_entry *a, const bvec_entry *b)
{
	// Compared in 64 bits, so that page frames high in physical memory don't overflow the product.
	return static_cast<u64>(page_to_pfn(a->vec_page)) * PAGE_SIZE + a->vec_offset + a->vec_len ==
	       static_cast<u64>(page_to_pfn(b->vec_page)) * PAGE_SIZE + b->vec_offset;
}

// Appends (or grows the last vector by) one page range when the queue's
// limits allow it: the bytes added, or 0.
int bio_append_vector(blkdev_queue *q, bio *b, page *pg, unsigned int len, unsigned int offset,
		      unsigned int max_sectors)
{
	// A fast clone shares its source's vector array, so an append would write into the source.
	if (bio_flagged(b, BIO_IS_CLONE))
		return 0;
	if (((b->bio_size + len) >> SECTOR_SHIFT) > max_sectors)
		return 0;

	bvec_entry *prev = b->bio_vec_count ? &b->bio_vecs[b->bio_vec_count - 1] : nullptr;
	if (prev) {
		if (pg == prev->vec_page && offset == prev->vec_offset + prev->vec_len) {
			unsigned int before = prev->vec_len;
			prev->vec_len += len;
			if (q->merge_bvec_fn) {
				// The queue is asked as if the last vector were not yet there. Growing a 512-byte
				// vector by 512 in a bio of 4608 bytes passes a size of 4096, and the answer must
				// cover the whole 1024.
				bvec_merge_data bmd = {b->bio_bdev, b->bio_sector, b->bio_size - before, b->bio_op};
				if (static_cast<unsigned int>(q->merge_bvec_fn(q, &bmd, prev)) < prev->vec_len) {
					prev->vec_len -= len;
					return 0;
				}
			}
			b->bio_size += len;
			return static_cast<int>(len);
		}
		// Without gaps, a new vector must start at a page boundary and the one before must end at
		// one.
		if (queue_flag(q, QUEUE_NO_SG_GAPS) &&
		    (offset || ((prev->vec_offset + prev->vec_len) & (PAGE_SIZE - 1))))
			return 0;
	}
	if (b->bio_vec_count >= b->bio_vec_capacity)
		return 0;

	// Filled in provisionally, since the recount and the queue's merge function look at the bio
	// with the new vector in place; undo takes it out again.
	bvec_entry *v = &b->bio_vecs[b->bio_vec_count];
	*v = {pg, len, offset};
	b->bio_vec_count++;
	b->bio_phys_segs++;
	b->bio_size += len;

	bool recounted = false;
	// The count assumes that each new vector starts a segment, which overstates it when neighbours
	// merge. One recount gives the true number; if that is still too high, the vector is refused.
	while (b->bio_phys_segs > queue_max_segments(q)) {
		if (recounted)
			goto undo;
		recounted = true;
		blk_recount_segments(q, b);
	}
	if (q->merge_bvec_fn) {
		bvec_merge_data bmd = {b->bio_bdev, b->bio_sector, b->bio_size - len, b->bio_op};
		if (static_cast<unsigned int>(q->merge_bvec_fn(q, &bmd, v)) < len)
			goto undo;
	}
	// The new range may join the previous segment, so the stored count is only an upper bound;
	// clearing the flag makes bio_phys_segments recount.
	if (prev && bvec_phys_adjacent(prev, v))
		bio_clear_flag(b, BIO_SEGS_VALID);
	return static_cast<int>(len);

undo:
	*v = {nullptr, 0, 0};
	b->bio_vec_count--;
	b->bio_size -= len;
	// The segment count was raised, and perhaps recomputed, with the refused vector included.
	blk_recount_segments(q, b);
	return 0;
}

}  // namespace

// Held to the queue's hardware limit, where bio_add_page uses queue_max_sectors or the distance to
// the next chunk boundary.
int bio_add_pc_page(blkdev_queue *q, bio *b, page *pg, unsigned int len, unsigned int offset)
{
	return bio_append_vector(q, b, pg, len, offset, queue_max_hw_sectors(q));
}

int bio_add_page(bio *b, page *pg, unsigned int len, unsigned int offset)
{
	blkdev_queue *q = bdev_get_queue(b->bio_bdev);
	unsigned int limit;
	// The mask needs a power-of-two chunk size. With chunks of 128 sectors and a start at sector
	// 100, 28 sectors are left before the boundary.
	if (q->limits.chunk_sectors)
		limit = q->limits.chunk_sectors - (b->bio_sector & (q->limits.chunk_sectors - 1));
	else
		limit = queue_max_sectors(q);
	// An empty bio takes one range whatever the limit.
	if (limit < (len >> SECTOR_SHIFT) && !b->bio_size)
		limit = len >> SECTOR_SHIFT;
	return bio_append_vector(q, b, pg, len, offset, limit);
}

// Fills in only the page pointers; vector count, lengths and offsets must be set beforehand. If
// the page for vector 3 fails, those of 2, 1 and 0 are freed again.
int bio_alloc_pages(bio *b, gfp_t gfp)
{
	for (unsigned int i = 0; i < b->bio_vec_count; i++) {
		page *pg = alloc_page(gfp);
		if (!pg) {
			while (i--)
				__free_page(b->bio_vecs[i].vec_page);
			return -ENOMEM;
		}
		b->bio_vecs[i].vec_page = pg;
	}
	return 0;
}

unsigned int bio_phys_segments(blkdev_queue *q, bio *b)
{
	if (!bio_flagged(b, BIO_SEGS_VALID))
		blk_recount_segments(q, b);
	return b->bio_phys_segs;
}

// ---- Cloning and trimming -------------------------------------------------------

void __bio_clone_fast(bio *b, const bio *src)
{
	// Copies the position and the pointer to the vectors, not the vectors themselves: the source's
	// array must outlive the clone. bio_vec_count stays 0, so loops over that count see nothing in
	// a clone.
	b->bio_bdev = src->bio_bdev;
	bio_set_flag(b, BIO_IS_CLONE);
	b->bio_op = src->bio_op;
	b->bio_sector = src->bio_sector;
	b->bio_size = src->bio_size;
	b->bio_vec_index = src->bio_vec_index;
	b->bio_vec_done = src->bio_vec_done;
	b->bio_vecs = src->bio_vecs;
}

bio *bio_clone_fast(const bio *src, gfp_t gfp, bioset *bs)
{
	bio *b = bio_alloc_bioset(gfp, 0, bs);
	if (b)
		__bio_clone_fast(b, src);
	return b;
}

bio *bio_clone_bioset(const bio *src, gfp_t gfp, bioset *bs)
{
	unsigned int nr = 0;
	bvec_entry seg;
	if (src->bio_op & (RQ_DISCARD | RQ_WRITE_SAME)) {
		nr = 1;
	} else {
		// Walks from the source's current position, so a partly advanced source yields a clone
		// whose first vector is the first remaining piece. The table is the clone's own; the pages
		// are shared.
		bio_segment_walk w = bio_walk_start(src);
		while (bio_walk_next(&w, &seg))
			nr++;
	}
	bio *b = bio_alloc_bioset(gfp, nr, bs);
	if (!b)
		return nullptr;
	b->bio_bdev = src->bio_bdev;
	b->bio_op = src->bio_op;
	b->bio_sector = src->bio_sector;
	b->bio_size = src->bio_size;
	// Returned with room for one vector but none filled in; bio_size here is a length on the
	// device, not of data in memory.
	if (src->bio_op & RQ_DISCARD)
		return b;
	if (src->bio_op & RQ_WRITE_SAME) {
		b->bio_vecs[0] = src->bio_vecs[0];
		b->bio_vec_count = 1;
		return b;
	}
	bio_segment_walk w = bio_walk_start(src);
	while (bio_walk_next(&w, &seg))
		b->bio_vecs[b->bio_vec_count++] = seg;
	return b;
}

bio *bio_split(bio *b, unsigned int sectors, gfp_t gfp, bioset *bs)
{
	// A discard's payload vector must be writable: it gets its own copy.
	bio *split = (b->bio_op & RQ_DISCARD) ? bio_clone_bioset(b, gfp, bs) : bio_clone_fast(b, gfp, bs);
	if (!split)
		return nullptr;
	// The split takes the front and b keeps the rest. Splitting 8 sectors off a 16 KiB bio at
	// sector 100 gives 4 KiB at 100 and leaves 12 KiB at 108. The caller must ask for fewer
	// sectors than b holds.
	split->bio_size = sectors << SECTOR_SHIFT;
	bio_advance(b, split->bio_size);
	return split;
}

void bio_advance(bio *b, unsigned int bytes)
{
	b->bio_sector += bytes >> SECTOR_SHIFT;
	// For these operations the size counts device range rather than memory, so the vector position
	// must not move with it.
	if (b->bio_op & (RQ_DISCARD | RQ_WRITE_SAME)) {
		b->bio_size -= bytes;
		return;
	}
	if (bytes > b->bio_size)
		bytes = b->bio_size;
	b->bio_size -= bytes;
	// Advancing 6144 bytes over two vectors of 4096 uses up the first and ends at index 1 with
	// 2048 done. The vectors stay unchanged, which lets clones share them.
	while (bytes) {
		const bvec_entry &v = b->bio_vecs[b->bio_vec_index];
		unsigned int len = v.vec_len - b->bio_vec_done;
		if (len > bytes)
			len = bytes;
		bytes -= len;
		b->bio_vec_done += len;
		if (b->bio_vec_done == v.vec_len) {
			b->bio_vec_index++;
			b->bio_vec_done = 0;
		}
	}
}

void bio_trim(bio *b, unsigned int offset, unsigned int size)
{
	if (!offset && (size << SECTOR_SHIFT) == b->bio_size)
		return;
	// Offset and size are in sectors. The cached segment count described the untrimmed range, so
	// it has to be dropped.
	bio_clear_flag(b, BIO_SEGS_VALID);
	bio_advance(b, offset << SECTOR_SHIFT);
	b->bio_size = size << SECTOR_SHIFT;
}

// ---- Completion -----------------------------------------------------------------

void bio_chain(bio *b, bio *parent)
{
	b->bio_private = parent;
	b->bio_end_io = bio_chain_done;
	// The parent now completes only after this child too. This must happen before the parent's
	// last count can drop, or its completion would run early.
	atomic_inc(&parent->bio_remaining);
}

void bio_chain_done(bio *b, int error)
{
	bio *parent = static_cast<bio *>(b->bio_private);
	// bio_endio recognises this function by its address and does the same steps in its loop, so
	// this body runs only when the callback is called directly.
	bio_endio(parent, error);
	bio_put(b);
}

// Iterative, so that a long chain does not grow the stack.
void bio_endio(bio *b, int error)
{
	while (b) {
		// A failure sticks in the state: if one child fails and the parent's last completion
		// reports 0, the parent still ends with -EIO, whatever the child's code was.
		if (error)
			bio_clear_flag(b, BIO_OK);
		else if (!bio_flagged(b, BIO_OK))
			error = -EIO;
		if (!atomic_dec_and_test(&b->bio_remaining))
			return;
		if (b->bio_end_io == bio_chain_done) {
			// Read before bio_put, which may free the child.
			bio *parent = static_cast<bio *>(b->bio_private);
			bio_put(b);
			b = parent;
		} else {
			if (b->bio_end_io)
				b->bio_end_io(b, error);
			return;
		}
	}
}

void bio_endio_nodec(bio *b, int error)
{
	// Offsets the decrement in bio_endio, so a bio whose count is already at 0 goes to 1 and back,
	// and its callback runs once more.
	atomic_inc(&b->bio_remaining);
	bio_endio(b, error);
}

namespace {

void bio_wait_done(bio *b, int error)
{
	auto *ret = static_cast<bio_wait_record *>(b->bio_private);
	// Stored before complete(), because the waiter may return at once and take the record with its
	// stack frame.
	ret->error = error;
	complete(&ret->done);
}

}  // namespace

// Sleeps until the bio ends, so it needs process context. It replaces the caller's bio_private and
// bio_end_io, and drops no reference: the caller still has to put the bio.
int submit_bio_wait(int rw, bio *b)
{
	bio_wait_record ret;
	init_completion(&ret.done);
	ret.error = 0;
	b->bio_private = &ret;
	b->bio_end_io = bio_wait_done;
	submit_bio(rw | static_cast<int>(RQ_SYNC), b);
	wait_for_completion(&ret.done);
	return ret.error;
}

// ---- Data helpers ---------------------------------------------------------------

namespace {

// The next segment of a chain of bios (following bio_next), or false at
// its end.
bool chain_next_segment(bio *&b, bio_segment_walk *w, bvec_entry *seg)
{
	// A loop rather than a single step, so that bios without segments in the middle of the chain
	// are skipped.
	while (b && !bio_walk_next(w, seg)) {
		b = b->bio_next;
		if (b)
			*w = bio_walk_start(b);
	}
	return b != nullptr;
}

}  // namespace

void bio_copy_data(bio *dst, bio *src)
{
	bio_segment_walk sw = bio_walk_start(src), dw = bio_walk_start(dst);
	bvec_entry s = {}, d = {};
	for (;;) {
		// Each side is refilled only when its piece is used up, so the two may be cut differently:
		// 4096 bytes into 1024 and 3072 take two copies. Copying ends with the shorter chain, and
		// the bios' own positions don't move.
		if (!s.vec_len && !chain_next_segment(src, &sw, &s))
			break;
		if (!d.vec_len && !chain_next_segment(dst, &dw, &d))
			break;
		unsigned int n = s.vec_len < d.vec_len ? s.vec_len : d.vec_len;
		memcpy(static_cast<char *>(page_address(d.vec_page)) + d.vec_offset,
		       static_cast<char *>(page_address(s.vec_page)) + s.vec_offset, n);
		s.vec_len -= n;
		s.vec_offset += n;
		d.vec_len -= n;
		d.vec_offset += n;
	}
}

void zero_fill_bio(bio *b)
{
	bio_segment_walk w = bio_walk_start(b);
	bvec_entry seg;
	while (bio_walk_next(&w, &seg)) {
		memset(static_cast<char *>(page_address(seg.vec_page)) + seg.vec_offset, 0, seg.vec_len);
		// The zeros were written through the kernel's address; on a data cache with aliases a user
		// mapping could otherwise still see old contents.
		__flush_dcache_page(seg.vec_page);
	}
}

void bio_flush_dcache_pages(bio *b)
{
	bio_segment_walk w = bio_walk_start(b);
	bvec_entry seg;
	while (bio_walk_next(&w, &seg))
		__flush_dcache_page(seg.vec_page);
}

// ---- Start-up -------------------------------------------------------------------

int bio_boot_init()
{
	bio_cache_registry_capacity = 2;
	bio_cache_registry = static_cast<bio_cache_entry *>(
		kzalloc(bio_cache_registry_capacity * sizeof(bio_cache_entry), GFP_KERNEL));
	if (!bio_cache_registry)
		panic("bio: can't allocate bios\n");
	// Starts at 2 because the two smallest classes stay without a cache. SLAB_PANIC stops the boot
	// on failure, so the result needs no check.
	for (u32 i = 2; i < sizeof(bvec_classes) / sizeof(bvec_classes[0]); i++)
		bvec_classes[i].cache =
			kmem_cache_create(bvec_classes[i].name, bvec_classes[i].nr_vecs * sizeof(bvec_entry), 0,
					  SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
	// Comes after the loop, because the set's vector reserve is built on the largest class's
	// cache. It keeps two bios and two arrays in reserve, with no front padding.
	fs_bio_set = bioset_create(2, 0);
	if (!fs_bio_set)
		panic("bio: can't allocate bios\n");
	return 0;
}

subsys_initcall(bio_boot_init);

}  // namespace quarn
