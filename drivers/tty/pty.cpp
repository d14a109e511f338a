// Unix98 pseudo-terminals: /dev/ptmx makes a master and slave pair back
// to back; what one side writes goes into the other side's flip buffers.
// The slave's node lives in devpts and opens only once the master's owner
// has unlocked it.
//
// pty_devpts_mutex serialises every call into devpts made here; pair
// creation runs under tty_mutex and the new master's terminal lock.
#include "cdev.h"
#include "device.h"
#include "devpts_fs.h"
#include "err.h"
#include "file.h"
#include "init.h"
#include "irqflags.h"
#include "kdev.h"
#include "module.h"
#include "panic.h"
#include "slab.h"
#include "tty_internal.h"
#include "vfs.h"

namespace quarn {

tty_driver *pty_master_driver;
tty_driver *pty_slave_driver;

namespace {

DEFINE_MUTEX(pty_devpts_mutex);

constexpr int PTY_BUFFER_LIMIT = 8192;
constexpr u32 PTY_SLAVE_MAJOR = 136;
constexpr u32 PTMX_DEVICE = 5u << 20 | 2;

constexpr int SIGINT_NR = 2, SIGQUIT_NR = 3, SIGWINCH_NR = 20, SIGTSTP_NR = 24;

bool pty_is_master(const tty *t) { return t->driver->subtype == PTY_TYPE_MASTER; }

// ---- Lookup, install, open ------------------------------------------------------------------

tty *ptm_lookup_refuse(tty_driver *, inode_cache *, int) { return ERR_PTR<tty>(-EIO); }

tty *pts_lookup(tty_driver *, inode_cache *inode, int)
{
	mutex_lock(&pty_devpts_mutex);
	auto *t = static_cast<tty *>(devpts_get_pty_private(inode));
	mutex_unlock(&pty_devpts_mutex);
	return t ? t : ERR_PTR<tty>(-EIO);
}

int pty_install_pair(tty_driver *driver, tty *t)
{
	if (driver != pty_master_driver)
		return -EIO;
	int idx = t->index;
	auto *ports0 = static_cast<tty_port *>(kmalloc(sizeof(tty_port), GFP_KERNEL));
	auto *ports1 = static_cast<tty_port *>(kmalloc(sizeof(tty_port), GFP_KERNEL));
	tty *o_tty = nullptr;
	bool pinned = false;
	if (!ports0 || !ports1)
		goto fail;
	pinned = module_get_if_module(driver->other->owner_module);
	if (!pinned)
		goto fail;
	o_tty = tty_alloc(driver->other, idx);
	if (!o_tty)
		goto fail;
	tty_lock_subclass_hook(o_tty);

	t->termios = driver->initial_termios;
	o_tty->termios = driver->other->initial_termios;
	memset(&t->termios_locked, 0, sizeof(t->termios_locked));
	memset(&o_tty->termios_locked, 0, sizeof(o_tty->termios_locked));

	tty_driver_kref_get(driver->other);
	t->peer = o_tty;
	o_tty->peer = t;

	tty_port_init(ports0);
	tty_port_init(ports1);
	tty_buffer_set_limit(ports0, PTY_BUFFER_LIMIT);
	tty_buffer_set_limit(ports1, PTY_BUFFER_LIMIT);
	o_tty->port = ports0;
	ports0->input_terminal = o_tty;
	tty_flip_lock_class_hook(ports0);
	t->port = ports1;

	tty_driver_kref_get(driver);
	t->count++;
	o_tty->count++;
	return 0;
fail:
	if (pinned)
		module_put_if_module(driver->other->owner_module);
	kfree(ports0);
	kfree(ports1);
	return -ENOMEM;
}

void pty_remove_noop(tty_driver *, tty *) {}

int pty_open_check(tty *t, filp *)
{
	if (!t || !t->peer)
		return -ENODEV;
	tty *peer = t->peer;
	if (tty_flag(t, TTYF_OTHER_CLOSED) || tty_flag(peer, TTYF_PTY_LOCK) ||
	    (!pty_is_master(t) && peer->count != 1)) {
		tty_flag_set(t, TTYF_IO_ERROR);
		return -EIO;
	}
	tty_flag_clear(t, TTYF_IO_ERROR);
	tty_flag_clear(peer, TTYF_OTHER_CLOSED);
	tty_flag_clear(peer, TTYF_OTHER_DONE);
	tty_flag_set(t, TTYF_THROTTLED);
	return 0;
}

// ---- Close and release --------------------------------------------------------------------

void pty_close_side(tty *t, filp *)
{
	if (!pty_is_master(t) && (tty_flag(t, TTYF_IO_ERROR) || t->count > 2))
		return;
	tty_flag_set(t, TTYF_IO_ERROR);
	wake_up_interruptible(&t->read_wait);
	wake_up_interruptible(&t->write_wait);
	unsigned long flags;
	local_irq_save(flags);
	t->packet_mode = 0;
	local_irq_restore(flags);

	tty *peer = t->peer;
	if (!peer)
		return;
	tty_flag_set(peer, TTYF_OTHER_CLOSED);
	tty_flip_buffer_push(peer->port);
	wake_up_interruptible(&peer->write_wait);
	if (pty_is_master(t)) {
		tty_flag_set(t, TTYF_OTHER_CLOSED);
		if (peer->driver_private) {
			mutex_lock(&pty_devpts_mutex);
			devpts_remove_pty_node(static_cast<inode_cache *>(peer->driver_private));
			mutex_unlock(&pty_devpts_mutex);
		}
		tty_vhangup(peer);
	}
}

void pty_shutdown_release_index(tty *t)
{
	mutex_lock(&pty_devpts_mutex);
	devpts_release_index(static_cast<inode_cache *>(t->driver_private), t->index);
	mutex_unlock(&pty_devpts_mutex);
}

void pty_cleanup_port(tty *t)
{
	tty_port_put(t->port);
	t->port = nullptr;
}

// ---- Data path ----------------------------------------------------------------------------

int pty_write_to_peer(tty *t, const u8 *buf, int count)
{
	if (t->output_stopped)
		return 0;
	if (count <= 0)
		return count;
	tty_port *to = t->peer->port;
	int n = tty_insert_flip_string_fixed_flag(to, buf, TTYFLAG_NORMAL, static_cast<size_t>(count));
	if (n)
		tty_flip_buffer_push(to);
	return n;
}

int pty_peer_room(tty *t)
{
	if (t->output_stopped)
		return 0;
	return tty_buffer_space_avail(t->peer->port);
}

int pty_no_chars_queued(tty *) { return 0; }

void pty_unthrottle_peer(tty *t)
{
	tty_wakeup(t->peer);
	tty_flag_set(t, TTYF_THROTTLED);
}

void pty_flush_peer(tty *t)
{
	tty *peer = t->peer;
	if (!peer)
		return;
	tty_ldisc *ld = tty_ldisc_ref(peer);
	tty_flip_discard(peer, ld);
	if (ld)
		tty_ldisc_deref(ld);
	if (peer->packet_mode) {
		unsigned long flags;
		local_irq_save(flags);
		t->packet_status |= TIOCPKT_FLUSHWRITE;
		local_irq_restore(flags);
		wake_up_interruptible(&peer->read_wait);
	}
}

// ---- Packet status of the slave -----------------------------------------------------------

void pty_slave_flow_status(tty *t, u8 clear, u8 set)
{
	if (!t->peer || !t->peer->packet_mode)
		return;
	unsigned long flags;
	local_irq_save(flags);
	t->packet_status &= static_cast<u8>(~clear);
	t->packet_status |= set;
	local_irq_restore(flags);
	tty_wake_poll(&t->peer->read_wait, POLLIN);
}

void pty_slave_stop(tty *t) { pty_slave_flow_status(t, TIOCPKT_START, TIOCPKT_STOP); }
void pty_slave_start(tty *t) { pty_slave_flow_status(t, TIOCPKT_STOP, TIOCPKT_START); }

bool pty_dc_flow(const tty_termios *s)
{
	return (s->c_iflag & IXON) && s->c_cc[VSTART] == 0x11 && s->c_cc[VSTOP] == 0x13;
}

void pty_slave_set_termios(tty *t, tty_termios *old)
{
	if (t->peer && t->peer->packet_mode) {
		bool extproc = (old && (old->c_lflag & EXTPROC)) || (t->termios.c_lflag & EXTPROC);
		bool old_flow = old && pty_dc_flow(old);
		bool new_flow = pty_dc_flow(&t->termios);
		if (old_flow != new_flow || extproc) {
			unsigned long flags;
			local_irq_save(flags);
			if (old_flow != new_flow) {
				t->packet_status &= static_cast<u8>(~(TIOCPKT_DOSTOP | TIOCPKT_NOSTOP));
				t->packet_status |= new_flow ? TIOCPKT_DOSTOP : TIOCPKT_NOSTOP;
			}
			if (extproc)
				t->packet_status |= TIOCPKT_IOCTL;
			local_irq_restore(flags);
			wake_up_interruptible(&t->peer->read_wait);
		}
	}
	t->termios.c_cflag &= ~(CSIZE | PARENB);
	t->termios.c_cflag |= CS8 | CREAD;
}

// ---- Master ioctls and window size -----------------------------------------------------------

int pty_master_ioctl(tty *t, unsigned int cmd, unsigned long arg)
{
	switch (cmd) {
	case 0x80045431: {  // lock or unlock the slave
		int value;
		if (get_user(value, user_ptr<const int>(arg)))
			return -EFAULT;
		if (value)
			tty_flag_set(t, TTYF_PTY_LOCK);
		else
			tty_flag_clear(t, TTYF_PTY_LOCK);
		return 0;
	}
	case 0x40045439: {  // the lock bit
		int value = tty_flag(t, TTYF_PTY_LOCK) ? 1 : 0;
		return put_user(value, user_ptr<int>(arg)) ? -EFAULT : 0;
	}
	case 0x5470: {  // packet mode
		int value;
		if (get_user(value, user_ptr<const int>(arg)))
			return -EFAULT;
		unsigned long flags;
		local_irq_save(flags);
		if (value) {
			if (!t->packet_mode)
				t->peer->packet_status = 0;
			t->packet_mode = 1;
		} else {
			t->packet_mode = 0;
		}
		local_irq_restore(flags);
		return 0;
	}
	case 0x40045438: {  // the packet-mode bit
		int value = t->packet_mode ? 1 : 0;
		return put_user(value, user_ptr<int>(arg)) ? -EFAULT : 0;
	}
	case 0x40045430: {  // the pty number
		unsigned int value = static_cast<unsigned int>(t->index);
		return put_user(value, user_ptr<unsigned int>(arg)) ? -EFAULT : 0;
	}
	case 0x80045436: {  // send a signal to the slave's foreground group
		int sig = static_cast<int>(arg);
		if (sig != SIGINT_NR && sig != SIGQUIT_NR && sig != SIGTSTP_NR)
			return -EINVAL;
		pid *pgrp = tty_get_pgrp(t->peer);
		if (pgrp) {
			tty_kill_pgrp(pgrp, sig, 1);
			tty_put_pid(pgrp);
		}
		return 0;
	}
	}
	return -ENOIOCTLCMD;
}

int pty_master_resize(tty *t, tty_winsize *ws)
{
	mutex_lock(&t->winsize_mutex);
	if (!memcmp(ws, &t->window_size, sizeof(*ws))) {
		mutex_unlock(&t->winsize_mutex);
		return 0;
	}
	pid *pgrp = tty_get_pgrp(t);
	pid *rpgrp = t->peer ? tty_get_pgrp(t->peer) : nullptr;
	if (pgrp)
		tty_kill_pgrp(pgrp, SIGWINCH_NR, 1);
	if (rpgrp && rpgrp != pgrp)
		tty_kill_pgrp(rpgrp, SIGWINCH_NR, 1);
	tty_put_pid(pgrp);
	tty_put_pid(rpgrp);
	t->window_size = *ws;
	if (t->peer)
		t->peer->window_size = *ws;
	mutex_unlock(&t->winsize_mutex);
	return 0;
}

const tty_driver_ops_table ptm_ops = {
	.lookup = ptm_lookup_refuse,
	.install = pty_install_pair,
	.remove = pty_remove_noop,
	.open = pty_open_check,
	.close = pty_close_side,
	.shutdown = pty_shutdown_release_index,
	.cleanup = pty_cleanup_port,
	.write = pty_write_to_peer,
	.write_room = pty_peer_room,
	.chars_in_buffer = pty_no_chars_queued,
	.ioctl = pty_master_ioctl,
	.unthrottle = pty_unthrottle_peer,
	.flush_buffer = pty_flush_peer,
	.resize = pty_master_resize,
};

const tty_driver_ops_table pts_ops = {
	.lookup = pts_lookup,
	.install = pty_install_pair,
	.remove = pty_remove_noop,
	.open = pty_open_check,
	.close = pty_close_side,
	.shutdown = pty_shutdown_release_index,
	.cleanup = pty_cleanup_port,
	.write = pty_write_to_peer,
	.write_room = pty_peer_room,
	.chars_in_buffer = pty_no_chars_queued,
	.set_termios = pty_slave_set_termios,
	.unthrottle = pty_unthrottle_peer,
	.stop = pty_slave_stop,
	.start = pty_slave_start,
	.flush_buffer = pty_flush_peer,
};

file_ops ptmx_fops;
cdev ptmx_cdev;

constexpr unsigned long PTY_DRIVER_FLAGS =
	TTYDRV_RESET_TERMIOS | TTYDRV_REAL_RAW | TTYDRV_DYNAMIC_DEV | TTYDRV_DEVPTS_MEM | TTYDRV_DYNAMIC_ALLOC;

void pty_fill_driver(tty_driver *d, const char *driver_name, const char *device_name, int major, u16 subtype)
{
	d->driver_name = driver_name;
	d->device_name = device_name;
	d->major = major;
	d->first_minor = 0;
	d->type = TTY_DRIVER_TYPE_PTY;
	d->subtype = subtype;
	d->initial_termios = tty_std_termios;
	d->initial_termios.c_cflag = B38400 | CS8 | CREAD;
	d->initial_termios.c_ispeed = 38400;
	d->initial_termios.c_ospeed = 38400;
}

int pty_drivers_init()
{
	tty_driver *ptm = __tty_alloc_driver(0x100000, nullptr, PTY_DRIVER_FLAGS);
	if (IS_ERR(ptm))
		panic("Couldn't allocate Unix98 ptm driver");
	tty_driver *pts = __tty_alloc_driver(0x100000, nullptr, PTY_DRIVER_FLAGS);
	if (IS_ERR(pts))
		panic("Couldn't allocate Unix98 pts driver");

	pty_fill_driver(ptm, "pty_master", "ptm", 128, PTY_TYPE_MASTER);
	ptm->initial_termios.c_iflag = 0;
	ptm->initial_termios.c_oflag = 0;
	ptm->initial_termios.c_lflag = 0;
	ptm->other = pts;
	tty_set_operations(ptm, &ptm_ops);

	pty_fill_driver(pts, "pty_slave", "pts", static_cast<int>(PTY_SLAVE_MAJOR), PTY_TYPE_SLAVE);
	pts->other = ptm;
	tty_set_operations(pts, &pts_ops);

	pty_master_driver = ptm;
	pty_slave_driver = pts;
	if (tty_register_driver(ptm))
		panic("Couldn't register Unix98 ptm driver");
	if (tty_register_driver(pts))
		panic("Couldn't register Unix98 pts driver");

	tty_default_file_ops(&ptmx_fops);
	ptmx_fops.open = ptmx_file_open;
	cdev_init(&ptmx_cdev, &ptmx_fops);
	if (cdev_add(&ptmx_cdev, PTMX_DEVICE, 1) || register_chrdev_region(PTMX_DEVICE, 1, "/dev/ptmx") < 0)
		panic("Couldn't register /dev/ptmx driver");
	if (tty_class)
		device_create_with_groups(tty_class, nullptr, PTMX_DEVICE, nullptr, nullptr, "ptmx");
	return 0;
}
device_initcall(pty_drivers_init);

}  // namespace

int ptmx_file_open(inode_cache *inode, filp *file)
{
	nonseekable_open(inode, file);
	file->mode |= FMODE_NONOTIFY;
	int ret = tty_file_link_alloc(file);
	if (ret)
		return ret;

	mutex_lock(&pty_devpts_mutex);
	int index = devpts_alloc_index(inode);
	mutex_unlock(&pty_devpts_mutex);
	if (index < 0) {
		tty_file_link_free(file);
		return index;
	}

	mutex_lock(&tty_mutex);
	tty *t = tty_init_dev(pty_master_driver, index);
	mutex_unlock(&tty_mutex);
	if (IS_ERR(t)) {
		mutex_lock(&pty_devpts_mutex);
		devpts_release_index(inode, index);
		mutex_unlock(&pty_devpts_mutex);
		tty_file_link_free(file);
		return static_cast<int>(PTR_ERR(t));
	}

	tty_flag_set(t, TTYF_PTY_LOCK);
	t->driver_private = inode;
	tty_file_link_add(t, file);

	mutex_lock(&pty_devpts_mutex);
	inode_cache *node = devpts_create_pty_node(inode, PTY_SLAVE_MAJOR << 20 | static_cast<u32>(index), index,
						   t->peer);
	mutex_unlock(&pty_devpts_mutex);
	if (IS_ERR(node)) {
		ret = static_cast<int>(PTR_ERR(node));
	} else {
		t->peer->driver_private = node;
		ret = t->ops->open(t, file);
	}
	tty_unlock(t);
	if (ret)
		tty_release(inode, file);
	return ret;
}

}  // namespace quarn
