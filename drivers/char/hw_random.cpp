// The hardware RNG core: registered sources, the current one behind
// /dev/hwrng (misc minor 183) and its sysfs attributes rng_current and
// rng_available, and the "hwrng" thread that feeds the input pool from a
// source with a quality.
//
// Lock order: hwrng_list_mutex, then hwrng_reading_mutex. Readers take a
// reference under the list mutex and read under the reading mutex alone.
#include "hw_random.h"

#include "device.h"
#include "err.h"
#include "errno.h"
#include "init.h"
#include "kthread.h"
#include "miscdevice.h"
#include "moduleparam.h"
#include "mutex.h"
#include "printk.h"
#include "random.h"
#include "sched.h"
#include "slab.h"
#include "string.h"
#include "sysfs.h"
#include "task.h"
#include "timer.h"
#include "uaccess.h"
#include "vsprintf.h"
#include "vfs.h"

namespace quarn {

#define MODULE_PARAM_PREFIX "rng_core."
u16 default_quality;
// Recomputed when hwrng_set_current switches source, and also writable as a parameter. The fill
// thread reads it on each pass, so a new value changes the credit given to the next batch.
u16 current_quality;
module_param(default_quality, ushort, 0644);
module_param(current_quality, ushort, 0644);

namespace {

constexpr size_t RNG_BUFFER_SIZE = 32;
constexpr unsigned int O_NONBLOCK_BIT = 0x80;

DEFINE_MUTEX(hwrng_list_mutex);
DEFINE_MUTEX(hwrng_reading_mutex);
LIST_HEAD(hwrng_list);
hwrng_source *hwrng_current;
// Both buffers are allocated by hwrng_register and then kept for later sources. When that function
// returns, either both exist or neither does. Device readers use this one, the fill thread the
// other.
u8 *rng_buffer;
u8 *rng_fillbuf;
// Number of undelivered bytes at the start of rng_buffer. All readers of the device share it,
// under hwrng_reading_mutex.
int data_avail;
task_struct *hwrng_fill;

// With hwrng_reading_mutex held.
int rng_get_data(hwrng_source *rng, u8 *buffer, size_t size, int wait)
{
	// A read method takes precedence. The older pair ignores size: data_read stores through a u32
	// pointer, so the buffer must be aligned for a u32 and hold at least one. A source with
	// nothing present yields 0, not an error.
	if (rng->read)
		return rng->read(rng, buffer, size, wait != 0);
	if (rng->data_present && !rng->data_present(rng, wait))
		return 0;
	return rng->data_read(rng, reinterpret_cast<u32 *>(buffer));
}

// Under hwrng_list_mutex.
void hwrng_drop_ref(hwrng_source *rng)
{
	// The last reference may belong to a reader that outlived a switch of source. Cleanup
	// therefore runs here, before the completion that lets hwrng_unregister return to the owner of
	// the record.
	if (--rng->ref_count == 0) {
		if (rng->cleanup)
			rng->cleanup(rng);
		complete(&rng->cleanup_done);
	}
}

void hwrng_drop_current()
{
	if (!hwrng_current)
		return;
	hwrng_drop_ref(hwrng_current);
	hwrng_current = nullptr;
}

// Reads up to 16 bytes, asking the source to wait, and mixes them into the pool. An empty or
// failed read is ignored, so it cannot make a registration fail.
void hwrng_add_early_randomness(hwrng_source *rng)
{
	alignas(4) u8 bytes[16];
	mutex_lock(&hwrng_reading_mutex);
	int n = rng_get_data(rng, bytes, sizeof(bytes), 1);
	mutex_unlock(&hwrng_reading_mutex);
	if (n > 0)
		add_device_randomness(bytes, static_cast<unsigned int>(n));
}

// Has three outcomes: an error pointer if a signal interrupts the lock, null if there is no
// current source, or a source with a reference that the caller must return through hwrng_put.
hwrng_source *hwrng_get_current()
{
	if (mutex_lock_interruptible(&hwrng_list_mutex))
		return ERR_PTR<hwrng_source>(-ERESTARTSYS);
	hwrng_source *rng = hwrng_current;
	if (rng)
		rng->ref_count++;
	mutex_unlock(&hwrng_list_mutex);
	return rng;
}

// Takes hwrng_list_mutex itself, so the caller must not hold it. The lock is uninterruptible
// because a reference left behind would block hwrng_unregister forever.
void hwrng_put(hwrng_source *rng)
{
	if (!rng)
		return;
	mutex_lock(&hwrng_list_mutex);
	hwrng_drop_ref(rng);
	mutex_unlock(&hwrng_list_mutex);
}

int hwrng_fill_thread(void *)
{
	while (!kthread_should_stop()) {
		hwrng_source *rng = hwrng_get_current();
		// With no current source the thread ends itself and clears hwrng_fill below, which lets
		// hwrng_set_current start a new one later.
		if (IS_ERR(rng) || !rng)
			break;
		mutex_lock(&hwrng_reading_mutex);
		int rc = rng_get_data(rng, rng_fillbuf, RNG_BUFFER_SIZE, 1);
		mutex_unlock(&hwrng_reading_mutex);
		hwrng_put(rng);
		if (rc <= 0) {
			printk(KERN_WARNING "hwrng: no data available\n");
			msleep_interruptible(10000);
			continue;
		}
		// Quality is in 1024ths of a bit per bit read: 32 bytes at quality 512 are credited as (32
		// * 512 * 8) >> 10 = 128 bits, and at 1024 as the full 256.
		add_hwgenerator_randomness(reinterpret_cast<const char *>(rng_fillbuf), static_cast<size_t>(rc),
					   (static_cast<size_t>(rc) * current_quality * 8) >> 10);
	}
	hwrng_fill = nullptr;
	return 0;
}

// A thread stopped before it first ran never clears hwrng_fill itself.
void hwrng_stop_fill()
{
	kthread_stop(hwrng_fill);
	hwrng_fill = nullptr;
}

// Under hwrng_list_mutex.
int hwrng_set_current(hwrng_source *rng)
{
	// A nonzero count means the source is still initialised, perhaps held by a reader after an
	// earlier switch, so init must not run again. Otherwise the completion is rearmed, making a
	// later unregister wait for the last reference.
	if (rng->ref_count) {
		rng->ref_count++;
	} else {
		if (rng->init) {
			int err = rng->init(rng);
			if (err)
				return err;
		}
		rng->ref_count = 1;
		reinit_completion(&rng->cleanup_done);
	}
	hwrng_add_early_randomness(rng);

	// A source that states no quality gets the default. Values above 1024 are cut to 1024, since
	// more would credit more bits than were read.
	unsigned int quality = rng->quality ? rng->quality : default_quality;
	current_quality = static_cast<u16>(quality > 1024 ? 1024 : quality);
	if (current_quality == 0 && hwrng_fill) {
		hwrng_stop_fill();
	} else if (current_quality > 0 && !hwrng_fill) {
		task_struct *t = kthread_create(hwrng_fill_thread, nullptr, "hwrng");
		if (IS_ERR(t)) {
			printk(KERN_ERR "hwrng_fill thread creation failed\n");
		} else {
			hwrng_fill = t;
			wake_up_process(t);
		}
	}
	// The old source is released last, so a failing init above returns with the previous source
	// still current and its reference intact.
	hwrng_drop_current();
	hwrng_current = rng;
	return 0;
}

// ---- /dev/hwrng ---------------------------------------------------------------------------

int hwrng_dev_open(inode_cache *, filp *file)
{
	if ((file->mode & (FMODE_READ | FMODE_WRITE)) != FMODE_READ)
		return -EINVAL;
	return 0;
}

ssize_t hwrng_dev_read(filp *file, user_ptr<char> buf, size_t size, loff_t *)
{
	ssize_t done = 0;
	int err = 0;
	while (size) {
		hwrng_source *rng = hwrng_get_current();
		if (IS_ERR(rng)) {
			err = static_cast<int>(PTR_ERR(rng));
			break;
		}
		if (!rng) {
			err = -ENODEV;
			break;
		}
		mutex_lock(&hwrng_reading_mutex);
		// Leftover bytes are served before the source is asked again. An empty result on a
		// blocking file falls through to the end of the loop and is retried.
		if (!data_avail) {
			int n = rng_get_data(rng, rng_buffer, RNG_BUFFER_SIZE, !(file->flags & O_NONBLOCK_BIT));
			if (n < 0) {
				mutex_unlock(&hwrng_reading_mutex);
				hwrng_put(rng);
				err = n;
				break;
			}
			data_avail = n;
		}
		if (!data_avail) {
			if (file->flags & O_NONBLOCK_BIT) {
				mutex_unlock(&hwrng_reading_mutex);
				hwrng_put(rng);
				err = -EAGAIN;
				break;
			}
		} else {
			// Bytes leave from the end of the buffer: with 32 available and 10 wanted, data_avail
			// becomes 22 and bytes 22 to 31 are copied. The count drops before the copy, so bytes
			// lost to a fault are not handed to another reader.
			size_t len = static_cast<size_t>(data_avail) < size ? static_cast<size_t>(data_avail) : size;
			data_avail -= static_cast<int>(len);
			if (copy_to_user(buf + done, rng_buffer + data_avail, len)) {
				mutex_unlock(&hwrng_reading_mutex);
				hwrng_put(rng);
				err = -EFAULT;
				break;
			}
			size -= len;
			done += static_cast<ssize_t>(len);
		}
		mutex_unlock(&hwrng_reading_mutex);
		hwrng_put(rng);
		if (need_resched())
			schedule_timeout_interruptible(1);
		if (signal_pending(get_current())) {
			err = -ERESTARTSYS;
			break;
		}
	}
	// Bytes already delivered outrank an error, which is reported only if nothing was copied.
	return done ? done : err;
}

const file_ops hwrng_dev_fops = {
	.llseek = noop_llseek,
	.read = hwrng_dev_read,
	.open = hwrng_dev_open,
};

// ---- Attributes -----------------------------------------------------------------------------

long hwrng_current_show(device *, device_attr *, char *buf)
{
	if (mutex_lock_interruptible(&hwrng_list_mutex))
		return -ERESTARTSYS;
	const char *name = hwrng_current ? hwrng_current->name : "none";
	long n = snprintf(buf, 4096, "%s\n", name);
	mutex_unlock(&hwrng_list_mutex);
	return n;
}

long hwrng_current_store(device *, device_attr *, const char *buf, size_t len)
{
	if (mutex_lock_interruptible(&hwrng_list_mutex))
		return -ERESTARTSYS;
	int err = -ENODEV;
	hwrng_source *rng;
	list_for_each_entry(rng, &hwrng_list, list) {
		// The length test makes the match exact, so a prefix of a name does not select a source.
		// With no match the result stays -ENODEV.
		if (strlen(rng->name) == len && !memcmp(rng->name, buf, len)) {
			err = rng == hwrng_current ? 0 : hwrng_set_current(rng);
			break;
		}
	}
	mutex_unlock(&hwrng_list_mutex);
	return err ? err : static_cast<long>(len);
}

long hwrng_available_show(device *, device_attr *, char *buf)
{
	if (mutex_lock_interruptible(&hwrng_list_mutex))
		return -ERESTARTSYS;
	constexpr size_t PAGE = 4096;
	size_t n = 0;
	buf[0] = '\0';
	hwrng_source *rng;
	// Each store requires n < 4095, so the terminator below fits even when the names are cut
	// short. Sources a and b give "a b " and a newline, 5 bytes.
	list_for_each_entry(rng, &hwrng_list, list) {
		for (const char *p = rng->name; *p && n < PAGE - 1; p++)
			buf[n++] = *p;
		if (n < PAGE - 1)
			buf[n++] = ' ';
	}
	if (n < PAGE - 1)
		buf[n++] = '\n';
	buf[n] = '\0';
	mutex_unlock(&hwrng_list_mutex);
	return static_cast<long>(n);
}

device_attr dev_attr_rng_current = {{"rng_current", 0644}, hwrng_current_show, hwrng_current_store};
device_attr dev_attr_rng_available = {{"rng_available", 0444}, hwrng_available_show, nullptr};
sysfs_attr *rng_dev_attrs[] = {&dev_attr_rng_current.attr, &dev_attr_rng_available.attr, nullptr};
const sysfs_attr_group rng_dev_group = {.attrs = rng_dev_attrs};
const sysfs_attr_group *rng_dev_groups[] = {&rng_dev_group, nullptr};

misc_device hwrng_misc_device = {
	.minor = HWRNG_MINOR,
	.name = "hw_random",
	.fops = &hwrng_dev_fops,
	.groups = rng_dev_groups,
	.nodename = "hwrng",
};

int hwrng_core_init() { return misc_register(&hwrng_misc_device); }
// Runs after the subsys_initcall in misc.cpp, which creates the class and major that misc_register
// relies on.
device_initcall(hwrng_core_init);

// ---- Managed registration -------------------------------------------------------------------

void devm_hwrng_release(device *, void *res) { hwrng_unregister(*static_cast<hwrng_source **>(res)); }

int hwrng_devres_match(device *, void *res, void *data) { return *static_cast<hwrng_source **>(res) == data; }

}  // namespace

int hwrng_register(hwrng_source *rng)
{
	if (!rng->name || (!rng->data_read && !rng->read))
		return -EINVAL;
	mutex_lock(&hwrng_list_mutex);
	int err = -ENOMEM;
	if (!rng_buffer) {
		rng_buffer = static_cast<u8 *>(kmalloc(RNG_BUFFER_SIZE, GFP_KERNEL));
		if (!rng_buffer)
			goto out;
	}
	if (!rng_fillbuf) {
		rng_fillbuf = static_cast<u8 *>(kmalloc(RNG_BUFFER_SIZE, GFP_KERNEL));
		if (!rng_fillbuf) {
			kfree(rng_buffer);
			rng_buffer = nullptr;
			goto out;
		}
	}
	{
		err = -EEXIST;
		hwrng_source *tmp;
		list_for_each_entry(tmp, &hwrng_list, list) {
			if (!strcmp(tmp->name, rng->name))
				goto out;
		}
		// Starts out completed, so unregistering a source that never became current does not wait.
		init_completion(&rng->cleanup_done);
		complete(&rng->cleanup_done);

		hwrng_source *old = hwrng_current;
		err = 0;
		// The first source becomes current at once. It is listed only after this succeeds, so a
		// failed init leaves no trace in the list.
		if (!old) {
			err = hwrng_set_current(rng);
			if (err)
				goto out;
		}
		list_add_tail(&rng->list, &hwrng_list);
		// A source that is not current can be sampled now only if it needs no init; one with an
		// init method is sampled when it is selected.
		if (old && !rng->init)
			hwrng_add_early_randomness(rng);
	}
out:
	mutex_unlock(&hwrng_list_mutex);
	return err;
}

void hwrng_unregister(hwrng_source *rng)
{
	mutex_lock(&hwrng_list_mutex);
	// Unlinked first, so that the replacement taken from the tail, the most recently registered
	// source, cannot be this one.
	list_del(&rng->list);
	if (hwrng_current == rng) {
		hwrng_drop_current();
		if (!list_empty(&hwrng_list)) {
			hwrng_source *tail = list_last_entry(&hwrng_list, hwrng_source, list);
			hwrng_set_current(tail);
		}
	}
	if (list_empty(&hwrng_list)) {
		// The mutex is released before the stop because the thread takes it in hwrng_put, and
		// kthread_stop waits for the thread to exit.
		mutex_unlock(&hwrng_list_mutex);
		if (hwrng_fill)
			hwrng_stop_fill();
	} else {
		mutex_unlock(&hwrng_list_mutex);
	}
	// Waits without the mutex, since a reader needs it to drop the last reference. After this the
	// caller may reuse or free the record.
	wait_for_completion(&rng->cleanup_done);
}

int devm_hwrng_register(device *dev, hwrng_source *rng)
{
	// Allocated before registering, so nothing can fail once the source is live.
	auto **ptr = static_cast<hwrng_source **>(devres_alloc(devm_hwrng_release, sizeof(hwrng_source *), GFP_KERNEL));
	if (!ptr)
		return -ENOMEM;
	int err = hwrng_register(rng);
	if (err) {
		devres_free(ptr);
		return err;
	}
	*ptr = rng;
	devres_add(dev, ptr);
	return 0;
}

void devm_hwrng_unregister(device *dev, hwrng_source *rng)
{
	devres_release(dev, devm_hwrng_release, hwrng_devres_match, rng);
}

}  // namespace quarn
