// The byte helpers, the request queue and scatter-list walking.
#include "crypto_fixture.h"

#include <cstring>

#include "crypto/scatterwalk.h"

using namespace quarn;

namespace {

// Takes ints so that values up to 0xff can be written without a cast for each element.
std::vector<u8> bytes(std::initializer_list<int> v) { return std::vector<u8>(v.begin(), v.end()); }

}  // namespace

// The buffer is one big-endian number, so counting starts at the last byte. The lengths 2, 4, 5, 6
// and 16 include ones that are not whole 4-byte words: in the five-byte case the carry out of the
// last four bytes has to reach the single byte before them.
TEST(CryptoBytes, IncrementCarriesThroughBigEndianBytes)
{
	struct inc_case {
		const char *what;
		std::vector<u8> before, after;
	};
	const inc_case cases[] = {
		{ "four bytes wrap", bytes({ 0xff, 0xff, 0xff, 0xff }), bytes({ 0, 0, 0, 0 }) },
		{ "the carry leaves the last word", bytes({ 0x00, 0xff, 0xff, 0xff, 0xff }), bytes({ 0x01, 0, 0, 0, 0 }) },
		{ "no carry", bytes({ 0x12, 0x34, 0x56, 0x78, 0x00, 0x01 }), bytes({ 0x12, 0x34, 0x56, 0x78, 0x00, 0x02 }) },
		{ "carry within a word", bytes({ 0x00, 0x00, 0x01, 0xff }), bytes({ 0x00, 0x00, 0x02, 0x00 }) },
		{ "sixteen bytes, carry into the first word",
		  bytes({ 0, 0, 0, 7, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff }),
		  bytes({ 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 }) },
		{ "two bytes", bytes({ 0x01, 0xff }), bytes({ 0x02, 0x00 }) },
	};
	for (const inc_case &c : cases) {
		std::vector<u8> v = c.before;
		crypto_inc(v.data(), static_cast<unsigned int>(v.size()));
		EXPECT_EQ(c.after, v) << c.what;
	}
}

TEST(CryptoBytes, XorCoversEveryLengthAndAlignment)
{
	// The source starts 3 bytes further into its array than the destination, so the two differ in
	// position within a word. The highest index read is 3 + 3 + 10 = 16, inside the 20 bytes.
	for (unsigned int offset = 0; offset < 4; offset++) {
		for (unsigned int len = 0; len <= 11; len++) {
			u8 dst[20], src[20], expected[20];
			for (unsigned int i = 0; i < 20; i++) {
				dst[i] = static_cast<u8>(i * 7 + 1);
				src[i] = static_cast<u8>(0xa5 ^ i);
				expected[i] = dst[i];
			}
			for (unsigned int i = 0; i < len; i++)
				expected[offset + i] ^= src[offset + 3 + i];
			crypto_xor(dst + offset, src + offset + 3, len);
			// Compares the whole array, not just the len bytes, so a write before the offset or
			// past the end is caught as well.
			EXPECT_EQ(0, std::memcmp(expected, dst, 20)) << len << " bytes at offset " << offset;
		}
	}
}

TEST(CryptoBytes, MemneqIsZeroExactlyForEqualBuffers)
{
	// Sizes on both sides of 16, plus a single byte, where the three positions below are all 0.
	for (size_t size : { 1u, 15u, 16u, 17u, 64u }) {
		std::vector<u8> a(size), b(size);
		for (size_t i = 0; i < size; i++)
			a[i] = b[i] = static_cast<u8>(i * 13);
		EXPECT_EQ(0ul, __crypto_memneq(a.data(), b.data(), size)) << size << " equal bytes";
		for (size_t pos : { size_t{ 0 }, size / 2, size - 1 }) {
			// Flips one bit, and the second flip restores it, so that each position is tested as
			// the sole difference.
			b[pos] ^= 0x80;
			EXPECT_NE(0ul, __crypto_memneq(a.data(), b.data(), size)) << size << " bytes differing at " << pos;
			b[pos] ^= 0x80;
		}
	}
	// The two strings differ, so the zero can come only from the length.
	EXPECT_EQ(0ul, __crypto_memneq("a", "b", 0)) << "nothing to compare";
}

TEST(CryptoQueue, FullQueueRefusesOrBacklogs)
{
	crypto_request_queue queue;
	// At most two requests count as normal here; those accepted beyond that are the backlog.
	crypto_init_queue(&queue, 2);
	crypto_async_request req[5] = {};
	req[3].flags = CRYPTO_TFM_REQ_MAY_BACKLOG;
	req[4].flags = CRYPTO_TFM_REQ_MAY_BACKLOG;
	crypto_tfm tfm_a{}, tfm_b{};
	// The other requests keep a null transform, so tfm_a is found through this one and tfm_b not
	// at all.
	req[1].tfm = &tfm_a;

	EXPECT_EQ(-EINPROGRESS, crypto_enqueue_request(&queue, &req[0]));
	EXPECT_EQ(-EINPROGRESS, crypto_enqueue_request(&queue, &req[1]));
	EXPECT_EQ(-EBUSY, crypto_enqueue_request(&queue, &req[2])) << "full, without the backlog flag: refused";
	// -EBUSY is the answer both for a refused request and for a backlogged one; the length tells
	// them apart, staying at 2 here and rising to 4 below.
	EXPECT_EQ(2u, queue.qlen);
	EXPECT_EQ(-EBUSY, crypto_enqueue_request(&queue, &req[3])) << "full, with the flag: queued as backlog";
	EXPECT_EQ(-EBUSY, crypto_enqueue_request(&queue, &req[4]));
	EXPECT_EQ(4u, queue.qlen);
	EXPECT_EQ(&req[3].list, queue.backlog) << "the first request over the limit";
	EXPECT_EQ(1, crypto_tfm_in_queue(&queue, &tfm_a));
	EXPECT_EQ(0, crypto_tfm_in_queue(&queue, &tfm_b));

	EXPECT_EQ(&req[0], crypto_dequeue_request(&queue)) << "oldest first";
	// Requests 1, 3 and 4 remain. With a limit of two, request 3 is now within it and the mark
	// passes to request 4.
	EXPECT_EQ(&req[4].list, queue.backlog) << "the backlog mark moves on";
	struct holder {
		int before;
		crypto_async_request request;
	};
	EXPECT_EQ(&req[1], crypto_dequeue_request(&queue));
	EXPECT_EQ(&req[3], crypto_dequeue_request(&queue));
	// The mark pointing at the list head means that no backlog is left, although request 4 is
	// still queued.
	EXPECT_EQ(&queue.list, queue.backlog);
	holder h{};
	crypto_init_queue(&queue, 1);
	crypto_enqueue_request(&queue, &h.request);
	// The request lies behind another member, so its offset is not zero and has to be subtracted
	// to get back to the start of the holder.
	EXPECT_EQ(&h, __crypto_dequeue_request(&queue, offsetof(holder, request))) << "the containing record";
	EXPECT_EQ(nullptr, crypto_dequeue_request(&queue));
}

// Fills frames 0 to 3 with 0x10, 0x20, 0x30 and 0x40, so a copied byte shows which page it came
// from. The table has three entries, the third marked as the last.
class ScatterWalk : public ::testing::Test {
protected:
	void SetUp() override
	{
		fake_crypto::reset();
		for (unsigned long n = 0; n < 4; n++)
			std::memset(fake_crypto::arena_address(n), static_cast<int>(0x10 * (n + 1)), 4096);
		sg_init_table(sg, 3);
	}

	u8 *frame(unsigned long n) { return static_cast<u8 *>(fake_crypto::arena_address(n)); }

	scatterlist_entry sg[3];
};

TEST_F(ScatterWalk, CopyAcrossAPageEndTakesTwoThenEight)
{
	// One entry over two pages, starting 2 bytes before the first page end.
	sg_set_page(&sg[0], fake_crypto::arena_page(0), 100, 4094);
	// Bytes 0 and 1 go to the end of frame 0 and bytes 2 to 9 to the start of frame 1, so the copy
	// should read 0 to 9 in order.
	for (int i = 0; i < 10; i++)
		(i < 2 ? frame(0)[4094 + i] : frame(1)[i - 2]) = static_cast<u8>(i);

	scatterwalk_position walk;
	scatterwalk_start(&walk, &sg[0]);
	EXPECT_EQ(2u, scatterwalk_pagelen(&walk)) << "the first page holds 2 bytes";
	u8 buf[10];
	scatterwalk_copychunks(buf, &walk, 10, 0);
	EXPECT_EQ(bytes({ 0, 1, 2, 3, 4, 5, 6, 7, 8, 9 }), std::vector<u8>(buf, buf + 10));
	EXPECT_EQ(&sg[0], walk.sg) << "still the same entry";
	// The offset counts from the entry's first page and does not restart at a page end: 4094 + 10
	// = 4104, which is 4096 + 8.
	EXPECT_EQ(4096u + 8, walk.offset) << "8 bytes into the next page";
	EXPECT_EQ(fake_crypto::arena_page(1), scatterwalk_page(&walk));

	// Writing: the finished page gets its cache upkeep, unless it is slab.
	u8 data[10] = { 9, 9, 9, 9, 9, 9, 9, 9, 9, 9 };
	scatterwalk_start(&walk, &sg[0]);
	scatterwalk_copychunks(data, &walk, 10, 1);
	// The read before this added nothing, and frame 1 is not finished yet, so frame 0 accounts for
	// the single flush.
	EXPECT_EQ(1, fake_crypto::dcache_page_flushes());
	EXPECT_EQ(9, frame(0)[4095]);
	EXPECT_EQ(9, frame(1)[7]);
	// With the flag set the same write leaves the count at 1 instead of taking it to 2; reset()
	// clears the flag for the next test.
	page_flag_set(fake_crypto::arena_page(0), PG_slab);
	scatterwalk_start(&walk, &sg[0]);
	scatterwalk_copychunks(data, &walk, 10, 1);
	EXPECT_EQ(1, fake_crypto::dcache_page_flushes()) << "slab pages are left alone";
}

TEST_F(ScatterWalk, EndingAtAnEntryEndLeavesTheWalkOnTheNextEntry)
{
	sg_set_page(&sg[0], fake_crypto::arena_page(0), 8, 100);
	sg_set_page(&sg[1], fake_crypto::arena_page(2), 16, 0);
	sg_set_page(&sg[2], fake_crypto::arena_page(3), 16, 0);

	scatterwalk_position walk;
	scatterwalk_start(&walk, &sg[0]);
	u8 buf[8];
	scatterwalk_copychunks(buf, &walk, 8, 0);
	scatterwalk_done(&walk, 0, 1);
	EXPECT_EQ(&sg[1], walk.sg);
	EXPECT_EQ(0u, walk.offset);

	// Across an entry boundary within one copy.
	u8 cross[12];
	scatterwalk_start(&walk, &sg[0]);
	scatterwalk_copychunks(cross, &walk, 12, 0);
	// Eight bytes of frame 0 from the first entry, then four of frame 2 from the second. The
	// offset below is 4 because the second entry starts at the beginning of its page.
	EXPECT_EQ(bytes({ 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x30, 0x30, 0x30, 0x30 }),
		  std::vector<u8>(cross, cross + 12));
	EXPECT_EQ(&sg[1], walk.sg);
	EXPECT_EQ(4u, walk.offset);

	// Past the last entry the walk stands nowhere instead of on garbage.
	scatterwalk_start(&walk, &sg[2]);
	u8 all[16];
	scatterwalk_copychunks(all, &walk, 16, 0);
	scatterwalk_done(&walk, 0, 1);
	EXPECT_EQ(nullptr, walk.sg);
}

TEST_F(ScatterWalk, MapAndCopyFindsTheStartingEntry)
{
	sg_set_page(&sg[0], fake_crypto::arena_page(0), 8, 100);
	sg_set_page(&sg[1], fake_crypto::arena_page(2), 16, 0);
	sg_set_page(&sg[2], fake_crypto::arena_page(3), 16, 0);

	u8 in[6] = { 1, 2, 3, 4, 5, 6 };
	// The first entry starts at byte 100 of its page and holds 8 bytes, so position 6 is byte 106:
	// two bytes fit there and four go on into the second entry.
	scatterwalk_map_and_copy(in, sg, 6, 6, 1);
	EXPECT_EQ(bytes({ 1, 2 }), std::vector<u8>(frame(0) + 106, frame(0) + 108)) << "the end of the first entry";
	EXPECT_EQ(bytes({ 3, 4, 5, 6 }), std::vector<u8>(frame(2), frame(2) + 4)) << "the start of the second";

	u8 out[4] = {};
	// 8 + 16 = 24 falls exactly on an entry boundary and must select the third entry, not the end
	// of the second.
	scatterwalk_map_and_copy(out, sg, 24, 4, 0);
	EXPECT_EQ(bytes({ 0x40, 0x40, 0x40, 0x40 }), std::vector<u8>(out, out + 4)) << "byte 24 is the third entry's first";
	// The entries hold 8 + 16 + 16 = 40 bytes, so position 40 is the first one outside; out keeps
	// what the copy before left in it.
	scatterwalk_map_and_copy(out, sg, 40, 4, 0);
	EXPECT_EQ(bytes({ 0x40, 0x40, 0x40, 0x40 }), std::vector<u8>(out, out + 4)) << "beyond the list: nothing copied";
}

TEST_F(ScatterWalk, BytesSglenCountsTheEntriesThatHoldTheBytes)
{
	sg_set_page(&sg[0], fake_crypto::arena_page(0), 8, 0);
	sg_set_page(&sg[1], fake_crypto::arena_page(1), 16, 0);
	sg_set_page(&sg[2], fake_crypto::arena_page(2), 16, 0);

	struct sglen_case {
		int nbytes;
		int expected;
		const char *what;
	};
	// The entries end at the running totals 8, 24 and 40. Thus 9 and 24 both need two entries, 40
	// needs three and 41 has nowhere to end.
	const sglen_case cases[] = {
		{ 7, -1, "less than the first entry" },
		{ 8, 1, "exactly the first entry" },
		{ 9, 2, "into the second" },
		{ 24, 2, "the first two entries' sum" },
		{ 40, 3, "the whole list" },
		{ 41, -1, "beyond the list" },
	};
	for (const sglen_case &c : cases)
		EXPECT_EQ(c.expected, scatterwalk_bytes_sglen(sg, c.nbytes)) << c.what;
}
