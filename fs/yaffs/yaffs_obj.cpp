// Objects: the hash of object ids, fresh ids, creation and release,
// directory membership, names and their checksum, lookups by name, the
// queries of the VFS glue; and the device's low-level initialisation with
// its temporary chunk buffers.
#include "errno.h"
#include "fs.h"
#include "slab.h"
#include "string.h"
#include "vsprintf.h"
#include "yaffs_guts.h"
#include "yaffs_nand.h"
#include "yaffs_trace.h"

namespace quarn {

namespace {

// Bytes after the 126th add nothing to a name's sum, so long names that differ only beyond that
// point share one sum. Lookups must compare the names as well.
constexpr int MAX_NAME_SUM_CHARS = 126;

// Hashing, unhashing and lookup all depend on this mapping, so obj_id must not change while an
// object is hashed. With 256 buckets, id 258 falls in bucket 2.
inline yaffs_object_bucket *bucket_of(yaffs_dev *dev, u32 id)
{
	int n = static_cast<int>(id);
	if (n < 0)
		n = -n;
	return &dev->object_buckets[n % YAFFS_NOBJECT_BUCKETS];
}

void hash_object(yaffs_object *obj)
{
	yaffs_object_bucket *b = bucket_of(obj->dev, obj->obj_id);
	list_add(&obj->hash_link, &b->list);
	b->count++;
}

// Only a linked object is taken out, which keeps the bucket's count in step with its list.
// list_del_init leaves the link empty, so a repeated call changes nothing.
void unhash_object(yaffs_object *obj)
{
	yaffs_object_bucket *b = bucket_of(obj->dev, obj->obj_id);
	if (!list_empty(&obj->hash_link)) {
		list_del_init(&obj->hash_link);
		b->count--;
	}
}

// The bucket a fresh id goes to: the emptiest of at most 10 looked at,
// stopping early at one that holds 4 objects or fewer.
int fresh_id_bucket(yaffs_dev *dev)
{
	// With this start value the first bucket looked at is taken, so chosen does not stay -1. For
	// counts 9, 6, 3 the search ends at the third bucket, since 3 is not above 4.
	int lowest = 0x7FFFFFFF, chosen = -1;
	for (int i = 0; i < 10 && lowest > 4; i++) {
		// The position is kept in the device, so the next search goes on from where this one
		// stopped and fresh ids spread over the buckets.
		dev->bucket_finder = (dev->bucket_finder + 1) % YAFFS_NOBJECT_BUCKETS;
		if (dev->object_buckets[dev->bucket_finder].count < lowest) {
			lowest = dev->object_buckets[dev->bucket_finder].count;
			chosen = static_cast<int>(dev->bucket_finder);
		}
	}
	return chosen;
}

// bucket + 256 k for the smallest k >= 1 not taken: never one of 1-4.
u32 fresh_id(yaffs_dev *dev)
{
	int bucket = fresh_id_bucket(dev);
	u32 n = static_cast<u32>(bucket);
	for (;;) {
		// Adding the bucket count keeps n in the same bucket, so that one list holds every object
		// that could clash. In bucket 3 with 259 taken, the next candidate is 515. Objects waiting
		// for a deferred free are still hashed, so their ids count as taken.
		n += YAFFS_NOBJECT_BUCKETS;
		bool taken = false;
		list_link *pos;
		list_for_each(pos, &dev->object_buckets[bucket].list)
			if (list_entry(pos, yaffs_object, hash_link)->obj_id == n)
				taken = true;
		if (!taken)
			return n;
	}
}

void fallback_name(const yaffs_object *obj, char *buffer, int size)
{
	snprintf(buffer, static_cast<size_t>(size), "obj%u", obj->obj_id);
}

// The name field of a header, bounded and terminated: flash gives no
// promise that the bytes after the 254th are zero.
void header_name(const yaffs_obj_hdr *oh, char *buffer, int size)
{
	size_t n = strnlen(oh->name, sizeof(oh->name) - 1);
	// The caller's buffer may be shorter than the header field. One byte is held back for the
	// terminating zero, so size must be at least 1.
	if (n > static_cast<size_t>(size - 1))
		n = static_cast<size_t>(size - 1);
	memcpy(buffer, oh->name, n);
	buffer[n] = 0;
}

}  // namespace

yaffs_object *yaffs_sibling_object(list_link *link) { return list_entry(link, yaffs_object, siblings); }

// Walks outwards from the link to the directory part, then the variant, then the object. The link
// must be the dirty_link of a directory object, not the head of a list.
yaffs_object *yaffs_dirty_dir_object(list_link *link)
{
	yaffs_dir_var *dir = container_of(link, &yaffs_dir_var::dirty_link);
	yaffs_object_variant *variant = container_of(dir, &yaffs_object_variant::dir);
	return container_of(variant, &yaffs_object::variant);
}

void yaffs_buckets_init(yaffs_dev *dev)
{
	// This must run before the first object is hashed or looked up, because a list head has to
	// point to itself to count as empty.
	for (auto &b : dev->object_buckets) {
		INIT_LIST_HEAD(&b.list);
		b.count = 0;
	}
}

yaffs_object *yaffs_find_by_number(yaffs_dev *dev, u32 id)
{
	yaffs_object_bucket *b = bucket_of(dev, id);
	list_link *pos;
	list_for_each(pos, &b->list) {
		yaffs_object *obj = list_entry(pos, yaffs_object, hash_link);
		// An object whose free waits for its inode is still in the bucket but is reported as
		// absent.
		if (obj->obj_id == id)
			return obj->deferred_free ? nullptr : obj;
	}
	return nullptr;
}

// A negative id asks for a fresh one; any other value is used as it is. Returns null when the
// tnode of a file or the record itself cannot be had, with nothing left allocated.
yaffs_object *yaffs_object_new(yaffs_dev *dev, int id, yaffs_object_type type)
{
	yaffs_tnode *tn = nullptr;
	if (type == YAFFS_OBJECT_TYPE_FILE) {
		tn = yaffs_tnode_get(dev);
		if (!tn)
			return nullptr;
	}
	yaffs_object *obj = yaffs_alloc_raw_object(dev);
	if (!obj) {
		yaffs_tnode_release(dev, tn);
		return nullptr;
	}
	dev->n_objects++;
	memset(obj, 0, sizeof(*obj));
	obj->being_created = 1;
	obj->dev = dev;
	obj->hdr_chunk = 0;
	obj->variant_type = YAFFS_OBJECT_TYPE_UNKNOWN;
	// The memset left null pointers in these links, while list_empty and list_del_init need links
	// that point to themselves.
	INIT_LIST_HEAD(&obj->hard_links);
	INIT_LIST_HEAD(&obj->hash_link);
	INIT_LIST_HEAD(&obj->siblings);
	// A new object starts in the root, or in lost+found once that exists,
	// until its creator puts it where it belongs.
	if (dev->root_dir) {
		obj->parent = dev->root_dir;
		list_add(&obj->siblings, &dev->root_dir->variant.dir.children);
	}
	// yaffs_dir_add_child makes this a move: it first takes the object out of the root, which also
	// runs the on_object_removed hook if set. The object still has id 0 and an unknown type at
	// this point.
	if (dev->lost_found_dir)
		yaffs_dir_add_child(dev->lost_found_dir, obj);
	obj->being_created = 0;
	dev->checkpoint_blocks_needed = 0;

	obj->fake = 0;
	obj->rename_allowed = 1;
	obj->unlink_allowed = 1;
	// The id has to be settled before hash_object, which picks the bucket from it.
	obj->obj_id = id < 0 ? fresh_id(dev) : static_cast<u32>(id);
	hash_object(obj);
	obj->variant_type = type;
	obj->atime = obj->mtime = obj->ctime = yaffs_now();
	switch (type) {
	case YAFFS_OBJECT_TYPE_FILE:
		obj->variant.file.shrink_size = yaffs_max_file_size(dev);
		obj->variant.file.top = tn;
		break;
	case YAFFS_OBJECT_TYPE_DIRECTORY:
		INIT_LIST_HEAD(&obj->variant.dir.children);
		INIT_LIST_HEAD(&obj->variant.dir.dirty_link);
		break;
	default:
		break;
	}
	return obj;
}

// An existing object is returned whatever its type; the type given matters only when one is
// created. Zero and negative ids skip the lookup.
yaffs_object *yaffs_find_or_create_by_number(yaffs_dev *dev, int id, yaffs_object_type type)
{
	if (id > 0) {
		if (yaffs_object *obj = yaffs_find_by_number(dev, static_cast<u32>(id)))
			return obj;
	}
	return yaffs_object_new(dev, id, type);
}

void yaffs_object_free(yaffs_object *obj)
{
	yaffs_dev *dev = obj->dev;
	dev->put_memo_tn = nullptr;
	yaffs_trace(YAFFS_TRACE_OS, "FreeObject %p inode %p", obj, obj->inode);
	// Links that a flash gave to an object deleted without them (one in
	// the unlinked or deleted directory) lead nowhere now: none keeps the
	// record.
	if (obj->variant_type != YAFFS_OBJECT_TYPE_HARDLINK) {
		list_link *pos, *next;
		// In the target hard_links is the list head, in each link it is the entry. Once equiv_obj
		// is null, yaffs_object_equivalent gives null for the link and its inode number falls back
		// to its own id.
		list_for_each_safe(pos, next, &obj->hard_links) {
			list_entry(pos, yaffs_object, hard_links)->variant.hardlink.equiv_obj = nullptr;
			list_del_init(pos);
		}
	}
	// The caller must have taken the object out of its directory first; yaffs_dir_remove_child
	// clears both the parent and the siblings link.
	if (obj->parent || !list_empty(&obj->siblings)) {
		yaffs_trace(YAFFS_TRACE_ALWAYS, "freeing object %u still in a directory", obj->obj_id);
		yaffs_bug(__func__);
	}
	if (obj->inode) {
		// The inode still refers to the record: free it when the inode goes.
		obj->deferred_free = 1;
		// Until the second pass the record stays hashed and counted in n_objects.
		return;
	}
	unhash_object(obj);
	yaffs_free_raw_object(dev, obj);
	dev->n_objects--;
	dev->checkpoint_blocks_needed = 0;
}

void yaffs_object_free_deferred(yaffs_object *obj)
{
	if (!obj->deferred_free)
		return;
	// Without this the call below would see the inode and defer the free once more.
	obj->inode = nullptr;
	yaffs_object_free(obj);
}

void yaffs_dir_add_child(yaffs_object *dir, yaffs_object *obj)
{
	if (!dir) {
		yaffs_trace(YAFFS_TRACE_ALWAYS, "tragedy: Trying to add an object to a null pointer directory");
		yaffs_bug(__func__);
	}
	if (!yaffs_is_dir(dir)) {
		yaffs_trace(YAFFS_TRACE_ALWAYS, "tragedy: Trying to add an object to a non-directory");
		yaffs_bug(__func__);
	}
	yaffs_verify_dir(dir);
	// An object is in one directory at a time, so adding it elsewhere is a move and callers need
	// not remove it first.
	if (obj->parent)
		yaffs_dir_remove_child(obj);
	list_add(&obj->siblings, &dir->variant.dir.children);
	obj->parent = dir;
	yaffs_dev *dev = dir->dev;
	// Setting unlinked also takes the object's own name out of yaffs_object_link_count.
	if (dir == dev->unlinked_dir || dir == dev->deleted_dir) {
		obj->unlinked = 1;
		dev->n_unlinked_files++;
		obj->rename_allowed = 0;
	}
	yaffs_verify_dir(dir);
	yaffs_verify_in_dir(obj);
}

void yaffs_dir_remove_child(yaffs_object *obj)
{
	yaffs_object *parent = obj->parent;
	if (!parent) {
		yaffs_trace(YAFFS_TRACE_ALWAYS, "Object does not have parent");
		yaffs_bug(__func__);
	}
	yaffs_verify_in_dir(obj);
	yaffs_verify_dir(parent);
	// The hook runs while the object is still in the list with its parent set, so it can still
	// reach its neighbours.
	if (obj->dev->on_object_removed)
		obj->dev->on_object_removed(obj);
	list_del_init(&obj->siblings);
	obj->parent = nullptr;
	yaffs_verify_dir(parent);
}

// Adds the low five bits of each byte times its position from 1, modulo 65536. "ab" gives 1*1 +
// 2*2 = 5 and "ba" gives 2*1 + 1*2 = 4. "AB" also gives 5, because the case bit is masked off.
u16 yaffs_name_sum(const char *name)
{
	u16 sum = 0;
	if (!name)
		return 0;
	for (u16 i = 1; *name && i <= MAX_NAME_SUM_CHARS; i++, name++)
		sum = static_cast<u16>(sum + (static_cast<u8>(*name) & 0x1F) * i);
	return sum;
}

void yaffs_object_set_name(yaffs_object *obj, const char *name)
{
	// A name too long for short_name leaves it empty, which tells yaffs_object_get_name to read
	// the header from flash. The sum is still taken over the name passed in.
	memset(obj->short_name, 0, sizeof(obj->short_name));
	// The fallback name is built from obj_id, so the id must be set before this is called.
	if (!name || !name[0]) {
		fallback_name(obj, obj->short_name, sizeof(obj->short_name));
		name = obj->short_name;
	} else if (strnlen(name, YAFFS_SHORT_NAME_LENGTH + 1) <= YAFFS_SHORT_NAME_LENGTH) {
		strcpy(obj->short_name, name);
	}
	obj->name_sum = yaffs_name_sum(name);
}

void yaffs_object_set_name_from_header(yaffs_object *obj, const yaffs_obj_hdr *oh)
{
	char name[YAFFS_MAX_NAME_LENGTH + 1];
	header_name(oh, name, sizeof(name));
	yaffs_object_set_name(obj, name);
}

// The sources are tried in order: the fixed name of lost+found, the short name in memory, the
// header on flash, and last the name made from the id. The result is therefore never empty if size
// leaves room for a character.
int yaffs_object_get_name(yaffs_object *obj, char *buffer, int size)
{
	memset(buffer, 0, static_cast<size_t>(size));
	yaffs_lazy_load_details(obj);
	if (obj->obj_id == YAFFS_OBJECTID_LOSTNFOUND) {
		strlcpy(buffer, "lost+found", static_cast<size_t>(size));
	} else if (obj->short_name[0]) {
		strlcpy(buffer, obj->short_name, static_cast<size_t>(size));
	} else if (obj->hdr_chunk > 0) {
		yaffs_dev *dev = obj->dev;
		u8 *chunk = yaffs_temp_buffer_get(dev);
		// A header that cannot be read names nothing: the fallback name stands.
		if (chunk && yaffs_nand_read_chunk(dev, obj->hdr_chunk, chunk, nullptr) == YAFFS_OK)
			header_name(reinterpret_cast<const yaffs_obj_hdr *>(chunk), buffer, size);
		// The put is made even when the get returned null, because the get had already raised
		// temp_in_use.
		yaffs_temp_buffer_put(dev, chunk);
	}
	if (!buffer[0])
		fallback_name(obj, buffer, size);
	return static_cast<int>(strnlen(buffer, YAFFS_MAX_NAME_LENGTH));
}

yaffs_object *yaffs_find_by_name(yaffs_object *dir, const char *name)
{
	if (!name)
		return nullptr;
	if (!dir) {
		yaffs_trace(YAFFS_TRACE_ALWAYS, "tragedy: yaffs_find_by_name: null pointer directory");
		yaffs_bug(__func__);
	}
	if (!yaffs_is_dir(dir)) {
		yaffs_trace(YAFFS_TRACE_ALWAYS, "tragedy: yaffs_find_by_name: non-directory");
		yaffs_bug(__func__);
	}
	u16 sum = yaffs_name_sum(name);
	char buffer[YAFFS_MAX_NAME_LENGTH + 1];
	list_link *pos;
	list_for_each(pos, &dir->variant.dir.children) {
		yaffs_object *child = yaffs_sibling_object(pos);
		if (child->parent != dir) {
			yaffs_trace(YAFFS_TRACE_ALWAYS, "Object in directory list has wrong parent %p", child->parent);
			yaffs_bug(__func__);
		}
		// The details must be loaded before name_sum and hdr_chunk are relied on below.
		yaffs_lazy_load_details(child);
		if (child->obj_id == YAFFS_OBJECTID_LOSTNFOUND) {
			if (!strcmp(name, "lost+found"))
				return child;
		} else if (child->name_sum == sum || child->hdr_chunk <= 0) {
			// The sum spares a flash read for most children with long names, but equal sums do not
			// prove equal names. A child without a header chunk is compared whatever its sum.
			yaffs_object_get_name(child, buffer, sizeof(buffer));
			if (!strncmp(name, buffer, YAFFS_MAX_NAME_LENGTH))
				return child;
		}
	}
	return nullptr;
}

// Other objects are returned unchanged. The result is null for null and for a hard link without a
// target, so callers have to test it.
yaffs_object *yaffs_object_equivalent(yaffs_object *obj)
{
	if (obj && obj->variant_type == YAFFS_OBJECT_TYPE_HARDLINK) {
		obj = obj->variant.hardlink.equiv_obj;
		if (obj)
			yaffs_lazy_load_details(obj);
	}
	return obj;
}

// A hard link reports its target's length, or 0 without one. Directories and special files report
// the data size of one chunk.
s64 yaffs_object_length(yaffs_object *obj)
{
	obj = yaffs_object_equivalent(obj);
	if (!obj)
		return 0;
	if (yaffs_is_file(obj))
		return obj->variant.file.file_size;
	if (obj->variant_type == YAFFS_OBJECT_TYPE_SYMLINK) {
		if (!obj->variant.symlink.alias)
			return 0;
		return static_cast<s64>(strnlen(obj->variant.symlink.alias, YAFFS_MAX_ALIAS_LENGTH));
	}
	return obj->dev->chunk_data_bytes;
}

int yaffs_object_link_count(yaffs_object *obj)
{
	// A file with two hard links counts 3, and 2 once its own name is unlinked.
	int count = obj->unlinked ? 0 : 1;
	list_link *pos;
	list_for_each(pos, &obj->hard_links)
		count++;
	return count;
}

u32 yaffs_object_inode_number(yaffs_object *obj)
{
	// A hard link whose target a scan did not find stands for itself.
	yaffs_object *equiv = yaffs_object_equivalent(obj);
	return equiv ? equiv->obj_id : obj->obj_id;
}

unsigned int yaffs_object_dirent_type(yaffs_object *obj)
{
	obj = yaffs_object_equivalent(obj);
	// The results equal the file-type bits of a Unix mode shifted right by 12: S_IFBLK, 0060000,
	// gives 6. A link without a target reports 8, like a regular file.
	switch (obj ? obj->variant_type : YAFFS_OBJECT_TYPE_UNKNOWN) {
	case YAFFS_OBJECT_TYPE_DIRECTORY:
		return 4;
	case YAFFS_OBJECT_TYPE_SYMLINK:
		return 10;
	case YAFFS_OBJECT_TYPE_FILE:
	case YAFFS_OBJECT_TYPE_HARDLINK:
		return 8;
	case YAFFS_OBJECT_TYPE_SPECIAL:
		switch (obj->mode & S_IFMT) {
		case S_IFIFO:
			return 1;
		case S_IFCHR:
			return 2;
		case S_IFBLK:
			return 6;
		case S_IFSOCK:
			return 12;
		default:
			return 8;
		}
	default:
		return 8;
	}
}

char *yaffs_string_clone(const char *text)
{
	if (!text)
		text = "";
	size_t n = strnlen(text, YAFFS_MAX_ALIAS_LENGTH);
	// The caller owns the copy and frees it with kfree. GFP_NOFS keeps memory reclaim from calling
	// back into file systems during the allocation.
	char *copy = static_cast<char *>(kmalloc(n + 1, GFP_NOFS));
	if (!copy)
		return nullptr;
	memcpy(copy, text, n);
	copy[n] = 0;
	return copy;
}

char *yaffs_symlink_alias_copy(yaffs_object *obj)
{
	obj = yaffs_object_equivalent(obj);
	if (obj && obj->variant_type == YAFFS_OBJECT_TYPE_SYMLINK)
		return yaffs_string_clone(obj->variant.symlink.alias);
	// Anything but a symlink yields an allocated empty string, so null means only that memory ran
	// out.
	return yaffs_string_clone("");
}

// ---- Low-level initialisation and temporary buffers -----------------------------------------

int yaffs_ll_init(yaffs_dev *dev)
{
	yaffs_trace(YAFFS_TRACE_TRACING, "yaffs_ll_init()");
	if (!dev) {
		yaffs_trace(YAFFS_TRACE_ALWAYS, "Need a device");
		return YAFFS_FAIL;
	}
	// The flag is only read here; until it is set elsewhere, each call does the whole setup again.
	if (dev->low_level_ready)
		return YAFFS_OK;

	dev->int_first_block = dev->first_block;
	dev->int_last_block = dev->last_block;
	dev->block_offset = 0;
	dev->chunk_offset = 0;
	dev->n_free_chunks = 0;
	dev->gc_block = 0;
	if (dev->first_block == 0) {
		// Block 0 and chunk 0 never name real data: chunk 0 means "none".
		dev->int_first_block = 1;
		// With flash blocks 0 to 1023 and 64 chunks per block, the internal blocks are 1 to 1024
		// and chunk_offset is 64. The NAND layer subtracts the offsets, so internal chunk 64 is
		// flash chunk 0.
		dev->int_last_block = dev->last_block + 1;
		dev->block_offset = 1;
		dev->chunk_offset = dev->chunks_per_block;
	}

	bool geometry_ok;
	if (dev->yaffs2_mode)
		geometry_ok = dev->inband_tags || dev->chunk_total_bytes >= 1024;
	else
		geometry_ok = dev->chunk_total_bytes >= 512 && !dev->inband_tags;
	// With first internal block 1 and 5 reserved blocks, the last one must be above 8, so at least
	// 9.
	geometry_ok = geometry_ok && dev->chunks_per_block >= 2 && dev->reserved_blocks >= 2 &&
		      dev->int_first_block > 0 && dev->int_last_block > 0 &&
		      dev->int_last_block > dev->int_first_block + dev->reserved_blocks + 2;
	if (!geometry_ok) {
		yaffs_trace(YAFFS_TRACE_ALWAYS, "NAND geometry problems: chunk size %d, type is yaffs%s, inband_tags %d ",
			    static_cast<int>(dev->chunk_total_bytes), dev->yaffs2_mode ? "2" : "", dev->inband_tags);
		return YAFFS_FAIL;
	}

	dev->chunk_data_bytes = dev->inband_tags ? dev->chunk_total_bytes - YAFFS_INBAND_TAGS_BYTES
						 : dev->chunk_total_bytes;

	// The defaults go in before the check below, which would otherwise refuse a device whose tag
	// slots were left for them to fill.
	yaffs_tags_install_defaults(dev);
	// YAFFS1 mode does without the driver's own bad-block hooks, but the tag handler's mark_bad is
	// needed in both modes.
	bool hooks_ok = dev->drv.read_chunk && dev->drv.write_chunk && dev->drv.erase &&
			(!dev->yaffs2_mode || (dev->drv.mark_bad && dev->drv.check_bad)) && dev->tagger.write_chunk &&
			dev->tagger.read_chunk && dev->tagger.query_block && dev->tagger.mark_bad;
	if (!hooks_ok) {
		yaffs_trace(YAFFS_TRACE_ALWAYS, "device function(s) missing or wrong");
		return YAFFS_FAIL;
	}
	if (yaffs_nand_init(dev) != YAFFS_OK) {
		yaffs_trace(YAFFS_TRACE_ALWAYS, "InitialiseNAND failed");
		return YAFFS_FAIL;
	}
	return YAFFS_OK;
}

int yaffs_temp_buffers_init(yaffs_dev *dev)
{
	dev->temp_in_use = 0;
	dev->temp_peak = 0;
	for (auto &t : dev->temp_buffers) {
		t.in_use = 0;
		t.buffer = static_cast<u8 *>(kmalloc(dev->chunk_total_bytes, GFP_NOFS));
		// Buffers already allocated stay for yaffs_temp_buffers_deinit to free. Entries after the
		// failed one are not touched, so they must be null beforehand.
		if (!t.buffer)
			return YAFFS_FAIL;
	}
	return YAFFS_OK;
}

void yaffs_temp_buffers_deinit(yaffs_dev *dev)
{
	for (auto &t : dev->temp_buffers) {
		kfree(t.buffer);
		t.buffer = nullptr;
		t.in_use = 0;
	}
}

// Each get needs one put, including for a null result. The contents are whatever the last user
// left.
u8 *yaffs_temp_buffer_get(yaffs_dev *dev)
{
	dev->temp_in_use++;
	if (dev->temp_in_use > dev->temp_peak)
		dev->temp_peak = dev->temp_in_use;
	for (auto &t : dev->temp_buffers) {
		if (!t.in_use && t.buffer) {
			t.in_use = 1;
			return t.buffer;
		}
	}
	// With the pool used up, a buffer is allocated for this one use. It counts in temp_in_use too,
	// so temp_peak can exceed the pool size.
	yaffs_trace(YAFFS_TRACE_BUFFERS, "Out of temp buffers");
	dev->unmanaged_allocs++;
	return static_cast<u8 *>(kmalloc(dev->chunk_total_bytes, GFP_NOFS));
}

void yaffs_temp_buffer_put(yaffs_dev *dev, u8 *buffer)
{
	dev->temp_in_use--;
	for (auto &t : dev->temp_buffers) {
		// The address alone tells a pool buffer from an extra one: a pool buffer is kept for the
		// next get, an extra one is freed.
		if (t.buffer == buffer) {
			t.in_use = 0;
			return;
		}
	}
	if (buffer) {
		yaffs_trace(YAFFS_TRACE_BUFFERS, "Releasing unmanaged temp buffer");
		kfree(buffer);
		dev->unmanaged_frees++;
	}
}

}  // namespace quarn
