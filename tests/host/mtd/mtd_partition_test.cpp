// MTD partitions: placement of a list (appended, next block, retained,
// out of reach, truncated), partial-block partitions and their erase,
// forwarding with the offset, the ECC and bad-block counters, run-time
// addition and removal, and the parser list.
#include "mtd_fixture.h"

#include "err.h"

namespace mtdtest {
namespace {

using Partitions = MtdTest;

// Finds a registered device by walking the numbers upwards from 0, each step resuming after the
// number just seen. The tests need it because partition devices are made inside the core and never
// handed back. Null means no device has the name, which the tests also use to prove absence; if
// two share a name the higher number wins. No reference is taken, so the pointer is good only
// until the device is removed.
mtd_device *device_named(const char *name)
{
	mtd_device *found = nullptr;
	// The walk steps through the shared table, so the lock is held from the first lookup to the
	// last.
	mtd_table_lock();
	for (mtd_device *m = __mtd_next_device(0); m; m = __mtd_next_device(m->number + 1))
		if (!std::strcmp(m->name, name))
			found = m;
	mtd_table_unlock();
	return found;
}

TEST_F(Partitions, BoardListOnA64MiBMaster)
{
	counting_master &nand = counting("nand", 64 << 20, 0x4000);
	counting_master &first = counting("first", 0x100000, 0x4000);
	// Takes number 0, so the partitions of nand become mtd1 and mtd2.
	mtd_registry_add(&first.mtd);

	mtd_partition_spec parts[] = {
		{"boot", 4 << 20, 0, 0, nullptr},
		{"rootfs", MTDPART_SIZ_FULL, MTDPART_OFS_APPEND, 0, nullptr},
	};
	// No parser of this name exists, so the driver's own list below is used.
	const char *const names[] = {"no-such-parser", nullptr};
	ASSERT_EQ(mtd_device_parse_register(&nand.mtd, names, nullptr, parts, 2), 0);
	EXPECT_TRUE(log_has("\0015Creating 2 MTD partitions on \"nand\":\n"));
	EXPECT_TRUE(log_has("\0015" "0x000000000000-0x000000400000 : \"boot\"\n"));
	EXPECT_TRUE(log_has("\0015" "0x000000400000-0x000004000000 : \"rootfs\"\n"));
	EXPECT_FALSE(device_is_registered(&nand.mtd.device)) << "the master is not a device of its own";
	EXPECT_EQ(fake_mtd::read_attribute("mtd1", "name"), "boot\n");
	EXPECT_EQ(fake_mtd::read_attribute("mtd2", "name"), "rootfs\n");
	EXPECT_EQ(fake_mtd::read_attribute("mtd1", "offset"), "0\n");
	EXPECT_EQ(fake_mtd::read_attribute("mtd2", "offset"), "4194304\n");
	EXPECT_EQ(fake_mtd::read_attribute("mtd2", "size"), "62914560\n");
	// The offset file exists only on partitions and comes after the attributes every device has.
	EXPECT_EQ(fake_mtd::attribute_names("mtd2").back(), "offset");
	EXPECT_EQ(fake_mtd::read_attribute("mtd0", "offset"), "(none)") << "not a partition";

	mtd_device *rootfs = device_named("rootfs");
	ASSERT_NE(rootfs, nullptr);
	EXPECT_TRUE(mtd_is_partition(rootfs));
	EXPECT_FALSE(mtd_is_partition(&first.mtd));
	EXPECT_EQ(mtdpart_get_master(rootfs), &nand.mtd);
	EXPECT_EQ(mtdpart_get_offset(rootfs), 4u << 20);
	// The device size of a partition is that of the whole chip, not its own 60 MiB.
	EXPECT_EQ(mtd_get_device_size(rootfs), 64u << 20);
	EXPECT_EQ(mtdpart_get_master(&first.mtd), &first.mtd);

	// A read of the partition is the master's read at the offset.
	u8 buf[16];
	size_t done;
	EXPECT_EQ(mtd_read(rootfs, 0x100, 16, &done, buf), 0);
	EXPECT_EQ(nand.read_calls, 1);
	EXPECT_EQ(mtd_read(rootfs, 60 << 20, 1, &done, buf), -EINVAL) << "tested against the partition's size";
}

TEST_F(Partitions, PlacementOfSpecialOffsetsAndSizes)
{
	// Blocks are 0x20000 bytes, so next-block offsets round up to a multiple of that. For f the
	// size field says how much to leave free: 0x100000 - 0xB0000 is 0x50000, less 0x30000 gives
	// 0x20000. For h, 0xE0000 + 0x40000 overruns the end by 0x20000, which is cut off.
	counting_master &m = counting("m", 0x100000, 0x20000);
	mtd_partition_spec parts[] = {
		{"a", 0x30100, 0, 0, nullptr},
		{"b", 0x10000, MTDPART_OFS_NEXTBLK, 0, nullptr},  // after 0x30100: moved to 0x40000
		{"c", 0x10000, MTDPART_OFS_NEXTBLK, 0, nullptr},  // after 0x50000: moved to 0x60000
		{"d", 0x20000, MTDPART_OFS_NEXTBLK, 0, nullptr},  // after 0x70000: moved to 0x80000
		{"e", 0x10000, MTDPART_OFS_NEXTBLK, 0, nullptr},  // after 0xA0000: stays, silently
		{"f", 0x30000, MTDPART_OFS_RETAIN, 0, nullptr},  // from 0xB0000, leaving 0x30000: 0x20000
		{"g", 0x10000, 0x200000, 0, nullptr},		   // out of reach
		{"h", 0x40000, 0xE0000, 0, nullptr},		   // truncated to 0x20000
		{"i", 0x10000, MTDPART_OFS_RETAIN, 0, nullptr},  // after the end: no space
	};
	ASSERT_EQ(mtd_add_partitions(&m.mtd, parts, 9), 0);
	// The number in the message is the place in the list, counted from 0, so partition 1 is b.
	EXPECT_TRUE(log_has("\0015Moving partition 1: 0x000000030100 -> 0x000000040000\n"));
	EXPECT_TRUE(log_has("\0015Moving partition 2: 0x000000050000 -> 0x000000060000\n"));
	EXPECT_TRUE(log_has("\0015Moving partition 3: 0x000000070000 -> 0x000000080000\n"));
	EXPECT_FALSE(log_has("Moving partition 4")) << "already on a boundary";
	EXPECT_TRUE(log_has("\0013mtd: partition \"g\" is out of reach -- disabled\n"));
	EXPECT_TRUE(log_has("\0014mtd: partition \"h\" extends beyond the end of device \"m\" -- size truncated to 0x20000\n"));
	EXPECT_TRUE(log_has("\0013mtd partition \"i\" doesn't have enough space: 0x0 < 0x10000, disabled\n"));

	// The disabled g and i are still registered, with offset and size 0. Dropping them would shift
	// the number of each later partition.
	struct {
		const char *name;
		u64 offset, size;
	} expected[] = {
		{"a", 0, 0x30100},	 {"b", 0x40000, 0x10000}, {"c", 0x60000, 0x10000},
		{"d", 0x80000, 0x20000}, {"e", 0xA0000, 0x10000}, {"f", 0xB0000, 0x20000},
		{"g", 0, 0},		 {"h", 0xE0000, 0x20000}, {"i", 0, 0},
	};
	int number = 0;
	for (auto &e : expected) {
		mtd_device *p = device_named(e.name);
		ASSERT_NE(p, nullptr) << e.name;
		// The master itself is not registered, so the first partition gets number 0.
		EXPECT_EQ(p->number, number++) << e.name << ": disabled ones keep their place";
		EXPECT_EQ(mtdpart_get_offset(p), e.offset) << e.name;
		EXPECT_EQ(p->size, e.size) << e.name;
	}
}

TEST_F(Partitions, PartialBlockPartitionsErasePrivatelyOrBecomeReadOnly)
{
	// The chip has two blocks. The small partition is just the last page of the first: 0x1F800 +
	// 0x800 = 0x20000. Erasing it means erasing the neighbours too, so they have to be saved and
	// written back.
	ram_mtd *r = ram("chip", 0x40000, 0x20000, 0x800, 64);
	mtd_partition_spec parts[] = {
		{"small", 0x800, 0x1F800, 0, nullptr},
		{"wide", 0x30000, 0x10000, 0, nullptr},
	};
	ASSERT_EQ(mtd_add_partitions(&r->mtd, parts, 2), 0);
	mtd_device *small = device_named("small"), *wide = device_named("wide");
	EXPECT_EQ(small->flags, MTD_WRITABLE | MTD_PARTIAL_ERASE);
	EXPECT_EQ(small->erasesize, 0x800u);
	EXPECT_EQ(wide->flags, MTD_PARTIAL_ERASE) << "larger than one block: read-only";

	// The bytes vary with their position, so a block written back with one constant value would
	// not pass.
	for (u32 i = 0; i < 0x20000; i++)
		r->data[i] = static_cast<u8>(i * 7);
	mtd_erase_request req = {};
	req.device = small;
	req.length = 0x800;
	ASSERT_EQ(mtd_erase(small, &req), 0);
	EXPECT_EQ(req.state, MTD_ERASE_DONE);
	EXPECT_EQ(req.address, 0u) << "given back in the partition's space";
	EXPECT_EQ(req.length, 0x800u);
	// One erase of the full master block served the 0x800-byte request.
	EXPECT_EQ(r->counts.block_erases, 1u);
	bool kept = true, erased = true;
	// The comparisons are gathered into one flag, so a failure gives one message and not one for
	// each byte.
	for (u32 i = 0; i < 0x1F800; i++)
		kept &= r->data[i] == static_cast<u8>(i * 7);
	for (u32 i = 0x1F800; i < 0x20000; i++)
		erased &= r->data[i] == 0xFF;
	EXPECT_TRUE(kept) << "the other 0x1F800 bytes of the block are back";
	EXPECT_TRUE(erased);
	// The save buffer hangs on the request only while the erase runs. Null afterwards means no
	// later user can free or reuse it.
	EXPECT_EQ(req.partial_buffer, nullptr);
}

TEST_F(Partitions, FailedWriteBackFailsTheErase)
{
	ram_mtd *r = ram("chip", 0x40000, 0x20000, 0x800, 64);
	mtd_partition_spec spec = {"small", 0x800, 0x1F800, 0, nullptr};
	ASSERT_EQ(mtd_add_partitions(&r->mtd, &spec, 1), 0);
	mtd_device *small = device_named("small");
	memset(r->data, 0x3C, 0x20000);

	// Page 5 is one of the 63 neighbour pages, not the partition's own page 63. The block erase
	// therefore succeeds and only the write-back fails.
	ram_mtd_fault fault = {RAM_MTD_OP_PROGRAM, 5, 0, 1, -EIO, 0, false};
	ram_mtd_add_fault(r, &fault);
	static u8 state_at_callback;
	mtd_erase_request req = {};
	req.device = small;
	req.length = 0x800;
	req.callback = [](mtd_erase_request *rq) { state_at_callback = rq->state; };
	EXPECT_EQ(mtd_erase(small, &req), -EIO);
	// The master had already finished its erase when the write-back failed, so the state has to be
	// changed before the caller's callback runs.
	EXPECT_EQ(req.state, MTD_ERASE_FAILED);
	EXPECT_EQ(state_at_callback, MTD_ERASE_FAILED) << "the waiter sees the failure";
	EXPECT_EQ(req.fail_address, 0u) << "the partition's block";
	EXPECT_TRUE(log_has("\0013mtd: partition \"small\": writing back 0x1f800 bytes at 0x000000000000 after an erase failed (-5)\n"));
	EXPECT_EQ(req.partial_buffer, nullptr);
}

TEST_F(Partitions, CorrectedNeighboursDoNotStopTheErase)
{
	ram_mtd *r = ram("chip", 0x40000, 0x20000, 0x800, 64);
	mtd_partition_spec spec = {"small", 0x800, 0x1F800, 0, nullptr};
	ASSERT_EQ(mtd_add_partitions(&r->mtd, &spec, 1), 0);
	mtd_device *small = device_named("small");
	// One corrected bit on a neighbour page. The data read is good, so the erase may go on with
	// it.
	ram_mtd_fault flip = {RAM_MTD_OP_READ, 3, 0, 1, 0, 1, false};
	ram_mtd_add_fault(r, &flip);
	mtd_erase_request req = {};
	req.device = small;
	req.length = 0x800;
	EXPECT_EQ(mtd_erase(small, &req), 0);
	EXPECT_EQ(req.state, MTD_ERASE_DONE);

	// Now the same page can't be read at all. Erasing would lose its contents, so the read has to
	// come first and its failure has to end the request. The erase count below stays at the 1 from
	// the first request.
	ram_mtd_fault bad = {RAM_MTD_OP_READ, 3, 0, 1, -EIO, 0, false};
	ram_mtd_add_fault(r, &bad);
	EXPECT_EQ(mtd_erase(small, &req), -EIO) << "an unread neighbour stops the erase before the master";
	EXPECT_EQ(r->counts.block_erases, 1u);
}

TEST_F(Partitions, EraseAndFailuresComeBackInThePartitionsSpace)
{
	ram_mtd *r = ram("chip", 0x80000, 0x20000, 0x800, 64);
	// b starts at 0x20000 and covers blocks 1 to 3 of the chip.
	mtd_partition_spec parts[] = {{"a", 0x20000, 0, 0, nullptr}, {"b", 0x60000, MTDPART_OFS_APPEND, 0, nullptr}};
	ASSERT_EQ(mtd_add_partitions(&r->mtd, parts, 2), 0);
	mtd_device *b = device_named("b");
	ram_mtd_set_bad(r, 2);
	mtd_erase_request req = {};
	req.device = b;
	req.length = 0x40000;
	EXPECT_EQ(mtd_erase(b, &req), -EIO);
	// Bad block 2 lies at 0x40000 in the chip, which is 0x20000 in b.
	EXPECT_EQ(req.fail_address, 0x20000u);
	EXPECT_EQ(req.address, 0u);
	// Offset 0x40000 in b is 0x60000 in the chip, block 3, beyond the bad one.
	req.address = 0x40000;
	req.length = 0x20000;
	EXPECT_EQ(mtd_erase(b, &req), 0);
	EXPECT_EQ(req.address, 0x40000u);
	EXPECT_EQ(r->counts.block_erases, 2u) << "block 1 before the bad one, then block 3";
}

TEST_F(Partitions, MaskedPartitionsAndCounters)
{
	ram_mtd *r = ram("chip", 0x100000, 0x20000, 0x800, 64);
	// The marks are set before the partitions are added, because each partition's counters are
	// filled when it is made. Block 1 falls in the first partition, blocks 5 and 7 in the second.
	ram_mtd_set_bad(r, 1);
	ram_mtd_set_bad(r, 5);
	ram_mtd_set_reserved(r, 7);
	// The mask names flags to take away, so MTD_WRITABLE here makes the partition read-only.
	mtd_partition_spec parts[] = {
		{"ro", 0x40000, 0, MTD_WRITABLE, nullptr},
		{"rest", MTDPART_SIZ_FULL, MTDPART_OFS_APPEND, 0, nullptr},
	};
	ASSERT_EQ(mtd_add_partitions(&r->mtd, parts, 2), 0);
	mtd_device *ro = device_named("ro"), *rest = device_named("rest");
	EXPECT_EQ(ro->ecc_counters.bad_blocks, 1u);
	EXPECT_EQ(rest->ecc_counters.bad_blocks, 1u);
	EXPECT_EQ(rest->ecc_counters.bbt_blocks, 1u) << "the table's block is not counted bad";
	size_t done;
	u8 page[0x800] = {};
	EXPECT_EQ(mtd_write(ro, 0, sizeof(page), &done, page), -EROFS);
	EXPECT_EQ(mtd_block_markbad(ro, 0), -EROFS);
	// 0x40000 + 0x60000 is 0xA0000, the start of block 5.
	EXPECT_EQ(mtd_block_isbad(rest, 0x60000), 1);
	EXPECT_EQ(mtd_block_markbad(rest, 0), 0);
	EXPECT_EQ(rest->ecc_counters.bad_blocks, 2u);
	EXPECT_EQ(mtd_block_isbad(&r->mtd, 0x40000), 1) << "marked in the master at the offset";

	// Corrected and failed reads count where they were read.
	ram_mtd_fault flip = {RAM_MTD_OP_READ, 0x100, 0, 1, 0, 1, false};
	ram_mtd_fault fail = {RAM_MTD_OP_READ, 0x101, 0, 1, -EBADMSG, 0, false};
	ram_mtd_add_fault(r, &flip);
	ram_mtd_add_fault(r, &fail);
	// Page 0x100 starts at 0x80000 in the chip, which is 0x40000 in this partition. The page after
	// it carries the uncorrectable error.
	EXPECT_EQ(mtd_read(rest, 0x40000, 0x800, &done, page), -EUCLEAN);
	EXPECT_EQ(rest->ecc_counters.corrected_bits, 1u);
	EXPECT_EQ(mtd_read(rest, 0x40800, 0x800, &done, page), -EBADMSG);
	EXPECT_EQ(rest->ecc_counters.ecc_failures, 1u);
	// The other partition of the same chip must not pick up these counts.
	EXPECT_EQ(ro->ecc_counters.corrected_bits, 0u);
}

TEST_F(Partitions, OobRequestsAreMeasuredAgainstThePartition)
{
	ram_mtd *r = ram("chip", 0x100000, 0x20000, 0x800, 64);
	mtd_partition_spec parts[] = {{"a", 0x20000, 0, 0, nullptr}, {"b", 0x20000, MTDPART_OFS_APPEND, 0, nullptr}};
	ASSERT_EQ(mtd_add_partitions(&r->mtd, parts, 2), 0);
	mtd_device *a = device_named("a");
	u8 oob[64 * 4];
	mtd_oob_request ops = {};
	ops.mode = MTD_OPS_AUTO_OOB;
	// The request starts at 0x1F800, the last page of a, so only one page of OOB is within reach.
	// In this mode just the free bytes count, 38 a page, and 76 would run into b.
	ops.oob_buffer = oob;
	ops.oob_length = 38 * 2;  // two pages of free bytes, from the last page: too many
	EXPECT_EQ(mtd_read_oob(a, 0x1F800, &ops), -EINVAL);
	ops.oob_length = 38;
	EXPECT_EQ(mtd_read_oob(a, 0x1F800, &ops), 0);
	EXPECT_EQ(ops.oob_done_length, 38u);
	// With placed OOB all 64 bytes of the page count, so 64 fits and 65 does not.
	ops.mode = MTD_OPS_PLACE_OOB;
	ops.oob_length = 64;
	EXPECT_EQ(mtd_read_oob(a, 0x1F800, &ops), 0) << "measured with the whole OOB size";
	ops.oob_length = 65;
	EXPECT_EQ(mtd_read_oob(a, 0x1F800, &ops), -EINVAL);
	EXPECT_EQ(mtd_read_oob(a, 0x20000, &ops), -EINVAL) << "at the size";
	u8 data[0x1000];
	// Without an OOB buffer only the data is measured: 0x1F800 + 0x1000 is 0x20800, past the end
	// at 0x20000.
	ops.oob_buffer = nullptr;
	ops.data_buffer = data;
	ops.length = 0x1000;
	EXPECT_EQ(mtd_read_oob(a, 0x1F800, &ops), -EINVAL) << "data past the end";
	EXPECT_EQ(mtd_oob_write(a, 0x1F800, &ops), -EINVAL);

	// An OOB write through the second partition lands in the master at its offset.
	u8 tag[4] = {1, 2, 3, 4};
	mtd_oob_request w = {};
	w.mode = MTD_OPS_AUTO_OOB;
	w.oob_buffer = tag;
	w.oob_length = 4;
	ASSERT_EQ(mtd_oob_write(device_named("b"), 0x800, &w), 0);
	// b starts at page 0x40, so offset 0x800 is page 0x41. The free bytes begin at OOB byte 2,
	// which puts the four tag bytes at 2 to 5.
	EXPECT_EQ(ram_mtd_page_oob(r, 0x41)[2], 1);
	EXPECT_EQ(ram_mtd_page_oob(r, 0x41)[5], 4);
}

TEST_F(Partitions, RunTimeAdditionAndRemoval)
{
	ram_mtd *r = ram("chip", 0x100000, 0x20000, 0x800, 64);
	// The special offsets have a meaning only within a list, where there is a partition before. A
	// single addition needs a real offset.
	EXPECT_EQ(mtd_add_partition(&r->mtd, "x", static_cast<s64>(MTDPART_OFS_APPEND), 0x20000), -EINVAL);
	EXPECT_EQ(mtd_add_partition(&r->mtd, "x", static_cast<s64>(MTDPART_OFS_NEXTBLK), 0x20000), -EINVAL);
	EXPECT_EQ(mtd_add_partition(&r->mtd, "x", 0x200000, 0), -EINVAL) << "nothing left";
	// 0x100000 - 0xC0000 leaves 0x40000.
	ASSERT_EQ(mtd_add_partition(&r->mtd, "tail", 0xC0000, 0), 0);
	mtd_device *tail = device_named("tail");
	ASSERT_NE(tail, nullptr);
	EXPECT_EQ(tail->size, 0x40000u) << "length 0 runs to the end";

	counting_master &other = counting("other", 0x100000, 0x20000);
	mtd_registry_add(&other.mtd);
	// The number is valid and in use, but its device belongs to no master but itself, so deletion
	// checks the owner and not just the number.
	EXPECT_EQ(mtd_del_partition(&r->mtd, other.mtd.number), -EINVAL) << "not a partition of that master";

	// Number -1 asks for a search by pointer. The reference taken here is what makes the deletion
	// below answer -EBUSY.
	mtd_device *held = get_mtd_device(tail, -1);
	ASSERT_EQ(held, tail);
	EXPECT_EQ(mtd_del_partition(&r->mtd, tail->number), -EBUSY);
	EXPECT_TRUE(mtd_is_partition(tail)) << "it stays";
	put_mtd_device(held);
	// The pointer is not used after this, and the check that follows goes by name.
	EXPECT_EQ(mtd_del_partition(&r->mtd, tail->number), 0);
	EXPECT_EQ(device_named("tail"), nullptr);
}

int fixed_parse(mtd_device *, mtd_partition_spec **parts, void *data)
{
	*static_cast<int *>(data) += 1;
	// Allocated because the list passes to the caller, which has to free it.
	auto *list = static_cast<mtd_partition_spec *>(kzalloc(sizeof(mtd_partition_spec), GFP_KERNEL));
	*list = {"parsed", 0x20000, 0, 0, nullptr};
	*parts = list;
	// The result is the number of entries in the list. A negative value would be an error.
	return 1;
}

int failing_parse(mtd_device *, mtd_partition_spec **, void *) { return -EIO; }

TEST_F(Partitions, ParsersAreAskedInOrderAndFailuresFallThrough)
{
	ram_mtd *r = ram("chip", 0x100000, 0x20000, 0x800, 64);
	// The parser list points at these two locals while they are registered, which is why both are
	// taken off again at the end.
	mtd_parser failing = {{}, nullptr, "failing", failing_parse, MTD_PARSER_GENERAL};
	mtd_parser fixed = {{}, nullptr, "fixed", fixed_parse, MTD_PARSER_GENERAL};
	register_mtd_parser(&failing);
	register_mtd_parser(&fixed);
	int calls = 0;
	// Three cases in one pass: an error moves on to the next name, an unknown name is first asked
	// for as a module and then passed over, and the last one delivers. A null ends the names.
	const char *const names[] = {"failing", "absent", "fixed", nullptr};
	mtd_partition_spec own = {"own", 0x40000, 0, 0, nullptr};
	ASSERT_EQ(mtd_device_parse_register(&r->mtd, names, &calls, &own, 1), 0);
	EXPECT_EQ(calls, 1) << "the parser data reaches the parser";
	EXPECT_TRUE(log_has("\0015" "1 fixed partitions found on MTD device chip\n"));
	EXPECT_NE(device_named("parsed"), nullptr);
	EXPECT_EQ(device_named("own"), nullptr) << "a parser's list wins over the driver's";
	EXPECT_EQ(fake_mtd::module_requests, (std::vector<std::string>{"absent"}));

	const char *const only_failing[] = {"failing", nullptr};
	// A second chip, because the first already has its partitions.
	ram_mtd *r2 = ram("chip2", 0x100000, 0x20000, 0x800, 64);
	EXPECT_EQ(mtd_device_parse_register(&r2->mtd, only_failing, nullptr, nullptr, 0), -EIO)
		<< "nothing registered when the only parser fails and the driver has no list";
	// The same parser error is dropped once the driver brings a list of its own.
	ASSERT_EQ(mtd_device_parse_register(&r2->mtd, only_failing, nullptr, &own, 1), 0);
	EXPECT_NE(device_named("own"), nullptr);
	deregister_mtd_parser(&fixed);
	deregister_mtd_parser(&failing);
}

}  // namespace
}  // namespace mtdtest
