// The MIPS system calls of process life: pipe with its second result in
// v1, the two mmap forms, the thread pointer and sysmips.
#include "cacheflush.h"
#include "errno.h"
#include "mm.h"
#include "pipe.h"
#include "sched.h"
#include "syscalls.h"
#include "task.h"
#include "thread_info.h"
#include "uaccess.h"

extern "C" {
// Replaces the user word at addr with value by load-linked/store-
// conditional; 0 with the old word in *old, or -EFAULT.
int mips_user_atomic_set(quarn::u32 addr, quarn::u32 value, quarn::u32 *old);
// Leaves the system call through the full-frame return with the frame as
// it stands: v0 and a3 are taken from the frame.
[[noreturn]] void mips_syscall_return_frame(quarn::exception_register_frame *regs);
}

namespace quarn {

namespace {

constexpr long MIPS_FIXADE = 7;
constexpr long MIPS_ATOMIC_SET = 2001;
constexpr long FLUSH_CACHE = 3;

}  // namespace

long syscall_pipe()
{
	int fds[2];
	int err = pipe_create_fd_pair(fds, 0);
	if (err)
		return err;
	task_stack_frame(get_current()->stack)->regs[3] = static_cast<u32>(fds[1]);
	return fds[0];
}

long syscall_mmap(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
		  unsigned long fd, long offset)
{
	if (offset & 4095)
		return -EINVAL;
	return mmap_syscall_body(addr, len, prot, flags, fd, static_cast<unsigned long>(offset >> 12));
}

long syscall_mmap2(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
		   unsigned long fd, unsigned long pgoff)
{
	return mmap_syscall_body(addr, len, prot, flags, fd, pgoff);
}

long syscall_set_thread_area(unsigned long value)
{
	// This core has no UserLocal register: RDHWR $29 traps and the trap
	// handler reads the value from here.
	current_thread_info()->tls_value = static_cast<u32>(value);
	return 0;
}

long syscall_sysmips(long cmd, long arg1, long arg2)
{
	switch (cmd) {
	case MIPS_FIXADE: {
		if (arg1 & ~3L)
			return -EINVAL;
		thread_stack_info *ti = current_thread_info();
		if (arg1 & 1)
			set_ti_thread_flag(ti, TIF_FIXADE);
		else
			clear_ti_thread_flag(ti, TIF_FIXADE);
		if (arg1 & 2)
			set_ti_thread_flag(ti, TIF_LOGADE);
		else
			clear_ti_thread_flag(ti, TIF_LOGADE);
		return 0;
	}
	case MIPS_ATOMIC_SET: {
		u32 addr = static_cast<u32>(arg1);
		if ((addr & 3) || !access_ok(user_ptr<const void>(addr), 4))
			return -EINVAL;
		u32 old;
		if (mips_user_atomic_set(addr, static_cast<u32>(arg2), &old))
			return -EFAULT;
		// The old word is the result whatever its value: it must not be
		// taken for an error number on the way out.
		exception_register_frame *regs = task_stack_frame(get_current()->stack);
		regs->regs[2] = old;
		regs->regs[7] = 0;
		mips_syscall_return_frame(regs);
	}
	case FLUSH_CACHE:
		__flush_cache_all();
		return 0;
	default:
		return -EINVAL;
	}
}

}  // namespace quarn
