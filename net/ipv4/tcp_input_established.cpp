// TCP in ESTABLISHED: header prediction for the segment that is exactly
// the next one expected, the slow path for everything else, and the
// validation every synchronised state applies (PAWS, the sequence window,
// RST and SYN checks answered by rate-limited challenge ACKs).
// Runs with the socket lock held, in softirq context or in the owner.
#include "interrupt.h"
#include "jiffies.h"
#include "net/ipv4_sysctl.h"
#include "net/tcp.h"
#include "prandom.h"
#include "sched.h"
#include "task.h"
#include "unaligned.h"

namespace quarn {

namespace {

// The flag word's bits that prediction ignores: the four reserved bits and PSH.
constexpr u32 PREDICTION_MASK = ~__builtin_bswap32(0x0F000000u | 0x00080000u);
constexpr unsigned int TIMESTAMP_HEADER_LEN = sizeof(tcp_header) + 12;
// The first option word of the aligned timestamp (two no-operations, the
// kind, the length) as it lies in memory.
constexpr u32 ALIGNED_TIMESTAMP_WORD =
	__builtin_bswap32(u32{TCPOPT_NOP} << 24 | u32{TCPOPT_NOP} << 16 | u32{TCPOPT_TIMESTAMP} << 8 | TCPOLEN_TIMESTAMP);

// The header's bytes 12-15 (data offset, flags, window) as they lie in memory.
u32 flag_word(const tcp_header *th) { return load_unaligned<u32>(reinterpret_cast<const u8 *>(th) + 12); }

// The challenge-ACK budget shared by all sockets: the second it is for and
// the ACKs still allowed in it.  Unlocked: a race costs one ACK more or less.
u32 challenge_second;
u32 challenge_left;

// Receiver RTT from the timestamp echo of a segment whose sequence space
// (end_seq - seq) is at least one receive MSS. Inline: two tests on every
// segment of the fast path, which passes its payload length (a predicted
// segment carries no SYN or FIN). now is the arrival's tick.
[[gnu::always_inline]] inline void rcv_rtt_from_timestamp(sock *sk, u32 covered, u32 now)
{
	const tcp_socket *tp = tcp_sk(sk);
	if (tp->rx_opt.peer_tsecr && covered >= inet_csk(sk)->ack.rcv_mss)
		tcp_rcv_rtt_sample(sk, now - tp->rx_opt.peer_tsecr, 0);
}

// The predicted segment's timestamp becomes ts_recent only when it is the
// first one after our last window advertisement. hlen is the header length
// prediction matched (the socket's), passed on rather than read again after
// the calls in between.
void ts_recent_save_predicted(tcp_socket *tp, unsigned int hlen)
{
	if (hlen == TIMESTAMP_HEADER_LEN && tp->rcv_nxt == tp->adv_window_seq)
		tcp_ts_recent_save(tp);
}

u32 receive_window(const tcp_socket *tp)
{
	s32 win = static_cast<s32>(tp->adv_window_seq + tp->rcv_wnd - tp->rcv_nxt);
	return win < 0 ? 0 : static_cast<u32>(win);
}

bool sequence_acceptable(const tcp_socket *tp, u32 seq, u32 end_seq)
{
	return !before(end_seq, tp->adv_window_seq) && !after(seq, tp->rcv_nxt + receive_window(tp));
}

// A segment failing PAWS is still a harmless reordered duplicate ACK when
// it carries nothing, acknowledges snd_una, would not move the window and
// is older than ts_recent by less than one RTO.
bool disordered_ack(const sock *sk, const skbuff *skb)
{
	const tcp_socket *tp = tcp_sk(sk);
	const tcp_header *th = tcp_hdr(skb);
	const tcp_skb_control *cb = tcp_skb_cb(skb);
	u32 seq = cb->seq;
	u32 nwin = static_cast<u32>(net_to_host16(th->window)) << tp->rx_opt.snd_wscale;
	bool updates_window = after(seq, tp->snd_wl1) || (seq == tp->snd_wl1 && nwin > tp->snd_wnd);
	return (th->flags & TCPHDR_ACK) && seq == cb->end_seq && seq == tp->rcv_nxt && cb->ack_seq == tp->snd_una &&
	       !updates_window &&
	       static_cast<s32>(tp->rx_opt.ts_recent - tp->rx_opt.peer_tsval) <=
		       static_cast<s32>(inet_csk(sk)->rto * 1024 / 250);
}

// skb_csum_unnecessary, with the two cases of a device that sums nothing
// tested first, on two bits: verified already (a short segment), or no
// sum at all and none verified yet.
inline bool checksum_known_good(const skbuff *skb)
{
	return skb->csum_valid || (skb->checksum_state != CHECKSUM_NONE && skb_csum_unnecessary(skb));
}

// Copies the chunk bytes of payload after the header (hlen) of a predicted
// segment straight into the waiting reader's message; 0 on success, with
// the tick of the copy's end in *now. Written out in the fast path, which
// has worked out the chunk already.
[[gnu::always_inline]] inline int copy_to_reader(sock *sk, skbuff *skb, unsigned int hlen, int chunk, u32 *now)
{
	tcp_socket *tp = tcp_sk(sk);
	int err;
	local_bh_enable();
	// Read once softirqs are on, so that none of it waits in a saved
	// register while the softirqs turning them on may run.
	auto *msg = static_cast<kernel_msghdr *>(tp->prequeue_msg);
	if (checksum_known_good(skb))
		err = skb_copy_datagram_iter(skb, static_cast<int>(hlen), &msg->iter, chunk);
	else
		err = skb_copy_and_csum_datagram_msg(skb, static_cast<int>(hlen), msg);
	if (!err) {
		tp->prequeue_len -= chunk;
		tp->read_seq += static_cast<u32>(chunk);
		*now = static_cast<u32>(jiffies);
		tcp_rcv_buffer_autotune_at(sk, *now);
	}
	local_bh_disable();
	return err;
}

void rcv_nxt_advance(tcp_socket *tp, u32 end_seq)
{
	tp->rcvd_bytes_total += end_seq - tp->rcv_nxt;
	tp->rcv_nxt = end_seq;
}

}  // namespace

void tcp_fast_path_on_window(tcp_socket *tp, u32 snd_wnd)
{
	tp->fast_path_word = host_to_net32(static_cast<u32>(tp->header_len / 4) << 28 | u32{TCPHDR_ACK} << 16 | snd_wnd);
}

void tcp_fast_path_on(tcp_socket *tp) { tcp_fast_path_on_window(tp, tp->snd_wnd >> tp->rx_opt.snd_wscale); }

void tcp_fast_path_check(sock *sk)
{
	tcp_socket *tp = tcp_sk(sk);
	if (skb_queue_empty(&tp->ooo_queue) && tp->rcv_wnd && sk_rmem_alloc_get(sk) < sk->rcv_limit &&
	    !tp->urgent_data)
		tcp_fast_path_on(tp);
}

int tcp_checksum_verify_user(sock *sk, skbuff *skb)
{
	if (checksum_known_good(skb))
		return 0;
	if (!sock_owned_by_user(sk))
		return __skb_checksum_complete(skb);
	local_bh_enable();
	int bad = __skb_checksum_complete(skb);
	local_bh_disable();
	return bad;
}

bool tcp_invalid_ack_limited(const skbuff *skb, u32 *last_oow_ack_time)
{
	const tcp_skb_control *cb = tcp_skb_cb(skb);
	// Data is always answered: it may be the peer's retransmission after a lost ACK.
	if (cb->seq != cb->end_seq && !(tcp_hdr(skb)->flags & TCPHDR_SYN))
		return false;
	u32 now = static_cast<u32>(jiffies);
	if (*last_oow_ack_time) {
		s32 elapsed = static_cast<s32>(now - *last_oow_ack_time);
		if (elapsed >= 0 && elapsed < sysctl_tcp_invalid_ratelimit)
			return true;
	}
	*last_oow_ack_time = now;
	return false;
}

void tcp_duplicate_ack_send(sock *sk, const skbuff *skb)
{
	tcp_socket *tp = tcp_sk(sk);
	const tcp_skb_control *cb = tcp_skb_cb(skb);
	if (cb->end_seq != cb->seq && before(cb->seq, tp->rcv_nxt)) {
		tcp_quickack_mode_enter(sk);
		u32 end_seq = after(cb->end_seq, tp->rcv_nxt) ? tp->rcv_nxt : cb->end_seq;
		tcp_dsack_block_set(sk, cb->seq, end_seq);
	}
	tcp_send_ack(sk);
}

// The global budget is drawn afresh each second between half and one and a
// half times tcp_challenge_ack_limit: an exact, shared count would let an
// off-path host that spends it learn, from the challenge ACKs still sent,
// whether its spoofed RSTs and SYNs hit a live connection in window.
void tcp_challenge_ack_send(sock *sk, const skbuff *skb)
{
	tcp_socket *tp = tcp_sk(sk);
	if (tcp_invalid_ack_limited(skb, &tp->oow_ack_time))
		return;
	u32 second = static_cast<u32>(jiffies / HZ);
	if (second != challenge_second) {
		u32 limit = static_cast<u32>(sysctl_tcp_challenge_ack_limit);
		challenge_second = second;
		challenge_left = (limit + 1) / 2 + prandom_u32_max(limit);
	}
	if (challenge_left > 0) {
		challenge_left--;
		tcp_send_ack(sk);
	}
}

bool tcp_segment_validate(sock *sk, skbuff *skb, const tcp_header *th)
{
	tcp_socket *tp = tcp_sk(sk);
	const tcp_skb_control *cb = tcp_skb_cb(skb);

	if (tcp_parse_established_options(skb, th, tp) && tp->rx_opt.ts_seen &&
	    !tcp_paws_check(&tp->rx_opt, TCP_PAWS_WINDOW) && !disordered_ack(sk, skb)) {
		// A reset is accepted even when it fails PAWS.
		if (!(th->flags & TCPHDR_RST)) {
			if (!tcp_invalid_ack_limited(skb, &tp->oow_ack_time))
				tcp_duplicate_ack_send(sk, skb);
			goto discard;
		}
	}

	if (!sequence_acceptable(tp, cb->seq, cb->end_seq)) {
		if (!(th->flags & TCPHDR_RST)) {
			if (th->flags & TCPHDR_SYN)
				goto syn_challenge;
			if (!tcp_invalid_ack_limited(skb, &tp->oow_ack_time))
				tcp_duplicate_ack_send(sk, skb);
		}
		goto discard;
	}

	if (th->flags & TCPHDR_RST) {
		// Only the exact next sequence resets: an in-window guess draws a challenge.
		if (cb->seq == tp->rcv_nxt)
			tcp_reset_received(sk);
		else
			tcp_challenge_ack_send(sk, skb);
		goto discard;
	}

	if (th->flags & TCPHDR_SYN) {
syn_challenge:
		tcp_challenge_ack_send(sk, skb);
		goto discard;
	}
	return true;

discard:
	kfree_skb(skb);
	return false;
}

namespace {

[[gnu::always_inline]] inline void data_send_check(sock *sk)
{
	if (tcp_send_head(sk))
		tcp_push_pending(sk, tcp_current_send_mss(sk), tcp_sk(sk)->nagle_mode);
	tcp_write_space_check(sk);
}

// A header-predicted pure ACK, the one a bulk sender takes for every
// second segment: written out in the receive path, whose frame it shares
// (as a call of its own it saved and restored the same registers again).
[[gnu::always_inline]] inline void pure_ack_predicted(sock *sk, skbuff *skb, unsigned int hlen)
{
	ts_recent_save_predicted(tcp_sk(sk), hlen);
	tcp_ack_process_inline(sk, skb, 0);
	kfree_skb(skb);
	data_send_check(sk);
}

}  // namespace

void tcp_data_send_check(sock *sk) { data_send_check(sk); }

void tcp_ack_check(sock *sk, int ofo_possible)
{
	if (inet_csk(sk)->ack.pending & ICSK_ACK_SCHED)
		tcp_ack_send_decide(sk, ofo_possible);
}

// Header prediction skips validation, option parsing and the ACK slow
// path: a segment whose flag word (data offset, ACK alone, the window we
// expect) matches fast_path_word, that starts at rcv_nxt and acknowledges
// nothing unsent cannot need them, apart from its timestamp, which is
// checked against ts_recent before anything is taken from it. The caller
// has learnt the input route already when the sock had none.
void tcp_rcv_established(sock *sk, skbuff *skb, const tcp_header *th, unsigned int len)
{
	tcp_socket *tp = tcp_sk(sk);
	const tcp_skb_control *cb = tcp_skb_cb(skb);

	// ts_seen is cleared on every way but the timestamp's fast parse,
	// which sets it at once: one store of it rather than two.
	if ((flag_word(th) & PREDICTION_MASK) == tp->fast_path_word && cb->seq == tp->rcv_nxt &&
	    !after(cb->ack_seq, tp->snd_nxt)) {
		unsigned int hlen = tp->header_len;
		if (hlen == TIMESTAMP_HEADER_LEN) {
			// Twelve option bytes in another layout: the full parse.
			if (load_unaligned<u32>(reinterpret_cast<const u8 *>(th) + sizeof(tcp_header)) !=
			    ALIGNED_TIMESTAMP_WORD)
				goto slow_path_unseen;
			if (!tcp_timestamp_fast_parse(tp, th))
				goto slow_path;
			// Older than ts_recent: the slow path runs the full PAWS test.
			if (static_cast<s32>(tp->rx_opt.peer_tsval - tp->rx_opt.ts_recent) < 0)
				goto slow_path;
		} else {
			tp->rx_opt.ts_seen = 0;
		}

		if (len <= hlen) {
			if (len < hlen)
				goto discard;
			pure_ack_predicted(sk, skb, hlen);
			return;
		}

		// What of the segment is freed once its data is elsewhere: nothing
		// (queued whole), all of it (copied, or merged into the queue's
		// tail), or its head alone (merged, its fragments taken over). One
		// value, so that it stays in a register across the calls.
		enum : unsigned int { FREE_NONE, FREE_ALL, FREE_HEAD } release = FREE_NONE;
		// The arrival's tick, read once for the buffer's tuning after a
		// copy, the receiver RTT and the arrival's note (a volatile load
		// each time it is named).
		u32 now = 0;
		// The payload's length: len is the buffer's, which nothing here
		// changes before the header is pulled.
		const u32 payload = len - hlen;
		// The running task is never null: no test of its own for a reader.
		if (tp->prequeue_reader == get_current() && tp->read_seq == tp->rcv_nxt &&
		    static_cast<s32>(payload) <= tp->prequeue_len && sock_owned_by_user(sk)) {
			__set_current_state(TASK_RUNNING);
			if (!copy_to_reader(sk, skb, hlen, static_cast<int>(payload), &now)) {
				ts_recent_save_predicted(tp, hlen);
				rcv_rtt_from_timestamp(sk, payload, now);
				__skb_pull(skb, hlen);
				rcv_nxt_advance(tp, cb->end_seq);
				release = FREE_ALL;
			}
		}
		if (release == FREE_NONE) {
			if (tcp_checksum_verify_user(sk, skb))
				goto csum_error;
			if (static_cast<int>(skb->true_size) > sk->quanta_reserve)
				goto ack_slow_path;
			ts_recent_save_predicted(tp, hlen);
			now = static_cast<u32>(jiffies);
			rcv_rtt_from_timestamp(sk, payload, now);
			bool fragstolen = false;
			if (tcp_rcv_queue_append(sk, skb, static_cast<int>(hlen), &fragstolen))
				release = fragstolen ? FREE_HEAD : FREE_ALL;
		}

		tcp_data_arrival_note_at(sk, skb, now);
		if (cb->ack_seq != tp->snd_una) {
			tcp_ack_process(sk, skb, TCP_ACK_DATA);
			tcp_data_send_check(sk);
			if (!(inet_csk(sk)->ack.pending & ICSK_ACK_SCHED))
				goto no_ack;
		}
		tcp_ack_send_decide(sk, 0);
no_ack:
		// Data copied or merged elsewhere: only the head goes when its fragments were taken over.
		if (release != FREE_NONE)
			kfree_skb_partial(skb, release == FREE_HEAD);
		if (sk->on_data_ready)
			sk->on_data_ready(sk);
		return;
	}

slow_path_unseen:
	tp->rx_opt.ts_seen = 0;
slow_path:
	if (len < th->doff * 4u)
		goto discard;
	if (tcp_checksum_verify_user(sk, skb))
		goto csum_error;
	if (!(th->flags & (TCPHDR_ACK | TCPHDR_RST | TCPHDR_SYN)))
		goto discard;
	if (!tcp_segment_validate(sk, skb, th))
		return;

ack_slow_path:
	if (tcp_ack_process(sk, skb, TCP_ACK_SLOWPATH | TCP_ACK_UPDATE_TS_RECENT) < 0)
		goto discard;
	rcv_rtt_from_timestamp(sk, cb->end_seq - cb->seq, static_cast<u32>(jiffies));
	tcp_urgent_process(sk, skb, th);
	tcp_data_segment_queue(sk, skb);
	tcp_data_send_check(sk);
	tcp_ack_check(sk, 1);
	return;

csum_error:
	snmp_inc_stats_bh(ipv4_mib_of(sock_net(sk))->tcp, TCP_MIB_CSUMERRORS);
	snmp_inc_stats_bh(ipv4_mib_of(sock_net(sk))->tcp, TCP_MIB_INERRS);
discard:
	kfree_skb(skb);
}

}  // namespace quarn
