// The transmit engine: one queued buffer turned into a segment (header,
// options, window, ECN marks, checksum, handed to the family's queue), the
// sending loop that decides how much of the write queue may go now
// (congestion window, peer window, Nagle, TSO deferral, the split point
// and the small-queue limit on bytes below TCP), the small-queue tasklet
// that resumes sending when those bytes are freed, and the release hook
// that runs work deferred while a user owned the socket.
//
// Everything here runs with the socket owned: a task holding its lock, or
// softirq context with bottom halves off and no user owner.
#include "atomic_rmw.h"
#include "bitops.h"
#include "interrupt.h"
#include "irqflags.h"
#include "net/dst.h"
#include "net/inet_sock.h"
#include "net/ip_fib.h"
#include "net/ipv4_sysctl.h"
#include "net/tcp.h"
#include "net_namespace.h"
#include "sched.h"
#include "string.h"

namespace quarn {

namespace {

template <typename T> constexpr T min_of(T a, T b) { return a < b ? a : b; }
template <typename T> constexpr T max_of(T a, T b) { return a > b ? a : b; }

constexpr u8 INET_ECN_MASK = 3;
constexpr u8 INET_ECN_ECT_0 = 2;

u32 *tcp_mib(const sock *sk) { return ipv4_mib_of(sock_net(sk))->tcp; }

namespace {

// The timestamp value a segment carries: its send stamp on our clock.
u32 segment_tsval(const tcp_socket *tp, const skbuff *skb) { return tcp_skb_timestamp(skb) + tp->timestamp_offset; }

}  // namespace

// A counter raised by n at once: one step, not one per unit. Serving a
// softirq (the small-queue tasklet, an ACK's send) nothing can interleave
// with the addition, so it is plain; in process context interrupts are
// masked around it.
void tcp_mib_add(const sock *sk, unsigned int index, u32 n)
{
	u32 *set = tcp_mib(sk);
	if (in_serving_softirq()) {
		set[index] += n;
		return;
	}
	unsigned long flags = arch_local_irq_save();
	set[index] += n;
	arch_local_irq_restore(flags);
}

u32 route_metric(const dst_cache_entry *dst, unsigned int metric)
{
	return dst ? dst_metrics_ptr(dst)[metric - 1] : 0;
}

bool ca_needs_ecn(const sock *sk)
{
	const tcp_congestion_control_ops *ca = inet_csk(sk)->ca_ops;
	return ca && (ca->flags & TCP_CONG_NEEDS_ECN);
}

// The threshold to keep across a window reduction that is not a loss.
u32 tcp_current_ssthresh(const sock *sk)
{
	const tcp_socket *tp = tcp_sk(sk);
	u8 state = inet_csk(sk)->ca_state;
	if (state == TCP_CA_CWR || state == TCP_CA_Recovery)
		return tp->ssthresh;
	return max_of(tp->ssthresh, (tp->cwnd >> 1) + (tp->cwnd >> 2));
}

// ECN marks of a segment that is not a SYN, on a connection that uses ECN.
void tcp_ecn_send(sock *sk, skbuff *skb, tcp_header *th, unsigned int header_len)
{
	tcp_socket *tp = tcp_sk(sk);
	if (!(tp->ecn_state & TCP_ECN_OK))
		return;
	inet_sock *inet = inet_sk(sk);
	// Only new data may carry ECT: a retransmission or a pure ACK must
	// not be marked.
	if (skb->len != header_len && !before(tcp_skb_cb(skb)->seq, tp->snd_nxt)) {
		inet->tos = static_cast<u8>((inet->tos & ~INET_ECN_MASK) | INET_ECN_ECT_0);
		if (tp->ecn_state & TCP_ECN_QUEUE_CWR) {
			tp->ecn_state &= static_cast<u8>(~TCP_ECN_QUEUE_CWR);
			th->flags |= TCPHDR_CWR;
			skb_shinfo(skb)->gso_type |= SKB_GSO_TCP_ECN;
		}
	} else if (!ca_needs_ecn(sk)) {
		inet->tos &= static_cast<u8>(~INET_ECN_MASK);
	}
	if (tp->ecn_state & TCP_ECN_DEMAND_CWR)
		th->flags |= TCPHDR_ECE;
}

// An ACK went out: the quick-ACK credit is spent and the delayed ACK no
// longer due (its timer keeps running and finds nothing to do).
void tcp_event_ack_sent(sock *sk, unsigned int pkts)
{
	inet_conn_sock *icsk = inet_csk(sk);
	if (icsk->ack.quick) {
		if (pkts >= icsk->ack.quick) {
			icsk->ack.quick = 0;
			icsk->ack.ato = TCP_ATO_MIN;
		} else {
			icsk->ack.quick = static_cast<u8>(icsk->ack.quick - pkts);
		}
	}
	icsk->ack.pending = 0;
	icsk->ack.blocked = 0;
}

// Data went out: restart the window after idle, note the send time and
// go interactive when the last receive was recent. The idle test asks
// first for an empty flight, the answer that usually ends it.
void tcp_event_data_sent(sock *sk)
{
	tcp_socket *tp = tcp_sk(sk);
	inet_conn_sock *icsk = inet_csk(sk);
	u32 now = static_cast<u32>(jiffies);
	if (!tp->unacked_segs && sysctl_tcp_slow_start_after_idle && now - tp->last_send_time > icsk->rto)
		tcp_cwnd_restart(sk, static_cast<s32>(now - tp->last_send_time));
	tp->last_send_time = now;
	if (now - icsk->ack.lrcvtime < icsk->ack.ato && !route_metric(sk->route_cache, fib_metric_quickack))
		icsk->ack.pingpong = 1;
}

// The SYN's options: MSS, timestamps, window scale, SACK-permitted and a
// client's Fast Open cookie when it fits.
unsigned int tcp_syn_options(sock *sk, const skbuff *skb, tcp_output_options *opts)
{
	tcp_socket *tp = tcp_sk(sk);
	const dst_cache_entry *dst = sk->route_cache;
	if (dst && dst->ops && dst->ops->advertised_mss) {
		unsigned int route_mss = dst->ops->advertised_mss(dst);
		if (route_mss < tp->adv_mss)
			tp->adv_mss = static_cast<u16>(route_mss);
	}
	tcp_option_settings settings = {sysctl_tcp_window_scaling, sysctl_tcp_sack, sysctl_tcp_timestamps};
	unsigned int size = tcp_syn_options_plan(settings, tp->adv_mss, segment_tsval(tp, skb),
						 tp->rx_opt.ts_recent, tp->rx_opt.rcv_wscale, opts);
	tcp_fastopen_request *fo = tp->fastopen_request;
	if (fo && fo->cookie.len >= 0) {
		unsigned int need = static_cast<unsigned int>(fo->cookie.len) + (fo->cookie.exp ? 4 : 2);
		need = (need + 3) & ~3u;
		if (size + need <= MAX_TCP_OPTION_SPACE) {
			opts->fastopen_cookie = &fo->cookie;
			opts->options |= OPTION_FAST_OPEN_COOKIE;
			size += need;
			tp->syn_had_fastopen = 1;
			tp->syn_fastopen_exp_opt = fo->cookie.exp;
		}
	}
	return size;
}

}  // namespace

// ---- Buffers -------------------------------------------------------------------------------------

void tcp_skb_stamp(skbuff *skb)
{
	u64 tick = static_cast<u32>(jiffies);
	u32 us = tcp_clock_us();
	skb->timestamp = static_cast<s64>(tick << 32 | us);
}

void tcp_skb_stamp_tick(skbuff *skb) { skb->timestamp = static_cast<s64>(u64{static_cast<u32>(jiffies)} << 32); }

void tcp_control_segment_init_fresh(skbuff *skb, u32 seq, u8 flags)
{
	tcp_skb_control *tcb = tcp_skb_cb(skb);
	skb->checksum_state = CHECKSUM_PARTIAL;
	tcb->tcp_flags = flags;
	tcb->tso_segs = 1;
	tcb->seq = seq;
	if (flags & (TCPHDR_SYN | TCPHDR_FIN))
		seq++;
	tcb->end_seq = seq;
}

void tcp_control_segment_init(skbuff *skb, u32 seq, u8 flags)
{
	skbuff_shared_info *shinfo = skb_shinfo(skb);
	skb->csum = 0;
	tcp_skb_cb(skb)->sack_state = 0;
	shinfo->gso_size = 0;
	shinfo->gso_segs = 0;
	shinfo->gso_type = 0;
	tcp_control_segment_init_fresh(skb, seq, flags);
}

namespace {

// A buffer of several segments, out of line: the sending loop, where the
// count is set for every buffer, would work out its divisor ahead in its
// frame for every round.
[[gnu::noinline]] void segment_count_set_several(const sock *sk, skbuff *skb, unsigned int mss)
{
	skbuff_shared_info *shinfo = skb_shinfo(skb);
	tcp_skb_cb(skb)->tso_segs = (skb->len + mss - 1) / mss;
	shinfo->gso_size = static_cast<u16>(mss);
	shinfo->gso_type = static_cast<u16>(sk->seg_kind);
}

}  // namespace

void tcp_segment_count_set(const sock *sk, skbuff *skb, unsigned int mss)
{
	if (skb->len <= mss || skb->checksum_state != CHECKSUM_PARTIAL) {
		// One segment: no division and no segmentation below.
		skbuff_shared_info *shinfo = skb_shinfo(skb);
		tcp_skb_cb(skb)->tso_segs = 1;
		shinfo->gso_size = 0;
		shinfo->gso_type = 0;
	} else {
		segment_count_set_several(sk, skb, mss);
	}
}

int tcp_segment_count_init(const sock *sk, skbuff *skb, unsigned int mss)
{
	int segs = static_cast<int>(tcp_skb_pcount(skb));
	if (!segs || (segs > 1 && skb_shinfo(skb)->gso_size != mss)) {
		tcp_segment_count_set(sk, skb, mss);
		segs = static_cast<int>(tcp_skb_pcount(skb));
	}
	return segs;
}

// ---- The retransmit timer ------------------------------------------------------------------------

void tcp_xmit_timer_arm(sock *sk, u8 kind, u32 when)
{
	inet_conn_sock *icsk = inet_csk(sk);
	if (when > TCP_RTO_MAX)
		when = TCP_RTO_MAX;
	icsk->pending = kind;
	icsk->timeout = jiffies + when;
	sk_reset_timer(sk, &icsk->retransmit_timer, icsk->timeout);
}

void tcp_xmit_timer_clear(sock *sk)
{
	inet_conn_sock *icsk = inet_csk(sk);
	icsk->pending = ICSK_TIME_NONE;
	sk_stop_timer(sk, &icsk->retransmit_timer);
}

// ---- Options ---------------------------------------------------------------------------------------

namespace {

// The SACK blocks the next segment should report, a pending D-SACK one.
unsigned int sack_blocks_due(const tcp_socket *tp) { return tp->rx_opt.sack_block_count + tp->rx_opt.dsack_pending; }

// A segment other than a SYN with timestamps and nothing to report:
// its options are the timestamps alone, in 12 bytes.
constexpr unsigned int TCP_TIMESTAMPS_ALONE_LEN = 12;
bool tcp_timestamps_alone(const tcp_socket *tp) { return tp->rx_opt.ts_enabled && !sack_blocks_due(tp); }

}  // namespace

unsigned int tcp_established_options_plan(sock *sk, const skbuff *skb, tcp_output_options *opts)
{
	tcp_socket *tp = tcp_sk(sk);
	unsigned int size = 0;
	// Plain stores, not a call of the fill engine: planned for every segment.
	*opts = tcp_output_options{};
	if (tp->rx_opt.ts_enabled) {
		opts->options |= OPTION_TS;
		opts->tsval = skb ? segment_tsval(tp, skb) : 0;
		opts->tsecr = tp->rx_opt.ts_recent;
		size += TCP_TIMESTAMPS_ALONE_LEN;
	}
	unsigned int eff_sacks = sack_blocks_due(tp);
	if (eff_sacks) {
		unsigned int room = (MAX_TCP_OPTION_SPACE - 4 - size) / TCPOLEN_SACK_PERBLOCK;
		opts->num_sack_blocks = static_cast<u8>(min_of(eff_sacks, room));
		size += 4 + opts->num_sack_blocks * TCPOLEN_SACK_PERBLOCK;
	}
	return size;
}

// ---- One segment -----------------------------------------------------------------------------------

namespace {

// Header fields in network order a byte at a time: without a byte-swap
// instruction that takes fewer instructions than the swap and one store.
// A 16-bit field:
void put_be16(be16 *field, u16 v)
{
	u8 *p = reinterpret_cast<u8 *>(field);
	p[0] = static_cast<u8>(v >> 8);
	p[1] = static_cast<u8>(v);
}

// Two 32-bit fields one after the other (the sequence numbers), their
// bytes interleaved: four stores of one value in a row are merged back
// into the swap and an unaligned word store.
void put_be32_pair(u8 *p, u32 a, u32 b)
{
	for (unsigned int i = 0; i < 4; i++) {
		p[i] = static_cast<u8>(a >> (24 - 8 * i));
		p[4 + i] = static_cast<u8>(b >> (24 - 8 * i));
	}
}

}  // namespace

// Written out in the small-queue tasklet's sending loop, which sends one
// segment for every completion, and in the bare ACK's send, one for every
// second segment received: no call, frame and register saves of its own
// there. Everyone else calls tcp_transmit_segment.
[[gnu::always_inline]] int tcp_transmit_segment_inline(sock *sk, skbuff *skb, int clone, gfp_t gfp, u32 chosen_window)
{
	inet_conn_sock *icsk = inet_csk(sk);
	inet_sock *inet = inet_sk(sk);
	tcp_socket *tp = tcp_sk(sk);

	if (clone) {
		// The queued buffer keeps its place; a copy goes when another
		// clone still shares its data (headers are written below).
		tcp_skb_stamp(skb);
		skb = skb_cloned(skb) ? pskb_copy(skb, gfp) : skb_clone(skb, gfp);
		if (!skb)
			return -ENOBUFS;
	}

	tcp_skb_control *tcb = tcp_skb_cb(skb);
	// The true size of a buffer sent as it is, read before any store into
	// it: the flag and header bytes below would make it a fresh load, and
	// the orphaning a call (no destructor changes it). A bare ACK's size 2,
	// set just before the call, then picks its destructor and charge at
	// compile time. A clone's is read where it is used, not kept in the
	// frame across the header's steps.
	const u32 own_true_size = clone ? 0 : skb->true_size;
	// Read once for the header: nothing below changes the buffer's flags
	// (the header's copy gains URG, CWR and ECE), and each byte store into
	// the header would make the compiler read them again. After the
	// checksum's call they are read anew, not kept in a register across it.
	const u8 tcp_flags = tcb->tcp_flags;
	// The usual segment carries the timestamps alone: written below
	// straight from the socket, with no plan to store and read back.
	bool ts_only = !(tcp_flags & TCPHDR_SYN) && tcp_timestamps_alone(tp);
	tcp_output_options opts;
	unsigned int option_bytes = ts_only		       ? TCP_TIMESTAMPS_ALONE_LEN
				    : (tcp_flags & TCPHDR_SYN) ? tcp_syn_options(sk, skb, &opts)
							       : tcp_established_options_plan(sk, skb, &opts);
	unsigned int header_len = option_bytes + sizeof(tcp_header);

	// The flight is worked out only for a congestion control that takes
	// the event (the usual ones do not).
	if (tcp_ca_takes_window_events(sk) && tcp_packets_in_flight(tp) == 0)
		tcp_ca_window_event(sk, CA_EVENT_TX_START);
	skb->queue_switch_ok = sk_wmem_alloc_get(sk) < static_cast<int>(TCP_SMALL_TRUESIZE);
	// The flow hash next to it: its flag shares that byte, written once.
	if (sk->tx_hash) {
		skb->hash = sk->tx_hash;
		skb->hash_is_l4 = 1;
	}

	skb_push(skb, header_len);
	skb_reset_transport_header(skb);
	skb_orphan(skb);
	const u32 true_size = clone ? skb->true_size : own_true_size;
	skb->owner_sock = sk;
	skb->destructor = true_size == 2 ? sock_wfree : tcp_transmit_done;
	atomic_add(static_cast<int>(true_size), &sk->snd_charged);

	tcp_header *th = tcp_hdr(skb);
	th->source = inet->source_port;
	th->dest = sk->dest_port;
	put_be32_pair(reinterpret_cast<u8 *>(&th->seq), tcb->seq, tp->rcv_nxt);
	reinterpret_cast<u8 *>(th)[12] = static_cast<u8>((header_len / 4) << 4);
	th->flags = tcp_flags;
	th->check = 0;
	th->urg_ptr = 0;

	if (tcp_flags & TCPHDR_SYN)
		th->window = host_to_net16(static_cast<u16>(min_of<u32>(tp->rcv_wnd, 65535)));  // never scaled
	else
		put_be16(&th->window, tcp_advertised_window(sk, chosen_window));

	if (tp->snd_up != tp->snd_una && before(tcb->seq, tp->snd_up)) {
		if (before(tp->snd_up, tcb->seq + 0x10000)) {
			th->urg_ptr = host_to_net16(static_cast<u16>(tp->snd_up - tcb->seq));
			th->flags |= TCPHDR_URG;
		} else if (after(tcb->seq + 0xFFFF, tp->snd_nxt)) {
			th->urg_ptr = host_to_net16(0xFFFF);
			th->flags |= TCPHDR_URG;
		}
	}

	if (ts_only)
		tcp_put_timestamps_alone(reinterpret_cast<u8 *>(th + 1), segment_tsval(tp, skb), tp->rx_opt.ts_recent);
	else
		tcp_write_options(reinterpret_cast<u8 *>(th + 1), tp, &opts);
	if (!(tcp_flags & TCPHDR_SYN))
		tcp_ecn_send(sk, skb, th, header_len);

	// The family's operations, read once for the checksum and the queueing:
	// the checksum's call does not change them.
	const inet_csk_af_ops *af_ops = icsk->af_ops;
	if (af_ops && af_ops->send_check)
		af_ops->send_check(sk, skb);

	// The segment count, read once for the three steps below.
	unsigned int pcount = tcp_skb_pcount(skb);
	if (tcb->tcp_flags & TCPHDR_ACK)
		tcp_event_ack_sent(sk, pcount);
	if (skb->len != header_len)
		tcp_event_data_sent(sk);
	if (after(tcb->end_seq, tp->snd_nxt) || tcb->seq == tcb->end_seq)
		tcp_mib_add(sk, TCP_MIB_OUTSEGS, pcount);

	skb_shinfo(skb)->gso_segs = static_cast<u16>(pcount);
	// The IP layer's control block starts the area; the stamp is ours.
	skb->timestamp = 0;
	*ipv4_cb(skb) = ipv4_skb_cb{};

	int err = af_ops->queue_xmit(sk, skb, &inet->cork_flow);
	if (err > 0) {
		// Congestion below us: a window reduction, not an error.
		tcp_cwr_enter(sk);
		return err == 2 ? 0 : err;
	}
	return err;
}

int tcp_transmit_segment(sock *sk, skbuff *skb, int clone, gfp_t gfp, u32 chosen_window)
{
	return tcp_transmit_segment_inline(sk, skb, clone, gfp, chosen_window);
}

// ---- Completion and the small-queue tasklet -------------------------------------------------------

namespace {

list_link tsq_sockets = {&tsq_sockets, &tsq_sockets};
tasklet tsq_tasklet;

bool tcp_sendable_state(const sock *sk)
{
	switch (sk->state) {
	case TCP_ESTABLISHED:
	case TCP_FIN_WAIT1:
	case TCP_CLOSING:
	case TCP_CLOSE_WAIT:
	case TCP_LAST_ACK:
		return true;
	default:
		return false;
	}
}

}  // namespace

void tcp_transmit_done(skbuff *skb)
{
	sock *sk = skb->owner_sock;
	tcp_socket *tp = tcp_sk(sk);
	// The socket keeps one unit: the reference this buffer held.
	int wmem = atomic_sub_return(static_cast<int>(skb->true_size) - 1, &sk->snd_charged);
	if (wmem >= static_cast<int>(TCP_SMALL_TRUESIZE) && get_current() == ksoftirqd_task)
		goto drop;
	// One processor: with interrupts masked once, the flag word's tests
	// and the list need no masked steps of their own (a throttled socket
	// takes this path on every completion).
	if (test_bit(TSQ_THROTTLED, &tp->small_queue_flags)) {
		unsigned long flags = arch_local_irq_save();
		bool queue = __test_and_clear_bit(TSQ_THROTTLED, &tp->small_queue_flags) &&
			     !__test_and_set_bit(TSQ_QUEUED, &tp->small_queue_flags);
		if (queue) {
			list_add(&tp->small_queue_link, &tsq_sockets);
			tasklet_schedule_irqs_off(&tsq_tasklet);
		}
		arch_local_irq_restore(flags);
		if (queue)
			return;  // the tasklet drops the reference
	}
drop:
	sk_free(sk);
}

namespace {

template <bool loop_inline>
bool write_pending(sock *sk, unsigned int mss_now, int nagle, int one_segment, gfp_t gfp);

// The tasklet's send, in its loop: no call of its own per segment, and
// there the sending loop inline too (the tasklet sends once per
// completion; the release hook's send keeps the call).
template <bool loop_inline> [[gnu::always_inline]] inline void small_queue_send(sock *sk)
{
	if (tcp_sendable_state(sk))
		write_pending<loop_inline>(sk, tcp_current_send_mss(sk), tcp_sk(sk)->nagle_mode, 0, GFP_ATOMIC);
}

}  // namespace

void tcp_small_queue_send(sock *sk) { small_queue_send<false>(sk); }

void tcp_small_queue_tasklet(unsigned long)
{
	list_link list;
	INIT_LIST_HEAD(&list);
	unsigned long flags = arch_local_irq_save();
	list_splice_init(&tsq_sockets, &list);
	arch_local_irq_restore(flags);

	while (!list_empty(&list)) {
		tcp_socket *tp = list_entry(list.next, tcp_socket, small_queue_link);
		list_del_init(&tp->small_queue_link);
		// One register for the socket from here on: the compiler would
		// keep the list link's address beside the socket's through the
		// whole send, two callee-saved registers for one record.
		sock *sk = &tp->inet_conn.inet.sk;
		asm("" : "+r"(sk));
		tp = tcp_sk(sk);
		local_bh_disable();
		if (!sock_owned_by_user(sk))
			small_queue_send<true>(sk);
		else
			set_bit(TCP_TSQ_DEFERRED, &tp->small_queue_flags);
		local_bh_enable();
		clear_bit(TSQ_QUEUED, &tp->small_queue_flags);
		sk_free(sk);
	}
}

void tcp_small_queue_init() { tasklet_init(&tsq_tasklet, tcp_small_queue_tasklet, 0); }

namespace {

constexpr unsigned long release_deferred = 1ul << TCP_TSQ_DEFERRED | 1ul << TCP_WRITE_TIMER_DEFERRED |
					   1ul << TCP_DELACK_TIMER_DEFERRED | 1ul << TCP_MTU_REDUCED_DEFERRED;

// The deferred work, out of line: most releases find none.
[[gnu::noinline]] void tcp_release_deferred(sock *sk, unsigned long flags)
{
	tcp_socket *tp = tcp_sk(sk);
	// One exchange, so that a bit a softirq sets meanwhile is never lost.
	while (!rmw_compare_exchange(&tp->small_queue_flags, &flags, flags & ~release_deferred, false,
				     __ATOMIC_RELAXED, __ATOMIC_RELAXED))
		if (!(flags & release_deferred))
			return;

	if (flags & (1ul << TCP_TSQ_DEFERRED))
		tcp_small_queue_send(sk);
	// Bottom halves stay off; the handlers below run as the softirq would.
	sk->sk_lock.held = 0;
	if (flags & (1ul << TCP_WRITE_TIMER_DEFERRED)) {
		tcp_xmit_timer_dispatch(sk);
		__sock_put(sk);
	}
	if (flags & (1ul << TCP_DELACK_TIMER_DEFERRED)) {
		tcp_delayed_ack_expire(sk);
		__sock_put(sk);
	}
	if (flags & (1ul << TCP_MTU_REDUCED_DEFERRED)) {
		const inet_csk_af_ops *ops = inet_csk(sk)->af_ops;
		if (ops && ops->mtu_reduced)
			ops->mtu_reduced(sk);
		__sock_put(sk);
	}
}

}  // namespace

void tcp_release_cb(sock *sk)
{
	unsigned long flags = __atomic_load_n(&tcp_sk(sk)->small_queue_flags, __ATOMIC_RELAXED);
	if (flags & release_deferred)
		tcp_release_deferred(sk, flags);
}

// ---- After sending ---------------------------------------------------------------------------------

void tcp_new_data_sent(sock *sk, const skbuff *skb)
{
	tcp_socket *tp = tcp_sk(sk);
	inet_conn_sock *icsk = inet_csk(sk);
	u32 prior = tp->unacked_segs;
	sk->unsent_head = skb_queue_is_last(&sk->write_queue, skb) ? nullptr : skb->next;
	tp->snd_nxt = tcp_skb_cb(skb)->end_seq;
	tp->unacked_segs += tcp_skb_pcount(skb);
	if (!prior || icsk->pending == ICSK_TIME_EARLY_RETRANS || icsk->pending == ICSK_TIME_LOSS_PROBE)
		tcp_rto_rearm(sk);
}

void tcp_cwnd_restart(sock *sk, s32 delta)
{
	tcp_socket *tp = tcp_sk(sk);
	u32 restart = tcp_initial_cwnd(tp, sk->route_cache);
	tcp_ca_window_event(sk, CA_EVENT_CWND_RESTART);
	tp->ssthresh = tcp_current_ssthresh(sk);
	restart = min_of(restart, tp->cwnd);
	s32 rto = static_cast<s32>(inet_csk(sk)->rto);
	// Halved once for each further RTO the idle time began.
	while ((delta -= rto) > 0 && tp->cwnd > restart)
		tp->cwnd >>= 1;
	tp->cwnd = max_of(tp->cwnd, restart);
	tp->cwnd_event_time = static_cast<u32>(jiffies);
	tp->cwnd_app_used = 0;
}

namespace {

// The application used less than the window for an RTO: the window comes
// down halfway towards what it used. Out of line: rare.
[[gnu::noinline]] void cwnd_application_limited(sock *sk, u32 now)
{
	tcp_socket *tp = tcp_sk(sk);
	if (inet_csk(sk)->ca_state == TCP_CA_Open && sk->owner_socket &&
	    !(sk->owner_socket->flags & (1ul << SOCKET_WRITER_BLOCKED))) {
		u32 win_used = max_of(tp->cwnd_app_used, tcp_initial_cwnd(tp, sk->route_cache));
		if (win_used < tp->cwnd) {
			tp->ssthresh = tcp_current_ssthresh(sk);
			tp->cwnd = (tp->cwnd + win_used) >> 1;
		}
		tp->cwnd_app_used = 0;
	}
	tp->cwnd_event_time = now;
}

// After a round of the sending loop that sent: in the loop's frame (it is
// the loop's last step), not a call of its own.
[[gnu::always_inline]] inline void cwnd_validate(sock *sk, bool is_cwnd_limited)
{
	tcp_socket *tp = tcp_sk(sk);
	if (!before(tp->snd_una, tp->max_unacked_seq) || tp->unacked_segs > tp->max_unacked_segs) {
		tp->max_unacked_segs = tp->unacked_segs;
		tp->max_unacked_seq = tp->snd_nxt;
		tp->cwnd_limited = is_cwnd_limited;
	}
	u32 now = static_cast<u32>(jiffies);
	if (tcp_is_cwnd_limited(sk)) {
		tp->cwnd_app_used = 0;
		tp->cwnd_event_time = now;
		return;
	}
	tp->cwnd_app_used = max_of(tp->cwnd_app_used, tp->unacked_segs);
	// The time first: within an RTO of the last window event, the usual
	// answer, the setting is not read.
	if (now - tp->cwnd_event_time >= inet_csk(sk)->rto && sysctl_tcp_slow_start_after_idle)
		cwnd_application_limited(sk, now);
}

}  // namespace

// ---- The tests of the sending loop ----------------------------------------------------------------

bool tcp_nagle_partial_check(bool partial, const sock *sk, int nagle)
{
	const tcp_socket *tp = tcp_sk(sk);
	// Minshall: one sub-MSS segment unacknowledged at a time.
	bool small_in_flight = after(tp->small_end_seq, tp->snd_una) && !after(tp->small_end_seq, tp->snd_nxt);
	return partial && ((nagle & TCP_NAGLE_CORK) || (!nagle && tp->unacked_segs && small_in_flight));
}

bool tcp_nagle_test(const sock *sk, const skbuff *skb, unsigned int cur_mss, int nagle)
{
	const tcp_socket *tp = tcp_sk(sk);
	if (nagle & TCP_NAGLE_PUSH)
		return true;
	if (tp->snd_up != tp->snd_una || (tcp_skb_cb(skb)->tcp_flags & TCPHDR_FIN))
		return true;
	return !tcp_nagle_partial_check(skb->len < cur_mss, sk, nagle);
}

namespace {

// A lone FIN never waits for the window.
bool lone_fin(const skbuff *skb) { return (tcp_skb_cb(skb)->tcp_flags & TCPHDR_FIN) && tcp_skb_pcount(skb) == 1; }

// Whether tcp_cwnd_test's quota is above 0, without working it out: the
// sending loop needs the quota itself only to cut a buffer of several
// segments. The flight first: a lone FIN matters only to a full window.
bool cwnd_has_room(const sock *sk, const skbuff *skb)
{
	return tcp_packets_in_flight(tcp_sk(sk)) < tcp_sk(sk)->cwnd || lone_fin(skb);
}

}  // namespace

unsigned int tcp_cwnd_test(const sock *sk, const skbuff *skb)
{
	const tcp_socket *tp = tcp_sk(sk);
	if (lone_fin(skb))
		return 1;
	u32 in_flight = tcp_packets_in_flight(tp);
	if (in_flight >= tp->cwnd)
		return 0;
	// Half the window at most per burst.
	return min_of(max_of(tp->cwnd >> 1, 1u), tp->cwnd - in_flight);
}

bool tcp_snd_wnd_test(const sock *sk, const skbuff *skb, unsigned int cur_mss)
{
	const tcp_socket *tp = tcp_sk(sk);
	u32 end_seq = tcp_skb_cb(skb)->end_seq;
	if (skb->len > cur_mss)
		end_seq = tcp_skb_cb(skb)->seq + cur_mss;
	return !after(end_seq, tcp_wnd_end(tp));
}

namespace {

// Whether a TSO buffer should wait for more window to fill it. Out of line:
// a buffer of one segment never asks, and its clock read's constants would
// take the sending loop's registers.
[[gnu::noinline]] bool tcp_tso_should_defer(sock *sk, skbuff *skb, bool *is_cwnd_limited, u32 max_segs)
{
	tcp_socket *tp = tcp_sk(sk);
	inet_conn_sock *icsk = inet_csk(sk);
	if (tcp_skb_cb(skb)->tcp_flags & TCPHDR_FIN)
		return false;
	if (icsk->ca_state != TCP_CA_Open && icsk->ca_state != TCP_CA_CWR)
		return false;
	u32 now = static_cast<u32>(jiffies);
	if (static_cast<s32>(now - tp->last_send_time) > 0)
		return false;

	u32 in_flight = tcp_packets_in_flight(tp);
	u32 send_win = tcp_wnd_end(tp) - tcp_skb_cb(skb)->seq;
	u32 cong_win = (tp->cwnd - in_flight) * tp->cached_mss;
	u32 limit = min_of(send_win, cong_win);

	if (limit >= max_segs * tp->cached_mss)
		return false;
	if (skb != tcp_write_queue_tail(sk) && limit >= skb->len)
		return false;
	int divisor = sysctl_tcp_tso_win_divisor;
	if (divisor) {
		u32 chunk = min_of(tp->snd_wnd, tp->cwnd * tp->cached_mss) / static_cast<u32>(divisor);
		if (limit >= chunk)
			return false;
	} else if (limit > 3 * tp->cached_mss) {
		return false;
	}

	// The next ACK is likely to come too late to fill the buffer when the
	// oldest segment in flight went less than half an RTT ago: send now.
	skbuff *head = tcp_write_queue_head(sk);
	if (!head || tcp_stamp_delta_us(now, tcp_clock_us(), head->timestamp) <
			     static_cast<long>(tp->srtt_x8_us >> 4))
		return false;
	if (cong_win < send_win && cong_win < skb->len)
		*is_cwnd_limited = true;
	return true;
}

// Where the buffer is cut for this round.
unsigned int tcp_mss_split_point(const sock *sk, const skbuff *skb, unsigned int mss_now, unsigned int max_segs,
				 int nagle)
{
	const tcp_socket *tp = tcp_sk(sk);
	u32 window = tcp_wnd_end(tp) - tcp_skb_cb(skb)->seq;
	u32 max_len = mss_now * max_segs;
	if (max_len <= window && skb != tcp_write_queue_tail(sk))
		return max_len;
	u32 needed = min_of(skb->len, window);
	if (max_len <= needed)
		return max_len;
	u32 partial = needed % mss_now;
	// A partial last segment waits when Nagle would hold it anyway.
	if (tcp_nagle_partial_check(partial != 0, sk, nagle))
		return needed - partial;
	return needed;
}

// Small queues: no more than two buffers (or a millisecond at the pacing
// rate) below TCP at a time; the bytes allowed while skb waits, and
// whether more than that are there now.
u32 small_queue_cap(const sock *sk, const skbuff *skb)
{
	u32 cap = max_of<u32>(2 * skb->true_size, sk->pace_rate >> 10);
	return min_of<u32>(cap, static_cast<u32>(sysctl_tcp_limit_output_bytes));
}

bool small_queue_over(const sock *sk, u32 cap) { return static_cast<u32>(atomic_read(&sk->snd_charged)) > cap; }

// The largest TSO packet in segments of mss_now, for a device that takes
// up to gso_size bytes and gso_segs segments.
unsigned int tso_max_segs(const sock *sk, u32 gso_size, u32 gso_segs, unsigned int mss_now)
{
	if (!mss_now)
		return 0;
	u32 bytes = min_of<u32>(sk->pace_rate >> 10, gso_size > 305 ? gso_size - 305 : 0);
	u32 segs = max_of<u32>(bytes / mss_now, static_cast<u32>(sysctl_tcp_min_tso_segs));
	return min_of<u32>(segs, gso_segs);
}

// A repaired buffer's send stamp, out of line: the clock read's constants
// would take the sending loop's registers.
[[gnu::noinline]] void repair_stamp(skbuff *skb) { tcp_skb_stamp(skb); }

// Throttled and still full below: the loop would stop at the send head
// (one segment's worth, split nowhere) having sent nothing; the completion
// that clears THROTTLED resumes the sending. The flag first: the tests
// only read, and the small-queue tasklet, which runs once the completion
// has cleared it, then answers in one.
bool tcp_write_held(const sock *sk, unsigned int mss_now)
{
	const tcp_socket *tp = tcp_sk(sk);
	if (!test_bit(TSQ_THROTTLED, &tp->small_queue_flags))
		return false;
	const skbuff *head = tcp_send_head(sk);
	return head && !tp->repair && head->len <= mss_now && small_queue_over(sk, small_queue_cap(sk, head));
}

// What tcp_write_pending returns when nothing was sent.
bool tcp_write_nothing_sent(const sock *sk, int one_segment)
{
	return one_segment == 2 || (!tcp_sk(sk)->unacked_segs && tcp_send_head(sk));
}

// The sending loop, sent_pkts segments (an MTU probe) already out; with
// the segment's transmit written out when transmit_inline.
template <bool transmit_inline>
[[gnu::always_inline]] inline bool write_queue_send(sock *sk, unsigned int mss_now, int nagle, int one_segment,
						   gfp_t gfp, unsigned int sent_pkts)
{
	tcp_socket *tp = tcp_sk(sk);
	inet_conn_sock *icsk = inet_csk(sk);
	bool is_cwnd_limited = false;

	// The device's TSO limits as the loop starts (a route found again on
	// the way may change them); the segment count is worked out when the
	// first buffer of several segments comes.
	u32 gso_size = sk->seg_max_size, gso_segs = sk->seg_max_count;
	unsigned int max_segs_known = ~0u;
	auto max_segs = [&] {
		if (max_segs_known == ~0u)
			max_segs_known = tso_max_segs(sk, gso_size, gso_segs, mss_now);
		return max_segs_known;
	};

	skbuff *skb;
	while ((skb = tcp_send_head(sk))) {
		int segs = tcp_segment_count_init(sk, skb, mss_now);
		unsigned int limit;

		if (tp->repair && tp->repair_queue == TCP_SEND_QUEUE) {
			// Repair: the data counts as sent without going out.
			repair_stamp(skb);
			goto repair;
		}
		{
			bool window_full = !cwnd_has_room(sk, skb);
			if (window_full) {
				is_cwnd_limited = true;
				// Only a loss probe may exceed the window.
				if (one_segment != 2)
					break;
			}
			if (!tcp_snd_wnd_test(sk, skb, mss_now))
				break;

			if (segs == 1 || !max_segs()) {
				// The queue's tail asked through its last link: the address
				// of the queue head would be worked out ahead and kept in
				// the frame of the tasklet's written-out loop.
				int mode = sk->write_queue.prev == skb ? nagle : TCP_NAGLE_PUSH;
				if (!tcp_nagle_test(sk, skb, mss_now, mode))
					break;
			} else if (!one_segment && tcp_tso_should_defer(sk, skb, &is_cwnd_limited, max_segs())) {
				break;
			}

			limit = mss_now;
			if (segs > 1 && max_segs() && tp->snd_up == tp->snd_una) {
				// Nothing above has changed the window or the flight.
				unsigned int quota = window_full ? 1 : tcp_cwnd_test(sk, skb);
				limit = tcp_mss_split_point(sk, skb, mss_now, min_of(quota, max_segs()), nagle);
			}

			if (skb->len > limit) {
				int err = skb_headlen(skb) ? tcp_split_buffer(sk, skb, limit, mss_now, gfp)
							   : tcp_split_paged_buffer(sk, skb, limit, mss_now, gfp);
				if (err)
					break;
			}

			u32 cap = small_queue_cap(sk, skb);
			if (small_queue_over(sk, cap)) {
				set_bit(TSQ_THROTTLED, &tp->small_queue_flags);
				// A completion may have run in between.
				if (small_queue_over(sk, cap))
					break;
			}

			int err;
			if constexpr (transmit_inline)
				err = tcp_transmit_segment_inline(sk, skb, 1, gfp, TCP_WINDOW_UNCHOSEN);
			else
				err = tcp_transmit_segment(sk, skb, 1, gfp);
			if (err)
				break;
		}
	repair:
		tcp_new_data_sent(sk, skb);
		if (skb->len < tcp_skb_pcount(skb) * mss_now)
			tp->small_end_seq = tcp_skb_cb(skb)->end_seq;
		sent_pkts += tcp_skb_pcount(skb);
		if (one_segment)
			break;
	}

	if (sent_pkts) {
		if (icsk->ca_state == TCP_CA_CWR || icsk->ca_state == TCP_CA_Recovery)
			tp->prr_out += sent_pkts;
		if (one_segment != 2)
			tcp_loss_probe_schedule(sk);
		cwnd_validate(sk, is_cwnd_limited);
		return false;
	}
	return tcp_write_nothing_sent(sk, one_segment);
}

// The loop out of line, so that a call that finds the queue held saves no
// registers.
[[gnu::noinline]] bool tcp_write_queue_send(sock *sk, unsigned int mss_now, int nagle, int one_segment, gfp_t gfp,
					    unsigned int sent_pkts)
{
	return write_queue_send<false>(sk, mss_now, nagle, one_segment, gfp, sent_pkts);
}

template <bool loop_inline>
[[gnu::always_inline]] inline bool write_pending(sock *sk, unsigned int mss_now, int nagle, int one_segment, gfp_t gfp)
{
	unsigned int sent_pkts = 0;
	if (!one_segment && inet_csk(sk)->mtup.enabled) {
		int result = tcp_mtu_probe_send(sk);
		if (!result)
			return false;
		if (result > 0)
			sent_pkts = 1;
	}
	// A held queue has a send head: its answer is the loop's when nothing went.
	if (!sent_pkts && tcp_write_held(sk, mss_now))
		return tcp_write_nothing_sent(sk, one_segment);
	if constexpr (loop_inline)
		return write_queue_send<true>(sk, mss_now, nagle, one_segment, gfp, sent_pkts);
	else
		return tcp_write_queue_send(sk, mss_now, nagle, one_segment, gfp, sent_pkts);
}

}  // namespace

bool tcp_write_pending(sock *sk, unsigned int mss_now, int nagle, int one_segment, gfp_t gfp)
{
	return write_pending<false>(sk, mss_now, nagle, one_segment, gfp);
}

namespace {

// Data wait and nothing is in flight: probe the peer's window.
void zero_window_probe_arm(sock *sk)
{
	inet_conn_sock *icsk = inet_csk(sk);
	if (!tcp_sk(sk)->unacked_segs && !icsk->pending)
		tcp_xmit_timer_arm(sk, ICSK_TIME_PROBE0, min_of(icsk->rto, TCP_RTO_MAX));
}

[[gnu::noinline]] void push_pending_write(sock *sk, unsigned int mss, int nagle)
{
	if (tcp_write_pending(sk, mss, nagle, 0, GFP_ATOMIC))
		zero_window_probe_arm(sk);
}

}  // namespace

// Inline in its callers: after every ACK it usually finds the queue held,
// and its call and frame were a fifth of that answer.
[[gnu::always_inline]] void tcp_push_pending(sock *sk, unsigned int mss, int nagle)
{
	if (sk->state == TCP_CLOSE)
		return;
	// tcp_write_pending's answer for a held queue (the usual one to an
	// ACK while the bytes below TCP are at their limit), without its call
	// and the registers that saves.
	if (!inet_csk(sk)->mtup.enabled && tcp_write_held(sk, mss)) {
		if (tcp_write_nothing_sent(sk, 0))
			zero_window_probe_arm(sk);
		return;
	}
	push_pending_write(sk, mss, nagle);
}

void tcp_push_one_segment(sock *sk, unsigned int mss)
{
	tcp_write_pending(sk, mss, TCP_NAGLE_PUSH, 1, sk->alloc_flags);
}

}  // namespace quarn
