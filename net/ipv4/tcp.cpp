// The TCP sock's life outside the data path: initialisation of a new sock,
// the state setter every state change goes through, the state table close
// and shutdown walk, poll, the queue ioctls, shutdown, close with its
// orphans and limits, the abort, and the end of a dying connection.
#include "atomic_rmw.h"
#include "errno.h"
#include "interrupt.h"
#include "net/inet_sock.h"
#include "net/ipv4_sysctl.h"
#include "net/tcp.h"
#include "net/dst.h"
#include "net/utils.h"
#include "string.h"
#include "net_namespace.h"
#include "poll.h"
#include "preempt.h"
#include "printk.h"
#include "slab.h"
#include "uaccess.h"

namespace quarn {

u64 tcp_sockets_allocated;
int tcp_orphan_count;
atomic_t tcp_memory_allocated;
int tcp_memory_pressure;

void tcp_ext_inc(const sock *sk, unsigned int index) { snmp_inc_stats(ipv4_mib_of(sock_net(sk))->ext, index); }
void tcp_mib_inc(const sock *sk, unsigned int index) { snmp_inc_stats(ipv4_mib_of(sock_net(sk))->tcp, index); }

const u8 tcp_close_transitions[16] = {
	TCP_CLOSE,			    // 0: unused
	TCP_FIN_WAIT1 | TCP_ACTION_FIN,	    // ESTABLISHED
	TCP_CLOSE,			    // SYN_SENT
	TCP_FIN_WAIT1 | TCP_ACTION_FIN,	    // SYN_RECV
	TCP_FIN_WAIT1,			    // FIN_WAIT1
	TCP_FIN_WAIT2,			    // FIN_WAIT2
	TCP_CLOSE,			    // TIME_WAIT
	TCP_CLOSE,			    // CLOSE
	TCP_LAST_ACK | TCP_ACTION_FIN,	    // CLOSE_WAIT
	TCP_LAST_ACK,			    // LAST_ACK
	TCP_CLOSE,			    // LISTEN
	TCP_CLOSING,			    // CLOSING
	TCP_CLOSE,			    // NEW_SYN_RECV
	0, 0, 0,
};

void tcp_set_state(sock *sk, int state)
{
	int oldstate = sk->state;
	u32 *mib = ipv4_mib_of(sock_net(sk))->tcp;

	switch (state) {
	case TCP_ESTABLISHED:
		if (oldstate != TCP_ESTABLISHED)
			snmp_inc_stats(mib, TCP_MIB_CURRESTAB);
		break;
	case TCP_CLOSE:
		if (oldstate == TCP_CLOSE_WAIT || oldstate == TCP_ESTABLISHED)
			snmp_inc_stats(mib, TCP_MIB_ESTABRESETS);
		if (sk->cur_proto->unhash)
			sk->cur_proto->unhash(sk);
		if (inet_csk(sk)->bind_hash && !(sk->user_set & SOCK_BINDPORT_LOCK))
			inet_put_port(sk);
		[[fallthrough]];
	default:
		if (oldstate == TCP_ESTABLISHED) {
			unsigned long flags = arch_local_irq_save();
			mib[TCP_MIB_CURRESTAB]--;
			arch_local_irq_restore(flags);
		}
	}
	// Written last: the sock is out of the tables before it reads CLOSE.
	sk->state = static_cast<u8>(state);
}

bool tcp_close_next_state(sock *sk)
{
	int next = tcp_close_transitions[sk->state & 0xf];
	tcp_set_state(sk, next & TCP_STATE_MASK);
	return next & TCP_ACTION_FIN;
}

void tcp_init_sock_fields(tcp_socket *tp)
{
	inet_conn_sock *icsk = &tp->inet_conn;
	sock *sk = &icsk->inet.sk;

	tp->ooo_queue.next = tp->ooo_queue.prev = reinterpret_cast<skbuff *>(&tp->ooo_queue);
	tp->ooo_queue.qlen = 0;
	tp->prequeue.next = tp->prequeue.prev = reinterpret_cast<skbuff *>(&tp->prequeue);
	tp->prequeue.qlen = 0;
	tp->prequeue_reader = nullptr;
	tp->prequeue_len = 0;
	tp->prequeue_memory = 0;
	INIT_LIST_HEAD(&tp->small_queue_link);

	icsk->rto = 250;  // 1 s
	tp->rtt_mdev_x4_us = 1000000;

	tp->cwnd = TCP_INIT_CWND;
	tp->ssthresh = TCP_INFINITE_SSTHRESH;
	tp->cwnd_cap = ~0u;
	tp->cached_mss = TCP_MSS_DEFAULT;

	tp->reordering = static_cast<u32>(sysctl_tcp_reordering);
	tp->early_retrans = sysctl_tcp_early_retrans > 0 && sysctl_tcp_early_retrans < 4 && !sysctl_tcp_thin_dupack &&
			    sysctl_tcp_reordering == 3;

	tp->timestamp_offset = 0;
	sk->state = TCP_CLOSE;
	sk->on_write_space = sk_stream_write_space;
	sock_set_flag(sk, SOCK_NO_WRITE_SPACE_CALL);
	icsk->sync_mss = tcp_sync_mss;

	sk->snd_limit = sysctl_tcp_wmem[1];
	sk->rcv_limit = sysctl_tcp_rmem[1];
}

int tcp_init_sock(sock *sk)
{
	tcp_init_xmit_timers(sk);
	tcp_init_sock_fields(tcp_sk(sk));
	tcp_ca_assign(sk);
	local_bh_disable();
	tcp_sockets_allocated++;
	local_bh_enable();
	return 0;
}

// ---- Poll and the queue ioctls --------------------------------------------------------------------

namespace {

bool stream_writeable(const sock *sk)
{
	int queued = sk->write_queued;
	return sk->snd_limit - queued >= (queued >> 1) && queued < sk->snd_limit &&
	       (!sk->cur_proto->stream_memory_free || sk->cur_proto->stream_memory_free(sk));
}

}  // namespace

unsigned int tcp_poll(filp *file, socket *so, poll_wait_table *wait)
{
	sock *sk = so->sk;
	const tcp_socket *tp = tcp_sk(sk);
	if (sk->wq)
		poll_wait(file, &sk->wq->wait, wait);
	int state = sk->state;
	if (state == TCP_LISTEN)
		return inet_csk_reqsk_queue_empty(sk) ? 0 : POLLIN | POLLRDNORM;

	unsigned int mask = 0;
	if (sk->shutdown == SHUTDOWN_MASK || state == TCP_CLOSE)
		mask |= POLLHUP;
	if (sk->shutdown & RCV_SHUTDOWN)
		mask |= POLLIN | POLLRDNORM | POLLRDHUP;

	// Nothing to read or write before the handshake completes (a Fast
	// Open child may already carry data).
	if (state != TCP_SYN_SENT && (state != TCP_SYN_RECV || tp->fastopen_request_sock)) {
		u32 target = sk->rcv_lowat ? static_cast<u32>(sk->rcv_lowat) : 1;
		if (tp->urgent_seq == tp->read_seq && !sock_flag(sk, SOCK_URGENT_INLINE) && tp->urgent_data)
			target++;
		if (tp->rcv_nxt - tp->read_seq >= target)
			mask |= POLLIN | POLLRDNORM;
		if (sk->shutdown & SEND_SHUTDOWN) {
			mask |= POLLOUT;
		} else if (stream_writeable(sk)) {
			mask |= POLLOUT;
		} else {
			rmw_fetch_or(&so->flags, (1ul << SOCKET_ASYNC_WANT_SPACE) | (1ul << SOCKET_WRITER_BLOCKED),
					  __ATOMIC_SEQ_CST);
			// Space freed between the test and the bits is seen here.
			if (stream_writeable(sk))
				mask |= POLLOUT;
		}
		if (tp->urgent_data & TCP_URG_VALID)
			mask |= POLLPRI;
	}
	if (sk->pending_error || !skb_queue_empty(&sk->error_queue))
		mask |= POLLERR;
	return mask;
}

int tcp_ioctl(sock *sk, int cmd, unsigned long arg)
{
	tcp_socket *tp = tcp_sk(sk);
	int answ;
	switch (static_cast<unsigned int>(cmd)) {
	case 0x467f: {  // FIONREAD
		if (sk->state == TCP_LISTEN)
			return -EINVAL;
		bool slow = lock_sock_fast(sk);
		if ((1 << sk->state) & ((1 << TCP_SYN_SENT) | (1 << TCP_SYN_RECV))) {
			answ = 0;
		} else if (!sock_flag(sk, SOCK_URGENT_INLINE) && tp->urgent_data && !before(tp->urgent_seq, tp->read_seq) &&
			   before(tp->urgent_seq, tp->rcv_nxt)) {
			// Reading stops at the urgent mark.
			answ = static_cast<int>(tp->urgent_seq - tp->read_seq);
		} else {
			answ = static_cast<int>(tp->rcv_nxt - tp->read_seq);
			if (answ && sock_flag(sk, SOCK_DONE))
				answ--;  // the FIN is no data
		}
		unlock_sock_fast(sk, slow);
		break;
	}
	case 0x40047307:  // SIOCATMARK
		answ = tp->urgent_data && tp->urgent_seq == tp->read_seq;
		break;
	case 0x7472:  // TIOCOUTQ
	case 0x894b:  // the unsent bytes
		if (sk->state == TCP_LISTEN)
			return -EINVAL;
		if ((1 << sk->state) & ((1 << TCP_SYN_SENT) | (1 << TCP_SYN_RECV)))
			answ = 0;
		else
			answ = static_cast<int>(tp->queue_end_seq - (cmd == 0x7472 ? tp->snd_una : tp->snd_nxt));
		break;
	default:
		return -err_ioctl_unknown;
	}
	return put_user<int>(answ, user_ptr<int>(static_cast<uintptr_t>(arg))) ? -EFAULT : 0;
}

// ---- Shutdown, close, abort ---------------------------------------------------------------------

void tcp_shutdown(sock *sk, int how)
{
	if (!(how & SEND_SHUTDOWN))
		return;
	if ((1 << sk->state) &
	    ((1 << TCP_ESTABLISHED) | (1 << TCP_SYN_SENT) | (1 << TCP_SYN_RECV) | (1 << TCP_CLOSE_WAIT))) {
		if (tcp_close_next_state(sk))
			tcp_send_fin_segment(sk);
	}
}

bool tcp_orphan_or_memory_limit_check(sock *sk, int shift)
{
	int orphans = tcp_orphan_count;
	bool too_many = (static_cast<long>(orphans) << shift) > sysctl_tcp_max_orphans;
	bool no_memory = sk->write_queued > SOCK_MIN_SNDBUF && atomic_read(&tcp_memory_allocated) > sysctl_tcp_mem[2];
	if (too_many)
		if (net_ratelimit())
			printk(KERN_INFO "TCP: too many orphaned sockets\n");
	if (no_memory)
		if (net_ratelimit())
			printk(KERN_INFO "TCP: out of memory -- consider tuning tcp_mem\n");
	return too_many || no_memory;
}

void tcp_enter_memory_pressure(sock *sk)
{
	if (!tcp_memory_pressure) {
		tcp_ext_inc(sk, TCP_EXT_MEMORYPRESSURES);
		tcp_memory_pressure = 1;
	}
}

void tcp_write_queue_purge(sock *sk)
{
	tcp_socket *tp = tcp_sk(sk);
	skbuff *skb;
	while ((skb = __skb_dequeue(&sk->write_queue)))
		tcp_free_queued(sk, skb);
	sk_mem_reclaim(sk);
	tp->lost_hint = tp->retransmit_hint = nullptr;
}

void tcp_fastopen_request_free(sock *sk)
{
	tcp_socket *tp = tcp_sk(sk);
	kfree(tp->fastopen_request);
	tp->fastopen_request = nullptr;
}

namespace {

// A Fast Open child's request leaves its listener.
void drop_fastopen_request(sock *sk)
{
	tcp_socket *tp = tcp_sk(sk);
	request_sock *req = tp->fastopen_request_sock;
	if (!req)
		return;
	reqsk_fastopen_detach(&inet_csk(req->listener)->accept_queue, &tp->fastopen_request_sock, req, false);
}

}  // namespace

void tcp_close(sock *sk, long timeout)
{
	u32 data_was_unread = 0;
	lock_sock(sk);
	sk->shutdown = SHUTDOWN_MASK;
	int state;

	if (sk->state == TCP_LISTEN) {
		tcp_set_state(sk, TCP_CLOSE);
		inet_csk_listen_stop(sk);
		goto adjudge_to_death;
	}

	{
		skbuff *skb;
		while ((skb = __skb_dequeue(&sk->receive_queue))) {
			const tcp_skb_control *cb = tcp_skb_cb(skb);
			data_was_unread += cb->end_seq - cb->seq - ((cb->tcp_flags & TCPHDR_FIN) ? 1 : 0);
			kfree_skb(skb);
		}
	}
	sk_mem_reclaim(sk);
	if (sk->state == TCP_CLOSE)
		goto adjudge_to_death;

	if (tcp_sk(sk)->repair) {
		sk->cur_proto->disconnect(sk, 0);
	} else if (data_was_unread) {
		// Data the application never read: the peer must know it was lost.
		tcp_ext_inc(sk, TCP_EXT_ABORTONCLOSE);
		tcp_set_state(sk, TCP_CLOSE);
		tcp_active_reset_send(sk, sk->alloc_flags);
	} else if (sock_flag(sk, SOCK_LINGER) && !sk->linger_jiffies) {
		sk->cur_proto->disconnect(sk, 0);
		tcp_ext_inc(sk, TCP_EXT_ABORTONDATA);
	} else if (tcp_close_next_state(sk)) {
		tcp_send_fin_segment(sk);
	}
	sk_stream_wait_close(sk, timeout);

adjudge_to_death:
	state = sk->state;
	sock_hold(sk);
	sock_orphan(sk);
	release_sock(sk);  // runs the backlog

	local_bh_disable();
	tcp_orphan_count++;
	if (state != TCP_CLOSE && sk->state == TCP_CLOSE)
		goto out;

	if (sk->state == TCP_FIN_WAIT2) {
		tcp_socket *tp = tcp_sk(sk);
		if (tp->linger2 < 0) {
			tcp_set_state(sk, TCP_CLOSE);
			tcp_active_reset_send(sk, GFP_ATOMIC);
			tcp_ext_inc(sk, TCP_EXT_ABORTONLINGER);
		} else {
			u32 rto = inet_csk(sk)->rto;
			long tmo = tp->linger2 ? tp->linger2 : sysctl_tcp_fin_timeout;
			long min_tmo = static_cast<long>((rto << 2) - (rto >> 1));
			if (tmo < min_tmo)
				tmo = min_tmo;
			if (tmo > 15000) {
				inet_csk_reset_keepalive_timer(sk, static_cast<unsigned long>(tmo - 15000));
			} else {
				tcp_enter_time_wait(sk, TCP_FIN_WAIT2, static_cast<int>(tmo));
				goto out;
			}
		}
	}
	if (sk->state != TCP_CLOSE) {
		sk_mem_reclaim(sk);
		if (tcp_orphan_or_memory_limit_check(sk, 0)) {
			tcp_set_state(sk, TCP_CLOSE);
			tcp_active_reset_send(sk, GFP_ATOMIC);
			tcp_ext_inc(sk, TCP_EXT_ABORTONMEMORY);
		}
	}
	if (sk->state == TCP_CLOSE) {
		drop_fastopen_request(sk);
		inet_csk_destroy_sock(sk);
	}
out:
	local_bh_enable();
	sock_put(sk);
}

int tcp_disconnect(sock *sk, int flags)
{
	(void)flags;
	inet_conn_sock *icsk = inet_csk(sk);
	tcp_socket *tp = tcp_sk(sk);
	int err = 0;
	int old_state = sk->state;

	if (old_state != TCP_CLOSE)
		tcp_set_state(sk, TCP_CLOSE);

	if (old_state == TCP_LISTEN) {
		inet_csk_listen_stop(sk);
	} else if (tp->repair) {
		sk->pending_error = ECONNABORTED;
	} else if (((1 << old_state) & ((1 << TCP_ESTABLISHED) | (1 << TCP_CLOSE_WAIT) | (1 << TCP_FIN_WAIT1) |
					(1 << TCP_FIN_WAIT2) | (1 << TCP_SYN_RECV))) ||
		   (((1 << old_state) & ((1 << TCP_CLOSING) | (1 << TCP_LAST_ACK))) &&
		    tp->snd_nxt != tp->queue_end_seq)) {
		tcp_active_reset_send(sk, in_interrupt() ? GFP_ATOMIC : GFP_KERNEL);
		sk->pending_error = ECONNRESET;
	} else if (old_state == TCP_SYN_SENT) {
		sk->pending_error = ECONNRESET;
	}

	inet_csk_clear_xmit_timers(sk);
	skb_queue_purge(&sk->receive_queue);
	tcp_write_queue_purge(sk);
	skb_queue_purge(&tp->ooo_queue);

	sk->dest_port = 0;
	if (!(sk->user_set & SOCK_BINDADDR_LOCK)) {
		inet_sk(sk)->send_source_addr = 0;
		sk->bound_addr = 0;
	}
	sk->shutdown = 0;
	sock_reset_flag(sk, SOCK_DONE);
	tp->srtt_x8_us = 0;
	tp->queue_end_seq += tp->max_peer_window + 2;
	if (tp->queue_end_seq == 0)
		tp->queue_end_seq = 1;
	icsk->backoff = 0;
	tp->cwnd = 2;
	icsk->probes_out = 0;
	tp->unacked_segs = 0;
	tp->ssthresh = TCP_INFINITE_SSTHRESH;
	tp->cwnd_grow_count = 0;
	tp->window_clamp = 0;
	icsk->ca_state = TCP_CA_Open;
	if (icsk->ca_ops && icsk->ca_ops->state_changed)
		icsk->ca_ops->state_changed(sk, TCP_CA_Open);
	tp->lost_segs = tp->sacked_segs = tp->fack_segs = 0;
	tp->retrans_segs = 0;
	tp->undo_start_seq = 0;
	tp->undo_retrans_count = 0;
	inet_csk_delack_init(sk);
	sk->unsent_head = nullptr;
	memset(&tp->rx_opt, 0, sizeof(tp->rx_opt));
	sk_dst_reset(sk);

	if (sk->on_error_report)
		sk->on_error_report(sk);
	return err;
}

void tcp_done(sock *sk)
{
	if (sk->state == TCP_SYN_SENT || sk->state == TCP_SYN_RECV)
		tcp_mib_inc(sk, TCP_MIB_ATTEMPTFAILS);
	tcp_set_state(sk, TCP_CLOSE);
	inet_csk_clear_xmit_timers(sk);
	drop_fastopen_request(sk);
	sk->shutdown = SHUTDOWN_MASK;
	if (!sock_flag(sk, SOCK_DEAD)) {
		if (sk->on_state_change)
			sk->on_state_change(sk);
	} else {
		inet_csk_destroy_sock(sk);
	}
}

void tcp_sock_destructor(sock *sk)
{
	inet_sock_destruct(sk);
	kfree(inet_csk(sk)->accept_queue.fastopen);
	inet_csk(sk)->accept_queue.fastopen = nullptr;
}

}  // namespace quarn
