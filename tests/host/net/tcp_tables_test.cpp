// TCP's connection tables and port rules: exact and scored listener
// lookups, bind buckets with the reuse rules of bind() and listen(), the
// automatic and connect-time port choices, and the start-up sizing.
#include "net_test.h"

#include <cstdlib>
#include <string>

#include "mmzone.h"
#include "printk.h"
#include "net/ipv4_sysctl.h"
#include "net/tcp.h"
#include "slab.h"

using namespace quarn;
using namespace net_test;

namespace quarn {
// The boot allocator as start-up sees it here: entries as asked (or 64),
// with its line.
void *boot_hash_table_alloc(const char *name, unsigned long bucket_size, unsigned long entries, int, int,
			    unsigned int *shift_out, unsigned int *mask_out, unsigned long, unsigned long high_limit)
{
	if (!entries)
		entries = 64;
	if (high_limit && entries > high_limit)
		entries = high_limit;
	unsigned int shift = 0;
	while ((1ul << shift) < entries)
		shift++;
	printk(KERN_INFO "%s hash table entries: %lu\n", name, 1ul << shift);
	if (shift_out)
		*shift_out = shift;
	if (mask_out)
		*mask_out = (1u << shift) - 1;
	return calloc(1ul << shift, bucket_size);
}
unsigned long nr_free_buffer_pages() { return 8192; }
void tcp_set_memory_limits(unsigned long ehash_entries, unsigned long free_pages);
}  // namespace quarn

namespace {

be32 v4(u8 a, u8 b, u8 c, u8 d) { return host_to_net32(static_cast<u32>(a) << 24 | b << 16 | c << 8 | d); }
be16 port_be(u16 p) { return host_to_net16(p); }

struct TcpTables : Fixture {
	static constexpr int N = 8;
	proto prot = {};
	tcp_socket *socks[N] = {};
	inet_chain_head ehash[16];
	inet_bind_hashbucket bhash[16];
	inet_hashinfo saved;

	void SetUp() override
	{
		Fixture::SetUp();
		saved = tcp_hashinfo;
		inet_hashinfo_init(&tcp_hashinfo);
		for (u32 i = 0; i < 16; i++) {
			ehash[i].first = reinterpret_cast<hash_list_node *>(inet_chain_end(i));
			bhash[i].chain = nullptr;
		}
		tcp_hashinfo.ehash = ehash;
		tcp_hashinfo.ehash_mask = 15;
		tcp_hashinfo.bhash = bhash;
		tcp_hashinfo.bhash_size = 16;
		tcp_hashinfo.bind_bucket_cachep = kmem_cache_create("tcp_bind_bucket", sizeof(tcp_bind_bucket), 0, 0, nullptr);
		prot.hash_tables = &tcp_hashinfo;
		prot.get_port = inet_csk_get_port;
		prot.hash = inet_hash;
		prot.unhash = inet_unhash;
		for (auto &s : socks) {
			s = static_cast<tcp_socket *>(calloc(1, sizeof(tcp_socket)));
			s->inet_conn.inet.sk.cur_proto = &prot;
			s->inet_conn.inet.sk.family = 2;
			s->inet_conn.inet.sk.state = TCP_CLOSE;
			atomic_set(&s->inet_conn.inet.sk.ref_count, 1);
		}
	}
	void TearDown() override
	{
		for (auto s : socks) {
			inet_unhash(sk(s));
			if (s->inet_conn.bind_hash)
				inet_put_port(sk(s));
		}
		for (u32 i = 0; i < 16; i++)
			EXPECT_EQ(nullptr, bhash[i].chain) << "a bucket outlived its owners";
		kmem_cache_destroy(tcp_hashinfo.bind_bucket_cachep);
		for (auto s : socks)
			free(s);
		tcp_hashinfo = saved;
		Fixture::TearDown();
	}
	static sock *sk(tcp_socket *t) { return &t->inet_conn.inet.sk; }
	sock *s(int i) { return sk(socks[i]); }
	int bind(int i, be32 addr, u16 port, bool reuse = false, bool reuseport = false)
	{
		s(i)->bound_addr = addr;
		s(i)->reuse = reuse;
		s(i)->reuse_port = reuseport;
		return inet_csk_get_port(s(i), port);
	}
	int listen(int i)
	{
		s(i)->state = TCP_LISTEN;
		if (inet_csk_get_port(s(i), s(i)->local_port))
			return -EADDRINUSE;
		inet_hash(s(i));
		return 0;
	}
};

TEST_F(TcpTables, BindConflictRules)
{
	const be32 any = 0, a = v4(10, 0, 0, 1), b = v4(10, 0, 0, 2);
	struct {
		const char *what;
		be32 first_addr;
		bool first_reuse, first_reuseport, first_listens;
		be32 second_addr;
		bool second_reuse, second_reuseport;
		int result;
	} cases[] = {
		{"wildcard against a specific address", any, false, false, false, a, false, false, 1},
		{"two different specific addresses", a, false, false, false, b, false, false, 0},
		{"the same address without reuse", a, false, false, false, a, false, false, 1},
		{"address reuse on both, neither listening", any, true, false, false, any, true, false, 0},
		{"address reuse on one only", any, true, false, false, any, false, false, 1},
		{"a listener refuses even with address reuse on both", any, true, false, true, any, true, false, 1},
		{"a listener on the same address with reuse", a, true, false, true, a, true, false, 1},
		{"port reuse on both, one uid, listener", any, false, true, true, any, false, true, 0},
		{"port reuse on the listener only", any, false, true, true, any, false, false, 1},
	};
	for (auto &c : cases) {
		SetUp();
		ASSERT_EQ(0, bind(0, c.first_addr, 5000, c.first_reuse, c.first_reuseport)) << c.what;
		if (c.first_listens)
			ASSERT_EQ(0, listen(0)) << c.what;
		EXPECT_EQ(c.result, bind(1, c.second_addr, 5000, c.second_reuse, c.second_reuseport)) << c.what;
		TearDown();
	}
	SetUp();
}

TEST_F(TcpTables, BucketsFollowTheirOwners)
{
	ASSERT_EQ(0, bind(0, 0, 6000, true));
	ASSERT_EQ(0, bind(1, 0, 6000, true));
	tcp_bind_bucket *tb = socks[0]->inet_conn.bind_hash;
	ASSERT_NE(nullptr, tb);
	EXPECT_EQ(tb, socks[1]->inet_conn.bind_hash);
	EXPECT_EQ(2, tb->num_owners);
	EXPECT_EQ(1, tb->fastreuse);
	EXPECT_EQ(2, atomic_read(&tcp_hashinfo.bsockets));
	inet_put_port(s(0));
	EXPECT_EQ(0, s(0)->local_port);
	EXPECT_EQ(1, tb->num_owners);
	inet_put_port(s(1));
	EXPECT_EQ(nullptr, bhash[6000 & 15].chain) << "released with its last owner";
	EXPECT_EQ(0, atomic_read(&tcp_hashinfo.bsockets));
}

TEST_F(TcpTables, AutomaticPortsStayInTheRangeAndAvoidHeldOnes)
{
	ASSERT_EQ(0, bind(0, 0, 0));
	int p0 = s(0)->local_port;
	EXPECT_GE(p0, 32768);
	EXPECT_LE(p0, 61000);
	ASSERT_EQ(0, bind(1, 0, 0));
	EXPECT_NE(p0, s(1)->local_port);
}

TEST_F(TcpTables, ListenerScoring)
{
	const be32 local = v4(10, 0, 0, 1), peer = v4(10, 0, 0, 9);
	ASSERT_EQ(0, bind(0, 0, 80));
	ASSERT_EQ(0, listen(0));
	EXPECT_EQ(s(0), __inet_lookup_listener(nullptr, &tcp_hashinfo, peer, port_be(1234), local, 80, 2));
	sock_put(s(0));
	EXPECT_EQ(nullptr, __inet_lookup_listener(nullptr, &tcp_hashinfo, peer, port_be(1234), local, 81, 2));

	// A specific-address listener beside the wildcard one (bind() would
	// refuse it; the tables do not care how it came).
	s(1)->bound_addr = local;
	s(1)->local_port = 80;
	s(1)->state = TCP_LISTEN;
	inet_hash(s(1));
	EXPECT_EQ(s(1), __inet_lookup_listener(nullptr, &tcp_hashinfo, peer, port_be(1234), local, 80, 2))
		<< "score 6 beats 2";
	sock_put(s(1));
	EXPECT_EQ(s(0), __inet_lookup_listener(nullptr, &tcp_hashinfo, peer, port_be(1234), v4(10, 0, 0, 7), 80, 2))
		<< "another local address finds the wildcard";
	sock_put(s(0));

	s(2)->bound_addr = local;
	s(2)->bound_ifindex = 3;
	s(2)->local_port = 80;
	s(2)->state = TCP_LISTEN;
	inet_hash(s(2));
	EXPECT_EQ(s(2), __inet_lookup_listener(nullptr, &tcp_hashinfo, peer, port_be(1234), local, 80, 3)) << "10";
	sock_put(s(2));
	EXPECT_EQ(s(1), __inet_lookup_listener(nullptr, &tcp_hashinfo, peer, port_be(1234), local, 80, 2))
		<< "the interface must match";
	sock_put(s(1));
	s(1)->local_port = 0;
	s(2)->local_port = 0;
}

TEST_F(TcpTables, EstablishedLookupMatchesTheWholeTuple)
{
	const be32 local = v4(10, 0, 0, 1), peer = v4(10, 0, 0, 9);
	sock *c = s(0);
	c->bound_addr = local;
	c->local_port = 40000;
	c->dest_addr = peer;
	c->dest_port = port_be(80);
	c->state = TCP_ESTABLISHED;
	inet_hash(c);
	EXPECT_EQ(c, __inet_lookup_established(nullptr, &tcp_hashinfo, peer, port_be(80), local, 40000, 2));
	sock_put(c);
	EXPECT_EQ(nullptr, __inet_lookup_established(nullptr, &tcp_hashinfo, peer, port_be(81), local, 40000, 2));
	EXPECT_EQ(nullptr, __inet_lookup_established(nullptr, &tcp_hashinfo, v4(10, 0, 0, 8), port_be(80), local,
						     40000, 2));
	atomic_set(&c->ref_count, 0);
	EXPECT_EQ(nullptr, __inet_lookup_established(nullptr, &tcp_hashinfo, peer, port_be(80), local, 40000, 2))
		<< "a sock being freed is not taken";
	atomic_set(&c->ref_count, 1);
	inet_unhash(c);
	EXPECT_EQ(nullptr, __inet_lookup_established(nullptr, &tcp_hashinfo, peer, port_be(80), local, 40000, 2));
	EXPECT_FALSE(sk_hashed(c));
}

TEST_F(TcpTables, ConnectNeverTakesABoundPort)
{
	const be32 local = v4(10, 0, 0, 1), peer = v4(10, 0, 0, 9);
	for (int i = 0; i < 3; i++) {
		sock *c = s(i);
		c->bound_addr = local;
		c->dest_addr = peer;
		c->dest_port = port_be(80);
		c->state = TCP_SYN_SENT;
		ASSERT_EQ(0, inet_hash_connect(nullptr, c)) << i;
		EXPECT_GE(c->local_port, 32768);
		EXPECT_LE(c->local_port, 61000);
		EXPECT_EQ(-1, socks[i]->inet_conn.bind_hash->fastreuse);
		EXPECT_EQ(host_to_net16(c->local_port), socks[i]->inet_conn.inet.source_port);
		EXPECT_TRUE(sk_hashed(c));
		EXPECT_EQ(c, __inet_lookup_established(nullptr, &tcp_hashinfo, peer, port_be(80), local, c->local_port,
							0));
		sock_put(c);
	}
	EXPECT_NE(s(0)->local_port, s(1)->local_port);
	// A port a connected sock holds is refused to bind().
	EXPECT_EQ(1, bind(3, 0, s(0)->local_port, true));
}

TEST_F(TcpTables, ExplicitlyBoundSoleOwnerConnectsWithoutTheCheck)
{
	const be32 local = v4(10, 0, 0, 1), peer = v4(10, 0, 0, 9);
	ASSERT_EQ(0, bind(0, local, 7000));
	s(0)->dest_addr = peer;
	s(0)->dest_port = port_be(80);
	s(0)->state = TCP_SYN_SENT;
	EXPECT_EQ(0, inet_hash_connect(nullptr, s(0)));
	EXPECT_EQ(7000, s(0)->local_port);
	EXPECT_TRUE(sk_hashed(s(0)));
}

TEST_F(TcpTables, StartUpSizesTheTablesFromTheOption)
{
	unsigned long saved_entries = thash_entries;
	EXPECT_EQ(1, tcp_thash_entries_setup("0x100"));
	EXPECT_EQ(256ul, thash_entries);
	EXPECT_EQ(0, tcp_thash_entries_setup("lots"));
	EXPECT_EQ(256ul, thash_entries) << "left as it was";
	inet_hashinfo before = tcp_hashinfo;
	tcp_subsystem_init();
	EXPECT_EQ(255u, tcp_hashinfo.ehash_mask);
	EXPECT_EQ(256u, tcp_hashinfo.bhash_size);
	EXPECT_TRUE(net_env::log_has("TCP: Hash tables configured (established 256 bind 256)")) << net_env::log();
	EXPECT_TRUE(inet_is_chain_end(reinterpret_cast<uintptr_t>(tcp_hashinfo.ehash[37].first)));
	EXPECT_EQ(37u, inet_chain_end_value(reinterpret_cast<uintptr_t>(tcp_hashinfo.ehash[37].first)));
	EXPECT_EQ(128, sysctl_tcp_max_orphans);
	EXPECT_EQ(128, sysctl_tcp_max_syn_backlog);
	char names[32];
	tcp_ca_list_available_names(names, sizeof(names));
	EXPECT_STREQ("reno", names);
	tcp_unregister_congestion_control(&tcp_reno);
	free(tcp_hashinfo.ehash);
	free(tcp_hashinfo.bhash);
	kmem_cache_destroy(tcp_hashinfo.bind_bucket_cachep);
	tcp_hashinfo = before;
	thash_entries = saved_entries;
}

TEST_F(TcpTables, MemoryLimits)
{
	struct {
		unsigned long pages;
		int wmax, rmax;
		long mem0;
	} cases[] = {
		{1000, 65536, 87380, 96},
		{8192, 262144, 262144, 768},
		{200000, 4 << 20, 6 << 20, 18750},
	};
	for (auto &c : cases) {
		tcp_set_memory_limits(4096, c.pages);
		EXPECT_EQ(4096, sysctl_tcp_wmem[0]);
		EXPECT_EQ(16384, sysctl_tcp_wmem[1]);
		EXPECT_EQ(c.wmax, sysctl_tcp_wmem[2]) << c.pages;
		EXPECT_EQ(87380, sysctl_tcp_rmem[1]);
		EXPECT_EQ(c.rmax, sysctl_tcp_rmem[2]) << c.pages;
		EXPECT_EQ(c.mem0, sysctl_tcp_mem[0]) << c.pages;
		EXPECT_EQ(sysctl_tcp_mem[0] * 2, sysctl_tcp_mem[2]);
	}
	EXPECT_EQ(2048, sysctl_tcp_max_tw_buckets);
}

}  // namespace
