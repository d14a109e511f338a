// The inet socket: the record every IPv4 transport socket (TCP, UDP,
// UDP-Lite, raw, ping) begins with, the switch through which socket()
// finds a transport by type and protocol, the family's socket operations,
// the IPv4 statistics counter sets, the IP-level socket options with their
// control messages and error queue, and connected datagram sockets.
#pragma once

#include "net/ip.h"
#include "net/ip_fib.h"
#include "net/sock.h"
#include "net/socket.h"
#include "types.h"

namespace quarn {

struct ipv4_mc_membership;
struct net_device;
struct ip_options;

// The IPv4 socket address as user space passes it.
struct sockaddr_in {
	u16 sin_family;
	be16 sin_port;
	be32 sin_addr;
	u8 sin_zero[8];
};
static_assert(sizeof(sockaddr_in) == 16);

constexpr be32 INADDR_ANY = 0;
constexpr be32 INADDR_BROADCAST = 0xffffffff;

// Transport protocol numbers.
constexpr int IPPROTO_IP = 0;
constexpr int IPPROTO_ICMP = 1;
constexpr int IPPROTO_IGMP = 2;
constexpr int IPPROTO_TCP = 6;
constexpr int IPPROTO_UDP = 17;
constexpr int IPPROTO_UDPLITE = 136;
constexpr int IPPROTO_RAW = 255;
constexpr int SOL_IP = 0;

// IP-level socket options (level 0).
enum : int {
	IP_TOS = 1,
	IP_TTL = 2,
	IP_HDRINCL = 3,
	IP_OPTIONS = 4,
	ip_opt_router_alert = 5,
	IP_RECVOPTS = 6,
	IP_RETOPTS = 7,
	ip_opt_pktinfo = 8,
	ip_opt_pktoptions = 9,
	ip_opt_mtu_discover = 10,
	ip_opt_recverr = 11,
	ip_opt_recvttl = 12,
	ip_opt_recvtos = 13,
	ip_opt_mtu = 14,
	ip_opt_freebind = 15,
	ip_opt_ipsec_policy = 16,
	ip_opt_xfrm_policy = 17,
	ip_opt_passsec = 18,
	ip_opt_transparent = 19,
	ip_opt_recvorigdstaddr = 20,
	ip_opt_origdstaddr = 20,
	ip_opt_minttl = 21,
	ip_opt_nodefrag = 22,
	ip_opt_checksum = 23,
	IP_MULTICAST_IF = 32,
	IP_MULTICAST_TTL = 33,
	IP_MULTICAST_LOOP = 34,
	IP_ADD_MEMBERSHIP = 35,
	IP_DROP_MEMBERSHIP = 36,
	IP_UNBLOCK_SOURCE = 37,
	IP_BLOCK_SOURCE = 38,
	IP_ADD_SOURCE_MEMBERSHIP = 39,
	IP_DROP_SOURCE_MEMBERSHIP = 40,
	IP_MSFILTER = 41,
	MCAST_JOIN_GROUP = 42,
	MCAST_BLOCK_SOURCE = 43,
	MCAST_UNBLOCK_SOURCE = 44,
	MCAST_LEAVE_GROUP = 45,
	MCAST_JOIN_SOURCE_GROUP = 46,
	MCAST_LEAVE_SOURCE_GROUP = 47,
	MCAST_MSFILTER = 48,
	ip_opt_multicast_all = 49,
	ip_opt_unicast_if = 50,
	MRT_BASE = 200,
	MRT_MAX = 211,
};

// Path-MTU discovery modes (pmtu_mode).
enum : u8 {
	ip_pmtu_mode_dont = 0,
	ip_pmtu_mode_want = 1,
	ip_pmtu_mode_do = 2,
	ip_pmtu_mode_probe = 3,
	ip_pmtu_mode_interface = 4,
	ip_pmtu_mode_omit = 5,
};

// Bits of recv_cmsg_mask: the control messages delivered with data.
enum : u16 {
	IP_CMSG_PKTINFO = 1 << 0,
	IP_CMSG_TTL = 1 << 1,
	IP_CMSG_TOS = 1 << 2,
	IP_CMSG_RECVOPTS = 1 << 3,
	IP_CMSG_RETOPTS = 1 << 4,
	IP_CMSG_PASSSEC = 1 << 5,
	IP_CMSG_ORIGDSTADDR = 1 << 6,
	IP_CMSG_CHECKSUM = 1 << 7,
};

// The inet socket; the sock's common head carries the addresses and
// ports (dest_addr/dest_port are the peer's, bound_addr/local_port ours).
struct inet_sock {
	sock sk;
	be32 send_source_addr;  // 0 lets the route choose
	s16 unicast_ttl;	// -1: the route's default
	u16 recv_cmsg_mask;
	be16 source_port;  // local_port as written into headers
	u16 ip_id_next;
	ip_options_rcu *ip_opts;  // freed after a grace period
	s32 rx_route_ifindex;
	u8 tos;
	u8 min_ttl;
	u8 mc_ttl;
	u8 pmtu_mode;
	u8 recv_errors : 1, is_conn_sock : 1, free_bind : 1, header_included : 1, mc_loop : 1, transparent : 1,
		mc_all : 1, no_defrag : 1;
	u8 rcv_tos;
	u8 convert_csum;
	s32 unicast_ifindex;
	s32 mc_ifindex;
	be32 mc_source_addr;
	ipv4_mc_membership *mc_memberships;
	ipv4_cork cork;
	ipv4_flow_key cork_flow;
};

inline inet_sock *inet_sk(const sock *sk) { return reinterpret_cast<inet_sock *>(const_cast<sock *>(sk)); }

// Origins of queued errors (the error-queue record is the socket
// buffers' sock_exterr_skb).
constexpr u8 SO_EE_ORIGIN_NONE = 0;
constexpr u8 SO_EE_ORIGIN_LOCAL = 1;
constexpr u8 SO_EE_ORIGIN_ICMP = 2;

// The packet information an IP_PKTINFO reader gets, and its stash in a
// queued buffer's control block.
struct in_pktinfo {
	s32 ipi_ifindex;
	be32 ipi_spec_dst;
	be32 ipi_addr;
};
static_assert(sizeof(in_pktinfo) == 12);

// ---- The socket switch --------------------------------------------------------------------------

enum : u8 {
	INET_PROTOSW_REUSE = 1,
	INET_PROTOSW_PERMANENT = 2,
	INET_PROTOSW_ICSK = 4,
};

struct inet_protosw {
	list_link list;
	u16 type;
	u16 protocol;
	proto *prot;
	const socket_call_ops *ops;
	u8 flags;
};

void inet_register_protosw(inet_protosw *p);
void inet_unregister_protosw(inet_protosw *p);

// ---- Statistics ---------------------------------------------------------------------------------

enum : unsigned int {
	tcp_mib_count = 16,
	ext_mib_count = 113,
	udp_mib_count = 9,
	icmp_mib_count = 28,
	icmpmsg_mib_count = 512,
};

// The UDP and UDP-Lite counters (one layout for both sets).
enum udp_mib_index : unsigned int {
	udp_mib_in_datagrams = 1,
	udp_mib_no_ports = 2,
	udp_mib_in_errors = 3,
	udp_mib_out_datagrams = 4,
	udp_mib_rcvbuf_errors = 5,
	udp_mib_sndbuf_errors = 6,
	udp_mib_csum_errors = 7,
	udp_mib_ignored_multi = 8,
};

// The namespace's seven counter sets (the IP set is the receive path's
// ip_mib_counters).
struct ipv4_mib {
	u32 *tcp;
	ip_mib_counters *ip;
	u32 *ext;
	u32 *udp;
	u32 *udplite;
	u32 *icmp;
	u32 *icmpmsg;
};

u32 snmp_fold_field(const u32 *set, unsigned int index);
u64 snmp_fold_field64(const u64 *set, unsigned int index);
ipv4_mib *ipv4_mib_of(net *ns);
// A bump from process context (interrupts held off around it) or from the
// receive softirq (plain).
void snmp_inc_stats(u32 *set, unsigned int index);
inline void snmp_inc_stats_bh(u32 *set, unsigned int index) { set[index]++; }

// ---- Per-namespace ranges -----------------------------------------------------------------------

void inet_get_local_port_range(net *ns, int *low, int *high);
void inet_get_ping_group_range(net *ns, u32 *low, u32 *high);

// ---- The family's socket operations -------------------------------------------------------------

extern const socket_call_ops inet_stream_ops;
extern const socket_call_ops inet_dgram_ops;
extern const socket_call_ops inet_raw_ops;
extern const socket_family inet_socket_family;

int inet_socket_create(net *ns, socket *so, int protocol, int kern);
int inet_release(socket *so);
int inet_bind(socket *so, void *addr, int addr_len);
int inet_bind_ephemeral(sock *sk);
int inet_dgram_connect(socket *so, void *addr, int addr_len, int flags);
int inet_stream_connect(socket *so, void *addr, int addr_len, int flags);
int __inet_stream_connect(socket *so, void *addr, int addr_len, int flags);
int inet_accept(socket *so, socket *newsock, int flags);
int inet_getname(socket *so, void *addr, int *addr_len, int peer);
int inet_ioctl(socket *so, unsigned int cmd, unsigned long arg);
int inet_listen(socket *so, int backlog);
int inet_shutdown(socket *so, int how);
int inet_sendmsg(socket *so, kernel_msghdr *msg, size_t len);
int inet_recvmsg(socket *so, kernel_msghdr *msg, size_t len, int flags);
ssize_t inet_sendpage(socket *so, page *pg, int offset, size_t size, int flags);
void inet_sock_destruct(sock *sk);
int inet_sk_rebuild_header(sock *sk);
int inet_ctl_sock_create(sock **result, unsigned short family, unsigned short type, unsigned char protocol,
			 net *ns);
int inet_recv_errqueue(sock *sk, kernel_msghdr *msg, int len, int *addr_len);
int inet_init();
int inet_net_defaults_init(net *ns);
int ipv4_mib_net_init(net *ns);

// The services the family's operations call in other parts of IPv4.
int ipv4_addr_ioctl(net *ns, unsigned int cmd, user_ptr<void> arg);
int fib_route_ioctl(net *ns, unsigned int cmd, user_ptr<void> arg);

// ---- IP socket options and control messages -------------------------------------------------------

int ip_setsockopt(sock *sk, int level, int optname, user_ptr<const void> optval, unsigned int optlen);
int ip_getsockopt(sock *sk, int level, int optname, user_ptr<void> optval, user_ptr<int> optlen);
int ipv4_cmsg_parse(net *ns, kernel_msghdr *msg, ipv4_send_params *ipc);
void ip_cmsg_recv_offset(kernel_msghdr *msg, skbuff *skb, int offset);
inline void ip_cmsg_recv(kernel_msghdr *msg, skbuff *skb) { ip_cmsg_recv_offset(msg, skb, 0); }
void ipv4_pktinfo_stash(const sock *sk, skbuff *skb);
void ipv4_queue_icmp_error(sock *sk, skbuff *skb, int err, be16 port, u32 info, u8 *payload);
void ipv4_queue_local_error(sock *sk, int err, be32 daddr, be16 port, u32 info);
int ipv4_recv_error_queue(sock *sk, kernel_msghdr *msg, int len, int *addr_len);
int ip_router_alert_control(sock *sk, bool on, void (*destructor)(sock *));
// The priority of each TOS value's class (index (tos & 0x1e) >> 1).
extern const u8 ip_tos2prio[16];

// ---- Connected datagram sockets ---------------------------------------------------------------

int ip4_datagram_connect(sock *sk, const void *uaddr, int addr_len);
int __ip4_datagram_connect(sock *sk, const void *uaddr, int addr_len);
void ip4_datagram_release_cb(sock *sk);

// The send parameters raw and ping sockets derive alike from the socket,
// the control messages and the destination: source, device, options (a
// copy of the socket's when none came), the first hop of a source route,
// the routing TOS with its on-link bit, the multicast and unicast device
// and source defaults. -EINVAL for a source route without destination.
struct ipv4_dgram_send {
	ipv4_send_params ipc;
	ip_options_buffer opt_copy;
	bool free_opts;
	be32 saddr;  // the key's source
	be32 faddr;  // where the route leads: the destination or the first hop
	u8 tos;
};
int ipv4_dgram_send_setup(sock *sk, kernel_msghdr *msg, be32 daddr, bool strict_route_onlink, ipv4_dgram_send *s);
void ipv4_dgram_send_done(ipv4_dgram_send *s);
// The reading of raw and ping sockets: the next datagram from where its
// data starts (their headers) with its source as the name, port 0, its
// time stamps (and, with_drops, the drop count) and the IP control
// messages asked for; the bytes copied, its whole length in full_len.
int inet_recv_from_header(sock *sk, kernel_msghdr *msg, size_t len, int noblock, int flags, int *addr_len,
			  int *full_len, bool with_drops);

// ---- The net.ipv4 sysctls -------------------------------------------------------------------------

int ipv4_sysctl_boot_init();
int ipv4_sysctl_net_init(net *ns);
int ipv4_misc_proc_init();

}  // namespace quarn
