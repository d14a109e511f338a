// IPv4: the header, the receive entry, the transport protocol table and
// the IP counters.
#pragma once

#include "types.h"

namespace quarn {

struct net;
struct net_device;
struct packet_type_handler;
struct skbuff;

// The IPv4 header as on the wire (network byte order).
struct ipv4_header {
	u8 version_ihl;  // version in the high nibble, length in words low
	u8 tos;
	be16 total_len;
	be16 id;
	be16 frag_off;  // 0x4000 DF, 0x2000 MF, low 13 bits offset / 8
	u8 ttl;
	u8 protocol;
	u16 check;
	be32 saddr;
	be32 daddr;
};
static_assert(sizeof(ipv4_header) == 20);

inline unsigned int ipv4_ihl(const ipv4_header *iph) { return iph->version_ihl & 15; }
inline unsigned int ipv4_version(const ipv4_header *iph) { return iph->version_ihl >> 4; }

// The IP counters (indexes of the namespace's IP set).
enum ip_mib_index : unsigned int {
	ip_mib_in_receives = 1,
	ip_mib_in_octets = 2,
	ip_mib_in_delivers = 3,
	ip_mib_in_hdr_errors = 7,
	ip_mib_in_no_routes = 9,
	ip_mib_in_addr_errors = 10,
	ip_mib_in_unknown_protos = 11,
	ip_mib_in_truncated_pkts = 12,
	ip_mib_in_discards = 13,
	ip_mib_in_mcast_pkts = 23,
	ip_mib_in_bcast_pkts = 25,
	ip_mib_in_mcast_octets = 27,
	ip_mib_in_bcast_octets = 29,
	ip_mib_in_csum_errors = 31,
	ip_mib_in_no_ect_pkts = 32,  // + the ECN field: 33 ECT(1), 34 ECT(0), 35 CE
	ip_mib_count = 36,
};
struct ip_mib_counters {
	u64 value[ip_mib_count];
};
// The namespace's IP counters (only the initial namespace exists).
ip_mib_counters *ip_mib_of(net *ns);
inline void ip_mib_add(net *ns, unsigned int index, u64 n) { ip_mib_of(ns)->value[index] += n; }

// A transport protocol's entry points into IPv4.
struct inet_protocol_handler {
	void (*early_lookup)(skbuff *skb);
	// Data at the transport header; -p resubmits the datagram as protocol p.
	int (*receive)(skbuff *skb);
	void (*icmp_error)(skbuff *skb, u32 info);
	u8 no_policy : 1, netns_ok : 1, icmp_strict_tag_validation : 1;
};
extern inet_protocol_handler *inet_protocol_table[256];
int inet_add_protocol(inet_protocol_handler *handler, unsigned char protocol);
int inet_del_protocol(inet_protocol_handler *handler, unsigned char protocol);

// The packet handler of frame type 0x0800: 0, or 1 when dropped.
int ipv4_receive(skbuff *skb, net_device *dev, packet_type_handler *pt, net_device *orig_dev);
// The header checks of ipv4_receive: the buffer trimmed to its datagram
// with its transport header set, or none (dropped and counted).
skbuff *ipv4_receive_check(skbuff *skb, net *ns);

}  // namespace quarn
