// Packets and receive handlers of the network host tests: IPv4 frames
// with a transport header of the test's choice, and a handler that keeps
// what it is given.
#pragma once

#include "net_test.h"

#include "net/csum.h"
#include "net/netdevice.h"

namespace net_test {

// A received or sent packet of a handler, kept until free_got.
struct handler_record {
	packet_type_handler pt;
	std::vector<skbuff *> got;
	int calls = 0;
};

inline int keep_receive(skbuff *skb, net_device *, packet_type_handler *pt, net_device *)
{
	auto *rec = container_of(pt, &handler_record::pt);
	rec->calls++;
	rec->got.push_back(skb);
	return NET_RX_SUCCESS;
}

inline void free_got(handler_record &r)
{
	for (skbuff *skb : r.got)
		kfree_skb(skb);
	r.got.clear();
}

struct ipv4_spec {
	u32 saddr = 0x0A000001;	 // 10.0.0.1
	u32 daddr = 0x0A000002;	 // 10.0.0.2
	u8 proto = 6;
	u16 sport = 1000;
	u16 dport = 80;
	u8 tos = 0;
	u16 frag = 0;  // flags and offset
	unsigned int payload = 20;
};

// An Ethernet frame to dest (or 02:00:00:00:00:01) carrying the IPv4
// datagram, with data at the link header and the network header set,
// its header checksum valid.
inline skbuff *ipv4_frame(const ipv4_spec &s, const u8 *dest = nullptr)
{
	unsigned int l4 = s.proto == 6 ? 20 : s.proto == 17 ? 8 : 0;
	unsigned int len = 14 + 20 + l4 + s.payload;
	skbuff *skb = alloc_skb(64 + len, GFP_KERNEL);
	skb_reserve(skb, 64);
	u8 *p = skb_put(skb, len);
	std::memset(p, 0, len);
	const u8 own[6] = {2, 0, 0, 0, 0, 1};
	std::memcpy(p, dest ? dest : own, 6);
	p[11] = 9;
	p[12] = 0x08;
	u8 *ip = p + 14;
	ip[0] = 0x45;
	ip[1] = s.tos;
	u16 tot = host_to_net16(static_cast<u16>(len - 14));
	std::memcpy(ip + 2, &tot, 2);
	u16 frag = host_to_net16(s.frag);
	std::memcpy(ip + 6, &frag, 2);
	ip[8] = 64;
	ip[9] = s.proto;
	u32 saddr = host_to_net32(s.saddr), daddr = host_to_net32(s.daddr);
	std::memcpy(ip + 12, &saddr, 4);
	std::memcpy(ip + 16, &daddr, 4);
	u16 sum = ip_fast_csum(ip, 5);
	std::memcpy(ip + 10, &sum, 2);
	u8 *l4h = ip + 20;
	if (l4) {
		u16 sp = host_to_net16(s.sport), dp = host_to_net16(s.dport);
		std::memcpy(l4h, &sp, 2);
		std::memcpy(l4h + 2, &dp, 2);
		if (s.proto == 6)
			l4h[12] = 5 << 4;
	}
	skb->protocol = ETH_P_IP;
	skb_reset_mac_header(skb);
	skb->network_offset = static_cast<u16>(skb->link_offset + 14);
	skb->transport_offset = static_cast<u16>(skb->network_offset + 20);
	return skb;
}

// The same datagram without the link header (data at the IP header), as
// a qdisc of an IP tunnel would see it.
inline skbuff *ipv4_packet(const ipv4_spec &s)
{
	skbuff *skb = ipv4_frame(s);
	__skb_pull(skb, 14);
	return skb;
}

// The IP header of a packet whose network header is set.
inline u8 *ip_header(skbuff *skb) { return skb_network_header(skb); }

}  // namespace net_test
