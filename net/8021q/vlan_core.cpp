#define QUARN_NET_FILE "net/8021q/vlan_core"

#include "errno.h"
#include "net/if_vlan.h"
#include "net/rtnetlink.h"
#include "printk.h"
#include "slab.h"

namespace quarn {

namespace {

vlan_info *info_of(const net_device *dev) { return static_cast<vlan_info *>(dev->vlan_info); }

vlan_vid_entry *find_entry(vlan_info *vi, be16 proto, u16 vid)
{
	for (list_link *l = vi->vid_entries.next; l != &vi->vid_entries; l = l->next) {
		vlan_vid_entry *e = list_entry(l, vlan_vid_entry, list);
		if (e->proto == proto && e->vid == vid)
			return e;
	}
	return nullptr;
}

// Whether the device filters this protocol's ids in hardware.
bool hw_filters(const net_device *dev, be16 proto)
{
	return proto == ETH_P_8021Q && (dev->features & NETIF_F_HW_VLAN_CTAG_FILTER) && dev->driver_ops &&
	       dev->driver_ops->vlan_filter_add;
}

void free_info(rcu_head *head)
{
	vlan_info *vi = container_of(head, &vlan_info::rcu);
	for (auto &proto : vi->vlan_devices.parts)
		for (net_device **part : proto)
			kfree(part);
	kfree(vi);
}

}  // namespace

int vlan_vid_add(net_device *dev, be16 proto, u16 vid)
{
	ASSERT_RTNL();
	vlan_info *vi = info_of(dev);
	bool created = false;
	if (!vi) {
		vi = static_cast<vlan_info *>(kzalloc(sizeof(vlan_info), GFP_KERNEL));
		if (!vi)
			return -ENOMEM;
		vi->real_dev = dev;
		INIT_LIST_HEAD(&vi->vid_entries);
		created = true;
	}
	if (vlan_vid_entry *e = find_entry(vi, proto, vid)) {
		e->refcount++;
		return 0;
	}
	vlan_vid_entry *e = static_cast<vlan_vid_entry *>(kzalloc(sizeof(vlan_vid_entry), GFP_KERNEL));
	int err = e ? 0 : -ENOMEM;
	if (e && hw_filters(dev, proto))
		err = dev->driver_ops->vlan_filter_add(dev, proto, vid);
	if (err) {
		kfree(e);
		if (created)
			kfree(vi);
		return err;
	}
	e->proto = proto;
	e->vid = vid;
	e->refcount = 1;
	list_add(&e->list, &vi->vid_entries);
	vi->vid_count++;
	if (created)
		dev->vlan_info = vi;
	return 0;
}

void vlan_vid_del(net_device *dev, be16 proto, u16 vid)
{
	ASSERT_RTNL();
	vlan_info *vi = info_of(dev);
	vlan_vid_entry *e = vi ? find_entry(vi, proto, vid) : nullptr;
	if (!e || --e->refcount > 0)
		return;
	if (hw_filters(dev, proto) && dev->driver_ops->vlan_filter_del) {
		int err = dev->driver_ops->vlan_filter_del(dev, proto, vid);
		if (err)
			pr_warn("failed to kill vid %04x/%d for device %s\n", proto, vid, dev->name);
	}
	__list_del_entry(&e->list);
	kfree(e);
	if (--vi->vid_count == 0) {
		dev->vlan_info = nullptr;
		call_rcu(&vi->rcu, free_info);
	}
}

int vlan_vids_add_by_dev(net_device *dev, const net_device *by_dev)
{
	ASSERT_RTNL();
	vlan_info *vi = info_of(by_dev);
	if (!vi)
		return 0;
	for (list_link *l = vi->vid_entries.next; l != &vi->vid_entries; l = l->next) {
		vlan_vid_entry *e = list_entry(l, vlan_vid_entry, list);
		int err = vlan_vid_add(dev, e->proto, e->vid);
		if (!err)
			continue;
		for (list_link *b = l->prev; b != &vi->vid_entries; b = b->prev) {
			vlan_vid_entry *done = list_entry(b, vlan_vid_entry, list);
			vlan_vid_del(dev, done->proto, done->vid);
		}
		return err;
	}
	return 0;
}

void vlan_vids_del_by_dev(net_device *dev, const net_device *by_dev)
{
	ASSERT_RTNL();
	vlan_info *vi = info_of(by_dev);
	if (!vi)
		return;
	for (list_link *l = vi->vid_entries.next; l != &vi->vid_entries; l = l->next) {
		vlan_vid_entry *e = list_entry(l, vlan_vid_entry, list);
		vlan_vid_del(dev, e->proto, e->vid);
	}
}

bool vlan_uses_dev(const net_device *dev)
{
	ASSERT_RTNL();
	vlan_info *vi = info_of(dev);
	return vi && vi->vlan_devices.vlan_dev_count;
}

}  // namespace quarn
