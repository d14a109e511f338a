// FIFOs: sizing, free-running indices, record length limits, wrapping
// headers, user copies and DMA descriptions.
#include "kernel_errno.h"

#include "errno.h"
#include "fakes.h"
#include "kfifo.h"

using namespace quarn;

// The mask is the ring size minus one: a count of 5 becomes 8 slots and mask 7, so a free-running
// index turns into a slot with index & mask.
TEST(Kfifo, AllocRoundsToPowerOfTwo)
{
	struct {
		const char *name;
		unsigned int count;
		int expected;
		unsigned int mask;
	} cases[] = {
		{"5 rounds up to 8", 5, 0, 7},
		{"1 is too small", 1, -EINVAL, 0},
		{"0 is too small", 0, -EINVAL, 0},
	};
	for (const auto &c : cases) {
		// f starts uninitialised, so the refused counts rely on __kfifo_alloc itself writing mask
		// 0 and leaving a header that __kfifo_free accepts.
		kfifo_header f;
		EXPECT_EQ(c.expected, __kfifo_alloc(&f, c.count, 1, GFP_KERNEL)) << c.name;
		EXPECT_EQ(c.mask, f.mask) << c.name;
		__kfifo_free(&f);
		EXPECT_EQ(nullptr, f.data);
	}
	unsigned char buf[12];
	kfifo_header f;
	// 12 one-byte elements become 8 here, where __kfifo_alloc would go up to 16. The buffer
	// belongs to the test, so f is not freed.
	EXPECT_EQ(0, __kfifo_init(&f, buf, sizeof(buf), 1));
	EXPECT_EQ(7u, f.mask) << "rounded down so the ring fits the buffer";
}

TEST(Kfifo, ClipsToFreeAndSurvivesIndexWrap)
{
	kfifo_header f;
	ASSERT_EQ(0, __kfifo_alloc(&f, 8, 4, GFP_KERNEL));
	// The used count is in - out modulo 2^32: after 8 elements in is 6, and 6 - 0xFFFFFFFE is
	// still 8.
	f.in = f.out = 0xFFFFFFFEu;  // indices about to wrap
	u32 in[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, out[10] = {};
	EXPECT_EQ(2u, __kfifo_in(&f, in, 2));
	EXPECT_EQ(6u, __kfifo_in(&f, in + 2, 10)) << "clipped to the 6 free";
	EXPECT_EQ(8u, kfifo_used(&f));
	EXPECT_EQ(0u, kfifo_unused(&f));
	EXPECT_EQ(3u, __kfifo_out(&f, out, 3));
	EXPECT_EQ(3u, out[2]);
	EXPECT_EQ(5u, __kfifo_out_peek(&f, out, 10));
	EXPECT_EQ(8u, out[4]);
	EXPECT_EQ(5u, kfifo_used(&f));
	__kfifo_free(&f);
}

TEST(Kfifo, RecordLengths)
{
	kfifo_header f;
	ASSERT_EQ(0, __kfifo_alloc(&f, 512, 1, GFP_KERNEL));
	unsigned char rec[300], out[300];
	for (int i = 0; i < 300; i++)
		rec[i] = static_cast<unsigned char>(i);
	EXPECT_EQ(255u, __kfifo_in_r(&f, rec, 300, 1)) << "1-byte header clips to 255";
	EXPECT_EQ(255u, __kfifo_len_r(&f, 1));
	EXPECT_EQ(4u, __kfifo_out_r(&f, out, 4, 1));
	EXPECT_EQ(0u, kfifo_used(&f)) << "a short read consumes the whole record";

	f.in = f.out = 0;
	EXPECT_EQ(300u, __kfifo_in_r(&f, rec, 300, 2));
	// The first record takes 302 of the 512 bytes, header included. Another needs 302 and only 210
	// are free, so no part of it is stored.
	EXPECT_EQ(0u, __kfifo_in_r(&f, rec, 300, 2)) << "no room for another";
	EXPECT_EQ(300u, __kfifo_out_peek_r(&f, out, 300, 2));
	EXPECT_EQ(static_cast<unsigned char>(299), out[299]);
	__kfifo_skip_r(&f, 2);
	EXPECT_EQ(0u, kfifo_used(&f));

	// A 2-byte header starting at the last byte wraps.
	f.in = f.out = 511;
	// 258 is 0x0102, stored low byte first: 2 goes to slot 511 and 1 to slot 0.
	EXPECT_EQ(258u, __kfifo_in_r(&f, rec, 258, 2));
	EXPECT_EQ(2, static_cast<unsigned char *>(f.data)[511]);
	EXPECT_EQ(1, static_cast<unsigned char *>(f.data)[0]);
	EXPECT_EQ(258u, __kfifo_len_r(&f, 2));

	scatterlist_entry sg[2];
	sg_init_table(sg, 2);
	f.in = f.out = 0;
	EXPECT_GE(__kfifo_dma_in_prepare_r(&f, sg, 2, 300, 1), 1u);
	EXPECT_EQ(255u, sg[0].length + (sg_is_last(&sg[0]) ? 0 : sg[1].length)) << "DMA request clipped to 255";
	// The finish clips 300 to 255 as well, so in moves by 255 data bytes and 1 header byte.
	__kfifo_dma_in_finish_r(&f, 300, 1);
	EXPECT_EQ(256u, kfifo_used(&f));
	__kfifo_free(&f);
}

TEST(Kfifo, UserCopies)
{
	kfifo_header f;
	ASSERT_EQ(0, __kfifo_alloc(&f, 16, 1, GFP_KERNEL));
	char src[8] = "abcdefg", dst[8] = {};
	unsigned int copied;
	EXPECT_EQ(0, __kfifo_from_user(&f, user_ptr<const void>(reinterpret_cast<uintptr_t>(src)), 8, &copied));
	EXPECT_EQ(8u, copied);
	fakes::set_user_fault_range(reinterpret_cast<uintptr_t>(dst) + 4, reinterpret_cast<uintptr_t>(dst) + 8);
	// The last 4 bytes of dst fault. How many bytes got through is left open; copied only has to
	// match what out moved by.
	EXPECT_EQ(-EFAULT, __kfifo_to_user(&f, user_ptr<void>(reinterpret_cast<uintptr_t>(dst)), 8, &copied));
	fakes::clear_user_fault_range();
	EXPECT_EQ(8u - kfifo_used(&f), copied) << "out advances only over what was copied";
	EXPECT_LT(copied, 8u);
	__kfifo_free(&f);
}
