// Finding CFI chips in a map: the generic probe tries every supported
// interleave and device width until a chip answers the query, then looks
// at every further chip position (skipping aliases of chips found
// already), and hands the chip set to the command-set driver the query
// names ("cfi_cmdset_%4.4X", a loadable module). This system carries no
// command-set driver: without a module a chip that is found makes no
// device.
#include "cfi.h"

#include "bitmap.h"
#include "init.h"
#include "kmod.h"
#include "module.h"
#include "printk.h"
#include "slab.h"
#include "string.h"
#include "vsprintf.h"

namespace quarn {

namespace {

using cmdset_fn = mtd_device *(*)(flash_map *map, int primary);

mtd_device *cfi_find_command_set(flash_map *map, int primary)
{
	auto *cfi = static_cast<cfi_chip_set *>(map->chip_driver_private);
	u16 type = primary ? cfi->query->primary_command_set : cfi->query->alternate_command_set;
	if (type == P_ID_NONE || type == P_ID_RESERVED)
		return nullptr;
	cfi->command_set = type;

	char name[sizeof("cfi_cmdset_") + 4];
	snprintf(name, sizeof(name), "cfi_cmdset_%4.4X", type);
	void *symbol = __symbol_get(name);
	if (!symbol) {
		request_module("%s", name);
		symbol = __symbol_get(name);
	}
	if (!symbol) {
		printk(KERN_NOTICE "Support for command set %04X not present\n", type);
		return nullptr;
	}
	mtd_device *mtd = reinterpret_cast<cmdset_fn>(symbol)(map, primary);
	__symbol_put(name);
	return mtd;
}

// The first interleave and device width at which a chip answers at 0.
bool cfi_find_geometry(flash_map *map, const chip_probe_ops *ops, cfi_chip_set *cfi)
{
	int floor = map->bus_width / 4 > 1 ? map->bus_width / 4 : 1;
	for (int n = map->bus_width; n >= floor; n /= 2) {
		if (n != 1 && n != 2)
			continue;
		for (int t = map->bus_width / n; t <= 4; t *= 2) {
			cfi->interleave_count = n;
			cfi->device_width = t;
			if (ops->op_probe_chip(map, 0, nullptr, cfi))
				return true;
		}
	}
	return false;
}

cfi_chip_set *cfi_probe_positions(flash_map *map, const chip_probe_ops *ops, cfi_chip_set *probe)
{
	probe->log2_chip_span = probe->query->device_size + (probe->interleave_count == 2 ? 1 : 0);
	unsigned long positions = map->size >> probe->log2_chip_span;
	if (!positions) {
		printk(KERN_WARNING "NOR chip too large to fit in mapping. Attempting to cope...\n");
		positions = 1;
	}
	size_t longs = BITS_TO_LONGS(positions);
	auto *chip_map = static_cast<unsigned long *>(kcalloc(longs, sizeof(unsigned long), GFP_KERNEL));
	if (!chip_map)
		return nullptr;
	set_bit(0, chip_map);
	probe->chip_count = 1;
	for (unsigned long i = 1; i < positions; i++)
		ops->op_probe_chip(map, static_cast<u32>(i << probe->log2_chip_span), chip_map, probe);

	size_t bytes = sizeof(cfi_chip_set) + sizeof(flash_chip_slot) * static_cast<size_t>(probe->chip_count);
	auto *cfi = static_cast<cfi_chip_set *>(kzalloc(bytes, GFP_KERNEL));
	if (cfi) {
		memcpy(cfi, probe, sizeof(*probe));
		int slot = 0;
		for (unsigned long i = 0; i < positions; i++) {
			if (!test_bit(i, chip_map))
				continue;
			flash_chip_slot *chip = &cfi->chips[slot++];
			chip->start = i << probe->log2_chip_span;
			chip->state = FL_READY;
			init_waitqueue_head(&chip->wq);
			mutex_init(&chip->chip_mutex);
		}
	}
	kfree(chip_map);
	return cfi;
}

}  // namespace

mtd_device *mtd_do_chip_probe(flash_map *map, const chip_probe_ops *ops)
{
	cfi_chip_set probe;
	memset(&probe, 0, sizeof(probe));
	if (!cfi_find_geometry(map, ops, &probe))
		return nullptr;

	cfi_chip_set *cfi = cfi_probe_positions(map, ops, &probe);
	if (!cfi) {
		kfree(probe.query);
		return nullptr;
	}
	map->chip_driver_private = cfi;

	mtd_device *mtd = cfi_find_command_set(map, 1);
	if (!mtd)
		mtd = cfi_find_command_set(map, 0);
	if (mtd) {
		if (mtd->size > map->size) {
			printk(KERN_WARNING "Reducing visibility of %ldKiB chip to %ldKiB\n",
			       static_cast<long>(mtd->size >> 10), static_cast<long>(map->size >> 10));
			mtd->size = map->size;
		}
		return mtd;
	}
	printk(KERN_WARNING "gen_probe: No supported Vendor Command Set found\n");
	kfree(cfi->query);
	kfree(cfi);
	map->chip_driver_private = nullptr;
	return nullptr;
}

namespace {

// A chip answers the query at base. The first one fills the set from its
// query table and its ids; later ones only count, unless they are a chip
// found already seen again through a partly decoded address bus.
int cfi_probe_one_chip(flash_map *map, u32 base, unsigned long *chip_map, cfi_chip_set *cfi)
{
	if (base >= map->size) {
		printk(KERN_NOTICE "Probe at base[0x00](0x%08lx) past the end of the map(0x%08lx)\n",
		       static_cast<unsigned long>(base), map->size - 1);
		return 0;
	}
	if (base + 0xFF >= map->size) {
		printk(KERN_NOTICE "Probe at base[0x55](0x%08lx) past the end of the map(0x%08lx)\n",
		       static_cast<unsigned long>(base + 0x55), map->size - 1);
		return 0;
	}
	if (!cfi_qry_mode_on(base, map, cfi))
		return 0;

	if (!cfi->chip_count) {
		u8 regions = cfi_read_query(map, base, 0x2C, cfi);
		if (!regions)
			return 0;
		size_t bytes = sizeof(cfi_query_info) + 4u * regions;
		auto *query = static_cast<u8 *>(kmalloc(bytes, GFP_KERNEL));
		if (!query)
			return 0;
		cfi->query = reinterpret_cast<cfi_query_info *>(query);
		cfi->query_mode = 1;
		cfi->sector_erase_command = cfi_build_cmd(0x30, map, cfi);
		for (size_t i = 0; i < bytes; i++)
			query[i] = cfi_read_query(map, base, 0x10 + static_cast<u32>(i), cfi);

		if (cfi->query->primary_command_set == P_ID_SST_PAGE) {
			cfi->unlock_address_1 = 0x5555;
			cfi->unlock_address_2 = 0x2AAA;
		} else {
			cfi->unlock_address_1 = 0x555;
			cfi->unlock_address_2 = 0x2AA;
		}
		u32 u1 = static_cast<u32>(cfi->unlock_address_1), u2 = static_cast<u32>(cfi->unlock_address_2);
		cfi_send_gen_cmd(0xF0, 0, base, map, cfi);
		cfi_send_gen_cmd(0xAA, u1, base, map, cfi);
		cfi_send_gen_cmd(0x55, u2, base, map, cfi);
		cfi_send_gen_cmd(0x90, u1, base, map, cfi);
		cfi->manufacturer_id = cfi_read_query16(map, base, 0, cfi);
		cfi->chip_id = cfi_read_query16(map, base, 1, cfi);
		if (cfi->manufacturer_id == 0x0001 && (cfi->chip_id & 0xFF) == 0x7E)
			cfi->chip_id = cfi_read_query(map, base, 0x0E, cfi) << 8 | cfi_read_query(map, base, 0x0F, cfi);
		cfi_qry_mode_off(0, map, cfi);
		printk(KERN_INFO "%s: Found %d x%d devices at 0x%x in %d-bit bank. Manufacturer ID %#08x Chip ID %#08x\n",
		       map->name, cfi->interleave_count, cfi->device_width * 8, 0, map->bus_width * 8,
		       cfi->manufacturer_id, cfi->chip_id);
		return 1;
	}

	for (u32 i = 0; i < (base >> cfi->log2_chip_span); i++) {
		if (!test_bit(i, chip_map))
			continue;
		u32 start = i << cfi->log2_chip_span;
		if (!cfi_qry_present(map, start, cfi))
			continue;
		// The earlier chip answers the query too: an alias when leaving
		// query mode there ends it here, or ending it here does nothing.
		cfi_qry_mode_off(start, map, cfi);
		if (!cfi_qry_present(map, start, cfi)) {
			printk(KERN_DEBUG "%s: Found an alias at 0x%x for the chip at 0x%lx\n", map->name, base,
			       static_cast<unsigned long>(start));
			return 0;
		}
		cfi_qry_mode_off(base, map, cfi);
		if (cfi_qry_present(map, base, cfi)) {
			printk(KERN_DEBUG "%s: Found an alias at 0x%x for the chip at 0x%lx\n", map->name, base,
			       static_cast<unsigned long>(start));
			return 0;
		}
	}
	set_bit(base >> cfi->log2_chip_span, chip_map);
	cfi->chip_count++;
	cfi_qry_mode_off(base, map, cfi);
	printk(KERN_INFO "%s: Found %d x%d devices at 0x%x in %d-bit bank\n", map->name, cfi->interleave_count,
	       cfi->device_width * 8, base, map->bus_width * 8);
	return 1;
}

const chip_probe_ops cfi_chip_probe = {.name = "CFI", .op_probe_chip = cfi_probe_one_chip};

mtd_device *cfi_map_probe(flash_map *map) { return mtd_do_chip_probe(map, &cfi_chip_probe); }

mtd_chip_driver_entry cfi_chip_driver = {
	.op_probe = cfi_map_probe,
	.op_destroy = nullptr,
	.module = nullptr,
	.name = "cfi_probe",
	.list = {},
};

}  // namespace

int cfi_probe_register()
{
	register_mtd_chip_driver(&cfi_chip_driver);
	return 0;
}
device_initcall(cfi_probe_register);

}  // namespace quarn
