// The YAFFS2 mount scan: blocks in descending sequence order, chunks from
// the end of each block backwards, so that the first header or data chunk
// met for an object position is the current one and every later-met one
// is obsolete. Shrink headers tell which older data lies beyond a file's
// end; block summaries stand in for the tags of a block's chunks.
#include "sched.h"
#include "slab.h"
#include "sort.h"
#include "string.h"
#include "vmalloc.h"
#include "yaffs_guts.h"
#include "yaffs_nand.h"
#include "yaffs_trace.h"

namespace quarn {

namespace {

// Rebuilds the object tree in RAM from the tags and headers found on flash. yaffs2_scan_backwards
// first surveys all blocks into an array of block_index, which also settles the device's highest
// sequence number, then sorts the array and walks it from its end. scan2_block takes one block at
// a time and sends each usable chunk to scan2_data or scan2_header according to its chunk_id. One
// scan2 is shared by these calls: it carries the header buffer, the hard links still to be
// resolved and a failure flag that stops both loops.
struct block_index {
	u32 seq;
	s32 block;
};
static_assert(sizeof(block_index) == 8);

// The buffer is borrowed for the whole scan and overwritten by each header read. alloc_failed is
// sticky: nothing clears it, and a failed attach or chunk insertion sets it as well.
struct scan2 {
	yaffs_dev *dev;
	u8 *buffer;
	list_link hard_links;
	bool alloc_failed;
};

int index_compare(const void *a, const void *b)
{
	const auto *x = static_cast<const block_index *>(a);
	const auto *y = static_cast<const block_index *>(b);
	// Compared rather than subtracted, since the difference of two u32 values need not fit the int
	// result. Equal sequence numbers fall back to the block number, which makes the order
	// deterministic.
	if (x->seq != y->seq)
		return x->seq < y->seq ? -1 : 1;
	return x->block < y->block ? -1 : x->block > y->block ? 1 : 0;
}

void swap_entries(void *a, void *b, int)
{
	block_index t = *static_cast<block_index *>(a);
	*static_cast<block_index *>(a) = *static_cast<block_index *>(b);
	*static_cast<block_index *>(b) = t;
}

// Tags no chunk YAFFS writes into a data block can have.
bool tags_bad(const yaffs_dev *dev, const yaffs_tags *t, u32 block_seq)
{
	if (t->obj_id == 0 || t->obj_id >= YAFFS_MAX_OBJECT_ID || t->chunk_id >= 0x10000000 ||
	    t->obj_id == YAFFS_OBJECTID_SUMMARY || t->seq_number != block_seq)
		return true;
	// A data chunk may be short, as the last one of a file is, but never longer than the data
	// area.
	if (t->chunk_id > 0)
		return t->n_bytes > dev->chunk_data_bytes;
	// Headers: none for the pseudo-directories, none of an impossible kind.
	return t->obj_id == YAFFS_OBJECTID_UNLINKED || t->obj_id == YAFFS_OBJECTID_DELETED ||
	       (t->has_extra && !yaffs_scan_type_ok(t->extra_obj_type));
}

void scan2_data(scan2 *s, yaffs_block_info *bi, int block, int c, int chunk, const yaffs_tags *tags)
{
	yaffs_dev *dev = s->dev;
	// The chunk is marked and counted as in use before its fate is known, so yaffs_chunk_delete
	// below always gets a chunk that is already accounted for.
	yaffs_chunk_bit_set(dev, block, c);
	bi->pages_in_use++;
	// Data written after the newest header is met before it, so the object may have to be made
	// here, as a file that is not yet valid.
	yaffs_object *obj = yaffs_find_or_create_by_number(dev, static_cast<int>(tags->obj_id), YAFFS_OBJECT_TYPE_FILE);
	if (!obj) {
		s->alloc_failed = true;
		return;
	}
	// Sizes beyond 4 GiB: the product is taken in 64 bits.
	s64 start = static_cast<s64>(tags->chunk_id - 1) * dev->chunk_data_bytes;
	// With 2048-byte chunks and a shrink_size of 5000, chunk 3 starts at 4096 and is kept, while
	// chunk 4 starts at 6144 and is deleted. The caller passes only chunk ids above 0, so the
	// subtraction above cannot wrap.
	if (yaffs_is_file(obj) && start < obj->variant.file.shrink_size) {
		if (yaffs_file_put_chunk(obj, tags->chunk_id, chunk, -1) != YAFFS_OK) {
			s->alloc_failed = true;
			return;
		}
		// Until a header is met, the data itself gives the length: chunk 3 with 100 bytes ends at
		// 4096 + 100 = 4196. Once the object is valid, its header's size has been taken into
		// account and older chunks must not extend it.
		if (!obj->valid) {
			s64 end = start + tags->n_bytes;
			if (obj->variant.file.scan_size < end) {
				obj->variant.file.scan_size = end;
				obj->variant.file.file_size = end;
			}
		}
	} else {
		yaffs_chunk_delete(dev, chunk, 1, __LINE__);
	}
}

// What a header (or its tags' extra fields) says about an object.
struct header_facts {
	yaffs_object_type type;
	u32 parent_id;
	s64 size;
	bool shrink;
	u32 equiv_id;
};

void scan2_header(scan2 *s, yaffs_block_info *bi, int block, int c, int chunk, const yaffs_tags *tags)
{
	yaffs_dev *dev = s->dev;
	yaffs_chunk_bit_set(dev, block, c);
	bi->pages_in_use++;

	yaffs_object *obj = nullptr;
	// The extra fields give the object's type, so the object can be made without reading the
	// header from flash.
	if (tags->has_extra) {
		obj = yaffs_find_or_create_by_number(dev, static_cast<int>(tags->obj_id),
						     static_cast<yaffs_object_type>(tags->extra_obj_type));
		if (!obj) {
			s->alloc_failed = true;
			return;
		}
	}
	bool special = tags->obj_id == YAFFS_OBJECTID_ROOT || tags->obj_id == YAFFS_OBJECTID_LOSTNFOUND;
	auto *oh = reinterpret_cast<yaffs_obj_hdr *>(s->buffer);
	bool read = false;
	// The header itself is needed when the tags give no type, when details may not be loaded
	// later, or when it shadows another object, whose id stands only in the header.
	if (!obj || (!obj->valid && dev->lazy_loading_off) || tags->extra_shadows || (!obj->valid && special)) {
		read = yaffs_nand_read_chunk(dev, chunk, s->buffer, nullptr) == YAFFS_OK && yaffs_scan_type_ok(oh->type);
		// With in-band tags these two facts sit in header fields of their own; copying them lets
		// the code below read the same fields in both modes.
		if (read && dev->inband_tags) {
			oh->shadows_id = static_cast<s32>(oh->inband_shadowed_id);
			oh->is_shrink = oh->inband_is_shrink;
		}
		if (!read && !tags->has_extra) {
			// Nothing is known of this header: it is not one.
			yaffs_trace(YAFFS_TRACE_SCAN, "Chunk %d holds no usable header of object %d", chunk, tags->obj_id);
			yaffs_chunk_delete(dev, chunk, 1, __LINE__);
			return;
		}
		if (!obj)
			obj = yaffs_find_or_create_by_number(dev, static_cast<int>(tags->obj_id),
							     static_cast<yaffs_object_type>(oh->type));
	}
	if (!obj) {
		yaffs_trace(YAFFS_TRACE_ERROR, "yaffs tragedy: Could not make object for object  %d at chunk %d during scan",
			    tags->obj_id, chunk);
		s->alloc_failed = true;
		return;
	}

	header_facts f;
	if (read) {
		f = {static_cast<yaffs_object_type>(oh->type), oh->parent_id, yaffs_header_file_size(oh), oh->is_shrink != 0,
		     static_cast<u32>(oh->equiv_id)};
	} else {
		f = {static_cast<yaffs_object_type>(tags->extra_obj_type), tags->extra_parent_id, tags->extra_file_size,
		     tags->extra_is_shrink != 0, tags->extra_equiv_id};
	}
	// Done before the object becomes valid, so an older and proper directory header can still be
	// accepted.
	if (special && f.type != YAFFS_OBJECT_TYPE_DIRECTORY) {
		yaffs_chunk_delete(dev, chunk, 1, __LINE__);
		return;
	}
	// A size no file can have says nothing: neither the file's length
	// nor a point beyond which older data is gone.
	bool size_known = true;
	if (f.type == YAFFS_OBJECT_TYPE_FILE && yaffs_scan_header_size(obj, f.size, -1) < 0) {
		size_known = false;
		f.shrink = false;
	}

	// Blocks and chunks come newest first, so a valid object already has its current header.
	if (obj->valid) {
		// An older header: only its shrink point still matters.
		if (yaffs_is_file(obj) && f.type == YAFFS_OBJECT_TYPE_FILE && size_known) {
			// The file was unlinked or deleted at this point, so all data older than this header
			// is gone; a shrink point of 0 makes scan2_data delete every such chunk.
			if (f.parent_id == YAFFS_OBJECTID_UNLINKED || f.parent_id == YAFFS_OBJECTID_DELETED) {
				f.size = 0;
				f.shrink = true;
			}
			if (f.shrink) {
				// The shrink point only moves down: after a header that shrinks to 3000, a still
				// older one that shrinks to 8000 changes nothing.
				if (f.size < obj->variant.file.shrink_size)
					obj->variant.file.shrink_size = f.size;
				bi->has_shrink_hdr = 1;
			}
		}
		yaffs_chunk_delete(dev, chunk, 1, __LINE__);
		return;
	}

	// The object may exist under another type, for instance as a file made by scan2_data; the
	// header's type wins.
	if (obj->variant_type != f.type) {
		yaffs_trace(YAFFS_TRACE_ERROR, "yaffs tragedy: Bad type, %d != %d, for object %d at chunk %d during scan",
			    f.type, obj->variant_type, tags->obj_id, chunk);
		yaffs_scan_object_reset(obj, f.type, 0);
	}

	// From here on, every further header of this object takes the obsolete path above.
	obj->valid = 1;
	obj->hdr_chunk = chunk;
	// The root and lost+found take only mode and attributes from their header; they are not
	// attached to a parent.
	if (special) {
		if (read) {
			obj->mode = oh->mode;
			yaffs_attribs_from_header(obj, oh);
			obj->lazy_loaded = 0;
		} else {
			obj->lazy_loaded = 1;
		}
		return;
	}
	if (read) {
		obj->mode = oh->mode;
		yaffs_attribs_from_header(obj, oh);
		if (oh->shadows_id > static_cast<s32>(YAFFS_OBJECTID_DELETED) &&
		    oh->shadows_id < static_cast<s32>(YAFFS_MAX_OBJECT_ID) && static_cast<u32>(oh->shadows_id) != obj->obj_id)
			yaffs_shadowed_object_note(dev, oh->shadows_id, 1);
		yaffs_object_set_name_from_header(obj, oh);
		obj->lazy_loaded = 0;
	} else {
		obj->lazy_loaded = 1;
	}
	obj->dirty = 0;
	// Must precede the test of obj->parent below, which depends on where the object now hangs.
	if (yaffs_scan_attach(obj, f.parent_id) != YAFFS_OK) {
		s->alloc_failed = true;
		return;
	}
	bool unlinked = obj->parent == dev->deleted_dir || obj->parent == dev->unlinked_dir;
	if (f.shrink)
		bi->has_shrink_hdr = 1;

	switch (obj->variant_type) {
	case YAFFS_OBJECT_TYPE_FILE: {
		yaffs_file_var *file = &obj->variant.file;
		if (!size_known)
			break;
		// Newer data may already reach past the header's size: a scan_size of 4196 stays when the
		// header says 4000.
		if (file->scan_size < f.size) {
			file->file_size = f.size;
			file->scan_size = f.size;
		}
		// Applies even without the shrink flag: with a size of 4000, older chunks starting at or
		// beyond 4000 are obsolete.
		if (file->shrink_size > f.size)
			file->shrink_size = f.size;
		break;
	}
	case YAFFS_OBJECT_TYPE_HARDLINK:
		if (!unlinked) {
			obj->variant.hardlink.equiv_id = f.equiv_id;
			// Taken off whatever list it is on first, as adding a linked node again would corrupt
			// both lists.
			list_del_init(&obj->hard_links);
			list_add(&obj->hard_links, &s->hard_links);
		}
		break;
	case YAFFS_OBJECT_TYPE_SYMLINK:
		if (read && yaffs_alias_from_header(obj, oh) != YAFFS_OK)
			s->alloc_failed = true;
		break;
	default:
		break;
	}
}

void scan2_block(scan2 *s, int block)
{
	yaffs_dev *dev = s->dev;
	yaffs_block_info *bi = yaffs_get_block_info(dev, block);
	// A loaded summary has already marked its own chunks as used, so the walk starts below them:
	// at 62 when 1 of 64 chunks is reserved, at 63 without a summary.
	bool summary = dev->summary_buffer && yaffs_summary_read_block(dev, block) == YAFFS_OK;
	int start = summary ? dev->chunks_per_summary - 1 : dev->chunks_per_block - 1;
	bool found = false;
	// ALLOCATING must pass too, because the body sets it at the unused tail of the newest block
	// while the written chunks below are still to come.
	for (int c = start; c >= 0 && !s->alloc_failed &&
			    (bi->block_state == YAFFS_BLOCK_STATE_SCANNING || bi->block_state == YAFFS_BLOCK_STATE_ALLOCATING);
	     c--) {
		int chunk = block * dev->chunks_per_block + c;
		yaffs_tags tags;
		bool from_flash = true;
		if (summary) {
			yaffs_summary_fetch_tags(dev, &tags, c);
			// Summary entries carry no sequence number; without the block's own, tags_bad would
			// reject them all.
			tags.seq_number = bi->seq_number;
			// A cleared entry yields object id 0, which names no object, so that chunk's tags are
			// read from flash.
			from_flash = tags.obj_id == 0;
		}
		if (from_flash) {
			yaffs_nand_read_chunk(dev, chunk, nullptr, &tags);
			dev->n_tags_used++;
		} else {
			dev->n_summaries_used++;
		}

		if (!tags.chunk_used) {
			if (found) {
				// A gap a failed erased check left: free until the erase.
			} else if (c == 0) {
				bi->block_state = YAFFS_BLOCK_STATE_EMPTY;
				dev->n_erased_blocks++;
			} else if (dev->seq_number == bi->seq_number) {
				yaffs_trace(YAFFS_TRACE_SCAN, " Allocating from %d %d", block, c);
				// Repeated for each unused chunk on the way down, so alloc_chunk ends at the
				// lowest one: with chunks 0 to 9 of 64 written, it goes from 63 to 10.
				bi->block_state = YAFFS_BLOCK_STATE_ALLOCATING;
				dev->alloc_block = block;
				dev->alloc_finder = block;
				dev->alloc_chunk = static_cast<u32>(c);
			} else {
				yaffs_trace(YAFFS_TRACE_SCAN, "Partially written block %d detected. gc will fix this.", block);
			}
			dev->n_free_chunks++;
		} else if (tags.ecc_result == YAFFS_ECC_RESULT_UNFIXED) {
			yaffs_trace(YAFFS_TRACE_SCAN, " Unfixed ECC in chunk(%d:%d), chunk ignored", block, c);
			dev->n_free_chunks++;
		} else if (tags_bad(dev, &tags, bi->seq_number)) {
			yaffs_trace(YAFFS_TRACE_SCAN,
				    "Chunk (%d:%d) with bad tags:obj = %d, chunk_id = %d, n_bytes = %d, ignored", block, c,
				    tags.obj_id, tags.chunk_id, tags.n_bytes);
			// Summary chunks also end up here when the block's summary could not be loaded, since
			// tags_bad refuses their object id.
			dev->n_free_chunks++;
		} else if (tags.chunk_id > 0) {
			found = true;
			scan2_data(s, bi, block, c, chunk, &tags);
		} else {
			found = true;
			scan2_header(s, bi, block, c, chunk, &tags);
		}
	}
	yaffs_scan_block_done(dev, bi, block);
}

}  // namespace

int yaffs2_scan_backwards(yaffs_dev *dev)
{
	yaffs_trace(YAFFS_TRACE_SCAN, "yaffs2_scan_backwards starts  intstartblk %d intendblk %d...",
		    dev->int_first_block, dev->int_last_block);
	// Raised by the survey to the highest valid number seen. scan2_block compares against it to
	// find the newest block, so the survey must finish before the first block is scanned.
	dev->seq_number = YAFFS_LOWEST_SEQUENCE_NUMBER;
	int n_blocks = dev->int_last_block - dev->int_first_block + 1;
	size_t size = sizeof(block_index) * static_cast<size_t>(n_blocks);
	bool from_vmalloc = false;
	// One entry per block can be a large contiguous request, 64 KiB for 8192 blocks, so failure
	// here is quiet and vmalloc is tried next. from_vmalloc selects the matching release.
	auto *index = static_cast<block_index *>(kmalloc(size, GFP_NOFS | __GFP_NOWARN));
	if (!index) {
		index = static_cast<block_index *>(vmalloc(size));
		from_vmalloc = true;
	}
	if (!index) {
		yaffs_trace(YAFFS_TRACE_SCAN, "yaffs2_scan_backwards() could not allocate block index!");
		return YAFFS_FAIL;
	}
	dev->blocks_in_checkpt = 0;
	scan2 s = {};
	s.dev = dev;
	INIT_LIST_HEAD(&s.hard_links);
	s.buffer = yaffs_temp_buffer_get(dev);

	int n_to_scan = 0;
	for (int b = dev->int_first_block; b <= dev->int_last_block; b++) {
		yaffs_block_state state;
		u32 seq;
		yaffs_scan_survey_block(dev, b, &state, &seq);
		yaffs_block_info *bi = yaffs_get_block_info(dev, b);
		if (seq == YAFFS_SEQUENCE_CHECKPOINT_DATA && state != YAFFS_BLOCK_STATE_DEAD)
			bi->block_state = state = YAFFS_BLOCK_STATE_CHECKPOINT;
		yaffs_trace(YAFFS_TRACE_SCAN_DEBUG, "Block scanning block %d state %d seq %d", b, state, seq);
		if (state == YAFFS_BLOCK_STATE_CHECKPOINT) {
			dev->blocks_in_checkpt++;
		} else if (state == YAFFS_BLOCK_STATE_DEAD) {
			yaffs_trace(YAFFS_TRACE_BAD_BLOCKS, "block %d is bad", b);
		} else if (state == YAFFS_BLOCK_STATE_EMPTY) {
			yaffs_trace(YAFFS_TRACE_SCAN_DEBUG, "Block empty ");
			dev->n_erased_blocks++;
			dev->n_free_chunks += dev->chunks_per_block;
		} else if (state == YAFFS_BLOCK_STATE_SCANNING) {
			// The upper bound is exclusive. A block outside the range is neither scanned nor
			// allowed to raise the device's sequence number.
			if (seq >= YAFFS_LOWEST_SEQUENCE_NUMBER && seq < YAFFS_HIGHEST_SEQUENCE_NUMBER) {
				index[n_to_scan].seq = seq;
				index[n_to_scan].block = b;
				n_to_scan++;
				if (seq > dev->seq_number)
					dev->seq_number = seq;
			} else {
				yaffs_trace(YAFFS_TRACE_SCAN, "Block scanning block %d has bad sequence number %d", b, seq);
			}
		}
	}

	yaffs_trace(YAFFS_TRACE_ALWAYS, "%d blocks to be sorted...", n_to_scan);
	cond_resched();
	sort(index, static_cast<size_t>(n_to_scan), sizeof(block_index), index_compare, swap_entries);
	cond_resched();
	yaffs_trace(YAFFS_TRACE_SCAN, "...done");
	yaffs_trace(YAFFS_TRACE_SCAN_DEBUG, "%d blocks to scan", n_to_scan);

	if (!s.buffer)
		s.alloc_failed = true;
	// The array is sorted ascending and walked from its end: blocks numbered 5001, 5004 and 5002
	// are scanned as 5004, 5002, 5001.
	for (int i = n_to_scan - 1; i >= 0 && !s.alloc_failed; i--) {
		cond_resched();
		scan2_block(&s, index[i].block);
	}

	yaffs_alloc_block_abandon(dev);
	if (from_vmalloc)
		vfree(index);
	else
		kfree(index);
	// Links wait until the loop is over because a link's target may lie in an older block than the
	// link.
	yaffs_hardlinks_resolve(dev, &s.hard_links);
	yaffs_temp_buffer_put(dev, s.buffer);
	if (s.alloc_failed)
		return YAFFS_FAIL;
	yaffs_trace(YAFFS_TRACE_SCAN, "yaffs2_scan_backwards ends");
	return YAFFS_OK;
}

}  // namespace quarn
