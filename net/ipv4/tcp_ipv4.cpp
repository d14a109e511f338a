// TCP over IPv4: the operation tables through which TCP reaches IPv4,
// active open, the IPv4 steps of the passive open (request set-up, the
// SYN-ACK's route and send, the child), checksums, and the set-up and
// tear-down of a sock.
#include "atomic_rmw.h"
#include "err.h"
#include "errno.h"
#include "interrupt.h"
#include "jiffies.h"
#include "net/dst.h"
#include "net/flow_dissector.h"
#include "net/inet_sock.h"
#include "net/inet_timewait_sock.h"
#include "net/ipv4_sysctl.h"
#include "net/route.h"
#include "net/secure_seq.h"
#include "net/tcp.h"
#include "net_namespace.h"
#include "slab.h"
#include "string.h"

namespace quarn {

// ---- The tables ------------------------------------------------------------------------------------

const inet_csk_af_ops ipv4_specific = {
	.queue_xmit = ip_queue_xmit,
	.send_check = tcp_v4_send_check,
	.rebuild_header = inet_sk_rebuild_header,
	.sk_rx_dst_set = inet_sk_rx_dst_set,
	.conn_request = tcp_v4_conn_request,
	.syn_recv_sock = tcp_v4_syn_recv_sock,
	.net_header_len = sizeof(ipv4_header),
	.net_frag_header_len = 0,
	.sockaddr_len = sizeof(sockaddr_in),
	.setsockopt = ip_setsockopt,
	.getsockopt = ip_getsockopt,
	.addr2sockaddr = inet_csk_addr2sockaddr,
	.bind_conflict = inet_csk_bind_conflict,
	.mtu_reduced = tcp_v4_mtu_reduced,
};

const tcp_request_af_ops tcp_request_af_ops_ipv4 = {
	.mss_clamp = TCP_MSS_DEFAULT,
	.init_req = tcp_v4_request_init,
	.cookie_init_seq = cookie_v4_issue_sequence,
	.route_req = tcp_v4_request_route,
	.init_seq = tcp_v4_request_isn,
	.send_synack = tcp_v4_synack_send,
	.queue_hash_add = inet_csk_reqsk_queue_hash_add,
};

namespace {

void request_ack(const sock *sk, skbuff *skb, request_sock *req) { tcp_v4_request_ack_reply(sk, skb, req); }

}  // namespace

request_sock_ops tcp_request_ops_ipv4 = {
	.family = AF_INET,
	.object_size = sizeof(tcp_request_sock),
	.slab = nullptr,
	.slab_name = nullptr,
	.rtx_syn_ack = tcp_rtx_synack,
	.send_ack = request_ack,
	.send_reset = tcp_v4_reset_reply,
	.destructor = tcp_v4_request_free,
	.syn_ack_timeout = tcp_syn_ack_timeout,
};

timewait_sock_ops tcp_tw_sock_ops = {nullptr, nullptr, sizeof(tw_sock), tcp_twsk_unique, tcp_twsk_destructor};

namespace {

constexpr proto make_tcp_prot()
{
	proto p{};
	p.close = tcp_close;
	p.connect = tcp_v4_connect;
	p.disconnect = tcp_disconnect;
	p.accept = inet_csk_accept;
	p.ioctl = tcp_ioctl;
	p.init = tcp_v4_sock_init;
	p.destroy = tcp_v4_destroy_sock;
	p.shutdown = tcp_shutdown;
	p.setsockopt = tcp_setsockopt;
	p.getsockopt = tcp_getsockopt;
	p.sendmsg = tcp_sendmsg;
	p.recvmsg = tcp_recvmsg;
	p.sendpage = tcp_sendpage;
	p.bind = nullptr;
	p.backlog_rcv = tcp_v4_do_rcv;
	p.release_cb = tcp_release_cb;
	p.hash = inet_hash;
	p.unhash = inet_unhash;
	p.get_port = inet_csk_get_port;
	p.inuse_index = 0;
	p.stream_memory_free = tcp_unsent_below_lowat;
	p.enter_memory_pressure = tcp_enter_memory_pressure;
	p.quanta_in_use = &tcp_memory_allocated;
	p.sock_count = &tcp_sockets_allocated;
	p.pressure_flag = &tcp_memory_pressure;
	p.mem_limits = sysctl_tcp_mem;
	p.snd_limits = sysctl_tcp_wmem;
	p.rcv_limits = sysctl_tcp_rmem;
	p.header_room = 304;
	p.no_auto_bind = true;
	p.object_size = sizeof(tcp_socket);
	// Lookups may touch a freed-and-reused sock and re-check it.
	p.slab_extra_flags = 0x80000;
	p.orphans = &tcp_orphan_count;
	p.request_ops = &tcp_request_ops_ipv4;
	p.timewait_ops = &tcp_tw_sock_ops;
	p.hash_tables = &tcp_hashinfo;
	p.name[0] = 'T';
	p.name[1] = 'C';
	p.name[2] = 'P';
	return p;
}

}  // namespace

proto tcp_prot = make_tcp_prot();

// ---- Active open -----------------------------------------------------------------------------------

namespace {

void connect_flow(ipv4_flow_key *fl4, const sock *sk, be32 dst, be32 src, be16 sport, be16 dport)
{
	const inet_sock *inet = inet_sk(sk);
	*fl4 = ipv4_flow_key{};
	fl4->out_ifindex = sk->bound_ifindex;
	fl4->in_ifindex = 1;
	fl4->mark = sk->mark;
	fl4->tos = static_cast<u8>((inet->tos & ip_tos_mask) | (sock_flag(sk, SOCK_LOCAL_ROUTE) ? route_tos_onlink : 0));
	fl4->scope = 0;
	fl4->protocol = IPPROTO_TCP;
	fl4->flags = inet->transparent ? flow_flag_any_source : 0;
	fl4->dst = dst;
	fl4->src = src;
	fl4->ports.ports.sport = sport;
	fl4->ports.ports.dport = dport;
}

// The route of a connect: an unknown next hop or source is resolved first
// so that the final lookup sees both.
ipv4_route *route_connect(ipv4_flow_key *fl4, sock *sk, be32 dst, be32 src, be16 sport, be16 dport)
{
	net *ns = sock_net(sk);
	connect_flow(fl4, sk, dst, src, sport, dport);
	if (!dst || !src) {
		ipv4_route *rt = __ip_route_output_key(ns, fl4);
		if (IS_ERR(rt))
			return rt;
		dst_release(&rt->head);
		be32 d = fl4->dst, s = fl4->src;
		connect_flow(fl4, sk, d, s, sport, dport);
	}
	return ip_route_output_flow(ns, fl4, sk);
}

u32 tcp_v4_txhash(be32 saddr, be32 daddr, be16 sport, be16 dport)
{
	flow_dissect_keys keys{};
	keys.src = saddr;
	keys.dst = daddr;
	keys.port16[0] = sport;
	keys.port16[1] = dport;
	return flow_hash_from_keys(&keys);
}

}  // namespace

int tcp_v4_connect(sock *sk, const void *uaddr, int addr_len)
{
	auto *usin = static_cast<const sockaddr_in *>(uaddr);
	inet_sock *inet = inet_sk(sk);
	tcp_socket *tp = tcp_sk(sk);
	net *ns = sock_net(sk);

	if (addr_len < static_cast<int>(sizeof(sockaddr_in)))
		return -EINVAL;
	if (usin->sin_family != AF_INET)
		return -EAFNOSUPPORT;

	be32 daddr = usin->sin_addr, nexthop = daddr;
	ip_options_rcu *inet_opt = inet->ip_opts;
	if (inet_opt && inet_opt->opt.srr_offset) {
		if (!daddr)
			return -EINVAL;
		nexthop = inet_opt->opt.first_hop;
	}

	be16 orig_sport = inet->source_port, orig_dport = usin->sin_port;
	ipv4_flow_key *fl4 = &inet->cork_flow;
	ipv4_route *rt = route_connect(fl4, sk, nexthop, inet->send_source_addr, orig_sport, orig_dport);
	int err;
	if (IS_ERR(rt)) {
		err = static_cast<int>(PTR_ERR(rt));
		if (err == -ENETUNREACH)
			ip_mib_add(ns, ip_mib_out_no_routes, 1);
		return err;
	}
	if (rt->flags & (route_flag_multicast | route_flag_broadcast)) {
		dst_release(&rt->head);
		return -ENETUNREACH;
	}

	if (!inet_opt || !inet_opt->opt.srr_offset)
		daddr = fl4->dst;
	if (!inet->send_source_addr) {
		inet->send_source_addr = fl4->src;
		sk->bound_addr = fl4->src;
	}

	if (tp->rx_opt.ts_recent_time && sk->dest_addr != daddr) {
		// A timestamp learnt from another peer says nothing of this one.
		tp->rx_opt.ts_recent = 0;
		tp->rx_opt.ts_recent_time = 0;
		if (!tp->repair)
			tp->queue_end_seq = 0;
	}
	if (sysctl_tcp_tw_recycle && !tp->rx_opt.ts_recent_time && fl4->dst == daddr)
		tcp_fetch_timewait_stamp(sk, &rt->head);

	sk->dest_port = usin->sin_port;
	sk->dest_addr = daddr;
	inet_csk(sk)->ext_hdr_len = inet_opt ? inet_opt->opt.opt_length : 0;
	tp->rx_opt.peer_mss_limit = TCP_MSS_DEFAULT;

	// Hashed with a port before the SYN leaves, so that the answer finds us.
	tcp_set_state(sk, TCP_SYN_SENT);
	err = inet_hash_connect(nullptr, sk);
	if (err)
		goto failure;

	sk->tx_hash = tcp_v4_txhash(inet->send_source_addr, sk->dest_addr, inet->source_port, sk->dest_port);

	if (inet->source_port != orig_sport || sk->dest_port != orig_dport) {
		fl4->ports.ports.sport = inet->source_port;
		fl4->ports.ports.dport = sk->dest_port;
		dst_release(&rt->head);
		rt = ip_route_output_flow(ns, fl4, sk);
		if (IS_ERR(rt)) {
			err = static_cast<int>(PTR_ERR(rt));
			rt = nullptr;
			goto failure;
		}
	}

	sk->seg_kind = SKB_GSO_TCPV4;
	sk_setup_caps(sk, &rt->head);
	rt = nullptr;  // the sock holds it now

	if (!tp->queue_end_seq && !tp->repair)
		tp->queue_end_seq =
			secure_tcp_isn_ipv4(inet->send_source_addr, sk->dest_addr, inet->source_port, usin->sin_port);
	inet->ip_id_next = static_cast<u16>(tp->queue_end_seq ^ static_cast<u32>(jiffies));

	err = tcp_connect(sk);
	if (err)
		goto failure;
	return 0;

failure:
	// Back to CLOSE: unhashed, and an automatic port freed.
	tcp_set_state(sk, TCP_CLOSE);
	if (rt)
		dst_release(&rt->head);
	sk->route_features = 0;
	sk->dest_port = 0;
	return err;
}

// ---- Passive open ------------------------------------------------------------------------------------

int tcp_v4_conn_request(sock *sk, skbuff *skb)
{
	// Never answer a SYN sent to a broadcast or multicast address.
	if (skb_route(skb)->flags & (route_flag_broadcast | route_flag_multicast)) {
		tcp_ext_inc(sk, TCP_EXT_LISTENDROPS);
		return 0;
	}
	return tcp_conn_request(&tcp_request_ops_ipv4, &tcp_request_af_ops_ipv4, sk, skb);
}

namespace {

// The options a reply to the SYN carries, or none (without memory, or
// options that cannot be echoed). Out of line: few SYNs carry options, and
// inlined its register saves ran on every one.
[[gnu::noinline]] ip_options_rcu *request_echo_options(skbuff *skb, const ip_options *opt)
{
	unsigned int size = sizeof(ip_options_rcu) + ((opt->opt_length + 3u) & ~3u);
	auto *copy = static_cast<ip_options_rcu *>(kmalloc(size, GFP_ATOMIC));
	if (!copy)
		return nullptr;
	memset(copy, 0, size);
	if (ip_options_build_echo_reply(&copy->opt, skb, opt)) {
		kfree(copy);
		return nullptr;
	}
	return copy;
}

}  // namespace

void tcp_v4_request_init(request_sock *req, const sock *sk, skbuff *skb)
{
	inet_request_sock *ireq = inet_rsk(req);
	const ipv4_header *iph = ip_hdr(skb);
	req->bound_addr = iph->daddr;
	req->dest_addr = iph->saddr;
	ireq->no_srccheck = inet_sk(sk)->transparent;
	const ip_options *opt = &tcp_skb_cb(skb)->ip4.options;
	ireq->opt = opt->opt_length ? request_echo_options(skb, opt) : nullptr;
}

dst_cache_entry *tcp_v4_request_route(const sock *sk, ipv4_flow_key *fl, const request_sock *req, bool *strict)
{
	dst_cache_entry *dst = inet_csk_route_req(const_cast<sock *>(sk), fl, req);
	if (strict)
		*strict = dst && fl->dst == req->dest_addr;
	return dst;
}

u32 tcp_v4_request_isn(const skbuff *skb)
{
	const ipv4_header *iph = ip_hdr(skb);
	const tcp_header *th = tcp_hdr(skb);
	return secure_tcp_isn_ipv4(iph->daddr, iph->saddr, th->dest, th->source);
}

int tcp_v4_synack_send(const sock *sk, dst_cache_entry *dst, ipv4_flow_key *fl, request_sock *req, u16 queue_mapping,
		       tcp_fastopen_cookie_data *foc)
{
	ipv4_flow_key local;
	unsigned int mss;
	if (!dst) {
		dst = inet_csk_route_req(const_cast<sock *>(sk), fl ? fl : &local, req);
		if (!dst)
			return -1;
		mss = tcp_route_adv_mss(sk, dst);
	} else {
		// The route the request's window was sized for: its MSS is chosen.
		mss = inet_rsk(req)->adv_mss;
	}
	skbuff *skb = tcp_make_synack(sk, dst, req, foc, mss);
	if (!skb)
		return -1;
	tcp_v4_checksum_fill(skb, req->bound_addr, req->dest_addr);
	skb->queue_index = queue_mapping;
	int err = ip_build_and_send_pkt(skb, const_cast<sock *>(sk), req->bound_addr, req->dest_addr,
					inet_rsk(req)->opt);
	// Congestion notified: the SYN-ACK went out all the same.
	return err == 2 ? 0 : err;
}

void tcp_v4_request_free(request_sock *req)
{
	kfree(inet_rsk(req)->opt);
	inet_rsk(req)->opt = nullptr;
}

sock *tcp_v4_syn_recv_sock(sock *sk, skbuff *skb, request_sock *req, dst_cache_entry *dst)
{
	if (sk_acceptq_is_full(sk)) {
		tcp_ext_inc(sk, TCP_EXT_LISTENOVERFLOWS);
		goto exit;
	}
	{
		sock *newsk = tcp_create_openreq_child(sk, req, skb);
		if (!newsk)
			goto exit;
		inet_sock *newinet = inet_sk(newsk);
		inet_request_sock *ireq = inet_rsk(req);
		tcp_socket *newtp = tcp_sk(newsk);
		const ipv4_header *iph = ip_hdr(skb);

		newsk->seg_kind = SKB_GSO_TCPV4;
		inet_sk_rx_dst_set(newsk, skb);
		newsk->dest_addr = req->dest_addr;
		newsk->bound_addr = req->bound_addr;
		newinet->send_source_addr = req->bound_addr;
		newinet->ip_opts = ireq->opt;
		ireq->opt = nullptr;
		newinet->mc_ifindex = skb_route(skb) && skb_route(skb)->input_ifindex ? skb_route(skb)->input_ifindex
										       : skb->input_ifindex;
		newinet->mc_ttl = iph->ttl;
		newinet->rcv_tos = iph->tos;
		inet_csk(newsk)->ext_hdr_len = newinet->ip_opts ? newinet->ip_opts->opt.opt_length : 0;
		newsk->tx_hash = tcp_v4_txhash(newsk->bound_addr, newsk->dest_addr, newinet->source_port, newsk->dest_port);
		newinet->ip_id_next = static_cast<u16>(newtp->queue_end_seq ^ static_cast<u32>(jiffies));

		if (!dst) {
			dst = inet_csk_route_child_sock(sk, newsk, req);
			if (!dst) {
				// The child still names the listener's algorithm as the
				// clone copied it, without the module reference that
				// tcp_ca_openreq_child takes: its release must not drop
				// one, nor call the algorithm it never started.
				inet_csk(newsk)->ca_ops = nullptr;
				goto put_and_exit;
			}
		}
		sk_setup_caps(newsk, dst);
		tcp_ca_openreq_child(newsk, dst);
		tcp_sync_mss(newsk, dst->ops && dst->ops->path_mtu ? dst->ops->path_mtu(dst) : 1500);
		{
			u32 advmss = dst->ops && dst->ops->advertised_mss ? dst->ops->advertised_mss(dst) : 1460;
			const tcp_socket *ltp = tcp_sk(sk);
			if (ltp->rx_opt.user_mss && ltp->rx_opt.user_mss < advmss)
				advmss = ltp->rx_opt.user_mss;
			newtp->adv_mss = static_cast<u16>(advmss);
		}
		tcp_initialize_rcv_mss(newsk);

		if (__inet_inherit_port(sk, newsk) < 0)
			goto put_and_exit;
		__inet_hash_nolisten(newsk, nullptr);
		return newsk;

	put_and_exit:
		// The sock holds the route through its cache now, or none was found.
		dst = nullptr;
		inet_csk_prepare_forced_close(newsk);
		tcp_done(newsk);
		tcp_ext_inc(sk, TCP_EXT_LISTENDROPS);
		return nullptr;
	}
exit:
	dst_release(dst);
	tcp_ext_inc(sk, TCP_EXT_LISTENDROPS);
	return nullptr;
}

// ---- Checksums ---------------------------------------------------------------------------------------

namespace {

// Written out in both entries: the transmit path's send_check runs it on
// every segment sent, and as a call of its own it cost a frame.
[[gnu::always_inline]] inline void checksum_fill(skbuff *skb, be32 saddr, be32 daddr)
{
	tcp_header *th = tcp_hdr(skb);
	if (skb->checksum_state != CHECKSUM_PARTIAL) {
		// The whole sum in software: the pseudo-header's sum goes onto
		// the payload's (skb->csum) first and the header's is added
		// last. Ones'-complement addition does not mind the order, and
		// so only the header's address lives across the call.
		th->check = 0;
		u32 sum = csum_tcpudp_nofold(saddr, daddr, skb->len, IPPROTO_TCP, skb->csum);
		th->check = csum_fold(csum_partial(th, static_cast<int>(th->doff * 4u), sum));
		return;
	}
	th->check = static_cast<u16>(~csum_tcpudp_magic(saddr, daddr, skb->len, IPPROTO_TCP, 0));
	skb->csum_start = static_cast<u16>(skb_transport_header(skb) - skb->head);
	skb->csum_offset = 16;
}

}  // namespace

void tcp_v4_checksum_fill(skbuff *skb, be32 saddr, be32 daddr) { checksum_fill(skb, saddr, daddr); }

void tcp_v4_send_check(sock *sk, skbuff *skb) { checksum_fill(skb, sk->bound_addr, sk->dest_addr); }

// ---- Set-up and tear-down ----------------------------------------------------------------------------

int tcp_v4_sock_init(sock *sk)
{
	tcp_init_sock(sk);
	inet_csk(sk)->af_ops = &ipv4_specific;
	return 0;
}

void tcp_v4_destroy_sock(sock *sk)
{
	tcp_socket *tp = tcp_sk(sk);
	inet_csk_clear_xmit_timers(sk);
	tcp_ca_cleanup(sk);

	tcp_write_queue_purge(sk);
	skb_queue_purge(&tp->ooo_queue);
	skb_queue_purge(&tp->prequeue);
	tp->prequeue_memory = 0;

	if (inet_csk(sk)->bind_hash)
		inet_put_port(sk);
	tcp_fastopen_request_free(sk);
	local_bh_disable();
	tcp_sockets_allocated--;
	local_bh_enable();
}

void inet_sk_rx_dst_set(sock *sk, const skbuff *skb)
{
	dst_cache_entry *dst = skb_dst(skb);
	if (!dst)
		return;
	dst_cache_entry *held = dst_clone(dst);
	dst_release(rmw_exchange(&sk->rx_route, held, __ATOMIC_RELAXED));
	inet_sk(sk)->rx_route_ifindex = skb->input_ifindex;
}

}  // namespace quarn
