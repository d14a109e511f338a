// IGMP and multicast group membership: the groups a device has joined
// with the source filter all its sockets' memberships make (ipv4_mc_group,
// ipv4_mc_source), the IGMP versions 1 to 3 on the wire, and the
// memberships of sockets (ipv4_mc_membership) with their source lists.
//
// The group lists change under RTNL; receive, route lookups and /proc
// read them under RCU. A group's filter and timer state changes under its
// lock with bottom halves off.
#pragma once

#include "atomic.h"
#include "net/csum.h"
#include "rcupdate.h"
#include "spinlock.h"
#include "timer.h"
#include "types.h"
#include "uaccess.h"

namespace quarn {

struct in_device;
struct net;
struct net_device;
struct sock;
struct skbuff;

// ---- Wire ------------------------------------------------------------------------------------------

constexpr u8 IGMP_HOST_MEMBERSHIP_QUERY = 0x11;
constexpr u8 IGMP_HOST_MEMBERSHIP_REPORT = 0x12;
constexpr u8 IGMPV2_HOST_MEMBERSHIP_REPORT = 0x16;
constexpr u8 IGMP_HOST_LEAVE_MESSAGE = 0x17;
constexpr u8 IGMPV3_HOST_MEMBERSHIP_REPORT = 0x22;

// Group record types of a version 3 report.
constexpr int IGMPV3_MODE_IS_INCLUDE = 1;
constexpr int IGMPV3_MODE_IS_EXCLUDE = 2;
constexpr int IGMPV3_CHANGE_TO_INCLUDE = 3;
constexpr int IGMPV3_CHANGE_TO_EXCLUDE = 4;
constexpr int IGMPV3_ALLOW_NEW_SOURCES = 5;
constexpr int IGMPV3_BLOCK_OLD_SOURCES = 6;

// Filter modes (the socket filter API's numbering).
constexpr int MCAST_EXCLUDE = 0;
constexpr int MCAST_INCLUDE = 1;

struct igmp_header {
	u8 type;
	u8 code;
	u16 csum;
	be32 group;
};
static_assert(sizeof(igmp_header) == 8);

struct igmpv3_query {
	u8 type;
	u8 code;
	u16 csum;
	be32 group;
	u8 qrv_suppress;  // low 3 bits robustness, bit 3 suppress
	u8 qqic;
	be16 nsrcs;
	be32 srcs[];
};
static_assert(sizeof(igmpv3_query) == 12);

struct igmpv3_report {
	u8 type;
	u8 reserved1;
	u16 csum;
	be16 reserved2;
	be16 ngrec;
};
static_assert(sizeof(igmpv3_report) == 8);

struct igmpv3_grec {
	u8 type;
	u8 auxwords;
	be16 nsrcs;
	be32 mca;
};
static_assert(sizeof(igmpv3_grec) == 8);

// Group addresses in network order.
inline constexpr be32 igmp_addr(u8 a, u8 b, u8 c, u8 d)
{
	return static_cast<be32>(d) << 24 | static_cast<be32>(c) << 16 | static_cast<be32>(b) << 8 | a;
}
constexpr be32 IGMP_ALL_HOSTS = igmp_addr(224, 0, 0, 1);
constexpr be32 IGMP_ALL_ROUTER = igmp_addr(224, 0, 0, 2);
constexpr be32 IGMPV3_ALL_MCR = igmp_addr(224, 0, 0, 22);

inline bool ipv4_is_multicast(be32 addr) { return (net_to_host32(addr) & 0xF0000000u) == 0xE0000000u; }

// ---- Pure rules ----------------------------------------------------------------------------------------

constexpr unsigned long IGMP_V1_ROUTER_PRESENT_TIMEOUT = 400 * 250;  // ticks
constexpr unsigned long IGMP_QUERY_RESPONSE_INTERVAL = 10 * 250;

// The maximum response code of a version 3 query in tenths of a second:
// below 128 the value itself, else a 4-bit mantissa with a 3-bit exponent.
inline constexpr u32 igmpv3_max_resp_tenths(u8 code)
{
	return code < 128 ? code : ((code & 0x0Fu) | 0x10u) << (((code >> 4) & 7) + 3);
}
// The same in ticks (250 Hz), at least 1.
inline constexpr unsigned long igmpv3_max_delay_ticks(u8 code)
{
	unsigned long ticks = igmpv3_max_resp_tenths(code) * 25ul;
	return ticks ? ticks : 1;
}

// The compatibility mode (1, 2 or 3) from the "all" and device values of
// force_igmp_version and the querier deadlines (0: never seen).
inline constexpr int igmp_compat_mode(int force_all, int force_dev, unsigned long v1_seen, unsigned long v2_seen,
				      unsigned long now)
{
	if (force_all == 1 || force_dev == 1 || (v1_seen && static_cast<long>(v1_seen - now) > 0))
		return 1;
	if (force_all == 2 || force_dev == 2 || (v2_seen && static_cast<long>(v2_seen - now) > 0))
		return 2;
	return 3;
}

// When a timer of maximum delay max_delay (at least 1) started at now
// with the random number r expires.
inline constexpr unsigned long igmp_timer_expiry(unsigned long now, u32 r, unsigned long max_delay)
{
	return now + r % max_delay + 2;
}

constexpr unsigned int IGMP_HASH_BITS = 9;
constexpr unsigned int IGMP_HASH_SIZE = 1u << IGMP_HASH_BITS;
constexpr unsigned int IGMP_HASH_MIN_GROUPS = 4;
// The bucket of a group: the golden-ratio multiplicative hash, top 9 bits.
inline constexpr unsigned int igmp_hash_bucket(be32 group)
{
	return static_cast<unsigned int>((static_cast<u32>(group) * 0x9E370001u) >> (32 - IGMP_HASH_BITS));
}

// ---- Device groups -----------------------------------------------------------------------------------

struct ipv4_mc_source {
	ipv4_mc_source *next;
	be32 addr;
	u32 count[2];  // by mode: [0] exclude, [1] include
	u8 query_marked;
	u8 old_in;
	u8 retransmit;
};

struct ipv4_mc_group {
	in_device *idev;  // counted
	be32 group;
	u32 mode;
	ipv4_mc_source *sources;
	ipv4_mc_source *departed;
	u32 filter_users[2];
	ipv4_mc_group *next;  // RCU
	ipv4_mc_group *hash_next;
	wheel_timer timer;
	s32 users;
	atomic_t refcnt;
	spinlock_t lock;
	u8 timer_running;
	u8 reporter;
	u8 unsolicited;
	u8 loaded;
	u8 query_marked;
	u8 change_count;
	rcu_head rcu;
};

void ip_mc_inc_group(in_device *idev, be32 group);
void ip_mc_dec_group(in_device *idev, be32 group);
int ip_mc_sources_add(in_device *idev, be32 group, int mode, int count, const be32 *sources, int delta);
int ip_mc_sources_del(in_device *idev, be32 group, int mode, int count, const be32 *sources, int delta);
void ip_mc_group_put(ipv4_mc_group *im);
void ip_mc_group_clear_sources(ipv4_mc_group *im);
void ip_mc_device_init(in_device *idev);
void ip_mc_device_up(in_device *idev);
void ip_mc_device_down(in_device *idev);
void ip_mc_device_destroy(in_device *idev);
void ip_mc_device_unmap(in_device *idev);
void ip_mc_device_remap(in_device *idev);
// Under RCU: whether the device wants a packet of that protocol from
// source to group.
bool ip_mc_group_accepts(in_device *idev, be32 group, be32 source, u8 protocol);
// The device's compatibility mode (1, 2 or 3) now.
int igmp_version(const in_device *idev);

// ---- Messages and timers ---------------------------------------------------------------------------

int igmp_receive(skbuff *skb);
int igmp_send_message(in_device *idev, ipv4_mc_group *im, int type);
void igmp_group_timer_start(ipv4_mc_group *im, unsigned long max_delay);
void igmp_group_timer_stop(ipv4_mc_group *im);
void igmp_change_event(in_device *idev);
void igmp_change_timer_start(in_device *idev, unsigned long max_delay);
unsigned long igmp_unsolicited_interval(const in_device *idev);
int igmp_device_event(unsigned long event, net_device *dev);
void igmp_init();
int igmp_net_setup(net *ns);

// ---- Socket memberships --------------------------------------------------------------------------

// The group request of the membership options (ip_mreqn on the wire).
struct ip_mreqn {
	be32 imr_multiaddr;
	be32 imr_address;
	s32 imr_ifindex;
};
using ipv4_mc_request = ip_mreqn;
struct ip_mreq_source {
	be32 imr_multiaddr;
	be32 imr_interface;
	be32 imr_sourceaddr;
};
// The address-based filter; its size for N sources is 16 + 4 N.
struct ip_msfilter {
	be32 imsf_multiaddr;
	be32 imsf_interface;
	u32 imsf_fmode;
	u32 imsf_numsrc;
	be32 imsf_slist[1];
};
constexpr unsigned int IP_MSFILTER_SIZE(unsigned int n) { return 16 + 4 * n; }
constexpr unsigned int GROUP_FILTER_HEADER = 140;
constexpr unsigned int SOCKADDR_STORAGE_SIZE = 128;

struct ipv4_mc_source_list {
	u32 capacity;
	u32 count;
	rcu_head rcu;
	be32 addr[];
};

struct ipv4_mc_membership {
	ipv4_mc_membership *next;  // RCU
	ipv4_mc_request multi;
	u32 sfmode;
	ipv4_mc_source_list *sflist;  // RCU; none when empty
	rcu_head rcu;
};

int ip_mc_join_group(sock *sk, ip_mreqn *imr);
int ip_mc_leave_group(sock *sk, ip_mreqn *imr);
int ip_mc_source_change(int add, int omode, sock *sk, ip_mreq_source *mreqs, int ifindex);
int ip_mc_set_filter(sock *sk, ip_msfilter *msf, int ifindex);
int ip_mc_get_filter(sock *sk, ip_msfilter *msf, user_ptr<void> optval, user_ptr<int> optlen);
// gsf: the protocol-independent filter's 140-byte header.
int ip_mc_get_group_filter(sock *sk, void *gsf, user_ptr<void> optval, user_ptr<int> optlen);
// Under RCU: whether the socket takes a datagram to loc_addr from rmt_addr
// received on device dif.
bool ip_mc_socket_accepts(sock *sk, be32 loc_addr, be32 rmt_addr, int dif);
void ip_mc_socket_drop_all(sock *sk);
in_device *ip_mc_resolve_device(net *ns, ip_mreqn *imr);

}  // namespace quarn
