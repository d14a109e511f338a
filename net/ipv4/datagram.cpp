// Connected datagram sockets (UDP, UDP-Lite, raw, ping): connect fixes
// the peer, resolves and caches the route and picks the source address;
// the lock-release hook rebuilds a cached route that went stale.
#include "atomic_rmw.h"
#include "err.h"
#include "errno.h"
#include "jiffies.h"
#include "net/flow_dissector.h"
#include "net/inet_sock.h"
#include "net/route.h"
#include "net_namespace.h"
#include "slab.h"
#include "string.h"

namespace quarn {

namespace {

bool is_multicast(be32 addr) { return (net_to_host32(addr) & 0xf0000000) == 0xe0000000; }

void fill_flow(ipv4_flow_key *fl4, sock *sk, int oif, be32 daddr, be32 saddr, be16 dport, u8 any_source)
{
	inet_sock *inet = inet_sk(sk);
	*fl4 = {};
	fl4->out_ifindex = oif;
	fl4->in_ifindex = 1;
	fl4->mark = sk->mark;
	fl4->tos = static_cast<u8>((inet->tos & ip_tos_mask) | (sock_flag(sk, SOCK_LOCAL_ROUTE) ? route_tos_onlink : 0));
	fl4->scope = 0;
	fl4->protocol = static_cast<u8>(sk->protocol);
	fl4->flags = any_source;
	fl4->dst = daddr;
	fl4->src = saddr;
	fl4->ports.ports.dport = dport;
	fl4->ports.ports.sport = inet->source_port;
}

}  // namespace

int __ip4_datagram_connect(sock *sk, const void *uaddr, int addr_len)
{
	inet_sock *inet = inet_sk(sk);
	auto *usin = static_cast<const sockaddr_in *>(uaddr);
	if (addr_len < static_cast<int>(sizeof(*usin)))
		return -EINVAL;
	if (usin->sin_family != AF_INET)
		return -EAFNOSUPPORT;
	sk_dst_reset(sk);

	int oif = sk->bound_ifindex;
	be32 saddr = inet->send_source_addr;
	if (is_multicast(usin->sin_addr)) {
		if (!oif)
			oif = inet->mc_ifindex;
		if (!saddr)
			saddr = inet->mc_source_addr;
	}
	net *ns = sock_net(sk);
	ipv4_flow_key *fl4 = &inet->cork_flow;
	u8 any_source = inet->transparent ? flow_flag_any_source : 0;
	fill_flow(fl4, sk, oif, usin->sin_addr, saddr, usin->sin_port, any_source);
	if (!fl4->dst || !fl4->src) {
		// Learn the missing addresses first; device and TOS are kept.
		ipv4_route *probe = __ip_route_output_key(ns, fl4);
		if (IS_ERR(probe)) {
			int err = static_cast<int>(PTR_ERR(probe));
			if (err == -ENETUNREACH)
				ip_mib_add(ns, ip_mib_out_no_routes, 1);
			return err;
		}
		dst_release(&probe->head);
		fill_flow(fl4, sk, oif, fl4->dst, fl4->src, usin->sin_port, any_source);
	}
	ipv4_route *rt = ip_route_output_flow(ns, fl4, sk);
	if (IS_ERR(rt)) {
		int err = static_cast<int>(PTR_ERR(rt));
		if (err == -ENETUNREACH)
			ip_mib_add(ns, ip_mib_out_no_routes, 1);
		return err;
	}
	if ((rt->flags & route_flag_broadcast) && !sock_flag(sk, SOCK_BROADCAST)) {
		dst_release(&rt->head);
		return -EACCES;
	}
	if (!inet->send_source_addr)
		inet->send_source_addr = fl4->src;
	if (!sk->bound_addr) {
		sk->bound_addr = fl4->src;
		if (sk->cur_proto->rehash)
			sk->cur_proto->rehash(sk);
	}
	sk->dest_addr = fl4->dst;
	sk->dest_port = usin->sin_port;
	sk->state = TCP_ESTABLISHED;
	flow_dissect_keys keys = {};
	keys.src = fl4->src;
	keys.dst = fl4->dst;
	keys.port16[0] = inet->source_port;
	keys.port16[1] = sk->dest_port;
	sk->tx_hash = flow_hash_from_keys(&keys);
	inet->ip_id_next = static_cast<u16>(jiffies);
	sk_dst_set(sk, &rt->head);
	return 0;
}

int ip4_datagram_connect(sock *sk, const void *uaddr, int addr_len)
{
	lock_sock(sk);
	int res = __ip4_datagram_connect(sk, uaddr, addr_len);
	release_sock(sk);
	return res;
}

void ip4_datagram_release_cb(sock *sk)
{
	inet_sock *inet = inet_sk(sk);
	dst_cache_entry *dst = sk->route_cache;
	if (!dst || !dst->obsolete_state || dst_check(dst, 0))
		return;
	rcu_read_lock();
	be32 daddr = sk->dest_addr;
	ip_options_rcu *inet_opt = inet->ip_opts;
	if (inet_opt && inet_opt->opt.srr_offset)
		daddr = inet_opt->opt.first_hop;
	ipv4_flow_key fl4;
	fill_flow(&fl4, sk, sk->bound_ifindex, daddr, inet->send_source_addr, sk->dest_port,
		  (inet->header_included || inet->transparent) ? flow_flag_any_source : 0);
	ipv4_route *rt = ip_route_output_flow(sock_net(sk), &fl4, sk);
	dst_cache_entry *ndst = IS_ERR(rt) ? nullptr : &rt->head;
	sk_dst_set(sk, ndst);
	rcu_read_unlock();
}

int ipv4_dgram_send_setup(sock *sk, kernel_msghdr *msg, be32 daddr, bool strict_route_onlink, ipv4_dgram_send *s)
{
	inet_sock *inet = inet_sk(sk);
	s->ipc = {};
	s->ipc.address = inet->send_source_addr;
	s->ipc.out_ifindex = sk->bound_ifindex;
	s->ipc.tos = -1;
	s->free_opts = false;
	sock_tx_timestamp(sk, &s->ipc.tx_flags);
	if (msg->control_len) {
		int err = ipv4_cmsg_parse(sock_net(sk), msg, &s->ipc);
		if (err)
			return err;
		s->free_opts = s->ipc.options != nullptr;
	}
	if (!s->ipc.options) {
		rcu_read_lock();
		ip_options_rcu *inet_opt = inet->ip_opts;
		if (inet_opt) {
			memcpy(&s->opt_copy, inet_opt, sizeof(inet_opt->rcu) + sizeof(inet_opt->opt) + inet_opt->opt.opt_length);
			s->ipc.options = &s->opt_copy.head;
		}
		rcu_read_unlock();
	}
	s->saddr = s->ipc.address;
	s->ipc.address = s->faddr = daddr;
	const ip_options *opt = s->ipc.options ? &s->ipc.options->opt : nullptr;
	if (opt && opt->srr_offset) {
		if (!daddr)
			return -EINVAL;
		s->faddr = opt->first_hop;
	}
	s->tos = static_cast<u8>((s->ipc.tos >= 0 ? s->ipc.tos : inet->tos) & ip_tos_mask);
	if (sock_flag(sk, SOCK_LOCAL_ROUTE) || (msg->flags & MSG_DONTROUTE) ||
	    (strict_route_onlink && opt && opt->strict_route))
		s->tos |= route_tos_onlink;
	if (is_multicast(daddr)) {
		if (!s->ipc.out_ifindex)
			s->ipc.out_ifindex = inet->mc_ifindex;
		if (!s->saddr)
			s->saddr = inet->mc_source_addr;
	} else if (!s->ipc.out_ifindex) {
		s->ipc.out_ifindex = inet->unicast_ifindex;
	}
	return 0;
}

void ipv4_dgram_send_done(ipv4_dgram_send *s)
{
	if (s->free_opts)
		kfree(s->ipc.options);
	s->free_opts = false;
}

int inet_recv_from_header(sock *sk, kernel_msghdr *msg, size_t len, int noblock, int flags, int *addr_len,
			  int *full_len, bool with_drops)
{
	int err;
	skbuff *skb = skb_recv_datagram(sk, static_cast<unsigned int>(flags), noblock, &err);
	if (!skb)
		return err;
	*full_len = static_cast<int>(skb->len);
	size_t copied = skb->len;
	if (len < copied) {
		msg->flags |= MSG_TRUNC;
		copied = len;
	}
	err = skb_copy_datagram_msg(skb, 0, msg, static_cast<int>(copied));
	if (!err) {
		if (with_drops)
			sock_recv_ts_and_drops(msg, sk, skb);
		else
			sock_recv_timestamp(msg, sk, skb);
		if (auto *sin = static_cast<sockaddr_in *>(msg->name)) {
			sin->sin_family = AF_INET;
			sin->sin_port = 0;
			sin->sin_addr = ip_hdr(skb)->saddr;
			memset(sin->sin_zero, 0, sizeof(sin->sin_zero));
			*addr_len = sizeof(*sin);
		}
		if (inet_sk(sk)->recv_cmsg_mask)
			ip_cmsg_recv(msg, skb);
	}
	skb_free_datagram(sk, skb);
	return err ? err : static_cast<int>(copied);
}

}  // namespace quarn
