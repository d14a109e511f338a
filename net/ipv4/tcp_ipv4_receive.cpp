// TCP's entry from IPv4: the receive handler that checks a segment and
// finds its sock, the per-sock step that hands it to the state machine or
// the fast path, the reader's prequeue, the early demultiplexer, ICMP
// errors quoting our segments and the reaction to a smaller path MTU.
// Everything here runs in the network-receive softirq; a sock a task owns
// takes segments on its backlog instead.
#include "atomic_rmw.h"
#include "jiffies.h"
#include "net/csum.h"
#include "net/dst.h"
#include "net/icmp.h"
#include "net/inet_hashtables.h"
#include "net/inet_sock.h"
#include "net/inet_timewait_sock.h"
#include "net/ipv4_sysctl.h"
#include "net/netdevice.h"
#include "net/route.h"
#include "net/tcp.h"
#include "net/udp.h"
#include "net_namespace.h"
#include "poll.h"
#include "wait.h"

namespace quarn {

inet_protocol_handler tcp_ipv4_protocol = {tcp_v4_early_lookup, tcp_v4_segment_receive, tcp_v4_icmp_error, 1, 1, 1};

namespace {

u32 *tcp_set() { return ipv4_mib_of(&init_net)->tcp; }
u32 *ext_set() { return ipv4_mib_of(&init_net)->ext; }

// Segments this short are verified at once; longer ones when first needed
// (the fast path checksums them while copying to the reader).
constexpr unsigned int TCP_CSUM_NOW_MAX = 76;

bool csum_unnecessary(const skbuff *skb)
{
	return skb->checksum_state == CHECKSUM_UNNECESSARY || skb->csum_valid ||
	       (skb->checksum_state == CHECKSUM_PARTIAL && skb_checksum_start_offset(skb) >= 0);
}

// The checksum verified now when it has not been already.
bool checksum_ok(skbuff *skb) { return csum_unnecessary(skb) || !__skb_checksum_complete(skb); }

// The set-up of the receive checksum of a segment of len bytes: true to go
// on, false for a segment that failed (counted).
bool checksum_init(skbuff *skb, const ipv4_header *iph, unsigned int len)
{
	skb->csum_valid = 0;
	const unsigned int state = skb->checksum_state;
	if (state == CHECKSUM_UNNECESSARY) {
		skb->csum_valid = 1;
		if (skb->csum_level == 0)
			skb->checksum_state = CHECKSUM_NONE;
		else
			skb->csum_level--;
		return true;
	}
	if (state == CHECKSUM_PARTIAL && skb_checksum_start_offset(skb) >= 0) {
		skb->csum_valid = 1;
		return true;
	}
	u32 pseudo = csum_tcpudp_nofold(iph->saddr, iph->daddr, len, IPPROTO_TCP, 0);
	if (state == CHECKSUM_NONE) {
		// Most devices sum nothing: their case is tested first, and its
		// state is stored only when it changes.
		if (skb->csum_bad)
			return false;
	} else {
		if (state == CHECKSUM_COMPLETE) {
			if (!csum_fold(csum_add(skb->csum, pseudo))) {
				skb->csum_valid = 1;
				return true;
			}
		} else if (skb->csum_bad) {
			return false;
		}
		skb->checksum_state = CHECKSUM_NONE;
	}
	skb->csum = pseudo;
	if (len <= TCP_CSUM_NOW_MAX)
		return !__skb_checksum_complete(skb);
	return true;
}

void count_csum_error()
{
	snmp_inc_stats_bh(tcp_set(), TCP_MIB_CSUMERRORS);
	snmp_inc_stats_bh(tcp_set(), TCP_MIB_INERRS);
}

// The incoming interface: the input route's when it names one.
int incoming_ifindex(const skbuff *skb)
{
	const ipv4_route *rt = skb_route(skb);
	if (rt && rt->input_ifindex)
		return rt->input_ifindex;
	return skb->input_ifindex;
}

// TCP's fields of a segment of len bytes with a header of hdr_len, filled
// beside the IPv4 block: TCP's block starts with it, where IPv4 left it,
// so that it stays in place. The header's fields are read before anything
// is written: the compiler cannot tell the stores into the buffer from
// the header.
void fill_control_block(skbuff *skb, const tcp_header *th, const ipv4_header *iph, unsigned int hdr_len,
			unsigned int len)
{
	tcp_skb_control *cb = tcp_skb_cb(skb);
	const u8 flags = th->flags;
	const u8 tos = iph->tos;
	const u32 seq = net_to_host32(th->seq);
	const u32 ack_seq = net_to_host32(th->ack_seq);
	// FIN is bit 0 and SYN bit 1: the pair less its upper bit is the
	// number of them set.
	u32 syn_fin = flags & (TCPHDR_SYN | TCPHDR_FIN);
	syn_fin -= syn_fin >> 1;
	cb->seq = seq;
	cb->end_seq = seq + syn_fin + len - hdr_len;
	cb->ack_seq = ack_seq;
	cb->tso_segs = 0;
	cb->tcp_flags = flags;
	cb->sack_state = 0;
	cb->dsfield = tos;
	cb->no_connection = 0;
}

// A sock a task owns takes the segment on its backlog; false when the
// backlog is full (counted). Out of line, with the other cases the
// receive handler rarely meets, so that its common way saves few
// registers.
[[gnu::noinline]] bool backlog_take(sock *sk, skbuff *skb)
{
	if (skb->route_ref & 1) {
		// Borrowed routes do not outlive the softirq: hold this one.
		dst_cache_entry *dst = skb_dst(skb);
		if (dst_hold_safe(dst))
			skb_dst_set(skb, dst);
		else
			skb_dst_set(skb, nullptr);
	}
	// The owner takes it later: a child may be hashed by then.
	tcp_skb_cb(skb)->no_connection = 0;
	int limit = sk->rcv_limit + sk->snd_limit;
	if (sk_add_backlog(sk, skb, static_cast<unsigned int>(limit))) {
		snmp_inc_stats_bh(ext_set(), TCP_EXT_BACKLOGDROP);
		return false;
	}
	return true;
}

// A segment for a reader waiting in recvmsg: queued for it to process,
// unless it carries no data (its header is hdr_len) and nothing waits
// before it. Written out in the receive handler, which offers it every
// segment for a sock no task owns: as a call of its own, its frame and the
// call were a sixth of it for each segment a waiting reader gets.
[[gnu::always_inline]] inline bool prequeue_offer(sock *sk, skbuff *skb, unsigned int hdr_len)
{
	tcp_socket *tp = tcp_sk(sk);
	// No reader waiting, as for a sender's ACKs, is asked first: the
	// setting then goes unread.
	if (!tp->prequeue_reader || sysctl_tcp_low_latency)
		return false;
	if (skb->len <= hdr_len && skb_queue_len(&tp->prequeue) == 0)
		return false;

	if (sk->rx_route) {
		// The early demultiplexer's borrowed route, as a rule: nothing
		// to release.
		skb_dst_drop_inline(skb);
	} else if (skb->route_ref & 1) {
		dst_cache_entry *dst = skb_dst(skb);
		skb_dst_set(skb, dst_hold_safe(dst) ? dst : nullptr);
	}
	__skb_queue_tail(&tp->prequeue, skb);
	tp->prequeue_memory += static_cast<s32>(skb->true_size);

	if (tp->prequeue_memory > sk->rcv_limit) {
		skbuff *skb1;
		while ((skb1 = __skb_dequeue(&tp->prequeue))) {
			sk_backlog_rcv(sk, skb1);
			snmp_inc_stats_bh(ext_set(), TCP_EXT_PREQUEUEDROPPED);
		}
		tp->prequeue_memory = 0;
	} else if (skb_queue_len(&tp->prequeue) == 1) {
		if (sk->wq)
			wake_up_interruptible_sync_poll(&sk->wq->wait, POLLIN | POLLRDNORM | POLLRDBAND);
		inet_conn_sock *icsk = inet_csk(sk);
		if (!(icsk->ack.pending & ICSK_ACK_SCHED)) {
			u32 rto_min = 50;
			unsigned long delay = 3 * rto_min / 4;
			if (delay > 30000)
				delay = 30000;
			icsk->ack.pending |= ICSK_ACK_TIMER;
			icsk->ack.timeout = jiffies + delay;
			tcp_delayed_ack_timer_arm(sk, icsk->ack.timeout);
		}
	}
	return true;
}

// A full or listening sock's segment (its header hdr_len long): the
// minimum TTL and the filter, then the sock itself or, when a task owns
// it, its backlog. Takes over the sock's reference.
[[gnu::always_inline]] inline int deliver_to_sock(sock *sk, skbuff *skb, unsigned int hdr_len)
{
	// No TTL is below a minimum of 0, the one nearly every sock has: the
	// header is read only for a sock that sets one.
	u8 min_ttl = inet_sk(sk)->min_ttl;
	if (min_ttl && ip_hdr(skb)->ttl < min_ttl) {
		snmp_inc_stats_bh(ext_set(), TCP_EXT_MINTTLDROP);
		goto discard_and_release;
	}
	if (sk_filter(sk, skb))
		goto discard_and_release;
	sk->last_rx_cpu = 0;
	skb->dev = nullptr;

	if (!sock_owned_by_user(sk)) {
		if (!prequeue_offer(sk, skb, hdr_len))
			tcp_v4_do_rcv(sk, skb);
	} else if (!backlog_take(sk, skb)) {
		goto discard_and_release;
	}
	sock_put(sk);
	return 0;

discard_and_release:
	sock_put(sk);
	kfree_skb(skb);
	return 0;
}

// No sock for the segment: a reset, unless it is short or fails its
// checksum.
[[gnu::noinline]] int no_socket_receive(skbuff *skb)
{
	if (skb->len < tcp_hdr(skb)->doff * 4u || !checksum_ok(skb))
		count_csum_error();
	else
		tcp_v4_reset_reply(nullptr, skb);
	kfree_skb(skb);
	return 0;
}

// The early demultiplexer attached no sock: the established table, then
// the listeners. The header and the interface are read again for the
// second lookup rather than kept across the first: kept, they cost the
// receive handler saved registers on every segment.
[[gnu::always_inline]] inline sock *receive_lookup(skbuff *skb)
{
	sock *sk = nullptr;
	{
		const tcp_header *th = tcp_hdr(skb);
		const ipv4_header *iph = ip_hdr(skb);
		int dif = incoming_ifindex(skb);
		// The early demultiplexer's miss stands when it asked for the
		// same incoming interface.
		if (!skb->no_established || dif != skb->input_ifindex)
			sk = __inet_lookup_established(&init_net, &tcp_hashinfo, iph->saddr, th->source, iph->daddr,
						       net_to_host16(th->dest), dif);
	}
	if (!sk) {
		const tcp_header *th = tcp_hdr(skb);
		const ipv4_header *iph = ip_hdr(skb);
		sk = __inet_lookup_listener(&init_net, &tcp_hashinfo, iph->saddr, th->source, iph->daddr,
					    net_to_host16(th->dest), incoming_ifindex(skb));
		tcp_skb_cb(skb)->no_connection = 1;
	}
	return sk;
}

// A TIME-WAIT sock's segment: checked, then answered by the verdict of
// the TIME-WAIT state.
[[gnu::noinline]] int time_wait_receive(tw_sock *tw, skbuff *skb)
{
	const tcp_header *th = tcp_hdr(skb);
	const ipv4_header *iph = ip_hdr(skb);
	if (skb->len < th->doff * 4u) {
		inet_twsk_put(tw);
		snmp_inc_stats_bh(tcp_set(), TCP_MIB_INERRS);
		goto discard;
	}
	if (!checksum_ok(skb)) {
		inet_twsk_put(tw);
		count_csum_error();
		goto discard;
	}
	switch (tcp_timewait_state_process(tw, skb, th)) {
	case TCP_TW_SYN: {
		sock *listener = __inet_lookup_listener(&init_net, &tcp_hashinfo, iph->saddr, th->source, iph->daddr,
							net_to_host16(th->dest), incoming_ifindex(skb));
		if (listener) {
			inet_twsk_deschedule(tw);
			inet_twsk_put(tw);
			return deliver_to_sock(listener, skb, th->doff * 4u);
		}
	}
		[[fallthrough]];
	case TCP_TW_ACK:
		tcp_v4_ack_reply(skb, tw->tw_snd_nxt, tw->tw_rcv_nxt, tw->tw_rcv_wnd >> tw->rcv_wscale,
				 static_cast<u32>(jiffies) + tw->tw_ts_offset, tw->tw_ts_recent, tw->bound_ifindex,
				 tw->transparent ? IP_REPLY_ARG_NOSRCCHECK : 0, static_cast<u8>(tw->tos));
		inet_twsk_put(tw);
		goto discard;
	case TCP_TW_RST:
		// Released by the TIME-WAIT state already, with the pair killed.
		return no_socket_receive(skb);
	case TCP_TW_SUCCESS:
		break;
	}
discard:
	kfree_skb(skb);
	return 0;
}

}  // namespace

int tcp_v4_segment_receive(skbuff *skb)
{
	const tcp_header *th;
	const ipv4_header *iph;
	unsigned int headlen, hdr_len, len;
	sock *sk;

	if (skb->packet_kind != PACKET_HOST)
		goto discard;
	// Read before the count, whose store the compiler cannot tell from
	// the buffer's fields. A pull only lengthens the linear part: a
	// stale value only sends a header to pskb_may_pull's own test. The
	// length stays as it is (a pull moves bytes, it adds none).
	headlen = skb_headlen(skb);
	len = skb->len;
	snmp_inc_stats_bh(tcp_set(), TCP_MIB_INSEGS);
	if (unlikely(headlen < sizeof(tcp_header)) && !pskb_may_pull(skb, sizeof(tcp_header)))
		goto discard;
	th = tcp_hdr(skb);
	hdr_len = th->doff * 4u;
	if (hdr_len < sizeof(tcp_header)) {
		snmp_inc_stats_bh(tcp_set(), TCP_MIB_INERRS);
		goto discard;
	}
	if (unlikely(hdr_len > headlen)) {
		if (!pskb_may_pull(skb, hdr_len))
			goto discard;
		th = tcp_hdr(skb);
	}
	iph = ip_hdr(skb);
	if (!checksum_init(skb, iph, len)) {
		count_csum_error();
		goto discard;
	}
	fill_control_block(skb, th, iph, hdr_len, len);

	sk = skb->owner_sock;
	if (sk && skb->destructor == sock_edemux) {
		skb->owner_sock = nullptr;
		skb->destructor = nullptr;
	} else {
		sk = receive_lookup(skb);
		if (!sk)
			return no_socket_receive(skb);
	}
	if (sk->state == TCP_TIME_WAIT)
		return time_wait_receive(inet_twsk(sk), skb);
	return deliver_to_sock(sk, skb, hdr_len);

discard:
	kfree_skb(skb);
	return 0;
}

int tcp_v4_do_rcv(sock *sk, skbuff *skb)
{
	const tcp_header *th = tcp_hdr(skb);
	sock *rsk = sk;

	if (sk->state == TCP_ESTABLISHED) {
		sk->rx_context_id = skb->napi_id;
		dst_cache_entry *dst = sk->rx_route;
		if (dst) {
			// Revalidated whatever its mark: the table's check keeps
			// the route only while current.
			if (inet_sk(sk)->rx_route_ifindex != skb->input_ifindex || !ipv4_dst_revalidate(dst)) {
				sk->rx_route = nullptr;
				dst_release(dst);
				dst = nullptr;
			}
		}
		// The established receive's first step, taken here where the
		// route's value is at hand rather than loaded again.
		if (unlikely(!dst))
			tcp_rx_route_learn(sk, skb);
		tcp_rcv_established(sk, skb, th, skb->len);
		return 0;
	}

	if (skb->len < th->doff * 4u || !checksum_ok(skb)) {
		count_csum_error();
		kfree_skb(skb);
		return 0;
	}

	if (sk->state == TCP_LISTEN) {
		const ipv4_header *iph = ip_hdr(skb);
		sock *nsk = nullptr;
		if (request_sock *req = inet_csk_search_req(sk, th->source, iph->saddr, iph->daddr)) {
			nsk = tcp_check_req(sk, skb, req, false);
			if (!nsk || nsk == sk)
				reqsk_put(req);
		} else {
			// Taken at once after the receive handler's lookup found no
			// connection: none can have been hashed since (this softirq
			// pass hashes nothing before it gets here).
			if (!tcp_skb_cb(skb)->no_connection)
				nsk = __inet_lookup_established(&init_net, &tcp_hashinfo, iph->saddr, th->source,
								iph->daddr, net_to_host16(th->dest), incoming_ifindex(skb));
			if (nsk) {
				if (nsk->state == TCP_TIME_WAIT) {
					inet_twsk_put(inet_twsk(nsk));
					kfree_skb(skb);
					return 0;
				}
				// A child made from an earlier segment of this backlog:
				// the lookup's reference is the one tcp_child_process
				// drops, as it drops the creation's for a new child.
			} else if (!(th->flags & TCPHDR_SYN)) {
				nsk = cookie_v4_accept_ack(sk, skb);
			} else {
				nsk = sk;
			}
		}
		if (!nsk) {
			kfree_skb(skb);
			return 0;
		}
		if (nsk != sk) {
			if (tcp_child_process(sk, nsk, skb)) {
				rsk = nsk;
				goto reset;
			}
			return 0;
		}
	}

	if (tcp_rcv_state_process(sk, skb, th, skb->len))
		goto reset;
	return 0;

reset:
	tcp_v4_reset_reply(rsk, skb);
	kfree_skb(skb);
	return 0;
}

bool tcp_prequeue(sock *sk, skbuff *skb) { return prequeue_offer(sk, skb, tcp_hdrlen(skb)); }

namespace {

// A route not of the IPv4 table (a blackhole's): checked through its
// family's operation. Out of line, so that the early demultiplexer's
// common way, which calls nothing else, keeps its values in scratch
// registers.
[[gnu::noinline]] void early_attach_other_route(skbuff *skb, sock *sk, dst_cache_entry *dst)
{
	dst = ipv4_dst_revalidate(dst);
	if (dst && inet_sk(sk)->rx_route_ifindex == skb->input_ifindex)
		skb_dst_set_noref(skb, dst);
}

// The early demultiplexer's steps once the lookup is done: the sock found
// (held) goes on the buffer, with its input route when that is still valid
// and was learnt on the arrival interface, dif (skb->input_ifindex, as the
// lookup read it: the reference's atomic operation would make the compiler
// read it again).
[[gnu::always_inline]] inline void early_attach(skbuff *skb, const ipv4_header *iph, sock *sk, int dif)
{
	if (!sk) {
		// The receive handler follows in this same softirq pass, where
		// no connection can be hashed meanwhile; a fragment waits for
		// the rest of its datagram first, so its miss is not kept.
		if (!ipv4_is_fragment(iph))
			skb->no_established = 1;
		return;
	}
	// The state is volatile: read once.
	u8 state = sk->state;
	skb->owner_sock = sk;
	skb->destructor = sock_edemux;
	if (state == TCP_TIME_WAIT || state == TCP_NEW_SYN_RECV)
		return;
	dst_cache_entry *dst = sk->rx_route;
	if (!dst)
		return;
	if (dst->obsolete_state) {
		if (unlikely(dst->ops != &ipv4_dst_ops)) {
			early_attach_other_route(skb, sk, dst);
			return;
		}
		dst = ipv4_dst_revalidate(dst);
		if (!dst)
			return;
	}
	if (inet_sk(sk)->rx_route_ifindex == dif)
		skb_dst_set_noref(skb, dst);
}

// The early demultiplexer for the buffers its common way leaves: a header
// not yet linear, the hash's secret not drawn, a sock reused between its
// match and its hold (whose reference is dropped first). The same steps,
// with the lookup out of line.
[[gnu::noinline]] void early_lookup_slow(skbuff *skb, sock *reused)
{
	if (reused)
		sock_gen_put(reused);
	if (!pskb_may_pull(skb, static_cast<unsigned int>(skb_transport_offset(skb)) + sizeof(tcp_header)))
		return;
	const ipv4_header *iph = ip_hdr(skb);
	const tcp_header *th = tcp_hdr(skb);
	if (th->doff < sizeof(tcp_header) / 4)
		return;
	const int dif = skb->input_ifindex;
	early_attach(skb, iph,
		     __inet_lookup_established(&init_net, &tcp_hashinfo, iph->saddr, th->source, iph->daddr,
					       net_to_host16(th->dest), dif),
		     dif);
}

}  // namespace

// Everything but the checks and the walk is out of line and called last,
// so that nothing lives across a call: no register is saved but the
// return address.
void tcp_v4_early_lookup(skbuff *skb)
{
	using namespace inet_lookup_detail;
	if (skb->packet_kind != PACKET_HOST)
		return;
	if (unlikely(static_cast<unsigned int>(skb_transport_offset(skb)) + sizeof(tcp_header) > skb_headlen(skb) ||
		     !secret_ready())) {
		early_lookup_slow(skb, nullptr);
		return;
	}
	const ipv4_header *iph = ip_hdr(skb);
	const tcp_header *th = tcp_hdr(skb);
	if (th->doff < sizeof(tcp_header) / 4)
		return;
	be32 saddr = iph->saddr, daddr = iph->daddr;
	be16 sport = th->source;
	u16 hnum = net_to_host16(th->dest);
	const int dif = skb->input_ifindex;
	sock *reused = nullptr;
	sock *sk = established_walk(&tcp_hashinfo, established_hash_with_secret(daddr, hnum, saddr, sport), saddr,
				    daddr, ports_word(sport, hnum), dif, &reused);
	if (unlikely(reused != nullptr)) {
		early_lookup_slow(skb, reused);
		return;
	}
	early_attach(skb, iph, sk, dif);
}

// ---- ICMP errors ---------------------------------------------------------------------------------------

void tcp_req_err(request_sock *req, u32 seq)
{
	sock *listener = req->listener;
	if (seq == tcp_rsk(req)->snt_isn) {
		tcp_ext_inc(listener, TCP_EXT_LISTENDROPS);
		inet_csk_reqsk_queue_drop(listener, req);
	} else {
		tcp_ext_inc(listener, TCP_EXT_OUTOFWINDOWICMPS);
	}
	reqsk_put(req);
}

namespace {

// A net or host unreachable for the oldest segment of a backed-off
// connection: the back-off was the path's, not congestion's.
void revert_backoff(sock *sk, u32 seq)
{
	tcp_socket *tp = tcp_sk(sk);
	inet_conn_sock *icsk = inet_csk(sk);
	if (seq != tp->snd_una || !icsk->retransmits || !icsk->backoff || tp->fastopen_request_sock ||
	    sock_owned_by_user(sk))
		return;
	skbuff *head = skb_peek(&sk->write_queue);
	if (!head)
		return;
	icsk->backoff--;
	u32 rto = tp->srtt_x8_us ? usecs_to_jiffies((tp->srtt_x8_us >> 3) + tp->rtt_var_us) : TCP_TIMEOUT_INIT;
	icsk->rto = tcp_doubled_timeout(rto, icsk->backoff, TCP_RTO_MAX);
	// Ticks since the segment last went (its send stamp's tick).
	u32 elapsed = static_cast<u32>(jiffies) - tcp_skb_timestamp(head);
	u32 remaining = icsk->rto - (icsk->rto < elapsed ? icsk->rto : elapsed);
	if (remaining) {
		icsk->pending = ICSK_TIME_RETRANS;
		icsk->timeout = jiffies + remaining;
		sk_reset_timer(sk, &icsk->retransmit_timer, icsk->timeout);
	} else {
		// Due already: the retransmission itself, not the timer's
		// callback, which drops the reference a fired timer holds.
		tcp_rto_expire(sk);
	}
}

}  // namespace

void tcp_v4_icmp_error(skbuff *icmp_skb, u32 info)
{
	const ipv4_header *iph = reinterpret_cast<const ipv4_header *>(icmp_skb->data);
	const tcp_header *th = reinterpret_cast<const tcp_header *>(icmp_skb->data + (ipv4_ihl(iph) << 2));
	const icmp_header *icmph = reinterpret_cast<const icmp_header *>(skb_transport_header(icmp_skb));
	int type = icmph->type, code = icmph->code;
	net *ns = &init_net;

	sock *sk = __inet_lookup_established(ns, &tcp_hashinfo, iph->daddr, th->dest, iph->saddr,
					     net_to_host16(th->source), incoming_ifindex(icmp_skb));
	if (!sk) {
		snmp_inc_stats_bh(ipv4_mib_of(ns)->icmp, ICMP_MIB_INERRORS);
		return;
	}
	if (sk->state == TCP_TIME_WAIT) {
		inet_twsk_put(inet_twsk(sk));
		return;
	}
	u32 seq = net_to_host32(th->seq);
	if (sk->state == TCP_NEW_SYN_RECV) {
		tcp_req_err(reinterpret_cast<request_sock *>(sk), seq);
		return;
	}

	bool owned = sock_owned_by_user(sk);
	if (owned && !(type == ICMP_DEST_UNREACH && code == ICMP_FRAG_NEEDED))
		tcp_ext_inc(sk, TCP_EXT_LOCKDROPPEDICMPS);
	if (sk->state == TCP_CLOSE)
		goto out;
	if (iph->ttl < inet_sk(sk)->min_ttl) {
		tcp_ext_inc(sk, TCP_EXT_MINTTLDROP);
		goto out;
	}
	{
		tcp_socket *tp = tcp_sk(sk);
		request_sock *fastopen = tp->fastopen_request_sock;
		u32 snd_una = fastopen ? tcp_rsk(fastopen)->snt_isn : tp->snd_una;
		if (sk->state != TCP_LISTEN && seq - snd_una > tp->snd_nxt - snd_una) {
			tcp_ext_inc(sk, TCP_EXT_OUTOFWINDOWICMPS);
			goto out;
		}

		int err;
		switch (type) {
		case ICMP_REDIRECT: {
			dst_cache_entry *dst = __sk_dst_check(sk, 0);
			if (dst && dst->ops->redirect)
				dst->ops->redirect(dst, sk, icmp_skb);
			goto out;
		}
		case ICMP_SOURCE_QUENCH:
			goto out;
		case ICMP_PARAMETERPROB:
			err = EPROTO;
			break;
		case ICMP_TIME_EXCEEDED:
			err = EHOSTUNREACH;
			break;
		case ICMP_DEST_UNREACH:
			if (code > NR_ICMP_UNREACH)
				goto out;
			if (code == ICMP_FRAG_NEEDED) {
				if (sk->state == TCP_LISTEN)
					goto out;
				tp->icmp_mtu = info;
				if (!owned) {
					tcp_v4_mtu_reduced(sk);
				} else if (!(rmw_fetch_or(&tp->small_queue_flags, 1ul << TCP_MTU_REDUCED_DEFERRED,
								__ATOMIC_RELAXED) &
					     (1ul << TCP_MTU_REDUCED_DEFERRED))) {
					// The release hook applies it and drops this reference.
					sock_hold(sk);
				}
				goto out;
			}
			err = icmp_err_convert[code].errno_value;
			if (code == ICMP_NET_UNREACH || code == ICMP_HOST_UNREACH)
				revert_backoff(sk, seq);
			break;
		default:
			goto out;
		}

		if (sk->state == TCP_SYN_SENT || sk->state == TCP_SYN_RECV) {
			if (!fastopen || fastopen->child) {
				if (!owned) {
					sk->pending_error = err;
					sk->on_error_report(sk);
					tcp_done(sk);
				} else {
					sk->soft_error = err;
				}
				goto out;
			}
		}
		if (!owned && inet_sk(sk)->recv_errors) {
			sk->pending_error = err;
			sk->on_error_report(sk);
		} else {
			sk->soft_error = err;
		}
	}
out:
	sock_put(sk);
}

void tcp_v4_mtu_reduced(sock *sk)
{
	inet_sock *inet = inet_sk(sk);
	u32 mtu = tcp_sk(sk)->icmp_mtu;
	if ((1 << sk->state) & ((1 << TCP_LISTEN) | (1 << TCP_CLOSE)))
		return;
	dst_cache_entry *dst = inet_csk_update_pmtu(sk, mtu);
	if (!dst)
		return;
	u32 route_mtu = dst->ops->path_mtu ? dst->ops->path_mtu(dst) : mtu;
	if (mtu < route_mtu && (inet->pmtu_mode == ip_pmtu_mode_do ||
				(inet->pmtu_mode == ip_pmtu_mode_want && !ipv4_route_mtu_locked(dst))))
		sk->soft_error = EMSGSIZE;
	mtu = route_mtu;
	if (inet->pmtu_mode == ip_pmtu_mode_dont || inet->pmtu_mode == ip_pmtu_mode_interface ||
	    inet->pmtu_mode == ip_pmtu_mode_omit)
		return;
	if (inet_csk(sk)->pmtu_cookie > mtu) {
		tcp_sync_mss(sk, mtu);
		tcp_simple_retransmit(sk);
	}
}

}  // namespace quarn
