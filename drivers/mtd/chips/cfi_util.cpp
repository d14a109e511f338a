// CFI commands on the bus and the helpers command-set drivers are given:
// query mode on and off, the extended query table, fixup tables and the
// walk over a range block by block through variable erase regions.
#include "cfi.h"

#include "errno.h"
#include "printk.h"
#include "slab.h"

namespace quarn {

u32 cfi_build_cmd(u8 cmd, const flash_map *map, const cfi_chip_set *cfi)
{
	u32 lane = cmd;
	if (map->byte_order == MAP_BIG_ENDIAN && cfi->device_width > 1)
		lane <<= 8 * (cfi->device_width - 1);
	// The probe also tries geometries wider than the bus word (two x32
	// chips side by side): the lanes past its 32 bits are not on the bus,
	// and a shift by the word's width or more is no shift at all.
	u32 word = 0;
	for (int i = 0; i < cfi->interleave_count; i++) {
		int shift = 8 * cfi->device_width * i;
		if (shift >= 32)
			break;
		word |= lane << shift;
	}
	return word;
}

u32 cfi_build_cmd_addr(u32 ofs, const flash_map *map, const cfi_chip_set *cfi)
{
	int step = cfi->device_width * cfi->interleave_count;
	u32 addr = ofs * static_cast<u32>(step);
	// Wide devices in a narrow mode take their 0xAA commands one lane up.
	if (step > map->bus_width && (ofs & 0xFF) == 0xAA)
		addr |= static_cast<u32>(cfi->device_width / 2 * cfi->interleave_count);
	return addr;
}

void cfi_send_gen_cmd(u8 cmd, u32 cmd_addr, u32 base, flash_map *map, const cfi_chip_set *cfi)
{
	map_write(map, cfi_build_cmd(cmd, map, cfi), base + cfi_build_cmd_addr(cmd_addr, map, cfi));
}

u8 cfi_read_query(flash_map *map, u32 base, u32 addr, const cfi_chip_set *cfi)
{
	u32 word = map_read(map, base + addr * static_cast<u32>(cfi->interleave_count * cfi->device_width));
	if (map->byte_order == MAP_BIG_ENDIAN && map->bus_width > 1)
		return static_cast<u8>(word >> (8 * (map->bus_width - 1)));
	return static_cast<u8>(word);
}

u16 cfi_read_query16(flash_map *map, u32 base, u32 addr, const cfi_chip_set *cfi)
{
	u32 word = map_read(map, base + addr * static_cast<u32>(cfi->interleave_count * cfi->device_width));
	if (map->byte_order == MAP_BIG_ENDIAN && map->bus_width > 1)
		return static_cast<u16>(word >> (8 * (map->bus_width - 2)));
	return static_cast<u16>(word);
}

int cfi_qry_present(flash_map *map, u32 base, cfi_chip_set *cfi)
{
	static const u8 letters[3] = {'Q', 'R', 'Y'};
	for (u32 i = 0; i < 3; i++) {
		u32 at = base + cfi_build_cmd_addr(0x10 + i, map, cfi);
		if (map_read(map, at) != cfi_build_cmd(letters[i], map, cfi))
			return 0;
	}
	return 1;
}

int cfi_qry_mode_on(u32 base, flash_map *map, cfi_chip_set *cfi)
{
	struct step {
		u8 cmd;
		u16 addr;
	};
	// The query entry of the common chips, tried in turn.
	static const step sequences[][4] = {
		{{0xF0, 0}, {0x98, 0x55}},
		{{0xF0, 0}, {0xFF, 0}, {0x98, 0x55}},
		{{0xF0, 0}, {0x98, 0x555}},
		{{0xF0, 0}, {0xAA, 0x5555}, {0x55, 0x2AAA}, {0x98, 0x5555}},
		{{0xF0, 0}, {0xAA, 0x555}, {0x55, 0x2AA}, {0x98, 0x555}},
	};
	for (const auto &seq : sequences) {
		for (const step &s : seq) {
			if (!s.cmd)
				break;
			cfi_send_gen_cmd(s.cmd, s.addr, base, map, cfi);
		}
		if (cfi_qry_present(map, base, cfi))
			return 1;
	}
	return 0;
}

void cfi_qry_mode_off(u32 base, flash_map *map, cfi_chip_set *cfi)
{
	cfi_send_gen_cmd(0xF0, 0, base, map, cfi);
	cfi_send_gen_cmd(0xFF, 0, base, map, cfi);
	// Some ST chips need a second reset to leave query mode.
	if (cfi->manufacturer_id == 0x0020 && (cfi->chip_id == 0x227E || cfi->chip_id == 0x007E))
		cfi_send_gen_cmd(0xF0, 0, base, map, cfi);
}

void *cfi_read_pri(flash_map *map, u16 address, u16 size, const char *name)
{
	if (!address)
		return nullptr;
	auto *cfi = static_cast<cfi_chip_set *>(map->chip_driver_private);
	printk(KERN_INFO "%s Extended Query Table at 0x%4.4X\n", name, address);
	auto *table = static_cast<u8 *>(kmalloc(size, GFP_KERNEL));
	if (!table)
		return nullptr;
	cfi_qry_mode_on(0, map, cfi);
	for (u16 i = 0; i < size; i++)
		table[i] = cfi_read_query(map, 0, address + i, cfi);
	cfi_qry_mode_off(0, map, cfi);
	return table;
}

void cfi_fixup(mtd_device *mtd, const cfi_fixup_entry *fixups)
{
	auto *map = static_cast<flash_map *>(mtd->driver_private);
	auto *cfi = static_cast<cfi_chip_set *>(map->chip_driver_private);
	for (const cfi_fixup_entry *f = fixups; f->fixup; f++) {
		if ((f->manufacturer == CFI_ID_ANY || f->manufacturer == cfi->manufacturer_id) &&
		    (f->chip == CFI_ID_ANY || f->chip == cfi->chip_id))
			f->fixup(mtd);
	}
}

namespace {

// The index of the region holding ofs: the last whose offset is at or
// below it.
int varsize_region(const mtd_device *mtd, u64 ofs)
{
	int i = 0;
	while (i < mtd->numeraseregions && ofs >= mtd->erase_regions[i].offset)
		i++;
	return i - 1;
}

}  // namespace

int cfi_varsize_frob(mtd_device *mtd, cfi_varsize_fn frob, s64 offset, size_t length, void *thunk)
{
	auto *map = static_cast<flash_map *>(mtd->driver_private);
	auto *cfi = static_cast<cfi_chip_set *>(map->chip_driver_private);
	const mtd_erase_region *regions = mtd->erase_regions;
	u64 ofs = static_cast<u64>(offset);

	int i = varsize_region(mtd, ofs);
	if (i < 0 || ofs & (regions[i].erasesize - 1))
		return -EINVAL;
	int first = i;
	int last = varsize_region(mtd, ofs + length);
	if (last < 0 || (ofs + length) & (regions[last].erasesize - 1))
		return -EINVAL;

	int chipnum = static_cast<int>(ofs >> cfi->log2_chip_span);
	unsigned long adr = static_cast<unsigned long>(ofs - (static_cast<u64>(chipnum) << cfi->log2_chip_span));
	i = first;
	while (length) {
		int size = static_cast<int>(regions[i].erasesize);
		int ret = frob(map, &cfi->chips[chipnum], adr, size, thunk);
		if (ret)
			return ret;
		adr += static_cast<unsigned long>(size);
		ofs += static_cast<u64>(size);
		length -= static_cast<size_t>(size);
		if (ofs == regions[i].offset + static_cast<u64>(regions[i].erasesize) * regions[i].numblocks)
			i++;
		if (adr >> cfi->log2_chip_span) {
			adr = 0;
			chipnum++;
			if (chipnum >= cfi->chip_count)
				break;
		}
	}
	return 0;
}

}  // namespace quarn
