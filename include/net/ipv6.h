// The IPv6 support functions kept without an IPv6 stack: address
// classification, extension-header walking, the IPv6 protocol offload
// table and the address notifier chain, for the offloads and for modules.
#pragma once

#include "net/ip_offload.h"
#include "rcupdate.h"
#include "skbuff.h"
#include "types.h"

namespace quarn {

struct net;
struct notifier_entry;
struct net_device;
struct sock;
struct udp_header;

struct in6_addr {
	u8 s6_addr[16];
};

struct ipv6_header {
	u8 priority_version;  // version in the high nibble
	u8 flow_lbl[3];
	be16 payload_len;
	u8 nexthdr;
	u8 hop_limit;
	in6_addr saddr;
	in6_addr daddr;
};
static_assert(sizeof(ipv6_header) == 40);

struct ipv6_opt_header {
	u8 nexthdr;
	u8 hdrlen;
};
struct frag_header {
	u8 nexthdr;
	u8 reserved;
	be16 frag_off;
	be32 identification;
};
// A fragment header where the segmentation offload puts it: after the
// headers a packet came with, which the buffer does not align to a word.
using frag_header_unaligned [[gnu::aligned(1)]] = frag_header;

// Next-header values.
enum : u8 {
	NEXTHDR_HOP = 0,
	NEXTHDR_TCP = 6,
	NEXTHDR_UDP = 17,
	NEXTHDR_IPV6 = 41,
	NEXTHDR_ROUTING = 43,
	NEXTHDR_FRAGMENT = 44,
	NEXTHDR_GRE = 47,
	NEXTHDR_ESP = 50,
	NEXTHDR_AUTH = 51,
	NEXTHDR_ICMP = 58,
	NEXTHDR_NONE = 59,
	NEXTHDR_DEST = 60,
};

// The type word of an address: flags low, scope in bits 16-23.
constexpr int IPV6_ADDR_ANY = 0x0000;
constexpr int IPV6_ADDR_UNICAST = 0x0001;
constexpr int IPV6_ADDR_MULTICAST = 0x0002;
constexpr int IPV6_ADDR_LOOPBACK = 0x0010;
constexpr int IPV6_ADDR_LINKLOCAL = 0x0020;
constexpr int IPV6_ADDR_SITELOCAL = 0x0040;
constexpr int IPV6_ADDR_COMPATv4 = 0x0080;
constexpr int IPV6_ADDR_MAPPED = 0x1000;
int __ipv6_addr_type(const in6_addr *addr);

bool ipv6_ext_hdr(u8 nexthdr);
int ipv6_find_tlv(const skbuff *skb, int offset, int type);
int ipv6_skip_exthdr(const skbuff *skb, int start, u8 *nexthdrp, be16 *frag_offp);
// Flags of ipv6_find_hdr.
constexpr int IP6_FH_F_FRAG = 0x1;
constexpr int IP6_FH_F_AUTH = 0x2;
constexpr int IP6_FH_F_SKIP_RH = 0x4;
int ipv6_find_hdr(const skbuff *skb, unsigned int *offset, int target, unsigned short *fragoff, int *flags);

// Flag of an offload record: an extension header offloads may step over.
constexpr u32 INET6_PROTO_GSO_EXTHDR = 0x1;
extern ip_proto_offload *inet6_offloads[MAX_INET_PROTOS];
int inet6_add_offload(ip_proto_offload *prot, unsigned char protocol);
int inet6_del_offload(ip_proto_offload *prot, unsigned char protocol);

int register_inet6addr_notifier(notifier_entry *nb);
int unregister_inet6addr_notifier(notifier_entry *nb);
int inet6addr_notifier_call_chain(unsigned long val, void *v);

// The IPv6 part of a buffer's control area (only the next-header field's
// offset is kept without an IPv6 stack).
struct ipv6_skb_cb {
	s32 iif;
	u16 ra;
	u16 dst0, srcrt, dst1;
	u16 lastopt;
	u16 nhoff;
	u16 flags;
};
inline ipv6_skb_cb *IP6CB(skbuff *skb) { return reinterpret_cast<ipv6_skb_cb *>(skb->control_block); }

// UDP over IPv6: the receive checksum set-up (non-zero: drop) and the
// send checksum. UDP-Lite's coverage is checked as over IPv4.
int udp6_csum_init(skbuff *skb, udp_header *uh, int proto);
void udp6_set_csum(bool nocheck, skbuff *skb, const in6_addr *saddr, const in6_addr *daddr, int len);
// The offset of the first fragmentable part; *nexthdr the byte before it
// that names what follows.
int ip6_find_1stfragopt(skbuff *skb, u8 **nexthdr);
// The payload length set (0 beyond 65535): 1, go on to the output.
int __ip6_local_out(skbuff *skb);
int ip6_local_out_sk(sock *sk, skbuff *skb);
int ip6_local_out(skbuff *skb);
// Fragment identifiers from the addresses and a seed drawn once.
void ipv6_select_ident(net *ns, frag_header_unaligned *fhdr, const in6_addr *daddr, const in6_addr *saddr);
void ipv6_proxy_select_ident(net *ns, skbuff *skb);

// An IPv6 device record as a module keeps it: freed after a grace period
// by its last release once it is marked dead.
struct inet6_dev {
	net_device *dev;
	u8 dead;
	void *icmpv6_stats;
	void *icmpv6msg_stats;
	void *ipv6_stats;
	rcu_head rcu;
};
void in6_dev_finish_destroy(inet6_dev *idev);

// IPv6 services for modules: no part of this image provides them.
struct ipv6_stub_ops;
extern const ipv6_stub_ops *ipv6_stub;

}  // namespace quarn
