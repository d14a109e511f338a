// Mounting by MTD device: "mtd:NAME" names the device by its MTD name,
// "mtdN" by its number, and the path of an mtdblock node by the node's
// minor. The superblock is found or made per device and file-system type,
// and keeps the use reference the lookup took until kill_mtd_super.
#include "mtd_super.h"

#include "block_dev.h"
#include "ctype.h"
#include "err.h"
#include "errno.h"
#include "fs.h"
#include "kdev.h"
#include "kstrtox.h"
#include "mtd.h"
#include "mtd_blktrans.h"
#include "printk.h"
#include "string.h"

namespace quarn {

namespace {

int mtd_super_test(super_block *sb, void *data) { return sb->s_mtd == data; }

int mtd_super_set(super_block *sb, void *data)
{
	auto *mtd = static_cast<mtd_device *>(data);
	sb->s_mtd = mtd;
	sb->s_dev = MKDEV(MTD_BLOCK_MAJOR, static_cast<unsigned int>(mtd->number));
	sb->s_bdi = mtd->backing_device;
	return 0;
}

// Takes over the use reference on mtd.
dentry *mount_mtd_on(fs_type_entry *type, int flags, void *data, int (*fill_super)(super_block *, void *, int),
		     mtd_device *mtd)
{
	super_block *sb = sget(type, mtd_super_test, mtd_super_set, flags, mtd);
	if (IS_ERR(sb)) {
		put_mtd_device(mtd);
		return ERR_PTR<dentry>(PTR_ERR(sb));
	}
	if (sb->s_root) {
		// Mounted already: the superblock holds its own reference.
		put_mtd_device(mtd);
		return dget(sb->s_root);
	}
	int err = fill_super(sb, data, (flags & MS_SILENT) ? 1 : 0);
	if (err) {
		deactivate_locked_super(sb);
		return ERR_PTR<dentry>(err);
	}
	sb->s_flags |= MS_ACTIVE;
	return dget(sb->s_root);
}

dentry *mount_mtd_number(fs_type_entry *type, int flags, void *data, int (*fill_super)(super_block *, void *, int),
			 int number)
{
	mtd_device *mtd = get_mtd_device(nullptr, number);
	if (IS_ERR(mtd))
		return ERR_PTR<dentry>(PTR_ERR(mtd));
	return mount_mtd_on(type, flags, data, fill_super, mtd);
}

}  // namespace

dentry *mount_mtd(fs_type_entry *type, int flags, const char *dev_name, void *data,
		  int (*fill_super)(super_block *, void *, int))
{
	if (!dev_name)
		return ERR_PTR<dentry>(-EINVAL);

	if (!strncmp(dev_name, "mtd:", 4)) {
		mtd_device *mtd = get_mtd_device_nm(dev_name + 4);
		if (!IS_ERR(mtd))
			return mount_mtd_on(type, flags, data, fill_super, mtd);
		printk(KERN_NOTICE "MTD: MTD device with name \"%s\" not found.\n", dev_name + 4);
	} else if (!strncmp(dev_name, "mtd", 3) && isdigit(dev_name[3])) {
		char *end;
		unsigned long number = simple_strtoul(dev_name + 3, &end, 0);
		if (!*end)
			return mount_mtd_number(type, flags, data, fill_super, static_cast<int>(number));
	}

	bdev_cache *bdev = lookup_bdev(dev_name);
	if (IS_ERR(bdev))
		return ERR_PTR<dentry>(PTR_ERR(bdev));
	u32 devt = bdev->bd_devt;
	bdput(bdev);
	if (MAJOR(devt) != static_cast<unsigned int>(MTD_BLOCK_MAJOR)) {
		if (!(flags & MS_SILENT))
			printk(KERN_NOTICE "MTD: Attempt to mount non-MTD device \"%s\"\n", dev_name);
		return ERR_PTR<dentry>(-EINVAL);
	}
	return mount_mtd_number(type, flags, data, fill_super, static_cast<int>(MINOR(devt)));
}

void kill_mtd_super(super_block *sb)
{
	generic_shutdown_super(sb);
	put_mtd_device(static_cast<mtd_device *>(sb->s_mtd));
	sb->s_mtd = nullptr;
}

}  // namespace quarn
