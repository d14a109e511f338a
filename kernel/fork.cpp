// Task creation: one routine builds a new task from the calling one by
// the clone flag word, sharing or copying each kind of per-process state,
// and links it into the process tree and the pid hash. Every creator goes
// through fork_clone_task: fork and clone, kernel threads and, through
// those, the kernel-thread creator and the user-mode helpers.
//
// Steps up to the linking may sleep; the linking runs with interrupts
// disabled (the task-list lock of this uniprocessor), which serialises it
// against signal delivery from interrupts and against the reaper.
#include "capability.h"
#include "completion.h"
#include "cpumask.h"
#include "cred.h"
#include "err.h"
#include "errno.h"
#include "hrtimer.h"
#include "iocontext.h"
#include "ipc.h"
#include "irqflags.h"
#include "mm.h"
#include "mm_types.h"
#include "nsproxy.h"
#include "page.h"
#include "pid.h"
#include "posix_timers.h"
#include "process.h"
#include "sched.h"
#include "ptrace.h"
#include "signal.h"
#include "signalfd.h"
#include "slab.h"
#include "string.h"
#include "sysctl.h"
#include "syscalls.h"
#include "task.h"
#include "task_work.h"
#include "timekeeping.h"
#include "tty.h"
#include "uaccess.h"
#include "vfs.h"

namespace quarn {

int nr_threads;
int max_threads;
unsigned long total_forks;

int process_count;

kmem_cache *sighand_cachep;

namespace {

kmem_cache *task_struct_cachep;
kmem_cache *signal_cachep;

constexpr unsigned int MAX_THREADS = 0x3fffffff;
constexpr unsigned int MIN_THREADS = 20;
// One jiffy is 4 ms: 250 ticks a second.
constexpr u32 TICKS_PER_SECOND = 250;

}  // namespace

extern kmem_cache *mm_cachep;

signal_cache init_signals = {
	.sigcnt = ATOMIC_INIT(1),
	.live = ATOMIC_INIT(1),
	.nr_threads = 1,
	.thread_head = {&init_task.thread_node, &init_task.thread_node},
	.wait_chldexit = WAITQUEUE_HEAD_INIT(init_signals.wait_chldexit),
	.curr_target = &init_task,
	.shared_pending = {LIST_HEAD_INIT(init_signals.shared_pending.list), {{0, 0, 0, 0}}},
	.posix_timers = LIST_HEAD_INIT(init_signals.posix_timers),
	.leader_pid = &init_struct_pid,
	.cpu_timers = {LIST_HEAD_INIT(init_signals.cpu_timers[0]), LIST_HEAD_INIT(init_signals.cpu_timers[1]),
		       LIST_HEAD_INIT(init_signals.cpu_timers[2])},
	// The first task's limits, which every process inherits; the process
	// and pending-signal limits are set at boot from the thread limit.
	.rlim =
		{
			{RLIM_INFINITY, RLIM_INFINITY},	 // CPU
			{RLIM_INFINITY, RLIM_INFINITY},	 // FSIZE
			{RLIM_INFINITY, RLIM_INFINITY},	 // DATA
			{0x800000, RLIM_INFINITY},	 // STACK
			{0, RLIM_INFINITY},		 // CORE
			{1024, 4096},			 // NOFILE
			{RLIM_INFINITY, RLIM_INFINITY},	 // AS
			{RLIM_INFINITY, RLIM_INFINITY},	 // RSS
			{0, 0},				 // NPROC
			{65536, 65536},			 // MEMLOCK
			{RLIM_INFINITY, RLIM_INFINITY},	 // LOCKS
			{0, 0},				 // SIGPENDING
			{819200, 819200},		 // MSGQUEUE
			{0, 0},				 // NICE
			{0, 0},				 // RTPRIO
			{RLIM_INFINITY, RLIM_INFINITY},	 // RTTIME
		},
	.cred_guard_mutex = __MUTEX_INITIALIZER(init_signals.cred_guard_mutex),
};

sighand_cache init_sighand = {
	.count = ATOMIC_INIT(1),
	.action = {},
	.signalfd_wqh = WAITQUEUE_HEAD_INIT(init_sighand.signalfd_wqh),
};

// ---- CPU masks -------------------------------------------------------------------------

cpumask cpu_possible_mask;
cpumask cpu_present_mask;
cpumask cpu_online_mask;
cpumask cpu_active_mask;

namespace {

void cpumask_set_state(cpumask *mask, unsigned int cpu, bool state)
{
	u32 *word = reinterpret_cast<u32 *>(&mask->bits[0]);
	if (state)
		atomic_fetch_or_u32(word, 1u << cpu);
	else
		atomic_fetch_and_u32(word, ~(1u << cpu));
}

}  // namespace

void cpu_set_possible_state(unsigned int cpu, bool state) { cpumask_set_state(&cpu_possible_mask, cpu, state); }
void cpu_set_present_state(unsigned int cpu, bool state) { cpumask_set_state(&cpu_present_mask, cpu, state); }
void cpu_set_active_state(unsigned int cpu, bool state) { cpumask_set_state(&cpu_active_mask, cpu, state); }

void cpu_set_online_state(unsigned int cpu, bool state)
{
	cpumask_set_state(&cpu_online_mask, cpu, state);
	if (state)
		cpumask_set_state(&cpu_active_mask, cpu, true);
}

// ---- Caches, limits and the task reference --------------------------------------------

void task_stack_set_end_marker(task_struct *task)
{
	// The word just above the thread_stack_info at the block's base: a
	// stack that grew into it is recognisable when memory is inspected.
	u32 *marker = reinterpret_cast<u32 *>(&task->stack->info + 1);
	*marker = STACK_END_MAGIC;
}

void fork_set_max_threads(unsigned int suggested)
{
	// RAM divided by eight 8 KiB stack blocks.
	u64 threads = static_cast<u64>(totalram_pages) * PAGE_SIZE / (8 * THREAD_STACK_SIZE);
	if (threads > suggested)
		threads = suggested;
	if (threads < MIN_THREADS)
		threads = MIN_THREADS;
	if (threads > MAX_THREADS)
		threads = MAX_THREADS;
	max_threads = static_cast<int>(threads);
}

void fork_init_task_cache()
{
	task_struct_cachep = kmem_cache_create("task_struct", sizeof(task_struct), 8, SLAB_PANIC, nullptr);
	fork_set_max_threads(MAX_THREADS);
	u32 limit = static_cast<u32>(max_threads / 2);
	init_task.signal->rlim[RLIMIT_NPROC] = {limit, limit};
	init_task.signal->rlim[RLIMIT_SIGPENDING] = {limit, limit};
}

namespace {

// Objects of the handler-table cache keep their type for a grace period:
// the queue is set up once per object, not per allocation.
void sighand_cache_ctor(void *object)
{
	sighand_cache *sighand = static_cast<sighand_cache *>(object);
	init_waitqueue_head(&sighand->signalfd_wqh);
}

}  // namespace

void fork_create_process_caches()
{
	sighand_cachep = kmem_cache_create("sighand_cache", sizeof(sighand_cache), 0,
					   SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_DESTROY_BY_RCU, sighand_cache_ctor);
	signal_cachep = kmem_cache_create("signal_cache", sizeof(signal_cache), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC,
					  nullptr);
	// "files_cache" and "fs_cache" are the file layer's, made with its
	// own caches.
	mm_cachep = kmem_cache_create("mm_struct", sizeof(mm_struct), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
	vm_area_cachep = kmem_cache_create("vm_area_struct", sizeof(vm_area_struct), 4, SLAB_PANIC, nullptr);
	committed_memory_counter_init();
	nsproxy_cache_init();
}

int fork_count_processes() { return process_count; }

void free_task(task_struct *task)
{
	kernel_stack_account_pages(task->stack, -1);
	free_pages(reinterpret_cast<unsigned long>(task->stack), 1);
	kmem_cache_free(task_struct_cachep, task);
}

void __put_task_struct(task_struct *task)
{
	cred_release_task(task);
	if (atomic_dec_and_test(&task->signal->sigcnt))
		kmem_cache_free(signal_cachep, task->signal);
	free_task(task);
}

void sighand_put(sighand_cache *sighand)
{
	if (atomic_dec_and_test(&sighand->count)) {
		signalfd_wake_on_sighand_release(sighand);
		kmem_cache_free(sighand_cachep, sighand);
	}
}

int fork_threads_max_sysctl(sysctl_table_entry *table, int write, user_ptr<void> buffer, size_t *lenp, loff_t *ppos)
{
	int threads = max_threads;
	int min = MIN_THREADS;
	int max = MAX_THREADS;
	sysctl_table_entry entry = *table;
	entry.data = &threads;
	entry.extra1 = &min;
	entry.extra2 = &max;

	int ret = proc_dointvec_minmax(&entry, write, buffer, lenp, ppos);
	if (ret || !write)
		return ret;
	// A write can lower the limit, never raise it above what memory allows.
	fork_set_max_threads(static_cast<unsigned int>(threads));
	return 0;
}

// ---- The copy ----------------------------------------------------------------------------

namespace {

task_struct *dup_task_struct(task_struct *orig)
{
	task_struct *task = static_cast<task_struct *>(kmem_cache_alloc(task_struct_cachep, GFP_KERNEL));
	if (!task)
		return nullptr;
	page *stack_pages = kmem_pages_alloc_on_node(-1, GFP_KERNEL | __GFP_NOTRACK, 1);
	if (!stack_pages) {
		kmem_cache_free(task_struct_cachep, task);
		return nullptr;
	}
	thread_stack_block *stack = static_cast<thread_stack_block *>(page_address(stack_pages));

	if (mips_task_struct_duplicate(task, orig)) {
		free_pages(reinterpret_cast<unsigned long>(stack), 1);
		kmem_cache_free(task_struct_cachep, task);
		return nullptr;
	}
	task->stack = stack;
	stack->info = orig->stack->info;
	stack->info.task = task;
	clear_ti_thread_flag(&stack->info, TIF_NEED_RESCHED);
	task_stack_set_end_marker(task);

	// One reference goes with the last switch away, one with the reaper.
	atomic_set(&task->usage, 2);
	task->splice_pipe = nullptr;
	task->task_frag.pg = nullptr;
	kernel_stack_account_pages(stack, 1);
	return task;
}

int copy_files(unsigned long clone_flags, task_struct *task)
{
	files_cache *old = get_current()->files;
	if (!old)
		return 0;
	if (clone_flags & CF_SHARE_FILES) {
		atomic_inc(&old->count);
		return 0;
	}
	int error = 0;
	files_cache *files = open_files_duplicate(old, &error);
	if (!files)
		return error;
	task->files = files;
	return 0;
}

int copy_fs(unsigned long clone_flags, task_struct *task)
{
	fs_cache *fs = get_current()->fs;
	if (!fs)
		return 0;
	if (clone_flags & CF_SHARE_FS) {
		// An exec deciding whether the record is shared must not see it
		// gain a user under its feet.
		unsigned long flags;
		local_irq_save(flags);
		if (fs->in_exec) {
			local_irq_restore(flags);
			return -EAGAIN;
		}
		fs->users++;
		local_irq_restore(flags);
		return 0;
	}
	task->fs = fs_root_cwd_copy(fs);
	return task->fs ? 0 : -ENOMEM;
}

int copy_sighand(unsigned long clone_flags, task_struct *task)
{
	if (clone_flags & CF_SHARE_HANDLERS) {
		atomic_inc(&get_current()->sighand->count);
		return 0;
	}
	sighand_cache *sighand = static_cast<sighand_cache *>(kmem_cache_alloc(sighand_cachep, GFP_KERNEL));
	task->sighand = sighand;
	if (!sighand)
		return -ENOMEM;
	atomic_set(&sighand->count, 1);
	memcpy(sighand->action, get_current()->sighand->action, sizeof(sighand->action));
	return 0;
}

int copy_signal(unsigned long clone_flags, task_struct *task)
{
	if (clone_flags & CF_THREAD)
		return 0;

	signal_cache *sig = static_cast<signal_cache *>(kmem_cache_alloc(signal_cachep, GFP_KERNEL | __GFP_ZERO));
	task->signal = sig;
	if (!sig)
		return -ENOMEM;
	signal_cache *parent = get_current()->signal;

	atomic_set(&sig->sigcnt, 1);
	atomic_set(&sig->live, 1);
	sig->nr_threads = 1;
	INIT_LIST_HEAD(&sig->thread_head);
	list_add(&task->thread_node, &sig->thread_head);
	init_waitqueue_head(&sig->wait_chldexit);
	sig->curr_target = task;
	INIT_LIST_HEAD(&sig->shared_pending.list);
	INIT_LIST_HEAD(&sig->posix_timers);
	hrtimer_init(&sig->real_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	sig->real_timer.function = itimer_real_expire;

	memcpy(sig->rlim, parent->rlim, sizeof(sig->rlim));
	// A CPU-time limit is enforced by the process CPU timer.
	u32 cpu_limit = sig->rlim[RLIMIT_CPU].rlim_cur;
	if (cpu_limit != RLIM_INFINITY) {
		sig->cputime_expires_prof = static_cast<u64>(cpu_limit) * TICKS_PER_SECOND;
		sig->cputimer.running = 1;
	}
	for (list_link &timers : sig->cpu_timers)
		INIT_LIST_HEAD(&timers);

	sig->oom_score_adj = parent->oom_score_adj;
	sig->oom_score_adj_min = parent->oom_score_adj_min;
	if (parent->subreaper_bits & (SIGNAL_IS_SUBREAPER | SIGNAL_HAS_SUBREAPER))
		sig->subreaper_bits = SIGNAL_HAS_SUBREAPER;
	mutex_init(&sig->cred_guard_mutex);
	return 0;
}

int copy_mm(unsigned long clone_flags, task_struct *task)
{
	task->min_flt = task->maj_flt = 0;
	task->nvcsw = task->nivcsw = 0;
	task->mm = nullptr;
	task->active_mm = nullptr;

	mm_struct *oldmm = get_current()->mm;
	// A kernel thread creates kernel threads: no space of its own.
	if (!oldmm)
		return 0;

	task->vmacache_seqnum = 0;
	for (vm_area_struct *&entry : task->vmacache)
		entry = nullptr;

	mm_struct *mm;
	if (clone_flags & CF_SHARE_MM) {
		atomic_inc(&oldmm->mm_users);
		mm = oldmm;
	} else {
		mm = mm_duplicate_for_fork(task);
		if (!mm)
			return -ENOMEM;
	}
	task->mm = mm;
	task->active_mm = mm;
	return 0;
}

// Tracing of a new task; with inherited tracing the child starts stopped.
void ptrace_init_task(task_struct *child, bool ptrace)
{
	task_struct *task = get_current();
	INIT_LIST_HEAD(&child->ptrace_entry);
	INIT_LIST_HEAD(&child->ptraced);
	child->jobctl = 0;
	child->ptrace = 0;
	child->parent = child->real_parent;

	if (ptrace && task->ptrace) {
		child->ptrace = task->ptrace;
		ptrace_link_tracee(child, task->parent);
		if (child->ptrace & 0x10000)
			child->jobctl |= 0x80000;  // trap stop pending (seized)
		else
			child->pending.signal.sig[(SIGSTOP - 1) / 32] |= 1u << ((SIGSTOP - 1) % 32);
		set_tsk_thread_flag(child, TIF_SIGPENDING);
	}
}

void init_task_pid(task_struct *task, int type, pid *p) { task->pids[type].pid = p; }

bool is_child_reaper(pid *p) { return p->numbers[p->level].nr == 1; }

task_struct *fork_copy_process(unsigned long clone_flags, unsigned long stack_start, unsigned long stack_size,
			       user_ptr<int> child_tidptr, int trace)
{
	task_struct *task = get_current();
	int retval;
	task_struct *p;
	pid *new_pid = nullptr;

	if ((clone_flags & CF_SAME_PARENT) && (task->signal->flags & SIGNAL_UNKILLABLE))
		return ERR_PTR<task_struct>(-EINVAL);
	// A shared handler table needs one pid namespace on both sides.
	if ((clone_flags & CF_SHARE_HANDLERS) &&
	    ((clone_flags & (CF_NEW_USER_NS | CF_NEW_PID_NS)) ||
	     (task->nsproxy && task->nsproxy->pid_ns_for_children != task_active_pid_ns(task))))
		return ERR_PTR<task_struct>(-EINVAL);

	p = dup_task_struct(task);
	if (!p)
		return ERR_PTR<task_struct>(-ENOMEM);

	p->pi_waiters = RB_ROOT;
	p->pi_waiters_leftmost = nullptr;
	p->pi_blocked_on = nullptr;

	retval = -EAGAIN;
	if (atomic_read(&p->real_cred->user->processes) >=
		    static_cast<int>(p->signal->rlim[RLIMIT_NPROC].rlim_cur) &&
	    p->real_cred->user != &root_user && !capable(CAP_SYS_RESOURCE) && !capable(CAP_SYS_ADMIN))
		goto bad_fork_free;
	task->flags &= ~PF_NPROC_EXCEEDED;

	retval = cred_copy_for_fork(p, clone_flags);
	if (retval < 0)
		goto bad_fork_free;

	retval = -EAGAIN;
	if (nr_threads >= max_threads)
		goto bad_fork_cleanup_count;

	p->flags &= ~(PF_SUPERPRIV | PF_WQ_WORKER);
	p->flags |= PF_FORKNOEXEC;
	INIT_LIST_HEAD(&p->children);
	INIT_LIST_HEAD(&p->sibling);
	p->vfork_done = nullptr;
	INIT_LIST_HEAD(&p->pending.list);
	memset(&p->pending.signal, 0, sizeof(p->pending.signal));
	p->sigqueue_cache = nullptr;
	p->utime = p->stime = p->gtime = 0;
	p->utimescaled = p->stimescaled = 0;
	p->prev_cputime = {0, 0};
	p->default_timer_slack_ns = task->timer_slack_ns;
	p->cputime_expires_prof = p->cputime_expires_virt = 0;
	p->cputime_expires_sched = 0;
	for (list_link &timers : p->cpu_timers)
		INIT_LIST_HEAD(&timers);
	p->start_time = static_cast<u64>(ktime_get());
	p->real_start_time = static_cast<u64>(ktime_get_boottime());
	p->io_context = nullptr;

	retval = sched_fork_task(clone_flags, p);
	if (retval)
		goto bad_fork_cleanup_count;

	INIT_LIST_HEAD(&p->sysvshm_list);
	p->sysvsem_undo = nullptr;
	retval = sem_undo_share_on_fork(clone_flags, p);
	if (retval)
		goto bad_fork_cleanup_count;
	retval = copy_files(clone_flags, p);
	if (retval)
		goto bad_fork_cleanup_semundo;
	retval = copy_fs(clone_flags, p);
	if (retval)
		goto bad_fork_cleanup_files;
	retval = copy_sighand(clone_flags, p);
	if (retval)
		goto bad_fork_cleanup_fs;
	retval = copy_signal(clone_flags, p);
	if (retval)
		goto bad_fork_cleanup_sighand;
	retval = copy_mm(clone_flags, p);
	if (retval)
		goto bad_fork_cleanup_signal;
	retval = nsproxy_copy_for_fork(clone_flags, p);
	if (retval)
		goto bad_fork_cleanup_mm;
	retval = ioc_copy_for_fork(clone_flags, p);
	if (retval)
		goto bad_fork_cleanup_io;
	retval = mips_copy_thread_state(clone_flags, stack_start, stack_size, p);
	if (retval)
		goto bad_fork_cleanup_io;

	new_pid = pid_alloc(p->nsproxy ? p->nsproxy->pid_ns_for_children : &init_pid_ns);
	if (IS_ERR(new_pid)) {
		retval = static_cast<int>(PTR_ERR(new_pid));
		goto bad_fork_cleanup_io;
	}

	p->set_child_tid = (clone_flags & CF_STORE_TID_IN_CHILD) ? child_tidptr : user_ptr<int>();
	p->clear_child_tid = (clone_flags & CF_CLEAR_TID_IN_CHILD) ? child_tidptr : user_ptr<int>();
	p->plug = nullptr;
	p->bio_list = nullptr;
	p->robust_list = user_ptr<robust_list_head>();
	INIT_LIST_HEAD(&p->pi_state_list);
	p->pi_state_cache = nullptr;
	// A thread of the same space must not run its handlers on the
	// caller's alternate stack (a vfork child runs while the caller waits).
	if ((clone_flags & (CF_SHARE_MM | CF_VFORK)) == CF_SHARE_MM) {
		p->sas_ss_sp = 0;
		p->sas_ss_size = 0;
	}
	clear_tsk_thread_flag(p, TIF_SYSCALL_TRACE);

	p->pid = pid_nr(new_pid);
	if (clone_flags & CF_THREAD) {
		p->exit_signal = -1;
		p->group_leader = task->group_leader;
		p->tgid = task->tgid;
	} else {
		p->exit_signal = (clone_flags & CF_SAME_PARENT) ? task->group_leader->exit_signal
								: static_cast<int>(clone_flags & CF_EXIT_SIGNAL);
		p->group_leader = p;
		p->tgid = p->pid;
	}

	p->nr_dirtied = 0;
	p->nr_dirtied_pause = 32;
	p->dirty_paused_when = 0;
	p->pdeath_signal = 0;
	INIT_LIST_HEAD(&p->thread_group);
	p->task_works = nullptr;

	{
		unsigned long flags;
		local_irq_save(flags);

		if (clone_flags & (CF_SAME_PARENT | CF_THREAD)) {
			p->real_parent = task->real_parent;
			p->parent_exec_id = task->parent_exec_id;
		} else {
			p->real_parent = task;
			p->parent_exec_id = task->self_exec_id;
		}

		// A signal that arrived meanwhile is handled first; the call is
		// then restarted transparently.
		recalc_sigpending();
		if (signal_pending(task)) {
			local_irq_restore(flags);
			retval = -ERESTARTNOINTR;
			goto bad_fork_free_pid;
		}

		if (p->pid) {
			ptrace_init_task(p, (clone_flags & CF_TRACE_CHILD) || trace);
			init_task_pid(p, PIDTYPE_PID, new_pid);
			if (thread_group_leader(p)) {
				init_task_pid(p, PIDTYPE_PGID, task_pgrp(task));
				init_task_pid(p, PIDTYPE_SID, task_session(task));
				if (is_child_reaper(new_pid)) {
					new_pid->numbers[new_pid->level].ns->child_reaper = p;
					p->signal->flags |= SIGNAL_UNKILLABLE;
				}
				p->signal->leader_pid = new_pid;
				p->signal->tty = tty_kref_get(task->signal->tty);
				list_add_tail(&p->sibling, &p->real_parent->children);
				list_add_tail(&p->tasks, &init_task.tasks);
				pid_attach_task(p, PIDTYPE_PGID);
				pid_attach_task(p, PIDTYPE_SID);
				process_count++;
			} else {
				task->signal->nr_threads++;
				atomic_inc(&task->signal->live);
				atomic_inc(&task->signal->sigcnt);
				list_add_tail(&p->thread_group, &p->group_leader->thread_group);
				list_add_tail(&p->thread_node, &p->signal->thread_head);
			}
			pid_attach_task(p, PIDTYPE_PID);
			nr_threads++;
		}

		total_forks++;
		local_irq_restore(flags);
	}
	return p;

bad_fork_free_pid:
	pid_free(new_pid);
bad_fork_cleanup_io:
	if (p->io_context)
		task_release_io_context(p);
	nsproxy_exit(p);
bad_fork_cleanup_mm:
	if (p->mm)
		mmput(p->mm);
bad_fork_cleanup_signal:
	if (!(clone_flags & CF_THREAD))
		kmem_cache_free(signal_cachep, p->signal);
bad_fork_cleanup_sighand:
	if (p->sighand)
		sighand_put(p->sighand);
bad_fork_cleanup_fs:
	if (p->fs)
		fs_root_cwd_drop_for_task(p);
bad_fork_cleanup_files:
	if (p->files)
		open_files_drop_for_task(p);
bad_fork_cleanup_semundo:
	if (p->sysvsem_undo)
		sem_undo_apply_on_exit(p);
bad_fork_cleanup_count:
	atomic_dec(&p->cred->user->processes);
	cred_release_task(p);
bad_fork_free:
	free_task(p);
	return ERR_PTR<task_struct>(retval);
}

// Stops the caller for its tracer with the event's code.
void ptrace_event_report(int event, unsigned long message)
{
	task_struct *task = get_current();
	task->ptrace_message = message;
	ptrace_report_trap((event << 8) | SIGTRAP);
}

}  // namespace

long fork_clone_task(unsigned long clone_flags, unsigned long stack_start, unsigned long stack_size,
		     user_ptr<int> parent_tidptr, user_ptr<int> child_tidptr)
{
	task_struct *task = get_current();
	int trace = 0;

	// Trace events: 1 fork, 2 vfork, 3 clone.
	if (!(clone_flags & CF_UNTRACED)) {
		if (clone_flags & CF_VFORK)
			trace = 2;
		else if ((clone_flags & CF_EXIT_SIGNAL) != SIGCHLD)
			trace = 3;
		else
			trace = 1;
		if (!(task->ptrace & (1u << (3 + trace))))
			trace = 0;
	}

	// Combinations that cannot be built, refused before anything is made.
	if ((clone_flags & (CF_NEW_MOUNT_NS | CF_SHARE_FS)) == (CF_NEW_MOUNT_NS | CF_SHARE_FS))
		return -EINVAL;
	if ((clone_flags & (CF_NEW_USER_NS | CF_SHARE_FS)) == (CF_NEW_USER_NS | CF_SHARE_FS))
		return -EINVAL;
	if ((clone_flags & CF_THREAD) && !(clone_flags & CF_SHARE_HANDLERS))
		return -EINVAL;
	if ((clone_flags & CF_SHARE_HANDLERS) && !(clone_flags & CF_SHARE_MM))
		return -EINVAL;

	task_struct *p = fork_copy_process(clone_flags, stack_start, stack_size, child_tidptr, trace);
	if (IS_ERR(p))
		return PTR_ERR(p);

	pid *child_pid = get_task_pid(p, PIDTYPE_PID);
	long nr = pid_vnr(child_pid);

	if (clone_flags & CF_STORE_TID_IN_PARENT) {
		// A fault is the caller's problem: the child exists regardless.
		if (access_ok(parent_tidptr, sizeof(int)))
			(void)__put_user(static_cast<int>(nr), parent_tidptr);
	}

	completion vfork;
	if (clone_flags & CF_VFORK) {
		p->vfork_done = &vfork;
		init_completion(&vfork);
		get_task_struct(p);
	}

	sched_wake_up_new_task(p);

	if (trace)
		ptrace_event_report(trace, static_cast<unsigned long>(pid_nr_ns(child_pid, task_active_pid_ns(task->parent))));

	if (clone_flags & CF_VFORK) {
		// The child releases the space at exec or exit; a fatal signal
		// ends the wait early, and the child then completes nothing.
		bool killed = wait_for_completion_killable(&vfork) != 0;
		if (killed) {
			unsigned long flags;
			local_irq_save(flags);
			p->vfork_done = nullptr;
			local_irq_restore(flags);
		}
		put_task_struct(p);
		if (!killed && (task->ptrace & (1u << (3 + 5))))
			ptrace_event_report(5, static_cast<unsigned long>(nr));
	}

	put_pid(child_pid);
	return nr;
}

long spawn_kernel_thread_task(int (*fn)(void *), void *arg, unsigned long flags)
{
	return fork_clone_task(flags | CF_SHARE_MM | CF_UNTRACED, reinterpret_cast<unsigned long>(fn),
			       reinterpret_cast<unsigned long>(arg), user_ptr<int>(), user_ptr<int>());
}

// ---- System calls ------------------------------------------------------------------------

long syscall_fork() { return fork_clone_task(SIGCHLD, 0, 0, user_ptr<int>(), user_ptr<int>()); }

long syscall_clone(unsigned long flags, unsigned long new_sp, user_ptr<int> parent_tid, unsigned long,
		   user_ptr<int> child_tid)
{
	// The TLS value (fourth argument) is read from the saved frame when
	// the thread state is copied.
	return fork_clone_task(flags, new_sp, 0, parent_tid, child_tid);
}

long syscall_set_tid_address(user_ptr<int> tidptr)
{
	task_struct *task = get_current();
	task->clear_child_tid = tidptr;
	return task_pid_vnr(task);
}

long syscall_personality(unsigned int personality)
{
	task_struct *task = get_current();
	unsigned int old = task->personality;
	if (personality != 0xffffffff)
		task->personality = personality;
	return static_cast<long>(old);
}

}  // namespace quarn
