// A flash chip in RAM for tests: pages with OOB bytes, programs that only
// clear bits (as NAND and NOR cells do), erase to 0xFF by block, bad and
// reserved block marks, and faults injected by operation and page or block
// (errors, corrected bit-flip counts, uncorrectable reads, torn programs),
// all driven by one seeded generator so that a run repeats exactly.
//
// The same code builds for the host tests and for test kernels: it needs
// only the MTD record, kmalloc and vmalloc. The device is an ordinary MTD
// master: register it with mtd_device_parse_register (or use the entry
// points on &ram->mtd directly, unregistered).
#pragma once

#include "mtd.h"

namespace quarn {

struct ram_mtd_config {
	const char *name;
	u64 size;
	u32 erasesize;
	u32 writesize;	       // 1: byte-writable (NOR-like); else a page
	u32 oobsize;	       // per page (0: none; the OOB methods are then left empty)
	u8 type;	       // MTD_NANDFLASH when 0
	u32 flags;	       // MTD_WRITABLE when 0; MTD_ABSENT-type devices are given as is
	u32 ecc_strength;      // 0: no ECC (bit-flip reports are then dropped)
	u32 ecc_step_size;
	u32 bitflip_threshold;	// 0: the strength, as a chip driver would set it
	int subpage_shift;
	const nand_oob_layout *layout;	// null: the default layout for the OOB size
	u32 seed;		// of the generator behind torn programs and flipped bits
	bool plain_overwrite;	// writes replace bytes instead of clearing bits
};

// Operations a fault can hit.
enum ram_mtd_op : u8 {
	RAM_MTD_OP_READ = 1,	// a page read (data or OOB)
	RAM_MTD_OP_PROGRAM = 2,	// a page program (data or OOB)
	RAM_MTD_OP_ERASE = 3,	// a block erase
	RAM_MTD_OP_MARKBAD = 4,
};

constexpr u32 RAM_MTD_ANY_UNIT = ~0u;

// One injected fault: the matching operations after the first `skip` ones,
// `times` of them (negative: all), answer as given.
struct ram_mtd_fault {
	ram_mtd_op op;
	u32 unit;	// page for reads and programs, block for erases; RAM_MTD_ANY_UNIT
	u32 skip;
	int times;
	int error;	// a negative errno to answer; -EBADMSG on a read delivers the data with a flipped bit
	u32 bitflips;	// reads: corrected bit flips to report (with error 0)
	bool torn;	// programs: a seeded part of the page (or of its OOB bytes) is programmed before the error
};

constexpr int RAM_MTD_MAX_FAULTS = 16;

struct ram_mtd_counts {
	u32 page_reads;
	u32 page_programs;
	u32 block_erases;
	u32 faults_hit;
};

struct ram_mtd {
	mtd_device mtd;	 // first: &ram->mtd is the device
	ram_mtd_config config;
	u8 *data;	 // size bytes
	u8 *oob;	 // pages * oobsize bytes
	u8 *bad;	 // one byte per block: bit 0 bad, bit 1 reserved (bad-block table)
	u32 pages;
	u32 blocks;
	u32 random_state;
	// 1 in flip_rate page reads reports a corrected flip (0: never);
	// 1 in uncorrectable_rate answers -EBADMSG.
	u32 flip_rate;
	u32 uncorrectable_rate;
	ram_mtd_fault faults[RAM_MTD_MAX_FAULTS];
	int fault_count;
	ram_mtd_counts counts;
	nand_oob_layout own_layout;
};

// A new chip, all erased (0xFF), or null when memory is short.
ram_mtd *ram_mtd_create(const ram_mtd_config *config);
void ram_mtd_destroy(ram_mtd *ram);

// Block marks as a factory or an earlier run left them.
void ram_mtd_set_bad(ram_mtd *ram, u32 block);
void ram_mtd_set_reserved(ram_mtd *ram, u32 block);

// 0, or -ENOSPC when the fault table is full.
int ram_mtd_add_fault(ram_mtd *ram, const ram_mtd_fault *fault);
void ram_mtd_clear_faults(ram_mtd *ram);
void ram_mtd_set_rates(ram_mtd *ram, u32 flip_rate, u32 uncorrectable_rate);
// Restarts the generator (and so the random faults) from a seed.
void ram_mtd_reseed(ram_mtd *ram, u32 seed);

// The raw cells, for tests that look behind the methods.
inline u8 *ram_mtd_page(ram_mtd *ram, u32 page) { return ram->data + static_cast<u64>(page) * ram->config.writesize; }
inline u8 *ram_mtd_page_oob(ram_mtd *ram, u32 page) { return ram->oob + static_cast<u64>(page) * ram->config.oobsize; }

inline ram_mtd *mtd_to_ram(mtd_device *mtd) { return container_of(mtd, &ram_mtd::mtd); }

}  // namespace quarn
