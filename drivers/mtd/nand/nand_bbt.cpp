// The NAND bad-block table: two bits per erase block in memory (good, worn
// out, reserved for a table, factory bad), built from the factory markers
// and, when the board asks for it, kept on flash as a main and a mirror
// table with 8-bit versions, so that blocks marked bad at run time stay
// bad.
//
// The on-flash format: a table fills the first pages of one of the last
// (or first) max_blocks blocks of its chip; its first page carries the
// pattern ("Bbt0" for the main table, "1tbB" for the mirror) and the
// version at the descriptor's offsets in the OOB area (or, with
// BBT_OPT_NO_OOB, at the start of the data, the body following them); the
// body packs 1, 2, 4 or 8 bits per block, least significant first: all
// ones good, all zeros factory bad, anything else worn out (or the
// descriptor's reserved code).
//
// Reads go through mtd_read and mtd_read_oob, writes through the OOB write
// method and erases through nand_erase_nand, all of which own the
// controller: the table code runs with nothing held.
#include "errno.h"
#include "nand.h"
#include "printk.h"
#include "slab.h"
#include "string.h"
#include "vmalloc.h"

#include "nand_internal.h"

namespace quarn {

namespace {

const u8 main_pattern[] = {'B', 'b', 't', '0'};
const u8 mirror_pattern[] = {'1', 't', 'b', 'B'};
const u8 marker_ff_pattern[] = {0xFF, 0xFF};

constexpr u32 BUILTIN_TABLE_OPTIONS =
	2 | BBT_OPT_LAST_BLOCK | BBT_OPT_PER_CHIP | BBT_OPT_VERSION | BBT_OPT_CREATE | BBT_OPT_WRITE;

constexpr bbt_descriptor table_descriptor(u32 options, int pattern_offset, int version_offset, const u8 *pattern)
{
	bbt_descriptor d = {};
	d.options = options;
	for (int &p : d.pages)
		p = -1;
	d.pattern_offset = pattern_offset;
	d.version_offset = version_offset;
	d.pattern_length = 4;
	d.max_blocks = 4;
	d.pattern = pattern;
	return d;
}

bbt_descriptor bbt_main_descriptor = table_descriptor(BUILTIN_TABLE_OPTIONS, 8, 12, main_pattern);
bbt_descriptor bbt_mirror_descriptor = table_descriptor(BUILTIN_TABLE_OPTIONS, 8, 12, mirror_pattern);
bbt_descriptor bbt_main_descriptor_in_data =
	table_descriptor(BUILTIN_TABLE_OPTIONS | BBT_OPT_NO_OOB, 0, 4, main_pattern);
bbt_descriptor bbt_mirror_descriptor_in_data =
	table_descriptor(BUILTIN_TABLE_OPTIONS | BBT_OPT_NO_OOB, 0, 4, mirror_pattern);

inline void bbt_mark_entry(nand_chip_info *chip, u32 block, u8 value)
{
	chip->bad_block_table[block >> 2] |= static_cast<u8>(value << ((block & 3) * 2));
}

inline int erase_shift(const nand_chip_info *chip) { return chip->log2_erase_size; }
inline int page_shift(const nand_chip_info *chip) { return chip->log2_page_size; }
inline u32 blocks_per_chip(const nand_chip_info *chip) { return static_cast<u32>(chip->chip_size >> erase_shift(chip)); }
inline u32 device_blocks(const mtd_device *mtd, const nand_chip_info *chip)
{
	return static_cast<u32>(mtd->size >> erase_shift(chip));
}

// How many tables a descriptor stands for (one a chip, or one for the
// device) and how many blocks each covers.
int bbt_tables(const mtd_device *mtd, const bbt_descriptor *td, u32 *blocks)
{
	const nand_chip_info *chip = mtd_to_nand(mtd);
	if (td->options & BBT_OPT_PER_CHIP) {
		*blocks = blocks_per_chip(chip);
		return chip->chip_count;
	}
	*blocks = device_blocks(mtd, chip);
	return 1;
}

// One block plus the OOB bytes of its pages.
inline unsigned long bbt_scratch_size(const mtd_device *mtd, const nand_chip_info *chip)
{
	return (1ul << erase_shift(chip)) + (mtd->erasesize >> page_shift(chip)) * mtd->oobsize;
}

// The pattern (and version) bytes in front of a table kept in the data.
inline int bbt_data_marker_length(const bbt_descriptor *td)
{
	if (!(td->options & BBT_OPT_NO_OOB))
		return 0;
	return td->pattern_length + ((td->options & BBT_OPT_VERSION) ? 1 : 0);
}

// Where a page read into buf (data, then OOB) holds the descriptor's
// pattern and version.
inline int bbt_pattern_at(const mtd_device *mtd, const bbt_descriptor *td)
{
	return (td->options & BBT_OPT_NO_OOB) ? 0 : static_cast<int>(mtd->writesize) + td->pattern_offset;
}
inline int bbt_version_at(const mtd_device *mtd, const bbt_descriptor *td)
{
	return (td->options & BBT_OPT_NO_OOB) ? td->version_offset
					      : static_cast<int>(mtd->writesize) + td->version_offset;
}

// The first pages of a table's block: for the data variant the marker
// bytes alone, else each page with its OOB right after it. The worst ECC
// result wins; other errors end the read.
int bbt_read_pages(mtd_device *mtd, u8 *buf, loff_t offs, size_t len, const bbt_descriptor *td)
{
	if (td->options & BBT_OPT_NO_OOB) {
		size_t done;
		return mtd_read(mtd, offs, static_cast<size_t>(bbt_data_marker_length(td)), &done, buf);
	}
	int worst = 0;
	while (len) {
		mtd_oob_request ops = {};
		ops.mode = MTD_OPS_PLACE_OOB;
		ops.length = mtd->writesize < len ? mtd->writesize : len;
		ops.data_buffer = buf;
		ops.oob_length = mtd->oobsize;
		ops.oob_buffer = buf + mtd->writesize;
		int ret = mtd_read_oob(mtd, offs, &ops);
		if (ret && ret != -EUCLEAN && ret != -EBADMSG)
			return ret;
		if (ret == -EBADMSG || (ret == -EUCLEAN && worst != -EBADMSG))
			worst = ret;
		buf += mtd->writesize + mtd->oobsize;
		offs += mtd->writesize;
		len -= ops.length;
	}
	return worst;
}

bool bbt_pattern_matches(const mtd_device *mtd, const u8 *buf, const bbt_descriptor *td)
{
	return !memcmp(buf + bbt_pattern_at(mtd, td), td->pattern, static_cast<size_t>(td->pattern_length));
}

// ---- The factory markers ---------------------------------------------------------------------

int create_bbt(mtd_device *mtd, u8 *buf, const bbt_descriptor *bd, int chipnr)
{
	nand_chip_info *chip = mtd_to_nand(mtd);
	int shift = chip->log2_table_block_size;
	pr_info("Scanning device for bad blocks\n");
	int pages = (bd->options & BBT_OPT_SCAN_SECOND_PAGE) ? 2 : 1;

	u32 first, end;
	if (chipnr == -1) {
		first = 0;
		end = static_cast<u32>(mtd->size >> shift);
	} else {
		if (chipnr >= chip->chip_count) {
			pr_warn("create_bbt(): chipnr (%d) > available chips (%d)\n", chipnr + 1, chip->chip_count);
			return -EINVAL;
		}
		u32 per_chip = static_cast<u32>(chip->chip_size >> shift);
		first = static_cast<u32>(chipnr) * per_chip;
		end = first + per_chip;
	}
	loff_t page_in_block = 0;
	if (chip->table_options & BBT_OPT_SCAN_LAST_PAGE)
		page_in_block = static_cast<loff_t>(mtd->erasesize - mtd->writesize * static_cast<u32>(pages));

	// The scratch may be the page buffer: no cached page survives it.
	chip->cached_page = -1;
	// The pages checked in a block follow one another: one request reads
	// their whole OOB areas, one after the other into the scratch.
	mtd_oob_request ops = {};
	ops.mode = MTD_OPS_PLACE_OOB;
	ops.oob_length = mtd->oobsize * static_cast<u32>(pages);
	ops.oob_buffer = buf;
	loff_t from = (static_cast<loff_t>(first) << shift) + page_in_block;
	for (u32 block = first; block < end; block++, from += mtd->erasesize) {
		int ret = mtd_read_oob(mtd, from, &ops);
		if (ret && ret != -EUCLEAN && ret != -EBADMSG)
			return ret;
		const u8 *marker = buf + bd->pattern_offset;
		for (int p = 0; p < pages; p++, marker += mtd->oobsize) {
			bool marked = marker[0] != 0xFF || (bd->pattern_length > 1 && marker[1] != 0xFF);
			if (marked) {
				bbt_mark_entry(chip, block, BBT_BLOCK_FACTORY_BAD);
				pr_warn("Bad eraseblock %u at 0x%012llx\n", block,
					static_cast<unsigned long long>(static_cast<u64>(block) << shift));
				mtd->ecc_counters.bad_blocks++;
				break;
			}
		}
	}
	return 0;
}

// ---- Reading tables --------------------------------------------------------------------------

int nand_read_bbt(mtd_device *mtd, u8 *buf, int page, u32 blocks, const bbt_descriptor *td, u32 first_block)
{
	nand_chip_info *chip = mtd_to_nand(mtd);
	int bits = static_cast<int>(td->options & BBT_OPT_BITS_MASK);
	u32 mask = (1u << bits) - 1;
	size_t left = blocks * static_cast<u32>(bits) / 8;
	size_t marker = static_cast<size_t>(bbt_data_marker_length(td));
	loff_t from = static_cast<loff_t>(page) << page_shift(chip);
	u32 block = first_block;
	int result = 0;

	while (left) {
		size_t room = (1u << erase_shift(chip)) - marker;
		size_t len = left < room ? left : room;
		size_t done;
		int ret = mtd_read(mtd, from + static_cast<loff_t>(marker), len, &done, buf);
		unsigned long long at = static_cast<unsigned long long>(from) & ~static_cast<u64>(mtd->writesize - 1);
		if (ret == -EBADMSG) {
			pr_info("nand_bbt: ECC error in BBT at 0x%012llx\n", at);
			return ret;
		}
		if (ret == -EUCLEAN) {
			pr_info("nand_bbt: corrected error in BBT at 0x%012llx\n", at);
			result = -EUCLEAN;
		} else if (ret < 0) {
			pr_info("nand_bbt: error reading BBT\n");
			return ret;
		}
		for (size_t i = 0; i < len; i++) {
			u32 byte = buf[i];
			for (int j = 0; j < 8; j += bits, block++) {
				u32 field = (byte >> j) & mask;
				if (field == mask)
					continue;
				unsigned long long block_at = static_cast<unsigned long long>(block) << erase_shift(chip);
				if (td->reserved_code && field == static_cast<u32>(td->reserved_code)) {
					pr_info("nand_read_bbt: reserved block at 0x%012llx\n", block_at);
					bbt_mark_entry(chip, block, BBT_BLOCK_RESERVED);
					mtd->ecc_counters.bbt_blocks++;
					continue;
				}
				pr_info("nand_read_bbt: bad block at 0x%012llx\n", block_at);
				bbt_mark_entry(chip, block, field ? BBT_BLOCK_WORN : BBT_BLOCK_FACTORY_BAD);
				mtd->ecc_counters.bad_blocks++;
			}
		}
		left -= len;
		from += static_cast<loff_t>(len + marker);
		marker = 0;
	}
	return result;
}

// The table of one chip (chipsel) or of all, from the pages recorded.
int bbt_read_table_at(mtd_device *mtd, u8 *buf, const bbt_descriptor *td, int chipsel)
{
	nand_chip_info *chip = mtd_to_nand(mtd);
	if (!(td->options & BBT_OPT_PER_CHIP))
		return nand_read_bbt(mtd, buf, td->pages[0], device_blocks(mtd, chip), td, 0);
	int result = 0;
	for (int i = 0; i < chip->chip_count; i++) {
		if (chipsel != -1 && i != chipsel)
			continue;
		int ret = nand_read_bbt(mtd, buf, td->pages[i], blocks_per_chip(chip), td,
					static_cast<u32>(i) * blocks_per_chip(chip));
		if (ret == -EBADMSG || (ret < 0 && ret != -EUCLEAN))
			return ret;
		if (ret)
			result = ret;
	}
	return result;
}

void bbt_read_absolute(mtd_device *mtd, u8 *buf, bbt_descriptor *td)
{
	if (!td || !(td->options & BBT_OPT_VERSION))
		return;
	bbt_read_pages(mtd, buf, static_cast<loff_t>(td->pages[0]) << page_shift(mtd_to_nand(mtd)), mtd->writesize,
		       td);
	td->versions[0] = buf[bbt_version_at(mtd, td)];
	pr_info("Bad block table at page %d, version 0x%02X\n", td->pages[0], td->versions[0]);
}

void bbt_search_tables(mtd_device *mtd, u8 *buf, bbt_descriptor *td)
{
	nand_chip_info *chip = mtd_to_nand(mtd);
	int dir = (td->options & BBT_OPT_LAST_BLOCK) ? -1 : 1;
	u32 per_chip;
	int chips = bbt_tables(mtd, td, &per_chip);
	u32 start = dir < 0 ? per_chip - 1 : 0;
	for (int i = 0; i < chips; i++, start += per_chip) {
		td->versions[i] = 0;
		td->pages[i] = -1;
		for (int b = 0; b < td->max_blocks; b++) {
			u32 block = start + static_cast<u32>(dir * b);
			loff_t offs = static_cast<loff_t>(block) << erase_shift(chip);
			bbt_read_pages(mtd, buf, offs, mtd->writesize, td);
			if (bbt_pattern_matches(mtd, buf, td)) {
				td->pages[i] = static_cast<int>(block << (erase_shift(chip) - page_shift(chip)));
				if (td->options & BBT_OPT_VERSION)
					td->versions[i] = buf[bbt_version_at(mtd, td)];
				break;
			}
		}
	}
	for (int i = 0; i < chips; i++) {
		if (td->pages[i] == -1)
			pr_warn("Bad block table not found for chip %d\n", i);
		else
			pr_info("Bad block table found at page %d, version 0x%02X\n", td->pages[i], td->versions[i]);
	}
}

// ---- Writing tables --------------------------------------------------------------------------

// The image of one chip's table (or the device's) in buf: its length, and
// where its body and its pattern go.
struct bbt_image {
	loff_t to;
	size_t len;
	size_t body_at;
	size_t marker_at;
};

int bbt_build_image(mtd_device *mtd, u8 *buf, const bbt_descriptor *td, int page, size_t body, bbt_image *img)
{
	nand_chip_info *chip = mtd_to_nand(mtd);
	size_t marker = static_cast<size_t>(bbt_data_marker_length(td));
	img->to = static_cast<loff_t>(page) << page_shift(chip);
	if (td->options & BBT_OPT_SAVE_CONTENT) {
		// The rest of the block is written back as it was.
		img->to &= ~static_cast<loff_t>(mtd->erasesize - 1);
		img->len = mtd->erasesize;
		size_t done;
		int res = mtd_read(mtd, img->to, img->len, &done, buf);
		if (res < 0) {
			if (done != img->len) {
				pr_info("nand_bbt: error reading block for writing the bad block table\n");
				return res;
			}
			pr_warn("nand_bbt: ECC error while reading block for writing bad block table\n");
		}
		mtd_oob_request ops = {};
		ops.mode = MTD_OPS_PLACE_OOB;
		ops.oob_length = (img->len >> page_shift(chip)) * mtd->oobsize;
		ops.oob_buffer = buf + img->len;
		res = mtd_read_oob(mtd, img->to, &ops);
		if (res < 0 && res != -EUCLEAN && res != -EBADMSG)
			return res;
		if (ops.oob_done_length != ops.oob_length)
			return -EIO;
		size_t page_in_block = static_cast<size_t>(page - (img->to >> page_shift(chip)));
		size_t table_at = page_in_block << page_shift(chip);
		memset(buf + table_at, 0xFF, body + marker);
		img->body_at = table_at + marker;
		img->marker_at = (td->options & BBT_OPT_NO_OOB) ? table_at : img->len + page_in_block * mtd->oobsize;
	} else if (td->options & BBT_OPT_NO_OOB) {
		img->len = (body + marker + mtd->writesize - 1) & ~static_cast<size_t>(mtd->writesize - 1);
		memset(buf, 0xFF, img->len);
		img->body_at = marker;
		img->marker_at = 0;
	} else {
		img->len = (body + mtd->writesize - 1) & ~static_cast<size_t>(mtd->writesize - 1);
		memset(buf, 0xFF, img->len + (img->len >> page_shift(chip)) * mtd->oobsize);
		img->body_at = 0;
		img->marker_at = img->len;
	}
	return 0;
}

// The page a chip's table goes to: the one it has, else the first block
// among the candidates that is usable and not the other table's.
int bbt_table_page(nand_chip_info *chip, const bbt_descriptor *td, const bbt_descriptor *md, int chipnr,
		   u32 numblocks)
{
	if (td->pages[chipnr] != -1)
		return td->pages[chipnr];
	int dir = (td->options & BBT_OPT_LAST_BLOCK) ? -1 : 1;
	u32 start = dir < 0 ? numblocks * static_cast<u32>(chipnr + 1) - 1 : numblocks * static_cast<u32>(chipnr);
	for (int i = 0; i < td->max_blocks; i++) {
		u32 block = start + static_cast<u32>(dir * i);
		u8 entry = bbt_get_entry(chip, block);
		if (entry == BBT_BLOCK_WORN || entry == BBT_BLOCK_FACTORY_BAD)
			continue;
		int page = static_cast<int>(block << (erase_shift(chip) - page_shift(chip)));
		if (!md || md->pages[chipnr] != page)
			return page;
	}
	return -1;
}

int bbt_write_table(mtd_device *mtd, u8 *buf, bbt_descriptor *td, const bbt_descriptor *md, int chipsel)
{
	nand_chip_info *chip = mtd_to_nand(mtd);
	u8 rcode = td->reserved_code ? static_cast<u8>(td->reserved_code) : 0xFF;
	u32 numblocks;
	int nrchips = bbt_tables(mtd, td, &numblocks);
	int chipnr = 0;
	if ((td->options & BBT_OPT_PER_CHIP) && chipsel != -1) {
		chipnr = chipsel;
		nrchips = chipsel + 1;
	}

	// The bits cleared in a block's field for each entry value: good,
	// worn out, reserved, factory bad.
	int bits = static_cast<int>(td->options & BBT_OPT_BITS_MASK);
	int sft, sftmsk;
	u8 msk[4];
	switch (bits) {
	case 1:
		sft = 3, sftmsk = 0x07, msk[1] = 0x01, msk[3] = 0x01;
		break;
	case 2:
		sft = 2, sftmsk = 0x06, msk[1] = 0x01, msk[3] = 0x03;
		break;
	case 4:
		sft = 1, sftmsk = 0x04, msk[1] = 0x0C, msk[3] = 0x0F;
		break;
	case 8:
		sft = 0, sftmsk = 0x00, msk[1] = 0x0F, msk[3] = 0xFF;
		break;
	default:
		return -EINVAL;
	}
	msk[0] = 0;
	msk[2] = static_cast<u8>(~rcode);

	for (; chipnr < nrchips; chipnr++) {
		int page = bbt_table_page(chip, td, md, chipnr, numblocks);
		if (page == -1) {
			pr_err("No space left to write bad block table\n");
			return -ENOSPC;
		}
		bbt_image img;
		int res = bbt_build_image(mtd, buf, td, page, numblocks >> sft, &img);
		if (!res) {
			memcpy(buf + img.marker_at + td->pattern_offset, td->pattern, static_cast<size_t>(td->pattern_length));
			if (td->options & BBT_OPT_VERSION)
				buf[img.marker_at + static_cast<size_t>(td->version_offset)] = td->versions[chipnr];
			u32 first_block = (td->options & BBT_OPT_PER_CHIP) ? numblocks * static_cast<u32>(chipnr) : 0;
			for (u32 i = 0; i < numblocks; i++) {
				u8 entry = bbt_get_entry(chip, first_block + i);
				int shift = static_cast<int>((i << (3 - sft)) & static_cast<u32>(sftmsk));
				buf[img.body_at + (i >> sft)] &= static_cast<u8>(~(msk[entry] << shift));
			}

			mtd_erase_request req = {};
			req.device = mtd;
			req.address = static_cast<u64>(img.to) & ~static_cast<u64>(mtd->erasesize - 1);
			req.length = mtd->erasesize;
			res = nand_erase_nand(mtd, &req, 1);
		}
		if (!res) {
			mtd_oob_request ops = {};
			ops.mode = MTD_OPS_PLACE_OOB;
			ops.length = img.len;
			ops.data_buffer = buf;
			if (!(td->options & BBT_OPT_NO_OOB)) {
				ops.oob_length = (img.len >> page_shift(chip)) * mtd->oobsize;
				ops.oob_buffer = buf + img.len;
			}
			res = mtd_oob_write(mtd, img.to, &ops);
		}
		if (res < 0) {
			pr_warn("nand_bbt: error while writing bad block table %d\n", res);
			return res;
		}
		pr_info("Bad block table written to 0x%012llx, version 0x%02X\n", static_cast<unsigned long long>(img.to),
			td->versions[chipnr]);
		td->pages[chipnr] = page;
	}
	return 0;
}

inline bool bbt_newer(u8 a, u8 b) { return static_cast<s8>(a - b) > 0; }

// Per chip (or once): read the newer table, create one when both are
// missing, and rewrite whichever is missing, older or was corrected.
int bbt_check_create(mtd_device *mtd, u8 *buf, const bbt_descriptor *bd)
{
	nand_chip_info *chip = mtd_to_nand(mtd);
	bbt_descriptor *td = chip->main_table_descr, *md = chip->mirror_table_descr;
	int chips = (td->options & BBT_OPT_PER_CHIP) ? chip->chip_count : 1;

	for (int i = 0; i < chips; i++) {
		int chipsel = (td->options & BBT_OPT_PER_CHIP) ? i : -1;
		int writeops = 0;
		bool create = false;
		bbt_descriptor *rd = nullptr, *rd2 = nullptr;
		if (md) {
			if (td->pages[i] == -1 && md->pages[i] == -1) {
				create = true;
				writeops = 0x03;
			} else if (td->pages[i] == -1) {
				rd = md;
				writeops = 0x01;
			} else if (md->pages[i] == -1) {
				rd = td;
				writeops = 0x02;
			} else if (td->versions[i] == md->versions[i]) {
				rd = td;
				if (!(td->options & BBT_OPT_VERSION))
					rd2 = md;
			} else if (bbt_newer(td->versions[i], md->versions[i])) {
				rd = td;
				writeops = 0x02;
			} else {
				rd = md;
				writeops = 0x01;
			}
		} else if (td->pages[i] == -1) {
			create = true;
			writeops = 0x01;
		} else {
			rd = td;
		}

		if (create) {
			if (!(td->options & BBT_OPT_CREATE))
				continue;
			if (!(chip->table_options & BBT_OPT_CREATE_EMPTY))
				create_bbt(mtd, buf, bd, chipsel);
			td->versions[i] = 1;
			if (md)
				md->versions[i] = 1;
		}

		bool retry = false;
		bbt_descriptor *reads[] = {rd, rd2};
		for (bbt_descriptor *r : reads) {
			if (!r || retry)
				continue;
			int res = bbt_read_table_at(mtd, buf, r, chipsel);
			if (res == -EBADMSG) {
				// Unreadable: treated as missing, and the decision made again.
				r->pages[i] = -1;
				r->versions[i] = 0;
				retry = true;
			} else if (res == -EUCLEAN) {
				writeops = 0x03;
			}
		}
		if (retry) {
			i--;
			continue;
		}

		if (md) {
			u8 v = bbt_newer(md->versions[i], td->versions[i]) ? md->versions[i] : td->versions[i];
			td->versions[i] = md->versions[i] = v;
		}
		if ((writeops & 0x01) && (td->options & BBT_OPT_WRITE)) {
			int res = bbt_write_table(mtd, buf, td, md, chipsel);
			if (res < 0)
				return res;
		}
		if ((writeops & 0x02) && md && (md->options & BBT_OPT_WRITE)) {
			int res = bbt_write_table(mtd, buf, md, td, chipsel);
			if (res < 0)
				return res;
		}
	}
	return 0;
}

int bbt_update_tables(mtd_device *mtd, loff_t offs);

// Marks the blocks a table may occupy as reserved, so that the erase
// method refuses them.
void bbt_reserve_table_blocks(mtd_device *mtd, const bbt_descriptor *td)
{
	if (!td)
		return;
	nand_chip_info *chip = mtd_to_nand(mtd);
	u32 per_chip;
	int chips = bbt_tables(mtd, td, &per_chip);
	for (int i = 0; i < chips; i++) {
		if ((td->options & BBT_OPT_ABSOLUTE_PAGE) || !(td->options & BBT_OPT_WRITE)) {
			if (td->pages[i] == -1)
				continue;
			u32 block = static_cast<u32>(td->pages[i]) >> (erase_shift(chip) - page_shift(chip));
			u8 old = bbt_get_entry(chip, block);
			bbt_mark_entry(chip, block, BBT_BLOCK_RESERVED);
			if (old != BBT_BLOCK_RESERVED && td->reserved_code)
				bbt_update_tables(mtd, static_cast<loff_t>(block) << erase_shift(chip));
			continue;
		}
		u32 block = (td->options & BBT_OPT_LAST_BLOCK) ? static_cast<u32>(i + 1) * per_chip - static_cast<u32>(td->max_blocks)
							       : static_cast<u32>(i) * per_chip;
		bool update = false;
		for (int j = 0; j < td->max_blocks; j++, block++) {
			if (bbt_get_entry(chip, block) != BBT_BLOCK_RESERVED)
				update = true;
			bbt_mark_entry(chip, block, BBT_BLOCK_RESERVED);
		}
		if (update && td->reserved_code)
			bbt_update_tables(mtd, static_cast<loff_t>(block - 1) << erase_shift(chip));
	}
}

int bbt_update_tables(mtd_device *mtd, loff_t offs)
{
	nand_chip_info *chip = mtd_to_nand(mtd);
	bbt_descriptor *td = chip->main_table_descr, *md = chip->mirror_table_descr;
	if (!chip->bad_block_table || !td)
		return -EINVAL;
	u8 *buf = static_cast<u8 *>(vmalloc(bbt_scratch_size(mtd, chip)));
	if (!buf)
		return -ENOMEM;
	int chipnr = 0, chipsel = -1;
	if (td->options & BBT_OPT_PER_CHIP) {
		chipnr = static_cast<int>(offs >> chip->log2_chip_size);
		chipsel = chipnr;
	}
	td->versions[chipnr]++;
	if (md)
		md->versions[chipnr]++;
	int res = 0;
	if (td->options & BBT_OPT_WRITE)
		res = bbt_write_table(mtd, buf, td, md, chipsel);
	if (res >= 0 && md && (md->options & BBT_OPT_WRITE))
		res = bbt_write_table(mtd, buf, md, td, chipsel);
	vfree(buf);
	return res;
}

}  // namespace

u8 bbt_get_entry(const nand_chip_info *chip, u32 block)
{
	return static_cast<u8>((chip->bad_block_table[block >> 2] >> ((block & 3) * 2)) & 3);
}

int nand_scan_bbt(mtd_device *mtd, bbt_descriptor *bd)
{
	nand_chip_info *chip = mtd_to_nand(mtd);
	bbt_descriptor *td = chip->main_table_descr, *md = chip->mirror_table_descr;
	// A descriptor keeps the page and version of NAND_MAX_CHIPS tables.
	const bbt_descriptor *descriptors[] = {td, md};
	for (const bbt_descriptor *d : descriptors) {
		if (d && (d->options & BBT_OPT_PER_CHIP) && chip->chip_count > NAND_MAX_CHIPS) {
			pr_err("nand_bbt: a table per chip serves at most %d chips, not %d\n", NAND_MAX_CHIPS,
			       chip->chip_count);
			return -EINVAL;
		}
	}
	size_t len = static_cast<size_t>(mtd->size >> (chip->log2_table_block_size + 2));
	chip->bad_block_table = static_cast<u8 *>(kzalloc(len ? len : 1, GFP_KERNEL));
	if (!chip->bad_block_table)
		return -ENOMEM;

	if (!td) {
		int res = create_bbt(mtd, chip->work_buffers->page_data, bd, -1);
		if (res) {
			pr_err("nand_bbt: can't scan flash and build the RAM-based BBT\n");
			kfree(chip->bad_block_table);
			chip->bad_block_table = nullptr;
		}
		return res;
	}

	u8 *buf = static_cast<u8 *>(vmalloc(bbt_scratch_size(mtd, chip)));
	if (!buf) {
		kfree(chip->bad_block_table);
		chip->bad_block_table = nullptr;
		return -ENOMEM;
	}
	if (td->options & BBT_OPT_ABSOLUTE_PAGE) {
		bbt_read_absolute(mtd, buf, td);
		bbt_read_absolute(mtd, buf, md);
	} else {
		bbt_search_tables(mtd, buf, td);
		if (md)
			bbt_search_tables(mtd, buf, md);
	}
	int res = bbt_check_create(mtd, buf, bd);
	bbt_reserve_table_blocks(mtd, td);
	bbt_reserve_table_blocks(mtd, md);
	vfree(buf);
	return res;
}

int nand_default_table_scan(mtd_device *mtd)
{
	nand_chip_info *chip = mtd_to_nand(mtd);
	if (chip->table_options & BBT_OPT_USE_FLASH) {
		if (!chip->main_table_descr) {
			bool in_data = chip->table_options & BBT_OPT_NO_OOB;
			chip->main_table_descr = in_data ? &bbt_main_descriptor_in_data : &bbt_main_descriptor;
			chip->mirror_table_descr = in_data ? &bbt_mirror_descriptor_in_data : &bbt_mirror_descriptor;
		}
	} else {
		chip->main_table_descr = nullptr;
		chip->mirror_table_descr = nullptr;
	}
	if (!chip->marker_pattern_descr) {
		auto *bd = static_cast<bbt_descriptor *>(kzalloc(sizeof(bbt_descriptor), GFP_KERNEL));
		if (!bd)
			return -ENOMEM;
		bd->options = (chip->table_options & ~BBT_OPT_NO_OOB) | BBT_OPT_DYNAMIC;
		bd->pattern_offset = chip->marker_offset;
		bd->pattern_length = (chip->chip_options & NAND_OPT_BUS16) ? 2 : 1;
		bd->pattern = marker_ff_pattern;
		chip->marker_pattern_descr = bd;
	}
	return nand_scan_bbt(mtd, chip->marker_pattern_descr);
}

int nand_mark_bad_in_table(mtd_device *mtd, loff_t ofs)
{
	nand_chip_info *chip = mtd_to_nand(mtd);
	bbt_mark_entry(chip, static_cast<u32>(ofs >> chip->log2_table_block_size), BBT_BLOCK_WORN);
	if (chip->table_options & BBT_OPT_USE_FLASH)
		return bbt_update_tables(mtd, ofs);
	return 0;
}

int bbt_entry_is_reserved(mtd_device *mtd, loff_t ofs)
{
	nand_chip_info *chip = mtd_to_nand(mtd);
	return bbt_get_entry(chip, static_cast<u32>(ofs >> chip->log2_table_block_size)) == BBT_BLOCK_RESERVED;
}

}  // namespace quarn
