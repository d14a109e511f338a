// Netlink: the message channel between user programs and the kernel's
// configuration services, and between user programs. A message is a
// 16-byte header in host order and a payload, aligned to 4 bytes; a buffer
// may carry several back to back. Endpoints are addressed by a 32-bit port
// id unique within one of 32 protocols, and may join multicast groups.
//
// The kernel side: a service creates a kernel socket for its protocol,
// receives requests through its input routine (synchronously, in the
// sender's sendmsg), walks them with netlink_rcv_skb, answers with
// acknowledgements and errors, and streams large answers as dumps that
// continue as the requester reads.
#pragma once

#include "netlink_attr.h"
#include "skbuff.h"
#include "types.h"

namespace quarn {

struct sock;
struct net;
struct module;
struct mutex;
struct user_namespace;
struct notifier_entry;
struct net_device;

// ---- The message format -------------------------------------------------------------------------

struct netlink_msg_header {
	u32 nlmsg_len;	 // header plus payload, without trailing padding
	u16 nlmsg_type;	 // below 16: control messages
	u16 nlmsg_flags;
	u32 nlmsg_seq;
	u32 nlmsg_pid;	// sender's port in requests, destination in answers
};
static_assert(sizeof(netlink_msg_header) == 16);

// Flags.
constexpr u16 NLM_F_REQUEST = 0x1;
constexpr u16 NLM_F_MULTI = 0x2;
constexpr u16 NLM_F_ACK = 0x4;
constexpr u16 NLM_F_ECHO = 0x8;
constexpr u16 NLM_F_DUMP_INTR = 0x10;
// Get requests.
constexpr u16 NLM_F_ROOT = 0x100;
constexpr u16 NLM_F_MATCH = 0x200;
constexpr u16 NLM_F_ATOMIC = 0x400;
constexpr u16 NLM_F_DUMP = NLM_F_ROOT | NLM_F_MATCH;
// New requests.
constexpr u16 NLM_F_REPLACE = 0x100;
constexpr u16 NLM_F_EXCL = 0x200;
constexpr u16 NLM_F_CREATE = 0x400;
constexpr u16 NLM_F_APPEND = 0x800;

// Control message types.
constexpr u16 NLMSG_NOOP = 1;
constexpr u16 NLMSG_ERROR = 2;
constexpr u16 NLMSG_DONE = 3;
constexpr u16 NLMSG_OVERRUN = 4;
constexpr u16 NLMSG_MIN_TYPE = 16;

constexpr int NLMSG_ALIGNTO = 4;
constexpr int NLMSG_ALIGN(int len) { return (len + NLMSG_ALIGNTO - 1) & ~(NLMSG_ALIGNTO - 1); }
constexpr int NLMSG_HDRLEN = NLMSG_ALIGN(sizeof(netlink_msg_header));
constexpr int nlmsg_msg_size(int payload) { return NLMSG_HDRLEN + payload; }
constexpr int nlmsg_total_size(int payload) { return NLMSG_ALIGN(nlmsg_msg_size(payload)); }

inline void *nlmsg_data(const netlink_msg_header *nlh)
{
	return reinterpret_cast<u8 *>(const_cast<netlink_msg_header *>(nlh)) + NLMSG_HDRLEN;
}
inline int nlmsg_len(const netlink_msg_header *nlh) { return static_cast<int>(nlh->nlmsg_len) - NLMSG_HDRLEN; }
// The attributes behind a family header of hdrlen bytes.
inline netlink_attr_header *nlmsg_attrdata(const netlink_msg_header *nlh, int hdrlen)
{
	return reinterpret_cast<netlink_attr_header *>(static_cast<u8 *>(nlmsg_data(nlh)) + NLMSG_ALIGN(hdrlen));
}
inline int nlmsg_attrlen(const netlink_msg_header *nlh, int hdrlen) { return nlmsg_len(nlh) - NLMSG_ALIGN(hdrlen); }
// Whether nlh is a whole message within the remaining bytes.
inline bool nlmsg_ok(const netlink_msg_header *nlh, int remaining)
{
	return remaining >= NLMSG_HDRLEN && nlh->nlmsg_len >= sizeof(*nlh) &&
	       nlh->nlmsg_len <= static_cast<u32>(remaining);
}
// Parses the attributes behind a family header; -EINVAL when the message
// cannot hold that header.
int nlmsg_parse(const netlink_msg_header *nlh, int hdrlen, netlink_attr_header **table, int maxtype,
		const netlink_attr_policy *policy);

// The payload of an error or acknowledgement: the error (0 for an
// acknowledgement), then the request (its header alone for 0).
struct netlink_error_payload {
	s32 error;
	netlink_msg_header msg;
};
static_assert(sizeof(netlink_error_payload) == 20);

// The 12-byte address of family 16.
struct netlink_sockaddr {
	u16 nl_family;
	u16 nl_pad;
	u32 nl_pid;
	u32 nl_groups;	// bit n-1: group n
};
static_assert(sizeof(netlink_sockaddr) == 12);

// Protocols.
constexpr int NETLINK_ROUTE = 0;
constexpr int NETLINK_USERSOCK = 2;
constexpr int NETLINK_FIB_LOOKUP = 10;
constexpr int NETLINK_KOBJECT_UEVENT = 15;
constexpr int NETLINK_GENERIC = 16;
constexpr int MAX_LINKS = 32;

// Socket options, level SOL_NETLINK.
constexpr int SOL_NETLINK = 270;
constexpr int NETLINK_ADD_MEMBERSHIP = 1;
constexpr int NETLINK_DROP_MEMBERSHIP = 2;
constexpr int NETLINK_PKTINFO = 3;
constexpr int NETLINK_BROADCAST_ERROR = 4;
constexpr int NETLINK_NO_ENOBUFS = 5;

// ---- Buffers ------------------------------------------------------------------------------------

// Netlink's record in a buffer's control area.
struct netlink_buffer_info {
	u32 pid, uid, gid;  // the sender's credentials
	u32 portid;	    // the sender's port
	u32 dst_group;	    // 0: unicast
	u32 flags;	    // NETLINK_SKB_DST
	sock *sk;	    // the sending sock
};
static_assert(sizeof(netlink_buffer_info) <= 44, "the sock core keeps its drop count in the last 4 bytes");
// The sender named the destination explicitly (its capability then
// stands on the caller alone).
constexpr u32 NETLINK_SKB_DST = 0x8;

inline netlink_buffer_info &NETLINK_CB(const skbuff *skb)
{
	return *reinterpret_cast<netlink_buffer_info *>(const_cast<u8 *>(skb->control_block));
}

// One page less the shared-info area: the default dump buffer and the
// largest unicast built in one ordinary buffer.
constexpr unsigned int NLMSG_GOODSIZE = 4096 - SKB_SHINFO_SIZE;

// An ordinary buffer of size bytes (the sock and port do not matter).
skbuff *netlink_alloc_skb(sock *ssk, unsigned int size, u32 dst_portid, gfp_t gfp);
// A second head on a buffer's data, also for a request's buffer of any
// size (its vmalloc'ed area stays until the last head goes).
skbuff *netlink_skb_clone(skbuff *skb, gfp_t gfp);
// A buffer for one message of payload bytes.
inline skbuff *nlmsg_new(int payload, gfp_t gfp)
{
	return alloc_skb(static_cast<unsigned int>(nlmsg_total_size(payload)), gfp);
}

// Appends a message of payload bytes at the tail, unchecked; the pad
// behind the payload is zeroed.
netlink_msg_header *__nlmsg_put(skbuff *skb, u32 portid, u32 seq, int type, int payload, int flags);
// The same when the tailroom holds the whole aligned message, else none.
inline netlink_msg_header *nlmsg_put(skbuff *skb, u32 portid, u32 seq, int type, int payload, int flags)
{
	if (skb_tailroom(skb) < nlmsg_total_size(payload))
		return nullptr;
	return __nlmsg_put(skb, portid, seq, type, payload, flags);
}
// Closes a message: its length reaches the buffer's tail.
inline void nlmsg_end(skbuff *skb, netlink_msg_header *nlh)
{
	nlh->nlmsg_len = static_cast<u32>(skb->tail - reinterpret_cast<u8 *>(nlh));
}
// Cuts the buffer back to mark (a message or a nest being built).
inline void nlmsg_trim(skbuff *skb, const void *mark)
{
	if (mark)
		skb_trim(skb, static_cast<unsigned int>(static_cast<const u8 *>(mark) - skb->data));
}
inline void nlmsg_cancel(skbuff *skb, netlink_msg_header *nlh) { nlmsg_trim(skb, nlh); }

// ---- Sending from the kernel --------------------------------------------------------------------

// Each consumes the buffer, whatever the result.
// The length delivered, -ECONNREFUSED, -EAGAIN (non-blocking, full), a
// signal's error.
int netlink_unicast(sock *ssk, skbuff *skb, u32 portid, int nonblock);
// Skips a destination when it returns non-zero.
using netlink_filter_fn = int (*)(sock *dsk, skbuff *skb, void *data);
// 0, -ESRCH when nobody received it, -ENOBUFS when a delivery failed to a
// listener that asked for broadcast errors.
int netlink_broadcast_filtered(sock *ssk, skbuff *skb, u32 portid, u32 group, gfp_t gfp,
			       netlink_filter_fn filter, void *filter_data);
inline int netlink_broadcast(sock *ssk, skbuff *skb, u32 portid, u32 group, gfp_t gfp)
{
	return netlink_broadcast_filtered(ssk, skb, portid, group, gfp, nullptr, nullptr);
}
// To a group and, with report, also to the port.
int nlmsg_notify(sock *sk, skbuff *skb, u32 portid, unsigned int group, int report, gfp_t gfp);
// Sets code as the pending error of the group's listeners (but portid):
// the count of those that asked for no ENOBUFS and were left alone.
int netlink_set_err(sock *ssk, u32 portid, u32 group, int code);
// Whether an endpoint of the protocol is in the group.
bool netlink_has_listeners(sock *sk, unsigned int group);

// ---- Kernel sockets and their services ------------------------------------------------------------

struct netlink_kernel_config {
	unsigned int groups;
	unsigned int flags;		  // NL_CFG_F_*
	void (*input)(skbuff *skb);	  // gets each received buffer
	mutex *cb_mutex;		  // serialises dump steps; none: per endpoint
	int (*bind)(net *ns, int group);  // group numbers from 1; may refuse
	void (*unbind)(net *ns, int group);
};
constexpr unsigned int NL_CFG_F_NONROOT_RECV = 0x1;  // unprivileged users may join groups
constexpr unsigned int NL_CFG_F_NONROOT_SEND = 0x2;  // unprivileged users may send to ports and groups

// The kernel socket of a protocol, or none (protocol 32 or more, no memory).
sock *__netlink_kernel_create(net *ns, int unit, module *owner, const netlink_kernel_config *cfg);
inline sock *netlink_kernel_create(net *ns, int unit, const netlink_kernel_config *cfg)
{
	return __netlink_kernel_create(ns, unit, nullptr, cfg);
}
void netlink_kernel_release(sock *sk);

// A running dump of one endpoint. The dump routine fills skb and returns
// a positive value (its length) while more is to come, 0 when done, or a
// negative error; it keeps its place in args and may set seq to a
// generation of the data it walks (prev_seq is the core's).
struct netlink_dump_state {
	skbuff *skb;
	const netlink_msg_header *nlh;
	int (*dump)(skbuff *skb, netlink_dump_state *cb);
	int (*done)(netlink_dump_state *cb);
	void *data;
	module *module;
	u16 family;
	u16 min_dump_alloc;
	u32 prev_seq, seq;
	long args[6];
	// The last step's dump left a standard buffer's room unused: its walk
	// is at its end (netlink_dump_step).
	bool last_step_short;
};
struct netlink_dump_request {
	int (*dump)(skbuff *skb, netlink_dump_state *cb);
	int (*done)(netlink_dump_state *cb);
	void *data;
	module *module;
	u16 min_dump_alloc;
};
// -EINTR once started (so that no acknowledgement follows), else an error.
int __netlink_dump_start(sock *ssk, skbuff *skb, const netlink_msg_header *nlh, const netlink_dump_request *req);
// The error or acknowledgement for a request.
void netlink_ack(skbuff *in_skb, const netlink_msg_header *nlh, int err);
// The receive walker of an input routine: handler gets each request
// message of type 16 or more; -EINTR from it means answered already.
int netlink_rcv_skb(skbuff *skb, int (*handler)(skbuff *skb, netlink_msg_header *nlh));

// Capability tests on the sender of a received buffer: the sender named
// its destination, or opened its socket with the capability; and the
// current task holds it.
bool __netlink_ns_capable(const netlink_buffer_info *nsp, user_namespace *ns, int cap);
bool netlink_ns_capable(const skbuff *skb, user_namespace *ns, int cap);
bool netlink_capable(const skbuff *skb, int cap);
bool netlink_net_capable(const skbuff *skb, int cap);

// The protocol's group count (at least 32): 0 or -ENOMEM. The _locked
// form, and netlink_clear_group_members, want the table write lock held.
int netlink_set_group_count(sock *sk, unsigned int groups);
int netlink_set_group_count_locked(sock *sk, unsigned int groups);
void netlink_clear_group_members(sock *sk, unsigned int group);
void netlink_table_write_lock();
void netlink_table_write_unlock();

// ---- The release notifier and taps ------------------------------------------------------------------

// Event NETLINK_URELEASE, with this record, when a bound endpoint goes.
constexpr unsigned long NETLINK_URELEASE = 1;
struct netlink_release_info {
	net *ns;
	u32 portid;
	int protocol;
};
int netlink_register_notifier(notifier_entry *nb);
int netlink_unregister_notifier(notifier_entry *nb);

// A netlink tap device (hardware type 824) that sees a copy of the
// messages of the routing, user, FIB and generic protocols.
constexpr u16 ARPHRD_NETLINK = 824;
struct netlink_tap_entry {
	net_device *dev;
	module *module;
	list_link list;
};
int netlink_add_tap(netlink_tap_entry *nt);
int netlink_remove_tap(netlink_tap_entry *nt);

// The kernel-object event sender's: a ready-made buffer (consumed) to
// every uevent socket; the last broadcast result, 0 when none was made.
int broadcast_uevent(skbuff *skb, u32 portid, u32 group, gfp_t gfp);

}  // namespace quarn
