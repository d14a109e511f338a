// The flow dissector: a packet's headers condensed into flow keys (the
// addresses, the transport ports, the transport offset and the protocols),
// through VLAN tags, PPPoE, IP-in-IP and GRE; the flow hash of the keys,
// the same for both directions of a flow; the transmit-queue choice of a
// device with several queues, and the payload offset behind the transport
// header.
#pragma once

#include "types.h"

namespace quarn {

struct skbuff;
struct net_device;
struct netdev_tx_queue;

struct flow_dissect_keys {
	be32 src;  // IPv4 source; for IPv6 the XOR of its four words
	be32 dst;
	union {
		be32 ports;  // source then destination port, as on the wire
		be16 port16[2];
	};
	u16 thoff;    // transport header from data
	be16 n_proto;  // innermost network protocol reached
	u8 ip_proto;  // 0 for an IPv4 fragment
};

// Dissects the buffer (data null: its data, protocol, network offset and
// linear length), or the flat area data of hlen bytes from proto at
// nhoff, reading beyond it from the buffer when one is given. True when
// keys were produced; without a buffer no addresses or ports are kept.
bool __skb_flow_dissect(const skbuff *skb, flow_dissect_keys *flow, const void *data, be16 proto, int nhoff,
			int hlen);
// The same for the buffer's own data.
bool skb_flow_dissect(const skbuff *skb, flow_dissect_keys *flow);
// The 32-bit port word of the transport header, or 0.
be32 __skb_flow_get_ports(const skbuff *skb, int thoff, u8 ip_proto, const void *data, int hlen);
// The hash of the keys (reordered in place into the canonical direction);
// never 0.
u32 flow_hash_from_keys(flow_dissect_keys *keys);
// Dissects and stores the buffer's hash; nothing changes when it fails.
void __skb_get_hash(skbuff *skb);
u32 skb_get_hash(skbuff *skb);
// A transmit queue below count for the buffer.
u16 __skb_tx_hash(const net_device *dev, skbuff *skb, unsigned int count);
// The payload behind the transport header of the keys.
u32 skb_flow_payload_offset(const skbuff *skb, const void *data, const flow_dissect_keys *keys, int hlen);
// Of the buffer, or 0 when it cannot be dissected.
u32 skb_get_payload_offset(const skbuff *skb);
// The device's transmit queue for the buffer, recorded in its queue_index.
netdev_tx_queue *netdev_choose_tx_queue(net_device *dev, skbuff *skb, void *accel_priv);

}  // namespace quarn
