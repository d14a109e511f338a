// The loop datagram family (loop_family.h): a protocol that accounts its
// memory in quanta like a real one, queues what it sends on its own
// receive queue with sock_queue_rcv_skb and reads it back with the
// datagram helpers, carries passed files and credentials in the buffer's
// control block, and listens with a request table.
#include "loop_family.h"

#include "errno.h"
#include "module.h"
#include "net/request_sock.h"
#include "net/scm.h"
#include "net/socket.h"
#include "pid.h"
#include "string.h"
#include "uaccess.h"

using namespace quarn;

#ifdef QUARN_MODULE
extern module __this_module;
#define LOOP_OWNER (&__this_module)
#else
#define LOOP_OWNER nullptr
#endif

namespace loop_family {

namespace {

struct loop_address {
	u16 family;
	u8 data[14];
};
// loop_getname and loop_recvmsg copy the whole struct out and report its size as the address
// length, so padding or a new field would change what callers see.
static_assert(sizeof(loop_address) == 16);

struct loop_sock {
	sock sk;  // first: the sock core allocates and frees it as a sock
	loop_address bound;
	loop_address peer;
	request_sock_queue listen_queue;
};

// The cast holds because sk is the first member, and because loop_proto's object_size makes the
// core allocate a whole loop_sock rather than a bare sock.
loop_sock *loop_sk(sock *sk) { return reinterpret_cast<loop_sock *>(sk); }

// What a queued datagram carries besides its bytes.
struct loop_skb_cb {
	// This reference belongs to the buffer from the hand-over in loop_sendmsg until
	// loop_cb_release drops it or loop_recvmsg passes it to scm_detach_fds.
	scm_file_list *files;
	pid *sender;
	ucred creds;
	// Set when the send produced a pid; without it loop_recvmsg would hand out credentials nobody
	// attached.
	bool has_creds;
};
static_assert(sizeof(loop_skb_cb) <= 44, "the last 4 bytes hold the drop count");
loop_skb_cb *loop_cb(skbuff *skb) { return reinterpret_cast<loop_skb_cb *>(skb->control_block); }

// Moves both references into a local scm_data and clears the control block before dropping them,
// so a second call on the same buffer cannot drop them twice. Call it before the buffer itself is
// freed.
void loop_cb_release(skbuff *skb)
{
	loop_skb_cb *cb = loop_cb(skb);
	scm_data scm = {cb->sender, cb->files, {}};
	cb->files = nullptr;
	cb->sender = nullptr;
	put_pid(scm.pid);
	__scm_destroy(&scm);
}

// Empties the queue one buffer at a time, because each control block may hold a file list and a
// pid that have to be released before its buffer goes.
void loop_purge(skbuff_queue_head *queue)
{
	skbuff *skb;
	while ((skb = skb_dequeue(queue)) != nullptr) {
		loop_cb_release(skb);
		kfree_skb(skb);
	}
}

// Memory accounting of the protocol: a few hundred quanta before pressure.
atomic_t loop_quanta_in_use;
u64 loop_sock_count;
int loop_pressure;
long loop_mem_limits[3] = {256, 384, 512};
int loop_snd_limits[3] = {SOCK_MIN_SNDBUF, 155648, 155648 * 2};
int loop_rcv_limits[3] = {SOCK_MIN_RCVBUF, 155648, 155648 * 2};

void loop_enter_memory_pressure(sock *) { loop_pressure = 1; }

// The receive queue needs loop_purge for its control blocks, while the error queue's buffers were
// not filled by loop_sendmsg and take the plain purge. Reclaiming comes last, when the freed
// buffers have given back what they were charged.
void loop_destroy(sock *sk)
{
	loop_purge(&sk->receive_queue);
	skb_queue_purge(&sk->error_queue);
	reqsk_listen_queue_teardown(&loop_sk(sk)->listen_queue);
	sk_mem_reclaim(sk);
}

constinit proto loop_proto = {
	.destroy = loop_destroy,
	.enter_memory_pressure = loop_enter_memory_pressure,
	.quanta_in_use = &loop_quanta_in_use,
	.sock_count = &loop_sock_count,
	.pressure_flag = &loop_pressure,
	.mem_limits = loop_mem_limits,
	.snd_limits = loop_snd_limits,
	.rcv_limits = loop_rcv_limits,
	.object_size = sizeof(loop_sock),
	.owner = LOOP_OWNER,
	.name = "LOOPDGRAM",
};
// ---- The family's operations -------------------------------------------------------------------

int loop_release(socket *so)
{
	sock *sk = so->sk;
	if (!sk)
		return 0;
	// Cleared before the sock is released, so a repeated release finds null and returns 0 instead
	// of releasing the same sock again.
	so->sk = nullptr;
	sk_common_release(sk);
	return 0;
}

// A loop address of the caller's: -EINVAL for a length outside 2..16,
// -EAFNOSUPPORT for another family.
int loop_address_from(const void *addr, int len, loop_address *out)
{
	if (len < 2 || len > static_cast<int>(sizeof(loop_address)))
		return -EINVAL;
	// Starts zeroed, so a short address is padded: length 2 gives the family and 14 zero bytes.
	// The caller's copy is written after the family check, so a refused address leaves the earlier
	// one in place.
	loop_address a = {};
	memcpy(&a, addr, static_cast<size_t>(len));
	if (a.family != AF_LOOP)
		return -EAFNOSUPPORT;
	*out = a;
	return 0;
}

int loop_bind(socket *so, void *addr, int len)
{
	return loop_address_from(addr, len, &loop_sk(so->sk)->bound);
}

int loop_connect(socket *so, void *addr, int len, int)
{
	sock *sk = so->sk;
	int err = loop_address_from(addr, len, &loop_sk(sk)->peer);
	if (err)
		return err;
	// No other socket is looked up, since data comes back to its sender. A SOCK_DGRAM socket just
	// records the peer; SOCK_SEQPACKET also needs TCP_ESTABLISHED, which loop_sendmsg insists on.
	if (sk->type == SOCK_SEQPACKET) {
		sk->state = TCP_ESTABLISHED;
		so->state = SS_CONNECTED;
	}
	return 0;
}

int loop_getname(socket *so, void *addr, int *len, int peer)
{
	loop_sock *lsk = loop_sk(so->sk);
	// A socket that was never bound or connected gets an address of zero bytes with the family
	// filled in, not an error.
	loop_address a = peer ? lsk->peer : lsk->bound;
	a.family = AF_LOOP;
	memcpy(addr, &a, sizeof(a));
	*len = sizeof(a);
	return 0;
}

int loop_ioctl(socket *, unsigned int, unsigned long) { return -ENOIOCTLCMD; }

int loop_listen(socket *so, int backlog)
{
	sock *sk = so->sk;
	if (sk->type != SOCK_SEQPACKET)
		return -EOPNOTSUPP;
	loop_sock *lsk = loop_sk(sk);
	// Drops the table of an earlier listen first, so that listening again replaces it rather than
	// losing track of it.
	reqsk_listen_queue_teardown(&lsk->listen_queue);
	int err = reqsk_listen_table_alloc(&lsk->listen_queue, static_cast<unsigned int>(backlog));
	if (err)
		return err;
	sk->accept_limit = static_cast<u32>(backlog);
	sk->state = TCP_LISTEN;
	return 0;
}

int loop_shutdown(socket *so, int how)
{
	if (how < 0 || how > 2)
		return -EINVAL;
	sock *sk = so->sk;
	lock_sock(sk);
	// Adding 1 turns how into a bit mask: 0 gives 1 (receive), 1 gives 2 (send), 2 gives 3 (both).
	// The bits accumulate over calls and are set before on_state_change, so whoever it notifies
	// sees them.
	sk->shutdown |= static_cast<u32>(how + 1);
	sk->on_state_change(sk);
	release_sock(sk);
	return 0;
}

int loop_setsockopt(socket *so, int level, int optname, user_ptr<const void> optval, unsigned int optlen)
{
	if (level != SOL_LOOP)
		return -ENOPROTOOPT;
	if (optname != LOOP_PEEK_OFF)
		return -ENOPROTOOPT;
	if (optlen < sizeof(int))
		return -EINVAL;
	int value;
	if (get_user(value, optval.cast<const int>()))
		return -EFAULT;
	// Any negative value is stored as -1, which switches the offset off: loop_recvmsg tests for 0
	// or more.
	so->sk->peek_offset = value < 0 ? -1 : value;
	return 0;
}

int loop_getsockopt(socket *so, int level, int optname, user_ptr<void> optval, user_ptr<int> optlen)
{
	if (level != SOL_LOOP || optname != LOOP_LISTEN_SLOTS)
		return -ENOPROTOOPT;
	reqsk_listen_table *table = loop_sk(so->sk)->listen_queue.listen_table;
	if (!table)
		return -EINVAL;
	int slots = static_cast<int>(table->slot_count);
	if (put_user(slots, optval.cast<int>()) || put_user(static_cast<int>(sizeof(int)), optlen))
		return -EFAULT;
	return 0;
}

int loop_sendmsg(socket *so, kernel_msghdr *msg, size_t len)
{
	sock *sk = so->sk;
	if (msg->flags & MSG_OOB)
		return -EOPNOTSUPP;
	if (sk->shutdown & SEND_SHUTDOWN)
		return sk_stream_error(sk, static_cast<int>(msg->flags), -EPIPE);
	if (sk->type == SOCK_SEQPACKET && sk->state != TCP_ESTABLISHED)
		return -ENOTCONN;
	// Byte 2 is the first one after the 16-bit family, hence the length test before reading it.
	bool discard = msg->name && msg->name_len > 2 && static_cast<const u8 *>(msg->name)[2] == LOOP_DISCARD;
	scm_data scm = {};
	skbuff *skb = nullptr;
	int err = msg->control_len ? __scm_send(so, msg, &scm) : 0;
	if (err)
		return err;
	// No socket is passed: without a collector of what is in flight, a
	// socket queued in itself could never go.
	for (int i = 0; scm.files && i < scm.files->count; i++) {
		int not_socket;
		if (sock_from_file(scm.files->fp[i], &not_socket)) {
			err = -EINVAL;
			goto out_scm;
		}
	}
	// With a snd_limit of 155648 the longest datagram is 155616 bytes; a longer one is refused
	// before a buffer is allocated.
	if (len > static_cast<size_t>(sk->snd_limit - 32)) {
		err = -EMSGSIZE;
		goto out_scm;
	}
	skb = sock_alloc_send_skb(sk, len, msg->flags & MSG_DONTWAIT, &err);
	if (!skb)
		goto out_scm;
	skb_put(skb, static_cast<unsigned int>(len));
	err = skb_copy_datagram_from_iter(skb, 0, &msg->iter, static_cast<int>(len));
	if (err || discard)
		goto out_skb;
	{
		// From here the buffer owns the files and the pid. Clearing them in scm leaves one owner,
		// so a failed queueing below cleans up through loop_cb_release and does not go to out_scm.
		loop_skb_cb *cb = loop_cb(skb);
		cb->files = scm.files;
		cb->sender = scm.pid;
		cb->creds = scm.creds;
		cb->has_creds = scm.pid != nullptr;
		scm.files = nullptr;
		scm.pid = nullptr;
	}
	err = sock_queue_rcv_skb(sk, skb);
	if (err) {
		loop_cb_release(skb);
		kfree_skb(skb);
		return err;
	}
	return static_cast<int>(len);

// Reached by a failed copy and by a discarded datagram, both while scm still owns its references,
// so it falls through to out_scm. An err of 0 means discard, which reports the full length as a
// queued send would.
out_skb:
	kfree_skb(skb);
	if (!err)
		err = static_cast<int>(len);
out_scm:
	put_pid(scm.pid);
	__scm_destroy(&scm);
	return err;
}

int loop_recvmsg(socket *so, kernel_msghdr *msg, size_t size, int flags)
{
	sock *sk = so->sk;
	if (flags & MSG_OOB)
		return -EOPNOTSUPP;
	if (flags & MSG_ERRQUEUE)
		return sock_recv_errqueue(sk, msg, static_cast<int>(size), SOL_SOCKET, 0);
	bool peek = flags & MSG_PEEK;
	int off = peek && sk->peek_offset >= 0 ? sk->peek_offset : 0;
	int peeked, err;
	skbuff *skb = __skb_recv_datagram(sk, static_cast<unsigned int>(flags), &peeked, &off, &err);
	if (!skb)
		return err;
	// Counted from the peek offset: 100 bytes with off 30 leave 70, and a 50-byte read copies 50
	// and sets MSG_TRUNC.
	size_t avail = skb->len - static_cast<u32>(off);
	size_t copied = avail < size ? avail : size;
	if (copied < avail)
		msg->flags |= MSG_TRUNC;
	err = skb_copy_datagram_msg(skb, off, msg, static_cast<int>(copied));
	if (err)
		goto out;
	sock_recv_ts_and_drops(msg, sk, skb);
	if (msg->name) {
		// The datagram was sent by this very socket, so its own bound address is the source.
		loop_address from = loop_sk(sk)->bound;
		from.family = AF_LOOP;
		memcpy(msg->name, &from, sizeof(from));
		msg->name_len = sizeof(from);
	}
	{
		loop_skb_cb *cb = loop_cb(skb);
		if (cb->has_creds)
			put_cmsg(msg, SOL_SOCKET, SCM_CREDENTIALS, sizeof(cb->creds), &cb->creds);
		// A peek leaves the files for the receive that takes the datagram. Clearing cb->files
		// first keeps loop_cb_release below from dropping a list scm_detach_fds has already
		// consumed.
		if (cb->files && !peek) {
			scm_data scm = {nullptr, cb->files, {}};
			cb->files = nullptr;
			scm_detach_fds(msg, &scm);
		}
	}
	// A receive without MSG_PEEK removes the whole datagram, even if it was cut short, so the
	// offset moves back by skb->len and stops at 0: 15 less 10 gives 5, 8 less 10 gives 0.
	if (sk->peek_offset >= 0) {
		if (peek)
			sk->peek_offset = off + static_cast<int>(copied);
		else
			sk->peek_offset = sk->peek_offset > static_cast<int>(skb->len)
						  ? sk->peek_offset - static_cast<int>(skb->len)
						  : 0;
	}
	err = static_cast<int>((flags & MSG_TRUNC) ? avail : copied);
out:
	// A peeked datagram stays queued and keeps its references. Otherwise it is used up here, even
	// when the copy to the caller failed.
	if (!peek)
		loop_cb_release(skb);
	skb_free_datagram(sk, skb);
	return err;
}

int loop_set_peek_off(sock *sk, int val)
{
	sk->peek_offset = val;
	return 0;
}

constexpr socket_call_ops loop_ops_for(int family)
{
	socket_call_ops ops = {};
	ops.family = family;
	ops.owner = LOOP_OWNER;
	ops.release = loop_release;
	ops.bind = loop_bind;
	ops.connect = loop_connect;
	ops.socketpair = sock_no_socketpair;
	ops.accept = sock_no_accept;
	ops.getname = loop_getname;
	ops.poll = datagram_poll;
	ops.ioctl = loop_ioctl;
	ops.listen = loop_listen;
	ops.shutdown = loop_shutdown;
	ops.setsockopt = loop_setsockopt;
	ops.getsockopt = loop_getsockopt;
	ops.sendmsg = loop_sendmsg;
	ops.recvmsg = loop_recvmsg;
	ops.mmap = sock_no_mmap;
	ops.set_peek_off = loop_set_peek_off;
	return ops;
}

constinit const socket_call_ops loop_ops = loop_ops_for(AF_LOOP);

int loop_create(net *ns, socket *so, int protocol, int)
{
	if (protocol != 0)
		return -EPROTONOSUPPORT;
	if (so->type != SOCK_DGRAM && so->type != SOCK_SEQPACKET)
		return -ESOCKTNOSUPPORT;
	sock *sk = sk_alloc(ns, AF_LOOP, GFP_KERNEL, &loop_proto);
	if (!sk)
		return -ENOMEM;
	sock_init_data(so, sk);
	sk->protocol = static_cast<u32>(protocol);
	loop_sock *lsk = loop_sk(sk);
	lsk->bound.family = AF_LOOP;
	lsk->peer.family = AF_LOOP;
	so->call_ops = &loop_ops;
	return 0;
}

constinit const socket_family loop_family_ops = {AF_LOOP, loop_create, LOOP_OWNER};

}  // namespace

int register_family()
{
	// The protocol goes first, because a socket can be created as soon as the family is registered
	// and loop_create allocates from loop_proto. unregister_family undoes the two in reverse for
	// the same reason.
	int err = proto_register(&loop_proto, 1);
	if (err)
		return err;
	err = sock_register(&loop_family_ops);
	if (err)
		proto_unregister(&loop_proto);
	return err;
}

void unregister_family()
{
	sock_unregister(AF_LOOP);
	proto_unregister(&loop_proto);
}

}  // namespace loop_family
