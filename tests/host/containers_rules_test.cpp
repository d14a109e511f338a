// Container rules as their users rely on them: id allocators, radix trees,
// ordered trees and lists, bitmaps, FIFOs, flexible arrays, klists,
// lock-less lists, sorting, scatter lists and the control algorithms.
#include "kernel_errno.h"

#include "bitmap.h"
#include "dynamic_queue_limits.h"
#include "err.h"
#include "errno.h"
#include "fake_kernel.h"
#include "fakes.h"
#include "flex_array.h"
#include "flex_proportions.h"
#include "idr.h"
#include "jiffies.h"
#include "kfifo.h"
#include "klist.h"
#include "list_sort.h"
#include "llist.h"
#include "plist.h"
#include "printk.h"
#include "radix_tree.h"
#include "ratelimit.h"
#include "rbtree.h"
#include "scatterlist.h"
#include "sort.h"
#include "timerqueue.h"

using namespace quarn;

namespace {

int dummy[16];
void *ptr_of(int i) { return &dummy[i % 16]; }

}  // namespace

// ---------------------------------------------------------------- id maps

TEST(ContainersRules, IdrLayerGeometry)
{
	struct {
		const char *rule;
		int layers;
		int max_id;
	} cases[] = {
		{"one layer holds ids 0..255", 1, 255},
		{"two layers hold 16 bits", 2, 65535},
		{"three layers hold 24 bits", 3, 16777215},
		{"four layers are capped at 31 bits", 4, 2147483647},
	};
	for (const auto &c : cases)
		EXPECT_EQ(c.max_id, idr_max_id_for_layers(c.layers)) << c.rule;
}

TEST(ContainersRules, IdrId300SitsInSlot1ThenSlot44)
{
	idr_map map;
	idr_init(&map);
	ASSERT_EQ(300, idr_alloc(&map, ptr_of(3), 300, 0, GFP_KERNEL));
	ASSERT_NE(nullptr, map.top);
	EXPECT_EQ(2, map.layer_count);
	EXPECT_EQ(1, map.top->level);
	idr_layer *leaf = map.top->slots[1];
	ASSERT_NE(nullptr, leaf) << "id 300 uses slot 1 of the top";
	EXPECT_EQ(256, leaf->prefix);
	EXPECT_EQ(0, leaf->level);
	EXPECT_EQ(ptr_of(3), leaf->slots[44]);
	EXPECT_EQ(leaf, map.hint) << "the leaf of the latest allocation is the hint";
	idr_destroy(&map);
	EXPECT_EQ(0, map.layer_count);
	EXPECT_EQ(nullptr, map.top);
}

TEST(ContainersRules, IdrAllocRanges)
{
	struct {
		const char *rule;
		int start, end, expected;
	} cases[] = {
		{"end 0 means no upper limit", 1000, 0, 1000},
		{"negative end means no upper limit", 70000, -5, 70000},
		{"end - 1 below start", 10, 5, -ENOSPC},
		{"one-id range", 42, 43, 42},
		{"largest id with no limit", 2147483647, 0, 2147483647},
	};
	for (const auto &c : cases) {
		idr_map map;
		idr_init(&map);
		EXPECT_EQ(c.expected, idr_alloc(&map, ptr_of(1), c.start, c.end, GFP_KERNEL)) << c.rule;
		if (c.expected >= 0)
			EXPECT_EQ(ptr_of(1), idr_lookup(&map, c.expected)) << c.rule;
		idr_destroy(&map);
	}

	idr_map map;
	idr_init(&map);
	for (int i = 0; i < 10; i++)
		ASSERT_EQ(i, idr_alloc(&map, ptr_of(i), 0, 10, GFP_KERNEL));
	EXPECT_EQ(-ENOSPC, idr_alloc(&map, ptr_of(0), 0, 10, GFP_KERNEL)) << "ids 0..9 taken, end 10";
	EXPECT_EQ(-ENOSPC, idr_alloc(&map, ptr_of(0), 5, 10, GFP_KERNEL)) << "lowest free id beyond end - 1";
	EXPECT_EQ(10, idr_alloc(&map, ptr_of(0), 5, 11, GFP_KERNEL));
	idr_destroy(&map);
}

TEST(ContainersRules, IdrLookupReplaceRemove)
{
	idr_map map;
	idr_init(&map);
	EXPECT_EQ(nullptr, idr_find_slowpath(&map, 0)) << "empty map";
	EXPECT_EQ(-ENOENT, PTR_ERR(idr_replace(&map, ptr_of(1), 0))) << "replace on an empty map";
	ASSERT_EQ(0, idr_alloc(&map, ptr_of(1), 0, 0, GFP_KERNEL));
	ASSERT_EQ(5, idr_alloc(&map, ptr_of(2), 5, 0, GFP_KERNEL));

	struct {
		const char *rule;
		int id;
		long expected;
	} replace_cases[] = {
		{"negative id", -1, -EINVAL},
		{"free id below the tree's limit", 3, -ENOENT},
		{"id beyond the tree", 256, -ENOENT},
	};
	for (const auto &c : replace_cases) {
		void *r = idr_replace(&map, ptr_of(9), c.id);
		EXPECT_TRUE(IS_ERR(r)) << c.rule;
		EXPECT_EQ(c.expected, PTR_ERR(r)) << c.rule;
	}
	EXPECT_EQ(nullptr, idr_find_slowpath(&map, 3)) << "replace on a free id stores nothing";
	EXPECT_EQ(ptr_of(2), idr_replace(&map, ptr_of(7), 5)) << "replace returns the old pointer";
	EXPECT_EQ(ptr_of(7), idr_lookup(&map, 5));

	EXPECT_EQ(nullptr, idr_find_slowpath(&map, -1)) << "negative id";
	EXPECT_EQ(nullptr, idr_find_slowpath(&map, 256)) << "id beyond the tree";
	EXPECT_EQ(ptr_of(1), idr_find_slowpath(&map, 0));

	idr_remove(&map, -3);
	idr_remove(&map, 100000);
	EXPECT_EQ(ptr_of(1), idr_lookup(&map, 0)) << "negative and out-of-tree removes are ignored";
	EXPECT_EQ(ptr_of(7), idr_lookup(&map, 5));

	int id = 1;
	EXPECT_EQ(ptr_of(7), idr_get_next(&map, &id));
	EXPECT_EQ(5, id) << "next id at or above 1";
	id = 6;
	EXPECT_EQ(nullptr, idr_get_next(&map, &id));
	EXPECT_EQ(6, id) << "id unchanged when none follows";

	EXPECT_FALSE(idr_is_empty(&map));
	idr_remove(&map, 0);
	idr_remove(&map, 5);
	EXPECT_TRUE(idr_is_empty(&map));
	idr_destroy(&map);
}

namespace {

int stop_at_five(int id, void *, void *data)
{
	(*static_cast<int *>(data))++;
	return id == 5 ? 77 : 0;
}

}  // namespace

TEST(ContainersRules, IdrForEachStopsAtFirstNonZero)
{
	idr_map map;
	idr_init(&map);
	for (int id : {2, 5, 9})
		ASSERT_EQ(id, idr_alloc(&map, ptr_of(id), id, id + 1, GFP_KERNEL));
	int calls = 0;
	EXPECT_EQ(77, idr_for_each(&map, stop_at_five, &calls));
	EXPECT_EQ(2, calls) << "ids 2 and 5 visited, 9 not";
	idr_destroy(&map);
}

TEST(ContainersRules, IdaSimpleRanges)
{
	ida_allocator ida;
	ida_init(&ida);
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(i, ida_simple_get(&ida, 0, 0, GFP_KERNEL)) << "end 0 allows every id";
	EXPECT_EQ(10, ida_simple_get(&ida, 10, 0, GFP_KERNEL));
	EXPECT_EQ(20, ida_simple_get(&ida, 20, 21, GFP_KERNEL)) << "largest allowed id is end - 1";
	EXPECT_EQ(-ENOSPC, ida_simple_get(&ida, 20, 21, GFP_KERNEL)) << "range used up";
	EXPECT_EQ(3, ida_simple_get(&ida, 0, 0, GFP_KERNEL)) << "the failed attempt left nothing behind";

	ida_simple_remove(&ida, 500);  // never allocated: ignored
	ida_simple_remove(&ida, 1);
	EXPECT_EQ(1, ida_simple_get(&ida, 0, 0, GFP_KERNEL));
	EXPECT_EQ(4, ida_simple_get(&ida, 0, 0, GFP_KERNEL));
	ida_destroy(&ida);
	EXPECT_EQ(nullptr, ida.spare_chunk);
}

// ------------------------------------------------------------- radix tree

TEST(ContainersRules, RadixHeightLimits)
{
	const unsigned long expected[] = {0, 63, 4095, 0x3ffff, 0xffffff, 0x3fffffff, 4294967295ul};
	for (unsigned int h = 0; h <= RADIX_TREE_MAX_PATH; h++)
		EXPECT_EQ(expected[h], radix_tree_height_limits[h]) << "height " << h;
}

TEST(ContainersRules, RadixMisses)
{
	RADIX_TREE(tree, GFP_KERNEL);
	EXPECT_EQ(nullptr, radix_tree_lookup(&tree, 0)) << "empty tree";
	EXPECT_EQ(0, radix_tree_tag_get(&tree, 0, 0)) << "empty tree has no tags";
	EXPECT_EQ(0, radix_tree_insert(&tree, 5, ptr_of(5)));
	EXPECT_EQ(0, radix_tree_insert(&tree, 9, ptr_of(9)));
	EXPECT_EQ(-EEXIST, radix_tree_insert(&tree, 5, ptr_of(6))) << "occupied index";
	EXPECT_EQ(ptr_of(5), radix_tree_lookup(&tree, 5)) << "occupied index unchanged";
	EXPECT_EQ(nullptr, radix_tree_lookup_slot(&tree, 6)) << "slot of an absent index";
	EXPECT_EQ(nullptr, radix_tree_lookup(&tree, 64)) << "beyond the tree";
	EXPECT_EQ(nullptr, radix_tree_delete_item(&tree, 5, ptr_of(6))) << "item does not match";
	EXPECT_EQ(ptr_of(5), radix_tree_lookup(&tree, 5)) << "mismatched delete changes nothing";
	EXPECT_EQ(nullptr, radix_tree_tag_clear(&tree, 6, 1)) << "tag clear of an absent index";
	EXPECT_EQ(nullptr, radix_tree_tag_clear(&tree, 1000, 1)) << "tag clear beyond the tree";
	EXPECT_EQ(ptr_of(5), radix_tree_tag_set(&tree, 5, 1));
	EXPECT_EQ(0, radix_tree_tag_get(&tree, 1000, 1)) << "tag get beyond the tree";
	EXPECT_EQ(1, radix_tree_tag_get(&tree, 5, 1));
	EXPECT_EQ(0, radix_tree_tag_get(&tree, 9, 1));
	void *results[4];
	EXPECT_EQ(0u, radix_tree_gang_lookup(&tree, results, 0, 0)) << "max 0";
	EXPECT_EQ(ptr_of(5), radix_tree_delete_item(&tree, 5, ptr_of(5)));
	EXPECT_EQ(0, radix_tree_tagged(&tree, 1)) << "deleting the only tagged item clears the root tag";
	EXPECT_EQ(ptr_of(9), radix_tree_delete(&tree, 9));
	EXPECT_EQ(0u, tree.height);
	EXPECT_EQ(nullptr, tree.root_node);
	EXPECT_EQ(0u, tree.gfp_and_tags >> RADIX_TREE_ROOT_TAG_SHIFT);
}

TEST(ContainersRules, RadixRangeTagShortCuts)
{
	struct {
		const char *rule;
		bool populate_tagged;
		bool height_zero;
		unsigned long first, last, limit;
		unsigned long expected, expected_first;
	} cases[] = {
		{"first beyond last", true, false, 10, 5, 8, 0, 10},
		{"limit 0", true, false, 0, 63, 0, 0, 0},
		{"if_tag not set anywhere", false, false, 3, 40, 8, 0, 41},
		{"last clipped to the tree, if_tag unset", false, false, 3, 100000, 8, 0, 64},
		{"height-0 tree, last clipped to 0", true, true, 0, 5, 8, 1, 1},
	};
	for (const auto &c : cases) {
		RADIX_TREE(tree, GFP_KERNEL);
		ASSERT_EQ(0, radix_tree_insert(&tree, 0, ptr_of(0)));
		if (!c.height_zero)
			ASSERT_EQ(0, radix_tree_insert(&tree, 7, ptr_of(7)));
		if (c.populate_tagged)
			radix_tree_tag_set(&tree, 0, 0);
		unsigned long first = c.first;
		EXPECT_EQ(c.expected, radix_tree_range_tag_if_tagged(&tree, &first, c.last, c.limit, 0, 2)) << c.rule;
		EXPECT_EQ(c.expected_first, first) << c.rule;
		if (c.height_zero)
			EXPECT_EQ(1, radix_tree_tagged(&tree, 2)) << c.rule;
		radix_tree_delete(&tree, 0);
		radix_tree_delete(&tree, 7);
	}
}

TEST(ContainersRules, RadixMaybePreloadNeedsSleepingGfp)
{
	EXPECT_EQ(0, radix_tree_maybe_preload(0)) << "atomic gfp returns 0 at once";
	fakes::fail_allocations_after(0);
	EXPECT_EQ(0, radix_tree_maybe_preload(0)) << "no allocation tried without the may-wait flag";
	fakes::fail_allocations_after(-1);
	EXPECT_EQ(0, radix_tree_maybe_preload(GFP_KERNEL));
}

// ---------------------------------------------- rbtree, timer queue, plist

TEST(ContainersRules, RbtreeEmptyWalks)
{
	rbtree_root root = RB_ROOT;
	EXPECT_EQ(nullptr, rb_first(&root));
	EXPECT_EQ(nullptr, rb_last(&root));
	EXPECT_EQ(nullptr, rb_first_postorder(&root));
}

TEST(ContainersRules, TimerQueueOrder)
{
	timerqueue_root q;
	timerqueue_init_head(&q);
	timerqueue_entry e[4];
	const s64 expiry[] = {5, -5, 5, 100};
	for (int i = 0; i < 4; i++) {
		timerqueue_init(&e[i]);
		e[i].expires = expiry[i];
	}
	EXPECT_EQ(nullptr, timerqueue_iterate_next(nullptr));
	timerqueue_add(&q, &e[0]);
	EXPECT_EQ(&e[0], q.earliest);
	timerqueue_add(&q, &e[1]);
	EXPECT_EQ(&e[1], q.earliest) << "negative expiry compares signed";
	timerqueue_add(&q, &e[2]);
	timerqueue_add(&q, &e[3]);
	EXPECT_EQ(&e[1], q.earliest);

	const timerqueue_entry *order[] = {&e[1], &e[0], &e[2], &e[3]};
	timerqueue_entry *it = q.earliest;
	for (const auto *want : order) {
		EXPECT_EQ(want, it) << "expiry order, equal expiries in insertion order";
		it = timerqueue_iterate_next(it);
	}
	EXPECT_EQ(nullptr, it);

	timerqueue_del(&q, &e[3]);
	EXPECT_TRUE(RB_EMPTY_NODE(&e[3].node)) << "a removed entry is marked unlinked";
	EXPECT_EQ(&e[1], q.earliest) << "removing a later entry keeps earliest";
	timerqueue_del(&q, &e[1]);
	EXPECT_EQ(&e[0], q.earliest);
	timerqueue_del(&q, &e[0]);
	EXPECT_EQ(&e[2], q.earliest);
	timerqueue_del(&q, &e[2]);
	EXPECT_EQ(nullptr, q.earliest) << "the last removal leaves earliest null";
}

TEST(ContainersRules, PrioListEqualPrioritiesNewestLast)
{
	prio_list_head head;
	prio_list_head_init(&head);
	prio_list_node n[4];
	const int prios[] = {4, 4, 2, 4};
	for (int i = 0; i < 4; i++) {
		prio_list_node_init(&n[i], prios[i]);
		prio_list_add(&n[i], &head);
	}
	const prio_list_node *order[] = {&n[2], &n[0], &n[1], &n[3]};
	list_link *pos = head.node_list.next;
	for (const auto *want : order) {
		EXPECT_EQ(want, list_entry(pos, prio_list_node, node_link));
		pos = pos->next;
	}
	EXPECT_FALSE(list_empty(&n[0].prio_link)) << "first of priority 4 is in the ring";
	EXPECT_TRUE(list_empty(&n[1].prio_link));
	EXPECT_TRUE(list_empty(&n[3].prio_link));

	prio_list_del(&n[0], &head);
	EXPECT_FALSE(list_empty(&n[1].prio_link)) << "second 4 takes the first's ring place";
	EXPECT_EQ(&n[1], list_entry(n[2].prio_link.next, prio_list_node, prio_link)) << "ring 2, 4";
	EXPECT_TRUE(prio_list_node_empty(&n[0]));
	prio_list_del(&n[2], &head);
	EXPECT_EQ(&n[1], prio_list_first(&head));
	prio_list_del(&n[1], &head);
	prio_list_del(&n[3], &head);
	EXPECT_TRUE(prio_list_head_empty(&head));
}

// ---------------------------------------------------------------- bitmaps

TEST(ContainersRules, BitSearchBounds)
{
	unsigned long map[3] = {0, 0, 0};
	struct {
		const char *rule;
		unsigned long size, start, expected;
		bool zero;
	} cases[] = {
		{"size 0", 0, 0, 0, false},
		{"start equal to size", 70, 70, 70, false},
		{"start beyond size", 70, 90, 70, false},
		{"all-zero map", 70, 0, 70, false},
		{"zero search from start", 70, 33, 33, true},
		{"zero search, start equal to size", 70, 70, 70, true},
	};
	for (const auto &c : cases) {
		unsigned long r = c.zero ? find_next_zero_bit(map, c.size, c.start) : find_next_bit(map, c.size, c.start);
		EXPECT_EQ(c.expected, r) << c.rule;
	}
	map[2] = 1ul << 10;  // bit 74, beyond a size of 70
	EXPECT_EQ(70ul, find_next_bit(map, 70, 0)) << "bit beyond size is not found";
	EXPECT_EQ(70ul, find_last_bit(map, 70)) << "last search masks the last word";
	EXPECT_EQ(0ul, find_last_bit(map, 0)) << "last search of size 0";
	map[1] = 1ul << 3;
	EXPECT_EQ(35ul, find_last_bit(map, 70));
	EXPECT_EQ(35ul, find_next_bit(map, 70, 35));
	EXPECT_EQ(70ul, find_next_bit(map, 70, 36));
	unsigned long full[3] = {~0ul, ~0ul, ~0ul};
	EXPECT_EQ(70ul, find_next_zero_bit(full, 70, 0)) << "no clear bit within size";
}

TEST(ContainersRules, WholeMapLastWordMasked)
{
	unsigned long a[2] = {0x1, 0x0000ff00}, b[2] = {0x1, 0x00ff0000}, d[2];
	const unsigned int nbits = 40;  // bits 40.. of word 1 are of no account
	EXPECT_EQ(1, __bitmap_equal(a, b, nbits)) << "equal below nbits";
	EXPECT_EQ(0, __bitmap_equal(a, b, 64));
	EXPECT_EQ(1, __bitmap_subset(a, b, nbits));
	EXPECT_EQ(0, __bitmap_subset(a, b, 64));
	EXPECT_EQ(1, __bitmap_weight(a, nbits)) << "weight masks the last word";
	unsigned long c[2] = {0x2, 0x0000ff00};
	EXPECT_EQ(0, __bitmap_and(d, c, b, nbits)) << "and: no common bit below nbits";
	EXPECT_EQ(0ul, d[1]) << "and masks dst's last word";
	EXPECT_EQ(0, __bitmap_intersects(c, b, 64));
	EXPECT_EQ(1, __bitmap_intersects(a, b, nbits));
	EXPECT_EQ(1, __bitmap_andnot(d, c, b, nbits));
	EXPECT_EQ(0x2ul, d[0]);
	EXPECT_EQ(0ul, d[1]) << "andnot masks dst's last word";
}

TEST(ContainersRules, ShiftsAndRuns)
{
	unsigned long m[2] = {0x80000001ul, 0};
	__bitmap_shift_left(m, m, 1, 64);
	EXPECT_EQ(0x2ul, m[0]) << "in-place shift left";
	EXPECT_EQ(0x1ul, m[1]);
	__bitmap_shift_left(m, m, 32, 64);
	EXPECT_EQ(0ul, m[0]) << "low words cleared";
	EXPECT_EQ(0x2ul, m[1]);
	unsigned long r[2];
	__bitmap_shift_right(r, m, 33, 64);
	EXPECT_EQ(0x1ul, r[0]);
	EXPECT_EQ(0ul, r[1]) << "top words cleared";

	unsigned long s[2] = {0, 0};
	bitmap_set(s, 30, 4);
	EXPECT_EQ(0xc0000000ul, s[0]);
	EXPECT_EQ(0x3ul, s[1]) << "set crosses a word";
	bitmap_clear(s, 31, 2);
	EXPECT_EQ(0x40000000ul, s[0]);
	EXPECT_EQ(0x2ul, s[1]);

	unsigned long z[1] = {0x0f};
	EXPECT_EQ(34ul, bitmap_find_next_zero_area_off(z, 32, 0, 30, 0, 0)) << "no run: the end, above size - nr";
	EXPECT_EQ(4ul, bitmap_find_next_zero_area_off(z, 32, 0, 3, 0, 0));
	EXPECT_EQ(5ul, bitmap_find_next_zero_area_off(z, 32, 0, 2, 3, 3)) << "aligned with offset 3: ((4 + 3 + 3) & ~3) - 3";
}

TEST(ContainersRules, RegionBusyAndRelease)
{
	unsigned long m[2] = {0, 0};
	EXPECT_EQ(0, bitmap_allocate_region(m, 8, 3));
	EXPECT_EQ(0xff00ul, m[0]);
	EXPECT_EQ(-EBUSY, bitmap_allocate_region(m, 8, 2)) << "overlapping region";
	EXPECT_EQ(0, bitmap_allocate_region(m, 32, 5));
	EXPECT_EQ(~0ul, m[1]) << "order 5 fills a whole word";
	bitmap_release_region(m, 8, 3);
	EXPECT_EQ(0ul, m[0]);
	EXPECT_EQ(0, bitmap_find_free_region(m, 64, 4));
	EXPECT_EQ(16, bitmap_find_free_region(m, 40, 4)) << "next aligned region";
	EXPECT_EQ(-ENOMEM, bitmap_find_free_region(m, 40, 4)) << "32..47 would pass 40 bits";
	unsigned long w[2] = {0, 0};
	EXPECT_EQ(0, bitmap_find_free_region(w, 64, 6)) << "order 6 covers two words";
	EXPECT_EQ(~0ul, w[0]);
	EXPECT_EQ(~0ul, w[1]);
}

TEST(ContainersRules, OrdinalsAndRemaps)
{
	unsigned long map[1] = {0b101100};  // bits 2, 3, 5
	struct {
		const char *rule;
		unsigned int pos;
		int expected;
	} ordinals[] = {
		{"pos beyond nbits", 40, -1},
		{"clear bit", 4, -1},
		{"first set bit", 2, 0},
		{"third set bit", 5, 2},
	};
	for (const auto &c : ordinals)
		EXPECT_EQ(c.expected, bitmap_bit_ordinal(map, c.pos, 32)) << c.rule;
	EXPECT_EQ(5, bitmap_nth_set_bit(map, 2, 32));
	EXPECT_EQ(32, bitmap_nth_set_bit(map, 3, 32)) << "not that many set bits";

	unsigned long old_map[1] = {0b1111}, new_map[1] = {0b110000}, src[1] = {0b100101}, dst[1];
	bitmap_remap(dst, src, old_map, new_map, 32);
	// 0 -> ordinal 0 -> bit 4; 2 -> ordinal 2 mod 2 = 0 -> bit 4; 5 not in old -> 5
	EXPECT_EQ(0b110000ul, dst[0]);
	EXPECT_EQ(5, bitmap_bitremap(1, old_map, new_map, 32)) << "ordinal 1 -> second bit of new";
	EXPECT_EQ(7, bitmap_bitremap(7, old_map, new_map, 32)) << "bit not in old stays";
	unsigned long empty[1] = {0};
	EXPECT_EQ(2, bitmap_bitremap(2, old_map, empty, 32)) << "empty new keeps the bit";
	bitmap_remap(src, src, old_map, new_map, 32);
	EXPECT_EQ(0b100101ul, src[0]) << "in place does nothing";

	unsigned long orig[1] = {0b101}, relmap[1] = {0b11010000};
	bitmap_onto(dst, orig, relmap, 32);
	EXPECT_EQ(0b10010000ul, dst[0]) << "0th and 2nd set bits of relmap";

	unsigned long wide[2] = {0x1, 0x1};  // bits 0 and 32
	unsigned long folded[2] = {~0ul, ~0ul};  // dst is cleared over all 64 bits
	bitmap_fold(folded, wide, 10, 64);
	EXPECT_EQ((1ul << 0) | (1ul << 2), folded[0]) << "32 mod 10 = 2";
	EXPECT_EQ(0ul, folded[1]);
}

TEST(ContainersRules, BitCounts)
{
	struct {
		const char *rule;
		unsigned int got, expected;
	} cases[] = {
		{"hweight32 of all ones", __sw_hweight32(0xffffffffu), 32},
		{"hweight16 of all ones", __sw_hweight16(0xffff), 16},
		{"hweight16 of 0x8001", __sw_hweight16(0x8001), 2},
		{"hweight8 of 0x80", __sw_hweight8(0x80), 1},
		{"hweight8 of 0xff", __sw_hweight8(0xff), 8},
		{"hweight64 adds both words", static_cast<unsigned int>(__sw_hweight64(0xf0000000000000ffull)), 12},
	};
	for (const auto &c : cases)
		EXPECT_EQ(c.expected, c.got) << c.rule;

	alignas(4) unsigned char bytes[13] = {0xff, 1, 3, 7, 0xf, 0x1f, 0x3f, 0x7f, 0xff, 0, 0, 0, 1};
	EXPECT_EQ(8u + 1 + 2 + 3 + 4 + 5 + 6 + 7 + 8 + 1, memweight(bytes, 13)) << "aligned start";
	EXPECT_EQ(1u + 2 + 3 + 4 + 5 + 6 + 7 + 8 + 1, memweight(bytes + 1, 12)) << "unaligned start";
	EXPECT_EQ(0u, memweight(bytes, 0));
}

// ------------------------------------------------------------------ FIFOs

TEST(ContainersRules, KfifoSetUp)
{
	struct {
		const char *rule;
		unsigned int count;
		size_t elem;
		int expected;
		unsigned int mask;
	} cases[] = {
		{"5 rounds up to 8", 5, 1, 0, 7},
		{"exact power of two", 16, 4, 0, 15},
		{"count 2 is the least", 2, 8, 0, 1},
		{"count 1 refused", 1, 1, -EINVAL, 0},
		{"count 0 refused", 0, 1, -EINVAL, 0},
	};
	for (const auto &c : cases) {
		kfifo_header f;
		EXPECT_EQ(c.expected, __kfifo_alloc(&f, c.count, c.elem, GFP_KERNEL)) << c.rule;
		EXPECT_EQ(c.mask, f.mask) << c.rule;
		EXPECT_EQ(0u, f.in) << c.rule;
		EXPECT_EQ(0u, f.out) << c.rule;
		if (c.expected)
			EXPECT_EQ(nullptr, f.data) << c.rule;
		__kfifo_free(&f);
		EXPECT_EQ(nullptr, f.data) << c.rule;
		EXPECT_EQ(0u, f.mask) << c.rule;
		EXPECT_EQ(0u, f.elem_size) << c.rule;
	}

	kfifo_header f;
	fakes::fail_allocations_after(0);
	EXPECT_EQ(-ENOMEM, __kfifo_alloc(&f, 8, 1, GFP_KERNEL));
	fakes::fail_allocations_after(-1);
	EXPECT_EQ(nullptr, f.data);
	EXPECT_EQ(0u, f.mask);

	unsigned char buf[40];
	struct {
		const char *rule;
		unsigned int size;
		size_t elem;
		int expected;
	} inits[] = {
		{"16 bytes of 1-byte elements", 16, 1, 0},
		{"40 bytes of 4-byte elements: 10 elements", 40, 4, 0},
		{"10 bytes of 1-byte elements", 10, 1, 0},
		{"one element refused", 4, 4, -EINVAL},
		{"no element refused", 3, 4, -EINVAL},
	};
	for (const auto &c : inits) {
		kfifo_header g;
		EXPECT_EQ(c.expected, __kfifo_init(&g, buf, c.size, c.elem)) << c.rule;
		if (c.expected == 0) {
			unsigned int n = g.mask + 1;
			EXPECT_EQ(0u, n & (n - 1)) << c.rule << ": power of two";
			EXPECT_LE(n * c.elem, c.size) << c.rule << ": stays within the buffer";
			EXPECT_EQ(0u, g.in);
			EXPECT_EQ(0u, g.out);
		} else {
			EXPECT_EQ(0u, g.mask) << c.rule;
		}
	}
}

TEST(ContainersRules, KfifoPlainElements)
{
	kfifo_header f;
	ASSERT_EQ(0, __kfifo_alloc(&f, 4, 4, GFP_KERNEL));
	u32 in[6] = {1, 2, 3, 4, 5, 6}, out[6] = {};
	EXPECT_EQ(3u, __kfifo_in(&f, in, 3));
	EXPECT_EQ(2u, __kfifo_out_peek(&f, out, 2));
	EXPECT_EQ(0u, f.out) << "peek leaves out";
	EXPECT_EQ(2u, out[1]);
	EXPECT_EQ(2u, __kfifo_out(&f, out, 2));
	EXPECT_EQ(3u, __kfifo_in(&f, in + 3, 3)) << "clipped to free";
	EXPECT_EQ(4u, __kfifo_out(&f, out, 6)) << "clipped to used";
	const u32 want[] = {3, 4, 5, 6};
	for (int i = 0; i < 4; i++)
		EXPECT_EQ(want[i], out[i]) << "element " << i << " across the wrap";
	EXPECT_EQ(0u, __kfifo_out(&f, out, 1)) << "empty";
	__kfifo_free(&f);
}

TEST(ContainersRules, KfifoRecordRules)
{
	struct {
		const char *rule;
		unsigned int len;
		size_t recsize;
		unsigned int expected;
	} maxes[] = {
		{"short record unclipped", 10, 1, 10},
		{"1-byte header: 255", 300, 1, 255},
		{"2-byte header: 65535", 70000, 2, 65535},
		{"2-byte header fits 300", 300, 2, 300},
	};
	for (const auto &c : maxes)
		EXPECT_EQ(c.expected, __kfifo_max_r(c.len, c.recsize)) << c.rule;

	kfifo_header f;
	ASSERT_EQ(0, __kfifo_alloc(&f, 16, 1, GFP_KERNEL));
	unsigned char rec[20] = {}, out[20];
	EXPECT_EQ(0u, __kfifo_out_peek_r(&f, out, 20, 1)) << "peek of an empty FIFO";
	EXPECT_EQ(0u, __kfifo_out_r(&f, out, 20, 1)) << "read of an empty FIFO";
	EXPECT_EQ(0u, __kfifo_in_r(&f, rec, 16, 1)) << "16 + header exceeds 16 free";
	EXPECT_EQ(0u, kfifo_used(&f)) << "nothing stored";
	EXPECT_EQ(15u, __kfifo_in_r(&f, rec, 15, 1)) << "15 + header fits exactly";
	EXPECT_EQ(15u, __kfifo_len_r(&f, 1));
	EXPECT_EQ(15u, static_cast<unsigned char *>(f.data)[0]) << "header holds the length";
	__kfifo_skip_r(&f, 1);
	EXPECT_EQ(0u, kfifo_used(&f));

	scatterlist_entry sg[2];
	sg_init_table(sg, 2);
	EXPECT_EQ(0u, __kfifo_dma_out_prepare_r(&f, sg, 2, 4, 1)) << "nothing queued to describe";
	EXPECT_EQ(0u, __kfifo_dma_in_prepare_r(&f, sg, 2, 16, 1)) << "no room for 16 + header";
	unsigned int used = __kfifo_dma_in_prepare_r(&f, sg, 2, 5, 1);
	EXPECT_GE(used, 1u);
	__kfifo_dma_in_finish_r(&f, 5, 1);
	EXPECT_EQ(6u, kfifo_used(&f));
	EXPECT_EQ(5u, __kfifo_len_r(&f, 1));
	__kfifo_dma_out_finish_r(&f, 1);
	EXPECT_EQ(0u, kfifo_used(&f));

	unsigned int copied = 99;
	EXPECT_EQ(0, __kfifo_to_user_r(&f, user_ptr<void>(reinterpret_cast<uintptr_t>(out)), 20, &copied, 1));
	EXPECT_EQ(0u, copied) << "to_user of an empty record FIFO";
	copied = 99;
	EXPECT_EQ(0, __kfifo_from_user_r(&f, user_ptr<const void>(reinterpret_cast<uintptr_t>(rec)), 16, &copied, 1));
	EXPECT_EQ(0u, copied) << "from_user without room";
	EXPECT_EQ(0u, kfifo_used(&f));
	__kfifo_free(&f);
}

TEST(ContainersRules, KfifoRecordUserFaultLeavesIndices)
{
	kfifo_header f;
	ASSERT_EQ(0, __kfifo_alloc(&f, 64, 1, GFP_KERNEL));
	static unsigned char user[32];
	unsigned int copied = 99;
	fakes::set_user_fault_range(reinterpret_cast<uintptr_t>(user), reinterpret_cast<uintptr_t>(user) + 32);
	EXPECT_EQ(-EFAULT, __kfifo_from_user_r(&f, user_ptr<const void>(reinterpret_cast<uintptr_t>(user)), 8, &copied, 2));
	EXPECT_EQ(0u, copied);
	EXPECT_EQ(0u, f.in) << "a faulting record write leaves in";
	fakes::clear_user_fault_range();
	EXPECT_EQ(0, __kfifo_from_user_r(&f, user_ptr<const void>(reinterpret_cast<uintptr_t>(user)), 8, &copied, 2));
	EXPECT_EQ(8u, copied);
	EXPECT_EQ(10u, f.in);
	fakes::set_user_fault_range(reinterpret_cast<uintptr_t>(user), reinterpret_cast<uintptr_t>(user) + 32);
	EXPECT_EQ(-EFAULT, __kfifo_to_user_r(&f, user_ptr<void>(reinterpret_cast<uintptr_t>(user)), 8, &copied, 2));
	EXPECT_EQ(0u, copied);
	EXPECT_EQ(0u, f.out) << "a faulting record read leaves out";
	fakes::clear_user_fault_range();
	EXPECT_EQ(0, __kfifo_to_user_r(&f, user_ptr<void>(reinterpret_cast<uintptr_t>(user)), 4, &copied, 2));
	EXPECT_EQ(4u, copied) << "clipped to the buffer";
	EXPECT_EQ(10u, f.out) << "the whole record consumed";
	__kfifo_free(&f);
}

// -------------------------------------------------------- flexible arrays

TEST(ContainersRules, FlexArrayErrors)
{
	flex_array_base *fa = flex_array_alloc(16, 1000, GFP_KERNEL);  // 256 per part, needs parts
	ASSERT_NE(nullptr, fa);
	int v = 5;
	EXPECT_EQ(-ENOSPC, flex_array_put(fa, 1000, &v, GFP_KERNEL)) << "put at total";
	EXPECT_EQ(-ENOSPC, flex_array_clear(fa, 1000)) << "clear at total";
	EXPECT_EQ(-EINVAL, flex_array_clear(fa, 3)) << "clear in a missing part";
	EXPECT_EQ(nullptr, flex_array_get(fa, 1000)) << "get at total";
	EXPECT_EQ(nullptr, flex_array_get_ptr(fa, 3)) << "get_ptr of a missing part";

	struct {
		const char *rule;
		unsigned int start, count;
		int expected;
	} prealloc[] = {
		{"start and count 0", 0, 0, 0},
		{"start at total", 1000, 1, -ENOSPC},
		{"count 0", 5, 0, 0},
		{"last element beyond total", 990, 11, -ENOSPC},
		{"up to the last element", 990, 10, 0},
	};
	for (const auto &c : prealloc)
		EXPECT_EQ(c.expected, flex_array_prealloc(fa, c.start, c.count, GFP_KERNEL)) << c.rule;
	ASSERT_NE(nullptr, flex_array_get(fa, 999)) << "prealloc made the last part";
	EXPECT_EQ(FLEX_ARRAY_FREE, *static_cast<unsigned char *>(flex_array_get(fa, 999)));
	EXPECT_EQ(1, flex_array_shrink(fa)) << "the untouched preallocated part is free";

	fakes::fail_allocations_after(0);
	EXPECT_EQ(-ENOMEM, flex_array_put(fa, 0, &v, GFP_KERNEL));
	fakes::fail_allocations_after(-1);

	void *p[4] = {&v, nullptr, nullptr, nullptr};  // one 16-byte element
	EXPECT_EQ(0, flex_array_put(fa, 300, p, GFP_KERNEL));
	EXPECT_EQ(&v, flex_array_get_ptr(fa, 300)) << "get_ptr reads the stored pointer";
	flex_array_free(fa);

	flex_array_base *base = flex_array_alloc(8, 10, GFP_KERNEL);
	ASSERT_NE(nullptr, base);
	EXPECT_EQ(FLEX_ARRAY_FREE, base->elements_in_base[0]) << "base elements poisoned";
	EXPECT_EQ(FLEX_ARRAY_FREE, base->elements_in_base[4075]);
	EXPECT_EQ(0, flex_array_shrink(base)) << "elements in the base";
	EXPECT_EQ(0, flex_array_prealloc(base, 0, 10, GFP_KERNEL));
	flex_array_free(base);

	flex_array_base *zeroed = flex_array_alloc(8, 10, GFP_KERNEL | __GFP_ZERO);
	ASSERT_NE(nullptr, zeroed);
	EXPECT_EQ(0, zeroed->elements_in_base[0]) << "zeroed gfp leaves the base zero";
	flex_array_free(zeroed);

	EXPECT_EQ(nullptr, flex_array_alloc(5000, 1, GFP_KERNEL)) << "element above a page allows none";
}

// ----------------------------------------------------------------- klists

namespace {

int gets_seen, puts_done;
void rules_get(klist_entry *) { gets_seen++; }
void rules_put(klist_entry *) { puts_done++; }

}  // namespace

TEST(ContainersRules, KlistPositionsAndHooks)
{
	klist_head list;
	klist_init(&list, rules_get, rules_put);
	gets_seen = puts_done = 0;
	klist_entry a, b, c, d;
	klist_add_tail(&b, &list);
	klist_add_head(&a, &list);
	klist_add_behind(&d, &b);
	klist_add_before(&c, &d);
	EXPECT_EQ(4, gets_seen) << "get hook on every add";
	EXPECT_TRUE(klist_node_attached(&c));

	klist_iterator it;
	klist_iter_init(&list, &it);
	const klist_entry *order[] = {&a, &b, &c, &d};
	for (const auto *want : order)
		EXPECT_EQ(want, klist_next(&it));
	EXPECT_EQ(nullptr, klist_next(&it)) << "end of the list";
	klist_iter_exit(&it);

	klist_del(&b);
	EXPECT_FALSE(klist_node_attached(&b)) << "no iterator held it";
	EXPECT_EQ(1, puts_done);
	klist_iter_init_node(&list, &it, &c);
	EXPECT_EQ(&d, klist_next(&it)) << "iteration from a node starts after it";
	klist_iter_exit(&it);
	klist_remove(&a);
	EXPECT_FALSE(klist_node_attached(&a));
	klist_del(&c);
	klist_del(&d);
	EXPECT_EQ(4, puts_done);
}

// ---------------------------------------------- lock-less lists and sorts

TEST(ContainersRules, LlistBatchAndReverse)
{
	llist_anchor anchor;
	init_llist_head(&anchor);
	EXPECT_EQ(nullptr, llist_del_first(&anchor)) << "empty";
	llist_entry e[3];
	e[0].next = &e[1];
	e[1].next = nullptr;
	EXPECT_TRUE(llist_add_batch(&e[0], &e[1], &anchor)) << "was empty";
	EXPECT_FALSE(llist_add(&e[2], &anchor)) << "was not empty";
	EXPECT_EQ(&e[2], anchor.first);
	EXPECT_EQ(&e[0], e[2].next) << "batch linked behind the new head";
	llist_entry *rev = llist_reverse_order(anchor.first);
	EXPECT_EQ(&e[1], rev);
	EXPECT_EQ(&e[0], rev->next);
	EXPECT_EQ(&e[2], rev->next->next);
	EXPECT_EQ(nullptr, rev->next->next->next);
	EXPECT_EQ(nullptr, llist_reverse_order(nullptr));
}

namespace {

int cmp_byte(const void *a, const void *b)
{
	return static_cast<const unsigned char *>(a)[0] - static_cast<const unsigned char *>(b)[0];
}
int cmp_int(const void *a, const void *b)
{
	int x = *static_cast<const int *>(a), y = *static_cast<const int *>(b);
	return x < y ? -1 : x > y;
}

}  // namespace

TEST(ContainersRules, SortAndSearchEdges)
{
	unsigned char triples[5][3] = {{9, 1, 1}, {3, 2, 2}, {7, 3, 3}, {1, 4, 4}, {5, 5, 5}};
	quarn::sort(triples, 5, 3, cmp_byte, nullptr);
	const unsigned char want[5][3] = {{1, 4, 4}, {3, 2, 2}, {5, 5, 5}, {7, 3, 3}, {9, 1, 1}};
	for (int i = 0; i < 5; i++)
		EXPECT_EQ(0, memcmp(want[i], triples[i], 3)) << "3-byte elements swap bytewise, row " << i;

	int one[1] = {4};
	quarn::sort(one, 1, 4, cmp_int, nullptr);
	quarn::sort(one, 0, 4, cmp_int, nullptr);
	EXPECT_EQ(4, one[0]);

	int sorted[] = {1, 3, 5, 7, 9, 11};
	struct {
		const char *rule;
		int key;
		int index;  // -1: not found
		size_t count;
	} cases[] = {
		{"empty array", 1, -1, 0}, {"first", 1, 0, 6},     {"last", 11, 5, 6},
		{"middle", 7, 3, 6},       {"absent", 4, -1, 6},   {"below all", 0, -1, 6},
		{"above all", 12, -1, 6},  {"single element", 1, 0, 1},
	};
	for (const auto &c : cases) {
		void *r = quarn::bsearch(&c.key, sorted, c.count, sizeof(int), cmp_int);
		EXPECT_EQ(c.index < 0 ? nullptr : &sorted[c.index], r) << c.rule;
	}
}

// ----------------------------------------------------------- scatter lists

TEST(ContainersRules, ScatterEntriesAndCopies)
{
	scatterlist_entry one;
	alignas(4096) static unsigned char page_buf[8192];
	sg_init_one(&one, page_buf + 100, 50);
	EXPECT_EQ(100u, one.offset);
	EXPECT_EQ(50u, one.length);
	EXPECT_TRUE(sg_is_last(&one));
	EXPECT_FALSE(sg_is_chain(&one));
	EXPECT_EQ(nullptr, sg_next(&one));
	EXPECT_EQ(1, sg_nents(&one));

	scatterlist_entry sg[3];
	sg_init_table(sg, 3);
	EXPECT_TRUE(sg_is_last(&sg[2]));
	EXPECT_FALSE(sg_is_last(&sg[1]));
	EXPECT_EQ(&sg[1], sg_next(&sg[0]));
	EXPECT_EQ(&sg[2], sg_last(sg, 3));
	EXPECT_EQ(3, sg_nents(sg));
	sg_set_buf(&sg[0], page_buf + 10, 20);
	sg_set_buf(&sg[1], page_buf + 4000, 200);  // spans two pages
	sg_set_buf(&sg[2], page_buf + 5000, 30);
	EXPECT_TRUE(sg_is_last(&sg[2])) << "setting a page keeps the end mark";

	unsigned char src[250], dst[300];
	for (int i = 0; i < 250; i++)
		src[i] = static_cast<unsigned char>(i + 1);
	struct {
		const char *rule;
		size_t length, skip, expected;
	} cases[] = {
		{"buffer larger than the list", 300, 0, 250},
		{"skip beyond the list", 300, 251, 0},
		{"skip to the end exactly", 300, 250, 0},
		{"skip into the second entry", 300, 25, 225},
		{"short buffer", 7, 0, 7},
	};
	EXPECT_EQ(250u, sg_copy_from_buffer(sg, 3, src, 250));
	EXPECT_EQ(0, memcmp(page_buf + 4000, src + 20, 200)) << "piece across the page boundary";
	for (const auto &c : cases) {
		memset(dst, 0, sizeof(dst));
		EXPECT_EQ(c.expected, sg_pcopy_to_buffer(sg, 3, dst, c.length, c.skip)) << c.rule;
		if (c.expected)
			EXPECT_EQ(0, memcmp(dst, src + c.skip, c.expected)) << c.rule;
	}
	EXPECT_EQ(5u, sg_pcopy_from_buffer(sg, 3, src, 10, 245)) << "only 5 bytes left after the skip";
}

// ------------------------------------------------ ratelimit, dql, fprop

TEST(ContainersRules, RatelimitWindowReopensOnFollowingCall)
{
	jiffies = 5000;
	fakes::clear_kernel_log();
	DEFINE_RATELIMIT_STATE(rs, 100, 2);
	EXPECT_EQ(1, ___ratelimit(&rs, "w"));
	EXPECT_EQ(5000ul, rs.begin) << "first call opens the window";
	EXPECT_EQ(1, ___ratelimit(&rs, "w"));
	EXPECT_EQ(0, ___ratelimit(&rs, "w"));
	jiffies = 5100;
	EXPECT_EQ(0, ___ratelimit(&rs, "w")) << "begin + interval is not yet before now";
	EXPECT_EQ(2, rs.missed);
	jiffies = 5101;
	EXPECT_EQ(1, ___ratelimit(&rs, "w"));
	EXPECT_EQ(std::string(KERN_WARNING "w: 2 callbacks suppressed\n"), fakes::kernel_log()) << "at warning level";
	EXPECT_EQ(0ul, rs.begin) << "window closed; the next call opens one";
	EXPECT_EQ(1, rs.printed);
	EXPECT_EQ(0, rs.missed);
	jiffies = 5150;
	EXPECT_EQ(1, ___ratelimit(&rs, "w"));
	EXPECT_EQ(5150ul, rs.begin);

	fakes::clear_kernel_log();
	DEFINE_RATELIMIT_STATE(quiet, 100, 5);
	EXPECT_EQ(1, ___ratelimit(&quiet, "q"));
	jiffies = 5300;
	EXPECT_EQ(1, ___ratelimit(&quiet, "q"));
	EXPECT_EQ(std::string(), fakes::kernel_log()) << "no message without misses";
}

TEST(ContainersRules, DqlInitAndReset)
{
	jiffies = 777;
	dynamic_queue_limit dql;
	memset(&dql, 0xa5, sizeof(dql));
	EXPECT_EQ(0, dql_init(&dql, 250));
	EXPECT_EQ(0x70000000u, dql.maximum_limit);
	EXPECT_EQ(0u, dql.minimum_limit);
	EXPECT_EQ(250u, dql.slack_hold_time);
	EXPECT_EQ(0u, dql.limit);
	EXPECT_EQ(0u, dql.queued_total);
	EXPECT_EQ(0u, dql.completed_total);
	EXPECT_EQ(0u, dql.last_queued_count);
	EXPECT_EQ(0u, dql.previous_over_limit);
	EXPECT_EQ(0u, dql.previous_queued_total);
	EXPECT_EQ(0u, dql.previous_last_queued_count);
	EXPECT_EQ(~0u, dql.lowest_slack);
	EXPECT_EQ(777ul, dql.slack_start);

	dql.adjusted_limit = 1234;
	dql_reset(&dql);
	EXPECT_EQ(1234u, dql.adjusted_limit) << "reset leaves the adjusted limit";

	dql.minimum_limit = 100;
	dql_add_queued(&dql, 10);
	dql_completed(&dql, 10);
	EXPECT_EQ(100u, dql.limit) << "starved: 0 + 10, then raised to the minimum";
	EXPECT_EQ(dql.limit + dql.completed_total, dql.adjusted_limit);
	EXPECT_EQ(static_cast<int>(dql.limit), dql_room(&dql));
}

TEST(ContainersRules, FpropRules)
{
	fprop_global_state g;
	EXPECT_EQ(0, fprop_global_setup(&g));
	EXPECT_EQ(1, g.events);
	EXPECT_EQ(0u, g.period);
	EXPECT_FALSE(fprop_start_new_period(&g, 1)) << "events 1";
	EXPECT_EQ(0u, g.period);

	struct {
		const char *rule;
		s64 events;
		int periods;
		s64 expected;
	} periods[] = {
		{"1000 halved", 1000, 1, 500},
		{"1001 halved keeps the odd one rounded", 1001, 1, 500},
		{"three periods", 1000, 3, 125},
		{"63 periods", s64(1) << 62, 63, 0},
		{"64 periods zero", 1000, 64, 0},
	};
	for (const auto &c : periods) {
		fprop_global_setup(&g);
		g.events = c.events;
		EXPECT_TRUE(fprop_start_new_period(&g, c.periods)) << c.rule;
		EXPECT_EQ(c.expected, g.events) << c.rule;
		EXPECT_EQ(static_cast<unsigned int>(c.periods), g.period) << c.rule;
	}

	fprop_global_setup(&g);
	fprop_local_state l;
	fprop_local_init(&l);
	unsigned long num = 9, den = 9;
	fprop_local_fraction(&g, &l, &num, &den);
	EXPECT_EQ(0ul, num);
	EXPECT_EQ(1ul, den) << "empty local: 0/1";

	struct {
		const char *rule;
		unsigned int behind;
		s64 expected;
	} catchups[] = {
		{"one period behind halves", 1, 64},
		{"31 behind shifts", 31, 0},
		{"40 behind resets", 40, 0},
		{"up to date unchanged", 0, 128},
	};
	for (const auto &c : catchups) {
		g.period = 100;
		l.period = 100 - c.behind;
		l.events = 128;
		fprop_local_catch_up(&g, &l);
		EXPECT_EQ(c.expected, l.events) << c.rule;
		EXPECT_EQ(100u, l.period) << c.rule;
	}

	fprop_global_setup(&g);
	fprop_local_init(&l);
	g.events = 6;
	l.events = 5;
	fprop_local_inc_capped(&g, &l, 512);
	EXPECT_EQ(5, l.events) << "5/6 is above half: not counted";
	EXPECT_EQ(6, g.events);
	l.events = 3;
	fprop_local_inc_capped(&g, &l, 512);
	EXPECT_EQ(4, l.events) << "3/6 is at half: counted";
	EXPECT_EQ(7, g.events);
	fprop_local_inc_capped(&g, &l, 1024);
	EXPECT_EQ(5, l.events) << "uncapped";
	EXPECT_EQ(8, g.events);
}

// ------------------------------------------------------- further probes

TEST(ContainersRules, HexParseBoundaries)
{
	struct {
		const char *rule;
		const char *text;
		unsigned int buflen;
		int nbits;
		int expected;
		unsigned long word0, word1;
	} cases[] = {
		{"leading zeros are not significant digits", "000000000f", 10, 32, 0, 0xf, 0},
		{"two chunks fill 33 bits", "1,00000000", 10, 33, 0, 0, 1},
		{"two chunks overflow 32 bits", "1,00000000", 10, 32, -EOVERFLOW, 0, 0},
		{"blank before a comma after a digit", "1 ,2", 4, 64, -EINVAL, 0, 0},
		{"blank after a comma after a digit", "1, 2", 4, 64, -EINVAL, 0, 0},
		{"NUL ends the text within buflen", "5\0zz", 4, 32, 0, 5, 0},
		{"buflen ends the text", "12", 1, 32, 0, 1, 0},
		{"eight digits fit one chunk", "ffffffff", 8, 32, 0, 0xffffffff, 0},
		{"trailing comma with nothing after it ends the text", "5,", 2, 64, 0, 5, 0},
	};
	for (const auto &c : cases) {
		unsigned long map[2] = {0xdead, 0xbeef};
		EXPECT_EQ(c.expected, __bitmap_parse(c.text, c.buflen, 0, map, c.nbits)) << c.rule;
		if (c.expected == 0) {
			EXPECT_EQ(c.word0, map[0]) << c.rule;
			if (c.nbits > 32)
				EXPECT_EQ(c.word1, map[1]) << c.rule;
		}
	}
}

TEST(ContainersRules, ListParseBoundaries)
{
	struct {
		const char *rule;
		const char *text;
		int expected;
		unsigned long word0;
	} cases[] = {
		{"empty item sets nothing", "1-3,,5", 0, 0b101110},
		{"lone comma", ",", 0, 0},
		{"one-bit range", "4-4", 0, 0x10},
		{"last bit of the map", "31", 0, 0x80000000ul},
		{"range reaching past the map", "30-32", -ERANGE, 0},
		{"leading blank", " 2", 0, 0x4},
		{"blank inside a range", "1 -3", -EINVAL, 0},
	};
	for (const auto &c : cases) {
		unsigned long map[1] = {0xffff};
		EXPECT_EQ(c.expected, bitmap_parselist(c.text, map, 32)) << c.rule;
		if (c.expected == 0)
			EXPECT_EQ(c.word0, map[0]) << c.rule;
	}
}

TEST(ContainersRules, PagebufRoomFromOffset)
{
	char *page_buf = static_cast<char *>(aligned_alloc(4096, 4096));
	unsigned long map[1] = {0xf};
	memset(page_buf, 'x', 4096);
	// At offset 4092 the room is 2: the formatted text is cut to fit.
	int n = bitmap_print_to_pagebuf(true, page_buf + 4092, map, 4);
	EXPECT_GE(n, 1);
	EXPECT_LE(n, 2);
	EXPECT_EQ('\n', page_buf[4092 + n - 1]);
	EXPECT_EQ('\0', page_buf[4092 + n]);
	memset(page_buf, 'x', 4096);
	EXPECT_EQ(0, bitmap_print_to_pagebuf(true, page_buf + 4095, map, 4)) << "room below 2";
	EXPECT_EQ('x', page_buf[4095]) << "nothing written";
	free(page_buf);
}

TEST(ContainersRules, IdaNeedsPreparedMemory)
{
	ida_allocator ida;
	ida_init(&ida);
	int id = -1;
	EXPECT_EQ(-EAGAIN, ida_get_new_above(&ida, 0, &id)) << "nothing prepared";
	EXPECT_EQ(1, ida_pre_get(&ida, GFP_KERNEL));
	EXPECT_EQ(8, ida.idr.spare_count);
	EXPECT_NE(nullptr, ida.spare_chunk);
	ASSERT_EQ(0, ida_get_new_above(&ida, 5, &id));
	EXPECT_EQ(5, id);
	EXPECT_EQ(nullptr, ida.spare_chunk) << "the chunk went into the map";
	EXPECT_EQ(6, ida.idr.spare_count) << "one layer for the leaf, one handed back";
	ASSERT_EQ(0, ida_get_new_above(&ida, 5, &id));
	EXPECT_EQ(6, id);
	EXPECT_EQ(5, ida.idr.spare_count) << "trimmed by one layer per success";
	EXPECT_EQ(-EAGAIN, ida_get_new_above(&ida, 992, &id)) << "a new chunk needs a spare chunk";
	ida_remove(&ida, 5);
	ida_remove(&ida, 6);
	EXPECT_NE(nullptr, ida.spare_chunk) << "an emptied chunk is kept as the spare";
	fakes::fail_allocations_after(0);
	ida_allocator other;
	ida_init(&other);
	EXPECT_EQ(0, ida_pre_get(&other, GFP_KERNEL)) << "allocation failure";
	fakes::fail_allocations_after(-1);
	ida_destroy(&other);
	ida_destroy(&ida);
	EXPECT_EQ(nullptr, ida.spare_chunk);
}

TEST(ContainersRules, KfifoElementUserCopiesAndDma)
{
	kfifo_header f;
	ASSERT_EQ(0, __kfifo_alloc(&f, 8, 4, GFP_KERNEL));
	u32 src[4] = {1, 2, 3, 4};
	unsigned int copied = 0;
	EXPECT_EQ(0, __kfifo_from_user(&f, user_ptr<const void>(reinterpret_cast<uintptr_t>(src)), 10, &copied));
	EXPECT_EQ(8u, copied) << "10 bytes hold 2 whole elements";
	EXPECT_EQ(2u, kfifo_used(&f));

	f.in = f.out = 6;
	scatterlist_entry sg[3];
	sg_init_table(sg, 3);
	EXPECT_EQ(2u, __kfifo_dma_in_prepare(&f, sg, 3, 4)) << "the free stretch wraps: two pieces";
	EXPECT_EQ(8u, sg[0].length);
	EXPECT_EQ(8u, sg[1].length);
	sg_init_table(sg, 3);
	EXPECT_EQ(0u, __kfifo_dma_out_prepare(&f, sg, 3, 4)) << "nothing used";
	f.in += 3;
	sg_init_table(sg, 3);
	EXPECT_EQ(2u, __kfifo_dma_out_prepare(&f, sg, 3, 8)) << "clipped to 3 used, wrapping";
	EXPECT_EQ(12u, sg[0].length + sg[1].length);
	sg_init_table(sg, 1);
	EXPECT_EQ(1u, __kfifo_dma_out_prepare(&f, sg, 1, 3)) << "only one entry to fill";
	__kfifo_free(&f);
}

TEST(ContainersRules, ScatterChainsAndOwnChunk)
{
	scatterlist_entry a[3], b[2];
	sg_init_table(a, 3);
	sg_init_table(b, 2);
	a[2].page_link = reinterpret_cast<unsigned long>(b) | SG_CHAIN_BIT;
	EXPECT_EQ(&b[0], sg_next(&a[1])) << "a chain link leads to the next array";
	EXPECT_EQ(4, sg_nents(a)) << "the chain entry is not counted";

	scatter_table t;
	scatterlist_entry own[4];
	EXPECT_EQ(0, __sg_alloc_table(&t, 4, 4, own, GFP_KERNEL, nullptr));
	EXPECT_EQ(own, t.sgl) << "the given first chunk is used";
	EXPECT_EQ(4u, t.nents);
	EXPECT_EQ(4u, t.orig_nents);
	EXPECT_TRUE(sg_is_last(&own[3]));
	EXPECT_EQ(-EINVAL, __sg_alloc_table(&t, 5, 4, own, GFP_KERNEL, nullptr)) << "n above max";
	EXPECT_EQ(nullptr, t.sgl);

	fakes::fail_allocations_after(0);
	EXPECT_EQ(-ENOMEM, sg_alloc_table(&t, 10, GFP_KERNEL));
	fakes::fail_allocations_after(-1);
	EXPECT_EQ(nullptr, t.sgl);
}

TEST(ContainersRules, BuildingBlocksAreCallable)
{
	kfifo_header f;
	ASSERT_EQ(0, __kfifo_alloc(&f, 8, 1, GFP_KERNEL));
	f.in = f.out = 7;
	kfifo_poke_record_len(&f, 0x0102, 2);
	EXPECT_EQ(0x02, static_cast<unsigned char *>(f.data)[7]) << "low byte at the last storage byte";
	EXPECT_EQ(0x01, static_cast<unsigned char *>(f.data)[0]) << "high byte wraps to offset 0";
	EXPECT_EQ(0x0102u, kfifo_peek_record_len(&f, 2));
	const unsigned char in[3] = {7, 8, 9};
	unsigned char out[3] = {};
	kfifo_copy_in_at(&f, in, 3, 14);  // offset 6: two bytes at the end, one at the start
	kfifo_copy_out_at(&f, out, 3, 6);
	EXPECT_EQ(0, memcmp(in, out, 3));
	EXPECT_EQ(9, static_cast<unsigned char *>(f.data)[0]);
	__kfifo_free(&f);

	flex_array_base *fa = flex_array_alloc(4, 5000, GFP_KERNEL);
	ASSERT_NE(nullptr, fa);
	EXPECT_EQ(0u, flex_array_part_of(fa, 1023));
	EXPECT_EQ(1u, flex_array_part_of(fa, 1024)) << "1024 four-byte elements per part";
	EXPECT_EQ(4u, flex_array_part_of(fa, 4999));
	flex_array_free(fa);

	EXPECT_EQ(1, idr_slot_present(3, nullptr, nullptr));
	unsigned long map[2] = {0, 0x10};
	EXPECT_EQ(36ul, find_bit_from(map, 64, 0, 0));
	EXPECT_EQ(0ul, find_bit_from(map, 64, 0, ~0ul)) << "inverted: the first clear bit";
	EXPECT_EQ(64ul, find_bit_from(map, 64, 64, 0));
}

namespace {

struct keyed {
	int key;
	int seq;
	list_link link;
};
int by_key(void *, list_link *a, list_link *b)
{
	return container_of(a, &keyed::link)->key - container_of(b, &keyed::link)->key;
}

}  // namespace

TEST(ContainersRules, ListSortMergeTakesTheEarlierRunOnTies)
{
	keyed a[2] = {{1, 0, {}}, {2, 1, {}}}, b[2] = {{1, 2, {}}, {3, 3, {}}};
	a[0].link.next = &a[1].link;
	a[1].link.next = nullptr;
	b[0].link.next = &b[1].link;
	b[1].link.next = nullptr;
	list_link *m = list_sort_merge(nullptr, by_key, &a[0].link, &b[0].link);
	const int seq[] = {0, 2, 1, 3};
	for (int s : seq) {
		ASSERT_NE(nullptr, m);
		EXPECT_EQ(s, container_of(m, &keyed::link)->seq);
		m = m->next;
	}
	EXPECT_EQ(nullptr, m);
}

TEST(ContainersRules, ScatterCursorEnds)
{
	alignas(4096) static unsigned char buf[8192];
	scatterlist_entry sg[2];
	sg_init_table(sg, 2);
	sg_set_buf(&sg[0], buf + 4000, 200);
	sg_set_buf(&sg[1], buf + 6000, 10);
	scatter_map_cursor c;
	sg_miter_start(&c, sg, 2, SG_MITER_FROM_SG);
	EXPECT_FALSE(sg_miter_skip(&c, 211)) << "the list ends before the skip";
	sg_miter_stop(&c);
	sg_miter_start(&c, sg, 2, SG_MITER_FROM_SG | SG_MITER_ATOMIC);
	EXPECT_TRUE(sg_miter_skip(&c, 100));
	ASSERT_TRUE(sg_miter_next(&c));
	EXPECT_EQ(100u, c.length) << "the rest of the second page of entry 0";
	EXPECT_EQ(buf + 4100, c.addr);
	EXPECT_EQ(1, fake_kernel::pagefault_depth()) << "atomic mapping disables page faults";
	ASSERT_TRUE(sg_miter_next(&c));
	EXPECT_EQ(10u, c.length);
	EXPECT_FALSE(sg_miter_next(&c));
	sg_miter_stop(&c);
	EXPECT_EQ(0, fake_kernel::pagefault_depth());

	scatter_page_cursor pc;
	__sg_page_iter_start(&pc, sg, 2, 0);
	int pages = 0;
	while (__sg_page_iter_next(&pc))
		pages++;
	EXPECT_EQ(3, pages) << "entry 0 covers two pages, entry 1 one";
}

TEST(ContainersRules, RadixContiguousChunkStopsAtHole)
{
	RADIX_TREE(tree, GFP_KERNEL);
	for (unsigned long i : {3ul, 4ul, 6ul})
		ASSERT_EQ(0, radix_tree_insert(&tree, i, ptr_of(i)));
	radix_tree_cursor cur;
	radix_tree_iter_init(&cur, 0);
	EXPECT_EQ(nullptr, radix_tree_next_chunk(&tree, &cur, RADIX_TREE_ITER_CONTIG)) << "hole at index 0";
	radix_tree_iter_init(&cur, 3);
	void **slot = radix_tree_next_chunk(&tree, &cur, RADIX_TREE_ITER_CONTIG);
	ASSERT_NE(nullptr, slot);
	EXPECT_EQ(3ul, cur.index);
	EXPECT_EQ(64ul, cur.next_index);

	void **slots[4];
	unsigned long idx[4];
	EXPECT_EQ(2u, radix_tree_gang_lookup_slot(&tree, slots, idx, 4, 4));
	EXPECT_EQ(4ul, idx[0]);
	EXPECT_EQ(6ul, idx[1]);
	EXPECT_EQ(ptr_of(6), *slots[1]);
	for (unsigned long i : {3ul, 4ul, 6ul})
		radix_tree_delete(&tree, i);
}

TEST(ContainersRules, MoreAllocatorDetails)
{
	idr_map map;
	idr_init(&map);
	EXPECT_EQ(7, idr_alloc_cyclic(&map, ptr_of(1), 7, 0, GFP_KERNEL));
	EXPECT_EQ(8, map.cursor) << "cursor becomes id + 1";
	EXPECT_EQ(8, idr_alloc_cyclic(&map, ptr_of(1), 0, 0, GFP_KERNEL)) << "starts at max(start, cursor)";
	idr_destroy(&map);

	ida_allocator ida;
	ida_init(&ida);
	EXPECT_EQ(-ENOSPC, ida_simple_get(&ida, 5, 3, GFP_KERNEL)) << "start above end - 1";
	EXPECT_EQ(5, ida_simple_get(&ida, 5, 0, GFP_KERNEL)) << "the refused id was given back";
	ida_destroy(&ida);
	EXPECT_EQ(0, ida.idr.spare_count) << "destroy frees the spare layers";
	EXPECT_EQ(nullptr, ida.idr.spares);
	EXPECT_EQ(0, ida.idr.layer_count);

	unsigned long z[1] = {0b110000};
	struct {
		const char *rule;
		unsigned int nr;
		unsigned long expected;
	} runs[] = {
		{"run fits before the set bits", 4, 0},
		{"run restarts after a set bit", 5, 6},
		{"run up to the end exactly", 26, 6},
		{"run one too long", 27, 33},
	};
	for (const auto &c : runs)
		EXPECT_EQ(c.expected, bitmap_find_next_zero_area_off(z, 32, 0, c.nr, 0, 0)) << c.rule;
}

TEST(ContainersRules, RadixTagAggregation)
{
	RADIX_TREE(tree, GFP_KERNEL);
	for (unsigned long i : {1ul, 2ul, 5000ul})
		ASSERT_EQ(0, radix_tree_insert(&tree, i, ptr_of(i)));
	radix_tree_tag_set(&tree, 1, 0);
	radix_tree_tag_set(&tree, 2, 0);
	radix_tree_tag_set(&tree, 5000, 1);
	EXPECT_EQ(ptr_of(1), radix_tree_tag_clear(&tree, 1, 0));
	EXPECT_EQ(1, radix_tree_tagged(&tree, 0)) << "a sibling still carries the tag";
	EXPECT_EQ(1, radix_tree_tag_get(&tree, 2, 0));
	EXPECT_EQ(0, radix_tree_tag_get(&tree, 1, 0));
	EXPECT_EQ(ptr_of(2), radix_tree_tag_clear(&tree, 2, 0));
	EXPECT_EQ(0, radix_tree_tagged(&tree, 0)) << "the last tagged entry clears the root bit";
	EXPECT_EQ(1, radix_tree_tagged(&tree, 1));
	void *results[4];
	EXPECT_EQ(1u, radix_tree_gang_lookup_tag(&tree, results, 0, 4, 1));
	EXPECT_EQ(ptr_of(5000), results[0]);
	EXPECT_EQ(ptr_of(5000), radix_tree_delete(&tree, 5000));
	EXPECT_EQ(0, radix_tree_tagged(&tree, 1)) << "deleting a tagged entry clears its tags";
	radix_tree_delete(&tree, 1);
	radix_tree_delete(&tree, 2);
	EXPECT_EQ(nullptr, tree.root_node);
}

TEST(ContainersRules, FractionNeverAboveOne)
{
	fprop_global_state g;
	fprop_global_setup(&g);
	fprop_local_state l;
	fprop_local_init(&l);
	g.events = 3;
	l.events = 5;
	unsigned long num, den;
	fprop_local_fraction(&g, &l, &num, &den);
	EXPECT_EQ(5ul, num);
	EXPECT_EQ(5ul, den);
	g.events = 8;
	fprop_local_fraction(&g, &l, &num, &den);
	EXPECT_EQ(5ul, num);
	EXPECT_EQ(8ul, den);
}

TEST(ContainersRules, RecordPeekShorterThanRecord)
{
	kfifo_header f;
	ASSERT_EQ(0, __kfifo_alloc(&f, 32, 1, GFP_KERNEL));
	const unsigned char rec[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
	unsigned char out[10] = {};
	ASSERT_EQ(10u, __kfifo_in_r(&f, rec, 10, 1));
	EXPECT_EQ(3u, __kfifo_out_peek_r(&f, out, 3, 1));
	EXPECT_EQ(2, out[2]);
	EXPECT_EQ(11u, kfifo_used(&f)) << "peek leaves the record";
	EXPECT_EQ(10u, __kfifo_out_r(&f, out, 20, 1)) << "a larger buffer gets the record length";
	EXPECT_EQ(0u, kfifo_used(&f));
	__kfifo_free(&f);
}

TEST(ContainersRules, PreloadStocksFillToTheirLimits)
{
	idr_preload(GFP_KERNEL);
	EXPECT_EQ(8, idr_preload_list.count) << "the preload list holds up to 8 layers";
	idr_preload(GFP_KERNEL);
	EXPECT_EQ(8, idr_preload_list.count) << "a full list stays full";
	idr_preload_end();
	EXPECT_EQ(0, radix_tree_preload(GFP_KERNEL));
	EXPECT_EQ(11u, radix_tree_preload_pool.count) << "twice the height less one";
	radix_tree_preload_end();
	ASSERT_NE(nullptr, idr_layer_cache) << "made on first use at the latest";
}

TEST(ContainersRules, SmallFacilities)
{
	u32 x = 1, y = 2;
	sort_swap_words(&x, &y, 4);
	EXPECT_EQ(2u, x);
	EXPECT_EQ(1u, y);
	unsigned char a[3] = {1, 2, 3}, b[3] = {4, 5, 6};
	sort_swap_bytes(a, b, 3);
	EXPECT_EQ(4, a[0]);
	EXPECT_EQ(3, b[2]);

	flex_array_base *fa = flex_array_alloc(4, 3000, GFP_KERNEL);
	ASSERT_NE(nullptr, fa);
	int v = 42;
	ASSERT_EQ(0, flex_array_put(fa, 2000, &v, GFP_KERNEL));
	EXPECT_EQ(42, *static_cast<int *>(flex_array_get(fa, 2000)));
	flex_array_free_parts(fa);
	EXPECT_EQ(nullptr, flex_array_get(fa, 2000)) << "parts gone, base kept";
	EXPECT_EQ(0, flex_array_put(fa, 2000, &v, GFP_KERNEL)) << "the base still works";
	flex_array_free(fa);

	jiffies = 0;
	dynamic_queue_limit dql;
	dql_init(&dql, 250);
	dql.maximum_limit = 50;
	dql_add_queued(&dql, 100);
	dql_completed(&dql, 100);
	EXPECT_EQ(50u, dql.limit) << "a starved queue is still held to the maximum";
	EXPECT_EQ(150u, dql.adjusted_limit);
}
