// The packet scheduler's registry and its traffic-control messages: the
// list of discipline types, the default-qdisc setting, automatic
// handles, and the routing-netlink requests that create, replace,
// change, delete, get and list qdiscs and their classes, with the
// notifications to the traffic-control group. The start-up also makes
// /proc/net/psched: the clock figures traffic-control tools convert
// times with (nanoseconds per microsecond, per scheduler tick, the
// microsecond rate and the clock's rate from its one-tick resolution).
//
// Every request runs under RTNL; asking the module loader for an unknown
// kind drops it, and the request is then replayed from the start.
#define QUARN_NET_FILE "net/sched/sch_api.cpp"

#include "capability.h"
#include "err.h"
#include "errno.h"
#include "init.h"
#include "interrupt.h"
#include "jiffies.h"
#include "kmod.h"
#include "module.h"
#include "net/gen_stats.h"
#include "net/netdevice.h"
#include "net/netlink.h"
#include "net/rtnetlink.h"
#include "net/sch_generic.h"
#include "net/sock.h"
#include "net_namespace.h"
#include "netlink_attr.h"
#include "percpu.h"
#include "printk.h"
#include "proc_fs.h"
#include "sched.h"
#include "seq_file.h"
#include "slab.h"
#include "string.h"
#include "vfs.h"

namespace quarn {

// ---- The registry ------------------------------------------------------------------------------

namespace {

// Types are kept in order of registration and linked through their own next field, so a registered
// record must stay valid until unregister_qdisc takes it out.
qdisc_ops *qdisc_base;

bool qdisc_is_builtin(const qdisc *q) { return q->flags & QDISC_BUILTIN; }

// The registered type of that kind attribute, with a reference on its
// module; none.
qdisc_ops *qdisc_find_kind(const netlink_attr_header *kind)
{
	if (!kind)
		return nullptr;
	// A match ends the search even if its module refuses the reference; the caller then gets the
	// same null as for an unknown kind. On success the caller owes a module_put.
	for (qdisc_ops *ops = qdisc_base; ops; ops = ops->next)
		if (nla_strcmp(kind, ops->id) == 0)
			return try_module_get(ops->owner) ? ops : nullptr;
	return nullptr;
}

qdisc_ops *qdisc_find_default_kind(const char *name)
{
	for (qdisc_ops *ops = qdisc_base; ops; ops = ops->next)
		if (strcmp(name, ops->id) == 0)
			return try_module_get(ops->owner) ? ops : nullptr;
	return nullptr;
}

}  // namespace

const qdisc_ops *default_qdisc_ops = &fq_codel_qdisc_ops;

// Appends a type and fills in missing queue operations, so they can be called without a null test.
// On -EEXIST or -EINVAL the list is unchanged.
int register_qdisc(qdisc_ops *ops)
{
	qdisc_ops **link = &qdisc_base;
	// The walk holds the address of a link, not of an entry. It ends on the null tail link, or on
	// qdisc_base when the list is empty, and the new type is stored there.
	for (; *link; link = &(*link)->next)
		if (!strcmp(ops->id, (*link)->id))
			return -EEXIST;
	if (!ops->enqueue)
		ops->enqueue = qdisc_noop_enqueue;
	// A type that dequeues must bring its own peek; one with neither gets the no-op for both. This
	// test has to precede the default for dequeue below, or a type with neither would be refused.
	if (!ops->peek) {
		if (ops->dequeue)
			return -EINVAL;
		ops->peek = qdisc_noop_dequeue;
	}
	if (!ops->dequeue)
		ops->dequeue = qdisc_noop_dequeue;
	// Class operations are optional, but these four are then mandatory because qdisc_leaf, the
	// class requests and the class dump call them untested. Others, such as graft, change_class
	// and delete_class, may be null and are tested before use.
	if (const qdisc_class_ops *cops = ops->class_ops) {
		if (!cops->find_class || !cops->release_class || !cops->walk_classes || !cops->child_qdisc)
			return -EINVAL;
		if (cops->filter_chain && (!cops->bind_filter || !cops->unbind_filter))
			return -EINVAL;
	}
	ops->next = nullptr;
	*link = ops;
	return 0;
}

// Matches by address, not by name, so a record refused as a duplicate cannot take out the one that
// holds the name.
int unregister_qdisc(qdisc_ops *ops)
{
	for (qdisc_ops **link = &qdisc_base; *link; link = &(*link)->next) {
		if (*link == ops) {
			*link = ops->next;
			ops->next = nullptr;
			return 0;
		}
	}
	return -ENOENT;
}

void qdisc_copy_default_name(char *buf, size_t len) { strlcpy(buf, default_qdisc_ops->id, len); }

int qdisc_choose_default_by_name(const char *name)
{
	if (!capable(CAP_NET_ADMIN))
		return -EPERM;
	const qdisc_ops *ops = qdisc_find_default_kind(name);
	if (!ops) {
		request_module("sch_%s", name);
		ops = qdisc_find_default_kind(name);
	}
	if (!ops)
		return -ENOENT;
	// The reference taken by the lookup now belongs to the setting, and the one for the previous
	// default is given back. The failures above leave the default as it was.
	module_put(default_qdisc_ops->owner);
	default_qdisc_ops = ops;
	return 0;
}

// ---- Positions ---------------------------------------------------------------------------------

namespace {

// The qdisc below class classid of p.
qdisc *qdisc_leaf(qdisc *p, u32 classid)
{
	const qdisc_class_ops *cops = p->ops->class_ops;
	if (!cops)
		return nullptr;
	// A class value of zero means no such class; any other must be given back with release_class.
	// The leaf is returned without taking a reference, so it may be used only while RTNL keeps the
	// tree still.
	unsigned long cl = cops->find_class(p, classid);
	if (!cl)
		return nullptr;
	qdisc *leaf = cops->child_qdisc(p, cl);
	cops->release_class(p, cl);
	return leaf;
}

netdev_tx_queue *dev_ingress_queue_create(net_device *dev)
{
	if (dev->ingress_queue)
		return dev->ingress_queue;
	auto *txq = static_cast<netdev_tx_queue *>(kzalloc(sizeof(netdev_tx_queue), GFP_KERNEL));
	if (!txq)
		return nullptr;
	txq->dev = dev;
	// Both pointers start at noop_qdisc, so a reader finds a qdisc here before one has been
	// grafted.
	txq->qdisc = &noop_qdisc;
	txq->standby_qdisc = &noop_qdisc;
	txq->tx_lock_owner = -1;
	dev->ingress_queue = txq;
	return txq;
}

}  // namespace

// ---- Messages ----------------------------------------------------------------------------------

namespace {

constexpr unsigned int RTNLGRP_TC = 4;
constexpr u32 TC_H_AUTO_FIRST = 0x80000000;

// The last automatic handle given out, shared by all devices. Only the major half moves, so the
// minor stays zero.
u32 qdisc_auto_handle = TC_H_AUTO_FIRST;

// Steps through the majors as a ring: after fffe comes ffff, which belongs to TC_H_ROOT, so the
// counter goes back to 8000. The ring has 0x7fff values, so 0x8000 attempts try each of them.
// Returns 0 when the device uses them all.
u32 qdisc_alloc_handle(net_device *dev)
{
	for (int i = 0; i < 0x8000; i++) {
		qdisc_auto_handle += 0x10000;
		if (qdisc_auto_handle == TC_H_MAJ(TC_H_ROOT))
			qdisc_auto_handle = TC_H_AUTO_FIRST;
		if (!qdisc_find_by_handle(dev, qdisc_auto_handle))
			return qdisc_auto_handle;
		cond_resched();
	}
	return 0;
}

// Appends one message and returns the buffer's whole length, or -1 after trimming the buffer back
// to where it stood. A dump can therefore stop at a message that did not fit and still send the
// ones before it.
int tc_fill_qdisc(skbuff *skb, qdisc *q, u32 clid, u32 portid, u32 seq, int flags, int event)
{
	u8 *mark = skb->tail;
	netlink_msg_header *nlh = nlmsg_put(skb, portid, seq, event, sizeof(tc_msg_header), flags);
	if (!nlh)
		return -1;
	auto *tcm = static_cast<tc_msg_header *>(nlmsg_data(nlh));
	*tcm = {};
	tcm->tcm_ifindex = qdisc_dev(q)->ifindex;
	tcm->tcm_parent = clid;
	tcm->tcm_handle = q->handle;
	tcm->tcm_info = static_cast<u32>(atomic_read(&q->refcount));
	stats_dump d;
	// Null tells the copy helpers below to read the qdisc's own counters instead of summing
	// per-CPU ones.
	const auto *cpu_b = (q->flags & QDISC_PERCPU_STATS)
				    ? static_cast<const qdisc_cpu_basic_counters *>(q->cpu_basic_counters)
				    : nullptr;
	const auto *cpu_q = (q->flags & QDISC_PERCPU_STATS)
				    ? static_cast<const qdisc_queue_counters *>(q->cpu_queue_counters)
				    : nullptr;
	if (nla_put_string(skb, QDISC_ATTR_KIND, q->ops->id))
		goto trim;
	if (q->ops->dump && q->ops->dump(q, skb) < 0)
		goto trim;
	if (q->size_table) {
		netlink_attr_header *nest = nla_nest_start(skb, QDISC_ATTR_STAB);
		if (!nest || nla_put(skb, TCA_STAB_BASE, sizeof(tc_sizespec), &q->size_table->szopts))
			goto trim;
		nla_nest_end(skb, nest);
	}
	if (gnet_stats_start_copy_compat(skb, QDISC_ATTR_STATS2, QDISC_ATTR_STATS, QDISC_ATTR_XSTATS, nullptr, &d) < 0)
		goto trim;
	if (q->ops->dump_stats && q->ops->dump_stats(q, &d) < 0)
		goto trim;
	if (gnet_stats_copy_basic(&d, cpu_b, &q->basic_counters) < 0 ||
	    gnet_stats_copy_rate_est(&d, &q->basic_counters, &q->rate_estimate) < 0 ||
	    gnet_stats_copy_queue(&d, cpu_q, &q->queue_counters, q->queue.qlen) < 0 || gnet_stats_finish_copy(&d) < 0)
		goto trim;
	nlmsg_end(skb, nlh);
	return static_cast<int>(skb->len);
trim:
	nlmsg_trim(skb, mark);
	return -1;
}

// Works like tc_fill_qdisc, for class cl of q. Parent and handle start as the qdisc's own handle;
// dump_class gets the header afterwards and can put the class's ids in their place.
int tc_fill_tclass(skbuff *skb, qdisc *q, unsigned long cl, u32 portid, u32 seq, int flags, int event)
{
	const qdisc_class_ops *cops = q->ops->class_ops;
	u8 *mark = skb->tail;
	netlink_msg_header *nlh = nlmsg_put(skb, portid, seq, event, sizeof(tc_msg_header), flags);
	if (!nlh)
		return -1;
	auto *tcm = static_cast<tc_msg_header *>(nlmsg_data(nlh));
	*tcm = {};
	tcm->tcm_ifindex = qdisc_dev(q)->ifindex;
	tcm->tcm_parent = q->handle;
	tcm->tcm_handle = q->handle;
	stats_dump d;
	if (nla_put_string(skb, QDISC_ATTR_KIND, q->ops->id))
		goto trim;
	if (cops->dump_class && cops->dump_class(q, cl, skb, tcm) < 0)
		goto trim;
	if (gnet_stats_start_copy_compat(skb, QDISC_ATTR_STATS2, QDISC_ATTR_STATS, QDISC_ATTR_XSTATS, nullptr, &d) < 0)
		goto trim;
	if (cops->dump_class_stats && cops->dump_class_stats(q, cl, &d) < 0)
		goto trim;
	if (gnet_stats_finish_copy(&d) < 0)
		goto trim;
	nlmsg_end(skb, nlh);
	return static_cast<int>(skb->len);
trim:
	nlmsg_trim(skb, mark);
	return -1;
}

bool request_echoes(const netlink_msg_header *n) { return n->nlmsg_flags & NLM_F_ECHO; }

// The deletion of old and the arrival of new at class clid, to the
// group and (echo) to the requester.
int qdisc_notify(net *ns, skbuff *oskb, const netlink_msg_header *n, u32 clid, qdisc *old, qdisc *neu,
		 bool echo)
{
	u32 portid = oskb ? NETLINK_CB(oskb).portid : 0;
	skbuff *skb = alloc_skb(NLMSG_GOODSIZE, GFP_KERNEL);
	if (!skb)
		return -ENOBUFS;
	// A replacement puts two messages in one buffer: RTM_DELQDISC for old, then RTM_NEWQDISC with
	// NLM_F_REPLACE.
	if (old && !qdisc_is_builtin(old) &&
	    tc_fill_qdisc(skb, old, clid, portid, n->nlmsg_seq, 0, RTM_DELQDISC) < 0)
		goto fail;
	if (neu && !qdisc_is_builtin(neu) &&
	    tc_fill_qdisc(skb, neu, clid, portid, n->nlmsg_seq, old ? NLM_F_REPLACE : 0, RTM_NEWQDISC) < 0)
		goto fail;
	// If both qdiscs are built in or absent, nothing was written, and the empty buffer is freed
	// with -EINVAL. A buffer that is sent belongs to rtnl_send_group and is not freed here.
	if (skb->len)
		return rtnl_send_group(skb, ns, portid, RTNLGRP_TC, echo);
fail:
	kfree_skb(skb);
	return -EINVAL;
}

// The notification reads old, so it must come before the destroy. Its result is ignored, and the
// caller's reference on old is used up either way.
void notify_and_destroy(net *ns, skbuff *skb, const netlink_msg_header *n, u32 clid, qdisc *old, qdisc *neu)
{
	if (old || neu)
		qdisc_notify(ns, skb, n, clid, old, neu, request_echoes(n));
	if (old)
		qdisc_destroy(old);
}

// Puts neu, or nothing if it is null, at classid of parent, or on the device itself if parent is
// null. On success the caller's reference on neu passes to the tree; on error it stays with the
// caller, who must drop it.
int qdisc_graft_request(net_device *dev, qdisc *parent, skbuff *skb, const netlink_msg_header *n, u32 classid,
			qdisc *neu, qdisc *old)
{
	net *ns = dev_net(dev);
	if (parent) {
		const qdisc_class_ops *cops = parent->ops->class_ops;
		if (!cops || !cops->graft)
			return -EOPNOTSUPP;
		unsigned long cl = cops->find_class(parent, classid);
		if (!cl)
			return -ENOENT;
		// graft is given the address of old to report the qdisc it displaced, so a caller may pass
		// null for old, as tc_qdisc_modify does.
		int err = cops->graft(parent, cl, neu, &old);
		cops->release_class(parent, cl);
		if (!err)
			notify_and_destroy(ns, skb, n, classid, old, neu);
		return err;
	}

	unsigned int num_q = dev->tx_queue_count;
	netdev_tx_queue *ingress = nullptr;
	// Ingress is recognised by the flag on either qdisc, not by classid. It has a single queue,
	// whatever the number of transmit queues.
	if ((old && (old->flags & QDISC_INGRESS)) || (neu && (neu->flags & QDISC_INGRESS))) {
		num_q = 1;
		ingress = dev->ingress_queue;
		if (!ingress)
			return -ENOENT;
	}
	// The queue pointers are changed with the device deactivated. The state is read once, so the
	// device is activated again only if it was deactivated here.
	bool up = dev->flags & IFF_UP;
	if (up)
		dev_deactivate(dev);
	// A type with an attach hook skips this loop and places itself on the queues further down.
	if (!neu || !neu->ops->attach) {
		for (unsigned int i = 0; i < num_q; i++) {
			netdev_tx_queue *txq = ingress ? ingress : netdev_get_tx_queue(dev, i);
			qdisc *replaced = dev_graft_qdisc(txq, neu);
			// All queues share neu. The caller's reference covers queue 0 and each further queue
			// adds one; with four queues, that makes four here and a fifth for root_qdisc below.
			if (neu && i > 0)
				atomic_inc(&neu->refcount);
			if (ingress)
				old = replaced;
			else
				qdisc_destroy(replaced);
		}
	}
	if (!ingress) {
		notify_and_destroy(ns, skb, n, classid, dev->root_qdisc, neu);
		// This reference is for root_qdisc itself. A type with attach needs no extra one, because
		// the loop did not run and the caller's reference is still unspent.
		if (neu && !neu->ops->attach)
			atomic_inc(&neu->refcount);
		dev->root_qdisc = neu ? neu : &noop_qdisc;
		if (neu && neu->ops->attach)
			neu->ops->attach(neu);
	} else {
		notify_and_destroy(ns, skb, n, classid, old, neu);
	}
	if (up)
		dev_activate(dev);
	return 0;
}

// A record that init refused or never reached: freed without destroy.
void qdisc_free_unborn(qdisc *q)
{
	// Type and device are read first because they are reached through q. The allocation begins
	// align_offset bytes before q, so that is the address to free.
	const qdisc_ops *ops = q->ops;
	net_device *dev = qdisc_dev(q);
	kfree(reinterpret_cast<u8 *>(q) - q->align_offset);
	dev_put(dev);
	module_put(ops->owner);
}

// Returns a qdisc with one reference, not yet on any queue, for the caller to graft. On failure it
// returns null and sets *errp; -EAGAIN means RTNL was dropped and everything looked up before is
// stale.
qdisc *qdisc_create_from_request(net_device *dev, netdev_tx_queue *txq, qdisc *p, u32 parent, u32 handle,
				 netlink_attr_header **tca, int *errp)
{
	(void)p;
	const netlink_attr_header *kind = tca[QDISC_ATTR_KIND];
	qdisc_ops *ops = qdisc_find_kind(kind);
	int err;
	if (!ops) {
		char name[sizeof(qdisc_ops::id)];
		// nla_strlcpy returns the length of the source, so a name too long for the buffer fails
		// this test and no module is requested under a shortened name.
		if (kind && nla_strlcpy(name, kind, sizeof(name)) < sizeof(name)) {
			rtnl_unlock();
			request_module("sch_%s", name);
			rtnl_lock();
			ops = qdisc_find_kind(kind);
			if (ops) {
				// The type exists now, but dev, txq and the parent were found before RTNL was
				// dropped and may be gone. The reference is returned, and the replay looks
				// everything up again.
				module_put(ops->owner);
				*errp = -EAGAIN;
				return nullptr;
			}
		}
		*errp = -ENOENT;
		return nullptr;
	}
	qdisc *sch = qdisc_allocate(txq, ops);
	if (IS_ERR(sch)) {
		module_put(ops->owner);
		*errp = static_cast<int>(PTR_ERR(sch));
		return nullptr;
	}
	sch->parent = parent;
	// For ingress the caller passes the parent id as the handle. The result is fixed at major
	// ffff, minor 0, and no automatic handle is drawn.
	if (handle == TC_H_INGRESS) {
		sch->flags |= QDISC_INGRESS;
		handle = TC_H_MAKE(TC_H_INGRESS, 0);
	} else {
		if (handle == 0) {
			handle = qdisc_alloc_handle(dev);
			if (handle == 0) {
				qdisc_free_unborn(sch);
				*errp = -ENOMEM;
				return nullptr;
			}
		}
		if (dev->tx_queue_count < 2)
			sch->flags |= QDISC_ONE_TXQUEUE | QDISC_NO_PARENT;
	}
	sch->handle = handle;
	if (ops->init) {
		err = ops->init(sch, tca[QDISC_ATTR_OPTIONS]);
		// destroy is not called on this path, so an init that fails has to undo its own partial
		// work. Failures after this point go through abort, which does call destroy.
		if (err) {
			qdisc_free_unborn(sch);
			*errp = err;
			return nullptr;
		}
	}
	// Tested after init, so a type can set the flag there.
	if (sch->flags & QDISC_PERCPU_STATS) {
		sch->cpu_basic_counters = alloc_percpu<qdisc_cpu_basic_counters>();
		sch->cpu_queue_counters = alloc_percpu<qdisc_queue_counters>();
		if (!sch->cpu_basic_counters || !sch->cpu_queue_counters) {
			err = -ENOMEM;
			goto abort;
		}
	}
	if (tca[QDISC_ATTR_STAB]) {
		qdisc_size_table *stab = qdisc_size_table_get(tca[QDISC_ATTR_STAB]);
		if (IS_ERR(stab)) {
			// size_table is still null here, so the error pointer does not reach qdisc_put_stab.
			err = static_cast<int>(PTR_ERR(stab));
			goto abort;
		}
		sch->size_table = stab;
	}
	if (tca[QDISC_ATTR_RATE]) {
		err = -EOPNOTSUPP;
		if (sch->flags & QDISC_MQ_ROOT)
			goto abort;
		// The root lock is the disabling of bottom halves, which the
		// estimator's sample runs under in any case.
		err = gen_new_estimator(&sch->basic_counters,
					static_cast<const qdisc_cpu_basic_counters *>(sch->cpu_basic_counters),
					&sch->rate_estimate, nullptr, tca[QDISC_ATTR_RATE]);
		if (err)
			goto abort;
	}
	// The qdisc is listed only when every step that can fail is done, so abort has nothing to
	// unlink.
	qdisc_list_add(sch);
	return sch;
abort:
	// Serves failures at different stages, so these calls also run for things not made yet, such
	// as a null size table after a failed per-CPU allocation. The record itself must go last.
	gen_kill_estimator(&sch->basic_counters, &sch->rate_estimate);
	free_percpu(sch->cpu_basic_counters);
	free_percpu(sch->cpu_queue_counters);
	qdisc_put_stab(sch->size_table);
	if (ops->destroy)
		ops->destroy(sch);
	qdisc_free_unborn(sch);
	*errp = err;
	return nullptr;
}

// Changes a live qdisc in steps: options, size table, rate. A failing step does not undo the
// earlier ones, so a refused size table leaves the new options in force.
int qdisc_change(qdisc *sch, netlink_attr_header **tca)
{
	if (tca[QDISC_ATTR_OPTIONS]) {
		if (!sch->ops->change)
			return -EINVAL;
		int err = sch->ops->change(sch, tca[QDISC_ATTR_OPTIONS]);
		if (err)
			return err;
	}
	qdisc_size_table *stab = nullptr;
	if (tca[QDISC_ATTR_STAB]) {
		stab = qdisc_size_table_get(tca[QDISC_ATTR_STAB]);
		if (IS_ERR(stab))
			return static_cast<int>(PTR_ERR(stab));
	}
	// stab is null when the request carries no size table, so such a change removes the table in
	// use. The new pointer is stored before the old table is released.
	qdisc_size_table *ostab = sch->size_table;
	sch->size_table = stab;
	qdisc_put_stab(ostab);
	// The result is ignored because the changes above cannot be taken back. A rate for a
	// multiqueue root is passed over here, while creation refuses it.
	if (tca[QDISC_ATTR_RATE] && !(sch->flags & QDISC_MQ_ROOT))
		gen_replace_estimator(&sch->basic_counters,
				      static_cast<const qdisc_cpu_basic_counters *>(sch->cpu_basic_counters),
				      &sch->rate_estimate, nullptr, tca[QDISC_ATTR_RATE]);
	return 0;
}

using qdisc_attrs = netlink_attr_header *[QDISC_ATTR_MAX + 1];

// A request that names no kind agrees with any qdisc.
bool kind_differs(const netlink_attr_header *kind, const qdisc *q) { return kind && nla_strcmp(kind, q->ops->id); }

// A request's attributes and its device: 0, the parse error or -ENODEV.
int tc_request_device(netlink_msg_header *n, net *ns, qdisc_attrs tca, tc_msg_header **tcm, net_device **dev)
{
	int err = nlmsg_parse(n, sizeof(tc_msg_header), tca, QDISC_ATTR_MAX, nullptr);
	if (err < 0)
		return err;
	*tcm = static_cast<tc_msg_header *>(nlmsg_data(n));
	*dev = __dev_get_by_index(ns, (*tcm)->tcm_ifindex);
	return *dev ? 0 : -ENODEV;
}

}  // namespace

// Parent, handle and flags decide between creating, replacing, grafting an existing qdisc
// elsewhere and changing in place. For parent 1:10 and handle 20:, with that class on a default
// leaf, it finds 1:, takes the leaf, and creates 20: there if the device has none and NLM_F_CREATE
// is set.
int tc_qdisc_modify(skbuff *skb, netlink_msg_header *n)
{
	net *ns = sock_net(skb->owner_sock);
	if (!netlink_net_capable(skb, CAP_NET_ADMIN))
		return -EPERM;
	const u16 flags = n->nlmsg_flags;
	// Each pass parses and looks up everything anew. Only -EAGAIN from the creation starts another
	// one.
	for (;;) {
		qdisc_attrs tca;
		tc_msg_header *tcm;
		net_device *dev;
		int err = tc_request_device(n, ns, tca, &tcm, &dev);
		if (err)
			return err;
		u32 clid = tcm->tcm_parent;
		qdisc *q = nullptr, *p = nullptr;
		bool create = false;

		if (clid) {
			if (clid == TC_H_ROOT) {
				q = dev->root_qdisc;
			} else if (clid == TC_H_INGRESS) {
				// The ingress queue is made on first demand, even if the request fails later.
				// Without it, the creation below answers -ENOENT.
				if (netdev_tx_queue *ingress = dev_ingress_queue_create(dev))
					q = ingress->standby_qdisc;
			} else {
				p = qdisc_find_by_handle(dev, TC_H_MAJ(clid));
				if (!p)
					return -ENOENT;
				q = qdisc_leaf(p, clid);
			}
			// A default qdisc (handle 0) is replaced, never changed in place.
			if (q && q->handle == 0)
				q = nullptr;
			// Skipped only when the handle names the qdisc already at this place, which is then
			// changed.
			if (!q || !tcm->tcm_handle || q->handle != tcm->tcm_handle) {
				if (tcm->tcm_handle) {
					// Another qdisc holds this place: with 1: at the root, a request for 2:
					// without NLM_F_REPLACE ends here.
					if (q && !(flags & NLM_F_REPLACE))
						return -EEXIST;
					if (TC_H_MIN(tcm->tcm_handle))
						return -EINVAL;
					q = qdisc_find_by_handle(dev, tcm->tcm_handle);
					if (!q) {
						create = true;
					} else {
						if (flags & NLM_F_EXCL)
							return -EEXIST;
						if (kind_differs(tca[QDISC_ATTR_KIND], q))
							return -EINVAL;
						// The handle names a qdisc already on the device, to be grafted here too.
						// It must not be p or contain p, or the tree would have a cycle.
						if (q == p || (p && qdisc_check_loop(q, p, 0)))
							return -ELOOP;
						// This reference is for the new place. If the graft fails, qdisc_destroy
						// drops it again and the older references keep the qdisc alive.
						atomic_inc(&q->refcount);
						goto graft;
					}
				} else if (!q) {
					create = true;
				} else if ((flags & NLM_F_CREATE) && (flags & NLM_F_REPLACE) &&
					   ((flags & NLM_F_EXCL) || kind_differs(tca[QDISC_ATTR_KIND], q))) {
					// Without a handle, an existing qdisc gives way only with both flags and a
					// different kind or NLM_F_EXCL. The same kind without NLM_F_EXCL is changed in
					// place and keeps its handle.
					create = true;
				}
			}
		} else {
			if (!tcm->tcm_handle)
				return -EINVAL;
			// With no parent there is no place to graft to, so a handle alone can lead to a change
			// but not to a creation.
			q = qdisc_find_by_handle(dev, tcm->tcm_handle);
		}

		if (!create) {
			if (!q)
				return -ENOENT;
			if (flags & NLM_F_EXCL)
				return -EEXIST;
			if (kind_differs(tca[QDISC_ATTR_KIND], q))
				return -EINVAL;
			err = qdisc_change(q, tca);
			if (err == 0)
				qdisc_notify(ns, skb, n, clid, nullptr, q, request_echoes(n));
			return err;
		}

		if (!(flags & NLM_F_CREATE))
			return -ENOENT;
		if (clid == TC_H_INGRESS) {
			if (dev->ingress_queue)
				q = qdisc_create_from_request(dev, dev->ingress_queue, p, tcm->tcm_parent,
							      tcm->tcm_parent, tca, &err);
			else
				err = -ENOENT;
		} else {
			netdev_tx_queue *txq;
			// The parent's type may choose the queue for the class; otherwise the child uses its
			// parent's queue. A root starts from queue 0, and the graft puts it on the others.
			if (p && p->ops->class_ops && p->ops->class_ops->queue_for_class)
				txq = p->ops->class_ops->queue_for_class(p, tcm);
			else if (p)
				txq = p->tx_queue;
			else
				txq = netdev_get_tx_queue(dev, 0);
			q = qdisc_create_from_request(dev, txq, p, tcm->tcm_parent, tcm->tcm_handle, tca, &err);
		}
		if (!q) {
			if (err == -EAGAIN)
				continue;
			return err;
		}
	graft:
		err = qdisc_graft_request(dev, p, skb, n, clid, q, nullptr);
		if (err) {
			qdisc_destroy(q);
			return err;
		}
		return 0;
	}
}

int tc_qdisc_get_or_delete(skbuff *skb, netlink_msg_header *n)
{
	net *ns = sock_net(skb->owner_sock);
	bool del = n->nlmsg_type == RTM_DELQDISC;
	if (del && !netlink_net_capable(skb, CAP_NET_ADMIN))
		return -EPERM;
	qdisc_attrs tca;
	tc_msg_header *tcm;
	net_device *dev;
	int err = tc_request_device(n, ns, tca, &tcm, &dev);
	if (err)
		return err;
	u32 clid = tcm->tcm_parent;
	qdisc *q = nullptr, *p = nullptr;
	if (clid) {
		if (clid == TC_H_ROOT) {
			q = dev->root_qdisc;
		} else if (TC_H_MAJ(clid) == TC_H_MAJ(TC_H_INGRESS)) {
			// Unlike creation, a lookup makes no ingress queue; if there is none, the answer is
			// -ENOENT.
			if (dev->ingress_queue)
				q = dev->ingress_queue->standby_qdisc;
		} else {
			p = qdisc_find_by_handle(dev, TC_H_MAJ(clid));
			if (!p)
				return -ENOENT;
			q = qdisc_leaf(p, clid);
		}
		if (!q)
			return -ENOENT;
		if (tcm->tcm_handle && q->handle != tcm->tcm_handle)
			return -EINVAL;
	} else {
		q = qdisc_find_by_handle(dev, tcm->tcm_handle);
		if (!q)
			return -ENOENT;
	}
	if (kind_differs(tca[QDISC_ATTR_KIND], q))
		return -EINVAL;
	if (!del) {
		// The reply to a get is an RTM_NEWQDISC notification with echo forced on, so the requester
		// receives it along with the group.
		qdisc_notify(ns, skb, n, clid, nullptr, q, true);
		return 0;
	}
	// Deletion is a graft of nothing, so it must know the place and not just the handle. Handle 0
	// marks a default qdisc, which is treated as absent.
	if (!clid)
		return -EINVAL;
	if (q->handle == 0)
		return -ENOENT;
	return qdisc_graft_request(dev, p, skb, n, clid, nullptr, q);
}

namespace {

int tclass_notify(net *ns, skbuff *oskb, const netlink_msg_header *n, qdisc *q, unsigned long cl, int event,
		  bool echo)
{
	u32 portid = oskb ? NETLINK_CB(oskb).portid : 0;
	skbuff *skb = alloc_skb(NLMSG_GOODSIZE, GFP_KERNEL);
	if (!skb)
		return -ENOBUFS;
	if (tc_fill_tclass(skb, q, cl, portid, n->nlmsg_seq, 0, event) < 0) {
		kfree_skb(skb);
		return -EINVAL;
	}
	return rtnl_send_group(skb, ns, portid, RTNLGRP_TC, echo);
}

}  // namespace

// Completes partial ids, finds the qdisc and class, then acts by message type. A nonzero cl must
// be given back with release_class on every way out.
int tc_class_request(skbuff *skb, netlink_msg_header *n)
{
	net *ns = sock_net(skb->owner_sock);
	int type = n->nlmsg_type;
	if (type != RTM_GETTCLASS && !netlink_net_capable(skb, CAP_NET_ADMIN))
		return -EPERM;
	qdisc_attrs tca;
	tc_msg_header *tcm;
	net_device *dev;
	int err = tc_request_device(n, ns, tca, &tcm, &dev);
	if (err)
		return err;

	// portid holds the parent class id here, not a netlink port. Handle 0:10 with parent 1:0
	// selects qdisc 1: and class 1:10. Two majors must agree; if neither is given, the root
	// qdisc's is used.
	u32 portid = tcm->tcm_parent;
	u32 clid = tcm->tcm_handle;
	u32 qid = TC_H_MAJ(clid);
	if (portid != TC_H_ROOT) {
		u32 qid1 = TC_H_MAJ(portid);
		if (qid && qid1) {
			if (qid != qid1)
				return -EINVAL;
		} else if (qid1) {
			qid = qid1;
		} else if (qid == 0) {
			qid = dev->root_qdisc->handle;
		}
		if (portid)
			portid = TC_H_MAKE(qid, portid);
	} else if (qid == 0) {
		qid = dev->root_qdisc->handle;
	}

	qdisc *q = qdisc_find_by_handle(dev, qid);
	if (!q)
		return -ENOENT;
	const qdisc_class_ops *cops = q->ops->class_ops;
	if (!cops)
		return -EINVAL;
	// If no class is named, the parent TC_H_ROOT stands for the qdisc's own handle; otherwise clid
	// stays 0 and is passed so to change_class.
	if (clid == 0) {
		if (portid == TC_H_ROOT)
			clid = qid;
	} else {
		clid = TC_H_MAKE(qid, clid);
	}
	unsigned long cl = clid ? cops->find_class(q, clid) : 0;

	if (cl == 0) {
		if (type != RTM_NEWTCLASS || !(n->nlmsg_flags & NLM_F_CREATE))
			return -ENOENT;
	} else if (type == RTM_NEWTCLASS) {
		if (n->nlmsg_flags & NLM_F_EXCL) {
			cops->release_class(q, cl);
			return -EEXIST;
		}
	} else {
		if (type == RTM_DELTCLASS) {
			// The message is made while the class still exists.
			u32 seqport = NETLINK_CB(skb).portid;
			skbuff *note = alloc_skb(NLMSG_GOODSIZE, GFP_KERNEL);
			err = -ENOBUFS;
			if (note && tc_fill_tclass(note, q, cl, seqport, n->nlmsg_seq, 0, RTM_DELTCLASS) < 0)
				err = -EINVAL;
			else if (note)
				err = cops->delete_class ? cops->delete_class(q, cl) : -EOPNOTSUPP;
			// The message is sent only after the class was deleted; on failure it is dropped, so
			// listeners hear of no deletion that did not happen.
			if (err == 0)
				rtnl_send_group(note, ns, seqport, RTNLGRP_TC, request_echoes(n));
			else
				kfree_skb(note);
		} else if (type == RTM_GETTCLASS) {
			err = tclass_notify(ns, skb, n, q, cl, RTM_NEWTCLASS, true);
		} else {
			err = -EINVAL;
		}
		cops->release_class(q, cl);
		return err;
	}

	// change_class gets the address of new_cl to report a class it creates. The hold from
	// find_class belongs to cl, so cl is the one released below.
	unsigned long new_cl = cl;
	err = -EOPNOTSUPP;
	if (cops->change_class)
		err = cops->change_class(q, clid, portid, tca, &new_cl);
	if (err == 0)
		tclass_notify(ns, skb, n, q, new_cl, RTM_NEWTCLASS, request_echoes(n));
	if (cl)
		cops->release_class(q, cl);
	return err;
}

// ---- Dumps -------------------------------------------------------------------------------------

namespace {

// The root and its list from position s_q_idx; -1 when the buffer filled.
int tc_dump_qdisc_root(qdisc *root, skbuff *skb, netlink_dump_state *cb, int *q_idx_p, int s_q_idx)
{
	int q_idx = *q_idx_p;
	u32 portid = NETLINK_CB(cb->skb).portid;
	int ret = 0;
	// Counts skipped and built-in qdiscs too, so a position means the same on the next pass. A
	// message that did not fit is not counted, and the next pass starts with it.
	auto dump_one = [&](qdisc *q) {
		if (q_idx >= s_q_idx && !qdisc_is_builtin(q) &&
		    tc_fill_qdisc(skb, q, q->parent, portid, cb->nlh->nlmsg_seq, NLM_F_MULTI, RTM_NEWQDISC) <= 0)
			return false;
		q_idx++;
		return true;
	};
	if (!dump_one(root)) {
		ret = -1;
	} else {
		list_link *pos;
		list_for_each(pos, &root->list) {
			if (!dump_one(container_of(pos, &qdisc::list))) {
				ret = -1;
				break;
			}
		}
	}
	*q_idx_p = q_idx;
	return ret;
}

// The walker is embedded so that the callback, which is given only the walker, can get back to the
// buffer and dump state through container_of.
struct qdisc_dump_walker {
	qdisc_class_walker w;
	skbuff *skb;
	netlink_dump_state *cb;
};

int qdisc_class_dump(qdisc *q, unsigned long cl, qdisc_class_walker *w)
{
	auto *a = container_of(w, &qdisc_dump_walker::w);
	return tc_fill_tclass(a->skb, q, cl, NETLINK_CB(a->cb->skb).portid, a->cb->nlh->nlmsg_seq, NLM_F_MULTI,
			      RTM_NEWTCLASS);
}

// cb->args[0] is the index of the qdisc and args[1] the classes already done in it. With 2 and 5,
// qdiscs 0 and 1 are counted past and the walk in the next one skips five classes.
int tc_dump_tclass_qdisc(qdisc *q, skbuff *skb, const tc_msg_header *tcm, netlink_dump_state *cb, int *t_p,
			 int s_t)
{
	if (qdisc_is_builtin(q) || *t_p < s_t || !q->ops->class_ops ||
	    (tcm->tcm_parent && TC_H_MAJ(tcm->tcm_parent) != q->handle)) {
		(*t_p)++;
		return 0;
	}
	// The saved class position belongs to the qdisc where the last pass stopped, so later ones
	// start from their first class.
	if (*t_p > s_t)
		memset(&cb->args[1], 0, sizeof(cb->args) - sizeof(cb->args[0]));
	qdisc_dump_walker arg = {{0, static_cast<int>(cb->args[1]), 0, qdisc_class_dump}, skb, cb};
	q->ops->class_ops->walk_classes(q, &arg.w);
	cb->args[1] = arg.w.count;
	if (arg.w.stop)
		return -1;
	(*t_p)++;
	return 0;
}

int tc_dump_tclass_root(qdisc *root, skbuff *skb, const tc_msg_header *tcm, netlink_dump_state *cb, int *t_p,
			int s_t)
{
	if (tc_dump_tclass_qdisc(root, skb, tcm, cb, t_p, s_t) < 0)
		return -1;
	list_link *pos;
	list_for_each(pos, &root->list)
		if (tc_dump_tclass_qdisc(container_of(pos, &qdisc::list), skb, tcm, cb, t_p, s_t) < 0)
			return -1;
	return 0;
}

}  // namespace

int tc_dump_qdiscs(skbuff *skb, netlink_dump_state *cb)
{
	net *ns = sock_net(skb->owner_sock);
	int s_idx = static_cast<int>(cb->args[0]);
	int s_q_idx = static_cast<int>(cb->args[1]);
	int idx = 0, q_idx = s_q_idx;
	list_link *pos;
	list_for_each(pos, &ns->device_list) {
		net_device *dev = container_of(pos, &net_device::device_list_link);
		if (idx < s_idx) {
			idx++;
			continue;
		}
		// The saved qdisc position applies only to the device where the last pass stopped.
		if (idx > s_idx)
			s_q_idx = 0;
		q_idx = 0;
		if (tc_dump_qdisc_root(dev->root_qdisc, skb, cb, &q_idx, s_q_idx) < 0)
			break;
		if (dev->ingress_queue &&
		    tc_dump_qdisc_root(dev->ingress_queue->standby_qdisc, skb, cb, &q_idx, s_q_idx) < 0)
			break;
		idx++;
	}
	// After a full pass idx equals the number of devices, so the next call skips them all and adds
	// nothing, which ends the dump.
	cb->args[0] = idx;
	cb->args[1] = q_idx;
	return static_cast<int>(skb->len);
}

int tc_dump_classes(skbuff *skb, netlink_dump_state *cb)
{
	// A short header or an unknown device gives an empty dump, not an error.
	if (nlmsg_len(cb->nlh) < static_cast<int>(sizeof(tc_msg_header)))
		return 0;
	const auto *tcm = static_cast<const tc_msg_header *>(nlmsg_data(cb->nlh));
	net *ns = sock_net(skb->owner_sock);
	net_device *dev = __dev_get_by_index(ns, tcm->tcm_ifindex);
	if (!dev)
		return 0;
	int s_t = static_cast<int>(cb->args[0]);
	int t = 0;
	// The ingress qdiscs continue the same count t and are left for the next pass if the root's
	// part filled the buffer.
	if (tc_dump_tclass_root(dev->root_qdisc, skb, tcm, cb, &t, s_t) == 0 && dev->ingress_queue)
		tc_dump_tclass_root(dev->ingress_queue->standby_qdisc, skb, tcm, cb, &t, s_t);
	cb->args[0] = t;
	return static_cast<int>(skb->len);
}

// ---- Start-up ----------------------------------------------------------------------------------

namespace {

constexpr u32 NSEC_PER_USEC = 1000;
constexpr u32 PSCHED_TICK_NSEC = 64;
constexpr u32 NSEC_PER_SEC = 1000000000;
// Nanoseconds per timer tick: with HZ at 250 this is 4000000, and the division in psched_show
// gives 250 again.
constexpr u32 CLOCK_RESOLUTION_NSEC = NSEC_PER_SEC / HZ;

// The first three figures are constant and print as 000003e8 00000040 000f4240; the last depends
// on HZ.
int psched_show(seq_file_state *seq, void *)
{
	seq_printf(seq, "%08x %08x %08x %08x\n", NSEC_PER_USEC, PSCHED_TICK_NSEC, 1000000u,
		   NSEC_PER_SEC / CLOCK_RESOLUTION_NSEC);
	return 0;
}

int psched_open(inode_cache *inode, filp *file) { return single_open_net(inode, file, psched_show); }

const file_ops psched_fops = {.llseek = seq_lseek, .read = seq_read, .open = psched_open, .release = single_release_net};

int psched_net_init(net *ns) { return proc_create("psched", 0444, ns->proc_dir, &psched_fops) ? 0 : -ENOMEM; }
void psched_net_exit(net *ns) { remove_proc_entry("psched", ns->proc_dir); }

pernet_ops psched_net_ops = {
	.list = {},
	.init = psched_net_init,
	.exit = psched_net_exit,
	.exit_batch = nullptr,
	.id = nullptr,
	.size = 0,
};

int pktsched_init()
{
	// Only this step can make the start-up fail; the results of the type registrations below are
	// not looked at.
	int err = register_pernet_subsys(&psched_net_ops);
	if (err) {
		printk(KERN_ERR "pktsched_init: cannot initialize per netns operations\n");
		return err;
	}
	register_qdisc(&fq_codel_qdisc_ops);
	register_qdisc(&pfifo_qdisc_ops);
	register_qdisc(&bfifo_qdisc_ops);
	register_qdisc(&pfifo_head_drop_qdisc_ops);
	register_qdisc(&mq_qdisc_ops);
	rtnl_register(0, RTM_NEWQDISC, tc_qdisc_modify, nullptr, nullptr);
	rtnl_register(0, RTM_DELQDISC, tc_qdisc_get_or_delete, nullptr, nullptr);
	rtnl_register(0, RTM_GETQDISC, tc_qdisc_get_or_delete, tc_dump_qdiscs, nullptr);
	rtnl_register(0, RTM_NEWTCLASS, tc_class_request, nullptr, nullptr);
	rtnl_register(0, RTM_DELTCLASS, tc_class_request, nullptr, nullptr);
	rtnl_register(0, RTM_GETTCLASS, tc_class_request, tc_dump_classes, nullptr);
	return 0;
}

// After the drivers: the discard discipline, and fq_codel once more
// (already there: refused and ignored).
int sched_late_types_init()
{
	register_qdisc(&blackhole_qdisc_ops);
	register_qdisc(&fq_codel_qdisc_ops);
	return 0;
}

}  // namespace

// Subsystem initcalls run before device initcalls, so the late types are added to a registry that
// is already filled.
subsys_initcall(pktsched_init);
device_initcall(sched_late_types_init);

}  // namespace quarn
