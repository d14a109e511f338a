// File data: byte ranges read and written through the tnode tree and the
// short-operation cache, data chunks linked into the tree (also for the
// scans and the collector), files grown over holes and shrunk, and the
// flush of a file's cached data and header.
//
// A data chunk that the flash could not deliver (an uncorrectable read) is
// never used as data: reads report -EIO, and a partial write that needs
// the chunk's old bytes stops there.
#include "errno.h"
#include "string.h"
#include "yaffs_guts.h"
#include "yaffs_nand.h"
#include "yaffs_trace.h"

namespace quarn {

namespace {

// Finds the NAND chunk of chunk_id and clears its entry in the tree.
int find_and_unlink_chunk(yaffs_object *obj, u32 chunk_id)
{
	yaffs_dev *dev = obj->dev;
	yaffs_tnode *tn = yaffs_tnode_find_level0(dev, &obj->variant.file, chunk_id);
	if (!tn)
		return -1;
	int base = static_cast<int>(yaffs_tnode_get_entry(dev, tn, chunk_id));
	int chunk = yaffs_group_find_chunk(dev, base, nullptr, obj->obj_id, chunk_id);
	if (chunk != -1)
		yaffs_tnode_set_entry(dev, tn, chunk_id, 0);
	return chunk;
}

// Deletes the chunks beyond new_size, from the end backwards, so that an
// interruption never leaves a hole in the middle of the data kept.
void delete_chunks_beyond(yaffs_object *obj, s64 new_size)
{
	yaffs_dev *dev = obj->dev;
	s64 old_size = obj->variant.file.file_size;
	int last = 0, first;
	u32 in_chunk;
	if (old_size > 0) {
		yaffs_offset_to_chunk(dev, old_size - 1, &last, &in_chunk);
		last++;
	}
	yaffs_offset_to_chunk(dev, new_size + dev->chunk_data_bytes - 1, &first, &in_chunk);
	first++;
	int low = dev->int_first_block * dev->chunks_per_block;
	int high = (dev->int_last_block + 1) * dev->chunks_per_block;
	for (int i = last; i >= first; i--) {
		int chunk = find_and_unlink_chunk(obj, static_cast<u32>(i));
		if (chunk < 1)
			continue;
		if (chunk < low || chunk >= high) {
			yaffs_trace(YAFFS_TRACE_ALWAYS, "Found daft chunk_id %d for %d", chunk, i);
		} else {
			obj->n_data_chunks--;
			yaffs_chunk_delete(dev, chunk, 1, __LINE__);
		}
	}
}

// The bytes of chunk index `index` that a file of this size already has.
int bytes_in_chunk(const yaffs_dev *dev, s64 file_size, int index)
{
	s64 chunk_start = static_cast<s64>(index) * dev->chunk_data_bytes;
	if (chunk_start > file_size)
		return 0;
	s64 n = file_size - chunk_start;
	return n > dev->chunk_data_bytes ? static_cast<int>(dev->chunk_data_bytes) : static_cast<int>(n);
}

}  // namespace

int yaffs_file_put_chunk(yaffs_object *obj, u32 chunk_id, int nand_chunk, int scan_mode)
{
	yaffs_dev *dev = obj->dev;
	if (!yaffs_is_file(obj)) {
		// Only a file has data: outside a scan, putting a chunk into any
		// other kind fails (the writer deletes what it wrote).
		if (!scan_mode) {
			yaffs_trace(YAFFS_TRACE_ERROR, "yaffs tragedy:attempt to put data chunk into a non-file");
			return YAFFS_FAIL;
		}
		yaffs_chunk_delete(dev, nand_chunk, 1, __LINE__);
		return YAFFS_OK;
	}
	yaffs_file_var *file = &obj->variant.file;
	u32 group = chunk_id >> YAFFS_TNODES_LEVEL0_BITS;
	yaffs_tnode *tn;
	if (scan_mode && dev->put_memo_tn && dev->put_memo_file == file && dev->put_memo_group == group) {
		tn = dev->put_memo_tn;
	} else {
		tn = yaffs_tnode_add_level0(dev, file, chunk_id, nullptr);
		if (!tn)
			return YAFFS_FAIL;
		if (scan_mode) {
			dev->put_memo_file = file;
			dev->put_memo_tn = tn;
			dev->put_memo_group = group;
		}
	}
	if (!nand_chunk)
		return YAFFS_OK;

	int existing = static_cast<int>(yaffs_tnode_get_entry(dev, tn, chunk_id));
	if (scan_mode && existing > 0) {
		// Two chunks for one place: only after a power loss mid-write.
		bool keep_new = false;
		if (scan_mode > 0) {
			// Forward scan: the serial numbers say which is newer.
			yaffs_tags new_tags, existing_tags = {};
			yaffs_nand_read_chunk(dev, nand_chunk, nullptr, &new_tags);
			existing = yaffs_group_find_chunk(dev, existing, &existing_tags, obj->obj_id, chunk_id);
			if (existing <= 0)
				yaffs_trace(YAFFS_TRACE_ERROR, "yaffs tragedy: existing chunk < 0 in scan");
			else if (dev->group_size == 1)
				yaffs_nand_read_chunk(dev, existing, nullptr, &existing_tags);
			keep_new = existing <= 0 || ((existing_tags.serial + 1) & 3) == new_tags.serial;
		}
		// The backward scan meets the newest chunk first: it keeps that one.
		if (!keep_new) {
			yaffs_chunk_delete(dev, nand_chunk, 1, __LINE__);
			return YAFFS_OK;
		}
		yaffs_chunk_delete(dev, existing, 1, __LINE__);
	}
	if (existing == 0)
		obj->n_data_chunks++;
	yaffs_tnode_set_entry(dev, tn, chunk_id, static_cast<u32>(nand_chunk));
	return YAFFS_OK;
}

int yaffs_data_chunk_read(yaffs_object *obj, u32 chunk_id, u8 *buffer)
{
	yaffs_dev *dev = obj->dev;
	int nand_chunk = yaffs_file_find_chunk(obj, chunk_id, nullptr);
	if (nand_chunk >= 0)
		return yaffs_nand_read_chunk(dev, nand_chunk, buffer, nullptr);
	yaffs_trace(YAFFS_TRACE_NANDACCESS, "Chunk %d not found zero instead", chunk_id);
	memset(buffer, 0, dev->chunk_data_bytes);
	return YAFFS_OK;
}

int yaffs_data_chunk_write(yaffs_object *obj, u32 chunk_id, const u8 *data, int n_bytes, int use_reserve)
{
	yaffs_dev *dev = obj->dev;
	yaffs_gc_check(dev, 0);

	yaffs_tags prev_tags = {};
	int prev = yaffs_file_find_chunk(obj, chunk_id, &prev_tags);
	if (prev < 1 && !yaffs_file_put_chunk(obj, chunk_id, 0, 0))
		return 0;
	// The serial tells a YAFFS1 scan which of two versions is newer; the
	// group search read the old tags only for groups of several chunks.
	if (prev > 0 && !dev->yaffs2_mode && dev->group_size == 1)
		yaffs_nand_read_chunk(dev, prev, nullptr, &prev_tags);

	if (n_bytes < 1 || static_cast<u32>(n_bytes) > dev->chunk_total_bytes) {
		yaffs_trace(YAFFS_TRACE_ERROR, "Writing %d bytes to chunk!!!!!!!!!", n_bytes);
		yaffs_bug(__func__);
	}
	yaffs_tags tags = {};
	tags.chunk_id = chunk_id;
	tags.obj_id = obj->obj_id;
	tags.serial = prev > 0 ? prev_tags.serial + 1 : 1;
	tags.n_bytes = static_cast<u32>(n_bytes);
	int new_chunk = yaffs_chunk_write_new(dev, data, &tags, use_reserve);
	if (new_chunk > 0) {
		// A chunk the file's tree cannot take is not kept on flash.
		if (yaffs_file_put_chunk(obj, chunk_id, new_chunk, 0) != YAFFS_OK) {
			yaffs_chunk_delete(dev, new_chunk, 1, __LINE__);
			return 0;
		}
		if (prev > 0)
			yaffs_chunk_delete(dev, prev, 1, __LINE__);
	}
	return new_chunk;
}

int yaffs_file_read(yaffs_object *obj, u8 *buffer, s64 offset, int n)
{
	yaffs_dev *dev = obj->dev;
	int done = 0;
	if (!yaffs_is_file(obj))
		return -EINVAL;
	while (n > 0) {
		int index;
		u32 start;
		yaffs_offset_to_chunk(dev, offset, &index, &start);
		int chunk_id = index + 1;
		int piece = start + n < dev->chunk_data_bytes ? n : static_cast<int>(dev->chunk_data_bytes - start);

		yaffs_cache_entry *entry = yaffs_cache_find(obj, chunk_id);
		if (entry || static_cast<u32>(piece) != dev->chunk_data_bytes || dev->inband_tags) {
			if (!entry && dev->cache_count > 0) {
				entry = yaffs_cache_grab(dev);
				if (entry) {
					entry->object = obj;
					entry->chunk_id = chunk_id;
					entry->dirty = 0;
					entry->locked = 0;
					entry->n_bytes = 0;
					if (yaffs_data_chunk_read(obj, static_cast<u32>(chunk_id), entry->data) != YAFFS_OK) {
						entry->object = nullptr;
						return -EIO;
					}
				}
			}
			if (entry) {
				yaffs_cache_touch(dev, entry, 0);
				entry->locked = 1;
				memcpy(buffer, entry->data + start, static_cast<size_t>(piece));
				entry->locked = 0;
			} else {
				u8 *local = yaffs_temp_buffer_get(dev);
				int ok = local && yaffs_data_chunk_read(obj, static_cast<u32>(chunk_id), local) == YAFFS_OK;
				if (ok)
					memcpy(buffer, local + start, static_cast<size_t>(piece));
				yaffs_temp_buffer_put(dev, local);
				if (!ok)
					return local ? -EIO : -ENOMEM;
			}
		} else if (yaffs_data_chunk_read(obj, static_cast<u32>(chunk_id), buffer) != YAFFS_OK) {
			return -EIO;
		}
		n -= piece;
		offset += piece;
		buffer += piece;
		done += piece;
	}
	return done;
}

int yaffs_file_write_worker(yaffs_object *obj, const u8 *buffer, s64 offset, int n, int write_through)
{
	yaffs_dev *dev = obj->dev;
	s64 start_offset = offset;
	int written = 0;
	bool failed = false, read_failed = false;
	while (n > 0 && !failed) {
		int index;
		u32 start;
		yaffs_offset_to_chunk(dev, offset, &index, &start);
		if (static_cast<s64>(index) * dev->chunk_data_bytes + start != offset || start >= dev->chunk_data_bytes)
			yaffs_trace(YAFFS_TRACE_ERROR, "AddrToChunk of offset %lld gives chunk %d start %d", offset, index,
				    start);
		int chunk_id = index + 1;
		// No chunk beyond the largest file: the tags could not say where.
		if (static_cast<u32>(chunk_id) > yaffs_max_chunk_id(dev)) {
			failed = true;
			break;
		}
		int piece, writeback;
		if (start + n < dev->chunk_data_bytes) {
			piece = n;
			// Write back what the chunk held before, if that reaches further.
			int had = bytes_in_chunk(dev, obj->variant.file.file_size, index);
			writeback = had > static_cast<int>(start) + piece ? had : static_cast<int>(start) + piece;
			if (writeback < 0 || static_cast<u32>(writeback) > dev->chunk_data_bytes) {
				yaffs_trace(YAFFS_TRACE_ERROR, "write back of %d bytes", writeback);
				yaffs_bug(__func__);
			}
		} else {
			piece = static_cast<int>(dev->chunk_data_bytes - start);
			writeback = static_cast<int>(dev->chunk_data_bytes);
		}

		bool whole = static_cast<u32>(piece) == dev->chunk_data_bytes;
		if (whole && dev->bypass_cache_aligned && !dev->inband_tags) {
			failed = yaffs_data_chunk_write(obj, static_cast<u32>(chunk_id), buffer,
							static_cast<int>(dev->chunk_data_bytes), 0) <= 0;
			yaffs_cache_drop_chunk(obj, chunk_id);
		} else if (dev->cache_count > 0) {
			yaffs_cache_entry *entry = yaffs_cache_find(obj, chunk_id);
			if (!entry && yaffs_room_for_chunks(dev, 1)) {
				entry = yaffs_cache_grab(dev);
				if (entry) {
					entry->object = obj;
					entry->chunk_id = chunk_id;
					entry->dirty = 0;
					entry->locked = 0;
					// A whole chunk of new data needs nothing of the old one.
					if (!whole && yaffs_data_chunk_read(obj, static_cast<u32>(chunk_id), entry->data) != YAFFS_OK) {
						entry->object = nullptr;
						entry = nullptr;
						read_failed = true;
					}
				}
			} else if (entry && !entry->dirty && !yaffs_room_for_chunks(dev, 1)) {
				// A clean entry costs a chunk once written: without room, no.
				entry = nullptr;
			}
			if (entry) {
				yaffs_cache_touch(dev, entry, 1);
				entry->locked = 1;
				memcpy(entry->data + start, buffer, static_cast<size_t>(piece));
				entry->locked = 0;
				entry->n_bytes = writeback;
				if (write_through) {
					if (yaffs_data_chunk_write(obj, static_cast<u32>(chunk_id), entry->data, entry->n_bytes,
								   1) > 0)
						entry->dirty = 0;
					else
						failed = true;
				}
			} else {
				failed = true;
			}
		} else {
			u8 *local = yaffs_temp_buffer_get(dev);
			if (!local) {
				failed = true;
			} else if (!whole && yaffs_data_chunk_read(obj, static_cast<u32>(chunk_id), local) != YAFFS_OK) {
				failed = read_failed = true;
			} else {
				memcpy(local + start, buffer, static_cast<size_t>(piece));
				failed = yaffs_data_chunk_write(obj, static_cast<u32>(chunk_id), local, writeback, 0) <= 0;
			}
			yaffs_temp_buffer_put(dev, local);
		}

		if (!failed) {
			n -= piece;
			offset += piece;
			buffer += piece;
			written += piece;
		}
	}
	if (start_offset + written > obj->variant.file.file_size)
		obj->variant.file.file_size = start_offset + written;
	obj->dirty = 1;
	// A chunk whose old bytes are lost stops the write with an error of its
	// own, unlike one that merely found no room.
	if (!written && read_failed)
		return -EIO;
	return written;
}

int yaffs_file_write_data(yaffs_object *obj, const u8 *buffer, s64 offset, int n, int write_through)
{
	// Data belongs to files only: a write to any other kind fails.
	if (!yaffs_is_file(obj)) {
		yaffs_trace(YAFFS_TRACE_ERROR, "write to object %d of kind %d refused", obj->obj_id,
			    obj->variant_type);
		return -EINVAL;
	}
	yaffs2_hole_write(obj, offset);
	return yaffs_file_write_worker(obj, buffer, offset, n, write_through);
}

int yaffs_file_shrink(yaffs_object *obj, s64 new_size)
{
	yaffs_dev *dev = obj->dev;
	int full_chunks;
	u32 partial;
	yaffs_offset_to_chunk(dev, new_size, &full_chunks, &partial);
	u32 last_chunk = static_cast<u32>(full_chunks + 1);
	u8 *local = nullptr;
	if (partial) {
		// The chunk that keeps the new end is read first: when its old bytes
		// are lost the file is left as it was.
		local = yaffs_temp_buffer_get(dev);
		if (!local)
			return YAFFS_FAIL;
		if (yaffs_data_chunk_read(obj, last_chunk, local) != YAFFS_OK) {
			yaffs_temp_buffer_put(dev, local);
			return YAFFS_FAIL;
		}
	}
	delete_chunks_beyond(obj, new_size);
	int result = YAFFS_OK;
	if (partial) {
		memset(local + partial, 0, dev->chunk_data_bytes - partial);
		if (yaffs_data_chunk_write(obj, last_chunk, local, static_cast<int>(partial), 1) <= 0)
			result = YAFFS_FAIL;
		yaffs_temp_buffer_put(dev, local);
	}
	obj->variant.file.file_size = new_size;
	yaffs_tnode_prune(dev, &obj->variant.file);
	return result;
}

int yaffs_file_resize(yaffs_object *obj, s64 new_size)
{
	yaffs_dev *dev = obj->dev;
	// Cached data that cannot reach flash is not dropped by a resize.
	if (yaffs_cache_flush_file(obj, 1) != YAFFS_OK)
		return YAFFS_FAIL;
	yaffs_cache_drop_object(obj);
	yaffs_gc_check(dev, 0);
	if (!yaffs_is_file(obj))
		return YAFFS_FAIL;
	s64 old_size = obj->variant.file.file_size;
	if (new_size == old_size)
		return YAFFS_OK;
	int result = YAFFS_OK;
	bool header_due = obj->parent && !obj->shadowed && !yaffs_in_pseudo_dir(obj);
	if (new_size > old_size) {
		yaffs2_hole_write(obj, new_size);
		obj->variant.file.file_size = new_size;
	} else {
		// A YAFFS1 scan takes the longer of the header's size and the
		// data's end: the new size goes first, so that a power cut among
		// the deletions leaves the file as long as the chunks still there,
		// with their bytes, never the old length over chunks already gone.
		if (header_due && !dev->yaffs2_mode) {
			obj->variant.file.file_size = new_size;
			header_due = yaffs_object_header_write(obj, nullptr, 0, 0, 0, nullptr) < 0;
			obj->variant.file.file_size = old_size;
		}
		result = yaffs_file_shrink(obj, new_size);
	}
	if (header_due && yaffs_object_header_write(obj, nullptr, 0, 0, 0, nullptr) < 0)
		result = YAFFS_FAIL;
	return result;
}

int yaffs_file_flush_object(yaffs_object *obj, int update_time, int data_only, int discard)
{
	if (!obj->dirty)
		return YAFFS_OK;
	if (yaffs_cache_flush_file(obj, discard) != YAFFS_OK)
		return YAFFS_FAIL;
	if (data_only)
		return YAFFS_OK;
	// A directory is dirty while its header waits for the children's
	// changes, which stamped its times already: a flush is no change.
	if (update_time && yaffs_is_file(obj))
		obj->mtime = yaffs_now();
	return yaffs_object_header_write(obj, nullptr, 0, 0, 0, nullptr) >= 0 ? YAFFS_OK : YAFFS_FAIL;
}

}  // namespace quarn
