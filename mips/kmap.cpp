// Colour windows and the user-page copies that use them. Sixteen windows
// (0xFFFD0000-0xFFFDFFFF), eight for task context and eight for interrupt
// context, are mapped through wired TLB entries pushed on top of the
// permanently wired ones and popped in reverse order.
#include "atomic_rmw.h"
#include "highmem.h"

#include "cacheflush.h"
#include "cp0_access.h"
#include "cpu_data.h"
#include "irqflags.h"
#include "mm_types.h"
#include "page.h"
#include "page_gen.h"
#include "preempt.h"
#include "string.h"
#include "thread_info.h"
#include "tlbflush.h"

namespace quarn {

namespace {

constexpr unsigned int COLOURS = 8;
// Hard or soft interrupt context in the preemption count.
constexpr s32 IRQ_CONTEXT_MASK = 0x001FFF00;

bool dc_aliases() { return (cpu_data[0].dcache.flags & MIPS_CACHE_ALIASES) != 0; }
bool ic_fills_from_dc() { return (cpu_data[0].icache.flags & MIPS_CACHE_IC_F_DC) != 0; }

void tlb_write_indexed()
{
	asm volatile(".set push\n\t.set noreorder\n\ttlbwi\n\tnop\n\tnop\n\tnop\n\t.set pop" : : : "memory");
}

// Mapped, and no write through the kernel address is waiting to be
// flushed: a window of the user colour shows the same lines as the user.
bool window_usable(const page *pg)
{
	return dc_aliases() && pg->mapcount >= 0 && !page_flag_test(pg, PG_arch_1);
}

void mark_dcache_dirty(page *pg) { rmw_or_fetch(&pg->flags, 1u << PG_arch_1, __ATOMIC_SEQ_CST); }

}  // namespace

void *mips_kmap_colour_window(page *pg, unsigned long addr, pte_t prot)
{
	pagefault_disable();
	unsigned int idx = (addr >> PAGE_SHIFT) & (COLOURS - 1);
	if (current_thread_info()->preempt_count & IRQ_CONTEXT_MASK)
		idx += COLOURS;
	unsigned long vaddr = COLOUR_WINDOW_END - (COLOUR_WINDOWS - idx) * PAGE_SIZE;
	u32 entrylo = pte_to_entrylo(pfn_pte(pfn_of_page(pg), prot));

	unsigned long flags = arch_local_irq_save();
	u32 old = read_c0_entryhi();
	write_c0_entryhi(static_cast<u32>(vaddr) & ~0x1FFFu);
	write_c0_entrylo0(entrylo);
	write_c0_entrylo1(entrylo);
	u32 wired = read_c0_wired();
	write_c0_wired(wired + 1);
	write_c0_index(wired);
	tlb_write_indexed();
	write_c0_entryhi(old);
	arch_local_irq_restore(flags);
	return reinterpret_cast<void *>(vaddr);
}

void *mips_kmap_coherent(page *pg, unsigned long addr)
{
	return mips_kmap_colour_window(pg, addr, static_cast<pte_t>(_page_cachable_default) | 0xFF);
}

void mips_kunmap_coherent()
{
	unsigned long flags = arch_local_irq_save();
	u32 old = read_c0_entryhi();
	u32 wired = read_c0_wired() - 1;
	write_c0_wired(wired);
	write_c0_index(wired);
	write_c0_entryhi(tlb_unique_entryhi(wired));
	write_c0_entrylo0(0);
	write_c0_entrylo1(0);
	tlb_write_indexed();
	write_c0_entryhi(old);
	arch_local_irq_restore(flags);
	pagefault_enable();
}

void mips_copy_user_page_coherent(page *to, page *from, unsigned long vaddr, vm_area_struct *)
{
	pagefault_disable();
	void *vto = page_to_virt(to);
	if (window_usable(from)) {
		void *vfrom = mips_kmap_coherent(from, vaddr);
		copy_page(vto, vfrom);
		mips_kunmap_coherent();
	} else {
		copy_page(vto, page_to_virt(from));
	}
	if (!ic_fills_from_dc() || ((reinterpret_cast<unsigned long>(vto) ^ vaddr) & shm_align_mask))
		flush_data_cache_page(reinterpret_cast<unsigned long>(vto));
	pagefault_enable();
}

void copy_from_user_page(vm_area_struct *, page *pg, unsigned long vaddr, void *dst, const void *src,
			 unsigned long len)
{
	if (window_usable(pg)) {
		auto *vfrom = static_cast<char *>(mips_kmap_coherent(pg, vaddr)) + (vaddr & (PAGE_SIZE - 1));
		memcpy(dst, vfrom, len);
		mips_kunmap_coherent();
		return;
	}
	memcpy(dst, src, len);
	if (dc_aliases())
		mark_dcache_dirty(pg);
}

void mips_copy_to_user_page(vm_area_struct *vma, page *pg, unsigned long vaddr, void *dst, const void *src,
			    unsigned long len)
{
	if (window_usable(pg)) {
		auto *vto = static_cast<char *>(mips_kmap_coherent(pg, vaddr)) + (vaddr & (PAGE_SIZE - 1));
		memcpy(vto, src, len);
		mips_kunmap_coherent();
	} else {
		memcpy(dst, src, len);
		if (dc_aliases())
			mark_dcache_dirty(pg);
	}
	if ((vma->vm_flags & VMA_EXEC) && !ic_fills_from_dc())
		flush_cache_user_page_op(vma, vaddr, pfn_of_page(pg));
}

}  // namespace quarn
