// The link-layer address lists of a device: its own addresses (the first
// is the hardware address), the secondary unicast addresses and the
// multicast addresses it must receive. Holders add and delete with
// reference counts; a change recomputes the receive filter. Lists can be
// mirrored into another device's or into a driver's hardware filter, with
// per-entry counts that make the mirroring reversible.
//
// Unicast and multicast changes run with the address-list lock (bottom
// halves off); device-address changes need RTNL. Entries go after a grace
// period, so readers may walk the lists without the lock.
#define QUARN_NET_FILE "net/core/dev_addr_lists.cpp"

#include "errno.h"
#include "interrupt.h"
#include "net/netdevice.h"
#include "net/rtnetlink.h"
#include "slab.h"
#include "string.h"

namespace quarn {

namespace {

// Address lists hold entries keyed by address bytes and type, and three counts drive an entry's
// lifetime: refcount counts its holders, synced on a destination entry counts the mirrors that put
// it there, and sync_count on a source entry counts the places it was pushed to. The dev_uc_* and
// dev_mc_* calls pick a list and a type, go through addr_list_* for the locking, and reach the
// __hw_addr_* helpers, which take no lock themselves. A successful add, delete or sync there
// recomputes the receive filter, while device-address changes raise a notifier instead. The lock
// is bottom halves disabled and ignores its device argument, so locking two devices merely nests
// it.
inline void netif_addr_lock_bh(net_device *) { local_bh_disable(); }
inline void netif_addr_unlock_bh(net_device *) { local_bh_enable(); }

// Appends an entry without looking for a duplicate and copies addr_len bytes without a check, so
// callers search first and keep the length within the entry's array. The allocation is atomic
// because unicast and multicast callers run with bottom halves off.
int __hw_addr_create_ex(netdev_hw_addr_list *list, const u8 *addr, int addr_len, u8 type, bool global, bool sync)
{
	auto *ha = static_cast<netdev_hw_addr_entry *>(kzalloc(sizeof(netdev_hw_addr_entry), GFP_ATOMIC));
	if (!ha)
		return -ENOMEM;
	memcpy(ha->addr, addr, static_cast<size_t>(addr_len));
	ha->type = type;
	ha->refcount = 1;
	ha->global_use = global;
	ha->synced = sync ? 1 : 0;
	ha->sync_count = 0;
	// Linked only once it is filled in, as readers may already be walking the list. Adding at the
	// tail keeps the first entry, the hardware address, in front.
	list_add_tail(&ha->list, &list->list);
	list->count++;
	return 0;
}

// exclusive: a synced entry refuses another mirror (-EEXIST).
int __hw_addr_add_ex(netdev_hw_addr_list *list, const u8 *addr, int addr_len, u8 type, bool global, bool sync,
		     int exclusive)
{
	if (addr_len > static_cast<int>(MAX_ADDR_LEN))
		return -EINVAL;
	netdev_hw_addr_entry *ha, *next;
	list_for_each_entry_safe(ha, next, &list->list, list) {
		if (memcmp(ha->addr, addr, static_cast<size_t>(addr_len)) || ha->type != type)
			continue;
		// A global use takes one reference however often it is added: two global adds of a new
		// address leave refcount at 1, and one global delete removes the entry.
		if (global) {
			if (ha->global_use)
				return 0;
			ha->global_use = true;
		}
		if (sync) {
			// A source entry that was already pushed somewhere passes its nonzero sync_count as
			// exclusive and stops here before its reference is counted again; one never pushed
			// passes 0 and stacks its count on top of another source's.
			if (ha->synced && exclusive)
				return -EEXIST;
			ha->synced++;
		}
		ha->refcount++;
		return 0;
	}
	return __hw_addr_create_ex(list, addr, addr_len, type, global, sync);
}

int __hw_addr_add(netdev_hw_addr_list *list, const u8 *addr, int addr_len, u8 type)
{
	return __hw_addr_add_ex(list, addr, addr_len, type, false, false, 0);
}

int __hw_addr_del_entry(netdev_hw_addr_list *list, netdev_hw_addr_entry *ha, bool global, bool sync)
{
	// Both checks come before any count changes, so a refused delete leaves the entry as it was.
	if (global && !ha->global_use)
		return -ENOENT;
	if (sync && !ha->synced)
		return -ENOENT;
	if (global)
		ha->global_use = false;
	if (sync)
		ha->synced--;
	if (--ha->refcount)
		return 0;
	list_del(&ha->list);
	kfree_rcu(ha, deferred_free);
	list->count--;
	return 0;
}

// Type 0 matches any type.
int __hw_addr_del_ex(netdev_hw_addr_list *list, const u8 *addr, int addr_len, u8 type, bool global, bool sync)
{
	netdev_hw_addr_entry *ha, *next;
	list_for_each_entry_safe(ha, next, &list->list, list) {
		if (!memcmp(ha->addr, addr, static_cast<size_t>(addr_len)) && (!type || ha->type == type))
			return __hw_addr_del_entry(list, ha, global, sync);
	}
	return -ENOENT;
}

int __hw_addr_del(netdev_hw_addr_list *list, const u8 *addr, int addr_len, u8 type)
{
	return __hw_addr_del_ex(list, addr, addr_len, type, false, false);
}

int __hw_addr_sync_one(netdev_hw_addr_list *to, netdev_hw_addr_entry *ha, int addr_len)
{
	int err = __hw_addr_add_ex(to, ha->addr, addr_len, ha->type, false, true, ha->sync_count);
	// -EEXIST means the destination already has a synced entry: that is a success, but the source
	// counts stay put, so repeated syncs do not inflate them.
	if (err && err != -EEXIST)
		return err;
	if (!err) {
		// Both counts move together, so refcount minus sync_count is what holders other than the
		// mirrors have. One owner mirrored once reads refcount 2, sync_count 1; after the owner's
		// delete it reads 1 and 1.
		ha->sync_count++;
		ha->refcount++;
	}
	return 0;
}

// Takes the destination's reference away first; if no synced entry is there, the source counts
// stay untouched. Otherwise the source gives back what __hw_addr_sync_one took, which may unlink
// ha, so callers walk with the safe iterator.
void __hw_addr_unsync_one(netdev_hw_addr_list *to, netdev_hw_addr_list *from, netdev_hw_addr_entry *ha, int addr_len)
{
	if (__hw_addr_del_ex(to, ha->addr, addr_len, ha->type, false, true))
		return;
	ha->sync_count--;
	// The reference the mirror held.
	__hw_addr_del_entry(from, ha, false, false);
}

int __hw_addr_sync_multiple(netdev_hw_addr_list *to, netdev_hw_addr_list *from, int addr_len)
{
	netdev_hw_addr_entry *ha, *next;
	list_for_each_entry_safe(ha, next, &from->list, list) {
		// Equal counts mean that only mirrors still hold the entry. With two destinations and the
		// owner gone both are 2; syncing the first takes them to 1 and 1, syncing the second
		// removes the entry. A destination without it changes nothing.
		if (ha->sync_count == ha->refcount) {
			__hw_addr_unsync_one(to, from, ha, addr_len);
		} else {
			int err = __hw_addr_sync_one(to, ha, addr_len);
			if (err)
				return err;
		}
	}
	return 0;
}

// Drops the entries whatever their refcount: no count is consulted and no mirror is undone.
void __hw_addr_flush(netdev_hw_addr_list *list)
{
	netdev_hw_addr_entry *ha, *next;
	list_for_each_entry_safe(ha, next, &list->list, list) {
		list_del(&ha->list);
		kfree_rcu(ha, deferred_free);
	}
	list->count = 0;
}

void __hw_addr_init(netdev_hw_addr_list *list)
{
	INIT_LIST_HEAD(&list->list);
	list->count = 0;
}

}  // namespace

// Meant for a source with a single destination, as any sync_count is taken as already mirrored.
// With two mirrors and no owner the counts are 2 and 2, which the refcount test below does not
// match; __hw_addr_sync_multiple covers that case.
int __hw_addr_sync(netdev_hw_addr_list *to, netdev_hw_addr_list *from, int addr_len)
{
	netdev_hw_addr_entry *ha, *next;
	list_for_each_entry_safe(ha, next, &from->list, list) {
		if (!ha->sync_count) {
			int err = __hw_addr_sync_one(to, ha, addr_len);
			if (err)
				return err;
		} else if (ha->refcount == 1) {
			// Only the mirror holds it: its owner deleted it.
			__hw_addr_unsync_one(to, from, ha, addr_len);
		}
	}
	return 0;
}

void __hw_addr_unsync(netdev_hw_addr_list *to, netdev_hw_addr_list *from, int addr_len)
{
	netdev_hw_addr_entry *ha, *next;
	list_for_each_entry_safe(ha, next, &from->list, list)
		if (ha->sync_count)
			__hw_addr_unsync_one(to, from, ha, addr_len);
}

// sync_count is 0 or 1 here, for one hardware filter. A null unsync counts as a successful
// removal. When sync fails, the entries already pushed stay counted, so the next call asks the
// driver only for the rest.
int __hw_addr_sync_dev(netdev_hw_addr_list *list, net_device *dev, int (*sync)(net_device *, const u8 *),
		       int (*unsync)(net_device *, const u8 *))
{
	netdev_hw_addr_entry *ha, *next;
	// Entries only the hardware still holds leave it first; one the
	// driver fails to remove is kept for the next round.
	list_for_each_entry_safe(ha, next, &list->list, list) {
		if (!ha->sync_count || ha->refcount != 1)
			continue;
		if (unsync && unsync(dev, ha->addr))
			continue;
		ha->sync_count--;
		__hw_addr_del_entry(list, ha, false, false);
	}
	list_for_each_entry_safe(ha, next, &list->list, list) {
		if (ha->sync_count)
			continue;
		int err = sync(dev, ha->addr);
		if (err)
			return err;
		ha->sync_count++;
		ha->refcount++;
	}
	return 0;
}

void __hw_addr_unsync_dev(netdev_hw_addr_list *list, net_device *dev, int (*unsync)(net_device *, const u8 *))
{
	netdev_hw_addr_entry *ha, *next;
	list_for_each_entry_safe(ha, next, &list->list, list) {
		if (!ha->sync_count)
			continue;
		// An entry the driver fails to remove keeps its count and its reference, so a later call
		// can try again.
		if (unsync && unsync(dev, ha->addr))
			continue;
		ha->sync_count--;
		__hw_addr_del_entry(list, ha, false, false);
	}
}

// ---- Device addresses --------------------------------------------------------------------------

int dev_addr_init(net_device *dev)
{
	__hw_addr_init(&dev->device_addrs);
	// A full-width zero address, so the first entry does not depend on dev->addr_len. dev->address
	// then points into that entry's storage, not at a copy.
	u8 addr[MAX_ADDR_LEN] = {};
	int err = __hw_addr_add(&dev->device_addrs, addr, sizeof(addr), NETDEV_HW_ADDR_T_LAN);
	if (!err)
		dev->address = container_of(dev->device_addrs.list.next, &netdev_hw_addr_entry::list)->addr;
	return err;
}

void dev_addr_flush(net_device *dev)
{
	__hw_addr_flush(&dev->device_addrs);
	// The pointer led into an entry that has just been queued for freeing.
	dev->address = nullptr;
}

int dev_addr_add(net_device *dev, const u8 *addr, u8 type)
{
	ASSERT_RTNL();
	int err = __hw_addr_add(&dev->device_addrs, addr, dev->addr_len, type);
	if (!err)
		call_netdevice_notifiers(netdev_event_change_addr, dev);
	return err;
}

int dev_addr_del(net_device *dev, const u8 *addr, u8 type)
{
	ASSERT_RTNL();
	// The device's own address stays while only it holds it.
	auto *ha = container_of(dev->device_addrs.list.next, &netdev_hw_addr_entry::list);
	// With refcount 2 the same address was also added through dev_addr_add, and that extra
	// reference may go. The first entry must exist, which dev_addr_init provides.
	if (!memcmp(ha->addr, addr, dev->addr_len) && ha->type == type && ha->refcount == 1)
		return -ENOENT;
	int err = __hw_addr_del(&dev->device_addrs, addr, dev->addr_len, type);
	if (!err)
		call_netdevice_notifiers(netdev_event_change_addr, dev);
	return err;
}

// ---- Unicast and multicast lists ---------------------------------------------------------------

namespace {

int addr_list_add(net_device *dev, netdev_hw_addr_list *list, const u8 *addr, u8 type, bool global)
{
	netif_addr_lock_bh(dev);
	int err = __hw_addr_add_ex(list, addr, dev->addr_len, type, global, false, 0);
	if (!err)
		netdev_set_rx_mode_locked(dev);
	netif_addr_unlock_bh(dev);
	return err;
}

int addr_list_del(net_device *dev, netdev_hw_addr_list *list, const u8 *addr, u8 type, bool global)
{
	netif_addr_lock_bh(dev);
	int err = __hw_addr_del_ex(list, addr, dev->addr_len, type, global, false);
	if (!err)
		netdev_set_rx_mode_locked(dev);
	netif_addr_unlock_bh(dev);
	return err;
}

// Refuses an address already listed with this type, whoever holds it. The new entry is marked as a
// global use, so a later global add finds the flag set and takes no reference, and either form of
// delete can remove it.
int addr_list_add_excl(net_device *dev, netdev_hw_addr_list *list, const u8 *addr, u8 type)
{
	netif_addr_lock_bh(dev);
	int err = 0;
	list_link *pos;
	list_for_each(pos, &list->list) {
		netdev_hw_addr_entry *ha = container_of(pos, &netdev_hw_addr_entry::list);
		if (!memcmp(ha->addr, addr, dev->addr_len) && ha->type == type) {
			err = -EEXIST;
			break;
		}
	}
	if (!err) {
		err = __hw_addr_create_ex(list, addr, dev->addr_len, type, true, false);
		if (!err)
			netdev_set_rx_mode_locked(dev);
	}
	netif_addr_unlock_bh(dev);
	return err;
}

int addr_list_sync(net_device *to, net_device *from, netdev_hw_addr_list *to_list, netdev_hw_addr_list *from_list,
		   bool multiple)
{
	// One length is used to copy and compare on both lists, so the devices must agree on it.
	if (to->addr_len != from->addr_len)
		return -EINVAL;
	netif_addr_lock_bh(to);
	int err = multiple ? __hw_addr_sync_multiple(to_list, from_list, to->addr_len)
			   : __hw_addr_sync(to_list, from_list, to->addr_len);
	if (!err)
		netdev_set_rx_mode_locked(to);
	netif_addr_unlock_bh(to);
	return err;
}

void addr_list_unsync(net_device *to, net_device *from, netdev_hw_addr_list *to_list, netdev_hw_addr_list *from_list)
{
	if (to->addr_len != from->addr_len)
		return;
	netif_addr_lock_bh(from);
	netif_addr_lock_bh(to);
	__hw_addr_unsync(to_list, from_list, to->addr_len);
	netdev_set_rx_mode_locked(to);
	netif_addr_unlock_bh(to);
	netif_addr_unlock_bh(from);
}

}  // namespace

void dev_uc_init(net_device *dev) { __hw_addr_init(&dev->unicast_addrs); }
void dev_mc_init(net_device *dev) { __hw_addr_init(&dev->multicast_addrs); }

// Leaves the receive filter alone; netdev_rollback_batch calls the flushes once the device is
// closed.
void dev_uc_flush(net_device *dev)
{
	netif_addr_lock_bh(dev);
	__hw_addr_flush(&dev->unicast_addrs);
	netif_addr_unlock_bh(dev);
}

void dev_mc_flush(net_device *dev)
{
	netif_addr_lock_bh(dev);
	__hw_addr_flush(&dev->multicast_addrs);
	netif_addr_unlock_bh(dev);
}

int dev_uc_add(net_device *dev, const u8 *addr)
{
	return addr_list_add(dev, &dev->unicast_addrs, addr, NETDEV_HW_ADDR_T_UNICAST, false);
}
int dev_uc_del(net_device *dev, const u8 *addr)
{
	return addr_list_del(dev, &dev->unicast_addrs, addr, NETDEV_HW_ADDR_T_UNICAST, false);
}
int dev_uc_add_excl(net_device *dev, const u8 *addr)
{
	return addr_list_add_excl(dev, &dev->unicast_addrs, addr, NETDEV_HW_ADDR_T_UNICAST);
}

int dev_mc_add(net_device *dev, const u8 *addr)
{
	return addr_list_add(dev, &dev->multicast_addrs, addr, NETDEV_HW_ADDR_T_MULTICAST, false);
}
int dev_mc_del(net_device *dev, const u8 *addr)
{
	return addr_list_del(dev, &dev->multicast_addrs, addr, NETDEV_HW_ADDR_T_MULTICAST, false);
}
// Pairs with dev_mc_del_global. SIOCADDMULTI comes here, so a program that adds an address twice
// undoes it with one SIOCDELMULTI.
int dev_mc_add_global(net_device *dev, const u8 *addr)
{
	return addr_list_add(dev, &dev->multicast_addrs, addr, NETDEV_HW_ADDR_T_MULTICAST, true);
}
int dev_mc_del_global(net_device *dev, const u8 *addr)
{
	return addr_list_del(dev, &dev->multicast_addrs, addr, NETDEV_HW_ADDR_T_MULTICAST, true);
}
int dev_mc_add_excl(net_device *dev, const u8 *addr)
{
	return addr_list_add_excl(dev, &dev->multicast_addrs, addr, NETDEV_HW_ADDR_T_MULTICAST);
}

int dev_uc_sync(net_device *to, net_device *from)
{
	return addr_list_sync(to, from, &to->unicast_addrs, &from->unicast_addrs, false);
}
int dev_uc_sync_multiple(net_device *to, net_device *from)
{
	return addr_list_sync(to, from, &to->unicast_addrs, &from->unicast_addrs, true);
}
void dev_uc_unsync(net_device *to, net_device *from)
{
	addr_list_unsync(to, from, &to->unicast_addrs, &from->unicast_addrs);
}
int dev_mc_sync(net_device *to, net_device *from)
{
	return addr_list_sync(to, from, &to->multicast_addrs, &from->multicast_addrs, false);
}
int dev_mc_sync_multiple(net_device *to, net_device *from)
{
	return addr_list_sync(to, from, &to->multicast_addrs, &from->multicast_addrs, true);
}
void dev_mc_unsync(net_device *to, net_device *from)
{
	addr_list_unsync(to, from, &to->multicast_addrs, &from->multicast_addrs);
}

}  // namespace quarn
