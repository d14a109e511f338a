// Mapped NOR flash: a window of flash in the processor's address space
// (flash_map), the registry of the map chip drivers that find chips in a
// window and make MTD devices of them (do_map_probe), and the window's
// bus-width accesses. Command-set drivers, which are loadable modules,
// build on this.
#pragma once

#include "list.h"
#include "mtd.h"
#include "types.h"

namespace quarn {

struct module;
struct flash_map;

// flash_map::byte_order.
constexpr int MAP_NATIVE_ENDIAN = 0;
constexpr int MAP_HOST_ENDIAN = 1;
constexpr int MAP_LITTLE_ENDIAN = 2;
constexpr int MAP_BIG_ENDIAN = 3;

struct flash_map {
	const char *name;
	unsigned long size;
	u32 phys_start;
	volatile void *virt_start;
	void *cached_start;  // no code of this system reads it
	int byte_order;
	int bus_width;	// bytes: 1, 2 or 4
	void (*op_inval_cache)(flash_map *map, unsigned long from, long len);
	void (*op_set_vpp)(flash_map *map, int on);
	unsigned long lpddr_window_base;
	void *owner_data_1;  // physmap: the platform device
	void *owner_data_2;
	void *firmware_node;
	void *chip_driver_private;  // the chip set, once probed
	struct mtd_chip_driver_entry *chip_driver;
};

// One bus word of the window at ofs, read or written with the bus width;
// every write is followed by a memory barrier.
u32 map_read(flash_map *map, unsigned long ofs);
void map_write(flash_map *map, u32 value, unsigned long ofs);

// A map chip driver, found by its probe name.
struct mtd_chip_driver_entry {
	mtd_device *(*op_probe)(flash_map *map);
	void (*op_destroy)(mtd_device *mtd);
	module *module;
	const char *name;
	list_link list;
};

void register_mtd_chip_driver(mtd_chip_driver_entry *drv);
void unregister_mtd_chip_driver(mtd_chip_driver_entry *drv);
// The device the named driver finds in the map (its module loaded when
// missing), or none.
mtd_device *do_map_probe(const char *name, flash_map *map);
// Tears down a device a map chip driver made, after it was unregistered.
void map_destroy(mtd_device *mtd);

}  // namespace quarn
