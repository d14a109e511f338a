// The policy rules engine: per family and namespace an ordered list of
// rules, matched on the generic selectors (devices, mark) and the
// family's own, followed through goto rules, and answered by the family's
// action; the rule messages of routing netlink and device events.
//
// Changes run under RTNL; lookups walk the lists under RCU, and rules and
// operation tables are freed after a grace period.
#define QUARN_NET_FILE "net/core/fib_rules.cpp"

#include "err.h"
#include "errno.h"
#include "init.h"
#include "net/fib_rules.h"
#include "net/netdevice.h"
#include "net/netlink.h"
#include "net/rtnetlink.h"
#include "net/sock.h"
#include "net_namespace.h"
#include "netlink_attr.h"
#include "notifier.h"
#include "rcupdate.h"
#include "slab.h"
#include "string.h"

namespace quarn {

namespace {

// Only the initial namespace exists: its families' operation tables.
list_link rules_ops_list = {&rules_ops_list, &rules_ops_list};

// Returns null for a family that has not registered. The request and dump handlers turn that into
// -EAFNOSUPPORT, while fib_rules_register relies on it to refuse a second table for the same
// family.
policy_rule_ops *ops_find(net *, int family)
{
	policy_rule_ops *ops;
	list_for_each_entry(ops, &rules_ops_list, list)
		if (ops->family == family)
			return ops;
	return nullptr;
}

// The callback gets only the embedded rcu_head, so container_of recovers the rule around it. The
// rule must sit at the start of its rule_size allocation, because this pointer goes straight to
// kfree.
void rule_free_rcu(rcu_head *head) { kfree(container_of(head, &policy_rule::rcu)); }

void ops_free_rcu(rcu_head *head) { kfree(container_of(head, &policy_rule_ops::rcu)); }

// The family's operations, called through its table.
struct through_table {
	// These static members are the template argument that fib_rules_lookup gives the walk, which
	// reaches the family's functions through them.
	static bool match(policy_rule_ops *ops, policy_rule *rule, const policy_flow *flow, int flags)
	{
		return ops->match(rule, flow, flags);
	}
	static int action(policy_rule_ops *ops, policy_rule *rule, const policy_flow *flow, int flags,
	                  policy_lookup_arg *arg)
	{
		return ops->action(rule, flow, flags, arg);
	}
	static bool suppress(policy_rule_ops *ops, policy_rule *rule, policy_lookup_arg *arg)
	{
		// The suppress operation is optional; a family without it never rejects the result of an
		// action.
		return ops->suppress && ops->suppress(rule, arg);
	}
};

// The device index a rule names, or -1 while no device has the name.
s32 index_of_name(net *ns, const char *name)
{
	net_device *dev = __dev_get_by_name(ns, name);
	return dev ? dev->ifindex : -1;
}

// A prefix length without its address attribute is refused, as is one longer than the address.
// With an addr_size of 4, a src_len of 32 passes and 33 gives -EINVAL. A length of zero skips the
// check for that side.
int validate_addresses(policy_rule_ops *ops, const rule_msg_header *hdr, netlink_attr_header **tb)
{
	if (hdr->src_len)
		if (!tb[rule_attr_src] || hdr->src_len > 8 * ops->addr_size || nla_len(tb[rule_attr_src]) != ops->addr_size)
			return -EINVAL;
	if (hdr->dst_len)
		if (!tb[rule_attr_dst] || hdr->dst_len > 8 * ops->addr_size || nla_len(tb[rule_attr_dst]) != ops->addr_size)
			return -EINVAL;
	return 0;
}

// Header, family and attributes of a rule request.
int parse_request(netlink_msg_header *nlh, net *ns, policy_rule_ops **opsp, netlink_attr_header **tb)
{
	// The length has to be checked before the header is read, since the family used to find the
	// operations comes from it.
	if (nlh->nlmsg_len < nlmsg_msg_size(sizeof(rule_msg_header)))
		return -EINVAL;
	auto *hdr = static_cast<rule_msg_header *>(nlmsg_data(nlh));
	policy_rule_ops *ops = ops_find(ns, hdr->family);
	if (!ops)
		return -EAFNOSUPPORT;
	// Attributes are checked against the family's own policy, so the family must be found first.
	// The caller's pointer is set only once every check has passed.
	int err = nlmsg_parse(nlh, sizeof(*hdr), tb, rule_attr_max, ops->policy);
	if (err < 0)
		return err;
	err = validate_addresses(ops, hdr, tb);
	if (err)
		return err;
	*opsp = ops;
	return 0;
}

u32 attr_u32(netlink_attr_header *nla, u32 otherwise) { return nla ? nla_get_u32(nla) : otherwise; }

size_t message_size(policy_rule_ops *ops, policy_rule *rule)
{
	size_t payload = 100;
	if (ops->nlmsg_payload)
		payload += ops->nlmsg_payload(rule);
	return payload;
}

// Writes one rule as a complete message or leaves none of it behind. Zero means that it fitted,
// and -EMSGSIZE that the buffer was too small; dump_family uses this to stop and resume at the
// same rule.
int fill_message(skbuff *skb, policy_rule *rule, u32 pid, u32 seq, int type, int flags, policy_rule_ops *ops)
{
	netlink_msg_header *nlh = nlmsg_put(skb, pid, seq, type, sizeof(rule_msg_header), flags);
	if (!nlh)
		return -EMSGSIZE;
	auto *hdr = static_cast<rule_msg_header *>(nlmsg_data(nlh));
	hdr->family = static_cast<u8>(ops->family);
	// The header field holds only eight bits, so table 1000 appears here as 232. The table
	// attribute below carries the full number, and the request handlers prefer that attribute over
	// the header.
	hdr->table = static_cast<u8>(rule->table);
	hdr->reserved1 = hdr->reserved2 = 0;
	hdr->action = rule->action;
	hdr->flags = rule->flags;
	// The three state flags are worked out for each message from the rule's current links, and are
	// not stored in rule->flags.
	if (rule->action == rule_action_goto && !rule->resolved_target)
		hdr->flags |= rule_flag_unresolved;
	if (rule->iif_name[0] && rule->iif_index == -1)
		hdr->flags |= rule_flag_iif_detached;
	if (rule->oif_name[0] && rule->oif_index == -1)
		hdr->flags |= rule_flag_oif_detached;
	if (nla_put_u32(skb, rule_attr_table, rule->table) ||
	    nla_put_u32(skb, rule_attr_suppress_prefixlen, static_cast<u32>(rule->suppress_prefixlen)))
		goto full;
	if (rule->iif_name[0] && nla_put_string(skb, rule_attr_iifname, rule->iif_name))
		goto full;
	if (rule->oif_name[0] && nla_put_string(skb, rule_attr_oifname, rule->oif_name))
		goto full;
	if (rule->priority && nla_put_u32(skb, rule_attr_priority, rule->priority))
		goto full;
	if (rule->mark && nla_put_u32(skb, rule_attr_fwmark, rule->mark))
		goto full;
	// The mask is also sent when only the mark is set. A mark of 1 with a mask of 0 would
	// otherwise be read back as an exact match, because fib_rules_new_handler fills in a full mask
	// when none is given.
	if ((rule->mark_mask || rule->mark) && nla_put_u32(skb, rule_attr_fwmask, rule->mark_mask))
		goto full;
	if (rule->target && nla_put_u32(skb, rule_attr_goto, rule->target))
		goto full;
	// A value of -1 means no group and is left out; parsing a message without the attribute gives
	// -1 again.
	if (rule->suppress_ifgroup != -1 &&
	    nla_put_u32(skb, rule_attr_suppress_ifgroup, static_cast<u32>(rule->suppress_ifgroup)))
		goto full;
	if (ops->fill(rule, skb, hdr) < 0)
		goto full;
	nlmsg_end(skb, nlh);
	return 0;
full:
	// Removes the partly written message, so that the messages already in the buffer remain valid.
	nlmsg_cancel(skb, nlh);
	return -EMSGSIZE;
}

// Tells the listeners of the family's group about a change. The change itself has already been
// made, so a failure is not returned to the caller but set as an error on the listening sockets.
void notify_rule(int type, policy_rule *rule, policy_rule_ops *ops, netlink_msg_header *nlh, u32 pid)
{
	net *ns = ops->ns;
	int err = -ENOBUFS;
	skbuff *skb = nlmsg_new(static_cast<int>(message_size(ops, rule)), GFP_KERNEL);
	if (!skb)
		goto errout;
	err = fill_message(skb, rule, pid, nlh ? nlh->nlmsg_seq : 0, type, 0, ops);
	if (err < 0) {
		kfree_skb(skb);
		goto errout;
	}
	rtnl_notify(skb, ns, pid, static_cast<u32>(ops->nlgroup), nlh, GFP_KERNEL);
	return;
errout:
	rtnl_set_sk_err(ns, static_cast<u32>(ops->nlgroup), err);
}

void flush_cache(policy_rule_ops *ops)
{
	if (ops->flush_cache)
		ops->flush_cache(ops);
}

// Writes rules until one does not fit. args[1] holds the number of rules already sent: if rules 0
// to 4 fitted, it becomes 5, and the next call skips five entries before writing again.
int dump_family(skbuff *skb, netlink_dump_state *cb, policy_rule_ops *ops)
{
	int idx = 0, err = 0;
	policy_rule *rule;
	rcu_read_lock();
	list_for_each_entry(rule, &ops->rules_list, list) {
		if (idx < cb->args[1]) {
			idx++;
			continue;
		}
		err = fill_message(skb, rule, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, rule_msg_new, NLM_F_MULTI,
		                   ops);
		if (err)
			break;
		idx++;
	}
	rcu_read_unlock();
	cb->args[1] = idx;
	return err;
}

// Called repeatedly for one dump until it adds nothing to the buffer and so returns zero. The
// position is kept in cb->args between calls: args[0] counts finished families and args[1] the
// rules sent of the current one.
int dump_handler(skbuff *skb, netlink_dump_state *cb)
{
	net *ns = sock_net(skb->owner_sock);
	// A request too short to carry any payload is treated as family 0, which dumps all the
	// families.
	int family = nlmsg_len(cb->nlh) > 0 ? static_cast<const rule_msg_header *>(nlmsg_data(cb->nlh))->family : 0;
	if (family) {
		policy_rule_ops *ops = ops_find(ns, family);
		if (!ops)
			return -EAFNOSUPPORT;
		dump_family(skb, cb, ops);
		return static_cast<int>(skb->len);
	}
	int idx = 0;
	policy_rule_ops *ops;
	list_for_each_entry(ops, &rules_ops_list, list) {
		if (idx < cb->args[0])
			goto skip;
		if (dump_family(skb, cb, ops) < 0)
			break;
		// The next family must start at its first rule. When the loop breaks above, the count is
		// kept instead, so the unfinished family resumes where it stopped.
		cb->args[1] = 0;
	skip:
		idx++;
	}
	cb->args[0] = idx;
	return static_cast<int>(skb->len);
}

// Binds rules that wait for a device of this name. Only an index of -1 counts as waiting; a rule
// that names no device keeps the zero from its allocation and is passed over.
void attach_devices(policy_rule_ops *ops, net_device *dev)
{
	policy_rule *rule;
	list_for_each_entry(rule, &ops->rules_list, list) {
		if (rule->iif_index == -1 && strcmp(dev->name, rule->iif_name) == 0)
			rule->iif_index = dev->ifindex;
		if (rule->oif_index == -1 && strcmp(dev->name, rule->oif_name) == 0)
			rule->oif_index = dev->ifindex;
	}
}

// Works by index and not by name, so it still finds the bound rules after the device has been
// renamed. The names stay in the rules, which lets a later device of that name bind again.
void detach_devices(policy_rule_ops *ops, net_device *dev)
{
	policy_rule *rule;
	list_for_each_entry(rule, &ops->rules_list, list) {
		if (rule->iif_index == dev->ifindex)
			rule->iif_index = -1;
		if (rule->oif_index == dev->ifindex)
			rule->oif_index = -1;
	}
}

notifier_entry rules_device_notifier = {fib_rules_device_event, nullptr, 0};

}  // namespace

// Copies the caller's template and returns the copy, which is the table to pass to the other
// functions here. Errors come back as ERR_PTR values, not null. The rule_size may exceed
// policy_rule, leaving room for the family's own fields after the common part.
policy_rule_ops *fib_rules_register(const policy_rule_ops *tmpl, net *ns)
{
	if (tmpl->rule_size < static_cast<int>(sizeof(policy_rule)) || !tmpl->match || !tmpl->configure ||
	    !tmpl->compare || !tmpl->fill || !tmpl->action)
		return ERR_PTR<policy_rule_ops>(-EINVAL);
	auto *ops = static_cast<policy_rule_ops *>(kmemdup(tmpl, sizeof(*tmpl), GFP_KERNEL));
	if (!ops)
		return ERR_PTR<policy_rule_ops>(-ENOMEM);
	INIT_LIST_HEAD(&ops->rules_list);
	ops->ns = ns;
	if (ops_find(ns, ops->family)) {
		kfree(ops);
		return ERR_PTR<policy_rule_ops>(-EEXIST);
	}
	list_add_tail(&ops->list, &rules_ops_list);
	return ops;
}

// Drops one reference. The last one only schedules the free, since a lookup may still be standing
// on the rule.
void fib_rule_put(policy_rule *rule)
{
	if (atomic_dec_and_test(&rule->refs))
		call_rcu(&rule->rcu, rule_free_rcu);
}

void fib_rules_unregister(policy_rule_ops *ops)
{
	// The table is unlinked first, so that no later search by family finds it while its rules are
	// being removed.
	list_del(&ops->list);
	policy_rule *rule, *tmp;
	list_for_each_entry_safe(rule, tmp, &ops->rules_list, list) {
		list_del(&rule->list);
		if (ops->del)
			ops->del(rule);
		fib_rule_put(rule);
	}
	call_rcu(&ops->rcu, ops_free_rcu);
}

// Builds a rule without a netlink request, and so without a notification. It is appended at the
// tail with no search for its place, so a family must add its defaults in ascending priority to
// keep the list sorted.
int fib_default_rule_add(policy_rule_ops *ops, u32 priority, u32 table, u32 flags)
{
	auto *rule = static_cast<policy_rule *>(kzalloc(ops->rule_size, GFP_KERNEL));
	if (!rule)
		return -ENOMEM;
	atomic_set(&rule->refs, 1);
	rule->action = rule_action_to_table;
	rule->priority = priority;
	rule->table = table;
	rule->flags = flags;
	rule->ns = ops->ns;
	// Here -1 switches suppression off; the zero left by kzalloc would be a real prefix length or
	// group.
	rule->suppress_prefixlen = -1;
	rule->suppress_ifgroup = -1;
	list_add_tail(&rule->list, &ops->rules_list);
	return 0;
}

// Picks a priority just before the second rule. With priorities 0, 100 and 200 the result is 99,
// and once that rule is in place the next result is 98. Fewer than two rules, or a second priority
// of zero, give 0.
u32 fib_default_rule_pref(policy_rule_ops *ops)
{
	list_link *pos = &ops->rules_list;
	if (pos->next != pos && pos->next->next != pos) {
		policy_rule *second = list_entry(pos->next->next, policy_rule, list);
		if (second->priority)
			return second->priority - 1;
	}
	return 0;
}

// The read lock covers the whole walk, including jumps through resolved_target, so no rule reached
// on the way can be freed before the walk ends.
int fib_rules_lookup(policy_rule_ops *ops, const policy_flow *flow, int flags, policy_lookup_arg *arg)
{
	rcu_read_lock();
	int err = fib_rules_walk<through_table>(ops, flow, flags, arg);
	rcu_read_unlock();
	return err;
}

int fib_rules_new_handler(skbuff *skb, netlink_msg_header *nlh)
{
	net *ns = sock_net(skb->owner_sock);
	policy_rule_ops *ops = nullptr;
	// Indexed by attribute type up to and including rule_attr_max, hence the extra slot.
	netlink_attr_header *tb[rule_attr_max + 1];
	int err = parse_request(nlh, ns, &ops, tb);
	if (err)
		return err;
	auto *hdr = static_cast<rule_msg_header *>(nlmsg_data(nlh));
	auto *rule = static_cast<policy_rule *>(kzalloc(ops->rule_size, GFP_KERNEL));
	if (!rule)
		return -ENOMEM;
	atomic_set(&rule->refs, 1);
	rule->ns = &init_net;
	rule->priority = tb[rule_attr_priority] ? nla_get_u32(tb[rule_attr_priority]) : ops->default_pref(ops);
	if (tb[rule_attr_iifname]) {
		nla_strlcpy(rule->iif_name, tb[rule_attr_iifname], rule_ifname_size);
		rule->iif_index = index_of_name(ns, rule->iif_name);
	}
	if (tb[rule_attr_oifname]) {
		nla_strlcpy(rule->oif_name, tb[rule_attr_oifname], rule_ifname_size);
		rule->oif_index = index_of_name(ns, rule->oif_name);
	}
	if (tb[rule_attr_fwmark]) {
		rule->mark = nla_get_u32(tb[rule_attr_fwmark]);
		if (rule->mark)
			rule->mark_mask = 0xFFFFFFFF;  // a mark alone matches exactly
	}
	// Comes after the mark so that an explicit mask replaces the exact one set above.
	if (tb[rule_attr_fwmask])
		rule->mark_mask = nla_get_u32(tb[rule_attr_fwmask]);
	rule->action = hdr->action;
	rule->flags = hdr->flags;
	rule->table = attr_u32(tb[rule_attr_table], hdr->table);
	rule->suppress_prefixlen = static_cast<s32>(attr_u32(tb[rule_attr_suppress_prefixlen], 0xFFFFFFFF));
	rule->suppress_ifgroup = static_cast<s32>(attr_u32(tb[rule_attr_suppress_ifgroup], 0xFFFFFFFF));
	bool unresolved = false;
	policy_rule *r, *last = nullptr;
	// Preset for the goto checks below, which leave through errout_free without setting an error
	// of their own.
	err = -EINVAL;
	if (tb[rule_attr_goto]) {
		if (rule->action != rule_action_goto)
			goto errout_free;
		rule->target = nla_get_u32(tb[rule_attr_goto]);
		// A goto may only jump forward, or a walk could loop.
		if (rule->target <= rule->priority)
			goto errout_free;
		list_for_each_entry(r, &ops->rules_list, list) {
			if (r->priority == rule->target) {
				rule->resolved_target = r;
				break;
			}
		}
		// A missing target is not an error. The rule is accepted and counted, and it is linked
		// when a rule of that priority arrives.
		if (!rule->resolved_target)
			unresolved = true;
	} else if (rule->action == rule_action_goto) {
		goto errout_free;
	}
	// The family's part is filled in before the rule enters the list, because lookups can see it
	// from then on. Until that point a failure can free it at once, with no grace period.
	err = ops->configure(rule, skb, hdr, tb);
	if (err < 0)
		goto errout_free;
	// Finds the last rule whose priority is not greater. Adding 20 to 10, 20, 20, 30 puts it after
	// the second 20, so rules of equal priority keep the order in which they were added.
	list_for_each_entry(r, &ops->rules_list, list) {
		if (r->priority > rule->priority)
			break;
		last = r;
	}
	if (last)
		list_add(&rule->list, &last->list);
	else
		list_add(&rule->list, &ops->rules_list);
	if (ops->unresolved_rules) {
		// Gotos waiting for this priority find their target now.
		list_for_each_entry(r, &ops->rules_list, list) {
			if (r->action == rule_action_goto && r->target == rule->priority && !r->resolved_target) {
				// The release store makes the new rule's contents visible before the pointer to
				// it. A goto at 100 with target 500 that was waiting is linked here when rule 500
				// is added, and the count falls from 1 to 0.
				__atomic_store_n(&r->resolved_target, rule, __ATOMIC_RELEASE);
				if (--ops->unresolved_rules == 0)
					break;
			}
		}
	}
	if (rule->action == rule_action_goto)
		ops->nr_goto_rules++;
	// Counted only after the pass above, which handles the gotos that were already waiting. The
	// new rule cannot match itself there, as its target is greater than its own priority.
	if (unresolved)
		ops->unresolved_rules++;
	notify_rule(rule_msg_new, rule, ops, nlh, NETLINK_CB(skb).portid);
	flush_cache(ops);
	return 0;
errout_free:
	kfree(rule);
	return err;
}

// Removes the first rule that agrees with everything the request states; what it leaves out
// matches any value. Later matches stay in place, so duplicates take one request each.
int fib_rules_del_handler(skbuff *skb, netlink_msg_header *nlh)
{
	net *ns = sock_net(skb->owner_sock);
	policy_rule_ops *ops = nullptr;
	netlink_attr_header *tb[rule_attr_max + 1];
	int err = parse_request(nlh, ns, &ops, tb);
	if (err)
		return err;
	auto *hdr = static_cast<rule_msg_header *>(nlmsg_data(nlh));
	policy_rule *rule;
	list_for_each_entry(rule, &ops->rules_list, list) {
		if (hdr->action && hdr->action != rule->action)
			continue;
		if ((tb[rule_attr_table] || hdr->table) && attr_u32(tb[rule_attr_table], hdr->table) != rule->table)
			continue;
		if (tb[rule_attr_priority] && rule->priority != nla_get_u32(tb[rule_attr_priority]))
			continue;
		if (tb[rule_attr_iifname] && nla_strcmp(tb[rule_attr_iifname], rule->iif_name))
			continue;
		if (tb[rule_attr_oifname] && nla_strcmp(tb[rule_attr_oifname], rule->oif_name))
			continue;
		if (tb[rule_attr_fwmark] && rule->mark != nla_get_u32(tb[rule_attr_fwmark]))
			continue;
		if (tb[rule_attr_fwmask] && rule->mark_mask != nla_get_u32(tb[rule_attr_fwmask]))
			continue;
		if (!ops->compare(rule, hdr, tb))
			continue;
		// The search ends at the first match, so a permanent rule gives -EPERM even if a later
		// rule would match too.
		if (rule->flags & rule_flag_permanent)
			return -EPERM;
		// The family may refuse here, which is why it is asked before the rule is unlinked and the
		// counters change.
		if (ops->del) {
			err = ops->del(rule);
			if (err)
				return err;
		}
		list_del(&rule->list);
		// Both counters must follow the list: nr_goto_rules decides whether the scan below runs,
		// and unresolved_rules whether an added rule looks for waiting gotos.
		if (rule->action == rule_action_goto) {
			ops->nr_goto_rules--;
			if (!rule->resolved_target)
				ops->unresolved_rules--;
		}
		// Gotos that jumped here wait for a rule of this priority again.
		if (ops->nr_goto_rules > 0) {
			policy_rule *r;
			list_for_each_entry(r, &ops->rules_list, list) {
				if (r->resolved_target == rule) {
					__atomic_store_n(&r->resolved_target, static_cast<policy_rule *>(nullptr),
					                 __ATOMIC_RELEASE);
					ops->unresolved_rules++;
				}
			}
		}
		// The message is built from the rule, so it has to be sent before the list's reference is
		// dropped.
		notify_rule(rule_msg_del, rule, ops, nlh, NETLINK_CB(skb).portid);
		fib_rule_put(rule);
		flush_cache(ops);
		return 0;
	}
	return -ENOENT;
}

// Keeps the device indexes in the rules in step with the devices, so that matching can compare
// numbers instead of names.
int fib_rules_device_event(notifier_entry *, unsigned long event, void *ptr)
{
	net_device *dev = netdev_notifier_info_to_dev(ptr);
	ASSERT_RTNL();
	policy_rule_ops *ops;
	switch (event) {
	case netdev_event_register:
		list_for_each_entry(ops, &rules_ops_list, list)
			attach_devices(ops, dev);
		break;
	case netdev_event_change_name:
		list_for_each_entry(ops, &rules_ops_list, list) {
			// Detaching must come first, because attaching only fills indexes that are -1. If
			// device 3 is renamed from eth0 to eth1, rules for eth0 lose index 3 and waiting rules
			// for eth1 receive it.
			detach_devices(ops, dev);
			attach_devices(ops, dev);
		}
		break;
	case netdev_event_unregister:
		list_for_each_entry(ops, &rules_ops_list, list)
			detach_devices(ops, dev);
		break;
	}
	return NOTIFY_DONE;
}

int fib_rules_init()
{
	// Registered under family 0, so that one set of handlers serves every family; each handler
	// takes the actual family from the request header.
	rtnl_register(0, rule_msg_new, fib_rules_new_handler, nullptr, nullptr);
	rtnl_register(0, rule_msg_del, fib_rules_del_handler, nullptr, nullptr);
	rtnl_register(0, rule_msg_get, nullptr, dump_handler, nullptr);
	int err = register_netdevice_notifier(&rules_device_notifier);
	// Without device events the indexes in the rules would go stale, so the message handlers are
	// withdrawn as well.
	if (err < 0) {
		rtnl_unregister(0, rule_msg_new);
		rtnl_unregister(0, rule_msg_del);
		rtnl_unregister(0, rule_msg_get);
		return err;
	}
	return 0;
}
subsys_initcall(fib_rules_init);

}  // namespace quarn
