// Loading modules on the processor: their memory, far-jump trampolines,
// REL relocations and bus-error fixup tables. A module file is outside
// input: every relocation is checked before it patches anything, and a
// type without a handler or a full trampoline table fails the load.
//
// Module memory is taken as contiguous pages of the cached direct segment
// where it can be had, so that module code reaches kernel code with plain
// 26-bit jumps; otherwise it comes from the mapped area, and jumps that
// cannot reach their target go through trampolines.
#include "atomic_rmw.h"
#include "module_arch.h"

#include "errno.h"
#include "irqflags.h"
#include "masm.h"
#include "module.h"
#include "page.h"
#include "printk.h"
#include "slab.h"
#include "string.h"

namespace quarn {

namespace {

constexpr gfp_t MODULE_PAGE_GFP = GFP_KERNEL | __GFP_NOWARN | __GFP_NORETRY | __GFP_THISNODE;
constexpr unsigned long ERROR_SYMBOL_VALUE = 0xFFFFF000UL;

// Modules with bus-error fixup tables; interrupts off while changed or
// searched, since the bus-error trap searches it from exception context.
list_link dbe_list = { &dbe_list, &dbe_list };

bool in_direct_segment(unsigned long addr) { return (addr >> 29) == 4; }

unsigned int order_for_pages(unsigned long pages)
{
	unsigned int order = 0;
	while ((1UL << order) < pages)
		order++;
	return order;
}

int relocate_none(module *, u32 *, u32) { return 0; }

int relocate_32(module *, u32 *location, u32 v)
{
	*location += v;
	return 0;
}

// Appends a trampoline to target and returns its address, or null when
// the table has no room left (its size was fixed by counting the jumps).
u32 *make_trampoline(mips_module_arch *arch, const u32 *location, u32 target)
{
	bool direct = reinterpret_cast<unsigned long>(location) < 0xA0000000UL;
	u32 *table = direct ? arch->phys_plt_tbl : arch->virt_plt_tbl;
	unsigned int size = direct ? arch->phys_plt_size : arch->virt_plt_size;
	unsigned int *offset = direct ? &arch->phys_plt_offset : &arch->virt_plt_offset;
	if (!table || *offset + MIPS_TRAMPOLINE_BYTES > size)
		return nullptr;
	u32 *tramp = table + *offset / sizeof(u32);
	u32 *p = tramp;
	masm_emit_lui(&p, MASM_T9, masm_rel_hi(target));
	masm_emit_addiu(&p, MASM_T9, MASM_T9, masm_rel_lo(target));
	masm_emit_jr(&p, MASM_T9);
	masm_emit_nop(&p);
	*offset += MIPS_TRAMPOLINE_BYTES;
	return tramp;
}

int relocate_26(module *mod, u32 *location, u32 v)
{
	if (v & 3) {
		printk(KERN_ERR "module %s: dangerous R_MIPS_26 REL relocation\n", module_name(mod));
		return -ENOEXEC;
	}
	u32 insn = *location;
	u32 addend = insn & 0x03FFFFFF;
	u32 next = static_cast<u32>(reinterpret_cast<uintptr_t>(location)) + 4;
	if ((v & 0xF0000000) == (next & 0xF0000000)) {
		*location = (insn & 0xFC000000) | ((addend + (v >> 2)) & 0x03FFFFFF);
		return 0;
	}
	u32 *tramp = make_trampoline(module_arch_part(mod), location, v + addend * 4);
	if (!tramp) {
		printk(KERN_ERR "module %s: relocation overflow\n", module_name(mod));
		return -ENOEXEC;
	}
	*location = (insn & 0xFC000000) |
		    ((static_cast<u32>(reinterpret_cast<uintptr_t>(tramp)) >> 2) & 0x03FFFFFF);
	return 0;
}

int relocate_hi16(module *mod, u32 *location, u32 v)
{
	auto *n = static_cast<mips_hi16_pending *>(kmalloc(sizeof(mips_hi16_pending), GFP_KERNEL));
	if (!n)
		return -ENOMEM;
	mips_module_arch *arch = module_arch_part(mod);
	n->addr = location;
	n->value = v;
	n->next = arch->r_mips_hi16_list;
	arch->r_mips_hi16_list = n;
	return 0;
}

void free_hi16_list(mips_module_arch *arch)
{
	for (mips_hi16_pending *l = arch->r_mips_hi16_list; l;) {
		mips_hi16_pending *next = l->next;
		kfree(l);
		l = next;
	}
	arch->r_mips_hi16_list = nullptr;
}

// The lower half completes every upper half pending for the same symbol:
// the carry out of the lower half goes into each upper half.
int relocate_lo16(module *mod, u32 *location, u32 v)
{
	mips_module_arch *arch = module_arch_part(mod);
	u32 insn_lo = *location;
	s32 lo = static_cast<s16>(insn_lo & 0xFFFF);

	while (mips_hi16_pending *l = arch->r_mips_hi16_list) {
		if (l->value != v) {
			free_hi16_list(arch);
			printk(KERN_ERR "module %s: dangerous R_MIPS_LO16 REL relocation\n", module_name(mod));
			return -ENOEXEC;
		}
		u32 insn = *l->addr;
		u32 val = ((insn & 0xFFFF) << 16) + static_cast<u32>(lo) + v;
		u32 hi = ((val >> 16) + ((val & 0x8000) != 0)) & 0xFFFF;
		*l->addr = (insn & 0xFFFF0000) | hi;
		arch->r_mips_hi16_list = l->next;
		kfree(l);
	}
	*location = (insn_lo & 0xFFFF0000) | ((v + static_cast<u32>(lo)) & 0xFFFF);
	return 0;
}

using relocation_handler = int (*)(module *mod, u32 *location, u32 v);

// Types 1 and 3 have no handler, and the table ends after type 6.
const relocation_handler relocation_handlers[] = {
	relocate_none, nullptr, relocate_32, nullptr, relocate_26, relocate_hi16, relocate_lo16,
};

// Bytes of trampolines the jumps of one kind of section may need: every
// jump in init sections, the jumps to undefined symbols in core ones.
unsigned int count_far_jumps(const elf32_header *hdr, const elf32_section_header *sechdrs,
			     const char *secstrings, unsigned int symindex, bool is_init)
{
	const auto *syms = reinterpret_cast<const elf32_symbol *>(sechdrs[symindex].sh_addr);
	unsigned int bytes = 0;
	for (unsigned int i = 1; i < hdr->e_shnum; i++) {
		const elf32_section_header &s = sechdrs[i];
		if (s.sh_type != SHT_REL && s.sh_type != SHT_RELA)
			continue;
		if (s.sh_info >= hdr->e_shnum || !(sechdrs[s.sh_info].sh_flags & SHF_ALLOC))
			continue;
		if ((strstr(secstrings + s.sh_name, ".init") != nullptr) != is_init)
			continue;
		unsigned int entsize = s.sh_type == SHT_REL ? sizeof(elf32_rel) : sizeof(elf32_rela);
		unsigned int count = s.sh_size / entsize;
		for (unsigned int j = 0; j < count; j++) {
			const auto *r = reinterpret_cast<const elf32_rel *>(s.sh_addr + j * entsize);
			if (elf32_r_type(r->r_info) != R_MIPS_26)
				continue;
			if (is_init || syms[elf32_r_sym(r->r_info)].st_shndx == SHN_UNDEF)
				bytes += MIPS_TRAMPOLINE_BYTES;
		}
	}
	return bytes;
}

void free_trampoline_tables(mips_module_arch *arch, bool only_unused)
{
	if (arch->phys_plt_tbl && (!only_unused || !arch->phys_plt_offset)) {
		kfree(arch->phys_plt_tbl);
		arch->phys_plt_tbl = nullptr;
	}
	if (arch->virt_plt_tbl && (!only_unused || !arch->virt_plt_offset)) {
		vfree(arch->virt_plt_tbl);
		arch->virt_plt_tbl = nullptr;
	}
}

}  // namespace

void *mips_module_memory_alloc(unsigned long size)
{
	if (!size)
		return nullptr;
	unsigned long pages = (size + PAGE_SIZE - 1) >> PAGE_SHIFT;
	unsigned int order = order_for_pages(pages);
	page *pg = alloc_pages(MODULE_PAGE_GFP, order);
	if (!pg)
		return vmalloc(size);
	split_page(pg, order);
	// owner_priv_1 marks that the block continues on the next page.
	for (unsigned long i = 0; i + 1 < pages; i++)
		rmw_or_fetch(&pg[i].flags, 1u << PG_owner_priv_1, __ATOMIC_SEQ_CST);
	for (unsigned long i = pages; i < (1UL << order); i++)
		__free_page(&pg[i]);
	return page_to_virt(pg);
}

void mips_module_memory_free(void *addr)
{
	if (!in_direct_segment(reinterpret_cast<unsigned long>(addr))) {
		vfree(addr);
		return;
	}
	for (page *pg = virt_to_page(addr);; pg++) {
		u32 old = rmw_fetch_and(&pg->flags, ~(1u << PG_owner_priv_1), __ATOMIC_SEQ_CST);
		__free_page(pg);
		if (!(old & (1u << PG_owner_priv_1)))
			break;
	}
}

int mips_module_prepare_trampolines(const elf32_header *hdr, const elf32_section_header *sechdrs,
				    const char *secstrings, module *mod)
{
	mips_module_arch *arch = module_arch_part(mod);
	arch->phys_plt_tbl = arch->virt_plt_tbl = nullptr;
	arch->phys_plt_offset = arch->virt_plt_offset = 0;
	arch->phys_plt_size = arch->virt_plt_size = 0;

	unsigned int symindex = 0;
	for (unsigned int i = 1; i < hdr->e_shnum; i++)
		if (sechdrs[i].sh_type == SHT_SYMTAB)
			symindex = i;

	unsigned int size = count_far_jumps(hdr, sechdrs, secstrings, symindex, false) +
			    count_far_jumps(hdr, sechdrs, secstrings, symindex, true);
	if (!size)
		return 0;
	arch->phys_plt_tbl = static_cast<u32 *>(kmalloc(size, GFP_KERNEL));
	if (!arch->phys_plt_tbl)
		return -ENOMEM;
	arch->virt_plt_tbl = static_cast<u32 *>(vmalloc(size));
	if (!arch->virt_plt_tbl) {
		kfree(arch->phys_plt_tbl);
		arch->phys_plt_tbl = nullptr;
		return -ENOMEM;
	}
	arch->phys_plt_size = arch->virt_plt_size = size;
	return 0;
}

int mips_module_apply_rel_section(const elf32_section_header *sechdrs, const char *strtab,
				  unsigned int symindex, unsigned int relsec, module *mod)
{
	mips_module_arch *arch = module_arch_part(mod);
	const elf32_section_header &rs = sechdrs[relsec];
	const auto *rel = reinterpret_cast<const elf32_rel *>(rs.sh_addr);
	const auto *syms = reinterpret_cast<const elf32_symbol *>(sechdrs[symindex].sh_addr);
	unsigned long target = sechdrs[rs.sh_info].sh_addr;

	arch->r_mips_hi16_list = nullptr;
	for (unsigned int i = 0; i < rs.sh_size / sizeof(elf32_rel); i++) {
		auto *location = reinterpret_cast<u32 *>(target + rel[i].r_offset);
		const elf32_symbol *sym = syms + elf32_r_sym(rel[i].r_info);
		u32 type = elf32_r_type(rel[i].r_info);

		if (sym->st_value > ERROR_SYMBOL_VALUE) {
			// An unresolved weak symbol is left alone.
			if (elf32_st_bind(sym->st_info) == STB_WEAK)
				continue;
			printk(KERN_WARNING "%s: Unknown symbol %s\n", module_name(mod), strtab + sym->st_name);
			free_hi16_list(arch);
			return -ENOENT;
		}
		relocation_handler handler = type < sizeof(relocation_handlers) / sizeof(relocation_handlers[0])
						     ? relocation_handlers[type]
						     : nullptr;
		if (!handler) {
			printk(KERN_ERR "%s: Unknown relocation type %u\n", module_name(mod), type);
			free_hi16_list(arch);
			return -ENOEXEC;
		}
		int err = handler(mod, location, sym->st_value);
		if (err) {
			free_hi16_list(arch);
			return err;
		}
	}

	// An upper half without its lower half cannot be completed.
	if (arch->r_mips_hi16_list) {
		free_hi16_list(arch);
		return -ENOEXEC;
	}
	return 0;
}

int mips_module_finalize_dbe(const elf32_header *hdr, const elf32_section_header *sechdrs,
			     const char *secstrings, module *mod)
{
	mips_module_arch *arch = module_arch_part(mod);
	INIT_LIST_HEAD(&arch->dbe_list);
	// The table of the first allocated "__dbe_table" (the object's other
	// sections go with the image): the module joins the list once.
	for (unsigned int i = 1; i < hdr->e_shnum; i++) {
		if (!(sechdrs[i].sh_flags & SHF_ALLOC) || strcmp(secstrings + sechdrs[i].sh_name, "__dbe_table"))
			continue;
		arch->dbe_start = reinterpret_cast<const exception_table_entry *>(sechdrs[i].sh_addr);
		arch->dbe_end = arch->dbe_start + sechdrs[i].sh_size / sizeof(exception_table_entry);
		unsigned long flags = arch_local_irq_save();
		list_add(&arch->dbe_list, &dbe_list);
		arch_local_irq_restore(flags);
		break;
	}
	free_trampoline_tables(arch, true);
	return 0;
}

void mips_module_free_trampolines(module *mod)
{
	// A live module's core code jumps through its tables until it is
	// unloaded.
	if (module_is_live(mod))
		return;
	free_trampoline_tables(module_arch_part(mod), false);
}

void mips_module_unlink_dbe_table(module *mod)
{
	unsigned long flags = arch_local_irq_save();
	list_del(&module_arch_part(mod)->dbe_list);
	arch_local_irq_restore(flags);
}

const exception_table_entry *mips_search_module_dbe_tables(unsigned long addr)
{
	const exception_table_entry *e = nullptr;
	unsigned long flags = arch_local_irq_save();
	for (list_link *l = dbe_list.next; l != &dbe_list && !e; l = l->next) {
		const mips_module_arch *arch = container_of(l, &mips_module_arch::dbe_list);
		if (arch->dbe_end > arch->dbe_start)
			e = exception_table_bsearch(arch->dbe_start, arch->dbe_end - 1, addr);
	}
	arch_local_irq_restore(flags);
	return e;
}

}  // namespace quarn
