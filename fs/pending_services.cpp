// Stand-ins for file-system services whose owners have not landed yet, so
// that nothing the kernel calls resolves to address 0: each does what the
// service does when its subsystem holds nothing. The first groups are
// weak: the owner's definition replaces its stand-in at link time, and the
// owner deletes the stand-in when it lands. The block-layer group is
// strong: whoever builds the block layer deletes it (the link reports the
// duplicate otherwise).
#include "blkdev.h"
#include "errno.h"
#include "vfs.h"
#include "xattr.h"

#define PENDING_SERVICE __attribute__((weak))

namespace quarn {

// ---- Block layer (absent until it lands): block devices and their majors -----------------
// No block device can be opened and no block major registered yet
// (def_blk_fops refuses every open), so no device's page cache holds a
// page: there is nothing to write, walk, count or list.
int bdev_sync_mapping(bdev_cache *, int) { return 0; }
void bdev_for_each_cached(void (*)(bdev_cache *, void *), void *) {}
unsigned long bdev_count_cached_pages() { return 0; }
void blk_proc_devices_show_slot(seq_file *, int) {}

}  // namespace quarn
