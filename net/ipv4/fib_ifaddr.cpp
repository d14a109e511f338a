// The routes that interface addresses imply (local, broadcast and
// network routes) and the FIB's reactions to address and device events:
// next hops marked dead or alive, dead routes removed, cached routes
// invalidated.
//
// Runs in notifier context under the routing-netlink mutex.
#include "net/arp.h"
#include "net/inetdevice.h"
#include "net/ip_fib.h"
#include "net/netdevice.h"
#include "net/rtnetlink.h"
#include "printk.h"
#include "devinet.h"

namespace quarn {

// The route records' service (route.cpp).
void ipv4_route_move_off_device(net_device *dev);

namespace {

void fib_route_from_address(int cmd, u8 type, be32 dst, int prefix_len, const ipv4_ifaddr *ifa)
{
	net_device *dev = ifa->ifa_dev->dev;
	net *ns = dev_net(dev);
	fib_table *tb = fib_table_get_or_create(ns, type == route_type_unicast ? route_table_main : route_table_local);
	if (!tb)
		return;
	fib_route_config cfg{};
	cfg.protocol = route_proto_kernel;
	cfg.type = type;
	cfg.dst = dst;
	cfg.prefix_len = static_cast<u8>(prefix_len);
	cfg.prefsrc = ifa->ifa_local;
	cfg.out_ifindex = dev->ifindex;
	cfg.nl_flags = fib_nl_create | fib_nl_append;
	cfg.ns = ns;
	cfg.table = tb->id;
	cfg.scope = type == route_type_local ? route_scope_host : route_scope_link;
	if (cmd == RTM_NEWROUTE)
		fib_table_add_route(tb, &cfg);
	else
		fib_table_remove_route(tb, &cfg);
}

constexpr be32 all_ones = 0xFFFFFFFFu;
// Whether an address lies in 0.0.0.0/8.
inline bool zeronet(be32 addr) { return !(addr & 0x000000FFu); }

}  // namespace

void fib_add_ifaddr(ipv4_ifaddr *ifa)
{
	in_device *idev = ifa->ifa_dev;
	net_device *dev = idev->dev;
	ipv4_ifaddr *prim = ifa;
	be32 mask = ifa->ifa_mask;
	be32 addr = ifa->ifa_local;
	be32 prefix = ifa->ifa_address & mask;
	if (ifa->ifa_flags & IFA_F_SECONDARY) {
		prim = ipv4_ifaddr_by_prefix(idev, prefix, mask);
		if (!prim) {
			printk("\x014%s: bug: prim == NULL\n", "fib_add_ifaddr");
			return;
		}
	}
	fib_route_from_address(RTM_NEWROUTE, route_type_local, addr, 32, prim);
	if (!(dev->flags & IFF_UP))
		return;
	if (ifa->ifa_broadcast && ifa->ifa_broadcast != all_ones)
		fib_route_from_address(RTM_NEWROUTE, route_type_broadcast, ifa->ifa_broadcast, 32, prim);
	if (!zeronet(prefix) && !(ifa->ifa_flags & IFA_F_SECONDARY) && (prefix != addr || ifa->ifa_prefixlen < 32)) {
		fib_route_from_address(RTM_NEWROUTE,
				       (dev->flags & IFF_LOOPBACK) ? route_type_local : route_type_unicast, prefix,
				       ifa->ifa_prefixlen, prim);
		if (ifa->ifa_prefixlen < 31) {
			fib_route_from_address(RTM_NEWROUTE, route_type_broadcast, prefix, 32, prim);
			fib_route_from_address(RTM_NEWROUTE, route_type_broadcast, prefix | ~mask, 32, prim);
		}
	}
}

void fib_del_ifaddr(ipv4_ifaddr *ifa, ipv4_ifaddr *iprim)
{
	in_device *idev = ifa->ifa_dev;
	net_device *dev = idev->dev;
	constexpr unsigned int LOCAL_OK = 1, BRD_OK = 2, BRD0_OK = 4, BRD1_OK = 8;
	unsigned int ok = 0;
	bool subnet = false, gone = true, same_prefsrc = false;
	be32 brd = ifa->ifa_address | ~ifa->ifa_mask;
	be32 any = ifa->ifa_address & ifa->ifa_mask;
	ipv4_ifaddr *prim = ifa, *prim1 = nullptr;

	if (ifa->ifa_flags & IFA_F_SECONDARY) {
		prim = ipv4_ifaddr_by_prefix(idev, any, ifa->ifa_mask);
		if (!prim) {
			printk("\x014%s: bug: prim == NULL\n", "fib_del_ifaddr");
			return;
		}
		if (iprim && iprim != prim) {
			printk("\x014%s: bug: iprim != prim\n", "fib_del_ifaddr");
			return;
		}
	} else if (!zeronet(any) && (any != ifa->ifa_local || ifa->ifa_prefixlen < 32)) {
		fib_route_from_address(RTM_DELROUTE,
				       (dev->flags & IFF_LOOPBACK) ? route_type_local : route_type_unicast, any,
				       ifa->ifa_prefixlen, prim);
		subnet = true;
	}

	// What the other addresses still need of ifa's routes.
	for (ipv4_ifaddr *ifa1 = idev->ifa_list; ifa1; ifa1 = ifa1->ifa_next) {
		if (ifa1 == ifa) {
			// Promotion: keep the routes.
			gone = false;
			continue;
		}
		// Ignore the addresses of iprim's subnet: their routes are
		// deleted and added again.
		if (iprim && ifa1->ifa_mask == iprim->ifa_mask && inet_ifa_match(ifa1->ifa_address, iprim))
			continue;
		if (ifa1->ifa_flags & IFA_F_SECONDARY) {
			if (ifa1->ifa_mask == prim->ifa_mask && inet_ifa_match(ifa1->ifa_address, prim)) {
				prim1 = prim;
			} else {
				if (!same_prefsrc)
					continue;
				if (!prim1 || ifa1->ifa_mask != prim1->ifa_mask || !inet_ifa_match(ifa1->ifa_address, prim1))
					prim1 = ipv4_ifaddr_by_prefix(idev, ifa1->ifa_address & ifa1->ifa_mask,
								      ifa1->ifa_mask);
				if (!prim1 || prim1->ifa_local != prim->ifa_local)
					continue;
			}
		} else {
			if (prim->ifa_local != ifa1->ifa_local)
				continue;
			prim1 = ifa1;
			if (prim != prim1)
				same_prefsrc = true;
		}
		if (ifa->ifa_local == ifa1->ifa_local)
			ok |= LOCAL_OK;
		if (ifa->ifa_broadcast == ifa1->ifa_broadcast)
			ok |= BRD_OK;
		if (brd == ifa1->ifa_broadcast)
			ok |= BRD1_OK;
		if (any == ifa1->ifa_broadcast)
			ok |= BRD0_OK;
		if (prim1 == ifa1 && ifa1->ifa_prefixlen < 31) {
			be32 brd1 = ifa1->ifa_address | ~ifa1->ifa_mask;
			be32 any1 = ifa1->ifa_address & ifa1->ifa_mask;
			if (!zeronet(any1)) {
				if (ifa->ifa_broadcast == brd1 || ifa->ifa_broadcast == any1)
					ok |= BRD_OK;
				if (brd == brd1 || brd == any1)
					ok |= BRD1_OK;
				if (any == brd1 || any == any1)
					ok |= BRD0_OK;
			}
		}
	}

	if (!(ok & BRD_OK))
		fib_route_from_address(RTM_DELROUTE, route_type_broadcast, ifa->ifa_broadcast, 32, prim);
	if (subnet && ifa->ifa_prefixlen < 31) {
		if (!(ok & BRD1_OK))
			fib_route_from_address(RTM_DELROUTE, route_type_broadcast, brd, 32, prim);
		if (!(ok & BRD0_OK))
			fib_route_from_address(RTM_DELROUTE, route_type_broadcast, any, 32, prim);
	}
	if (!(ok & LOCAL_OK)) {
		fib_route_from_address(RTM_DELROUTE, route_type_local, ifa->ifa_local, 32, prim);
		// The address may still be local through another device.
		if (gone && inet_addr_type(dev_net(dev), ifa->ifa_local) != route_type_local) {
			if (fib_sync_down_by_address(dev_net(dev), ifa->ifa_local))
				fib_flush_dead_routes(dev_net(dev));
		}
	}
}

void fib_flush_dead_routes(net *ns)
{
	int flushed = 0;
	for (auto &head : fib_net_of(ns)->table_hash)
		for (hash_list_node *p = head.first; p; p = p->next)
			flushed += fib_trie_flush_dead(hlist_entry(p, fib_table, hash_link));
	if (flushed)
		ipv4_route_cache_flush(ns);
}

void fib_address_change_flush(net *ns)
{
	fib_net_of(ns)->address_generation++;
	ipv4_route_cache_flush(ns);
}

void fib_disable_device(net_device *dev, int force)
{
	if (fib_sync_down_by_device(dev, force))
		fib_flush_dead_routes(dev_net(dev));
	ipv4_route_cache_flush(dev_net(dev));
	arp_flush_device(dev);
}

int fib_address_event(notifier_entry *, unsigned long event, void *ptr)
{
	auto *ifa = static_cast<ipv4_ifaddr *>(ptr);
	net_device *dev = ifa->ifa_dev->dev;
	net *ns = dev_net(dev);
	switch (event) {
	case netdev_event_up:
		fib_add_ifaddr(ifa);
		fib_sync_up_device(dev);
		fib_address_change_flush(ns);
		break;
	case netdev_event_down:
		fib_del_ifaddr(ifa, nullptr);
		fib_net_of(ns)->address_generation++;
		if (!ifa->ifa_dev->ifa_list)
			fib_disable_device(dev, 1);
		else
			ipv4_route_cache_flush(ns);
		break;
	}
	return NOTIFY_DONE;
}

int fib_device_event(notifier_entry *, unsigned long event, void *ptr)
{
	net_device *dev = netdev_notifier_info_to_dev(ptr);
	net *ns = dev_net(dev);
	if (event == netdev_event_unregister) {
		fib_disable_device(dev, 2);
		ipv4_route_move_off_device(dev);
		return NOTIFY_DONE;
	}
	in_device *idev = __in_dev_get_rtnl(dev);
	if (!idev)
		return NOTIFY_DONE;
	switch (event) {
	case netdev_event_up:
		for (ipv4_ifaddr *ifa = idev->ifa_list; ifa; ifa = ifa->ifa_next)
			fib_add_ifaddr(ifa);
		fib_sync_up_device(dev);
		fib_address_change_flush(ns);
		break;
	case netdev_event_down:
		fib_disable_device(dev, 0);
		break;
	case netdev_event_change:
	case netdev_event_change_mtu:
		ipv4_route_cache_flush(ns);
		break;
	}
	return NOTIFY_DONE;
}


}  // namespace quarn
