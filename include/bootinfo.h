// What the architecture set-up learns at boot and hands on: the physical
// memory map and the command line assembled from the loader's arguments.
// (The initial RAM disk's bounds and mips_arch_setup are in setup.h.)
#pragma once

#include "setup.h"
#include "types.h"

namespace quarn {

// Region types of the memory map.
constexpr u32 BOOT_MEM_RAM = 1;
constexpr u32 BOOT_MEM_ROM_DATA = 2;
constexpr u32 BOOT_MEM_RESERVED = 3;
constexpr u32 BOOT_MEM_INIT_RAM = 4;  // usable once the boot-only region is released

constexpr int BOOT_MEM_MAP_MAX = 32;

// Physical addresses and sizes, 32 bits each.
struct boot_mem_map_entry {
	u32 addr;
	u32 size;
	u32 type;
};

struct boot_mem_map_table {
	int nr_map;
	boot_mem_map_entry map[BOOT_MEM_MAP_MAX];
};

extern boot_mem_map_table boot_mem_map;

// Adds a region, or widens the region of the same type that it touches or
// overlaps. Boot only.
void boot_mem_add_region(u32 start, u32 size, u32 type);
// Adds [start, end) unless start lies inside a region already in the map;
// an empty range is ignored.
void boot_mem_add_part(u32 start, u32 end, u32 type);
void boot_mem_print_map();

// The architecture's command line: the boot loader's arguments (without
// the "HZ=" words) and the image's embedded command-line text, as the
// board assembles them.
extern char arcs_command_text[COMMAND_LINE_SIZE];

}  // namespace quarn
