// The neighbour test kernel's table: ARP's (arp_cache, family 2 in slot
// 0), started here unless the inet start-up already did, with the
// parameter blocks of lo and eth0, whose IPv4 records were made before
// the table existed, and their sysctl directories.
#include "init.h"
#include "net/arp.h"
#include "net/inetdevice.h"
#include "net/neighbour.h"
#include "net/netdevice.h"
#include "net/rtnetlink.h"
#include "net_namespace.h"

namespace quarn {

namespace {

int neigh_test_table_init()
{
	if (neigh_table_slots[NEIGH_ARP_TABLE] != &arp_tbl)
		arp_boot_init();
	rtnl_lock();
	static const char *const names[] = {"lo", "eth0"};
	for (const char *name : names) {
		net_device *dev = __dev_get_by_name(&init_net, name);
		in_device *idev = dev ? __in_dev_get_rtnl(dev) : nullptr;
		if (!idev || idev->arp_parms)
			continue;
		idev->arp_parms = neigh_parms_alloc(dev, &arp_tbl);
		if (idev->arp_parms)
			neigh_sysctl_register(dev, idev->arp_parms, nullptr);
	}
	rtnl_unlock();
	return 0;
}
late_initcall(neigh_test_table_init);

}  // namespace

}  // namespace quarn
