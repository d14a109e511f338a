// The prctl option set: parent-death signal, dump mode, timing mode, the
// command name, timer slack, the memory-error kill policy, the address
// space's recorded bounds, subreaper, no-new-privileges, the huge-page
// switch and the FP mode. The capability options go to the capability
// rules first.
#include "atomic_rmw.h"
#include "capability.h"
#include "errno.h"
#include "exec.h"
#include "file.h"
#include "mm.h"
#include "mm_types.h"
#include "process.h"
#include "sched.h"
#include "semaphore.h"
#include "signal.h"
#include "string.h"
#include "syscalls.h"
#include "task.h"
#include "uaccess.h"
#include "vfs.h"

namespace quarn {

namespace {

constexpr int PR_SET_PDEATHSIG = 1;
constexpr int PR_GET_PDEATHSIG = 2;
constexpr int PR_GET_DUMPABLE = 3;
constexpr int PR_SET_DUMPABLE = 4;
constexpr int PR_GET_TIMING = 13;
constexpr int PR_SET_TIMING = 14;
constexpr int PR_SET_NAME = 15;
constexpr int PR_GET_NAME = 16;
constexpr int PR_SET_TIMERSLACK = 29;
constexpr int PR_GET_TIMERSLACK = 30;
constexpr int PR_MCE_KILL = 33;
constexpr int PR_MCE_KILL_GET = 34;
constexpr int PR_SET_MM = 35;
constexpr int PR_SET_CHILD_SUBREAPER = 36;
constexpr int PR_GET_CHILD_SUBREAPER = 37;
constexpr int PR_SET_NO_NEW_PRIVS = 38;
constexpr int PR_GET_NO_NEW_PRIVS = 39;
constexpr int PR_SET_THP_DISABLE = 41;
constexpr int PR_GET_THP_DISABLE = 42;
constexpr int PR_SET_FP_MODE = 45;
constexpr int PR_GET_FP_MODE = 46;

constexpr unsigned long PR_MCE_KILL_CLEAR = 0, PR_MCE_KILL_SET = 1;
constexpr unsigned long PR_MCE_KILL_LATE = 0, PR_MCE_KILL_EARLY = 1, PR_MCE_KILL_DEFAULT = 2;

// PR_SET_MM selectors.
constexpr unsigned long PR_SET_MM_START_CODE = 1, PR_SET_MM_END_CODE = 2, PR_SET_MM_START_DATA = 3,
			PR_SET_MM_END_DATA = 4, PR_SET_MM_START_STACK = 5, PR_SET_MM_START_BRK = 6,
			PR_SET_MM_BRK = 7, PR_SET_MM_ARG_START = 8, PR_SET_MM_ARG_END = 9,
			PR_SET_MM_ENV_START = 10, PR_SET_MM_ENV_END = 11, PR_SET_MM_AUXV = 12,
			PR_SET_MM_EXE_FILE = 13, PR_SET_MM_MAP = 14, PR_SET_MM_MAP_SIZE = 15;

// Area flag: no huge pages for this space.
constexpr unsigned long VMA_NOHUGEPAGE = 0x40000000;
// mm_struct::flags: the executable was replaced once already.
constexpr unsigned long MMF_EXE_FILE_CHANGED = 1UL << 18;
constexpr unsigned long USER_TOP = 0x7fff8000;

constexpr size_t AUXV_BYTES = AT_VECTOR_SIZE * sizeof(unsigned long);
static_assert(AUXV_BYTES == 168);

int set_mm_exe_file(mm_struct *mm, unsigned int fd)
{
	filp *exe = fget(fd);
	if (!exe)
		return -EBADF;
	inode_cache *inode = file_inode(exe);
	int err = -EACCES;
	if (!S_ISREG(inode->mode) || (exe->path.mnt->mnt_flags & mntf_noexec))
		goto exit;
	err = inode_permission(inode, ACCESS_EXEC);
	if (err)
		goto exit;

	down_write(&mm->mmap_lock);
	// Refused while any area still maps the current executable.
	err = -EBUSY;
	if (mm->exe_file) {
		for (vm_area_struct *vma = mm->vma_list; vma; vma = vma->next)
			if (vma->file && path_equal(&vma->file->path, &mm->exe_file->path))
				goto exit_unlock;
	}
	// Once in a lifetime.
	err = -EPERM;
	if (mm->flags & MMF_EXE_FILE_CHANGED)
		goto exit_unlock;
	err = 0;
	mm->flags |= MMF_EXE_FILE_CHANGED;
	mm_replace_exe_file(mm, exe);
exit_unlock:
	up_write(&mm->mmap_lock);
exit:
	fput(exe);
	return err;
}

int prctl_set_mm(unsigned long opt, unsigned long addr, unsigned long arg4, unsigned long arg5)
{
	if (arg5 || (arg4 && opt != PR_SET_MM_AUXV && opt != PR_SET_MM_MAP && opt != PR_SET_MM_MAP_SIZE))
		return -EINVAL;
	if (!capable(CAP_SYS_RESOURCE))
		return -EPERM;

	mm_struct *mm = get_current()->mm;
	if (opt == PR_SET_MM_EXE_FILE)
		return set_mm_exe_file(mm, static_cast<unsigned int>(addr));
	if (addr >= USER_TOP || addr < mmap_min_addr)
		return -EINVAL;

	if (opt == PR_SET_MM_AUXV) {
		if (arg4 > AUXV_BYTES)
			return -EINVAL;
		unsigned long user_auxv[AT_VECTOR_SIZE] = {};
		if (copy_from_user(user_auxv, user_ptr<const void>(addr), arg4))
			return -EFAULT;
		// The vector stays terminated.
		user_auxv[AT_VECTOR_SIZE - 2] = 0;
		user_auxv[AT_VECTOR_SIZE - 1] = 0;
		down_write(&mm->mmap_lock);
		memcpy(mm->saved_auxv, user_auxv, arg4);
		up_write(&mm->mmap_lock);
		return 0;
	}

	int error = -EINVAL;
	down_read(&mm->mmap_lock);
	vm_area_struct *vma = find_vma(mm, addr);
	u32 data_limit = get_current()->signal->rlim[RLIMIT_DATA].rlim_cur;
	// The heap and the data together within the data limit.
	auto heap_within_limit = [&](unsigned long start, unsigned long end) {
		return data_limit == RLIM_INFINITY ||
		       (end - start) + (mm->data_end - mm->data_start) <= data_limit;
	};
	switch (opt) {
	case PR_SET_MM_START_CODE:
		mm->code_start = addr;
		break;
	case PR_SET_MM_END_CODE:
		mm->code_end = addr;
		break;
	case PR_SET_MM_START_DATA:
		mm->data_start = addr;
		break;
	case PR_SET_MM_END_DATA:
		mm->data_end = addr;
		break;
	case PR_SET_MM_START_BRK:
		if (addr <= mm->data_end || !heap_within_limit(addr, mm->heap_end))
			goto out;
		mm->heap_start = addr;
		break;
	case PR_SET_MM_BRK:
		if (addr <= mm->data_end || !heap_within_limit(mm->heap_start, addr))
			goto out;
		mm->heap_end = addr;
		break;
	case PR_SET_MM_START_STACK:
	case PR_SET_MM_ARG_START:
	case PR_SET_MM_ARG_END:
	case PR_SET_MM_ENV_START:
	case PR_SET_MM_ENV_END:
		// These must point into an area.
		if (!vma) {
			error = -EFAULT;
			goto out;
		}
		if (opt == PR_SET_MM_START_STACK)
			mm->stack_start = addr;
		else if (opt == PR_SET_MM_ARG_START)
			mm->args_start = addr;
		else if (opt == PR_SET_MM_ARG_END)
			mm->args_end = addr;
		else if (opt == PR_SET_MM_ENV_START)
			mm->environ_start = addr;
		else
			mm->environ_end = addr;
		break;
	default:
		goto out;
	}
	error = 0;
out:
	up_read(&mm->mmap_lock);
	return error;
}

long mce_kill(unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5)
{
	task_struct *cur = get_current();
	if (arg4 | arg5)
		return -EINVAL;
	switch (arg2) {
	case PR_MCE_KILL_CLEAR:
		if (arg3)
			return -EINVAL;
		cur->flags &= ~PF_MCE_PROCESS;
		return 0;
	case PR_MCE_KILL_SET:
		cur->flags |= PF_MCE_PROCESS;
		if (arg3 == PR_MCE_KILL_EARLY)
			cur->flags |= PF_MCE_EARLY;
		else if (arg3 == PR_MCE_KILL_LATE)
			cur->flags &= ~PF_MCE_EARLY;
		else if (arg3 == PR_MCE_KILL_DEFAULT)
			cur->flags &= ~(PF_MCE_EARLY | PF_MCE_PROCESS);
		else
			return -EINVAL;
		return 0;
	default:
		return -EINVAL;
	}
}

}  // namespace

long syscall_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5)
{
	long error = cap_task_prctl(option, arg2);
	if (error != -ENOSYS)
		return error;

	task_struct *me = get_current();
	switch (option) {
	case PR_SET_PDEATHSIG:
		if (!valid_signal(arg2))
			return -EINVAL;
		me->pdeath_signal = static_cast<int>(arg2);
		return 0;
	case PR_GET_PDEATHSIG:
		return put_user(me->pdeath_signal, user_ptr<int>(arg2));
	case PR_GET_DUMPABLE:
		return me->mm ? static_cast<long>(me->mm->flags & MMF_DUMPABLE_MASK) : 0;
	case PR_SET_DUMPABLE:
		if (arg2 != 0 && arg2 != 1)
			return -EINVAL;
		if (me->mm)
			me->mm->flags = (me->mm->flags & ~MMF_DUMPABLE_MASK) | arg2;
		return 0;
	case PR_GET_TIMING:
		return 0;  // statistical timing only
	case PR_SET_TIMING:
		return arg2 ? -EINVAL : 0;
	case PR_SET_NAME: {
		char comm[TASK_COMM_LEN] = {};
		if (strncpy_from_user(comm, user_ptr<const char>(arg2), TASK_COMM_LEN - 1) < 0)
			return -EFAULT;
		task_set_command_name(me, comm);
		return 0;
	}
	case PR_GET_NAME: {
		char comm[TASK_COMM_LEN];
		get_task_comm(comm, me);
		return copy_to_user(user_ptr<void>(arg2), comm, sizeof(comm)) ? -EFAULT : 0;
	}
	case PR_SET_TIMERSLACK:
		me->timer_slack_ns = arg2 ? arg2 : me->default_timer_slack_ns;
		return 0;
	case PR_GET_TIMERSLACK:
		return static_cast<long>(me->timer_slack_ns);
	case PR_MCE_KILL:
		return mce_kill(arg2, arg3, arg4, arg5);
	case PR_MCE_KILL_GET:
		if (arg2 | arg3 | arg4 | arg5)
			return -EINVAL;
		if (!(me->flags & PF_MCE_PROCESS))
			return static_cast<long>(PR_MCE_KILL_DEFAULT);
		return static_cast<long>((me->flags & PF_MCE_EARLY) ? PR_MCE_KILL_EARLY : PR_MCE_KILL_LATE);
	case PR_SET_MM:
		return prctl_set_mm(arg2, arg3, arg4, arg5);
	case PR_SET_CHILD_SUBREAPER:
		if (arg2)
			me->signal->subreaper_bits |= SIGNAL_IS_SUBREAPER;
		else
			me->signal->subreaper_bits &= ~SIGNAL_IS_SUBREAPER;
		return 0;
	case PR_GET_CHILD_SUBREAPER:
		return put_user(static_cast<int>(me->signal->subreaper_bits & SIGNAL_IS_SUBREAPER), user_ptr<int>(arg2));
	case PR_SET_NO_NEW_PRIVS:
		if (arg2 != 1 || arg3 || arg4 || arg5)
			return -EINVAL;
		rmw_fetch_or(&me->atomic_flags, 1u << PFA_NO_NEW_PRIVS, __ATOMIC_RELAXED);
		return 0;
	case PR_GET_NO_NEW_PRIVS:
		if (arg2 || arg3 || arg4 || arg5)
			return -EINVAL;
		return (me->atomic_flags >> PFA_NO_NEW_PRIVS) & 1;
	case PR_SET_THP_DISABLE:
		if (arg3 || arg4 || arg5)
			return -EINVAL;
		if (!me->mm)
			return 0;
		down_write(&me->mm->mmap_lock);
		if (arg2)
			me->mm->default_flags |= VMA_NOHUGEPAGE;
		else
			me->mm->default_flags &= ~VMA_NOHUGEPAGE;
		up_write(&me->mm->mmap_lock);
		return 0;
	case PR_GET_THP_DISABLE:
		if (arg2 || arg3 || arg4 || arg5)
			return -EINVAL;
		return me->mm && (me->mm->default_flags & VMA_NOHUGEPAGE) ? 1 : 0;
	case PR_SET_FP_MODE:
		return mips_fp_mode_set(me, arg2);
	case PR_GET_FP_MODE:
		return mips_fp_mode_get(me);
	default:
		// The unaligned-access, FP-emulation, FP-exception, endian, secure
		// computing, TSC, performance-event and MPX controls: no such
		// machine features here.
		return -EINVAL;
	}
}

}  // namespace quarn
