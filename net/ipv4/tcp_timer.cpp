// TCP's three timers: the retransmit timer (multiplexed over
// retransmission, zero-window probes, early retransmit and the tail-loss
// probe), the delayed-ACK timer and the keepalive timer (which also ends
// FIN-WAIT-2 orphans); the retry limits and back-off that decide when a
// connection is given up, and the scheduling of the tail-loss probe.
// Timer functions run in softirq context. They never do protocol work
// while a task owns the sock: they leave it to the release callback.
#include "atomic_rmw.h"
#include "errno.h"
#include "interrupt.h"
#include "jiffies.h"
#include "net/dst.h"
#include "net/inet_sock.h"
#include "net/inet_timewait_sock.h"
#include "net/ipv4_sysctl.h"
#include "net/tcp.h"
#include "printk.h"
#include "skbuff.h"

namespace quarn {

// Events the timers count (read by nothing yet).
struct tcp_timer_counters {
	u32 timeouts;
	u32 recovery_failures;
	u32 loss_failures;
	u32 disorder_failures;
	u32 abort_on_timeout;
	u32 abort_on_memory;
	u32 delayed_acks;
	u32 delayed_acks_locked;
	u32 prequeue_dropped;
	u32 synack_timeouts;
	u32 fastopen_failures;
};
tcp_timer_counters tcp_timer_stats;

namespace {

inline u32 tcp_now() { return static_cast<u32>(jiffies); }

inline bool timer_due_later(unsigned long expires) { return time_after(expires, jiffies); }

skbuff *write_queue_head(sock *sk)
{
	return skb_queue_empty(&sk->write_queue) ? nullptr : skb_peek(&sk->write_queue);
}

// Retransmissions suggest the route has failed: its family may replace it.
void route_negative_advice(sock *sk)
{
	dst_cache_entry *dst = sk->route_cache;
	if (dst && dst->ops && dst->ops->discard_on_failures) {
		dst_cache_entry *replacement = dst->ops->discard_on_failures(dst);
		if (replacement != dst) {
			sk->tx_queue_hint = -1;
			sk->route_cache = replacement;
		}
	}
}

void mem_reclaim_forward(sock *sk)
{
	if (sk->quanta_reserve >= SK_MEM_QUANTUM)
		sk_mem_reclaim(sk);
}

// The orphan retry limit: tcp_orphan_retries, none with a soft error
// while the peer looks dead, 8 when that leaves none while alive.
int orphan_retries(sock *sk, bool alive)
{
	int retries = sysctl_tcp_orphan_retries;
	if (sk->soft_error && !alive)
		retries = 0;
	if (!retries && alive)
		return 8;
	return retries;
}

}  // namespace

// ---- Limits -------------------------------------------------------------------------------------------

unsigned int tcp_retransmits_timeout_for(unsigned int boundary, unsigned int base)
{
	unsigned int thresh = 31 - static_cast<unsigned int>(__builtin_clz(TCP_RTO_MAX / base));
	if (boundary <= thresh)
		return ((2u << boundary) - 1) * base;
	return ((2u << thresh) - 1) * base + (boundary - thresh) * TCP_RTO_MAX;
}

bool tcp_retransmits_timed_out(sock *sk, unsigned int boundary, unsigned int timeout, bool syn_set)
{
	if (!inet_csk(sk)->retransmits)
		return false;
	u32 start = tcp_sk(sk)->first_retrans_time;
	if (!start) {
		skbuff *head = write_queue_head(sk);
		start = head ? tcp_skb_timestamp(head) : tcp_now();
	}
	if (!timeout)
		timeout = tcp_retransmits_timeout_for(boundary, syn_set ? TCP_TIMEOUT_INIT : TCP_RTO_MIN);
	return tcp_now() - start >= timeout;
}

void tcp_write_error(sock *sk)
{
	sk->pending_error = sk->soft_error ? sk->soft_error : ETIMEDOUT;
	if (sk->on_error_report)
		sk->on_error_report(sk);
	tcp_done(sk);
	tcp_timer_stats.abort_on_timeout++;
}

bool tcp_orphan_resources_exceeded(sock *sk, bool do_reset)
{
	tcp_socket *tp = tcp_sk(sk);
	int shift = 0;
	if (tcp_now() - tp->last_send_time > 60000 || !do_reset)
		shift++;
	if (sk->soft_error)
		shift++;
	if (!tcp_orphan_or_memory_limit_check(sk, shift))
		return false;
	// A peer that still answers, or one whose window is shut, is told.
	if (tcp_now() - tp->last_send_time <= TCP_TIMEWAIT_LEN || (!tp->snd_wnd && !tp->unacked_segs))
		do_reset = true;
	if (do_reset)
		tcp_active_reset_send(sk, GFP_ATOMIC);
	tcp_done(sk);
	tcp_timer_stats.abort_on_memory++;
	return true;
}

bool tcp_retry_limit_reached(sock *sk)
{
	inet_conn_sock *icsk = inet_csk(sk);
	tcp_socket *tp = tcp_sk(sk);
	unsigned int retry_until;
	bool syn_set = false;

	if (sk->state == TCP_SYN_SENT || sk->state == TCP_SYN_RECV) {
		if (icsk->retransmits) {
			route_negative_advice(sk);
			if (tp->syn_had_fastopen || tp->syn_had_data) {
				tcp_metrics_fastopen_set(sk, 0, nullptr, true, 0);
				if (tp->syn_had_data)
					tcp_timer_stats.fastopen_failures++;
			}
		}
		retry_until = icsk->syn_retries ? icsk->syn_retries : static_cast<unsigned int>(sysctl_tcp_syn_retries);
		syn_set = true;
	} else {
		if (tcp_retransmits_timed_out(sk, static_cast<unsigned int>(sysctl_tcp_retries1), 0, false)) {
			// Data went with our SYN and were acknowledged, and little
			// else: a middlebox may drop what follows.
			if (tp->syn_data_was_acked && tp->acked_bytes_total <= tp->rx_opt.peer_mss_limit) {
				tcp_metrics_fastopen_set(sk, 0, nullptr, true, 0);
				if (icsk->retransmits == sysctl_tcp_retries1)
					tcp_timer_stats.fastopen_failures++;
			}
			tcp_mtu_black_hole_step(sk);
			route_negative_advice(sk);
		}
		retry_until = static_cast<unsigned int>(sysctl_tcp_retries2);
		if (sock_flag(sk, SOCK_DEAD)) {
			const bool alive = icsk->rto < TCP_RTO_MAX;
			retry_until = static_cast<unsigned int>(orphan_retries(sk, alive));
			bool do_reset = alive || !tcp_retransmits_timed_out(sk, retry_until, 0, false);
			if (tcp_orphan_resources_exceeded(sk, do_reset))
				return true;
		}
	}
	// A user time-out (kept in ticks) replaces the count, except for the
	// handshake.
	unsigned int user_timeout = syn_set ? 0 : icsk->user_timeout;
	if (tcp_retransmits_timed_out(sk, retry_until, user_timeout, syn_set)) {
		tcp_write_error(sk);
		return true;
	}
	return false;
}

// ---- The retransmit timer -----------------------------------------------------------------------------

void tcp_window_probe_expire(sock *sk)
{
	inet_conn_sock *icsk = inet_csk(sk);
	tcp_socket *tp = tcp_sk(sk);

	if (tp->unacked_segs || !sk->unsent_head) {
		icsk->probes_out = 0;
		return;
	}
	// The peer's window has been shut since the send head's stamp.
	if (u32 start = tcp_skb_timestamp(sk->unsent_head); !start) {
		tcp_skb_stamp(sk->unsent_head);
	} else if (icsk->user_timeout && tcp_now() - start > icsk->user_timeout) {
		tcp_write_error(sk);
		return;
	}

	int max_probes = sysctl_tcp_retries2;
	if (sock_flag(sk, SOCK_DEAD)) {
		const bool alive = tcp_doubled_timeout(icsk->rto, icsk->backoff, TCP_RTO_MAX) < TCP_RTO_MAX;
		max_probes = orphan_retries(sk, alive);
		if (!alive && icsk->backoff >= max_probes) {
			tcp_write_error(sk);
			return;
		}
		if (tcp_orphan_resources_exceeded(sk, true))
			return;
	}
	if (icsk->probes_out > max_probes)
		tcp_write_error(sk);
	else
		tcp_zero_window_probe(sk);
}

void tcp_rto_expire(sock *sk)
{
	inet_conn_sock *icsk = inet_csk(sk);
	tcp_socket *tp = tcp_sk(sk);

	if (request_sock *req = tp->fastopen_request_sock) {
		// A passive Fast Open child still owes its SYN-ACK: nothing else
		// is retransmitted before the handshake completes.
		int max_retries = icsk->syn_retries ? icsk->syn_retries : sysctl_tcp_synack_retries + 1;
		if (req->req_ops->syn_ack_timeout)
			req->req_ops->syn_ack_timeout(req);
		if (inet_rsk(req)->num_timeout >= max_retries) {
			tcp_write_error(sk);
			return;
		}
		inet_rtx_syn_ack(sk, req);
		inet_rsk(req)->num_timeout++;
		tcp_xmit_timer_arm(sk, ICSK_TIME_RETRANS, tcp_synack_timeout(inet_rsk(req)->num_timeout));
		return;
	}
	if (!tp->unacked_segs)
		return;
	tp->probe_high_seq = 0;

	if (!tp->snd_wnd && !sock_flag(sk, SOCK_DEAD) && sk->state != TCP_SYN_SENT && sk->state != TCP_SYN_RECV) {
		// The peer shrank its window to nothing: our retransmission is
		// also its window probe.
		if (tcp_now() - tp->last_ack_time > TCP_RTO_MAX) {
			tcp_write_error(sk);
			return;
		}
		tcp_loss_enter(sk);
		if (skbuff *head = write_queue_head(sk))
			tcp_retransmit_buffer(sk, head);
		sk_dst_reset(sk);
		goto out_reset_timer;
	}

	if (tcp_retry_limit_reached(sk))
		return;

	if (!icsk->retransmits) {
		if (icsk->ca_state == TCP_CA_Recovery || icsk->ca_state == TCP_CA_Loss)
			tcp_timer_stats.recovery_failures++;
		else if (icsk->ca_state == TCP_CA_Disorder || tp->sacked_segs)
			tcp_timer_stats.disorder_failures++;
		else
			tcp_timer_stats.timeouts++;
	}

	tcp_loss_enter(sk);
	if (skbuff *head = write_queue_head(sk); head && tcp_retransmit_buffer(sk, head) > 0) {
		// Congestion below TCP: try again soon without backing off.
		if (!icsk->retransmits)
			icsk->retransmits = 1;
		tcp_xmit_timer_arm(sk, ICSK_TIME_RETRANS,
				   icsk->rto < TCP_RESOURCE_PROBE_INTERVAL ? icsk->rto : TCP_RESOURCE_PROBE_INTERVAL);
		return;
	}
	icsk->backoff++;
	icsk->retransmits++;

out_reset_timer:
	if (sk->state == TCP_ESTABLISHED && (tp->thin_linear_timeouts || sysctl_tcp_thin_linear_timeouts) &&
	    tp->unacked_segs < 4 && tp->ssthresh < TCP_INFINITE_SSTHRESH &&
	    icsk->retransmits <= TCP_THIN_LINEAR_RETRIES) {
		// A thin stream: linear time-outs keep its latency down.
		icsk->backoff = 0;
		tcp_set_rto(sk);
	} else {
		icsk->rto = icsk->rto << 1 < TCP_RTO_MAX ? icsk->rto << 1 : TCP_RTO_MAX;
	}
	tcp_xmit_timer_arm(sk, ICSK_TIME_RETRANS, icsk->rto);
	if (tcp_retransmits_timed_out(sk, static_cast<unsigned int>(sysctl_tcp_retries1) + 1, 0, false))
		sk_dst_reset(sk);
}

void tcp_xmit_timer_dispatch(sock *sk)
{
	inet_conn_sock *icsk = inet_csk(sk);
	const u8 kind = icsk->pending;

	if (sk->state == TCP_CLOSE || !kind)
		goto out;
	if (timer_due_later(icsk->timeout)) {
		sk_reset_timer(sk, &icsk->retransmit_timer, icsk->timeout);
		goto out;
	}
	switch (kind) {
	case ICSK_TIME_EARLY_RETRANS:
		tcp_early_retransmit_resume(sk);
		break;
	case ICSK_TIME_LOSS_PROBE:
		tcp_loss_probe_send(sk);
		break;
	case ICSK_TIME_RETRANS:
		icsk->pending = 0;
		tcp_rto_expire(sk);
		break;
	case ICSK_TIME_PROBE0:
		icsk->pending = 0;
		tcp_window_probe_expire(sk);
		break;
	}
out:
	mem_reclaim_forward(sk);
}

void tcp_xmit_timer_fn(unsigned long data)
{
	sock *sk = reinterpret_cast<sock *>(data);
	local_bh_disable();
	if (!sock_owned_by_user(sk)) {
		tcp_xmit_timer_dispatch(sk);
	} else if (!(rmw_fetch_or(&tcp_sk(sk)->small_queue_flags, 1ul << TCP_WRITE_TIMER_DEFERRED,
				       __ATOMIC_RELAXED) &
		     (1ul << TCP_WRITE_TIMER_DEFERRED))) {
		// The release callback runs it; this reference keeps sk until then.
		sock_hold(sk);
	}
	local_bh_enable();
	sock_put(sk);
}

// ---- The delayed-ACK timer ----------------------------------------------------------------------------

void tcp_delayed_ack_expire(sock *sk)
{
	inet_conn_sock *icsk = inet_csk(sk);
	tcp_socket *tp = tcp_sk(sk);

	mem_reclaim_forward(sk);
	if (sk->state == TCP_CLOSE || !(icsk->ack.pending & ICSK_ACK_TIMER))
		goto out;
	if (timer_due_later(icsk->ack.timeout)) {
		sk_reset_timer(sk, &icsk->delack_timer, icsk->ack.timeout);
		goto out;
	}
	icsk->ack.pending &= static_cast<u8>(~ICSK_ACK_TIMER);

	if (!skb_queue_empty(&tp->prequeue)) {
		// The reader did not come in time: the segments are processed here.
		tcp_timer_stats.prequeue_dropped += tp->prequeue.qlen;
		while (skbuff *skb = __skb_dequeue(&tp->prequeue))
			sk_backlog_rcv(sk, skb);
		tp->prequeue_memory = 0;
	}

	if (icsk->ack.pending & ICSK_ACK_SCHED) {
		if (!icsk->ack.pingpong) {
			// Delayed too much: a shorter wait next time.
			u32 ato = icsk->ack.ato << 1;
			icsk->ack.ato = ato < icsk->rto ? ato : icsk->rto;
		} else {
			// Interactive mode did not work out: leave it.
			icsk->ack.pingpong = 0;
			icsk->ack.ato = TCP_ATO_MIN;
		}
		tcp_send_ack(sk);
		tcp_timer_stats.delayed_acks++;
	}
out:
	if (sk->cur_proto->pressure_flag && *sk->cur_proto->pressure_flag)
		sk_mem_reclaim(sk);
}

void tcp_delayed_ack_timer_fn(unsigned long data)
{
	sock *sk = reinterpret_cast<sock *>(data);
	inet_conn_sock *icsk = inet_csk(sk);
	local_bh_disable();
	if (!sock_owned_by_user(sk)) {
		tcp_delayed_ack_expire(sk);
	} else if ((icsk->ack.pending & ICSK_ACK_TIMER) && timer_due_later(icsk->ack.timeout)) {
		// Early (its deadline moved on since it was armed): nothing is
		// due, so nothing is blocked either.
		sk_reset_timer(sk, &icsk->delack_timer, icsk->ack.timeout);
	} else {
		icsk->ack.blocked = 1;
		tcp_timer_stats.delayed_acks_locked++;
		if (!(rmw_fetch_or(&tcp_sk(sk)->small_queue_flags, 1ul << TCP_DELACK_TIMER_DEFERRED,
					__ATOMIC_RELAXED) &
		      (1ul << TCP_DELACK_TIMER_DEFERRED)))
			sock_hold(sk);
	}
	local_bh_enable();
	sock_put(sk);
}

// ---- Keepalive and FIN-WAIT-2 -------------------------------------------------------------------------

void tcp_keepalive_expire(unsigned long data)
{
	sock *sk = reinterpret_cast<sock *>(data);
	inet_conn_sock *icsk = inet_csk(sk);
	tcp_socket *tp = tcp_sk(sk);
	u32 elapsed;

	local_bh_disable();
	if (sock_owned_by_user(sk)) {
		// Try again shortly.
		inet_csk_reset_keepalive_timer(sk, TCP_KEEPALIVE_RETRY_DELAY);
		goto out;
	}
	if (sk->state == TCP_LISTEN) {
		printk(KERN_ERR "Hmm... keepalive on a LISTEN ???\n");
		goto out;
	}
	if (sk->state == TCP_FIN_WAIT2 && sock_flag(sk, SOCK_DEAD)) {
		// An orphan whose FIN-WAIT-2 time-out is above 60 s waited out the
		// excess here; a time-wait sock holds the pair for the 60 s left
		// (the excess again would end the orphan early: 10 s of 65).
		if (tp->linger2 >= 0) {
			const int tmo = tcp_fin_time(sk) - static_cast<int>(TCP_TIMEWAIT_LEN);
			if (tmo > 0) {
				tcp_enter_time_wait(sk, TCP_FIN_WAIT2, static_cast<int>(TCP_TIMEWAIT_LEN));
				goto out;
			}
		}
		tcp_active_reset_send(sk, GFP_ATOMIC);
		goto death;
	}
	if (!sock_flag(sk, SOCK_KEEPALIVE) || sk->state == TCP_CLOSE)
		goto out;

	elapsed = keepalive_time_when(tp);
	// Data in flight or waiting: the retransmit timer watches the peer.
	if (tp->unacked_segs || sk->unsent_head)
		goto resched;

	{
		u32 since_ack = tcp_now() - tp->last_ack_time;
		u32 since_rcv = tcp_now() - icsk->ack.lrcvtime;
		u32 idle = since_ack < since_rcv ? since_ack : since_rcv;
		if (idle >= elapsed) {
			if ((icsk->user_timeout && idle >= icsk->user_timeout && icsk->probes_out > 0) ||
			    (!icsk->user_timeout && icsk->probes_out >= keepalive_probes_of(tp))) {
				tcp_active_reset_send(sk, GFP_ATOMIC);
				tcp_write_error(sk);
				goto out;
			}
			if (tcp_write_wakeup_send(sk) <= 0) {
				icsk->probes_out++;
				elapsed = keepalive_intvl_when(tp);
			} else {
				// Refused below TCP: look again soon.
				elapsed = TCP_RESOURCE_PROBE_INTERVAL;
			}
		} else {
			elapsed -= idle;
		}
	}
	mem_reclaim_forward(sk);

resched:
	inet_csk_reset_keepalive_timer(sk, elapsed);
	goto out;

death:
	tcp_done(sk);

out:
	local_bh_enable();
	sock_put(sk);
}

void tcp_toggle_keepalive_timer(sock *sk, int on)
{
	if (sk->state == TCP_CLOSE || sk->state == TCP_LISTEN)
		return;
	if (!on)
		inet_csk_delete_keepalive_timer(sk);
	else if (!sock_flag(sk, SOCK_KEEPALIVE))
		inet_csk_reset_keepalive_timer(sk, keepalive_time_when(tcp_sk(sk)));
}

// ---- The tail-loss probe ----------------------------------------------------------------------------

bool tcp_loss_probe_arm(sock *sk)
{
	inet_conn_sock *icsk = inet_csk(sk);
	tcp_socket *tp = tcp_sk(sk);

	if (icsk->pending == ICSK_TIME_EARLY_RETRANS)
		return false;
	if (icsk->pending == ICSK_TIME_LOSS_PROBE) {
		// No two probes in a row.
		tcp_rto_rearm(sk);
		return false;
	}
	if (sk->state == TCP_SYN_RECV)
		return false;
	// A sender not limited (room in the window, data unsent) was answered
	// by tcp_loss_probe_schedule's inline test before this call.
	if (icsk->pending != ICSK_TIME_RETRANS)
		return false;
	if (sysctl_tcp_early_retrans < 3 || !tp->srtt_x8_us || !tp->unacked_segs || !tp->rx_opt.sack_mode ||
	    icsk->ca_state != TCP_CA_Open)
		return false;

	u32 rtt = usecs_to_jiffies(tp->srtt_x8_us >> 3);
	u32 timeout = rtt << 1;
	if (tp->unacked_segs == 1) {
		u32 with_delack = rtt + (rtt >> 1) + TCP_DELACK_MAX;
		if (timeout < with_delack)
			timeout = with_delack;
	}
	if (timeout < msecs_to_jiffies(10))
		timeout = msecs_to_jiffies(10);

	unsigned long rto_expiry = icsk->timeout;
	if (time_after(jiffies + timeout, rto_expiry)) {
		long left = static_cast<long>(rto_expiry - jiffies);
		if (left > 0)
			timeout = static_cast<u32>(left);
	}
	tcp_xmit_timer_arm(sk, ICSK_TIME_LOSS_PROBE, timeout);
	return true;
}

// ---- Installation -------------------------------------------------------------------------------------

void tcp_syn_ack_timeout(const request_sock *) { tcp_timer_stats.synack_timeouts++; }

void tcp_init_xmit_timers(sock *sk)
{
	inet_csk_init_xmit_timers(sk, tcp_xmit_timer_fn, tcp_delayed_ack_timer_fn, tcp_keepalive_expire);
}

}  // namespace quarn
