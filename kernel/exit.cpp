// Task exit and reaping. do_exit tears down what a task holds, hands its
// children to a new parent, tells its own parent and switches away for the
// last time; the task then waits as a zombie until a wait call reaps it,
// or is reaped at once when nobody will wait for it.
//
// The task-list lock is the disabling of interrupts. The zombie-to-dead
// step is a compare-and-exchange, so that two waiting threads of one
// parent cannot reap the same child; reaped tasks are freed a grace period
// later, so that lock-free readers of the task lists stay safe.
#include "atomic_rmw.h"
#include "exit.h"

#include "blkdev.h"
#include "completion.h"
#include "cpu_timers.h"
#include "cred.h"
#include "errno.h"
#include "futex.h"
#include "hrtimer.h"
#include "interrupt.h"
#include "ipc.h"
#include "irqflags.h"
#include "jiffies.h"
#include "mm.h"
#include "mm_types.h"
#include "nsproxy.h"
#include "pagevec.h"
#include "panic.h"
#include "pid.h"
#include "pipe.h"
#include "posix_timers.h"
#include "preempt.h"
#include "printk.h"
#include "proc_fs.h"
#include "process.h"
#include "ptrace.h"
#include "resource.h"
#include "sched.h"
#include "signal.h"
#include "syscalls.h"
#include "task.h"
#include "task_work.h"
#include "tty.h"
#include "uaccess.h"
#include "vfs.h"
#include "wait.h"
#include "writeback.h"

namespace quarn {

namespace {

constexpr u32 PTRACE_EVENT_EXIT = 6;

bool task_is_traced(const task_struct *task) { return task->run_state & TASK_TRACED; }

bool is_global_init(const task_struct *task) { return task->tgid == 1; }

// The tracer is not in the real parent's thread group.
bool ptrace_reparented(const task_struct *child) { return !same_thread_group(child->real_parent, child->parent); }

bool signal_group_exit(const signal_cache *sig) { return (sig->flags & SIGNAL_GROUP_EXIT) || sig->group_exit_task; }

void list_del_rcu(list_link *entry)
{
	// Readers that stand on the entry can still step on to the next one.
	__list_del_entry(entry);
	entry->prev = LIST_POISON2;
}

pid *task_pid_type(task_struct *task, int type)
{
	if (type != PIDTYPE_PID)
		task = task->group_leader;
	return task->pids[type].pid;
}

bool has_group_leader_pid(task_struct *task) { return task_pid(task) == task->group_leader->pids[PIDTYPE_PID].pid; }

void delayed_put_task_struct(rcu_head *head) { put_task_struct(container_of(head, &task_struct::rcu)); }

// Interrupts are off.
void unhash_process(task_struct *task, bool group_dead)
{
	nr_threads--;
	pid_detach_task(task, PIDTYPE_PID);
	if (group_dead) {
		pid_detach_task(task, PIDTYPE_PGID);
		pid_detach_task(task, PIDTYPE_SID);
		list_del_rcu(&task->tasks);
		list_del_init(&task->sibling);
		process_count--;
	}
	list_del_rcu(&task->thread_group);
	list_del_rcu(&task->thread_node);
}

// The signal record's part of reaping; interrupts are off.
void exit_signal_bookkeeping(task_struct *task)
{
	signal_cache *sig = task->signal;
	bool group_dead = thread_group_leader(task);
	sighand_cache *sighand = task->sighand;
	tty *terminal = nullptr;

	posix_cpu_timers_detach_thread(task);
	if (group_dead) {
		posix_cpu_timers_detach_process(task);
		terminal = sig->tty;
		sig->tty = nullptr;
	} else {
		// A non-leader that exec'd carries the leader's pid.
		if (has_group_leader_pid(task))
			posix_cpu_timers_detach_process(task);
		// An exec waiting for the other threads to go.
		if (sig->notify_count > 0 && !--sig->notify_count)
			wake_up_process(sig->group_exit_task);
		if (task == sig->curr_target)
			sig->curr_target = next_thread(task);
	}

	// The dead threads' sums, read lock-free by the accounting.
	rmw_add_fetch(&sig->stats_sequence, 1, __ATOMIC_RELEASE);
	sig->utime += task->utime;
	sig->stime += task->stime;
	sig->gtime += task->gtime;
	sig->min_flt += task->min_flt;
	sig->maj_flt += task->maj_flt;
	sig->nvcsw += task->nvcsw;
	sig->nivcsw += task->nivcsw;
	sig->sum_sched_runtime += sched_task_runtime(task);
	sig->nr_threads--;
	rmw_add_fetch(&sig->stats_sequence, 1, __ATOMIC_RELEASE);

	unhash_process(task, group_dead);

	sigpending_flush(&task->pending);
	task->sighand = nullptr;
	sighand_put(sighand);
	clear_tsk_thread_flag(task, TIF_SIGPENDING);
	if (group_dead) {
		sigpending_flush(&sig->shared_pending);
		if (terminal)
			tty_kref_put(terminal);
	}
}

// ---- Orphaned process groups -----------------------------------------------------

bool has_stopped_jobs(pid *pgrp)
{
	task_struct *p;
	do_each_pid_task(pgrp, PIDTYPE_PGID, p) {
		if (p->signal->flags & SIGNAL_STOP_STOPPED)
			return true;
	}
	return false;
}

// A stopped group that loses its last link to another group of the
// session is told to hang up and go on. Interrupts are off.
void pgrp_kill_if_orphaned(task_struct *task, task_struct *parent)
{
	pid *pgrp = task_pgrp(task);
	task_struct *ignored = task;

	if (!parent)
		parent = task->real_parent;
	else
		ignored = nullptr;

	if (task_pgrp(parent) != pgrp && task_session(parent) == task_session(task) &&
	    pgrp_will_become_orphaned(pgrp, ignored) && has_stopped_jobs(pgrp)) {
		signal_send_to_pgrp_locked(SIGHUP, SIGINFO_MARK_KERNEL, pgrp);
		signal_send_to_pgrp_locked(SIGCONT, SIGINFO_MARK_KERNEL, pgrp);
	}
}

// ---- Notifying and re-parenting ---------------------------------------------------

task_struct *find_alive_thread(task_struct *task)
{
	task_struct *t;
	for_each_thread(task, t) {
		if (!(t->flags & PF_EXITING))
			return t;
	}
	return nullptr;
}

task_struct *find_child_reaper(task_struct *father)
{
	pid_namespace *ns = task_active_pid_ns(father);
	task_struct *reaper = ns->child_reaper;
	if (reaper != father)
		return reaper;

	reaper = find_alive_thread(father);
	if (reaper) {
		ns->child_reaper = reaper;
		return reaper;
	}
	local_irq_enable();
	panic("Attempted to kill init! exitcode=0x%08x\n",
	      father->signal->group_exit_code ? father->signal->group_exit_code : father->exit_code);
}

// A live thread of the same process, else the nearest subreaper ancestor
// with a live thread, else the namespace's reaper.
task_struct *find_new_reaper(task_struct *father, task_struct *child_reaper)
{
	task_struct *thread = find_alive_thread(father);
	if (thread)
		return thread;

	if (father->signal->subreaper_bits & SIGNAL_HAS_SUBREAPER) {
		for (task_struct *reaper = father; !same_thread_group(reaper, child_reaper);
		     reaper = reaper->real_parent) {
			if (reaper == &init_task)
				break;
			if (!(reaper->signal->subreaper_bits & SIGNAL_IS_SUBREAPER))
				continue;
			thread = find_alive_thread(reaper);
			if (thread)
				return thread;
		}
	}
	return child_reaper;
}

void reparent_leader(task_struct *father, task_struct *p, list_link *dead)
{
	if (p->exit_state == EXIT_DEAD)
		return;
	// The new parent is another process: it hears of the death by SIGCHLD.
	p->exit_signal = SIGCHLD;
	if (!p->ptrace && p->exit_state == EXIT_ZOMBIE && thread_group_empty(p)) {
		if (signal_notify_parent_exit(p, p->exit_signal)) {
			p->exit_state = EXIT_DEAD;
			list_add(&p->ptrace_entry, dead);
		}
	}
	pgrp_kill_if_orphaned(p, father);
}

void forget_original_parent(task_struct *father, list_link *dead)
{
	if (!list_empty(&father->ptraced))
		ptrace_release_tracees(father, dead);

	task_struct *reaper = find_child_reaper(father);
	if (list_empty(&father->children))
		return;

	reaper = find_new_reaper(father, reaper);
	task_struct *p;
	list_for_each_entry(p, &father->children, sibling) {
		task_struct *t;
		for_each_thread(p, t) {
			t->real_parent = reaper;
			if (!t->ptrace)
				t->parent = t->real_parent;
			if (t->pdeath_signal)
				signal_send_to_process(t->pdeath_signal, SIGINFO_MARK_USER, t);
		}
		if (!same_thread_group(reaper, father))
			reparent_leader(father, p, dead);
	}
	list_splice_tail_init(&father->children, &reaper->children);
}

void exit_notify(task_struct *task, bool group_dead)
{
	LIST_HEAD(dead);
	bool autoreap;

	local_irq_disable();
	forget_original_parent(task, &dead);

	if (group_dead)
		pgrp_kill_if_orphaned(task->group_leader, nullptr);

	if (task->ptrace) {
		int sig = (thread_group_leader(task) && thread_group_empty(task) && !ptrace_reparented(task))
				  ? task->exit_signal
				  : SIGCHLD;
		autoreap = signal_notify_parent_exit(task, sig);
	} else if (thread_group_leader(task)) {
		// A leader with other threads waits for the last of them.
		autoreap = thread_group_empty(task) && signal_notify_parent_exit(task, task->exit_signal);
	} else {
		autoreap = true;
	}

	task->exit_state = autoreap ? EXIT_DEAD : EXIT_ZOMBIE;
	if (task->exit_state == EXIT_DEAD)
		list_add(&task->ptrace_entry, &dead);

	// An exec of another thread waits for the old leader to become a zombie.
	if (task->signal->notify_count < 0)
		wake_up_process(task->signal->group_exit_task);
	local_irq_enable();

	task_struct *p, *n;
	list_for_each_entry_safe(p, n, &dead, ptrace_entry) {
		list_del_init(&p->ptrace_entry);
		exit_release_dead_task(p);
	}
}

void exit_mm(task_struct *task)
{
	mm_struct *mm = task->mm;

	task_mm_release_cleanup(task, mm);
	if (!mm)
		return;
	down_read(&mm->mmap_lock);
	// The space stays the active one until the final switch away.
	mmgrab(mm);
	task->mm = nullptr;
	up_read(&mm->mmap_lock);
	mmput(mm);
	if (test_tsk_thread_flag(task, TIF_MEMDIE)) {
		oom_victim_exit_notify(task);
		clear_tsk_thread_flag(task, TIF_MEMDIE);
	}
}

}  // namespace

void exit_wake_parent_waiters(task_struct *child, task_struct *parent)
{
	__wake_up_sync_key(&parent->signal->wait_chldexit, TASK_INTERRUPTIBLE, 1, child);
}

bool pgrp_will_become_orphaned(pid *pgrp, task_struct *ignored)
{
	task_struct *p;
	do_each_pid_task(pgrp, PIDTYPE_PGID, p) {
		if (p == ignored || (p->exit_state && thread_group_empty(p)) || is_global_init(p->real_parent))
			continue;
		if (task_pgrp(p->real_parent) != pgrp && task_session(p->real_parent) == task_session(p))
			return false;
	}
	return true;
}

bool pgrp_current_is_orphaned()
{
	unsigned long flags;
	local_irq_save(flags);
	bool orphaned = pgrp_will_become_orphaned(task_pgrp(get_current()), nullptr);
	local_irq_restore(flags);
	return orphaned;
}

void exit_release_dead_task(task_struct *p)
{
	for (;;) {
		atomic_dec(&p->real_cred->user->processes);
		proc_drop_task_dentries(p);

		unsigned long flags;
		local_irq_save(flags);
		if (p->ptrace)
			ptrace_unlink_tracee(p);
		exit_signal_bookkeeping(p);

		// The last thread of a zombie leader takes the leader with it when
		// the leader's parent does not wait.
		task_struct *leader = p->group_leader;
		bool zap_leader = false;
		if (leader != p && thread_group_empty(leader) && leader->exit_state == EXIT_ZOMBIE) {
			zap_leader = signal_notify_parent_exit(leader, leader->exit_signal);
			if (zap_leader)
				leader->exit_state = EXIT_DEAD;
		}
		local_irq_restore(flags);

		call_rcu(&p->rcu, delayed_put_task_struct);
		if (!zap_leader)
			return;
		p = leader;
	}
}

void do_exit(long code)
{
	task_struct *task = get_current();

	if (in_interrupt())
		panic("Aiee, killing interrupt handler!");
	if (!task->pid)
		panic("Attempted to kill the idle task!");

	set_addr_limit(USER_ADDR_LIMIT);

	if (task->ptrace & (1u << (3 + PTRACE_EVENT_EXIT))) {
		task->ptrace_message = static_cast<unsigned long>(code);
		ptrace_report_trap(static_cast<int>(PTRACE_EVENT_EXIT << 8 | SIGTRAP));
	}

	// An oops while exiting: the task cannot be taken apart a second time.
	if (task->flags & PF_EXITING) {
		printk(KERN_ALERT "Fixing recursive fault but reboot is needed!\n");
		task->flags |= PF_EXITPIDONE;
		set_current_state(TASK_UNINTERRUPTIBLE);
		schedule();
	}

	signal_mark_exiting(task);

	s32 count = preempt_count() & ~PREEMPT_ACTIVE;
	if (count)
		printk(KERN_INFO "note: %s[%d] exited with preempt_count %d\n", task->comm, task->pid, count);

	bool group_dead = atomic_dec_and_test(&task->signal->live);
	if (group_dead) {
		hrtimer_cancel(&task->signal->real_timer);
		posix_timers_delete_all_of_process(task->signal);
		if (task->mm) {
			unsigned long rss = static_cast<unsigned long>(task->mm->rss_file + task->mm->rss_anon);
			if (rss < task->mm->hiwater_rss)
				rss = task->mm->hiwater_rss;
			if (task->signal->maxrss < rss)
				task->signal->maxrss = rss;
		}
	}
	task->exit_code = static_cast<int>(code);

	exit_mm(task);

	sem_undo_apply_on_exit(task);
	shm_detach_segments_on_exit(task);
	if (task->files)
		open_files_drop_for_task(task);
	if (task->fs)
		fs_root_cwd_drop_for_task(task);
	if (group_dead)
		tty_disassociate_session_terminal(1);
	nsproxy_exit(task);
	task_work_run_pending();
	mips_thread_exit_hook();

	exit_notify(task, group_dead);

	if (task->pi_state_cache) {
		futex_pi_state_free(task->pi_state_cache);
		task->pi_state_cache = nullptr;
	}
	task->flags |= PF_EXITPIDONE;
	if (task->io_context)
		task_release_io_context(task);
	if (task->splice_pipe)
		pipe_info_free(task->splice_pipe);
	if (task->task_frag.pg)
		put_page(task->task_frag.pg);
	rmw_add_fetch(&dirty_throttle_leaks, static_cast<unsigned long>(task->nr_dirtied), __ATOMIC_RELAXED);

	// The final switch: the scheduler drops the task's own reference.
	__set_current_state(TASK_DEAD);
	task->flags |= PF_NOFREEZE;
	schedule();
	for (;;)
		barrier();
}

void complete_and_exit(completion *comp, long code)
{
	if (comp)
		complete(comp);
	do_exit(code);
}

void exit_thread_group(int code)
{
	task_struct *task = get_current();
	signal_cache *sig = task->signal;

	if (signal_group_exit(sig)) {
		code = sig->group_exit_code;
	} else if (!thread_group_empty(task)) {
		unsigned long flags;
		local_irq_save(flags);
		if (signal_group_exit(sig)) {
			// Another thread got there first.
			code = sig->group_exit_code;
		} else {
			sig->group_exit_code = code;
			sig->flags = SIGNAL_GROUP_EXIT;
			signal_kill_other_threads(task);
		}
		local_irq_restore(flags);
	}
	do_exit(code);
}

long syscall_exit(int status) { do_exit((status & 0xff) << 8); }

long syscall_exit_group(int status) { exit_thread_group((status & 0xff) << 8); }

// ---- The wait calls ----------------------------------------------------------------------

namespace {

struct wait_request {
	int type;  // PIDTYPE_PID, PIDTYPE_PGID or PIDTYPE_ANY
	int options;
	pid *wpid;
	user_ptr<siginfo> infop;
	user_ptr<int> stat;
	user_ptr<rusage> rusage_ptr;
	waitqueue_entry child_wait;
	int notask_error;
};

// The siginfo words waitid reports, at their byte offsets.
constexpr unsigned int SI_SIGNO = 0, SI_CODE = 4, SI_ERRNO = 8, SI_PID = 12, SI_UID = 16, SI_STATUS = 20;

struct info_word {
	unsigned int offset;
	int value;
};

// Stores the words in the order given; the first fault ends it.
template <size_t N>
int put_info_words(user_ptr<siginfo> infop, const info_word (&words)[N])
{
	for (const info_word &w : words)
		if (put_user(w.value, user_ptr<int>(infop.addr + w.offset)))
			return -EFAULT;
	return 0;
}

// The user-visible form of a child code.
int user_code(int why) { return static_cast<s16>(why & 0xffff); }

bool eligible_pid(const wait_request *wo, task_struct *p)
{
	return wo->type == PIDTYPE_ANY || task_pid_type(p, wo->type) == wo->wpid;
}

int eligible_child(const wait_request *wo, bool ptrace, task_struct *p)
{
	if (!eligible_pid(wo, p))
		return 0;
	// A clone child (another exit signal) is seen with __WCLONE only, an
	// ordinary one without it; __WALL and the tracer see both.
	if (ptrace || (wo->options & __WALL))
		return 1;
	if ((p->exit_signal != SIGCHLD) ^ !!(wo->options & __WCLONE))
		return 0;
	return 1;
}

int wait_child_wake_filter(waitqueue_entry *entry, unsigned int mode, int sync, void *key)
{
	wait_request *wo = container_of(entry, &wait_request::child_wait);
	task_struct *p = static_cast<task_struct *>(key);

	if (!eligible_pid(wo, p))
		return 0;
	if ((wo->options & __WNOTHREAD) && entry->private_data != p->parent)
		return 0;
	return default_wake_function(entry, mode, sync, key);
}

int fill_rusage(const wait_request *wo, task_struct *p)
{
	if (wo->rusage_ptr.is_null())
		return 0;
	rusage r = {};
	task_getrusage(p, RUSAGE_BOTH, &r);
	return copy_to_user(wo->rusage_ptr, &r, sizeof(r)) ? -EFAULT : 0;
}

// Reports without reaping; the caller holds a task reference, which goes.
int wait_report_without_reaping(wait_request *wo, task_struct *p, int pid_nr, u32 uid, int why, int status)
{
	int retval = fill_rusage(wo, p);
	put_task_struct(p);
	user_ptr<siginfo> infop = wo->infop;
	if (!retval && !infop.is_null())
		retval = put_info_words(infop, {{SI_SIGNO, SIGCHLD}, {SI_ERRNO, 0}, {SI_CODE, user_code(why)},
						{SI_PID, pid_nr}, {SI_UID, static_cast<int>(uid)}, {SI_STATUS, status}});
	if (!retval)
		retval = pid_nr;
	return retval;
}

void decode_exit_code(int exit_code, int *why, int *status)
{
	if ((exit_code & 0x7f) == 0) {
		*why = CLD_EXITED;
		*status = exit_code >> 8;
	} else {
		*why = (exit_code & 0x80) ? CLD_DUMPED : CLD_KILLED;
		*status = exit_code & 0x7f;
	}
}

// The caller's sums grow by the reaped child's process and its children.
void account_reaped_child(task_struct *p)
{
	u32 tgutime, tgstime;
	cputime_process_adjusted(p, &tgutime, &tgstime);

	signal_cache *psig = get_current()->signal;
	signal_cache *sig = p->signal;
	unsigned long flags;
	local_irq_save(flags);
	rmw_add_fetch(&psig->stats_sequence, 1, __ATOMIC_RELEASE);
	psig->cutime += tgutime + sig->cutime;
	psig->cstime += tgstime + sig->cstime;
	psig->cgtime += p->gtime + sig->gtime + sig->cgtime;
	psig->cmin_flt += p->min_flt + sig->min_flt + sig->cmin_flt;
	psig->cmaj_flt += p->maj_flt + sig->maj_flt + sig->cmaj_flt;
	psig->cnvcsw += p->nvcsw + sig->nvcsw + sig->cnvcsw;
	psig->cnivcsw += p->nivcsw + sig->nivcsw + sig->cnivcsw;
	psig->cinblock += sig->inblock + sig->cinblock;
	psig->coublock += sig->oublock + sig->coublock;
	unsigned long maxrss = sig->maxrss > sig->cmaxrss ? sig->maxrss : sig->cmaxrss;
	if (psig->cmaxrss < maxrss)
		psig->cmaxrss = maxrss;
	rmw_add_fetch(&psig->stats_sequence, 1, __ATOMIC_RELEASE);
	local_irq_restore(flags);
}

// Interrupts are off; a non-zero answer comes with them on again.
int wait_task_zombie(wait_request *wo, task_struct *p)
{
	int pid_nr = task_pid_vnr(p);
	u32 uid = from_kuid_munged(p->real_cred->uid);
	int why, status;

	if (!(wo->options & WEXITED))
		return 0;

	if (wo->options & WNOWAIT) {
		int exit_code = p->exit_code;
		get_task_struct(p);
		local_irq_enable();
		decode_exit_code(exit_code, &why, &status);
		return wait_report_without_reaping(wo, p, pid_nr, uid, why, status);
	}

	// Only one waiter can move the child on.
	int state = (ptrace_reparented(p) && thread_group_leader(p)) ? EXIT_TRACE : EXIT_DEAD;
	int expected = EXIT_ZOMBIE;
	if (!rmw_compare_exchange(&p->exit_state, &expected, state, false, __ATOMIC_SEQ_CST,
					 __ATOMIC_SEQ_CST))
		return 0;
	local_irq_enable();

	if (state == EXIT_DEAD && thread_group_leader(p))
		account_reaped_child(p);

	int retval = fill_rusage(wo, p);
	status = (p->signal->flags & SIGNAL_GROUP_EXIT) ? p->signal->group_exit_code : p->exit_code;
	if (!retval && !wo->stat.is_null())
		retval = put_user(status, wo->stat);

	user_ptr<siginfo> infop = wo->infop;
	if (!retval && !infop.is_null()) {
		int info_status;
		decode_exit_code(status, &why, &info_status);
		retval = put_info_words(infop, {{SI_SIGNO, SIGCHLD}, {SI_ERRNO, 0}, {SI_CODE, user_code(why)},
						{SI_STATUS, info_status}, {SI_PID, pid_nr},
						{SI_UID, static_cast<int>(uid)}});
	}
	if (!retval)
		retval = pid_nr;

	if (state == EXIT_TRACE) {
		// The tracer collected it; now the real parent may.
		local_irq_disable();
		ptrace_unlink_tracee(p);
		state = EXIT_ZOMBIE;
		if (signal_notify_parent_exit(p, p->exit_signal))
			state = EXIT_DEAD;
		p->exit_state = state;
		local_irq_enable();
	}
	if (state == EXIT_DEAD)
		exit_release_dead_task(p);
	return retval;
}

int *task_stopped_code(task_struct *p, bool ptrace)
{
	if (ptrace) {
		if (task_is_traced(p) && !(p->jobctl & JOBCTL_LISTENING))
			return &p->exit_code;
	} else if (p->signal->flags & SIGNAL_STOP_STOPPED) {
		return &p->signal->group_exit_code;
	}
	return nullptr;
}

// Interrupts are off; a non-zero answer comes with them on again.
int wait_task_stopped(wait_request *wo, bool ptrace, task_struct *p)
{
	if (!ptrace && !(wo->options & WUNTRACED))
		return 0;
	int *p_code = task_stopped_code(p, ptrace);
	if (!p_code)
		return 0;
	int exit_code = *p_code;
	if (!exit_code)
		return 0;
	if (!(wo->options & WNOWAIT))
		*p_code = 0;
	u32 uid = from_kuid_munged(p->real_cred->uid);

	get_task_struct(p);
	int pid_nr = task_pid_vnr(p);
	int why = ptrace ? CLD_TRAPPED : CLD_STOPPED;
	local_irq_enable();

	if (wo->options & WNOWAIT)
		return wait_report_without_reaping(wo, p, pid_nr, uid, why, exit_code);

	int retval = fill_rusage(wo, p);
	if (!retval && !wo->stat.is_null())
		retval = put_user((exit_code << 8) | 0x7f, wo->stat);
	user_ptr<siginfo> infop = wo->infop;
	if (!retval && !infop.is_null())
		retval = put_info_words(infop, {{SI_SIGNO, SIGCHLD}, {SI_ERRNO, 0}, {SI_CODE, user_code(why)},
						{SI_STATUS, exit_code}, {SI_PID, pid_nr},
						{SI_UID, static_cast<int>(uid)}});
	put_task_struct(p);
	if (!retval)
		retval = pid_nr;
	return retval;
}

// Interrupts are off; a non-zero answer comes with them on again.
int wait_task_continued(wait_request *wo, task_struct *p)
{
	if (!(wo->options & WCONTINUED))
		return 0;
	if (!(p->signal->flags & SIGNAL_STOP_CONTINUED))
		return 0;
	if (!(wo->options & WNOWAIT))
		p->signal->flags &= ~SIGNAL_STOP_CONTINUED;
	u32 uid = from_kuid_munged(p->real_cred->uid);
	int pid_nr = task_pid_vnr(p);
	get_task_struct(p);
	local_irq_enable();

	if (wo->infop.is_null()) {
		int retval = fill_rusage(wo, p);
		put_task_struct(p);
		if (!retval && !wo->stat.is_null())
			retval = put_user(0xffff, wo->stat);
		return retval ? retval : pid_nr;
	}
	return wait_report_without_reaping(wo, p, pid_nr, uid, CLD_CONTINUED, SIGCONT);
}

// Interrupts are off; a non-zero answer comes with them on again.
int wait_consider_child(wait_request *wo, bool ptrace, task_struct *p)
{
	if (p->exit_state == EXIT_DEAD)
		return 0;
	if (!eligible_child(wo, ptrace, p))
		return 0;

	if (p->exit_state == EXIT_TRACE) {
		// The tracer has it; the real parent gets it later.
		if (!ptrace)
			wo->notask_error = 0;
		return 0;
	}

	// A child traced by a thread of its own parent: the parent sees it as
	// its tracer does.
	if ((!ptrace) && p->ptrace && !ptrace_reparented(p))
		ptrace = true;

	if (p->exit_state == EXIT_ZOMBIE) {
		if (!delay_group_leader(p) && (ptrace || (!p->ptrace)))
			return wait_task_zombie(wo, p);
		if ((!ptrace) || (wo->options & (WCONTINUED | WEXITED)))
			wo->notask_error = 0;
	} else {
		wo->notask_error = 0;
	}

	int ret = wait_task_stopped(wo, ptrace, p);
	if (ret)
		return ret;
	return wait_task_continued(wo, p);
}

int wait_children_of(wait_request *wo, task_struct *task)
{
	task_struct *p;
	list_for_each_entry(p, &task->children, sibling) {
		int ret = wait_consider_child(wo, false, p);
		if (ret)
			return ret;
	}
	return 0;
}

int wait_tracees_of(wait_request *wo, task_struct *task)
{
	task_struct *p;
	list_for_each_entry(p, &task->ptraced, ptrace_entry) {
		int ret = wait_consider_child(wo, true, p);
		if (ret)
			return ret;
	}
	return 0;
}

long wait_run(wait_request *wo)
{
	task_struct *current_task = get_current();
	long retval;

	init_waitqueue_func_entry(&wo->child_wait, wait_child_wake_filter);
	wo->child_wait.private_data = current_task;
	add_wait_queue(&current_task->signal->wait_chldexit, &wo->child_wait);

	for (;;) {
		wo->notask_error = -ECHILD;
		if (wo->type < PIDTYPE_MAX && (!wo->wpid || hlist_empty(&wo->wpid->tasks[wo->type]))) {
			retval = wo->notask_error;
			break;
		}

		set_current_state(TASK_INTERRUPTIBLE);
		local_irq_disable();
		retval = 0;
		task_struct *tsk = current_task;
		do {
			retval = wait_children_of(wo, tsk);
			if (retval)
				break;
			retval = wait_tracees_of(wo, tsk);
			if (retval)
				break;
			if (wo->options & __WNOTHREAD)
				break;
			tsk = next_thread(tsk);
		} while (tsk != current_task);
		if (retval)
			break;  // interrupts are on again
		local_irq_enable();

		retval = wo->notask_error;
		if (retval || (wo->options & WNOHANG))
			break;
		retval = -ERESTARTSYS;
		if (signal_pending(current_task))
			break;
		schedule();
	}

	__set_current_state(TASK_RUNNING);
	remove_wait_queue(&current_task->signal->wait_chldexit, &wo->child_wait);
	return retval;
}

}  // namespace

long syscall_wait4(int upid, user_ptr<int> stat_addr, int options, user_ptr<void> ru)
{
	if (options & ~(WNOHANG | WUNTRACED | WCONTINUED | __WNOTHREAD | __WCLONE | __WALL))
		return -EINVAL;

	wait_request wo = {};
	if (upid == -1) {
		wo.type = PIDTYPE_ANY;
	} else if (upid < 0) {
		wo.type = PIDTYPE_PGID;
		wo.wpid = find_get_pid(-upid);
	} else if (upid == 0) {
		wo.type = PIDTYPE_PGID;
		wo.wpid = get_task_pid(get_current(), PIDTYPE_PGID);
	} else {
		wo.type = PIDTYPE_PID;
		wo.wpid = find_get_pid(upid);
	}
	wo.options = options | WEXITED;
	wo.stat = stat_addr;
	wo.rusage_ptr = ru.cast<rusage>();
	long ret = wait_run(&wo);
	put_pid(wo.wpid);
	return ret;
}

long syscall_waitpid(int upid, user_ptr<int> stat_addr, int options)
{
	return syscall_wait4(upid, stat_addr, options, user_ptr<void>());
}

long syscall_waitid(int which, int upid, user_ptr<siginfo> infop, int options, user_ptr<rusage> ru)
{
	if (options & ~(WNOHANG | WNOWAIT | WEXITED | WSTOPPED | WCONTINUED))
		return -EINVAL;
	if (!(options & (WEXITED | WSTOPPED | WCONTINUED)))
		return -EINVAL;

	wait_request wo = {};
	switch (which) {
	case P_ALL:
		wo.type = PIDTYPE_ANY;
		break;
	case P_PID:
		wo.type = PIDTYPE_PID;
		if (upid <= 0)
			return -EINVAL;
		break;
	case P_PGID:
		wo.type = PIDTYPE_PGID;
		if (upid <= 0)
			return -EINVAL;
		break;
	default:
		return -EINVAL;
	}
	if (wo.type < PIDTYPE_MAX)
		wo.wpid = find_get_pid(upid);
	wo.options = options;
	wo.infop = infop;
	wo.rusage_ptr = ru;

	long ret = wait_run(&wo);
	if (ret > 0) {
		ret = 0;
	} else if (ret == 0 && !infop.is_null()) {
		// Nothing was ready (WNOHANG): the caller finds a cleared record.
		ret = put_info_words(infop, {{SI_SIGNO, 0}, {SI_ERRNO, 0}, {SI_CODE, 0}, {SI_PID, 0}, {SI_UID, 0},
					     {SI_STATUS, 0}});
	}
	put_pid(wo.wpid);
	return ret;
}

}  // namespace quarn
