// Empty stand-ins for the start-up steps and services whose subsystems
// have not landed yet, so that the start routine runs through in its fixed
// order and ends as before: the idle loop's stand-in stops the processor.
//
// Every definition here is weak. The owner defines the real one in its own
// files and DELETES the stand-in here in the same change (the comment
// before each group names the owner). A real definition must keep the
// declared signature: a different parameter list would not replace the
// stand-in, it would add an overload that nothing calls.
#include "blkdev.h"
#include "console.h"
#include "cpumask.h"
#include "cred.h"
#include "delay.h"
#include "device.h"
#include "errno.h"
#include "exec.h"
#include "extable.h"
#include "fs.h"
#include "irq.h"
#include "kdev.h"
#include "ktime.h"
#include "mm.h"
#include "moduleparam.h"
#include "panic.h"
#include "pid.h"
#include "printk.h"
#include "proc_fs.h"
#include "random.h"
#include "rcupdate.h"
#include "sched.h"
#include "setup.h"
#include "signal.h"
#include "slab.h"
#include "task.h"
#include "timekeeping.h"
#include "timer.h"
#include "traps.h"
#include "tty.h"
#include "vfs.h"
#include "vsprintf.h"
#include "writeback.h"

#define STAND_IN __attribute__((weak))

namespace quarn {

// --- Block layer ------------------------------------------------------------------
STAND_IN void buffer_head_cache_init() {}
STAND_IN u32 blk_lookup_devt(const char *, int) { return 0; }
STAND_IN const char *__bdevname(u32 dev, char *buf)
{
	snprintf(buf, 32, "unknown-block(%u,%u)", MAJOR(dev), MINOR(dev));
	return buf;
}
STAND_IN void blk_log_partition_list() {}
STAND_IN const char *block_partition_uuid(device *) { return nullptr; }
STAND_IN u32 block_partition_devt_at_offset(device *, int) { return 0; }
// No block device can be opened yet: a block node opens as a device that
// is not there, and no page carries buffer heads (a page's buffers are
// always free, its dirty mark is the plain one).
namespace {
int blkdev_open_absent(inode_cache *, filp *) { return -ENXIO; }
}  // namespace
extern const file_ops def_blk_fops;
STAND_IN const file_ops def_blk_fops = {.open = blkdev_open_absent};
STAND_IN int try_to_free_buffers(page *) { return 1; }
STAND_IN void block_invalidatepage(page *, unsigned int, unsigned int) {}
STAND_IN int __set_page_dirty_buffers(page *pg) { return __set_page_dirty_nobuffers(pg); }

}  // namespace quarn
