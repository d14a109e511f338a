// The block layer and buffer cache as the start-up code sees them.
#pragma once

#include "types.h"

namespace quarn {

struct task_struct;

// Boot step: the buffer-head cache.
void buffer_head_cache_init();
// Asks for the "%s-iosched" module of the scheduler that "elevator=" names
// when it is not registered.
void elevator_request_default_module();

struct device;
struct device_class;

// The class "block": disks and partitions.
extern device_class block_device_class;

// The device number of partition n of the disk named name (partition 0:
// the whole disk), or 0.
u32 blk_lookup_devt(const char *name, int partno);
// The name of a block device number ("unknown-block(%u,%u)" when no disk
// has it) into buf (32 bytes).
const char *__bdevname(u32 dev, char *buf);
// Logs every disk and partition (after a failed root mount).
void blk_log_partition_list();
// The unique id text of a "block" class device that is a partition with a
// recorded id, else null.
const char *block_partition_uuid(device *dev);
// The device number of partition (dev's partition number + offset) on
// dev's disk, or 0 when that partition does not exist.
u32 block_partition_devt_at_offset(device *dev, int offset);

// Flushes the plugged requests of a task that is about to sleep, when its
// plug lists hold any (from the scheduler).
void blk_schedule_flush_plug(task_struct *task);

}  // namespace quarn
