// Network devices: the net_device record with its driver operations and
// queue records, the registry of devices by name and index with its event
// chain, the transmit entry and the queue controls drivers use, the
// receive path with NAPI polling, receive offload, and the registration
// of protocol receive handlers and of Ethertype offloads.
#pragma once

#include "bitops.h"
#include "device.h"
#include "dynamic_queue_limits.h"
#include "hrtimer_types.h"
#include "irqflags.h"
#include "list.h"
#include "net_namespace.h"
#include "notifier.h"
#include "rcupdate.h"
#include "seqcount.h"
#include "skbuff.h"
#include "timer.h"
#include "types.h"

namespace quarn {

struct net;
struct qdisc;
struct neighbour;
struct neigh_parms;
struct header_ops;
struct ethtool_ops;
struct wext_handler_table;
struct rtnl_link_kind_ops;
struct phy_device;

constexpr unsigned int IFNAMSIZ = 16;
constexpr unsigned int MAX_ADDR_LEN = 32;

// ---- Features -----------------------------------------------------------------------------------

constexpr u64 feature_bit(unsigned int n) { return 1ULL << n; }
constexpr u64 NETIF_F_SG = feature_bit(0);		 // tx-scatter-gather
constexpr u64 NETIF_F_IP_CSUM = feature_bit(1);		 // tx-checksum-ipv4
constexpr u64 NETIF_F_HW_CSUM = feature_bit(3);		 // tx-checksum-ip-generic
constexpr u64 NETIF_F_IPV6_CSUM = feature_bit(4);	 // tx-checksum-ipv6
constexpr u64 NETIF_F_HIGHDMA = feature_bit(5);		 // highdma
constexpr u64 NETIF_F_FRAGLIST = feature_bit(6);	 // tx-scatter-gather-fraglist
constexpr u64 NETIF_F_HW_VLAN_CTAG_TX = feature_bit(7);	 // tx-vlan-hw-insert
constexpr u64 NETIF_F_HW_VLAN_CTAG_RX = feature_bit(8);	 // rx-vlan-hw-parse
constexpr u64 NETIF_F_HW_VLAN_CTAG_FILTER = feature_bit(9);
constexpr u64 NETIF_F_VLAN_CHALLENGED = feature_bit(10);
constexpr u64 NETIF_F_GSO = feature_bit(11);		 // tx-generic-segmentation
constexpr u64 NETIF_F_LLTX = feature_bit(12);		 // tx-lockless
constexpr u64 NETIF_F_NETNS_LOCAL = feature_bit(13);
constexpr u64 NETIF_F_GRO = feature_bit(14);		 // rx-gro
constexpr u64 NETIF_F_LRO = feature_bit(15);
constexpr u64 NETIF_F_TSO = feature_bit(16);		 // tx-tcp-segmentation
constexpr u64 NETIF_F_UFO = feature_bit(17);
constexpr u64 NETIF_F_GSO_ROBUST = feature_bit(18);
constexpr u64 NETIF_F_TSO_ECN = feature_bit(19);
constexpr u64 NETIF_F_TSO6 = feature_bit(20);
constexpr u64 NETIF_F_FCOE_CRC = feature_bit(29);	 // tx-checksum-fcoe-crc
constexpr u64 NETIF_F_SCTP_CSUM = feature_bit(30);
constexpr u64 NETIF_F_FSO = feature_bit(21);		 // tx-fcoe-segmentation
constexpr u64 NETIF_F_RXCSUM = feature_bit(34);
constexpr u64 NETIF_F_NOCACHE_COPY = feature_bit(35);
constexpr u64 NETIF_F_LOOPBACK = feature_bit(36);
constexpr u64 NETIF_F_HW_VLAN_STAG_TX = feature_bit(39);	 // tx-vlan-stag-hw-insert
constexpr u64 NETIF_F_HW_VLAN_STAG_RX = feature_bit(40);
constexpr u64 NETIF_F_HW_VLAN_STAG_FILTER = feature_bit(41);  // rx-vlan-stag-filter
constexpr u64 NETIF_F_BUSY_POLL = feature_bit(43);
constexpr u64 NETIF_F_HW_SWITCH_OFFLOAD = feature_bit(44);
constexpr unsigned int NETIF_F_GSO_SHIFT = 16;
constexpr u64 NETIF_F_GSO_MASK = 0x1fff0000ULL;		 // bits 16..28
constexpr u64 NETIF_F_CSUM_MASK = NETIF_F_IP_CSUM | NETIF_F_HW_CSUM | NETIF_F_IPV6_CSUM;
constexpr u64 NETIF_F_ALL_TSO = NETIF_F_TSO | NETIF_F_TSO_ECN | NETIF_F_TSO6;
constexpr u64 NETIF_F_SOFT_FEATURES = NETIF_F_GSO | NETIF_F_GRO;
// What an upper device takes from all its lower devices (one of them
// enough), and what it keeps only when all have it.
constexpr u64 NETIF_F_ONE_FOR_ALL = NETIF_F_SG | NETIF_F_HIGHDMA | NETIF_F_FRAGLIST | NETIF_F_VLAN_CHALLENGED |
				    NETIF_F_ALL_TSO | NETIF_F_UFO | NETIF_F_GSO_ROBUST | NETIF_F_HW_SWITCH_OFFLOAD;
constexpr u64 NETIF_F_ALL_FOR_ALL = NETIF_F_NOCACHE_COPY | NETIF_F_FSO;

// Whether the features segment every GSO kind of gso_type.
inline bool net_gso_ok(u64 features, unsigned int gso_type)
{
	u64 feature = static_cast<u64>(gso_type) << NETIF_F_GSO_SHIFT;
	return (features & feature) == feature;
}

// ---- Flags and states ---------------------------------------------------------------------------

constexpr u32 IFF_UP = 0x1;
constexpr u32 IFF_BROADCAST = 0x2;
constexpr u32 IFF_DEBUG = 0x4;
constexpr u32 IFF_LOOPBACK = 0x8;
constexpr u32 IFF_POINTOPOINT = 0x10;
constexpr u32 IFF_NOTRAILERS = 0x20;
constexpr u32 IFF_RUNNING = 0x40;
constexpr u32 IFF_NOARP = 0x80;
constexpr u32 IFF_PROMISC = 0x100;
constexpr u32 IFF_ALLMULTI = 0x200;
constexpr u32 IFF_MASTER = 0x400;
constexpr u32 IFF_SLAVE = 0x800;
constexpr u32 IFF_MULTICAST = 0x1000;
constexpr u32 IFF_PORTSEL = 0x2000;
constexpr u32 IFF_AUTOMEDIA = 0x4000;
constexpr u32 IFF_DYNAMIC = 0x8000;
constexpr u32 IFF_LOWER_UP = 0x10000;
constexpr u32 IFF_DORMANT = 0x20000;
constexpr u32 IFF_ECHO = 0x40000;
// Flags the driver and the core keep, never set through the flags call.
constexpr u32 IFF_VOLATILE = IFF_LOOPBACK | IFF_POINTOPOINT | IFF_BROADCAST | IFF_ECHO | IFF_MASTER | IFF_SLAVE |
			     IFF_RUNNING | IFF_LOWER_UP | IFF_DORMANT;

// Operational states (RFC 2863) and link modes.
enum : u8 {
	IF_OPER_UNKNOWN = 0,
	IF_OPER_NOTPRESENT = 1,
	IF_OPER_DOWN = 2,
	IF_OPER_LOWERLAYERDOWN = 3,
	IF_OPER_TESTING = 4,
	IF_OPER_DORMANT = 5,
	IF_OPER_UP = 6,
};
constexpr u8 IF_LINK_MODE_DEFAULT = 0;
constexpr u8 IF_LINK_MODE_DORMANT = 1;

// How a name and an address were chosen.
constexpr u8 NET_NAME_UNKNOWN = 0;
constexpr u8 NET_NAME_ENUM = 1;
constexpr u8 NET_NAME_PREDICTABLE = 2;
constexpr u8 NET_NAME_USER = 3;
constexpr u8 NET_NAME_RENAMED = 4;
constexpr u8 NET_ADDR_PERM = 0;
constexpr u8 NET_ADDR_RANDOM = 1;
constexpr u8 NET_ADDR_STOLEN = 2;
constexpr u8 NET_ADDR_SET = 3;

constexpr u32 priv_flag_xmit_dst_release = 0x400;
constexpr u32 priv_flag_tx_skb_sharing = 0x10000;
constexpr u32 priv_flag_unicast_filter = 0x20000;
constexpr u32 priv_flag_team_port = 0x40000;
constexpr u32 priv_flag_live_addr_change = 0x100000;
constexpr u32 priv_flag_xmit_dst_release_perm = 0x400000;

// link_state bits.
constexpr unsigned int dev_state_running = 0;
constexpr unsigned int dev_state_present = 1;
constexpr unsigned int dev_state_no_carrier = 2;
constexpr unsigned int dev_state_linkwatch_pending = 3;
constexpr unsigned int dev_state_dormant = 4;

enum : u8 {
	reg_state_uninitialized = 0,
	reg_state_registered = 1,
	reg_state_unregistering = 2,
	reg_state_unregistered = 3,
	reg_state_released = 4,
	reg_state_dummy = 5,
};

// Device events of netdev_chain.
enum : unsigned long {
	netdev_event_up = 1,
	netdev_event_down = 2,
	netdev_event_change = 4,
	netdev_event_register = 5,
	netdev_event_unregister = 6,
	netdev_event_change_mtu = 7,
	netdev_event_change_addr = 8,
	netdev_event_going_down = 9,
	netdev_event_change_name = 10,
	netdev_event_features_changed = 11,
	netdev_event_pre_up = 13,
	netdev_event_post_init = 16,
	netdev_event_unregister_final = 17,
	netdev_event_notify_peers = 19,
	netdev_event_change_upper = 21,
	netdev_event_resend_igmp = 22,
	netdev_event_pre_change_mtu = 23,
	netdev_event_bonding_info = 25,
};

// Transmit results: a queue's code in the low 4 bits; a driver's.
constexpr int NET_XMIT_SUCCESS = 0;
constexpr int NET_XMIT_DROP = 1;
constexpr int NET_XMIT_CN = 2;
constexpr int NET_XMIT_POLICED = 3;
constexpr int NET_XMIT_MASK = 0x0f;
constexpr int NETDEV_TX_OK = 0;
constexpr int NETDEV_TX_BUSY = 0x10;
constexpr int NETDEV_TX_LOCKED = 0x20;
// Busy and contended are not complete: the driver did not take the buffer.
inline bool dev_xmit_complete(int rc) { return rc < NET_XMIT_MASK; }

constexpr int NET_RX_SUCCESS = 0;
constexpr int NET_RX_DROP = 1;

// Receive-hook results.
enum rx_handler_result : int {
	rx_handler_consumed = 0,
	rx_handler_another = 1,
	rx_handler_exact = 2,
	rx_handler_pass = 3,
};
using rx_handler_func = rx_handler_result (*)(skbuff **pskb);

// ---- Statistics ---------------------------------------------------------------------------------

struct net_device_stats {
	u32 rx_packets, tx_packets, rx_bytes, tx_bytes, rx_errors, tx_errors, rx_dropped, tx_dropped, multicast,
		collisions, rx_length_errors, rx_over_errors, rx_crc_errors, rx_frame_errors, rx_fifo_errors,
		rx_missed_errors, tx_aborted_errors, tx_carrier_errors, tx_fifo_errors, tx_heartbeat_errors,
		tx_window_errors, rx_compressed, tx_compressed;
};
struct rtnl_link_stats64 {
	u64 rx_packets, tx_packets, rx_bytes, tx_bytes, rx_errors, tx_errors, rx_dropped, tx_dropped, multicast,
		collisions, rx_length_errors, rx_over_errors, rx_crc_errors, rx_frame_errors, rx_fifo_errors,
		rx_missed_errors, tx_aborted_errors, tx_carrier_errors, tx_fifo_errors, tx_heartbeat_errors,
		tx_window_errors, rx_compressed, tx_compressed;
};
static_assert(sizeof(net_device_stats) == 23 * 4 && sizeof(rtnl_link_stats64) == 23 * 8);

// ---- Driver operations --------------------------------------------------------------------------

struct net_device;
struct napi_context;

// A port's physical identity, as get_phys_port_id gives it: up to 32
// bytes and their count.
constexpr unsigned int MAX_PHYS_ITEM_ID_LEN = 32;
struct netdev_phys_item_id {
	u8 id[MAX_PHYS_ITEM_ID_LEN];
	u8 id_len;
};

// Slots whose callers are not built yet carry a generic argument.
struct netdev_driver_ops {
	int (*setup_on_register)(net_device *dev);
	void (*teardown_on_unregister)(net_device *dev);
	int (*bring_up)(net_device *dev);
	int (*bring_down)(net_device *dev);
	int (*transmit_frame)(skbuff *skb, net_device *dev);
	u16 (*pick_tx_queue)(net_device *dev, skbuff *skb, void *accel_priv,
			     u16 (*fallback)(net_device *dev, skbuff *skb));
	void (*rx_flags_changed)(net_device *dev, int flags);
	void (*apply_rx_mode)(net_device *dev);
	int (*set_mac_address)(net_device *dev, void *addr);
	int (*validate_addr)(net_device *dev);
	int (*private_ioctl)(net_device *dev, void *ifr, int cmd);
	int (*apply_io_map)(net_device *dev, void *map);
	int (*change_mtu)(net_device *dev, int new_mtu);
	int (*neigh_parms_setup)(net_device *dev, neigh_parms *parms);
	void (*tx_watchdog_expired)(net_device *dev);
	rtnl_link_stats64 *(*read_stats64)(net_device *dev, rtnl_link_stats64 *storage);
	net_device_stats *(*read_stats)(net_device *dev);
	int (*vlan_filter_add)(net_device *dev, be16 proto, u16 vid);
	int (*vlan_filter_del)(net_device *dev, be16 proto, u16 vid);
	int (*busy_poll)(napi_context *napi);
	int (*vf_set_mac)(net_device *dev, int vf, void *arg);
	int (*vf_set_vlan)(net_device *dev, int vf, void *arg);
	int (*vf_set_rate)(net_device *dev, int vf, void *arg);
	int (*vf_set_spoofcheck)(net_device *dev, int vf, void *arg);
	int (*vf_get_config)(net_device *dev, int vf, void *arg);
	int (*vf_set_link_state)(net_device *dev, int vf, void *arg);
	int (*vf_set_port)(net_device *dev, int vf, void *arg);
	int (*vf_get_port)(net_device *dev, int vf, void *arg);
	int (*vf_set_rss_query)(net_device *dev, int vf, void *arg);
	int (*setup_traffic_classes)(net_device *dev, u8 tc);
	int (*enslave)(net_device *dev, net_device *slave);
	int (*release_slave)(net_device *dev, net_device *slave);
	u64 (*fix_features)(net_device *dev, u64 features);
	int (*apply_features)(net_device *dev, u64 features);
	int (*neigh_construct_notify)(neighbour *n);
	void (*neigh_destroy_notify)(neighbour *n);
	int (*fdb_add)(net_device *dev, void *arg);
	int (*fdb_del)(net_device *dev, void *arg);
	int (*fdb_dump)(net_device *dev, void *arg);
	int (*bridge_setlink)(net_device *dev, void *arg);
	int (*bridge_getlink)(net_device *dev, void *arg);
	int (*bridge_dellink)(net_device *dev, void *arg);
	int (*change_carrier)(net_device *dev, bool new_carrier);
	int (*get_phys_port_id)(net_device *dev, netdev_phys_item_id *id);
	int (*get_phys_port_name)(net_device *dev, char *name, size_t len);
	void (*vxlan_port_add)(net_device *dev, u16 family, be16 port);
	void (*vxlan_port_del)(net_device *dev, u16 family, be16 port);
	void *(*fwd_station_add)(net_device *dev, net_device *station);
	void (*fwd_station_del)(net_device *dev, void *priv);
	int (*fwd_transmit)(skbuff *skb, net_device *dev, void *priv);
	int (*lock_subclass)(net_device *dev);
	u64 (*features_check)(skbuff *skb, net_device *dev, u64 features);
	int (*set_tx_maxrate)(net_device *dev, int queue_index, u32 maxrate);
	int (*get_iflink)(const net_device *dev);
};

// ---- Queues, NAPI and the receive registrations ---------------------------------------------------

// queue_state bits.
constexpr unsigned int QUEUE_STATE_DRV_XOFF = 0;
constexpr unsigned int QUEUE_STATE_STACK_XOFF = 1;
constexpr unsigned int QUEUE_STATE_FROZEN = 2;

struct netdev_tx_queue {
	net_device *dev;
	struct qdisc *qdisc;  // in use
	struct qdisc *standby_qdisc;  // restored on activation
	kobject kobj;
	s32 tx_lock_owner;  // processor holding the transmit lock, -1 free
	u32 tx_start_jiffies;
	u32 tx_timeout;
	unsigned long queue_state;
	dynamic_queue_limit dql;
	u32 rate_limit;
};

struct netdev_rx_queue {
	kobject kobj;
	net_device *dev;
};

constexpr unsigned int napi_state_scheduled = 0;
constexpr unsigned int napi_state_disable_pending = 1;
constexpr unsigned int napi_state_no_service = 2;
constexpr unsigned int napi_state_hashed = 3;

struct napi_context {
	list_link poll_link;  // empty when not on a poll list
	unsigned long napi_state;
	s32 weight;
	u32 gro_count;
	int (*poll)(napi_context *napi, int budget);
	net_device *dev;
	skbuff *gro_held;  // newest first, through next
	skbuff *frags_buffer;
	hrtimer flush_timer;
	list_link device_link;
	hash_list_node hash_link;
	u32 napi_id;
};

// The per-processor state of the network softirqs (one processor here).
struct softnet_data {
	list_link napi_poll_list;
	skbuff_queue_head processing_queue;
	u32 processed_count;
	u32 budget_squeeze_count;
	u32 tx_collision_count;
	u32 steering_received_count;
	qdisc *qdisc_run_list;
	qdisc **qdisc_run_list_tail;
	skbuff *completion_list;
	u32 backlog_drops;
	skbuff_queue_head backlog_queue;
	napi_context backlog_napi;
};
extern softnet_data softnet;

// Ethertypes in network order.
constexpr be16 eth_type(u16 host) { return static_cast<be16>((host >> 8) | (host << 8)); }
constexpr be16 ETH_P_802_3 = eth_type(0x0001);
constexpr be16 ETH_P_ALL = eth_type(0x0003);
constexpr be16 ETH_P_802_2 = eth_type(0x0004);
constexpr be16 ETH_P_IP = eth_type(0x0800);
constexpr be16 ETH_P_ARP = eth_type(0x0806);
constexpr be16 ETH_P_TEB = eth_type(0x6558);
constexpr be16 ETH_P_8021Q = eth_type(0x8100);
constexpr be16 ETH_P_8021AD = eth_type(0x88A8);
constexpr be16 ETH_P_IPV6 = eth_type(0x86DD);
constexpr be16 ETH_P_FCOE = eth_type(0x8906);

// Whether the features checksum packets of the network protocol.
constexpr bool can_checksum_protocol(u64 features, be16 protocol)
{
	if (features & NETIF_F_HW_CSUM)
		return true;
	switch (protocol) {
	case ETH_P_IP:
		return features & NETIF_F_IP_CSUM;
	case ETH_P_IPV6:
		return features & NETIF_F_IPV6_CSUM;
	case ETH_P_FCOE:
		return features & NETIF_F_FCOE_CRC;
	default:
		return false;
	}
}

struct packet_type_handler {
	be16 protocol;	  // ETH_P_ALL: every protocol (a tap)
	net_device *dev;  // bound device, or none for all
	int (*receive)(skbuff *skb, net_device *dev, packet_type_handler *pt, net_device *orig_dev);
	bool (*owner_match)(packet_type_handler *pt, sock *sk);
	void *owner;
	list_link list_link;
};

struct ethertype_offload {
	be16 type;
	u16 priority;
	skbuff *(*segment)(skbuff *skb, u64 features);
	skbuff **(*gro_receive)(skbuff **head, skbuff *skb);
	int (*gro_complete)(skbuff *skb, int nhoff);
	list_link list_link;
};

// ---- Address lists ------------------------------------------------------------------------------

struct netdev_hw_addr_entry {
	list_link list;
	u8 addr[MAX_ADDR_LEN];
	u8 type;
	bool global_use;
	int sync_count;
	int refcount;
	int synced;
	rcu_head deferred_free;
};
struct netdev_hw_addr_list {
	list_link list;
	int count;
};
constexpr u8 NETDEV_HW_ADDR_T_LAN = 1;
constexpr u8 NETDEV_HW_ADDR_T_SAN = 2;
constexpr u8 NETDEV_HW_ADDR_T_SLAVE = 3;
constexpr u8 NETDEV_HW_ADDR_T_UNICAST = 4;
constexpr u8 NETDEV_HW_ADDR_T_MULTICAST = 5;

// One direction of a link between stacked devices, in an adjacency list.
struct netdev_adjacency {
	net_device *dev;  // the other device
	bool master;
	u16 ref_nr;	// link paths that produced it
	void *private_data;
	list_link list;
	rcu_head rcu;
};

// ---- The device record --------------------------------------------------------------------------

struct netdev_tc_range {
	u16 count;
	u16 offset;
};

struct net_device {
	char name[IFNAMSIZ];
	hash_list_node name_hash_link;
	char *ifalias;
	u32 mem_end;
	u32 mem_start;
	u32 base_addr;
	s32 irq;
	atomic_t carrier_changes;
	unsigned long link_state;
	list_link device_list_link;
	list_link napi_contexts;
	list_link unregister_link;
	list_link close_link;
	list_link device_taps;
	list_link device_handlers;
	list_link upper_neighbours;
	list_link lower_neighbours;
	list_link all_upper;
	list_link all_lower;
	u64 features;
	u64 changeable_features;
	u64 requested_features;
	u64 vlan_features;
	u64 encap_features;
	u64 mpls_features;
	s32 ifindex;
	s32 netdev_group;
	net_device_stats stats;
	atomic_t core_rx_dropped;
	atomic_t core_tx_dropped;
	const wext_handler_table *wext_handlers;
	void *wext_data;
	const netdev_driver_ops *driver_ops;
	const ethtool_ops *ethtool_ops;
	const header_ops *header_ops;
	u32 flags;
	u32 private_flags;
	u16 user_flags;
	u16 alloc_padding;
	u8 operstate;
	u8 link_mode;
	u8 port;
	u8 dma;
	u32 mtu;
	u16 type;
	u16 link_header_len;
	u16 extra_headroom;
	u16 extra_tailroom;
	u8 permanent_address[MAX_ADDR_LEN];
	u8 addr_assign_type;
	u8 addr_len;
	u16 neigh_private_len;
	u16 dev_id;
	u16 dev_port;
	u8 name_assign_type;
	bool unicast_promisc;
	netdev_hw_addr_list unicast_addrs;
	netdev_hw_addr_list multicast_addrs;
	netdev_hw_addr_list device_addrs;
	u8 local_addr_mask[MAX_ADDR_LEN];
	kset *queues_dir;
	u32 promiscuity;
	u32 allmulti_count;
	void *vlan_info;
	void *atalk_ptr;
	void *ipv4_data;
	void *dn_ptr;
	void *ipv6_data;
	void *ax25_ptr;
	void *ieee80211_ptr;
	void *ieee802154_ptr;
	u32 last_rx_jiffies;
	u8 *address;
	netdev_rx_queue *rx_queues;
	u32 rx_queue_count;
	u32 rx_queues_in_use;
	u32 gro_flush_timeout;
	rx_handler_func rx_handler;
	void *rx_handler_data;
	netdev_tx_queue *ingress_queue;
	u8 broadcast[MAX_ADDR_LEN];
	hash_list_node index_hash_link;
	netdev_tx_queue *tx_queues;
	u32 tx_queue_count;
	u32 tx_queues_in_use;
	qdisc *root_qdisc;
	u32 tx_queue_len;
	s32 watchdog_timeout;
	u32 last_tx_jiffies;
	wheel_timer watchdog_timer;
	int *refcount;
	list_link todo_link;
	list_link link_watch_link;
	u8 reg_state;
	bool dismantle;
	u16 link_kind_state;
	void (*destructor)(net_device *dev);
	void *midlayer_private;
	void *garp_port;
	void *mrp_port;
	device dev;
	const sysfs_attr_group *sysfs_groups[5];
	const rtnl_link_kind_ops *link_kind_ops;
	u32 gso_max_size;
	u16 gso_max_segs;
	u16 gso_min_segs;
	u8 tc_count;
	netdev_tc_range tc_queue_ranges[16];
	u8 priority_tc_map[16];
	phy_device *phy;
	void *busylock_class;
};

// The link-layer room a device's header needs, kept 16-byte aligned.
inline unsigned int ll_reserved_space(const net_device *dev)
{
	return ((dev->link_header_len + dev->extra_headroom) & ~15u) + 16;
}

constexpr unsigned int NETDEV_ALIGN = 32;
// The driver's private area, behind the record at the next 32-byte boundary.
inline void *netdev_priv(const net_device *dev)
{
	return reinterpret_cast<u8 *>(const_cast<net_device *>(dev)) + ((sizeof(net_device) + NETDEV_ALIGN - 1) & ~(NETDEV_ALIGN - 1));
}
inline net_device *to_net_dev(device *d) { return container_of(d, &net_device::dev); }
// Only the initial namespace exists.
inline net *dev_net(const net_device *) { return &init_net; }

inline bool netif_running(const net_device *dev) { return test_bit(dev_state_running, &dev->link_state); }
inline bool netif_device_present(const net_device *dev) { return test_bit(dev_state_present, &dev->link_state); }
inline bool netif_carrier_ok(const net_device *dev) { return !test_bit(dev_state_no_carrier, &dev->link_state); }
inline bool netif_dormant(const net_device *dev) { return test_bit(dev_state_dormant, &dev->link_state); }
inline bool netif_oper_up(const net_device *dev) { return dev->operstate == IF_OPER_UP || dev->operstate == IF_OPER_UNKNOWN; }
// Device references: one counter, changed with interrupts off.
inline void dev_hold(net_device *dev)
{
	unsigned long flags = arch_local_irq_save();
	++*dev->refcount;
	arch_local_irq_restore(flags);
}
inline void dev_put(net_device *dev)
{
	unsigned long flags = arch_local_irq_save();
	--*dev->refcount;
	arch_local_irq_restore(flags);
}

inline netdev_tx_queue *netdev_get_tx_queue(const net_device *dev, unsigned int index) { return &dev->tx_queues[index]; }
inline bool netif_xmit_stopped(const netdev_tx_queue *txq)
{
	return txq->queue_state & ((1UL << QUEUE_STATE_DRV_XOFF) | (1UL << QUEUE_STATE_STACK_XOFF));
}
inline bool netif_xmit_frozen_or_stopped(const netdev_tx_queue *txq) { return txq->queue_state & 7; }
inline void netif_tx_stop_queue(netdev_tx_queue *txq) { set_bit(QUEUE_STATE_DRV_XOFF, &txq->queue_state); }
inline void netif_tx_start_queue(netdev_tx_queue *txq) { clear_bit(QUEUE_STATE_DRV_XOFF, &txq->queue_state); }
inline bool netif_tx_queue_stopped(const netdev_tx_queue *txq) { return test_bit(QUEUE_STATE_DRV_XOFF, &txq->queue_state); }
void netif_tx_wake_queue(netdev_tx_queue *txq);
inline void netif_stop_queue(net_device *dev) { netif_tx_stop_queue(netdev_get_tx_queue(dev, 0)); }
inline void netif_start_queue(net_device *dev) { netif_tx_start_queue(netdev_get_tx_queue(dev, 0)); }
inline void netif_wake_queue(net_device *dev) { netif_tx_wake_queue(netdev_get_tx_queue(dev, 0)); }
inline bool netif_queue_stopped(const net_device *dev) { return netif_tx_queue_stopped(netdev_get_tx_queue(dev, 0)); }
void netif_wake_subqueue(net_device *dev, u16 queue_index);
void netif_tx_stop_all_queues(net_device *dev);
void netif_tx_wake_all_queues(net_device *dev);

// ---- Allocation, registry and events ------------------------------------------------------------

net_device *alloc_netdev_mqs(int sizeof_priv, const char *name, u8 name_assign_type,
			     void (*setup)(net_device *dev), unsigned int txqs, unsigned int rxqs);
inline net_device *alloc_netdev(int sizeof_priv, const char *name, u8 name_assign_type,
				void (*setup)(net_device *dev))
{
	return alloc_netdev_mqs(sizeof_priv, name, name_assign_type, setup, 1, 1);
}
void free_netdev(net_device *dev);
void netdev_release_memory(net_device *dev);
int init_dummy_netdev(net_device *dev);
void netdev_set_default_ethtool_ops(net_device *dev, const ethtool_ops *ops);
extern const ethtool_ops default_ethtool_ops;
int netif_get_num_default_rss_queues();
u64 passthru_features_check(skbuff *skb, net_device *dev, u64 features);

net_device *__dev_get_by_name(net *ns, const char *name);
net_device *dev_get_by_name_rcu(net *ns, const char *name);
net_device *dev_get_by_name(net *ns, const char *name);
net_device *__dev_get_by_index(net *ns, int ifindex);
net_device *dev_get_by_index_rcu(net *ns, int ifindex);
net_device *dev_get_by_index(net *ns, int ifindex);
net_device *dev_getbyhwaddr_rcu(net *ns, u16 type, const u8 *ha);
net_device *__dev_getfirstbyhwtype(net *ns, u16 type);
net_device *dev_getfirstbyhwtype(net *ns, u16 type);
net_device *__dev_get_by_flags(net *ns, unsigned short flags, unsigned short mask);
int netdev_copy_name_by_index(net *ns, char *name, int ifindex);
int dev_get_iflink(const net_device *dev);
int netdev_refcnt_read(const net_device *dev);
inline netdev_tx_queue *netdev_get_ingress_queue(const net_device *dev) { return dev->ingress_queue; }
const char *netdev_parent_driver_name(const net_device *dev);

bool dev_valid_name(const char *name);
int dev_alloc_name(net_device *dev, const char *name);
int netdev_name_validate(net_device *dev, const char *name);
// The next free interface index of the namespace, recorded as its last.
int dev_new_index(net *ns);
// Linking into and out of the namespace's list and hashes (registration
// and unregistration call these under RTNL).
void list_netdevice(net_device *dev);
void unlist_netdevice(net_device *dev);
// Renames bump this around the change of a name.
extern seqcount devnet_rename_seq;

struct netdev_notifier_info {
	net_device *dev;
};
struct netdev_notifier_change_info {
	netdev_notifier_info info;
	u32 flags_changed;
};
inline net_device *netdev_notifier_info_to_dev(const void *info)
{
	return static_cast<const netdev_notifier_info *>(info)->dev;
}
int register_netdevice_notifier(notifier_entry *nb);
int unregister_netdevice_notifier(notifier_entry *nb);
int call_netdevice_notifiers(unsigned long val, net_device *dev);
int call_netdevice_notifiers_info(unsigned long val, net_device *dev, netdev_notifier_info *info);
extern raw_notifier_chain netdev_chain;

rtnl_link_stats64 *dev_get_stats(net_device *dev, rtnl_link_stats64 *storage);
void netdev_stats_to_stats64(rtnl_link_stats64 *stats64, const net_device_stats *netdev_stats);

void netdev_printk(const char *level, const net_device *dev, const char *fmt, ...)
	__attribute__((format(printf, 3, 4)));
void netdev_emerg(const net_device *dev, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void netdev_alert(const net_device *dev, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void netdev_crit(const net_device *dev, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void netdev_err(const net_device *dev, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void netdev_warn(const net_device *dev, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void netdev_notice(const net_device *dev, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void netdev_info(const net_device *dev, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// The interface name as messages print it.
const char *netdev_name(const net_device *dev);

int netdev_boot_setup_check(net_device *dev);
unsigned long netdev_boot_map_base(const char *prefix, int unit);
// The "netdev=" and "ether=" handler.
int netdev_boot_setup(char *str);

void net_enable_timestamp();
void net_disable_timestamp();
extern atomic_t netstamp_users;
// Stamps a buffer with the time of day, for the sockets that asked for
// stamps: out of line, so that the paths that only test the count keep
// their registers.
[[gnu::cold, gnu::noinline]] void net_timestamp_now(skbuff *skb);

// The device core's start-up: the "net" class, the per-namespace set-up
// of the registry, the softnet state, the loopback device, the default
// device operations and the softirq handlers. -ENOMEM on a failure.
int netdev_core_init();
int netdev_net_init(net *ns);
extern bool netdev_boot_phase;
// Moves a renamed device to the name's hash bucket.
void netdev_rehash_name(net_device *dev);

// ---- Address lists ------------------------------------------------------------------------------

int dev_addr_init(net_device *dev);
void dev_addr_flush(net_device *dev);
int dev_addr_add(net_device *dev, const u8 *addr, u8 type);
int dev_addr_del(net_device *dev, const u8 *addr, u8 type);
void dev_uc_init(net_device *dev);
void dev_mc_init(net_device *dev);
void dev_uc_flush(net_device *dev);
void dev_mc_flush(net_device *dev);
int dev_uc_add(net_device *dev, const u8 *addr);
int dev_uc_del(net_device *dev, const u8 *addr);
int dev_uc_add_excl(net_device *dev, const u8 *addr);
int dev_mc_add(net_device *dev, const u8 *addr);
int dev_mc_del(net_device *dev, const u8 *addr);
int dev_mc_add_global(net_device *dev, const u8 *addr);
int dev_mc_del_global(net_device *dev, const u8 *addr);
int dev_mc_add_excl(net_device *dev, const u8 *addr);
// Mirroring one device's list into another's (address lengths must match).
int dev_uc_sync(net_device *to, net_device *from);
int dev_uc_sync_multiple(net_device *to, net_device *from);
void dev_uc_unsync(net_device *to, net_device *from);
int dev_mc_sync(net_device *to, net_device *from);
int dev_mc_sync_multiple(net_device *to, net_device *from);
void dev_mc_unsync(net_device *to, net_device *from);
int __hw_addr_sync(netdev_hw_addr_list *to, netdev_hw_addr_list *from, int addr_len);
void __hw_addr_unsync(netdev_hw_addr_list *to, netdev_hw_addr_list *from, int addr_len);
// Into a driver's hardware filter: sync adds an address, unsync removes it
// (non-zero: keep the entry for later).
int __hw_addr_sync_dev(netdev_hw_addr_list *list, net_device *dev, int (*sync)(net_device *, const u8 *),
		       int (*unsync)(net_device *, const u8 *));
void __hw_addr_unsync_dev(netdev_hw_addr_list *list, net_device *dev, int (*unsync)(net_device *, const u8 *));
inline bool netdev_uc_empty(const net_device *dev) { return dev->unicast_addrs.count == 0; }
inline bool netdev_mc_empty(const net_device *dev) { return dev->multicast_addrs.count == 0; }

// ---- State and configuration (RTNL) -------------------------------------------------------------

int dev_open(net_device *dev);
int dev_close(net_device *dev);
int dev_close_many(list_link *head, bool unlink);  // devices through close_link
unsigned int dev_get_flags(const net_device *dev);
int dev_change_flags(net_device *dev, unsigned int flags);
// The two steps of dev_change_flags: the change, then its announcements.
int netdev_change_flags_core(net_device *dev, unsigned int flags);
void netdev_notify_flag_changes(net_device *dev, unsigned int old_flags, unsigned int gchanges);
int dev_set_promiscuity(net_device *dev, int inc);
int dev_set_allmulti(net_device *dev, int inc);
// Reprograms the receive filter; the locked form runs with the
// address-list lock held.
void netdev_set_rx_mode(net_device *dev);
void netdev_set_rx_mode_locked(net_device *dev);
int dev_set_mtu(net_device *dev, int mtu);
struct sockaddr;
int dev_set_mac_address(net_device *dev, sockaddr *sa);
int netdev_rename(net_device *dev, const char *newname);
constexpr unsigned int IFALIASZ = 256;
int netdev_set_alias(net_device *dev, const char *alias, size_t len);
void dev_set_group(net_device *dev, int group);
int dev_change_carrier(net_device *dev, bool new_carrier);
int dev_get_phys_port_id(net_device *dev, netdev_phys_item_id *id);
int dev_get_phys_port_name(net_device *dev, char *name, size_t len);
int dev_change_net_namespace(net_device *dev, net *ns, const char *pattern);
void netdev_state_change(net_device *dev);
void netdev_features_change(net_device *dev);
void netdev_notify_peers(net_device *dev);
void netdev_bonding_info_change(net_device *dev, const void *info);  // 40 bytes
void netdev_update_features(net_device *dev);
void netdev_change_features(net_device *dev);
// -1 failed, 0 unchanged, 1 changed.
int netdev_update_features_core(net_device *dev);
void dev_disable_lro(net_device *dev);
u64 netdev_increment_features(u64 all, u64 one, u64 mask);
void netif_stacked_transfer_operstate(const net_device *rootdev, net_device *dev);
void netif_dormant_on(net_device *dev);
void netif_dormant_off(net_device *dev);

struct netdev_notifier_bonding_info {
	netdev_notifier_info info;
	u8 bonding[40];
};

// Stacking: upper and lower devices.
int netdev_upper_dev_link(net_device *dev, net_device *upper);
int netdev_master_upper_dev_link(net_device *dev, net_device *upper);
int netdev_master_upper_dev_link_private(net_device *dev, net_device *upper, void *private_data);
void netdev_upper_dev_unlink(net_device *dev, net_device *upper);
bool netdev_has_upper_dev(const net_device *dev, const net_device *upper);
net_device *netdev_master_upper_dev_get(net_device *dev);
net_device *netdev_master_upper_dev_get_rcu(net_device *dev);
// Iterators: *iter starts at the list head (&dev->upper_neighbours, ...);
// none at the end.
net_device *netdev_upper_get_next_dev_rcu(net_device *dev, list_link **iter);
net_device *netdev_all_upper_get_next_dev_rcu(net_device *dev, list_link **iter);
net_device *netdev_lower_get_next(net_device *dev, list_link **iter);
void *netdev_lower_get_next_private(net_device *dev, list_link **iter);
void *netdev_lower_get_next_private_rcu(net_device *dev, list_link **iter);
void *netdev_lower_get_first_private_rcu(net_device *dev);
void *netdev_adjacent_get_private(list_link *adj_list);
void *netdev_lower_dev_get_private(net_device *dev, net_device *lower_dev);
int dev_get_nest_level(net_device *dev, bool (*type_check)(net_device *dev));
void netdev_update_local_addr_mask(net_device *dev);

// ---- Registration -------------------------------------------------------------------------------

int register_netdevice(net_device *dev);
int register_netdev(net_device *dev);
void unregister_netdevice_queue(net_device *dev, list_link *head);
inline void unregister_netdevice(net_device *dev) { unregister_netdevice_queue(dev, nullptr); }
void unregister_netdevice_many(list_link *head);  // devices through unregister_link
void unregister_netdev(net_device *dev);
// Finishes the queued unregistrations (at every release of RTNL).
void netdev_run_todo();
void netdev_flush_backlog(net_device *dev);

// ---- Link watch ---------------------------------------------------------------------------------

void linkwatch_fire_event(net_device *dev);
void linkwatch_process_pending_now();
void linkwatch_drop_pending_event(net_device *dev);
void linkwatch_apply_initial_state(net_device *dev);

// ---- The "net" class ----------------------------------------------------------------------------

int netdev_sysfs_class_init();
int netdev_sysfs_add(net_device *dev);
void netdev_sysfs_remove(net_device *dev);
// A class-level file of "net" in a namespace's view.
struct class_attr;
int netdev_class_create_file_ns(const class_attr *attr, const void *ns);
void netdev_class_remove_file_ns(const class_attr *attr, const void *ns);

// ---- Transmit -----------------------------------------------------------------------------------

int dev_queue_xmit_sk(sock *sk, skbuff *skb);
inline int dev_queue_xmit(skbuff *skb) { return dev_queue_xmit_sk(nullptr, skb); }
int dev_queue_xmit_accel(skbuff *skb, void *accel_priv);
// The same with bottom halves disabled by the caller, one level that this
// call releases before it returns.
int dev_queue_xmit_bh_off(skbuff *skb, void *accel_priv);
// The same, written out in the caller: for a caller on every packet whose
// own frame is all the transmission needs (the IPv4 output's cached-header
// step), so that the packet's hand-over costs no second frame.
int dev_queue_xmit_bh_off_inline(skbuff *skb, void *accel_priv);
skbuff *netdev_validate_xmit(skbuff *skb, net_device *dev);
skbuff *netdev_validate_xmit_list(skbuff *skb, net_device *dev);
u64 netif_skb_features(skbuff *skb);
// A buffer the device cannot take as it is laid out (fragments, a list).
bool skb_needs_linearize(const skbuff *skb, u64 features);
skbuff *__skb_gso_segment(skbuff *skb, u64 features, bool tx_path);
skbuff *skb_mac_gso_segment(skbuff *skb, u64 features);
be16 skb_find_l3_protocol_past_vlans(skbuff *skb, int *depth);
skbuff *netdev_hard_start_xmit(skbuff *first, net_device *dev, netdev_tx_queue *txq, int *ret);
void __netif_schedule(qdisc *q);
void netif_schedule_queue(netdev_tx_queue *txq);
// Byte-queue limits, from a driver: bytes handed to the hardware stop the
// queue (for the stack) once the limit is reached; completed bytes may
// restart it. Transmit path and completion only, on one queue each.
inline void netdev_tx_sent_queue(netdev_tx_queue *txq, unsigned int bytes)
{
	dql_add_queued(&txq->dql, bytes);
	if (dql_avail(&txq->dql) < 0)
		set_bit(QUEUE_STATE_STACK_XOFF, &txq->queue_state);
}
inline void netdev_tx_completed_queue(netdev_tx_queue *txq, unsigned int bytes)
{
	if (!bytes)
		return;
	dql_completed(&txq->dql, bytes);
	if (dql_avail(&txq->dql) >= 0 && test_and_clear_bit(QUEUE_STATE_STACK_XOFF, &txq->queue_state))
		netif_schedule_queue(txq);
}
inline void netdev_tx_reset_queue(netdev_tx_queue *txq)
{
	clear_bit(QUEUE_STATE_STACK_XOFF, &txq->queue_state);
	dql_reset(&txq->dql);
}
void netif_device_detach(net_device *dev);
void netif_device_attach(net_device *dev);
constexpr int SKB_REASON_CONSUMED = 0;
constexpr int SKB_REASON_DROPPED = 1;
void __dev_kfree_skb_irq(skbuff *skb, int reason);
void __dev_kfree_skb_any(skbuff *skb, int reason);
inline void dev_kfree_skb_irq(skbuff *skb) { __dev_kfree_skb_irq(skb, SKB_REASON_DROPPED); }
inline void dev_consume_skb_irq(skbuff *skb) { __dev_kfree_skb_irq(skb, SKB_REASON_CONSUMED); }
inline void dev_kfree_skb_any(skbuff *skb) { __dev_kfree_skb_any(skb, SKB_REASON_DROPPED); }
inline void dev_consume_skb_any(skbuff *skb) { __dev_kfree_skb_any(skb, SKB_REASON_CONSUMED); }
int dev_loopback_xmit(sock *sk, skbuff *skb);
int netif_set_real_num_tx_queues(net_device *dev, unsigned int txq);
int netif_set_real_num_rx_queues(net_device *dev, unsigned int rxq);
void net_tx_softirq();
// Nested direct transmissions on this processor.
extern int xmit_recursion;
constexpr int XMIT_RECURSION_LIMIT = 10;

// ---- Receive ------------------------------------------------------------------------------------

void dev_add_pack(packet_type_handler *pt);
void __dev_remove_pack(packet_type_handler *pt);
void dev_remove_pack(packet_type_handler *pt);
void dev_add_offload(ethertype_offload *po);
void dev_remove_offload(ethertype_offload *po);
void synchronize_net();
int netdev_rx_handler_register(net_device *dev, rx_handler_func rx_handler, void *rx_handler_data);
void netdev_rx_handler_unregister(net_device *dev);
int netif_rx(skbuff *skb);
int netif_rx_ni(skbuff *skb);
int netif_receive_skb_sk(sock *sk, skbuff *skb);
inline int netif_receive_skb(skbuff *skb) { return netif_receive_skb_sk(nullptr, skb); }
// Delivery without the time stamp step (GRO and the backlog use it).
int netif_receive_internal(skbuff *skb);
bool is_skb_forwardable(const net_device *dev, const skbuff *skb);
int __dev_forward_skb(net_device *dev, skbuff *skb);
int dev_forward_skb(net_device *dev, skbuff *skb);
void net_rx_softirq();
extern list_link ptype_all;
extern list_link offload_base;

// The net.core settings of the receive path.
extern int dev_weight;
extern int netdev_budget;
extern int netdev_max_backlog;
extern int netdev_tstamp_prequeue;

constexpr int NAPI_POLL_WEIGHT = 64;
void netif_napi_add(net_device *dev, napi_context *napi, int (*poll)(napi_context *, int), int weight);
void netif_napi_del(napi_context *napi);
void napi_disable(napi_context *napi);
inline void napi_enable(napi_context *napi)
{
	__asm__ volatile("" ::: "memory");
	clear_bit(napi_state_scheduled, &napi->napi_state);
}
// True when the context was not yet scheduled and may be: it is now ours.
inline bool napi_schedule_prep(napi_context *napi)
{
	return !test_bit(napi_state_disable_pending, &napi->napi_state) &&
	       !test_and_set_bit(napi_state_scheduled, &napi->napi_state);
}
void __napi_schedule(napi_context *napi);
void __napi_schedule_irqoff(napi_context *napi);
inline void napi_schedule(napi_context *napi)
{
	if (napi_schedule_prep(napi))
		__napi_schedule(napi);
}
// napi_schedule_prep with interrupts off: nothing else on the one
// processor can run between the load of the state and the store, and an
// interrupted load-linked update elsewhere fails its store-conditional at
// the return and retries on the new word, so the state is read once and
// the scheduled bit set with a plain store rather than an atomic loop.
inline bool napi_schedule_prep_irqoff(napi_context *napi)
{
	unsigned long state = napi->napi_state;
	if (state & ((1UL << napi_state_disable_pending) | (1UL << napi_state_scheduled)))
		return false;
	napi->napi_state = state | (1UL << napi_state_scheduled);
	return true;
}
// The same from a hard interrupt handler, which runs with interrupts off.
inline void napi_schedule_irqoff(napi_context *napi)
{
	if (napi_schedule_prep_irqoff(napi))
		__napi_schedule_irqoff(napi);
}
void __napi_complete(napi_context *napi);
void napi_complete_done(napi_context *napi, int work_done);
inline void napi_complete(napi_context *napi) { napi_complete_done(napi, 0); }
void napi_hash_add(napi_context *napi);
void napi_hash_del(napi_context *napi);
napi_context *napi_by_id(unsigned int napi_id);

// ---- Receive offload ----------------------------------------------------------------------------

enum gro_result : int {
	gro_merged = 0,
	gro_merged_free = 1,
	gro_held = 2,
	gro_normal = 3,
	gro_drop = 4,
};
constexpr unsigned int MAX_GRO_SKBS = 8;

struct gro_control_block {
	void *frag0;
	u32 frag0_len;
	s32 data_offset;
	u16 flush;
	u16 flush_id;
	u16 count;
	u16 remcsum_start;
	u32 age;
	u16 proto;
	u8 same_flow : 1, udp_mark : 1, csum_valid : 1, csum_count : 3, free : 2;
	u8 is_ipv6 : 1, : 7;
	u32 csum;
	skbuff *last;
};
static_assert(sizeof(gro_control_block) <= 48);
inline gro_control_block *NAPI_GRO_CB(skbuff *skb) { return reinterpret_cast<gro_control_block *>(skb->control_block); }
constexpr u8 NAPI_GRO_FREE = 1;
constexpr u8 NAPI_GRO_FREE_STOLEN_HEAD = 2;

gro_result napi_gro_receive(napi_context *napi, skbuff *skb);
skbuff *napi_get_frags(napi_context *napi);
gro_result napi_gro_frags(napi_context *napi);
void napi_gro_flush(napi_context *napi, bool flush_old);
ethertype_offload *gro_find_receive_by_type(be16 type);
ethertype_offload *gro_find_complete_by_type(be16 type);
u16 __skb_gro_checksum_complete(skbuff *skb);

// Where receive-offload handlers read the headers from.
inline unsigned int skb_gro_offset(const skbuff *skb) { return static_cast<unsigned int>(NAPI_GRO_CB(const_cast<skbuff *>(skb))->data_offset); }
inline unsigned int skb_gro_len(const skbuff *skb) { return skb->len - skb_gro_offset(skb); }
inline void skb_gro_pull(skbuff *skb, unsigned int len) { NAPI_GRO_CB(skb)->data_offset += static_cast<s32>(len); }
inline void *skb_gro_header_fast(skbuff *skb, unsigned int offset)
{
	return static_cast<u8 *>(NAPI_GRO_CB(skb)->frag0) + offset;
}
inline bool skb_gro_header_hard(skbuff *skb, unsigned int hlen) { return NAPI_GRO_CB(skb)->frag0_len < hlen; }
// The header bytes up to hlen read by pulling them linear, or none.
void *skb_gro_header_slow(skbuff *skb, unsigned int hlen, unsigned int offset);
// The data of a held packet at the current parse position.
inline void *skb_gro_network_header(skbuff *skb)
{
	gro_control_block *cb = NAPI_GRO_CB(skb);
	return (cb->frag0 ? static_cast<u8 *>(cb->frag0) : skb->data) + skb_network_offset(skb);
}

// ---- Hooks of other layers ----------------------------------------------------------------------

// The VLAN receive hook (net/8021q), softirq context under RCU: true when
// the VLAN device of the buffer's out-of-band tag took it for another
// round (*skbp the buffer to go on with, a clone of a shared one); false
// leaves it here (dropped when *skbp is null).
bool vlan_receive_hook(skbuff **skbp);

}  // namespace quarn
