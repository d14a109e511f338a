// Everything TCP sends that is not fresh application data and does not
// open a connection: retransmissions of queued buffers (one, queue-driven,
// the tail-loss probe), bare ACKs now or delayed, window and zero-window
// probes, the FIN and the active reset. When to retransmit is decided by
// the ACK and loss code and by the timers; this file only sends.
//
// Every sender runs with the socket owned (a task with its lock, or
// softirq context with the bottom-half lock).
#include "net/dst.h"
#include "net/inet_sock.h"
#include "net/ipv4_sysctl.h"
#include "net/tcp.h"
#include "net_namespace.h"
#include "string.h"

namespace quarn {

namespace {

template <typename T> constexpr T min_of(T a, T b) { return a < b ? a : b; }
template <typename T> constexpr T max_of(T a, T b) { return a > b ? a : b; }

u32 *tcp_mib(const sock *sk) { return ipv4_mib_of(sock_net(sk))->tcp; }

// The sequence a segment without data carries: snd_nxt, or the right
// edge of the peer's window when snd_nxt lies beyond it.
u32 tcp_acceptable_seq(const tcp_socket *tp)
{
	return !before(tcp_wnd_end(tp), tp->snd_nxt) ? tp->snd_nxt : tcp_wnd_end(tp);
}

// A fresh control buffer: room for every header, nothing else (its
// segment fields by tcp_control_segment_init_fresh).
skbuff *control_buffer(gfp_t gfp)
{
	skbuff *skb = alloc_skb(MAX_TCP_HEADER, gfp);
	if (skb)
		skb_reserve(skb, MAX_TCP_HEADER);
	return skb;
}

bool tcp_skb_is_last(const sock *sk, const skbuff *skb) { return skb_queue_is_last(&sk->write_queue, skb); }

// The previous copy of a fast-clone buffer still sits below TCP.
bool tcp_still_in_host_queue(const sock *sk, const skbuff *skb)
{
	if (skb->fclone_state != SKB_FCLONE_ORIG)
		return false;
	const skbuff_fclone_pair *pair = container_of(skb, &skbuff_fclone_pair::orig);
	return atomic_read(&pair->live_heads) == 2 && pair->clone.owner_sock == sk;
}

// Appends the next buffers to skb while they fit one segment.
void tcp_retransmit_collapse(sock *sk, skbuff *to, int space)
{
	tcp_socket *tp = tcp_sk(sk);
	if (tcp_skb_cb(to)->tcp_flags & TCPHDR_SYN)
		return;
	for (skbuff *skb = to; skb != reinterpret_cast<skbuff *>(&sk->write_queue); skb = skb->next) {
		if (tcp_skb_pcount(skb) > 1 || skb_shinfo(skb)->frag_count || skb_cloned(skb) ||
		    skb == tcp_send_head(sk) || (tcp_skb_cb(skb)->sack_state & TCPCB_SACKED_ACKED))
			return;
		space -= static_cast<int>(skb->len);
		if (skb == to)
			continue;
		if (space < 0 || skb->len > static_cast<u32>(skb_tailroom(to)) ||
		    after(tcp_skb_cb(skb)->end_seq, tcp_wnd_end(tp)))
			return;

		// Merge skb into to.
		skbuff *next = skb->next;
		unsigned int len = skb->len;
		skb_copy_bits(skb, 0, skb_put(to, len), static_cast<int>(len));
		if (skb->checksum_state == CHECKSUM_PARTIAL)
			to->checksum_state = CHECKSUM_PARTIAL;
		if (to->checksum_state != CHECKSUM_PARTIAL)
			to->csum = csum_block_add(to->csum, skb->csum, static_cast<int>(to->len - len));
		tcp_skb_cb(to)->end_seq = tcp_skb_cb(skb)->end_seq;
		tcp_skb_cb(to)->tcp_flags |= tcp_skb_cb(skb)->tcp_flags;
		tcp_skb_cb(to)->sack_state |= tcp_skb_cb(skb)->sack_state & TCPCB_EVER_RETRANS;
		if (tp->highest_sacked == skb)
			tp->highest_sacked = to;
		if (tp->retransmit_hint == skb)
			tp->retransmit_hint = to;
		tp->lost_hint = nullptr;
		tcp_adjust_counts_after_split(sk, skb, static_cast<int>(tcp_skb_pcount(skb)));
		__skb_unlink(skb, &sk->write_queue);
		tcp_free_queued(sk, skb);
		skb = next->prev;  // to, or the buffer before next
	}
}

}  // namespace

// ---- ACKs ------------------------------------------------------------------------------------------------

void tcp_send_ack(sock *sk, u32 chosen_window)
{
	if (sk->state == TCP_CLOSE)
		return;
	tcp_ca_window_event(sk, CA_EVENT_NON_DELAYED_ACK);
	skbuff *buff = control_buffer(GFP_ATOMIC);
	if (!buff) {
		// No memory: try again from the delayed-ACK timer.
		inet_conn_sock *icsk = inet_csk(sk);
		icsk->ack.pending |= ICSK_ACK_SCHED | ICSK_ACK_TIMER;
		icsk->ack.ato = TCP_ATO_MIN;
		icsk->ack.timeout = jiffies + TCP_DELACK_MAX;
		sk_reset_timer(sk, &icsk->delack_timer, icsk->ack.timeout);
		return;
	}
	tcp_control_segment_init_fresh(buff, tcp_acceptable_seq(tcp_sk(sk)), TCPHDR_ACK);
	buff->true_size = 2;  // a pure ACK: outside the small-queue accounting
	tcp_skb_stamp_tick(buff);
	tcp_transmit_segment_inline(sk, buff, 0, GFP_ATOMIC, chosen_window);
}

void tcp_delayed_ack_schedule(sock *sk)
{
	inet_conn_sock *icsk = inet_csk(sk);
	const tcp_socket *tp = tcp_sk(sk);
	tcp_ca_window_event(sk, CA_EVENT_DELAYED_ACK);

	u32 ato = icsk->ack.ato;
	if (ato > TCP_ATO_MIN) {
		u32 bound = (icsk->ack.pingpong || (icsk->ack.pending & ICSK_ACK_PUSHED)) ? TCP_DELACK_MAX : 125;
		if (tp->srtt_x8_us) {
			u32 rtt = static_cast<u32>(usecs_to_jiffies(tp->srtt_x8_us >> 3));
			bound = min_of(bound, max_of(rtt, TCP_ATO_MIN));
		}
		ato = min_of(ato, bound);
	}
	// One reading of the clock for the new deadline and the test of the
	// pending one.
	unsigned long now = jiffies;
	unsigned long timeout = now + ato;

	if (icsk->ack.pending & ICSK_ACK_TIMER) {
		// Blocked by the owner, or due within a quarter ATO anyway: now.
		if (icsk->ack.blocked || time_before_eq(icsk->ack.timeout, now + (ato >> 2))) {
			tcp_send_ack(sk);
			return;
		}
		if (!time_before(timeout, icsk->ack.timeout))
			timeout = icsk->ack.timeout;
	}
	icsk->ack.pending |= ICSK_ACK_SCHED | ICSK_ACK_TIMER;
	icsk->ack.timeout = timeout;
	tcp_delayed_ack_timer_arm(sk, timeout);
}

// ---- Probes -----------------------------------------------------------------------------------------------

int tcp_probe_ack_send(sock *sk, int urgent)
{
	tcp_socket *tp = tcp_sk(sk);
	skbuff *skb = control_buffer(GFP_ATOMIC);
	if (!skb)
		return -1;
	// One below snd_una unless urgent: the peer must answer with an ACK.
	tcp_control_segment_init_fresh(skb, tp->snd_una - !urgent, TCPHDR_ACK);
	tcp_skb_stamp_tick(skb);
	return tcp_transmit_segment(sk, skb, 0, GFP_ATOMIC);
}

int tcp_write_wakeup_send(sock *sk)
{
	tcp_socket *tp = tcp_sk(sk);
	if (sk->state == TCP_CLOSE)
		return -1;
	skbuff *skb = tcp_send_head(sk);
	if (skb && before(tcp_skb_cb(skb)->seq, tcp_wnd_end(tp))) {
		unsigned int mss = tcp_current_send_mss(sk);
		u32 seg_size = tcp_wnd_end(tp) - tcp_skb_cb(skb)->seq;
		if (before(tp->last_push_seq, tcp_skb_cb(skb)->end_seq))
			tp->last_push_seq = tcp_skb_cb(skb)->end_seq;
		if (seg_size < tcp_skb_cb(skb)->end_seq - tcp_skb_cb(skb)->seq || skb->len > mss) {
			seg_size = min_of<u32>(seg_size, mss);
			tcp_skb_cb(skb)->tcp_flags |= TCPHDR_PSH;
			if (tcp_split_buffer(sk, skb, seg_size, mss, GFP_ATOMIC))
				return -1;
		} else if (!tcp_skb_pcount(skb)) {
			tcp_segment_count_set(sk, skb, mss);
		}
		tcp_skb_cb(skb)->tcp_flags |= TCPHDR_PSH;
		int err = tcp_transmit_segment(sk, skb, 1, GFP_ATOMIC);
		if (!err)
			tcp_new_data_sent(sk, skb);
		return err;
	}
	// Urgent data within reach: tell the peer where it is first.
	if (tp->snd_up - tp->snd_una - 1 < 0xFFFF)
		tcp_probe_ack_send(sk, 1);
	return tcp_probe_ack_send(sk, 0);
}

void tcp_zero_window_probe(sock *sk)
{
	inet_conn_sock *icsk = inet_csk(sk);
	tcp_socket *tp = tcp_sk(sk);
	int err = tcp_write_wakeup_send(sk);
	if (tp->unacked_segs || !tcp_send_head(sk)) {
		// The window opened or nothing waits: no more probes.
		icsk->probes_out = 0;
		icsk->backoff = 0;
		return;
	}
	u32 cap;
	if (err <= 0) {
		if (icsk->backoff < sysctl_tcp_retries2)
			icsk->backoff++;
		icsk->probes_out++;
		cap = TCP_RTO_MAX;
	} else {
		// Refused below us: probe again soon without backing off.
		if (!icsk->probes_out)
			icsk->probes_out = 1;
		cap = TCP_RESOURCE_PROBE_INTERVAL;
	}
	tcp_xmit_timer_arm(sk, ICSK_TIME_PROBE0, tcp_doubled_timeout(icsk->rto, icsk->backoff, cap));
}

void tcp_repair_window_probe(sock *sk)
{
	if (sk->state != TCP_ESTABLISHED)
		return;
	// The next ACK then updates the window.
	tcp_sk(sk)->snd_wl1 = tcp_sk(sk)->rcv_nxt - 1;
	tcp_probe_ack_send(sk, 0);
}

// ---- Retransmission ---------------------------------------------------------------------------------------

int tcp_retransmit_one(sock *sk, skbuff *skb)
{
	tcp_socket *tp = tcp_sk(sk);
	inet_conn_sock *icsk = inet_csk(sk);

	icsk->mtup.probe_size = 0;  // an outstanding probe is forgotten
	if (atomic_read(&sk->snd_charged) > min_of(sk->write_queued + (sk->write_queued >> 2), sk->snd_limit))
		return -EAGAIN;
	if (tcp_still_in_host_queue(sk, skb))
		return -EBUSY;
	if (before(tcp_skb_cb(skb)->seq, tp->snd_una)) {
		if (before(tcp_skb_cb(skb)->end_seq, tp->snd_una))
			return -EINVAL;  // wholly acknowledged: the ACK code frees it
		if (tcp_trim_buffer_head(sk, skb, tp->snd_una - tcp_skb_cb(skb)->seq))
			return -ENOMEM;
	}
	if (icsk->af_ops->rebuild_header && icsk->af_ops->rebuild_header(sk))
		return -EHOSTUNREACH;

	unsigned int cur_mss = tcp_current_send_mss(sk);
	// A zero window is probed by the first unacknowledged buffer only.
	if (!before(tcp_skb_cb(skb)->seq, tcp_wnd_end(tp)) && tcp_skb_cb(skb)->seq != tp->snd_una)
		return -EAGAIN;

	if (skb->len > cur_mss) {
		if (tcp_split_buffer(sk, skb, cur_mss, cur_mss, GFP_ATOMIC))
			return -ENOMEM;
	} else if (tcp_skb_pcount(skb) > 1) {
		if (skb_cloned(skb) && pskb_expand_head(skb, 0, 0, GFP_ATOMIC))
			return -ENOMEM;
		int old = static_cast<int>(tcp_skb_pcount(skb));
		tcp_segment_count_set(sk, skb, cur_mss);
		int diff = old - static_cast<int>(tcp_skb_pcount(skb));
		if (diff)
			tcp_adjust_counts_after_split(sk, skb, diff);
	}

	if (sysctl_tcp_retrans_collapse)
		tcp_retransmit_collapse(sk, skb, static_cast<int>(cur_mss));

	int err;
	if ((reinterpret_cast<unsigned long>(skb->data) & 3) || skb_headroom(skb) >= 0xFFFF) {
		// Headers written in place would be misaligned or out of reach.
		skbuff *nskb = __pskb_copy_fclone(skb, MAX_TCP_HEADER, GFP_ATOMIC, false);
		if (!nskb)
			return -ENOBUFS;
		tcp_skb_stamp(skb);
		nskb->timestamp = skb->timestamp;
		err = tcp_transmit_segment(sk, nskb, 0, GFP_ATOMIC);
	} else {
		err = tcp_transmit_segment(sk, skb, 1, GFP_ATOMIC);
	}
	if (!err) {
		tcp_skb_cb(skb)->sack_state |= TCPCB_EVER_RETRANS;
		snmp_inc_stats(tcp_mib(sk), TCP_MIB_RETRANSSEGS);
		tp->retrans_total++;
	}
	return err;
}

int tcp_retransmit_buffer(sock *sk, skbuff *skb)
{
	tcp_socket *tp = tcp_sk(sk);
	int err = tcp_retransmit_one(sk, skb);
	if (!err) {
		if (!tp->retrans_segs)
			tp->retrans_lost_floor = tp->snd_nxt;
		tcp_skb_cb(skb)->sack_state |= TCPCB_RETRANS;
		tp->retrans_segs += tcp_skb_pcount(skb);
		if (!tp->first_retrans_time)
			tp->first_retrans_time = tcp_skb_timestamp(skb);
		// Its loss shows when data sent after it are acknowledged.
		tcp_skb_cb(skb)->ack_seq = tp->snd_nxt;
	}
	tp->undo_retrans_count = max_of(tp->undo_retrans_count, 0) + static_cast<s32>(tcp_skb_pcount(skb));
	return err;
}

bool tcp_can_send_now(sock *sk)
{
	const tcp_socket *tp = tcp_sk(sk);
	skbuff *skb = tcp_send_head(sk);
	if (!skb)
		return false;
	unsigned int mss = tcp_current_send_mss(sk);
	tcp_segment_count_init(sk, skb, mss);
	int nagle = tcp_skb_is_last(sk, skb) ? tp->nagle_mode : TCP_NAGLE_PUSH;
	return tcp_nagle_test(sk, skb, mss, nagle) && tcp_cwnd_test(sk, skb) && tcp_snd_wnd_test(sk, skb, mss);
}

void tcp_retransmit_queue(sock *sk)
{
	tcp_socket *tp = tcp_sk(sk);
	inet_conn_sock *icsk = inet_csk(sk);
	if (!tp->unacked_segs)
		return;
	if (!tp->lost_segs)
		tp->retrans_high_seq = tp->snd_una;

	skbuff *skb, *hole = nullptr;
	u32 last_lost;
	bool forward = false;
	if (tp->retransmit_hint) {
		skb = tp->retransmit_hint;
		last_lost = tcp_skb_cb(skb)->end_seq;
		if (after(last_lost, tp->retrans_high_seq))
			last_lost = tp->retrans_high_seq;
	} else {
		skb = tcp_write_queue_head(sk);
		last_lost = tp->snd_una;
	}

	for (; skb && skb != reinterpret_cast<skbuff *>(&sk->write_queue) && skb != tcp_send_head(sk);
	     skb = skb->next) {
		u8 sacked = tcp_skb_cb(skb)->sack_state;
		if (!hole)
			tp->retransmit_hint = skb;
		if (tcp_packets_in_flight(tp) >= tp->cwnd)
			return;

		if (!forward && !before(tcp_skb_cb(skb)->seq, tp->retrans_high_seq)) {
			tp->retrans_high_seq = last_lost;
			// Past the lost part: forward retransmission only in
			// Recovery with SACK and when no new data may go, from
			// the first hole passed over.
			if (icsk->ca_state != TCP_CA_Recovery || !(tp->rx_opt.sack_mode & TCP_SACK_SEEN) ||
			    tcp_can_send_now(sk))
				break;
			if (hole) {
				skb = hole;
				hole = nullptr;
				sacked = tcp_skb_cb(skb)->sack_state;
			}
			forward = true;
		}
		if (forward) {
			// Up to the highest SACKed sequence.
			if (!before(tcp_skb_cb(skb)->seq, tcp_highest_sacked_seq(tp)))
				break;
		} else if (!(sacked & TCPCB_LOST)) {
			if (!hole && !(sacked & (TCPCB_SACKED_RETRANS | TCPCB_SACKED_ACKED)))
				hole = skb;
			continue;
		} else {
			last_lost = tcp_skb_cb(skb)->end_seq;
		}

		if (sacked & (TCPCB_SACKED_ACKED | TCPCB_SACKED_RETRANS))
			continue;
		if (tcp_retransmit_buffer(sk, skb))
			return;
		if (icsk->ca_state == TCP_CA_CWR || icsk->ca_state == TCP_CA_Recovery)
			tp->prr_out += tcp_skb_pcount(skb);
		if (skb == tcp_write_queue_head(sk))
			tcp_xmit_timer_arm(sk, ICSK_TIME_RETRANS, icsk->rto);
	}
}

void tcp_loss_probe_send(sock *sk)
{
	tcp_socket *tp = tcp_sk(sk);
	unsigned int mss = tcp_current_send_mss(sk);

	if (tcp_send_head(sk)) {
		// New data serve as the probe.
		tcp_write_pending(sk, mss, TCP_NAGLE_OFF, 2, GFP_ATOMIC);
	} else if (!tp->probe_high_seq) {
		// One probe per episode: the last segment sent, once more.
		skbuff *skb = tcp_write_queue_tail(sk);
		if (skb && !tcp_still_in_host_queue(sk, skb)) {
			u32 pcount = tcp_skb_pcount(skb);
			bool whole = true;
			if (pcount > 1 && skb->len > (pcount - 1) * mss) {
				whole = !tcp_split_buffer(sk, skb, (pcount - 1) * mss, mss, GFP_ATOMIC);
				skb = tcp_write_queue_tail(sk);
			}
			if (whole && !tcp_retransmit_one(sk, skb))
				tp->probe_high_seq = tp->snd_nxt;
		}
	}
	tcp_xmit_timer_arm(sk, ICSK_TIME_RETRANS, inet_csk(sk)->rto);
}

// ---- FIN and reset ---------------------------------------------------------------------------------------

void tcp_send_fin_segment(sock *sk)
{
	tcp_socket *tp = tcp_sk(sk);
	skbuff *tail = tcp_write_queue_tail(sk);

	// Unsent data (or memory pressure): the FIN rides on the last buffer.
	if (tail && (tcp_send_head(sk) || tcp_memory_pressure)) {
	ride:
		tcp_skb_cb(tail)->tcp_flags |= TCPHDR_FIN;
		tcp_skb_cb(tail)->end_seq++;
		tp->queue_end_seq++;
		if (!tcp_send_head(sk)) {
			// Already sent: the FIN goes with its next retransmission.
			tp->snd_nxt++;
			return;
		}
	} else {
		skbuff *skb = alloc_skb_fclone(MAX_TCP_HEADER, sk->alloc_flags);
		if (!skb) {
			if (tail)
				goto ride;
			return;
		}
		skb_reserve(skb, MAX_TCP_HEADER);
		// Charged whatever the limits: a FIN must not wait for memory.
		if (sk_has_account(sk)) {
			int amount = sk_mem_pages(static_cast<int>(skb->true_size));
			sk->quanta_reserve += amount * SK_MEM_QUANTUM;
			atomic_add(amount, &tcp_memory_allocated);
		}
		tcp_control_segment_init(skb, tp->queue_end_seq, TCPHDR_ACK | TCPHDR_FIN);
		tp->queue_end_seq = tcp_skb_cb(skb)->end_seq;
		skb_header_release(skb);
		__skb_queue_tail(&sk->write_queue, skb);
		sk->write_queued += static_cast<int>(skb->true_size);
		sk_mem_charge(sk, static_cast<int>(skb->true_size));
		if (!sk->unsent_head)
			sk->unsent_head = skb;
		if (!tp->highest_sacked)
			tp->highest_sacked = skb;
	}
	tcp_push_pending(sk, tcp_current_send_mss(sk), TCP_NAGLE_OFF);
}

void tcp_active_reset_send(sock *sk, gfp_t gfp)
{
	skbuff *skb = control_buffer(gfp);
	if (!skb)
		return;  // an abort that failed; nothing else to do
	tcp_control_segment_init_fresh(skb, tcp_acceptable_seq(tcp_sk(sk)), TCPHDR_ACK | TCPHDR_RST);
	tcp_skb_stamp_tick(skb);
	tcp_transmit_segment(sk, skb, 0, gfp);
	snmp_inc_stats(tcp_mib(sk), TCP_MIB_OUTRSTS);
}

}  // namespace quarn
