// The MTD layer's figure, from a benchmark module in the shipped kernel:
// what mtd_read of one page through a partition costs above the read
// method's own work. The chip is the RAM test chip (tests/boot/mtd),
// registered by this module with two partitions as the board's NAND is,
// and removed again at the end; interrupts stay off while it is counted.
#include "../common/bench_module.h"

#include "err.h"
#include "irqflags.h"
#include "mtd.h"

#include "../../tests/boot/mtd/ram_mtd.h"

using namespace quarn;

namespace {

constexpr unsigned int ROUNDS = 64;
constexpr u32 PAGE = 512;
constexpr loff_t AT = 3 * PAGE;	 // within the second partition

u8 page[PAGE];

unsigned long count_reads(mtd_device *mtd, loff_t at, bool through_entry_point)
{
	size_t done = 0;
	int bad = 0;
	unsigned long flags = arch_local_irq_save();
	unsigned long start = quarn_icount();
	for (unsigned int i = 0; i < ROUNDS; i++) {
		int ret = through_entry_point ? mtd_read(mtd, at, PAGE, &done, page)
					      : mtd->read(mtd, at, PAGE, &done, page);
		bad |= ret;
	}
	unsigned long spent = quarn_icount() - start;
	arch_local_irq_restore(flags);
	bench_check(!bad && done == PAGE, "every read delivers its page", 0, bad);
	return spent;
}

void run()
{
	ram_mtd_config config = {};
	config.name = "bench_nand";
	config.size = 1 << 20;
	config.erasesize = 0x4000;
	config.writesize = PAGE;
	config.oobsize = 16;
	config.ecc_strength = 1;
	config.seed = 1;
	ram_mtd *chip = ram_mtd_create(&config);
	bench_check(chip != nullptr, "the RAM chip", 1, 0);
	if (!chip)
		return;
	static const mtd_partition_spec parts[] = {
		{"bench_boot", 256 << 10, 0, 0, nullptr},
		{"bench_rootfs", MTDPART_SIZ_FULL, MTDPART_OFS_APPEND, 0, nullptr},
	};
	static const char *const no_parsers[] = {nullptr};
	int err = mtd_device_parse_register(&chip->mtd, no_parsers, nullptr, parts, 2);
	bench_check(err == 0, "the partitions register", 0, err);
	mtd_device *part = get_mtd_device_nm("bench_rootfs");
	bench_check(!IS_ERR(part), "the partition is found", 0, IS_ERR(part) ? PTR_ERR(part) : 0);
	if (!err && !IS_ERR(part)) {
		unsigned long entry = count_reads(part, AT, true);
		unsigned long method = count_reads(&chip->mtd, AT + (256 << 10), false);
		bench_check(entry > method, "the entry point costs something", 1, 0);
		printk("mtd_read of one page through a partition: %lu instructions\n",
		       (entry - method + ROUNDS / 2) / ROUNDS);
		put_mtd_device(part);
	}
	mtd_device_unregister(&chip->mtd);
	ram_mtd_destroy(chip);
}

}  // namespace

BENCH_MODULE("mtd_bench", run);
