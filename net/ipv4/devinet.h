// What the address code and the configuration code share, and the
// multicast services they call: IGMP's device hooks and its autojoin
// socket.
#pragma once

#include "net/igmp.h"
#include "net/inetdevice.h"

namespace quarn {

// Registers the namespace set-up of the "all" and "default" blocks and
// the family's link attributes.
void devinet_conf_boot_init();

// IGMP's hooks (net/igmp.h), each with the device's record: creation,
// up, down, removal, and before and after a change of the link type.
// Joins (or leaves) the group of an address flagged MCAUTOJOIN on the
// namespace's autojoin socket: 0 or the error of the join.
int ip_mc_autojoin_config(net *ns, bool join, const ipv4_ifaddr *ifa);

// ARP's flush of a device, when ARP runs: it starts with the inet family,
// which may not have started it.
void arp_flush_device(net_device *dev);

}  // namespace quarn
