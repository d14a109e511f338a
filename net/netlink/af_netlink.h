// The netlink family's own records: the endpoint (the netlink sock), the
// table of the 32 protocols, and the steps that the socket code and the
// kernel services share.
#pragma once

#include "mutex.h"
#include "net/netlink.h"
#include "net/sock.h"
#include "rcupdate.h"
#include "rhashtable.h"
#include "wait_types.h"

namespace quarn {

struct socket;

// Endpoint flags.
constexpr u32 NETLINK_F_KERNEL_SOCKET = 0x1;
constexpr u32 NETLINK_F_RECV_PKTINFO = 0x2;
constexpr u32 NETLINK_F_BROADCAST_SEND_ERROR = 0x4;
constexpr u32 NETLINK_F_RECV_NO_ENOBUFS = 0x8;

// Endpoint state bits.
constexpr unsigned int NETLINK_S_CONGESTED = 0;

// The largest read length a reader is remembered to have asked for.
constexpr size_t NETLINK_MAX_RECVMSG_LEN = 16384;

struct netlink_endpoint {
	sock sk;  // first: the sock core allocates and frees it as a sock
	u32 portid;
	u32 dst_portid;
	u32 dst_group;
	u32 flags;
	u32 subscriptions;
	u32 ngroups;
	u32 *groups;  // whole 32-bit words for ngroups bits
	unsigned long state;
	size_t max_recvmsg_len;
	waitqueue_head wait;  // unicast senders waiting for room
	bool bound;
	bool cb_running;
	netlink_dump_state cb;
	mutex *cb_mutex;
	mutex cb_def_mutex;
	void (*netlink_rcv)(skbuff *skb);
	int (*netlink_bind)(net *ns, int group);
	void (*netlink_unbind)(net *ns, int group);
	module *owner;
	rhashtable_link node;	// in its protocol's port table
	list_link mc_link;	// in its protocol's multicast list
	rcu_head rcu;
};

inline netlink_endpoint *nlk_sk(const sock *sk)
{
	return reinterpret_cast<netlink_endpoint *>(const_cast<sock *>(sk));
}
inline bool netlink_is_kernel(const sock *sk) { return nlk_sk(sk)->flags & NETLINK_F_KERNEL_SOCKET; }

// The groups that have at least one member, replaced under RCU.
struct netlink_listeners {
	rcu_head rcu;
	u32 masks[];
};

struct netlink_table_entry {
	resizable_hash_table hash;  // bound endpoints by port id
	list_link mc_list;	    // endpoints with subscriptions
	netlink_listeners *listeners;
	unsigned int flags;  // NL_CFG_F_*
	unsigned int groups;
	mutex *cb_mutex;
	module *owner;
	int (*bind)(net *ns, int group);
	void (*unbind)(net *ns, int group);
	int registered;	 // kernel endpoints; 0: the protocol is absent
};

extern netlink_table_entry *nl_table;

// The table lock: readers that may sleep hold the table with
// netlink_table_hold; writers wait for the holders to go.
void netlink_table_hold();
void netlink_table_release();

// 32-bit words for n group bits.
constexpr unsigned int netlink_group_words(unsigned int groups) { return (groups + 31) / 32; }
inline bool netlink_group_bit(const u32 *masks, unsigned int group)
{
	return (masks[(group - 1) / 32] >> ((group - 1) % 32)) & 1;
}

// The endpoint bound to portid in protocol, with a reference, or none.
sock *netlink_lookup(int protocol, u32 portid);
// A new endpoint on so (the kernel's when cb_mutex is given).
int netlink_endpoint_init(net *ns, socket *so, mutex *cb_mutex, int protocol);
int netlink_port_insert(sock *sk, u32 portid);
// Membership of one group, under the table write lock.
void netlink_set_membership(sock *sk, unsigned int group, bool is_new);
void netlink_recompute_listeners(sock *sk);
// Charging a buffer to its receiver; its release hook.
void netlink_charge_receiver(skbuff *skb, sock *sk);
void netlink_buffer_release(skbuff *skb);
// Copies the buffer to the taps of the protocol, when there are any.
void netlink_copy_to_taps(skbuff *skb, sock *sk);
// Runs a dump step of the endpoint (from the start and from recvmsg).
int netlink_dump_step(sock *sk);
// Ends a running dump without sending anything (the sock goes).
void netlink_dump_abandon(netlink_endpoint *nlk);

// The generic protocol's count of its sockets being released (their
// unbind hooks are running), and its wait queue.
extern atomic_t genl_sockets_closing;
extern waitqueue_head genl_sockets_closing_wait;

}  // namespace quarn
