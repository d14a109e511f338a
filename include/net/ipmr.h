// Multicast routing: the tables a routing daemon fills through a raw IGMP
// socket, their virtual interfaces (vifs) and forwarding cache, the
// forwarding of multicast packets by them, the messages to the daemon,
// its socket options and ioctls, the multicast-route messages and the
// /proc files ip_mr_vif and ip_mr_cache.
#pragma once

#include "atomic.h"
#include "list.h"
#include "rcupdate.h"
#include "skbuff.h"
#include "timer.h"
#include "types.h"
#include "uaccess.h"

namespace quarn {

struct net;
struct net_device;
struct notifier_entry;
struct sock;
struct ipv4_flow_key;

constexpr int MAXVIFS = 32;
constexpr unsigned int MFC_LINES = 64;
constexpr u32 RT_TABLE_DEFAULT = 253;
constexpr int MFC_UNRES_MAX = 10;	  // unresolved entries per table
constexpr unsigned int MFC_UNRES_PACKETS = 4;  // packets per unresolved entry
constexpr unsigned long MFC_ASSERT_THRESH = 3 * 250;  // ticks between wrong-vif messages

// Vif flags.
constexpr u16 VIFF_TUNNEL = 0x0001;
constexpr u16 VIFF_USE_IFINDEX = 0x0008;
constexpr u16 VIFF_STATIC = 0x8000;
// Entry flags.
constexpr u32 MFC_STATIC = 0x1;
// Daemon message types.
constexpr int IGMPMSG_NOCACHE = 1;
constexpr int IGMPMSG_WRONGVIF = 2;

// The socket options (level IPPROTO_IP).
enum : int {
	MRT_INIT = 200,
	MRT_DONE = 201,
	MRT_ADD_VIF = 202,
	MRT_DEL_VIF = 203,
	MRT_ADD_MFC = 204,
	MRT_DEL_MFC = 205,
	MRT_VERSION = 206,
	MRT_ASSERT = 207,
	MRT_PIM = 208,
	mrt_opt_table = 209,
	mrt_opt_add_mfc_proxy = 210,
	mrt_opt_del_mfc_proxy = 211,
};

// The daemon's vif control (16 bytes).
struct ipmr_vif_ctl {
	u16 vifc_vifi;
	u8 vifc_flags;
	u8 vifc_threshold;
	u32 vifc_rate_limit;
	union {
		be32 vifc_lcl_addr;
		s32 vifc_lcl_ifindex;
	};
	be32 vifc_rmt_addr;
};
static_assert(sizeof(ipmr_vif_ctl) == 16);

// The daemon's cache control (60 bytes).
struct ipmr_mfc_ctl {
	be32 mfcc_origin;
	be32 mfcc_mcastgrp;
	u16 mfcc_parent;
	u8 mfcc_ttls[MAXVIFS];
	u32 mfcc_pkt_cnt;
	u32 mfcc_byte_cnt;
	u32 mfcc_wrong_if;
	s32 mfcc_expire;
};
static_assert(sizeof(ipmr_mfc_ctl) == 60);

// The counter requests of the ioctls (20 bytes each).
struct ipmr_vif_req {
	u16 vifi;
	u32 icount, ocount, ibytes, obytes;
};
static_assert(sizeof(ipmr_vif_req) == 20);
struct ipmr_sg_req {
	be32 src, grp;
	u32 pktcnt, bytecnt, wrong_if;
};
static_assert(sizeof(ipmr_sg_req) == 20);
constexpr int SIOCGETVIFCNT = 0x89E0;
constexpr int SIOCGETSGCNT = 0x89E1;

struct ipmr_vif {
	net_device *dev;  // a counted reference; none: the slot is free
	u32 bytes_in, bytes_out;
	u32 pkt_in, pkt_out;
	u16 flags;
	be32 local, remote;
	int link;
};

struct ipmr_mfc_entry {
	list_link list;
	be32 group;
	be32 origin;
	u16 parent;  // 0xFFFF while unresolved
	u32 flags;
	union {
		struct {
			unsigned long expires;
			skbuff_queue_head pending;
		} unres;
		struct {
			unsigned long last_assert;
			u16 minvif, maxvif;
			u32 bytes, pkt, wrong_if;
			u8 ttls[MAXVIFS];
		} res;
	};
	rcu_head rcu;
};

struct ipmr_table {
	list_link list;
	u32 id;
	sock *mroute_sk;  // the daemon's socket (RCU)
	wheel_timer unres_timer;
	list_link unres_queue;
	list_link mfc_cache[MFC_LINES];
	ipmr_vif vif_table[MAXVIFS];
	int maxvif;
	atomic_t cache_resolve_queue_len;
	bool mroute_do_assert;
	net *ns;
};

unsigned int ipmr_hash(be32 group, be32 origin);
ipmr_table *ipmr_table_lookup(net *ns, u32 id);
ipmr_table *ipmr_table_create(net *ns, u32 id);
int ipmr_vif_add(net *ns, ipmr_table *mrt, const ipmr_vif_ctl *vifc, bool from_daemon);
int ipmr_vif_del(ipmr_table *mrt, int vifi, bool notify, list_link *batch);
int ipmr_mfc_add_entry(net *ns, ipmr_table *mrt, const ipmr_mfc_ctl *mfc, bool from_daemon, int parent);
int ipmr_mfc_del_entry(ipmr_table *mrt, const ipmr_mfc_ctl *mfc, int parent);
ipmr_mfc_entry *ipmr_mfc_lookup(ipmr_table *mrt, be32 origin, be32 group);
ipmr_mfc_entry *ipmr_mfc_lookup_group(ipmr_table *mrt, be32 group, int vifi);
ipmr_mfc_entry *ipmr_mfc_lookup_wildcard(ipmr_table *mrt, int vifi);
int ipmr_vif_index_of(ipmr_table *mrt, const net_device *dev);
void ipmr_mfc_set_ttls(ipmr_table *mrt, ipmr_mfc_entry *c, const u8 *ttls);
void ipmr_flush_vifs_and_cache(ipmr_table *mrt, bool all);
int ipmr_device_notify(notifier_entry *nb, unsigned long event, void *ptr);

// Forwarding and the daemon's messages.
int ipmr_receive(skbuff *skb);
int ipmr_mfc_forward(net *ns, ipmr_table *mrt, skbuff *skb, ipmr_mfc_entry *c, bool local);
void ipmr_vif_transmit(net *ns, ipmr_table *mrt, skbuff *skb, ipmr_mfc_entry *c, int vifi);
int ipmr_unres_queue_packet(ipmr_table *mrt, int vifi, skbuff *skb);
int ipmr_daemon_report(ipmr_table *mrt, skbuff *pkt, int vifi, int assert_type);
void ipmr_unres_expire(ipmr_table *mrt);
void ipmr_unres_expire_timer(unsigned long arg);
void ipmr_unres_destroy(ipmr_table *mrt, ipmr_mfc_entry *c);
void ipmr_mfc_resolve(net *ns, ipmr_table *mrt, ipmr_mfc_entry *uc, ipmr_mfc_entry *c);

// Control, route messages and start-up.
int ipmr_socket_setopt(sock *sk, int optname, user_ptr<const void> optval, unsigned int optlen);
int ipmr_socket_getopt(sock *sk, int optname, user_ptr<void> optval, user_ptr<int> optlen);
int ipmr_socket_ioctl(sock *sk, int cmd, unsigned long arg);
void ipmr_mfc_notify(ipmr_table *mrt, ipmr_mfc_entry *c, int cmd);
int ipmr_fib_lookup(net *ns, ipv4_flow_key *fl4, ipmr_table **mrt);
// The multicast part of a route query's answer: 1 added, 0 queued until
// the daemon resolves the (source, group), or a negative error.
struct route_msg_header;
int ipmr_route_query(net *ns, skbuff *skb, be32 saddr, be32 daddr, route_msg_header *rtm, bool nowait, u32 portid);
// A queued route query answered (resolved) or refused with an error.
void ipmr_route_query_complete(ipmr_table *mrt, skbuff *skb, ipmr_mfc_entry *c);
void ipmr_route_query_fail(ipmr_table *mrt, skbuff *skb, int err);
int ipmr_net_setup(net *ns);
int ipmr_init();
void ipmr_cache_init();

}  // namespace quarn
