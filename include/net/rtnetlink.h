// Routing netlink (netlink protocol 0), the configuration channel of the
// network stack: the configuration lock RTNL, the table of request and
// dump handlers by address family and message type, the helpers that
// send answers, notifications and errors, the link messages with their
// attributes, and the registries of link kinds and of per-family link
// attribute operations.
//
// Every change of the device registry and every device event runs under
// RTNL. Entry points that require it check and log "RTNL: assertion
// failed at <file> (<line>)", then carry on. Its release finishes the
// device unregistrations queued under it.
#pragma once

#include "list.h"
#include "net/netlink.h"
#include "types.h"

namespace quarn {

struct mutex;
struct net;
struct net_device;
struct dst_cache_entry;

// ---- RTNL ---------------------------------------------------------------------------------------

// Every dump step of routing netlink runs under it too: it is the kernel
// socket's callback mutex.
extern mutex rtnl_config_mutex;
void rtnl_lock();
// Releases RTNL and then finishes the unregistrations queued under it.
void rtnl_unlock();
// Releases the mutex alone.
void __rtnl_unlock();
int rtnl_trylock();
bool rtnl_is_locked();
// Logs the assertion with the stack when RTNL is not held.
void rtnl_assert_failed(const char *file, int line);

#define ASSERT_RTNL()                                                   \
	do {                                                            \
		if (!::quarn::rtnl_is_locked())                         \
			::quarn::rtnl_assert_failed(QUARN_NET_FILE, __LINE__); \
	} while (0)

// ---- Message types and groups ---------------------------------------------------------------------

// 16 + 4 * object + kind (0 new, 1 delete, 2 get, 3 set).
constexpr int RTM_BASE = 16;
constexpr int RTM_NEWLINK = 16;
constexpr int RTM_DELLINK = 17;
constexpr int RTM_GETLINK = 18;
constexpr int RTM_SETLINK = 19;
constexpr int RTM_NEWADDR = 20;
constexpr int RTM_DELADDR = 21;
constexpr int RTM_GETADDR = 22;
constexpr int RTM_NEWROUTE = 24;
constexpr int RTM_DELROUTE = 25;
constexpr int RTM_GETROUTE = 26;
constexpr int RTM_NEWNEIGH = 28;
constexpr int RTM_DELNEIGH = 29;
constexpr int RTM_GETNEIGH = 30;
constexpr int RTM_NEWRULE = 32;
constexpr int RTM_DELRULE = 33;
constexpr int RTM_GETRULE = 34;
constexpr int RTM_NEWQDISC = 36;
constexpr int RTM_DELQDISC = 37;
constexpr int RTM_GETQDISC = 38;
constexpr int RTM_NEWTCLASS = 40;
constexpr int RTM_DELTCLASS = 41;
constexpr int RTM_GETTCLASS = 42;
constexpr int RTM_GETNEIGHTBL = 66;
constexpr int RTM_SETNEIGHTBL = 67;
constexpr int RTM_GETNETCONF = 82;
constexpr int RTM_NEWNSID = 88;
constexpr int RTM_GETNSID = 90;
constexpr int RTM_MAX = 91;
constexpr int RTM_NR_MSGTYPES = RTM_MAX + 1 - RTM_BASE;
// The largest family byte routing netlink tells apart; larger ones are 0.
constexpr int RTNL_FAMILY_MAX = 129;

constexpr unsigned int RTNLGRP_LINK = 1;
constexpr unsigned int RTNLGRP_NEIGH = 3;
constexpr unsigned int RTNLGRP_NSID = 28;
constexpr unsigned int RTNLGRP_MAX = 28;

// ---- Handlers ---------------------------------------------------------------------------------------

using rtnl_request_fn = int (*)(skbuff *skb, netlink_msg_header *nlh);
using rtnl_dump_fn = int (*)(skbuff *skb, netlink_dump_state *cb);
using rtnl_dump_size_fn = u16 (*)(skbuff *skb, netlink_msg_header *nlh);

// Fills the non-none slots of (family, type): 0 or -ENOBUFS.
int __rtnl_register(int family, int msgtype, rtnl_request_fn request, rtnl_dump_fn dump,
		    rtnl_dump_size_fn dump_size);
// The same; a failure stops the system.
void rtnl_register(int family, int msgtype, rtnl_request_fn request, rtnl_dump_fn dump,
		   rtnl_dump_size_fn dump_size);
// Clears the request and dump slots: 0, or -ENOENT without the family.
int rtnl_unregister(int family, int msgtype);
void rtnl_unregister_all(int family);

// ---- Sending ------------------------------------------------------------------------------------------

// Non-blocking unicast through the namespace's socket: 0 or the error.
int rtnl_unicast(skbuff *skb, net *ns, u32 portid);
// To a group, echoed to portid when the request asked for it.
void rtnl_notify(skbuff *skb, net *ns, u32 portid, u32 group, const netlink_msg_header *nlh, gfp_t gfp);
// Reports a notification that could not be built to the group.
void rtnl_set_sk_err(net *ns, u32 group, int error);
// To a group, and with echo also to portid (whose result it returns).
int rtnl_send_group(skbuff *skb, net *ns, u32 portid, unsigned int group, int echo);

// Route metrics (16 words, index 15 the congestion-control key) as a
// nest of type 8: the buffer length, 0 when nothing was put, or an error.
int rtnetlink_put_metrics(skbuff *skb, const u32 *metrics);
struct rtnl_route_cache_info {
	u32 refcount;
	u32 last_use;  // clock ticks since
	u32 expires;   // clock ticks, negative when past
	u32 error;
	u32 use_count;
	u32 id;
	u32 unused[2];
};
static_assert(sizeof(rtnl_route_cache_info) == 32);
int rtnl_put_cacheinfo(skbuff *skb, dst_cache_entry *dst, u32 id, long expires, u32 error);

// ---- Link messages ----------------------------------------------------------------------------------

struct link_msg_header {
	u8 family;
	u8 pad;
	u16 type;     // the device's hardware type
	s32 index;
	u32 flags;    // interface flags
	u32 change;   // announcements: changed flags; requests: mask (0: all)
};
static_assert(sizeof(link_msg_header) == 16);

enum link_attr : int {
	LINK_ATTR_UNSPEC,
	LINK_ATTR_HW_ADDRESS,
	LINK_ATTR_HW_BROADCAST,
	LINK_ATTR_NAME,
	LINK_ATTR_MTU,
	LINK_ATTR_LOWER_INDEX,
	LINK_ATTR_QDISC_KIND,
	LINK_ATTR_COUNTERS32,
	LINK_ATTR_COST,
	LINK_ATTR_PRIORITY,
	LINK_ATTR_MASTER_INDEX,
	LINK_ATTR_WIRELESS,
	LINK_ATTR_PORT_INFO,
	LINK_ATTR_TX_QUEUE_LEN,
	LINK_ATTR_IO_MAP,
	LINK_ATTR_WEIGHT,
	LINK_ATTR_OPER_STATE,
	LINK_ATTR_LINK_MODE,
	LINK_ATTR_KIND_INFO,
	LINK_ATTR_TARGET_NS_PID,
	LINK_ATTR_ALIAS,
	LINK_ATTR_VF_COUNT,
	LINK_ATTR_VF_LIST,
	LINK_ATTR_COUNTERS64,
	LINK_ATTR_VF_PORTS,
	LINK_ATTR_SELF_PORT,
	LINK_ATTR_FAMILY_INFO,
	LINK_ATTR_GROUP,
	LINK_ATTR_TARGET_NS_FD,
	LINK_ATTR_FILTER_MASK,
	LINK_ATTR_PROMISC_COUNT,
	LINK_ATTR_TX_QUEUE_COUNT,
	LINK_ATTR_RX_QUEUE_COUNT,
	LINK_ATTR_CARRIER,
	LINK_ATTR_PHYS_PORT_ID,
	LINK_ATTR_CARRIER_CHANGES,
	LINK_ATTR_SWITCH_ID,
	LINK_ATTR_PEER_NSID,
	LINK_ATTR_PHYS_PORT_NAME,
	LINK_ATTR_MAX = LINK_ATTR_PHYS_PORT_NAME,
};

// The filter bit of LINK_ATTR_FILTER_MASK that asks for virtual functions.
constexpr u32 LINK_FILTER_VF = 0x1;

// Kind attributes (inside LINK_ATTR_KIND_INFO).
enum kind_attr : int {
	KIND_ATTR_UNSPEC,
	KIND_ATTR_NAME,
	KIND_ATTR_DATA,
	KIND_ATTR_XSTATS,
	KIND_ATTR_SLAVE_NAME,
	KIND_ATTR_SLAVE_DATA,
	KIND_ATTR_MAX = KIND_ATTR_SLAVE_DATA,
};

// The 32-byte I/O map of LINK_ATTR_IO_MAP.
struct link_io_map {
	u64 mem_start;
	u64 mem_end;
	u64 base_addr;
	u16 irq;
	u8 dma;
	u8 port;
	u8 pad[4];
};
static_assert(sizeof(link_io_map) == 32);

// The map a driver's apply_io_map gets.
struct netdev_io_map {
	unsigned long mem_start;
	unsigned long mem_end;
	u16 base_addr;
	u8 irq;
	u8 dma;
	u8 port;
};

// Parses link attributes with the link policy.
int rtnl_nla_parse_ifla(netlink_attr_header **table, const netlink_attr_header *head, int len);

// A loadable link kind (devices created by RTM_NEWLINK).
struct rtnl_link_kind_ops {
	list_link list;
	const char *kind_name;
	size_t private_size;
	void (*setup_device)(net_device *dev);
	int data_max_type;
	const netlink_attr_policy *data_policy;
	int (*validate_request)(netlink_attr_header **tb, netlink_attr_header **data);
	int (*create_link)(net *ns, net_device *dev, netlink_attr_header **tb, netlink_attr_header **data);
	int (*change_link)(net_device *dev, netlink_attr_header **tb, netlink_attr_header **data);
	void (*delete_link)(net_device *dev, list_link *head);
	size_t (*info_size)(const net_device *dev);
	int (*fill_info)(skbuff *skb, const net_device *dev);
	size_t (*xstats_size)(const net_device *dev);
	int (*fill_xstats)(skbuff *skb, const net_device *dev);
	unsigned int (*default_tx_queues)();
	unsigned int (*default_rx_queues)();
	int slave_data_max_type;
	const netlink_attr_policy *slave_data_policy;
	int (*validate_slave_request)(netlink_attr_header **tb, netlink_attr_header **data);
	int (*change_slave)(net_device *master, net_device *dev, netlink_attr_header **tb,
			    netlink_attr_header **data);
	size_t (*slave_info_size)(const net_device *master, const net_device *dev);
	int (*fill_slave_info)(skbuff *skb, const net_device *master, const net_device *dev);
	net *(*link_namespace)(const net_device *dev);
};

int __rtnl_link_register(rtnl_link_kind_ops *ops);
int rtnl_link_register(rtnl_link_kind_ops *ops);
void __rtnl_link_unregister(rtnl_link_kind_ops *ops);
void rtnl_link_unregister(rtnl_link_kind_ops *ops);
// The kind of that name, or none (under RTNL).
const rtnl_link_kind_ops *rtnl_link_kind_lookup(const char *kind);

// Link attributes of one address family (inside LINK_ATTR_FAMILY_INFO).
struct rtnl_af_link_ops {
	list_link list;
	int family;
	int (*fill_af_attrs)(skbuff *skb, const net_device *dev);  // -ENODATA: nothing to put
	size_t (*af_attrs_size)(const net_device *dev);
	int (*validate_af_attrs)(const net_device *dev, const netlink_attr_header *attr);
	int (*set_af_attrs)(net_device *dev, const netlink_attr_header *attr);
};
void __rtnl_af_register(rtnl_af_link_ops *ops);
void rtnl_af_register(rtnl_af_link_ops *ops);
void __rtnl_af_unregister(rtnl_af_link_ops *ops);
void rtnl_af_unregister(rtnl_af_link_ops *ops);
extern list_link rtnl_af_link_list;
extern list_link rtnl_link_kinds;

// ---- Neighbour and forwarding-database messages ---------------------------------------------------

struct neigh_msg_header {
	u8 family;
	u8 pad1;
	u16 pad2;
	s32 ifindex;
	u16 state;
	u8 flags;
	u8 type;
};
static_assert(sizeof(neigh_msg_header) == 12);
constexpr int NEIGH_ATTR_LINK_ADDR = 2;
constexpr int NEIGH_ATTR_VLAN = 5;
constexpr u8 NEIGH_FLAG_SELF = 0x02;    // the device's own table
constexpr u8 NEIGH_FLAG_MASTER = 0x04;  // the master bridge's table

// Bridge-family attributes inside LINK_ATTR_FAMILY_INFO.
constexpr int BRIDGE_ATTR_FLAGS = 0;
constexpr int BRIDGE_ATTR_MODE = 1;
constexpr u16 BRIDGE_FLAG_MASTER = 0x1;  // apply at the master bridge
constexpr u16 BRIDGE_FLAG_SELF = 0x2;    // apply at the device itself

// What the forwarding-database and bridge operations of a driver get.
struct fdb_request {
	const neigh_msg_header *ndm;
	netlink_attr_header **tb;
	net_device *dev;
	const u8 *addr;
	u16 vid;
	u16 nlmsg_flags;
};
// A dump step: entries before cb->args[0] are skipped; the operation
// returns the running position (idx) after its entries.
struct fdb_dump_request {
	skbuff *skb;
	netlink_dump_state *cb;
	net_device *dev;
	net_device *filter_dev;
	int idx;
};
struct bridge_setlink_request {
	netlink_msg_header *nlh;
	u16 flags;
};
struct bridge_getlink_request {
	skbuff *skb;
	u32 portid;
	u32 seq;
	net_device *dev;
	u32 filter_mask;
	int nlflags;
};
// The defaults for devices without a table of their own: their secondary
// unicast and multicast address lists.
int ndo_dflt_fdb_add(const fdb_request *req);
int ndo_dflt_fdb_del(const fdb_request *req);
int ndo_dflt_fdb_dump(fdb_dump_request *req);
int ndo_dflt_bridge_getlink(skbuff *skb, u32 pid, u32 seq, net_device *dev, u16 mode, u32 flags, u32 mask,
			    int nlflags);

// Announcements of a registered device to group 1 (RTNL held).
void rtmsg_ifinfo(int type, net_device *dev, unsigned int change, gfp_t gfp);
skbuff *rtmsg_ifinfo_build_skb(int type, net_device *dev, unsigned int change, gfp_t gfp);
void rtmsg_ifinfo_send(skbuff *skb, net_device *dev, gfp_t gfp);

// For link kinds.
net_device *rtnl_create_link(net *ns, const char *name, u8 name_assign_type, const rtnl_link_kind_ops *ops,
			     netlink_attr_header **tb);
int rtnl_configure_link(net_device *dev, const link_msg_header *ifm);
net *rtnl_link_get_net(net *src_net, netlink_attr_header **tb);
// The device core's way to delete a device of a link kind into kill_list;
// false when its kind cannot.
bool netdev_link_kind_dellink(net_device *dev, list_link *kill_list);

// Fills a link message of the device (RTNL held): 0 or -EMSGSIZE.
int rtnl_fill_link(skbuff *skb, net_device *dev, int type, u32 pid, u32 seq, u32 change, unsigned int flags,
		   u32 ext_filter_mask);

// The link event handler on the device chain and the link handlers
// (registered at start-up); the bridge family's handlers.
void rtnl_link_init();
void rtnl_bridge_init();

// The namespace-id requests (types 88 and 90) and the announcement of a
// new id to the namespace-id group.
void rtnl_netns_ids_init();
void rtnl_net_notifyid(net *ns, int id);

// Routing netlink's start (netlink's start runs it).
void rtnetlink_init();

}  // namespace quarn
