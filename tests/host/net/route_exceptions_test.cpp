// Next-hop exceptions: the table (creation, update, a full bucket reusing
// its oldest entry, binding with the generation reset), path MTUs learned
// from reports, and the redirects a router sends with their back-off.
#include "net_test.h"

#include <cstring>
#include <vector>

#include "err.h"
#include "jiffies.h"
#include "net/arp.h"
#include "net/csum.h"
#include "net/dst.h"
#include "net/icmp.h"
#include "net/inetdevice.h"
#include "net/inet_sock.h"
#include "net/inetpeer.h"
#include "net/neighbour.h"
#include "net/ip.h"
#include "net/ip_fib.h"
#include "net/route.h"
#include "net_namespace.h"
#include "sock_env.h"

using namespace quarn;
using namespace net_test;

namespace {

fib_info *test_info;
unsigned int path_mtu = 1500;
bool mtu_locked;
ipv4_route_net route_net;
std::vector<std::pair<int, be32>> redirects;
inet_peer test_peer;
inet_peer_tree fake_tree;

}  // namespace

namespace quarn {
ipv4_route_sysctls ipv4_route_settings = {0, 0, 0, 0, 0, 5, 9, 5120, 0, 0, 0, 600 * 250, 552, 256};
ipv4_route_net *ipv4_route_net_of(net *) { return &route_net; }
unsigned int ipv4_route_path_mtu(const dst_cache_entry *) { return path_mtu; }
bool ipv4_route_mtu_locked(const dst_cache_entry *) { return mtu_locked; }
int fib_route_lookup(net *, const ipv4_flow_key *, fib_lookup_result *res)
{
	res->info = test_info;
	res->nh_index = 0;
	return 0;
}
// The route an output lookup finds (none: unreachable) and the neighbour
// a gateway has.
ipv4_route *output_route;
neighbour *gateway_neighbour;
ipv4_route *__ip_route_output_key(net *, ipv4_flow_key *)
{
	if (!output_route)
		return ERR_PTR<ipv4_route>(-ENETUNREACH);
	atomic_inc(&output_route->head.refcount);
	return output_route;
}
neighbour *ipv4_route_find_neighbour(const dst_cache_entry *, skbuff *, const void *)
{
	if (gateway_neighbour)
		atomic_inc(&gateway_neighbour->refcount);
	return gateway_neighbour;
}
// The ARP table holds one entry, redirect_neighbour for redirect_key:
// a redirect must ask for the new gateway's entry, not the route's.
neigh_table arp_tbl;
neighbour *redirect_neighbour;
be32 redirect_key;
neighbour *neigh_lookup(neigh_table *, const void *key, net_device *)
{
	if (!redirect_neighbour || *static_cast<const be32 *>(key) != redirect_key)
		return nullptr;
	atomic_inc(&redirect_neighbour->refcount);
	return redirect_neighbour;
}
neighbour *__neigh_create(neigh_table *, const void *, net_device *, bool) { return nullptr; }
void icmp_send(skbuff *, int type, int code, be32 info)
{
	if (type == ICMP_REDIRECT)
		redirects.push_back({code, info});
}
inet_peer_tree *inet_peer_tree_of(net *) { return &fake_tree; }
inet_peer *inet_getpeer(inet_peer_tree *, const inetpeer_addr *, int) { return &test_peer; }
void inet_putpeer(inet_peer *) {}
int ipv4_addr_onlink(in_device *, be32, be32) { return 1; }
u8 inet_addr_type(net *, be32) { return route_type_unicast; }
// Neighbours and route types are not part of this test.
int __neigh_event_send(neighbour *, skbuff *) { return 0; }
void neigh_destroy(neighbour *) {}
int route_type_error(u8) { return 0; }
u32 tcp_ca_get_key_by_name(const char *) { return 0; }
u8 route_type_scope(u8) { return route_scope_universe; }
}  // namespace quarn

namespace {

be32 addr(u8 a, u8 b, u8 c, u8 d) { return host_to_net32(u32(a) << 24 | u32(b) << 16 | u32(c) << 8 | d); }

class RouteExceptions : public Fixture
{
protected:
	void SetUp() override
	{
		Fixture::SetUp();
		test_info = static_cast<fib_info *>(std::calloc(1, sizeof(fib_info)));
		test_info->nh[0].device = init_net.loopback_dev;
		path_mtu = 1500;
		mtu_locked = false;
		route_net = {};
		redirects.clear();
		test_peer = {};
		output_route = nullptr;
		gateway_neighbour = nullptr;
		std::memset(&route, 0, sizeof(route));
		route.head.dev = init_net.loopback_dev;
		atomic_set(&route.head.refcount, 1000);
	}
	void TearDown() override
	{
		nh_exception_table_free(&test_info->nh[0]);
		std::free(test_info);
		net_env::run_rcu();
		Fixture::TearDown();
	}
	// Destinations of 10.0.x.y that share d's bucket, n of them.
	std::vector<be32> same_bucket(be32 d, size_t n)
	{
		std::vector<be32> out;
		for (u32 i = 1; out.size() < n && i < 1u << 20; i++) {
			be32 c = addr(10, static_cast<u8>(i >> 8), static_cast<u8>(i), 7);
			if (c != d && nh_exception_bucket_of(c) == nh_exception_bucket_of(d))
				out.push_back(c);
		}
		return out;
	}
	ipv4_route route;
};

TEST_F(RouteExceptions, TableUpdatesAndReuse)
{
	const be32 d = addr(192, 168, 5, 5), gw = addr(10, 0, 0, 254);
	EXPECT_EQ(nullptr, nh_exception_find(&test_info->nh[0], d)) << "no table yet";
	nh_exception_update_or_create(&test_info->nh[0], d, 0, 1400, jiffies + 100);
	nh_exception *e = nh_exception_find(&test_info->nh[0], d);
	ASSERT_NE(nullptr, e);
	EXPECT_EQ(1400u, e->pmtu);
	EXPECT_EQ(jiffies + 100, e->expires);
	EXPECT_EQ(0u, e->gateway);

	// A later redirect keeps the MTU; a later MTU keeps the gateway.
	nh_exception_update_or_create(&test_info->nh[0], d, gw, 0, 0);
	EXPECT_EQ(e, nh_exception_find(&test_info->nh[0], d)) << "the same entry";
	EXPECT_EQ(gw, e->gateway);
	EXPECT_EQ(1400u, e->pmtu);
	nh_exception_update_or_create(&test_info->nh[0], d, 0, 1300, 0);
	EXPECT_EQ(gw, e->gateway);
	EXPECT_EQ(1300u, e->pmtu);
	EXPECT_EQ(1u, e->expires) << "an expiry of at least 1";

	// Six in one bucket; a seventh reuses the oldest.
	auto others = same_bucket(d, 6);
	ASSERT_EQ(6u, others.size());
	for (size_t i = 0; i < 5; i++) {
		net_env::advance_jiffies(1);
		nh_exception_update_or_create(&test_info->nh[0], others[i], 0, 1000 + static_cast<u32>(i), jiffies + 100);
	}
	for (be32 o : {others[0], others[4], d})
		EXPECT_NE(nullptr, nh_exception_find(&test_info->nh[0], o));
	net_env::advance_jiffies(1);
	nh_exception_update_or_create(&test_info->nh[0], others[5], 0, 900, jiffies + 100);
	EXPECT_EQ(nullptr, nh_exception_find(&test_info->nh[0], d)) << "the oldest entry went";
	EXPECT_NE(nullptr, nh_exception_find(&test_info->nh[0], others[5]));
	EXPECT_NE(nullptr, nh_exception_find(&test_info->nh[0], others[0]));
}

TEST_F(RouteExceptions, BindingFillsRoutesAndFlushResets)
{
	const be32 d = addr(192, 168, 6, 6), gw = addr(10, 0, 0, 253);
	nh_exception_update_or_create(&test_info->nh[0], d, gw, 1280, jiffies + 500);
	nh_exception *e = nh_exception_find(&test_info->nh[0], d);
	ASSERT_NE(nullptr, e);
	EXPECT_FALSE(nh_exception_bind(&route, e, addr(1, 2, 3, 4))) << "another destination binds nothing";
	EXPECT_TRUE(nh_exception_bind(&route, e, d));
	EXPECT_EQ(1280u, route.pmtu);
	EXPECT_EQ(gw, route.gateway);
	EXPECT_TRUE(route.flags & route_flag_redirected);
	EXPECT_EQ(1u, route.uses_gateway);
	EXPECT_EQ(&route, nh_exception_output_route(e));

	// After a flush (a new exception generation) the next binding forgets.
	route_net.exception_generation++;
	ipv4_route fresh;
	std::memset(&fresh, 0, sizeof(fresh));
	fresh.head.dev = init_net.loopback_dev;
	atomic_set(&fresh.head.refcount, 1000);
	EXPECT_TRUE(nh_exception_bind(&fresh, e, d));
	EXPECT_EQ(0u, e->pmtu);
	EXPECT_EQ(0u, e->gateway);
	EXPECT_EQ(0u, fresh.pmtu);
	EXPECT_EQ(d, fresh.gateway) << "the destination itself";
	EXPECT_FALSE(fresh.flags & route_flag_redirected);
	net_env::run_rcu();
	nh_exception_table_free(&test_info->nh[0]);
	EXPECT_EQ(1000, atomic_read(&fresh.head.refcount)) << "the slot's reference went with the table";
	EXPECT_EQ(1000, atomic_read(&route.head.refcount));
}

TEST_F(RouteExceptions, LearnedPathMtu)
{
	const be32 d = addr(192, 168, 7, 7);
	ipv4_flow_key key{};
	key.dst = d;
	const struct {
		const char *what;
		unsigned int path, report;
		bool locked;
		u32 learned;  // 0: nothing learned
	} cases[] = {
	        {"500 on a 1500 route", 1500, 500, false, 552},
	        {"1400 on a 1500 route", 1500, 1400, false, 1400},
	        {"1600 on a 1500 route", 1500, 1600, false, 0},
	        {"a locked MTU", 1500, 1000, true, 0},
	};
	for (const auto &c : cases) {
		nh_exception_table_free(&test_info->nh[0]);
		path_mtu = c.path;
		mtu_locked = c.locked;
		route.pmtu = 0;
		ipv4_route_learn_pmtu(&route, &key, c.report);
		nh_exception *e = nh_exception_find(&test_info->nh[0], d);
		if (!c.learned) {
			EXPECT_EQ(nullptr, e) << c.what;
			continue;
		}
		ASSERT_NE(nullptr, e) << c.what;
		EXPECT_EQ(c.learned, e->pmtu) << c.what;
		EXPECT_EQ(jiffies + 600 * 250, e->expires) << c.what << ": expires after 600 s";
	}
	// The same value within the first half of its life changes nothing.
	nh_exception_table_free(&test_info->nh[0]);
	mtu_locked = false;
	route.pmtu = 552;
	route.head.expires = jiffies + 600 * 250;
	ipv4_route_learn_pmtu(&route, &key, 552);
	EXPECT_EQ(nullptr, nh_exception_find(&test_info->nh[0], d));
	route.head.expires = jiffies + 100 * 250;
	ipv4_route_learn_pmtu(&route, &key, 552);
	EXPECT_NE(nullptr, nh_exception_find(&test_info->nh[0], d)) << "later it is refreshed";
}

// For a test's time: lo with IPv4 state and the "all" settings its own.
struct lo_ipv4 {
	in_device idev{};
	ipv4_devconf all{};
	ipv4_devconf *saved_all = init_net.ipv4_conf.devconf_all;
	void *saved_data = init_net.loopback_dev->ipv4_data;
	lo_ipv4()
	{
		init_net.ipv4_conf.devconf_all = &all;
		idev.dev = init_net.loopback_dev;
		init_net.loopback_dev->ipv4_data = &idev;
	}
	~lo_ipv4()
	{
		init_net.loopback_dev->ipv4_data = saved_data;
		init_net.ipv4_conf.devconf_all = saved_all;
	}
};

TEST_F(RouteExceptions, RedirectsBackOff)
{
	// A forwarded packet on a route that wants a redirect, on a device
	// that sends them.
	lo_ipv4 state;
	ipv4_devconf &all = state.all;
	ipv4_devconf_set(&all, IPV4_DEVCONF_SEND_REDIRECTS, 1);
	route.gateway = addr(10, 0, 0, 99);
	skbuff *skb = alloc_skb(64, GFP_KERNEL);
	skb_put(skb, 20);
	skb_reset_network_header(skb);
	std::memset(skb->data, 0, 20);
	ip_hdr(skb)->saddr = addr(10, 0, 0, 2);
	ip_hdr(skb)->daddr = addr(192, 168, 9, 9);
	skb->route_ref = reinterpret_cast<unsigned long>(&route) | 1;

	// Offered every tick for a while: redirects at 0, 10, 20, 40, ... ticks.
	unsigned long start = jiffies;
	std::vector<unsigned long> at;
	for (int t = 0; t < 6000; t++) {
		size_t before = redirects.size();
		ipv4_route_send_redirect(skb);
		if (redirects.size() > before)
			at.push_back(jiffies - start);
		net_env::set_jiffies(jiffies + 1);
	}
	ASSERT_EQ(9u, at.size()) << "at most 9";
	const unsigned long gaps[] = {10, 20, 40, 80, 160, 320, 640, 1280};
	for (size_t i = 1; i < at.size(); i++)
		EXPECT_EQ(gaps[i - 1] + 1, at[i] - at[i - 1]) << "gap " << i;
	EXPECT_EQ(ICMP_REDIR_HOST, redirects[0].first);
	EXPECT_EQ(route.gateway, redirects[0].second) << "naming the gateway";
	// Quiet for 20.48 s: redirects again.
	net_env::set_jiffies(jiffies + 5121);
	size_t before = redirects.size();
	ipv4_route_send_redirect(skb);
	EXPECT_EQ(before + 1, redirects.size());
	// send_redirects 0: none.
	ipv4_devconf_set(&all, IPV4_DEVCONF_SEND_REDIRECTS, 0);
	net_env::set_jiffies(jiffies + 6000);
	before = redirects.size();
	ipv4_route_send_redirect(skb);
	EXPECT_EQ(before, redirects.size());

	skb->route_ref = 0;
	kfree_skb(skb);
}

// A socket's own report: its cached route (or, without one, the route a
// lookup finds) learns the MTU, unless the socket ignores reports.
TEST_F(RouteExceptions, SocketPathMtuReports)
{
	const be32 d = addr(192, 168, 8, 8);
	proto prot{};
	prot.object_size = sizeof(inet_sock);
	std::strcpy(prot.name, "TESTUDP");
	sock *sk = sock_env::make_sock(&prot);
	sk->family = 2;
	sk->dest_addr = d;
	skbuff *skb = alloc_skb(64, GFP_KERNEL);
	auto *quoted = reinterpret_cast<ipv4_header *>(skb_put(skb, 20));
	std::memset(quoted, 0, 20);
	quoted->saddr = addr(10, 0, 0, 1);
	quoted->daddr = d;
	const struct {
		const char *what;
		u8 mode;
		bool cached, lookup;
		u32 learned;  // 0: nothing learned
	} cases[] = {
	        {"the cached route", ip_pmtu_mode_want, true, false, 552},
	        {"without one, the route looked up", ip_pmtu_mode_do, false, true, 552},
	        {"without one and no route", ip_pmtu_mode_want, false, false, 0},
	        {"IP_PMTUDISC_INTERFACE", ip_pmtu_mode_interface, true, true, 0},
	        {"IP_PMTUDISC_OMIT", ip_pmtu_mode_omit, true, true, 0},
	};
	for (const auto &c : cases) {
		nh_exception_table_free(&test_info->nh[0]);
		inet_sk(sk)->pmtu_mode = c.mode;
		sk->route_cache = c.cached ? &route.head : nullptr;
		output_route = c.lookup ? &route : nullptr;
		route.pmtu = 0;
		ipv4_sk_update_pmtu(skb, sk, 500);
		nh_exception *e = nh_exception_find(&test_info->nh[0], d);
		if (!c.learned) {
			EXPECT_EQ(nullptr, e) << c.what;
			continue;
		}
		ASSERT_NE(nullptr, e) << c.what;
		EXPECT_EQ(c.learned, e->pmtu) << c.what << ": 500 raised to min_pmtu";
	}
	sk->route_cache = nullptr;
	kfree_skb(skb);
	sk_free(sk);
}

// A redirect that reaches a socket: recorded for the destination only
// from the route's own gateway, for codes 0-3, to a usable gateway whose
// neighbour entry is valid.
TEST_F(RouteExceptions, SocketRedirects)
{
	const be32 d = addr(192, 168, 6, 6), gw = addr(10, 0, 0, 99), better = addr(10, 0, 0, 98);
	lo_ipv4 state;
	ipv4_devconf_set(&state.all, IPV4_DEVCONF_ACCEPT_REDIRECTS, 1);
	net_device *lo = init_net.loopback_dev;
	route.gateway = gw;
	output_route = &route;
	neighbour *n = static_cast<neighbour *>(std::calloc(1, sizeof(neighbour)));
	atomic_set(&n->refcount, 1000);
	// The old gateway's entry is valid throughout; only the new one's
	// state decides.
	neighbour *old_entry = static_cast<neighbour *>(std::calloc(1, sizeof(neighbour)));
	atomic_set(&old_entry->refcount, 1000);
	old_entry->state = NUD_REACHABLE;
	gateway_neighbour = old_entry;
	redirect_neighbour = n;
	redirect_key = better;

	proto prot{};
	prot.object_size = sizeof(inet_sock);
	std::strcpy(prot.name, "TESTUDP");
	sock *sk = sock_env::make_sock(&prot);
	sk->family = 2;
	const struct {
		const char *what;
		u8 code;
		be32 from, to;
		u8 nud;
		bool recorded;
	} cases[] = {
	        {"code 1 from the gateway", 1, gw, better, NUD_REACHABLE, true},
	        {"code 3", 3, gw, better, NUD_REACHABLE, true},
	        {"code 4", 4, gw, better, NUD_REACHABLE, false},
	        {"from another router", 1, addr(10, 0, 0, 97), better, NUD_REACHABLE, false},
	        {"to the broadcast address", 1, gw, 0xFFFFFFFFu, NUD_REACHABLE, false},
	        {"to a multicast address", 1, gw, addr(224, 0, 0, 1), NUD_REACHABLE, false},
	        {"before the new gateway's ARP entry is valid", 1, gw, better, NUD_INCOMPLETE, false},
	};
	for (const auto &c : cases) {
		nh_exception_table_free(&test_info->nh[0]);
		n->state = c.nud;
		// The outer header, the redirect, then the quoted header (data).
		skbuff *skb = alloc_skb(64, GFP_KERNEL);
		u8 *p = skb_put(skb, 48);
		std::memset(p, 0, 48);
		skb->dev = lo;
		skb_reset_network_header(skb);
		ip_hdr(skb)->saddr = c.from;
		skb_pull(skb, 20);
		skb_reset_transport_header(skb);
		auto *icmph = reinterpret_cast<icmp_header *>(skb->data);
		icmph->type = ICMP_REDIRECT;
		icmph->code = c.code;
		icmph->rest.gateway = c.to;
		skb_pull(skb, 8);
		auto *quoted = reinterpret_cast<ipv4_header *>(skb->data);
		quoted->saddr = addr(10, 0, 0, 1);
		quoted->daddr = d;
		ipv4_sk_redirect(skb, sk);
		nh_exception *e = nh_exception_find(&test_info->nh[0], d);
		if (c.recorded) {
			ASSERT_NE(nullptr, e) << c.what;
			EXPECT_EQ(c.to, e->gateway) << c.what;
		} else {
			EXPECT_EQ(nullptr, e) << c.what;
		}
		kfree_skb(skb);
	}
	sk_free(sk);
	gateway_neighbour = redirect_neighbour = nullptr;
	std::free(n);
	std::free(old_entry);
}

}  // namespace
