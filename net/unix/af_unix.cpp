// The local socket family: its socks, the name table, creation, binding
// to paths and abstract names, connection set-up, listen and accept,
// socket pairs, shutdown, release, polling, ioctls, /proc/net/unix, the
// net.unix sysctl and start-up. Sending and receiving are unix_msg.cpp's,
// the collector of sockets in flight garbage.cpp's.
#include "net/af_unix.h"

#include "checksum.h"
#include "cred.h"
#include "err.h"
#include "errno.h"
#include "fs.h"
#include "init.h"
#include "net/csum.h"
#include "net/net_sysctl.h"
#include "net_namespace.h"
#include "pid.h"
#include "poll.h"
#include "printk.h"
#include "proc_fs.h"
#include "sched.h"
#include "seq_file.h"
#include "slab.h"
#include "string.h"
#include "sysctl.h"
#include "task.h"
#include "timer.h"
#include "uaccess.h"
#include "vfs.h"
#include "vsprintf.h"
#include "wait.h"

namespace quarn {

int unix_max_dgram_qlen = 10;

namespace {

// Buckets 0..255: bound socks; 256..511: unbound ones.
hash_list_head unix_socket_table[2 * UNIX_HASH_SIZE];
long unix_nr_socks;
unsigned int unix_autobind_ordernum = 1;

extern const socket_call_ops unix_stream_ops;
extern const socket_call_ops unix_dgram_ops;
extern const socket_call_ops unix_seqpacket_ops;

constexpr unsigned int UNIX_WRITE_BITS = POLLOUT | POLLWRNORM | POLLWRBAND;
constexpr int POLL_HUP = 0x20006;

proto unix_proto = {
	.object_size = sizeof(unix_sock),
	.name = "UNIX",
};

unsigned int unix_name_hash(const void *addr, int len)
{
	unsigned int hash = csum_fold(csum_partial(addr, len, 0));
	hash ^= hash >> 8;
	return hash & (UNIX_HASH_SIZE - 1);
}

hash_list_head *unix_unbound_bucket(sock *sk)
{
	uintptr_t a = reinterpret_cast<uintptr_t>(sk);
	unsigned int fold = (a ^ (a >> 8) ^ (a >> 16) ^ (a >> 24)) & 0xFF;
	return &unix_socket_table[UNIX_HASH_SIZE + fold];
}

void unix_table_insert(hash_list_head *bucket, sock *sk)
{
	hlist_add_head(&sk->hash_link, bucket);
}

void unix_table_remove(sock *sk)
{
	if (!hlist_unhashed(&sk->hash_link))
		hlist_del_init(&sk->hash_link);
}

bool unix_our_peer(sock *sk, sock *other) { return unix_sk(other)->peer == sk; }
bool unix_may_send(sock *sk, sock *other) { return !unix_sk(other)->peer || unix_our_peer(sk, other); }
bool unix_recvq_full(const sock *sk) { return skb_queue_len(&sk->receive_queue) > sk->accept_limit; }
bool unix_writable(const sock *sk) { return (atomic_read(&sk->snd_charged) << 2) <= sk->snd_limit; }

void unix_release_addr(unix_addr_record *addr)
{
	if (atomic_dec_and_test(&addr->refcnt))
		kfree(addr);
}

sock *unix_find_abstract(sockaddr_un *sunname, int len, int type, unsigned int hash)
{
	sock *s;
	hlist_for_each_entry(s, &unix_socket_table[hash ^ static_cast<unsigned int>(type)], hash_link)
	{
		unix_sock *u = unix_sk(s);
		if (u->address && u->address->len == len && s->type == type &&
		    !memcmp(&u->address->name, sunname, static_cast<size_t>(len)))
			return s;
	}
	return nullptr;
}

sock *unix_find_by_inode(inode_cache *inode)
{
	sock *s;
	hlist_for_each_entry(s, &unix_socket_table[inode->ino & (UNIX_HASH_SIZE - 1)], hash_link)
	{
		dentry *d = unix_sk(s)->bound_path.dentry;
		if (d && d->inode == inode) {
			sock_hold(s);
			return s;
		}
	}
	return nullptr;
}

void unix_space_callback(sock *sk)
{
	if (unix_writable(sk)) {
		socket_wait_queue *wq = sk->wq;
		if (wq && waitqueue_active(&wq->wait))
			wake_up_interruptible_sync_poll(&wq->wait, UNIX_WRITE_BITS);
		sk_wake_async(sk, SOCK_WAKE_SPACE, POLL_OUT);
	}
}

void unix_sock_final_free(sock *sk)
{
	unix_sock *u = unix_sk(sk);
	skb_queue_purge(&sk->receive_queue);
	if (!sock_flag(sk, SOCK_DEAD)) {
		pr_info("unix: Attempt to release alive unix socket: %p\n", sk);
		return;
	}
	if (u->address)
		unix_release_addr(u->address);
	u->address = nullptr;
	unix_nr_socks--;
	sock_prot_inuse_add(sock_net(sk), sk->cur_proto, -1);
}

// The relay of a full peer's wake-up to the pollers of the sock that
// hooked itself onto it.
int unix_peer_room_relay(waitqueue_entry *entry, unsigned int, int, void *key)
{
	unix_sock *u = container_of(entry, &unix_sock::peer_wake_entry);
	sock *peer = static_cast<sock *>(entry->private_data);
	if (peer) {
		list_del_init(&entry->task_list);
		entry->private_data = nullptr;
	}
	socket_wait_queue *wq = u->sk.wq;
	if (wq)
		__wake_up(&wq->wait, TASK_INTERRUPTIBLE, 1, key);
	return 0;
}

sock *unix_create_sock(net *ns, socket *so)
{
	if (++unix_nr_socks > static_cast<long>(2 * get_max_files())) {
		unix_nr_socks--;
		return nullptr;
	}
	sock *sk = sk_alloc(ns, AF_UNIX, GFP_KERNEL, &unix_proto);
	if (!sk) {
		unix_nr_socks--;
		return nullptr;
	}
	sock_init_data(so, sk);
	unix_sock *u = unix_sk(sk);
	sk->on_write_space = unix_space_callback;
	sk->accept_limit = static_cast<u32>(unix_max_dgram_qlen);
	sk->on_destroy = unix_sock_final_free;
	u->address = nullptr;
	u->bound_path = {};
	u->peer = nullptr;
	u->inflight_count = 0;
	u->pass_depth = 0;
	u->gc_marks = 0;
	INIT_LIST_HEAD(&u->gc_link);
	mutex_init(&u->readlock);
	init_waitqueue_head(&u->peer_wq.wait);
	u->peer_wq.async_list = nullptr;
	init_waitqueue_func_entry(&u->peer_wake_entry, unix_peer_room_relay);
	u->peer_wake_entry.private_data = nullptr;
	INIT_HLIST_NODE(&sk->hash_link);
	unix_table_insert(unix_unbound_bucket(sk), sk);
	sock_prot_inuse_add(ns, &unix_proto, 1);
	return sk;
}

int unix_create(net *ns, socket *so, int protocol, int)
{
	if (protocol && protocol != AF_UNIX)
		return -EPROTONOSUPPORT;
	so->state = SS_UNCONNECTED;
	switch (so->type) {
	case SOCK_STREAM:
		so->call_ops = &unix_stream_ops;
		break;
	case SOCK_RAW:
		so->type = SOCK_DGRAM;
		[[fallthrough]];
	case SOCK_DGRAM:
		so->call_ops = &unix_dgram_ops;
		break;
	case SOCK_SEQPACKET:
		so->call_ops = &unix_seqpacket_ops;
		break;
	default:
		return -ESOCKTNOSUPPORT;
	}
	return unix_create_sock(ns, so) ? 0 : -ENOMEM;
}

void unix_sock_release_all(sock *sk, bool embryo);

void unix_embryo_release(skbuff *skb)
{
	// The owner of a connect request's buffer is the embryo; its write
	// charge keeps the embryo's memory until the buffer goes.
	sock *embryo = skb->owner_sock;
	unix_sock_release_all(embryo, true);
}

void unix_sock_release_all(sock *sk, bool embryo)
{
	unix_sock *u = unix_sk(sk);
	unix_table_remove(sk);
	sock_orphan(sk);
	sk->shutdown = SHUTDOWN_MASK;
	vfs_path path = u->bound_path;
	u->bound_path = {};
	u8 state = sk->state;
	sk->state = TCP_CLOSE;
	wake_up_interruptible_all(&u->peer_wq.wait);

	sock *peer = u->peer;
	if (peer) {
		if (sk->type == SOCK_STREAM || sk->type == SOCK_SEQPACKET) {
			peer->shutdown = SHUTDOWN_MASK;
			if (!skb_queue_empty(&sk->receive_queue) || embryo)
				peer->pending_error = ECONNRESET;
			peer->on_state_change(peer);
			sk_wake_async(peer, SOCK_WAKE_WAITD, POLL_HUP);
		}
		unix_peer_room_unhook(sk, peer);
		sock_put(peer);
		u->peer = nullptr;
	}
	skbuff *skb;
	while ((skb = skb_dequeue(&sk->receive_queue)) != nullptr) {
		if (state == TCP_LISTEN)
			unix_embryo_release(skb);
		kfree_skb(skb);
	}
	if (path.dentry)
		path_put(&path);
	sock_put(sk);
	if (unix_inflight_total)
		unix_gc_collect();
}

int unix_release(socket *so)
{
	sock *sk = so->sk;
	if (!sk)
		return 0;
	unix_sock_release_all(sk, false);
	so->sk = nullptr;
	return 0;
}

int unix_autobind_locked(sock *sk)
{
	unix_sock *u = unix_sk(sk);
	if (u->address)
		return 0;
	auto *addr = static_cast<unix_addr_record *>(kzalloc(sizeof(unix_addr_record), GFP_KERNEL));
	if (!addr)
		return -ENOMEM;
	addr->name.sun_family = AF_UNIX;
	atomic_set(&addr->refcnt, 1);
	unsigned int tries = 0;
	for (;;) {
		char digits[8];
		snprintf(digits, sizeof(digits), "%05x", unix_autobind_ordernum);
		addr->name.sun_path[0] = 0;
		memcpy(addr->name.sun_path + 1, digits, 5);
		addr->len = 2 + 1 + 5;
		addr->hash = unix_name_hash(&addr->name, addr->len);
		unix_autobind_ordernum = (unix_autobind_ordernum + 1) & 0xFFFFF;
		if (!unix_find_abstract(&addr->name, addr->len, sk->type, addr->hash))
			break;
		cond_resched();
		if (++tries > 0xFFFFF) {
			kfree(addr);
			return -ENOSPC;
		}
	}
	addr->hash ^= static_cast<unsigned int>(sk->type);
	unix_table_remove(sk);
	u->address = addr;
	unix_table_insert(&unix_socket_table[addr->hash], sk);
	return 0;
}

int unix_bind(socket *so, void *uaddr, int addr_len)
{
	sock *sk = so->sk;
	unix_sock *u = unix_sk(sk);
	auto *sunaddr = static_cast<sockaddr_un *>(uaddr);
	if (addr_len < 2 || sunaddr->sun_family != AF_UNIX)
		return -EINVAL;
	if (addr_len == 2)
		return unix_bind_auto(so);
	unsigned int hash;
	int err = unix_addr_check(sunaddr, addr_len, &hash);
	if (err < 0)
		return err;
	addr_len = err;
	err = mutex_lock_interruptible(&u->readlock);
	if (err)
		return err;
	unix_addr_record *addr = nullptr;
	hash_list_head *bucket;
	vfs_path bound = {};
	err = -EINVAL;
	if (u->address)
		goto out;
	err = -ENOMEM;
	addr = static_cast<unix_addr_record *>(kmalloc(sizeof(unix_addr_record), GFP_KERNEL));
	if (!addr)
		goto out;
	memset(addr, 0, sizeof(*addr));
	// A path is copied without its terminator (the record's zeroed
	// name_end ends a name that fills all 108 bytes).
	memcpy(&addr->name, sunaddr, static_cast<size_t>(sunaddr->sun_path[0] ? addr_len - 1 : addr_len));
	addr->len = addr_len;
	addr->hash = hash ^ static_cast<unsigned int>(sk->type);
	atomic_set(&addr->refcnt, 1);
	if (sunaddr->sun_path[0]) {
		vfs_path parent;
		dentry *d = kern_path_create(AT_FDCWD, addr->name.sun_path, &parent, 0);
		err = static_cast<int>(PTR_ERR(d));
		if (IS_ERR(d)) {
			if (err == -EEXIST)
				err = -EADDRINUSE;
			goto out_addr;
		}
		umode_t mode = static_cast<umode_t>(S_IFSOCK | (SOCK_INODE(so)->mode & ~current_umask() & 07777));
		err = vfs_mknod(parent.dentry->inode, d, mode, 0);
		if (!err) {
			bound.mnt = mntget(parent.mnt);
			bound.dentry = dget(d);
		}
		done_path_create(&parent, d);
		if (err) {
			if (err == -EEXIST)
				err = -EADDRINUSE;
			goto out_addr;
		}
		addr->hash = UNIX_HASH_SIZE;
		bucket = &unix_socket_table[bound.dentry->inode->ino & (UNIX_HASH_SIZE - 1)];
		u->bound_path = bound;
	} else {
		err = -EADDRINUSE;
		if (unix_find_abstract(sunaddr, addr_len, sk->type, hash))
			goto out_addr;
		bucket = &unix_socket_table[addr->hash];
	}
	unix_table_remove(sk);
	u->address = addr;
	unix_table_insert(bucket, sk);
	mutex_unlock(&u->readlock);
	return 0;

out_addr:
	kfree(addr);
out:
	mutex_unlock(&u->readlock);
	return err;
}

int unix_stream_connect(socket *so, void *uaddr, int addr_len, int flags)
{
	auto *sunaddr = static_cast<sockaddr_un *>(uaddr);
	sock *sk = so->sk;
	unix_sock *u = unix_sk(sk);
	unsigned int hash;
	int err = unix_addr_check(sunaddr, addr_len, &hash);
	if (err < 0)
		return err;
	addr_len = err;
	if (test_bit(SOCKET_PASS_CREDENTIALS, &so->flags) && !u->address) {
		err = unix_bind_auto(so);
		if (err)
			return err;
	}
	long timeo = sock_sndtimeo(sk, flags & O_NONBLOCK);
	sock *newsk = unix_create_sock(sock_net(sk), nullptr);
	if (!newsk)
		return -ENOMEM;
	skbuff *skb = sock_wmalloc(newsk, 1, 0, GFP_KERNEL);
	sock *other = nullptr;
	if (!skb) {
		err = -ENOMEM;
		goto out;
	}
restart:
	other = unix_lookup_target(sock_net(sk), sunaddr, addr_len, sk->type, hash, &err);
	if (!other)
		goto out;
	if (sock_flag(other, SOCK_DEAD)) {
		sock_put(other);
		goto restart;
	}
	err = -ECONNREFUSED;
	if (other->state != TCP_LISTEN || (other->shutdown & RCV_SHUTDOWN))
		goto out;
	if (unix_recvq_full(other)) {
		err = -EAGAIN;
		if (!timeo)
			goto out;
		timeo = unix_wait_peer_room(other, timeo);
		err = sock_intr_errno(timeo);
		if (signal_pending(get_current()))
			goto out;
		sock_put(other);
		goto restart;
	}
	if (sk->state != TCP_CLOSE) {
		err = sk->state == TCP_ESTABLISHED ? -EISCONN : -EINVAL;
		goto out;
	}
	{
		unix_sock *newu = unix_sk(newsk);
		unix_sock *otheru = unix_sk(other);
		sock_hold(sk);
		newu->peer = sk;
		newsk->state = TCP_ESTABLISHED;
		newsk->type = sk->type;
		newsk->peer_pid = get_pid(task_tgid(get_current()));
		newsk->peer_creds = get_cred(current_cred());
		newsk->wq = &newu->peer_wq;
		if (otheru->address) {
			atomic_inc(&otheru->address->refcnt);
			newu->address = otheru->address;
		}
		if (otheru->bound_path.dentry) {
			path_get(&otheru->bound_path);
			newu->bound_path = otheru->bound_path;
		}
		if (sk->peer_creds)
			put_cred(sk->peer_creds);
		put_pid(sk->peer_pid);
		sk->peer_pid = get_pid(other->peer_pid);
		sk->peer_creds = other->peer_creds ? get_cred(other->peer_creds) : nullptr;
		so->state = SS_CONNECTED;
		sk->state = TCP_ESTABLISHED;
		sock_hold(newsk);
		u->peer = newsk;
		skb_queue_tail(&other->receive_queue, skb);
		other->on_data_ready(other);
		sock_put(other);
	}
	return 0;

out:
	if (skb)
		kfree_skb(skb);
	unix_sock_release_all(newsk, false);
	if (other)
		sock_put(other);
	return err;
}

int unix_listen(socket *so, int backlog)
{
	sock *sk = so->sk;
	if (so->type != SOCK_STREAM && so->type != SOCK_SEQPACKET)
		return -EOPNOTSUPP;
	if (!unix_sk(sk)->address)
		return -EINVAL;
	if (sk->state != TCP_CLOSE && sk->state != TCP_LISTEN)
		return -EINVAL;
	if (backlog > static_cast<int>(sk->accept_limit))
		wake_up_interruptible_all(&unix_sk(sk)->peer_wq.wait);
	sk->accept_limit = static_cast<u32>(backlog);
	sk->state = TCP_LISTEN;
	if (sk->peer_creds)
		put_cred(sk->peer_creds);
	put_pid(sk->peer_pid);
	sk->peer_pid = get_pid(task_tgid(get_current()));
	sk->peer_creds = get_cred(current_cred());
	return 0;
}

int unix_accept(socket *so, socket *newsock, int flags)
{
	sock *sk = so->sk;
	if (so->type != SOCK_STREAM && so->type != SOCK_SEQPACKET)
		return -EOPNOTSUPP;
	if (sk->state != TCP_LISTEN)
		return -EINVAL;
	int err;
	skbuff *skb = skb_recv_datagram(sk, 0, flags & O_NONBLOCK, &err);
	if (!skb)
		return err ? err : -EINVAL;
	sock *tsk = skb->owner_sock;
	skb_free_datagram(sk, skb);
	wake_up_interruptible(&unix_sk(sk)->peer_wq.wait);
	sock_graft(tsk, newsock);
	sk_tx_queue_set(tsk, -1);
	newsock->state = SS_CONNECTED;
	constexpr unsigned long copied = (1ul << SOCKET_PASS_CREDENTIALS) | (1ul << SOCKET_PASS_SECURITY);
	newsock->flags = (newsock->flags & ~copied) | (so->flags & copied);
	return 0;
}

int unix_socketpair(socket *a, socket *b)
{
	sock *ska = a->sk, *skb = b->sk;
	sock_hold(ska);
	sock_hold(skb);
	unix_sk(ska)->peer = skb;
	unix_sk(skb)->peer = ska;
	sock *pair[2] = {ska, skb};
	for (sock *s : pair) {
		s->peer_pid = get_pid(task_tgid(get_current()));
		s->peer_creds = get_cred(current_cred());
	}
	if (ska->type != SOCK_DGRAM) {
		ska->state = TCP_ESTABLISHED;
		skb->state = TCP_ESTABLISHED;
		a->state = SS_CONNECTED;
		b->state = SS_CONNECTED;
	}
	return 0;
}

int unix_dgram_connect(socket *so, void *uaddr, int alen, int)
{
	sock *sk = so->sk;
	auto *sunaddr = static_cast<sockaddr_un *>(uaddr);
	sock *other = nullptr;
	if (alen < 2)
		return -EINVAL;
	if (sunaddr->sun_family != AF_UNSPEC) {
		unsigned int hash;
		int err = unix_addr_check(sunaddr, alen, &hash);
		if (err < 0)
			return err;
		alen = err;
		if (test_bit(SOCKET_PASS_CREDENTIALS, &so->flags) && !unix_sk(sk)->address) {
			err = unix_bind_auto(so);
			if (err)
				return err;
		}
	restart:
		other = unix_lookup_target(sock_net(sk), sunaddr, alen, so->type, hash, &err);
		if (!other)
			return err;
		if (sock_flag(other, SOCK_DEAD)) {
			sock_put(other);
			goto restart;
		}
		if (!unix_may_send(sk, other)) {
			sock_put(other);
			return -EPERM;
		}
	}
	unix_sock *u = unix_sk(sk);
	sock *old = u->peer;
	u->peer = other;
	if (old) {
		unix_peer_room_unhook(sk, old);
		unix_write_space_wake(sk);
		if (old != other)
			unix_dgram_peer_lost(sk, old);
		sock_put(old);
	}
	return 0;
}

int unix_getname(socket *so, void *uaddr, int *len, int peer)
{
	sock *sk = so->sk;
	auto *sunaddr = static_cast<sockaddr_un *>(uaddr);
	if (peer) {
		sk = unix_peer_get(sk);
		if (!sk)
			return -ENOTCONN;
	} else {
		sock_hold(sk);
	}
	unix_addr_record *addr = unix_sk(sk)->address;
	if (!addr) {
		sunaddr->sun_family = AF_UNIX;
		sunaddr->sun_path[0] = 0;
		*len = 2;
	} else {
		*len = addr->len;
		memcpy(sunaddr, &addr->name, static_cast<size_t>(addr->len));
	}
	sock_put(sk);
	return 0;
}

int unix_shutdown(socket *so, int mode)
{
	if (mode < 0 || mode > 2)
		return -EINVAL;
	sock *sk = so->sk;
	u32 bits = static_cast<u32>(mode + 1);
	sk->shutdown |= bits;
	sk->on_state_change(sk);
	sock *other = unix_sk(sk)->peer;
	if (other && (sk->type == SOCK_STREAM || sk->type == SOCK_SEQPACKET)) {
		u32 peer_mode = 0;
		if (bits & RCV_SHUTDOWN)
			peer_mode |= SEND_SHUTDOWN;
		if (bits & SEND_SHUTDOWN)
			peer_mode |= RCV_SHUTDOWN;
		sock_hold(other);
		other->shutdown |= peer_mode;
		other->on_state_change(other);
		if (peer_mode == SHUTDOWN_MASK)
			sk_wake_async(other, SOCK_WAKE_WAITD, POLL_HUP);
		else if (peer_mode & RCV_SHUTDOWN)
			sk_wake_async(other, SOCK_WAKE_WAITD, POLL_IN);
		sock_put(other);
	}
	return 0;
}

unsigned int unix_shutdown_bits(const sock *sk)
{
	unsigned int mask = 0;
	if (sk->shutdown == SHUTDOWN_MASK)
		mask |= POLLHUP;
	if (sk->shutdown & RCV_SHUTDOWN)
		mask |= POLLRDHUP | POLLIN | POLLRDNORM;
	if (!skb_queue_empty(&sk->receive_queue))
		mask |= POLLIN | POLLRDNORM;
	return mask;
}

unsigned int unix_poll(filp *file, socket *so, poll_wait_table *wait)
{
	sock *sk = so->sk;
	poll_wait(file, &sk->wq->wait, wait);
	unsigned int mask = 0;
	if (sk->pending_error)
		mask |= POLLERR;
	mask |= unix_shutdown_bits(sk);
	if ((sk->type == SOCK_STREAM || sk->type == SOCK_SEQPACKET) && sk->state == TCP_CLOSE)
		mask |= POLLHUP;
	if (unix_writable(sk))
		mask |= UNIX_WRITE_BITS;
	return mask;
}

unsigned int unix_dgram_poll(filp *file, socket *so, poll_wait_table *wait)
{
	sock *sk = so->sk;
	poll_wait(file, &sk->wq->wait, wait);
	unsigned int mask = 0;
	if (sk->pending_error || !skb_queue_empty(&sk->error_queue))
		mask |= POLLERR | (sock_flag(sk, SOCK_ERROR_QUEUE_WAKES) ? POLLPRI : 0);
	mask |= unix_shutdown_bits(sk);
	if (sk->type == SOCK_SEQPACKET) {
		if (sk->state == TCP_CLOSE)
			mask |= POLLHUP;
		if (sk->state == TCP_SYN_SENT)
			return mask;
	}
	if (wait && wait->queue_cb && !(wait->key & (POLLWRBAND | POLLWRNORM | POLLOUT)))
		return mask;
	bool writable = unix_writable(sk);
	if (writable) {
		sock *other = unix_peer_get(sk);
		if (other) {
			if (unix_peer(other) != sk && unix_recvq_full(other) && unix_peer_room_hook(sk, other))
				writable = false;
			sock_put(other);
		}
	}
	if (writable)
		mask |= UNIX_WRITE_BITS;
	else
		set_bit(SOCKET_ASYNC_WANT_SPACE, &so->flags);
	return mask;
}

int unix_ioctl(socket *so, unsigned int cmd, unsigned long arg)
{
	sock *sk = so->sk;
	int amount;
	switch (cmd) {
	case 0x7472:  // bytes not yet read by the peer
		amount = unix_outq_len(sk);
		break;
	case 0x467F:  // bytes readable
		amount = unix_inq_len(sk);
		if (amount < 0)
			return amount;
		break;
	default:
		return -ENOIOCTLCMD;
	}
	return put_user(amount, user_ptr<int>(arg)) ? -EFAULT : 0;
}

int unix_set_peek_off(sock *sk, int val)
{
	unix_sock *u = unix_sk(sk);
	if (mutex_lock_interruptible(&u->readlock))
		return -EINTR;
	sk->peek_offset = val;
	mutex_unlock(&u->readlock);
	return 0;
}

constexpr socket_call_ops unix_ops_for(int type)
{
	socket_call_ops ops = {};
	ops.family = AF_UNIX;
	ops.release = unix_release;
	ops.bind = unix_bind;
	ops.connect = type == SOCK_DGRAM ? unix_dgram_connect : unix_stream_connect;
	ops.socketpair = unix_socketpair;
	ops.accept = type == SOCK_DGRAM ? sock_no_accept : unix_accept;
	ops.getname = unix_getname;
	ops.poll = type == SOCK_STREAM ? unix_poll : unix_dgram_poll;
	ops.ioctl = unix_ioctl;
	ops.listen = type == SOCK_DGRAM ? sock_no_listen : unix_listen;
	ops.shutdown = unix_shutdown;
	ops.setsockopt = sock_no_setsockopt;
	ops.getsockopt = sock_no_getsockopt;
	ops.sendmsg = type == SOCK_STREAM	? unix_stream_sendmsg
		      : type == SOCK_DGRAM ? unix_dgram_sendmsg
					   : unix_seqpacket_sendmsg;
	ops.recvmsg = type == SOCK_STREAM	? unix_stream_recvmsg
		      : type == SOCK_DGRAM ? unix_dgram_recvmsg
					   : unix_seqpacket_recvmsg;
	ops.mmap = sock_no_mmap;
	ops.sendpage = sock_no_sendpage;
	ops.set_peek_off = unix_set_peek_off;
	return ops;
}

constinit const socket_call_ops unix_stream_ops = unix_ops_for(SOCK_STREAM);
constinit const socket_call_ops unix_dgram_ops = unix_ops_for(SOCK_DGRAM);
constinit const socket_call_ops unix_seqpacket_ops = unix_ops_for(SOCK_SEQPACKET);

constinit const socket_family unix_family_ops = {AF_UNIX, unix_create, nullptr};

// ---- /proc/net/unix -----------------------------------------------------------------------------

constexpr int BUCKET_SPACE = 22;

sock *unix_seq_at(loff_t *pos)
{
	for (;;) {
		unsigned long bucket = static_cast<unsigned long>(*pos >> BUCKET_SPACE);
		unsigned long offset = static_cast<unsigned long>(*pos & ((1 << BUCKET_SPACE) - 1));
		if (bucket >= 2 * UNIX_HASH_SIZE)
			return nullptr;
		unsigned long count = 0;
		sock *s;
		hlist_for_each_entry(s, &unix_socket_table[bucket], hash_link)
		{
			if (++count == offset)
				return s;
		}
		*pos = static_cast<loff_t>((bucket + 1) << BUCKET_SPACE) | 1;
	}
}

void *unix_seq_start(seq_file *, loff_t *pos)
{
	if (!*pos)
		return SEQ_START_TOKEN;
	return unix_seq_at(pos);
}

void *unix_seq_next(seq_file *, void *, loff_t *pos)
{
	++*pos;
	return unix_seq_at(pos);
}

void unix_seq_stop(seq_file *, void *) {}

int unix_seq_show(seq_file *seq, void *v)
{
	if (v == SEQ_START_TOKEN) {
		seq_puts(seq, "Num       RefCount Protocol Flags    Type St Inode Path\n");
		return 0;
	}
	auto *s = static_cast<sock *>(v);
	unix_sock *u = unix_sk(s);
	unsigned int st = s->owner_socket ? (s->state == TCP_ESTABLISHED ? SS_CONNECTED : SS_UNCONNECTED)
					  : (s->state == TCP_ESTABLISHED ? SS_CONNECTING : SS_DISCONNECTING);
	seq_printf(seq, "%pK: %08X %08X %08X %04X %02X %5lu", s, static_cast<unsigned int>(atomic_read(&s->ref_count)),
		   0u, s->state == TCP_LISTEN ? 0x10000u : 0u, static_cast<unsigned int>(s->type), st,
		   sock_i_ino(s));
	if (u->address) {
		seq_putc(seq, ' ');
		int len = u->address->len - 2;
		int i = 0;
		if (!u->address->name.sun_path[0]) {
			seq_putc(seq, '@');
			i = 1;
		} else {
			len--;
		}
		for (; i < len; i++)
			seq_putc(seq, u->address->name.sun_path[i]);
	}
	seq_putc(seq, '\n');
	return 0;
}

const seq_iter_ops unix_seq_ops = {unix_seq_start, unix_seq_stop, unix_seq_next, unix_seq_show};

int unix_seq_open(inode_cache *inode, filp *file) { return seq_open_net(inode, file, &unix_seq_ops, 0); }

const file_ops unix_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = unix_seq_open,
	.release = seq_release_net,
};

// ---- The namespace's sysctl and proc file ----------------------------------------------------------

sysctl_table_entry unix_table[] = {
	{"max_dgram_qlen", &unix_max_dgram_qlen, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
	{},
};
sysctl_table_header *unix_sysctl_header;

int unix_net_init(net *ns)
{
	unix_max_dgram_qlen = 10;
	unix_sysctl_header = register_net_sysctl(ns, "net/unix", unix_table);
	if (!unix_sysctl_header)
		return -ENOMEM;
	if (!proc_create("unix", 0, ns->proc_dir, &unix_seq_fops)) {
		unregister_net_sysctl_table(unix_sysctl_header);
		return -ENOMEM;
	}
	return 0;
}

void unix_net_exit(net *ns)
{
	unregister_net_sysctl_table(unix_sysctl_header);
	remove_proc_entry("unix", ns->proc_dir);
}

pernet_ops unix_net_ops = {
	.list = {},
	.init = unix_net_init,
	.exit = unix_net_exit,
	.exit_batch = nullptr,
	.id = nullptr,
	.size = 0,
};

int af_unix_init()
{
	int err = proto_register(&unix_proto, 1);
	if (err) {
		pr_crit("unix: %s: Cannot create unix_sock SLAB cache!\n", "af_unix_init");
		return err;
	}
	sock_register(&unix_family_ops);
	register_pernet_subsys(&unix_net_ops);
	return 0;
}
fs_initcall(af_unix_init);

}  // namespace

sock *unix_peer(sock *sk) { return unix_sk(sk)->peer; }

int unix_inq_len(sock *sk)
{
	if (sk->state == TCP_LISTEN)
		return -EINVAL;
	if (sk->type == SOCK_DGRAM) {
		skbuff *skb = skb_peek(&sk->receive_queue);
		return skb ? static_cast<int>(skb->len) : 0;
	}
	int amount = 0;
	skbuff *skb;
	skb_queue_walk(&sk->receive_queue, skb) amount += static_cast<int>(skb->len - UNIXCB(skb)->consumed);
	return amount;
}

int unix_outq_len(sock *sk) { return sk_wmem_alloc_get(sk); }

sock *unix_peer_get(sock *sk)
{
	sock *peer = unix_sk(sk)->peer;
	if (peer)
		sock_hold(peer);
	return peer;
}

int unix_addr_check(sockaddr_un *sunaddr, int len, unsigned int *hashp)
{
	if (len <= 2 || len > static_cast<int>(sizeof(sockaddr_un)) || !sunaddr || sunaddr->sun_family != AF_UNIX)
		return -EINVAL;
	if (sunaddr->sun_path[0]) {
		int path = static_cast<int>(strnlen(sunaddr->sun_path, static_cast<size_t>(len - 2)));
		// A name filling all 108 bytes needs no terminator: the record
		// has room for one behind it.
		return 2 + path + 1;
	}
	*hashp = unix_name_hash(sunaddr, len);
	return len;
}

int unix_bind_auto(socket *so)
{
	unix_sock *u = unix_sk(so->sk);
	int err = mutex_lock_interruptible(&u->readlock);
	if (err)
		return err;
	err = unix_autobind_locked(so->sk);
	mutex_unlock(&u->readlock);
	return err;
}

sock *unix_lookup_target(net *, sockaddr_un *sunname, int len, int type, unsigned int hash, int *error)
{
	if (sunname->sun_path[0]) {
		// The path bytes, terminated (a full 108-byte name has none).
		char path[UNIX_PATH_MAX + 1];
		size_t n = static_cast<size_t>(len - 3);  // the checked length counts a terminator
		memcpy(path, sunname->sun_path, n);
		path[n] = 0;
		vfs_path found;
		int err = kern_path(path, WALK_FOLLOW, &found);
		if (err) {
			*error = err;
			return nullptr;
		}
		inode_cache *inode = found.dentry->inode;
		err = inode_permission(inode, ACCESS_WRITE);
		sock *u = nullptr;
		if (!err) {
			err = -ECONNREFUSED;
			if (S_ISSOCK(inode->mode))
				u = unix_find_by_inode(inode);
			if (u && u->type != type) {
				sock_put(u);
				u = nullptr;
				err = -EPROTOTYPE;
			}
		}
		if (u)
			touch_atime(&found);
		path_put(&found);
		if (!u)
			*error = err;
		return u;
	}
	sock *u = unix_find_abstract(sunname, len, type, hash);
	if (!u) {
		*error = -ECONNREFUSED;
		return nullptr;
	}
	sock_hold(u);
	if (unix_sk(u)->bound_path.dentry)
		touch_atime(&unix_sk(u)->bound_path);
	return u;
}

long unix_wait_peer_room(sock *other, long timeo)
{
	unix_sock *u = unix_sk(other);
	DEFINE_WAIT(wait);
	prepare_to_wait_exclusive(&u->peer_wq.wait, &wait, TASK_INTERRUPTIBLE);
	bool sched = !sock_flag(other, SOCK_DEAD) && !(other->shutdown & RCV_SHUTDOWN) && unix_recvq_full(other);
	if (sched)
		timeo = schedule_timeout(timeo);
	finish_wait(&u->peer_wq.wait, &wait);
	return timeo;
}

int unix_peer_room_hook(sock *sk, sock *other)
{
	unix_sock *u = unix_sk(sk);
	bool hooked_now = false;
	if (!u->peer_wake_entry.private_data) {
		u->peer_wake_entry.private_data = other;
		add_wait_queue(&unix_sk(other)->peer_wq.wait, &u->peer_wake_entry);
		hooked_now = true;
	}
	if (unix_recvq_full(other))
		return 1;
	if (hooked_now)
		unix_peer_room_unhook(sk, other);
	return 0;
}

void unix_peer_room_unhook(sock *sk, sock *other)
{
	unix_sock *u = unix_sk(sk);
	if (u->peer_wake_entry.private_data == other) {
		remove_wait_queue(&unix_sk(other)->peer_wq.wait, &u->peer_wake_entry);
		u->peer_wake_entry.private_data = nullptr;
	}
}

void unix_write_space_wake(sock *sk)
{
	socket_wait_queue *wq = sk->wq;
	if (wq)
		wake_up_interruptible_poll(&wq->wait, UNIX_WRITE_BITS);
}

void unix_dgram_peer_lost(sock *sk, sock *other)
{
	if (!skb_queue_empty(&sk->receive_queue)) {
		skb_queue_purge(&sk->receive_queue);
		wake_up_interruptible_all(&unix_sk(sk)->peer_wq.wait);
		// The old peer learns of it only while its own peer is still us.
		if (!sock_flag(other, SOCK_DEAD) && unix_our_peer(sk, other)) {
			other->pending_error = ECONNRESET;
			other->on_error_report(other);
		}
	}
}

}  // namespace quarn
