// TCP's mini socks: what a segment for a TIME-WAIT or FIN-WAIT-2 pair
// does, how a closing sock becomes a time-wait sock, when a time-wait
// pair gives way to a new connection, how a segment for a pending request
// is judged and turns the request into a full child, and the child's TCP
// state as the request leaves it.
// Runs in the network-receive softirq, or under the listener's or the
// child's ownership in backlog processing.
#include "interrupt.h"
#include "jiffies.h"
#include "module.h"
#include "net/dst.h"
#include "net/inet_sock.h"
#include "net/inet_timewait_sock.h"
#include "net/ip_fib.h"
#include "net/ipv4_sysctl.h"
#include "net/tcp.h"
#include "timekeeping.h"

namespace quarn {

// Events the mini socks count (read by nothing yet).
struct tcp_minisock_counters {
	u32 timewait_overflow;
	u32 ack_skipped_finwait2;
	u32 ack_skipped_timewait;
	u32 ack_skipped_synrecv;
	u32 paws_estab_rejected;
	u32 defer_accept_drops;
	u32 embryonic_resets;
};
tcp_minisock_counters tcp_minisock_stats;

namespace {

inline s32 seconds_now() { return static_cast<s32>(get_seconds()); }

// An out-of-window segment is answered with an ACK unless such ACKs are
// being rate-limited (then it is only released).
tcp_tw_status timewait_oow_ack(tw_sock *tw, const skbuff *skb, u32 *skipped)
{
	if (tcp_invalid_ack_limited(skb, &tw->tw_last_oow_ack_time)) {
		(*skipped)++;
		inet_twsk_put(tw);
		return TCP_TW_SUCCESS;
	}
	return TCP_TW_ACK;
}

// The child's backlog on this path has no limit and no byte accounting.
void child_backlog_append(sock *child, skbuff *skb)
{
	skb_dst_force(skb);
	if (!child->backlog.tail)
		child->backlog.head = skb;
	else
		child->backlog.tail->next = skb;
	child->backlog.tail = skb;
	skb->next = nullptr;
}

}  // namespace

bool tcp_mini_paws_reject(u32 ts_recent, s32 ts_recent_stamp, u32 tsval, bool rst, s32 now)
{
	if (static_cast<s32>(ts_recent - tsval) <= 0 || !ts_recent)
		return false;
	if (now >= ts_recent_stamp + TCP_PAWS_24DAYS)
		return false;
	// A reset may come from a peer that rebooted: its old clock is
	// believed again once a maximum segment life has passed.
	if (rst && now >= ts_recent_stamp + TCP_PAWS_MSL)
		return false;
	return true;
}

// ---- Time-wait --------------------------------------------------------------------------------------

tcp_tw_status tcp_timewait_state_process(tw_sock *tw, skbuff *skb, const tcp_header *th)
{
	tcp_skb_control *cb = tcp_skb_cb(skb);
	tcp_received_options opt = {};
	bool paws_reject = false;
	const u8 flags = th->flags;

	if (th->doff > 5 && tw->tw_ts_recent_stamp) {
		tcp_parse_options(skb, &opt, 0, nullptr);
		if (opt.ts_seen) {
			if (opt.peer_tsecr)
				opt.peer_tsecr -= tw->tw_ts_offset;
			paws_reject = tcp_mini_paws_reject(tw->tw_ts_recent, tw->tw_ts_recent_stamp, opt.peer_tsval,
							   flags & TCPHDR_RST, seconds_now());
		}
	}

	if (tw->substate == TCP_FIN_WAIT2) {
		if (paws_reject ||
		    !tcp_in_window(cb->seq, cb->end_seq, tw->tw_rcv_nxt, tw->tw_rcv_nxt + tw->tw_rcv_wnd))
			return timewait_oow_ack(tw, skb, &tcp_minisock_stats.ack_skipped_finwait2);
		if (flags & TCPHDR_RST)
			goto kill;
		if ((flags & TCPHDR_SYN) && !before(cb->seq, tw->tw_rcv_nxt))
			goto kill_with_rst;
		if (!(flags & TCPHDR_ACK) || !after(cb->end_seq, tw->tw_rcv_nxt) || cb->end_seq == cb->seq) {
			inet_twsk_put(tw);
			return TCP_TW_SUCCESS;
		}
		// Only the peer's FIN may follow our close; data answers with a reset.
		if (!(flags & TCPHDR_FIN) || cb->end_seq != tw->tw_rcv_nxt + 1)
			goto kill_with_rst;

		tw->substate = TCP_TIME_WAIT;
		tw->tw_rcv_nxt = cb->end_seq;
		if (opt.ts_seen) {
			tw->tw_ts_recent_stamp = seconds_now();
			tw->tw_ts_recent = opt.peer_tsval;
		}
		if (*tw->death_row->tw_recycle && tw->tw_ts_recent_stamp &&
		    tcp_metrics_tw_ts_remember(tw))
			inet_twsk_schedule(tw, static_cast<unsigned long>(tw->timeout));
		else
			inet_twsk_schedule(tw, TCP_TIMEWAIT_LEN);
		return TCP_TW_ACK;
	}

	// TIME-WAIT proper.
	if (!paws_reject && cb->seq == tw->tw_rcv_nxt && (cb->seq == cb->end_seq || (flags & TCPHDR_RST))) {
		if ((flags & TCPHDR_RST) && !sysctl_tcp_rfc1337)
			goto kill;
		inet_twsk_schedule(tw, TCP_TIMEWAIT_LEN);
		if (opt.ts_seen) {
			tw->tw_ts_recent = opt.peer_tsval;
			tw->tw_ts_recent_stamp = seconds_now();
		}
		inet_twsk_put(tw);
		return TCP_TW_SUCCESS;
	}

	// A new connection on the pair: its sequence space must lie beyond
	// the old one, or its clock must have moved on.
	if ((flags & (TCPHDR_SYN | TCPHDR_RST | TCPHDR_ACK)) == TCPHDR_SYN && !paws_reject &&
	    (after(cb->seq, tw->tw_rcv_nxt) || (opt.ts_seen && static_cast<s32>(tw->tw_ts_recent - opt.peer_tsval) < 0))) {
		u32 isn = tw->tw_snd_nxt + 65535 + 2;
		if (!isn)
			isn++;
		cb->tso_segs = isn;
		return TCP_TW_SYN;
	}

	if (paws_reject)
		tcp_minisock_stats.paws_estab_rejected++;
	if (!(flags & TCPHDR_RST)) {
		if (paws_reject || (flags & TCPHDR_ACK))
			inet_twsk_schedule(tw, TCP_TIMEWAIT_LEN);
		return timewait_oow_ack(tw, skb, &tcp_minisock_stats.ack_skipped_timewait);
	}
	inet_twsk_put(tw);
	return TCP_TW_SUCCESS;

kill:
	inet_twsk_deschedule(tw);
	inet_twsk_put(tw);
	return TCP_TW_SUCCESS;

kill_with_rst:
	inet_twsk_deschedule(tw);
	inet_twsk_put(tw);
	return TCP_TW_RST;
}

void tcp_enter_time_wait(sock *sk, int state, int timeo)
{
	tcp_socket *tp = tcp_sk(sk);
	const inet_conn_sock *icsk = inet_csk(sk);
	inet_timewait_death_row *dr = &tcp_death_row;
	bool recycle_ok = false;

	if (*dr->tw_recycle && tp->rx_opt.ts_recent_time)
		recycle_ok = tcp_metrics_ts_remember(sk);

	if (tw_sock *tw = inet_twsk_alloc(sk, dr, state)) {
		const int rto = static_cast<int>((icsk->rto << 2) - (icsk->rto >> 1));
		s32 window = static_cast<s32>(tp->adv_window_seq + tp->rcv_wnd - tp->rcv_nxt);

		tw->rcv_wscale = tp->rx_opt.rcv_wscale;
		tw->tw_rcv_nxt = tp->rcv_nxt;
		tw->tw_snd_nxt = tp->snd_nxt;
		tw->tw_rcv_wnd = window > 0 ? static_cast<u32>(window) : 0;
		tw->tw_ts_recent = tp->rx_opt.ts_recent;
		tw->tw_ts_recent_stamp = tp->rx_opt.ts_recent_time;
		tw->tw_ts_offset = tp->timestamp_offset;
		tw->tw_last_oow_ack_time = 0;

		local_bh_disable();
		__inet_twsk_hashdance(tw, sk, static_cast<inet_hashinfo *>(sk->cur_proto->hash_tables));
		if (timeo < rto)
			timeo = rto;
		if (recycle_ok) {
			tw->timeout = rto;
		} else {
			tw->timeout = TCP_TIMEWAIT_LEN;
			if (state == TCP_TIME_WAIT)
				timeo = TCP_TIMEWAIT_LEN;
		}
		inet_twsk_schedule(tw, static_cast<unsigned long>(timeo));
		inet_twsk_put(tw);
		local_bh_enable();
	} else if (state == TCP_FIN_WAIT2) {
		// No time-wait sock for a pair whose peer has not closed: the
		// orphan stays as it is for its FIN-WAIT-2 time, on its keepalive
		// timer, and goes on answering its peer. Closed at once, it would
		// reset the peer's next duplicate ACK (a slow peer's answer to a
		// FIN we resent), and the peer's reader could lose what it had
		// been sent and not yet read.
		tcp_minisock_stats.timewait_overflow++;
		inet_csk_reset_keepalive_timer(sk, static_cast<unsigned long>(timeo));
		return;
	} else {
		// No time-wait sock: the pair is closed at once.
		tcp_minisock_stats.timewait_overflow++;
	}
	tcp_metrics_save(sk);
	tcp_done(sk);
}

void tcp_twsk_destructor(tw_sock *) {}

// A connection in TIME-WAIT gives way to a new one of the same addresses
// and ports only when it kept the peer's timestamp, so that the peer can
// tell the new segments from old duplicates (PAWS). A port search of
// connect (twp given) takes it over only with tcp_tw_reuse and once that
// stamp is more than a second old. The new connection starts past every
// sequence number the old one may still have in flight.
int tcp_twsk_unique(sock *sk, sock *sktw, sock **twp)
{
	const tw_sock *tw = inet_twsk(sktw);
	if (!tw->tw_ts_recent_stamp)
		return 0;
	if (twp && (!sysctl_tcp_tw_reuse || seconds_now() - tw->tw_ts_recent_stamp <= 1))
		return 0;
	tcp_socket *tp = tcp_sk(sk);
	tp->queue_end_seq = tw->tw_snd_nxt + 65535 + 2;
	if (!tp->queue_end_seq)
		tp->queue_end_seq = 1;
	tp->rx_opt.ts_recent = tw->tw_ts_recent;
	tp->rx_opt.ts_recent_time = tw->tw_ts_recent_stamp;
	sock_hold(sktw);
	return 1;
}

// ---- Pending requests ------------------------------------------------------------------------------

sock *tcp_check_req(sock *sk, skbuff *skb, request_sock *req, bool fastopen)
{
	const tcp_header *th = tcp_hdr(skb);
	tcp_skb_control *cb = tcp_skb_cb(skb);
	tcp_request_sock *treq = tcp_rsk(req);
	inet_request_sock *ireq = inet_rsk(req);
	tcp_received_options opt = {};
	bool paws_reject = false;
	u8 flags = th->flags & (TCPHDR_RST | TCPHDR_SYN | TCPHDR_ACK);
	sock *child;

	if (th->doff > 5) {
		tcp_parse_options(skb, &opt, 0, nullptr);
		if (opt.ts_seen) {
			// The request's stamp is not kept: it is about 2^timeouts
			// seconds old, the SYN-ACK's age (from 2^30 s on, far past
			// the 24 days after which a stamp is never believed).
			s32 now = seconds_now();
			s32 stamp = now - static_cast<s32>(tcp_doubled_timeout(1, ireq->num_timeout, 1u << 30));
			paws_reject =
				tcp_mini_paws_reject(ireq->ts_recent, stamp, opt.peer_tsval, flags & TCPHDR_RST, now);
		}
	}

	// The peer did not see our SYN-ACK: send it again.
	if (cb->seq == treq->rcv_isn && flags == TCPHDR_SYN && !paws_reject) {
		if (tcp_invalid_ack_limited(skb, &treq->last_oow_ack_time)) {
			tcp_minisock_stats.ack_skipped_synrecv++;
		} else if (!inet_rtx_syn_ack(sk, req)) {
			u32 expires = tcp_synack_timeout(ireq->num_timeout);
			if (fastopen)
				req->timer.expires = jiffies + expires;
			else
				mod_timer_pending(&req->timer, jiffies + expires);
		}
		return nullptr;
	}

	if ((flags & TCPHDR_ACK) && !fastopen && cb->ack_seq != treq->snt_isn + 1)
		return sk;

	if (paws_reject || !tcp_in_window(cb->seq, cb->end_seq, treq->rcv_nxt, treq->rcv_nxt + ireq->rcv_wnd)) {
		if (!(flags & TCPHDR_RST) && req->req_ops->send_ack)
			req->req_ops->send_ack(sk, skb, req);
		if (paws_reject)
			tcp_minisock_stats.paws_estab_rejected++;
		return nullptr;
	}

	if (opt.ts_seen && !after(cb->seq, treq->rcv_nxt))
		ireq->ts_recent = opt.peer_tsval;

	// The SYN itself lies before the window.
	if (cb->seq == treq->rcv_isn)
		flags &= static_cast<u8>(~TCPHDR_SYN);

	if (flags & (TCPHDR_RST | TCPHDR_SYN)) {
		snmp_inc_stats(ipv4_mib_of(sock_net(sk))->tcp, TCP_MIB_ATTEMPTFAILS);
		goto embryonic_reset;
	}
	if (!(flags & TCPHDR_ACK))
		return nullptr;
	if (fastopen)
		return sk;

	if (ireq->num_timeout < inet_csk(sk)->accept_queue.accept_defer && cb->end_seq == treq->rcv_isn + 1) {
		ireq->acked = 1;
		tcp_minisock_stats.defer_accept_drops++;
		return nullptr;
	}

	child = inet_csk(sk)->af_ops->syn_recv_sock(sk, skb, req, nullptr);
	if (!child) {
		if (!sysctl_tcp_abort_on_overflow) {
			// The SYN-ACK timer tries again.
			ireq->acked = 1;
			return nullptr;
		}
		goto embryonic_reset;
	}
	inet_csk_reqsk_queue_drop(sk, req);
	inet_csk_reqsk_queue_add(sk, req, child);
	return child;

embryonic_reset:
	if (!(flags & TCPHDR_RST)) {
		if (req->req_ops->send_reset)
			req->req_ops->send_reset(sk, skb);
	} else if (fastopen) {
		reqsk_fastopen_detach(&inet_csk(req->listener)->accept_queue, &tcp_sk(sk)->fastopen_request_sock, req,
				      true);
		tcp_reset_received(sk);
	}
	if (!fastopen) {
		inet_csk_reqsk_queue_drop(sk, req);
		tcp_minisock_stats.embryonic_resets++;
	}
	return nullptr;
}

// A child comes here with one reference to drop: the second of the two
// it was made with (the first is the accept queue's, handed to the socket
// that accepts it and dropped by its close, or by the listener's stop), or
// for a child found again through the connection table (a later segment
// of the listener's backlog) the lookup's. Each armed timer of the child
// holds one of its own; the connection table holds none, the child leaves
// it (CLOSE) before its last goes. Runs with bottom halves masked (the
// receive softirq, or the listener's backlog run by its owner).
int tcp_child_process(sock *parent, sock *child, skbuff *skb)
{
	int ret = 0;
	int state = child->state;

	if (!sock_owned_by_user(child)) {
		ret = tcp_rcv_state_process(child, skb, tcp_hdr(skb), skb->len);
		// The handshake is complete: wake the listener's accept.
		if (state == TCP_SYN_RECV && child->state != state && parent->on_data_ready)
			parent->on_data_ready(parent);
	} else {
		child_backlog_append(child, skb);
	}
	sock_put(child);
	return ret;
}

sock *tcp_create_openreq_child(const sock *sk, request_sock *req, const skbuff *skb)
{
	sock *newsk = inet_csk_clone_lock(sk, req, GFP_ATOMIC);
	if (!newsk)
		return nullptr;
	const inet_request_sock *ireq = inet_rsk(req);
	const tcp_request_sock *treq = tcp_rsk(req);
	tcp_socket *newtp = tcp_sk(newsk);
	inet_conn_sock *newicsk = inet_csk(newsk);

	newtp->fast_path_word = 0;
	newtp->rcv_nxt = treq->rcv_isn + 1;
	newtp->adv_window_seq = newtp->rcv_nxt;
	newtp->read_seq = newtp->rcv_nxt;
	newtp->snd_una = newtp->snd_nxt = newtp->small_end_seq = newtp->snd_up = treq->snt_isn + 1;
	newtp->prequeue.next = newtp->prequeue.prev = reinterpret_cast<skbuff *>(&newtp->prequeue);
	newtp->prequeue.qlen = 0;
	newtp->prequeue_reader = nullptr;
	newtp->prequeue_len = 0;
	newtp->prequeue_memory = 0;
	INIT_LIST_HEAD(&newtp->small_queue_link);
	newtp->snd_wl1 = treq->rcv_isn;

	newtp->srtt_x8_us = 0;
	newtp->rtt_mdev_x4_us = 1000000;
	newicsk->rto = TCP_TIMEOUT_INIT;
	newtp->unacked_segs = newtp->retrans_segs = newtp->sacked_segs = newtp->lost_segs = newtp->fack_segs = 0;
	newtp->ssthresh = TCP_INFINITE_SSTHRESH;
	newtp->early_retrans = sysctl_tcp_early_retrans > 0 && sysctl_tcp_early_retrans < 4 &&
			       !sysctl_tcp_thin_dupack && sysctl_tcp_reordering == 3;
	newtp->probe_high_seq = 0;
	newtp->last_send_time = treq->snt_synack;
	newtp->oow_ack_time = 0;
	newtp->retrans_total = ireq->num_retrans;
	newtp->cwnd = TCP_INIT_CWND;
	newtp->cwnd_grow_count = 0;
	tcp_init_xmit_timers(newsk);
	newtp->ooo_queue.next = newtp->ooo_queue.prev = reinterpret_cast<skbuff *>(&newtp->ooo_queue);
	newtp->ooo_queue.qlen = 0;
	newtp->queue_end_seq = newtp->last_push_seq = treq->snt_isn + 1;
	newtp->rx_opt.ts_seen = 0;
	newtp->rx_opt.dsack_pending = 0;
	newtp->rx_opt.sack_block_count = 0;
	newtp->urgent_data = 0;
	if (sock_flag(newsk, SOCK_KEEPALIVE))
		inet_csk_reset_keepalive_timer(newsk, keepalive_time_when(newtp));

	newtp->rx_opt.ts_enabled = ireq->tstamp_ok;
	newtp->rx_opt.sack_mode = 0;
	if (ireq->sack_ok) {
		newtp->rx_opt.sack_mode = TCP_SACK_SEEN;
		if (sysctl_tcp_fack)
			newtp->rx_opt.sack_mode |= TCP_FACK_ENABLED;
	}
	newtp->window_clamp = ireq->window_clamp;
	newtp->rcv_window_threshold = ireq->rcv_wnd;
	newtp->rcv_wnd = ireq->rcv_wnd;
	newtp->rx_opt.wscale_enabled = ireq->wscale_ok;
	if (ireq->wscale_ok) {
		newtp->rx_opt.snd_wscale = ireq->snd_wscale;
		newtp->rx_opt.rcv_wscale = ireq->rcv_wscale;
	} else {
		newtp->rx_opt.snd_wscale = newtp->rx_opt.rcv_wscale = 0;
		if (newtp->window_clamp > 65535)
			newtp->window_clamp = 65535;
	}
	newtp->snd_wnd = static_cast<u32>(net_to_host16(tcp_hdr(skb)->window)) << newtp->rx_opt.snd_wscale;
	newtp->max_peer_window = newtp->snd_wnd;
	if (newtp->rx_opt.ts_enabled) {
		newtp->rx_opt.ts_recent = ireq->ts_recent;
		newtp->rx_opt.ts_recent_time = seconds_now();
		newtp->header_len = sizeof(tcp_header) + 12;
	} else {
		newtp->rx_opt.ts_recent_time = 0;
		newtp->header_len = sizeof(tcp_header);
	}
	newtp->timestamp_offset = 0;
	if (skb->len >= TCP_MSS_DEFAULT + newtp->header_len)
		newicsk->ack.last_seg_size = static_cast<u16>(skb->len - newtp->header_len);
	newtp->rx_opt.peer_mss_limit = ireq->mss;
	newtp->ecn_state = ireq->ecn_ok ? TCP_ECN_OK : 0;
	newtp->fastopen_request_sock = nullptr;
	newtp->syn_data_was_acked = 0;

	snmp_inc_stats(ipv4_mib_of(sock_net(sk))->tcp, TCP_MIB_PASSIVEOPENS);
	return newsk;
}

void tcp_ca_openreq_child(sock *sk, const dst_cache_entry *dst)
{
	inet_conn_sock *icsk = inet_csk(sk);
	u32 key = dst ? dst_metrics_ptr(dst)[fib_metric_cc_algo - 1] : 0;
	bool chosen = false;

	if (key) {
		const tcp_congestion_control_ops *ca = tcp_ca_find_by_key(key);
		if (ca && try_module_get(ca->owner)) {
			icsk->ca_dst_locked = (dst_metrics_ptr(dst)[fib_metric_lock - 1] >> fib_metric_cc_algo) & 1;
			icsk->ca_ops = ca;
			chosen = true;
		}
	}
	if (!chosen && !(icsk->ca_ops && try_module_get(icsk->ca_ops->owner)))
		tcp_ca_assign(sk);

	icsk->ca_state = TCP_CA_Open;
	if (icsk->ca_ops && icsk->ca_ops->state_changed)
		icsk->ca_ops->state_changed(sk, TCP_CA_Open);
}

}  // namespace quarn
