// The status files of a process or thread: stat, status and statm. Their
// formats are fixed down to separators and field order, since programs
// parse them.
#include "cred.h"
#include "internal.h"
#include "jiffies.h"
#include "mm.h"
#include "mm_types.h"
#include "page.h"
#include "pid.h"
#include "process.h"
#include "rcupdate.h"
#include "sched.h"
#include "signal.h"
#include "string_helpers.h"
#include "task.h"
#include "thread_info.h"
#include "tty.h"
#include "vfs.h"

namespace quarn {

namespace {

// The new-style encoding of a device number: minor & 0xff, the major
// above it, the rest of the minor from bit 20.
u32 new_encode_dev(u32 dev)
{
	// Major 8 with minor 0x123 gives 0x23 | 0x800 | 0x100000, that is 0x100823.
	u32 major = dev >> 20;
	u32 minor = dev & 0xfffff;
	return (minor & 0xff) | (major << 8) | ((minor & ~0xffu) << 12);
}

unsigned long page_align(unsigned long addr) { return (addr + PAGE_SIZE - 1) & PAGE_MASK; }

unsigned long mm_rss(const mm_struct *mm) { return static_cast<unsigned long>(mm->rss_file + mm->rss_anon); }

// The index is the position of the highest set state bit counted from 1, or 0 when none is set.
// State 0x04 takes three shifts and gives 3, "T (stopped)"; an exit bit of 0x20 gives 6 whatever
// lower bits are set with it.
int task_state_index(const task_struct *task)
{
	// Six bits remain, so the index ends at 6, the last of the seven names. A wider mask needs
	// more names, or the lookup runs off the table.
	unsigned long state = static_cast<unsigned long>(task->run_state | task->exit_state) & 0x3f;
	int index = 0;
	while (state) {
		index++;
		state >>= 1;
	}
	return index;
}

// The order follows the state bits. The stat file prints just the first character, so that must
// stay the state letter.
constexpr const char *task_state_names[] = {
	"R (running)", "S (sleeping)", "D (disk sleep)", "T (stopped)", "t (tracing stop)", "X (dead)", "Z (zombie)",
};

// With whole set, faults and times are summed over the thread group; otherwise they are the task's
// own. Values that need the sighand lock are gathered first and printed after it is dropped.
void stat_show(seq_file *m, pid_namespace *ns, pid *p, task_struct *task, bool whole)
{
	// Asked once for the whole line: without access the registers, addresses, wait state and exit
	// code give way to fixed values, and the number of fields stays the same.
	bool permitted = proc_ptrace_may_access(task, PTRACE_MODE_READ | PTRACE_MODE_NOAUDIT);
	mm_struct *mm = get_task_mm(task);
	unsigned long vsize = 0, esp = 0, eip = 0;
	if (mm) {
		vsize = proc_task_vsize(mm);
		if (permitted) {
			exception_register_frame *regs = task_stack_frame(task->stack);
			esp = regs->regs[29];
			eip = regs->cp0_epc;
		}
	}
	char tcomm[TASK_COMM_LEN];
	memcpy(tcomm, task->comm, sizeof(tcomm));
	tcomm[TASK_COMM_LEN - 1] = '\0';

	// These values are what gets printed if the sighand lock is not obtained.
	kernel_sigset sigign = {}, sigcatch = {};
	int tty_pgrp = -1, tty_nr = 0, num_threads = 0, ppid = 0, pgid = -1, sid = -1;
	unsigned long cmin_flt = 0, cmaj_flt = 0, min_flt = 0, maj_flt = 0;
	u32 cutime = 0, cstime = 0, utime = 0, stime = 0, cgtime = 0, gtime = 0;
	u32 rsslim = 0;
	unsigned long flags;
	if (task_sighand_lock_irqsave(task, &flags)) {
		signal_cache *sig = task->signal;
		if (sig->tty) {
			pid *pgrp = tty_get_pgrp(sig->tty);
			tty_pgrp = pid_nr_ns(pgrp, ns);
			put_pid(pgrp);
			tty_nr = static_cast<int>(new_encode_dev(tty_devnum(sig->tty)));
		}
		num_threads = sig->nr_threads;
		proc_collect_sigign_sigcgt(task, &sigign, &sigcatch);
		cmin_flt = sig->cmin_flt;
		cmaj_flt = sig->cmaj_flt;
		cutime = sig->cutime;
		cstime = sig->cstime;
		cgtime = sig->cgtime;
		rsslim = sig->rlim[RLIMIT_RSS].rlim_cur;
		// The walk starts at the task itself and follows the ring until it comes back, so a single
		// thread is counted once. The totals kept in the signal record come on top.
		if (whole) {
			task_struct *t = task;
			do {
				min_flt += t->min_flt;
				maj_flt += t->maj_flt;
				gtime += t->gtime;
			} while ((t = next_thread(t)) != task);
			min_flt += sig->min_flt;
			maj_flt += sig->maj_flt;
			cputime_process_adjusted(task, &utime, &stime);
			gtime += sig->gtime;
		}
		sid = pid_nr_ns(task_session(task), ns);
		ppid = task_tgid_nr_ns(task->real_parent, ns);
		pgid = pid_nr_ns(task_pgrp(task), ns);
		task_sighand_unlock_irqrestore(task, &flags);
	}
	unsigned long wchan = 0;
	// A flag, not an address. A process with several threads shows 0. If the lock was not
	// obtained, num_threads is 0 and the task is still asked.
	if (permitted && (!whole || num_threads < 2))
		wchan = mips_task_wait_channel(task) ? 1 : 0;
	if (!whole) {
		min_flt = task->min_flt;
		maj_flt = task->maj_flt;
		cputime_task_adjusted(task, &utime, &stime);
		gtime = task->gtime;
	}

	// The name goes out unescaped and may hold spaces or parentheses, so a parser has to look for
	// the last closing one.
	seq_printf(m, "%d (%s) %c", pid_nr_ns(p, ns), tcomm, *proc_task_state_name(task));
	seq_put_decimal_ll(m, ' ', ppid);
	seq_put_decimal_ll(m, ' ', pgid);
	seq_put_decimal_ll(m, ' ', sid);
	seq_put_decimal_ll(m, ' ', tty_nr);
	seq_put_decimal_ll(m, ' ', tty_pgrp);
	seq_put_decimal_ull(m, ' ', task->flags);
	seq_put_decimal_ull(m, ' ', min_flt);
	seq_put_decimal_ull(m, ' ', cmin_flt);
	seq_put_decimal_ull(m, ' ', maj_flt);
	seq_put_decimal_ull(m, ' ', cmaj_flt);
	seq_put_decimal_ull(m, ' ', static_cast<unsigned long>(jiffies_to_clock_t(utime)));
	seq_put_decimal_ull(m, ' ', static_cast<unsigned long>(jiffies_to_clock_t(stime)));
	seq_put_decimal_ll(m, ' ', jiffies_to_clock_t(cutime));
	seq_put_decimal_ll(m, ' ', jiffies_to_clock_t(cstime));
	seq_put_decimal_ll(m, ' ', sched_task_display_priority(task));
	// A nice_prio of 120 prints as 0, 100 as -20.
	seq_put_decimal_ll(m, ' ', task->nice_prio - 120);
	seq_put_decimal_ll(m, ' ', num_threads);
	// Constant zeros, here and further down, hold a place so that later fields keep their
	// positions.
	seq_put_decimal_ull(m, ' ', 0);
	seq_put_decimal_ull(m, ' ', ns_to_clock_ticks(task->real_start_time));
	seq_put_decimal_ull(m, ' ', vsize);
	seq_put_decimal_ull(m, ' ', mm ? mm_rss(mm) : 0);
	seq_put_decimal_ull(m, ' ', rsslim);
	// Prints 0 without an mm, 1 with an mm the reader may not inspect, else the real address. The
	// stack start below shows 0 in both of the first two cases.
	seq_put_decimal_ull(m, ' ', mm ? (permitted ? mm->code_start : 1) : 0);
	seq_put_decimal_ull(m, ' ', mm ? (permitted ? mm->code_end : 1) : 0);
	seq_put_decimal_ull(m, ' ', (permitted && mm) ? mm->stack_start : 0);
	seq_put_decimal_ull(m, ' ', esp);
	seq_put_decimal_ull(m, ' ', eip);
	// Bit n - 1 stands for signal n. The mask drops bit 31, so these four fields cover signals 1
	// to 31; the full sets are in status.
	seq_put_decimal_ull(m, ' ', task->pending.signal.sig[0] & 0x7fffffffu);
	seq_put_decimal_ull(m, ' ', task->blocked.sig[0] & 0x7fffffffu);
	seq_put_decimal_ull(m, ' ', sigign.sig[0] & 0x7fffffffu);
	seq_put_decimal_ull(m, ' ', sigcatch.sig[0] & 0x7fffffffu);
	seq_put_decimal_ull(m, ' ', wchan);
	seq_put_decimal_ull(m, ' ', 0);
	seq_put_decimal_ull(m, ' ', 0);
	seq_put_decimal_ll(m, ' ', task->exit_signal);
	seq_put_decimal_ll(m, ' ', 0);
	seq_put_decimal_ull(m, ' ', task->rt_level);
	seq_put_decimal_ull(m, ' ', task->sched_policy);
	seq_put_decimal_ull(m, ' ', 0);
	seq_put_decimal_ull(m, ' ', static_cast<unsigned long>(jiffies_to_clock_t(gtime)));
	seq_put_decimal_ll(m, ' ', jiffies_to_clock_t(cgtime));
	if (mm && permitted) {
		seq_put_decimal_ull(m, ' ', mm->data_start);
		seq_put_decimal_ull(m, ' ', mm->data_end);
		seq_put_decimal_ull(m, ' ', mm->heap_start);
		seq_put_decimal_ull(m, ' ', mm->args_start);
		seq_put_decimal_ull(m, ' ', mm->args_end);
		seq_put_decimal_ull(m, ' ', mm->environ_start);
		seq_put_decimal_ull(m, ' ', mm->environ_end);
	} else {
		// Seven zeros for the seven addresses of the other branch, so the exit code comes out at
		// the same position.
		seq_puts(m, " 0 0 0 0 0 0 0");
	}
	seq_put_decimal_ll(m, ' ', permitted ? task->exit_code : 0);
	seq_putc(m, '\n');
	// Comes after the last read through mm, which this reference keeps in place.
	if (mm)
		mmput(mm);
}

void status_name(seq_file *m, task_struct *task)
{
	char tcomm[TASK_COMM_LEN];
	memcpy(tcomm, task->comm, sizeof(tcomm));
	tcomm[TASK_COMM_LEN - 1] = '\0';
	// Each byte escapes to at most two.
	char escaped[2 * TASK_COMM_LEN];
	// A newline in the name would otherwise split the line: "a", newline, "b" comes out as the
	// four characters a\nb. The result is written by its length and needs no terminator.
	int len = string_escape_str(tcomm, escaped, sizeof(escaped), ESCAPE_SPACE | ESCAPE_SPECIAL, "\n\\");
	seq_puts(m, "Name:\t");
	seq_write(m, escaped, static_cast<size_t>(len));
	seq_putc(m, '\n');
}

void status_ids(seq_file *m, pid_namespace *ns, task_struct *task)
{
	// The read section lasts until the groups are printed, since the parent, the credentials and
	// the group list hanging off them are used without references.
	rcu_read_lock();
	// A task that is no longer alive has no parent to rely on, so both PPid and TracerPid print 0.
	int ppid = pid_alive(task) ? task_tgid_nr_ns(task->real_parent, ns) : 0;
	int tpid = 0;
	if (pid_alive(task) && task->ptrace)
		tpid = __task_pid_nr_ns(task->parent, PIDTYPE_PID, ns);
	const cred_jar *cred = task->real_cred;
	unsigned long flags;
	int max_fds = 0;
	// Interrupts stay off from the test of task->files to the read through it, so nothing on this
	// CPU can come between the two.
	local_irq_save(flags);
	if (task->files)
		max_fds = static_cast<int>(task->files->fdt->max_fds);
	local_irq_restore(flags);
	seq_printf(m,
		   "State:\t%s\nTgid:\t%d\nNgid:\t%d\nPid:\t%d\nPPid:\t%d\nTracerPid:\t%d\nUid:\t%d\t%d\t%d\t%d\n"
		   "Gid:\t%d\t%d\t%d\t%d\nFDSize:\t%d\nGroups:\t",
		   proc_task_state_name(task), task_tgid_nr_ns(task, ns), 0, __task_pid_nr_ns(task, PIDTYPE_PID, ns), ppid,
		   tpid, from_kuid_munged(cred->uid), from_kuid_munged(cred->euid), from_kuid_munged(cred->suid),
		   from_kuid_munged(cred->fsuid), from_kgid_munged(cred->gid), from_kgid_munged(cred->egid),
		   from_kgid_munged(cred->sgid), from_kgid_munged(cred->fsgid), max_fds);
	const group_info *groups = cred->group_info;
	if (groups)
		for (int g = 0; g < groups->ngroups; g++)
			seq_printf(m, "%d ", from_kgid_munged(group_at(groups, g)));
	seq_putc(m, '\n');
	rcu_read_unlock();
}

void status_signals(seq_file *m, task_struct *task)
{
	kernel_sigset pending = {}, shpending = {}, blocked = {}, ignored = {}, caught = {};
	int num_threads = 0;
	unsigned long qsize = 0, qlim = 0;
	unsigned long flags;
	// The sets are copied under the lock and printed after it. If the lock is not obtained, all
	// lines still appear, with zeros.
	if (task_sighand_lock_irqsave(task, &flags)) {
		pending = task->pending.signal;
		shpending = task->signal->shared_pending.signal;
		blocked = task->blocked;
		proc_collect_sigign_sigcgt(task, &ignored, &caught);
		num_threads = task->signal->nr_threads;
		rcu_read_lock();
		// This counts the signals queued for the task's user, not for the task alone.
		qsize = static_cast<unsigned long>(atomic_read(&task->real_cred->user->sigpending));
		rcu_read_unlock();
		qlim = task->signal->rlim[RLIMIT_SIGPENDING].rlim_cur;
		task_sighand_unlock_irqrestore(task, &flags);
	}
	seq_printf(m, "Threads:\t%d\n", num_threads);
	seq_printf(m, "SigQ:\t%lu/%lu\n", qsize, qlim);
	proc_print_sigset_hex(m, "SigPnd:\t", &pending);
	proc_print_sigset_hex(m, "ShdPnd:\t", &shpending);
	proc_print_sigset_hex(m, "SigBlk:\t", &blocked);
	proc_print_sigset_hex(m, "SigIgn:\t", &ignored);
	proc_print_sigset_hex(m, "SigCgt:\t", &caught);
}

void status_caps(seq_file *m, task_struct *task)
{
	rcu_read_lock();
	const cred_jar *cred = task->real_cred;
	kernel_cap inheritable = cred->cap_inheritable, permitted = cred->cap_permitted,
		   effective = cred->cap_effective, bset = cred->cap_bset;
	rcu_read_unlock();
	proc_print_cap_hex(m, "CapInh:\t", &inheritable);
	proc_print_cap_hex(m, "CapPrm:\t", &permitted);
	proc_print_cap_hex(m, "CapEff:\t", &effective);
	proc_print_cap_hex(m, "CapBnd:\t", &bset);
}

}  // namespace

const char *proc_task_state_name(const task_struct *task) { return task_state_names[task_state_index(task)]; }

void proc_print_sigset_hex(seq_file *m, const char *label, const kernel_sigset *set)
{
	seq_puts(m, label);
	// The last place is for the newline; there is no terminator, so the buffer has to be written
	// by size.
	char digits[NSIG / 4 + 1];
	// The highest digit goes first. Signal 9 is bit 8, which falls in digit 2 as value 1, so the
	// line ends in "100".
	for (int i = NSIG / 4 - 1, at = 0; i >= 0; i--, at++) {
		// Digit i holds the signals 4i+1 to 4i+4.
		unsigned int x = (set->sig[i / 8] >> ((i % 8) * 4)) & 0xf;
		digits[at] = "0123456789abcdef"[x];
	}
	digits[NSIG / 4] = '\n';
	seq_write(m, digits, sizeof(digits));
}

void proc_print_cap_hex(seq_file *m, const char *label, const kernel_cap *cap)
{
	seq_puts(m, label);
	// The high word goes first, so that both read as one 64-bit number with capability 0 in the
	// last digit.
	seq_printf(m, "%08x%08x\n", cap->cap[1], cap->cap[0]);
}

// Bits are only added, so the caller passes zeroed sets, and both callers hold the sighand lock
// for the walk. Entry i belongs to signal i + 1. A signal with the default action lands in neither
// set.
void proc_collect_sigign_sigcgt(task_struct *task, kernel_sigset *ign, kernel_sigset *catched)
{
	const k_sigaction *k = task->sighand->action;
	for (int i = 0; i < NSIG; i++, k++) {
		u32 bit = 1u << (i % 32);
		if (k->handler == SIG_IGN)
			ign->sig[i / 32] |= bit;
		else if (k->handler != SIG_DFL)
			catched->sig[i / 32] |= bit;
	}
}

unsigned long proc_task_vsize(mm_struct *mm) { return PAGE_SIZE * mm->total_vm; }

// All results are in pages. Text covers each page the code touches: with 4 KiB pages, 0x400100 to
// 0x402010 counts as 0x403000 - 0x400000, three pages.
unsigned long proc_task_statm(mm_struct *mm, unsigned long *shared, unsigned long *text, unsigned long *data,
			      unsigned long *resident)
{
	*shared = static_cast<unsigned long>(mm->rss_file);
	*text = (page_align(mm->code_end) - (mm->code_start & PAGE_MASK)) >> PAGE_SHIFT;
	*data = mm->total_vm - mm->shared_vm;
	*resident = *shared + static_cast<unsigned long>(mm->rss_anon);
	return mm->total_vm;
}

void proc_task_mem_lines(seq_file *m, mm_struct *mm)
{
	unsigned long total_vm = mm->total_vm;
	// The stored peaks can lag behind the current sizes; taking the larger value keeps VmPeak from
	// printing below VmSize, and VmHWM from printing below VmRSS.
	unsigned long hiwater_vm = total_vm < mm->hiwater_vm ? mm->hiwater_vm : total_vm;
	unsigned long total_rss = mm_rss(mm);
	unsigned long hiwater_rss = total_rss < mm->hiwater_rss ? mm->hiwater_rss : total_rss;
	// Stack pages are taken out here, unlike in statm, because VmStk reports them separately.
	unsigned long data = mm->total_vm - mm->shared_vm - mm->stack_vm;
	// Already in kB, like lib below, so neither is shifted by K when printed.
	unsigned long text = (page_align(mm->code_end) - (mm->code_start & PAGE_MASK)) >> 10;
	// The code range starts at the lowest loaded segment, which may be a
	// read-only one below the executable areas: the text can then exceed
	// the executable pages, and the library share is none, not a wrap.
	unsigned long exec_kb = mm->exec_vm << (PAGE_SHIFT - 10);
	unsigned long lib = exec_kb > text ? exec_kb - text : 0;
	unsigned long ptes = static_cast<unsigned long>(mm->nr_ptes) * PAGE_SIZE;
	// Turns pages into kB: with 4 KiB pages K is 2, and 5 pages print as 20.
	constexpr int K = PAGE_SHIFT - 10;
	seq_printf(m,
		   "VmPeak:\t%8lu kB\nVmSize:\t%8lu kB\nVmLck:\t%8lu kB\nVmPin:\t%8lu kB\nVmHWM:\t%8lu kB\n"
		   "VmRSS:\t%8lu kB\nVmData:\t%8lu kB\nVmStk:\t%8lu kB\nVmExe:\t%8lu kB\nVmLib:\t%8lu kB\n"
		   "VmPTE:\t%8lu kB\nVmPMD:\t%8lu kB\nVmSwap:\t%8lu kB\n",
		   hiwater_vm << K, total_vm << K, mm->locked_vm << K, mm->pinned_vm << K, hiwater_rss << K,
		   total_rss << K, data << K, mm->stack_vm << K, text, lib, ptes >> 10, 0ul,
		   static_cast<unsigned long>(mm->rss_swapents) << K);
}

int proc_pid_stat_show_process(seq_file *m, pid_namespace *ns, pid *p, task_struct *task)
{
	stat_show(m, ns, p, task, true);
	return 0;
}

int proc_pid_stat_show_thread(seq_file *m, pid_namespace *ns, pid *p, task_struct *task)
{
	stat_show(m, ns, p, task, false);
	return 0;
}

int proc_pid_status_show(seq_file *m, pid_namespace *ns, pid *, task_struct *task)
{
	status_name(m, task);
	status_ids(m, ns, task);
	mm_struct *mm = get_task_mm(task);
	// Without an mm the Vm lines are left out altogether, not printed as zeros.
	if (mm) {
		proc_task_mem_lines(m, mm);
		mmput(mm);
	}
	status_signals(m, task);
	status_caps(m, task);
	// The bitmap formats take a pointer to the mask and its width, here one bit. A mask of 1
	// prints as "1" and, in the list form, as CPU "0".
	unsigned long cpus = task->cpus_allowed;
	seq_printf(m, "Cpus_allowed:\t%*pb\n", 1, &cpus);
	seq_printf(m, "Cpus_allowed_list:\t%*pbl\n", 1, &cpus);
	seq_printf(m, "voluntary_ctxt_switches:\t%lu\nnonvoluntary_ctxt_switches:\t%lu\n",
		   static_cast<unsigned long>(task->nvcsw), static_cast<unsigned long>(task->nivcsw));
	return 0;
}

int proc_pid_statm_show(seq_file *m, pid_namespace *, pid *, task_struct *task)
{
	unsigned long size = 0, resident = 0, shared = 0, text = 0, data = 0;
	mm_struct *mm = get_task_mm(task);
	if (mm) {
		size = proc_task_statm(mm, &shared, &text, &data, &resident);
		mmput(mm);
	}
	// The first number has no separator in front of it. If there is no mm, all seven fields are 0.
	seq_put_decimal_ull(m, 0, size);
	seq_put_decimal_ull(m, ' ', resident);
	seq_put_decimal_ull(m, ' ', shared);
	seq_put_decimal_ull(m, ' ', text);
	seq_put_decimal_ull(m, ' ', 0);
	seq_put_decimal_ull(m, ' ', data);
	seq_put_decimal_ull(m, ' ', 0);
	seq_putc(m, '\n');
	return 0;
}

}  // namespace quarn
