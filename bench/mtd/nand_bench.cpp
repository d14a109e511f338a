// The NAND flash's figures, from a benchmark module in the shipped kernel
// on the board's own flash (the emulator's chip, timing off): a page read
// through ECC and a page program with mtd_read and mtd_write on
// "rootfs_onboard", per byte, and the bad-block scan that every start
// runs, built again on the whole chip. Interrupts stay off while counting.
#include "../common/bench_module.h"

#include "err.h"
#include "irqflags.h"
#include "mtd.h"
#include "nand.h"
#include "slab.h"
#include "string.h"

using namespace quarn;

namespace {

constexpr u32 PAGE = 512;
constexpr u32 BLOCK = 16384;
constexpr unsigned int PAGES = BLOCK / PAGE;  // one block's pages, each read and programmed once

alignas(4) u8 data[PAGES][PAGE];
alignas(4) u8 back[PAGE];

unsigned long count_programs(mtd_device *mtd, loff_t at)
{
	size_t done = 0;
	int bad = 0;
	unsigned long flags = arch_local_irq_save();
	unsigned long start = quarn_icount();
	for (unsigned int i = 0; i < PAGES; i++)
		bad |= mtd_write(mtd, at + static_cast<loff_t>(i) * PAGE, PAGE, &done, data[i]);
	unsigned long spent = quarn_icount() - start;
	arch_local_irq_restore(flags);
	bench_check(!bad && done == PAGE, "every program writes its page", 0, bad);
	return spent;
}

unsigned long count_reads(mtd_device *mtd, loff_t at)
{
	size_t done = 0;
	int bad = 0, differ = 0;
	unsigned long spent = 0;
	for (unsigned int i = 0; i < PAGES; i++) {
		unsigned long flags = arch_local_irq_save();
		unsigned long start = quarn_icount();
		bad |= mtd_read(mtd, at + static_cast<loff_t>(i) * PAGE, PAGE, &done, back);
		spent += quarn_icount() - start;
		arch_local_irq_restore(flags);
		differ |= memcmp(back, data[i], PAGE);
	}
	bench_check(!bad && done == PAGE, "every read delivers its page", 0, bad);
	bench_check(!differ, "the pages read back as written", 0, differ);
	return spent;
}

// The table built again from the factory markers, as at the start; it
// must come out as the one the start built.
void scan_again(mtd_device *master)
{
	nand_chip_info *chip = mtd_to_nand(master);
	u8 *old = chip->bad_block_table;
	mtd_ecc_counters counters = master->ecc_counters;
	chip->bad_block_table = nullptr;
	unsigned long flags = arch_local_irq_save();
	unsigned long start = quarn_icount();
	int err = chip->op_scan_bbt(master);
	unsigned long spent = quarn_icount() - start;
	arch_local_irq_restore(flags);
	bench_check(err == 0 && chip->bad_block_table, "the scan builds a table", 0, err);
	if (!chip->bad_block_table) {
		chip->bad_block_table = old;
	} else {
		size_t len = static_cast<size_t>(master->size >> (chip->log2_table_block_size + 2));
		bench_check(!memcmp(old, chip->bad_block_table, len), "the same table as at the start", 0, 1);
		kfree(old);
	}
	master->ecc_counters = counters;
	printk("nand bad-block scan at boot: %lu instructions\n", spent);
}

void run()
{
	mtd_device *part = get_mtd_device_nm("rootfs_onboard");
	bench_check(!IS_ERR(part), "the board's flash is there", 0, IS_ERR(part) ? PTR_ERR(part) : 0);
	if (IS_ERR(part))
		return;
	for (unsigned int i = 0; i < PAGES; i++)
		for (u32 j = 0; j < PAGE; j++)
			data[i][j] = static_cast<u8>(i * 31 + j * 7 + (j >> 5));

	// The partition's last good block is the one written.
	loff_t at = static_cast<loff_t>(part->size) - BLOCK;
	while (at > 0 && mtd_block_isbad(part, at))
		at -= BLOCK;
	mtd_erase_request req = {};
	req.device = part;
	req.address = static_cast<u64>(at);
	req.length = BLOCK;
	int err = mtd_erase(part, &req);
	bench_check(err == 0, "the block erases", 0, err);
	if (!err) {
		unsigned long programs = count_programs(part, at);
		unsigned long reads = count_reads(part, at);
		unsigned long bytes = PAGES * PAGE;
		printk("nand page read with ECC: %lu.%lu instructions per byte\n", reads / bytes,
		       (reads % bytes) * 10 / bytes);
		printk("nand page program: %lu.%lu instructions per byte\n", programs / bytes,
		       (programs % bytes) * 10 / bytes);
		mtd_erase(part, &req);
	}
	scan_again(mtdpart_get_master(part));
	put_mtd_device(part);
}

}  // namespace

BENCH_MODULE("nand_bench", run);
