// Stand-ins for the YAFFS services of the mount side that have not landed
// yet, so that the core links in every image: each does what the service
// does while the file system holds none of its state (no checkpoint on
// flash, no block summaries, verification switched off). They are weak:
// the owner's definition replaces its stand-in at link time, and the
// owner deletes the stand-in when it lands.
#include "yaffs_guts.h"

#define PENDING_SERVICE __attribute__((weak))

namespace quarn {

// ---- Checkpoints: none is ever written or found, so none needs room ---------------------

PENDING_SERVICE void yaffs_checkpt_invalidate(yaffs_dev *dev)
{
	dev->is_checkpointed = 0;
	if (dev->on_mark_dirty)
		dev->on_mark_dirty(dev);
}

PENDING_SERVICE int yaffs_checkpt_blocks_needed(yaffs_dev *) { return 0; }

// ---- Block summaries: no summary buffer, no block with a summary -------------------------

PENDING_SERVICE int yaffs_summary_record_chunk(yaffs_dev *, const yaffs_tags *, int) { return YAFFS_OK; }
PENDING_SERVICE void yaffs_summary_gc_release(yaffs_dev *, int) {}

// ---- Verification: reports only, and nothing to report while it is off ---------------------

PENDING_SERVICE void yaffs_verify_block(yaffs_dev *, yaffs_block_info *, int) {}
PENDING_SERVICE void yaffs_verify_collected_block(yaffs_dev *, yaffs_block_info *, int) {}
PENDING_SERVICE void yaffs_verify_header(yaffs_object *, const yaffs_obj_hdr *, const yaffs_tags *, int) {}
PENDING_SERVICE void yaffs_verify_dir(yaffs_object *) {}
PENDING_SERVICE void yaffs_verify_in_dir(yaffs_object *) {}

}  // namespace quarn
