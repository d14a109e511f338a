// Sending and receiving on local sockets: datagrams and sequenced packets
// queued one buffer per message on the receiver, byte streams cut into
// buffers on the peer and read across them, each buffer carrying the
// sender's credentials and the files it passes.
#include "cred.h"
#include "errno.h"
#include "net/af_unix.h"
#include "pid.h"
#include "poll.h"
#include "preempt.h"
#include "signal.h"
#include "slab.h"
#include "string.h"
#include "task.h"
#include "timekeeping.h"
#include "timer.h"
#include "wait.h"

namespace quarn {

namespace {

constexpr unsigned int UNIX_WRITE_BITS = POLLOUT | POLLWRNORM | POLLWRBAND;
constexpr int UNIX_SKB_FRAGS_SZ = 4096 * 8;
constexpr int UNIX_DGRAM_LINEAR_MAX = 4 * 4096 - 176;
constexpr int UNIX_STREAM_LINEAR_MAX = 4096 - 176;

// The cookie of one send or receive: ids invalid until set.
scm_data unix_cookie()
{
	scm_data scm = {};
	scm.creds.uid = INVALID_UID;
	scm.creds.gid = INVALID_UID;
	return scm;
}

void unix_cookie_release(scm_data *scm)
{
	put_pid(scm->pid);
	scm->pid = nullptr;
	if (scm->files)
		__scm_destroy(scm);
}

int unix_take_control(socket *so, kernel_msghdr *msg, scm_data *scm)
{
	*scm = unix_cookie();
	return msg->control_len ? __scm_send(so, msg, scm) : 0;
}

// Credentials and files into a buffer: the deepest passing depth of the
// Unix sockets it carries (0..4), or an error.
int unix_skb_attach_creds(scm_data *scm, skbuff *skb, bool send_fds)
{
	unix_skb_params *cb = UNIXCB(skb);
	cb->sender = get_pid(scm->pid);
	cb->uid = scm->creds.uid;
	cb->gid = scm->creds.gid;
	cb->files = nullptr;
	cb->consumed = 0;
	skb->destructor = unix_skb_destructor;
	int max_depth = 0;
	if (scm->files && send_fds) {
		bool carries_unix = false;
		for (int i = scm->files->count - 1; i >= 0; i--) {
			sock *s = unix_sock_from_file(scm->files->fp[i]);
			if (s) {
				carries_unix = true;
				if (unix_sk(s)->pass_depth > max_depth)
					max_depth = unix_sk(s)->pass_depth;
			}
		}
		if (max_depth > static_cast<int>(UNIX_MAX_PASS_DEPTH))
			return -ETOOMANYREFS;
		cb->files = scm_fp_dup(scm->files);
		if (!cb->files)
			return -ENOMEM;
		if (carries_unix)
			for (int i = cb->files->count - 1; i >= 0; i--)
				unix_fd_mark_inflight(cb->files->fp[i]);
	}
	return max_depth;
}

// The files of a buffer move into a cookie and stop counting as in flight.
void unix_detach_files(scm_data *scm, skbuff *skb)
{
	unix_skb_params *cb = UNIXCB(skb);
	scm->files = cb->files;
	cb->files = nullptr;
	for (int i = scm->files->count - 1; i >= 0; i--)
		unix_fd_unmark_inflight(scm->files->fp[i]);
}

// Whether a buffer from so to other carries the sender's credentials when
// the message claimed none: either end asks for them, or the peer has no
// socket any more.
[[gnu::always_inline]] inline bool unix_wants_creds(const socket *so, const sock *other)
{
	return test_bit(SOCKET_PASS_CREDENTIALS, &so->flags) || !other->owner_socket ||
	       test_bit(SOCKET_PASS_CREDENTIALS, &other->owner_socket->flags);
}

void unix_skb_stamp_creds(skbuff *skb, const socket *so, const sock *other)
{
	unix_skb_params *cb = UNIXCB(skb);
	if (cb->sender)
		return;
	if (unix_wants_creds(so, other)) {
		const cred_jar *cred = current_cred();
		cb->sender = get_pid(task_tgid(get_current()));
		cb->uid = cred->uid;
		cb->gid = cred->gid;
	}
}

void unix_raise_depth(sock *other, int depth)
{
	if (unix_sk(other)->pass_depth < depth)
		unix_sk(other)->pass_depth = static_cast<u8>(depth);
}

void unix_cookie_from_skb(scm_data *scm, skbuff *skb)
{
	unix_skb_params *cb = UNIXCB(skb);
	scm->pid = get_pid(cb->sender);
	scm->creds.uid = cb->uid;
	scm->creds.gid = cb->gid;
}

// The receive step of the cookie: credentials when asked for, then the files.
void unix_deliver_cookie(socket *so, kernel_msghdr *msg, scm_data *scm)
{
	bool passcred = test_bit(SOCKET_PASS_CREDENTIALS, &so->flags);
	if (!msg->control) {
		if (passcred || scm->files)
			msg->flags |= MSG_CTRUNC;
		unix_cookie_release(scm);
		return;
	}
	if (passcred) {
		ucred creds = {static_cast<u32>(scm->pid ? pid_vnr(scm->pid) : 0), from_kuid_munged(scm->creds.uid),
			       from_kgid_munged(scm->creds.gid)};
		put_cmsg(msg, SOL_SOCKET, SCM_CREDENTIALS, sizeof(creds), &creds);
	}
	put_pid(scm->pid);
	scm->pid = nullptr;
	if (scm->files)
		scm_detach_fds(msg, scm);
}

void unix_copy_sender_name(kernel_msghdr *msg, sock *sk)
{
	unix_addr_record *addr = unix_sk(sk)->address;
	msg->name_len = 0;
	if (addr) {
		msg->name_len = addr->len;
		memcpy(msg->name, &addr->name, static_cast<size_t>(addr->len));
	}
}

// A buffer with room for len bytes, nonlinear bytes of them in page
// fragments, charged to the sender.
skbuff *unix_alloc_send(sock *sk, int len, int nonlinear, bool noblock, int *err)
{
	skbuff *skb = sock_alloc_send_pskb(sk, static_cast<unsigned long>(len - nonlinear),
					   static_cast<unsigned long>(nonlinear), noblock, err, 3);
	if (!skb)
		return nullptr;
	skb_put(skb, static_cast<unsigned int>(len - nonlinear));
	skb->len += static_cast<u32>(nonlinear);
	skb->nonlinear_len = static_cast<u32>(nonlinear);
	return skb;
}

int unix_round_page(int n) { return (n + 4095) & ~4095; }

// The next bytes of the message into a page fragment.
int unix_getfrag_iter(void *from, char *to, int, int len, int, skbuff *)
{
	size_t n = static_cast<size_t>(len);
	return copy_from_iter(to, n, &static_cast<kernel_msghdr *>(from)->iter) == n ? 0 : -EFAULT;
}

}  // namespace

void unix_skb_destructor(skbuff *skb)
{
	scm_data scm = unix_cookie();
	unix_skb_params *cb = UNIXCB(skb);
	scm.pid = cb->sender;
	cb->sender = nullptr;
	if (cb->files)
		unix_detach_files(&scm, skb);
	unix_cookie_release(&scm);
	sock_wfree(skb);
}

int unix_dgram_sendmsg(socket *so, kernel_msghdr *msg, size_t len)
{
	sock *sk = so->sk;
	auto *sunaddr = static_cast<sockaddr_un *>(msg->name);
	sock *other = nullptr;
	int namelen = 0;
	unsigned int hash = 0;
	skbuff *skb = nullptr;
	long timeo;
	int depth;
	scm_data scm;
	unix_gc_wait_idle();
	int err = unix_take_control(so, msg, &scm);
	if (err < 0)
		return err;
	err = -EOPNOTSUPP;
	if (msg->flags & MSG_OOB)
		goto out;
	if (msg->name_len) {
		err = unix_addr_check(sunaddr, msg->name_len, &hash);
		if (err < 0)
			goto out;
		namelen = err;
	} else {
		sunaddr = nullptr;
		err = -ENOTCONN;
		other = unix_peer_get(sk);
		if (!other)
			goto out;
	}
	if (test_bit(SOCKET_PASS_CREDENTIALS, &so->flags) && !unix_sk(sk)->address) {
		err = unix_bind_auto(so);
		if (err)
			goto out;
	}
	err = -EMSGSIZE;
	if (len > static_cast<size_t>(sk->snd_limit - 32))
		goto out;
	{
		int nonlinear = 0;
		if (len > UNIX_DGRAM_LINEAR_MAX) {
			int rest = static_cast<int>(len) - UNIX_DGRAM_LINEAR_MAX;
			nonlinear = unix_round_page(rest < 17 * 4096 ? rest : 17 * 4096);
			if (nonlinear > static_cast<int>(len))
				nonlinear = static_cast<int>(len);
		}
		skb = unix_alloc_send(sk, static_cast<int>(len), nonlinear, msg->flags & MSG_DONTWAIT, &err);
	}
	if (!skb)
		goto out;
	err = unix_skb_attach_creds(&scm, skb, true);
	if (err < 0)
		goto out_free;
	depth = err + 1;
	err = skb_copy_datagram_from_iter(skb, 0, &msg->iter, static_cast<int>(len));
	if (err)
		goto out_free;
	timeo = sock_sndtimeo(sk, msg->flags & MSG_DONTWAIT);

restart:
	if (!other) {
		err = -ECONNRESET;
		if (!sunaddr)
			goto out_free;
		other = unix_lookup_target(sock_net(sk), sunaddr, namelen, sk->type, hash, &err);
		if (!other)
			goto out_free;
	}
	if (sk_filter(other, skb) < 0) {
		// The filter took it: the sender is told it went.
		err = static_cast<int>(len);
		goto out_free;
	}
restart_locked:
	err = -EPERM;
	if (unix_peer(other) && unix_peer(other) != sk)
		goto out_free;
	if (sock_flag(other, SOCK_DEAD)) {
		sock *dead = other;
		other = nullptr;
		if (unix_peer(sk) == dead) {
			// Our peer died: the association ends.
			unix_sk(sk)->peer = nullptr;
			unix_peer_room_unhook(sk, dead);
			unix_write_space_wake(sk);
			unix_dgram_peer_lost(sk, dead);
			sock_put(dead);
			sock_put(dead);
			err = -ECONNREFUSED;
			goto out_free;
		}
		sock_put(dead);
		goto restart;
	}
	err = -EPIPE;
	if (other->shutdown & RCV_SHUTDOWN)
		goto out_free;
	if (unix_peer(other) != sk && skb_queue_len(&other->receive_queue) > other->accept_limit) {
		if (timeo) {
			timeo = unix_wait_peer_room(other, timeo);
			err = sock_intr_errno(timeo);
			if (signal_pending(get_current()))
				goto out_free;
			goto restart;
		}
		if (unix_peer(sk) != other || unix_peer_room_hook(sk, other)) {
			err = -EAGAIN;
			goto out_free;
		}
		goto restart_locked;
	}
	if (sock_flag(other, SOCK_RCV_TIMESTAMP))
		skb->timestamp = ktime_get_real();
	unix_skb_stamp_creds(skb, so, other);
	skb_queue_tail(&other->receive_queue, skb);
	unix_raise_depth(other, depth);
	other->on_data_ready(other);
	sock_put(other);
	unix_cookie_release(&scm);
	return static_cast<int>(len);

out_free:
	kfree_skb(skb);
out:
	if (other)
		sock_put(other);
	unix_cookie_release(&scm);
	return err;
}

int unix_seqpacket_sendmsg(socket *so, kernel_msghdr *msg, size_t len)
{
	sock *sk = so->sk;
	int err = sock_error(sk);
	if (err)
		return err;
	if (sk->state != TCP_ESTABLISHED)
		return -ENOTCONN;
	msg->name_len = 0;
	return unix_dgram_sendmsg(so, msg, len);
}

int unix_dgram_recvmsg(socket *so, kernel_msghdr *msg, size_t size, int flags)
{
	sock *sk = so->sk;
	unix_sock *u = unix_sk(sk);
	if (flags & MSG_OOB)
		return -EOPNOTSUPP;
	if (mutex_lock_interruptible(&u->readlock))
		return (flags & MSG_DONTWAIT) ? -EAGAIN : -ERESTARTSYS;
	int peeked, err;
	int skip = (flags & MSG_PEEK) && sk->peek_offset >= 0 ? sk->peek_offset : 0;
	skbuff *skb = __skb_recv_datagram(sk, static_cast<unsigned int>(flags), &peeked, &skip, &err);
	if (!skb) {
		if (sk->type == SOCK_SEQPACKET && err == -EAGAIN && (sk->shutdown & RCV_SHUTDOWN))
			err = 0;
		mutex_unlock(&u->readlock);
		return err;
	}
	wake_up_interruptible_sync_poll(&u->peer_wq.wait, UNIX_WRITE_BITS);
	if (msg->name)
		unix_copy_sender_name(msg, skb->owner_sock);
	size_t avail = skb->len - static_cast<u32>(skip);
	size_t n = size < avail ? size : avail;
	if (n < avail)
		msg->flags |= MSG_TRUNC;
	err = skb_copy_datagram_msg(skb, skip, msg, static_cast<int>(n));
	if (err)
		goto out_free;
	if (sock_flag(sk, SOCK_RCV_TIMESTAMP))
		__sock_recv_timestamp(msg, sk, skb);
	{
		scm_data scm = unix_cookie();
		unix_cookie_from_skb(&scm, skb);
		if (!(flags & MSG_PEEK)) {
			if (UNIXCB(skb)->files)
				unix_detach_files(&scm, skb);
			sk->peek_offset = sk->peek_offset < 0 ? sk->peek_offset
				: (sk->peek_offset > static_cast<int>(skb->len) ? sk->peek_offset - static_cast<int>(skb->len) : 0);
		} else {
			if (sk->peek_offset >= 0)
				sk->peek_offset += static_cast<int>(n);
			if (UNIXCB(skb)->files)
				scm.files = scm_fp_dup(UNIXCB(skb)->files);
		}
		err = static_cast<int>((flags & MSG_TRUNC) ? avail : n);
		unix_deliver_cookie(so, msg, &scm);
	}
out_free:
	skb_free_datagram(sk, skb);
	mutex_unlock(&u->readlock);
	return err;
}

int unix_seqpacket_recvmsg(socket *so, kernel_msghdr *msg, size_t size, int flags)
{
	if (so->sk->state != TCP_ESTABLISHED)
		return -ENOTCONN;
	return unix_dgram_recvmsg(so, msg, size, flags);
}

namespace {

// The greatest number of bytes one stream buffer carries for sk.
int unix_stream_buffer_cap(const sock *sk)
{
	int cap = (sk->snd_limit >> 1) - 64;
	return cap < UNIX_STREAM_LINEAR_MAX + UNIX_SKB_FRAGS_SZ ? cap : UNIX_STREAM_LINEAR_MAX + UNIX_SKB_FRAGS_SZ;
}

// Whether the peer's last buffer can take n more bytes of this send at
// (pg, off): a data buffer charged to this sock, without files (files end
// a read), with the credentials a new buffer of this send would get
// (messages of different writers are never glued together), room for n
// bytes under cap, and the piece continuing its last fragment or a free
// fragment slot.
[[gnu::always_inline]] inline bool unix_stream_tail_takes(skbuff *tail, socket *so, sock *other,
							   const scm_data *scm, int n, int cap, const page *pg,
							   unsigned int off)
{
	if (!tail || tail->owner_sock != so->sk || tail->destructor != unix_skb_destructor ||
	    static_cast<int>(tail->len) + n > cap)
		return false;
	const unix_skb_params *cb = UNIXCB(tail);
	if (cb->files)
		return false;
	pid *sender = scm->pid;
	u32 uid = scm->creds.uid;
	u32 gid = scm->creds.gid;
	if (!sender && unix_wants_creds(so, other)) {
		const cred_jar *cred = current_cred();
		sender = task_tgid(get_current());
		uid = cred->uid;
		gid = cred->gid;
	}
	if (cb->sender != sender || cb->uid != uid || cb->gid != gid)
		return false;
	unsigned int i = skb_shinfo(tail)->frag_count;
	return i < MAX_SKB_FRAGS || skb_can_coalesce(tail, i, pg, off);
}

// Appends the next size bytes of the message to the peer's last buffer,
// through the sock's page fragment: size, or 0 when the last buffer or the
// fragment cannot take them all (nothing was taken then: the caller queues
// a buffer of its own). Between the judgement of the buffer and its growth
// nothing may sleep, or the reader could take the buffer meanwhile: the
// fragment is readied first, and the copy runs with page faults off; a copy
// that would fault is left to the caller's buffer.
[[gnu::always_inline]] inline int unix_stream_append(socket *so, sock *other, const scm_data *scm,
						      kernel_msghdr *msg, int size, int cap)
{
	sock *sk = so->sk;
	if (atomic_read(&sk->snd_charged) >= sk->snd_limit || sock_flag(other, SOCK_DEAD) ||
	    (other->shutdown & RCV_SHUTDOWN))
		return 0;
	page_frag *pfrag = sk_page_frag(sk);
	if (!pfrag->pg || pfrag->offset + static_cast<unsigned int>(size) > pfrag->size) {
		if (!sk_page_frag_refill(sk, pfrag) || pfrag->offset + static_cast<unsigned int>(size) > pfrag->size)
			return 0;
	}
	page *pg = pfrag->pg;
	unsigned int off = pfrag->offset;
	skbuff *tail = skb_peek_tail(&other->receive_queue);
	if (!unix_stream_tail_takes(tail, so, other, scm, size, cap, pg, off))
		return 0;
	pagefault_disable();
	bool copied = copy_from_iter_full(static_cast<char *>(page_address(pg)) + off, static_cast<size_t>(size),
					  &msg->iter);
	pagefault_enable();
	if (!copied)
		return 0;
	unsigned int i = skb_shinfo(tail)->frag_count;
	if (skb_can_coalesce(tail, i, pg, off)) {
		skb_coalesce_rx_frag(tail, static_cast<int>(i) - 1, size, static_cast<unsigned int>(size));
	} else {
		get_page(pg);
		skb_add_rx_frag(tail, static_cast<int>(i), pg, static_cast<int>(off), size, static_cast<unsigned int>(size));
	}
	pfrag->offset = static_cast<u16>(off + static_cast<unsigned int>(size));
	atomic_add(size, &sk->snd_charged);
	unix_raise_depth(other, 1);
	other->on_data_ready(other);
	return size;
}

// A send of plain bytes (no control data, so neither claimed credentials
// nor files; no name, no out-of-band) that the peer's last buffer takes
// whole: the general send's cookie and buffer loop are skipped, since
// there is nothing to attach and no buffer to make. The bytes sent, or 0
// when the general send must do it (nothing was sent then).
[[gnu::always_inline]] inline int unix_stream_send_appending(socket *so, kernel_msghdr *msg, size_t len)
{
	sock *sk = so->sk;
	sock *other = unix_peer(sk);
	if (!other || (sk->shutdown & SEND_SHUTDOWN) || len > static_cast<size_t>(UNIX_SKB_FRAGS_SZ))
		return 0;
	const scm_data none = unix_cookie();
	return unix_stream_append(so, other, &none, msg, static_cast<int>(len), unix_stream_buffer_cap(sk));
}

// Any send: cut into buffers queued on the peer (the first one carrying
// the files), chunks without files joining the peer's last buffer when
// they fit there (unless tail_tried: the first chunk was just tried).
[[gnu::noinline]] int unix_stream_send_buffers(socket *so, kernel_msghdr *msg, size_t len, bool tail_tried)
{
	sock *sk = so->sk;
	size_t sent = 0;
	sock *other = nullptr;
	scm_data scm;
	bool fds_sent = false;
	unix_gc_wait_idle();
	int err = unix_take_control(so, msg, &scm);
	if (err < 0)
		return err;
	err = -EOPNOTSUPP;
	if (msg->flags & MSG_OOB)
		goto out_err;
	if (msg->name_len) {
		err = sk->state == TCP_ESTABLISHED ? -EISCONN : -EOPNOTSUPP;
		goto out_err;
	}
	err = -ENOTCONN;
	other = unix_peer(sk);
	if (!other)
		goto out_err;
	if (sk->shutdown & SEND_SHUTDOWN)
		goto pipe_err;
	while (sent < len) {
		int size = static_cast<int>(len - sent);
		int cap = unix_stream_buffer_cap(sk);
		if (size > cap)
			size = cap;
		// A chunk without files joins the peer's last buffer when it
		// fits there whole: a write then costs no buffer of its own,
		// and the reader's pass takes many writes at once.
		if ((!scm.files || fds_sent) && size <= UNIX_SKB_FRAGS_SZ && !(tail_tried && !sent) &&
		    unix_stream_append(so, other, &scm, msg, size, cap)) {
			sent += static_cast<size_t>(size);
			continue;
		}
		int nonlinear = size > UNIX_STREAM_LINEAR_MAX ? unix_round_page(size - UNIX_STREAM_LINEAR_MAX) : 0;
		if (nonlinear > size)
			nonlinear = size;
		// The paged part is carved from the sock's page fragment: a 32
		// KiB run that a reader hands back whole, so that a stream in
		// steady state takes no page from the allocator per buffer.
		skbuff *skb = unix_alloc_send(sk, size - nonlinear, 0, msg->flags & MSG_DONTWAIT, &err);
		if (!skb)
			goto out_err;
		err = unix_skb_attach_creds(&scm, skb, !fds_sent);
		if (err < 0) {
			kfree_skb(skb);
			goto out_err;
		}
		int depth = err + 1;
		fds_sent = true;
		err = size > nonlinear ? skb_copy_datagram_from_iter(skb, 0, &msg->iter, size - nonlinear) : 0;
		if (!err && nonlinear)
			err = skb_append_datato_frags(sk, skb, unix_getfrag_iter, msg, nonlinear);
		if (err) {
			kfree_skb(skb);
			goto out_err;
		}
		if (sock_flag(other, SOCK_DEAD) || (other->shutdown & RCV_SHUTDOWN)) {
			kfree_skb(skb);
			goto pipe_err;
		}
		unix_skb_stamp_creds(skb, so, other);
		skb_queue_tail(&other->receive_queue, skb);
		unix_raise_depth(other, depth);
		other->on_data_ready(other);
		sent += static_cast<size_t>(size);
	}
	unix_cookie_release(&scm);
	return static_cast<int>(sent);

pipe_err:
	if (!sent && !(msg->flags & MSG_NOSIGNAL))
		send_sig(SIGPIPE, get_current(), 0);
	err = -EPIPE;
out_err:
	unix_cookie_release(&scm);
	return sent ? static_cast<int>(sent) : err;
}

}  // namespace

int unix_stream_sendmsg(socket *so, kernel_msghdr *msg, size_t len)
{
	bool plain = !msg->control_len && !msg->name_len && !(msg->flags & MSG_OOB) && len && unix_gc_idle();
	if (plain) {
		int n = unix_stream_send_appending(so, msg, len);
		if (n)
			return n;
	}
	return unix_stream_send_buffers(so, msg, len, plain);
}

namespace {

// Sleeps until the queue's last buffer is another than last, an error or
// shutdown came, a signal or the time ran out; the time left.
long unix_stream_data_wait(sock *sk, long timeo, skbuff *last)
{
	DEFINE_WAIT(wait);
	for (;;) {
		prepare_to_wait(&sk->wq->wait, &wait, TASK_INTERRUPTIBLE);
		if (skb_peek_tail(&sk->receive_queue) != last || sk->pending_error ||
		    (sk->shutdown & RCV_SHUTDOWN) || signal_pending(get_current()) || !timeo)
			break;
		set_bit(SOCKET_ASYNC_WANT_DATA, &sk->owner_socket->flags);
		timeo = schedule_timeout(timeo);
		clear_bit(SOCKET_ASYNC_WANT_DATA, &sk->owner_socket->flags);
		if (sock_flag(sk, SOCK_DEAD))
			break;
	}
	finish_wait(&sk->wq->wait, &wait);
	return timeo;
}

}  // namespace

int unix_stream_recvmsg(socket *so, kernel_msghdr *msg, size_t size, int flags)
{
	sock *sk = so->sk;
	unix_sock *u = unix_sk(sk);
	if (sk->state != TCP_ESTABLISHED)
		return -EINVAL;
	if (flags & MSG_OOB)
		return -EOPNOTSUPP;
	int target = sock_rcvlowat(sk, flags & MSG_WAITALL, static_cast<int>(size));
	long timeo = sock_rcvtimeo(sk, flags & MSG_DONTWAIT);
	bool check_creds = false;
	bool name_copied = !msg->name;
	int copied = 0;
	int err = 0;
	scm_data scm = unix_cookie();
	if (mutex_lock_interruptible(&u->readlock))
		return (flags & MSG_DONTWAIT) ? -EAGAIN : -ERESTARTSYS;
	int skip = (flags & MSG_PEEK) && sk->peek_offset >= 0 ? sk->peek_offset : 0;
	const int peek_base = skip;
	bool passcred = test_bit(SOCKET_PASS_CREDENTIALS, &so->flags);
	while (size > 0) {
		if (sock_flag(sk, SOCK_DEAD)) {
			err = -ECONNRESET;
			break;
		}
		skbuff *last = skb_peek_tail(&sk->receive_queue);
		skbuff *skb = skb_peek(&sk->receive_queue);
		while (skb && skip >= static_cast<int>(skb->len - UNIXCB(skb)->consumed)) {
			skip -= static_cast<int>(skb->len - UNIXCB(skb)->consumed);
			last = skb;
			skb = skb->next == reinterpret_cast<skbuff *>(&sk->receive_queue) ? nullptr : skb->next;
		}
		if (!skb) {
			u->pass_depth = 0;
			if (copied >= target)
				break;
			err = sock_error(sk);
			if (err)
				break;
			if (sk->shutdown & RCV_SHUTDOWN)
				break;
			if (!timeo) {
				err = -EAGAIN;
				break;
			}
			mutex_unlock(&u->readlock);
			timeo = unix_stream_data_wait(sk, timeo, last);
			if (signal_pending(get_current()) || mutex_lock_interruptible(&u->readlock)) {
				err = sock_intr_errno(timeo);
				unix_cookie_release(&scm);
				return copied ? copied : err;
			}
			continue;
		}
		unix_skb_params *cb = UNIXCB(skb);
		if (passcred) {
			if (check_creds) {
				if (cb->sender != scm.pid || cb->uid != scm.creds.uid || cb->gid != scm.creds.gid)
					break;
			} else {
				unix_cookie_from_skb(&scm, skb);
				check_creds = true;
			}
		}
		if (!name_copied) {
			unix_copy_sender_name(msg, skb->owner_sock);
			name_copied = true;
		}
		int avail = static_cast<int>(skb->len - cb->consumed) - skip;
		int chunk = avail < static_cast<int>(size) ? avail : static_cast<int>(size);
		if (skb_copy_datagram_msg(skb, static_cast<int>(cb->consumed) + skip, msg, chunk)) {
			if (!copied)
				copied = -EFAULT;
			break;
		}
		copied += chunk;
		size -= static_cast<size_t>(chunk);
		if (!(flags & MSG_PEEK)) {
			cb->consumed += static_cast<u32>(chunk);
			if (sk->peek_offset >= 0)
				sk->peek_offset = sk->peek_offset > chunk ? sk->peek_offset - chunk : 0;
			bool had_files = cb->files != nullptr;
			if (had_files) {
				scm_data taken = unix_cookie();
				unix_detach_files(&taken, skb);
				__scm_destroy(&scm);
				scm.files = taken.files;
			}
			if (cb->consumed < skb->len)
				break;
			skb_unlink(skb, &sk->receive_queue);
			consume_skb(skb);
			if (had_files)
				break;
		} else {
			bool had_files = cb->files != nullptr;
			if (had_files) {
				__scm_destroy(&scm);
				scm.files = scm_fp_dup(cb->files);
			}
			if (sk->peek_offset >= 0)
				sk->peek_offset += chunk;
			if (had_files)
				break;
			if (skb->next == reinterpret_cast<skbuff *>(&sk->receive_queue))
				break;
			// Nothing was consumed: the next pass skips what was peeked.
			skip = peek_base + copied;
		}
	}
	mutex_unlock(&u->readlock);
	unix_deliver_cookie(so, msg, &scm);
	return copied ? copied : err;
}

}  // namespace quarn
