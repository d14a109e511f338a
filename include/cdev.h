// Character devices: drivers claim ranges of device numbers (shown in
// /proc/devices) and bind file operations to them through cdev records;
// opening a character-device inode finds the driver by its number.
#pragma once

#include "kdev.h"
#include "kobject.h"
#include "list.h"
#include "types.h"

namespace quarn {

struct file_ops;
struct filp;
struct inode_cache;
struct module;
struct seq_file;

// A character device bound to [dev, dev + count). The kobject counts the
// open files and bound inodes; it is never shown in sysfs.
struct cdev {
	kobject kobj;
	module *owner;
	const file_ops *ops;
	list_link inodes;  // bound inodes, through inode_cache::devices
	dev_t dev;
	unsigned int count;
};

// Number ranges. 0 or a negative error (-EBUSY for an overlap, -ENOMEM).
int register_chrdev_region(u32 first, unsigned int count, const char *name);
// Under a free major chosen from 254 down; *first = its first number.
int alloc_chrdev_region(u32 *first, unsigned int first_minor, unsigned int count, const char *name);
void unregister_chrdev_region(u32 first, unsigned int count);

// A range with a cdev of its own; major 0 chooses one. 0 (or the chosen
// major) or a negative error.
int __register_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char *name,
		      const file_ops *fops);
void __unregister_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char *name);

// Embedded and allocated cdev records.
void cdev_init(cdev *cd, const file_ops *fops);
cdev *cdev_alloc();
int cdev_add(cdev *cd, dev_t dev, unsigned int count);
void cdev_del(cdev *cd);
// A reference (null while its module goes away) and its release.
cdev *cdev_get_live(cdev *cd);
void cdev_release_ref(cdev *cd);

// The default operations of character-device inodes: open finds the
// driver and hands the file to its operations.
extern const file_ops chrdev_default_ops;
int chrdev_file_open(inode_cache *inode, filp *file);
// An inode being destroyed leaves its cdev.
void chrdev_unbind_inode(inode_cache *inode);

// The /proc/devices lines of hash slot index ("%3d %s\n" each).
constexpr unsigned int CHRDEV_MAJOR_HASH_SIZE = 255;
void chrdev_print_major_line(seq_file *m, int index);

// Boot: the map from numbers to cdevs, with the module-request probe.
void chrdev_map_init();

}  // namespace quarn
