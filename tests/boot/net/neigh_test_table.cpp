// The neighbour test kernel's table: family 2 in slot 0 with ARP's
// defaults and thresholds, named "arp_cache", whose entries resolve
// through solicitations that go nowhere; its default block and those of
// lo and eth0 have their sysctl directories.
#include "errno.h"
#include "init.h"
#include "net/neighbour.h"
#include "net/netdevice.h"
#include "net/rtnetlink.h"
#include "net_namespace.h"
#include "string.h"

namespace quarn {

namespace {

void no_solicitation(neighbour *, skbuff *) {}
void drop_unresolved(neighbour *, skbuff *skb) { kfree_skb(skb); }

const neigh_output_ops test_generic_ops = {2, no_solicitation, drop_unresolved, neigh_resolve_output,
					   neigh_connected_output};

u32 test_hash(const void *key, const net_device *dev, const u32 *seeds)
{
	u32 k;
	memcpy(&k, key, 4);
	return (k ^ static_cast<u32>(dev ? dev->ifindex : 0)) * seeds[0];
}
bool test_key_equal(const neighbour *n, const void *key) { return !memcmp(n->key, key, 4); }
int test_construct(neighbour *n)
{
	n->ops = &test_generic_ops;
	n->output = test_generic_ops.output;
	n->addr_type = 1;
	return 0;
}

neigh_table test_arp_table = {};

int neigh_test_table_init()
{
	neigh_table *tbl = &test_arp_table;
	const int defaults[NEIGH_VAR_DATA_MAX] = {3, 3, 0, 0, 250, 7500, 1250, 15000, 65536, 64, 250, 200, 250};
	tbl->family = 2;
	tbl->key_length = 4;
	tbl->protocol = host_to_net16(0x0800);
	tbl->hash = test_hash;
	tbl->key_equal = test_key_equal;
	tbl->construct = test_construct;
	tbl->name = "arp_cache";
	memcpy(tbl->default_params.data, defaults, sizeof(defaults));
	tbl->gc_interval = 7500;
	tbl->gc_thresh1 = 128;
	tbl->gc_thresh2 = 512;
	tbl->gc_thresh3 = 1024;
	neigh_table_init(NEIGH_ARP_TABLE, tbl);
	neigh_sysctl_register(nullptr, &tbl->default_params, nullptr);
	rtnl_lock();
	static const char *const names[] = {"lo", "eth0"};
	for (const char *name : names) {
		net_device *dev = __dev_get_by_name(&init_net, name);
		neigh_parms *p = dev ? neigh_parms_alloc(dev, tbl) : nullptr;
		if (p)
			neigh_sysctl_register(dev, p, nullptr);
	}
	rtnl_unlock();
	return 0;
}
late_initcall(neigh_test_table_init);

}  // namespace

}  // namespace quarn
