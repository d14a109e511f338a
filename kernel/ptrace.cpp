// The machine-independent half of process tracing: the tracee's own
// request, attach and seize, the access rule, freezing a stopped tracee
// while a request runs on it, the generic requests, and the release of
// every tracee when a tracer exits. The stops themselves are made by the
// delivery code; requests that read registers go to the architecture
// handler first.
//
// Tracer links, tracing words and exit codes change with interrupts
// disabled (the task-list and signal locks of this processor).
#include "ptrace.h"

#include "capability.h"
#include "cred.h"
#include "errno.h"
#include "exit.h"
#include "irqflags.h"
#include "mm.h"
#include "mm_types.h"
#include "mutex.h"
#include "pid.h"
#include "rcupdate.h"
#include "sched.h"
#include "signal.h"
#include "string.h"
#include "syscalls.h"
#include "task.h"
#include "thread_info.h"
#include "uaccess.h"
#include "wait.h"

namespace quarn {

namespace {

// The options as they sit inside the ptrace word, PT_OPT_SHIFT places above their user values.
// ptrace_setoptions clears just this mask, so the bits outside it survive a change of options.
constexpr u32 PT_OPTION_BITS = static_cast<u32>(PTRACE_O_MASK) << PT_OPT_SHIFT;

// Both test a bit rather than equality: a tracee counts as traced in TASK_TRACED | TASK_WAKEKILL
// as well as in the plain TASK_TRACED of a freeze.
bool task_is_traced(const task_struct *task) { return task->run_state & TASK_TRACED; }
bool task_is_stopped(const task_struct *task) { return task->run_state & TASK_STOPPED; }

// The parent ignores its children's deaths: SIGCHLD ignored or no waits.
bool ignoring_children(const sighand_cache *sighand)
{
	const k_sigaction *action = &sighand->action[SIGCHLD - 1];
	return action->handler == SIG_IGN || (action->flags & SA_NOCLDWAIT);
}

// The signal, from the traced state too when the tracee listens.
void ptrace_signal_wake_up(task_struct *task, bool resume)
{
	signal_set_pending_and_wake(task, resume ? TASK_TRACED : 0);
}

// The tracee stays in the plain traced state while a request runs on it,
// so that a fatal signal cannot wake it under the tracer's hands.
bool ptrace_freeze_traced(task_struct *task)
{
	// A listening tracee is not held for its tracer, so a request that needs a stopped tracee ends
	// in -ESRCH.
	if (task->jobctl & JOBCTL_LISTENING)
		return false;
	bool frozen = false;
	unsigned long flags;
	local_irq_save(flags);
	// The test and the store share one stretch with interrupts off. A fatal signal arriving
	// between them would find TASK_WAKEKILL gone and leave the tracee asleep.
	if (task_is_traced(task) && !__fatal_signal_pending(task)) {
		task->run_state = TASK_TRACED;
		frozen = true;
	}
	local_irq_restore(flags);
	return frozen;
}

void ptrace_unfreeze_traced(task_struct *task)
{
	// Any other state means that the tracee was not frozen or that the request has already woken
	// it. Writing a traced state over it would then put a running task back to sleep.
	if (task->run_state != TASK_TRACED)
		return;
	unsigned long flags;
	local_irq_save(flags);
	// A fatal signal that came during the freeze could not wake the tracee, so the wake-up is made
	// here. Otherwise TASK_WAKEKILL returns and later fatal signals work again.
	if (__fatal_signal_pending(task))
		sched_wake_up_state(task, TASK_TRACED);
	else
		task->run_state = TASK_TRACED | TASK_WAKEKILL;
	local_irq_restore(flags);
}

// Lets a request through only from the task's current tracer. Success without ignore_state leaves
// the child frozen, and the caller must then unfreeze it; -ESRCH stands both for a foreign task
// and for a tracee that is not stopped.
int ptrace_check_attach(task_struct *child, bool ignore_state)
{
	int ret = -ESRCH;
	unsigned long flags;
	local_irq_save(flags);
	bool ours = child->ptrace && child->parent == get_current();
	local_irq_restore(flags);
	if (ours && (ignore_state || ptrace_freeze_traced(child)))
		ret = 0;
	return ret;
}

int ptrace_traceme()
{
	task_struct *cur = get_current();
	int ret = -EPERM;
	local_irq_disable();
	if (!cur->ptrace) {
		// The check is made against the real parent because that task becomes the tracer. A caller
		// that is already traced skips it and gets the initial -EPERM.
		ret = cap_ptrace_traceme(cur->real_parent);
		// A parent on its way out would never wait for us.
		if (!ret && !(cur->real_parent->flags & PF_EXITING)) {
			cur->ptrace = PT_PTRACED;
			ptrace_link_tracee(cur, cur->real_parent);
		}
	}
	local_irq_enable();
	return ret;
}

int ptrace_attach(task_struct *task, long request, unsigned long addr, unsigned long data)
{
	bool seize = request == PTRACE_SEIZE;
	u32 flags = PT_PTRACED;
	if (seize) {
		// Seize takes its options at once through data, while addr must be zero. Unknown option
		// bits fail here, before any lock is taken or the target is touched.
		if (addr != 0 || (data & ~PTRACE_O_MASK))
			return -EIO;
		flags = static_cast<u32>(data) << PT_OPT_SHIFT | PT_SEIZED | PT_PTRACED;
	}

	task_struct *cur = get_current();
	if ((task->flags & PF_KTHREAD) || same_thread_group(task, cur))
		return -EPERM;

	// An exec of the target that changes its credentials cannot run while
	// the access check decides.
	if (mutex_lock_interruptible(&task->signal->cred_guard_mutex))
		return -ERESTARTNOINTR;
	int retval = ptrace_access_check(task, PTRACE_MODE_ATTACH);
	if (retval)
		goto unlock_creds;

	local_irq_disable();
	retval = -EPERM;
	// Tested in the same interrupts-off stretch that sets the link, so two tracers cannot both
	// find the ptrace word zero.
	if (task->exit_state || task->ptrace)
		goto unlock_tasklist;
	if (seize)
		flags |= PT_SEIZED;
	// Records in the ptrace word whether the tracer holds CAP_SYS_PTRACE in the target's user
	// namespace at the moment of attaching.
	if (ns_capable(__atomic_load_n(&task->real_cred, __ATOMIC_CONSUME)->user_ns, CAP_SYS_PTRACE))
		flags |= PT_PTRACE_CAP;
	task->ptrace = flags;
	ptrace_link_tracee(task, cur);
	// A plain attach forces a stop with SIGSTOP; seizing sends nothing, so a running target keeps
	// running.
	if (!seize)
		send_sig_info(SIGSTOP, SIGINFO_MARK_FORCED, task);
	// A stopped task moves into a trap stop; the tracer waits for that.
	if (task_is_stopped(task) && task_jobctl_set_pending(task, JOBCTL_TRAP_STOP | JOBCTL_TRAPPING))
		signal_set_pending_and_wake(task, TASK_STOPPED);
	retval = 0;
unlock_tasklist:
	local_irq_enable();
unlock_creds:
	mutex_unlock(&task->signal->cred_guard_mutex);
	// This sleeps, so it comes after interrupts are on and the mutex is free. It keeps the tracer
	// from seeing the target halfway between its job-control stop and the trap.
	if (!retval)
		out_of_line_wait_on_bit(&task->jobctl, JOBCTL_TRAPPING_BIT, bit_wait, TASK_UNINTERRUPTIBLE);
	return retval;
}

int ptrace_detach(task_struct *child, unsigned long data)
{
	// Checked first, so that a bad signal number leaves the tracee attached and unchanged.
	if (!valid_signal(data))
		return -EIO;
	mips_ptrace_disable(child);
	clear_tsk_thread_flag(child, TIF_SYSCALL_TRACE);

	local_irq_disable();
	// Stored before the unlink, which may wake the tracee.
	child->exit_code = static_cast<int>(data);
	ptrace_unlink_tracee(child);
	// The decision looks at the real parent and needs the link gone. Only a zombie is asked about,
	// and its release waits until interrupts are on again.
	bool dead = child->exit_state == EXIT_ZOMBIE && ptrace_detach_reap_decision(get_current(), child);
	local_irq_enable();
	if (dead)
		exit_release_dead_task(child);
	return 0;
}

int ptrace_setoptions(task_struct *child, unsigned long data)
{
	if (data & ~PTRACE_O_MASK)
		return -EINVAL;
	// The new set replaces the old one entirely: data of 0 turns every option off.
	child->ptrace = (child->ptrace & ~PT_OPTION_BITS) | static_cast<u32>(data) << PT_OPT_SHIFT;
	return 0;
}

// Fills a kernel buffer, so the copy to user memory, which may fault, happens after the lock is
// dropped. A tracee without a last_siginfo gives -EINVAL, one whose signal handlers are gone
// -ESRCH.
int ptrace_getsiginfo(task_struct *child, siginfo *info)
{
	unsigned long flags;
	if (!task_sighand_lock_irqsave(child, &flags))
		return -ESRCH;
	int error = -EINVAL;
	if (child->last_siginfo) {
		*info = *child->last_siginfo;
		error = 0;
	}
	task_sighand_unlock_irqrestore(child, &flags);
	return error;
}

// Writes through last_siginfo into the record of the current stop, so the change is in place
// before the tracee resumes. The caller has already copied the data from user memory, outside the
// lock.
int ptrace_setsiginfo(task_struct *child, const siginfo *info)
{
	unsigned long flags;
	if (!task_sighand_lock_irqsave(child, &flags))
		return -ESRCH;
	int error = -EINVAL;
	if (child->last_siginfo) {
		*child->last_siginfo = *info;
		error = 0;
	}
	task_sighand_unlock_irqrestore(child, &flags);
	return error;
}

int ptrace_interrupt(task_struct *child)
{
	// Only seized tracees take this request. It needs no stopped tracee, since syscall_ptrace
	// passes ignore_state for it.
	if (!(child->ptrace & PT_SEIZED))
		return -EIO;
	unsigned long flags;
	if (!task_sighand_lock_irqsave(child, &flags))
		return -EIO;
	// Out of a listening trap too: the tracer wants a fresh stop.
	if (task_jobctl_set_pending(child, JOBCTL_TRAP_STOP))
		ptrace_signal_wake_up(child, child->jobctl & JOBCTL_LISTENING);
	task_sighand_unlock_irqrestore(child, &flags);
	return 0;
}

int ptrace_listen(task_struct *child)
{
	if (!(child->ptrace & PT_SEIZED))
		return -EIO;
	unsigned long flags;
	if (!task_sighand_lock_irqsave(child, &flags))
		return -EIO;
	int ret = -EIO;
	const siginfo *si = child->last_siginfo;
	// Only an event stop can be listened on.
	if (si && si->si_code >> 8 == PTRACE_EVENT_STOP) {
		// The flag makes later freezes fail until it is cleared. A notification that is already
		// pending would go unseen, so the tracee is woken at once to report it.
		child->jobctl |= JOBCTL_LISTENING;
		if (child->jobctl & JOBCTL_TRAP_NOTIFY)
			ptrace_signal_wake_up(child, true);
		ret = 0;
	}
	task_sighand_unlock_irqrestore(child, &flags);
	return ret;
}

int ptrace_regset(task_struct *child, long request, unsigned int type, unsigned long data)
{
	// The user vector is two 32-bit words: the buffer address, then its length in bytes.
	user_ptr<u32> vec(data);
	u32 iov[2];
	if (copy_from_user(iov, vec, sizeof(iov)))
		return -EFAULT;
	const user_regset_view *view = task_user_regset_view(child);
	const user_regset *regset = nullptr;
	for (unsigned int i = 0; i < view->n; i++)
		if (view->regsets[i].core_note_type == type)
			regset = &view->regsets[i];
	// The length must be a whole number of registers: with a size of 4, 10 is refused and 8
	// passes.
	if (!regset || iov[1] % regset->size)
		return -EINVAL;
	// A longer buffer is cut to the set: 45 registers of 4 bytes turn a length of 256 into 180.
	u32 length = iov[1];
	if (length > regset->n * regset->size)
		length = regset->n * regset->size;

	int ret;
	if (request == PTRACE_GETREGSET) {
		if (!regset->get)
			return -EOPNOTSUPP;
		if (!access_ok(user_ptr<const void>(iov[0]), length))
			return -EFAULT;
		ret = regset->get(child, regset, 0, length, nullptr, user_ptr<void>(iov[0]));
	} else {
		if (!regset->set)
			return -EOPNOTSUPP;
		if (!access_ok(user_ptr<const void>(iov[0]), length))
			return -EFAULT;
		ret = regset->set(child, regset, 0, length, nullptr, user_ptr<const void>(iov[0]));
	}
	// The length used goes back into the second word, so the tracer learns how much was
	// transferred.
	if (!ret)
		ret = put_user(length, vec + 1);
	return ret;
}

}  // namespace

// ---- Links ---------------------------------------------------------------------------------

void ptrace_link_tracee(task_struct *tracee, task_struct *tracer)
{
	// Needs interrupts off, and the caller sets the ptrace word itself. Only parent changes;
	// real_parent stays, which is what lets ptrace_unlink_tracee restore it.
	list_add(&tracee->ptrace_entry, &tracer->ptraced);
	tracee->parent = tracer;
}

void ptrace_unlink_tracee(task_struct *tracee)
{
	tracee->ptrace = 0;
	tracee->parent = tracee->real_parent;
	list_del_init(&tracee->ptrace_entry);

	// Trap requests mean nothing without a tracer, and a TRAPPING bit left set would keep a waiter
	// in ptrace_attach asleep.
	task_jobctl_clear_pending(tracee, JOBCTL_TRAP_MASK);
	task_jobctl_clear_trapping(tracee);
	// A stop of its process that is done or still counting is its own
	// again: it re-enters the job-control stop.
	signal_cache *sig = tracee->signal;
	if (!(tracee->flags & PF_EXITING) && ((sig->flags & SIGNAL_STOP_STOPPED) || sig->group_stop_count)) {
		tracee->jobctl |= JOBCTL_STOP_PENDING;
		// The low bits of jobctl name the stop signal; SIGSTOP fills in when none is recorded.
		if (!(tracee->jobctl & JOBCTL_STOP_SIGMASK))
			tracee->jobctl |= SIGSTOP;
	}
	// Comes last, so the tracee wakes to its final parent and jobctl. One left in a trap would
	// have no tracer to resume it.
	if ((tracee->jobctl & JOBCTL_STOP_PENDING) || task_is_traced(tracee))
		ptrace_signal_wake_up(tracee, true);
}

// Called for an unlinked zombie with interrupts off. True means that nobody will wait for it: it
// is then marked EXIT_DEAD and the caller must release it.
bool ptrace_detach_reap_decision(task_struct *tracer, task_struct *tracee)
{
	// A thread other than the leader goes at once.
	bool dead = !thread_group_leader(tracee);
	// A leader whose other threads still exist stays a zombie. Otherwise a real parent outside the
	// tracer's group is notified and its answer decides; a child of the tracer's own group goes
	// only if the tracer ignores its children.
	if (!dead && thread_group_empty(tracee)) {
		if (!same_thread_group(tracee->real_parent, tracer)) {
			dead = signal_notify_parent_exit(tracee, tracee->exit_signal);
		} else if (ignoring_children(tracer->sighand)) {
			exit_wake_parent_waiters(tracee, tracer);
			dead = true;
		}
	}
	if (dead)
		tracee->exit_state = EXIT_DEAD;
	return dead;
}

void ptrace_release_tracees(task_struct *tracer, list_link *dead)
{
	task_struct *p, *n;
	// The safe walk is needed because unlinking takes p off this list. The freed ptrace_entry then
	// strings the dead onto the caller's list, for the caller to release.
	list_for_each_entry_safe(p, n, &tracer->ptraced, ptrace_entry) {
		// PT_EXITKILL must be read before the unlink, which zeroes the ptrace word.
		if (p->ptrace & PT_EXITKILL)
			send_sig_info(SIGKILL, SIGINFO_MARK_FORCED, p);
		ptrace_unlink_tracee(p);
		if (p->exit_state == EXIT_ZOMBIE && ptrace_detach_reap_decision(tracer, p))
			list_add(&p->ptrace_entry, dead);
	}
}

// ---- Access ------------------------------------------------------------------------------

bool ptrace_caller_capable(user_namespace *ns, unsigned int mode)
{
	if (mode & PTRACE_MODE_NOAUDIT)
		return has_ns_capability_noaudit(get_current(), ns, CAP_SYS_PTRACE);
	return ns_capable(ns, CAP_SYS_PTRACE);
}

// Three gates in turn: matching ids, dumpable memory, and capabilities no greater than the
// caller's. CAP_SYS_PTRACE in the target's namespace opens each of them, and threads of one group
// pass without any.
int ptrace_access_check(task_struct *task, unsigned int mode)
{
	task_struct *cur = get_current();
	if (same_thread_group(task, cur))
		return 0;

	const cred_jar *cred = current_cred();
	// The target may replace its credentials at any time; the read lock keeps this copy from being
	// freed while its fields are compared.
	rcu_read_lock();
	const cred_jar *tcred = __atomic_load_n(&task->real_cred, __ATOMIC_CONSUME);
	// All three ids of the target must equal the caller's real id. A set-user-ID program with uid
	// 1000 and euid 0 therefore fails for a caller with uid 1000.
	bool same_ids = cred->uid == tcred->euid && cred->uid == tcred->suid && cred->uid == tcred->uid &&
			cred->gid == tcred->egid && cred->gid == tcred->sgid && cred->gid == tcred->gid;
	user_namespace *ns = tcred->user_ns;
	bool subset = cap_issubset(tcred->cap_permitted, cred->cap_permitted) && ns == cred->user_ns;
	rcu_read_unlock();
	if (!same_ids && !ptrace_caller_capable(ns, mode))
		return -EPERM;

	// A task whose memory may not be dumped (or that has none) is open only
	// to the privileged.
	mm_struct *mm = task->mm;
	// Of the values 0 to 3 only 1 passes without the capability.
	unsigned long dumpable = mm ? (mm->flags & 3) : 0;
	if (dumpable != 1 && !ptrace_caller_capable(ns, mode))
		return -EPERM;

	// Equal ids are not enough: a target holding a permitted capability that the caller lacks, or
	// living in another user namespace, still needs CAP_SYS_PTRACE.
	if (subset || ns_capable(ns, CAP_SYS_PTRACE))
		return 0;
	return -EPERM;
}

bool ptrace_access_permitted(task_struct *task, unsigned int mode)
{
	return ptrace_access_check(task, mode) == 0;
}

// ---- Requests --------------------------------------------------------------------------------

int ptrace_peek_word(task_struct *child, unsigned long addr, unsigned long data)
{
	u32 word;
	// A short read counts as failure. The word goes to the user address in data and not into the
	// result, so a word of 0xfffffffb cannot be taken for -EIO.
	if (task_access_remote_memory(child, addr, &word, sizeof(word), 0) != sizeof(word))
		return -EIO;
	return put_user(word, user_ptr<u32>(data));
}

int ptrace_poke_word(task_struct *child, unsigned long addr, unsigned long data)
{
	u32 word = static_cast<u32>(data);
	if (task_access_remote_memory(child, addr, &word, sizeof(word), 1) != sizeof(word))
		return -EIO;
	return 0;
}

int ptrace_resume_tracee(task_struct *child, long request, unsigned long data)
{
	if (!valid_signal(data))
		return -EIO;
	// Set or cleared on each resume, so a PTRACE_CONT after a PTRACE_SYSCALL ends the stops at
	// system calls.
	if (request == PTRACE_SYSCALL)
		set_tsk_thread_flag(child, TIF_SYSCALL_TRACE);
	else
		clear_tsk_thread_flag(child, TIF_SYSCALL_TRACE);
	// No single-step support: the tracee stays where it is.
	if (request == PTRACE_SINGLESTEP)
		return -EIO;

	unsigned long flags;
	local_irq_save(flags);
	// The signal must be in place before the wake-up, or the tracee could run on with the old
	// value.
	child->exit_code = static_cast<int>(data);
	sched_wake_up_state(child, TASK_TRACED);
	local_irq_restore(flags);
	return 0;
}

int ptrace_read_pending_siginfo(task_struct *child, unsigned long addr, unsigned long data)
{
	struct {
		u64 off;
		u32 flags;
		s32 nr;
	} arg;
	// The tracer passes this structure as raw bytes, so padding would break the layout: 8 + 4 + 4
	// = 16.
	static_assert(sizeof(arg) == 16);
	if (copy_from_user(&arg, user_ptr<const void>(addr), sizeof(arg)))
		return -EFAULT;
	if (arg.flags & ~1u)
		return -EINVAL;
	if (arg.nr < 0)
		return -EINVAL;

	// The one defined flag selects the queue shared by the process; without it the thread's own
	// queue is read.
	sigpending *pending = arg.flags ? &child->signal->shared_pending : &child->pending;
	s32 off = static_cast<s32>(arg.off);
	int i, ret = 0;
	for (i = 0; i < arg.nr;) {
		siginfo info;
		bool found = false;
		// Each round walks from the head again, because the queue may change while interrupts are
		// on for the copy. With off 2 and i 1, j starts at 3 and reaches 0 at the fourth entry.
		s32 j = off + i;
		local_irq_disable();
		sigqueue *q;
		list_for_each_entry(q, &pending->list, list) {
			if (!j--) {
				// A negative code marks a siginfo sent from user space, which is copied whole; for
				// the others the first SIGINFO_KERNEL_SIZE bytes suffice.
				if (q->info.si_code < 0)
					info = q->info;
				else
					memcpy(&info, &q->info, SIGINFO_KERNEL_SIZE);
				found = true;
				break;
			}
		}
		local_irq_enable();
		if (!found)
			break;

		// On MIPS si_code is the second word of siginfo, hence the offset of 4.
		user_ptr<siginfo> to(data + static_cast<unsigned long>(i) * sizeof(siginfo));
		// The tracer sees the full code, class included.
		if (signal_copy_info_to_user(to, &info) || put_user(info.si_code, user_ptr<int>(to.addr + 4))) {
			ret = -EFAULT;
			break;
		}
		i++;
		// A signal for the tracer ends a long read early, with the entries copied so far as its
		// result.
		if (signal_pending(get_current()))
			break;
		cond_resched();
	}
	// Entries already copied outweigh a later fault: two good ones and then a fault give 2. An
	// offset past the end of the queue gives 0.
	return i > 0 ? i : ret;
}

long ptrace_generic_request(task_struct *child, long request, unsigned long addr, unsigned long data)
{
	switch (request) {
	case PTRACE_PEEKTEXT:
	case PTRACE_PEEKDATA:
		return ptrace_peek_word(child, addr, data);
	case PTRACE_POKETEXT:
	case PTRACE_POKEDATA:
		return ptrace_poke_word(child, addr, data);
	case PTRACE_OLDSETOPTIONS:
	case PTRACE_SETOPTIONS:
		return ptrace_setoptions(child, data);
	case PTRACE_GETEVENTMSG:
		return put_user(static_cast<u32>(child->ptrace_message), user_ptr<u32>(data));
	case PTRACE_GETSIGINFO: {
		siginfo info;
		int ret = ptrace_getsiginfo(child, &info);
		if (!ret)
			ret = signal_copy_info_to_user(user_ptr<siginfo>(data), &info);
		return ret;
	}
	case PTRACE_SETSIGINFO: {
		siginfo info;
		if (copy_from_user(&info, user_ptr<const void>(data), sizeof(info)))
			return -EFAULT;
		return ptrace_setsiginfo(child, &info);
	}
	case PTRACE_GETSIGMASK:
		// For the mask requests addr carries the size of the set, which must match the kernel's
		// exactly.
		if (addr != sizeof(kernel_sigset))
			return -EINVAL;
		return copy_to_user(user_ptr<void>(data), &child->blocked, sizeof(kernel_sigset)) ? -EFAULT : 0;
	case PTRACE_SETSIGMASK: {
		if (addr != sizeof(kernel_sigset))
			return -EINVAL;
		kernel_sigset set;
		if (copy_from_user(&set, user_ptr<const void>(data), sizeof(set)))
			return -EFAULT;
		// Signals that may not be blocked are dropped from the set without an error.
		set.sig[0] &= ~SIG_KERNEL_ONLY_MASK;
		// The tracee recounts its pending signals when it resumes.
		local_irq_disable();
		child->blocked = set;
		local_irq_enable();
		return 0;
	}
	case PTRACE_PEEKSIGINFO:
		return ptrace_read_pending_siginfo(child, addr, data);
	case PTRACE_INTERRUPT:
		return ptrace_interrupt(child);
	case PTRACE_LISTEN:
		return ptrace_listen(child);
	case PTRACE_DETACH:
		return ptrace_detach(child, data);
	case PTRACE_KILL:
		// A tracee that has already exited counts as killed. Otherwise SIGKILL is passed on as the
		// signal to resume with.
		if (child->exit_state)
			return 0;
		return ptrace_resume_tracee(child, request, SIGKILL);
	case PTRACE_CONT:
	case PTRACE_SYSCALL:
	case PTRACE_SINGLESTEP:
		return ptrace_resume_tracee(child, request, data);
	case PTRACE_GETREGSET:
	case PTRACE_SETREGSET:
		return ptrace_regset(child, request, static_cast<unsigned int>(addr), data);
	default:
		return -EIO;
	}
}

long syscall_ptrace(long request, long pid, unsigned long addr, unsigned long data)
{
	if (request == PTRACE_TRACEME)
		return ptrace_traceme();

	// The reference must be taken inside the read section, as the task could be freed right after
	// it. It is held until put_task_struct below, even if the request releases the child.
	rcu_read_lock();
	task_struct *child = find_task_by_vpid(static_cast<int>(pid));
	if (child)
		get_task_struct(child);
	rcu_read_unlock();
	if (!child)
		return -ESRCH;

	long ret;
	if (request == PTRACE_ATTACH || request == PTRACE_SEIZE) {
		ret = ptrace_attach(child, request, addr, data);
	} else {
		ret = ptrace_check_attach(child, request == PTRACE_KILL || request == PTRACE_INTERRUPT);
		if (!ret) {
			ret = mips_ptrace_request(child, request, addr, data);
			// After a successful detach the child no longer belongs to this tracer and its state
			// must be left alone. A failed detach still has to undo the freeze.
			if (ret || request != PTRACE_DETACH)
				ptrace_unfreeze_traced(child);
		}
	}
	put_task_struct(child);
	return ret;
}

}  // namespace quarn
