// See vm_env.h. The stand-ins replace their owners' bodies through the
// linker's --wrap (the kernel's calls of X go to __wrap_X), so they stay in
// force once the real ones exist.
#include "vm_env.h"

#include "capability.h"
#include "errno.h"
#include "vfs.h"
#include "mmap_layout.h"
#include "mmu_context.h"
#include "pagemap.h"
#include "rmap.h"
#include "signal.h"
#include "slab.h"
#include "string.h"
#include "tlbflush.h"

namespace vm_test {

u64 capabilities = ~0ULL;
forced_signal last_signal;
void (*signal_hook)(int, int, unsigned long);

namespace {

// One static record, so tasks that get their limits through task_give_limits share it, and a
// change made by set_rlimit shows in all of them.
signal_cache process_record;

bool holds(int cap) { return (capabilities >> cap) & 1; }

}  // namespace

mm_struct *mm_create() { return mm_allocate_initialised(); }

void mm_destroy(mm_struct *mm)
{
	// The counters are read between the teardown and mmput, because dropping the last reference
	// may free the record that holds them.
	mm_teardown_all_mappings(mm);
	selftest::check_eq(0L, mm->nr_ptes, "every page table freed with the space");
	selftest::check_eq(0L, mm->rss_anon + mm->rss_file, "no resident page counted after teardown");
	mmput(mm);
}

mm_struct *mm_enter(mm_struct *mm)
{
	task_struct *tsk = get_current();
	// active_mm, not mm, names the space the MMU has loaded, and the switch below needs that one
	// as its starting point.
	mm_struct *old = tsk->active_mm;
	tsk->mm = mm;
	tsk->active_mm = mm;
	tsk->flags &= ~PF_KTHREAD;
	// Cached lookups belong to the previous space. A slot left behind could answer an address
	// lookup with an area of the wrong mm.
	tsk->vmacache_seqnum = 0;
	for (auto &slot : tsk->vmacache)
		slot = nullptr;
	if (mm && !mm->place_area)
		mips_choose_mmap_layout(mm);
	mips_switch_mm(old, mm ? mm : &initial_mm);
	return old;
}

mm_struct *mm_fork_copy(mm_struct *parent)
{
	// The process code copies the running task's space.
	task_struct *tsk = get_current();
	mm_struct *own = tsk->mm;
	// The copy routine takes a task, so parent is lent to the running task for the call. active_mm
	// and the MMU stay as they are.
	tsk->mm = parent;
	mm_struct *child = mm_duplicate_for_fork(tsk);
	tsk->mm = own;
	return child;
}

pte_t pte_of(mm_struct *mm, unsigned long addr)
{
	pgd_t *pgd = pgd_offset(mm->page_dir, addr);
	// An empty directory slot has no table behind it, so pte_offset must not be followed there.
	if (pgd_none(*pgd))
		return 0;
	return *pte_offset(pgd, addr);
}

void vm_setup()
{
	task_struct *tsk = get_current();
	task_give_limits(tsk);
	tsk->flags &= ~PF_KTHREAD;
	// The boot task's (empty) descriptor table, for the descriptor checks.
	if (!tsk->files)
		tsk->files = &init_files;
	zero_pfn = (empty_zero_page - KSEG0_BASE) >> PAGE_SHIFT;
	if (!vm_area_cachep)
		vm_area_cachep = kmem_cache_create("vm_area_struct", sizeof(vm_area_struct), 4, SLAB_PANIC, nullptr);
	user_reserve_init();
	admin_reserve_init();
}

void task_give_limits(task_struct *tsk)
{
	if (!tsk->signal) {
		INIT_LIST_HEAD(&process_record.thread_head);
		for (auto &limit : process_record.rlim)
			limit = {RLIM_INFINITY, RLIM_INFINITY};
		// The stack is the exception to the unlimited defaults: a soft limit of 8 MiB (8 << 20).
		process_record.rlim[RLIMIT_STACK] = {8u << 20, RLIM_INFINITY};
		tsk->signal = &process_record;
	}
}

void set_rlimit(unsigned int which, u32 value) { get_current()->signal->rlim[which].rlim_cur = value; }

}  // namespace vm_test

using namespace quarn;
using vm_test::holds;

extern "C" {

bool __wrap__ZN5quarn7capableEi(int cap) { return holds(cap); }

int __wrap__ZN5quarn19cap_vm_commit_checkEPNS_9mm_structEl(mm_struct *mm, long pages)
{
	return overcommit_check_and_charge(mm, pages, holds(CAP_SYS_ADMIN));
}

int __wrap__ZN5quarn26cap_check_low_mmap_addressEm(unsigned long addr)
{
	if (addr < mmap_min_addr && !holds(CAP_SYS_RAWIO))
		return -EPERM;
	return 0;
}


int __wrap__ZN5quarn20signal_force_on_taskEiPNS_7siginfoEPNS_11task_structE(int signo, siginfo *info, task_struct *)
{
	// info can be a small marker instead of a pointer. Values 0 to 2 are not dereferenced, and
	// code and address are then recorded as 0.
	bool detailed = reinterpret_cast<uintptr_t>(info) > 2;
	vm_test::last_signal.signo = signo;
	vm_test::last_signal.code = detailed ? info->si_code : 0;
	vm_test::last_signal.addr = detailed ? info->fields.fault.addr : 0;
	vm_test::last_signal.count++;
	// The hook runs last, so it can already read the complete record in last_signal.
	if (vm_test::signal_hook)
		vm_test::signal_hook(signo, vm_test::last_signal.code, vm_test::last_signal.addr);
	return 0;
}

void __wrap__ZN5quarn9force_sigEiPNS_11task_structE(int signo, task_struct *task)
{
	__wrap__ZN5quarn20signal_force_on_taskEiPNS_7siginfoEPNS_11task_structE(signo, nullptr, task);
}

bool __wrap__ZN5quarn19signal_is_unhandledEPNS_11task_structEi(task_struct *, int) { return false; }

}  // extern "C"
