// The scheduler core: the built-in "noop" and "noqueue" objects, records
// and their life cycle, finding one by handle among a device's, the run
// loop with its requeue slot, the default disciplines of a device coming
// up and their deactivation when it goes down, grafting, the transmit watchdog, the carrier entry points of the
// drivers and the rate precomputation of shaping disciplines.
//
// On one processor without preemption a qdisc's root lock is the
// disabling of bottom halves; a queue's transmit lock is its owner field
// (0 while held, -1 free), and freezing a queue keeps the driver call out.
#define QUARN_NET_FILE "net/sched/sch_generic.cpp"

#include "net/sch_generic.h"

#include "div64.h"
#include "err.h"
#include "errno.h"
#include "interrupt.h"
#include "jiffies.h"
#include "module.h"
#include "net/if_vlan.h"
#include "net/netdevice.h"
#include "net/rtnetlink.h"
#include "net/utils.h"
#include "percpu.h"
#include "printk.h"
#include "sched.h"
#include "slab.h"
#include "timer.h"

namespace quarn {

// The link watch's (it turns carrier changes into activation).
void linkwatch_fire_event(net_device *dev);

namespace {

constexpr int CPU = 0;	// the one processor

// The static queue of a built-in object: no device, the object active
// and sleeping.
constexpr netdev_tx_queue builtin_queue(qdisc *q)
{
	netdev_tx_queue txq = {};
	txq.qdisc = q;
	txq.standby_qdisc = q;
	txq.tx_lock_owner = -1;
	return txq;
}

// self is the address of the object being initialised; its list can thus point to itself, making a
// valid empty list without run-time setup.
constexpr qdisc builtin_qdisc(int (*enqueue)(skbuff *, qdisc *), const qdisc_ops *ops, netdev_tx_queue *txq,
			      qdisc *self)
{
	qdisc q = {};
	q.enqueue = enqueue;
	q.dequeue = qdisc_noop_dequeue;
	// This flag makes qdisc_destroy return at once, so the static objects are never freed however
	// often they are released.
	q.flags = QDISC_BUILTIN;
	q.ops = ops;
	q.list = {&self->list, &self->list};
	q.tx_queue = txq;
	q.refcount = ATOMIC_INIT(1);
	return q;
}

template <size_t N>
constexpr qdisc_ops builtin_ops(const char (&id)[N])
{
	qdisc_ops ops = qdisc_ops_named(id);
	ops.enqueue = qdisc_noop_enqueue;
	ops.dequeue = qdisc_noop_dequeue;
	ops.peek = qdisc_noop_dequeue;
	return ops;
}

netdev_tx_queue noop_tx_queue = builtin_queue(&noop_qdisc);
netdev_tx_queue noqueue_tx_queue = builtin_queue(&noqueue_qdisc);

}  // namespace

// Frees the packet and reports congestion, so a device that is not active loses what is sent to it
// instead of queueing it.
int qdisc_noop_enqueue(skbuff *skb, qdisc *)
{
	kfree_skb(skb);
	return NET_XMIT_CN;
}

skbuff *qdisc_noop_dequeue(qdisc *) { return nullptr; }

const qdisc_ops noop_qdisc_ops = builtin_ops("noop");
const qdisc_ops noqueue_qdisc_ops = builtin_ops("noqueue");

qdisc noop_qdisc = builtin_qdisc(qdisc_noop_enqueue, &noop_qdisc_ops, &noop_tx_queue, &noop_qdisc);
// No enqueue entry: the transmit path sends straight to the driver.
qdisc noqueue_qdisc = builtin_qdisc(nullptr, &noqueue_qdisc_ops, &noqueue_tx_queue, &noqueue_qdisc);

// Null for the built-in objects, whose static queues have no device.
net_device *qdisc_dev(const qdisc *q) { return q->tx_queue->dev; }

// ---- Records -----------------------------------------------------------------------------------

qdisc *qdisc_allocate(netdev_tx_queue *txq, const qdisc_ops *ops)
{
	// Record and private area share one allocation, the private part starting at the aligned end
	// of the record.
	size_t size = QDISC_ALIGN(sizeof(qdisc)) + static_cast<size_t>(ops->priv_size);
	void *p = kzalloc(size, GFP_KERNEL);
	if (!p)
		return ERR_PTR<qdisc>(-ENOBUFS);
	auto *q = static_cast<qdisc *>(p);
	if (reinterpret_cast<uintptr_t>(p) % QDISC_ALIGNTO) {
		kfree(p);
		// The second try asks for enough slack to round the address up. With an alignment of 64,
		// say, a block starting 16 bytes past a boundary gives an align_offset of 48, which
		// qdisc_free_rcu subtracts to find the start again.
		p = kzalloc(size + QDISC_ALIGNTO - 1, GFP_KERNEL);
		if (!p)
			return ERR_PTR<qdisc>(-ENOBUFS);
		q = reinterpret_cast<qdisc *>(QDISC_ALIGN(reinterpret_cast<uintptr_t>(p)));
		q->align_offset = static_cast<int>(reinterpret_cast<u8 *>(q) - static_cast<u8 *>(p));
	}
	INIT_LIST_HEAD(&q->list);
	skb_queue_head_init(&q->queue);
	q->ops = ops;
	q->enqueue = ops->enqueue;
	q->dequeue = ops->dequeue;
	q->tx_queue = txq;
	// The qdisc keeps its device alive; qdisc_destroy gives this reference back.
	dev_hold(txq->dev);
	atomic_set(&q->refcount, 1);
	return q;
}

// Returns null on every failure, unlike qdisc_allocate, which returns an ERR_PTR. The module
// reference taken first belongs to the qdisc once it is allocated.
qdisc *qdisc_create_dflt(netdev_tx_queue *txq, const qdisc_ops *ops, u32 parent)
{
	if (!try_module_get(ops->owner))
		return nullptr;
	qdisc *q = qdisc_allocate(txq, ops);
	if (IS_ERR(q)) {
		module_put(ops->owner);
		return nullptr;
	}
	q->parent = parent;
	if (!ops->init || ops->init(q, nullptr) == 0)
		return q;
	// This also runs the discipline's reset and destroy operations, so those must cope with an
	// init that stopped halfway.
	qdisc_destroy(q);
	return nullptr;
}

void qdisc_reset(qdisc *q)
{
	if (q->ops->reset)
		q->ops->reset(q);
	// The requeued chain belongs to the core and is unknown to the discipline's reset, so it is
	// freed here.
	if (q->requeue) {
		kfree_skb_list(q->requeue);
		q->requeue = nullptr;
	}
	q->queue.qlen = 0;
}

namespace {

qdisc *qdisc_match_from_root(qdisc *root, u32 handle)
{
	// A built-in root is shared between devices and never matches itself, but the list is still
	// searched.
	if (!(root->flags & QDISC_BUILTIN) && root->handle == handle)
		return root;
	list_link *pos;
	list_for_each(pos, &root->list) {
		qdisc *q = container_of(pos, &qdisc::list);
		if (q->handle == handle)
			return q;
	}
	return nullptr;
}

}  // namespace

// Searches the transmit side first, then whatever hangs from the ingress queue's sleeping qdisc.
qdisc *qdisc_find_by_handle(net_device *dev, u32 handle)
{
	qdisc *q = qdisc_match_from_root(dev->root_qdisc, handle);
	if (q)
		return q;
	if (dev->ingress_queue)
		return qdisc_match_from_root(dev->ingress_queue->standby_qdisc, handle);
	return nullptr;
}

void qdisc_list_add(qdisc *q)
{
	// The root is the list's head and ingress is reached through its own queue, so neither is
	// linked. qdisc_list_del must apply the same test.
	if (q->parent == TC_H_ROOT || (q->flags & QDISC_INGRESS))
		return;
	ASSERT_RTNL();
	list_add_tail(&q->list, &qdisc_dev(q)->root_qdisc->list);
}

void qdisc_list_del(qdisc *q)
{
	if (q->parent != TC_H_ROOT && !(q->flags & QDISC_INGRESS))
		list_del_init(&q->list);
}

namespace {

void qdisc_free_rcu(rcu_head *head)
{
	qdisc *q = container_of(head, &qdisc::deferred_free);
	// Runs after the grace period, when no lockless reader can still hold the record or its
	// per-CPU counters.
	if (q->flags & QDISC_PERCPU_STATS) {
		free_percpu(q->cpu_basic_counters);
		free_percpu(q->cpu_queue_counters);
	}
	kfree(reinterpret_cast<u8 *>(q) - q->align_offset);
}

}  // namespace

// Drops one reference; the last one tears the qdisc down. It is unlinked first so that it can no
// longer be found, its packets go before its private state, and the memory itself waits for a
// grace period.
void qdisc_destroy(qdisc *q)
{
	if ((q->flags & QDISC_BUILTIN) || !atomic_dec_and_test(&q->refcount))
		return;
	const qdisc_ops *ops = q->ops;
	qdisc_list_del(q);
	qdisc_put_stab(q->size_table);
	gen_kill_estimator(&q->basic_counters, &q->rate_estimate);
	if (ops->reset)
		ops->reset(q);
	if (ops->destroy)
		ops->destroy(q);
	module_put(ops->owner);
	dev_put(qdisc_dev(q));
	kfree_skb_list(q->requeue);
	q->requeue = nullptr;
	call_rcu_sched(&q->deferred_free, qdisc_free_rcu);
}

// Installs q as the sleeping qdisc, or noop for null, and returns the old one, whose reference
// passes to the caller. The active pointer stays at noop until transition_one_qdisc wakes the new
// one.
qdisc *dev_graft_qdisc(netdev_tx_queue *txq, qdisc *q)
{
	local_bh_disable();
	qdisc *old = txq->standby_qdisc;
	// Reset only when this queue holds the last reference; a qdisc shared with others keeps its
	// packets.
	if (old && atomic_read(&old->refcount) <= 1)
		qdisc_reset(old);
	txq->standby_qdisc = q ? q : &noop_qdisc;
	txq->qdisc = &noop_qdisc;
	local_bh_enable();
	return old;
}

void qdisc_reset_all_tx_gt(net_device *dev, unsigned int i)
{
	// Starts at i itself and runs to the last queue.
	for (; i < dev->tx_queue_count; i++) {
		qdisc *q = netdev_get_tx_queue(dev, i)->standby_qdisc;
		if (q) {
			local_bh_disable();
			qdisc_reset(q);
			local_bh_enable();
		}
	}
}

// ---- The run loop ------------------------------------------------------------------------------

namespace {

// The transmit queue of the buffer's queue mapping.
netdev_tx_queue *skb_tx_queue(net_device *dev, const skbuff *skb)
{
	return netdev_get_tx_queue(dev, skb->queue_index);
}

// A driver that refused the chain: it waits in the requeue slot (one
// packet in the queue length) and the qdisc runs again later.
int dev_requeue_skb(skbuff *skb, qdisc *q)
{
	q->requeue = skb;
	q->queue_counters.requeues++;
	// The packet left the count when it was dequeued and is waiting again, so it is counted again;
	// dequeue_work takes it off.
	q->queue.qlen++;
	__netif_schedule(q);
	return 0;
}

// Behind the first packet, as many as the queue's byte limit has room for.
void try_bulk_dequeue(qdisc *q, skbuff *skb, const netdev_tx_queue *txq, int *packets)
{
	// With 3000 bytes available and a first packet of 1500, one more packet of 1500 is taken and
	// the budget is spent. The last packet may overshoot, since the test comes before each
	// dequeue.
	int bytelimit = dql_avail(&txq->dql) - static_cast<int>(skb->len);
	while (bytelimit > 0) {
		skbuff *nskb = q->dequeue(q);
		if (!nskb)
			break;
		bytelimit -= static_cast<int>(nskb->len);
		skb->next = nskb;
		skb = nskb;
		(*packets)++;
	}
	// Ends the chain; what follows walks it by next until null.
	skb->next = nullptr;
}

skbuff *dequeue_work(qdisc *q, bool *validate, int *packets)
{
	*packets = 1;
	// The requeued chain goes first to keep the order, and is not validated a second time. If its
	// queue is still closed it stays in the slot and the run ends.
	skbuff *skb = q->requeue;
	if (skb) {
		*validate = false;
		if (netif_xmit_frozen_or_stopped(skb_tx_queue(qdisc_dev(q), skb)))
			return nullptr;
		q->requeue = nullptr;
		q->queue.qlen--;
		return skb;
	}
	*validate = true;
	const netdev_tx_queue *txq = q->tx_queue;
	// When every packet goes to one queue, it can be tested before anything is dequeued. Otherwise
	// the queue is known only from the packet itself.
	if ((q->flags & QDISC_ONE_TXQUEUE) && netif_xmit_frozen_or_stopped(txq))
		return nullptr;
	skb = q->dequeue(q);
	if (skb && (q->flags & QDISC_ONE_TXQUEUE))
		try_bulk_dequeue(q, skb, txq, packets);
	return skb;
}

}  // namespace

int qdisc_xmit_direct(skbuff *skb, qdisc *q, net_device *dev, netdev_tx_queue *txq, bool validate)
{
	// Starts as busy, so a frozen or stopped queue, for which the driver is not called, leads to a
	// requeue.
	int ret = NETDEV_TX_BUSY;
	if (validate) {
		skb = netdev_validate_xmit_list(skb, dev);
		// Validation consumed the whole chain: nothing to requeue.
		if (!skb)
			return static_cast<int>(qdisc_qlen(q));
	}
	bool lockless = dev->features & NETIF_F_LLTX;
	// The earlier owner is put back instead of -1. If the queue still shows this processor
	// afterwards, an outer transmit holds it, which is how qdisc_xmit_result detects a device
	// sending into itself.
	s32 owner = txq->tx_lock_owner;
	if (!lockless)
		txq->tx_lock_owner = CPU;
	if (!netif_xmit_frozen_or_stopped(txq))
		skb = netdev_hard_start_xmit(skb, dev, txq, &ret);
	if (!lockless)
		txq->tx_lock_owner = owner;
	return qdisc_xmit_result(skb, q, dev, txq, ret);
}

// Turns the driver's answer into what qdisc_run_loop needs: nonzero to go on, 0 to stop. A
// finished send gives the packets still waiting; a refused one is requeued and gives 0.
int qdisc_xmit_result(skbuff *skb, qdisc *q, net_device *dev, netdev_tx_queue *txq, int ret)
{
	if (dev_xmit_complete(ret)) {
		ret = static_cast<int>(qdisc_qlen(q));
	} else if (ret == NETDEV_TX_LOCKED) {
		if (txq->tx_lock_owner == CPU) {
			// The device transmitted into its own queue.
			kfree_skb_list(skb);
			net_warn_ratelimited("Dead loop on netdevice %s, fix it urgently!\n", dev->name);
			ret = static_cast<int>(qdisc_qlen(q));
		} else {
			softnet.tx_collision_count++;
			ret = dev_requeue_skb(skb, q);
		}
	} else {
		if (ret != NETDEV_TX_BUSY)
			net_warn_ratelimited("BUG %s code %d qlen %d\n", dev->name, ret, qdisc_qlen(q));
		ret = dev_requeue_skb(skb, q);
	}
	// Packets remain, but the queue takes no more, so going on would only cause a requeue.
	if (ret && netif_xmit_frozen_or_stopped(txq))
		ret = 0;
	return ret;
}

// Sends until the qdisc is empty, the driver refuses, or the quota is used up; in the last case
// the qdisc is scheduled again so that others get their turn. Every exit is a break, so
// qdisc_run_end is always reached and some_qdisc_is_busy cannot wait on a finished run.
void qdisc_run_loop(qdisc *q)
{
	int quota = dev_weight;
	for (;;) {
		bool validate;
		int packets;
		skbuff *skb = dequeue_work(q, &validate, &packets);
		if (!skb)
			break;
		net_device *dev = qdisc_dev(q);
		if (!qdisc_xmit_direct(skb, q, dev, skb_tx_queue(dev, skb), validate))
			break;
		// A bulk chain is charged by its packet count, not as a single round.
		quota -= packets;
		if (quota <= 0 || need_resched()) {
			__netif_schedule(q);
			break;
		}
	}
	qdisc_run_end(q);
}

// Dequeues for real and parks the packet in the requeue slot, so repeated peeks return the same
// one. It is added back to qlen because it has not left the qdisc yet.
skbuff *qdisc_peek_via_requeue(qdisc *q)
{
	if (!q->requeue) {
		q->requeue = q->dequeue(q);
		if (q->requeue)
			q->queue.qlen++;
	}
	return q->requeue;
}

// ---- The transmit watchdog ---------------------------------------------------------------------

namespace {

constexpr int WATCHDOG_DEFAULT = 5 * HZ;

// Every queue frozen (no driver call) while the watchdog or deactivation
// looks at them, then opened and rescheduled.
void netif_tx_freeze_all(net_device *dev)
{
	for (unsigned int i = 0; i < dev->tx_queue_count; i++) {
		netdev_tx_queue *txq = netdev_get_tx_queue(dev, i);
		txq->tx_lock_owner = CPU;
		set_bit(QUEUE_STATE_FROZEN, &txq->queue_state);
		txq->tx_lock_owner = -1;
	}
}

void netif_tx_thaw_all(net_device *dev)
{
	for (unsigned int i = 0; i < dev->tx_queue_count; i++) {
		netdev_tx_queue *txq = netdev_get_tx_queue(dev, i);
		clear_bit(QUEUE_STATE_FROZEN, &txq->queue_state);
		// A run that met the frozen queue gave up, so the queue is scheduled again or its packets
		// could sit there.
		netif_schedule_queue(txq);
	}
}

void watchdog_rearm(net_device *dev)
{
	// mod_timer returns 0 when the timer was not pending; only then is a reference taken, so a
	// pending timer holds exactly one.
	if (!mod_timer(&dev->watchdog_timer, round_jiffies(jiffies + static_cast<unsigned long>(dev->watchdog_timeout))))
		dev_hold(dev);
}

void netdev_tx_watchdog(unsigned long data)
{
	auto *dev = reinterpret_cast<net_device *>(data);
	local_bh_disable();
	netif_tx_freeze_all(dev);
	if (!qdisc_tx_is_noop(dev) && netif_device_present(dev) && netif_running(dev) && netif_carrier_ok(dev)) {
		for (unsigned int i = 0; i < dev->tx_queue_count; i++) {
			netdev_tx_queue *txq = netdev_get_tx_queue(dev, i);
			// A queue that has not sent since activation has 0 here and is judged by the device's
			// last transmit time.
			unsigned long start = txq->tx_start_jiffies ? txq->tx_start_jiffies : dev->last_tx_jiffies;
			if (netif_xmit_stopped(txq) && time_after(jiffies, start + static_cast<unsigned long>(dev->watchdog_timeout))) {
				txq->tx_timeout++;
				dev->driver_ops->tx_watchdog_expired(dev);
				// One expiry per run is enough, since the driver's handler is called for the
				// device and not for a queue.
				break;
			}
		}
		// Takes a reference for the next round before dev_put below drops the one for this round.
		// Without carrier or with the device down, the timer is simply not set again.
		watchdog_rearm(dev);
	}
	netif_tx_thaw_all(dev);
	local_bh_enable();
	dev_put(dev);
}

void dev_watchdog_down(net_device *dev)
{
	local_bh_disable();
	netif_tx_freeze_all(dev);
	// The reference is dropped only if a pending timer was removed; a handler already running
	// drops its own.
	if (del_timer(&dev->watchdog_timer))
		dev_put(dev);
	netif_tx_thaw_all(dev);
	local_bh_enable();
}

}  // namespace

void __netdev_watchdog_up(net_device *dev)
{
	// Drivers without a timeout handler get no watchdog. A timeout that is not positive becomes
	// five seconds.
	if (!dev->driver_ops || !dev->driver_ops->tx_watchdog_expired)
		return;
	if (dev->watchdog_timeout <= 0)
		dev->watchdog_timeout = WATCHDOG_DEFAULT;
	watchdog_rearm(dev);
}

unsigned long dev_trans_start(net_device *dev)
{
	// A VLAN device transmits through the queues of its real device.
	if (is_vlan_dev(dev))
		dev = vlan_dev_real_dev(dev);
	unsigned long res = dev->last_tx_jiffies;
	for (unsigned int i = 0; i < dev->tx_queue_count; i++) {
		unsigned long val = netdev_get_tx_queue(dev, i)->tx_start_jiffies;
		// Keeps the latest stamp of all the queues; 0 means that a queue has none.
		if (val && time_after(val, res))
			res = val;
	}
	dev->last_tx_jiffies = static_cast<u32>(res);
	return res;
}

// ---- Carrier -----------------------------------------------------------------------------------

void netif_carrier_on(net_device *dev)
{
	// Only a real change goes on, so repeated calls neither count nor raise an event.
	if (!test_and_clear_bit(dev_state_no_carrier, &dev->link_state))
		return;
	// Before registration just the bit is recorded; there is nobody to notify yet.
	if (dev->reg_state == reg_state_uninitialized)
		return;
	atomic_inc(&dev->carrier_changes);
	linkwatch_fire_event(dev);
	if (netif_running(dev))
		__netdev_watchdog_up(dev);
}

void netif_carrier_off(net_device *dev)
{
	// The watchdog is not stopped here: it finds the carrier gone at its next expiry and does not
	// rearm.
	if (test_and_set_bit(dev_state_no_carrier, &dev->link_state))
		return;
	if (dev->reg_state == reg_state_uninitialized)
		return;
	atomic_inc(&dev->carrier_changes);
	linkwatch_fire_event(dev);
}

// ---- Activation and deactivation ---------------------------------------------------------------

namespace {

void attach_one_default_qdisc(net_device *dev, netdev_tx_queue *txq)
{
	qdisc *q = &noqueue_qdisc;
	if (dev->tx_queue_len) {
		q = qdisc_create_dflt(txq, &fq_codel_qdisc_ops, TC_H_ROOT);
		if (!q) {
			netdev_info(dev, "activation failed\n");
			// The queue keeps the sleeping qdisc it had, which is noop after dev_scheduler_init.
			return;
		}
		if (dev->tx_queue_count < 2)
			q->flags |= QDISC_ONE_TXQUEUE | QDISC_NO_PARENT;
	}
	txq->standby_qdisc = q;
}

void attach_default_qdiscs(net_device *dev)
{
	netdev_tx_queue *txq = netdev_get_tx_queue(dev, 0);
	if (dev->tx_queue_count < 2 || dev->tx_queue_len == 0) {
		for (unsigned int i = 0; i < dev->tx_queue_count; i++)
			attach_one_default_qdisc(dev, netdev_get_tx_queue(dev, i));
		dev->root_qdisc = txq->standby_qdisc;
		// The qdisc is now held twice, by its queue and as the device's root;
		// dev_scheduler_shutdown releases both.
		atomic_inc(&dev->root_qdisc->refcount);
		return;
	}
	qdisc *q = qdisc_create_dflt(txq, &mq_qdisc_ops, TC_H_ROOT);
	if (q) {
		dev->root_qdisc = q;
		q->ops->attach(q);
	}
}

// The queue takes its sleeping qdisc; true when the watchdog is wanted.
bool transition_one_qdisc(netdev_tx_queue *txq)
{
	qdisc *q = txq->standby_qdisc;
	if (!(q->flags & QDISC_BUILTIN))
		clear_bit(QDISC_STATE_DEACTIVATED, &q->state);
	// Published last, with release order, so a sender that sees the qdisc also sees its
	// deactivated bit cleared.
	__atomic_store_n(&txq->qdisc, q, __ATOMIC_RELEASE);
	if (q == &noqueue_qdisc)
		return false;
	// Forgets stamps from before the device went down, which the watchdog would take for a long
	// stall.
	txq->tx_start_jiffies = 0;
	return true;
}

// Puts noop in the active place and empties the old qdisc, but leaves it as the sleeping one, so a
// later activation brings it back with its settings.
void dev_deactivate_queue(netdev_tx_queue *txq)
{
	qdisc *q = txq->qdisc;
	if (!q)
		return;
	local_bh_disable();
	if (!(q->flags & QDISC_BUILTIN))
		set_bit(QDISC_STATE_DEACTIVATED, &q->state);
	__atomic_store_n(&txq->qdisc, &noop_qdisc, __ATOMIC_RELEASE);
	qdisc_reset(q);
	local_bh_enable();
}

bool some_qdisc_is_busy(const net_device *dev)
{
	for (unsigned int i = 0; i < dev->tx_queue_count; i++) {
		const qdisc *q = netdev_get_tx_queue(dev, i)->standby_qdisc;
		// Both states matter: a scheduled qdisc is not running yet but will be.
		if (qdisc_is_running(q) || test_bit(QDISC_STATE_SCHED, &q->state))
			return true;
	}
	return false;
}

void dev_scheduler_queue_init(netdev_tx_queue *txq)
{
	txq->qdisc = &noop_qdisc;
	txq->standby_qdisc = &noop_qdisc;
}

void dev_scheduler_queue_shutdown(netdev_tx_queue *txq)
{
	qdisc *q = txq->standby_qdisc;
	if (!q)
		return;
	// Both pointers are turned to noop before the reference is dropped, so the queue never points
	// to a freed qdisc.
	txq->qdisc = &noop_qdisc;
	txq->standby_qdisc = &noop_qdisc;
	qdisc_destroy(q);
}

}  // namespace

bool qdisc_tx_is_noop(const net_device *dev)
{
	for (unsigned int i = 0; i < dev->tx_queue_count; i++)
		if (netdev_get_tx_queue(dev, i)->qdisc != &noop_qdisc)
			return false;
	return true;
}

void dev_activate(net_device *dev)
{
	// Defaults are attached only when nothing has been configured; a grafted root is kept.
	if (dev->root_qdisc == &noop_qdisc)
		attach_default_qdiscs(dev);
	// Without carrier the link watch completes it at carrier-on.
	if (!netif_carrier_ok(dev))
		return;
	bool need_watchdog = false;
	for (unsigned int i = 0; i < dev->tx_queue_count; i++)
		need_watchdog |= transition_one_qdisc(netdev_get_tx_queue(dev, i));
	if (dev->ingress_queue)
		transition_one_qdisc(dev->ingress_queue);
	if (need_watchdog) {
		// Set before the watchdog starts, because every queue's own stamp has just been cleared
		// and this is the time it falls back on.
		dev->last_tx_jiffies = static_cast<u32>(jiffies);
		__netdev_watchdog_up(dev);
	}
}

// Works in three passes: switch every device's queues to noop, wait once for senders that may
// still hold the old pointers, then wait for qdisc runs to finish. Batching the devices costs one
// grace period instead of one each.
void dev_deactivate_list(list_link *head)
{
	bool sync_needed = false;
	list_link *pos;
	list_for_each(pos, head) {
		net_device *dev = container_of(pos, &net_device::close_link);
		for (unsigned int i = 0; i < dev->tx_queue_count; i++)
			dev_deactivate_queue(netdev_get_tx_queue(dev, i));
		if (dev->ingress_queue)
			dev_deactivate_queue(dev->ingress_queue);
		dev_watchdog_down(dev);
		// Devices being dismantled do not ask for the wait; it is done if at least one device in
		// the list is not.
		sync_needed |= !dev->dismantle;
	}
	if (sync_needed)
		synchronize_net();
	// A qdisc still running or waiting on the run list is let finish.
	list_for_each(pos, head) {
		net_device *dev = container_of(pos, &net_device::close_link);
		while (some_qdisc_is_busy(dev))
			yield();
	}
}

void dev_deactivate(net_device *dev)
{
	LIST_HEAD(single);
	list_add(&dev->close_link, &single);
	dev_deactivate_list(&single);
	// Removing the head from the stack leaves close_link pointing to itself and not into a dead
	// frame.
	list_del_init(&single);
}

void dev_scheduler_init(net_device *dev)
{
	dev->root_qdisc = &noop_qdisc;
	for (unsigned int i = 0; i < dev->tx_queue_count; i++)
		dev_scheduler_queue_init(netdev_get_tx_queue(dev, i));
	if (dev->ingress_queue)
		dev_scheduler_queue_init(dev->ingress_queue);
	// The timer is only prepared here; __netdev_watchdog_up arms it.
	setup_timer(&dev->watchdog_timer, netdev_tx_watchdog, reinterpret_cast<unsigned long>(dev));
}

void dev_scheduler_shutdown(net_device *dev)
{
	for (unsigned int i = 0; i < dev->tx_queue_count; i++)
		dev_scheduler_queue_shutdown(netdev_get_tx_queue(dev, i));
	if (dev->ingress_queue)
		dev_scheduler_queue_shutdown(dev->ingress_queue);
	// Gives up the root's own reference after the queues have given up theirs, so a shared root is
	// torn down here.
	qdisc_destroy(dev->root_qdisc);
	dev->root_qdisc = &noop_qdisc;
}

// ---- Rates -------------------------------------------------------------------------------------

void psched_ratecfg_precompute(psched_ratecfg *r, const tc_ratespec *conf, u64 rate64)
{
	*r = {};
	r->overhead = conf->overhead;
	r->rate_bytes_ps = conf->rate > rate64 ? conf->rate : rate64;
	r->linklayer = conf->linklayer & 0xF;
	r->mult = 1;
	// No rate means nothing to divide by; mult 1 and shift 0 remain.
	if (!r->rate_bytes_ps)
		return;
	u64 factor = 1000000000ULL;
	// Finds mult and shift so that length * mult >> shift is the sending time in nanoseconds. At
	// 125000000 bytes per second mult starts at 8 and reaches 2^31 with shift 28, and 1500 bytes
	// take 12000 ns.
	for (;;) {
		r->mult = static_cast<u32>(div64_u64(factor, r->rate_bytes_ps));
		// Stops when mult uses all 32 bits, for the best precision, or when another doubling would
		// overflow factor, which happens first at very high rates.
		if ((r->mult & (1U << 31)) || (factor & (1ULL << 63)))
			break;
		factor <<= 1;
		r->shift++;
	}
}

}  // namespace quarn
