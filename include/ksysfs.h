// The attribute files of /sys/kernel, as plain show and store routines;
// the sysfs glue calls them with its one-page buffer.
#pragma once

#include "types.h"

namespace quarn {

struct kobject;
// /sys/kernel, made at the core level for the subsystems that put their
// directories in it (mm, slab).
extern kobject *kernel_kobj;

// Owned by the uevent code (the sequence number and the helper path,
// default "/sbin/hotplug") and by the capability code (the file-
// capabilities switch).
extern u64 uevent_seqnum;
constexpr size_t UEVENT_HELPER_PATH_LEN = 256;
extern char uevent_helper[UEVENT_HELPER_PATH_LEN];
extern int file_caps_enabled;

// "uevent_seqnum" (0444), "uevent_helper" (0644), "fscaps" (0444) and
// "rcu_expedited" (0644). Shows return the characters written; stores the
// count taken or a negative error.
long uevent_seqnum_show(char *buf);
long uevent_helper_show(char *buf);
// -ENOENT for a path of 256 bytes or more; one trailing newline is dropped.
long uevent_helper_store(const char *buf, size_t count);
long fscaps_show(char *buf);
long rcu_expedited_show(char *buf);
long rcu_expedited_store(const char *buf, size_t count);

}  // namespace quarn
