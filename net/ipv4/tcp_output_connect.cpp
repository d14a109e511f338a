// The segments that open a connection: the SYN of an active open (with
// data and a Fast Open cookie when the client asked for Fast Open), the
// SYN-ACK of a listener's pending request, and the SYN-ACK that answers a
// simultaneous open.
#include "iov_iter.h"
#include "module.h"
#include "net/dst.h"
#include "net/inet_sock.h"
#include "net/ip_fib.h"
#include "net/ipv4_sysctl.h"
#include "net/netns_ipv4.h"
#include "net/socket.h"
#include "net/tcp.h"
#include "net_namespace.h"
#include "string.h"

namespace quarn {

namespace {

template <typename T> constexpr T min_of(T a, T b) { return a < b ? a : b; }

constexpr u8 INET_ECN_MASK = 3;
constexpr u8 INET_ECN_ECT_0 = 2;
constexpr u32 ROUTE_FEATURE_ECN = 1;
// The most data a SYN carries: one page less the headers.
constexpr int TCP_SYN_DATA_MAX = 3616;

u32 *tcp_mib(const sock *sk) { return ipv4_mib_of(sock_net(sk))->tcp; }

u32 route_metric(const dst_cache_entry *dst, unsigned int metric)
{
	return dst ? dst_metrics_ptr(dst)[metric - 1] : 0;
}

bool route_metric_locked(const dst_cache_entry *dst, unsigned int metric)
{
	return route_metric(dst, fib_metric_lock) & (1u << metric);
}

bool ca_needs_ecn(const sock *sk)
{
	const tcp_congestion_control_ops *ca = inet_csk(sk)->ca_ops;
	return ca && (ca->flags & TCP_CONG_NEEDS_ECN);
}

void set_ect0(sock *sk)
{
	inet_sock *inet = inet_sk(sk);
	inet->tos = static_cast<u8>((inet->tos & ~INET_ECN_MASK) | INET_ECN_ECT_0);
}

unsigned int route_advertised_mss(const dst_cache_entry *dst)
{
	if (dst && dst->ops && dst->ops->advertised_mss)
		return dst->ops->advertised_mss(dst);
	return TCP_MSS_DEFAULT;
}

unsigned int route_mtu(const dst_cache_entry *dst)
{
	if (dst && dst->ops && dst->ops->path_mtu)
		return dst->ops->path_mtu(dst);
	return 576;
}

int tcp_full_space(const sock *sk) { return tcp_win_from_space(sk->rcv_limit, sysctl_tcp_adv_win_scale); }

// The congestion control a route names replaces the socket's.
void tcp_ca_dst_init(sock *sk, const dst_cache_entry *dst)
{
	inet_conn_sock *icsk = inet_csk(sk);
	u32 key = route_metric(dst, fib_metric_cc_algo);
	if (!key)
		return;
	const tcp_congestion_control_ops *ca = tcp_ca_find_by_key(key);
	if (ca && module_get_if_module(ca->owner)) {
		if (icsk->ca_ops && icsk->ca_ops->owner)
			module_put(icsk->ca_ops->owner);
		icsk->ca_dst_locked = route_metric_locked(dst, fib_metric_cc_algo);
		icsk->ca_ops = ca;
	}
}

void tcp_ecn_send_syn(sock *sk, skbuff *skb)
{
	tcp_socket *tp = tcp_sk(sk);
	bool needs_ecn = ca_needs_ecn(sk);
	bool use_ecn = sock_net(sk)->ipv4.sysctl_tcp_ecn == 1 || needs_ecn ||
		       (route_metric(sk->route_cache, fib_metric_features) & ROUTE_FEATURE_ECN);
	tp->ecn_state = 0;
	if (use_ecn) {
		tcp_skb_cb(skb)->tcp_flags |= TCPHDR_ECE | TCPHDR_CWR;
		tp->ecn_state = TCP_ECN_OK;
		if (needs_ecn)
			set_ect0(sk);
	}
}

}  // namespace

void tcp_connect_prepare(sock *sk)
{
	const dst_cache_entry *dst = sk->route_cache;
	tcp_socket *tp = tcp_sk(sk);
	inet_conn_sock *icsk = inet_csk(sk);

	tp->header_len = static_cast<u16>(sizeof(tcp_header) + (sysctl_tcp_timestamps ? 12 : 0));
	if (tp->rx_opt.user_mss)
		tp->rx_opt.peer_mss_limit = tp->rx_opt.user_mss;
	tp->max_peer_window = 0;
	tcp_mtup_init(sk);
	tcp_sync_mss(sk, route_mtu(dst));
	tcp_ca_dst_init(sk, dst);

	if (!tp->window_clamp)
		tp->window_clamp = route_metric(dst, fib_metric_window);
	tp->adv_mss = static_cast<u16>(tcp_route_adv_mss(sk, dst));
	tcp_initialize_rcv_mss(sk);

	int full = tcp_full_space(sk);
	if ((sk->user_set & SOCK_RCVBUF_LOCK) && (!tp->window_clamp || tp->window_clamp > static_cast<u32>(full)))
		tp->window_clamp = static_cast<u32>(full);

	u8 rcv_wscale = 0;
	tcp_select_initial_window(full, tp->adv_mss - (tp->rx_opt.ts_recent_time ? tp->header_len - sizeof(tcp_header) : 0),
				  &tp->rcv_wnd, &tp->window_clamp, sysctl_tcp_window_scaling, &rcv_wscale,
				  route_metric(dst, fib_metric_initrwnd));
	tp->rx_opt.rcv_wscale = rcv_wscale & 0xf;
	tp->rcv_window_threshold = tp->rcv_wnd;

	sk->pending_error = 0;
	sock_reset_flag(sk, SOCK_DONE);
	tp->snd_wnd = 0;
	tp->snd_wl1 = 0;
	tp->snd_una = tp->small_end_seq = tp->snd_up = tp->snd_nxt = tp->queue_end_seq;
	if (!tp->repair)
		tp->rcv_nxt = 0;
	else
		tp->last_ack_time = static_cast<u32>(jiffies);
	tp->adv_window_seq = tp->read_seq = tp->rcv_nxt;
	icsk->rto = TCP_TIMEOUT_INIT;
	icsk->retransmits = 0;
	tcp_retrans_counters_reset(tp);
}

void tcp_connect_queue_buffer(sock *sk, skbuff *skb)
{
	tcp_socket *tp = tcp_sk(sk);
	tcp_skb_control *tcb = tcp_skb_cb(skb);
	tcb->end_seq += skb->len;
	skb_header_release(skb);
	__skb_queue_tail(&sk->write_queue, skb);
	sk->write_queued += static_cast<int>(skb->true_size);
	sk_mem_charge(sk, static_cast<int>(skb->true_size));
	tp->queue_end_seq = tcb->end_seq;
	tp->unacked_segs += tcp_skb_pcount(skb);
}

int tcp_syn_data_send(sock *sk, skbuff *syn)
{
	tcp_socket *tp = tcp_sk(sk);
	tcp_fastopen_request *fo = tp->fastopen_request;
	int syn_loss = 0, space, err = 0;
	unsigned long last_syn_loss = 0;
	u16 peer_mss = 0;
	skbuff *syn_data;

	tp->rx_opt.peer_mss_limit = tp->adv_mss;
	tcp_metrics_fastopen_get(sk, &peer_mss, &fo->cookie, &syn_loss, &last_syn_loss);
	if (peer_mss)
		tp->rx_opt.peer_mss_limit = peer_mss;

	// Two lost data SYNs in a row: plain SYNs for a while.
	if (syn_loss > 1 && time_before(jiffies, last_syn_loss + (15000ul << syn_loss))) {
		fo->cookie.len = -1;
		goto fallback;
	}
	if (sysctl_tcp_fastopen & TFO_CLIENT_NO_COOKIE)
		fo->cookie.len = -1;
	else if (fo->cookie.len <= 0)
		goto fallback;

	if (tp->rx_opt.user_mss && tp->rx_opt.user_mss < tp->rx_opt.peer_mss_limit)
		tp->rx_opt.peer_mss_limit = tp->rx_opt.user_mss;
	space = tcp_mss_for_mtu(sk, static_cast<int>(inet_csk(sk)->pmtu_cookie)) - MAX_TCP_OPTION_SPACE;
	space = min_of<int>(space, static_cast<int>(fo->size));
	space = min_of(space, TCP_SYN_DATA_MAX);
	if (space <= 0)
		goto fallback;
	syn_data = tcp_stream_alloc_buffer(sk, space, sk->alloc_flags);
	if (!syn_data)
		goto fallback;
	syn_data->checksum_state = CHECKSUM_PARTIAL;
	memcpy(syn_data->control_block, syn->control_block, sizeof(syn->control_block));
	{
		int copied = static_cast<int>(copy_from_iter(skb_put(syn_data, static_cast<unsigned int>(space)),
							     static_cast<size_t>(space), &fo->data->iter));
		if (copied <= 0) {
			kfree_skb(syn_data);
			goto fallback;
		}
		if (copied != space) {
			skb_trim(syn_data, static_cast<unsigned int>(copied));
			space = copied;
		}
	}
	// Everything went: the request no longer points at the message.
	if (static_cast<size_t>(space) == fo->size)
		fo->data = nullptr;
	fo->copied = space;

	tcp_connect_queue_buffer(sk, syn_data);
	err = tcp_transmit_segment(sk, syn_data, 1, sk->alloc_flags);
	syn->timestamp = syn_data->timestamp;
	// The queued buffer is plain data from now on; the SYN before it
	// keeps the first sequence number.
	tcp_skb_cb(syn_data)->seq++;
	tcp_skb_cb(syn_data)->tcp_flags = TCPHDR_ACK | TCPHDR_PSH;
	if (!err)
		tp->syn_had_data = fo->copied > 0;
	goto done;

fallback:
	if (fo->cookie.len > 0)
		fo->cookie.len = 0;
	err = tcp_transmit_segment(sk, syn, 1, sk->alloc_flags);
	if (err)
		tp->syn_had_fastopen = 0;
done:
	// Retransmitted SYNs carry no Fast Open option.
	fo->cookie.len = -1;
	return err;
}

int tcp_connect(sock *sk)
{
	tcp_socket *tp = tcp_sk(sk);
	inet_conn_sock *icsk = inet_csk(sk);

	tcp_connect_prepare(sk);
	if (tp->repair) {
		tcp_connect_complete(sk, nullptr);
		return 0;
	}

	skbuff *buff = tcp_stream_alloc_buffer(sk, 0, sk->alloc_flags);
	if (!buff)
		return -ENOBUFS;
	tcp_control_segment_init(buff, tp->queue_end_seq++, TCPHDR_SYN);
	tp->first_retrans_time = static_cast<u32>(jiffies);
	tcp_connect_queue_buffer(sk, buff);
	tcp_ecn_send_syn(sk, buff);

	int err = tp->fastopen_request ? tcp_syn_data_send(sk, buff) : tcp_transmit_segment(sk, buff, 1, sk->alloc_flags);
	if (err == -ECONNREFUSED)
		return err;
	// Any other failure is the retransmission timer's to repair.
	tp->snd_nxt = tp->queue_end_seq;
	tp->last_push_seq = tp->queue_end_seq;
	snmp_inc_stats(tcp_mib(sk), TCP_MIB_ACTIVEOPENS);
	tcp_xmit_timer_arm(sk, ICSK_TIME_RETRANS, icsk->rto);
	return 0;
}

unsigned int tcp_route_adv_mss(const sock *sk, const dst_cache_entry *dst)
{
	const tcp_socket *tp = tcp_sk(sk);
	unsigned int mss = route_advertised_mss(dst);
	if (tp->rx_opt.user_mss && tp->rx_opt.user_mss < mss)
		mss = tp->rx_opt.user_mss;
	return mss;
}

skbuff *tcp_make_synack(const sock *sk, dst_cache_entry *dst, request_sock *req, tcp_fastopen_cookie_data *foc,
			    unsigned int mss)
{
	inet_request_sock *ireq = inet_rsk(req);
	sock *listener = const_cast<sock *>(sk);

	skbuff *skb = sock_wmalloc(listener, MAX_TCP_HEADER, 1, GFP_ATOMIC);
	if (!skb) {
		dst_release(dst);
		return nullptr;
	}
	skb_reserve(skb, MAX_TCP_HEADER);
	skb_dst_set(skb, dst);

	// The send tick is all the SYN-ACK keeps of its send time (its TSval;
	// the buffer's stamp is cleared below): no microsecond clock read.
	u32 send_tick = ireq->cookie_ts ? cookie_timestamp_encode(req) : static_cast<u32>(jiffies);

	tcp_output_options opts = {};
	unsigned int remaining = MAX_TCP_OPTION_SPACE - 4;
	opts.mss = static_cast<u16>(mss);
	if (ireq->wscale_ok) {
		opts.ws = ireq->rcv_wscale;
		opts.options |= OPTION_WSCALE;
		remaining -= 4;
	}
	if (ireq->tstamp_ok) {
		opts.options |= OPTION_TS;
		opts.tsval = send_tick;
		opts.tsecr = ireq->ts_recent;
		remaining -= 12;
	}
	if (ireq->sack_ok) {
		opts.options |= OPTION_SACK_ADVERTISE;
		if (!ireq->tstamp_ok)
			remaining -= 4;  // else it rides in the timestamps' word
	}
	if (foc && foc->len >= 0) {
		unsigned int need = static_cast<unsigned int>(foc->len) + (foc->exp ? 4 : 2);
		need = (need + 3) & ~3u;
		if (remaining >= need) {
			opts.options |= OPTION_FAST_OPEN_COOKIE;
			opts.fastopen_cookie = foc;
			remaining -= need;
		}
	}
	unsigned int header_len = sizeof(tcp_header) + MAX_TCP_OPTION_SPACE - remaining;

	skb_push(skb, header_len);
	skb_reset_transport_header(skb);
	tcp_header *th = tcp_hdr(skb);
	u8 flags = TCPHDR_SYN | TCPHDR_ACK;
	if (ireq->ecn_ok) {
		flags |= TCPHDR_ECE;
		if (ca_needs_ecn(sk))
			set_ect0(listener);
	}
	tcp_control_segment_init(skb, tcp_rsk(req)->snt_isn, flags);
	// Every byte of the header is written once: the reserved bits, the
	// checksum and the urgent pointer are zero.
	th->source = host_to_net16(req->local_port);
	th->dest = req->dest_port;
	th->seq = host_to_net32(tcp_skb_cb(skb)->seq);
	th->ack_seq = host_to_net32(tcp_rsk(req)->rcv_nxt);
	reinterpret_cast<u8 *>(th)[12] = static_cast<u8>((header_len / 4) << 4);
	th->flags = flags;
	// Never scaled: the peer learns our scale from this very segment.
	th->window = host_to_net16(static_cast<u16>(min_of<u32>(ireq->rcv_wnd, 65535)));
	th->check = 0;
	th->urg_ptr = 0;
	// A SYN-ACK carries the MSS: the writer of every option, directly.
	tcp_write_options_all(reinterpret_cast<u8 *>(th + 1), nullptr, &opts);

	// SYN-ACKs are built with bottom halves off (the receive softirq, the
	// owner's backlog drain or the request timer), where the counter's
	// other writers cannot come between.
	snmp_inc_stats_bh(tcp_mib(sk), TCP_MIB_OUTSEGS);
	skb->timestamp = 0;
	return skb;
}

// A request's SYN-ACK again, from its listener: the family's send builds
// and routes it; a sent one counts as a retransmitted segment.
int tcp_rtx_synack(const sock *sk, request_sock *req)
{
	ipv4_flow_key fl;
	int err = tcp_rsk(req)->af_specific->send_synack(sk, nullptr, &fl, req, 0, nullptr);
	if (!err) {
		tcp_mib_inc(sk, TCP_MIB_RETRANSSEGS);
		tcp_ext_inc(sk, TCP_EXT_SYNRETRANS);
	}
	return err;
}

int tcp_synack_resend(sock *sk)
{
	tcp_socket *tp = tcp_sk(sk);
	skbuff *skb = tcp_write_queue_head(sk);
	if (!skb || !(tcp_skb_cb(skb)->tcp_flags & TCPHDR_SYN))
		return -EFAULT;
	if (!(tcp_skb_cb(skb)->tcp_flags & TCPHDR_ACK)) {
		if (skb_cloned(skb)) {
			// Another holder shares the data: change a private copy.
			skbuff *nskb = skb_copy(skb, GFP_ATOMIC);
			if (!nskb)
				return -ENOMEM;
			__skb_unlink(skb, &sk->write_queue);
			__skb_queue_head(&sk->write_queue, nskb);
			sk_mem_uncharge(sk, static_cast<int>(skb->true_size));
			sk->write_queued -= static_cast<int>(skb->true_size);
			sk_mem_charge(sk, static_cast<int>(nskb->true_size));
			sk->write_queued += static_cast<int>(nskb->true_size);
			if (sk->unsent_head == skb)
				sk->unsent_head = nskb;
			kfree_skb(skb);
			skb = nskb;
		}
		tcp_skb_control *tcb = tcp_skb_cb(skb);
		tcb->tcp_flags |= TCPHDR_ACK;
		tcb->tcp_flags &= static_cast<u8>(~TCPHDR_CWR);
		if (!(tp->ecn_state & TCP_ECN_OK))
			tcb->tcp_flags &= static_cast<u8>(~TCPHDR_ECE);
		else if (ca_needs_ecn(sk))
			set_ect0(sk);
	}
	return tcp_transmit_segment(sk, skb, 1, GFP_ATOMIC);
}

}  // namespace quarn
