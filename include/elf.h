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
