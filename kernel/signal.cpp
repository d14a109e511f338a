// The sending half of signals: pending records and their queue entries,
// posting to a thread or to a whole process with the stop and continue
// side effects of job control, the permission rule for signals sent by
// users, the send, force and kill operations, the parent's notifications,
// the copy of a signal record to user space, and the sending calls.
//
// The signal lock is the disabling of interrupts: posting may happen in
// interrupt context (timers, drivers), so every look at pending records,
// blocked sets and job-control words is made with interrupts off.
#include "atomic_rmw.h"
#include "capability.h"
#include "cred.h"
#include "errno.h"
#include "exit.h"
#include "gfp.h"
#include "hrtimer.h"
#include "init.h"
#include "irqflags.h"
#include "jiffies.h"
#include "pid.h"
#include "printk.h"
#include "ratelimit.h"
#include "rcupdate.h"
#include "sched.h"
#include "signal.h"
#include "slab.h"
#include "string.h"
#include "syscalls.h"
#include "task.h"
#include "uaccess.h"
#include "wait.h"

namespace quarn {

int signal_print_fatal;

namespace {

kmem_cache *sigqueue_cachep;

bool task_stopped_or_traced(const task_struct *task) { return task->run_state & (TASK_STOPPED | TASK_TRACED); }

bool sig_blocked(const task_struct *task, int signal) { return sigset_has(&task->blocked, signal); }

// The handler means ignore: ignore itself, or the default of a signal
// that is ignored by default.
bool handler_ignores(uintptr_t handler, int signal)
{
	return handler == SIG_IGN || (handler == SIG_DFL && sig_kernel_ignore(signal));
}

bool task_ignores(const task_struct *task, int signal, bool force)
{
	uintptr_t handler = task->sighand->action[signal - 1].handler;
	// The init process takes no default action unless the kernel forces it.
	if ((task->signal->flags & SIGNAL_UNKILLABLE) && handler == SIG_DFL && !force)
		return true;
	return handler_ignores(handler, signal);
}

// Whether a post can be dropped at once: not blocked (a blocked signal may
// be unblocked later), ignored, and nobody traces the task.
bool sig_ignored(const task_struct *task, int signal, bool force)
{
	// A caught signal first: the common case of a post.
	if (task->sighand->action[signal - 1].handler > SIG_IGN)
		return false;
	if (sig_blocked(task, signal) || sigset_has(&task->real_blocked, signal))
		return false;
	if (!task_ignores(task, signal, force))
		return false;
	return !task->ptrace;
}

bool has_pending_signals(const kernel_sigset *signal, const kernel_sigset *blocked)
{
	return (signal->sig[0] & ~blocked->sig[0]) | (signal->sig[1] & ~blocked->sig[1]) |
	       (signal->sig[2] & ~blocked->sig[2]) | (signal->sig[3] & ~blocked->sig[3]);
}

// Marker 0, or a record whose code user space may give (0 or negative).
bool si_from_user(const siginfo *info)
{
	if (info == SIGINFO_MARK_USER)
		return true;
	return !siginfo_is_marker(info) && info->si_code <= 0;
}

siginfo *si_special(int privileged) { return privileged ? SIGINFO_MARK_KERNEL : SIGINFO_MARK_USER; }

void copy_record(siginfo *to, const siginfo *from)
{
	if (from->si_code < 0)
		*to = *from;
	else
		__builtin_memcpy(to, from, SIGINFO_KERNEL_SIZE);
}

void sigset_remove_word0(sigpending *pending, u32 mask)
{
	kernel_sigset set = {{mask, 0, 0, 0}};
	sigpending_flush_mask(&set, pending);
}

// Removes the signals of word-0 mask from the shared record and from the
// private record of every thread.
void flush_from_process(task_struct *task, u32 mask)
{
	sigset_remove_word0(&task->signal->shared_pending, mask);
	task_struct *t;
	for_each_thread(task, t)
		sigset_remove_word0(&t->pending, mask);
}

// A stop signal removes a pending continue; a continue removes pending
// stops and wakes the stopped threads. Signal lock held.
void prepare_job_control(int signal, task_struct *task)
{
	signal_cache *sig = task->signal;
	if (sig_kernel_stop(signal)) {
		flush_from_process(task, sigmask_word0(SIGCONT));
	} else {
		flush_from_process(task, SIG_KERNEL_STOP_MASK);
		task_struct *t;
		for_each_thread(task, t) {
			task_jobctl_clear_pending(t, JOBCTL_STOP_PENDING);
			if (t->ptrace & PT_SEIZED)
				signal_trap_notify_tracee(t);
			else
				sched_wake_up_state(t, TASK_STOPPED);
		}
		// The first thread through delivery reports the continue (or the
		// stop that was still being counted) to the parent.
		u32 why = 0;
		if (sig->flags & SIGNAL_STOP_STOPPED)
			why = SIGNAL_CLD_CONTINUED;
		else if (sig->group_stop_count)
			why = SIGNAL_CLD_STOPPED;
		if (why) {
			sig->flags = why | SIGNAL_STOP_CONTINUED;
			sig->group_stop_count = 0;
			sig->group_exit_code = 0;
		}
	}
}

// The stop and continue side effects of a post, then whether to post at
// all. Signal lock held.
inline bool signal_prepare_post(int signal, task_struct *task, bool force)
{
	signal_cache *sig = task->signal;

	if (sig->flags & (SIGNAL_GROUP_EXIT | SIGNAL_GROUP_COREDUMP)) {
		if (sig->flags & SIGNAL_GROUP_COREDUMP)
			return signal == SIGKILL;
		// A dying process: only the ignore test is left.
	} else if (sig_kernel_stop(signal) || signal == SIGCONT) {
		prepare_job_control(signal, task);
	}
	return !sig_ignored(task, signal, force);
}

// A thread that can take the signal now.
inline bool wants_signal(int signal, task_struct *task)
{
	if (sig_blocked(task, signal))
		return false;
	if (task->flags & PF_EXITING)
		return false;
	if (signal == SIGKILL)
		return true;
	if (task_stopped_or_traced(task))
		return false;
	// Running now (a post from an interrupt sees the interrupted task as
	// current), or not yet told of a signal.
	return task == get_current() || !signal_pending(task);
}

bool sig_fatal(const task_struct *task, int signal)
{
	return task->sighand->action[signal - 1].handler == SIG_DFL && !sig_kernel_ignore(signal) &&
	       !sig_kernel_stop(signal);
}

// Chooses the thread to wake for a posted signal; a fatal one starts the
// group exit at once.
inline void signal_complete_post(int signal, task_struct *task, int group)
{
	signal_cache *sig = task->signal;
	task_struct *t;

	if (wants_signal(signal, task)) {
		t = task;
	} else if (!group || thread_group_empty(task)) {
		// The task finds the signal itself when it unblocks it.
		return;
	} else {
		t = sig->curr_target;
		while (!wants_signal(signal, t)) {
			t = next_thread(t);
			if (t == sig->curr_target)
				return;
		}
		sig->curr_target = t;
	}

	if (sig_fatal(task, signal) && !(sig->flags & (SIGNAL_UNKILLABLE | SIGNAL_GROUP_EXIT)) &&
	    !sigset_has(&t->real_blocked, signal) && (signal == SIGKILL || !t->ptrace)) {
		// A core-class signal takes the slow way: the report of the
		// delivery path must see it.
		if (!sig_kernel_coredump(signal)) {
			sig->flags = SIGNAL_GROUP_EXIT;
			sig->group_exit_code = signal;
			sig->group_stop_count = 0;
			task_struct *thread;
			for_each_thread(task, thread) {
				task_jobctl_clear_pending(thread, JOBCTL_PENDING_MASK);
				sigset_add(&thread->pending.signal, SIGKILL);
				signal_set_pending_and_wake(thread, TASK_WAKEKILL);
			}
			return;
		}
	}
	signal_set_pending_and_wake(t, signal == SIGKILL ? TASK_WAKEKILL : 0);
}

void signalfd_notify(task_struct *task)
{
	waitqueue_head *wqh = &task->sighand->signalfd_wqh;
	if (waitqueue_active(wqh))
		wake_up(wqh);
}

DEFINE_RATELIMIT_STATE(print_dropped_signal_state, 5 * HZ, 10);

void print_dropped_signal(int signal)
{
	if (!signal_print_fatal)
		return;
	if (!___ratelimit(&print_dropped_signal_state, "print_dropped_signal"))
		return;
	task_struct *cur = get_current();
	printk(KERN_INFO "%s/%d: reached RLIMIT_SIGPENDING, dropped signal %d\n", cur->comm, task_pid_nr(cur),
	       signal);
}

// Only the first SIGINFO_KERNEL_SIZE bytes of a record with a
// non-negative code are ever read; a negative one is copied whole.
void siginfo_fill_user(siginfo *info, int signal, int code)
{
	if (code < 0)
		memset(info, 0, sizeof(*info));
	else
		for (unsigned int i = 5; i < SIGINFO_KERNEL_SIZE / 4; i++)
			info->fields.pad[i - 3] = 0;
	info->si_signo = signal;
	info->si_errno = 0;
	info->si_code = code;
	// Only the first pid namespace exists: the record's own number.
	info->fields.kill.pid = task_tgid_nr(get_current());
	info->fields.kill.uid = from_kuid_munged(current_uid());
}

}  // namespace

// ---- Pending sets ---------------------------------------------------------------------------

int signal_recalc_pending_task(task_struct *task)
{
	if ((task->jobctl & JOBCTL_PENDING_MASK) || has_pending_signals(&task->pending.signal, &task->blocked) ||
	    has_pending_signals(&task->signal->shared_pending.signal, &task->blocked)) {
		set_tsk_thread_flag(task, TIF_SIGPENDING);
		return 1;
	}
	return 0;
}

void recalc_sigpending()
{
	task_struct *task = get_current();
	bool want = (task->jobctl & JOBCTL_PENDING_MASK) || has_pending_signals(&task->pending.signal, &task->blocked) ||
		    has_pending_signals(&task->signal->shared_pending.signal, &task->blocked);
	// The flag changes only when the answer differs.
	if (want != signal_pending(task)) {
		if (want)
			set_thread_flag(TIF_SIGPENDING);
		else
			clear_thread_flag(TIF_SIGPENDING);
	}
}

void signal_recalc_and_wake(task_struct *task)
{
	if (signal_recalc_pending_task(task))
		signal_set_pending_and_wake(task, 0);
}

void signal_set_pending_and_wake(task_struct *task, long extra_states)
{
	set_tsk_thread_flag(task, TIF_SIGPENDING);
	// A running task (a signal to oneself) needs no wake-up.
	long states = extra_states | TASK_INTERRUPTIBLE;
	if (task->run_state & states)
		sched_wake_up_state(task, static_cast<unsigned int>(states));
}

void sigpending_flush_mask(const kernel_sigset *set, sigpending *pending)
{
	kernel_sigset hit;
	for (int i = 0; i < 4; i++)
		hit.sig[i] = pending->signal.sig[i] & set->sig[i];
	if (sigset_is_empty(&hit))
		return;
	for (int i = 0; i < 4; i++)
		pending->signal.sig[i] &= ~set->sig[i];
	sigqueue *q, *n;
	list_for_each_entry_safe(q, n, &pending->list, list) {
		if (sigset_has(set, q->info.si_signo)) {
			list_del_init(&q->list);
			sigqueue_release(q);
		}
	}
}

void sigpending_flush(sigpending *pending)
{
	sigset_clear(&pending->signal);
	while (!list_empty(&pending->list)) {
		sigqueue *q = list_first_entry(&pending->list, sigqueue, list);
		list_del_init(&q->list);
		sigqueue_release(q);
	}
}

void signal_flush_task_pending(task_struct *task)
{
	clear_tsk_thread_flag(task, TIF_SIGPENDING);
	sigpending_flush(&task->pending);
	sigpending_flush(&task->signal->shared_pending);
}

void flush_signals(task_struct *task)
{
	unsigned long flags;
	local_irq_save(flags);
	signal_flush_task_pending(task);
	local_irq_restore(flags);
}

void sigqueue_drop_timer_entries(sigpending *pending)
{
	kernel_sigset kept = {}, timers = {};
	sigqueue *q, *n;
	list_for_each_entry_safe(q, n, &pending->list, list) {
		int signal = q->info.si_signo;
		if (q->info.si_code == SI_TIMER) {
			sigset_add(&timers, signal);
			list_del_init(&q->list);
			sigqueue_release(q);
		} else {
			sigset_add(&kept, signal);
		}
	}
	// A signal that still has another entry stays pending.
	for (int i = 0; i < 4; i++)
		pending->signal.sig[i] &= ~(timers.sig[i] & ~kept.sig[i]);
}

void signal_discard_itimer_signals()
{
	task_struct *task = get_current();
	unsigned long flags;
	local_irq_save(flags);
	sigqueue_drop_timer_entries(&task->pending);
	sigqueue_drop_timer_entries(&task->signal->shared_pending);
	local_irq_restore(flags);
}

void signal_reset_handlers(task_struct *task, int force)
{
	for (k_sigaction &action : task->sighand->action) {
		if (force || action.handler != SIG_IGN)
			action.handler = SIG_DFL;
		action.flags = 0;
		sigset_clear(&action.mask);
	}
}

bool signal_is_unhandled(task_struct *task, int signal)
{
	uintptr_t handler = task->sighand->action[signal - 1].handler;
	if (task->tgid == 1)
		return true;
	if (handler != SIG_IGN && handler != SIG_DFL)
		return false;
	return !task->ptrace;
}

void block_all_signals(int (*notifier)(void *data), void *data, kernel_sigset *set)
{
	task_struct *task = get_current();
	unsigned long flags;
	local_irq_save(flags);
	task->notifier_mask = set;
	task->notifier_data = data;
	task->notifier = notifier;
	local_irq_restore(flags);
}

void unblock_all_signals()
{
	task_struct *task = get_current();
	unsigned long flags;
	local_irq_save(flags);
	task->notifier = nullptr;
	task->notifier_data = nullptr;
	recalc_sigpending();
	local_irq_restore(flags);
}

void kernel_sigaction(int signal, unsigned long handler)
{
	task_struct *task = get_current();
	unsigned long flags;
	local_irq_save(flags);
	task->sighand->action[signal - 1].handler = handler;
	if (handler == SIG_IGN) {
		kernel_sigset set = {};
		sigset_add(&set, signal);
		sigpending_flush_mask(&set, &task->signal->shared_pending);
		sigpending_flush_mask(&set, &task->pending);
		recalc_sigpending();
	}
	local_irq_restore(flags);
}

// ---- Queue entries -------------------------------------------------------------------------

void sigqueue_cache_init()
{
	sigqueue_cachep = kmem_cache_create("sigqueue", sizeof(sigqueue), 0, SLAB_PANIC, nullptr);
}

namespace {

// The target's credentials cannot change under a post: the caller has
// interrupts disabled, and only the task itself replaces them.
inline sigqueue *charge_and_alloc(int signal, task_struct *task, u32 gfp_flags,
				  int override_rlimit)
{
	uid_cache *user = task->real_cred->user;

	sigqueue *q = nullptr;
	int count = atomic_inc_return(&user->sigpending);
	if (override_rlimit || static_cast<u32>(count) <= task->signal->rlim[RLIMIT_SIGPENDING].rlim_cur) {
		// The entry the task freed last, with the user reference it kept,
		// else a new one.
		q = rmw_exchange(&task->sigqueue_cache, nullptr, __ATOMIC_RELAXED);
		if (q) {
			if (q->user != user) {
				uid_record_put(q->user);
				q->user = get_uid(user);
			}
		} else {
			q = static_cast<sigqueue *>(kmem_cache_alloc(sigqueue_cachep, gfp_flags));
			if (q)
				q->user = get_uid(user);
		}
	} else {
		print_dropped_signal(signal);
	}

	if (!q) {
		atomic_dec(&user->sigpending);
		return nullptr;
	}
	INIT_LIST_HEAD(&q->list);
	q->flags = 0;
	return q;
}

}  // namespace

sigqueue *sigqueue_charge_and_alloc(int signal, task_struct *task, u32 gfp_flags, int override_rlimit)
{
	return charge_and_alloc(signal, task, gfp_flags, override_rlimit);
}

namespace {

void sigqueue_free(sigqueue *entry)
{
	uid_record_put(entry->user);
	kmem_cache_free(sigqueue_cachep, entry);
}

}  // namespace

void sigqueue_release(sigqueue *entry)
{
	if (entry->flags & SIGQUEUE_PREALLOC)
		return;
	atomic_dec(&entry->user->sigpending);
	// The releasing task keeps one entry, with its user reference, for the
	// next signal it is sent; an exiting one has given its entry back.
	task_struct *cur = get_current();
	if (!(cur->flags & PF_EXITING))
		entry = rmw_exchange(&cur->sigqueue_cache, entry, __ATOMIC_RELAXED);
	if (entry)
		sigqueue_free(entry);
}

void sigqueue_drop_cache(task_struct *task)
{
	sigqueue *q = rmw_exchange(&task->sigqueue_cache, nullptr, __ATOMIC_RELAXED);
	if (q)
		sigqueue_free(q);
}

sigqueue *sigqueue_alloc_preallocated()
{
	sigqueue *q = sigqueue_charge_and_alloc(-1, get_current(), GFP_KERNEL, 0);
	if (q)
		q->flags |= SIGQUEUE_PREALLOC;
	return q;
}

void sigqueue_release_preallocated(sigqueue *entry)
{
	unsigned long flags;
	local_irq_save(flags);
	entry->flags &= ~SIGQUEUE_PREALLOC;
	// A queued entry is freed when it is taken off its queue.
	bool queued = !list_empty(&entry->list);
	local_irq_restore(flags);
	if (!queued)
		sigqueue_release(entry);
}

int sigqueue_post_timer_signal(sigqueue *entry, task_struct *task, int group)
{
	int signal = entry->info.si_signo;
	unsigned long flags;
	if (!task_sighand_lock_irqsave(task, &flags))
		return -1;

	int ret = 1;
	if (signal_prepare_post(signal, task, false)) {
		ret = 0;
		if (!list_empty(&entry->list)) {
			// Still queued from the last expiry: one more overrun.
			entry->info.fields.timer.overrun++;
		} else {
			entry->info.fields.timer.overrun = 0;
			signalfd_notify(task);
			sigpending *pending = group ? &task->signal->shared_pending : &task->pending;
			list_add_tail(&entry->list, &pending->list);
			sigset_add(&pending->signal, signal);
			signal_complete_post(signal, task, group);
		}
	}
	task_sighand_unlock_irqrestore(task, &flags);
	return ret;
}

// ---- Posting -------------------------------------------------------------------------------

namespace {

inline int post_to_task(int signal, siginfo *info, task_struct *task, int group)
{
	if (!signal_prepare_post(signal, task, info == SIGINFO_MARK_FORCED))
		return 0;

	sigpending *pending = group ? &task->signal->shared_pending : &task->pending;
	// A classic signal is queued once per record.
	if (signal < SIGRTMIN && sigset_has(&pending->signal, signal))
		return 0;

	if (info != SIGINFO_MARK_FORCED) {
		int override_rlimit = 0;
		if (signal < SIGRTMIN)
			override_rlimit = siginfo_is_marker(info) || info->si_code >= 0;
		sigqueue *q = charge_and_alloc(signal, task, GFP_ATOMIC, override_rlimit);
		if (q) {
			list_add_tail(&q->list, &pending->list);
			if (info == SIGINFO_MARK_USER) {
				// Only the first SIGINFO_KERNEL_SIZE bytes of a non-negative
				// code are ever read.
				__builtin_memset(&q->info, 0, SIGINFO_KERNEL_SIZE);
				q->info.si_signo = signal;
				q->info.si_code = SI_USER;
				// Only the first pid namespace exists.
				q->info.fields.kill.pid = task_tgid_nr(get_current());
				// Only the task itself replaces its credentials.
				q->info.fields.kill.uid = from_kuid_munged(get_current()->cred->uid);
			} else if (info == SIGINFO_MARK_KERNEL) {
				memset(&q->info, 0, sizeof(q->info));
				q->info.si_signo = signal;
				q->info.si_code = SI_KERNEL;
			} else {
				copy_record(&q->info, info);
			}
		} else if (!siginfo_is_marker(info) && signal >= SIGRTMIN && info->si_code != SI_USER) {
			// A queued real-time signal that cannot be queued fails.
			return -EAGAIN;
		}
		// Otherwise the signal is posted without its information.
	}

	signalfd_notify(task);
	sigset_add(&pending->signal, signal);
	signal_complete_post(signal, task, group);
	return 0;
}

}  // namespace

int signal_post_to_task(int signal, siginfo *info, task_struct *task, int group)
{
	return post_to_task(signal, info, task, group);
}

int signal_post_to_thread_group(int signal, siginfo *info, task_struct *task)
{
	return signal_post_to_task(signal, info, task, 1);
}

sighand_cache *task_sighand_lock_irqsave(task_struct *task, unsigned long *flags)
{
	local_irq_save(*flags);
	// The table goes when the task is reaped, with interrupts off.
	sighand_cache *sighand = __atomic_load_n(&task->sighand, __ATOMIC_RELAXED);
	if (!sighand)
		local_irq_restore(*flags);
	return sighand;
}

void task_sighand_unlock_irqrestore(task_struct *, unsigned long *flags) { local_irq_restore(*flags); }

int signal_send_info_locked(int signal, siginfo *info, task_struct *task, int group)
{
	unsigned long flags;
	if (!task_sighand_lock_irqsave(task, &flags))
		return -ESRCH;
	int ret = post_to_task(signal, info, task, group);
	task_sighand_unlock_irqrestore(task, &flags);
	return ret;
}

// ---- Sending and forcing -------------------------------------------------------------------

int send_sig_info(int signal, siginfo *info, task_struct *task)
{
	if (!valid_signal(static_cast<unsigned int>(signal)))
		return -EINVAL;
	return signal_send_info_locked(signal, info, task, 0);
}

int send_sig(int signal, task_struct *task, int privileged)
{
	return send_sig_info(signal, si_special(privileged), task);
}

int signal_force_on_task(int signal, siginfo *info, task_struct *task)
{
	unsigned long flags;
	local_irq_save(flags);
	k_sigaction *action = &task->sighand->action[signal - 1];
	bool ignored = action->handler == SIG_IGN;
	bool blocked = sig_blocked(task, signal);
	if (blocked || ignored) {
		action->handler = SIG_DFL;
		if (blocked) {
			sigset_del(&task->blocked, signal);
			signal_recalc_and_wake(task);
		}
	}
	if (action->handler == SIG_DFL)
		task->signal->flags &= ~SIGNAL_UNKILLABLE;
	int ret = signal_post_to_task(signal, info, task, 0);
	local_irq_restore(flags);
	return ret;
}

void force_sig(int signal, task_struct *task) { signal_force_on_task(signal, SIGINFO_MARK_KERNEL, task); }

int signal_force_segv(int signal, task_struct *task)
{
	if (signal == SIGSEGV) {
		unsigned long flags;
		local_irq_save(flags);
		task->sighand->action[SIGSEGV - 1].handler = SIG_DFL;
		local_irq_restore(flags);
	}
	force_sig(SIGSEGV, task);
	return 0;
}

namespace {

// The credential and session part of the rule, out of the way of the
// common sends to oneself and from the kernel.
int check_kill_credentials(int signal, task_struct *task)
{
	const cred_jar *cred = current_cred();
	rcu_read_lock();
	const cred_jar *tcred = __atomic_load_n(&task->real_cred, __ATOMIC_CONSUME);
	bool allowed = cred->euid == tcred->suid || cred->euid == tcred->uid || cred->uid == tcred->suid ||
		       cred->uid == tcred->uid;
	user_namespace *ns = tcred->user_ns;
	rcu_read_unlock();
	if (allowed || ns_capable(ns, CAP_KILL))
		return 0;

	// A continue within the session stays allowed.
	if (signal == SIGCONT) {
		pid *sid = task_session(task);
		if (!sid || sid == task_session(get_current()))
			return 0;
	}
	return -EPERM;
}

}  // namespace

int signal_check_kill_permission(int signal, siginfo *info, task_struct *task)
{
	if (!valid_signal(static_cast<unsigned int>(signal)))
		return -EINVAL;
	if (!si_from_user(info) || same_thread_group(get_current(), task))
		return 0;
	return check_kill_credentials(signal, task);
}

int signal_send_to_process(int signal, siginfo *info, task_struct *task)
{
	int ret = signal_check_kill_permission(signal, info, task);
	if (!ret && signal)
		ret = signal_send_info_locked(signal, info, task, 1);
	return ret;
}

int signal_kill_by_pid_record(int signal, siginfo *info, pid *p)
{
	int error = -ESRCH;
	rcu_read_lock();
	for (;;) {
		task_struct *task = pid_task(p, PIDTYPE_PID);
		if (!task)
			break;
		error = signal_send_to_process(signal, info, task);
		// The task lost its handler table to an exec of another thread:
		// the pid has a new owner now.
		if (error != -ESRCH)
			break;
	}
	rcu_read_unlock();
	return error;
}

int kill_pid(pid *p, int signal, int privileged)
{
	return signal_kill_by_pid_record(signal, si_special(privileged), p);
}

int signal_kill_by_pid_number(int signal, siginfo *info, int nr)
{
	// Neither the lookup nor the post sleeps: without preemption the
	// record cannot be freed in between (the post takes its own read side).
	return signal_kill_by_pid_record(signal, info, find_vpid(nr));
}

int signal_send_to_pgrp_locked(int signal, siginfo *info, pid *pgrp)
{
	bool success = false;
	int retval = -ESRCH;
	task_struct *task;
	do_each_pid_task(pgrp, PIDTYPE_PGID, task) {
		int err = signal_send_to_process(signal, info, task);
		success |= !err;
		retval = err;
	}
	return success ? 0 : retval;
}

int kill_pgrp(pid *p, int signal, int privileged)
{
	unsigned long flags;
	local_irq_save(flags);
	int ret = signal_send_to_pgrp_locked(signal, si_special(privileged), p);
	local_irq_restore(flags);
	return ret;
}

int kill_pid_info_as_cred(int signal, siginfo *info, pid *p, const cred_jar *cred, u32)
{
	if (!valid_signal(static_cast<unsigned int>(signal)))
		return -EINVAL;
	rcu_read_lock();
	int ret = -ESRCH;
	task_struct *task = pid_task(p, PIDTYPE_PID);
	if (task) {
		const cred_jar *tcred = __atomic_load_n(&task->real_cred, __ATOMIC_CONSUME);
		if (si_from_user(info) && cred->euid != tcred->suid && cred->euid != tcred->uid &&
		    cred->uid != tcred->suid && cred->uid != tcred->uid) {
			ret = -EPERM;
		} else if (!signal) {
			ret = 0;
		} else {
			ret = signal_send_info_locked(signal, info, task, 1);
		}
	}
	rcu_read_unlock();
	return ret;
}

int signal_send_to_thread(int tgid, int tid, int signal, siginfo *info)
{
	int error = -ESRCH;
	rcu_read_lock();
	task_struct *task = find_task_by_vpid(tid);
	if (task && (tgid <= 0 || task_tgid_vnr(task) == tgid)) {
		error = signal_check_kill_permission(signal, info, task);
		if (!error && signal) {
			error = signal_send_info_locked(signal, info, task, 0);
			// An exiting thread: the signal went with it.
			if (error == -ESRCH)
				error = 0;
		}
	}
	rcu_read_unlock();
	return error;
}

int signal_thread_kill(int tgid, int tid, int signal)
{
	siginfo info;
	siginfo_fill_user(&info, signal, SI_TKILL);
	return signal_send_to_thread(tgid, tid, signal, &info);
}

int signal_kill_other_threads(task_struct *task)
{
	int count = 0;
	task->signal->group_stop_count = 0;
	for (task_struct *t = next_thread(task); t != task; t = next_thread(t)) {
		task_jobctl_clear_pending(t, JOBCTL_PENDING_MASK);
		count++;
		if (t->exit_state)
			continue;
		sigset_add(&t->pending.signal, SIGKILL);
		signal_set_pending_and_wake(t, TASK_WAKEKILL);
	}
	return count;
}

bool signal_notify_parent_exit(task_struct *task, int signal)
{
	task_struct *parent = task->parent;

	// A parent that executed another program since the child was made
	// only knows SIGCHLD.
	if (signal != SIGCHLD && task->parent_exec_id != parent->self_exec_id)
		signal = SIGCHLD;

	siginfo info = {};
	info.si_signo = signal;
	info.si_errno = 0;
	rcu_read_lock();
	info.fields.child.pid = pid_nr_ns(task_pid(task), task_active_pid_ns(parent));
	info.fields.child.uid = from_kuid_munged(task->real_cred->uid);
	rcu_read_unlock();
	info.fields.child.utime = jiffies_to_clock_t(task->utime + task->signal->utime);
	info.fields.child.stime = jiffies_to_clock_t(task->stime + task->signal->stime);
	info.fields.child.status = task->exit_code & 0x7f;
	if (task->exit_code & 0x80) {
		info.si_code = CLD_DUMPED;
	} else if (task->exit_code & 0x7f) {
		info.si_code = CLD_KILLED;
	} else {
		info.si_code = CLD_EXITED;
		info.fields.child.status = task->exit_code >> 8;
	}

	bool autoreap = false;
	unsigned long flags;
	sighand_cache *psig = task_sighand_lock_irqsave(parent, &flags);
	if (!psig)
		return false;
	const k_sigaction *action = &psig->action[SIGCHLD - 1];
	if (!task->ptrace && signal == SIGCHLD && (action->handler == SIG_IGN || (action->flags & SA_NOCLDWAIT))) {
		// Nobody will wait for the child: it is reaped at once, and an
		// ignored SIGCHLD is not even sent.
		autoreap = true;
		if (action->handler == SIG_IGN)
			signal = 0;
	}
	if (signal > 0 && valid_signal(static_cast<unsigned int>(signal)))
		signal_post_to_task(signal, &info, parent, 1);
	exit_wake_parent_waiters(task, parent);
	task_sighand_unlock_irqrestore(parent, &flags);
	return autoreap;
}

void signal_notify_parent_stopped(task_struct *task, int for_tracer, int why)
{
	task_struct *parent;
	if (for_tracer) {
		parent = task->parent;
	} else {
		task = task->group_leader;
		parent = task->real_parent;
	}

	siginfo info = {};
	info.si_signo = SIGCHLD;
	info.si_errno = 0;
	info.si_code = why;
	rcu_read_lock();
	info.fields.child.pid = pid_nr_ns(task_pid(task), task_active_pid_ns(parent));
	info.fields.child.uid = from_kuid_munged(task->real_cred->uid);
	rcu_read_unlock();
	info.fields.child.utime = jiffies_to_clock_t(task->utime);
	info.fields.child.stime = jiffies_to_clock_t(task->stime);
	if (why == CLD_CONTINUED)
		info.fields.child.status = SIGCONT;
	else if (why == CLD_STOPPED)
		info.fields.child.status = task->signal->group_exit_code & 0x7f;
	else
		info.fields.child.status = task->exit_code & 0x7f;

	unsigned long flags;
	sighand_cache *sighand = task_sighand_lock_irqsave(parent, &flags);
	if (!sighand)
		return;
	const k_sigaction *action = &sighand->action[SIGCHLD - 1];
	if (action->handler != SIG_IGN && !(action->flags & SA_NOCLDSTOP))
		signal_post_to_task(SIGCHLD, &info, parent, 1);
	exit_wake_parent_waiters(task, parent);
	task_sighand_unlock_irqrestore(parent, &flags);
}

void signal_trap_notify_tracee(task_struct *task)
{
	task_jobctl_set_pending(task, JOBCTL_TRAP_NOTIFY);
	// A listening tracee is woken out of its trap to report the change.
	signal_set_pending_and_wake(task, (task->jobctl & JOBCTL_LISTENING) ? TASK_TRACED : 0);
}

int signal_copy_info_to_user(user_ptr<siginfo> to, const siginfo *from)
{
	if (!access_ok(to, sizeof(siginfo)))
		return -EFAULT;
	if (from->si_code < 0)
		return __copy_to_user_inatomic(to, from, sizeof(siginfo)) ? -EFAULT : 0;

	uintptr_t base = to.addr;
	auto put = [base](unsigned int offset, u32 value) { return __put_user(value, user_ptr<u32>(base + offset)); };
	int code = from->si_code;
	int err = put(0, static_cast<u32>(from->si_signo));
	err |= put(8, static_cast<u32>(from->si_errno));
	err |= put(4, static_cast<u32>(static_cast<s32>(static_cast<s16>(code & 0xffff))));

	const u32 *words = reinterpret_cast<const u32 *>(from);
	switch (code & SI_CLASS_MASK) {
	case SI_CLASS_KILL:
	case SI_CLASS_POLL:
		err |= put(12, words[3]);
		err |= put(16, words[4]);
		break;
	case SI_CLASS_TIMER:
	case SI_CLASS_RT:
	case SI_CLASS_MESGQ:
	case SI_CLASS_SYS:
		err |= put(12, words[3]);
		err |= put(16, words[4]);
		err |= put(20, words[5]);
		break;
	case SI_CLASS_FAULT:
		err |= put(12, words[3]);
		if (from->si_signo == SIGBUS && ((code & 0xffff) == 4 || (code & 0xffff) == 5))
			err |= __put_user(from->fields.fault.addr_lsb, user_ptr<s16>(base + 16));
		if (from->si_signo == SIGSEGV && (code & 0xffff) == 3) {
			err |= put(20, words[5]);
			err |= put(24, words[6]);
		}
		break;
	case SI_CLASS_CHILD:
		for (unsigned int i = 3; i <= 7; i++)
			err |= put(4 * i, words[i]);
		break;
	default:
		err |= put(12, words[3]);
		err |= put(16, words[4]);
		break;
	}
	return err ? -EFAULT : 0;
}

// ---- The sending calls ---------------------------------------------------------------------

namespace {

// kill(-1): every process but init and the caller's own.
int kill_every_process(int signal, siginfo *info)
{
	task_struct *cur = get_current();
	int count = 0;
	bool accepted_or_failed = false;
	int retval = 0;
	task_struct *p;
	for_each_process(p) {
		if (task_pid_vnr(p) <= 1 || same_thread_group(p, cur))
			continue;
		int err = signal_send_to_process(signal, info, p);
		count++;
		// Refusals are reported only when every target refused.
		if (err != -EPERM) {
			retval = err;
			accepted_or_failed = true;
		}
	}
	if (!count)
		return -ESRCH;
	return accepted_or_failed ? retval : -EPERM;
}

bool may_queue_code(const siginfo *info, int target)
{
	// Others may only be sent negative codes, and not the one of tkill.
	return !((info->si_code >= 0 || info->si_code == SI_TKILL) && target != task_pid_vnr(get_current()));
}

}  // namespace

long syscall_kill(int pid_nr, int signal)
{
	// SI_USER with the caller's process id and real uid: what the user
	// marker fills in at the post, without a record to copy.
	siginfo *info = SIGINFO_MARK_USER;

	if (pid_nr > 0) {
		// A group leader's own number names itself: no lookup.
		task_struct *cur = get_current();
		if (pid_nr == cur->tgid && cur->group_leader == cur)
			return signal_send_to_process(signal, info, cur);
		return signal_kill_by_pid_number(signal, info, pid_nr);
	}
	// -INT_MIN names no group.
	if (pid_nr == static_cast<int>(0x80000000))
		return -ESRCH;

	unsigned long flags;
	local_irq_save(flags);
	int ret;
	if (pid_nr != -1)
		ret = signal_send_to_pgrp_locked(signal, info, pid_nr ? find_vpid(-pid_nr) : task_pgrp(get_current()));
	else
		ret = kill_every_process(signal, info);
	local_irq_restore(flags);
	return ret;
}

long syscall_tgkill(int tgid, int tid, int signal)
{
	if (tid <= 0 || tgid <= 0)
		return -EINVAL;
	return signal_thread_kill(tgid, tid, signal);
}

long syscall_tkill(int tid, int signal)
{
	if (tid <= 0)
		return -EINVAL;
	return signal_thread_kill(0, tid, signal);
}

long syscall_rt_sigqueueinfo(int pid_nr, int signal, user_ptr<siginfo> uinfo)
{
	siginfo info;
	if (copy_from_user(&info, uinfo, sizeof(info)))
		return -EFAULT;
	if (!may_queue_code(&info, pid_nr))
		return -EPERM;
	info.si_signo = signal;
	return signal_kill_by_pid_number(signal, &info, pid_nr);
}

long syscall_rt_tgsigqueueinfo(int tgid, int tid, int signal, user_ptr<siginfo> uinfo)
{
	siginfo info;
	if (copy_from_user(&info, uinfo, sizeof(info)))
		return -EFAULT;
	if (tgid <= 0 || tid <= 0)
		return -EINVAL;
	if (!may_queue_code(&info, tid))
		return -EPERM;
	info.si_signo = signal;
	return signal_send_to_thread(tgid, tid, signal, &info);
}

}  // namespace quarn
