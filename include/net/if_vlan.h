// The core's side of 802.1Q: the list of VLAN ids a device must accept,
// reference-counted per (tag protocol, id), which drives a driver's
// hardware VLAN filter.
#pragma once

#include "list.h"
#include "net/netdevice.h"
#include "rcupdate.h"
#include "types.h"

namespace quarn {

constexpr u16 VLAN_N_VID = 4096;

struct vlan_vid_entry {
	list_link list;
	be16 proto;
	u16 vid;
	s32 refcount;
};

// One per device that has VLAN ids or VLAN devices (net_device::vlan_info).
struct vlan_info {
	net_device *real_dev;
	struct {
		u32 vlan_dev_count;
		list_link hash_link;
		net_device **parts[2][8];  // 512 devices a part, by protocol 0x8100, 0x88A8
	} vlan_devices;
	list_link vid_entries;	// newest first
	u32 vid_count;
	rcu_head rcu;
};

// Under RTNL. 0, -ENOMEM or the driver's error.
int vlan_vid_add(net_device *dev, be16 proto, u16 vid);
void vlan_vid_del(net_device *dev, be16 proto, u16 vid);
int vlan_vids_add_by_dev(net_device *dev, const net_device *by_dev);
void vlan_vids_del_by_dev(net_device *dev, const net_device *by_dev);
bool vlan_uses_dev(const net_device *dev);

}  // namespace quarn
