// The out-of-memory killer. When reclaim has nothing left for a request
// that may enter file systems, or a user fault found no memory, one
// process is picked by its badness (its resident, swap and page-table
// pages, moved by its oom_score_adj) and killed with SIGKILL; its thread
// becomes a victim that may use the reserves so that it can exit. While a
// victim exists new decisions abort, so one kill is in flight at a time.
// Decisions are serialised by the zones' OOM lock.
//
// A victim may sleep uninterruptibly on a lock that the allocating task
// holds across its allocation (a registry's semaphore around a creation),
// and then never exits. Once decisions have waited longer than a victim
// needs to exit, an allocation that may fail is failed (its caller lets go
// of what the victim waits for), and one that may not (or a user fault)
// passes over the stuck victims and has another task killed.
#include "capability.h"
#include "cred.h"
#include "init.h"
#include "irqflags.h"
#include "jiffies.h"
#include "mm.h"
#include "mmzone.h"
#include "notifier.h"
#include "oom.h"
#include "panic.h"
#include "printk.h"
#include "ratelimit.h"
#include "rcupdate.h"
#include "sched.h"
#include "signal.h"
#include "task.h"
#include "timer.h"

#include "oom_internal.h"
#include "task_state.h"

namespace quarn {

int sysctl_panic_on_oom;
int sysctl_oom_kill_allocating_task;
int sysctl_oom_dump_tasks = 1;

namespace {

BLOCKING_NOTIFIER_HEAD(oom_notify_list);

// A victim normally exits within a few ticks.
constexpr unsigned long OOM_VICTIM_GRACE = HZ;
// An allocation that waits for a victim comes back to the decision every
// few ticks; a longer pause ends the wait.
constexpr unsigned long OOM_WAIT_GAP = HZ / 10;

// Decisions have been held up by a victim or an exiting task since
// oom_wait_since, the last time at oom_wait_last; cleared when a kill goes
// ahead or a victim exits.
bool oom_waiting;
unsigned long oom_wait_since;
unsigned long oom_wait_last;

bool oom_wait_going_on() { return oom_waiting && !time_after(jiffies, oom_wait_last + OOM_WAIT_GAP); }

bool oom_wait_overdue() { return oom_wait_going_on() && time_after(jiffies, oom_wait_since + OOM_VICTIM_GRACE); }

// A decision held up: the wait goes on, or starts now.
void oom_wait_note()
{
	if (!oom_wait_going_on()) {
		oom_waiting = true;
		oom_wait_since = jiffies;
	}
	oom_wait_last = jiffies;
}

inline unsigned long pages_to_kb(unsigned long pages) { return pages << (PAGE_SHIFT - 10); }

int task_oom_score_adj(const task_struct *task) { return task->signal ? task->signal->oom_score_adj : 0; }

bool oom_unkillable_task(const task_struct *task)
{
	return task->tgid == 1 || (task->flags & PF_KTHREAD);
}

// The first thread of the task's process that still has an address space.
task_struct *oom_thread_with_mm(task_struct *task)
{
	if (task->mm)
		return task;
	if (!task->signal)
		return nullptr;
	task_struct *t;
	for_each_thread(task, t)
		if (t->mm)
			return t;
	return nullptr;
}

// Exiting and not dumping core: its memory is about to come free.
bool task_will_free_mem(const task_struct *task)
{
	return (task->flags & PF_EXITING) && !(task->signal && (task->signal->flags & SIGNAL_GROUP_COREDUMP));
}

void mark_oom_victim(task_struct *task)
{
	if (test_tsk_thread_flag(task, TIF_MEMDIE))
		return;
	set_tsk_thread_flag(task, TIF_MEMDIE);
}

unsigned long mm_rss_pages(const mm_struct *mm) { return static_cast<unsigned long>(mm->rss_file + mm->rss_anon); }

void dump_tasks()
{
	pr_info("[ pid ]   uid  tgid total_vm      rss nr_ptes nr_pmds swapents oom_score_adj name\n");
	task_struct *p;
	rcu_read_lock();
	for_each_process(p) {
		if (oom_unkillable_task(p))
			continue;
		task_struct *t = oom_thread_with_mm(p);
		if (!t)
			continue;
		mm_struct *mm = t->mm;
		pr_info("[%5d] %5d %5d %8lu %8lu %7ld %7ld %8lu         %5hd %s\n", t->pid,
			t->real_cred ? static_cast<int>(t->real_cred->uid) : 0, t->tgid, mm->total_vm, mm_rss_pages(mm),
			mm->nr_ptes, 0L, static_cast<unsigned long>(mm->rss_swapents),
			static_cast<short>(task_oom_score_adj(t)), t->comm);
	}
	rcu_read_unlock();
}

void dump_header(gfp_t gfp, int order)
{
	task_struct *cur = get_current();
	pr_warn("%s invoked oom-killer: gfp_mask=0x%x, order=%d, oom_score_adj=%hd\n", cur->comm,
		static_cast<unsigned int>(gfp), order, static_cast<short>(task_oom_score_adj(cur)));
	mm_dump_stack();
	memory_info_print(1);
	if (sysctl_oom_dump_tasks)
		dump_tasks();
}

void send_forced_sigkill(task_struct *task) { signal_send_info_locked(SIGKILL, SIGINFO_MARK_FORCED, task, 1); }

// Kills p (a reference held, dropped here) or, in its place, its child
// with the highest badness that has an address space of its own.
void oom_kill_process(task_struct *p, gfp_t gfp, int order, unsigned long points, unsigned long totalpages,
		      const char *message)
{
	static DEFINE_RATELIMIT_STATE(oom_rs, 5 * 250, 10);
	if (p->mm && task_will_free_mem(p)) {
		mark_oom_victim(p);
		put_task_struct(p);
		return;
	}
	if (__ratelimit(&oom_rs))
		dump_header(gfp, order);
	pr_err("%s: Kill process %d (%s) score %lu or sacrifice child\n", message, p->pid, p->comm, points);

	task_struct *victim = p;
	unsigned long victim_points = 0;
	rcu_read_lock();
	task_struct *t;
	for_each_thread(p, t) {
		task_struct *child;
		list_for_each_entry(child, &t->children, sibling) {
			// A child sharing the space would free nothing by dying.
			if (child->mm == p->mm)
				continue;
			unsigned long child_points = oom_task_badness_score(child, totalpages);
			if (child_points > victim_points) {
				put_task_struct(victim);
				victim = child;
				victim_points = child_points;
				get_task_struct(victim);
			}
		}
	}
	rcu_read_unlock();

	task_struct *holder = oom_thread_with_mm(victim);
	if (!holder) {
		put_task_struct(victim);
		return;
	}
	if (holder != victim) {
		get_task_struct(holder);
		put_task_struct(victim);
		victim = holder;
	}
	mm_struct *mm = victim->mm;
	mark_oom_victim(victim);
	pr_err("Killed process %d (%s) total-vm:%lukB, anon-rss:%lukB, file-rss:%lukB\n", victim->pid, victim->comm,
	       pages_to_kb(mm->total_vm), pages_to_kb(static_cast<unsigned long>(mm->rss_anon)),
	       pages_to_kb(static_cast<unsigned long>(mm->rss_file)));

	// Other processes of the same space keep it alive unless they die too.
	rcu_read_lock();
	task_struct *q;
	for_each_process(q) {
		if (q->mm != mm || same_thread_group(q, victim) || (q->flags & PF_KTHREAD))
			continue;
		if (task_oom_score_adj(q) == OOM_SCORE_ADJ_MIN_VALUE)
			continue;
		pr_err("Kill process %d (%s) sharing same memory\n", q->pid, q->comm);
		send_forced_sigkill(q);
	}
	rcu_read_unlock();
	send_forced_sigkill(victim);
	put_task_struct(victim);
}

task_struct *const OOM_ABORT = reinterpret_cast<task_struct *>(-1);

// The process to kill (a reference taken), none, or OOM_ABORT when a kill
// is already under way. With pass_stuck, victims and exiting tasks are
// passed over as though they were not there; when only they were found,
// the answer is OOM_ABORT still, never none.
task_struct *select_bad_process(unsigned long *ppoints, unsigned long totalpages, bool force, bool pass_stuck)
{
	task_struct *chosen = nullptr;
	bool passed = false;
	unsigned long chosen_points = 0;
	task_struct *g, *p;
	rcu_read_lock();
	for_each_process(g) {
		for_each_thread(g, p) {
			if (oom_unkillable_task(p))
				continue;
			if (test_tsk_thread_flag(p, TIF_MEMDIE) && !force) {
				if (pass_stuck) {
					passed = true;
					continue;
				}
				rcu_read_unlock();
				return OOM_ABORT;
			}
			if (!p->mm)
				continue;
			if (task_will_free_mem(p) && !force) {
				if (pass_stuck) {
					passed = true;
					continue;
				}
				rcu_read_unlock();
				return OOM_ABORT;
			}
			unsigned long points = oom_task_badness_score(p, totalpages);
			if (!points || points < chosen_points)
				continue;
			// On a tie the group leader already chosen stays.
			if (points == chosen_points && thread_group_leader(chosen))
				continue;
			chosen = p;
			chosen_points = points;
		}
	}
	if (chosen)
		get_task_struct(chosen);
	rcu_read_unlock();
	*ppoints = oom_score_shown(chosen_points, totalpages);
	if (!chosen && passed)
		return OOM_ABORT;
	return chosen;
}

// False when nothing was done: the caller's allocation may fail and
// victims have not exited in time.
bool out_of_memory_core(gfp_t gfp, int order, bool force, bool may_fail)
{
	unsigned long freed = 0;
	blocking_notifier_call_chain(&oom_notify_list, 0, &freed);
	if (freed > 0)
		return true;

	task_struct *cur = get_current();
	// Dying already: let it have the reserves and finish.
	if (cur->mm && (fatal_signal_pending(cur) || task_will_free_mem(cur))) {
		mark_oom_victim(cur);
		return true;
	}
	// Every allocation here is unconstrained: both settings panic.
	if (sysctl_panic_on_oom) {
		dump_header(gfp, order);
		panic("Out of memory: %s panic_on_oom is enabled\n",
		      sysctl_panic_on_oom == 2 ? "compulsory" : "system-wide");
	}
	unsigned long totalpages = totalram_pages ? totalram_pages : 1;
	if (sysctl_oom_kill_allocating_task && cur->mm && !oom_unkillable_task(cur) &&
	    task_oom_score_adj(cur) != OOM_SCORE_ADJ_MIN_VALUE) {
		get_task_struct(cur);
		oom_kill_process(cur, gfp, order, 0, totalpages, "Out of memory (oom_kill_allocating_task)");
		return true;
	}
	bool overdue = !force && oom_wait_overdue();
	if (overdue && may_fail) {
		oom_wait_note();
		return false;
	}
	unsigned long points = 0;
	task_struct *p = select_bad_process(&points, totalpages, force, overdue);
	if (!p) {
		dump_header(gfp, order);
		panic("Out of memory and no killable processes...\n");
	}
	if (p == OOM_ABORT) {
		oom_wait_note();
		return true;
	}
	oom_waiting = false;
	oom_kill_process(p, gfp, order, points, totalpages, "Out of memory");
	// Give the victim a moment to exit.
	schedule_timeout_killable(1);
	return true;
}

}  // namespace

unsigned long oom_task_badness_score(task_struct *task, unsigned long totalpages)
{
	if (oom_unkillable_task(task))
		return 0;
	task_struct *t = oom_thread_with_mm(task);
	if (!t)
		return 0;
	int adj = task_oom_score_adj(t);
	if (adj == OOM_SCORE_ADJ_MIN_VALUE)
		return 0;
	mm_struct *mm = t->mm;
	long points = static_cast<long>(mm_rss_pages(mm)) + mm->rss_swapents + mm->nr_ptes;
	bool admin = task_holds_capability_noaudit(t, CAP_SYS_ADMIN);
	return static_cast<unsigned long>(oom_points_adjusted(points, admin, adj, totalpages));
}

void oom_victim_exit_notify(task_struct *task)
{
	if (!test_tsk_thread_flag(task, TIF_MEMDIE))
		return;
	clear_tsk_thread_flag(task, TIF_MEMDIE);
	// The next victim gets its own time to exit.
	oom_waiting = false;
}

int register_oom_notifier(notifier_entry *nb) { return blocking_notifier_chain_register(&oom_notify_list, nb); }
int unregister_oom_notifier(notifier_entry *nb) { return blocking_notifier_chain_unregister(&oom_notify_list, nb); }

bool oom_zones_try_lock(zonelist *list, gfp_t gfp)
{
	int high = gfp_zone(gfp);
	bool ok = true;
	unsigned long flags = arch_local_irq_save();
	for (zone_ref *ref = zonelist_skip_to_eligible_zone(list->refs, high, nullptr); ref->z;
	     ref = zonelist_skip_to_eligible_zone(ref + 1, high, nullptr))
		if (zone_flag_test(ref->z, ZF_OOM_LOCKED))
			ok = false;
	if (ok)
		for (zone_ref *ref = zonelist_skip_to_eligible_zone(list->refs, high, nullptr); ref->z;
		     ref = zonelist_skip_to_eligible_zone(ref + 1, high, nullptr))
			zone_flag_set(ref->z, ZF_OOM_LOCKED);
	arch_local_irq_restore(flags);
	return ok;
}

void oom_zones_unlock(zonelist *list, gfp_t gfp)
{
	int high = gfp_zone(gfp);
	unsigned long flags = arch_local_irq_save();
	for (zone_ref *ref = zonelist_skip_to_eligible_zone(list->refs, high, nullptr); ref->z;
	     ref = zonelist_skip_to_eligible_zone(ref + 1, high, nullptr))
		zone_flag_clear(ref->z, ZF_OOM_LOCKED);
	arch_local_irq_restore(flags);
}

bool out_of_memory_for_allocation(zonelist *, gfp_t gfp, unsigned int order, const unsigned long *, bool force)
{
	return out_of_memory_core(gfp, static_cast<int>(order), force, !(gfp & GFP_NEVER_FAIL));
}

void oom_from_page_fault()
{
	zonelist *list = node_zonelist(0, GFP_STANDARD);
	// Another decision is being made: it will free memory or panic.
	if (!oom_zones_try_lock(list, GFP_STANDARD))
		return;
	// The fault is taken again on return: no failure to hand back.
	out_of_memory_core(0, 0, false, false);
	oom_zones_unlock(list, GFP_STANDARD);
}

}  // namespace quarn
