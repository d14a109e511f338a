// The device transmit path: the single entry of every protocol, which
// picks the queue and hands the packet to its qdisc or, for a device
// without a queue, straight to the driver; the validation against what
// the device can do (VLAN tags pushed in band, software segmentation,
// linearising, deferred checksums); the hand-over to the driver with the
// copies for packet taps; the NET_TX softirq; the queue controls drivers
// use, and the changes of the queue counts.
//
// Bottom halves are off for the whole of a transmission; the queue's
// transmit lock is its owner field (processor 0 while held, -1 free).
#define QUARN_NET_FILE "net/core/dev_xmit.cpp"

#include "checksum.h"
#include "err.h"
#include "errno.h"
#include "interrupt.h"
#include "irqflags.h"
#include "jiffies.h"
#include "net/etherdevice.h"
#include "net/flow_dissector.h"
#include "net/netdevice.h"
#include "net/rtnetlink.h"
#include "net/sch_generic.h"
#include "net/sock.h"
#include "net/utils.h"
#include "preempt.h"
#include "printk.h"
#include "string.h"
#include "timekeeping.h"
#include "unaligned.h"

namespace quarn {

int xmit_recursion;

// Sysfs queue objects (the sysfs code's).
int netdev_queue_update_kobjects(net_device *dev, int old_num, int new_num);
int net_rx_queue_update_kobjects(net_device *dev, int old_num, int new_num);

namespace {

constexpr int CPU = 0;  // the one processor

#define net_crit_ratelimited(fmt, ...)                                  \
	do {                                                            \
		if (net_ratelimit())                                    \
			printk(KERN_CRIT fmt, ##__VA_ARGS__);           \
	} while (0)

inline void hard_tx_lock(net_device *dev, netdev_tx_queue *txq)
{
	if (!(dev->features & NETIF_F_LLTX))
		txq->tx_lock_owner = CPU;
}
inline void hard_tx_unlock(net_device *dev, netdev_tx_queue *txq)
{
	if (!(dev->features & NETIF_F_LLTX))
		txq->tx_lock_owner = -1;
}

inline bool eth_type_vlan(be16 proto) { return proto == ETH_P_8021Q || proto == ETH_P_8021AD; }

inline unsigned int tcp_hdrlen_at(const skbuff *skb) { return (skb_transport_header(skb)[12] >> 4) * 4u; }

// The length the qdisc accounts: a large packet counts one set of headers
// per segment it stands for.
void qdisc_pkt_len_init(skbuff *skb)
{
	const skbuff_shared_info *sh = skb_shinfo(skb);
	qdisc_skb_cb_of(skb)->pkt_len = skb->len;
	if (!sh->gso_size)
		return;
	unsigned int hdr_len = static_cast<unsigned int>(skb_transport_header(skb) - skb_mac_header(skb));
	if (likely(sh->gso_type & (SKB_GSO_TCPV4 | SKB_GSO_TCPV6)))
		hdr_len += tcp_hdrlen_at(skb);
	else
		hdr_len += 8;
	unsigned int gso_segs = sh->gso_segs;
	// Segments of an untrusted source are counted again.
	if (sh->gso_type & SKB_GSO_DODGY)
		gso_segs = (skb->len - hdr_len + sh->gso_size - 1) / sh->gso_size;
	qdisc_skb_cb_of(skb)->pkt_len += (gso_segs - 1) * hdr_len;
}

void net_timestamp_set(skbuff *skb)
{
	skb->timestamp = 0;
	if (unlikely(atomic_read(&netstamp_users)))
		net_timestamp_now(skb);
}

// A packet sock's own packets do not come back to it.
bool skb_loop_sk(packet_type_handler *ptype, const skbuff *skb)
{
	if (!ptype->owner || !skb->owner_sock)
		return false;
	if (ptype->owner_match)
		return ptype->owner_match(ptype, skb->owner_sock);
	return static_cast<sock *>(ptype->owner) == skb->owner_sock;
}

int deliver_tap(skbuff *skb, packet_type_handler *pt, net_device *orig_dev)
{
	if (unlikely(skb_orphan_frags(skb, GFP_ATOMIC)))
		return -ENOMEM;
	atomic_inc(&skb->ref_count);
	return pt->receive(skb, skb->dev, pt, orig_dev);
}

// One clone for all taps; the last tap takes it without an extra reference.
void netdev_xmit_taps(skbuff *skb, net_device *dev)
{
	packet_type_handler *pt_prev = nullptr;
	skbuff *skb2 = nullptr;
	list_link *lists[] = {&ptype_all, &dev->device_taps};
	for (list_link *list : lists) {
		list_link *pos;
		list_for_each(pos, list) {
			packet_type_handler *ptype = container_of(pos, &packet_type_handler::list_link);
			if (skb_loop_sk(ptype, skb))
				continue;
			if (pt_prev) {
				deliver_tap(skb2, pt_prev, skb->dev);
				pt_prev = ptype;
				continue;
			}
			skb2 = skb_clone(skb, GFP_ATOMIC);
			if (!skb2)
				goto out;
			net_timestamp_set(skb2);
			skb_reset_mac_header(skb2);
			if (skb_network_header(skb2) < skb2->data || skb_network_header(skb2) > skb2->tail) {
				net_crit_ratelimited("protocol %04x is buggy, dev %s\n", net_to_host16(skb2->protocol),
						     dev->name);
				skb_reset_network_header(skb2);
			}
			skb2->transport_offset = skb2->network_offset;
			skb2->packet_kind = PACKET_OUTGOING;
			pt_prev = ptype;
		}
	}
out:
	if (pt_prev)
		pt_prev->receive(skb2, skb->dev, pt_prev, skb->dev);
}

inline bool xmit_tapped(const net_device *dev) { return !list_empty(&ptype_all) || !list_empty(&dev->device_taps); }

// The driver's part of a hand-over. locked: the caller took the queue's
// lock for the call itself, so the owner is not read back after it to
// tell whether the lock is held.
inline int xmit_to_driver(skbuff *skb, net_device *dev, netdev_tx_queue *txq, bool more, bool locked = false)
{
	skb->more_to_send = more;
	int rc = dev->driver_ops->transmit_frame(skb, dev);
	if (rc == NETDEV_TX_OK && (locked || txq->tx_lock_owner != -1))
		txq->tx_start_jiffies = static_cast<u32>(jiffies);
	return rc;
}

int xmit_one(skbuff *skb, net_device *dev, netdev_tx_queue *txq, bool more)
{
	if (xmit_tapped(dev))
		netdev_xmit_taps(skb, dev);
	return xmit_to_driver(skb, dev, txq, more);
}

// A & B, where a generic checksum in either counts as every checksum.
u64 netdev_intersect_features(u64 f1, u64 f2)
{
	constexpr u64 specific = NETIF_F_CSUM_MASK & ~NETIF_F_HW_CSUM;
	if (f1 & NETIF_F_HW_CSUM)
		f1 |= specific;
	if (f2 & NETIF_F_HW_CSUM)
		f2 |= specific;
	f1 &= f2;
	if (f1 & NETIF_F_HW_CSUM)
		f1 &= ~specific;
	return f1;
}

bool skb_vlan_tagged(const skbuff *skb) { return skb_vlan_tag_present(skb) || eth_type_vlan(skb->protocol); }

bool skb_vlan_tagged_multi(const skbuff *skb)
{
	be16 protocol = skb->protocol;
	if (!skb_vlan_tag_present(skb)) {
		if (likely(!eth_type_vlan(protocol)))
			return false;
		be16 inner;
		const void *p = skb_header_pointer(skb, 16, 2, &inner);
		if (!p)
			return false;
		memcpy(&protocol, p, 2);
	}
	return eth_type_vlan(protocol);
}

bool vlan_hw_offload_capable(u64 features, be16 proto)
{
	if (proto == ETH_P_8021Q)
		return features & NETIF_F_HW_VLAN_CTAG_TX;
	if (proto == ETH_P_8021AD)
		return features & NETIF_F_HW_VLAN_STAG_TX;
	return false;
}

skbuff *validate_xmit_vlan(skbuff *skb, u64 features)
{
	if (!skb_vlan_tag_present(skb) || vlan_hw_offload_capable(features, skb->vlan_protocol))
		return skb;
	be16 proto = skb->vlan_protocol;
	if (vlan_insert_tag(skb, proto, skb_vlan_tag_get(skb))) {
		__dev_kfree_skb_any(skb, SKB_REASON_CONSUMED);
		return nullptr;
	}
	skb->protocol = proto;
	skb->vlan_tci = 0;
	return skb;
}

bool netif_needs_gso(const skbuff *skb, u64 features)
{
	if (!skb_is_gso(skb))
		return false;
	bool gso_ok = net_gso_ok(features, skb_shinfo(skb)->gso_type) &&
		      (!skb_has_frag_list(skb) || (features & NETIF_F_FRAGLIST));
	return !gso_ok || (skb->checksum_state != CHECKSUM_PARTIAL && skb->checksum_state != CHECKSUM_UNNECESSARY);
}

}  // namespace

bool skb_needs_linearize(const skbuff *skb, u64 features)
{
	return skb_is_nonlinear(skb) && ((skb_has_frag_list(skb) && !(features & NETIF_F_FRAGLIST)) ||
					 (skb_shinfo(skb)->frag_count && !(features & NETIF_F_SG)));
}

u64 netif_skb_features(skbuff *skb)
{
	net_device *dev = skb->dev;
	u64 features = dev->features;
	u16 gso_segs = skb_shinfo(skb)->gso_segs;
	if (gso_segs > dev->gso_max_segs || gso_segs < dev->gso_min_segs)
		features &= ~NETIF_F_GSO_MASK;
	if (skb->encapsulated)
		features &= dev->encap_features;
	if (skb_vlan_tagged(skb))
		features = netdev_intersect_features(features,
						     dev->vlan_features | NETIF_F_HW_VLAN_CTAG_TX | NETIF_F_HW_VLAN_STAG_TX);
	if (dev->driver_ops && dev->driver_ops->features_check)
		features &= dev->driver_ops->features_check(skb, dev, features);
	else if (skb_vlan_tagged_multi(skb))
		features = netdev_intersect_features(features, NETIF_F_SG | NETIF_F_HIGHDMA | NETIF_F_FRAGLIST |
								       NETIF_F_HW_CSUM | NETIF_F_HW_VLAN_CTAG_TX |
								       NETIF_F_HW_VLAN_STAG_TX);
	// Only a packet with a checksum to fill in asks for the protocol.
	if (skb->checksum_state != CHECKSUM_NONE) {
		int depth;
		be16 type = skb_find_l3_protocol_past_vlans(skb, &depth);
		if (!can_checksum_protocol(features, type))
			features &= ~NETIF_F_CSUM_MASK;
	}
	return features;
}

namespace {

// The sum of a deferred checksum stored in its field, for a buffer whose
// checksum is partial and that is no large packet, with any shared page
// fragments made linear. A buffer known to be linear has the span summed
// in place, which is what skb_checksum does for a span within the head.
template <bool linear>
[[gnu::always_inline]] inline int skb_checksum_fill(skbuff *skb)
{
	unsigned int offset = skb_checksum_start_offset(skb);
	// The field's offset, worked out before the sum: the call does not
	// make it be read again.
	unsigned int field = offset + skb->csum_offset;
	// A checksum field outside the linear part cannot be written.
	if (offset >= skb_headlen(skb) || field + 2 > skb_headlen(skb))
		return -EINVAL;
	u32 csum = linear ? csum_partial(skb->data + offset, static_cast<int>(skb->len - offset), 0)
			  : skb_checksum(skb, static_cast<int>(offset), static_cast<int>(skb->len - offset), 0);
	if (skb_cloned(skb) && !skb_clone_writable(skb, field + 2)) {
		int ret = pskb_expand_head(skb, 0, 0, GFP_ATOMIC);
		if (ret)
			return ret;
	}
	store_unaligned<u16>(skb->data + field, csum_fold(csum));
	skb->checksum_state = CHECKSUM_NONE;
	return 0;
}

}  // namespace

int skb_checksum_help(skbuff *skb)
{
	if (skb->checksum_state == CHECKSUM_COMPLETE) {
		skb->checksum_state = CHECKSUM_NONE;
		return 0;
	}
	if (unlikely(skb_shinfo(skb)->gso_size))
		return -EINVAL;
	if (skb_is_nonlinear(skb) && (skb_shinfo(skb)->tx_flags & SKBTX_SHARED_FRAG)) {
		int ret = skb_linearize(skb);
		if (ret)
			return ret;
	}
	return skb_checksum_fill<false>(skb);
}

be16 skb_find_l3_protocol_past_vlans(skbuff *skb, int *depth)
{
	be16 type = skb->protocol;
	if (type == ETH_P_TEB) {
		if (unlikely(!pskb_may_pull(skb, ETH_HLEN)))
			return 0;
		memcpy(&type, skb_mac_header(skb) + 12, 2);
	}
	unsigned int vlan_depth = skb->link_header_len;
	if (eth_type_vlan(type)) {
		if (vlan_depth)
			vlan_depth = vlan_depth < VLAN_HLEN ? 0 : vlan_depth - VLAN_HLEN;
		else
			vlan_depth = ETH_HLEN;
		do {
			if (unlikely(!pskb_may_pull(skb, vlan_depth + VLAN_HLEN)))
				return 0;
			memcpy(&type, skb->data + vlan_depth + 2, 2);
			vlan_depth += VLAN_HLEN;
		} while (eth_type_vlan(type));
	}
	if (depth)
		*depth = static_cast<int>(vlan_depth);
	return type;
}

skbuff *skb_mac_gso_segment(skbuff *skb, u64 features)
{
	int vlan_depth;
	be16 type = skb_find_l3_protocol_past_vlans(skb, &vlan_depth);
	if (unlikely(!type))
		return ERR_PTR<skbuff>(-EINVAL);
	__skb_pull(skb, static_cast<unsigned int>(vlan_depth));
	skbuff *segs = ERR_PTR<skbuff>(-EPROTONOSUPPORT);
	rcu_read_lock();
	list_link *pos;
	list_for_each(pos, &offload_base) {
		ethertype_offload *ptype = container_of(pos, &ethertype_offload::list_link);
		if (ptype->type == type && ptype->segment) {
			segs = ptype->segment(skb, features);
			break;
		}
	}
	rcu_read_unlock();
	__skb_push(skb, static_cast<unsigned int>(skb->data - skb_mac_header(skb)));
	return segs;
}

skbuff *__skb_gso_segment(skbuff *skb, u64 features, bool tx_path)
{
	bool needs_check = tx_path ? skb->checksum_state != CHECKSUM_PARTIAL : skb->checksum_state == CHECKSUM_NONE;
	if (unlikely(needs_check)) {
		int err = skb_cow_head(skb, 0);
		if (err < 0)
			return ERR_PTR<skbuff>(err);
	}
	SKB_GSO_CB(skb)->mac_offset = skb_headroom(skb);
	SKB_GSO_CB(skb)->encap_level = 0;
	skb_reset_mac_header(skb);
	skb_reset_mac_len(skb);
	return skb_mac_gso_segment(skb, features);
}

namespace {

// A buffer no step of netdev_validate_xmit but the checksum's applies to:
// no VLAN tag to insert, not a large packet to segment, linear. Every step
// there depends on one of these or on a checksum left to fill in, so for
// such a buffer without one the device's features (netif_skb_features)
// need not be worked out at all.
inline bool skb_xmit_plain(const skbuff *skb)
{
	return !skb_vlan_tag_present(skb) && !skb_is_gso(skb) && !skb_is_nonlinear(skb);
}

// Validation with the device's features worked out: every step.
[[gnu::noinline]] skbuff *validate_xmit_features(skbuff *skb)
{
	u64 features = netif_skb_features(skb);
	skb = validate_xmit_vlan(skb, features);
	if (unlikely(!skb))
		return nullptr;
	if (netif_needs_gso(skb, features)) {
		skbuff *segs = __skb_gso_segment(skb, features, true);
		if (IS_ERR(segs))
			goto out_kfree_skb;
		if (segs) {
			consume_skb(skb);
			skb = segs;
		}
	} else {
		if (skb_needs_linearize(skb, features) && skb_linearize(skb))
			goto out_kfree_skb;
		if (skb->checksum_state == CHECKSUM_PARTIAL) {
			u16 start = skb->csum_start;
			if (skb->encapsulated)
				skb->inner_transport_offset = start;
			else
				skb->transport_offset = start;
			if (!(features & NETIF_F_CSUM_MASK) && skb_checksum_help(skb))
				goto out_kfree_skb;
		}
	}
	return skb;
out_kfree_skb:
	kfree_skb(skb);
	return nullptr;
}

// Validation of a plain buffer with a checksum left to fill in. Untagged
// in the protocol too, not encapsulated and without the driver's own
// features check, netif_skb_features gives the device's checksum features
// unchanged (apart from dropping them for a protocol the device cannot
// sum), so such a buffer takes the outcome the features would give
// without working them out: bound for a device that fills in any
// protocol's checksum (NETIF_F_HW_CSUM: lo, and every checksum a local
// socket leaves to it) the checksum stays the device's and only its offset
// is noted; bound for a device that fills in none (Korina, the Rhine
// ports: every ACK TCP sends there) it is filled in here. The caller has
// tested what skb_xmit_plain does.
[[gnu::always_inline]] inline skbuff *validate_xmit_plain_partial_inline(skbuff *skb)
{
	const net_device *dev = skb->dev;
	// Linear: the caller's test, for the compiler's bounds.
	if (skb_is_nonlinear(skb))
		__builtin_unreachable();
	if (!(dev->driver_ops && dev->driver_ops->features_check) && !eth_type_vlan(skb->protocol) &&
	    !skb->encapsulated) {
		u64 features = dev->features;
		if (features & NETIF_F_HW_CSUM) {
			skb->transport_offset = skb->csum_start;
			return skb;
		}
		if (!(features & NETIF_F_CSUM_MASK)) {
			// Partial, linear and no large packet: what
			// skb_checksum_help does for it.
			skb->transport_offset = skb->csum_start;
			if (likely(!skb_checksum_fill<true>(skb)))
				return skb;
			kfree_skb(skb);
			return nullptr;
		}
	}
	return validate_xmit_features(skb);
}

[[gnu::noinline]] skbuff *validate_xmit_plain_partial(skbuff *skb) { return validate_xmit_plain_partial_inline(skb); }

// Validation of a buffer: none for a plain one without a checksum left to
// fill in (nearly every one), the checksum's step alone for a plain one
// with, every step for any other. The empty queue's bypass (every ACK TCP
// sends) has the checksum's step inline.
template <bool partial_inline = false>
[[gnu::always_inline]] inline skbuff *validate_xmit(skbuff *skb)
{
	if (likely(skb_xmit_plain(skb))) {
		if (skb->checksum_state != CHECKSUM_PARTIAL)
			return skb;
		return partial_inline ? validate_xmit_plain_partial_inline(skb) : validate_xmit_plain_partial(skb);
	}
	return validate_xmit_features(skb);
}

}  // namespace

// Out of line: inlined in the no-queue path and the qdisc's run, it kept
// registers for the whole of their hand-over.
[[gnu::noinline]] skbuff *netdev_validate_xmit(skbuff *skb, net_device *)
{
	return validate_xmit(skb);
}

skbuff *netdev_validate_xmit_list(skbuff *skb, net_device *dev)
{
	skbuff *head = nullptr, *tail = nullptr;
	while (skb) {
		skbuff *next = skb->next;
		skb->next = nullptr;
		// A segmented packet's first segment points at its last.
		skb->prev = skb;
		skb = netdev_validate_xmit(skb, dev);
		if (skb) {
			if (!head)
				head = skb;
			else
				tail->next = skb;
			tail = skb->prev;
		}
		skb = next;
	}
	return head;
}

skbuff *netdev_hard_start_xmit(skbuff *first, net_device *dev, netdev_tx_queue *txq, int *ret)
{
	skbuff *skb = first;
	int rc = NETDEV_TX_OK;
	while (skb) {
		skbuff *next = skb->next;
		skb->next = nullptr;
		rc = xmit_one(skb, dev, txq, next != nullptr);
		if (unlikely(!dev_xmit_complete(rc))) {
			skb->next = next;
			goto out;
		}
		skb = next;
		if (netif_xmit_stopped(txq) && skb) {
			rc = NETDEV_TX_BUSY;
			break;
		}
	}
out:
	*ret = rc;
	return skb;
}

namespace {

// The empty queue's bypass of one buffer, qdisc_xmit_direct with
// validation for the case almost every packet is: one buffer that is no
// large packet (validation leaves it one buffer), no packet tap on either
// list, the queue not stopped. It skips the chain walks of validation and
// of netdev_hard_start_xmit and their frames, and hands the buffer to the
// driver under the transmit lock the same way; anything else goes to
// qdisc_xmit_direct. Returns what that would: nonzero when more may be sent.
int qdisc_xmit_bypass_one(skbuff *skb, qdisc *q, net_device *dev, netdev_tx_queue *txq)
{
	if (skb->next || skb_is_gso(skb) || xmit_tapped(dev))
		return qdisc_xmit_direct(skb, q, dev, txq, true);
	skb = validate_xmit<true>(skb);
	if (!skb)
		return static_cast<int>(qdisc_qlen(q));
	int rc = NETDEV_TX_BUSY;
	bool lockless = dev->features & NETIF_F_LLTX;
	s32 owner = txq->tx_lock_owner;
	if (!lockless)
		txq->tx_lock_owner = CPU;
	if (!netif_xmit_frozen_or_stopped(txq)) {
		rc = xmit_to_driver(skb, dev, txq, false, !lockless);
		if (dev_xmit_complete(rc))
			skb = nullptr;
	}
	if (!lockless)
		txq->tx_lock_owner = owner;
	// The driver took it and nothing waits behind it: the usual answer.
	if (likely(!skb && !qdisc_qlen(q)))
		return 0;
	return qdisc_xmit_result(skb, q, dev, txq, rc);
}

int dev_xmit_to_qdisc(skbuff *skb, qdisc *q, net_device *dev, netdev_tx_queue *txq)
{
	qdisc_pkt_len_init(skb);
	if (q->size_table)
		qdisc_calculate_pkt_len(skb, q->size_table);
	if (unlikely(test_bit(QDISC_STATE_DEACTIVATED, &q->state))) {
		kfree_skb(skb);
		return NET_XMIT_DROP;
	}
	if ((q->flags & QDISC_CAN_BYPASS) && !qdisc_qlen(q) && qdisc_run_begin(q)) {
		// An empty qdisc that is not running is skipped.
		qdisc_bstats_update(q, skb);
		if (qdisc_xmit_bypass_one(skb, q, dev, txq))
			qdisc_run_loop(q);
		else
			qdisc_run_end(q);
		return NET_XMIT_SUCCESS;
	}
	int rc = q->enqueue(skb, q) & NET_XMIT_MASK;
	if (qdisc_run_begin(q))
		qdisc_run_loop(q);
	return rc;
}

}  // namespace

// The transmission with bottom halves disabled already, by one level
// taken for it that it gives back on every return: a caller that has them
// disabled for its own step just before (the neighbour output's header
// copy) passes its level on instead of a second pair being taken here.
// Recording the scheduling timestamp inside the section changes nothing.
// The one body: out of line below for the general callers.
[[gnu::always_inline]] int dev_queue_xmit_bh_off_inline(skbuff *skb, void *accel_priv)
{
	net_device *dev = skb->dev;
	skb_reset_mac_header(skb);
	if (unlikely(skb_shinfo(skb)->tx_flags & SKBTX_SCHED_TSTAMP))
		__skb_tstamp_tx(skb, nullptr, skb->owner_sock, SCM_TSTAMP_SCHED);
	if (!(dev->private_flags & priv_flag_xmit_dst_release))
		skb_dst_force(skb);
	else
		skb_dst_drop_inline(skb);
	netdev_tx_queue *txq = netdev_choose_tx_queue(dev, skb, accel_priv);
	qdisc *q = txq->qdisc;
	if (q && q->enqueue) {
		int rc = dev_xmit_to_qdisc(skb, q, dev, txq);
		local_bh_enable();
		return rc;
	}
	// A device without a queue (loopback, tunnels) transmits at once. Its
	// status lives in memory (the transmission writes it through a
	// pointer): the queued way above does not set it up.
	int rc = -ENOMEM;
	if (dev->flags & IFF_UP) {
		if (txq->tx_lock_owner != CPU && xmit_recursion <= XMIT_RECURSION_LIMIT) {
			skb = validate_xmit(skb);
			if (!skb)
				goto drop;
			hard_tx_lock(dev, txq);
			if (!netif_xmit_stopped(txq)) {
				xmit_recursion++;
				skb = netdev_hard_start_xmit(skb, dev, txq, &rc);
				xmit_recursion--;
				if (dev_xmit_complete(rc)) {
					hard_tx_unlock(dev, txq);
					local_bh_enable();
					return rc;
				}
			}
			hard_tx_unlock(dev, txq);
			net_crit_ratelimited("Virtual device %s asks to queue packet!\n", dev->name);
		} else {
			net_crit_ratelimited("Dead loop on virtual device %s, fix it urgently!\n", dev->name);
		}
	}
	rc = -ENETDOWN;
drop:
	local_bh_enable();
	atomic_inc(&dev->core_tx_dropped);
	kfree_skb_list(skb);
	return rc;
}

int dev_queue_xmit_bh_off(skbuff *skb, void *accel_priv) { return dev_queue_xmit_bh_off_inline(skb, accel_priv); }

int dev_queue_xmit_sk(sock *, skbuff *skb)
{
	local_bh_disable();
	return dev_queue_xmit_bh_off(skb, nullptr);
}

int dev_queue_xmit_accel(skbuff *skb, void *accel_priv)
{
	local_bh_disable();
	return dev_queue_xmit_bh_off(skb, accel_priv);
}

// ---- The NET_TX softirq and the queue controls -------------------------------------------------

void net_tx_softirq()
{
	softnet_data *sd = &softnet;
	if (sd->completion_list) {
		arch_local_irq_disable();
		skbuff *clist = sd->completion_list;
		sd->completion_list = nullptr;
		arch_local_irq_enable();
		// Not empty: interrupt handlers only push onto the list, and
		// this softirq, which does not nest, is the only one to take it.
		do {
			skbuff *skb = clist;
			clist = clist->next;
			__kfree_skb(skb);
		} while (clist);
	}
	if (sd->qdisc_run_list) {
		arch_local_irq_disable();
		qdisc *head = sd->qdisc_run_list;
		sd->qdisc_run_list = nullptr;
		sd->qdisc_run_list_tail = &sd->qdisc_run_list;
		arch_local_irq_enable();
		while (head) {
			qdisc *q = head;
			head = head->run_list_next;
			clear_bit(QDISC_STATE_SCHED, &q->state);
			if (qdisc_run_begin(q))
				qdisc_run_loop(q);
		}
	}
}

void __netif_schedule(qdisc *q)
{
	if (test_and_set_bit(QDISC_STATE_SCHED, &q->state))
		return;
	softnet_data *sd = &softnet;
	unsigned long flags = arch_local_irq_save();
	q->run_list_next = nullptr;
	*sd->qdisc_run_list_tail = q;
	sd->qdisc_run_list_tail = &q->run_list_next;
	softirq_raise_irqs_disabled(NET_TX_SOFTIRQ);
	arch_local_irq_restore(flags);
}

void netif_schedule_queue(netdev_tx_queue *txq)
{
	if (!netif_xmit_stopped(txq) && txq->qdisc)
		__netif_schedule(txq->qdisc);
}

void netif_tx_wake_queue(netdev_tx_queue *txq)
{
	if (test_and_clear_bit(QUEUE_STATE_DRV_XOFF, &txq->queue_state) && txq->qdisc)
		__netif_schedule(txq->qdisc);
}

void netif_wake_subqueue(net_device *dev, u16 queue_index) { netif_tx_wake_queue(netdev_get_tx_queue(dev, queue_index)); }

void netif_tx_stop_all_queues(net_device *dev)
{
	if (!dev->tx_queues) {
		pr_info("netif_stop_queue() cannot be called before register_netdev()\n");
		return;
	}
	for (unsigned int i = 0; i < dev->tx_queue_count; i++)
		netif_tx_stop_queue(netdev_get_tx_queue(dev, i));
}

void netif_tx_wake_all_queues(net_device *dev)
{
	for (unsigned int i = 0; i < dev->tx_queue_count; i++)
		netif_tx_wake_queue(netdev_get_tx_queue(dev, i));
}

void netif_device_detach(net_device *dev)
{
	if (test_and_clear_bit(dev_state_present, &dev->link_state) && netif_running(dev))
		netif_tx_stop_all_queues(dev);
}

void netif_device_attach(net_device *dev)
{
	if (!test_and_set_bit(dev_state_present, &dev->link_state) && netif_running(dev)) {
		netif_tx_wake_all_queues(dev);
		__netdev_watchdog_up(dev);
	}
}

namespace {

// A buffer whose last reference is gone onto the completion list, with
// interrupts masked. The reason rides in the control block (aligned: a
// word store) until the softirq frees it.
inline void completion_list_push(skbuff *skb, int reason)
{
	*reinterpret_cast<int *>(skb->control_block) = reason;
	skb->next = softnet.completion_list;
	softnet.completion_list = skb;
}

}  // namespace

void __dev_kfree_skb_irq(skbuff *skb, int reason)
{
	if (likely(atomic_read(&skb->ref_count) == 1))
		atomic_set(&skb->ref_count, 0);
	else if (likely(!atomic_dec_and_test(&skb->ref_count)))
		return;
	// A transmit-done interrupt, where most of these come from, runs with
	// interrupts masked already: no second masking around the push.
	bool masked = irqs_disabled();
	unsigned long flags = masked ? 0 : arch_local_irq_save();
	completion_list_push(skb, reason);
	softirq_raise_irqs_disabled(NET_TX_SOFTIRQ);
	if (!masked)
		arch_local_irq_restore(flags);
}

namespace {

[[gnu::noinline]] void dev_kfree_skb_any_slow(skbuff *skb, int reason)
{
	if (in_irq() || irqs_disabled())
		__dev_kfree_skb_irq(skb, reason);
	else if (reason == SKB_REASON_DROPPED)
		kfree_skb(skb);
	else
		consume_skb(skb);
}

}  // namespace

// What a transmit-done interrupt frees, almost always: the last reference,
// in a hard interrupt with interrupts masked. It is pushed without a frame
// or a call; the vector is only marked, since inside an interrupt the
// exit step runs it (raising it would wake nothing there). The rest,
// __dev_kfree_skb_irq's shared and unmasked cases and process context,
// is out of line.
void __dev_kfree_skb_any(skbuff *skb, int reason)
{
	if (likely(in_irq() && irqs_disabled() && atomic_read(&skb->ref_count) == 1)) {
		atomic_set(&skb->ref_count, 0);
		completion_list_push(skb, reason);
		softirq_mark_pending(NET_TX_SOFTIRQ);
		return;
	}
	dev_kfree_skb_any_slow(skb, reason);
}

int dev_loopback_xmit(sock *, skbuff *skb)
{
	skb_reset_mac_header(skb);
	__skb_pull(skb, static_cast<unsigned int>(skb_network_offset(skb)));
	skb->packet_kind = PACKET_LOOPBACK;
	skb->checksum_state = CHECKSUM_UNNECESSARY;
	skb_dst_force(skb);
	netif_rx_ni(skb);
	return 0;
}

namespace {

void netif_setup_tc(net_device *dev, unsigned int txq)
{
	netdev_tc_range *tc = &dev->tc_queue_ranges[0];
	if (tc->offset + tc->count > txq) {
		pr_warn("Number of in use tx queues changed invalidating tc mappings. Priority traffic classification disabled!\n");
		dev->tc_count = 0;
		return;
	}
	for (int i = 1; i < 16; i++) {
		int q = dev->priority_tc_map[i] & 15;
		tc = &dev->tc_queue_ranges[q];
		if (tc->offset + tc->count > txq) {
			pr_warn("Number of in use tx queues changed. Priority %i to tc mapping %i is no longer valid. Setting map to 0\n",
				i, q);
			dev->priority_tc_map[i] = 0;
		}
	}
}

}  // namespace

int netif_set_real_num_tx_queues(net_device *dev, unsigned int txq)
{
	if (txq < 1 || txq > dev->tx_queue_count)
		return -EINVAL;
	if (dev->reg_state == reg_state_registered || dev->reg_state == reg_state_unregistering) {
		ASSERT_RTNL();
		int rc = netdev_queue_update_kobjects(dev, static_cast<int>(dev->tx_queues_in_use), static_cast<int>(txq));
		if (rc)
			return rc;
		if (dev->tc_count)
			netif_setup_tc(dev, txq);
		if (txq < dev->tx_queues_in_use) {
			local_bh_disable();
			qdisc_reset_all_tx_gt(dev, txq);
			local_bh_enable();
		}
	}
	dev->tx_queues_in_use = txq;
	return 0;
}

int netif_set_real_num_rx_queues(net_device *dev, unsigned int rxq)
{
	if (rxq < 1 || rxq > dev->rx_queue_count)
		return -EINVAL;
	if (dev->reg_state == reg_state_registered) {
		ASSERT_RTNL();
		int rc = net_rx_queue_update_kobjects(dev, static_cast<int>(dev->rx_queues_in_use), static_cast<int>(rxq));
		if (rc)
			return rc;
	}
	dev->rx_queues_in_use = rxq;
	return 0;
}

}  // namespace quarn
