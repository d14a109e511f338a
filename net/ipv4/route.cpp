// IPv4 route records: allocation over the destination cache, the IPv4
// destination operations, routes cached in FIB next hops and the list of
// uncached ones, invalidation by generation, the identifier generator,
// the route sysctls and the start-up of IPv4 routing.
//
// Packet paths run under RCU in softirq or process context; the uncached
// list takes its lock with softirqs disabled; next-hop slots are written by
// compare-exchange and a replaced route is released after a grace period.
#include "atomic_rmw.h"
#include "net/route.h"

#include "err.h"
#include "errno.h"
#include "init.h"
#include "interrupt.h"
#include "jhash.h"
#include "net/icmp.h"
#include "net/inetdevice.h"
#include "net/ip.h"
#include "net/neighbour.h"
#include "net/net_sysctl.h"
#include "net/netdevice.h"
#include "net/rtnetlink.h"
#include "net_namespace.h"
#include "panic.h"
#include "prandom.h"
#include "random.h"
#include "skbuff.h"
#include "slab.h"
#include "spinlock.h"
#include "sysctl.h"

namespace quarn {

// Services of the parts beside: path MTU and redirects on routes.
void ipv4_route_update_pmtu_op(dst_cache_entry *dst, sock *sk, skbuff *skb, u32 mtu);
void ipv4_route_redirect_op(dst_cache_entry *dst, sock *sk, skbuff *skb);

namespace {

ipv4_route_net init_route_net;

// Guards the uncached list, each route's link in it, and the device change made while walking it.
// Every taker disables softirqs first, since a softirq on the same CPU that wanted the lock would
// otherwise spin forever on its interrupted holder.
DEFINE_SPINLOCK(uncached_lock);
LIST_HEAD(ipv4_uncached_routes);

// The identifier table: 2048 counters with their last-use stamps.
struct ip_ident_bucket {
	// Next identifier to hand out, next to the jiffies value, cut to 32 bits, of the last
	// reservation that moved the stamp.
	u32 id;
	u32 stamp;
};
constexpr unsigned int ip_idents_count = 2048;
// Null until ipv4_route_idents_init() has run; ip_idents_reserve() indexes it without a test, so
// no identifier may be asked for earlier.
ip_ident_bucket *ip_ident_table;

u32 *blackhole_cow_metrics(dst_cache_entry *, unsigned long) { return nullptr; }
u32 *ipv4_route_cow_metrics(dst_cache_entry *, unsigned long) { return nullptr; }
dst_cache_entry *blackhole_revalidate(dst_cache_entry *, u32) { return nullptr; }
void blackhole_update_pmtu(dst_cache_entry *, sock *, skbuff *, u32) {}
void blackhole_redirect(dst_cache_entry *, sock *, skbuff *) {}

unsigned int blackhole_path_mtu(const dst_cache_entry *dst)
{
	// Metrics are numbered from 1 but stored from index 0, hence the minus one. A zero metric
	// means unset and falls back to the device MTU.
	u32 mtu = dst_metrics_ptr(dst)[fib_metric_mtu - 1];
	return mtu ? mtu : dst->dev->mtu;
}

dst_cache_entry *ipv4_route_discard_on_failures(dst_cache_entry *dst)
{
	ipv4_route *rt = route_of(dst);
	// Any nonzero expiry drops the route, even one still in the future. The caller's reference is
	// released here, so after a null return it must not touch the entry.
	if (dst->obsolete_state > 0 || (rt->flags & route_flag_redirected) || dst->expires) {
		dst_release(dst);
		return nullptr;
	}
	return dst;
}

void ipv4_route_link_failure(skbuff *skb)
{
	icmp_send(skb, ICMP_DEST_UNREACH, ICMP_HOST_UNREACH, 0);
	dst_cache_entry *dst = skb_dst(skb);
	if (!dst)
		return;
	// Zero in expires means no expiry is set, so a jiffies value of exactly 0 is stored as 1.
	unsigned long now = jiffies ? jiffies : 1;
	// The expiry is only ever brought forward: one that is already due earlier stays as it is.
	if (!dst->expires || time_after(dst->expires, now))
		dst->expires = now;
}

int ipv4_route_send_local(skbuff *skb) { return ip_local_out(skb); }

void release_after_grace(rcu_head *head) { ipv4_route_release_deferred(container_of(head, &dst_cache_entry::deferred_free)); }

}  // namespace

// Asked only of an entry: no test for none.
dst_cache_entry *ipv4_route_revalidate(dst_cache_entry *dst, u32) { return ipv4_route_current(route_of(dst)) ? dst : nullptr; }

// The entry_cache stays null until ipv4_route_boot_init() creates the slab cache and stores it
// here and in the blackhole operations, which share it because both allocate ipv4_route records.
dst_family_ops ipv4_dst_ops = {
	.family = 2,
	.gc_thresh = ~0u,
	.collect_garbage = nullptr,
	.revalidate = ipv4_route_revalidate,
	.advertised_mss = ipv4_route_advertised_mss,
	.path_mtu = ipv4_route_path_mtu,
	.cow_metrics = ipv4_route_cow_metrics,
	.destroy = ipv4_route_del_uncached,
	.device_down = nullptr,
	.discard_on_failures = ipv4_route_discard_on_failures,
	.report_link_failure = ipv4_route_link_failure,
	.update_pmtu = ipv4_route_update_pmtu_op,
	.redirect = ipv4_route_redirect_op,
	.send_local = ipv4_route_send_local,
	.find_neighbour = ipv4_route_find_neighbour,
	.entry_cache = nullptr,
	.entry_count = 0,
};

// Revalidation returns null for every entry, so a holder that checks its route has to look up
// another. No destroy hook is needed for list removal, as ipv4_blackhole_route() never puts its
// routes on the uncached list.
dst_family_ops ipv4_blackhole_dst_ops = {
	.family = 2,
	.gc_thresh = 0,
	.collect_garbage = nullptr,
	.revalidate = blackhole_revalidate,
	.advertised_mss = ipv4_route_advertised_mss,
	.path_mtu = blackhole_path_mtu,
	.cow_metrics = blackhole_cow_metrics,
	.destroy = nullptr,
	.device_down = nullptr,
	.discard_on_failures = nullptr,
	.report_link_failure = nullptr,
	.update_pmtu = blackhole_update_pmtu,
	.redirect = blackhole_redirect,
	.send_local = nullptr,
	.find_neighbour = ipv4_route_find_neighbour,
	.entry_cache = nullptr,
	.entry_count = 0,
};

const u8 ip_tos2prio[16] = {0, 0, 0, 0, 2, 2, 2, 2, 6, 6, 6, 6, 4, 4, 4, 4};

// Defaults, in ticks where HZ appears. With HZ at 1000, redirect_load is 20 ticks and
// redirect_silence is 20 << 10 = 20480 ticks, about 20 seconds; min_pmtu comes to 552 bytes.
ipv4_route_sysctls ipv4_route_settings = {
	.gc_thresh = -1,
	.max_size = 2147483647,
	.gc_min_interval = HZ / 2,
	.gc_timeout = 300 * HZ,
	.gc_interval = 60 * HZ,
	.redirect_load = HZ / 50,
	.redirect_number = 9,
	.redirect_silence = (HZ / 50) << 10,
	.error_cost = HZ,
	.error_burst = 5 * HZ,
	.gc_elasticity = 8,
	.mtu_expires = 600 * HZ,
	.min_pmtu = 512 + 20 + 20,
	.min_adv_mss = 256,
};

// The namespace argument is ignored: all callers share the one record.
ipv4_route_net *ipv4_route_net_of(net *) { return &init_route_net; }

void ipv4_route_multicast_event(in_device *idev) { ipv4_route_cache_flush(dev_net(idev->dev)); }

ipv4_route *ipv4_route_alloc(net_device *dev, bool no_policy, bool no_transform, bool will_cache)
{
	u16 flags = (will_cache ? 0 : DST_HOST | DST_NOCACHE) | (no_policy ? DST_NOPOLICY : 0) |
		    (no_transform ? DST_NOXFRM : 0);
	dst_cache_entry *dst = dst_alloc(&ipv4_dst_ops, dev, 1, DST_OBSOLETE_FORCE_CHK, flags);
	if (!dst)
		return nullptr;
	ipv4_route *rt = route_of(dst);
	// Taken at creation, so that a later change of the namespace's generation marks this route as
	// outdated.
	rt->generation = ipv4_route_generation(dev_net(dev));
	rt->flags = 0;
	rt->type = 0;
	rt->is_input = 0;
	rt->uses_gateway = 0;
	rt->input_ifindex = 0;
	rt->gateway = 0;
	rt->pmtu = 0;
	// Must be a valid empty list even for routes that are never listed, because
	// ipv4_route_del_uncached() tests it when a route is destroyed.
	INIT_LIST_HEAD(&rt->uncached_link);
	rt->uncached_list = nullptr;
	dst->output = ipv4_output;
	return rt;
}

// Accepts null, unlike ipv4_route_revalidate(), so the content of an empty next-hop slot can be
// passed directly.
bool ipv4_route_cache_valid(const ipv4_route *rt) { return rt && ipv4_route_current(rt); }

// Makes one attempt to publish the route in the next hop's input or output slot. False means
// another writer changed the slot in between; the route is then not cached and remains the
// caller's to deal with.
bool nh_cache_route(fib_next_hop *nh, ipv4_route *rt)
{
	void **slot = rt->is_input ? &nh->input_route_slot : &nh->output_route_slot;
	void *prev = __atomic_load_n(slot, __ATOMIC_RELAXED);
	// Release order makes the route's fields visible before the pointer to it, so a reader that
	// follows the slot sees a filled record.
	if (!rmw_compare_exchange(slot, &prev, static_cast<void *>(rt), false, __ATOMIC_RELEASE,
					 __ATOMIC_RELAXED))
		return false;
	if (prev) {
		rmw_fetch_add(&ipv4_route_slot_epoch, 1, __ATOMIC_RELAXED);
		// Readers under RCU may have loaded the old pointer just before the exchange, so the
		// slot's hold on it is dropped only after a grace period.
		call_rcu(&static_cast<ipv4_route *>(prev)->head.deferred_free, release_after_grace);
	}
	return true;
}

void ipv4_route_release_deferred(dst_cache_entry *dst) { dst_drop_owned(dst); }

void ipv4_route_add_uncached(ipv4_route *rt)
{
	local_bh_disable();
	spin_lock(&uncached_lock);
	rt->uncached_list = &ipv4_uncached_routes;
	list_add_tail(&rt->uncached_link, &ipv4_uncached_routes);
	spin_unlock(&uncached_lock);
	local_bh_enable();
}

void ipv4_route_del_uncached(dst_cache_entry *dst)
{
	ipv4_route *rt = route_of(dst);
	// Routes that were never listed leave here without taking the lock. As list_del_init() leaves
	// the link empty, a repeated call also ends here.
	if (list_empty(&rt->uncached_link))
		return;
	local_bh_disable();
	spin_lock(&uncached_lock);
	list_del_init(&rt->uncached_link);
	spin_unlock(&uncached_lock);
	local_bh_enable();
}

// Repoints the uncached routes of a device to loopback, so that they stop pinning it while their
// holders keep using them. The routes stay on the list.
void ipv4_route_move_off_device(net_device *dev)
{
	net_device *lo = dev_net(dev)->loopback_dev;
	local_bh_disable();
	spin_lock(&uncached_lock);
	for (list_link *p = ipv4_uncached_routes.next; p != &ipv4_uncached_routes; p = p->next) {
		ipv4_route *rt = container_of(p, &ipv4_route::uncached_link);
		if (rt->head.dev != dev || dev == lo)
			continue;
		// Each route owns one device reference: loopback gains one and the old device loses one,
		// keeping both counts balanced.
		rt->head.dev = lo;
		dev_hold(lo);
		dev_put(dev);
	}
	spin_unlock(&uncached_lock);
	local_bh_enable();
}

// The next hop's key is the gateway if there is one, else the packet's destination, else the
// address passed in. An existing entry is preferred to creating one. Failure can come back as an
// error pointer, so testing for null is not enough.
neighbour *ipv4_route_find_neighbour(const dst_cache_entry *dst, skbuff *skb, const void *daddr)
{
	const ipv4_route *rt = route_of(dst);
	be32 key = rt->gateway;
	if (!key) {
		if (skb)
			key = ip_hdr(skb)->daddr;
		else if (daddr)
			key = *static_cast<const be32 *>(daddr);
	}
	neigh_table *tbl = neigh_table_slots[NEIGH_ARP_TABLE];
	if (!tbl)
		return ERR_PTR<neighbour>(-EINVAL);
	if (neighbour *n = neigh_lookup(tbl, &key, dst->dev))
		return n;
	return __neigh_create(tbl, &key, dst->dev, true);
}

bool ipv4_route_mtu_locked(const dst_cache_entry *dst)
{
	return fib_metrics_mtu_locked(dst_metrics_ptr(dst));
}

// Sources in order: a learned path MTU that has not expired, the route's metric, then the device
// MTU. Only the last is adjusted: with a locked MTU and a gateway, 1500 becomes 576, and the
// result is capped at 65535.
unsigned int ipv4_route_path_mtu(const dst_cache_entry *dst)
{
	const ipv4_route *rt = route_of(dst);
	u32 mtu = rt->pmtu;
	if (mtu && time_before(jiffies, dst->expires))
		return mtu;
	mtu = dst_metrics_ptr(dst)[fib_metric_mtu - 1];
	if (mtu)
		return mtu;
	mtu = dst->dev->mtu;
	if (ipv4_route_mtu_locked(dst) && rt->uses_gateway && mtu > 576)
		mtu = 576;
	return mtu < 0xFFFF ? mtu : 0xFFFF;
}

unsigned int ipv4_route_advertised_mss(const dst_cache_entry *dst)
{
	u32 advmss = dst_metrics_ptr(dst)[fib_metric_advmss - 1];
	if (advmss)
		return advmss;
	// Forty bytes cover the IPv4 and TCP headers without options. With the default minimum of 256,
	// an MTU of 1500 gives 1460, while 200 gives 160, raised to 256.
	int mss = static_cast<int>(dst->dev->mtu) - 40;
	if (mss < ipv4_route_settings.min_adv_mss)
		mss = ipv4_route_settings.min_adv_mss;
	return mss > 65535 - 40 ? 65535 - 40 : static_cast<unsigned int>(mss);
}

// Frees the packet and still returns 0, so the caller must not use the buffer afterwards.
int ipv4_route_input_only_output(sock *, skbuff *skb)
{
	kfree_skb(skb);
	return 0;
}

// Consumes the caller's reference to orig on success and on failure alike. The result is a new
// route that discards traffic both ways, or an error pointer, never null.
dst_cache_entry *ipv4_blackhole_route(net *, dst_cache_entry *orig)
{
	const ipv4_route *ort = route_of(orig);
	dst_cache_entry *dst = dst_alloc(&ipv4_blackhole_dst_ops, orig->dev, 1, DST_OBSOLETE_DEAD, 0);
	if (dst) {
		ipv4_route *rt = route_of(dst);
		dst->input = dst_discard_input;
		dst->output = dst_discard_sk;
		dst->metrics = orig->metrics;
		rt->generation = ort->generation;
		rt->flags = ort->flags;
		rt->type = ort->type;
		rt->is_input = ort->is_input;
		rt->uses_gateway = ort->uses_gateway;
		rt->input_ifindex = ort->input_ifindex;
		rt->gateway = ort->gateway;
		rt->pmtu = ort->pmtu;
		INIT_LIST_HEAD(&rt->uncached_link);
		rt->uncached_list = nullptr;
	}
	dst_release(orig);
	return dst ? dst : ERR_PTR<dst_cache_entry>(-ENOMEM);
}

// ---- Identifiers ----------------------------------------------------------------------------------

// The boot step: the table, filled with pseudo-random bytes, and the
// uncached list. The generator's bytes serve: the counters' starting points
// need only differ between buckets and boots, and the entropy pool's SHA-1
// extraction of the 16 KiB would cost the boot some 12 million instructions.
void ipv4_route_idents_init()
{
	ip_ident_table = static_cast<ip_ident_bucket *>(kmalloc(ip_idents_count * sizeof(ip_ident_bucket), GFP_KERNEL));
	if (!ip_ident_table)
		panic("IP: failed to allocate ip_idents\n");
	prandom_bytes(ip_ident_table, ip_idents_count * sizeof(ip_ident_bucket));
	INIT_LIST_HEAD(&ipv4_uncached_routes);
}

u32 ip_idents_reserve(u32 hash, int segments)
{
	// The mask picks a bucket only because the count is a power of two. Different hashes may share
	// a bucket and then draw from the same counter.
	ip_ident_bucket *b = &ip_ident_table[hash & (ip_idents_count - 1)];
	u32 old = __atomic_load_n(&b->stamp, __ATOMIC_RELAXED);
	u32 now = static_cast<u32>(jiffies);
	u32 delta = 0;
	// Only the caller that moves the stamp adds a random skip, from 0 to one less than the ticks
	// elapsed; the others go on with 0. Unsigned subtraction keeps the elapsed count right when
	// jiffies wraps.
	if (old != now && rmw_compare_exchange(&b->stamp, &old, now, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED))
		delta = static_cast<u32>((static_cast<u64>(prandom_u32()) * (now - old)) >> 32);
	// Returns the first of the reserved identifiers. With id 7, three segments and a skip of 50,
	// the counter becomes 60 and the caller gets 57, owning 57 to 59.
	return rmw_fetch_add(&b->id, static_cast<u32>(segments) + delta, __ATOMIC_RELAXED) + delta;
}

void __ip_select_ident(ipv4_header *iph, int segments)
{
	static u32 seed;
	static bool seeded;
	if (unlikely(!seeded)) {
		get_random_bytes(&seed, sizeof(seed));
		seeded = true;
	}
	u32 hash = jhash_3words(iph->daddr, iph->saddr, iph->protocol, seed);
	// Only the low 16 bits fit the header, so identifiers repeat after 65536: a reserved 65537 is
	// sent as 1.
	iph->id = host_to_net16(static_cast<u16>(ip_idents_reserve(hash, segments)));
}

// route/flush: any write flushes cached routes and resets exceptions on
// their next use; a read is refused.
int ipv4_route_flush_sysctl(sysctl_table_entry *, int write, user_ptr<void>, size_t *, loff_t *)
{
	// The written value is not parsed, so writing 0 flushes just as 1 does.
	if (!write)
		return -EINVAL;
	ipv4_route_cache_flush(&init_net);
	rmw_fetch_add(&ipv4_route_net_of(&init_net)->exception_generation, 1, __ATOMIC_RELAXED);
	return 0;
}

}  // namespace quarn
