// Disk events and their polling (see disk_events.h). A state is born
// blocked; registration unblocks it with a check at once; opens and
// media checks block and unblock it around their work; deletion blocks it
// for good. The check runs in a worker of
// "events_freezable_power_efficient" and calls the driver, which may
// sleep.
#include "disk_events.h"

#include "errno.h"
#include "jiffies.h"
#include "kobject.h"
#include "kstrtox.h"
#include "moduleparam.h"
#include "printk.h"
#include "slab.h"
#include "string.h"
#include "timer.h"
#include "vsprintf.h"

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "block."

namespace quarn {

// In milliseconds, with 0 turning default polling off. It counts only for disks whose own
// poll_msecs is negative.
unsigned long disk_events_dfl_poll_msecs;

namespace {

LIST_HEAD(disk_events_list);
DEFINE_MUTEX(disk_events_list_mutex);

struct event_name {
	unsigned int bit;
	const char *word;
	const char *uevent;
};
const event_name event_names[] = {
	{DISK_EVENT_MEDIA_CHANGE, "media_change", "DISK_MEDIA_CHANGE=1"},
	{DISK_EVENT_EJECT_REQUEST, "eject_request", "DISK_EJECT_REQUEST=1"},
};

// clearing_ptr is ev->clearing when the worker calls, but a local copy when disk_events_take calls
// with the worker blocked. The driver may sleep, so it is called before the spinlock is taken.
void events_check(disk_events_state *ev, unsigned int *clearing_ptr)
{
	gendisk *disk = ev->disk;
	unsigned int clearing = *clearing_ptr;
	unsigned int events = disk->fops->check_events(disk, clearing);

	unsigned long flags;
	spin_lock_irqsave(&ev->lock, flags);
	// Events already pending are masked out, so one the driver keeps reporting is announced once
	// until disk_events_take consumes it. Only the clearing bits handed to the driver are dropped
	// below; a bit that disk_events_kick added meanwhile stays for a later check.
	events &= ~ev->pending;
	ev->pending |= events;
	*clearing_ptr &= ~clearing;
	// The requeue is decided under the lock that guards block. A blocker therefore either is seen
	// here, and nothing is queued, or comes later and cancels what was queued.
	unsigned long intv = disk_events_poll_jiffies(disk);
	if (!ev->block && intv)
		queue_delayed_work(system_freezable_power_efficient_wq, &ev->dwork, intv);
	spin_unlock_irqrestore(&ev->lock, flags);

	// Only the events the disk lists are announced.
	char *envp[3] = {};
	// At most two strings are stored, one per table entry, so the third slot of envp stays null
	// and ends the list. A third entry in event_names needs a larger envp.
	int nr = 0;
	for (const event_name &e : event_names)
		if (events & disk->events & e.bit)
			envp[nr++] = const_cast<char *>(e.uevent);
	if (nr)
		kobject_uevent_env(&disk_to_dev(disk)->kobj, KOBJ_CHANGE, envp);
}

void events_work(work_struct *work)
{
	delayed_work *dwork = container_of(work, &delayed_work::work);
	disk_events_state *ev = container_of(dwork, &disk_events_state::dwork);
	events_check(ev, &ev->clearing);
}

// The caller must make sure that disk->ev is set. Blocks nest: a count of 2 drops to 1 and nothing
// is queued, while 1 drops to 0 and the work is queued.
void unblock_inner(gendisk *disk, bool check_now)
{
	disk_events_state *ev = disk->ev;
	unsigned long flags;
	spin_lock_irqsave(&ev->lock, flags);
	// An unbalanced unblock is ignored.
	if (ev->block <= 0 || --ev->block) {
		spin_unlock_irqrestore(&ev->lock, flags);
		return;
	}
	unsigned long intv = disk_events_poll_jiffies(disk);
	// The timer may run late by a quarter of the interval, 50 jiffies for an interval of 200, so
	// that wakeups can be batched.
	set_timer_slack(&ev->dwork.timer, static_cast<int>(intv / 4));
	if (check_now)
		queue_delayed_work(system_freezable_power_efficient_wq, &ev->dwork, 0);
	else if (intv)
		queue_delayed_work(system_freezable_power_efficient_wq, &ev->dwork, intv);
	spin_unlock_irqrestore(&ev->lock, flags);
}

gendisk *attr_disk(device *dev) { return dev_to_disk(dev); }

long events_show(device *dev, device_attr *, char *buf) { return disk_events_text(buf, attr_disk(dev)->events); }
long events_async_show(device *dev, device_attr *, char *buf)
{
	return disk_events_text(buf, attr_disk(dev)->async_events);
}
long events_poll_msecs_show(device *dev, device_attr *, char *buf)
{
	return sprintf(buf, "%ld\n", attr_disk(dev)->ev->poll_msecs);
}
long events_poll_msecs_store(device *dev, device_attr *, const char *buf, size_t count)
{
	gendisk *disk = attr_disk(dev);
	long intv;
	if (!count || sscanf(buf, "%ld", &intv) != 1)
		return -EINVAL;
	// -1 returns the disk to the module-wide default, 0 stops its polling, and a positive value is
	// its own interval.
	if (intv < -1)
		return -EINVAL;
	// Blocking cancels a check queued with the old interval. The check queued by the unblock then
	// requeues itself with the new one.
	disk_events_block(disk);
	disk->ev->poll_msecs = intv;
	unblock_inner(disk, true);
	return static_cast<long>(count);
}

const device_attr attr_events = {{"events", 0444}, events_show, nullptr};
const device_attr attr_events_async = {{"events_async", 0444}, events_async_show, nullptr};
const device_attr attr_events_poll_msecs = {{"events_poll_msecs", 0644}, events_poll_msecs_show,
					     events_poll_msecs_store};
const device_attr *const events_attrs[] = {&attr_events, &attr_events_async, &attr_events_poll_msecs};

int dfl_poll_set(char *val, const module_param_entry *kp)
{
	int ret = param_set_ulong(val, kp);
	if (ret < 0)
		return ret;
	mutex_lock(&disk_events_list_mutex);
	disk_events_state *ev;
	// A changed default is read only when a check requeues itself, so the listed disks are checked
	// now. The mask 0 adds nothing to clear.
	list_for_each_entry(ev, &disk_events_list, node)
		disk_events_kick(ev->disk, 0);
	mutex_unlock(&disk_events_list_mutex);
	return 0;
}

const module_param_ops dfl_poll_ops = {0, dfl_poll_set, param_get_ulong, nullptr};

}  // namespace

module_param_cb(events_dfl_poll_msecs, &dfl_poll_ops, &disk_events_dfl_poll_msecs, 0644);

int disk_events_set_dfl_poll_msecs(char *val)
{
	module_param_entry kp = {"events_dfl_poll_msecs", &dfl_poll_ops, 0644, -1, 0, &disk_events_dfl_poll_msecs};
	return dfl_poll_set(val, &kp);
}

// Both events give "media_change eject_request" with a newline and return 27; no known event gives
// an empty string and 0.
long disk_events_text(char *buf, unsigned int events)
{
	char *p = buf;
	for (const event_name &e : event_names) {
		if (!(events & e.bit))
			continue;
		if (p != buf)
			*p++ = ' ';
		p += sprintf(p, "%s", e.word);
	}
	if (p != buf)
		*p++ = '\n';
	*p = 0;
	return p - buf;
}

unsigned long disk_events_poll_jiffies(gendisk *disk)
{
	disk_events_state *ev = disk->ev;
	long intv_msecs = 0;
	// The disk's own setting wins, even when it is 0. Otherwise the default applies only if some
	// event is not reported asynchronously: with both events listed and only media change
	// asynchronous, the eject request still needs polling. A result of 0 means no polling.
	if (ev->poll_msecs >= 0)
		intv_msecs = ev->poll_msecs;
	else if (disk->events & ~disk->async_events)
		intv_msecs = static_cast<long>(disk_events_dfl_poll_msecs);
	return msecs_to_jiffies(static_cast<unsigned int>(intv_msecs));
}

void disk_events_block(gendisk *disk)
{
	disk_events_state *ev = disk->ev;
	if (!ev)
		return;
	// The mutex makes a second blocker wait until the first has finished cancelling, so no worker
	// check is running when either returns.
	mutex_lock(&ev->block_mutex);
	unsigned long flags;
	spin_lock_irqsave(&ev->lock, flags);
	bool cancel = !ev->block++;
	spin_unlock_irqrestore(&ev->lock, flags);
	// Cancelling waits for a running check, which takes ev->lock itself, so the spinlock must be
	// released first.
	if (cancel)
		cancel_delayed_work_sync(&ev->dwork);
	mutex_unlock(&ev->block_mutex);
}

void disk_events_unblock(gendisk *disk)
{
	if (disk->ev)
		unblock_inner(disk, false);
}

void disk_events_kick(gendisk *disk, unsigned int mask)
{
	disk_events_state *ev = disk->ev;
	if (!ev)
		return;
	unsigned long flags;
	spin_lock_irqsave(&ev->lock, flags);
	// While the disk is blocked only the mask is recorded, and the next check to run picks it up.
	ev->clearing |= mask;
	if (!ev->block)
		mod_delayed_work_on(WORK_CPU_UNBOUND, system_freezable_power_efficient_wq, &ev->dwork, 0);
	spin_unlock_irqrestore(&ev->lock, flags);
}

unsigned int disk_events_take(gendisk *disk, unsigned int mask)
{
	disk_events_state *ev = disk->ev;
	if (!ev) {
		// Disks without events answer through the old operation.
		if ((mask & DISK_EVENT_MEDIA_CHANGE) && disk->fops->media_changed && disk->fops->media_changed(disk))
			return DISK_EVENT_MEDIA_CHANGE;
		return 0;
	}
	disk_events_block(disk);

	unsigned long flags;
	spin_lock_irqsave(&ev->lock, flags);
	// Requests left by disk_events_kick are taken over along with the caller's mask, and the
	// shared field is emptied so that they are not cleared twice.
	unsigned int clearing = mask | ev->clearing;
	ev->clearing = 0;
	spin_unlock_irqrestore(&ev->lock, flags);

	events_check(ev, &clearing);

	unblock_inner(disk, clearing != 0);

	spin_lock_irqsave(&ev->lock, flags);
	// Only the requested events are consumed. With both pending and a mask of media change, the
	// eject request stays for a later caller.
	unsigned int pending = ev->pending & mask;
	ev->pending &= ~mask;
	spin_unlock_irqrestore(&ev->lock, flags);
	return pending;
}

void disk_alloc_events(gendisk *disk)
{
	if (!disk->fops->check_events)
		return;
	auto *ev = static_cast<disk_events_state *>(kzalloc(sizeof(disk_events_state), GFP_KERNEL));
	if (!ev) {
		printk(KERN_WARNING "%s: failed to initialize events\n", disk->disk_name);
		return;
	}
	INIT_LIST_HEAD(&ev->node);
	ev->disk = disk;
	spin_lock_init(&ev->lock);
	mutex_init(&ev->block_mutex);
	// This first block is dropped by disk_add_events, so no work is queued before the disk is
	// registered.
	ev->block = 1;
	ev->poll_msecs = -1;
	INIT_DELAYED_WORK(&ev->dwork, events_work);
	disk->ev = ev;
}

void disk_add_events(gendisk *disk)
{
	if (!disk->ev)
		return;
	device *dev = disk_to_dev(disk);
	for (const device_attr *attr : events_attrs) {
		if (device_create_file(dev, attr)) {
			printk(KERN_WARNING "%s: failed to create sysfs files for events\n", disk->disk_name);
			// A missing attribute is not fatal: the disk is still listed and checked.
			break;
		}
	}
	mutex_lock(&disk_events_list_mutex);
	list_add_tail(&disk->ev->node, &disk_events_list);
	mutex_unlock(&disk_events_list_mutex);
	// The first check runs at once.
	unblock_inner(disk, true);
}

void disk_del_events(gendisk *disk)
{
	if (!disk->ev)
		return;
	disk_events_block(disk);
	// Taking the mutex also waits for a dfl_poll_set that is still walking the list and may be
	// using this state.
	mutex_lock(&disk_events_list_mutex);
	list_del_init(&disk->ev->node);
	mutex_unlock(&disk_events_list_mutex);
	device *dev = disk_to_dev(disk);
	for (const device_attr *attr : events_attrs)
		device_remove_file(dev, attr);
}

void disk_release_events(gendisk *disk)
{
	// The work must not be queued or running any more. The block left in place by disk_del_events
	// ensures that, as does the initial one for a disk that was not added.
	kfree(disk->ev);
	disk->ev = nullptr;
}

}  // namespace quarn
