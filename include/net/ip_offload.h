// The per-protocol halves of segmentation and receive offload above IPv4:
// the protocol offload table that the IPv4 handlers dispatch through, the
// IPv4, UDP, GRE and TCP handlers, the list of UDP tunnel ports that take
// part in receive offload, and the checksum helpers the handlers share.
#pragma once

#include "list.h"
#include "net/csum.h"
#include "net/netdevice.h"
#include "skbuff.h"
#include "types.h"

namespace quarn {

struct ipv4_header;
struct udp_header;

// ---- The protocol offload table -----------------------------------------------------------------

struct ip_proto_offload {
	skbuff *(*segment)(skbuff *skb, u64 features);
	skbuff **(*gro_receive)(skbuff **head, skbuff *skb);
	int (*gro_complete)(skbuff *skb, int thoff);
	u32 flags;
};
constexpr unsigned int MAX_INET_PROTOS = 256;
extern ip_proto_offload *inet_offloads[MAX_INET_PROTOS];
// 0, or -1 when the slot is taken.
int inet_add_offload(ip_proto_offload *prot, unsigned char protocol);
// 0, or -1 when the slot holds another record.
int inet_del_offload(ip_proto_offload *prot, unsigned char protocol);

// ---- IPv4 ----------------------------------------------------------------------------------------

skbuff *ipv4_offload_segment(skbuff *skb, u64 features);
skbuff **ipv4_offload_receive(skbuff **head, skbuff *skb);
int ipv4_offload_complete(skbuff *skb, int nhoff);
int ipv4_offload_init();
extern ethertype_offload ipv4_packet_offload;

// ---- UDP -----------------------------------------------------------------------------------------

struct udp_tunnel_offload {
	be16 port;
	u8 ipproto;
	skbuff *(*segment)(skbuff *skb, u64 features);
	skbuff **(*gro_receive)(skbuff **head, skbuff *skb, udp_tunnel_offload *uoff);
	int (*gro_complete)(skbuff *skb, int nhoff, udp_tunnel_offload *uoff);
};
int udp_add_offload(udp_tunnel_offload *uo);
void udp_del_offload(udp_tunnel_offload *uo);
int udpv4_offload_register();
skbuff *udpv4_offload_fragment(skbuff *skb, u64 features);
skbuff **udpv4_offload_receive(skbuff **head, skbuff *skb);
int udpv4_offload_complete(skbuff *skb, int nhoff);
skbuff **udp_offload_gro_receive(skbuff **head, skbuff *skb, udp_header *uh);
int udp_offload_gro_complete(skbuff *skb, int nhoff);
// The UDP receive offload of either family: the checksum checked against
// the family's pseudo-header sum, then the UDP GRO core; and its
// completion, given the family's folded pseudo-header sum.
skbuff **udp_offload_receive_checked(skbuff **head, skbuff *skb, u32 (*pseudo)(skbuff *skb, u32 len), bool is_ipv6);
int udp_offload_complete_checked(skbuff *skb, int nhoff, u16 pseudo);
// The outer UDP (and link and network) headers put back on each segment of
// a tunnelled packet's inner segmentation.
skbuff *udp_tunnel_segment(skbuff *skb, u64 features, bool is_ipv6);

// ---- GRE -----------------------------------------------------------------------------------------

skbuff *gre_offload_segment(skbuff *skb, u64 features);
skbuff **gre_offload_receive(skbuff **head, skbuff *skb);
int gre_offload_complete(skbuff *skb, int nhoff);
int gre_offload_register();

// ---- TCP -----------------------------------------------------------------------------------------

skbuff *tcpv4_offload_segment(skbuff *skb, u64 features);
skbuff *tcp_gso_split_segments(skbuff *skb, u64 features);
skbuff **tcpv4_offload_receive(skbuff **head, skbuff *skb);
skbuff **tcp_gro_merge_segment(skbuff **head, skbuff *skb);
int tcpv4_offload_complete(skbuff *skb, int thoff);
int tcp_gro_complete(skbuff *skb);
int tcp4_register_offload();

// ---- Shared helpers ------------------------------------------------------------------------------

// The header bytes [offset, offset + hlen) of a packet being merged, read
// in place or pulled linear; none when the packet is shorter.
inline void *skb_gro_header(skbuff *skb, unsigned int hlen, unsigned int offset)
{
	if (!skb_gro_header_hard(skb, hlen))
		return skb_gro_header_fast(skb, offset);
	return skb_gro_header_slow(skb, hlen, offset);
}

// Keeps the running checksum right after len header bytes were passed.
inline void skb_gro_postpull_rcsum(skbuff *skb, const void *start, unsigned int len)
{
	if (NAPI_GRO_CB(skb)->csum_valid)
		NAPI_GRO_CB(skb)->csum = csum_sub(NAPI_GRO_CB(skb)->csum, csum_partial(start, static_cast<int>(len), 0));
}

// The transport checksum checked as a sum that folds to 0, with psum the
// pseudo-header sum: the device's running sum, or one over the bytes.
bool skb_gro_checksum_validate_sum(skbuff *skb, u32 psum);

// Whether the transport checksum of the packet's remaining bytes is right,
// with psum the pseudo-header sum: a locally built packet, one the device
// verified, or a sum that folds to 0. A zero field is right when zero_okay.
// Inline, so that a segment the device verified (the common case on a
// checksumming port) costs neither the pseudo-header sum nor a call.
inline bool skb_gro_checksum_validate(skbuff *skb, u32 psum, u16 field, bool zero_okay)
{
	gro_control_block *cb = NAPI_GRO_CB(skb);
	if (zero_okay && !field)
		return true;
	if (skb->checksum_state == CHECKSUM_PARTIAL)
		return true;
	if (cb->csum_count) {
		cb->csum_count--;
		return true;
	}
	return skb_gro_checksum_validate_sum(skb, psum);
}

// A segment's transport checksum finished in software: the header from the
// transport header up to where the segmenter's payload sum starts, added
// to that sum.
inline u16 gso_make_checksum(skbuff *skb)
{
	u8 *start = skb_transport_header(skb);
	int plen = static_cast<int>(skb->head + SKB_GSO_CB(skb)->csum_start - start);
	return csum_fold(csum_partial(start, plen, skb->csum));
}

}  // namespace quarn
