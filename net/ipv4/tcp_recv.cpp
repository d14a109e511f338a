// Receiving to user space: recvmsg copies in-order data off the receive
// queue, stopping at an urgent byte that is not inline and reading it
// apart with MSG_OOB; a reader that sleeps takes segments straight from
// the prequeue; after each read the window may have opened far enough
// that an ACK must go now. tcp_read_sock hands the same data to an actor
// without a user copy, and splice is built on it.
//
// Everything here runs with the socket lock held except inside the waits
// and the explicit release and retake, during which segments queue to
// the backlog (or the prequeue) and the release processes them in order.
#include "errno.h"
#include "file.h"
#include "interrupt.h"
#include "net/inet_sock.h"
#include "net/ipv4_sysctl.h"
#include "net/socket.h"
#include "net/tcp.h"
#include "sched.h"
#include "skbuff.h"
#include "task.h"
#include "vfs.h"

namespace quarn {

namespace {

// A buffer the reader has finished with leaves the receive queue.
void tcp_eat_buffer(sock *sk, skbuff *skb)
{
	__skb_unlink(skb, &sk->receive_queue);
	__kfree_skb(skb);
}

// Where position lies in skb: past a SYN the data start one later.
u32 offset_in(const skbuff *skb, u32 position)
{
	u32 offset = position - tcp_skb_cb(skb)->seq;
	if (tcp_skb_cb(skb)->tcp_flags & TCPHDR_SYN)
		offset--;
	return offset;
}

bool has_fin(const skbuff *skb) { return tcp_skb_cb(skb)->tcp_flags & TCPHDR_FIN; }

// The reader has passed the urgent byte: the urgent data are done with,
// and the fast path may come back.
inline void urgent_passed_check(sock *sk)
{
	tcp_socket *tp = tcp_sk(sk);
	if (tp->urgent_data && after(tp->read_seq, tp->urgent_seq)) {
		tp->urgent_data = 0;
		tcp_fast_path_check(sk);
	}
}

// A signal pending for the calling task: the flag read from the task's own
// thread block, the word signal_pending(get_current()) reaches through the
// task and its stack pointer (two loads fewer on every read that waits).
inline bool reader_signal_pending() { return test_thread_flag(TIF_SIGPENDING); }

// What a read that found nothing and copied nothing ends with: 0 after
// the peer's FIN or a shut-down receive side, the socket error, ENOTCONN
// for a socket that never connected (one that closed after its FIN has
// DONE), EAGAIN without waiting, the interrupted-call code on a signal;
// else it waits.
constexpr int tcp_wait_for_data = 1;
int tcp_empty_read_verdict(sock *sk, long timeo)
{
	if (sock_flag(sk, SOCK_DONE))
		return 0;
	if (sk->pending_error)
		return sock_error(sk);
	if (sk->shutdown & RCV_SHUTDOWN)
		return 0;
	if (sk->state == TCP_CLOSE)
		return -ENOTCONN;
	if (!timeo)
		return -EAGAIN;
	if (reader_signal_pending())
		return sock_intr_errno(timeo);
	return tcp_wait_for_data;
}

// The urgent byte, read apart from the stream; never blocks.
int tcp_recv_urgent(sock *sk, kernel_msghdr *msg, int len, int flags)
{
	tcp_socket *tp = tcp_sk(sk);
	if (sock_flag(sk, SOCK_URGENT_INLINE) || !tp->urgent_data || (tp->urgent_data & TCP_URG_READ))
		return -EINVAL;
	if (sk->state == TCP_CLOSE && !sock_flag(sk, SOCK_DONE))
		return -ENOTCONN;
	if (tp->urgent_data & TCP_URG_VALID) {
		u8 c = static_cast<u8>(tp->urgent_data);
		if (!(flags & MSG_PEEK))
			tp->urgent_data = TCP_URG_READ;
		msg->flags |= MSG_OOB;
		if (len <= 0) {
			msg->flags |= MSG_TRUNC;
			return len;
		}
		if (!(flags & MSG_TRUNC) && copy_to_iter(&c, 1, &msg->iter) != 1)
			return -EFAULT;
		return 1;
	}
	if (sk->state == TCP_CLOSE || (sk->shutdown & RCV_SHUTDOWN))
		return 0;
	return -EAGAIN;
}

// Repair mode's look at the send queue: every queued byte, whatever len.
int tcp_peek_send_queue(sock *sk, kernel_msghdr *msg)
{
	int copied = 0;
	for (skbuff *skb = skb_peek(&sk->write_queue); skb && skb != reinterpret_cast<skbuff *>(&sk->write_queue);
	     skb = skb->next) {
		int err = skb_copy_datagram_iter(skb, 0, &msg->iter, static_cast<int>(skb->len));
		if (err)
			return err;
		copied += static_cast<int>(skb->len);
	}
	return copied;
}

// The bytes the backlog or prequeue processing copied straight into the
// installed reader's message.
int take_direct_copies(tcp_socket *tp, int *len)
{
	int chunk = *len - tp->prequeue_len;
	*len -= chunk;
	return chunk;
}

}  // namespace

namespace {

// The drain of a prequeue its caller has found not empty, bottom halves
// masked by the caller, who unmasks them. Only the reader, which holds the
// sock, takes buffers off the prequeue, so it is not empty on entry and
// the first test is left out (each caller's own test was followed by the
// same test here); the head is taken without __skb_dequeue's null test.
inline void prequeue_feed_bh_masked(sock *sk)
{
	tcp_socket *tp = tcp_sk(sk);
	do {
		skbuff *skb = tp->prequeue.next;
		__skb_unlink(skb, &tp->prequeue);
		sk_backlog_rcv(sk, skb);
	} while (!skb_queue_empty(&tp->prequeue));
}

}  // namespace

void tcp_prequeue_drain(sock *sk)
{
	tcp_socket *tp = tcp_sk(sk);
	local_bh_disable();
	if (!skb_queue_empty(&tp->prequeue))
		prequeue_feed_bh_masked(sk);
	local_bh_enable();
	tp->prequeue_memory = 0;
}

// Inline in its callers, the reader's two calls among them: once per read
// at least, its call and frame were a third of it.
[[gnu::always_inline]] void tcp_read_done_ack_check(sock *sk, int copied)
{
	tcp_socket *tp = tcp_sk(sk);
	inet_conn_sock *icsk = inet_csk(sk);
	bool ack_now = false;
	u32 chosen = TCP_WINDOW_UNCHOSEN;

	if (icsk->ack.pending & ICSK_ACK_SCHED) {
		// Blocked: the delayed ACK fired while the user owned the sock.
		// More than one full segment unacknowledged. Or the sender
		// pushed and the queue has just emptied.
		if (icsk->ack.blocked || tp->rcv_nxt - tp->adv_window_seq > icsk->ack.rcv_mss ||
		    (copied > 0 &&
		     ((icsk->ack.pending & ICSK_ACK_PUSHED2) ||
		      ((icsk->ack.pending & ICSK_ACK_PUSHED) && !icsk->ack.pingpong)) &&
		     !sk_rmem_alloc_get(sk)))
			ack_now = true;
	}

	// The read may have opened the window: tell the peer when it at
	// least doubled.
	if (copied > 0 && !ack_now && !(sk->shutdown & RCV_SHUTDOWN)) {
		s32 left = static_cast<s32>(tp->adv_window_seq + tp->rcv_wnd - tp->rcv_nxt);
		u32 now = left < 0 ? 0 : static_cast<u32>(left);
		if (2 * now <= tp->window_clamp) {
			chosen = tcp_receive_window_choose(sk);
			if (chosen && chosen >= 2 * now)
				ack_now = true;
		}
	}
	if (ack_now)
		tcp_send_ack(sk, chosen);
}

int tcp_recvmsg(sock *sk, kernel_msghdr *msg, size_t size, int nonblock, int flags, int *addr_len)
{
	tcp_socket *tp = tcp_sk(sk);
	int len = size > 0x7fffffff ? 0x7fffffff : static_cast<int>(size);
	int copied = 0, err, target;
	int urgent_skipped = 0;
	u32 peek_seq;  // set and read only with MSG_PEEK
	u32 *seq;
	long timeo;
	task_struct *reader = nullptr;
	// Bottom halves masked by this call: from the lock into the first
	// round, and from the retake after a wait or a drain into the next
	// round, up to the first buffer found, the next wait or the release.
	// The steps between touch neither user memory nor anything a softirq
	// would do differently later: the sock stays owned, so a segment that
	// comes meanwhile goes to the backlog either way, and the ACK a read
	// may send goes out as it does from a softirq. Two unmask and remask
	// pairs fewer on a read that waits.
	bool bh_masked;

	if (flags & MSG_ERRQUEUE)
		return inet_recv_errqueue(sk, msg, len, addr_len);

	if (sk_can_busy_loop(sk) && skb_queue_empty(&sk->receive_queue) && sk->state == TCP_ESTABLISHED)
		sk_busy_loop(sk, nonblock);

	lock_sock_bh_masked(sk);
	bh_masked = true;
	err = -ENOTCONN;
	if (sk->state == TCP_LISTEN)
		goto out;

	timeo = sock_rcvtimeo(sk, nonblock);

	if (flags & MSG_OOB) {
		local_bh_enable();
		bh_masked = false;
		err = tcp_recv_urgent(sk, msg, len, flags);
		goto out;
	}

	if (unlikely(tp->repair)) {
		local_bh_enable();
		bh_masked = false;
		err = -EPERM;
		if (!(flags & MSG_PEEK))
			goto out;
		if (tp->repair_queue == TCP_SEND_QUEUE) {
			err = tcp_peek_send_queue(sk, msg);
			goto out;
		}
		err = -EINVAL;
		if (tp->repair_queue == TCP_NO_QUEUE)
			goto out;
	}

	seq = &tp->read_seq;
	if (flags & MSG_PEEK) {
		peek_seq = tp->read_seq;
		seq = &peek_seq;
	}
	target = sock_rcvlowat(sk, flags & MSG_WAITALL, len);

	do {
		skbuff *skb = nullptr;
		u32 offset = 0;
		bool fin = false;
		// The sock, the message and the flags taken as values each round
		// defines (the same values): else the compiler works out before
		// the loop every field address and flag test the loop uses and
		// keeps each in a stack slot, some 20 stores and reloads on every
		// read for a loop that runs about twice.
		__asm__("" : "+r"(sk), "+r"(msg), "+r"(flags));
		tp = tcp_sk(sk);

		// The urgent mark ends a read; a signal ends one that has
		// nothing yet.
		if (tp->urgent_data && tp->urgent_seq == *seq) {
			if (copied)
				break;
			if (reader_signal_pending()) {
				copied = timeo ? sock_intr_errno(timeo) : -EAGAIN;
				break;
			}
		}

		for (skbuff *it = skb_peek(&sk->receive_queue); it;
		     it = skb_queue_is_last(&sk->receive_queue, it) ? nullptr : it->next) {
			if (before(*seq, tcp_skb_cb(it)->seq))
				break;
			offset = offset_in(it, *seq);
			if (offset < it->len) {
				skb = it;
				break;
			}
			if (has_fin(it)) {
				skb = it;
				fin = true;
				break;
			}
		}

		if (skb && bh_masked) {
			local_bh_enable();
			bh_masked = false;
		}

		if (skb && !fin) {
			u32 used = skb->len - offset;
			if (static_cast<u32>(len) < used)
				used = static_cast<u32>(len);
			bool copy_it = true;
			if (tp->urgent_data) {
				u32 urgent_offset = tp->urgent_seq - *seq;
				if (urgent_offset < used) {
					if (!urgent_offset) {
						if (!sock_flag(sk, SOCK_URGENT_INLINE)) {
							++*seq;
							urgent_skipped++;
							offset++;
							used--;
							if (!used)
								copy_it = false;
						}
					} else {
						used = urgent_offset;
					}
				}
			}
			if (copy_it) {
				if (!(flags & MSG_TRUNC)) {
					err = skb_copy_datagram_iter(skb, static_cast<int>(offset), &msg->iter,
								     static_cast<int>(used));
					if (err) {
						if (!copied)
							copied = -EFAULT;
						break;
					}
				}
				*seq += used;
				copied += static_cast<int>(used);
				len -= static_cast<int>(used);
				tcp_rcv_buffer_autotune(sk);
			}
			urgent_passed_check(sk);
			if (used + offset < skb->len)
				continue;
			if (!has_fin(skb)) {
				if (!(flags & MSG_PEEK))
					tcp_eat_buffer(sk, skb);
				continue;
			}
			fin = true;
		}

		if (fin) {
			++*seq;
			if (!(flags & MSG_PEEK))
				tcp_eat_buffer(sk, skb);
			break;
		}

		// Nothing to read here.
		if (copied >= target && !sk->backlog.tail)
			break;
		if (copied) {
			if (sk->pending_error || sk->state == TCP_CLOSE || (sk->shutdown & RCV_SHUTDOWN) || !timeo ||
			    reader_signal_pending())
				break;
		} else {
			int verdict = tcp_empty_read_verdict(sk, timeo);
			if (verdict != tcp_wait_for_data) {
				copied = verdict;
				break;
			}
		}

		tcp_read_done_ack_check(sk, copied);

		bool drain_now = false;
		if (!sysctl_tcp_low_latency && tp->prequeue_reader == reader) {
			if (!reader && !(flags & (MSG_TRUNC | MSG_PEEK))) {
				reader = get_current();
				tp->prequeue_reader = reader;
				tp->prequeue_msg = msg;
			}
			tp->prequeue_len = len;
			drain_now = !skb_queue_empty(&tp->prequeue);
		}

		// The lock is taken back with bottom halves left masked, on into
		// the drain when one follows and the next round.
		if (!bh_masked)
			local_bh_disable();
		bh_masked = true;
		if (!drain_now) {
			if (copied >= target) {
				// Process the backlog without sleeping.
				release_sock_bh_masked(sk);
				lock_sock_bh_masked(sk);
			} else {
				sk_wait_data_masked_through(sk, &timeo);
			}
			if (reader)
				drain_now = tp->rcv_nxt == tp->read_seq && !skb_queue_empty(&tp->prequeue);
		}
		if (drain_now) {
			prequeue_feed_bh_masked(sk);
			tp->prequeue_memory = 0;
		}
		// The direct copies of the backlog's processing during the wait
		// and of the drain, taken once for both: neither the test for the
		// drain nor the drain reads len or copied, and the two takes add
		// up to one over both.
		if (reader || drain_now)
			copied += take_direct_copies(tp, &len);

		// Another reader consumed data under the peek: start again at
		// its position.
		if ((flags & MSG_PEEK) &&
		    peek_seq - static_cast<u32>(copied) - static_cast<u32>(urgent_skipped) != tp->read_seq)
			peek_seq = tp->read_seq;
	} while (len > 0);

	if (reader) {
		if (!skb_queue_empty(&tp->prequeue)) {
			tp->prequeue_len = copied > 0 ? len : 0;
			if (!bh_masked)
				local_bh_disable();
			bh_masked = true;
			prequeue_feed_bh_masked(sk);
			tp->prequeue_memory = 0;
			if (copied > 0)
				copied += take_direct_copies(tp, &len);
		}
		tp->prequeue_reader = nullptr;
		tp->prequeue_len = 0;
	}

	tcp_read_done_ack_check(sk, copied);
	if (!bh_masked)
		local_bh_disable();
	release_sock_bh_masked(sk);
	return copied;

out:
	if (!bh_masked)
		local_bh_disable();
	release_sock_bh_masked(sk);
	return err;
}

skbuff *tcp_receive_queue_find(sock *sk, u32 seq, u32 *offset)
{
	skbuff *skb;
	while ((skb = skb_peek(&sk->receive_queue)) != nullptr) {
		u32 off = offset_in(skb, seq);
		if (off < skb->len || has_fin(skb)) {
			*offset = off;
			return skb;
		}
		// Fully read: nothing refers to it any more.
		tcp_eat_buffer(sk, skb);
	}
	return nullptr;
}

int tcp_read_sock(sock *sk, tcp_read_descriptor *desc, tcp_read_actor actor)
{
	tcp_socket *tp = tcp_sk(sk);
	u32 seq = tp->read_seq;
	u32 offset;
	int copied = 0;
	skbuff *skb;

	if (sk->state == TCP_LISTEN)
		return -ENOTCONN;
	while ((skb = tcp_receive_queue_find(sk, seq, &offset)) != nullptr) {
		if (offset < skb->len) {
			size_t len = skb->len - offset;
			if (tp->urgent_data) {
				// The actor takes the bytes up to the urgent byte, then,
				// as a read does, steps over it (MSG_OOB reads it) or,
				// inline, takes it with what follows: stopping at it
				// would leave everything after it unread for good.
				u32 urgent_offset = tp->urgent_seq - seq;
				if (!urgent_offset && !sock_flag(sk, SOCK_URGENT_INLINE)) {
					++seq;
					continue;
				}
				if (urgent_offset && urgent_offset < len)
					len = urgent_offset;
			}
			int used = actor(desc, skb, offset, len);
			if (used <= 0) {
				if (!copied)
					copied = used;
				break;
			}
			if (static_cast<size_t>(used) <= len) {
				seq += static_cast<u32>(used);
				copied += used;
				offset += static_cast<u32>(used);
			}
			// The actor may have released the lock and let the queue
			// be collapsed: find the buffer again.
			skb = tcp_receive_queue_find(sk, seq - 1, &offset);
			if (!skb)
				break;
			if (offset + 1 != skb->len)
				continue;
		}
		if (has_fin(skb)) {
			tcp_eat_buffer(sk, skb);
			++seq;
			break;
		}
		tcp_eat_buffer(sk, skb);
		if (!desc->count)
			break;
		tp->read_seq = seq;
	}
	tp->read_seq = seq;
	urgent_passed_check(sk);

	tcp_rcv_buffer_autotune(sk);
	if (copied > 0) {
		tcp_receive_queue_find(sk, seq, &offset);
		tcp_read_done_ack_check(sk, copied);
	}
	return copied;
}

namespace {

struct tcp_splice_state {
	pipe_info *pipe;
	size_t len;
	unsigned int flags;
};

int tcp_splice_actor(tcp_read_descriptor *desc, skbuff *skb, unsigned int offset, size_t len)
{
	tcp_splice_state *tss = static_cast<tcp_splice_state *>(desc->arg);
	unsigned int want = static_cast<unsigned int>(len < tss->len ? len : tss->len);
	int ret = skb_splice_to_pipe(skb, offset, tss->pipe, want, tss->flags);
	if (ret > 0)
		desc->count -= static_cast<size_t>(ret);
	return ret;
}

int tcp_splice_data_recv(sock *sk, tcp_splice_state *tss)
{
	tcp_read_descriptor desc = {0, tss->len, tss, 0};
	return tcp_read_sock(sk, &desc, tcp_splice_actor);
}

}  // namespace

ssize_t tcp_splice_read(socket *so, loff_t *ppos, void *pipe, size_t len, unsigned int flags)
{
	sock *sk = so->sk;
	tcp_splice_state tss = {static_cast<pipe_info *>(pipe), len, flags};
	ssize_t spliced = 0;
	int ret = 0;

	if (unlikely(*ppos))
		return -ESPIPE;

	lock_sock(sk);
	long timeo = sock_rcvtimeo(sk, so->file && (so->file->flags & O_NONBLOCK));
	while (tss.len) {
		ret = tcp_splice_data_recv(sk, &tss);
		if (ret < 0)
			break;
		if (!ret) {
			if (spliced)
				break;
			ret = tcp_empty_read_verdict(sk, timeo);
			if (ret != tcp_wait_for_data)
				break;
			ret = 0;
			sk_wait_data(sk, &timeo);
			continue;
		}
		tss.len -= static_cast<size_t>(ret);
		spliced += ret;
		if (!timeo)
			break;
		release_sock(sk);
		lock_sock(sk);
		if (sk->pending_error || sk->state == TCP_CLOSE || (sk->shutdown & RCV_SHUTDOWN) ||
		    reader_signal_pending())
			break;
	}
	release_sock(sk);
	return spliced ? spliced : ret;
}

}  // namespace quarn
