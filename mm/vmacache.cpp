// The per-task area cache: four areas a task found in its own address
// space, one slot per (address >> 12) & 3, valid while the task's
// generation equals the space's vmacache_seqnum. Removing or relinking
// areas bumps the sequence number, so every task discards its slots at its
// next lookup without anyone touching them.
#include "mm.h"
#include "rcupdate.h"
#include "sched.h"
#include "task.h"

namespace quarn {

namespace {

unsigned int vmacache_slot(unsigned long addr) { return (addr >> PAGE_SHIFT) & (VMACACHE_SIZE - 1); }

void vmacache_clear(task_struct *tsk)
{
	for (unsigned int i = 0; i < VMACACHE_SIZE; i++)
		tsk->vmacache[i] = nullptr;
}

// Only the current task's own space, and never from a kernel thread (which
// may borrow a space that is not its own).
bool vmacache_usable(const task_struct *tsk, const mm_struct *mm)
{
	return tsk->mm == mm && !(tsk->flags & PF_KTHREAD);
}

}  // namespace

vm_area_struct *vmacache_lookup(mm_struct *mm, unsigned long addr)
{
	task_struct *tsk = get_current();
	if (!vmacache_usable(tsk, mm))
		return nullptr;
	if (tsk->vmacache_seqnum != mm->vmacache_seqnum) {
		tsk->vmacache_seqnum = mm->vmacache_seqnum;
		vmacache_clear(tsk);
		return nullptr;
	}
	for (unsigned int i = 0; i < VMACACHE_SIZE; i++) {
		vm_area_struct *vma = tsk->vmacache[i];
		if (!vma)
			continue;
		if (vma->mm != mm)
			return nullptr;
		if (vma->start <= addr && vma->end > addr)
			return vma;
	}
	return nullptr;
}

void vmacache_store(unsigned long addr, vm_area_struct *vma)
{
	task_struct *tsk = get_current();
	if (!vmacache_usable(tsk, vma->mm))
		return;
	tsk->vmacache[vmacache_slot(addr)] = vma;
}

void vmacache_invalidate(mm_struct *mm)
{
	if (++mm->vmacache_seqnum == 0)
		vmacache_flush_all_users(mm);
}

void vmacache_flush_all_users(mm_struct *mm)
{
	// A space of one user is the current task's: its stale slots go at its
	// next lookup, when the generations differ once more.
	if (atomic_read(&mm->mm_users) == 1)
		return;
	// Every thread of every process using mm: after a wrap to 0 a stale
	// generation could look current again.
	rcu_read_lock();
	task_struct *p, *t;
	for_each_process(p) {
		if (!p->signal)
			continue;
		for_each_thread(p, t)
			if (t->mm == mm)
				vmacache_clear(t);
	}
	rcu_read_unlock();
}

}  // namespace quarn
