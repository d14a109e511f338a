// The slab allocator and kmalloc over the fake board, after the same
// start-up the kernel runs.
#include "../kernel_errno.h"

#include <set>
#include <vector>

#include "err.h"
#include "internal.h"
#include "percpu.h"
#include "mm_env.h"
#include "slab.h"
#include "slab_internal.h"
#include "slab_sysfs.h"

using namespace quarn;

namespace {

// Tests the slab allocator, kmalloc and the slab attribute files on the fake board, after the
// board's own start-up has built the basic caches. Cases create caches, fill and free whole slabs,
// and then read the node's partial list, the page counters, the log or the attribute text. Where
// slabs are counted or a cache is destroyed, it is created with CACHE_NO_LEAK_TRACE, which keeps
// it from being merged with a kmalloc cache. Cases that change a global setting put it back, and
// cases that expect silence rely on the log being cleared after the boot.
class Slab : public ::testing::Test {
protected:
	void SetUp() override
	{
		mm_env::boot();
		gfp_allowed_mask = GFP_VALID_MASK;
		mm_env::clear_log();
	}
	// Goes by the head page, so it also works for an object on a later page of a slab. The object
	// must come from a slab: kmalloc blocks above 8192 bytes have no owner cache.
	static kmem_cache *cache_of(const void *object) { return slab_owner(virt_to_head_page(object)); }
	static std::string name_of(const void *object) { return cache_of(object)->name; }
};

TEST_F(Slab, StartUpBuildsTheBookkeepingAndKmallocCaches)
{
	mm_env::clear_log();
	EXPECT_EQ(STAGE_UP, slab_stage);
	std::vector<std::string> names;
	// The list has the newest cache first, so the expected names run backwards from the library's
	// cache to kmem_cache, the first one made.
	for (list_link *l = slab_cache_list.next; l != &slab_cache_list; l = l->next)
		names.push_back(container_of(l, &kmem_cache::cache_link)->name);
	// The radix-tree node cache of the library comes right after start-up.
	std::vector<std::string> expected = {"radix_tree_node", "kmalloc-8192", "kmalloc-4096", "kmalloc-2048", "kmalloc-1024",
					     "kmalloc-512",  "kmalloc-256",  "kmalloc-128",  "kmem_cache_node",
					     "kmem_cache"};
	EXPECT_EQ(expected, names);
	EXPECT_EQ(128, kmem_cache_cache->size);
	EXPECT_EQ(128, kmem_cache_node_cache->size);
	// A count of -1 sets the bookkeeping caches apart from shared ones, which start at 1 and count
	// their users. The sysfs case finds these two under their own names.
	EXPECT_EQ(-1, kmem_cache_cache->user_count);
	EXPECT_EQ(1, kmalloc_class_table[7]->user_count);
}

// Does not use the fixture, because its SetUp() would clear the boot line that is checked here.
TEST(SlabBoot, ReportLine)
{
	mm_env::boot();
	EXPECT_TRUE(mm_env::logged("\0016SLUB: HWalign=16, Order=0-3, MinObjects=0, CPUs=1, Nodes=1\n")) << mm_env::log();
}

TEST_F(Slab, KmallocCacheShapes)
{
	// The index is the power of two of the size, so 7 is 128 bytes and 32 objects fill one page.
	// From 1024 bytes the order rises to keep 8 objects, until it stops at 3, where 32768 / 8192 =
	// 4. The last column fits half the index with a floor of 5: 8 / 2 = 4 becomes 5, 12 / 2 = 6.
	struct {
		int index;
		unsigned int order, objects, min_partial;
	} cases[] = {
		{7, 0, 32, 5}, {8, 0, 16, 5}, {9, 0, 8, 5}, {10, 1, 8, 5}, {11, 2, 8, 5}, {12, 3, 8, 6}, {13, 3, 4, 6},
	};
	for (auto &c : cases) {
		kmem_cache *s = kmalloc_class_table[c.index];
		EXPECT_EQ(c.order, shape_order(s->slab_shape)) << s->name;
		EXPECT_EQ(c.objects, shape_objects(s->slab_shape)) << s->name;
		EXPECT_EQ(c.min_partial, s->min_partial) << s->name;
	}
}

TEST_F(Slab, SizingOfOddObjects)
{
	// Without a constructor the free pointer lies inside the free object at offset 0. With one it
	// must not overwrite constructed data, so it follows at 24 and the size grows to 32. 40000
	// bytes do not fit the 32768 of order 3 and take order 4. 4 MiB fills order 10 exactly, and 8
	// bytes more have no order left.
	struct {
		const char *what;
		int object_size, align;
		bool ctor;
		int used_size, offset, size;
		int order;  // -1: cannot be sized
		unsigned int objects;
	} cases[] = {
		{"12 bytes aligned to 128", 12, 128, false, 12, 0, 128, 0, 32},
		{"constructor: free pointer after the object", 24, 8, true, 24, 24, 32, 0, 128},
		{"40000 bytes: the last fallback order", 40000, 8, false, 40000, 0, 40000, 4, 1},
		{"4 MiB", 4 << 20, 8, false, 4 << 20, 0, 4 << 20, 10, 1},
		{"over 4 MiB", (4 << 20) + 8, 8, false, (4 << 20) + 8, 0, (4 << 20) + 8, -1, 0},
	};
	for (auto &c : cases) {
		kmem_cache s = {};
		s.object_size = c.object_size;
		s.align = c.align;
		// Sizing only needs to see that a constructor is set. No object is made from this cache,
		// so the borrowed function is never called through this type.
		s.ctor = c.ctor ? reinterpret_cast<void (*)(void *)>(&free_percpu) : nullptr;
		// -1 lets the function choose the order; other cases pass 0 to force single pages.
		int ok = slub_calculate_sizes(&s, -1);
		EXPECT_EQ(c.used_size, s.used_size) << c.what;
		EXPECT_EQ(c.offset, s.offset) << c.what;
		EXPECT_EQ(c.size, s.size) << c.what;
		// Even when no order fits, the sizes have been worked out, so they are compared before
		// this branch.
		if (c.order < 0) {
			EXPECT_EQ(0, ok) << c.what;
			continue;
		}
		EXPECT_EQ(static_cast<unsigned int>(c.order), shape_order(s.slab_shape)) << c.what;
		EXPECT_EQ(c.objects, shape_objects(s.slab_shape)) << c.what;
	}
	// Asking for one object ends the search at the first order: 4096 / 2000 = 2 objects on a
	// single page.
	slub_min_objects = 1;
	kmem_cache s = {};
	s.object_size = 2000;
	s.align = 8;
	ASSERT_TRUE(slub_calculate_sizes(&s, -1));
	EXPECT_EQ(0u, shape_order(s.slab_shape)) << "one object is enough: the first order that holds it";
	EXPECT_EQ(2u, shape_objects(s.slab_shape));
	slub_min_objects = 0;
}

TEST_F(Slab, KmallocSizeClasses)
{
	// A request for 0 bytes gives a marker that is not null. It may be passed to kfree(), kzfree()
	// and ksize() but holds no bytes.
	EXPECT_EQ(KMALLOC_ZERO_SIZE, kmalloc(0, GFP_STANDARD));
	kfree(KMALLOC_ZERO_SIZE);
	kzfree(KMALLOC_ZERO_SIZE);
	EXPECT_EQ(0u, ksize(KMALLOC_ZERO_SIZE));
	// The classes are powers of two from 128 up, so 1 byte takes 128, and 192 goes to 256 because
	// no class lies between.
	struct {
		size_t size;
		const char *cache;
	} cases[] = {{1, "kmalloc-128"},   {128, "kmalloc-128"},   {129, "kmalloc-256"},
		     {192, "kmalloc-256"}, {193, "kmalloc-256"},   {257, "kmalloc-512"},
		     {4097, "kmalloc-8192"}, {8192, "kmalloc-8192"}};
	for (auto &c : cases) {
		void *p = kmalloc(c.size, GFP_STANDARD);
		ASSERT_NE(nullptr, p) << c.size;
		EXPECT_EQ(c.cache, name_of(p)) << c.size << " bytes";
		kfree(p);
	}
	// One byte above the largest class goes straight to the page allocator: a compound block of
	// order 2, which ksize() reports as 4 * 4096 = 16384 bytes.
	void *big = kmalloc(8193, GFP_STANDARD);
	ASSERT_NE(nullptr, big);
	page *head = virt_to_head_page(big);
	EXPECT_FALSE(page_flag_test(head, PG_slab));
	EXPECT_EQ(2u, compound_order(head));
	EXPECT_EQ(16384u, ksize(big));
	long before = global_page_state(NR_FREE_PAGES);
	kfree(big);
	// Such a block skips the slab lists, and its four pages count as free as soon as kfree()
	// returns.
	EXPECT_EQ(before + 4, global_page_state(NR_FREE_PAGES));
	void *four = kmalloc(4u << 20, GFP_STANDARD);
	EXPECT_NE(nullptr, four) << "4 MiB is an order-10 block";
	kfree(four);
	mm_env::clear_log();
	EXPECT_EQ(nullptr, kmalloc((4u << 20) + 1, GFP_STANDARD));
	EXPECT_EQ("", mm_env::log()) << "over 4 MiB fails without a report";
}

TEST_F(Slab, KsizeAndKrealloc)
{
	void *p = kmalloc(100, GFP_STANDARD);
	EXPECT_EQ(128u, ksize(p));
	// 120 bytes still fit the 128-byte block, so the pointer does not change.
	EXPECT_EQ(p, krealloc(p, 120, GFP_STANDARD));
	// Writes all 128 usable bytes, more than were asked for. The move to a larger block has to
	// copy the whole usable size, which is why byte 127 is checked.
	std::memset(p, 0x3c, 128);
	void *q = krealloc(p, 300, GFP_STANDARD);
	ASSERT_NE(p, q);
	EXPECT_EQ(0x3c, static_cast<unsigned char *>(q)[127]);
	void *r = __krealloc(q, 0, GFP_STANDARD);
	EXPECT_EQ(KMALLOC_ZERO_SIZE, r);
	EXPECT_EQ(512u, ksize(q)) << "__krealloc never frees the old block";
	// Unlike the call above, krealloc() with size 0 also frees the old block, so q must not be
	// used after this.
	EXPECT_EQ(KMALLOC_ZERO_SIZE, krealloc(q, 0, GFP_STANDARD));
	void *z = kmalloc(64, GFP_STANDARD | GFP_ZERO);
	for (int i = 0; i < 64; i++)
		ASSERT_EQ(0, static_cast<unsigned char *>(z)[i]);
}

TEST_F(Slab, Merging)
{
	// A request shares a cache only if its rounded size comes close enough: 125 rounds up to 128,
	// while 100 becomes 104 and would waste 24 bytes per object. A flag that differs also keeps
	// caches apart.
	struct {
		const char *what;
		size_t size, align;
		unsigned long flags;
		bool merges_into_128;
	} cases[] = {
		{"128 bytes, no flags", 128, 0, 0, true},
		{"reclaimable", 128, 0, CACHE_RECLAIM_ACCOUNT, false},
		{"100 bytes: 104 is too far below 128", 100, 0, 0, false},
		{"125 bytes rounds to 128", 125, 0, 0, true},
		{"never-merge flag", 128, 0, CACHE_NO_LEAK_TRACE, false},
	};
	for (auto &c : cases) {
		kmem_cache *s = kmem_cache_create(c.what, c.size, c.align, c.flags, nullptr);
		ASSERT_NE(nullptr, s) << c.what;
		EXPECT_EQ(c.merges_into_128, s == kmalloc_class_table[7]) << c.what;
	}
	// Objects of a shared cache would not have gone through this constructor, so a cache that has
	// one stays separate.
	kmem_cache *with_ctor = kmem_cache_create("ctor", 128, 0, 0, [](void *) {});
	EXPECT_NE(kmalloc_class_table[7], with_ctor);
	// One for kmalloc itself, plus the two requests in the table that merged.
	EXPECT_EQ(3, kmalloc_class_table[7]->user_count);
	slab_merge_disabled = true;
	EXPECT_NE(kmalloc_class_table[7], kmem_cache_create("nomerge", 128, 0, 0, nullptr));
	slab_merge_disabled = false;
}

TEST_F(Slab, AlignmentRule)
{
	// The 16-byte line is halved while the object still fits: 6 bytes fit 8 but not 4, so 8
	// results, while 20 bytes keep 16. A larger requested alignment wins, and without the flag a
	// request for 2 is raised to 8.
	EXPECT_EQ(8u, slab_calculate_alignment(CACHE_HWCACHE_ALIGN, 0, 6));
	EXPECT_EQ(16u, slab_calculate_alignment(CACHE_HWCACHE_ALIGN, 0, 20));
	EXPECT_EQ(32u, slab_calculate_alignment(CACHE_HWCACHE_ALIGN, 32, 20));
	EXPECT_EQ(8u, slab_calculate_alignment(0, 2, 20));
	kmem_cache *s = kmem_cache_create("flags", 40, 0, 0x1000000 | CACHE_HWCACHE_ALIGN, nullptr);
	ASSERT_NE(nullptr, s);
	EXPECT_EQ(CACHE_HWCACHE_ALIGN, s->flags) << "unknown bits are dropped";
	EXPECT_EQ(nullptr, kmem_cache_create("empty", 0, 0, 0, nullptr));
	// The null result comes with a logged reason; -22 is -EINVAL.
	EXPECT_TRUE(mm_env::logged("kmem_cache_create(empty) failed with error -22"));
}

TEST_F(Slab, CacheObjectsComeBack)
{
	kmem_cache *s = kmem_cache_create("test_objects", 200, 0, CACHE_NO_LEAK_TRACE, nullptr);
	ASSERT_NE(nullptr, s);
	std::set<void *> seen;
	std::vector<void *> objects;
	for (int i = 0; i < 100; i++) {
		void *p = kmem_cache_alloc(s, GFP_STANDARD);
		ASSERT_NE(nullptr, p);
		EXPECT_TRUE(seen.insert(p).second) << "handed out twice";
		// Filling the whole object would damage a neighbour or the chain of free objects if two of
		// them overlapped.
		std::memset(p, i, 200);
		objects.push_back(p);
	}
	EXPECT_EQ(200u, kmem_cache_size(s));
	long slab_pages = global_page_state(NR_SLAB_UNRECLAIMABLE);
	for (void *p : objects)
		kmem_cache_free(s, p);
	// Empty slabs can stay on the partial list after the frees, so the shrink is what surely
	// brings the page count down.
	kmem_cache_shrink(s);
	EXPECT_LT(global_page_state(NR_SLAB_UNRECLAIMABLE), slab_pages);
	kmem_cache_free(nullptr, objects[0]);
	kfree(nullptr);
	kmem_cache_destroy(s);
	EXPECT_EQ("", mm_env::log());
}

// The mended fault: every live object of the cache sits in a full slab,
// where no list sees it.
TEST_F(Slab, DestroyWithObjectsInFullSlabsKeepsTheCache)
{
	kmem_cache *s = kmem_cache_create("full_slabs", 2048, 0, CACHE_NO_LEAK_TRACE, nullptr);
	ASSERT_NE(nullptr, s);
	unsigned int per_slab = shape_objects(s->slab_shape);
	std::vector<void *> objects;
	for (unsigned int i = 0; i < 2 * per_slab; i++)
		objects.push_back(kmem_cache_alloc(s, GFP_STANDARD));
	// Takes the current slab away from the CPU. A full slab is then on no list at all, so a
	// destroy that looked only at the lists would miss these objects.
	slab_flush_all(s);
	ASSERT_EQ(0u, s->node_record->partial_count) << "both slabs are full";
	kmem_cache_destroy(s);
	EXPECT_TRUE(mm_env::logged("\0013kmem_cache_destroy full_slabs: Slab cache still has objects\n")) << mm_env::log();
	EXPECT_EQ(0, s->user_count);
	ASSERT_NE(nullptr, s->node_record) << "the cache keeps its records";
	ASSERT_NE(nullptr, s->cpu_slot);
	// Still usable: the objects go back, then the destroy succeeds.
	void *more = kmem_cache_alloc(s, GFP_STANDARD);
	ASSERT_NE(nullptr, more);
	kmem_cache_free(s, more);
	for (void *p : objects)
		kmem_cache_free(s, p);
	mm_env::clear_log();
	// The failed destroy had already dropped the count to 0. Setting it back to 1 lets the next
	// destroy be the last user again.
	s->user_count = 1;
	kmem_cache_destroy(s);
	EXPECT_EQ("", mm_env::log());
	EXPECT_EQ(nullptr, s->node_record);
}

TEST_F(Slab, DestroyWithObjectsOnPartialSlabsKeepsTheCache)
{
	kmem_cache *s = kmem_cache_create("partial_slab", 256, 0, CACHE_NO_LEAK_TRACE, nullptr);
	void *p = kmem_cache_alloc(s, GFP_STANDARD);
	// One object is still out, so the cache must survive, or the free that follows would have no
	// cache to return to.
	kmem_cache_destroy(s);
	EXPECT_TRUE(mm_env::logged("kmem_cache_destroy partial_slab: Slab cache still has objects\n"));
	kmem_cache_free(s, p);
}

TEST_F(Slab, OneObjectSlabReleasedAtOnceWhenTheNodeHasEnoughPartials)
{
	// The limit is a min_partial of 5: with five empty slabs listed a sixth goes back to the page
	// allocator, with four it is kept as the fifth.
	struct {
		unsigned int others;  // empty slabs left on the partial list first
		bool released;
	} cases[] = {{5, true}, {4, false}};
	for (auto &c : cases) {
		kmem_cache *s = kmem_cache_create("one_object", 3000, 0, CACHE_NO_LEAK_TRACE, nullptr);
		ASSERT_NE(nullptr, s);
		// One object per order-0 slab.
		ASSERT_EQ(1, slub_calculate_sizes(s, 0));
		// 4096 / 3000 = 1. With one object, a single free takes a slab from full to empty without
		// a partial state between.
		ASSERT_EQ(1u, shape_objects(s->slab_shape));
		s->min_partial = 5;
		std::vector<void *> objects;
		// The bound is inclusive: one slab for each of the others, and one more for the free under
		// test.
		for (unsigned int i = 0; i <= c.others; i++)
			objects.push_back(kmem_cache_alloc(s, GFP_STANDARD));
		slab_flush_all(s);  // every slab full, on no list
		// Fewer than five slabs are listed at each of these frees, so every empty slab stays.
		for (unsigned int i = 0; i < c.others; i++)
			kmem_cache_free(s, objects[i]);
		kmem_cache_node *n = s->node_record;
		ASSERT_EQ(c.others, n->partial_count);
		void *last = objects[c.others];
		page *slab = virt_to_head_page(last);
		long before = global_page_state(NR_SLAB_UNRECLAIMABLE);
		kmem_cache_free(s, last);
		if (c.released) {
			// The slab is a single page, so its release lowers the counter by one.
			EXPECT_EQ(before - 1, global_page_state(NR_SLAB_UNRECLAIMABLE)) << c.others;
			EXPECT_EQ(c.others, n->partial_count);
		} else {
			EXPECT_EQ(before, global_page_state(NR_SLAB_UNRECLAIMABLE)) << c.others;
			EXPECT_EQ(&slab->lru, n->partial_list.prev) << "the empty slab goes to the tail";
		}
		kmem_cache_destroy(s);
	}
	EXPECT_EQ("", mm_env::log());
}

// A free's commit trusts an unchanged transaction_id to mean an unchanged
// current slab: the allocation that gives up a full current slab and then
// finds no memory for another must count that change too.
TEST_F(Slab, GivingUpTheCurrentSlabCountsEvenWhenNoNewSlabComes)
{
	kmem_cache *s = kmem_cache_create("one_object", 3000, 0, CACHE_NO_LEAK_TRACE, nullptr);
	ASSERT_NE(nullptr, s);
	ASSERT_EQ(1, slub_calculate_sizes(s, 0));
	// Makes the fallback shape equal to the normal one, so that slabs hold one object even when
	// memory gets short.
	s->min_shape = s->slab_shape;
	std::vector<void *> objects;
	slub_cpu_slot *c = s->cpu_slot;
	u32 tid = 0;
	void *object;
	// Every success leaves the current slab full. The id is read before each call, so after the
	// loop tid holds the value from just before the failing allocation. The size limit only keeps
	// the loop from running forever.
	do {
		tid = c->transaction_id;
		object = kmem_cache_alloc(s, GFP_ATOMIC | GFP_NO_WARN);
		if (object)
			objects.push_back(object);
	} while (object && objects.size() < 100000);
	ASSERT_FALSE(object) << "memory never ran out";
	// The failing call let go of the full slab and found no pages for another, so the CPU has
	// none, and the id must have moved on.
	EXPECT_EQ(nullptr, c->cpu_page);
	EXPECT_NE(tid, c->transaction_id);
	for (void *p : objects)
		kmem_cache_free(s, p);
	kmem_cache_destroy(s);
}

TEST_F(Slab, ShrinkOrdersPartialSlabsByFreeObjects)
{
	kmem_cache *s = kmem_cache_create("shrink", 64, 0, CACHE_NO_LEAK_TRACE, nullptr);
	unsigned int per_slab = shape_objects(s->slab_shape);
	ASSERT_EQ(64u, per_slab);
	// Three slabs: keep 63, 24 and 0 objects (1, 40 and 64 free).
	std::vector<void *> slabs[3];
	// The cache is new and a slab holds 64 objects, so each vector gets the objects of exactly one
	// slab.
	for (auto &v : slabs) {
		for (unsigned int i = 0; i < per_slab; i++)
			v.push_back(kmem_cache_alloc(s, GFP_STANDARD));
	}
	slab_flush_all(s);
	unsigned int keep[3] = {63, 24, 0};
	// Frees from position keep[i] to the end, which is 1, 40 and 64 objects. The slabs reach the
	// partial list in this order.
	for (int i = 0; i < 3; i++)
		for (unsigned int j = keep[i]; j < per_slab; j++)
			kmem_cache_free(s, slabs[i][j]);
	s->min_partial = 10;  // keep the empty slab on the list until the shrink
	kmem_cache_node *n = s->node_record;
	ASSERT_EQ(3u, n->partial_count);
	// The shrink releases the empty slab, which leaves two, and puts the fuller slab first, so 63
	// in use comes before 24.
	EXPECT_EQ(0, kmem_cache_shrink(s));
	ASSERT_EQ(2u, n->partial_count);
	page *first = container_of(n->partial_list.next, &page::lru);
	page *second = container_of(n->partial_list.next->next, &page::lru);
	EXPECT_EQ(63u, slab_inuse(first->slab_counters));
	EXPECT_EQ(24u, slab_inuse(second->slab_counters));
}

// The counting files follow the slabs: "partial" is the partial list's
// length, "objects_partial" the objects in use on it, "cpu_slabs" whether
// the CPU holds a slab; "objects" counts neither kind and stays 0.
TEST_F(Slab, CountingFilesFollowTheSlabs)
{
	kmem_cache *s = kmem_cache_create("counted", 256, 0, CACHE_NO_LEAK_TRACE, nullptr);
	ASSERT_NE(nullptr, s);
	s->min_partial = 5;  // empty slabs stay on the list
	// An error code is turned into its number as text, so it shows up as a failed comparison and
	// is not used as a length.
	auto show = [&](const char *name) {
		char buf[64] = {};
		quarn::ssize_t n = slab_attr_show(s, slab_attribute_find(name), buf);
		return n < 0 ? std::to_string(n) : std::string(buf, static_cast<size_t>(n));
	};
	unsigned int per_slab = shape_objects(s->slab_shape);
	ASSERT_EQ(16u, per_slab);
	EXPECT_EQ("0\n", show("partial"));
	EXPECT_EQ("0\n", show("cpu_slabs"));
	std::vector<void *> slabs[3];
	for (auto &v : slabs)
		for (unsigned int i = 0; i < per_slab; i++)
			v.push_back(kmem_cache_alloc(s, GFP_STANDARD));
	// Two full slabs on no list, the third the CPU's with an empty chain.
	EXPECT_EQ("0\n", show("partial"));
	EXPECT_EQ("0\n", show("objects_partial"));
	EXPECT_EQ("1\n", show("cpu_slabs"));
	// Slab 0 now has 15 objects in use and slab 1 has 13, together 2 * 16 - 4 = 28.
	kmem_cache_free(s, slabs[0][0]);
	for (int i = 0; i < 3; i++)
		kmem_cache_free(s, slabs[1][i]);
	EXPECT_EQ("2\n", show("partial")) << "a full slab that gives an object back becomes partial";
	EXPECT_EQ(std::to_string(2 * per_slab - 4) + "\n", show("objects_partial"));
	slab_flush_all(s);
	EXPECT_EQ("0\n", show("cpu_slabs"));
	EXPECT_EQ("2\n", show("partial")) << "the CPU's full slab goes on no list";
	// The first object freed puts the third slab on the list. Two of its objects stay in use, so
	// the sum is 28 + 2 = 30.
	for (unsigned int i = 2; i < per_slab; i++)
		kmem_cache_free(s, slabs[2][i]);
	EXPECT_EQ("3\n", show("partial"));
	EXPECT_EQ(std::to_string(2 * per_slab - 4 + 2) + "\n", show("objects_partial"));
	// Empties slab 0 completely. It adds nothing to the objects in use, which leaves 13 + 2 = 15,
	// but the list length stays 3.
	for (unsigned int i = 1; i < per_slab; i++)
		kmem_cache_free(s, slabs[0][i]);
	EXPECT_EQ("3\n", show("partial")) << "below min_partial an empty slab stays listed";
	EXPECT_EQ(std::to_string(per_slab - 3 + 2) + "\n", show("objects_partial"));
	EXPECT_EQ("0\n", show("objects"));
	for (unsigned int i = 3; i < per_slab; i++)
		kmem_cache_free(s, slabs[1][i]);
	kmem_cache_free(s, slabs[2][0]);
	kmem_cache_free(s, slabs[2][1]);
	EXPECT_EQ("0\n", show("objects_partial"));
	// All three slabs are empty but still listed because of min_partial; the shrink releases them
	// regardless of it.
	kmem_cache_shrink(s);
	EXPECT_EQ("0\n", show("partial"));
	kmem_cache_destroy(s);
	EXPECT_EQ("", mm_env::log());
}

TEST_F(Slab, DuplicationHelpers)
{
	char *copy = kstrdup("text", GFP_STANDARD);
	EXPECT_STREQ("text", copy);
	EXPECT_EQ(nullptr, kstrdup(nullptr, GFP_STANDARD));
	EXPECT_STREQ("te", kstrndup("text", 2, GFP_STANDARD));
	static const char constant[] = "in rodata";
	// Tells the environment which text counts as read-only data. Such a string is shared and not
	// copied, and kfree_const() must leave it alone.
	mm_env::rodata_text = constant;
	EXPECT_EQ(constant, kstrdup_const(constant, GFP_STANDARD));
	kfree_const(constant);
	// A heap string is not read-only data, so this makes a real copy, which kfree_const() then
	// frees.
	const char *other = kstrdup_const(copy, GFP_STANDARD);
	EXPECT_NE(copy, other);
	kfree_const(other);
	const char user_text[] = "hello";
	user_ptr<const char> src(reinterpret_cast<uintptr_t>(user_text));
	char *dup = strndup_user(src, 10);
	ASSERT_FALSE(IS_ERR(dup));
	EXPECT_STREQ("hello", dup);
	// "hello" needs 6 bytes with its end mark, so a limit of 10 works, while a limit of 3 is an
	// error and does not cut the text short. A null user pointer gives -EFAULT.
	EXPECT_EQ(-EINVAL, PTR_ERR(strndup_user(src, 3)));
	EXPECT_EQ(-EFAULT, PTR_ERR(strndup_user(user_ptr<const char>(), 3)));
}

TEST_F(Slab, SysfsStartNamesDirectoriesAndLinks)
{
	// Created before the sysfs start, so the alias has to be remembered and gets its link only
	// when the directories are made.
	kmem_cache *merged = kmem_cache_create("early_alias", 128, 0, 0, nullptr);
	ASSERT_EQ(kmalloc_class_table[7], merged);
	slab_sysfs_start();
	auto &dirs = mm_env::slab_dirs();
	auto &links = mm_env::slab_links();
	for (const char *name : {"kmem_cache", "kmem_cache_node", ":t-0000128", ":t-0000256", ":t-0000512", ":t-0001024",
				 ":t-0002048", ":t-0004096", ":t-0008192"})
		EXPECT_EQ(1u, dirs.count(name)) << name;
	// A cache that can be shared has a directory named after its properties and size; the readable
	// names are links to it.
	EXPECT_EQ(":t-0000128", links["kmalloc-128"]);
	EXPECT_EQ(":t-0008192", links["kmalloc-8192"]);
	EXPECT_EQ(":t-0000128", links["early_alias"]);
	EXPECT_EQ(0u, links.count("kmem_cache"));
	kmem_cache *reclaimable = kmem_cache_create("late", 256, 0, CACHE_RECLAIM_ACCOUNT, nullptr);
	ASSERT_NE(nullptr, reclaimable);
	// After the start a new cache gets its directory and link at once. The reclaim flag adds a
	// letter to the name, which keeps it apart from the plain 256-byte cache.
	EXPECT_EQ(reclaimable, dirs[":at-0000256"]);
	EXPECT_EQ(":at-0000256", links["late"]);
	// A second unmergeable cache of the same name cannot have its directory.
	ASSERT_NE(nullptr, kmem_cache_create("unique", 64, 0, CACHE_NO_LEAK_TRACE, nullptr));
	// The directory name is already taken, so the whole creation fails and not just the sysfs
	// part; -17 is -EEXIST.
	EXPECT_EQ(nullptr, kmem_cache_create("unique", 64, 0, CACHE_NO_LEAK_TRACE, nullptr));
	EXPECT_TRUE(mm_env::logged("kmem_cache_create(unique) failed with error -17"));
}

TEST_F(Slab, AttributeFiles)
{
	kmem_cache *s = kmalloc_class_table[7];
	auto show = [&](const char *name) {
		char buf[256] = {};
		quarn::ssize_t n = slab_attr_show(s, slab_attribute_find(name), buf);
		return n < 0 ? std::to_string(n) : std::string(buf, static_cast<size_t>(n));
	};
	// A store that works returns the number of bytes it took, so "20" gives 2; a refused one
	// returns a negative error.
	auto store = [&](const char *name, const char *text) {
		return static_cast<long>(slab_attr_store(s, slab_attribute_find(name), text, strlen(text)));
	};
	EXPECT_EQ("128\n", show("slab_size"));
	EXPECT_EQ("32\n", show("objs_per_slab"));
	EXPECT_EQ("0\n", show("objects"));
	EXPECT_EQ("0(0)\n", show("slabs_cpu_partial"));
	EXPECT_EQ("", show("ctor"));
	EXPECT_EQ("0\n", show("aliases"));
	EXPECT_EQ(1L, store("cpu_partial", "0"));
	// This file accepts 0 and refuses 1.
	EXPECT_EQ(long{-EINVAL}, store("cpu_partial", "1"));
	// Values outside 5 to 10 are accepted but moved to the nearest limit: 20 is stored as 10, and
	// 2 as 5.
	EXPECT_EQ(2L, store("min_partial", "20"));
	EXPECT_EQ("10\n", show("min_partial"));
	EXPECT_EQ(1L, store("min_partial", "2"));
	EXPECT_EQ("5\n", show("min_partial"));
	// Order 4 is above the largest order of 3. Order 1 is allowed and doubles the slab: 8192 / 128
	// = 64 objects.
	EXPECT_EQ(long{-EINVAL}, store("order", "4"));
	EXPECT_EQ(1L, store("order", "1"));
	EXPECT_EQ("64\n", show("objs_per_slab"));
	// The file is a trigger: 1 runs the shrink, and 0 is an error.
	EXPECT_EQ(long{-EINVAL}, store("shrink", "0"));
	EXPECT_EQ(1L, store("shrink", "1"));
	// A file without a store function answers -EIO, unlike a value that cannot be parsed, which
	// gives -EINVAL.
	EXPECT_EQ(long{-EIO}, store("slab_size", "1"));
	EXPECT_EQ(long{-EINVAL}, store("min_partial", "x"));
	EXPECT_EQ(1L, store("reclaim_account", "1"));
	EXPECT_EQ("1\n", show("reclaim_account"));
	EXPECT_EQ(1L, store("reclaim_account", "0"));
	// The table has 19 entries, so index 18 is the last; a new attribute changes both checks.
	EXPECT_EQ(19, SLAB_ATTRIBUTE_COUNT);
	EXPECT_STREQ("slabs_cpu_partial", slab_attributes[18].name);
}

}  // namespace
