// What the module loader's files share: the load record of one object and
// the checks and layout that need nothing but the object.
#pragma once

#include "elf.h"
#include "module.h"

namespace quarn {

// One load, on the loading task's stack. The image is a private copy of
// the object; its section headers are changed in place (addresses, the
// layout's offsets).
struct module_load_info {
	elf32_header *hdr;
	unsigned long len;
	elf32_section_header *sechdrs;
	const char *secstrings;
	const char *strtab;
	unsigned int symindex, strindex, modindex, infoindex, versindex, pcpuindex;
	unsigned int verbose_index, verbose_count;
};

// A section's place in the layout (kept in sh_entsize): the offset in the
// core area, or in the init area with this bit; unplaced: ~0.
constexpr u32 MODULE_INIT_OFFSET = 0x80000000u;
constexpr u32 MODULE_UNPLACED = ~0u;

struct module_layout_sizes {
	u32 core_text, core_ro, core_total;
	u32 init_text, init_ro, init_total;
};

// loader flags of finit_module
constexpr int MODULE_INIT_IGNORE_MODVERSIONS = 1;
constexpr int MODULE_INIT_IGNORE_VERMAGIC = 2;

constexpr u16 SHN_ABS = 0xFFF1;
constexpr u16 SHN_COMMON = 0xFFF2;
constexpr u32 SHT_NOBITS = 8;
constexpr u32 SHF_WRITE = 0x1;
constexpr u32 SHF_EXECINSTR = 0x4;

// Checks the header and every index and offset the loader takes from the
// object, points the section addresses into the image and finds the
// sections named in the record: 0 or -ENOEXEC.
int module_check_object(module_load_info *info, int flags);
// The section of that name among the allocated ones, or 0.
unsigned int module_find_section(const module_load_info *info, const char *name);
// Lays the allocated sections out in the core and init areas: 0, or
// -ENOEXEC for an alignment that is no power of two up to a page or an
// area past 64 MiB.
constexpr u32 MODULE_MAX_ALIGN = 4096;
constexpr u32 MODULE_MAX_AREA = 64u << 20;
int module_layout_sections(module_load_info *info, module_layout_sizes *sizes);

}  // namespace quarn
