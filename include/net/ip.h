// IPv4: the header, the receive entry, the transport protocol table and
// the IP counters.
#pragma once

#include "counter64.h"
#include "net/csum.h"
#include "rcupdate.h"
#include "skbuff.h"
#include "types.h"
#include "uaccess.h"

namespace quarn {

struct ipv4_flow_key;
struct ipv4_route;
struct net;
struct net_device;
struct packet_type_handler;
struct page;
struct skbuff;
struct skbuff_queue_head;
struct sock;

// The IPv4 header as on the wire (network byte order).
struct ipv4_header {
	u8 version_ihl;  // version in the high nibble, length in words low
	u8 tos;
	be16 total_len;
	be16 id;
	be16 frag_off;  // 0x4000 DF, 0x2000 MF, low 13 bits offset / 8
	u8 ttl;
	u8 protocol;
	u16 check;
	be32 saddr;
	be32 daddr;
};
static_assert(sizeof(ipv4_header) == 20);

// An IPv4 header at an address the buffer does not align. The receive path
// of a device has none: its driver puts the network header on a word
// boundary (NET_IP_ALIGN), which a VLAN tag taken out keeps. The offload
// paths also meet inner headers, 2 bytes off a word behind a tunnel's
// Ethernet header, and headers a user laid out (a packet socket's request
// for segmentation); a word load there takes an address-error exception on
// the board. Through this type the compiler reads and writes the fields
// without one (the core's unaligned pairs, byte loads), and it refuses to
// pass such a header where an aligned one is expected.
using ipv4_header_unaligned [[gnu::aligned(1)]] = ipv4_header;

inline unsigned int ipv4_ihl(const ipv4_header_unaligned *iph) { return iph->version_ihl & 15; }
inline unsigned int ipv4_version(const ipv4_header_unaligned *iph) { return iph->version_ihl >> 4; }
// The checksum of a header of ihl >= 5 words whose type puts it on a word
// boundary (every one a device received or this stack built, as above):
// plain word loads, without ip_fast_csum's test of the address.
inline u16 ipv4_header_csum(const ipv4_header *iph, unsigned int ihl) { return ip_fast_csum_aligned(iph, ihl); }

// Flags and offset of ipv4_header::frag_off (host order).
constexpr u16 ip_frag_dont = 0x4000;
constexpr u16 ip_frag_more = 0x2000;
constexpr u16 ip_frag_offset_mask = 0x1FFF;
inline bool ipv4_is_fragment(const ipv4_header *iph) { return net_to_host16(iph->frag_off) & 0x3FFF; }

// ---- IP options ---------------------------------------------------------------------------------

// Option types (bit 7: copied into every fragment).
enum : u8 {
	ip_opt_end = 0,
	ip_opt_nop = 1,
	ip_opt_rr = 7,
	ip_opt_ts = 0x44,
	ip_opt_lsrr = 0x83,
	ip_opt_ssrr = 0x89,
	ip_opt_ra = 0x94,
	ip_opt_cipso = 0x86,
	ip_opt_sec = 0x82,
	ip_opt_sid = 0x88,
};
inline bool ip_opt_copied(u8 type) { return type & 0x80; }
// Timestamp flags (low nibble of the byte after the pointer).
enum : u8 {
	ip_opt_ts_tsonly = 0,
	ip_opt_ts_tsandaddr = 1,
	ip_opt_ts_prespec = 3,
};
constexpr unsigned int ip_options_max_len = 40;

// Compiled options: offsets count from the start of the IPv4 header (the
// first option byte is at 20; 0 = absent). The received form lives in the
// datagram's ipv4_skb_cb; in the send form the option bytes follow the
// record (ip_options_data).
struct ip_options {
	be32 first_hop;  // taken out of a user's source route: a send goes there
	be32 next_hop;   // a received source route's next hop when it named us
	u8 opt_length;
	u8 srr_offset;
	u8 rr_offset;
	u8 ts_offset;
	u8 strict_route : 1, route_hit : 1, changed : 1, rr_fill_addr : 1, ts_fill_time : 1, ts_fill_addr : 1, : 2;
	u8 ra_offset;
	u8 cipso_offset;
};
static_assert(sizeof(ip_options) == 16);
// The option bytes of a send form.
inline u8 *ip_options_data(ip_options *opt) { return reinterpret_cast<u8 *>(opt + 1); }
inline const u8 *ip_options_data(const ip_options *opt) { return reinterpret_cast<const u8 *>(opt + 1); }

// The send form: replaced under the socket lock, freed after a grace period.
struct ip_options_rcu {
	rcu_head rcu;
	ip_options opt;  // followed by its option bytes, rounded up to 4
};
static_assert(sizeof(ip_options_rcu) == sizeof(rcu_head) + sizeof(ip_options));
// A send form with room for the largest option area (40 bytes), on the
// stack of a reply's sender.
struct ip_options_buffer {
	ip_options_rcu head;
	u8 bytes[ip_options_max_len];
};

// ---- The IPv4 control block ---------------------------------------------------------------------

// Bits of ipv4_skb_cb::flags.
enum : u8 {
	ipskb_forwarded = 0x01,
	ipskb_frag_complete = 0x08,
	ipskb_do_redirect = 0x20,
};

// The start of every buffer's control area while IPv4 holds it; the error
// queue's record and TCP's block begin with it, and reassembly keeps a
// queued fragment's byte offset in the word after it.
struct ipv4_skb_cb {
	ip_options options;
	u8 flags;
	u16 largest_df_fragment;  // largest received DF fragment (0 = none)
};
static_assert(sizeof(ipv4_skb_cb) == 20);
inline ipv4_skb_cb *ipv4_cb(const skbuff *skb)
{
	return reinterpret_cast<ipv4_skb_cb *>(const_cast<u8 *>(skb->control_block));
}

// Options (ip_options.cpp). Received options are compiled with the buffer,
// a user's without; errors on received ones answer ICMP parameter problem.
int ip_options_compile(net *ns, ip_options *opt, skbuff *skb);
int ip_options_rcv_srr(skbuff *skb);
int ip_options_from_kernel(net *ns, ip_options_rcu **optp, const u8 *bytes, int len);
int ip_options_from_user(net *ns, ip_options_rcu **optp, user_ptr<const u8> bytes, int len);
ip_options_rcu *ip_options_alloc(int len);
void ip_options_emit(skbuff *skb, const ip_options *opt, be32 daddr, const ipv4_route *rt, bool is_frag);
int ip_options_build_echo_reply(ip_options *dopt, const skbuff *skb, const ip_options *sopt);
void ip_options_strip_uncopied(skbuff *skb);
void ip_forward_options(skbuff *skb);
void ip_options_unfill(ip_options *opt);
// Milliseconds since midnight UT, big-endian: the value of a timestamp slot.
be32 ip_options_timestamp();

// ---- Fragmentation and reassembly ---------------------------------------------------------------

// Output: splits skb into fragments that fit the route's MTU, each passed
// to output; consumes skb (ip_fragment.cpp).
int ip_fragment(sock *sk, skbuff *skb, int (*output)(sock *sk, skbuff *skb));
// Copies what every fragment inherits from the datagram it comes from.
void ipv4_frag_copy_metadata(skbuff *to, const skbuff *from);

// Reassembly users (part of the queue key).
enum ipv4_frag_user : u32 {
	ip_defrag_local_deliver = 0,
	ip_defrag_call_ra_chain = 1,
	ip_defrag_conntrack_in = 2,
	ip_defrag_conntrack_end = 65537,
	ip_defrag_af_packet = 196613,
};
// 0 when skb now holds the whole datagram; else the fragment was queued
// (-EINPROGRESS) or freed (another error) and the caller must not touch it.
int ip_defrag(net *ns, skbuff *skb, u32 user);
// skb unchanged or reassembled, or none when the fragment was taken.
skbuff *ip_check_defrag(net *ns, skbuff *skb, u32 user);
// ECN of a reassembled datagram by the OR of its fragments' ECN bits
// (1 Not-ECT, 2 ECT(1), 4 ECT(0), 8 CE); 0xFF = invalid mix.
extern const u8 ip_frag_ecn_table[16];

// The IP counters (indexes of the namespace's IP set).
enum ip_mib_index : unsigned int {
	ip_mib_in_receives = 1,
	ip_mib_in_octets = 2,
	ip_mib_in_delivers = 3,
	ip_mib_out_forw_datagrams = 4,
	ip_mib_out_requests = 5,
	ip_mib_out_octets = 6,
	ip_mib_in_hdr_errors = 7,
	ip_mib_in_no_routes = 9,
	ip_mib_in_addr_errors = 10,
	ip_mib_in_unknown_protos = 11,
	ip_mib_in_truncated_pkts = 12,
	ip_mib_in_discards = 13,
	ip_mib_out_discards = 14,
	ip_mib_out_no_routes = 15,
	ip_mib_reasm_timeout = 16,
	ip_mib_reasm_reqds = 17,
	ip_mib_reasm_oks = 18,
	ip_mib_reasm_fails = 19,
	ip_mib_frag_oks = 20,
	ip_mib_frag_fails = 21,
	ip_mib_frag_creates = 22,
	ip_mib_in_mcast_pkts = 23,
	ip_mib_out_mcast_pkts = 24,
	ip_mib_in_bcast_pkts = 25,
	ip_mib_out_bcast_pkts = 26,
	ip_mib_in_mcast_octets = 27,
	ip_mib_out_mcast_octets = 28,
	ip_mib_in_bcast_octets = 29,
	ip_mib_out_bcast_octets = 30,
	ip_mib_in_csum_errors = 31,
	ip_mib_in_no_ect_pkts = 32,  // + the ECN field: 33 ECT(1), 34 ECT(0), 35 CE
	ip_mib_count = 36,
};
struct ip_mib_counters {
	u64 value[ip_mib_count];
};
// The namespace's IP counters (only the initial namespace exists).
ip_mib_counters *ip_mib_of(net *ns);
// Every addend is a packet count or a datagram's length, 32 bits.
inline void ip_mib_add(net *ns, unsigned int index, u32 n) { counter64_add(&ip_mib_of(ns)->value[index], n); }

// A transport protocol's entry points into IPv4.
struct inet_protocol_handler {
	void (*early_lookup)(skbuff *skb);
	// Data at the transport header; -p resubmits the datagram as protocol p.
	int (*receive)(skbuff *skb);
	void (*icmp_error)(skbuff *skb, u32 info);
	u8 no_policy : 1, netns_ok : 1, icmp_strict_tag_validation : 1;
};
extern inet_protocol_handler *inet_protocol_table[256];
int inet_add_protocol(inet_protocol_handler *handler, unsigned char protocol);
int inet_del_protocol(inet_protocol_handler *handler, unsigned char protocol);

// The packet handler of frame type 0x0800: 0, or 1 when dropped.
int ipv4_receive(skbuff *skb, net_device *dev, packet_type_handler *pt, net_device *orig_dev);
// The input operation of local routes.
int ipv4_deliver_local(skbuff *skb);
// The header checks of ipv4_receive: the buffer trimmed to its datagram
// with its transport header set, or none (dropped and counted).
skbuff *ipv4_receive_check(skbuff *skb, net *ns);

// ---- Output ----
// Path-MTU modes of a socket (inet_sock::pmtu_mode).
enum : u8 {
	ip_pmtudisc_dont = 0,
	ip_pmtudisc_want = 1,
	ip_pmtudisc_do = 2,
	ip_pmtudisc_probe = 3,
	ip_pmtudisc_interface = 4,
	ip_pmtudisc_omit = 5,
};
extern int sysctl_ip_default_ttl;

// Results: 0, the device layer's positive status (1 dropped, 2 congested)
// or a negative error. Every one consumes the buffer.
int ip_queue_xmit(sock *sk, skbuff *skb, ipv4_flow_key *key);
int ip_build_and_send_pkt(skbuff *skb, sock *sk, be32 saddr, be32 daddr, ip_options_rcu *opt);
int ip_local_out_sk(sock *sk, skbuff *skb);
int ipv4_output(sock *sk, skbuff *skb);
int ipv4_output_multicast(sock *sk, skbuff *skb);
int ipv4_output_neigh(sock *sk, skbuff *skb);
void ip_send_check(ipv4_header *iph);
// The MTU a datagram on its route is cut to.
unsigned int ip_skb_dst_mtu(const skbuff *skb);
// The TTL of a unicast datagram: the socket's, the route's or the default.
int ip_select_ttl(const sock *sk, const ipv4_route *rt);
// The don't-fragment decision of a socket on a route.
bool ip_dont_fragment(const sock *sk, const ipv4_route *rt);
// The identifier of the buffer's header, for the given segment count.
void ip_select_ident_segs(skbuff *skb, sock *sk, int segs);

// The input operation of forwarded routes: 0 handed on, 1 dropped.
int ipv4_forward(skbuff *skb);

// ---- Datagram assembly ----
// State of the pending frames of a socket (or of one uncorked send).
struct ipv4_cork {
	u32 flags;  // IPCORK_OPT: an options copy is present
	be32 dest_addr;  // final destination for a source-route option
	ip_options *options;  // private copy (record and 40 bytes), kept across corked sends
	u32 frag_size;
	s32 length;  // payload appended so far
	ipv4_route *route;
	u8 tx_flags;
	u8 ttl;  // 0: none
	s16 tos;  // -1: none
	s8 priority;
};
constexpr u32 IPCORK_OPT = 1;

struct ipv4_send_params {
	be32 address;
	s32 out_ifindex;
	ip_options_rcu *options;
	u8 tx_flags;
	u8 ttl;  // 0: none
	s16 tos;  // -1: none
	s8 priority;
};

struct ipv4_reply_args {
	struct {
		void *base;
		size_t len;
	} data;
	u32 flags;  // IP_REPLY_ARG_NOSRCCHECK
	u32 partial_sum;  // unfolded, added to the transport checksum
	s32 csum_word;  // checksum position in 16-bit words; negative: none
	s32 ifindex;
	u8 tos;
};
constexpr u32 IP_REPLY_ARG_NOSRCCHECK = 1;

// (source, destination, offset in the source, length, checksum position, buffer)
using ip_getfrag_fn = int (*)(void *from, char *to, int offset, int len, int odd, skbuff *skb);

int ipv4_append_data(sock *sk, ipv4_flow_key *key, ip_getfrag_fn getfrag, void *from, int length, int transhdrlen,
		     ipv4_send_params *params, ipv4_route **rtp, unsigned int flags);
ssize_t ipv4_append_page(sock *sk, ipv4_flow_key *key, page *pg, int offset, size_t size, int flags);
int ipv4_push_pending(sock *sk, ipv4_flow_key *key);
void ipv4_flush_pending(sock *sk);
skbuff *ipv4_make_datagram(sock *sk, ipv4_flow_key *key, skbuff_queue_head *queue, ipv4_cork *cork);
int ipv4_send_datagram(net *ns, skbuff *skb);
skbuff *ipv4_make_datagram_uncorked(sock *sk, ipv4_flow_key *key, ip_getfrag_fn getfrag, void *from, int length,
				    int transhdrlen, ipv4_send_params *params, ipv4_route **rtp, unsigned int flags);
int ip_generic_getfrag(void *from, char *to, int offset, int len, int odd, skbuff *skb);
void ip_send_stateless_reply(sock *sk, skbuff *skb, const ip_options *sopt, be32 daddr, be32 saddr,
			     const ipv4_reply_args *arg, unsigned int len);

inline int ip_local_out(skbuff *skb) { return ip_local_out_sk(skb->owner_sock, skb); }
inline ipv4_header *ip_hdr(const skbuff *skb) { return reinterpret_cast<ipv4_header *>(skb_network_header(skb)); }
inline ipv4_header_unaligned *ip_hdr_unaligned(const skbuff *skb)
{
	return reinterpret_cast<ipv4_header_unaligned *>(skb_network_header(skb));
}

}  // namespace quarn
