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

// What a VLAN device's private record (its driver's, netdev_priv) holds
// that the core reads; the driver may keep more behind it.
struct vlan_pcpu_stats {
	u64 rx_packets;
	u64 rx_bytes;
	u64 rx_multicast;
	u64 tx_packets;
	u64 tx_bytes;
	u32 rx_errors;
	u32 tx_dropped;
};

constexpr u16 VLAN_FLAG_REORDER_HDR = 0x1;  // the tag is taken out of the frame's data
constexpr u32 IFF_802_1Q_VLAN = 0x1;	     // private_flags: a VLAN device

struct vlan_dev_priv {
	u32 ingress_priority_map[8];  // by the tag's priority bits
	be16 vlan_proto;
	u16 vlan_id;
	u16 flags;
	net_device *real_dev;
	vlan_pcpu_stats *vlan_pcpu_stats;  // the one processor's
};

inline vlan_dev_priv *vlan_dev_priv_of(const net_device *dev) { return static_cast<vlan_dev_priv *>(netdev_priv(dev)); }
inline bool is_vlan_dev(const net_device *dev) { return dev->private_flags & IFF_802_1Q_VLAN; }

// The VLAN device of (protocol, id) on dev or, when dev has no VLAN
// state, on its master above; null when there is none. Under RCU.
net_device *__vlan_find_dev_deep_rcu(net_device *dev, be16 vlan_proto, u16 vlan_id);
// The first device below a VLAN device that is not one itself.
net_device *vlan_dev_real_dev(const net_device *dev);
u16 vlan_dev_vlan_id(const net_device *dev);
be16 vlan_dev_vlan_proto(const net_device *dev);

// Under RTNL. 0, -ENOMEM or the driver's error.
int vlan_vid_add(net_device *dev, be16 proto, u16 vid);
void vlan_vid_del(net_device *dev, be16 proto, u16 vid);
int vlan_vids_add_by_dev(net_device *dev, const net_device *by_dev);
void vlan_vids_del_by_dev(net_device *dev, const net_device *by_dev);
bool vlan_uses_dev(const net_device *dev);

}  // namespace quarn
