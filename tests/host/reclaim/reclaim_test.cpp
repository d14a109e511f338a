/*
 * Checks the arithmetic of memory reclaim with exact numbers: how much of a cache is scanned or
 * deferred, how LRU walks spend their budget, when a refaulting page is activated and how OOM
 * points are adjusted. Fake caches and walk callbacks count their calls, so the tests see both the
 * results and the control flow. The shrinker list and contig_page_data are shared by the tests, so
 * fixtures register and unregister their cache and clear the zone counters around each test.
 */
#include <gtest/gtest.h>

#include "list_lru.h"
#include "mmzone.h"
#include "oom_internal.h"
#include "shrinker.h"
#include "workingset.h"

namespace quarn {
// Declared by hand, so the parameters must match the definition exactly: a different list would
// declare another overload and fail to link.
unsigned long shrink_slab(gfp_t gfp, int nid, unsigned long scanned, unsigned long eligible);
}

using namespace quarn;

namespace {

// A cache with a fixed number of freeable objects that records its scans.
struct fake_cache {
	// Must stay the first member, because cache_of casts the shrinker's address straight to the
	// cache.
	shrinker s;
	unsigned long freeable;
	int scan_calls;
	unsigned long scanned;
	bool stop;  // answer SHRINK_STOP
	// Indexed by the number of the scan call, so it needs an entry for each call a test may cause.
	const unsigned long *frees;  // when set: what each scan call frees
};

fake_cache *cache_of(shrinker *s) { return reinterpret_cast<fake_cache *>(s); }
unsigned long fake_count(shrinker *s, shrink_request *) { return cache_of(s)->freeable; }
unsigned long fake_scan(shrinker *s, shrink_request *req)
{
	fake_cache *c = cache_of(s);
	c->scan_calls++;
	// A refused call is still counted in scan_calls but adds nothing to scanned.
	if (c->stop)
		return SHRINK_STOP;
	c->scanned += req->nr_to_scan;
	return c->frees ? c->frees[c->scan_calls - 1] : req->nr_to_scan;
}

struct ShrinkSlab : testing::Test {
	fake_cache cache = {};
	void SetUp() override
	{
		cache.s.count_objects = fake_count;
		cache.s.scan_objects = fake_scan;
		cache.s.seeks = DEFAULT_SEEKS;
		INIT_LIST_HEAD(&cache.s.list);
		// Registration also provides nr_deferred, which is null in the zeroed cache, so tests may
		// touch it only after this.
		ASSERT_EQ(0, register_shrinker(&cache.s));
	}
	// The cache is a member of the fixture and dies with it, so it has to leave the shared list
	// first.
	void TearDown() override { unregister_shrinker(&cache.s); }
};

// (4 x 32 / 2) x 100 / 1001 = 6: below a quarter of the cache, less than a
// batch and less than the cache: deferred, no scan call.
TEST_F(ShrinkSlab, SmallShareIsDeferredWithoutAScanCall)
{
	cache.freeable = 100;
	EXPECT_EQ(0u, shrink_slab(GFP_STANDARD, 0, 32, 1000));
	EXPECT_EQ(0, cache.scan_calls);
	EXPECT_EQ(6, *cache.s.nr_deferred);
	// The next call adds its share to what was deferred.
	shrink_slab(GFP_STANDARD, 0, 32, 1000);
	EXPECT_EQ(12, *cache.s.nr_deferred);
}

// A count of 0 ends the work on this cache before its deferred total is taken, so the 40 are
// neither scanned nor lost.
TEST_F(ShrinkSlab, EmptyCacheIsNeverScannedAndKeepsItsDeferredWork)
{
	cache.freeable = 0;
	*cache.s.nr_deferred = 40;
	EXPECT_EQ(0u, shrink_slab(GFP_STANDARD, 0, 1000, 10));
	EXPECT_EQ(0, cache.scan_calls);
	EXPECT_EQ(40, *cache.s.nr_deferred);
}

TEST_F(ShrinkSlab, ScansWholeBatchesAndDefersTheRest)
{
	// delta = 2000 x 300 / 1001 = 599: four batches of 128, and the 87
	// left are less than a batch and than the cache.
	cache.freeable = 300;
	// 4 x 128 = 512 is more than the 300 objects present: the fake reports a fixed count and
	// claims to free whatever it is asked to scan.
	EXPECT_EQ(512u, shrink_slab(GFP_STANDARD, 0, 1000, 1000));
	EXPECT_EQ(4, cache.scan_calls);
	EXPECT_EQ(87, *cache.s.nr_deferred);
}

TEST_F(ShrinkSlab, DeferredWorkIsHeldToTwiceTheCache)
{
	cache.freeable = 100;
	*cache.s.nr_deferred = 5000;
	// 5000 + 199 held to 200: one batch of 128, 72 deferred.
	EXPECT_EQ(128u, shrink_slab(GFP_STANDARD, 0, 1000, 1000));
	// The 72 left are below both the batch of 128 and the 100 freeable objects, so no second call
	// follows.
	EXPECT_EQ(1, cache.scan_calls);
	EXPECT_EQ(72, *cache.s.nr_deferred);
}

TEST_F(ShrinkSlab, StopValueEndsTheLoopAndDefersTheRest)
{
	cache.freeable = 300;
	cache.stop = true;
	EXPECT_EQ(0u, shrink_slab(GFP_STANDARD, 0, 1000, 1000));
	EXPECT_EQ(1, cache.scan_calls);
	// The batch that was refused is not taken off the total, so all 599 are carried over.
	EXPECT_EQ(599, *cache.s.nr_deferred);
}

TEST_F(ShrinkSlab, ShrinkAllStopsAfterAPassFreeingTenOrFewer)
{
	// One scan call a pass: 2000 x 100 / 1001 = 199 objects held to 200,
	// in one batch. The passes free 50, 11 and 10: the third ends it.
	static const unsigned long frees[] = {50, 11, 10, 50, 50};
	cache.freeable = 100;
	// The target of 199 is less than this batch, but it is not less than the 100 freeable objects,
	// so each pass still scans.
	cache.s.batch = 1000;
	cache.frees = frees;
	slab_caches_shrink_all();
	EXPECT_EQ(3, cache.scan_calls);
}

// ---- List LRUs ---------------------------------------------------------------------------------

struct item {
	list_link link;
	int id;
};

struct ListLru : testing::Test {
	list_lru lru = {};
	item items[5];
	void SetUp() override
	{
		ASSERT_EQ(0, list_lru_init(&lru));
		for (int i = 0; i < 5; i++) {
			// Adding tells a listed item from an unlisted one by its link, so the link must point
			// to itself before the first add.
			INIT_LIST_HEAD(&items[i].link);
			items[i].id = i;
		}
	}
	void TearDown() override { list_lru_destroy(&lru); }
	// Valid only while the list has an item: on an empty list next is the list head, which is not
	// inside any item.
	int first_id() { return container_of(lru.node[0].list.next, &item::link)->id; }
};

TEST_F(ListLru, AddingAListedItemFailsAndKeepsTheCount)
{
	EXPECT_TRUE(list_lru_add(&lru, &items[0].link));
	EXPECT_FALSE(list_lru_add(&lru, &items[0].link));
	EXPECT_EQ(1u, list_lru_count(&lru));
	EXPECT_TRUE(list_lru_del(&lru, &items[0].link));
	EXPECT_FALSE(list_lru_del(&lru, &items[0].link));
	EXPECT_EQ(0u, list_lru_count(&lru));
}

// Shared by the callbacks below, so each walk must start by setting it to 0.
int visits;
lru_status rotate_all(list_link *, list_lru_node *, list_lru_lock *, void *)
{
	visits++;
	return LRU_ROTATE;
}
lru_status retry_all(list_link *, list_lru_node *, list_lru_lock *, void *)
{
	visits++;
	return LRU_RETRY;
}
lru_status remove_odd(list_link *link, list_lru_node *node, list_lru_lock *, void *)
{
	visits++;
	if (container_of(link, &item::link)->id % 2 == 0)
		return LRU_SKIP;
	// The callback unlinks the item itself; LRU_REMOVED then tells the walk to count it as
	// isolated.
	list_lru_isolate(node, link);
	return LRU_REMOVED;
}

TEST_F(ListLru, WalksFollowTheBudgetAndTheStatuses)
{
	struct {
		const char *what;
		list_lru_walk_cb cb;
		unsigned long budget;
		int visits, isolated, count_after, first_after;
	} cases[] = {
		// Rotated items move to the young end in turn: 3, 4, 0, 1, 2.
		{"budget 3 over 5 rotating items", rotate_all, 3, 3, 0, 5, 3},
		// A retry restarts at the head; the budget still falls.
		{"retry for every item stops after the budget", retry_all, 7, 7, 0, 5, 0},
		{"removed items are counted, skipped ones stay", remove_odd, 10, 5, 2, 3, 0},
	};
	for (auto &c : cases) {
		// Deleting and adding each item in turn restores the order 0 to 4, whatever the previous
		// case left behind. Deleting an item that was already removed just returns false.
		for (auto &it : items) {
			list_lru_del(&lru, &it.link);
			list_lru_add(&lru, &it.link);
		}
		visits = 0;
		unsigned long budget = c.budget;
		unsigned long isolated = list_lru_walk_node(&lru, 0, c.cb, nullptr, &budget);
		EXPECT_EQ(c.visits, visits) << c.what;
		EXPECT_EQ(static_cast<unsigned long>(c.isolated), isolated) << c.what;
		EXPECT_EQ(static_cast<unsigned long>(c.count_after), list_lru_count(&lru)) << c.what;
		EXPECT_EQ(c.first_after, first_id()) << c.what;
		// Each visit costs one, retries included, which is what ends the retry case. Removing odd
		// items visits all 5 and leaves 5 of the budget of 10.
		EXPECT_EQ(c.budget - static_cast<unsigned long>(c.visits), budget) << c.what;
	}
}

// ---- Working-set detection ---------------------------------------------------------------------

struct Workingset : testing::Test {
	page pg = {};
	zone *z = &contig_page_data.zones[ZONE_NORMAL];
	void SetUp() override
	{
		contig_page_data.zones[0].node = &contig_page_data;
		contig_page_data.zones[1].node = &contig_page_data;
		pg.flags = 0;  // zone Normal
		// The zones outlive each test, so old counts would leak into the next. inactive_age is not
		// cleared here: tests set it before use.
		for (auto &zz : contig_page_data.zones)
			for (auto &v : zz.vm_stat)
				v = 0;
	}
};

TEST_F(Workingset, RefaultWithinTheActiveListActivates)
{
	struct {
		const char *what;
		u32 age_at_eviction;
		u32 evictions_after;
		long active;
		bool activate;
	} cases[] = {
		{"distance equal to nr_active_file activates", 100, 50, 50, true},
		{"one more does not", 100, 51, 50, false},
		{"a clock wrapped past 2^29 still gives the small distance", 0x1FFFFFF0, 0x20, 0x20, true},
		{"a wrap of the whole 32-bit clock too", 0xFFFFFFF8, 0x10, 0x10, true},
	};
	for (auto &c : cases) {
		// Eviction advances the clock before recording it, so starting one lower stores exactly
		// age_at_eviction. The entry keeps 29 bits of the age. In the third case the clock reaches
		// 0x20000010, whose low 29 bits are 0x10, and 0x10 - 0x1FFFFFF0 modulo 2^29 is 0x20, the
		// true distance.
		z->inactive_age = c.age_at_eviction - 1;
		void *shadow = workingset_evict_shadow(nullptr, &pg);
		EXPECT_EQ(2u, reinterpret_cast<uintptr_t>(shadow) & 3) << c.what;
		z->inactive_age += c.evictions_after;
		z->vm_stat[NR_ACTIVE_FILE] = static_cast<s32>(c.active);
		// Read before the check because the counters add up over the cases; only the change is
		// compared.
		long refaults = z->vm_stat[WORKINGSET_REFAULT];
		long activations = z->vm_stat[WORKINGSET_ACTIVATE];
		EXPECT_EQ(c.activate, workingset_refault_check(shadow)) << c.what;
		EXPECT_EQ(refaults + 1, z->vm_stat[WORKINGSET_REFAULT]) << c.what;
		EXPECT_EQ(activations + (c.activate ? 1 : 0), z->vm_stat[WORKINGSET_ACTIVATE]) << c.what;
	}
}

TEST_F(Workingset, ShadowRecordsTheZone)
{
	pg.flags = 1u << PAGE_ZONE_SHIFT;
	contig_page_data.zones[1].inactive_age = 7;
	uintptr_t entry = reinterpret_cast<uintptr_t>(workingset_evict_shadow(nullptr, &pg));
	// Bits 0 and 1 hold the tag 2, bit 2 the zone and the bits above it the age, already advanced
	// from 7 to 8: 2 + 4 + 64 = 70.
	EXPECT_EQ(1u, (entry >> 2) & 1);
	EXPECT_EQ(8u, entry >> 3);
}

// ---- OOM scoring ---------------------------------------------------------------------------------

TEST(OomScore, AdjustmentAndAdministratorShare)
{
	struct {
		const char *what;
		long points;
		bool admin;
		int adj;
		unsigned long total;
		long expected;
	} cases[] = {
		{"with 8000 pages oom_score_adj 500 adds 4000", 100, false, 500, 8000, 4100},
		{"an administrator's 1000 points score 970", 1000, true, 0, 8000, 970},
		{"a negative adjustment bottoms out at 1", 100, false, -500, 8000, 1},
		{"the thousandths are taken before multiplying", 0, false, 1, 1999, 1},
		{"nothing resident still scores 1", 0, false, 0, 8000, 1},
	};
	// The adjustment counts in thousandths of the total: 500 x (8000 / 1000) = 4000 on top of 100.
	// An administrator gets 3% off, 1000 - 30 = 970. At -500 the sum is 100 - 4000, below zero,
	// and the result is raised to 1.
	for (auto &c : cases)
		EXPECT_EQ(c.expected, oom_points_adjusted(c.points, c.admin, c.adj, c.total)) << c.what;
	// The shown score is the share of the total in thousandths: 4000 x 1000 / 8000 = 500.
	EXPECT_EQ(500u, oom_score_shown(4000, 8000));
}

}  // namespace
