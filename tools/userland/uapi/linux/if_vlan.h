/* 802.1Q VLAN devices: the flags of IFLA_VLAN_FLAGS. */
#ifndef QUARN_UAPI_LINUX_IF_VLAN_H
#define QUARN_UAPI_LINUX_IF_VLAN_H

#include <linux/if_link.h>

enum vlan_flags {
	VLAN_FLAG_REORDER_HDR = 0x1,
	VLAN_FLAG_GVRP = 0x2,
	VLAN_FLAG_LOOSE_BINDING = 0x4,
	VLAN_FLAG_MVRP = 0x8,
};

#endif
