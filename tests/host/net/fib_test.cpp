// The routing tables: the trie's longest-prefix lookup and backtracking,
// route insertion, replacement and deletion, shared route attributes,
// weighted multipath and the merged local and main tables; the netmask
// helpers of the interface addresses.
#include "net_test.h"

#include <cstring>
#include <string>
#include <vector>

#include "jiffies.h"
#include "net/csum.h"
#include "net/inetdevice.h"
#include "net/ip_fib.h"
#include "net/netdevice.h"
#include "net_namespace.h"

using namespace quarn;
using namespace net_test;

namespace {

be32 addr(u8 a, u8 b, u8 c, u8 d) { return host_to_net32(u32(a) << 24 | u32(b) << 16 | u32(c) << 8 | d); }

class Fib : public Fixture
{
protected:
	void SetUp() override
	{
		// The slabs and the attribute hashes live on once made: make
		// them before the fixture counts objects.
		ASSERT_EQ(0, fib_net_init(&init_net));
		fib_route_config warm = route(0, 0, route_table_main, route_type_unreachable);
		ASSERT_EQ(0, add(warm));
		ASSERT_EQ(0, del(warm));
		fib_net_exit(&init_net);
		net_env::run_rcu();
		Fixture::SetUp();
		ASSERT_EQ(0, fib_net_init(&init_net));
		eth0 = net_env::make_device("eth0")->dev;
		infos_before = fib_info_count();
	}
	void TearDown() override
	{
		fib_net_exit(&init_net);
		net_env::run_rcu();
		EXPECT_EQ(infos_before, fib_info_count()) << "route attributes leaked";
		Fixture::TearDown();
	}
	// A directly attached unicast route on eth0 (or a given type) in table id.
	fib_route_config route(be32 dst, int plen, u32 table = route_table_main, u8 type = route_type_unicast)
	{
		fib_route_config c{};
		c.dst = dst;
		c.prefix_len = static_cast<u8>(plen);
		c.table = table;
		c.type = type;
		c.protocol = 3;
		c.scope = route_type_error(type) ? route_scope_universe : route_scope_link;
		c.out_ifindex = route_type_error(type) ? 0 : eth0->ifindex;
		c.nl_flags = fib_nl_create;
		c.ns = &init_net;
		return c;
	}
	int add(fib_route_config c)
	{
		fib_table *tb = fib_table_get_or_create(&init_net, c.table);
		return tb ? fib_table_add_route(tb, &c) : -ENOBUFS;
	}
	int del(fib_route_config c)
	{
		fib_table *tb = fib_table_find(&init_net, c.table);
		return tb ? fib_table_remove_route(tb, &c) : -ESRCH;
	}
	// The prefix length that answers dst in table id, or the error.
	int lookup(be32 dst, u32 table = route_table_main, fib_lookup_result *out = nullptr)
	{
		fib_table *tb = fib_table_find(&init_net, table);
		if (!tb)
			return -ESRCH;
		ipv4_flow_key key{};
		key.dst = dst;
		fib_lookup_result res{};
		int err = fib_table_lookup(tb, &key, &res, fib_lookup_noref);
		if (out)
			*out = res;
		return err ? err : res.prefix_len;
	}
	net_device *eth0 = nullptr;
	int infos_before = 0;
};

TEST_F(Fib, LongestPrefixWithBacktracking)
{
	fib_table_get_or_create(&init_net, route_table_main);
	EXPECT_EQ(-EAGAIN, lookup(addr(10, 2, 3, 4))) << "an empty table";
	ASSERT_EQ(0, add(route(addr(10, 0, 0, 0), 8)));
	ASSERT_EQ(0, add(route(addr(10, 1, 0, 0), 16)));
	const struct {
		be32 dst;
		int want;
	} cases[] = {
	        {addr(10, 2, 3, 4), 8},  // backtracks from the /16 leaf
	        {addr(10, 1, 200, 1), 16},    {addr(10, 255, 255, 255), 8},
	        {addr(11, 0, 0, 0), -EAGAIN}, {addr(9, 255, 255, 255), -EAGAIN},
	};
	for (const auto &c : cases)
		EXPECT_EQ(c.want, lookup(c.dst)) << std::hex << c.dst;
	ASSERT_EQ(0, add(route(0, 0)));
	EXPECT_EQ(0, lookup(addr(11, 0, 0, 0))) << "the default route covers the rest";
	EXPECT_EQ(8, lookup(addr(10, 9, 9, 9)));
}

TEST_F(Fib, UnreachableAnswersItsErrorOverShorterPrefixes)
{
	ASSERT_EQ(0, add(route(addr(10, 0, 0, 0), 8)));
	ASSERT_EQ(0, add(route(addr(10, 1, 0, 0), 16, route_table_main, route_type_unreachable)));
	EXPECT_EQ(-EHOSTUNREACH, lookup(addr(10, 1, 2, 3)));
	EXPECT_EQ(8, lookup(addr(10, 2, 2, 3)));
}

TEST_F(Fib, AddErrors)
{
	fib_route_config c = route(addr(10, 0, 0, 1), 24);
	EXPECT_EQ(-EINVAL, add(c)) << "host bits set";
	c = route(addr(10, 0, 0, 0), 33);
	EXPECT_EQ(-EINVAL, add(c));
	c = route(addr(10, 0, 0, 0), 24);
	c.nl_flags = 0;
	EXPECT_EQ(-ENOENT, add(c)) << "no create flag";
	c = route(addr(10, 0, 0, 0), 24, route_table_main, route_type_unreachable);
	c.gateway = addr(192, 168, 1, 1);
	EXPECT_EQ(-EINVAL, add(c)) << "an error route with a gateway";
	c = route(addr(10, 0, 0, 0), 24, route_table_local, route_type_local);
	c.scope = route_scope_link;
	EXPECT_EQ(-EINVAL, add(c)) << "local routes need host scope";
	c = route(addr(10, 0, 0, 0), 24);
	c.out_ifindex = 99;
	EXPECT_EQ(-ENODEV, add(c));
	EXPECT_EQ(-ESRCH, del(route(addr(10, 0, 0, 0), 24, 77))) << "a missing table";
	fib_table_get_or_create(&init_net, route_table_main);
	EXPECT_EQ(-ESRCH, del(route(addr(10, 0, 0, 0), 24))) << "a missing prefix";
}

TEST_F(Fib, DuplicatesAndReplace)
{
	fib_route_config c = route(addr(10, 0, 0, 0), 24);
	ASSERT_EQ(0, add(c));
	EXPECT_EQ(1, fib_info_count() - infos_before);
	fib_route_config dup = c;
	dup.nl_flags = fib_nl_create | fib_nl_exclusive;
	EXPECT_EQ(-EEXIST, add(dup));
	dup.nl_flags = fib_nl_create;
	EXPECT_EQ(-EEXIST, add(dup)) << "an identical route without replace";
	dup.nl_flags = fib_nl_create | fib_nl_replace;
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(0, add(dup)) << "an identical replace changes nothing";
	fib_lookup_result res{};
	ASSERT_EQ(24, lookup(addr(10, 0, 0, 9), route_table_main, &res));
	EXPECT_EQ(1, res.info->tree_refs) << "identical replaces must not pin the attributes";
	EXPECT_EQ(0, del(route(addr(10, 0, 0, 0), 24)));
	net_env::run_rcu();
	EXPECT_EQ(0, fib_info_count() - infos_before) << "the info is freed once unreferenced";
	EXPECT_EQ(-EAGAIN, lookup(addr(10, 0, 0, 9)));
}

TEST_F(Fib, SecondRouteOrderAndAppend)
{
	fib_route_config a = route(addr(10, 0, 0, 0), 24);
	ASSERT_EQ(0, add(a));
	fib_route_config b = route(addr(10, 0, 0, 0), 24, route_table_main, route_type_unreachable);
	b.nl_flags = fib_nl_create | fib_nl_append;
	ASSERT_EQ(0, add(b));
	EXPECT_EQ(24, lookup(addr(10, 0, 0, 1))) << "with append the old route stays first";
	fib_route_config d = route(addr(10, 0, 0, 0), 24, route_table_main, route_type_unreachable);
	d.nl_flags = fib_nl_create;
	EXPECT_EQ(-EEXIST, add(d)) << "the unreachable one exists";
	fib_route_config p = route(addr(10, 0, 0, 0), 24, route_table_main, route_type_prohibit);
	ASSERT_EQ(0, add(p));
	EXPECT_EQ(-EACCES, lookup(addr(10, 0, 0, 1))) << "without append the new route goes first";
	fib_route_config any = route(addr(10, 0, 0, 0), 24);
	any.type = 0;
	any.out_ifindex = 0;
	any.scope = route_scope_nowhere;
	EXPECT_EQ(0, del(any)) << "a delete without fields takes the first";
	EXPECT_EQ(24, lookup(addr(10, 0, 0, 1)));
}

TEST_F(Fib, ManyHostRoutesLeaveAnEmptyRoot)
{
	for (int i = 0; i < 256; i++)
		ASSERT_EQ(0, add(route(addr(10, 0, 1, static_cast<u8>(i)), 32))) << i;
	for (int i = 0; i < 256; i++)
		EXPECT_EQ(32, lookup(addr(10, 0, 1, static_cast<u8>(i)))) << i;
	EXPECT_EQ(-EAGAIN, lookup(addr(10, 0, 2, 0)));
	for (int i = 0; i < 256; i += 2)
		ASSERT_EQ(0, del(route(addr(10, 0, 1, static_cast<u8>(i)), 32))) << i;
	for (int i = 0; i < 256; i++)
		EXPECT_EQ(i % 2 ? 32 : -EAGAIN, lookup(addr(10, 0, 1, static_cast<u8>(i)))) << i;
	for (int i = 1; i < 256; i += 2)
		ASSERT_EQ(0, del(route(addr(10, 0, 1, static_cast<u8>(i)), 32))) << i;
	fib_table *tb = fib_table_find(&init_net, route_table_main);
	EXPECT_TRUE(fib_table_empty(tb));
	EXPECT_EQ(-EAGAIN, lookup(addr(10, 0, 1, 7)));
}

// Random prefixes against a linear reference: the trie's resizing must
// keep every answer.
TEST_F(Fib, RandomPrefixesMatchALinearScan)
{
	struct pfx {
		u32 key;
		int len;
	};
	std::vector<pfx> routes;
	u32 seed = 12345;
	auto rnd = [&] { return seed = seed * 1103515245 + 12345, seed; };
	for (int i = 0; i < 600; i++) {
		int len = static_cast<int>(rnd() % 33);
		u32 key = len ? (rnd() ^ (rnd() << 16)) & (~0u << (32 - len)) : 0;
		bool dup = false;
		for (auto &r : routes)
			dup |= r.key == key && r.len == len;
		if (dup)
			continue;
		routes.push_back({key, len});
		ASSERT_EQ(0, add(route(host_to_net32(key), len)));
	}
	auto best = [&](u32 d) {
		int b = -EAGAIN;
		for (auto &r : routes)
			if ((r.len == 0 || ((d ^ r.key) >> (32 - r.len)) == 0) && r.len > b)
				b = r.len;
		return b;
	};
	for (int i = 0; i < 2000; i++) {
		u32 d = i < 600 ? routes[i % routes.size()].key | (rnd() & 0xff) : rnd() ^ (rnd() << 16);
		ASSERT_EQ(best(d), lookup(host_to_net32(d))) << std::hex << d;
	}
	// Remove half and compare again.
	std::vector<pfx> kept;
	for (size_t i = 0; i < routes.size(); i++) {
		if (i % 2) {
			kept.push_back(routes[i]);
			continue;
		}
		ASSERT_EQ(0, del(route(host_to_net32(routes[i].key), routes[i].len)));
	}
	routes = kept;
	for (int i = 0; i < 2000; i++) {
		u32 d = rnd() ^ (rnd() << 16);
		ASSERT_EQ(best(d), lookup(host_to_net32(d))) << std::hex << d;
	}
}

TEST_F(Fib, IdenticalAttributesShareOneInfo)
{
	ASSERT_EQ(0, add(route(addr(10, 0, 0, 0), 8)));
	ASSERT_EQ(0, add(route(addr(10, 0, 0, 0), 8, 100)));
	EXPECT_EQ(1, fib_info_count() - infos_before);
	fib_lookup_result a{}, b{};
	ASSERT_EQ(8, lookup(addr(10, 1, 1, 1), route_table_main, &a));
	ASSERT_EQ(8, lookup(addr(10, 1, 1, 1), 100, &b));
	EXPECT_EQ(a.info, b.info);
	EXPECT_EQ(2, a.info->tree_refs);
	ASSERT_EQ(0, del(route(addr(10, 0, 0, 0), 8, 100)));
	EXPECT_EQ(8, lookup(addr(10, 1, 1, 1))) << "the other table's route keeps working";
}

TEST_F(Fib, WeightedMultipath)
{
	net_device *eth1 = net_env::make_device("eth1", 0, 2)->dev;
	// Two descriptors: eth0 with weight 1, eth1 with weight 3.
	u8 stream[16] = {};
	auto put = [&](int off, int ifindex, u8 hops) {
		u16 len = 8;
		std::memcpy(stream + off, &len, 2);
		stream[off + 3] = hops;
		std::memcpy(stream + off + 4, &ifindex, 4);
	};
	put(0, eth0->ifindex, 0);
	put(8, eth1->ifindex, 2);
	fib_route_config c = route(addr(10, 0, 0, 0), 8);
	c.out_ifindex = 0;
	c.multipath = stream;
	c.multipath_len = sizeof(stream);
	ASSERT_EQ(0, add(c));
	fib_lookup_result res{};
	ASSERT_EQ(8, lookup(addr(10, 1, 1, 1), route_table_main, &res));
	ASSERT_EQ(2, res.info->nh_count);
	int chosen[2] = {};
	for (int i = 0; i < 4; i++) {
		net_env::set_jiffies(1000 + static_cast<unsigned long>(i) * 7);
		fib_choose_multipath(&res);
		chosen[res.nh_index]++;
	}
	EXPECT_EQ(1, chosen[0]);
	EXPECT_EQ(3, chosen[1]);
	fib_route_config bad = c;
	bad.multipath_len = 12;
	EXPECT_EQ(-EINVAL, add(bad)) << "leftover bytes after the descriptors";
}

TEST_F(Fib, DeadNextHopsAreSkippedAndFlushed)
{
	ASSERT_EQ(0, add(route(addr(10, 0, 0, 0), 8)));
	ASSERT_EQ(0, add(route(addr(10, 1, 0, 0), 16, route_table_main, route_type_unicast)));
	fib_route_config host = route(addr(10, 1, 1, 1), 32);
	host.scope = route_scope_host;
	host.table = route_table_main;
	ASSERT_EQ(0, add(host));
	// Device down: link-scope next hops die, the host-scope one stays.
	EXPECT_EQ(1, fib_sync_down_by_device(eth0, 0));
	EXPECT_EQ(32, lookup(addr(10, 1, 1, 1)));
	EXPECT_EQ(-EAGAIN, lookup(addr(10, 1, 2, 2)));
	EXPECT_EQ(2, fib_sync_up_device(eth0)) << "every info with a live next hop counts";
	EXPECT_EQ(16, lookup(addr(10, 1, 2, 2)));
	EXPECT_EQ(2, fib_sync_down_by_device(eth0, 2));
	fib_table *tb = fib_table_find(&init_net, route_table_main);
	EXPECT_EQ(3, fib_trie_flush_dead(tb));
	EXPECT_TRUE(fib_table_empty(tb));
}

TEST_F(Fib, LocalSharesMainUntilSplit)
{
	fib_route_config loc = route(addr(192, 168, 1, 10), 32, route_table_local, route_type_local);
	loc.scope = route_scope_host;
	ASSERT_EQ(0, add(loc));
	ASSERT_EQ(0, add(route(addr(192, 168, 1, 0), 24)));
	EXPECT_EQ(32, lookup(addr(192, 168, 1, 10))) << "main's trie holds the local route while merged";
	EXPECT_EQ(route_type_local, inet_addr_type(&init_net, addr(192, 168, 1, 10)));
	EXPECT_EQ(route_type_broadcast, inet_addr_type(&init_net, addr(0, 1, 2, 3)));
	EXPECT_EQ(route_type_multicast, inet_addr_type(&init_net, addr(224, 0, 0, 1)));
	ASSERT_EQ(0, fib_tables_unmerge(&init_net));
	fib_tables_flush_clones(&init_net);
	EXPECT_EQ(24, lookup(addr(192, 168, 1, 10))) << "after the split main has only its own";
	EXPECT_EQ(32, lookup(addr(192, 168, 1, 10), route_table_local));
	EXPECT_EQ(-EAGAIN, lookup(addr(192, 168, 1, 11), route_table_local));
}

TEST_F(Fib, ProcRouteLines)
{
	char buf[fib_proc_line_len + 2];
	ASSERT_EQ(fib_proc_line_len + 1, fib_proc_route_heading(buf));
	EXPECT_EQ(std::string("Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT"),
		  std::string(buf).substr(0, 72));
	EXPECT_EQ('\n', buf[127]);
	EXPECT_EQ(' ', buf[126]);

	fib_route_config loc = route(addr(192, 168, 1, 10), 32, route_table_local, route_type_local);
	loc.scope = route_scope_host;
	ASSERT_EQ(0, add(loc));
	ASSERT_EQ(0, add(route(addr(192, 168, 1, 0), 24)));
	ASSERT_EQ(0, add(route(addr(10, 1, 2, 0), 24, route_table_main, route_type_unreachable)));
	std::vector<std::string> lines;
	struct ctx {
		std::vector<std::string> *lines;
	} c{&lines};
	u32 pos = 0;
	fib_table *tb = fib_table_find(&init_net, route_table_main);
	fib_table_walk(
		tb, &pos,
		[](void *arg, u32 key, fib_route_alias *fa) {
			char b[fib_proc_line_len + 2];
			if (int n = fib_proc_route_line(b, key, fa))
				static_cast<ctx *>(arg)->lines->push_back(std::string(b, static_cast<size_t>(n)));
			return 0;
		},
		&c);
	ASSERT_EQ(2u, lines.size()) << "the local table's route stays out";
	for (auto &l : lines) {
		EXPECT_EQ(128u, l.size());
		l = l.substr(0, l.find_last_not_of(" \n") + 1);
	}
	EXPECT_EQ("*\t0002010A\t00000000\t0201\t0\t0\t0\t00FFFFFF\t0\t0\t0", lines[0]) << "a reject route";
	EXPECT_EQ("eth0\t0001A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0", lines[1]);
}

// Masks by prefix length and back, contiguity, and the classful prefix
// lengths SIOCSIFADDR gives an address.
TEST(InterfaceMasks, PrefixLengthsAndClasses)
{
	for (int len = 0; len <= 32; len++) {
		be32 mask = inet_make_mask(len);
		EXPECT_EQ(len ? ~0u << (32 - len) : 0u, net_to_host32(mask)) << "mask of /" << len;
		EXPECT_EQ(len, inet_mask_len(mask)) << "length of /" << len;
		EXPECT_TRUE(inet_mask_contiguous(mask)) << "/" << len << " is contiguous";
	}
	EXPECT_FALSE(inet_mask_contiguous(addr(255, 0, 255, 0))) << "255.0.255.0";
	EXPECT_FALSE(inet_mask_contiguous(addr(0, 255, 255, 255))) << "0.255.255.255";
	const struct {
		be32 address;
		int len;
	} classes[] = {
		{addr(0, 1, 2, 3), 0},	    {addr(10, 0, 0, 1), 8},   {addr(127, 0, 0, 1), 8},
		{addr(128, 0, 0, 1), 16},   {addr(191, 255, 0, 1), 16}, {addr(192, 168, 1, 1), 24},
		{addr(223, 1, 1, 1), 24},   {addr(224, 0, 0, 1), -1}, {addr(240, 0, 0, 1), -1},
	};
	for (const auto &c : classes)
		EXPECT_EQ(c.len, ipv4_classful_prefix_len(c.address)) << std::hex << net_to_host32(c.address);
}

}  // namespace
