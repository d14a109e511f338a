// ICMP, IPv4 protocol 1: the type handlers of received messages, echo and
// timestamp replies, errors handed to the protocol of the packet they
// quote, and errors about received packets (icmp_send), limited by a
// global token bucket and a bucket per destination peer.
#pragma once

#include "types.h"

namespace quarn {

struct net;
struct skbuff;

// The ICMP header as on the wire (network byte order).
struct icmp_header {
	u8 type;
	u8 code;
	u16 checksum;
	union {
		struct {
			be16 id;
			be16 sequence;
		} echo;
		be32 gateway;
		struct {
			be16 unused;
			be16 mtu;
		} frag;
		u8 pointer;
		be32 word;
	} rest;
};
static_assert(sizeof(icmp_header) == 8);

// Types.
constexpr u8 ICMP_ECHOREPLY = 0;
constexpr u8 ICMP_DEST_UNREACH = 3;
constexpr u8 ICMP_SOURCE_QUENCH = 4;
constexpr u8 ICMP_REDIRECT = 5;
constexpr u8 ICMP_ECHO = 8;
constexpr u8 ICMP_TIME_EXCEEDED = 11;
constexpr u8 ICMP_PARAMETERPROB = 12;
constexpr u8 ICMP_TIMESTAMP = 13;
constexpr u8 ICMP_TIMESTAMPREPLY = 14;
constexpr u8 ICMP_INFO_REQUEST = 15;
constexpr u8 ICMP_INFO_REPLY = 16;
constexpr u8 ICMP_ADDRESS = 17;
constexpr u8 ICMP_ADDRESSREPLY = 18;
constexpr u8 NR_ICMP_TYPES = 18;  // the highest type handled

// Codes of destination unreachable.
constexpr u8 ICMP_NET_UNREACH = 0;
constexpr u8 ICMP_HOST_UNREACH = 1;
constexpr u8 ICMP_PROT_UNREACH = 2;
constexpr u8 ICMP_PORT_UNREACH = 3;
constexpr u8 ICMP_FRAG_NEEDED = 4;
constexpr u8 ICMP_SR_FAILED = 5;
constexpr u8 ICMP_NET_UNKNOWN = 6;
constexpr u8 ICMP_HOST_UNKNOWN = 7;
constexpr u8 ICMP_HOST_ISOLATED = 8;
constexpr u8 ICMP_NET_ANO = 9;
constexpr u8 ICMP_HOST_ANO = 10;
constexpr u8 ICMP_NET_UNR_TOS = 11;
constexpr u8 ICMP_HOST_UNR_TOS = 12;
constexpr u8 ICMP_PKT_FILTERED = 13;
constexpr u8 ICMP_PREC_VIOLATION = 14;
constexpr u8 ICMP_PREC_CUTOFF = 15;
constexpr u8 NR_ICMP_UNREACH = 15;

// Codes of redirect and time exceeded.
constexpr u8 ICMP_REDIR_NET = 0;
constexpr u8 ICMP_REDIR_HOST = 1;
constexpr u8 ICMP_REDIR_NETTOS = 2;
constexpr u8 ICMP_REDIR_HOSTTOS = 3;
constexpr u8 ICMP_EXC_TTL = 0;
constexpr u8 ICMP_EXC_FRAGTIME = 1;

// One entry of the receive table, indexed by type.
struct icmp_type_handler {
	bool (*handler)(skbuff *skb);  // true: handled (consumed); false: dropped as an error
	u16 error;  // 1 for error messages
};
extern const icmp_type_handler icmp_type_table[NR_ICMP_TYPES + 1];

inline bool icmp_is_error_type(unsigned int type) { return type <= NR_ICMP_TYPES && icmp_type_table[type].error; }

// Indexes of the namespace's ICMP counter set (ipv4_mib's icmp); the
// per-type set counts input at the type, output at 256 + the type.
enum icmp_mib_index : unsigned int {
	ICMP_MIB_INMSGS = 1,
	ICMP_MIB_INERRORS = 2,
	ICMP_MIB_OUTMSGS = 14,
	ICMP_MIB_OUTERRORS = 15,
	ICMP_MIB_CSUMERRORS = 27,
};
constexpr unsigned int ICMPMSG_MIB_OUT = 256;

// The global bucket (net.ipv4.icmp_msgs_per_sec and icmp_msgs_burst).
extern int sysctl_icmp_msgs_per_sec;
extern int sysctl_icmp_msgs_burst;

// The protocol handler (always 0) and the error handler of protocol 1.
int icmp_receive(skbuff *skb);
void icmp_error_handler(skbuff *skb, u32 info);
// An error about a received packet; info is the rest of the header in
// network order. Sends nothing when a rule forbids or memory is short.
void icmp_send(skbuff *skb, int type, int code, be32 info);
bool icmp_global_allow();
void icmp_count_out(net *ns, int type);

int icmp_net_init(net *ns);
// Start-up: the per-namespace set-up with the control sockets.
int icmp_boot_init();

}  // namespace quarn
