// The AF_INET family: socket creation through the switch of transports
// by type and protocol, the family's socket operations that check and
// dispatch to the transport's proto, the namespace's port and ping group
// ranges and counter sets, and the start-up of the IPv4 protocols in
// their fixed order.
#include "atomic_rmw.h"
#include "capability.h"
#include "err.h"
#include "errno.h"
#include "net/igmp.h"
#include "panic.h"
#include "init.h"
#include "interrupt.h"
#include "kmod.h"
#include "net/arp.h"
#include "net/icmp.h"
#include "net/inet_frag.h"
#include "net/inet_sock.h"
#include "net/ipv4_sysctl.h"
#include "net/netdevice.h"
#include "net/route.h"
#include "net/tcp.h"
#include "net/udp.h"
#include "net_namespace.h"
#include "printk.h"
#include "rcupdate.h"
#include "sched.h"
#include "signal.h"
#include "slab.h"
#include "task.h"
#include "wait.h"

namespace quarn {

// The transports other parts bring (TCP, raw, ping) and their services.
extern proto tcp_prot;
extern proto raw_ipv4_prot;
extern proto ping_prot;
unsigned int tcp_poll(filp *file, socket *so, poll_wait_table *wait);
ssize_t tcp_splice_read(socket *so, loff_t *pos, void *pipe, size_t len, unsigned int flags);
int inet_csk_listen_start(sock *sk, int backlog);
int tcp_ipv4_boot_init();
void tcp_subsystem_init();
int tcp4_proc_init_pernet();
int raw_proc_init();
int ping_proc_init();
void ping_table_init();
void udplite4_register();
int ipmr_init();
void ip_mc_socket_drop_all(sock *sk);
int udp4_proc_init();
void ipv4_init();
int ipv4_receive(skbuff *skb, net_device *dev, packet_type_handler *pt, net_device *orig_dev);

// The protocol handlers installed at boot; TCP's is TCP's own record.
extern inet_protocol_handler tcp_ipv4_protocol;

namespace {

// One list for each socket type, indexed by the type. A walk ends when it comes back to the head,
// so the heads must be made to point at themselves before the first registration; inet_init does
// that.
list_link inet_protosw_lists[SOCK_MAX];

// Order matters within a type. UDP is registered before ping, so socket(AF_INET, SOCK_DGRAM, 0)
// takes UDP, the first entry found. The raw entry has protocol IPPROTO_IP and so serves as the
// wildcard for any nonzero protocol number.
inet_protosw inet_protosw_table[] = {
	{{}, SOCK_STREAM, IPPROTO_TCP, &tcp_prot, &inet_stream_ops, INET_PROTOSW_PERMANENT | INET_PROTOSW_ICSK},
	{{}, SOCK_DGRAM, IPPROTO_UDP, &udp_prot, &inet_dgram_ops, INET_PROTOSW_PERMANENT},
	{{}, SOCK_DGRAM, IPPROTO_ICMP, &ping_prot, &inet_dgram_ops, INET_PROTOSW_REUSE},
	{{}, SOCK_RAW, IPPROTO_IP, &raw_ipv4_prot, &inet_raw_ops, INET_PROTOSW_REUSE},
};

inet_protocol_handler icmp_protocol = {nullptr, icmp_receive, icmp_error_handler, 1, 1, 0};
inet_protocol_handler udp_protocol = {udp_ipv4_early_demux, udp_receive, udp_icmp_error, 1, 1, 0};
inet_protocol_handler igmp_protocol = {nullptr, igmp_receive, nullptr, 0, 1, 0};

// The frame type is kept in network byte order, the order in which it stands in the Ethernet
// header. 0x0800 is IPv4.
packet_type_handler ip_packet_type = {host_to_net16(0x0800), nullptr, ipv4_receive, nullptr, nullptr, {}};

// The initial namespace's counter sets (the only namespace).
ipv4_mib init_ipv4_mib;

}  // namespace

// ---- Switch and creation --------------------------------------------------------------------------

void inet_register_protosw(inet_protosw *p)
{
	// The type indexes the array of lists, so an out-of-range one must be refused before the list
	// is touched.
	if (p->type >= SOCK_MAX) {
		pr_err("IPv4: Ignoring attempt to register invalid socket type %d\n", p->type);
		return;
	}
	local_bh_disable();
	// Starts at the head itself, so that with no permanent entry the new one goes to the front of
	// the list.
	list_link *last_perm = &inet_protosw_lists[p->type];
	list_link *pos;
	for (pos = inet_protosw_lists[p->type].next; pos != &inet_protosw_lists[p->type]; pos = pos->next) {
		inet_protosw *answer = container_of(pos, &inet_protosw::list);
		// Permanent entries always stand in front, because each new entry goes in after the last
		// permanent one. The first entry without the flag therefore ends the search for a clash.
		if (!(answer->flags & INET_PROTOSW_PERMANENT))
			break;
		if (answer->protocol == p->protocol) {
			local_bh_enable();
			pr_err("IPv4: Attempt to override permanent protocol %d\n", p->protocol);
			return;
		}
		last_perm = pos;
	}
	// After the permanent entries: never hiding them under the wildcard
	// search, but hiding older ones that are not.
	__atomic_thread_fence(__ATOMIC_RELEASE);
	// inet_socket_create walks these lists under RCU alone, so the entry's own fields must be
	// visible before the link that leads to it. The fence orders the two.
	list_add(&p->list, last_perm);
	local_bh_enable();
}

// Takes a non-permanent transport out of the switch. It sleeps in synchronize_net, so it must not
// be called from atomic context.
void inet_unregister_protosw(inet_protosw *p)
{
	if (p->flags & INET_PROTOSW_PERMANENT) {
		pr_err("IPv4: Attempt to unregister permanent protocol %d\n", p->protocol);
		return;
	}
	local_bh_disable();
	list_del(&p->list);
	local_bh_enable();
	// Waits for readers that may still stand on the entry. Once this returns, the caller may reuse
	// or free the record.
	synchronize_net();
}

// Finds the transport by type and protocol, then allocates the sock, fills in the IPv4 defaults,
// and lets the transport hash and initialise it. kern skips the privilege check on raw sockets.
int inet_socket_create(net *ns, socket *so, int protocol, int kern)
{
	if (protocol < 0 || protocol >= 256)
		return -EINVAL;
	so->state = SS_UNCONNECTED;
	int err = -ESOCKTNOSUPPORT;
	inet_protosw *answer = nullptr;
	for (int attempt = 0;; attempt++) {
		// This error stays if the type has no transports at all. An entry that does not match
		// turns it into -EPROTONOSUPPORT: SOCK_STREAM with protocol 17 passes the TCP entry and
		// ends with that.
		err = -ESOCKTNOSUPPORT;
		rcu_read_lock();
		list_link *head = &inet_protosw_lists[so->type];
		for (list_link *pos = head->next; pos != head; pos = pos->next) {
			inet_protosw *p = container_of(pos, &inet_protosw::list);
			err = 0;
			if (protocol == p->protocol) {
				// An exact match counts only for a nonzero protocol. SOCK_RAW with protocol 0
				// meets the raw wildcard entry here, is not accepted, and ends with
				// -EPROTONOSUPPORT.
				if (protocol != IPPROTO_IP) {
					answer = p;
					break;
				}
			} else {
				if (protocol == IPPROTO_IP) {
					// The caller left the choice open, so the entry's number replaces the 0. A
					// stream socket asked for with 0 goes on as protocol 6, and that value is
					// stored in the sock below.
					protocol = p->protocol;
					answer = p;
					break;
				}
				// A wildcard entry keeps the caller's number: a raw socket for protocol 1 takes
				// the raw entry and stays protocol 1.
				if (p->protocol == IPPROTO_IP) {
					answer = p;
					break;
				}
			}
			err = -EPROTONOSUPPORT;
		}
		// Loading a module can sleep, so the read section ends first. The walk then starts over,
		// first after the request naming the type, next after the broader one; the third miss
		// returns the error.
		rcu_read_unlock();
		if (answer)
			break;
		// No transport is a module here, so these normally find nothing.
		if (attempt == 0)
			request_module("net-pf-%d-proto-%d-type-%d", AF_INET, protocol, so->type);
		else if (attempt == 1)
			request_module("net-pf-%d-proto-%d", AF_INET, protocol);
		else
			return err;
	}
	// The check follows the lookup, so an unprivileged caller with an unsupported raw protocol
	// gets the lookup's error and not -EPERM.
	if (so->type == SOCK_RAW && !kern && !ns_capable(ns->owner_userns, CAP_NET_RAW))
		return -EPERM;

	so->call_ops = answer->ops;
	proto *prot = answer->prot;
	sock *sk = sk_alloc(ns, AF_INET, GFP_KERNEL, prot);
	if (!sk)
		return -ENOBUFS;
	if (answer->flags & INET_PROTOSW_REUSE)
		sk->reuse = 1;
	inet_sock *inet = inet_sk(sk);
	inet->is_conn_sock = (answer->flags & INET_PROTOSW_ICSK) != 0;
	inet->no_defrag = 0;
	if (so->type == SOCK_RAW) {
		// A raw socket has no port, so its protocol number takes that place. This also makes it
		// hashed at creation below, and keeps the send paths from giving it an ephemeral port.
		sk->local_port = static_cast<u16>(protocol);
		if (protocol == IPPROTO_RAW)
			inet->header_included = 1;
	}
	inet->pmtu_mode = ns->ipv4.sysctl_ip_no_pmtu_disc ? ip_pmtu_mode_dont : ip_pmtu_mode_want;
	inet->ip_id_next = 0;

	sock_init_data(so, sk);
	sk->on_destroy = inet_sock_destruct;
	sk->protocol = static_cast<u8>(protocol);
	sk->backlog_handler = prot->backlog_rcv;
	inet->unicast_ttl = -1;
	// Multicast defaults: sent packets are looped back to local members, and the TTL of 1 keeps
	// them on the local network until the program raises it.
	inet->mc_loop = 1;
	inet->mc_all = 1;
	inet->mc_ttl = 1;
	inet->mc_ifindex = 0;
	inet->mc_memberships = nullptr;
	inet->rcv_tos = 0;
	// Nonzero only for raw sockets at this point. Stream and datagram sockets get their port
	// later, by bind or on first use.
	if (sk->local_port) {
		inet->source_port = host_to_net16(sk->local_port);
		if (prot->hash)
			prot->hash(sk);
	}
	if (prot->init) {
		err = prot->init(sk);
		if (err) {
			// The sock may already be hashed and is tied to the socket, so it goes through the
			// common release and is not simply freed.
			sk_common_release(sk);
			return err;
		}
	}
	return 0;
}

// Makes a socket for the kernel's own use and hands back its sock. On failure the result is left
// unwritten.
int inet_ctl_sock_create(sock **result, unsigned short family, unsigned short type, unsigned char protocol,
			 net *ns)
{
	socket *so;
	int err = sock_create_kern(family, type, protocol, &so);
	if (err < 0)
		return err;
	sock *sk = so->sk;
	// Lets the sock allocate memory where sleeping is not allowed, such as in softirq context.
	sk->alloc_flags = GFP_ATOMIC;
	// Received packets must never find a control socket.
	if (sk->cur_proto->unhash)
		sk->cur_proto->unhash(sk);
	(void)ns;
	*result = sk;
	return 0;
}

// Runs as the sock's on_destroy hook, set at creation. The queues are purged first, and memory
// accounting is reclaimed after that, when the purged buffers no longer count. The two state
// checks return before the options and routes are released.
void inet_sock_destruct(sock *sk)
{
	inet_sock *inet = inet_sk(sk);
	skb_queue_purge(&sk->receive_queue);
	skb_queue_purge(&sk->error_queue);
	sk_mem_reclaim(sk);
	if (sk->type == SOCK_STREAM && sk->state != TCP_CLOSE) {
		pr_err("IPv4: Attempt to release TCP socket in state %d %p\n", sk->state, static_cast<void *>(sk));
		return;
	}
	if (!sock_flag(sk, SOCK_DEAD)) {
		pr_err("IPv4: Attempt to release alive inet socket %p\n", static_cast<void *>(sk));
		return;
	}
	kfree(inet->ip_opts);
	inet->ip_opts = nullptr;
	// The exchange takes the pointer and clears the field in one step, so the reference is dropped
	// once even if another path clears the same cache.
	dst_release(rmw_exchange(&sk->route_cache, nullptr, __ATOMIC_RELAXED));
	dst_release(rmw_exchange(&sk->rx_route, nullptr, __ATOMIC_RELAXED));
}

// ---- Socket operations ----------------------------------------------------------------------------

int inet_release(socket *so)
{
	// A socket without a sock is accepted, so a second release does nothing and returns 0.
	sock *sk = so->sk;
	if (!sk)
		return 0;
	ip_mc_socket_drop_all(sk);
	long timeout = 0;
	// An exiting task does not linger: it closes with timeout 0, so the end of a process is not
	// held up by unsent data.
	if (sock_flag(sk, SOCK_LINGER) && !(get_current()->flags & PF_EXITING))
		timeout = sk->linger_jiffies;
	// Detached before close, since the sock may be gone when close returns. It must not be reached
	// through the socket after this.
	so->sk = nullptr;
	sk->cur_proto->close(sk, timeout);
	return 0;
}

// A transport with its own bind takes over entirely, and none of the checks below apply to it.
// Otherwise the address and privilege are checked without the lock, and the sock's state is
// checked and changed under it.
int inet_bind(socket *so, void *uaddr, int addr_len)
{
	sock *sk = so->sk;
	inet_sock *inet = inet_sk(sk);
	net *ns = sock_net(sk);
	if (sk->cur_proto->bind)
		return sk->cur_proto->bind(sk, uaddr, addr_len);
	if (addr_len < static_cast<int>(sizeof(sockaddr_in)))
		return -EINVAL;
	auto *addr = static_cast<const sockaddr_in *>(uaddr);
	if (addr->sin_family != AF_INET) {
		// Old programs bind the any address without a family.
		if (addr->sin_family != AF_UNSPEC || addr->sin_addr != INADDR_ANY)
			return -EAFNOSUPPORT;
	}
	// The kind of the address, from the routing tables. It decides both whether the address may be
	// bound and which source address is used for sending.
	u8 chk_addr_ret = inet_addr_type(ns, addr->sin_addr);
	// An address that is not on this host is refused unless the namespace setting, free_bind or
	// transparent allows it. Multicast and broadcast addresses pass, as a receiver may bind to
	// them to filter what arrives.
	if (!ns->ipv4.sysctl_ip_nonlocal_bind && !(inet->free_bind || inet->transparent) &&
	    addr->sin_addr != INADDR_ANY && chk_addr_ret != route_type_local &&
	    chk_addr_ret != route_type_multicast && chk_addr_ret != route_type_broadcast)
		return -EADDRNOTAVAIL;
	unsigned short snum = net_to_host16(addr->sin_port);
	// Port 0 asks for any free port and needs no privilege. Port 80 needs the capability, port
	// 1024 does not.
	if (snum && snum < 1024 && !ns_capable(ns->owner_userns, CAP_NET_BIND_SERVICE))
		return -EACCES;

	lock_sock(sk);
	int err = -EINVAL;
	// A sock can be bound once. A port already held, whether from an earlier bind or an automatic
	// one, gives -EINVAL.
	if (sk->state != TCP_CLOSE || sk->local_port)
		goto out;
	// Set before get_port, which is handed only the sock and the port, so the address must already
	// be in place there. A refusal clears both fields again.
	sk->bound_addr = inet->send_source_addr = addr->sin_addr;
	if (chk_addr_ret == route_type_multicast || chk_addr_ret == route_type_broadcast)
		inet->send_source_addr = 0;  // the device's address is used for sending
	if (sk->cur_proto->get_port(sk, snum)) {
		inet->send_source_addr = sk->bound_addr = 0;
		err = -EADDRINUSE;
		goto out;
	}
	if (sk->bound_addr)
		sk->user_set |= SOCK_BINDADDR_LOCK;
	if (snum)
		sk->user_set |= SOCK_BINDPORT_LOCK;
	inet->source_port = host_to_net16(sk->local_port);
	sk->dest_addr = 0;
	sk->dest_port = 0;
	// A cached route may have been looked up with the old source address.
	sk_dst_reset(sk);
	err = 0;
out:
	release_sock(sk);
	return err;
}

// Gives the sock a free port if it has none. Callers test the port without the lock, so it is
// tested again here: of two threads sending at once, the second finds the port set and succeeds
// without taking another.
int inet_bind_ephemeral(sock *sk)
{
	lock_sock(sk);
	if (!sk->local_port) {
		if (sk->cur_proto->get_port(sk, 0)) {
			release_sock(sk);
			return -EAGAIN;
		}
		inet_sk(sk)->source_port = host_to_net16(sk->local_port);
	}
	release_sock(sk);
	return 0;
}

// Only the family is needed here, so two bytes are enough to disconnect with AF_UNSPEC. For any
// other family the full length goes on to the transport. The port is fixed first, so that the peer
// has one to answer.
int inet_dgram_connect(socket *so, void *uaddr, int addr_len, int flags)
{
	sock *sk = so->sk;
	if (addr_len < static_cast<int>(sizeof(u16)))
		return -EINVAL;
	if (static_cast<const sockaddr_in *>(uaddr)->sin_family == AF_UNSPEC)
		return sk->cur_proto->disconnect(sk, flags);
	if (!inet_sk(sk)->source_port && inet_bind_ephemeral(sk))
		return -EAGAIN;
	return sk->cur_proto->connect(sk, uaddr, addr_len);
}

namespace {

// Sleeps while the sock is in SYN-SENT or SYN-RECV, the socket lock
// released while asleep; the time left, 0 when it ran out.
long inet_wait_for_connect(sock *sk, long timeo, int writebias)
{
	waitqueue_entry wait;
	init_wait_entry(&wait, 0);
	// The task is queued before the state is tested, so a wake-up between the test and the sleep
	// is not lost. The same holds for the call at the loop's end.
	prepare_to_wait(&sk->wq->wait, &wait, TASK_INTERRUPTIBLE);
	sk->writers_waiting += writebias;
	while ((1 << sk->state) & ((1 << TCP_SYN_SENT) | (1 << TCP_SYN_RECV))) {
		release_sock(sk);
		timeo = schedule_timeout(timeo);
		lock_sock(sk);
		// A signal or an expired timeout ends the wait whatever the state is, so the caller must
		// look at the state again.
		if (signal_pending(get_current()) || !timeo)
			break;
		prepare_to_wait(&sk->wq->wait, &wait, TASK_INTERRUPTIBLE);
	}
	finish_wait(&sk->wq->wait, &wait);
	sk->writers_waiting -= writebias;
	return timeo;
}

}  // namespace

// The caller must hold the socket lock, which is dropped and retaken while waiting. The socket's
// state carries an attempt across calls. For a non-blocking socket the first call gives
// -EINPROGRESS, further ones -EALREADY, the first after the handshake 0, and the next -EISCONN.
int __inet_stream_connect(socket *so, void *uaddr, int addr_len, int flags)
{
	sock *sk = so->sk;
	if (addr_len < static_cast<int>(sizeof(u16)))
		return -EINVAL;
	int err;
	if (static_cast<const sockaddr_in *>(uaddr)->sin_family == AF_UNSPEC) {
		err = sk->cur_proto->disconnect(sk, flags);
		so->state = err ? SS_DISCONNECTING : SS_UNCONNECTED;
		return err;
	}
	switch (so->state) {
	case SS_CONNECTED:
		return -EISCONN;
	case SS_CONNECTING:
		// Not returned at once: if the handshake has ended since the last call, the code below
		// goes on to report success or the failure.
		err = -EALREADY;
		break;
	case SS_UNCONNECTED:
		if (sk->state != TCP_CLOSE)
			return -EISCONN;
		err = sk->cur_proto->connect(sk, uaddr, addr_len);
		if (err < 0)
			return err;
		so->state = SS_CONNECTING;
		err = -EINPROGRESS;
		break;
	default:
		return -EINVAL;
	}
	// Zero for a non-blocking call, which then returns the pending error without sleeping.
	long timeo = sock_sndtimeo(sk, flags & SOCK_NONBLOCK);
	if ((1 << sk->state) & ((1 << TCP_SYN_SENT) | (1 << TCP_SYN_RECV))) {
		if (!timeo)
			return err;
		// A Fast Open request with data counts as one more pending writer
		// (TCP marks it through its own record).
		timeo = inet_wait_for_connect(sk, timeo, 0);
		// The socket stays SS_CONNECTING, so the handshake goes on and a later call can pick up
		// its outcome, even when it finished just as the signal came.
		if (signal_pending(get_current()))
			return sock_intr_errno(timeo);
		if ((1 << sk->state) & ((1 << TCP_SYN_SENT) | (1 << TCP_SYN_RECV)))
			return err;
	}
	// The attempt failed, by a refusal or a timeout for example. The socket goes back to
	// unconnected so that connect may be tried again, unless the transport cannot be disconnected.
	if (sk->state == TCP_CLOSE) {
		err = sock_error(sk);
		if (!err)
			err = -ECONNABORTED;
		so->state = SS_UNCONNECTED;
		if (sk->cur_proto->disconnect(sk, flags))
			so->state = SS_DISCONNECTING;
		return err;
	}
	so->state = SS_CONNECTED;
	return 0;
}

int inet_stream_connect(socket *so, void *uaddr, int addr_len, int flags)
{
	lock_sock(so->sk);
	int err = __inet_stream_connect(so, uaddr, addr_len, flags);
	release_sock(so->sk);
	return err;
}

int inet_accept(socket *so, socket *newsock, int flags)
{
	sock *sk1 = so->sk;
	// The transport's accept replaces this with its own reason when it returns no sock.
	int err = -EINVAL;
	if (!sk1->cur_proto->accept)
		return err;
	sock *sk2 = sk1->cur_proto->accept(sk1, flags, &err);
	if (!sk2)
		return err;
	// The new sock is already live and may be receiving packets, so it is tied to the new socket
	// under its own lock.
	lock_sock(sk2);
	sock_graft(sk2, newsock);
	sk2->tx_queue_hint = -1;
	newsock->state = SS_CONNECTED;
	release_sock(sk2);
	return 0;
}

int inet_listen(socket *so, int backlog)
{
	sock *sk = so->sk;
	lock_sock(sk);
	int err = -EINVAL;
	if (so->state != SS_UNCONNECTED || so->type != SOCK_STREAM)
		goto out;
	if (sk->state != TCP_CLOSE && sk->state != TCP_LISTEN)
		goto out;
	// Calling listen on a listening socket skips the set-up and changes only the limit below, so
	// the backlog can be changed without losing queued connections.
	if (sk->state != TCP_LISTEN) {
		err = tcp_fastopen_listen_setup(sk, backlog);
		if (err)
			goto out;
		err = inet_csk_listen_start(sk, backlog);
		if (err)
			goto out;
	}
	sk->accept_limit = static_cast<u32>(backlog);
	err = 0;
out:
	release_sock(sk);
	return err;
}

int inet_getname(socket *so, void *uaddr, int *uaddr_len, int peer)
{
	sock *sk = so->sk;
	inet_sock *inet = inet_sk(sk);
	auto *sin = static_cast<sockaddr_in *>(uaddr);
	sin->sin_family = AF_INET;
	if (peer) {
		// With peer equal to 1 a closed or still connecting sock has no peer to report. Other
		// nonzero values skip the state test but still need a destination port.
		if (!sk->dest_port ||
		    (((1 << sk->state) & ((1 << TCP_CLOSE) | (1 << TCP_SYN_SENT))) && peer == 1))
			return -ENOTCONN;
		sin->sin_port = sk->dest_port;
		sin->sin_addr = sk->dest_addr;
	} else {
		sin->sin_port = inet->source_port;
		// A socket bound to any address reports the source chosen for sending, if there is one;
		// otherwise the result is 0.0.0.0.
		sin->sin_addr = sk->bound_addr ? sk->bound_addr : inet->send_source_addr;
	}
	// The whole structure is handed to the caller, so the padding is cleared to keep old memory
	// contents out of it.
	for (u8 &b : sin->sin_zero)
		b = 0;
	*uaddr_len = sizeof(*sin);
	return 0;
}

int inet_ioctl(socket *so, unsigned int cmd, unsigned long arg)
{
	sock *sk = so->sk;
	net *ns = sock_net(sk);
	user_ptr<void> uarg(static_cast<uintptr_t>(arg));
	switch (cmd) {
	case 0x8906:  // the last receive time
		return sock_get_timestamp(sk, uarg);
	case 0x8907:
		return sock_get_timestampns(sk, uarg);
	case 0x890b:  // SIOCADDRT
	case 0x890c:  // SIOCDELRT
	case 0x890d:  // the route message request
		return fib_route_ioctl(ns, cmd, uarg);
	case 0x8953:  // SIOCDARP
	case 0x8954:  // SIOCGARP
	case 0x8955:  // SIOCSARP
		return arp_table_ioctl(ns, cmd, uarg);
	case 0x8914:
	case 0x8915:
	case 0x8916:
	case 0x8917:
	case 0x8918:
	case 0x8919:
	case 0x891a:
	case 0x891b:
	case 0x891c:
	case 0x8934:
	case 0x8935:
		return ipv4_addr_ioctl(ns, cmd, uarg);
	default:
		if (sk->cur_proto->ioctl)
			return sk->cur_proto->ioctl(sk, static_cast<int>(cmd), arg);
		return -ENOIOCTLCMD;
	}
}

int inet_shutdown(socket *so, int how)
{
	sock *sk = so->sk;
	how++;  // 0 receive, 1 send, 2 both become their mask bits
	// A how of -1 becomes 0 and is refused by the second test, since it would shut down nothing.
	if ((how & ~SHUTDOWN_MASK) || !how)
		return -EINVAL;
	lock_sock(sk);
	// Settles a connect still in progress first: if the handshake is not done or has failed the
	// socket is disconnecting, otherwise it counts as connected.
	if (so->state == SS_CONNECTING) {
		if ((1 << sk->state) & ((1 << TCP_SYN_SENT) | (1 << TCP_SYN_RECV) | (1 << TCP_CLOSE)))
			so->state = SS_DISCONNECTING;
		else
			so->state = SS_CONNECTED;
	}
	int err = 0;
	switch (sk->state) {
	case TCP_CLOSE:
		err = -ENOTCONN;
		// Still set the bits, so that pollers of unconnected sockets wake.
		[[fallthrough]];
	default:
		sk->shutdown |= static_cast<u32>(how);
		if (sk->cur_proto->shutdown)
			sk->cur_proto->shutdown(sk, how);
		break;
	case TCP_LISTEN:
		// A listener has nothing to send, so shutting down only the send side does nothing.
		// Shutting down receive ends the listening through disconnect, the same way a pending
		// connect is given up.
		if (!(how & RCV_SHUTDOWN))
			break;
		[[fallthrough]];
	case TCP_SYN_SENT:
		err = sk->cur_proto->disconnect(sk, SOCK_NONBLOCK);
		so->state = err ? SS_DISCONNECTING : SS_UNCONNECTED;
		break;
	}
	// Called on every path that took the lock, also when the result is an error, so that waiters
	// look at the sock again.
	sk->on_state_change(sk);
	release_sock(sk);
	return err;
}

int inet_sendmsg(socket *so, kernel_msghdr *msg, size_t size)
{
	sock *sk = so->sk;
	// A datagram socket may send without bind, so it gets a port here. Transports that set
	// no_auto_bind are left alone.
	if (!inet_sk(sk)->source_port && !sk->cur_proto->no_auto_bind && inet_bind_ephemeral(sk))
		return -EAGAIN;
	return sk->cur_proto->sendmsg(sk, msg, size);
}

ssize_t inet_sendpage(socket *so, page *pg, int offset, size_t size, int flags)
{
	sock *sk = so->sk;
	if (!inet_sk(sk)->source_port && !sk->cur_proto->no_auto_bind && inet_bind_ephemeral(sk))
		return -EAGAIN;
	if (sk->cur_proto->sendpage)
		return sk->cur_proto->sendpage(sk, pg, offset, size, flags);
	return sock_no_sendpage(so, pg, offset, size, flags);
}

int inet_recvmsg(socket *so, kernel_msghdr *msg, size_t size, int flags)
{
	sock *sk = so->sk;
	int addr_len = 0;
	// The non-blocking flag goes to the transport as its own argument and is removed from the
	// others. The address length starts at 0, so a transport that writes no address reports none.
	int err = sk->cur_proto->recvmsg(sk, msg, size, flags & MSG_DONTWAIT, flags & ~MSG_DONTWAIT, &addr_len);
	if (err >= 0)
		msg->name_len = addr_len;
	return err;
}

int inet_recv_errqueue(sock *sk, kernel_msghdr *msg, int len, int *addr_len)
{
	if (sk->family == AF_INET)
		return ipv4_recv_error_queue(sk, msg, len, addr_len);
	return -EINVAL;
}

// Makes sure the sock has a valid route, looking one up again when the cached one has gone.
// Returns 0 with a route in place, or a negative error that is also kept as the soft error.
int inet_sk_rebuild_header(sock *sk)
{
	inet_sock *inet = inet_sk(sk);
	if (__sk_dst_check(sk, 0))
		return 0;
	be32 daddr = sk->dest_addr;
	ip_options_rcu *inet_opt = inet->ip_opts;
	// With a source route in the options the packet first goes to the listed hop, so the route is
	// looked up to that address and not to the final one.
	if (inet_opt && inet_opt->opt.srr_offset)
		daddr = inet_opt->opt.first_hop;
	net *ns = sock_net(sk);
	ipv4_flow_key *fl4 = &inet->cork_flow;
	// Rebuilds the whole key before each lookup, because a lookup may write its choices into it.
	// Only the source address differs between the calls.
	auto fill = [&](be32 saddr) {
		*fl4 = {};
		fl4->out_ifindex = sk->bound_ifindex;
		fl4->in_ifindex = 1;
		fl4->mark = sk->mark;
		fl4->tos = static_cast<u8>((inet->tos & ip_tos_mask) | (sock_flag(sk, SOCK_LOCAL_ROUTE) ? 1 : 0));
		fl4->scope = 0;
		fl4->protocol = static_cast<u8>(sk->protocol);
		fl4->flags = (inet->header_included || inet->transparent) ? flow_flag_any_source : 0;
		fl4->src = saddr;
		fl4->dst = daddr;
		fl4->ports.ports.sport = inet->source_port;
		fl4->ports.ports.dport = sk->dest_port;
	};
	fill(inet->send_source_addr);
	ipv4_route *rt = ip_route_output_flow(ns, fl4, sk);
	if (!IS_ERR(rt)) {
		sk_setup_caps(sk, &rt->head);
		return 0;
	}
	int err = static_cast<int>(PTR_ERR(rt));
	sk->route_features = 0;
	// The source may change only while the first SYN is unanswered. Later the peer knows the
	// connection by its address, and an address the program bound must stay.
	if (!sysctl_ip_dynaddr || sk->state != TCP_SYN_SENT || (sk->user_set & SOCK_BINDADDR_LOCK)) {
		sk->soft_error = -err;
		return err;
	}
	// Choose the source again: a dial-up link may have a new address.
	be32 old_saddr = inet->send_source_addr;
	// With source 0 the routing code picks an address and writes it to the key. That is read
	// before the next fill clears the key, and the lookup is then repeated with the address fixed.
	fill(0);
	rt = __ip_route_output_key(ns, fl4);
	if (IS_ERR(rt)) {
		sk->soft_error = -err;
		return err;
	}
	be32 new_saddr = fl4->src;
	dst_release(&rt->head);
	fill(new_saddr);
	rt = ip_route_output_flow(ns, fl4, sk);
	if (IS_ERR(rt)) {
		err = static_cast<int>(PTR_ERR(rt));
		sk->soft_error = -err;
		return err;
	}
	sk_setup_caps(sk, &rt->head);
	if (new_saddr != old_saddr) {
		if (sysctl_ip_dynaddr > 1)
			pr_info("IPv4: %s(): shifting inet->saddr from %pI4 to %pI4\n", "inet_sk_reselect_saddr",
				&old_saddr, &new_saddr);
		sk->bound_addr = inet->send_source_addr = new_saddr;
		// The address is part of what the sock is found by, so it is taken out and hashed again
		// under the new one.
		if (sk->cur_proto->unhash)
			sk->cur_proto->unhash(sk);
		if (sk->cur_proto->hash)
			sk->cur_proto->hash(sk);
	}
	return 0;
}

bool inet_sk_mc_loop(const sock *sk) { return inet_sk(sk)->mc_loop; }

const socket_call_ops inet_stream_ops = {
	.family = AF_INET,
	.owner = nullptr,
	.release = inet_release,
	.bind = inet_bind,
	.connect = inet_stream_connect,
	.socketpair = sock_no_socketpair,
	.accept = inet_accept,
	.getname = inet_getname,
	.poll = tcp_poll,
	.ioctl = inet_ioctl,
	.listen = inet_listen,
	.shutdown = inet_shutdown,
	.setsockopt = sock_common_setsockopt,
	.getsockopt = sock_common_getsockopt,
	.sendmsg = inet_sendmsg,
	.recvmsg = inet_recvmsg,
	.mmap = sock_no_mmap,
	.sendpage = inet_sendpage,
	.splice_read = tcp_splice_read,
	.set_peek_off = nullptr,
};

// Connect here only records a peer and has no handshake, so there is nothing to listen for or
// accept.
const socket_call_ops inet_dgram_ops = {
	.family = AF_INET,
	.owner = nullptr,
	.release = inet_release,
	.bind = inet_bind,
	.connect = inet_dgram_connect,
	.socketpair = sock_no_socketpair,
	.accept = sock_no_accept,
	.getname = inet_getname,
	.poll = udp_poll,
	.ioctl = inet_ioctl,
	.listen = sock_no_listen,
	.shutdown = inet_shutdown,
	.setsockopt = sock_common_setsockopt,
	.getsockopt = sock_common_getsockopt,
	.sendmsg = inet_sendmsg,
	.recvmsg = inet_recvmsg,
	.mmap = sock_no_mmap,
	.sendpage = inet_sendpage,
	.splice_read = nullptr,
	.set_peek_off = nullptr,
};

// The same as the datagram operations except for poll, which is the generic one and not UDP's.
const socket_call_ops inet_raw_ops = {
	.family = AF_INET,
	.owner = nullptr,
	.release = inet_release,
	.bind = inet_bind,
	.connect = inet_dgram_connect,
	.socketpair = sock_no_socketpair,
	.accept = sock_no_accept,
	.getname = inet_getname,
	.poll = datagram_poll,
	.ioctl = inet_ioctl,
	.listen = sock_no_listen,
	.shutdown = inet_shutdown,
	.setsockopt = sock_common_setsockopt,
	.getsockopt = sock_common_getsockopt,
	.sendmsg = inet_sendmsg,
	.recvmsg = inet_recvmsg,
	.mmap = sock_no_mmap,
	.sendpage = inet_sendpage,
	.splice_read = nullptr,
	.set_peek_off = nullptr,
};

const socket_family inet_socket_family = {AF_INET, inet_socket_create, nullptr};

// ---- Ranges and counters --------------------------------------------------------------------------

void inet_get_local_port_range(net *ns, int *low, int *high)
{
	// The two bounds must come from the same write. If a writer changes the range during the copy,
	// the sequence number differs and both are read again, so a caller never sees a low bound from
	// one range with a high bound from another.
	unsigned int seq;
	do {
		seq = read_seqcount_begin(&ns->ipv4.local_ports.lock);
		*low = ns->ipv4.local_ports.range[0];
		*high = ns->ipv4.local_ports.range[1];
	} while (read_seqcount_retry(&ns->ipv4.local_ports.lock, seq));
}

void inet_get_ping_group_range(net *ns, u32 *low, u32 *high)
{
	unsigned int seq;
	do {
		seq = read_seqcount_begin(&ns->ipv4.ping_group_range.lock);
		*low = ns->ipv4.ping_group_range.range[0];
		*high = ns->ipv4.ping_group_range.range[1];
	} while (read_seqcount_retry(&ns->ipv4.ping_group_range.lock, seq));
}

int inet_net_defaults_init(net *ns)
{
	ns->ipv4.local_ports.range[0] = 32768;
	ns->ipv4.local_ports.range[1] = 61000;
	// No group may create ping sockets until the range is written.
	ns->ipv4.ping_group_range.range[0] = 1;
	// Low 1 above high 0 makes an empty range: no group number is both at least 1 and at most 0.
	ns->ipv4.ping_group_range.range[1] = 0;
	return 0;
}

// Allocates the counter sets and publishes them in the namespace only when all are there.
int ipv4_mib_net_init(net *ns)
{
	ipv4_mib *mib = &init_ipv4_mib;
	mib->tcp = static_cast<u32 *>(kzalloc(tcp_mib_count * sizeof(u32), GFP_KERNEL));
	// Borrowed from the IP layer, which is why it is neither in the check below nor among the
	// frees.
	mib->ip = ip_mib_of(ns);
	mib->ext = static_cast<u32 *>(kzalloc(ext_mib_count * sizeof(u32), GFP_KERNEL));
	mib->udp = static_cast<u32 *>(kzalloc(udp_mib_count * sizeof(u32), GFP_KERNEL));
	mib->udplite = static_cast<u32 *>(kzalloc(udp_mib_count * sizeof(u32), GFP_KERNEL));
	mib->icmp = static_cast<u32 *>(kzalloc(icmp_mib_count * sizeof(u32), GFP_KERNEL));
	mib->icmpmsg = static_cast<u32 *>(kzalloc(icmpmsg_mib_count * sizeof(u32), GFP_KERNEL));
	// The allocations are checked together. kfree accepts null, so the same list of frees works
	// whichever of them failed.
	if (!mib->tcp || !mib->ext || !mib->udp || !mib->udplite || !mib->icmp || !mib->icmpmsg) {
		kfree(mib->icmpmsg);
		kfree(mib->icmp);
		kfree(mib->udplite);
		kfree(mib->udp);
		kfree(mib->ext);
		kfree(mib->tcp);
		return -ENOMEM;
	}
	mib->tcp[1] += 1;  // the retransmission-timeout algorithm
	mib->tcp[2] += 200;  // minimum RTO, ms
	mib->tcp[3] += 120000;  // maximum RTO, ms
	// The sets start zeroed, so adding is the same as setting. Taking 1 from 0 wraps to
	// 0xFFFFFFFF, which reads as -1 when signed.
	mib->tcp[4] -= 1;  // maximum connections: unlimited
	ns->ipv4.mib = mib;
	return 0;
}

ipv4_mib *ipv4_mib_of(net *ns) { return ns->ipv4.mib; }

u32 snmp_fold_field(const u32 *set, unsigned int index)
{
	unsigned long flags = arch_local_irq_save();
	u32 v = set[index];
	arch_local_irq_restore(flags);
	return v;
}

// On a 32-bit machine the value takes two loads. With interrupts off, an interrupt on this CPU
// cannot update the counter between them and leave halves of two different values.
u64 snmp_fold_field64(const u64 *set, unsigned int index)
{
	unsigned long flags = arch_local_irq_save();
	u64 v = set[index];
	arch_local_irq_restore(flags);
	return v;
}

// The increment is a load, an add and a store. An interrupt counting the same event in between
// would have its increment overwritten, so interrupts stay off; the saved flags let callers have
// them off already.
void snmp_inc_stats(u32 *set, unsigned int index)
{
	unsigned long flags = arch_local_irq_save();
	set[index]++;
	arch_local_irq_restore(flags);
}

// ---- Start-up -----------------------------------------------------------------------------------

namespace {

pernet_ops inet_defaults_ops = {{}, inet_net_defaults_init, nullptr, nullptr, nullptr, 0};
pernet_ops ipv4_mib_ops = {{}, ipv4_mib_net_init, nullptr, nullptr, nullptr, 0};

// A failure is only logged, and start-up goes on without that protocol.
void add_protocol(inet_protocol_handler *handler, unsigned char protocol, const char *name)
{
	if (inet_add_protocol(handler, protocol) < 0)
		pr_crit("IPv4: %s: Cannot add %s protocol\n", "inet_init", name);
}

}  // namespace

int inet_init()
{
	proto *protos[] = {&tcp_prot, &udp_prot, &raw_ipv4_prot, &ping_prot};
	unsigned int registered = 0;
	for (; registered < sizeof(protos) / sizeof(protos[0]); registered++) {
		int rc = proto_register(protos[registered], 1);
		if (rc) {
			// Undoes just the ones that succeeded, in reverse: if the third fails, registered is 2
			// and entries 1 and 0 are unregistered.
			while (registered--)
				proto_unregister(protos[registered]);
			return rc;
		}
	}
	sock_register(&inet_socket_family);

	add_protocol(&icmp_protocol, IPPROTO_ICMP, "ICMP");
	add_protocol(&udp_protocol, IPPROTO_UDP, "UDP");
	add_protocol(&tcp_ipv4_protocol, IPPROTO_TCP, "TCP");
	add_protocol(&igmp_protocol, IPPROTO_IGMP, "IGMP");

	// The heads must be ready before the loop below, as registration walks the list of its type.
	for (list_link &l : inet_protosw_lists)
		INIT_LIST_HEAD(&l);
	for (inet_protosw &p : inet_protosw_table)
		inet_register_protosw(&p);

	arp_boot_init();
	ipv4_init();
	tcp_ipv4_boot_init();
	tcp_subsystem_init();
	udp_boot_init();
	udplite4_register();
	ping_table_init();

	// The one step here that stops the boot on failure; the others that are checked after the
	// transports are registered log and go on.
	if (icmp_boot_init() < 0)
		panic("Failed to create the ICMP control socket.\n");
	if (ipmr_init())
		pr_crit("IPv4: %s: Cannot init ipv4 mroute\n", "inet_init");
	if (register_pernet_subsys(&inet_defaults_ops))
		pr_crit("IPv4: %s: Cannot init ipv4 inet pernet ops\n", "inet_init");
	if (register_pernet_subsys(&ipv4_mib_ops))
		pr_crit("IPv4: %s: Cannot init ipv4 mibs\n", "inet_init");

	raw_proc_init();
	tcp4_proc_init_pernet();
	udp4_proc_init();
	ping_proc_init();

	ipv4_frag_init();
	// Comes last, so that IPv4 frames are delivered only when the protocol handlers, routing and
	// fragment code are set up.
	dev_add_pack(&ip_packet_type);
	return 0;
}
fs_initcall(inet_init);

}  // namespace quarn
