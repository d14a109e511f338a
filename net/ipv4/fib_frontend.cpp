// The FIB front end: the namespace's routing tables (local and main
// merged in one trie until a policy rule exists), the lookup every
// routing decision starts with, and address classification. The route
// messages and the namespace's set-up are fib_netlink.cpp, the route
// ioctls fib_ioctl.cpp, the routes of interface addresses fib_ifaddr.cpp.
//
// Table changes run under the routing-netlink mutex; lookups under RCU.
#include "errno.h"
#include "net/fib_rules.h"
#include "net/ip_fib.h"
#include "net/netdevice.h"
#include "slab.h"
#include "string.h"

namespace quarn {

namespace {

// Only the initial namespace exists.
fib_net init_fib_net;

}  // namespace

fib_net *fib_net_of(net *) { return &init_fib_net; }

int fib_net_init(net *ns)
{
	fib_net *fn = fib_net_of(ns);
	memset(fn, 0, sizeof(*fn));
	return fib_trie_init();
}

void fib_net_exit(net *ns)
{
	fib_net *fn = fib_net_of(ns);
	// The local table may share main's trie: empty it first.
	if (fib_table *tb = fib_table_find(ns, route_table_local))
		fib_table_flush_all(tb);
	for (auto &head : fn->table_hash) {
		while (hash_list_node *p = head.first) {
			fib_table *tb = hlist_entry(p, fib_table, hash_link);
			hlist_del(p);
			if (tb->id != route_table_local)
				fib_table_flush_all(tb);
			fib_table_free_deferred(tb);
		}
	}
	fn->local_table = fn->main_table = fn->default_table = nullptr;
}

void ipv4_route_cache_flush(net *ns) { fib_net_of(ns)->route_generation++; }


fib_table *fib_table_find(net *ns, u32 id)
{
	if (!id)
		id = route_table_main;
	for (hash_list_node *p = fib_net_of(ns)->table_hash[id & 255].first; p; p = p->next) {
		fib_table *tb = hlist_entry(p, fib_table, hash_link);
		if (tb->id == id)
			return tb;
	}
	return nullptr;
}

fib_table *fib_table_get_or_create(net *ns, u32 id)
{
	if (!id)
		id = route_table_main;
	if (fib_table *tb = fib_table_find(ns, id))
		return tb;
	fib_net *fn = fib_net_of(ns);
	fib_table *share = nullptr;
	if (id == route_table_local && !fn->custom_rules) {
		share = fib_table_get_or_create(ns, route_table_main);
		if (!share)
			return nullptr;
	}
	fib_table *tb = fib_table_alloc(id, share);
	if (!tb)
		return nullptr;
	if (id == route_table_local)
		fn->local_table = tb;
	else if (id == route_table_main)
		fn->main_table = tb;
	else if (id == route_table_default)
		fn->default_table = tb;
	hlist_add_head(&tb->hash_link, &fn->table_hash[id & 255]);
	return tb;
}

int fib_route_lookup(net *ns, const ipv4_flow_key *key, fib_lookup_result *res)
{
	fib_net *fn = fib_net_of(ns);
	if (fn->custom_rules)
		return __fib_lookup(ns, key, res);
	res->class_tag = 0;
	if (fn->main_table && fib_table_lookup(fn->main_table, key, res, fib_lookup_noref) == 0)
		return 0;
	if (fn->default_table && fib_table_lookup(fn->default_table, key, res, fib_lookup_noref) == 0)
		return 0;
	return -ENETUNREACH;
}

int fib_tables_unmerge(net *ns)
{
	fib_net *fn = fib_net_of(ns);
	fib_table *old = fn->local_table;
	if (!old)
		return 0;
	fib_table *tb = fib_table_split_local(old);
	if (!tb)
		return -ENOMEM;
	if (tb != old) {
		hlist_add_before(&tb->hash_link, &old->hash_link);
		hlist_del(&old->hash_link);
		fn->local_table = tb;
		fib_table_free_deferred(old);
	}
	return 0;
}

void fib_tables_flush_clones(net *ns)
{
	for (auto &head : fib_net_of(ns)->table_hash)
		for (hash_list_node *p = head.first; p; p = p->next)
			fib_table_drop_clones(hlist_entry(p, fib_table, hash_link));
}

u8 inet_addr_type(net *ns, be32 addr) { return inet_dev_addr_type(ns, nullptr, addr); }

u8 inet_dev_addr_type(net *ns, const net_device *dev, be32 addr)
{
	u8 first = static_cast<u8>(addr);
	if (first == 0 || addr == 0xFFFFFFFFu)
		return route_type_broadcast;
	if ((first & 0xF0) == 0xE0)
		return route_type_multicast;
	fib_table *local = fib_net_of(ns)->local_table;
	if (!local)
		return route_type_broadcast;
	ipv4_flow_key key{};
	key.dst = addr;
	fib_lookup_result res{};
	if (fib_table_lookup(local, &key, &res, fib_lookup_noref))
		return route_type_unicast;
	if (dev && fib_result_next_hop(res).device != dev)
		return route_type_unicast;
	return res.type;
}

}  // namespace quarn
