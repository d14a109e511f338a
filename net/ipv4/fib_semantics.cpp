// Route attributes: building, validating and sharing fib_info records,
// their reference counts and hashes, next hops going dead and coming
// back, and the weighted choice among several next hops.
//
// Creation and release run under the routing-netlink mutex; lookups read
// infos under RCU and free nothing themselves.
#include "atomic.h"
#include "atomic_rmw.h"
#include "errno.h"
#include "jiffies.h"
#include "net/csum.h"
#include "net/dst.h"
#include "net/ip_fib.h"
#include "net/netdevice.h"
#include "net/route.h"
#include "net/tcp.h"
#include "printk.h"
#include "slab.h"
#include "stddef.h"
#include "string.h"

namespace quarn {

// Turns route requests into fib_info records and lets equal requests share one. fib_info_create
// fills a fresh record, resolves its next hops to devices, then either returns an equal record
// already hashed or links the new one into the attribute, source and device hashes. Table aliases
// are counted in tree_refs and together own one client reference. The last fib_info_release
// unlinks the record and marks it dead, and the last fib_info_put frees it after a grace period.
// Device and address events find their records through the device and source hashes and flip the
// dead flags that lookups test.
u32 ipv4_route_slot_epoch;

namespace {

// The attribute and source hashes have one size, doubled (16 the first
// time) whenever the number of infos reaches it.
hash_list_head *info_hash;
// Holds just the infos with a preferred source; the others are not linked here.
hash_list_head *source_hash;
// Zero until the first info is created, then a power of two, which the masking with size - 1 in
// the index functions relies on.
unsigned int hash_size;
// Counts allocated infos, including one still being built; info_free takes it down before the
// memory goes.
int info_count;
// Links next hops, not infos, so an info with two next hops on one device appears twice in a
// chain.
hash_list_head device_hash[256];

// Shared by the infos that set no metrics. It must stay all zero and must not reach kfree.
u32 zero_metrics[fib_metric_count];

// Next-hop descriptor of a multipath stream, as on the wire.
struct nh_descriptor {
	// Covers this header and the attributes behind it, without the padding to the next descriptor.
	u16 len;
	u8 flags;
	// One less than the weight: 0 gives weight 1.
	u8 hops;
	s32 ifindex;
};
struct nl_attr {
	u16 len;
	u16 type;
};
// Rounds up to a multiple of four: 5 becomes 8, 8 stays 8.
constexpr int nl_align(int n) { return (n + 3) & ~3; }
constexpr u16 route_attr_gateway = 5;

// Folds the higher bytes into the low one: 259 (0x103) gives 0x102, masked to slot 2.
inline unsigned int device_hash_index(int i)
{
	u32 v = static_cast<u32>(i);
	return (v ^ (v >> 8) ^ (v >> 16)) & 255;
}

// May hash only what info_same compares, or equal infos would land in different buckets and not be
// shared. The interface indexes must be final by then, as check_next_hop may fill them in.
unsigned int info_hash_index(const fib_info *fi, unsigned int size)
{
	u32 h = static_cast<u32>(fi->nh_count) ^ (static_cast<u32>(fi->protocol) << 8 | fi->scope) ^ fi->prefsrc ^
	        fi->priority;
	for (int i = 0; i < fi->nh_count; i++)
		h ^= device_hash_index(fi->nh[i].out_ifindex);
	return (h ^ (h >> 7) ^ (h >> 12)) & (size - 1);
}

inline unsigned int source_hash_index(be32 a, unsigned int size) { return (a ^ (a >> 7) ^ (a >> 14)) & (size - 1); }

hash_list_head *hash_alloc(unsigned int n)
{
	return static_cast<hash_list_head *>(kzalloc(n * sizeof(hash_list_head), GFP_KERNEL));
}

// Doubles both hashes; the old ones stay when that fails.
void hashes_grow()
{
	unsigned int size = hash_size ? hash_size * 2 : 16;
	hash_list_head *ih = hash_alloc(size), *sh = hash_alloc(size);
	// Both arrays or neither: the two hashes share hash_size, so growing just one would break the
	// other's index.
	if (!ih || !sh) {
		kfree(ih);
		kfree(sh);
		return;
	}
	// Does not run on the first growth, when hash_size is 0 and the old arrays are null.
	for (unsigned int b = 0; b < hash_size; b++) {
		// Empties the bucket from its head; hlist_del comes before the add because the node has a
		// single pair of links.
		while (hash_list_node *p = info_hash[b].first) {
			fib_info *fi = hlist_entry(p, fib_info, hash_link);
			hlist_del(p);
			hlist_add_head(p, &ih[info_hash_index(fi, size)]);
		}
		while (hash_list_node *p = source_hash[b].first) {
			fib_info *fi = hlist_entry(p, fib_info, source_link);
			hlist_del(p);
			hlist_add_head(p, &sh[source_hash_index(fi->prefsrc, size)]);
		}
	}
	kfree(info_hash);
	kfree(source_hash);
	info_hash = ih;
	source_hash = sh;
	hash_size = size;
}

// Runs after the grace period, when readers that found the info under RCU are done with its next
// hops.
void info_free_rcu(rcu_head *head)
{
	auto *fi = reinterpret_cast<fib_info *>(reinterpret_cast<char *>(head) - offsetof(fib_info, rcu));
	for (int i = 0; i < fi->nh_count; i++) {
		fib_next_hop *nh = &fi->nh[i];
		// Null for error routes and for next hops a failed creation did not get to; otherwise it
		// drops the reference taken at creation.
		if (nh->device)
			dev_put(nh->device);
		nh_exception_table_free(nh);
		// The routes cached on the next hop go with it (one still
		// referenced is parked until its last user lets go).
		void **slots[] = {&nh->input_route_slot, &nh->output_route_slot};
		for (void **slot : slots) {
			if (auto *rt = static_cast<ipv4_route *>(*slot))
				dst_drop_owned(&rt->head);
			*slot = nullptr;
		}
	}
	if (fi->metrics != zero_metrics)
		kfree(fi->metrics);
	kfree(fi);
}

// The caller must set dead first; a live info is reported and kept. Unlinking is the caller's part
// too, since nothing here touches the hashes.
void info_free(fib_info *fi)
{
	if (!fi->dead) {
		pr_warn("Freeing alive fib_info %p\n", static_cast<void *>(fi));
		return;
	}
	info_count--;
	// Its next hops' route slots go with it.
	rmw_fetch_add(&ipv4_route_slot_epoch, 1, __ATOMIC_RELAXED);
	call_rcu(&fi->rcu, info_free_rcu);
}

// Walks well-formed descriptors; answers their number or -EINVAL.
int count_next_hops(const void *stream, int len)
{
	const u8 *p = static_cast<const u8 *>(stream);
	int n = 0;
	while (len >= static_cast<int>(sizeof(nh_descriptor))) {
		nh_descriptor d;
		memcpy(&d, p, sizeof(d));
		if (d.len < sizeof(nh_descriptor) || d.len > len)
			break;
		n++;
		int step = nl_align(d.len);
		// The last descriptor may lack its padding, which takes len below zero: with 17 bytes left
		// and d.len 17 the step is 20 and len ends at -3, still accepted.
		p += step;
		len -= step;
	}
	// Left-over bytes mean a broken or cut descriptor. Two descriptors of 16 bytes in a stream of
	// 32 answer 2; with 4 stray bytes behind them the answer is -EINVAL.
	return len > 0 || !n ? -EINVAL : n;
}

// The gateway attribute of a descriptor, 0 if none.
be32 descriptor_gateway(const u8 *desc, int len)
{
	int off = sizeof(nh_descriptor);
	while (len - off >= static_cast<int>(sizeof(nl_attr))) {
		nl_attr a;
		memcpy(&a, desc + off, sizeof(a));
		if (a.len < sizeof(nl_attr) || a.len > len - off)
			break;
		// The mask drops the two top bits of the type, which are flags and not part of its number.
		if ((a.type & 0x3fff) == route_attr_gateway && a.len >= sizeof(nl_attr) + 4) {
			be32 gw;
			memcpy(&gw, desc + off + sizeof(nl_attr), 4);
			return gw;
		}
		off += nl_align(a.len);
	}
	return 0;
}

// Writes into fi->metrics, so the caller must have replaced zero_metrics with an array of the
// info's own. Type n lands at index n - 1, type 0 is skipped, and a repeated type keeps its last
// value. A malformed tail ends the parse without an error.
int parse_metrics(fib_info *fi, const void *stream, int len)
{
	const u8 *p = static_cast<const u8 *>(stream);
	while (len >= static_cast<int>(sizeof(nl_attr))) {
		nl_attr a;
		memcpy(&a, p, sizeof(a));
		if (a.len < sizeof(nl_attr) || a.len > len)
			break;
		unsigned int type = a.type & 0x3fff;
		int payload = a.len - static_cast<int>(sizeof(nl_attr));
		if (type) {
			if (type > fib_metric_count)
				return -EINVAL;
			if (type == fib_metric_cc_algo) {
				// An algorithm's name, kept as the registry's key.
				const char *text = reinterpret_cast<const char *>(p + sizeof(nl_attr));
				char name[TCP_CA_NAME_MAX];
				// The payload need not end in a zero byte, so the scan is bounded by its length.
				size_t n = strnlen(text, static_cast<size_t>(payload));
				if (n >= TCP_CA_NAME_MAX)
					return -EINVAL;
				memcpy(name, text, n);
				name[n] = 0;
				u32 key = tcp_ca_get_key_by_name(name);
				if (!key)
					return -EINVAL;
				fi->metrics[type - 1] = key;
				// The continue below skips the common step at the loop's end, so this branch
				// advances by itself.
				p += nl_align(a.len);
				len -= nl_align(a.len);
				continue;
			}
			if (payload < 4)
				return -EINVAL;
			u32 v;
			memcpy(&v, p + sizeof(nl_attr), 4);
			// Too large values are cut, not refused: 70000 is stored as 65495 here and as 65520
			// for the MTU.
			if (type == fib_metric_advmss && v > 65495)
				v = 65495;
			if (type == fib_metric_mtu && v > 65520)
				v = 65520;
			fi->metrics[type - 1] = v;
		}
		int step = nl_align(a.len);
		p += step;
		len -= step;
	}
	return 0;
}

// The dead flag is masked out of both flag comparisons, so a request still finds an info whose
// link is down at the moment. Next hops are compared in order: the same two hops reversed make
// another info.
bool info_same(const fib_info *a, const fib_info *b)
{
	if (a->nh_count != b->nh_count || a->protocol != b->protocol || a->scope != b->scope ||
	    a->prefsrc != b->prefsrc || a->priority != b->priority || a->type != b->type ||
	    ((a->flags ^ b->flags) & ~next_hop_flag_dead) || a->dead)
		return false;
	// Infos without metrics both point at zero_metrics, which spares the memcmp.
	if (a->metrics != b->metrics && memcmp(a->metrics, b->metrics, sizeof(zero_metrics)))
		return false;
	for (int i = 0; i < a->nh_count; i++) {
		const fib_next_hop &x = a->nh[i], &y = b->nh[i];
		if (x.out_ifindex != y.out_ifindex || x.gateway != y.gateway || x.scope != y.scope ||
		    x.weight != y.weight || ((x.flags ^ y.flags) & ~next_hop_flag_dead))
			return false;
	}
	return true;
}

// Takes no reference; fib_info_create raises tree_refs on what it gets.
fib_info *info_find(const fib_info *nfi)
{
	if (!hash_size)
		return nullptr;
	for (hash_list_node *p = info_hash[info_hash_index(nfi, hash_size)].first; p; p = p->next) {
		fib_info *fi = hlist_entry(p, fib_info, hash_link);
		if (fi->ns == nfi->ns && info_same(fi, nfi))
			return fi;
	}
	return nullptr;
}

// Takes the device of ifindex for nh, which must exist and be up.
int next_hop_take_device(net *ns, fib_next_hop &nh, u8 scope)
{
	net_device *dev = __dev_get_by_index(ns, nh.out_ifindex);
	if (!dev)
		return -ENODEV;
	if (!(dev->flags & IFF_UP))
		return -ENETDOWN;
	// Given back in info_free_rcu. On the errors above nh.device stays null, so teardown has
	// nothing to drop.
	dev_hold(dev);
	nh.device = dev;
	nh.scope = scope;
	return 0;
}

// Settles the device and scope of one next hop. An on-link gateway is taken at its word on the
// named device, another gateway is looked up in the routing tables, and a hop without gateway just
// needs its device up.
int check_next_hop(fib_route_config *cfg, fib_info *fi, fib_next_hop &nh)
{
	net *ns = cfg->ns;
	if (nh.gateway) {
		if (nh.flags & next_hop_flag_onlink) {
			if (cfg->scope >= route_scope_link)
				return -EINVAL;
			if (inet_addr_type(ns, nh.gateway) != route_type_unicast)
				return -EINVAL;
			return next_hop_take_device(ns, nh, route_scope_link);
		}
		ipv4_flow_key key{};
		key.dst = nh.gateway;
		key.out_ifindex = nh.out_ifindex;
		key.in_ifindex = 1;
		// Scopes grow as destinations get nearer, and the lookup skips routes with a scope below
		// the key's. The gateway must therefore be reached by a route nearer than the one being
		// added, and at least of link scope.
		unsigned int scope = cfg->scope + 1u;
		key.scope = static_cast<u8>(scope < route_scope_link ? route_scope_link : scope);
		fib_lookup_result res{};
		int err = fib_route_lookup(ns, &key, &res);
		if (err)
			return err;
		if (res.type != route_type_unicast && res.type != route_type_local)
			return -EINVAL;
		fib_next_hop &via = fib_result_next_hop(res);
		if (!via.device)
			return -EINVAL;
		// A request may name just the gateway; the device comes from the route found. It has to be
		// stored before the info is hashed and compared.
		nh.out_ifindex = via.out_ifindex;
		if (!(via.device->flags & IFF_UP))
			return -ENETDOWN;
		// The route found keeps its own reference, and it may be removed before this one.
		dev_hold(via.device);
		nh.device = via.device;
		nh.scope = res.scope;
		return 0;
	}
	if (nh.flags & (next_hop_flag_dead | next_hop_flag_pervasive))
		return -EINVAL;
	(void)fi;
	return next_hop_take_device(ns, nh, route_scope_host);
}

}  // namespace

int fib_info_count() { return info_count; }

// Frees the bucket array with its chains and drops both cached routes of each entry. Clearing the
// pointer makes a second call harmless.
void nh_exception_table_free(fib_next_hop *nh)
{
	auto **table = static_cast<nh_exception **>(nh->exceptions);
	if (!table)
		return;
	for (unsigned int i = 0; i < nh_exception_buckets; i++) {
		for (nh_exception *e = table[i]; e;) {
			// Read before kfree takes the entry away.
			nh_exception *next = e->next;
			if (e->input_route)
				dst_release(reinterpret_cast<dst_cache_entry *>(e->input_route));
			if (e->output_route)
				dst_release(reinterpret_cast<dst_cache_entry *>(e->output_route));
			kfree(e);
			e = next;
		}
	}
	kfree(table);
	nh->exceptions = nullptr;
}

// Relaxed order is enough to add a reference; the ordering needed for freeing sits in
// fib_info_put.
void fib_info_hold(fib_info *fi) { rmw_add_fetch(&fi->client_refs, 1, __ATOMIC_RELAXED); }

void fib_info_put(fib_info *fi)
{
	// Acquire and release make what other holders did to the info visible before it is freed. Zero
	// is reached only after fib_info_release gave up the tree's reference, so dead is set by then.
	if (rmw_sub_fetch(&fi->client_refs, 1, __ATOMIC_ACQ_REL) == 0)
		info_free(fi);
}

// Drops one alias's share. With two aliases on the info, the first call just takes tree_refs from
// 2 to 1. The count is a plain integer because its users hold the routing-netlink mutex.
void fib_info_release(fib_info *fi)
{
	if (--fi->tree_refs)
		return;
	hlist_del_init(&fi->hash_link);
	// These conditions must mirror the linking at the end of fib_info_create.
	if (fi->prefsrc)
		hlist_del_init(&fi->source_link);
	for (int i = 0; i < fi->nh_count; i++)
		if (fi->nh[i].device)
			hlist_del_init(&fi->nh[i].device_link);
	fi->dead = 1;
	// Drops the client reference the tree held since creation. A remaining holder keeps the
	// memory, now marked dead.
	fib_info_put(fi);
}

// Returns an info with one tree reference for the caller, to be given back with fib_info_release,
// or null with the error in *errp. On success *errp is left alone.
fib_info *fib_info_create(fib_route_config *cfg, int *errp)
{
	int err = -EINVAL;
	int nhs = 1;
	fib_info *fi = nullptr, *ofi;

	// The scope may not be wider than the type allows: a local route needs at least host scope.
	if (cfg->type > route_type_max || cfg->scope < route_type_scope(cfg->type))
		goto fail;
	if (cfg->multipath) {
		nhs = count_next_hops(cfg->multipath, cfg->multipath_len);
		if (nhs < 0)
			goto fail;
	}
	// With 16 infos in 16 buckets, the next creation doubles to 32. If growing fails the chains
	// just get longer; it is fatal only when there is no hash at all.
	if (info_count >= static_cast<int>(hash_size))
		hashes_grow();
	if (!hash_size) {
		err = -ENOBUFS;
		goto fail;
	}
	err = -ENOBUFS;
	fi = static_cast<fib_info *>(kzalloc(offsetof(fib_info, nh) + nhs * sizeof(fib_next_hop), GFP_KERNEL));
	if (!fi)
		goto fail;
	// From here on errors go to failure, where info_free takes the count down again.
	info_count++;
	fi->metrics = zero_metrics;
	if (cfg->metrics) {
		fi->metrics = static_cast<u32 *>(kzalloc(sizeof(zero_metrics), GFP_KERNEL));
		if (!fi->metrics) {
			fi->metrics = zero_metrics;
			goto failure;
		}
	}
	fi->ns = cfg->ns;
	fi->protocol = cfg->protocol;
	fi->scope = cfg->scope;
	fi->flags = cfg->flags;
	fi->priority = cfg->priority;
	fi->prefsrc = cfg->prefsrc;
	fi->type = cfg->type;
	// Still zero if the metrics allocation failed, so teardown then visits no next hop.
	fi->nh_count = nhs;
	for (int i = 0; i < nhs; i++)
		fi->nh[i].parent = fi;
	if (cfg->metrics) {
		err = parse_metrics(fi, cfg->metrics, cfg->metrics_len);
		if (err)
			goto failure;
	}
	err = -EINVAL;
	if (cfg->multipath) {
		// count_next_hops has checked the lengths, so this pass need not check again.
		const u8 *p = static_cast<const u8 *>(cfg->multipath);
		for (int i = 0; i < nhs; i++) {
			nh_descriptor d;
			memcpy(&d, p, sizeof(d));
			fib_next_hop &nh = fi->nh[i];
			// The low eight flag bits come from the descriptor, the rest from the request.
			nh.flags = (cfg->flags & ~0xFFu) | d.flags;
			nh.out_ifindex = d.ifindex;
			nh.weight = d.hops + 1;
			nh.gateway = descriptor_gateway(p, d.len);
			p += nl_align(d.len);
		}
		// A device or gateway given beside the list must agree with its first entry.
		if ((cfg->out_ifindex && cfg->out_ifindex != fi->nh[0].out_ifindex) ||
		    (cfg->gateway && cfg->gateway != fi->nh[0].gateway))
			goto failure;
	} else {
		fi->nh[0].out_ifindex = cfg->out_ifindex;
		fi->nh[0].gateway = cfg->gateway;
		fi->nh[0].flags = cfg->flags;
		fi->nh[0].weight = 1;
	}

	// Error routes forward nothing: no device is looked up, and nh[0] stays without one.
	if (route_type_error(cfg->type)) {
		if (cfg->gateway || cfg->out_ifindex || cfg->multipath)
			goto failure;
		goto link;
	}
	if (cfg->type > route_type_multicast || cfg->scope > route_scope_host)
		goto failure;
	if (cfg->scope == route_scope_host) {
		fib_next_hop &nh = fi->nh[0];
		if (nhs != 1 || nh.gateway)
			goto failure;
		// This scope lets a plain fib_sync_down_by_device pass the hop by. The device need not be
		// up here, unlike in next_hop_take_device.
		nh.scope = route_scope_nowhere;
		net_device *dev = __dev_get_by_index(cfg->ns, nh.out_ifindex);
		err = -ENODEV;
		if (!dev)
			goto failure;
		dev_hold(dev);
		nh.device = dev;
	} else {
		for (int i = 0; i < nhs; i++) {
			err = check_next_hop(cfg, fi, fi->nh[i]);
			if (err)
				goto failure;
		}
	}
	// The preferred source must be a local address. A local route to that very address is
	// excepted, since it is the route that makes the address local.
	if (fi->prefsrc && !(cfg->type == route_type_local && cfg->dst && cfg->dst == fi->prefsrc) &&
	    inet_addr_type(cfg->ns, fi->prefsrc) != route_type_local) {
		err = -EINVAL;
		goto failure;
	}

link:
	// Comes after next-hop resolution because info_same compares the device indexes and scopes set
	// there.
	ofi = info_find(fi);
	if (ofi) {
		fi->dead = 1;
		info_free(fi);
		// client_refs stays as it is: all tree references together own one.
		ofi->tree_refs++;
		return ofi;
	}
	fi->tree_refs = 1;
	fi->client_refs = 1;
	hlist_add_head(&fi->hash_link, &info_hash[info_hash_index(fi, hash_size)]);
	if (fi->prefsrc)
		hlist_add_head(&fi->source_link, &source_hash[source_hash_index(fi->prefsrc, hash_size)]);
	for (int i = 0; i < nhs; i++)
		if (fi->nh[i].device)
			hlist_add_head(&fi->nh[i].device_link,
			               &device_hash[device_hash_index(fi->nh[i].device->ifindex)]);
	return fi;

failure:
	// info_free refuses an info that is not marked dead. It also drops the devices taken so far.
	fi->dead = 1;
	info_free(fi);
fail:
	*errp = err;
	return nullptr;
}

// Answers 0 for a match, 1 for a difference and -EINVAL for a broken list. Fields left zero in the
// request match anything.
int fib_next_hops_match(const fib_route_config *cfg, const fib_info *fi)
{
	if (cfg->priority && cfg->priority != fi->priority)
		return 1;
	// Compares the first next hop only; a list in the same request is then not looked at.
	if (cfg->out_ifindex || cfg->gateway) {
		if ((!cfg->out_ifindex || cfg->out_ifindex == fi->nh[0].out_ifindex) &&
		    (!cfg->gateway || cfg->gateway == fi->nh[0].gateway))
			return 0;
		return 1;
	}
	if (!cfg->multipath)
		return 0;
	const u8 *p = static_cast<const u8 *>(cfg->multipath);
	int len = cfg->multipath_len;
	for (int i = 0; i < fi->nh_count; i++) {
		if (len < static_cast<int>(sizeof(nh_descriptor)))
			return -EINVAL;
		nh_descriptor d;
		memcpy(&d, p, sizeof(d));
		if (d.len < sizeof(nh_descriptor) || d.len > len)
			return -EINVAL;
		if (d.ifindex && d.ifindex != fi->nh[i].out_ifindex)
			return 1;
		be32 gw = descriptor_gateway(p, d.len);
		if (gw && gw != fi->nh[i].gateway)
			return 1;
		p += nl_align(d.len);
		len -= nl_align(d.len);
	}
	return 0;
}

// Spends one unit of power per choice and refills from the weights when none is left, so a full
// round picks a live hop as often as its weight. Weights 3 and 1 give a round of four choices,
// three for the first hop and one for the second.
void fib_choose_multipath(fib_lookup_result *res)
{
	fib_info *fi = res->info;
	// Keeps an interrupt on this CPU from choosing between the refill and the spending.
	unsigned long flags = arch_local_irq_save();
	if (fi->power <= 0) {
		int power = 0;
		for (int i = 0; i < fi->nh_count; i++) {
			fib_next_hop &nh = fi->nh[i];
			if (nh.flags & next_hop_flag_dead)
				continue;
			nh.power = nh.weight;
			power += nh.weight;
		}
		fi->power = power;
		if (power <= 0) {
			arch_local_irq_restore(flags);
			res->nh_index = 0;
			return;
		}
	}
	// w is below the total, so subtracting the hops' powers in turn brings it to zero or less at
	// one of them.
	int w = static_cast<int>(jiffies % static_cast<unsigned long>(fi->power));
	for (int i = 0; i < fi->nh_count; i++) {
		fib_next_hop &nh = fi->nh[i];
		if ((nh.flags & next_hop_flag_dead) || !nh.power)
			continue;
		w -= nh.power;
		if (w <= 0) {
			nh.power--;
			fi->power--;
			res->nh_index = static_cast<u8>(i);
			arch_local_irq_restore(flags);
			return;
		}
	}
	arch_local_irq_restore(flags);
	res->nh_index = 0;
}

namespace {

// Calls fn once for each info with a next hop on dev (through the device
// hash); answers how many infos fn counted.
template <typename Fn> int for_each_info_on_device(net_device *dev, Fn fn)
{
	int ret = 0;
	fib_info *prev = nullptr;
	for (hash_list_node *p = device_hash[device_hash_index(dev->ifindex)].first; p; p = p->next) {
		fib_next_hop *hit = hlist_entry(p, fib_next_hop, device_link);
		fib_info *fi = hit->parent;
		// One previous info is enough to skip repeats: creation links an info's next hops in one
		// go, so those on one device have no other info of that device between them.
		if (hit->device != dev || fi == prev)
			continue;
		prev = fi;
		ret += fn(fi);
	}
	return ret;
}

}  // namespace

// Answers 0 if a live next hop on dev uses gw, -1 if none does.
int fib_gateway_is_default(be32 gw, const net_device *dev)
{
	for (hash_list_node *p = device_hash[device_hash_index(dev->ifindex)].first; p; p = p->next) {
		fib_next_hop *nh = hlist_entry(p, fib_next_hop, device_link);
		if (nh->device == dev && nh->gateway == gw && !(nh->flags & next_hop_flag_dead) && !nh->parent->dead)
			return 0;
	}
	return -1;
}

// Answers how many infos are wholly dead; removing their routes is left to fib_trie_flush_dead.
// With force 0 the hops of scope nowhere stay alive, with 1 they die too, and above 1 a single hop
// on dev condemns the whole info.
int fib_sync_down_by_device(net_device *dev, int force)
{
	return for_each_info_on_device(dev, [&](fib_info *fi) {
		int dead = 0;
		for (int i = 0; i < fi->nh_count; i++) {
			fib_next_hop &nh = fi->nh[i];
			if (nh.flags & next_hop_flag_dead) {
				dead++;
			} else if (nh.device == dev && (force || nh.scope != route_scope_nowhere)) {
				nh.flags |= next_hop_flag_dead;
				// Takes the hop's unspent share out of the total, which must stay the sum of the
				// hops' powers.
				fi->power -= nh.power;
				nh.power = 0;
				dead++;
			}
			if (force > 1 && nh.device == dev) {
				dead = fi->nh_count;
				break;
			}
		}
		// With two next hops on two devices, losing one gives dead 1 of 2 and the info lives on.
		if (dead != fi->nh_count)
			return 0;
		fi->flags |= next_hop_flag_dead;
		return 1;
	});
}

int fib_sync_down_by_address(net *ns, be32 addr)
{
	int ret = 0;
	// Address 0 means no preferred source, and such infos are not in this hash.
	if (!addr || !hash_size)
		return 0;
	for (hash_list_node *p = source_hash[source_hash_index(addr, hash_size)].first; p; p = p->next) {
		fib_info *fi = hlist_entry(p, fib_info, source_link);
		if (fi->ns == ns && fi->prefsrc == addr) {
			fi->flags |= next_hop_flag_dead;
			ret++;
		}
	}
	return ret;
}

// Answers how many infos on dev have a live next hop, including those that were alive before.
int fib_sync_up_device(net_device *dev)
{
	if (!(dev->flags & IFF_UP))
		return 0;
	return for_each_info_on_device(dev, [&](fib_info *fi) {
		int alive = 0;
		for (int i = 0; i < fi->nh_count; i++) {
			fib_next_hop &nh = fi->nh[i];
			if (!(nh.flags & next_hop_flag_dead)) {
				alive++;
				continue;
			}
			if (nh.device != dev)
				continue;
			nh.flags &= ~next_hop_flag_dead;
			// The hop joins the choice at the next refill in fib_choose_multipath.
			nh.power = 0;
			alive++;
		}
		if (!alive)
			return 0;
		fi->flags &= ~next_hop_flag_dead;
		return 1;
	});
}

}  // namespace quarn
