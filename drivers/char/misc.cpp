// The misc-device registry on major 10: fixed and dynamic minors, the
// "misc" class, routing of opens to the registered driver, /proc/misc;
// and the frame-buffer client notifier chain.
//
// misc_registry_mutex guards the list, the dynamic map and every open; it
// is dropped only while a module request runs.
#include "miscdevice.h"

#include "cdev.h"
#include "device.h"
#include "err.h"
#include "errno.h"
#include "init.h"
#include "kdev.h"
#include "kmod.h"
#include "module.h"
#include "mutex.h"
#include "notifier.h"
#include "printk.h"
#include "proc_fs.h"
#include "seq_file.h"
#include "slab.h"
#include "vfs.h"

namespace quarn {

namespace {

DEFINE_MUTEX(misc_registry_mutex);
LIST_HEAD(misc_device_list);
// Bit i set: dynamic minor 63 - i is in use. Changed under the mutex.
u64 misc_dynamic_minors;
// Set by misc_devices_init. misc_register passes it on without a check, so callers must run after
// that initcall.
device_class *misc_class;

BLOCKING_NOTIFIER_HEAD(fb_client_chain);

constexpr int MISC_DYNAMIC_COUNT = 64;

// Maps a minor to its bit in the map, 63 to bit 0 and 0 to bit 63. Minors outside 0 to 63, such as
// a fixed 183 (63 - 183 = -120), have no bit, and *bit is then not written.
bool misc_dynamic_slot(int minor, int *bit)
{
	int i = MISC_DYNAMIC_COUNT - 1 - minor;
	if (i < 0 || i >= MISC_DYNAMIC_COUNT)
		return false;
	*bit = i;
	return true;
}

void misc_dynamic_clear(int minor)
{
	int bit;
	if (misc_dynamic_slot(minor, &bit))
		misc_dynamic_minors &= ~(1ull << bit);
}

// A record is listed only between registration and deregistration; its
// link then points at neighbours, never at itself, null or the poison.
bool misc_is_registered(const misc_device *misc)
{
	const list_link *next = misc->list_link.next;
	return next && next != &misc->list_link && next != LIST_POISON1;
}

misc_device *misc_find(int minor)
{
	misc_device *c;
	list_for_each_entry(c, &misc_device_list, list_link) {
		if (c->minor == minor)
			return c;
	}
	return nullptr;
}

// The first record of the minor whose operations can be pinned.
const file_ops *misc_find_ops(int minor, misc_device **found)
{
	misc_device *c;
	list_for_each_entry(c, &misc_device_list, list_link) {
		if (c->minor != minor)
			continue;
		// On success the module's reference passes to the caller. A driver that cannot be pinned
		// looks the same as a missing one, so misc_major_open goes on to request a module.
		if (!c->fops || !module_get_if_module(c->fops->owner))
			return nullptr;
		*found = c;
		return c->fops;
	}
	return nullptr;
}

}  // namespace

int misc_register(misc_device *misc)
{
	// Links the record to itself before anything can fail, so misc_deregister on a record whose
	// registration failed returns -EINVAL instead of unlinking it.
	INIT_LIST_HEAD(&misc->list_link);
	mutex_lock(&misc_registry_mutex);
	if (misc->minor == MISC_DYNAMIC_MINOR) {
		int i = 0;
		// Takes the lowest clear bit, hence the highest free minor: with bits 0 and 2 set, i is 1
		// and the minor is 62. The bound is tested first, so the shift count stays below 64.
		while (i < MISC_DYNAMIC_COUNT && ((misc_dynamic_minors >> i) & 1))
			i++;
		if (i == MISC_DYNAMIC_COUNT) {
			mutex_unlock(&misc_registry_mutex);
			return -EBUSY;
		}
		// The chosen minor is written back to the record, where the caller can read it and where
		// deregistration finds it.
		misc->minor = MISC_DYNAMIC_COUNT - 1 - i;
		misc_dynamic_minors |= 1ull << i;
	} else if (misc_find(misc->minor)) {
		mutex_unlock(&misc_registry_mutex);
		return -EBUSY;
	}

	dev_t devt = MKDEV(MISC_MAJOR, misc->minor);
	// The record is passed as the device's driver data, from which misc_node_name later takes the
	// node name and mode. Those fields must be filled in before registering.
	device *dev = device_create_with_groups(misc_class, misc->parent, devt, misc, misc->groups, "%s",
						misc->name);
	if (IS_ERR(dev)) {
		int err = static_cast<int>(PTR_ERR(dev));
		misc_dynamic_clear(misc->minor);
		misc->this_device = nullptr;
		mutex_unlock(&misc_registry_mutex);
		return err;
	}
	misc->this_device = dev;
	list_add(&misc->list_link, &misc_device_list);
	mutex_unlock(&misc_registry_mutex);
	return 0;
}

int misc_deregister(misc_device *misc)
{
	// A second call is refused too, because list_del leaves the poison value in the link.
	if (!misc_is_registered(misc))
		return -EINVAL;
	mutex_lock(&misc_registry_mutex);
	list_del(&misc->list_link);
	device_destroy(misc_class, MKDEV(MISC_MAJOR, misc->minor));
	misc_dynamic_clear(misc->minor);
	mutex_unlock(&misc_registry_mutex);
	return 0;
}

int misc_major_open(inode_cache *inode, filp *file)
{
	int minor = static_cast<int>(inode->rdev & 0xfffff);
	misc_device *c = nullptr;
	mutex_lock(&misc_registry_mutex);
	const file_ops *new_fops = misc_find_ops(minor, &c);
	if (!new_fops) {
		// Must be released here: a module that registers a misc device while loading takes this
		// mutex in misc_register. The list may have changed meanwhile, so the lookup is repeated,
		// and it alone decides whether the open succeeds.
		mutex_unlock(&misc_registry_mutex);
		__request_module(true, "char-major-%d-%d", MISC_MAJOR, minor);
		mutex_lock(&misc_registry_mutex);
		new_fops = misc_find_ops(minor, &c);
		if (!new_fops) {
			mutex_unlock(&misc_registry_mutex);
			return -ENODEV;
		}
	}
	// Lets the driver's open method find its own record.
	file->private_data = c;
	if (file->ops)
		module_put_if_module(file->ops->owner);
	file->ops = new_fops;
	// Called with the mutex held, so a driver's open must not register or deregister a misc
	// device, which would deadlock.
	int err = file->ops->open ? file->ops->open(inode, file) : 0;
	mutex_unlock(&misc_registry_mutex);
	return err;
}

namespace {

char *misc_node_name(device *dev, u16 *mode)
{
	auto *c = static_cast<misc_device *>(dev_get_drvdata(dev));
	if (!c)
		return nullptr;
	if (mode && c->mode)
		*mode = c->mode;
	// The name is a fresh copy that the caller must free; null means the record asks for no
	// special name.
	return c->nodename ? kstrdup(c->nodename, GFP_KERNEL) : nullptr;
}

void *misc_proc_start(seq_file_state *, loff_t *pos)
{
	// Locked even if the position is past the end, because misc_proc_stop unlocks unconditionally.
	// Holding it across the walk keeps records from being unlinked under the iterator.
	mutex_lock(&misc_registry_mutex);
	return seq_list_start(&misc_device_list, *pos);
}

void *misc_proc_next(seq_file_state *, void *v, loff_t *pos) { return seq_list_next(v, &misc_device_list, pos); }

void misc_proc_stop(seq_file_state *, void *) { mutex_unlock(&misc_registry_mutex); }

int misc_proc_show(seq_file_state *m, void *v)
{
	auto *c = list_entry(static_cast<list_link *>(v), misc_device, list_link);
	// The minor is padded to three columns, as in "183 hw_random" or " 63 " followed by a name.
	seq_printf(m, "%3i %s\n", c->minor, c->name ? c->name : "");
	return 0;
}

const seq_iter_ops misc_proc_seq_ops = {
	.start = misc_proc_start,
	.stop = misc_proc_stop,
	.next = misc_proc_next,
	.show = misc_proc_show,
};

int misc_proc_open(inode_cache *, filp *file) { return seq_open(file, &misc_proc_seq_ops); }

const file_ops misc_proc_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = misc_proc_open,
	.release = seq_release,
};

const file_ops misc_major_ops = {
	.llseek = noop_llseek,
	.open = misc_major_open,
};

int misc_devices_init()
{
	// The proc entry is optional: a null result does not stop setup, and the error paths remove
	// the entry only if it was created.
	proc_entry *ret = proc_create_data("misc", 0, nullptr, &misc_proc_fops, nullptr);
	device_class *cls = __class_create(nullptr, "misc", nullptr);
	if (IS_ERR(cls)) {
		if (ret)
			remove_proc_entry("misc", nullptr);
		return static_cast<int>(PTR_ERR(cls));
	}
	misc_class = cls;
	if (__register_chrdev(MISC_MAJOR, 0, 256, "misc", &misc_major_ops) < 0) {
		printk("unable to get major %d for misc devices\n", MISC_MAJOR);
		class_destroy(cls);
		misc_class = nullptr;
		if (ret)
			remove_proc_entry("misc", nullptr);
		return -EIO;
	}
	cls->devnode = misc_node_name;
	return 0;
}
subsys_initcall(misc_devices_init);

}  // namespace

int fb_register_client(notifier_entry *nb) { return blocking_notifier_chain_register(&fb_client_chain, nb); }
int fb_unregister_client(notifier_entry *nb) { return blocking_notifier_chain_unregister(&fb_client_chain, nb); }
// The chain is a blocking one, so callbacks may sleep and this must be called from a context that
// can sleep.
int fb_notifier_call_chain(unsigned long event, void *data)
{
	return blocking_notifier_call_chain(&fb_client_chain, event, data);
}

}  // namespace quarn
