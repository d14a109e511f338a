// IPv4 policy rules: the family's rule record and operations for the rules
// engine, the three default rules (local, main, default), and the
// rule-driven FIB lookup used once user space changed the rules.
//
// Rule changes run under RTNL; lookups under RCU.
#include "err.h"
#include "errno.h"
#include "net/fib_rules.h"
#include "net/ip_fib.h"
#include "net/netdevice.h"
#include "net/route.h"
#include "net/sock.h"
#include "net_namespace.h"
#include "rcupdate.h"
#include "netlink_attr.h"

namespace quarn {

namespace {

// Only the initial namespace exists.
policy_rule_ops *init_rules_ops;

ipv4_rule *ipv4_of(policy_rule *rule) { return reinterpret_cast<ipv4_rule *>(rule); }
const ipv4_flow_key *key_of(const policy_flow *flow) { return static_cast<const ipv4_flow_key *>(flow->family_key); }

be32 prefix_mask(u8 len) { return len ? host_to_net32(~0u << (32 - len)) : 0; }

// The table of a to-table rule: the namespace keeps the three of the
// default rules at hand, so that their walk costs no hash search.
fib_table *rule_table(const policy_rule *rule)
{
	const fib_net *fn = fib_net_of(rule->ns);
	switch (rule->table) {
	case route_table_local:
		return fn->local_table;
	case route_table_main:
		return fn->main_table;
	case route_table_default:
		return fn->default_table;
	}
	return fib_table_find(rule->ns, rule->table);
}

int ipv4_rule_action(policy_rule *rule, const policy_flow *flow, int, policy_lookup_arg *arg)
{
	if (rule->action != rule_action_to_table) {
		if (rule->action == rule_action_unreachable)
			return -ENETUNREACH;
		if (rule->action == rule_action_prohibit)
			return -EACCES;
		return -EINVAL;  // blackhole, and what IPv4 does not know
	}
	fib_table *tb = rule_table(rule);
	if (!tb)
		return -EAGAIN;
	return fib_table_lookup(tb, key_of(flow), static_cast<fib_lookup_result *>(arg->result), arg->flags);
}

// A route too general for the rule (or through a device of the group it
// names) does not answer; the walk goes on.
bool ipv4_rule_suppress(policy_rule *rule, policy_lookup_arg *arg)
{
	auto *res = static_cast<fib_lookup_result *>(arg->result);
	net_device *dev = res->info ? res->info->nh[0].device : nullptr;
	if (static_cast<int>(res->prefix_len) <= rule->suppress_prefixlen)
		goto suppress;
	if (rule->suppress_ifgroup != -1 && dev && dev->netdev_group == rule->suppress_ifgroup)
		goto suppress;
	return false;
suppress:
	if (!(arg->flags & policy_lookup_noref) && res->info)
		fib_info_put(res->info);
	return true;
}

bool ipv4_rule_match(policy_rule *rule, const policy_flow *flow, int)
{
	ipv4_rule *r = ipv4_of(rule);
	const ipv4_flow_key *key = key_of(flow);
	if (((key->src ^ r->src) & r->src_mask) || ((key->dst ^ r->dst) & r->dst_mask))
		return false;
	return !r->tos || r->tos == key->tos;
}

// The first table id from 1 up that is free, created.
fib_table *new_table(net *ns)
{
	for (u32 id = 1; id != 0; id++)
		if (!fib_table_find(ns, id))
			return fib_table_get_or_create(ns, id);
	return nullptr;
}

// Rules in use: the local table gets a trie of its own, so that a rule
// can order it against the others.
int split_tables(net *ns)
{
	int err = fib_tables_unmerge(ns);
	if (err)
		return err;
	fib_net_of(ns)->custom_rules = true;
	fib_tables_flush_clones(ns);
	return 0;
}

int ipv4_rule_configure(policy_rule *rule, skbuff *skb, rule_msg_header *hdr, netlink_attr_header **tb)
{
	net *ns = sock_net(skb->owner_sock);
	ipv4_rule *r = ipv4_of(rule);
	if (hdr->tos & ~ip_tos_mask)
		return -EINVAL;
	int err = fib_tables_unmerge(ns);
	if (err)
		return err;
	if (rule->action == rule_action_to_table && rule->table == route_table_unspec) {
		fib_table *table = new_table(ns);
		if (!table)
			return -ENOBUFS;
		rule->table = table->id;
	}
	if (hdr->src_len)
		r->src = nla_get<be32>(tb[rule_attr_src]);
	if (hdr->dst_len)
		r->dst = nla_get<be32>(tb[rule_attr_dst]);
	r->src_len = hdr->src_len;
	r->src_mask = prefix_mask(hdr->src_len);
	r->dst_len = hdr->dst_len;
	r->dst_mask = prefix_mask(hdr->dst_len);
	r->tos = hdr->tos;
	fib_net_of(ns)->custom_rules = true;
	fib_tables_flush_clones(ns);
	return 0;
}

int ipv4_rule_delete(policy_rule *rule) { return split_tables(rule->ns); }

bool ipv4_rule_compare(policy_rule *rule, rule_msg_header *hdr, netlink_attr_header **tb)
{
	ipv4_rule *r = ipv4_of(rule);
	if (hdr->src_len && r->src_len != hdr->src_len)
		return false;
	if (hdr->dst_len && r->dst_len != hdr->dst_len)
		return false;
	if (hdr->tos && r->tos != hdr->tos)
		return false;
	if (hdr->src_len && nla_get<be32>(tb[rule_attr_src]) != r->src)
		return false;
	if (hdr->dst_len && nla_get<be32>(tb[rule_attr_dst]) != r->dst)
		return false;
	return true;
}

int ipv4_rule_fill(policy_rule *rule, skbuff *skb, rule_msg_header *hdr)
{
	ipv4_rule *r = ipv4_of(rule);
	hdr->dst_len = r->dst_len;
	hdr->src_len = r->src_len;
	hdr->tos = r->tos;
	if (r->dst_len && nla_put(skb, rule_attr_dst, 4, &r->dst))
		return -ENOBUFS;
	if (r->src_len && nla_put(skb, rule_attr_src, 4, &r->src))
		return -ENOBUFS;
	return 0;
}

size_t ipv4_rule_payload(policy_rule *) { return 24; }

void ipv4_rule_flush_cache(policy_rule_ops *ops) { ipv4_route_cache_flush(ops->ns); }

// Indexed by attribute type; source and destination the engine checks.
const netlink_attr_policy ipv4_rule_policy[rule_attr_max + 1] = {
        {},                          // 0
        {},                          // 1 destination
        {},                          // 2 source
        {attr_policy_string, 15},    // 3 input device
        {attr_policy_u32, 0},        // 4 goto
        {},                          // 5
        {attr_policy_u32, 0},        // 6 priority
        {}, {}, {},                  // 7 to 9
        {attr_policy_u32, 0},        // 10 mark
        {attr_policy_u32, 0},        // 11 flow
        {},                          // 12
        {attr_policy_u32, 0},        // 13 suppress interface group
        {attr_policy_u32, 0},        // 14 suppress prefix length
        {attr_policy_u32, 0},        // 15 table
        {attr_policy_u32, 0},        // 16 mark mask
        {attr_policy_string, 15},    // 17 output device
};

const policy_rule_ops ipv4_rules_template = {
        .family = 2,
        .rule_size = sizeof(ipv4_rule),
        .addr_size = 4,
        .action = ipv4_rule_action,
        .suppress = ipv4_rule_suppress,
        .match = ipv4_rule_match,
        .configure = ipv4_rule_configure,
        .del = ipv4_rule_delete,
        .compare = ipv4_rule_compare,
        .fill = ipv4_rule_fill,
        .default_pref = fib_default_rule_pref,
        .nlmsg_payload = ipv4_rule_payload,
        .flush_cache = ipv4_rule_flush_cache,
        .nlgroup = rtnlgrp_ipv4_rule,
        .policy = ipv4_rule_policy,
};

// The IPv4 operations for the rule walk, called directly.
struct ipv4_family {
	static bool match(policy_rule_ops *, policy_rule *rule, const policy_flow *flow, int flags)
	{
		return ipv4_rule_match(rule, flow, flags);
	}
	static int action(policy_rule_ops *, policy_rule *rule, const policy_flow *flow, int flags,
	                  policy_lookup_arg *arg)
	{
		return ipv4_rule_action(rule, flow, flags, arg);
	}
	static bool suppress(policy_rule_ops *, policy_rule *rule, policy_lookup_arg *arg)
	{
		return ipv4_rule_suppress(rule, arg);
	}
};

}  // namespace

policy_rule_ops *ipv4_rules_ops_of(net *) { return init_rules_ops; }

int __fib_lookup(net *ns, const ipv4_flow_key *key, fib_lookup_result *res)
{
	policy_lookup_arg arg = {};
	arg.result = res;
	arg.flags = policy_lookup_noref;
	policy_flow flow = {key->in_ifindex, key->out_ifindex, key->mark, key};
	rcu_read_lock();
	int err = fib_rules_walk<ipv4_family>(ipv4_rules_ops_of(ns), &flow, 0, &arg);
	rcu_read_unlock();
	return err == -ESRCH ? -ENETUNREACH : err;
}

int ipv4_rules_net_setup(net *ns)
{
	policy_rule_ops *ops = fib_rules_register(&ipv4_rules_template, ns);
	if (IS_ERR(ops))
		return static_cast<int>(PTR_ERR(ops));
	int err = fib_default_rule_add(ops, 0, route_table_local, 0);
	if (!err)
		err = fib_default_rule_add(ops, 0x7FFE, route_table_main, 0);
	if (!err)
		err = fib_default_rule_add(ops, 0x7FFF, route_table_default, 0);
	if (err) {
		fib_rules_unregister(ops);
		return err;
	}
	init_rules_ops = ops;
	fib_net_of(ns)->custom_rules = false;
	return 0;
}

void fib4_rules_unregister_net(net *ns)
{
	if (policy_rule_ops *ops = ipv4_rules_ops_of(ns)) {
		fib_rules_unregister(ops);
		init_rules_ops = nullptr;
	}
}

}  // namespace quarn
