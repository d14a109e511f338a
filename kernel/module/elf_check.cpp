// Checking a module object before anything is taken from it, and laying
// its sections out. The object is outside input: every index and offset
// read from it is checked against the file (section names, string-table
// links, symbol sections, name offsets, relocation entries), and a bad one
// refuses the object with -ENOEXEC instead of reading outside it.
#include "internal.h"

#include "errno.h"
#include "printk.h"
#include "slab.h"
#include "sort.h"
#include "string.h"
#include "vmalloc.h"

namespace quarn {

namespace {

constexpr u32 EHDR_BYTES = sizeof(elf32_header);

bool within(const module_load_info *info, u32 offset, u32 size)
{
	return offset <= info->len && size <= info->len - offset;
}

// The parts of the object (its header, the section table, each section's
// bytes) do not overlap: the loader writes into the image after its checks
// (section addresses and places, symbol values, the record's links), and
// a write into bytes that another header also names would change what was
// checked behind the checks' back. 0, -ENOEXEC, or -ENOMEM.
struct file_range {
	u32 start, end;
};

int compare_ranges(const void *a, const void *b)
{
	u32 x = static_cast<const file_range *>(a)->start, y = static_cast<const file_range *>(b)->start;
	return x < y ? -1 : x > y;
}

void swap_ranges(void *a, void *b, int)
{
	file_range t = *static_cast<file_range *>(a);
	*static_cast<file_range *>(a) = *static_cast<file_range *>(b);
	*static_cast<file_range *>(b) = t;
}

int parts_apart(const module_load_info *info)
{
	const elf32_header *h = info->hdr;
	// A page holds the ranges of 511 sections: more go to virtual memory.
	size_t bytes = (h->e_shnum + 1u) * sizeof(file_range);
	auto *ranges = static_cast<file_range *>(bytes <= PAGE_SIZE ? kmalloc(bytes, GFP_KERNEL) : vmalloc(bytes));
	if (!ranges)
		return -ENOMEM;
	// In the order a linker writes them (the section table last) they
	// are mostly sorted already.
	unsigned int count = 0;
	bool sorted = true;
	ranges[count++] = {0, EHDR_BYTES};
	for (unsigned int i = 1; i < h->e_shnum; i++) {
		const elf32_section_header &s = info->sechdrs[i];
		if (s.sh_type != SHT_NOBITS && s.sh_size) {
			sorted = sorted && s.sh_offset >= ranges[count - 1].start;
			ranges[count++] = {s.sh_offset, s.sh_offset + s.sh_size};
		}
	}
	sorted = sorted && h->e_shoff >= ranges[count - 1].start;
	ranges[count++] = {h->e_shoff, h->e_shoff + h->e_shnum * static_cast<u32>(sizeof(elf32_section_header))};
	if (!sorted)
		sort(ranges, count, sizeof(file_range), compare_ranges, swap_ranges);
	int err = 0;
	u32 end = 0;
	for (unsigned int k = 0; k < count && !err; k++) {
		if (ranges[k].start < end)
			err = -ENOEXEC;
		end = ranges[k].end > end ? ranges[k].end : end;
	}
	kvfree(ranges);
	return err;
}

// A string table whose last byte is a terminator: every offset below its
// size names a terminated string inside it.
bool string_table_ok(const module_load_info *info, unsigned int index)
{
	if (index == 0 || index >= info->hdr->e_shnum)
		return false;
	const elf32_section_header &s = info->sechdrs[index];
	if (s.sh_type == SHT_NOBITS || s.sh_size == 0)
		return false;
	const char *base = reinterpret_cast<const char *>(info->hdr) + s.sh_offset;
	return base[s.sh_size - 1] == '\0';
}

bool header_ok(const module_load_info *info)
{
	const elf32_header *h = info->hdr;
	if (memcmp(h->e_ident, "\x7f" "ELF", 4) || h->e_ident[4] != ELFCLASS32)
		return false;
	if (h->e_type != 1 || h->e_machine != EM_MIPS)
		return false;
	if (h->e_flags & (EF_MIPS_ABI2 | EF_MIPS_FP64 | EF_MIPS_ABI_UNUSED))
		return false;
	if (h->e_shentsize != sizeof(elf32_section_header))
		return false;
	if (h->e_shoff >= info->len || h->e_shnum * sizeof(elf32_section_header) > info->len - h->e_shoff)
		return false;
	return (h->e_shoff & 3) == 0;
}

bool symbols_ok(const module_load_info *info)
{
	const elf32_section_header &symsec = info->sechdrs[info->symindex];
	if (symsec.sh_size % sizeof(elf32_symbol) || (symsec.sh_offset & 3))
		return false;
	u32 strsize = info->sechdrs[info->strindex].sh_size;
	const auto *syms = reinterpret_cast<const elf32_symbol *>(symsec.sh_addr);
	unsigned int count = symsec.sh_size / sizeof(elf32_symbol);
	for (unsigned int i = 0; i < count; i++) {
		if (syms[i].st_name >= strsize)
			return false;
		u16 shndx = syms[i].st_shndx;
		if (shndx != SHN_UNDEF && shndx != SHN_ABS && shndx != SHN_COMMON && shndx >= info->hdr->e_shnum)
			return false;
	}
	return true;
}

// The fewest symbols of any symbol table: relocation entries are counted
// against every table before the loader refuses or applies them.
unsigned int fewest_symbols(const module_load_info *info)
{
	unsigned int fewest = ~0u;
	for (unsigned int i = 1; i < info->hdr->e_shnum; i++) {
		const elf32_section_header &s = info->sechdrs[i];
		if (s.sh_type == SHT_SYMTAB && s.sh_size / sizeof(elf32_symbol) < fewest)
			fewest = s.sh_size / sizeof(elf32_symbol);
	}
	return fewest;
}

// A relocation section that applies to a loaded section names the symbol
// table, and each entry a symbol of it and a word inside that section
// (RELA entries are refused later, but are read before that).
bool relocations_ok(const module_load_info *info, unsigned int i)
{
	const elf32_section_header &rs = info->sechdrs[i];
	if (rs.sh_type != SHT_REL && rs.sh_type != SHT_RELA)
		return true;
	if (rs.sh_info >= info->hdr->e_shnum || !(info->sechdrs[rs.sh_info].sh_flags & SHF_ALLOC))
		return true;  // applies to nothing loaded: skipped by the loader
	u32 entsize = rs.sh_type == SHT_REL ? sizeof(elf32_rel) : sizeof(elf32_rela);
	if (rs.sh_size % entsize || (rs.sh_offset & 3))
		return false;
	if (rs.sh_type == SHT_REL && rs.sh_link != info->symindex)
		return false;
	u32 target_size = info->sechdrs[rs.sh_info].sh_size;
	unsigned int nsyms = fewest_symbols(info);
	const char *base = reinterpret_cast<const char *>(rs.sh_addr);
	for (unsigned int k = 0; k < rs.sh_size / entsize; k++) {
		const auto *rel = reinterpret_cast<const elf32_rel *>(base + k * entsize);
		if (elf32_r_sym(rel->r_info) >= nsyms)
			return false;
		if (rel->r_offset > target_size || target_size - rel->r_offset < 4 || (rel->r_offset & 3))
			return false;
	}
	return true;
}

// The record as the module build writes it: the name, the init and exit
// routines, and zero everywhere else (the loader fills the rest in and
// relies on it), placed where its words are aligned.
bool record_ok(const elf32_section_header &ms, const module *mod)
{
	if (ms.sh_addralign < alignof(module))
		return false;
	static_assert(sizeof(module) % sizeof(u32) == 0 && __builtin_offsetof(module, name) % sizeof(u32) == 0 &&
		      sizeof(mod->name) % sizeof(u32) == 0);
	constexpr size_t name_at = __builtin_offsetof(module, name), name_end = name_at + sizeof(mod->name);
	u32 words[sizeof(module) / sizeof(u32)];
	memcpy(words, mod, sizeof(words));
	u32 any = 0;
	for (size_t i = 0; i < sizeof(module) / sizeof(u32); i++) {
		size_t at = i * sizeof(u32);
		if ((at >= name_at && at < name_end) || at == __builtin_offsetof(module, init_fn) ||
		    at == __builtin_offsetof(module, exit_fn))
			continue;
		any |= words[i];
	}
	return !any;
}

// Relocations into the record fill in its init and exit routines only.
bool record_relocations_ok(const module_load_info *info)
{
	for (unsigned int i = 1; i < info->hdr->e_shnum; i++) {
		const elf32_section_header &rs = info->sechdrs[i];
		if ((rs.sh_type != SHT_REL && rs.sh_type != SHT_RELA) || rs.sh_info != info->modindex)
			continue;
		u32 entsize = rs.sh_type == SHT_REL ? sizeof(elf32_rel) : sizeof(elf32_rela);
		const char *base = reinterpret_cast<const char *>(rs.sh_addr);
		for (unsigned int k = 0; k < rs.sh_size / entsize; k++) {
			u32 offset = reinterpret_cast<const elf32_rel *>(base + k * entsize)->r_offset;
			if (offset != __builtin_offsetof(module, init_fn) && offset != __builtin_offsetof(module, exit_fn))
				return false;
		}
	}
	return true;
}

}  // namespace

unsigned int module_find_section(const module_load_info *info, const char *name)
{
	for (unsigned int i = 1; i < info->hdr->e_shnum; i++) {
		const elf32_section_header &s = info->sechdrs[i];
		if ((s.sh_flags & SHF_ALLOC) && strcmp(info->secstrings + s.sh_name, name) == 0)
			return i;
	}
	return 0;
}

int module_check_object(module_load_info *info, int flags)
{
	if (info->len < EHDR_BYTES || !header_ok(info))
		return -ENOEXEC;
	elf32_header *h = info->hdr;
	// An object without sections has no module section either.
	if (!h->e_shnum) {
		printk(KERN_WARNING "No module found in object\n");
		return -ENOEXEC;
	}
	char *base = reinterpret_cast<char *>(h);
	info->sechdrs = reinterpret_cast<elf32_section_header *>(base + h->e_shoff);

	for (unsigned int i = 0; i < h->e_shnum; i++) {
		elf32_section_header &s = info->sechdrs[i];
		if (s.sh_type != SHT_NOBITS && !within(info, s.sh_offset, s.sh_size)) {
			printk(KERN_ERR "Module len %lu truncated\n", info->len);
			return -ENOEXEC;
		}
		s.sh_addr = reinterpret_cast<u32>(base + s.sh_offset);
	}
	// Section 0 is what a missing section reads as (address 0), and the
	// per-CPU section, whose size refuses the load once it is listed: it
	// is never laid out, or its bytes would be copied from address 0.
	info->sechdrs[0].sh_addr = 0;
	info->sechdrs[0].sh_flags &= ~SHF_ALLOC;
	int err = parts_apart(info);
	if (err)
		return err;
	// The symbol table and the relocations are read where the checks
	// below read them: an allocated one would be laid out, and changed by
	// relocations after it was checked.
	for (unsigned int i = 1; i < h->e_shnum; i++) {
		const elf32_section_header &s = info->sechdrs[i];
		if ((s.sh_type == SHT_SYMTAB || s.sh_type == SHT_REL || s.sh_type == SHT_RELA) && (s.sh_flags & SHF_ALLOC))
			return -ENOEXEC;
	}

	// The section names.
	if (!string_table_ok(info, h->e_shstrndx))
		return -ENOEXEC;
	info->secstrings = base + info->sechdrs[h->e_shstrndx].sh_offset;
	u32 names_size = info->sechdrs[h->e_shstrndx].sh_size;
	for (unsigned int i = 0; i < h->e_shnum; i++)
		if (info->sechdrs[i].sh_name >= names_size)
			return -ENOEXEC;

	info->versindex = (flags & MODULE_INIT_IGNORE_MODVERSIONS) ? 0 : module_find_section(info, "__versions");
	info->infoindex = module_find_section(info, ".modinfo");
	if (info->versindex)
		info->sechdrs[info->versindex].sh_flags &= ~SHF_ALLOC;
	if (info->infoindex) {
		elf32_section_header &mi = info->sechdrs[info->infoindex];
		mi.sh_flags &= ~SHF_ALLOC;
		// Its strings are searched: it must end with a terminator.
		if (mi.sh_type == SHT_NOBITS || (mi.sh_size && base[mi.sh_offset + mi.sh_size - 1] != '\0'))
			return -ENOEXEC;
	}

	info->symindex = 0;
	for (unsigned int i = 1; i < h->e_shnum; i++) {
		if (info->sechdrs[i].sh_type == SHT_SYMTAB) {
			info->symindex = i;
			break;
		}
	}
	if (info->symindex) {
		info->strindex = info->sechdrs[info->symindex].sh_link;
		if (!string_table_ok(info, info->strindex))
			return -ENOEXEC;
		info->strtab = base + info->sechdrs[info->strindex].sh_offset;
		if (!symbols_ok(info))
			return -ENOEXEC;
		for (unsigned int i = 1; i < h->e_shnum; i++)
			if (!relocations_ok(info, i))
				return -ENOEXEC;
	}

	info->modindex = module_find_section(info, ".quarn.this_module");
	if (!info->modindex) {
		printk(KERN_WARNING "No module found in object\n");
		return -ENOEXEC;
	}
	elf32_section_header &ms = info->sechdrs[info->modindex];
	if (ms.sh_type == SHT_NOBITS || ms.sh_size < sizeof(module) || (ms.sh_offset & 3))
		return -ENOEXEC;
	module *mod = reinterpret_cast<module *>(ms.sh_addr);
	if (!memchr(mod->name, '\0', sizeof(mod->name)) || !mod->name[0])
		return -ENOEXEC;
	if (!record_ok(ms, mod) || !record_relocations_ok(info))
		return -ENOEXEC;
	if (!info->symindex) {
		printk(KERN_WARNING "%s: module has no symbols (stripped?)\n", mod->name);
		return -ENOEXEC;
	}
	info->pcpuindex = 0;
	info->verbose_index = module_find_section(info, "__verbose");
	info->verbose_count = 0;
	return 0;
}

int module_layout_sections(module_load_info *info, module_layout_sizes *sizes)
{
	static const u32 masks[4][2] = {
		{SHF_EXECINSTR | SHF_ALLOC, 0},
		{SHF_ALLOC, SHF_WRITE},
		{SHF_WRITE | SHF_ALLOC, 0},
		{SHF_ALLOC, 0},
	};
	unsigned int n = info->hdr->e_shnum;
	for (unsigned int i = 0; i < n; i++)
		info->sechdrs[i].sh_entsize = MODULE_UNPLACED;
	u32 core = 0, init = 0;
	for (int pass = 0; pass < 4; pass++) {
		for (unsigned int i = 0; i < n; i++) {
			elf32_section_header &s = info->sechdrs[i];
			const char *name = info->secstrings + s.sh_name;
			if ((s.sh_flags & masks[pass][0]) != masks[pass][0] || (s.sh_flags & masks[pass][1]) ||
			    s.sh_entsize != MODULE_UNPLACED)
				continue;
			bool is_init = strncmp(name, ".init", 5) == 0;
			u32 &size = is_init ? init : core;
			u32 align = s.sh_addralign ? s.sh_addralign : 1;
			if ((align & (align - 1)) || align > MODULE_MAX_ALIGN)
				return -ENOEXEC;
			size = (size + align - 1) & ~(align - 1);
			// An area is far smaller than the offset bit.
			if (s.sh_size > MODULE_MAX_AREA || size + s.sh_size > MODULE_MAX_AREA)
				return -ENOEXEC;
			s.sh_entsize = size | (is_init ? MODULE_INIT_OFFSET : 0);
			size += s.sh_size;
		}
		if (pass == 0) {
			sizes->core_text = core;
			sizes->init_text = init;
		} else if (pass == 1) {
			sizes->core_ro = core;
			sizes->init_ro = init;
		}
	}
	sizes->core_total = core;
	sizes->init_total = init;
	return 0;
}

}  // namespace quarn
