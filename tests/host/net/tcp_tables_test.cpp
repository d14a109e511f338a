// TCP's connection tables and port rules: exact and scored listener
// lookups, bind buckets with the reuse rules of bind() and listen(), the
// automatic and connect-time port choices, and the start-up sizing.
#include "net_test.h"

#include <cstdlib>
#include <string>

#include "mmzone.h"
#include "printk.h"
#include "seq_file.h"
#include "vsprintf.h"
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
	// The count is clamped first and then rounded up to a power of two, which the mask depends on:
	// 100 entries become 128, with shift 7 and mask 127.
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
	// The memory is zeroed and comes from calloc(), so the test that runs the start-up code gives
	// the tables back with free().
	return calloc(1ul << shift, bucket_size);
}
// The start-up code sizes things from this figure: 8192 pages, or 32 MiB with 4 KiB pages.
unsigned long nr_free_buffer_pages() { return 8192; }
void tcp_set_memory_limits(unsigned long ehash_entries, unsigned long free_pages);
}  // namespace quarn

namespace {

// a is widened before the shift because as an int an octet of 128 or more would run into the sign
// bit at 24 places.
be32 v4(u8 a, u8 b, u8 c, u8 d) { return host_to_net32(static_cast<u32>(a) << 24 | b << 16 | c << 8 | d); }
be16 port_be(u16 p) { return host_to_net16(p); }

// Puts small tables of 16 slots in place of the global tcp_hashinfo and offers eight zeroed,
// closed socks that use them. The global is saved in SetUp() and put back in TearDown(), so tests
// do not see each other's tables.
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
			// An empty established chain does not end in null but in a marker that carries the
			// slot number. A walk can tell from it whether it ended in the chain it started on.
			ehash[i].first = reinterpret_cast<hash_list_node *>(inet_chain_end(i));
			bhash[i].chain = nullptr;
		}
		tcp_hashinfo.ehash = ehash;
		// The mask is the slot count less one, whereas bhash_size is the count itself.
		tcp_hashinfo.ehash_mask = 15;
		tcp_hashinfo.bhash = bhash;
		tcp_hashinfo.bhash_size = 16;
		tcp_hashinfo.bind_bucket_cachep = kmem_cache_create("tcp_bind_bucket", sizeof(tcp_bind_bucket), 0, 0, nullptr);
		// The lookup code and the port code reach the tables and each other through the protocol's
		// operations, so these have to be set before any sock is used.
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
		// Order matters: socks leave the hash and give up their ports while the tables are still
		// in place, the bind chains are then checked to be empty, and the bucket cache, the socks
		// and the saved tables follow.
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
	// Returns what inet_csk_get_port() does: 0 when the port is granted, 1 on a conflict. The port
	// is in host order, and 0 asks for an automatic one.
	int bind(int i, be32 addr, u16 port, bool reuse = false, bool reuseport = false)
	{
		s(i)->bound_addr = addr;
		s(i)->reuse = reuse;
		s(i)->reuse_port = reuseport;
		return inet_csk_get_port(s(i), port);
	}
	int listen(int i)
	{
		// The state is set before the port is asked for again, since the conflict rules are
		// stricter for a listener. The sock is hashed after that check has passed.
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
		// Address reuse helps when both socks set it and the holder does not listen; port reuse
		// works beside a listener too, but again needs both. The zeroed socks share uid 0.
		EXPECT_EQ(c.result, bind(1, c.second_addr, 5000, c.second_reuse, c.second_reuseport)) << c.what;
		TearDown();
	}
	// The framework calls TearDown() once more after the test body, so it needs a live set of
	// tables and socks to take apart.
	SetUp();
}

TEST_F(TcpTables, BucketsFollowTheirOwners)
{
	ASSERT_EQ(0, bind(0, 0, 6000, true));
	ASSERT_EQ(0, bind(1, 0, 6000, true));
	tcp_bind_bucket *tb = socks[0]->inet_conn.bind_hash;
	ASSERT_NE(nullptr, tb);
	// Both owners share one bucket for the port. fastreuse stays 1 as long as each owner allows
	// address reuse and none listens, and bsockets counts the owners over all ports.
	EXPECT_EQ(tb, socks[1]->inet_conn.bind_hash);
	EXPECT_EQ(2, tb->num_owners);
	EXPECT_EQ(1, tb->fastreuse);
	EXPECT_EQ(2, atomic_read(&tcp_hashinfo.bsockets));
	inet_put_port(s(0));
	EXPECT_EQ(0, s(0)->local_port);
	EXPECT_EQ(1, tb->num_owners);
	inet_put_port(s(1));
	// With 16 slots port 6000 falls into slot 6000 & 15 = 0.
	EXPECT_EQ(nullptr, bhash[6000 & 15].chain) << "released with its last owner";
	EXPECT_EQ(0, atomic_read(&tcp_hashinfo.bsockets));
}

TEST_F(TcpTables, AutomaticPortsStayInTheRangeAndAvoidHeldOnes)
{
	ASSERT_EQ(0, bind(0, 0, 0));
	int p0 = s(0)->local_port;
	// Both ends of the range are allowed values. Neither sock sets reuse, so the second one may
	// not be given the first one's port.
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
	// A hit takes a reference on the sock it returns, so each successful lookup is followed by a
	// sock_put(). The remote port is passed in network order and the local one in host order.
	EXPECT_EQ(s(0), __inet_lookup_listener(nullptr, &tcp_hashinfo, peer, port_be(1234), local, 80, 2));
	sock_put(s(0));
	EXPECT_EQ(nullptr, __inet_lookup_listener(nullptr, &tcp_hashinfo, peer, port_be(1234), local, 81, 2));

	// A specific-address listener beside the wildcard one (bind() would
	// refuse it; the tables do not care how it came).
	s(1)->bound_addr = local;
	s(1)->local_port = 80;
	s(1)->state = TCP_LISTEN;
	inet_hash(s(1));
	// The family is worth 2, and a matching bound address or interface adds 4 each: the wildcard
	// gets 2, this sock 6, and one bound to the interface as well 10.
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
	// A bound interface that differs rules the sock out altogether instead of lowering its score,
	// so the 6 wins again.
	EXPECT_EQ(s(1), __inet_lookup_listener(nullptr, &tcp_hashinfo, peer, port_be(1234), local, 80, 2))
		<< "the interface must match";
	sock_put(s(1));
	s(1)->local_port = 0;
	s(2)->local_port = 0;
}

TEST_F(TcpTables, EstablishedLookupMatchesTheWholeTuple)
{
	// The four values of the connection have to match exactly; there is no scoring. The two misses
	// each change one of them, first the remote port and then the remote address.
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
	// A count of 0 stands for a sock whose last reference is gone while it is still on its chain.
	// The lookup must not raise it from 0 again.
	atomic_set(&c->ref_count, 0);
	EXPECT_EQ(nullptr, __inet_lookup_established(nullptr, &tcp_hashinfo, peer, port_be(80), local, 40000, 2))
		<< "a sock being freed is not taken";
	// The count is put back before the sock is used further, since the test still owns it.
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
		// All three connect to the same peer from the same address, so the local port is the one
		// thing that can keep their tuples apart.
		ASSERT_EQ(0, inet_hash_connect(nullptr, c)) << i;
		EXPECT_GE(c->local_port, 32768);
		EXPECT_LE(c->local_port, 61000);
		// A bucket made by connecting is marked -1, which keeps bind() out of it. The last check
		// of this test asks with reuse set and is still refused.
		EXPECT_EQ(-1, socks[i]->inet_conn.bind_hash->fastreuse);
		// The port is kept twice, in host order for lookups and in network order for the headers,
		// and both copies have to agree.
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
	// Binding first gives the sock a bucket with itself as sole owner, so connecting keeps port
	// 7000 and just hashes the sock.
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
	// The option parser returns 1 when it took the value and 0 when it could not read it. The
	// number may be hexadecimal: 0x100 is 256.
	EXPECT_EQ(1, tcp_thash_entries_setup("0x100"));
	EXPECT_EQ(256ul, thash_entries);
	EXPECT_EQ(0, tcp_thash_entries_setup("lots"));
	EXPECT_EQ(256ul, thash_entries) << "left as it was";
	// The start-up code overwrites the global tables. This copy of the fixture's tables is put
	// back at the end, so that TearDown() works on the ones it has to release.
	inet_hashinfo before = tcp_hashinfo;
	tcp_subsystem_init();
	EXPECT_EQ(255u, tcp_hashinfo.ehash_mask);
	EXPECT_EQ(256u, tcp_hashinfo.bhash_size);
	EXPECT_TRUE(net_env::log_has("TCP: Hash tables configured (established 256 bind 256)")) << net_env::log();
	EXPECT_TRUE(inet_is_chain_end(reinterpret_cast<uintptr_t>(tcp_hashinfo.ehash[37].first)));
	// Any slot but 0 would do here: it shows that each chain end got its own number and not a
	// common value.
	EXPECT_EQ(37u, inet_chain_end_value(reinterpret_cast<uintptr_t>(tcp_hashinfo.ehash[37].first)));
	EXPECT_EQ(128, sysctl_tcp_max_orphans);
	EXPECT_EQ(128, sysctl_tcp_max_syn_backlog);
	char names[32];
	tcp_ca_list_available_names(names, sizeof(names));
	EXPECT_STREQ("reno", names);
	EXPECT_EQ(13u, tcp_metrics_table_log()) << "the metrics table";
	// What the start-up code registered is taken back before its tables are freed, so another test
	// can start from a clean registry.
	tcp_metrics_subsystem_exit();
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
	// The largest buffers follow pages x 32 bytes between a floor and a ceiling. 8192 pages give
	// 262144 for both; 1000 give 32000, so the floors of 65536 and 87380 apply; 200000 give
	// 6400000, which is cut to 4 MiB and 6 MiB.
	for (auto &c : cases) {
		tcp_set_memory_limits(4096, c.pages);
		EXPECT_EQ(4096, sysctl_tcp_wmem[0]);
		EXPECT_EQ(16384, sysctl_tcp_wmem[1]);
		EXPECT_EQ(c.wmax, sysctl_tcp_wmem[2]) << c.pages;
		EXPECT_EQ(87380, sysctl_tcp_rmem[1]);
		EXPECT_EQ(c.rmax, sysctl_tcp_rmem[2]) << c.pages;
		// An eighth of the pages, at least 128, is divided by 4 and multiplied by 3: 1000 / 8 =
		// 125 is raised to 128 and gives 96, 8192 gives 1024 and then 768.
		EXPECT_EQ(c.mem0, sysctl_tcp_mem[0]) << c.pages;
		EXPECT_EQ(sysctl_tcp_mem[0] * 2, sysctl_tcp_mem[2]);
	}
	// Half of the 4096 hash entries passed in.
	EXPECT_EQ(2048, sysctl_tcp_max_tw_buckets);
}

}  // namespace

// ---- The state setter and a new sock ----------------------------------------------------------------

namespace {
u32 fake_tcp_mib[tcp_mib_count];
u32 fake_ext_mib[ext_mib_count];
// Two of the counter sets are backed by arrays; the others are null, so code run here must not
// count in them.
ipv4_mib fake_mib = {fake_tcp_mib, nullptr, fake_ext_mib, nullptr, nullptr, nullptr, nullptr};
}  // namespace

namespace quarn {
// Every namespace shares the same counters, so a test that reads them clears them first.
ipv4_mib *ipv4_mib_of(net *) { return &fake_mib; }
void snmp_inc_stats(u32 *set, unsigned int index) { set[index]++; }
}  // namespace quarn

namespace {

TEST_F(TcpTables, StateSetterCountsAndUnhashes)
{
	memset(fake_tcp_mib, 0, sizeof(fake_tcp_mib));
	sock *c = s(0);
	// The port is requested by number, but SOCK_BINDPORT_LOCK is not set. That flag, not the way
	// the port was asked for, decides whether closing gives it up.
	ASSERT_EQ(0, bind(0, 0, 9000));
	c->dest_addr = v4(10, 0, 0, 9);
	c->dest_port = port_be(80);
	c->state = TCP_SYN_SENT;
	inet_hash(c);
	tcp_set_state(c, TCP_ESTABLISHED);
	// This one is a gauge: entering ESTABLISHED raises it, leaving lowers it, and setting the same
	// state again does nothing.
	EXPECT_EQ(1u, fake_tcp_mib[TCP_MIB_CURRESTAB]);
	tcp_set_state(c, TCP_ESTABLISHED);
	EXPECT_EQ(1u, fake_tcp_mib[TCP_MIB_CURRESTAB]) << "counted once";
	tcp_set_state(c, TCP_CLOSE);
	EXPECT_EQ(0u, fake_tcp_mib[TCP_MIB_CURRESTAB]);
	// Going straight from ESTABLISHED to CLOSE counts as a reset.
	EXPECT_EQ(1u, fake_tcp_mib[TCP_MIB_ESTABRESETS]);
	EXPECT_EQ(TCP_CLOSE, c->state);
	EXPECT_FALSE(sk_hashed(c));
	EXPECT_EQ(nullptr, socks[0]->inet_conn.bind_hash) << "an automatic port goes with the close";

	ASSERT_EQ(0, bind(1, 0, 9001));
	// With the lock the bucket survives the close, and TearDown() is what releases it.
	s(1)->user_set |= SOCK_BINDPORT_LOCK;
	tcp_set_state(s(1), TCP_CLOSE);
	EXPECT_NE(nullptr, socks[1]->inet_conn.bind_hash) << "a port bound by the user stays";
}

TEST_F(TcpTables, CloseTransitions)
{
	struct {
		u8 from, to;
		bool fin;
	} cases[] = {
		{TCP_ESTABLISHED, TCP_FIN_WAIT1, true}, {TCP_SYN_SENT, TCP_CLOSE, false},
		{TCP_SYN_RECV, TCP_FIN_WAIT1, true},	{TCP_FIN_WAIT1, TCP_FIN_WAIT1, false},
		{TCP_CLOSE_WAIT, TCP_LAST_ACK, true},	{TCP_LAST_ACK, TCP_LAST_ACK, false},
		{TCP_LISTEN, TCP_CLOSE, false},		{TCP_CLOSING, TCP_CLOSING, false},
	};
	// The return value tells the caller whether a FIN has to be sent. States in which one was sent
	// already stay as they are and return false, so closing twice does not send a second FIN.
	for (auto &c : cases) {
		s(0)->state = c.from;
		EXPECT_EQ(c.fin, tcp_close_next_state(s(0))) << int(c.from);
		EXPECT_EQ(c.to, s(0)->state) << int(c.from);
	}
}

TEST_F(TcpTables, NewSockFields)
{
	tcp_socket *tp = socks[0];
	tcp_init_sock_fields(tp);
	EXPECT_EQ(10u, tp->cwnd);
	EXPECT_EQ(0x7fffffffu, tp->ssthresh);
	EXPECT_EQ(536u, tp->cached_mss);
	// 250 ticks of 4 ms are the initial time-out of one second.
	EXPECT_EQ(250u, tp->inet_conn.rto);
	EXPECT_EQ(3u, tp->reordering);
	EXPECT_EQ(1u, tp->early_retrans);
	EXPECT_EQ(TCP_CLOSE, s(0)->state);
	// The starting buffer limits equal the middle values of the send and receive settings, 16384
	// and 87380.
	EXPECT_EQ(16384, s(0)->snd_limit);
	EXPECT_EQ(87380, s(0)->rcv_limit);
}

}  // namespace

// ---- /proc/net/tcp ---------------------------------------------------------------------------------

namespace quarn {
// The sequence-file output the lines are built with, into the file's buffer.
int seq_vprintf(seq_file *m, const char *f, __builtin_va_list args)
{
	// vsnprintf() returns the length the text would need, which may be more than it wrote.
	// Reaching size counts as full because the terminator takes a byte too, and count is then set
	// to size to mark the overflow.
	int n = vsnprintf(m->buf + m->count, m->size - m->count, f, args);
	if (m->count + static_cast<size_t>(n) >= m->size) {
		m->count = m->size;
		return -1;
	}
	m->count += static_cast<size_t>(n);
	return 0;
}
int seq_printf(seq_file *m, const char *f, ...)
{
	__builtin_va_list args;
	__builtin_va_start(args, f);
	int r = seq_vprintf(m, f, args);
	__builtin_va_end(args);
	return r;
}
// Printing through "%s" keeps a percent sign in s from being read as a format.
int seq_puts(seq_file *m, const char *s) { return seq_printf(m, "%s", s); }
// The file itself is not made here; only its lines are read.
struct proc_entry;
struct file_ops;
int overflowuid = 65534;
// Converts 250 ticks a second to the 100 a second shown to user space: 250 gives 100.
long jiffies_to_clock_t(unsigned long j) { return static_cast<long>(j * 100 / 250); }
proc_entry *proc_create_data(const char *, u16, proc_entry *, const file_ops *, void *) { return nullptr; }
void remove_proc_entry(const char *, proc_entry *) {}
int seq_open_net(inode_cache *, filp *, const seq_iter_ops *, int) { return -ENXIO; }
loff_t seq_lseek(filp *, loff_t, int) { return -EINVAL; }
ssize_t seq_read(filp *, user_ptr<char>, size_t, loff_t *) { return -EINVAL; }
int seq_release_net(inode_cache *, filp *) { return 0; }
void seq_pad(seq_file *m, char c)
{
	// An empty string printed with a field width yields just the missing spaces. A line already at
	// or past pad_until gets no padding, and c, usually the newline, follows unless it is 0.
	if (m->pad_until > m->count)
		seq_printf(m, "%*s", static_cast<int>(m->pad_until - m->count), "");
	if (c)
		seq_printf(m, "%c", c);
}
}  // namespace quarn

namespace {

// Every line of the file, read start to end with one start.
std::vector<std::string> read_tcp_file()
{
	static char buf[8192];
	// The iterator's size is known at run time only, so it lives in a byte vector and is
	// initialised for family 2, IPv4.
	std::vector<char> state(tcp_proc_iter_state_size);
	tcp_proc_iter_init(state.data(), 2);
	seq_file m = {};
	m.buf = buf;
	m.size = sizeof(buf);
	m.private_data = state.data();
	loff_t pos = 0;
	std::vector<std::string> lines;
	void *v = tcp4_seq_ops.start(&m, &pos);
	while (v) {
		// The buffer is not emptied between lines; each line is the text between the count before
		// show() and the count after it. 8192 bytes hold 54 lines of 150.
		size_t before = m.count;
		tcp4_seq_ops.show(&m, v);
		lines.emplace_back(buf + before, m.count - before);
		v = tcp4_seq_ops.next(&m, v, &pos);
	}
	// stop() is called even though v is null by now, since it pairs with start() and not with the
	// last entry.
	tcp4_seq_ops.stop(&m, v);
	return lines;
}

// The same, one line per start: each start resumes where the last stopped.
std::vector<std::string> read_tcp_file_by_lines()
{
	static char buf[512];
	// The iterator state and pos live outside the loop while the seq_file is made anew each time.
	// These two are what lets start() find its place again.
	std::vector<char> state(tcp_proc_iter_state_size);
	tcp_proc_iter_init(state.data(), 2);
	std::vector<std::string> lines;
	loff_t pos = 0;
	for (;;) {
		seq_file m = {};
		m.buf = buf;
		m.size = sizeof(buf);
		m.private_data = state.data();
		void *v = tcp4_seq_ops.start(&m, &pos);
		if (!v) {
			tcp4_seq_ops.stop(&m, v);
			return lines;
		}
		tcp4_seq_ops.show(&m, v);
		lines.emplace_back(buf, m.count);
		// next() runs before stop(), so pos already names the entry after the one shown. Otherwise
		// the next start would return the same line again.
		v = tcp4_seq_ops.next(&m, v, &pos);
		tcp4_seq_ops.stop(&m, v);
	}
}

TEST_F(TcpTables, ProcListsListenersTheirRequestsAndConnections)
{
	// Position 0 is the header, so empty tables still give one line.
	std::vector<std::string> lines = read_tcp_file();
	ASSERT_EQ(1u, lines.size());
	EXPECT_EQ(150u, lines[0].size()) << "149 characters and the newline";
	EXPECT_EQ(0u, lines[0].find("  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
				   "timeout inode"));

	ASSERT_EQ(0, bind(0, 0, 22));
	// The request table must exist before the sock listens, because requests are hashed into it.
	ASSERT_EQ(0, reqsk_listen_table_alloc(&socks[0]->inet_conn.accept_queue, 5));
	ASSERT_EQ(0, listen(0));
	EXPECT_EQ(16u, socks[0]->inet_conn.accept_queue.listen_table->slot_count) << "listen(fd, 5)";

	static request_sock_ops ops = {};
	ops.family = 2;
	ops.slab = kmem_cache_create("request_sock_TCP", sizeof(tcp_request_sock), 0, 0, nullptr);
	tcp_request_sock *reqs[2];
	for (int i = 0; i < 2; i++) {
		reqs[i] = static_cast<tcp_request_sock *>(kmem_cache_alloc(ops.slab, GFP_ATOMIC));
		memset(reqs[i], 0, sizeof(*reqs[i]));
		request_sock *req = &reqs[i]->ireq.req;
		req->req_ops = &ops;
		req->dest_addr = v4(10, 0, 0, 9);
		// The remote ports are 5000 and 5001, 0x1388 and 0x1389 in hexadecimal, so both lines
		// contain ":138".
		req->dest_port = port_be(static_cast<u16>(5000 + i));
		req->bound_addr = v4(10, 0, 0, 1);
		req->local_port = 22;
		req->state = TCP_NEW_SYN_RECV;
		inet_csk_reqsk_queue_hash_add(s(0), req, 250);
	}
	EXPECT_EQ(2, inet_csk_reqsk_queue_len(s(0)));

	tcp_init_sock_fields(socks[1]);
	sock *c = s(1);
	c->bound_addr = v4(10, 0, 0, 1);
	c->local_port = 40000;
	c->dest_addr = v4(10, 0, 0, 9);
	c->dest_port = port_be(80);
	c->state = TCP_SYN_SENT;
	inet_hash(c);

	lines = read_tcp_file();
	// The header, the listener, its two requests and the connection.
	ASSERT_EQ(5u, lines.size());
	for (auto &l : lines)
		EXPECT_EQ(150u, l.size()) << l;
	EXPECT_EQ(0u, lines[1].find("   0: 00000000:0016 00000000:0000 0A 00000000:00000000 00:00000000 00000000")) << lines[1];
	for (int i = 2; i <= 3; i++) {
		EXPECT_NE(std::string::npos, lines[i].find(": 0100000A:0016 0900000A:138")) << lines[i];
		// A pending request is shown as state 03 although it carries TCP_NEW_SYN_RECV, and 01 says
		// that its timer runs.
		EXPECT_NE(std::string::npos, lines[i].find(" 03 00000000:00000000 01:")) << lines[i];
	}
	// 9C40 is port 40000 and 0050 is port 80. The entry number 3 shows that requests are counted
	// in sequence with the socks.
	EXPECT_NE(std::string::npos, lines[4].find("   3: 0100000A:9C40 0900000A:0050 02 ")) << lines[4];
	EXPECT_NE(std::string::npos, lines[4].find(" 10 -1 ")) << "cwnd 10, ssthresh -1: " << lines[4];
	EXPECT_EQ(lines, read_tcp_file_by_lines()) << "small reads resume at the same entry";

	// The requests are dropped while the listener's table and the slab cache they came from still
	// exist.
	for (auto *r : reqs)
		inet_csk_reqsk_queue_drop(s(0), &r->ireq.req);
	EXPECT_EQ(0, inet_csk_reqsk_queue_len(s(0)));
	reqsk_listen_table_free(&socks[0]->inet_conn.accept_queue);
	kmem_cache_destroy(ops.slab);
}

}  // namespace

// ---- The SYN-ACK timer -------------------------------------------------------------------------------

namespace {

std::vector<unsigned long> resent_at;
// Stands for sending the SYN-ACK again: it notes the tick and reports success.
int rtx_syn_ack_record(const sock *, request_sock *)
{
	resent_at.push_back(static_cast<unsigned long>(jiffies));
	return 0;
}

TEST_F(TcpTables, SynAckResentAtDoublingTimeoutsThenDropped)
{
	ASSERT_EQ(0, bind(0, 0, 22));
	ASSERT_EQ(0, reqsk_listen_table_alloc(&socks[0]->inet_conn.accept_queue, 5));
	ASSERT_EQ(0, listen(0));
	static request_sock_ops ops = {};
	ops.family = 2;
	ops.rtx_syn_ack = rtx_syn_ack_record;
	ops.slab = kmem_cache_create("request_sock_TCP", sizeof(tcp_request_sock), 0, 0, nullptr);
	auto *treq = static_cast<tcp_request_sock *>(kmem_cache_alloc(ops.slab, GFP_ATOMIC));
	memset(treq, 0, sizeof(*treq));
	request_sock *req = &treq->ireq.req;
	req->req_ops = &ops;
	req->dest_addr = v4(10, 0, 0, 9);
	req->dest_port = port_be(5000);
	req->state = TCP_NEW_SYN_RECV;
	req->listener = s(0);
	// The request points at its listener and must own a reference to it, which is taken here by
	// hand and goes when the request is dropped.
	sock_hold(s(0));
	resent_at.clear();
	unsigned long start = jiffies;
	inet_csk_reqsk_queue_hash_add(s(0), req, 250);
	// A request is young until its timer has fired for the first time.
	EXPECT_EQ(1, inet_csk_reqsk_queue_young(s(0)));

	// The waits double from 250 ticks: 250 x (1 + 2 + 4 + 8 + 16 + 32) = 15750. One tick less
	// leaves the last wait unfinished.
	net_env::advance_jiffies(15749);
	// Each entry adds a doubled wait to the one before: 250, then 250 + 500 = 750, then 750 + 1000
	// = 1750, and so on. The sixth expiry sends nothing and drops the request.
	std::vector<unsigned long> expected = {start + 250, start + 750, start + 1750, start + 3750, start + 7750};
	EXPECT_EQ(expected, resent_at) << "1, 3, 7, 15 and 31 s";
	EXPECT_EQ(1, inet_csk_reqsk_queue_len(s(0))) << "still pending at 63 s less a tick";
	EXPECT_EQ(0, inet_csk_reqsk_queue_young(s(0))) << "timed out once";
	net_env::advance_jiffies(1);
	EXPECT_EQ(0, inet_csk_reqsk_queue_len(s(0))) << "dropped at 63 s";
	EXPECT_EQ(5u, resent_at.size());
	EXPECT_EQ(1, atomic_read(&s(0)->ref_count)) << "the request's listener reference went with it";
	reqsk_listen_table_free(&socks[0]->inet_conn.accept_queue);
	kmem_cache_destroy(ops.slab);
}

}  // namespace

namespace {

TEST_F(TcpTables, AcceptAndListenStop)
{
	int err = 0;
	EXPECT_EQ(nullptr, inet_csk_accept(s(0), 0x80, &err));
	EXPECT_EQ(-EINVAL, err) << "not listening";
	ASSERT_EQ(0, bind(0, 0, 22));
	ASSERT_EQ(0, inet_csk_listen_start(s(0), 5));
	EXPECT_EQ(TCP_LISTEN, s(0)->state);
	EXPECT_TRUE(sk_hashed(s(0)));
	EXPECT_EQ(host_to_net16(22), socks[0]->inet_conn.inet.source_port);
	err = 0;
	EXPECT_EQ(nullptr, inet_csk_accept(s(0), 0x80, &err));
	EXPECT_EQ(-EAGAIN, err) << "non-blocking on an empty queue";

	// Even with reuse set the port is refused, since its holder listens.
	s(1)->reuse = 1;
	s(1)->local_port = 22;
	EXPECT_EQ(-EADDRINUSE, inet_csk_listen_start(s(1), 5)) << "the port is the listener's";
	// A failed start leaves nothing behind: the state is back at CLOSE and the request table
	// allocated on the way is gone.
	EXPECT_EQ(TCP_CLOSE, s(1)->state);
	EXPECT_EQ(nullptr, socks[1]->inet_conn.accept_queue.listen_table);

	static request_sock_ops ops = {};
	ops.family = 2;
	ops.slab = kmem_cache_create("request_sock_TCP", sizeof(tcp_request_sock), 0, 0, nullptr);
	auto *treq = static_cast<tcp_request_sock *>(kmem_cache_alloc(ops.slab, GFP_ATOMIC));
	memset(treq, 0, sizeof(*treq));
	treq->ireq.req.req_ops = &ops;
	treq->ireq.req.listener = s(0);
	// The reference the pending request owns. Stopping the listener has to release it along with
	// the request, which the count of 1 below confirms.
	sock_hold(s(0));
	inet_csk_reqsk_queue_hash_add(s(0), &treq->ireq.req, 250);
	inet_csk_listen_stop(s(0));
	EXPECT_EQ(nullptr, socks[0]->inet_conn.accept_queue.listen_table);
	EXPECT_EQ(1, atomic_read(&s(0)->ref_count)) << "the pending request was released";
	kmem_cache_destroy(ops.slab);
}

}  // namespace

namespace {

TEST_F(TcpTables, MssFromThePathMtu)
{
	tcp_socket *tp = socks[0];
	tp->rx_opt.peer_mss_limit = 1460;
	tp->header_len = 20;
	// The IP header and the bare TCP header take 20 bytes each: 1500 - 40 = 1460.
	// tcp_mtu_for_mss() goes the other way.
	EXPECT_EQ(1460, tcp_mss_for_mtu(s(0), 1500));
	EXPECT_EQ(1500, tcp_mtu_for_mss(s(0), 1460));
	tp->header_len = 32;
	EXPECT_EQ(1448, tcp_mss_for_mtu(s(0), 1500)) << "timestamps take 12 bytes";
	tp->rx_opt.peer_mss_limit = 536;
	// The peer's limit applies before the options are taken off: 536 - 12 = 524. In the next check
	// 68 - 40 = 28 is raised to 48, and 48 - 12 = 36.
	EXPECT_EQ(524, tcp_mss_for_mtu(s(0), 1500)) << "the peer's clamp";
	EXPECT_EQ(36, tcp_mss_for_mtu(s(0), 68)) << "never below 48 before the options";

	tp->rx_opt.peer_mss_limit = 1460;
	tp->header_len = 20;
	tp->max_peer_window = 1000;
	EXPECT_EQ(500u, tcp_sync_mss(s(0), 1500)) << "half the peer's largest window";
	EXPECT_EQ(500u, tp->cached_mss);
	// The MTU the result was worked out for is stored beside it.
	EXPECT_EQ(1500u, socks[0]->inet_conn.pmtu_cookie);
	// With no window seen from the peer yet the halving does not apply: 1440 - 40 = 1400.
	tp->max_peer_window = 0;
	EXPECT_EQ(1400u, tcp_sync_mss(s(0), 1440));
}

}  // namespace

namespace {

TEST_F(TcpTables, SynFloodMessageOncePerListener)
{
	ASSERT_EQ(0, bind(0, 0, 80));
	ASSERT_EQ(0, inet_csk_listen_start(s(0), 5));
	const char *text = "TCP: request_sock_TCP: Possible SYN flooding on port 80. Dropping request.  Check SNMP counters.";
	// The last argument is the cookie setting: 0 off, 1 when needed, 2 in all cases. The result
	// says whether cookies are to be sent.
	EXPECT_FALSE(tcp_syn_flood_action_with(s(0), 80, "request_sock_TCP", 0));
	EXPECT_TRUE(net_env::log_has(text)) << net_env::log();
	net_env::clear_log();
	EXPECT_FALSE(tcp_syn_flood_action_with(s(0), 80, "request_sock_TCP", 0));
	EXPECT_EQ("", net_env::log()) << "once per listener";
	inet_csk_listen_stop(s(0));

	// A second listener is needed because the first has used up its one message. The port in the
	// text comes from the argument, not from the sock.
	ASSERT_EQ(0, inet_csk_listen_start(s(1), 5));
	// The silent call with setting 2 does not use up the message, as the next call with 1 still
	// prints it.
	EXPECT_TRUE(tcp_syn_flood_action_with(s(1), 80, "request_sock_TCP", 2));
	EXPECT_EQ("", net_env::log()) << "never with cookies always on";
	EXPECT_TRUE(tcp_syn_flood_action_with(s(1), 80, "request_sock_TCP", 1));
	EXPECT_TRUE(net_env::log_has("on port 80. Sending cookies.  Check SNMP counters."));
	inet_csk_listen_stop(s(1));
}

}  // namespace

namespace {

TEST(TcpMetrics, TableSize)
{
	EXPECT_EQ(13u, tcp_metrics_hash_log_for(0, 8192)) << "32 MiB";
	// 131072 pages is the first amount that gets the larger default of 2^14 slots.
	EXPECT_EQ(14u, tcp_metrics_hash_log_for(0, 131072));
	EXPECT_EQ(0u, tcp_metrics_hash_log_for(1, 8192));
	// A given count is rounded up to a power of two, 1000 to 1024 = 2^10, while 1024 itself stays
	// as it is.
	EXPECT_EQ(10u, tcp_metrics_hash_log_for(1000, 8192)) << "rounded up";
	EXPECT_EQ(10u, tcp_metrics_hash_log_for(1024, 8192));
	EXPECT_EQ(32u, tcp_metrics_hash_log_for(0xffffffffu, 8192)) << "the largest count ends at 32 bits";
	EXPECT_EQ(31u, tcp_metrics_hash_log_for(0x80000000u, 8192));
	unsigned int saved = tcpmhash_entries;
	EXPECT_EQ(1, tcp_metrics_hash_entries_setup("0x40"));
	EXPECT_EQ(64u, tcpmhash_entries);
	EXPECT_EQ(0, tcp_metrics_hash_entries_setup("x"));
	EXPECT_EQ(64u, tcpmhash_entries);
	// The option's value is global, so the later size computations must find it as it was.
	tcpmhash_entries = saved;
}

}  // namespace
