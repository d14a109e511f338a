// The IPv4 state of a network device: the in_device record hung on the
// device, the addresses configured on it (ipv4_ifaddr), its 28
// configuration values (ipv4_devconf) with the "all" and "default" blocks
// of the namespace, and the services that add, remove, find and announce
// addresses.
//
// Changes run under RTNL; the packet paths read the lists, the address
// hash and the values under RCU with plain loads, and every record they
// can still see is freed after a grace period.
#pragma once

#include "atomic.h"
#include "list.h"
#include "net/dev_ioctl.h"
#include "net/netdevice.h"
#include "net_namespace.h"
#include "notifier.h"
#include "rcupdate.h"
#include "spinlock.h"
#include "timer.h"
#include "types.h"
#include "uaccess.h"

namespace quarn {

struct neigh_parms;
struct sysctl_table_header;
struct netlink_msg_header;
struct ipv4_mc_group;
struct skbuff;
struct netlink_dump_state;

// ---- Configuration values ----------------------------------------------------------------------

// The ids of the values (value id i lives in element i - 1); the link
// message attribute of the family carries them by these numbers.
enum ipv4_devconf_id : int {
	IPV4_DEVCONF_FORWARDING = 1,
	IPV4_DEVCONF_MC_FORWARDING = 2,
	IPV4_DEVCONF_PROXY_ARP = 3,
	IPV4_DEVCONF_ACCEPT_REDIRECTS = 4,
	IPV4_DEVCONF_SECURE_REDIRECTS = 5,
	IPV4_DEVCONF_SEND_REDIRECTS = 6,
	IPV4_DEVCONF_SHARED_MEDIA = 7,
	IPV4_DEVCONF_RP_FILTER = 8,
	IPV4_DEVCONF_ACCEPT_SOURCE_ROUTE = 9,
	IPV4_DEVCONF_BOOTP_RELAY = 10,
	IPV4_DEVCONF_LOG_MARTIANS = 11,
	IPV4_DEVCONF_TAG = 12,
	IPV4_DEVCONF_ARPFILTER = 13,
	IPV4_DEVCONF_MEDIUM_ID = 14,
	IPV4_DEVCONF_NOXFRM = 15,
	IPV4_DEVCONF_NOPOLICY = 16,
	IPV4_DEVCONF_FORCE_IGMP_VERSION = 17,
	IPV4_DEVCONF_ARP_ANNOUNCE = 18,
	IPV4_DEVCONF_ARP_IGNORE = 19,
	IPV4_DEVCONF_PROMOTE_SECONDARIES = 20,
	IPV4_DEVCONF_ARP_ACCEPT = 21,
	IPV4_DEVCONF_ARP_NOTIFY = 22,
	IPV4_DEVCONF_ACCEPT_LOCAL = 23,
	IPV4_DEVCONF_SRC_VMARK = 24,
	IPV4_DEVCONF_PROXY_ARP_PVLAN = 25,
	IPV4_DEVCONF_ROUTE_LOCALNET = 26,
	IPV4_DEVCONF_IGMPV2_UNSOLICITED_REPORT_INTERVAL = 27,
	IPV4_DEVCONF_IGMPV3_UNSOLICITED_REPORT_INTERVAL = 28,
};
constexpr int IPV4_DEVCONF_MAX = 28;

struct ipv4_devconf {
	sysctl_table_header *sysctl;  // the registered conf directory of this block, or none
	s32 data[IPV4_DEVCONF_MAX];    // value id i is data[i - 1]
	u32 explicitly_set;	       // bit i - 1: value i was written for this block
};

inline s32 ipv4_devconf_get(const ipv4_devconf *cnf, int id) { return cnf->data[id - 1]; }
inline void ipv4_devconf_set(ipv4_devconf *cnf, int id, s32 value)
{
	cnf->explicitly_set |= 1u << (id - 1);
	cnf->data[id - 1] = value;
}
inline void ipv4_devconf_set_all(ipv4_devconf *cnf) { cnf->explicitly_set = (1u << IPV4_DEVCONF_MAX) - 1; }

// The namespace's "all" and "default" blocks.
inline ipv4_devconf *ipv4_devconf_all(const net *ns) { return ns->ipv4_conf.devconf_all; }
inline ipv4_devconf *ipv4_devconf_dflt(const net *ns) { return ns->ipv4_conf.devconf_dflt; }

// ---- Records ---------------------------------------------------------------------------------------

struct ipv4_ifaddr;

struct in_device {
	net_device *dev;  // holds a device reference
	atomic_t refcnt;  // 1 for the device's pointer, 1 per address, plus transient holders
	s32 dead;	  // set when the device unregisters
	ipv4_ifaddr *ifa_list;  // all primaries first, then all secondaries

	// Multicast state: IGMP is its only writer.
	ipv4_mc_group *mc_list;  // RCU
	u32 mc_count;
	ipv4_mc_group **mc_hash;  // 512 buckets once the device holds 4 or more groups
	ipv4_mc_group *mc_tomb;	  // departed groups for IGMPv3 change reports
	spinlock_t mc_tomb_lock;
	unsigned long mr_v1_seen;  // querier deadlines in ticks; 0: never seen
	unsigned long mr_v2_seen;
	unsigned long mr_maxdelay;
	u8 mr_qrv;
	u8 mr_gq_running;
	u8 mr_ifc_count;
	wheel_timer mr_gq_timer;   // general-query response
	wheel_timer mr_ifc_timer;  // state-change retransmission

	neigh_parms *arp_parms;
	ipv4_devconf cnf;
	rcu_head rcu_head;
};

// Address flags.
constexpr u32 IFA_F_SECONDARY = 0x01;
constexpr u32 IFA_F_NODAD = 0x02;
constexpr u32 IFA_F_OPTIMISTIC = 0x04;
constexpr u32 IFA_F_DADFAILED = 0x08;
constexpr u32 IFA_F_HOMEADDRESS = 0x10;
constexpr u32 IFA_F_DEPRECATED = 0x20;
constexpr u32 IFA_F_TENTATIVE = 0x40;
constexpr u32 IFA_F_PERMANENT = 0x80;
constexpr u32 IFA_F_MANAGETEMPADDR = 0x100;
constexpr u32 IFA_F_NOPREFIXROUTE = 0x200;
constexpr u32 IFA_F_MCAUTOJOIN = 0x400;

constexpr u32 INFINITY_LIFE_TIME = 0xFFFFFFFFu;

struct ipv4_ifaddr {
	hash_list_node hash;  // in ipv4_addr_hash by local
	ipv4_ifaddr *ifa_next;
	in_device *ifa_dev;  // holds a reference
	rcu_head rcu_head;
	be32 ifa_local;
	be32 ifa_address;  // the peer on point-to-point links, else local
	be32 ifa_mask;
	be32 ifa_broadcast;
	u8 ifa_scope;
	u8 ifa_prefixlen;
	u32 ifa_flags;
	char ifa_label[IFNAMSIZ];
	u32 ifa_valid_lft;  // seconds
	u32 ifa_preferred_lft;
	unsigned long ifa_cstamp;  // jiffies when first given lifetimes
	unsigned long ifa_tstamp;  // jiffies when lifetimes were last set
};

// Whether a lies in the subnet of ifa.
inline bool inet_ifa_match(be32 a, const ipv4_ifaddr *ifa) { return !((a ^ ifa->ifa_address) & ifa->ifa_mask); }
// Whether a and b lie in one subnet of mask.
inline bool inet_addr_same_net(be32 a, be32 b, be32 mask) { return !((a ^ b) & mask); }

// The netmask of a prefix length, in network order (0 for length 0).
inline be32 inet_make_mask(int logmask)
{
	if (!logmask)
		return 0;
	u32 host = ~0u << (32 - logmask);
	return __builtin_bswap32(host);
}
// The prefix length of a contiguous netmask.
inline int inet_mask_len(be32 mask)
{
	u32 host = __builtin_bswap32(mask);
	return host ? 32 - __builtin_ctz(host) : 0;
}
// Whether a netmask (network order) is contiguous.
inline bool inet_mask_contiguous(be32 mask)
{
	u32 inverted = ~__builtin_bswap32(mask);
	return !(inverted & (inverted + 1));
}
// The classful prefix length of an address: 0, 8, 16, 24, or -1 for
// classes D and E.
constexpr int ipv4_classful_prefix_len(be32 addr)
{
	u8 first = static_cast<u8>(addr);  // network order: the first byte is lowest
	if (!first)
		return 0;
	if (!(first & 0x80))
		return 8;
	if ((first & 0xC0) == 0x80)
		return 16;
	if ((first & 0xE0) == 0xC0)
		return 24;
	return -1;
}

// ---- Getting at the record ---------------------------------------------------------------------

// Under RCU.
inline in_device *__in_dev_get_rcu(const net_device *dev)
{
	return static_cast<in_device *>(__atomic_load_n(&dev->ipv4_data, __ATOMIC_CONSUME));
}
// Under RTNL.
inline in_device *__in_dev_get_rtnl(const net_device *dev) { return static_cast<in_device *>(dev->ipv4_data); }

void in_dev_finish_destroy(in_device *idev);
inline void in_dev_hold(in_device *idev) { atomic_inc(&idev->refcnt); }
inline void in_dev_put(in_device *idev)
{
	if (atomic_dec_and_test(&idev->refcnt))
		in_dev_finish_destroy(idev);
}
// The record with a reference, or none.
in_device *in_dev_get(const net_device *dev);

// A value of a device's block; "all" or the device; the larger of the two.
inline s32 in_dev_conf(const in_device *idev, int id) { return ipv4_devconf_get(&idev->cnf, id); }
inline bool in_dev_conf_any(const in_device *idev, int id)
{
	// Both values read and or-ed: no branch between them.
	return (ipv4_devconf_get(ipv4_devconf_all(dev_net(idev->dev)), id) | in_dev_conf(idev, id)) != 0;
}
inline s32 in_dev_conf_max(const in_device *idev, int id)
{
	s32 a = ipv4_devconf_get(ipv4_devconf_all(dev_net(idev->dev)), id);
	s32 d = in_dev_conf(idev, id);
	return a > d ? a : d;
}
inline bool in_dev_forward(const in_device *idev) { return in_dev_conf(idev, IPV4_DEVCONF_FORWARDING); }

// Every address of a device, in list order; the primaries only.
#define for_ifa(idev) for (::quarn::ipv4_ifaddr *ifa = (idev)->ifa_list; ifa; ifa = ifa->ifa_next)
#define for_primary_ifa(idev)                                                        \
	for (::quarn::ipv4_ifaddr *ifa = (idev)->ifa_list; ifa && !(ifa->ifa_flags & ::quarn::IFA_F_SECONDARY); \
	     ifa = ifa->ifa_next)

// ---- Lookups (under RCU) -----------------------------------------------------------------------

// The source address for destination dst through dev, within scope, or 0.
be32 inet_select_addr(const net_device *dev, be32 dst, int scope);
// The device that owns a local address; with devref a counted one.
net_device *__ip_dev_find(net *ns, be32 addr, bool devref);
inline net_device *ip_dev_find(net *ns, be32 addr) { return __ip_dev_find(ns, addr, true); }
in_device *inetdev_by_index(net *ns, int ifindex);
be32 inet_confirm_addr(net *ns, in_device *idev, be32 dst, be32 local, int scope);
// 1 when a primary subnet of the device holds a and (b is 0 or b too).
int ipv4_addr_onlink(in_device *idev, be32 a, be32 b);
// Under RTNL: the first primary of that mask whose subnet holds prefix.
ipv4_ifaddr *ipv4_ifaddr_by_prefix(in_device *idev, be32 prefix, be32 mask);

// ---- Changes (under RTNL) ----------------------------------------------------------------------

ipv4_ifaddr *ipv4_ifaddr_alloc();
// Frees after a grace period, then drops the in_device reference.
void ipv4_ifaddr_free(ipv4_ifaddr *ifa);
void ipv4_ifaddr_set_lifetime(ipv4_ifaddr *ifa, u32 valid_lft, u32 prefered_lft);
// 0, -EEXIST or -EINVAL; the record is consumed either way.
int ipv4_addr_insert(ipv4_ifaddr *ifa);
int ipv4_addr_insert_notify(ipv4_ifaddr *ifa, const netlink_msg_header *nlh, u32 portid);
// Removes the address in *ifap (a link of the device's list).
void ipv4_addr_delete(in_device *idev, ipv4_ifaddr **ifap, int destroy);
void ipv4_addr_delete_notify(in_device *idev, ipv4_ifaddr **ifap, int destroy, const netlink_msg_header *nlh,
			     u32 portid);

// Events 1 (NETDEV_UP) and 2 (NETDEV_DOWN) with the ipv4_ifaddr as data.
int register_inetaddr_notifier(notifier_entry *nb);
int unregister_inetaddr_notifier(notifier_entry *nb);

// ---- Entry points ------------------------------------------------------------------------------

// The interface-address requests of the socket ioctls.
constexpr unsigned int SIOCGIFADDR = 0x8915;
constexpr unsigned int SIOCSIFADDR = 0x8916;
constexpr unsigned int SIOCGIFDSTADDR = 0x8917;
constexpr unsigned int SIOCSIFDSTADDR = 0x8918;
constexpr unsigned int SIOCGIFBRDADDR = 0x8919;
constexpr unsigned int SIOCSIFBRDADDR = 0x891A;
constexpr unsigned int SIOCGIFNETMASK = 0x891B;
constexpr unsigned int SIOCSIFNETMASK = 0x891C;

// The interface-address ioctls of AF_INET sockets (SIOCGIFADDR ...
// SIOCSIFNETMASK, SIOCSIFFLAGS on an alias).
int ipv4_addr_ioctl(net *ns, unsigned int cmd, user_ptr<void> arg);
// SIOCGIFCONF's entries of family 2.
int inet_gifconf_fill(net_device *dev, user_ptr<void> buf, int len);
// Routing netlink: RTM_NEWADDR, RTM_DELADDR, the RTM_GETADDR dump.
int ipv4_rtm_newaddr(skbuff *skb, netlink_msg_header *nlh);
int ipv4_rtm_deladdr(skbuff *skb, netlink_msg_header *nlh);
int ipv4_addr_dump(skbuff *skb, netlink_dump_state *cb);
// Start-up, called by the routing start-up before the FIB is set up.
void devinet_boot_init();

// ---- Per-device configuration ----------------------------------------------------------------

// Netconf message kinds (the attribute types) and the pseudo indices.
constexpr int NETCONFA_IFINDEX = 1;
constexpr int NETCONFA_FORWARDING = 2;
constexpr int NETCONFA_RP_FILTER = 3;
constexpr int NETCONFA_MC_FORWARDING = 4;
constexpr int NETCONFA_PROXY_NEIGH = 5;
constexpr int NETCONFA_ALL = -1;
constexpr int NETCONFA_IFINDEX_ALL = -1;
constexpr int NETCONFA_IFINDEX_DEFAULT = -2;
constexpr int RTM_NEWNETCONF = 80;
constexpr unsigned int RTNLGRP_IPV4_IFADDR = 5;
constexpr unsigned int RTNLGRP_IPV4_ROUTE = 7;
constexpr unsigned int RTNLGRP_IPV4_NETCONF = 24;

int devinet_conf_sysctl_add(net *ns, const char *name, ipv4_devconf *cnf);
void devinet_conf_sysctl_remove(ipv4_devconf *cnf);
int devinet_sysctl_register_dev(in_device *idev);
int devinet_net_init(net *ns);
int ipv4_netconf_fill_msg(skbuff *skb, int ifindex, const ipv4_devconf *cnf, u32 portid, u32 seq, u16 flags,
			  int kind);
void ipv4_netconf_notify(net *ns, int kind, int ifindex, const ipv4_devconf *cnf);
int ipv4_rtm_getnetconf(skbuff *skb, netlink_msg_header *nlh);
int ipv4_netconf_dump(skbuff *skb, netlink_dump_state *cb);

}  // namespace quarn
