// The namespace-id requests of routing netlink: new id (type 88) and get
// id (type 90, also dumped), and the announcement of a new id to group 28.
// The payload is a family byte, padded to 4, then the attributes NSID,
// PID and FD; answers carry NSID, -1 when no id is assigned.
#define QUARN_NET_FILE "net/core/netns_ids.cpp"
#include "err.h"
#include "errno.h"
#include "idr.h"
#include "net/rtnetlink.h"
#include "net/sock.h"
#include "net_namespace.h"

namespace quarn {

namespace {

enum : int { NETNSA_NONE, NETNSA_NSID, NETNSA_PID, NETNSA_FD, NETNSA_MAX = NETNSA_FD };

// Indexed by attribute type, so the rows must keep the enum's order; the empty first row stands
// for type 0.
const netlink_attr_policy rtnl_net_policy[NETNSA_MAX + 1] = {
	{},
	{attr_policy_s32, 0},
	{attr_policy_u32, 0},
	{attr_policy_u32, 0},
};

// A 16-byte header, the padded family byte and one 8-byte attribute.
constexpr unsigned int RTNL_NET_MSG_SIZE = 28;

int rtnl_net_fill(skbuff *skb, u32 portid, u32 seq, int flags, int cmd, net *ns, net *peer, int nsid)
{
	// The padded header and family byte take 20 bytes and the attribute 8, so 28 are needed,
	// exactly RTNL_NET_MSG_SIZE. Checking this first is what lets __nlmsg_put go without a null
	// check.
	if (skb_tailroom(skb) < nlmsg_total_size(1) + 8)
		return -EMSGSIZE;
	netlink_msg_header *nlh = __nlmsg_put(skb, portid, seq, cmd, 1, flags);
	*static_cast<u8 *>(nlmsg_data(nlh)) = 0;
	// A non-negative nsid is used as it stands and peer is not touched, which is why
	// rtnl_net_notifyid can pass a null peer. Otherwise the id is looked up.
	int id = nsid >= 0 ? nsid : __peernet2id_alloc(ns, peer, false);
	if (id < 0)
		id = -1;
	if (nla_put_s32(skb, NETNSA_NSID, id)) {
		nlmsg_cancel(skb, nlh);
		return -EMSGSIZE;
	}
	nlmsg_end(skb, nlh);
	return 0;
}

// The peer a request names by process id, or an error value.
net *rtnl_net_peer(netlink_msg_header *nlh, netlink_attr_header **tb, int *err)
{
	*err = nlmsg_parse(nlh, 1, tb, NETNSA_MAX, rtnl_net_policy);
	if (*err < 0)
		return nullptr;
	if (!tb[NETNSA_PID]) {
		*err = -EINVAL;
		return nullptr;
	}
	// On success the peer comes with a reference, which both callers drop with put_net.
	net *peer = get_net_ns_by_pid(static_cast<int>(nla_get_u32(tb[NETNSA_PID])));
	if (IS_ERR(peer)) {
		*err = static_cast<int>(PTR_ERR(peer));
		return nullptr;
	}
	return peer;
}

int rtnl_net_newid(skbuff *skb, netlink_msg_header *nlh)
{
	net *ns = sock_net(skb->owner_sock);
	netlink_attr_header *tb[NETNSA_MAX + 1];
	if (nlh->nlmsg_len < static_cast<u32>(nlmsg_msg_size(1)))
		return -EINVAL;
	int err = nlmsg_parse(nlh, 1, tb, NETNSA_MAX, rtnl_net_policy);
	if (err < 0)
		return err;
	if (!tb[NETNSA_NSID])
		return -EINVAL;
	int nsid = nla_get_s32(tb[NETNSA_NSID]);
	net *peer = rtnl_net_peer(nlh, tb, &err);
	if (!peer)
		return err;
	// A peer that already has an id keeps it, and the request fails even if it names the same id.
	if (__peernet2id_alloc(ns, peer, false) >= 0)
		err = -EEXIST;
	else
		err = netns_id_alloc(ns, peer, nsid);
	put_net(peer);
	// A positive result also means success, but a request handler returns 0 or a negative error.
	return err > 0 ? 0 : err;
}

int rtnl_net_getid(skbuff *skb, netlink_msg_header *nlh)
{
	net *ns = sock_net(skb->owner_sock);
	netlink_attr_header *tb[NETNSA_MAX + 1];
	if (nlh->nlmsg_len < static_cast<u32>(nlmsg_msg_size(1)))
		return -EINVAL;
	int err;
	net *peer = rtnl_net_peer(nlh, tb, &err);
	if (!peer)
		return err;
	skbuff *msg = alloc_skb(RTNL_NET_MSG_SIZE, GFP_KERNEL);
	if (!msg) {
		put_net(peer);
		return -ENOMEM;
	}
	// The -1 makes rtnl_net_fill look the id up; the peer's reference must be held until it
	// returns.
	err = rtnl_net_fill(msg, NETLINK_CB(skb).portid, nlh->nlmsg_seq, 0, RTM_NEWNSID, ns, peer, -1);
	put_net(peer);
	if (err < 0) {
		kfree_skb(msg);
		return err;
	}
	return rtnl_unicast(msg, ns, NETLINK_CB(skb).portid);
}

struct rtnl_net_dump_walk {
	net *ns;
	skbuff *skb;
	netlink_dump_state *cb;
	int idx;
	int s_idx;
};

// Returning 1 stops the walk without counting the entry that did not fit, so the next step starts
// with it. With s_idx 5, entries 0 to 4 are only counted; if entry 9 does not fit, idx stays 9.
int rtnl_net_dumpid_one(int id, void *peer, void *data)
{
	auto *walk = static_cast<rtnl_net_dump_walk *>(data);
	if (walk->idx < walk->s_idx)
		goto cont;
	if (rtnl_net_fill(walk->skb, NETLINK_CB(walk->cb->skb).portid, walk->cb->nlh->nlmsg_seq, NLM_F_MULTI,
			  RTM_NEWNSID, walk->ns, static_cast<net *>(peer), id) < 0)
		return 1;
cont:
	walk->idx++;
	return 0;
}

int rtnl_net_dumpid(skbuff *skb, netlink_dump_state *cb)
{
	rtnl_net_dump_walk walk = {sock_net(skb->owner_sock), skb, cb, 0, static_cast<int>(cb->args[0])};
	idr_for_each(&walk.ns->peer_ids, rtnl_net_dumpid_one, &walk);
	cb->args[0] = walk.idx;
	// A non-zero length asks for another step; an empty buffer ends the dump.
	return static_cast<int>(skb->len);
}

}  // namespace

void rtnl_net_notifyid(net *ns, int id)
{
	skbuff *msg = alloc_skb(RTNL_NET_MSG_SIZE, GFP_KERNEL);
	int err = -ENOMEM;
	if (msg) {
		err = rtnl_net_fill(msg, 0, 0, 0, RTM_NEWNSID, ns, nullptr, id);
		if (!err) {
			rtnl_notify(msg, ns, 0, RTNLGRP_NSID, nullptr, GFP_KERNEL);
			return;
		}
		kfree_skb(msg);
	}
	// Listeners that miss the announcement get the error on their sockets instead, so they can
	// tell that something was lost.
	rtnl_set_sk_err(ns, RTNLGRP_NSID, err);
}

void rtnl_netns_ids_init()
{
	// Family 0 is the fallback of rtnl_find, so these handlers serve requests with other family
	// bytes too.
	rtnl_register(0, RTM_NEWNSID, rtnl_net_newid, nullptr, nullptr);
	rtnl_register(0, RTM_GETNSID, rtnl_net_getid, rtnl_net_dumpid, nullptr);
}

}  // namespace quarn
