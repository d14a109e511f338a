// Misc devices: small drivers that each need one node share character
// major 10. A driver registers a misc_device; opens of (10, minor) then
// reach its file operations. /proc/misc lists the registry.
//
// The frame-buffer client chain lives here too: a blocking notifier chain
// for frame-buffer events (no frame-buffer driver calls it in this system).
#pragma once

#include "list.h"
#include "types.h"

namespace quarn {

struct device;
struct file_ops;
struct filp;
struct inode_cache;
struct notifier_entry;
struct sysfs_attr_group;

constexpr int MISC_MAJOR = 10;
constexpr int MISC_DYNAMIC_MINOR = 255;
constexpr int HWRNG_MINOR = 183;

struct misc_device {
	int minor;  // MISC_DYNAMIC_MINOR asks for one (63 down to 0)
	const char *name;
	const file_ops *fops;
	list_link list_link;  // pointing to itself: not registered
	device *parent;
	device *this_device;  // the class device made at registration
	const sysfs_attr_group **groups;
	const char *nodename;
	u16 mode;
};

// 0, -EBUSY (no dynamic minor left, or the fixed minor is taken) or the
// class device's error.
int misc_register(misc_device *misc);
// 0, or -EINVAL for a record that is not registered.
int misc_deregister(misc_device *misc);
int misc_major_open(inode_cache *inode, filp *file);

int fb_register_client(notifier_entry *nb);
int fb_unregister_client(notifier_entry *nb);
int fb_notifier_call_chain(unsigned long event, void *data);

}  // namespace quarn
