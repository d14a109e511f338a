// Self-checks of the RAM state, switched by the trace mask: block records
// against the chunk bitmap, the free-chunk count against a recount, object
// headers against their objects, directory lists against parent pointers,
// file trees against the tags on flash. They report (class verify) and
// change nothing; only a broken directory structure is fatal.
#include "yaffs_guts.h"
#include "yaffs_nand.h"
#include "yaffs_trace.h"

namespace quarn {

int yaffs_free_chunk_verify_failures;

namespace {

inline int block_chunk_range_low(const yaffs_dev *dev) { return dev->int_first_block * dev->chunks_per_block; }
inline int block_chunk_range_high(const yaffs_dev *dev)
{
	return (dev->int_last_block + 1) * dev->chunks_per_block - 1;
}

}  // namespace

void yaffs_verify_block(yaffs_dev *dev, yaffs_block_info *bi, int block)
{
	if (!yaffs_verification_on())
		return;
	u32 state = bi->block_state;
	if (state > YAFFS_BLOCK_STATE_DEAD)
		yaffs_trace(YAFFS_TRACE_VERIFY, "Block %d has undefined state %d", block, state);
	else if (state <= YAFFS_BLOCK_STATE_SCANNING)
		yaffs_trace(YAFFS_TRACE_VERIFY, "Block %d has bad run-state %s", block, yaffs_block_state_names[state]);

	int in_use = bi->pages_in_use, soft = bi->soft_del_pages, live = in_use - soft;
	int n = dev->chunks_per_block;
	if (in_use < 0 || in_use > n || soft < 0 || soft > n || live < 0 || live > n)
		yaffs_trace(YAFFS_TRACE_VERIFY, "Block %d has illegal values pages_in_used %d soft_del_pages %d", block,
			    in_use, soft);

	int counted = yaffs_block_count_chunks(dev, block);
	if (counted != in_use)
		yaffs_trace(YAFFS_TRACE_VERIFY, "Block %d has inconsistent values pages_in_use %d counted chunk bits %d",
			    block, in_use, counted);
}

void yaffs_verify_collected_block(yaffs_dev *dev, yaffs_block_info *bi, int block)
{
	yaffs_verify_block(dev, bi, block);
	if (bi->block_state != YAFFS_BLOCK_STATE_COLLECTING && bi->block_state != YAFFS_BLOCK_STATE_EMPTY)
		yaffs_trace(YAFFS_TRACE_ERROR, "Block %d is in state %d after gc, should be erased", block,
			    bi->block_state);
}

void yaffs_verify_blocks(yaffs_dev *dev)
{
	if (!yaffs_verification_on())
		return;
	int counts[YAFFS_BLOCK_STATE_DEAD + 1] = {};
	int illegal = 0;
	for (int b = dev->int_first_block; b <= dev->int_last_block; b++) {
		yaffs_block_info *bi = yaffs_get_block_info(dev, b);
		yaffs_verify_block(dev, bi, b);
		if (bi->block_state <= YAFFS_BLOCK_STATE_DEAD)
			counts[bi->block_state]++;
		else
			illegal++;
	}
	yaffs_trace(YAFFS_TRACE_VERIFY, "Block summary");
	yaffs_trace(YAFFS_TRACE_VERIFY, "%d blocks have illegal states", illegal);
	if (counts[YAFFS_BLOCK_STATE_ALLOCATING] > 1)
		yaffs_trace(YAFFS_TRACE_VERIFY, "Too many allocating blocks");
	for (int s = 0; s <= static_cast<int>(YAFFS_BLOCK_STATE_DEAD); s++)
		yaffs_trace(YAFFS_TRACE_VERIFY, "%s %d blocks", yaffs_block_state_names[s], counts[s]);
	if (dev->blocks_in_checkpt != counts[YAFFS_BLOCK_STATE_CHECKPOINT])
		yaffs_trace(YAFFS_TRACE_VERIFY, "Checkpoint block count wrong dev %d count %d", dev->blocks_in_checkpt,
			    counts[YAFFS_BLOCK_STATE_CHECKPOINT]);
	if (dev->n_erased_blocks != counts[YAFFS_BLOCK_STATE_EMPTY])
		yaffs_trace(YAFFS_TRACE_VERIFY, "Erased block count wrong dev %d count %d", dev->n_erased_blocks,
			    counts[YAFFS_BLOCK_STATE_EMPTY]);
	if (counts[YAFFS_BLOCK_STATE_COLLECTING] > 1)
		yaffs_trace(YAFFS_TRACE_VERIFY, "Too many collecting blocks %d (max is 1)",
			    counts[YAFFS_BLOCK_STATE_COLLECTING]);
}

void yaffs_verify_header(yaffs_object *obj, const yaffs_obj_hdr *oh, const yaffs_tags *tags, int check_parent)
{
	if (!yaffs_verification_on())
		return;
	if (!obj || !oh || !tags) {
		yaffs_trace(YAFFS_TRACE_VERIFY, "Verifying object header tags %p obj %p oh %p", tags, obj, oh);
		return;
	}
	if (oh->type <= YAFFS_OBJECT_TYPE_UNKNOWN || oh->type > YAFFS_OBJECT_TYPE_MAX)
		yaffs_trace(YAFFS_TRACE_VERIFY, "Obj %d header type is illegal value 0x%x", tags->obj_id, oh->type);
	if (tags->obj_id != obj->obj_id)
		yaffs_trace(YAFFS_TRACE_VERIFY, "Obj %d header mismatch obj_id %d", tags->obj_id, obj->obj_id);
	if (check_parent) {
		if (obj->obj_id > 1 && !obj->parent) {
			yaffs_trace(YAFFS_TRACE_VERIFY, "Obj %d header mismatch parent_id %d obj->parent is NULL",
				    tags->obj_id, oh->parent_id);
		} else if (obj->parent && obj->parent->obj_id != oh->parent_id &&
			   !(oh->parent_id == YAFFS_OBJECTID_UNLINKED && obj->parent->obj_id == YAFFS_OBJECTID_DELETED)) {
			yaffs_trace(YAFFS_TRACE_VERIFY, "Obj %d header mismatch parent_id %d parent_obj_id %d",
				    tags->obj_id, oh->parent_id, obj->parent->obj_id);
		}
	}
	if (tags->obj_id > 1 && static_cast<u8>(oh->name[0]) == 0)
		yaffs_trace(YAFFS_TRACE_VERIFY, "Obj %d header name is NULL", obj->obj_id);
	if (tags->obj_id > 1 && static_cast<u8>(oh->name[0]) == 0xFF)
		yaffs_trace(YAFFS_TRACE_VERIFY, "Obj %d header name is 0xff", obj->obj_id);
}

void yaffs_verify_file(yaffs_object *obj)
{
	if (!obj || !yaffs_verification_on() || !yaffs_nand_verification_on())
		return;
	yaffs_dev *dev = obj->dev;
	int last = 0;
	u32 in_chunk;
	s64 size = obj->variant.file.file_size;
	yaffs_offset_to_chunk(dev, size, &last, &in_chunk);
	last++;
	for (int id = 1; id <= last; id++) {
		yaffs_tnode *tn = yaffs_tnode_find_level0(dev, &obj->variant.file, static_cast<u32>(id));
		if (!tn)
			continue;
		u32 chunk = yaffs_tnode_get_entry(dev, tn, static_cast<u32>(id));
		if (!chunk)
			continue;
		yaffs_tags tags;
		yaffs_nand_read_chunk(dev, static_cast<int>(chunk), nullptr, &tags);
		if (tags.obj_id != obj->obj_id || tags.chunk_id != static_cast<u32>(id))
			yaffs_trace(YAFFS_TRACE_VERIFY, "Object %d chunk_id %d NAND mismatch chunk %d tags (%d:%d)",
				    obj->obj_id, id, chunk, tags.obj_id, tags.chunk_id);
	}
}

void yaffs_verify_object(yaffs_object *obj)
{
	if (!obj || obj->being_created || !yaffs_verification_on())
		return;
	yaffs_dev *dev = obj->dev;
	int low = block_chunk_range_low(dev), high = block_chunk_range_high(dev);
	bool in_range = obj->hdr_chunk >= low && obj->hdr_chunk <= high;
	bool acceptable = in_range || obj->hdr_chunk == 0;
	bool valid = in_range && yaffs_chunk_bit_test(dev, obj->hdr_chunk / dev->chunks_per_block,
						      obj->hdr_chunk % dev->chunks_per_block);
	if (!obj->fake && (!acceptable || (in_range && !valid)))
		yaffs_trace(YAFFS_TRACE_VERIFY, "Obj %d has chunk_id %d %s %s", obj->obj_id, obj->hdr_chunk,
			    acceptable ? "" : ",out of range", (in_range && !valid) ? ",marked as deleted" : "");

	if (valid && yaffs_nand_verification_on()) {
		u8 *buffer = yaffs_temp_buffer_get(dev);
		if (buffer) {
			yaffs_tags tags;
			yaffs_nand_read_chunk(dev, obj->hdr_chunk, buffer, &tags);
			yaffs_verify_header(obj, reinterpret_cast<const yaffs_obj_hdr *>(buffer), &tags, 1);
		}
		yaffs_temp_buffer_put(dev, buffer);
	}

	if (!obj->fake && (!obj->parent || obj->parent->dev != dev)) {
		yaffs_trace(YAFFS_TRACE_VERIFY, "Obj %d has parent pointer %p which does not look like an object",
			    obj->obj_id, obj->parent);
	} else if (!obj->fake && !yaffs_is_dir(obj->parent)) {
		yaffs_trace(YAFFS_TRACE_VERIFY, "Obj %d's parent is not a directory (type %d)", obj->obj_id,
			    obj->parent->variant_type);
	}

	switch (obj->variant_type) {
	case YAFFS_OBJECT_TYPE_FILE:
		yaffs_verify_file(obj);
		break;
	case YAFFS_OBJECT_TYPE_DIRECTORY:
		yaffs_verify_dir(obj);
		break;
	case YAFFS_OBJECT_TYPE_SYMLINK:
	case YAFFS_OBJECT_TYPE_HARDLINK:
	case YAFFS_OBJECT_TYPE_SPECIAL:
		break;
	default:
		yaffs_trace(YAFFS_TRACE_VERIFY, "Obj %d has illegaltype %d", obj->obj_id, obj->variant_type);
		break;
	}
}

void yaffs_verify_objects(yaffs_dev *dev)
{
	if (!yaffs_verification_on())
		return;
	for (auto &bucket : dev->object_buckets) {
		list_link *pos;
		list_for_each(pos, &bucket.list)
			yaffs_verify_object(list_entry(pos, yaffs_object, hash_link));
	}
}

void yaffs_verify_dir(yaffs_object *dir)
{
	if (!dir) {
		yaffs_trace(YAFFS_TRACE_ALWAYS, "No directory to verify");
		yaffs_bug(__func__);
	}
	if (!yaffs_full_verification_on())
		return;
	if (!yaffs_is_dir(dir)) {
		yaffs_trace(YAFFS_TRACE_ALWAYS, "Directory has wrong type: %d", dir->variant_type);
		yaffs_bug(__func__);
	}
	list_link *pos;
	list_for_each(pos, &dir->variant.dir.children) {
		yaffs_object *child = yaffs_sibling_object(pos);
		if (child->parent != dir) {
			yaffs_trace(YAFFS_TRACE_ALWAYS, "Object in directory list has wrong parent %p", child->parent);
			yaffs_bug(__func__);
		}
		yaffs_verify_object(child);
	}
}

void yaffs_verify_in_dir(yaffs_object *obj)
{
	if (!obj) {
		yaffs_trace(YAFFS_TRACE_ALWAYS, "No object to verify");
		yaffs_bug(__func__);
	}
	if (!yaffs_verification_on())
		return;
	if (!obj->parent) {
		yaffs_trace(YAFFS_TRACE_ALWAYS, "Object does not have parent");
		yaffs_bug(__func__);
	}
	if (!yaffs_is_dir(obj->parent)) {
		yaffs_trace(YAFFS_TRACE_ALWAYS, "Parent is not directory");
		yaffs_bug(__func__);
	}
	int count = 0;
	list_link *pos;
	list_for_each(pos, &obj->parent->variant.dir.children) {
		yaffs_object *child = yaffs_sibling_object(pos);
		yaffs_verify_object(child);
		if (child == obj)
			count++;
	}
	if (count != 1) {
		yaffs_trace(YAFFS_TRACE_ALWAYS, "Object in directory %d times", count);
		yaffs_bug(__func__);
	}
}

void yaffs_verify_free_chunks(yaffs_dev *dev)
{
	if (!yaffs_verification_on())
		return;
	int counted = yaffs_count_free_chunks(dev);
	if (counted != dev->n_free_chunks) {
		yaffs_trace(YAFFS_TRACE_ALWAYS, "Freechunks verification failure %d %d %d", dev->n_free_chunks, counted,
			    dev->n_free_chunks - counted);
		yaffs_free_chunk_verify_failures++;
	}
}

}  // namespace quarn
