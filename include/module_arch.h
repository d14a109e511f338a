// The processor's part of loading a module: memory in the cached direct
// segment (or the mapped area), far-jump trampolines, REL relocations and
// the bus-error fixup tables. Called by the module loader, serialised by
// the module mutex.
#pragma once

#include "elf.h"
#include "extable.h"
#include "list.h"
#include "types.h"

namespace quarn {

struct module;

// An upper-half relocation waiting for its lower half.
struct mips_hi16_pending {
	mips_hi16_pending *next;
	u32 *addr;
	u32 value;
};

struct mips_module_arch {
	list_link dbe_list;
	const exception_table_entry *dbe_start;
	const exception_table_entry *dbe_end;
	mips_hi16_pending *r_mips_hi16_list;
	// Trampolines for jumps in the direct segment and in the mapped area:
	// the table, its size and how much of it is used, in bytes.
	u32 *phys_plt_tbl;
	unsigned int phys_plt_size;
	unsigned int phys_plt_offset;
	u32 *virt_plt_tbl;
	unsigned int virt_plt_size;
	unsigned int virt_plt_offset;
};

// Relocation types with a handler.
constexpr u32 R_MIPS_NONE = 0;
constexpr u32 R_MIPS_32 = 2;
constexpr u32 R_MIPS_26 = 4;
constexpr u32 R_MIPS_HI16 = 5;
constexpr u32 R_MIPS_LO16 = 6;

// Bytes of one trampoline: lui t9, addiu t9, jr t9, nop.
constexpr unsigned int MIPS_TRAMPOLINE_BYTES = 16;

void *mips_module_memory_alloc(unsigned long size);
void mips_module_memory_free(void *addr);
int mips_module_prepare_trampolines(const elf32_header *hdr, const elf32_section_header *sechdrs,
				    const char *secstrings, module *mod);
int mips_module_apply_rel_section(const elf32_section_header *sechdrs, const char *strtab,
				  unsigned int symindex, unsigned int relsec, module *mod);
int mips_module_finalize_dbe(const elf32_header *hdr, const elf32_section_header *sechdrs,
			     const char *secstrings, module *mod);
void mips_module_free_trampolines(module *mod);
void mips_module_unlink_dbe_table(module *mod);
// The bus-error fixup entry of a faulting instruction in a module, or null.
const exception_table_entry *mips_search_module_dbe_tables(unsigned long addr);

}  // namespace quarn
