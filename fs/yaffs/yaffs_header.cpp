// Object headers: the one writer of the header format, the in-RAM
// attributes it records, lazy loading of an object's details from its
// header, and the extended attributes kept in the rest of the header chunk.
//
// A header is never changed in place: every change writes a complete new
// header chunk (carrying the extended attributes of the previous one over)
// and deletes the old one.
#include "errno.h"
#include "slab.h"
#include "string.h"
#include "timekeeping.h"
#include "vfs.h"
#include "yaffs_guts.h"
#include "yaffs_nand.h"
#include "yaffs_trace.h"

namespace quarn {

namespace {

inline u8 *xattr_area(u8 *chunk) { return chunk + YAFFS_OBJECT_HEADER_BYTES; }
inline int xattr_area_size(const yaffs_dev *dev)
{
	return static_cast<int>(dev->chunk_data_bytes) - YAFFS_OBJECT_HEADER_BYTES;
}

void apply_xattr_change(yaffs_object *obj, u8 *chunk, yaffs_xattr_change *change)
{
	int size = xattr_area_size(obj->dev);
	u8 *area = xattr_area(chunk);
	int result;
	if (change->set)
		result = yaffs_nval_set(area, size, change->name, change->value, change->size, change->flags);
	else
		result = yaffs_nval_delete(area, size, change->name);
	obj->has_xattr = yaffs_nval_has_values(area, size) ? 1 : 0;
	obj->xattr_known = 1;
	change->result = result;
}

// Reads the header chunk and answers from its attribute area: a value for a
// name, the list of names without one.
int xattr_fetch(yaffs_object *obj, const char *name, void *value, int size)
{
	yaffs_dev *dev = obj->dev;
	if (obj->hdr_chunk < 1)
		return -ENODATA;
	// Nothing to read for an object known to have none.
	if (obj->xattr_known && !obj->has_xattr)
		return name ? -ENODATA : 0;
	u8 *chunk = yaffs_temp_buffer_get(dev);
	if (!chunk)
		return -ENOMEM;
	int result;
	if (yaffs_nand_read_chunk(dev, obj->hdr_chunk, chunk, nullptr) != YAFFS_OK) {
		result = -ENOENT;
	} else {
		u8 *area = xattr_area(chunk);
		int area_size = xattr_area_size(dev);
		if (!obj->xattr_known) {
			obj->has_xattr = yaffs_nval_has_values(area, area_size) ? 1 : 0;
			obj->xattr_known = 1;
		}
		if (name)
			result = yaffs_nval_get(area, area_size, name, value, size);
		else
			result = yaffs_nval_list(area, area_size, static_cast<char *>(value), size);
	}
	yaffs_temp_buffer_put(dev, chunk);
	return result;
}

int xattr_change(yaffs_object *obj, int set, const char *name, const void *value, int size, int flags)
{
	yaffs_xattr_change change = {set, name, value, size, flags, -ENOSPC};
	// Even a change the store refuses costs a header write.
	int chunk = yaffs_object_header_write(obj, nullptr, 0, 0, 0, &change);
	return chunk > 0 ? change.result : -ENOSPC;
}

}  // namespace

u32 yaffs_now() { return static_cast<u32>(get_seconds()); }

s64 yaffs_header_file_size(const yaffs_obj_hdr *oh)
{
	// A header written without the high word holds a 32-bit size.
	if (oh->file_size_high == 0xFFFFFFFF)
		return oh->file_size_low;
	return static_cast<s64>(static_cast<u64>(oh->file_size_high) << 32 | oh->file_size_low);
}

void yaffs_header_set_file_size(yaffs_obj_hdr *oh, s64 size)
{
	oh->file_size_low = static_cast<u32>(size);
	oh->file_size_high = static_cast<u32>(static_cast<u64>(size) >> 32);
}

void yaffs_attribs_from_header(yaffs_object *obj, const yaffs_obj_hdr *oh)
{
	obj->uid = oh->uid;
	obj->gid = oh->gid;
	obj->atime = oh->atime;
	obj->mtime = oh->mtime;
	obj->ctime = oh->ctime;
	obj->rdev = oh->rdev;
}

void yaffs_attribs_to_header(yaffs_obj_hdr *oh, const yaffs_object *obj)
{
	oh->uid = obj->uid;
	oh->gid = obj->gid;
	oh->atime = obj->atime;
	oh->mtime = obj->mtime;
	oh->ctime = obj->ctime;
	oh->rdev = obj->rdev;
}

void yaffs_attribs_touch(yaffs_object *obj, int set_atime, int set_ctime)
{
	u32 now = yaffs_now();
	obj->mtime = now;
	if (set_atime)
		obj->atime = now;
	if (set_ctime)
		obj->ctime = now;
}

void yaffs_attribs_init(yaffs_object *obj, u32 gid, u32 uid, u32 rdev)
{
	obj->atime = obj->mtime = obj->ctime = yaffs_now();
	obj->uid = uid;
	obj->gid = gid;
	obj->rdev = rdev;
}

int yaffs_alias_from_header(yaffs_object *obj, const yaffs_obj_hdr *oh)
{
	// The field is not terminated on flash when the text fills it.
	char alias[YAFFS_MAX_ALIAS_LENGTH + 1];
	memcpy(alias, oh->alias, YAFFS_MAX_ALIAS_LENGTH);
	alias[YAFFS_MAX_ALIAS_LENGTH] = 0;
	kfree(obj->variant.symlink.alias);
	obj->variant.symlink.alias = yaffs_string_clone(alias);
	return obj->variant.symlink.alias ? YAFFS_OK : YAFFS_FAIL;
}

int yaffs_lazy_load_details(yaffs_object *obj)
{
	if (!obj || !obj->lazy_loaded || obj->hdr_chunk < 1)
		return 0;
	yaffs_dev *dev = obj->dev;
	u8 *chunk = yaffs_temp_buffer_get(dev);
	if (!chunk)
		return -ENOMEM;
	// Details from a header that could not be read would be garbage: the
	// object stays unloaded and the caller reports the error.
	if (yaffs_nand_read_chunk(dev, obj->hdr_chunk, chunk, nullptr) != YAFFS_OK) {
		yaffs_trace(YAFFS_TRACE_ERROR, "header chunk %d of object %d unreadable", obj->hdr_chunk, obj->obj_id);
		yaffs_temp_buffer_put(dev, chunk);
		return -EIO;
	}
	const auto *oh = reinterpret_cast<const yaffs_obj_hdr *>(chunk);
	obj->lazy_loaded = 0;
	obj->mode = oh->mode;
	yaffs_attribs_from_header(obj, oh);
	yaffs_object_set_name_from_header(obj, oh);
	if (obj->variant_type == YAFFS_OBJECT_TYPE_SYMLINK)
		yaffs_alias_from_header(obj, oh);
	yaffs_temp_buffer_put(dev, chunk);
	return 0;
}

int yaffs_object_header_write(yaffs_object *obj, const char *name, int force, int is_shrink, int shadows_id,
			      yaffs_xattr_change *change)
{
	yaffs_dev *dev = obj->dev;
	// Fake directories get no header unless one is forced; the root always.
	if (obj->fake && obj != dev->root_dir && !force && !change)
		return 0;

	yaffs_gc_check(dev, 0);
	int err = yaffs_lazy_load_details(obj);
	if (err)
		return err;

	u8 *chunk = yaffs_temp_buffer_get(dev);
	if (!chunk)
		return -ENOMEM;
	auto *oh = reinterpret_cast<yaffs_obj_hdr *>(chunk);
	int prev_chunk = obj->hdr_chunk;
	char old_name[YAFFS_MAX_NAME_LENGTH + 1];
	bool carried = false;
	if (prev_chunk > 0) {
		// The attributes behind the first 512 bytes are carried over.
		yaffs_tags old_tags;
		if (yaffs_nand_read_chunk(dev, prev_chunk, chunk, &old_tags) == YAFFS_OK) {
			yaffs_verify_header(obj, oh, &old_tags, 0);
			memcpy(old_name, oh->name, sizeof(old_name));
			memset(chunk, 0xFF, YAFFS_OBJECT_HEADER_BYTES);
			carried = true;
		} else {
			// Whatever the read left is no header: the new one takes the
			// name the object answers to, and no attributes.
			yaffs_trace(YAFFS_TRACE_ERROR, "header chunk %d of object %d unreadable: written afresh",
				    prev_chunk, obj->obj_id);
			yaffs_object_get_name(obj, old_name, sizeof(old_name));
		}
	}
	if (!carried)
		memset(chunk, 0xFF, dev->chunk_data_bytes);

	oh->type = obj->variant_type;
	oh->mode = obj->mode;
	oh->shadows_id = shadows_id;
	oh->inband_shadowed_id = static_cast<u32>(shadows_id);
	yaffs_attribs_to_header(oh, obj);
	oh->parent_id = obj->parent ? obj->parent->obj_id : 0;
	if (name && *name) {
		memset(oh->name, 0, sizeof(oh->name));
		strncpy(oh->name, name, YAFFS_MAX_HEADER_NAME);
	} else if (prev_chunk > 0) {
		memcpy(oh->name, old_name, sizeof(oh->name));
	} else {
		memset(oh->name, 0, sizeof(oh->name));
	}
	oh->is_shrink = static_cast<u32>(is_shrink);
	oh->inband_is_shrink = static_cast<u32>(is_shrink);

	s64 size_written = 0;
	switch (obj->variant_type) {
	case YAFFS_OBJECT_TYPE_FILE:
		// A file on its way out records no data.
		size_written = yaffs_in_pseudo_dir(obj) ? 0 : obj->variant.file.file_size;
		yaffs_header_set_file_size(oh, size_written);
		break;
	case YAFFS_OBJECT_TYPE_HARDLINK:
		oh->equiv_id = static_cast<s32>(obj->variant.hardlink.equiv_id);
		break;
	case YAFFS_OBJECT_TYPE_SYMLINK: {
		const char *alias = obj->variant.symlink.alias ? obj->variant.symlink.alias : "no alias";
		strncpy(oh->alias, alias, YAFFS_MAX_ALIAS_LENGTH);
		oh->alias[YAFFS_MAX_ALIAS_LENGTH] = 0;
		break;
	}
	default:
		break;
	}

	if (change)
		apply_xattr_change(obj, chunk, change);

	obj->serial++;
	yaffs_tags tags = {};
	tags.chunk_id = 0;
	tags.obj_id = obj->obj_id;
	tags.serial = obj->serial;
	tags.has_extra = 1;
	tags.extra_parent_id = oh->parent_id;
	tags.extra_file_size = size_written;
	tags.extra_is_shrink = static_cast<u32>(is_shrink);
	tags.extra_equiv_id = static_cast<u32>(oh->equiv_id);
	tags.extra_shadows = shadows_id > 0;
	tags.extra_obj_type = obj->variant_type;
	yaffs_verify_header(obj, oh, &tags, 1);

	int new_chunk = yaffs_chunk_write_new(dev, chunk, &tags, prev_chunk > 0);
	yaffs_temp_buffer_put(dev, chunk);
	if (new_chunk < 0)
		return new_chunk;

	obj->hdr_chunk = new_chunk;
	if (prev_chunk > 0)
		yaffs_chunk_delete(dev, prev_chunk, 1, __LINE__);
	if (!yaffs_cache_object_dirty(obj))
		obj->dirty = 0;
	if (is_shrink)
		yaffs_get_block_info(dev, new_chunk / dev->chunks_per_block)->has_shrink_hdr = 1;
	return new_chunk;
}

int yaffs_set_attribs(yaffs_object *obj, const attr_change_request *attr)
{
	unsigned int valid = attr->valid;
	if (valid & ATTR_MODE)
		obj->mode = attr->mode;
	if (valid & ATTR_UID)
		obj->uid = attr->uid;
	if (valid & ATTR_GID)
		obj->gid = attr->gid;
	if (valid & ATTR_ATIME)
		obj->atime = static_cast<u32>(attr->atime.tv_sec);
	if (valid & ATTR_CTIME)
		obj->ctime = static_cast<u32>(attr->ctime.tv_sec);
	if (valid & ATTR_MTIME)
		obj->mtime = static_cast<u32>(attr->mtime.tv_sec);
	int result = YAFFS_OK;
	if ((valid & ATTR_SIZE) && yaffs_file_resize(obj, attr->size) != YAFFS_OK)
		result = YAFFS_FAIL;
	// A change that did not reach flash is not made: a full flash fails it.
	if (yaffs_object_header_write(obj, nullptr, 1, 0, 0, nullptr) < 0)
		result = YAFFS_FAIL;
	return result;
}

int yaffs_xattr_get(yaffs_object *obj, const char *name, void *buffer, int size)
{
	return xattr_fetch(obj, name, buffer, size);
}

int yaffs_xattr_list(yaffs_object *obj, char *buffer, int size) { return xattr_fetch(obj, nullptr, buffer, size); }

int yaffs_xattr_set(yaffs_object *obj, const char *name, const void *value, int size, int flags)
{
	return xattr_change(obj, 1, name, value, size, flags);
}

int yaffs_xattr_remove(yaffs_object *obj, const char *name) { return xattr_change(obj, 0, name, nullptr, 0, 0); }

}  // namespace quarn
