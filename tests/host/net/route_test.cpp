// IPv4 route records and datagram assembly: identifiers, the path MTU and
// advertised MSS of a route, and the buffers appends cut for a route.
#include "net_test.h"

#include <cstring>
#include <vector>

#include "err.h"
#include "net/inet_sock.h"
#include "net/ip.h"
#include "net/neighbour.h"
#include "net/netdevice.h"
#include "net/route.h"
#include "net/rtnetlink.h"
#include "net/socket.h"
#include "net_namespace.h"
#include "rcupdate.h"
#include "slab.h"
#include "sock_env.h"

using namespace quarn;
using namespace net_test;

namespace quarn {
// No neighbour table and no reassembly: the output path past the route
// is not under test here.
neigh_table *neigh_table_slots[NEIGH_NR_TABLES];
neigh_table arp_tbl;
neighbour *neigh_lookup(neigh_table *, const void *, net_device *) { return nullptr; }
neighbour *__neigh_create(neigh_table *, const void *, net_device *, bool) { return ERR_PTR<neighbour>(-ENOBUFS); }
int __neigh_event_send(neighbour *, skbuff *) { return 0; }
void neigh_destroy(neighbour *) {}
int ip_defrag(net *, skbuff *skb, u32)
{
	kfree_skb(skb);
	return -ENOMEM;
}
// No device has joined a multicast group.
bool ip_mc_group_accepts(in_device *, be32, be32, u8) { return false; }
// No routing netlink: the rules' messages are never made here.
void rtnl_notify(skbuff *skb, net *, u32, u32, const netlink_msg_header *, gfp_t) { kfree_skb(skb); }
void rtnl_set_sk_err(net *, u32, int) {}
void rtnl_register(int, int, rtnl_request_fn, rtnl_dump_fn, rtnl_dump_size_fn) {}
int rtnl_unregister(int, int) { return 0; }
netlink_msg_header *__nlmsg_put(skbuff *, u32, u32, int, int, int) { return nullptr; }
int nlmsg_parse(const netlink_msg_header *, int, netlink_attr_header **, int, const netlink_attr_policy *)
{
	return -EINVAL;
}
// No interface addresses.
be32 inet_select_addr(const net_device *, be32, int) { return 0; }
net_device *__ip_dev_find(net *, be32, bool) { return nullptr; }
int ipv4_addr_onlink(in_device *, be32, be32) { return 0; }
// ICMP is not linked: no error leaves these tests.
void icmp_send(skbuff *, int, int, be32) {}
void icmp_count_out(net *, int) {}
void ipv4_route_idents_init();
extern dst_family_ops ipv4_dst_ops;
}  // namespace quarn

namespace {

class Route : public Fixture
{
protected:
	void SetUp() override
	{
		static bool once;
		if (!once) {
			ipv4_route_idents_init();
			ipv4_dst_ops.entry_cache = kmem_cache_create("ip_dst_cache", sizeof(ipv4_route), 0, 0, nullptr);
			once = true;
		}
		Fixture::SetUp();
		fd = net_env::make_device("eth0");
		fd->dev->mtu = 1500;
		fd->dev->features &= ~NETIF_F_SG;
	}
	void TearDown() override
	{
		rcu_barrier();  // routes released at the last reference still hold the device
		net_env::destroy_device(fd);
		Fixture::TearDown();
	}
	ipv4_route *route(u32 mtu_metric = 0, bool locked = false, bool gateway = false)
	{
		metrics[fib_metric_mtu - 1] = mtu_metric;
		metrics[fib_metric_lock - 1] = locked ? 1u << fib_metric_mtu : 0;
		ipv4_route *rt = ipv4_route_alloc(fd->dev, false, false, false);
		rt->head.metrics = reinterpret_cast<unsigned long>(metrics) | DST_METRICS_READ_ONLY;
		rt->uses_gateway = gateway;
		rt->gateway = gateway ? 0x0101A8C0 : 0;
		return rt;
	}
	net_env::fake_device *fd = nullptr;
	alignas(4) u32 metrics[16] = {};
};

TEST_F(Route, identifiers_of_one_flow_within_a_tick_differ_by_the_segments_of_the_first)
{
	ipv4_header iph{};
	iph.saddr = 0x0A01A8C0;
	iph.daddr = 0x0201A8C0;
	iph.protocol = 17;
	__ip_select_ident(&iph, 3);
	u16 first = net_to_host16(iph.id);
	__ip_select_ident(&iph, 1);
	EXPECT_EQ(static_cast<u16>(first + 3), net_to_host16(iph.id));
}

TEST_F(Route, path_mtu_and_advertised_mss)
{
	struct {
		const char *what;
		u32 metric;
		bool locked, gateway;
		unsigned int dev_mtu, mtu, mss;
	} cases[] = {
		{"device MTU, no metric", 0, false, false, 1500, 1500, 1460},
		{"MTU metric", 1400, false, false, 1500, 1400, 1460},
		{"locked through a gateway", 0, true, true, 1500, 576, 1460},
		{"locked, on-link", 0, true, false, 1500, 1500, 1460},
		{"small device: MSS floor", 0, false, false, 200, 200, 256},
	};
	for (auto &c : cases) {
		fd->dev->mtu = c.dev_mtu;
		ipv4_route *rt = route(c.metric, c.locked, c.gateway);
		EXPECT_EQ(c.mtu, ipv4_route_path_mtu(&rt->head)) << c.what;
		EXPECT_EQ(c.mss, ipv4_route_advertised_mss(&rt->head)) << c.what;
		dst_release(&rt->head);
	}
}

TEST_F(Route, a_write_to_route_flush_makes_a_stored_route_invalid_and_a_read_is_refused)
{
	ipv4_route *rt = route();
	EXPECT_TRUE(ipv4_route_cache_valid(rt));
	size_t len = 2;
	loff_t pos = 0;
	EXPECT_EQ(-EINVAL, ipv4_route_flush_sysctl(nullptr, 0, user_ptr<void>(), &len, &pos));
	EXPECT_TRUE(ipv4_route_cache_valid(rt)) << "a read changes nothing";
	s32 exceptions = ipv4_route_net_of(&init_net)->exception_generation;
	EXPECT_EQ(0, ipv4_route_flush_sysctl(nullptr, 1, user_ptr<void>(), &len, &pos));
	EXPECT_EQ(exceptions + 1, ipv4_route_net_of(&init_net)->exception_generation);
	EXPECT_FALSE(ipv4_route_cache_valid(rt));
	EXPECT_EQ(nullptr, ipv4_dst_ops.revalidate(&rt->head, 0));
	dst_release(&rt->head);
}

// A UDP-like socket of the inet family, appending through a route.
class Assembly : public Route
{
protected:
	void SetUp() override
	{
		Route::SetUp();
		prot = {};
		prot.object_size = sizeof(inet_sock);
		std::strcpy(prot.name, "TESTUDP");
		sk = sock_env::make_sock(&prot);
		sk->family = 2;
		sk->protocol = 17;
		inet = inet_sk(sk);
		inet->pmtu_mode = ip_pmtudisc_want;
		inet->unicast_ttl = -1;
		inet->cork.tos = -1;
		key = {};
		key.src = 0x0A01A8C0;
		key.dst = 0x0201A8C0;
		params = {};
		params.tos = -1;
	}
	void TearDown() override
	{
		ipv4_flush_pending(sk);
		sk_free(sk);
		Route::TearDown();
	}
	static int copy_pattern(void *, char *to, int offset, int len, int, skbuff *)
	{
		for (int i = 0; i < len; i++)
			to[i] = static_cast<char>(pattern(static_cast<unsigned int>(offset + i)));
		return 0;
	}
	int append(int length, int transhdrlen, unsigned int flags = 0)
	{
		ipv4_route *rt = skb_queue_empty(&sk->write_queue) ? route() : nullptr;
		int err = ipv4_append_data(sk, &key, copy_pattern, nullptr, length, transhdrlen, &params, &rt, flags);
		if (rt)
			dst_release(&rt->head);
		return err;
	}
	std::vector<unsigned int> lengths()
	{
		std::vector<unsigned int> v;
		for (skbuff *skb = skb_peek(&sk->write_queue); skb && skb != reinterpret_cast<skbuff *>(&sk->write_queue);
		     skb = skb->next)
			v.push_back(skb->len);
		return v;
	}
	proto prot;
	sock *sk = nullptr;
	inet_sock *inet = nullptr;
	ipv4_flow_key key;
	ipv4_send_params params;
};

TEST_F(Assembly, four_thousand_bytes_at_mtu_1500_without_scatter_gather_fill_1500_1500_1068)
{
	ASSERT_EQ(0, append(4000 + 8, 8));
	EXPECT_EQ((std::vector<unsigned int>{1500, 1500, 1068}), lengths());
	EXPECT_EQ(4008, inet->cork.length);
	// The fragment payloads are multiples of 8 but the last.
	for (unsigned int len : lengths())
		EXPECT_TRUE(len == 1068 || (len - 20) % 8 == 0) << len;
}

TEST_F(Assembly, the_pushed_datagram_carries_every_piece_on_its_fragment_list)
{
	ASSERT_EQ(0, append(4000 + 8, 8));
	skbuff *skb = ipv4_make_datagram(sk, &key, &sk->write_queue, &inet->cork);
	ASSERT_NE(nullptr, skb);
	EXPECT_EQ(4028u, skb->len);
	const ipv4_header *iph = ip_hdr(skb);
	EXPECT_EQ(0x45, iph->version_ihl);
	EXPECT_EQ(64, iph->ttl);
	EXPECT_EQ(17, iph->protocol);
	EXPECT_EQ(key.dst, iph->daddr);
	EXPECT_EQ(0, iph->frag_off) << "larger than the route's MTU: no DF";
	EXPECT_EQ(nullptr, inet->cork.route);
	kfree_skb(skb);
}

TEST_F(Assembly, a_corked_total_beyond_65535_minus_the_header_is_refused)
{
	inet->pmtu_mode = ip_pmtudisc_dont;
	ASSERT_EQ(0, append(60000, 8, MSG_MORE));
	EXPECT_EQ(-EMSGSIZE, append(65535 - 20 - 60000 + 1, 0, MSG_MORE));
	EXPECT_EQ(60000, inet->cork.length) << "the refused append adds nothing";
	EXPECT_EQ(0, append(65535 - 20 - 60000, 0, MSG_MORE));
}

TEST_F(Assembly, with_df_the_limit_is_the_mtu)
{
	inet->pmtu_mode = ip_pmtudisc_do;
	EXPECT_EQ(-EMSGSIZE, append(1481, 8));
}

TEST_F(Assembly, a_probe_builds_nothing)
{
	EXPECT_EQ(0, append(100, 8, MSG_PROBE));
	EXPECT_TRUE(skb_queue_empty(&sk->write_queue));
}

}  // namespace
