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

signal_cache process_record;

bool holds(int cap) { return (capabilities >> cap) & 1; }

}  // namespace

mm_struct *mm_create()
{
	auto *mm = static_cast<mm_struct *>(kzalloc(sizeof(mm_struct), GFP_STANDARD));
	auto *dir = reinterpret_cast<pgd_t *>(__get_free_page(GFP_STANDARD));
	if (!mm || !dir)
		return nullptr;
	page_directory_init_user_half(dir);
	memcpy(dir + USER_PTRS_PER_PGD, kernel_reference_page_directory + USER_PTRS_PER_PGD,
	       (PTRS_PER_PGD - USER_PTRS_PER_PGD) * sizeof(pgd_t));
	mm->page_dir = dir;
	mm->vma_tree = RB_ROOT;
	mm->task_size = USER_SPACE_LIMIT;
	atomic_set(&mm->mm_users, 1);
	atomic_set(&mm->mm_count, 1);
	init_rwsem(&mm->mmap_lock);
	INIT_LIST_HEAD(&mm->mm_list_link);
	return mm;
}

void mm_destroy(mm_struct *mm)
{
	mm_teardown_all_mappings(mm);
	selftest::check_eq(0L, mm->nr_ptes, "every page table freed with the space");
	selftest::check_eq(0L, mm->rss_anon + mm->rss_file, "no resident page counted after teardown");
	free_page(reinterpret_cast<unsigned long>(mm->page_dir));
	kfree(mm);
}

mm_struct *mm_enter(mm_struct *mm)
{
	task_struct *tsk = get_current();
	mm_struct *old = tsk->active_mm;
	tsk->mm = mm;
	tsk->active_mm = mm;
	tsk->flags &= ~PF_KTHREAD;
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
	mm_struct *child = mm_create();
	down_write(&parent->mmap_lock);
	child->place_area = parent->place_area;
	child->map_base = parent->map_base;
	child->total_vm = parent->total_vm;
	child->shared_vm = parent->shared_vm;
	child->exec_vm = parent->exec_vm;
	child->stack_vm = parent->stack_vm;
	child->code_start = parent->code_start;
	child->code_end = parent->code_end;
	child->data_start = parent->data_start;
	child->data_end = parent->data_end;
	child->heap_start = parent->heap_start;
	child->heap_end = parent->heap_end;
	child->stack_start = parent->stack_start;
	child->args_start = parent->args_start;
	child->args_end = parent->args_end;
	child->environ_start = parent->environ_start;
	child->environ_end = parent->environ_end;
	vm_area_struct *prev = nullptr;
	rbtree_node **link = &child->vma_tree.rb_node, *rb_parent = nullptr;
	for (vm_area_struct *vma = parent->vma_list; vma; vma = vma->next) {
		if (vma->vm_flags & VMA_DONTCOPY) {
			mm_vm_counters_account(child, vma->vm_flags, vma->file, -static_cast<long>(vma_pages(vma)));
			continue;
		}
		if ((vma->vm_flags & VMA_ACCOUNT) && cap_vm_commit_check(child, static_cast<long>(vma_pages(vma))))
			break;
		auto *copy = static_cast<vm_area_struct *>(kmem_cache_alloc(vm_area_cachep, GFP_STANDARD));
		*copy = *vma;
		INIT_LIST_HEAD(&copy->anon_chain);
		copy->mm = child;
		if (anon_rmap_fork_vma(copy, vma))
			break;
		copy->vm_flags &= ~VMA_LOCKED;
		copy->next = nullptr;
		copy->prev = prev;
		if (prev)
			prev->next = copy;
		else
			child->vma_list = copy;
		vma_rbtree_link(child, copy, link, rb_parent);
		rb_parent = &copy->tree_node;
		link = &copy->tree_node.rb_right;
		child->map_count++;
		prev = copy;
		page_tables_copy_for_fork(child, parent, vma);
		if (copy->ops && copy->ops->open)
			copy->ops->open(copy);
	}
	tlb_flush_mm_by_new_asid(parent);
	up_write(&parent->mmap_lock);
	child->hiwater_rss = static_cast<unsigned long>(child->rss_file + child->rss_anon);
	child->hiwater_vm = child->total_vm;
	return child;
}

pte_t pte_of(mm_struct *mm, unsigned long addr)
{
	pgd_t *pgd = pgd_offset(mm->page_dir, addr);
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

mm_struct *__wrap__ZN5quarn11get_task_mmEPNS_11task_structE(task_struct *task)
{
	mm_struct *mm = task->mm;
	if (mm)
		atomic_inc(&mm->mm_users);
	return mm;
}

void __wrap__ZN5quarn5mmputEPNS_9mm_structE(mm_struct *mm) { atomic_dec(&mm->mm_users); }

void __wrap__ZN5quarn8__mmdropEPNS_9mm_structE(mm_struct *) {}

int __wrap__ZN5quarn20signal_force_on_taskEiPNS_7siginfoEPNS_11task_structE(int signo, siginfo *info, task_struct *)
{
	bool detailed = reinterpret_cast<uintptr_t>(info) > 2;
	vm_test::last_signal.signo = signo;
	vm_test::last_signal.code = detailed ? info->si_code : 0;
	vm_test::last_signal.addr = detailed ? info->fields.fault.addr : 0;
	vm_test::last_signal.count++;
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
