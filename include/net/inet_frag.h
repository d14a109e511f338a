// Fragment queues: a hash table of reassembly queues, one timer per
// queue, memory accounting per namespace between a high and a low
// threshold, and a background evictor. IPv4 reassembly builds on it.
//
// Queues are found and filled in softirq context (or with bottom halves
// disabled); the evictor runs on the system workqueue with them disabled.
#pragma once

#include "atomic.h"
#include "ktime.h"
#include "list.h"
#include "seqcount.h"
#include "spinlock.h"
#include "timer.h"
#include "types.h"
#include "workqueue.h"

namespace quarn {

struct inet_peer;
struct kmem_cache;
struct net;
struct skbuff;

constexpr unsigned int inet_frag_buckets = 1024;
constexpr unsigned int inet_frag_max_chain = 128;  // a longer chain refuses a new queue
constexpr unsigned int inet_frag_evict_buckets = 128;  // buckets the evictor scans a run
constexpr unsigned int inet_frag_evict_max = 512;  // evictions that end a run
constexpr unsigned long inet_frag_rehash_interval = 1250;  // 5 s

// Per namespace.
struct inet_frag_limits {
	s64 mem;  // true sizes of queued fragments plus the live queues' objects
	int timeout;  // jiffies
	int high_thresh;
	int low_thresh;
};

struct inet_frag_bucket {
	hash_list_head chain;
	spinlock_t lock;
};

// Bits of inet_frag_queue_core::flags; they only grow.
enum : u8 {
	inet_frag_first_in = 0x01,
	inet_frag_last_in = 0x02,
	inet_frag_complete = 0x04,  // dead: unlinked or reassembled
	inet_frag_evicted = 0x08,
};

// The start of every protocol's queue.
struct inet_frag_queue_core {
	wheel_timer timer;
	hash_list_node bucket_link;
	atomic_t refs;
	skbuff *fragments;  // sorted by offset, linked through next
	skbuff *fragments_tail;
	ktime last_arrival;
	int known_len;
	int held_len;
	u8 flags;
	u16 max_df_size;
	inet_frag_limits *limits;
	net *ns;  // set by the protocol's constructor
};

struct inet_frag_table {
	inet_frag_bucket buckets[inet_frag_buckets];
	work_struct evictor_work;
	u32 next_bucket;
	unsigned long last_rehash;
	bool rehash_required;
	u32 seed;
	seqcount seed_seq;
	int queue_size;
	u32 (*hash)(const inet_frag_queue_core *q);
	bool (*match)(const inet_frag_queue_core *q, const void *key);
	void (*constructor)(inet_frag_queue_core *q, const void *key);
	void (*destructor)(inet_frag_queue_core *q);
	void (*fragment_free)(skbuff *skb);
	void (*expire)(unsigned long q);
	kmem_cache *cache;
	const char *cache_name;
};

int inet_frags_init(inet_frag_table *table);
void inet_frags_fini(inet_frag_table *table);
void inet_frags_init_net(inet_frag_limits *limits);
void inet_frags_exit_net(inet_frag_limits *limits, inet_frag_table *table);
// A queue with a reference taken, none (over the high threshold or out of
// memory), or ERR_PTR(-ENOBUFS) when the key's chain is too long.
inet_frag_queue_core *inet_frag_find(inet_frag_limits *limits, inet_frag_table *table, const void *key,
                                     u32 hash);
void inet_frag_kill(inet_frag_queue_core *q, inet_frag_table *table);
void inet_frag_destroy(inet_frag_queue_core *q, inet_frag_table *table);
void inet_frag_maybe_warn_overflow(inet_frag_queue_core *q, const char *prefix);
inline void inet_frag_put(inet_frag_queue_core *q, inet_frag_table *table)
{
	if (atomic_dec_and_test(&q->refs))
		inet_frag_destroy(q, table);
}
// Called from the evictor work; exported for tests that run it by hand.
void inet_frag_evictor_work(work_struct *work);
// The live queues of a table (host tests).
unsigned int inet_frag_queue_count(const inet_frag_table *table);

// ---- IPv4 ---------------------------------------------------------------------------------------

struct ipv4_frag_queue {
	inet_frag_queue_core core;
	u32 user;
	be32 saddr;
	be32 daddr;
	be16 id;
	u8 protocol;
	u8 ecn_seen;
	s32 in_ifindex;
	u32 peer_seq;
	inet_peer *peer;
};

struct ipv4_frag_key {
	be16 id;
	u8 protocol;
	be32 saddr;
	be32 daddr;
	u32 user;
	net *ns;
};

extern inet_frag_table ipv4_frag_table;
u32 ipv4_frag_hash(be16 id, be32 saddr, be32 daddr, u8 protocol);
int ipv4_frag_init();
int ipv4_frag_limits_init(net *ns);
inet_frag_limits *ipv4_frag_limits_of(net *ns);

// Global settings (jiffies for the times).
extern int sysctl_ipfrag_max_dist;
extern int sysctl_ipfrag_secret_interval;

}  // namespace quarn
