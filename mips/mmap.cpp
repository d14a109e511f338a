// The user address-space layout: mappings grow down from below the stack
// gap (or up from a third of the address space in the legacy layout), and
// file and shared mappings keep the colour of their file offset so that a
// data cache that aliases never holds two copies of one line.
#include "mmap_layout.h"

#include "cacheflush.h"
#include "errno.h"
#include "mm.h"
#include "mm_types.h"
#include "page.h"
#include "pgtable.h"
#include "random.h"
#include "sched.h"
#include "task.h"

namespace quarn {

int legacy_va_layout;

namespace {

constexpr unsigned long TASK_SIZE = USER_SPACE_LIMIT;
constexpr unsigned long TASK_UNMAPPED_BASE = 0x2AAA8000;  // the user limit / 3, page aligned
constexpr unsigned long MIN_GAP = 128UL << 20;
constexpr unsigned long MAX_GAP = TASK_SIZE / 6 * 5;
constexpr u32 ADDR_COMPAT_LAYOUT = 0x0200000;
constexpr unsigned long MAP_SHARED = 0x01;
constexpr unsigned long MAP_FIXED = 0x10;

unsigned long page_align(unsigned long v) { return (v + PAGE_SIZE - 1) & PAGE_MASK; }

unsigned long stack_limit(const task_struct *tsk)
{
	return tsk->signal ? tsk->signal->rlim[RLIMIT_STACK].rlim_cur : RLIM_INFINITY;
}

bool mmap_is_legacy(const task_struct *tsk)
{
	return (tsk->personality & ADDR_COMPAT_LAYOUT) || stack_limit(tsk) == RLIM_INFINITY ||
	       legacy_va_layout;
}

// The first address of a mapping at addr with its offset's colour.
unsigned long colour_align(unsigned long addr, unsigned long pgoff)
{
	return ((addr + shm_align_mask) & ~shm_align_mask) + ((pgoff << PAGE_SHIFT) & shm_align_mask);
}

enum class direction { bottom_up, top_down };

unsigned long get_unmapped_area_common(filp *file, unsigned long addr, unsigned long len,
				       unsigned long pgoff, unsigned long flags, direction dir)
{
	mm_struct *mm = get_current()->mm;
	if (len > TASK_SIZE)
		return static_cast<unsigned long>(-ENOMEM);

	if (flags & MAP_FIXED) {
		if (TASK_SIZE - len < addr)
			return static_cast<unsigned long>(-EINVAL);
		// A shared fixed mapping must have its offset's colour.
		if ((flags & MAP_SHARED) && ((addr - (pgoff << PAGE_SHIFT)) & shm_align_mask))
			return static_cast<unsigned long>(-EINVAL);
		return addr;
	}

	bool colour = file || (flags & MAP_SHARED);
	if (addr) {
		addr = colour ? colour_align(addr, pgoff) : page_align(addr);
		vm_area_struct *vma = find_vma(mm, addr);
		if (TASK_SIZE - len >= addr && (!vma || addr + len <= vma->start))
			return addr;
	}

	vm_unmapped_area_request r = {};
	r.length = static_cast<u32>(len);
	r.align_mask = colour ? static_cast<u32>(PAGE_MASK & shm_align_mask) : 0;
	r.align_offset = static_cast<u32>(pgoff << PAGE_SHIFT);
	if (dir == direction::top_down) {
		r.flags = VM_UNMAPPED_AREA_TOPDOWN;
		r.low_limit = PAGE_SIZE;
		r.high_limit = static_cast<u32>(mm->map_base);
		unsigned long found = vm_gap_search_top_down(&r);
		// A failed top-down search tries bottom-up before it gives up.
		if (!(found & ~PAGE_MASK))
			return found;
	}
	r.flags = 0;
	r.low_limit = static_cast<u32>(mm->map_base);
	r.high_limit = static_cast<u32>(TASK_SIZE);
	return vm_gap_search_bottom_up(&r);
}

}  // namespace

unsigned long mips_mmap_random_offset()
{
	return (static_cast<unsigned long>(get_random_int()) << PAGE_SHIFT) & 0x00FFFFFF;
}

void mips_choose_mmap_layout(mm_struct *mm)
{
	task_struct *tsk = get_current();
	unsigned long r = (tsk->flags & PF_RANDOMIZE) ? mips_mmap_random_offset() : 0;
	if (mmap_is_legacy(tsk)) {
		mm->map_base = TASK_UNMAPPED_BASE + r;
		mm->place_area = mips_get_unmapped_area_bottom_up;
		return;
	}
	unsigned long gap = stack_limit(tsk);
	if (gap < MIN_GAP)
		gap = MIN_GAP;
	else if (gap > MAX_GAP)
		gap = MAX_GAP;
	mm->map_base = page_align(TASK_SIZE - gap - r);
	mm->place_area = mips_get_unmapped_area_top_down;
}

unsigned long mips_get_unmapped_area_bottom_up(filp *file, unsigned long addr, unsigned long len,
					       unsigned long pgoff, unsigned long flags)
{
	return get_unmapped_area_common(file, addr, len, pgoff, flags, direction::bottom_up);
}

unsigned long mips_get_unmapped_area_top_down(filp *file, unsigned long addr, unsigned long len,
					      unsigned long pgoff, unsigned long flags)
{
	return get_unmapped_area_common(file, addr, len, pgoff, flags, direction::top_down);
}

unsigned long mips_randomize_heap_start(mm_struct *mm)
{
	unsigned long base = mm->heap_end;
	unsigned long candidate =
		page_align(base + ((static_cast<unsigned long>(get_random_int()) << PAGE_SHIFT) & 0x007FFFFF));
	return candidate < base ? base : candidate;
}

}  // namespace quarn
