// Resizable hash tables: objects linked through an embedded
// rhashtable_link, in a bucket array that a work item grows and shrinks
// with the load while lookups go on without locks under RCU. A resize
// attaches a next table and moves the entries over bucket by bucket:
// insertions go to the newest table whose bucket has not been moved yet,
// lookups and removals search every table of the chain.
//
// Writers take the lock of the bucket they change with bottom halves
// disabled (on this processor the locks are that and nothing more);
// resizing and walker registration are serialised by the table's mutex.
#pragma once

#include "atomic.h"
#include "list.h"
#include "mutex.h"
#include "rcupdate.h"
#include "types.h"
#include "workqueue.h"

namespace quarn {

// A chain ends in a nulls marker instead of null: a value with bit 0 set.
struct rhashtable_link {
	rhashtable_link *next;
};

struct resizable_hash_table;

// What object_compare gets besides the object.
struct rhashtable_compare_arg {
	resizable_hash_table *ht;
	const void *key;
};

using rhashtable_hash_fn = u32 (*)(const void *data, u32 length, u32 seed);
using rhashtable_obj_cmp_fn = int (*)(rhashtable_compare_arg *arg, const void *object);

struct rhashtable_settings {
	size_t expected_count;	   // 0: none
	size_t key_length;	   // bytes
	size_t key_offset;
	size_t link_offset;
	unsigned int max_entries;  // 0: twice max_buckets
	unsigned int max_buckets;  // 0: no limit
	unsigned int min_buckets;
	u32 nulls_start;	   // 0, or at least 2^27
	bool no_chain_limit;
	bool auto_shrink;
	unsigned int locks_per_cpu;  // 0: 128
	rhashtable_hash_fn key_hash;
	rhashtable_hash_fn object_hash;
	rhashtable_obj_cmp_fn object_compare;
};

struct rhashtable_bucket_table {
	unsigned int size;
	unsigned int rehash_pos;  // buckets already moved to the next table
	u32 hash_seed;
	unsigned int lock_mask;
	list_link walkers;
	rcu_head rcu;
	rhashtable_bucket_table *next_table;
	rhashtable_link *buckets[];
};

struct resizable_hash_table {
	rhashtable_bucket_table *tbl;
	atomic_t element_count;
	unsigned int key_len;	  // bytes, or words for the word hash
	unsigned int chain_limit;  // 0: none
	rhashtable_settings p;
	work_struct run_work;
	mutex mutex;
};

struct rhashtable_walker {
	list_link list;
	rhashtable_bucket_table *tbl;  // null once the table was moved away
};

struct rhashtable_iter {
	resizable_hash_table *ht;
	rhashtable_link *p;
	rhashtable_walker *walker;
	unsigned int slot;
	unsigned int skip;
};

constexpr unsigned int RHASHTABLE_CHAIN_LIMIT = 16;
constexpr u32 RHASHTABLE_MIN_NULLS_START = 1u << 27;

inline bool rht_is_a_nulls(const rhashtable_link *link) { return reinterpret_cast<uintptr_t>(link) & 1; }

// -EINVAL for settings without a key or hash, or a bad nulls start;
// -ENOMEM.
int rhashtable_init(resizable_hash_table *ht, const rhashtable_settings *settings);
// Waits for the resize work and cancels it; free_fn (may be null) runs for
// every object still in the table.
void rhashtable_free_and_destroy(resizable_hash_table *ht, void (*free_fn)(void *object, void *arg), void *arg);
inline void rhashtable_destroy(resizable_hash_table *ht) { rhashtable_free_and_destroy(ht, nullptr, nullptr); }

// The object whose key matches, or null.
void *rhashtable_lookup_fast(resizable_hash_table *ht, const void *key);
// 0, -E2BIG at the element limit, -ENOMEM or -EBUSY from a needed rehash.
int rhashtable_insert_fast(resizable_hash_table *ht, rhashtable_link *obj);
// As insert, but -EEXIST when an object with an equal key is there.
int rhashtable_lookup_insert_fast(resizable_hash_table *ht, rhashtable_link *obj);
int rhashtable_lookup_insert_key(resizable_hash_table *ht, const void *key, rhashtable_link *obj);
// 0, or -ENOENT when the object is in none of the tables.
int rhashtable_remove_fast(resizable_hash_table *ht, rhashtable_link *obj);

// The slow paths of insertion.
int rhashtable_insert_slow(resizable_hash_table *ht, const void *key, rhashtable_link *obj,
			   rhashtable_bucket_table *tbl);
int rhashtable_insert_rehash(resizable_hash_table *ht);

// Walks: may see an object twice across a resize (-EAGAIN tells).
int rhashtable_walk_init(resizable_hash_table *ht, rhashtable_iter *iter);
void rhashtable_walk_exit(rhashtable_iter *iter);
int rhashtable_walk_start(rhashtable_iter *iter);
// The next object, null at the end, or -EAGAIN as an error pointer when
// the walk went on into a new table.
void *rhashtable_walk_next(rhashtable_iter *iter);
void rhashtable_walk_stop(rhashtable_iter *iter);

// The default hashes: lookup3 over bytes, or over 32-bit words when the key
// length is a multiple of 4 (length then in words).
u32 rhashtable_jhash_bytes(const void *data, u32 length, u32 seed);
u32 rhashtable_jhash_words(const void *data, u32 length, u32 seed);

}  // namespace quarn
