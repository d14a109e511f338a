// signalfd: a file that holds only a signal set; reading it takes the
// reader's own pending signals of that set (private queue first, then the
// process's) as 128-byte records. Waiting happens on the signalfd queue
// of the reader's signal-handler record, so a signalfd passed to another
// process reports that process's signals.
//
// Pending signals are tested and taken with interrupts off (the signal
// lock).
#include "signalfd.h"

#include "anon_inodes.h"
#include "err.h"
#include "errno.h"
#include "irqflags.h"
#include "poll.h"
#include "proc_fs.h"
#include "sched.h"
#include "seq_file.h"
#include "signal.h"
#include "slab.h"
#include "string.h"
#include "syscalls.h"
#include "task.h"
#include "uaccess.h"
#include "vfs.h"
#include "wait.h"

namespace quarn {

namespace {

// The stored set is complemented: a set bit is a signal not taken.
struct signalfd_ctx {
	kernel_sigset sigmask;
};

// The record a read returns.
struct signalfd_siginfo {
	u32 ssi_signo;
	s32 ssi_errno;
	s32 ssi_code;
	u32 ssi_pid;
	u32 ssi_uid;
	s32 ssi_fd;
	u32 ssi_tid;
	u32 ssi_band;
	u32 ssi_overrun;
	u32 ssi_trapno;
	s32 ssi_status;
	s32 ssi_int;
	u64 ssi_ptr;
	u64 ssi_utime;
	u64 ssi_stime;
	u64 ssi_addr;
	u16 ssi_addr_lsb;
	u8 pad[46];
};
static_assert(sizeof(signalfd_siginfo) == 128 && offsetof(signalfd_siginfo, ssi_ptr) == 48 &&
	      offsetof(signalfd_siginfo, ssi_addr_lsb) == 80);

constexpr int BUS_MCEERR_AR = SI_CLASS_FAULT | 4;
constexpr int BUS_MCEERR_AO = SI_CLASS_FAULT | 5;

// The 32-bit values of this ABI go into 64-bit fields sign-extended.
u64 widen(long value) { return static_cast<u64>(static_cast<s64>(value)); }

void signalfd_fill_record(signalfd_siginfo *rec, const siginfo *info)
{
	memset(rec, 0, sizeof(*rec));
	rec->ssi_signo = static_cast<u32>(info->si_signo);
	rec->ssi_errno = info->si_errno;
	rec->ssi_code = static_cast<s16>(info->si_code);
	const auto &f = info->fields;
	switch (info->si_code & SI_CLASS_MASK) {
	case SI_CLASS_KILL:
		rec->ssi_pid = static_cast<u32>(f.kill.pid);
		rec->ssi_uid = f.kill.uid;
		break;
	case SI_CLASS_TIMER:
		rec->ssi_tid = static_cast<u32>(f.timer.tid);
		rec->ssi_overrun = static_cast<u32>(f.timer.overrun);
		rec->ssi_ptr = widen(static_cast<long>(f.timer.value));
		rec->ssi_int = static_cast<s32>(f.timer.value);
		break;
	case SI_CLASS_POLL:
		rec->ssi_band = static_cast<u32>(f.poll.band);
		rec->ssi_fd = f.poll.fd;
		break;
	case SI_CLASS_FAULT:
		rec->ssi_addr = widen(static_cast<long>(f.fault.addr));
		if (info->si_signo == SIGBUS && (info->si_code == BUS_MCEERR_AR || info->si_code == BUS_MCEERR_AO))
			rec->ssi_addr_lsb = static_cast<u16>(f.fault.addr_lsb);
		break;
	case SI_CLASS_CHILD:
		rec->ssi_pid = static_cast<u32>(f.child.pid);
		rec->ssi_uid = f.child.uid;
		rec->ssi_status = f.child.status;
		rec->ssi_utime = widen(f.child.utime);
		rec->ssi_stime = widen(f.child.stime);
		break;
	default:
		// Real-time, message-queue and user-queued signals.
		rec->ssi_pid = static_cast<u32>(f.rt.pid);
		rec->ssi_uid = f.rt.uid;
		rec->ssi_ptr = widen(static_cast<long>(f.rt.value));
		rec->ssi_int = static_cast<s32>(f.rt.value);
		break;
	}
}

// The next signal outside the set, waiting for one unless nonblock: its
// number, -EAGAIN or -ERESTARTSYS.
int signalfd_dequeue(signalfd_ctx *ctx, siginfo *info, bool nonblock)
{
	task_struct *task = get_current();
	local_irq_disable();
	int ret = dequeue_signal(task, &ctx->sigmask, info);
	if (ret || nonblock) {
		local_irq_enable();
		return ret ? ret : -EAGAIN;
	}
	DECLARE_WAITQUEUE(wait, task);
	add_wait_queue(&task->sighand->signalfd_wqh, &wait);
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		ret = dequeue_signal(task, &ctx->sigmask, info);
		if (ret)
			break;
		// A signal outside the set arrived: it is delivered normally.
		if (signal_pending(task)) {
			ret = -ERESTARTSYS;
			break;
		}
		local_irq_enable();
		schedule();
		local_irq_disable();
	}
	local_irq_enable();
	remove_wait_queue(&task->sighand->signalfd_wqh, &wait);
	__set_current_state(TASK_RUNNING);
	return ret;
}

ssize_t signalfd_file_read(filp *file, user_ptr<char> buf, size_t count, loff_t *)
{
	signalfd_ctx *ctx = static_cast<signalfd_ctx *>(file->private_data);
	size_t records = count / sizeof(signalfd_siginfo);
	if (!records)
		return -EINVAL;
	bool nonblock = file->flags & O_NONBLOCK;
	ssize_t total = 0, ret = 0;
	user_ptr<char> at = buf;
	do {
		siginfo info;
		ret = signalfd_dequeue(ctx, &info, nonblock);
		if (ret <= 0)
			break;
		signalfd_siginfo rec;
		signalfd_fill_record(&rec, &info);
		// A signal whose record cannot be copied is lost.
		if (copy_to_user(at, &rec, sizeof(rec))) {
			ret = -EFAULT;
			break;
		}
		at = at + static_cast<ptrdiff_t>(sizeof(rec));
		total += static_cast<ssize_t>(sizeof(rec));
		// Further records only when already pending.
		nonblock = true;
	} while (--records);
	return total ? total : ret;
}

unsigned int signalfd_file_poll(filp *file, poll_wait_table *table)
{
	signalfd_ctx *ctx = static_cast<signalfd_ctx *>(file->private_data);
	task_struct *task = get_current();
	poll_wait(file, &task->sighand->signalfd_wqh, table);
	unsigned int events = 0;
	local_irq_disable();
	if (signal_pick_next_pending(&task->pending, &ctx->sigmask) ||
	    signal_pick_next_pending(&task->signal->shared_pending, &ctx->sigmask))
		events |= POLLIN;
	local_irq_enable();
	return events;
}

int signalfd_file_release(inode_cache *, filp *file)
{
	kfree(file->private_data);
	return 0;
}

void signalfd_fdinfo_text(seq_file_state *m, filp *file)
{
	signalfd_ctx *ctx = static_cast<signalfd_ctx *>(file->private_data);
	kernel_sigset set;
	for (int i = 0; i < 4; i++)
		set.sig[i] = ~ctx->sigmask.sig[i];
	proc_print_sigset_hex(m, "sigmask:\t", &set);
}

const file_ops signalfd_fops = {
	.llseek = noop_llseek,
	.read = signalfd_file_read,
	.poll = signalfd_file_poll,
	.release = signalfd_file_release,
	.fdinfo_show = signalfd_fdinfo_text,
};

}  // namespace

void signalfd_wake_on_sighand_release(sighand_cache *sighand)
{
	if (waitqueue_active(&sighand->signalfd_wqh))
		wake_up_poll(&sighand->signalfd_wqh, POLLHUP | POLLFREE);
}

long syscall_signalfd4(int ufd, user_ptr<const kernel_sigset> user_mask, size_t sizemask, int flags)
{
	if (flags & ~(O_CLOEXEC | O_NONBLOCK))
		return -EINVAL;
	kernel_sigset sigmask;
	if (sizemask != sizeof(kernel_sigset) || copy_from_user(&sigmask, user_mask, sizeof(sigmask)))
		return -EINVAL;
	sigmask.sig[0] &= ~(sigmask_word0(SIGKILL) | sigmask_word0(SIGSTOP));
	for (int i = 0; i < 4; i++)
		sigmask.sig[i] = ~sigmask.sig[i];

	if (ufd == -1) {
		signalfd_ctx *ctx = static_cast<signalfd_ctx *>(kmalloc(sizeof(signalfd_ctx), GFP_KERNEL));
		if (!ctx)
			return -ENOMEM;
		ctx->sigmask = sigmask;
		int fd = anon_inode_getfd("[signalfd]", &signalfd_fops, ctx, O_RDWR | (flags & (O_CLOEXEC | O_NONBLOCK)));
		if (fd < 0)
			kfree(ctx);
		return fd;
	}
	fd_handle f = __fdget(static_cast<unsigned int>(ufd));
	if (!f.file())
		return -EBADF;
	if (f.file()->ops != &signalfd_fops) {
		fdput(f);
		return -EINVAL;
	}
	signalfd_ctx *ctx = static_cast<signalfd_ctx *>(f.file()->private_data);
	local_irq_disable();
	ctx->sigmask = sigmask;
	local_irq_enable();
	// A blocked reader looks again with the new set.
	wake_up(&get_current()->sighand->signalfd_wqh);
	fdput(f);
	return ufd;
}

long syscall_signalfd(int ufd, user_ptr<const kernel_sigset> user_mask, size_t sizemask)
{
	return syscall_signalfd4(ufd, user_mask, sizemask, 0);
}

}  // namespace quarn
