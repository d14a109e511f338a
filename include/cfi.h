// Common Flash Interface chips in a flash_map: the chip set a probe finds
// (interleave, device width, the query table, one slot per chip), the
// probe methods, and the helpers that command-set drivers
// ("cfi_cmdset_%4.4X" modules) are given.
#pragma once

#include "flash_map.h"
#include "mutex.h"
#include "types.h"
#include "wait.h"

namespace quarn {

// Chip states, shared with the NAND code's numbering.
constexpr int FL_READY = 0;
constexpr int FL_ERASING = 4;
constexpr int FL_WRITING = 7;
constexpr int FL_SUSPENDED = 12;
constexpr int FL_SYNCING = 13;
constexpr int FL_LOCKING = 15;
constexpr int FL_UNLOCKING = 16;
constexpr int FL_SHUTDOWN = 20;
constexpr int FL_READING = 21;

// Command-set ids of the query; 0 and 0xFFFF mean none.
constexpr u16 P_ID_NONE = 0x0000;
constexpr u16 P_ID_AMD_STD = 0x0002;
constexpr u16 P_ID_SST_PAGE = 0x0701;
constexpr u16 P_ID_RESERVED = 0xFFFF;

// The query structure as the chip presents it from query offset 0x10,
// copied byte by byte: 29 bytes, then 4 per erase region.
struct __attribute__((packed)) cfi_query_info {
	u8 qry[3];
	u16 primary_command_set;
	u16 primary_table_address;
	u16 alternate_command_set;
	u16 alternate_table_address;
	u8 vcc_min, vcc_max, vpp_min, vpp_max;
	u8 word_write_timeout_typ, buffer_write_timeout_typ, block_erase_timeout_typ, chip_erase_timeout_typ;
	u8 word_write_timeout_max, buffer_write_timeout_max, block_erase_timeout_max, chip_erase_timeout_max;
	u8 device_size;	 // log2 of bytes
	u16 interface_description;
	u16 max_buffer_write_size;
	u8 erase_region_count;
	u32 erase_regions[];  // bits 0-15 blocks - 1, bits 16-31 block size / 256
};
static_assert(sizeof(cfi_query_info) == 29);

struct flash_chip_slot {
	unsigned long start;  // offset in the map
	int point_count;
	int state;  // FL_*
	int old_state;
	bool write_suspended;
	bool erase_suspended;
	unsigned long block_in_progress;
	mutex chip_mutex;
	waitqueue_head wq;
	int word_write_time;
	int buffer_write_time;
	int erase_time;
	int word_write_time_max;
	int buffer_write_time_max;
	int erase_time_max;
	void *priv;
};

struct cfi_chip_set {
	u16 command_set;
	void *command_set_private;
	int interleave_count;  // chips side by side on the bus
	int device_width;      // bytes per chip access: 1, 2 or 4
	int query_mode;	       // 1: found by the CFI query
	int unlock_address_1;
	int unlock_address_2;
	void *op_command_set_setup;
	cfi_query_info *query;
	int manufacturer_id;
	int chip_id;
	int chip_count;
	u32 sector_erase_command;  // 0x30 in every device lane
	int log2_chip_span;
	const char *module_name;
	flash_chip_slot chips[];
};

struct chip_probe_ops {
	const char *name;
	// 1 when a chip is found at base (counted in the set), else 0.
	int (*op_probe_chip)(flash_map *map, u32 base, unsigned long *chip_map, cfi_chip_set *cfi);
};

// ---- Commands and addresses on the bus ---------------------------------------------------

// A command byte as a bus word: in one device's lane, repeated for every
// interleaved device.
u32 cfi_build_cmd(u8 cmd, const flash_map *map, const cfi_chip_set *cfi);
// The map address of command offset ofs of the chip at base.
u32 cfi_build_cmd_addr(u32 ofs, const flash_map *map, const cfi_chip_set *cfi);
void cfi_send_gen_cmd(u8 cmd, u32 cmd_addr, u32 base, flash_map *map, const cfi_chip_set *cfi);
// The byte at query offset addr of the chip at base.
u8 cfi_read_query(flash_map *map, u32 base, u32 addr, const cfi_chip_set *cfi);
u16 cfi_read_query16(flash_map *map, u32 base, u32 addr, const cfi_chip_set *cfi);

// ---- What command-set drivers are given --------------------------------------------------

int cfi_qry_present(flash_map *map, u32 base, cfi_chip_set *cfi);
int cfi_qry_mode_on(u32 base, flash_map *map, cfi_chip_set *cfi);
void cfi_qry_mode_off(u32 base, flash_map *map, cfi_chip_set *cfi);
// An allocated copy of the extended query table at address, or none.
void *cfi_read_pri(flash_map *map, u16 address, u16 size, const char *name);

struct cfi_fixup_entry {
	u16 manufacturer;  // 0xFFFF: any
	u16 chip;	   // 0xFFFF: any
	void (*fixup)(mtd_device *mtd);
};
constexpr u16 CFI_ID_ANY = 0xFFFF;
// The table ends at an entry without a function.
void cfi_fixup(mtd_device *mtd, const cfi_fixup_entry *fixups);

using cfi_varsize_fn = int (*)(flash_map *map, flash_chip_slot *chip, unsigned long address, int length,
			       void *thunk);
int cfi_varsize_frob(mtd_device *mtd, cfi_varsize_fn frob, s64 offset, size_t length, void *thunk);

// The generic probe: the interleave and width search, every chip position,
// then the command set.
mtd_device *mtd_do_chip_probe(flash_map *map, const chip_probe_ops *ops);

// Boot steps: the "cfi_probe" chip driver.
int cfi_probe_register();

}  // namespace quarn
