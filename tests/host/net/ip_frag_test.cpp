// IPv4 reassembly and the fragment queue manager: placement in any
// order, overlaps, ECN, DF, the distance rule, timeouts with their ICMP,
// the memory thresholds and the evictor.
#include "net_test.h"

#include <cstring>
#include <map>
#include <vector>

#include "net/csum.h"
#include "net/inet_frag.h"
#include "net/inetpeer.h"
#include "net/ip.h"
#include "net/netdevice.h"
#include "net_namespace.h"
#include "preempt.h"
#include "sysctl.h"
#include "workqueue.h"

using namespace quarn;
using namespace net_test;

namespace {

struct icmp_record {
	int type, code;
	be32 daddr;
};
std::vector<icmp_record> icmps;
int route_result;
std::map<be32, inet_peer> peers;
inet_peer_tree fake_tree;

}  // namespace

namespace quarn {
void icmp_send(skbuff *skb, int type, int code, be32)
{
	icmps.push_back({type, code, reinterpret_cast<ipv4_header *>(skb_network_header(skb))->daddr});
}
int ip_route_input_noref(skbuff *, be32, be32, u8, net_device *) { return route_result; }
inet_peer_tree *inet_peer_tree_of(net *) { return &fake_tree; }
ip_mib_counters test_ip_mib;
ip_mib_counters *ip_mib_of(net *) { return &test_ip_mib; }
// Work runs at once in this fixture; a pending bit is the test's own.
bool cancel_work_sync(work_struct *work)
{
	bool was = work->data & WORK_STRUCT_PENDING;
	work->data &= ~WORK_STRUCT_PENDING;
	return was;
}
int proc_dointvec_minmax(sysctl_table_entry *, int, user_ptr<void>, size_t *, loff_t *) { return 0; }
int proc_dointvec_jiffies(sysctl_table_entry *, int, user_ptr<void>, size_t *, loff_t *) { return 0; }
inet_peer *inet_getpeer(inet_peer_tree *, const inetpeer_addr *a, int)
{
	inet_peer &p = peers[a->words[0]];
	atomic_inc(&p.refs);
	return &p;
}
void inet_putpeer(inet_peer *p) { atomic_dec(&p->refs); }
}  // namespace quarn

namespace {

constexpr be32 src = 0x0100000A, dst = 0x0200000A;

class IpFrag : public Fixture
{
protected:
	void SetUp() override
	{
		Fixture::SetUp();
		icmps.clear();
		peers.clear();
		route_result = 0;
		sysctl_ipfrag_max_dist = 64;
		limits = ipv4_frag_limits_of(&init_net);
		*limits = {0, 30 * 250, 4 * 1024 * 1024, 3 * 1024 * 1024};
		ASSERT_EQ(0, inet_frags_init(&ipv4_frag_table));
		std::memset(ip_mib_of(&init_net), 0, sizeof(ip_mib_counters));
	}
	void TearDown() override
	{
		inet_frags_exit_net(limits, &ipv4_frag_table);
		EXPECT_EQ(0, limits->mem) << "memory in use after every queue went";
		inet_frags_fini(&ipv4_frag_table);
		for (auto &p : peers)
			EXPECT_EQ(0, atomic_read(&p.second.refs)) << "peer references kept";
		Fixture::TearDown();
	}
	u64 count(unsigned int i) { return ip_mib_of(&init_net)->value[i]; }
	inet_frag_limits *limits = nullptr;
};

struct frag_spec {
	unsigned int offset;  // bytes
	unsigned int len;  // payload bytes
	bool more;
	u8 tos = 0;
	bool df = false;
	u16 id = 7;
	be32 saddr = src;
};

// A received fragment with pattern bytes of the datagram at its offset,
// data at the network header as local delivery hands it over.
skbuff *fragment(const frag_spec &f)
{
	skbuff *skb = alloc_skb(64 + 20 + f.len, GFP_KERNEL);
	skb_reserve(skb, 64);
	u8 *p = skb_put(skb, 20 + f.len);
	auto *iph = reinterpret_cast<ipv4_header *>(p);
	std::memset(iph, 0, 20);
	iph->version_ihl = 0x45;
	iph->tos = f.tos;
	iph->total_len = host_to_net16(static_cast<u16>(20 + f.len));
	iph->id = host_to_net16(f.id);
	u16 word = static_cast<u16>(f.offset / 8) | (f.more ? ip_frag_more : 0) | (f.df ? ip_frag_dont : 0);
	iph->frag_off = host_to_net16(word);
	iph->ttl = 64;
	iph->protocol = 17;
	iph->saddr = f.saddr;
	iph->daddr = dst;
	iph->check = ip_fast_csum(iph, 5);
	for (unsigned int i = 0; i < f.len; i++)
		p[20 + i] = pattern(f.offset + i);
	skb_reset_network_header(skb);
	skb_set_transport_header(skb, 20);
	std::memset(skb->control_block, 0, sizeof(skb->control_block));
	skb->dev = init_net.loopback_dev;
	return skb;
}

// Offers the fragments in order; the complete datagram (or none).
skbuff *offer(const std::vector<frag_spec> &frags, int *last_result = nullptr, u32 user = 0)
{
	for (const auto &f : frags) {
		skbuff *skb = fragment(f);
		int r = ip_defrag(&init_net, skb, user);
		if (last_result)
			*last_result = r;
		if (r == 0)
			return skb;
	}
	return nullptr;
}

void expect_datagram(skbuff *skb, unsigned int payload, const char *what)
{
	ASSERT_NE(nullptr, skb) << what;
	auto *iph = reinterpret_cast<ipv4_header *>(skb->data);
	EXPECT_EQ(skb->data, skb_network_header(skb)) << what;
	EXPECT_EQ(20 + payload, net_to_host16(iph->total_len)) << what;
	EXPECT_EQ(20 + payload, skb->len) << what;
	EXPECT_EQ(0, ip_fast_csum(iph, 5)) << what;
	EXPECT_EQ(0, iph->frag_off & host_to_net16(0x3FFF)) << what << ": no longer a fragment";
	auto bytes = bytes_of(skb);
	unsigned int bad = 0;
	for (unsigned int i = 0; i < payload; i++)
		if (bytes[20 + i] != pattern(i))
			bad++;
	EXPECT_EQ(0u, bad) << what << ": payload bytes out of place";
}

TEST_F(IpFrag, OrdersAndOverlapsGiveTheDatagram)
{
	const struct {
		const char *what;
		std::vector<frag_spec> frags;
		unsigned int payload;
	} cases[] = {
	        {"in order", {{0, 1480, true}, {1480, 1480, true}, {2960, 40, false}}, 3000},
	        {"last first", {{2960, 40, false}, {1480, 1480, true}, {0, 1480, true}}, 3000},
	        {"two of 2000 bytes last first", {{1000, 1000, false}, {0, 1000, true}}, 2000},
	        {"middle first", {{1480, 1480, true}, {0, 1480, true}, {2960, 40, false}}, 3000},
	        {"an overlapped tail: the earlier data wins",
	         {{0, 1488, true}, {1480, 1480, true}, {2960, 40, false}},
	         3000},
	        {"a later fragment overlapping the next one's head",
	         {{1480, 1520, false}, {0, 1600, true}},
	         3000},
	        {"a covering fragment replaces later ones",
	         {{800, 400, true}, {1200, 400, true}, {2960, 40, false}, {0, 2960, true}},
	         3000},
	        {"a duplicate fragment", {{0, 1480, true}, {0, 1480, true}, {1480, 40, false}}, 1520},
	};
	for (const auto &c : cases) {
		skbuff *skb = offer(c.frags);
		expect_datagram(skb, c.payload, c.what);
		if (skb)
			kfree_skb(skb);
		EXPECT_EQ(0u, inet_frag_queue_count(&ipv4_frag_table)) << c.what;
		EXPECT_EQ(0, limits->mem) << c.what;
	}
	EXPECT_EQ(8u, count(ip_mib_reasm_oks));
	EXPECT_EQ(0u, count(ip_mib_reasm_fails));
}

TEST_F(IpFrag, InsertionErrors)
{
	int r = 0;
	// A middle fragment whose end is not a multiple of 8 loses the odd bytes.
	skbuff *skb = offer({{0, 1003, true}, {1000, 8, false}}, &r);
	expect_datagram(skb, 1008, "odd middle end");
	kfree_skb(skb);

	const struct {
		const char *what;
		std::vector<frag_spec> frags;
		int result;  // of the last one
	} cases[] = {
	        {"a second last fragment with another end", {{1000, 40, false}, {1000, 48, false}}, -EINVAL},
	        {"a last fragment before the known end", {{1000, 80, true}, {0, 40, false}}, -EINVAL},
	        {"data beyond the last fragment", {{40, 40, false}, {80, 40, true}}, -EINVAL},
	        {"no payload", {{8, 0, true}}, -EINVAL},
	        {"entirely inside an earlier one", {{0, 800, true}, {100, 200, true}}, -EINVAL},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(nullptr, offer(c.frags, &r)) << c.what;
		EXPECT_EQ(c.result, r) << c.what;
		inet_frags_exit_net(limits, &ipv4_frag_table);
		limits->low_thresh = 3 * 1024 * 1024;
	}
}

TEST_F(IpFrag, EcnAndDontFragment)
{
	const struct {
		const char *what;
		u8 tos1, tos2;
		int tos;  // of the datagram, -1 refused
	} cases[] = {
	        {"Not-ECT with ECT(0)", 0, 2, -1},
	        {"CE with ECT(1)", 3, 1, 3},
	        {"ECT(0) with ECT(0)", 2, 2, 2},
	        {"CE with Not-ECT", 3, 0, -1},
	        {"Not-ECT only", 0, 0, 0},
	};
	for (const auto &c : cases) {
		std::memset(ip_mib_of(&init_net), 0, sizeof(ip_mib_counters));
		frag_spec a{0, 800, true, c.tos1}, b{800, 200, false, c.tos2};
		int r = 0;
		skbuff *skb = offer({b, a}, &r);
		if (c.tos < 0) {
			EXPECT_EQ(nullptr, skb) << c.what;
			EXPECT_EQ(-EINVAL, r) << c.what;
			EXPECT_EQ(1u, count(ip_mib_reasm_fails)) << c.what;
			continue;
		}
		ASSERT_NE(nullptr, skb) << c.what;
		EXPECT_EQ(c.tos, reinterpret_cast<ipv4_header *>(skb->data)->tos & 3) << c.what;
		kfree_skb(skb);
	}

	// DF fragments: DF on the datagram and the largest one remembered.
	skbuff *skb = offer({{0, 1200, true, 0, true}, {1200, 100, false, 0, true}});
	ASSERT_NE(nullptr, skb);
	EXPECT_EQ(host_to_net16(ip_frag_dont), reinterpret_cast<ipv4_header *>(skb->data)->frag_off);
	EXPECT_EQ(1220, ipv4_cb(skb)->largest_df_fragment);
	kfree_skb(skb);
	skb = offer({{0, 1200, true}, {1200, 100, false}});
	ASSERT_NE(nullptr, skb);
	EXPECT_EQ(0, reinterpret_cast<ipv4_header *>(skb->data)->frag_off);
	EXPECT_EQ(0, ipv4_cb(skb)->largest_df_fragment);
	kfree_skb(skb);
}

TEST_F(IpFrag, TimeoutSendsOneTimeExceeded)
{
	const struct {
		const char *what;
		std::vector<frag_spec> frags;
		u32 user;
		size_t icmps;
	} cases[] = {
	        {"the last fragment missing", {{0, 1480, true}, {1480, 1480, true}}, 0, 1},
	        {"the first fragment missing", {{1480, 1480, true}, {2960, 40, false}}, 0, 0},
	        {"packet fan-out", {{0, 1480, true}}, ip_defrag_af_packet, 0},
	};
	for (const auto &c : cases) {
		icmps.clear();
		std::memset(ip_mib_of(&init_net), 0, sizeof(ip_mib_counters));
		EXPECT_EQ(nullptr, offer(c.frags, nullptr, c.user));
		net_env::advance_jiffies(30 * 250 - 1);
		EXPECT_TRUE(icmps.empty()) << c.what << ": not before ipfrag_time";
		EXPECT_EQ(1u, inet_frag_queue_count(&ipv4_frag_table)) << c.what;
		net_env::advance_jiffies(1);
		ASSERT_EQ(c.icmps, icmps.size()) << c.what;
		if (c.icmps) {
			EXPECT_EQ(11, icmps[0].type);
			EXPECT_EQ(1, icmps[0].code);
			EXPECT_EQ(dst, icmps[0].daddr) << "about the first fragment";
		}
		EXPECT_EQ(1u, count(ip_mib_reasm_timeout)) << c.what;
		EXPECT_EQ(1u, count(ip_mib_reasm_fails)) << c.what;
		EXPECT_EQ(0u, inet_frag_queue_count(&ipv4_frag_table)) << c.what;
		EXPECT_EQ(0, limits->mem) << c.what;
	}
	// No route back: nothing is sent.
	icmps.clear();
	route_result = -ENETUNREACH;
	offer({{0, 1480, true}});
	net_env::advance_jiffies(30 * 250);
	EXPECT_TRUE(icmps.empty());
}

TEST_F(IpFrag, DistanceRestartsTheQueue)
{
	// The source's counter moves by each fragment, this queue's included:
	// 63 others in between are within 64, 65 are not.
	for (int others : {63, 65}) {
		std::memset(ip_mib_of(&init_net), 0, sizeof(ip_mib_counters));
		EXPECT_EQ(nullptr, offer({{0, 800, true}}));
		for (int i = 0; i < others; i++)
			EXPECT_EQ(nullptr, offer({{0, 8, true, 0, false, static_cast<u16>(100 + i)}}));
		skbuff *skb = offer({{800, 200, false}});
		if (others == 63) {
			expect_datagram(skb, 1000, "63 in between");
			kfree_skb(skb);
		} else {
			EXPECT_EQ(nullptr, skb) << "the first fragment went with the restart";
			EXPECT_EQ(1u, count(ip_mib_reasm_fails));
			skb = offer({{0, 800, true}});
			expect_datagram(skb, 1000, "the restarted queue completes");
			kfree_skb(skb);
		}
		inet_frags_exit_net(limits, &ipv4_frag_table);
		limits->low_thresh = 3 * 1024 * 1024;
	}
	// 0 switches the rule off.
	sysctl_ipfrag_max_dist = 0;
	EXPECT_EQ(nullptr, offer({{0, 800, true}}));
	for (int i = 0; i < 100; i++)
		offer({{0, 8, true, 0, false, static_cast<u16>(300 + i)}});
	skbuff *skb = offer({{800, 200, false}});
	expect_datagram(skb, 1000, "no distance rule");
	kfree_skb(skb);
}

TEST_F(IpFrag, OversizedDatagramIsLogged)
{
	net_env::clear_log();
	int r = 0;
	std::vector<frag_spec> frags;
	for (unsigned int off = 0; off < 65120; off += 1480)
		frags.push_back({off, 1480, true});
	frags.push_back({65120, 480, false});  // ends at 65600: 65620 with the header
	EXPECT_EQ(nullptr, offer(frags, &r));
	EXPECT_EQ(-E2BIG, r);
	EXPECT_TRUE(net_env::log_has("IPv4: Oversized IP packet from 10.0.0.1")) << net_env::log();
	EXPECT_EQ(1u, count(ip_mib_reasm_fails));
}

TEST_F(IpFrag, CheckDefragForPacketFanout)
{
	// Not IPv4, or not a fragment: the buffer comes back as it is.
	skbuff *whole = fragment({0, 100, false});
	ipv4_header *iph = ip_hdr(whole);
	iph->frag_off = 0;
	whole->protocol = ETH_P_IP;
	EXPECT_EQ(whole, ip_check_defrag(&init_net, whole, ip_defrag_af_packet));
	whole->protocol = 0;
	EXPECT_EQ(whole, ip_check_defrag(&init_net, whole, ip_defrag_af_packet)) << "not IPv4";
	kfree_skb(whole);
	// Fragments are taken until the datagram is whole.
	skbuff *a = fragment({0, 800, true}), *b = fragment({800, 200, false});
	a->protocol = b->protocol = ETH_P_IP;
	EXPECT_EQ(nullptr, ip_check_defrag(&init_net, a, ip_defrag_af_packet));
	skbuff *done = ip_check_defrag(&init_net, b, ip_defrag_af_packet);
	ASSERT_EQ(b, done);
	expect_datagram(done, 1000, "fan-out reassembly");
	kfree_skb(done);
}

TEST_F(IpFrag, MemoryThresholdsAndTheEvictor)
{
	// Small thresholds stand for 4 MiB and 3 MiB.
	limits->high_thresh = 40000;
	limits->low_thresh = 30000;
	// Work runs at once here: held pending, the evictor waits for the test.
	ipv4_frag_table.evictor_work.data |= WORK_STRUCT_PENDING;
	int queued = 0;
	int r = 0;
	while (limits->mem <= limits->high_thresh) {
		offer({{0, 1480, true, 0, false, static_cast<u16>(1000 + queued)}}, &r);
		ASSERT_EQ(-EINPROGRESS, r);
		queued++;
	}
	EXPECT_EQ(nullptr, offer({{0, 1480, true, 0, false, 9999}}, &r));
	EXPECT_EQ(-ENOMEM, r) << "no queue above the high threshold";
	EXPECT_EQ(1u, count(ip_mib_reasm_fails));
	EXPECT_EQ(static_cast<unsigned int>(queued), inet_frag_queue_count(&ipv4_frag_table));
	// The evictor (scheduled by the refusal) brings memory below the low one.
	ipv4_frag_table.evictor_work.data &= ~WORK_STRUCT_PENDING;
	// Each run scans 128 of the 1024 buckets.
	for (int run = 0; run < 8 && limits->mem >= limits->low_thresh; run++)
		inet_frag_evictor_work(&ipv4_frag_table.evictor_work);
	EXPECT_LT(limits->mem, limits->low_thresh);
	EXPECT_GT(limits->mem, limits->low_thresh - 6000) << "eviction stops just below";
	EXPECT_TRUE(icmps.empty()) << "evicted queues send nothing";
	EXPECT_EQ(0u, count(ip_mib_reasm_timeout));
}


// Hash calls of a rebuild with the count odd: a bottom half arriving then
// would spin on the count for good (one processor).
u32 (*table_hash)(const inet_frag_queue_core *);
int rebuild_hashes, rebuild_hashes_bh_off;
u32 watching_hash(const inet_frag_queue_core *q)
{
	if (ipv4_frag_table.seed_seq.sequence & 1) {
		rebuild_hashes++;
		if (preempt_count() & SOFTIRQ_MASK)
			rebuild_hashes_bh_off++;
	}
	return table_hash(q);
}

TEST_F(IpFrag, ALongChainRehashesTheTable)
{
	sysctl_ipfrag_max_dist = 0;
	net_env::advance_jiffies(2000);  // past the 5 s of the last rebuild
	ipv4_frag_hash(0, src, dst, 17);  // draws the seed
	const u32 old_seed = ipv4_frag_table.seed;
	// 130 keys of one bucket: the 130th finds a chain of 129.
	std::vector<frag_spec> keys;
	const u32 bucket = ipv4_frag_hash(host_to_net16(1), src, dst, 17) & 1023;
	for (u32 s = 0; keys.size() < 130 && s < 16; s++)
		for (u32 id = 1; keys.size() < 130 && id < 65536; id++)
			if ((ipv4_frag_hash(host_to_net16(static_cast<u16>(id)), src + (s << 24), dst, 17) & 1023) == bucket)
				keys.push_back({0, 8, true, 0, false, static_cast<u16>(id), src + (s << 24)});
	ASSERT_EQ(130u, keys.size());
	ipv4_frag_table.evictor_work.data |= WORK_STRUCT_PENDING;
	int r = 0;
	for (size_t i = 0; i < 129; i++) {
		offer({keys[i]}, &r);
		ASSERT_EQ(-EINPROGRESS, r);
	}
	offer({keys[129]}, &r);
	EXPECT_EQ(-ENOMEM, r) << "a chain longer than 128 refuses";
	EXPECT_EQ(1u, count(ip_mib_reasm_fails));
	EXPECT_TRUE(ipv4_frag_table.rehash_required);
	ipv4_frag_table.evictor_work.data &= ~WORK_STRUCT_PENDING;
	table_hash = ipv4_frag_table.hash;
	ipv4_frag_table.hash = watching_hash;
	inet_frag_evictor_work(&ipv4_frag_table.evictor_work);
	ipv4_frag_table.hash = table_hash;
	EXPECT_NE(old_seed, ipv4_frag_table.seed) << "a new seed";
	EXPECT_FALSE(ipv4_frag_table.rehash_required);
	EXPECT_GE(rebuild_hashes, 129) << "every queue hashed again";
	EXPECT_EQ(rebuild_hashes, rebuild_hashes_bh_off) << "the rebuild runs with bottom halves disabled";
	unsigned int longest = 0;
	for (const auto &hb : ipv4_frag_table.buckets) {
		unsigned int n = 0;
		for (const hash_list_node *p = hb.chain.first; p; p = p->next)
			n++;
		longest = n > longest ? n : longest;
	}
	EXPECT_LT(longest, 20u) << "the queues spread over the buckets";
	// Every queue is found under the new seed and completes.
	for (size_t i = 0; i < 129; i++) {
		frag_spec last = keys[i];
		last.offset = 8;
		last.more = false;
		skbuff *skb = offer({last}, &r);
		ASSERT_EQ(0, r) << i;
		kfree_skb(skb);
	}
	EXPECT_EQ(129u, count(ip_mib_reasm_oks));
	EXPECT_EQ(0u, inet_frag_queue_count(&ipv4_frag_table));
}

}  // namespace
