// The state and configuration of a registered device: opening and
// closing it, its flags, the promiscuous and all-multicast counts and the
// receive filter, MTU, hardware address, name, alias, group and carrier,
// its feature sets, and its links to the devices stacked above and below
// it. Each change is announced on the device event chain and, where user
// space must learn of it, in a link message.
//
// Everything but the read-only queries runs under RTNL.
#define QUARN_NET_FILE "net/core/dev_state.cpp"

#include "errno.h"
#include "interrupt.h"
#include "net/netdevice.h"
#include "net/rtnetlink.h"
#include "net/sch_generic.h"
#include "net/sockaddr.h"
#include "printk.h"
#include "random.h"
#include "slab.h"
#include "string.h"
#include "sysfs.h"
#include "vsprintf.h"

namespace quarn {

namespace {

int notifier_errno(int ret) { return notifier_to_errno(ret); }

void dev_change_rx_flags(net_device *dev, int flags)
{
	const netdev_driver_ops *ops = dev->driver_ops;
	if (ops && ops->rx_flags_changed)
		ops->rx_flags_changed(dev, flags);
}

int __dev_open(net_device *dev)
{
	const netdev_driver_ops *ops = dev->driver_ops;
	ASSERT_RTNL();
	if (!netif_device_present(dev))
		return -ENODEV;
	int ret = notifier_errno(call_netdevice_notifiers(netdev_event_pre_up, dev));
	if (ret)
		return ret;
	set_bit(dev_state_running, &dev->link_state);
	if (ops && ops->validate_addr)
		ret = ops->validate_addr(dev);
	if (!ret && ops && ops->bring_up)
		ret = ops->bring_up(dev);
	if (ret) {
		clear_bit(dev_state_running, &dev->link_state);
		return ret;
	}
	dev->flags |= IFF_UP;
	netdev_set_rx_mode(dev);
	dev_activate(dev);
	add_device_randomness(dev->address, dev->addr_len);
	return 0;
}

void __dev_close_many(list_link *head)
{
	ASSERT_RTNL();
	net_device *dev;
	list_for_each_entry(dev, head, close_link) {
		call_netdevice_notifiers(netdev_event_going_down, dev);
		// The transmit and receive paths stop using the device first.
		clear_bit(dev_state_running, &dev->link_state);
	}
	dev_deactivate_list(head);
	list_for_each_entry(dev, head, close_link) {
		if (dev->driver_ops && dev->driver_ops->bring_down)
			dev->driver_ops->bring_down(dev);
		dev->flags &= ~IFF_UP;
	}
}

void __dev_close(net_device *dev)
{
	LIST_HEAD(single);
	list_add(&dev->close_link, &single);
	__dev_close_many(&single);
	list_del_init(&single);
}

int __dev_set_promiscuity(net_device *dev, int inc, bool notify)
{
	unsigned int old_flags = dev->flags;
	ASSERT_RTNL();
	dev->flags |= IFF_PROMISC;
	dev->promiscuity += static_cast<u32>(inc);
	if (dev->promiscuity == 0) {
		if (inc < 0) {
			dev->flags &= ~IFF_PROMISC;
		} else {
			dev->promiscuity -= static_cast<u32>(inc);
			pr_warn("%s: promiscuity touches roof, set promiscuity failed. promiscuity feature of device might be broken.\n",
				dev->name);
			return -EOVERFLOW;
		}
	}
	if (dev->flags != old_flags) {
		pr_info("device %s %s promiscuous mode\n", dev->name, (dev->flags & IFF_PROMISC) ? "entered" : "left");
		dev_change_rx_flags(dev, IFF_PROMISC);
	}
	if (notify)
		netdev_notify_flag_changes(dev, old_flags, IFF_PROMISC);
	return 0;
}

int __dev_set_allmulti(net_device *dev, int inc, bool notify)
{
	unsigned int old_flags = dev->flags, old_gflags = dev->user_flags;
	ASSERT_RTNL();
	dev->flags |= IFF_ALLMULTI;
	dev->allmulti_count += static_cast<u32>(inc);
	if (dev->allmulti_count == 0) {
		if (inc < 0) {
			dev->flags &= ~IFF_ALLMULTI;
		} else {
			dev->allmulti_count -= static_cast<u32>(inc);
			pr_warn("%s: allmulti touches roof, set allmulti failed. allmulti feature of device might be broken.\n",
				dev->name);
			return -EOVERFLOW;
		}
	}
	if (dev->flags != old_flags) {
		dev_change_rx_flags(dev, IFF_ALLMULTI);
		netdev_set_rx_mode(dev);
		if (notify)
			netdev_notify_flag_changes(dev, old_flags, dev->user_flags ^ old_gflags);
	}
	return 0;
}

}  // namespace

// ---- Open and close ----------------------------------------------------------------------------

int dev_open(net_device *dev)
{
	if (dev->flags & IFF_UP)
		return 0;
	int ret = __dev_open(dev);
	if (ret < 0)
		return ret;
	rtmsg_ifinfo(RTM_NEWLINK, dev, IFF_UP | IFF_RUNNING, GFP_KERNEL);
	call_netdevice_notifiers(netdev_event_up, dev);
	return ret;
}

int dev_close_many(list_link *head, bool unlink)
{
	net_device *dev, *tmp;
	list_for_each_entry_safe(dev, tmp, head, close_link)
		if (!(dev->flags & IFF_UP))
			list_del_init(&dev->close_link);
	__dev_close_many(head);
	list_for_each_entry_safe(dev, tmp, head, close_link) {
		rtmsg_ifinfo(RTM_NEWLINK, dev, IFF_UP | IFF_RUNNING, GFP_KERNEL);
		call_netdevice_notifiers(netdev_event_down, dev);
		if (unlink)
			list_del_init(&dev->close_link);
	}
	return 0;
}

int dev_close(net_device *dev)
{
	if (dev->flags & IFF_UP) {
		LIST_HEAD(single);
		list_add(&dev->close_link, &single);
		dev_close_many(&single, true);
		list_del_init(&single);
	}
	return 0;
}

// ---- Flags -------------------------------------------------------------------------------------

unsigned int dev_get_flags(const net_device *dev)
{
	unsigned int flags = (dev->flags & ~(IFF_PROMISC | IFF_ALLMULTI | IFF_RUNNING | IFF_LOWER_UP | IFF_DORMANT)) |
			     (dev->user_flags & (IFF_PROMISC | IFF_ALLMULTI));
	if (netif_running(dev)) {
		if (netif_oper_up(dev))
			flags |= IFF_RUNNING;
		if (netif_carrier_ok(dev))
			flags |= IFF_LOWER_UP;
		if (netif_dormant(dev))
			flags |= IFF_DORMANT;
	}
	return flags;
}

int netdev_change_flags_core(net_device *dev, unsigned int flags)
{
	unsigned int old_flags = dev->flags;
	ASSERT_RTNL();
	dev->flags = (flags & (IFF_DEBUG | IFF_NOTRAILERS | IFF_NOARP | IFF_DYNAMIC | IFF_MULTICAST | IFF_PORTSEL |
			       IFF_AUTOMEDIA)) |
		     (dev->flags & (IFF_UP | IFF_VOLATILE | IFF_PROMISC | IFF_ALLMULTI));
	if ((old_flags ^ flags) & IFF_MULTICAST)
		dev_change_rx_flags(dev, IFF_MULTICAST);
	netdev_set_rx_mode(dev);
	int ret = 0;
	if ((old_flags ^ flags) & IFF_UP) {
		if (old_flags & IFF_UP)
			__dev_close(dev);
		else
			ret = __dev_open(dev);
	}
	if ((flags ^ dev->user_flags) & IFF_PROMISC) {
		int inc = (flags & IFF_PROMISC) ? 1 : -1;
		unsigned int before = dev->flags;
		dev->user_flags ^= IFF_PROMISC;
		if (__dev_set_promiscuity(dev, inc, false) >= 0 && dev->flags != before)
			netdev_set_rx_mode(dev);
	}
	if ((flags ^ dev->user_flags) & IFF_ALLMULTI) {
		int inc = (flags & IFF_ALLMULTI) ? 1 : -1;
		dev->user_flags ^= IFF_ALLMULTI;
		__dev_set_allmulti(dev, inc, false);
	}
	return ret;
}

void netdev_notify_flag_changes(net_device *dev, unsigned int old_flags, unsigned int gchanges)
{
	unsigned int changes = dev->flags ^ old_flags;
	if (gchanges)
		rtmsg_ifinfo(RTM_NEWLINK, dev, gchanges, GFP_ATOMIC);
	if (changes & IFF_UP)
		call_netdevice_notifiers((dev->flags & IFF_UP) ? netdev_event_up : netdev_event_down, dev);
	if ((dev->flags & IFF_UP) && (changes & ~(IFF_UP | IFF_PROMISC | IFF_ALLMULTI | IFF_VOLATILE))) {
		netdev_notifier_change_info change_info;
		change_info.flags_changed = changes;
		call_netdevice_notifiers_info(netdev_event_change, dev, &change_info.info);
	}
}

int dev_change_flags(net_device *dev, unsigned int flags)
{
	unsigned int old_flags = dev->flags, old_gflags = dev->user_flags;
	int ret = netdev_change_flags_core(dev, flags);
	if (ret < 0)
		return ret;
	unsigned int changes = (old_flags ^ dev->flags) | (old_gflags ^ dev->user_flags);
	netdev_notify_flag_changes(dev, old_flags, changes);
	return ret;
}

int dev_set_promiscuity(net_device *dev, int inc)
{
	unsigned int old_flags = dev->flags;
	int err = __dev_set_promiscuity(dev, inc, true);
	if (err < 0)
		return err;
	if (dev->flags != old_flags)
		netdev_set_rx_mode(dev);
	return err;
}

int dev_set_allmulti(net_device *dev, int inc) { return __dev_set_allmulti(dev, inc, true); }

void netdev_set_rx_mode_locked(net_device *dev)
{
	if (!(dev->flags & IFF_UP) || !netif_device_present(dev))
		return;
	// A driver that cannot filter secondary unicast addresses listens to
	// everything while it has any.
	if (!(dev->private_flags & priv_flag_unicast_filter)) {
		if (!netdev_uc_empty(dev) && !dev->unicast_promisc) {
			__dev_set_promiscuity(dev, 1, false);
			dev->unicast_promisc = true;
		} else if (netdev_uc_empty(dev) && dev->unicast_promisc) {
			__dev_set_promiscuity(dev, -1, false);
			dev->unicast_promisc = false;
		}
	}
	if (dev->driver_ops && dev->driver_ops->apply_rx_mode)
		dev->driver_ops->apply_rx_mode(dev);
}

void netdev_set_rx_mode(net_device *dev)
{
	local_bh_disable();
	netdev_set_rx_mode_locked(dev);
	local_bh_enable();
}

// ---- Other settings ----------------------------------------------------------------------------

namespace {

int __dev_set_mtu(net_device *dev, int mtu)
{
	if (dev->driver_ops && dev->driver_ops->change_mtu)
		return dev->driver_ops->change_mtu(dev, mtu);
	dev->mtu = static_cast<u32>(mtu);
	return 0;
}

}  // namespace

int dev_set_mtu(net_device *dev, int mtu)
{
	if (static_cast<u32>(mtu) == dev->mtu)
		return 0;
	if (mtu < 0)
		return -EINVAL;
	if (!netif_device_present(dev))
		return -ENODEV;
	int err = notifier_errno(call_netdevice_notifiers(netdev_event_pre_change_mtu, dev));
	if (err)
		return err;
	int orig_mtu = static_cast<int>(dev->mtu);
	err = __dev_set_mtu(dev, mtu);
	if (!err) {
		err = notifier_errno(call_netdevice_notifiers(netdev_event_change_mtu, dev));
		// A listener's veto after the change: the old MTU is announced again.
		if (err) {
			__dev_set_mtu(dev, orig_mtu);
			call_netdevice_notifiers(netdev_event_change_mtu, dev);
		}
	}
	return err;
}

int dev_set_mac_address(net_device *dev, sockaddr *sa)
{
	const netdev_driver_ops *ops = dev->driver_ops;
	if (!ops || !ops->set_mac_address)
		return -EOPNOTSUPP;
	if (sa->sa_family != dev->type)
		return -EINVAL;
	if (!netif_device_present(dev))
		return -ENODEV;
	int err = ops->set_mac_address(dev, sa);
	if (err)
		return err;
	dev->addr_assign_type = NET_ADDR_SET;
	netdev_update_local_addr_mask(dev);
	call_netdevice_notifiers(netdev_event_change_addr, dev);
	add_device_randomness(dev->address, dev->addr_len);
	return 0;
}

namespace {

// The "upper_<name>" and "lower_<name>" links in the neighbours'
// directories follow a rename.
void netdev_adjacent_rename_links(net_device *dev, const char *oldname)
{
	char linkname[IFNAMSIZ + 7];
	netdev_adjacency *iter;
	list_for_each_entry(iter, &dev->upper_neighbours, list) {
		snprintf(linkname, sizeof(linkname), "lower_%s", oldname);
		sysfs_remove_link(&iter->dev->dev.kobj, linkname);
		snprintf(linkname, sizeof(linkname), "lower_%s", dev->name);
		sysfs_create_link(&iter->dev->dev.kobj, &dev->dev.kobj, linkname);
	}
	list_for_each_entry(iter, &dev->lower_neighbours, list) {
		snprintf(linkname, sizeof(linkname), "upper_%s", oldname);
		sysfs_remove_link(&iter->dev->dev.kobj, linkname);
		snprintf(linkname, sizeof(linkname), "upper_%s", dev->name);
		sysfs_create_link(&iter->dev->dev.kobj, &dev->dev.kobj, linkname);
	}
}

}  // namespace

int netdev_rename(net_device *dev, const char *newname)
{
	ASSERT_RTNL();
	if (dev->flags & IFF_UP)
		return -EBUSY;
	write_seqcount_begin(&devnet_rename_seq);
	if (!strncmp(newname, dev->name, IFNAMSIZ)) {
		write_seqcount_end(&devnet_rename_seq);
		return 0;
	}
	char oldname[IFNAMSIZ];
	char wanted[IFNAMSIZ];
	memcpy(oldname, dev->name, IFNAMSIZ);
	strlcpy(wanted, newname, IFNAMSIZ);
	int err = netdev_name_validate(dev, wanted);
	if (err < 0) {
		write_seqcount_end(&devnet_rename_seq);
		return err;
	}
	if (oldname[0] && !strchr(oldname, '%'))
		netdev_info(dev, "renamed from %s\n", oldname);
	u8 old_assign_type = dev->name_assign_type;
	dev->name_assign_type = NET_NAME_RENAMED;
	for (;;) {
		int ret = device_rename(&dev->dev, dev->name);
		if (ret) {
			memcpy(dev->name, oldname, IFNAMSIZ);
			dev->name_assign_type = old_assign_type;
			write_seqcount_end(&devnet_rename_seq);
			return ret;
		}
		write_seqcount_end(&devnet_rename_seq);
		netdev_adjacent_rename_links(dev, oldname);
		netdev_rehash_name(dev);
		ret = notifier_errno(call_netdevice_notifiers(netdev_event_change_name, dev));
		if (!ret)
			break;
		if (err < 0) {
			pr_err("%s: name change rollback failed: %d\n", dev->name, ret);
			break;
		}
		// A listener refused the name: back to the old one, once.
		err = ret;
		write_seqcount_begin(&devnet_rename_seq);
		char rejected[IFNAMSIZ];
		memcpy(rejected, dev->name, IFNAMSIZ);
		memcpy(dev->name, oldname, IFNAMSIZ);
		memcpy(oldname, rejected, IFNAMSIZ);
		dev->name_assign_type = old_assign_type;
		old_assign_type = NET_NAME_RENAMED;
	}
	return err < 0 ? err : 0;
}

int netdev_set_alias(net_device *dev, const char *alias, size_t len)
{
	ASSERT_RTNL();
	if (len >= IFALIASZ)
		return -EINVAL;
	if (!len) {
		kfree(dev->ifalias);
		dev->ifalias = nullptr;
		return 0;
	}
	auto *p = static_cast<char *>(krealloc(dev->ifalias, len + 1, GFP_KERNEL));
	if (!p)
		return -ENOMEM;
	dev->ifalias = p;
	strlcpy(dev->ifalias, alias, len + 1);
	return static_cast<int>(len);
}

void dev_set_group(net_device *dev, int group) { dev->netdev_group = group; }

int dev_change_carrier(net_device *dev, bool new_carrier)
{
	const netdev_driver_ops *ops = dev->driver_ops;
	if (!ops || !ops->change_carrier)
		return -EOPNOTSUPP;
	if (!netif_device_present(dev))
		return -ENODEV;
	return ops->change_carrier(dev, new_carrier);
}

int dev_get_phys_port_id(net_device *dev, netdev_phys_item_id *id)
{
	const netdev_driver_ops *ops = dev->driver_ops;
	if (!ops || !ops->get_phys_port_id)
		return -EOPNOTSUPP;
	return ops->get_phys_port_id(dev, id);
}

int dev_get_phys_port_name(net_device *dev, char *name, size_t len)
{
	const netdev_driver_ops *ops = dev->driver_ops;
	if (!ops || !ops->get_phys_port_name)
		return -EOPNOTSUPP;
	return ops->get_phys_port_name(dev, name, len);
}

// One namespace: a device can only stay where it is.
int dev_change_net_namespace(net_device *dev, net *, const char *)
{
	if ((dev->features & NETIF_F_NETNS_LOCAL) || dev->reg_state != reg_state_registered)
		return -EINVAL;
	return 0;
}

// ---- Announcements -----------------------------------------------------------------------------

void netdev_state_change(net_device *dev)
{
	if (!(dev->flags & IFF_UP))
		return;
	netdev_notifier_change_info change_info;
	change_info.flags_changed = 0;
	call_netdevice_notifiers_info(netdev_event_change, dev, &change_info.info);
	rtmsg_ifinfo(RTM_NEWLINK, dev, 0, GFP_KERNEL);
}

void netdev_features_change(net_device *dev) { call_netdevice_notifiers(netdev_event_features_changed, dev); }

void netdev_notify_peers(net_device *dev)
{
	rtnl_lock();
	call_netdevice_notifiers(netdev_event_notify_peers, dev);
	rtnl_unlock();
}

void netdev_bonding_info_change(net_device *dev, const void *info)
{
	netdev_notifier_bonding_info bonding;
	memcpy(bonding.bonding, info, sizeof(bonding.bonding));
	call_netdevice_notifiers_info(netdev_event_bonding_info, dev, &bonding.info);
}

// ---- Features ----------------------------------------------------------------------------------

namespace {

u64 netdev_fix_features(net_device *dev, u64 features)
{
	if ((features & NETIF_F_HW_CSUM) && (features & (NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM))) {
		netdev_warn(dev, "mixed HW and IP checksum settings.\n");
		features &= ~(NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM);
	}
	// Segmentation needs scatter-gather and a checksum it can fill in.
	if ((features & NETIF_F_ALL_TSO) && !(features & NETIF_F_SG))
		features &= ~NETIF_F_ALL_TSO;
	if ((features & NETIF_F_TSO) && !(features & NETIF_F_HW_CSUM) && !(features & NETIF_F_IP_CSUM))
		features &= ~(NETIF_F_TSO | NETIF_F_TSO_ECN);
	if ((features & NETIF_F_TSO6) && !(features & NETIF_F_HW_CSUM) && !(features & NETIF_F_IPV6_CSUM))
		features &= ~NETIF_F_TSO6;
	if ((features & NETIF_F_ALL_TSO) == NETIF_F_TSO_ECN)
		features &= ~NETIF_F_TSO_ECN;
	if ((features & NETIF_F_GSO) && !(features & NETIF_F_SG))
		features &= ~NETIF_F_GSO;
	if (features & NETIF_F_UFO) {
		bool csum = (features & NETIF_F_HW_CSUM) ||
			    (features & (NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM)) == (NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM);
		if (!csum || !(features & NETIF_F_SG))
			features &= ~NETIF_F_UFO;
	}
	if (dev->driver_ops && dev->driver_ops->busy_poll)
		features |= NETIF_F_BUSY_POLL;
	else
		features &= ~NETIF_F_BUSY_POLL;
	return features;
}

}  // namespace

int netdev_update_features_core(net_device *dev)
{
	ASSERT_RTNL();
	const netdev_driver_ops *ops = dev->driver_ops;
	u64 features = (dev->features & ~dev->changeable_features) | dev->requested_features;
	if (ops && ops->fix_features)
		features = ops->fix_features(dev, features);
	features = netdev_fix_features(dev, features);
	if (dev->features == features)
		return 0;
	int err = 0;
	if (ops && ops->apply_features)
		err = ops->apply_features(dev, features);
	if (err < 0) {
		netdev_err(dev, "set_features() failed (%d); wanted %pNF, left %pNF\n", err, &features, &dev->features);
		return -1;
	}
	// A positive answer: the driver stored the features itself.
	if (!err)
		dev->features = features;
	return 1;
}

void netdev_update_features(net_device *dev)
{
	if (netdev_update_features_core(dev))
		netdev_features_change(dev);
}

void netdev_change_features(net_device *dev)
{
	netdev_update_features_core(dev);
	netdev_features_change(dev);
}

void dev_disable_lro(net_device *dev)
{
	dev->requested_features &= ~NETIF_F_LRO;
	netdev_update_features(dev);
	list_link *iter = &dev->lower_neighbours;
	while (net_device *lower = netdev_lower_get_next(dev, &iter))
		dev_disable_lro(lower);
}

u64 netdev_increment_features(u64 all, u64 one, u64 mask)
{
	if (mask & NETIF_F_HW_CSUM)
		mask |= NETIF_F_CSUM_MASK;
	mask |= NETIF_F_VLAN_CHALLENGED;
	all |= one & (NETIF_F_ONE_FOR_ALL | NETIF_F_CSUM_MASK) & mask;
	all &= one | ~NETIF_F_ALL_FOR_ALL;
	if (all & NETIF_F_HW_CSUM)
		all &= ~(NETIF_F_CSUM_MASK & ~NETIF_F_HW_CSUM);
	return all;
}

void netif_dormant_on(net_device *dev)
{
	if (!test_and_set_bit(dev_state_dormant, &dev->link_state))
		linkwatch_fire_event(dev);
}

void netif_dormant_off(net_device *dev)
{
	if (test_and_clear_bit(dev_state_dormant, &dev->link_state))
		linkwatch_fire_event(dev);
}

void netif_stacked_transfer_operstate(const net_device *rootdev, net_device *dev)
{
	if (rootdev->operstate == IF_OPER_DORMANT)
		netif_dormant_on(dev);
	else
		netif_dormant_off(dev);
	if (netif_carrier_ok(rootdev))
		netif_carrier_on(dev);
	else
		netif_carrier_off(dev);
}

// ---- Stacking ----------------------------------------------------------------------------------

namespace {

netdev_adjacency *__netdev_find_adj(const net_device *adj_dev, const list_link *adj_list)
{
	list_link *pos;
	list_for_each(pos, adj_list) {
		netdev_adjacency *adj = container_of(pos, &netdev_adjacency::list);
		if (adj->dev == adj_dev)
			return adj;
	}
	return nullptr;
}

bool netdev_adjacent_is_neigh_list(const net_device *dev, const list_link *dev_list)
{
	return dev_list == &dev->upper_neighbours || dev_list == &dev->lower_neighbours;
}

void adjacency_link_name(char *buf, size_t size, const net_device *dev, const list_link *dev_list,
			 const net_device *adj_dev)
{
	snprintf(buf, size, dev_list == &dev->upper_neighbours ? "upper_%s" : "lower_%s", adj_dev->name);
}

int netdev_adjacent_sysfs_add(net_device *dev, net_device *adj_dev, list_link *dev_list)
{
	char linkname[IFNAMSIZ + 7];
	adjacency_link_name(linkname, sizeof(linkname), dev, dev_list, adj_dev);
	return sysfs_create_link(&dev->dev.kobj, &adj_dev->dev.kobj, linkname);
}

void netdev_adjacent_sysfs_del(net_device *dev, const net_device *adj_dev, list_link *dev_list)
{
	char linkname[IFNAMSIZ + 7];
	adjacency_link_name(linkname, sizeof(linkname), dev, dev_list, adj_dev);
	sysfs_remove_link(&dev->dev.kobj, linkname);
}

int __netdev_adjacent_dev_insert(net_device *dev, net_device *adj_dev, list_link *dev_list, void *private_data,
				 bool master)
{
	netdev_adjacency *adj = __netdev_find_adj(adj_dev, dev_list);
	if (adj) {
		adj->ref_nr++;
		return 0;
	}
	adj = static_cast<netdev_adjacency *>(kmalloc(sizeof(netdev_adjacency), GFP_KERNEL));
	if (!adj)
		return -ENOMEM;
	adj->dev = adj_dev;
	adj->master = master;
	adj->ref_nr = 1;
	adj->private_data = private_data;
	dev_hold(adj_dev);
	int ret = 0;
	if (netdev_adjacent_is_neigh_list(dev, dev_list)) {
		ret = netdev_adjacent_sysfs_add(dev, adj_dev, dev_list);
		if (ret)
			goto free_adj;
	}
	if (master) {
		ret = sysfs_create_link(&dev->dev.kobj, &adj_dev->dev.kobj, "master");
		if (ret)
			goto remove_symlinks;
		list_add(&adj->list, dev_list);
	} else {
		list_add_tail(&adj->list, dev_list);
	}
	return 0;
remove_symlinks:
	if (netdev_adjacent_is_neigh_list(dev, dev_list))
		netdev_adjacent_sysfs_del(dev, adj_dev, dev_list);
free_adj:
	kfree(adj);
	dev_put(adj_dev);
	return ret;
}

void __netdev_adjacent_dev_remove(net_device *dev, net_device *adj_dev, list_link *dev_list)
{
	netdev_adjacency *adj = __netdev_find_adj(adj_dev, dev_list);
	if (!adj) {
		pr_err("tried to remove device %s from %s\n", dev->name, adj_dev->name);
		return;
	}
	if (adj->ref_nr > 1) {
		adj->ref_nr--;
		return;
	}
	if (adj->master)
		sysfs_remove_link(&dev->dev.kobj, "master");
	if (netdev_adjacent_is_neigh_list(dev, dev_list))
		netdev_adjacent_sysfs_del(dev, adj_dev, dev_list);
	list_del(&adj->list);
	dev_put(adj_dev);
	kfree_rcu(adj, rcu);
}

int __netdev_adjacent_dev_link_lists(net_device *dev, net_device *upper_dev, list_link *up_list,
				     list_link *down_list, void *private_data, bool master)
{
	int ret = __netdev_adjacent_dev_insert(dev, upper_dev, up_list, private_data, master);
	if (ret)
		return ret;
	ret = __netdev_adjacent_dev_insert(upper_dev, dev, down_list, private_data, false);
	if (ret) {
		__netdev_adjacent_dev_remove(dev, upper_dev, up_list);
		return ret;
	}
	return 0;
}

int __netdev_adjacent_dev_link(net_device *dev, net_device *upper_dev)
{
	return __netdev_adjacent_dev_link_lists(dev, upper_dev, &dev->all_upper, &upper_dev->all_lower, nullptr, false);
}

void __netdev_adjacent_dev_unlink_lists(net_device *dev, net_device *upper_dev, list_link *up_list,
					list_link *down_list)
{
	__netdev_adjacent_dev_remove(dev, upper_dev, up_list);
	__netdev_adjacent_dev_remove(upper_dev, dev, down_list);
}

void __netdev_adjacent_dev_unlink(net_device *dev, net_device *upper_dev)
{
	__netdev_adjacent_dev_unlink_lists(dev, upper_dev, &dev->all_upper, &upper_dev->all_lower);
}

int __netdev_adjacent_dev_link_neighbour(net_device *dev, net_device *upper_dev, void *private_data, bool master)
{
	int ret = __netdev_adjacent_dev_link(dev, upper_dev);
	if (ret)
		return ret;
	ret = __netdev_adjacent_dev_link_lists(dev, upper_dev, &dev->upper_neighbours, &upper_dev->lower_neighbours,
					       private_data, master);
	if (ret) {
		__netdev_adjacent_dev_unlink(dev, upper_dev);
		return ret;
	}
	return 0;
}

void __netdev_adjacent_dev_unlink_neighbour(net_device *dev, net_device *upper_dev)
{
	__netdev_adjacent_dev_unlink(dev, upper_dev);
	__netdev_adjacent_dev_unlink_lists(dev, upper_dev, &dev->upper_neighbours, &upper_dev->lower_neighbours);
}

netdev_adjacency *adj_of(list_link *pos) { return container_of(pos, &netdev_adjacency::list); }

// Links every lower device of dev (all_lower) with upper and everything
// above it, dev itself with everything above upper: on failure the pairs
// made so far are unlinked in reverse.
int netdev_upper_link_mesh(net_device *dev, net_device *upper_dev)
{
	list_link *i, *j, *to_i, *to_j;
	int ret = 0;
	list_for_each(i, &dev->all_lower) {
		list_for_each(j, &upper_dev->all_upper) {
			ret = __netdev_adjacent_dev_link(adj_of(i)->dev, adj_of(j)->dev);
			if (ret) {
				to_i = i;
				to_j = j;
				goto rollback_mesh;
			}
		}
	}
	list_for_each(i, &upper_dev->all_upper) {
		ret = __netdev_adjacent_dev_link(dev, adj_of(i)->dev);
		if (ret) {
			to_i = i;
			goto rollback_upper_mesh;
		}
	}
	list_for_each(i, &dev->all_lower) {
		ret = __netdev_adjacent_dev_link(adj_of(i)->dev, upper_dev);
		if (ret) {
			to_i = i;
			goto rollback_lower_mesh;
		}
	}
	return 0;

rollback_lower_mesh:
	list_for_each(i, &dev->all_lower) {
		if (i == to_i)
			break;
		__netdev_adjacent_dev_unlink(adj_of(i)->dev, upper_dev);
	}
	to_i = nullptr;
rollback_upper_mesh:
	list_for_each(i, &upper_dev->all_upper) {
		if (i == to_i)
			break;
		__netdev_adjacent_dev_unlink(dev, adj_of(i)->dev);
	}
	to_i = to_j = nullptr;
rollback_mesh:
	list_for_each(i, &dev->all_lower) {
		list_for_each(j, &upper_dev->all_upper) {
			if (i == to_i && j == to_j)
				return ret;
			__netdev_adjacent_dev_unlink(adj_of(i)->dev, adj_of(j)->dev);
		}
	}
	return ret;
}

int __netdev_upper_dev_link(net_device *dev, net_device *upper_dev, bool master, void *private_data)
{
	ASSERT_RTNL();
	if (dev == upper_dev)
		return -EBUSY;
	// A loop would form.
	if (__netdev_find_adj(dev, &upper_dev->all_upper))
		return -EBUSY;
	if (__netdev_find_adj(upper_dev, &dev->upper_neighbours))
		return -EEXIST;
	if (master && netdev_master_upper_dev_get(dev))
		return -EBUSY;
	int ret = __netdev_adjacent_dev_link_neighbour(dev, upper_dev, private_data, master);
	if (ret)
		return ret;
	ret = netdev_upper_link_mesh(dev, upper_dev);
	if (ret) {
		__netdev_adjacent_dev_unlink_neighbour(dev, upper_dev);
		return ret;
	}
	netdev_update_local_addr_mask(dev);
	call_netdevice_notifiers(netdev_event_change_upper, dev);
	return 0;
}

}  // namespace

int netdev_upper_dev_link(net_device *dev, net_device *upper) { return __netdev_upper_dev_link(dev, upper, false, nullptr); }

int netdev_master_upper_dev_link(net_device *dev, net_device *upper)
{
	return __netdev_upper_dev_link(dev, upper, true, nullptr);
}

int netdev_master_upper_dev_link_private(net_device *dev, net_device *upper, void *private_data)
{
	return __netdev_upper_dev_link(dev, upper, true, private_data);
}

void netdev_upper_dev_unlink(net_device *dev, net_device *upper_dev)
{
	ASSERT_RTNL();
	__netdev_adjacent_dev_unlink_neighbour(dev, upper_dev);
	list_link *i, *j;
	list_for_each(i, &dev->all_lower)
		list_for_each(j, &upper_dev->all_upper)
			__netdev_adjacent_dev_unlink(adj_of(i)->dev, adj_of(j)->dev);
	list_for_each(i, &dev->all_lower)
		__netdev_adjacent_dev_unlink(adj_of(i)->dev, upper_dev);
	list_for_each(i, &upper_dev->all_upper)
		__netdev_adjacent_dev_unlink(dev, adj_of(i)->dev);
	netdev_update_local_addr_mask(dev);
	call_netdevice_notifiers(netdev_event_change_upper, dev);
}

bool netdev_has_upper_dev(const net_device *dev, const net_device *upper)
{
	ASSERT_RTNL();
	return __netdev_find_adj(upper, &dev->all_upper) != nullptr;
}

net_device *netdev_master_upper_dev_get(net_device *dev)
{
	ASSERT_RTNL();
	return netdev_master_upper_dev_get_rcu(dev);
}

net_device *netdev_master_upper_dev_get_rcu(net_device *dev)
{
	if (list_empty(&dev->upper_neighbours))
		return nullptr;
	netdev_adjacency *upper = adj_of(dev->upper_neighbours.next);
	return upper->master ? upper->dev : nullptr;
}

namespace {

// The entry after *iter on the list, or none at its end.
netdev_adjacency *adjacency_next(const list_link *head, list_link **iter)
{
	list_link *next = (*iter)->next;
	if (next == head)
		return nullptr;
	*iter = next;
	return adj_of(next);
}

}  // namespace

net_device *netdev_upper_get_next_dev_rcu(net_device *dev, list_link **iter)
{
	netdev_adjacency *upper = adjacency_next(&dev->upper_neighbours, iter);
	return upper ? upper->dev : nullptr;
}

net_device *netdev_all_upper_get_next_dev_rcu(net_device *dev, list_link **iter)
{
	netdev_adjacency *upper = adjacency_next(&dev->all_upper, iter);
	return upper ? upper->dev : nullptr;
}

net_device *netdev_lower_get_next(net_device *dev, list_link **iter)
{
	netdev_adjacency *lower = adjacency_next(&dev->lower_neighbours, iter);
	return lower ? lower->dev : nullptr;
}

void *netdev_lower_get_next_private(net_device *dev, list_link **iter)
{
	netdev_adjacency *lower = adjacency_next(&dev->lower_neighbours, iter);
	return lower ? lower->private_data : nullptr;
}

void *netdev_lower_get_next_private_rcu(net_device *dev, list_link **iter)
{
	return netdev_lower_get_next_private(dev, iter);
}

void *netdev_lower_get_first_private_rcu(net_device *dev)
{
	if (list_empty(&dev->lower_neighbours))
		return nullptr;
	return adj_of(dev->lower_neighbours.next)->private_data;
}

void *netdev_adjacent_get_private(list_link *adj_list) { return adj_of(adj_list)->private_data; }

void *netdev_lower_dev_get_private(net_device *dev, net_device *lower_dev)
{
	if (!lower_dev)
		return nullptr;
	netdev_adjacency *lower = __netdev_find_adj(lower_dev, &dev->lower_neighbours);
	return lower ? lower->private_data : nullptr;
}

int dev_get_nest_level(net_device *dev, bool (*type_check)(net_device *dev))
{
	ASSERT_RTNL();
	int max_nest = -1;
	list_link *iter = &dev->lower_neighbours;
	while (net_device *lower = netdev_lower_get_next(dev, &iter)) {
		int nest = dev_get_nest_level(lower, type_check);
		if (max_nest < nest)
			max_nest = nest;
	}
	if (type_check(dev))
		max_nest++;
	return max_nest;
}

namespace {

// ORs into mask, over dev's address length, the bits in which every device
// above dev differs from dev's address.
void collect_upper_addr_diff(const net_device *dev, const net_device *upper, u8 *mask)
{
	list_link *pos;
	list_for_each(pos, &upper->upper_neighbours) {
		const net_device *u = adj_of(pos)->dev;
		if (u->address && dev->address)
			for (unsigned int i = 0; i < dev->addr_len; i++)
				mask[i] |= u->address[i] ^ dev->address[i];
		collect_upper_addr_diff(dev, u, mask);
	}
}

}  // namespace

void netdev_update_local_addr_mask(net_device *dev)
{
	u8 mask[MAX_ADDR_LEN] = {};
	collect_upper_addr_diff(dev, dev, mask);
	memcpy(dev->local_addr_mask, mask, dev->addr_len);
	list_link *pos;
	list_for_each(pos, &dev->lower_neighbours)
		netdev_update_local_addr_mask(adj_of(pos)->dev);
}

}  // namespace quarn
