// Identification of a NAND chip: its ID bytes, a row of the flash-ID
// table or its ONFI or JEDEC parameter page, and from them the page, OOB,
// erase-block and chip sizes, the bus width, where the factory markers
// live, and how many identical chips share the bus.
//
// Runs in the probing task before the device is visible: no lock.
#include "bitops.h"
#include "errno.h"
#include "nand.h"
#include "printk.h"
#include "slab.h"
#include "string.h"

#include "nand_internal.h"

namespace quarn {

namespace {

constexpr int MANUF_TOSHIBA = 0x98;
constexpr int MANUF_SAMSUNG = 0xEC;
constexpr int MANUF_HYNIX = 0xAD;
constexpr int MANUF_MICRON = 0x2C;
constexpr int MANUF_AMD = 0x01;
constexpr int MANUF_MACRONIX = 0xC2;

// The parameter pages' CRC: polynomial 0x8005 from 0x4F4E, most
// significant bit first, no reflection, no final inversion.
u16 onfi_param_crc16(u16 crc, const u8 *p, size_t len)
{
	while (len--) {
		crc ^= static_cast<u16>(*p++ << 8);
		for (int i = 0; i < 8; i++)
			crc = static_cast<u16>((crc << 1) ^ ((crc & 0x8000) ? 0x8005 : 0));
	}
	return crc;
}

constexpr u16 ONFI_CRC_BASE = 0x4F4E;

inline u16 le16(const u8 *p) { return static_cast<u16>(p[0] | p[1] << 8); }
inline u32 le32(const u8 *p) { return static_cast<u32>(p[0] | p[1] << 8 | p[2] << 16 | p[3] << 24); }

// The largest power of two not above v (v > 0).
inline u32 power_of_two_floor(u32 v) { return 1u << (fls(v) - 1); }

// Last byte 0, bytes outside 0x20-0x7F made '?', trailing blanks cut.
void nand_clean_param_string(u8 *s, int len)
{
	s[len - 1] = 0;
	for (int i = 0; i < len - 1; i++)
		if (s[i] < 0x20 || s[i] > 0x7F)
			s[i] = '?';
	for (int i = len - 2; i >= 0 && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r')); i--)
		s[i] = 0;
}

inline int lowest_bit(u64 v) { return __builtin_ctzll(v); }

// Reads n bytes after READ ID at the column and compares them.
bool nand_id_signature(mtd_device *mtd, nand_chip_info *chip, int column, const char *sig, int n)
{
	chip->op_command(mtd, NAND_CMD_READID, column, -1);
	for (int i = 0; i < n; i++)
		if (chip->op_read_byte(mtd) != static_cast<u8>(sig[i]))
			return false;
	return true;
}

// Up to three copies of a parameter page of size bytes, the first whose
// CRC over all but its last two bytes matches them.
bool nand_read_parameter_page(mtd_device *mtd, nand_chip_info *chip, int column, int size)
{
	u8 *p = chip->parameter_page;
	chip->op_command(mtd, NAND_CMD_PARAM, column, -1);
	for (int copy = 0; copy < 3; copy++) {
		for (int j = 0; j < size; j++)
			p[j] = chip->op_read_byte(mtd);
		if (onfi_param_crc16(ONFI_CRC_BASE, p, static_cast<size_t>(size - 2)) == le16(p + size - 2))
			return true;
	}
	return false;
}

// The geometry fields common to the ONFI and JEDEC pages.
bool nand_param_geometry(mtd_device *mtd, nand_chip_info *chip, const u8 *p, int *busw)
{
	u32 page = le32(p + 80), per_block = le32(p + 92), blocks = le32(p + 96);
	// A page of zeros fits no power of two: no chip.
	if (!page || !per_block || !blocks || !p[100])
		return false;
	mtd->writesize = page;
	mtd->erasesize = power_of_two_floor(per_block) * page;
	mtd->oobsize = le16(p + 84);
	chip->chip_size = static_cast<u64>(power_of_two_floor(blocks)) * mtd->erasesize * p[100];
	chip->cell_bits = p[102];
	*busw = (le16(p + 6) & 1) ? NAND_OPT_BUS16 : 0;
	nand_clean_param_string(chip->parameter_page + 32, 12);
	nand_clean_param_string(chip->parameter_page + 44, 20);
	if (!mtd->name)
		mtd->name = reinterpret_cast<const char *>(chip->parameter_page + 44);
	return true;
}

// The ECC section of the ONFI extended parameter page.
int nand_onfi_extended_page(mtd_device *mtd, nand_chip_info *chip)
{
	const u8 *p = chip->parameter_page;
	int len = le16(p + 12) * 16;
	u8 *ext = static_cast<u8 *>(kmalloc(static_cast<size_t>(len), GFP_KERNEL));
	if (!ext)
		return -ENOMEM;
	int ret = -EINVAL;
	chip->op_command(mtd, NAND_CMD_PARAM, 0, -1);
	chip->op_command(mtd, NAND_CMD_RNDOUT, 256 * p[14], -1);
	chip->op_read_buf(mtd, ext, len);
	if (len >= 32 && onfi_param_crc16(ONFI_CRC_BASE, ext + 2, static_cast<size_t>(len - 2)) == le16(ext) &&
	    !memcmp(ext + 2, "EPPS", 4)) {
		int offset = 32;
		for (int i = 0; i < 8; i++) {
			u8 type = ext[16 + 2 * i], length = ext[17 + 2 * i];
			if (type == 2) {
				// A codeword of 2^16 bytes or more is no step a page has
				// (nor one the 16-bit step holds).
				if (offset + 2 <= len && ext[offset + 1] && ext[offset + 1] < 16) {
					chip->required_ecc_strength = ext[offset];
					chip->required_ecc_step = static_cast<u16>(1u << ext[offset + 1]);
					ret = 0;
				}
				break;
			}
			offset += 16 * length;
		}
	}
	kfree(ext);
	return ret;
}

bool nand_detect_onfi(mtd_device *mtd, nand_chip_info *chip, int *busw)
{
	if (!nand_id_signature(mtd, chip, 0x20, "ONFI", 4))
		return false;
	u8 *p = chip->parameter_page;
	if (!nand_read_parameter_page(mtd, chip, 0, 256)) {
		pr_err("nand: Could not find valid ONFI parameter page; aborting\n");
		return false;
	}
	u16 revision = le16(p + 4);
	int onfi = revision & (1 << 5) ? 23 : revision & (1 << 4) ? 22 : revision & (1 << 3) ? 21 : revision & (1 << 2) ? 20 : revision & (1 << 1) ? 10 : 0;
	if (!onfi) {
		pr_info("nand: unsupported ONFI version: %d\n", revision);
		return false;
	}
	if (!nand_param_geometry(mtd, chip, p, busw))
		return false;
	chip->onfi_revision = onfi;

	if (p[112] != 0xFF) {
		chip->required_ecc_strength = p[112];
		chip->required_ecc_step = 512;
	} else if (onfi >= 21 && (le16(p + 6) & (1 << 7))) {
		if (mtd->writesize > 512 && chip->op_command == nand_command_small_page)
			chip->op_command = nand_command_large_page;
		if (nand_onfi_extended_page(mtd, chip))
			pr_warn("nand: Failed to detect ONFI extended param page\n");
	} else {
		pr_warn("nand: Could not retrieve ONFI ECC requirements\n");
	}
	if (p[64] == MANUF_MICRON && le16(p + 164) >= 1) {
		chip->read_retry_count = p[180];
		chip->op_setup_read_retry = nand_micron_read_retry;
	}
	return true;
}

bool nand_detect_jedec(mtd_device *mtd, nand_chip_info *chip, int *busw)
{
	if (!nand_id_signature(mtd, chip, 0x40, "JEDEC", 5))
		return false;
	u8 *p = chip->parameter_page;
	if (!nand_read_parameter_page(mtd, chip, 0x40, 512)) {
		pr_err("nand: Could not find valid JEDEC parameter page; aborting\n");
		return false;
	}
	u16 revision = le16(p + 4);
	int jedec = revision & (1 << 2) ? 10 : revision & (1 << 1) ? 1 : 0;
	if (!jedec) {
		pr_info("nand: unsupported JEDEC version: %d\n", revision);
		return false;
	}
	if (!nand_param_geometry(mtd, chip, p, busw))
		return false;
	chip->jedec_revision = jedec;
	if (p[212] >= 9 && p[212] < 16) {
		chip->required_ecc_strength = p[211];
		chip->required_ecc_step = static_cast<u16>(1u << p[212]);
	} else {
		pr_warn("nand: Invalid codeword size\n");
	}
	return true;
}

// How many of the eight ID bytes are the chip's own: it may repeat them
// with some period, or pad them with zeros.
int nand_id_length(const u8 *id)
{
	int last_nonzero = -1;
	for (int i = 0; i < 8; i++)
		if (id[i])
			last_nonzero = i;
	if (last_nonzero < 0)
		return 0;
	for (int period = 1; period < 8; period++) {
		bool repeats = true;
		for (int i = 0; i + period < 8 && repeats; i++)
			repeats = id[i] == id[i + period];
		if (repeats)
			return period;
	}
	if (last_nonzero < 7)
		return last_nonzero + 1;
	return 8;
}

// Page, OOB and erase sizes from ID byte 3.
void nand_decode_extended_id(mtd_device *mtd, nand_chip_info *chip, const u8 *id, int *busw)
{
	u8 e = id[3];
	int len = nand_id_length(id);
	chip->cell_bits = static_cast<u8>(((id[2] >> 2) & 3) + 1);
	unsigned int oob_code = ((e >> 4) & 4) | ((e >> 2) & 3);
	unsigned int block_code = ((e >> 5) & 4) | ((e >> 4) & 3);

	if (len == 6 && id[0] == MANUF_SAMSUNG && chip->cell_bits > 1 && id[5]) {
		static const u16 oob[] = {1024, 128, 218, 400, 436, 512, 640, 1024};
		mtd->writesize = 2048u << (e & 3);
		mtd->oobsize = oob[oob_code];
		mtd->erasesize = (128u << 10) << block_code;
		*busw = 0;
	} else if (len == 6 && id[0] == MANUF_HYNIX && chip->cell_bits > 1) {
		static const u16 oob[] = {128, 224, 448, 64, 32, 16, 640, 640};
		mtd->writesize = 2048u << (e & 3);
		mtd->oobsize = oob[oob_code];
		if (block_code < 3)
			mtd->erasesize = (128u << 10) << block_code;
		else if (block_code == 3)
			mtd->erasesize = 768u << 10;
		else
			mtd->erasesize = (64u << 10) << block_code;
		*busw = 0;
	} else {
		mtd->writesize = 1024u << (e & 3);
		mtd->oobsize = (8u << ((e >> 2) & 1)) * (mtd->writesize / 512);
		mtd->erasesize = (64u << 10) << ((e >> 4) & 3);
		*busw = ((e >> 6) & 1) ? NAND_OPT_BUS16 : 0;
		// Toshiba 24 nm SLC without on-chip ECC: 32 OOB bytes per 512.
		if (len >= 6 && id[0] == MANUF_TOSHIBA && chip->cell_bits == 1 && (id[5] & 7) == 6 && !(id[4] & 0x80))
			mtd->oobsize = 32 * (mtd->writesize / 512);
	}
}

void nand_decode_legacy(mtd_device *mtd, nand_chip_info *chip, const nand_flash_id_entry *row, const u8 *id,
			int *busw)
{
	mtd->erasesize = row->erase_size;
	mtd->writesize = row->page_size;
	mtd->oobsize = mtd->writesize / 32;
	*busw = static_cast<int>(row->options & NAND_OPT_BUS16);
	chip->cell_bits = 1;
	if (id[0] == MANUF_AMD && id[4] && !id[5] && !id[6] && !id[7] && mtd->writesize == 512)
		mtd->erasesize = (128u << 10) << ((id[3] & 3) * 2);
}

// A full-ID row: the first id_length bytes compared as text (a zero byte
// both hold ends the comparison as a match).
bool nand_full_id_match(const nand_flash_id_entry *row, const u8 *id)
{
	for (int i = 0; i < row->id_length; i++) {
		if (row->id[i] != id[i])
			return false;
		if (!id[i])
			return true;
	}
	return true;
}

const char *nand_manufacturer_name(int id)
{
	const nand_manufacturer_entry *m = nand_manuf_ids;
	while (m->id && m->id != id)
		m++;
	return m->name;
}

// Identifies chip 0; the geometry lands in the device and chip records.
int nand_identify(mtd_device *mtd, nand_chip_info *chip, const nand_flash_id_entry *table, int *manuf_out,
		  int *dev_out, const char **row_name)
{
	// The width the board set up, before any row's options join in.
	int configured = static_cast<int>(chip->chip_options & NAND_OPT_BUS16);
	chip->op_select_chip(mtd, 0);
	chip->op_command(mtd, NAND_CMD_RESET, -1, -1);
	chip->op_command(mtd, NAND_CMD_READID, 0x00, -1);
	int manuf = chip->op_read_byte(mtd);
	int dev = chip->op_read_byte(mtd);

	u8 id[8];
	chip->op_command(mtd, NAND_CMD_READID, 0x00, -1);
	for (u8 &b : id)
		b = chip->op_read_byte(mtd);
	if (id[0] != manuf || id[1] != dev) {
		pr_info("nand: second ID read did not match %02x,%02x against %02x,%02x\n", manuf, dev, id[0], id[1]);
		return -ENODEV;
	}
	*manuf_out = manuf;
	*dev_out = dev;

	const nand_flash_id_entry *row = table ? table : nand_flash_ids;
	int busw = 0;
	bool done = false;
	for (; row->name; row++) {
		if (row->id_length) {
			if (!nand_full_id_match(row, id))
				continue;
			mtd->writesize = row->page_size;
			mtd->erasesize = row->erase_size;
			mtd->oobsize = row->oob_size;
			chip->cell_bits = static_cast<u8>(((id[2] >> 2) & 3) + 1);
			chip->chip_size = static_cast<u64>(row->chip_size_mib) << 20;
			chip->chip_options |= row->options;
			chip->required_ecc_strength = row->ecc_strength;
			chip->required_ecc_step = row->ecc_step;
			chip->default_timing_mode = row->timing_mode;
			busw = static_cast<int>(row->options & NAND_OPT_BUS16);
			if (!mtd->name)
				mtd->name = row->name;
			done = true;
			break;
		}
		if (row->id[1] == dev)
			break;
	}
	if (!row->name)
		row = nullptr;

	if (!done) {
		chip->onfi_revision = 0;
		if (!row || !row->page_size) {
			if (nand_detect_onfi(mtd, chip, &busw) || nand_detect_jedec(mtd, chip, &busw))
				done = true;
		}
	}
	if (!done) {
		if (!row)
			return -ENODEV;
		if (!mtd->name)
			mtd->name = row->name;
		chip->chip_size = static_cast<u64>(row->chip_size_mib) << 20;
		if (!row->page_size) {
			if (chip->op_init_size)
				busw = chip->op_init_size(mtd, chip, id);
			else
				nand_decode_extended_id(mtd, chip, id, &busw);
		} else {
			nand_decode_legacy(mtd, chip, row, id, &busw);
		}
		chip->chip_options |= row->options;
		if (manuf != MANUF_SAMSUNG && !row->page_size)
			chip->chip_options &= ~NAND_OPT_CACHE_PROGRAM;
	}

	const char *manuf_name = nand_manufacturer_name(manuf);
	*row_name = chip->onfi_revision || chip->jedec_revision ? reinterpret_cast<const char *>(chip->parameter_page + 44)
							       : (row ? row->name : mtd->name);

	if (chip->chip_options & NAND_OPT_AUTO_BUS_WIDTH) {
		chip->chip_options |= static_cast<u32>(busw);
		nand_install_default_hooks(chip, busw != 0);
	} else if (busw != configured) {
		pr_info("nand: device found, Manufacturer ID: 0x%02x, Chip ID: 0x%02x\n", manuf, dev);
		pr_info("nand: %s %s\n", manuf_name, *row_name);
		pr_warn("nand: bus width %d instead %d bit\n", configured ? 16 : 8, busw ? 16 : 8);
		return -EINVAL;
	}

	// Where the factory marks bad blocks.
	chip->marker_offset = (mtd->writesize > 512 || (chip->chip_options & NAND_OPT_BUS16)) ? 0 : 5;
	bool maker_marks_last = manuf == MANUF_SAMSUNG || manuf == MANUF_HYNIX;
	if (chip->cell_bits > 1 && maker_marks_last)
		chip->table_options |= BBT_OPT_SCAN_LAST_PAGE;
	else if ((chip->cell_bits == 1 && (maker_marks_last || manuf == MANUF_TOSHIBA || manuf == MANUF_AMD ||
					   manuf == MANUF_MACRONIX)) ||
		 (mtd->writesize == 2048 && manuf == MANUF_MICRON))
		chip->table_options |= BBT_OPT_SCAN_SECOND_PAGE;

	chip->log2_page_size = lowest_bit(mtd->writesize);
	chip->page_mask = static_cast<int>((chip->chip_size >> chip->log2_page_size) - 1);
	chip->log2_erase_size = chip->log2_table_block_size = lowest_bit(mtd->erasesize);
	chip->log2_chip_size = lowest_bit(chip->chip_size);
	chip->marker_bits = 8;
	chip->op_erase = nand_erase_one_block;
	if (mtd->writesize > 512 && chip->op_command == nand_command_small_page)
		chip->op_command = nand_command_large_page;

	pr_info("nand: device found, Manufacturer ID: 0x%02x, Chip ID: 0x%02x\n", manuf, dev);
	pr_info("nand: %s %s\n", manuf_name, *row_name);
	pr_info("nand: %d MiB, %s, erase size: %d KiB, page size: %d, OOB size: %d\n",
		static_cast<int>(chip->chip_size >> 20), chip->cell_bits == 1 ? "SLC" : "MLC",
		static_cast<int>(mtd->erasesize >> 10), static_cast<int>(mtd->writesize), static_cast<int>(mtd->oobsize));
	return 0;
}

}  // namespace

int nand_scan_ident(mtd_device *mtd, int max_chips, const nand_flash_id_entry *table)
{
	nand_chip_info *chip = mtd_to_nand(mtd);
	nand_install_default_hooks(chip, chip->chip_options & NAND_OPT_BUS16);

	int manuf = 0, dev = 0;
	const char *name = nullptr;
	int err = nand_identify(mtd, chip, table, &manuf, &dev, &name);
	if (err) {
		if (!(chip->chip_options & NAND_OPT_SILENT_NO_DEVICE))
			pr_warn("nand: No NAND device found\n");
		chip->op_select_chip(mtd, -1);
		return err;
	}
	chip->op_select_chip(mtd, -1);

	// Further chips answer with the same two ID bytes.
	int count = 1;
	for (; count < max_chips; count++) {
		chip->op_select_chip(mtd, count);
		chip->op_command(mtd, NAND_CMD_RESET, -1, -1);
		chip->op_command(mtd, NAND_CMD_READID, 0x00, -1);
		int m = chip->op_read_byte(mtd);
		int d = chip->op_read_byte(mtd);
		chip->op_select_chip(mtd, -1);
		if (m != manuf || d != dev)
			break;
	}
	if (count > 1)
		pr_info("nand: %d chips detected\n", count);
	chip->chip_count = count;
	mtd->size = static_cast<u64>(count) * chip->chip_size;
	return 0;
}

}  // namespace quarn
