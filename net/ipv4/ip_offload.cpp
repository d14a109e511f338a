// Segmentation and receive offload of IPv4 and the protocols that the
// IPv4 handlers reach through the protocol offload table: IP-in-IP, UDP
// (with the tunnel ports that take part in receive offload) and GRE. The
// device core calls the IPv4 record by Ethertype; TCP's record is in
// tcp_offload.cpp.
#include "err.h"
#include "errno.h"
#include "init.h"
#include "net/ip.h"
#include "net/ip_offload.h"
#include "net/netdevice.h"
#include "net/udp.h"
#include "net/utils.h"
#include "printk.h"
#include "rcupdate.h"
#include "unaligned.h"
#include "string.h"
#include "skbuff.h"
#include "slab.h"

namespace quarn {

// Slot n holds the record for IP protocol n, or null. The IPv4 handlers find the next layer here
// on all three paths: segmentation on send, merging on receive, and completion of a merged packet.
// They hold the RCU read lock from the lookup until the called handler returns, so a record must
// outlive any such section. Tunnel handlers can lead back into the IPv4 handlers for the inner
// packet.
ip_proto_offload *inet_offloads[MAX_INET_PROTOS];

// Returns -1 when the slot is taken, even by the same record, and leaves the earlier registration
// in place. The table keeps only the pointer, so the record must stay alive until inet_del_offload
// has returned.
int inet_add_offload(ip_proto_offload *prot, unsigned char protocol)
{
	if (inet_offloads[protocol])
		return -1;
	inet_offloads[protocol] = prot;
	return 0;
}

// Clears the slot only when it still holds prot, so a caller whose registration was refused cannot
// remove another's record.
int inet_del_offload(ip_proto_offload *prot, unsigned char protocol)
{
	if (inet_offloads[protocol] != prot)
		return -1;
	inet_offloads[protocol] = nullptr;
	// Waits for readers that fetched the pointer before it was cleared. After the return the
	// caller may release the record.
	synchronize_net();
	return 0;
}

// Returns true when the checksum is right. psum is the pseudo-header's sum: a known sum over the
// data is folded together with it, and intact data gives 0. Without a known sum, psum becomes the
// starting value for a full computation.
bool skb_gro_checksum_validate_sum(skbuff *skb, u32 psum)
{
	gro_control_block *cb = NAPI_GRO_CB(skb);
	if (cb->csum_valid)
		return csum_fold(csum_add(psum, cb->csum)) == 0;
	cb->csum = psum;
	return __skb_gro_checksum_complete(skb) == 0;
}

namespace {

constexpr u8 PROTO_IPIP = 4;
constexpr u8 PROTO_GRE = 47;

// The features a device offers for the inner packet of a tunnel.
inline u64 encapsulation_features(const skbuff *skb) { return skb->dev ? skb->dev->encap_features : 0; }

inline bool skb_has_shared_frag(const skbuff *skb) { return skb_shinfo(skb)->tx_flags & SKBTX_SHARED_FRAG; }

// The outer headers of a tunnelled packet while its inner packet is cut.
struct outer_headers {
	// Offsets are relative to the start of the buffer, so they stay correct if the head is
	// reallocated during the inner segmentation.
	u16 link_offset, network_offset, transport_offset, link_header_len;
	be16 protocol;
};

// Moves the packet past hlen tunnel header bytes at its transport header
// onto the inner packet; what it was is returned for tunnel_unwind.
outer_headers tunnel_enter(skbuff *skb, unsigned int hlen)
{
	// Saved before anything below changes, because the link and network offsets are overwritten
	// with the inner ones.
	outer_headers o = {skb->link_offset, skb->network_offset, skb->transport_offset, skb->link_header_len,
			   skb->protocol};
	// The inner handlers must see a plain packet. With the flag still set, ipv4_offload_segment
	// would not treat an inner UDP datagram as one to be fragmented.
	skb->encapsulated = 0;
	__skb_pull(skb, hlen);
	skb->link_offset = skb->inner_link_offset;
	skb->network_offset = skb->inner_network_offset;
	skb->link_header_len = static_cast<u16>(skb->inner_network_offset - skb->inner_link_offset);
	return o;
}

// The packet as it came after its inner segmentation failed.
void tunnel_unwind(skbuff *skb, const outer_headers &o)
{
	skb->encapsulated = 1;
	// The link offset still holds the inner value that tunnel_enter stored, so it has to be copied
	// out before the next line overwrites it.
	skb->inner_link_offset = skb->link_offset;
	skb->link_offset = o.link_offset;
	skb->network_offset = o.network_offset;
	skb->link_header_len = o.link_header_len;
	skb->protocol = o.protocol;
	// The data pointer goes back to the outer transport header from either side. With data at 114
	// and the header at 98, d is 16 and 16 bytes are pushed; a negative d pulls instead.
	int d = skb_data_offset(skb) - o.transport_offset;
	if (d > 0)
		__skb_push(skb, static_cast<unsigned int>(d));
	else
		__skb_pull(skb, static_cast<unsigned int>(-d));
}

// The identifier and fragment word with DF masked: non-zero for a fragment.
constexpr u16 IP_FRAG_BITS_NO_DF = 0xBFFF;

}  // namespace

// ---- IPv4 ----------------------------------------------------------------------------------------

skbuff *ipv4_offload_segment(skbuff *skb, u64 features)
{
	// Three results are possible: a list of segments, an error pointer, or null when the protocol
	// handler leaves the cutting to the device. Bad headers give -EINVAL.
	skbuff *segs = ERR_PTR<skbuff>(-EINVAL);
	unsigned int gso_type = skb_shinfo(skb)->gso_type;
	if (unlikely(gso_type & 0xe020))
		return segs;
	skb_reset_network_header(skb);
	// The distance from link header to IP header is the same in each segment, so the loop below
	// finds each copy of the header with it.
	int nhoff = static_cast<int>(skb_network_header(skb) - skb_mac_header(skb));
	if (unlikely(!pskb_may_pull(skb, sizeof(ipv4_header))))
		return segs;
	ipv4_header_unaligned *iph = ip_hdr_unaligned(skb);
	unsigned int ihl = ipv4_ihl(iph) * 4;
	if (ihl < sizeof(ipv4_header) || unlikely(!pskb_may_pull(skb, ihl)))
		return segs;
	// The pull may have moved the header to a new buffer, so the pointer is taken again.
	iph = ip_hdr_unaligned(skb);
	u16 id = net_to_host16(iph->id);
	u8 proto = iph->protocol;
	__skb_pull(skb, ihl);
	// A level above 0 means that an outer IP header was already passed. The inner packet may then
	// use only what the device offers for encapsulated traffic.
	bool encap = SKB_GSO_CB(skb)->encap_level > 0;
	if (encap)
		features &= encapsulation_features(skb);
	SKB_GSO_CB(skb)->encap_level += static_cast<int>(ihl);
	skb_reset_transport_header(skb);

	bool udpfrag;
	// Decides between IP fragments of one UDP datagram and separate packets. For IP-in-IP the
	// encapsulated flag stays set through both passes, so the level tells the inner header from
	// the outer one. Otherwise a set flag means that this UDP header belongs to a tunnel, and each
	// segment becomes a datagram of its own.
	if (skb->encapsulated && (gso_type & (SKB_GSO_SIT | SKB_GSO_IPIP)))
		udpfrag = proto == static_cast<u8>(IPPROTO_UDP) && encap;
	else
		udpfrag = proto == static_cast<u8>(IPPROTO_UDP) && !skb->encapsulated;

	segs = ERR_PTR<skbuff>(-EPROTONOSUPPORT);
	rcu_read_lock();
	ip_proto_offload *ops = inet_offloads[proto];
	if (likely(ops && ops->segment))
		segs = ops->segment(skb, features);
	rcu_read_unlock();
	if (IS_ERR_OR_NULL(segs))
		return segs;

	// Fragments share one identifier, and offset counts the payload bytes already placed. With a
	// 14-byte link header, a 20-byte IP header and a first segment of 1514 bytes, the payload is
	// 1480, so the second fragment carries 1480 >> 3 = 185. Each payload but the last must be a
	// multiple of 8, since the shift drops the low bits.
	unsigned int offset = 0;
	for (skbuff *s = segs; s; s = s->next) {
		iph = reinterpret_cast<ipv4_header_unaligned *>(skb_mac_header(s) + nhoff);
		if (udpfrag) {
			iph->id = host_to_net16(id);
			u16 frag = static_cast<u16>(offset >> 3);
			if (s->next)
				frag |= ip_frag_more;
			// DF is kept from the copied header; the offset and the more-fragments bit are written
			// anew.
			iph->frag_off = host_to_net16(static_cast<u16>((net_to_host16(iph->frag_off) & ip_frag_dont) | frag));
			offset += s->len - static_cast<unsigned int>(nhoff) - ihl;
		} else {
			// Separate packets get consecutive identifiers, such as 100, 101, 102, wrapping at 16
			// bits.
			iph->id = host_to_net16(id++);
		}
		iph->total_len = host_to_net16(static_cast<u16>(s->len - static_cast<unsigned int>(nhoff)));
		iph->check = 0;
		iph->check = ip_fast_csum(iph, ipv4_ihl(iph));
		// The inner pass has finished by the time the outer one gets here, so the current offsets
		// describe the inner headers. They are moved to the inner fields before network_offset is
		// set to this header.
		if (s->encapsulated) {
			s->inner_network_offset = s->network_offset;
			s->inner_transport_offset = s->transport_offset;
		}
		s->network_offset = static_cast<u16>(reinterpret_cast<u8 *>(iph) - s->head);
	}
	return segs;
}

skbuff **ipv4_offload_receive(skbuff **head, skbuff *skb)
{
	gro_control_block *cb = NAPI_GRO_CB(skb);
	skbuff **pp = nullptr;
	unsigned int off = skb_gro_offset(skb);
	unsigned int hlen = off + sizeof(ipv4_header);
	auto *iph = static_cast<ipv4_header_unaligned *>(skb_gro_header(skb, hlen, off));
	if (unlikely(!iph)) {
		cb->flush = 1;
		return nullptr;
	}
	u8 proto = iph->protocol;
	rcu_read_lock();
	ip_proto_offload *ops = inet_offloads[proto];
	// Only a 20-byte version 4 header with a correct checksum can be merged; the sum over an
	// intact header's five words is 0. Anything else is flushed and passes on unmerged.
	if (!ops || !ops->gro_receive || iph->version_ihl != 0x45 || unlikely(ip_fast_csum(iph, 5))) {
		rcu_read_unlock();
		cb->flush = 1;
		return nullptr;
	}
	// Zero unless the total length is wrong or the packet is a fragment.
	u32 word = net_to_host32(load_unaligned<u32>(iph)) ^ skb_gro_len(skb);
	u16 frag = net_to_host16(iph->frag_off);
	// The cast keeps the low half of word, which is the total length XORed with the bytes present,
	// and drops version, header length and TOS. A total length of 1500 with 1500 bytes left gives
	// 0. DF is masked because it does not make a fragment.
	u16 flush = static_cast<u16>(word | (frag & IP_FRAG_BITS_NO_DF));
	u16 id = net_to_host16(iph->id);

	for (skbuff *p = *head; p; p = p->next) {
		gro_control_block *pcb = NAPI_GRO_CB(p);
		// Lower layers have already ruled this held packet out. Each layer may only clear the
		// mark, never set it again.
		if (!pcb->same_flow)
			continue;
		const auto *iph2 = reinterpret_cast<const ipv4_header_unaligned *>(p->data + off);
		if (iph->protocol != iph2->protocol || iph->saddr != iph2->saddr || iph->daddr != iph2->daddr) {
			pcb->same_flow = 0;
			continue;
		}
		// A different TTL, TOS or DF bit does not make another flow, but one merged header could
		// not represent both packets, so the held one is marked for flushing.
		pcb->flush |= static_cast<u16>((iph->ttl ^ iph2->ttl) | (iph->tos ^ iph2->tos) |
					       ((iph->frag_off ^ iph2->frag_off) & host_to_net16(ip_frag_dont)));
		// Zero when the identifier continues the held run: a first identifier of 100 with 3
		// packets merged expects 103. It is assigned rather than accumulated, so in a tunnel an
		// inner IPv4 header's result replaces the outer one's.
		pcb->flush_id = static_cast<u16>((net_to_host16(iph2->id) + pcb->count) ^ id);
		pcb->flush |= flush;
	}
	cb->flush |= flush;
	// Must precede the protocol handler, because udpv4_pseudo reads the addresses through the
	// network header.
	skb_set_network_header(skb, static_cast<int>(off));
	skb_gro_pull(skb, sizeof(ipv4_header));
	// Takes the IP header's bytes out of the running checksum, which must cover only what is left.
	skb_gro_postpull_rcsum(skb, iph, sizeof(ipv4_header));
	skb_set_transport_header(skb, static_cast<int>(skb_gro_offset(skb)));
	pp = ops->gro_receive(head, skb);
	rcu_read_unlock();
	return pp;
}

int ipv4_offload_complete(skbuff *skb, int nhoff)
{
	auto *iph = reinterpret_cast<ipv4_header_unaligned *>(skb->data + nhoff);
	// Behind a GRE header the flag was set by gre_offload_complete before it called on, so this
	// header is the inner one.
	if (skb->encapsulated)
		skb->inner_network_offset = static_cast<u16>(reinterpret_cast<u8 *>(iph) - skb->head);
	be16 newlen = host_to_net16(static_cast<u16>(skb->len - static_cast<unsigned int>(nhoff)));
	u16 check = iph->check;
	// Merging changed only the total length, so the checksum is adjusted for that field instead of
	// being summed again.
	csum_replace4(&check, iph->total_len, newlen);
	iph->check = check;
	iph->total_len = newlen;
	int err = -ENOSYS;
	rcu_read_lock();
	ip_proto_offload *ops = inet_offloads[iph->protocol];
	// The fixed step of 20 bytes is enough because the receive side merges no header with options.
	if (ops && ops->gro_complete)
		err = ops->gro_complete(skb, nhoff + static_cast<int>(sizeof(ipv4_header)));
	rcu_read_unlock();
	return err;
}

ethertype_offload ipv4_packet_offload = {ETH_P_IP, 0, ipv4_offload_segment, ipv4_offload_receive,
					 ipv4_offload_complete, {}};

namespace {

// The inner header goes through the same functions as the outer one; when segmenting, encap_level
// tells the two passes apart.
ip_proto_offload ipip_offload = {ipv4_offload_segment, ipv4_offload_receive, ipv4_offload_complete, 0};

}  // namespace

// ---- UDP -----------------------------------------------------------------------------------------

namespace {

// A list node that borrows the tunnel's record. Only the node is freed on removal, after a grace
// period.
struct udp_offload_entry {
	udp_tunnel_offload *offload;
	rcu_head rcu;
	udp_offload_entry *next;
};
udp_offload_entry *udp_offload_base;

void udp_offload_free_rcu(rcu_head *head) { kfree(container_of(head, &udp_offload_entry::rcu)); }

// Call with the RCU read lock held, and keep it while the entry is used. Entries lacking the
// callback for the wanted direction are skipped. New entries go in front, so of two for one port
// the later registration wins.
udp_offload_entry *udp_offload_find(be16 port, bool for_complete)
{
	for (udp_offload_entry *e = udp_offload_base; e; e = e->next)
		if (e->offload->port == port && (for_complete ? e->offload->gro_complete != nullptr
							      : e->offload->gro_receive != nullptr))
			return e;
	return nullptr;
}

}  // namespace

// Allocates without sleeping. Returns -ENOMEM, with the list unchanged, when there is no memory.
int udp_add_offload(udp_tunnel_offload *uo)
{
	auto *e = static_cast<udp_offload_entry *>(kzalloc(sizeof(udp_offload_entry), GFP_ATOMIC));
	if (!e)
		return -ENOMEM;
	e->offload = uo;
	e->next = udp_offload_base;
	// The release store publishes the node after its fields are written, so a concurrent reader
	// never sees it half filled.
	__atomic_store_n(&udp_offload_base, e, __ATOMIC_RELEASE);
	return 0;
}

// Does not wait for readers: a receive path may still be using uo on return, so the caller must
// let a grace period pass before freeing it.
void udp_del_offload(udp_tunnel_offload *uo)
{
	for (udp_offload_entry **link = &udp_offload_base; *link; link = &(*link)->next) {
		udp_offload_entry *e = *link;
		if (e->offload == uo) {
			// The removed node keeps its own next pointer, so a reader standing on it can still
			// walk to the end of the list.
			__atomic_store_n(link, e->next, __ATOMIC_RELEASE);
			call_rcu(&e->rcu, udp_offload_free_rcu);
			return;
		}
	}
	printk("\0014udp_del_offload: didn't find offload for port %d\n", net_to_host16(uo->port));
}

skbuff *udp_tunnel_segment(skbuff *skb, u64 features, bool is_ipv6)
{
	skbuff *segs = ERR_PTR<skbuff>(-EINVAL);
	// The inner packet normally starts with a link header and is cut by its Ethertype. When the
	// inner protocol is an IP protocol number, that protocol's own handler cuts it.
	skbuff *(*gso_inner_segment)(skbuff *, u64) = skb_mac_gso_segment;
	if (skb->inner_protocol_is_ipproto) {
		ip_proto_offload *ops = inet_offloads[static_cast<u8>(skb->inner_protocol)];
		if (!ops || !ops->segment)
			return segs;
		gso_inner_segment = ops->segment;
	}
	// Both lengths must be taken before tunnel_enter replaces the link offset. With link header at
	// 64, UDP header at 98 and inner frame at 114, tnl_hlen is 16 (UDP plus tunnel header) and
	// outer_hlen is 34.
	int tnl_hlen = skb->inner_link_offset - skb->transport_offset;
	int outer_hlen = skb->transport_offset - skb->link_offset;
	u16 mac_len = skb->link_header_len;
	be16 protocol = skb->protocol;
	u16 gso_type = skb_shinfo(skb)->gso_type;
	bool need_csum = gso_type & SKB_GSO_UDP_TUNNEL_CSUM;
	bool remcsum = gso_type & SKB_GSO_TUNNEL_REMCSUM;
	if (tnl_hlen < static_cast<int>(sizeof(udp_header)) || unlikely(!pskb_may_pull(skb, static_cast<unsigned int>(tnl_hlen))))
		return segs;
	skb->encap_header_csum = need_csum;
	skb->remote_csum_offload = remcsum;
	outer_headers outer = tunnel_enter(skb, static_cast<unsigned int>(tnl_hlen));
	if (!skb->inner_protocol_is_ipproto)
		skb->protocol = skb->inner_protocol;
	u64 csum_feature = NETIF_F_HW_CSUM | (is_ipv6 ? NETIF_F_IPV6_CSUM : NETIF_F_IP_CSUM);
	bool offload_csum = need_csum && skb->dev && (skb->dev->features & csum_feature);
	segs = gso_inner_segment(skb, features & encapsulation_features(skb));
	// Null also needs the unwinding: no segments were made, and the packet goes on whole with its
	// outer headers.
	if (IS_ERR_OR_NULL(segs)) {
		tunnel_unwind(skb, outer);
		return segs;
	}
	for (skbuff *s = segs; s; s = s->next) {
		// Inner offsets are recorded while the link and network offsets still point at the inner
		// headers; further down they are set to the outer ones.
		if (!need_csum || remcsum) {
			s->encapsulated = 1;
			s->inner_link_offset = s->link_offset;
			s->inner_network_offset = s->network_offset;
		} else {
			s->encapsulated = 0;
			s->checksum_state = CHECKSUM_NONE;
		}
		__skb_push(s, static_cast<unsigned int>(skb_data_offset(s) - s->link_offset));
		if (s->encapsulated)
			s->inner_transport_offset = s->transport_offset;
		__skb_push(s, static_cast<unsigned int>(tnl_hlen + outer_hlen));
		skb_reset_mac_header(s);
		s->network_offset = static_cast<u16>(s->link_offset + mac_len);
		s->link_header_len = mac_len;
		s->protocol = protocol;
		s->transport_offset = static_cast<u16>(s->link_offset + outer_hlen);
		__skb_pull(s, static_cast<unsigned int>(outer_hlen));
		udp_header *uh = udp_hdr(s);
		u16 oldlen = uh->len;
		uh->len = host_to_net16(static_cast<u16>(s->len));
		if (!need_csum)
			continue;
		u32 adj = csum_sub(csum_unfold(static_cast<u16>(~uh->check)), oldlen);
		uh->check = static_cast<u16>(~csum_fold(csum_add(adj, uh->len)));
		if (offload_csum && !remcsum) {
			s->checksum_state = CHECKSUM_PARTIAL;
			s->csum_start = static_cast<u16>(s->transport_offset);
			s->csum_offset = 6;
		} else {
			// The checksum over the whole UDP part, pseudo-header included.
			uh->check = 0;
			u32 psum = 0;
			if (!is_ipv6) {
				const ipv4_header_unaligned *iph = ip_hdr_unaligned(s);
				psum = csum_tcpudp_nofold(iph->saddr, iph->daddr, s->len, static_cast<u8>(IPPROTO_UDP), 0);
			}
			uh->check = csum_fold(skb_checksum(s, 0, static_cast<int>(s->len), psum));
		}
		// In UDP a zero field means that no checksum was sent. 0xffff is the same value in
		// ones-complement arithmetic.
		if (!uh->check)
			uh->check = 0xffff;
	}
	return segs;
}

skbuff *udpv4_offload_fragment(skbuff *skb, u64 features)
{
	skbuff *segs = ERR_PTR<skbuff>(-EINVAL);
	skbuff_shared_info *sh = skb_shinfo(skb);
	if (skb->encapsulated && (sh->gso_type & (SKB_GSO_UDP_TUNNEL | SKB_GSO_UDP_TUNNEL_CSUM)))
		return udp_tunnel_segment(skb, features, false);
	if (!pskb_may_pull(skb, sizeof(udp_header)))
		return segs;
	unsigned int mss = sh->gso_size;
	if (unlikely(skb->len <= mss))
		return segs;
	if (net_gso_ok(features | NETIF_F_GSO_ROBUST, sh->gso_type)) {
		if (unlikely(!(sh->gso_type & SKB_GSO_UDP) || (sh->gso_type & 0xe239)))
			return segs;
		// The device does the cutting and needs only the count, rounded up: 4008 bytes at 1480
		// each give (4008 + 1479) / 1480 = 3. Null tells the callers that there is no list.
		sh->gso_segs = static_cast<u16>((skb->len + mss - 1) / mss);
		return nullptr;
	}
	// The whole datagram's checksum now; the fragments carry none of their own.
	udp_header *uh = udp_hdr(skb);
	const ipv4_header_unaligned *iph = ip_hdr_unaligned(skb);
	// The field is part of the summed range, so it must be zero while the sum is made.
	uh->check = 0;
	u32 csum = skb_checksum(skb, 0, static_cast<int>(skb->len), 0);
	uh->check = csum_tcpudp_magic(iph->saddr, iph->daddr, skb->len, static_cast<u8>(IPPROTO_UDP), csum);
	if (!uh->check)
		uh->check = 0xffff;
	skb->checksum_state = CHECKSUM_NONE;
	// The checksum is already done, so claiming checksum offload spares skb_segment from summing
	// the pieces. It is not claimed when an outer header needs a checksum over them.
	if (!skb->encap_header_csum)
		features |= NETIF_F_HW_CSUM;
	return skb_segment(skb, features);
}

skbuff **udp_offload_gro_receive(skbuff **head, skbuff *skb, udp_header *uh)
{
	gro_control_block *cb = NAPI_GRO_CB(skb);
	// A packet takes this path once: a second UDP header finds the mark set and is flushed. So is
	// a packet with nothing verified about its checksum, which includes one whose csum_valid
	// udp_offload_receive_checked has just cleared.
	if (cb->udp_mark || (skb->checksum_state != CHECKSUM_PARTIAL && !cb->csum_count && !cb->csum_valid)) {
		cb->flush = 1;
		return nullptr;
	}
	cb->udp_mark = 1;
	skbuff **pp = nullptr;
	rcu_read_lock();
	udp_offload_entry *e = udp_offload_find(uh->dest, false);
	// Without a tunnel registered for the destination port, datagrams are not merged.
	if (!e) {
		rcu_read_unlock();
		cb->flush = 1;
		return nullptr;
	}
	unsigned int off = skb_gro_offset(skb);
	for (skbuff *p = *head; p; p = p->next) {
		if (!NAPI_GRO_CB(p)->same_flow)
			continue;
		const auto *uh2 = reinterpret_cast<const udp_header *>(p->data + off);
		// Checksum values differ from packet to packet, so only their presence is compared; a
		// datagram with a checksum never joins one without.
		if (uh->source != uh2->source || uh->dest != uh2->dest || (!uh->check) != (!uh2->check))
			NAPI_GRO_CB(p)->same_flow = 0;
	}
	skb_gro_pull(skb, sizeof(udp_header));
	skb_gro_postpull_rcsum(skb, uh, sizeof(udp_header));
	cb->proto = e->offload->ipproto;
	pp = e->offload->gro_receive(head, skb, e->offload);
	rcu_read_unlock();
	return pp;
}

skbuff **udp_offload_receive_checked(skbuff **head, skbuff *skb, u32 (*pseudo)(skbuff *skb, u32 len), bool is_ipv6)
{
	gro_control_block *cb = NAPI_GRO_CB(skb);
	unsigned int off = skb_gro_offset(skb);
	auto *uh = static_cast<udp_header *>(skb_gro_header(skb, off + sizeof(udp_header), off));
	if (unlikely(!uh)) {
		cb->flush = 1;
		return nullptr;
	}
	// A packet already marked for flushing will not be merged, so the cost of checking its sum is
	// spared here.
	if (!cb->flush) {
		if (!skb_gro_checksum_validate(skb, pseudo(skb, skb_gro_len(skb)), uh->check, true)) {
			cb->flush = 1;
			return nullptr;
		}
		// A zero field leaves nothing verified for the tunnel's payload.
		if (!uh->check && skb->checksum_state != CHECKSUM_PARTIAL && !cb->csum_count)
			cb->csum_valid = 0;
	}
	cb->is_ipv6 = is_ipv6;
	return udp_offload_gro_receive(head, skb, uh);
}

namespace {

u32 udpv4_pseudo(skbuff *skb, u32 len)
{
	const ipv4_header_unaligned *iph = ip_hdr_unaligned(skb);
	return csum_tcpudp_nofold(iph->saddr, iph->daddr, len, static_cast<u8>(IPPROTO_UDP), 0);
}

}  // namespace

skbuff **udpv4_offload_receive(skbuff **head, skbuff *skb)
{
	return udp_offload_receive_checked(head, skb, udpv4_pseudo, false);
}

int udp_offload_gro_complete(skbuff *skb, int nhoff)
{
	auto *uh = reinterpret_cast<udp_header *>(skb->data + nhoff);
	// The first datagram's header now stands for all merged data, so its length grows to match.
	uh->len = host_to_net16(static_cast<u16>(skb->len - static_cast<unsigned int>(nhoff)));
	int err = -ENOSYS;
	rcu_read_lock();
	udp_offload_entry *e = udp_offload_find(uh->dest, true);
	if (e) {
		NAPI_GRO_CB(skb)->proto = e->offload->ipproto;
		err = e->offload->gro_complete(skb, nhoff + static_cast<int>(sizeof(udp_header)), e->offload);
	}
	rcu_read_unlock();
	if (skb->remote_csum_offload)
		skb_shinfo(skb)->gso_type |= SKB_GSO_TUNNEL_REMCSUM;
	skb->encapsulated = 1;
	skb->inner_link_offset = static_cast<u16>(skb->data + nhoff + sizeof(udp_header) - skb->head);
	return err;
}

int udp_offload_complete_checked(skbuff *skb, int nhoff, u16 pseudo)
{
	auto *uh = reinterpret_cast<udp_header *>(skb->data + nhoff);
	if (uh->check) {
		skb_shinfo(skb)->gso_type |= SKB_GSO_UDP_TUNNEL_CSUM;
		// pseudo arrives complemented, so inverting it leaves the plain pseudo-header sum in the
		// field, the starting value for a checksum completed later.
		uh->check = static_cast<u16>(~pseudo);
	} else {
		skb_shinfo(skb)->gso_type |= SKB_GSO_UDP_TUNNEL;
	}
	return udp_offload_gro_complete(skb, nhoff);
}

int udpv4_offload_complete(skbuff *skb, int nhoff)
{
	const ipv4_header_unaligned *iph = ip_hdr_unaligned(skb);
	return udp_offload_complete_checked(
		skb, nhoff,
		csum_tcpudp_magic(iph->saddr, iph->daddr, skb->len - static_cast<unsigned int>(nhoff), static_cast<u8>(IPPROTO_UDP), 0));
}

namespace {

ip_proto_offload udpv4_offload = {udpv4_offload_fragment, udpv4_offload_receive, udpv4_offload_complete, 0};

}  // namespace

int udpv4_offload_register() { return inet_add_offload(&udpv4_offload, static_cast<u8>(IPPROTO_UDP)); }

// ---- GRE -----------------------------------------------------------------------------------------

namespace {

constexpr u16 GRE_CSUM = 0x8000;
constexpr u16 GRE_KEY = 0x2000;
constexpr u16 GRE_VERSION = 0x0007;

struct gre_base_header {
	be16 flags;
	be16 protocol;
};

// Takes flags in host order. The base is 4 bytes, and checksum and key add 4 each: 4 with neither,
// 8 with one, 12 with both.
unsigned int gre_header_len(u16 flags) { return 4 + ((flags & GRE_KEY) ? 4 : 0) + ((flags & GRE_CSUM) ? 4 : 0); }

}  // namespace

skbuff *gre_offload_segment(skbuff *skb, u64 features)
{
	skbuff *segs = ERR_PTR<skbuff>(-EINVAL);
	if (unlikely(skb_shinfo(skb)->gso_type & 0xfc20))
		return segs;
	if (!skb->encapsulated || unlikely(!pskb_may_pull(skb, sizeof(gre_base_header))))
		return segs;
	int ghl = skb->inner_link_offset - skb->transport_offset;
	if (unlikely(ghl < static_cast<int>(sizeof(gre_base_header))))
		return segs;
	const auto *greh = reinterpret_cast<const gre_base_header *>(skb_transport_header(skb));
	bool csum = net_to_host16(greh->flags) & GRE_CSUM;
	// Seen by udpv4_offload_fragment, which then does not claim checksum offload for the inner
	// pieces; the GRE checksum has to cover their final bytes.
	if (csum)
		skb->encap_header_csum = 1;
	be16 protocol = skb->protocol;
	u16 mac_len = skb->link_header_len;
	// The data pointer is at the GRE header here, so this is the length of all headers in front of
	// it, such as 14 + 20 = 34.
	int tnl_hlen = skb_data_offset(skb) - skb->link_offset;
	if (unlikely(!pskb_may_pull(skb, static_cast<unsigned int>(ghl))))
		return segs;
	greh = reinterpret_cast<const gre_base_header *>(skb_transport_header(skb));
	be16 inner = greh->protocol;
	outer_headers outer = tunnel_enter(skb, static_cast<unsigned int>(ghl));
	skb->protocol = inner;
	u64 enc = features & (encapsulation_features(skb));
	segs = skb_mac_gso_segment(skb, enc);
	if (IS_ERR_OR_NULL(segs)) {
		tunnel_unwind(skb, outer);
		skb->encap_header_csum = 0;
		return segs;
	}
	for (skbuff *s = segs; s; s = s->next) {
		__skb_push(s, static_cast<unsigned int>(ghl));
		if (csum) {
			// Shared pages can change after they are summed, so the segment gets its own copy
			// first. If that fails, the whole list is freed, since a partial one cannot be
			// returned.
			if (skb_has_shared_frag(s) && skb_linearize(s)) {
				kfree_skb_list(segs);
				return ERR_PTR<skbuff>(-ENOMEM);
			}
			// The checksum word directly follows the base header. The sum runs from the GRE header
			// to the segment's end, so the word is cleared beforehand.
			u16 *word = reinterpret_cast<u16 *>(s->data + sizeof(gre_base_header));
			*word = 0;
			*word = csum_fold(skb_checksum(s, 0, static_cast<int>(s->len), 0));
		}
		s->inner_link_offset = s->link_offset;
		s->inner_network_offset = s->network_offset;
		s->encapsulated = 1;
		skb_reset_transport_header(s);
		// Data now starts at the outer link header, which is where ipv4_offload_segment counts
		// each segment's length from.
		__skb_push(s, static_cast<unsigned int>(tnl_hlen));
		skb_reset_mac_header(s);
		skb_set_network_header(s, mac_len);
		s->link_header_len = mac_len;
		s->protocol = protocol;
	}
	return segs;
}

skbuff **gre_offload_receive(skbuff **head, skbuff *skb)
{
	gro_control_block *cb = NAPI_GRO_CB(skb);
	skbuff **pp = nullptr;
	unsigned int off = skb_gro_offset(skb);
	auto *greh = static_cast<gre_base_header *>(skb_gro_header(skb, off + sizeof(gre_base_header), off));
	if (unlikely(!greh)) {
		cb->flush = 1;
		return nullptr;
	}
	u16 flags = net_to_host16(greh->flags);
	// Only version 0 with at most a key and a checksum: sequence numbers
	// and routing are per packet.
	if ((flags & GRE_VERSION) || (flags & ~(GRE_KEY | GRE_CSUM))) {
		cb->flush = 1;
		return nullptr;
	}
	be16 type = greh->protocol;
	rcu_read_lock();
	ethertype_offload *ptype = gro_find_receive_by_type(type);
	if (!ptype) {
		rcu_read_unlock();
		cb->flush = 1;
		return nullptr;
	}
	unsigned int grehlen = gre_header_len(flags);
	// The flags were needed to know the full length, so the header is requested twice: first the 4
	// fixed bytes, then all of it.
	greh = static_cast<gre_base_header *>(skb_gro_header(skb, off + grehlen, off));
	if (unlikely(!greh)) {
		rcu_read_unlock();
		cb->flush = 1;
		return nullptr;
	}
	if ((flags & GRE_CSUM) && !cb->flush) {
		// GRE has no pseudo-header, so the sum starts from 0.
		if (!skb_gro_checksum_validate(skb, 0, 1, false)) {
			rcu_read_unlock();
			cb->flush = 1;
			return nullptr;
		}
	}
	for (skbuff *p = *head; p; p = p->next) {
		if (!NAPI_GRO_CB(p)->same_flow)
			continue;
		const auto *greh2 = reinterpret_cast<const gre_base_header *>(p->data + off);
		if (greh2->flags != greh->flags || greh2->protocol != greh->protocol) {
			NAPI_GRO_CB(p)->same_flow = 0;
			continue;
		}
		// The key is the last field of the headers accepted here: at byte 4 of 8 without a
		// checksum, at byte 8 of 12 with one. Different keys are different flows.
		if ((flags & GRE_KEY) && memcmp(reinterpret_cast<const u8 *>(greh2) + grehlen - 4,
						reinterpret_cast<const u8 *>(greh) + grehlen - 4, 4))
			NAPI_GRO_CB(p)->same_flow = 0;
	}
	skb_gro_pull(skb, grehlen);
	skb_gro_postpull_rcsum(skb, greh, grehlen);
	pp = ptype->gro_receive(head, skb);
	rcu_read_unlock();
	return pp;
}

int gre_offload_complete(skbuff *skb, int nhoff)
{
	const auto *greh = reinterpret_cast<const gre_base_header *>(skb->data + nhoff);
	// Set before the inner handler is called, since ipv4_offload_complete records the inner
	// network offset only when it finds the flag.
	skb->encapsulated = 1;
	skb_shinfo(skb)->gso_type = SKB_GSO_GRE;
	unsigned int grehlen = gre_header_len(net_to_host16(greh->flags));
	int err = -ENOENT;
	rcu_read_lock();
	ethertype_offload *ptype = gro_find_complete_by_type(greh->protocol);
	if (ptype)
		err = ptype->gro_complete(skb, nhoff + static_cast<int>(grehlen));
	rcu_read_unlock();
	skb->inner_link_offset = static_cast<u16>(skb->data + nhoff + grehlen - skb->head);
	return err;
}

namespace {

ip_proto_offload gre_offload = {gre_offload_segment, gre_offload_receive, gre_offload_complete, 0};

}  // namespace

int gre_offload_register() { return inet_add_offload(&gre_offload, PROTO_GRE); }

// ---- Start-up ------------------------------------------------------------------------------------

int ipv4_offload_init()
{
	// A failed registration is logged and start-up goes on; that protocol is then simply not
	// offloaded. UDP and TCP are entered before the IPv4 record becomes reachable from the device
	// core.
	if (udpv4_offload_register() < 0)
		printk("\0012IPv4: %s: Cannot add UDP protocol offload\n", "ipv4_offload_init");
	if (tcp4_register_offload() < 0)
		printk("\0012IPv4: %s: Cannot add TCP protocol offload\n", "ipv4_offload_init");
	dev_add_offload(&ipv4_packet_offload);
	inet_add_offload(&ipip_offload, PROTO_IPIP);
	return 0;
}

namespace {

int gre_offload_start()
{
	if (gre_offload_register() < 0)
		printk("\0013gre_offload_init: can't add protocol offload\n");
	return 0;
}
fs_initcall(ipv4_offload_init);
// Device initcalls run after the fs ones, so the IPv4 record is in place first. Until GRE is
// registered, its packets are flushed on receive, and segmenting them gives -EPROTONOSUPPORT.
device_initcall(gre_offload_start);

}  // namespace

}  // namespace quarn
