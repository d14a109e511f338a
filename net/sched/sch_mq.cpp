// "mq", the classful root of a device with several transmit queues: one
// child qdisc per queue (fq_codel when made by default), classes 1..n for
// queues 0..n-1. Between set-up and attachment the children wait in an
// array; once attached each belongs to its queue and mq only reads them,
// summing their counters for its dump.
#define QUARN_NET_FILE "net/sched/sch_mq.cpp"

#include "errno.h"
#include "interrupt.h"
#include "net/netdevice.h"
#include "net/sch_generic.h"
#include "slab.h"

namespace quarn {

namespace {

// Gives each transmit queue its own child and answers class requests by turning a class number
// into a queue. Set-up fills the children array, attachment hands the entries to their queues and
// frees the array, and release destroys the children only if attachment never happened. A null
// array pointer therefore means nothing is left to release. Class operations look at the queues,
// not at the array, so they see the new children only once these are attached.
struct mq_private {
	qdisc **children;
};

mq_private *mq_priv(qdisc *q) { return static_cast<mq_private *>(qdisc_priv(q)); }

// Stops at the first null entry, because mq_setup fills a zeroed array from index 0 and may fail
// part way. After attachment or an earlier release the pointer is null and the call does nothing,
// so no child is destroyed twice.
void mq_release(qdisc *q)
{
	mq_private *priv = mq_priv(q);
	if (!priv->children)
		return;
	net_device *dev = qdisc_dev(q);
	for (unsigned int i = 0; i < dev->tx_queue_count && priv->children[i]; i++)
		qdisc_destroy(priv->children[i]);
	kfree(priv->children);
	priv->children = nullptr;
}

int mq_setup(qdisc *q, netlink_attr_header *)
{
	net_device *dev = qdisc_dev(q);
	mq_private *priv = mq_priv(q);
	if (q->parent != TC_H_ROOT || dev->tx_queue_count < 2)
		return -EOPNOTSUPP;
	if (dev->tx_queue_count >= (1U << 30))
		return -ENOMEM;
	priv->children = static_cast<qdisc **>(kcalloc(dev->tx_queue_count, sizeof(qdisc *), GFP_KERNEL));
	if (!priv->children)
		return -ENOMEM;
	for (unsigned int i = 0; i < dev->tx_queue_count; i++) {
		// The child's parent is mq's major with minor i + 1: handle 0x80010000 and queue 2 give
		// 0x80010003. Minor 0 stays unused, since mq_find_class returns 0 for "no such class".
		qdisc *child = qdisc_create_dflt(netdev_get_tx_queue(dev, i), &fq_codel_qdisc_ops,
						 TC_H_MAKE(TC_H_MAJ(q->handle), i + 1));
		if (!child) {
			mq_release(q);
			return -ENOMEM;
		}
		// QDISC_NO_PARENT makes qdisc_tree_decrease_qlen stop at the child, so drops below never
		// adjust mq's own counters; mq_sum_children rebuilds them instead.
		child->flags |= QDISC_ONE_TXQUEUE | QDISC_NO_PARENT;
		priv->children[i] = child;
	}
	q->flags |= QDISC_MQ_ROOT;
	return 0;
}

void mq_attach_children(qdisc *q)
{
	net_device *dev = qdisc_dev(q);
	mq_private *priv = mq_priv(q);
	for (unsigned int i = 0; i < dev->tx_queue_count; i++) {
		qdisc *child = priv->children[i];
		qdisc *old = dev_graft_qdisc(netdev_get_tx_queue(dev, i), child);
		if (old)
			qdisc_destroy(old);
		// Every queue receives its child, but only children of queues in use are put on the qdisc
		// list.
		if (i < dev->tx_queues_in_use)
			qdisc_list_add(child);
	}
	// Only the array is freed. The queues hold the children now, and the null pointer keeps
	// mq_release from destroying them.
	kfree(priv->children);
	priv->children = nullptr;
}

int mq_sum_children(qdisc *q, skbuff *)
{
	net_device *dev = qdisc_dev(q);
	// The totals restart from zero on each dump; adding to the previous ones would count the same
	// traffic again.
	q->queue.qlen = 0;
	q->basic_counters = {};
	q->queue_counters = {};
	for (unsigned int i = 0; i < dev->tx_queue_count; i++) {
		const qdisc *child = netdev_get_tx_queue(dev, i)->standby_qdisc;
		local_bh_disable();
		q->queue.qlen += child->queue.qlen;
		q->basic_counters.bytes += child->basic_counters.bytes;
		q->basic_counters.packets += child->basic_counters.packets;
		q->queue_counters.backlog += child->queue_counters.backlog;
		q->queue_counters.drops += child->queue_counters.drops;
		q->queue_counters.requeues += child->queue_counters.requeues;
		q->queue_counters.overlimits += child->queue_counters.overlimits;
		local_bh_enable();
	}
	return 0;
}

// Class minor n names transmit queue n - 1, or nothing.
netdev_tx_queue *mq_queue_of_class(qdisc *q, unsigned long cl)
{
	net_device *dev = qdisc_dev(q);
	// Class 0 wraps to the largest unsigned long and fails the range test. With 4 queues, classes
	// 1 to 4 give queues 0 to 3, and 0 or 5 gives null.
	unsigned long ntx = cl - 1;
	if (ntx >= dev->tx_queue_count)
		return nullptr;
	return netdev_get_tx_queue(dev, static_cast<unsigned int>(ntx));
}

// Falls back to queue 0 when the parent's minor names no queue, as with a tcm_parent of 0, so the
// result is a queue in either case.
netdev_tx_queue *mq_queue_for_request(qdisc *q, void *request)
{
	const auto *tcm = static_cast<const tc_msg_header *>(request);
	netdev_tx_queue *txq = mq_queue_of_class(q, TC_H_MIN(tcm->tcm_parent));
	return txq ? txq : netdev_get_tx_queue(qdisc_dev(q), 0);
}

// Expects cl to be a nonzero result of mq_find_class. The replaced qdisc goes back to the caller
// through old and is not destroyed here, unlike in mq_attach_children.
int mq_graft_child(qdisc *q, unsigned long cl, qdisc *child, qdisc **old)
{
	netdev_tx_queue *txq = mq_queue_of_class(q, cl);
	net_device *dev = qdisc_dev(q);
	bool up = dev->flags & IFF_UP;
	// A running device is deactivated around the swap and activated again afterwards; one that is
	// down is left down.
	if (up)
		dev_deactivate(dev);
	*old = dev_graft_qdisc(txq, child);
	if (child)
		child->flags |= QDISC_ONE_TXQUEUE | QDISC_NO_PARENT;
	if (up)
		dev_activate(dev);
	return 0;
}

qdisc *mq_child(qdisc *q, unsigned long cl) { return mq_queue_of_class(q, cl)->standby_qdisc; }

unsigned long mq_find_class(qdisc *q, u32 classid)
{
	u32 n = TC_H_MIN(classid);
	return mq_queue_of_class(q, n) ? n : 0;
}

// Empty because mq_find_class returns a plain number and takes no reference.
void mq_release_class(qdisc *, unsigned long) {}

void mq_walk(qdisc *q, qdisc_class_walker *arg)
{
	net_device *dev = qdisc_dev(q);
	if (arg->stop)
		return;
	// Entries before skip count as already visited, so a resumed walk with skip 2 begins at class
	// 3 with count 2. A class whose callback fails is not counted.
	arg->count = arg->skip;
	for (unsigned int i = static_cast<unsigned int>(arg->skip); i < dev->tx_queue_count; i++) {
		if (arg->fn(q, i + 1, arg) < 0) {
			arg->stop = 1;
			break;
		}
		arg->count++;
	}
}

int mq_dump_class(qdisc *q, unsigned long cl, skbuff *, tc_msg_header *tcm)
{
	tcm->tcm_parent = TC_H_ROOT;
	tcm->tcm_handle |= TC_H_MIN(static_cast<u32>(cl));
	tcm->tcm_info = mq_child(q, cl)->handle;
	return 0;
}

int mq_dump_class_stats(qdisc *q, unsigned long cl, stats_dump *d)
{
	qdisc *child = mq_child(q, cl);
	if (gnet_stats_copy_basic(d, nullptr, &child->basic_counters) < 0 ||
	    gnet_stats_copy_queue(d, nullptr, &child->queue_counters, child->queue.qlen) < 0)
		return -1;
	return 0;
}

const qdisc_class_ops mq_class_ops = {
	.queue_for_class = mq_queue_for_request,
	.graft = mq_graft_child,
	.child_qdisc = mq_child,
	.child_length_changed = nullptr,
	.find_class = mq_find_class,
	.release_class = mq_release_class,
	.change_class = nullptr,
	.delete_class = nullptr,
	.walk_classes = mq_walk,
	.filter_chain = nullptr,
	.bind_filter = nullptr,
	.unbind_filter = nullptr,
	.dump_class = mq_dump_class,
	.dump_class_stats = mq_dump_class_stats,
};

}  // namespace

// The packet operations are null because mq holds no packets itself; they are queued in the
// children.
qdisc_ops mq_qdisc_ops = {
	.next = nullptr,
	.class_ops = &mq_class_ops,
	.id = "mq",
	.priv_size = sizeof(mq_private),
	.enqueue = nullptr,
	.dequeue = nullptr,
	.peek = nullptr,
	.drop = nullptr,
	.init = mq_setup,
	.reset = nullptr,
	.destroy = mq_release,
	.change = nullptr,
	.attach = mq_attach_children,
	.dump = mq_sum_children,
	.dump_stats = nullptr,
	.owner = nullptr,
};

}  // namespace quarn
