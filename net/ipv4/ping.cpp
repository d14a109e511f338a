// Ping sockets: unprivileged ICMP echo. A datagram socket of protocol 1
// whose "port" is the echo identifier: sends carry it, echo replies and
// errors about our requests find the socket by it. Creation is limited to
// the groups of net.ipv4.ping_group_range.
//
// The table's lock is empty on this one processor: changes run with
// bottom halves off, lookups in the receive softirq.
#include "atomic_rmw.h"
#include "cred.h"
#include "err.h"
#include "errno.h"
#include "interrupt.h"
#include "net/icmp.h"
#include "net/inet_sock.h"
#include "net/netdevice.h"
#include "net/route.h"
#include "net/udp.h"
#include "net_namespace.h"
#include "proc_fs.h"
#include "seq_file.h"
#include "string.h"
#include "vfs.h"

namespace quarn {

// Ties echo identifiers to sockets and moves ICMP echo traffic between them and the network.
// ping_get_port links a socket into the shared slot table and ping_unhash takes it out. ping_rcv
// and ping_err find it there through ping_socket_lookup, which returns a reference that they must
// put. ping_ipv4_sendmsg stamps the socket's identifier into the user's header, so that the
// answers lead back to the same socket. The socket layer reaches these methods through ping_prot,
// and ping_table_init has to run before the table is used.
void ipv4_sk_update_pmtu(skbuff *skb, sock *sk, u32 mtu);
void ipv4_sk_redirect(skbuff *skb, sock *sk);

namespace {

// The mask picks a slot only while the size is a power of two. Identifier 4660 (0x1234) falls in
// slot 52, and so does 4724, so a search must compare the whole identifier too.
constexpr unsigned int PING_HTABLE_SIZE = 64;
constexpr unsigned int PING_HTABLE_MASK = PING_HTABLE_SIZE - 1;

// Slot = identifier & 63; each chain ends in a marker naming its slot.
struct {
	hash_list_head hash[PING_HTABLE_SIZE];
} ping_socket_table;
u16 ping_ident_rover;

hash_list_head *ping_slot(unsigned int ident) { return &ping_socket_table.hash[ident & PING_HTABLE_MASK]; }
sock *sk_of(hash_list_node *n) { return container_of(n, &sock::hash_link); }

// Two sockets may share an identifier only if both have reuse set: the caller passes its own flag,
// the holder's is read here. except keeps a socket from conflicting with itself. Bottom halves
// must be off during the walk.
bool ident_in_use(unsigned int ident, const sock *except, bool reuse)
{
	for (hash_list_node *n = ping_slot(ident)->first; !udp_is_nulls(n); n = n->next) {
		sock *sk2 = sk_of(n);
		if (sk2 != except && sk2->local_port == ident && (!reuse || !sk2->reuse))
			return true;
	}
	return false;
}

// The socket of an echo identifier that accepts a packet to laddr on
// device dif, with a reference; none.
sock *ping_socket_lookup(net *ns, u16 ident, be32 laddr, int dif)
{
	for (hash_list_node *n = ping_slot(ident)->first; !udp_is_nulls(n); n = n->next) {
		sock *sk = sk_of(n);
		if (!net_eq(sock_net(sk), ns) || sk->local_port != ident || sk->family != AF_INET)
			continue;
		if ((sk->bound_addr && sk->bound_addr != laddr) || (sk->bound_ifindex && sk->bound_ifindex != dif))
			continue;
		// Taken before the return, because the caller goes on using the socket after the walk; it
		// gives the reference back with sock_put.
		sock_hold(sk);
		return sk;
	}
	return nullptr;
}

// Both ends count. A range with low above high admits nobody: for 1 and 0, gid 1 passes the first
// test and fails the second.
bool gid_in(u32 gid, u32 low, u32 high) { return low <= gid && gid <= high; }

}  // namespace

// The walks stop at a marker and do not test for null, so the markers must be in place before the
// first bind, lookup or /proc read.
void ping_table_init()
{
	for (unsigned int i = 0; i < PING_HTABLE_SIZE; i++)
		ping_socket_table.hash[i].first = udp_nulls_marker(i);
}

// ---- Identifiers --------------------------------------------------------------------------------

int ping_get_port(sock *sk, unsigned short ident)
{
	local_bh_disable();
	if (!ident) {
		// Zero asks for a free identifier. The search goes up from the last one handed out and
		// skips 0, which means unbound: after 65535 comes 1. The 65536 tries cover all 65535
		// usable values.
		u16 candidate = ping_ident_rover;
		bool found = false;
		for (u32 tries = 0; tries < 65536 && !found; tries++) {
			candidate = static_cast<u16>(candidate + 1);
			if (!candidate)
				candidate = 1;
			// With reuse false any holder is a conflict, so an automatic pick does not share an
			// identifier even if this socket allows it.
			found = !ident_in_use(candidate, nullptr, false);
		}
		if (!found)
			goto refuse;
		ping_ident_rover = candidate;
		ident = candidate;
	} else if (ident_in_use(ident, sk, sk->reuse)) {
		goto refuse;
	}
	// Set before the socket is linked, because ping_socket_lookup compares local_port with the
	// identifier that chose the chain.
	sk->local_port = ident;
	if (!nulls_hashed(&sk->hash_link)) {
		sock_hold(sk);  // the table's reference
		nulls_add_head(&sk->hash_link, ping_slot(ident));
		sock_prot_inuse_add(sock_net(sk), sk->cur_proto, 1);
	}
	local_bh_enable();
	return 0;
refuse:
	local_bh_enable();
	return 1;
}

// A ping socket enters its table only by its identifier.
void ping_hash(sock *) {}

void ping_unhash(sock *sk)
{
	local_bh_disable();
	if (nulls_hashed(&sk->hash_link)) {
		nulls_del(&sk->hash_link);
		sk->local_port = 0;
		inet_sk(sk)->source_port = 0;
		sock_prot_inuse_add(sock_net(sk), sk->cur_proto, -1);
		__sock_put(sk);  // the caller holds its own
	}
	local_bh_enable();
}

int ping_init_sock(sock *sk)
{
	u32 low, high;
	// The effective group is tried first, then the supplementary ones; a single group inside the
	// range is enough.
	inet_get_ping_group_range(sock_net(sk), &low, &high);
	const cred_jar *cred = current_cred();
	if (gid_in(cred->egid, low, high))
		return 0;
	const group_info *gi = cred->group_info;
	for (int i = 0; gi && i < gi->ngroups; i++)
		if (gid_in(group_at(gi, i), low, high))
			return 0;
	return -EACCES;
}

void ping_close(sock *sk, long) { sk_common_release(sk); }

int ping_bind(sock *sk, const void *uaddr, int addr_len)
{
	inet_sock *inet = inet_sk(sk);
	net *ns = sock_net(sk);
	auto *addr = static_cast<const sockaddr_in *>(uaddr);
	if (sk->family != AF_INET)
		return -EAFNOSUPPORT;
	if (addr_len < static_cast<int>(sizeof(*addr)))
		return -EINVAL;
	if (addr->sin_family != AF_INET && !(addr->sin_family == AF_UNSPEC && addr->sin_addr == INADDR_ANY))
		return -EAFNOSUPPORT;
	// The wildcard counts as local without a lookup. Multicast and broadcast are refused even
	// where the options below allow addresses this host does not own.
	u8 type = addr->sin_addr == INADDR_ANY ? static_cast<u8>(route_type_local) : inet_addr_type(ns, addr->sin_addr);
	if (type == route_type_multicast || type == route_type_broadcast)
		return -EADDRNOTAVAIL;
	if (type != route_type_local && !ns->ipv4.sysctl_ip_nonlocal_bind && !inet->free_bind && !inet->transparent)
		return -EADDRNOTAVAIL;
	unsigned short ident = net_to_host16(addr->sin_port);
	lock_sock(sk);
	int err = -EINVAL;
	int bound_dev = sk->bound_ifindex;
	if (sk->local_port)
		goto out;
	// Set before ping_get_port makes the socket findable, so that no packet can match it under the
	// wildcard address in between. A failure clears both fields again.
	if (addr->sin_family == AF_INET)
		sk->bound_addr = inet->send_source_addr = addr->sin_addr;
	if (ping_get_port(sk, ident)) {
		sk->bound_ifindex = bound_dev;
		sk->bound_addr = inet->send_source_addr = 0;
		err = -EADDRINUSE;
		goto out;
	}
	if (sk->bound_addr)
		sk->user_set |= SOCK_BINDADDR_LOCK;
	if (ident)
		sk->user_set |= SOCK_BINDPORT_LOCK;
	// local_port stays in host order for the table; source_port is in network order because
	// ping_ipv4_sendmsg copies it into the header as it is.
	inet->source_port = host_to_net16(sk->local_port);
	sk->dest_addr = 0;
	sk->dest_port = 0;
	sk_dst_reset(sk);
	err = 0;
out:
	release_sock(sk);
	return err;
}

// ---- Sending ------------------------------------------------------------------------------------

namespace {

struct ping_frag_info {
	icmp_header icmph;
	kernel_msghdr *msg;
	u32 wcheck;  // the data's running sum, header excluded
};

}  // namespace

// The fragment at offset 0 leaves room for the header written at the
// end; every copy adds to the data's sum at its place in the message.
int ping_getfrag(void *from, char *to, int offset, int fraglen, int, skbuff *)
{
	auto *pfh = static_cast<ping_frag_info *>(from);
	int pos = offset;
	// Offsets count from the ICMP header, which the iterator has already passed. For a first
	// fragment of 1480 bytes, 1472 bytes of data go in from position 8; a next call at offset 1480
	// copies its full length.
	if (!offset) {
		to += sizeof(icmp_header);
		fraglen -= sizeof(icmp_header);
		pos = sizeof(icmp_header);
	}
	u32 piece = 0;
	size_t n = static_cast<size_t>(fraglen);
	if (csum_and_copy_from_iter(to, n, &piece, &pfh->msg->iter) != n)
		return -EFAULT;
	// The position matters: in a piece that starts at an odd offset, each byte falls in the other
	// half of its 16-bit word, and csum_block_add allows for that.
	pfh->wcheck = csum_block_add(pfh->wcheck, piece, pos);
	return 0;
}

int ping_common_sendmsg(int family, kernel_msghdr *msg, size_t len, void *user_icmph, size_t icmph_len)
{
	if (len > 0xffff)
		return -EMSGSIZE;
	if (msg->flags & MSG_OOB)
		return -EOPNOTSUPP;
	// Moves the iterator past the header, so that ping_getfrag finds only data. A message shorter
	// than the header ends here with -EFAULT.
	if (copy_from_iter(user_icmph, icmph_len, &msg->iter) != icmph_len)
		return -EFAULT;
	if (family == AF_INET) {
		const auto *h = static_cast<const icmp_header *>(user_icmph);
		if (h->type != ICMP_ECHO || h->code != 0)
			return -EINVAL;
	}
	return 0;
}

int ping_ipv4_sendmsg(sock *sk, kernel_msghdr *msg, size_t len)
{
	inet_sock *inet = inet_sk(sk);
	net *ns = sock_net(sk);
	icmp_header user_icmph;
	int err = ping_common_sendmsg(AF_INET, msg, len, &user_icmph, sizeof(user_icmph));
	if (err)
		return err;
	be32 daddr;
	if (msg->name) {
		auto *usin = static_cast<const sockaddr_in *>(msg->name);
		if (msg->name_len < static_cast<int>(sizeof(*usin)))
			return -EINVAL;
		if (usin->sin_family != AF_INET)
			return -EAFNOSUPPORT;
		daddr = usin->sin_addr;
	} else {
		if (sk->state != TCP_ESTABLISHED)
			return -EDESTADDRREQ;
		daddr = sk->dest_addr;
	}
	ipv4_dgram_send ds;
	ipv4_route *rt = nullptr;
	ipv4_flow_key fl4 = {};
	ping_frag_info pfh;
	err = ipv4_dgram_send_setup(sk, msg, daddr, true, &ds);
	if (err)
		goto out;
	fl4.out_ifindex = ds.ipc.out_ifindex;
	fl4.in_ifindex = 1;
	fl4.mark = sk->mark;
	fl4.tos = ds.tos;
	fl4.scope = 0;
	fl4.protocol = IPPROTO_ICMP;
	fl4.flags = (inet->header_included || inet->transparent) ? flow_flag_any_source : 0;
	fl4.dst = ds.faddr;
	fl4.src = ds.saddr;
	rt = ip_route_output_flow(ns, &fl4, sk);
	if (IS_ERR(rt)) {
		err = static_cast<int>(PTR_ERR(rt));
		// An error pointer must not reach dst_release at out.
		rt = nullptr;
		if (err == -ENETUNREACH)
			ip_mib_add(ns, ip_mib_out_no_routes, 1);
		goto out;
	}
	err = -EACCES;
	if ((rt->flags & route_flag_broadcast) && !sock_flag(sk, SOCK_BROADCAST))
		goto out;
	if (msg->flags & MSG_CONFIRM)
		rt->head.confirm_pending = 1;
	err = 0;
	if ((msg->flags & MSG_PROBE) && !len)
		goto out;
	if (!ds.ipc.address)
		ds.ipc.address = fl4.dst;

	pfh.icmph = user_icmph;
	pfh.icmph.checksum = 0;
	// The identifier the user wrote is replaced by the socket's own, since replies are matched by
	// it. The user's sequence number stays.
	pfh.icmph.rest.echo.id = inet->source_port;
	pfh.msg = msg;
	pfh.wcheck = 0;
	lock_sock(sk);
	err = ipv4_append_data(sk, &fl4, ping_getfrag, &pfh, static_cast<int>(len), 0, &ds.ipc, &rt, msg->flags);
	if (err) {
		ipv4_flush_pending(sk);
	} else if (skbuff *skb = skb_peek(&sk->write_queue)) {
		pfh.icmph.checksum = csum_fold(csum_partial(&pfh.icmph, sizeof(pfh.icmph), pfh.wcheck));
		memcpy(skb_transport_header(skb), &pfh.icmph, sizeof(pfh.icmph));
		skb->checksum_state = CHECKSUM_NONE;
		// The datagram builder counts the echo request among ICMP's output.
		err = ipv4_push_pending(sk, &fl4);
	}
	release_sock(sk);
out:
	ipv4_dgram_send_done(&ds);
	if (rt)
		dst_release(&rt->head);
	return err ? err : static_cast<int>(len);
}

// ---- Receiving ----------------------------------------------------------------------------------

int ping_queue_rcv_skb(sock *sk, skbuff *skb)
{
	// The buffer is used up either way, queued or freed, so the caller must not touch it
	// afterwards.
	if (sock_queue_rcv_skb(sk, skb) < 0) {
		kfree_skb(skb);
		return -1;
	}
	return 0;
}

bool ping_rcv(skbuff *skb)
{
	net *ns = dev_net(skb->dev);
	// ICMP has pulled the header: readers get it back.
	skb_push(skb, static_cast<unsigned int>(skb->data - skb_transport_header(skb)));
	const auto *icmph = reinterpret_cast<const icmp_header *>(skb->data);
	// A reply is addressed to this host, so its destination is the local address to match.
	sock *sk = ping_socket_lookup(ns, net_to_host16(icmph->rest.echo.id), ip_hdr(skb)->daddr, skb->dev->ifindex);
	if (!sk)
		return false;
	// The socket gets a clone and the original stays with the caller. The result is true even if
	// cloning or queueing fails: it says only that a socket has this identifier.
	if (skbuff *clone = skb_clone(skb, GFP_ATOMIC))
		ping_queue_rcv_skb(sk, clone);
	sock_put(sk);
	return true;
}

int ping_recvmsg(sock *sk, kernel_msghdr *msg, size_t len, int noblock, int flags, int *addr_len)
{
	if (flags & MSG_OOB)
		return -EOPNOTSUPP;
	if (flags & MSG_ERRQUEUE)
		return inet_recv_errqueue(sk, msg, static_cast<int>(len), addr_len);
	int full = 0;
	// Time stamps and wireless status; no drop count.
	return inet_recv_from_header(sk, msg, len, noblock, flags, addr_len, &full, false);
}

void ping_err(skbuff *skb, int offset, u32 info)
{
	// data is at the quoted IP header, offset leads to the quoted ICMP header, and the transport
	// header is the error message itself. The quoted packet is one sent from here, so its source
	// is the local address for the lookup.
	const auto *iph = reinterpret_cast<const ipv4_header *>(skb->data);
	const auto *icmph = reinterpret_cast<const icmp_header *>(skb->data + offset);
	const auto *outer = reinterpret_cast<const icmp_header *>(skb_transport_header(skb));
	if (ipv4_version(iph) != 4 || icmph->type != ICMP_ECHO || icmph->code != 0)
		return;
	sock *sk = ping_socket_lookup(dev_net(skb->dev), net_to_host16(icmph->rest.echo.id), iph->saddr,
				      skb->dev->ifindex);
	if (!sk)
		return;
	inet_sock *inet = inet_sk(sk);
	int err;
	// Counts only without recv_errors: then a connected socket hears of hard errors alone, and an
	// unconnected one of none.
	bool harderr = false;
	switch (outer->type) {
	case ICMP_DEST_UNREACH:
		if (outer->code == ICMP_FRAG_NEEDED) {
			// info is passed as the MTU. In mode dont the socket gets no report at all, not even
			// on its error queue.
			ipv4_sk_update_pmtu(skb, sk, info);
			if (inet->pmtu_mode == ip_pmtu_mode_dont)
				goto out;
			err = EMSGSIZE;
			harderr = true;
		} else if (outer->code <= NR_ICMP_UNREACH) {
			// The test on code keeps the index inside the table; a higher code becomes a soft
			// EHOSTUNREACH.
			err = icmp_err_convert[outer->code].errno_value;
			harderr = icmp_err_convert[outer->code].fatal;
		} else {
			err = EHOSTUNREACH;
		}
		break;
	case ICMP_SOURCE_QUENCH:
		err = EREMOTEIO;
		break;
	case ICMP_REDIRECT:
		ipv4_sk_redirect(skb, sk);
		err = EREMOTEIO;
		break;
	case ICMP_PARAMETERPROB:
		err = EPROTO;
		harderr = true;
		break;
	default:
		err = EHOSTUNREACH;
		break;
	}
	if (inet->recv_errors)
		ipv4_queue_icmp_error(sk, skb, err, 0, info, const_cast<u8 *>(reinterpret_cast<const u8 *>(icmph)));
	else if (!harderr || sk->state != TCP_ESTABLISHED)
		goto out;
	// Stored before the callback, so that a reader it wakes finds the error.
	sk->pending_error = err;
	sk->on_error_report(sk);
out:
	sock_put(sk);
}

// ---- The proto record ---------------------------------------------------------------------------

namespace {

constexpr proto make_ping_prot()
{
	proto p{};
	p.close = ping_close;
	p.connect = ip4_datagram_connect;
	p.disconnect = udp_disconnect;
	p.init = ping_init_sock;
	p.setsockopt = ip_setsockopt;
	p.getsockopt = ip_getsockopt;
	p.sendmsg = ping_ipv4_sendmsg;
	p.recvmsg = ping_recvmsg;
	p.bind = ping_bind;
	p.backlog_rcv = ping_queue_rcv_skb;
	p.release_cb = ip4_datagram_release_cb;
	p.hash = ping_hash;
	p.unhash = ping_unhash;
	p.get_port = ping_get_port;
	p.object_size = sizeof(inet_sock);
	p.name[0] = 'P';
	p.name[1] = 'I';
	p.name[2] = 'N';
	p.name[3] = 'G';
	return p;
}

}  // namespace

proto ping_prot = make_ping_prot();

// ---- /proc/net/icmp -----------------------------------------------------------------------------

namespace {

struct ping_iter_state {
	unsigned int bucket;
	u16 family;
};

ping_iter_state *ping_state(seq_file_state *seq) { return static_cast<ping_iter_state *>(seq->private_data); }

// The next socket of the wanted family from sk on (none: the first),
// slot by slot; within a slot the chain is followed as it is.
sock *ping_next(ping_iter_state *state, sock *sk)
{
	// Going on from a socket relies on state->bucket still being its slot; the marker at the
	// chain's end then leads to the next slot.
	hash_list_node *n = sk ? sk->hash_link.next : ping_socket_table.hash[state->bucket].first;
	for (;;) {
		if (!udp_is_nulls(n)) {
			sock *cand = sk_of(n);
			if (sk || cand->family == state->family)
				return cand;
			n = n->next;
			continue;
		}
		if (++state->bucket >= PING_HTABLE_SIZE)
			return nullptr;
		sk = nullptr;
		n = ping_socket_table.hash[state->bucket].first;
	}
}

}  // namespace

void *ping_seq_start(seq_file_state *seq, loff_t *pos, u16 family)
{
	ping_iter_state *state = ping_state(seq);
	state->family = family;
	// Bottom halves stay off until ping_seq_stop, so that the chains cannot change under the walk.
	// seq_file calls stop even when start returns null.
	local_bh_disable();
	if (!*pos)
		return SEQ_START_TOKEN;
	state->bucket = 0;
	sock *sk = ping_next(state, nullptr);
	// Position 0 is the heading, so position 3 is the third socket: the call above finds the
	// first, and n, starting at 2, takes two more steps. A position past the end stops at null.
	for (loff_t n = *pos - 1; sk && n; n--)
		sk = ping_next(state, sk);
	return sk;
}

void *ping_seq_next(seq_file_state *seq, void *v, loff_t *pos)
{
	ping_iter_state *state = ping_state(seq);
	++*pos;
	if (v == SEQ_START_TOKEN) {
		state->bucket = 0;
		return ping_next(state, nullptr);
	}
	return ping_next(state, static_cast<sock *>(v));
}

void ping_seq_stop(seq_file_state *, void *) { local_bh_enable(); }

namespace {

void *ping_proc_start_ipv4(seq_file_state *seq, loff_t *pos) { return ping_seq_start(seq, pos, AF_INET); }

int ping_seq_show_line(seq_file_state *seq, void *v)
{
	if (v == SEQ_START_TOKEN)
		udp4_proc_heading(seq);
	else
		udp4_format_sock(seq, static_cast<sock *>(v), static_cast<int>(ping_state(seq)->bucket));
	return 0;
}

const seq_iter_ops ping_v4_seq_ops = {
	.start = ping_proc_start_ipv4, .stop = ping_seq_stop, .next = ping_seq_next, .show = ping_seq_show_line};

int ping_proc_open(inode_cache *inode, filp *file)
{
	return seq_open_net(inode, file, &ping_v4_seq_ops, sizeof(ping_iter_state));
}

const file_ops ping_seq_fops = {.llseek = seq_lseek, .read = seq_read, .open = ping_proc_open, .release = seq_release_net};

int ping_v4_proc_init_net(net *ns) { return proc_create("icmp", 0444, ns->proc_dir, &ping_seq_fops) ? 0 : -ENOMEM; }
void ping_v4_proc_exit_net(net *ns) { remove_proc_entry("icmp", ns->proc_dir); }

pernet_ops ping_v4_net_ops = {{}, ping_v4_proc_init_net, ping_v4_proc_exit_net, nullptr, nullptr, 0};

}  // namespace

int ping_proc_init() { return register_pernet_subsys(&ping_v4_net_ops); }

}  // namespace quarn
