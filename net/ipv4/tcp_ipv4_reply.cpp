// Replies sent without a full sock: the reset answering a stray segment
// and the bare ACKs of time-wait socks and pending requests, sent through
// the namespace's control sock. A reset is never answered, so two hosts
// cannot keep resetting each other.
#include "jiffies.h"
#include "net/csum.h"
#include "net/inet_sock.h"
#include "net/netns_ipv4.h"
#include "net/route.h"
#include "net/tcp.h"
#include "net_namespace.h"
#include "string.h"

namespace quarn {

bool tcp_v4_reset_header(const tcp_header *th, u32 payload_len, tcp_header *rep)
{
	if (th->flags & TCPHDR_RST)
		return false;
	memset(rep, 0, sizeof(*rep));
	rep->dest = th->source;
	rep->source = th->dest;
	rep->doff = sizeof(tcp_header) / 4;
	rep->flags = TCPHDR_RST;
	if (th->flags & TCPHDR_ACK) {
		// The peer named what it expects next: that is our sequence.
		rep->seq = th->ack_seq;
	} else {
		u32 end = net_to_host32(th->seq) + payload_len + ((th->flags & TCPHDR_SYN) ? 1 : 0) +
			  ((th->flags & TCPHDR_FIN) ? 1 : 0);
		rep->flags |= TCPHDR_ACK;
		rep->ack_seq = host_to_net32(end);
	}
	return true;
}

int tcp_net_control_sockets_init(net *ns)
{
	sock *sk = nullptr;
	int err = inet_ctl_sock_create(&sk, AF_INET, SOCK_RAW, IPPROTO_TCP, ns);
	if (err)
		return err;
	ns->ipv4.tcp_control_sock = sk;
	return 0;
}

namespace {

// The reply leaves through the control sock, addressed back to the
// segment's source from its destination.
void send_reply(skbuff *skb, void *header, unsigned int len, u32 flags, int oif, u8 tos)
{
	net *ns = &init_net;
	sock *ctl = ns->ipv4.tcp_control_sock;
	if (!ctl)
		return;
	const ipv4_header *iph = ip_hdr(skb);
	ipv4_reply_args arg{};
	arg.data.base = header;
	arg.data.len = len;
	arg.partial_sum = csum_tcpudp_nofold(iph->daddr, iph->saddr, len, IPPROTO_TCP, 0);
	arg.csum_word = 8;  // the checksum field, in 16-bit words
	arg.flags = flags;
	arg.ifindex = oif;
	arg.tos = tos;
	ip_send_stateless_reply(ctl, skb, &tcp_skb_cb(skb)->ip4.options, iph->saddr, iph->daddr, &arg, len);
	snmp_inc_stats(ipv4_mib_of(ns)->tcp, TCP_MIB_OUTSEGS);
}

}  // namespace

void tcp_v4_reset_reply(const sock *sk, skbuff *skb)
{
	const tcp_header *th = tcp_hdr(skb);
	if (th->flags & TCPHDR_RST)
		return;
	// Without a sock, only what was routed to this host is answered.
	if (!sk) {
		const ipv4_route *rt = skb_route(skb);
		if (!rt || rt->type != route_type_local)
			return;
	}
	u32 seg_len = skb->len - static_cast<u32>(skb_transport_header(skb) - skb->data);
	u32 payload = seg_len - th->doff * 4u;
	tcp_header rep;
	tcp_v4_reset_header(th, payload, &rep);
	u32 flags = sk && inet_sk(sk)->transparent ? IP_REPLY_ARG_NOSRCCHECK : 0;
	send_reply(skb, &rep, sizeof(rep), flags, sk ? sk->bound_ifindex : 0, ip_hdr(skb)->tos);
	snmp_inc_stats(ipv4_mib_of(&init_net)->tcp, TCP_MIB_OUTRSTS);
}

void tcp_v4_ack_reply(skbuff *skb, u32 seq, u32 ack, u32 win, u32 tsval, u32 tsecr, int oif, u32 flags, u8 tos)
{
	const tcp_header *th = tcp_hdr(skb);
	struct {
		tcp_header th;
		be32 opt[3];
	} rep;
	memset(&rep, 0, sizeof(rep));
	unsigned int len = sizeof(tcp_header);
	rep.th.dest = th->source;
	rep.th.source = th->dest;
	rep.th.flags = TCPHDR_ACK;
	rep.th.seq = host_to_net32(seq);
	rep.th.ack_seq = host_to_net32(ack);
	rep.th.window = host_to_net16(static_cast<u16>(win));
	if (tsecr) {
		rep.opt[0] = host_to_net32((TCPOPT_NOP << 24) | (TCPOPT_NOP << 16) | (TCPOPT_TIMESTAMP << 8) |
					   TCPOLEN_TIMESTAMP);
		rep.opt[1] = host_to_net32(tsval);
		rep.opt[2] = host_to_net32(tsecr);
		len += 12;
	}
	rep.th.doff = static_cast<u8>(len / 4);
	send_reply(skb, &rep, len, flags, oif, tos);
}

void tcp_v4_request_ack_reply(const sock *sk, skbuff *skb, request_sock *req)
{
	tcp_request_sock *treq = tcp_rsk(req);
	inet_request_sock *ireq = inet_rsk(req);
	// A Fast Open child answers from its own send sequence.
	u32 seq = sk->state == TCP_LISTEN ? treq->snt_isn + 1 : tcp_sk(sk)->snd_nxt;
	tcp_v4_ack_reply(skb, seq, treq->rcv_nxt, ireq->rcv_wnd >> ireq->rcv_wscale, static_cast<u32>(jiffies),
			 ireq->ts_recent, 0, ireq->no_srccheck ? IP_REPLY_ARG_NOSRCCHECK : 0, ip_hdr(skb)->tos);
}

}  // namespace quarn
