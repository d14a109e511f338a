// The SACK scoreboard: the blocks of a received SACK option are checked,
// recognised as D-SACK, sorted and walked once over the write queue, which
// gets its segments tagged SACKED (split at block edges, and shifted into
// an already SACKed predecessor so the queue does not fragment). It keeps
// the SACKed, lost, retransmitted and forward counts, the reordering
// estimate, the undo count and the cache of the previous blocks, and finds
// retransmissions that were lost again.
// Called from ACK processing with the sock lock held (softirq or owner).
#include "errno.h"
#include "jiffies.h"
#include "net/netdevice.h"
#include "net/tcp.h"
#include "sched.h"
#include "skbuff.h"

namespace quarn {

namespace {

inline bool sk_can_gso(const sock *sk) { return net_gso_ok(sk->route_features, static_cast<unsigned int>(sk->seg_kind)); }

// All its data in page fragments: it may give bytes to its predecessor.
inline bool skb_can_shift(const skbuff *skb) { return !skb_headlen(skb) && skb_is_nonlinear(skb); }

inline void pcount_add(skbuff *skb, int n)
{
	tcp_skb_cb(skb)->tso_segs = static_cast<u32>(static_cast<int>(tcp_skb_cb(skb)->tso_segs) + n);
	skb_shinfo(skb)->gso_segs = static_cast<u16>(tcp_skb_cb(skb)->tso_segs);
}

inline u32 sack_block_at(const u8 *p) { return static_cast<u32>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

}  // namespace

unsigned int tcp_segment_unit_len(const skbuff *skb)
{
	return tcp_skb_cb(skb)->tso_segs == 1 ? skb->len : skb_shinfo(skb)->gso_size;
}

long tcp_skb_sent_us_ago(const skbuff *skb)
{
	return tcp_stamp_delta_us(static_cast<u32>(jiffies), tcp_clock_us(), skb->timestamp);
}

u32 tcp_highest_sacked_seq(const tcp_socket *tp)
{
	if (!tp->sacked_segs)
		return tp->snd_una;
	if (!tp->highest_sacked)
		return tp->snd_nxt;
	return tcp_skb_cb(tp->highest_sacked)->seq;
}

namespace {

void advance_highest_sacked(sock *sk, skbuff *skb) { tcp_sk(sk)->highest_sacked = tcp_write_queue_next(sk, skb); }

bool sack_block_valid(const tcp_socket *tp, bool is_dsack, u32 start_seq, u32 end_seq)
{
	if (after(end_seq, tp->snd_nxt) || !before(start_seq, end_seq))
		return false;
	if (!before(start_seq, tp->snd_nxt))
		return false;
	if (after(start_seq, tp->snd_una))
		return true;
	// Below snd_una only a D-SACK of what we may still undo counts.
	if (!is_dsack || !tp->undo_start_seq)
		return false;
	if (after(end_seq, tp->snd_una))
		return false;
	if (!before(start_seq, tp->undo_start_seq))
		return true;
	if (!after(end_seq, tp->undo_start_seq))
		return false;
	return !before(start_seq, end_seq - tp->max_peer_window);
}

bool check_dsack(tcp_socket *tp, u32 ack_seq, const tcp_sack_block *sp, int num, u32 prior_snd_una)
{
	bool dup = false;
	if (before(sp[0].start_seq, ack_seq))
		dup = true;
	else if (num > 1 && !after(sp[0].end_seq, sp[1].end_seq) && !before(sp[0].start_seq, sp[1].start_seq))
		dup = true;
	if (!dup)
		return false;
	tp->rx_opt.sack_mode |= TCP_DSACK_SEEN;
	// A D-SACK for data already acknowledged: count it against the undo.
	if (tp->undo_start_seq && tp->undo_retrans_count > 0 && !after(sp[0].end_seq, prior_snd_una) &&
	    after(sp[0].end_seq, tp->undo_start_seq))
		tp->undo_retrans_count--;
	return true;
}

}  // namespace

int tcp_sack_block_fit_segment(sock *sk, skbuff *skb, u32 start_seq, u32 end_seq)
{
	const tcp_skb_control *cb = tcp_skb_cb(skb);
	bool in_sack = !after(start_seq, cb->seq) && !before(end_seq, cb->end_seq);
	if (cb->tso_segs > 1 && !in_sack && after(cb->end_seq, start_seq)) {
		unsigned int mss = skb_shinfo(skb)->gso_size;
		unsigned int pkt_len;
		in_sack = !after(start_seq, cb->seq);
		if (!in_sack) {
			pkt_len = start_seq - cb->seq;
			if (pkt_len < mss)
				pkt_len = mss;
		} else {
			pkt_len = end_seq - cb->seq;
			if (pkt_len < mss)
				return -EINVAL;
		}
		// Cut at whole MSS units so that segment counts stay exact.
		if (pkt_len > mss) {
			unsigned int new_len = (pkt_len / mss) * mss;
			if (!in_sack && new_len < pkt_len) {
				new_len += mss;
				if (new_len >= skb->len)
					return 0;
			}
			pkt_len = new_len;
		}
		int err = tcp_split_buffer(sk, skb, pkt_len, mss, GFP_ATOMIC);
		if (err < 0)
			return err;
	}
	return in_sack ? 1 : 0;
}

u8 tcp_sack_tag_range(sock *sk, tcp_sack_walk_state *state, u8 sacked, u32 start_seq, u32 end_seq, bool dup_sack,
		      int pcount, const skbuff *sent)
{
	tcp_socket *tp = tcp_sk(sk);
	int fack_count = state->fack_count;
	if (dup_sack && (sacked & TCPCB_RETRANS)) {
		if (tp->undo_start_seq && tp->undo_retrans_count > 0 && after(end_seq, tp->undo_start_seq))
			tp->undo_retrans_count--;
		if ((sacked & TCPCB_SACKED_ACKED) && fack_count < state->reord)
			state->reord = fack_count;
	}
	// About to be freed by the cumulative ACK.
	if (!after(end_seq, tp->snd_una))
		return sacked;

	if (!(sacked & TCPCB_SACKED_ACKED)) {
		if (sacked & TCPCB_SACKED_RETRANS) {
			// Not lost: the retransmission is believed still in flight.
			if (sacked & TCPCB_LOST) {
				sacked &= static_cast<u8>(~(TCPCB_LOST | TCPCB_SACKED_RETRANS));
				tp->lost_segs -= static_cast<u32>(pcount);
				tp->retrans_segs -= static_cast<u32>(pcount);
			}
		} else {
			if (!(sacked & TCPCB_RETRANS)) {
				// A hole filled by an original transmission: reordering.
				if (before(start_seq, tcp_highest_sacked_seq(tp)) && fack_count < state->reord)
					state->reord = fack_count;
				if (!after(end_seq, tp->recover_seq))
					state->flags |= TCP_ACK_ORIG_SACK_ACKED;
				if (state->rtt_us < 0 && sent)
					state->rtt_us = tcp_skb_sent_us_ago(sent);
			}
			if (sacked & TCPCB_LOST) {
				sacked &= static_cast<u8>(~TCPCB_LOST);
				tp->lost_segs -= static_cast<u32>(pcount);
			}
		}
		sacked |= TCPCB_SACKED_ACKED;
		state->flags |= TCP_ACK_DATA_SACKED;
		tp->sacked_segs += static_cast<u32>(pcount);
		fack_count += pcount;
		if (!tcp_is_fack(tp) && tp->lost_hint && before(start_seq, tcp_skb_cb(tp->lost_hint)->seq))
			tp->lost_count_hint += pcount;
		if (static_cast<u32>(fack_count) > tp->fack_segs)
			tp->fack_segs = static_cast<u32>(fack_count);
	}
	// The retransmission arrived as well: it is no longer in flight.
	if (dup_sack && (sacked & TCPCB_SACKED_RETRANS)) {
		sacked &= static_cast<u8>(~TCPCB_SACKED_RETRANS);
		tp->retrans_segs -= static_cast<u32>(pcount);
	}
	return sacked;
}

bool tcp_sack_shift_finish(sock *sk, skbuff *skb, tcp_sack_walk_state *state, unsigned int pcount, int shifted, int mss,
			   bool dup_sack)
{
	tcp_socket *tp = tcp_sk(sk);
	skbuff *prev = skb->prev;
	u32 start_seq = tcp_skb_cb(skb)->seq;
	u32 end_seq = start_seq + static_cast<u32>(shifted);
	// Tagged first: moving seq below implicitly moves the highest SACKed
	// sequence when skb is highest_sacked.
	tcp_sack_tag_range(sk, state, tcp_skb_cb(skb)->sack_state, start_seq, end_seq, dup_sack, static_cast<int>(pcount),
			   skb);
	if (skb == tp->lost_hint)
		tp->lost_count_hint += static_cast<int>(pcount);
	tcp_skb_cb(prev)->end_seq += static_cast<u32>(shifted);
	tcp_skb_cb(skb)->seq += static_cast<u32>(shifted);
	pcount_add(prev, static_cast<int>(pcount));
	pcount_add(skb, -static_cast<int>(pcount));
	if (!skb_shinfo(prev)->gso_size) {
		skb_shinfo(prev)->gso_size = static_cast<u16>(mss);
		skb_shinfo(prev)->gso_type = static_cast<u16>(sk->seg_kind);
	}
	if (tcp_skb_cb(skb)->tso_segs <= 1) {
		skb_shinfo(skb)->gso_size = 0;
		skb_shinfo(skb)->gso_type = 0;
	}
	tcp_skb_cb(prev)->sack_state |= tcp_skb_cb(skb)->sack_state & TCPCB_EVER_RETRANS;
	if (skb->len > 0)
		return false;

	// Eaten whole.
	if (skb == tp->retransmit_hint)
		tp->retransmit_hint = prev;
	if (skb == tp->lost_hint) {
		tp->lost_hint = prev;
		tp->lost_count_hint -= static_cast<int>(tcp_skb_cb(prev)->tso_segs);
	}
	tcp_skb_cb(prev)->tcp_flags |= tcp_skb_cb(skb)->tcp_flags;
	if (tcp_skb_cb(skb)->tcp_flags & TCPHDR_FIN)
		tcp_skb_cb(prev)->end_seq++;
	if (skb == tp->highest_sacked)
		advance_highest_sacked(sk, skb);
	__skb_unlink(skb, &sk->write_queue);
	tcp_free_queued(sk, skb);
	return true;
}

namespace {

// Moves newly SACKed data of skb into its SACKed predecessor. Returns the
// predecessor (continue after it), skb itself (nothing to tag here) or
// none (tag skb the ordinary way).
skbuff *shift_into_prev(sock *sk, skbuff *skb, tcp_sack_walk_state *state, u32 start_seq, u32 end_seq, bool dup_sack)
{
	tcp_socket *tp = tcp_sk(sk);
	int pcount = 0, len, mss;
	if (!sk_can_gso(sk))
		return nullptr;
	if (!dup_sack && (tcp_skb_cb(skb)->sack_state & (TCPCB_LOST | TCPCB_SACKED_RETRANS)) == TCPCB_SACKED_RETRANS)
		return nullptr;
	if (!skb_can_shift(skb) || !after(tcp_skb_cb(skb)->end_seq, tp->snd_una) || skb == tcp_write_queue_head(sk))
		return nullptr;
	skbuff *prev = skb->prev;
	if ((tcp_skb_cb(prev)->sack_state & TCPCB_TAGBITS) != TCPCB_SACKED_ACKED)
		return nullptr;

	bool in_sack = !after(start_seq, tcp_skb_cb(skb)->seq) && !before(end_seq, tcp_skb_cb(skb)->end_seq);
	if (in_sack) {
		len = static_cast<int>(skb->len);
		pcount = static_cast<int>(tcp_skb_cb(skb)->tso_segs);
		mss = static_cast<int>(tcp_segment_unit_len(skb));
		if (mss != static_cast<int>(tcp_segment_unit_len(prev)))
			return nullptr;
	} else {
		if (!after(tcp_skb_cb(skb)->end_seq, start_seq) || tcp_skb_cb(skb)->tso_segs <= 1)
			return skb;
		if (after(start_seq, tcp_skb_cb(skb)->seq))
			return nullptr;
		len = static_cast<int>(end_seq - tcp_skb_cb(skb)->seq);
		mss = skb_shinfo(skb)->gso_size;
		if (mss != static_cast<int>(tcp_segment_unit_len(prev)))
			return nullptr;
		if (len == mss) {
			pcount = 1;
		} else if (len < mss) {
			return skb;
		} else {
			pcount = len / mss;
			len = pcount * mss;
		}
	}
	if (!after(tcp_skb_cb(skb)->seq + static_cast<u32>(len), tp->snd_una))
		return nullptr;
	if (!skb_shift_frags(prev, skb, len))
		return nullptr;
	if (tcp_sack_shift_finish(sk, skb, state, static_cast<unsigned int>(pcount), len, mss, dup_sack)) {
		// The hole is filled: the next SACKed buffer may join as well.
		skbuff *next = tcp_write_queue_next(sk, prev);
		if (next && skb_can_shift(next) && next != sk->unsent_head &&
		    (tcp_skb_cb(next)->sack_state & TCPCB_TAGBITS) == TCPCB_SACKED_ACKED &&
		    mss == static_cast<int>(tcp_segment_unit_len(next))) {
			len = static_cast<int>(next->len);
			if (skb_shift_frags(prev, next, len)) {
				int n = static_cast<int>(tcp_skb_cb(next)->tso_segs);
				pcount += n;
				tcp_sack_shift_finish(sk, next, state, static_cast<unsigned int>(n), len, mss, false);
			}
		}
	}
	state->fack_count += pcount;
	return prev;
}

}  // namespace

skbuff *tcp_sack_walk_skip(skbuff *skb, sock *sk, tcp_sack_walk_state *state, u32 skip_to_seq)
{
	for (; !tcp_sent_end(sk, skb); skb = tcp_write_queue_next(sk, skb)) {
		if (after(tcp_skb_cb(skb)->end_seq, skip_to_seq))
			break;
		state->fack_count += static_cast<int>(tcp_skb_cb(skb)->tso_segs);
	}
	return skb;
}

skbuff *tcp_sack_walk(skbuff *skb, sock *sk, const tcp_sack_block *next_dup, tcp_sack_walk_state *state, u32 start_seq,
		      u32 end_seq, bool dup_sack_in)
{
	tcp_socket *tp = tcp_sk(sk);
	while (!tcp_sent_end(sk, skb)) {
		int in_sack = 0;
		bool dup_sack = dup_sack_in;
		if (!before(tcp_skb_cb(skb)->seq, end_seq))
			break;
		if (next_dup && before(tcp_skb_cb(skb)->seq, next_dup->end_seq)) {
			in_sack = tcp_sack_block_fit_segment(sk, skb, next_dup->start_seq, next_dup->end_seq);
			if (in_sack > 0)
				dup_sack = true;
		}
		// Shifting may free this buffer and the next: take the one it returns.
		if (in_sack <= 0) {
			skbuff *tmp = shift_into_prev(sk, skb, state, start_seq, end_seq, dup_sack);
			if (tmp) {
				if (tmp != skb) {
					skb = tcp_write_queue_next(sk, tmp);
					continue;
				}
				in_sack = 0;
			} else {
				in_sack = tcp_sack_block_fit_segment(sk, skb, start_seq, end_seq);
			}
		}
		if (in_sack < 0)
			break;
		if (in_sack) {
			tcp_skb_control *cb = tcp_skb_cb(skb);
			cb->sack_state = tcp_sack_tag_range(sk, state, cb->sack_state, cb->seq, cb->end_seq, dup_sack,
							    static_cast<int>(cb->tso_segs), skb);
			if (!before(cb->seq, tcp_highest_sacked_seq(tp)))
				advance_highest_sacked(sk, skb);
		}
		state->fack_count += static_cast<int>(tcp_skb_cb(skb)->tso_segs);
		skb = tcp_write_queue_next(sk, skb);
	}
	return skb;
}

namespace {

skbuff *maybe_skipping_dsack(skbuff *skb, sock *sk, const tcp_sack_block *next_dup, tcp_sack_walk_state *state,
			     u32 skip_to_seq)
{
	if (!next_dup || !before(next_dup->start_seq, skip_to_seq))
		return skb;
	skb = tcp_sack_walk_skip(skb, sk, state, next_dup->start_seq);
	return tcp_sack_walk(skb, sk, nullptr, state, next_dup->start_seq, next_dup->end_seq, true);
}

// FACK in Recovery: a retransmission sent when snd_nxt was below what is
// now SACKed should have been SACKed too; it was lost again.
void mark_lost_retransmissions(sock *sk)
{
	tcp_socket *tp = tcp_sk(sk);
	u32 received_upto = tcp_highest_sacked_seq(tp);
	if (!tcp_is_fack(tp) || !tp->retrans_segs || !after(received_upto, tp->retrans_lost_floor) ||
	    inet_csk(sk)->ca_state != TCP_CA_Recovery)
		return;
	u32 cnt = 0, new_low_seq = tp->snd_nxt;
	for (skbuff *skb = tcp_write_queue_head(sk); !tcp_sent_end(sk, skb); skb = tcp_write_queue_next(sk, skb)) {
		if (cnt == tp->retrans_segs)
			break;
		tcp_skb_control *cb = tcp_skb_cb(skb);
		if (!after(cb->end_seq, tp->snd_una) || !(cb->sack_state & TCPCB_SACKED_RETRANS))
			continue;
		if (after(received_upto, cb->ack_seq)) {
			cb->sack_state &= static_cast<u8>(~TCPCB_SACKED_RETRANS);
			tp->retrans_segs -= cb->tso_segs;
			tcp_lost_mark_segment(sk, skb);
		} else {
			if (before(cb->ack_seq, new_low_seq))
				new_low_seq = cb->ack_seq;
			cnt += cb->tso_segs;
		}
	}
	if (tp->retrans_segs)
		tp->retrans_lost_floor = new_low_seq;
}

}  // namespace

int tcp_sack_scoreboard_update(sock *sk, const skbuff *ack_skb, u32 prior_snd_una, long *sack_rtt_us)
{
	tcp_socket *tp = tcp_sk(sk);
	const u8 *ptr = skb_transport_header(ack_skb) + tcp_skb_cb(ack_skb)->sack_state;
	int num_sacks = (ptr[1] - TCPOLEN_SACK_BASE) >> 3;
	if (num_sacks > 4)
		num_sacks = 4;
	if (num_sacks < 0)
		num_sacks = 0;
	tcp_sack_block wire[4];
	for (int i = 0; i < num_sacks; i++)
		wire[i] = {sack_block_at(ptr + 2 + 8 * i), sack_block_at(ptr + 6 + 8 * i)};

	tcp_sack_walk_state state = {0, static_cast<int>(tp->unacked_segs), 0, -1L};
	if (!tp->sacked_segs) {
		tp->fack_segs = 0;
		tp->highest_sacked = tcp_write_queue_head(sk);
	}
	bool found_dup_sack =
		num_sacks > 0 && check_dsack(tp, tcp_skb_cb(ack_skb)->ack_seq, wire, num_sacks, prior_snd_una);
	if (found_dup_sack)
		state.flags |= TCP_ACK_DSACK;

	// Too old to trust, though fresher old ACKs may carry valid blocks.
	if (before(tcp_skb_cb(ack_skb)->ack_seq, prior_snd_una - tp->max_peer_window))
		return 0;
	if (tp->unacked_segs) {
		tcp_sack_block sp[4];
		int used = 0, first_sack_index = 0;
		for (int i = 0; i < num_sacks; i++) {
			bool dup_sack = !i && found_dup_sack;
			sp[used] = wire[i];
			if (!sack_block_valid(tp, dup_sack, sp[used].start_seq, sp[used].end_seq)) {
				if (i == 0)
					first_sack_index = -1;
				continue;
			}
			// Old news; a D-SACK dropped here takes its mark along, so
			// the next block stays an ordinary one.
			if (!after(sp[used].end_seq, prior_snd_una)) {
				if (i == 0)
					first_sack_index = -1;
				continue;
			}
			used++;
		}
		// Ascending order, following where the D-SACK block goes.
		for (int i = used - 1; i > 0; i--)
			for (int j = 0; j < i; j++)
				if (after(sp[j].start_seq, sp[j + 1].start_seq)) {
					tcp_sack_block t = sp[j];
					sp[j] = sp[j + 1];
					sp[j + 1] = t;
					if (j == first_sack_index)
						first_sack_index = j + 1;
				}

		skbuff *skb = tcp_write_queue_head(sk);
		state.fack_count = 0;
		tcp_sack_block *cache = tp->sack_cache, *cache_end = tp->sack_cache + 4;
		if (!tp->sacked_segs)
			cache = cache_end;
		else
			while (cache < cache_end && !cache->start_seq && !cache->end_seq)
				cache++;

		for (int i = 0; i < used;) {
			u32 start_seq = sp[i].start_seq, end_seq = sp[i].end_seq;
			bool dup_sack = found_dup_sack && i == first_sack_index;
			const tcp_sack_block *next_dup =
				found_dup_sack && i + 1 == first_sack_index ? &sp[i + 1] : nullptr;

			while (cache < cache_end && !before(start_seq, cache->end_seq))
				cache++;
			// What the previous SACK already covered needs no second walk.
			if (cache < cache_end && !dup_sack && after(end_seq, cache->start_seq)) {
				if (before(start_seq, cache->start_seq)) {
					skb = tcp_sack_walk_skip(skb, sk, &state, start_seq);
					skb = tcp_sack_walk(skb, sk, next_dup, &state, start_seq, cache->start_seq,
							    dup_sack);
				}
				if (!after(end_seq, cache->end_seq)) {
					i++;
					continue;
				}
				skb = maybe_skipping_dsack(skb, sk, next_dup, &state, cache->end_seq);
				if (tcp_highest_sacked_seq(tp) == cache->end_seq) {
					skb = tp->highest_sacked;
					if (!skb)
						break;
					state.fack_count = static_cast<int>(tp->fack_segs);
					cache++;
					skb = tcp_sack_walk(skb, sk, next_dup, &state, start_seq, end_seq, dup_sack);
					i++;
					continue;
				}
				skb = tcp_sack_walk_skip(skb, sk, &state, cache->end_seq);
				cache++;
				continue;
			}
			if (!before(start_seq, tcp_highest_sacked_seq(tp))) {
				skb = tp->highest_sacked;
				if (!skb)
					break;
				state.fack_count = static_cast<int>(tp->fack_segs);
			}
			skb = tcp_sack_walk_skip(skb, sk, &state, start_seq);
			skb = tcp_sack_walk(skb, sk, next_dup, &state, start_seq, end_seq, dup_sack);
			i++;
		}

		int k = 0;
		for (; k < 4 - used; k++)
			tp->sack_cache[k] = {0, 0};
		for (int j = 0; j < used; j++)
			tp->sack_cache[k++] = sp[j];

		if (state.reord < static_cast<int>(tp->fack_segs) &&
		    (inet_csk(sk)->ca_state != TCP_CA_Loss || tp->undo_start_seq))
			tcp_reordering_raise(sk, static_cast<int>(tp->fack_segs) - state.reord, false);
		mark_lost_retransmissions(sk);
	}
	*sack_rtt_us = state.rtt_us;
	return state.flags;
}

}  // namespace quarn
