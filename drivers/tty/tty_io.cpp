// The terminal core: terminal drivers (allocation, registration, numbers,
// the device nodes of their lines), the terminal record of an open line
// (installed at first open, released after the last close, freed from the
// system workqueue at its last reference), and the boot set-up of the
// "tty" class and the early consoles.
//
// tty_mutex guards tty_driver_list, the drivers' table slots and every
// first open and final release.
#include "cdev.h"
#include "console.h"
#include "device.h"
#include "sysfs.h"
#include "err.h"
#include "init.h"
#include "module.h"
#include "panic.h"
#include "preempt.h"
#include "printk.h"
#include "ratelimit.h"
#include "slab.h"
#include "tty_internal.h"
#include "vsprintf.h"

namespace quarn {

// Builds, finds and tears down terminal drivers and the records of their lines. A driver is
// allocated, registered under its device numbers and then found by number; tty_init_dev makes a
// record for one of its lines and returns it locked. Both are reference counted: an installed
// record holds its driver, and the driver's devices go only with its last reference.
// tty_release_final takes a record out of use, and the last tty_kref_put leaves the freeing to a
// work item. Code that needs tty_class copes with it being null before the class is set up.
DEFINE_MUTEX(tty_mutex);
LIST_HEAD(tty_driver_list);
device_class *tty_class;

// ---- Deferred work ------------------------------------------------------------------

void tty_schedule_work(work_struct *work, bool unbound)
{
	queue_work_on(WORK_CPU_UNBOUND, unbound ? system_unbound_wq : system_wq, work);
}

void tty_cancel_work_sync(work_struct *work) { cancel_work_sync(work); }

void tty_flush_work(work_struct *work) { flush_work(work); }

void tty_wake_poll(waitqueue_head *head, unsigned int key, bool interruptible_only)
{
	__wake_up(head, interruptible_only ? TASK_INTERRUPTIBLE : TASK_NORMAL, 1,
		  reinterpret_cast<void *>(static_cast<uintptr_t>(key)));
}

// Queues itself before testing cond, so a wake-up between the test and the sleep is not lost. The
// condition is tested before signals and before the time-out, so it wins when several hold at
// once.
long tty_wait_interruptible_timeout(waitqueue_head *head, long timeout, bool (*cond)(void *), void *arg)
{
	DEFINE_WAIT(wait);
	long left = timeout;
	for (;;) {
		prepare_to_wait(head, &wait, TASK_INTERRUPTIBLE);
		if (cond(arg)) {
			// A condition that comes true just as time runs out must not look like a time-out, so
			// 0 becomes 1.
			if (!left)
				left = 1;
			break;
		}
		if (tty_current_signal_pending()) {
			left = -ERESTARTSYS;
			break;
		}
		if (!left)
			break;
		// The maximum value means no limit: it sleeps without a timer and left stays as it is.
		left = left == MAX_SCHEDULE_TIMEOUT ? (schedule(), left) : schedule_timeout(left);
	}
	finish_wait(head, &wait);
	return left;
}

// ---- Drivers -----------------------------------------------------------------------

namespace {

// An array of n pointers, zeroed; null on overflow or without memory.
template <typename T>
T **alloc_pointer_array(unsigned int n)
{
	// Rejects counts whose byte size would not fit in 32 bits; with 8-byte pointers the limit is
	// 536870911 entries.
	if (n > 0xffffffffu / sizeof(T *))
		return nullptr;
	return static_cast<T **>(kzalloc(n * sizeof(T *), GFP_KERNEL));
}

// Also serves a half-built driver, since the arrays not yet allocated are null and kfree ignores
// null.
void tty_driver_free(tty_driver *driver)
{
	kfree(driver->char_devices);
	kfree(driver->port_table);
	kfree(driver->saved_termios);
	kfree(driver->table);
	kfree(driver);
}

bool tty_driver_is_pty(const tty_driver *driver) { return driver->type == TTY_DRIVER_TYPE_PTY; }

// Pty nodes are named by a bank letter and a hex digit rather than a number. With a number_base of
// 0, slave 18 gives bank 1, letter q, and digit 2, so ttyq2; slave 175 gives ttyzf.
void tty_node_name(tty_driver *driver, int index, char *out)
{
	if (tty_driver_is_pty(driver)) {
		int i = index + driver->number_base;
		const char *prefix = driver->subtype == PTY_TYPE_SLAVE ? "tty" : driver->device_name;
		snprintf(out, 64, "%s%c%x", prefix, "pqrstuvwxyzabcde"[(i >> 4) & 15], i & 15);
	} else {
		tty_line_name(driver, index, out);
	}
}

// Runs at the last reference. The saved settings and devices are only removed if registration
// completed, because a failed tty_register_driver has already taken its devices down and leaves
// the installed flag clear.
void tty_driver_destroy(tty_driver *driver)
{
	if (driver->flags & TTYDRV_INSTALLED) {
		for (unsigned int i = 0; i < driver->line_count; i++) {
			if (driver->saved_termios) {
				kfree(driver->saved_termios[i]);
				driver->saved_termios[i] = nullptr;
			}
			if (!(driver->flags & TTYDRV_DYNAMIC_DEV))
				tty_unregister_device(driver, i);
		}
		if (driver->flags & TTYDRV_DYNAMIC_ALLOC)
			cdev_del(&driver->char_devices[0]);
	}
	tty_driver_free(driver);
}

}  // namespace

void tty_line_name(tty_driver *driver, int index, char *out)
{
	if (driver->flags & TTYDRV_UNNUMBERED_NODE)
		snprintf(out, 64, "%s", driver->device_name);
	else
		snprintf(out, 64, "%s%d", driver->device_name, index + driver->number_base);
}

// Returns a driver with one reference, or an error pointer, never null. Zero lines are refused,
// and so is an unnumbered driver with more than one line, as all its lines would share one name.
tty_driver *__tty_alloc_driver(unsigned int lines, module *owner, unsigned long flags)
{
	if (!lines || ((flags & TTYDRV_UNNUMBERED_NODE) && lines > 1))
		return ERR_PTR<tty_driver>(-EINVAL);
	auto *driver = static_cast<tty_driver *>(kzalloc(sizeof(tty_driver), GFP_KERNEL));
	if (!driver)
		return ERR_PTR<tty_driver>(-ENOMEM);
	driver->magic = TTY_DRIVER_MAGIC;
	atomic_set(&driver->ref_count, 1);
	driver->line_count = lines;
	driver->owner_module = owner;
	driver->flags = flags;
	INIT_LIST_HEAD(&driver->driver_list_link);

	// Drivers with the devpts flag get no slot table or saved settings, so code using either has
	// to check for null or for the flag.
	if (!(flags & TTYDRV_DEVPTS_MEM)) {
		driver->table = alloc_pointer_array<tty>(lines);
		driver->saved_termios = alloc_pointer_array<tty_termios>(lines);
		if (!driver->table || !driver->saved_termios)
			goto fail;
	}
	if (!(flags & TTYDRV_DYNAMIC_ALLOC)) {
		driver->port_table = alloc_pointer_array<tty_port>(lines);
		if (!driver->port_table || lines > 0xffffffffu / sizeof(cdev))
			goto fail;
		driver->char_devices = static_cast<cdev *>(kzalloc(lines * sizeof(cdev), GFP_KERNEL));
	} else {
		driver->char_devices = static_cast<cdev *>(kzalloc(sizeof(cdev), GFP_KERNEL));
	}
	if (!driver->char_devices)
		goto fail;
	return driver;
fail:
	tty_driver_free(driver);
	return ERR_PTR<tty_driver>(-ENOMEM);
}

int tty_register_driver(tty_driver *driver)
{
	u32 dev;
	int error;
	if (!driver->major) {
		// Without a fixed major the numbers are assigned here and written back, because later
		// lookups and device numbers are computed from those two fields.
		error = alloc_chrdev_region(&dev, static_cast<unsigned int>(driver->first_minor), driver->line_count,
					    driver->device_name);
		if (!error) {
			driver->major = static_cast<int>(dev >> 20);
			driver->first_minor = static_cast<int>(dev & 0xfffff);
		}
	} else {
		dev = static_cast<u32>(driver->major) << 20 | static_cast<u32>(driver->first_minor);
		error = register_chrdev_region(dev, driver->line_count, driver->device_name);
	}
	if (error < 0)
		return error;

	// One character device for the whole range; otherwise each line gets
	// its own with its class device.
	if (driver->flags & TTYDRV_DYNAMIC_ALLOC) {
		cdev_init(&driver->char_devices[0], &tty_fops);
		driver->char_devices[0].owner = driver->owner_module;
		error = cdev_add(&driver->char_devices[0], dev, driver->line_count);
		if (error) {
			unregister_chrdev_region(dev, driver->line_count);
			return error;
		}
	}

	// The driver is put on the list before its devices appear, so an open triggered by a new node
	// can find it.
	mutex_lock(&tty_mutex);
	list_add(&driver->driver_list_link, &tty_driver_list);
	mutex_unlock(&tty_mutex);

	if (!(driver->flags & TTYDRV_DYNAMIC_DEV)) {
		for (unsigned int i = 0; i < driver->line_count; i++) {
			device *d = tty_register_device(driver, i, nullptr);
			if (IS_ERR(d)) {
				error = static_cast<int>(PTR_ERR(d));
				// Line i itself failed, so only the earlier ones are undone: a failure at 3
				// removes 2, 1 and 0, and a failure at 0 removes none.
				while (i--)
					tty_unregister_device(driver, i);
				mutex_lock(&tty_mutex);
				list_del(&driver->driver_list_link);
				mutex_unlock(&tty_mutex);
				if (driver->flags & TTYDRV_DYNAMIC_ALLOC)
					cdev_del(&driver->char_devices[0]);
				unregister_chrdev_region(dev, driver->line_count);
				return error;
			}
		}
	}
	// Set last, as it tells tty_driver_destroy that there are devices to remove.
	driver->flags |= TTYDRV_INSTALLED;
	return 0;
}

// Ends the lookup by number but leaves line devices in place; those of a driver without the
// dynamic-device flag go when its last reference does. Open terminals hold references and so keep
// the driver alive.
int tty_unregister_driver(tty_driver *driver)
{
	unregister_chrdev_region(static_cast<u32>(driver->major) << 20 | static_cast<u32>(driver->first_minor),
				 driver->line_count);
	mutex_lock(&tty_mutex);
	list_del(&driver->driver_list_link);
	mutex_unlock(&tty_mutex);
	return 0;
}

void tty_driver_kref_put(tty_driver *driver)
{
	if (atomic_dec_and_test(&driver->ref_count))
		tty_driver_destroy(driver);
}

device *tty_register_device(tty_driver *driver, unsigned int index, device *parent)
{
	return tty_register_device_attr(driver, index, parent, nullptr, nullptr);
}

device *tty_register_device_attr(tty_driver *driver, unsigned int index, device *parent,
				 void *drvdata, const void *const *attr_groups)
{
	if (index >= driver->line_count) {
		printk(KERN_ERR "Attempt to register invalid tty line number  (%d).\n", index);
		return ERR_PTR<device>(-EINVAL);
	}
	char name[64];
	tty_node_name(driver, static_cast<int>(index), name);
	// Before the class exists no device is made and null is returned, which IS_ERR does not treat
	// as an error, so registering a driver that early still succeeds. tty_unregister_device makes
	// the same test and so leaves the unused character device alone.
	if (!tty_class)
		return nullptr;
	u32 devt = (static_cast<u32>(driver->major) << 20 | static_cast<u32>(driver->first_minor)) + index;
	cdev *cd = nullptr;
	if (!(driver->flags & TTYDRV_DYNAMIC_ALLOC)) {
		cd = &driver->char_devices[index];
		cdev_init(cd, &tty_fops);
		cd->owner = driver->owner_module;
		int err = cdev_add(cd, devt, 1);
		if (err)
			return ERR_PTR<device>(err);
	}
	device *dev = device_create_with_groups(tty_class, parent, devt, drvdata,
						reinterpret_cast<const sysfs_attr_group **>(
							const_cast<const void **>(attr_groups)),
						"%s", name);
	// Takes back the line's own character device, so a failed call leaves nothing registered.
	if (IS_ERR(dev) && cd)
		cdev_del(cd);
	return dev;
}

void tty_unregister_device(tty_driver *driver, unsigned int index)
{
	if (!tty_class)
		return;
	device_destroy(tty_class,
		       (static_cast<u32>(driver->major) << 20 | static_cast<u32>(driver->first_minor)) + index);
	if (!(driver->flags & TTYDRV_DYNAMIC_ALLOC))
		cdev_del(&driver->char_devices[index]);
}

// The caller holds tty_mutex and must put the reference that comes with the result. For major 4,
// first minor 64 and 4 lines, 4:66 gives index 2, while 4:68 is past the end.
tty_driver *tty_find_driver_by_number(u32 device, int *index)
{
	tty_driver *driver;
	list_for_each_entry(driver, &tty_driver_list, driver_list_link) {
		u32 base = static_cast<u32>(driver->major) << 20 | static_cast<u32>(driver->first_minor);
		if (device < base || device >= base + driver->line_count)
			continue;
		*index = static_cast<int>(device - base);
		return tty_driver_kref_get(driver);
	}
	return nullptr;
}

// ---- Terminals ---------------------------------------------------------------------

namespace {

// Allows at most 10 messages in 1250 ticks, since a process could repeat a failing open quickly.
DEFINE_RATELIMIT_STATE(tty_init_dev_ratelimit, 5 * 250, 10);

void tty_record_free(tty *t);

int tty_devnum_match(device *dev, const void *data) { return dev->devt == *static_cast<const u32 *>(data); }

// Runs from the workqueue after the last reference is gone, reusing the hangup_job item to find
// the record.
void tty_release_work(work_struct *work)
{
	tty *t = container_of(work, &tty::hangup_job);
	tty_driver *driver = t->driver;
	// Read before the driver reference is put, because that may free the driver. The module goes
	// after the driver, whose teardown may still need it.
	module *owner = driver->owner_module;
	if (t->ops->cleanup)
		t->ops->cleanup(t);
	t->magic = 0;
	tty_driver_kref_put(driver);
	module_put_if_module(owner);
	INIT_LIST_HEAD(&t->open_files);
	tty_put_pid(t->pgrp);
	tty_put_pid(t->session);
	tty_record_free(t);
}

void tty_record_free(tty *t)
{
	if (t->class_device)
		put_device(t->class_device);
	kfree(t->write_chunk_buffer);
	// Marks the memory before freeing it, so a stale pointer is likely to fail the magic checks.
	t->magic = static_cast<int>(TTY_MAGIC_FREED);
	kfree(t);
}

}  // namespace

// Returns a record with one reference and a default discipline, but not yet in its driver's table
// and with a count of 0; the install step does both. Returns null without memory.
tty *tty_alloc(tty_driver *driver, int index)
{
	auto *t = static_cast<tty *>(kzalloc(sizeof(tty), GFP_KERNEL));
	if (!t)
		return nullptr;
	t->magic = TTY_MAGIC;
	atomic_set(&t->ref_count, 1);
	tty_ldsem_init(&t->ldisc_sem);
	tty_ldisc_attach_default(t);
	t->session = nullptr;
	t->pgrp = nullptr;
	mutex_init(&t->legacy_mutex);
	mutex_init(&t->throttle_mutex);
	init_rwsem(&t->termios_rwsem);
	mutex_init(&t->winsize_mutex);
	mutex_init(&t->atomic_write_lock);
	init_waitqueue_head(&t->write_wait);
	init_waitqueue_head(&t->read_wait);
	INIT_WORK(&t->hangup_job, tty_hangup_work);
	INIT_LIST_HEAD(&t->open_files);
	INIT_WORK(&t->sak_job, tty_sak_work);
	t->driver = driver;
	t->ops = driver->ops;
	t->index = index;
	tty_line_name(driver, index, t->name);
	if (tty_class) {
		u32 devt = tty_devnum(t);
		// The lookup returns a referenced device, which tty_record_free puts.
		t->class_device = class_find_device(tty_class, nullptr, &devt, tty_devnum_match);
	}
	return t;
}

// Starts a line from the settings its last user left, or from the driver's initial ones if it has
// none saved or always resets. The numeric speeds are then derived from the flags, so both agree.
int tty_init_termios(tty *tty)
{
	tty_driver *driver = tty->driver;
	int idx = tty->index;
	if (driver->flags & TTYDRV_RESET_TERMIOS) {
		tty->termios = driver->initial_termios;
	} else {
		tty_termios *saved = driver->saved_termios ? driver->saved_termios[idx] : nullptr;
		tty->termios = saved ? *saved : driver->initial_termios;
	}
	tty->termios.c_ispeed = tty_termios_input_baud_rate(&tty->termios);
	tty->termios.c_ospeed = tty_termios_baud_rate(&tty->termios);
	return 0;
}

// Saves the settings for the next open of the line. The slot's memory is allocated once and reused
// until the driver is destroyed; if that allocation fails, the next open gets the initial
// settings.
void tty_free_termios(tty *tty)
{
	tty_driver *driver = tty->driver;
	if ((driver->flags & TTYDRV_RESET_TERMIOS) || !driver->saved_termios)
		return;
	tty_termios *saved = driver->saved_termios[tty->index];
	if (!saved) {
		saved = static_cast<tty_termios *>(kmalloc(sizeof(tty_termios), GFP_KERNEL));
		if (!saved) {
			printk(KERN_WARNING "tty: no memory to save termios state.\n");
			return;
		}
		driver->saved_termios[tty->index] = saved;
	}
	*saved = tty->termios;
}

// The driver reference taken here is given back in tty_release_work. Nothing is changed when the
// settings step fails, so a failed install needs no undoing.
int tty_standard_install(tty_driver *driver, tty *tty)
{
	int ret = tty_init_termios(tty);
	if (ret)
		return ret;
	tty_driver_kref_get(driver);
	tty->count++;
	driver->table[tty->index] = tty;
	return 0;
}

// The caller holds tty_mutex. On success the terminal is returned locked, with its count raised by
// the install step; each failure gives back the module reference, directly or through the freeing
// work.
tty *tty_init_dev(tty_driver *driver, int index)
{
	if (!module_get_if_module(driver->owner_module))
		return ERR_PTR<tty>(-ENODEV);
	tty *t = tty_alloc(driver, index);
	if (!t) {
		module_put_if_module(driver->owner_module);
		return ERR_PTR<tty>(-ENOMEM);
	}
	tty_lock(t);
	int ret = driver->ops->install ? driver->ops->install(driver, t) : tty_standard_install(driver, t);
	// The record is freed directly rather than by tty_kref_put, whose work would put a driver
	// reference that tty_standard_install takes only on success. Unlocking comes first because it
	// still uses the record.
	if (ret < 0) {
		tty_unlock(t);
		tty_ldisc_detach(t);
		tty_record_free(t);
		module_put_if_module(driver->owner_module);
		return ERR_PTR<tty>(ret);
	}
	if (!t->port && driver->port_table)
		t->port = driver->port_table[index];
	// From here on, input arriving at the port has a terminal to go to.
	if (t->port)
		t->port->input_terminal = t;

	ret = tty_ldisc_open_pair(t, t->peer);
	if (ret) {
		tty_unlock(t);
		if (__ratelimit(&tty_init_dev_ratelimit))
			printk(KERN_INFO "tty_init_dev: ldisc open failed, clearing slot %d\n", index);
		// The line is already installed, so this failure takes the normal teardown, which also
		// clears its slot and saves its settings.
		tty_release_final(t, index);
		return ERR_PTR<tty>(ret);
	}
	return t;
}

// Called once neither side of a pair is open, or when a first open fails. The settings are saved
// before the line leaves its table, and the ports are detached before the references are dropped,
// so no input work is left pointing at a dying record.
void tty_release_final(tty *tty, int index)
{
	(void)index;
	if (tty->ops->shutdown)
		tty->ops->shutdown(tty);
	tty_free_termios(tty);
	if (tty->ops->remove)
		tty->ops->remove(tty->driver, tty);
	else if (tty->driver->table)
		tty->driver->table[tty->index] = nullptr;
	if (tty->port)
		tty->port->input_terminal = nullptr;
	if (tty->peer && tty->peer->port)
		tty->peer->port->input_terminal = nullptr;
	if (tty->port)
		tty_buffer_cancel_work(tty->port);
	// Each record carries one reference from tty_alloc; the pair's two are dropped together here.
	// A plain terminal has a null peer, which tty_kref_put ignores.
	tty_kref_put(tty->peer);
	tty_kref_put(tty);
}

// Freeing is handed to the workqueue, so the last reference can be dropped where the driver's
// cleanup could not run. hangup_job is given a new function, so no hangup may be pending by then.
void tty_kref_put(tty *t)
{
	if (!t || !atomic_dec_and_test(&t->ref_count))
		return;
	INIT_WORK(&t->hangup_job, tty_release_work);
	tty_schedule_work(&t->hangup_job);
}

const char *tty_name(const tty *tty, char *buf)
{
	if (!tty)
		strcpy(buf, "NULL tty");
	else
		strcpy(buf, tty->name);
	return buf;
}

void tty_lock(tty *tty)
{
	if (tty->magic != TTY_MAGIC) {
		printk(KERN_ERR "L Bad %p\n", static_cast<void *>(tty));
		return;
	}
	// The reference is taken before sleeping on the mutex, so the record outlives the wait even if
	// its last user leaves meanwhile. tty_unlock drops it again.
	tty_kref_get(tty);
	mutex_lock(&tty->legacy_mutex);
}

int tty_lock_interruptible(tty *tty)
{
	if (tty->magic != TTY_MAGIC) {
		printk(KERN_ERR "L Bad %p\n", static_cast<void *>(tty));
		return -EIO;
	}
	tty_kref_get(tty);
	int ret = mutex_lock_interruptible(&tty->legacy_mutex);
	// A signal ended the wait without the lock, so there will be no tty_unlock to drop the
	// reference.
	if (ret)
		tty_kref_put(tty);
	return ret;
}

void tty_unlock(tty *tty)
{
	if (tty->magic != TTY_MAGIC) {
		printk(KERN_ERR "U Bad %p\n", static_cast<void *>(tty));
		return;
	}
	// The mutex is released first, because the put may be the last one and the mutex lives inside
	// the record.
	mutex_unlock(&tty->legacy_mutex);
	tty_kref_put(tty);
}

// Call it with tty already locked. A null peer, or one that is the terminal itself, is skipped,
// since taking the same mutex twice would hang.
void tty_lock_peer(tty *tty, struct tty *peer)
{
	if (peer && peer != tty)
		tty_lock(peer);
}

void tty_unlock_peer(tty *tty, struct tty *peer)
{
	if (peer && peer != tty)
		tty_unlock(peer);
}

void tty_lock_subclass_hook(tty *) {}

// Falls back to a one-byte write for drivers without put_char, so the result is then the number of
// bytes accepted, 0 or 1.
int tty_put_char(tty *tty, u8 ch)
{
	if (tty->ops->put_char)
		return tty->ops->put_char(tty, ch);
	return tty->ops->write(tty, &ch, 1);
}

// Drivers call this when they have room again. The discipline is told only if it asked through the
// flag, but pollers and sleeping writers are woken in either case.
void tty_wakeup(tty *tty)
{
	if (tty_flag(tty, TTYF_DO_WRITE_WAKEUP)) {
		tty_ldisc *ld = tty_ldisc_ref(tty);
		if (ld) {
			if (ld->ops->write_wakeup)
				ld->ops->write_wakeup(tty);
			tty_ldisc_deref(ld);
		}
	}
	tty_wake_poll(&tty->write_wait, POLLOUT);
}

// ---- Boot set-up ----------------------------------------------------------------------

namespace {

// /dev/tty and /dev/ptmx are for everybody.
char *tty_devnode(device *dev, u16 *mode)
{
	if (mode && (dev->devt == (5u << 20 | 0) || dev->devt == (5u << 20 | 2)))
		*mode = 0666;
	// Null keeps the default node name; only the mode is changed.
	return nullptr;
}

int tty_class_init()
{
	device_class *cls = __class_create(nullptr, "tty", nullptr);
	if (IS_ERR(cls))
		return static_cast<int>(PTR_ERR(cls));
	cls->devnode = tty_devnode;
	tty_class = cls;
	return 0;
}
postcore_initcall(tty_class_init);

}  // namespace

void tty_console_early_init()
{
	// The default discipline comes first, since tty_alloc attaches it to every terminal.
	tty_ldisc_register_default();
	for (initcall_t *call = console_initcall_start; call < initcall_end; call++)
		(*call)();
}

// Fills buf, taken to be 4096 bytes, with one line naming at most 16 usable consoles. They are
// gathered in list order and written in reverse, separated by spaces with a newline after the
// last. Without any it returns 0 and leaves buf untouched.
int tty_console_active_text(char *buf)
{
	console *cs[16];
	int n = 0;
	// Held until the text is complete, as the console pointers in cs are used after the list walk.
	console_lock();
	for (console *c = console_drivers; c && n < 16; c = c->next) {
		if (!c->device || !c->write || !(c->flags & CON_ENABLED))
			continue;
		cs[n++] = c;
	}
	int len = 0;
	while (n--) {
		int index = 0;
		tty_driver *driver = cs[n]->device(cs[n], &index);
		char name[64];
		// On a driver with major 4, a console with index 0 or below is shown under its own name
		// and index rather than that of the line behind it: tty with index 0 stays tty0.
		if (driver && (cs[n]->index > 0 || driver->major != 4))
			tty_line_name(driver, index, name);
		else
			snprintf(name, sizeof(name), "%s%d", cs[n]->name, cs[n]->index);
		len += snprintf(buf + len, 4096 - len, "%s%c", name, n ? ' ' : '\n');
	}
	console_unlock();
	return len;
}

namespace {

device *tty_console_device;

long console_active_show(device *, device_attr *, char *buf) { return tty_console_active_text(buf); }
// Read-only, with no store function.
device_attr console_active_attr = {{"active", 0444}, console_active_show, nullptr};
sysfs_attr *console_attrs[] = {&console_active_attr.attr, nullptr};
const sysfs_attr_group tty_console_active_group = {nullptr, nullptr, console_attrs, nullptr};
const sysfs_attr_group *console_groups[] = {&tty_console_active_group, nullptr};

}  // namespace

int tty_devices_init()
{
	if (__register_chrdev(5, 0, 1, "/dev/tty", &tty_fops) < 0)
		panic("Couldn't register /dev/tty driver");
	if (tty_class)
		device_create_with_groups(tty_class, nullptr, 5u << 20 | 0, nullptr, nullptr, "tty");
	if (__register_chrdev(5, 1, 1, "/dev/console", &tty_console_fops) < 0)
		panic("Couldn't register /dev/console driver");
	if (tty_class) {
		device *d = device_create_with_groups(tty_class, nullptr, 5u << 20 | 1, nullptr, console_groups,
						      "console");
		// Stays null when the device could not be made, and tty_console_notify_active_changed then
		// does nothing.
		tty_console_device = IS_ERR(d) ? nullptr : d;
	}
	return 0;
}

void tty_console_notify_active_changed()
{
	if (tty_console_device)
		sysfs_notify(&tty_console_device->kobj, nullptr, "active");
}

}  // namespace quarn
