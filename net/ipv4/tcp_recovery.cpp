// The sender's congestion states (Open, Disorder, CWR, Recovery, Loss):
// deciding that segments are lost (duplicate ACKs, SACK and FACK counts,
// early retransmit, thin streams), fast recovery with proportional rate
// reduction, undoing reductions that prove spurious (timestamps, D-SACK,
// partial ACKs, F-RTO after a time-out), and the Loss state the
// retransmission timer enters.
// Called with the sock lock held: ACK processing in softirq or by the
// owner, the write timer, the transmit engine.
#include "div64.h"
#include "jiffies.h"
#include "net/ipv4_sysctl.h"
#include "net/tcp.h"

namespace quarn {

namespace {

// The forward count F: duplicates plus one for Reno, else fack_segs.
inline u32 fackets_out(const tcp_socket *tp) { return tcp_is_reno(tp) ? tp->sacked_segs + 1 : tp->fack_segs; }
// With SACK or Reno the added one stands for the missing segment at the head: three duplicates
// measure 4, which passes a reordering of 3 in time_to_recover.
inline u32 dupack_measure(const tcp_socket *tp) { return tcp_is_fack(tp) ? tp->fack_segs : tp->sacked_segs + 1; }

inline u8 ca_state(const sock *sk) { return inet_csk(sk)->ca_state; }

// The threshold a reduction starting now would keep: ssthresh inside one,
// else at least 3/4 of the window.
u32 current_ssthresh(const sock *sk)
{
	const tcp_socket *tp = tcp_sk(sk);
	if (ca_state(sk) == TCP_CA_CWR || ca_state(sk) == TCP_CA_Recovery)
		return tp->ssthresh;
	// Each shift rounds down on its own: a cwnd of 10 gives 5 + 2 = 7, so an ssthresh of 5 is
	// answered with 7 and one of 20 stays 20.
	u32 three_quarters = (tp->cwnd >> 1) + (tp->cwnd >> 2);
	return tp->ssthresh > three_quarters ? tp->ssthresh : three_quarters;
}

// Opens an undo window at snd_una. With nothing retransmitted the count is -1 and not 0, because
// may_undo and tcp_dsack_undo_attempt read 0 as permission to undo.
void undo_init(tcp_socket *tp)
{
	tp->undo_start_seq = tp->snd_una;
	tp->undo_retrans_count = tp->retrans_segs ? static_cast<s32>(tp->retrans_segs) : -1;
}

// Makes the next walk start from the queue head. lost_count_hint can stay stale, since
// lost_mark_head reads it only together with a non-null lost_hint.
void clear_all_retrans_hints(tcp_socket *tp)
{
	tp->lost_hint = nullptr;
	tp->retransmit_hint = nullptr;
}

// The head's EVER_RETRANS bit is looked at as well because tcp_loss_enter zeroes retrans_segs.
// While this is true first_retrans_time is kept, so packet_delayed can still compare timestamps.
bool tcp_retrans_pending(const sock *sk)
{
	const skbuff *head = tcp_write_queue_head(sk);
	return tcp_sk(sk)->retrans_segs || (head && (tcp_skb_cb(head)->sack_state & TCPCB_EVER_RETRANS));
}

// The peer's answer predates our first retransmission.
bool packet_delayed(const tcp_socket *tp)
{
	// A zero first_retrans_time means there is no retransmission to compare with, and that counts
	// as delayed. Otherwise the echo must be strictly older: with a first retransmission at 1000,
	// an echo of 990 qualifies and 1000 does not.
	return !tp->first_retrans_time ||
	       (tp->rx_opt.ts_seen && tp->rx_opt.peer_tsecr && before(tp->rx_opt.peer_tsecr, tp->first_retrans_time));
}

// An undo needs an open undo window (undo_start_seq not zero) and one proof: no retransmission
// left to account for, or an answer older than the first one.
bool may_undo(const tcp_socket *tp) { return tp->undo_start_seq && (!tp->undo_retrans_count || packet_delayed(tp)); }

void reno_sack_reset(tcp_socket *tp) { tp->sacked_segs = 0; }

// Reno has no SACK blocks, so a duplicate ACK stands for one delivered segment; the check that
// follows caps the count and may raise reordering.
void reno_dupack_add(sock *sk)
{
	tcp_sk(sk)->sacked_segs++;
	tcp_reno_reordering_check(sk, 0);
}

// Reno's duplicate count cannot exceed what is outstanding less the holes.
bool reno_sacked_limit(tcp_socket *tp)
{
	// At least one hole is assumed, the segment the duplicates are asking for. With 5 outstanding,
	// none marked lost and 5 duplicates, 5 + 1 exceeds 5 and the count is cut to 4. With nothing
	// outstanding both holes and count become 0.
	u32 holes = tp->lost_segs > 1 ? tp->lost_segs : 1;
	if (holes > tp->unacked_segs)
		holes = tp->unacked_segs;
	if (tp->sacked_segs + holes > tp->unacked_segs) {
		tp->sacked_segs = tp->unacked_segs - holes;
		return true;
	}
	return false;
}

// Settles the window at ssthresh when a reduction finishes. After Recovery this happens only while
// undo_start_seq is still set: tcp_cwnd_undo_restore clears it, so a window that was just given
// back is not cut again.
void cwnd_reduction_end(sock *sk)
{
	tcp_socket *tp = tcp_sk(sk);
	if (ca_state(sk) == TCP_CA_CWR || (tp->undo_start_seq && tp->ssthresh < TCP_INFINITE_SSTHRESH)) {
		tp->cwnd = tp->ssthresh;
		tp->cwnd_event_time = static_cast<u32>(jiffies);
	}
	tcp_ca_window_event(sk, CA_EVENT_COMPLETE_CWR);
}

}  // namespace

// Gives back what a spurious reduction took. A zero saved_ssthresh means there is no earlier
// threshold to return to, and then the window is only lifted to the present ssthresh. The
// congestion state is left to the caller.
void tcp_cwnd_undo_restore(sock *sk, bool unmark_loss)
{
	tcp_socket *tp = tcp_sk(sk);
	// The marks, their count and the hints go together: lost_segs must match the buffers tagged
	// LOST, and a hint left behind would make later walks skip the head.
	if (unmark_loss) {
		for (skbuff *skb = tcp_write_queue_head(sk); !tcp_sent_end(sk, skb); skb = tcp_write_queue_next(sk, skb))
			tcp_skb_cb(skb)->sack_state &= static_cast<u8>(~TCPCB_LOST);
		tp->lost_segs = 0;
		clear_all_retrans_hints(tp);
	}
	if (tp->saved_ssthresh) {
		const tcp_congestion_control_ops *ca = inet_csk(sk)->ca_ops;
		if (ca && ca->undo_window_reduction) {
			tp->cwnd = ca->undo_window_reduction(sk);
		} else {
			// Without a hook from the congestion module the reduction is taken to have been a
			// halving: an ssthresh of 5 brings a cwnd of 1 back to 10. A larger window is not
			// lowered.
			u32 twice = tp->ssthresh << 1;
			if (tp->cwnd < twice)
				tp->cwnd = twice;
		}
		if (tp->saved_ssthresh > tp->ssthresh) {
			tp->ssthresh = tp->saved_ssthresh;
			tp->ecn_state &= static_cast<u8>(~TCP_ECN_DEMAND_CWR);
		}
	} else if (tp->cwnd < tp->ssthresh) {
		tp->cwnd = tp->ssthresh;
	}
	tp->cwnd_event_time = static_cast<u32>(jiffies);
	// Closes the undo window, so the same reduction cannot be undone twice; undo_init opens the
	// next one.
	tp->undo_start_seq = 0;
}

// Picks Open or Disorder from the scoreboard alone. recover_seq moves only when the state really
// changes, so repeated calls in Disorder do not push it forward.
void tcp_ca_state_settle(sock *sk)
{
	tcp_socket *tp = tcp_sk(sk);
	u8 state = (tp->sacked_segs + tp->lost_segs) || tcp_retrans_pending(sk) ? TCP_CA_Disorder : TCP_CA_Open;
	if (ca_state(sk) != state) {
		tcp_ca_state_set(sk, state);
		tp->recover_seq = tp->snd_nxt;
	}
}

// Starts a reduction without touching cwnd: tcp_prr_cwnd_update brings it down ACK by ACK from
// cwnd_at_reduction towards ssthresh. A caller that wants an undo must save current_ssthresh
// first, since ssthresh is overwritten here.
void tcp_cwnd_reduction_start(sock *sk)
{
	tcp_socket *tp = tcp_sk(sk);
	tp->recover_seq = tp->snd_nxt;
	tp->probe_high_seq = 0;
	tp->cwnd_grow_count = 0;
	tp->cwnd_at_reduction = tp->cwnd;
	tp->prr_delivered = 0;
	tp->prr_out = 0;
	tp->ssthresh = inet_csk(sk)->ca_ops->ssthresh(sk);
	if (tp->ecn_state & TCP_ECN_OK)
		tp->ecn_state |= TCP_ECN_QUEUE_CWR;
}

// Sets cwnd to what is in flight plus what this ACK allows to be sent, so the window shrinks
// smoothly over the round trip. It relies on the counters tcp_cwnd_reduction_start zeroed.
void tcp_prr_cwnd_update(sock *sk, u32 prior_unsacked, int fast_rexmit)
{
	tcp_socket *tp = tcp_sk(sk);
	// What left the outstanding, unSACKed set with this ACK: 10 before, then 9 unacknowledged with
	// 1 SACKed leaves 8, so 2 were delivered.
	int newly_delivered = static_cast<int>(prior_unsacked - (tp->unacked_segs - tp->sacked_segs));
	tp->prr_delivered += static_cast<u32>(newly_delivered);
	u32 flight = tcp_packets_in_flight(tp);
	int sndcnt;
	if (flight > tp->ssthresh) {
		// Proportional: deliveries times ssthresh over the window at the start.
		u64 dividend = static_cast<u64>(tp->ssthresh) * tp->prr_delivered + tp->cwnd_at_reduction - 1;
		// The divisor less one in the dividend rounds up. With ssthresh 5, a starting window of 10
		// and 3 delivered, (15 + 9) / 10 = 2; if 1 has already gone out, 1 more may go.
		sndcnt = static_cast<int>(div64_u64(dividend, tp->cwnd_at_reduction)) - static_cast<int>(tp->prr_out);
	} else {
		// Flight is at or below ssthresh: grow back towards it, by at most one more than was
		// delivered. With ssthresh 5, flight 3, 4 delivered in all, 3 sent and 1 new, delta is 2
		// and grow is 2, so cwnd becomes 5.
		int delta = static_cast<int>(tp->ssthresh - flight);
		int since = static_cast<int>(tp->prr_delivered - tp->prr_out);
		int grow = (since > newly_delivered ? since : newly_delivered) + 1;
		sndcnt = delta < grow ? delta : grow;
	}
	// The ACK that enters recovery must let at least the first retransmission out, even when the
	// proportional share is 0.
	int floor = fast_rexmit ? 1 : 0;
	if (sndcnt < floor)
		sndcnt = floor;
	tp->cwnd = flight + static_cast<u32>(sndcnt);
}

void tcp_retrans_counters_reset(tcp_socket *tp)
{
	tp->retrans_segs = 0;
	tp->lost_segs = 0;
	tp->sacked_segs = 0;
	tp->fack_segs = 0;
	tp->undo_start_seq = 0;
	tp->undo_retrans_count = -1;
}

void tcp_reordering_raise(sock *sk, int metric, bool)
{
	tcp_socket *tp = tcp_sk(sk);
	// lost_hint must go along with FACK: its count covered every segment passed, while plain SACK
	// counts only the SACKed ones, so resuming from it would mark the wrong segments.
	if (metric > static_cast<int>(tp->reordering)) {
		u32 m = static_cast<u32>(metric);
		tp->reordering =
			m < static_cast<u32>(sysctl_tcp_max_reordering) ? m : static_cast<u32>(sysctl_tcp_max_reordering);
		// Reordering makes forward counting lie: FACK goes for good.
		if (tcp_is_fack(tp))
			tp->lost_hint = nullptr;
		tp->rx_opt.sack_mode &= static_cast<u8>(~TCP_FACK_ENABLED) & 0xf;
	}
	// Evidence of reordering switches early retransmit off even when the metric does not exceed
	// the present reordering.
	if (metric > 0)
		tp->early_retrans = 0;
}

// More duplicates than the outstanding segments can explain point to reordering, so the degree is
// raised to the number outstanding plus addend.
void tcp_reno_reordering_check(sock *sk, int addend)
{
	tcp_socket *tp = tcp_sk(sk);
	if (reno_sacked_limit(tp))
		tcp_reordering_raise(sk, static_cast<int>(tp->unacked_segs) + addend, false);
}

// Keeps retransmit_hint at the earliest lost buffer and retrans_high_seq at the end of the
// furthest one. With no segment counted lost the old high mark is stale and is replaced outright.
void tcp_retransmit_hint_note(sock *sk, skbuff *skb)
{
	tcp_socket *tp = tcp_sk(sk);
	if (!tp->retransmit_hint || before(tcp_skb_cb(skb)->seq, tcp_skb_cb(tp->retransmit_hint)->seq))
		tp->retransmit_hint = skb;
	if (!tp->lost_segs || after(tcp_skb_cb(skb)->end_seq, tp->retrans_high_seq))
		tp->retrans_high_seq = tcp_skb_cb(skb)->end_seq;
}

void tcp_lost_mark_segment(sock *sk, skbuff *skb)
{
	tcp_socket *tp = tcp_sk(sk);
	// Must run before lost_segs grows, because the note reads a zero count as the start of a new
	// set of losses.
	tcp_retransmit_hint_note(sk, skb);
	tcp_skb_control *cb = tcp_skb_cb(skb);
	// A buffer already marked is not counted again, and a SACKed one has arrived and cannot be
	// lost.
	if (!(cb->sack_state & (TCPCB_LOST | TCPCB_SACKED_ACKED))) {
		tp->lost_segs += cb->tso_segs;
		cb->sack_state |= TCPCB_LOST;
	}
}

namespace {

// Marks the first n segments (counted as the mode counts) lost, splitting
// a buffer that straddles the count; with head_only just the queue head.
void lost_mark_head(sock *sk, int packets, bool head_only)
{
	tcp_socket *tp = tcp_sk(sk);
	// With SACK, data sent during recovery can be found lost too.
	u32 loss_high = tcp_is_sack(tp) ? tp->snd_nxt : tp->recover_seq;
	skbuff *skb;
	int cnt;
	// Resumes where the previous walk stopped, sparing a rescan of the whole queue on each ACK. A
	// hint beyond the head means the head was already dealt with, so head_only has nothing to do.
	if (tp->lost_hint) {
		skb = tp->lost_hint;
		cnt = tp->lost_count_hint;
		if (head_only && skb != tcp_write_queue_head(sk))
			return;
	} else {
		skb = tcp_write_queue_head(sk);
		cnt = 0;
	}
	for (; !tcp_sent_end(sk, skb); skb = tcp_write_queue_next(sk, skb)) {
		tp->lost_hint = skb;
		// The count saved is the one before this buffer, so a resumed walk counts the buffer again
		// exactly once.
		tp->lost_count_hint = cnt;
		tcp_skb_control *cb = tcp_skb_cb(skb);
		if (after(cb->end_seq, loss_high))
			break;
		int oldcnt = cnt;
		// In plain SACK mode holes do not add to the count. With 5 SACKed and a reordering of 3
		// the caller passes 2, and the walk stops at the third SACKed buffer: the holes marked
		// have at least 3 SACKed segments above them.
		if (tcp_is_fack(tp) || tcp_is_reno(tp) || (cb->sack_state & TCPCB_SACKED_ACKED))
			cnt += static_cast<int>(cb->tso_segs);
		if (cnt > packets) {
			if ((tcp_is_sack(tp) && !tcp_is_fack(tp)) || (cb->sack_state & TCPCB_SACKED_ACKED) ||
			    oldcnt >= packets)
				break;
			// Only an unSACKed buffer in FACK or Reno mode gets here. With packets 3, oldcnt 2 and
			// a buffer of 4 segments, it is cut after one mss and that front part alone is marked.
			unsigned int mss = skb_shinfo(skb)->gso_size;
			if (tcp_split_buffer(sk, skb, static_cast<u32>(packets - oldcnt) * mss, mss, GFP_ATOMIC) < 0)
				break;
			cnt = packets;
		}
		tcp_lost_mark_segment(sk, skb);
		if (head_only)
			break;
	}
}

}  // namespace

// Turns the counts into marks. Reno knows only that the head is missing. FACK with 8 forward and a
// reordering of 3 marks the first 5.
void tcp_scoreboard_mark_lost(sock *sk, int fast_rexmit)
{
	tcp_socket *tp = tcp_sk(sk);
	if (tcp_is_reno(tp)) {
		lost_mark_head(sk, 1, true);
	} else if (tcp_is_fack(tp)) {
		int lost = static_cast<int>(tp->fack_segs) - static_cast<int>(tp->reordering);
		lost_mark_head(sk, lost > 0 ? lost : 1, false);
	} else {
		int sacked_upto = static_cast<int>(tp->sacked_segs) - static_cast<int>(tp->reordering);
		// Zero still marks the holes below the first SACKed buffer. Below zero there is too little
		// evidence, and only the head is marked, when recovery has just begun.
		if (sacked_upto >= 0)
			lost_mark_head(sk, sacked_upto, false);
		else if (fast_rexmit)
			lost_mark_head(sk, 1, true);
	}
}

// Coming from CWR the window is already being reduced, so no second reduction starts and
// saved_ssthresh stays 0. Otherwise the old threshold has to be saved before
// tcp_cwnd_reduction_start replaces it.
void tcp_recovery_enter(sock *sk, bool ece_ack)
{
	tcp_socket *tp = tcp_sk(sk);
	tp->saved_ssthresh = 0;
	undo_init(tp);
	if (ca_state(sk) < TCP_CA_CWR) {
		// An ECN-signalled reduction is real: it keeps nothing to undo.
		if (!ece_ack)
			tp->saved_ssthresh = current_ssthresh(sk);
		tcp_cwnd_reduction_start(sk);
	}
	tcp_ca_state_set(sk, TCP_CA_Recovery);
}

// Reduces the window with no loss and no way to undo it. In CWR, Recovery or Loss a reduction is
// already under way, and only saved_ssthresh is cleared.
void tcp_cwr_enter(sock *sk)
{
	tcp_socket *tp = tcp_sk(sk);
	tp->saved_ssthresh = 0;
	if (ca_state(sk) < TCP_CA_CWR) {
		tp->undo_start_seq = 0;
		tcp_cwnd_reduction_start(sk);
		tcp_ca_state_set(sk, TCP_CA_CWR);
	}
}

// With frto_undo the caller has its own proof and may_undo is not asked.
bool tcp_loss_undo_attempt(sock *sk, bool frto_undo)
{
	tcp_socket *tp = tcp_sk(sk);
	if (!frto_undo && !may_undo(tp))
		return false;
	tcp_cwnd_undo_restore(sk, true);
	inet_csk(sk)->retransmits = 0;
	// Reno without that proof stays in Loss although its window is restored; process_loss lets it
	// out once recover_seq is reached.
	if (frto_undo || tcp_is_sack(tp))
		tcp_ca_state_set(sk, TCP_CA_Open);
	return true;
}

// Needs the count at exactly 0; the -1 set by undo_init does not pass. Lost marks are kept and the
// state is the caller's to settle.
bool tcp_dsack_undo_attempt(sock *sk)
{
	tcp_socket *tp = tcp_sk(sk);
	if (!tp->undo_start_seq || tp->undo_retrans_count)
		return false;
	tcp_cwnd_undo_restore(sk, false);
	return true;
}

// For the moment snd_una has reached recover_seq. True means that Reno is being held in its
// present state; false means that the state is now Open.
bool tcp_recovery_undo_attempt(sock *sk)
{
	tcp_socket *tp = tcp_sk(sk);
	if (may_undo(tp))
		tcp_cwnd_undo_restore(sk, false);
	// Reno holds the state until something above recover_seq is
	// acknowledged, against false fast retransmits.
	if (tp->snd_una == tp->recover_seq && tcp_is_reno(tp)) {
		// While held, cwnd is limited to a small step above the flight, 2 in flight and a
		// reordering of 3 giving 5, so that no burst follows.
		u32 cap = tcp_packets_in_flight(tp) + tp->reordering;
		if (tp->cwnd > cap)
			tp->cwnd = cap;
		tp->cwnd_event_time = static_cast<u32>(jiffies);
		if (!tcp_retrans_pending(sk))
			tp->first_retrans_time = 0;
		return true;
	}
	tcp_ca_state_set(sk, TCP_CA_Open);
	return false;
}

void tcp_loss_enter(sock *sk)
{
	inet_conn_sock *icsk = inet_csk(sk);
	tcp_socket *tp = tcp_sk(sk);
	bool new_episode = false;
	// Reduce ssthresh once per window of data only.
	if (icsk->ca_state <= TCP_CA_Disorder || !after(tp->recover_seq, tp->snd_una) ||
	    (icsk->ca_state == TCP_CA_Loss && !icsk->retransmits)) {
		// The old threshold is read before ssthresh is replaced, and undo_init reads retrans_segs
		// before it is zeroed below. A repeated time-out in the same window skips this block and
		// keeps the first saved value.
		new_episode = true;
		tp->saved_ssthresh = current_ssthresh(sk);
		tp->ssthresh = icsk->ca_ops->ssthresh(sk);
		tcp_ca_window_event(sk, CA_EVENT_LOSS);
		undo_init(tp);
	}
	tp->cwnd = 1;
	tp->cwnd_grow_count = 0;
	tp->cwnd_event_time = static_cast<u32>(jiffies);
	tp->retrans_segs = 0;
	tp->lost_segs = 0;
	if (tcp_is_reno(tp))
		reno_sack_reset(tp);
	skbuff *head = tcp_write_queue_head(sk);
	// A SACKed head that is still unacknowledged shows the peer discarded data it had reported, so
	// no SACK mark is believed and every sent buffer is marked lost.
	bool reneged = head && (tcp_skb_cb(head)->sack_state & TCPCB_SACKED_ACKED);
	if (reneged) {
		tp->sacked_segs = 0;
		tp->fack_segs = 0;
	}
	clear_all_retrans_hints(tp);
	for (skbuff *skb = head; !tcp_sent_end(sk, skb); skb = tcp_write_queue_next(sk, skb)) {
		tcp_skb_control *cb = tcp_skb_cb(skb);
		cb->sack_state &= static_cast<u8>(~TCPCB_TAGBITS | TCPCB_SACKED_ACKED);
		if (!(cb->sack_state & TCPCB_SACKED_ACKED) || reneged) {
			cb->sack_state &= static_cast<u8>(~TCPCB_SACKED_ACKED);
			cb->sack_state |= TCPCB_LOST;
			tp->lost_segs += cb->tso_segs;
			// The walk goes up the queue, so this ends as the end of the last lost buffer.
			tp->retrans_high_seq = cb->end_seq;
		}
	}
	// A time-out after many duplicates: reordering was overestimated.
	if (icsk->ca_state <= TCP_CA_Disorder && tp->sacked_segs >= static_cast<u32>(sysctl_tcp_reordering) &&
	    tp->reordering > static_cast<u32>(sysctl_tcp_reordering))
		tp->reordering = static_cast<u32>(sysctl_tcp_reordering);
	// Set only now, because the tests above need the state and recover_seq from before the
	// time-out.
	tcp_ca_state_set(sk, TCP_CA_Loss);
	tp->recover_seq = tp->snd_nxt;
	if (tp->ecn_state & TCP_ECN_OK)
		tp->ecn_state |= TCP_ECN_QUEUE_CWR;
	// F-RTO is tried for a new episode or a repeated time-out, but not while an MTU probe is
	// outstanding.
	tp->frto = sysctl_tcp_frto && (new_episode || icsk->retransmits) && !icsk->mtup.probe_size;
}

// Resends at once what was sent in segments larger than the present mss, without waiting for
// duplicates or the timer.
void tcp_simple_retransmit(sock *sk)
{
	tcp_socket *tp = tcp_sk(sk);
	unsigned int mss = tcp_current_send_mss(sk);
	u32 prior_lost = tp->lost_segs;
	for (skbuff *skb = tcp_write_queue_head(sk); !tcp_sent_end(sk, skb); skb = tcp_write_queue_next(sk, skb)) {
		tcp_skb_control *cb = tcp_skb_cb(skb);
		if (tcp_segment_unit_len(skb) > mss && !(cb->sack_state & TCPCB_SACKED_ACKED)) {
			// The earlier retransmission was too large as well: it is taken out of retrans_segs so
			// that the buffer can be marked and sent again.
			if (cb->sack_state & TCPCB_SACKED_RETRANS) {
				cb->sack_state &= static_cast<u8>(~TCPCB_SACKED_RETRANS);
				tp->retrans_segs -= cb->tso_segs;
			}
			tcp_lost_mark_segment(sk, skb);
		}
	}
	tp->retransmit_hint = nullptr;
	if (prior_lost == tp->lost_segs)
		return;
	if (tcp_is_reno(tp))
		reno_sacked_limit(tp);
	// The units shrank, not the data in flight: the window stays.
	if (ca_state(sk) != TCP_CA_Loss) {
		// Loss is entered directly, without tcp_loss_enter, so cwnd is not cut to 1; clearing both
		// undo fields keeps a later ACK from undoing a reduction that did not happen.
		tp->recover_seq = tp->snd_nxt;
		tp->ssthresh = current_ssthresh(sk);
		tp->saved_ssthresh = 0;
		tp->undo_start_seq = 0;
		tcp_ca_state_set(sk, TCP_CA_Loss);
	}
	tcp_retransmit_queue(sk);
}

// Completes a recovery that early_retransmit_pause put off. The delay had taken over the timer, so
// the retransmission time-out is armed again first, even if recovery is then dropped.
void tcp_early_retransmit_resume(sock *sk)
{
	tcp_rto_rearm(sk);
	// Early retransmit may have been switched off since the timer was set.
	if (!tcp_sk(sk)->early_retrans)
		return;
	tcp_recovery_enter(sk, false);
	tcp_scoreboard_mark_lost(sk, 1);
	tcp_retransmit_queue(sk);
}

namespace {

// Delays an early retransmit by a quarter RTT (at least 2 ms) unless the
// armed timer fires sooner: true while recovery waits.
bool early_retransmit_pause(sock *sk, int flag)
{
	const tcp_socket *tp = tcp_sk(sk);
	if ((flag & TCP_ACK_ECE) || sysctl_tcp_early_retrans < 2 || sysctl_tcp_early_retrans > 3 || !tp->srtt_x8_us)
		return false;
	// srtt_x8_us holds eight times the RTT, so a shift by 5 is a quarter of it: 40 ms is stored as
	// 320000 and gives 10 ms.
	unsigned long quarter = usecs_to_jiffies(tp->srtt_x8_us >> 5), floor = msecs_to_jiffies(2);
	unsigned long delay = quarter > floor ? quarter : floor;
	// The timer already armed would fire no later than the delay, so waiting gains nothing and
	// recovery starts now.
	if (!time_after(inet_csk(sk)->timeout, jiffies + delay))
		return false;
	tcp_xmit_timer_arm(sk, ICSK_TIME_EARLY_RETRANS, static_cast<u32>(delay));
	return true;
}

bool time_to_recover(sock *sk, int flag)
{
	const tcp_socket *tp = tcp_sk(sk);
	if (tp->lost_segs)
		return true;
	if (dupack_measure(tp) > tp->reordering)
		return true;
	u32 out = tp->unacked_segs;
	// With a window too small to yield enough duplicates, half of it is enough: 8 outstanding, a
	// reordering of 10 and a sysctl of 3 need 4 SACKed, provided nothing new can be sent.
	u32 half = out / 2, floor = static_cast<u32>(sysctl_tcp_reordering);
	if (out <= tp->reordering && tp->sacked_segs >= (half > floor ? half : floor) && !tcp_can_send_now(sk))
		return true;
	// A thin stream retransmits after the first duplicate.
	if ((tp->thin_dupack || sysctl_tcp_thin_dupack) && out < 4 && tp->ssthresh < TCP_INFINITE_SSTHRESH &&
	    dupack_measure(tp) > 1 && tcp_is_sack(tp) && !sk->unsent_head)
		return true;
	// Early retransmit, for fewer than 4 outstanding: 3 out with 2 SACKed qualifies. If the pause
	// arms its timer this returns false and tcp_early_retransmit_resume enters recovery later.
	if (tp->early_retrans && !tp->retrans_segs && tp->sacked_segs && out >= tp->sacked_segs + 1 && out < 4 &&
	    !tcp_can_send_now(sk))
		return !early_retransmit_pause(sk, flag);
	return false;
}

void try_to_open(sock *sk, int flag, u32 prior_unsacked)
{
	tcp_socket *tp = tcp_sk(sk);
	if (!tcp_retrans_pending(sk))
		tp->first_retrans_time = 0;
	// Comes before the state test, so the ACK that carries the ECN echo already has its window set
	// by the proportional reduction.
	if (flag & TCP_ACK_ECE)
		tcp_cwr_enter(sk);
	if (ca_state(sk) != TCP_CA_CWR)
		tcp_ca_state_settle(sk);
	else
		tcp_prr_cwnd_update(sk, prior_unsacked, 0);
}

// A partial ACK in Recovery: true when it is dealt with here.
bool partial_undo_attempt(sock *sk, int acked, u32 prior_unsacked)
{
	tcp_socket *tp = tcp_sk(sk);
	if (!tp->undo_start_seq || !packet_delayed(tp))
		return false;
	// The hole was filled by the original, not the retransmission.
	tcp_reordering_raise(sk, static_cast<int>(fackets_out(tp)) + acked, true);
	// Retransmissions are still out, so the undo waits for them; the window moves on
	// proportionally and nothing more is marked lost.
	if (tp->retrans_segs) {
		tcp_prr_cwnd_update(sk, prior_unsacked, 0);
		return true;
	}
	if (!tcp_retrans_pending(sk))
		tp->first_retrans_time = 0;
	tcp_cwnd_undo_restore(sk, true);
	tcp_ca_state_settle(sk);
	return true;
}

void process_loss(sock *sk, int flag, bool is_dupack)
{
	tcp_socket *tp = tcp_sk(sk);
	// Read before F-RTO can move recover_seq forward.
	bool recovered = !before(tp->snd_una, tp->recover_seq);
	if ((flag & TCP_ACK_SND_UNA_ADVANCED) && tcp_loss_undo_attempt(sk, false))
		return;
	if (tp->frto) {
		// Never-retransmitted data acknowledged: the time-out was spurious.
		if ((flag & TCP_ACK_ORIG_SACK_ACKED) && tcp_loss_undo_attempt(sk, true))
			return;
		if (after(tp->snd_nxt, tp->recover_seq)) {
			// New data went out after the time-out and still drew a duplicate or a SACK: the loss
			// is real, and F-RTO gives way to ordinary retransmission.
			if ((flag & TCP_ACK_DATA_SACKED) || is_dupack)
				tp->frto = 0;
		} else if ((flag & TCP_ACK_SND_UNA_ADVANCED) && !recovered) {
			// The first advance after the time-out sends new data in place of retransmissions.
			// recover_seq moves to the old snd_nxt so that later ACKs can be told apart; if
			// nothing could be sent, F-RTO ends.
			tp->recover_seq = tp->snd_nxt;
			tcp_push_pending(sk, tcp_current_send_mss(sk), TCP_NAGLE_OFF);
			if (after(tp->snd_nxt, tp->recover_seq))
				return;
			tp->frto = 0;
		}
	}
	if (recovered) {
		tcp_recovery_undo_attempt(sk);
		return;
	}
	if (tcp_is_reno(tp)) {
		// Reno counts duplicates in Loss only once data beyond recover_seq is out; an advance
		// voids the earlier count.
		if (after(tp->snd_nxt, tp->recover_seq) && is_dupack)
			reno_dupack_add(sk);
		else if (flag & TCP_ACK_SND_UNA_ADVANCED)
			reno_sack_reset(tp);
	}
	tcp_retransmit_queue(sk);
}

}  // namespace

// Runs the state machine for one ACK: first leave a state whose recover_seq has been reached, then
// act by the state that results, and last mark, size the window and send. prior_unsacked must be
// taken before the ACK changed the counters.
void tcp_recovery_step(sock *sk, int acked, u32 prior_unsacked, bool is_dupack, int flag)
{
	inet_conn_sock *icsk = inet_csk(sk);
	tcp_socket *tp = tcp_sk(sk);
	bool do_lost = is_dupack || ((flag & TCP_ACK_DATA_SACKED) && fackets_out(tp) > tp->reordering);
	int fast_rexmit = 0;
	if (!tp->unacked_segs)
		tp->sacked_segs = 0;
	if (!tp->sacked_segs)
		tp->fack_segs = 0;

	// ECE: the reduction is required, never undone.
	if (flag & TCP_ACK_ECE)
		tp->saved_ssthresh = 0;

	// The head is SACKed but not acknowledged: the peer dropped what it
	// had SACKed. Wait a little before retransmitting everything.
	if (flag & TCP_ACK_SACK_RENEGING) {
		// Half an RTT, since the stored value is eight times it, but at least 10 ms: a 40 ms RTT
		// waits 20 ms.
		unsigned long half = usecs_to_jiffies(tp->srtt_x8_us >> 4), floor = msecs_to_jiffies(10);
		tcp_xmit_timer_arm(sk, ICSK_TIME_RETRANS, static_cast<u32>(half > floor ? half : floor));
		return;
	}

	if (icsk->ca_state == TCP_CA_Open) {
		tp->first_retrans_time = 0;
	} else if (!before(tp->snd_una, tp->recover_seq)) {
		// Loss has no case here because process_loss makes the same test itself.
		switch (icsk->ca_state) {
		case TCP_CA_CWR:
			// Held until something above recover_seq is acknowledged, so
			// that our CWR reached the receiver.
			if (tp->snd_una != tp->recover_seq) {
				cwnd_reduction_end(sk);
				tcp_ca_state_set(sk, TCP_CA_Open);
			}
			break;
		case TCP_CA_Recovery:
			if (tcp_is_reno(tp))
				reno_sack_reset(tp);
			if (tcp_recovery_undo_attempt(sk))
				return;
			// The state is already Open by now; an undo just made has cleared undo_start_seq, so
			// the restored window survives this call.
			cwnd_reduction_end(sk);
			break;
		}
	}

	switch (icsk->ca_state) {
	case TCP_CA_Recovery:
		if (!(flag & TCP_ACK_SND_UNA_ADVANCED)) {
			if (tcp_is_reno(tp) && is_dupack)
				reno_dupack_add(sk);
		} else {
			if (partial_undo_attempt(sk, acked, prior_unsacked))
				return;
			// After a partial ACK Reno takes the new head as the next hole at once; with SACK the
			// forward count must still exceed reordering.
			do_lost = tcp_is_reno(tp) || fackets_out(tp) > tp->reordering;
		}
		if (tcp_dsack_undo_attempt(sk)) {
			tcp_ca_state_settle(sk);
			return;
		}
		break;
	case TCP_CA_Loss:
		process_loss(sk, flag, is_dupack);
		// Only an undo that ended in Open goes on, to be judged like an ordinary ACK.
		if (icsk->ca_state != TCP_CA_Open)
			return;
		[[fallthrough]];
	default:
		if (tcp_is_reno(tp)) {
			if (flag & TCP_ACK_SND_UNA_ADVANCED)
				reno_sack_reset(tp);
			if (is_dupack)
				reno_dupack_add(sk);
		}
		// A late proof can still undo an earlier reduction after its state was left, but not while
		// a new one is running.
		if (icsk->ca_state <= TCP_CA_Disorder)
			tcp_dsack_undo_attempt(sk);
		if (!time_to_recover(sk, flag)) {
			try_to_open(sk, flag, prior_unsacked);
			return;
		}
		// The only loss is an MTU probe: restore the search, not the window.
		if (icsk->ca_state < TCP_CA_CWR && icsk->mtup.probe_size && tp->snd_una == tp->mtu_probe_range.start) {
			// The probed size did not get through, so the search continues below it: a failed
			// probe of 1400 leaves 1399 as the upper bound.
			icsk->mtup.search_high = icsk->mtup.probe_size - 1;
			icsk->mtup.probe_size = 0;
			tp->cwnd++;
			tcp_simple_retransmit(sk);
			return;
		}
		tcp_recovery_enter(sk, flag & TCP_ACK_ECE);
		fast_rexmit = 1;
	}

	// The order matters: marking changes the counters the window is worked out from, and the
	// retransmission then sends under the new cwnd.
	if (do_lost)
		tcp_scoreboard_mark_lost(sk, fast_rexmit);
	tcp_prr_cwnd_update(sk, prior_unsacked, fast_rexmit);
	tcp_retransmit_queue(sk);
}

}  // namespace quarn
