// Terminal ioctls, job control and hangup: the generic commands the
// terminal layer handles itself and the order in which a command then
// reaches the driver and the discipline, the job-control check, window
// sizes, breaks, the secure-attention kill, and the orderly cut-off of a
// terminal's users at hangup.
//
// Sessions and process groups are the process records' (their pid links
// and the signal record's controlling terminal); signals go through the
// signal code.
#include "capability.h"
#include "exit.h"
#include "pid.h"
#include "irqflags.h"
#include "jiffies.h"
#include "printk.h"
#include "ratelimit.h"
#include "signal.h"
#include "task.h"
#include "timer.h"
#include "vfs.h"
#include "tty_internal.h"

namespace quarn {

filp *tty_console_redirect;

// ---- The caller's process facts -----------------------------------------------------------

bool tty_is_current_controlling(tty *tty)
{
	signal_cache *sig = get_current()->signal;
	return sig && sig->tty == tty;
}

bool tty_current_in_foreground(tty *tty) { return task_pgrp(get_current()) == tty->pgrp; }

bool tty_current_blocks_or_ignores(int signal)
{
	task_struct *task = get_current();
	if (sigset_has(&task->blocked, signal))
		return true;
	sighand_cache *sh = task->sighand;
	return sh && sh->action[signal - 1].handler == SIG_IGN;
}

bool tty_current_pgrp_orphaned() { return pgrp_current_is_orphaned(); }
void tty_signal_current_pgrp(int signal) { tty_kill_pgrp(task_pgrp(get_current()), signal, 1); }
void tty_mark_current_signal_pending() { set_tsk_thread_flag(get_current(), TIF_SIGPENDING); }
bool tty_current_signal_pending() { return signal_pending(get_current()); }

void tty_kill_pgrp(pid *pgrp, int signal, int privileged)
{
	if (pgrp)
		kill_pgrp(pgrp, signal, privileged);
}

namespace {
void tty_send_sig(int signal, task_struct *task, int privileged) { send_sig(signal, task, privileged); }
}  // namespace

void tty_put_pid(pid *p) { put_pid(p); }

void tty_fasync_signal(tty *tty, int band)
{
	if (tty->async_list)
		kill_fasync(&tty->async_list, SIGIO, band);
}

bool tty_capable(int cap) { return capable(cap); }

pid *tty_current_pid() { return task_tgid(get_current()); }

tty *get_current_tty()
{
	unsigned long flags;
	local_irq_save(flags);
	signal_cache *sig = get_current()->signal;
	tty *t = sig ? tty_kref_get(sig->tty) : nullptr;
	local_irq_restore(flags);
	return t;
}

pid *tty_get_pgrp(tty *tty)
{
	unsigned long flags;
	local_irq_save(flags);
	pid *p = get_pid(tty->pgrp);
	local_irq_restore(flags);
	return p;
}

// ---- Sessions ------------------------------------------------------------------------------

// Interrupts disabled.
void tty_set_controlling(tty *tty)
{
	task_struct *self = get_current();
	signal_cache *sig = self->signal;
	put_pid(tty->session);
	put_pid(tty->pgrp);
	tty->pgrp = get_pid(task_pgrp(self));
	tty->session = get_pid(task_session(self));
	if (sig->tty) {
		printk(KERN_DEBUG "tty not NULL!!\n");
		tty_kref_put(sig->tty);
	}
	put_pid(sig->tty_old_pgrp);
	sig->tty = tty_kref_get(tty);
	sig->tty_old_pgrp = nullptr;
}

void tty_open_acquire_controlling(tty *tty)
{
	unsigned long flags;
	local_irq_save(flags);
	signal_cache *sig = get_current()->signal;
	if (sig && sig->leader && !sig->tty && !tty->session)
		tty_set_controlling(tty);
	local_irq_restore(flags);
}

void tty_detach_from_task(task_struct *task)
{
	unsigned long flags;
	local_irq_save(flags);
	tty *t = task->signal->tty;
	task->signal->tty = nullptr;
	local_irq_restore(flags);
	tty_kref_put(t);
}

void tty_session_detach_all(tty *, pid *session)
{
	if (!session)
		return;
	task_struct *p;
	do_each_pid_task(session, PIDTYPE_SID, p)
		tty_detach_from_task(p);
}

void tty_disassociate_session_terminal(int on_exit)
{
	task_struct *self = get_current();
	signal_cache *sig = self->signal;
	if (!sig || !sig->leader)
		return;

	tty *t = get_current_tty();
	if (t) {
		if (on_exit && t->driver->type != TTY_DRIVER_TYPE_PTY) {
			tty_hangup_now(t, 1);
		} else {
			pid *pgrp = tty_get_pgrp(t);
			if (pgrp) {
				tty_kill_pgrp(pgrp, SIGHUP, on_exit);
				if (!on_exit)
					tty_kill_pgrp(pgrp, SIGCONT, on_exit);
				put_pid(pgrp);
			}
		}
		tty_kref_put(t);
	} else if (on_exit) {
		unsigned long flags;
		local_irq_save(flags);
		pid *old = sig->tty_old_pgrp;
		sig->tty_old_pgrp = nullptr;
		local_irq_restore(flags);
		if (old) {
			tty_kill_pgrp(old, SIGHUP, on_exit);
			tty_kill_pgrp(old, SIGCONT, on_exit);
			put_pid(old);
		}
		return;
	}

	unsigned long flags;
	local_irq_save(flags);
	put_pid(sig->tty_old_pgrp);
	sig->tty_old_pgrp = nullptr;
	t = tty_kref_get(sig->tty);
	if (t) {
		put_pid(t->session);
		put_pid(t->pgrp);
		t->session = nullptr;
		t->pgrp = nullptr;
	}
	local_irq_restore(flags);
	tty_kref_put(t);
	tty_session_detach_all(nullptr, task_session(self));
}

namespace {

void tty_give_up_controlling()
{
	tty_disassociate_session_terminal(0);
	tty_detach_from_task(get_current());
}

// 0x5480: argument 1 steals the terminal from another session.
int tty_acquire_controlling(tty *tty, filp *file, int arg)
{
	tty_lock(tty);
	task_struct *self = get_current();
	signal_cache *sig = self->signal;
	int ret = 0;
	if (sig->leader && task_session(self) == tty->session)
		goto out;
	if (!sig->leader || sig->tty) {
		ret = -EPERM;
		goto out;
	}
	if (tty->session) {
		if (arg == 1 && tty_capable(CAP_SYS_ADMIN_NR)) {
			tty_session_detach_all(tty, tty->session);
		} else {
			ret = -EPERM;
			goto out;
		}
	}
	if (!tty_file_readable(file) && !tty_capable(CAP_SYS_ADMIN_NR)) {
		ret = -EPERM;
		goto out;
	}
	{
		unsigned long flags;
		local_irq_save(flags);
		tty_set_controlling(tty);
		local_irq_restore(flags);
	}
out:
	tty_unlock(tty);
	return ret;
}

// The session of a process group: its first member's, else that of the
// process with that number.
pid *session_of_pgrp(pid *pgrp)
{
	task_struct *p = pid_task(pgrp, PIDTYPE_PGID);
	if (!p)
		p = pid_task(pgrp, PIDTYPE_PID);
	return p ? task_session(p) : nullptr;
}

int tty_set_foreground(tty *tty, struct tty *real, unsigned long arg)
{
	int ret = tty_check_change(real);
	if (ret == -EIO)
		return -ENOTTY;
	if (ret)
		return ret;
	task_struct *self = get_current();
	if (!tty_is_current_controlling(real) || real->session != task_session(self))
		return -ENOTTY;
	int nr;
	if (get_user(nr, user_ptr<const int>(arg)))
		return -EFAULT;
	if (nr < 0)
		return -EINVAL;
	pid *pgrp = find_vpid(nr);
	if (!pgrp)
		return -ESRCH;
	if (session_of_pgrp(pgrp) != task_session(self))
		return -EPERM;
	unsigned long flags;
	local_irq_save(flags);
	put_pid(real->pgrp);
	real->pgrp = get_pid(pgrp);
	local_irq_restore(flags);
	(void)tty;
	return 0;
}

}  // namespace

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
		if (tty_current_blocks_or_ignores(SIGTTOU)) {
			ret = 0;
		} else if (tty_current_pgrp_orphaned()) {
			ret = -EIO;
		} else {
			tty_signal_current_pgrp(SIGTTOU);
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

void tty_hangup_now(tty *tty, int signal_session)
{
	if (!tty)
		return;
	filp *redirect = nullptr;
	if (tty_console_redirect && file_tty(tty_console_redirect) == tty) {
		redirect = tty_console_redirect;
		tty_console_redirect = nullptr;
	}
	tty_lock(tty);
	if (tty_flag(tty, TTYF_HUNG_UP)) {
		tty_unlock(tty);
		if (redirect)
			tty_file_put(redirect);
		return;
	}
	tty_check_open_count(tty, "tty_hangup");
	int counted = 0;
	filp *console_file = tty_file_hangup_all(tty, &counted);

	// The session: nobody keeps the terminal; the leader gets SIGHUP and
	// SIGCONT and keeps the foreground group as its old one.
	int refs = 0;
	pid *noted = nullptr;
	if (tty->session) {
		task_struct *p;
		do_each_pid_task(tty->session, PIDTYPE_SID, p) {
			unsigned long flags;
			local_irq_save(flags);
			if (p->signal->tty == tty) {
				p->signal->tty = nullptr;
				refs++;
			}
			bool leader = p->signal->leader;
			if (leader) {
				put_pid(p->signal->tty_old_pgrp);
				p->signal->tty_old_pgrp = nullptr;
				if (!noted)
					noted = get_pid(tty->pgrp);
				if (tty->pgrp)
					p->signal->tty_old_pgrp = get_pid(tty->pgrp);
			}
			local_irq_restore(flags);
			if (leader) {
				tty_send_sig(SIGHUP, p, 1);
				tty_send_sig(SIGCONT, p, 1);
			}
		}
	}
	if (noted) {
		if (signal_session)
			tty_kill_pgrp(noted, SIGHUP, 1);
		put_pid(noted);
	}
	while (refs--)
		tty_kref_put(tty);

	// /dev/console stays open through the hangup (init's messages go
	// there): the output queued for the line is its writers' too.
	tty_ldisc_hangup_reset(tty, console_file != nullptr);
	unsigned long flags;
	local_irq_save(flags);
	tty_flag_clear(tty, TTYF_THROTTLED);
	tty_flag_clear(tty, TTYF_DO_WRITE_WAKEUP);
	pid *session = tty->session, *pgrp = tty->pgrp;
	tty->session = tty->pgrp = nullptr;
	tty->packet_status = 0;
	local_irq_restore(flags);
	put_pid(session);
	put_pid(pgrp);
	if (console_file) {
		if (tty->ops->close)
			for (int i = 0; i < counted; i++)
				tty->ops->close(tty, console_file);
	} else if (tty->ops->hangup) {
		tty->ops->hangup(tty);
	}
	tty_flag_set(tty, TTYF_HUNG_UP);
	tty_unlock(tty);
	if (redirect)
		tty_file_put(redirect);
}

void do_SAK(tty *tty)
{
	if (tty)
		tty_schedule_work(&tty->sak_job);
}

namespace {

struct sak_match {
	tty *t;
};

// The descriptor number plus one of a descriptor open on the terminal.
int sak_fd_refers(const void *arg, filp *file, unsigned int fd)
{
	return tty_file_refers_to(file, static_cast<const sak_match *>(arg)->t) ? static_cast<int>(fd) + 1 : 0;
}

void sak_kill(task_struct *p, const char *why, int fd)
{
	if (fd < 0)
		printk(KERN_NOTICE "SAK: killed process %d (%s): %s\n", p->pid, p->comm, why);
	else
		printk(KERN_NOTICE "SAK: killed process %d (%s): fd#%d opened to the tty\n", p->pid, p->comm, fd);
}

}  // namespace

void tty_sak_work(work_struct *work)
{
	tty *t = container_of(work, &tty::sak_job);
	tty_ldisc_flush(t);
	tty_driver_flush_buffer(t);

	if (t->session) {
		task_struct *p;
		do_each_pid_task(t->session, PIDTYPE_SID, p) {
			sak_kill(p, "task_session(p)==tty->session", -1);
			tty_send_sig(SIGKILL, p, 1);
		}
	}
	task_struct *g;
	for_each_process(g) {
		task_struct *p;
		for_each_thread(g, p) {
			if (p->signal->tty == t) {
				sak_kill(p, "task_session(p)==tty->session", -1);
				tty_send_sig(SIGKILL, p, 1);
				continue;
			}
			if (!p->files)
				continue;
			sak_match m{t};
			int fd = iterate_fd(p->files, 0, sak_fd_refers, &m);
			if (fd) {
				sak_kill(p, nullptr, fd - 1);
				force_sig(SIGKILL, p);
			}
		}
	}
}

// ---- Window size and breaks ----------------------------------------------------------------

int tty_do_resize(tty *tty, tty_winsize *ws)
{
	mutex_lock(&tty->winsize_mutex);
	if (memcmp(ws, &tty->window_size, sizeof(*ws)) != 0) {
		pid *pgrp = tty_get_pgrp(tty);
		if (pgrp)
			tty_kill_pgrp(pgrp, SIGWINCH, 1);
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
		// The caller's own name: only it changes it.
		printk(KERN_WARNING "%s: '%s' is using deprecated serial flags (with no effect): %.8x\n",
		       "tty_warn_deprecated_flags", get_current()->comm, flags);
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
		tty_give_up_controlling();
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
		return tty_acquire_controlling(tty, file, static_cast<int>(arg));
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
	case 0x7416: {  // get session
		if (!is_pty_master(tty) && !tty_is_current_controlling(real))
			return -ENOTTY;
		if (!real->session)
			return -ENOTTY;
		int nr = pid_vnr(real->session);
		return put_user(nr, user_ptr<int>(arg)) ? -EFAULT : 0;
	}
	case 0x40047477: {  // get foreground group
		if (!is_pty_master(tty) && !tty_is_current_controlling(real))
			return -ENOTTY;
		pid *pgrp = tty_get_pgrp(real);
		int nr = pgrp ? pid_vnr(pgrp) : 0;
		put_pid(pgrp);
		return put_user(nr, user_ptr<int>(arg)) ? -EFAULT : 0;
	}
	case 0x80047476:  // set foreground group
		return tty_set_foreground(tty, real, arg);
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
