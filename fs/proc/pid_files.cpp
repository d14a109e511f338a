// The per-process files beside the status files: the text entries' open,
// mem, environ, auxv, cmdline, comm, limits, syscall, personality and the
// out-of-memory settings.
#include "capability.h"
#include "cred.h"
#include "diagnostics.h"
#include "err.h"
#include "errno.h"
#include "exec.h"
#include "irqflags.h"
#include "internal.h"
#include "kstrtox.h"
#include "mm.h"
#include "mm_types.h"
#include "mutex.h"
#include "oom.h"
#include "page.h"
#include "pid.h"
#include "printk.h"
#include "signal.h"
#include "slab.h"
#include "string.h"
#include "task.h"
#include "vsprintf.h"

namespace quarn {

namespace {

// The code serves small per-process files by pinning a task, copying what is asked for and
// dropping the reference. Text entries share one seq_file show that looks the task up and calls
// the entry's own show routine, while mem and environ resolve the task once at open and keep only
// its mm_struct in private_data. The out-of-memory files have no open step, so their reads and
// writes look the task up again and reach the setting under the sighand lock. Two scales, the old
// oom_adj and the newer oom_score_adj, share one stored field, so a write to one shows in the
// other.
constexpr int OOM_SCORE_ADJ_MIN = -1000;
constexpr int OOM_SCORE_ADJ_MAX = 1000;
constexpr int OOM_ADJUST_MIN = -16;
constexpr int OOM_ADJUST_MAX = 15;
constexpr int OOM_DISABLE = -17;

// Copies the part of a small text at *ppos; the bytes copied.
ssize_t read_from_text(user_ptr<char> buf, size_t count, loff_t *ppos, const char *text, size_t len)
{
	loff_t pos = *ppos;
	if (pos < 0)
		return -EINVAL;
	// Reaching the end gives 0, which a reader takes as end of file. For the 3-byte text "15\n"
	// and a count of 2, successive reads return 2, 1 and then 0.
	if (static_cast<size_t>(pos) >= len || !count)
		return 0;
	size_t n = len - static_cast<size_t>(pos);
	if (n > count)
		n = count;
	// The position moves only after the copy succeeds, so a read that faulted can be repeated from
	// the same place.
	if (copy_to_user(buf, text + pos, n))
		return -EFAULT;
	*ppos = pos + static_cast<loff_t>(n);
	return static_cast<ssize_t>(n);
}

// --- Text entries -----------------------------------------------------

int proc_pid_single_show(seq_file *m, void *)
{
	// single_open stored the inode as the private data. The pid is turned into a task at each show
	// rather than at open, so a file held open past the task's exit gives -ESRCH. The reference is
	// kept until the entry's show routine has returned.
	inode_cache *inode = static_cast<inode_cache *>(m->private_data);
	pid *p = proc_pid(inode);
	task_struct *task = get_pid_task(p, PIDTYPE_PID);
	if (!task)
		return -ESRCH;
	int ret = PROC_I(inode)->op.proc_show(m, proc_inode_namespace(inode), p, task);
	put_task_struct(task);
	return ret;
}

int proc_pid_text_open(inode_cache *inode, filp *file) { return single_open(file, proc_pid_single_show, inode); }

// --- mem and environ --------------------------------------------------

int proc_pid_mm_release(inode_cache *, filp *file)
{
	mm_struct *mm = static_cast<mm_struct *>(file->private_data);
	// The pointer is null when the task had no memory at open. Otherwise this returns the
	// reference that proc_pid_mem_open took with mmgrab.
	if (mm)
		mmdrop(mm);
	return 0;
}

// Takes a user reference only while the address space still has one. A plain increment could raise
// the count from 0 after teardown had begun; here the exchange succeeds only if the count is still
// the nonzero value last seen, and a lost race retries with the value found.
bool mm_users_get_not_zero(mm_struct *mm)
{
	int v = atomic_read(&mm->mm_users);
	while (v) {
		int old = atomic_cmpxchg(&mm->mm_users, v, v + 1);
		if (old == v)
			return true;
		v = old;
	}
	return false;
}

int proc_mem_open(inode_cache *inode, filp *file)
{
	// Access is checked here, at open, with the attach mode; later reads and writes use the stored
	// mm without asking again. A null mm is not an error, and mem_rw then reports 0 bytes.
	mm_struct *mm = proc_pid_mem_open(inode, PTRACE_MODE_ATTACH);
	// Addresses above 2^31 are ordinary positions here.
	file->mode |= FMODE_UNSIGNED_OFFSET;
	if (IS_ERR(mm))
		return static_cast<int>(PTR_ERR(mm));
	file->private_data = mm;
	return 0;
}

// Moves data in chunks of at most a page through a kernel buffer, using the file position as the
// address in the target. With 4096-byte pages a count of 10000 goes as 4096, 4096 and 1808.
ssize_t mem_rw(filp *file, user_ptr<char> buf, size_t count, loff_t *ppos, int write)
{
	mm_struct *mm = static_cast<mm_struct *>(file->private_data);
	if (!mm)
		return 0;
	char *page = static_cast<char *>(kmalloc(PAGE_SIZE, GFP_KERNEL));
	if (!page)
		return -ENOMEM;
	ssize_t copied = 0;
	unsigned long addr = static_cast<unsigned long>(*ppos);
	// The open file pins only the mm record, so a user reference is needed while the memory is
	// touched. If the address space is already gone, the call returns 0.
	if (mm_users_get_not_zero(mm)) {
		while (count > 0) {
			int this_len = count < PAGE_SIZE ? static_cast<int>(count) : static_cast<int>(PAGE_SIZE);
			if (write && copy_from_user(page, buf, static_cast<unsigned long>(this_len))) {
				copied = -EFAULT;
				break;
			}
			this_len = mm_access_remote_memory(mm, addr, page, this_len, write);
			// An address that cannot be reached ends the loop. Bytes already moved are reported as
			// a short count, and -EIO is given only when there were none.
			if (!this_len) {
				if (!copied)
					copied = -EIO;
				break;
			}
			if (!write && copy_to_user(buf, page, static_cast<unsigned long>(this_len))) {
				copied = -EFAULT;
				break;
			}
			// The access may cover less than was asked for, so everything advances by the amount
			// really moved and the next round starts at that point.
			buf = buf + this_len;
			addr += static_cast<unsigned long>(this_len);
			copied += this_len;
			count -= static_cast<size_t>(this_len);
		}
		*ppos = static_cast<loff_t>(addr);
		mmput(mm);
	}
	kfree(page);
	return copied;
}

ssize_t proc_mem_read(filp *file, user_ptr<char> buf, size_t count, loff_t *ppos)
{
	return mem_rw(file, buf, count, ppos, 0);
}

ssize_t proc_mem_write(filp *file, user_ptr<const char> buf, size_t count, loff_t *ppos)
{
	// The buffer loses its const only to fit the shared routine; with write set, mem_rw only reads
	// from it.
	return mem_rw(file, user_ptr<char>(buf.addr), count, ppos, 1);
}

loff_t proc_mem_lseek(filp *file, loff_t offset, int whence)
{
	switch (whence) {
	case SEEK_SET:
		file->pos = offset;
		break;
	case SEEK_CUR:
		file->pos += offset;
		break;
	// Only absolute and relative seeks are accepted, since an address space has no end to measure
	// from.
	default:
		return -EINVAL;
	}
	return file->pos;
}

int proc_environ_open(inode_cache *inode, filp *file)
{
	// Reading the environment asks for the read mode, where mem asks for attach.
	mm_struct *mm = proc_pid_mem_open(inode, PTRACE_MODE_READ);
	if (IS_ERR(mm))
		return static_cast<int>(PTR_ERR(mm));
	file->private_data = mm;
	return 0;
}

ssize_t proc_environ_read(filp *file, user_ptr<char> buf, size_t count, loff_t *ppos)
{
	mm_struct *mm = static_cast<mm_struct *>(file->private_data);
	if (!mm)
		return 0;
	char *page = static_cast<char *>(kmalloc(PAGE_SIZE, GFP_KERNEL));
	if (!page)
		return -ENOMEM;
	ssize_t ret = 0;
	unsigned long src = static_cast<unsigned long>(*ppos);
	if (mm_users_get_not_zero(mm)) {
		while (count > 0) {
			// The length is worked out again for each chunk, and src is an offset from
			// environ_start, not an address. With 100 bytes of environment and src at 90, at most
			// 10 are fetched; at 100 the loop ends and the read returns 0.
			unsigned long env_len = mm->environ_end - mm->environ_start;
			if (src >= env_len)
				break;
			size_t this_len = count < PAGE_SIZE ? count : PAGE_SIZE;
			if (this_len > env_len - src)
				this_len = env_len - src;
			int got = mm_access_remote_memory(mm, mm->environ_start + src, page, static_cast<int>(this_len), 0);
			if (got <= 0) {
				ret = got;
				break;
			}
			if (copy_to_user(buf, page, static_cast<unsigned long>(got))) {
				ret = -EFAULT;
				break;
			}
			ret += got;
			src += static_cast<unsigned long>(got);
			buf = buf + got;
			count -= static_cast<size_t>(got);
		}
		*ppos = static_cast<loff_t>(src);
		mmput(mm);
	}
	kfree(page);
	return ret;
}

// --- comm ---------------------------------------------------------------

int proc_comm_show(seq_file *m, void *)
{
	inode_cache *inode = static_cast<inode_cache *>(m->private_data);
	task_struct *task = get_proc_task(inode);
	if (!task)
		return -ESRCH;
	char comm[TASK_COMM_LEN];
	// The name is copied to the stack and its last byte forced to zero, so the %s below cannot run
	// past the array.
	memcpy(comm, task->comm, sizeof(comm));
	comm[TASK_COMM_LEN - 1] = '\0';
	seq_printf(m, "%s\n", comm);
	put_task_struct(task);
	return 0;
}

int proc_comm_open(inode_cache *inode, filp *file) { return single_open(file, proc_comm_show, inode); }

ssize_t proc_comm_write(filp *file, user_ptr<const char> buf, size_t count, loff_t *)
{
	char buffer[TASK_COMM_LEN] = {};
	// At most TASK_COMM_LEN - 1 bytes are taken, and the zeroed buffer supplies the terminator. A
	// longer name is cut, yet the full count is returned so that the caller does not write the
	// rest as a second name.
	size_t n = count < TASK_COMM_LEN - 1 ? count : TASK_COMM_LEN - 1;
	if (copy_from_user(buffer, buf, n))
		return -EFAULT;
	task_struct *task = get_proc_task(file_inode(file));
	if (!task)
		return -ESRCH;
	ssize_t ret = static_cast<ssize_t>(count);
	// A process may rename its own threads only; a task of another thread group gives -EINVAL.
	if (!same_thread_group(get_current(), task)) {
		ret = -EINVAL;
	} else {
		task_set_command_name(task, buffer);
	}
	put_task_struct(task);
	return ret;
}

// --- Out-of-memory settings -------------------------------------------

int oom_score_adj_of(task_struct *task, bool *locked)
{
	unsigned long flags;
	*locked = task_sighand_lock_irqsave(task, &flags) != nullptr;
	// The signal struct is read only under the sighand lock. A task that can no longer be locked
	// yields 0, so callers must look at *locked to tell that from a real setting of 0.
	if (!*locked)
		return 0;
	int adj = task->signal->oom_score_adj;
	task_sighand_unlock_irqrestore(task, &flags);
	return adj;
}

ssize_t proc_oom_adj_read(filp *file, user_ptr<char> buf, size_t count, loff_t *ppos)
{
	task_struct *task = get_proc_task(file_inode(file));
	if (!task)
		return -ESRCH;
	bool locked;
	int adj = oom_score_adj_of(task, &locked);
	// This value stands if the task could not be locked. Otherwise 1000 maps to 15 and other
	// values are scaled by 17/1000 with the fraction dropped: 500 gives 8500/1000 = 8, and -1000
	// gives -17.
	int oom_adj = OOM_ADJUST_MIN;
	if (locked)
		oom_adj = adj == OOM_SCORE_ADJ_MAX ? OOM_ADJUST_MAX : adj * -OOM_DISABLE / OOM_SCORE_ADJ_MAX;
	put_task_struct(task);
	char text[24];
	int len = snprintf(text, sizeof(text), "%d\n", oom_adj);
	return read_from_text(buf, count, ppos, text, static_cast<size_t>(len));
}

ssize_t proc_oom_score_adj_read(filp *file, user_ptr<char> buf, size_t count, loff_t *ppos)
{
	task_struct *task = get_proc_task(file_inode(file));
	if (!task)
		return -ESRCH;
	bool locked;
	int adj = oom_score_adj_of(task, &locked);
	if (!locked)
		adj = OOM_SCORE_ADJ_MIN;
	put_task_struct(task);
	char text[24];
	int len = snprintf(text, sizeof(text), "%hd\n", static_cast<short>(adj));
	return read_from_text(buf, count, ppos, text, static_cast<size_t>(len));
}

// The written number: at most 12 bytes, blanks stripped, any base.
int parse_oom_value(user_ptr<const char> buf, size_t count, int *value)
{
	char buffer[13] = {};
	if (count > sizeof(buffer) - 1)
		count = sizeof(buffer) - 1;
	// The buffer has 13 zeroed bytes and at most 12 are filled, so the string is terminated before
	// it is stripped and parsed.
	if (copy_from_user(buffer, buf, count))
		return -EFAULT;
	return kstrtoint(strstrip(buffer), 0, value);
}

ssize_t proc_oom_adj_write(filp *file, user_ptr<const char> buf, size_t count, loff_t *)
{
	int oom_adj;
	// The count is cut here as well because it is also the return value, which must not exceed
	// what was parsed.
	if (count > 12)
		count = 12;
	int err = parse_oom_value(buf, count, &oom_adj);
	if (err)
		return err;
	// The range is -16 to 15, with -17 allowed as the one value below it. Scaling drops fractions,
	// so a value may not read back unchanged: 8 is stored as 8000/17 = 470, which reads as
	// 7990/1000 = 7.
	if ((oom_adj < OOM_ADJUST_MIN || oom_adj > OOM_ADJUST_MAX) && oom_adj != OOM_DISABLE)
		return -EINVAL;
	// The legacy scale maps onto the new one: 15 to the top, -17 to the bottom.
	int adj = oom_adj == OOM_ADJUST_MAX ? OOM_SCORE_ADJ_MAX : oom_adj * OOM_SCORE_ADJ_MAX / -OOM_DISABLE;
	task_struct *task = get_proc_task(file_inode(file));
	if (!task)
		return -ESRCH;
	err = 0;
	unsigned long flags;
	// A task without user memory, such as a kernel thread, is refused.
	if (!task->mm) {
		err = -EINVAL;
	} else if (!task_sighand_lock_irqsave(task, &flags)) {
		err = -ESRCH;
	} else {
		// On this scale any value below the current one needs CAP_SYS_RESOURCE; oom_score_adj
		// compares with a separate minimum instead.
		if (adj < task->signal->oom_score_adj && !capable(CAP_SYS_RESOURCE)) {
			err = -EACCES;
		} else {
			static bool warned;
			if (!warned) {
				warned = true;
				task_struct *me = get_current();
				printk(KERN_WARNING "%s (%d): /proc/%d/oom_adj is deprecated, please use /proc/%d/oom_score_adj instead.\n",
				       me->comm, task_pid_nr(me), task_pid_nr(task), task_pid_nr(task));
			}
			task->signal->oom_score_adj = static_cast<s16>(adj);
		}
		task_sighand_unlock_irqrestore(task, &flags);
	}
	put_task_struct(task);
	return err ? err : static_cast<ssize_t>(count);
}

ssize_t proc_oom_score_adj_write(filp *file, user_ptr<const char> buf, size_t count, loff_t *)
{
	int adj;
	if (count > 12)
		count = 12;
	int err = parse_oom_value(buf, count, &adj);
	if (err)
		return err;
	if (adj < OOM_SCORE_ADJ_MIN || adj > OOM_SCORE_ADJ_MAX)
		return -EINVAL;
	task_struct *task = get_proc_task(file_inode(file));
	if (!task)
		return -ESRCH;
	unsigned long flags;
	if (!task->mm) {
		err = -EINVAL;
	} else if (!task_sighand_lock_irqsave(task, &flags)) {
		err = -ESRCH;
	} else {
		// The floor is oom_score_adj_min, not the current value. With a minimum of 0 and a current
		// value of 500, an unprivileged writer may go back down to 0 but not below.
		if (adj < task->signal->oom_score_adj_min && !capable(CAP_SYS_RESOURCE)) {
			err = -EACCES;
		} else {
			task->signal->oom_score_adj = static_cast<s16>(adj);
			// A writer holding the capability also moves the floor, so the value it sets becomes
			// the lowest that others can return to.
			if (task_holds_capability_noaudit(get_current(), CAP_SYS_RESOURCE))
				task->signal->oom_score_adj_min = static_cast<s16>(adj);
		}
		task_sighand_unlock_irqrestore(task, &flags);
	}
	put_task_struct(task);
	return err ? err : static_cast<ssize_t>(count);
}

// --- limits -------------------------------------------------------------

struct limit_name {
	const char *name;
	const char *unit;
};

// Indexed by the same number as the rlim array in proc_pid_limits_show, so the rows must stay in
// resource-number order. A null unit leaves the last column empty.
constexpr limit_name proc_limit_names[RLIM_NLIMITS] = {
	{"Max cpu time", "seconds"},
	{"Max file size", "bytes"},
	{"Max data size", "bytes"},
	{"Max stack size", "bytes"},
	{"Max core file size", "bytes"},
	{"Max open files", "files"},
	{"Max address space", "bytes"},
	{"Max resident set", "bytes"},
	{"Max processes", "processes"},
	{"Max locked memory", "bytes"},
	{"Max file locks", "locks"},
	{"Max pending signals", "signals"},
	{"Max msgqueue size", "bytes"},
	{"Max nice priority", nullptr},
	{"Max realtime priority", nullptr},
	{"Max realtime timeout", "us"},
};

}  // namespace

// These entries are opened with single_open, so they must be closed with single_release, which
// frees what it allocated.
const file_ops proc_pid_text_file_ops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = proc_pid_text_open,
	.release = single_release,
};

const file_ops proc_environ_file_ops = {
	.llseek = generic_file_llseek,
	.read = proc_environ_read,
	.open = proc_environ_open,
	.release = proc_pid_mm_release,
};

const file_ops proc_mem_file_ops = {
	.llseek = proc_mem_lseek,
	.read = proc_mem_read,
	.write = proc_mem_write,
	.open = proc_mem_open,
	.release = proc_pid_mm_release,
};

const file_ops proc_comm_file_ops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.write = proc_comm_write,
	.open = proc_comm_open,
	.release = single_release,
};

// With no open or release, nothing about the task is kept between calls.
const file_ops proc_oom_adj_file_ops = {
	.llseek = generic_file_llseek,
	.read = proc_oom_adj_read,
	.write = proc_oom_adj_write,
};

const file_ops proc_oom_score_adj_file_ops = {
	.llseek = default_llseek,
	.read = proc_oom_score_adj_read,
	.write = proc_oom_score_adj_write,
};

mm_struct *proc_pid_mem_open(inode_cache *inode, unsigned int mode)
{
	task_struct *task = get_proc_task(inode);
	if (!task)
		return ERR_PTR<mm_struct>(-ESRCH);
	// The result has three forms that callers must tell apart: an error pointer, null for no
	// memory, or an mm. Only the last carries a reference.
	mm_struct *mm = mm_get_for_access(task, mode);
	put_task_struct(task);
	if (!IS_ERR_OR_NULL(mm)) {
		// Keep the record, not the memory.
		mmgrab(mm);
		mmput(mm);
	}
	return mm;
}

int proc_pid_auxv_show(seq_file *m, pid_namespace *, pid *, task_struct *task)
{
	mm_struct *mm = mm_get_for_access(task, PTRACE_MODE_READ);
	if (IS_ERR(mm))
		return static_cast<int>(PTR_ERR(mm));
	if (!mm)
		return 0;
	unsigned int words = 0;
	// Entries are pairs of words, and the pair whose first word is zero ends the vector and is
	// written too. With two entries before it, 6 words go out. The bound stops the scan at the
	// array's size if no such pair is found.
	do
		words += 2;
	while (words + 2 <= AT_VECTOR_SIZE && mm->saved_auxv[words - 2]);
	seq_write(m, mm->saved_auxv, words * sizeof(unsigned long));
	mmput(mm);
	return 0;
}

int proc_pid_cmdline_show(seq_file *m, pid_namespace *, pid *, task_struct *task)
{
	// The command line is written straight into the free part of the seq buffer, capped at one
	// page, and count is advanced by hand. An error or an empty result adds nothing and still
	// returns 0.
	size_t room = m->size - m->count;
	if (room > PAGE_SIZE)
		room = PAGE_SIZE;
	int len = task_read_command_line(task, m->buf + m->count, static_cast<int>(room));
	if (len > 0)
		m->count += static_cast<size_t>(len);
	return 0;
}

int proc_pid_limits_show(seq_file *m, pid_namespace *, pid *, task_struct *task)
{
	rlimit_pair rlim[RLIM_NLIMITS];
	unsigned long flags;
	if (!task_sighand_lock_irqsave(task, &flags))
		return 0;
	// The limits are copied under the lock and printed afterwards, so the lock is not held during
	// formatting and the rows come from one moment.
	memcpy(rlim, task->signal->rlim, sizeof(rlim));
	task_sighand_unlock_irqrestore(task, &flags);

	seq_printf(m, "%-25s %-20s %-20s %-10s\n", "Limit", "Soft Limit", "Hard Limit", "Units");
	for (unsigned int i = 0; i < RLIM_NLIMITS; i++) {
		if (rlim[i].rlim_cur == RLIM_INFINITY)
			seq_printf(m, "%-25s %-20s ", proc_limit_names[i].name, "unlimited");
		else
			seq_printf(m, "%-25s %-20lu ", proc_limit_names[i].name, static_cast<unsigned long>(rlim[i].rlim_cur));
		if (rlim[i].rlim_max == RLIM_INFINITY)
			seq_printf(m, "%-20s ", "unlimited");
		else
			seq_printf(m, "%-20lu ", static_cast<unsigned long>(rlim[i].rlim_max));
		if (proc_limit_names[i].unit)
			seq_printf(m, "%-10s\n", proc_limit_names[i].unit);
		else
			seq_putc(m, '\n');
	}
	return 0;
}

int proc_pid_syscall_show(seq_file *m, pid_namespace *, pid *, task_struct *task)
{
	// The mutex spans both the access check and the snapshot, so no other holder can change the
	// task's credentials between them. A fatal signal ends the wait with an error.
	int res = mutex_lock_killable(&task->signal->cred_guard_mutex);
	if (res)
		return res;
	if (!proc_ptrace_may_access(task, PTRACE_MODE_ATTACH)) {
		mutex_unlock(&task->signal->cred_guard_mutex);
		return -EPERM;
	}
	long nr;
	unsigned long args[6], sp, pc;
	// A nonzero result means no snapshot could be taken. A negative number has no meaningful
	// arguments, so only the stack pointer and program counter follow it.
	if (task_syscall_snapshot(task, &nr, args, 6, &sp, &pc))
		seq_puts(m, "running\n");
	else if (nr < 0)
		seq_printf(m, "%ld 0x%lx 0x%lx\n", nr, sp, pc);
	else
		seq_printf(m, "%ld 0x%lx 0x%lx 0x%lx 0x%lx 0x%lx 0x%lx 0x%lx 0x%lx\n", nr, args[0], args[1], args[2],
			   args[3], args[4], args[5], sp, pc);
	mutex_unlock(&task->signal->cred_guard_mutex);
	return 0;
}

int proc_pid_personality_show(seq_file *m, pid_namespace *, pid *, task_struct *task)
{
	int res = mutex_lock_killable(&task->signal->cred_guard_mutex);
	if (res)
		return res;
	// The check is made under the same mutex as the read, and both outcomes go through the unlock
	// below.
	if (proc_ptrace_may_access(task, PTRACE_MODE_ATTACH))
		seq_printf(m, "%08x\n", task->personality);
	else
		res = -EPERM;
	mutex_unlock(&task->signal->cred_guard_mutex);
	return res;
}

int proc_pid_oom_score_show(seq_file *m, pid_namespace *, pid *, task_struct *task)
{
	unsigned long points = 0;
	rcu_read_lock();
	// The score is a share of memory in thousandths, and testing totalram_pages first keeps the
	// division from being by zero. A badness of a quarter of the pages prints 250; a dead task
	// prints 0.
	if (pid_alive(task) && totalram_pages)
		points = oom_task_badness_score(task, totalram_pages) * 1000 / totalram_pages;
	rcu_read_unlock();
	seq_printf(m, "%lu\n", points);
	return 0;
}

}  // namespace quarn
