// Sending from user space: sendmsg and sendpage copy (or attach) the
// caller's bytes into buffers at the tail of the write queue, each grown
// to the size goal (one MSS, or a TSO packet's worth), and push them
// through the output engine under the Nagle, cork and auto-cork rules.
// A sendmsg with MSG_FASTOPEN on an unconnected socket carries its data
// in the SYN.
//
// Everything here runs with the socket lock held; the waits release and
// retake it.
#include "errno.h"
#include "net/inet_sock.h"
#include "net/ipv4_sysctl.h"
#include "net/netdevice.h"
#include "net/socket.h"
#include "net/tcp.h"
#include "pagevec.h"
#include "slab.h"
#include "vfs.h"

namespace quarn {

// TCP's stream_memory_free: the bytes queued but not yet sent are under
// the socket's low-water mark (the system's when the socket set none).
bool tcp_unsent_below_lowat(const sock *sk)
{
	const tcp_socket *tp = tcp_sk(sk);
	u32 lowat = tp->notsent_lowat ? tp->notsent_lowat : sysctl_tcp_notsent_lowat;
	return tp->queue_end_seq - tp->snd_nxt < lowat;
}

namespace {

// sk_stream_memory_free for a TCP socket: its protocol's hook is always
// tcp_unsent_below_lowat, called here directly.
bool tcp_stream_memory_free(const sock *sk)
{
	return sk_stream_under_limit(sk) && tcp_unsent_below_lowat(sk);
}

// Linear room of a new buffer with scatter-gather: a 2048-byte block
// less the header room and the buffer overhead when TSO builds the
// packet; else, for an MSS that fills a page or more, one page less the
// same.
constexpr int linear_room_tso = 2048 - static_cast<int>(MAX_TCP_HEADER) - static_cast<int>(SKB_SHINFO_SIZE);
constexpr int linear_room_page = 4096 - static_cast<int>(MAX_TCP_HEADER) - static_cast<int>(SKB_SHINFO_SIZE);
static_assert(linear_room_tso == 1568 && linear_room_page == 3616);

// The transmit-timestamp flags that make a buffer carry a key.
constexpr u8 tx_timestamp_keyed = SKBTX_HW_TSTAMP | SKBTX_SW_TSTAMP | SKBTX_SCHED_TSTAMP | SKBTX_ACK_TSTAMP;

bool sk_can_gso(const sock *sk) { return net_gso_ok(sk->route_features, static_cast<unsigned int>(sk->seg_kind)); }

bool forced_push(const tcp_socket *tp)
{
	return after(tp->queue_end_seq, tp->last_push_seq + (tp->max_peer_window >> 1));
}

void tcp_mark_push(tcp_socket *tp, skbuff *skb)
{
	tcp_skb_cb(skb)->tcp_flags |= TCPHDR_PSH;
	tp->last_push_seq = tp->queue_end_seq;
}

int linear_size_for(const sock *sk, bool sg)
{
	int size = static_cast<int>(tcp_sk(sk)->cached_mss);
	if (sg) {
		if (sk_can_gso(sk))
			size = linear_room_tso;
		else if (size >= linear_room_page && size <= linear_room_page + 65536)
			size = linear_room_page;
	}
	return size;
}

// The buffer leaves the write queue without ever having been sent.
void tcp_unqueue_empty_buffer(sock *sk, skbuff *skb)
{
	tcp_socket *tp = tcp_sk(sk);
	__skb_unlink(skb, &sk->write_queue);
	if (sk->unsent_head == skb)
		sk->unsent_head = nullptr;
	if (tp->highest_sacked == skb)
		tp->highest_sacked = nullptr;
	tcp_free_queued(sk, skb);
}

// Copies copy bytes from the caller to `to`, their checksum folded into the
// buffer's at offset off unless the device completes it; the bytes copied.
[[gnu::always_inline]] inline size_t tcp_copy_from_caller(sock *sk, skbuff *skb, io_vector_iterator *from, u8 *to, int copy,
							 unsigned int off)
{
	size_t n;
	if (skb->checksum_state == CHECKSUM_NONE) {
		u32 csum = 0;
		n = csum_and_copy_from_iter(to, static_cast<size_t>(copy), &csum, from);
		if (n == static_cast<size_t>(copy))
			skb->csum = csum_block_add(skb->csum, csum, static_cast<int>(off));
	} else if (sk->route_features & NETIF_F_NOCACHE_COPY) {
		n = copy_from_iter_nocache(to, static_cast<size_t>(copy), from);
	} else {
		n = copy_from_iter(to, static_cast<size_t>(copy), from);
	}
	return n;
}

// Appends copy bytes to the linear part; -EFAULT (and the part as it was)
// on a fault.
int tcp_copy_to_linear(sock *sk, skbuff *skb, io_vector_iterator *from, int copy)
{
	unsigned int off = skb->len;
	u8 *to = skb_put(skb, static_cast<unsigned int>(copy));
	if (tcp_copy_from_caller(sk, skb, from, to, copy, off) != static_cast<size_t>(copy)) {
		__skb_trim(skb, off);
		return -EFAULT;
	}
	return 0;
}

// Copies copy bytes into the page at off, for the paged part.
int tcp_copy_to_page(sock *sk, skbuff *skb, io_vector_iterator *from, page *pg, unsigned int off, int copy)
{
	u8 *to = static_cast<u8 *>(page_address(pg)) + off;
	return tcp_copy_from_caller(sk, skb, from, to, copy, skb->len) == static_cast<size_t>(copy) ? 0 : -EFAULT;
}

// Grows the buffer's paged part by copy bytes just written, charged to
// the socket.
void tcp_grow_paged(sock *sk, skbuff *skb, int copy)
{
	skb->len += static_cast<u32>(copy);
	skb->nonlinear_len += static_cast<u32>(copy);
	skb->true_size += static_cast<u32>(copy);
	sk->write_queued += copy;
	sk_mem_charge(sk, copy);
}

// The sequence space of copy more bytes in skb; the first buffer of a
// call loses the PSH an earlier call left on it. The segment count is
// recomputed at transmit.
void tcp_queued_more(tcp_socket *tp, skbuff *skb, int copy, bool first_of_call)
{
	tcp_skb_control *tcb = tcp_skb_cb(skb);
	if (first_of_call)
		tcb->tcp_flags &= static_cast<u8>(~TCPHDR_PSH);
	tp->queue_end_seq += static_cast<u32>(copy);
	tcb->end_seq += static_cast<u32>(copy);
	tcb->tso_segs = 0;
}

bool tcp_passive_fastopen(const sock *sk) { return sk->state == TCP_SYN_RECV && tcp_sk(sk)->fastopen_request_sock; }

// Sending waits for the connection; a passive Fast Open child may send
// before its handshake ends.
int tcp_wait_connected(sock *sk, long *timeo)
{
	if (sk->state == TCP_ESTABLISHED || sk->state == TCP_CLOSE_WAIT || tcp_passive_fastopen(sk))
		return 0;
	return sk_stream_wait_connect(sk, timeo);
}

// The start of a send on a connected socket: the MSS and size goal, or
// EPIPE when the socket failed or its send side is shut.
int tcp_send_start(sock *sk, unsigned int *mss, int *size_goal, int flags)
{
	if (sk->owner_socket)
		clear_bit(SOCKET_ASYNC_WANT_SPACE, &sk->owner_socket->flags);
	*mss = tcp_send_mss_and_goal(sk, size_goal, flags);
	if (sk->pending_error || (sk->shutdown & SEND_SHUTDOWN))
		return -EPIPE;
	return 0;
}

// The client's Fast Open: connect with the message as the SYN's data;
// *copied is what went with the SYN.
int tcp_sendmsg_fastopen(sock *sk, kernel_msghdr *msg, int *copied, size_t size)
{
	tcp_socket *tp = tcp_sk(sk);
	if (!(sysctl_tcp_fastopen & TFO_CLIENT_ENABLE))
		return -EOPNOTSUPP;
	if (tp->fastopen_request)
		return -EALREADY;
	tp->fastopen_request =
		static_cast<tcp_fastopen_request *>(kzalloc(sizeof(tcp_fastopen_request), sk->alloc_flags));
	if (!tp->fastopen_request)
		return -ENOBUFS;
	tp->fastopen_request->data = msg;
	tp->fastopen_request->size = size;
	int err = __inet_stream_connect(sk->owner_socket, msg->name, msg->name_len,
					(msg->flags & MSG_DONTWAIT) ? O_NONBLOCK : 0);
	*copied = tp->fastopen_request->copied;
	tcp_fastopen_request_free(sk);
	return err;
}

void tcp_set_writer_blocked(sock *sk)
{
	if (sk->owner_socket)
		set_bit(SOCKET_WRITER_BLOCKED, &sk->owner_socket->flags);
}

// A buffer that reached its size: pushed now, with PSH when more than half
// the peer's largest window went without one, else alone when nothing
// before it waits.
void tcp_push_filled(sock *sk, skbuff *skb, unsigned int mss)
{
	tcp_socket *tp = tcp_sk(sk);
	if (forced_push(tp)) {
		tcp_mark_push(tp, skb);
		tcp_push_pending(sk, mss, TCP_NAGLE_PUSH);
	} else if (skb == tcp_send_head(sk)) {
		tcp_push_one_segment(sk, mss);
	}
}

// Waits for send memory; the MSS and goal may have changed meanwhile.
int tcp_wait_for_room(sock *sk, long *timeo, unsigned int *mss, int *size_goal, int flags)
{
	int err = sk_stream_wait_memory(sk, timeo);
	if (!err)
		*mss = tcp_send_mss_and_goal(sk, size_goal, flags);
	return err;
}

}  // namespace

unsigned int tcp_send_mss_and_goal(sock *sk, int *size_goal, int flags)
{
	tcp_socket *tp = tcp_sk(sk);
	unsigned int mss = tcp_current_send_mss(sk);
	if ((flags & MSG_OOB) || !sk_can_gso(sk)) {
		*size_goal = static_cast<int>(mss);
		return mss;
	}
	int goal = tcp_bound_to_half_window(tp, static_cast<int>(sk->seg_max_size) - 305);
	u32 segs = tp->max_gso_segs;
	if (goal < static_cast<int>(segs * mss) || goal >= static_cast<int>((segs + 1) * mss)) {
		segs = static_cast<u32>(goal) / mss;
		if (segs > sk->seg_max_count)
			segs = sk->seg_max_count;
		tp->max_gso_segs = static_cast<u16>(segs);
	}
	*size_goal = static_cast<int>(segs * mss > mss ? segs * mss : mss);
	return mss;
}

namespace {

// Inline in sendmsg, which takes a buffer for every segment it fills; the
// other callers take it through tcp_stream_alloc_buffer.
[[gnu::always_inline]] inline skbuff *stream_alloc_buffer(sock *sk, int size, gfp_t gfp)
{
	size = (size + 3) & ~3;
	skbuff *skb = alloc_skb_fclone(static_cast<unsigned int>(size) + MAX_TCP_HEADER, gfp);
	if (skb) {
		// The header room before the memory test, so that nothing comes
		// between that test and the charge of a buffer queued at once:
		// sendmsg's charge then reuses what the test read.
		skb_reserve(skb, static_cast<int>(MAX_TCP_HEADER));
		if (sk_wmem_schedule(sk, static_cast<int>(skb->true_size)))
			return skb;
		__kfree_skb(skb);
	} else {
		sk_enter_memory_pressure(sk);
		sk_stream_moderate_sndbuf(sk);
	}
	return nullptr;
}

}  // namespace

skbuff *tcp_stream_alloc_buffer(sock *sk, int size, gfp_t gfp) { return stream_alloc_buffer(sk, size, gfp); }

void tcp_queue_new_buffer(sock *sk, skbuff *skb)
{
	tcp_socket *tp = tcp_sk(sk);
	tcp_skb_control *tcb = tcp_skb_cb(skb);
	// The charge first: after a memory test it needs no fresh reads.
	sk_mem_charge(sk, static_cast<int>(skb->true_size));
	// A fresh buffer: its sum is already 0.
	tcb->seq = tcb->end_seq = tp->queue_end_seq;
	tcb->tcp_flags = TCPHDR_ACK;
	tcb->sack_state = 0;
	skb_header_release(skb);
	__skb_queue_tail(&sk->write_queue, skb);
	if (!sk->unsent_head) {
		sk->unsent_head = skb;
		if (!tp->highest_sacked)
			tp->highest_sacked = skb;
	}
	sk->write_queued += static_cast<int>(skb->true_size);
	tp->nagle_mode &= ~TCP_NAGLE_PUSH;
}

void tcp_tx_timestamp_mark(sock *sk, skbuff *skb)
{
	if (!sk->ts_flags)
		return;
	u8 tx_flags = 0;
	sock_tx_timestamp(sk, &tx_flags);
	skbuff_shared_info *sh = skb_shinfo(skb);
	sh->tx_flags = tx_flags;
	if (tx_flags & tx_timestamp_keyed)
		sh->ts_key = tcp_skb_cb(skb)->seq + skb->len - 1;
}

void tcp_push_after_write(sock *sk, int flags, unsigned int mss, int nagle, int size_goal)
{
	tcp_socket *tp = tcp_sk(sk);
	if (!tcp_send_head(sk))
		return;
	skbuff *skb = tcp_write_queue_tail(sk);
	if (!(flags & MSG_MORE) || forced_push(tp))
		tcp_mark_push(tp, skb);
	if (flags & MSG_OOB)
		tp->snd_up = tp->queue_end_seq;

	// Auto-corking: an earlier segment is still below TCP, so this small
	// tail may grow a while; the small-queue tasklet sends it when that
	// segment's memory comes back.
	if (static_cast<int>(skb->len) < size_goal && sysctl_tcp_autocorking && skb != skb_peek(&sk->write_queue) &&
	    atomic_read(&sk->snd_charged) > static_cast<int>(skb->true_size)) {
		set_bit(TSQ_THROTTLED, &tp->small_queue_flags);
		if (atomic_read(&sk->snd_charged) > static_cast<int>(skb->true_size))
			return;
	}
	if (flags & MSG_MORE)
		nagle = TCP_NAGLE_CORK;
	tcp_push_pending(sk, mss, nagle);
}

int tcp_sendmsg(sock *sk, kernel_msghdr *msg, size_t size)
{
	tcp_socket *tp = tcp_sk(sk);
	int flags = static_cast<int>(msg->flags);
	int copied = 0, copied_syn = 0, err = 0;
	int size_goal = 0;
	unsigned int mss = 0;
	skbuff *skb = nullptr;
	bool sg;
	long timeo;

	lock_sock(sk);

	if (flags & MSG_FASTOPEN) {
		err = tcp_sendmsg_fastopen(sk, msg, &copied_syn, size);
		if (err == -EINPROGRESS && copied_syn > 0)
			goto out;
		if (err)
			goto out_err;
	}

	timeo = sock_sndtimeo(sk, flags & MSG_DONTWAIT);

	err = tcp_wait_connected(sk, &timeo);
	if (err)
		goto do_error;

	if (unlikely(tp->repair)) {
		if (tp->repair_queue == TCP_RECV_QUEUE) {
			copied = tcp_repair_rcv_queue_fill(sk, msg, size);
			goto out_nopush;
		}
		err = -EINVAL;
		if (tp->repair_queue == TCP_NO_QUEUE)
			goto out_err;
	}

	err = tcp_send_start(sk, &mss, &size_goal, flags);
	if (err)
		goto do_error;

	sg = sk->route_features & NETIF_F_SG;

	while (iov_iter_count(&msg->iter)) {
		int copy = 0;
		int max = size_goal;

		// The queue's last link, read as it is: with a send head the
		// queue is not empty and that is its tail; without one the value
		// goes unused, a new buffer taking its place.
		skb = sk->write_queue.prev;
		if (tcp_send_head(sk)) {
			if (skb->checksum_state == CHECKSUM_NONE)
				max = static_cast<int>(mss);
			copy = max - static_cast<int>(skb->len);
		}

		if (copy <= 0) {
new_segment:
			if (!tcp_stream_memory_free(sk))
				goto wait_for_sndbuf;
			skb = stream_alloc_buffer(sk, linear_size_for(sk, sg), sk->alloc_flags);
			if (!skb)
				goto wait_for_memory;
			tcp_queue_new_buffer(sk, skb);
			if (sk->route_features & NETIF_F_CSUM_MASK)
				skb->checksum_state = CHECKSUM_PARTIAL;
			copy = size_goal;
			max = size_goal;
			if (unlikely(tp->repair))
				tcp_skb_cb(skb)->sack_state |= TCPCB_REPAIRED;
		}

		if (static_cast<size_t>(copy) > iov_iter_count(&msg->iter))
			copy = static_cast<int>(iov_iter_count(&msg->iter));

		if (skb_tailroom(skb) > 0) {
			if (copy > skb_tailroom(skb))
				copy = skb_tailroom(skb);
			err = tcp_copy_to_linear(sk, skb, &msg->iter, copy);
			if (err)
				goto do_fault;
		} else {
			bool merge = true;
			unsigned int i = skb_shinfo(skb)->frag_count;
			page_frag *pfrag = sk_page_frag(sk);
			if (!sk_page_frag_refill(sk, pfrag))
				goto wait_for_memory;
			if (!skb_can_coalesce(skb, i, pfrag->pg, pfrag->offset)) {
				if (i == MAX_SKB_FRAGS || !sg) {
					tcp_mark_push(tp, skb);
					goto new_segment;
				}
				merge = false;
			}
			if (copy > pfrag->size - pfrag->offset)
				copy = pfrag->size - pfrag->offset;
			if (!sk_wmem_schedule(sk, copy))
				goto wait_for_memory;
			err = tcp_copy_to_page(sk, skb, &msg->iter, pfrag->pg, pfrag->offset, copy);
			if (err)
				goto do_error;
			if (merge) {
				skb_shinfo(skb)->frags[i - 1].size =
					static_cast<u16>(skb_shinfo(skb)->frags[i - 1].size + copy);
			} else {
				skb_fill_page_desc(skb, i, pfrag->pg, pfrag->offset, static_cast<unsigned int>(copy));
				get_page(pfrag->pg);
			}
			tcp_grow_paged(sk, skb, copy);
			pfrag->offset = static_cast<u16>(pfrag->offset + copy);
		}

		tcp_queued_more(tp, skb, copy, !copied);
		copied += copy;

		if (!iov_iter_count(&msg->iter)) {
			tcp_tx_timestamp_mark(sk, skb);
			goto out;
		}

		if (static_cast<int>(skb->len) < max || (flags & MSG_OOB) || unlikely(tp->repair))
			continue;

		tcp_push_filled(sk, skb, mss);
		continue;

wait_for_sndbuf:
		tcp_set_writer_blocked(sk);
wait_for_memory:
		if (copied)
			tcp_push_after_write(sk, flags & ~static_cast<int>(MSG_MORE), mss, TCP_NAGLE_PUSH, size_goal);
		err = tcp_wait_for_room(sk, &timeo, &mss, &size_goal, flags);
		if (err)
			goto do_error;
	}

out:
	if (copied)
		tcp_push_after_write(sk, flags, mss, tp->nagle_mode, size_goal);
out_nopush:
	release_sock_inline(sk);
	return copied + copied_syn;

do_fault:
	if (!skb->len)
		tcp_unqueue_empty_buffer(sk, skb);
do_error:
	if (copied + copied_syn)
		goto out;
out_err:
	err = sk_stream_error(sk, flags, err);
	release_sock(sk);
	return err;
}

namespace {

// sendpage's loop: the caller's page joins the buffers by reference.
int tcp_send_pages(sock *sk, page *pg, int offset, size_t size, int flags)
{
	tcp_socket *tp = tcp_sk(sk);
	int copied = 0, size_goal = 0, err;
	long timeo = sock_sndtimeo(sk, flags & MSG_DONTWAIT);
	unsigned int mss;

	err = tcp_wait_connected(sk, &timeo);
	if (!err)
		err = tcp_send_start(sk, &mss, &size_goal, flags);
	if (err)
		goto out_err;

	while (size > 0) {
		skbuff *skb = tcp_write_queue_tail(sk);
		int copy = 0;
		unsigned int i;
		bool coalesce;
		if (!tcp_send_head(sk) || (copy = size_goal - static_cast<int>(skb->len)) <= 0) {
new_segment:
			if (!tcp_stream_memory_free(sk))
				goto wait_for_sndbuf;
			skb = tcp_stream_alloc_buffer(sk, 0, sk->alloc_flags);
			if (!skb)
				goto wait_for_memory;
			tcp_queue_new_buffer(sk, skb);
			copy = size_goal;
		}
		if (static_cast<size_t>(copy) > size)
			copy = static_cast<int>(size);

		i = skb_shinfo(skb)->frag_count;
		coalesce = skb_can_coalesce(skb, i, pg, static_cast<unsigned int>(offset));
		if (!coalesce && i >= MAX_SKB_FRAGS) {
			tcp_mark_push(tp, skb);
			goto new_segment;
		}
		if (!sk_wmem_schedule(sk, copy))
			goto wait_for_memory;
		if (coalesce) {
			skb_shinfo(skb)->frags[i - 1].size =
				static_cast<u16>(skb_shinfo(skb)->frags[i - 1].size + copy);
		} else {
			get_page(pg);
			skb_fill_page_desc(skb, i, pg, static_cast<unsigned int>(offset),
					   static_cast<unsigned int>(copy));
		}
		skb_shinfo(skb)->tx_flags |= SKBTX_SHARED_FRAG;
		tcp_grow_paged(sk, skb, copy);
		skb->checksum_state = CHECKSUM_PARTIAL;
		tcp_queued_more(tp, skb, copy, !copied);
		copied += copy;
		offset += copy;
		size -= static_cast<size_t>(copy);
		if (!size) {
			tcp_tx_timestamp_mark(sk, skb);
			goto out;
		}
		if (static_cast<int>(skb->len) < size_goal || (flags & MSG_OOB))
			continue;
		tcp_push_filled(sk, skb, mss);
		continue;

wait_for_sndbuf:
		tcp_set_writer_blocked(sk);
wait_for_memory:
		tcp_push_after_write(sk, flags & ~static_cast<int>(MSG_MORE), mss, TCP_NAGLE_PUSH, size_goal);
		err = tcp_wait_for_room(sk, &timeo, &mss, &size_goal, flags);
		if (err)
			goto do_error;
	}

out:
	if (copied && !(flags & MSG_SENDPAGE_NOTLAST))
		tcp_push_after_write(sk, flags, mss, tp->nagle_mode, size_goal);
	return copied;

do_error:
	if (copied)
		goto out;
out_err:
	return sk_stream_error(sk, flags, err);
}

}  // namespace

int tcp_sendpage(sock *sk, page *pg, int offset, size_t size, int flags)
{
	if (!(sk->route_features & NETIF_F_SG) || !(sk->route_features & NETIF_F_CSUM_MASK))
		return static_cast<int>(sock_no_sendpage(sk->owner_socket, pg, offset, size, flags));
	lock_sock(sk);
	int res = tcp_send_pages(sk, pg, offset, size, flags);
	release_sock(sk);
	return res;
}

}  // namespace quarn
