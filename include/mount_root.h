// The root file system: boot-style device names, the root device number
// and the in-memory root file system type "rootfs".
#pragma once

#include "kdev.h"

namespace quarn {

// The root's device number (0 when unknown). The architecture set-up sets
// it to the RAM disk (1:0) when the loader passed a valid one.
extern dev_t root_device_number;

// "/dev/<disk><partition>", "major:minor", a hexadecimal user-form number
// or "PARTUUID=<id>[/PARTNROFF=<n>]" to a device number; 0 when the name
// cannot be resolved. Opens nothing.
dev_t name_to_dev_t(const char *name);

// Registers "rootfs" and then ramfs (called by the mount-tree set-up); 0
// or the error of the ramfs registration.
int rootfs_register();

}  // namespace quarn
