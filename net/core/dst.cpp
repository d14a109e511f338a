// The destination cache: allocation of route entries for their owners,
// reference dropping, freeing at once, after a grace period or by parking,
// the collector of parked entries with its back-off, copy-on-write
// metrics, and the device listener that takes parked entries off a
// departing device.
#include "atomic_rmw.h"
#include "net/dst.h"

#include "errno.h"
#include "interrupt.h"
#include "mutex.h"
#include "net/netdevice.h"
#include "net_namespace.h"
#include "notifier.h"
#include "sched.h"
#include "skbuff.h"
#include "slab.h"
#include "timer.h"
#include "workqueue.h"

namespace quarn {

// dst_alloc points the metrics word of a new entry here, tagged DST_METRICS_READ_ONLY. The flags
// share the word with the address, so the alignment must stay: it keeps the two lowest address
// bits zero.
alignas(4) const u32 dst_shared_metrics[DST_METRICS_MAX] = {};

namespace {

constexpr unsigned long DST_GC_MIN = 25;     // 0.1 s
constexpr unsigned long DST_GC_INC = 125;    // 0.5 s
constexpr unsigned long DST_GC_MAX = 30000;  // 120 s

// Serialises the collector and the device listener, which both walk dst_long_lived_list.
// dst_garbage.pending is changed with bottom halves disabled instead, because __dst_free also runs
// from an RCU callback, which must not sleep on a mutex.
DEFINE_MUTEX(dst_collector_mutex);

delayed_work *collector_work()
{
	// A null handler means the work has not been set up. Setting it up again while queued would
	// wipe its timer and queue state.
	delayed_work *work = &dst_garbage.collector_work;
	if (!work->work.func)
		INIT_DELAYED_WORK(work, dst_collect_garbage);
	return work;
}

void dst_mark_dead(dst_cache_entry *dst)
{
	// While the device is up the old handlers stay, so holders of a reference can still pass
	// packets through the dead entry.
	if (!dst->dev || !(dst->dev->flags & IFF_UP)) {
		dst->input = dst_discard_input;
		dst->output = dst_discard_sk;
	}
	dst->obsolete_state = DST_OBSOLETE_DEAD;
}

void dst_count(dst_family_ops *ops, int delta)
{
	local_bh_disable();
	ops->entry_count += delta;
	local_bh_enable();
}

void dst_destroy_after_grace(rcu_head *head)
{
	// The entry is gone after dst_destroy. What may come back is a DST_NOHASH child that others
	// still reference, and that one is parked for the collector.
	auto *dst = container_of(head, &dst_cache_entry::deferred_free);
	dst = dst_destroy(dst);
	if (dst)
		__dst_free(dst);
}

// Walks list, freeing the unreferenced entries and keeping the others
// behind *tail; children freed parents leave behind join the walk.
void dst_collect_list(dst_cache_entry *list, dst_cache_entry ***tail, unsigned int *delayed, unsigned int *freed)
{
	while (list) {
		cond_resched();
		dst_cache_entry *dst = list;
		// The link is read first, since the entry may be freed or relinked below.
		list = dst->next;
		if (atomic_read(&dst->refcount)) {
			dst->next = nullptr;
			**tail = dst;
			*tail = &dst->next;
			++*delayed;
			continue;
		}
		++*freed;
		dst_cache_entry *child = dst_destroy(dst);
		// A positive state means the child was already marked dead and may sit on a list, where
		// linking it twice would corrupt both chains. Otherwise it joins the front of the walk,
		// and its reference count is tested in the next round.
		if (child && child->obsolete_state <= 0) {
			dst_mark_dead(child);
			child->next = list;
			list = child;
		}
	}
}

void dst_move_off_device(dst_cache_entry *dst, net_device *dev, bool unregistering)
{
	// The family's hook runs before the device test, so it also sees entries whose own dev is a
	// different device.
	if (dst->ops->device_down)
		dst->ops->device_down(dst, dev, unregistering);
	if (dst->dev != dev)
		return;
	if (!unregistering) {
		dst->input = dst_discard_input;
		dst->output = dst_discard_sk;
		return;
	}
	// A parked entry can outlive the device, so its reference moves to the namespace's loopback
	// device. Keeping it would hold up the unregistering until the last user lets go.
	net_device *lo = dev_net(dev)->loopback_dev;
	dst->dev = lo;
	if (lo)
		dev_hold(lo);
	dev_put(dev);
}

notifier_entry dst_device_listener = {dst_netdev_event, nullptr, -10};

}  // namespace

dst_garbage_state dst_garbage = {nullptr, DST_GC_MAX, 0, {}};
dst_cache_entry *dst_long_lived_list;

dst_cache_entry *dst_alloc(dst_family_ops *ops, net_device *dev, int initial_ref, s16 initial_obsolete, u16 flags)
{
	// The family's collector is asked only above the threshold, and a nonzero answer refuses the
	// allocation. With gc_thresh 1024, a count of 1024 still passes and 1025 triggers it.
	if (ops->collect_garbage && static_cast<u64>(ops->entry_count) > ops->gc_thresh && ops->collect_garbage(ops))
		return nullptr;
	// The memory is not zeroed, so a field that is read before its first write has to be set
	// below.
	auto *dst = static_cast<dst_cache_entry *>(kmem_cache_alloc(ops->entry_cache, GFP_ATOMIC));
	if (!dst)
		return nullptr;
	dst->child = nullptr;
	dst->dev = dev;
	if (dev)
		dev_hold(dev);
	dst->ops = ops;
	dst->metrics = reinterpret_cast<unsigned long>(dst_shared_metrics) | DST_METRICS_READ_ONLY;
	dst->expires = 0;
	dst->path = dst;
	dst->from = nullptr;
	dst->input = dst_discard_input;
	dst->output = dst_discard_sk;
	dst->flags = flags;
	dst->confirm_pending = 0;
	dst->error = 0;
	dst->obsolete_state = initial_obsolete;
	dst->extra_headroom = 0;
	dst->extra_tailroom = 0;
	atomic_set(&dst->refcount, initial_ref);
	dst->use_count = 0;
	dst->last_use = jiffies;
	dst->next = nullptr;
	if (!(flags & DST_NOCOUNT))
		dst_count(ops, 1);
	return dst;
}

dst_cache_entry *dst_clone(dst_cache_entry *dst)
{
	if (dst)
		atomic_inc(&dst->refcount);
	return dst;
}

void dst_release(dst_cache_entry *dst)
{
	if (!dst)
		return;
	// The flags are read before the count drops, because afterwards another holder may free the
	// entry.
	unsigned short flags = dst->flags;
	if (!atomic_dec_return(&dst->refcount) && (flags & DST_NOCACHE))
		call_rcu_sched(&dst->deferred_free, dst_destroy_after_grace);
}

// Frees dst, then drops the reference it held on its child and goes on down the chain while
// DST_NOHASH children reach zero. Returns a DST_NOHASH child that is still in use, which the
// caller must park, or null.
dst_cache_entry *dst_destroy(dst_cache_entry *dst)
{
	for (;;) {
		dst_cache_entry *child = dst->child;
		const dst_family_ops *ops = dst->ops;
		if (!(dst->flags & DST_NOCOUNT))
			dst_count(const_cast<dst_family_ops *>(ops), -1);
		if (ops->destroy)
			ops->destroy(dst);
		if (dst->dev)
			dev_put(dst->dev);
		kmem_cache_free(ops->entry_cache, dst);
		if (!child)
			return nullptr;
		bool nohash = child->flags & DST_NOHASH;
		if (atomic_dec_return(&child->refcount) == 0 && nohash) {
			dst = child;
			continue;
		}
		return nohash ? child : nullptr;
	}
}

void __dst_free(dst_cache_entry *dst)
{
	local_bh_disable();
	dst_mark_dead(dst);
	dst->next = dst_garbage.pending;
	dst_garbage.pending = dst;
	// A step above DST_GC_INC means the collector is idle or has backed off, so it is pulled
	// forward to 25 ticks. At the smallest step it is already due soon.
	if (dst_garbage.backoff_step > DST_GC_INC) {
		dst_garbage.backoff_step = DST_GC_INC;
		dst_garbage.next_delay = DST_GC_MIN;
		mod_delayed_work(system_wq, collector_work(), DST_GC_MIN);
	}
	local_bh_enable();
}

void dst_collect_garbage(work_struct *)
{
	mutex_lock(&dst_collector_mutex);
	unsigned int delayed = 0, freed = 0;
	dst_cache_entry *kept = nullptr, **tail = &kept;
	dst_collect_list(dst_long_lived_list, &tail, &delayed, &freed);
	// The walk can yield the processor, and more entries may be parked meanwhile, so the pending
	// list is taken again until it is found empty.
	for (;;) {
		local_bh_disable();
		dst_cache_entry *pending = dst_garbage.pending;
		dst_garbage.pending = nullptr;
		local_bh_enable();
		if (!pending)
			break;
		dst_collect_list(pending, &tail, &delayed, &freed);
	}
	dst_long_lived_list = kept;
	local_bh_disable();
	if (!kept) {
		// No work is queued now. The large step makes the next __dst_free see a value above
		// DST_GC_INC and start the collector again.
		dst_garbage.backoff_step = DST_GC_MAX;
	} else {
		// When at most a tenth as many were freed as kept, the delay grows by a growing step: 25,
		// 150, 400, 775 ticks and so on up to DST_GC_MAX.
		if (freed <= delayed / 10) {
			dst_garbage.next_delay += dst_garbage.backoff_step;
			if (dst_garbage.next_delay > DST_GC_MAX)
				dst_garbage.next_delay = DST_GC_MAX;
			dst_garbage.backoff_step += DST_GC_INC;
		} else {
			dst_garbage.backoff_step = DST_GC_INC;
			dst_garbage.next_delay = DST_GC_MIN;
		}
		unsigned long delay = dst_garbage.next_delay;
		queue_delayed_work(system_wq, collector_work(), delay > 4 * HZ ? round_jiffies_relative(delay) : delay);
	}
	local_bh_enable();
	mutex_unlock(&dst_collector_mutex);
}

int dst_netdev_event(notifier_entry *, unsigned long event, void *ptr)
{
	if (event != netdev_event_down && event != netdev_event_unregister_final)
		return NOTIFY_DONE;
	net_device *dev = netdev_notifier_info_to_dev(ptr);
	bool unregistering = event != netdev_event_down;
	mutex_lock(&dst_collector_mutex);
	dst_cache_entry **tail = &dst_long_lived_list;
	for (; *tail; tail = &(*tail)->next)
		dst_move_off_device(*tail, dev, unregistering);
	// The walk left tail at the end of the long-lived list, so the pending entries are appended
	// there and then treated in the same way.
	local_bh_disable();
	*tail = dst_garbage.pending;
	dst_garbage.pending = nullptr;
	local_bh_enable();
	for (dst_cache_entry *dst = *tail; dst; dst = dst->next)
		dst_move_off_device(dst, dev, unregistering);
	mutex_unlock(&dst_collector_mutex);
	return NOTIFY_DONE;
}

int dst_discard_sk(sock *, skbuff *skb)
{
	kfree_skb(skb);
	return 0;
}

int dst_discard_input(skbuff *skb)
{
	kfree_skb(skb);
	return 0;
}

u32 *dst_cow_metrics_generic(dst_cache_entry *dst, unsigned long old)
{
	auto *copy = static_cast<u32 *>(kmalloc(sizeof(u32) * DST_METRICS_MAX, GFP_ATOMIC));
	if (!copy)
		return nullptr;
	const u32 *from = reinterpret_cast<const u32 *>(old & ~DST_METRICS_FLAGS);
	for (unsigned int i = 0; i < DST_METRICS_MAX; i++)
		copy[i] = from[i];
	unsigned long expected = old;
	unsigned long fresh = reinterpret_cast<unsigned long>(copy);
	if (rmw_compare_exchange(&dst->metrics, &expected, fresh, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED))
		return copy;
	kfree(copy);
	// Another writer replaced the word first, and expected now holds its value. If that is
	// writable it is used in place of the discarded copy; a read-only one yields null.
	if (expected & DST_METRICS_READ_ONLY)
		return nullptr;
	return reinterpret_cast<u32 *>(expected & ~DST_METRICS_FLAGS);
}

void __dst_destroy_metrics_generic(dst_cache_entry *dst, unsigned long old)
{
	unsigned long expected = old;
	unsigned long shared = reinterpret_cast<unsigned long>(dst_shared_metrics) | DST_METRICS_READ_ONLY;
	// The old block is freed only by the caller that swaps it out, so two racing calls cannot free
	// it twice.
	if (rmw_compare_exchange(&dst->metrics, &expected, shared, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED))
		kfree(reinterpret_cast<void *>(old & ~DST_METRICS_FLAGS));
}

void dst_register_notifier() { register_netdevice_notifier(&dst_device_listener); }

net_device *dst_device(const dst_cache_entry *dst) { return dst->dev; }
unsigned int dst_header_len(const dst_cache_entry *dst) { return dst->extra_headroom; }

dst_cache_entry *dst_check(dst_cache_entry *dst, unsigned int cookie)
{
	if (dst->obsolete_state)
		dst = dst->ops->revalidate ? dst->ops->revalidate(dst, cookie) : nullptr;
	return dst;
}

bool dst_hold_safe(dst_cache_entry *dst)
{
	if (!(dst->flags & DST_NOCACHE)) {
		atomic_inc(&dst->refcount);
		return true;
	}
	// A DST_NOCACHE entry at zero is already on its way to being freed, so the count is raised
	// only from a nonzero value. A failed exchange retries with the value it saw.
	for (int old = atomic_read(&dst->refcount); old;) {
		int seen = atomic_cmpxchg(&dst->refcount, old, old + 1);
		if (seen == old)
			return true;
		old = seen;
	}
	return false;
}

void dst_cache_counts(const dst_cache_entry *dst, u32 *refcount, unsigned long *last_use, u32 *use_count)
{
	*refcount = static_cast<u32>(atomic_read(&dst->refcount));
	*last_use = dst->last_use;
	*use_count = static_cast<u32>(dst->use_count);
}

}  // namespace quarn
