// The delivery half of signals: taking pending signals off their queues in
// a fixed order, the delivery loop on the way back to user mode (reports of
// stops and continues to the parent, group stops, tracer stops, default
// actions), the blocked-mask rules, the signal system calls, the exit-time
// hand-over of pending signals and the print-fatal-signals report.
//
// The signal lock is the disabling of interrupts; it is dropped before
// every sleep, before a parent is told anything and before the
// orphaned-group test.
#include "capability.h"
#include "cmdline.h"
#include "cred.h"
#include "errno.h"
#include "exit.h"
#include "hrtimer.h"
#include "init.h"
#include "irqflags.h"
#include "jiffies.h"
#include "ktime.h"
#include "pid.h"
#include "posix_timers.h"
#include "printk.h"
#include "rcupdate.h"
#include "sched.h"
#include "signal.h"
#include "string.h"
#include "syscalls.h"
#include "task.h"
#include "task_work.h"
#include "timer.h"
#include "traps.h"
#include "uaccess.h"
#include "wait.h"

namespace quarn {

namespace {

bool signal_group_exit(const signal_cache *sig) { return (sig->flags & SIGNAL_GROUP_EXIT) || sig->group_exit_task; }

// The tracer belongs to another process than the real parent.
bool ptrace_reparented(const task_struct *task) { return task->real_parent->signal != task->parent->signal; }

void sigset_and_not(kernel_sigset *out, const kernel_sigset *a, const kernel_sigset *b)
{
	for (int i = 0; i < 4; i++)
		out->sig[i] = a->sig[i] & ~b->sig[i];
}

void sigset_or(kernel_sigset *out, const kernel_sigset *a, const kernel_sigset *b)
{
	for (int i = 0; i < 4; i++)
		out->sig[i] = a->sig[i] | b->sig[i];
}

void sigset_not(kernel_sigset *set)
{
	for (u32 &word : set->sig)
		word = ~word;
}

void sigset_drop_kernel_only(kernel_sigset *set) { set->sig[0] &= ~SIG_KERNEL_ONLY_MASK; }

// Hands the shared signals of the set that the exiting or blocking thread
// will not take to threads that can. Signal lock held.
void signal_retarget_shared(task_struct *task, const kernel_sigset *which)
{
	kernel_sigset retarget;
	for (int i = 0; i < 4; i++)
		retarget.sig[i] = task->signal->shared_pending.signal.sig[i] & which->sig[i];
	if (sigset_is_empty(&retarget))
		return;
	for (task_struct *t = next_thread(task); t != task; t = next_thread(t)) {
		if (t->flags & PF_EXITING)
			continue;
		kernel_sigset takes;
		sigset_and_not(&takes, &retarget, &t->blocked);
		if (sigset_is_empty(&takes))
			continue;
		// What t blocks is left for the next thread.
		for (int i = 0; i < 4; i++)
			retarget.sig[i] &= t->blocked.sig[i];
		if (!signal_pending(t))
			signal_set_pending_and_wake(t, 0);
		if (sigset_is_empty(&retarget))
			break;
	}
}

// Finds the first entry of the signal; the bit stays when a second exists.
inline void collect_signal(int signal, sigpending *pending, siginfo *info)
{
	sigqueue *first = nullptr;
	bool more = false;
	sigqueue *q;
	list_for_each_entry(q, &pending->list, list) {
		if (q->info.si_signo == signal) {
			if (first) {
				more = true;
				break;
			}
			first = q;
		}
	}
	if (!more)
		sigset_del(&pending->signal, signal);

	if (first) {
		list_del_init(&first->list);
		if (first->info.si_code < 0)
			*info = first->info;
		else
			__builtin_memcpy(info, &first->info, SIGINFO_KERNEL_SIZE);
		sigqueue_release(first);
	} else {
		// Forced, or posted without an entry: nothing but the number.
		memset(info, 0, sizeof(*info));
		info->si_signo = signal;
		info->si_code = SI_USER;
	}
}

void print_fatal_signal(int signal)
{
	printk(KERN_INFO "potentially unexpected fatal signal %d.\n", signal);
	mips_show_regs(task_stack_frame(get_current()->stack));
}

// A tracer stop for a dequeued signal: the tracer may cancel it, replace
// it, or let it through. Signal lock held.
int ptrace_signal(int signal, siginfo *info)
{
	task_struct *cur = get_current();
	cur->jobctl |= JOBCTL_STOP_DEQUEUED;
	signal_trace_stop(signal, CLD_TRAPPED, 0, info);

	signal = cur->exit_code;
	if (signal == 0)
		return 0;
	cur->exit_code = 0;

	if (signal != info->si_signo) {
		memset(info, 0, sizeof(*info));
		info->si_signo = signal;
		info->si_errno = 0;
		info->si_code = SI_USER;
		rcu_read_lock();
		info->fields.kill.pid = task_pid_vnr(cur->parent);
		info->fields.kill.uid = from_kuid_munged(cur->parent->real_cred->uid);
		rcu_read_unlock();
	}
	if (sigset_has(&cur->blocked, signal)) {
		signal_post_to_task(signal, info, cur, 0);
		return 0;
	}
	return signal;
}

// A trap requested by the tracer. Signal lock held.
void do_jobctl_trap()
{
	task_struct *cur = get_current();
	signal_cache *sig = cur->signal;
	int signal = static_cast<int>(cur->jobctl & JOBCTL_STOP_SIGMASK);

	if (cur->ptrace & PT_SEIZED) {
		if (!sig->group_stop_count && !(sig->flags & SIGNAL_STOP_STOPPED))
			signal = SIGTRAP;
		signal_trace_notify_event(signal, signal | PTRACE_EVENT_STOP << 8, CLD_STOPPED);
	} else {
		signal_trace_stop(signal, CLD_STOPPED, 0, nullptr);
		cur->exit_code = 0;
	}
}

int boot_print_fatal_signals(char *str)
{
	get_option(&str, &signal_print_fatal);
	return 1;
}
boot_setup("print-fatal-signals=", boot_print_fatal_signals);

}  // namespace

// ---- Taking signals ------------------------------------------------------------------------

int signal_pick_next_pending(const sigpending *pending, const kernel_sigset *mask)
{
	u32 x = pending->signal.sig[0] & ~mask->sig[0];
	if (x) {
		// Synchronous signals (faults) go first.
		if (x & SIG_SYNCHRONOUS_MASK)
			x &= SIG_SYNCHRONOUS_MASK;
		return __builtin_ctz(x) + 1;
	}
	for (int i = 1; i < 4; i++) {
		x = pending->signal.sig[i] & ~mask->sig[i];
		if (x)
			return i * 32 + __builtin_ctz(x) + 1;
	}
	return 0;
}

namespace {

inline int take_from_pending(sigpending *pending, const kernel_sigset *mask,
			     siginfo *info)
{
	int signal = signal_pick_next_pending(pending, mask);
	if (!signal)
		return 0;
	task_struct *cur = get_current();
	if (cur->notifier && sigset_has(cur->notifier_mask, signal)) {
		if (!cur->notifier(cur->notifier_data)) {
			clear_thread_flag(TIF_SIGPENDING);
			return 0;
		}
	}
	collect_signal(signal, pending, info);
	return signal;
}

}  // namespace

int signal_take_from_pending(sigpending *pending, const kernel_sigset *mask, siginfo *info)
{
	return take_from_pending(pending, mask, info);
}

int dequeue_signal(task_struct *task, const kernel_sigset *mask, siginfo *info)
{
	int signal = 0;
	if (!sigset_is_empty(&task->pending.signal))
		signal = take_from_pending(&task->pending, mask, info);
	if (!signal) {
		signal = take_from_pending(&task->signal->shared_pending, mask, info);
		if (signal == SIGALRM) {
			// The interval timer runs again from now.
			hrtimer *timer = &task->signal->real_timer;
			if (!hrtimer_is_queued(timer) && task->signal->it_real_incr != 0) {
				hrtimer_forward_now(timer, task->signal->it_real_incr);
				hrtimer_restart(timer);
			}
		}
	}
	// The pending flag again, in line: this runs at every delivery.
	const kernel_sigset *shared = &task->signal->shared_pending.signal;
	u32 left = 0;
	for (int i = 0; i < 4; i++)
		left |= (task->pending.signal.sig[i] | shared->sig[i]) & ~task->blocked.sig[i];
	bool want = left || (task->jobctl & JOBCTL_PENDING_MASK);
	if (want != signal_pending(task)) {
		if (want)
			set_thread_flag(TIF_SIGPENDING);
		else
			clear_thread_flag(TIF_SIGPENDING);
	}
	if (!signal)
		return 0;
	if (sig_kernel_stop(signal))
		task->jobctl |= JOBCTL_STOP_DEQUEUED;
	// A periodic POSIX timer whose signal was taken is armed again.
	if ((info->si_code & SI_CLASS_MASK) == SI_CLASS_TIMER && info->fields.timer.sys_private) {
		local_irq_enable();
		posix_timer_rearm_on_dequeue(info);
		local_irq_disable();
	}
	return signal;
}

// ---- Job control and tracer stops ----------------------------------------------------------

bool task_jobctl_set_pending(task_struct *task, u32 bits)
{
	if (__fatal_signal_pending(task) || (task->flags & PF_EXITING))
		return false;
	if (bits & JOBCTL_STOP_SIGMASK)
		task->jobctl &= ~JOBCTL_STOP_SIGMASK;
	task->jobctl |= bits;
	return true;
}

void task_jobctl_clear_trapping(task_struct *task)
{
	if (task->jobctl & JOBCTL_TRAPPING) {
		task->jobctl &= ~JOBCTL_TRAPPING;
		smp_mb();
		wake_up_bit(&task->jobctl, JOBCTL_TRAPPING_BIT);
	}
}

void task_jobctl_clear_pending(task_struct *task, u32 bits)
{
	if (bits & JOBCTL_STOP_PENDING)
		bits |= JOBCTL_STOP_CONSUME | JOBCTL_STOP_DEQUEUED;
	task->jobctl &= ~bits;
	if (!(task->jobctl & JOBCTL_PENDING_MASK))
		task_jobctl_clear_trapping(task);
}

bool task_group_stop_participate(task_struct *task)
{
	signal_cache *sig = task->signal;
	bool consume = task->jobctl & JOBCTL_STOP_CONSUME;
	task_jobctl_clear_pending(task, JOBCTL_STOP_PENDING);
	if (!consume)
		return false;
	if (sig->group_stop_count)
		sig->group_stop_count--;
	// The last thread to stop completes the group stop.
	if (!sig->group_stop_count && !(sig->flags & SIGNAL_STOP_STOPPED)) {
		sig->flags = SIGNAL_STOP_STOPPED;
		return true;
	}
	return false;
}

bool signal_group_stop(int signal)
{
	task_struct *cur = get_current();
	signal_cache *sig = cur->signal;

	if (!(cur->jobctl & JOBCTL_STOP_PENDING)) {
		u32 gstop = JOBCTL_STOP_PENDING | JOBCTL_STOP_CONSUME;
		if (!(cur->jobctl & JOBCTL_STOP_DEQUEUED) || signal_group_exit(sig))
			return false;
		// A new stop; a stop signal arriving while stopped keeps the
		// code of the first.
		if (!(sig->flags & SIGNAL_STOP_STOPPED))
			sig->group_exit_code = signal;
		sig->group_stop_count = 0;
		if (task_jobctl_set_pending(cur, static_cast<u32>(signal) | gstop))
			sig->group_stop_count++;
		for (task_struct *t = next_thread(cur); t != cur; t = next_thread(t)) {
			if ((t->run_state & TASK_STOPPED) || !task_jobctl_set_pending(t, static_cast<u32>(signal) | gstop))
				continue;
			sig->group_stop_count++;
			if (!(t->ptrace & PT_SEIZED))
				signal_set_pending_and_wake(t, 0);
			else
				signal_trap_notify_tracee(t);
		}
	}

	if (!cur->ptrace) {
		bool notify = task_group_stop_participate(cur);
		__set_current_state(TASK_STOPPED | TASK_WAKEKILL);
		local_irq_enable();
		if (notify)
			signal_notify_parent_stopped(cur, 0, CLD_STOPPED);
		schedule();
		return true;
	}
	// A traced thread stops for its tracer instead.
	task_jobctl_set_pending(cur, JOBCTL_TRAP_STOP);
	return false;
}

void signal_trace_stop(int exit_code, int why, int clear_code, siginfo *info)
{
	task_struct *cur = get_current();
	bool gstop_done = false;

	set_current_state(TASK_TRACED | TASK_WAKEKILL);
	cur->last_siginfo = info;
	cur->exit_code = exit_code;

	if (why == CLD_STOPPED && (cur->jobctl & JOBCTL_STOP_PENDING))
		gstop_done = task_group_stop_participate(cur);

	task_jobctl_clear_pending(cur, JOBCTL_TRAP_STOP);
	if (info && info->si_code >> 8 == PTRACE_EVENT_STOP)
		task_jobctl_clear_pending(cur, JOBCTL_TRAP_NOTIFY);
	// An attaching tracer waits for this.
	task_jobctl_clear_trapping(cur);

	local_irq_enable();
	if (cur->ptrace) {
		signal_notify_parent_stopped(cur, 1, why);
		if (gstop_done && ptrace_reparented(cur))
			signal_notify_parent_stopped(cur, 0, why);
		schedule();
	} else {
		// Detached meanwhile: no stop.
		if (gstop_done)
			signal_notify_parent_stopped(cur, 0, why);
		__set_current_state(TASK_RUNNING);
		if (clear_code)
			cur->exit_code = 0;
	}
	local_irq_disable();

	cur->last_siginfo = nullptr;
	cur->jobctl &= ~JOBCTL_LISTENING;
	signal_recalc_pending_task(cur);
}

void signal_trace_notify_event(int signal, int exit_code, int why)
{
	task_struct *cur = get_current();
	siginfo info;
	memset(&info, 0, sizeof(info));
	info.si_signo = signal;
	info.si_code = exit_code;
	info.fields.kill.pid = task_pid_vnr(cur);
	info.fields.kill.uid = from_kuid_munged(current_real_cred()->uid);
	signal_trace_stop(exit_code, why, 1, &info);
}

void ptrace_report_trap(int exit_code)
{
	if (get_current()->task_works)
		task_work_run_pending();
	local_irq_disable();
	signal_trace_notify_event(SIGTRAP, exit_code, CLD_TRAPPED);
	local_irq_enable();
}

// ---- The delivery loop ---------------------------------------------------------------------

namespace {

// The whole delivery loop. taken is a signal the fast path already took
// off its queue (with interrupts still disabled), or 0.
bool fetch_for_delivery_loop(signal_delivery *delivery, int taken)
{
	task_struct *cur = get_current();
	signal_cache *sig = cur->signal;
	sighand_cache *sighand = cur->sighand;
	int signal = taken;

	if (signal)
		goto take;
	if (cur->task_works)
		task_work_run_pending();

relock:
	local_irq_disable();
	// A stop or continue the parent has not heard of yet.
	if (sig->flags & (SIGNAL_CLD_STOPPED | SIGNAL_CLD_CONTINUED)) {
		int why = (sig->flags & SIGNAL_CLD_CONTINUED) ? CLD_CONTINUED : CLD_STOPPED;
		sig->flags &= ~(SIGNAL_CLD_STOPPED | SIGNAL_CLD_CONTINUED);
		local_irq_enable();
		signal_notify_parent_stopped(cur, 0, why);
		if (ptrace_reparented(cur->group_leader))
			signal_notify_parent_stopped(cur->group_leader, 1, why);
		goto relock;
	}

	for (;;) {
		if ((cur->jobctl & JOBCTL_STOP_PENDING) && signal_group_stop(0))
			goto relock;
		if (cur->jobctl & JOBCTL_TRAP_MASK) {
			do_jobctl_trap();
			local_irq_enable();
			goto relock;
		}

		signal = dequeue_signal(cur, &cur->blocked, &delivery->info);
		if (!signal)
			break;
	take:
		if (cur->ptrace && signal != SIGKILL) {
			signal = ptrace_signal(signal, &delivery->info);
			if (!signal)
				continue;
		}

		k_sigaction *action = &sighand->action[signal - 1];
		if (action->handler == SIG_IGN)
			continue;
		if (action->handler != SIG_DFL) {
			delivery->action = *action;
			// One-shot handlers go back to the default when taken.
			if (action->flags & SA_RESETHAND)
				action->handler = SIG_DFL;
			break;
		}

		// The default action.
		if (sig_kernel_ignore(signal))
			continue;
		if ((sig->flags & SIGNAL_UNKILLABLE) && !sig_kernel_only(signal))
			continue;
		if (sig_kernel_stop(signal)) {
			// A job-control stop of an orphaned process group would stop
			// it for ever: it is dropped.
			if (signal != SIGSTOP) {
				local_irq_enable();
				if (pgrp_current_is_orphaned())
					goto relock;
				local_irq_disable();
			}
			if (signal_group_stop(delivery->info.si_signo))
				goto relock;
			continue;
		}

		// Fatal. No core files are written: the class only asks for the
		// report.
		local_irq_enable();
		cur->flags |= PF_SIGNALED;
		if (sig_kernel_coredump(signal) && signal_print_fatal)
			print_fatal_signal(delivery->info.si_signo);
		exit_thread_group(delivery->info.si_signo);
	}
	local_irq_enable();
	delivery->signal = signal;
	return signal > 0;
}

}  // namespace

bool signal_fetch_for_delivery(signal_delivery *delivery)
{
	task_struct *cur = get_current();
	// Task work, a report for the parent, a job-control or tracer stop, or
	// a tracer: the whole loop.
	if (cur->task_works || (cur->signal->flags & (SIGNAL_CLD_STOPPED | SIGNAL_CLD_CONTINUED)) ||
	    (cur->jobctl & JOBCTL_PENDING_MASK) || cur->ptrace)
		return fetch_for_delivery_loop(delivery, 0);

	// The common case: the next signal has a handler.
	local_irq_disable();
	int signal = dequeue_signal(cur, &cur->blocked, &delivery->info);
	if (!signal) {
		local_irq_enable();
		return false;
	}
	k_sigaction *action = &cur->sighand->action[signal - 1];
	if (action->handler == SIG_DFL || action->handler == SIG_IGN)
		return fetch_for_delivery_loop(delivery, signal);
	delivery->action = *action;
	if (action->flags & SA_RESETHAND)
		action->handler = SIG_DFL;
	local_irq_enable();
	delivery->signal = signal;
	return true;
}

void signal_finish_handler_setup(int failed, signal_delivery *delivery, int stepping)
{
	task_struct *cur = get_current();
	if (failed) {
		signal_force_segv(delivery->signal, cur);
		return;
	}
	// The mask sigsuspend saved is on the frame now.
	if (test_thread_flag(TIF_RESTORE_SIGMASK))
		clear_thread_flag(TIF_RESTORE_SIGMASK);
	kernel_sigset blocked;
	sigset_or(&blocked, &cur->blocked, &delivery->action.mask);
	if (!(delivery->action.flags & SA_NODEFER))
		sigset_add(&blocked, delivery->signal);
	sigset_drop_kernel_only(&blocked);
	// Only more is blocked: the pending count cannot grow, and nothing is
	// to hand on unless a signal is pending and other threads exist.
	local_irq_disable();
	if (signal_pending(cur) && !thread_group_empty(cur))
		signal_set_task_blocked(cur, &blocked);
	else
		cur->blocked = blocked;
	local_irq_enable();
	if (stepping)
		ptrace_report_trap(SIGTRAP);
}

// ---- Blocked sets and actions ----------------------------------------------------------------

namespace {

inline void set_task_blocked(task_struct *task, const kernel_sigset *set)
{
	bool pending = signal_pending(task);
	if (pending && !thread_group_empty(task)) {
		kernel_sigset newly;
		sigset_and_not(&newly, set, &task->blocked);
		signal_retarget_shared(task, &newly);
	}
	kernel_sigset unblocked;
	sigset_and_not(&unblocked, &task->blocked, set);
	task->blocked = *set;
	if (pending) {
		recalc_sigpending();
		return;
	}
	// The flag is clear, so nothing was deliverable under the old mask:
	// only a pending signal the new mask lets through (or a job-control
	// event) can change that. Blocking more cannot.
	const kernel_sigset *shared = &task->signal->shared_pending.signal;
	u32 now = 0;
	for (int i = 0; i < 4; i++)
		now |= (task->pending.signal.sig[i] | shared->sig[i]) & unblocked.sig[i];
	if (now || (task->jobctl & JOBCTL_PENDING_MASK))
		recalc_sigpending();
}

}  // namespace

void signal_set_task_blocked(task_struct *task, const kernel_sigset *set) { set_task_blocked(task, set); }

void signal_set_blocked_locked(const kernel_sigset *set)
{
	unsigned long flags;
	local_irq_save(flags);
	set_task_blocked(get_current(), set);
	local_irq_restore(flags);
}

void signal_set_current_blocked(kernel_sigset *set)
{
	sigset_drop_kernel_only(set);
	unsigned long flags;
	local_irq_save(flags);
	set_task_blocked(get_current(), set);
	local_irq_restore(flags);
}

int sigprocmask(int how, const kernel_sigset *set, kernel_sigset *old)
{
	task_struct *cur = get_current();
	kernel_sigset newset;
	if (old)
		*old = cur->blocked;
	switch (how) {
	case SIG_BLOCK:
		sigset_or(&newset, &cur->blocked, set);
		break;
	case SIG_UNBLOCK:
		sigset_and_not(&newset, &cur->blocked, set);
		break;
	case SIG_SETMASK:
		newset = *set;
		break;
	default:
		return -EINVAL;
	}
	signal_set_blocked_locked(&newset);
	return 0;
}

int signal_change_action(int signal, k_sigaction *action, k_sigaction *old)
{
	if (signal < 1 || signal > NSIG || (action && sig_kernel_only(signal)))
		return -EINVAL;

	task_struct *cur = get_current();
	k_sigaction *k = &cur->sighand->action[signal - 1];
	unsigned long flags;
	local_irq_save(flags);
	if (old)
		*old = *k;
	if (action) {
		sigset_drop_kernel_only(&action->mask);
		*k = *action;
		// Now ignored: what is pending of it goes, in every thread.
		if (k->handler == SIG_IGN || (k->handler == SIG_DFL && sig_kernel_ignore(signal))) {
			kernel_sigset mask = {};
			sigset_add(&mask, signal);
			sigpending_flush_mask(&mask, &cur->signal->shared_pending);
			task_struct *t;
			for_each_thread(cur, t)
				sigpending_flush_mask(&mask, &t->pending);
		}
	}
	local_irq_restore(flags);
	return 0;
}

// ---- The alternate stack -----------------------------------------------------------------

bool signal_on_altstack(unsigned long sp)
{
	task_struct *cur = get_current();
	return sp > cur->sas_ss_sp && sp - cur->sas_ss_sp <= cur->sas_ss_size;
}

namespace {

u32 altstack_flags(unsigned long sp)
{
	if (!get_current()->sas_ss_size)
		return SS_DISABLE;
	return signal_on_altstack(sp) ? SS_ONSTACK : 0;
}

}  // namespace

int signal_altstack_change(user_ptr<const user_stack_record> new_stack, user_ptr<user_stack_record> old_stack,
			   unsigned long sp)
{
	task_struct *cur = get_current();
	user_stack_record old = {static_cast<u32>(cur->sas_ss_sp), static_cast<u32>(cur->sas_ss_size),
				 altstack_flags(sp)};

	if (!new_stack.is_null()) {
		user_stack_record ss;
		uintptr_t at = new_stack.addr;
		if (!access_ok(new_stack, sizeof(ss)) || __get_user(ss.ss_sp, user_ptr<const u32>(at)) ||
		    __get_user(ss.ss_size, user_ptr<const u32>(at + 4)) ||
		    __get_user(ss.ss_flags, user_ptr<const u32>(at + 8)))
			return -EFAULT;
		if (signal_on_altstack(sp))
			return -EPERM;
		if (ss.ss_flags > SS_DISABLE)
			return -EINVAL;
		if (ss.ss_flags == SS_DISABLE) {
			ss.ss_size = 0;
			ss.ss_sp = 0;
		} else if (ss.ss_size < MINSIGSTKSZ) {
			return -ENOMEM;
		}
		cur->sas_ss_sp = ss.ss_sp;
		cur->sas_ss_size = ss.ss_size;
	}

	if (!old_stack.is_null() && copy_to_user(old_stack, &old, sizeof(old)))
		return -EFAULT;
	return 0;
}

int signal_store_altstack(user_ptr<user_stack_record> to, unsigned long sp)
{
	task_struct *cur = get_current();
	if (!access_ok(to, sizeof(user_stack_record)))
		return -EFAULT;
	int err = __put_user(static_cast<u32>(cur->sas_ss_sp), user_ptr<u32>(to.addr)) |
		  __put_user(static_cast<u32>(cur->sas_ss_size), user_ptr<u32>(to.addr + 4)) |
		  __put_user(altstack_flags(sp), user_ptr<u32>(to.addr + 8));
	return err ? -EFAULT : 0;
}

int signal_restore_altstack(user_ptr<const user_stack_record> from)
{
	int err = signal_altstack_change(from, user_ptr<user_stack_record>(),
					 task_stack_frame(get_current()->stack)->regs[29]);
	// A stack that cannot be restored here is not the frame's fault.
	return err == -EFAULT ? err : 0;
}

// ---- Waiting for signals -------------------------------------------------------------------

int signal_timed_wait(const kernel_sigset *set, siginfo *info, const timespec *timeout)
{
	long ticks = MAX_SCHEDULE_TIMEOUT;
	if (timeout) {
		if (timeout->tv_sec < 0 || static_cast<unsigned long>(timeout->tv_nsec) > 999999999UL)
			return -EINVAL;
		ticks = static_cast<long>(timespec_to_jiffies(timeout));
		// At least as long as asked.
		if (timeout->tv_sec || timeout->tv_nsec)
			ticks++;
	}

	kernel_sigset mask = *set;
	sigset_drop_kernel_only(&mask);
	sigset_not(&mask);

	task_struct *cur = get_current();
	local_irq_disable();
	int signal = dequeue_signal(cur, &mask, info);
	if (!signal && ticks) {
		// The wanted signals are unblocked while waiting; the real
		// blocked set is put back afterwards.
		cur->real_blocked = cur->blocked;
		for (int i = 0; i < 4; i++)
			cur->blocked.sig[i] &= mask.sig[i];
		recalc_sigpending();
		local_irq_enable();
		ticks = schedule_timeout_interruptible(ticks);
		local_irq_disable();
		signal_set_task_blocked(cur, &cur->real_blocked);
		sigset_clear(&cur->real_blocked);
		signal = dequeue_signal(cur, &mask, info);
	}
	local_irq_enable();

	if (signal)
		return signal;
	return ticks ? -EINTR : -EAGAIN;
}

int signal_suspend_with_mask(kernel_sigset *set)
{
	task_struct *cur = get_current();
	cur->saved_sigmask = cur->blocked;
	signal_set_current_blocked(set);
	while (!signal_pending(cur)) {
		__set_current_state(TASK_INTERRUPTIBLE);
		schedule();
	}
	set_thread_flag(TIF_RESTORE_SIGMASK);
	return -ERESTARTNOHAND;
}

// ---- Exit and kernel threads ---------------------------------------------------------------

void signal_mark_exiting(task_struct *task)
{
	if (thread_group_empty(task) || signal_group_exit(task->signal)) {
		task->flags |= PF_EXITING;
		sigqueue_drop_cache(task);
		return;
	}

	bool group_stop = false;
	local_irq_disable();
	task->flags |= PF_EXITING;
	if (signal_pending(task)) {
		kernel_sigset unblocked = task->blocked;
		sigset_not(&unblocked);
		signal_retarget_shared(task, &unblocked);
		if ((task->jobctl & JOBCTL_STOP_PENDING) && task_group_stop_participate(task))
			group_stop = true;
	}
	local_irq_enable();
	sigqueue_drop_cache(task);
	if (group_stop)
		signal_notify_parent_stopped(task, 0, CLD_STOPPED);
}

void signal_ignore_all(task_struct *task)
{
	for (k_sigaction &action : task->sighand->action)
		action.handler = SIG_IGN;
	flush_signals(task);
}

long signal_refuse_restart(restart_block *) { return -EINTR; }

// ---- The signal system calls -----------------------------------------------------------------

long syscall_rt_sigaction(int signal, user_ptr<const k_sigaction> act, user_ptr<k_sigaction> oact,
			  size_t sigsetsize)
{
	if (sigsetsize != sizeof(kernel_sigset))
		return -EINVAL;
	k_sigaction new_action, old_action;
	if (!act.is_null() && copy_from_user(&new_action, act, sizeof(new_action)))
		return -EFAULT;
	int ret = signal_change_action(signal, act.is_null() ? nullptr : &new_action,
				       oact.is_null() ? nullptr : &old_action);
	if (!ret && !oact.is_null() && copy_to_user(oact, &old_action, sizeof(old_action)))
		return -EFAULT;
	return ret;
}

long syscall_rt_sigprocmask(int how, user_ptr<const kernel_sigset> nset, user_ptr<kernel_sigset> oset,
			    size_t sigsetsize)
{
	if (sigsetsize != sizeof(kernel_sigset))
		return -EINVAL;
	kernel_sigset old = get_current()->blocked;
	if (!nset.is_null()) {
		kernel_sigset set;
		if (copy_from_user(&set, nset, sizeof(set)))
			return -EFAULT;
		sigset_drop_kernel_only(&set);
		int error = sigprocmask(how, &set, nullptr);
		if (error)
			return error;
	}
	if (!oset.is_null() && copy_to_user(oset, &old, sizeof(old)))
		return -EFAULT;
	return 0;
}

long syscall_sigprocmask(int how, user_ptr<const u32> nset, user_ptr<u32> oset)
{
	task_struct *cur = get_current();
	u32 old = cur->blocked.sig[0];
	if (!nset.is_null()) {
		u32 word;
		if (get_user(word, nset))
			return -EFAULT;
		kernel_sigset blocked = cur->blocked;
		switch (how) {
		case SIG_BLOCK:
			blocked.sig[0] |= word;
			break;
		case SIG_UNBLOCK:
			blocked.sig[0] &= ~word;
			break;
		case SIG_SETMASK:
			// The one-word call leaves the real-time bits alone.
			blocked.sig[0] = word;
			break;
		default:
			return -EINVAL;
		}
		signal_set_current_blocked(&blocked);
	}
	if (!oset.is_null() && put_user(old, oset))
		return -EFAULT;
	return 0;
}

long syscall_rt_sigpending(user_ptr<kernel_sigset> uset, size_t sigsetsize)
{
	if (sigsetsize > sizeof(kernel_sigset))
		return -EINVAL;
	task_struct *cur = get_current();
	kernel_sigset pending;
	local_irq_disable();
	sigset_or(&pending, &cur->pending.signal, &cur->signal->shared_pending.signal);
	local_irq_enable();
	// The pending signals that are blocked.
	for (int i = 0; i < 4; i++)
		pending.sig[i] &= cur->blocked.sig[i];
	return copy_to_user(uset, &pending, sigsetsize) ? -EFAULT : 0;
}

long syscall_sigpending(user_ptr<u32> uset) { return syscall_rt_sigpending(uset.cast<kernel_sigset>(), 4); }

long syscall_rt_sigtimedwait(user_ptr<const kernel_sigset> uthese, user_ptr<siginfo> uinfo,
			     user_ptr<const timespec> uts, size_t sigsetsize)
{
	if (sigsetsize != sizeof(kernel_sigset))
		return -EINVAL;
	kernel_sigset these;
	if (copy_from_user(&these, uthese, sizeof(these)))
		return -EFAULT;
	timespec ts;
	if (!uts.is_null() && copy_from_user(&ts, uts, sizeof(ts)))
		return -EFAULT;
	siginfo info;
	int ret = signal_timed_wait(&these, &info, uts.is_null() ? nullptr : &ts);
	if (ret > 0 && !uinfo.is_null() && signal_copy_info_to_user(uinfo, &info))
		return -EFAULT;
	return ret;
}

long syscall_rt_sigsuspend(user_ptr<const kernel_sigset> unewset, size_t sigsetsize)
{
	if (sigsetsize != sizeof(kernel_sigset))
		return -EINVAL;
	kernel_sigset set;
	if (copy_from_user(&set, unewset, sizeof(set)))
		return -EFAULT;
	return signal_suspend_with_mask(&set);
}

long syscall_pause()
{
	task_struct *cur = get_current();
	while (!signal_pending(cur)) {
		__set_current_state(TASK_INTERRUPTIBLE);
		schedule();
	}
	return -ERESTARTNOHAND;
}

long syscall_sigaltstack(user_ptr<const user_stack_record> uss, user_ptr<user_stack_record> uoss)
{
	return signal_altstack_change(uss, uoss, task_stack_frame(get_current()->stack)->regs[29]);
}

long syscall_restart_syscall()
{
	restart_block *restart = &get_current()->restart_block;
	// A task that never set a routine has nothing to restart.
	if (!restart->fn)
		return signal_refuse_restart(restart);
	return restart->fn(restart);
}

}  // namespace quarn
