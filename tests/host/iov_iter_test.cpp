// I/O vector iterators over user, kernel and page segments: what each
// operation moves, where the iterator stands afterwards, and how a fault
// shortens an operation.
#include "kernel_errno.h"

#include "errno.h"
#include "fake_iov.h"
#include "fakes.h"
#include "iov_iter.h"
#include "page.h"
#include "slab.h"

using namespace quarn;

namespace {

// The address limit, the pin results and the recorded pin calls are global, so they are reset on
// both sides of a test and cannot leak into the next.
class IovIter : public ::testing::Test {
protected:
	void SetUp() override { fake_iov::reset(); }
	void TearDown() override { fake_iov::reset(); }
};

user_ptr<void> user(void *p) { return user_ptr<void>(reinterpret_cast<uintptr_t>(p)); }

TEST_F(IovIter, ReadIntoTwoUserSegmentsStopsAtTheUnmappedOne)
{
	char a[8], b[8];
	iovec iov[2] = {{user(a), sizeof(a)}, {user(b), sizeof(b)}};
	io_vector_iterator i;
	iov_iter_init(&i, READ, iov, 2, 16);
	// The end of the range is exclusive, so exactly the eight bytes of b fault while a stays
	// writable.
	fakes::set_user_fault_range(reinterpret_cast<uintptr_t>(b), reinterpret_cast<uintptr_t>(b) + sizeof(b));

	const char data[] = "0123456789abcdef";
	EXPECT_EQ(8u, copy_to_iter(data, 16, &i));
	EXPECT_EQ(0, std::memcmp(a, data, 8));
	// Filling a completely moves the iterator on even though nothing could be stored in b. The
	// count falls from 16 to 8 for the bytes really moved.
	EXPECT_EQ(&iov[1], i.iov) << "at the start of the second segment";
	EXPECT_EQ(0u, i.iov_offset);
	EXPECT_EQ(1u, i.nr_segs);
	EXPECT_EQ(8u, i.count);
}

TEST_F(IovIter, ZeroLengthSegmentsAreSkippedAndCountCapsTheCopy)
{
	char a[4], b[1], c[8];
	iovec iov[3] = {{user(a), sizeof(a)}, {user(b), 0}, {user(c), sizeof(c)}};
	io_vector_iterator i;
	// The segments offer 4 + 0 + 8 = 12 bytes, but the count of 10 is the tighter limit, so c
	// receives only six.
	iov_iter_init(&i, READ, iov, 3, 10);
	const char data[] = "ABCDEFGHIJKLMNOP";
	EXPECT_EQ(10u, copy_to_iter(data, 16, &i)) << "only count bytes";
	EXPECT_EQ(0, std::memcmp(a, "ABCD", 4));
	EXPECT_EQ(0, std::memcmp(c, "EFGHIJ", 6));
	EXPECT_EQ(0u, i.count);
	EXPECT_EQ(&iov[2], i.iov);
	// The last segment is not full, so the iterator stays in it at offset 6 although the count is
	// zero.
	EXPECT_EQ(6u, i.iov_offset);
	EXPECT_EQ(0u, copy_to_iter(data, 4, &i)) << "nothing left";
}

TEST_F(IovIter, ConsumingAWholeSegmentMovesToTheNext)
{
	char buf[12] = "abcdefghijk";
	// The two segments split one buffer of eleven letters and the terminator, so the two reads
	// must join up to the same 12 bytes.
	kvec kv[2] = {{buf, 4}, {buf + 4, 8}};
	io_vector_iterator i;
	iov_iter_kvec(&i, ITER_KVEC | WRITE, kv, 2, 12);
	char out[12] = {};
	EXPECT_EQ(4u, copy_from_iter(out, 4, &i));
	EXPECT_EQ(&kv[1], i.kvec);
	EXPECT_EQ(0u, i.iov_offset);
	EXPECT_EQ(1u, i.nr_segs);
	// Asking for 20 bytes is allowed: the copy is cut to the 8 that remain.
	EXPECT_EQ(8u, copy_from_iter(out + 4, 20, &i));
	EXPECT_EQ(0, std::memcmp(out, buf, 12));
	EXPECT_EQ(0u, i.count);
}

TEST_F(IovIter, KernelAddressLimitMakesUserSegmentsKernelOnes)
{
	char a[4];
	iovec iov[1] = {{user(a), 4}};
	io_vector_iterator i;
	// The limit is sampled when the iterator is set up, so it must be changed before
	// iov_iter_init. The same user array then gives a kernel or a user iterator.
	fake_iov::set_addr_limit_value(KERNEL_ADDR_LIMIT);
	iov_iter_init(&i, READ, iov, 1, 4);
	EXPECT_EQ(ITER_KVEC | READ, i.type);
	fake_iov::set_addr_limit_value(USER_ADDR_LIMIT);
	iov_iter_init(&i, WRITE, iov, 1, 4);
	EXPECT_EQ(WRITE, i.type);
}

TEST_F(IovIter, PageSegmentsCopyAndZero)
{
	alignas(4096) static unsigned char pg_mem[2][4096];
	page *p0 = virt_to_page(pg_mem[0]), *p1 = virt_to_page(pg_mem[1]);
	// The fields are page, length and offset. The first portion ends exactly at its page's end,
	// 4086 + 10 = 4096, and the second starts at offset 0 of the other page.
	bvec_entry bv[2] = {{p0, 10, 4086}, {p1, 6, 0}};
	io_vector_iterator i;
	iov_iter_bvec(&i, ITER_BVEC | READ, bv, 2, 16);
	const char data[] = "0123456789ABCDEF";
	EXPECT_EQ(16u, copy_to_iter(data, 16, &i));
	EXPECT_EQ(0, std::memcmp(&pg_mem[0][4086], data, 10));
	EXPECT_EQ(0, std::memcmp(pg_mem[1], data + 10, 6));

	// Starting over rewinds the iterator but keeps the page contents, so the bytes of the first
	// copy show which ones the zeroing touches.
	iov_iter_bvec(&i, ITER_BVEC | READ, bv, 2, 16);
	// Twelve bytes use up the first portion's 10 and 2 of the second. That leaves 16 - 12 = 4 to
	// clear, so the request for 100 is cut and "AB" survives.
	iov_iter_advance(&i, 12);
	EXPECT_EQ(&bv[1], i.bvec);
	EXPECT_EQ(2u, i.iov_offset);
	EXPECT_EQ(4u, iov_iter_zero(100, &i));
	EXPECT_EQ(0, std::memcmp(pg_mem[1], "AB\0\0\0\0", 6));
}

TEST_F(IovIter, PageCounts)
{
	static const struct {
		const char *what;
		unsigned long base, len;
		int maxpages, pages;
	} cases[] = {
		{"2 bytes at 4095 touch two pages", 4095, 2, 16, 2},
		{"capped at the maximum", 4095, 2, 1, 1},
		{"one whole page", 8192, 4096, 16, 1},
		{"4097 bytes at a page start", 8192, 4097, 16, 2},
	};
	// These addresses are made up and only counted. Two bytes at 4095 end at 4097, so they touch
	// the pages at 0 and at 4096.
	for (const auto &c : cases) {
		iovec iov[1] = {{user_ptr<void>(c.base), c.len}};
		io_vector_iterator i;
		iov_iter_init(&i, READ, iov, 1, c.len);
		EXPECT_EQ(c.pages, iov_iter_npages(&i, c.maxpages)) << c.what;
	}
	// The second segment runs from 0x2ff0 to 0x3010 and crosses the boundary at 0x3000, which
	// makes it two pages.
	kvec kv[2] = {{reinterpret_cast<void *>(0x1000), 0x10}, {reinterpret_cast<void *>(0x2ff0), 0x20}};
	io_vector_iterator i;
	iov_iter_kvec(&i, ITER_KVEC | READ, kv, 2, 0x30);
	EXPECT_EQ(3, iov_iter_npages(&i, 16)) << "kernel segments: one page, then two";
	alignas(4096) static unsigned char pg[4096];
	bvec_entry bv[3] = {{virt_to_page(pg), 100, 0}, {virt_to_page(pg), 0, 0}, {virt_to_page(pg), 100, 0}};
	iov_iter_bvec(&i, ITER_BVEC | READ, bv, 3, 200);
	EXPECT_EQ(2, iov_iter_npages(&i, 16)) << "page segments: one per non-empty portion";
	iov_iter_bvec(&i, ITER_BVEC | READ, bv, 3, 0);
	EXPECT_EQ(0, iov_iter_npages(&i, 16));
}

TEST_F(IovIter, AlignmentAndSingleSegmentCount)
{
	kvec kv[2] = {{reinterpret_cast<void *>(0x1000), 0x10}, {reinterpret_cast<void *>(0x2004), 0x21}};
	io_vector_iterator i;
	iov_iter_kvec(&i, ITER_KVEC | READ, kv, 2, 0x31);
	// The result is the OR of every base and length, here 0x3035. A caller can test its low bits
	// once to learn whether any segment is misaligned.
	EXPECT_EQ(0x1000ul | 0x10 | 0x2004 | 0x21, iov_iter_alignment(&i));
	EXPECT_EQ(0x10u, iov_iter_single_seg_count(&i));
	// 0x14 uses up the first segment's 0x10 bytes and 4 of the second, leaving 0x31 - 0x14 = 0x1d.
	iov_iter_advance(&i, 0x14);
	EXPECT_EQ(0x1du, iov_iter_single_seg_count(&i)) << "one segment left: the count";
}

TEST_F(IovIter, GetPages)
{
	page *pages[4];
	size_t start = 0;
	kvec kv[1] = {{reinterpret_cast<void *>(0x1000), 16}};
	io_vector_iterator i;
	iov_iter_kvec(&i, ITER_KVEC | READ, kv, 1, 16);
	EXPECT_EQ(-EFAULT, iov_iter_get_pages(&i, pages, 16, 4, &start)) << "kernel segments";

	// The buffer starts 0xff0 into its page and ends at 0x10003ff0, so its 0x3000 bytes touch four
	// pages, not three.
	iovec iov[1] = {{user_ptr<void>(0x10000ff0), 0x3000}};
	iov_iter_init(&i, READ, iov, 1, 0x3000);
	EXPECT_EQ(0x3000, iov_iter_get_pages(&i, pages, 0x10000, 4, &start));
	EXPECT_EQ(0xff0u, start);
	// One recorded call also shows that the refused kernel segments above did not reach the
	// pinning step.
	ASSERT_EQ(1u, fake_iov::pin_calls().size());
	// The pinning starts at the page boundary, and the offset within that page comes back
	// separately through start.
	EXPECT_EQ(0x10000000ul, fake_iov::pin_calls()[0].start);
	EXPECT_EQ(4, fake_iov::pin_calls()[0].nr_pages);
	EXPECT_EQ(1, fake_iov::pin_calls()[0].write) << "a read writes the pages";
	EXPECT_EQ(0x3000u, i.count) << "the iterator stays";

	// The part of the first page before the buffer does not count: 8192 - 4080 = 4112 bytes.
	EXPECT_EQ(2 * 4096 - 0xff0, iov_iter_get_pages(&i, pages, 0x10000, 2, &start)) << "capped at two pages";
	// A short pin is no error. The byte count shrinks to what one page holds after the offset,
	// 4096 - 4080 = 16.
	fake_iov::set_pinnable(1);
	EXPECT_EQ(4096 - 0xff0, iov_iter_get_pages(&i, pages, 0x10000, 4, &start)) << "only one page pinned";
	fake_iov::set_pinnable(-EFAULT);
	EXPECT_EQ(-EFAULT, iov_iter_get_pages(&i, pages, 0x10000, 4, &start));

	// This lifts the failure set above, so the allocating variant gets all four pages.
	fake_iov::set_pinnable(-1);
	page **array = nullptr;
	EXPECT_EQ(0x3000, iov_iter_get_pages_alloc(&i, &array, 0x10000, &start));
	ASSERT_NE(nullptr, array);
	// The page array made by the allocating variant belongs to the caller.
	kvfree(array);
}

TEST_F(IovIter, ImportSingleBufferClampsAndChecks)
{
	iovec iov;
	io_vector_iterator i;
	// 0x7ffff000 is the largest page multiple below 2 GiB. Both the iterator and the segment must
	// carry the clamped length.
	EXPECT_EQ(0, iov_iter_import_single_buffer(READ, user_ptr<void>(0), 0x80000000, &iov, &i));
	EXPECT_EQ(0x7ffff000u, i.count);
	EXPECT_EQ(0x7ffff000u, iov.iov_len);
	// The clamped range above ended at 0x7ffff000 and passed. This one would end at 0x80001000 and
	// is refused.
	EXPECT_EQ(-EFAULT, iov_iter_import_single_buffer(READ, user_ptr<void>(0x7ffff000), 0x2000, &iov, &i));
}

TEST_F(IovIter, ImportIovecUsesTheCallersArrayOrAllocates)
{
	static char a[4], b[4];
	iovec user_array[2] = {{user(a), 4}, {user(b), 3}};
	iovec fast[UIO_FASTIOV];
	iovec *p = fast;
	io_vector_iterator i;
	// Two segments fit the caller's array, so they are copied into fast. The pointer is then
	// cleared, which lets a caller pass it to kfree whatever happened.
	EXPECT_EQ(0, import_iovec(READ, user_ptr<const iovec>(reinterpret_cast<uintptr_t>(user_array)), 2, UIO_FASTIOV,
				  &p, &i));
	EXPECT_EQ(nullptr, p) << "the caller's array was used";
	EXPECT_EQ(7u, i.count);
	EXPECT_EQ(fast, i.iov);

	// The pointer is both input and output. The call above cleared it, so it has to name the
	// caller's array again.
	p = fast;
	// A stated capacity of 1 is too small for two segments, which forces an allocation that the
	// caller must free.
	EXPECT_EQ(0, import_iovec(READ, user_ptr<const iovec>(reinterpret_cast<uintptr_t>(user_array)), 2, 1, &p, &i));
	ASSERT_NE(nullptr, p);
	EXPECT_EQ(p, i.iov);
	kfree(p);

	p = fast;
	// 2000 segments exceed the limit of 1024 in Linux. The pointer is cleared on failure too, so
	// there is nothing to free.
	EXPECT_EQ(-EINVAL, import_iovec(READ, user_ptr<const iovec>(reinterpret_cast<uintptr_t>(user_array)), 2000,
					UIO_FASTIOV, &p, &i));
	EXPECT_EQ(nullptr, p);
}

TEST_F(IovIter, DupIterCopiesTheRemainingSegments)
{
	char buf[8];
	kvec kv[3] = {{buf, 2}, {buf + 2, 2}, {buf + 4, 4}};
	io_vector_iterator i, copy;
	iov_iter_kvec(&i, ITER_KVEC | READ, kv, 3, 8);
	// Three bytes use up the first segment and one byte of the second, so two segments remain and
	// the offset is 1.
	iov_iter_advance(&i, 3);
	const void *dup = dup_iter(&copy, &i, GFP_KERNEL);
	ASSERT_NE(nullptr, dup);
	EXPECT_NE(static_cast<const void *>(i.kvec), dup);
	EXPECT_EQ(2u, copy.nr_segs);
	EXPECT_EQ(kv[1].iov_base, copy.kvec[0].iov_base);
	EXPECT_EQ(1u, copy.iov_offset);
	// Only the segment array was duplicated. Both iterators still describe the same buf.
	kfree(dup);
}

TEST_F(IovIter, ChecksumCopyRotatesPiecesAtOddOffsets)
{
	unsigned char data[11];
	for (int k = 0; k < 11; k++)
		data[k] = static_cast<unsigned char>(0x10 + k * 17);
	alignas(4) unsigned char first[3], second[8];
	iovec iov[2] = {{user(first), 3}, {user(second), 8}};
	io_vector_iterator i;
	iov_iter_init(&i, READ, iov, 2, 11);
	u32 sum = 0;
	EXPECT_EQ(11u, csum_and_copy_to_iter(data, 11, &sum, &i));
	u32 a = fake_iov::reference_csum(data, 3, 0), b = fake_iov::reference_csum(data + 3, 8, 0);
	// The second piece starts at the odd offset 3, so its bytes fall in the opposite halves of the
	// 16-bit words. Swapping the bytes within each half of its sum corrects for that before
	// adding.
	u32 rotated = ((b & 0x00ff00ff) << 8) + ((b >> 8) & 0x00ff00ff);
	u32 expected = a + rotated;
	// A sum that wrapped is smaller than what was added, and the lost carry goes back in at the
	// bottom, as ones' complement addition needs.
	expected += expected < rotated;
	EXPECT_EQ(expected, sum) << "the second piece starts at offset 3";
	EXPECT_EQ(0, std::memcmp(second, data + 3, 8));

	// A fault in the second segment: its bytes are not done and add nothing.
	iov_iter_init(&i, WRITE, iov, 2, 11);
	fakes::set_user_fault_range(reinterpret_cast<uintptr_t>(second), reinterpret_cast<uintptr_t>(second) + 8);
	unsigned char out[11];
	sum = 5;
	EXPECT_EQ(3u, csum_and_copy_from_iter(out, 11, &sum, &i));
	// The first array still holds the bytes of the earlier copy. Only its 3 bytes are added to the
	// starting value 5.
	EXPECT_EQ(fake_iov::reference_csum(first, 3, 5), sum);
}

TEST_F(IovIter, ChecksumCopyWithinOneSegment)
{
	unsigned char data[12];
	for (int k = 0; k < 12; k++)
		data[k] = static_cast<unsigned char>(0xe1 + k * 29);
	alignas(4) unsigned char first[8], second[8];
	iovec iov[2] = {{user(first), 8}, {user(second), 8}};
	io_vector_iterator i;
	iov_iter_init(&i, READ, iov, 2, 16);
	// A non-zero start shows that the sum is carried on and not overwritten.
	u32 sum = 7;
	EXPECT_EQ(8u, csum_and_copy_to_iter(data, 8, &sum, &i)) << "the whole first segment";
	EXPECT_EQ(fake_iov::reference_csum(data, 8, 7), sum);
	EXPECT_EQ(0, std::memcmp(first, data, 8));
	EXPECT_EQ(1u, i.nr_segs) << "a filled segment moves the iterator on";
	EXPECT_EQ(0u, i.iov_offset);
	EXPECT_EQ(8u, i.count);
	// Starting again from zero lets the second piece be compared with its own reference sum.
	sum = 0;
	EXPECT_EQ(4u, csum_and_copy_to_iter(data + 8, 4, &sum, &i));
	EXPECT_EQ(fake_iov::reference_csum(data + 8, 4, 0), sum);
	EXPECT_EQ(4u, i.iov_offset) << "part of the second segment";

	// A fault inside one segment: nothing counts as moved, the sum and the
	// iterator stay.
	iov_iter_init(&i, WRITE, iov, 2, 16);
	// The whole first segment faults, and the 6 bytes asked for lie inside it, so no earlier piece
	// can count as done.
	fakes::set_user_fault_range(reinterpret_cast<uintptr_t>(first), reinterpret_cast<uintptr_t>(first) + 8);
	unsigned char out[8];
	sum = 9;
	EXPECT_EQ(0u, csum_and_copy_from_iter(out, 6, &sum, &i));
	EXPECT_EQ(9u, sum);
	EXPECT_EQ(0u, i.iov_offset);
	EXPECT_EQ(16u, i.count);
}

TEST_F(IovIter, FaultInReadable)
{
	static char buf[16];
	iovec iov[1] = {{user(buf), 16}};
	io_vector_iterator i;
	iov_iter_init(&i, WRITE, iov, 1, 16);
	EXPECT_EQ(0, iov_iter_fault_in_readable(&i, 16));
	EXPECT_EQ(0, iov_iter_fault_in_multipages_readable(&i, 16));
	// Only the last byte faults now. The check still succeeds because touching a page's first byte
	// is enough for the rest of that page.
	fakes::set_user_fault_range(reinterpret_cast<uintptr_t>(buf + 15), reinterpret_cast<uintptr_t>(buf + 16));
	EXPECT_EQ(0, iov_iter_fault_in_readable(&i, 16)) << "the last byte is on the first's page";
	fakes::set_user_fault_range(reinterpret_cast<uintptr_t>(buf), reinterpret_cast<uintptr_t>(buf + 1));
	EXPECT_EQ(-EFAULT, iov_iter_fault_in_readable(&i, 16));
	EXPECT_EQ(-EFAULT, iov_iter_fault_in_multipages_readable(&i, 16));
	// The first byte of buf is still marked as faulting, so success here shows that the user check
	// is skipped for kernel segments.
	kvec kv[1] = {{buf, 16}};
	iov_iter_kvec(&i, ITER_KVEC | WRITE, kv, 1, 16);
	EXPECT_EQ(0, iov_iter_fault_in_readable(&i, 16)) << "kernel segments never fault";
}

}  // namespace
