// TCP's sender side of a received acknowledgement: the ACK's validity,
// the send window, freeing what the peer now holds from the write queue,
// RTT samples and the retransmission time-out, and the hand-over to
// congestion control, the SACK scoreboard and loss recovery.
// Everything here runs with the socket lock held (softirq or the owner).
#include "div64.h"
#include "jiffies.h"
#include "net/dst.h"
#include "net/ip_fib.h"
#include "net/ipv4_sysctl.h"
#include "net/tcp.h"
#include "printk.h"
#include "sched.h"

namespace quarn {

namespace {

template <typename T> constexpr T min_of(T a, T b) { return a < b ? a : b; }
template <typename T> constexpr T max_of(T a, T b) { return a > b ? a : b; }

u32 rto_min_us(const sock *sk) { return jiffies_to_usecs(tcp_rto_min(sk)); }

bool in_cwnd_reduction(const sock *sk)
{
	u8 state = inet_csk(sk)->ca_state;
	return state == TCP_CA_CWR || state == TCP_CA_Recovery;
}

u32 current_ssthresh(const sock *sk)
{
	const tcp_socket *tp = tcp_sk(sk);
	if (in_cwnd_reduction(sk))
		return tp->ssthresh;
	return max_of(tp->ssthresh, (tp->cwnd >> 1) + (tp->cwnd >> 2));
}

void ca_ack_event(sock *sk, u32 flags)
{
	const tcp_congestion_control_ops *ca = inet_csk(sk)->ca_ops;
	if (ca && ca->ack_event)
		ca->ack_event(sk, flags);
}

// The neighbour behind the cached route answered: it is alive.
void route_confirm(sock *sk)
{
	if (dst_cache_entry *dst = sk->route_cache)
		dst->confirm_pending = 1;
}

void snd_una_advance(tcp_socket *tp, u32 ack)
{
	tp->acked_bytes_total += ack - tp->snd_una;
	tp->snd_una = ack;
}

bool may_update_window(const tcp_socket *tp, u32 ack, u32 ack_seq, u32 nwin)
{
	return after(ack, tp->snd_una) || after(ack_seq, tp->snd_wl1) || (ack_seq == tp->snd_wl1 && nwin > tp->snd_wnd);
}

// The slow path's window update; the flags it adds. Out of line, like the
// zero-window probe's check below: a header-predicted ACK, whose handler
// has its own copy of the ACK's processing, seldom needs either (only
// for an ACK that moves nothing, or one with nothing in flight).
[[gnu::noinline]] int window_update(sock *sk, const skbuff *skb, u32 ack, u32 ack_seq)
{
	tcp_socket *tp = tcp_sk(sk);
	const tcp_header *th = tcp_hdr(skb);
	int flag = 0;
	u32 nwin = net_to_host16(th->window);
	if (!(th->flags & TCPHDR_SYN))
		nwin <<= tp->rx_opt.snd_wscale;
	if (may_update_window(tp, ack, ack_seq, nwin)) {
		flag |= TCP_ACK_WIN_UPDATE;
		tp->snd_wl1 = ack_seq;
		if (tp->snd_wnd != nwin) {
			tp->snd_wnd = nwin;
			tcp_fast_path_off(tp);
			tcp_fast_path_check(sk);
			if (nwin > tp->max_peer_window) {
				tp->max_peer_window = nwin;
				tcp_sync_mss(sk, inet_csk(sk)->pmtu_cookie);
			}
		}
	}
	snd_una_advance(tp, ack);
	return flag;
}

// The peer's window opened enough for the first unsent buffer, or the
// zero-window probe timer runs on.
[[gnu::noinline]] void zero_window_probe_check(sock *sk)
{
	tcp_socket *tp = tcp_sk(sk);
	inet_conn_sock *icsk = inet_csk(sk);
	if (!after(tcp_skb_cb(tcp_send_head(sk))->end_seq, tp->snd_una + tp->snd_wnd)) {
		icsk->backoff = 0;
		tcp_xmit_timer_clear(sk);
		return;
	}
	tcp_xmit_timer_arm(sk, ICSK_TIME_PROBE0, tcp_doubled_timeout(icsk->rto, icsk->backoff, TCP_RTO_MAX));
}

// An acknowledgement time stamp for a buffer the user asked one of (the
// socket asks for acknowledgement stamps).
void ack_timestamp(sock *sk, skbuff *skb, u32 prior_snd_una)
{
	const skbuff_shared_info *shinfo = skb_shinfo(skb);
	u32 key = shinfo->ts_key;
	if ((shinfo->tx_flags & SKBTX_ACK_TSTAMP) && !before(key, prior_snd_una) &&
	    !after(key, tcp_sk(sk)->snd_una - 1))
		__skb_tstamp_tx(skb, nullptr, sk, SCM_TSTAMP_ACK);
}

// Unlinks and frees a wholly acknowledged buffer; the caller gives back
// its charge (tcp_queued_uncharge), once for all it freed.
void write_queue_free_uncharged(sock *sk, skbuff *skb)
{
	tcp_socket *tp = tcp_sk(sk);
	__skb_unlink(skb, &sk->write_queue);
	if (skb == tp->retransmit_hint)
		tp->retransmit_hint = nullptr;
	if (skb == tp->lost_hint)
		tp->lost_hint = nullptr;
	__kfree_skb(skb);
}

// Frees the wholly acknowledged run of buffers from the write queue's head
// up to stop, which freed counts: the run is cut from the queue in one
// step, and the buffers are freed in queue order. For a socket that asks
// no acknowledgement stamps and holds neither a retransmit nor a lost
// hint, for which the stamp's test, the hints' and each buffer's own
// unlinking would be the only work between the frees (what the buffers'
// list links then hold no one reads: the buffer heads are freed). The
// caller gives back their charge.
[[gnu::always_inline]] inline void write_queue_free_acked_run(sock *sk, skbuff *stop, u32 freed)
{
	skbuff_queue_head *queue = &sk->write_queue;
	skbuff *skb = queue->next;
	queue->qlen -= freed;
	queue->next = stop;
	ring_links(stop)->prev = reinterpret_cast<skbuff *>(queue);
	do {
		skbuff *next = skb->next;
		__kfree_skb(skb);
		skb = next;
	} while (skb != stop);
}

// Frees the freed wholly acknowledged buffers at the write queue's head,
// for any socket: each is stamped if asked, unlinked, cleared from the
// hints and freed in turn. Out of line, as the ACK's common case cuts the
// run instead (write_queue_free_acked_run): its registers then stay out
// of the ACK's path.
[[gnu::noinline]] void write_queue_free_acked_each(sock *sk, u32 freed, u32 prior_snd_una)
{
	for (; freed; freed--) {
		skbuff *skb = sk->write_queue.next;
		if (unlikely(sk->ts_flags & SOF_TIMESTAMPING_TX_ACK))
			ack_timestamp(sk, skb, prior_snd_una);
		write_queue_free_uncharged(sk, skb);
	}
}

// Trims the acknowledged head of a multi-segment buffer the ACK reaches
// into; the segments that went with it (0 for a buffer of one segment or
// one not reached).
u32 partly_acked(sock *sk, skbuff *skb)
{
	tcp_socket *tp = tcp_sk(sk);
	u32 packets_before = tcp_skb_pcount(skb);
	if (packets_before == 1 || !after(tp->snd_una, tcp_skb_cb(skb)->seq))
		return 0;
	if (tcp_trim_buffer_head(sk, skb, tp->snd_una - tcp_skb_cb(skb)->seq))
		return 0;
	return packets_before - tcp_skb_pcount(skb);
}

// The estimator's step for one sample; inline in the ACK path, which takes
// one per ACK.
[[gnu::always_inline]] inline void srtt_sample(sock *sk, long mrtt_us)
{
	tcp_socket *tp = tcp_sk(sk);
	long m = mrtt_us;
	u32 srtt = tp->srtt_x8_us;

	if (srtt != 0) {
		m -= static_cast<long>(srtt >> 3);
		srtt += static_cast<u32>(m);
		if (m < 0) {
			// A sample below the average moves the deviation by an eighth.
			m = -m;
			m -= static_cast<long>(tp->rtt_mdev_x4_us >> 2);
			if (m > 0)
				m >>= 3;
		} else {
			m -= static_cast<long>(tp->rtt_mdev_x4_us >> 2);
		}
		tp->rtt_mdev_x4_us += static_cast<u32>(m);
		if (tp->rtt_mdev_x4_us > tp->rtt_mdev_max_us) {
			tp->rtt_mdev_max_us = tp->rtt_mdev_x4_us;
			if (tp->rtt_mdev_max_us > tp->rtt_var_us)
				tp->rtt_var_us = tp->rtt_mdev_max_us;
		}
		if (after(tp->snd_una, tp->rtt_var_seq)) {
			// One RTT period ended: let the variance decay towards this period's peak.
			if (tp->rtt_mdev_max_us < tp->rtt_var_us)
				tp->rtt_var_us -= (tp->rtt_var_us - tp->rtt_mdev_max_us) >> 2;
			tp->rtt_var_seq = tp->snd_nxt;
			tp->rtt_mdev_max_us = rto_min_us(sk);
		}
	} else {
		srtt = static_cast<u32>(m) << 3;
		tp->rtt_mdev_x4_us = static_cast<u32>(m) << 1;
		tp->rtt_var_us = max_of(tp->rtt_mdev_x4_us, rto_min_us(sk));
		tp->rtt_mdev_max_us = tp->rtt_var_us;
		tp->rtt_var_seq = tp->snd_nxt;
	}
	tp->srtt_x8_us = max_of(1u, srtt);
}

// A sample was taken: the estimator, the RTO, no more back-off. Karn: an
// acknowledgement of retransmitted data gives no sequence sample.
bool rtt_update(sock *sk, int flag, long seq_rtt_us, long sack_rtt_us)
{
	tcp_socket *tp = tcp_sk(sk);
	if (flag & TCP_ACK_RETRANS_DATA_ACKED)
		seq_rtt_us = -1;
	if (seq_rtt_us < 0)
		seq_rtt_us = sack_rtt_us;
	if (seq_rtt_us < 0 && tp->rx_opt.ts_seen && tp->rx_opt.peer_tsecr && (flag & TCP_ACK_ACKED))
		seq_rtt_us = static_cast<long>(jiffies_to_usecs(static_cast<u32>(jiffies) - tp->rx_opt.peer_tsecr));
	if (seq_rtt_us < 0)
		return false;
	srtt_sample(sk, seq_rtt_us);
	tcp_set_rto(sk);
	inet_csk(sk)->backoff = 0;
	return true;
}

void mtu_probe_success(sock *sk)
{
	tcp_socket *tp = tcp_sk(sk);
	inet_conn_sock *icsk = inet_csk(sk);
	tp->saved_ssthresh = current_ssthresh(sk);
	tp->cwnd = tp->cwnd * static_cast<u32>(tcp_mtu_for_mss(sk, static_cast<int>(tp->cached_mss))) /
		   static_cast<u32>(icsk->mtup.probe_size);
	tp->cwnd_grow_count = 0;
	tp->cwnd_event_time = static_cast<u32>(jiffies);
	tp->ssthresh = current_ssthresh(sk);
	icsk->mtup.search_low = icsk->mtup.probe_size;
	icsk->mtup.probe_size = 0;
	tcp_sync_mss(sk, icsk->pmtu_cookie);
}

// What the walk over the acknowledged buffers gathers. The sequence
// sample comes from the first original buffer, the congestion-control one
// from the last.
struct acked_walk {
	s64 last_stamp;
	long seq_rtt_us;
	u32 reord, pkts_acked;
	int flag;
	bool stamped;
};

// A buffer never retransmitted: the RTT samples and the recovery flag.
[[gnu::always_inline]] inline void original_acked(const tcp_socket *tp, acked_walk &w, const skbuff *skb, u32 now_j,
						  u32 now_us)
{
	w.last_stamp = skb->timestamp;
	if (!w.stamped) {
		w.seq_rtt_us = tcp_stamp_delta_us(now_j, now_us, w.last_stamp);
		w.stamped = true;
	}
	if (!after(tcp_skb_cb(skb)->end_seq, tp->recover_seq))
		w.flag |= TCP_ACK_ORIG_SACK_ACKED;
}

// The counters and flags of one buffer acknowledged acked_pcount segments
// deep, in queue order.
[[gnu::always_inline]] inline void acked_account(tcp_socket *tp, acked_walk &w, const skbuff *skb, u32 acked_pcount,
						 u32 now_j, u32 now_us)
{
	const tcp_skb_control *scb = tcp_skb_cb(skb);
	u8 sacked = scb->sack_state;
	if (likely(!(sacked & (TCPCB_RETRANS | TCPCB_SACKED_ACKED | TCPCB_LOST)))) {
		// Sent once, neither SACKed nor marked lost, the usual buffer: the
		// general case below without its three tests.
		original_acked(tp, w, skb, now_j, now_us);
		w.reord = min_of(w.pkts_acked, w.reord);
	} else {
		if (sacked & TCPCB_RETRANS) {
			if (sacked & TCPCB_SACKED_RETRANS)
				tp->retrans_segs -= acked_pcount;
			w.flag |= TCP_ACK_RETRANS_DATA_ACKED;
		} else {
			original_acked(tp, w, skb, now_j, now_us);
			if (!(sacked & TCPCB_SACKED_ACKED))
				w.reord = min_of(w.pkts_acked, w.reord);
		}
		if (sacked & TCPCB_SACKED_ACKED)
			tp->sacked_segs -= acked_pcount;
		if (sacked & TCPCB_LOST)
			tp->lost_segs -= acked_pcount;
	}
	// unacked_segs loses the sum of these after the walk, which reads it nowhere.
	w.pkts_acked += acked_pcount;
	if (scb->tcp_flags & TCPHDR_SYN) {
		w.flag |= TCP_ACK_SYN_ACKED;
		tp->first_retrans_time = 0;
	} else {
		w.flag |= TCP_ACK_DATA_ACKED;
	}
}

// Frees the wholly acknowledged buffers at the head of the write queue,
// keeps the flight counters and takes the RTT samples; the flags it adds.
// The counting walks the buffers first and calls nothing, so that its
// state stays in registers; the buffers are then unlinked and freed, each
// after its acknowledgement time stamp as before, and last comes the
// buffer the ACK reaches into.
int retransmit_queue_clean(sock *sk, u32 prior_fack, u32 prior_snd_una, long sack_rtt_us)
{
	tcp_socket *tp = tcp_sk(sk);
	inet_conn_sock *icsk = inet_csk(sk);
	u32 now_us = tcp_clock_us(), now_j = static_cast<u32>(jiffies);
	u32 prior_sacked = tp->sacked_segs;
	acked_walk w = {0, -1, tp->unacked_segs, 0, 0, false};
	// The true size of the buffers freed, given back after the walk: the
	// walk itself reads no charge, and a frame-kept sum costs less than
	// the three counters' updates for every buffer.
	int freed_bytes = 0;
	u32 freed = 0;
	long seq_rtt_us, ca_rtt_us = -1;
	const skbuff *queue_end = reinterpret_cast<const skbuff *>(&sk->write_queue);
	const skbuff *send_head = tcp_send_head(sk);
	u32 snd_una = tp->snd_una;

	// The unsent head, when there is one, is a buffer of the queue: the
	// walk meets it before the queue's end, so one end to test.
	const skbuff *walk_end = send_head ? send_head : queue_end;
	skbuff *stop = sk->write_queue.next;
	for (; stop != walk_end; stop = stop->next) {
		if (after(tcp_skb_cb(stop)->end_seq, snd_una))
			break;
		acked_account(tp, w, stop, tcp_skb_pcount(stop), now_j, now_us);
		freed_bytes += static_cast<int>(stop->true_size);
		freed++;
	}
	if (!freed) {
		// Nothing wholly acknowledged.
	} else if (likely(!(sk->ts_flags & SOF_TIMESTAMPING_TX_ACK) && !tp->retransmit_hint && !tp->lost_hint)) {
		write_queue_free_acked_run(sk, stop, freed);
	} else {
		write_queue_free_acked_each(sk, freed, prior_snd_una);
	}
	skbuff *skb = tcp_write_queue_head(sk);
	if (skb && skb != tcp_send_head(sk)) {
		if (unlikely(sk->ts_flags & SOF_TIMESTAMPING_TX_ACK))
			ack_timestamp(sk, skb, prior_snd_una);
		if (u32 acked_pcount = partly_acked(sk, skb))
			acked_account(tp, w, skb, acked_pcount, now_j, now_us);
	}
	u32 pkts_acked = w.pkts_acked, reord = w.reord;
	int flag = w.flag;
	seq_rtt_us = w.seq_rtt_us;
	tp->unacked_segs -= pkts_acked;
	if (freed_bytes)
		tcp_queued_uncharge(sk, freed_bytes);

	if (!before(tp->snd_up, prior_snd_una) && !after(tp->snd_up, tp->snd_una))
		tp->snd_up = tp->snd_una;
	if (skb && (tcp_skb_cb(skb)->sack_state & TCPCB_SACKED_ACKED))
		flag |= TCP_ACK_SACK_RENEGING;
	if (w.stamped)
		ca_rtt_us = tcp_stamp_delta_us(now_j, now_us, w.last_stamp);
	bool sampled = rtt_update(sk, flag, seq_rtt_us, sack_rtt_us);

	if (flag & TCP_ACK_ACKED) {
		tcp_rto_rearm(sk);
		if (unlikely(icsk->mtup.probe_size && !before(tp->snd_una, tp->mtu_probe_range.end)))
			mtu_probe_success(sk);
		if (!(tp->rx_opt.sack_mode & TCP_SACK_SEEN)) {
			// Reno: the duplicate ACKs counted stand for segments now acknowledged.
			if (pkts_acked > 0)
				tp->sacked_segs = pkts_acked - 1 >= tp->sacked_segs ? 0 : tp->sacked_segs - (pkts_acked - 1);
			tcp_reno_reordering_check(sk, static_cast<int>(pkts_acked));
		} else {
			if (reord < prior_fack)
				tcp_reordering_raise(sk, static_cast<int>(tp->fack_segs - reord), false);
			// A hint of none or below (the usual one) loses nothing: no store.
			if (tp->lost_count_hint > 0) {
				u32 delta = (tp->rx_opt.sack_mode & TCP_FACK_ENABLED) ? pkts_acked
										   : prior_sacked - tp->sacked_segs;
				tp->lost_count_hint -= min_of(static_cast<u32>(tp->lost_count_hint), delta);
			}
		}
		if (tp->fack_segs)
			tp->fack_segs -= min_of(pkts_acked, tp->fack_segs);
		const tcp_congestion_control_ops *ca = icsk->ca_ops;
		if (ca && ca->ack_sample) {
			unsigned long rtt = min_of(static_cast<unsigned long>(ca_rtt_us), static_cast<unsigned long>(sack_rtt_us));
			ca->ack_sample(sk, pkts_acked, static_cast<s32>(rtt));
		}
	} else if (skb && sampled && sack_rtt_us >= 0 &&
		   sack_rtt_us > tcp_stamp_delta_us(now_j, now_us, skb->timestamp)) {
		// A SACK of data sent after the head does not prove the head alive.
		tcp_rto_rearm(sk);
	}

	if (!tp->unacked_segs && (tp->rx_opt.sack_mode & TCP_SACK_SEEN))
		tp->lost_segs = tp->sacked_segs = tp->retrans_segs = 0;
	return flag;
}

bool may_raise_cwnd(const sock *sk, int flag)
{
	if (in_cwnd_reduction(sk))
		return false;
	if (tcp_sk(sk)->reordering > static_cast<u32>(sysctl_tcp_reordering))
		return flag & TCP_ACK_FORWARD_PROGRESS;
	return flag & TCP_ACK_DATA_ACKED;
}

bool ack_is_doubtful(const sock *sk, int flag)
{
	return !(flag & TCP_ACK_NOT_DUP) || (flag & TCP_ACK_CA_ALERT) || inet_csk(sk)->ca_state != TCP_CA_Open;
}

}  // namespace

u32 tcp_rto_min(const sock *sk)
{
	if (const dst_cache_entry *dst = sk->route_cache) {
		const u32 *metrics = dst_metrics_ptr(dst);
		if (metrics[fib_metric_lock - 1] & (1u << fib_metric_rto_min))
			return static_cast<u32>(msecs_to_jiffies(metrics[fib_metric_rto_min - 1]));
	}
	return TCP_RTO_MIN;
}

void tcp_srtt_update(sock *sk, long mrtt_us) { srtt_sample(sk, mrtt_us); }

void tcp_set_rto(sock *sk)
{
	const tcp_socket *tp = tcp_sk(sk);
	u32 rto = static_cast<u32>(usecs_to_jiffies((tp->srtt_x8_us >> 3) + tp->rtt_var_us));
	inet_csk(sk)->rto = min_of(rto, TCP_RTO_MAX);
}

void tcp_rto_rearm(sock *sk)
{
	const tcp_socket *tp = tcp_sk(sk);
	inet_conn_sock *icsk = inet_csk(sk);
	// A passive Fast Open socket's timer serves its SYN-ACK until the handshake ends.
	if (tp->fastopen_request_sock)
		return;
	if (!tp->unacked_segs) {
		tcp_xmit_timer_clear(sk);
		return;
	}
	u32 rto = icsk->rto;
	if (icsk->pending == ICSK_TIME_EARLY_RETRANS || icsk->pending == ICSK_TIME_LOSS_PROBE) {
		s32 delta = static_cast<s32>(tcp_skb_timestamp(tcp_write_queue_head(sk)) + rto - static_cast<u32>(jiffies));
		if (delta > 0)
			rto = static_cast<u32>(delta);
	}
	tcp_xmit_timer_arm(sk, ICSK_TIME_RETRANS, rto);
}

void tcp_pacing_rate_refresh(sock *sk)
{
	const tcp_socket *tp = tcp_sk(sk);
	u32 segs = max_of(tp->cwnd, tp->unacked_segs), srtt = tp->srtt_x8_us;
	// The MSS x 2 x 8,000,000 x segs of the rate is y x 1,024, y the MSS
	// x segs x 15,625: while y fits 32 bits and the RTT 22, y = q x srtt
	// + r gives the quotient as q x 1,024 + r x 1,024 / srtt exactly, two
	// 32-bit divisions instead of the 64-bit one.
	u64 mss_segs = static_cast<u64>(tp->cached_mss) * segs;
	u64 rate;
	if (srtt && srtt < (1u << 22) && mss_segs <= 0xFFFFFFFFu / 15625u) {
		u32 y = static_cast<u32>(mss_segs) * 15625u;
		rate = (static_cast<u64>(y / srtt) << 10) + (((y % srtt) << 10) / srtt);
	} else {
		rate = static_cast<u64>(tp->cached_mss) * 2 * 8000000ull * segs;
		if (srtt)
			do_div(rate, srtt);  // a 32-bit divisor: no 64-bit divide
	}
	// The queueing discipline reads the rate without the socket lock: one word store.
	__atomic_store_n(&sk->pace_rate, static_cast<u32>(min_of<u64>(rate, sk->pace_rate_max)), __ATOMIC_RELAXED);
}

void tcp_send_buffer_grow(sock *sk)
{
	const tcp_socket *tp = tcp_sk(sk);
	// The segment with its overhead, rounded up to a power of two (it is
	// at least 480): one bit search, not a loop of doublings.
	u32 per_mss = max_of<u32>(tp->rx_opt.peer_mss_limit, tp->cached_mss) + 480;
	per_mss = (1u << (32 - __builtin_clz(per_mss - 1))) + 176;
	u32 nr_segs = max_of(max_of(TCP_INIT_CWND, tp->cwnd), tp->reordering + 1);
	int sndmem = static_cast<int>(2 * nr_segs * per_mss);
	if (sk->snd_limit < sndmem)
		sk->snd_limit = min_of(sndmem, sysctl_tcp_wmem[2]);
}

// Inline in its one caller, the data-send check after every ACK: its call
// and frame were a tenth of it.
[[gnu::always_inline]] void tcp_write_space_check(sock *sk)
{
	if (!sock_flag(sk, SOCK_WRITE_QUEUE_SHRUNK))
		return;
	sock_reset_flag(sk, SOCK_WRITE_QUEUE_SHRUNK);
	if (!sk->owner_socket || !((sk->owner_socket->flags >> SOCKET_WRITER_BLOCKED) & 1))
		return;
	const tcp_socket *tp = tcp_sk(sk);
	u32 in_flight = tp->unacked_segs - tp->sacked_segs - tp->lost_segs + tp->retrans_segs;
	bool expand = !(sk->user_set & SOCK_SNDBUF_LOCK) && !tcp_memory_pressure &&
		      atomic_read(&tcp_memory_allocated) < sysctl_tcp_mem[0] && in_flight < tp->cwnd;
	if (expand) {
		tcp_send_buffer_grow(sk);
		tcp_sk(sk)->cwnd_event_time = static_cast<u32>(jiffies);
	}
	if (sk->on_write_space)
		sk->on_write_space(sk);
}

void tcp_loss_probe_ack(sock *sk, u32 ack, int flag)
{
	tcp_socket *tp = tcp_sk(sk);
	if (before(ack, tp->probe_high_seq))
		return;
	if (flag & TCP_ACK_DSACK) {
		// The first transmission and the probe both arrived: nothing was lost.
		tp->probe_high_seq = 0;
	} else if (after(ack, tp->probe_high_seq)) {
		// The probe repaired a loss: reduce as for local congestion.
		tcp_cwnd_reduction_start(sk);
		tcp_ca_state_set(sk, TCP_CA_CWR);
		tp->cwnd = tp->ssthresh;
		tp->cwnd_event_time = static_cast<u32>(jiffies);
		tcp_ca_window_event(sk, CA_EVENT_COMPLETE_CWR);
		tcp_ca_state_settle(sk);
	} else if (!(flag & (TCP_ACK_SND_UNA_ADVANCED | TCP_ACK_NOT_DUP | TCP_ACK_DATA_SACKED))) {
		tp->probe_high_seq = 0;
	}
}

// Inline in the handler of a header-predicted pure ACK, which then has
// one frame for the ACK and the sending it allows; called elsewhere.
[[gnu::always_inline]] int tcp_ack_process_inline(sock *sk, const skbuff *skb, int flag)
{
	tcp_socket *tp = tcp_sk(sk);
	inet_conn_sock *icsk = inet_csk(sk);
	const tcp_skb_control *cb = tcp_skb_cb(skb);
	u32 prior_snd_una = tp->snd_una;
	u32 ack_seq = cb->seq, ack = cb->ack_seq;
	u32 prior_fack = tp->fack_segs, prior_packets = tp->unacked_segs;
	u32 prior_unsacked = tp->unacked_segs - tp->sacked_segs;
	long sack_rtt_us = -1;
	int acked = 0;

	if (before(ack, prior_snd_una)) {
		// More than a maximal window behind: a blind injection, answered only by a challenge ACK.
		if (before(ack, prior_snd_una - tp->max_peer_window)) {
			tcp_challenge_ack_send(sk, skb);
			return -1;
		}
		if (cb->sack_state) {
			long sacked_rtt_us = -1;
			flag |= tcp_sack_scoreboard_update(sk, skb, prior_snd_una, &sacked_rtt_us);
			tcp_recovery_step(sk, 0, prior_unsacked, false, flag);
		}
		if (sock_flag(sk, SOCK_DEBUG))
			printk(KERN_DEBUG "Ack %u before %u:%u\n", ack, tp->snd_una, tp->snd_nxt);
		return 0;
	}
	if (after(ack, tp->snd_nxt)) {
		if (sock_flag(sk, SOCK_DEBUG))
			printk(KERN_DEBUG "Ack %u after %u:%u\n", ack, tp->snd_una, tp->snd_nxt);
		return -1;
	}

	if (icsk->pending == ICSK_TIME_EARLY_RETRANS || icsk->pending == ICSK_TIME_LOSS_PROBE)
		tcp_rto_rearm(sk);
	if (after(ack, prior_snd_una)) {
		flag |= TCP_ACK_SND_UNA_ADVANCED;
		icsk->retransmits = 0;
	}
	if (flag & TCP_ACK_UPDATE_TS_RECENT)
		tcp_ts_recent_update(tp, ack_seq);

	if (!(flag & TCP_ACK_SLOWPATH) && after(ack, prior_snd_una)) {
		// Header prediction: the window is the one predicted, only snd_una moves.
		tp->snd_wl1 = ack_seq;
		snd_una_advance(tp, ack);
		flag |= TCP_ACK_WIN_UPDATE;
		ca_ack_event(sk, CA_ACK_WIN_UPDATE);
	} else {
		u32 ack_ev_flags = CA_ACK_SLOWPATH;
		if (ack_seq != cb->end_seq)
			flag |= TCP_ACK_DATA;
		flag |= window_update(sk, skb, ack, ack_seq);
		if (cb->sack_state) {
			// Through a copy: the sample itself then needs no home in the frame.
			long sacked_rtt_us = -1;
			flag |= tcp_sack_scoreboard_update(sk, skb, prior_snd_una, &sacked_rtt_us);
			sack_rtt_us = sacked_rtt_us;
		}
		const tcp_header *th = tcp_hdr(skb);
		if ((th->flags & (TCPHDR_ECE | TCPHDR_SYN)) == TCPHDR_ECE && (tp->ecn_state & TCP_ECN_OK)) {
			flag |= TCP_ACK_ECE;
			ack_ev_flags |= CA_ACK_ECE;
		}
		if (flag & TCP_ACK_WIN_UPDATE)
			ack_ev_flags |= CA_ACK_WIN_UPDATE;
		ca_ack_event(sk, ack_ev_flags);
	}

	sk->soft_error = 0;
	icsk->probes_out = 0;
	tp->last_ack_time = static_cast<u32>(jiffies);

	if (!prior_packets) {
		// Nothing was in flight.
		if (flag & TCP_ACK_DSACK)
			tcp_recovery_step(sk, acked, prior_unsacked, false, flag);
		if (tcp_send_head(sk))
			zero_window_probe_check(sk);
		if (tp->probe_high_seq)
			tcp_loss_probe_ack(sk, ack, flag);
		return 1;
	}

	flag |= retransmit_queue_clean(sk, prior_fack, prior_snd_una, sack_rtt_us);
	acked = static_cast<int>(prior_packets - tp->unacked_segs);

	if (may_raise_cwnd(sk, flag) && icsk->ca_ops && icsk->ca_ops->cong_avoid) {
		icsk->ca_ops->cong_avoid(sk, ack, static_cast<u32>(acked));
		tp->cwnd_event_time = static_cast<u32>(jiffies);
	}
	if (ack_is_doubtful(sk, flag)) {
		bool is_dupack = !(flag & (TCP_ACK_SND_UNA_ADVANCED | TCP_ACK_NOT_DUP));
		tcp_recovery_step(sk, acked, prior_unsacked, is_dupack, flag);
	}
	if (tp->probe_high_seq)
		tcp_loss_probe_ack(sk, ack, flag);
	if ((flag & TCP_ACK_FORWARD_PROGRESS) || !(flag & TCP_ACK_NOT_DUP))
		route_confirm(sk);
	if (icsk->pending == ICSK_TIME_RETRANS)
		tcp_loss_probe_schedule(sk);
	tcp_pacing_rate_refresh(sk);
	return 1;
}

int tcp_ack_process(sock *sk, const skbuff *skb, int flag) { return tcp_ack_process_inline(sk, skb, flag); }

}  // namespace quarn
