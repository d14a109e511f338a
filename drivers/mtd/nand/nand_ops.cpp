// The NAND core's device operations beside the page transfers: who owns
// the bus and in which state, the waits for programs and erases, erasing,
// the write-protect check, block locking, the bad-block questions and
// marks, the ONFI feature commands, and the power-state methods.
#include "delay.h"
#include "errno.h"
#include "jiffies.h"
#include "nand.h"
#include "printk.h"
#include "sched.h"
#include "string.h"
#include "wait.h"

#include "nand_internal.h"

namespace quarn {

// ---- The controller --------------------------------------------------------------------------

namespace {

// Takes the bus when it is free or already this ready chip's; true when it
// did. Called with the controller's lock held.
inline bool nand_take_controller(nand_controller *ctl, nand_chip_info *chip, int new_state)
{
	if (!ctl->active)
		ctl->active = chip;
	// Owning the bus is not enough: the chip must also be ready, so a chip that already holds the
	// bus for one operation is refused a second one.
	if (ctl->active == chip && chip->chip_state == NAND_STATE_READY) {
		chip->chip_state = new_state;
		return true;
	}
	// The owner of the bus is itself suspended and gives nothing back before its resume, so
	// waiting here would block the suspend. Only this chip's own state changes, which
	// nand_resume_method tests later; active stays with the first chip.
	if (new_state == NAND_STATE_SUSPENDED && ctl->active->chip_state == NAND_STATE_SUSPENDED) {
		chip->chip_state = NAND_STATE_SUSPENDED;
		return true;
	}
	return false;
}

// The bus is another's, or this chip is busy: sleep until a release.
[[gnu::noinline]] void nand_wait_for_controller(nand_controller *ctl, nand_chip_info *chip, int new_state)
{
	for (;;) {
		// The task marks itself sleeping and joins the queue before it drops the lock. A release
		// needs that same lock to wake the queue, so its wake-up cannot fall between the failed
		// claim and schedule().
		DECLARE_WAITQUEUE(wait, get_current());
		set_current_state(TASK_UNINTERRUPTIBLE);
		add_wait_queue(&ctl->wq, &wait);
		spin_unlock(&ctl->lock);
		schedule();
		remove_wait_queue(&ctl->wq, &wait);
		spin_lock(&ctl->lock);
		// Another waiter may have taken the bus first, so the claim is made again under the lock.
		// On success the lock is still held; nand_acquire_controller drops it.
		if (nand_take_controller(ctl, chip, new_state))
			return;
	}
}

}  // namespace

// Waits, uninterruptibly, until the bus is this chip's and the chip is
// ready; a second chip on a suspended bus suspends without waiting.
int nand_acquire_controller(nand_chip_info *chip, int new_state)
{
	nand_controller *ctl = chip->controller;
	spin_lock(&ctl->lock);
	if (!nand_take_controller(ctl, chip, new_state))
		nand_wait_for_controller(ctl, chip, new_state);
	spin_unlock(&ctl->lock);
	return 0;
}

// Frees the bus and marks the chip ready in one locked step, so a woken waiter finds both
// conditions of nand_take_controller met. Ownership is not checked: call it only after an acquire.
void nand_release_controller(mtd_device *mtd)
{
	nand_chip_info *chip = mtd_to_nand(mtd);
	nand_controller *ctl = chip->controller;
	spin_lock(&ctl->lock);
	ctl->active = nullptr;
	chip->chip_state = NAND_STATE_READY;
	// Waiters may stand for different chips on this bus, so all are woken; the first to get the
	// lock wins and the others sleep again.
	wake_up_all(&ctl->wq);
	spin_unlock(&ctl->lock);
}

// ---- Waits -----------------------------------------------------------------------------------

namespace {

// Without a ready hook the byte read is the status register only while NAND_CMD_STATUS was the
// last command sent, as nand_wait_status arranges.
inline bool nand_ready_now(mtd_device *mtd, nand_chip_info *chip)
{
	if (chip->op_dev_ready)
		return chip->op_dev_ready(mtd);
	return chip->op_read_byte(mtd) & NAND_STATUS_READY;
}

}  // namespace

// Polls with busy delays of 1000 us, so limit counts roughly in milliseconds. A timeout is not
// reported: the caller learns the outcome from the status byte.
void nand_panic_wait(mtd_device *mtd, nand_chip_info *chip, unsigned long limit)
{
	for (unsigned long i = 0; i < limit; i++) {
		if (nand_ready_now(mtd, chip))
			return;
		udelay(1000);
	}
}

// The status byte after a program or erase. A timeout is not reported
// apart: the byte then lacks the ready bit (nand_status_failed).
int nand_wait_status(mtd_device *mtd, nand_chip_info *chip)
{
	// The limit in milliseconds follows the state given at acquire time: an erase gets 400,
	// everything else 20. Erasing under another state would time out too early.
	unsigned int limit = chip->chip_state == NAND_STATE_ERASING ? 400 : 20;
	// A chip takes a moment after a command to show itself busy; asked too soon, it could still
	// look ready from before.
	ndelay(100);
	chip->op_command(mtd, NAND_CMD_STATUS, -1, -1);
	if (nand_waits_cannot_sleep()) {
		nand_panic_wait(mtd, chip, limit);
	} else {
		unsigned long timeout = jiffies + msecs_to_jiffies(limit);
		// Finding the chip ready and running out of time both lead to the status read below, which
		// alone decides the result.
		while (time_before(jiffies, timeout)) {
			if (nand_ready_now(mtd, chip))
				break;
			cond_resched();
		}
	}
	int status = chip->op_read_byte(mtd);
	if (!(status & NAND_STATUS_READY))
		pr_warn("nand: %s: the chip did not become ready in %u ms\n", "nand_wait_status", limit);
	return status;
}

// The slow half of nand_read_ready_wait. A chip without a ready hook cannot be asked, so a fixed
// delay has to cover its busy time.
void nand_read_ready_wait_busy(mtd_device *mtd, nand_chip_info *chip)
{
	if (!chip->op_dev_ready)
		udelay(static_cast<unsigned long>(chip->command_delay_us));
	else
		nand_wait_ready(mtd);
}

// Returns 1 when the chip is protected. The status bit has the opposite sense: set means that
// writing is allowed. The chip must be selected; one flagged as reporting this bit wrongly counts
// as writable.
int nand_check_write_protect(mtd_device *mtd)
{
	nand_chip_info *chip = mtd_to_nand(mtd);
	if (chip->chip_options & NAND_OPT_BROKEN_STATUS_WP)
		return 0;
	chip->op_command(mtd, NAND_CMD_STATUS, -1, -1);
	return (chip->op_read_byte(mtd) & NAND_STATUS_WP) ? 0 : 1;
}

// ---- Erasing ---------------------------------------------------------------------------------

int nand_erase_one_block(mtd_device *mtd, int page)
{
	// The page is relative to the selected chip and names the block. The first command carries the
	// address, the second starts the erase, and the wait hook's status is returned unjudged.
	nand_chip_info *chip = mtd_to_nand(mtd);
	chip->op_command(mtd, NAND_CMD_ERASE1, -1, page);
	chip->op_command(mtd, NAND_CMD_ERASE2, -1, -1);
	return chip->op_wait(mtd, chip);
}

// Erases block by block and stops at the first bad block or failure, leaving the earlier blocks
// erased. The caller must not own the controller. With allow_table_blocks set, blocks reserved for
// the bad-block table may be erased too.
int nand_erase_nand(mtd_device *mtd, mtd_erase_request *req, int allow_table_blocks)
{
	nand_chip_info *chip = mtd_to_nand(mtd);
	u64 block_mask = (1ull << chip->log2_erase_size) - 1;
	if ((req->address & block_mask) || (req->length & block_mask))
		return -EINVAL;

	// This state also gives nand_wait_status its longer limit.
	nand_acquire_controller(chip, NAND_STATE_ERASING);
	// page counts through the whole device; page & page_mask is its number within one chip. With 2
	// KiB pages and 128 KiB blocks the shifts are 11 and 17, so a block has 1 << 6 = 64 pages.
	int page = static_cast<int>(req->address >> chip->log2_page_size);
	int chipnr = static_cast<int>(req->address >> chip->log2_chip_size);
	int pages_per_block = 1 << (chip->log2_erase_size - chip->log2_page_size);
	chip->op_select_chip(mtd, chipnr);

	if (nand_check_write_protect(mtd)) {
		req->state = MTD_ERASE_FAILED;
		goto out;
	}
	req->state = MTD_ERASING;
	for (u64 len = req->length; len;) {
		loff_t at = static_cast<loff_t>(page) << chip->log2_page_size;
		// The controller is already owned, hence take_device 0: acquiring it again here would wait
		// for ourselves.
		if (nand_block_check_bad(mtd, at, 0, allow_table_blocks)) {
			pr_warn("nand: %s: attempt to erase a bad block at page 0x%08x\n", "nand_erase_nand", page);
			req->state = MTD_ERASE_FAILED;
			goto out;
		}
		// The cached copy of a page in this block is about to become stale. Both numbers are
		// device-wide, so they are compared before page is masked.
		if (chip->cached_page >= page && chip->cached_page < page + pages_per_block)
			chip->cached_page = -1;
		int status = chip->op_erase(mtd, page & chip->page_mask);
		// A board hook may look closer at a failure and replace the status; the replacement is
		// judged again by the same test.
		if (nand_status_failed(status) && chip->op_errstat)
			status = chip->op_errstat(mtd, chip, NAND_STATE_ERASING, status, page);
		if (nand_status_failed(status)) {
			req->state = MTD_ERASE_FAILED;
			req->fail_address = static_cast<u64>(page) << chip->log2_page_size;
			goto out;
		}
		len -= 1ull << chip->log2_erase_size;
		page += pages_per_block;
		// The next block is the first of another chip. The test of len avoids selecting a chip
		// past the end after the last block.
		if (len && !(page & chip->page_mask)) {
			chipnr++;
			chip->op_select_chip(mtd, -1);
			chip->op_select_chip(mtd, chipnr);
		}
	}
	req->state = MTD_ERASE_DONE;

out: {
	int ret = req->state == MTD_ERASE_DONE ? 0 : -EIO;
	chip->op_select_chip(mtd, -1);
	// The bus is given back before the callback runs, so a callback that starts another operation
	// on this device does not wait for its own caller. A failed erase gets no callback, just the
	// state and -EIO.
	nand_release_controller(mtd);
	if (!ret)
		mtd_erase_callback(req);
	return ret;
}
}

// Blocks that hold the bad-block table cannot be erased by users.
int nand_erase_method(mtd_device *mtd, mtd_erase_request *req) { return nand_erase_nand(mtd, req, 0); }

// ---- Locking ---------------------------------------------------------------------------------

namespace {

// Sends the first and last page of a range, both relative to the selected chip. invert is merged
// into bit 0 of the end address: 0 unlocks the range, 1 unlocks everything but the range.
int nand_send_unlock_range(mtd_device *mtd, loff_t ofs, u64 len, int invert)
{
	nand_chip_info *chip = mtd_to_nand(mtd);
	int start = static_cast<int>(ofs >> chip->log2_page_size) & chip->page_mask;
	int end = (static_cast<int>((static_cast<u64>(ofs) + len) >> chip->log2_page_size) | invert) & chip->page_mask;
	chip->op_command(mtd, NAND_CMD_UNLOCK1, -1, start);
	chip->op_command(mtd, NAND_CMD_UNLOCK2, -1, end);
	return nand_status_failed(chip->op_wait(mtd, chip)) ? -EIO : 0;
}

inline bool nand_block_aligned(const nand_chip_info *chip, u64 v) { return !(v & ((1ull << chip->log2_erase_size) - 1)); }

}  // namespace

// Both offset and length must be whole blocks. One chip is selected, from ofs, so the range is
// handled within that chip.
int nand_unlock(mtd_device *mtd, loff_t ofs, u64 len)
{
	nand_chip_info *chip = mtd_to_nand(mtd);
	if (!nand_block_aligned(chip, static_cast<u64>(ofs)) || !nand_block_aligned(chip, len))
		return -EINVAL;
	// The end address names the last block to unlock.
	if (static_cast<u64>(ofs) + len == mtd->size)
		len -= 1ull << chip->log2_erase_size;
	nand_acquire_controller(chip, NAND_STATE_UNLOCKING);
	chip->op_select_chip(mtd, static_cast<int>(ofs >> chip->log2_chip_size));
	// The reset precedes the write-protect check, so the status is read from a freshly reset chip.
	chip->op_command(mtd, NAND_CMD_RESET, -1, -1);
	int ret = nand_check_write_protect(mtd) ? -EIO : nand_send_unlock_range(mtd, ofs, len, 0);
	chip->op_select_chip(mtd, -1);
	nand_release_controller(mtd);
	return ret;
}

// Works in two steps: the lock command first, then an inverted unlock that frees what lies outside
// the range. The second step is sent only when the first succeeded.
int nand_lock(mtd_device *mtd, loff_t ofs, u64 len)
{
	nand_chip_info *chip = mtd_to_nand(mtd);
	if (!nand_block_aligned(chip, static_cast<u64>(ofs)) || !nand_block_aligned(chip, len))
		return -EINVAL;
	nand_acquire_controller(chip, NAND_STATE_LOCKING);
	chip->op_select_chip(mtd, static_cast<int>(ofs >> chip->log2_chip_size));
	chip->op_command(mtd, NAND_CMD_RESET, -1, -1);
	int ret;
	if (nand_check_write_protect(mtd)) {
		ret = -EIO;
	} else {
		chip->op_command(mtd, NAND_CMD_LOCK, -1, static_cast<int>(ofs >> chip->log2_page_size) & chip->page_mask);
		if (nand_status_failed(chip->op_wait(mtd, chip)))
			ret = -EIO;
		else	// everything outside the range is unlocked, the range stays locked
			ret = nand_send_unlock_range(mtd, ofs, len, 1);
	}
	chip->op_select_chip(mtd, -1);
	nand_release_controller(mtd);
	return ret;
}

// ---- Bad blocks ------------------------------------------------------------------------------

int nand_block_check_bad(mtd_device *mtd, loff_t ofs, int take_device, int allow_table_blocks)
{
	// With a table in memory the answer costs no bus access and take_device has no effect; without
	// one the chip's marker is read through the hook.
	nand_chip_info *chip = mtd_to_nand(mtd);
	if (!chip->bad_block_table)
		return chip->op_block_bad(mtd, ofs, take_device);
	switch (bbt_get_entry(chip, static_cast<u32>(ofs >> chip->log2_table_block_size))) {
	case BBT_BLOCK_GOOD:
		return 0;
	// Blocks holding the table count as bad for ordinary users, which keeps them from being erased
	// or reused.
	case BBT_BLOCK_RESERVED:
		return allow_table_blocks ? 0 : 1;
	default:
		return 1;
	}
}

int nand_block_isbad_method(mtd_device *mtd, loff_t ofs) { return nand_block_check_bad(mtd, ofs, 1, 0); }

// Reservation exists only in the table, so without one no block is reserved.
int nand_block_isreserved_method(mtd_device *mtd, loff_t ofs)
{
	nand_chip_info *chip = mtd_to_nand(mtd);
	if (!chip->bad_block_table)
		return 0;
	return bbt_entry_is_reserved(mtd, ofs);
}

namespace {

// The marker byte of one page: bad when not all the bits that must be 1
// are. The block's markers are in its first page (and the second), or in
// its last.
bool nand_page_marker_bad(mtd_device *mtd, nand_chip_info *chip, int page)
{
	u8 marker;
	if (chip->chip_options & NAND_OPT_BUS16) {
		// A 16-bit bus delivers whole words, so the column is made even and the byte picked
		// afterwards: offset 5 reads the word at 4 and takes its high byte.
		chip->op_command(mtd, NAND_CMD_READOOB, chip->marker_offset & 0xFE, page);
		u16 word = chip->op_read_word(mtd);
		marker = static_cast<u8>((chip->marker_offset & 1) ? word >> 8 : word);
	} else {
		chip->op_command(mtd, NAND_CMD_READOOB, chip->marker_offset, page);
		marker = chip->op_read_byte(mtd);
	}
	if (chip->marker_bits == 8)
		return marker != 0xFF;
	// Fewer required bits tolerate flips in a good marker: with marker_bits 7, 0xFE has seven ones
	// and is good, 0xFC has six and is bad.
	return __builtin_popcount(marker) < chip->marker_bits;
}

}  // namespace

// Any offset inside the block will do. With take_device 0 the caller must own the controller and
// have the right chip selected.
int nand_read_factory_marker(mtd_device *mtd, loff_t ofs, int take_device)
{
	nand_chip_info *chip = mtd_to_nand(mtd);
	ofs &= ~static_cast<loff_t>(mtd->erasesize - 1);
	// For 128 KiB blocks of 2 KiB pages this moves 126 KiB on, to page 63 of the block.
	if (chip->table_options & BBT_OPT_SCAN_LAST_PAGE)
		ofs += static_cast<loff_t>(mtd->erasesize - mtd->writesize);
	int page = static_cast<int>(ofs >> chip->log2_page_size) & chip->page_mask;
	if (take_device) {
		nand_acquire_controller(chip, NAND_STATE_READING);
		chip->op_select_chip(mtd, static_cast<int>(ofs >> chip->log2_chip_size));
	}
	bool bad = nand_page_marker_bad(mtd, chip, page);
	if (!bad && (chip->table_options & BBT_OPT_SCAN_SECOND_PAGE))
		bad = nand_page_marker_bad(mtd, chip, page + 1);
	if (take_device) {
		chip->op_select_chip(mtd, -1);
		nand_release_controller(mtd);
	}
	return bad ? 1 : 0;
}

// Zero bytes at the marker of the pages of the block that the factory
// scan reads; the caller owns the controller.
int nand_write_bad_marker(mtd_device *mtd, loff_t ofs)
{
	nand_chip_info *chip = mtd_to_nand(mtd);
	// Two bytes, because a 16-bit chip is written a whole word at a time.
	u8 zeros[2] = {0, 0};
	mtd_oob_request ops = {};
	ops.mode = MTD_OPS_PLACE_OOB;
	ops.oob_buffer = zeros;
	if (chip->chip_options & NAND_OPT_BUS16) {
		ops.oob_offset = static_cast<u32>(chip->marker_offset & ~1);
		ops.oob_length = 2;
	} else {
		ops.oob_offset = static_cast<u32>(chip->marker_offset);
		ops.oob_length = 1;
	}
	int pages = 1;
	ofs &= ~static_cast<loff_t>(mtd->erasesize - 1);
	if (chip->table_options & BBT_OPT_SCAN_LAST_PAGE)
		ofs += static_cast<loff_t>(mtd->erasesize - mtd->writesize);
	else if (chip->table_options & BBT_OPT_SCAN_SECOND_PAGE)
		pages = 2;
	int ret = 0;
	// A failure on the first page does not stop the second: one marker that got through can still
	// show the block as bad. The first error is the one returned.
	for (int i = 0; i < pages; i++, ofs += mtd->writesize) {
		int err = nand_do_write_oob(mtd, ofs, &ops);
		if (!ret)
			ret = err;
	}
	return ret;
}

// Each step takes the controller for itself, so the caller must not own it. A block already known
// as bad succeeds without being counted again.
int nand_block_markbad_method(mtd_device *mtd, loff_t ofs)
{
	nand_chip_info *chip = mtd_to_nand(mtd);
	int ret = nand_block_check_bad(mtd, ofs, 1, 0);
	if (ret)
		return ret > 0 ? 0 : ret;

	if (!(chip->table_options & BBT_OPT_NO_OOB_MARKER)) {
		mtd_erase_request req = {};
		req.device = mtd;
		req.address = static_cast<u64>(ofs) & ~((1ull << chip->log2_erase_size) - 1);
		req.length = mtd->erasesize;
		// The erase clears old OOB bytes for the marker. Its result is ignored, since a failing
		// block may well refuse the erase and is to be marked all the same.
		nand_erase_nand(mtd, &req, 0);
		nand_acquire_controller(chip, NAND_STATE_WRITING);
		ret = chip->op_block_markbad(mtd, ofs);
		nand_release_controller(mtd);
	}
	// The table is updated even when the marker could not be written, so the block is avoided
	// either way; the marker's error still takes precedence.
	if (chip->bad_block_table) {
		int err = nand_mark_bad_in_table(mtd, ofs);
		if (!ret)
			ret = err;
	}
	if (!ret)
		mtd->ecc_counters.bad_blocks++;
	return ret;
}

// ---- ONFI features ---------------------------------------------------------------------------

namespace {

// Both an ONFI revision and bit 2 of parameter byte 8 are required; otherwise the two feature
// functions below return -EINVAL without sending a command.
inline bool nand_has_features(const nand_chip_info *chip)
{
	return chip->onfi_revision && (chip->parameter_page[8] & (1 << 2));
}

}  // namespace

// params must hold four bytes, sent one by one after the address. The chip then goes busy to apply
// them, so the wait's status decides success.
int nand_set_features_default(mtd_device *mtd, nand_chip_info *chip, int address, u8 *params)
{
	if (!nand_has_features(chip))
		return -EINVAL;
	chip->op_command(mtd, NAND_CMD_SET_FEATURES, address, -1);
	for (int i = 0; i < 4; i++)
		chip->op_write_byte(mtd, params[i]);
	return nand_status_failed(chip->op_wait(mtd, chip)) ? -EIO : 0;
}

int nand_get_features_default(mtd_device *mtd, nand_chip_info *chip, int address, u8 *params)
{
	if (!nand_has_features(chip))
		return -EINVAL;
	memset(params, 0, 4);
	chip->op_command(mtd, NAND_CMD_GET_FEATURES, address, -1);
	for (int i = 0; i < 4; i++)
		params[i] = chip->op_read_byte(mtd);
	return 0;
}

// The mode travels in the first of the four parameter bytes. Going through the hook lets a board's
// own feature access serve here too.
int nand_micron_read_retry(mtd_device *mtd, int mode)
{
	nand_chip_info *chip = mtd_to_nand(mtd);
	u8 params[4] = {static_cast<u8>(mode), 0, 0, 0};
	return chip->op_set_features(mtd, chip, 0x89, params);
}

// ---- Power states ----------------------------------------------------------------------------

void nand_sync_method(mtd_device *mtd)
{
	// Acquiring waits until the operation in progress has ended; nothing remains to be done but to
	// give the bus back.
	nand_acquire_controller(mtd_to_nand(mtd), NAND_STATE_SYNCING);
	nand_release_controller(mtd);
}

// The bus stays taken until resume.
int nand_suspend_method(mtd_device *mtd) { return nand_acquire_controller(mtd_to_nand(mtd), NAND_STATE_SUSPENDED); }

void nand_resume_method(mtd_device *mtd)
{
	// Releasing without this test could take the bus away from an operation still running.
	if (mtd_to_nand(mtd)->chip_state == NAND_STATE_SUSPENDED)
		nand_release_controller(mtd);
	else
		pr_err("nand: %s called for a chip which is not in suspended state\n", "nand_resume");
}

// The bus is never given back: every later operation waits for good.
void nand_shutdown_method(mtd_device *mtd) { nand_acquire_controller(mtd_to_nand(mtd), NAND_STATE_SHUTDOWN); }

}  // namespace quarn
