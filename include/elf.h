// The 32-bit ELF records the kernel reads: headers, sections, symbols and
// relocation entries of little-endian MIPS objects.
#pragma once

#include "types.h"

namespace quarn {

struct elf32_header {
	u8 e_ident[16];
	u16 e_type;
	u16 e_machine;
	u32 e_version;
	u32 e_entry;
	u32 e_phoff;
	u32 e_shoff;
	u32 e_flags;
	u16 e_ehsize;
	u16 e_phentsize;
	u16 e_phnum;
	u16 e_shentsize;
	u16 e_shnum;
	u16 e_shstrndx;
};

// Executables: the identification, the header fields the loader checks
// and the program headers.
constexpr u8 ELFCLASS32 = 1;
constexpr u16 ET_EXEC = 2;
constexpr u16 ET_DYN = 3;
constexpr u16 EM_MIPS = 8;
constexpr u32 EF_MIPS_ABI2 = 0x20;
constexpr u32 EF_MIPS_FP64 = 0x200;
constexpr u32 EF_MIPS_ABI_UNUSED = 0xe000;  // of the ABI field 0xf000: 0 or 0x1000 (o32)

struct elf32_program_header {
	u32 p_type, p_offset, p_vaddr, p_paddr, p_filesz, p_memsz, p_flags, p_align;
};
static_assert(sizeof(elf32_program_header) == 32);
constexpr u32 PT_LOAD = 1;
constexpr u32 PT_INTERP = 3;
constexpr u32 PT_GNU_STACK = 0x6474e551;
constexpr u32 PT_LOPROC = 0x70000000;
constexpr u32 PT_HIPROC = 0x7fffffff;
constexpr u32 PF_X = 1;
constexpr u32 PF_W = 2;
constexpr u32 PF_R = 4;

// Auxiliary-vector types.
constexpr u32 AT_NULL = 0;
constexpr u32 AT_PHDR = 3;
constexpr u32 AT_PHENT = 4;
constexpr u32 AT_PHNUM = 5;
constexpr u32 AT_PAGESZ = 6;
constexpr u32 AT_BASE = 7;
constexpr u32 AT_FLAGS = 8;
constexpr u32 AT_ENTRY = 9;
constexpr u32 AT_UID = 11;
constexpr u32 AT_EUID = 12;
constexpr u32 AT_GID = 13;
constexpr u32 AT_EGID = 14;
constexpr u32 AT_PLATFORM = 15;
constexpr u32 AT_HWCAP = 16;
constexpr u32 AT_CLKTCK = 17;
constexpr u32 AT_SECURE = 23;
constexpr u32 AT_RANDOM = 25;
constexpr u32 AT_EXECFN = 31;

struct elf32_section_header {
	u32 sh_name;
	u32 sh_type;
	u32 sh_flags;
	u32 sh_addr;
	u32 sh_offset;
	u32 sh_size;
	u32 sh_link;
	u32 sh_info;
	u32 sh_addralign;
	u32 sh_entsize;
};

struct elf32_symbol {
	u32 st_name;
	u32 st_value;
	u32 st_size;
	u8 st_info;
	u8 st_other;
	u16 st_shndx;
};

struct elf32_rel {
	u32 r_offset;
	u32 r_info;
};

struct elf32_rela {
	u32 r_offset;
	u32 r_info;
	s32 r_addend;
};

static_assert(sizeof(elf32_header) == 52 && sizeof(elf32_section_header) == 40);
static_assert(sizeof(elf32_symbol) == 16 && sizeof(elf32_rel) == 8 && sizeof(elf32_rela) == 12);

// Section types and flags.
constexpr u32 SHT_SYMTAB = 2;
constexpr u32 SHT_RELA = 4;
constexpr u32 SHT_REL = 9;
constexpr u32 SHF_ALLOC = 0x2;

constexpr u16 SHN_UNDEF = 0;
constexpr u8 STB_WEAK = 2;

inline u32 elf32_r_sym(u32 info) { return info >> 8; }
inline u32 elf32_r_type(u32 info) { return info & 0xFF; }
inline u8 elf32_st_bind(u8 info) { return info >> 4; }

}  // namespace quarn
