// eventfd: an unsigned 64-bit counter behind a file. Writes add to it and
// wait while the sum would reach 0xffffffffffffffff; reads take all of it
// (1 in semaphore mode) and wait while it is 0.
//
// The counter is read and changed only with interrupts off (the wait
// queue's lock), so eventfd_signal may be called from interrupt handlers.
#include "eventfd.h"

#include "anon_inodes.h"
#include "err.h"
#include "errno.h"
#include "irqflags.h"
#include "poll.h"
#include "refcount.h"
#include "sched.h"
#include "seq_file.h"
#include "slab.h"
#include "syscalls.h"
#include "task.h"
#include "uaccess.h"
#include "vfs.h"
#include "wait.h"

namespace quarn {

// Passes counts from writers and in-kernel signallers to readers through one counter and one wait
// queue, which readers, writers and pollers share. A blocked read or write sleeps in
// eventfd_wait_locked and returns with interrupts still off, so the condition it waited for holds
// while the counter is changed; each change then wakes the queue with a key naming the new state.
// The context is reference counted: the file holds one reference, and kernel users take their own
// through the fileget and fdget calls, so it can outlive the file.
struct eventfd_ctx {
	reference_counter kref;
	waitqueue_head wqh;
	u64 count;
	unsigned int flags;
};

namespace {

// Writes stop one short of this value; eventfd_signal can reach it, and poll then reports POLLERR.
constexpr u64 EVENTFD_MAX = 0xffffffffffffffffULL;
constexpr int EFD_FLAGS_SET = O_CLOEXEC | O_NONBLOCK | EFD_SEMAPHORE;

// For callers that already have interrupts off. The key tells the woken entries which event
// occurred.
inline void wake_up_locked_poll(waitqueue_head *head, unsigned int key)
{
	__wake_up_locked_key(head, TASK_NORMAL, reinterpret_cast<void *>(static_cast<uintptr_t>(key)));
}

void eventfd_free(reference_counter *kref) { kfree(container_of(kref, &eventfd_ctx::kref)); }

// Takes the value a read gets; the lock is held.
void eventfd_ctx_do_read(eventfd_ctx *ctx, u64 *cnt)
{
	*cnt = (ctx->flags & EFD_SEMAPHORE) ? 1 : ctx->count;
	ctx->count -= *cnt;
}

// Waits with the lock held (interrupts off) until ready() holds: 0, or
// -ERESTARTSYS when a signal comes first.
template <typename Ready>
int eventfd_wait_locked(eventfd_ctx *ctx, Ready ready)
{
	DECLARE_WAITQUEUE(wait, get_current());
	int res = 0;
	__add_wait_queue(&ctx->wqh, &wait);
	for (;;) {
		// Set before the test: a wake-up that arrives between ready() and schedule() makes the
		// task runnable again instead of being lost.
		set_current_state(TASK_INTERRUPTIBLE);
		if (ready())
			break;
		if (signal_pending(get_current())) {
			res = -ERESTARTSYS;
			break;
		}
		// Interrupts are on only around the sleep, so a true ready() still holds when the caller
		// goes on.
		local_irq_enable();
		schedule();
		local_irq_disable();
	}
	__remove_wait_queue(&ctx->wqh, &wait);
	__set_current_state(TASK_RUNNING);
	return res;
}

int eventfd_file_release(inode_cache *, filp *file)
{
	eventfd_ctx *ctx = static_cast<eventfd_ctx *>(file->private_data);
	wake_up_poll(&ctx->wqh, POLLHUP);
	eventfd_ctx_put(ctx);
	return 0;
}

unsigned int eventfd_file_poll(filp *file, poll_wait_table *table)
{
	eventfd_ctx *ctx = static_cast<eventfd_ctx *>(file->private_data);
	// Registered before the counter is read, so a change after the read still wakes the poller.
	poll_wait(file, &ctx->wqh, table);
	unsigned long flags;
	local_irq_save(flags);
	u64 count = ctx->count;
	local_irq_restore(flags);
	unsigned int events = 0;
	if (count > 0)
		events |= POLLIN;
	if (count == EVENTFD_MAX)
		events |= POLLERR;
	// Writable means that adding 1 would not wait: a counter of EVENTFD_MAX - 2 qualifies,
	// EVENTFD_MAX - 1 does not.
	if (EVENTFD_MAX - 1 > count)
		events |= POLLOUT;
	return events;
}

ssize_t eventfd_file_read(filp *file, user_ptr<char> buf, size_t count, loff_t *)
{
	if (count < sizeof(u64))
		return -EINVAL;
	eventfd_ctx *ctx = static_cast<eventfd_ctx *>(file->private_data);
	u64 value;
	int res = eventfd_ctx_read(ctx, file->flags & O_NONBLOCK, &value);
	if (res)
		return res;
	if (put_user(value, buf.cast<u64>()))
		return -EFAULT;
	return sizeof(u64);
}

ssize_t eventfd_file_write(filp *file, user_ptr<const char> buf, size_t count, loff_t *)
{
	if (count < sizeof(u64))
		return -EINVAL;
	u64 value;
	if (copy_from_user(&value, buf, sizeof(value)))
		return -EFAULT;
	if (value == EVENTFD_MAX)
		return -EINVAL;
	eventfd_ctx *ctx = static_cast<eventfd_ctx *>(file->private_data);
	ssize_t res = sizeof(u64);
	local_irq_disable();
	// Written as a subtraction because the sum could wrap. At EVENTFD_MAX - 1 the room is 1, so
	// writing 0 passes and writing 1 waits.
	auto room = [&] { return EVENTFD_MAX - ctx->count > value; };
	if (!room()) {
		if (file->flags & O_NONBLOCK)
			res = -EAGAIN;
		else
			res = eventfd_wait_locked(ctx, room);
	}
	if (res > 0) {
		ctx->count += value;
		if (waitqueue_active(&ctx->wqh))
			wake_up_locked_poll(&ctx->wqh, POLLIN);
	}
	local_irq_enable();
	return res;
}

void eventfd_fdinfo_text(seq_file_state *m, filp *file)
{
	eventfd_ctx *ctx = static_cast<eventfd_ctx *>(file->private_data);
	local_irq_disable();
	u64 count = ctx->count;
	local_irq_enable();
	seq_printf(m, "eventfd-count: %16llx\n", static_cast<unsigned long long>(count));
}

const file_ops eventfd_fops = {
	.llseek = noop_llseek,
	.read = eventfd_file_read,
	.write = eventfd_file_write,
	.poll = eventfd_file_poll,
	.release = eventfd_file_release,
	.fdinfo_show = eventfd_fdinfo_text,
};

}  // namespace

void eventfd_ctx_get(eventfd_ctx *ctx) { reference_counter_get(&ctx->kref); }

void eventfd_ctx_put(eventfd_ctx *ctx) { reference_counter_put(&ctx->kref, eventfd_free); }

u64 eventfd_signal(eventfd_ctx *ctx, u64 n)
{
	unsigned long flags;
	local_irq_save(flags);
	// A signaller cannot wait, so the addition is cut to fit. With the counter at EVENTFD_MAX - 3
	// and n = 5, 3 is added and returned.
	if (EVENTFD_MAX - ctx->count < n)
		n = EVENTFD_MAX - ctx->count;
	ctx->count += n;
	if (waitqueue_active(&ctx->wqh))
		wake_up_locked_poll(&ctx->wqh, POLLIN);
	local_irq_restore(flags);
	return n;
}

int eventfd_ctx_read(eventfd_ctx *ctx, bool no_wait, u64 *cnt)
{
	int res = 0;
	local_irq_disable();
	if (!ctx->count) {
		if (no_wait)
			res = -EAGAIN;
		else
			res = eventfd_wait_locked(ctx, [&] { return ctx->count > 0; });
	}
	if (!res) {
		eventfd_ctx_do_read(ctx, cnt);
		// The counter just fell, so a writer waiting for room may now fit.
		if (waitqueue_active(&ctx->wqh))
			wake_up_locked_poll(&ctx->wqh, POLLOUT);
	}
	local_irq_enable();
	return res;
}

int eventfd_ctx_remove_wait_queue(eventfd_ctx *ctx, waitqueue_entry *wait, u64 *cnt)
{
	unsigned long flags;
	local_irq_save(flags);
	eventfd_ctx_do_read(ctx, cnt);
	__remove_wait_queue(&ctx->wqh, wait);
	if (*cnt != 0 && waitqueue_active(&ctx->wqh))
		wake_up_locked_poll(&ctx->wqh, POLLOUT);
	local_irq_restore(flags);
	return *cnt != 0 ? 0 : -EAGAIN;
}

filp *eventfd_fget(int fd)
{
	filp *file = fget(static_cast<unsigned int>(fd));
	if (!file)
		return ERR_PTR<filp>(-EBADF);
	// The operations table identifies an eventfd. Another kind of file gives its reference back;
	// on success the caller owns it.
	if (file->ops != &eventfd_fops) {
		fput(file);
		return ERR_PTR<filp>(-EINVAL);
	}
	return file;
}

eventfd_ctx *eventfd_ctx_fileget(filp *file)
{
	if (file->ops != &eventfd_fops)
		return ERR_PTR<eventfd_ctx>(-EINVAL);
	eventfd_ctx *ctx = static_cast<eventfd_ctx *>(file->private_data);
	eventfd_ctx_get(ctx);
	return ctx;
}

eventfd_ctx *eventfd_ctx_fdget(int fd)
{
	fd_handle f = __fdget(static_cast<unsigned int>(fd));
	if (!f.file())
		return ERR_PTR<eventfd_ctx>(-EBADF);
	// Takes its own reference before the descriptor is put, so the context stays valid if the
	// descriptor is closed.
	eventfd_ctx *ctx = eventfd_ctx_fileget(f.file());
	fdput(f);
	return ctx;
}

filp *eventfd_create_file(unsigned int count, int flags)
{
	if (flags & ~EFD_FLAGS_SET)
		return ERR_PTR<filp>(-EINVAL);
	eventfd_ctx *ctx = static_cast<eventfd_ctx *>(kmalloc(sizeof(eventfd_ctx), GFP_KERNEL));
	if (!ctx)
		return ERR_PTR<filp>(-ENOMEM);
	reference_counter_init(&ctx->kref);
	init_waitqueue_head(&ctx->wqh);
	ctx->count = count;
	ctx->flags = static_cast<unsigned int>(flags);
	// EFD_SEMAPHORE is no file flag and stays in ctx->flags only.
	filp *file = anon_inode_getfile("[eventfd]", &eventfd_fops, ctx, O_RDWR | (flags & (O_CLOEXEC | O_NONBLOCK)));
	// Without a file nothing will ever call release, so the context is freed here.
	if (IS_ERR(file))
		kfree(ctx);
	return file;
}

long syscall_eventfd2(unsigned int count, int flags)
{
	// The number is reserved first, because fd_install must be the last step: after it other
	// threads can use the descriptor.
	int fd = get_unused_fd_flags(flags & (O_CLOEXEC | O_NONBLOCK));
	if (fd < 0)
		return fd;
	filp *file = eventfd_create_file(count, flags);
	if (IS_ERR(file)) {
		put_unused_fd(static_cast<unsigned int>(fd));
		return PTR_ERR(file);
	}
	fd_install(static_cast<unsigned int>(fd), file);
	return fd;
}

long syscall_eventfd(unsigned int count) { return syscall_eventfd2(count, 0); }

}  // namespace quarn
