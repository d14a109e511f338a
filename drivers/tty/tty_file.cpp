// Terminal files: open (with /dev/tty and /dev/console), read, write with
// its chunking, poll, SIGIO, release and the ioctl entry, the reduced
// operations a file moves to when its terminal hangs up, and the
// redirection of /dev/console output. Every operation finds the terminal
// through the file's tty_file_link, checks the record, and hands the work
// to the line discipline or the driver.
//
// Open, release and fasync run under the terminal lock; read, write and
// poll hold a discipline reference (write also atomic_write_lock).
#include "console.h"
#include "err.h"
#include "file.h"
#include "printk.h"
#include "sched.h"
#include "slab.h"
#include "task.h"
#include "timekeeping.h"
#include "tty_internal.h"
#include "vfs.h"

namespace quarn {

namespace {

// Ties each open file to its terminal through a tty_file_link, held in private_data and on the
// terminal's open_files list. tty_open allocates the link, gets the terminal back locked, adds the
// link and then calls the driver's open. Read, write and poll borrow the line discipline for one
// call and give it back. A hangup swaps a file's operations table, so later calls reach the
// tty_hung_up functions, while tty_release stays in every table and undoes the open. tty->count
// and the length of open_files have to move together, since both open and release compare them.
constexpr unsigned int O_NONBLOCK_FLAG = 0x80;
constexpr unsigned int O_NOCTTY_FLAG = 0x800;
constexpr u32 DEV_TTY = 5u << 20 | 0;
constexpr u32 DEV_CONSOLE = 5u << 20 | 1;
constexpr int WRITE_CHUNK = 2048;
constexpr int WRITE_CHUNK_NO_SPLIT = 65536;
constexpr long RELEASE_WAIT_LIMIT = 30000;

// Zero reads as end of file, so a reader stops normally, while a writer gets an error.
ssize_t tty_hung_up_read(filp *, user_ptr<char>, size_t, loff_t *) { return 0; }
ssize_t tty_hung_up_write(filp *, user_ptr<const char>, size_t, loff_t *) { return -EIO; }
// All conditions are reported at once and the caller joins no wait queue, so a poller returns
// immediately and meets the end of file or the error in its next call.
unsigned int tty_hung_up_poll(filp *, poll_wait_table *)
{
	return POLLIN | POLLOUT | POLLERR | POLLHUP | POLLRDNORM;
}
long tty_hung_up_ioctl(filp *, unsigned int cmd, unsigned long)
{
	return cmd == 0x80047476 ? -ENOTTY : -EIO;
}

loff_t tty_no_llseek(filp *file, loff_t offset, int whence) { return no_llseek(file, offset, whence); }

}  // namespace

const file_ops tty_fops = {
	.llseek = tty_no_llseek,
	.read = tty_read,
	.write = tty_write,
	.poll = tty_poll,
	.ioctl = tty_ioctl,
	.open = tty_open,
	.release = tty_release,
	.fasync = tty_fasync,
};

// Differs from tty_fops only in write. tty_file_is_console and tty_file_hangup_all recognise a
// console file by that pointer, so the two tables must keep different write functions.
const file_ops tty_console_fops = {
	.llseek = tty_no_llseek,
	.read = tty_read,
	.write = tty_console_write,
	.poll = tty_poll,
	.ioctl = tty_ioctl,
	.open = tty_open,
	.release = tty_release,
	.fasync = tty_fasync,
};

// Release is still tty_release because a hung-up file keeps its link and its share of tty->count
// until it is closed.
const file_ops tty_hung_up_fops = {
	.llseek = tty_no_llseek,
	.read = tty_hung_up_read,
	.write = tty_hung_up_write,
	.poll = tty_hung_up_poll,
	.ioctl = tty_hung_up_ioctl,
	.ioctl_compat = tty_hung_up_ioctl,
	.release = tty_release,
};

// Hands out a copy, so a caller can replace single entries without changing the shared table.
void tty_default_file_ops(file_ops *ops) { *ops = tty_fops; }

// ---- The file view -------------------------------------------------------------------------

bool tty_file_nonblocking(const filp *file) { return file && (file->flags & O_NONBLOCK_FLAG); }
bool tty_file_is_console(const filp *file) { return file && file->ops && file->ops->write == tty_console_write; }
// A null file counts as readable, whereas the neighbouring tests answer false for null.
bool tty_file_readable(const filp *file) { return !file || (file->mode & FMODE_READ); }
bool tty_hung_up_p(filp *file) { return file && file->ops == &tty_hung_up_fops; }

void tty_poll_register(filp *file, waitqueue_head *head, poll_wait_table *table)
{
	poll_wait(file, head, table);
}

void tty_file_set_nonblocking(filp *file, bool on)
{
	if (!file)
		return;
	if (on)
		file->flags |= O_NONBLOCK_FLAG;
	else
		file->flags &= ~O_NONBLOCK_FLAG;
}

// Follows private_data unchecked, so the file must carry a link: valid from tty_file_link_alloc
// until tty_file_link_del or tty_file_link_free.
tty *file_tty(filp *file) { return static_cast<tty_file_link *>(file->private_data)->tty; }

void tty_file_link_add(tty *tty, filp *file)
{
	auto *link = static_cast<tty_file_link *>(file->private_data);
	link->tty = tty;
	list_add(&link->list, &tty->open_files);
}

// Unlinks before freeing, as the list node lives inside the link. Clearing private_data makes
// tty_file_refers_to answer false from then on.
void tty_file_link_del(filp *file)
{
	auto *link = static_cast<tty_file_link *>(file->private_data);
	list_del(&link->list);
	file->private_data = nullptr;
	kfree(link);
}

int tty_file_link_alloc(filp *file)
{
	auto *link = static_cast<tty_file_link *>(kzalloc(sizeof(tty_file_link), GFP_KERNEL));
	if (!link)
		return -ENOMEM;
	link->file = file;
	INIT_LIST_HEAD(&link->list);
	file->private_data = link;
	return 0;
}

// Only for a link that was never added to a terminal, as when tty_open finds no terminal. Freeing
// an added link this way would leave its node on open_files.
void tty_file_link_free(filp *file)
{
	kfree(file->private_data);
	file->private_data = nullptr;
}

namespace {

u32 inode_devnum(const inode_cache *inode) { return inode ? inode->rdev : 0; }

// Times change at most once per 8-second window.
void tty_touch_time(inode_timespec *t)
{
	unsigned long now = get_seconds();
	// The xor has bits above the low three only when the two times fall in different 8-second
	// blocks. With 1000 stored, 1007 is in the same block and changes nothing, while 1008 is
	// stored.
	if ((static_cast<unsigned long>(t->tv_sec) ^ now) & ~7ul)
		t->tv_sec = static_cast<s32>(now);
}

}  // namespace

void tty_file_put(filp *file) { fput(file); }

// The read function is shared by plain and console files but not by hung-up ones, so a file stops
// matching after a hangup. The private_data test has to come before file_tty, which dereferences
// it.
bool tty_file_refers_to(filp *file, tty *tty)
{
	return file->ops && file->ops->read == tty_read && file->private_data && file_tty(file) == tty;
}

// Console files keep their operations and are not counted; with several on the list, the last one
// met is returned. Files already moved by an earlier hangup match neither write function and are
// skipped, so they are not counted twice.
filp *tty_file_hangup_all(tty *tty, int *counted)
{
	filp *console = nullptr;
	*counted = 0;
	tty_file_link *link;
	list_for_each_entry(link, &tty->open_files, list) {
		filp *file = link->file;
		if (file->ops->write == tty_console_write) {
			console = file;
			continue;
		}
		if (file->ops->write != tty_write)
			continue;
		(*counted)++;
		// Takes the file off the SIGIO list now, because the hung-up table has no fasync entry
		// through which the process could do it later.
		fasync_helper(-1, file, 0, &tty->async_list);
		file->ops = &tty_hung_up_fops;
	}
	return console;
}

// Given a /dev/console file, it ends the redirection; given another file, it starts one, with
// -EBUSY if one is already set. The reference taken by get_file lasts until the redirection is
// ended.
int tty_file_set_console_redirect(filp *file)
{
	if (tty_file_is_console(file)) {
		// The global is cleared before the reference is dropped, so it does not point at a file
		// that fput may have released.
		filp *old = tty_console_redirect;
		tty_console_redirect = nullptr;
		if (old)
			fput(old);
		return 0;
	}
	if (tty_console_redirect)
		return -EBUSY;
	tty_console_redirect = get_file(file);
	return 0;
}

// ---- Checks ------------------------------------------------------------------------------

int tty_check_record(tty *tty, inode_cache *inode, const char *routine)
{
	// The major number sits above bit 20 and the minor below it: 0x500001 prints as 5:1. A null
	// inode prints as 0:0.
	u32 dev = inode_devnum(inode);
	if (!tty) {
		printk(KERN_WARNING "null TTY for (%d:%d) in %s\n", dev >> 20, dev & 0xfffff, routine);
		return 1;
	}
	if (tty->magic != TTY_MAGIC) {
		printk(KERN_WARNING "bad magic number for tty struct (%d:%d) in %s\n", dev >> 20, dev & 0xfffff,
		       routine);
		return 1;
	}
	return 0;
}

// Only reports: a mismatch is logged and the real number of files returned, but tty->count is left
// unchanged. The caller must hold the terminal lock so the list stays still.
int tty_check_open_count(tty *tty, const char *routine)
{
	int files = 0;
	list_link *pos;
	list_for_each(pos, &tty->open_files)
		files++;
	// An open master holds its slave open without a link on the slave's list, so a slave with two
	// files and an open master should have a count of 3.
	if (tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_SLAVE && tty->peer &&
	    tty->peer->count)
		files++;
	if (tty->count != files) {
		printk(KERN_WARNING "Warning: dev (%s) tty->count(%d) != #fd's(%d) in %s\n", tty->name,
		       tty->count, files, routine);
		return files;
	}
	return 0;
}

// ---- Open -------------------------------------------------------------------------------------

namespace {

int tty_open_existing(tty *tty)
{
	// A count of zero means the last close has already happened and the record is only waiting to
	// be torn down.
	if (tty->count == 0)
		return -EIO;
	// A pty master can be opened only once, by the open that creates it.
	if (tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_MASTER)
		return -EIO;
	if (tty_flag(tty, TTYF_EXCLUSIVE) && !tty_capable(CAP_SYS_ADMIN_NR))
		return -EBUSY;
	tty->count++;
	return 0;
}

// Finds or makes the terminal of the file's number; returned locked.
tty *tty_open_by_number(inode_cache *inode, filp *file, bool *noctty)
{
	u32 device = inode_devnum(inode);
	tty_driver *driver;
	int index = 0;

	if (device == DEV_TTY) {
		// The reference from get_current_tty can go once tty_lock has taken its own, which lasts
		// until tty_unlock.
		tty *t = get_current_tty();
		if (!t)
			return ERR_PTR<tty>(-ENXIO);
		file->flags |= O_NONBLOCK_FLAG;
		tty_lock(t);
		tty_kref_put(t);
		int ret = tty_open_existing(t);
		if (ret) {
			tty_unlock(t);
			return ERR_PTR<tty>(ret);
		}
		return t;
	}

	// Held from the driver search until the record is either referenced or created. Two first
	// opens of one line would otherwise both find an empty slot and build two records.
	mutex_lock(&tty_mutex);
	if (device == DEV_CONSOLE) {
		driver = console_find_tty_driver(&index);
		if (!driver) {
			mutex_unlock(&tty_mutex);
			return ERR_PTR<tty>(-ENODEV);
		}
		tty_driver_kref_get(driver);
		file->flags |= O_NONBLOCK_FLAG;
		*noctty = true;
	} else {
		driver = tty_find_driver_by_number(device, &index);
		if (!driver) {
			mutex_unlock(&tty_mutex);
			return ERR_PTR<tty>(-ENODEV);
		}
	}

	tty *t;
	if (driver->ops->lookup) {
		t = driver->ops->lookup(driver, inode, index);
	} else {
		t = driver->table ? driver->table[index] : nullptr;
	}
	if (IS_ERR(t)) {
		mutex_unlock(&tty_mutex);
	} else if (t) {
		// The reference keeps the record alive in the gap between dropping tty_mutex and getting
		// the terminal lock. The last close may run in that gap, which tty_open_existing then sees
		// as a zero count.
		tty_kref_get(t);
		mutex_unlock(&tty_mutex);
		tty_lock(t);
		tty_kref_put(t);
		int ret = tty_open_existing(t);
		if (ret) {
			tty_unlock(t);
			t = ERR_PTR<tty>(ret);
		}
	} else {
		t = tty_init_dev(driver, index);
		mutex_unlock(&tty_mutex);
	}
	// Drops the reference from the search; an installed terminal holds one of its own.
	tty_driver_kref_put(driver);
	return t;
}

}  // namespace

int tty_open(inode_cache *inode, filp *file)
{
	// Looking up /dev/tty or /dev/console sets the non-blocking flag for the duration of the open.
	// The saved value is restored on success and failure and also supplies the
	// no-controlling-terminal choice for each retry.
	unsigned int saved_flags = file->flags;
	nonseekable_open(inode, file);
// Each attempt needs a new link, because both failure paths leading back here have freed the
// previous one.
retry:
	int ret = tty_file_link_alloc(file);
	if (ret)
		return ret;
	bool noctty = saved_flags & O_NOCTTY_FLAG;

	tty *t = tty_open_by_number(inode, file, &noctty);
	if (IS_ERR(t)) {
		tty_file_link_free(file);
		ret = static_cast<int>(PTR_ERR(t));
		if (ret != -EAGAIN || tty_current_signal_pending()) {
			file->flags = saved_flags;
			return ret;
		}
		schedule();
		goto retry;
	}

	tty_file_link_add(t, file);
	tty_check_open_count(t, "tty_open");
	if (t->driver->type == TTY_DRIVER_TYPE_PTY && t->driver->subtype == PTY_TYPE_MASTER)
		noctty = true;

	ret = t->ops->open ? t->ops->open(t, file) : -ENODEV;
	file->flags = saved_flags;
	if (ret) {
		tty_unlock(t);
		// The link is on the list and the count already raised, so a failed driver open is undone
		// by a full release. The lock is dropped first because tty_release takes it itself.
		tty_release(inode, file);
		if (ret != -ERESTARTSYS || tty_current_signal_pending())
			return ret;
		schedule();
		// A hangup during the attempt may have moved this file to the hung-up table, which would
		// leave the reopened file dead.
		if (file->ops == &tty_hung_up_fops)
			file->ops = &tty_fops;
		goto retry;
	}
	tty_flag_clear(t, TTYF_HUNG_UP);

	// Becoming the controlling terminal needs a file open for reading; /dev/console, pty masters
	// and opens with the no-tty flag are excluded through noctty.
	if (!noctty && (file->mode & FMODE_READ))
		tty_open_acquire_controlling(t);
	tty_unlock(t);
	return 0;
}

// ---- Read, write, poll, fasync ------------------------------------------------------------------

ssize_t tty_read(filp *file, user_ptr<char> buf, size_t count, loff_t *)
{
	inode_cache *inode = file->inode;
	tty *t = file_tty(file);
	if (tty_check_record(t, inode, "tty_read") || tty_flag(t, TTYF_IO_ERROR))
		return -EIO;
	// The reference keeps the discipline from being replaced during the read, and a null result
	// means the terminal has none left to serve it.
	tty_ldisc *ld = tty_ldisc_ref_wait(t);
	if (!ld)
		return -EIO;
	ssize_t ret = ld->ops->read ? ld->ops->read(t, file, buf.cast<u8>(), count) : -EIO;
	tty_ldisc_deref(ld);
	if (ret > 0 && inode)
		tty_touch_time(&inode->atime);
	return ret;
}

namespace {

// Tries the lock without sleeping first, so a non-blocking writer gets -EAGAIN instead of queueing
// behind a long write by another process.
int tty_write_lock_acquire(tty *tty, bool nonblocking)
{
	if (!mutex_trylock(&tty->atomic_write_lock)) {
		if (nonblocking)
			return -EAGAIN;
		if (mutex_lock_interruptible(&tty->atomic_write_lock))
			return -ERESTARTSYS;
	}
	return 0;
}

void tty_write_lock_release(tty *tty)
{
	mutex_unlock(&tty->atomic_write_lock);
	// Other writers may be polling while this one held the lock, so they are woken to try again.
	tty_wake_poll(&tty->write_wait, POLLOUT);
}

// Copies user data through one buffer per terminal, which atomic_write_lock protects along with
// the order of the output: the pieces of two writes never mix. A 5000-byte write goes as 2048,
// 2048 and 904 bytes if the discipline accepts each piece whole.
ssize_t tty_write_chunks(tty *tty, filp *file, tty_ldisc *ld, user_ptr<const char> buf, size_t count)
{
	ssize_t ret = tty_write_lock_acquire(tty, tty_file_nonblocking(file));
	if (ret < 0)
		return ret;

	unsigned int chunk = tty_flag(tty, TTYF_NO_WRITE_SPLIT) ? WRITE_CHUNK_NO_SPLIT : WRITE_CHUNK;
	if (count < chunk)
		chunk = static_cast<unsigned int>(count);
	// The buffer only grows and stays with the terminal until the record is freed. The smallest
	// allocation is 1024 bytes, so a run of short writes does not reallocate each time.
	if (tty->write_chunk_size < static_cast<int>(chunk)) {
		unsigned int size = chunk < 1024 ? 1024 : chunk;
		u8 *b = static_cast<u8 *>(kmalloc(size, GFP_KERNEL));
		if (!b) {
			tty_write_lock_release(tty);
			return -ENOMEM;
		}
		kfree(tty->write_chunk_buffer);
		tty->write_chunk_buffer = b;
		tty->write_chunk_size = static_cast<int>(size);
	}

	ssize_t written = 0;
	for (;;) {
		size_t size = count < chunk ? count : chunk;
		ret = -EFAULT;
		if (copy_from_user(tty->write_chunk_buffer, buf, size))
			break;
		// The discipline may take less than offered; buf and count advance by what it took, and
		// the rest is copied again in the next round.
		ret = ld->ops->write(tty, file, tty->write_chunk_buffer, size);
		if (ret <= 0)
			break;
		written += ret;
		buf = buf + ret;
		count -= static_cast<size_t>(ret);
		if (!count)
			break;
		ret = -ERESTARTSYS;
		if (tty_current_signal_pending())
			break;
		cond_resched();
	}
	// Once some bytes went out, their number is returned and the error or signal that ended the
	// loop is dropped, so the caller does not send them twice.
	if (written) {
		if (file && file->inode)
			tty_touch_time(&file->inode->mtime);
		ret = written;
	}
	tty_write_lock_release(tty);
	return ret;
}

}  // namespace

ssize_t tty_write(filp *file, user_ptr<const char> buf, size_t count, loff_t *)
{
	tty *t = file_tty(file);
	if (tty_check_record(t, file->inode, "tty_write"))
		return -EIO;
	if (!t->ops->write || tty_flag(t, TTYF_IO_ERROR))
		return -EIO;
	if (!t->ops->write_room)
		printk(KERN_ERR "tty driver %s lacks a write_room method.\n", t->driver->device_name);
	tty_ldisc *ld = tty_ldisc_ref_wait(t);
	if (!ld)
		return -EIO;
	ssize_t ret = ld->ops->write ? tty_write_chunks(t, file, ld, buf, count) : -EIO;
	tty_ldisc_deref(ld);
	return ret;
}

ssize_t tty_console_write(filp *file, user_ptr<const char> buf, size_t count, loff_t *pos)
{
	filp *redirect = tty_console_redirect ? get_file(tty_console_redirect) : nullptr;
	if (redirect) {
		// Uses the target file's own position and returns its result; the console terminal sees
		// nothing of this write.
		ssize_t ret = vfs_write(redirect, buf, count, &redirect->pos);
		fput(redirect);
		return ret;
	}
	return tty_write(file, buf, count, pos);
}

unsigned int tty_poll(filp *file, poll_wait_table *table)
{
	tty *t = file_tty(file);
	if (tty_check_record(t, file->inode, "tty_poll"))
		return 0;
	tty_ldisc *ld = tty_ldisc_ref_wait(t);
	if (!ld)
		return 0;
	unsigned int mask = ld->ops->poll ? ld->ops->poll(t, file, table) : 0;
	tty_ldisc_deref(ld);
	return mask;
}

int tty_fasync(int fd, filp *file, int on)
{
	tty *t = file_tty(file);
	tty_lock(t);
	int ret = 0;
	if (tty_check_record(t, file->inode, "tty_fasync"))
		goto out;
	ret = fasync_helper(fd, file, on, &t->async_list);
	// Zero means the list did not change and a negative value is an error; in both cases the
	// discipline and the owner are left alone.
	if (ret <= 0)
		goto out;
	{
		tty_ldisc *ld = tty_ldisc_ref(t);
		if (ld) {
			if (ld->ops->fasync)
				ld->ops->fasync(t, on);
			tty_ldisc_deref(ld);
		}
	}
	if (on) {
		pid *owner = tty_get_pgrp(t);
		// Type 1 addresses a process group and type 0 a single process: SIGIO goes to the
		// terminal's foreground group if it has one, otherwise to the caller.
		int type = owner ? 1 : 0;
		__f_setown(file, owner ? owner : tty_current_pid(), type, 0);
		tty_put_pid(owner);
		ret = 0;
	}
out:
	tty_unlock(t);
	return ret;
}

long tty_ioctl(filp *file, unsigned int cmd, unsigned long arg)
{
	tty *t = file_tty(file);
	if (tty_check_record(t, file->inode, "tty_ioctl"))
		return -EINVAL;
	return tty_ioctl_dispatch(t, file, cmd, arg);
}

// ---- Release --------------------------------------------------------------------------------------

int tty_release(inode_cache *inode, filp *file)
{
	tty *t = file_tty(file);
	if (tty_check_record(t, inode, "tty_release"))
		return 0;
	tty_lock(t);
	tty_check_open_count(t, "tty_release");
	fasync_helper(-1, file, 0, &t->async_list);

	int idx = t->index;
	// A master also holds its slave open: it locks it, drops that hold
	// and detaches its session here. Whichever side closes last releases
	// the pair, so the last close of a slave looks at its master too.
	bool pty = t->driver->type == TTY_DRIVER_TYPE_PTY;
	struct tty *peer = pty && t->driver->subtype == PTY_TYPE_MASTER ? t->peer : nullptr;
	struct tty *pair = pty ? t->peer : nullptr;

	// Slot checks: a record that is not where its driver keeps it is left alone.
	const char *bad = nullptr;
	if (idx < 0 || idx >= static_cast<int>(t->driver->line_count)) {
		bad = "bad idx";
		printk(KERN_DEBUG "%s: bad idx when trying to free (%s)\n", "tty_release_checks", t->name);
	} else if (!(t->driver->flags & TTYDRV_DEVPTS_MEM)) {
		if (t->driver->table[idx] != t) {
			bad = "table";
			printk(KERN_DEBUG "%s: driver.table[%d] not tty for (%s)\n", "tty_release_checks", idx,
			       t->name);
		} else if (t->driver->other) {
			if (t->driver->other->table[idx] != t->peer) {
				bad = "other";
				printk(KERN_DEBUG "%s: other->table[%d] not o_tty for (%s)\n", "tty_release_checks", idx,
				       t->name);
			} else if (t->peer->peer != t) {
				bad = "pointers";
				printk(KERN_DEBUG "%s: bad pty pointers\n", "tty_release_checks");
			}
		}
	}
	if (bad) {
		tty_unlock(t);
		return 0;
	}

	if (t->ops->close)
		t->ops->close(t, file);

	tty_lock_peer(t, peer);
	long timeout = 0;
	bool warned = false;
	for (;;) {
		bool woke = false;
		// A count of 1 is the file being closed, so anybody still on the wait queues has to leave
		// before the record can go. The loop repeats until both queues of each closing side are
		// empty.
		if (t->count <= 1) {
			if (waitqueue_active(&t->read_wait)) {
				tty_wake_poll(&t->read_wait, POLLIN);
				woke = true;
			}
			if (waitqueue_active(&t->write_wait)) {
				tty_wake_poll(&t->write_wait, POLLOUT);
				woke = true;
			}
		}
		if (peer && peer->count <= 1) {
			if (waitqueue_active(&peer->read_wait)) {
				tty_wake_poll(&peer->read_wait, POLLIN);
				woke = true;
			}
			if (waitqueue_active(&peer->write_wait)) {
				tty_wake_poll(&peer->write_wait, POLLOUT);
				woke = true;
			}
		}
		if (!woke)
			break;
		if (!warned) {
			printk(KERN_WARNING "%s: %s: read/write wait queue active!\n", "tty_release", t->name);
			warned = true;
		}
		schedule_timeout_killable(timeout);
		// The pause grows as 0, 1, 3, 7 and so on up to 32767 ticks, which passes the limit, and
		// from then on has no time-out.
		if (timeout < RELEASE_WAIT_LIMIT)
			timeout = 2 * timeout + 1;
		else
			timeout = MAX_SCHEDULE_TIMEOUT;
	}

	if (peer && --peer->count < 0) {
		printk(KERN_WARNING "%s: bad pty slave count (%d) for %s\n", "tty_release", peer->count, peer->name);
		peer->count = 0;
	}
	if (--t->count < 0) {
		printk(KERN_WARNING "%s: bad tty->count (%d) for %s\n", "tty_release", t->count, t->name);
		t->count = 0;
	}
	tty_file_link_del(file);
	if (!t->count) {
		tty_session_detach_all(t, t->session);
		if (peer)
			tty_session_detach_all(peer, peer->session);
	}
	// A master changes its own count while holding the slave's lock, so a slave closing under that
	// lock sees a settled value and only one side finds both counts at zero.
	bool final = !t->count && (!pair || !pair->count);
	tty_unlock_peer(t, peer);
	tty_unlock(t);
	if (!final)
		return 0;

	tty_ldisc_release_pair(t, pair);
	// Must finish before tty_release_final: the last tty_kref_put initialises hangup_job again to
	// carry the freeing work, which would overwrite a hangup still queued.
	tty_flush_work(&t->sak_job);
	tty_flush_work(&t->hangup_job);
	if (pair) {
		tty_flush_work(&pair->sak_job);
		tty_flush_work(&pair->hangup_job);
	}
	mutex_lock(&tty_mutex);
	tty_release_final(t, idx);
	mutex_unlock(&tty_mutex);
	return 0;
}

}  // namespace quarn
