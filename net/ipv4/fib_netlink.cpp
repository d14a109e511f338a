// Route messages of routing netlink (RTM_NEWROUTE, RTM_DELROUTE and the
// RTM_GETROUTE dump) with their announcements, the FIB-lookup netlink
// protocol, the file /proc/net/route, and the FIB's start-up and
// namespace set-up.
//
// Route changes run under the routing-netlink mutex; dumps and lookups
// under RCU.
#define QUARN_NET_FILE "net/ipv4/fib_netlink.cpp"
#include "errno.h"
#include "net/inetdevice.h"
#include "net/ip_fib.h"
#include "net/netdevice.h"
#include "net/netlink.h"
#include "net/rtnetlink.h"
#include "net/sock.h"
#include "netlink_attr.h"
#include "proc_fs.h"
#include "rcupdate.h"
#include "seq_file.h"
#include "string.h"
#include "vfs.h"

namespace quarn {

// The services of the policy rules (fib_rules.cpp).
int ipv4_rules_net_setup(net *ns);
void fib4_rules_unregister_net(net *ns);

namespace {

sock *fib_lookup_socket;  // the FIB-lookup protocol's kernel socket

}  // namespace

// ---- Route messages ------------------------------------------------------------------------------

namespace {

// By type, up to 20: the 4-byte attributes at least 4 bytes, the
// metrics nested, the next hops at least 8 bytes; the rest unchecked.
const netlink_attr_policy route_policy[route_attr_max + 1] = {
	{},
	{attr_policy_u32, 0},	     // route_attr_dst
	{attr_policy_u32, 0},	     // route_attr_src
	{attr_policy_u32, 0},	     // route_attr_iif
	{attr_policy_u32, 0},	     // route_attr_oif
	{attr_policy_u32, 0},	     // route_attr_gateway
	{attr_policy_u32, 0},	     // route_attr_priority
	{attr_policy_u32, 0},	     // route_attr_prefsrc
	{attr_policy_nested, 0},     // route_attr_metrics
	{attr_policy_unspec, 8},     // route_attr_multipath
	{},
	{attr_policy_u32, 0},	     // route_attr_flow
	{},
	{},
	{},
	{attr_policy_u32, 0},	     // route_attr_table
	{attr_policy_u32, 0},	     // route_attr_mark
	{},
	{},
	{},
	{},
};

}  // namespace


int fib_route_message_to_config(net *ns, skbuff *skb, netlink_msg_header *nlh, fib_route_config *cfg)
{
	if (nlh->nlmsg_len < NLMSG_HDRLEN + sizeof(route_msg_header))
		return -EINVAL;
	netlink_attr_header *tb[route_attr_max + 1] = {};
	if (nlmsg_parse(nlh, sizeof(route_msg_header), tb, route_attr_max, route_policy) < 0)
		return -EINVAL;
	auto *rtm = static_cast<route_msg_header *>(nlmsg_data(nlh));
	memset(cfg, 0, sizeof(*cfg));
	cfg->prefix_len = rtm->dst_len;
	cfg->tos = rtm->tos;
	cfg->table = rtm->table;
	cfg->protocol = rtm->protocol;
	cfg->scope = rtm->scope;
	cfg->type = rtm->type;
	cfg->flags = rtm->flags;
	cfg->nl_flags = nlh->nlmsg_flags;
	cfg->request = reinterpret_cast<const nlmsghdr *>(nlh);
	cfg->ns = ns;
	cfg->port_id = NETLINK_CB(skb).portid;
	if (cfg->type > route_type_max)
		return -EINVAL;
	if (tb[route_attr_dst])
		cfg->dst = nla_get<be32>(tb[route_attr_dst]);
	if (tb[route_attr_oif])
		cfg->out_ifindex = nla_get_s32(tb[route_attr_oif]);
	if (tb[route_attr_gateway])
		cfg->gateway = nla_get<be32>(tb[route_attr_gateway]);
	if (tb[route_attr_priority])
		cfg->priority = nla_get_u32(tb[route_attr_priority]);
	if (tb[route_attr_prefsrc])
		cfg->prefsrc = nla_get<be32>(tb[route_attr_prefsrc]);
	if (tb[route_attr_metrics]) {
		cfg->metrics = nla_data(tb[route_attr_metrics]);
		cfg->metrics_len = nla_len(tb[route_attr_metrics]);
	}
	if (tb[route_attr_multipath]) {
		cfg->multipath = nla_data(tb[route_attr_multipath]);
		cfg->multipath_len = nla_len(tb[route_attr_multipath]);
	}
	if (tb[route_attr_flow])
		cfg->flow = nla_get_u32(tb[route_attr_flow]);
	if (tb[route_attr_table])
		cfg->table = nla_get_u32(tb[route_attr_table]);
	return 0;
}

int fib_route_new_handler(skbuff *skb, netlink_msg_header *nlh)
{
	net *ns = sock_net(skb->owner_sock);
	fib_route_config cfg;
	int err = fib_route_message_to_config(ns, skb, nlh, &cfg);
	if (err < 0)
		return err;
	fib_table *tb = fib_table_get_or_create(ns, cfg.table);
	if (!tb)
		return -ENOBUFS;
	return fib_table_add_route(tb, &cfg);
}

int fib_route_del_handler(skbuff *skb, netlink_msg_header *nlh)
{
	net *ns = sock_net(skb->owner_sock);
	fib_route_config cfg;
	int err = fib_route_message_to_config(ns, skb, nlh, &cfg);
	if (err < 0)
		return err;
	fib_table *tb = fib_table_find(ns, cfg.table);
	if (!tb)
		return -ESRCH;
	return fib_table_remove_route(tb, &cfg);
}

// Resumes at bucket word 0 and table index word 1 within it.
int fib_route_dump_handler(skbuff *skb, netlink_dump_state *cb)
{
	net *ns = sock_net(skb->owner_sock);
	// Cached routes are not in the tables.
	if (nlmsg_len(cb->nlh) >= static_cast<int>(sizeof(route_msg_header)) &&
	    (static_cast<const route_msg_header *>(nlmsg_data(cb->nlh))->flags & route_msg_cloned))
		return static_cast<int>(skb->len);
	fib_net *fn = fib_net_of(ns);
	int s_h = static_cast<int>(cb->args[0]);
	int s_e = static_cast<int>(cb->args[1]);
	int h, e = 0;
	rcu_read_lock();
	for (h = s_h; h < 256; h++, s_e = 0) {
		e = 0;
		for (hash_list_node *p = fn->table_hash[h].first; p; p = p->next, e++) {
			if (e < s_e)
				continue;
			if (h > s_h || e > s_e)
				memset(&cb->args[2], 0, sizeof(cb->args) - 2 * sizeof(cb->args[0]));
			fib_table *tb = hlist_entry(p, fib_table, hash_link);
			if (fib_table_dump_routes(tb, skb, cb) < 0)
				goto out;
		}
	}
out:
	rcu_read_unlock();
	cb->args[1] = e;
	cb->args[0] = h;
	return static_cast<int>(skb->len);
}

int fib_route_fill_message(skbuff *skb, u32 portid, u32 seq, int msg_type, u32 table_id, u8 type, be32 dst,
			   int prefix_len, u8 tos, const fib_info *fi, unsigned int nl_flags)
{
	netlink_msg_header *nlh =
		nlmsg_put(skb, portid, seq, msg_type, sizeof(route_msg_header), static_cast<int>(nl_flags));
	if (!nlh)
		return -EMSGSIZE;
	auto *rtm = static_cast<route_msg_header *>(nlmsg_data(nlh));
	rtm->family = 2;
	rtm->dst_len = static_cast<u8>(prefix_len);
	rtm->src_len = 0;
	rtm->tos = tos;
	rtm->table = table_id < 256 ? static_cast<u8>(table_id) : static_cast<u8>(route_table_compat);
	rtm->type = type;
	rtm->flags = fi->flags;
	rtm->scope = fi->scope;
	rtm->protocol = fi->protocol;
	if (nla_put_u32(skb, route_attr_table, table_id) ||
	    (rtm->dst_len && nla_put(skb, route_attr_dst, 4, &dst)) ||
	    (fi->priority && nla_put_u32(skb, route_attr_priority, fi->priority)) ||
	    rtnetlink_put_metrics(skb, fi->metrics) < 0 ||
	    (fi->prefsrc && nla_put(skb, route_attr_prefsrc, 4, &fi->prefsrc)))
		goto failure;
	if (fi->nh_count == 1) {
		const fib_next_hop &nh = fi->nh[0];
		if ((nh.gateway && nla_put(skb, route_attr_gateway, 4, &nh.gateway)) ||
		    (nh.out_ifindex && nla_put_u32(skb, route_attr_oif, static_cast<u32>(nh.out_ifindex))))
			goto failure;
	} else if (fi->nh_count > 1) {
		netlink_attr_header *mp = nla_nest_start(skb, route_attr_multipath);
		if (!mp)
			goto failure;
		for (int i = 0; i < fi->nh_count; i++) {
			const fib_next_hop &nh = fi->nh[i];
			struct {
				u16 len;
				u8 flags;
				u8 hops;
				s32 ifindex;
			} *rtnh = static_cast<decltype(rtnh)>(nla_reserve_nohdr(skb, 8));
			if (!rtnh)
				goto failure;
			u8 *start = reinterpret_cast<u8 *>(rtnh);
			rtnh->flags = static_cast<u8>(nh.flags & 0xFF);
			rtnh->hops = static_cast<u8>(nh.weight - 1);
			rtnh->ifindex = nh.out_ifindex;
			if (nh.gateway && nla_put(skb, route_attr_gateway, 4, &nh.gateway))
				goto failure;
			rtnh->len = static_cast<u16>(skb->tail - start);
		}
		nla_nest_end(skb, mp);
	}
	nlmsg_end(skb, nlh);
	return 0;
failure:
	nlmsg_cancel(skb, nlh);
	return -EMSGSIZE;
}

void fib_route_notify(int msg_type, u32 key, fib_route_alias *fa, int prefix_len, u32 table_id,
		      const fib_route_config *cfg, u32 nl_flags)
{
	net *ns = cfg ? cfg->ns : fa->info->ns;
	u32 seq = cfg && cfg->request ? reinterpret_cast<const netlink_msg_header *>(cfg->request)->nlmsg_seq : 0;
	u32 portid = cfg ? cfg->port_id : 0;
	int err = -ENOBUFS;
	skbuff *skb = nlmsg_new(196 + 28 * fa->info->nh_count, GFP_KERNEL);
	if (!skb)
		goto errout;
	err = fib_route_fill_message(skb, portid, seq, msg_type, table_id, fa->type, host_to_net32(key), prefix_len,
				     fa->tos, fa->info, nl_flags);
	if (err < 0) {
		kfree_skb(skb);
		goto errout;
	}
	rtnl_notify(skb, ns, portid, RTNLGRP_IPV4_ROUTE,
		    cfg ? reinterpret_cast<const netlink_msg_header *>(cfg->request) : nullptr, GFP_KERNEL);
	return;
errout:
	rtnl_set_sk_err(ns, RTNLGRP_IPV4_ROUTE, err);
}

// ---- The FIB-lookup protocol -----------------------------------------------------------------------

namespace {

struct fib_lookup_request {
	be32 addr;
	u32 mark;
	u8 tos;
	u8 scope;
	u8 table_to_search;
	u8 table_searched;
	u8 prefix_len;
	u8 nh_index;
	u8 type;
	u8 res_scope;
	s32 error;
};
static_assert(sizeof(fib_lookup_request) == 20);

void fib_lookup_netlink_input(skbuff *skb)
{
	if (skb->len < NLMSG_HDRLEN)
		return;
	auto *nlh = reinterpret_cast<netlink_msg_header *>(skb->data);
	if (nlh->nlmsg_len < NLMSG_HDRLEN || skb->len < nlh->nlmsg_len ||
	    nlmsg_len(nlh) < static_cast<int>(sizeof(fib_lookup_request)))
		return;
	net *ns = sock_net(skb->owner_sock);
	skbuff *reply = netlink_skb_clone(skb, GFP_KERNEL);
	if (!reply)
		return;
	nlh = reinterpret_cast<netlink_msg_header *>(reply->data);
	auto *frn = static_cast<fib_lookup_request *>(nlmsg_data(nlh));
	frn->error = -ENOENT;
	rcu_read_lock();
	fib_table *tb = fib_table_find(ns, frn->table_to_search);
	if (tb) {
		frn->table_searched = static_cast<u8>(tb->id);
		ipv4_flow_key key{};
		key.dst = frn->addr;
		key.mark = frn->mark;
		key.tos = frn->tos;
		key.scope = frn->scope;
		fib_lookup_result res{};
		frn->error = fib_table_lookup(tb, &key, &res, fib_lookup_noref);
		if (!frn->error) {
			frn->prefix_len = res.prefix_len;
			frn->nh_index = res.nh_index;
			frn->type = res.type;
			frn->res_scope = res.scope;
		}
	}
	rcu_read_unlock();
	u32 portid = NETLINK_CB(skb).portid;
	NETLINK_CB(reply).portid = 0;
	NETLINK_CB(reply).dst_group = 0;
	netlink_unicast(fib_lookup_socket, reply, portid, 1);
}

}  // namespace

namespace {

// ---- /proc/net/route ------------------------------------------------------------------------------

struct route_proc_cursor {
	u32 next_key;   // the key after the leaf last shown
	loff_t count;   // leaves read up to there
	bool ended;     // the last leaf had the highest key
	u32 leaf_key;   // the leaf being shown
};

hash_list_head *route_proc_leaf(route_proc_cursor *it, fib_table *tb, loff_t pos)
{
	u32 key = 0;
	loff_t n = 0;
	if (it->count && pos > it->count) {
		if (it->ended)
			return nullptr;
		key = it->next_key;
		n = it->count;
	}
	for (;;) {
		u32 leaf_key;
		hash_list_head *list = fib_table_leaf_from(tb, key, &leaf_key);
		if (!list)
			return nullptr;
		n++;
		it->leaf_key = leaf_key;
		it->next_key = leaf_key + 1;
		it->ended = leaf_key == 0xFFFFFFFFu;
		it->count = n;
		if (n == pos)
			return list;
		if (it->ended)
			return nullptr;
		key = leaf_key + 1;
	}
}

void *route_seq_start(seq_file_state *seq, loff_t *pos)
{
	rcu_read_lock();
	if (!*pos)
		return SEQ_START_TOKEN;
	fib_table *tb = fib_net_of(&init_net)->main_table;
	if (!tb)
		return nullptr;
	return route_proc_leaf(static_cast<route_proc_cursor *>(seq->private_data), tb, *pos);
}

void *route_seq_next(seq_file_state *seq, void *, loff_t *pos)
{
	++*pos;
	fib_table *tb = fib_net_of(&init_net)->main_table;
	if (!tb)
		return nullptr;
	return route_proc_leaf(static_cast<route_proc_cursor *>(seq->private_data), tb, *pos);
}

void route_seq_stop(seq_file_state *, void *) { rcu_read_unlock(); }

int route_seq_show(seq_file_state *seq, void *v)
{
	char line[fib_proc_line_len + 2];
	if (v == SEQ_START_TOKEN) {
		seq_write(seq, line, static_cast<size_t>(fib_proc_route_heading(line)));
		return 0;
	}
	u32 key = static_cast<route_proc_cursor *>(seq->private_data)->leaf_key;
	for (hash_list_node *p = static_cast<hash_list_head *>(v)->first; p; p = p->next) {
		const fib_route_alias *fa = hlist_entry(p, fib_route_alias, link);
		if (int n = fib_proc_route_line(line, key, fa))
			seq_write(seq, line, static_cast<size_t>(n));
	}
	return 0;
}

const seq_iter_ops route_seq_ops = {
	.start = route_seq_start, .stop = route_seq_stop, .next = route_seq_next, .show = route_seq_show};

int route_seq_open(inode_cache *inode, filp *file)
{
	return seq_open_net(inode, file, &route_seq_ops, sizeof(route_proc_cursor));
}

const file_ops route_seq_fops = {
	.llseek = seq_lseek, .read = seq_read, .open = route_seq_open, .release = seq_release_net};

}  // namespace
namespace {

// ---- Namespace set-up and boot ---------------------------------------------------------------------

int fib_net_setup(net *ns)
{
	int err = fib_net_init(ns);
	if (err)
		return err;
	err = ipv4_rules_net_setup(ns);
	if (err)
		return err;
	netlink_kernel_config cfg{};
	cfg.input = fib_lookup_netlink_input;
	fib_lookup_socket = netlink_kernel_create(ns, NETLINK_FIB_LOOKUP, &cfg);
	if (!fib_lookup_socket) {
		err = -EAFNOSUPPORT;
		goto teardown;
	}
	if (!proc_create("route", 0444, ns->proc_dir, &route_seq_fops)) {
		err = -ENOMEM;
		goto release_socket;
	}
	return 0;
release_socket:
	netlink_kernel_release(fib_lookup_socket);
	fib_lookup_socket = nullptr;
teardown:
	fib4_rules_unregister_net(ns);
	rtnl_lock();
	fib_net_exit(ns);
	rtnl_unlock();
	return err;
}

void fib_net_teardown(net *ns)
{
	remove_proc_entry("route", ns->proc_dir);
	if (fib_lookup_socket) {
		netlink_kernel_release(fib_lookup_socket);
		fib_lookup_socket = nullptr;
	}
	rtnl_lock();
	fib_net_exit(ns);
	rtnl_unlock();
	fib4_rules_unregister_net(ns);
}

notifier_entry fib_netdev_notifier = {.notifier_call = fib_device_event, .next = nullptr, .priority = 0};
notifier_entry fib_inetaddr_notifier = {.notifier_call = fib_address_event, .next = nullptr, .priority = 0};

pernet_ops fib_net_ops = {
	.list = {},
	.init = fib_net_setup,
	.exit = fib_net_teardown,
	.exit_batch = nullptr,
	.id = nullptr,
	.size = 0,
};

}  // namespace
void fib_boot_init()
{
	static bool started;
	if (started)
		return;
	started = true;
	rtnl_register(2, RTM_NEWROUTE, fib_route_new_handler, nullptr, nullptr);
	rtnl_register(2, RTM_DELROUTE, fib_route_del_handler, nullptr, nullptr);
	rtnl_register(2, RTM_GETROUTE, nullptr, fib_route_dump_handler, nullptr);
	register_pernet_subsys(&fib_net_ops);
	register_netdevice_notifier(&fib_netdev_notifier);
	register_inetaddr_notifier(&fib_inetaddr_notifier);
}

}  // namespace quarn
