// Bios on the host: vector arrays by size class, the heap's limit,
// chained completion, adding pages within a queue's limits, trimming,
// splitting and advancing.
#include "../fs/host_first.h"

#include "fake_block_env.h"
#include "fake_iov.h"
#include "mm_types.h"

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

namespace {

io_vector_iterator user_iter(int dir, iovec *iov, unsigned long n)
{
	size_t total = 0;
	for (unsigned long i = 0; i < n; i++)
		total += iov[i].iov_len;
	io_vector_iterator it;
	iov_iter_init(&it, dir, iov, n, total);
	return it;
}

TEST_F(BioTest, MappingUserBuffers)
{
	fake_iov::reset();
	// Not aligned to the queue's DMA alignment: refused, nothing pinned.
	iovec odd = {user_ptr<void>(0x10000 + 100), 4096};
	io_vector_iterator it = user_iter(READ, &odd, 1);
	bio *b = bio_map_user_iter(d->q, &it, GFP_KERNEL);
	ASSERT_TRUE(IS_ERR(b));
	EXPECT_EQ(PTR_ERR(b), -EINVAL);
	EXPECT_TRUE(fake_iov::pin_calls().empty());
	// A range that wraps around is refused too.
	iovec wrap = {user_ptr<void>(0xFFFFF000), 0x2000};
	it = user_iter(READ, &wrap, 1);
	EXPECT_EQ(PTR_ERR(bio_map_user_iter(d->q, &it, GFP_KERNEL)), -EINVAL);

	// Two pages pinned for a read (the device writes them), released and
	// dirtied at unmapping.
	iovec two = {user_ptr<void>(0x20000), 8192};
	it = user_iter(READ, &two, 1);
	fake_block::pages_put() = fake_block::pages_dirtied() = 0;
	b = bio_map_user_iter(d->q, &it, GFP_KERNEL);
	ASSERT_FALSE(IS_ERR(b));
	ASSERT_EQ(fake_iov::pin_calls().size(), 1u);
	EXPECT_EQ(fake_iov::pin_calls()[0].write, 1);
	EXPECT_EQ(b->bio_vec_count, 2);
	EXPECT_EQ(b->bio_size, 8192u);
	EXPECT_TRUE(bio_flagged(b, BIO_USER_PAGES));
	EXPECT_FALSE(b->bio_op & RQ_WRITE);
	bio_unmap_user(b);
	EXPECT_EQ(fake_block::pages_put(), 2);
	EXPECT_EQ(fake_block::pages_dirtied(), 2);

	// Fewer pages pinned than asked: each pinned one released, -EFAULT.
	fake_iov::set_pinnable(1);
	fake_block::pages_put() = 0;
	it = user_iter(WRITE, &two, 1);
	EXPECT_EQ(PTR_ERR(bio_map_user_iter(d->q, &it, GFP_KERNEL)), -EFAULT);
	EXPECT_EQ(fake_block::pages_put(), 1);
	fake_iov::reset();
}

TEST_F(BioTest, CopiedBuffers)
{
	// A copied user write takes the data into pages of its own; a copied
	// read gives it back at unmapping.
	static char user_data[6000], back[6000];
	for (unsigned int i = 0; i < sizeof(user_data); i++)
		user_data[i] = static_cast<char>(i * 7);
	iovec w = {user_ptr<void>(reinterpret_cast<uintptr_t>(user_data)), sizeof(user_data)};
	io_vector_iterator it = user_iter(WRITE, &w, 1);
	bio *b = bio_copy_user_iter(d->q, nullptr, &it, GFP_KERNEL);
	ASSERT_FALSE(IS_ERR(b));
	EXPECT_TRUE(b->bio_op & RQ_WRITE);
	EXPECT_EQ(b->bio_size, sizeof(user_data));
	EXPECT_EQ(memcmp(page_address(b->bio_vecs[1].vec_page), user_data + 4096, 6000 - 4096), 0);

	// The same pages read back into another buffer.
	iovec r = {user_ptr<void>(reinterpret_cast<uintptr_t>(back)), sizeof(back)};
	it = user_iter(READ, &r, 1);
	bio *rb = bio_copy_user_iter(d->q, nullptr, &it, GFP_KERNEL);
	ASSERT_FALSE(IS_ERR(rb));
	memcpy(page_address(rb->bio_vecs[0].vec_page), user_data, 4096);
	memcpy(page_address(rb->bio_vecs[1].vec_page), user_data + 4096, 6000 - 4096);
	task_struct *t = fake_block::task();
	t->mm = reinterpret_cast<mm_struct *>(1);
	EXPECT_EQ(bio_uncopy_user(rb), 0);
	t->mm = nullptr;
	EXPECT_EQ(memcmp(back, user_data, sizeof(back)), 0);
	EXPECT_EQ(bio_uncopy_user(b), 0);

	// A copied kernel read hands its pages' data to the buffer at its end.
	static char kbuf[5000];
	bio *kb = bio_copy_kern(d->q, kbuf, sizeof(kbuf), GFP_KERNEL, 1);
	ASSERT_FALSE(IS_ERR(kb));
	memset(page_address(kb->bio_vecs[0].vec_page), 'a', 4096);
	memset(page_address(kb->bio_vecs[1].vec_page), 'b', 5000 - 4096);
	bio_endio(kb, 0);
	EXPECT_EQ(kbuf[0], 'a');
	EXPECT_EQ(kbuf[4095], 'a');
	EXPECT_EQ(kbuf[4096], 'b');
	EXPECT_EQ(kbuf[4999], 'b');
}

}  // namespace
