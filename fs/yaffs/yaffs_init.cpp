// Bringing a device up and down: the tables, pools, buffers and special
// directories of a device whose parameters and hooks are set; the file
// system loaded from a checkpoint or a scan; the clean-up of what a power
// cut left (objects unlinked or deleted but not yet gone, objects whose
// parent is missing); and the teardown.
//
// A read-only device writes nothing, not even that clean-up: the scans
// leave dead blocks unerased and YAFFS1 deletion marks unwritten, and
// everything waits for yaffs_deferred_writes_run, which a remount to
// read-write calls.
#include "slab.h"
#include "string.h"
#include "yaffs_guts.h"
#include "yaffs_nand.h"
#include "yaffs_trace.h"

namespace quarn {

namespace {

constexpr int MAX_HANGING_DEPTH = 100;

void reset_run_state(yaffs_dev *dev)
{
	dev->buffered_block = -1;
	dev->put_memo_tn = nullptr;
	dev->gc_block = 0;
	dev->gc_chunk = 0;
	dev->gc_dirtiest = 0;
	dev->gc_dirtiest_live = 0;
	dev->gc_idle_rounds = 0;
	dev->gc_skip = 0;
	dev->n_gc_cleanup = 0;
	dev->gc_finder = 0;
	dev->n_deleted_files = 0;
	dev->n_bg_deletions = 0;
	dev->n_unlinked_files = 0;
	dev->n_ecc_fixed = 0;
	dev->n_ecc_unfixed = 0;
	dev->n_tags_ecc_fixed = 0;
	dev->n_tags_ecc_unfixed = 0;
	dev->n_erase_failures = 0;
	dev->n_erased_blocks = 0;
	dev->n_free_chunks = 0;
	dev->gc_busy = 0;
	dev->oldest_dirty_seq = 0;
	dev->oldest_dirty_block = 0;
	dev->gc_prioritised_pending = 1;
	dev->alloc_block = -1;
	dev->alloc_chunk = 0;
	dev->alloc_finder = 0;
	dev->is_checkpointed = 0;
	dev->blocks_in_checkpt = 0;
	dev->checkpoint_blocks_needed = 0;
	dev->deferred_cleanup = 0;
	dev->deferred_marks = 0;
	INIT_LIST_HEAD(&dev->dirty_dirs);
	INIT_LIST_HEAD(&dev->device_link);
}

// The tables and pools a load fills, fresh.
int tables_setup(yaffs_dev *dev)
{
	if (yaffs_block_tables_init(dev) != YAFFS_OK)
		return YAFFS_FAIL;
	dev->n_objects = 0;
	dev->n_tnodes = 0;
	if (yaffs_allocator_setup(dev) != YAFFS_OK)
		return YAFFS_FAIL;
	yaffs_buckets_init(dev);
	return yaffs_special_dirs_create(dev);
}

void tables_teardown(yaffs_dev *dev)
{
	yaffs_block_tables_deinit(dev);
	yaffs_allocator_teardown(dev);
	dev->n_objects = 0;
	dev->n_tnodes = 0;
	yaffs_deferred_fixers_free(dev);
}

bool hangs(yaffs_dev *dev, yaffs_object *obj)
{
	yaffs_object *parent = obj->parent;
	if (!parent || !yaffs_is_dir(parent))
		return true;
	if (parent == dev->unlinked_dir || parent == dev->deleted_dir)
		return false;
	for (int depth = 0; depth < MAX_HANGING_DEPTH; depth++) {
		if (parent == dev->root_dir)
			return false;
		parent = parent->parent;
		if (!parent || !yaffs_is_dir(parent))
			return true;
	}
	return true;
}

void fix_hanging_objects(yaffs_dev *dev)
{
	for (auto &bucket : dev->object_buckets) {
		list_link *pos;
		list_for_each(pos, &bucket.list) {
			yaffs_object *obj = list_entry(pos, yaffs_object, hash_link);
			if (obj == dev->root_dir || obj == dev->unlinked_dir || obj == dev->deleted_dir)
				continue;
			if (hangs(dev, obj)) {
				yaffs_trace(YAFFS_TRACE_SCAN, "Hanging object %d moved to lost and found", obj->obj_id);
				yaffs_dir_add_child(dev->lost_found_dir, obj);
			}
		}
	}
}

void delete_children(yaffs_object *dir)
{
	list_link *pos, *next;
	list_for_each_safe(pos, next, &dir->variant.dir.children)
		yaffs_object_delete(yaffs_sibling_object(pos));
}

// What a power cut can leave behind, cleaned up once the tree is loaded.
void post_load_cleanup(yaffs_dev *dev)
{
	delete_children(dev->unlinked_dir);
	delete_children(dev->deleted_dir);
	fix_hanging_objects(dev);
	if (dev->empty_lost_found)
		yaffs_lost_found_empty(dev->lost_found_dir);
}

bool load(yaffs_dev *dev)
{
	if (!dev->yaffs2_mode)
		return yaffs1_scan(dev) == YAFFS_OK;
	if (yaffs_checkpt_restore(dev)) {
		yaffs_lazy_load_details(dev->root_dir);
		yaffs_trace(YAFFS_TRACE_CHECKPOINT | YAFFS_TRACE_MOUNT, "restored from checkpoint");
		return true;
	}
	// Whatever the restore left goes: the scan starts from nothing.
	tables_teardown(dev);
	dev->n_erased_blocks = 0;
	dev->n_free_chunks = 0;
	dev->n_deleted_files = 0;
	dev->n_unlinked_files = 0;
	dev->n_bg_deletions = 0;
	dev->alloc_block = -1;
	dev->alloc_chunk = static_cast<u32>(-1);
	dev->blocks_in_checkpt = 0;
	if (tables_setup(dev) != YAFFS_OK)
		return false;
	return yaffs2_scan_backwards(dev) == YAFFS_OK;
}

}  // namespace

int yaffs_guts_initialise(yaffs_dev *dev)
{
	yaffs_trace(YAFFS_TRACE_TRACING, "yaffs_guts_initialise()");
	if (yaffs_ll_init(dev) != YAFFS_OK)
		return YAFFS_FAIL;
	if (dev->mounted) {
		yaffs_trace(YAFFS_TRACE_ALWAYS, "device already mounted");
		return YAFFS_FAIL;
	}
	dev->mounted = 1;
	bool ok = yaffs_geometry_derive(dev) == YAFFS_OK;
	if (ok) {
		reset_run_state(dev);
		if (dev->cache_count > YAFFS_MAX_SHORT_OP_CACHES)
			dev->cache_count = YAFFS_MAX_SHORT_OP_CACHES;
		ok = yaffs_temp_buffers_init(dev) == YAFFS_OK && yaffs_cache_init(dev) == YAFFS_OK;
	}
	if (ok) {
		dev->gc_cleanup = static_cast<u32 *>(
			kmalloc(sizeof(u32) * static_cast<size_t>(dev->chunks_per_block), GFP_NOFS));
		ok = dev->gc_cleanup != nullptr;
	}
	if (ok) {
		if (dev->yaffs2_mode)
			dev->header_file_size = 1;
		ok = tables_setup(dev) == YAFFS_OK;
	}
	if (ok && dev->yaffs2_mode && !dev->summary_off)
		ok = yaffs_summary_init(dev) == YAFFS_OK;
	if (ok) {
		ok = load(dev);
		// The clean-up runs after a failed scan too: the mount fails anyway,
		// but a half-loaded tree is left consistent.
		if (dev->read_only)
			dev->deferred_cleanup = 1;
		else if (dev->root_dir)
			post_load_cleanup(dev);
	}
	if (!ok) {
		yaffs_trace(YAFFS_TRACE_TRACING, "yaffs_guts_initialise() aborted.");
		yaffs_deinitialise(dev);
		return YAFFS_FAIL;
	}

	dev->n_page_reads = 0;
	dev->n_page_writes = 0;
	dev->n_erasures = 0;
	dev->n_gc_copies = 0;
	dev->n_retried_writes = 0;
	dev->n_retired_blocks = 0;
	yaffs_verify_free_chunks(dev);
	yaffs_verify_blocks(dev);
	if (!dev->is_checkpointed && dev->blocks_in_checkpt > 0 && !dev->read_only)
		yaffs_checkpt_invalidate(dev);
	yaffs_trace(YAFFS_TRACE_TRACING, "yaffs_guts_initialise() done.");
	return YAFFS_OK;
}

int yaffs_deinitialise(yaffs_dev *dev)
{
	if (!dev->mounted)
		return YAFFS_OK;
	tables_teardown(dev);
	yaffs_summary_deinit(dev);
	yaffs_cache_deinit(dev);
	kfree(dev->gc_cleanup);
	dev->gc_cleanup = nullptr;
	yaffs_temp_buffers_deinit(dev);
	kfree(dev->checkpt_buffer);
	dev->checkpt_buffer = nullptr;
	kfree(dev->checkpt_block_list);
	dev->checkpt_block_list = nullptr;
	kfree(dev->unreadable_blocks);
	dev->unreadable_blocks = nullptr;
	dev->mounted = 0;
	if (dev->drv.deinitialise)
		return dev->drv.deinitialise(dev);
	return YAFFS_OK;
}

void yaffs_deferred_writes_run(yaffs_dev *dev)
{
	if (dev->read_only || !dev->mounted)
		return;
	// Dead blocks first: the writes below need their room.
	for (int b = dev->int_first_block; b <= dev->int_last_block; b++)
		if (yaffs_get_block_info(dev, b)->block_state == YAFFS_BLOCK_STATE_DIRTY)
			yaffs_block_became_dirty(dev, b);
	if (dev->deferred_marks) {
		// A live-looking chunk the tables do not hold is one whose
		// deletion was left unmarked.
		for (int b = dev->int_first_block; b <= dev->int_last_block; b++) {
			if (yaffs_get_block_info(dev, b)->block_state != YAFFS_BLOCK_STATE_FULL)
				continue;
			for (int c = 0; c < dev->chunks_per_block; c++) {
				if (yaffs_chunk_bit_test(dev, b, c))
					continue;
				int chunk = b * dev->chunks_per_block + c;
				yaffs_tags tags;
				if (yaffs_nand_read_chunk(dev, chunk, nullptr, &tags) != YAFFS_OK || !tags.chunk_used ||
				    tags.is_deleted)
					continue;
				yaffs_tags mark = {};
				mark.is_deleted = 1;
				yaffs_nand_write_chunk(dev, chunk, nullptr, &mark);
			}
		}
		dev->deferred_marks = 0;
	}
	yaffs_deferred_fixers_apply(dev);
	if (dev->deferred_cleanup) {
		post_load_cleanup(dev);
		dev->deferred_cleanup = 0;
	}
	if (!dev->is_checkpointed && dev->blocks_in_checkpt > 0)
		yaffs_checkpt_invalidate(dev);
}

}  // namespace quarn
