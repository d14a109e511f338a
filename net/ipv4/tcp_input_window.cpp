// The receiver's estimators and policies: the peer's segment size, the
// quick-ACK credit and the delayed-ACK time-out, the receiver RTT, the
// growth of the advertised-window limit, the buffers at establishment and
// their auto-tuning from what the reader consumes, ECN marks on data, and
// whether an ACK goes out now or later.
// Runs with the socket lock held.
#include "jiffies.h"
#include "net/ipv4_sysctl.h"
#include "net/tcp.h"

namespace quarn {

namespace {

template <typename T> constexpr T min_of(T a, T b) { return a < b ? a : b; }
template <typename T> constexpr T max_of(T a, T b) { return a > b ? a : b; }

// What a segment ending a burst carries: the peer sends short segments.
constexpr u8 REMNANT_FLAGS = TCPHDR_FIN | TCPHDR_URG | TCPHDR_SYN | TCPHDR_PSH;
// Segments this long or longer may grow the window limit.
constexpr unsigned int GROW_MIN_LEN = 128;

int win_from_space(int space) { return tcp_win_from_space(space, sysctl_tcp_adv_win_scale); }

// The peer's segment size, learned from full-sized segments; short ones
// mark the ACK pushed so that it goes sooner. skb_len is skb->len, read by
// the caller before its stores into the sock.
void rcv_mss_measure(sock *sk, const skbuff *skb, unsigned int skb_len)
{
	inet_conn_sock *icsk = inet_csk(sk);
	const unsigned int lss = icsk->ack.last_seg_size;
	icsk->ack.last_seg_size = 0;
	unsigned int len = skb_shinfo(skb)->gso_size ? skb_shinfo(skb)->gso_size : skb_len;
	if (len >= icsk->ack.rcv_mss) {
		icsk->ack.rcv_mss = static_cast<u16>(len);
		return;
	}
	len += static_cast<unsigned int>(skb->data - skb_transport_header(skb));
	if (len >= TCP_MSS_DEFAULT + sizeof(tcp_header) ||
	    (len >= TCP_MIN_MSS + sizeof(tcp_header) && !(tcp_hdr(skb)->flags & REMNANT_FLAGS))) {
		len -= tcp_sk(sk)->header_len;
		icsk->ack.last_seg_size = static_cast<u16>(len);
		if (len == lss) {
			icsk->ack.rcv_mss = static_cast<u16>(len);
			return;
		}
	}
	if (icsk->ack.pending & ICSK_ACK_PUSHED)
		icsk->ack.pending |= ICSK_ACK_PUSHED2;
	icsk->ack.pending |= ICSK_ACK_PUSHED;
}

// The receiver RTT by window: the time until the sequence one window
// ahead of the start has arrived, now (in ticks) the arrival's time.
void rcv_rtt_by_window(sock *sk, u32 now)
{
	tcp_socket *tp = tcp_sk(sk);
	if (tp->rcv_rtt_estimate.time) {
		if (before(tp->rcv_nxt, tp->rcv_rtt_estimate.seq))
			return;
		tcp_rcv_rtt_sample(sk, now - tp->rcv_rtt_estimate.time, 1);
	}
	tp->rcv_rtt_estimate.seq = tp->rcv_nxt + tp->rcv_wnd;
	tp->rcv_rtt_estimate.time = now;
}

}  // namespace

void tcp_initialize_rcv_mss(sock *sk)
{
	const tcp_socket *tp = tcp_sk(sk);
	u32 hint = min_of<u32>(tp->adv_mss, tp->cached_mss);
	hint = min_of(hint, tp->rcv_wnd / 2);
	hint = min_of<u32>(hint, TCP_MSS_DEFAULT);
	hint = max_of<u32>(hint, TCP_MIN_MSS);
	inet_csk(sk)->ack.rcv_mss = static_cast<u16>(hint);
}

void tcp_quickack_raise(sock *sk)
{
	inet_conn_sock *icsk = inet_csk(sk);
	unsigned int rcv_mss = icsk->ack.rcv_mss ? icsk->ack.rcv_mss : TCP_MIN_MSS;
	unsigned int quickacks = tcp_sk(sk)->rcv_wnd / (2 * rcv_mss);
	if (quickacks == 0)
		quickacks = 2;
	if (quickacks > icsk->ack.quick)
		icsk->ack.quick = static_cast<u8>(min_of(quickacks, TCP_MAX_QUICKACKS));
}

void tcp_quickack_mode_enter(sock *sk)
{
	inet_conn_sock *icsk = inet_csk(sk);
	tcp_quickack_raise(sk);
	icsk->ack.pingpong = 0;
	icsk->ack.ato = TCP_ATO_MIN;
}

bool tcp_in_quickack_mode(const sock *sk)
{
	const inet_conn_sock *icsk = inet_csk(sk);
	return icsk->ack.quick && !icsk->ack.pingpong;
}

void tcp_rcv_rtt_sample(sock *sk, u32 sample, int win_dep)
{
	tcp_socket *tp = tcp_sk(sk);
	u32 rtt = tp->rcv_rtt_estimate.rtt;
	u32 m = max_of(sample, 1u);
	if (!rtt)
		rtt = m << 3;
	else if (win_dep)
		rtt = min_of(rtt, m << 3);
	else
		rtt = rtt - (rtt >> 3) + m;
	tp->rcv_rtt_estimate.rtt = rtt;
}

void tcp_rcv_window_grow(sock *sk, skbuff *skb)
{
	tcp_socket *tp = tcp_sk(sk);
	// At its clamp already, as mostly once a bulk transfer has run a
	// while: the free space is not read.
	if (tp->rcv_window_threshold >= tp->window_clamp)
		return;
	int free_space = sk->rcv_limit - sk_rmem_alloc_get(sk);
	if (static_cast<int>(tp->rcv_window_threshold) >= win_from_space(free_space) || tcp_memory_pressure)
		return;

	int len = static_cast<int>(skb->len);
	int incr = 0;
	if (win_from_space(static_cast<int>(skb->true_size)) <= len) {
		// A well-filled buffer: grow by two segments.
		incr = 2 * tp->adv_mss;
	} else {
		// A buffer mostly overhead grows the limit only while it is small
		// against the largest receive buffer.
		int truesize = win_from_space(static_cast<int>(skb->true_size)) >> 1;
		int window = win_from_space(sysctl_tcp_rmem[2]) >> 1;
		while (static_cast<int>(tp->rcv_window_threshold) <= window) {
			if (truesize <= len) {
				incr = 2 * inet_csk(sk)->ack.rcv_mss;
				break;
			}
			truesize >>= 1;
			window >>= 1;
		}
	}
	if (incr) {
		incr = max_of(incr, 2 * len);
		tp->rcv_window_threshold = min_of(tp->rcv_window_threshold + static_cast<u32>(incr), tp->window_clamp);
		inet_csk(sk)->ack.quick |= 1;
	}
}

void tcp_ecn_rcv_check(sock *sk, skbuff *skb)
{
	tcp_socket *tp = tcp_sk(sk);
	const tcp_congestion_control_ops *ca = inet_csk(sk)->ca_ops;
	bool ca_needs_ecn = ca && (ca->flags & TCP_CONG_NEEDS_ECN);
	switch (tcp_skb_cb(skb)->dsfield & 3) {
	case 0:
		// Not ECN-capable after marks were seen: a retransmission that lost its mark.
		if (tp->ecn_state & TCP_ECN_SEEN)
			tcp_quickack_mode_enter(sk);
		break;
	case 3:
		if (ca_needs_ecn)
			tcp_ca_window_event(sk, CA_EVENT_ECN_IS_CE);
		if (!(tp->ecn_state & TCP_ECN_DEMAND_CWR)) {
			// Every ACK carries ECE until the peer answers with CWR.
			tcp_quickack_mode_enter(sk);
			tp->ecn_state |= TCP_ECN_DEMAND_CWR;
		}
		tp->ecn_state |= TCP_ECN_SEEN;
		break;
	default:
		if (ca_needs_ecn)
			tcp_ca_window_event(sk, CA_EVENT_ECN_NO_CE);
		tp->ecn_state |= TCP_ECN_SEEN;
		break;
	}
}

// Inline in its two callers, the established fast path among them: it
// runs for every data segment.
[[gnu::always_inline]] void tcp_data_arrival_note_at(sock *sk, skbuff *skb, u32 now)
{
	tcp_socket *tp = tcp_sk(sk);
	inet_conn_sock *icsk = inet_csk(sk);
	// Read before the byte stores below, which the compiler cannot tell
	// from the buffer's fields; nothing here changes it.
	const unsigned int len = skb->len;

	icsk->ack.pending |= ICSK_ACK_SCHED;
	rcv_mss_measure(sk, skb, len);
	rcv_rtt_by_window(sk, now);

	if (!icsk->ack.ato) {
		// First data: acknowledge the first segments at once.
		tcp_quickack_raise(sk);
		icsk->ack.ato = TCP_ATO_MIN;
	} else {
		s32 m = static_cast<s32>(now - icsk->ack.lrcvtime);
		if (m <= static_cast<s32>(TCP_ATO_MIN / 2)) {
			icsk->ack.ato = (icsk->ack.ato >> 1) + TCP_ATO_MIN / 2;
		} else if (m < static_cast<s32>(icsk->ack.ato)) {
			icsk->ack.ato = min_of((icsk->ack.ato >> 1) + static_cast<u32>(m), icsk->rto);
		} else if (m > static_cast<s32>(icsk->rto)) {
			// A pause longer than the RTO: the peer restarts from slow start.
			tcp_quickack_raise(sk);
			sk_mem_reclaim(sk);
		}
	}
	icsk->ack.lrcvtime = now;

	if (tp->ecn_state & TCP_ECN_OK)
		tcp_ecn_rcv_check(sk, skb);
	if (len >= GROW_MIN_LEN)
		tcp_rcv_window_grow(sk, skb);
}

[[gnu::always_inline]] void tcp_data_arrival_note(sock *sk, skbuff *skb)
{
	tcp_data_arrival_note_at(sk, skb, static_cast<u32>(jiffies));
}

void tcp_buffer_space_init(sock *sk)
{
	tcp_socket *tp = tcp_sk(sk);
	int adv_mss = tp->adv_mss;

	if (!(sk->user_set & SOCK_RCVBUF_LOCK)) {
		int rcvmem = 2 * (adv_mss + static_cast<int>(TCP_SKB_OVERHEAD)) *
			     static_cast<int>(tcp_default_initial_rwnd(static_cast<u32>(adv_mss)));
		if (sysctl_tcp_moderate_rcvbuf)
			rcvmem <<= 2;
		if (sk->rcv_limit < rcvmem)
			sk->rcv_limit = min_of(rcvmem, sysctl_tcp_rmem[2]);
	}
	if (!(sk->user_set & SOCK_SNDBUF_LOCK))
		tcp_send_buffer_grow(sk);

	tp->rcv_space.space = static_cast<s32>(tp->rcv_wnd);
	tp->rcv_space.seq = tp->read_seq;
	tp->rcv_space.time = static_cast<u32>(jiffies);

	u32 maxwin = static_cast<u32>(win_from_space(sk->rcv_limit));
	u32 mss = static_cast<u32>(adv_mss);
	if (tp->window_clamp >= maxwin) {
		tp->window_clamp = maxwin;
		if (sysctl_tcp_app_win && maxwin > 4 * mss)
			tp->window_clamp = max_of(maxwin - (maxwin >> sysctl_tcp_app_win), 4 * mss);
	}
	// One segment stays reserved for the application's buffer.
	if (sysctl_tcp_app_win && tp->window_clamp > 2 * mss && tp->window_clamp + mss > maxwin)
		tp->window_clamp = max_of(2 * mss, maxwin - mss);
	tp->rcv_window_threshold = min_of(tp->rcv_window_threshold, tp->window_clamp);
	tp->cwnd_event_time = static_cast<u32>(jiffies);
}

// Dynamic right-sizing: once per receiver RTT, a reader that consumed more
// than the last measure gets a buffer for twice what it consumed plus room
// for the sender's growth.
void tcp_rcv_buffer_measure(sock *sk, u32 now)
{
	tcp_socket *tp = tcp_sk(sk);
	int copied = static_cast<int>(tp->read_seq - tp->rcv_space.seq);
	if (copied > tp->rcv_space.space) {
		if (sysctl_tcp_moderate_rcvbuf && !(sk->user_set & SOCK_RCVBUF_LOCK)) {
			int space = tp->rcv_space.space;
			int adv_mss = tp->adv_mss;
			int rcvwin = 2 * copied + 16 * adv_mss;
			if (copied >= space + space / 4) {
				if (copied >= space + space / 2)
					rcvwin <<= 1;
				else
					rcvwin += rcvwin >> 1;
			}
			int rcvmem = adv_mss + static_cast<int>(TCP_SKB_OVERHEAD);
			while (win_from_space(rcvmem) < adv_mss)
				rcvmem += 128;
			int rcvbuf = min_of(rcvwin / adv_mss * rcvmem, sysctl_tcp_rmem[2]);
			if (rcvbuf > sk->rcv_limit) {
				sk->rcv_limit = rcvbuf;
				tp->window_clamp = static_cast<u32>(rcvwin);
			}
		}
		tp->rcv_space.space = copied;
	}
	tp->rcv_space.seq = tp->read_seq;
	tp->rcv_space.time = now;
}

// Inline in its two callers, as tcp_data_arrival_note.
[[gnu::always_inline]] void tcp_ack_send_decide(sock *sk, int ofo_possible)
{
	tcp_socket *tp = tcp_sk(sk);
	// More than one full segment since the last advertisement and a window
	// that would not shrink, quick-ACK mode, or a hole to report: now. The
	// window chosen here is the one the ACK advertises.
	u32 chosen = TCP_WINDOW_UNCHOSEN;
	if ((tp->rcv_nxt - tp->adv_window_seq > inet_csk(sk)->ack.rcv_mss &&
	     (chosen = tcp_receive_window_choose(sk)) >= tp->rcv_wnd) ||
	    tcp_in_quickack_mode(sk) || (ofo_possible && !skb_queue_empty(&tp->ooo_queue))) {
		tcp_send_ack(sk, chosen);
		return;
	}
	tcp_delayed_ack_schedule(sk);
}

}  // namespace quarn
