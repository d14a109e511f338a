// The NAND core's bus layer: the default accessors of the data register,
// the default hooks a board leaves empty, the command layer that turns a
// command with its column and page into latch cycles (small and large
// pages), and the ready waits.
#include "console.h"
#include "delay.h"
#include "irqflags.h"
#include "jiffies.h"
#include "nand.h"
#include "preempt.h"
#include "wait.h"

#include "nand_internal.h"

namespace quarn {

// ---- Accessors -------------------------------------------------------------------------------

u8 nand_io_read_byte(mtd_device *mtd) { return ioread8(mtd_to_nand(mtd)->io_read_addr); }

u8 nand_io_read_byte16(mtd_device *mtd) { return static_cast<u8>(ioread16(mtd_to_nand(mtd)->io_read_addr)); }

u16 nand_io_read_word(mtd_device *mtd) { return ioread16(mtd_to_nand(mtd)->io_read_addr); }

// Every byte comes from the one register (a page read is most of a read's
// work: four bytes a round).
void nand_io_read_buf(mtd_device *mtd, u8 *buf, int len)
{
	iomem_ptr reg = mtd_to_nand(mtd)->io_read_addr;
	u8 *end = buf + (len & ~3);
	while (buf != end) {
		buf[0] = ioread8(reg);
		buf[1] = ioread8(reg);
		buf[2] = ioread8(reg);
		buf[3] = ioread8(reg);
		buf += 4;
	}
	for (int i = len & 3; i; i--)
		*buf++ = ioread8(reg);
}

void nand_io_read_buf16(mtd_device *mtd, u8 *buf, int len)
{
	iomem_ptr reg = mtd_to_nand(mtd)->io_read_addr;
	for (int i = 0; i + 1 < len; i += 2) {
		u16 w = ioread16(reg);
		buf[i] = static_cast<u8>(w);
		buf[i + 1] = static_cast<u8>(w >> 8);
	}
}

void nand_io_write_buf(mtd_device *mtd, const u8 *buf, int len)
{
	iomem_ptr reg = mtd_to_nand(mtd)->io_write_addr;
	const u8 *end = buf + (len & ~3);
	while (buf != end) {
		iowrite8(buf[0], reg);
		iowrite8(buf[1], reg);
		iowrite8(buf[2], reg);
		iowrite8(buf[3], reg);
		buf += 4;
	}
	for (int i = len & 3; i; i--)
		iowrite8(*buf++, reg);
}

void nand_io_write_buf16(mtd_device *mtd, const u8 *buf, int len)
{
	iomem_ptr reg = mtd_to_nand(mtd)->io_write_addr;
	for (int i = 0; i + 1 < len; i += 2)
		iowrite16(static_cast<u16>(buf[i] | buf[i + 1] << 8), reg);
}

void nand_io_write_byte(mtd_device *mtd, u8 byte) { mtd_to_nand(mtd)->op_write_buf(mtd, &byte, 1); }

void nand_io_write_byte16(mtd_device *mtd, u8 byte)
{
	u8 word[2] = {byte, 0};
	mtd_to_nand(mtd)->op_write_buf(mtd, word, 2);
}

// The default serves one chip: -1 releases the lines, 0 needs nothing.
void nand_default_select_chip(mtd_device *mtd, int chip)
{
	if (chip == -1)
		mtd_to_nand(mtd)->op_cmd_ctrl(mtd, NAND_CMD_NONE, NAND_CTRL_CHANGE);
}

namespace {

template <typename Hook>
void set_width_hook(Hook *slot, Hook narrow, Hook wide, bool bus16)
{
	if (!*slot || *slot == narrow)
		*slot = bus16 ? wide : narrow;
}

}  // namespace

void nand_install_default_hooks(nand_chip_info *chip, bool bus16)
{
	if (!chip->command_delay_us)
		chip->command_delay_us = 20;
	if (!chip->op_command)
		chip->op_command = nand_command_small_page;
	if (!chip->op_wait)
		chip->op_wait = nand_wait_status;
	if (!chip->op_select_chip)
		chip->op_select_chip = nand_default_select_chip;
	if (!chip->op_set_features)
		chip->op_set_features = nand_set_features_default;
	if (!chip->op_get_features)
		chip->op_get_features = nand_get_features_default;
	if (!chip->op_read_word)
		chip->op_read_word = nand_io_read_word;
	if (!chip->op_block_bad)
		chip->op_block_bad = nand_read_factory_marker;
	if (!chip->op_block_markbad)
		chip->op_block_markbad = nand_write_bad_marker;
	if (!chip->op_scan_bbt)
		chip->op_scan_bbt = nand_default_table_scan;

	set_width_hook(&chip->op_read_byte, nand_io_read_byte, nand_io_read_byte16, bus16);
	set_width_hook(&chip->op_write_buf, nand_io_write_buf, nand_io_write_buf16, bus16);
	set_width_hook(&chip->op_write_byte, nand_io_write_byte, nand_io_write_byte16, bus16);
	set_width_hook(&chip->op_read_buf, nand_io_read_buf, nand_io_read_buf16, bus16);

	if (!chip->controller) {
		chip->controller = &chip->own_controller;
		spin_lock_init(&chip->own_controller.lock);
		chip->own_controller.active = nullptr;
		__init_waitqueue_head(&chip->own_controller.wq, "&chip->controller->wq", nullptr);
	}
}

// ---- Waits -----------------------------------------------------------------------------------

// In interrupt context, during a crash report or with interrupts off the
// tick does not advance: waits count fixed busy steps instead.
bool nand_waits_cannot_sleep() { return in_interrupt() || oops_in_progress || arch_irqs_disabled(); }

void nand_wait_ready(mtd_device *mtd)
{
	nand_chip_info *chip = mtd_to_nand(mtd);
	// Most waits find the chip ready at once.
	if (chip->op_dev_ready(mtd))
		return;
	if (nand_waits_cannot_sleep()) {
		for (int i = 0; i < 400; i++) {
			if (chip->op_dev_ready(mtd))
				return;
			udelay(1000);
		}
		return;
	}
	unsigned long timeout = jiffies + msecs_to_jiffies(20);
	do {
		if (chip->op_dev_ready(mtd))
			return;
	} while (time_before(jiffies, timeout));
}

namespace {

// After a reset without a ready line: status bit 0x40, for at most 250 ms.
void nand_poll_status_ready(mtd_device *mtd, unsigned int ms)
{
	nand_chip_info *chip = mtd_to_nand(mtd);
	if (nand_waits_cannot_sleep()) {
		for (unsigned int i = 0; i < ms; i++) {
			if (chip->op_read_byte(mtd) & NAND_STATUS_READY)
				return;
			udelay(1000);
		}
		return;
	}
	unsigned long timeout = jiffies + msecs_to_jiffies(ms);
	do {
		if (chip->op_read_byte(mtd) & NAND_STATUS_READY)
			return;
	} while (time_before(jiffies, timeout));
}

// PAGE PROGRAM, BLOCK ERASE setup and confirm, SERIAL DATA INPUT and READ
// STATUS: commands of 0xN0 with N in the mask.
inline bool nand_returns_at_once(unsigned int command)
{
	constexpr u32 mask = 1u << (NAND_CMD_PAGEPROG >> 4) | 1u << (NAND_CMD_ERASE1 >> 4) | 1u << (NAND_CMD_ERASE2 >> 4) |
			     1u << (NAND_CMD_SEQIN >> 4) | 1u << (NAND_CMD_STATUS >> 4);
	return !(command & 0x0F) && ((mask >> (command >> 4)) & 1);
}

// Commands whose column is a byte address on a 16-bit bus too.
inline bool nand_byte_column_command(unsigned int command)
{
	return command == NAND_CMD_READID || command == NAND_CMD_PARAM || command == NAND_CMD_GET_FEATURES ||
	       command == NAND_CMD_SET_FEATURES;
}

constexpr unsigned int CMD_LINES = NAND_CLE | NAND_NCE | NAND_CTRL_CHANGE;	 // 0x83
constexpr unsigned int ADDR_LINES = NAND_ALE | NAND_NCE | NAND_CTRL_CHANGE;	 // 0x85
constexpr unsigned int IDLE_LINES = NAND_NCE | NAND_CTRL_CHANGE;		 // 0x81

// A reset: with a ready line the caller waits for it; without one the
// status register is polled.
bool nand_reset_wait_without_ready_line(mtd_device *mtd, nand_chip_info *chip)
{
	if (chip->op_dev_ready)
		return false;
	udelay(static_cast<unsigned long>(chip->command_delay_us));
	chip->op_cmd_ctrl(mtd, NAND_CMD_STATUS, CMD_LINES);
	chip->op_cmd_ctrl(mtd, NAND_CMD_NONE, IDLE_LINES);
	nand_poll_status_ready(mtd, 250);
	return true;
}

// The wait that ends a command that the chip answers after a busy time.
void nand_command_wait(mtd_device *mtd, nand_chip_info *chip)
{
	if (!chip->op_dev_ready) {
		udelay(static_cast<unsigned long>(chip->command_delay_us));
		return;
	}
	ndelay(100);
	nand_wait_ready(mtd);
}

}  // namespace

// ---- Commands --------------------------------------------------------------------------------

void nand_command_small_page(mtd_device *mtd, unsigned int command, int column, int page)
{
	nand_chip_info *chip = mtd_to_nand(mtd);
	unsigned int ctrl = CMD_LINES;

	// A program starts at the column the read pointer names.
	if (command == NAND_CMD_SEQIN) {
		unsigned int pointer;
		if (column >= static_cast<int>(mtd->writesize)) {
			column -= static_cast<int>(mtd->writesize);
			pointer = NAND_CMD_READOOB;
		} else if (column < 256) {
			pointer = NAND_CMD_READ0;
		} else {
			column -= 256;
			pointer = NAND_CMD_READ1;
		}
		chip->op_cmd_ctrl(mtd, static_cast<int>(pointer), ctrl);
		ctrl &= ~NAND_CTRL_CHANGE;
	}
	chip->op_cmd_ctrl(mtd, static_cast<int>(command), ctrl);

	ctrl = ADDR_LINES;
	if (column != -1) {
		if ((chip->chip_options & NAND_OPT_BUS16) && !nand_byte_column_command(command))
			column >>= 1;
		chip->op_cmd_ctrl(mtd, column, ctrl);
		ctrl &= ~NAND_CTRL_CHANGE;
	}
	if (page != -1) {
		chip->op_cmd_ctrl(mtd, page, ctrl);
		ctrl &= ~NAND_CTRL_CHANGE;
		chip->op_cmd_ctrl(mtd, page >> 8, ctrl);
		if (chip->chip_size > (32u << 20))
			chip->op_cmd_ctrl(mtd, page >> 16, ctrl);
	}
	chip->op_cmd_ctrl(mtd, NAND_CMD_NONE, IDLE_LINES);

	// Programs, erases and the status are waited for elsewhere.
	if (nand_returns_at_once(command))
		return;
	if (command == NAND_CMD_RESET && nand_reset_wait_without_ready_line(mtd, chip))
		return;
	nand_command_wait(mtd, chip);
}

void nand_command_large_page(mtd_device *mtd, unsigned int command, int column, int page)
{
	nand_chip_info *chip = mtd_to_nand(mtd);

	// The OOB bytes follow the data in one column space.
	if (command == NAND_CMD_READOOB) {
		column += static_cast<int>(mtd->writesize);
		command = NAND_CMD_READ0;
	}
	chip->op_cmd_ctrl(mtd, static_cast<int>(command), CMD_LINES);

	unsigned int ctrl = ADDR_LINES;
	if (column != -1) {
		if ((chip->chip_options & NAND_OPT_BUS16) && !nand_byte_column_command(command))
			column >>= 1;
		chip->op_cmd_ctrl(mtd, column, ctrl);
		ctrl &= ~NAND_CTRL_CHANGE;
		chip->op_cmd_ctrl(mtd, column >> 8, ctrl);
	}
	if (page != -1) {
		chip->op_cmd_ctrl(mtd, page, ctrl);
		ctrl &= ~NAND_CTRL_CHANGE;
		chip->op_cmd_ctrl(mtd, page >> 8, ctrl);
		if (chip->chip_size > (128u << 20))
			chip->op_cmd_ctrl(mtd, page >> 16, ctrl);
	}
	chip->op_cmd_ctrl(mtd, NAND_CMD_NONE, IDLE_LINES);

	switch (command) {
	case NAND_CMD_ERASE1:
	case NAND_CMD_ERASE2:
	case NAND_CMD_CACHEDPROG:
	case NAND_CMD_PAGEPROG:
	case NAND_CMD_STATUS:
	case NAND_CMD_SEQIN:
	case NAND_CMD_RNDIN:
		return;
	case NAND_CMD_RNDOUT:
		chip->op_cmd_ctrl(mtd, NAND_CMD_RNDOUTSTART, CMD_LINES);
		chip->op_cmd_ctrl(mtd, NAND_CMD_NONE, IDLE_LINES);
		return;
	case NAND_CMD_RESET:
		if (nand_reset_wait_without_ready_line(mtd, chip))
			return;
		break;
	case NAND_CMD_READ0:
		chip->op_cmd_ctrl(mtd, NAND_CMD_READSTART, CMD_LINES);
		chip->op_cmd_ctrl(mtd, NAND_CMD_NONE, IDLE_LINES);
		break;
	default:
		break;
	}
	nand_command_wait(mtd, chip);
}

}  // namespace quarn
