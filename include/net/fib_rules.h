// Policy routing rules: an ordered list of rules per family and namespace
// that picks the routing table of a lookup. The engine matches the
// generic selectors (devices, mark), follows goto rules and calls the
// family's action; it answers the rule messages of routing netlink.
//
// Rule changes and device events run under the routing-netlink mutex;
// lookups walk the list under RCU.
#pragma once

#include "atomic.h"
#include "errno.h"
#include "list.h"
#include "rcupdate.h"
#include "types.h"

namespace quarn {

struct fib_lookup_result;
struct ipv4_flow_key;
struct net;
struct net_device;
struct netlink_attr_header;
struct netlink_attr_policy;
struct netlink_msg_header;
struct notifier_entry;
struct skbuff;

// Rule actions.
enum : u8 {
	rule_action_unspec = 0,
	rule_action_to_table = 1,
	rule_action_goto = 2,
	rule_action_nop = 3,
	rule_action_blackhole = 6,
	rule_action_unreachable = 7,
	rule_action_prohibit = 8,
};

// Rule flags.
enum : u32 {
	rule_flag_permanent = 0x01,
	rule_flag_invert = 0x02,
	rule_flag_unresolved = 0x04,
	rule_flag_iif_detached = 0x08,
	rule_flag_oif_detached = 0x10,
};

// Rule message attributes.
enum : u16 {
	rule_attr_unspec = 0,
	rule_attr_dst = 1,
	rule_attr_src = 2,
	rule_attr_iifname = 3,
	rule_attr_goto = 4,
	rule_attr_priority = 6,
	rule_attr_fwmark = 10,
	rule_attr_flow = 11,
	rule_attr_suppress_ifgroup = 13,
	rule_attr_suppress_prefixlen = 14,
	rule_attr_table = 15,
	rule_attr_fwmask = 16,
	rule_attr_oifname = 17,
	rule_attr_max = 17,
};

// Rule message types.
enum : u16 {
	rule_msg_new = 32,
	rule_msg_del = 33,
	rule_msg_get = 34,
};

// The rule header after the netlink header.
struct rule_msg_header {
	u8 family;
	u8 dst_len;
	u8 src_len;
	u8 tos;
	u8 table;
	u8 reserved1;
	u8 reserved2;
	u8 action;
	u32 flags;
};
static_assert(sizeof(rule_msg_header) == 12);

constexpr unsigned int rule_ifname_size = 16;

// The generic part of a rule; a family's rule record begins with it.
struct policy_rule {
	list_link list;
	s32 iif_index;  // -1 while the named device is absent, 0 = any
	s32 oif_index;
	u32 mark;
	u32 mark_mask;
	u32 flags;
	u32 table;
	u8 action;
	u32 target;  // priority a goto jumps to
	policy_rule *resolved_target;
	net *ns;
	atomic_t refs;
	u32 priority;
	s32 suppress_ifgroup;  // -1 off
	s32 suppress_prefixlen;  // -1 off
	char iif_name[rule_ifname_size];
	char oif_name[rule_ifname_size];
	rcu_head rcu;
};

// The key a rule lookup matches on: the family's own key, whose generic
// selectors the engine reads through these fields.
struct policy_lookup_arg {
	void *lookup_ptr;  // the family's lookup state
	void *result;
	policy_rule *rule;  // the rule that answered
	int flags;
};
constexpr int policy_lookup_noref = 1;

// The generic selectors of a lookup key.
struct policy_flow {
	s32 iif;
	s32 oif;
	u32 mark;
	const void *family_key;
};

struct policy_rule_ops {
	s32 family;
	list_link list;
	int rule_size;
	int addr_size;
	int unresolved_rules;
	int nr_goto_rules;
	int (*action)(policy_rule *rule, const policy_flow *flow, int flags, policy_lookup_arg *arg);
	bool (*suppress)(policy_rule *rule, policy_lookup_arg *arg);
	bool (*match)(policy_rule *rule, const policy_flow *flow, int flags);
	int (*configure)(policy_rule *rule, skbuff *skb, rule_msg_header *hdr, netlink_attr_header **tb);
	int (*del)(policy_rule *rule);
	bool (*compare)(policy_rule *rule, rule_msg_header *hdr, netlink_attr_header **tb);
	int (*fill)(policy_rule *rule, skbuff *skb, rule_msg_header *hdr);
	u32 (*default_pref)(policy_rule_ops *ops);
	size_t (*nlmsg_payload)(policy_rule *rule);
	void (*flush_cache)(policy_rule_ops *ops);
	int nlgroup;
	const netlink_attr_policy *policy;
	list_link rules_list;
	void *owner;
	net *ns;
	rcu_head rcu;
};

// The namespace's copy of the family's template, or an error pointer.
policy_rule_ops *fib_rules_register(const policy_rule_ops *tmpl, net *ns);
void fib_rules_unregister(policy_rule_ops *ops);
int fib_default_rule_add(policy_rule_ops *ops, u32 priority, u32 table, u32 flags);
u32 fib_default_rule_pref(policy_rule_ops *ops);
int fib_rules_lookup(policy_rule_ops *ops, const policy_flow *flow, int flags, policy_lookup_arg *arg);

// The walk behind fib_rules_lookup, given the family's match, action and
// suppress as Family's static functions (ops, rule, ...): the engine's own
// lookup instantiates it with calls through the operation table; a family
// may instantiate it with its operations, which the compiler then calls
// directly. Under RCU.
template <typename Family>
int fib_rules_walk(policy_rule_ops *ops, const policy_flow *flow, int flags, policy_lookup_arg *arg)
{
	policy_rule *rule;
	list_for_each_entry(rule, &ops->rules_list, list) {
	jumped:
		bool match = (!rule->iif_index || rule->iif_index == flow->iif) &&
		             (!rule->oif_index || rule->oif_index == flow->oif) &&
		             !((rule->mark ^ flow->mark) & rule->mark_mask) && Family::match(ops, rule, flow, flags);
		if (match == !!(rule->flags & rule_flag_invert))
			continue;
		if (rule->action == rule_action_goto) {
			policy_rule *target = __atomic_load_n(&rule->resolved_target, __ATOMIC_ACQUIRE);
			if (!target)
				continue;  // unresolved: as if absent
			rule = target;
			goto jumped;
		}
		if (rule->action == rule_action_nop)
			continue;
		int err = Family::action(ops, rule, flow, flags, arg);
		// Only a rule with a suppression value can refuse what it found.
		if (!err && (rule->suppress_prefixlen != -1 || rule->suppress_ifgroup != -1) &&
		    Family::suppress(ops, rule, arg))
			continue;
		if (err == -EAGAIN)
			continue;  // the table had no route
		if (!(arg->flags & policy_lookup_noref)) {
			if (atomic_read(&rule->refs) == 0)
				return -ESRCH;
			atomic_inc(&rule->refs);
		}
		arg->rule = rule;
		return err;
	}
	return -ESRCH;
}
void fib_rule_put(policy_rule *rule);
int fib_rules_new_handler(skbuff *skb, netlink_msg_header *nlh);
int fib_rules_del_handler(skbuff *skb, netlink_msg_header *nlh);
int fib_rules_device_event(notifier_entry *nb, unsigned long event, void *ptr);
// Boot: the message handlers and the device notifier.
int fib_rules_init();

// ---- IPv4 rules ---------------------------------------------------------------------------------

struct ipv4_rule {
	policy_rule common;
	u8 dst_len;
	u8 src_len;
	u8 tos;
	be32 src;
	be32 src_mask;
	be32 dst;
	be32 dst_mask;
};

constexpr unsigned int rtnlgrp_ipv4_rule = 8;

// The rule-driven lookup, used once user space has changed the rules.
int __fib_lookup(net *ns, const ipv4_flow_key *key, fib_lookup_result *res);
int ipv4_rules_net_setup(net *ns);
void fib4_rules_unregister_net(net *ns);
policy_rule_ops *ipv4_rules_ops_of(net *ns);

}  // namespace quarn
