// UDP receive: header and length checks, checksum set-up with deferred
// verification, early demultiplexing, unicast lookup, broadcast and
// multicast delivery to every matching socket, the receive-memory limits
// and the backlog; ICMP errors as socket errors; the reading side.
//
// Receiving runs in the network-receive softirq; reading in process
// context, taking the socket lock only to drop bad datagrams.
#include "atomic_rmw.h"
#include "errno.h"
#include "net/igmp.h"
#include "vfs.h"
#include "interrupt.h"
#include "net/csum.h"
#include "net/icmp.h"
#include "net/inet_sock.h"
#include "net/netdevice.h"
#include "net/route.h"
#include "net/udp.h"
#include "net_namespace.h"
#include "poll.h"
#include "sched.h"
#include "string.h"

namespace quarn {

// Services of path MTU, redirects and multicast memberships.
void ipv4_sk_update_pmtu(skbuff *skb, sock *sk, u32 mtu);
void ipv4_sk_redirect(skbuff *skb, sock *sk);
bool ip_mc_socket_accepts(sock *sk, be32 loc_addr, be32 rmt_addr, int dif);

// Indexed by the code of a destination-unreachable message, so the order must follow the ICMP code
// numbers. Each entry holds the errno and whether it is fatal: code 3 (port) gives a fatal
// ECONNREFUSED, code 0 (net) a soft ENETUNREACH.
const icmp_err_entry icmp_err_convert[16] = {
	{ENETUNREACH, 0},  {EHOSTUNREACH, 0}, {ENOPROTOOPT, 1},	 {ECONNREFUSED, 1},
	{EMSGSIZE, 0},	   {EOPNOTSUPP, 0},   {ENETUNREACH, 1},	 {EHOSTDOWN, 1},
	{ENONET, 1},	   {ENETUNREACH, 1},  {EHOSTUNREACH, 1}, {ENETUNREACH, 0},
	{EHOSTUNREACH, 0}, {EHOSTUNREACH, 1}, {EHOSTUNREACH, 1}, {EHOSTUNREACH, 1},
};

namespace {

// A primary slot holding more sockets than this sends multicast delivery to the secondary chains
// and makes early demultiplexing of multicast give up.
constexpr int UDP_SLOT_SHORT = 10;
// Sizes an array of pointers on the kernel stack in udp_mcast_deliver, so raising it costs stack
// space.
constexpr int MCAST_BATCH = 64;

u32 *udp_set(net *ns, int proto)
{
	ipv4_mib *mib = ipv4_mib_of(ns);
	return proto == IPPROTO_UDPLITE ? mib->udplite : mib->udp;
}
u32 *udp_set_of(sock *sk) { return udp_set(sock_net(sk), udp_is_lite(sk) ? IPPROTO_UDPLITE : IPPROTO_UDP); }

// Prefers the interface recorded by the route, then the one in the buffer, then the current
// device; 0 when none is known.
int input_ifindex(const skbuff *skb)
{
	const ipv4_route *rt = skb_route(skb);
	if (rt && rt->input_ifindex)
		return rt->input_ifindex;
	return skb->input_ifindex ? skb->input_ifindex : (skb->dev ? skb->dev->ifindex : 0);
}

// A looped-back datagram whose sum the device was to finish (partial)
// never left the host: it needs no check.
bool udp_csum_unnecessary(const skbuff *skb)
{
	return skb->checksum_state == CHECKSUM_UNNECESSARY || skb->checksum_state == CHECKSUM_PARTIAL ||
	       skb->csum_valid;
}

// The checksum, verified now over what it covers (all of it, or a
// UDP-Lite datagram's coverage); true when it is good.
bool udp_checksum_ok(skbuff *skb)
{
	if (udp_csum_unnecessary(skb))
		return true;
	// The sum stops at cscov, so damage beyond the coverage does not make the datagram bad. Both
	// calls start from the pseudo-header sum that udp4_csum_init left in skb->csum.
	if (UDP_SKB_CB(skb)->partial_cov)
		return !__skb_checksum_complete_head(skb, UDP_SKB_CB(skb)->cscov);
	return !__skb_checksum_complete(skb);
}

// A UDP-Lite datagram's coverage (its length field): 0 covers all of it,
// else 8 up to its length; the checksum is never 0. Partial coverage is
// recorded and verified over those bytes, so a device's full sum is of
// no use. False: it is bad.
bool udplite_coverage_init(skbuff *skb, const udp_header *uh)
{
	if (!uh->check)
		return false;
	unsigned int cscov = net_to_host16(uh->len);
	if (!cscov)
		return true;
	// For a 100-byte datagram, a field of 20 is partial coverage and 100 is full, while 4 and 101
	// are rejected.
	if (cscov < sizeof(udp_header) || cscov > skb->len)
		return false;
	if (cscov < skb->len) {
		UDP_SKB_CB(skb)->partial_cov = 1;
		UDP_SKB_CB(skb)->cscov = static_cast<u16>(cscov);
		if (skb->checksum_state == CHECKSUM_COMPLETE)
			skb->checksum_state = CHECKSUM_NONE;
		skb->csum_valid = 0;
	}
	return true;
}

// Sets up the checksum of a received datagram: marked valid when the
// device checked it or the sender sent none, else verified when short
// and left for the copy to the reader otherwise. False: it is bad.
bool udp4_csum_init(skbuff *skb, udp_header *uh, int proto)
{
	// Full coverage is the default and is written for plain UDP too, because the verifying and
	// reading code tests partial_cov for both protocols.
	UDP_SKB_CB(skb)->partial_cov = 0;
	UDP_SKB_CB(skb)->cscov = static_cast<u16>(skb->len);
	const ipv4_header *iph = ip_hdr(skb);
	if (proto == IPPROTO_UDPLITE) {
		if (!udplite_coverage_init(skb, uh))
			return false;
		if (UDP_SKB_CB(skb)->partial_cov) {
			// Verified when read, over the covered bytes.
			skb->csum = csum_tcpudp_nofold(iph->saddr, iph->daddr, skb->len, static_cast<u8>(proto), 0);
			return true;
		}
	}
	if (skb->checksum_state == CHECKSUM_PARTIAL)
		return true;
	if (skb->checksum_state == CHECKSUM_UNNECESSARY || (proto == IPPROTO_UDP && !uh->check)) {
		skb->csum_valid = 1;
		// The device vouches for csum_level + 1 nested checksums and one is used up here. Level 1
		// drops to 0 and leaves the state for an inner header; at level 0 the state is cleared and
		// csum_valid alone carries the verdict.
		if (skb->checksum_state == CHECKSUM_UNNECESSARY) {
			if (skb->csum_level == 0)
				skb->checksum_state = CHECKSUM_NONE;
			else
				skb->csum_level--;
		}
		return true;
	}
	if (skb->checksum_state == CHECKSUM_COMPLETE) {
		// The device summed the raw bytes; with the pseudo-header added, a good datagram folds to
		// zero. A mismatch rejects it at once only when csum_bad is set, otherwise the software
		// sum decides.
		if (!csum_tcpudp_magic(iph->saddr, iph->daddr, skb->len, static_cast<u8>(proto), skb->csum)) {
			skb->csum_valid = 1;
			return true;
		}
		if (skb->csum_bad)
			return false;
	}
	// Seeds the sum with the pseudo-header, so that a later pass over the data also covers
	// addresses, protocol and length.
	skb->csum = csum_tcpudp_nofold(iph->saddr, iph->daddr, skb->len, static_cast<u8>(proto), 0);
	skb->csum_valid = 0;
	// A longer datagram returns true unverified; csum_valid stays 0, which is what makes
	// udp_checksum_ok or the copy to the reader check it later.
	if (skb->len <= 76)
		return !__skb_checksum_complete(skb);
	return true;
}

// Counts the loss against the socket and frees skb, which the caller must not touch afterwards. A
// checksum failure raises the general error counter as well as its own.
void udp_drop(sock *sk, skbuff *skb, bool csum_error)
{
	u32 *set = udp_set_of(sk);
	if (csum_error)
		set[udp_mib_csum_errors]++;
	set[udp_mib_in_errors]++;
	atomic_inc(&sk->drops);
	kfree_skb(skb);
}

}  // namespace

// Returns 0 once the datagram is queued, or -1 after counting and freeing it. Running out of
// receive memory (-ENOMEM) counts as a buffer error and an input error, other refusals just as an
// input error.
int udp_socket_enqueue(sock *sk, skbuff *skb)
{
	if (sk->dest_addr) {
		sk->last_rx_cpu = 0;
		sk->rx_context_id = skb->napi_id;
	}
	int rc = sock_queue_rcv_skb(sk, skb);
	if (rc < 0) {
		u32 *set = udp_set_of(sk);
		if (rc == -ENOMEM)
			set[udp_mib_rcvbuf_errors]++;
		set[udp_mib_in_errors]++;
		kfree_skb(skb);
		return -1;
	}
	return 0;
}

// Tests run in order: encapsulation handler, UDP-Lite coverage, socket filter, memory limit, and
// then the queue or the backlog. Each refusal goes through udp_drop, so skb is gone when -1 comes
// back.
int udp_socket_queue_rcv(sock *sk, skbuff *skb)
{
	udp_socket *up = udp_sk(sk);
	if (udp_encap_needed && up->encap_type && skb->len > sizeof(udp_header) &&
	    up->encap_rcv) {
		// The handler may use the payload without passing through the reading side, so a deferred
		// checksum has to be settled before it runs.
		if (!udp_checksum_ok(skb)) {
			udp_drop(sk, skb, true);
			return -1;
		}
		int ret = up->encap_rcv(sk, skb);
		if (ret <= 0) {
			udp_set_of(sk)[udp_mib_in_datagrams]++;
			return -ret;
		}
		return ret;  // resubmit as that protocol
	}
	if ((up->lite_flags & UDPLITE_RECV_CC) && UDP_SKB_CB(skb)->partial_cov) {
		// A recv_coverage of 0 demands full coverage and drops every partial datagram. With 20, a
		// coverage of 16 is dropped and 20 is accepted.
		if (up->recv_coverage == 0 || UDP_SKB_CB(skb)->cscov < up->recv_coverage) {
			udp_drop(sk, skb, false);
			return -1;
		}
	}
	// The filter looks at the contents, so the checksum can't wait for the reader here. Without a
	// filter it stays deferred.
	if (sk->filter && !udp_checksum_ok(skb)) {
		udp_drop(sk, skb, true);
		return -1;
	}
	// Tests the limit before any queueing work. The buffer error is counted here and the input
	// error in udp_drop.
	if (sk_rcvqueues_full(sk, static_cast<unsigned int>(sk->rcv_limit))) {
		udp_set_of(sk)[udp_mib_rcvbuf_errors]++;
		udp_drop(sk, skb, false);
		return -1;
	}
	// Must come before queueing, since a reader may take and free skb as soon as it is on the
	// queue.
	ipv4_pktinfo_stash(sk, skb);
	int rc = 0;
	// Bottom halves stay off across the ownership test and the action it selects. While a process
	// owns the socket, the datagram waits on the backlog, which is worked off when the lock is
	// released.
	local_bh_disable();
	if (!sock_owned_by_user(sk))
		rc = udp_socket_enqueue(sk, skb);
	else if (sk_add_backlog(sk, skb, static_cast<unsigned int>(sk->rcv_limit))) {
		local_bh_enable();
		udp_drop(sk, skb, false);
		return -1;
	}
	local_bh_enable();
	return rc;
}

namespace {

// Here loc_addr is the datagram's destination and rmt_addr its source. A zero address, port or
// interface in the socket is a wildcard, so a socket bound to just a port is matched on namespace,
// port and multicast membership.
bool mcast_match(sock *sk, net *ns, unsigned short hnum, be16 rmt_port, be32 loc_addr, be32 rmt_addr, int dif)
{
	return net_eq(sock_net(sk), ns) && udp_port_hash(sk) == hnum && (!sk->dest_addr || sk->dest_addr == rmt_addr) &&
	       (!sk->dest_port || sk->dest_port == rmt_port) && (!sk->bound_addr || sk->bound_addr == loc_addr) &&
	       (!sk->bound_ifindex || sk->bound_ifindex == dif) && ip_mc_socket_accepts(sk, loc_addr, rmt_addr, dif);
}

// Delivers to each socket of the batch: a clone to all but, with
// last_gets_skb, the last, which gets the datagram itself.
void udp_mcast_flush(sock **stack, int count, skbuff *skb, bool last_gets_skb)
{
	skbuff *pending = nullptr;
	for (int i = 0; i < count; i++) {
		sock *sk = stack[i];
		skbuff *cur = pending;
		pending = nullptr;
		if (!cur)
			cur = (last_gets_skb && i == count - 1) ? skb : skb_clone(skb, GFP_ATOMIC);
		// No memory for a clone: this socket misses the datagram and counts it, while the rest of
		// the batch is still served.
		if (!cur) {
			atomic_inc(&sk->drops);
			u32 *set = udp_set_of(sk);
			set[udp_mib_rcvbuf_errors]++;
			set[udp_mib_in_errors]++;
		} else if (udp_socket_queue_rcv(sk, cur) > 0) {
			pending = cur;  // offered to the next socket
		}
		// Gives back the reference taken while the chain was walked, whatever became of the
		// delivery.
		sock_put(sk);
	}
	if (pending)
		kfree_skb(pending);
}

// Gathers matching sockets, each with a reference, and delivers them in batches; takes over skb.
// With 150 matches, two full batches of 64 get clones, then 21 more sockets get clones and the
// last one gets skb itself.
int udp_mcast_deliver(net *ns, skbuff *skb, udp_header *uh, be32 saddr, be32 daddr, struct udp_table *udptable,
		      int proto)
{
	sock *stack[MCAST_BATCH];
	unsigned short hnum = net_to_host16(uh->dest);
	int dif = skb->dev ? skb->dev->ifindex : 0;
	udp_slot *hslot = udp_primary_slot(udptable, hnum);
	bool use_secondary = hslot->count > UDP_SLOT_SHORT;
	unsigned int hash2 = 0, hash2_any = 0;
	// A long primary chain mixes many ports. The two secondary chains hold the sockets bound to
	// the datagram's destination and those bound to no address, which are the two kinds that can
	// match.
	if (use_secondary) {
		hash2_any = udp_portaddr_hash_ipv4(INADDR_ANY, hnum) & udptable->mask;
		hash2 = udp_portaddr_hash_ipv4(daddr, hnum) & udptable->mask;
	}
	int count = 0;
	bool flushed = false;
	rcu_read_lock();
	for (int pass = 0; pass < 2; pass++) {
		udp_slot *slot;
		bool secondary_chain = use_secondary;
		if (!use_secondary) {
			if (pass)
				break;
			slot = hslot;
		} else {
			// Both hashes fell into one slot, so a second pass would deliver twice to the same
			// sockets.
			if (pass && hash2 == hash2_any)
				break;
			slot = &udptable->secondary[pass ? hash2_any : hash2];
		}
		local_bh_disable();
		for (hash_list_node *n = slot->head.first; !udp_is_nulls(n); n = n->next) {
			// A socket hangs on the two tables by different members; the link must fit the chain
			// being walked or the computed sock pointer is wrong.
			sock *sk = secondary_chain ? container_of(n, &sock::bind_link) : container_of(n, &sock::hash_link);
			if (!mcast_match(sk, ns, hnum, uh->source, daddr, saddr, dif))
				continue;
			// A socket whose last reference is already gone can't be held and is passed over.
			if (!udp_sock_hold_safe(sk))
				continue;
			stack[count++] = sk;
			if (count == MCAST_BATCH) {
				// More sockets may follow, so the batch gets clones and skb is kept back.
				udp_mcast_flush(stack, count, skb, false);
				count = 0;
				flushed = true;
			}
		}
		local_bh_enable();
	}
	rcu_read_unlock();
	if (count) {
		udp_mcast_flush(stack, count, skb, true);
	} else {
		// A count of 0 can also mean that the matches filled whole batches. With exactly 64,
		// flushed is set, nothing is counted as ignored, and the spare original is just released.
		if (!flushed)
			udp_set(ns, proto)[udp_mib_ignored_multi]++;
		consume_skb(skb);
	}
	return 0;
}

// Hands a datagram to its socket and drops the lookup's reference.
int deliver_and_put(sock *sk, skbuff *skb)
{
	int ret = udp_socket_queue_rcv(sk, skb);
	sock_put(sk);
	return ret > 0 ? -ret : 0;
}

}  // namespace

// Serves UDP and UDP-Lite, which differ in table and proto. Expects skb->data at the UDP header,
// since skb->len is compared with the length field, and takes ownership of skb.
int udp_lib_receive(skbuff *skb, struct udp_table *udptable, int proto)
{
	net *ns = dev_net(skb->dev);
	if (!pskb_may_pull(skb, sizeof(udp_header)))
		goto drop;
	{
		udp_header *uh = udp_hdr(skb);
		unsigned short ulen = net_to_host16(uh->len);
		be32 saddr = ip_hdr(skb)->saddr;
		be32 daddr = ip_hdr(skb)->daddr;
		if (proto == IPPROTO_UDP) {
			// UDP-Lite's length field is its coverage, checked with the sum.
			if (ulen > skb->len)
				goto drop;
			if (ulen < sizeof(udp_header))
				goto drop;
			// Bytes past the UDP length, such as link padding, are cut off: 46 bytes received with
			// a length of 30 lose 16. A device sum over the whole packet included them and no
			// longer fits.
			if (ulen < skb->len) {
				if (skb->checksum_state == CHECKSUM_COMPLETE)
					skb->checksum_state = CHECKSUM_NONE;
				if (pskb_trim(skb, ulen))
					goto drop;
			}
			// Trimming can move the header to new memory, so the pointer is fetched again.
			uh = udp_hdr(skb);
		}
		if (!udp4_csum_init(skb, uh, proto))
			goto csum_error;

		sock *sk = nullptr;
		// The destructor distinguishes a socket found by udp_ipv4_early_demux from any other
		// owner. Clearing both fields moves its reference to this function, so that freeing skb
		// does not drop it a second time.
		if (skb->owner_sock && skb->destructor == sock_efree) {
			// Early demultiplexing found it.
			sk = skb->owner_sock;
			skb->owner_sock = nullptr;
			skb->destructor = nullptr;
			dst_cache_entry *dst = skb_dst(skb);
			// Keeps the route on the socket for early demultiplexing of the next datagram. The new
			// reference is taken before the swap, and the one held by the old route is released
			// after it.
			if (dst && sk->rx_route != dst) {
				dst_clone(dst);
				dst_release(rmw_exchange(&sk->rx_route, dst, __ATOMIC_RELAXED));
			}
			return deliver_and_put(sk, skb);
		}
		ipv4_route *rt = skb_route(skb);
		// Must precede the unicast lookup, which yields a single socket.
		if (rt && (rt->flags & (route_flag_broadcast | route_flag_multicast)))
			return udp_mcast_deliver(ns, skb, uh, saddr, daddr, udptable, proto);

		sk = __udp4_lib_lookup(ns, saddr, uh->source, daddr, uh->dest, input_ifindex(skb), udptable);
		if (sk) {
			// Rebuilds a full sum for a socket that wants one. A good datagram plus its
			// pseudo-header sums to all ones, so its bytes alone sum to the complement of the
			// pseudo-header. With no checksum sent, csum_valid proves nothing about the bytes,
			// hence the test of uh->check.
			if (inet_sk(sk)->convert_csum && uh->check && !udp_is_lite(sk) &&
			    skb->checksum_state == CHECKSUM_NONE && skb->csum_valid && !skb->csum_bad) {
				skb->checksum_state = CHECKSUM_COMPLETE;
				skb->csum = ~csum_tcpudp_nofold(saddr, daddr, skb->len, static_cast<u8>(proto), 0);
			}
			return deliver_and_put(sk, skb);
		}
		// No socket: a bad checksum draws no answer.
		if (!udp_checksum_ok(skb))
			goto csum_error;
		udp_set(ns, proto)[udp_mib_no_ports]++;
		// The ICMP message quotes the datagram, so it is sent before the buffer is freed.
		icmp_send(skb, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, 0);
		kfree_skb(skb);
		return 0;
	}
// Falls through to drop, so a bad checksum is counted in both counters.
csum_error:
	udp_set(ns, proto)[udp_mib_csum_errors]++;
drop:
	udp_set(ns, proto)[udp_mib_in_errors]++;
	kfree_skb(skb);
	return 0;
}

int udp_receive(skbuff *skb) { return udp_lib_receive(skb, &udp_table, IPPROTO_UDP); }

// Looks for the socket before routing, so that its cached route can spare a route lookup. Any
// doubt ends in a plain return, which leaves the work to udp_lib_receive.
void udp_ipv4_early_demux(skbuff *skb)
{
	// At this point skb->data is not yet at the UDP header, so the transport offset is added to
	// the length needed.
	if (!pskb_may_pull(skb, skb_transport_offset(skb) + sizeof(udp_header)))
		return;
	net *ns = dev_net(skb->dev);
	const ipv4_header *iph = ip_hdr(skb);
	const udp_header *uh = udp_hdr(skb);
	int dif = skb->dev->ifindex;
	unsigned short hnum = net_to_host16(uh->dest);
	sock *sk = nullptr;
	udp_slot *hslot = udp_primary_slot(&udp_table, hnum);
	if (skb->packet_kind == PACKET_HOST) {
		// Every bound socket is on its port's primary slot too: with
		// none there, the hash of address and port would find none.
		// A socket being bound meanwhile is found by the receive's own
		// lookup.
		if (!__atomic_load_n(&hslot->count, __ATOMIC_RELAXED))
			return;
		unsigned int slot2 = udp_portaddr_hash_ipv4(iph->daddr, hnum) & udp_table.mask;
		// Just the head of the chain is tried, and it must be connected with both addresses and
		// ports equal. A socket further down is left to the full lookup.
		hash_list_node *n = udp_table.secondary[slot2].head.first;
		if (udp_is_nulls(n))
			return;
		sock *cand = container_of(n, &sock::bind_link);
		if (cand->dest_addr == iph->saddr && cand->bound_addr == iph->daddr && cand->dest_port == uh->source &&
		    cand->local_port == hnum && (!cand->bound_ifindex || cand->bound_ifindex == dif))
			sk = cand;
	} else if (skb->packet_kind == PACKET_BROADCAST || skb->packet_kind == PACKET_MULTICAST) {
		if (!skb->dev->ipv4_data || !ip_mc_group_accepts(static_cast<in_device *>(skb->dev->ipv4_data), iph->daddr,
								iph->saddr, iph->protocol))
			return;
		// The walk below has to visit the whole chain to prove that there is one match, which
		// isn't worth it on a long one.
		if (hslot->count > UDP_SLOT_SHORT)
			return;
		unsigned int count;
		sock *result;
	again:
		count = 0;
		result = nullptr;
		hash_list_node *n;
		for (n = hslot->head.first; !udp_is_nulls(n); n = n->next) {
			sock *cand = container_of(n, &sock::hash_link);
			if (mcast_match(cand, ns, hnum, uh->source, iph->daddr, iph->saddr, dif)) {
				result = cand;
				count++;
			}
		}
		// The end marker carries its slot number. If a socket moved to another chain during the
		// walk, the marker differs and the count is void. Port 5353 with a mask of 255 must end at
		// 233.
		if (udp_nulls_value(n) != (hnum & udp_table.mask))
			goto again;
		// An skb can name one owner, so with two or more receivers udp_mcast_deliver has to run.
		if (count != 1)
			return;
		sk = result;
	} else {
		return;
	}
	if (!sk || !udp_sock_hold_safe(sk))
		return;
	// From here skb owns the reference, and sock_efree drops it if the datagram is freed before
	// udp_lib_receive claims the socket.
	skb->owner_sock = sk;
	skb->destructor = sock_efree;
	dst_cache_entry *dst = __atomic_load_n(&sk->rx_route, __ATOMIC_RELAXED);
	// A cached route may have become stale; a null result leaves skb without one, and normal
	// routing follows.
	if (dst)
		dst = dst_check(dst, 0);
	if (dst) {
		// A route outside the cache needs a reference of its own, which fails if the route is
		// already being freed. Otherwise the pointer is borrowed without a count, and its low bit
		// marks that.
		if (dst->flags & DST_NOCACHE) {
			if (dst_hold_safe(dst))
				skb_dst_set(skb, dst);
		} else {
			skb->route_ref = reinterpret_cast<unsigned long>(dst) | 1;
		}
	}
}

// ---- ICMP errors --------------------------------------------------------------------------------

void udp_lib_icmp_error(skbuff *skb, u32 info, struct udp_table *udptable)
{
	// skb->data is at the quoted IP header of the datagram this host sent, while the transport
	// header is that of the ICMP message.
	const ipv4_header *iph = reinterpret_cast<const ipv4_header *>(skb->data);
	const udp_header *uh = reinterpret_cast<const udp_header *>(skb->data + (ipv4_ihl(iph) << 2));
	const icmp_header *icmph = reinterpret_cast<const icmp_header *>(skb_transport_header(skb));
	int type = icmph->type;
	int code = icmph->code;
	net *ns = dev_net(skb->dev);
	// The quoted datagram was outgoing, so its destination is the remote end and its source the
	// local one, the reverse of the lookup on receive.
	sock *sk = __udp4_lib_lookup(ns, iph->daddr, uh->dest, iph->saddr, uh->source, skb->dev->ifindex, udptable);
	if (!sk) {
		ipv4_mib_of(ns)->icmp[ICMP_MIB_INERRORS]++;
		return;
	}
	int err = 0;
	bool harderr = false;
	inet_sock *inet = inet_sk(sk);
	switch (type) {
	default:
	case ICMP_TIME_EXCEEDED:
		err = EHOSTUNREACH;
		break;
	case ICMP_SOURCE_QUENCH:
		goto out;
	case ICMP_PARAMETERPROB:
		err = EPROTO;
		harderr = true;
		break;
	case ICMP_DEST_UNREACH:
		if (code == ICMP_FRAG_NEEDED) {
			// The path MTU is recorded even when the socket does not want discovery and hears
			// nothing of it.
			ipv4_sk_update_pmtu(skb, sk, info);
			if (inet->pmtu_mode != ip_pmtu_mode_dont) {
				err = EMSGSIZE;
				harderr = true;
				break;
			}
			goto out;
		}
		err = EHOSTUNREACH;
		// Codes beyond the table keep the soft EHOSTUNREACH.
		if (code <= NR_ICMP_UNREACH) {
			harderr = icmp_err_convert[code].fatal;
			err = icmp_err_convert[code].errno_value;
		}
		break;
	case ICMP_REDIRECT:
		ipv4_sk_redirect(skb, sk);
		goto out;
	}
	// Without recv_errors, a socket hears of hard errors alone, and then just when connected,
	// since otherwise it could not tell which peer is meant. With recv_errors, soft ones are
	// queued and reported too.
	if (!inet->recv_errors) {
		if (!harderr || sk->state != TCP_ESTABLISHED)
			goto out;
	} else {
		ipv4_queue_icmp_error(sk, skb, err, uh->dest, info, const_cast<u8 *>(reinterpret_cast<const u8 *>(uh + 1)));
	}
	sk->pending_error = err;
	sk->on_error_report(sk);
out:
	// Each path after a successful lookup ends here to drop its reference.
	sock_put(sk);
}

void udp_icmp_error(skbuff *skb, u32 info) { udp_lib_icmp_error(skb, info, &udp_table); }

// ---- Reading ------------------------------------------------------------------------------------

namespace {

// The length of the first datagram whose checksum holds, dropping the
// bad ones before it; 0 when none.
unsigned int udp_first_packet_length(sock *sk)
{
	// Bad datagrams are collected here and freed after interrupts are enabled again.
	skbuff_queue_head list_kill;
	skb_queue_head_init(&list_kill);
	skbuff_queue_head *rcvq = &sk->receive_queue;
	unsigned int res = 0;
	local_bh_disable();
	unsigned long flags = arch_local_irq_save();
	skbuff *skb;
	while ((skb = skb_peek(rcvq)) != nullptr && !udp_checksum_ok(skb)) {
		u32 *set = udp_set_of(sk);
		set[udp_mib_csum_errors]++;
		set[udp_mib_in_errors]++;
		atomic_inc(&sk->drops);
		__skb_unlink(skb, rcvq);
		__skb_queue_tail(&list_kill, skb);
	}
	// The length includes the 8-byte header, so a good but empty datagram gives 8 and stays
	// distinct from none.
	res = skb ? skb->len : 0;
	arch_local_irq_restore(flags);
	local_bh_enable();
	if (!skb_queue_empty(&list_kill)) {
		// Freeing returns receive memory charged to the socket, which needs the socket lock.
		bool slow = lock_sock_fast(sk);
		skb_queue_purge(&list_kill);
		sk_mem_reclaim(sk);
		unlock_sock_fast(sk, slow);
	}
	return res;
}

// A datagram whose checksum failed while being read: removed (and
// counted, when this reader removed it), then the read starts over.
void udp_drop_bad_datagram(sock *sk, skbuff *skb, int flags, kernel_msghdr *msg)
{
	bool slow = lock_sock_fast(sk);
	if (!skb_kill_datagram(sk, skb, static_cast<unsigned int>(flags))) {
		u32 *set = udp_set_of(sk);
		snmp_inc_stats(set, udp_mib_csum_errors);
		snmp_inc_stats(set, udp_mib_in_errors);
	}
	unlock_sock_fast(sk, slow);
	// A run of bad datagrams would otherwise keep the reader looping without yielding.
	cond_resched();
	// The mark belonged to the dropped datagram; the next one may fit.
	msg->flags &= ~MSG_TRUNC;
}

}  // namespace

int udp_ioctl(sock *sk, int cmd, unsigned long arg)
{
	user_ptr<int> uarg(static_cast<uintptr_t>(arg));
	switch (cmd) {
	case 0x7472: {  // bytes waiting to be sent
		int amount = sk_wmem_alloc_get(sk);
		return put_user(amount, uarg) ? -EFAULT : 0;
	}
	case 0x467f: {  // FIONREAD: payload of the next good datagram
		unsigned int amount = udp_first_packet_length(sk);
		// A 108-byte datagram reports 100. An empty datagram and an empty queue both report 0.
		if (amount)
			amount -= sizeof(udp_header);
		return put_user(static_cast<int>(amount), uarg) ? -EFAULT : 0;
	}
	default:
		return -ENOIOCTLCMD;
	}
}

unsigned int udp_poll(filp *file, socket *so, poll_wait_table *wait)
{
	unsigned int mask = datagram_poll(file, so, wait);
	sock *sk = so->sk;
	// A blocking reader woken for a datagram with a bad checksum would then sleep in the read, so
	// readiness is withdrawn unless a good one is queued. Nonblocking or shut-down readers don't
	// sleep and skip the check.
	if ((mask & POLLRDNORM) && !(file->flags & O_NONBLOCK) && !(sk->shutdown & RCV_SHUTDOWN) &&
	    !udp_first_packet_length(sk))
		mask &= ~(POLLIN | POLLRDNORM);
	return mask;
}

int udp_receive_msg(sock *sk, kernel_msghdr *msg, size_t len, int noblock, int flags, int *addr_len)
{
	inet_sock *inet = inet_sk(sk);
	auto *sin = static_cast<sockaddr_in *>(msg->name);
	if (flags & MSG_ERRQUEUE)
		return ipv4_recv_error_queue(sk, msg, static_cast<int>(len), addr_len);
	for (;;) {
		int peeked, off = 0, err;
		skbuff *skb = __skb_recv_datagram(sk, static_cast<unsigned int>(flags) | (noblock ? MSG_DONTWAIT : 0),
						  &peeked, &off, &err);
		if (!skb)
			return err;
		unsigned int ulen = skb->len - sizeof(udp_header);
		unsigned int copied = len < ulen ? static_cast<unsigned int>(len) : ulen;
		if (copied < ulen)
			msg->flags |= MSG_TRUNC;
		bool checksum_valid = false;
		// A truncated copy does not touch all the bytes, and partial coverage does not want them
		// all, so neither can be summed while copying. These are verified first.
		if (copied < ulen || UDP_SKB_CB(skb)->partial_cov) {
			checksum_valid = udp_checksum_ok(skb);
			if (!checksum_valid) {
				udp_drop_bad_datagram(sk, skb, flags, msg);
				continue;
			}
		}
		if (checksum_valid || udp_csum_unnecessary(skb)) {
			err = skb_copy_datagram_iter(skb, sizeof(udp_header), &msg->iter, static_cast<int>(copied));
		} else {
			// Copies and sums in one pass; -EINVAL means a bad checksum, and other errors go to
			// the caller below.
			err = skb_copy_and_csum_datagram_msg(skb, sizeof(udp_header), msg);
			if (err == -EINVAL) {
				udp_drop_bad_datagram(sk, skb, flags, msg);
				continue;
			}
		}
		if (err) {
			// A datagram that was peeked at before has already been counted, so it is counted once
			// however often it is looked at.
			if (!peeked) {
				atomic_inc(&sk->drops);
				snmp_inc_stats(udp_set_of(sk), udp_mib_in_errors);
			}
			skb_free_datagram_locked(sk, skb);
			return err;
		}
		if (!peeked)
			snmp_inc_stats(udp_set_of(sk), udp_mib_in_datagrams);
		sock_recv_ts_and_drops(msg, sk, skb);
		if (sin) {
			sin->sin_family = AF_INET;
			sin->sin_port = udp_hdr(skb)->source;
			sin->sin_addr = ip_hdr(skb)->saddr;
			memset(sin->sin_zero, 0, sizeof(sin->sin_zero));
			*addr_len = sizeof(*sin);
		}
		if (inet->recv_cmsg_mask)
			ip_cmsg_recv_offset(msg, skb, sizeof(udp_header));
		// With MSG_TRUNC the caller learns the full size: a 100-byte payload read into 40 bytes
		// returns 100 instead of 40.
		int result = static_cast<int>((flags & MSG_TRUNC) ? ulen : copied);
		skb_free_datagram_locked(sk, skb);
		return result;

	}
}

void udp_socket_destroy(sock *sk)
{
	// The pending datagram is shared with corked senders, so it is discarded under the socket
	// lock.
	bool slow = lock_sock_fast(sk);
	udp_flush_pending_frames(sk);
	unlock_sock_fast(sk, slow);
	udp_socket *up = udp_sk(sk);
	if (udp_encap_needed && up->encap_type && up->encap_destroy)
		up->encap_destroy(sk);
}

}  // namespace quarn
