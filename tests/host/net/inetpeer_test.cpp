// The inet peer store: the token bucket's burst and refill, the tree's
// order and balance through insertions and reaping, collection by age
// against the tree's fill, and a detached tree freed as its last
// references go.
#include "net_test.h"

#include <algorithm>
#include <map>

#include "net/inetpeer.h"
#include "net_namespace.h"

using namespace quarn;
using namespace net_test;

namespace {

be32 v4(u8 a, u8 b, u8 c, u8 d) { return host_to_net32(static_cast<u32>(a) << 24 | b << 16 | c << 8 | d); }

// Checks order and AVL balance below p; returns the height.
int check_subtree(const inet_peer *p, const inet_peer *sentinel, const inet_peer *lo, const inet_peer *hi, int *count)
{
	if (p == sentinel)
		return 0;
	++*count;
	if (lo)
		EXPECT_LT(lo->address.words[0], p->address.words[0]);
	if (hi)
		EXPECT_GT(hi->address.words[0], p->address.words[0]);
	int lh = check_subtree(p->left, sentinel, lo, p, count);
	int rh = check_subtree(p->right, sentinel, p, hi, count);
	EXPECT_LE(std::abs(lh - rh), 1) << "unbalanced";
	int h = std::max(lh, rh) + 1;
	EXPECT_EQ(static_cast<u32>(h), p->height);
	return h;
}

struct InetPeer : Fixture {
	inet_peer_tree tree = {};
	const inet_peer *sentinel = nullptr;
	int saved_threshold = 0;
	void SetUp() override
	{
		Fixture::SetUp();
		static bool ready;
		if (!ready) {
			inet_peer_store_init();
			ready = true;
		}
		saved_threshold = sysctl_inet_peer_threshold;
		sysctl_inet_peer_threshold = 65664;
		inet_peer_base_init(&tree);
		sentinel = tree.root;
	}
	void TearDown() override
	{
		inetpeer_invalidate_tree(&tree);
		net_env::run_rcu();
		net_env::advance_jiffies(60 * HZ + 1);
		net_env::run_rcu();
		sysctl_inet_peer_threshold = saved_threshold;
		Fixture::TearDown();
	}
	int check_tree()
	{
		int count = 0;
		check_subtree(tree.root, sentinel, nullptr, nullptr, &count);
		EXPECT_EQ(tree.total, count);
		return count;
	}
	void put_all(const std::vector<inet_peer *> &peers)
	{
		for (inet_peer *p : peers)
			inet_putpeer(p);
	}
};

TEST_F(InetPeer, BucketAllowsSixBackToBackThenOnePerTimeout)
{
	EXPECT_TRUE(inet_peer_xrlim_allow(nullptr, 250)) << "no record: allowed";
	inet_peer *p = inet_getpeer_v4(&tree, v4(10, 0, 0, 1), 1);
	ASSERT_NE(nullptr, p);
	for (int i = 0; i < 6; i++)
		EXPECT_TRUE(inet_peer_xrlim_allow(p, 250)) << "call " << i + 1;
	EXPECT_FALSE(inet_peer_xrlim_allow(p, 250)) << "the 7th";
	net_env::advance_jiffies(249);
	EXPECT_FALSE(inet_peer_xrlim_allow(p, 250)) << "249 ticks later";
	net_env::advance_jiffies(1);
	EXPECT_TRUE(inet_peer_xrlim_allow(p, 250)) << "250 ticks later";
	EXPECT_FALSE(inet_peer_xrlim_allow(p, 250)) << "only one";
	// A long pause refills no more than the burst.
	net_env::advance_jiffies(100 * HZ);
	int allowed = 0;
	while (inet_peer_xrlim_allow(p, 250) && allowed < 100)
		allowed++;
	EXPECT_EQ(6, allowed);
	inet_putpeer(p);
}

TEST_F(InetPeer, LookupFindsOrCreatesOneRecordPerAddress)
{
	EXPECT_EQ(nullptr, inet_getpeer_v4(&tree, v4(10, 0, 0, 1), 0)) << "absent, not created";
	EXPECT_EQ(0, tree.total);
	inet_peer *a = inet_getpeer_v4(&tree, v4(10, 0, 0, 1), 1);
	ASSERT_NE(nullptr, a);
	EXPECT_EQ(1, atomic_read(&a->refs));
	EXPECT_EQ(0xFFFFFFFFu, a->metrics[0]);
	EXPECT_EQ(2, a->address.family);
	inet_peer *again = inet_getpeer_v4(&tree, v4(10, 0, 0, 1), 0);
	EXPECT_EQ(a, again);
	EXPECT_EQ(2, atomic_read(&a->refs));
	inet_putpeer(again);
	inet_putpeer(a);
	EXPECT_EQ(0, atomic_read(&a->refs));
	EXPECT_EQ(static_cast<u32>(jiffies), a->released_at);
	EXPECT_EQ(1, tree.total) << "an unreferenced record stays";
	EXPECT_EQ(a, inet_getpeer_v4(&tree, v4(10, 0, 0, 1), 0));
	inet_putpeer(a);
	// A failed allocation creates nothing.
	net_env::fail_allocations_after(0);
	EXPECT_EQ(nullptr, inet_getpeer_v4(&tree, v4(10, 0, 0, 2), 1));
	net_env::fail_allocations_after(-1);
	EXPECT_EQ(1, tree.total);
}

TEST_F(InetPeer, OrderIsThatOfTheStoredWords)
{
	// Little-endian: 10.0.0.2 reads as 0x0200000a, 11.0.0.1 as 0x0100000b.
	inet_peer *a = inet_getpeer_v4(&tree, v4(10, 0, 0, 2), 1);
	inet_peer *b = inet_getpeer_v4(&tree, v4(11, 0, 0, 1), 1);
	ASSERT_EQ(a, tree.root);
	EXPECT_EQ(b, a->left) << "11.0.0.1 sorts before 10.0.0.2";
	put_all({a, b});
}

TEST_F(InetPeer, TreeStaysBalancedThroughInsertionsAndReaping)
{
	std::vector<inet_peer *> held;
	for (u32 i = 0; i < 1000; i++) {
		// Ascending, descending and scattered runs exercise every rotation.
		u32 k = i < 300 ? i : i < 600 ? 1000 - i : (i * 7919) % 100003;
		inetpeer_addr a = {{host_to_net32(k + 1), 0, 0, 0}, 2};
		inet_peer *p = inet_getpeer(&tree, &a, 1);
		ASSERT_NE(nullptr, p);
		held.push_back(p);
	}
	// Some addresses repeat: one record each.
	std::sort(held.begin(), held.end());
	int distinct = static_cast<int>(std::unique(held.begin(), held.end()) - held.begin());
	EXPECT_EQ(distinct, check_tree());
	EXPECT_EQ(distinct, tree.total);
	for (inet_peer *p : held)
		while (atomic_read(&p->refs) > 0)
			inet_putpeer(p);
	// At the threshold every unreferenced record a lookup passes is reaped.
	sysctl_inet_peer_threshold = tree.total;
	int before = tree.total;
	for (u32 k = 0; k < 200 && tree.total; k++) {
		// Only a lookup that takes the lock reaps: one that creates.
		inet_peer *p = inet_getpeer_v4(&tree, host_to_net32(k * 613 + 500000), 1);
		ASSERT_NE(nullptr, p);
		inet_putpeer(p);
		check_tree();
	}
	EXPECT_LT(tree.total, before);
	net_env::run_rcu();
}

TEST_F(InetPeer, AgeNeededForReapingShrinksAsTheTreeFills)
{
	std::vector<inet_peer *> peers;
	for (u8 i = 1; i <= 10; i++)
		peers.push_back(inet_getpeer_v4(&tree, v4(10, 0, 0, i), 1));
	put_all(peers);
	net_env::advance_jiffies(120 * HZ);
	// Far below the threshold the time to live is near 600 s: all stay.
	for (u8 i = 11; i <= 20; i++)
		EXPECT_EQ(nullptr, inet_getpeer_v4(&tree, v4(10, 0, 0, i), 0));
	EXPECT_EQ(10, tree.total);
	// At the threshold the time to live is 0: a creating lookup reaps the
	// records on its path and still inserts its own.
	sysctl_inet_peer_threshold = 10;
	inet_peer *p = inet_getpeer_v4(&tree, v4(10, 0, 0, 99), 1);
	ASSERT_NE(nullptr, p);
	EXPECT_LT(tree.total, 10) << "records on the path were reaped";
	check_tree();
	// A referenced record is never reaped.
	inet_peer *held = inet_getpeer_v4(&tree, v4(10, 0, 0, 99), 0);
	EXPECT_EQ(p, held);
	for (u8 i = 100; i < 120; i++)
		inet_getpeer_v4(&tree, v4(10, 0, 0, i), 0);
	EXPECT_EQ(p, inet_getpeer_v4(&tree, v4(10, 0, 0, 99), 0));
	put_all({p, held, p});
	net_env::run_rcu();
}

TEST_F(InetPeer, DetachedTreeIsFreedOnceUnreferenced)
{
	std::vector<inet_peer *> peers;
	for (u8 i = 1; i <= 20; i++)
		peers.push_back(inet_getpeer_v4(&tree, v4(192, 168, 0, i), 1));
	inet_peer *kept = peers[7];
	peers.erase(peers.begin() + 7);
	put_all(peers);
	long objects = net_env::objects_in_use();
	inetpeer_invalidate_tree(&tree);
	EXPECT_EQ(sentinel, tree.root);
	EXPECT_EQ(0, tree.total);
	EXPECT_EQ(nullptr, inet_getpeer_v4(&tree, v4(192, 168, 0, 1), 0));
	net_env::run_rcu();
	net_env::advance_jiffies(60 * HZ);
	EXPECT_EQ(objects - 19, net_env::objects_in_use()) << "the unreferenced 19 freed";
	inet_putpeer(kept);
	net_env::advance_jiffies(60 * HZ);
	EXPECT_EQ(objects - 20, net_env::objects_in_use()) << "the last one once released";
}

}  // namespace
