// A SYN at a listener: the LISTEN step of the state machine, the queue
// limits and the SYN-flood policy, the request with the SYN's options,
// its initial sequence number, ECN, its receive window, the SYN-ACK and
// the 1-second timer. Runs in softirq context with the listener held (or
// in the listener's owner while it drains its backlog).
#include "jiffies.h"
#include "net/dst.h"
#include "net/inet_sock.h"
#include "net/ipv4_sysctl.h"
#include "net/netns_ipv4.h"
#include "net/route.h"
#include "net/tcp.h"
#include "net_namespace.h"
#include "slab.h"
#include "string.h"

namespace quarn {

int tcp_rcv_listen_state(sock *sk, skbuff *skb, const tcp_header *th)
{
	if (th->flags & TCPHDR_ACK)
		return 1;
	if (th->flags & TCPHDR_RST)
		goto discard;
	if (th->flags & TCPHDR_SYN) {
		if (th->flags & TCPHDR_FIN)
			goto discard;
		if (inet_csk(sk)->af_ops->conn_request(sk, skb) < 0)
			return 1;
		kfree_skb(skb);
		return 0;
	}
discard:
	kfree_skb(skb);
	return 0;
}

// The common record is set here, field by field, but for the flow's
// addresses, ports and bound interface. Those and what follows the record
// (the protocol's part) are its creator's to fill, every field: a SYN's
// request (tcp_conn_request with the family's init_req) and a cookie
// ACK's (cookie_v4_accept_ack) each write all of theirs, so no byte of a
// request is cleared and then written again.
request_sock *inet_reqsk_alloc(const request_sock_ops *ops, sock *sk_listener)
{
	auto *req = static_cast<request_sock *>(kmem_cache_alloc(ops->slab, GFP_ATOMIC));
	if (!req)
		return nullptr;
	req->hash = 0;
	req->family = sk_listener->family;
	req->state = TCP_NEW_SYN_RECV;
	req->reuse = 0;
	req->reuse_port = 0;
	req->v6_only = 0;
	req->bind_link = {};
	req->cur_proto = sk_listener->cur_proto;
	req->cookie = 0;
	req->hash_link = {};
	req->tx_queue_hint = 0;
	atomic_set(&req->ref_count, 0);
	req->next = nullptr;
	sock_hold(sk_listener);
	req->listener = sk_listener;
	req->timer = {};
	req->req_ops = ops;
	req->child = nullptr;
	req->fastopen_counted = false;
	return req;
}

namespace {

u32 route_metric(const dst_cache_entry *dst, unsigned int metric)
{
	return dst && dst->metrics ? dst_metrics_ptr(dst)[metric - 1] : 0;
}

// A request never hashed (its count is 0): the destructor, the listener's
// reference and the memory go at once.
void free_request(request_sock *req)
{
	if (req->req_ops->destructor)
		req->req_ops->destructor(req);
	if (req->listener)
		sock_put(req->listener);
	kmem_cache_free(req->req_ops->slab, req);
}

// Whether the request may use ECN: the SYN asked with ECE and CWR.
void ecn_create_request(request_sock *req, const skbuff *skb, const sock *listener, const dst_cache_entry *dst)
{
	const tcp_header *th = tcp_hdr(skb);
	if (!(th->flags & TCPHDR_ECE) || !(th->flags & TCPHDR_CWR))
		return;
	bool ect = (ip_hdr(skb)->tos & 3) != 0;
	bool ecn_ok = init_net.ipv4.sysctl_tcp_ecn || (route_metric(dst, fib_metric_features) & 1);
	const tcp_congestion_control_ops *ca = inet_csk(listener)->ca_ops;
	bool ca_needs = ca && (ca->flags & TCP_CONG_NEEDS_ECN);
	if ((!ect && ecn_ok) || ca_needs)
		inet_rsk(req)->ecn_ok = 1;
}

}  // namespace

void tcp_openreq_init_rwin(request_sock *req, const sock *sk, const dst_cache_entry *dst)
{
	inet_request_sock *ireq = inet_rsk(req);
	const tcp_socket *tp = tcp_sk(sk);
	u32 mss = tcp_route_adv_mss(sk, dst);
	ireq->adv_mss = static_cast<u16>(mss);
	u32 window_clamp = tp->window_clamp ? tp->window_clamp : route_metric(dst, fib_metric_window);
	ireq->window_clamp = window_clamp;
	int space = tcp_win_from_space(sk->rcv_limit, sysctl_tcp_adv_win_scale);
	if ((sk->user_set & SOCK_RCVBUF_LOCK) && (ireq->window_clamp > static_cast<u32>(space) || !ireq->window_clamp))
		ireq->window_clamp = static_cast<u32>(space);
	u8 rcv_wscale = 0;
	u32 rcv_wnd = ireq->rcv_wnd;
	tcp_select_initial_window(space, mss - (ireq->tstamp_ok ? 12 : 0), &rcv_wnd, &ireq->window_clamp,
				  ireq->wscale_ok, &rcv_wscale, route_metric(dst, fib_metric_initrwnd));
	ireq->rcv_wnd = rcv_wnd;
	ireq->rcv_wscale = rcv_wscale & 0xf;
}

int tcp_conn_request(request_sock_ops *rsk_ops, const tcp_request_af_ops *af_ops, sock *sk, skbuff *skb)
{
	tcp_skb_control *cb = tcp_skb_cb(skb);
	u32 isn = cb->tso_segs;  // the ISN a time-wait sock chose, else 0
	bool want_cookie = false;
	dst_cache_entry *dst = nullptr;
	ipv4_flow_key fl;
	tcp_received_options tmp_opt;
	tcp_fastopen_cookie_data foc;
	foc.len = -1;
	foc.exp = false;
	request_sock *req;
	inet_request_sock *ireq;
	tcp_request_sock *treq;
	bool fastopen = false;

	if ((sysctl_tcp_syncookies == 2 || inet_csk_reqsk_queue_is_full(sk)) && !isn) {
		want_cookie = tcp_syn_flood_action(sk, net_to_host16(tcp_hdr(skb)->dest), rsk_ops->slab_name);
		if (!want_cookie)
			goto drop;
	}
	// The accept queue is full and young requests would only add to it.
	if (sk_acceptq_is_full(sk) && inet_csk_reqsk_queue_young(sk) > 1) {
		tcp_ext_inc(sk, TCP_EXT_LISTENOVERFLOWS);
		goto drop;
	}

	req = inet_reqsk_alloc(rsk_ops, sk);
	if (!req)
		goto drop;
	ireq = inet_rsk(req);
	treq = tcp_rsk(req);
	treq->af_specific = af_ops;

	__builtin_memset(&tmp_opt, 0, sizeof(tmp_opt));  // stores, not a call
	tmp_opt.peer_mss_limit = af_ops->mss_clamp;
	tmp_opt.user_mss = tcp_sk(sk)->rx_opt.user_mss;
	tcp_parse_options(skb, &tmp_opt, 0, want_cookie ? nullptr : &foc);
	// SACK and scaling ride in the cookie's timestamp: without one they go;
	// the MSS rides in the cookie itself and stays.
	if (want_cookie && !tmp_opt.ts_seen)
		tcp_clear_negotiated_options(&tmp_opt);
	tmp_opt.ts_enabled = tmp_opt.ts_seen;

	// Every field of the request's protocol part is written here or by
	// init_req and tcp_openreq_init_rwin below (inet_reqsk_alloc leaves
	// it to its creator).
	ireq->mss = tmp_opt.peer_mss_limit;
	ireq->num_retrans = 0;
	ireq->num_timeout = 0;
	ireq->rcv_wnd = 0;  // chosen below
	ireq->cookie_ts = 0;
	treq->rcv_isn = cb->seq;
	treq->rcv_nxt = cb->seq + 1;
	treq->snt_synack = static_cast<u32>(jiffies);
	treq->last_oow_ack_time = 0;
	ireq->ts_recent = tmp_opt.ts_enabled ? tmp_opt.peer_tsval : 0;
	ireq->tstamp_ok = tmp_opt.ts_enabled;
	ireq->sack_ok = tmp_opt.sack_mode ? 1 : 0;
	ireq->wscale_ok = tmp_opt.wscale_enabled;
	ireq->snd_wscale = tmp_opt.snd_wscale;
	ireq->acked = 0;
	ireq->ecn_ok = 0;
	req->dest_port = tcp_hdr(skb)->source;
	req->local_port = net_to_host16(tcp_hdr(skb)->dest);
	ireq->ir_mark = sk->mark ? sk->mark : (init_net.ipv4.sysctl_tcp_fwmark_accept ? skb->mark : 0);
	req->bound_ifindex = sk->bound_ifindex;
	af_ops->init_req(req, sk, skb);

	if (!want_cookie && !isn) {
		if (sysctl_tcp_tw_recycle) {
			bool strict;
			dst = af_ops->route_req(sk, &fl, req, &strict);
			if (dst && strict && !tcp_peer_is_proven(req, dst, true, tmp_opt.ts_seen))
				goto drop_and_release;
		} else if (!sysctl_tcp_syncookies &&
			   sysctl_tcp_max_syn_backlog - inet_csk_reqsk_queue_len(sk) < (sysctl_tcp_max_syn_backlog >> 2)) {
			// Without cookies the last quarter of the backlog is kept free.
			goto drop_and_free;
		}
		isn = af_ops->init_seq(skb);
	}
	if (!dst) {
		dst = af_ops->route_req(sk, &fl, req, nullptr);
		if (!dst)
			goto drop_and_free;
	}
	ecn_create_request(req, skb, sk, dst);

	if (want_cookie) {
		u16 mss = ireq->mss;
		isn = af_ops->cookie_init_seq(sk, skb, &mss);
		ireq->mss = mss;
		ireq->cookie_ts = tmp_opt.ts_enabled;
		if (!tmp_opt.ts_enabled)
			ireq->ecn_ok = 0;
	}
	treq->snt_isn = isn;
	tcp_openreq_init_rwin(req, sk, dst);

	if (!want_cookie)
		fastopen = tcp_try_fastopen(sk, skb, req, &foc, dst);
	{
		int err = af_ops->send_synack(sk, dst, &fl, req, skb->queue_index, &foc);
		dst = nullptr;  // consumed by the SYN-ACK
		if (fastopen)
			return 0;  // the child holds the request now
		if (err || want_cookie) {
			// A cookie's SYN-ACK leaves no state behind.
			free_request(req);
			return 0;
		}
	}
	af_ops->queue_hash_add(sk, req, TCP_TIMEOUT_INIT);
	return 0;

drop_and_release:
	dst_release(dst);
drop_and_free:
	free_request(req);
drop:
	tcp_ext_inc(sk, TCP_EXT_LISTENDROPS);
	return 0;
}

}  // namespace quarn
