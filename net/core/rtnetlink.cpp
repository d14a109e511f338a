// Routing netlink, the configuration channel of the network stack: the
// namespace's kernel socket of protocol 0 and its input, the table of
// request and dump handlers by address family and message type with the
// permission rule, dump start-up, the sending helpers, the route metrics
// and cache information of route dumps, and the registries of link kinds
// and of per-family link attribute operations.
//
// Every request handler runs under RTNL, taken around the whole received
// buffer; every dump step too, since RTNL is the socket's callback mutex.
#include "net/rtnetlink.h"

#include "capability.h"
#include "errno.h"
#include "jiffies.h"
#include "mutex.h"
#include "net/dst.h"
#include "net/netdevice.h"
#include "net/sock.h"
#include "net/socket.h"
#include "net/tcp.h"
#include "net_namespace.h"
#include "panic.h"
#include "slab.h"
#include "string.h"
#include "wait.h"

namespace quarn {

// Both lists change under RTNL: the plain register functions take the lock, and those starting
// with two underscores expect the caller to hold it.
LIST_HEAD(rtnl_af_link_list);
LIST_HEAD(rtnl_link_kinds);

// A destination entry's reference count, last use (jiffies) and use
// count (the destination cache's).
void dst_cache_counts(const dst_cache_entry *dst, u32 *refcount, unsigned long *last_use, u32 *use_count);
// Woken whenever a device's destructor has run.
extern waitqueue_head netdev_unregistering_wq;

namespace {

struct rtnl_handler_entry {
	rtnl_request_fn request_handler;
	rtnl_dump_fn dump_handler;
	rtnl_dump_size_fn dump_size_estimate;
};
// With 4-byte pointers an entry is 12 bytes, and 912 bytes make 76 message types. A new field or a
// changed type range stops the build here.
static_assert(sizeof(rtnl_handler_entry) * RTM_NR_MSGTYPES == 912);

// A family's block stays null until its first registration, so readers must test it before
// indexing.
rtnl_handler_entry *rtnl_handler_table[RTNL_FAMILY_MAX + 1];

// The result is used as an array index without a further check, so msgtype must lie between
// RTM_BASE and RTM_MAX.
int rtnl_msgindex(int msgtype) { return msgtype - RTM_BASE; }

// The slot of (family, index), falling back to family 0's when the
// family has no block or an empty slot.
template <typename F>
F rtnl_find(int family, int index, F rtnl_handler_entry::*slot)
{
	if (family < 0 || family > RTNL_FAMILY_MAX)
		family = 0;
	// The fallback is decided per slot: a family with a request handler but no dump handler still
	// gets family 0's dump. The result is null when family 0 has nothing either, and rtnl_dispatch
	// turns a missing handler into -EOPNOTSUPP.
	rtnl_handler_entry *tab = rtnl_handler_table[family];
	if (!tab || !(tab[index].*slot))
		tab = rtnl_handler_table[0];
	return tab ? tab[index].*slot : nullptr;
}

}  // namespace

// Null arguments leave their slots alone, so the request and dump handlers of one message type can
// be registered by separate calls. A second non-null handler replaces the first.
int __rtnl_register(int family, int msgtype, rtnl_request_fn request, rtnl_dump_fn dump,
		    rtnl_dump_size_fn dump_size)
{
	if (family < 0 || family > RTNL_FAMILY_MAX || msgtype < RTM_BASE || msgtype > RTM_MAX)
		return -EINVAL;
	int index = rtnl_msgindex(msgtype);
	rtnl_handler_entry *tab = rtnl_handler_table[family];
	if (!tab) {
		// The block must start zeroed, because a null slot is what sends rtnl_find to family 0.
		tab = static_cast<rtnl_handler_entry *>(kcalloc(RTM_NR_MSGTYPES, sizeof(*tab), GFP_KERNEL));
		if (!tab)
			return -ENOBUFS;
		rtnl_handler_table[family] = tab;
	}
	if (request)
		tab[index].request_handler = request;
	if (dump)
		tab[index].dump_handler = dump;
	if (dump_size)
		tab[index].dump_size_estimate = dump_size;
	return 0;
}

void rtnl_register(int family, int msgtype, rtnl_request_fn request, rtnl_dump_fn dump,
		   rtnl_dump_size_fn dump_size)
{
	if (__rtnl_register(family, msgtype, request, dump, dump_size) < 0)
		panic("Unable to register rtnetlink message handler, protocol = %d, message type = %d", family,
		      msgtype);
}

int rtnl_unregister(int family, int msgtype)
{
	if (family < 0 || family > RTNL_FAMILY_MAX || msgtype < RTM_BASE || msgtype > RTM_MAX)
		return -EINVAL;
	rtnl_handler_entry *tab = rtnl_handler_table[family];
	if (!tab)
		return -ENOENT;
	tab[rtnl_msgindex(msgtype)].request_handler = nullptr;
	tab[rtnl_msgindex(msgtype)].dump_handler = nullptr;
	return 0;
}

void rtnl_unregister_all(int family)
{
	if (family < 0 || family > RTNL_FAMILY_MAX)
		return;
	// From here on lookups for this family use family 0's handlers; for family 0 itself the
	// fallback is gone.
	kfree(rtnl_handler_table[family]);
	rtnl_handler_table[family] = nullptr;
}

// ---- Link kinds and per-family link attributes ---------------------------------------------------

const rtnl_link_kind_ops *rtnl_link_kind_lookup(const char *kind)
{
	list_link *pos;
	list_for_each(pos, &rtnl_link_kinds) {
		auto *ops = container_of(pos, &rtnl_link_kind_ops::list);
		if (!strcmp(ops->kind_name, kind))
			return ops;
	}
	return nullptr;
}

int __rtnl_link_register(rtnl_link_kind_ops *ops)
{
	if (rtnl_link_kind_lookup(ops->kind_name))
		return -EEXIST;
	// A kind that can set up devices gets plain unregistration as its default deletion. A kind
	// with neither function keeps a null delete_link, and netdev_link_kind_dellink returns false
	// for its devices.
	if (ops->setup_device && !ops->delete_link)
		ops->delete_link = unregister_netdevice_queue;
	list_add_tail(&ops->list, &rtnl_link_kinds);
	return 0;
}

int rtnl_link_register(rtnl_link_kind_ops *ops)
{
	rtnl_lock();
	int err = __rtnl_link_register(ops);
	rtnl_unlock();
	return err;
}

void __rtnl_link_unregister(rtnl_link_kind_ops *ops)
{
	LIST_HEAD(kill_list);
	net *ns = &init_net;
	list_link *pos;
	// The walk reads the next link from dev after delete_link returns, so delete_link must only
	// queue the device on kill_list and leave it in the namespace's list. The real unregistration
	// follows in one batch, and the kind leaves the registry last.
	list_for_each(pos, &ns->device_list) {
		net_device *dev = container_of(pos, &net_device::device_list_link);
		if (dev->link_kind_ops == ops)
			ops->delete_link(dev, &kill_list);
	}
	unregister_netdevice_many(&kill_list);
	list_del(&ops->list);
}

void rtnl_link_unregister(rtnl_link_kind_ops *ops)
{
	// pernet_mutex is the outer lock and RTNL the inner one; taking them the other way round
	// elsewhere could deadlock.
	mutex_lock(&pernet_mutex);
	for (;;) {
		rtnl_lock();
		// The count is tested again under RTNL after each wait, since it can rise between the
		// wake-up and the lock. The loop ends with RTNL held, so the count seen as zero still
		// holds when the kind is removed. RTNL is dropped before sleeping so that others can make
		// progress.
		if (!init_net.devices_unregistering)
			break;
		__rtnl_unlock();
		wait_event(netdev_unregistering_wq, !init_net.devices_unregistering);
	}
	__rtnl_link_unregister(ops);
	rtnl_unlock();
	mutex_unlock(&pernet_mutex);
}

// False means that nothing was done and the caller has to remove the device some other way.
bool netdev_link_kind_dellink(net_device *dev, list_link *kill_list)
{
	if (!dev->link_kind_ops || !dev->link_kind_ops->delete_link)
		return false;
	dev->link_kind_ops->delete_link(dev, kill_list);
	return true;
}

void __rtnl_af_register(rtnl_af_link_ops *ops) { list_add_tail(&ops->list, &rtnl_af_link_list); }

void rtnl_af_register(rtnl_af_link_ops *ops)
{
	rtnl_lock();
	__rtnl_af_register(ops);
	rtnl_unlock();
}

void __rtnl_af_unregister(rtnl_af_link_ops *ops) { list_del(&ops->list); }

void rtnl_af_unregister(rtnl_af_link_ops *ops)
{
	rtnl_lock();
	__rtnl_af_unregister(ops);
	rtnl_unlock();
}

// ---- Sending -----------------------------------------------------------------------------------------

int rtnl_unicast(skbuff *skb, net *ns, u32 portid)
{
	int err = netlink_unicast(ns->rtnl_sock, skb, portid, MSG_DONTWAIT);
	// netlink_unicast returns the number of bytes sent on success, which callers here expect as 0.
	return err > 0 ? 0 : err;
}

void rtnl_notify(skbuff *skb, net *ns, u32 portid, u32 group, const netlink_msg_header *nlh, gfp_t gfp)
{
	// The sender gets a copy only if its request asked for an echo; a null nlh marks an
	// announcement that no request caused.
	int report = nlh && (nlh->nlmsg_flags & NLM_F_ECHO);
	nlmsg_notify(ns->rtnl_sock, skb, portid, group, report, gfp);
}

void rtnl_set_sk_err(net *ns, u32 group, int error) { netlink_set_err(ns->rtnl_sock, 0, group, error); }

int rtnl_send_group(skbuff *skb, net *ns, u32 portid, unsigned int group, int echo)
{
	sock *rtnl = ns->rtnl_sock;
	NETLINK_CB(skb).dst_group = group;
	// The broadcast uses up one reference and the unicast another, so an echo needs a second one
	// before the first send.
	if (echo)
		skb_get(skb);
	netlink_broadcast(rtnl, skb, portid, group, GFP_KERNEL);
	int err = 0;
	if (echo)
		err = netlink_unicast(rtnl, skb, portid, MSG_DONTWAIT);
	return err;
}

// ---- Route dump helpers ------------------------------------------------------------------------------

int rtnetlink_put_metrics(skbuff *skb, const u32 *metrics)
{
	constexpr int RTA_METRICS = 8;
	constexpr int RTAX_CC_ALGO = 16;
	netlink_attr_header *mx = nla_nest_start(skb, RTA_METRICS);
	if (!mx)
		return -ENOBUFS;
	bool put = false;
	// Array index i is attribute type i + 1, so metrics[0] is written as type 1. A zero metric
	// counts as unset and is left out.
	for (int i = 0; i < 16; i++) {
		if (!metrics[i])
			continue;
		// Index 15 holds a key rather than a number to send: the algorithm's name goes out, and a
		// key without a name is skipped.
		if (i == RTAX_CC_ALGO - 1) {
			char buffer[TCP_CA_NAME_MAX];
			const char *name = tcp_ca_get_name_by_key(metrics[i], buffer);
			if (!name)
				continue;
			if (nla_put_string(skb, i + 1, name))
				goto nla_put_failure;
		} else if (nla_put_u32(skb, i + 1, metrics[i])) {
			goto nla_put_failure;
		}
		put = true;
	}
	// With nothing written the empty nest is taken back, and that is success, not an error.
	if (!put) {
		nla_nest_cancel(skb, mx);
		return 0;
	}
	return nla_nest_end(skb, mx);

nla_put_failure:
	nla_nest_cancel(skb, mx);
	return -EMSGSIZE;
}

int rtnl_put_cacheinfo(skbuff *skb, dst_cache_entry *dst, u32 id, long expires, u32 error)
{
	constexpr int RTA_CACHEINFO = 12;
	rtnl_route_cache_info ci = {};
	if (dst) {
		unsigned long last_use = 0;
		dst_cache_counts(dst, &ci.refcount, &last_use, &ci.use_count);
		// Subtracting unsigned and then reading the result as signed keeps the age right when
		// jiffies wraps; a last use in the future is reported as 0.
		long since = static_cast<long>(jiffies - last_use);
		ci.last_use = since > 0 ? static_cast<u32>(jiffies_to_clock_t(static_cast<unsigned long>(since))) : 0;
	}
	if (expires) {
		// The sign is kept apart so that only the magnitude is converted and capped at 2147483647.
		// If five jiffies made one clock tick, an expires of -500 would go out as -100. Zero means
		// no expiry and leaves the field 0.
		unsigned long mag = static_cast<unsigned long>(expires < 0 ? -expires : expires);
		long ticks = jiffies_to_clock_t(mag);
		if (ticks > 2147483647L || ticks < 0)
			ticks = 2147483647L;
		ci.expires = static_cast<u32>(expires < 0 ? -ticks : ticks);
	}
	ci.error = error;
	ci.id = id;
	return nla_put(skb, RTA_CACHEINFO, sizeof(ci), &ci);
}

// ---- Input and dispatch ------------------------------------------------------------------------------

namespace {

// The family-0 dump of address and route gets: every family's own dump in
// turn, from the family where the last step stopped.
int rtnl_dump_every_family(skbuff *skb, netlink_dump_state *cb)
{
	int type = cb->nlh->nlmsg_type - RTM_BASE;
	// Starting at 1 leaves out family 0, whose dump handler is this very function.
	int s_idx = cb->family ? cb->family : 1;
	int idx = 1;
	for (; idx <= RTNL_FAMILY_MAX; idx++) {
		if (idx < s_idx || idx == 17)  // packet sockets' family has no routes
			continue;
		rtnl_handler_entry *tab = rtnl_handler_table[idx];
		if (!tab || !tab[type].dump_handler)
			continue;
		// The family being resumed needs its saved position, but a later one must start from zero,
		// or it would skip entries by another family's count.
		if (idx > s_idx) {
			memset(cb->args, 0, sizeof(cb->args));
			cb->prev_seq = 0;
			cb->seq = 0;
		}
		// A non-zero return ends this step, and the next one calls the same family again. Once
		// that family adds nothing and returns 0, the loop moves on. After the last family idx is
		// RTNL_FAMILY_MAX + 1, so the following step skips them all and returns 0 for an empty
		// buffer.
		if (tab[type].dump_handler(skb, cb))
			break;
	}
	cb->family = static_cast<u16>(idx);
	return static_cast<int>(skb->len);
}

int rtnl_dispatch(skbuff *skb, netlink_msg_header *nlh)
{
	int type = nlh->nlmsg_type;
	if (type > RTM_MAX)
		return -EOPNOTSUPP;
	// A bare header has no family byte to read, so it is accepted and ignored.
	if (nlh->nlmsg_len == NLMSG_HDRLEN)
		return 0;
	int family = *static_cast<const u8 *>(nlmsg_data(nlh));
	int index = rtnl_msgindex(type);
	// Message types come in groups of four: new, delete, get, set. With RTM_BASE at 16, type 90
	// gives index 74 and kind 2, a get, while type 88 gives 72 and kind 0. Gets are open to
	// everyone; the other kinds need CAP_NET_ADMIN.
	int kind = index & 3;
	if (kind != 2 && !netlink_net_capable(skb, CAP_NET_ADMIN))
		return -EPERM;

	if (kind == 2 && (nlh->nlmsg_flags & NLM_F_DUMP)) {
		rtnl_dump_fn dumpit = rtnl_find(family, index, &rtnl_handler_entry::dump_handler);
		if (!dumpit)
			return -EOPNOTSUPP;
		rtnl_dump_size_fn sizeit = rtnl_find(family, index, &rtnl_handler_entry::dump_size_estimate);
		u16 min_dump_alloc = sizeit ? sizeit(skb, nlh) : 0;
		netlink_dump_request req = {};
		req.dump = dumpit;
		req.min_dump_alloc = min_dump_alloc;
		net *ns = sock_net(skb->owner_sock);
		// RTNL is also the socket's cb_mutex, which starting a dump takes itself, so holding it
		// here would deadlock. It is taken again because rtnl_input unlocks it at the end. The
		// handlers and the size estimate are fetched before the gap.
		__rtnl_unlock();
		int err = __netlink_dump_start(ns->rtnl_sock, skb, nlh, &req);
		rtnl_lock();
		return err;
	}

	rtnl_request_fn doit = rtnl_find(family, index, &rtnl_handler_entry::request_handler);
	if (!doit)
		return -EOPNOTSUPP;
	return doit(skb, nlh);
}

void rtnl_input(skbuff *skb)
{
	rtnl_lock();
	netlink_rcv_skb(skb, rtnl_dispatch);
	rtnl_unlock();
}

int rtnl_net_init(net *ns)
{
	netlink_kernel_config cfg = {};
	cfg.groups = RTNLGRP_MAX;
	// Lets unprivileged sockets join the multicast groups and listen.
	cfg.flags = NL_CFG_F_NONROOT_RECV;
	cfg.input = rtnl_input;
	// Sharing RTNL as the callback mutex is what puts dump steps under the same lock as requests.
	cfg.cb_mutex = &rtnl_config_mutex;
	ns->rtnl_sock = netlink_kernel_create(ns, NETLINK_ROUTE, &cfg);
	return ns->rtnl_sock ? 0 : -ENOMEM;
}

void rtnl_net_exit(net *ns)
{
	netlink_kernel_release(ns->rtnl_sock);
	ns->rtnl_sock = nullptr;
}

pernet_ops rtnetlink_net_ops = {
	.list = {},
	.init = rtnl_net_init,
	.exit = rtnl_net_exit,
	.exit_batch = nullptr,
	.id = nullptr,
	.size = 0,
};

}  // namespace

void rtnetlink_init()
{
	if (register_pernet_subsys(&rtnetlink_net_ops))
		panic("rtnetlink_init: cannot initialize rtnetlink\n");
	rtnl_link_init();
	rtnl_netns_ids_init();
	// Registered as family 0's dump, so it runs for family 0 and for families that have no dump of
	// their own.
	rtnl_register(0, RTM_GETADDR, nullptr, rtnl_dump_every_family, nullptr);
	rtnl_register(0, RTM_GETROUTE, nullptr, rtnl_dump_every_family, nullptr);
}

}  // namespace quarn
