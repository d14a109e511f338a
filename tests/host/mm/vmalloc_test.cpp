// vmalloc and the mapped kernel area over the fake board: addresses and
// page tables only, since the area is not mapped on the host.
#include "../kernel_errno.h"

#include "internal.h"
#include "mm_env.h"
#include "mm_types.h"
#include "shrinker.h"
#include "vmalloc.h"

using namespace quarn;

namespace {

class Vmalloc : public ::testing::Test {
protected:
	void SetUp() override
	{
		mm_env::boot();
		gfp_allowed_mask = GFP_VALID_MASK;
		mm_env::clear_log();
	}
	static unsigned long addr(const void *p) { return reinterpret_cast<unsigned long>(p); }
};

TEST_F(Vmalloc, OnePageAndItsGuard)
{
	unsigned long used, largest;
	vmalloc_usage_summary(&used, &largest);
	EXPECT_EQ(0ul, used);
	EXPECT_EQ(0x3FFCD000ul, largest);
	void *a = vmalloc(1);
	void *b = vmalloc(1);
	ASSERT_NE(nullptr, a);
	EXPECT_EQ(VMALLOC_START, addr(a));
	EXPECT_EQ(addr(a) + 8192, addr(b)) << "one page and the guard page";
	EXPECT_NE(nullptr, vmalloc_to_page(a));
	EXPECT_EQ(nullptr, vmalloc_to_page(static_cast<char *>(a) + PAGE_SIZE)) << "the guard page is never mapped";
	vm_area *area = vm_area_find(a);
	ASSERT_NE(nullptr, area);
	EXPECT_EQ(8192ul, area->size);
	EXPECT_EQ(AREA_ALLOC, area->flags);
	vmalloc_usage_summary(&used, &largest);
	EXPECT_EQ(16384ul, used);
	long before = global_page_state(NR_FREE_PAGES);
	vfree(a);
	EXPECT_EQ(before + 1, global_page_state(NR_FREE_PAGES));
	EXPECT_EQ(nullptr, vmalloc_to_page(a));
	vfree(nullptr);
	vfree(static_cast<char *>(b) + 12);  // not a region start: ignored
	EXPECT_NE(nullptr, vmalloc_to_page(b));
}

TEST_F(Vmalloc, ZeroBytesIsReported)
{
	EXPECT_EQ(nullptr, vmalloc(0));
	EXPECT_TRUE(mm_env::logged("vmalloc: allocation failure: 0 bytes\n")) << mm_env::log();
	EXPECT_TRUE(mm_env::logged("page allocation failure: order:0, mode:0xd2\n"));
	mm_env::clear_log();
	EXPECT_EQ(nullptr, __vmalloc(0, GFP_STANDARD | GFP_NO_WARN, kernel_page_prot()));
	EXPECT_EQ("", mm_env::log());
}

// Writing into the area (the page array from vmalloc, the deferred-free
// link) needs the real mapping: the boot self-test covers those.

TEST_F(Vmalloc, LazyRangesArePurgedPastTheLimit)
{
	// 8192 pages of freed ranges wait; one more page triggers the purge.
	std::vector<void *> regions;
	for (int i = 0; i < 4; i++) {
		regions.push_back(vmap(nullptr, 0, 0, 0));
	}
	std::vector<vm_area *> areas;
	for (int i = 0; i < 2; i++)
		areas.push_back(vm_area_reserve_caller(4095ul * PAGE_SIZE, 0, nullptr));
	vm_area *extra = vm_area_reserve_caller(0, 0, nullptr);
	EXPECT_EQ(nullptr, extra) << "size 0 reserves nothing";
	vm_area *one = vm_area_reserve_caller(PAGE_SIZE, AREA_NO_GUARD, nullptr);
	ASSERT_NE(nullptr, one);
	mm_env::kernel_flushes.clear();
	for (vm_area *a : areas)
		free_vm_area(a);  // 2 x 4096 pages with their guards: 8192
	EXPECT_TRUE(mm_env::kernel_flushes.empty()) << "exactly 8192 lazy pages wait";
	free_vm_area(one);
	ASSERT_EQ(1u, mm_env::kernel_flushes.size());
	EXPECT_EQ(VMALLOC_START, mm_env::kernel_flushes[0].first);
	unsigned long used, largest;
	vmalloc_usage_summary(&used, &largest);
	EXPECT_EQ(0ul, used);
}

// Ranges freed lazily keep their records (kmalloc-128) until the purge;
// the shrinker vmalloc registers offers them to reclaim: it counts the
// ranges waiting and purges them all, with one flush.
TEST_F(Vmalloc, ReclaimPurgesTheLazyRanges)
{
	ASSERT_EQ(1u, mm_env::shrinkers.size()) << "vmalloc's start-up registers its shrinker";
	shrinker *s = mm_env::shrinkers[0];
	shrink_request req = {GFP_STANDARD, 128, 0, nullptr};
	EXPECT_EQ(0ul, s->count_objects(s, &req));
	kmem_cache *records = kmalloc_slab_for_size(128);
	std::vector<vm_area *> areas;
	for (int i = 0; i < 40; i++)
		areas.push_back(vm_area_reserve_caller(2 * PAGE_SIZE, 0, nullptr));
	long slab_full = global_page_state(NR_SLAB_UNRECLAIMABLE);
	mm_env::kernel_flushes.clear();
	for (vm_area *a : areas)
		free_vm_area(a);
	EXPECT_TRUE(mm_env::kernel_flushes.empty()) << "120 pages are far below the purge's 8192";
	EXPECT_EQ(40ul, s->count_objects(s, &req)) << "the 40 ranges wait with their records";
	EXPECT_EQ(40ul, s->scan_objects(s, &req));
	ASSERT_EQ(1u, mm_env::kernel_flushes.size()) << "one purge, one flush";
	EXPECT_EQ(VMALLOC_START, mm_env::kernel_flushes[0].first);
	EXPECT_EQ(0ul, s->count_objects(s, &req));
	unsigned long used, largest;
	vmalloc_usage_summary(&used, &largest);
	EXPECT_EQ(0ul, used);
	EXPECT_EQ(0x3FFCD000ul, largest) << "the addresses are free again";
	kmem_cache_shrink(records);
	EXPECT_LT(global_page_state(NR_SLAB_UNRECLAIMABLE), slab_full) << "the records' slab pages go back";
	void *a = vmalloc(1);
	EXPECT_EQ(VMALLOC_START, addr(a)) << "the next range starts at the bottom again";
	vfree(a);
}

TEST_F(Vmalloc, ShortMappingsShareABlock)
{
	page *pages[40];
	for (page *&pg : pages)
		pg = alloc_page(GFP_STANDARD);
	void *a = vm_map_ram(pages, 3, 0, kernel_page_prot());
	void *b = vm_map_ram(pages + 3, 3, 0, kernel_page_prot());
	ASSERT_NE(nullptr, a);
	EXPECT_EQ(0ul, addr(a) % (4ul << 20)) << "a block is aligned to 4 MiB";
	EXPECT_EQ(addr(a) + 4 * PAGE_SIZE, addr(b)) << "3 pages take an order-2 piece";
	EXPECT_EQ(pages[0], vmalloc_to_page(a));
	EXPECT_EQ(pages[5], vmalloc_to_page(static_cast<char *>(b) + 2 * PAGE_SIZE));
	void *c = vm_map_ram(pages, 33, 0, kernel_page_prot());
	ASSERT_NE(nullptr, c);
	EXPECT_EQ(pages[32], vmalloc_to_page(static_cast<char *>(c) + 32 * PAGE_SIZE));
	void *d = vm_map_ram(pages, 1, 0, kernel_page_prot());
	EXPECT_EQ(addr(b) + 4 * PAGE_SIZE, addr(d)) << "the long mapping used a plain range";
	vm_unmap_ram(a, 3);
	EXPECT_EQ(nullptr, vmalloc_to_page(a));
	vm_unmap_ram(c, 33);
	vm_unmap_aliases();
}

TEST_F(Vmalloc, UserRemapNeedsAUserMapRegion)
{
	void *p = vmalloc(PAGE_SIZE);
	vm_area_struct vma = {};
	vma.start = 0x10000;
	vma.end = 0x11000;
	EXPECT_EQ(-EINVAL, remap_vmalloc_range_partial(&vma, 0x10000, p, PAGE_SIZE));
	void *u = vmalloc_user(PAGE_SIZE);
	ASSERT_NE(nullptr, u);
	EXPECT_EQ(0ul, addr(u) % 0x40000);
	EXPECT_EQ(-EINVAL, remap_vmalloc_range_partial(&vma, 0x10000, u, 2 * PAGE_SIZE)) << "past the region";
}

TEST_F(Vmalloc, IoRegionsAlignToTheirSizeAndExposeTheirEntries)
{
	pte_t *ptes[4] = {};
	vm_area *area = alloc_vm_area(3 * PAGE_SIZE, ptes);
	ASSERT_NE(nullptr, area);
	EXPECT_EQ(0ul, addr(area->address) % 16384);
	for (pte_t *p : ptes)
		EXPECT_NE(nullptr, p);
	EXPECT_EQ(ptes[0] + 1, ptes[1]);
	free_vm_area(area);
}

}  // namespace
