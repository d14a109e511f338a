// Policy rules: the default rules, rule messages (priorities, gotos, TOS,
// permanent rules, deletion), and rule-driven lookups (fall-through to
// main, prohibit, marks, suppression, the split local table).
#include "net_test.h"

#include <cstring>
#include <vector>

#include "net/csum.h"
#include "net/fib_rules.h"
#include "net/ip_fib.h"
#include "net/netdevice.h"
#include "net/netlink.h"
#include "net/rtnetlink.h"
#include "net_namespace.h"
#include "netlink_attr.h"

using namespace quarn;
using namespace net_test;

namespace {
int notifications;
}

namespace quarn {
// Routing netlink's sending side is not part of this test.
void rtnl_notify(skbuff *skb, net *, u32, u32, const netlink_msg_header *, gfp_t)
{
	notifications++;
	kfree_skb(skb);
}
void rtnl_set_sk_err(net *, u32, int) {}
void rtnl_register(int, int, rtnl_request_fn, rtnl_dump_fn, rtnl_dump_size_fn) {}
int rtnl_unregister(int, int) { return 0; }
// The message helpers of netlink's kernel side, which comes with sockets.
netlink_msg_header *__nlmsg_put(skbuff *skb, u32 portid, u32 seq, int type, int payload, int flags)
{
	int size = NLMSG_ALIGN(nlmsg_msg_size(payload));
	auto *nlh = reinterpret_cast<netlink_msg_header *>(skb_put(skb, static_cast<unsigned int>(size)));
	std::memset(nlh, 0, size);
	*nlh = {static_cast<u32>(nlmsg_msg_size(payload)), static_cast<u16>(type), static_cast<u16>(flags), seq, portid};
	return nlh;
}
int nlmsg_parse(const netlink_msg_header *nlh, int hdrlen, netlink_attr_header **tb, int maxtype,
                const netlink_attr_policy *policy)
{
	return nla_parse(tb, maxtype, nlmsg_attrdata(nlh, hdrlen), nlmsg_attrlen(nlh, hdrlen), policy);
}
}  // namespace quarn

namespace {

be32 addr(u8 a, u8 b, u8 c, u8 d) { return host_to_net32(u32(a) << 24 | u32(b) << 16 | u32(c) << 8 | d); }

struct rule_request {
	u8 action = rule_action_to_table;
	u8 table = 0;
	u8 tos = 0;
	u8 src_len = 0;
	be32 src = 0;
	u32 flags = 0;
	long priority = -1;
	long table_attr = -1;
	long goto_target = -1;
	long mark = -1;
	long suppress_prefixlen = -1;
	const char *iif = nullptr;
};

class FibRules : public Fixture
{
protected:
	void SetUp() override
	{
		// The slabs live on once made: make them before the fixture counts.
		ASSERT_EQ(0, fib_net_init(&init_net));
		fib_route_config warm{};
		warm.table = route_table_main;
		warm.type = route_type_unreachable;
		warm.nl_flags = fib_nl_create;
		warm.ns = &init_net;
		ASSERT_EQ(0, add(warm));
		fib_net_exit(&init_net);
		net_env::run_rcu();
		Fixture::SetUp();
		ASSERT_EQ(0, fib_net_init(&init_net));
		eth0 = net_env::make_device("eth0")->dev;
		ASSERT_EQ(0, ipv4_rules_net_setup(&init_net));
		ops = ipv4_rules_ops_of(&init_net);
		ASSERT_EQ(0, add(route(addr(10, 0, 0, 1), 32, route_table_local, route_type_local)));
		ASSERT_EQ(0, add(route(addr(10, 0, 0, 0), 8, route_table_main)));
		notifications = 0;
	}
	void TearDown() override
	{
		fib4_rules_unregister_net(&init_net);
		fib_net_exit(&init_net);
		net_env::run_rcu();
		Fixture::TearDown();
	}
	fib_route_config route(be32 dst, int plen, u32 table, u8 type = route_type_unicast)
	{
		fib_route_config c{};
		c.dst = dst;
		c.prefix_len = static_cast<u8>(plen);
		c.table = table;
		c.type = type;
		c.protocol = 3;
		c.scope = type == route_type_local ? route_scope_host : route_scope_link;
		c.out_ifindex = eth0->ifindex;
		c.nl_flags = fib_nl_create;
		c.ns = &init_net;
		return c;
	}
	int add(fib_route_config c)
	{
		fib_table *tb = fib_table_get_or_create(&init_net, c.table);
		return tb ? fib_table_add_route(tb, &c) : -ENOBUFS;
	}
	// A rule message of type 32 or 33 handed to its handler.
	int request(int type, const rule_request &r)
	{
		skbuff *skb = alloc_skb(256, GFP_KERNEL);
		netlink_msg_header *nlh = nlmsg_put(skb, 0, 1, type, sizeof(rule_msg_header), 0);
		auto *hdr = static_cast<rule_msg_header *>(nlmsg_data(nlh));
		std::memset(hdr, 0, sizeof(*hdr));
		hdr->family = 2;
		hdr->action = r.action;
		hdr->table = r.table;
		hdr->tos = r.tos;
		hdr->src_len = r.src_len;
		hdr->flags = r.flags;
		if (r.src)
			nla_put(skb, rule_attr_src, 4, &r.src);
		if (r.priority >= 0)
			nla_put_u32(skb, rule_attr_priority, static_cast<u32>(r.priority));
		if (r.table_attr >= 0)
			nla_put_u32(skb, rule_attr_table, static_cast<u32>(r.table_attr));
		if (r.goto_target >= 0)
			nla_put_u32(skb, rule_attr_goto, static_cast<u32>(r.goto_target));
		if (r.mark >= 0)
			nla_put_u32(skb, rule_attr_fwmark, static_cast<u32>(r.mark));
		if (r.iif)
			nla_put_string(skb, rule_attr_iifname, r.iif);
		if (r.suppress_prefixlen >= 0)
			nla_put_u32(skb, rule_attr_suppress_prefixlen, static_cast<u32>(r.suppress_prefixlen));
		nlmsg_end(skb, nlh);
		int err = type == rule_msg_new ? fib_rules_new_handler(skb, nlh) : fib_rules_del_handler(skb, nlh);
		kfree_skb(skb);
		return err;
	}
	std::vector<policy_rule *> rules()
	{
		std::vector<policy_rule *> out;
		policy_rule *r;
		list_for_each_entry(r, &ops->rules_list, list)
			out.push_back(r);
		return out;
	}
	policy_rule *rule_at(u32 priority)
	{
		for (policy_rule *r : rules())
			if (r->priority == priority)
				return r;
		return nullptr;
	}
	int lookup(be32 dst, be32 src = 0, u32 mark = 0, fib_lookup_result *out = nullptr, int iif = 1)
	{
		ipv4_flow_key key{};
		key.dst = dst;
		key.src = src;
		key.mark = mark;
		key.in_ifindex = iif;
		fib_lookup_result res{};
		int err = fib_route_lookup(&init_net, &key, &res);
		if (out)
			*out = res;
		return err;
	}
	net_device *eth0 = nullptr;
	policy_rule_ops *ops = nullptr;
};

TEST_F(FibRules, DefaultRulesAndPriorities)
{
	auto list = rules();
	ASSERT_EQ(3u, list.size());
	const u32 want[3][2] = {{0, 255}, {32766, 254}, {32767, 253}};
	for (int i = 0; i < 3; i++) {
		EXPECT_EQ(want[i][0], list[i]->priority);
		EXPECT_EQ(want[i][1], list[i]->table);
		EXPECT_EQ(rule_action_to_table, list[i]->action);
		EXPECT_EQ(0u, list[i]->flags);
	}
	EXPECT_FALSE(fib_net_of(&init_net)->custom_rules) << "no lookup through the rules yet";
	EXPECT_EQ(32765u, fib_default_rule_pref(ops));

	rule_request r;
	r.table_attr = 100;
	ASSERT_EQ(0, request(rule_msg_new, r));
	ASSERT_NE(nullptr, rule_at(32765)) << "a rule without priority goes before main";
	EXPECT_EQ(100u, rule_at(32765)->table);
	EXPECT_EQ(1, notifications);
	EXPECT_TRUE(fib_net_of(&init_net)->custom_rules);

	// Table 0 gets a fresh table: the first free id.
	r = {};
	r.priority = 200;
	ASSERT_EQ(0, request(rule_msg_new, r));
	EXPECT_EQ(1u, rule_at(200)->table);
	EXPECT_NE(nullptr, fib_table_find(&init_net, 1));
}

TEST_F(FibRules, RequestErrors)
{
	const struct {
		const char *what;
		rule_request r;
		int type;
		int result;
	} cases[] = {
	        {"TOS 0x03", [] { rule_request r; r.tos = 3; r.table_attr = 254; return r; }(), rule_msg_new, -EINVAL},
	        {"goto to a priority not above its own",
	         [] {
		         rule_request r;
		         r.action = rule_action_goto;
		         r.priority = 500;
		         r.goto_target = 500;
		         return r;
	         }(),
	         rule_msg_new,
	         -EINVAL},
	        {"goto without a target", [] { rule_request r; r.action = rule_action_goto; r.priority = 10; return r; }(),
	         rule_msg_new, -EINVAL},
	        {"a target without goto", [] { rule_request r; r.priority = 10; r.goto_target = 20; r.table_attr = 254; return r; }(),
	         rule_msg_new, -EINVAL},
	        {"source length without the address", [] { rule_request r; r.src_len = 8; return r; }(), rule_msg_new,
	         -EINVAL},
	        {"deleting a rule that matches nothing", [] { rule_request r; r.priority = 4242; return r; }(),
	         rule_msg_del, -ENOENT},
	};
	for (const auto &c : cases)
		EXPECT_EQ(c.result, request(c.type, c.r)) << c.what;
	EXPECT_EQ(3u, rules().size());

	rule_request perm;
	perm.priority = 50;
	perm.table_attr = 254;
	perm.flags = rule_flag_permanent;
	ASSERT_EQ(0, request(rule_msg_new, perm));
	rule_request del;
	del.priority = 50;
	EXPECT_EQ(-EPERM, request(rule_msg_del, del)) << "a permanent rule stays";
	EXPECT_NE(nullptr, rule_at(50));
	del.priority = 32767;
	EXPECT_EQ(0, request(rule_msg_del, del));
	EXPECT_EQ(nullptr, rule_at(32767));
}

TEST_F(FibRules, GotoResolvesWhenItsTargetAppears)
{
	rule_request g;
	g.action = rule_action_goto;
	g.priority = 100;
	g.goto_target = 300;
	ASSERT_EQ(0, request(rule_msg_new, g)) << "a missing target is accepted";
	policy_rule *gr = rule_at(100);
	ASSERT_NE(nullptr, gr);
	EXPECT_EQ(nullptr, gr->resolved_target) << "reported unresolved (flag 0x04)";
	EXPECT_EQ(1, ops->unresolved_rules);
	// An unresolved goto is skipped: lookups still reach main.
	EXPECT_EQ(0, lookup(addr(10, 1, 2, 3)));

	rule_request t;
	t.priority = 300;
	t.action = rule_action_prohibit;
	ASSERT_EQ(0, request(rule_msg_new, t));
	EXPECT_EQ(rule_at(300), gr->resolved_target);
	EXPECT_EQ(0, ops->unresolved_rules);
	// The goto now jumps to 300, past main's rule, and 300 prohibits.
	EXPECT_EQ(-EACCES, lookup(addr(10, 1, 2, 3)));

	rule_request d;
	d.action = 0;  // any
	d.priority = 300;
	ASSERT_EQ(0, request(rule_msg_del, d));
	EXPECT_EQ(nullptr, gr->resolved_target) << "deleting the target unresolves the goto";
	EXPECT_EQ(0, lookup(addr(10, 1, 2, 3)));
}

TEST_F(FibRules, Lookups)
{
	fib_lookup_result res{};
	// An empty table falls through to main.
	rule_request from;
	from.src_len = 8;
	from.src = addr(10, 0, 0, 0);
	from.table_attr = 100;
	from.priority = 100;
	ASSERT_EQ(0, request(rule_msg_new, from));
	fib_table_get_or_create(&init_net, 100);
	EXPECT_EQ(0, lookup(addr(10, 9, 9, 9), addr(10, 1, 1, 1), 0, &res));
	EXPECT_EQ(254u, res.table->id) << "answered by main";
	EXPECT_EQ(8, res.prefix_len);

	// The first rule split the local table out: local addresses are found.
	EXPECT_TRUE(fib_net_of(&init_net)->custom_rules);
	EXPECT_EQ(0, lookup(addr(10, 0, 0, 1), 0, 0, &res));
	EXPECT_EQ(route_type_local, res.type);
	EXPECT_EQ(255u, res.table->id);
	EXPECT_EQ(route_type_local, inet_addr_type(&init_net, addr(10, 0, 0, 1)));

	// A mark without a mask matches exactly.
	rule_request mark;
	mark.priority = 50;
	mark.mark = 0x10;
	mark.action = rule_action_prohibit;
	ASSERT_EQ(0, request(rule_msg_new, mark));
	EXPECT_EQ(-EACCES, lookup(addr(10, 9, 9, 9), 0, 0x10));
	EXPECT_EQ(0, lookup(addr(10, 9, 9, 9), 0, 0x11));
	EXPECT_EQ(0, lookup(addr(10, 9, 9, 9), 0, 0));

	// Unreachable and blackhole actions.
	rule_request un;
	un.priority = 60;
	un.src_len = 32;
	un.src = addr(10, 2, 2, 2);
	un.action = rule_action_unreachable;
	ASSERT_EQ(0, request(rule_msg_new, un));
	EXPECT_EQ(-ENETUNREACH, lookup(addr(10, 9, 9, 9), addr(10, 2, 2, 2)));

	// Nothing anywhere: ENETUNREACH.
	EXPECT_EQ(-ENETUNREACH, lookup(addr(192, 168, 1, 1)));
}

TEST_F(FibRules, DeviceNamesFollowDevices)
{
	rule_request r;
	r.priority = 10;
	r.action = rule_action_prohibit;
	r.iif = "eth9";
	ASSERT_EQ(0, request(rule_msg_new, r));
	policy_rule *rule = rule_at(10);
	ASSERT_NE(nullptr, rule);
	EXPECT_EQ(-1, rule->iif_index) << "absent: reported detached (0x08), never matching";
	EXPECT_EQ(0, lookup(addr(10, 9, 9, 9)));
	net_device *eth9 = net_env::make_device("eth9", 0, 9)->dev;
	netdev_notifier_info info{eth9};
	rtnl_lock();
	fib_rules_device_event(nullptr, netdev_event_register, &info);
	rtnl_unlock();
	EXPECT_EQ(eth9->ifindex, rule->iif_index);
	EXPECT_EQ(-EACCES, lookup(addr(10, 9, 9, 9), 0, 0, nullptr, eth9->ifindex));
	EXPECT_EQ(0, lookup(addr(10, 9, 9, 9), 0, 0, nullptr, 1)) << "other input devices pass";
	rtnl_lock();
	fib_rules_device_event(nullptr, netdev_event_unregister, &info);
	rtnl_unlock();
	EXPECT_EQ(-1, rule->iif_index);
	EXPECT_EQ(0, lookup(addr(10, 9, 9, 9), 0, 0, nullptr, eth9->ifindex));
}

TEST_F(FibRules, SuppressPrefixLength)
{
	// Main holds a default route; a rule that suppresses prefix length 0
	// lets the walk go on to the next table.
	ASSERT_EQ(0, add(route(0, 0, route_table_main)));
	ASSERT_EQ(0, add(route(addr(192, 168, 0, 0), 16, 42)));
	ASSERT_EQ(0, add(route(0, 0, 42)));
	rule_request sup;
	sup.priority = 100;
	sup.table_attr = route_table_main;
	sup.suppress_prefixlen = 0;
	ASSERT_EQ(0, request(rule_msg_new, sup));
	rule_request t42;
	t42.priority = 200;
	t42.table_attr = 42;
	ASSERT_EQ(0, request(rule_msg_new, t42));
	fib_lookup_result res{};
	EXPECT_EQ(0, lookup(addr(172, 16, 0, 1), 0, 0, &res));
	EXPECT_EQ(42u, res.table->id) << "main's default route was suppressed";
	EXPECT_EQ(0, lookup(addr(10, 3, 3, 3), 0, 0, &res));
	EXPECT_EQ(254u, res.table->id) << "a longer prefix in main answers";
}

}  // namespace
