// The life of an object: creation, renames and moves, hard links, unlinks
// and deletion through the two pseudo-directories (unlinked: no name left
// but still open; deleted: data being removed), YAFFS1 soft deletion,
// directory header updates at once or deferred, and the helpers the scans
// and the checkpoint restore use.
//
// On YAFFS2 a deletion is recorded by a header naming the deleted
// directory as parent; on YAFFS1 by chunks marked deleted on flash.
#include "fs.h"
#include "slab.h"
#include "string.h"
#include "yaffs_guts.h"
#include "yaffs_trace.h"

namespace quarn {

namespace {

constexpr u32 ROOT_MODE = S_IFDIR | 0755;
constexpr u32 LOST_FOUND_MODE = S_IFDIR | 0700;

yaffs_object *fake_dir_create(yaffs_dev *dev, u32 id, u32 mode)
{
	yaffs_object *obj = yaffs_object_new(dev, static_cast<int>(id), YAFFS_OBJECT_TYPE_DIRECTORY);
	if (!obj)
		return nullptr;
	obj->fake = 1;
	obj->rename_allowed = 0;
	obj->unlink_allowed = 0;
	obj->deleted = 0;
	obj->unlinked = 0;
	obj->mode = mode;
	obj->hdr_chunk = 0;
	return obj;
}

void leave_dirty_dirs(yaffs_object *dir)
{
	list_link *link = &dir->variant.dir.dirty_link;
	if (!list_empty(link)) {
		yaffs_trace(YAFFS_TRACE_BACKGROUND, "Remove object %d from dirty directories", dir->obj_id);
		list_del_init(link);
	}
}

int delete_dir(yaffs_object *dir)
{
	if (yaffs_dir_has_children(dir))
		return YAFFS_FAIL;
	return yaffs_object_delete_generic(dir);
}

int delete_symlink(yaffs_object *obj)
{
	kfree(obj->variant.symlink.alias);
	obj->variant.symlink.alias = nullptr;
	return yaffs_object_delete_generic(obj);
}

int delete_hardlink(yaffs_object *obj)
{
	list_del_init(&obj->hard_links);
	return yaffs_object_delete_generic(obj);
}

void soft_delete_chunk(yaffs_dev *dev, int chunk)
{
	yaffs_trace(YAFFS_TRACE_DELETION, "soft delete chunk %d", chunk);
	int block = chunk / dev->chunks_per_block;
	yaffs_block_info *bi = yaffs_get_block_info(dev, block);
	bi->soft_del_pages++;
	dev->n_free_chunks++;
	yaffs2_oldest_dirty_update(dev, block, bi);
}

// Writes off every chunk below tn and releases the tnodes under it.
void soft_delete_worker(yaffs_object *obj, yaffs_tnode *tn, int level)
{
	yaffs_dev *dev = obj->dev;
	if (!tn)
		return;
	if (level > 0) {
		for (int i = YAFFS_NTNODES_INTERNAL - 1; i >= 0; i--) {
			if (!tn->internal[i])
				continue;
			soft_delete_worker(obj, tn->internal[i], level - 1);
			yaffs_tnode_release(dev, tn->internal[i]);
			tn->internal[i] = nullptr;
		}
		return;
	}
	for (int i = YAFFS_NTNODES_LEVEL0 - 1; i >= 0; i--) {
		// The group's base: a chunk group never spans blocks.
		u32 chunk = yaffs_tnode_get_entry(dev, tn, static_cast<u32>(i));
		if (chunk) {
			soft_delete_chunk(dev, static_cast<int>(chunk));
			yaffs_tnode_set_entry(dev, tn, static_cast<u32>(i), 0);
		}
	}
}

// YAFFS1: a deleted file's chunks are written off in RAM at once; the
// collector drops them when it meets them and then deletes the object.
void soft_delete_file(yaffs_object *obj)
{
	if (!obj->deleted || !yaffs_is_file(obj) || obj->soft_deleted)
		return;
	if (obj->n_data_chunks <= 0) {
		yaffs_tnode_release(obj->dev, obj->variant.file.top);
		obj->variant.file.top = nullptr;
		yaffs_trace(YAFFS_TRACE_TRACING, "Deleting empty file %d", obj->obj_id);
		yaffs_object_delete_generic(obj);
		return;
	}
	soft_delete_worker(obj, obj->variant.file.top, obj->variant.file.top_level);
	obj->soft_deleted = 1;
}

int delete_file(yaffs_object *obj)
{
	yaffs_dev *dev = obj->dev;
	if (dev->soft_delete_off || dev->yaffs2_mode)
		yaffs_file_resize(obj, 0);
	if (obj->n_data_chunks <= 0) {
		yaffs_tnode_release(dev, obj->variant.file.top);
		obj->variant.file.top = nullptr;
		yaffs_object_delete_generic(obj);
		return YAFFS_OK;
	}
	// YAFFS1 with data: soft deletion through the pseudo-directories.
	int result = YAFFS_OK;
	if (!obj->unlinked) {
		if (!obj->inode) {
			result = yaffs_change_obj_name(obj, dev->deleted_dir, "deleted", 0, 0);
			yaffs_trace(YAFFS_TRACE_TRACING, "immediate deletion of file %d", obj->obj_id);
			obj->deleted = 1;
			dev->n_deleted_files++;
			if (dev->soft_delete_off || dev->yaffs2_mode)
				yaffs_file_resize(obj, 0);
			soft_delete_file(obj);
		} else {
			result = yaffs_change_obj_name(obj, dev->unlinked_dir, "unlinked", 0, 0);
		}
	}
	// The soft deletion above may have freed the object: decide from a copy.
	bool deleted = obj->deleted;
	if (result == YAFFS_OK && obj->unlinked && !obj->deleted) {
		obj->deleted = 1;
		deleted = true;
		dev->n_deleted_files++;
		soft_delete_file(obj);
	}
	return deleted ? YAFFS_OK : YAFFS_FAIL;
}

int unlink_worker(yaffs_object *obj)
{
	yaffs_dev *dev = obj->dev;
	yaffs_parent_touch(obj->parent);
	if (obj->variant_type == YAFFS_OBJECT_TYPE_HARDLINK)
		return delete_hardlink(obj);

	if (!list_empty(&obj->hard_links)) {
		// The object lives on under the name of its first hard link, which
		// goes instead.
		char name[YAFFS_MAX_NAME_LENGTH + 1];
		yaffs_object *link = list_entry(obj->hard_links.next, yaffs_object, hard_links);
		yaffs_object_get_name(link, name, sizeof(name));
		yaffs_object *parent = link->parent;
		list_del_init(&link->hard_links);
		yaffs_dir_add_child(dev->unlinked_dir, link);
		int result = yaffs_change_obj_name(obj, parent, name, 0, 0);
		if (result == YAFFS_OK)
			result = yaffs_object_delete_generic(link);
		return result;
	}

	if (!obj->inode) {
		switch (obj->variant_type) {
		case YAFFS_OBJECT_TYPE_FILE:
			return delete_file(obj);
		case YAFFS_OBJECT_TYPE_DIRECTORY:
			list_del_init(&obj->variant.dir.dirty_link);
			return delete_dir(obj);
		case YAFFS_OBJECT_TYPE_SYMLINK:
			return delete_symlink(obj);
		case YAFFS_OBJECT_TYPE_SPECIAL:
			return yaffs_object_delete_generic(obj);
		default:
			return YAFFS_FAIL;
		}
	}
	// Still open: parked without a name until its inode goes.
	if (yaffs_dir_has_children(obj))
		return YAFFS_FAIL;
	return yaffs_change_obj_name(obj, dev->unlinked_dir, "unlinked", 0, 0);
}

// The data chunks below tn go, and the tnodes but the top.
void discard_tnodes(yaffs_object *obj, yaffs_tnode *tn, int level, u32 position)
{
	yaffs_dev *dev = obj->dev;
	if (!tn)
		return;
	if (level > 0) {
		for (u32 i = 0; i < YAFFS_NTNODES_INTERNAL; i++) {
			discard_tnodes(obj, tn->internal[i], level - 1, position * 8 + i);
			tn->internal[i] = nullptr;
		}
	} else {
		for (u32 i = 0; i < YAFFS_NTNODES_LEVEL0; i++) {
			u32 id = position * YAFFS_NTNODES_LEVEL0 + i;
			if (!yaffs_tnode_get_entry(dev, tn, id))
				continue;
			int chunk = yaffs_file_find_chunk(obj, id, nullptr);
			if (chunk > 0)
				yaffs_chunk_delete(dev, chunk, 1, __LINE__);
		}
	}
	// The top stays: a file keeps one while it exists.
	if (tn != obj->variant.file.top)
		yaffs_tnode_release(dev, tn);
}

}  // namespace

yaffs_object *yaffs_object_create(yaffs_object_type type, yaffs_object *parent, const char *name, u32 mode,
				  u32 uid, u32 gid, yaffs_object *target, const char *alias, u32 rdev)
{
	yaffs_dev *dev = parent->dev;
	if (yaffs_find_by_name(parent, name))
		return nullptr;
	char *alias_copy = nullptr;
	if (type == YAFFS_OBJECT_TYPE_SYMLINK) {
		alias_copy = yaffs_string_clone(alias);
		if (!alias_copy)
			return nullptr;
	}
	yaffs_object *obj = yaffs_object_new(dev, -1, type);
	if (!obj) {
		kfree(alias_copy);
		return nullptr;
	}
	obj->hdr_chunk = 0;
	obj->valid = 1;
	obj->variant_type = type;
	obj->mode = mode;
	yaffs_attribs_init(obj, gid, uid, rdev);
	obj->n_data_chunks = 0;
	yaffs_object_set_name(obj, name);
	obj->dirty = 1;
	yaffs_dir_add_child(parent, obj);
	if (type == YAFFS_OBJECT_TYPE_SYMLINK) {
		obj->variant.symlink.alias = alias_copy;
	} else if (type == YAFFS_OBJECT_TYPE_HARDLINK) {
		obj->variant.hardlink.equiv_obj = target;
		obj->variant.hardlink.equiv_id = target->obj_id;
		list_add(&obj->hard_links, &target->hard_links);
	}
	if (yaffs_object_header_write(obj, name, 0, 0, 0, nullptr) < 0) {
		yaffs_object_delete(obj);
		return nullptr;
	}
	yaffs_parent_touch(parent);
	return obj;
}

yaffs_object *yaffs_create_file(yaffs_object *parent, const char *name, u32 mode, u32 uid, u32 gid)
{
	return yaffs_object_create(YAFFS_OBJECT_TYPE_FILE, parent, name, mode, uid, gid, nullptr, nullptr, 0);
}

yaffs_object *yaffs_create_dir(yaffs_object *parent, const char *name, u32 mode, u32 uid, u32 gid)
{
	return yaffs_object_create(YAFFS_OBJECT_TYPE_DIRECTORY, parent, name, mode, uid, gid, nullptr, nullptr, 0);
}

yaffs_object *yaffs_create_special(yaffs_object *parent, const char *name, u32 mode, u32 uid, u32 gid, u32 rdev)
{
	return yaffs_object_create(YAFFS_OBJECT_TYPE_SPECIAL, parent, name, mode, uid, gid, nullptr, nullptr, rdev);
}

yaffs_object *yaffs_create_symlink(yaffs_object *parent, const char *name, u32 mode, u32 uid, u32 gid,
				   const char *alias)
{
	return yaffs_object_create(YAFFS_OBJECT_TYPE_SYMLINK, parent, name, mode, uid, gid, nullptr, alias, 0);
}

yaffs_object *yaffs_create_link(yaffs_object *parent, const char *name, yaffs_object *target)
{
	// A link to a link links to the real object.
	target = yaffs_object_equivalent(target);
	if (!target)
		return nullptr;
	if (!yaffs_object_create(YAFFS_OBJECT_TYPE_HARDLINK, parent, name, 0, 0, 0, target, nullptr, 0))
		return nullptr;
	return target;
}

void yaffs_parent_touch(yaffs_object *dir)
{
	if (!dir || !yaffs_is_dir(dir))
		return;
	yaffs_dev *dev = dir->dev;
	dir->dirty = 1;
	dir->mtime = dir->ctime = yaffs_now();
	if (dev->defer_dir_updates) {
		list_link *link = &dir->variant.dir.dirty_link;
		if (list_empty(link)) {
			list_add(link, &dev->dirty_dirs);
			yaffs_trace(YAFFS_TRACE_BACKGROUND, "Added object %d to dirty directories", dir->obj_id);
		}
	} else {
		yaffs_object_header_write(dir, nullptr, 0, 0, 0, nullptr);
	}
}

void yaffs_dirty_dirs_update(yaffs_dev *dev)
{
	yaffs_trace(YAFFS_TRACE_BACKGROUND, "Update dirty directories");
	while (!list_empty(&dev->dirty_dirs)) {
		list_link *link = dev->dirty_dirs.next;
		list_del_init(link);
		yaffs_object *dir = yaffs_dirty_dir_object(link);
		yaffs_trace(YAFFS_TRACE_BACKGROUND, "Update directory %d", dir->obj_id);
		if (dir->dirty)
			yaffs_object_header_write(dir, nullptr, 0, 0, 0, nullptr);
	}
}

int yaffs_change_obj_name(yaffs_object *obj, yaffs_object *new_dir, const char *new_name, int force, int shadows_id)
{
	yaffs_dev *dev = obj->dev;
	if (!new_dir)
		new_dir = obj->parent;
	if (!new_dir || !yaffs_is_dir(new_dir)) {
		yaffs_trace(YAFFS_TRACE_ALWAYS, "tragedy: yaffs_change_obj_name: new_dir is not a directory");
		yaffs_bug(__func__);
	}
	bool unlink_op = new_dir == dev->unlinked_dir;
	bool delete_op = new_dir == dev->deleted_dir;
	// Duplicate names are fine in the pseudo-directories.
	if (!(unlink_op || delete_op || force || shadows_id > 0 || !yaffs_find_by_name(new_dir, new_name)))
		return YAFFS_FAIL;
	yaffs_object_set_name(obj, new_name);
	obj->dirty = 1;
	yaffs_dir_add_child(new_dir, obj);
	if (unlink_op)
		obj->unlinked = 1;
	// A move into the deleted directory is a shrink: the collector keeps
	// the file's old blocks until the deletion record is safe.
	return yaffs_object_header_write(obj, new_name, 0, delete_op, shadows_id, nullptr) >= 0 ? YAFFS_OK
												 : YAFFS_FAIL;
}

int yaffs_rename_obj(yaffs_object *old_dir, const char *old_name, yaffs_object *new_dir, const char *new_name)
{
	if (!old_dir || !yaffs_is_dir(old_dir) || !new_dir || !yaffs_is_dir(new_dir)) {
		yaffs_trace(YAFFS_TRACE_ALWAYS, "tragedy: yaffs_rename_obj: directory is not a directory");
		yaffs_bug(__func__);
	}
	if (strnlen(new_name, YAFFS_MAX_NAME_LENGTH + 1) > YAFFS_MAX_NAME_LENGTH)
		return YAFFS_FAIL;
	yaffs_object *obj;
	if (old_name) {
		obj = yaffs_find_by_name(old_dir, old_name);
	} else {
		obj = old_dir;
		old_dir = obj->parent;
	}
	if (!obj || !obj->rename_allowed)
		return YAFFS_FAIL;

	yaffs_dev *dev = obj->dev;
	yaffs_object *existing = yaffs_find_by_name(new_dir, new_name);
	if (existing && yaffs_dir_has_children(existing))
		return YAFFS_FAIL;
	if (existing && existing != obj) {
		// The first header names the replaced object, so that a scan after
		// a power loss here deletes it; no collection may copy that header
		// before the replaced object is gone.
		dev->gc_busy = 1;
		yaffs_change_obj_name(obj, new_dir, new_name, 1, static_cast<int>(existing->obj_id));
		existing->shadowed = 1;
		yaffs_object_unlink(existing);
		dev->gc_busy = 0;
	}
	int result = yaffs_change_obj_name(obj, new_dir, new_name, 1, 0);
	yaffs_parent_touch(old_dir);
	if (new_dir != old_dir)
		yaffs_parent_touch(new_dir);
	return result;
}

int yaffs_object_unlink(yaffs_object *obj)
{
	if (!obj || !obj->unlink_allowed)
		return YAFFS_FAIL;
	return unlink_worker(obj);
}

int yaffs_unlink_by_name(yaffs_object *dir, const char *name)
{
	yaffs_object *obj = yaffs_find_by_name(dir, name);
	if (!obj)
		return YAFFS_FAIL;
	return yaffs_object_unlink(obj);
}

int yaffs_object_delete(yaffs_object *obj)
{
	switch (obj->variant_type) {
	case YAFFS_OBJECT_TYPE_FILE:
		return delete_file(obj);
	case YAFFS_OBJECT_TYPE_DIRECTORY:
		leave_dirty_dirs(obj);
		return delete_dir(obj);
	case YAFFS_OBJECT_TYPE_SYMLINK:
		return delete_symlink(obj);
	case YAFFS_OBJECT_TYPE_HARDLINK:
		return delete_hardlink(obj);
	case YAFFS_OBJECT_TYPE_SPECIAL:
		return yaffs_object_delete_generic(obj);
	case YAFFS_OBJECT_TYPE_UNKNOWN:
		return 0;
	default:
		return -1;
	}
}

int yaffs_object_delete_generic(yaffs_object *obj)
{
	yaffs_dev *dev = obj->dev;
	yaffs_cache_drop_object(obj);
	// The header in the deleted directory is the YAFFS2 deletion record.
	if (dev->yaffs2_mode && obj->parent != dev->deleted_dir)
		yaffs_change_obj_name(obj, dev->deleted_dir, "deleted", 0, 0);
	yaffs_dir_remove_child(obj);
	yaffs_chunk_delete(dev, obj->hdr_chunk, 1, __LINE__);
	obj->hdr_chunk = 0;
	yaffs_object_free(obj);
	return YAFFS_OK;
}

int yaffs_special_dirs_create(yaffs_dev *dev)
{
	dev->lost_found_dir = dev->root_dir = nullptr;
	dev->unlinked_dir = dev->deleted_dir = nullptr;
	// Order matters: every new object starts in the root, and moves into
	// lost+found once that exists; the pseudo-directories have no parent.
	dev->unlinked_dir = fake_dir_create(dev, YAFFS_OBJECTID_UNLINKED, S_IFDIR);
	dev->deleted_dir = fake_dir_create(dev, YAFFS_OBJECTID_DELETED, S_IFDIR);
	dev->root_dir = fake_dir_create(dev, YAFFS_OBJECTID_ROOT, ROOT_MODE);
	dev->lost_found_dir = fake_dir_create(dev, YAFFS_OBJECTID_LOSTNFOUND, LOST_FOUND_MODE);
	if (!dev->unlinked_dir || !dev->deleted_dir || !dev->root_dir || !dev->lost_found_dir)
		return YAFFS_FAIL;
	yaffs_dir_add_child(dev->root_dir, dev->lost_found_dir);
	return YAFFS_OK;
}

void yaffs_object_change_type(yaffs_object *obj, yaffs_object_type type)
{
	yaffs_dev *dev = obj->dev;
	switch (obj->variant_type) {
	case YAFFS_OBJECT_TYPE_FILE:
		// A scan is under way: the data goes without a header being written.
		discard_tnodes(obj, obj->variant.file.top, obj->variant.file.top_level, 0);
		yaffs_tnode_release(dev, obj->variant.file.top);
		obj->variant.file.top = nullptr;
		break;
	case YAFFS_OBJECT_TYPE_DIRECTORY:
		while (!list_empty(&obj->variant.dir.children))
			yaffs_dir_add_child(dev->lost_found_dir, yaffs_sibling_object(obj->variant.dir.children.next));
		list_del_init(&obj->variant.dir.dirty_link);
		break;
	case YAFFS_OBJECT_TYPE_SYMLINK:
		kfree(obj->variant.symlink.alias);
		break;
	case YAFFS_OBJECT_TYPE_HARDLINK:
		list_del_init(&obj->hard_links);
		break;
	default:
		break;
	}
	memset(&obj->variant, 0, sizeof(obj->variant));
	obj->n_data_chunks = 0;
	if (type == YAFFS_OBJECT_TYPE_DIRECTORY) {
		INIT_LIST_HEAD(&obj->variant.dir.children);
		INIT_LIST_HEAD(&obj->variant.dir.dirty_link);
	} else if (type == YAFFS_OBJECT_TYPE_FILE) {
		// A file needs its top tnode to hold data; without one it stays empty.
		obj->variant.file.top = yaffs_tnode_get(dev);
		obj->variant.file.shrink_size = yaffs_max_file_size(dev);
	}
	obj->variant_type = type;
}

void yaffs_shadowed_object_note(yaffs_dev *dev, int id, int backward)
{
	// The backward scan meets the newest headers first: an object that
	// exists already is the one that stays.
	if (backward && yaffs_find_by_number(dev, static_cast<u32>(id)))
		return;
	yaffs_object *obj = yaffs_find_or_create_by_number(dev, id, YAFFS_OBJECT_TYPE_FILE);
	if (!obj)
		return;
	obj->shadowed = 1;
	yaffs_dir_add_child(dev->unlinked_dir, obj);
	if (yaffs_is_file(obj))
		obj->variant.file.shrink_size = 0;
	// No later header changes it.
	obj->valid = 1;
}

void yaffs_hardlinks_resolve(yaffs_dev *dev, list_link *list)
{
	list_link *pos, *next;
	list_for_each_safe(pos, next, list) {
		yaffs_object *link = list_entry(pos, yaffs_object, hard_links);
		yaffs_object *target = yaffs_find_by_number(dev, link->variant.hardlink.equiv_id);
		// A link stands for a file, a symbolic link or a special file, as
		// the links made here do: one that flash gives a directory (a
		// second path into the tree), another link, no kind or an object
		// in the unlinked or deleted directory (which goes once the tree
		// is loaded) leads nowhere, as one whose target is missing.
		if (target && ((target->variant_type != YAFFS_OBJECT_TYPE_FILE &&
				target->variant_type != YAFFS_OBJECT_TYPE_SYMLINK &&
				target->variant_type != YAFFS_OBJECT_TYPE_SPECIAL) ||
			       target->parent == dev->unlinked_dir || target->parent == dev->deleted_dir)) {
			yaffs_trace(YAFFS_TRACE_ERROR, "hard link %d to object %d of kind %d: not followed",
				    link->obj_id, target->obj_id, target->variant_type);
			target = nullptr;
		}
		// The list is the scan's own: nothing may stay on it.
		list_del_init(&link->hard_links);
		link->variant.hardlink.equiv_obj = target;
		if (target)
			list_add(&link->hard_links, &target->hard_links);
	}
}

void yaffs_lost_found_empty(yaffs_object *dir)
{
	// Without recursion (a flash may nest directories as deep as it has
	// headers): the objects below dir first come up into it, at the end
	// of its list, so that the walk meets them too.
	list_link *children = &dir->variant.dir.children;
	for (list_link *pos = children->next; pos != children; pos = pos->next) {
		yaffs_object *sub = yaffs_sibling_object(pos);
		while (yaffs_dir_has_children(sub)) {
			yaffs_object *obj = yaffs_sibling_object(sub->variant.dir.children.next);
			yaffs_dir_add_child(dir, obj);
			list_move_tail(&obj->siblings, children);
		}
	}
	// Then each goes, the first one each time: removing an object with
	// hard links moves it to a link's place, and that link goes instead,
	// wherever it was. One that refuses to go, or stays where it was,
	// waits at the end; once all that are left did so, they stay. (An
	// object that went is not touched again: only its old place in the
	// list is compared.)
	int refused = 0;
	while (!list_empty(children)) {
		yaffs_object *obj = yaffs_sibling_object(children->next);
		yaffs_trace(YAFFS_TRACE_SCAN, "Deleting lost_found object %d", obj->obj_id);
		yaffs_object_unlink(obj);
		if (children->next != &obj->siblings) {
			refused = 0;
			continue;
		}
		list_move_tail(&obj->siblings, children);
		int left = 0;
		for (list_link *pos = children->next; pos != children; pos = pos->next)
			left++;
		if (++refused >= left)
			break;
	}
}

int yaffs_dir_has_children(const yaffs_object *obj)
{
	return obj && yaffs_is_dir(obj) && !list_empty(&obj->variant.dir.children);
}

}  // namespace quarn
