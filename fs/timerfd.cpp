// timerfd: a file owning one timer (an hrtimer, or an alarm timer for the
// alarm clocks) whose expirations are counted until a read takes them. A
// periodic timer is re-armed by its reader, not by its expiry, so a short
// period cannot flood the system with callbacks.
//
// The expiry callbacks run from the tick with interrupts off and touch the
// context only then; every call takes the same lock (interrupts off).
#include "timerfd.h"

#include "alarmtimer.h"
#include "anon_inodes.h"
#include "err.h"
#include "errno.h"
#include "hrtimer.h"
#include "irqflags.h"
#include "list.h"
#include "poll.h"
#include "rcupdate.h"
#include "seq_file.h"
#include "slab.h"
#include "syscalls.h"
#include "task.h"
#include "timekeeping.h"
#include "uaccess.h"
#include "vfs.h"
#include "wait.h"

namespace quarn {

namespace {

constexpr int TFD_SETTIME_FLAGS = TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET;
constexpr int TFD_CREATE_FLAGS = O_CLOEXEC | O_NONBLOCK;

struct timerfd_context {
	union {
		hrtimer tmr;
		alarm alarm_timer;
	} t;
	ktime tintv;	// 0: one-shot
	ktime moffs;	// monotonic-to-realtime offset; KTIME_MAX: a clock change not yet reported
	waitqueue_head wqh;
	u64 ticks;
	int clockid;
	short expired;
	short settime_flags;
	rcu_head rcu;
	list_link clist;
	bool might_cancel;
};

// The absolute wall-clock timers that asked to be cancelled when the
// clock is set; changed and walked with interrupts off.
LIST_HEAD(cancel_list);

bool isalarm(const timerfd_context *ctx)
{
	return ctx->clockid == CLOCK_REALTIME_ALARM || ctx->clockid == CLOCK_BOOTTIME_ALARM;
}

ktime realtime_offset() { return ktime_mono_to_any(0, TK_OFFS_REAL); }

void timerfd_fire(timerfd_context *ctx)
{
	unsigned long flags;
	local_irq_save(flags);
	ctx->expired = 1;
	ctx->ticks++;
	wake_up_locked(&ctx->wqh);
	local_irq_restore(flags);
}

// The timer is the context's first field.
static_assert(offsetof(timerfd_context, t) == 0);

int timerfd_hrtimer_expired(hrtimer *timer)
{
	timerfd_fire(reinterpret_cast<timerfd_context *>(timer));
	return HRTIMER_NORESTART;
}

int timerfd_alarm_expired(alarm *a, ktime)
{
	timerfd_fire(static_cast<timerfd_context *>(a->data));
	return ALARMTIMER_NORESTART;
}

void timerfd_remove_cancel(timerfd_context *ctx)
{
	if (!ctx->might_cancel)
		return;
	ctx->might_cancel = false;
	unsigned long flags;
	local_irq_save(flags);
	list_del_init(&ctx->clist);
	local_irq_restore(flags);
}

// A clock change was noted since the snapshot: report it once, with a new
// snapshot. The lock is held.
bool timerfd_canceled(timerfd_context *ctx)
{
	if (!ctx->might_cancel || ctx->moffs != KTIME_MAX)
		return false;
	ctx->moffs = realtime_offset();
	return true;
}

void timerfd_setup_cancel(timerfd_context *ctx, int flags)
{
	if ((ctx->clockid == CLOCK_REALTIME || ctx->clockid == CLOCK_REALTIME_ALARM) &&
	    (flags & TFD_TIMER_ABSTIME) && (flags & TFD_TIMER_CANCEL_ON_SET)) {
		if (!ctx->might_cancel) {
			ctx->might_cancel = true;
			unsigned long irq;
			local_irq_save(irq);
			list_add(&ctx->clist, &cancel_list);
			local_irq_restore(irq);
		}
	} else {
		timerfd_remove_cancel(ctx);
	}
}

void timerfd_init_timer(timerfd_context *ctx, int mode)
{
	if (isalarm(ctx)) {
		alarm_init(&ctx->t.alarm_timer, ctx->clockid == CLOCK_REALTIME_ALARM ? ALARM_REALTIME : ALARM_BOOTTIME,
			   timerfd_alarm_expired);
		ctx->t.alarm_timer.data = ctx;
	} else {
		hrtimer_init(&ctx->t.tmr, ctx->clockid, mode);
		ctx->t.tmr.function = timerfd_hrtimer_expired;
	}
}

ktime timerfd_get_remaining(timerfd_context *ctx)
{
	ktime remaining = isalarm(ctx) ? alarm_expires_remaining(&ctx->t.alarm_timer)
				       : hrtimer_get_remaining(&ctx->t.tmr);
	return remaining < 0 ? 0 : remaining;
}

// Moves an expired periodic timer past now by whole periods and starts it
// again; the number of periods moved.
u64 timerfd_forward_and_restart(timerfd_context *ctx)
{
	u64 n;
	if (isalarm(ctx)) {
		n = alarm_forward_now(&ctx->t.alarm_timer, ctx->tintv);
		alarm_restart(&ctx->t.alarm_timer);
	} else {
		n = hrtimer_forward_now(&ctx->t.tmr, ctx->tintv);
		hrtimer_restart(&ctx->t.tmr);
	}
	return n;
}

struct itimerspec32 {
	timespec it_interval;
	timespec it_value;
};
static_assert(sizeof(itimerspec32) == 16);

ktime timespec32_to_ktime(const timespec &ts)
{
	return timespec64_to_ktime(timespec_to_timespec64(ts));
}

bool timespec32_valid(const timespec &ts)
{
	return ts.tv_sec >= 0 && static_cast<u32>(ts.tv_nsec) < static_cast<u32>(NSEC_PER_SEC);
}

// Arms the timer with the new setting; interrupts are off.
int timerfd_setup(timerfd_context *ctx, int flags, const itimerspec32 *ktmr)
{
	int htmode = (flags & TFD_TIMER_ABSTIME) ? HRTIMER_MODE_ABS : HRTIMER_MODE_REL;
	ktime texp = timespec32_to_ktime(ktmr->it_value);
	ctx->expired = 0;
	ctx->ticks = 0;
	ctx->tintv = timespec32_to_ktime(ktmr->it_interval);
	timerfd_init_timer(ctx, htmode);
	if (!isalarm(ctx))
		hrtimer_set_expires(&ctx->t.tmr, texp);
	if (texp != 0) {
		if (isalarm(ctx)) {
			if (flags & TFD_TIMER_ABSTIME)
				alarm_start(&ctx->t.alarm_timer, texp);
			else
				alarm_start_relative(&ctx->t.alarm_timer, texp);
		} else {
			hrtimer_start(&ctx->t.tmr, texp, htmode);
		}
		// The timer stays armed: the caller hears of the clock change.
		if (timerfd_canceled(ctx))
			return -ECANCELED;
	}
	ctx->settime_flags = static_cast<short>(flags & TFD_SETTIME_FLAGS);
	return 0;
}

int timerfd_file_release(inode_cache *, filp *file)
{
	timerfd_context *ctx = static_cast<timerfd_context *>(file->private_data);
	timerfd_remove_cancel(ctx);
	if (isalarm(ctx))
		alarm_cancel(&ctx->t.alarm_timer);
	else
		hrtimer_cancel(&ctx->t.tmr);
	// The cancel list may still be walked past it.
	kfree_rcu(ctx, rcu);
	return 0;
}

unsigned int timerfd_file_poll(filp *file, poll_wait_table *table)
{
	timerfd_context *ctx = static_cast<timerfd_context *>(file->private_data);
	poll_wait(file, &ctx->wqh, table);
	unsigned long flags;
	local_irq_save(flags);
	unsigned int events = ctx->ticks ? POLLIN : 0;
	local_irq_restore(flags);
	return events;
}

ssize_t timerfd_file_read(filp *file, user_ptr<char> buf, size_t count, loff_t *)
{
	if (count < sizeof(u64))
		return -EINVAL;
	timerfd_context *ctx = static_cast<timerfd_context *>(file->private_data);
	ssize_t res = 0;
	u64 ticks = 0;
	local_irq_disable();
	if (file->flags & O_NONBLOCK) {
		res = -EAGAIN;
	} else if (!ctx->ticks) {
		DEFINE_WAIT(wait);
		for (;;) {
			// At the tail: the locked form of an interruptible wait.
			if (list_empty(&wait.task_list))
				__add_wait_queue_tail(&ctx->wqh, &wait);
			set_current_state(TASK_INTERRUPTIBLE);
			if (ctx->ticks)
				break;
			if (signal_pending(get_current())) {
				res = -ERESTARTSYS;
				break;
			}
			local_irq_enable();
			schedule();
			local_irq_disable();
		}
		if (!list_empty(&wait.task_list))
			list_del_init(&wait.task_list);
		__set_current_state(TASK_RUNNING);
	}
	if (timerfd_canceled(ctx)) {
		ctx->ticks = 0;
		ctx->expired = 0;
		res = -ECANCELED;
	}
	if (ctx->ticks) {
		ticks = ctx->ticks;
		if (ctx->expired && ctx->tintv)
			ticks += timerfd_forward_and_restart(ctx) - 1;
		ctx->expired = 0;
		ctx->ticks = 0;
	}
	local_irq_enable();
	if (ticks)
		res = put_user(ticks, buf.cast<u64>()) ? -EFAULT : static_cast<ssize_t>(sizeof(ticks));
	return res;
}

void timerfd_fdinfo_text(seq_file_state *m, filp *file)
{
	timerfd_context *ctx = static_cast<timerfd_context *>(file->private_data);
	local_irq_disable();
	timespec64 value = ktime_to_timespec64(timerfd_get_remaining(ctx));
	timespec64 interval = ktime_to_timespec64(ctx->tintv);
	u64 ticks = ctx->ticks;
	int flags = ctx->settime_flags;
	local_irq_enable();
	seq_printf(m,
		   "clockid: %d\nticks: %llu\nsettime flags: 0%o\nit_value: (%llu, %llu)\nit_interval: (%llu, %llu)\n",
		   ctx->clockid, static_cast<unsigned long long>(ticks), flags,
		   static_cast<unsigned long long>(value.tv_sec), static_cast<unsigned long long>(value.tv_nsec),
		   static_cast<unsigned long long>(interval.tv_sec),
		   static_cast<unsigned long long>(interval.tv_nsec));
}

const file_ops timerfd_fops = {
	.llseek = noop_llseek,
	.read = timerfd_file_read,
	.poll = timerfd_file_poll,
	.release = timerfd_file_release,
	.fdinfo_show = timerfd_fdinfo_text,
};

// The descriptor's file if it is a timerfd (-EBADF, -EINVAL otherwise).
int timerfd_fget(int fd, fd_handle *out)
{
	fd_handle f = __fdget(static_cast<unsigned int>(fd));
	if (!f.file())
		return -EBADF;
	if (f.file()->ops != &timerfd_fops) {
		fdput(f);
		return -EINVAL;
	}
	*out = f;
	return 0;
}

}  // namespace

void timerfd_realtime_changed()
{
	ktime moffs = realtime_offset();
	unsigned long flags;
	local_irq_save(flags);
	timerfd_context *ctx;
	list_for_each_entry(ctx, &cancel_list, clist) {
		if (!ctx->might_cancel)
			continue;
		if (ctx->moffs != moffs) {
			ctx->moffs = KTIME_MAX;
			ctx->ticks++;
			wake_up_locked(&ctx->wqh);
		}
	}
	local_irq_restore(flags);
}

long syscall_timerfd_create(int clockid, int flags)
{
	if ((flags & ~TFD_CREATE_FLAGS) ||
	    (clockid != CLOCK_MONOTONIC && clockid != CLOCK_REALTIME && clockid != CLOCK_REALTIME_ALARM &&
	     clockid != CLOCK_BOOTTIME && clockid != CLOCK_BOOTTIME_ALARM))
		return -EINVAL;
	timerfd_context *ctx = static_cast<timerfd_context *>(kzalloc(sizeof(timerfd_context), GFP_KERNEL));
	if (!ctx)
		return -ENOMEM;
	init_waitqueue_head(&ctx->wqh);
	INIT_LIST_HEAD(&ctx->clist);
	ctx->clockid = clockid;
	timerfd_init_timer(ctx, HRTIMER_MODE_ABS);
	ctx->moffs = realtime_offset();
	int ufd = anon_inode_getfd("[timerfd]", &timerfd_fops, ctx, O_RDWR | (flags & TFD_CREATE_FLAGS));
	if (ufd < 0)
		kfree(ctx);
	return ufd;
}

long syscall_timerfd_settime(int ufd, int flags, user_ptr<const void> utmr, user_ptr<void> otmr)
{
	itimerspec32 fresh, old;
	if (copy_from_user(&fresh, utmr, sizeof(fresh)))
		return -EFAULT;
	if ((flags & ~TFD_SETTIME_FLAGS) || !timespec32_valid(fresh.it_value) ||
	    !timespec32_valid(fresh.it_interval))
		return -EINVAL;
	fd_handle f;
	int ret = timerfd_fget(ufd, &f);
	if (ret)
		return ret;
	timerfd_context *ctx = static_cast<timerfd_context *>(f.file()->private_data);
	timerfd_setup_cancel(ctx, flags);

	// On one processor no callback runs while this task does: the first
	// try succeeds.
	local_irq_disable();
	if (isalarm(ctx))
		alarm_try_to_cancel(&ctx->t.alarm_timer);
	else
		hrtimer_try_to_cancel(&ctx->t.tmr);
	// An expired periodic timer reports its next expiry as the old value.
	if (ctx->expired && ctx->tintv) {
		if (isalarm(ctx))
			alarm_forward_now(&ctx->t.alarm_timer, ctx->tintv);
		else
			hrtimer_forward_now(&ctx->t.tmr, ctx->tintv);
	}
	old.it_value = timespec64_to_timespec(ktime_to_timespec64(timerfd_get_remaining(ctx)));
	old.it_interval = timespec64_to_timespec(ktime_to_timespec64(ctx->tintv));
	ret = timerfd_setup(ctx, flags, &fresh);
	local_irq_enable();
	fdput(f);
	if (!otmr.is_null() && !ret && copy_to_user(otmr, &old, sizeof(old)))
		return -EFAULT;
	return ret;
}

long syscall_timerfd_gettime(int ufd, user_ptr<void> otmr)
{
	fd_handle f;
	int ret = timerfd_fget(ufd, &f);
	if (ret)
		return ret;
	timerfd_context *ctx = static_cast<timerfd_context *>(f.file()->private_data);
	itimerspec32 kotmr;
	local_irq_disable();
	if (ctx->expired && ctx->tintv) {
		ctx->expired = 0;
		ctx->ticks += timerfd_forward_and_restart(ctx) - 1;
	}
	kotmr.it_value = timespec64_to_timespec(ktime_to_timespec64(timerfd_get_remaining(ctx)));
	kotmr.it_interval = timespec64_to_timespec(ktime_to_timespec64(ctx->tintv));
	local_irq_enable();
	fdput(f);
	return copy_to_user(otmr, &kotmr, sizeof(kotmr)) ? -EFAULT : 0;
}

}  // namespace quarn
