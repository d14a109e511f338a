// The vDSO: one page, written once at boot with the two signal-return
// trampolines, mapped into every program at exec. A signal handler
// returns through it: ra points at the trampoline of the frame it got.
#include "cacheflush.h"
#include "err.h"
#include "init.h"
#include "masm.h"
#include "mm.h"
#include "mm_types.h"
#include "page.h"
#include "panic.h"
#include "process.h"
#include "random.h"
#include "sched.h"
#include "semaphore.h"
#include "string.h"
#include "task.h"
#include "vmalloc.h"

namespace quarn {

page *mips_vdso_page;

namespace {

// The page list of every vDSO area: the mapping keeps a pointer to it and
// reads it at each fault, so it outlives every address space.
page *vdso_pages[2];

constexpr long NR_SIGRETURN = 4119;
constexpr long NR_RT_SIGRETURN = 4193;
constexpr unsigned long VDSO_HINT = 0x7FFF7000;
// Read, execute, may-read, may-write, may-execute.
constexpr unsigned long VDSO_VM_FLAGS = 0x75;

void emit_trampoline(u32 *at, long number)
{
	u32 *p = at;
	masm_emit_addiu(&p, MASM_V0, MASM_ZERO, static_cast<int>(number));
	masm_emit_syscall(&p, 0);
}

}  // namespace

int mips_vdso_setup()
{
	mips_vdso_page = alloc_page(GFP_KERNEL);
	if (!mips_vdso_page)
		panic("Cannot allocate vdso");
	void *vdso = vmap(&mips_vdso_page, 1, 0, kernel_page_prot());
	if (!vdso)
		panic("Cannot map vdso");
	memset(vdso, 0, PAGE_SIZE);
	u32 *words = static_cast<u32 *>(vdso);
	emit_trampoline(words + VDSO_RT_SIGRETURN_OFFSET / 4, NR_RT_SIGRETURN);
	emit_trampoline(words + VDSO_SIGRETURN_OFFSET / 4, NR_SIGRETURN);
	// Written through the mapping: the instruction fetches read the page
	// through the direct map (and the users' mappings) afterwards.
	unsigned long start = reinterpret_cast<unsigned long>(vdso);
	flush_icache_range(start, start + PAGE_SIZE);
	vunmap(vdso);
	return 0;
}
arch_initcall(mips_vdso_setup);

int mips_map_vdso_pages(bool)
{
	mm_struct *mm = get_current()->mm;
	down_write(&mm->mmap_lock);
	unsigned long hint = VDSO_HINT;
	if (get_current()->flags & PF_RANDOMIZE)
		hint += (static_cast<unsigned long>(get_random_int()) << PAGE_SHIFT) & 0x00FFFFFF;
	unsigned long addr = get_unmapped_area(nullptr, hint, PAGE_SIZE, 0, 0);
	int ret;
	if (IS_ERR_VALUE(addr)) {
		ret = static_cast<int>(addr);
		goto out;
	}
	vdso_pages[0] = mips_vdso_page;
	ret = special_mapping_install_pages(mm, addr, PAGE_SIZE, VDSO_VM_FLAGS, vdso_pages);
	if (ret == 0)
		mm->context.vdso = addr;
out:
	up_write(&mm->mmap_lock);
	return ret;
}

const char *mips_vma_special_name(vm_area_struct *vma)
{
	if (vma->mm && vma->start == vma->mm->context.vdso)
		return "[vdso]";
	return nullptr;
}

}  // namespace quarn
