// The receive side of message sockets: the next buffer of a sock's queue
// (or a counted look at one, at an offset into the queue), the sleep
// until one comes, busy polling of the device, copies between buffers and
// I/O vectors (with the transport checksum on the way), the release of a
// received buffer with its memory, and the poll mask of a datagram socket.
//
// The receive queue is walked with interrupts masked (softirqs and
// interrupts fill it); the walk never sleeps.
#include "errno.h"
#include "err.h"
#include "interrupt.h"
#include "irqflags.h"
#include "net/netdevice.h"
#include "net/socket.h"
#include "poll.h"
#include "sched.h"
#include "skb_walk.h"
#include "task.h"
#include "wait.h"

namespace quarn {

// Packets that busy polling brought in.
unsigned long busy_poll_rx_packets;

namespace {

bool connection_based(const sock *sk) { return sk->type == SOCK_SEQPACKET || sk->type == SOCK_STREAM; }

// Readers are woken only by events they can use.
int datagram_receiver_wake(waitqueue_entry *wait, unsigned int mode, int sync, void *key)
{
	unsigned long events = reinterpret_cast<unsigned long>(key);
	if (events && !(events & (POLLIN | POLLERR)))
		return 0;
	return autoremove_wake_function(wait, mode, sync, key);
}

// 0: look at the queue again; else the wait is over with *err set (0 at
// receive shutdown).
int wait_for_more_packets(sock *sk, int *err, long *timeo, const skbuff *last)
{
	waitqueue_entry wait;
	init_wait_entry(&wait, 0);
	wait.func = datagram_receiver_wake;
	waitqueue_head *head = &sk->wq->wait;
	prepare_to_wait_exclusive(head, &wait, TASK_INTERRUPTIBLE);
	int result = 0;
	int error = sock_error(sk);
	if (error) {
		*err = error;
		result = error;
	} else if (sk->receive_queue.prev != last) {
		// Something came meanwhile.
	} else if (sk->shutdown & RCV_SHUTDOWN) {
		*err = 0;
		result = 1;
	} else if (connection_based(sk) && sk->state != TCP_ESTABLISHED && sk->state != TCP_LISTEN) {
		*err = -ENOTCONN;
		result = -ENOTCONN;
	} else if (signal_pending(get_current())) {
		*err = sock_intr_errno(*timeo);
		result = *err;
	} else {
		*timeo = schedule_timeout(*timeo);
	}
	finish_wait(head, &wait);
	return result;
}

// A buffer seen by a peek for the first time is marked; one that another
// holder shares is first replaced in the queue by a private clone, so the
// mark is the queue's own.
skbuff *skb_set_peeked(skbuff *skb)
{
	if (skb->peeked)
		return skb;
	if (skb_shared(skb)) {
		skbuff *nskb = skb_clone(skb, GFP_ATOMIC);
		if (!nskb)
			return ERR_PTR<skbuff>(-ENOMEM);
		skb->prev->next = nskb;
		skb->next->prev = nskb;
		nskb->prev = skb->prev;
		nskb->next = skb->next;
		consume_skb(skb);
		skb = nskb;
	}
	skb->peeked = 1;
	return skb;
}

void sk_mem_reclaim_surplus(sock *sk)
{
	if (sk_has_account(sk) && sk->quanta_reserve > SK_MEM_QUANTUM)
		__sk_mem_reclaim(sk);
}

}  // namespace

skbuff *__skb_recv_datagram(sock *sk, unsigned int flags, int *peeked, int *off, int *err)
{
	skbuff_queue_head *queue = &sk->receive_queue;
	int error = sock_error(sk);
	if (error)
		goto no_packet;
	{
		long timeo = sock_rcvtimeo(sk, flags & MSG_DONTWAIT);
		const skbuff *last;
		do {
			int working = *off;
			last = reinterpret_cast<const skbuff *>(queue);
			unsigned long irqs = arch_local_irq_save();
			skbuff *skb;
			skb_queue_walk(queue, skb) {
				last = skb;
				*peeked = skb->peeked;
				if (flags & MSG_PEEK) {
					// Buffers wholly below the offset are skipped; an
					// empty one is returned once, on its first peek.
					if (working >= static_cast<int>(skb->len) && (skb->len || working || skb->peeked)) {
						working -= static_cast<int>(skb->len);
						continue;
					}
					skb = skb_set_peeked(skb);
					if (IS_ERR(skb)) {
						arch_local_irq_restore(irqs);
						error = static_cast<int>(PTR_ERR(skb));
						goto no_packet;
					}
					atomic_inc(&skb->ref_count);
				} else {
					__skb_unlink(skb, queue);
				}
				arch_local_irq_restore(irqs);
				*off = working;
				return skb;
			}
			arch_local_irq_restore(irqs);
			if (sk_can_busy_loop(sk) && sk_busy_loop(sk, flags & MSG_DONTWAIT))
				continue;
			error = -EAGAIN;
			if (!timeo)
				goto no_packet;
		} while (!wait_for_more_packets(sk, err, &timeo, last));
		return nullptr;
	}
no_packet:
	*err = error;
	return nullptr;
}

skbuff *skb_recv_datagram(sock *sk, unsigned int flags, int noblock, int *err)
{
	int peeked, off = 0;
	return __skb_recv_datagram(sk, flags | (noblock ? MSG_DONTWAIT : 0), &peeked, &off, err);
}

void skb_free_datagram(sock *sk, skbuff *skb)
{
	consume_skb(skb);
	sk_mem_reclaim_surplus(sk);
}

void skb_free_datagram_locked(sock *sk, skbuff *skb)
{
	if (atomic_read(&skb->ref_count) != 1 && !atomic_dec_and_test(&skb->ref_count))
		return;
	bool slow = lock_sock_fast(sk);
	skb_orphan(skb);
	sk_mem_reclaim_surplus(sk);
	unlock_sock_fast(sk, slow);
	__kfree_skb(skb);
}

int skb_kill_datagram(sock *sk, skbuff *skb, unsigned int flags)
{
	int err = 0;
	if (flags & MSG_PEEK) {
		err = -ENOENT;
		local_bh_disable();
		if (skb == skb_peek(&sk->receive_queue)) {
			__skb_unlink(skb, &sk->receive_queue);
			atomic_dec(&skb->ref_count);
			err = 0;
		}
		local_bh_enable();
	}
	kfree_skb(skb);
	atomic_inc(&sk->drops);
	sk_mem_reclaim_surplus(sk);
	return err;
}

// ---- Copies ---------------------------------------------------------------------------------------

int skb_copy_datagram_iter(const skbuff *skb, int offset, io_vector_iterator *to, int len)
{
	if (!skb_range_ok(skb, offset, len))
		return -EFAULT;
	bool short_copy = false;
	int left = skb_walk(skb, offset, len, 0, [to, &short_copy](const u8 *addr, page *, unsigned int, int, int n) {
		if (copy_to_iter(addr, static_cast<size_t>(n), to) == static_cast<size_t>(n))
			return true;
		short_copy = true;
		return false;
	});
	if (!left)
		return 0;
	// Running out of room is no fault: the caller asked for less.
	if (short_copy && !iov_iter_count(to))
		return 0;
	return -EFAULT;
}

int skb_copy_datagram_from_iter(skbuff *skb, int offset, io_vector_iterator *from, int len)
{
	if (!skb_range_ok(skb, offset, len))
		return -EFAULT;
	int left = skb_walk(skb, offset, len, 0, [from](u8 *addr, page *, unsigned int, int, int n) {
		return copy_from_iter(addr, static_cast<size_t>(n), from) == static_cast<size_t>(n);
	});
	return left ? -EFAULT : 0;
}

int zerocopy_sg_from_iter(skbuff *skb, io_vector_iterator *from)
{
	size_t len = iov_iter_count(from);
	size_t copy = skb_headlen(skb) < len ? skb_headlen(skb) : len;
	if (skb_copy_datagram_from_iter(skb, 0, from, static_cast<int>(copy)))
		return -EFAULT;
	while (iov_iter_count(from)) {
		unsigned int frag = skb_shinfo(skb)->frag_count;
		if (frag == MAX_SKB_FRAGS)
			return -EMSGSIZE;
		page *pages[MAX_SKB_FRAGS];
		size_t start;
		ssize_t copied = iov_iter_get_pages(from, pages, ~0u, MAX_SKB_FRAGS - frag, &start);
		if (copied < 0)
			return -EFAULT;
		iov_iter_advance(from, static_cast<size_t>(copied));
		unsigned int truesize = static_cast<unsigned int>((static_cast<size_t>(copied) + start + PAGE_SIZE - 1) &
								  ~static_cast<size_t>(PAGE_SIZE - 1));
		skb->nonlinear_len += static_cast<u32>(copied);
		skb->len += static_cast<u32>(copied);
		skb->true_size += truesize;
		if (skb->owner_sock)
			atomic_add(static_cast<int>(truesize), &skb->owner_sock->snd_charged);
		for (unsigned int n = 0; copied; n++) {
			size_t size = PAGE_SIZE - start;
			if (size > static_cast<size_t>(copied))
				size = static_cast<size_t>(copied);
			skb_fill_page_desc(skb, frag++, pages[n], static_cast<unsigned int>(start),
					   static_cast<unsigned int>(size));
			start = 0;
			copied -= static_cast<ssize_t>(size);
		}
	}
	return 0;
}

// ---- Checksums --------------------------------------------------------------------------------------

u16 __skb_checksum_complete_head(skbuff *skb, int len)
{
	u16 sum = csum_fold(skb_checksum(skb, 0, len, skb->csum));
	if (!skb_shared(skb))
		skb->csum_valid = !sum;
	return sum;
}

u16 __skb_checksum_complete(skbuff *skb)
{
	u32 csum = skb_checksum(skb, 0, static_cast<int>(skb->len), 0);
	u16 sum = csum_fold(csum_add(skb->csum, csum));
	if (!skb_shared(skb)) {
		// The full sum is kept, so later checks need not walk again.
		skb->csum = csum;
		skb->checksum_state = CHECKSUM_COMPLETE;
		skb->csum_complete_sw = 1;
		skb->csum_valid = !sum;
	}
	return sum;
}

namespace {

int skb_copy_and_csum_datagram_iter(const skbuff *skb, int offset, io_vector_iterator *to, int len, u32 *csump)
{
	u32 csum = *csump;
	int left = skb_walk(skb, offset, len, 0, [to, &csum](const u8 *addr, page *, unsigned int, int pos, int n) {
		u32 piece = 0;
		if (csum_and_copy_to_iter(addr, static_cast<size_t>(n), &piece, to) != static_cast<size_t>(n))
			return false;
		csum = csum_block_add(csum, piece, pos);
		return true;
	});
	*csump = csum;
	return left ? -EFAULT : 0;
}

// Every copy but linear data into one user segment, and a short iterator:
// out of line, so that the common copy saves no registers for it. csum is
// the header's sum when the whole chunk goes.
[[gnu::noinline]] int copy_and_csum_walk(skbuff *skb, int hlen, kernel_msghdr *msg, int chunk, bool whole, u32 csum)
{
	io_vector_iterator *to = &msg->iter;
	io_vector_iterator before = *to;
	int err = 0;
	if (!whole) {
		// Not all of it is copied: the whole must be checked first.
		if (__skb_checksum_complete(skb))
			return -EINVAL;
		if (skb_copy_datagram_msg(skb, hlen, msg, chunk))
			err = -EFAULT;
	} else if (skb_copy_and_csum_datagram_iter(skb, hlen, to, chunk, &csum)) {
		err = -EFAULT;
	} else if (csum_fold(csum)) {
		err = -EINVAL;
	}
	if (err)
		*to = before;
	return err;
}

}  // namespace

// Inline in its callers, TCP's copy to a waiting reader among them: its
// call saved six registers once per data segment.
[[gnu::always_inline]] int skb_copy_and_csum_datagram_msg(skbuff *skb, int hlen, kernel_msghdr *msg)
{
	int chunk = static_cast<int>(skb->len) - hlen;
	if (!chunk)
		return 0;
	// A failure takes the reader's position back: nothing of this buffer
	// counts as read.
	io_vector_iterator *to = &msg->iter;
	if (iov_iter_count(to) < static_cast<size_t>(chunk))
		return copy_and_csum_walk(skb, hlen, msg, chunk, false, 0);
	// The sum is known only once everything is copied.
	u32 csum = csum_partial(skb->data, hlen, skb->csum);
	if (skb_is_nonlinear(skb) || (hlen & 1) || !within_user_segment(to, static_cast<size_t>(chunk)))
		return copy_and_csum_walk(skb, hlen, msg, chunk, true, csum);
	// Linear data into one user segment: one copy, summed on the way on
	// top of the header's sum (from an even offset, so the two add
	// without a byte swap); the position moves once the sum is known good.
	int fault = 0;
	csum = csum_and_copy_to_user(skb->data + hlen, to->iov->iov_base + static_cast<ptrdiff_t>(to->iov_offset), chunk,
				     csum, &fault);
	if (fault)
		return -EFAULT;
	if (csum_fold(csum))
		return -EINVAL;
	advance_within_segment(to, static_cast<size_t>(chunk), 0);
	return 0;
}

// ---- Busy polling and poll ----------------------------------------------------------------------

bool sk_can_busy_loop(const sock *sk)
{
	return sk->busy_poll_usec && sk->rx_context_id && !need_resched() && !signal_pending(get_current());
}

bool sk_busy_loop(sock *sk, int nonblock)
{
	// The scheduler clock in units of 1024 ns, roughly microseconds.
	unsigned long end = static_cast<unsigned long>(local_clock() >> 10) + sk->busy_poll_usec;
	bool rc = false;
	local_bh_disable();
	napi_context *napi = napi_by_id(sk->rx_context_id);
	if (napi && napi->dev->driver_ops->busy_poll) {
		int (*poll)(napi_context *) = napi->dev->driver_ops->busy_poll;
		do {
			int got = poll(napi);
			if (got == -1)
				break;
			if (got > 0)
				busy_poll_rx_packets += static_cast<unsigned long>(got);
		} while (!nonblock && skb_queue_empty(&sk->receive_queue) && !need_resched() &&
			 static_cast<long>(static_cast<unsigned long>(local_clock() >> 10) - end) <= 0);
		rc = !skb_queue_empty(&sk->receive_queue);
	}
	local_bh_enable();
	return rc;
}

unsigned int datagram_poll(filp *file, socket *so, poll_wait_table *table)
{
	sock *sk = so->sk;
	poll_wait(file, &sk->wq->wait, table);
	unsigned int mask = 0;
	if (sk->pending_error || !skb_queue_empty(&sk->error_queue))
		mask |= POLLERR | (sock_flag(sk, SOCK_ERROR_QUEUE_WAKES) ? POLLPRI : 0);
	if (sk->shutdown & RCV_SHUTDOWN)
		mask |= POLLRDHUP | POLLIN | POLLRDNORM;
	if (sk->shutdown == SHUTDOWN_MASK)
		mask |= POLLHUP;
	if (!skb_queue_empty(&sk->receive_queue))
		mask |= POLLIN | POLLRDNORM;
	if (connection_based(sk)) {
		if (sk->state == TCP_CLOSE)
			mask |= POLLHUP;
		if (sk->state == TCP_SYN_SENT)
			return mask;
	}
	if (sock_writeable(sk))
		mask |= POLLOUT | POLLWRNORM | POLLWRBAND;
	else
		set_bit(SOCKET_ASYNC_WANT_SPACE, &so->flags);
	return mask;
}

}  // namespace quarn
