// Bios on the host: vector arrays by size class, the heap's limit,
// chained completion, adding pages within a queue's limits, trimming,
// splitting and advancing.
#include "../fs/host_first.h"

#include "fake_block_env.h"

using namespace quarn;

namespace {

class BioTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		fake_block::reset();
		d = fake_block::make_disk(2048);
	}
	void TearDown() override { fake_block::destroy_disk(d); }
	fake_block::fake_disk *d = nullptr;
};

TEST_F(BioTest, VectorArraysBySizeClass)
{
	struct {
		unsigned int nr;
		bool made;
		bool inline_vecs;
		u32 cls;
	} cases[] = {
		{0, true, false, BIO_CLASS_NONE}, {1, true, true, BIO_CLASS_NONE}, {4, true, true, BIO_CLASS_NONE},
		{5, true, false, 2},		  {16, true, false, 2},		   {17, true, false, 3},
		{128, true, false, 4},		  {256, true, false, 5},	   {257, false, false, 0},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.nr);
		bio *b = bio_alloc_bioset(GFP_KERNEL, c.nr, fs_bio_set);
		ASSERT_EQ(b != nullptr, c.made);
		if (!b)
			continue;
		EXPECT_EQ(b->bio_vecs == nullptr, c.nr == 0);
		EXPECT_EQ(b->bio_vecs == b->bio_inline_vecs, c.inline_vecs);
		EXPECT_EQ(bio_flagged(b, BIO_OWNS_VECTORS), c.nr > BIO_INLINE_VECS);
		EXPECT_EQ(b->bio_state >> BIO_CLASS_SHIFT, c.cls);
		EXPECT_EQ(b->bio_vec_capacity, c.nr);
		bio_put(b);
	}
}

TEST_F(BioTest, HeapBiosUpTo1024Vectors)
{
	bio *b = bio_kmalloc(GFP_KERNEL, 1024);
	ASSERT_NE(b, nullptr);
	EXPECT_EQ(b->bio_owner_set, nullptr);
	EXPECT_EQ(b->bio_vecs, b->bio_inline_vecs);
	bio_put(b);
	EXPECT_EQ(bio_kmalloc(GFP_KERNEL, 1025), nullptr);
}

TEST_F(BioTest, SetWithoutVectorsRefusesVectors)
{
	bioset *bs = bioset_create_nobvec(2, 16);
	ASSERT_NE(bs, nullptr);
	EXPECT_EQ(bio_alloc_bioset(GFP_KERNEL, 1, bs), nullptr);
	bio *b = bio_alloc_bioset(GFP_KERNEL, 0, bs);
	ASSERT_NE(b, nullptr);
	bio_put(b);
	bioset_free(bs);
}

struct chain_end {
	int calls = 0;
	int error = 1;
};

void chain_parent_done(bio *b, int error)
{
	auto *rec = static_cast<chain_end *>(b->bio_private);
	rec->calls++;
	rec->error = error;
}

TEST_F(BioTest, ChainedParentEndsOnceAfterEveryCompletion)
{
	// (which child fails, with what) -> what the parent's callback gets
	struct {
		int failing;
		int error;
		int expected;
	} cases[] = {{-1, 0, 0}, {0, -ENODATA, -EIO}, {2, -ENODATA, -ENODATA}};
	for (auto &c : cases) {
		chain_end rec;
		bio *parent = bio_alloc(GFP_KERNEL, 0);
		parent->bio_private = &rec;
		parent->bio_end_io = chain_parent_done;
		bio *child[3];
		for (bio *&ch : child) {
			ch = bio_alloc(GFP_KERNEL, 0);
			bio_chain(ch, parent);
		}
		bio_endio(parent, 0);
		for (int i = 0; i < 3; i++) {
			EXPECT_EQ(rec.calls, 0);
			bio_endio(child[i], i == c.failing ? c.error : 0);
		}
		EXPECT_EQ(rec.calls, 1);
		EXPECT_EQ(rec.error, c.expected);
		bio_put(parent);
	}
}

TEST_F(BioTest, AddingPagesWithinLimits)
{
	page *pg = fake_block::alloc_test_pages(0);
	bio *b = bio_alloc(GFP_KERNEL, 2);
	b->bio_bdev = &d->bdev;
	EXPECT_EQ(bio_add_page(b, pg, 512, 0), 512);
	// The next range of the same page grows the vector.
	EXPECT_EQ(bio_add_page(b, pg, 512, 512), 512);
	EXPECT_EQ(b->bio_vec_count, 1);
	EXPECT_EQ(b->bio_vecs[0].vec_len, 1024u);
	EXPECT_EQ(b->bio_size, 1024u);

	// A clone's vectors are not its own.
	bio *clone = bio_clone_fast(b, GFP_KERNEL, fs_bio_set);
	EXPECT_TRUE(bio_flagged(clone, BIO_IS_CLONE));
	EXPECT_EQ(bio_add_page(clone, pg, 512, 1024), 0);
	bio_put(clone);
	bio_put(b);

	// An empty bio takes one range beyond max_sectors; a second is refused.
	blk_queue_max_hw_sectors(d->q, 8);
	page *big = fake_block::alloc_test_pages(2);
	b = bio_kmalloc(GFP_KERNEL, 2);
	b->bio_bdev = &d->bdev;
	EXPECT_EQ(bio_add_page(b, big, 16384, 0), 16384);
	EXPECT_EQ(bio_add_page(b, pg, 512, 0), 0);
	bio_put(b);
	__free_pages(big, 2);
	__free_page(pg);
}

TEST_F(BioTest, TrimSplitAndAdvance)
{
	page *pg = fake_block::alloc_test_pages(1);
	bio *b = bio_kmalloc(GFP_KERNEL, 2);
	b->bio_bdev = &d->bdev;
	b->bio_sector = 100;
	bio_add_page(b, pg, 4096, 0);
	bio_add_page(b, virt_to_page(static_cast<char *>(page_address(pg)) + 4096), 4096, 0);
	bio_set_flag(b, BIO_SEGS_VALID);

	bio_trim(b, 0, 16);
	EXPECT_TRUE(bio_flagged(b, BIO_SEGS_VALID)) << "a trim to the whole bio changes nothing";
	bio_trim(b, 2, 12);
	EXPECT_FALSE(bio_flagged(b, BIO_SEGS_VALID));
	EXPECT_EQ(b->bio_sector, 102u);
	EXPECT_EQ(b->bio_size, 6144u);
	EXPECT_EQ(b->bio_vec_done, 1024u);

	bio *split = bio_split(b, 4, GFP_KERNEL, fs_bio_set);
	ASSERT_NE(split, nullptr);
	EXPECT_EQ(split->bio_sector, 102u);
	EXPECT_EQ(split->bio_size, 2048u);
	EXPECT_EQ(b->bio_sector, 106u);
	EXPECT_EQ(b->bio_vec_index, 0u);
	EXPECT_EQ(b->bio_vec_done, 3072u);
	bio_advance(b, 2048);
	EXPECT_EQ(b->bio_vec_index, 1u);
	EXPECT_EQ(b->bio_vec_done, 1024u);
	bio_put(split);
	bio_put(b);

	// A discard's split has a vector array of its own.
	b = bio_alloc(GFP_KERNEL, 1);
	b->bio_bdev = &d->bdev;
	b->bio_op = static_cast<u32>(RQ_DISCARD | RQ_WRITE);
	b->bio_vecs[0] = {pg, 4096, 0};
	b->bio_vec_count = 1;
	b->bio_size = 65536;
	split = bio_split(b, 8, GFP_KERNEL, fs_bio_set);
	ASSERT_NE(split, nullptr);
	EXPECT_FALSE(bio_flagged(split, BIO_IS_CLONE));
	EXPECT_NE(split->bio_vecs, b->bio_vecs);
	EXPECT_EQ(b->bio_size, 65536u - 4096u);
	bio_put(split);
	bio_put(b);
	__free_pages(pg, 1);
}

}  // namespace
