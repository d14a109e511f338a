// Resizable hash tables: the bucket tables and their nulls markers, the
// fast paths, the slow insertion and rehash, the deferred resize worker,
// and walks.
//
// A bucket lock is the disabling of bottom halves, which is all a writer
// needs against the readers and writers of this processor; a table is
// freed only after an RCU grace period.
#include "rhashtable.h"

#include "err.h"
#include "errno.h"
#include "interrupt.h"
#include "jhash.h"
#include "page.h"
#include "random.h"
#include "slab.h"
#include "string.h"

namespace quarn {

namespace {

// Objects hang in singly linked bucket chains through a link embedded in them. A resize attaches
// an empty table behind the last one through next_table; the worker then moves the entries bucket
// by bucket, counting finished buckets in rehash_pos, and publishes the new table as ht->tbl.
// Lookups and removals therefore follow next_table from ht->tbl, while an insertion goes to the
// last table once its bucket's table has a successor. element_count, shared by the tables, decides
// when to grow or shrink. A walk registers with its table, so that a finished rehash can tell it
// to start over.
constexpr unsigned int HASH_DEFAULT_SIZE = 64;
constexpr unsigned int HASH_MIN_SIZE = 4;
constexpr unsigned int BUCKET_LOCKS_PER_CPU = 128;
// The low bits of a hash are never used for indexing.
constexpr unsigned int HASH_RESERVED_SPACE = 5;
// Tables up to this size come from the small allocator.
constexpr size_t SMALL_TABLE_BYTES = 32768;

// Smallest power of two not below n: 85 gives 128, 64 stays 64, and 0 gives 1.
unsigned int roundup_pow_of_two(size_t n)
{
	unsigned int p = 1;
	while (p < n)
		p <<= 1;
	return p;
}

// Largest power of two not above n: 100 gives 64. Comparing with n / 2 keeps the shift from
// overflowing. Zero gives 1, so callers for whom zero means "no limit" must test for it first.
unsigned int rounddown_pow_of_two(unsigned int n)
{
	unsigned int p = 1;
	while (p <= n / 2)
		p <<= 1;
	return p;
}

// The bottom-half "lock" of a bucket.
struct bucket_lock {
	bucket_lock() { local_bh_disable(); }
	~bucket_lock() { local_bh_enable(); }
};

// Ends the chain of a bucket in place of null. The set low bit tells it from a link pointer, which
// is aligned; with nulls_start 0, bucket 5 ends in (5 << 1) | 1 = 11.
rhashtable_link *nulls_marker(const resizable_hash_table *ht, unsigned int index)
{
	return reinterpret_cast<rhashtable_link *>(static_cast<uintptr_t>(((ht->p.nulls_start + index) << 1) | 1));
}

void *link_object(const resizable_hash_table *ht, const rhashtable_link *link)
{
	return const_cast<char *>(reinterpret_cast<const char *>(link)) - ht->p.link_offset;
}

// The mask works only because table sizes are powers of two. Hash 0x1234 shifted by 5 is 145,
// which in a table of 64 gives bucket 17.
unsigned int bucket_index(const rhashtable_bucket_table *tbl, u32 hash)
{
	return (hash >> HASH_RESERVED_SPACE) & (tbl->size - 1);
}

// key_len is in the unit the key hash expects, bytes or 32-bit words; see rhashtable_init. The
// seed belongs to the table, so a bucket number is valid for that table alone.
unsigned int key_bucket(const resizable_hash_table *ht, const rhashtable_bucket_table *tbl, const void *key)
{
	return bucket_index(tbl, ht->p.key_hash(key, ht->key_len, tbl->hash_seed));
}

// Must agree with key_bucket for the same key and table, or lookups search the wrong chain. A
// custom object_hash therefore has to match key_hash, and it is handed the key length in bytes.
unsigned int rhashtable_object_bucket(const resizable_hash_table *ht, const rhashtable_bucket_table *tbl,
				      const rhashtable_link *link)
{
	const char *object = static_cast<const char *>(link_object(ht, link));
	if (ht->p.object_hash)
		return bucket_index(tbl, ht->p.object_hash(object, static_cast<u32>(ht->p.key_length), tbl->hash_seed));
	return key_bucket(ht, tbl, object + ht->p.key_offset);
}

// 0 when the object's key is the key.
int object_compare(resizable_hash_table *ht, const void *key, const rhashtable_link *link)
{
	const void *object = link_object(ht, link);
	if (ht->p.object_compare) {
		rhashtable_compare_arg arg = {ht, key};
		return ht->p.object_compare(&arg, object);
	}
	return memcmp(static_cast<const char *>(object) + ht->p.key_offset, key, ht->p.key_length);
}

unsigned int count(const resizable_hash_table *ht) { return static_cast<unsigned int>(atomic_read(&ht->element_count)); }

// A max_buckets of zero means no limit.
bool max_buckets_allow(const resizable_hash_table *ht, const rhashtable_bucket_table *tbl)
{
	return !ht->p.max_buckets || tbl->size < ht->p.max_buckets;
}

// For 64 buckets the threshold is 48, so the 49th element asks for growth. This is the early
// trigger, served by the worker in the background.
bool grow_above_75(const resizable_hash_table *ht, const rhashtable_bucket_table *tbl)
{
	return count(ht) > (tbl->size / 4 * 3) && max_buckets_allow(ht, tbl);
}

// The hard trigger: an insertion may not proceed until a larger table is attached. At max_buckets
// it stays false, so chains may then grow past one element per bucket.
bool grow_above_100(const resizable_hash_table *ht, const rhashtable_bucket_table *tbl)
{
	return count(ht) > tbl->size && max_buckets_allow(ht, tbl);
}

// For 64 buckets the limit is 19, so 18 elements or fewer qualify. The gap to the 75% growth mark
// keeps a table from swinging between sizes.
bool shrink_below_30(const resizable_hash_table *ht, const rhashtable_bucket_table *tbl)
{
	return count(ht) < tbl->size * 3 / 10 && tbl->size > ht->p.min_buckets;
}

bool grow_above_max(const resizable_hash_table *ht)
{
	return ht->p.max_entries && count(ht) >= ht->p.max_entries;
}

rhashtable_bucket_table *last_table(rhashtable_bucket_table *tbl)
{
	while (tbl->next_table)
		tbl = tbl->next_table;
	return tbl;
}

// Returns an empty table with its own random seed, or null. ht->p must be filled in beforehand,
// since the lock count and the markers come from it.
rhashtable_bucket_table *bucket_table_alloc(resizable_hash_table *ht, unsigned int nbuckets, gfp_t gfp)
{
	size_t bytes = sizeof(rhashtable_bucket_table) + nbuckets * sizeof(rhashtable_link *);
	rhashtable_bucket_table *tbl = nullptr;
	// An atomic caller cannot use vzalloc, which may sleep, so kzalloc is its sole source whatever
	// the size. The flags keep a failure quiet and quick, as sleeping callers have the fallback.
	if (bytes <= SMALL_TABLE_BYTES || gfp != GFP_KERNEL)
		tbl = static_cast<rhashtable_bucket_table *>(kzalloc(bytes, gfp | __GFP_NOWARN | __GFP_NORETRY));
	if (!tbl && gfp == GFP_KERNEL)
		tbl = static_cast<rhashtable_bucket_table *>(vzalloc(bytes));
	if (!tbl)
		return nullptr;

	tbl->size = nbuckets;
	// At most one lock per two buckets: with 128 configured and 64 buckets this gives 32, hence a
	// mask of 31.
	unsigned int locks = ht->p.locks_per_cpu < nbuckets / 2 ? ht->p.locks_per_cpu : nbuckets / 2;
	tbl->lock_mask = locks ? locks - 1 : 0;
	INIT_LIST_HEAD(&tbl->walkers);
	get_random_bytes(&tbl->hash_seed, sizeof(tbl->hash_seed));
	// Zeroed slots are not empty chains: every traversal stops at a marker, not at null.
	for (unsigned int i = 0; i < nbuckets; i++)
		tbl->buckets[i] = nulls_marker(ht, i);
	return tbl;
}

// kvfree accepts memory from either allocator used above.
void rhashtable_bucket_table_free(rhashtable_bucket_table *tbl) { kvfree(tbl); }

void rhashtable_bucket_table_free_rcu(rcu_head *head)
{
	rhashtable_bucket_table_free(container_of(head, &rhashtable_bucket_table::rcu));
}

// Links new_tbl behind old_tbl, or returns -EEXIST when a successor is already there; new_tbl then
// still belongs to the caller, who must free it.
int rhashtable_attach_next_table(rhashtable_bucket_table *old_tbl, rhashtable_bucket_table *new_tbl)
{
	bucket_lock lock;
	if (old_tbl->next_table)
		return -EEXIST;
	barrier();
	// The release store makes the filled-in table visible before the pointer to it, and pairs with
	// the acquire loads of next_table.
	__atomic_store_n(&old_tbl->next_table, new_tbl, __ATOMIC_RELEASE);
	return 0;
}

// May sleep in the allocation, so it is for the worker, not for the insertion path.
int attach_new_table(resizable_hash_table *ht, rhashtable_bucket_table *old_tbl, unsigned int size)
{
	rhashtable_bucket_table *new_tbl = bucket_table_alloc(ht, size, GFP_KERNEL);
	if (!new_tbl)
		return -ENOMEM;
	int err = rhashtable_attach_next_table(old_tbl, new_tbl);
	if (err)
		rhashtable_bucket_table_free(new_tbl);
	return err;
}

void rhashtable_shrink(resizable_hash_table *ht)
{
	rhashtable_bucket_table *old_tbl = ht->tbl;
	// Aims at a load of about two thirds: 10 elements give 15, rounded up to 16 buckets. An empty
	// table gives 1, which the minimum then raises.
	unsigned int size = roundup_pow_of_two(count(ht) * 3 / 2);
	if (size < ht->p.min_buckets)
		size = ht->p.min_buckets;
	if (old_tbl->size <= size || old_tbl->next_table)
		return;
	attach_new_table(ht, old_tbl, size);
}

// Moves the last entry of the old bucket to the head of its bucket in the
// next table; -ENOENT once the bucket is empty.
int rehash_one(resizable_hash_table *ht, unsigned int old_hash)
{
	rhashtable_bucket_table *old_tbl = ht->tbl;
	rhashtable_bucket_table *new_tbl = old_tbl->next_table;
	rhashtable_link *entry = old_tbl->buckets[old_hash];
	if (rht_is_a_nulls(entry))
		return -ENOENT;
	// Find the last entry and the pointer that leads to it.
	rhashtable_link **pprev = &old_tbl->buckets[old_hash];
	while (!rht_is_a_nulls(entry->next)) {
		pprev = &entry->next;
		entry = entry->next;
	}
	rhashtable_link *next = entry->next;

	unsigned int new_hash = rhashtable_object_bucket(ht, new_tbl, entry);
	// The entry joins the new chain before it leaves the old one, so a lookup going from the old
	// table to the next cannot miss it. A reader standing on it is carried into the new chain, but
	// skips nothing in the old one, because the entry was the last there.
	entry->next = new_tbl->buckets[new_hash];
	__atomic_store_n(&new_tbl->buckets[new_hash], entry, __ATOMIC_RELEASE);
	__atomic_store_n(pprev, next, __ATOMIC_RELEASE);
	return 0;
}

// Moves the current table into its next one and publishes it; -EAGAIN
// when another resize is queued behind it.
int rehash_table(resizable_hash_table *ht)
{
	rhashtable_bucket_table *old_tbl = ht->tbl;
	rhashtable_bucket_table *new_tbl = old_tbl->next_table;
	if (!new_tbl)
		return 0;
	for (unsigned int old_hash = 0; old_hash < old_tbl->size; old_hash++) {
		bucket_lock lock;
		while (!rehash_one(ht, old_hash))
			;
		// Buckets below rehash_pos are empty for good, and insertions aimed at them go to the next
		// table. It is advanced under the bucket lock, after the last entry has moved.
		old_tbl->rehash_pos++;
	}
	// Published only when every bucket has moved, so that new readers need no longer visit the old
	// table.
	__atomic_store_n(&ht->tbl, new_tbl, __ATOMIC_RELEASE);
	{
		// Registered walkers lose their table here, before it can be freed; rhashtable_walk_start
		// takes the null as the sign to start over.
		bucket_lock walkers_lock;
		rhashtable_walker *walker;
		list_for_each_entry(walker, &old_tbl->walkers, list)
			walker->tbl = nullptr;
	}
	call_rcu(&old_tbl->rcu, rhashtable_bucket_table_free_rcu);
	return new_tbl->next_table ? -EAGAIN : 0;
}

// Does one resize step under the mutex. The size is judged on the last table, since one attached
// by an insertion may already suffice, and the rehash then runs for whichever successor exists.
// -EAGAIN means that a further table is waiting, so the work queues itself again.
void rhashtable_deferred_worker(work_struct *work)
{
	resizable_hash_table *ht = container_of(work, &resizable_hash_table::run_work);
	mutex_lock(&ht->mutex);
	rhashtable_bucket_table *tbl = last_table(ht->tbl);
	if (grow_above_75(ht, tbl))
		attach_new_table(ht, tbl, tbl->size * 2);
	else if (ht->p.auto_shrink && shrink_below_30(ht, tbl))
		rhashtable_shrink(ht);
	int err = rehash_table(ht);
	mutex_unlock(&ht->mutex);
	if (err)
		schedule_work(&ht->run_work);
}

// The chain of the bucket has reached the chain limit.
bool chain_too_long(const resizable_hash_table *ht, const rhashtable_bucket_table *tbl, unsigned int hash)
{
	if (!ht->chain_limit)
		return false;
	unsigned int length = 0;
	// With a limit of 4, a bucket already holding 4 entries is too long and takes no fifth.
	for (rhashtable_link *p = tbl->buckets[hash]; !rht_is_a_nulls(p); p = p->next)
		if (++length >= ht->chain_limit)
			return true;
	return false;
}

// The caller holds the bucket lock. obj->next is set before the release store, so a reader that
// sees obj can also follow it.
void link_at_head(resizable_hash_table *ht, rhashtable_bucket_table *tbl, unsigned int hash, rhashtable_link *obj)
{
	obj->next = tbl->buckets[hash];
	__atomic_store_n(&tbl->buckets[hash], obj, __ATOMIC_RELEASE);
	atomic_inc(&ht->element_count);
}

// True when obj was found in the table's bucket for it and unlinked.
bool unlink_from(resizable_hash_table *ht, rhashtable_bucket_table *tbl, rhashtable_link *obj)
{
	unsigned int hash = rhashtable_object_bucket(ht, tbl, obj);
	bucket_lock lock;
	// Matches by address, not by key. obj->next is left intact, so that a reader standing on obj
	// can still finish the chain.
	for (rhashtable_link **pprev = &tbl->buckets[hash]; !rht_is_a_nulls(*pprev); pprev = &(*pprev)->next) {
		if (*pprev == obj) {
			__atomic_store_n(pprev, obj->next, __ATOMIC_RELEASE);
			return true;
		}
	}
	return false;
}

// Inserts obj, first looking for a duplicate unless key is null. When the table is too full or the
// chain too long, it leaves the bucket lock, has another table attached and tries again.
int insert_fast(resizable_hash_table *ht, const void *key, rhashtable_link *obj)
{
	for (;;) {
		int err;
		{
			rcu_read_lock();
			// The first table whose bucket for obj has not been moved yet.
			rhashtable_bucket_table *tbl = ht->tbl;
			unsigned int hash;
			for (;;) {
				hash = rhashtable_object_bucket(ht, tbl, obj);
				// With rehash_pos 10, bucket 9 has been moved and bucket 10 has not. A moved
				// bucket implies a successor, so next_table is not null here.
				if (tbl->rehash_pos <= hash)
					break;
				tbl = tbl->next_table;
			}
			bucket_lock lock;
			// A rehash is under way: new entries go to the last table, or the rehash would have to
			// move them as well.
			if (tbl->next_table) {
				err = rhashtable_insert_slow(ht, key, obj, tbl->next_table);
				if (err != -EAGAIN) {
					rcu_read_unlock();
					return err;
				}
			} else if (grow_above_max(ht)) {
				rcu_read_unlock();
				return -E2BIG;
			} else if (!grow_above_100(ht, tbl)) {
				bool too_long = false;
				unsigned int length = 0;
				for (rhashtable_link *p = tbl->buckets[hash]; !rht_is_a_nulls(p); p = p->next) {
					if (key && !object_compare(ht, key, p)) {
						rcu_read_unlock();
						return -EEXIST;
					}
					// Entries past the limit are not compared, yet no duplicate slips in: obj is
					// not linked on this pass, and the retry searches again.
					if (ht->chain_limit && ++length >= ht->chain_limit) {
						too_long = true;
						break;
					}
				}
				if (!too_long) {
					link_at_head(ht, tbl, hash, obj);
					if (grow_above_75(ht, tbl))
						schedule_work(&ht->run_work);
					rcu_read_unlock();
					return 0;
				}
			}
		}
		// The slow path: a rehash or growth first, then once more.
		err = rhashtable_insert_rehash(ht);
		rcu_read_unlock();
		if (err)
			return err;
	}
}

}  // namespace

// ---- Set-up and tear-down ----------------------------------------------------------

u32 rhashtable_jhash_bytes(const void *data, u32 length, u32 seed) { return jhash(data, length, seed); }

u32 rhashtable_jhash_words(const void *data, u32 length, u32 seed)
{
	return jhash2(static_cast<const u32 *>(data), length, seed);
}

int rhashtable_init(resizable_hash_table *ht, const rhashtable_settings *settings)
{
	// Objects need a fixed-length key or a hash of their own, and a custom hash requires a custom
	// comparison.
	if ((!settings->key_length && !settings->object_hash) || (settings->object_hash && !settings->object_compare))
		return -EINVAL;
	if (settings->nulls_start && settings->nulls_start < RHASHTABLE_MIN_NULLS_START)
		return -EINVAL;

	memset(ht, 0, sizeof(*ht));
	mutex_init(&ht->mutex);
	ht->p = *settings;
	if (settings->min_buckets)
		ht->p.min_buckets = roundup_pow_of_two(settings->min_buckets);
	if (settings->max_buckets)
		ht->p.max_buckets = rounddown_pow_of_two(settings->max_buckets);
	if (ht->p.min_buckets < HASH_MIN_SIZE)
		ht->p.min_buckets = HASH_MIN_SIZE;
	// Without max_entries the cap is two elements per bucket: 1024 buckets allow 2048. If both are
	// zero the result is zero, which grow_above_max reads as unlimited.
	ht->p.max_entries = settings->max_entries ? rounddown_pow_of_two(settings->max_entries) : 2 * ht->p.max_buckets;

	unsigned int size = HASH_DEFAULT_SIZE;
	if (settings->expected_count) {
		// Leaves room for a load below 75%: 100 expected elements give 133, rounded up to 256
		// buckets.
		size = roundup_pow_of_two(settings->expected_count * 4 / 3);
		if (size < ht->p.min_buckets)
			size = ht->p.min_buckets;
	}
	ht->chain_limit = settings->no_chain_limit ? 0 : RHASHTABLE_CHAIN_LIMIT;
	ht->p.locks_per_cpu = settings->locks_per_cpu ? roundup_pow_of_two(settings->locks_per_cpu) : BUCKET_LOCKS_PER_CPU;

	ht->key_len = static_cast<unsigned int>(ht->p.key_length);
	if (!settings->key_hash) {
		ht->p.key_hash = rhashtable_jhash_bytes;
		// A key length divisible by 4 uses the word hash, so key_len becomes a word count: 16
		// bytes become 4. p.key_length stays in bytes for memcmp.
		if (!(ht->key_len & 3)) {
			ht->key_len /= 4;
			ht->p.key_hash = rhashtable_jhash_words;
		}
	}

	rhashtable_bucket_table *tbl = bucket_table_alloc(ht, size, GFP_KERNEL);
	if (!tbl)
		return -ENOMEM;
	atomic_set(&ht->element_count, 0);
	ht->tbl = tbl;
	INIT_WORK(&ht->run_work, rhashtable_deferred_worker);
	return 0;
}

// The caller must have stopped all other use of the table, since it is freed at once, without a
// grace period. A null free_fn leaves the objects alone.
void rhashtable_free_and_destroy(resizable_hash_table *ht, void (*free_fn)(void *object, void *arg), void *arg)
{
	// The worker must be finished first, as it would replace ht->tbl; it takes the mutex itself,
	// so waiting for it with the mutex held would deadlock.
	cancel_work_sync(&ht->run_work);
	mutex_lock(&ht->mutex);
	rhashtable_bucket_table *tbl = ht->tbl;
	if (free_fn) {
		for (unsigned int i = 0; i < tbl->size; i++) {
			for (rhashtable_link *pos = tbl->buckets[i]; !rht_is_a_nulls(pos);) {
				// Read before the call, because free_fn may free the object that contains the
				// link.
				rhashtable_link *next = pos->next;
				free_fn(link_object(ht, pos), arg);
				pos = next;
			}
		}
	}
	rhashtable_bucket_table_free(tbl);
	mutex_unlock(&ht->mutex);
}

// ---- Fast paths -----------------------------------------------------------------------

void *rhashtable_lookup_fast(resizable_hash_table *ht, const void *key)
{
	rcu_read_lock();
	// An entry may have moved during a rehash, so a miss continues in the next table, where the
	// key is hashed again with that table's seed.
	for (rhashtable_bucket_table *tbl = ht->tbl; tbl; tbl = __atomic_load_n(&tbl->next_table, __ATOMIC_ACQUIRE)) {
		unsigned int hash = key_bucket(ht, tbl, key);
		for (rhashtable_link *p = tbl->buckets[hash]; !rht_is_a_nulls(p); p = p->next) {
			if (!object_compare(ht, key, p)) {
				// Protection ends here: a caller that uses the object afterwards must itself keep
				// it from being freed.
				rcu_read_unlock();
				return link_object(ht, p);
			}
		}
	}
	rcu_read_unlock();
	return nullptr;
}

int rhashtable_insert_fast(resizable_hash_table *ht, rhashtable_link *obj) { return insert_fast(ht, nullptr, obj); }

int rhashtable_lookup_insert_fast(resizable_hash_table *ht, rhashtable_link *obj)
{
	const char *object = static_cast<const char *>(link_object(ht, obj));
	return insert_fast(ht, object + ht->p.key_offset, obj);
}

int rhashtable_lookup_insert_key(resizable_hash_table *ht, const void *key, rhashtable_link *obj)
{
	return insert_fast(ht, key, obj);
}

// Unlinks obj wherever a rehash has put it, or returns -ENOENT. Readers may still be on it, so its
// memory must outlast an RCU grace period.
int rhashtable_remove_fast(resizable_hash_table *ht, rhashtable_link *obj)
{
	rcu_read_lock();
	rhashtable_bucket_table *tbl = ht->tbl;
	while (tbl && !unlink_from(ht, tbl, obj))
		tbl = __atomic_load_n(&tbl->next_table, __ATOMIC_ACQUIRE);
	if (tbl) {
		atomic_dec(&ht->element_count);
		if (ht->p.auto_shrink && shrink_below_30(ht, tbl))
			schedule_work(&ht->run_work);
	}
	rcu_read_unlock();
	return tbl ? 0 : -ENOENT;
}

// ---- Slow paths ---------------------------------------------------------------------

// The caller holds the bucket lock of the table it came from.
int rhashtable_insert_slow(resizable_hash_table *ht, const void *key, rhashtable_link *obj,
			   rhashtable_bucket_table *tbl)
{
	tbl = last_table(tbl);
	unsigned int hash = rhashtable_object_bucket(ht, tbl, obj);
	// Searches from ht->tbl through all tables, as a duplicate may still sit in a bucket not yet
	// moved.
	if (key && rhashtable_lookup_fast(ht, key))
		return -EEXIST;
	if (grow_above_max(ht))
		return -E2BIG;
	if (chain_too_long(ht, tbl, hash) || grow_above_100(ht, tbl))
		return -EAGAIN;
	link_at_head(ht, tbl, hash, obj);
	return 0;
}

// Attaches a table for the insertion that found no room; 0 tells it to retry. The worker does the
// moving.
int rhashtable_insert_rehash(resizable_hash_table *ht)
{
	rhashtable_bucket_table *old_tbl = ht->tbl;
	rhashtable_bucket_table *tbl = last_table(old_tbl);
	// Below the growth mark the cause is a long chain, so a table of equal size is enough: its new
	// seed spreads the entries differently.
	unsigned int size = tbl->size;
	if (grow_above_75(ht, tbl))
		size *= 2;
	else if (old_tbl != tbl)
		return -EBUSY;  // a second rehash is already pending

	rhashtable_bucket_table *new_tbl = bucket_table_alloc(ht, size, GFP_ATOMIC);
	if (!new_tbl) {
		// The worker retries with a sleeping allocation.
		schedule_work(&ht->run_work);
		return -ENOMEM;
	}
	int err = rhashtable_attach_next_table(tbl, new_tbl);
	if (err) {
		rhashtable_bucket_table_free(new_tbl);
		// Another path attached a table first, which serves the retry just as well.
		return err == -EEXIST ? 0 : err;
	}
	schedule_work(&ht->run_work);
	return 0;
}

// ---- Walks ---------------------------------------------------------------------------

int rhashtable_walk_init(resizable_hash_table *ht, rhashtable_iter *iter)
{
	iter->ht = ht;
	iter->p = nullptr;
	iter->slot = 0;
	iter->skip = 0;
	iter->walker = static_cast<rhashtable_walker *>(kmalloc(sizeof(rhashtable_walker), GFP_KERNEL));
	if (!iter->walker)
		return -ENOMEM;
	mutex_lock(&ht->mutex);
	// Registration happens under the mutex, which the worker holds throughout a rehash, so ht->tbl
	// cannot be replaced between the two steps.
	iter->walker->tbl = ht->tbl;
	list_add(&iter->walker->list, &iter->walker->tbl->walkers);
	mutex_unlock(&ht->mutex);
	return 0;
}

void rhashtable_walk_exit(rhashtable_iter *iter)
{
	mutex_lock(&iter->ht->mutex);
	// A null table means that a rehash dropped the walker; its list head went with the old table
	// and must not be touched.
	if (iter->walker->tbl)
		list_del(&iter->walker->list);
	mutex_unlock(&iter->ht->mutex);
	kfree(iter->walker);
}

// Enters the RCU read section that rhashtable_walk_stop leaves. It is held after -EAGAIN too, so
// every start needs its stop.
int rhashtable_walk_start(rhashtable_iter *iter)
{
	resizable_hash_table *ht = iter->ht;
	rcu_read_lock();
	mutex_lock(&ht->mutex);
	if (iter->walker->tbl)
		list_del(&iter->walker->list);
	mutex_unlock(&ht->mutex);
	if (!iter->walker->tbl) {
		// The table moved away meanwhile: start over on the current one
		// (objects already returned may come again).
		iter->walker->tbl = ht->tbl;
		iter->slot = 0;
		iter->skip = 0;
		return -EAGAIN;
	}
	return 0;
}

// Returns the next object, null at the end, or an -EAGAIN error pointer when the walk moves on to
// a successor table. After null the walker has no table, so a new start must come before the next
// call.
void *rhashtable_walk_next(rhashtable_iter *iter)
{
	rhashtable_bucket_table *tbl = iter->walker->tbl;
	resizable_hash_table *ht = iter->ht;
	rhashtable_link *p = iter->p;

	if (p) {
		p = p->next;
		if (!rht_is_a_nulls(p)) {
			iter->skip++;
			iter->p = p;
			return link_object(ht, p);
		}
		iter->skip = 0;
		iter->slot++;
	}
	for (; iter->slot < tbl->size; iter->slot++) {
		// After a stop there is no current link, so skip counts the entries of this slot already
		// returned. With A, B and C chained and two returned, skip is 2 and C comes next. An
		// insertion at the head meanwhile shifts the count, and B would come again.
		unsigned int skip = iter->skip;
		for (p = tbl->buckets[iter->slot]; !rht_is_a_nulls(p) && skip; p = p->next)
			skip--;
		if (!rht_is_a_nulls(p)) {
			iter->skip++;
			iter->p = p;
			return link_object(ht, p);
		}
		iter->skip = 0;
	}

	iter->p = nullptr;
	iter->walker->tbl = __atomic_load_n(&tbl->next_table, __ATOMIC_ACQUIRE);
	if (iter->walker->tbl) {
		iter->slot = 0;
		iter->skip = 0;
		return ERR_PTR(-EAGAIN);
	}
	return nullptr;
}

// Pauses the walk; slot and skip stay, so that a later start can resume.
void rhashtable_walk_stop(rhashtable_iter *iter)
{
	rhashtable_bucket_table *tbl = iter->walker->tbl;
	if (tbl) {
		bucket_lock walkers_lock;
		// While buckets remain to be moved, the walker registers again so that the rehash can
		// reset it. Once all have moved the table may be about to go, so the walker lets go of it.
		if (tbl->rehash_pos < tbl->size)
			list_add(&iter->walker->list, &tbl->walkers);
		else
			iter->walker->tbl = nullptr;
	}
	// The object may be freed once the read section ends, so the link must not be kept.
	iter->p = nullptr;
	rcu_read_unlock();
}

}  // namespace quarn
