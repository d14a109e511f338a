// What the host learns about single destinations behind a FIB next hop:
// path MTUs from ICMP fragmentation-needed and gateways from redirects,
// kept as next-hop exceptions that later routes bind to; and the
// redirects a forwarding router sends, with its per-host back-off.
//
// Exceptions are read under RCU and changed under the exception lock with
// bottom halves disabled; reports arrive in softirq or process context.
#include "atomic_rmw.h"
#include "err.h"
#include "errno.h"
#include "interrupt.h"
#include "jhash.h"
#include "jiffies.h"
#include "net/arp.h"
#include "net/dst.h"
#include "net/icmp.h"
#include "net/inet_sock.h"
#include "net/inetdevice.h"
#include "net/inetpeer.h"
#include "net/ip.h"
#include "net/ip_fib.h"
#include "net/neighbour.h"
#include "net/netdevice.h"
#include "net/route.h"
#include "net/sock.h"
#include "net/utils.h"
#include "net_namespace.h"
#include "printk.h"
#include "rcupdate.h"
#include "slab.h"
#include "spinlock.h"

namespace quarn {

namespace {

// Serialises writers of the exception tables of all next hops, including the route slots inside
// each exception. Readers take no lock and rely on acquire loads and RCU.
DEFINE_SPINLOCK(exception_lock);
// Filled once, on the first hash. It must not change afterwards, or entries already chained would
// be searched for in the wrong bucket.
u32 exception_seed;

unsigned int bucket_of(be32 daddr) { return nh_exception_bucket_of(daddr); }

// Null until the first exception is recorded for the next hop. The acquire pairs with the release
// store in nh_exception_update_or_create, so a reader that sees the table also sees it zeroed.
nh_exception **table_of(const fib_next_hop *nh)
{
	return static_cast<nh_exception **>(__atomic_load_n(&nh->exceptions, __ATOMIC_ACQUIRE));
}

// Bottom halves go off before the lock is taken: a softirq report on this processor could
// otherwise interrupt the holder and spin forever on the lock it holds.
void lock_exceptions()
{
	local_bh_disable();
	spin_lock(&exception_lock);
}

// Reverse order of lock_exceptions: enabling bottom halves may run pending softirqs at once, and
// those may want the lock.
void unlock_exceptions()
{
	spin_unlock(&exception_lock);
	local_bh_enable();
}

void route_release_rcu(rcu_head *head) { dst_release(container_of(head, &dst_cache_entry::deferred_free)); }

// Empties a route slot; the route goes after a grace period, since
// lookups may still be reading it.
void drop_slot(ipv4_route **slot)
{
	// The exchange makes sure that one caller alone gets the pointer, so the slot's reference is
	// dropped once.
	ipv4_route *rt = rmw_exchange(slot, static_cast<ipv4_route *>(nullptr), __ATOMIC_ACQ_REL);
	if (rt) {
		// Tells holders of unreferenced route pointers, such as the input path's flow memo, that a
		// slot was emptied and their pointer may soon be dead.
		rmw_fetch_add(&ipv4_route_slot_epoch, 1, __ATOMIC_RELAXED);
		call_rcu(&rt->head.deferred_free, route_release_rcu);
	}
}

// Marks the route in a next hop's slot obsolete but leaves it there with its reference. Later
// validity checks fail on it, and the lookup that notices builds a replacement.
void kill_route(void *slot)
{
	auto *rt = static_cast<ipv4_route *>(__atomic_load_n(static_cast<void **>(slot), __ATOMIC_ACQUIRE));
	if (rt)
		rt->head.obsolete_state = DST_OBSOLETE_KILL;
}

s32 exception_generation(net *ns) { return __atomic_load_n(&ipv4_route_net_of(ns)->exception_generation, __ATOMIC_RELAXED); }

net *net_of(const fib_next_hop *nh) { return nh->device ? dev_net(nh->device) : &init_net; }

// Only the low three bits count: code 9 is taken as 1 and passes, code 5 is refused.
bool redirect_code_ok(u8 code) { return (code & 7) <= ICMP_REDIR_HOSTTOS; }

}  // namespace

unsigned int nh_exception_bucket_of(be32 daddr)
{
	net_get_random_once(&exception_seed, sizeof(exception_seed));
	// The shift keeps the top 11 bits of the 32-bit product, giving 0 to 2047. The result indexes
	// the table without another bound check, so nh_exception_buckets must not be smaller than
	// 2048.
	return (jhash_1word(daddr, exception_seed) * 0x9E370001u) >> 21;
}

// Walks the chain without the lock, so the caller must be in an RCU read section. An entry found
// here may be reused for another destination at any moment; nh_exception_bind checks again under
// the lock.
nh_exception *nh_exception_find(fib_next_hop *nh, be32 daddr)
{
	nh_exception **table = table_of(nh);
	if (!table)
		return nullptr;
	for (nh_exception *e = __atomic_load_n(&table[bucket_of(daddr)], __ATOMIC_ACQUIRE); e;
	     e = __atomic_load_n(&e->next, __ATOMIC_ACQUIRE))
		if (e->destination == daddr)
			return e;
	return nullptr;
}

// These two return the bare slot content: possibly null or obsolete, and without a reference, so
// it is good only within the RCU read section unless the caller takes one.
ipv4_route *nh_exception_input_route(nh_exception *e) { return __atomic_load_n(&e->input_route, __ATOMIC_ACQUIRE); }
ipv4_route *nh_exception_output_route(nh_exception *e) { return __atomic_load_n(&e->output_route, __ATOMIC_ACQUIRE); }

// Copies what was learned into a route; the callers here hold the exception lock. MTU and expiry
// are overwritten even with 0, while the gateway is touched only if a redirect supplied one.
void nh_exception_fill_route(nh_exception *e, ipv4_route *rt)
{
	rt->pmtu = e->pmtu;
	rt->head.expires = e->expires;
	if (e->gateway) {
		rt->flags |= route_flag_redirected;
		rt->gateway = e->gateway;
		rt->uses_gateway = 1;
	}
}

void nh_exception_drop_routes(nh_exception *e)
{
	drop_slot(&e->input_route);
	drop_slot(&e->output_route);
}

// Records a gateway, an MTU or both for one destination. On an existing entry a zero gw or pmtu
// means "not reported" and keeps the old value, so a redirect and a later MTU report add up in one
// exception. If memory runs out, the report is dropped silently.
void nh_exception_update_or_create(fib_next_hop *nh, be32 daddr, be32 gw, u32 pmtu, unsigned long expires)
{
	lock_exceptions();
	nh_exception **table = table_of(nh);
	if (!table) {
		// Atomic allocation, because a spinlock is held and sleeping is forbidden.
		table = static_cast<nh_exception **>(kzalloc(nh_exception_buckets * sizeof(*table), GFP_ATOMIC));
		if (!table)
			goto out;
		__atomic_store_n(&nh->exceptions, static_cast<void *>(table), __ATOMIC_RELEASE);
	}
	{
		nh_exception **bucket = &table[bucket_of(daddr)];
		unsigned int depth = 0;
		// Declared without a value because goto stamp jumps ahead, and C++ forbids jumping past an
		// initialised variable.
		bool reused;
		nh_exception *e, *oldest = nullptr;
		for (e = *bucket; e; e = e->next) {
			if (e->destination == daddr) {
				if (gw)
					e->gateway = gw;
				if (pmtu) {
					e->pmtu = pmtu;
					// A time that wrapped round to exactly 0 is stored as 1, which keeps it
					// distinct from the 0 a redirect passes.
					e->expires = expires ? expires : 1;
				}
				// Routes already bound to the exception are updated in place, so their users see
				// the new values without another lookup.
				if (e->input_route)
					nh_exception_fill_route(e, e->input_route);
				if (e->output_route)
					nh_exception_fill_route(e, e->output_route);
				goto stamp;
			}
			if (!oldest || time_before(e->stamp, oldest->stamp))
				oldest = e;
			depth++;
		}
		// Bounds the chain. With a depth of 5, a sixth destination takes over the entry with the
		// oldest stamp. The depth must be at least 1, or an empty bucket would leave no oldest
		// entry to take.
		reused = depth >= nh_exception_bucket_depth;
		if (reused) {
			e = oldest;
			// Must come before the entry gets its new destination, or its slots would offer routes
			// built for the old one.
			nh_exception_drop_routes(e);
		} else {
			e = static_cast<nh_exception *>(kzalloc(sizeof(*e), GFP_ATOMIC));
			if (!e)
				goto out;
			e->next = *bucket;
		}
		e->generation = exception_generation(net_of(nh));
		e->destination = daddr;
		e->gateway = gw;
		e->pmtu = pmtu;
		e->expires = expires;
		// A new entry is published only once its fields and next pointer are set; a reused one is
		// linked already.
		if (!reused)
			__atomic_store_n(bucket, e, __ATOMIC_RELEASE);
		// Routes towards the destination must now bind to the exception.
		kill_route(&nh->input_route_slot);
		kill_route(&nh->output_route_slot);
	stamp:
		// Stamped here and in nh_exception_bind, so entries that are updated or bound again are
		// the last to be reclaimed.
		e->stamp = jiffies;
	}
out:
	unlock_exceptions();
}

// Applies an exception to a newly built route and caches the route in the exception's input or
// output slot. False means the route was not cached, and the caller must then track it as
// uncached.
bool nh_exception_bind(ipv4_route *rt, nh_exception *e, be32 daddr)
{
	bool bound = false;
	lock_exceptions();
	// The entry was found without the lock and may since have been reused for another destination;
	// the route is then left untouched.
	if (e->destination == daddr) {
		ipv4_route **slot = rt->is_input ? &e->input_route : &e->output_route;
		net *ns = dev_net(rt->head.dev);
		if (e->generation != exception_generation(ns)) {
			// The routes were flushed since: what was learned is forgotten.
			e->generation = exception_generation(ns);
			e->gateway = 0;
			e->pmtu = 0;
			e->expires = 0;
			nh_exception_drop_routes(e);
		}
		nh_exception_fill_route(e, rt);
		// On-link destination: it is its own next hop. This follows the fill so that a redirect's
		// gateway takes precedence.
		if (!rt->gateway)
			rt->gateway = daddr;
		if (!(rt->head.flags & DST_NOCACHE)) {
			// Taken before the route becomes visible in the slot, so a concurrent drop cannot
			// release a reference that was not yet counted.
			atomic_inc(&rt->head.refcount);  // the slot's
			ipv4_route *old = rmw_exchange(slot, rt, __ATOMIC_ACQ_REL);
			if (old)
				call_rcu(&old->head.deferred_free, route_release_rcu);
			bound = true;
		}
		e->stamp = jiffies;
	}
	unlock_exceptions();
	return bound;
}

// ---- Path MTU -----------------------------------------------------------------------------------

void ipv4_route_learn_pmtu(ipv4_route *rt, ipv4_flow_key *key, u32 mtu)
{
	if (ipv4_route_mtu_locked(&rt->head))
		return;
	if (ipv4_route_path_mtu(&rt->head) < mtu)
		return;  // a report never raises the MTU
	if (mtu < static_cast<u32>(ipv4_route_settings.min_pmtu))
		mtu = static_cast<u32>(ipv4_route_settings.min_pmtu);
	// Repeated reports are ignored during the first half of the lifetime. With mtu_expires 600 and
	// a report at tick 1000, expiry is 1600 and the same MTU is dropped until tick 1300; from then
	// on it renews the entry.
	unsigned long half = static_cast<unsigned long>(ipv4_route_settings.mtu_expires) / 2;
	if (rt->pmtu == mtu && time_before(jiffies, rt->head.expires - half))
		return;  // still fresh
	fib_lookup_result res{};
	// Covers the update too, since the next hop in the result is used after the lookup returns.
	rcu_read_lock();
	if (fib_route_lookup(dev_net(rt->head.dev), key, &res) == 0)
		nh_exception_update_or_create(&fib_result_next_hop(res), key->dst, 0, mtu,
		                              jiffies + static_cast<unsigned long>(ipv4_route_settings.mtu_expires));
	rcu_read_unlock();
}

// Builds the output key for a datagram this host sent, so the header's addresses keep their
// direction. With a socket, its own device, mark, TOS and protocol replace the arguments;
// flow_flags always comes from the caller.
void ipv4_flow_key_from_header(ipv4_flow_key *key, const sock *sk, const ipv4_header *iph, int oif, u8 tos,
                               u8 protocol, u32 mark, int flow_flags)
{
	if (sk) {
		const inet_sock *inet = inet_sk(sk);
		oif = sk->bound_ifindex;
		mark = sk->mark;
		tos = inet->tos & ip_tos_mask;
		protocol = inet->header_included ? 255 : static_cast<u8>(sk->protocol);
	}
	*key = {};
	key->out_ifindex = oif;
	key->in_ifindex = 1;
	key->mark = mark;
	key->tos = tos;
	key->scope = route_scope_universe;
	key->protocol = protocol;
	key->flags = static_cast<u8>(flow_flags);
	key->dst = iph->daddr;
	key->src = iph->saddr;
}

void ipv4_update_pmtu(skbuff *skb, net *ns, u32 mtu, int oif, u32 mark, u8 protocol, int flow_flags)
{
	const auto *iph = reinterpret_cast<const ipv4_header *>(skb->data);
	if (!mark && ns->ipv4.sysctl_fwmark_reflect)
		mark = skb->mark;
	ipv4_flow_key key;
	ipv4_flow_key_from_header(&key, nullptr, iph, oif, iph->tos & ip_tos_mask, protocol, mark, flow_flags);
	ipv4_route *rt = __ip_route_output_key(ns, &key);
	if (IS_ERR(rt))
		return;
	ipv4_route_learn_pmtu(rt, &key, mtu);
	dst_release(&rt->head);
}

void ipv4_route_update_pmtu_op(dst_cache_entry *dst, sock *sk, skbuff *skb, u32 mtu)
{
	ipv4_flow_key key;
	if (skb) {
		const auto *iph = reinterpret_cast<const ipv4_header *>(skb_network_header(skb));
		ipv4_flow_key_from_header(&key, sk, iph, skb->dev ? skb->dev->ifindex : 0, iph->tos & ip_tos_mask,
		                          iph->protocol, skb->mark, 0);
	} else if (sk) {
		const inet_sock *inet = inet_sk(sk);
		ipv4_header h{};
		h.daddr = sk->dest_addr;
		// With a source route the datagram is routed to the first hop, so the MTU must be learned
		// for that address.
		if (inet->ip_opts && inet->ip_opts->opt.srr_offset)
			h.daddr = inet->ip_opts->opt.first_hop;
		h.saddr = sk->bound_addr;
		int flags = inet->transparent || inet->header_included ? flow_flag_any_source : 0;
		// The zeros are placeholders: the socket's values replace them.
		ipv4_flow_key_from_header(&key, sk, &h, 0, 0, 0, 0, flags);
	} else {
		return;
	}
	ipv4_route_learn_pmtu(route_of(dst), &key, mtu);
}

// Learns the MTU for a socket's flow and, where the socket's cached route can be changed, moves it
// to a route that reflects the exception.
void ipv4_sk_update_pmtu(skbuff *skb, sock *sk, u32 mtu)
{
	u8 mode = inet_sk(sk)->pmtu_mode;
	if (mode == ip_pmtu_mode_interface || mode == ip_pmtu_mode_omit)
		return;
	const auto *iph = reinterpret_cast<const ipv4_header *>(skb->data);
	net *ns = sock_net(sk);
	ipv4_flow_key key;
	dst_cache_entry *cached = sk->route_cache;
	// With the socket in use by a process, or no cached route, only the exception is recorded and
	// route_cache stays untouched.
	if (sock_owned_by_user(sk) || !cached) {
		u32 mark = skb->mark && ns->ipv4.sysctl_fwmark_reflect ? skb->mark : 0;
		ipv4_flow_key_from_header(&key, sk, iph, 0, 0, 0, mark, 0);
		// The key already carries the socket's mark; the reflected one applies only if that is 0.
		if (!sk->mark && mark)
			key.mark = mark;
		ipv4_route *rt = __ip_route_output_key(ns, &key);
		if (!IS_ERR(rt)) {
			ipv4_route_learn_pmtu(rt, &key, mtu);
			dst_release(&rt->head);
		}
		return;
	}
	ipv4_flow_key_from_header(&key, sk, iph, 0, 0, 0, 0, 0);
	ipv4_route *rt = route_of(cached);
	bool fresh = false;
	if (cached->obsolete_state && !(cached->ops->revalidate && cached->ops->revalidate(cached, 0))) {
		rt = __ip_route_output_key(ns, &key);
		if (IS_ERR(rt))
			return;
		fresh = true;
	}
	ipv4_route_learn_pmtu(rt, &key, mtu);
	// Learning may have created an exception, which marks the next hop's cached routes obsolete,
	// possibly this one. A second lookup then binds to the exception.
	if (rt->head.obsolete_state && !(rt->head.ops->revalidate && rt->head.ops->revalidate(&rt->head, 0))) {
		if (fresh)
			dst_release(&rt->head);
		rt = __ip_route_output_key(ns, &key);
		if (IS_ERR(rt))
			return;
		fresh = true;
	}
	// The reference from the lookup is not dropped here: the route goes to the socket.
	if (fresh)
		sk_setup_caps(sk, &rt->head);
}

// ---- Redirects received -------------------------------------------------------------------------

void ipv4_redirect_apply(ipv4_route *rt, skbuff *skb, ipv4_flow_key *key, bool kill)
{
	const auto *icmph = reinterpret_cast<const icmp_header *>(skb_transport_header(skb));
	const auto *outer = reinterpret_cast<const ipv4_header *>(skb_network_header(skb));
	const auto *inner = reinterpret_cast<const ipv4_header *>(skb->data);
	be32 old_gw = outer->saddr;
	be32 new_gw = icmph->rest.gateway;
	net_device *dev = skb->dev;
	if (!redirect_code_ok(icmph->code))
		return;
	if (rt->gateway != old_gw)
		return;  // only the route's own gateway may move it
	in_device *idev = dev ? __in_dev_get_rcu(dev) : nullptr;
	if (!idev)
		return;
	net *ns = dev_net(dev);
	{
		// A forwarding host needs the setting on both the device and "all"; a plain host needs it
		// on either.
		bool accept = in_dev_forward(idev)
		                      ? in_dev_conf(idev, IPV4_DEVCONF_ACCEPT_REDIRECTS) &&
		                                ipv4_devconf_get(ipv4_devconf_all(ns), IPV4_DEVCONF_ACCEPT_REDIRECTS)
		                      : in_dev_conf_any(idev, IPV4_DEVCONF_ACCEPT_REDIRECTS);
		u8 first = static_cast<u8>(new_gw);  // network order: the first byte is lowest
		if (new_gw == old_gw || !accept || (first & 0xF0) == 0xE0 || new_gw == 0xFFFFFFFFu || first == 0)
			goto reject;
		if (!in_dev_conf_any(idev, IPV4_DEVCONF_SHARED_MEDIA)) {
			if (!ipv4_addr_onlink(idev, new_gw, old_gw))
				goto reject;
			if (in_dev_conf_any(idev, IPV4_DEVCONF_SECURE_REDIRECTS) && fib_gateway_is_default(new_gw, dev))
				goto reject;
		} else if (inet_addr_type(ns, new_gw) != route_type_unicast) {
			goto reject;
		}
		// The new gateway's own entry: the route's neighbour operation
		// would give the old gateway's, whose entry is valid already.
		neighbour *n = neigh_lookup(&arp_tbl, &new_gw, rt->head.dev);
		if (!n)
			n = neigh_create(&arp_tbl, &new_gw, rt->head.dev);
		if (IS_ERR_OR_NULL(n))
			return;
		if (!(n->state & NUD_VALID)) {
			// Recorded once the new gateway answers ARP.
			n->used_at = jiffies;
			__neigh_event_send(n, nullptr);
		} else {
			fib_lookup_result res{};
			if (fib_route_lookup(ns, key, &res) == 0)
				nh_exception_update_or_create(&fib_result_next_hop(res), key->dst, new_gw, 0, 0);
			if (kill)
				rt->head.obsolete_state = DST_OBSOLETE_KILL;
			call_netevent_notifiers(NETEVENT_NEIGH_UPDATE, n);
		}
		// Drops the reference from the lookup or creation on both paths, probed or recorded.
		neigh_drop_ref(n);
		return;
	}
reject:
	if (in_dev_conf_any(idev, IPV4_DEVCONF_LOG_MARTIANS) && net_ratelimit())
		printk(KERN_INFO "IPv4: Redirect from %pI4 on %s about %pI4 ignored\n  Advised path = %pI4 -> %pI4\n",
		       &old_gw, dev->name, &new_gw, &inner->saddr, &inner->daddr);
}

void ipv4_redirect(skbuff *skb, net *ns, int oif, u32 mark, u8 protocol, int flow_flags)
{
	const auto *iph = reinterpret_cast<const ipv4_header *>(skb->data);
	ipv4_flow_key key;
	ipv4_flow_key_from_header(&key, nullptr, iph, oif, iph->tos & ip_tos_mask, protocol, mark, flow_flags);
	ipv4_route *rt = __ip_route_output_key(ns, &key);
	if (IS_ERR(rt))
		return;
	// No kill: this route was looked up just for the report and is released next.
	ipv4_redirect_apply(rt, skb, &key, false);
	dst_release(&rt->head);
}

void ipv4_sk_redirect(skbuff *skb, sock *sk)
{
	const auto *iph = reinterpret_cast<const ipv4_header *>(skb->data);
	ipv4_flow_key key;
	ipv4_flow_key_from_header(&key, sk, iph, 0, 0, 0, 0, 0);
	ipv4_route *rt = __ip_route_output_key(sock_net(sk), &key);
	if (IS_ERR(rt))
		return;
	ipv4_redirect_apply(rt, skb, &key, false);
	dst_release(&rt->head);
}

void ipv4_route_redirect_op(dst_cache_entry *dst, sock *sk, skbuff *skb)
{
	const auto *iph = reinterpret_cast<const ipv4_header *>(skb->data);
	ipv4_flow_key key;
	ipv4_flow_key_from_header(&key, sk, iph, skb->dev ? skb->dev->ifindex : 0, iph->tos & ip_tos_mask,
	                          iph->protocol, skb->mark, 0);
	// The route belongs to the caller, so it is killed to force a new lookup, and no reference is
	// dropped.
	ipv4_redirect_apply(route_of(dst), skb, &key, true);
}

// ---- Redirects sent -----------------------------------------------------------------------------

// A forwarded packet whose route leaves by the device it came in on: the
// sender is told of the better gateway, backing off per host (0, 10, 20,
// 40 ... ticks apart, at most redirect_number, again after
// redirect_silence of quiet).
void ipv4_route_send_redirect(skbuff *skb)
{
	ipv4_route *rt = skb_route(skb);
	in_device *idev = __in_dev_get_rcu(rt->head.dev);
	if (!idev || !in_dev_conf_any(idev, IPV4_DEVCONF_SEND_REDIRECTS))
		return;
	bool log = in_dev_conf_any(idev, IPV4_DEVCONF_LOG_MARTIANS);
	const auto *iph = ip_hdr(skb);
	net *ns = dev_net(rt->head.dev);
	inet_peer *peer = inet_getpeer_v4(inet_peer_tree_of(ns), iph->saddr, 1);
	be32 gw = route_next_hop(rt, iph->daddr);
	// Without a peer there is nowhere to keep the back-off, so the redirect goes out unthrottled.
	if (!peer) {
		icmp_send(skb, ICMP_REDIRECT, ICMP_REDIR_HOST, gw);
		return;
	}
	unsigned long now = jiffies;
	const ipv4_route_sysctls &set = ipv4_route_settings;
	if (time_after(now, peer->tokens_stamp + static_cast<unsigned long>(set.redirect_silence)))
		peer->tokens = 0;
	if (peer->tokens >= static_cast<u32>(set.redirect_number)) {
		// Past the limit, each packet moves the stamp, so the silence is measured from the last
		// packet seen. A host that keeps sending gets no further redirects until it pauses.
		peer->tokens_stamp = static_cast<u32>(now);
	} else if (peer->tokens == 0 ||
	           time_after(now, peer->tokens_stamp + (static_cast<unsigned long>(set.redirect_load) << peer->tokens))) {
		// With redirect_load 5, the second redirect waits for more than 5 << 1 = 10 ticks after
		// the first, the third for more than 20.
		icmp_send(skb, ICMP_REDIRECT, ICMP_REDIR_HOST, gw);
		peer->tokens_stamp = static_cast<u32>(now);
		peer->tokens++;
		// True once per round, when the count reaches the limit.
		if (log && peer->tokens == static_cast<u32>(set.redirect_number) && net_ratelimit())
			printk(KERN_WARNING "IPv4: host %pI4/if%d ignores redirects for %pI4 to %pI4\n", &iph->saddr,
			       rt->input_ifindex ? rt->input_ifindex : skb->input_ifindex, &iph->daddr, &gw);
	}
	inet_putpeer(peer);
}

}  // namespace quarn
