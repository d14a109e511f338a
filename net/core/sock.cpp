// The sock core: allocation, cloning and freeing of socks, the ownership
// lock with its backlog, memory accounting in quanta against the
// protocol's limits, receive queueing, send buffers and option memory,
// the default callbacks, the cached route, per-sock timers, time stamps,
// protocol registration and the stubs of operations a family lacks.
//
// Locking: the sock's spin lock is bottom-half masking (one processor, no
// preemption). held and the backlog change only with bottom halves
// masked; the charges are atomic because softirqs, timers and tasks all
// move them.
#include "atomic_rmw.h"
#include "net/sock.h"

#include "bitops.h"
#include "capability.h"
#include "cred.h"
#include "errno.h"
#include "init.h"
#include "interrupt.h"
#include "irqflags.h"
#include "ktime.h"
#include "module.h"
#include "mutex.h"
#include "net/dst.h"
#include "net/netdevice.h"
#include "net/scm.h"
#include "net/socket.h"
#include "net_namespace.h"
#include "page.h"
#include "pagevec.h"
#include "pid.h"
#include "poll.h"
#include "printk.h"
#include "sched.h"
#include "slab.h"
#include "string.h"
#include "task.h"
#include "timekeeping.h"
#include "vfs.h"
#include "vsprintf.h"
#include "wait.h"

namespace quarn {

// The limits the sock core applies, net.core's settings.
int sysctl_wmem_max = 155648;
int sysctl_rmem_max = 155648;
int sysctl_wmem_default = 155648;
int sysctl_rmem_default = 155648;
int sysctl_optmem_max = 10240;
unsigned int sysctl_net_busy_read;
// Busy polling in poll and select, in microseconds (0: none).
unsigned int busy_poll;

namespace {

constexpr unsigned int PROTO_INUSE_NR = 64;

DEFINE_MUTEX(proto_list_mutex);
list_link proto_list = LIST_HEAD_INIT(proto_list);
int proto_inuse_counters[PROTO_INUSE_NR];
u64 proto_inuse_map;

// Socks that may use the emergency reserves.
atomic_t memalloc_socks;

constexpr s64 STAMP_NEVER = -1000000000LL;

waitqueue_head *sk_sleep(sock *sk) { return &sk->wq->wait; }
bool wq_has_sleeper(const socket_wait_queue *wq) { return wq && waitqueue_active(&wq->wait); }

void sk_set_socket(sock *sk, socket *so)
{
	sk->tx_queue_hint = -1;
	sk->owner_socket = so;
}

// Zeroing of a slab sock that keeps the forward pointer of hash_link:
// lookups without locks may still walk through a freed and reused sock.
void sk_prot_clear_nulls(sock *sk, int size)
{
	char *p = reinterpret_cast<char *>(sk);
	size_t keep = offsetof(sock, hash_link);
	memset(p, 0, keep);
	size_t after = keep + sizeof(sk->hash_link.next);
	memset(p + after, 0, static_cast<size_t>(size) - after);
}

sock *sk_prot_allocate(proto *prot, gfp_t gfp)
{
	sock *sk;
	kmem_cache *slab = prot->slab;
	if (slab) {
		sk = static_cast<sock *>(kmem_cache_alloc(slab, gfp & ~__GFP_ZERO));
		if (!sk)
			return nullptr;
		if (prot->clear_sk)
			prot->clear_sk(sk, static_cast<int>(prot->object_size));
		else
			sk_prot_clear_nulls(sk, static_cast<int>(prot->object_size));
	} else {
		sk = static_cast<sock *>(kmalloc(prot->object_size, gfp | __GFP_ZERO));
		if (!sk)
			return nullptr;
	}
	if (!try_module_get(prot->owner)) {
		if (slab)
			kmem_cache_free(slab, sk);
		else
			kfree(sk);
		return nullptr;
	}
	sk->tx_queue_hint = -1;
	return sk;
}

void sk_prot_free(proto *prot, sock *sk)
{
	module *owner = prot->owner;
	if (prot->slab)
		kmem_cache_free(prot->slab, sk);
	else
		kfree(sk);
	module_put(owner);
}

void sock_lock_init(sock *sk)
{
	sk->sk_lock.held = 0;
	__init_waitqueue_head(&sk->sk_lock.wq, "&sk->sk_lock.wq", nullptr);
}

bool sock_had_timestamp_user(const sock *sk)
{
	return sock_flag(sk, SOCK_TIMESTAMP) || sock_flag(sk, SOCK_SW_RX_STAMPING);
}

// The last charge is gone: the sock's memory goes back, the page fragment's
// page with it, whatever family filled it.
void sk_free_final(sock *sk)
{
	sk_page_frag_release(sk);
	if (sk->on_destroy)
		sk->on_destroy(sk);
	socket_filter *filter = __atomic_load_n(&sk->filter, __ATOMIC_RELAXED);
	if (filter) {
		socket_filter_uncharge(sk, filter);
		sk->filter = nullptr;
	}
	if (sock_had_timestamp_user(sk)) {
		sock_reset_flag(sk, SOCK_TIMESTAMP);
		sock_reset_flag(sk, SOCK_SW_RX_STAMPING);
		net_disable_timestamp();
	}
	if (sk->peer_creds)
		put_cred(sk->peer_creds);
	put_pid(sk->peer_pid);
	sk_prot_free(sk->alloc_proto, sk);
}

void sock_default_destruct(sock *sk) { kfree(sk->proto_private); }

void sock_default_state_change(sock *sk)
{
	rcu_read_lock();
	socket_wait_queue *wq = __atomic_load_n(&sk->wq, __ATOMIC_RELAXED);
	if (wq_has_sleeper(wq))
		wake_up_interruptible_all(&wq->wait);
	rcu_read_unlock();
}

// The wake-ups of new data, out of line: a stream's reader that takes the
// data itself has neither a sleeper nor asynchronous notice to serve, and
// the registers of the inline wake were saved for every segment.
[[gnu::noinline]] void readable_wake(sock *sk, socket_wait_queue *wq)
{
	if (wq_has_sleeper(wq))
		wake_up_interruptible_sync_poll(&wq->wait, POLLIN | POLLPRI | POLLRDNORM | POLLRDBAND);
	sk_wake_async(sk, SOCK_WAKE_WAITD, POLL_IN);
}

void sock_default_readable(sock *sk)
{
	rcu_read_lock();
	socket_wait_queue *wq = __atomic_load_n(&sk->wq, __ATOMIC_RELAXED);
	if (wq_has_sleeper(wq) || sock_flag(sk, SOCK_ASYNC_NOTIFY))
		readable_wake(sk, wq);
	rcu_read_unlock();
}

void sock_default_write_space(sock *sk)
{
	rcu_read_lock();
	// Only once half the send room is free again: waking a writer for
	// less would have it sleep again at once.
	if ((atomic_read(&sk->snd_charged) << 1) <= sk->snd_limit) {
		socket_wait_queue *wq = __atomic_load_n(&sk->wq, __ATOMIC_RELAXED);
		if (wq_has_sleeper(wq))
			wake_up_interruptible_sync_poll(&wq->wait, POLLOUT | POLLWRNORM | POLLWRBAND);
		if (sock_writeable(sk))
			sk_wake_async(sk, SOCK_WAKE_SPACE, POLL_OUT);
	}
	rcu_read_unlock();
}

void sock_default_error_report(sock *sk)
{
	rcu_read_lock();
	socket_wait_queue *wq = __atomic_load_n(&sk->wq, __ATOMIC_RELAXED);
	if (wq_has_sleeper(wq))
		wake_up_interruptible_poll(&wq->wait, POLLERR);
	sk_wake_async(sk, SOCK_WAKE_IO, POLL_ERR);
	rcu_read_unlock();
}

}  // namespace

// A stream sock that was refused memory gives up half its send queue as
// limit (never below the minimum), unless the user set the limit.
void sk_stream_moderate_sndbuf(sock *sk)
{
	if (sk->user_set & SOCK_SNDBUF_LOCK)
		return;
	int limit = sk->snd_limit < (sk->write_queued >> 1) ? sk->snd_limit : (sk->write_queued >> 1);
	sk->snd_limit = limit > SOCK_MIN_SNDBUF ? limit : SOCK_MIN_SNDBUF;
}

void sk_enter_memory_pressure(sock *sk)
{
	if (sk->cur_proto->enter_memory_pressure)
		sk->cur_proto->enter_memory_pressure(sk);
}

namespace {

void sk_leave_memory_pressure(sock *sk)
{
	int *flag = sk->cur_proto->pressure_flag;
	if (flag && *flag)
		*flag = 0;
}

// The waits of the lock and the backlog run are out of line: inlined,
// their register saves fell on every lock and release (20 of the 45
// instructions of an uncontended lock_sock).
[[gnu::noinline]] void __lock_sock(sock *sk)
{
	waitqueue_entry wait;
	init_wait_entry(&wait, 0);
	for (;;) {
		prepare_to_wait_exclusive(&sk->sk_lock.wq, &wait, TASK_UNINTERRUPTIBLE);
		local_bh_enable();
		schedule();
		local_bh_disable();
		if (!sk->sk_lock.held)
			break;
	}
	finish_wait(&sk->sk_lock.wq, &wait);
}

// Hands every backlogged buffer to the sock; called and returns with
// bottom halves masked. Buffers that come meanwhile keep counting against
// the limit until the backlog is found empty.
[[gnu::noinline]] void __release_sock(sock *sk)
{
	skbuff *skb = sk->backlog.head;
	do {
		sk->backlog.head = sk->backlog.tail = nullptr;
		do {
			skbuff *next = skb->next;
			skb->next = nullptr;
			sk_backlog_rcv(sk, skb);
			__cond_resched_softirq();
			skb = next;
		} while (skb);
	} while ((skb = sk->backlog.head) != nullptr);
	sk->backlog.len = 0;
}

long sock_wait_for_wmem(sock *sk, long timeo)
{
	waitqueue_entry wait;
	init_wait_entry(&wait, 0);
	clear_bit(SOCKET_ASYNC_WANT_SPACE, &sk->owner_socket->flags);
	for (;;) {
		if (!timeo)
			break;
		if (signal_pending(get_current()))
			break;
		set_bit(SOCKET_WRITER_BLOCKED, &sk->owner_socket->flags);
		prepare_to_wait(sk_sleep(sk), &wait, TASK_INTERRUPTIBLE);
		if (atomic_read(&sk->snd_charged) < sk->snd_limit)
			break;
		if (sk->shutdown & SEND_SHUTDOWN)
			break;
		if (sk->pending_error)
			break;
		timeo = schedule_timeout(timeo);
	}
	finish_wait(sk_sleep(sk), &wait);
	return timeo;
}

}  // namespace

// Appends to the backlog (spin lock held): -ENOBUFS when the queues are
// full, -ENOMEM for a reserve buffer on a sock that may not hold one.
int sk_add_backlog(sock *sk, skbuff *skb, unsigned int limit)
{
	if (sk_rcvqueues_full(sk, limit))
		return -ENOBUFS;
	if (skb->from_reserve && !sock_flag(sk, SOCK_MEMALLOC))
		return -ENOMEM;
	skb_dst_force(skb);
	if (!sk->backlog.tail)
		sk->backlog.head = skb;
	else
		sk->backlog.tail->next = skb;
	sk->backlog.tail = skb;
	skb->next = nullptr;
	sk->backlog.len += static_cast<int>(skb->true_size);
	return 0;
}

net *sock_net(const sock *) { return &init_net; }

bool sk_memalloc_socks() { return atomic_read(&memalloc_socks) > 0; }

// ---- Allocation and life ------------------------------------------------------------------------

sock *sk_alloc(net *, int family, gfp_t gfp, proto *prot)
{
	sock *sk = sk_prot_allocate(prot, gfp | __GFP_ZERO);
	if (!sk)
		return nullptr;
	sk->family = static_cast<u16>(family);
	sk->cur_proto = prot;
	sk->alloc_proto = prot;
	sock_lock_init(sk);
	atomic_set(&sk->snd_charged, 1);
	return sk;
}

void sock_init_data(socket *so, sock *sk)
{
	skb_queue_head_init(&sk->receive_queue);
	skb_queue_head_init(&sk->write_queue);
	skb_queue_head_init(&sk->error_queue);
	sk->unsent_head = nullptr;
	init_timer(&sk->timer);
	sk->alloc_flags = GFP_KERNEL;
	sk->rcv_limit = sysctl_rmem_default;
	sk->snd_limit = sysctl_wmem_default;
	sk->state = TCP_CLOSE;
	sk_set_socket(sk, so);
	sock_set_flag(sk, SOCK_ZAP_MARK);
	if (so) {
		sk->type = static_cast<u16>(so->type);
		sk->wq = so->wq;
		so->sk = sk;
	} else {
		sk->wq = nullptr;
	}
	sk->on_state_change = sock_default_state_change;
	sk->on_data_ready = sock_default_readable;
	sk->on_write_space = sock_default_write_space;
	sk->on_error_report = sock_default_error_report;
	sk->on_destroy = sock_default_destruct;
	sk->frag.pg = nullptr;
	sk->frag.offset = 0;
	sk->peek_offset = -1;
	sk->peer_pid = nullptr;
	sk->peer_creds = nullptr;
	sk->writers_waiting = 0;
	sk->rcv_lowat = 1;
	sk->rcv_timeout = MAX_SCHEDULE_TIMEOUT;
	sk->snd_timeout = MAX_SCHEDULE_TIMEOUT;
	sk->last_stamp = STAMP_NEVER;
	sk->rx_context_id = 0;
	sk->busy_poll_usec = sysctl_net_busy_read;
	sk->pace_rate = ~0u;
	sk->pace_rate_max = ~0u;
	atomic_set(&sk->ref_count, 1);
	atomic_set(&sk->drops, 0);
}

void sk_free(sock *sk)
{
	// The sock's own hold on its send charge: the memory stays while a
	// sent buffer still charges it, and that buffer's release frees it.
	if (atomic_dec_and_test(&sk->snd_charged))
		sk_free_final(sk);
}

void sock_efree(skbuff *skb) { sock_put(skb->owner_sock); }

void sk_prot_clear_portaddr_nulls(sock *sk, int size)
{
	char *p = reinterpret_cast<char *>(sk);
	size_t bind_next = offsetof(sock, bind_link);
	memset(p, 0, bind_next);
	size_t after_bind = bind_next + sizeof(sk->bind_link.next);
	size_t hash_next = offsetof(sock, hash_link);
	memset(p + after_bind, 0, hash_next - after_bind);
	size_t after_hash = hash_next + sizeof(sk->hash_link.next);
	memset(p + after_hash, 0, static_cast<size_t>(size) - after_hash);
}

sock *sk_clone_lock(const sock *sk, gfp_t gfp)
{
	proto *prot = sk->cur_proto;
	sock *newsk = sk_prot_allocate(prot, gfp);
	if (!newsk)
		return nullptr;
	// Everything but the lookup link, the queue hint and the count.
	const char *from = reinterpret_cast<const char *>(sk);
	char *to = reinterpret_cast<char *>(newsk);
	memcpy(to, from, offsetof(sock, hash_link));
	size_t after = offsetof(sock, ref_count) + sizeof(atomic_t);
	memcpy(to + after, from + after, prot->object_size - after);
	newsk->hash_link.pprev = nullptr;
	sock_lock_init(newsk);
	atomic_set(&newsk->snd_charged, 1);
	skb_queue_head_init(&newsk->receive_queue);
	skb_queue_head_init(&newsk->write_queue);
	skb_queue_head_init(&newsk->error_queue);
	atomic_set(&newsk->backlog.rcv_charged, 0);
	newsk->backlog.len = 0;
	newsk->backlog.head = newsk->backlog.tail = nullptr;
	atomic_set(&newsk->opt_charged, 0);
	newsk->write_queued = 0;
	newsk->quanta_reserve = 0;
	newsk->route_cache = nullptr;
	newsk->rx_route = nullptr;
	newsk->unsent_head = nullptr;
	newsk->user_set = sk->user_set & ~SOCK_BINDPORT_LOCK;
	sock_reset_flag(newsk, SOCK_DONE);
	// What the parent holds by reference is not the child's: a timer that
	// is not armed, no page fragment or private block, counted peers.
	init_timer(&newsk->timer);
	newsk->timer.function = sk->timer.function;
	newsk->timer.data = sk->timer.data;
	newsk->frag.pg = nullptr;
	newsk->frag.offset = 0;
	newsk->proto_private = nullptr;
	if (newsk->peer_pid)
		get_pid(newsk->peer_pid);
	if (newsk->peer_creds)
		get_cred(newsk->peer_creds);
	socket_filter *filter = newsk->filter;
	if (filter && !socket_filter_charge(newsk, filter)) {
		// The child never became a sock: only its memory goes. Its
		// copied time-stamp flags were never counted as a user.
		newsk->filter = nullptr;
		newsk->on_destroy = nullptr;
		sock_reset_flag(newsk, SOCK_TIMESTAMP);
		sock_reset_flag(newsk, SOCK_SW_RX_STAMPING);
		sk_free_final(newsk);
		return nullptr;
	}
	newsk->pending_error = 0;
	newsk->priority = 0;
	newsk->last_rx_cpu = 0;
	newsk->cookie = 0;
	atomic_set(&newsk->ref_count, 2);
	sk_set_socket(newsk, nullptr);
	newsk->wq = nullptr;
	if (prot->sock_count) {
		unsigned long flags = arch_local_irq_save();
		(*prot->sock_count)++;
		arch_local_irq_restore(flags);
	}
	if (sock_had_timestamp_user(newsk))
		net_enable_timestamp();
	return newsk;
}

void sock_orphan(sock *sk)
{
	local_bh_disable();
	sock_set_flag(sk, SOCK_DEAD);
	sk_set_socket(sk, nullptr);
	sk->wq = nullptr;
	local_bh_enable();
}

void sock_graft(sock *sk, socket *parent)
{
	local_bh_disable();
	sk->wq = parent->wq;
	parent->sk = sk;
	sk_set_socket(sk, parent);
	local_bh_enable();
}

void sk_common_release(sock *sk)
{
	if (sk->cur_proto->destroy)
		sk->cur_proto->destroy(sk);
	if (sk->cur_proto->unhash)
		sk->cur_proto->unhash(sk);
	sock_orphan(sk);
	sk_page_frag_release(sk);
	sock_put(sk);
}

void sk_release_kernel(sock *sk)
{
	if (!sk || !sk->owner_socket)
		return;
	sock_hold(sk);
	sock_release(sk->owner_socket);
	sock_put(sk);
}

// ---- Ownership and receive ----------------------------------------------------------------------

[[gnu::always_inline]] void lock_sock_bh_masked(sock *sk)
{
	local_bh_disable();
	if (sk->sk_lock.held)
		__lock_sock(sk);
	sk->sk_lock.held = 1;
}

void lock_sock_nested(sock *sk, int)
{
	lock_sock_bh_masked(sk);
	local_bh_enable();
}

[[gnu::always_inline]] void release_sock_bh_masked(sock *sk)
{
	if (sk->backlog.tail)
		__release_sock(sk);
	if (sk->cur_proto->release_cb)
		sk->cur_proto->release_cb(sk);
	sk->sk_lock.held = 0;
	if (waitqueue_active(&sk->sk_lock.wq))
		wake_up(&sk->sk_lock.wq);
	local_bh_enable();
}

[[gnu::always_inline]] void release_sock_inline(sock *sk)
{
	local_bh_disable();
	release_sock_bh_masked(sk);
}

void release_sock(sock *sk) { release_sock_inline(sk); }

bool lock_sock_fast(sock *sk)
{
	local_bh_disable();
	if (!sk->sk_lock.held)
		return false;
	__lock_sock(sk);
	sk->sk_lock.held = 1;
	local_bh_enable();
	return true;
}

void unlock_sock_fast(sock *sk, bool slow)
{
	if (slow)
		release_sock(sk);
	else
		local_bh_enable();
}

bool sock_owned_by_user(const sock *sk) { return sk->sk_lock.held != 0; }

int __sk_backlog_rcv(sock *sk, skbuff *skb)
{
	task_struct *task = get_current();
	u32 old = task->flags & PF_MEMALLOC;
	task->flags |= PF_MEMALLOC;
	int ret = sk->backlog_handler(sk, skb);
	task->flags = (task->flags & ~PF_MEMALLOC) | old;
	return ret;
}

int sk_backlog_rcv(sock *sk, skbuff *skb)
{
	if (sk_memalloc_socks() && skb->from_reserve)
		return __sk_backlog_rcv(sk, skb);
	return sk->backlog_handler(sk, skb);
}

int sk_receive_skb(sock *sk, skbuff *skb, int)
{
	int rc = 0;
	if (sk_filter(sk, skb))
		goto discard_and_relse;
	skb->dev = nullptr;
	if (sk_rcvqueues_full(sk, static_cast<unsigned int>(sk->rcv_limit))) {
		atomic_inc(&sk->drops);
		goto discard_and_relse;
	}
	local_bh_disable();
	if (!sock_owned_by_user(sk)) {
		rc = sk_backlog_rcv(sk, skb);
	} else if (sk_add_backlog(sk, skb, static_cast<unsigned int>(sk->rcv_limit))) {
		local_bh_enable();
		atomic_inc(&sk->drops);
		goto discard_and_relse;
	}
	local_bh_enable();
	sock_put(sk);
	return rc;

discard_and_relse:
	kfree_skb(skb);
	sock_put(sk);
	return rc;
}

int sock_queue_rcv_skb(sock *sk, skbuff *skb)
{
	if (atomic_read(&sk->backlog.rcv_charged) >= sk->rcv_limit) {
		atomic_inc(&sk->drops);
		return -ENOMEM;
	}
	int err = sk_filter(sk, skb);
	if (err)
		return err;
	if (!sk_rmem_schedule(sk, skb, static_cast<int>(skb->true_size))) {
		atomic_inc(&sk->drops);
		return -ENOBUFS;
	}
	skb->dev = nullptr;
	skb_set_owner_r(skb, sk);
	skb_dst_force(skb);
	unsigned long flags = arch_local_irq_save();
	skb_drop_count(skb) = static_cast<u32>(atomic_read(&sk->drops));
	__skb_queue_tail(&sk->receive_queue, skb);
	arch_local_irq_restore(flags);
	if (!sock_flag(sk, SOCK_DEAD))
		sk->on_data_ready(sk);
	return 0;
}

namespace {

// Inline in its callers (TCP's receive and splice): a reader that finds
// nothing waits here once per read, and the call's frame saved seven
// registers that the caller holds anyway. entered_masked: the caller
// holds bottom halves masked already and the release ends that section
// instead of one of its own.
//
// The entry's address is taken where the wait begins: in a caller's loop
// it was worked out before the loop and kept in a stack slot, three
// instructions of every call for a wait the loop runs once.
//
// The caller has looked at every buffer queued and found nothing it can
// take; it sleeps unless the release of ownership (the backlog's
// processing) queued another. The test is not for an empty queue: a peek
// leaves the buffers it has seen queued, and a reader that waits for more
// than they hold would find the queue not empty at every pass and never
// sleep. A wake without new data returns to a caller that looks, finds
// nothing and sleeps again.
[[gnu::always_inline]] inline int sk_wait_data_steps(sock *sk, long *timeo, bool entered_masked)
{
	waitqueue_entry wait;
	waitqueue_entry *entry = &wait;
	__asm__("" : "+r"(entry));
	init_wait_entry(entry, 0);
	prepare_to_wait(sk_sleep(sk), entry, TASK_INTERRUPTIBLE);
	set_bit(SOCKET_ASYNC_WANT_DATA, &sk->owner_socket->flags);
	// The queue's last buffer the caller has seen (the queue itself when
	// it is empty).
	const skbuff *seen = sk->receive_queue.prev;
	if (entered_masked)
		release_sock_bh_masked(sk);
	else
		release_sock(sk);
	if (sk->receive_queue.prev == seen)
		*timeo = schedule_timeout(*timeo);
	lock_sock_bh_masked(sk);
	int rc = !skb_queue_empty(&sk->receive_queue);
	clear_bit(SOCKET_ASYNC_WANT_DATA, &sk->owner_socket->flags);
	finish_wait(sk_sleep(sk), entry);
	return rc;
}

}  // namespace

[[gnu::always_inline]] int sk_wait_data_bh_masked(sock *sk, long *timeo)
{
	return sk_wait_data_steps(sk, timeo, false);
}

[[gnu::always_inline]] int sk_wait_data_masked_through(sock *sk, long *timeo)
{
	return sk_wait_data_steps(sk, timeo, true);
}

[[gnu::always_inline]] int sk_wait_data(sock *sk, long *timeo)
{
	int rc = sk_wait_data_bh_masked(sk, timeo);
	local_bh_enable();
	return rc;
}

int sock_recv_errqueue(sock *sk, kernel_msghdr *msg, int len, int level, int type)
{
	skbuff *skb = sock_dequeue_err_skb(sk);
	if (!skb)
		return -EAGAIN;
	int copied = static_cast<int>(skb->len);
	if (copied > len) {
		msg->flags |= MSG_TRUNC;
		copied = len;
	}
	int err = skb_copy_datagram_iter(skb, 0, &msg->iter, copied);
	if (!err) {
		sock_recv_timestamp(msg, sk, skb);
		sock_exterr_skb *serr = SKB_EXT_ERR(skb);
		put_cmsg(msg, level, type, sizeof(serr->ee), &serr->ee);
		msg->flags |= MSG_ERRQUEUE;
		err = copied;
	}
	kfree_skb(skb);
	return err;
}

// ---- Memory accounting ---------------------------------------------------------------------------

int __sk_mem_schedule(sock *sk, int size, int kind)
{
	proto *prot = sk->cur_proto;
	int amt = sk_mem_pages(size);
	sk->quanta_reserve += amt * SK_MEM_QUANTUM;
	long allocated = atomic_add_return(amt, prot->quanta_in_use);

	// Under the low mark: no pressure at all.
	if (allocated <= prot->mem_limits[0]) {
		sk_leave_memory_pressure(sk);
		return 1;
	}
	if (allocated > prot->mem_limits[1])
		sk_enter_memory_pressure(sk);
	if (allocated <= prot->mem_limits[2]) {
		// Under pressure a sock still gets its minimum buffers.
		if (kind == SK_MEM_RECV) {
			if (prot->rcv_limits && atomic_read(&sk->backlog.rcv_charged) < prot->rcv_limits[0])
				return 1;
		} else if (prot->snd_limits) {
			int in_use = sk->type == SOCK_STREAM ? sk->write_queued : atomic_read(&sk->snd_charged);
			if (in_use < prot->snd_limits[0])
				return 1;
		}
		if (prot->pressure_flag) {
			if (!*prot->pressure_flag)
				return 1;
			// Its fair share of what is left.
			long socks = static_cast<long>(static_cast<u32>(prot->sock_count ? *prot->sock_count : 0));
			int used = sk->write_queued + atomic_read(&sk->backlog.rcv_charged) + sk->quanta_reserve;
			if (prot->mem_limits[2] > socks * sk_mem_pages(used))
				return 1;
		}
	}
	if (kind == SK_MEM_SEND && sk->type == SOCK_STREAM) {
		sk_stream_moderate_sndbuf(sk);
		// A sock already over its limit is let through: refusing it
		// could leave it waiting for room that only its own queue holds.
		if (sk->write_queued + size >= sk->snd_limit)
			return 1;
	}
	sk->quanta_reserve -= amt * SK_MEM_QUANTUM;
	atomic_sub(amt, prot->quanta_in_use);
	return 0;
}

void __sk_mem_reclaim(sock *sk)
{
	proto *prot = sk->cur_proto;
	atomic_sub(sk->quanta_reserve >> SK_MEM_QUANTUM_SHIFT, prot->quanta_in_use);
	sk->quanta_reserve &= SK_MEM_QUANTUM - 1;
	if (prot->pressure_flag && *prot->pressure_flag && atomic_read(prot->quanta_in_use) < prot->mem_limits[0])
		*prot->pressure_flag = 0;
}

void sock_wfree(skbuff *skb)
{
	sock *sk = skb->owner_sock;
	int len = static_cast<int>(skb->true_size);
	if (!sock_flag(sk, SOCK_NO_WRITE_SPACE_CALL)) {
		// Keep one byte charged while the writers are told, so that the
		// sock cannot go away under the callback.
		atomic_sub(len - 1, &sk->snd_charged);
		sk->on_write_space(sk);
		len = 1;
	}
	if (atomic_sub_return(len, &sk->snd_charged) == 0)
		sk_free_final(sk);
}

void sock_rfree(skbuff *skb)
{
	sock *sk = skb->owner_sock;
	int len = static_cast<int>(skb->true_size);
	atomic_sub(len, &sk->backlog.rcv_charged);
	sk_mem_uncharge(sk, len);
}

void skb_orphan_partial(skbuff *skb)
{
	if (skb->destructor == sock_wfree) {
		atomic_sub(static_cast<int>(skb->true_size) - 1, &skb->owner_sock->snd_charged);
		skb->true_size = 1;
	} else {
		skb_orphan(skb);
	}
}

// ---- Send buffers and option memory -------------------------------------------------------------

skbuff *sock_wmalloc(sock *sk, unsigned long size, int force, gfp_t gfp)
{
	if (force || atomic_read(&sk->snd_charged) < sk->snd_limit) {
		skbuff *skb = alloc_skb(static_cast<unsigned int>(size), gfp);
		if (skb) {
			skb_set_owner_w(skb, sk);
			return skb;
		}
	}
	return nullptr;
}

skbuff *sock_alloc_send_pskb(sock *sk, unsigned long header_len, unsigned long data_len, int noblock,
			     int *errcode, int max_page_order)
{
	long timeo = sock_sndtimeo(sk, noblock);
	int err;
	for (;;) {
		err = sock_error(sk);
		if (err)
			goto failure;
		err = -EPIPE;
		if (sk->shutdown & SEND_SHUTDOWN)
			goto failure;
		if (sk_wmem_alloc_get(sk) < sk->snd_limit)
			break;
		if (sk->owner_socket) {
			set_bit(SOCKET_ASYNC_WANT_SPACE, &sk->owner_socket->flags);
			set_bit(SOCKET_WRITER_BLOCKED, &sk->owner_socket->flags);
		}
		err = -EAGAIN;
		if (!timeo || !sk->owner_socket)
			goto failure;
		if (signal_pending(get_current())) {
			err = sock_intr_errno(timeo);
			goto failure;
		}
		timeo = sock_wait_for_wmem(sk, timeo);
	}
	{
		skbuff *skb = alloc_skb_with_frags(header_len, data_len, max_page_order, errcode, sk->alloc_flags);
		if (skb)
			skb_set_owner_w(skb, sk);
		return skb;
	}
failure:
	*errcode = err;
	return nullptr;
}

skbuff *sock_alloc_send_skb(sock *sk, unsigned long size, int noblock, int *errcode)
{
	return sock_alloc_send_pskb(sk, size, 0, noblock, errcode, 0);
}

void *sock_kmalloc(sock *sk, int size, gfp_t gfp)
{
	// The sum must stay below the limit: one buffer of exactly the limit
	// never fits.
	if (static_cast<unsigned int>(size) <= static_cast<unsigned int>(sysctl_optmem_max) &&
	    atomic_read(&sk->opt_charged) + size < sysctl_optmem_max) {
		atomic_add(size, &sk->opt_charged);
		void *mem = kmalloc(static_cast<size_t>(size), gfp);
		if (mem)
			return mem;
		atomic_sub(size, &sk->opt_charged);
	}
	return nullptr;
}

void sock_kfree_s(sock *sk, void *mem, int size)
{
	if (!mem)
		return;
	kfree(mem);
	atomic_sub(size, &sk->opt_charged);
}

void sock_kzfree_s(sock *sk, void *mem, int size)
{
	if (!mem)
		return;
	kzfree(mem);
	atomic_sub(size, &sk->opt_charged);
}

bool skb_page_frag_refill(unsigned int size, page_frag *pfrag, gfp_t gfp)
{
	if (pfrag->pg) {
		if (__atomic_load_n(&pfrag->pg->_count, __ATOMIC_RELAXED) == 1) {
			pfrag->offset = 0;
			return true;
		}
		if (pfrag->offset + size <= pfrag->size)
			return true;
		put_page(pfrag->pg);
	}
	pfrag->offset = 0;
	// A 32 KiB run when one is at hand without effort, else one page.
	pfrag->pg = alloc_pages((gfp & ~GFP_MAY_SLEEP) | GFP_COMPOUND | GFP_NO_WARN | GFP_NO_RETRY, 3);
	if (pfrag->pg) {
		pfrag->size = 32768;
		return true;
	}
	pfrag->pg = alloc_page(gfp);
	if (pfrag->pg) {
		pfrag->size = PAGE_SIZE;
		return true;
	}
	return false;
}

// The task's fragment when the sock's allocations may sleep (the sender
// is a task, which keeps one run for all its sockets and gives it back when
// it exits), else the sock's own (a sender in softirq context).
page_frag *sk_page_frag(sock *sk)
{
	if (sk->alloc_flags & GFP_MAY_SLEEP)
		return &get_current()->task_frag;
	return &sk->frag;
}

// The page fragment's own reference on its page (the buffers that carry
// pieces of it hold theirs).
void sk_page_frag_release(sock *sk)
{
	if (sk->frag.pg) {
		put_page(sk->frag.pg);
		sk->frag.pg = nullptr;
	}
}

bool sk_page_frag_refill(sock *sk, page_frag *pfrag)
{
	if (skb_page_frag_refill(32, pfrag, sk->alloc_flags))
		return true;
	sk_enter_memory_pressure(sk);
	sk_stream_moderate_sndbuf(sk);
	return false;
}

// ---- Routes, timers, identity --------------------------------------------------------------------

void sk_dst_set(sock *sk, dst_cache_entry *dst)
{
	sk->tx_queue_hint = -1;
	dst_release(rmw_exchange(&sk->route_cache, dst, __ATOMIC_RELAXED));
}

void sk_setup_caps(sock *sk, dst_cache_entry *dst)
{
	sk_dst_set(sk, dst);
	net_device *dev = dst_device(dst);
	u64 features = dev ? dev->features : 0;
	if (features & NETIF_F_GSO)
		features |= NETIF_F_TSO | NETIF_F_UFO | NETIF_F_TSO_ECN | NETIF_F_TSO6;
	features &= ~sk->route_features_off;
	sk->route_features = features;
	u64 kind = static_cast<u64>(static_cast<u32>(sk->seg_kind)) << NETIF_F_GSO_SHIFT;
	if ((features & kind) == kind) {
		if (dst_header_len(dst)) {
			sk->route_features &= ~NETIF_F_GSO_MASK;
		} else {
			sk->route_features |= NETIF_F_SG | NETIF_F_HW_CSUM;
			if (dev) {
				sk->seg_max_size = dev->gso_max_size;
				sk->seg_max_count = dev->gso_max_segs;
			}
		}
	}
}

dst_cache_entry *sk_dst_check(sock *sk, u32 cookie)
{
	rcu_read_lock();
	dst_cache_entry *dst = sk->route_cache;
	if (dst && !dst_hold_safe(dst))
		dst = nullptr;
	rcu_read_unlock();
	if (dst && !dst_check(dst, cookie)) {
		sk_dst_reset(sk);
		dst_release(dst);
		return nullptr;
	}
	return dst;
}

void sk_reset_timer(sock *sk, wheel_timer *timer, unsigned long expires)
{
	// A pending timer holds exactly one reference.
	if (!mod_timer(timer, expires))
		sock_hold(sk);
}

void sk_stop_timer(sock *sk, wheel_timer *timer)
{
	if (del_timer(timer))
		__sock_put(sk);
}

void sk_send_sigurg(sock *sk)
{
	socket *so = sk->owner_socket;
	if (so && so->file && file_owner_send_sigurg(&so->file->owner))
		sk_wake_async(sk, SOCK_WAKE_URG, POLL_PRI);
}

u32 sock_i_uid(sock *sk)
{
	local_bh_disable();
	u32 uid = sk->owner_socket ? SOCK_INODE(sk->owner_socket)->uid : 0;
	local_bh_enable();
	return uid;
}

unsigned long sock_i_ino(sock *sk)
{
	local_bh_disable();
	unsigned long ino = sk->owner_socket ? SOCK_INODE(sk->owner_socket)->ino : 0;
	local_bh_enable();
	return ino;
}

bool sk_ns_capable(const sock *sk, user_namespace *ns, int cap)
{
	return sk->owner_socket && sk->owner_socket->file && file_ns_capable(sk->owner_socket->file, ns, cap) &&
	       ns_capable(ns, cap);
}

bool sk_capable(const sock *sk, int cap) { return sk_ns_capable(sk, &init_user_ns, cap); }

bool sk_net_capable(const sock *sk, int cap) { return sk_ns_capable(sk, sock_net(sk)->owner_userns, cap); }

bool sock_file_opener_capable(const sock *sk, int cap)
{
	return sk->owner_socket && sk->owner_socket->file &&
	       file_ns_capable(sk->owner_socket->file, &init_user_ns, cap);
}

void sk_set_memalloc(sock *sk)
{
	sock_set_flag(sk, SOCK_MEMALLOC);
	sk->alloc_flags |= GFP_USE_RESERVES;
	atomic_inc(&memalloc_socks);
}

void sk_clear_memalloc(sock *sk)
{
	sock_reset_flag(sk, SOCK_MEMALLOC);
	sk->alloc_flags &= ~GFP_USE_RESERVES;
	atomic_dec(&memalloc_socks);
	// It may have taken reserves: give back what is not charged.
	sk_mem_reclaim(sk);
}

bool sk_mc_loop(sock *sk)
{
	if (xmit_recursion)
		return false;
	if (!sk)
		return true;
	if (sk->family == AF_INET)
		return inet_sk_mc_loop(sk);
	return true;
}

void sock_prot_inuse_add(net *, proto *prot, int delta) { proto_inuse_counters[prot->inuse_index] += delta; }

int sock_prot_inuse_get(net *, proto *prot)
{
	int n = proto_inuse_counters[prot->inuse_index];
	return n >= 0 ? n : 0;
}

// ---- Protocol registration ---------------------------------------------------------------------

namespace {

void request_ops_cleanup(request_sock_ops *rsk)
{
	if (!rsk)
		return;
	kfree(rsk->slab_name);
	rsk->slab_name = nullptr;
	if (rsk->slab) {
		kmem_cache_destroy(rsk->slab);
		rsk->slab = nullptr;
	}
}

// The first free index; the last one is never taken and is shared once
// every other is.
void assign_proto_inuse_index(proto *prot)
{
	unsigned int idx = 0;
	while (idx < PROTO_INUSE_NR - 1 && (proto_inuse_map >> idx) & 1)
		idx++;
	prot->inuse_index = idx;
	if (idx == PROTO_INUSE_NR - 1) {
		pr_err("sock: PROTO_INUSE_NR exhausted\n");
		return;
	}
	proto_inuse_map |= 1ull << idx;
}

void release_proto_inuse_index(proto *prot)
{
	if (prot->inuse_index != PROTO_INUSE_NR - 1)
		proto_inuse_map &= ~(1ull << prot->inuse_index);
}

}  // namespace

int proto_register(proto *prot, int alloc_slab)
{
	if (alloc_slab) {
		prot->slab = kmem_cache_create(prot->name, prot->object_size, 0,
					       SLAB_HWCACHE_ALIGN | prot->slab_extra_flags, nullptr);
		if (!prot->slab) {
			pr_crit("sock: %s: Can't create sock SLAB cache!\n", prot->name);
			return -ENOBUFS;
		}
		if (request_sock_ops *rsk = prot->request_ops) {
			rsk->slab_name = kasprintf(GFP_KERNEL, "request_sock_%s", prot->name);
			if (rsk->slab_name)
				rsk->slab = kmem_cache_create(rsk->slab_name, rsk->object_size, 0, 0, nullptr);
			if (!rsk->slab) {
				pr_crit("sock: %s: Can't create request sock SLAB cache!\n", prot->name);
				goto out_free_request;
			}
		}
		if (timewait_sock_ops *tw = prot->timewait_ops) {
			tw->slab_name = kasprintf(GFP_KERNEL, "tw_sock_%s", prot->name);
			if (!tw->slab_name)
				goto out_free_request;
			tw->slab = kmem_cache_create(tw->slab_name, tw->object_size, 0,
						     SLAB_HWCACHE_ALIGN | prot->slab_extra_flags, nullptr);
			if (!tw->slab)
				goto out_free_timewait_name;
		}
	}
	mutex_lock(&proto_list_mutex);
	list_add(&prot->list_link, &proto_list);
	assign_proto_inuse_index(prot);
	mutex_unlock(&proto_list_mutex);
	return 0;

out_free_timewait_name:
	kfree(prot->timewait_ops->slab_name);
	prot->timewait_ops->slab_name = nullptr;
out_free_request:
	request_ops_cleanup(prot->request_ops);
	kmem_cache_destroy(prot->slab);
	prot->slab = nullptr;
	return -ENOBUFS;
}

void proto_unregister(proto *prot)
{
	mutex_lock(&proto_list_mutex);
	release_proto_inuse_index(prot);
	list_del(&prot->list_link);
	mutex_unlock(&proto_list_mutex);
	if (prot->slab) {
		kmem_cache_destroy(prot->slab);
		prot->slab = nullptr;
	}
	request_ops_cleanup(prot->request_ops);
	if (timewait_sock_ops *tw = prot->timewait_ops) {
		if (tw->slab)
			kmem_cache_destroy(tw->slab);
		tw->slab = nullptr;
		kfree(tw->slab_name);
		tw->slab_name = nullptr;
	}
}

int proto_list_init() { return 0; }
subsys_initcall(proto_list_init);

// ---- Time stamps -------------------------------------------------------------------------------

void sock_timestamp_enable(sock *sk, unsigned int flag)
{
	if (sock_flag(sk, flag))
		return;
	bool had_user = sock_had_timestamp_user(sk);
	sock_set_flag(sk, flag);
	if (!had_user)
		net_enable_timestamp();
}

namespace {

// The last stamp for an ioctl query: -ENOENT when nothing was stamped, now
// when the last buffer came unstamped.
int sock_last_stamp(sock *sk, s64 *ns)
{
	if (!sock_flag(sk, SOCK_TIMESTAMP))
		sock_timestamp_enable(sk, SOCK_TIMESTAMP);
	s64 stamp = sk->last_stamp;
	if (stamp == STAMP_NEVER)
		return -ENOENT;
	if (stamp == 0) {
		stamp = ktime_get_real();
		sk->last_stamp = stamp;
	}
	*ns = stamp;
	return 0;
}

}  // namespace

int sock_get_timestamp(sock *sk, user_ptr<void> userstamp)
{
	s64 ns;
	int err = sock_last_stamp(sk, &ns);
	if (err)
		return err;
	timeval tv = ns_to_timeval(ns);
	return copy_to_user(userstamp, &tv, sizeof(tv)) ? -EFAULT : 0;
}

int sock_get_timestampns(sock *sk, user_ptr<void> userstamp)
{
	s64 ns;
	int err = sock_last_stamp(sk, &ns);
	if (err)
		return err;
	timespec ts = ns_to_timespec(ns);
	return copy_to_user(userstamp, &ts, sizeof(ts)) ? -EFAULT : 0;
}

// ---- Stubs and adapters ------------------------------------------------------------------------

int sock_no_bind(socket *, void *, int) { return -EOPNOTSUPP; }
int sock_no_connect(socket *, void *, int, int) { return -EOPNOTSUPP; }
int sock_no_socketpair(socket *, socket *) { return -EOPNOTSUPP; }
int sock_no_accept(socket *, socket *, int) { return -EOPNOTSUPP; }
int sock_no_getname(socket *, void *, int *, int) { return -EOPNOTSUPP; }
unsigned int sock_no_poll(filp *, socket *, poll_wait_table *) { return 0; }
int sock_no_ioctl(socket *, unsigned int, unsigned long) { return -EOPNOTSUPP; }
int sock_no_listen(socket *, int) { return -EOPNOTSUPP; }
int sock_no_shutdown(socket *, int) { return -EOPNOTSUPP; }
int sock_no_setsockopt(socket *, int, int, user_ptr<const void>, unsigned int) { return -EOPNOTSUPP; }
int sock_no_getsockopt(socket *, int, int, user_ptr<void>, user_ptr<int>) { return -EOPNOTSUPP; }
int sock_no_sendmsg(socket *, kernel_msghdr *, size_t) { return -EOPNOTSUPP; }
int sock_no_recvmsg(socket *, kernel_msghdr *, size_t, int) { return -EOPNOTSUPP; }
int sock_no_mmap(filp *, socket *, vm_area_struct *) { return -ENODEV; }

ssize_t sock_no_sendpage(socket *so, page *pg, int offset, size_t size, int flags)
{
	kernel_msghdr msg = {};
	msg.flags = static_cast<unsigned int>(flags);
	kvec iov = {static_cast<char *>(page_address(pg)) + offset, size};
	return kernel_sendmsg(so, &msg, &iov, 1, size);
}

int sock_common_setsockopt(socket *so, int level, int optname, user_ptr<const void> optval, unsigned int optlen)
{
	sock *sk = so->sk;
	if (!sk->cur_proto->setsockopt)
		return -EOPNOTSUPP;
	return sk->cur_proto->setsockopt(sk, level, optname, optval, optlen);
}

int sock_common_getsockopt(socket *so, int level, int optname, user_ptr<void> optval, user_ptr<int> optlen)
{
	sock *sk = so->sk;
	if (!sk->cur_proto->getsockopt)
		return -EOPNOTSUPP;
	return sk->cur_proto->getsockopt(sk, level, optname, optval, optlen);
}

int sock_common_recvmsg(socket *so, kernel_msghdr *msg, size_t size, int flags)
{
	sock *sk = so->sk;
	int addr_len = 0;
	int err = sk->cur_proto->recvmsg(sk, msg, size, flags & MSG_DONTWAIT, flags & ~static_cast<int>(MSG_DONTWAIT),
					  &addr_len);
	if (err >= 0)
		msg->name_len = addr_len;
	return err;
}

}  // namespace quarn
