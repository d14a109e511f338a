// Packet sockets (family 17): link-level frames of the network devices.
//
// A packet socket hooks a receive handler into the device receive path for
// one protocol (or every protocol as a tap), optionally restricted to one
// device; raw sockets (type 3) see and send whole frames, datagram sockets
// (type 1) the payload behind the link header, and the legacy type 10 names
// devices instead of interface indexes. Received buffers wait on the sock's
// receive queue with their address in the control area.

#include "capability.h"
#include "cred.h"
#include "errno.h"
#include "fs.h"
#include "irqflags.h"
#include "init.h"
#include "interrupt.h"
#include "net/flow_dissector.h"
#include "net/utils.h"
#include "list.h"
#include "mutex.h"
#include "net/etherdevice.h"
#include "net/inet_sock.h"
#include "net/netdevice.h"
#include "net/scm.h"
#include "net/socket.h"
#include "net_namespace.h"
#include "notifier.h"
#include "printk.h"
#include "proc_fs.h"
#include "net/rtnetlink.h"
#include "seq_file.h"
#include "skbuff.h"
#include "slab.h"
#include "spinlock.h"
#include "string.h"
#include "task.h"
#include "uaccess.h"
#include "vfs.h"

#include "internal.h"

namespace quarn {


constexpr int PACKET_MR_MULTICAST = 0, PACKET_MR_PROMISC = 1, PACKET_MR_ALLMULTI = 2, PACKET_MR_UNICAST = 3;
// Bit n admits packet kind n. All bits are set but bit 5, as 0xffffffdf is ~0x20. Both receive
// handlers test it by shifting it right by skb->packet_kind.
constexpr u32 DEFAULT_RX_MASK = 0xffffffdf;
constexpr unsigned int SIOCOUTQ = 0x7472, SIOCINQ = 0x467f, SIOCGSTAMP = 0x8906, SIOCGSTAMPNS = 0x8907;
constexpr u16 ARPHRD_ETHER_TYPE = 1;
// A driver that can send frames without a check sequence sets this
// private flag; none of the board's does.
constexpr u32 PRIV_FLAG_SUPP_NOFCS = 0x80000;

// The packet socks of all namespaces, from creation to release, so a walker has to compare
// sock_net itself. Being listed holds one reference on the sock.
LIST_HEAD(packet_sklist);
// Taken before a sock's bind_lock, as packet_device_event does; taking them the other way round
// could deadlock.
DEFINE_MUTEX(packet_sklist_lock);

proto packet_proto = {
	.object_size = sizeof(packet_endpoint),
	.name = "PACKET",
};

// Declared ahead because packet_sock_create uses both tables before their definitions, and extern
// because a const at namespace scope would otherwise have internal linkage.
extern const socket_call_ops packet_ops;
extern const socket_call_ops packet_ops_legacy;

// ---- Hooking into the receive path --------------------------------------------------------------

void packet_hook(sock *sk)
{
	packet_endpoint *po = pkt_sk(sk);
	// The running flag tells whether the hook is in place, so a second call neither links twice
	// nor takes a second reference. Callers hold bind_lock, except packet_sock_create, whose sock
	// is not yet on packet_sklist.
	if (po->running)
		return;
	if (po->fanout)
		packet_fanout_link(sk);
	else
		dev_add_pack(&po->prot_hook);
	sock_hold(sk);
	po->running = true;
}

// Undoes packet_hook; call with bind_lock held. Without sync, a delivery that has already started
// may still be using the sock on return, so the caller must wait with synchronize_net before
// tearing it down, as packet_sock_release does.
void packet_unhook(sock *sk, bool sync)
{
	packet_endpoint *po = pkt_sk(sk);
	if (!po->running)
		return;
	po->running = false;
	if (po->fanout)
		packet_fanout_unlink(sk);
	else
		__dev_remove_pack(&po->prot_hook);
	// Drops the reference packet_hook took. This form never frees the sock, so the caller must
	// hold a reference of its own.
	__sock_put(sk);
	if (sync) {
		// synchronize_net sleeps, which a spinlock holder must not do. The lock is therefore open
		// for a while, and a caller that passes sync cannot rely on what it read under the lock
		// before the call.
		spin_unlock(&po->bind_lock);
		synchronize_net();
		spin_lock(&po->bind_lock);
	}
}

void packet_report_down(sock *sk)
{
	// Left for the next call on the socket to report; a sock already orphaned has nobody to wake.
	sk->pending_error = ENETDOWN;
	if (!sock_flag(sk, SOCK_DEAD))
		sk->on_error_report(sk);
}

// Common end of both binds. The device comes by name, else by index; with neither, dev stays null
// and the hook covers every device. The lookup's reference on the device moves into prot_hook.dev,
// or is dropped when the hook already has that device.
int packet_attach_device(sock *sk, const char *name, int ifindex, be16 proto)
{
	packet_endpoint *po = pkt_sk(sk);
	net_device *dev = nullptr;
	if (name) {
		dev = dev_get_by_name(sock_net(sk), name);
		if (!dev)
			return -ENODEV;
	} else if (ifindex) {
		dev = dev_get_by_index(sock_net(sk), ifindex);
		if (!dev)
			return -ENODEV;
	}
	lock_sock(sk);
	spin_lock(&po->bind_lock);
	bool rehook = po->num != proto || po->prot_hook.dev != dev;
	net_device *old = nullptr;
	bool listed = true;
	if (rehook) {
		packet_unhook(sk, true);
		// The device may have been unregistered while packet_unhook had bind_lock open. Keeping it
		// then would hold a reference that no later event drops, so it is put back and the sock is
		// marked with ifindex -1.
		if (dev && !__dev_get_by_index(sock_net(sk), dev->ifindex))
			listed = false;
		po->num = proto;
		po->prot_hook.protocol = proto;
		old = po->prot_hook.dev;
		if (!listed) {
			dev_put(dev);
			dev = nullptr;
			po->prot_hook.dev = nullptr;
			po->ifindex = -1;
			po->cached_dev = nullptr;
		} else {
			po->prot_hook.dev = dev;
			po->ifindex = dev ? dev->ifindex : 0;
			po->cached_dev = dev;
		}
	} else if (dev) {
		dev_put(dev);  // the hook already holds it
	}
	// Dropped only now that prot_hook.dev no longer points to the old device.
	if (old)
		dev_put(old);
	// A bind to a device that is down still returns 0: the sock gets ENETDOWN as a pending error,
	// and packet_device_event hooks it when the device comes up. With protocol 0 nothing is hooked
	// at all.
	if (proto && rehook) {
		if (listed && (!dev || (dev->flags & IFF_UP)))
			packet_hook(sk);
		else
			packet_report_down(sk);
	}
	spin_unlock(&po->bind_lock);
	release_sock(sk);
	return 0;
}

// ---- Receiving ------------------------------------------------------------------------------------

int packet_drop(packet_endpoint *po, skbuff *skb)
{
	// stat_drops is a plain counter that the receive path changes and PACKET_STATISTICS reads and
	// clears, so interrupts are off around it. sk.drops is separate and is not cleared by that
	// option; its value is stamped on queued buffers.
	unsigned long flags = arch_local_irq_save();
	po->stat_drops++;
	arch_local_irq_restore(flags);
	atomic_inc(&po->sk.drops);
	kfree_skb(skb);
	return 0;
}

// The socket filter's verdict on a buffer: the bytes to keep.
unsigned int packet_run_filter(sock *sk, skbuff *skb, unsigned int res) { return sk_filter_snaplen(sk, skb, res); }

void packet_rx_restore(skbuff *skb, u8 *head, u32 len)
{
	// The header push or pull in packet_rx_prepare moves data on a buffer that other receivers may
	// share, and they must find it as it was. A buffer with no other holder is about to be freed,
	// so it is left alone.
	if (head != skb->data && skb_shared(skb)) {
		skb->data = head;
		skb->len = len;
	}
}

// Returns how many bytes to keep, 0 to refuse the buffer. It may leave data and len moved, so the
// caller needs its own saved copies for packet_rx_restore; only the filter's refusal is undone
// here.
unsigned int packet_rx_prepare(sock *sk, skbuff *skb, net_device *dev)
{
	if (!((pkt_sk(sk)->rx_mask >> skb->packet_kind) & 1))
		return 0;
	u8 *skb_head = skb->data;
	u32 skb_len = skb->len;
	skb->dev = dev;
	if (dev->header_ops) {
		// The filter must see what the reader will see. A raw sock gets the link header back: 100
		// bytes behind a 14-byte Ethernet header become 114. An outgoing frame still starts at its
		// link header, so a datagram sock skips to the network header.
		if (sk->type != SOCK_DGRAM)
			skb_push(skb, static_cast<unsigned int>(skb->data - skb_mac_header(skb)));
		else if (skb->packet_kind == PACKET_OUTGOING)
			skb_pull(skb, static_cast<unsigned int>(skb_network_offset(skb)));
	}
	unsigned int snaplen = packet_run_filter(sk, skb, skb->len);
	if (!snaplen)
		packet_rx_restore(skb, skb_head, skb_len);
	return snaplen;
}

void packet_set_cb_address(packet_endpoint *po, skbuff *skb, net_device *dev, net_device *orig_dev)
{
	packet_sockaddr *sll = packet_cb_addr(skb);
	sll->hatype = dev->type;
	sll->pkttype = skb->packet_kind;
	// With the PACKET_ORIGDEV option the address names orig_dev instead of the device that the
	// handler was called for.
	sll->ifindex = po->origdev && orig_dev ? orig_dev->ifindex : dev->ifindex;
	sll->halen = 0;
	if (dev->header_ops && dev->header_ops->parse)
		sll->halen = static_cast<u8>(dev->header_ops->parse(skb, sll->addr));
	// Set before packet_deliver_queue trims the buffer, so it keeps the full length: a 1514-byte
	// frame cut to 96 by the filter still reports 1514.
	packet_cb_origlen(skb) = skb->len;
}

int packet_deliver_queue(skbuff *skb, net_device *dev, packet_type_handler *pt, net_device *orig_dev)
{
	sock *sk = static_cast<sock *>(pt->owner);
	packet_endpoint *po = pkt_sk(sk);
	u8 *skb_head = skb->data;
	u32 skb_len = skb->len;
	unsigned int snaplen = packet_rx_prepare(sk, skb, dev);
	if (!snaplen) {
		consume_skb(skb);
		return 0;
	}
	// Tested before cloning, so a sock whose receive memory is used up costs no allocation.
	if (sk_rmem_alloc_get(sk) >= sk->rcv_limit) {
		packet_rx_restore(skb, skb_head, skb_len);
		return packet_drop(po, skb);
	}
	// Other holders keep the shared buffer, so this sock queues a clone, which has the moved data
	// pointer. The shared one then gets its old data and len back and loses this handler's
	// reference.
	if (skb_shared(skb)) {
		skbuff *nskb = skb_clone(skb, GFP_ATOMIC);
		if (!nskb) {
			packet_rx_restore(skb, skb_head, skb_len);
			return packet_drop(po, skb);
		}
		skb->data = skb_head;
		skb->len = skb_len;
		consume_skb(skb);
		skb = nskb;
	}
	packet_set_cb_address(po, skb, dev, orig_dev);
	if (snaplen < skb->len && pskb_trim(skb, snaplen))
		return packet_drop(po, skb);
	// Charges the buffer to the sock's receive memory, which the limit test above reads.
	skb_set_owner_r(skb, sk);
	// A queued buffer holds no reference on the device and may outlast it; the address in the
	// control area already has the index and type.
	skb->dev = nullptr;
	skb_dst_drop(skb);
	unsigned long flags = arch_local_irq_save();
	po->stat_packets++;
	// The number of drops so far travels with the buffer, so a reader can tell where in the stream
	// frames were lost.
	skb_drop_count(skb) = static_cast<u32>(atomic_read(&sk->drops));
	__skb_queue_tail(&sk->receive_queue, skb);
	arch_local_irq_restore(flags);
	sk->on_data_ready(sk);
	return 0;
}

// The type 10 handler. It keeps no packet counters, always gives the whole frame with its link
// header, and leaves the filter and the receive limit to sock_queue_rcv_skb.
int packet_deliver_legacy(skbuff *skb, net_device *dev, packet_type_handler *pt, net_device *)
{
	sock *sk = static_cast<sock *>(pt->owner);
	if (!((pkt_sk(sk)->rx_mask >> skb->packet_kind) & 1))
		goto out;
	// The route, the data pointer and the control area are all changed below, so a shared buffer
	// is cloned first.
	if (skb_shared(skb)) {
		skbuff *nskb = skb_clone(skb, GFP_ATOMIC);
		if (!nskb)
			goto out;
		consume_skb(skb);
		skb = nskb;
	}
	skb_dst_drop(skb);
	skb_push(skb, static_cast<unsigned int>(skb->data - skb_mac_header(skb)));
	{
		auto *spkt = reinterpret_cast<packet_sockaddr_legacy *>(skb->control_block);
		// In this address form the family field carries the device's hardware type, and the device
		// goes by name instead of index.
		spkt->family = dev->type;
		strlcpy(spkt->device, dev->name, sizeof(spkt->device));
		spkt->protocol = skb->protocol;
	}
	if (sock_queue_rcv_skb(sk, skb) == 0)
		return 0;
out:
	kfree_skb(skb);
	return 0;
}

// The 10-byte virtio header ahead of the frame (option 15).
struct packet_vnet_header {
	u8 flags;
	u8 gso_type;
	u16 hdr_len;
	u16 gso_size;
	u16 csum_start;
	u16 csum_offset;
};
// The header is copied to and from user memory as it stands, and packet_sock_recv uses the literal
// 10, so padding would break both.
static_assert(sizeof(packet_vnet_header) == 10);

constexpr u8 VNET_HDR_F_NEEDS_CSUM = 0x1, VNET_HDR_F_DATA_VALID = 0x2, VNET_HDR_GSO_NONE = 0, VNET_HDR_GSO_TCPV4 = 1, VNET_HDR_GSO_UDP = 3,
	     VNET_HDR_GSO_TCPV6 = 4, VNET_HDR_GSO_ECN = 0x80;

// The virtio header that describes a received buffer: its segmentation
// and checksum state. -EINVAL for a segmentation it cannot name.
int packet_vnet_describe(const skbuff *skb, packet_vnet_header *vh)
{
	// Fields that do not apply stay as the caller set them, so vh must come in zeroed; a plain
	// buffer then reads as VNET_HDR_GSO_NONE with no flags.
	if (skb_is_gso(skb)) {
		u16 type = skb_shinfo(skb)->gso_type;
		if (type & SKB_GSO_TCPV4)
			vh->gso_type = VNET_HDR_GSO_TCPV4;
		else if (type & SKB_GSO_TCPV6)
			vh->gso_type = VNET_HDR_GSO_TCPV6;
		else if (type & SKB_GSO_UDP)
			vh->gso_type = VNET_HDR_GSO_UDP;
		else
			return -EINVAL;
		if (type & SKB_GSO_TCP_ECN)
			vh->gso_type |= VNET_HDR_GSO_ECN;
		vh->hdr_len = static_cast<u16>(skb_headlen(skb));
		vh->gso_size = skb_shinfo(skb)->gso_size;
	}
	if (skb->checksum_state == CHECKSUM_PARTIAL) {
		vh->flags = VNET_HDR_F_NEEDS_CSUM;
		// csum_start counts from the buffer's head, the virtio field from the first byte the
		// reader gets, so the offset of data is taken off.
		vh->csum_start = static_cast<u16>(skb->csum_start - skb_data_offset(skb));
		vh->csum_offset = skb->csum_offset;
	} else if (skb->checksum_state == CHECKSUM_UNNECESSARY) {
		vh->flags = VNET_HDR_F_DATA_VALID;
	}
	return 0;
}

int packet_sock_recv(socket *so, kernel_msghdr *msg, size_t len, int flags)
{
	sock *sk = so->sk;
	packet_endpoint *po = pkt_sk(sk);
	if (flags & ~static_cast<int>(MSG_PEEK | MSG_DONTWAIT | MSG_TRUNC | MSG_ERRQUEUE))
		return -EINVAL;
	if (flags & MSG_ERRQUEUE)
		return sock_recv_errqueue(sk, msg, static_cast<int>(len), SOL_PACKET, 16);
	int err;
	// From here on each exit must give the buffer back with skb_free_datagram. Unless MSG_PEEK was
	// given, the buffer has left the queue, so a failed read loses that frame.
	skbuff *skb = skb_recv_datagram(sk, static_cast<unsigned int>(flags), flags & MSG_DONTWAIT, &err);
	if (!skb)
		return err;
	int vnet_len = 0;
	if (po->vnet_hdr) {
		if (len < 10) {
			skb_free_datagram(sk, skb);
			return -EINVAL;
		}
		// The header takes the first 10 bytes of the reader's buffer: with room for 100, at most
		// 90 bytes of the frame follow.
		len -= 10;
		packet_vnet_header vh = {};
		if (packet_vnet_describe(skb, &vh)) {
			skb_free_datagram(sk, skb);
			return -EINVAL;
		}
		if (msg->iter.count < 10 || copy_to_iter(&vh, 10, &msg->iter) != 10) {
			skb_free_datagram(sk, skb);
			return -EFAULT;
		}
		vnet_len = 10;
	}
	size_t copied = skb->len;
	if (copied > len) {
		copied = len;
		msg->flags |= MSG_TRUNC;
	}
	err = skb_copy_datagram_msg(skb, 0, msg, static_cast<int>(copied));
	if (err) {
		skb_free_datagram(sk, skb);
		return err;
	}
	u32 origlen = 0;
	// Delivery left family and protocol unset, so they are filled in here. Type 10 buffers have
	// the other address layout in the control area and no original length, so origlen stays 0 for
	// them.
	if (so->type != SOCK_PACKET) {
		origlen = packet_cb_origlen(skb);
		packet_sockaddr *sll = packet_cb_addr(skb);
		sll->family = AF_PACKET;
		sll->protocol = skb->protocol;
	}
	sock_recv_ts_and_drops(msg, sk, skb);
	if (msg->name) {
		// The address has 12 fixed bytes and then halen bytes of hardware address: 18 for
		// Ethernet's 6. It is capped at the size of packet_sockaddr.
		int alen = so->type == SOCK_PACKET ? static_cast<int>(sizeof(packet_sockaddr_legacy))
						     : 12 + packet_cb_addr(skb)->halen;
		if (alen > static_cast<int>(sizeof(packet_sockaddr)))
			alen = sizeof(packet_sockaddr);
		memcpy(msg->name, skb->control_block, static_cast<size_t>(alen));
		msg->name_len = alen;
	}
	if (po->auxdata) {
		packet_aux_data aux = {};
		aux.status = TP_STATUS_USER;
		// An unfinished checksum is reported as not ready, so that a reader does not take the
		// frame for a damaged one. An outgoing frame is never reported as verified.
		if (skb->checksum_state == CHECKSUM_PARTIAL)
			aux.status |= TP_STATUS_CSUMNOTREADY;
		else if (skb->packet_kind != PACKET_OUTGOING &&
			 (skb->checksum_state == CHECKSUM_COMPLETE || skb->checksum_state == CHECKSUM_UNNECESSARY ||
			  skb->csum_valid))
			aux.status |= TP_STATUS_CSUM_VALID;
		aux.len = origlen;
		aux.snaplen = skb->len;
		aux.net = static_cast<u16>(skb_network_offset(skb));
		// Bit 0x1000 only marks that a tag is present. It is masked out of the value passed on,
		// and the status bits tell the reader that the tag fields count.
		if (skb->vlan_tci & 0x1000) {
			aux.vlan_tci = skb->vlan_tci & ~0x1000;
			aux.vlan_tpid = eth_type(skb->vlan_protocol);
			aux.status |= TP_STATUS_VLAN_VALID | TP_STATUS_VLAN_TPID_VALID;
		}
		put_cmsg(msg, SOL_PACKET, PACKET_AUXDATA, sizeof(aux), &aux);
	}
	// For a 1514-byte buffer read into 100 bytes the result is 100, or 1514 when the caller passed
	// MSG_TRUNC. The virtio header's 10 bytes are added in both cases.
	int result = vnet_len + static_cast<int>((flags & MSG_TRUNC) ? skb->len : copied);
	skb_free_datagram(sk, skb);
	return result;
}

// ---- Sending ----------------------------------------------------------------------------------------

// A frame longer than the device's MTU allows passes only as an Ethernet
// frame with an 802.1Q tag.
bool packet_vlan_len_ok(const skbuff *skb, const net_device *dev)
{
	if (dev->type != ARPHRD_ETHER_TYPE || skb->len < ETH_HLEN)
		return false;
	return reinterpret_cast<const ethhdr *>(skb->data)->h_proto == ETH_P_8021Q;
}

unsigned int packet_headroom(const net_device *dev)
{
	// Rounds down to a multiple of 16 and adds 16, which always leaves more than was asked: 14
	// bytes give 16, and 18 give 32.
	return ((dev->link_header_len + dev->extra_headroom) & ~15u) + 16;
}

// Through the device's queueing discipline.
int packet_xmit_queue(skbuff *skb) { return dev_queue_xmit(skb); }

// Straight to the driver, past the queueing discipline (option 20): the
// socket keeps its own pacing, and a busy queue answers busy rather than
// queueing. The buffer is consumed unless the driver completed it.
int packet_xmit_direct(skbuff *skb)
{
	net_device *dev = skb->dev;
	if (!netif_running(dev) || !netif_carrier_ok(dev))
		goto drop;
	if (skb_needs_linearize(skb, netif_skb_features(skb)) && skb_linearize(skb))
		goto drop;
	{
		netdev_tx_queue *txq = netdev_get_tx_queue(dev, skb->queue_index);
		// Preset so that a stopped or frozen queue, which skips the driver, also counts as busy;
		// the buffer is then freed below.
		int ret = NETDEV_TX_BUSY;
		local_bh_disable();
		// A driver with NETIF_F_LLTX does its own transmit locking, so the queue is marked as
		// owned only for the others. Bottom halves stay off for as long as the mark is set.
		bool locked = !(dev->features & NETIF_F_LLTX);
		if (locked)
			txq->tx_lock_owner = 0;
		if (!netif_xmit_frozen_or_stopped(txq)) {
			ret = dev->driver_ops->transmit_frame(skb, dev);
			if (ret == NETDEV_TX_OK)
				txq->tx_start_jiffies = static_cast<u32>(jiffies);
		}
		if (locked)
			txq->tx_lock_owner = -1;
		local_bh_enable();
		if (!dev_xmit_complete(ret))
			kfree_skb(skb);
		return ret;
	}
drop:
	atomic_inc(&dev->core_tx_dropped);
	kfree_skb(skb);
	return NET_XMIT_DROP;
}

u16 packet_tx_queue_default(net_device *dev, skbuff *)
{
	// The processor number modulo the queues in use: always 0 here.
	return static_cast<u16>(0 % dev->tx_queues_in_use);
}

void packet_tx_queue_select(net_device *dev, skbuff *skb)
{
	u16 index = 0;
	const netdev_driver_ops *ops = dev->driver_ops;
	if (ops && ops->pick_tx_queue) {
		index = ops->pick_tx_queue(dev, skb, nullptr, packet_tx_queue_default);
		// An index past the queues in use would reach beyond the queue array in
		// netdev_get_tx_queue, so it falls back to queue 0: with 1 queue in use only index 0
		// passes.
		if (index >= dev->tx_queues_in_use) {
			net_warn_ratelimited("%s selects TX queue %d, but real number of TX queues is %d\n", dev->name,
					     index, dev->tx_queues_in_use);
			index = 0;
		}
	}
	skb->queue_index = index;
}

// Sets the transport header from the flow keys when no layer set it.
void packet_probe_transport_header(skbuff *skb)
{
	if (skb_transport_header_was_set(skb))
		return;
	flow_dissect_keys keys;
	if (skb_flow_dissect(skb, &keys))
		skb_set_transport_header(skb, keys.thoff);
}

int packet_send_finish(packet_endpoint *po, skbuff *skb, int len)
{
	// The buffer belongs to xmit from here, whatever it returns. NET_XMIT_CN means congestion but
	// an accepted frame, so it counts as sent; other positive codes, a busy driver's among them,
	// become -ENOBUFS.
	int err = po->xmit(skb);
	if (err > 0 && (err & NET_XMIT_MASK) != NET_XMIT_CN)
		return -ENOBUFS;
	return len;
}

// Reads and checks the virtio header of a send of *len bytes (reduced by
// its 10): 0 or the error.
int packet_vnet_read(kernel_msghdr *msg, int *len, packet_vnet_header *vh)
{
	if (*len < static_cast<int>(sizeof(*vh)))
		return -EINVAL;
	*len -= sizeof(*vh);
	if (copy_from_iter(vh, sizeof(*vh), &msg->iter) != sizeof(*vh))
		return -EFAULT;
	// The header length must cover the checksum field, which has to lie in linear memory. With
	// csum_start 34 and csum_offset 16 it is raised to at least 34 + 16 + 2 = 52.
	if ((vh->flags & VNET_HDR_F_NEEDS_CSUM) && vh->csum_start + vh->csum_offset + 2 > vh->hdr_len)
		vh->hdr_len = static_cast<u16>(vh->csum_start + vh->csum_offset + 2);
	if (vh->hdr_len > *len)
		return -EINVAL;
	if (vh->gso_type != VNET_HDR_GSO_NONE) {
		switch (vh->gso_type & ~VNET_HDR_GSO_ECN) {
		case VNET_HDR_GSO_TCPV4:
		case VNET_HDR_GSO_UDP:
		case VNET_HDR_GSO_TCPV6:
			break;
		default:
			return -EINVAL;
		}
		// Segments are cut by this size, so 0 cannot be carried out.
		if (!vh->gso_size)
			return -EINVAL;
	}
	return 0;
}

// Marks the buffer for segmentation (and checksum) as the virtio header
// asks; the device path splits it into segments when the device cannot.
int packet_vnet_apply(skbuff *skb, const packet_vnet_header *vh)
{
	// Runs once the data is in the buffer, since the checksum position is checked against the
	// buffer itself.
	if ((vh->flags & VNET_HDR_F_NEEDS_CSUM) && !skb_partial_csum_set(skb, vh->csum_start, vh->csum_offset))
		return -EINVAL;
	if (vh->gso_type == VNET_HDR_GSO_NONE)
		return 0;
	u16 type = 0;
	switch (vh->gso_type & ~VNET_HDR_GSO_ECN) {
	case VNET_HDR_GSO_TCPV4:
		type = SKB_GSO_TCPV4;
		break;
	case VNET_HDR_GSO_UDP:
		type = SKB_GSO_UDP;
		break;
	// Only TCPv6 is left here, because packet_vnet_read has refused the other types.
	default:
		type = SKB_GSO_TCPV6;
		break;
	}
	if (vh->gso_type & VNET_HDR_GSO_ECN)
		type |= SKB_GSO_TCP_ECN;
	skb_shinfo(skb)->gso_size = vh->gso_size;
	// The sender is not trusted: the device path recounts the segments.
	skb_shinfo(skb)->gso_type = static_cast<u16>(type | SKB_GSO_DODGY);
	skb_shinfo(skb)->gso_segs = 0;
	return 0;
}

// Returns the device with a reference that the caller must drop, or null with *err set. Without an
// address in the message it is the bound device and protocol, and *addr is left as the caller set
// it.
net_device *packet_send_device(sock *sk, kernel_msghdr *msg, be16 *proto, const u8 **addr, int *err)
{
	packet_endpoint *po = pkt_sk(sk);
	net_device *dev;
	if (!msg->name) {
		// The reference is taken under bind_lock, so that a rebind or an unregister cannot drop
		// the sock's own between the read and the hold.
		spin_lock(&po->bind_lock);
		dev = po->cached_dev;
		if (dev)
			dev_hold(dev);
		spin_unlock(&po->bind_lock);
		*proto = po->num;
	} else {
		auto *saddr = static_cast<packet_sockaddr *>(msg->name);
		*err = -EINVAL;
		// The full structure is needed even for a short hardware address, and one longer than 8
		// bytes needs more: halen 20 asks for 32 bytes.
		if (msg->name_len < static_cast<int>(sizeof(packet_sockaddr)) || msg->name_len < 12 + saddr->halen)
			return nullptr;
		*proto = saddr->protocol;
		*addr = saddr->addr;
		dev = dev_get_by_index(sock_net(sk), saddr->ifindex);
	}
	*err = -ENXIO;
	return dev;
}

// What a sock that sends its frames' check sequence itself (SO_NOFCS) may
// add past the MTU: 4 bytes, 0 without the option, or -EPROTONOSUPPORT when
// the device cannot send a frame without adding one.
int packet_nofcs_extra(const sock *sk, const net_device *dev)
{
	if (!sock_flag(sk, SOCK_NO_FCS))
		return 0;
	return dev->private_flags & PRIV_FLAG_SUPP_NOFCS ? 4 : -EPROTONOSUPPORT;
}

// Sends one message as one frame, or hands over to the ring when there is a send ring. The order
// is device, virtio header, length check, allocation, link header, data, then the marks on the
// buffer. Errors before the hand-over leave through the labels at the end, and the device
// reference is dropped on each path.
int packet_sock_send(socket *so, kernel_msghdr *msg, size_t size)
{
	sock *sk = so->sk;
	packet_endpoint *po = pkt_sk(sk);
	if (po->tx_ring.blocks)
		return packet_ring_send(sk, msg);
	be16 proto;
	const u8 *addr = nullptr;
	int err;
	net_device *dev = packet_send_device(sk, msg, &proto, &addr, &err);
	if (!dev)
		return err;
	err = -ENETDOWN;
	int len = static_cast<int>(size);
	skbuff *skb = nullptr;
	// Only a raw sender's data begins with the link header. For a datagram sock the device's
	// create call puts it in front.
	int reserve = so->type == SOCK_RAW ? dev->link_header_len : 0;
	int extra = 0;
	// A raw frame brings its own link header: the room before it puts
	// the network header behind it on a word boundary, where a driver's
	// receive buffer has it (NET_IP_ALIGN), for the frame that comes back in
	// through lo. Else every word of its IPv4 header would be a misaligned
	// load on the way in, an address-error exception each on the board.
	unsigned int headroom = packet_headroom(dev) + ((0u - static_cast<unsigned int>(reserve)) & 3);
	packet_vnet_header vh = {};
	unsigned int linear;
	if (!(dev->flags & IFF_UP))
		goto out;
	if (po->vnet_hdr) {
		err = packet_vnet_read(msg, &len, &vh);
		if (err)
			goto out;
	}
	extra = packet_nofcs_extra(sk, dev);
	err = extra;
	if (extra < 0)
		goto out;
	err = -EMSGSIZE;
	// This first limit has 4 bytes to spare for an 802.1Q tag. Whether a frame that needs them has
	// a tag is known only after the copy, when the second check runs. Segmented sends skip both,
	// as they are cut up later.
	if (!vh.gso_type && len > packet_dev_limit(dev, reserve + 4 + extra))
		goto out;
	// A large segmented send keeps only its headers linear.
	linear = static_cast<unsigned int>(len);
	if (headroom + linear >= PAGE_SIZE && vh.hdr_len)
		linear = vh.hdr_len;
	skb = sock_alloc_send_pskb(sk, headroom + linear + dev->extra_tailroom,
				   static_cast<unsigned long>(len) - linear, msg->flags & MSG_DONTWAIT, &err, 0);
	if (!skb)
		goto out;
	skb_reserve(skb, static_cast<int>(headroom));
	skb_reset_network_header(skb);
	// The network header lies behind the sender's own link header. For 14 bytes the headroom is 16
	// + 2 = 18, so it starts at 18 + 14 = 32, on a word boundary.
	skb->network_offset = static_cast<u16>(skb->network_offset + reserve);
	err = -EINVAL;
	if (so->type == SOCK_DGRAM) {
		if (dev->header_ops && dev->header_ops->create &&
		    dev->header_ops->create(skb, dev, eth_type(proto), addr, nullptr, static_cast<unsigned int>(len)) < 0)
			goto out_free;
	} else if (len < dev->link_header_len) {
		printk_ratelimited(KERN_WARNING "%s: packet size is too short (%d <= %d)\n", get_current()->comm, len,
				   dev->link_header_len);
		goto out_free;
	}
	skb_put(skb, linear);
	// The part beyond the linear bytes lies in pages, which skb_put does not count, so the lengths
	// are adjusted by hand.
	skb->nonlinear_len = static_cast<u32>(len) - linear;
	skb->len += skb->nonlinear_len;
	err = -EFAULT;
	// The offset is what the buffer held before the payload: the link header made by create for a
	// datagram sock, 0 for a raw one.
	if (skb_copy_datagram_from_iter(skb, static_cast<int>(skb->len) - len, &msg->iter, len))
		goto out_free;
	sock_tx_timestamp(sk, &skb_shinfo(skb)->tx_flags);
	err = -EMSGSIZE;
	if (!vh.gso_type && len > packet_dev_limit(dev, reserve + extra) && !packet_vlan_len_ok(skb, dev))
		goto out_free;
	if (so->type == SOCK_RAW)
		skb_reset_mac_header(skb);
	else
		skb_set_mac_header(skb, 0);
	skb->protocol = proto;
	skb->dev = dev;
	skb->priority = sk->priority;
	skb->mark = sk->mark;
	packet_tx_queue_select(dev, skb);
	if (po->vnet_hdr) {
		err = packet_vnet_apply(skb, &vh);
		if (err)
			goto out_free;
		// The caller counts the virtio header as part of its message, so the 10 bytes that
		// packet_vnet_read took off are added back to the result.
		len += sizeof(vh);
	}
	packet_probe_transport_header(skb);
	if (extra)
		skb->no_fcs = 1;
	err = packet_send_finish(po, skb, len);
	dev_put(dev);
	return err;
out_free:
	kfree_skb(skb);
out:
	dev_put(dev);
	return err;
}

int packet_sock_send_legacy(socket *so, kernel_msghdr *msg, size_t size)
{
	sock *sk = so->sk;
	if (!msg->name)
		return -ENOTCONN;
	if (msg->name_len < 16)
		return -EINVAL;
	auto *saddr = static_cast<packet_sockaddr_legacy *>(msg->name);
	// An address of 16 bytes ends after the device name, so the protocol is read only when the
	// full structure was passed; otherwise it is 0.
	be16 proto = msg->name_len == sizeof(packet_sockaddr_legacy) ? saddr->protocol : 0;
	char name[15];
	memcpy(name, saddr->device, 14);
	// All 14 bytes of the name may be in use, so it is terminated in a copy with one byte more.
	name[14] = 0;
	net_device *dev = dev_get_by_name(sock_net(sk), name);
	if (!dev)
		return -ENODEV;
	int len = static_cast<int>(size);
	int err = -ENETDOWN;
	int extra = 0;
	unsigned int headroom = packet_headroom(dev);
	skbuff *skb = nullptr;
	if (!(dev->flags & IFF_UP))
		goto out;
	extra = packet_nofcs_extra(sk, dev);
	err = extra;
	if (extra < 0)
		goto out;
	err = -EMSGSIZE;
	if (len > packet_dev_limit(dev, dev->link_header_len + 4 + extra))
		goto out;
	// Unlike packet_sock_send, this does not wait for send memory: with the sock's budget used up
	// the answer is -ENOBUFS.
	skb = sock_wmalloc(sk, headroom + static_cast<unsigned long>(len) + dev->extra_tailroom, 0, GFP_KERNEL);
	err = -ENOBUFS;
	if (!skb)
		goto out;
	skb_reserve(skb, static_cast<int>(headroom));
	skb_reset_network_header(skb);
	if (dev->header_ops) {
		// Moves the start back into the headroom, so that the sender's link header ends where the
		// network header was just set. A frame too short to hold a link header has the network
		// header at its first byte instead.
		skb->data -= dev->link_header_len;
		skb->tail -= dev->link_header_len;
		if (len < dev->link_header_len)
			skb_reset_network_header(skb);
	}
	skb_reset_mac_header(skb);
	skb_put(skb, static_cast<unsigned int>(len));
	err = -EFAULT;
	if (skb_copy_datagram_from_iter(skb, 0, &msg->iter, len))
		goto out_free;
	err = -EMSGSIZE;
	if (len > packet_dev_limit(dev, dev->link_header_len + extra) && !packet_vlan_len_ok(skb, dev))
		goto out_free;
	skb->protocol = proto;
	skb->dev = dev;
	skb->priority = sk->priority;
	skb->mark = sk->mark;
	sock_tx_timestamp(sk, &skb_shinfo(skb)->tx_flags);
	if (extra)
		skb->no_fcs = 1;
	packet_probe_transport_header(skb);
	// The result is not looked at: once queued, the send reports its full length even if the frame
	// is dropped later.
	dev_queue_xmit(skb);
	dev_put(dev);
	return len;
out_free:
	kfree_skb(skb);
out:
	dev_put(dev);
	return err;
}

// ---- Binding and names --------------------------------------------------------------------------

int packet_sock_bind(socket *so, void *uaddr, int addr_len)
{
	auto *sll = static_cast<packet_sockaddr *>(uaddr);
	if (addr_len < static_cast<int>(sizeof(packet_sockaddr)) || sll->family != AF_PACKET)
		return -EINVAL;
	if (pkt_sk(so->sk)->fanout)
		return -EINVAL;
	// Protocol 0 in the address keeps the protocol the sock already has, so a bind can change the
	// device alone.
	return packet_attach_device(so->sk, nullptr, sll->ifindex, sll->protocol ? sll->protocol : pkt_sk(so->sk)->num);
}

int packet_sock_bind_legacy(socket *so, void *uaddr, int addr_len)
{
	if (addr_len != 16)
		return -EINVAL;
	if (pkt_sk(so->sk)->fanout)
		return -EINVAL;
	char name[15];
	// The address is a 2-byte family and a 14-byte name that need not be terminated, hence the
	// 15-byte copy.
	memcpy(name, static_cast<char *>(uaddr) + 2, 14);
	name[14] = 0;
	return packet_attach_device(so->sk, name, 0, pkt_sk(so->sk)->num);
}

int packet_sock_name(socket *so, void *uaddr, int *addr_len, int peer)
{
	if (peer)
		return -EOPNOTSUPP;
	packet_endpoint *po = pkt_sk(so->sk);
	packet_sockaddr sll = {};
	sll.family = AF_PACKET;
	sll.ifindex = po->ifindex;
	sll.protocol = po->num;
	rcu_read_lock();
	// After an unregister ifindex is -1 and bound to no device it is 0; neither is looked up, and
	// the caller gets the index with an empty hardware address.
	net_device *dev = po->ifindex > 0 ? dev_get_by_index_rcu(sock_net(so->sk), po->ifindex) : nullptr;
	if (dev) {
		sll.hatype = dev->type;
		sll.halen = dev->addr_len > 8 ? 8 : dev->addr_len;
		memcpy(sll.addr, dev->address, sll.halen);
	}
	rcu_read_unlock();
	memcpy(uaddr, &sll, sizeof(sll));
	*addr_len = 12 + sll.halen;
	return 0;
}

int packet_sock_name_legacy(socket *so, void *uaddr, int *addr_len, int peer)
{
	if (peer)
		return -EOPNOTSUPP;
	packet_endpoint *po = pkt_sk(so->sk);
	u8 out[16] = {};
	u16 family = AF_PACKET;
	memcpy(out, &family, 2);
	rcu_read_lock();
	net_device *dev = po->ifindex > 0 ? dev_get_by_index_rcu(sock_net(so->sk), po->ifindex) : nullptr;
	if (dev)
		strncpy(reinterpret_cast<char *>(out + 2), dev->name, 14);
	rcu_read_unlock();
	memcpy(uaddr, out, sizeof(out));
	*addr_len = sizeof(out);
	return 0;
}

// ---- Memberships ------------------------------------------------------------------------------------

int packet_membership_apply(net_device *dev, const packet_mc_entry *i, int what)
{
	switch (i->type) {
	case PACKET_MR_MULTICAST:
	case PACKET_MR_UNICAST:
		// packet_mc_add only refuses addresses longer than the device's; a filter entry needs the
		// exact length. The other types do not use the address.
		if (i->alen != dev->addr_len)
			return -EINVAL;
		if (i->type == PACKET_MR_MULTICAST)
			return what > 0 ? dev_mc_add(dev, i->addr) : dev_mc_del(dev, i->addr);
		return what > 0 ? dev_uc_add(dev, i->addr) : dev_uc_del(dev, i->addr);
	case PACKET_MR_PROMISC:
		return dev_set_promiscuity(dev, what);
	case PACKET_MR_ALLMULTI:
		return dev_set_allmulti(dev, what);
	default:
		return 0;
	}
}

bool packet_mc_same(const packet_mc_entry *ml, const packet_mreq *mreq)
{
	// The lengths are compared before the bytes, so memcmp reads no more than both sides have.
	return ml->ifindex == mreq->ifindex && ml->type == mreq->type && ml->alen == mreq->alen &&
	       !memcmp(ml->addr, mreq->address, ml->alen);
}

int packet_mc_add(sock *sk, const packet_mreq *mreq)
{
	packet_endpoint *po = pkt_sk(sk);
	rtnl_lock();
	int err = -ENODEV;
	net_device *dev = __dev_get_by_index(sock_net(sk), mreq->ifindex);
	if (!dev)
		goto done;
	err = -EINVAL;
	if (mreq->alen > dev->addr_len)
		goto done;
	for (packet_mc_entry *ml = po->mclist; ml; ml = ml->next) {
		if (packet_mc_same(ml, mreq)) {
			// A repeated request only counts up and leaves the device alone: after two adds, one
			// drop keeps the membership and the second removes it.
			ml->count++;
			err = 0;
			goto done;
		}
	}
	{
		auto *i = static_cast<packet_mc_entry *>(kzalloc(sizeof(packet_mc_entry), GFP_KERNEL));
		err = -ENOBUFS;
		if (!i)
			goto done;
		i->type = mreq->type;
		i->ifindex = mreq->ifindex;
		i->alen = mreq->alen;
		memcpy(i->addr, mreq->address, i->alen);
		i->count = 1;
		i->next = po->mclist;
		po->mclist = i;
		err = packet_membership_apply(dev, i, 1);
		if (err) {
			// The new entry is still the head, since rtnl_lock has been held since it was linked,
			// so taking it out is one assignment.
			po->mclist = i->next;
			kfree(i);
		}
	}
done:
	rtnl_unlock();
	return err;
}

int packet_mc_drop(sock *sk, const packet_mreq *mreq)
{
	rtnl_lock();
	// Walks by the address of the link, so the first entry is removed like any other. A request
	// that matches nothing returns 0 as well.
	for (packet_mc_entry **mlp = &pkt_sk(sk)->mclist; *mlp; mlp = &(*mlp)->next) {
		packet_mc_entry *ml = *mlp;
		if (!packet_mc_same(ml, mreq))
			continue;
		if (--ml->count == 0) {
			*mlp = ml->next;
			net_device *dev = __dev_get_by_index(sock_net(sk), ml->ifindex);
			// If the device is gone there is nothing to take back on it, and the entry is just
			// freed.
			if (dev)
				packet_membership_apply(dev, ml, -1);
			kfree(ml);
		}
		break;
	}
	rtnl_unlock();
	return 0;
}

void packet_flush_mclist(sock *sk)
{
	packet_endpoint *po = pkt_sk(sk);
	if (!po->mclist)
		return;
	rtnl_lock();
	// Counts are ignored here: however often it was requested, an entry was applied to its device
	// once and is taken back once.
	while (packet_mc_entry *ml = po->mclist) {
		po->mclist = ml->next;
		net_device *dev = __dev_get_by_index(sock_net(sk), ml->ifindex);
		if (dev)
			packet_membership_apply(dev, ml, -1);
		kfree(ml);
	}
	rtnl_unlock();
}

// ---- Options ------------------------------------------------------------------------------------------

bool packet_has_ring(const packet_endpoint *po) { return po->rx_ring.blocks || po->tx_ring.blocks; }

// A setting the rings are laid out by, changed only while there is none:
// under the sock lock, which a ring's set-up holds from its checks to its
// swap, so that no ring is made for the setting it replaced.
template <typename T> int packet_set_unless_ring(sock *sk, T *setting, T value)
{
	lock_sock(sk);
	int err = packet_has_ring(pkt_sk(sk)) ? -EBUSY : 0;
	if (!err)
		*setting = value;
	release_sock(sk);
	return err;
}

int packet_option_set(socket *so, int level, int optname, user_ptr<const void> optval, unsigned int optlen)
{
	sock *sk = so->sk;
	packet_endpoint *po = pkt_sk(sk);
	if (level != SOL_PACKET)
		return -ENOPROTOOPT;
	if (optname == PACKET_ADD_MEMBERSHIP || optname == PACKET_DROP_MEMBERSHIP) {
		packet_mreq mreq = {};
		unsigned int len = optlen;
		// The smallest request has 8 fixed bytes and 8 of address; longer ones are cut to the
		// structure's size.
		if (len < 16)
			return -EINVAL;
		if (len > sizeof(mreq))
			len = sizeof(mreq);
		if (copy_from_user(&mreq, optval, len))
			return -EFAULT;
		// The address length comes from the user. This keeps it within the bytes copied, and so
		// within the address array, for the copies and compares in packet_mc_add and
		// packet_mc_drop.
		if (len < 8u + mreq.alen)
			return -EINVAL;
		return optname == PACKET_ADD_MEMBERSHIP ? packet_mc_add(sk, &mreq) : packet_mc_drop(sk, &mreq);
	}
	if (optname == PACKET_RX_RING || optname == PACKET_TX_RING) {
		packet_ring_request req = {};
		unsigned int need = po->version == TPACKET_V3 ? 28 : 16;
		if (optlen < need)
			return -EINVAL;
		// Tested first as here, and again by the set-up under the sock lock.
		if (po->vnet_hdr)
			return -EINVAL;
		if (copy_from_user(&req, optval, need))
			return -EFAULT;
		return packet_ring_setup(sk, &req, false, optname == PACKET_TX_RING);
	}
	int val;
	// These options take exactly 4 bytes; the rest accept more and read the first 4.
	bool exact4 = optname == PACKET_COPY_THRESH || optname == PACKET_VERSION || optname == PACKET_RESERVE ||
		      optname == PACKET_LOSS || optname == PACKET_TIMESTAMP || optname == PACKET_TX_HAS_OFF ||
		      optname == PACKET_QDISC_BYPASS || optname == PACKET_ACCEPT_MASK;
	// Sorts out unknown options before the length is checked and the value read, so they give
	// -ENOPROTOOPT even with a bad length or pointer.
	switch (optname) {
	case PACKET_COPY_THRESH:
	case PACKET_AUXDATA:
	case PACKET_ORIGDEV:
	case PACKET_VERSION:
	case PACKET_RESERVE:
	case PACKET_LOSS:
	case PACKET_VNET_HDR:
	case PACKET_TIMESTAMP:
	case PACKET_FANOUT:
	case PACKET_TX_HAS_OFF:
	case PACKET_QDISC_BYPASS:
	case PACKET_ACCEPT_MASK:
		break;
	default:
		return -ENOPROTOOPT;
	}
	if (exact4 ? optlen != sizeof(val) : optlen < sizeof(val))
		return -EINVAL;
	if (copy_from_user(&val, optval, sizeof(val)))
		return -EFAULT;
	switch (optname) {
	case PACKET_COPY_THRESH:
		po->copy_thresh = val;
		return 0;
	case PACKET_AUXDATA:
		po->auxdata = val != 0;
		return 0;
	case PACKET_ORIGDEV:
		po->origdev = val != 0;
		return 0;
	case PACKET_VERSION:
		if (val < TPACKET_V1 || val > TPACKET_V3)
			return -EINVAL;
		return packet_set_unless_ring(sk, &po->version, val);
	case PACKET_RESERVE:
		return packet_set_unless_ring(sk, &po->reserve, static_cast<unsigned int>(val));
	case PACKET_LOSS:
		return packet_set_unless_ring(sk, &po->loss, val != 0);
	case PACKET_VNET_HDR:
		if (so->type != SOCK_RAW)
			return -EINVAL;
		return packet_set_unless_ring(sk, &po->vnet_hdr, val != 0);
	case PACKET_TIMESTAMP:
		po->tstamp = val;
		return 0;
	case PACKET_FANOUT:
		// The group id is in the low 16 bits, the mode in the next 8 and the flags in the top 8:
		// 0x00010007 is group 7, mode 1, no flags.
		return packet_fanout_join(sk, static_cast<u16>(val & 0xffff), static_cast<u8>(val >> 16),
					  static_cast<u8>(val >> 24));
	case PACKET_TX_HAS_OFF:
		return packet_set_unless_ring(sk, &po->tx_has_off, val != 0);
	case PACKET_QDISC_BYPASS:
		po->qdisc_bypass = val != 0;
		po->xmit = val ? packet_xmit_direct : packet_xmit_queue;
		return 0;
	default:  // PACKET_ACCEPT_MASK
		// The loopback kind cannot be switched on, whatever mask is passed.
		po->rx_mask = static_cast<u32>(val) & ~(1u << PACKET_LOOPBACK);
		return 0;
	}
}

int packet_option_get(socket *so, int level, int optname, user_ptr<void> optval, user_ptr<int> optlen)
{
	sock *sk = so->sk;
	packet_endpoint *po = pkt_sk(sk);
	if (level != SOL_PACKET)
		return -ENOPROTOOPT;
	int len;
	if (get_user(len, optlen))
		return -EFAULT;
	if (len < 0)
		return -EINVAL;
	u32 stats[3];
	unsigned long irq;
	int val = 0;
	const void *data = &val;
	int size = sizeof(val);
	switch (optname) {
	case PACKET_STATISTICS:
		// Read and cleared with interrupts off, so that no frame is counted between the two and
		// lost. The figures therefore cover the time since the last call.
		irq = arch_local_irq_save();
		// The first figure includes the drops: 90 queued and 10 dropped read as 100 and 10.
		stats[0] = po->stat_packets + po->stat_drops;
		stats[1] = po->stat_drops;
		stats[2] = po->stat_freeze;
		po->stat_packets = po->stat_drops = po->stat_freeze = 0;
		arch_local_irq_restore(irq);
		data = stats;
		// The third figure, stat_freeze, goes only to version 3 users.
		size = po->version == TPACKET_V3 ? 12 : 8;
		break;
	case PACKET_AUXDATA:
		val = po->auxdata;
		break;
	case PACKET_ORIGDEV:
		val = po->origdev;
		break;
	case PACKET_VNET_HDR:
		val = po->vnet_hdr;
		break;
	case PACKET_VERSION:
		val = po->version;
		break;
	case PACKET_HDRLEN:
		if (len > static_cast<int>(sizeof(int)))
			len = sizeof(int);
		if (len < static_cast<int>(sizeof(int)))
			return -EINVAL;
		// This option also takes input: the buffer holds the ring version number, 0 to 2, and is
		// overwritten with that version's header length.
		if (copy_from_user(&val, optval, sizeof(val)))
			return -EFAULT;
		switch (val) {
		case 0:
			val = 24;  // the version-1 frame header after its alignment
			break;
		case 1:
			val = 32;
			break;
		case 2:
			val = 48;
			break;
		default:
			return -EINVAL;
		}
		break;
	case PACKET_RESERVE:
		val = static_cast<int>(po->reserve);
		break;
	case PACKET_LOSS:
		val = po->loss;
		break;
	case PACKET_TIMESTAMP:
		val = po->tstamp;
		break;
	case PACKET_FANOUT:
		// Packed as PACKET_FANOUT takes it when set; outside a group the value stays 0.
		if (po->fanout)
			val = po->fanout->id | po->fanout->mode << 16 | po->fanout->flags << 24;
		break;
	case PACKET_TX_HAS_OFF:
		val = po->tx_has_off;
		break;
	case PACKET_QDISC_BYPASS:
		val = po->qdisc_bypass;
		break;
	case PACKET_ACCEPT_MASK:
		val = static_cast<int>(po->rx_mask);
		break;
	default:
		return -ENOPROTOOPT;
	}
	// A short buffer gets the first len bytes, a long one the whole value, and the length actually
	// copied is written back.
	if (len > size)
		len = size;
	if (put_user(len, optlen) || copy_to_user(optval, data, static_cast<unsigned long>(len)))
		return -EFAULT;
	return 0;
}

// ---- Ioctls ---------------------------------------------------------------------------------------------

int packet_sock_ioctl(socket *so, unsigned int cmd, unsigned long arg)
{
	sock *sk = so->sk;
	user_ptr<int> out(arg);
	switch (cmd) {
	case SIOCOUTQ:
		return put_user(sk_wmem_alloc_get(sk), out);
	case SIOCINQ: {
		// The receive path may change the queue from an interrupt, so the first buffer is looked
		// at with interrupts off. The answer is its length alone, 0 for an empty queue.
		unsigned long flags = arch_local_irq_save();
		skbuff *skb = skb_peek(&sk->receive_queue);
		int amount = skb ? static_cast<int>(skb->len) : 0;
		arch_local_irq_restore(flags);
		return put_user(amount, out);
	}
	case SIOCGSTAMP:
		return sock_get_timestamp(sk, user_ptr<void>(arg));
	case SIOCGSTAMPNS:
		return sock_get_timestampns(sk, user_ptr<void>(arg));
	// Routes, ARP entries and interface addresses: the IPv4 datagram
	// socket's requests, which a packet socket passes on.
	case 0x890b:
	case 0x890c:
	case 0x8914 ... 0x891c:
	case 0x8953 ... 0x8955:
		if (inet_dgram_ops.ioctl)
			return inet_dgram_ops.ioctl(so, cmd, arg);
		return -ENOIOCTLCMD;
	default:
		return -ENOIOCTLCMD;
	}
}

// ---- Creation and release -------------------------------------------------------------------------

void packet_sock_finalize(sock *sk)
{
	// Runs when the sock is finally destroyed. packet_sock_release has emptied the receive queue
	// by then, but not the error queue.
	skb_queue_purge(&sk->error_queue);
	if (!sock_flag(sk, SOCK_DEAD))
		printk(KERN_ERR "Attempt to release alive packet socket: %p\n", static_cast<void *>(sk));
}

int packet_sock_create(net *ns, socket *so, int protocol, int kern)
{
	// The capability is asked for in the user namespace that owns the network namespace; sockets
	// made by the kernel itself skip the test.
	if (!kern && !ns_capable(ns->owner_userns, CAP_NET_RAW))
		return -EPERM;
	if (so->type != SOCK_DGRAM && so->type != SOCK_RAW && so->type != SOCK_PACKET)
		return -ESOCKTNOSUPPORT;
	so->state = SS_UNCONNECTED;
	sock *sk = sk_alloc(ns, AF_PACKET, GFP_KERNEL, &packet_proto);
	if (!sk)
		return -ENOBUFS;
	so->call_ops = so->type == SOCK_PACKET ? &packet_ops_legacy : &packet_ops;
	sock_init_data(so, sk);
	packet_endpoint *po = pkt_sk(sk);
	sk->family = AF_PACKET;
	po->num = static_cast<be16>(protocol);
	po->xmit = packet_xmit_queue;
	po->tx_ring.pending = static_cast<atomic_t *>(kzalloc(sizeof(atomic_t), GFP_KERNEL));
	if (!po->tx_ring.pending) {
		sk_free(sk);
		return -ENOBUFS;
	}
	sk->on_destroy = packet_sock_finalize;
	spin_lock_init(&po->bind_lock);
	mutex_init(&po->pg_vec_lock);
	// The handler and the owner must be set before packet_hook, since frames can arrive as soon as
	// the hook is in place.
	po->prot_hook.receive = so->type == SOCK_PACKET ? packet_deliver_legacy : packet_deliver_queue;
	po->prot_hook.owner = sk;
	po->rx_mask = DEFAULT_RX_MASK;
	// With protocol 0 the sock receives nothing until a bind names one. With a protocol it listens
	// on every device at once, as prot_hook.dev is still null.
	if (po->num) {
		po->prot_hook.protocol = po->num;
		packet_hook(sk);
	}
	mutex_lock(&packet_sklist_lock);
	list_add(&po->sklist_link, &packet_sklist);
	sock_hold(sk);
	mutex_unlock(&packet_sklist_lock);
	sock_prot_inuse_add(ns, &packet_proto, 1);
	return 0;
}

// Takes the sock apart from the outside in: off the list, unhooked, memberships, rings and fanout
// group given up, then a wait for running deliveries before the queue is emptied.
int packet_sock_release(socket *so)
{
	sock *sk = so->sk;
	if (!sk)
		return 0;
	packet_endpoint *po = pkt_sk(sk);
	// Unlisted first, so that a device coming up cannot make packet_device_event hook the sock
	// again after the unhook below.
	mutex_lock(&packet_sklist_lock);
	list_del(&po->sklist_link);
	__sock_put(sk);
	mutex_unlock(&packet_sklist_lock);
	sock_prot_inuse_add(sock_net(sk), &packet_proto, -1);
	spin_lock(&po->bind_lock);
	packet_unhook(sk, false);
	po->cached_dev = nullptr;
	if (po->prot_hook.dev) {
		dev_put(po->prot_hook.dev);
		po->prot_hook.dev = nullptr;
	}
	spin_unlock(&po->bind_lock);
	packet_flush_mclist(sk);
	// An empty request with the closing flag set takes a ring down.
	packet_ring_request none = {};
	if (po->rx_ring.blocks)
		packet_ring_setup(sk, &none, true, false);
	if (po->tx_ring.blocks)
		packet_ring_setup(sk, &none, true, true);
	packet_fanout_release(sk);
	// Makes up for the unhook without sync: deliveries under way finish here, so none can queue a
	// buffer after the purge below.
	synchronize_net();
	sock_orphan(sk);
	so->sk = nullptr;
	skb_queue_purge(&sk->receive_queue);
	kfree(po->tx_ring.pending);
	po->tx_ring.pending = nullptr;
	sock_put(sk);
	return 0;
}

// ---- Device events --------------------------------------------------------------------------------------

int packet_device_event(notifier_entry *, unsigned long msg, void *ptr)
{
	net_device *dev = netdev_notifier_info_to_dev(ptr);
	if (msg != netdev_event_unregister && msg != netdev_event_down && msg != netdev_event_up)
		return NOTIFY_DONE;
	mutex_lock(&packet_sklist_lock);
	packet_endpoint *po;
	list_for_each_entry(po, &packet_sklist, sklist_link)
	{
		sock *sk = &po->sk;
		if (sock_net(sk) != dev_net(dev))
			continue;
		if (msg == netdev_event_unregister) {
			// Memberships name their own device, which need not be the bound one, so they are
			// checked before the ifindex test below. The link address moves on only past kept
			// entries, since a removed one puts its successor in place.
			for (packet_mc_entry **mlp = &po->mclist; *mlp;) {
				packet_mc_entry *ml = *mlp;
				if (ml->ifindex != dev->ifindex) {
					mlp = &ml->next;
					continue;
				}
				packet_membership_apply(dev, ml, -1);
				*mlp = ml->next;
				kfree(ml);
			}
		}
		// A sock bound to no device has ifindex 0 and is passed over: its hook covers all devices
		// and stays in place.
		if (dev->ifindex != po->ifindex)
			continue;
		spin_lock(&po->bind_lock);
		// The counterpart of a bind made while the device was down; for a sock already hooked
		// packet_hook does nothing.
		if (msg == netdev_event_up) {
			if (po->num)
				packet_hook(sk);
		} else {
			if (po->running) {
				packet_unhook(sk, false);
				packet_report_down(sk);
			}
			if (msg == netdev_event_unregister) {
				// The device's removal waits until all references are gone, so the sock gives up
				// its own. With -1 no later event matches this sock until it is bound again.
				po->ifindex = -1;
				po->cached_dev = nullptr;
				if (po->prot_hook.dev)
					dev_put(po->prot_hook.dev);
				po->prot_hook.dev = nullptr;
			}
		}
		spin_unlock(&po->bind_lock);
	}
	mutex_unlock(&packet_sklist_lock);
	return NOTIFY_DONE;
}

notifier_entry packet_netdev_notifier = {.notifier_call = packet_device_event, .next = nullptr, .priority = 0};


// Builds both operation tables at compile time, so they differ only where legacy is tested: the
// type 10 table has its own bind, name and send, plain datagram polling, and no options or
// mapping.
constexpr socket_call_ops packet_ops_for(bool legacy)
{
	socket_call_ops ops = {};
	ops.family = AF_PACKET;
	ops.release = packet_sock_release;
	ops.bind = legacy ? packet_sock_bind_legacy : packet_sock_bind;
	ops.connect = sock_no_connect;
	ops.socketpair = sock_no_socketpair;
	ops.accept = sock_no_accept;
	ops.getname = legacy ? packet_sock_name_legacy : packet_sock_name;
	ops.poll = legacy ? datagram_poll : packet_sock_poll;
	ops.ioctl = packet_sock_ioctl;
	ops.listen = sock_no_listen;
	ops.shutdown = sock_no_shutdown;
	ops.setsockopt = legacy ? sock_no_setsockopt : packet_option_set;
	ops.getsockopt = legacy ? sock_no_getsockopt : packet_option_get;
	ops.sendmsg = legacy ? packet_sock_send_legacy : packet_sock_send;
	ops.recvmsg = packet_sock_recv;
	ops.mmap = legacy ? sock_no_mmap : packet_ring_map;
	ops.sendpage = sock_no_sendpage;
	return ops;
}

constinit const socket_call_ops packet_ops = packet_ops_for(false);
constinit const socket_call_ops packet_ops_legacy = packet_ops_for(true);
constinit const socket_family packet_family_ops = {AF_PACKET, packet_sock_create, nullptr};

// ---- /proc/net/packet -------------------------------------------------------------------------------------

int packet_seq_show(seq_file *seq, void *)
{
	net *ns = static_cast<net *>(seq->private_data);
	seq_puts(seq, "sk       RefCnt Type Proto  Iface R Rmem   User   Inode\n");
	mutex_lock(&packet_sklist_lock);
	packet_endpoint *po;
	list_for_each_entry(po, &packet_sklist, sklist_link)
	{
		// Prints the socks of one namespace under the list mutex, which keeps them from being
		// unlisted meanwhile. The R column is 1 while the receive hook is in place.
		sock *s = &po->sk;
		if (sock_net(s) != ns)
			continue;
		seq_printf(seq, "%pK %-6d %-4d %04x   %-5d %1d %-6u %-6u %-6lu\n", static_cast<void *>(s),
			   atomic_read(&s->ref_count), static_cast<int>(s->type), eth_type(po->num), po->ifindex,
			   po->running ? 1 : 0, static_cast<unsigned int>(sk_rmem_alloc_get(s)),
			   from_kuid_munged(sock_i_uid(s)), sock_i_ino(s));
	}
	mutex_unlock(&packet_sklist_lock);
	return 0;
}

int packet_seq_open(inode_cache *inode, filp *file) { return single_open_net(inode, file, packet_seq_show); }

const file_ops packet_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = packet_seq_open,
	.release = single_release_net,
};

int packet_namespace_setup(net *ns)
{
	if (!proc_create("packet", 0, ns->proc_dir, &packet_seq_fops))
		return -ENOMEM;
	return 0;
}

void packet_namespace_exit(net *ns) { remove_proc_entry("packet", ns->proc_dir); }

pernet_ops packet_net_ops = {
	.list = {},
	.init = packet_namespace_setup,
	.exit = packet_namespace_exit,
	.exit_batch = nullptr,
	.id = nullptr,
	.size = 0,
};

int packet_boot()
{
	// The protocol comes first, because packet_sock_create allocates from it and sockets can be
	// made once the family is registered.
	int err = proto_register(&packet_proto, 0);
	if (err)
		return err;
	sock_register(&packet_family_ops);
	register_pernet_subsys(&packet_net_ops);
	register_netdevice_notifier(&packet_netdev_notifier);
	return 0;
}

device_initcall(packet_boot);

}  // namespace quarn
