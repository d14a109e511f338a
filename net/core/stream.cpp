// The waits and queue clean-up of connection (stream) socks that the
// transport's send paths and close use. Each wait gives up ownership of
// the sock while it sleeps, so that the backlog and the receive path run.
#include "errno.h"
#include "net/socket.h"
#include "poll.h"
#include "prandom.h"
#include "sched.h"
#include "signal.h"
#include "task.h"
#include "wait.h"

namespace quarn {

namespace {

waitqueue_head *sk_sleep(sock *sk) { return &sk->wq->wait; }

// Sleeps with ownership dropped unless cond already holds; cond again
// once ownership is back.
template <typename Cond>
bool sk_wait_event(sock *sk, long *timeo, Cond cond)
{
	release_sock(sk);
	if (!cond())
		*timeo = schedule_timeout(*timeo);
	lock_sock(sk);
	return cond();
}

bool sk_stream_closing(const sock *sk)
{
	return sk->state == TCP_FIN_WAIT1 || sk->state == TCP_CLOSING || sk->state == TCP_LAST_ACK;
}

// The rest of the writeability test and the wake, out of line: most
// calls find too little room and should save no registers for this.
[[gnu::noinline]] void stream_write_space_wake(sock *sk)
{
	socket *so = sk->owner_socket;
	if (!sk_stream_memory_free(sk) || !so)
		return;
	clear_bit(SOCKET_WRITER_BLOCKED, &so->flags);
	rcu_read_lock();
	socket_wait_queue *wq = __atomic_load_n(&sk->wq, __ATOMIC_RELAXED);
	if (wq && waitqueue_active(&wq->wait))
		wake_up_interruptible_poll(&wq->wait, POLLOUT | POLLWRNORM | POLLWRBAND);
	if (wq && wq->async_list && !(sk->shutdown & SEND_SHUTDOWN))
		sock_wake_async(so, SOCK_WAKE_SPACE, POLL_OUT);
	rcu_read_unlock();
}

}  // namespace

void sk_stream_write_space(sock *sk)
{
	// sk_stream_is_writeable, its room test first.
	if (sk_stream_wspace(sk) >= sk_stream_min_wspace(sk))
		stream_write_space_wake(sk);
}

int sk_stream_wait_connect(sock *sk, long *timeo)
{
	auto connected = [sk] {
		return !sk->pending_error && (sk->state == TCP_ESTABLISHED || sk->state == TCP_CLOSE_WAIT);
	};
	bool done;
	do {
		int err = sock_error(sk);
		if (err)
			return err;
		if (sk->state != TCP_SYN_SENT && sk->state != TCP_SYN_RECV)
			return -EPIPE;
		if (!*timeo)
			return -EAGAIN;
		if (signal_pending(get_current()))
			return sock_intr_errno(*timeo);
		waitqueue_entry wait;
		init_wait_entry(&wait, 0);
		prepare_to_wait(sk_sleep(sk), &wait, TASK_INTERRUPTIBLE);
		sk->writers_waiting++;
		done = sk_wait_event(sk, timeo, connected);
		finish_wait(sk_sleep(sk), &wait);
		sk->writers_waiting--;
	} while (!done);
	return 0;
}

int sk_stream_wait_memory(sock *sk, long *timeo)
{
	int err = 0;
	long vm_wait = 0;
	long current_timeo = *timeo;
	// Room by its own limits but none by the protocol's: the whole
	// protocol is short of memory; retry after a short random sleep.
	if (sk_stream_memory_free(sk))
		current_timeo = vm_wait = static_cast<long>(prandom_u32() % (HZ / 5)) + 2;
	waitqueue_entry wait;
	init_wait_entry(&wait, 0);
	socket *so = sk->owner_socket;
	for (;;) {
		set_bit(SOCKET_ASYNC_WANT_SPACE, &so->flags);
		prepare_to_wait(sk_sleep(sk), &wait, TASK_INTERRUPTIBLE);
		if (sk->pending_error || (sk->shutdown & SEND_SHUTDOWN)) {
			err = -EPIPE;
			break;
		}
		if (!*timeo) {
			err = -EAGAIN;
			break;
		}
		if (signal_pending(get_current())) {
			err = sock_intr_errno(*timeo);
			break;
		}
		clear_bit(SOCKET_ASYNC_WANT_SPACE, &so->flags);
		if (sk_stream_memory_free(sk) && !vm_wait)
			break;
		set_bit(SOCKET_WRITER_BLOCKED, &so->flags);
		sk->writers_waiting++;
		sk_wait_event(sk, &current_timeo, [sk, vm_wait] {
			return sk->pending_error || (sk->shutdown & SEND_SHUTDOWN) || (sk_stream_memory_free(sk) && !vm_wait);
		});
		sk->writers_waiting--;
		if (vm_wait) {
			vm_wait -= current_timeo;
			current_timeo = *timeo;
			if (current_timeo != MAX_SCHEDULE_TIMEOUT && (current_timeo -= vm_wait) < 0)
				current_timeo = 0;
			vm_wait = 0;
		}
		*timeo = current_timeo;
	}
	finish_wait(sk_sleep(sk), &wait);
	return err;
}

void sk_stream_wait_close(sock *sk, long timeout)
{
	if (!timeout)
		return;
	waitqueue_entry wait;
	init_wait_entry(&wait, 0);
	do {
		prepare_to_wait(sk_sleep(sk), &wait, TASK_INTERRUPTIBLE);
		if (sk_wait_event(sk, &timeout, [sk] { return !sk_stream_closing(sk); }))
			break;
	} while (!signal_pending(get_current()) && timeout);
	finish_wait(sk_sleep(sk), &wait);
}

void sk_stream_kill_queues(sock *sk)
{
	skb_queue_purge(&sk->receive_queue);
	skb_queue_purge(&sk->error_queue);
	sk_mem_reclaim(sk);
}

int sk_stream_error(sock *sk, int flags, int err)
{
	if (err == -EPIPE) {
		int pending = sock_error(sk);
		if (pending)
			err = pending;
	}
	if (err == -EPIPE && !(flags & MSG_NOSIGNAL))
		send_sig(SIGPIPE, get_current(), 0);
	return err;
}

}  // namespace quarn
