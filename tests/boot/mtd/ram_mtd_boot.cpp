// Test kernels whose flash is RAM: three chips registered at the late
// boot level, after the MTD core and the "mtdparts=" parser; the board's
// NAND flash is detached first, so that they are mtd0 on:
//
//   "ram0"      1 MiB, 16 KiB blocks, 512 + 16-byte pages, 1-bit ECC, whole  (mtd0)
//   "ramparts"  1 MiB like ram0, partitioned by "mtdparts=" when the boot
//               words name it, else by its own list: "boot" 256 KiB, "data"
//               the rest                                                  (mtd1, mtd2)
//   "ramnor"    256 KiB, 64 KiB blocks, byte-writable, no OOB, no ECC       (mtd3)
//
// User programs steer them through /proc/ram_mtd, one command a write:
//
//   fault NAME read|program|erase|markbad UNIT|any SKIP TIMES ERROR FLIPS TORN
//   clear NAME          drop NAME's faults
//   bad NAME BLOCK      mark a block bad as the factory would
//   remove NAME         unregister NAME (its partitions first)
//   chunk BYTES         cap the character devices' transfer buffer (0: no cap)
//
// and read it for each chip's counts: "NAME reads R programs P erases E".
#include "../../../board/board.h"
#include "device.h"
#include "errno.h"
#include "init.h"
#include "kstrtox.h"
#include "mtd.h"
#include "platform_device.h"
#include "printk.h"
#include "proc_fs.h"
#include "ram_mtd.h"
#include "seq_file.h"
#include "slab.h"
#include "string.h"
#include "uaccess.h"
#include "vfs.h"

extern "C" void *__real__ZN5quarn17mtd_kmalloc_up_toEPKNS_10mtd_deviceEPj(const quarn::mtd_device *mtd,
									    size_t *size);

namespace quarn {

namespace {

constexpr int CHIPS = 3;
ram_mtd *chips[CHIPS];
size_t chunk_cap;

ram_mtd *chip_named(const char *name)
{
	for (ram_mtd *chip : chips)
		if (chip && !strcmp(chip->config.name, name))
			return chip;
	return nullptr;
}

int parse_op(const char *word, ram_mtd_op *op)
{
	static const struct {
		const char *name;
		ram_mtd_op op;
	} ops[] = {{"read", RAM_MTD_OP_READ},
		   {"program", RAM_MTD_OP_PROGRAM},
		   {"erase", RAM_MTD_OP_ERASE},
		   {"markbad", RAM_MTD_OP_MARKBAD}};
	for (auto &o : ops) {
		if (!strcmp(word, o.name)) {
			*op = o.op;
			return 0;
		}
	}
	return -EINVAL;
}

int run_command(char *text)
{
	char verb[16], name[32], op_word[16], unit_word[16];
	int skip, times, error, flips, torn;
	long value;
	if (sscanf(text, "fault %31s %15s %15s %d %d %d %d %d", name, op_word, unit_word, &skip, &times, &error,
		   &flips, &torn) == 8) {
		ram_mtd *chip = chip_named(name);
		ram_mtd_fault fault = {};
		if (!chip || parse_op(op_word, &fault.op))
			return -EINVAL;
		fault.unit = strcmp(unit_word, "any") ? static_cast<u32>(simple_strtoul(unit_word, nullptr, 0))
						      : RAM_MTD_ANY_UNIT;
		fault.skip = static_cast<u32>(skip);
		fault.times = times;
		fault.error = error;
		fault.bitflips = static_cast<u32>(flips);
		fault.torn = torn;
		return ram_mtd_add_fault(chip, &fault);
	}
	if (sscanf(text, "%15s %31s %ld", verb, name, &value) >= 2) {
		ram_mtd *chip = chip_named(name);
		if (!strcmp(verb, "clear") && chip) {
			ram_mtd_clear_faults(chip);
			return 0;
		}
		if (!strcmp(verb, "remove") && chip)
			return mtd_device_unregister(&chip->mtd);
		if (!strcmp(verb, "bad") && chip) {
			ram_mtd_set_bad(chip, static_cast<u32>(value));
			return 0;
		}
		if (!strcmp(verb, "chunk")) {
			chunk_cap = simple_strtoul(name, nullptr, 0);
			return 0;
		}
	}
	return -EINVAL;
}

ssize_t control_write(filp *, user_ptr<const char> buf, size_t count, loff_t *)
{
	char text[128];
	if (count >= sizeof(text))
		return -EINVAL;
	if (copy_from_user(text, buf, count))
		return -EFAULT;
	text[count] = 0;
	int err = run_command(text);
	return err ? err : static_cast<ssize_t>(count);
}

int control_show(seq_file_state *m, void *)
{
	for (ram_mtd *chip : chips)
		if (chip)
			seq_printf(m, "%s reads %u programs %u erases %u\n", chip->config.name, chip->counts.page_reads,
				   chip->counts.page_programs, chip->counts.block_erases);
	return 0;
}

int control_open(inode_cache *, filp *file) { return single_open(file, control_show, nullptr); }

const file_ops control_ops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.write = control_write,
	.open = control_open,
	.release = single_release,
};

ram_mtd *make_chip(const char *name, u64 size, u32 erasesize, u32 writesize, u32 oobsize, u32 ecc, u8 type)
{
	ram_mtd_config config = {};
	config.name = name;
	config.size = size;
	config.erasesize = erasesize;
	config.writesize = writesize;
	config.oobsize = oobsize;
	config.ecc_strength = ecc;
	config.ecc_step_size = ecc ? 256 : 0;
	config.type = type;
	config.seed = 0x5eed;
	return ram_mtd_create(&config);
}

int ram_mtd_boot_init()
{
	device_release_driver(&nand_slot0.dev);
	chips[0] = make_chip("ram0", 1 << 20, 0x4000, 512, 16, 1, MTD_NANDFLASH);
	chips[1] = make_chip("ramparts", 1 << 20, 0x4000, 512, 16, 1, MTD_NANDFLASH);
	chips[2] = make_chip("ramnor", 256 << 10, 0x10000, 1, 0, 0, MTD_NORFLASH);
	for (ram_mtd *chip : chips) {
		if (!chip) {
			printk(KERN_ERR "ram_mtd: no memory for the test chips\n");
			return -ENOMEM;
		}
	}
	static const mtd_partition_spec own_parts[] = {
		{"boot", 256 << 10, 0, 0, nullptr},
		{"data", MTDPART_SIZ_FULL, MTDPART_OFS_APPEND, 0, nullptr},
	};
	mtd_device_parse_register(&chips[0]->mtd, nullptr, nullptr, nullptr, 0);
	mtd_device_parse_register(&chips[1]->mtd, nullptr, nullptr, own_parts, 2);
	mtd_device_parse_register(&chips[2]->mtd, nullptr, nullptr, nullptr, 0);
	proc_create_data("ram_mtd", 0600, nullptr, &control_ops, nullptr);
	return 0;
}
late_initcall(ram_mtd_boot_init);

}  // namespace

}  // namespace quarn

// The character devices' buffer, capped when a test asks for small chunks.
extern "C" void *__wrap__ZN5quarn17mtd_kmalloc_up_toEPKNS_10mtd_deviceEPj(const quarn::mtd_device *mtd,
									    size_t *size)
{
	if (quarn::chunk_cap && *size > quarn::chunk_cap)
		*size = quarn::chunk_cap;
	return __real__ZN5quarn17mtd_kmalloc_up_toEPKNS_10mtd_deviceEPj(mtd, size);
}
