// Neighbour tables: creation and lookup of entries in a growing hash,
// the reachability state machine with its timer, probes and queue of
// packets waiting for resolution, the output functions, the forced and
// periodic collectors, device flushes, parameter blocks, proxy entries
// with their delayed queue, the /proc iterator and the statistics file.
//
// One processor without kernel preemption: the table's and the entries'
// exclusion is disabling softirqs.
#define QUARN_NET_FILE "net/core/neighbour.cpp"
#include "net/neighbour.h"

#include "diagnostics.h"
#include "errno.h"
#include "err.h"
#include "interrupt.h"
#include "jiffies.h"
#include "net/dst.h"
#include "net/etherdevice.h"
#include "net/netdevice.h"
#include "net/rtnetlink.h"
#include "net/utils.h"
#include "net_namespace.h"
#include "page.h"
#include "panic.h"
#include "percpu.h"
#include "prandom.h"
#include "printk.h"
#include "proc_fs.h"
#include "random.h"
#include "sched.h"
#include "seq_file.h"
#include "slab.h"
#include "string.h"
#include "timer.h"
#include "vfs.h"

namespace quarn {

// Indexed by table number. neigh_table_init() fills a slot and neigh_table_clear() empties it, and
// neigh_xmit() answers -EAFNOSUPPORT for an empty one.
neigh_table *neigh_table_slots[NEIGH_NR_TABLES];
void neigh_proxy_timer(unsigned long data);

namespace {

inline int parm(const neighbour *n, enum neigh_var i) { return neigh_parm_value(n->params, i); }
// The signed difference keeps the order right when jiffies wraps, as long as the two times are
// less than half the counter's range apart.
inline bool time_le(unsigned long a, unsigned long b) { return static_cast<long>(a - b) <= 0; }

// Each entry holds a reference on its block, so a released block lives on until its last entry is
// destroyed. The default block sits inside the table, and the count of 1 set in neigh_table_init()
// keeps it from reaching kfree().
void neigh_parms_put(neigh_parms *p)
{
	if (atomic_dec_and_test(&p->refcount))
		kfree(p);
}

// The output function of entries that are new or have been flushed. It consumes the packet, so a
// holder of such an entry can still call n->output.
int neigh_discard_output(neighbour *, skbuff *skb)
{
	kfree_skb(skb);
	return -ENETDOWN;
}

void neigh_purge_queue(neighbour *n)
{
	skb_queue_purge(&n->pending_queue);
	n->pending_bytes = 0;
}

// ---- Bucket tables ---------------------------------------------------------------------------

unsigned int bucket_order(size_t size)
{
	// Smallest order whose page run holds size bytes. With 4096-byte pages, 4096 gives 0, 8192
	// gives 1 and 8193 gives 2.
	unsigned int order = 0;
	while ((PAGE_SIZE << order) < size)
		order++;
	return order;
}

// Makes an empty table of 1 << shift buckets, or returns null with nothing left allocated. The
// allocations are atomic because neigh_hash_grow() runs with softirqs disabled.
neigh_bucket_table *neigh_hash_alloc(unsigned int shift)
{
	size_t size = sizeof(neighbour *) << shift;
	auto *nht = static_cast<neigh_bucket_table *>(kmalloc(sizeof(neigh_bucket_table), GFP_ATOMIC));
	if (!nht)
		return nullptr;
	// neigh_hash_free() repeats this size test to pick the matching release function, so the two
	// must change together. With 8-byte pointers and 4096-byte pages, shift 9 still uses kzalloc()
	// and shift 10 takes an order-1 page run.
	if (size <= PAGE_SIZE)
		nht->buckets = static_cast<neighbour **>(kzalloc(size, GFP_ATOMIC));
	else
		nht->buckets = reinterpret_cast<neighbour **>(__get_free_pages(GFP_ATOMIC | __GFP_ZERO, bucket_order(size)));
	if (!nht->buckets) {
		kfree(nht);
		return nullptr;
	}
	nht->shift = shift;
	get_random_bytes(nht->hash_seed, sizeof(nht->hash_seed));
	// Setting the low bit makes every seed odd, so none can be zero.
	for (u32 &seed : nht->hash_seed)
		seed |= 1;
	return nht;
}

void neigh_hash_free(neigh_bucket_table *nht)
{
	size_t size = sizeof(neighbour *) << nht->shift;
	if (size <= PAGE_SIZE)
		kfree(nht->buckets);
	else
		free_pages(reinterpret_cast<unsigned long>(nht->buckets), bucket_order(size));
	kfree(nht);
}

void neigh_hash_free_rcu(rcu_head *head) { neigh_hash_free(container_of(head, &neigh_bucket_table::deferred_free)); }

inline u32 bucket_of(const neigh_table *tbl, const neigh_bucket_table *nht, const void *key, const net_device *dev)
{
	// The top shift bits of the 32-bit hash select the bucket: shift 3 moves right by 29 and
	// yields 0 to 7. The shift must be at least 1, since moving a u32 by 32 is undefined; tables
	// start at 3 and only grow.
	return tbl->hash(key, dev, nht->hash_seed) >> (32 - nht->shift);
}

// Moves every entry into a larger table with new seeds and returns the table to use from now on.
// If allocation fails that is the old one, which keeps working with longer chains. The caller has
// softirqs disabled and must compute its bucket again afterwards.
neigh_bucket_table *neigh_hash_grow(neigh_table *tbl, unsigned int shift)
{
	neigh_bucket_table *old = tbl->hash_table;
	NEIGH_CACHE_STAT_INC(tbl, hash_grows);
	neigh_bucket_table *fresh = neigh_hash_alloc(shift);
	if (!fresh)
		return old;
	for (unsigned int i = 0; i < (1u << old->shift); i++) {
		for (neighbour *n = old->buckets[i], *next; n; n = next) {
			// The entries themselves are relinked, not copied, so the old successor has to be read
			// before n->next is overwritten.
			next = n->next;
			u32 b = bucket_of(tbl, fresh, n->key, n->dev);
			n->next = fresh->buckets[b];
			fresh->buckets[b] = n;
		}
	}
	tbl->hash_table = fresh;
	call_rcu(&old->deferred_free, neigh_hash_free_rcu);
	return fresh;
}

// ---- Timers ----------------------------------------------------------------------------------

void neigh_add_timer(neighbour *n, unsigned long when)
{
	// An armed timer owns a reference on its entry. It is given back by neigh_del_timer() when the
	// timer is cancelled, or at the end of neigh_timer_handler() when it fires.
	neigh_clone(n);
	if (mod_timer(&n->state_timer, when)) {
		printk("NEIGH: BUG, double timer add, state is %x\n", n->state);
		dump_stack();
	}
}

// Decides from n->state whether a timer can be pending, so callers must run it before they store a
// new state. The timer's reference is dropped only if del_timer() really cancelled it; otherwise
// the handler drops it.
int neigh_del_timer(neighbour *n)
{
	if ((n->state & NUD_IN_TIMER) && del_timer(&n->state_timer)) {
		neigh_drop_ref(n);
		return 1;
	}
	return 0;
}

// Entered with softirqs disabled and returns with them enabled, so callers must not enable them
// again. The newest waiting packet is copied because the queue may change once the exclusion ends;
// the solicitation may therefore be handed a null packet if none waits or the copy fails.
void neigh_probe(neighbour *n)
{
	skbuff *skb = skb_peek_tail(&n->pending_queue);
	if (skb)
		skb = skb_copy(skb, GFP_ATOMIC);
	local_bh_enable();
	if (n->ops->send_solicitation)
		n->ops->send_solicitation(n, skb);
	atomic_inc(&n->probe_count);
	kfree_skb(skb);
}

// Reports each waiting packet as unresolved. Softirqs are enabled around each report, so the state
// is tested again every time: if the entry leaves NUD_FAILED meanwhile, reporting stops and the
// final purge drops the rest. Entered and left with softirqs disabled.
void neigh_invalidate(neighbour *n)
{
	NEIGH_CACHE_STAT_INC(n->table, res_failed);
	n->updated_at = jiffies;
	skbuff *skb;
	while (n->state == NUD_FAILED && (skb = __skb_dequeue(&n->pending_queue))) {
		n->pending_bytes -= skb->true_size;
		local_bh_enable();
		n->ops->report_unresolved(n, skb);
		local_bh_disable();
	}
	neigh_purge_queue(n);
}

// The probe count at which an entry fails. With UCAST 3, APP 0, MCAST 3 and MCAST_REPROBES 0, an
// entry in NUD_PROBE fails at 3 and an incomplete one at 6.
inline int max_probes(const neighbour *n)
{
	return parm(n, NEIGH_VAR_UCAST_PROBES) + parm(n, NEIGH_VAR_APP_PROBES) +
	       (n->state & NUD_PROBE ? parm(n, NEIGH_VAR_MCAST_REPROBES) : parm(n, NEIGH_VAR_MCAST_PROBES));
}

// Chooses the output function that checks the state on each packet; neigh_connect() chooses the
// one for confirmed entries. The choice must follow each state change, or packets would skip
// resolution or keep paying for it.
void neigh_suspect(neighbour *n) { n->output = n->ops->output; }
void neigh_connect(neighbour *n) { n->output = n->ops->connected_output; }

// Runs with the reference the timer owned and drops it at the end. Notifications go out after
// softirqs are enabled but before that drop, while the entry is still certain to exist.
void neigh_timer_handler(unsigned long data)
{
	auto *n = reinterpret_cast<neighbour *>(data);
	bool notify = false;
	local_bh_disable();
	u8 state = n->state;
	unsigned long now = jiffies, next = now + HZ;
	// The state may have changed between expiry and this point, for instance by a flush; then
	// there is nothing left to time.
	if (!(state & NUD_IN_TIMER))
		goto out;
	// Example with a reachable time of 30 s and a delay of 5 s, confirmed at 0 and checked at 31:
	// last used at 28, it enters NUD_DELAY and is looked at again at 36; last used at 10, it
	// becomes NUD_STALE and the timer stops.
	if (state & NUD_REACHABLE) {
		if (time_le(now, n->confirmed_at + n->params->reachable_time)) {
			next = n->confirmed_at + n->params->reachable_time;
		} else if (time_le(now, n->used_at + parm(n, NEIGH_VAR_DELAY_PROBE_TIME))) {
			n->state = NUD_DELAY;
			n->updated_at = now;
			neigh_suspect(n);
			next = now + parm(n, NEIGH_VAR_DELAY_PROBE_TIME);
		} else {
			n->state = NUD_STALE;
			n->updated_at = now;
			neigh_suspect(n);
			notify = true;
		}
	} else if (state & NUD_DELAY) {
		// A confirmation that arrived during the delay makes probing unnecessary. The next expiry
		// counts from that confirmation, not from now.
		if (time_le(now, n->confirmed_at + parm(n, NEIGH_VAR_DELAY_PROBE_TIME))) {
			n->state = NUD_REACHABLE;
			n->updated_at = now;
			neigh_connect(n);
			notify = true;
			next = n->confirmed_at + n->params->reachable_time;
		} else {
			n->state = NUD_PROBE;
			n->updated_at = now;
			// Probing starts from zero so that unicast attempts come first. The retry limit is
			// tested just below, so a limit of 0 fails the entry without one probe.
			atomic_set(&n->probe_count, 0);
			next = now + parm(n, NEIGH_VAR_RETRANS_TIME);
		}
	} else {
		next = now + parm(n, NEIGH_VAR_RETRANS_TIME);
	}
	if ((n->state & (NUD_INCOMPLETE | NUD_PROBE)) && atomic_read(&n->probe_count) >= max_probes(n)) {
		n->state = NUD_FAILED;
		notify = true;
		neigh_invalidate(n);
		goto out;
	}
	if (n->state & NUD_IN_TIMER) {
		// Never rearm sooner than half a second ahead. A reachable entry checked exactly at its
		// limit would otherwise be given an expiry that is already due.
		if (time_before(next, jiffies + HZ / 2))
			next = jiffies + HZ / 2;
		// A zero return means the timer was idle and now needs its own reference, as this handler
		// gives up the one it came with. Nonzero means somebody rearmed it already and took that
		// reference.
		if (!mod_timer(&n->state_timer, next))
			neigh_clone(n);
	}
	if (n->state & (NUD_INCOMPLETE | NUD_PROBE)) {
		neigh_probe(n);  // ends the exclusion
		goto done;
	}
out:
	local_bh_enable();
done:
	if (notify) {
		call_netevent_notifiers(NETEVENT_NEIGH_UPDATE, n);
		neigh_notify(n, RTM_NEWNEIGH, 0);
	}
	neigh_drop_ref(n);
}

// ---- Removal -----------------------------------------------------------------------------------

void neigh_cleanup_and_release(neighbour *n)
{
	if (n->params->cleanup_entry)
		n->params->cleanup_entry(n);
	neigh_notify(n, RTM_DELNEIGH, 0);
	neigh_drop_ref(n);
}

// The forced collection: every entry only the table holds, PERMANENT aside.
bool neigh_forced_gc(neigh_table *tbl)
{
	bool shrunk = false;
	NEIGH_CACHE_STAT_INC(tbl, forced_gc_runs);
	local_bh_disable();
	neigh_bucket_table *nht = tbl->hash_table;
	for (unsigned int i = 0; i < (1u << nht->shift); i++) {
		neighbour **np = &nht->buckets[i];
		while (neighbour *n = *np) {
			// A count of 1 is the table's own reference. An armed timer holds another, so entries
			// being resolved or timed are passed over here.
			if (atomic_read(&n->refcount) == 1 && !(n->state & NUD_PERMANENT)) {
				*np = n->next;
				n->unlinked = 1;
				shrunk = true;
				neigh_cleanup_and_release(n);
				continue;
			}
			// np points at the link that leads to the current entry, so removal is the same for
			// the bucket head and the middle of a chain. It advances only when the entry stays.
			np = &n->next;
		}
	}
	tbl->last_forced_gc = jiffies;
	local_bh_enable();
	return shrunk;
}

// Removes every entry of dev, or of all devices when dev is null, NUD_PERMANENT ones included. The
// caller has softirqs disabled.
void neigh_flush_dev(neigh_table *tbl, net_device *dev)
{
	neigh_bucket_table *nht = tbl->hash_table;
	for (unsigned int i = 0; i < (1u << nht->shift); i++) {
		neighbour **np = &nht->buckets[i];
		while (neighbour *n = *np) {
			if (dev && n->dev != dev) {
				np = &n->next;
				continue;
			}
			*np = n->next;
			// Cancelled before the count is read, so that the timer's reference does not look like
			// an outside holder.
			neigh_del_timer(n);
			n->unlinked = 1;
			// Somebody else still holds the entry. It is left harmless for them: no waiting
			// packets, an output that discards, and a state outside NUD_IN_TIMER, so a handler
			// that is already due does nothing. It is freed when the last holder lets go.
			if (atomic_read(&n->refcount) != 1) {
				neigh_purge_queue(n);
				n->output = neigh_discard_output;
				n->state = n->state & NUD_VALID ? NUD_NOARP : NUD_NONE;
			}
			neigh_cleanup_and_release(n);
		}
	}
}

// The entry must be off its chain already. The table's destructor runs before the device reference
// is dropped, so it can still use pn->dev.
void pneigh_free(neigh_table *tbl, pneigh_proxy_entry *pn)
{
	if (tbl->proxy_destruct)
		tbl->proxy_destruct(pn);
	if (pn->dev)
		dev_put(pn->dev);
	kfree(pn);
}

void pneigh_ifdown(neigh_table *tbl, net_device *dev)
{
	for (unsigned int h = 0; h <= PNEIGH_HASHMASK; h++) {
		pneigh_proxy_entry **np = &tbl->proxy_buckets[h];
		while (pneigh_proxy_entry *pn = *np) {
			// A null dev removes every proxy entry. With a device given, entries bound to no
			// device stay.
			if (!dev || pn->dev == dev) {
				*np = pn->next;
				pneigh_free(tbl, pn);
				continue;
			}
			np = &pn->next;
		}
	}
}

// Each queued packet carries the device reference taken in pneigh_enqueue(), which has to be
// returned along with the packet.
void pneigh_queue_purge(skbuff_queue_head *list)
{
	while (skbuff *skb = skb_dequeue(list)) {
		dev_put(skb->dev);
		kfree_skb(skb);
	}
}

// Queues itself again at the end of each run, so neigh_table_clear() has to cancel it
// synchronously before it tears the table down.
void neigh_periodic_work(work_struct *work)
{
	neigh_table *tbl = container_of(to_delayed_work(work), &neigh_table::periodic_gc_work);
	NEIGH_CACHE_STAT_INC(tbl, periodic_gc_runs);
	local_bh_disable();
	// Redraws the reachable time of every parameter block about every 300 seconds, so that entries
	// do not keep expiring in step.
	if (time_after(jiffies, tbl->last_reach_randomise + 300 * HZ)) {
		tbl->last_reach_randomise = jiffies;
		neigh_parms *p;
		list_for_each_entry(p, &tbl->params_list, list_link)
			p->reachable_time = neigh_rand_reach_time(neigh_parm_value(p, NEIGH_VAR_BASE_REACHABLE_TIME));
	}
	// Below gc_thresh1 nothing is collected, however old the entries are.
	if (atomic_read(&tbl->entry_count) >= tbl->gc_thresh1) {
		neigh_bucket_table *nht = tbl->hash_table;
		for (unsigned int i = 0; i < (1u << nht->shift); i++) {
			neighbour **np = &nht->buckets[i];
			while (neighbour *n = *np) {
				if (n->state & (NUD_PERMANENT | NUD_IN_TIMER)) {
					np = &n->next;
					continue;
				}
				// A confirmation counts as use, so an entry confirmed recently is not collected
				// for want of traffic.
				if (time_before(n->used_at, n->confirmed_at))
					n->used_at = n->confirmed_at;
				// Failed entries go at once and others after GC_STALETIME without use; either way
				// only if the table is the sole holder.
				if (atomic_read(&n->refcount) == 1 &&
				    (n->state == NUD_FAILED ||
				     time_after(jiffies, n->used_at + parm(n, NEIGH_VAR_GC_STALETIME)))) {
					*np = n->next;
					n->unlinked = 1;
					neigh_cleanup_and_release(n);
					continue;
				}
				np = &n->next;
			}
			// A breather after each bucket. The table may be replaced by a larger one meanwhile,
			// so the pointer is read again and the loop bound follows the new shift. Entries
			// rehashed during the walk may be seen twice or not until the next run.
			local_bh_enable();
			cond_resched();
			local_bh_disable();
			nht = tbl->hash_table;
		}
	}
	local_bh_enable();
	// The period is half the base reachable time: 15 s for a base of 30 s.
	queue_delayed_work(system_power_efficient_wq, &tbl->periodic_gc_work,
			   static_cast<unsigned long>(neigh_parm_value(&tbl->default_params, NEIGH_VAR_BASE_REACHABLE_TIME) >> 1));
}

void neigh_destroy_rcu(rcu_head *head) { kfree(container_of(head, &neighbour::deferred_free)); }

// Header cache: built once, under the entry's exclusion, if still empty.
void neigh_hh_init(neighbour *n)
{
	// The caller has already checked that header_ops and its cache function exist; they are not
	// tested here.
	const header_ops *hops = n->dev->header_ops;
	local_bh_disable();
	if (!n->header_cache.hh_len)
		hops->cache(n, &n->header_cache, n->table->protocol);
	local_bh_enable();
}

// Builds the link header and transmits, consuming the packet in either case. The address is read
// under a sequence count, so if neigh_update() changes it meanwhile the header is built again.
int neigh_build_and_send(neighbour *n, skbuff *skb)
{
	net_device *dev = n->dev;
	int err;
	unsigned int seq;
	do {
		// Brings the data pointer back to the network header before each attempt. If a first pass
		// put a 14-byte Ethernet header in front, the offset is 14 on the retry and those bytes
		// are pulled off, so headers do not pile up.
		int off = skb_network_offset(skb);
		if (off > 0)
			__skb_pull(skb, static_cast<unsigned int>(off));
		else if (off < 0)
			__skb_push(skb, static_cast<unsigned int>(-off));
		seq = read_seqcount_begin(&n->link_addr_seq);
		err = dev->header_ops && dev->header_ops->create
			      ? dev->header_ops->create(skb, dev, net_to_host16(skb->protocol), n->link_addr, nullptr, skb->len)
			      : 0;
	} while (read_seqcount_retry(&n->link_addr_seq, seq));
	if (err < 0) {
		kfree_skb(skb);
		return -EINVAL;
	}
	return dev_queue_xmit_sk(nullptr, skb);
}

}  // namespace

// ---- Parameters --------------------------------------------------------------------------------

unsigned long neigh_rand_reach_time(unsigned long base) { return base ? (prandom_u32() % base) + (base >> 1) : 0; }

// Makes a block for dev as a copy of the table's defaults, then replaces what must not be shared:
// count, device, sysctl registration and list link. The caller gets the first reference. May
// sleep.
neigh_parms *neigh_parms_alloc(net_device *dev, neigh_table *tbl)
{
	auto *p = static_cast<neigh_parms *>(kmalloc(sizeof(neigh_parms), GFP_KERNEL));
	if (!p)
		return nullptr;
	*p = tbl->default_params;
	p->table = tbl;
	atomic_set(&p->refcount, 1);
	// Each block draws its own time from half the base up to just under one and a half times it: a
	// base of 30 s gives 15 s to just under 45 s.
	p->reachable_time = neigh_rand_reach_time(neigh_parm_value(p, NEIGH_VAR_BASE_REACHABLE_TIME));
	p->dev = dev;
	dev_hold(dev);
	p->sysctl_registration = nullptr;
	p->released = 0;
	// A nonzero answer from the driver refuses the block. It is not on the list yet, so dropping
	// the device and freeing it undoes everything.
	if (dev->driver_ops && dev->driver_ops->neigh_parms_setup && dev->driver_ops->neigh_parms_setup(dev, p)) {
		dev_put(dev);
		kfree(p);
		return nullptr;
	}
	local_bh_disable();
	list_add(&p->list_link, &tbl->default_params.list_link);
	local_bh_enable();
	// Cleared last, so neither marks copied from the defaults nor any left by the driver's setup
	// remain.
	p->explicitly_set = 0;
	return p;
}

namespace {
void neigh_parms_release_rcu(rcu_head *head) { neigh_parms_put(container_of(head, &neigh_parms::deferred_free)); }
}  // namespace

// Takes the block off the list and drops its first reference after a grace period. Null and the
// default block are ignored. Entries still using the block keep it alive.
void neigh_parms_release(neigh_table *tbl, neigh_parms *p)
{
	if (!p || p == &tbl->default_params)
		return;
	local_bh_disable();
	list_del(&p->list_link);
	// __neigh_create() tests this under the same exclusion, so no new entry is linked with a block
	// that is going away.
	p->released = 1;
	local_bh_enable();
	if (p->dev)
		dev_put(p->dev);
	call_rcu(&p->deferred_free, neigh_parms_release_rcu);
}

// ---- Tables ------------------------------------------------------------------------------------

namespace {

// Position 0 is the heading and position 1 the single line of counters, for which the table itself
// serves as the element; any later position ends the file.
void *neigh_stat_seq_start(seq_file *seq, loff_t *pos)
{
	if (*pos == 0)
		return SEQ_START_TOKEN;
	return *pos == 1 ? seq->private_data : nullptr;
}
void *neigh_stat_seq_next(seq_file *seq, void *, loff_t *pos)
{
	++*pos;
	return *pos == 1 ? seq->private_data : nullptr;
}
void neigh_stat_seq_stop(seq_file *, void *) {}
int neigh_stat_seq_show(seq_file *seq, void *v)
{
	if (v == SEQ_START_TOKEN) {
		seq_printf(seq, "entries  allocs destroys hash_grows  lookups hits  res_failed  rcv_probes_mcast "
				"rcv_probes_ucast  periodic_gc_runs forced_gc_runs unresolved_discards\n");
		return 0;
	}
	auto *tbl = static_cast<neigh_table *>(v);
	const neigh_cache_stats *st = tbl->counters;
	seq_printf(seq, "%08x  %08lx %08lx %08lx  %08lx %08lx  %08lx  %08lx %08lx  %08lx %08lx %08lx\n",
		   static_cast<unsigned int>(atomic_read(&tbl->entry_count)), st->allocs, st->destroys, st->hash_grows,
		   st->lookups, st->hits, st->res_failed, st->rcv_probes_mcast, st->rcv_probes_ucast,
		   st->periodic_gc_runs, st->forced_gc_runs, st->unresolved_discards);
	return 0;
}
const seq_iter_ops neigh_stat_seq_ops = {neigh_stat_seq_start, neigh_stat_seq_stop, neigh_stat_seq_next,
					 neigh_stat_seq_show};
int neigh_stat_seq_open(inode_cache *inode, filp *file)
{
	int ret = seq_open(file, &neigh_stat_seq_ops);
	// private_data exists only once seq_open() has succeeded. It carries the table that was given
	// to proc_create_data().
	if (!ret)
		static_cast<seq_file *>(file->private_data)->private_data = PDE_DATA(inode);
	return ret;
}
const file_ops neigh_stat_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = neigh_stat_seq_open,
	.release = seq_release,
};

}  // namespace

// The protocol must have filled in the name, key length, hash and default parameters beforehand.
// Failure to allocate panics, so there is no error to return.
void neigh_table_init(int index, neigh_table *tbl)
{
	INIT_LIST_HEAD(&tbl->params_list);
	list_add(&tbl->default_params.list_link, &tbl->params_list);
	atomic_set(&tbl->default_params.refcount, 1);
	tbl->default_params.table = tbl;
	tbl->default_params.reachable_time =
		neigh_rand_reach_time(neigh_parm_value(&tbl->default_params, NEIGH_VAR_BASE_REACHABLE_TIME));
	tbl->counters = alloc_percpu<neigh_cache_stats>();
	if (!tbl->counters)
		panic("cannot create neighbour cache statistics");
	tbl->stats_file = proc_create_data(tbl->name, 0444, init_net.proc_net_stat, &neigh_stat_seq_fops, tbl);
	if (!tbl->stats_file)
		panic("cannot create neighbour proc dir entry");
	// Starts with 1 << 3 = 8 buckets; __neigh_create() doubles them as entries arrive.
	tbl->hash_table = neigh_hash_alloc(3);
	tbl->proxy_buckets = static_cast<pneigh_proxy_entry **>(
		kzalloc(sizeof(pneigh_proxy_entry *) * (PNEIGH_HASHMASK + 1), GFP_KERNEL));
	if (!tbl->hash_table || !tbl->proxy_buckets)
		panic("cannot allocate neighbour cache hashes");
	// Computed only if the protocol set no size. The key is stored at the end of the entry and the
	// sum is rounded up to 8: offset 300 with a 16-byte key is 316, which becomes 320.
	if (!tbl->entry_bytes)
		tbl->entry_bytes = static_cast<int>((offsetof(neighbour, key) + static_cast<size_t>(tbl->key_length) + 7) & ~7UL);
	INIT_DELAYED_WORK(&tbl->periodic_gc_work, neigh_periodic_work);
	queue_delayed_work(system_power_efficient_wq, &tbl->periodic_gc_work, tbl->default_params.reachable_time);
	setup_timer(&tbl->proxy_delay_timer, neigh_proxy_timer, reinterpret_cast<unsigned long>(tbl));
	skb_queue_head_init(&tbl->proxy_pending);
	tbl->last_forced_gc = jiffies;
	// Lies in the future, which postpones the first redraw. With a reachable time of 30 s this is
	// 600 s ahead, and neigh_periodic_work() waits for another 300 s beyond it.
	tbl->last_reach_randomise = jiffies + tbl->default_params.reachable_time * 20;
	// Published last, so neigh_xmit() finds either no table or one that is fully set up.
	neigh_table_slots[index] = tbl;
}

// The order matters: the slot is emptied so neigh_xmit() finds no table, then the collector and
// the proxy timer are stopped, and only then are entries and buckets taken away. The statistics
// file is removed before the counters it prints are freed.
int neigh_table_clear(int index, neigh_table *tbl)
{
	neigh_table_slots[index] = nullptr;
	cancel_delayed_work_sync(&tbl->periodic_gc_work);
	del_timer_sync(&tbl->proxy_delay_timer);
	pneigh_queue_purge(&tbl->proxy_pending);
	neigh_ifdown(tbl, nullptr);
	// Flushed entries that somebody still references are not destroyed yet and remain in the
	// count.
	if (atomic_read(&tbl->entry_count))
		printk(KERN_CRIT "neighbour: neighbour leakage\n");
	call_rcu(&tbl->hash_table->deferred_free, neigh_hash_free_rcu);
	tbl->hash_table = nullptr;
	kfree(tbl->proxy_buckets);
	tbl->proxy_buckets = nullptr;
	remove_proc_entry(tbl->name, init_net.proc_net_stat);
	free_percpu(tbl->counters);
	tbl->counters = nullptr;
	return 0;
}

// ---- Lookup and creation -------------------------------------------------------------------------

namespace {

// Counts a lookup; on a match counts a hit and takes a reference unless
// the entry's count is already 0 (then none).
template <typename Match>
neighbour *neigh_find(neigh_table *tbl, const void *key, const net_device *hash_dev, Match match)
{
	NEIGH_CACHE_STAT_INC(tbl, lookups);
	local_bh_disable();
	neigh_bucket_table *nht = tbl->hash_table;
	neighbour *found = nullptr;
	for (neighbour *n = nht->buckets[bucket_of(tbl, nht, key, hash_dev)]; n; n = n->next) {
		if (match(n)) {
			if (atomic_read(&n->refcount)) {
				atomic_inc(&n->refcount);
				found = n;
			}
			NEIGH_CACHE_STAT_INC(tbl, hits);
			break;
		}
	}
	local_bh_enable();
	return found;
}

}  // namespace

// The caller must drop the reference on the returned entry. Null means no match, or a match whose
// count had already reached 0.
neighbour *neigh_lookup(neigh_table *tbl, const void *key, net_device *dev)
{
	return neigh_find(tbl, key, dev, [&](const neighbour *n) { return n->dev == dev && tbl->key_equal(n, key); });
}

// Compares keys only. The bucket is computed with a null device while entries were filed under
// their own, so this suits tables whose hash does not depend on the device.
neighbour *neigh_lookup_nodev(neigh_table *tbl, net *, const void *key)
{
	return neigh_find(tbl, key, nullptr,
			  [&](const neighbour *n) { return !memcmp(n->key, key, static_cast<size_t>(tbl->key_length)); });
}

namespace {

// Returns an entry with one reference, which becomes the table's once it is linked, or null at the
// limit or without memory.
neighbour *neigh_alloc(neigh_table *tbl, net_device *dev)
{
	// The place is reserved before the limits are checked, and every failure below has to return
	// it. From success on, neigh_destroy() does so.
	int entries = atomic_inc_return(&tbl->entry_count) - 1;
	// With thresholds of 512 and 1024, 600 existing entries trigger a collection only if the last
	// was over 5 s ago, and creation goes on whatever it frees. At 1024 it is tried each time, and
	// creation fails if nothing could be freed.
	if (entries >= tbl->gc_thresh3 ||
	    (entries >= tbl->gc_thresh2 && time_after(jiffies, tbl->last_forced_gc + 5 * HZ))) {
		if (!neigh_forced_gc(tbl) && entries >= tbl->gc_thresh3) {
			atomic_dec(&tbl->entry_count);
			return nullptr;
		}
	}
	auto *n = static_cast<neighbour *>(
		kzalloc(static_cast<size_t>(tbl->entry_bytes) + dev->neigh_private_len, GFP_ATOMIC));
	if (!n) {
		atomic_dec(&tbl->entry_count);
		return nullptr;
	}
	skb_queue_head_init(&n->pending_queue);
	n->updated_at = n->used_at = jiffies;
	n->state = NUD_NONE;
	n->output = neigh_discard_output;
	n->params = &tbl->default_params;
	atomic_inc(&n->params->refcount);
	setup_timer(&n->state_timer, neigh_timer_handler, reinterpret_cast<unsigned long>(n));
	NEIGH_CACHE_STAT_INC(tbl, allocs);
	n->table = tbl;
	atomic_set(&n->refcount, 1);
	// Not in any chain yet. neigh_destroy() insists on this mark, so dropping the entry on a
	// failure path works.
	n->unlinked = 1;
	return n;
}

}  // namespace

// Builds the entry before entering the exclusion, then links it or returns one that appeared
// meanwhile. Failures come back as ERR_PTR values, not null. Without want_ref the result is held
// by the table alone, so the caller must keep softirqs disabled while using it.
neighbour *__neigh_create(neigh_table *tbl, const void *key, net_device *dev, bool want_ref)
{
	neighbour *n = neigh_alloc(tbl, dev);
	if (!n)
		return ERR_PTR<neighbour>(-ENOBUFS);
	memcpy(n->key, key, static_cast<size_t>(tbl->key_length));
	n->dev = dev;
	dev_hold(dev);
	int err = tbl->construct ? tbl->construct(n) : 0;
	if (err >= 0 && dev->driver_ops && dev->driver_ops->neigh_construct_notify)
		err = dev->driver_ops->neigh_construct_notify(n);
	if (err >= 0 && n->params->setup_entry)
		err = n->params->setup_entry(n);
	if (err < 0) {
		neigh_drop_ref(n);
		return ERR_PTR<neighbour>(err);
	}
	// Backdated by twice the base time. Random reachable times stay below one and a half times the
	// base, so a new entry cannot pass as recently confirmed.
	n->confirmed_at = jiffies - (static_cast<unsigned long>(parm(n, NEIGH_VAR_BASE_REACHABLE_TIME)) << 1);

	local_bh_disable();
	neigh_bucket_table *nht = tbl->hash_table;
	// Grows when there are more entries than buckets, this one counted: with 8 buckets the ninth
	// entry makes it 16. The bucket is computed only after this, as the seeds have changed.
	if (static_cast<unsigned int>(atomic_read(&tbl->entry_count)) > (1u << nht->shift))
		nht = neigh_hash_grow(tbl, nht->shift + 1);
	u32 b = bucket_of(tbl, nht, n->key, dev);
	if (n->params->released) {
		local_bh_enable();
		neigh_drop_ref(n);
		return ERR_PTR<neighbour>(-EINVAL);
	}
	// Someone may have added the same key and device since the caller's lookup. The entry already
	// linked wins and the new one is dropped, so no duplicates arise.
	for (neighbour *other = nht->buckets[b]; other; other = other->next) {
		if (other->dev == dev && !memcmp(other->key, key, static_cast<size_t>(tbl->key_length))) {
			if (want_ref)
				neigh_clone(other);
			local_bh_enable();
			neigh_drop_ref(n);
			return other;
		}
	}
	n->unlinked = 0;
	if (want_ref)
		neigh_clone(n);
	n->next = nht->buckets[b];
	nht->buckets[b] = n;
	local_bh_enable();
	return n;
}

// Runs once the last reference is gone. It returns the device, the parameter block and the place
// in the count, and frees the memory after a grace period.
void neigh_destroy(neighbour *n)
{
	NEIGH_CACHE_STAT_INC(n->table, destroys);
	if (!n->unlinked) {
		printk(KERN_WARNING "neighbour: Destroying alive neighbour %p\n", static_cast<void *>(n));
		dump_stack();
		return;
	}
	// A pending timer holds a reference, so with none left it should not be found armed.
	if (del_timer(&n->state_timer))
		printk(KERN_WARNING "neighbour: Impossible event\n");
	local_bh_disable();
	neigh_purge_queue(n);
	local_bh_enable();
	net_device *dev = n->dev;
	if (dev->driver_ops && dev->driver_ops->neigh_destroy_notify)
		dev->driver_ops->neigh_destroy_notify(n);
	dev_put(dev);
	neigh_parms_put(n->params);
	atomic_dec(&n->table->entry_count);
	call_rcu(&n->deferred_free, neigh_destroy_rcu);
}

neighbour *neigh_event_ns(neigh_table *tbl, const u8 *lladdr, const void *key, net_device *dev)
{
	neighbour *n = neigh_lookup(tbl, key, dev);
	// An unknown sender gets an entry only if it gave its link address or the device uses none.
	// Creation errors become null, so callers need only one test.
	if (!n && (lladdr || !dev->addr_len)) {
		n = neigh_create(tbl, key, dev);
		if (IS_ERR(n))
			n = nullptr;
	}
	if (n)
		neigh_update(n, lladdr, NUD_STALE, NEIGH_UPD_OVERRIDE);
	return n;
}

// ---- The state machine ---------------------------------------------------------------------------

int __neigh_event_send(neighbour *n, skbuff *skb)
{
	// A return of 0 tells the caller to send the packet itself now; 1 means the packet was queued
	// or dropped here and must not be touched again.
	int rc = 0;
	bool immediate_probe = false;
	local_bh_disable();
	if (n->state & (NUD_CONNECTED | NUD_DELAY | NUD_PROBE))
		goto out_unlock;
	if (n->unlinked) {
		// A stale entry still has a usable address, so the packet may go out, but no timer is
		// started for an entry that has left the table.
		if (n->state & NUD_STALE)
			goto out_unlock;
		local_bh_enable();
		kfree_skb(skb);
		return 1;
	}
	if (!(n->state & (NUD_STALE | NUD_INCOMPLETE))) {
		// Unicast probes do not count here, since without a known address there is nobody to send
		// them to. With no other kind allowed, resolution fails at once.
		if (parm(n, NEIGH_VAR_MCAST_PROBES) + parm(n, NEIGH_VAR_APP_PROBES)) {
			// Counting starts as if the unicast probes were used up. With UCAST 3, APP 0 and MCAST
			// 3 the limit is 6, so the probes sent at counts 3, 4 and 5 are the only ones before
			// failure.
			atomic_set(&n->probe_count, parm(n, NEIGH_VAR_UCAST_PROBES));
			n->state = NUD_INCOMPLETE;
			n->updated_at = jiffies;
			unsigned long retrans = static_cast<unsigned long>(parm(n, NEIGH_VAR_RETRANS_TIME));
			neigh_add_timer(n, jiffies + (retrans > HZ / 2 ? retrans : HZ / 2));
			immediate_probe = true;
		} else {
			n->state = NUD_FAILED;
			n->updated_at = jiffies;
			local_bh_enable();
			kfree_skb(skb);
			return 1;
		}
	} else if (n->state & NUD_STALE) {
		// The packet is still sent to the old address, as rc stays 0. Probing starts only if no
		// confirmation comes within the delay.
		n->state = NUD_DELAY;
		n->updated_at = jiffies;
		neigh_add_timer(n, jiffies + static_cast<unsigned long>(parm(n, NEIGH_VAR_DELAY_PROBE_TIME)));
	}
	if (n->state == NUD_INCOMPLETE) {
		if (skb) {
			u32 limit = static_cast<u32>(parm(n, NEIGH_VAR_QUEUE_LEN_BYTES));
			// Makes room by dropping the oldest packets. With a limit of 1000 and three waiting
			// packets of 300, a new one of 400 pushes out one: 600 + 400 fits. If the queue runs
			// empty, the packet is accepted even if it alone exceeds the limit.
			while (n->pending_bytes + skb->true_size > limit) {
				skbuff *old = __skb_dequeue(&n->pending_queue);
				if (!old)
					break;
				n->pending_bytes -= old->true_size;
				kfree_skb(old);
				NEIGH_CACHE_STAT_INC(n->table, unresolved_discards);
			}
			// The packet will outlive the caller's context, so it needs a real reference on its
			// route.
			skb_dst_force(skb);
			__skb_queue_tail(&n->pending_queue, skb);
			n->pending_bytes += skb->true_size;
		}
		rc = 1;
	}
out_unlock:
	// Probing waits until the packet is queued, because neigh_probe() hands a copy of the newest
	// waiting packet to the solicitation.
	if (immediate_probe) {
		neigh_probe(n);  // ends the exclusion
		return rc;
	}
	local_bh_enable();
	return rc;
}

// Gives a failed entry one more round. The count is set to the limit, so unless an answer comes
// within the retransmit time the timer fails it again. No probe is sent here, and the caller must
// have softirqs disabled.
void __neigh_set_probe_once(neighbour *n)
{
	if (n->unlinked)
		return;
	n->updated_at = jiffies;
	if (!(n->state & NUD_FAILED))
		return;
	// Stored before max_probes() is called, which picks the multicast limit by state.
	n->state = NUD_INCOMPLETE;
	atomic_set(&n->probe_count, max_probes(n));
	neigh_add_timer(n, jiffies + static_cast<unsigned long>(parm(n, NEIGH_VAR_RETRANS_TIME)));
}

namespace {

void neigh_update_hhs(neighbour *n)
{
	const header_ops *hops = n->dev->header_ops;
	// With no header cached yet there is nothing to refresh; neigh_hh_init() will build it from
	// the current address.
	if (!hops || !hops->cache_update || !n->header_cache.hh_len)
		return;
	local_bh_disable();
	write_seqcount_begin(&n->header_cache.hh_lock);
	hops->cache_update(&n->header_cache, n->dev, n->link_addr);
	write_seqcount_end(&n->header_cache.hh_lock);
	local_bh_enable();
}

}  // namespace

// Applies a new state and link address, from the protocol or from an administrator. Returns 0 when
// accepted or when a differing address is deliberately ignored, -EPERM for a protected or unlinked
// entry, and -EINVAL when a valid state is asked for with no address known.
int neigh_update(neighbour *n, const u8 *lladdr, u8 new_state, u32 flags)
{
	int err = -EPERM;
	bool notify = false;
	bool update_isrouter = flags & NEIGH_UPD_OVERRIDE_ROUTER;
	net_device *dev = n->dev;
	local_bh_disable();
	u8 old = n->state;
	if (!(flags & NEIGH_UPD_ADMIN) && (old & (NUD_NOARP | NUD_PERMANENT)))
		goto out;
	if (n->unlinked)
		goto out;

	// The entry loses its validity and no address is considered. The timer is stopped while
	// n->state still holds the old state, which neigh_del_timer() relies on.
	if (!(new_state & NUD_VALID)) {
		neigh_del_timer(n);
		if (old & NUD_CONNECTED)
			neigh_suspect(n);
		n->state = new_state;
		err = 0;
		notify = old & NUD_VALID;
		if ((old & (NUD_INCOMPLETE | NUD_PROBE)) && (new_state & NUD_FAILED)) {
			neigh_invalidate(n);
			notify = true;
		}
		goto out;
	}

	// From here on, lladdr pointing at n->link_addr itself means the address is unchanged. The
	// later tests compare pointers, so an equal address in the caller's buffer must be replaced by
	// that pointer.
	if (!dev->addr_len) {
		lladdr = n->link_addr;
	} else if (lladdr) {
		if ((old & NUD_VALID) && !memcmp(lladdr, n->link_addr, dev->addr_len))
			lladdr = n->link_addr;
	} else {
		err = -EINVAL;
		if (!(old & NUD_VALID))
			goto out;
		lladdr = n->link_addr;
	}

	if (new_state & NUD_CONNECTED)
		n->confirmed_at = jiffies;
	n->updated_at = jiffies;

	err = 0;
	if (old & NUD_VALID) {
		// A different address without the override flag does not replace a valid one. With the
		// weak flag a connected entry keeps its address but turns stale, so it will be verified on
		// next use; otherwise the report is ignored, router flag included.
		if (lladdr != n->link_addr && !(flags & NEIGH_UPD_OVERRIDE)) {
			update_isrouter = false;
			if ((flags & NEIGH_UPD_WEAK_OVERRIDE) && (old & NUD_CONNECTED)) {
				lladdr = n->link_addr;
				new_state = NUD_STALE;
			} else {
				goto out;
			}
		} else if (lladdr == n->link_addr && new_state == NUD_STALE &&
			   ((flags & NEIGH_UPD_WEAK_OVERRIDE) || (old & NUD_CONNECTED))) {
			// A mere hint that repeats the known address does not downgrade the entry.
			new_state = old;
		}
	}

	if (new_state != old) {
		// Again before the new state is stored. A reachable entry is timed for its reachable time;
		// other timed states get a timer that is due at once.
		neigh_del_timer(n);
		if (new_state & NUD_IN_TIMER)
			neigh_add_timer(n, jiffies + (new_state & NUD_REACHABLE ? n->params->reachable_time : 0));
		n->state = new_state;
		notify = true;
	}
	if (lladdr != n->link_addr) {
		// Readers copying the address retry if they overlap this write, so none ends up with half
		// of each address.
		write_seqcount_begin(&n->link_addr_seq);
		memcpy(n->link_addr, lladdr, dev->addr_len);
		write_seqcount_end(&n->link_addr_seq);
		neigh_update_hhs(n);
		// A new address that nobody has confirmed must not profit from the confirmation of the old
		// one.
		if (!(new_state & NUD_CONNECTED))
			n->confirmed_at = jiffies - (static_cast<unsigned long>(parm(n, NEIGH_VAR_BASE_REACHABLE_TIME)) << 1);
		notify = true;
	}
	if (new_state == old)
		goto out;
	if (new_state & NUD_CONNECTED)
		neigh_connect(n);
	else
		neigh_suspect(n);
	// The entry has just become usable, so the waiting packets are sent. Softirqs are enabled for
	// each send, hence the state is tested again on every turn; if validity is lost midway, the
	// rest is purged.
	if (!(old & NUD_VALID)) {
		skbuff *skb;
		while ((n->state & NUD_VALID) && (skb = __skb_dequeue(&n->pending_queue))) {
			n->pending_bytes -= skb->true_size;
			neighbour *n1 = n, *held = nullptr;
			local_bh_enable();
			dst_cache_entry *dst = skb_dst(skb);
			// The packet's route may by now lead to another neighbour, which is then used in place
			// of n. The reference that find_neighbour returned is dropped after the send.
			if (dst && dst->ops && dst->ops->find_neighbour) {
				neighbour *found = dst->ops->find_neighbour(dst, skb, nullptr);
				if (found && !IS_ERR(found))
					n1 = held = found;
			}
			n1->output(n1, skb);
			if (held)
				neigh_drop_ref(held);
			local_bh_disable();
		}
		neigh_purge_queue(n);
	}
out:
	if (update_isrouter && err == 0) {
		if (flags & NEIGH_UPD_IS_ROUTER)
			n->entry_flags |= NEIGH_FLAG_ROUTER;
		else
			n->entry_flags &= static_cast<u8>(~NEIGH_FLAG_ROUTER);
	}
	local_bh_enable();
	if (notify) {
		call_netevent_notifiers(NETEVENT_NEIGH_UPDATE, n);
		neigh_notify(n, RTM_NEWNEIGH, 0);
	}
	return err;
}

// Forgets the device's entries after its own address changed. Unlike neigh_ifdown(), it leaves
// proxy entries and delayed requests alone.
void neigh_changeaddr(neigh_table *tbl, net_device *dev)
{
	local_bh_disable();
	neigh_flush_dev(tbl, dev);
	local_bh_enable();
}

int neigh_ifdown(neigh_table *tbl, net_device *dev)
{
	local_bh_disable();
	neigh_flush_dev(tbl, dev);
	pneigh_ifdown(tbl, dev);
	local_bh_enable();
	// The timer is stopped before the purge so its handler cannot be walking the queue. The purge
	// covers all delayed requests of the table, not only those of dev.
	del_timer_sync(&tbl->proxy_delay_timer);
	pneigh_queue_purge(&tbl->proxy_pending);
	return 0;
}

// ---- Output ------------------------------------------------------------------------------------

int neigh_resolve_output(neighbour *n, skbuff *skb)
{
	// Nonzero means the packet is waiting or was dropped, so it no longer belongs to this
	// function; the result is 0 in both cases.
	if (neigh_event_send(n, skb))
		return 0;
	const header_ops *hops = n->dev->header_ops;
	if (hops && hops->cache && !n->header_cache.hh_len)
		neigh_hh_init(n);
	return neigh_build_and_send(n, skb);
}

int neigh_connected_output(neighbour *n, skbuff *skb) { return neigh_build_and_send(n, skb); }

int neigh_direct_output(neighbour *, skbuff *skb) { return dev_queue_xmit_sk(nullptr, skb); }

// For table numbers addr is a protocol address to resolve; for NEIGH_LINK_TABLE it is the link
// address itself. On the -EAFNOSUPPORT returns the packet still belongs to the caller; the other
// paths consume it.
int neigh_xmit(int index, net_device *dev, const void *addr, skbuff *skb)
{
	if (index >= 0 && index < NEIGH_NR_TABLES) {
		neigh_table *tbl = neigh_table_slots[index];
		if (!tbl)
			return -EAFNOSUPPORT;
		// Softirqs stay off from lookup to output, because the entry is used without a reference
		// of its own.
		local_bh_disable();
		neighbour *n = neigh_lookup(tbl, addr, dev);
		if (n)
			neigh_drop_ref(n);  // the table still holds it while softirqs stay off
		else
			n = __neigh_create(tbl, addr, dev, false);
		if (IS_ERR(n)) {
			local_bh_enable();
			kfree_skb(skb);
			return static_cast<int>(PTR_ERR(n));
		}
		int err = n->output(n, skb);
		local_bh_enable();
		return err;
	}
	if (index != NEIGH_LINK_TABLE)
		return -EAFNOSUPPORT;
	int err = dev->header_ops && dev->header_ops->create
			  ? dev->header_ops->create(skb, dev, net_to_host16(skb->protocol), addr, nullptr, skb->len)
			  : 0;
	if (err < 0) {
		kfree_skb(skb);
		return err;
	}
	return dev_queue_xmit_sk(nullptr, skb);
}

// Copies a consistent link address, retrying if an update overlaps. The buffer must have room for
// dev->addr_len bytes.
void neigh_ha_snapshot(u8 *dst, const neighbour *n, const net_device *dev)
{
	unsigned int seq;
	do {
		seq = read_seqcount_begin(&n->link_addr_seq);
		memcpy(dst, n->link_addr, dev->addr_len);
	} while (read_seqcount_retry(&n->link_addr_seq, seq));
}

// ---- Walking -------------------------------------------------------------------------------------

void neigh_for_each(neigh_table *tbl, void (*cb)(neighbour *, void *), void *cookie)
{
	// The callback runs with softirqs disabled, so it must not sleep, and it must not unlink the
	// entry it is given, whose next pointer is read afterwards.
	local_bh_disable();
	neigh_bucket_table *nht = tbl->hash_table;
	for (unsigned int i = 0; i < (1u << nht->shift); i++)
		for (neighbour *n = nht->buckets[i]; n; n = n->next)
			cb(n, cookie);
	local_bh_enable();
}

// Removes each entry for which the callback returns nonzero. The caller disables softirqs, unlike
// with neigh_for_each().
void __neigh_for_each_release(neigh_table *tbl, int (*cb)(neighbour *))
{
	neigh_bucket_table *nht = tbl->hash_table;
	for (unsigned int i = 0; i < (1u << nht->shift); i++) {
		neighbour **np = &nht->buckets[i];
		while (neighbour *n = *np) {
			if (cb(n)) {
				*np = n->next;
				n->unlinked = 1;
				neigh_cleanup_and_release(n);
				continue;
			}
			np = &n->next;
		}
	}
}

// ---- The /proc iterator --------------------------------------------------------------------------

namespace {

neighbour *neigh_skip(neigh_seq_state *state, neighbour *n)
{
	// Passes over entries that hold no resolved address, if the reader asked for that. The result
	// may be null at the end of a chain.
	if (state->flags & NEIGH_SEQ_SKIP_NOARP)
		while (n && (n->state == NUD_NONE || n->state == NUD_NOARP))
			n = n->next;
	return n;
}

neighbour *neigh_first(neigh_seq_state *state)
{
	neigh_bucket_table *nht = state->nht;
	for (state->bucket = 0; state->bucket < (1u << nht->shift); state->bucket++) {
		neighbour *n = neigh_skip(state, nht->buckets[state->bucket]);
		if (n)
			return n;
	}
	return nullptr;
}

// Continues from state->bucket, which must be the bucket that holds n.
neighbour *neigh_next(neigh_seq_state *state, neighbour *n)
{
	n = neigh_skip(state, n->next);
	while (!n && ++state->bucket < (1u << state->nht->shift))
		n = neigh_skip(state, state->nht->buckets[state->bucket]);
	return n;
}

pneigh_proxy_entry *pneigh_first(neigh_seq_state *state)
{
	// Tells neigh_seq_next() that the elements are now proxy entries; without it they would be
	// cast to the wrong type.
	state->flags |= NEIGH_SEQ_IS_PNEIGH;
	for (state->bucket = 0; state->bucket <= PNEIGH_HASHMASK; state->bucket++)
		if (state->tbl->proxy_buckets[state->bucket])
			return state->tbl->proxy_buckets[state->bucket];
	return nullptr;
}

pneigh_proxy_entry *pneigh_next(neigh_seq_state *state, pneigh_proxy_entry *pn)
{
	pn = pn->next;
	while (!pn && ++state->bucket <= PNEIGH_HASHMASK)
		pn = state->tbl->proxy_buckets[state->bucket];
	return pn;
}

void *neigh_get_idx_any(neigh_seq_state *state, loff_t pos)
{
	void *v = neigh_first(state);
	if (v) {
		// With two entries, position 0 and 1 are those entries; position 2 runs off the end with
		// pos at 0 and so lands on the first proxy.
		while (pos && v) {
			v = neigh_next(state, static_cast<neighbour *>(v));
			pos--;
		}
		if (v)
			return v;
	} else {
		// Positions count entries first; with none, proxies from 0.
	}
	if (state->flags & NEIGH_SEQ_NEIGH_ONLY)
		return nullptr;
	for (v = pneigh_first(state); v && pos; pos--)
		v = pneigh_next(state, static_cast<pneigh_proxy_entry *>(v));
	return v;
}

}  // namespace

// Disables softirqs until neigh_seq_stop(), so the bucket table kept in state->nht cannot be
// replaced during one pass. The flag for proxies is cleared, as each pass finds its place anew.
void *neigh_seq_start(seq_file *seq, loff_t *pos, neigh_table *tbl, unsigned int flags)
{
	auto *state = static_cast<neigh_seq_state *>(seq->private_data);
	state->tbl = tbl;
	state->bucket = 0;
	state->flags = flags & ~NEIGH_SEQ_IS_PNEIGH;
	local_bh_disable();
	state->nht = tbl->hash_table;
	if (!*pos)
		return SEQ_START_TOKEN;
	// Position 0 is the heading, so entries are numbered from 1.
	return neigh_get_idx_any(state, *pos - 1);
}

void *neigh_seq_next(seq_file *seq, void *v, loff_t *pos)
{
	auto *state = static_cast<neigh_seq_state *>(seq->private_data);
	void *rc;
	if (v == SEQ_START_TOKEN) {
		rc = neigh_first(state);
	} else if (!(state->flags & NEIGH_SEQ_IS_PNEIGH)) {
		rc = neigh_next(state, static_cast<neighbour *>(v));
		if (!rc && !(state->flags & NEIGH_SEQ_NEIGH_ONLY))
			rc = pneigh_first(state);
	} else {
		rc = pneigh_next(state, static_cast<pneigh_proxy_entry *>(v));
	}
	++*pos;
	return rc;
}

// Balances the disable in neigh_seq_start(), and therefore must run even when start found nothing.
void neigh_seq_stop(seq_file *, void *) { local_bh_enable(); }

// ---- Proxy entries ---------------------------------------------------------------------------

namespace {

// Hashes the last four bytes of the key, which must be at least that long. The folding makes the
// low four bits the XOR of all eight hex digits: 0x12345678 ends in 8.
u32 pneigh_hash(const void *key, int key_len)
{
	u32 h;
	memcpy(&h, static_cast<const u8 *>(key) + key_len - 4, 4);
	h ^= h >> 16;
	h ^= h >> 8;
	h ^= h >> 4;
	return h & PNEIGH_HASHMASK;
}

pneigh_proxy_entry *pneigh_walk(neigh_table *tbl, const void *key, net_device *dev, u32 h)
{
	// An entry bound to no device matches every device. The newest match comes first, as insertion
	// is at the head.
	for (pneigh_proxy_entry *pn = tbl->proxy_buckets[h]; pn; pn = pn->next)
		if (!memcmp(pn->key, key, static_cast<size_t>(tbl->key_length)) && (!pn->dev || pn->dev == dev))
			return pn;
	return nullptr;
}

}  // namespace

pneigh_proxy_entry *__pneigh_lookup(neigh_table *tbl, net *, const void *key, net_device *dev)
{
	return pneigh_walk(tbl, key, dev, pneigh_hash(key, tbl->key_length));
}

// The result carries no reference. Creating may sleep and needs RTNL, which also keeps a second
// creator from adding the same key between the search and the insertion.
pneigh_proxy_entry *pneigh_lookup(neigh_table *tbl, net *, const void *key, net_device *dev, int create)
{
	int key_len = tbl->key_length;
	u32 h = pneigh_hash(key, key_len);
	local_bh_disable();
	pneigh_proxy_entry *pn = pneigh_walk(tbl, key, dev, h);
	local_bh_enable();
	if (pn || !create)
		return pn;
	if (!rtnl_is_locked())
		rtnl_assert_failed(QUARN_NET_FILE, 588);
	pn = static_cast<pneigh_proxy_entry *>(kmalloc(sizeof(pneigh_proxy_entry) + static_cast<size_t>(key_len), GFP_KERNEL));
	if (!pn)
		return nullptr;
	pn->proxy_flags = 0;
	memcpy(pn->key, key, static_cast<size_t>(key_len));
	pn->dev = dev;
	if (dev)
		dev_hold(dev);
	// A nonzero answer refuses the entry; it was never linked, so only the device reference and
	// memory are returned.
	if (tbl->proxy_construct && tbl->proxy_construct(pn)) {
		if (dev)
			dev_put(dev);
		kfree(pn);
		return nullptr;
	}
	local_bh_disable();
	pn->next = tbl->proxy_buckets[h];
	tbl->proxy_buckets[h] = pn;
	local_bh_enable();
	return pn;
}

int pneigh_remove_proxy_entry(neigh_table *tbl, net *, const void *key, net_device *dev)
{
	u32 h = pneigh_hash(key, tbl->key_length);
	local_bh_disable();
	for (pneigh_proxy_entry **np = &tbl->proxy_buckets[h]; *np; np = &(*np)->next) {
		pneigh_proxy_entry *pn = *np;
		// The device must match exactly, unlike in pneigh_walk(): a null dev removes only the
		// entry bound to no device.
		if (!memcmp(pn->key, key, static_cast<size_t>(tbl->key_length)) && pn->dev == dev) {
			*np = pn->next;
			local_bh_enable();
			pneigh_free(tbl, pn);
			return 0;
		}
	}
	local_bh_enable();
	return -ENOENT;
}

namespace {

inline neigh_proxy_cb *proxy_cb(skbuff *skb) { return reinterpret_cast<neigh_proxy_cb *>(skb->control_block); }

}  // namespace

// Handles the requests that are due and rearms for the earliest remaining one. With requests due 2
// ticks ago, in 30 and in 10, the first is processed and the timer is set 10 ahead. With none left
// it stays idle.
void neigh_proxy_timer(unsigned long data)
{
	auto *tbl = reinterpret_cast<neigh_table *>(data);
	long sched_next = 0;
	unsigned long now = jiffies;
	local_bh_disable();
	skbuff *skb = skb_peek(&tbl->proxy_pending);
	while (skb && skb != reinterpret_cast<skbuff *>(&tbl->proxy_pending)) {
		skbuff *next = skb->next;
		long tdif = static_cast<long>(proxy_cb(skb)->proxy_due - now);
		if (tdif <= 0) {
			// Saved because the packet is gone after processing, while the reference from
			// pneigh_enqueue() still has to be returned.
			net_device *dev = skb->dev;
			__skb_unlink(skb, &tbl->proxy_pending);
			if (tbl->proxy_process && netif_running(dev))
				tbl->proxy_process(skb);
			else
				kfree_skb(skb);
			dev_put(dev);
		} else if (!sched_next || tdif < sched_next) {
			sched_next = tdif;
		}
		skb = next;
	}
	del_timer(&tbl->proxy_delay_timer);
	if (sched_next)
		mod_timer(&tbl->proxy_delay_timer, jiffies + static_cast<unsigned long>(sched_next));
	local_bh_enable();
}

// A proxy_delay of 0 means no delay: the request is due at once.
void pneigh_enqueue(neigh_table *tbl, neigh_parms *p, skbuff *skb)
{
	unsigned long now = jiffies;
	unsigned long delay = static_cast<unsigned long>(neigh_parm_value(p, NEIGH_VAR_PROXY_DELAY));
	unsigned long sched_next = now + (delay ? prandom_u32() % delay : 0);
	// The test is "more than", so a limit of 64 lets a 65th request wait and drops the next.
	if (tbl->proxy_pending.qlen > static_cast<u32>(neigh_parm_value(p, NEIGH_VAR_PROXY_QLEN))) {
		kfree_skb(skb);
		return;
	}
	proxy_cb(skb)->proxy_due = sched_next;
	proxy_cb(skb)->proxy_marks = NEIGH_CB_LOCALLY_ENQUEUED;
	local_bh_disable();
	// One timer serves the whole queue, so the earlier time wins: if it was set for 105 and this
	// request is due at 130, it stays at 105.
	if (del_timer(&tbl->proxy_delay_timer) && time_before(tbl->proxy_delay_timer.expires, sched_next))
		sched_next = tbl->proxy_delay_timer.expires;
	skb_dst_drop(skb);
	// Keeps the device until neigh_proxy_timer() or pneigh_queue_purge() takes the packet off the
	// queue.
	dev_hold(skb->dev);
	__skb_queue_tail(&tbl->proxy_pending, skb);
	mod_timer(&tbl->proxy_delay_timer, sched_next);
	local_bh_enable();
}

}  // namespace quarn
