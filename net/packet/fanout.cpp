// Fanout groups of packet sockets: up to 256 sockets with one id, mode,
// protocol and device share one receive handler, which spreads packets
// over them by hash, turns, processor, rollover, chance or queue.
//
// Groups are made, joined and freed under packet_fanout_mutex; delivery
// reads the member array in the receive softirq, which the member changes
// hold off (the count is published after the member).

#include "errno.h"
#include "irqflags.h"
#include "mutex.h"
#include "net/flow_dissector.h"
#include "net/ip.h"
#include "prandom.h"
#include "slab.h"

#include "internal.h"

namespace quarn {

namespace {

constexpr u32 IP_DEFRAG_AF_PACKET = 0x30005;

DEFINE_MUTEX(packet_fanout_mutex);
LIST_HEAD(packet_fanout_list);

bool packet_member_has_room(sock *sk, const skbuff *skb) { return packet_ring_has_room(pkt_sk(sk), skb); }

// The first member from the index's hint on, other than skip, that has
// room; it becomes the hint. Index itself when none has.
unsigned int packet_fanout_rollover(packet_fanout_group *f, const skbuff *skb, unsigned int idx, int skip,
				    unsigned int num)
{
	unsigned int j = static_cast<unsigned int>(f->rollover_hint[idx]);
	if (j > num - 1)
		j = num - 1;
	unsigned int i = j;
	do {
		if (static_cast<int>(i) != skip && packet_member_has_room(f->members[i], skb)) {
			if (i != j)
				f->rollover_hint[idx] = static_cast<int>(i);
			return i;
		}
		if (++i == num)
			i = 0;
	} while (i != j);
	return idx;
}

int packet_fanout_deliver(skbuff *skb, net_device *dev, packet_type_handler *pt, net_device *orig_dev)
{
	auto *f = static_cast<packet_fanout_group *>(pt->owner);
	unsigned int num = __atomic_load_n(&f->num_members, __ATOMIC_ACQUIRE);
	if (!num) {
		kfree_skb(skb);
		return 0;
	}
	if (f->flags & PACKET_FANOUT_FLAG_DEFRAG) {
		skb = ip_check_defrag(dev_net(dev), skb, IP_DEFRAG_AF_PACKET);
		if (!skb)
			return 0;
	}
	unsigned int idx = 0;
	switch (f->mode) {
	case PACKET_FANOUT_HASH:
		idx = static_cast<unsigned int>((static_cast<u64>(skb_get_hash(skb)) * num) >> 32);
		break;
	case PACKET_FANOUT_LB:
		idx = static_cast<unsigned int>(atomic_inc_return(&f->rr_cur)) % num;
		break;
	case PACKET_FANOUT_CPU:
		idx = 0 % num;  // the one processor
		break;
	case PACKET_FANOUT_ROLLOVER:
		idx = packet_fanout_rollover(f, skb, 0, -1, num);
		break;
	case PACKET_FANOUT_RND:
		idx = prandom_u32_max(num);
		break;
	default:  // PACKET_FANOUT_QM
		idx = skb->queue_index % num;
		break;
	}
	if ((f->flags & PACKET_FANOUT_FLAG_ROLLOVER) && !packet_member_has_room(f->members[idx], skb))
		idx = packet_fanout_rollover(f, skb, idx, static_cast<int>(idx), num);
	packet_type_handler *own = &pkt_sk(f->members[idx])->prot_hook;
	return own->receive(skb, dev, own, orig_dev);
}

// Whether sk belongs to the group whose handler this is: the transmit
// taps do not hand a member's own frames back through its group.
bool packet_fanout_id_match(packet_type_handler *pt, sock *sk)
{
	auto *f = static_cast<packet_fanout_group *>(pt->owner);
	return sk && sk->family == AF_PACKET && pkt_sk(sk)->fanout == f;
}

}  // namespace

void packet_fanout_link(sock *sk)
{
	packet_fanout_group *f = pkt_sk(sk)->fanout;
	unsigned long flags = arch_local_irq_save();
	f->members[f->num_members] = sk;
	__atomic_store_n(&f->num_members, f->num_members + 1, __ATOMIC_RELEASE);
	arch_local_irq_restore(flags);
}

void packet_fanout_unlink(sock *sk)
{
	packet_fanout_group *f = pkt_sk(sk)->fanout;
	unsigned long flags = arch_local_irq_save();
	unsigned int i;
	for (i = 0; i < f->num_members; i++)
		if (f->members[i] == sk)
			break;
	if (i < f->num_members) {
		f->members[i] = f->members[f->num_members - 1];
		f->num_members--;
	}
	arch_local_irq_restore(flags);
}

int packet_fanout_join(sock *sk, u16 id, u8 mode, u8 flags)
{
	packet_endpoint *po = pkt_sk(sk);
	if (mode > PACKET_FANOUT_QM)
		return -EINVAL;
	if (mode == PACKET_FANOUT_ROLLOVER && (flags & PACKET_FANOUT_FLAG_ROLLOVER))
		return -EINVAL;
	if (!po->running)
		return -EINVAL;
	if (po->fanout)
		return -EALREADY;
	mutex_lock(&packet_fanout_mutex);
	int err;
	packet_fanout_group *match = nullptr, *f;
	list_for_each_entry(f, &packet_fanout_list, list)
	{
		if (f->id == id && f->ns == sock_net(sk)) {
			match = f;
			break;
		}
	}
	err = -EINVAL;
	if (match && match->flags != flags)
		goto out;
	if (!match) {
		err = -ENOMEM;
		match = static_cast<packet_fanout_group *>(kzalloc(sizeof(*match), GFP_KERNEL));
		if (!match)
			goto out;
		match->id = id;
		match->mode = mode;
		match->flags = flags;
		spin_lock_init(&match->lock);
		match->prot_hook.protocol = po->prot_hook.protocol;
		match->prot_hook.dev = po->prot_hook.dev;
		match->prot_hook.receive = packet_fanout_deliver;
		match->prot_hook.owner_match = packet_fanout_id_match;
		match->prot_hook.owner = match;
		match->ns = sock_net(sk);
		dev_add_pack(&match->prot_hook);
		list_add(&match->list, &packet_fanout_list);
	}
	err = -EINVAL;
	if (match->mode != mode || match->prot_hook.protocol != po->prot_hook.protocol ||
	    match->prot_hook.dev != po->prot_hook.dev)
		goto out;
	err = -ENOSPC;
	if (match->refs >= 256)
		goto out;
	// Both tests again under the locks: a second join of this socket may
	// have passed the first ones while this one waited for the mutex.
	spin_lock(&po->bind_lock);
	if (po->fanout) {
		err = -EALREADY;
	} else if (po->running) {
		__dev_remove_pack(&po->prot_hook);
		po->fanout = match;
		match->refs++;
		packet_fanout_link(sk);
		err = 0;
	} else {
		err = -EINVAL;
	}
	spin_unlock(&po->bind_lock);
out:
	if (match && !match->refs && err) {
		list_del(&match->list);
		__dev_remove_pack(&match->prot_hook);
		mutex_unlock(&packet_fanout_mutex);
		synchronize_net();
		kfree(match);
		return err;
	}
	mutex_unlock(&packet_fanout_mutex);
	return err;
}

void packet_fanout_release(sock *sk)
{
	packet_endpoint *po = pkt_sk(sk);
	packet_fanout_group *f = po->fanout;
	if (!f)
		return;
	mutex_lock(&packet_fanout_mutex);
	po->fanout = nullptr;
	if (--f->refs == 0) {
		list_del(&f->list);
		__dev_remove_pack(&f->prot_hook);
		mutex_unlock(&packet_fanout_mutex);
		synchronize_net();
		kfree(f);
		return;
	}
	mutex_unlock(&packet_fanout_mutex);
}

}  // namespace quarn
