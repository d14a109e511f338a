// The MTD registry: devices numbered lowest-free-first, each with its
// "mtd%d" class device (and the attribute-less "mtd%dro" beside it), its
// line in /proc/mtd and its users told; use references that keep a device
// from going away; the registration of a driver's device with its
// partitions; and the core's start-up.
//
// mtd_table_mutex guards the registry, the users and every use count.
#include "mtd.h"

#include "backing_dev.h"
#include "err.h"
#include "errno.h"
#include "idr.h"
#include "init.h"
#include "kdev.h"
#include "kstrtox.h"
#include "module.h"
#include "mutex.h"
#include "panic.h"
#include "printk.h"
#include "proc_fs.h"
#include "seq_file.h"
#include "slab.h"
#include "string.h"
#include "vfs.h"
#include "vsprintf.h"

#include "mtd_internal.h"

namespace quarn {

namespace {

DEFINE_MUTEX(mtd_table_mutex);
DEFINE_IDR(mtd_registry);
LIST_HEAD(mtd_users);
bdi mtd_backing_info;

int mtd_class_suspend(device *dev, int)
{
	mtd_device *mtd = dev_to_mtd(dev);
	if (!mtd || !mtd->suspend)
		return 0;
	return mtd->suspend(mtd);
}

int mtd_class_resume(device *dev)
{
	mtd_device *mtd = dev_to_mtd(dev);
	if (mtd && mtd->resume)
		mtd->resume(mtd);
	return 0;
}

device_class mtd_sysfs_class = {
	.name = "mtd",
	.suspend = mtd_class_suspend,
	.resume = mtd_class_resume,
};

// ---- The class device's attributes ------------------------------------------------------

const char *mtd_type_text(u8 type)
{
	static const char *const texts[] = {"absent", "ram", "rom", "nor", "nand", "unknown",
					    "dataflash", "ubi", "mlc-nand"};
	return type < sizeof(texts) / sizeof(texts[0]) ? texts[type] : "unknown";
}

constexpr size_t SHOW_SIZE = 4096;

long mtd_type_show(device *dev, device_attr *, char *buf)
{
	return snprintf(buf, SHOW_SIZE, "%s\n", mtd_type_text(dev_to_mtd(dev)->type));
}
long mtd_flags_show(device *dev, device_attr *, char *buf)
{
	return snprintf(buf, SHOW_SIZE, "0x%lx\n", static_cast<unsigned long>(dev_to_mtd(dev)->flags));
}
long mtd_size_show(device *dev, device_attr *, char *buf)
{
	return snprintf(buf, SHOW_SIZE, "%llu\n", static_cast<unsigned long long>(dev_to_mtd(dev)->size));
}
long mtd_erasesize_show(device *dev, device_attr *, char *buf)
{
	return snprintf(buf, SHOW_SIZE, "%lu\n", static_cast<unsigned long>(dev_to_mtd(dev)->erasesize));
}
long mtd_writesize_show(device *dev, device_attr *, char *buf)
{
	return snprintf(buf, SHOW_SIZE, "%lu\n", static_cast<unsigned long>(dev_to_mtd(dev)->writesize));
}
long mtd_subpagesize_show(device *dev, device_attr *, char *buf)
{
	mtd_device *mtd = dev_to_mtd(dev);
	return snprintf(buf, SHOW_SIZE, "%u\n", mtd->writesize >> mtd->subpage_shift);
}
long mtd_oobsize_show(device *dev, device_attr *, char *buf)
{
	return snprintf(buf, SHOW_SIZE, "%lu\n", static_cast<unsigned long>(dev_to_mtd(dev)->oobsize));
}
long mtd_numeraseregions_show(device *dev, device_attr *, char *buf)
{
	return snprintf(buf, SHOW_SIZE, "%u\n", static_cast<unsigned int>(dev_to_mtd(dev)->numeraseregions));
}
long mtd_name_show(device *dev, device_attr *, char *buf)
{
	return snprintf(buf, SHOW_SIZE, "%s\n", dev_to_mtd(dev)->name);
}
long mtd_ecc_strength_show(device *dev, device_attr *, char *buf)
{
	return snprintf(buf, SHOW_SIZE, "%u\n", dev_to_mtd(dev)->ecc_strength);
}
long mtd_ecc_step_size_show(device *dev, device_attr *, char *buf)
{
	return snprintf(buf, SHOW_SIZE, "%u\n", dev_to_mtd(dev)->ecc_step_size);
}
long mtd_corrected_bits_show(device *dev, device_attr *, char *buf)
{
	return snprintf(buf, SHOW_SIZE, "%u\n", dev_to_mtd(dev)->ecc_counters.corrected_bits);
}
long mtd_ecc_failures_show(device *dev, device_attr *, char *buf)
{
	return snprintf(buf, SHOW_SIZE, "%u\n", dev_to_mtd(dev)->ecc_counters.ecc_failures);
}
long mtd_bad_blocks_show(device *dev, device_attr *, char *buf)
{
	return snprintf(buf, SHOW_SIZE, "%u\n", dev_to_mtd(dev)->ecc_counters.bad_blocks);
}
long mtd_bbt_blocks_show(device *dev, device_attr *, char *buf)
{
	return snprintf(buf, SHOW_SIZE, "%u\n", dev_to_mtd(dev)->ecc_counters.bbt_blocks);
}
long mtd_bitflip_threshold_show(device *dev, device_attr *, char *buf)
{
	return snprintf(buf, SHOW_SIZE, "%u\n", dev_to_mtd(dev)->bitflip_threshold);
}

// Stored unchecked: the administrator may ask for any threshold.
long mtd_bitflip_threshold_store(device *dev, device_attr *, const char *buf, size_t count)
{
	unsigned int value;
	int err = kstrtouint(buf, 0, &value);
	if (err)
		return err;
	dev_to_mtd(dev)->bitflip_threshold = value;
	return static_cast<long>(count);
}

device_attr dev_attr_type = {{"type", 0444}, mtd_type_show, nullptr};
device_attr dev_attr_flags = {{"flags", 0444}, mtd_flags_show, nullptr};
device_attr dev_attr_size = {{"size", 0444}, mtd_size_show, nullptr};
device_attr dev_attr_erasesize = {{"erasesize", 0444}, mtd_erasesize_show, nullptr};
device_attr dev_attr_writesize = {{"writesize", 0444}, mtd_writesize_show, nullptr};
device_attr dev_attr_subpagesize = {{"subpagesize", 0444}, mtd_subpagesize_show, nullptr};
device_attr dev_attr_oobsize = {{"oobsize", 0444}, mtd_oobsize_show, nullptr};
device_attr dev_attr_numeraseregions = {{"numeraseregions", 0444}, mtd_numeraseregions_show, nullptr};
device_attr dev_attr_name = {{"name", 0444}, mtd_name_show, nullptr};
device_attr dev_attr_ecc_strength = {{"ecc_strength", 0444}, mtd_ecc_strength_show, nullptr};
device_attr dev_attr_ecc_step_size = {{"ecc_step_size", 0444}, mtd_ecc_step_size_show, nullptr};
device_attr dev_attr_corrected_bits = {{"corrected_bits", 0444}, mtd_corrected_bits_show, nullptr};
device_attr dev_attr_ecc_failures = {{"ecc_failures", 0444}, mtd_ecc_failures_show, nullptr};
device_attr dev_attr_bad_blocks = {{"bad_blocks", 0444}, mtd_bad_blocks_show, nullptr};
device_attr dev_attr_bbt_blocks = {{"bbt_blocks", 0444}, mtd_bbt_blocks_show, nullptr};
device_attr dev_attr_bitflip_threshold = {{"bitflip_threshold", 0644}, mtd_bitflip_threshold_show,
					  mtd_bitflip_threshold_store};

sysfs_attr *mtd_attrs[] = {
	&dev_attr_type.attr,
	&dev_attr_flags.attr,
	&dev_attr_size.attr,
	&dev_attr_erasesize.attr,
	&dev_attr_writesize.attr,
	&dev_attr_subpagesize.attr,
	&dev_attr_oobsize.attr,
	&dev_attr_numeraseregions.attr,
	&dev_attr_name.attr,
	&dev_attr_ecc_strength.attr,
	&dev_attr_ecc_step_size.attr,
	&dev_attr_corrected_bits.attr,
	&dev_attr_ecc_failures.attr,
	&dev_attr_bad_blocks.attr,
	&dev_attr_bbt_blocks.attr,
	&dev_attr_bitflip_threshold.attr,
	nullptr,
};

const sysfs_attr_group mtd_group = {.attrs = mtd_attrs};
const sysfs_attr_group *mtd_groups[] = {&mtd_group, nullptr};

// The last reference to "mtd%d" is gone: its read-only twin goes too.
void mtd_device_release(device *dev)
{
	device_destroy(&mtd_sysfs_class, dev->devt + 1);
}

const device_kind mtd_device_kind = {
	.name = "mtd",
	.groups = mtd_groups,
	.release = mtd_device_release,
};

int mtd_reboot_hook_call(notifier_entry *nb, unsigned long, void *)
{
	mtd_device *mtd = container_of(nb, &mtd_device::reboot_hook);
	mtd->reboot(mtd);
	return 0;
}

inline u32 mtd_log2_or_zero(u32 size)
{
	return size && !(size & (size - 1)) ? static_cast<u32>(__builtin_ctz(size)) : 0;
}

}  // namespace

void mtd_table_lock() { mutex_lock(&mtd_table_mutex); }
void mtd_table_unlock() { mutex_unlock(&mtd_table_mutex); }

mtd_device *__mtd_next_device(int number)
{
	return static_cast<mtd_device *>(idr_get_next(&mtd_registry, &number));
}

#define mtd_for_each_device(mtd) \
	for (mtd = __mtd_next_device(0); mtd; mtd = __mtd_next_device(mtd->number + 1))

int mtd_registry_add(mtd_device *mtd)
{
	mtd->backing_device = &mtd_backing_info;
	mutex_lock(&mtd_table_mutex);
	int number = idr_alloc(&mtd_registry, mtd, 0, 0, GFP_KERNEL);
	if (number < 0) {
		mutex_unlock(&mtd_table_mutex);
		return 1;
	}
	mtd->number = number;
	mtd->use_count = 0;
	if (!mtd->bitflip_threshold)
		mtd->bitflip_threshold = mtd->ecc_strength;
	mtd->erase_shift = mtd_log2_or_zero(mtd->erasesize);
	mtd->write_shift = mtd_log2_or_zero(mtd->writesize);
	mtd->erase_mask = (1u << mtd->erase_shift) - 1;
	mtd->write_mask = (1u << mtd->write_shift) - 1;

	if ((mtd->flags & MTD_WRITABLE) && (mtd->flags & MTD_POWERUP_LOCKED)) {
		int err = mtd_unlock(mtd, 0, mtd->size);
		if (err && err != -EOPNOTSUPP)
			printk(KERN_WARNING "%s: unlock failed, writes may not work\n", mtd->name);
	}

	device *dev = &mtd->device;
	dev->kind = &mtd_device_kind;
	dev->cls = &mtd_sysfs_class;
	dev->devt = MKDEV(MTD_CHAR_MAJOR, number * 2);
	dev_set_name(dev, "mtd%d", number);
	dev_set_drvdata(dev, mtd);
	if (device_register(dev)) {
		idr_remove(&mtd_registry, number);
		mutex_unlock(&mtd_table_mutex);
		return 1;
	}
	// The read-only node's device; a failure leaves the node without one.
	device_create(&mtd_sysfs_class, dev->parent, MKDEV(MTD_CHAR_MAJOR, number * 2 + 1), nullptr,
		      "mtd%dro", number);

	mtd_user *user;
	list_for_each_entry(user, &mtd_users, list)
		user->add(mtd);
	mutex_unlock(&mtd_table_mutex);
	return 0;
}

// The users hear of the removal even when the device stays because it is
// still in use: they let go of it, and the holders of references see it
// disappear when they drop theirs.
int mtd_registry_remove(mtd_device *mtd)
{
	int ret;
	mutex_lock(&mtd_table_mutex);
	if (mtd->number < 0 || idr_find(&mtd_registry, mtd->number) != mtd) {
		ret = -ENODEV;
		goto out;
	}
	mtd_user *user;
	list_for_each_entry(user, &mtd_users, list)
		user->remove(mtd);
	if (mtd->use_count) {
		printk(KERN_NOTICE "Removing MTD device #%d (%s) with use count %d\n", mtd->number, mtd->name,
		       mtd->use_count);
		ret = -EBUSY;
	} else {
		device_unregister(&mtd->device);
		idr_remove(&mtd_registry, mtd->number);
		ret = 0;
	}
out:
	mutex_unlock(&mtd_table_mutex);
	return ret;
}

int mtd_device_parse_register(mtd_device *mtd, const char *const *parser_names, void *parser_data,
			      const mtd_partition_spec *parts, int nr_parts)
{
	mtd_partition_spec *list = nullptr;
	int ret = mtd_parse_partitions(mtd, parser_names, &list, parser_data);
	if (ret <= 0 && parts && nr_parts) {
		if (nr_parts < 0) {
			ret = nr_parts;
		} else {
			list = static_cast<mtd_partition_spec *>(
				kmemdup(parts, sizeof(*parts) * static_cast<size_t>(nr_parts), GFP_KERNEL));
			ret = list ? nr_parts : -ENOMEM;
		}
	}

	if (ret > 0)
		ret = mtd_add_partitions(mtd, list, ret);
	else if (ret == 0)
		ret = mtd_registry_add(mtd) ? -ENODEV : 0;

	// Once per device, however often its driver registers it.
	if (mtd->reboot && !mtd->reboot_hook.notifier_call) {
		mtd->reboot_hook.notifier_call = mtd_reboot_hook_call;
		register_reboot_notifier(&mtd->reboot_hook);
	}
	kfree(list);
	return ret;
}

int mtd_device_unregister(mtd_device *mtd)
{
	if (mtd->reboot && mtd->reboot_hook.notifier_call) {
		unregister_reboot_notifier(&mtd->reboot_hook);
		mtd->reboot_hook.notifier_call = nullptr;
	}
	int ret = mtd_remove_partitions(mtd);
	if (ret)
		return ret;
	if (!device_is_registered(&mtd->device))
		return 0;
	return mtd_registry_remove(mtd);
}

// ---- Use references -------------------------------------------------------------------------

int __get_mtd_device(mtd_device *mtd)
{
	if (!module_get_if_module(mtd->owner))
		return -ENODEV;
	if (mtd->get_device) {
		int err = mtd->get_device(mtd);
		if (err) {
			module_put_if_module(mtd->owner);
			return err;
		}
	}
	mtd->use_count++;
	return 0;
}

mtd_device *get_mtd_device(mtd_device *mtd, int number)
{
	mtd_device *found = nullptr;
	mutex_lock(&mtd_table_mutex);
	if (number == -1) {
		mtd_device *m;
		mtd_for_each_device(m) {
			if (m == mtd) {
				found = m;
				break;
			}
		}
	} else if (number >= 0) {
		found = static_cast<mtd_device *>(idr_find(&mtd_registry, number));
		if (mtd && mtd != found)
			found = nullptr;
	}
	int err = found ? __get_mtd_device(found) : -ENODEV;
	mutex_unlock(&mtd_table_mutex);
	return err ? ERR_PTR<mtd_device>(err) : found;
}

mtd_device *get_mtd_device_nm(const char *name)
{
	mtd_device *found = nullptr, *m;
	mutex_lock(&mtd_table_mutex);
	mtd_for_each_device(m) {
		if (!strcmp(name, m->name)) {
			found = m;
			break;
		}
	}
	int err = found ? __get_mtd_device(found) : -ENODEV;
	mutex_unlock(&mtd_table_mutex);
	return err ? ERR_PTR<mtd_device>(err) : found;
}

void __put_mtd_device(mtd_device *mtd)
{
	mtd->use_count--;
	if (mtd->put_device)
		mtd->put_device(mtd);
	module_put_if_module(mtd->owner);
}

void put_mtd_device(mtd_device *mtd)
{
	mutex_lock(&mtd_table_mutex);
	__put_mtd_device(mtd);
	mutex_unlock(&mtd_table_mutex);
}

// ---- Users --------------------------------------------------------------------------------

int register_mtd_user(mtd_user *user)
{
	mutex_lock(&mtd_table_mutex);
	list_add(&user->list, &mtd_users);
	mtd_device *mtd;
	mtd_for_each_device(mtd)
		user->add(mtd);
	mutex_unlock(&mtd_table_mutex);
	return 0;
}

int unregister_mtd_user(mtd_user *user)
{
	mutex_lock(&mtd_table_mutex);
	mtd_device *mtd;
	mtd_for_each_device(mtd)
		user->remove(mtd);
	list_del(&user->list);
	mutex_unlock(&mtd_table_mutex);
	return 0;
}

// ---- /proc/mtd and start-up ---------------------------------------------------------------

namespace {

int mtd_proc_show(seq_file_state *m, void *)
{
	seq_puts(m, "dev:    size   erasesize  name\n");
	mutex_lock(&mtd_table_mutex);
	mtd_device *mtd;
	mtd_for_each_device(mtd) {
		seq_printf(m, "mtd%d: %8.8llx %8.8x \"%s\"\n", mtd->number, static_cast<unsigned long long>(mtd->size),
			   mtd->erasesize, mtd->name);
	}
	mutex_unlock(&mtd_table_mutex);
	return 0;
}

int mtd_proc_open(inode_cache *, filp *file) { return single_open(file, mtd_proc_show, nullptr); }

const file_ops mtd_proc_ops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = mtd_proc_open,
	.release = single_release,
};

}  // namespace

int mtd_core_init()
{
	proc_entry *proc;
	int ret = class_register(&mtd_sysfs_class);
	if (ret)
		goto err_reg;

	ret = bdi_init(&mtd_backing_info);
	if (!ret) {
		ret = bdi_register(&mtd_backing_info, nullptr, "%s", "mtd");
		if (ret)
			bdi_destroy(&mtd_backing_info);
	}
	if (ret)
		goto err_bdi;

	proc = proc_create_data("mtd", 0, nullptr, &mtd_proc_ops, nullptr);
	ret = mtd_char_init();
	if (ret)
		goto err_char;
	return 0;

err_char:
	if (proc)
		remove_proc_entry("mtd", nullptr);
err_bdi:
	class_unregister(&mtd_sysfs_class);
err_reg:
	printk(KERN_ERR "Error registering mtd class or bdi: %d\n", ret);
	return ret;
}
device_initcall(mtd_core_init);

}  // namespace quarn
