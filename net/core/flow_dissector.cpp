// The flow dissector, the flow hash and the transmit-queue choice.
//
// Headers are read in place when they lie wholly in the header area, else
// copied from the buffer; a header neither way can reach ends the
// dissection. The hash seed is drawn once, when the first hash is wanted.
#include "net/flow_dissector.h"

#include "jhash.h"
#include "net/netdevice.h"
#include "net/sock.h"
#include "net/utils.h"
#include "printk.h"
#include "string.h"

namespace quarn {

namespace {

constexpr u8 IPPROTO_ICMP = 1;
constexpr u8 IPPROTO_IGMP = 2;
constexpr u8 IPPROTO_IPIP = 4;
constexpr u8 IPPROTO_TCP = 6;
constexpr u8 IPPROTO_UDP = 17;
constexpr u8 IPPROTO_DCCP = 33;
constexpr u8 IPPROTO_IPV6 = 41;
constexpr u8 IPPROTO_GRE = 47;
constexpr u8 IPPROTO_ESP = 50;
constexpr u8 IPPROTO_AH = 51;
constexpr u8 IPPROTO_ICMPV6 = 58;
constexpr u8 IPPROTO_SCTP = 132;
constexpr u8 IPPROTO_UDPLITE = 136;

constexpr be16 ETH_P_PPP_SES = eth_type(0x8864);
constexpr be16 ETH_P_TIPC = eth_type(0x88CA);
constexpr be16 PPP_IP = eth_type(0x0021);
constexpr be16 PPP_IPV6 = eth_type(0x0057);
constexpr unsigned int PPPOE_SES_HLEN = 8;
constexpr unsigned int FCOE_HEADER_LEN = 38;

constexpr u16 GRE_CSUM = 0x8000;
constexpr u16 GRE_ROUTING = 0x4000;
constexpr u16 GRE_KEY = 0x2000;
constexpr u16 GRE_SEQ = 0x1000;
constexpr u16 GRE_VERSION = 0x0007;

// The header at offset, in place or copied into buffer; none when neither.
const u8 *header_at(const skbuff *skb, int offset, int len, const void *data, int hlen, void *buffer)
{
	if (offset >= 0 && hlen - offset >= len)
		return static_cast<const u8 *>(data) + offset;
	if (!skb || skb_copy_bits(skb, offset, buffer, len) < 0)
		return nullptr;
	return static_cast<const u8 *>(buffer);
}

// Fields as they lie in the packet (network order), at any alignment.
struct __attribute__((packed, may_alias)) unaligned_be16 {
	be16 v;
};
struct __attribute__((packed, may_alias)) unaligned_be32 {
	be32 v;
};
inline be16 read_be16(const u8 *p) { return reinterpret_cast<const unaligned_be16 *>(p)->v; }
inline be32 read_be32(const u8 *p) { return reinterpret_cast<const unaligned_be32 *>(p)->v; }

// The offset of the ports within the transport header, -1 for none.
int proto_ports_offset(u8 proto)
{
	switch (proto) {
	case IPPROTO_TCP:
	case IPPROTO_UDP:
	case IPPROTO_DCCP:
	case IPPROTO_ESP:
	case IPPROTO_SCTP:
	case IPPROTO_UDPLITE:
		return 0;
	case IPPROTO_AH:
		return 4;
	default:
		return -1;
	}
}

be32 fold_ipv6_addr(const u8 *addr) { return read_be32(addr) ^ read_be32(addr + 4) ^ read_be32(addr + 8) ^ read_be32(addr + 12); }

inline be32 flow_get_ports(const skbuff *skb, int thoff, u8 ip_proto, const void *data, int hlen)
{
	int poff = proto_ports_offset(ip_proto);
	if (poff < 0)
		return 0;
	u8 buf[4];
	const u8 *ports = header_at(skb, thoff + poff, 4, data, hlen, buf);
	return ports ? read_be32(ports) : 0;
}

}  // namespace

be32 __skb_flow_get_ports(const skbuff *skb, int thoff, u8 ip_proto, const void *data, int hlen)
{
	if (!data) {
		data = skb->data;
		hlen = static_cast<int>(skb_headlen(skb));
	}
	return flow_get_ports(skb, thoff, ip_proto, data, hlen);
}

namespace {

// Both entries below: the buffer's own form gets it with its constant
// arguments folded, whatever else the program calls.
__attribute__((always_inline)) inline bool flow_dissect(const skbuff *skb, flow_dissect_keys *flow, const void *data,
							be16 proto, int nhoff, int hlen)
{
	if (!data) {
		data = skb->data;
		proto = skb->protocol;
		nhoff = skb_network_offset(skb);
		hlen = static_cast<int>(skb_headlen(skb));
	}
	*flow = {};
	u8 buf[40];
	u8 ip_proto = 0;
	for (;;) {
		// The network header, then (when it is a tunnel) the next round.
		if (proto == ETH_P_IP) {
		ipv4:
			const u8 *iph = header_at(skb, nhoff, 20, data, hlen, buf);
			if (!iph || (iph[0] & 0xF) < 5)
				return false;
			nhoff += (iph[0] & 0xF) * 4;
			ip_proto = iph[9];
			// A fragment other than a whole datagram has no ports.
			if (read_be16(iph + 6) & host_to_net16(0x3FFF))
				ip_proto = 0;
			if (skb) {
				flow->src = read_be32(iph + 12);
				flow->dst = read_be32(iph + 16);
			}
		} else if (proto == ETH_P_IPV6) {
		ipv6:
			const u8 *iph = header_at(skb, nhoff, 40, data, hlen, buf);
			if (!iph)
				return false;
			ip_proto = iph[6];
			nhoff += 40;
			if (skb) {
				flow->src = fold_ipv6_addr(iph + 8);
				flow->dst = fold_ipv6_addr(iph + 24);
				be32 flow_label = read_be32(iph) & host_to_net32(0xFFFFF);
				if (flow_label) {
					// The label stands for the ports.
					flow->n_proto = proto;
					flow->ip_proto = ip_proto;
					flow->ports = flow_label;
					flow->thoff = static_cast<u16>(nhoff);
					return true;
				}
			}
		} else if (proto == ETH_P_8021Q || proto == ETH_P_8021AD) {
			const u8 *vlan = header_at(skb, nhoff, 4, data, hlen, buf);
			if (!vlan)
				return false;
			proto = read_be16(vlan + 2);
			nhoff += 4;
			continue;
		} else if (proto == ETH_P_PPP_SES) {
			const u8 *hdr = header_at(skb, nhoff, PPPOE_SES_HLEN, data, hlen, buf);
			if (!hdr)
				return false;
			proto = read_be16(hdr + 6);
			nhoff += PPPOE_SES_HLEN;
			if (proto == PPP_IP) {
				proto = ETH_P_IP;
				goto ipv4;
			}
			if (proto == PPP_IPV6) {
				proto = ETH_P_IPV6;
				goto ipv6;
			}
			return false;
		} else if (proto == ETH_P_TIPC) {
			const u8 *hdr = header_at(skb, nhoff, 16, data, hlen, buf);
			if (!hdr)
				return false;
			flow->src = read_be32(hdr + 12);
			flow->dst = 0;
			flow->n_proto = proto;
			flow->thoff = static_cast<u16>(nhoff);
			return true;
		} else {
			if (proto == ETH_P_FCOE)
				flow->thoff = static_cast<u16>(nhoff + FCOE_HEADER_LEN);
			return false;
		}

		// The transport switch: tunnels go round again.
		if (ip_proto == IPPROTO_GRE) {
			const u8 *hdr = header_at(skb, nhoff, 4, data, hlen, buf);
			if (!hdr)
				return false;
			u16 flags = net_to_host16(read_be16(hdr));
			if (!(flags & (GRE_VERSION | GRE_ROUTING))) {
				proto = read_be16(hdr + 2);
				nhoff += 4;
				const u16 optional[] = {GRE_CSUM, GRE_KEY, GRE_SEQ};
				for (u16 bit : optional)
					if (flags & bit)
						nhoff += 4;
				if (proto == ETH_P_TEB) {
					const u8 *eth = header_at(skb, nhoff, 14, data, hlen, buf);
					if (!eth)
						return false;
					proto = read_be16(eth + 12);
					nhoff += 14;
				}
				continue;
			}
		} else if (ip_proto == IPPROTO_IPIP) {
			proto = ETH_P_IP;
			continue;
		} else if (ip_proto == IPPROTO_IPV6) {
			proto = ETH_P_IPV6;
			continue;
		}
		break;
	}
	flow->n_proto = proto;
	flow->ip_proto = ip_proto;
	flow->thoff = static_cast<u16>(nhoff);
	if (skb)
		flow->ports = flow_get_ports(skb, nhoff, ip_proto, data, hlen);
	return true;
}

}  // namespace

bool __skb_flow_dissect(const skbuff *skb, flow_dissect_keys *flow, const void *data, be16 proto, int nhoff, int hlen)
{
	return flow_dissect(skb, flow, data, proto, nhoff, hlen);
}

bool skb_flow_dissect(const skbuff *skb, flow_dissect_keys *flow) { return flow_dissect(skb, flow, nullptr, 0, 0, 0); }

namespace {

u32 flow_hash_seed;

}  // namespace

u32 flow_hash_from_keys(flow_dissect_keys *keys)
{
	// One direction stands for both: the lower address (then port) first.
	if (keys->dst < keys->src || (keys->dst == keys->src && keys->port16[1] < keys->port16[0])) {
		be32 addr = keys->dst;
		keys->dst = keys->src;
		keys->src = addr;
		be16 port = keys->port16[0];
		keys->port16[0] = keys->port16[1];
		keys->port16[1] = port;
	}
	net_get_random_once(&flow_hash_seed, sizeof(flow_hash_seed));
	u32 hash = jhash_3words(keys->dst, keys->src, keys->ports, flow_hash_seed);
	return hash ? hash : 1;
}

void __skb_get_hash(skbuff *skb)
{
	flow_dissect_keys keys;
	if (!skb_flow_dissect(skb, &keys))
		return;
	if (keys.ports)
		skb->hash_is_l4 = 1;
	skb->hash_is_sw = 1;
	skb->hash = flow_hash_from_keys(&keys);
}

u32 skb_get_hash(skbuff *skb)
{
	if (!skb->hash_is_l4 && !skb->hash_is_sw)
		__skb_get_hash(skb);
	return skb->hash;
}

u16 __skb_tx_hash(const net_device *dev, skbuff *skb, unsigned int count)
{
	// A receive queue was recorded (queue_index is its index + 1).
	if (skb->queue_index) {
		unsigned int q = skb->queue_index - 1u;
		while (q >= count)
			q -= count;
		return static_cast<u16>(q);
	}
	unsigned int offset = 0;
	if (dev->tc_count) {
		const netdev_tc_range *tc = &dev->tc_queue_ranges[dev->priority_tc_map[skb->priority & 15] & 15];
		offset = tc->offset;
		count = tc->count;
	}
	return static_cast<u16>(offset + ((static_cast<u64>(skb_get_hash(skb)) * count) >> 32));
}

namespace {

u16 netdev_pick_tx_default(net_device *dev, skbuff *skb)
{
	sock *sk = skb->owner_sock;
	int queue = sk ? sk_tx_queue_get(sk) : -1;
	if (queue < 0 || skb->queue_switch_ok || queue >= static_cast<int>(dev->tx_queues_in_use)) {
		int chosen = __skb_tx_hash(dev, skb, dev->tx_queues_in_use);
		if (chosen != queue && sk && sk_has_cached_route(sk))
			sk_tx_queue_set(sk, chosen);
		queue = chosen;
	}
	return static_cast<u16>(queue);
}

}  // namespace

namespace {

// The queue of a device of several: its driver's choice or the default,
// checked against the queues in use.
[[gnu::noinline]] u16 pick_tx_index(net_device *dev, skbuff *skb, void *accel_priv)
{
	u16 index;
	const netdev_driver_ops *ops = dev->driver_ops;
	if (ops->pick_tx_queue)
		index = ops->pick_tx_queue(dev, skb, accel_priv, netdev_pick_tx_default);
	else
		index = netdev_pick_tx_default(dev, skb);
	if (!accel_priv && index >= dev->tx_queues_in_use) {
		net_warn_ratelimited("%s selects TX queue %d, but real number of TX queues is %d\n", dev->name, index,
				     dev->tx_queues_in_use);
		index = 0;
	}
	return index;
}

}  // namespace

// Linked as a whole, the kernel has it inline in the transmit path (it is
// marked always_inline): a device of one queue, nearly every one, takes
// queue 0 without a call.
[[gnu::always_inline]] netdev_tx_queue *netdev_choose_tx_queue(net_device *dev, skbuff *skb, void *accel_priv)
{
	if (likely(dev->tx_queues_in_use == 1)) {
		skb->queue_index = 0;
		return netdev_get_tx_queue(dev, 0);
	}
	u16 index = pick_tx_index(dev, skb, accel_priv);
	skb->queue_index = index;
	return netdev_get_tx_queue(dev, index);
}

u32 skb_flow_payload_offset(const skbuff *skb, const void *data, const flow_dissect_keys *keys, int hlen)
{
	u32 poff = keys->thoff;
	switch (keys->ip_proto) {
	case IPPROTO_TCP: {
		u8 buf;
		const u8 *doff = header_at(skb, static_cast<int>(poff) + 12, 1, data, hlen, &buf);
		if (!doff)
			return poff;
		u32 tcp_len = (*doff & 0xF0u) >> 2;
		poff += tcp_len > 20 ? tcp_len : 20;
		break;
	}
	case IPPROTO_UDP:
	case IPPROTO_UDPLITE:
	case IPPROTO_ICMP:
	case IPPROTO_ICMPV6:
	case IPPROTO_IGMP:
		poff += 8;
		break;
	case IPPROTO_DCCP:
	case IPPROTO_SCTP:
		poff += 12;
		break;
	default:
		break;
	}
	return poff;
}

u32 skb_get_payload_offset(const skbuff *skb)
{
	flow_dissect_keys keys;
	if (!skb_flow_dissect(skb, &keys))
		return 0;
	return skb_flow_payload_offset(skb, skb->data, &keys, static_cast<int>(skb_headlen(skb)));
}

}  // namespace quarn
