// The fragment queue manager: queues of a protocol in 1024 hashed buckets,
// a timer per queue, memory accounting per namespace between the high and
// the low threshold, and the evictor that expires queues while memory is
// above the low threshold and rebuilds the hash with a new seed when a
// chain grew too long.
//
// Queues are found in softirq context; the evictor is a work item on the
// system workqueue that runs with bottom halves disabled while it evicts.
#include "compiler.h"
#include "err.h"
#include "errno.h"
#include "interrupt.h"
#include "jiffies.h"
#include "net/inet_frag.h"
#include "net/utils.h"
#include "random.h"
#include "sched.h"
#include "skbuff.h"
#include "slab.h"
#include "string.h"

namespace quarn {

namespace {

inet_frag_bucket *bucket_of(inet_frag_table *t, inet_frag_queue_core *q)
{
	return &t->buckets[t->hash(q) & (inet_frag_buckets - 1)];
}

// The bucket of q under the seed's sequence, locked: a rehash that moves
// q meanwhile makes the caller look again.
inet_frag_bucket *lock_bucket_of(inet_frag_table *t, inet_frag_queue_core *q)
{
	for (;;) {
		unsigned int seq = read_seqcount_begin(&t->seed_seq);
		inet_frag_bucket *hb = bucket_of(t, q);
		spin_lock(&hb->lock);
		if (!read_seqcount_retry(&t->seed_seq, seq))
			return hb;
		spin_unlock(&hb->lock);
	}
}

void schedule_evictor(inet_frag_table *t)
{
	if (!work_pending(&t->evictor_work))
		schedule_work(&t->evictor_work);
}

bool may_rebuild(const inet_frag_table *t) { return time_after(jiffies, t->last_rehash + inet_frag_rehash_interval); }

bool should_evict(const inet_frag_queue_core *q)
{
	return q->limits->low_thresh == 0 || q->limits->mem >= q->limits->low_thresh;
}

// A new seed, and every queue moved to the head of its new bucket.
void rebuild_seed(inet_frag_table *t)
{
	write_seqcount_begin(&t->seed_seq);
	if (may_rebuild(t)) {
		get_random_bytes(&t->seed, sizeof(t->seed));
		for (unsigned int i = 0; i < inet_frag_buckets; i++) {
			inet_frag_bucket *hb = &t->buckets[i];
			spin_lock(&hb->lock);
			hash_list_node *n = hb->chain.first;
			while (n) {
				hash_list_node *next = n->next;
				inet_frag_queue_core *q = hlist_entry(n, inet_frag_queue_core, bucket_link);
				inet_frag_bucket *nb = bucket_of(t, q);
				if (nb != hb) {
					hlist_del(n);
					hlist_add_head(n, &nb->chain);
				}
				n = next;
			}
			spin_unlock(&hb->lock);
		}
		t->rehash_required = false;
		t->last_rehash = jiffies;
	}
	write_seqcount_end(&t->seed_seq);
}

// Expires every qualifying queue of the bucket: unlinked and marked
// evicted under the lock, expired after it (so their expiry sends no ICMP).
unsigned int evict_from_bucket(inet_frag_table *t, inet_frag_bucket *hb)
{
	hash_list_head expired{};
	hash_list_node **tail = &expired.first;
	unsigned int evicted = 0;
	spin_lock(&hb->lock);
	hash_list_node *n = hb->chain.first;
	while (n) {
		hash_list_node *next = n->next;
		inet_frag_queue_core *q = hlist_entry(n, inet_frag_queue_core, bucket_link);
		// A queue whose timer is not pending is being expired already.
		if (should_evict(q) && del_timer(&q->timer)) {
			q->flags |= inet_frag_evicted;
			hlist_del(n);
			n->next = nullptr;
			*tail = n;
			tail = &n->next;
			evicted++;
		}
		n = next;
	}
	spin_unlock(&hb->lock);
	for (n = expired.first; n;) {
		hash_list_node *next = n->next;
		t->expire(reinterpret_cast<unsigned long>(hlist_entry(n, inet_frag_queue_core, bucket_link)));
		n = next;
	}
	return evicted;
}

inet_frag_queue_core *frag_create(inet_frag_limits *limits, inet_frag_table *t, const void *key)
{
	if (limits->mem > limits->high_thresh) {
		schedule_evictor(t);
		return nullptr;
	}
	auto *q = static_cast<inet_frag_queue_core *>(kmem_cache_alloc(t->cache, GFP_ATOMIC));
	if (!q)
		return nullptr;
	memset(q, 0, t->queue_size);
	q->limits = limits;
	t->constructor(q, key);
	limits->mem += t->queue_size;
	setup_timer(&q->timer, t->expire, reinterpret_cast<unsigned long>(q));
	atomic_set(&q->refs, 1);  // the bucket's
	inet_frag_bucket *hb = lock_bucket_of(t, q);
	mod_timer(&q->timer, jiffies + limits->timeout);
	atomic_inc(&q->refs);  // the timer's
	atomic_inc(&q->refs);  // the caller's
	hlist_add_head(&q->bucket_link, &hb->chain);
	spin_unlock(&hb->lock);
	return q;
}

}  // namespace

int inet_frags_init(inet_frag_table *t)
{
	for (auto &hb : t->buckets) {
		hb.chain.first = nullptr;
		hb.lock = {};
	}
	INIT_WORK(&t->evictor_work, inet_frag_evictor_work);
	t->next_bucket = 0;
	t->last_rehash = 0;
	t->rehash_required = false;
	t->seed_seq = {};
	t->cache = kmem_cache_create(t->cache_name, t->queue_size, 0, 0, nullptr);
	return t->cache ? 0 : -ENOMEM;
}

void inet_frags_fini(inet_frag_table *t)
{
	cancel_work_sync(&t->evictor_work);
	kmem_cache_destroy(t->cache);
	t->cache = nullptr;
}

void inet_frags_init_net(inet_frag_limits *limits) { limits->mem = 0; }

void inet_frags_exit_net(inet_frag_limits *limits, inet_frag_table *t)
{
	limits->low_thresh = 0;  // everything qualifies
	for (;;) {
		unsigned int seq = read_seqcount_begin(&t->seed_seq);
		local_bh_disable();
		for (auto &hb : t->buckets)
			evict_from_bucket(t, &hb);
		local_bh_enable();
		if (!read_seqcount_retry(&t->seed_seq, seq) && limits->mem == 0)
			break;
		_cond_resched();
	}
}

void inet_frag_evictor_work(work_struct *work)
{
	inet_frag_table *t = container_of(work, &inet_frag_table::evictor_work);
	unsigned int i = t->next_bucket, evicted = 0;
	local_bh_disable();
	for (unsigned int n = 0; n < inet_frag_evict_buckets; n++) {
		evicted += evict_from_bucket(t, &t->buckets[i]);
		i = (i + 1) & (inet_frag_buckets - 1);
		if (evicted > inet_frag_evict_max)
			break;
	}
	t->next_bucket = i;
	// The rebuild too: a fragment or a queue's timer arriving while the
	// count is odd would wait for it for good.
	if (t->rehash_required && may_rebuild(t))
		rebuild_seed(t);
	local_bh_enable();
}

inet_frag_queue_core *inet_frag_find(inet_frag_limits *limits, inet_frag_table *t, const void *key, u32 hash)
{
	if (limits->mem > limits->low_thresh)
		schedule_evictor(t);
	inet_frag_bucket *hb = &t->buckets[hash & (inet_frag_buckets - 1)];
	unsigned int depth = 0;
	spin_lock(&hb->lock);
	for (hash_list_node *n = hb->chain.first; n; n = n->next) {
		inet_frag_queue_core *q = hlist_entry(n, inet_frag_queue_core, bucket_link);
		if (q->limits == limits && t->match(q, key)) {
			atomic_inc(&q->refs);
			spin_unlock(&hb->lock);
			return q;
		}
		depth++;
	}
	spin_unlock(&hb->lock);
	if (depth <= inet_frag_max_chain)
		return frag_create(limits, t, key);
	if (may_rebuild(t)) {
		t->rehash_required = true;
		schedule_evictor(t);
	}
	return ERR_PTR<inet_frag_queue_core>(-ENOBUFS);
}

void inet_frag_kill(inet_frag_queue_core *q, inet_frag_table *t)
{
	if (del_timer(&q->timer))
		atomic_dec(&q->refs);
	if (!(q->flags & inet_frag_complete)) {
		if (!(q->flags & inet_frag_evicted)) {
			inet_frag_bucket *hb = lock_bucket_of(t, q);
			hlist_del(&q->bucket_link);
			spin_unlock(&hb->lock);
		}
		q->flags |= inet_frag_complete;
		atomic_dec(&q->refs);
	}
}

void inet_frag_destroy(inet_frag_queue_core *q, inet_frag_table *t)
{
	del_timer(&q->timer);
	s64 sum = 0;
	for (skbuff *fp = q->fragments; fp;) {
		skbuff *next = fp->next;
		sum += fp->true_size;
		if (t->fragment_free)
			t->fragment_free(fp);
		kfree_skb(fp);
		fp = next;
	}
	q->limits->mem -= sum + t->queue_size;
	if (t->destructor)
		t->destructor(q);
	kmem_cache_free(t->cache, q);
}

void inet_frag_maybe_warn_overflow(inet_frag_queue_core *q, const char *)
{
	if (IS_ERR(q) && PTR_ERR(q) == -ENOBUFS)
		net_ratelimit();
}

unsigned int inet_frag_queue_count(const inet_frag_table *t)
{
	unsigned int n = 0;
	for (const auto &hb : t->buckets)
		for (const hash_list_node *p = hb.chain.first; p; p = p->next)
			n++;
	return n;
}

}  // namespace quarn
