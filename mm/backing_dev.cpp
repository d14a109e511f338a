// Backing-device records: their life cycle, registration as devices of
// class "bdi" with their attribute files, the congestion bits with their
// wait queues, the shared "writeback" workqueue and the delayed kick of a
// device's writeback work. noop_bdi stands for everything without a device.
#include "atomic_rmw.h"
#include "backing_dev.h"

#include <stdarg.h>

#include "blkdev.h"
#include "device.h"
#include "err.h"
#include "errno.h"
#include "init.h"
#include "irqflags.h"
#include "jiffies.h"
#include "kstrtox.h"
#include "mmzone.h"
#include "rcupdate.h"
#include "sched.h"
#include "string.h"
#include "sysfs.h"
#include "task.h"
#include "vsprintf.h"
#include "wait.h"
#include "writeback.h"

namespace quarn {

// bdi_init() leaves these three fields alone, so the static values survive the boot-time call that
// sets up the lists, locks and counters of this record.
bdi noop_bdi = {
	.ra_pages = 0,
	.capabilities = BDI_CAP_NO_ACCT_AND_WRITEBACK,
	.name = "noop",
};
// Changed with interrupts off. bdi_destroy() unlinks a device and then waits in synchronize_rcu(),
// so a reader walking the list under RCU may finish its pass.
LIST_HEAD(bdi_list);
// Null until the subsys initcall has made it, hence the tests before each queueing.
workqueue *bdi_wq;

namespace {


// Must be set before the first registration, since device_create_vargs() takes it as the parent
// class of the new device.
device_class *bdi_class;
s64 bdi_sequence;
// Index 0 is async, 1 is sync. The queues are shared by all devices, so a wake-up does not say
// which device has recovered.
waitqueue_head congestion_wqh[2] = {WAITQUEUE_HEAD_INIT(congestion_wqh[0]), WAITQUEUE_HEAD_INIT(congestion_wqh[1])};
// Devices whose congestion bit is set, per direction. It moves only when a bit really changes, so
// repeated calls for one device count once.
int nr_bdi_congested[2];

unsigned int congestion_bit(int sync) { return sync ? BDI_SYNC_CONGESTED : BDI_ASYNC_CONGESTED; }

}  // namespace

// Sets up everything registration and writeback rely on, but not name, capabilities, ra_pages or
// state: those keep what the caller put there. The BDI_REGISTERED and congestion bits therefore
// have to be clear beforehand.
int bdi_init(bdi *dev)
{
	// A null pointer means "no class device yet": bdi_register_va() and bdi_destroy() both decide
	// by it.
	dev->dev = nullptr;
	dev->min_ratio = 0;
	dev->max_ratio = 100;
	dev->max_prop_frac = FPROP_FRAC_BASE;
	INIT_LIST_HEAD(&dev->bdi_list);
	spin_lock_init(&dev->wb_lock);
	INIT_LIST_HEAD(&dev->work_list);

	bdi_writeback *wb = &dev->wb;
	// Has to come before the list heads, the lock and the delayed work are set up, as it would
	// wipe them.
	memset(wb, 0, sizeof(*wb));
	wb->owner = dev;
	wb->last_old_flush = jiffies;
	INIT_LIST_HEAD(&wb->b_dirty);
	INIT_LIST_HEAD(&wb->b_io);
	INIT_LIST_HEAD(&wb->b_more_io);
	INIT_LIST_HEAD(&wb->b_dirty_time);
	spin_lock_init(&wb->list_lock);
	INIT_DELAYED_WORK(&wb->dwork, bdi_writeback_workfn);

	for (s64 &stat : dev->stat)
		stat = 0;
	dev->dirty_exceeded = 0;
	dev->bw_time_stamp = jiffies;
	dev->written_stamp = 0;
	dev->dirtied_stamp = 0;
	// All four rates start from the same non-zero guess, which later measurements can move.
	dev->balanced_dirty_ratelimit = INIT_BW;
	dev->dirty_ratelimit = INIT_BW;
	dev->write_bandwidth = INIT_BW;
	dev->avg_write_bandwidth = INIT_BW;
	fprop_local_init(&dev->completions);
	// The timer is only prepared here, not armed. It gets the record's address as its argument, so
	// bdi_destroy() has to delete it before the record goes away.
	setup_timer(&dev->laptop_mode_wb_timer, laptop_mode_timer_expired, reinterpret_cast<unsigned long>(dev));
	return 0;
}

namespace {

// Creates the class device first and publishes the record afterwards, so a failed creation leaves
// neither list nor state changed. A second call for a registered record returns 0 and keeps the
// first name.
int bdi_register_va(bdi *dev, device *parent, const char *fmt, va_list args)
{
	if (dev->dev)
		return 0;
	// The record travels as the driver data of the new device; device_bdi() gets it back from
	// there when an attribute file is read or written.
	device *d = device_create_vargs(bdi_class, parent, 0, dev, fmt, args);
	if (IS_ERR(d))
		return static_cast<int>(PTR_ERR(d));
	dev->dev = d;
	unsigned long flags = arch_local_irq_save();
	// Atomic because the congestion bits live in the same word and are changed without switching
	// interrupts off.
	rmw_fetch_or(&dev->state, 1ul << BDI_REGISTERED, __ATOMIC_RELAXED);
	list_add_tail(&dev->bdi_list, &bdi_list);
	arch_local_irq_restore(flags);
	return 0;
}

}  // namespace

int bdi_register(bdi *dev, device *parent, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int ret = bdi_register_va(dev, parent, fmt, args);
	va_end(args);
	return ret;
}

// The name is major:minor, with 12 bits of major above 20 bits of minor: 0x800001 gives "8:1".
int bdi_register_dev(bdi *dev, u32 devt) { return bdi_register(dev, nullptr, "%u:%u", devt >> 20, devt & 0xFFFFF); }

// For callers without a device number. The name pointer is stored as it is, so the string must
// live as long as the record. In the device name it is cut to 28 characters and followed by a
// running number: the name "abc" with number 0 becomes "abc-0".
int bdi_setup_and_register(bdi *dev, const char *name)
{
	dev->name = name;
	dev->capabilities = 0;
	int err = bdi_init(dev);
	if (err)
		return err;
	// The 64-bit counter takes more than one instruction to step on a 32-bit machine; an interrupt
	// in between could otherwise hand out the same number. A failed registration still uses its
	// number up.
	unsigned long flags = arch_local_irq_save();
	long seq = static_cast<long>(bdi_sequence++);
	arch_local_irq_restore(flags);
	err = bdi_register(dev, nullptr, "%.28s-%ld", name, seq);
	if (err) {
		bdi_destroy(dev);
		return err;
	}
	return 0;
}

// Undoes registration in a fixed order: no new work, no list walkers, pending work finished, timer
// gone, class device gone. It also takes a record that was initialised but never registered, as
// the failure path above does, and then skips the list and the workqueue.
void bdi_destroy(bdi *dev)
{
	unsigned long flags = arch_local_irq_save();
	// The old value tells whether this call ended the registration. From here on
	// bdi_schedule_delayed_writeback() queues nothing more for the device.
	bool was_registered = rmw_fetch_and(&dev->state, ~(1ul << BDI_REGISTERED), __ATOMIC_RELAXED) &
			      (1ul << BDI_REGISTERED);
	if (was_registered)
		list_del_init(&dev->bdi_list);
	arch_local_irq_restore(flags);
	if (was_registered) {
		// No walker of the device list may still see it.
		synchronize_rcu();
		// The work function drains the list of an unregistered device
		// (nothing was queued when the workqueue could not be made).
		if (bdi_wq) {
			// A kick may be pending seconds ahead; delay 0 pulls it forward, and the flush then
			// waits until the work function has finished with the record.
			mod_delayed_work_on(WORK_CPU_UNBOUND, bdi_wq, &dev->wb.dwork, 0);
			flush_delayed_work(&dev->wb.dwork);
		}
	}
	del_timer(&dev->laptop_mode_wb_timer);
	// Goes through the same function as the sysfs store instead of writing the field, so whatever
	// is kept along with the ratio follows.
	bdi_apply_min_ratio(dev, 0);
	if (dev->dev) {
		device_unregister(dev->dev);
		dev->dev = nullptr;
	}
}

// ---- Congestion ---------------------------------------------------------------------------

void set_bdi_congested(bdi *dev, int sync)
{
	// The fetch-or returns the state from before, so the counter rises only on the step from clear
	// to set. Relaxed order is enough, as the counter is just a hint for wait_iff_congested().
	unsigned long bit = 1ul << congestion_bit(sync);
	if (!(rmw_fetch_or(&dev->state, bit, __ATOMIC_RELAXED) & bit))
		rmw_add_fetch(&nr_bdi_congested[sync ? 1 : 0], 1, __ATOMIC_RELAXED);
}

void clear_bdi_congested(bdi *dev, int sync)
{
	int index = sync ? 1 : 0;
	unsigned long bit = 1ul << congestion_bit(sync);
	if (rmw_fetch_and(&dev->state, ~bit, __ATOMIC_RELAXED) & bit)
		rmw_sub_fetch(&nr_bdi_congested[index], 1, __ATOMIC_RELAXED);
	// Always wake: a waiter may have timed its sleep on another device.
	if (waitqueue_active(&congestion_wqh[index]))
		wake_up_all(&congestion_wqh[index]);
}

// Sleeps without looking at any congestion bit: it ends at the next clear_bdi_congested() in this
// direction, for whatever device, or at the timeout. Signals do not end it. Returns the jiffies
// left.
long congestion_wait(int sync, long timeout)
{
	waitqueue_head *wqh = &congestion_wqh[sync ? 1 : 0];
	DEFINE_WAIT(wait);
	// Queued before going to sleep, so a wake-up that arrives in between is not lost.
	prepare_to_wait(wqh, &wait, TASK_UNINTERRUPTIBLE);
	long left = io_schedule_timeout(timeout);
	finish_wait(wqh, &wait);
	return left;
}

// Sleeps only when some device is congested in this direction and the zone is flagged too.
// Otherwise it just offers the CPU to others and charges that time to the timeout: of 10 jiffies,
// 3 spent away leave 7, and 12 leave 0.
long wait_iff_congested(zone *z, int sync, long timeout)
{
	int index = sync ? 1 : 0;
	if (__atomic_load_n(&nr_bdi_congested[index], __ATOMIC_RELAXED) == 0 || !zone_flag_test(z, ZF_CONGESTED)) {
		unsigned long start = jiffies;
		cond_resched();
		// The unsigned difference stays right when jiffies wraps around.
		long left = timeout - static_cast<long>(jiffies - start);
		return left > 0 ? left : 0;
	}
	return congestion_wait(sync, timeout);
}

// Looks without taking list_lock, so the answer may be outdated at once. Inodes on b_dirty_time do
// not count.
bool bdi_has_pending_dirty_inodes(bdi *dev)
{
	return !list_empty(&dev->wb.b_dirty) || !list_empty(&dev->wb.b_io) || !list_empty(&dev->wb.b_more_io);
}

void bdi_schedule_delayed_writeback(bdi *dev)
{
	// The interval is in hundredths of a second: 500 becomes 5000 ms.
	unsigned long delay = msecs_to_jiffies(dirty_writeback_interval * 10);
	// With interrupts off, the test of the registered bit and the queueing cannot be split by an
	// interrupt that unregisters the device.
	unsigned long flags = arch_local_irq_save();
	if (bdi_state_bit(dev, BDI_REGISTERED) && bdi_wq)
		queue_delayed_work_on(WORK_CPU_UNBOUND, bdi_wq, &dev->wb.dwork, delay);
	arch_local_irq_restore(flags);
}

// ---- Attributes of /sys/class/bdi/NAME ---------------------------------------------------------

namespace {

// The attribute text as a string: sysfs buffers need not end in a NUL.
template <typename T>
int parse_attribute(const char *buf, size_t count, int (*parse)(const char *, unsigned int, T *), T *value)
{
	char text[32];
	// At most 31 characters fit beside the NUL. Longer input is refused rather than cut, since a
	// cut number would be a different one.
	if (count >= sizeof(text))
		return -EINVAL;
	memcpy(text, buf, count);
	text[count] = '\0';
	return parse(text, 10, value);
}

}  // namespace

long bdi_read_ahead_kb_show(bdi *dev, char *buf)
{
	return sprintf(buf, "%lld\n", static_cast<long long>(dev->ra_pages) * 4);
}

long bdi_read_ahead_kb_store(bdi *dev, const char *buf, size_t count)
{
	unsigned long kb;
	int err = parse_attribute<unsigned long>(buf, count, kstrtoul, &kb);
	if (err)
		return err;
	// Rounds down to whole pages: with 4 KiB pages, 130 becomes 32 pages and reads back as 128,
	// and anything below 4 turns read-ahead off.
	dev->ra_pages = kb >> (PAGE_SHIFT - 10);
	return static_cast<long>(count);
}

long bdi_min_ratio_show(bdi *dev, char *buf) { return sprintf(buf, "%lld\n", static_cast<long long>(dev->min_ratio)); }

long bdi_min_ratio_store(bdi *dev, const char *buf, size_t count)
{
	unsigned int ratio;
	int err = parse_attribute<unsigned int>(buf, count, kstrtouint, &ratio);
	if (err)
		return err;
	err = bdi_apply_min_ratio(dev, ratio);
	// A store reports the whole input as consumed on success; a refused ratio reaches the writer
	// as the error of its write.
	return err ? err : static_cast<long>(count);
}

long bdi_max_ratio_show(bdi *dev, char *buf) { return sprintf(buf, "%lld\n", static_cast<long long>(dev->max_ratio)); }

long bdi_max_ratio_store(bdi *dev, const char *buf, size_t count)
{
	unsigned int ratio;
	int err = parse_attribute<unsigned int>(buf, count, kstrtouint, &ratio);
	if (err)
		return err;
	err = bdi_set_max_ratio(dev, ratio);
	return err ? err : static_cast<long>(count);
}

long bdi_stable_pages_required_show(bdi *dev, char *buf)
{
	return sprintf(buf, "%d\n", (dev->capabilities & BDI_CAP_STABLE_WRITES) ? 1 : 0);
}

// ---- Boot ------------------------------------------------------------------------------------

namespace {

bdi *device_bdi(device *dev) { return static_cast<bdi *>(dev_get_drvdata(dev)); }

long read_ahead_kb_show(device *dev, device_attr *, char *buf) { return bdi_read_ahead_kb_show(device_bdi(dev), buf); }
long read_ahead_kb_store(device *dev, device_attr *, const char *buf, size_t count)
{
	return bdi_read_ahead_kb_store(device_bdi(dev), buf, count);
}
long min_ratio_show(device *dev, device_attr *, char *buf) { return bdi_min_ratio_show(device_bdi(dev), buf); }
long min_ratio_store(device *dev, device_attr *, const char *buf, size_t count)
{
	return bdi_min_ratio_store(device_bdi(dev), buf, count);
}
long max_ratio_show(device *dev, device_attr *, char *buf) { return bdi_max_ratio_show(device_bdi(dev), buf); }
long max_ratio_store(device *dev, device_attr *, const char *buf, size_t count)
{
	return bdi_max_ratio_store(device_bdi(dev), buf, count);
}
long stable_pages_required_show(device *dev, device_attr *, char *buf)
{
	return bdi_stable_pages_required_show(device_bdi(dev), buf);
}

device_attr attr_read_ahead_kb = {{"read_ahead_kb", 0644}, read_ahead_kb_show, read_ahead_kb_store};
device_attr attr_min_ratio = {{"min_ratio", 0644}, min_ratio_show, min_ratio_store};
device_attr attr_max_ratio = {{"max_ratio", 0644}, max_ratio_show, max_ratio_store};
// Read-only, so there is no store function: the value follows a capability flag.
device_attr attr_stable_pages_required = {{"stable_pages_required", 0444}, stable_pages_required_show, nullptr};

// Both this list and the group list below end at the null entry.
sysfs_attr *bdi_dev_attrs[] = {
	&attr_read_ahead_kb.attr,
	&attr_min_ratio.attr,
	&attr_max_ratio.attr,
	&attr_stable_pages_required.attr,
	nullptr,
};
const sysfs_attr_group bdi_dev_group = {nullptr, nullptr, bdi_dev_attrs, nullptr};
const sysfs_attr_group *bdi_dev_groups[] = {&bdi_dev_group, nullptr};

}  // namespace

int bdi_class_init()
{
	device_class *cls = __class_create(nullptr, "bdi", nullptr);
	if (IS_ERR(cls))
		return static_cast<int>(PTR_ERR(cls));
	// Set before the class is published in bdi_class: the attribute files then come with each
	// device, and bdi_register_va() need not create them.
	cls->dev_groups = bdi_dev_groups;
	bdi_class = cls;
	return 0;
}

int bdi_writeback_boot_init()
{
	// Writeback has to go on when memory is short, as it is what frees dirty pages;
	// WORKQ_MEM_RECLAIM keeps a rescuer thread for that.
	bdi_wq = __alloc_workqueue_key("writeback", WORKQ_MEM_RECLAIM | WORKQ_FREEZABLE | WORKQ_UNBOUND | WORKQ_IN_SYSFS,
				       0, nullptr, nullptr);
	if (!bdi_wq)
		return -ENOMEM;
	return bdi_init(&noop_bdi);
}

// Postcore calls run before subsys calls, so the class exists by the time the workqueue and
// noop_bdi are set up.
postcore_initcall(bdi_class_init);
subsys_initcall(bdi_writeback_boot_init);

}  // namespace quarn
