// Terminal ioctls, job control and hangup: the generic commands the
// terminal layer handles itself and the order in which a command then
// reaches the driver and the discipline, the job-control check, window
// sizes, breaks, the secure-attention kill, and the orderly cut-off of a
// terminal's users at hangup.
//
// The session rules need the process records' session, process-group and
// controlling-terminal links; until those exist every caller counts as a
// process without a controlling terminal (job control lets it through)
// and hangup has no session to signal.
#include "capability.h"
#include "irqflags.h"
#include "jiffies.h"
#include "printk.h"
#include "ratelimit.h"
#include "task.h"
#include "timer.h"
#include "tty_internal.h"

namespace quarn {

__attribute__((weak)) bool capable(int cap);
__attribute__((weak)) int kill_pgrp(pid *p, int sig, int priv);
__attribute__((weak)) void put_pid(pid *p);
__attribute__((weak)) void kill_fasync(fasync_struct **fp, int sig, int band);

filp *tty_console_redirect;

// ---- The caller's process facts -----------------------------------------------------------

bool tty_is_current_controlling(tty *) { return false; }
bool tty_current_in_foreground(tty *) { return true; }
bool tty_current_blocks_or_ignores(int) { return false; }
bool tty_current_pgrp_orphaned() { return false; }
void tty_signal_current_pgrp(int) {}
void tty_mark_current_signal_pending() { set_tsk_thread_flag(get_current(), TIF_SIGPENDING); }
bool tty_current_signal_pending() { return signal_pending(get_current()); }

void tty_kill_pgrp(pid *pgrp, int signal, int privileged)
{
	if (pgrp && kill_pgrp)
		kill_pgrp(pgrp, signal, privileged);
}

void tty_put_pid(pid *p)
{
	if (p && put_pid)
		put_pid(p);
}

void tty_fasync_signal(tty *tty, int band)
{
	if (tty->async_list && kill_fasync)
		kill_fasync(&tty->async_list, SIGIO_NR, band);
}

bool tty_capable(int cap) { return capable ? capable(cap) : true; }

tty *get_current_tty() { return nullptr; }

pid *tty_get_pgrp(tty *tty)
{
	unsigned long flags;
	local_irq_save(flags);
	// No process group is stored before the session links exist, so no
	// reference needs taking yet.
	pid *p = tty->pgrp;
	local_irq_restore(flags);
	return p;
}

void tty_set_controlling(tty *) {}
void tty_open_acquire_controlling(tty *) {}
pid *tty_current_pid() { return nullptr; }
void tty_session_detach_all(tty *, pid *) {}
void tty_disassociate_session_terminal(int) {}
void tty_detach_from_task(task_struct *) {}
void tty_hangup_current_terminal()
{
	tty *t = get_current_tty();
	if (t) {
		tty_vhangup(t);
		tty_kref_put(t);
	}
}

// ---- Job control -------------------------------------------------------------------------------

int tty_check_change(tty *tty)
{
	if (!tty_is_current_controlling(tty))
		return 0;
	unsigned long flags;
	local_irq_save(flags);
	int ret = 0;
	if (!tty->pgrp) {
		printk(KERN_WARNING "tty_check_change: tty->pgrp == NULL!\n");
	} else if (!tty_current_in_foreground(tty)) {
		if (tty_current_blocks_or_ignores(SIGTTOU_NR)) {
			ret = 0;
		} else if (tty_current_pgrp_orphaned()) {
			ret = -EIO;
		} else {
			tty_signal_current_pgrp(SIGTTOU_NR);
			tty_mark_current_signal_pending();
			ret = -ERESTARTSYS;
		}
	}
	local_irq_restore(flags);
	return ret;
}

// ---- Hangup and the secure-attention kill --------------------------------------------------

void tty_hangup(tty *tty) { tty_schedule_work(&tty->hangup_job); }

void tty_vhangup(tty *tty) { tty_hangup_now(tty, 0); }

void tty_hangup_work(work_struct *work) { tty_hangup_now(container_of(work, &tty::hangup_job), 0); }

void tty_hangup_now(tty *tty, int)
{
	if (!tty)
		return;
	tty_lock(tty);
	if (tty_flag(tty, TTYF_HUNG_UP)) {
		tty_unlock(tty);
		return;
	}
	tty_check_open_count(tty, "tty_hangup");
	// The open files move to the hung-up operations once files exist
	// (tty_file_hangup_all); the session has nobody to signal yet.
	int counted = 0;
	bool console_file = tty_file_hangup_all(tty, &counted);
	tty_ldisc_hangup_reset(tty);
	unsigned long flags;
	local_irq_save(flags);
	tty_flag_clear(tty, TTYF_THROTTLED);
	tty_flag_clear(tty, TTYF_DO_WRITE_WAKEUP);
	pid *session = tty->session, *pgrp = tty->pgrp;
	tty->session = tty->pgrp = nullptr;
	tty->packet_status = 0;
	local_irq_restore(flags);
	tty_put_pid(session);
	tty_put_pid(pgrp);
	if (console_file) {
		if (tty->ops->close)
			for (int i = 0; i < counted; i++)
				tty->ops->close(tty, nullptr);
	} else if (tty->ops->hangup) {
		tty->ops->hangup(tty);
	}
	tty_flag_set(tty, TTYF_HUNG_UP);
	tty_unlock(tty);
}

void do_SAK(tty *tty)
{
	if (tty)
		tty_schedule_work(&tty->sak_job);
}

void tty_sak_work(work_struct *work)
{
	tty *t = container_of(work, &tty::sak_job);
	tty_ldisc_flush(t);
	tty_driver_flush_buffer(t);
	// Killing the session's processes needs the session links.
}

// ---- Window size and breaks ----------------------------------------------------------------

int tty_do_resize(tty *tty, tty_winsize *ws)
{
	mutex_lock(&tty->winsize_mutex);
	if (memcmp(ws, &tty->window_size, sizeof(*ws)) != 0) {
		pid *pgrp = tty_get_pgrp(tty);
		if (pgrp)
			tty_kill_pgrp(pgrp, SIGWINCH_NR, 1);
		tty->window_size = *ws;
	}
	mutex_unlock(&tty->winsize_mutex);
	return 0;
}

namespace {

int tty_send_break(tty *tty, unsigned int duration)
{
	if (!tty->ops->break_control)
		return 0;
	if (tty->driver->flags & TTYDRV_HARDWARE_BREAK)
		return tty->ops->break_control(tty, static_cast<int>(duration));
	if (mutex_lock_interruptible(&tty->atomic_write_lock))
		return -EINTR;
	int ret = tty->ops->break_control(tty, -1);
	if (ret == 0) {
		if (!tty_current_signal_pending())
			msleep_interruptible(duration);
		ret = tty->ops->break_control(tty, 0);
	}
	mutex_unlock(&tty->atomic_write_lock);
	if (tty_current_signal_pending())
		ret = -EINTR;
	return ret;
}

DEFINE_RATELIMIT_STATE(deprecated_flags_ratelimit, 5 * 250, 10);

void tty_warn_deprecated_flags(unsigned long arg)
{
	u32 flags;
	if (copy_from_user(&flags, user_ptr<const void>(arg + 16), 4))
		return;
	if ((flags & 0x8700) && __ratelimit(&deprecated_flags_ratelimit)) {
		char comm[TASK_COMM_LEN];
		printk(KERN_WARNING "%s: '%s' is using deprecated serial flags (with no effect): %.8x\n",
		       "tty_warn_deprecated_flags", get_task_comm(comm, get_current()), flags);
	}
}

// The "real" terminal of the session and size commands.
tty *real_tty(tty *t)
{
	if (t->driver->type == TTY_DRIVER_TYPE_PTY && t->driver->subtype == PTY_TYPE_MASTER)
		return t->peer;
	return t;
}

bool is_pty_master(const tty *t)
{
	return t->driver->type == TTY_DRIVER_TYPE_PTY && t->driver->subtype == PTY_TYPE_MASTER;
}

}  // namespace

int tty_ioctl_dispatch(tty *tty, filp *file, unsigned int cmd, unsigned long arg)
{
	struct tty *real = real_tty(tty);
	int ret;

	switch (cmd) {
	case 0x7401:
	case 0x5427:
	case 0x5428:
	case 0x5405:
	case 0x5486:
		ret = tty_check_change(tty);
		if (ret)
			return ret;
		if (cmd != 0x5428) {
			tty_wait_until_sent(tty, 0);
			if (tty_current_signal_pending())
				return -EINTR;
		}
		break;
	}

	switch (cmd) {
	case 0x5405:  // short break
		return arg ? 0 : tty_send_break(tty, 250);
	case 0x5486:  // long break
		return tty_send_break(tty, arg ? static_cast<unsigned int>(arg) * 100 : 250);
	case 0x5427:  // break on
		return tty->ops->break_control ? tty->ops->break_control(tty, -1) : 0;
	case 0x5428:  // break off
		return tty->ops->break_control ? tty->ops->break_control(tty, 0) : 0;
	case 0x5437:  // virtual hangup
		if (!tty_capable(CAP_SYS_ADMIN_NR))
			return -EPERM;
		tty_vhangup(tty);
		return 0;
	case 0x5471:  // give up the controlling terminal
		if (!tty_is_current_controlling(tty))
			return -ENOTTY;
		tty_disassociate_session_terminal(0);
		return 0;
	case 0x5472: {  // inject input
		if (!tty_is_current_controlling(tty) && !tty_capable(CAP_SYS_ADMIN_NR))
			return -EPERM;
		u8 ch;
		if (get_user(ch, user_ptr<const u8>(arg)))
			return -EFAULT;
		tty_ldisc *ld = tty_ldisc_ref_wait(tty);
		if (!ld)
			return -EIO;
		if (ld->ops->receive_chars) {
			u8 flag = TTYFLAG_NORMAL;
			ld->ops->receive_chars(tty, &ch, &flag, 1);
		}
		tty_ldisc_deref(ld);
		return 0;
	}
	case 0x5480:  // acquire a controlling terminal
		return -EPERM;
	case 0x667E: {  // non-blocking mode
		int value;
		if (get_user(value, user_ptr<const int>(arg)))
			return -EFAULT;
		tty_file_set_nonblocking(file, value != 0);
		return 0;
	}
	case 0x7400: {  // get discipline
		tty_ldisc *ld = tty_ldisc_ref_wait(tty);
		if (!ld)
			return -EIO;
		int n = ld->ops->number;
		tty_ldisc_deref(ld);
		return put_user(n, user_ptr<int>(arg)) ? -EFAULT : 0;
	}
	case 0x7401: {  // set discipline
		int n;
		if (get_user(n, user_ptr<const int>(arg)))
			return -EFAULT;
		return tty_ldisc_switch(tty, n);
	}
	case 0x740D:
		tty_flag_set(tty, TTYF_EXCLUSIVE);
		return 0;
	case 0x740E:
		tty_flag_clear(tty, TTYF_EXCLUSIVE);
		return 0;
	case 0x40045440: {
		int v = tty_flag(tty, TTYF_EXCLUSIVE) ? 1 : 0;
		return put_user(v, user_ptr<int>(arg)) ? -EFAULT : 0;
	}
	case 0x7416:  // get session
	case 0x40047477:  // get foreground group
		if (!is_pty_master(tty) && !tty_is_current_controlling(real))
			return -ENOTTY;
		return -ENOTTY;
	case 0x80047476:  // set foreground group
		ret = tty_check_change(real);
		if (ret == -EIO)
			return -ENOTTY;
		if (ret)
			return ret;
		if (!tty_is_current_controlling(real))
			return -ENOTTY;
		return -ENOTTY;
	case 0x40087468: {  // get window size
		mutex_lock(&real->winsize_mutex);
		tty_winsize ws = real->window_size;
		mutex_unlock(&real->winsize_mutex);
		return copy_to_user(user_ptr<void>(arg), &ws, sizeof(ws)) ? -EFAULT : 0;
	}
	case 0x80087467: {  // set window size
		tty_winsize ws;
		if (copy_from_user(&ws, user_ptr<const void>(arg), sizeof(ws)))
			return -EFAULT;
		if (real->ops->resize)
			return real->ops->resize(real, &ws);
		return tty_do_resize(real, &ws);
	}
	case 0x40045432: {  // device number, external form
		u32 dev = tty_devnum(real);
		u32 major = dev >> 20, minor = dev & 0xfffff;
		u32 v = (minor & 0xff) + (major << 8) + ((minor & ~0xffu) << 12);
		return put_user(v, user_ptr<u32>(arg)) ? -EFAULT : 0;
	}
	case 0x741D: {  // get modem lines
		if (!tty->ops->modem_lines_get)
			return -EINVAL;
		int v = tty->ops->modem_lines_get(tty);
		if (v < 0)
			return v;
		return put_user(v, user_ptr<int>(arg)) ? -EFAULT : 0;
	}
	case 0x741A:
	case 0x741B:
	case 0x741C: {  // set, add, remove modem lines
		if (!tty->ops->modem_lines_set)
			return -EINVAL;
		unsigned int v;
		if (get_user(v, user_ptr<const unsigned int>(arg)))
			return -EFAULT;
		unsigned int set = 0, clear = 0;
		if (cmd == 0x741A) {
			set = v;
			clear = ~v;
		} else if (cmd == 0x741B) {
			set = v;
		} else {
			clear = v;
		}
		return tty->ops->modem_lines_set(tty, set & 0xE006, clear & 0xE006);
	}
	case 0x5492: {  // interrupt counters
		if (tty->ops->get_interrupt_counters) {
			u32 rec[20];
			memset(rec, 0, sizeof(rec));
			ret = tty->ops->get_interrupt_counters(tty, reinterpret_cast<uart_interrupt_counters *>(rec));
			if (ret == 0)
				return copy_to_user(user_ptr<void>(arg), rec, sizeof(rec)) ? -EFAULT : 0;
			if (ret != -EINVAL)
				return ret;
		}
		break;
	}
	case 0x5485:  // set serial settings
		tty_warn_deprecated_flags(arg);
		break;
	case 0x5407:  // flush
		if (arg == 0 || arg == 2) {
			tty_ldisc *ld = tty_ldisc_ref_wait(tty);
			tty_flip_discard(tty, ld);
			if (ld)
				tty_ldisc_deref(ld);
		}
		break;
	case 0x80047478:  // console redirect
		if (is_pty_master(tty))
			return -EINVAL;
		if (!tty_capable(CAP_SYS_ADMIN_NR))
			return -EPERM;
		return tty_file_set_console_redirect(file);
	}

	if (tty->ops->ioctl) {
		ret = tty->ops->ioctl(tty, cmd, arg);
		if (ret != -ENOIOCTLCMD)
			return ret;
	}
	tty_ldisc *ld = tty_ldisc_ref_wait(tty);
	if (!ld)
		return -EIO;
	ret = -EINVAL;
	if (ld->ops->ioctl) {
		ret = ld->ops->ioctl(tty, file, cmd, arg);
		if (ret == -ENOIOCTLCMD)
			ret = -ENOTTY;
	}
	tty_ldisc_deref(ld);
	return ret;
}

}  // namespace quarn
