// The NAND core's pages: the set-up after identification (buffers, OOB
// layout, ECC scheme, device methods), the page hooks that move a page and
// its OOB bytes through ECC, and the read, write and OOB methods built on
// them.
//
// Every method owns the controller for its whole run; the page buffer,
// the OOB staging area, the ECC scratch and cached_page are used only
// under it.
#include "errno.h"
#include "module.h"
#include "nand.h"
#include "pgtable.h"
#include "printk.h"
#include "slab.h"
#include "string.h"

#include "nand_internal.h"

namespace quarn {

namespace {

// These two areas hold the codes computed from the data and those read from the chip; both are
// used from index 0 even when a page is handled in part.
inline u8 *ecc_calc_of(nand_chip_info *chip) { return chip->work_buffers->ecc_calc; }
inline u8 *ecc_code_of(nand_chip_info *chip) { return chip->work_buffers->ecc_code; }

// A step's correction result into the device's counters and the page's
// maximum.
inline void nand_count_step(mtd_device *mtd, int stat, unsigned int *max_bitflips)
{
	// A negative result means the step could not be corrected. It is kept out of the maximum and
	// shows up only in the failure counter, which nand_read_pages compares before and after a
	// page.
	if (stat < 0) {
		mtd->ecc_counters.ecc_failures++;
	} else {
		mtd->ecc_counters.corrected_bits += static_cast<u32>(stat);
		// The maximum over the steps matters, not their sum, because each step is corrected on its
		// own: steps with 1, 0, 3 and 1 flips give 3.
		if (static_cast<unsigned int>(stat) > *max_bitflips)
			*max_bitflips = static_cast<unsigned int>(stat);
	}
}

// The stored codes of a page, from their layout positions in the OOB.
void nand_gather_codes(nand_chip_info *chip, int first, int count)
{
	// first is an index into the layout's positions, while the result starts at code[0]. The OOB
	// bytes must already be in oob_buffer at their true offsets.
	u8 *code = ecc_code_of(chip);
	const u32 *pos = chip->ecc.layout->ecc_positions;
	for (int i = 0; i < count; i++)
		code[i] = chip->oob_buffer[pos[first + i]];
}

// The reverse of nand_gather_codes for a whole page. It overwrites just the code positions, so the
// caller's free bytes stay; it must run after oob_buffer was filled and before it is sent.
void nand_place_codes(nand_chip_info *chip)
{
	const u8 *calc = ecc_calc_of(chip);
	const u32 *pos = chip->ecc.layout->ecc_positions;
	for (int i = 0; i < chip->ecc.total; i++)
		chip->oob_buffer[pos[i]] = calc[i];
}

// ---- Raw pages -------------------------------------------------------------------------------

int nand_page_read_raw(mtd_device *mtd, nand_chip_info *chip, u8 *buf, int oob_required, int)
{
	// Relies on the caller having sent the read command at column 0; the OOB area follows the
	// data, so no second command is needed. Returning 0 reports no bitflips, as nothing was
	// checked.
	chip->op_read_buf(mtd, buf, static_cast<int>(mtd->writesize));
	if (oob_required)
		chip->op_read_buf(mtd, chip->oob_buffer, static_cast<int>(mtd->oobsize));
	return 0;
}

// Only moves bytes into the chip's register; nand_program_page sends the commands before and
// after.
int nand_page_write_raw(mtd_device *mtd, nand_chip_info *chip, const u8 *buf, int oob_required)
{
	chip->op_write_buf(mtd, buf, static_cast<int>(mtd->writesize));
	if (oob_required)
		chip->op_write_buf(mtd, chip->oob_buffer, static_cast<int>(mtd->oobsize));
	return 0;
}

// Data and code interleaved step by step: data, prepad, code, postpad,
// then the rest of the OOB area. Move(buf, len) reads or writes.
template <typename Buffer, typename Move>
void nand_move_raw_inline(mtd_device *mtd, nand_chip_info *chip, Buffer buf, Move move)
{
	// Example: 4 steps of 512 with prepad 3, code 10 and postpad 3 move 512, 3, 10, 3 four times.
	// That uses 4 * 16 = 64 OOB bytes, so with a 64-byte area no rest remains. In oob_buffer the
	// pieces lie packed one after another, without the data between them.
	nand_ecc_control &ecc = chip->ecc;
	u8 *oob = chip->oob_buffer;
	for (int step = 0; step < ecc.steps; step++, buf += ecc.size) {
		move(buf, ecc.size);
		const int parts[] = {ecc.prepad, ecc.bytes, ecc.postpad};
		for (int part : parts) {
			if (part) {
				move(oob, part);
				oob += part;
			}
		}
	}
	int rest = static_cast<int>(mtd->oobsize) - static_cast<int>(oob - chip->oob_buffer);
	if (rest > 0)
		move(oob, rest);
}

// The OOB bytes lie between the data, so they are fetched whether or not the caller asked for
// them.
int nand_page_read_raw_inline(mtd_device *mtd, nand_chip_info *chip, u8 *buf, int, int)
{
	nand_move_raw_inline(mtd, chip, buf, [&](u8 *p, int len) { chip->op_read_buf(mtd, p, len); });
	return 0;
}

int nand_page_write_raw_inline(mtd_device *mtd, nand_chip_info *chip, const u8 *buf, int)
{
	nand_move_raw_inline(mtd, chip, buf, [&](const u8 *p, int len) { chip->op_write_buf(mtd, p, len); });
	return 0;
}

// ---- Software ECC ----------------------------------------------------------------------------

int nand_page_read_soft_ecc(mtd_device *mtd, nand_chip_info *chip, u8 *buf, int, int page)
{
	nand_ecc_control &ecc = chip->ecc;
	u8 *calc = ecc_calc_of(chip), *code = ecc_code_of(chip);
	// OOB bytes are asked for regardless of the caller's wish, since the stored codes are among
	// them.
	ecc.op_read_page_raw(mtd, chip, buf, 1, page);
	u8 *p = buf;
	// With a 2048-byte page, 256-byte steps and 3 code bytes there are 8 steps and ecc.total is
	// 24; i walks the codes while p walks the data.
	for (int i = 0; i < ecc.total; i += ecc.bytes, p += ecc.size)
		ecc.op_calculate(mtd, p, &calc[i]);
	nand_gather_codes(chip, 0, ecc.total);

	unsigned int max_bitflips = 0;
	p = buf;
	// The correction repairs the data in place, step by step, so buf holds the corrected page on
	// return.
	for (int i = 0; i < ecc.total; i += ecc.bytes, p += ecc.size)
		nand_count_step(mtd, ecc.op_correct(mtd, p, &code[i], &calc[i]), &max_bitflips);
	return static_cast<int>(max_bitflips);
}

// Codes are computed first, placed among the OOB bytes prepared by the caller, and then everything
// goes out as a raw page. The 1 forces the OOB area out even when the caller supplied none, or the
// codes would be lost.
int nand_page_write_soft_ecc(mtd_device *mtd, nand_chip_info *chip, const u8 *buf, int)
{
	nand_ecc_control &ecc = chip->ecc;
	u8 *calc = ecc_calc_of(chip);
	const u8 *p = buf;
	for (int i = 0; i < ecc.total; i += ecc.bytes, p += ecc.size)
		ecc.op_calculate(mtd, p, &calc[i]);
	nand_place_codes(chip);
	return ecc.op_write_page_raw(mtd, chip, buf, 1);
}

// Only the steps that cover [data_offset, data_offset + length), and only
// their code bytes when those lie together.
int nand_subpage_read_ecc(mtd_device *mtd, nand_chip_info *chip, u32 data_offset, u32 length, u8 *buf, int)
{
	nand_ecc_control &ecc = chip->ecc;
	const u32 *pos = ecc.layout->ecc_positions;
	u8 *calc = ecc_calc_of(chip), *code = ecc_code_of(chip);
	// Example: offset 700 and length 100 with 256-byte steps and 3 code bytes touch steps 2 to 3.
	// That gives column 512, 512 data bytes, and 6 code bytes beginning at layout index 6. length
	// must not be 0.
	int first = static_cast<int>(data_offset) / ecc.size;
	int last = static_cast<int>(data_offset + length - 1) / ecc.size;
	int steps = last - first + 1;
	int index = first * ecc.bytes;
	int data_len = steps * ecc.size, code_len = steps * ecc.bytes;
	int column = first * ecc.size;
	int busw = (chip->chip_options & NAND_OPT_BUS16) ? 2 : 1;

	// The page is already in the chip's register; only the column has to move. At column 0 the
	// read command has left it in place.
	if (column)
		chip->op_command(mtd, NAND_CMD_RNDOUT, column, -1);
	// Data lands at its own offset within buf, which therefore has to be a whole page buffer.
	// Bytes of the steps not read keep their old content.
	u8 *p = buf + column;
	chip->op_read_buf(mtd, p, data_len);
	// calc starts at 0 for the first step read, matching nand_gather_codes below.
	for (int i = 0; i < code_len; i += ecc.bytes, p += ecc.size)
		ecc.op_calculate(mtd, p, &calc[i]);

	bool gaps = false;
	// One jump between neighbouring code positions is enough to fetch the whole OOB area in a
	// single read instead.
	for (int i = 0; i < code_len - 1; i++)
		if (pos[index + i] + 1 != pos[index + i + 1])
			gaps = true;
	if (gaps) {
		chip->op_command(mtd, NAND_CMD_RNDOUT, static_cast<int>(mtd->writesize), -1);
		chip->op_read_buf(mtd, chip->oob_buffer, static_cast<int>(mtd->oobsize));
	} else {
		// On a 16-bit bus the read has to start and end on a word. Example: six codes at 41 to 46
		// start the read at 40; len grows to 7 for the odd start and to 8 because the following
		// position 47 is odd.
		u32 at = pos[index] & ~static_cast<u32>(busw - 1);
		int len = code_len;
		if (pos[index] & static_cast<u32>(busw - 1))
			len++;
		if (pos[index + code_len] & static_cast<u32>(busw - 1))
			len++;
		chip->op_command(mtd, NAND_CMD_RNDOUT, static_cast<int>(mtd->writesize + at), -1);
		// Stored at its true OOB offset, because nand_gather_codes looks the codes up by position.
		chip->op_read_buf(mtd, chip->oob_buffer + at, len);
	}
	nand_gather_codes(chip, index, code_len);

	unsigned int max_bitflips = 0;
	p = buf + column;
	for (int i = 0; i < code_len; i += ecc.bytes, p += ecc.size)
		nand_count_step(mtd, ecc.op_correct(mtd, p, &code[i], &calc[i]), &max_bitflips);
	return static_cast<int>(max_bitflips);
}

// ---- Hardware ECC engines --------------------------------------------------------------------

int nand_page_read_hw_ecc(mtd_device *mtd, nand_chip_info *chip, u8 *buf, int, int)
{
	nand_ecc_control &ecc = chip->ecc;
	u8 *calc = ecc_calc_of(chip), *code = ecc_code_of(chip);
	u8 *p = buf;
	for (int i = 0; i < ecc.total; i += ecc.bytes, p += ecc.size) {
		// The engine is told before each step's data passes, so that it computes one code per
		// step; the code is collected right after the data.
		ecc.op_hw_mode(mtd, NAND_ECC_READ);
		chip->op_read_buf(mtd, p, ecc.size);
		ecc.op_calculate(mtd, p, &calc[i]);
	}
	// The stored codes come off the chip after all the data, so correction needs a second loop
	// over the page.
	chip->op_read_buf(mtd, chip->oob_buffer, static_cast<int>(mtd->oobsize));
	nand_gather_codes(chip, 0, ecc.total);

	unsigned int max_bitflips = 0;
	p = buf;
	for (int i = 0; i < ecc.total; i += ecc.bytes, p += ecc.size)
		nand_count_step(mtd, ecc.op_correct(mtd, p, &code[i], &calc[i]), &max_bitflips);
	return static_cast<int>(max_bitflips);
}

// Engines that need the stored code before the data.
int nand_page_read_hw_ecc_spare_first(mtd_device *mtd, nand_chip_info *chip, u8 *buf, int, int page)
{
	nand_ecc_control &ecc = chip->ecc;
	u8 *calc = ecc_calc_of(chip), *code = ecc_code_of(chip);
	// The OOB area is read first, then the page is opened again at column 0 for its data.
	chip->op_command(mtd, NAND_CMD_READOOB, 0, page);
	chip->op_read_buf(mtd, chip->oob_buffer, static_cast<int>(mtd->oobsize));
	chip->op_command(mtd, NAND_CMD_READ0, 0, page);
	nand_gather_codes(chip, 0, ecc.total);

	unsigned int max_bitflips = 0;
	u8 *p = buf;
	for (int i = 0; i < ecc.total; i += ecc.bytes, p += ecc.size) {
		ecc.op_hw_mode(mtd, NAND_ECC_READ);
		chip->op_read_buf(mtd, p, ecc.size);
		ecc.op_calculate(mtd, p, &calc[i]);
		// The stored codes are already at hand, so each step is corrected as soon as it is read.
		// The correction hook gets no calculated code here and must accept a null pointer.
		nand_count_step(mtd, ecc.op_correct(mtd, p, &code[i], nullptr), &max_bitflips);
	}
	return static_cast<int>(max_bitflips);
}

// Code bytes follow their step's data on the chip, so the engine sees both in one pass and each
// step is corrected at once. The bytes are read in exactly the order in which they lie; skipping a
// pad would shift everything after it.
int nand_page_read_hw_inline(mtd_device *mtd, nand_chip_info *chip, u8 *buf, int, int)
{
	nand_ecc_control &ecc = chip->ecc;
	u8 *oob = chip->oob_buffer;
	unsigned int max_bitflips = 0;
	for (int step = 0; step < ecc.steps; step++, buf += ecc.size) {
		ecc.op_hw_mode(mtd, NAND_ECC_READ);
		chip->op_read_buf(mtd, buf, ecc.size);
		if (ecc.prepad) {
			chip->op_read_buf(mtd, oob, ecc.prepad);
			oob += ecc.prepad;
		}
		// The engine is switched over before the stored code passes, so that it treats those bytes
		// as code and not as data.
		ecc.op_hw_mode(mtd, NAND_ECC_READSYN);
		chip->op_read_buf(mtd, oob, ecc.bytes);
		nand_count_step(mtd, ecc.op_correct(mtd, buf, oob, nullptr), &max_bitflips);
		oob += ecc.bytes;
		if (ecc.postpad) {
			chip->op_read_buf(mtd, oob, ecc.postpad);
			oob += ecc.postpad;
		}
	}
	// What the steps did not use is read as well, leaving oob_buffer complete for
	// nand_copy_oob_out.
	int rest = static_cast<int>(mtd->oobsize) - static_cast<int>(oob - chip->oob_buffer);
	if (rest > 0)
		chip->op_read_buf(mtd, oob, rest);
	return static_cast<int>(max_bitflips);
}

int nand_page_write_hw_ecc(mtd_device *mtd, nand_chip_info *chip, const u8 *buf, int)
{
	nand_ecc_control &ecc = chip->ecc;
	u8 *calc = ecc_calc_of(chip);
	const u8 *p = buf;
	for (int i = 0; i < ecc.total; i += ecc.bytes, p += ecc.size) {
		ecc.op_hw_mode(mtd, NAND_ECC_WRITE);
		chip->op_write_buf(mtd, p, ecc.size);
		// The code is taken after the step's data has gone through the engine and before the next
		// step restarts it.
		ecc.op_calculate(mtd, p, &calc[i]);
	}
	// The codes are complete only now, so the OOB area goes out last, together with the free bytes
	// already in oob_buffer.
	nand_place_codes(chip);
	chip->op_write_buf(mtd, chip->oob_buffer, static_cast<int>(mtd->oobsize));
	return 0;
}

// The whole page goes out; steps outside [offset, offset + length) carry
// 0xFF codes and OOB bytes, so their cells stay as they were.
int nand_subpage_write_hw_ecc(mtd_device *mtd, nand_chip_info *chip, u32 offset, u32 length, const u8 *buf,
			      int oob_required)
{
	nand_ecc_control &ecc = chip->ecc;
	u8 *calc = ecc_calc_of(chip), *oob = chip->oob_buffer;
	// Example: offset 512 and length 512 with 512-byte steps make step 1 the only one inside.
	int first = static_cast<int>(offset) / ecc.size;
	int last = static_cast<int>(offset + length - 1) / ecc.size;
	int oob_share = static_cast<int>(mtd->oobsize) / ecc.steps;
	for (int step = 0; step < ecc.steps; step++) {
		bool inside = step >= first && step <= last;
		ecc.op_hw_mode(mtd, NAND_ECC_WRITE);
		// Data outside the range is sent too; nand_do_write_ops has set it to 0xFF in the page
		// buffer, which programs nothing.
		chip->op_write_buf(mtd, buf, ecc.size);
		if (inside)
			ecc.op_calculate(mtd, buf, calc);
		else
			memset(calc, 0xFF, static_cast<size_t>(ecc.bytes));
		// Each step is given an equal share of the OOB area, 16 bytes for 64 bytes and 4 steps.
		// The shares are blanked before the codes are placed, so blanking cannot wipe a code.
		if (!inside || !oob_required)
			memset(oob, 0xFF, static_cast<size_t>(oob_share));
		buf += ecc.size;
		calc += ecc.bytes;
		oob += oob_share;
	}
	nand_place_codes(chip);
	chip->op_write_buf(mtd, chip->oob_buffer, static_cast<int>(mtd->oobsize));
	return 0;
}

// The counterpart of nand_page_read_hw_inline: pieces are sent in the order they lie on the chip,
// so the prepad must go out before the code and the postpad after it.
int nand_page_write_hw_inline(mtd_device *mtd, nand_chip_info *chip, const u8 *buf, int)
{
	nand_ecc_control &ecc = chip->ecc;
	u8 *oob = chip->oob_buffer;
	for (int step = 0; step < ecc.steps; step++, buf += ecc.size) {
		ecc.op_hw_mode(mtd, NAND_ECC_WRITE);
		chip->op_write_buf(mtd, buf, ecc.size);
		if (ecc.prepad) {
			chip->op_write_buf(mtd, oob, ecc.prepad);
			oob += ecc.prepad;
		}
		// The code is written straight into the staging area and sent from there, so no layout
		// lookup takes place.
		ecc.op_calculate(mtd, buf, oob);
		chip->op_write_buf(mtd, oob, ecc.bytes);
		oob += ecc.bytes;
		if (ecc.postpad) {
			chip->op_write_buf(mtd, oob, ecc.postpad);
			oob += ecc.postpad;
		}
	}
	int rest = static_cast<int>(mtd->oobsize) - static_cast<int>(oob - chip->oob_buffer);
	if (rest > 0)
		chip->op_write_buf(mtd, oob, rest);
	return 0;
}

// ---- OOB areas -------------------------------------------------------------------------------

int nand_oob_read_plain(mtd_device *mtd, nand_chip_info *chip, int page)
{
	chip->op_command(mtd, NAND_CMD_READOOB, 0, page);
	chip->op_read_buf(mtd, chip->oob_buffer, static_cast<int>(mtd->oobsize));
	return 0;
}

int nand_oob_write_plain(mtd_device *mtd, nand_chip_info *chip, int page)
{
	// Programming starts at the first OOB byte, so the page's data cells are not touched. Unlike
	// the page hooks, this one sends the whole command sequence and waits for the result itself.
	chip->op_command(mtd, NAND_CMD_SEQIN, static_cast<int>(mtd->writesize), page);
	chip->op_write_buf(mtd, chip->oob_buffer, static_cast<int>(mtd->oobsize));
	chip->op_command(mtd, NAND_CMD_PAGEPROG, -1, -1);
	return nand_status_failed(chip->op_wait(mtd, chip)) ? -EIO : 0;
}

// Collects the OOB pieces that lie between the data steps and packs them together in oob_buffer,
// in the same order as the inline page read leaves them.
int nand_oob_read_inline(mtd_device *mtd, nand_chip_info *chip, int page)
{
	nand_ecc_control &ecc = chip->ecc;
	int chunk = ecc.bytes + ecc.prepad + ecc.postpad;
	int left = static_cast<int>(mtd->oobsize);
	u8 *buf = chip->oob_buffer;
	// Starts behind the first step's data, at that step's OOB piece.
	chip->op_command(mtd, NAND_CMD_READ0, ecc.size, page);
	for (int step = 0; step < ecc.steps; step++) {
		if (step) {
			// Example: steps of 512 with chunks of 16 put the pieces at 512, 1040, 1568 and 2096;
			// step 1 is 512 + 1 * 528.
			int at = ecc.size + step * (ecc.size + chunk);
			// Pages of up to 512 bytes are opened again at the new column; larger ones just move
			// the column within the page already loaded.
			if (mtd->writesize > 512)
				chip->op_command(mtd, NAND_CMD_RNDOUT, at, -1);
			else
				chip->op_command(mtd, NAND_CMD_READ0, at, page);
		}
		// The last pieces are cut when the OOB area is smaller than all chunks together, so
		// oob_buffer is not overrun.
		int n = left < chunk ? left : chunk;
		chip->op_read_buf(mtd, buf, n);
		buf += n;
		left -= n;
	}
	if (left > 0)
		chip->op_read_buf(mtd, buf, left);
	return 0;
}

int nand_oob_write_inline(mtd_device *mtd, nand_chip_info *chip, int page)
{
	nand_ecc_control &ecc = chip->ecc;
	int chunk = ecc.bytes + ecc.prepad + ecc.postpad;
	int left = static_cast<int>(mtd->oobsize);
	int steps = ecc.steps;
	const u8 *buf = chip->oob_buffer;
	int at;
	// Without pads the chunks hold nothing but code, so the loop over them is skipped.
	if (!ecc.prepad && !ecc.postpad) {
		at = steps * (ecc.size + chunk);
		steps = 0;
	} else {
		at = ecc.size;
	}
	chip->op_command(mtd, NAND_CMD_SEQIN, at, page);
	for (int step = 0; step < steps; step++) {
		if (step) {
			if (mtd->writesize <= 512) {
				// On a small page the column is not moved during programming; the data between two
				// pieces is passed over by sending 0xFF, which leaves its cells unchanged.
				static const u8 fill[4] = {0xFF, 0xFF, 0xFF, 0xFF};
				for (int len = ecc.size; len > 0; len -= 4)
					chip->op_write_buf(mtd, fill, len < 4 ? len : 4);
			} else {
				// A larger page skips the data by moving the column, to the same positions that
				// nand_oob_read_inline uses.
				chip->op_command(mtd, NAND_CMD_RNDIN, ecc.size + step * (ecc.size + chunk), -1);
			}
		}
		int n = left < chunk ? left : chunk;
		chip->op_write_buf(mtd, buf, n);
		buf += n;
		left -= n;
	}
	if (left > 0)
		chip->op_write_buf(mtd, buf, left);
	chip->op_command(mtd, NAND_CMD_PAGEPROG, -1, -1);
	return nand_status_failed(chip->op_wait(mtd, chip)) ? -EIO : 0;
}

// ---- Programming a page ----------------------------------------------------------------------

// Cache programming is never used: the cached hint is ignored.
int nand_program_page(mtd_device *mtd, nand_chip_info *chip, u32 column, int length, const u8 *buf,
		      int oob_required, int page, int, int raw)
{
	// A partial write counts as a subpage write only if the chip allows it and the ECC scheme has
	// a hook for it; otherwise the full page is sent, with 0xFF around the caller's bytes.
	bool subpage = !(chip->chip_options & NAND_OPT_NO_SUBPAGE_WRITE) && chip->ecc.op_write_subpage &&
		       (column || length < static_cast<int>(mtd->writesize));
	// The column is 0 even for a partial write, because the page hooks start at the beginning of
	// the page.
	chip->op_command(mtd, NAND_CMD_SEQIN, 0x00, page);
	int status;
	// Raw is tested first, so a partial raw write does not go through ECC.
	if (raw)
		status = chip->ecc.op_write_page_raw(mtd, chip, buf, oob_required);
	else if (subpage)
		status = chip->ecc.op_write_subpage(mtd, chip, column, static_cast<u32>(length), buf, oob_required);
	else
		status = chip->ecc.op_write_page(mtd, chip, buf, oob_required);
	// A hook that fails stops the sequence before the program command, so the loaded bytes are not
	// programmed.
	if (status < 0)
		return status;
	chip->op_command(mtd, NAND_CMD_PAGEPROG, -1, -1);
	status = chip->op_wait(mtd, chip);
	// The board may reinterpret a failure, as in nand_erase_nand; its status is tested once more.
	if (nand_status_failed(status) && chip->op_errstat)
		status = chip->op_errstat(mtd, chip, NAND_STATE_WRITING, status, page);
	return nand_status_failed(status) ? -EIO : 0;
}

// ---- OOB bytes between requests and the staging area -----------------------------------------

// The bytes of one page's OOB area from the request's offset on, up to
// len: in place and raw mode as they lie (never past the area's end), in
// automatic mode the free regions in order. Move(oob_at, done, n) moves n
// bytes between the staging area at oob_at and the request's bytes at
// done. Returns the bytes moved.
template <typename Move>
size_t nand_walk_oob(const nand_chip_info *chip, const mtd_oob_request *req, size_t len, u32 oobsize, Move move)
{
	// Outside automatic mode the offset counts real OOB bytes, so one move does it.
	if (req->mode != MTD_OPS_AUTO_OOB) {
		size_t room = oobsize - req->oob_offset;
		if (len > room)
			len = room;
		move(req->oob_offset, 0, len);
		return len;
	}
	const nand_oob_free *free = chip->ecc.layout->free_regions;
	// In automatic mode the offset counts free bytes only. Example: regions of 6 and 4 bytes with
	// offset 7 skip the first region, leaving 1, and move at most 3 bytes from the second.
	u32 skip = req->oob_offset;
	size_t done = 0;
	// A region of length 0 ends the list early.
	for (int i = 0; i < NAND_MAX_OOB_FREE && free[i].length && done < len; i++) {
		if (skip >= free[i].length) {
			skip -= free[i].length;
			continue;
		}
		size_t n = free[i].length - skip;
		if (n > len - done)
			n = len - done;
		move(free[i].offset + skip, done, n);
		done += n;
		// The offset is used up once bytes have moved; later regions start at their beginning.
		skip = 0;
	}
	return done;
}

// The free bytes of automatic placement from the OOB offset on, through
// the map: how many of len there are.
inline size_t nand_auto_oob_span(const nand_chip_info *chip, const mtd_oob_request *req, size_t len)
{
	// An offset at or past the map's end gives 0 and not a wrapped unsigned difference.
	size_t room = req->oob_offset < chip->auto_oob_map_length ? chip->auto_oob_map_length - req->oob_offset : 0;
	return len < room ? len : room;
}

// Copies one page's OOB bytes to the request and returns how many it found, which may be fewer
// than len. The map built by nand_scan_tail gives each free byte's position directly; a map length
// of 0 means it could not be built and the regions are walked.
size_t nand_copy_oob_out(nand_chip_info *chip, u8 *dest, const mtd_oob_request *req, size_t len, u32 oobsize)
{
	if (req->mode == MTD_OPS_AUTO_OOB && chip->auto_oob_map_length) {
		size_t n = nand_auto_oob_span(chip, req, len);
		const u8 *map = chip->auto_oob_map + req->oob_offset, *oob = chip->oob_buffer;
		for (size_t i = 0; i < n; i++)
			dest[i] = oob[map[i]];
		return n;
	}
	return nand_walk_oob(chip, req, len, oobsize,
			     [&](size_t at, size_t done, size_t n) { memcpy(dest + done, chip->oob_buffer + at, n); });
}

// Bytes the caller does not supply are written as 0xFF.
size_t nand_fill_oob_buffer(nand_chip_info *chip, const u8 *src, const mtd_oob_request *req, size_t len,
			    u32 oobsize)
{
	// Blanked first because the buffer still holds an earlier page's bytes, which would otherwise
	// be programmed into this one. 0xFF leaves cells as they are.
	memset(chip->oob_buffer, 0xFF, oobsize);
	if (req->mode == MTD_OPS_AUTO_OOB && chip->auto_oob_map_length) {
		size_t n = nand_auto_oob_span(chip, req, len);
		const u8 *map = chip->auto_oob_map + req->oob_offset;
		u8 *oob = chip->oob_buffer;
		for (size_t i = 0; i < n; i++)
			oob[map[i]] = src[i];
		return n;
	}
	return nand_walk_oob(chip, req, len, oobsize,
			     [&](size_t at, size_t done, size_t n) { memcpy(chip->oob_buffer + at, src + done, n); });
}

// The next page of a transfer, crossing into the next chip when the page
// number wraps.
inline void nand_next_page(mtd_device *mtd, nand_chip_info *chip, int *realpage, int *page, int *chipnr)
{
	(*realpage)++;
	*page = *realpage & chip->page_mask;
	// Example: with page_mask 0xFFFF, device page 65536 becomes page 0 of chip 1. The old chip is
	// deselected before the next is selected, since both share the bus.
	if (!*page) {
		(*chipnr)++;
		chip->op_select_chip(mtd, -1);
		chip->op_select_chip(mtd, *chipnr);
	}
}

// Asks whether the caller's buffer lies outside the kernel's direct mapping, as vmalloc memory
// does; drivers that set the option then get the core's page buffer in its place.
inline bool nand_needs_bounce(const nand_chip_info *chip, const void *buf)
{
	return (chip->chip_options & NAND_OPT_BOUNCE_BUFFER) && !__virt_addr_valid(buf);
}

// ---- Reading ---------------------------------------------------------------------------------

int nand_read_pages(mtd_device *mtd, loff_t from, mtd_oob_request *ops)
{
	nand_chip_info *chip = mtd_to_nand(mtd);
	nand_ecc_control &ecc = chip->ecc;
	int chipnr = static_cast<int>(from >> chip->log2_chip_size);
	chip->op_select_chip(mtd, chipnr);
	int realpage = static_cast<int>(from >> chip->log2_page_size);
	int page = realpage & chip->page_mask;
	// Example: reading 3000 bytes from 5000 with 2048-byte pages starts on page 2 at column 904,
	// takes 1144 bytes there, and the remaining 1856 from page 3 at column 0.
	u32 col = static_cast<u32>(from & (mtd->writesize - 1));
	u8 *buf = ops->data_buffer;
	u8 *oob = ops->oob_buffer;
	// Raw reads bypass both the correction and the cached page.
	bool raw = ops->mode == MTD_OPS_RAW;
	u32 oob_limit = ops->mode == MTD_OPS_AUTO_OOB ? mtd->oob_available : mtd->oobsize;
	size_t left = ops->length, oob_left = ops->oob_length;
	unsigned int max_bitflips = 0;
	bool ecc_failed = false;
	int retry_mode = 0;
	int ret = 0;

	for (;;) {
		u32 bytes = mtd->writesize - col;
		if (bytes > left)
			bytes = static_cast<u32>(left);
		bool partial = bytes != mtd->writesize;
		// Page hooks deliver whole pages, so a partial read goes through the page buffer, or it
		// would overrun the caller's memory.
		bool bounce = partial || nand_needs_bounce(chip, buf);

		// The cached page holds corrected data: a raw read goes to the chip.
		if (realpage == chip->cached_page && !oob && !raw) {
			// The page's recorded bitflips count again, so a read served from memory reports the
			// same wear as the one that went to the chip.
			memcpy(buf, chip->work_buffers->page_data + col, bytes);
			if (chip->cached_page_bitflips > max_bitflips)
				max_bitflips = chip->cached_page_bitflips;
		} else {
			// Page hooks return just the bitflips they corrected; a step beyond repair is noticed
			// by this counter having moved.
			u32 failures_before = mtd->ecc_counters.ecc_failures;
			u8 *target = bounce ? chip->work_buffers->page_data : buf;
			for (;;) {
				chip->op_command(mtd, NAND_CMD_READ0, 0x00, page);
				if (raw)
					ret = ecc.op_read_page_raw(mtd, chip, target, oob != nullptr, page);
				else if (partial && (chip->chip_options & NAND_OPT_SUBPAGE_READ) && !oob)
					ret = ecc.op_read_subpage(mtd, chip, col, bytes, target, page);
				else
					ret = ecc.op_read_page(mtd, chip, target, oob != nullptr, page);
				if (ret < 0) {
					// The page buffer may be half overwritten, so what was cached in it is no
					// longer valid.
					if (bounce)
						chip->cached_page = -1;
					break;
				}
				if (static_cast<unsigned int>(ret) > max_bitflips)
					max_bitflips = static_cast<unsigned int>(ret);

				if (bounce) {
					// The buffer may be reused only if it holds a whole, corrected page. With
					// subpage reads it may hold just some steps, and raw or failed data must not
					// be served to later readers.
					if (!(chip->chip_options & NAND_OPT_SUBPAGE_READ) && !oob &&
					    mtd->ecc_counters.ecc_failures == failures_before && !raw) {
						chip->cached_page = realpage;
						chip->cached_page_bitflips = static_cast<unsigned int>(ret);
					} else {
						chip->cached_page = -1;
					}
					// Both full and subpage reads put data at its own column in the buffer, so the
					// copy starts at target + col.
					memcpy(buf, target + col, bytes);
				}
				if (oob) {
					size_t n = oob_left < oob_limit ? oob_left : oob_limit;
					if (n) {
						n = nand_copy_oob_out(chip, oob, ops, n, mtd->oobsize);
						oob += n;
						oob_left -= n;
					}
				}
				nand_read_ready_wait(mtd, chip);

				// No new failure: the page is good and the retry loop ends.
				if (mtd->ecc_counters.ecc_failures == failures_before)
					break;
				// With read_retry_count 3 the modes 0, 1 and 2 are tried; with 0 the first failure
				// is final. An uncorrectable page does not stop the transfer: the later pages are
				// still read and the error is reported at the end.
				if (retry_mode + 1 >= chip->read_retry_count) {
					ecc_failed = true;
					break;
				}
				// Another read-retry mode may read the page cleanly.
				ret = nand_set_read_retry_mode(mtd, ++retry_mode);
				if (ret < 0)
					break;
				// The failed attempt is taken back out of the statistics, so that only the final
				// attempt on a page counts as a failure.
				mtd->ecc_counters.ecc_failures = failures_before;
			}
			if (ret < 0)
				break;
		}
		buf += bytes;
		left -= bytes;
		// The mode stays set in the chip, so it is put back to 0 before the next page or the next
		// user reads.
		if (retry_mode) {
			ret = nand_set_read_retry_mode(mtd, 0);
			if (ret < 0)
				break;
			retry_mode = 0;
		}
		if (!left)
			break;
		// Only the first page can start in its middle.
		col = 0;
		nand_next_page(mtd, chip, &realpage, &page, &chipnr);
	}
	chip->op_select_chip(mtd, -1);

	// Set on errors too, so the caller learns how many bytes arrived.
	ops->done_length = ops->length - left;
	if (ops->oob_buffer)
		ops->oob_done_length = ops->oob_length - oob_left;
	// A hook's or command's error outranks an ECC failure; without either, the worst step's
	// bitflips are returned so that the caller can judge the wear.
	if (ret < 0)
		return ret;
	if (ecc_failed)
		return -EBADMSG;
	return static_cast<int>(max_bitflips);
}

// OOB bytes alone: plain OOB reads do no ECC, so the counters only change
// when a board's OOB hook corrects.
int nand_do_read_oob(mtd_device *mtd, loff_t from, mtd_oob_request *ops)
{
	nand_chip_info *chip = mtd_to_nand(mtd);
	// Remembered so that corrections and failures during this request can be told from earlier
	// ones.
	u32 failures = mtd->ecc_counters.ecc_failures, corrected = mtd->ecc_counters.corrected_bits;
	u32 per_page = ops->mode == MTD_OPS_AUTO_OOB ? chip->ecc.layout->available : mtd->oobsize;
	if (ops->oob_offset >= per_page || static_cast<u64>(from) >= mtd->size)
		return -EINVAL;
	// Page numbers of a device fit an int (page_mask does).
	int realpage = static_cast<int>(static_cast<u64>(from) >> chip->log2_page_size);
	// Counts the pages from here to the end of the last chip. With 64 OOB bytes and 2 pages left,
	// offset plus length may be 128 at most; the sum is made in 64 bits so that it cannot wrap.
	u32 pages_left = static_cast<u32>((chip->page_mask + 1) * chip->chip_count - realpage);
	if (ops->oob_offset + static_cast<u64>(ops->oob_length) > static_cast<u64>(pages_left) * per_page)
		return -EINVAL;

	int chipnr = realpage >> (chip->log2_chip_size - chip->log2_page_size);
	chip->op_select_chip(mtd, chipnr);
	int page = realpage & chip->page_mask;
	// The choice between raw and corrected access is the same for every page, so it is made once.
	auto read_oob = ops->mode == MTD_OPS_RAW ? chip->ecc.op_read_oob_raw : chip->ecc.op_read_oob;
	u8 *buf = ops->oob_buffer;
	size_t left = ops->oob_length;
	int ret;
	for (;;) {
		ret = read_oob(mtd, chip, page);
		if (ret < 0)
			break;
		// The request's offset applies on every page anew: with offset 8 in a 64-byte area, place
		// mode yields 56 bytes a page.
		size_t n = nand_copy_oob_out(chip, buf, ops, left < per_page ? left : per_page, mtd->oobsize);
		buf += n;
		left -= n;
		nand_read_ready_wait(mtd, chip);
		// A page that yields no bytes ends the loop, which would otherwise not get any closer to
		// its end.
		if (!left || !n)
			break;
		nand_next_page(mtd, chip, &realpage, &page, &chipnr);
	}
	chip->op_select_chip(mtd, -1);
	if (ret < 0)
		return ret;
	ops->oob_done_length = ops->oob_length - left;
	// Lost data is reported before corrected data; in both cases the bytes have been delivered.
	if (mtd->ecc_counters.ecc_failures != failures)
		return -EBADMSG;
	if (mtd->ecc_counters.corrected_bits != corrected)
		return -EUCLEAN;
	return 0;
}

// ---- Writing ---------------------------------------------------------------------------------

int nand_do_write_ops(mtd_device *mtd, loff_t to, mtd_oob_request *ops)
{
	nand_chip_info *chip = mtd_to_nand(mtd);
	ops->done_length = 0;
	if (!ops->length)
		return 0;
	// The smallest unit that may be programmed by itself, for instance 512 bytes for a 2048-byte
	// page with subpage_shift 2. The mask test relies on it being a power of two.
	u32 unit = static_cast<u32>(chip->subpage_size);
	if ((static_cast<u64>(to) & (unit - 1)) || (ops->length & (unit - 1))) {
		pr_notice("nand: %s: attempt to write non page aligned data\n", "nand_do_write_ops");
		return -EINVAL;
	}

	int chipnr = static_cast<int>(to >> chip->log2_chip_size);
	chip->op_select_chip(mtd, chipnr);
	// The status comes from the selected chip, so the check follows the selection, and each early
	// exit from here on has to deselect it.
	if (nand_check_write_protect(mtd)) {
		chip->op_select_chip(mtd, -1);
		return -EIO;
	}

	int realpage = static_cast<int>(to >> chip->log2_page_size);
	int page = realpage & chip->page_mask;
	u32 col = static_cast<u32>(to & (mtd->writesize - 1));
	// Drops the cached page if its start lies within the range. A write beginning in the middle of
	// the cached page is not caught here, but it is partial and clears the cache in the loop.
	if (chip->cached_page >= 0) {
		u64 cached_at = static_cast<u64>(chip->cached_page) << chip->log2_page_size;
		if (cached_at >= static_cast<u64>(to) && cached_at < static_cast<u64>(to) + ops->length)
			chip->cached_page = -1;
	}

	const u8 *oob = ops->oob_buffer;
	u32 oob_limit = ops->mode == MTD_OPS_AUTO_OOB ? mtd->oob_available : mtd->oobsize;
	size_t oob_left = ops->oob_length;
	// An OOB offset is accepted only when the bytes fit in one page's area; requests over several
	// pages have to start at 0.
	if (oob && ops->oob_offset && ops->oob_offset + static_cast<u64>(ops->oob_length) > oob_limit) {
		chip->op_select_chip(mtd, -1);
		return -EINVAL;
	}

	const u8 *buf = ops->data_buffer;
	size_t left = ops->length;
	int ret = 0;
	for (;;) {
		u32 bytes = mtd->writesize;
		bool partial = col || left < mtd->writesize;
		const u8 *source = buf;
		if (partial || nand_needs_bounce(chip, buf)) {
			u8 *page_data = chip->work_buffers->page_data;
			if (partial)
				bytes = mtd->writesize - col < left ? mtd->writesize - col : static_cast<u32>(left);
			// The page buffer is about to be reused, so whatever page it cached is gone.
			chip->cached_page = -1;
			// Bytes around the caller's data become 0xFF and leave their cells unprogrammed.
			// Example: 512 bytes at column 1024 leave 1024 blank bytes before and 512 after.
			memset(page_data, 0xFF, mtd->writesize);
			memcpy(page_data + col, buf, bytes);
			source = page_data;
		}
		if (oob) {
			size_t n = oob_left < oob_limit ? oob_left : oob_limit;
			n = nand_fill_oob_buffer(chip, oob, ops, n, mtd->oobsize);
			oob += n;
			oob_left -= n;
		} else {
			// The ECC hooks send oob_buffer even without OOB bytes from the caller, so leftovers
			// of an earlier page must be cleared.
			memset(chip->oob_buffer, 0xFF, mtd->oobsize);
		}
		bool cache_hint = left > mtd->writesize && source == buf;
		ret = chip->op_write_page(mtd, chip, col, static_cast<int>(bytes), source, oob != nullptr, page,
					  cache_hint, ops->mode == MTD_OPS_RAW);
		// left is not yet reduced, so done_length counts just the pages that were programmed.
		if (ret)
			break;
		left -= bytes;
		if (!left)
			break;
		buf += bytes;
		col = 0;
		nand_next_page(mtd, chip, &realpage, &page, &chipnr);
	}

	ops->done_length = ops->length - left;
	if (ops->oob_buffer)
		ops->oob_done_length = ops->oob_length;
	chip->op_select_chip(mtd, -1);
	return ret;
}

}  // namespace

// Writes OOB bytes within a single page; offset plus length has to fit that page's area. The
// controller must be owned already, while selecting and deselecting the chip is done here.
int nand_do_write_oob(mtd_device *mtd, loff_t to, mtd_oob_request *ops)
{
	nand_chip_info *chip = mtd_to_nand(mtd);
	u32 per_page = ops->mode == MTD_OPS_AUTO_OOB ? chip->ecc.layout->available : mtd->oobsize;
	if (ops->oob_offset + static_cast<u64>(ops->oob_length) > per_page || ops->oob_offset >= per_page)
		return -EINVAL;
	if (static_cast<u64>(to) >= mtd->size)
		return -EINVAL;
	u64 pages_left = (mtd->size >> chip->log2_page_size) - (static_cast<u64>(to) >> chip->log2_page_size);
	if (ops->oob_offset + static_cast<u64>(ops->oob_length) > pages_left * per_page)
		return -EINVAL;

	int chipnr = static_cast<int>(to >> chip->log2_chip_size);
	chip->op_select_chip(mtd, chipnr);
	int realpage = static_cast<int>(to >> chip->log2_page_size);
	int page = realpage & chip->page_mask;
	// A reset leaves a small-page chip's read pointer at the first half.
	chip->op_command(mtd, NAND_CMD_RESET, -1, -1);
	if (nand_check_write_protect(mtd)) {
		chip->op_select_chip(mtd, -1);
		return -EROFS;
	}
	// The cached page is dropped although its data does not change, so the next read takes the
	// page from the chip again.
	if (realpage == chip->cached_page)
		chip->cached_page = -1;
	// Everything the caller does not supply is 0xFF, so earlier OOB bytes of the page survive the
	// programming.
	nand_fill_oob_buffer(chip, ops->oob_buffer, ops, ops->oob_length, mtd->oobsize);
	int status = ops->mode == MTD_OPS_RAW ? chip->ecc.op_write_oob_raw(mtd, chip, page)
					      : chip->ecc.op_write_oob(mtd, chip, page);
	chip->op_select_chip(mtd, -1);
	// oob_done_length is set only after success; on an error it keeps the caller's value.
	if (status)
		return status;
	ops->oob_done_length = ops->oob_length;
	return 0;
}

// ---- Device methods --------------------------------------------------------------------------

int nand_read_method(mtd_device *mtd, loff_t from, size_t len, size_t *done, u8 *buf)
{
	nand_chip_info *chip = mtd_to_nand(mtd);
	nand_acquire_controller(chip, NAND_STATE_READING);
	// No OOB buffer is given, so the transfer moves data alone and the cached page may serve it.
	mtd_oob_request ops = {};
	ops.mode = MTD_OPS_PLACE_OOB;
	ops.length = len;
	ops.data_buffer = buf;
	int ret = nand_read_pages(mtd, from, &ops);
	*done = ops.done_length;
	nand_release_controller(mtd);
	return ret;
}

// Builds a data-only request like nand_read_method. The const is cast away because the request
// type serves both directions; the write path only reads from the buffer.
int nand_write_method(mtd_device *mtd, loff_t to, size_t len, size_t *done, const u8 *buf)
{
	nand_chip_info *chip = mtd_to_nand(mtd);
	nand_acquire_controller(chip, NAND_STATE_WRITING);
	mtd_oob_request ops = {};
	ops.mode = MTD_OPS_PLACE_OOB;
	ops.length = len;
	ops.data_buffer = const_cast<u8 *>(buf);
	int ret = nand_do_write_ops(mtd, to, &ops);
	*done = ops.done_length;
	nand_release_controller(mtd);
	return ret;
}

// The system is going down: the chip is waited for by busy steps and
// taken without waiting for its owner, and kept.
int nand_panic_write_method(mtd_device *mtd, loff_t to, size_t len, size_t *done, const u8 *buf)
{
	nand_chip_info *chip = mtd_to_nand(mtd);
	// Waits up to about 400 ms, in busy steps, for an operation that may still be running.
	nand_panic_wait(mtd, chip, 400);
	// Set without the lock and without sleeping: in a panic the lock's holder or the bus's owner
	// may not run again.
	chip->controller->active = chip;
	chip->chip_state = NAND_STATE_WRITING;
	mtd_oob_request ops = {};
	ops.mode = MTD_OPS_PLACE_OOB;
	ops.length = len;
	ops.data_buffer = const_cast<u8 *>(buf);
	int ret = nand_do_write_ops(mtd, to, &ops);
	*done = ops.done_length;
	return ret;
}

namespace {

using nand_transfer = int (*)(mtd_device *mtd, loff_t at, mtd_oob_request *ops);

// An OOB request: the OOB bytes alone, or data with them.
template <nand_transfer oob_only, nand_transfer with_data>
int nand_oob_method(mtd_device *mtd, loff_t at, mtd_oob_request *ops, int state)
{
	ops->done_length = 0;
	// A negative offset is no place on the device (its sum with the
	// length would wrap to one).
	if (ops->data_buffer && (at < 0 || static_cast<u64>(at) + ops->length > mtd->size))
		return -EINVAL;
	// The controller is held around whichever transfer is chosen, as both expect; the release
	// below is reached on every path from here.
	nand_acquire_controller(mtd_to_nand(mtd), state);
	int ret;
	if (ops->mode != MTD_OPS_PLACE_OOB && ops->mode != MTD_OPS_AUTO_OOB && ops->mode != MTD_OPS_RAW)
		ret = -ENOTSUPP;
	else if (!ops->data_buffer && !ops->oob_buffer)
		ret = -EINVAL;  // an OOB-only request without its OOB buffer
	else if (!ops->data_buffer)
		ret = oob_only(mtd, at, ops);
	else
		ret = with_data(mtd, at, ops);
	nand_release_controller(mtd);
	return ret;
}

}  // namespace

int nand_read_oob_method(mtd_device *mtd, loff_t from, mtd_oob_request *ops)
{
	return nand_oob_method<nand_do_read_oob, nand_read_pages>(mtd, from, ops, NAND_STATE_READING);
}

int nand_write_oob_method(mtd_device *mtd, loff_t to, mtd_oob_request *ops)
{
	return nand_oob_method<nand_do_write_oob, nand_do_write_ops>(mtd, to, ops, NAND_STATE_WRITING);
}

// Asks the chip to read with another mode. Mode 0 is the normal one, to which nand_read_pages
// returns after a page that needed retries; a chip without retry modes rejects every mode from 0
// up.
int nand_set_read_retry_mode(mtd_device *mtd, int mode)
{
	nand_chip_info *chip = mtd_to_nand(mtd);
	if (mode >= chip->read_retry_count)
		return -EINVAL;
	if (!chip->op_setup_read_retry)
		return -EOPNOTSUPP;
	return chip->op_setup_read_retry(mtd, mode);
}

// ---- Set-up ----------------------------------------------------------------------------------

namespace {

// Returns a shared layout by OOB size, or null for a size without a default; nand_scan_tail then
// gives up unless the board brought its own.
nand_oob_layout *nand_default_layout(u32 oobsize)
{
	switch (oobsize) {
	case 8:
		return &nand_layout_oob8;
	case 16:
		return &nand_layout_oob16;
	case 64:
		return &nand_layout_oob64;
	case 128:
		return &nand_layout_oob128;
	default:
		return nullptr;
	}
}

// The hooks of a board's ECC engine, with the core's defaults where it
// left a slot empty. Returns false after the message when the engine
// cannot work; *fallback asks for software ECC instead.
bool nand_setup_hw_ecc(mtd_device *mtd, nand_chip_info *chip, bool *fallback)
{
	nand_ecc_control &ecc = chip->ecc;
	*fallback = false;
	// Comes before the common defaults so that its own page read fills the slot first; the test
	// for an empty slot below then leaves it alone.
	if (ecc.mode == NAND_ECC_HARDWARE_SPARE_FIRST) {
		if (!ecc.op_calculate || !ecc.op_correct || !ecc.op_hw_mode) {
			pr_warn("nand: No ECC functions supplied; hardware ECC not possible\n");
			return false;
		}
		if (!ecc.op_read_page)
			ecc.op_read_page = nand_page_read_hw_ecc_spare_first;
	}
	// Only empty slots are filled, so whatever the board supplied stays in use.
	if (ecc.mode == NAND_ECC_HARDWARE || ecc.mode == NAND_ECC_HARDWARE_SPARE_FIRST) {
		if (!ecc.op_read_page)
			ecc.op_read_page = nand_page_read_hw_ecc;
		if (!ecc.op_write_page)
			ecc.op_write_page = nand_page_write_hw_ecc;
		if (!ecc.op_read_page_raw)
			ecc.op_read_page_raw = nand_page_read_raw;
		if (!ecc.op_write_page_raw)
			ecc.op_write_page_raw = nand_page_write_raw;
		if (!ecc.op_read_oob)
			ecc.op_read_oob = nand_oob_read_plain;
		if (!ecc.op_write_oob)
			ecc.op_write_oob = nand_oob_write_plain;
		if (!ecc.op_read_subpage)
			ecc.op_read_subpage = nand_subpage_read_ecc;
		if (!ecc.op_write_subpage)
			ecc.op_write_subpage = nand_subpage_write_hw_ecc;
	}
	// Both hardware kinds and the inline one need the engine's three hooks
	// unless the board does the page work itself.
	if ((!ecc.op_calculate || !ecc.op_correct || !ecc.op_hw_mode) &&
	    (!ecc.op_read_page || ecc.op_read_page == nand_page_read_hw_ecc || !ecc.op_write_page ||
	     ecc.op_write_page == nand_page_write_hw_ecc)) {
		pr_warn("nand: No ECC functions supplied; hardware ECC not possible\n");
		return false;
	}
	// Comes after the check of the engine's hooks, as these page functions call them without
	// testing for null.
	if (ecc.mode == NAND_ECC_HARDWARE_INLINE) {
		if (!ecc.op_read_page)
			ecc.op_read_page = nand_page_read_hw_inline;
		if (!ecc.op_write_page)
			ecc.op_write_page = nand_page_write_hw_inline;
		if (!ecc.op_read_page_raw)
			ecc.op_read_page_raw = nand_page_read_raw_inline;
		if (!ecc.op_write_page_raw)
			ecc.op_write_page_raw = nand_page_write_raw_inline;
		if (!ecc.op_read_oob)
			ecc.op_read_oob = nand_oob_read_inline;
		if (!ecc.op_write_oob)
			ecc.op_write_oob = nand_oob_write_inline;
	}
	if (static_cast<int>(mtd->writesize) >= ecc.size) {
		// The core cannot derive the strength of a board's engine, and the bitflip threshold is
		// computed from it.
		if (!ecc.strength) {
			pr_warn("nand: Driver must set ecc.strength when using hardware ECC\n");
			return false;
		}
		return true;
	}
	pr_warn("nand: %d byte HW ECC not possible on %d byte page size, fallback to SW ECC\n", ecc.size,
		static_cast<int>(mtd->writesize));
	// The engine's step does not fit the page: the software code's own
	// step does.
	ecc.mode = NAND_ECC_SOFTWARE;
	// Cleared so that nand_setup_soft_ecc picks its own step of 256 bytes.
	ecc.size = 0;
	*fallback = true;
	return true;
}

// Unlike the hardware set-up this overwrites the hooks it sets, whatever the board put there. A
// step size given by the board is kept; each step has 3 code bytes and can have one bit corrected.
void nand_setup_soft_ecc(nand_chip_info *chip)
{
	nand_ecc_control &ecc = chip->ecc;
	ecc.op_calculate = nand_calculate_ecc;
	ecc.op_correct = nand_correct_data;
	ecc.op_read_page = nand_page_read_soft_ecc;
	ecc.op_read_subpage = nand_subpage_read_ecc;
	ecc.op_write_page = nand_page_write_soft_ecc;
	ecc.op_read_page_raw = nand_page_read_raw;
	ecc.op_write_page_raw = nand_page_write_raw;
	ecc.op_read_oob = nand_oob_read_plain;
	ecc.op_write_oob = nand_oob_write_plain;
	if (!ecc.size)
		ecc.size = 256;
	ecc.bytes = 3;
	ecc.strength = 1;
}

// The ECC scheme of the chip's mode; false after the message when the
// set-up must stop.
bool nand_setup_ecc(mtd_device *mtd, nand_chip_info *chip)
{
	nand_ecc_control &ecc = chip->ecc;
	switch (ecc.mode) {
	case NAND_ECC_HARDWARE_SPARE_FIRST:
	case NAND_ECC_HARDWARE:
	case NAND_ECC_HARDWARE_INLINE: {
		bool fallback;
		if (!nand_setup_hw_ecc(mtd, chip, &fallback))
			return false;
		// The mode has already been changed to software, so the later steps of nand_scan_tail see
		// the scheme really in use.
		if (fallback)
			nand_setup_soft_ecc(chip);
		return true;
	}
	case NAND_ECC_SOFTWARE:
		nand_setup_soft_ecc(chip);
		return true;
	case NAND_ECC_SOFTWARE_BCH:
		pr_warn("nand: CONFIG_MTD_NAND_ECC_BCH not enabled\n");
		return false;
	case NAND_ECC_NONE:
		pr_warn("nand: NAND_ECC_NONE selected by board driver. This is not recommended!\n");
		ecc.op_read_page = nand_page_read_raw;
		ecc.op_write_page = nand_page_write_raw;
		ecc.op_read_page_raw = nand_page_read_raw;
		ecc.op_write_page_raw = nand_page_write_raw;
		ecc.op_read_oob = nand_oob_read_plain;
		ecc.op_write_oob = nand_oob_write_plain;
		// One step as long as the page and no code bytes: nand_scan_tail then computes steps = 1
		// and total = 0, without a division by zero.
		ecc.size = static_cast<int>(mtd->writesize);
		ecc.bytes = 0;
		ecc.strength = 0;
		return true;
	default:
		pr_warn("nand: Invalid NAND_ECC_MODE %d\n", ecc.mode);
		return false;
	}
}

}  // namespace

// Second half of the set-up, run after identification has filled in the page, OOB and chip sizes.
// It orders buffers, layout, ECC scheme, derived sizes, device methods and last the table scan,
// each relying on those before.
int nand_scan_tail(mtd_device *mtd)
{
	nand_chip_info *chip = mtd_to_nand(mtd);
	nand_ecc_control &ecc = chip->ecc;

	if (!(chip->chip_options & NAND_OPT_OWN_BUFFERS)) {
		// One allocation holds the header, two OOB-sized code areas, a page and its OOB area. For
		// 2048 + 64 bytes that is the header plus 128 + 2048 + 64, and a single kfree releases it
		// all.
		size_t size = sizeof(nand_work_buffers) + 2 * mtd->oobsize + mtd->writesize + mtd->oobsize;
		auto *wb = static_cast<nand_work_buffers *>(kzalloc(size, GFP_KERNEL));
		if (!wb)
			return -ENOMEM;
		u8 *area = reinterpret_cast<u8 *>(wb + 1);
		wb->ecc_calc = area;
		wb->ecc_code = area + mtd->oobsize;
		wb->page_data = area + 2 * mtd->oobsize;
		chip->work_buffers = wb;
	} else if (!chip->work_buffers) {
		return -ENOMEM;
	}
	// The OOB staging area lies directly behind the page data. Buffers supplied by the board must
	// have that room too.
	chip->oob_buffer = chip->work_buffers->page_data + mtd->writesize;

	int err = -EINVAL;
	if (!ecc.layout && ecc.mode != NAND_ECC_SOFTWARE_BCH) {
		ecc.layout = nand_default_layout(mtd->oobsize);
		if (!ecc.layout) {
			pr_warn("nand: No oob scheme defined for oobsize %d\n", static_cast<int>(mtd->oobsize));
			goto free_buffers;
		}
	}
	if (!chip->op_write_page)
		chip->op_write_page = nand_program_page;
	if (!nand_setup_ecc(mtd, chip))
		goto free_buffers;
	// Has to follow nand_setup_ecc, which fills the ordinary OOB hooks that serve as the raw ones
	// here.
	if (!ecc.op_read_oob_raw)
		ecc.op_read_oob_raw = ecc.op_read_oob;
	if (!ecc.op_write_oob_raw)
		ecc.op_write_oob_raw = ecc.op_write_oob;

	if (ecc.layout) {
		u32 available = 0;
		for (int i = 0; i < NAND_MAX_OOB_FREE && ecc.layout->free_regions[i].length; i++)
			available += ecc.layout->free_regions[i].length;
		// The total is stored in the layout as well as in the device, because the OOB-only
		// transfers take their limit from the layout.
		ecc.layout->available = available;
		mtd->oob_available = available;
		chip->auto_oob_map_length = 0;
		// The map stores positions as single bytes, so it is built only for OOB areas of up to 256
		// bytes, where the highest position is 255.
		if (available <= NAND_AUTO_OOB_MAP && mtd->oobsize <= 256) {
			u32 n = 0;
			bool inside = true;
			for (int i = 0; i < NAND_MAX_OOB_FREE && ecc.layout->free_regions[i].length; i++) {
				const nand_oob_free &region = ecc.layout->free_regions[i];
				// One region reaching past the OOB area gives up the whole map; automatic
				// placement then walks the regions.
				inside = inside && region.offset + region.length <= mtd->oobsize;
				for (u32 k = 0; inside && k < region.length; k++)
					chip->auto_oob_map[n++] = static_cast<u8>(region.offset + k);
			}
			chip->auto_oob_map_length = inside ? n : 0;
		}
	}

	// Example: strength 1 per 256 bytes on a 2048-byte page corrects 8 bits a page, while a
	// requirement of 4 per 512 asks for 16. Strength per step is compared too, as flips may gather
	// in one step. Too weak a scheme brings a warning, not a failure.
	if (ecc.size && chip->required_ecc_step) {
		int corr = ecc.strength * static_cast<int>(mtd->writesize) / ecc.size;
		int required = chip->required_ecc_strength * static_cast<int>(mtd->writesize) / chip->required_ecc_step;
		if (corr < required || ecc.strength < chip->required_ecc_strength)
			pr_warn("nand: WARNING: %s: the ECC used on your system is too weak compared to the one required by the NAND chip\n",
				mtd->name);
	}

	ecc.steps = static_cast<int>(mtd->writesize) / ecc.size;
	// The steps must fill the page exactly, since the transfer loops cover steps * size bytes and
	// a remainder would be left out.
	if (ecc.steps * ecc.size != static_cast<int>(mtd->writesize)) {
		pr_warn("nand: Invalid ECC parameters\n");
		goto free_buffers;
	}
	ecc.total = ecc.steps * ecc.bytes;

	// Writing a page in parts is limited to chips with one bit per cell. Two steps allow halves,
	// four or more allow quarters, so a 2048-byte page with 8 steps gets 512-byte subpages.
	if (!(chip->chip_options & NAND_OPT_NO_SUBPAGE_WRITE) && chip->cell_bits == 1) {
		if (ecc.steps == 2)
			mtd->subpage_shift = 1;
		else if (ecc.steps == 4 || ecc.steps == 8 || ecc.steps == 16)
			mtd->subpage_shift = 2;
	}
	chip->subpage_size = static_cast<int>(mtd->writesize >> mtd->subpage_shift);

	chip->chip_state = NAND_STATE_READY;
	// -1 matches no page, so the first read goes to the chip.
	chip->cached_page = -1;
	// Subpage reads move the column inside a loaded page, so they are enabled for pages above 512
	// bytes, and here just for software ECC.
	if ((ecc.mode == NAND_ECC_SOFTWARE || ecc.mode == NAND_ECC_SOFTWARE_BCH) && chip->log2_page_size > 9)
		chip->chip_options |= NAND_OPT_SUBPAGE_READ;

	mtd->type = chip->cell_bits == 1 ? MTD_NANDFLASH : MTD_MLCNANDFLASH;
	mtd->flags = (chip->chip_options & NAND_OPT_READ_ONLY) ? 0 : MTD_WRITABLE;
	mtd->erase = nand_erase_method;
	mtd->point = nullptr;
	mtd->unpoint = nullptr;
	mtd->read = nand_read_method;
	mtd->write = nand_write_method;
	mtd->panic_write = nand_panic_write_method;
	mtd->read_oob = nand_read_oob_method;
	mtd->write_oob = nand_write_oob_method;
	mtd->sync = nand_sync_method;
	mtd->lock = nullptr;
	mtd->unlock = nullptr;
	mtd->suspend = nand_suspend_method;
	mtd->resume = nand_resume_method;
	mtd->reboot = nand_shutdown_method;
	mtd->block_isreserved = nand_block_isreserved_method;
	mtd->block_isbad = nand_block_isbad_method;
	mtd->block_markbad = nand_block_markbad_method;
	mtd->write_buffer_size = mtd->writesize;
	mtd->oob_layout = ecc.layout;
	mtd->ecc_strength = static_cast<u32>(ecc.strength);
	mtd->ecc_step_size = static_cast<u32>(ecc.size);
	// The table scan reads through mtd_read, which needs the threshold.
	if (!mtd->bitflip_threshold)
		mtd->bitflip_threshold = (3 * mtd->ecc_strength + 3) / 4;

	if (chip->chip_options & NAND_OPT_SKIP_TABLE_SCAN)
		return 0;
	// Last of all, because the scan already uses the device methods, the buffers and the threshold
	// set above.
	return chip->op_scan_bbt(mtd);

free_buffers:
	// Buffers the board supplied remain its own; the core frees only what it allocated, and clears
	// the pointer so that it is not freed twice.
	if (!(chip->chip_options & NAND_OPT_OWN_BUFFERS)) {
		kfree(chip->work_buffers);
		chip->work_buffers = nullptr;
	}
	return err;
}

// A caller in a loadable module must name itself as the owner.
int nand_scan(mtd_device *mtd, int max_chips)
{
	// The return address tells who called: an address within a module's code means that the module
	// must be named as owner, so it can be held in memory while the device is in use.
	unsigned long caller = reinterpret_cast<unsigned long>(__builtin_return_address(0));
	if (__module_text_address(caller) && !mtd->owner) {
		pr_crit("nand: %s called with NULL mtd->owner!\n", "nand_scan");
		return -EINVAL;
	}
	// Identification goes first, as nand_scan_tail depends on the sizes it finds; its error is
	// returned without trying the second half.
	int err = nand_scan_ident(mtd, max_chips, nullptr);
	if (!err)
		err = nand_scan_tail(mtd);
	return err;
}

void nand_release(mtd_device *mtd)
{
	nand_chip_info *chip = mtd_to_nand(mtd);
	// The device is withdrawn before anything is freed, so no new user can reach the table or the
	// buffers while they go away.
	mtd_device_unregister(mtd);
	kfree(chip->bad_block_table);
	chip->bad_block_table = nullptr;
	if (!(chip->chip_options & NAND_OPT_OWN_BUFFERS)) {
		kfree(chip->work_buffers);
		chip->work_buffers = nullptr;
	}
	// Only a descriptor flagged as dynamically allocated belongs to the heap; others must not be
	// passed to kfree.
	if (chip->marker_pattern_descr && (chip->marker_pattern_descr->options & BBT_OPT_DYNAMIC)) {
		kfree(chip->marker_pattern_descr);
		chip->marker_pattern_descr = nullptr;
	}
}

}  // namespace quarn
