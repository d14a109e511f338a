// Raw NAND flash: chips behind a byte-wide (or 16-bit) bus of one data
// register plus command-latch, address-latch and chip-enable lines that a
// board driver drives. The board fills a nand_chip_info with its bus
// addresses and hooks, links it to an mtd_device (driver_private) and runs
// nand_scan_ident and nand_scan_tail; the core fills every empty hook with
// its default, identifies the chip, picks the OOB layout and the ECC
// scheme, builds the bad-block table and installs the MTD methods.
//
// Every MTD method of a NAND device owns the chip's controller for its
// whole run (nand_acquire_controller), so the page buffer, the cached page
// and the ECC scratch need no other lock.
#pragma once

#include "io.h"
#include "mtd.h"
#include "spinlock.h"
#include "types.h"
#include "wait_types.h"

namespace quarn {

struct nand_chip_info;
struct platform_device;

// ---- Option bits ---------------------------------------------------------------------------

// nand_chip_info::chip_options, and the option column of the flash-ID table.
constexpr u32 NAND_OPT_BUS16 = 0x2;
constexpr u32 NAND_OPT_CACHE_PROGRAM = 0x8;	// never used for writing
constexpr u32 NAND_OPT_NEED_READ_READY = 0x100;
constexpr u32 NAND_OPT_NO_SUBPAGE_WRITE = 0x200;
constexpr u32 NAND_OPT_BROKEN_STATUS_WP = 0x400;
constexpr u32 NAND_OPT_READ_ONLY = 0x800;
constexpr u32 NAND_OPT_SUBPAGE_READ = 0x1000;
constexpr u32 NAND_OPT_SKIP_TABLE_SCAN = 0x10000;
constexpr u32 NAND_OPT_OWN_BUFFERS = 0x20000;
constexpr u32 NAND_OPT_SILENT_NO_DEVICE = 0x40000;
constexpr u32 NAND_OPT_AUTO_BUS_WIDTH = 0x80000;
constexpr u32 NAND_OPT_BOUNCE_BUFFER = 0x100000;

// nand_chip_info::table_options and bbt_descriptor::options.
constexpr u32 BBT_OPT_BITS_MASK = 0xF;
constexpr u32 BBT_OPT_LAST_BLOCK = 0x10;
constexpr u32 BBT_OPT_ABSOLUTE_PAGE = 0x20;
constexpr u32 BBT_OPT_PER_CHIP = 0x80;
constexpr u32 BBT_OPT_VERSION = 0x100;
constexpr u32 BBT_OPT_CREATE = 0x200;
constexpr u32 BBT_OPT_CREATE_EMPTY = 0x400;
constexpr u32 BBT_OPT_WRITE = 0x2000;
constexpr u32 BBT_OPT_SAVE_CONTENT = 0x4000;
constexpr u32 BBT_OPT_SCAN_SECOND_PAGE = 0x8000;
constexpr u32 BBT_OPT_SCAN_LAST_PAGE = 0x10000;
constexpr u32 BBT_OPT_USE_FLASH = 0x20000;
constexpr u32 BBT_OPT_NO_OOB = 0x40000;
constexpr u32 BBT_OPT_NO_OOB_MARKER = 0x80000;
constexpr u32 BBT_OPT_DYNAMIC = 0x80000000;

// ---- The bus -------------------------------------------------------------------------------

// Command opcodes.
constexpr unsigned int NAND_CMD_READ0 = 0x00;
constexpr unsigned int NAND_CMD_READ1 = 0x01;
constexpr unsigned int NAND_CMD_RNDOUT = 0x05;
constexpr unsigned int NAND_CMD_PAGEPROG = 0x10;
constexpr unsigned int NAND_CMD_CACHEDPROG = 0x15;
constexpr unsigned int NAND_CMD_UNLOCK1 = 0x23;
constexpr unsigned int NAND_CMD_UNLOCK2 = 0x24;
constexpr unsigned int NAND_CMD_LOCK = 0x2A;
constexpr unsigned int NAND_CMD_READSTART = 0x30;
constexpr unsigned int NAND_CMD_READOOB = 0x50;
constexpr unsigned int NAND_CMD_ERASE1 = 0x60;
constexpr unsigned int NAND_CMD_STATUS = 0x70;
constexpr unsigned int NAND_CMD_SEQIN = 0x80;
constexpr unsigned int NAND_CMD_RNDIN = 0x85;
constexpr unsigned int NAND_CMD_READID = 0x90;
constexpr unsigned int NAND_CMD_ERASE2 = 0xD0;
constexpr unsigned int NAND_CMD_RNDOUTSTART = 0xE0;
constexpr unsigned int NAND_CMD_PARAM = 0xEC;
constexpr unsigned int NAND_CMD_GET_FEATURES = 0xEE;
constexpr unsigned int NAND_CMD_SET_FEATURES = 0xEF;
constexpr unsigned int NAND_CMD_RESET = 0xFF;
constexpr int NAND_CMD_NONE = -1;  // op_cmd_ctrl data: change the lines only

// The status byte.
constexpr unsigned int NAND_STATUS_FAIL = 0x01;
constexpr unsigned int NAND_STATUS_READY = 0x40;
constexpr unsigned int NAND_STATUS_WP = 0x80;  // set: not write-protected

// op_cmd_ctrl control bits.
constexpr unsigned int NAND_NCE = 0x01;
constexpr unsigned int NAND_CLE = 0x02;
constexpr unsigned int NAND_ALE = 0x04;
constexpr unsigned int NAND_CTRL_CHANGE = 0x80;

// ---- ECC -----------------------------------------------------------------------------------

constexpr int NAND_ECC_NONE = 0;
constexpr int NAND_ECC_SOFTWARE = 1;
constexpr int NAND_ECC_HARDWARE = 2;
constexpr int NAND_ECC_HARDWARE_INLINE = 3;
constexpr int NAND_ECC_HARDWARE_SPARE_FIRST = 4;
constexpr int NAND_ECC_SOFTWARE_BCH = 5;

// op_hw_mode arguments.
constexpr int NAND_ECC_READ = 0;
constexpr int NAND_ECC_WRITE = 1;
constexpr int NAND_ECC_READSYN = 2;

// The ECC control block of a chip. All counts are ints; the page-level
// hooks get the device and the chip and only move bytes: the transfer
// loops issue READ or SERIAL DATA INPUT before them and PAGE PROGRAM
// after a program hook.
struct nand_ecc_control {
	int mode;
	int steps;
	int size;      // data bytes per step
	int bytes;     // code bytes per step
	int total;     // code bytes per page
	int strength;  // correctable bits per step
	int prepad;
	int postpad;
	nand_oob_layout *layout;
	void *private_data;
	void (*op_hw_mode)(mtd_device *mtd, int mode);
	int (*op_calculate)(mtd_device *mtd, const u8 *data, u8 *code);
	int (*op_correct)(mtd_device *mtd, u8 *data, u8 *stored, u8 *computed);
	int (*op_read_page_raw)(mtd_device *mtd, nand_chip_info *chip, u8 *buf, int oob_required, int page);
	int (*op_write_page_raw)(mtd_device *mtd, nand_chip_info *chip, const u8 *buf, int oob_required);
	int (*op_read_page)(mtd_device *mtd, nand_chip_info *chip, u8 *buf, int oob_required, int page);
	int (*op_read_subpage)(mtd_device *mtd, nand_chip_info *chip, u32 data_offset, u32 length, u8 *buf,
			       int page);
	int (*op_write_subpage)(mtd_device *mtd, nand_chip_info *chip, u32 offset, u32 length, const u8 *buf,
				int oob_required);
	int (*op_write_page)(mtd_device *mtd, nand_chip_info *chip, const u8 *buf, int oob_required);
	int (*op_write_oob_raw)(mtd_device *mtd, nand_chip_info *chip, int page);
	int (*op_read_oob_raw)(mtd_device *mtd, nand_chip_info *chip, int page);
	int (*op_read_oob)(mtd_device *mtd, nand_chip_info *chip, int page);
	int (*op_write_oob)(mtd_device *mtd, nand_chip_info *chip, int page);
};

// The staging area of a device, one allocation: ECC codes computed and
// read, and one page with its OOB bytes right after it.
constexpr u32 NAND_AUTO_OOB_MAP = 64;

struct nand_work_buffers {
	u8 *ecc_calc;
	u8 *ecc_code;
	u8 *page_data;
};

// The bus shared by the chips on it: one owner at a time (active), the
// others sleep on wq. The lock guards active and the owner's state.
struct nand_controller {
	spinlock_t lock;
	nand_chip_info *active;
	waitqueue_head wq;
};

// Chip states (shared with the flash-chip state numbering of the CFI code).
constexpr int NAND_STATE_READY = 0;
constexpr int NAND_STATE_ERASING = 4;
constexpr int NAND_STATE_WRITING = 7;
constexpr int NAND_STATE_SUSPENDED = 12;
constexpr int NAND_STATE_SYNCING = 13;
constexpr int NAND_STATE_LOCKING = 15;
constexpr int NAND_STATE_UNLOCKING = 16;
constexpr int NAND_STATE_SHUTDOWN = 20;
constexpr int NAND_STATE_READING = 21;

// ---- The bad-block table -------------------------------------------------------------------

// An on-flash table, or the scan of the factory markers. The per-chip
// arrays serve at most NAND_MAX_CHIPS chips.
constexpr int NAND_MAX_CHIPS = 8;
struct bbt_descriptor {
	u32 options;
	int pages[NAND_MAX_CHIPS];  // first page of the table found or written, -1 none
	int pattern_offset;
	int version_offset;
	u8 versions[NAND_MAX_CHIPS];
	int pattern_length;
	int max_blocks;
	int reserved_code;  // 0: reserved blocks are not recorded
	const u8 *pattern;
};

// Entries of the in-memory table, two bits per block.
constexpr u8 BBT_BLOCK_GOOD = 0;
constexpr u8 BBT_BLOCK_WORN = 1;
constexpr u8 BBT_BLOCK_RESERVED = 2;
constexpr u8 BBT_BLOCK_FACTORY_BAD = 3;

// ---- The chip record -----------------------------------------------------------------------

// One NAND device: a set of identical chips on one bus. Every hook gets the
// device first; the chip record is its driver_private.
struct nand_chip_info {
	iomem_ptr io_read_addr;
	iomem_ptr io_write_addr;
	u8 (*op_read_byte)(mtd_device *mtd);
	u16 (*op_read_word)(mtd_device *mtd);
	void (*op_write_byte)(mtd_device *mtd, u8 byte);
	void (*op_write_buf)(mtd_device *mtd, const u8 *buf, int len);
	void (*op_read_buf)(mtd_device *mtd, u8 *buf, int len);
	void (*op_select_chip)(mtd_device *mtd, int chip);
	int (*op_block_bad)(mtd_device *mtd, loff_t ofs, int take_device);
	int (*op_block_markbad)(mtd_device *mtd, loff_t ofs);
	void (*op_cmd_ctrl)(mtd_device *mtd, int data, unsigned int control);
	int (*op_init_size)(mtd_device *mtd, nand_chip_info *chip, u8 *id);
	int (*op_dev_ready)(mtd_device *mtd);
	void (*op_command)(mtd_device *mtd, unsigned int command, int column, int page);
	int (*op_wait)(mtd_device *mtd, nand_chip_info *chip);
	int (*op_erase)(mtd_device *mtd, int page);
	int (*op_scan_bbt)(mtd_device *mtd);
	int (*op_errstat)(mtd_device *mtd, nand_chip_info *chip, int state, int status, int page);
	int (*op_write_page)(mtd_device *mtd, nand_chip_info *chip, u32 column, int length, const u8 *buf,
			     int oob_required, int page, int cached, int raw);
	int (*op_set_features)(mtd_device *mtd, nand_chip_info *chip, int address, u8 *params);
	int (*op_get_features)(mtd_device *mtd, nand_chip_info *chip, int address, u8 *params);
	int (*op_setup_read_retry)(mtd_device *mtd, int mode);

	int command_delay_us;  // after a command, without a ready line
	u32 chip_options;
	u32 table_options;
	int log2_page_size;
	int log2_erase_size;
	int log2_table_block_size;
	int log2_chip_size;
	int chip_count;
	u64 chip_size;
	int page_mask;	// pages per chip - 1
	int cached_page;  // the page whose data page_data holds, -1 none
	unsigned int cached_page_bitflips;
	int subpage_size;
	u8 cell_bits;
	u16 required_ecc_strength;
	u16 required_ecc_step;
	int default_timing_mode;
	int marker_offset;  // OOB offset of the factory marker
	int marker_bits;    // 8: the whole byte must be 0xFF in a good block
	int onfi_revision;  // 0, or the revision times 10
	int jedec_revision;
	u8 parameter_page[512];
	int read_retry_count;
	int chip_state;
	u8 *oob_buffer;	 // the tail of page_data
	// The OOB offsets of the free bytes in automatic placement, in order
	// (built at scan time when the layout fits): one gather or scatter loop
	// moves them, not a copy a free region.
	u8 auto_oob_map[NAND_AUTO_OOB_MAP];
	u32 auto_oob_map_length;
	nand_controller *controller;
	nand_ecc_control ecc;
	nand_work_buffers *work_buffers;
	nand_controller own_controller;
	u8 *bad_block_table;
	bbt_descriptor *main_table_descr;
	bbt_descriptor *mirror_table_descr;
	bbt_descriptor *marker_pattern_descr;
	void *board_private;
};

inline nand_chip_info *mtd_to_nand(const mtd_device *mtd) { return static_cast<nand_chip_info *>(mtd->driver_private); }

// ---- Identification tables -----------------------------------------------------------------

// A row of the flash-ID table; a null name ends it. Rows with an ID length
// match on that many ID bytes; the others ("legacy") on the device byte.
struct nand_flash_id_entry {
	const char *name;
	u8 id[8];
	u32 page_size;	// 0: decode from the extended ID
	u32 chip_size_mib;
	u32 erase_size;	 // 0: decode
	u32 options;
	u16 id_length;
	u16 oob_size;
	u16 ecc_strength;
	u16 ecc_step;
	s32 timing_mode;
};

struct nand_manufacturer_entry {
	int id;
	const char *name;
};

extern const nand_flash_id_entry nand_flash_ids[];
extern const nand_manufacturer_entry nand_manuf_ids[];

// The OOB layouts a chip gets when its board names none.
extern nand_oob_layout nand_layout_oob8;
extern nand_oob_layout nand_layout_oob16;
extern nand_oob_layout nand_layout_oob64;
extern nand_oob_layout nand_layout_oob128;

// ---- The core ------------------------------------------------------------------------------

// Identification: installs the default hooks, identifies chip 0 and counts
// the identical chips behind it up to max_chips. table: another flash-ID
// table, or none for nand_flash_ids.
int nand_scan_ident(mtd_device *mtd, int max_chips, const nand_flash_id_entry *table);
// The rest of the set-up: buffers, layout, ECC, methods, bad-block table.
int nand_scan_tail(mtd_device *mtd);
int nand_scan(mtd_device *mtd, int max_chips);
// Unregisters the device and frees what the core allocated.
void nand_release(mtd_device *mtd);

void nand_install_default_hooks(nand_chip_info *chip, bool bus16);
// Waits for the ready line (it must exist); a timeout goes unreported.
void nand_wait_ready(mtd_device *mtd);
int nand_set_read_retry_mode(mtd_device *mtd, int mode);

// The bus and the chip states (callers hold nothing).
int nand_acquire_controller(nand_chip_info *chip, int new_state);
void nand_release_controller(mtd_device *mtd);
void nand_panic_wait(mtd_device *mtd, nand_chip_info *chip, unsigned long limit);
int nand_check_write_protect(mtd_device *mtd);

int nand_erase_nand(mtd_device *mtd, mtd_erase_request *req, int allow_table_blocks);
int nand_block_check_bad(mtd_device *mtd, loff_t ofs, int take_device, int allow_table_blocks);
int nand_lock(mtd_device *mtd, loff_t ofs, u64 len);
int nand_unlock(mtd_device *mtd, loff_t ofs, u64 len);

// The bad-block table.
int nand_default_table_scan(mtd_device *mtd);
int nand_scan_bbt(mtd_device *mtd, bbt_descriptor *marker_descr);
int nand_mark_bad_in_table(mtd_device *mtd, loff_t ofs);
int bbt_entry_is_reserved(mtd_device *mtd, loff_t ofs);

// Software Hamming ECC: 3 code bytes per step of 256 or 512 bytes, which
// must be 4-byte aligned.
void __nand_calculate_ecc(const u8 *data, unsigned int step_size, u8 *code);
int nand_calculate_ecc(mtd_device *mtd, const u8 *data, u8 *code);
// 0 clean, 1 one bit corrected (in the data or in the stored code),
// -EBADMSG uncorrectable.
int __nand_correct_data(u8 *data, u8 *stored, u8 *computed, unsigned int step_size);
int nand_correct_data(mtd_device *mtd, u8 *data, u8 *stored, u8 *computed);

// ---- Boards with a plain data window ("gen_nand") -------------------------------------------

struct platform_nand_data {
	int max_chips;
	int first_chip_offset;
	int partition_count;
	const mtd_partition_spec *partitions;
	nand_oob_layout *oob_layout;
	int command_delay_us;
	u32 chip_options;
	u32 table_options;
	const char *const *parser_names;
	int (*op_chip_fixup)(mtd_device *mtd);
	int (*op_probe)(platform_device *pdev);
	void (*op_remove)(platform_device *pdev);
	void (*op_hw_ecc_mode)(mtd_device *mtd, int mode);
	int (*op_dev_ready)(mtd_device *mtd);
	void (*op_select_chip)(mtd_device *mtd, int chip);
	void (*op_cmd_ctrl)(mtd_device *mtd, int data, unsigned int control);
	void (*op_write_buf)(mtd_device *mtd, const u8 *buf, int len);
	void (*op_read_buf)(mtd_device *mtd, u8 *buf, int len);
	u8 (*op_read_byte)(mtd_device *mtd);
	void *board_private;
};

// One ONFI asynchronous timing mode, in picoseconds.
struct onfi_sdr_timing_set {
	u32 tALH_min, tADL_min, tALS_min, tAR_min, tCEA_max, tCEH_min, tCH_min, tCHZ_max, tCLH_min, tCLR_min,
		tCLS_min, tCOH_min, tCS_min, tDH_min, tDS_min, tFEAT_max, tIR_min, tITC_max, tRC_min, tREA_max,
		tREH_min, tRHOH_min, tRHW_min, tRHZ_max, tRLOH_min, tRP_min, tRR_min;
	u64 tRST_max;
	u32 tWB_max, tWC_min, tWH_min, tWHR_min, tWP_min, tWW_min;
};

// Mode 0 to 5, else -EINVAL in pointer form.
const onfi_sdr_timing_set *onfi_async_timing_mode_to_sdr_timings(int mode);

}  // namespace quarn
