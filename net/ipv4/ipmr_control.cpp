// Multicast routing's control: the routing daemon's socket options and
// ioctls on its raw IGMP socket, the multicast-route messages (family 128:
// notifications, the dump), the multicast policy rules that pick a table,
// /proc/net/ip_mr_vif and ip_mr_cache, and the set-up of a namespace and
// of the subsystem.
#include "capability.h"
#include "err.h"
#include "errno.h"
#include "interrupt.h"
#include "net/fib_rules.h"
#include "net/inetdevice.h"
#include "net/ip_fib.h"
#include "net/ipmr.h"
#include "net/netdevice.h"
#include "net/netlink.h"
#include "net/raw.h"
#include "net/rtnetlink.h"
#include "net_namespace.h"
#include "netlink_attr.h"
#include "notifier.h"
#include "proc_fs.h"
#include "seq_file.h"
#include "slab.h"
#include "string.h"
#include "vfs.h"

namespace quarn {

namespace {

// A socket option or ioctl first finds the table its socket has picked, then works on it, holding
// RTNL while daemon ownership, interfaces or routes change. Ownership, kept in mroute_sk, starts
// at MRT_INIT and ends in the router-alert destructor, which also flushes the table. One attribute
// writer serves the notifications, the dump and the route queries; a query for an unknown route
// waits in the unresolved queue and is answered from there later. The resolved cache is read under
// RCU, the unresolved queue and interface counters with bottom halves off. A namespace gets its
// rule set before its first table.
constexpr u8 RTNL_FAMILY_IPMR = 128;
constexpr unsigned int RTNLGRP_IPV4_MROUTE = 6;
constexpr int MRT_VERSION_VALUE = 0x0305;
constexpr u32 MRT_TABLE_MAX = 999999999;

// An id of 0 means the socket has picked no table with mrt_opt_table, so it works on
// RT_TABLE_DEFAULT. The result is null when the table does not exist, which callers report as
// -ENOENT.
ipmr_table *table_of_socket(sock *sk)
{
	u32 id = raw_sk(sk)->mr_table_id;
	return ipmr_table_lookup(sock_net(sk), id ? id : RT_TABLE_DEFAULT);
}

// A raw socket keeps its protocol number in local_port, so both tests are needed: the number alone
// could be the port of another kind of socket.
bool is_igmp_raw(const sock *sk) { return sk->type == SOCK_RAW && sk->local_port == IPPROTO_IGMP; }

// The "all" multicast-forwarding value counts the tables with a daemon.
void all_mc_forwarding_change(net *ns, int delta)
{
	// The value is a count, not a flag: with two tables served it is 2, and when one daemon leaves
	// it drops to 1, so forwarding still reads as on. Both callers hold RTNL, which keeps this
	// read and write from losing an update.
	ipv4_devconf *all = ipv4_devconf_all(ns);
	ipv4_devconf_set(all, IPV4_DEVCONF_MC_FORWARDING, ipv4_devconf_get(all, IPV4_DEVCONF_MC_FORWARDING) + delta);
	ipv4_netconf_notify(ns, NETCONFA_MC_FORWARDING, NETCONFA_IFINDEX_ALL, all);
}

// The router-alert destructor of a daemon socket: its tables lose it and
// what it added.
void ipmr_daemon_socket_gone(sock *sk)
{
	// RTNL is taken here, so whoever ends the router-alert registration must not hold it already.
	// MRT_DONE accordingly calls ip_router_alert_control without the lock.
	net *ns = sock_net(sk);
	rtnl_lock();
	ipmr_table *mrt;
	list_for_each_entry(mrt, &ns->ipv4.mr_tables, list) {
		if (mrt->mroute_sk != sk)
			continue;
		all_mc_forwarding_change(ns, -1);
		// Ownership is cleared before the flush, so a lock-free reader of mroute_sk no longer
		// finds this socket while its routes are being removed.
		__atomic_store_n(&mrt->mroute_sk, nullptr, __ATOMIC_RELEASE);
		ipmr_flush_vifs_and_cache(mrt, false);
	}
	rtnl_unlock();
}

}  // namespace

// ---- Socket options -------------------------------------------------------------------------------

int ipmr_socket_setopt(sock *sk, int optname, user_ptr<const void> optval, unsigned int optlen)
{
	if (!is_igmp_raw(sk))
		return -EOPNOTSUPP;
	net *ns = sock_net(sk);
	ipmr_table *mrt = table_of_socket(sk);
	if (!mrt)
		return -ENOENT;
	// A snapshot taken without RTNL. Besides the permission test, it tells the add calls below
	// whether the entry comes from the daemon or from another privileged socket.
	bool daemon = sk == __atomic_load_n(&mrt->mroute_sk, __ATOMIC_ACQUIRE);
	if (optname != MRT_INIT && !daemon && !ns_capable(ns->owner_userns, CAP_NET_ADMIN))
		return -EACCES;
	int ret;
	switch (optname) {
	case MRT_INIT:
		if (optlen != sizeof(int))
			return -EINVAL;
		rtnl_lock();
		// This test and the store below share one RTNL hold, so two sockets racing through
		// MRT_INIT cannot both claim the table. A second MRT_INIT gets -EADDRINUSE, even from the
		// daemon itself.
		if (mrt->mroute_sk) {
			rtnl_unlock();
			return -EADDRINUSE;
		}
		// Registration comes first because it installs the destructor that later gives the table
		// back. If it fails, neither mroute_sk nor the forwarding count has changed and there is
		// nothing to undo.
		ret = ip_router_alert_control(sk, true, ipmr_daemon_socket_gone);
		if (!ret) {
			__atomic_store_n(&mrt->mroute_sk, sk, __ATOMIC_RELEASE);
			all_mc_forwarding_change(ns, 1);
		}
		rtnl_unlock();
		return ret;
	case MRT_DONE:
		if (!daemon)
			return -EACCES;
		return ip_router_alert_control(sk, false, nullptr);
	case MRT_ADD_VIF:
	case MRT_DEL_VIF: {
		if (optlen != sizeof(ipmr_vif_ctl))
			return -EINVAL;
		ipmr_vif_ctl vif;
		if (copy_from_user(&vif, optval.cast<const ipmr_vif_ctl>(), sizeof(vif)))
			return -EFAULT;
		// The bound applies to deletion as well as addition and keeps the index inside the
		// interface table: MAXVIFS - 1 is the highest value that passes.
		if (vif.vifc_vifi >= MAXVIFS)
			return -ENFILE;
		rtnl_lock();
		if (optname == MRT_ADD_VIF)
			ret = ipmr_vif_add(ns, mrt, &vif, daemon);
		else
			ret = ipmr_vif_del(mrt, vif.vifc_vifi, false, nullptr);
		rtnl_unlock();
		return ret;
	}
	case MRT_ADD_MFC:
	case MRT_DEL_MFC:
	case mrt_opt_add_mfc_proxy:
	case mrt_opt_del_mfc_proxy: {
		if (optlen != sizeof(ipmr_mfc_ctl))
			return -EINVAL;
		ipmr_mfc_ctl mfc;
		if (copy_from_user(&mfc, optval.cast<const ipmr_mfc_ctl>(), sizeof(mfc)))
			return -EFAULT;
		// The proxy options pass on the parent interface given by the caller. The plain ones pass
		// -1, which cannot be an interface index, so the entry code can tell the two apart.
		int parent = optname == mrt_opt_add_mfc_proxy || optname == mrt_opt_del_mfc_proxy ? mfc.mfcc_parent : -1;
		rtnl_lock();
		if (optname == MRT_DEL_MFC || optname == mrt_opt_del_mfc_proxy)
			ret = ipmr_mfc_del_entry(mrt, &mfc, parent);
		else
			ret = ipmr_mfc_add_entry(ns, mrt, &mfc, daemon, parent);
		rtnl_unlock();
		return ret;
	}
	case MRT_ASSERT: {
		int v;
		if (optlen != sizeof(v))
			return -EINVAL;
		if (get_user(v, optval.cast<const int>()))
			return -EFAULT;
		// Nonzero values are stored as true, so setting 5 reads back as 1 through MRT_ASSERT in
		// ipmr_socket_getopt.
		mrt->mroute_do_assert = v != 0;
		return 0;
	}
	case mrt_opt_table: {
		u32 v;
		if (optlen != sizeof(v))
			return -EINVAL;
		if (get_user(v, optval.cast<const u32>()))
			return -EFAULT;
		if (v > MRT_TABLE_MAX)
			return -EINVAL;
		rtnl_lock();
		ret = 0;
		// A daemon may not change tables. Otherwise table_of_socket would return the new table
		// while the old one still named this socket as its daemon, and MRT_DONE would fail its
		// ownership test.
		if (daemon)
			ret = -EBUSY;
		else if (!ipmr_table_create(ns, v))
			ret = -ENOMEM;
		else
			raw_sk(sk)->mr_table_id = v;
		rtnl_unlock();
		return ret;
	}
	default:
		return -ENOPROTOOPT;
	}
}

int ipmr_socket_getopt(sock *sk, int optname, user_ptr<void> optval, user_ptr<int> optlen)
{
	if (!is_igmp_raw(sk))
		return -EOPNOTSUPP;
	ipmr_table *mrt = table_of_socket(sk);
	if (!mrt)
		return -ENOENT;
	int val;
	if (optname == MRT_VERSION)
		val = MRT_VERSION_VALUE;
	else if (optname == MRT_ASSERT)
		val = mrt->mroute_do_assert;
	else
		return -ENOPROTOOPT;
	int olr;
	if (get_user(olr, optlen))
		return -EFAULT;
	// The length is compared as unsigned and capped at the size of an int: 2 stays 2, 100 becomes
	// 4, and -1 turns into a huge value and also becomes 4. The capped length is written back, so
	// the caller learns how many bytes it got.
	unsigned int len = static_cast<unsigned int>(olr) < 5 ? static_cast<unsigned int>(olr) : sizeof(int);
	if (put_user(static_cast<int>(len), optlen) || copy_to_user(optval, &val, len))
		return -EFAULT;
	return 0;
}

int ipmr_socket_ioctl(sock *sk, int cmd, unsigned long arg)
{
	ipmr_table *mrt = table_of_socket(sk);
	if (!mrt)
		return -ENOENT;
	user_ptr<void> uarg(static_cast<uintptr_t>(arg));
	switch (cmd) {
	case SIOCGETVIFCNT: {
		ipmr_vif_req vr;
		if (copy_from_user(&vr, uarg, sizeof(vr)))
			return -EFAULT;
		// An index below maxvif can still be an empty slot. That case is found by the dev test
		// further down and gives -EADDRNOTAVAIL, while an index out of range gives -EINVAL.
		if (vr.vifi >= mrt->maxvif)
			return -EINVAL;
		// With bottom halves off, packet processing on this CPU cannot change the counters halfway
		// through the copy. copy_to_user may fault and sleep, so it waits until they are on again.
		local_bh_disable();
		const ipmr_vif *vif = &mrt->vif_table[vr.vifi];
		bool present = vif->dev != nullptr;
		if (present) {
			vr.icount = vif->pkt_in;
			vr.ocount = vif->pkt_out;
			vr.ibytes = vif->bytes_in;
			vr.obytes = vif->bytes_out;
		}
		local_bh_enable();
		if (!present)
			return -EADDRNOTAVAIL;
		return copy_to_user(uarg, &vr, sizeof(vr)) ? -EFAULT : 0;
	}
	case SIOCGETSGCNT: {
		ipmr_sg_req sr;
		if (copy_from_user(&sr, uarg, sizeof(sr)))
			return -EFAULT;
		rcu_read_lock();
		// The entry may be freed once the RCU section ends, so its counters are copied into sr
		// inside it. Afterwards c is tested for null but not dereferenced.
		ipmr_mfc_entry *c = ipmr_mfc_lookup(mrt, sr.src, sr.grp);
		if (c) {
			sr.pktcnt = c->res.pkt;
			sr.bytecnt = c->res.bytes;
			sr.wrong_if = c->res.wrong_if;
		}
		rcu_read_unlock();
		if (!c)
			return -EADDRNOTAVAIL;
		return copy_to_user(uarg, &sr, sizeof(sr)) ? -EFAULT : 0;
	}
	default:
		return -ENOIOCTLCMD;
	}
}

// ---- Route messages -------------------------------------------------------------------------------

namespace {

constexpr int RTA_TABLE = 15, RTA_SRC = 2, RTA_DST = 1, RTA_IIF = 3, RTA_MULTIPATH = 9, RTA_MFC_STATS = 17;

// The parent, next hops and counters of a resolved entry; -ENOENT for an
// unresolved one (nothing added), -EMSGSIZE when they do not fit.
int ipmr_mfc_fill_attrs(ipmr_table *mrt, skbuff *skb, ipmr_mfc_entry *c, route_msg_header *rtm)
{
	if (c->parent >= MAXVIFS)
		return -ENOENT;
	// The parent slot may have no device; the route is then reported without RTA_IIF instead of
	// failing.
	if (mrt->vif_table[c->parent].dev &&
	    nla_put_u32(skb, RTA_IIF, static_cast<u32>(mrt->vif_table[c->parent].dev->ifindex)) < 0)
		return -EMSGSIZE;
	netlink_attr_header *mp = nla_nest_start(skb, RTA_MULTIPATH);
	if (!mp)
		return -EMSGSIZE;
	// Output interfaces lie in the range from minvif up to, but not including, maxvif, and a
	// threshold of 255 means the interface is not used. With minvif 1, maxvif 4 and thresholds 1,
	// 255 and 5 for slots 1 to 3, next hops are written for slots 1 and 3.
	for (int ct = c->res.minvif; ct < c->res.maxvif; ct++) {
		if (!mrt->vif_table[ct].dev || c->res.ttls[ct] >= 255)
			continue;
		// The record is 2 + 1 + 1 + 4 = 8 bytes, matching its own len field, and is appended
		// without an attribute header so that next hops follow one another inside the nest. The
		// hops byte carries the TTL threshold.
		struct {
			u16 len;
			u8 flags, hops;
			s32 ifindex;
		} nh = {8, 0, c->res.ttls[ct], mrt->vif_table[ct].dev->ifindex};
		if (nla_put_nohdr(skb, sizeof(nh), &nh)) {
			nla_nest_cancel(skb, mp);
			return -EMSGSIZE;
		}
	}
	nla_nest_end(skb, mp);
	u64 stats[3] = {c->res.pkt, c->res.bytes, c->res.wrong_if};
	if (nla_put(skb, RTA_MFC_STATS, sizeof(stats), stats) < 0)
		return -EMSGSIZE;
	rtm->type = route_type_multicast;
	// Success is 1 rather than 0 because ipmr_route_query_complete tests for a positive result.
	// ipmr_mfc_fill_msg looks just for negative ones.
	return 1;
}

int ipmr_mfc_fill_msg(ipmr_table *mrt, skbuff *skb, u32 portid, u32 seq, ipmr_mfc_entry *c, int cmd, int flags)
{
	netlink_msg_header *nlh = nlmsg_put(skb, portid, seq, cmd, sizeof(route_msg_header), flags);
	if (!nlh)
		return -EMSGSIZE;
	auto *rtm = static_cast<route_msg_header *>(nlmsg_data(nlh));
	rtm->family = RTNL_FAMILY_IPMR;
	rtm->dst_len = 32;
	rtm->src_len = 32;
	rtm->tos = 0;
	// The header field holds 8 bits, so table 300 appears here as 44. RTA_TABLE below carries the
	// full id, and readers should prefer it.
	rtm->table = static_cast<u8>(mrt->id);
	rtm->protocol = (c->flags & MFC_STATIC) ? 4 : 17;
	rtm->scope = 0;
	rtm->type = route_type_multicast;
	rtm->flags = 0;
	if (nla_put_u32(skb, RTA_TABLE, mrt->id) || nla_put(skb, RTA_SRC, 4, &c->origin) ||
	    nla_put(skb, RTA_DST, 4, &c->group))
		goto cancel;
	// -ENOENT is let through: an unresolved entry is still sent, with its table, source and group
	// but no interface, next hops or counters.
	if (int err = ipmr_mfc_fill_attrs(mrt, skb, c, rtm); err < 0 && err != -ENOENT)
		goto cancel;
	nlmsg_end(skb, nlh);
	return 0;
cancel:
	// Cancelling cuts the buffer back to where this message began, so the messages a dump has
	// already placed in it stay whole.
	nlmsg_cancel(skb, nlh);
	return -EMSGSIZE;
}

}  // namespace

void ipmr_mfc_notify(ipmr_table *mrt, ipmr_mfc_entry *c, int cmd)
{
	net *ns = mrt->ns;
	bool unresolved = c->parent >= MAXVIFS;
	// The sizes add up from the attributes. Headers of 16 + 12 and three attributes of 8 make 52;
	// a resolved entry adds 8 for RTA_IIF, 4 for the nest header, 28 for the counters and 8 for
	// each possible next hop. With maxvif 3 that is 92 + 24 = 116. A new attribute in the fill
	// functions must be counted here too.
	int size = unresolved ? 52 : 92 + 8 * mrt->maxvif;
	skbuff *skb = nlmsg_new(size, GFP_ATOMIC);
	int err = -ENOBUFS;
	if (skb) {
		err = ipmr_mfc_fill_msg(mrt, skb, 0, 0, c, cmd, 0);
		if (!err) {
			// rtnl_notify takes over the buffer, so this path returns without freeing it.
			rtnl_notify(skb, ns, 0, RTNLGRP_IPV4_MROUTE, nullptr, GFP_ATOMIC);
			return;
		}
		kfree_skb(skb);
	}
	// Listeners get the error on their sockets, which tells them that a notification was lost and
	// that a new dump is needed.
	rtnl_set_sk_err(ns, RTNLGRP_IPV4_MROUTE, err);
}

namespace {

// Dump state: args[0] table, args[1] bucket (64: the unresolved queue),
// args[2] entry within it.
int ipmr_mfc_dump(skbuff *skb, netlink_dump_state *cb)
{
	net *ns = sock_net(skb->owner_sock);
	long t = 0, s_t = cb->args[0], s_h = cb->args[1], s_e = cb->args[2];
	ipmr_table *mrt;
	rcu_read_lock();
	list_for_each_entry(mrt, &ns->ipv4.mr_tables, list) {
		// Tables finished in earlier calls are skipped without touching s_h and s_e, which belong
		// to the table where the last call stopped.
		if (t < s_t)
			goto next_table;
		for (long h = s_h; h <= static_cast<long>(MFC_LINES); h++) {
			long e = 0;
			bool unres = h == static_cast<long>(MFC_LINES);
			// RCU covers the resolved buckets, but the unresolved queue needs bottom halves off.
			// Both ways out of this round, the full buffer and the normal end, must turn them on
			// again.
			if (unres)
				local_bh_disable();
			list_link *head = unres ? &mrt->unres_queue : &mrt->mfc_cache[h];
			ipmr_mfc_entry *c;
			list_for_each_entry(c, head, list) {
				if (e < s_e) {
					e++;
					continue;
				}
				if (ipmr_mfc_fill_msg(mrt, skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, c, RTM_NEWROUTE,
						      NLM_F_MULTI) < 0) {
					if (unres)
						local_bh_enable();
					// The entry that did not fit is remembered by position and tried first next
					// time. Stopping at the third entry of bucket 5 in the first table saves 0, 5,
					// 2, and the next call skips two entries there.
					cb->args[0] = t, cb->args[1] = h, cb->args[2] = e;
					goto done;
				}
				e++;
			}
			if (unres)
				local_bh_enable();
			// The entry offset applies to the resumed bucket alone; without this reset, later
			// buckets would lose their first entries.
			s_e = 0;
		}
		s_h = 0;
	next_table:
		t++;
	}
	// Here t equals the number of tables, so the next call skips them all, adds nothing and
	// returns length 0, which ends the dump.
	cb->args[0] = t, cb->args[1] = 0, cb->args[2] = 0;
done:
	rcu_read_unlock();
	return static_cast<int>(skb->len);
}

}  // namespace

// A known route is written into skb at once and gives 1. For an unknown one, nowait gives -EAGAIN;
// otherwise a copy of the request is queued and the queueing result returned, with no route
// attributes added to the caller's skb.
int ipmr_route_query(net *ns, skbuff *skb, be32 saddr, be32 daddr, route_msg_header *rtm, bool nowait, u32 portid)
{
	ipmr_table *mrt = ipmr_table_lookup(ns, RT_TABLE_DEFAULT);
	if (!mrt)
		return -ENOENT;
	rcu_read_lock();
	ipmr_mfc_entry *c = ipmr_mfc_lookup(mrt, saddr, daddr);
	net_device *dev = skb->dev;
	// Without a device on the skb the index is -1. The lookup by group and interface is then
	// skipped, and an unknown route cannot be queued, which gives -ENODEV.
	int vif = dev ? ipmr_vif_index_of(mrt, dev) : -1;
	if (!c && vif >= 0)
		c = ipmr_mfc_lookup_group(mrt, daddr, vif);
	if (!c) {
		rcu_read_unlock();
		if (nowait)
			return -EAGAIN;
		if (vif < 0)
			return -ENODEV;
		skbuff *q = skb_copy(skb, GFP_ATOMIC);
		if (!q)
			return -ENOMEM;
		// A placeholder header of version 0 marks a query among the
		// unresolved packets; the source and group find their entry.
		skb_push(q, sizeof(ipv4_header));
		skb_reset_network_header(q);
		ipv4_header *iph = ip_hdr(q);
		memset(iph, 0, sizeof(*iph));
		iph->version_ihl = 0x05;
		iph->saddr = saddr;
		iph->daddr = daddr;
		// The port id travels with the queued copy because ipmr_route_query_complete and
		// ipmr_route_query_fail send their answer to it after this call has returned.
		NETLINK_CB(q).portid = portid;
		return ipmr_unres_queue_packet(mrt, vif, q);
	}
	local_bh_disable();
	int err = ipmr_mfc_fill_attrs(mrt, skb, c, rtm);
	local_bh_enable();
	rcu_read_unlock();
	return err;
}

void ipmr_route_query_complete(ipmr_table *mrt, skbuff *skb, ipmr_mfc_entry *c)
{
	// Removes the placeholder header pushed by ipmr_route_query, so that data points at the
	// netlink header again.
	skb_pull(skb, sizeof(ipv4_header));
	auto *nlh = reinterpret_cast<netlink_msg_header *>(skb->data);
	int err = ipmr_mfc_fill_attrs(mrt, skb, c, static_cast<route_msg_header *>(nlmsg_data(nlh)));
	if (err > 0) {
		// The attributes were appended after the netlink header was written, so its length is
		// worked out again from the new tail.
		nlh->nlmsg_len = static_cast<u32>(skb->tail - reinterpret_cast<u8 *>(nlh));
		rtnl_unicast(skb, mrt->ns, NETLINK_CB(skb).portid);
		return;
	}
	// ipmr_route_query_fail pulls the placeholder itself. Without this push it would cut into the
	// netlink message.
	skb_push(skb, sizeof(ipv4_header));
	ipmr_route_query_fail(mrt, skb, -EMSGSIZE);
}

void ipmr_route_query_fail(ipmr_table *mrt, skbuff *skb, int err)
{
	// The placeholder header off, the request's reply turned into an error.
	skb_pull(skb, sizeof(ipv4_header));
	auto *nlh = reinterpret_cast<netlink_msg_header *>(skb->data);
	nlh->nlmsg_type = NLMSG_ERROR;
	// The reply shrinks to a netlink header and an error payload, 16 + 4 + 16 = 36 bytes, and
	// skb_trim drops whatever follows.
	nlh->nlmsg_len = static_cast<u32>(nlmsg_msg_size(sizeof(netlink_error_payload)));
	skb_trim(skb, nlh->nlmsg_len);
	auto *e = static_cast<netlink_error_payload *>(nlmsg_data(nlh));
	e->error = err;
	memset(&e->msg, 0, sizeof(e->msg));
	rtnl_unicast(skb, mrt->ns, NETLINK_CB(skb).portid);
}

// ---- Multicast policy rules -----------------------------------------------------------------------

namespace {

int ipmr_rule_apply(policy_rule *rule, const policy_flow *, int, policy_lookup_arg *arg)
{
	switch (rule->action) {
	case rule_action_to_table:
		break;
	case rule_action_unreachable:
		return -ENETUNREACH;
	case rule_action_prohibit:
	case 12:
		return -EACCES;
	default:
		return -EINVAL;
	}
	// The table is looked up but not created. A rule naming a missing table gives -EAGAIN,
	// distinct from the errors of the refusing actions above.
	ipmr_table *mrt = ipmr_table_lookup(rule->ns, rule->table);
	if (!mrt)
		return -EAGAIN;
	*static_cast<ipmr_table **>(arg->result) = mrt;
	return 0;
}

// The family adds no selector of its own: the match accepts whatever flow it is given, setup
// stores nothing, and the comparison finds no difference between two rules.
bool ipmr_rule_match_all(policy_rule *, const policy_flow *, int) { return true; }
int ipmr_rule_setup(policy_rule *, skbuff *, rule_msg_header *, netlink_attr_header **) { return 0; }
bool ipmr_rule_same(policy_rule *, rule_msg_header *, netlink_attr_header **) { return true; }
int ipmr_rule_fill_header(policy_rule *, skbuff *, rule_msg_header *hdr)
{
	hdr->dst_len = 0;
	hdr->src_len = 0;
	hdr->tos = 0;
	return 0;
}

// Slots are positional, with the index being the attribute number, so the empty ones must stay.
// The first row covers 0 to 9, the second 10 to 14 and the third starts at 15.
const netlink_attr_policy ipmr_rule_policy[rule_attr_max + 1] = {
	{}, {}, {}, {attr_policy_string, 15}, {attr_policy_u32, 0}, {}, {attr_policy_u32, 0}, {}, {}, {},
	{attr_policy_u32, 0}, {attr_policy_u32, 0}, {}, {attr_policy_u32, 0}, {attr_policy_u32, 0},
	{attr_policy_u32, 0}, {attr_policy_u32, 0}, {attr_policy_string, 15},
};

const policy_rule_ops ipmr_rules_template = {
	.family = RTNL_FAMILY_IPMR,
	.rule_size = sizeof(policy_rule),
	.addr_size = 4,
	.action = ipmr_rule_apply,
	.match = ipmr_rule_match_all,
	.configure = ipmr_rule_setup,
	.compare = ipmr_rule_same,
	.fill = ipmr_rule_fill_header,
	.default_pref = fib_default_rule_pref,
	.nlgroup = rtnlgrp_ipv4_rule,
	.policy = ipmr_rule_policy,
};

}  // namespace

int ipmr_fib_lookup(net *ns, ipv4_flow_key *fl4, ipmr_table **mrt)
{
	policy_lookup_arg arg = {};
	// ipmr_rule_apply writes the table through this pointer just before it returns 0; its error
	// returns leave the caller's variable as it was.
	arg.result = mrt;
	arg.flags = policy_lookup_noref;
	policy_flow flow = {fl4->in_ifindex, fl4->out_ifindex, fl4->mark, fl4};
	int err = fib_rules_lookup(static_cast<policy_rule_ops *>(ns->ipv4.mr_rules_ops), &flow, 0, &arg);
	return err < 0 ? err : 0;
}

// ---- /proc/net/ip_mr_vif and ip_mr_cache ----------------------------------------------------------

namespace {

int ipmr_vif_show(seq_file *f, void *)
{
	ipmr_table *mrt = ipmr_table_lookup(&init_net, RT_TABLE_DEFAULT);
	if (!mrt)
		return -ENOENT;
	seq_puts(f, "Interface      BytesIn  PktsIn  BytesOut PktsOut Flags Local    Remote\n");
	local_bh_disable();
	for (int i = 0; i < mrt->maxvif; i++) {
		const ipmr_vif *v = &mrt->vif_table[i];
		if (!v->dev)
			continue;
		seq_printf(f, "%2d %-10s %8ld %7ld  %8ld %7ld %05X %08X %08X\n", i, v->dev->name,
			   static_cast<long>(v->bytes_in), static_cast<long>(v->pkt_in), static_cast<long>(v->bytes_out),
			   static_cast<long>(v->pkt_out), v->flags, v->local, v->remote);
	}
	local_bh_enable();
	return 0;
}

void cache_line(seq_file *f, ipmr_table *mrt, const ipmr_mfc_entry *c)
{
	// The parent is printed as a signed short, so a stored 65535 shows as -1.
	seq_printf(f, "%08X %08X %-3hd", c->group, c->origin, static_cast<short>(c->parent));
	if (c->parent < MAXVIFS) {
		seq_printf(f, " %8lu %8lu %8lu", static_cast<unsigned long>(c->res.pkt),
			   static_cast<unsigned long>(c->res.bytes), static_cast<unsigned long>(c->res.wrong_if));
		for (int n = c->res.minvif; n < c->res.maxvif; n++)
			if (mrt->vif_table[n].dev && c->res.ttls[n] < 255)
				seq_printf(f, " %2d:%-3d", n, c->res.ttls[n]);
	} else {
		// Unresolved entries print zeros to keep the columns in line, without reading their
		// counters or output interfaces.
		seq_printf(f, " %8lu %8lu %8lu", 0ul, 0ul, 0ul);
	}
	seq_putc(f, '\n');
}

int ipmr_cache_show(seq_file *f, void *)
{
	ipmr_table *mrt = ipmr_table_lookup(&init_net, RT_TABLE_DEFAULT);
	if (!mrt)
		return -ENOENT;
	seq_puts(f, "Group    Origin   Iif     Pkts    Bytes    Wrong Oifs\n");
	rcu_read_lock();
	ipmr_mfc_entry *c;
	for (list_link &line : mrt->mfc_cache)
		list_for_each_entry(c, &line, list)
			cache_line(f, mrt, c);
	rcu_read_unlock();
	local_bh_disable();
	list_for_each_entry(c, &mrt->unres_queue, list)
		cache_line(f, mrt, c);
	local_bh_enable();
	return 0;
}

int ipmr_vif_open(inode_cache *inode, filp *file) { return single_open_net(inode, file, ipmr_vif_show); }
int ipmr_cache_open(inode_cache *inode, filp *file) { return single_open_net(inode, file, ipmr_cache_show); }

const file_ops ipmr_vif_fops = {.llseek = seq_lseek, .read = seq_read, .open = ipmr_vif_open, .release = single_release_net};
const file_ops ipmr_cache_fops = {
	.llseek = seq_lseek, .read = seq_read, .open = ipmr_cache_open, .release = single_release_net};

}  // namespace

// ---- Set-up ---------------------------------------------------------------------------------------

int ipmr_net_setup(net *ns)
{
	policy_rule_ops *ops = fib_rules_register(&ipmr_rules_template, ns);
	if (IS_ERR(ops))
		return static_cast<int>(PTR_ERR(ops));
	// The list head must be ready before ipmr_table_create, since the new table is linked into it.
	INIT_LIST_HEAD(&ns->ipv4.mr_tables);
	ipmr_table *mrt = ipmr_table_create(ns, RT_TABLE_DEFAULT);
	if (!mrt) {
		fib_rules_unregister(ops);
		return -ENOMEM;
	}
	// ipmr_rule_match_all adds no condition, so this rule leads lookups to the default table
	// unless a rule tried earlier settles them.
	int err = fib_default_rule_add(ops, 0x7FFF, RT_TABLE_DEFAULT, 0);
	if (err) {
		// Undoes the set-up in reverse: the timer is stopped, the table emptied and unlinked, and
		// only then freed, before the rule set goes.
		del_timer(&mrt->unres_timer);
		ipmr_flush_vifs_and_cache(mrt, true);
		list_del(&mrt->list);
		kfree(mrt);
		fib_rules_unregister(ops);
		return err;
	}
	// ipmr_fib_lookup reads this pointer, so it is set once the default rule is in place.
	ns->ipv4.mr_rules_ops = ops;
	if (!proc_create("ip_mr_vif", 0444, ns->proc_dir, &ipmr_vif_fops))
		return -ENOMEM;
	if (!proc_create("ip_mr_cache", 0444, ns->proc_dir, &ipmr_cache_fops)) {
		remove_proc_entry("ip_mr_vif", ns->proc_dir);
		return -ENOMEM;
	}
	return 0;
}

namespace {

pernet_ops ipmr_net_ops = {{}, ipmr_net_setup, nullptr, nullptr, nullptr, 0};
notifier_entry ipmr_notifier = {.notifier_call = ipmr_device_notify, .next = nullptr, .priority = 0};

}  // namespace

int ipmr_init()
{
	// The entry cache comes before the namespace registration, whose set-up creates tables. The
	// dump handler is registered last, after both steps that can fail, so an error return leaves
	// no handler behind.
	ipmr_cache_init();
	int err = register_pernet_subsys(&ipmr_net_ops);
	if (err)
		return err;
	err = register_netdevice_notifier(&ipmr_notifier);
	if (err) {
		unregister_pernet_subsys(&ipmr_net_ops);
		return err;
	}
	rtnl_register(RTNL_FAMILY_IPMR, RTM_GETROUTE, nullptr, ipmr_mfc_dump, nullptr);
	return 0;
}

}  // namespace quarn
