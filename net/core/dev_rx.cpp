// The device receive path: the backlog queue that netif_rx fills from
// interrupt handlers, the NAPI polling contexts and the NET_RX softirq
// that polls them within a budget, the receive core that delivers a
// packet to taps, the VLAN hook, an upper layer's receive hook and the
// protocol handlers, the registration of handlers and offloads, and the
// forwarding of a packet into another device's receive path.
//
// The softnet lists change with interrupts off (interrupt handlers add to
// them); handlers are walked under RCU, which the removers wait for.
#define QUARN_NET_FILE "net/core/dev_rx.cpp"

#include "hrtimer.h"
#include "errno.h"
#include "interrupt.h"
#include "irqflags.h"
#include "jiffies.h"
#include "net/etherdevice.h"
#include "net/netdevice.h"
#include "net/rtnetlink.h"
#include "net/sock.h"
#include "net/utils.h"
#include "printk.h"
#include "sched.h"
#include "task.h"
#include "timekeeping.h"
#include "timer.h"

namespace quarn {

softnet_data softnet;
LIST_HEAD(ptype_all);
LIST_HEAD(offload_base);
int dev_weight = 64;
int netdev_budget = 300;
int netdev_max_backlog = 1000;
int netdev_tstamp_prequeue = 1;

namespace {

constexpr unsigned int PTYPE_HASH_SIZE = 16;
list_link ptype_base[PTYPE_HASH_SIZE] = {
	LIST_HEAD_INIT(ptype_base[0]),	LIST_HEAD_INIT(ptype_base[1]),	LIST_HEAD_INIT(ptype_base[2]),
	LIST_HEAD_INIT(ptype_base[3]),	LIST_HEAD_INIT(ptype_base[4]),	LIST_HEAD_INIT(ptype_base[5]),
	LIST_HEAD_INIT(ptype_base[6]),	LIST_HEAD_INIT(ptype_base[7]),	LIST_HEAD_INIT(ptype_base[8]),
	LIST_HEAD_INIT(ptype_base[9]),	LIST_HEAD_INIT(ptype_base[10]), LIST_HEAD_INIT(ptype_base[11]),
	LIST_HEAD_INIT(ptype_base[12]), LIST_HEAD_INIT(ptype_base[13]), LIST_HEAD_INIT(ptype_base[14]),
	LIST_HEAD_INIT(ptype_base[15]),
};

constexpr unsigned int NAPI_HASH_SIZE = 256;
hash_list_head napi_hash[NAPI_HASH_SIZE];
unsigned int napi_gen_id;

list_link *ptype_head(const packet_type_handler *pt)
{
	if (pt->protocol == ETH_P_ALL)
		return pt->dev ? &pt->dev->device_taps : &ptype_all;
	return pt->dev ? &pt->dev->device_handlers : &ptype_base[net_to_host16(pt->protocol) & (PTYPE_HASH_SIZE - 1)];
}

inline packet_type_handler *handler_of(list_link *l) { return container_of(l, &packet_type_handler::list_link); }

inline void net_timestamp_check(bool cond, skbuff *skb)
{
	if (unlikely(atomic_read(&netstamp_users)) && cond && !skb->timestamp)
		net_timestamp_now(skb);
}

}  // namespace

// ---- Registrations -----------------------------------------------------------------------------

void dev_add_pack(packet_type_handler *pt) { list_add(&pt->list_link, ptype_head(pt)); }

void __dev_remove_pack(packet_type_handler *pt)
{
	list_link *head = ptype_head(pt), *pos;
	list_for_each(pos, head) {
		if (handler_of(pos) == pt) {
			list_del(&pt->list_link);
			return;
		}
	}
	pr_warn("dev_remove_pack: %p not found\n", pt);
}

void dev_remove_pack(packet_type_handler *pt)
{
	__dev_remove_pack(pt);
	synchronize_net();
}

void dev_add_offload(ethertype_offload *po) { list_add(&po->list_link, &offload_base); }

void dev_remove_offload(ethertype_offload *po)
{
	list_link *pos;
	bool found = false;
	list_for_each(pos, &offload_base) {
		if (container_of(pos, &ethertype_offload::list_link) == po) {
			list_del(&po->list_link);
			found = true;
			break;
		}
	}
	if (!found)
		pr_warn("dev_remove_offload: %p not found\n", po);
	synchronize_net();
}

void synchronize_net() { synchronize_rcu(); }

int netdev_rx_handler_register(net_device *dev, rx_handler_func rx_handler, void *rx_handler_data)
{
	ASSERT_RTNL();
	if (dev->rx_handler)
		return -EBUSY;
	dev->rx_handler_data = rx_handler_data;
	dev->rx_handler = rx_handler;
	return 0;
}

void netdev_rx_handler_unregister(net_device *dev)
{
	ASSERT_RTNL();
	dev->rx_handler = nullptr;
	synchronize_net();
	dev->rx_handler_data = nullptr;
}

// ---- The receive core --------------------------------------------------------------------------

namespace {

int deliver_skb(skbuff *skb, packet_type_handler *pt, net_device *orig_dev)
{
	if (unlikely(skb_orphan_frags(skb, GFP_ATOMIC)))
		return -ENOMEM;
	atomic_inc(&skb->ref_count);
	return pt->receive(skb, skb->dev, pt, orig_dev);
}

// Handlers of one list for the packet's type, one step behind the walk.
void deliver_ptype_list(skbuff *skb, packet_type_handler **pt, net_device *orig_dev, be16 type, list_link *list)
{
	packet_type_handler *pt_prev = *pt;
	list_link *pos;
	list_for_each(pos, list) {
		packet_type_handler *ptype = handler_of(pos);
		if (ptype->protocol != type)
			continue;
		if (pt_prev)
			deliver_skb(skb, pt_prev, orig_dev);
		pt_prev = ptype;
	}
	*pt = pt_prev;
}

// The taps of one list, one step behind the walk.
inline void deliver_taps(skbuff *skb, packet_type_handler **pt, net_device *orig_dev, list_link *list, int *ret)
{
	packet_type_handler *pt_prev = *pt;
	list_link *pos;
	list_for_each(pos, list) {
		if (pt_prev)
			*ret = deliver_skb(skb, pt_prev, orig_dev);
		pt_prev = handler_of(pos);
	}
	*pt = pt_prev;
}

// The protocols a packet from the emergency reserves may reach.
bool skb_reserve_protocol(const skbuff *skb)
{
	switch (skb->protocol) {
	case ETH_P_ARP:
	case ETH_P_IP:
	case ETH_P_IPV6:
	case ETH_P_8021Q:
	case ETH_P_8021AD:
		return true;
	default:
		return false;
	}
}

// A frame that only protocol handlers look at: no packet tap on either
// list, no receive hook, no VLAN tag in band or in the metadata.
inline bool netif_receive_is_plain(const skbuff *skb)
{
	const net_device *dev = skb->dev;
	return list_empty(&ptype_all) && list_empty(&dev->device_taps) && !dev->rx_handler &&
	       !skb_vlan_tag_present(skb) && skb->protocol != ETH_P_8021Q && skb->protocol != ETH_P_8021AD;
}

inline void netif_receive_reset_headers(skbuff *skb)
{
	skb_reset_network_header(skb);
	if (!skb_transport_header_was_set(skb))
		skb_reset_transport_header(skb);
	skb_reset_mac_len(skb);
}

// Everything but the plain frame with one handler: taps, a VLAN tag, the
// receive hook, the reserves, several handlers. Out of line, so that the
// plain frame's way keeps no registers for it.
[[gnu::noinline]] int netif_receive_general(skbuff *skb, bool reserve)
{
	packet_type_handler *pt_prev = nullptr;
	bool deliver_exact = false;
	int ret = NET_RX_DROP;
	net_timestamp_check(!netdev_tstamp_prequeue, skb);
	net_device *orig_dev = skb->dev;
	netif_receive_reset_headers(skb);

another_round:
	skb->input_ifindex = skb->dev->ifindex;
	softnet.processed_count++;
	if (skb->protocol == ETH_P_8021Q || skb->protocol == ETH_P_8021AD) {
		skb = skb_vlan_untag(skb);
		if (unlikely(!skb))
			return ret;
	}
	if (!reserve) {
		deliver_taps(skb, &pt_prev, orig_dev, &ptype_all, &ret);
		deliver_taps(skb, &pt_prev, orig_dev, &skb->dev->device_taps, &ret);
	} else if (!skb_reserve_protocol(skb)) {
		goto drop;
	}
	if (skb_vlan_tag_present(skb)) {
		if (pt_prev) {
			ret = deliver_skb(skb, pt_prev, orig_dev);
			pt_prev = nullptr;
		}
		if (vlan_receive_hook(&skb))
			goto another_round;
		if (unlikely(!skb))
			return ret;
	}
	if (rx_handler_func rx_handler = skb->dev->rx_handler) {
		if (pt_prev) {
			ret = deliver_skb(skb, pt_prev, orig_dev);
			pt_prev = nullptr;
		}
		switch (rx_handler(&skb)) {
		case rx_handler_consumed:
			return NET_RX_SUCCESS;
		case rx_handler_another:
			goto another_round;
		case rx_handler_exact:
			deliver_exact = true;
			break;
		case rx_handler_pass:
			break;
		default:
			// The hook broke its contract: whatever it did with the
			// buffer, it is not ours to touch any more.
			net_warn_ratelimited("%s: receive hook returned an invalid result\n", skb->dev->name);
			return NET_RX_DROP;
		}
	}
	if (unlikely(skb_vlan_tag_present(skb))) {
		// A tag no VLAN device took: the frame was for another host.
		if (skb_vlan_tag_get(skb) & 0xfff)
			skb->packet_kind = PACKET_OTHERHOST;
		skb->vlan_tci = 0;
	}
	{
		be16 type = skb->protocol;
		if (likely(!deliver_exact))
			deliver_ptype_list(skb, &pt_prev, orig_dev, type,
					   &ptype_base[net_to_host16(type) & (PTYPE_HASH_SIZE - 1)]);
		deliver_ptype_list(skb, &pt_prev, orig_dev, type, &orig_dev->device_handlers);
		if (unlikely(skb->dev != orig_dev))
			deliver_ptype_list(skb, &pt_prev, orig_dev, type, &skb->dev->device_handlers);
	}
	if (pt_prev) {
		if (unlikely(skb_orphan_frags(skb, GFP_ATOMIC)))
			goto drop;
		return pt_prev->receive(skb, skb->dev, pt_prev, orig_dev);
	}
drop:
	atomic_inc(&skb->dev->core_rx_dropped);
	kfree_skb(skb);
	return NET_RX_DROP;
}

// The one handler of the frame's type on a list, in *pt; false when a
// second one matches too.
// The walk stops at the first match and looks on only for a second one,
// so that the usual list of one handler takes one test of the type.
inline bool sole_ptype(list_link *list, be16 type, packet_type_handler **pt)
{
	list_link *pos = list->next;
	while (pos != list && handler_of(pos)->protocol != type)
		pos = pos->next;
	if (pos == list)
		return true;
	if (*pt)
		return false;
	*pt = handler_of(pos);
	for (pos = pos->next; pos != list; pos = pos->next)
		if (handler_of(pos)->protocol == type)
			return false;
	return true;
}

// no_stamp_users: the caller has just found no time-stamp user, so the
// core need not ask again.
template <bool no_stamp_users>
int netif_receive_core(skbuff *skb, bool reserve)
{
	// Only protocol handlers look at a plain frame: every step before them
	// depends on a tap, a tag or a hook. With one handler matching it gets
	// the buffer here, without a reference taken for it; no handler (a
	// drop), user pages to copy first and a time stamp to take go the
	// general way too. Every call here ends the way: it keeps no
	// registers for them.
	if (unlikely(reserve || (!no_stamp_users && atomic_read(&netstamp_users)) || !netif_receive_is_plain(skb)))
		return netif_receive_general(skb, reserve);
	net_device *dev = skb->dev;
	be16 type = skb->protocol;
	packet_type_handler *pt = nullptr;
	if (unlikely(!sole_ptype(&ptype_base[net_to_host16(type) & (PTYPE_HASH_SIZE - 1)], type, &pt) ||
		     !sole_ptype(&dev->device_handlers, type, &pt) || !pt || skb_zcopy(skb)))
		return netif_receive_general(skb, false);
	netif_receive_reset_headers(skb);
	skb->input_ifindex = dev->ifindex;
	softnet.processed_count++;
	return pt->receive(skb, dev, pt, dev);
}

template <bool no_stamp_users = false>
int netif_receive_dispatch(skbuff *skb)
{
	if (sk_memalloc_socks() && skb->from_reserve) {
		// The handlers may allocate from the reserves for this packet.
		task_struct *tsk = get_current();
		u32 pflags = tsk->flags;
		tsk->flags |= PF_MEMALLOC;
		int ret = netif_receive_core<no_stamp_users>(skb, true);
		tsk->flags = (tsk->flags & ~PF_MEMALLOC) | (pflags & PF_MEMALLOC);
		return ret;
	}
	return netif_receive_core<no_stamp_users>(skb, false);
}

}  // namespace

int netif_receive_internal(skbuff *skb)
{
	net_timestamp_check(netdev_tstamp_prequeue, skb);
	return netif_receive_dispatch(skb);
}

// Written out in the drivers' poll loops for the whole-kernel link: on
// every received frame the call and its frame cost more than the tests of
// a plain frame.
[[gnu::always_inline]] int netif_receive_skb_sk(sock *, skbuff *skb)
{
	// No time-stamp user (nearly always): nothing to stamp here, and the
	// core is told so rather than asking a second time.
	if (likely(!atomic_read(&netstamp_users)))
		return netif_receive_dispatch<true>(skb);
	return netif_receive_internal(skb);
}

// ---- The backlog -------------------------------------------------------------------------------

namespace {

// Puts a context on the poll list; interrupts are off.
inline void ____napi_schedule(softnet_data *sd, napi_context *napi)
{
	list_add_tail(&napi->poll_link, &sd->napi_poll_list);
	softirq_mark_pending(NET_RX_SOFTIRQ);
}

int enqueue_to_backlog(skbuff *skb)
{
	softnet_data *sd = &softnet;
	unsigned long flags = arch_local_irq_save();
	if (netif_running(skb->dev)) {
		// A queue of exactly the limit still takes one more.
		u32 qlen = skb_queue_len(&sd->backlog_queue);
		if (qlen <= static_cast<u32>(netdev_max_backlog)) {
			// Interrupts are off: the plain bit operation is enough.
			if (!qlen && !__test_and_set_bit(napi_state_scheduled, &sd->backlog_napi.napi_state))
				____napi_schedule(sd, &sd->backlog_napi);
			__skb_queue_tail(&sd->backlog_queue, skb);
			arch_local_irq_restore(flags);
			return NET_RX_SUCCESS;
		}
	}
	sd->backlog_drops++;
	arch_local_irq_restore(flags);
	atomic_inc(&skb->dev->core_rx_dropped);
	kfree_skb(skb);
	return NET_RX_DROP;
}

int backlog_poll(napi_context *napi, int quota)
{
	softnet_data *sd = container_of(napi, &softnet_data::backlog_napi);
	int work = 0;
	napi->weight = dev_weight;
	arch_local_irq_disable();
	for (;;) {
		skbuff *skb;
		while ((skb = __skb_dequeue(&sd->processing_queue))) {
			arch_local_irq_enable();
			netif_receive_dispatch(skb);
			arch_local_irq_disable();
			if (++work >= quota) {
				arch_local_irq_enable();
				return work;
			}
		}
		if (skb_queue_empty(&sd->backlog_queue)) {
			// The scheduled bit is the only one a backlog uses.
			napi->napi_state = 0;
			break;
		}
		skb_queue_splice_tail_init(&sd->backlog_queue, &sd->processing_queue);
	}
	arch_local_irq_enable();
	return work;
}

}  // namespace

void softnet_init()
{
	softnet_data *sd = &softnet;
	INIT_LIST_HEAD(&sd->napi_poll_list);
	skb_queue_head_init(&sd->processing_queue);
	skb_queue_head_init(&sd->backlog_queue);
	sd->qdisc_run_list = nullptr;
	sd->qdisc_run_list_tail = &sd->qdisc_run_list;
	sd->completion_list = nullptr;
	INIT_LIST_HEAD(&sd->backlog_napi.poll_link);
	sd->backlog_napi.poll = backlog_poll;
	sd->backlog_napi.weight = dev_weight;
	sd->backlog_napi.gro_held = nullptr;
	sd->backlog_napi.gro_count = 0;
}

int netif_rx(skbuff *skb)
{
	net_timestamp_check(netdev_tstamp_prequeue, skb);
	return enqueue_to_backlog(skb);
}

int netif_rx_ni(skbuff *skb)
{
	int err = netif_rx(skb);
	if (local_softirq_pending())
		softirq_process_pending();
	return err;
}

// ---- NAPI --------------------------------------------------------------------------------------

void __napi_schedule(napi_context *napi)
{
	unsigned long flags = arch_local_irq_save();
	____napi_schedule(&softnet, napi);
	arch_local_irq_restore(flags);
}

void __napi_schedule_irqoff(napi_context *napi) { ____napi_schedule(&softnet, napi); }

void __napi_complete(napi_context *napi)
{
	list_del_init(&napi->poll_link);
	clear_bit(napi_state_scheduled, &napi->napi_state);
}

void napi_complete_done(napi_context *napi, int work_done)
{
	if (unlikely(test_bit(napi_state_no_service, &napi->napi_state)))
		return;
	if (napi->gro_held) {
		u32 timeout = work_done ? napi->dev->gro_flush_timeout : 0;
		if (timeout)
			hrtimer_start(&napi->flush_timer, static_cast<ktime>(timeout), HRTIMER_MODE_REL | HRTIMER_MODE_PINNED);
		else
			napi_gro_flush(napi, false);
	}
	if (likely(list_empty(&napi->poll_link))) {
		clear_bit(napi_state_scheduled, &napi->napi_state);
	} else {
		unsigned long flags = arch_local_irq_save();
		__napi_complete(napi);
		arch_local_irq_restore(flags);
	}
}

namespace {

int napi_flush_timer_fired(hrtimer *timer)
{
	napi_context *napi = container_of(timer, &napi_context::flush_timer);
	if (napi->gro_held && napi_schedule_prep(napi))
		__napi_schedule(napi);
	return HRTIMER_NORESTART;
}

bool napi_weight_warned;

}  // namespace

void netif_napi_add(net_device *dev, napi_context *napi, int (*poll)(napi_context *, int), int weight)
{
	INIT_LIST_HEAD(&napi->poll_link);
	hrtimer_init(&napi->flush_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL | HRTIMER_MODE_PINNED);
	napi->flush_timer.function = napi_flush_timer_fired;
	napi->gro_count = 0;
	napi->gro_held = nullptr;
	napi->frags_buffer = nullptr;
	napi->poll = poll;
	if (weight > NAPI_POLL_WEIGHT && !napi_weight_warned) {
		napi_weight_warned = true;
		pr_err("netif_napi_add() called with weight %d on device %s\n", weight, dev->name);
	}
	napi->weight = weight;
	list_add(&napi->device_link, &dev->napi_contexts);
	napi->dev = dev;
	// Disabled until the driver enables it; no other state carried over.
	napi->napi_state = 1UL << napi_state_scheduled;
}

void netif_napi_del(napi_context *napi)
{
	list_del_init(&napi->device_link);
	kfree_skb(napi->frags_buffer);
	napi->frags_buffer = nullptr;
	kfree_skb_list(napi->gro_held);
	napi->gro_held = nullptr;
	napi->gro_count = 0;
}

void napi_disable(napi_context *napi)
{
	set_bit(napi_state_disable_pending, &napi->napi_state);
	while (test_and_set_bit(napi_state_scheduled, &napi->napi_state))
		msleep(1);
	hrtimer_cancel(&napi->flush_timer);
	clear_bit(napi_state_disable_pending, &napi->napi_state);
}

napi_context *napi_by_id(unsigned int napi_id)
{
	hash_list_node *pos;
	hlist_for_each(pos, &napi_hash[napi_id % NAPI_HASH_SIZE]) {
		napi_context *napi = container_of(pos, &napi_context::hash_link);
		if (napi->napi_id == napi_id)
			return napi;
	}
	return nullptr;
}

void napi_hash_add(napi_context *napi)
{
	if (test_and_set_bit(napi_state_hashed, &napi->napi_state))
		return;
	do {
		if (unlikely(++napi_gen_id == 0))
			napi_gen_id = 1;
	} while (napi_by_id(napi_gen_id));
	napi->napi_id = napi_gen_id;
	hlist_add_head(&napi->hash_link, &napi_hash[napi->napi_id % NAPI_HASH_SIZE]);
}

void napi_hash_del(napi_context *napi)
{
	if (test_and_clear_bit(napi_state_hashed, &napi->napi_state))
		hlist_del_init(&napi->hash_link);
}

namespace {

bool napi_budget_warned;

// The context used its whole weight and still owns its scheduled bit.
// Apart from the usual poll that finishes below its weight, so that the
// softirq's loop keeps fewer registers.
[[gnu::noinline]] void napi_poll_used_weight(napi_context *n, list_link *repoll)
{
	if (unlikely(test_bit(napi_state_disable_pending, &n->napi_state))) {
		napi_complete(n);
		return;
	}
	if (n->gro_held)
		napi_gro_flush(n, false);
	if (unlikely(!list_empty(&n->poll_link))) {
		if (!napi_budget_warned) {
			napi_budget_warned = true;
			pr_warn("%s: Budget exhausted after napi rescheduled\n", n->dev ? n->dev->name : "backlog");
		}
		return;
	}
	list_add_tail(&n->poll_link, repoll);
}

int napi_poll_one(napi_context *n, list_link *repoll)
{
	list_del_init(&n->poll_link);
	int weight = n->weight;
	int work = 0;
	if (test_bit(napi_state_scheduled, &n->napi_state))
		work = n->poll(n, weight);
	if (unlikely(work >= weight))
		napi_poll_used_weight(n, repoll);
	return work;
}

}  // namespace

void net_rx_softirq()
{
	softnet_data *sd = &softnet;
	unsigned long time_limit = jiffies + 2;
	int budget = netdev_budget;
	list_link list;
	LIST_HEAD(repoll);
	arch_local_irq_disable();
	// The poll list moved into the local one, whose head is written once
	// (set up empty and spliced into, it was written twice and its first
	// link read back after the masking).
	if (list_empty(&sd->napi_poll_list))
		INIT_LIST_HEAD(&list);
	else
		list_replace_init(&sd->napi_poll_list, &list);
	arch_local_irq_enable();
	for (;;) {
		if (list_empty(&list)) {
			if (list_empty(&repoll))
				return;
			break;
		}
		napi_context *n = container_of(list.next, &napi_context::poll_link);
		budget -= napi_poll_one(n, &repoll);
		if (unlikely(budget <= 0 || static_cast<long>(jiffies - time_limit) >= 0)) {
			sd->budget_squeeze_count++;
			break;
		}
	}
	arch_local_irq_disable();
	list_splice_tail_init(&sd->napi_poll_list, &list);
	list_splice_tail(&repoll, &list);
	list_splice(&list, &sd->napi_poll_list);
	if (!list_empty(&sd->napi_poll_list))
		softirq_mark_pending(NET_RX_SOFTIRQ);
	arch_local_irq_enable();
}

// ---- Forwarding into another device ------------------------------------------------------------

bool is_skb_forwardable(const net_device *dev, const skbuff *skb)
{
	if (!(dev->flags & IFF_UP))
		return false;
	unsigned int len = dev->mtu + dev->link_header_len + VLAN_HLEN;
	return skb->len <= len || skb_is_gso(skb);
}

int __dev_forward_skb(net_device *dev, skbuff *skb)
{
	if (skb_orphan_frags(skb, GFP_ATOMIC) || unlikely(!is_skb_forwardable(dev, skb))) {
		atomic_inc(&dev->core_rx_dropped);
		kfree_skb(skb);
		return NET_RX_DROP;
	}
	skb_scrub_packet(skb, true);
	skb->priority = 0;
	skb->protocol = eth_type_trans(skb, dev);
	skb_postpull_rcsum(skb, skb_mac_header(skb), ETH_HLEN);
	return 0;
}

int dev_forward_skb(net_device *dev, skbuff *skb)
{
	int ret = __dev_forward_skb(dev, skb);
	return ret ? ret : netif_rx(skb);
}

}  // namespace quarn
