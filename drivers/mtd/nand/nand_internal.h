// What the NAND core's files share among themselves: the default hooks
// (identification compares slots against them), the device methods, and
// the helpers of the transfer loops.
#pragma once

#include "nand.h"

namespace quarn {

// ---- Default accessors and the command layer (nand_base.cpp) ----------------------------

u8 nand_io_read_byte(mtd_device *mtd);
u8 nand_io_read_byte16(mtd_device *mtd);
u16 nand_io_read_word(mtd_device *mtd);
void nand_io_write_byte(mtd_device *mtd, u8 byte);
void nand_io_write_byte16(mtd_device *mtd, u8 byte);
void nand_io_read_buf(mtd_device *mtd, u8 *buf, int len);
void nand_io_read_buf16(mtd_device *mtd, u8 *buf, int len);
void nand_io_write_buf(mtd_device *mtd, const u8 *buf, int len);
void nand_io_write_buf16(mtd_device *mtd, const u8 *buf, int len);
void nand_default_select_chip(mtd_device *mtd, int chip);
void nand_command_small_page(mtd_device *mtd, unsigned int command, int column, int page);
void nand_command_large_page(mtd_device *mtd, unsigned int command, int column, int page);

// ---- Operations and device methods (nand_ops.cpp) ------------------------------------------

int nand_wait_status(mtd_device *mtd, nand_chip_info *chip);
int nand_erase_one_block(mtd_device *mtd, int page);
int nand_read_factory_marker(mtd_device *mtd, loff_t ofs, int take_device);
int nand_write_bad_marker(mtd_device *mtd, loff_t ofs);
int nand_set_features_default(mtd_device *mtd, nand_chip_info *chip, int address, u8 *params);
int nand_get_features_default(mtd_device *mtd, nand_chip_info *chip, int address, u8 *params);
int nand_micron_read_retry(mtd_device *mtd, int mode);

int nand_erase_method(mtd_device *mtd, mtd_erase_request *req);
void nand_sync_method(mtd_device *mtd);
int nand_suspend_method(mtd_device *mtd);
void nand_resume_method(mtd_device *mtd);
void nand_shutdown_method(mtd_device *mtd);
int nand_block_isbad_method(mtd_device *mtd, loff_t ofs);
int nand_block_isreserved_method(mtd_device *mtd, loff_t ofs);
int nand_block_markbad_method(mtd_device *mtd, loff_t ofs);

// A program or erase failed: the chip said so, or it never became ready
// (a wait that timed out leaves the ready bit clear, and such an operation
// did not finish).
inline bool nand_status_failed(int status) { return (status & NAND_STATUS_FAIL) || !(status & NAND_STATUS_READY); }

// The wait after a page read of a chip that needs one. Most reads find
// the chip ready at once: that test is made in place, the wait apart.
void nand_read_ready_wait_busy(mtd_device *mtd, nand_chip_info *chip);
inline void nand_read_ready_wait(mtd_device *mtd, nand_chip_info *chip)
{
	if (!(chip->chip_options & NAND_OPT_NEED_READ_READY))
		return;
	if (chip->op_dev_ready && chip->op_dev_ready(mtd))
		return;
	nand_read_ready_wait_busy(mtd, chip);
}

// ---- Pages (nand_pages.cpp) -----------------------------------------------------------------

int nand_read_method(mtd_device *mtd, loff_t from, size_t len, size_t *done, u8 *buf);
int nand_write_method(mtd_device *mtd, loff_t to, size_t len, size_t *done, const u8 *buf);
int nand_panic_write_method(mtd_device *mtd, loff_t to, size_t len, size_t *done, const u8 *buf);
int nand_read_oob_method(mtd_device *mtd, loff_t from, mtd_oob_request *req);
int nand_write_oob_method(mtd_device *mtd, loff_t to, mtd_oob_request *req);
// The OOB-only write of one page, with the controller owned and the chip
// selected by the caller's method (bad-block markers use it too).
int nand_do_write_oob(mtd_device *mtd, loff_t to, mtd_oob_request *req);

// ---- The bad-block table (nand_bbt.cpp) ------------------------------------------------------

// The two-bit entry of the block holding ofs.
u8 bbt_get_entry(const nand_chip_info *chip, u32 block);

// Time in the chip's waits (nand_base.cpp): the tick count, or a busy
// wait of fixed steps when the ticks cannot advance.
bool nand_waits_cannot_sleep();

}  // namespace quarn
