// The connection-sock core between the inet sock and TCP: binding a local
// port with its reuse rules, listening with a table of pending requests
// and an accept queue, accepting, the SYN-ACK timer with its pruning rule,
// the per-sock timers, child creation and destruction.
// Bucket changes run with bottom halves disabled; the request timer runs in
// softirq context and only bumps the removed counts, the owner only the
// queued ones.
#include "errno.h"
#include "interrupt.h"
#include "jhash.h"
#include "jiffies.h"
#include "err.h"
#include "net/inet_connection_sock.h"
#include "net/inet_sock.h"
#include "net/route.h"
#include "net/inet_hashtables.h"
#include "net/ipv4_sysctl.h"
#include "net/netns_ipv4.h"
#include "net/socket.h"
#include "net/tcp.h"
#include "net_namespace.h"
#include "prandom.h"
#include "sched.h"
#include "signal.h"
#include "slab.h"
#include "string.h"
#include "task.h"
#include "wait.h"

namespace quarn {

namespace {

constexpr int SK_FORCE_REUSE = 2;

inline inet_hashinfo *hashinfo_of(const sock *sk) { return static_cast<inet_hashinfo *>(sk->cur_proto->hash_tables); }

inline bool is_timewait(const sock *sk) { return sk->state == TCP_TIME_WAIT; }

// The address reuse a bucket can share with sk, and port reuse under one uid.
bool can_share(const sock *sk, const tcp_bind_bucket *tb, u32 uid)
{
	return (tb->fastreuse > 0 && sk->reuse && sk->state != TCP_LISTEN) ||
	       (tb->fastreuseport > 0 && sk->reuse_port && tb->fastuid == uid);
}

tcp_bind_bucket *find_bucket(inet_bind_hashbucket *head, u16 port)
{
	for (tcp_bind_bucket *tb = head->chain; tb; tb = tb->next)
		if (tb->port == port)
			return tb;
	return nullptr;
}

}  // namespace

int inet_csk_bind_conflict(const sock *sk, const tcp_bind_bucket *tb, bool relax)
{
	bool reuse = sk->reuse;
	bool reuseport = sk->reuse_port;
	u32 uid = sock_i_uid(const_cast<sock *>(sk));

	for (hash_list_node *n = tb->owners.first; n; n = n->next) {
		sock *sk2 = hlist_entry(n, sock, bind_link);
		if (sk2 == sk)
			continue;
		if (sk->bound_ifindex && sk2->bound_ifindex && sk->bound_ifindex != sk2->bound_ifindex)
			continue;
		bool overlap = !sk2->bound_addr || !sk->bound_addr || sk2->bound_addr == sk->bound_addr;
		if (!overlap)
			continue;
		bool addr_covered = reuse && sk2->reuse && sk2->state != TCP_LISTEN;
		bool port_covered = reuseport && sk2->reuse_port &&
				    (is_timewait(sk2) || uid == sock_i_uid(sk2));
		if (!addr_covered && !port_covered)
			return 1;
		if (!relax && reuse && sk2->reuse && sk2->state != TCP_LISTEN)
			return 1;
	}
	return 0;
}

int inet_csk_get_port(sock *sk, unsigned short snum)
{
	inet_hashinfo *h = hashinfo_of(sk);
	net *ns = sock_net(sk);
	u32 uid = sock_i_uid(sk);
	int attempts = 5;
	int smallest_size = -1;
	int ret = 1;
	bool automatic = snum == 0;
	tcp_bind_bucket *tb = nullptr;
	inet_bind_hashbucket *head = nullptr;
	auto conflict = [sk](const tcp_bind_bucket *b, bool relax) {
		const inet_csk_af_ops *ops = inet_csk(sk)->af_ops;
		return ops && ops->bind_conflict ? ops->bind_conflict(sk, b, relax) : inet_csk_bind_conflict(sk, b, relax);
	};
	auto reserved = [ns](int port) {
		const unsigned long *bits = ns->ipv4.local_reserved_ports;
		constexpr int word_bits = 8 * sizeof(unsigned long);
		return bits && ((bits[port / word_bits] >> (port % word_bits)) & 1);
	};

	local_bh_disable();
again:
	if (automatic) {
		int low, high;
		inet_get_local_port_range(ns, &low, &high);
		int remaining = high - low + 1;
		int smallest_rover = 0;
		bool chosen = false;
		smallest_size = -1;
		int rover = remaining > 0 ? low + static_cast<int>(prandom_u32() % static_cast<u32>(remaining)) : low;
		for (; remaining > 0 && !chosen; remaining--, rover = rover + 1 > high ? low : rover + 1) {
			if (reserved(rover))
				continue;
			head = &h->bhash[inet_bhashfn(static_cast<u16>(rover), h->bhash_size)];
			tb = find_bucket(head, static_cast<u16>(rover));
			if (!tb) {
				chosen = true;
				snum = static_cast<unsigned short>(rover);
				break;
			}
			if (can_share(sk, tb, uid) && (tb->num_owners < smallest_size || smallest_size == -1)) {
				smallest_size = tb->num_owners;
				smallest_rover = rover;
				if (atomic_read(&h->bsockets) > high - low + 1 && !conflict(tb, false)) {
					snum = static_cast<unsigned short>(smallest_rover);
					chosen = true;
					break;
				}
			}
			if (!conflict(tb, false)) {
				snum = static_cast<unsigned short>(rover);
				chosen = true;
				break;
			}
		}
		if (!chosen) {
			// Every port is held: share the least-owned one that allows it.
			if (smallest_size == -1)
				goto fail;
			snum = static_cast<unsigned short>(smallest_rover);
		}
	}
	head = &h->bhash[inet_bhashfn(snum, h->bhash_size)];
	tb = find_bucket(head, snum);
	if (tb && tb->owners.first) {
		if (sk->reuse == SK_FORCE_REUSE)
			goto success;
		if (!(can_share(sk, tb, uid) && smallest_size == -1) && conflict(tb, true)) {
			bool could_share = (sk->reuse && sk->state != TCP_LISTEN) ||
					   (tb->fastreuseport > 0 && sk->reuse_port && tb->fastuid == uid);
			if (automatic && could_share && smallest_size != -1 && --attempts >= 0)
				goto again;
			goto fail;
		}
	}
	if (!tb) {
		tb = inet_bind_bucket_new(h->bind_bucket_cachep, ns, head, snum);
		if (!tb)
			goto fail;
	}
	if (!tb->owners.first) {
		tb->fastreuse = (sk->reuse && sk->state != TCP_LISTEN) ? 1 : 0;
		if (sk->reuse_port) {
			tb->fastreuseport = 1;
			tb->fastuid = uid;
		} else {
			tb->fastreuseport = 0;
		}
	} else {
		if (tb->fastreuse && (!sk->reuse || sk->state == TCP_LISTEN))
			tb->fastreuse = 0;
		if (tb->fastreuseport && (!sk->reuse_port || tb->fastuid != uid))
			tb->fastreuseport = 0;
	}
success:
	if (!inet_csk(sk)->bind_hash)
		inet_bind_bucket_attach(sk, tb, snum);
	ret = 0;
fail:
	local_bh_enable();
	return ret;
}

// ---- Listening -------------------------------------------------------------------------------------

int inet_csk_reqsk_queue_len(const sock *sk)
{
	const reqsk_listen_table *t = inet_csk(sk)->accept_queue.listen_table;
	return t ? t->added - atomic_read(&t->removed) : 0;
}

int inet_csk_reqsk_queue_young(const sock *sk)
{
	const reqsk_listen_table *t = inet_csk(sk)->accept_queue.listen_table;
	return t ? t->young_added - atomic_read(&t->young_removed) : 0;
}

bool inet_csk_reqsk_queue_is_full(const sock *sk)
{
	const reqsk_listen_table *t = inet_csk(sk)->accept_queue.listen_table;
	return t && (inet_csk_reqsk_queue_len(sk) >> t->slots_log2) != 0;
}

int inet_csk_listen_start(sock *sk, int backlog)
{
	inet_conn_sock *icsk = inet_csk(sk);
	int rc = reqsk_listen_table_alloc(&icsk->accept_queue, static_cast<unsigned int>(backlog));
	if (rc)
		return rc;
	sk->accept_limit = 0;
	sk->accept_queued = 0;
	inet_csk_delack_init(sk);

	// The state comes first: the port check treats a listener strictly.
	sk->state = TCP_LISTEN;
	if (!sk->cur_proto->get_port(sk, sk->local_port)) {
		inet_sk(sk)->source_port = __builtin_bswap16(sk->local_port);
		sk_tx_queue_set(sk, -1);
		sk->route_cache = nullptr;  // a listener sends through its requests' routes
		sk->cur_proto->hash(sk);
		return 0;
	}
	sk->state = TCP_CLOSE;
	reqsk_listen_table_free(&icsk->accept_queue);
	return -EADDRINUSE;
}

void inet_csk_reqsk_queue_add(sock *sk, request_sock *req, sock *child)
{
	request_sock_queue *q = &inet_csk(sk)->accept_queue;
	req->child = child;
	req->next = nullptr;
	if (!q->accept_first)
		q->accept_first = req;
	else
		q->accept_last->next = req;
	q->accept_last = req;
	sk->accept_queued++;
}

sock *inet_csk_accept(sock *sk, int flags, int *err)
{
	inet_conn_sock *icsk = inet_csk(sk);
	request_sock_queue *q = &icsk->accept_queue;
	sock *newsk = nullptr;
	int error;

	lock_sock(sk);
	error = -EINVAL;
	if (sk->state != TCP_LISTEN)
		goto out_err;
	if (!q->accept_first) {
		long timeo = sock_rcvtimeo(sk, flags & 0x80);
		error = -EAGAIN;
		if (!timeo)
			goto out_err;
		for (;;) {
			waitqueue_entry wait;
			init_wait_entry(&wait, 0);
			// One waiter is woken per connection.
			prepare_to_wait_exclusive(&sk->wq->wait, &wait, TASK_INTERRUPTIBLE);
			release_sock(sk);
			if (!q->accept_first)
				timeo = schedule_timeout(timeo);
			lock_sock(sk);
			finish_wait(&sk->wq->wait, &wait);
			error = 0;
			if (q->accept_first)
				break;
			error = -EINVAL;
			if (sk->state != TCP_LISTEN)
				break;
			if (signal_pending(get_current())) {
				error = sock_intr_errno(timeo);
				break;
			}
			error = -EAGAIN;
			if (!timeo)
				break;
		}
		if (error)
			goto out_err;
	}
	{
		request_sock *req = q->accept_first;
		q->accept_first = req->next;
		if (!q->accept_first)
			q->accept_last = nullptr;
		sk->accept_queued--;
		newsk = req->child;
		// A Fast Open request lives on until its handshake completes.
		// The child's receive softirq may end the handshake meanwhile
		// (reqsk_fastopen_detach): it clears the flag and, while the
		// request still names the child, leaves the release to this
		// path, so that the flag is read and the child cleared in one
		// step with bottom halves masked.
		local_bh_disable();
		bool handshake_open = sk->state == TCP_LISTEN && q->fastopen && req->fastopen_counted;
		if (handshake_open)
			req->child = nullptr;
		local_bh_enable();
		if (!handshake_open)
			reqsk_put(req);
	}
	release_sock(sk);
	return newsk;
out_err:
	release_sock(sk);
	*err = error;
	return nullptr;
}

// ---- Pending requests -------------------------------------------------------------------------------

namespace {

u32 request_slot(be32 raddr, be16 rport, u32 seed, u32 size)
{
	// lookup3 over two words with the table's seed.
	u32 a = raddr, b = rport, c = 0;
	u32 init = seed + JHASH_INITVAL + (2 << 2);
	a += init, b += init, c += init;
	jhash_final(a, b, c);
	return c & (size - 1);
}

void request_timer_fn(unsigned long data) { inet_csk_request_timer_expired(reinterpret_cast<request_sock *>(data)); }

}  // namespace

void reqsk_queue_hash_req(request_sock_queue *queue, u32 slot, request_sock *req, unsigned long timeout)
{
	reqsk_listen_table *t = queue->listen_table;
	inet_rsk(req)->num_retrans = 0;
	inet_rsk(req)->num_timeout = 0;
	req->child = nullptr;
	req->hash = slot;
	setup_timer(&req->timer, request_timer_fn, reinterpret_cast<unsigned long>(req));
	mod_timer(&req->timer, jiffies + timeout);
	// One for the table, one for the timer.
	atomic_set(&req->ref_count, 2);
	req->next = t->slots[slot];
	t->slots[slot] = req;
}

void inet_csk_reqsk_queue_hash_add(sock *sk, request_sock *req, unsigned long timeout)
{
	request_sock_queue *q = &inet_csk(sk)->accept_queue;
	reqsk_listen_table *t = q->listen_table;
	u32 slot = request_slot(req->dest_addr, req->dest_port, t->hash_seed, t->slot_count);
	reqsk_queue_hash_req(q, slot, req, timeout);
	t->added++;
	t->young_added++;
}

// Softirqs off, as TCP's receive step always runs (the receive softirq, a
// timer, or the owner's backlog drain): no request timer can unlink a
// request during the walk.
request_sock *inet_csk_search_req(sock *sk, be16 rport, be32 raddr, be32 laddr)
{
	// Every request is linked before it is counted in and counted out
	// only after it is unlinked: a table whose counts agree holds none,
	// and its slot need not be hashed (a listener answering with cookies
	// keeps it so).
	if (!inet_csk_reqsk_queue_len(sk))
		return nullptr;
	reqsk_listen_table *t = inet_csk(sk)->accept_queue.listen_table;
	request_sock *found = nullptr;
	for (request_sock *req = t->slots[request_slot(raddr, rport, t->hash_seed, t->slot_count)]; req;
	     req = req->next) {
		if (req->dest_port == rport && req->dest_addr == raddr && req->bound_addr == laddr &&
		    req->req_ops->family == 2) {
			atomic_inc(&req->ref_count);
			found = req;
			break;
		}
	}
	return found;
}

void inet_csk_reqsk_queue_drop(sock *sk, request_sock *req)
{
	reqsk_listen_table *t = inet_csk(sk)->accept_queue.listen_table;
	bool found = false;
	local_bh_disable();
	if (t) {
		for (request_sock **pp = &t->slots[req->hash & (t->slot_count - 1)]; *pp; pp = &(*pp)->next) {
			if (*pp == req) {
				*pp = req->next;
				found = true;
				break;
			}
		}
	}
	local_bh_enable();
	// A timer stopped before it ran gives back its reference.
	if (del_timer(&req->timer))
		reqsk_put(req);
	if (found) {
		atomic_inc(&t->removed);
		if (inet_rsk(req)->num_timeout == 0)
			atomic_inc(&t->young_removed);
		reqsk_put(req);
	}
}

int inet_rtx_syn_ack(sock *sk, request_sock *req)
{
	int err = req->req_ops->rtx_syn_ack ? req->req_ops->rtx_syn_ack(sk, req) : -EOPNOTSUPP;
	if (!err)
		inet_rsk(req)->num_retrans++;
	return err;
}

void inet_csk_request_timer_expired(request_sock *req)
{
	sock *sk = req->listener;
	inet_conn_sock *icsk = inet_csk(sk);
	reqsk_listen_table *t = icsk->accept_queue.listen_table;

	if (sk->state != TCP_LISTEN || !t) {
		reqsk_put(req);
		return;
	}
	int max_retries = icsk->syn_retries ? icsk->syn_retries : sysctl_tcp_synack_retries;
	int thresh = max_retries;

	// With the table half full of requests that never completed, old
	// ones get fewer retries so that new ones find room.
	int qlen = inet_csk_reqsk_queue_len(sk);
	if (qlen >> (t->slots_log2 - 1)) {
		int young = inet_csk_reqsk_queue_young(sk) << 1;
		while (thresh > 2) {
			if (qlen < young)
				break;
			thresh--;
			young <<= 1;
		}
	}
	int defer = icsk->accept_queue.accept_defer;
	if (defer)
		max_retries = defer;

	inet_request_sock *ireq = inet_rsk(req);
	// A request whose final ACK came is no flood's: defer-accept or a full
	// accept queue held it back, and its peer, which took the connection
	// as open, is reset once it goes. The pruning spares it: it goes only
	// when all its retries are spent. Under defer-accept the SYN-ACK is
	// resent only at the end of the deferring, for a last ACK with data.
	bool expire = ireq->num_timeout >= thresh && (!ireq->acked || ireq->num_timeout >= max_retries);
	bool resend = !defer || !ireq->acked || ireq->num_timeout >= defer - 1;
	if (req->req_ops->syn_ack_timeout)
		req->req_ops->syn_ack_timeout(req);
	if (!expire && (!resend || !inet_rtx_syn_ack(sk, req) || ireq->acked)) {
		if (ireq->num_timeout++ == 0)
			atomic_inc(&t->young_removed);
		mod_timer(&req->timer, jiffies + tcp_synack_timeout(ireq->num_timeout));
		return;
	}
	inet_csk_reqsk_queue_drop(sk, req);
	reqsk_put(req);
}

// ---- Timers and endings -----------------------------------------------------------------------------

void inet_csk_init_xmit_timers(sock *sk, void (*retransmit_handler)(unsigned long),
			       void (*delack_handler)(unsigned long), void (*keepalive_handler)(unsigned long))
{
	inet_conn_sock *icsk = inet_csk(sk);
	unsigned long data = reinterpret_cast<unsigned long>(sk);
	setup_timer(&icsk->retransmit_timer, retransmit_handler, data);
	setup_timer(&icsk->delack_timer, delack_handler, data);
	setup_timer(&sk->timer, keepalive_handler, data);
	icsk->pending = 0;
	icsk->ack.pending = 0;
}

void inet_csk_clear_xmit_timers(sock *sk)
{
	inet_conn_sock *icsk = inet_csk(sk);
	icsk->pending = 0;
	icsk->ack.pending = 0;
	icsk->ack.blocked = 0;
	sk_stop_timer(sk, &icsk->retransmit_timer);
	sk_stop_timer(sk, &icsk->delack_timer);
	sk_stop_timer(sk, &sk->timer);
}

void inet_csk_delete_keepalive_timer(sock *sk) { sk_stop_timer(sk, &sk->timer); }

void inet_csk_reset_keepalive_timer(sock *sk, unsigned long len) { sk_reset_timer(sk, &sk->timer, jiffies + len); }

void inet_csk_addr2sockaddr(sock *sk, void *uaddr)
{
	auto *sin = static_cast<sockaddr_in *>(uaddr);
	sin->sin_family = 2;
	sin->sin_addr = sk->dest_addr;
	sin->sin_port = sk->dest_port;
}

// ---- Children ----------------------------------------------------------------------------------

namespace {

// The protocol's orphan count (an int the protocol names), if it keeps one.
void orphan_count_add(sock *sk, int delta)
{
	if (int *count = static_cast<int *>(sk->cur_proto->orphans))
		*count += delta;
}

}  // namespace

sock *inet_csk_clone_lock(const sock *sk, const request_sock *req, gfp_t gfp)
{
	sock *newsk = sk_clone_lock(sk, gfp);
	if (!newsk)
		return nullptr;
	inet_conn_sock *newicsk = inet_csk(newsk);
	newsk->state = TCP_SYN_RECV;
	newicsk->bind_hash = nullptr;
	newsk->dest_port = req->dest_port;
	newsk->local_port = req->local_port;
	inet_sk(newsk)->source_port = __builtin_bswap16(req->local_port);
	newsk->on_write_space = sk_stream_write_space;
	newsk->mark = inet_rsk(req)->ir_mark;
	newsk->cookie = 0;
	newicsk->retransmits = 0;
	newicsk->backoff = 0;
	newicsk->probes_out = 0;
	memset(&newicsk->accept_queue, 0, sizeof(newicsk->accept_queue));
	return newsk;
}

void inet_csk_prepare_forced_close(sock *sk)
{
	// The clone's second reference: the caller's goes with the destruction.
	sock_put(sk);
	sock_set_flag(sk, SOCK_DEAD);
	orphan_count_add(sk, 1);
	// Never bound by this sock: destruction must not release the port.
	sk->local_port = 0;
}

void inet_csk_destroy_sock(sock *sk)
{
	if (sk->cur_proto->destroy)
		sk->cur_proto->destroy(sk);
	sk_stream_kill_queues(sk);
	orphan_count_add(sk, -1);
	sock_put(sk);
}

void inet_csk_listen_stop(sock *sk)
{
	request_sock_queue *q = &inet_csk(sk)->accept_queue;
	request_sock *acc = q->accept_first;
	q->accept_first = q->accept_last = nullptr;
	reqsk_listen_queue_teardown(q);

	while (acc) {
		request_sock *req = acc;
		acc = req->next;
		sock *child = req->child;
		local_bh_disable();
		sock_hold(child);
		if (child->cur_proto->disconnect)
			child->cur_proto->disconnect(child, 0x80);
		sock_orphan(child);
		orphan_count_add(child, 1);
		if (req->fastopen_counted && child->family == 2)
			tcp_sk(child)->fastopen_request_sock = nullptr;
		inet_csk_destroy_sock(child);
		local_bh_enable();
		sock_put(child);
		sk->accept_queued--;
		reqsk_put(req);
	}
	if (fastopen_queue *fo = q->fastopen) {
		local_bh_disable();
		request_sock *req = fo->reset_head;
		fo->reset_head = fo->reset_tail = nullptr;
		local_bh_enable();
		while (req) {
			request_sock *next = req->next;
			reqsk_put(req);
			req = next;
		}
	}
}

// ---- Routes of requests and children ----------------------------------------------------------

namespace {

dst_cache_entry *route_request_flow(sock *sk, ipv4_flow_key *fl4, const request_sock *req, const ip_options_rcu *opt)
{
	const inet_sock *inet = inet_sk(sk);
	net *ns = sock_net(sk);
	// Filled in a local and stored whole: cleared in place, the record's
	// words were each written twice (the reads of the request and the
	// sock between might have been of it).
	ipv4_flow_key key{};
	key.out_ifindex = req->bound_ifindex;
	key.in_ifindex = 1;
	key.mark = inet_rsk(req)->ir_mark;
	key.tos = static_cast<u8>((inet->tos & ip_tos_mask) | (sock_flag(sk, SOCK_LOCAL_ROUTE) ? route_tos_onlink : 0));
	key.scope = route_scope_universe;
	key.protocol = static_cast<u8>(sk->protocol);
	key.flags = (inet->transparent || inet->header_included) ? flow_flag_any_source : 0;
	key.dst = opt && opt->opt.srr_offset ? opt->opt.first_hop : req->dest_addr;
	key.src = req->bound_addr;
	key.ports.ports.sport = host_to_net16(req->local_port);
	key.ports.ports.dport = req->dest_port;
	*fl4 = key;
	ipv4_route *rt = ip_route_output_flow(ns, fl4, sk);
	if (IS_ERR(rt))
		goto no_route;
	// A strict source route may not pass a gateway.
	if (opt && opt->opt.strict_route && rt->uses_gateway) {
		dst_release(&rt->head);
		goto no_route;
	}
	return &rt->head;
no_route:
	ip_mib_add(ns, ip_mib_out_no_routes, 1);
	return nullptr;
}

}  // namespace

dst_cache_entry *inet_csk_route_req(sock *sk, ipv4_flow_key *fl, const request_sock *req)
{
	return route_request_flow(sk, fl, req, inet_rsk(req)->opt);
}

dst_cache_entry *inet_csk_route_child_sock(sock *sk, sock *newsk, const request_sock *req)
{
	return route_request_flow(sk, &inet_sk(newsk)->cork_flow, req, inet_sk(newsk)->ip_opts);
}

dst_cache_entry *inet_csk_update_pmtu(sock *sk, u32 mtu)
{
	dst_cache_entry *dst = __sk_dst_check(sk, 0);
	if (!dst) {
		if (inet_sk_rebuild_header(sk))
			return nullptr;
		dst = __sk_dst_check(sk, 0);
		if (!dst)
			return nullptr;
	}
	if (dst->ops->update_pmtu)
		dst->ops->update_pmtu(dst, sk, nullptr, mtu);
	dst = __sk_dst_check(sk, 0);
	if (!dst && !inet_sk_rebuild_header(sk))
		dst = __sk_dst_check(sk, 0);
	return dst;
}

}  // namespace quarn
