// Data reception: the payload of every accepted segment goes to a waiting
// reader, the receive queue (merged into its tail when it can) or the
// out-of-order queue sorted by sequence; duplicates are reported as
// D-SACK, the SACK blocks we advertise follow the out-of-order queue, and
// when receive memory runs out the queues are compacted and, last, the
// out-of-order queue is dropped. Also the urgent pointer and the receive
// queue of repair mode.
// Everything here runs with the sock lock held (owned by the user or by the
// softirq); only the direct copy to a reader turns softirqs on, for the copy.
#include "errno.h"
#include "interrupt.h"
#include "net/ipv4_sysctl.h"
#include "net/socket.h"
#include "net/tcp.h"
#include "panic.h"
#include "printk.h"
#include "sched.h"
#include "string.h"
#include "task.h"

namespace quarn {

namespace {

// The largest buffer a collapse builds: one page less the buffer overhead.
constexpr unsigned int COLLAPSE_CHUNK = 3920;

// The receive window still open, 0 when the peer already overran it.
inline u32 receive_window_open(const tcp_socket *tp)
{
	s32 win = static_cast<s32>(tp->adv_window_seq + tp->rcv_wnd - tp->rcv_nxt);
	return win < 0 ? 0 : static_cast<u32>(win);
}

inline void schedule_ack(sock *sk) { inet_csk(sk)->ack.pending |= ICSK_ACK_SCHED; }

inline void rcv_nxt_update(tcp_socket *tp, u32 seq)
{
	tp->rcvd_bytes_total += seq - tp->rcv_nxt;
	tp->rcv_nxt = seq;
}

inline int rmem_charged(const sock *sk) { return atomic_read(&sk->backlog.rcv_charged); }

inline bool under_memory_pressure(const sock *sk)
{
	const proto *p = sk->cur_proto;
	return p && p->pressure_flag && *p->pressure_flag;
}

inline bool memory_at_first_limit(const sock *sk)
{
	const proto *p = sk->cur_proto;
	return p && p->quanta_in_use && atomic_read(p->quanta_in_use) >= sysctl_tcp_mem[0];
}

// Messages for sockets with SO_DEBUG only.
#define TCP_DEBUG(sk, ...)                                                                                               \
	do {                                                                                                             \
		if (sock_flag(sk, SOCK_DEBUG))                                                                           \
			printk(KERN_DEBUG __VA_ARGS__);                                                                  \
	} while (0)

// ---- The SACK blocks we advertise
// --------------------------------------------------------------

// Widens sp to cover seq..end_seq when they touch or overlap.
bool sack_extend(tcp_sack_block *sp, u32 seq, u32 end_seq)
{
	if (after(sp->start_seq, end_seq) || after(seq, sp->end_seq))
		return false;
	if (before(seq, sp->start_seq))
		sp->start_seq = seq;
	if (after(end_seq, sp->end_seq))
		sp->end_seq = end_seq;
	return true;
}

// The front block grew: it swallows every later block it now touches.
void sack_front_merge(tcp_socket *tp)
{
	unsigned int n = tp->rx_opt.sack_block_count;
	for (unsigned int i = 1; i < n;) {
		if (sack_extend(&tp->sack_blocks[0], tp->sack_blocks[i].start_seq, tp->sack_blocks[i].end_seq)) {
			n--;
			for (unsigned int j = i; j < n; j++)
				tp->sack_blocks[j] = tp->sack_blocks[j + 1];
			continue;
		}
		i++;
	}
	tp->rx_opt.sack_block_count = static_cast<u8>(n);
}

}  // namespace

void tcp_sack_block_record(tcp_socket *tp, u32 seq, u32 end_seq)
{
	unsigned int n = tp->rx_opt.sack_block_count;
	unsigned int i = 0;
	for (; i < n; i++) {
		if (!sack_extend(&tp->sack_blocks[i], seq, end_seq))
			continue;
		// The block just touched moves to the front: the newest first.
		for (; i > 0; i--) {
			tcp_sack_block t = tp->sack_blocks[i];
			tp->sack_blocks[i] = tp->sack_blocks[i - 1];
			tp->sack_blocks[i - 1] = t;
		}
		if (n > 1)
			sack_front_merge(tp);
		return;
	}
	// A new front block; with all four in use the oldest is forgotten.
	if (n >= 4)
		n = 3;
	for (i = n; i > 0; i--)
		tp->sack_blocks[i] = tp->sack_blocks[i - 1];
	tp->sack_blocks[0] = {seq, end_seq};
	tp->rx_opt.sack_block_count = static_cast<u8>(n + 1);
}

void tcp_sack_blocks_remove_covered(tcp_socket *tp)
{
	if (skb_queue_empty(&tp->ooo_queue)) {
		tp->rx_opt.sack_block_count = 0;
		return;
	}
	unsigned int n = tp->rx_opt.sack_block_count;
	for (unsigned int i = 0; i < n;) {
		if (!after(tp->sack_blocks[i].start_seq, tp->rcv_nxt)) {
			for (unsigned int j = i + 1; j < n; j++)
				tp->sack_blocks[j - 1] = tp->sack_blocks[j];
			n--;
			continue;
		}
		i++;
	}
	tp->rx_opt.sack_block_count = static_cast<u8>(n);
}

void tcp_dsack_block_set(sock *sk, u32 seq, u32 end_seq)
{
	tcp_socket *tp = tcp_sk(sk);
	if (!tcp_is_sack(tp) || !sysctl_tcp_dsack)
		return;
	tp->rx_opt.dsack_pending = 1;
	tp->dsack_block[0] = {seq, end_seq};
}

void tcp_dsack_block_extend(sock *sk, u32 seq, u32 end_seq)
{
	tcp_socket *tp = tcp_sk(sk);
	if (!tp->rx_opt.dsack_pending)
		tcp_dsack_block_set(sk, seq, end_seq);
	else
		sack_extend(&tp->dsack_block[0], seq, end_seq);
}

// ---- Queues and memory
// --------------------------------------------------------------------------

bool tcp_rcv_coalesce(sock *sk, skbuff *to, skbuff *from, bool *fragstolen)
{
	*fragstolen = false;
	if (tcp_skb_cb(from)->seq != tcp_skb_cb(to)->end_seq)
		return false;
	int delta;
	if (!skb_try_coalesce(to, from, fragstolen, &delta))
		return false;
	atomic_add(delta, &sk->backlog.rcv_charged);
	sk_mem_charge(sk, delta);
	tcp_skb_cb(to)->end_seq = tcp_skb_cb(from)->end_seq;
	tcp_skb_cb(to)->ack_seq = tcp_skb_cb(from)->ack_seq;
	tcp_skb_cb(to)->tcp_flags |= tcp_skb_cb(from)->tcp_flags;
	return true;
}

int tcp_rcv_queue_append(sock *sk, skbuff *skb, int hdrlen, bool *fragstolen)
{
	tcp_socket *tp = tcp_sk(sk);
	__skb_pull(skb, static_cast<unsigned int>(hdrlen));
	skbuff *tail = skb_peek_tail(&sk->receive_queue);
	int eaten = tail && tcp_rcv_coalesce(sk, tail, skb, fragstolen) ? 1 : 0;
	rcv_nxt_update(tp, tcp_skb_cb(skb)->end_seq);
	if (!eaten) {
		__skb_queue_tail(&sk->receive_queue, skb);
		skb_set_owner_r(skb, sk);
	}
	return eaten;
}

bool tcp_ofo_queue_purge(sock *sk)
{
	tcp_socket *tp = tcp_sk(sk);
	if (skb_queue_empty(&tp->ooo_queue))
		return false;
	skb_queue_purge(&tp->ooo_queue);
	if (tcp_is_sack(tp)) {
		tp->rx_opt.sack_block_count = 0;
		tp->rx_opt.dsack_pending = 0;
	}
	sk_mem_reclaim(sk);
	return true;
}

namespace {

// Unlinks and frees skb; the buffer after it, or none at the list's end.
skbuff *collapse_one(skbuff *skb, skbuff_queue_head *list)
{
	skbuff *next = skb_queue_is_last(list, skb) ? nullptr : skb->next;
	__skb_unlink(skb, list);
	kfree_skb(skb);
	return next;
}

// Copies the data start..end of the run beginning at head (up to tail,
// not included) into buffers of at most COLLAPSE_CHUNK bytes, freeing the
// old ones: many small, badly filled buffers become a few full ones.
void collapse_run(sock *sk, skbuff_queue_head *list, skbuff *head, skbuff *tail, u32 start, u32 end)
{
	skbuff *skb = head;
	bool end_of_skbs;
restart:
	end_of_skbs = true;
	for (; skb && skb != reinterpret_cast<skbuff *>(list) && skb != tail;) {
		const tcp_skb_control *cb = tcp_skb_cb(skb);
		// Nothing new in it (possible on the out-of-order queue).
		if (!before(start, cb->end_seq)) {
			skb = collapse_one(skb, list);
			if (!skb)
				break;
			goto restart;
		}
		if (!(cb->tcp_flags & (TCPHDR_SYN | TCPHDR_FIN)) &&
		    (tcp_win_from_space(static_cast<int>(skb->true_size), sysctl_tcp_adv_win_scale) >
			     static_cast<int>(skb->len) ||
		     before(cb->seq, start))) {
			end_of_skbs = false;
			break;
		}
		if (!skb_queue_is_last(list, skb)) {
			skbuff *next = skb->next;
			if (next != tail && cb->end_seq != tcp_skb_cb(next)->seq) {
				end_of_skbs = false;
				break;
			}
		}
		start = cb->end_seq;
		skb = skb_queue_is_last(list, skb) ? nullptr : skb->next;
	}
	if (end_of_skbs || !skb || (tcp_skb_cb(skb)->tcp_flags & (TCPHDR_SYN | TCPHDR_FIN)))
		return;

	while (before(start, end)) {
		u32 copy = end - start < COLLAPSE_CHUNK ? end - start : COLLAPSE_CHUNK;
		skbuff *nskb = alloc_skb(copy, GFP_ATOMIC);
		if (!nskb)
			return;
		memcpy(nskb->control_block, skb->control_block, sizeof(skb->control_block));
		tcp_skb_cb(nskb)->seq = tcp_skb_cb(nskb)->end_seq = start;
		__skb_queue_before(list, skb, nskb);
		skb_set_owner_r(nskb, sk);
		while (copy > 0) {
			int offset = static_cast<int>(start - tcp_skb_cb(skb)->seq);
			int size = static_cast<int>(tcp_skb_cb(skb)->end_seq - start);
			if (offset < 0)
				panic("TCP: collapse before its segment");
			if (size > 0) {
				if (static_cast<u32>(size) > copy)
					size = static_cast<int>(copy);
				if (skb_copy_bits(skb, offset, skb_put(nskb, static_cast<unsigned int>(size)), size))
					panic("TCP: collapse lost data it holds");
				tcp_skb_cb(nskb)->end_seq += static_cast<u32>(size);
				copy -= static_cast<u32>(size);
				start += static_cast<u32>(size);
			}
			if (!before(start, tcp_skb_cb(skb)->end_seq)) {
				skb = collapse_one(skb, list);
				if (!skb || skb == tail || (tcp_skb_cb(skb)->tcp_flags & (TCPHDR_SYN | TCPHDR_FIN)))
					return;
			}
		}
	}
}

// Collapses every run of touching or overlapping out-of-order segments.
void collapse_ofo_queue(sock *sk)
{
	tcp_socket *tp = tcp_sk(sk);
	skbuff_queue_head *q = &tp->ooo_queue;
	skbuff *skb = skb_peek(q);
	if (!skb)
		return;
	u32 start = tcp_skb_cb(skb)->seq, end = tcp_skb_cb(skb)->end_seq;
	skbuff *head = skb;
	for (;;) {
		skb = skb_queue_is_last(q, skb) ? nullptr : skb->next;
		if (!skb || after(tcp_skb_cb(skb)->seq, end) || before(tcp_skb_cb(skb)->end_seq, start)) {
			collapse_run(sk, q, head, skb, start, end);
			head = skb;
			if (!skb)
				break;
			start = tcp_skb_cb(skb)->seq;
			end = tcp_skb_cb(skb)->end_seq;
		} else {
			if (before(tcp_skb_cb(skb)->seq, start))
				start = tcp_skb_cb(skb)->seq;
			if (after(tcp_skb_cb(skb)->end_seq, end))
				end = tcp_skb_cb(skb)->end_seq;
		}
	}
}

// The receive memory reached the buffer: grow the buffer if we may, else
// hold the window at two segments.
void clamp_window(sock *sk)
{
	tcp_socket *tp = tcp_sk(sk);
	inet_csk(sk)->ack.quick = 0;
	if (sk->rcv_limit < sysctl_tcp_rmem[2] && !(sk->user_set & SOCK_RCVBUF_LOCK) && !under_memory_pressure(sk) &&
	    !memory_at_first_limit(sk)) {
		int r = rmem_charged(sk);
		sk->rcv_limit = r < sysctl_tcp_rmem[2] ? r : sysctl_tcp_rmem[2];
	}
	if (rmem_charged(sk) > sk->rcv_limit) {
		u32 two = 2U * tp->adv_mss;
		tp->rcv_window_threshold = tp->window_clamp < two ? tp->window_clamp : two;
	}
}

// 0 when the receive memory fits the buffer again, -1 when the segment
// must be dropped (the peer retransmits it).
int prune_queues(sock *sk)
{
	tcp_socket *tp = tcp_sk(sk);
	TCP_DEBUG(sk, "prune_queue: c=%x\n", tp->read_seq);
	if (rmem_charged(sk) >= sk->rcv_limit) {
		clamp_window(sk);
	} else if (under_memory_pressure(sk)) {
		u32 four = 4U * tp->adv_mss;
		if (tp->rcv_window_threshold > four)
			tp->rcv_window_threshold = four;
	}
	collapse_ofo_queue(sk);
	if (!skb_queue_empty(&sk->receive_queue))
		collapse_run(sk, &sk->receive_queue, skb_peek(&sk->receive_queue), nullptr, tp->read_seq, tp->rcv_nxt);
	sk_mem_reclaim(sk);
	if (rmem_charged(sk) <= sk->rcv_limit)
		return 0;
	tcp_ofo_queue_purge(sk);
	if (rmem_charged(sk) <= sk->rcv_limit)
		return 0;
	tp->fast_path_word = 0;
	return -1;
}

}  // namespace

int tcp_rcv_mem_reserve(sock *sk, skbuff *skb, unsigned int size)
{
	int sz = static_cast<int>(size);
	if (rmem_charged(sk) <= sk->rcv_limit && sk_rmem_schedule(sk, skb, sz))
		return 0;
	if (prune_queues(sk) < 0)
		return -1;
	if (sk_rmem_schedule(sk, skb, sz))
		return 0;
	if (!tcp_ofo_queue_purge(sk) || !sk_rmem_schedule(sk, skb, sz))
		return -1;
	return 0;
}

namespace {

// rcv_nxt advanced: move what the out-of-order queue now continues into
// the receive queue, reporting the part already received as D-SACK.
void ofo_queue_drain(sock *sk)
{
	tcp_socket *tp = tcp_sk(sk);
	u32 dsack_high = tp->rcv_nxt;
	skbuff *skb;
	while ((skb = skb_peek(&tp->ooo_queue)) != nullptr) {
		tcp_skb_control *cb = tcp_skb_cb(skb);
		if (after(cb->seq, tp->rcv_nxt))
			break;
		if (before(cb->seq, dsack_high)) {
			u32 dsack = dsack_high;
			if (before(cb->end_seq, dsack_high))
				dsack_high = cb->end_seq;
			tcp_dsack_block_extend(sk, cb->seq, dsack);
		}
		__skb_unlink(skb, &tp->ooo_queue);
		if (!after(cb->end_seq, tp->rcv_nxt)) {
			TCP_DEBUG(sk, "ofo packet was already received\n");
			kfree_skb(skb);
			continue;
		}
		TCP_DEBUG(sk, "ofo requeuing : rcv_next %X seq %X - %X\n", tp->rcv_nxt, cb->seq, cb->end_seq);
		skbuff *tail = skb_peek_tail(&sk->receive_queue);
		bool fragstolen = false;
		bool eaten = tail && tcp_rcv_coalesce(sk, tail, skb, &fragstolen);
		rcv_nxt_update(tp, cb->end_seq);
		if (!eaten)
			__skb_queue_tail(&sk->receive_queue, skb);
		if (cb->tcp_flags & TCPHDR_FIN)
			tcp_fin(sk);
		if (eaten)
			kfree_skb_partial(skb, fragstolen);
	}
}

void ofo_insert(sock *sk, skbuff *skb)
{
	tcp_socket *tp = tcp_sk(sk);
	if (tp->ecn_state & TCP_ECN_OK)
		tcp_ecn_rcv_check(sk, skb);
	if (tcp_rcv_mem_reserve(sk, skb, skb->true_size)) {
		kfree_skb(skb);
		return;
	}
	tp->fast_path_word = 0;
	schedule_ack(sk);
	u32 seq = tcp_skb_cb(skb)->seq, end_seq = tcp_skb_cb(skb)->end_seq;
	TCP_DEBUG(sk, "out of order segment: rcv_next %X seq %X - %X\n", tp->rcv_nxt, seq, end_seq);
	skbuff_queue_head *q = &tp->ooo_queue;

	skbuff *skb1 = skb_peek_tail(q);
	if (!skb1) {
		if (tcp_is_sack(tp)) {
			tp->rx_opt.sack_block_count = 1;
			tp->sack_blocks[0] = {seq, end_seq};
		}
		__skb_queue_head(q, skb);
		goto charge;
	}

	// The common case: it continues the queue's last segment.
	if (seq == tcp_skb_cb(skb1)->end_seq) {
		bool fragstolen = false;
		if (!tcp_rcv_coalesce(sk, skb1, skb, &fragstolen)) {
			__skb_queue_after(q, skb1, skb);
		} else {
			tcp_rcv_window_grow(sk, skb);
			kfree_skb_partial(skb, fragstolen);
			skb = nullptr;
		}
		if (!tp->rx_opt.sack_block_count || tp->sack_blocks[0].end_seq != seq)
			goto add_sack;
		tp->sack_blocks[0].end_seq = end_seq;
		goto charge;
	}

	// The last segment whose start is not after ours.
	for (;;) {
		if (!after(tcp_skb_cb(skb1)->seq, seq))
			break;
		if (skb1->prev == reinterpret_cast<skbuff *>(q)) {
			skb1 = nullptr;
			break;
		}
		skb1 = skb1->prev;
	}
	if (skb1 && before(seq, tcp_skb_cb(skb1)->end_seq)) {
		if (!after(end_seq, tcp_skb_cb(skb1)->end_seq)) {
			// Every byte is queued already.
			kfree_skb(skb);
			skb = nullptr;
			tcp_dsack_block_set(sk, seq, end_seq);
			goto add_sack;
		}
		if (after(seq, tcp_skb_cb(skb1)->seq))
			tcp_dsack_block_set(sk, seq, tcp_skb_cb(skb1)->end_seq);
		else
			skb1 = skb1->prev == reinterpret_cast<skbuff *>(q) ? nullptr : skb1->prev;
	}
	if (!skb1)
		__skb_queue_head(q, skb);
	else
		__skb_queue_after(q, skb1, skb);

	// Segments ours covers whole go; the first it covers in part ends it.
	while (!skb_queue_is_last(q, skb)) {
		skb1 = skb->next;
		if (!after(end_seq, tcp_skb_cb(skb1)->seq))
			break;
		if (before(end_seq, tcp_skb_cb(skb1)->end_seq)) {
			tcp_dsack_block_extend(sk, tcp_skb_cb(skb1)->seq, end_seq);
			break;
		}
		__skb_unlink(skb1, q);
		tcp_dsack_block_extend(sk, tcp_skb_cb(skb1)->seq, tcp_skb_cb(skb1)->end_seq);
		kfree_skb(skb1);
	}

add_sack:
	if (tcp_is_sack(tp))
		tcp_sack_block_record(tp, seq, end_seq);
charge:
	if (skb) {
		tcp_rcv_window_grow(sk, skb);
		skb_set_owner_r(skb, sk);
	}
}

// Tries to hand the payload straight to the reader sleeping in receive:
// true when all of it was copied. The copy starts at the payload's first
// byte, which must be the reader's next: a segment that starts before
// rcv_nxt (a partial overlap) holds bytes the reader has had already, and
// is queued whole for the reader to take from its offset.
bool copy_to_reader(sock *sk, skbuff *skb, bool *attempted)
{
	tcp_socket *tp = tcp_sk(sk);
	if (tp->prequeue_reader != get_current() || tp->read_seq != tp->rcv_nxt ||
	    tcp_skb_cb(skb)->seq != tp->rcv_nxt || tp->prequeue_len <= 0 || !sock_owned_by_user(sk) ||
	    tp->urgent_data)
		return false;
	int chunk = static_cast<int>(skb->len) < tp->prequeue_len ? static_cast<int>(skb->len) : tp->prequeue_len;
	__set_current_state(TASK_RUNNING);
	*attempted = true;
	local_bh_enable();
	int err = skb_copy_datagram_msg(skb, 0, static_cast<kernel_msghdr *>(tp->prequeue_msg), chunk);
	local_bh_disable();
	if (err)
		return false;
	tp->prequeue_len -= chunk;
	tp->read_seq += static_cast<u32>(chunk);
	tcp_rcv_buffer_autotune(sk);
	return chunk == static_cast<int>(skb->len);
}

// In-sequence data (or data overlapping rcv_nxt): to the reader or the
// receive queue, then whatever the out-of-order queue now continues.
void queue_in_order(sock *sk, skbuff *skb)
{
	tcp_socket *tp = tcp_sk(sk);
	tcp_skb_control *cb = tcp_skb_cb(skb);
	bool attempted = false, fragstolen = false;
	int eaten = copy_to_reader(sk, skb, &attempted) ? 1 : 0;
	if (!eaten) {
		if (!attempted && tcp_rcv_mem_reserve(sk, skb, skb->true_size)) {
			kfree_skb(skb);
			return;
		}
		eaten = tcp_rcv_queue_append(sk, skb, 0, &fragstolen);
	}
	rcv_nxt_update(tp, cb->end_seq);
	if (skb->len)
		tcp_data_arrival_note(sk, skb);
	if (cb->tcp_flags & TCPHDR_FIN)
		tcp_fin(sk);
	if (!skb_queue_empty(&tp->ooo_queue)) {
		ofo_queue_drain(sk);
		// The gap is filled: the next ACK goes at once.
		if (skb_queue_empty(&tp->ooo_queue))
			inet_csk(sk)->ack.pingpong = 0;
	}
	if (tp->rx_opt.sack_block_count)
		tcp_sack_blocks_remove_covered(tp);
	tcp_fast_path_check(sk);
	if (eaten > 0)
		kfree_skb_partial(skb, fragstolen);
	if (!sock_flag(sk, SOCK_DEAD))
		sk->on_data_ready(sk);
}

void drop_out_of_window(sock *sk, skbuff *skb)
{
	tcp_quickack_mode_enter(sk);
	schedule_ack(sk);
	kfree_skb(skb);
}

}  // namespace

void tcp_data_segment_queue(sock *sk, skbuff *skb)
{
	tcp_socket *tp = tcp_sk(sk);
	tcp_skb_control *cb = tcp_skb_cb(skb);
	if (cb->seq == cb->end_seq) {
		kfree_skb(skb);
		return;
	}
	skb_dst_drop(skb);
	__skb_pull(skb, tcp_hdrlen(skb));
	if (cb->tcp_flags & TCPHDR_CWR)
		tp->ecn_state &= static_cast<u8>(~TCP_ECN_DEMAND_CWR);
	tp->rx_opt.dsack_pending = 0;

	if (cb->seq == tp->rcv_nxt) {
		if (receive_window_open(tp) == 0)
			drop_out_of_window(sk, skb);
		else
			queue_in_order(sk, skb);
		return;
	}
	if (!after(cb->end_seq, tp->rcv_nxt)) {
		// A retransmission of what we hold: tell the sender.
		tcp_dsack_block_set(sk, cb->seq, cb->end_seq);
		drop_out_of_window(sk, skb);
		return;
	}
	// Beyond the window (a zero-window probe, for instance).
	if (!before(cb->seq, tp->rcv_nxt + receive_window_open(tp))) {
		drop_out_of_window(sk, skb);
		return;
	}
	tcp_quickack_mode_enter(sk);
	if (before(cb->seq, tp->rcv_nxt)) {
		TCP_DEBUG(sk, "partial packet: rcv_next %X seq %X - %X\n", tp->rcv_nxt, cb->seq, cb->end_seq);
		tcp_dsack_block_set(sk, cb->seq, tp->rcv_nxt);
		if (receive_window_open(tp) == 0)
			drop_out_of_window(sk, skb);
		else
			queue_in_order(sk, skb);
		return;
	}
	ofo_insert(sk, skb);
}

// ---- Urgent data
// ----------------------------------------------------------------------------------

void tcp_urgent_process(sock *sk, skbuff *skb, const tcp_header *th)
{
	tcp_socket *tp = tcp_sk(sk);
	if (th->flags & TCPHDR_URG) {
		u32 ptr = net_to_host16(th->urg_ptr);
		// The pointer as most stacks send it names the byte after the
		// urgent one; RFC 1122's (tcp_stdurg) names the urgent byte.
		if (ptr && !sysctl_tcp_stdurg)
			ptr--;
		ptr += net_to_host32(th->seq);
		bool ignored = after(tp->read_seq, ptr) || before(ptr, tp->rcv_nxt) ||
			       (tp->urgent_data && !after(ptr, tp->urgent_seq));
		if (!ignored) {
			sk_send_sigurg(sk);
			// The old urgent byte is next to read and will never be read
			// inline: step over it.
			if (tp->urgent_seq == tp->read_seq && tp->urgent_data && !sock_flag(sk, SOCK_URGENT_INLINE) &&
			    tp->read_seq != tp->rcv_nxt) {
				skbuff *head = skb_peek(&sk->receive_queue);
				tp->read_seq++;
				if (head && !before(tp->read_seq, tcp_skb_cb(head)->end_seq)) {
					__skb_unlink(head, &sk->receive_queue);
					kfree_skb(head);
				}
			}
			tp->urgent_data = TCP_URG_NOTYET;
			tp->urgent_seq = ptr;
			tp->fast_path_word = 0;
		}
	}
	if (tp->urgent_data == TCP_URG_NOTYET) {
		u32 off = tp->urgent_seq - net_to_host32(th->seq) + th->doff * 4u - ((th->flags & TCPHDR_SYN) ? 1 : 0);
		if (off < skb->len) {
			u8 byte;
			if (skb_copy_bits(skb, static_cast<int>(off), &byte, 1))
				panic("TCP: urgent byte missing from its segment");
			tp->urgent_data = static_cast<u16>(TCP_URG_VALID | byte);
			if (!sock_flag(sk, SOCK_DEAD))
				sk->on_data_ready(sk);
		}
	}
}

// ---- Repair mode
// ------------------------------------------------------------------------------------

int tcp_repair_rcv_queue_fill(sock *sk, kernel_msghdr *msg, size_t size)
{
	tcp_socket *tp = tcp_sk(sk);
	if (size == 0)
		return 0;
	size_t data_len = 0;
	if (size > PAGE_SIZE) {
		size_t npages = size >> PAGE_SHIFT;
		if (npages > MAX_SKB_FRAGS)
			npages = MAX_SKB_FRAGS;
		data_len = npages << PAGE_SHIFT;
		size = data_len + (size & (PAGE_SIZE - 1));
	}
	int err = -ENOMEM;
	skbuff *skb = alloc_skb_with_frags(size - data_len, data_len, 3, &err, sk->alloc_flags);
	if (!skb)
		return -ENOMEM;
	skb_put(skb, static_cast<unsigned int>(size - data_len));
	skb->nonlinear_len = static_cast<u32>(data_len);
	skb->len = static_cast<u32>(size);
	if (tcp_rcv_mem_reserve(sk, skb, skb->true_size)) {
		kfree_skb(skb);
		return -ENOMEM;
	}
	err = skb_copy_datagram_from_iter(skb, 0, &msg->iter, static_cast<int>(size));
	if (err) {
		kfree_skb(skb);
		return err;
	}
	tcp_skb_cb(skb)->seq = tp->rcv_nxt;
	tcp_skb_cb(skb)->end_seq = tp->rcv_nxt + static_cast<u32>(size);
	tcp_skb_cb(skb)->ack_seq = tp->snd_una - 1;
	bool fragstolen = false;
	if (tcp_rcv_queue_append(sk, skb, 0, &fragstolen))
		kfree_skb_partial(skb, fragstolen);
	return static_cast<int>(size);
}

}  // namespace quarn
