// Memory technology devices: raw flash (a chip, a partition of one, or a
// sum of them) seen as a byte array that is read and written in place and
// erased in blocks, with out-of-band bytes beside every page, bad-block
// marks and error correction.
//
// A driver fills an mtd_device's geometry and method slots and hands it to
// the registry (mtd_device_parse_register); users reach a device only
// through the entry points below, which check the arguments and the
// device-wide rules (read-only devices, the bit-flip threshold) before
// they call a slot. Read methods return the largest number of bit flips
// corrected in one ECC step of the transfer, or a negative error.
//
// Lock order: mtd_partition_lock, then mtd_table_mutex; the users' add and
// remove hooks run with mtd_table_mutex held.
#pragma once

#include "device.h"
#include "list.h"
#include "notifier.h"
#include "types.h"

namespace quarn {

struct module;
struct kvec;
struct bdi;
struct mtd_device;

// mtd_device::type, with the text sysfs shows for each.
constexpr u8 MTD_ABSENT = 0;
constexpr u8 MTD_RAM = 1;
constexpr u8 MTD_ROM = 2;
constexpr u8 MTD_NORFLASH = 3;
constexpr u8 MTD_NANDFLASH = 4;
constexpr u8 MTD_DATAFLASH = 6;
constexpr u8 MTD_UBIVOLUME = 7;
constexpr u8 MTD_MLCNANDFLASH = 8;

// mtd_device::flags, also reported to user space.
constexpr u32 MTD_WRITABLE = 0x400;	      // without it every modifying entry point answers -EROFS
constexpr u32 MTD_BIT_WRITABLE = 0x800;	      // single bits can be programmed
constexpr u32 MTD_NO_ERASE = 0x1000;	      // no erase needed before writing
constexpr u32 MTD_POWERUP_LOCKED = 0x2000;    // registration unlocks a writable device whole
constexpr u32 MTD_PARTIAL_ERASE = 0x8000;     // a partition not on its master's block boundaries

// mtd_erase_request::state.
constexpr u8 MTD_ERASE_PENDING = 0x01;
constexpr u8 MTD_ERASING = 0x02;
constexpr u8 MTD_ERASE_SUSPEND = 0x04;
constexpr u8 MTD_ERASE_DONE = 0x08;
constexpr u8 MTD_ERASE_FAILED = 0x10;

// mtd_erase_request::fail_address when no failing block was recorded.
constexpr u64 MTD_FAIL_ADDR_UNKNOWN = ~0ull;

// mtd_oob_request::mode.
constexpr u32 MTD_OPS_PLACE_OOB = 0;  // OOB bytes at oob_offset of the raw area, data with ECC
constexpr u32 MTD_OPS_AUTO_OOB = 1;   // OOB bytes fill the layout's free areas, oob_available a page
constexpr u32 MTD_OPS_RAW = 2;	      // data and OOB without ECC processing

// The character devices' major: device N has minors 2N ("mtd%d") and
// 2N + 1 ("mtd%dro").
constexpr unsigned int MTD_CHAR_MAJOR = 90;

// A default bit-flip threshold of 0 means: the device's ECC strength.
struct mtd_erase_request {
	mtd_device *device;
	u64 address;  // a partition shifts it into its master while the master works
	u64 length;
	u64 fail_address;  // MTD_FAIL_ADDR_UNKNOWN unless a failing block was recorded
	u32 time_hint;
	u32 retry_hint;
	u32 device_hint;
	u32 cell_hint;
	// Called once, through mtd_erase_callback, when an erase the method
	// accepted has ended; an erase whose method fails does not call it.
	void (*callback)(mtd_erase_request *req);
	unsigned long callback_data;
	u8 state;
	mtd_erase_request *next;
	// Partition erases across a partial master block only.
	u8 *partial_buffer;
	u32 partial_count;
	bool partial_at_start;
};

// A transfer of data and/or OOB bytes (mtd_read_oob, mtd_oob_write).
struct mtd_oob_request {
	u32 mode;		// MTD_OPS_*
	size_t length;		// data bytes
	size_t done_length;
	size_t oob_length;
	size_t oob_done_length;
	u32 oob_offset;		// within the OOB area of the first page
	u8 *data_buffer;	// none: an OOB-only request
	u8 *oob_buffer;		// none: a data-only request
};

struct mtd_erase_region {
	u64 offset;
	u32 erasesize;
	u32 numblocks;
	unsigned long *lockmap;
};

// What the protection-register information methods fill.
struct mtd_otp_region {
	u32 start;
	u32 length;
	u32 locked;
};

// Where ECC bytes and free bytes sit in the OOB area of a page; the first
// free region of length 0 ends the list.
struct nand_oob_free {
	u32 offset;
	u32 length;
};
constexpr int NAND_MAX_ECC_POSITIONS = 640;
constexpr int NAND_MAX_OOB_FREE = 32;
struct nand_oob_layout {
	u32 ecc_byte_count;
	u32 ecc_positions[NAND_MAX_ECC_POSITIONS];
	u32 available;
	nand_oob_free free_regions[NAND_MAX_OOB_FREE];
};

struct mtd_ecc_counters {
	u32 corrected_bits;  // bit flips corrected
	u32 ecc_failures;    // uncorrectable reads
	u32 bad_blocks;	     // bad erase blocks found
	u32 bbt_blocks;	     // blocks reserved for the bad-block table
};

// One flash device, partition or combined device. An empty method slot is
// an unsupported operation; read and erase must be filled.
struct mtd_device {
	u8 type;  // MTD_ABSENT ...
	u32 flags;
	u64 size;
	u32 erasesize;	// the largest, with several erase regions
	u32 writesize;	// the smallest writable unit (1 for byte-writable devices)
	u32 write_buffer_size;
	u32 oobsize;
	u32 oob_available;
	// Computed at registration: log2 of a power-of-two size, else 0, and
	// (1 << shift) - 1.
	u32 erase_shift;
	u32 write_shift;
	u32 erase_mask;
	u32 write_mask;
	u32 bitflip_threshold;
	const char *name;
	int number;  // the registry number, set at registration
	const nand_oob_layout *oob_layout;
	u32 ecc_step_size;
	u32 ecc_strength;  // 0: no ECC
	int numeraseregions;
	mtd_erase_region *erase_regions;

	// The 28 method slots, in slot order.
	int (*erase)(mtd_device *mtd, mtd_erase_request *req);
	int (*point)(mtd_device *mtd, loff_t from, size_t len, size_t *done, void **virt, u32 *phys);
	int (*unpoint)(mtd_device *mtd, loff_t from, size_t len);
	unsigned long (*get_unmapped_area)(mtd_device *mtd, unsigned long len, unsigned long offset,
					   unsigned long flags);
	int (*read)(mtd_device *mtd, loff_t from, size_t len, size_t *done, u8 *buf);
	int (*write)(mtd_device *mtd, loff_t to, size_t len, size_t *done, const u8 *buf);
	int (*panic_write)(mtd_device *mtd, loff_t to, size_t len, size_t *done, const u8 *buf);
	int (*read_oob)(mtd_device *mtd, loff_t from, mtd_oob_request *req);
	int (*write_oob)(mtd_device *mtd, loff_t to, mtd_oob_request *req);
	int (*get_fact_prot_info)(mtd_device *mtd, size_t len, size_t *done, mtd_otp_region *buf);
	int (*read_fact_prot_reg)(mtd_device *mtd, loff_t from, size_t len, size_t *done, u8 *buf);
	int (*get_user_prot_info)(mtd_device *mtd, size_t len, size_t *done, mtd_otp_region *buf);
	int (*read_user_prot_reg)(mtd_device *mtd, loff_t from, size_t len, size_t *done, u8 *buf);
	int (*write_user_prot_reg)(mtd_device *mtd, loff_t to, size_t len, size_t *done, const u8 *buf);
	int (*lock_user_prot_reg)(mtd_device *mtd, loff_t from, size_t len);
	int (*writev)(mtd_device *mtd, const kvec *vecs, unsigned long count, loff_t to, size_t *done);
	void (*sync)(mtd_device *mtd);
	int (*lock)(mtd_device *mtd, loff_t ofs, u64 len);
	int (*unlock)(mtd_device *mtd, loff_t ofs, u64 len);
	int (*is_locked)(mtd_device *mtd, loff_t ofs, u64 len);
	int (*block_isreserved)(mtd_device *mtd, loff_t ofs);
	int (*block_isbad)(mtd_device *mtd, loff_t ofs);
	int (*block_markbad)(mtd_device *mtd, loff_t ofs);
	int (*suspend)(mtd_device *mtd);
	void (*resume)(mtd_device *mtd);
	void (*reboot)(mtd_device *mtd);
	int (*get_device)(mtd_device *mtd);
	void (*put_device)(mtd_device *mtd);

	bdi *backing_device;  // mtd_backing_info, shared by all devices
	notifier_entry reboot_hook;
	mtd_ecc_counters ecc_counters;
	int subpage_shift;  // writesize >> subpage_shift: the smallest partial-page write
	void *driver_private;
	module *owner;
	device device;	// "mtd%d"
	int use_count;	// changed under mtd_table_mutex
};

inline mtd_device *dev_to_mtd(device *dev) { return static_cast<mtd_device *>(dev_get_drvdata(dev)); }

// ---- Entry points: they may sleep, never call them from interrupts ----------------------

int mtd_read(mtd_device *mtd, loff_t from, size_t len, size_t *done, u8 *buf);
int mtd_write(mtd_device *mtd, loff_t to, size_t len, size_t *done, const u8 *buf);
int mtd_panic_write(mtd_device *mtd, loff_t to, size_t len, size_t *done, const u8 *buf);
int mtd_read_oob(mtd_device *mtd, loff_t from, mtd_oob_request *req);
int mtd_oob_write(mtd_device *mtd, loff_t to, mtd_oob_request *req);
int mtd_erase(mtd_device *mtd, mtd_erase_request *req);
int mtd_point(mtd_device *mtd, loff_t from, size_t len, size_t *done, void **virt, u32 *phys);
int mtd_unpoint(mtd_device *mtd, loff_t from, size_t len);
unsigned long mtd_get_unmapped_area(mtd_device *mtd, unsigned long len, unsigned long offset,
				    unsigned long flags);
int mtd_get_fact_prot_info(mtd_device *mtd, size_t len, size_t *done, mtd_otp_region *buf);
int mtd_read_fact_prot_reg(mtd_device *mtd, loff_t from, size_t len, size_t *done, u8 *buf);
int mtd_get_user_prot_info(mtd_device *mtd, size_t len, size_t *done, mtd_otp_region *buf);
int mtd_read_user_prot_reg(mtd_device *mtd, loff_t from, size_t len, size_t *done, u8 *buf);
int mtd_write_user_prot_reg(mtd_device *mtd, loff_t to, size_t len, size_t *done, const u8 *buf);
int mtd_lock_user_prot_reg(mtd_device *mtd, loff_t from, size_t len);
int mtd_writev(mtd_device *mtd, const kvec *vecs, unsigned long count, loff_t to, size_t *done);
int mtd_lock(mtd_device *mtd, loff_t ofs, u64 len);
int mtd_unlock(mtd_device *mtd, loff_t ofs, u64 len);
int mtd_is_locked(mtd_device *mtd, loff_t ofs, u64 len);
int mtd_block_isreserved(mtd_device *mtd, loff_t ofs);
int mtd_block_isbad(mtd_device *mtd, loff_t ofs);
int mtd_block_markbad(mtd_device *mtd, loff_t ofs);
void mtd_device_sync(mtd_device *mtd);

// Called by every erase method when an erase has ended successfully (and
// by mtd_erase for an empty one): undoes a partition's address shift,
// writes back the saved neighbours of a partial-block erase, and calls
// the request's callback.
void mtd_erase_callback(mtd_erase_request *req);

// A transfer buffer as large as possible up to *size bytes (at most 8 MiB,
// never below max(writesize, 4096) before the last, ordinary, try);
// *size becomes the size of the buffer returned. May sleep.
void *mtd_kmalloc_up_to(const mtd_device *mtd, size_t *size);

// ---- Registry -----------------------------------------------------------------------------

// Something built on every MTD device, told of each that comes and goes
// (with mtd_table_mutex held).
struct mtd_user {
	void (*add)(mtd_device *mtd);
	void (*remove)(mtd_device *mtd);
	list_link list;
};

// 0, or 1 when no number or no device could be had (not an error code).
int mtd_registry_add(mtd_device *mtd);
// 0, -ENODEV when mtd is not the holder of its number, -EBUSY while used.
int mtd_registry_remove(mtd_device *mtd);

struct mtd_partition_spec;

// Registers a driver's device: with the partitions a parser finds (the
// parsers named, or the default list), else with the driver's own list,
// else whole.
int mtd_device_parse_register(mtd_device *mtd, const char *const *parser_names, void *parser_data,
			      const mtd_partition_spec *parts, int nr_parts);
int mtd_device_unregister(mtd_device *mtd);

// Use references. Caller of the __ forms holds mtd_table_mutex.
int __get_mtd_device(mtd_device *mtd);
// Number -1: the given device, if registered; a number >= 0: that device
// (which must be mtd when one is given). An error in pointer form.
mtd_device *get_mtd_device(mtd_device *mtd, int number);
mtd_device *get_mtd_device_nm(const char *name);
void __put_mtd_device(mtd_device *mtd);
void put_mtd_device(mtd_device *mtd);
// The registered device with the smallest number >= number; caller holds
// mtd_table_mutex.
mtd_device *__mtd_next_device(int number);

int register_mtd_user(mtd_user *user);
int unregister_mtd_user(mtd_user *user);

void mtd_table_lock();
void mtd_table_unlock();

// ---- Partitions and parsers ---------------------------------------------------------------

// mtd_partition_spec::offset special values, and a size to the master's end.
constexpr u64 MTDPART_OFS_APPEND = static_cast<u64>(-1);      // right after the previous partition
constexpr u64 MTDPART_OFS_NEXTBLK = static_cast<u64>(-2);     // at the next block boundary after it
constexpr u64 MTDPART_OFS_RETAIN = static_cast<u64>(-3);      // after it, leaving size bytes free at the end
constexpr u64 MTDPART_SIZ_FULL = 0;

struct mtd_partition_spec {
	const char *name;
	u64 size;
	u64 offset;
	u32 flag_mask;	// master flags the partition does not get
	const nand_oob_layout *oob_layout;
};

// A partition parser. parse returns the number of partitions found, with
// one block (freed whole by the caller) in *parts, 0 for none, or an error.
constexpr int MTD_PARSER_GENERAL = 0;
constexpr int MTD_PARSER_ROOTFS_SPLIT = 1;
struct mtd_parser {
	list_link list;
	module *owner;
	const char *name;
	int (*parse)(mtd_device *master, mtd_partition_spec **parts, void *data);
	int kind;
};

int mtd_add_partitions(mtd_device *master, const mtd_partition_spec *parts, int count);
int mtd_add_partition(mtd_device *master, const char *name, s64 offset, s64 length);
int mtd_del_partition(mtd_device *master, int number);
int mtd_remove_partitions(mtd_device *master);
int mtd_is_partition(const mtd_device *mtd);
mtd_device *mtdpart_get_master(mtd_device *mtd);
u64 mtdpart_get_offset(const mtd_device *mtd);
u64 mtd_get_device_size(const mtd_device *mtd);

void register_mtd_parser(mtd_parser *parser);
void deregister_mtd_parser(mtd_parser *parser);
int mtd_parse_partitions(mtd_device *master, const char *const *names, mtd_partition_spec **parts, void *data);
int parse_mtd_partitions_by_type(mtd_device *master, int kind, mtd_partition_spec **parts, void *data);

}  // namespace quarn
