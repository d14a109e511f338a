// TCP's halves of segmentation and receive offload: one large packet the
// stack built split into MSS-sized segments when the device cannot, and
// consecutive in-order segments of one connection merged on receive. The
// functions past the IPv4 wrappers know nothing of the network layer.
#include "err.h"
#include "errno.h"
#include "net/inet_sock.h"
#include "net/ip.h"
#include "net/ip_offload.h"
#include "net/tcp.h"
#include "skbuff.h"
#include "string.h"
#include "unaligned.h"

namespace quarn {

namespace {

constexpr u8 TCP_PROTO = static_cast<u8>(IPPROTO_TCP);

// The flag word (data offset, flags) as it stands in the header.
inline u32 tcp_flag_word(const tcp_header_unaligned *th) { return load_unaligned<u32>(reinterpret_cast<const u8 *>(th) + 12); }
// The flags of the flag word, in the byte order of the wire.
constexpr u32 TCP_FLAG_CWR = __builtin_bswap32(0x00800000);
constexpr u32 TCP_FLAG_URG = __builtin_bswap32(0x00200000);
constexpr u32 TCP_FLAG_PSH = __builtin_bswap32(0x00080000);
constexpr u32 TCP_FLAG_RST = __builtin_bswap32(0x00040000);
constexpr u32 TCP_FLAG_SYN = __builtin_bswap32(0x00020000);
constexpr u32 TCP_FLAG_FIN = __builtin_bswap32(0x00010000);

}  // namespace

skbuff *tcp_gso_split_segments(skbuff *skb, u64 features)
{
	skbuff *segs = ERR_PTR<skbuff>(-EINVAL);
	skbuff_shared_info *sh = skb_shinfo(skb);
	if (!pskb_may_pull(skb, sizeof(tcp_header)))
		return segs;
	unsigned int thlen = tcp_hdr_unaligned(skb)->doff * 4u;
	if (thlen < sizeof(tcp_header) || !pskb_may_pull(skb, thlen))
		return segs;
	u32 oldlen = static_cast<u16>(~skb->len);
	__skb_pull(skb, thlen);
	unsigned int mss = sh->gso_size;
	if (unlikely(skb->len <= mss))
		return segs;
	if (net_gso_ok(features | NETIF_F_GSO_ROBUST, sh->gso_type)) {
		// The device segments; the type must be one it knows.
		if (unlikely(!(sh->gso_type & (SKB_GSO_TCPV4 | SKB_GSO_TCPV6)) || (sh->gso_type & 0xe022)))
			return segs;
		sh->gso_segs = static_cast<u16>((skb->len + mss - 1) / mss);
		return nullptr;
	}
	bool ooo_okay = skb->queue_switch_ok;
	skb->queue_switch_ok = 0;
	segs = skb_segment(skb, features);
	if (IS_ERR(segs))
		return segs;
	segs->queue_switch_ok = ooo_okay;

	// One adjustment for every full segment: the length in the
	// pseudo-header sum goes from the packet's to the segment's.
	u32 delta = host_to_net32(oldlen + thlen + mss);
	skbuff *s = segs;
	tcp_header_unaligned *th = tcp_hdr_unaligned(s);
	u32 seq = net_to_host32(th->seq);
	if (unlikely(sh->tx_flags & SKBTX_SW_TSTAMP)) {
		// The timestamp request goes with the first segment.
		skb_shinfo(s)->tx_flags |= SKBTX_SW_TSTAMP;
	}
	u16 newcheck = static_cast<u16>(~csum_fold(static_cast<u32>(th->check) + delta));
	while (s->next) {
		th->flags &= static_cast<u8>(~(TCPHDR_FIN | TCPHDR_PSH));
		th->check = newcheck;
		if (s->checksum_state != CHECKSUM_PARTIAL)
			th->check = gso_make_checksum(s);
		seq += mss;
		s = s->next;
		th = tcp_hdr_unaligned(s);
		th->seq = host_to_net32(seq);
		th->flags &= static_cast<u8>(~TCPHDR_CWR);
	}
	delta = host_to_net32(oldlen + static_cast<u32>(s->tail - skb_transport_header(s)) + s->nonlinear_len);
	th->check = static_cast<u16>(~csum_fold(static_cast<u32>(th->check) + delta));
	if (s->checksum_state != CHECKSUM_PARTIAL)
		th->check = gso_make_checksum(s);
	return segs;
}

skbuff *tcpv4_offload_segment(skbuff *skb, u64 features)
{
	if (!pskb_may_pull(skb, sizeof(tcp_header)))
		return ERR_PTR<skbuff>(-EINVAL);
	if (unlikely(skb->checksum_state != CHECKSUM_PARTIAL)) {
		const ipv4_header_unaligned *iph = ip_hdr_unaligned(skb);
		tcp_header_unaligned *th = tcp_hdr_unaligned(skb);
		th->check = 0;
		skb->checksum_state = CHECKSUM_PARTIAL;
		th->check = static_cast<u16>(~csum_tcpudp_magic(iph->saddr, iph->daddr, skb->len, TCP_PROTO, 0));
		skb->csum_start = static_cast<u16>(skb_transport_header(skb) - skb->head);
		skb->csum_offset = 16;
	}
	return tcp_gso_split_segments(skb, features);
}

skbuff **tcp_gro_merge_segment(skbuff **head, skbuff *skb)
{
	gro_control_block *cb = NAPI_GRO_CB(skb);
	skbuff **pp = nullptr;
	skbuff *p = nullptr;
	unsigned int mss = 1;
	u32 flush = 1;
	unsigned int off = skb_gro_offset(skb);
	auto *th = static_cast<tcp_header_unaligned *>(skb_gro_header(skb, off + sizeof(tcp_header), off));
	if (unlikely(!th))
		goto out;
	{
		unsigned int thlen = th->doff * 4u;
		if (thlen < sizeof(tcp_header))
			goto out;
		th = static_cast<tcp_header_unaligned *>(skb_gro_header(skb, off + thlen, off));
		if (unlikely(!th))
			goto out;
		skb_gro_pull(skb, thlen);
		unsigned int len = skb_gro_len(skb);
		u32 flags = tcp_flag_word(th);

		for (; (p = *head); head = &p->next) {
			if (!NAPI_GRO_CB(p)->same_flow)
				continue;
			const tcp_header_unaligned *th2 = tcp_hdr_unaligned(p);
			if (th->source != th2->source || th->dest != th2->dest) {
				NAPI_GRO_CB(p)->same_flow = 0;
				continue;
			}
			goto found;
		}
		goto out_check_final;
	found:
		{
			tcp_header_unaligned *th2 = tcp_hdr_unaligned(p);
			flush = NAPI_GRO_CB(p)->flush | NAPI_GRO_CB(p)->flush_id;
			flush |= flags & TCP_FLAG_CWR;
			flush |= (flags ^ tcp_flag_word(th2)) & ~(TCP_FLAG_CWR | TCP_FLAG_FIN | TCP_FLAG_PSH);
			flush |= th->ack_seq ^ th2->ack_seq;
			for (unsigned int i = sizeof(tcp_header); i < thlen; i += 4)
				flush |= load_unaligned<u32>(reinterpret_cast<const u8 *>(th) + i) ^
					 load_unaligned<u32>(reinterpret_cast<const u8 *>(th2) + i);
			mss = skb_shinfo(p)->gso_size;
			flush |= (len - 1) >= mss;
			flush |= (net_to_host32(th2->seq) + skb_gro_len(p)) ^ net_to_host32(th->seq);
			if (flush || skb_gro_merge(head, skb)) {
				mss = 1;
				goto out_check_final;
			}
			th2->flags |= static_cast<u8>(th->flags & (TCPHDR_FIN | TCPHDR_PSH));
		}
	out_check_final:
		flush = len < mss;
		flush |= flags & (TCP_FLAG_URG | TCP_FLAG_PSH | TCP_FLAG_RST | TCP_FLAG_SYN | TCP_FLAG_FIN);
		if (p && (!cb->same_flow || flush))
			pp = head;
	}
out:
	cb->flush |= (flush != 0);
	return pp;
}

int tcp_gro_complete(skbuff *skb)
{
	const tcp_header_unaligned *th = tcp_hdr_unaligned(skb);
	skb->csum_start = static_cast<u16>(reinterpret_cast<const u8 *>(th) - skb->head);
	skb->csum_offset = 16;
	skb->checksum_state = CHECKSUM_PARTIAL;
	skb_shinfo(skb)->gso_segs = NAPI_GRO_CB(skb)->count;
	if (th->flags & TCPHDR_CWR)
		skb_shinfo(skb)->gso_type |= SKB_GSO_TCP_ECN;
	return 0;
}

skbuff **tcpv4_offload_receive(skbuff **head, skbuff *skb)
{
	gro_control_block *cb = NAPI_GRO_CB(skb);
	if (!cb->flush) {
		const ipv4_header_unaligned *iph = ip_hdr_unaligned(skb);
		unsigned int off = skb_gro_offset(skb);
		const auto *th = static_cast<const tcp_header_unaligned *>(skb_gro_header(skb, off + sizeof(tcp_header), off));
		u32 psum = csum_tcpudp_nofold(iph->saddr, iph->daddr, skb_gro_len(skb), TCP_PROTO, 0);
		if (!th || !skb_gro_checksum_validate(skb, psum, th->check, false)) {
			cb->flush = 1;
			return nullptr;
		}
	}
	return tcp_gro_merge_segment(head, skb);
}

int tcpv4_offload_complete(skbuff *skb, int thoff)
{
	const ipv4_header_unaligned *iph = ip_hdr_unaligned(skb);
	tcp_header_unaligned *th = tcp_hdr_unaligned(skb);
	th->check = static_cast<u16>(
		~csum_tcpudp_magic(iph->saddr, iph->daddr, skb->len - static_cast<unsigned int>(thoff), TCP_PROTO, 0));
	skb_shinfo(skb)->gso_type |= SKB_GSO_TCPV4;
	return tcp_gro_complete(skb);
}

namespace {

ip_proto_offload tcpv4_offload = {tcpv4_offload_segment, tcpv4_offload_receive, tcpv4_offload_complete, 0};

}  // namespace

int tcp4_register_offload() { return inet_add_offload(&tcpv4_offload, TCP_PROTO); }

}  // namespace quarn
