// TCP's connection state machine: the segments of a full sock that is not
// ESTABLISHED (a listener's SYNs, the two ends of the handshake including
// crossed SYNs, the closing states), a FIN reached in sequence, a valid
// reset, and the completion of an active open.
// Everything here runs with the sock locked, in the network-receive softirq
// or in the task that releases the lock; the callbacks run under that lock.
#include "errno.h"
#include "jiffies.h"
#include "net/dst.h"
#include "net/inet_sock.h"
#include "net/ipv4_sysctl.h"
#include "net/socket.h"
#include "net/tcp.h"
#include "printk.h"
#include "skbuff.h"

namespace quarn {

namespace {

// The route metric that keeps a connection out of delayed-ACK ping-pong.
constexpr unsigned int route_metric_quickack = 15;

inline u32 tcp_now() { return static_cast<u32>(jiffies); }

// What the SYN-SENT procedure's undo forgets: the options a refused
// SYN-ACK negotiated, so that a later valid one starts clean.
void synsent_options_undo(tcp_socket *tp, u16 saved_mss_limit)
{
	tp->rx_opt.ts_enabled = 0;
	tp->rx_opt.sack_mode = 0;
	tp->rx_opt.wscale_enabled = 0;
	tp->rx_opt.snd_wscale = 0;
	tp->rx_opt.peer_mss_limit = saved_mss_limit;
}

// Whether the segment carries data past rcv_nxt (its FIN not counted).
bool carries_new_data(const tcp_socket *tp, const tcp_skb_control *cb)
{
	u32 fin = (cb->tcp_flags & TCPHDR_FIN) ? 1 : 0;
	return cb->end_seq != cb->seq && after(cb->end_seq - fin, tp->rcv_nxt);
}

bool route_wants_quickack(const sock *sk)
{
	const dst_cache_entry *dst = sk->route_cache;
	return dst && dst_metrics_ptr(dst)[route_metric_quickack - 1];
}

void state_change_notify(sock *sk)
{
	if (sk->on_state_change)
		sk->on_state_change(sk);
}

// A valid sample in microseconds sets the smoothed RTT, the RTO (never
// above 120 s) and clears the back-off.
void rtt_sample_take(sock *sk, long sample_us)
{
	tcp_srtt_update(sk, sample_us);
	tcp_set_rto(sk);
	inet_csk(sk)->backoff = 0;
}

// The active opener's side of Fast Open: what the SYN-ACK says about our
// cookie and SYN data. True when data was retransmitted.
bool fastopen_synack_process(sock *sk, skbuff *synack, tcp_fastopen_cookie_data *cookie)
{
	tcp_socket *tp = tcp_sk(sk);
	skbuff *data = tp->syn_had_data ? skb_peek(&sk->write_queue) : nullptr;
	u16 mss = tp->rx_opt.peer_mss_limit;
	bool syn_lost = false;
	u16 try_exp = 0;

	if (mss == tp->rx_opt.user_mss) {
		tcp_received_options opt = {};
		tcp_parse_options(synack, &opt, 0, nullptr);
		mss = opt.peer_mss_limit;
	}
	if (!tp->syn_had_fastopen) {
		cookie->len = -1;
	} else if (tp->retrans_total) {
		syn_lost = cookie->len <= 0 && data;
	} else if (cookie->len <= 0 && !data) {
		try_exp = tp->syn_fastopen_exp_opt ? 2 : 1;
	}
	tcp_metrics_fastopen_set(sk, mss, cookie, syn_lost, try_exp);

	if (data) {
		for (skbuff *skb = data; skb != sk->unsent_head; skb = skb->next) {
			if (reinterpret_cast<skbuff_queue_head *>(skb) == &sk->write_queue)
				break;
			if (tcp_retransmit_one(sk, skb))
				break;
		}
		tcp_rto_rearm(sk);
		return true;
	}
	tp->syn_data_was_acked = tp->syn_had_data;
	return false;
}

// SYN-SENT: 0 consumed, 1 answer with a reset, -1 go on with urgent data
// and the send check.
int rcv_synsent_state_process(sock *sk, skbuff *skb, const tcp_header *th)
{
	tcp_socket *tp = tcp_sk(sk);
	inet_conn_sock *icsk = inet_csk(sk);
	tcp_skb_control *cb = tcp_skb_cb(skb);
	tcp_fastopen_cookie_data cookie = {-1, {}, false};
	u16 saved_mss_limit = tp->rx_opt.peer_mss_limit;
	u8 flags = th->flags;

	tcp_parse_options(skb, &tp->rx_opt, 0, &cookie);
	if (tp->rx_opt.peer_tsecr)
		tp->rx_opt.peer_tsecr -= tp->timestamp_offset;

	if (flags & TCPHDR_ACK) {
		// Our SYN must be what it acknowledges, and nothing beyond it.
		if (!after(cb->ack_seq, tp->snd_una) || after(cb->ack_seq, tp->snd_nxt))
			goto reset_and_undo;
		// An echo older than our first SYN belongs to another connection.
		if (tp->rx_opt.ts_seen && tp->rx_opt.peer_tsecr &&
		    tp->rx_opt.peer_tsecr - tp->first_retrans_time > tcp_now() - tp->first_retrans_time)
			goto reset_and_undo;
		if (flags & TCPHDR_RST) {
			tcp_reset_received(sk);
			goto discard;
		}
		if (!(flags & TCPHDR_SYN))
			goto discard_and_undo;

		if ((tp->ecn_state & TCP_ECN_OK) && (!(flags & TCPHDR_ECE) || (flags & TCPHDR_CWR)))
			tp->ecn_state &= static_cast<u8>(~TCP_ECN_OK);
		tp->snd_wl1 = cb->seq;
		tcp_ack_process(sk, skb, TCP_ACK_SLOWPATH);

		tp->rcv_nxt = cb->seq + 1;
		tp->adv_window_seq = tp->rcv_nxt;
		tp->snd_wnd = net_to_host16(th->window);  // a SYN's window is never scaled
		if (!tp->rx_opt.wscale_enabled) {
			tp->rx_opt.snd_wscale = tp->rx_opt.rcv_wscale = 0;
			if (tp->window_clamp > 65535)
				tp->window_clamp = 65535;
		}
		if (tp->rx_opt.ts_seen) {
			tp->rx_opt.ts_enabled = 1;
			tp->header_len = sizeof(tcp_header) + 12;
			tp->adv_mss = static_cast<u16>(tp->adv_mss - 12);
			tcp_ts_recent_save(tp);
		} else {
			tp->header_len = sizeof(tcp_header);
		}
		if (tp->rx_opt.sack_mode && sysctl_tcp_fack)
			tp->rx_opt.sack_mode |= TCP_FACK_ENABLED;

		tcp_mtup_init(sk);
		tcp_sync_mss(sk, icsk->pmtu_cookie);
		tcp_initialize_rcv_mss(sk);
		tp->read_seq = tp->rcv_nxt;
		tcp_connect_complete(sk, skb);

		if ((tp->syn_had_fastopen || tp->syn_had_data) && fastopen_synack_process(sk, skb, &cookie))
			return -1;

		if (sk->writers_waiting || icsk->accept_queue.accept_defer || icsk->ack.pingpong) {
			// Data is about to be written: let it carry the ACK.
			icsk->ack.pending |= ICSK_ACK_SCHED;
			icsk->ack.lrcvtime = tcp_now();
			tcp_quickack_mode_enter(sk);
			icsk->ack.pending |= ICSK_ACK_TIMER;
			icsk->ack.timeout = jiffies + TCP_DELACK_MAX;
			sk_reset_timer(sk, &icsk->delack_timer, icsk->ack.timeout);
			goto discard;
		}
		tcp_send_ack(sk);
		return -1;
	}

	if (flags & TCPHDR_RST)
		goto discard_and_undo;
	if (tp->rx_opt.ts_recent_time && tp->rx_opt.ts_seen && tcp_paws_reject(&tp->rx_opt, false))
		goto discard_and_undo;

	if (flags & TCPHDR_SYN) {
		// Crossed SYNs: answer with a SYN-ACK; the SYN's data is not taken.
		tcp_set_state(sk, TCP_SYN_RECV);
		if (tp->rx_opt.ts_seen) {
			tp->rx_opt.ts_enabled = 1;
			tcp_ts_recent_save(tp);
			tp->header_len = sizeof(tcp_header) + 12;
		} else {
			tp->header_len = sizeof(tcp_header);
		}
		tp->rcv_nxt = cb->seq + 1;
		tp->read_seq = tp->rcv_nxt;
		tp->adv_window_seq = tp->rcv_nxt;
		tp->snd_wnd = net_to_host16(th->window);
		tp->snd_wl1 = cb->seq;
		tp->max_peer_window = tp->snd_wnd;
		if ((tp->ecn_state & TCP_ECN_OK) && !((flags & TCPHDR_ECE) && (flags & TCPHDR_CWR)))
			tp->ecn_state &= static_cast<u8>(~TCP_ECN_OK);
		tcp_mtup_init(sk);
		tcp_sync_mss(sk, icsk->pmtu_cookie);
		tcp_initialize_rcv_mss(sk);
		tcp_synack_resend(sk);
		goto discard;
	}

discard_and_undo:
	synsent_options_undo(tp, saved_mss_limit);
discard:
	kfree_skb(skb);
	return 0;

reset_and_undo:
	synsent_options_undo(tp, saved_mss_limit);
	return 1;
}

// SYN-RECEIVED and an acceptable ACK: the passive open is complete.
void synrecv_established(sock *sk, skbuff *skb, const tcp_header *th, request_sock *fastopen_req)
{
	tcp_socket *tp = tcp_sk(sk);
	inet_conn_sock *icsk = inet_csk(sk);
	tcp_skb_control *cb = tcp_skb_cb(skb);
	u32 synack_stamp;

	if (fastopen_req) {
		synack_stamp = tcp_rsk(fastopen_req)->snt_synack;
		tp->retrans_total = inet_rsk(fastopen_req)->num_retrans;
		reqsk_fastopen_detach(&inet_csk(fastopen_req->listener)->accept_queue, &tp->fastopen_request_sock,
				      fastopen_req, false);
	} else {
		synack_stamp = tp->last_send_time;
		if (icsk->af_ops && icsk->af_ops->rebuild_header)
			icsk->af_ops->rebuild_header(sk);
		tcp_ca_init(sk);
		tcp_mtup_init(sk);
		tp->read_seq = tp->rcv_nxt;
		tcp_buffer_space_init(sk);
	}
	tcp_set_state(sk, TCP_ESTABLISHED);
	state_change_notify(sk);
	if (sk->owner_socket)
		sk_wake_async(sk, SOCK_WAKE_IO, POLL_OUT);

	tp->snd_una = cb->ack_seq;
	tp->snd_wnd = static_cast<u32>(net_to_host16(th->window)) << tp->rx_opt.snd_wscale;
	tp->snd_wl1 = cb->seq;

	if (!tp->srtt_x8_us) {
		// Only a SYN-ACK sent once gives an unambiguous sample.
		if (synack_stamp && !tp->retrans_total)
			rtt_sample_take(sk, static_cast<long>(jiffies_to_usecs(tcp_now() - synack_stamp)));
		else if (tp->rx_opt.ts_seen && tp->rx_opt.peer_tsecr)
			rtt_sample_take(sk, static_cast<long>(jiffies_to_usecs(tcp_now() - tp->rx_opt.peer_tsecr)));
	}
	if (tp->rx_opt.ts_enabled)
		tp->adv_mss = static_cast<u16>(tp->adv_mss - 12);
	if (fastopen_req)
		tcp_rto_rearm(sk);
	else
		tcp_metrics_apply(sk);
	tcp_pacing_rate_refresh(sk);
	tp->last_send_time = tcp_now();
	tcp_initialize_rcv_mss(sk);
	tcp_fast_path_on(tp);
}

}  // namespace

int tcp_rcv_state_process(sock *sk, skbuff *skb, const tcp_header *th, unsigned int)
{
	tcp_socket *tp = tcp_sk(sk);
	tcp_skb_control *cb = tcp_skb_cb(skb);
	request_sock *fastopen_req;
	bool queued = false;
	bool acceptable;
	u8 flags = th->flags;

	tp->rx_opt.ts_seen = 0;

	switch (sk->state) {
	case TCP_CLOSE:
		goto discard;

	case TCP_LISTEN:
		return tcp_rcv_listen_state(sk, skb, th);

	case TCP_SYN_SENT: {
		int r = rcv_synsent_state_process(sk, skb, th);
		if (r >= 0)
			return r;
		tcp_urgent_process(sk, skb, th);
		kfree_skb(skb);
		tcp_data_send_check(sk);
		return 0;
	}
	}

	fastopen_req = tp->fastopen_request_sock;
	if (fastopen_req && !tcp_check_req(sk, skb, fastopen_req, true))
		goto discard;

	if (!(flags & (TCPHDR_ACK | TCPHDR_RST | TCPHDR_SYN)))
		goto discard;
	if (!tcp_segment_validate(sk, skb, th))
		return 0;

	acceptable = tcp_ack_process(sk, skb, TCP_ACK_SLOWPATH | TCP_ACK_UPDATE_TS_RECENT) > 0;

	switch (sk->state) {
	case TCP_SYN_RECV:
		if (!acceptable)
			return 1;
		synrecv_established(sk, skb, th, fastopen_req);
		break;

	case TCP_FIN_WAIT1: {
		if (fastopen_req) {
			if (!acceptable)
				return 1;
			reqsk_fastopen_detach(&inet_csk(fastopen_req->listener)->accept_queue,
					      &tp->fastopen_request_sock, fastopen_req, false);
			tcp_rto_rearm(sk);
		}
		if (tp->snd_una != tp->queue_end_seq)
			break;
		tcp_set_state(sk, TCP_FIN_WAIT2);
		sk->shutdown |= SEND_SHUTDOWN;
		if (!sock_flag(sk, SOCK_DEAD)) {
			// Wakes a lingering close.
			state_change_notify(sk);
			break;
		}
		if (tp->linger2 < 0 || carries_new_data(tp, cb)) {
			tcp_done(sk);
			return 1;
		}
		int tmo = tcp_fin_time(sk);
		if (tmo > static_cast<int>(TCP_TIMEWAIT_LEN)) {
			inet_csk_reset_keepalive_timer(sk, static_cast<unsigned long>(tmo) - TCP_TIMEWAIT_LEN);
		} else if ((flags & TCPHDR_FIN) || sock_owned_by_user(sk)) {
			// The FIN is processed below, or the owner may still act:
			// time-wait waits for the keepalive timer.
			inet_csk_reset_keepalive_timer(sk, static_cast<unsigned long>(tmo));
		} else {
			tcp_enter_time_wait(sk, TCP_FIN_WAIT2, tmo);
			goto discard;
		}
		break;
	}

	case TCP_CLOSING:
		if (tp->snd_una == tp->queue_end_seq) {
			tcp_enter_time_wait(sk, TCP_TIME_WAIT, 0);
			goto discard;
		}
		break;

	case TCP_LAST_ACK:
		if (tp->snd_una == tp->queue_end_seq) {
			tcp_metrics_save(sk);
			tcp_done(sk);
			goto discard;
		}
		break;
	}

	tcp_urgent_process(sk, skb, th);

	switch (sk->state) {
	case TCP_CLOSE_WAIT:
	case TCP_CLOSING:
	case TCP_LAST_ACK:
		// The peer's FIN came already: only older text is still taken.
		if (!before(cb->seq, tp->rcv_nxt))
			break;
		[[fallthrough]];
	case TCP_FIN_WAIT1:
	case TCP_FIN_WAIT2:
		if ((sk->shutdown & RCV_SHUTDOWN) && carries_new_data(tp, cb)) {
			tcp_reset_received(sk);
			return 1;
		}
		[[fallthrough]];
	case TCP_ESTABLISHED:
		tcp_data_segment_queue(sk, skb);
		queued = true;
		break;
	}

	if (sk->state != TCP_CLOSE) {
		tcp_data_send_check(sk);
		tcp_ack_check(sk, 1);
	}
	if (!queued)
		kfree_skb(skb);
	return 0;

discard:
	kfree_skb(skb);
	return 0;
}

void tcp_connect_complete(sock *sk, skbuff *skb)
{
	tcp_socket *tp = tcp_sk(sk);
	inet_conn_sock *icsk = inet_csk(sk);

	tcp_set_state(sk, TCP_ESTABLISHED);
	if (skb && icsk->af_ops && icsk->af_ops->sk_rx_dst_set)
		icsk->af_ops->sk_rx_dst_set(sk, skb);
	if (icsk->af_ops && icsk->af_ops->rebuild_header)
		icsk->af_ops->rebuild_header(sk);
	tcp_metrics_apply(sk);
	tcp_ca_init(sk);
	tp->last_send_time = tcp_now();
	tcp_buffer_space_init(sk);
	if (sock_flag(sk, SOCK_KEEPALIVE))
		inet_csk_reset_keepalive_timer(sk, keepalive_time_when(tp));
	if (!tp->rx_opt.snd_wscale)
		tcp_fast_path_on_window(tp, tp->snd_wnd);
	else
		tcp_fast_path_off(tp);
	if (!sock_flag(sk, SOCK_DEAD)) {
		state_change_notify(sk);
		sk_wake_async(sk, SOCK_WAKE_IO, POLL_OUT);
	}
}

void tcp_fin(sock *sk)
{
	tcp_socket *tp = tcp_sk(sk);
	inet_conn_sock *icsk = inet_csk(sk);

	icsk->ack.pending |= ICSK_ACK_SCHED;
	sk->shutdown |= RCV_SHUTDOWN;
	sock_set_flag(sk, SOCK_DONE);

	switch (sk->state) {
	case TCP_SYN_RECV:
	case TCP_ESTABLISHED:
		tcp_set_state(sk, TCP_CLOSE_WAIT);
		if (!route_wants_quickack(sk))
			icsk->ack.pingpong = 1;
		break;
	case TCP_CLOSE_WAIT:
	case TCP_CLOSING:
	case TCP_LAST_ACK:
		// A retransmitted FIN.
		break;
	case TCP_FIN_WAIT1:
		tcp_send_ack(sk);
		tcp_set_state(sk, TCP_CLOSING);
		break;
	case TCP_FIN_WAIT2:
		tcp_send_ack(sk);
		tcp_enter_time_wait(sk, TCP_TIME_WAIT, 0);
		break;
	default:
		printk(KERN_ERR "TCP: %s: Impossible, sk->sk_state=%d\n", "tcp_fin", sk->state);
		break;
	}

	// Whatever lies beyond the FIN can never be delivered.
	tcp_ofo_queue_purge(sk);
	if (tp->rx_opt.sack_mode) {
		tp->rx_opt.sack_block_count = 0;
		tp->rx_opt.dsack_pending = 0;
	}
	sk_mem_reclaim(sk);

	if (!sock_flag(sk, SOCK_DEAD)) {
		state_change_notify(sk);
		if (sk->shutdown == SHUTDOWN_MASK || sk->state == TCP_CLOSE)
			sk_wake_async(sk, SOCK_WAKE_WAITD, POLL_HUP);
		else
			sk_wake_async(sk, SOCK_WAKE_WAITD, POLL_IN);
	}
}

void tcp_reset_received(sock *sk)
{
	switch (sk->state) {
	case TCP_SYN_SENT:
		sk->pending_error = ECONNREFUSED;
		break;
	case TCP_CLOSE_WAIT:
		sk->pending_error = EPIPE;
		break;
	case TCP_CLOSE:
		return;
	default:
		sk->pending_error = ECONNRESET;
	}
	if (!sock_flag(sk, SOCK_DEAD) && sk->on_error_report)
		sk->on_error_report(sk);
	tcp_done(sk);
}

}  // namespace quarn
