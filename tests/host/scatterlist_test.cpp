// Scatter lists: table allocation, walking, page runs and copies.
#include "kernel_errno.h"

#include "errno.h"
#include "fake_kernel.h"
#include "scatterlist.h"

using namespace quarn;

TEST(Scatterlist, TableAllocation)
{
	scatter_table t;
	// Counts are compared with this baseline, so pages that are already in use do not matter.
	long pages = fake_kernel::pages_in_use();
	ASSERT_EQ(0, sg_alloc_table(&t, 256, GFP_KERNEL));
	EXPECT_EQ(pages + 1, fake_kernel::pages_in_use()) << "256 entries take a whole page";
	EXPECT_EQ(256, sg_nents(t.sgl));
	EXPECT_EQ(nullptr, sg_next(sg_last(t.sgl, 256)));
	sg_free_table(&t);
	EXPECT_EQ(pages, fake_kernel::pages_in_use());
	EXPECT_EQ(nullptr, t.sgl);

	ASSERT_EQ(0, sg_alloc_table(&t, 255, GFP_KERNEL));
	EXPECT_EQ(pages, fake_kernel::pages_in_use()) << "255 entries come from the heap";
	sg_free_table(&t);

	// These are the values just outside the accepted range of 1 to 256. Both leave the table
	// empty.
	for (unsigned int n : {0u, 257u}) {
		EXPECT_EQ(-EINVAL, sg_alloc_table(&t, n, GFP_KERNEL)) << n << " entries";
		EXPECT_EQ(nullptr, t.sgl);
		EXPECT_EQ(0u, t.orig_nents);
	}
}

TEST(Scatterlist, FromPagesMakesOneEntryPerRun)
{
	// Frames 10 to 12 are contiguous and become one entry; frame 20 starts a second.
	page *pages[4] = {pfn_to_page(10), pfn_to_page(11), pfn_to_page(12), pfn_to_page(20)};
	scatter_table t;
	// The data starts 100 bytes into the first page and ends 100 bytes before the end of the last:
	// 12188 + 3996 = 16184 bytes.
	ASSERT_EQ(0, sg_alloc_table_from_pages(&t, pages, 4, 100, 4 * 4096 - 200, GFP_KERNEL));
	ASSERT_EQ(2u, t.orig_nents);
	EXPECT_EQ(pages[0], sg_page(&t.sgl[0]));
	EXPECT_EQ(100u, t.sgl[0].offset);
	EXPECT_EQ(3u * 4096 - 100, t.sgl[0].length);
	EXPECT_EQ(pages[3], sg_page(&t.sgl[1]));
	EXPECT_EQ(0u, t.sgl[1].offset);
	EXPECT_EQ(4096u - 100, t.sgl[1].length);
	sg_free_table(&t);
}

TEST(Scatterlist, MappingCursorSplitsAtPages)
{
	char *buf = reinterpret_cast<char *>(__get_free_pages(GFP_KERNEL, 1));
	scatterlist_entry sg[1];
	// The entry covers bytes 4000 to 4199 of two adjacent pages, so the cursor yields 96 bytes up
	// to the boundary and then 104.
	sg_init_one(sg, buf + 4000, 200);
	scatter_map_cursor m;
	sg_miter_start(&m, sg, 1, SG_MITER_ATOMIC);
	ASSERT_TRUE(sg_miter_next(&m));
	EXPECT_EQ(96u, m.length);
	EXPECT_EQ(buf + 4000, m.addr);
	// An atomic cursor keeps page faults disabled while a piece is mapped, and the depth must be
	// back at 0 after the stop.
	EXPECT_EQ(1, fake_kernel::pagefault_depth());
	ASSERT_TRUE(sg_miter_next(&m));
	EXPECT_EQ(104u, m.length);
	EXPECT_EQ(buf + 4096, m.addr);
	EXPECT_FALSE(sg_miter_next(&m));
	sg_miter_stop(&m);
	EXPECT_EQ(0, fake_kernel::pagefault_depth());

	for (int i = 0; i < 200; i++)
		buf[4000 + i] = static_cast<char>(i);
	char out[300] = {};
	EXPECT_EQ(200u, sg_copy_to_buffer(sg, 1, out, sizeof(out))) << "the list's total length";
	EXPECT_EQ(static_cast<char>(150), out[150]);
	// Skipping 150 of 200 bytes leaves 50, although the buffer has room for 300.
	EXPECT_EQ(50u, sg_pcopy_to_buffer(sg, 1, out, sizeof(out), 150));
	EXPECT_EQ(static_cast<char>(150), out[0]);
	EXPECT_EQ(0u, sg_pcopy_to_buffer(sg, 1, out, sizeof(out), 201)) << "skip beyond the end";
	const char in[4] = {9, 9, 9, 9};
	// A skip of 95 starts at buf[4095], so the four bytes straddle the page boundary.
	EXPECT_EQ(4u, sg_pcopy_from_buffer(sg, 1, in, 4, 95));
	EXPECT_EQ(9, buf[4095]);
	EXPECT_EQ(9, buf[4098]);
	free_pages(reinterpret_cast<unsigned long>(buf), 1);
}
