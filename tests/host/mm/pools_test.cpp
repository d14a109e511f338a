// Memory pools and DMA pools over the fake board.
#include "../kernel_errno.h"

#include <vector>

#include "device.h"
#include "dmapool.h"
#include "internal.h"
#include "mempool.h"
#include "mm_env.h"

using namespace quarn;

namespace {

// Tests memory pools, DMA pools and the kernel copy helpers on the fake board. The memory pool
// cases plug source_alloc() and source_free() into a pool; both work on one global record, through
// which a case makes allocation fail and counts the elements that the pool gives up. SetUp()
// resets that record after the boot, since it outlives a case. The DMA pool cases look at block
// distances, logged complaints and the text of the device's pool listing.
struct counting_source {
	bool failing = false;
	int frees = 0;
};
counting_source source;

// The pool's data pointer carries the element size as a plain number, 64 in the first case, and is
// never followed. The failing switch acts like memory running out.
void *source_alloc(gfp_t gfp, void *data)
{
	return source.failing ? nullptr : kmalloc(reinterpret_cast<size_t>(data), gfp);
}
void source_free(void *element, void *)
{
	source.frees++;
	kfree(element);
}

class Pools : public ::testing::Test {
protected:
	void SetUp() override
	{
		mm_env::boot();
		gfp_allowed_mask = GFP_VALID_MASK;
		mm_env::clear_log();
		source = {};
	}
};

TEST_F(Pools, MempoolReserveCarriesThroughFailures)
{
	mempool *pool = mempool_create(4, source_alloc, source_free, reinterpret_cast<void *>(64));
	ASSERT_NE(nullptr, pool);
	EXPECT_EQ(4, pool->curr_nr);
	// From here new elements cannot be made, so the four allocations below can come only from the
	// reserve.
	source.failing = true;
	std::vector<void *> taken;
	for (int i = 0; i < 4; i++) {
		void *p = mempool_alloc(pool, GFP_NONBLOCKING);
		ASSERT_NE(nullptr, p) << i;
		taken.push_back(p);
	}
	EXPECT_EQ(nullptr, mempool_alloc(pool, GFP_NONBLOCKING)) << "the fifth cannot wait";
	for (void *p : taken)
		mempool_free(p, pool);
	EXPECT_EQ(4, pool->curr_nr);
	// Elements given back while the reserve is short refill it and do not reach the free callback.
	EXPECT_EQ(0, source.frees);
	source.failing = false;
	void *extra = kmalloc(64, GFP_STANDARD);
	mempool_free(extra, pool);
	EXPECT_EQ(1, source.frees) << "a full reserve hands the element to the free callback";
	// Growing from 4 to 6 makes two elements at once, which is why the source has to work again by
	// now.
	EXPECT_EQ(0, mempool_resize(pool, 6));
	EXPECT_EQ(6, pool->curr_nr);
	EXPECT_EQ(0, mempool_resize(pool, 2));
	EXPECT_EQ(2, pool->curr_nr);
	mempool_destroy(pool);
	// One element found the reserve full, shrinking from 6 to 2 released four, and destroying the
	// pool released the last two.
	EXPECT_EQ(1 + 4 + 2, source.frees);
}

TEST_F(Pools, MempoolFirstTryAvoidsSleepAndIo)
{
	// A lambda without captures converts to the plain function pointer that the pool takes, so its
	// record lives in statics, and the counter is reset by hand.
	static gfp_t seen[2];
	static int calls;
	calls = 0;
	// Fails the first call and serves the second, which forces the pool to try twice and shows the
	// flags of both tries.
	auto alloc = [](gfp_t gfp, void *) -> void * {
		if (calls < 2)
			seen[calls] = gfp;
		return ++calls == 2 ? kmalloc(16, GFP_STANDARD) : nullptr;
	};
	// A reserve of 0 needs no elements, so creating the pool does not use up a slot of seen.
	mempool *pool = mempool_create(0, alloc, source_free, nullptr);
	ASSERT_NE(nullptr, pool);
	void *p = mempool_alloc(pool, GFP_STANDARD);
	ASSERT_NE(nullptr, p);
	// The first try drops the flags for sleeping and I/O; the second has them back. The extra bits
	// 0x11200 are set in both.
	EXPECT_EQ((GFP_STANDARD | 0x11200u) & ~(GFP_MAY_SLEEP | GFP_MAY_IO), seen[0]);
	EXPECT_EQ(GFP_STANDARD | 0x11200u, seen[1]);
	kfree(p);
	mempool_destroy(pool);
}

TEST_F(Pools, DmaPoolSizes)
{
	// A size of 3 is raised to 4, and 24 aligned to 16 becomes 32. Both the pointers and the DMA
	// addresses must be that far apart.
	struct {
		size_t size, align;
		size_t block;
	} cases[] = {{3, 0, 4}, {24, 16, 32}};
	for (auto &c : cases) {
		dma_pool *pool = dma_pool_create("sizes", nullptr, c.size, c.align, 0);
		ASSERT_NE(nullptr, pool);
		dma_addr_t a, b;
		char *x = static_cast<char *>(dma_pool_alloc(pool, GFP_STANDARD, &a));
		char *y = static_cast<char *>(dma_pool_alloc(pool, GFP_STANDARD, &b));
		EXPECT_EQ(c.block, static_cast<size_t>(y - x)) << c.size << "/" << c.align;
		EXPECT_EQ(c.block, b - a);
		dma_pool_free(pool, x, a);
		dma_pool_free(pool, y, b);
		dma_pool_destroy(pool);
	}
	EXPECT_EQ(nullptr, dma_pool_create("bad", nullptr, 16, 3, 0)) << "align not a power of two";
	EXPECT_EQ(nullptr, dma_pool_create("bad", nullptr, 0, 0, 0));
	EXPECT_EQ(nullptr, dma_pool_create("bad", nullptr, 64, 0, 32)) << "boundary below the size";
}

TEST_F(Pools, DmaPoolBlocksStayInsideTheBoundary)
{
	// With 100 and 256 a third block at 200 would cross 256, so it moves there; after 356 a block
	// at 456 would cross 512. Boundary 0 behaves like a limit of 4096, and a block that would end
	// right on it is not used: 2048 + 2048 = 4096 leaves one block per run, 3072 + 1024 = 4096
	// leaves three.
	struct {
		size_t size, boundary;
		std::vector<unsigned int> offsets;  // of the first blocks, in order
		unsigned int per_run;
	} cases[] = {
		{100, 256, {0, 100, 256, 356, 512}, 0},
		{2048, 0, {0}, 1},
		{1024, 0, {0, 1024, 2048}, 3},
	};
	for (auto &c : cases) {
		dma_pool *pool = dma_pool_create("boundary", nullptr, c.size, 0, c.boundary);
		ASSERT_NE(nullptr, pool);
		dma_addr_t first;
		char *base = static_cast<char *>(dma_pool_alloc(pool, GFP_STANDARD, &first));
		for (size_t i = 1; i < c.offsets.size(); i++) {
			dma_addr_t dma;
			char *p = static_cast<char *>(dma_pool_alloc(pool, GFP_STANDARD, &dma));
			EXPECT_EQ(c.offsets[i], static_cast<unsigned int>(p - base)) << c.size << " block " << i;
		}
		if (c.per_run) {
			dma_addr_t dma;
			char *next_run = static_cast<char *>(dma_pool_alloc(pool, GFP_STANDARD, &dma));
			EXPECT_TRUE(next_run < base || next_run >= base + 4096) << c.size << ": " << c.per_run << " per run";
		}
		// The blocks are deliberately still taken, as the report of the destroy is checked too.
		dma_pool_destroy(pool);
		EXPECT_TRUE(mm_env::logged("dma_pool_destroy boundary, ")) << "blocks were still in use";
		mm_env::clear_log();
	}
}

TEST_F(Pools, DmaPoolBadFreeChangesNothing)
{
	dma_pool *pool = dma_pool_create("bad_dma", nullptr, 64, 0, 0);
	dma_addr_t dma;
	void *p = dma_pool_alloc(pool, GFP_STANDARD, &dma);
	// The DMA address does not belong to the block, so the free is refused and the block stays in
	// use.
	dma_pool_free(pool, p, dma + 0x100000);
	EXPECT_TRUE(mm_env::logged("dma_pool_free bad_dma, ")) << mm_env::log();
	EXPECT_TRUE(mm_env::logged(" (bad dma)\n"));
	dma_addr_t again;
	void *q = dma_pool_alloc(pool, GFP_STANDARD, &again);
	// A block that had been freed would be the next one handed out.
	EXPECT_NE(p, q) << "the block was not freed";
	dma_pool_free(pool, p, dma);
	dma_pool_free(pool, q, again);
	// Both blocks are back by now, so a complaint from the destroy would mean that the refused
	// free had upset the bookkeeping.
	mm_env::clear_log();
	dma_pool_destroy(pool);
	EXPECT_EQ("", mm_env::log());
}

TEST_F(Pools, DevicePoolsFile)
{
	// A made-up address, which works as long as the pool code uses it to tell devices apart and
	// does not read through it.
	auto *dev = reinterpret_cast<device *>(0x1234);
	dma_pool *a = dma_pool_create("ring", dev, 64, 0, 0);
	dma_pool *b = dma_pool_create("buffers", dev, 2048, 0, 0);
	dma_addr_t dma;
	dma_pool_alloc(a, GFP_STANDARD, &dma);
	dma_pool_alloc(a, GFP_STANDARD, &dma);
	char text[4096];
	dma_pools_show(dev, text);
	// The columns after the name are blocks in use, blocks in all, block size and runs. One run of
	// 4096 bytes counts as 64 blocks of 64; the second pool has no run before its first
	// allocation.
	EXPECT_STREQ("poolinfo - 0.1\nring                2   64   64  1\nbuffers             0    0 2048  0\n", text);
	dma_pool_destroy(b);
}

TEST_F(Pools, AManagedPoolGoesWithItsDevice)
{
	device dev{};
	// The device is built by hand, so its list head must be set up before anything is linked to it
	// or counted.
	INIT_LIST_HEAD(&dev.devres_head);
	// Counts the managed entries on the device by walking the ring until it is back at the head.
	auto resources = [&dev] {
		int n = 0;
		for (list_link *l = dev.devres_head.next; l != &dev.devres_head; l = l->next)
			n++;
		return n;
	};
	char text[4096];
	dma_pool *pool = dmam_pool_create("managed", &dev, 64, 0, 0);
	ASSERT_NE(nullptr, pool);
	dma_addr_t dma;
	void *block = dma_pool_alloc(pool, GFP_STANDARD, &dma);
	ASSERT_NE(nullptr, block);
	dma_pool_free(pool, block, dma);
	EXPECT_EQ(nullptr, dmam_pool_create("bad", &dev, 16, 3, 0)) << "a failed creation";
	EXPECT_EQ(1, resources()) << "keeps no entry";
	EXPECT_EQ(nullptr, dmam_pool_create("nodev", nullptr, 16, 0, 0)) << "a managed pool needs a device";
	dma_pools_show(&dev, text);
	EXPECT_STREQ("poolinfo - 0.1\nmanaged             0   64   64  1\n", text);
	// Passes for any result that is not negative; the number released is not checked.
	EXPECT_EQ(0, device_release_all_resources(&dev) < 0);
	dma_pools_show(&dev, text);
	EXPECT_STREQ("poolinfo - 0.1\n", text) << "releasing the device's resources destroyed the pool";
	EXPECT_EQ(0, resources());

	pool = dmam_pool_create("early", &dev, 32, 0, 0);
	dmam_pool_destroy(pool);
	EXPECT_EQ(0, resources()) << "dmam_pool_destroy releases the entry";
	dma_pools_show(&dev, text);
	EXPECT_STREQ("poolinfo - 0.1\n", text) << "with the pool";
	// This pool has no entry on the device, so dmam_pool_destroy() leaves it alone and the plain
	// destroy has to end it.
	dma_pool *plain = dma_pool_create("plain", &dev, 32, 0, 0);
	dmam_pool_destroy(plain);
	dma_pools_show(&dev, text);
	EXPECT_STREQ("poolinfo - 0.1\nplain               0    0   32  0\n", text)
		<< "a pool without a managed entry stays";
	dma_pool_destroy(plain);
}

TEST_F(Pools, ProbeKernelCopies)
{
	int source_value = 42, target = 0;
	EXPECT_EQ(0, probe_kernel_read(&target, &source_value, sizeof(int)));
	EXPECT_EQ(42, target);
	// The switch is global and makes both directions fail, so it is put back before the case ends.
	mm_env::fail_kernel_copies = true;
	EXPECT_EQ(-EFAULT, probe_kernel_read(&target, &source_value, sizeof(int)));
	EXPECT_EQ(-EFAULT, probe_kernel_write(&target, &source_value, sizeof(int)));
	mm_env::fail_kernel_copies = false;
}

}  // namespace
