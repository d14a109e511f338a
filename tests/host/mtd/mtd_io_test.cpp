// The MTD entry points: their range and flag checks come before the
// method, the bit-flip threshold turns a corrected count into EUCLEAN,
// and the vector and buffer helpers.
#include "mtd_fixture.h"

#include "iov_iter.h"

namespace mtdtest {
namespace {

// Calls the entry points on a master whose call counters show whether a method was reached, so a
// refusal can be told from a failure inside the method. A RAM chip takes its place where the
// stored bytes matter. The counting master is never registered, so values that registration would
// fill in, such as the bit-flip threshold, are set by the tests themselves.
class MtdIo : public MtdTest {
protected:
	void SetUp() override
	{
		MtdTest::SetUp();
		counting_setup(&dev, "dev", 0x100000, 0x20000);
	}
	counting_master dev;
	u8 buf[4096];
	size_t done = 7;
};

TEST_F(MtdIo, ReadRangeComesFirstAndEmptyReadsCallNothing)
{
	struct {
		loff_t from;
		size_t len;
		int expected;
		int calls;
		const char *what;
	} cases[] = {
		{0x100000, 0, -EINVAL, 0, "offset = size, length 0"},
		{-1, 16, -EINVAL, 0, "negative offset"},
		{0xFFFF0, 0x20, -EINVAL, 0, "length past the end"},
		{0x1000, 0, 0, 0, "length 0 at a valid offset"},
		{0xFFFF0, 0x10, 0, 1, "the last bytes"},
	};
	for (auto &c : cases) {
		dev.read_calls = 0;
		// A value no case expects, so a call that leaves the count unwritten is noticed.
		done = 7;
		EXPECT_EQ(mtd_read(&dev.mtd, c.from, c.len, &done, buf), c.expected) << c.what;
		EXPECT_EQ(dev.read_calls, c.calls) << c.what;
		EXPECT_EQ(done, c.calls ? c.len : 0u) << c.what;
	}
}

TEST_F(MtdIo, BitFlipThresholdMakesEuclean)
{
	// The method's result is a corrected bit count or an error. A count of 3 reaches threshold 3
	// but not 4. With strength 0 there is no correction to judge, so even 9 against threshold 1
	// reads as success. Errors pass through unchanged.
	struct {
		u32 strength, threshold;
		int method, expected;
	} cases[] = {
		{4, 3, 3, -EUCLEAN}, {4, 4, 3, 0}, {0, 0, 3, 0}, {0, 1, 9, 0}, {4, 3, -EBADMSG, -EBADMSG}, {4, 3, -EIO, -EIO},
	};
	for (auto &c : cases) {
		dev.mtd.ecc_strength = c.strength;
		dev.mtd.bitflip_threshold = c.threshold;
		dev.read_result = c.method;
		// Without this the 0x5A left by the previous round would satisfy the data check.
		memset(buf, 0, sizeof(buf));
		EXPECT_EQ(mtd_read(&dev.mtd, 0, 512, &done, buf), c.expected)
			<< "strength " << c.strength << " threshold " << c.threshold << " method " << c.method;
		EXPECT_EQ(done, 512u);
		EXPECT_EQ(buf[511], 0x5A) << "the data is delivered";
	}
}

TEST_F(MtdIo, ModifyingCallsCheckRangeBeforeTheWritableFlag)
{
	dev.mtd.flags = 0;
	EXPECT_EQ(mtd_write(&dev.mtd, 0x100000, 1, &done, buf), -EINVAL) << "bad range first";
	EXPECT_EQ(mtd_write(&dev.mtd, 0, 1, &done, buf), -EROFS) << "no write method";
	// Here the missing method is found before the range is looked at: 0x200000 is twice the size,
	// yet the answer is not -EINVAL.
	EXPECT_EQ(mtd_panic_write(&dev.mtd, 0x200000, 1, &done, buf), -EOPNOTSUPP) << "no panic_write, bad range";
	EXPECT_EQ(mtd_block_markbad(&dev.mtd, 0x200000), -EOPNOTSUPP) << "no block_markbad, whatever the offset";
	EXPECT_EQ(mtd_block_isbad(&dev.mtd, 0x20000), 0) << "no block_isbad: good";
	// The bad-block queries do it the other way round and check the offset first, although neither
	// method is filled in.
	EXPECT_EQ(mtd_block_isbad(&dev.mtd, 0x100000), -EINVAL);
	EXPECT_EQ(mtd_block_isreserved(&dev.mtd, 0x100000), -EINVAL);
	EXPECT_EQ(mtd_lock(&dev.mtd, 0, 0x1000), -EOPNOTSUPP);
	mtd_oob_request ops = {};
	EXPECT_EQ(mtd_read_oob(&dev.mtd, 0, &ops), -EOPNOTSUPP);
	mtd_erase_request req = {};
	req.length = 0x20000;
	EXPECT_EQ(mtd_erase(&dev.mtd, &req), -EROFS);
	EXPECT_EQ(dev.erase_calls, 0);
}

TEST_F(MtdIo, EmptyEraseRunsTheCallbackAtOnce)
{
	// Static because a lambda used as a plain function pointer can't capture locals.
	static int calls;
	static u8 state_seen;
	static u64 fail_seen;
	calls = 0;
	mtd_erase_request req = {};
	req.device = &dev.mtd;
	req.address = 0x20000;
	// A stale value, to show that the call resets the failure address. The length stays 0 from the
	// initializer.
	req.fail_address = 5;
	req.callback = [](mtd_erase_request *r) {
		calls++;
		state_seen = r->state;
		fail_seen = r->fail_address;
	};
	EXPECT_EQ(mtd_erase(&dev.mtd, &req), 0);
	EXPECT_EQ(calls, 1);
	EXPECT_EQ(state_seen, MTD_ERASE_DONE);
	EXPECT_EQ(fail_seen, MTD_FAIL_ADDR_UNKNOWN);
	EXPECT_EQ(dev.erase_calls, 0);

	req.address = 0x100000;
	EXPECT_EQ(mtd_erase(&dev.mtd, &req), -EINVAL) << "address at the size";
	// 0xE0000 + 0x40000 is 0x120000, past the size of 0x100000.
	req.address = 0xE0000;
	req.length = 0x40000;
	EXPECT_EQ(mtd_erase(&dev.mtd, &req), -EINVAL) << "length past the end";
}

int empty_user_write(mtd_device *, loff_t, size_t, size_t *done, const u8 *)
{
	*done = 0;
	// Success with nothing written. The entry point has to turn this into an error when bytes were
	// asked for, or a caller looping until all is written would never end.
	return 0;
}

TEST_F(MtdIo, UserRegisterWriteThatWritesNothingIsOutOfRoom)
{
	dev.mtd.write_user_prot_reg = empty_user_write;
	EXPECT_EQ(mtd_write_user_prot_reg(&dev.mtd, 0, 16, &done, buf), -ENOSPC);
	EXPECT_EQ(mtd_write_user_prot_reg(&dev.mtd, 0, 0, &done, buf), 0);
	dev.mtd.write_user_prot_reg = nullptr;
	EXPECT_EQ(mtd_write_user_prot_reg(&dev.mtd, 0, 16, &done, buf), -EOPNOTSUPP);
}

TEST_F(MtdIo, VectorWriteStopsAtTheFirstFailure)
{
	ram_mtd *r = ram("chip", 0x10000, 0x1000, 512, 16);
	static u8 a[512], b[1024], c[512];
	memset(a, 0x11, sizeof(a));
	memset(b, 0x22, sizeof(b));
	memset(c, 0x33, sizeof(c));
	// The empty vector in the middle must be passed over. The rest fill page 0, pages 1 and 2, and
	// page 3: 512 + 1024 + 512 = 2048 bytes.
	kvec vecs[] = {{a, sizeof(a)}, {nullptr, 0}, {b, sizeof(b)}, {c, sizeof(c)}};
	EXPECT_EQ(mtd_writev(&r->mtd, vecs, 4, 0, &done), 0);
	EXPECT_EQ(done, 2048u);
	EXPECT_EQ(ram_mtd_page(r, 2)[0], 0x22);
	EXPECT_EQ(ram_mtd_page(r, 3)[511], 0x33);

	// Writing from 0x800 starts at page 4, so the second vector covers pages 5 and 6 and fails on
	// its second half.
	ram_mtd_fault fault = {RAM_MTD_OP_PROGRAM, 6, 0, 1, -EIO, 0, false};
	ram_mtd_add_fault(r, &fault);
	EXPECT_EQ(mtd_writev(&r->mtd, vecs, 4, 0x800, &done), -EIO);
	EXPECT_EQ(done, 1024u) << "the first vector and the first page of the second";
	EXPECT_EQ(ram_mtd_page(r, 7)[0], 0xFF) << "nothing after the failure";

	r->mtd.flags = 0;
	EXPECT_EQ(mtd_writev(&r->mtd, vecs, 4, 0, &done), -EROFS);
}

TEST_F(MtdIo, TransferBufferShrinksToOnePageUnderPressure)
{
	// Smaller than a 4096-byte page, so the page and not the write size sets the floor.
	dev.mtd.writesize = 2048;
	size_t size = 20 << 20;
	fakes::fail_allocations_after(0);
	EXPECT_EQ(mtd_kmalloc_up_to(&dev.mtd, &size), nullptr);
	EXPECT_EQ(size, 4096u) << "8 MiB halved down to the floor, then the ordinary try";
	fakes::fail_allocations_after(-1);

	size = 100;
	void *p = mtd_kmalloc_up_to(&dev.mtd, &size);
	EXPECT_NE(p, nullptr);
	EXPECT_EQ(size, 100u);
	kfree(p);
	size = 20 << 20;
	p = mtd_kmalloc_up_to(&dev.mtd, &size);
	// A 20 MiB request is capped at 8 MiB even when memory is available.
	EXPECT_EQ(size, 8u << 20);
	kfree(p);
}

}  // namespace
}  // namespace mtdtest
