// IPv4 output: the header builders of connection sockets, the local-output
// step every locally built datagram takes, the unicast and multicast route
// outputs, the MTU and fragmentation decision, and the hand-off to the
// neighbour layer with the cached link header.
//
// Runs in process context under the socket lock or in softirq context;
// the route and the option record are read under RCU for the call, the
// neighbour lookup and header copy with softirqs disabled. Nothing here
// sleeps.
#include "err.h"
#include "errno.h"
#include "interrupt.h"
#include "net/arp.h"
#include "net/csum.h"
#include "net/inet_sock.h"
#include "net/ip.h"
#include "net/ip_fib.h"
#include "net/ipv4_sysctl.h"
#include "net/neighbour.h"
#include "net/netdevice.h"
#include "net/route.h"
#include "net/sock.h"
#include "net_namespace.h"
#include "rcupdate.h"
#include "seqcount.h"
#include "skbuff.h"
#include "string.h"

namespace quarn {

namespace {

inline net *route_net(const ipv4_route *rt) { return dev_net(rt->head.dev); }

inline bool sock_is_inet(const sock *sk) { return sk && sk->family == 2; }

// The ARP entry of a next hop on a device, without a reference: valid
// while softirqs stay disabled. The table is ARP's, so its hash is
// arp_hash, called by name.
neighbour *arp_lookup_noref(neigh_table *tbl, net_device *dev, be32 key)
{
	neigh_bucket_table *nht = tbl->hash_table;
	u32 bucket = arp_hash(key, dev, nht->hash_seed) >> (32 - nht->shift);
	for (neighbour *n = nht->buckets[bucket]; n; n = n->next)
		if (n->dev == dev && *reinterpret_cast<const be32 *>(n->key) == key)
			return n;
	return nullptr;
}

// Copies a neighbour's cached link header in front of data under its
// sequence count, again from the start when a writer came between; the
// header's length. Any length and alignment.
[[gnu::noinline]] unsigned int neigh_header_copy(const neigh_header_cache *hh, u8 *data)
{
	unsigned int len, seq;
	do {
		seq = read_seqcount_begin(&hh->hh_lock);
		len = hh->hh_len;
		// The header ends at the first 16-byte boundary at or after its length.
		unsigned int room = len < HH_DATA_MOD ? HH_DATA_MOD : (len + HH_DATA_MOD - 1) & ~(HH_DATA_MOD - 1);
		memcpy(data - room, hh->hh_data, room);
	} while (read_seqcount_retry(&hh->hh_lock, seq));
	return len;
}

// Copies the cached link header in front of the data and queues the frame.
// Entered with bottom halves disabled for the copy: the transmission
// takes that level over and releases it. With xmit_inline (ip_queue_xmit:
// every TCP segment, whose frame has its registers saved already) the
// transmission is written out here too, one frame less on each segment;
// the other outputs keep the call.
template <bool xmit_inline = false>
[[gnu::always_inline]] inline int neigh_cached_header_output(neighbour *n, skbuff *skb)
{
	const neigh_header_cache *hh = &n->header_cache;
	u8 *data = skb->data;
	// An Ethernet header fits the first 16 bytes (its room), and the data
	// (an IPv4 header) is normally at a word boundary, as the cache's
	// words always are: that copy is four word moves here, done once when
	// no writer comes between. Any other header or alignment, and a copy
	// a writer overlapped, takes neigh_header_copy.
	unsigned int seq = read_seqcount_begin(&hh->hh_lock);
	unsigned int len = hh->hh_len;
	if (likely(len <= HH_DATA_MOD && !(reinterpret_cast<unsigned long>(data) & 3))) {
		u32 *words = reinterpret_cast<u32 *>(data - HH_DATA_MOD);
		const u32 *from = reinterpret_cast<const u32 *>(hh->hh_data);
		words[0] = from[0];
		words[1] = from[1];
		words[2] = from[2];
		words[3] = from[3];
		if (unlikely(read_seqcount_retry(&hh->hh_lock, seq)))
			len = neigh_header_copy(hh, data);
	} else {
		len = neigh_header_copy(hh, data);
	}
	// The push from the data pointer read before the copy, which wrote
	// only in front of it: the sequence count's barrier would have it read
	// again.
	skb->data = data - len;
	skb->len += len;
	if (xmit_inline)
		return dev_queue_xmit_bh_off_inline(skb, nullptr);
	return dev_queue_xmit_bh_off(skb, nullptr);
}

// The MTU a datagram meets on its route rt (the buffer's), with the
// route's path-MTU operation given: ip_skb_dst_mtu asks the route's family
// table. The two route outputs are installed only on routes of the IPv4
// table, whose operation is ipv4_route_path_mtu: they name it, and it is
// inlined.
[[gnu::always_inline]] inline unsigned int skb_route_mtu(const skbuff *skb, const ipv4_route *rt,
							 unsigned int (*path_mtu)(const dst_cache_entry *))
{
	const net_device *dev = rt->head.dev;
	const sock *sk = skb->owner_sock;
	if (sock_is_inet(sk) && inet_sk(sk)->pmtu_mode >= ip_pmtudisc_probe)
		return dev->mtu < 0xFFFF ? dev->mtu : 0xFFFF;
	// The buffer's own flag first: a local datagram (most of them) needs
	// neither the sysctl nor the route's lock word.
	if ((ipv4_cb(skb)->flags & ipskb_forwarded) && !route_net(rt)->ipv4.sysctl_ip_fwd_use_pmtu &&
	    !ipv4_route_mtu_locked(&rt->head))
		return dev->mtu < 0xFFFF ? dev->mtu : 0xFFFF;
	return path_mtu(&rt->head);
}

template <bool xmit_inline>
[[gnu::always_inline]] inline int ipv4_output_neigh_step(skbuff *skb, ipv4_route *rt, const ipv4_header *iph,
							  net_device *dev);

// rt and iph: the buffer's route and network header, as the caller has
// them (a header builder wrote that header; the route is not read back);
// dev: the route's device, as the caller has it (read again after the
// counters, whose stores may alias anything).
template <bool xmit_inline = false>
[[gnu::always_inline]] inline int ipv4_output_finish(sock *sk, skbuff *skb, ipv4_route *rt, const ipv4_header *iph,
						     net_device *dev)
{
	unsigned int mtu = skb_route_mtu(skb, rt, ipv4_route_path_mtu);
	if (skb_is_gso(skb)) {
		unsigned int seglen = skb_shinfo(skb)->gso_size + (skb->transport_offset - skb->network_offset);
		if (!(ipv4_cb(skb)->flags & ipskb_forwarded) || seglen <= mtu)
			return ipv4_output_neigh(sk, skb);
		skbuff *segs = __skb_gso_segment(skb, dev->features & ~NETIF_F_GSO_MASK, true);
		if (IS_ERR_OR_NULL(segs)) {
			kfree_skb(skb);
			return -ENOMEM;
		}
		consume_skb(skb);
		int ret = 0;
		while (segs) {
			skbuff *next = segs->next;
			segs->next = nullptr;
			int err = ip_fragment(sk, segs, ipv4_output_neigh);
			if (err && !ret)
				ret = err;
			segs = next;
		}
		return ret;
	}
	if (skb->len > mtu)
		return ip_fragment(sk, skb, ipv4_output_neigh);
	return ipv4_output_neigh_step<xmit_inline>(skb, rt, iph, dev);
}

// The header checksum of a header of ihl words.
[[gnu::always_inline]] inline void header_check_fill(ipv4_header *iph, unsigned int ihl)
{
	iph->check = 0;
	iph->check = ipv4_header_csum(iph, ihl);
}

// Writes an option-less header as its five words, with its length and
// its checksum, which is summed from the words as they are written rather
// than loaded back after the field stores (every TCP segment's header).
// The words as a little-endian processor lays out the fields.
[[gnu::always_inline]] inline void header_fill5(ipv4_header *iph, u8 tos, unsigned int len, be16 id, be16 frag_off,
						u8 ttl, u8 protocol, be32 saddr, be32 daddr)
{
	static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the header's first byte is a word's low one");
	u32 words[5];
	words[0] = 0x45 | static_cast<u32>(tos) << 8 | static_cast<u32>(host_to_net16(static_cast<u16>(len))) << 16;
	words[1] = id | static_cast<u32>(frag_off) << 16;
	words[2] = ttl | static_cast<u32>(protocol) << 8;
	words[3] = saddr;
	words[4] = daddr;
	u16 check = csum_fold(ip_header_sum_words(words[0], words[1], words[2], words[3], words[4]));
	words[2] |= static_cast<u32>(check) << 16;
	__builtin_memcpy(__builtin_assume_aligned(iph, 4), words, sizeof(words));
}

}  // namespace

void ip_send_check(ipv4_header *iph) { header_check_fill(iph, ipv4_ihl(iph)); }

unsigned int ip_skb_dst_mtu(const skbuff *skb)
{
	const ipv4_route *rt = skb_route(skb);
	return skb_route_mtu(skb, rt, rt->head.ops->path_mtu);
}

namespace {

// The TTL for a socket's unicast TTL setting (-1: none) on a route of
// these metrics.
[[gnu::always_inline]] inline int metrics_ttl(int unicast_ttl, const u32 *metrics)
{
	if (unicast_ttl >= 0)
		return unicast_ttl;
	u32 hoplimit = metrics[10 - 1];
	return hoplimit ? static_cast<int>(hoplimit) : sysctl_ip_default_ttl;
}

// The DF decision for a path-MTU mode on a route of these metrics.
[[gnu::always_inline]] inline bool metrics_dont_fragment(u8 mode, const u32 *metrics)
{
	return mode == ip_pmtudisc_do || (mode == ip_pmtudisc_want && !fib_metrics_mtu_locked(metrics));
}

}  // namespace

int ip_select_ttl(const sock *sk, const ipv4_route *rt)
{
	return metrics_ttl(sock_is_inet(sk) ? inet_sk(sk)->unicast_ttl : -1, dst_metrics_ptr(&rt->head));
}

bool ip_dont_fragment(const sock *sk, const ipv4_route *rt)
{
	return metrics_dont_fragment(inet_sk(sk)->pmtu_mode, dst_metrics_ptr(&rt->head));
}

namespace {

// A header with DF carries the socket's running identifier (0 without a
// peer) unless the buffer may be fragmented here after all (ignore-DF:
// UDP, ping, resets): such a datagram can still be cut, so it takes a
// generated identifier like a datagram without DF. df_kept: the header has
// DF and the buffer does not ignore it (a builder that set DF knows it).
// The identifier of a header whose DF is kept.
[[gnu::always_inline]] inline be16 ident_kept(sock *sk, int segs)
{
	if (sk && sk->dest_addr) {
		inet_sock *inet = inet_sk(sk);
		be16 id = host_to_net16(inet->ip_id_next);
		inet->ip_id_next = static_cast<u16>(inet->ip_id_next + segs);
		return id;
	}
	return 0;
}

[[gnu::always_inline]] inline void ident_select(ipv4_header *iph, sock *sk, int segs, bool df_kept)
{
	if (df_kept) {
		iph->id = ident_kept(sk, segs);
		return;
	}
	__ip_select_ident(iph, segs);
}

}  // namespace

void ip_select_ident_segs(skbuff *skb, sock *sk, int segs)
{
	ipv4_header *iph = ip_hdr(skb);
	ident_select(iph, sk, segs, (iph->frag_off & host_to_net16(ip_frag_dont)) && !skb->ignore_dont_fragment);
}

namespace {

// The local-output step: the length and the header checksum, then the
// route's output. Inline in the two header builders of connection sockets
// (every TCP segment and SYN-ACK): the call and its frame cost more than
// the step's own words. A builder gives the header it wrote and its
// length in words, not read back; ip_queue_xmit, which writes an
// option-less header with its length and checksum at once (header_fill5),
// takes the route's output alone.
template <bool xmit_inline>
[[gnu::always_inline]] inline int ipv4_output_step(sock *sk, skbuff *skb, ipv4_route *rt, const ipv4_header *iph);

// The header's part of the step.
[[gnu::always_inline]] inline void header_length_check_fill(ipv4_header *iph, unsigned int ihl, unsigned int len)
{
	iph->total_len = host_to_net16(static_cast<u16>(len));
	header_check_fill(iph, ihl);
}

// The route's part. With unicast_inline (ip_queue_xmit: every TCP
// segment) the unicast output is called by name and runs inline, one
// frame less on each segment; the others keep its one copy. dst: the
// buffer's route, as the builder has it; read back from the buffer after
// the header's byte stores, it was loaded a second time.
template <bool unicast_inline = false>
[[gnu::always_inline]] inline int ip_local_out_route(sock *sk, skbuff *skb, ipv4_header *iph, dst_cache_entry *dst)
{
	int (*output)(sock *, skbuff *) = dst->output;
	if (unicast_inline && output == ipv4_output)
		return ipv4_output_step<true>(sk, skb, route_of(dst), iph);
	return output(sk, skb);
}

[[gnu::always_inline]] inline int ip_local_out_finish(sock *sk, skbuff *skb, ipv4_header *iph, unsigned int ihl,
						      dst_cache_entry *dst)
{
	header_length_check_fill(iph, ihl, skb->len);
	return ip_local_out_route(sk, skb, iph, dst);
}

}  // namespace

int ip_local_out_sk(sock *sk, skbuff *skb)
{
	ipv4_header *iph = ip_hdr(skb);
	return ip_local_out_finish(sk, skb, iph, ipv4_ihl(iph), skb_dst(skb));
}

namespace {

// The unicast output; xmit_inline: see neigh_cached_header_output; rt
// and iph: see ipv4_output_finish.
template <bool xmit_inline>
[[gnu::always_inline]] inline int ipv4_output_step(sock *sk, skbuff *skb, ipv4_route *rt, const ipv4_header *iph)
{
	net_device *dev = rt->head.dev;
	net *ns = dev_net(dev);
	ip_mib_add(ns, ip_mib_out_requests, 1);
	ip_mib_add(ns, ip_mib_out_octets, skb->len);
	skb->dev = dev;
	skb->protocol = host_to_net16(0x0800);
	return ipv4_output_finish<xmit_inline>(sk, skb, rt, iph, dev);
}

}  // namespace

[[gnu::always_inline]] int ipv4_output(sock *sk, skbuff *skb)
{
	return ipv4_output_step<false>(sk, skb, skb_route(skb), ip_hdr(skb));
}

int ipv4_output_multicast(sock *sk, skbuff *skb)
{
	ipv4_route *rt = skb_route(skb);
	net_device *dev = rt->head.dev;
	net *ns = dev_net(dev);
	ip_mib_add(ns, ip_mib_out_requests, 1);
	ip_mib_add(ns, ip_mib_out_octets, skb->len);
	skb->dev = dev;
	skb->protocol = host_to_net16(0x0800);
	if (rt->flags & route_flag_multicast) {
		bool loop = !sock_is_inet(sk) || inet_sk(sk)->mc_loop;
		if (loop && ((rt->flags & route_flag_local) || !(ipv4_cb(skb)->flags & ipskb_forwarded))) {
			if (skbuff *copy = skb_clone(skb, GFP_ATOMIC))
				dev_loopback_xmit(sk, copy);
		}
		if (ip_hdr(skb)->ttl == 0) {
			kfree_skb(skb);
			return 0;
		}
	}
	if (rt->flags & route_flag_broadcast) {
		if (skbuff *copy = skb_clone(skb, GFP_ATOMIC))
			dev_loopback_xmit(sk, copy);
	}
	return ipv4_output_finish(sk, skb, rt, ip_hdr(skb), dev);
}

namespace {

// The neighbour output; xmit_inline: see neigh_cached_header_output; rt,
// iph and dev: see ipv4_output_finish.
template <bool xmit_inline>
[[gnu::always_inline]] inline int ipv4_output_neigh_step(skbuff *skb, ipv4_route *rt, const ipv4_header *iph,
							  net_device *dev)
{
	if (rt->type == route_type_multicast) {
		ip_mib_add(dev_net(dev), ip_mib_out_mcast_pkts, 1);
		ip_mib_add(dev_net(dev), ip_mib_out_mcast_octets, skb->len);
	} else if (rt->type == route_type_broadcast) {
		ip_mib_add(dev_net(dev), ip_mib_out_bcast_pkts, 1);
		ip_mib_add(dev_net(dev), ip_mib_out_bcast_octets, skb->len);
	}
	// The destination read here: a copy made for headroom has the same.
	be32 daddr = iph->daddr;
	unsigned int hh_len = ll_reserved_space(dev);
	if (static_cast<unsigned int>(skb_headroom(skb)) < hh_len && dev->header_ops) {
		skbuff *copy = skb_realloc_headroom(skb, hh_len);
		if (!copy) {
			kfree_skb(skb);
			return -ENOMEM;
		}
		if (sock *owner = skb->owner_sock) {
			skb_set_owner_w(copy, owner);
			copy->hash = skb->hash;
		}
		consume_skb(skb);
		skb = copy;
	}
	be32 next_hop = route_next_hop(rt, daddr);
	neigh_table *tbl = neigh_table_slots[NEIGH_ARP_TABLE];
	if (!tbl) {
		kfree_skb(skb);
		return -EINVAL;
	}
	local_bh_disable();
	neighbour *n = arp_lookup_noref(tbl, dev, next_hop);
	// Only a created entry can be an error: a found one is asked nothing.
	if (unlikely(!n)) {
		// The key by address only here: next_hop stays in a register.
		be32 key = next_hop;
		n = __neigh_create(tbl, &key, dev, false);
		if (IS_ERR_OR_NULL(n)) {
			local_bh_enable();
			kfree_skb(skb);
			return -EINVAL;
		}
	}
	if (rt->head.confirm_pending) {
		rt->head.confirm_pending = 0;
		if (n->confirmed_at != jiffies)
			n->confirmed_at = jiffies;
	}
	if ((n->state & NUD_CONNECTED) && n->header_cache.hh_len)
		return neigh_cached_header_output<xmit_inline>(n, skb);
	int ret = n->output(n, skb);
	local_bh_enable();
	return ret;
}

}  // namespace

[[gnu::always_inline]] int ipv4_output_neigh(sock *, skbuff *skb)
{
	ipv4_route *rt = skb_route(skb);
	return ipv4_output_neigh_step<false>(skb, rt, ip_hdr(skb), rt->head.dev);
}

int ip_queue_xmit(sock *sk, skbuff *skb, ipv4_flow_key *key)
{
	inet_sock *inet = inet_sk(sk);
	net *ns = sock_net(sk);
	rcu_read_lock();
	ip_options_rcu *inet_opt = rcu_dereference(inet->ip_opts);
	ipv4_route *rt = skb_route(skb);
	ipv4_header *iph;
	bool df;
	u8 ttl;
	unsigned int opt_len = inet_opt ? inet_opt->opt.opt_length : 0;
	if (rt)
		goto packet_routed;
	// __sk_dst_check with cookie 0, the route's check by ipv4_dst_check.
	rt = route_of(sk->route_cache);
	if (rt && !ipv4_dst_check(&rt->head)) {
		sk_dst_reset(sk);
		rt = nullptr;
	}
	if (!rt) {
		be32 daddr = sk->dest_addr;
		if (inet_opt && inet_opt->opt.srr_offset)
			daddr = inet_opt->opt.first_hop;
		*key = ipv4_flow_key{};
		key->out_ifindex = sk->bound_ifindex;
		key->mark = sk->mark;
		key->tos = static_cast<u8>((inet->tos & ip_tos_mask) | (sock_flag(sk, SOCK_LOCAL_ROUTE) ? route_tos_onlink : 0));
		key->scope = route_scope_universe;
		key->protocol = static_cast<u8>(sk->protocol);
		key->flags = (inet->transparent || inet->header_included) ? flow_flag_any_source : 0;
		key->dst = daddr;
		key->src = sk->bound_addr;
		key->ports.ports.dport = sk->dest_port;
		key->ports.ports.sport = host_to_net16(sk->local_port);
		rt = ip_route_output_flow(ns, key, sk);
		if (IS_ERR(rt))
			goto no_route;
		sk_setup_caps(sk, &rt->head);
	}
	skb_dst_set_noref(skb, &rt->head);

packet_routed:
	if (inet_opt && inet_opt->opt.strict_route && rt->uses_gateway)
		goto no_route;
	skb_push(skb, sizeof(ipv4_header) + opt_len);
	skb_reset_network_header(skb);
	// The network header just set: the data.
	iph = reinterpret_cast<ipv4_header *>(skb->data);
	{
		// The socket is an IPv4 one; the route's metrics are read once
		// for the DF decision and the TTL.
		const u32 *metrics = dst_metrics_ptr(&rt->head);
		df = metrics_dont_fragment(inet->pmtu_mode, metrics) && !skb->ignore_dont_fragment;
		ttl = static_cast<u8>(metrics_ttl(inet->unicast_ttl, metrics));
	}
	// A header without options whose identifier is the socket's (DF kept:
	// nearly every segment) is written whole at once, its checksum summed
	// as it is written; any other one field by field, as the options and
	// a generated identifier (which hashes the header's addresses) need.
	// Both conditions as one value tested once: written with &&, the two
	// were turned into a compare of their and.
	if (likely((opt_len | static_cast<unsigned int>(!df)) == 0)) {
		u16 segs = skb_shinfo(skb)->gso_segs;
		be16 id = ident_kept(sk, segs ? segs : 1);
		skb->priority = sk->priority;
		skb->mark = sk->mark;
		header_fill5(iph, inet->tos, skb->len, id, host_to_net16(ip_frag_dont), ttl, static_cast<u8>(sk->protocol),
			     key->src, key->dst);
	} else {
		iph->version_ihl = 0x45;
		iph->tos = inet->tos;
		iph->frag_off = df ? host_to_net16(ip_frag_dont) : 0;
		iph->ttl = ttl;
		iph->protocol = static_cast<u8>(sk->protocol);
		iph->saddr = key->src;
		iph->daddr = key->dst;
		if (opt_len) {
			iph->version_ihl = static_cast<u8>(iph->version_ihl + opt_len / 4);
			ip_options_emit(skb, &inet_opt->opt, sk->dest_addr, rt, false);
		}
		u16 segs = skb_shinfo(skb)->gso_segs;
		ident_select(iph, sk, segs ? segs : 1, df);
		skb->priority = sk->priority;
		skb->mark = sk->mark;
		header_length_check_fill(iph, 5 + opt_len / 4, skb->len);
	}
	{
		int res = ip_local_out_route<true>(sk, skb, iph, &rt->head);
		rcu_read_unlock();
		return res;
	}

no_route:
	rcu_read_unlock();
	ip_mib_add(ns, ip_mib_out_no_routes, 1);
	kfree_skb(skb);
	return -EHOSTUNREACH;
}

int ip_build_and_send_pkt(skbuff *skb, sock *sk, be32 saddr, be32 daddr, ip_options_rcu *opt)
{
	inet_sock *inet = inet_sk(sk);
	ipv4_route *rt = skb_route(skb);
	unsigned int opt_len = opt ? opt->opt.opt_length : 0;
	skb_push(skb, sizeof(ipv4_header) + opt_len);
	skb_reset_network_header(skb);
	// The network header just set: the data.
	auto *iph = reinterpret_cast<ipv4_header *>(skb->data);
	iph->version_ihl = 0x45;
	iph->tos = inet->tos;
	iph->frag_off = ip_dont_fragment(sk, rt) ? host_to_net16(ip_frag_dont) : 0;
	iph->ttl = static_cast<u8>(ip_select_ttl(sk, rt));
	iph->daddr = (opt && opt->opt.srr_offset) ? opt->opt.first_hop : daddr;
	iph->saddr = saddr;
	iph->protocol = static_cast<u8>(sk->protocol);
	ip_select_ident_segs(skb, sk, 1);
	if (opt_len) {
		iph->version_ihl = static_cast<u8>(iph->version_ihl + opt_len / 4);
		ip_options_emit(skb, &opt->opt, daddr, rt, false);
	}
	skb->priority = sk->priority;
	skb->mark = sk->mark;
	return ip_local_out_finish(skb->owner_sock, skb, iph, 5 + opt_len / 4, &rt->head);
}

}  // namespace quarn
