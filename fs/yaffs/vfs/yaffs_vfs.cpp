// YAFFS objects as VFS inodes: binding, lookup, creation and removal,
// links, attributes and extended attributes, directory listings with
// cursors that survive removals, and regular-file data through the page
// cache. Every operation takes the mount's gross lock around its YAFFS
// work and drops it before anything that may come back into YAFFS
// (getting an inode, emitting a directory entry).
#include "cacheflush.h"
#include "dcache.h"
#include "err.h"
#include "errno.h"
#include "kdev.h"
#include "libfs.h"
#include "pagemap.h"
#include "pagevec.h"
#include "sched.h"
#include "slab.h"
#include "string.h"
#include "writeback.h"
#include "yaffs_mount.h"
#include "../yaffs_trace.h"
#include "../../internal.h"

namespace quarn {

namespace {

constexpr u32 FILE_PAGE = PAGE_SIZE;
// Fewer free chunks than this and a write is refused before it starts.
constexpr int WRITE_BEGIN_RESERVE = 20;

// An open directory's place in its listing, kept from one call to the next
// with the position of the entry it stands on: the position counts the
// entries listed before, and those may be gone by the next call (rm -r
// removes each entry as it reads it), so counting again from the first
// child would skip as many of the entries left.
struct yaffs_dir_cursor {
	yaffs_dev *dev;
	yaffs_object *dir;
	// The entry to list next, null at the end of the directory. It does not keep the object alive,
	// so yaffs_cursor_object_removed has to move it on before the object goes.
	yaffs_object *next;
	// Links the cursor into the mount's list from the first yaffs_readdir until yaffs_dir_release.
	list_link cursor_link;
	loff_t pos;  // the listing position of next; -1 before the first call
};

// Null for an inode that yaffs_fill_inode refused and for one that yaffs_evict_inode has detached.
yaffs_object *inode_to_obj(const inode_cache *inode) { return static_cast<yaffs_object *>(inode->private_data); }
yaffs_dev *inode_to_dev(const inode_cache *inode) { return yaffs_super_to_dev(inode->sb); }
yaffs_object *dentry_to_obj(const dentry *d) { return inode_to_obj(d->inode); }

void mount_dirty(yaffs_dev *dev) { yaffs_dev_to_lc(dev)->dirty = 1; }

// Counts units of 512 bytes, rounded up: 0 gives 0, 1 and 512 give 1, 513 gives 2.
unsigned long blocks_for(loff_t size) { return static_cast<unsigned long>((size + 511) >> 9); }

// A directory's times as its object holds them, stamped when a child came,
// went or was renamed (yaffs_parent_touch): the inode shows what the next
// header records, to the second, and a restart shows the same.
void dir_times_from_object(inode_cache *dir)
{
	const yaffs_object *obj = inode_to_obj(dir);
	dir->mtime = {static_cast<s32>(obj->mtime), 0};
	dir->ctime = {static_cast<s32>(obj->ctime), 0};
}

// The types a special object can have.
bool special_mode(u32 mode)
{
	switch (mode & S_IFMT) {
	case S_IFCHR:
	case S_IFBLK:
	case S_IFIFO:
	case S_IFSOCK:
		return true;
	default:
		return false;
	}
}

// Declared ahead because yaffs_fill_inode installs these tables, while the functions they name are
// defined further down.
extern const inode_ops yaffs_file_inode_ops;
extern const inode_ops yaffs_symlink_inode_ops;
extern const file_ops yaffs_file_ops;
extern const mapping_operations yaffs_mapping_ops;

// Runs under the gross lock, for a new inode in yaffs_iget and again in yaffs_mknod to refresh the
// parent directory. A null object leaves the inode as it was, and yaffs_iget turns that case into
// -ESTALE. On success the inode and the object point at each other until yaffs_evict_inode parts
// them.
void yaffs_fill_inode(inode_cache *inode, yaffs_object *obj)
{
	if (!inode || !obj) {
		yaffs_trace(YAFFS_TRACE_OS, "yaffs_fill_inode invalid parameters");
		return;
	}
	// A mode whose type disagrees with the object's kind is repaired: the
	// kind says what the object holds, and only a file has data chunks.
	u32 type = 0;
	switch (obj->variant_type) {
	case YAFFS_OBJECT_TYPE_FILE:
		type = S_IFREG;
		break;
	case YAFFS_OBJECT_TYPE_SYMLINK:
		type = S_IFLNK;
		break;
	case YAFFS_OBJECT_TYPE_DIRECTORY:
		type = S_IFDIR;
		break;
	default:
		break;
	}
	// Only the type bits are replaced and the permissions stay: a directory object with mode
	// 0100755 becomes 040755. The change is made to the object in memory.
	if (type && (obj->mode & S_IFMT) != type)
		obj->mode = (obj->mode & ~static_cast<u32>(S_IFMT)) | type;
	if (!type && (obj->variant_type != YAFFS_OBJECT_TYPE_SPECIAL || !special_mode(obj->mode))) {
		// A special object that a header gave a file's, a directory's, a
		// link's or no type, or an object of no kind a file can stand for
		// (one a file handle named by number): no type is right, so it is
		// refused. Its inode answers EIO to every use but removal by
		// name, stands for no object, and the flash stays as it is.
		yaffs_trace(YAFFS_TRACE_ERROR, "object %d of kind %d has mode %o: refused", obj->obj_id,
			    obj->variant_type, obj->mode);
		inode->ino = obj->obj_id;
		// Leaves a link for drop_nlink in yaffs_unlink to take away when the name is removed.
		set_nlink(inode, 1);
		make_bad_inode(inode);
		return;
	}

	inode->flags |= IFLAG_NOATIME;
	inode->ino = obj->obj_id;
	inode->mode = static_cast<umode_t>(obj->mode);
	inode->uid = obj->uid;
	inode->gid = obj->gid;
	// Undoes the packing done in yaffs_mknod: 0x0803 is major 8, minor 3.
	inode->rdev = MKDEV((obj->rdev >> 8) & 0xff, obj->rdev & 0xff);
	inode->atime = {static_cast<s32>(obj->atime), 0};
	inode->mtime = {static_cast<s32>(obj->mtime), 0};
	inode->ctime = {static_cast<s32>(obj->ctime), 0};
	inode->size = yaffs_object_length(obj);
	inode->blocks = blocks_for(inode->size);
	set_nlink(inode, static_cast<unsigned int>(yaffs_object_link_count(obj)));
	yaffs_trace(YAFFS_TRACE_OS, "yaffs_fill_inode mode %x uid %d gid %d size %lld count %d", inode->mode,
		    inode->uid, inode->gid, static_cast<long long>(inode->size), inode->nlink);

	// Only regular files get page-cache operations. The default case is left with devices, FIFOs
	// and sockets, since other modes were repaired or refused above.
	switch (inode->mode & S_IFMT) {
	case S_IFREG:
		inode->ops = &yaffs_file_inode_ops;
		inode->fops = &yaffs_file_ops;
		inode->mapping->a_ops = &yaffs_mapping_ops;
		break;
	case S_IFDIR:
		inode->ops = &yaffs_dir_inode_ops;
		inode->fops = &yaffs_dir_file_ops;
		break;
	case S_IFLNK:
		inode->ops = &yaffs_symlink_inode_ops;
		break;
	default:
		init_special_inode(inode, inode->mode, inode->rdev);
		break;
	}
	inode->private_data = obj;
	obj->inode = inode;
}

// Call without the gross lock, because a new inode is filled under it. An inode that is already
// cached comes back as it is, without a look at its object. Failures are error pointers, not null.
inode_cache *yaffs_iget(super_block *sb, unsigned long ino)
{
	yaffs_trace(YAFFS_TRACE_OS, "yaffs_iget for %lu", ino);
	inode_cache *inode = iget_locked(sb, ino);
	if (!inode)
		return ERR_PTR<inode_cache>(-ENOMEM);
	if (!(inode->state & ISTATE_NEW))
		return inode;
	// The inode stays locked as new until unlock_new_inode, and other tasks that ask for the same
	// number wait until then, so none of them sees it half filled.
	yaffs_dev *dev = yaffs_super_to_dev(sb);
	yaffs_gross_lock(dev);
	yaffs_object *obj = yaffs_find_by_number(dev, static_cast<u32>(ino));
	yaffs_fill_inode(inode, obj);
	yaffs_gross_unlock(dev);
	if (!obj) {
		// A number no object has (a stale file handle): no inode.
		iget_failed(inode);
		return ERR_PTR<inode_cache>(-ESTALE);
	}
	unlock_new_inode(inode);
	return inode;
}

// ---- Directory cursors -------------------------------------------------------------------

void cursor_advance(yaffs_dir_cursor *c)
{
	// Needs the gross lock, and next must still be linked among its siblings, because that link
	// leads to the following entry.
	if (!c->next || list_empty(&c->dir->variant.dir.children)) {
		c->next = nullptr;
		return;
	}
	// The children form a ring closed by the list head in the directory, so reaching the head
	// means that next was the last child.
	list_link *after = c->next->siblings.next;
	c->next = after == &c->dir->variant.dir.children ? nullptr : yaffs_sibling_object(after);
}

// ---- Inode operations ----------------------------------------------------------------------

dentry *yaffs_lookup(inode_cache *dir, dentry *entry, unsigned int)
{
	// A directory entry holds no longer name: a longer one would be cut on
	// flash, and its object listed and found under another name. A name
	// refused here is never made or renamed to either: those calls are given
	// a dentry of this lookup.
	if (entry->name_len > static_cast<u32>(YAFFS_MAX_NAME_LENGTH))
		return ERR_PTR<dentry>(-ENAMETOOLONG);
	yaffs_dev *dev = inode_to_dev(dir);
	bool own_lock = yaffs_dev_to_lc(dev)->readdir_task != get_current();
	if (own_lock)
		yaffs_gross_lock(dev);
	yaffs_trace(YAFFS_TRACE_OS, "yaffs_lookup for %d:%s", inode_to_obj(dir)->obj_id, entry->name);
	yaffs_object *obj = yaffs_find_by_name(inode_to_obj(dir), entry->name);
	// A hard link is replaced by the object it stands for, so that the names of one file lead to
	// one inode.
	obj = yaffs_object_equivalent(obj);
	if (own_lock)
		yaffs_gross_unlock(dev);
	inode_cache *inode = nullptr;
	if (obj) {
		yaffs_trace(YAFFS_TRACE_OS, "yaffs_lookup found %d", obj->obj_id);
		inode = yaffs_get_inode(dir->sb, obj->mode, 0, obj);
	} else {
		yaffs_trace(YAFFS_TRACE_OS, "yaffs_lookup not found");
	}
	// A name that was not found is added with a null inode, which lets the dentry cache remember
	// that it is absent. The null return says that the caller's own dentry was used.
	d_add(entry, inode);
	return nullptr;
}

// Makes files, directories and special objects, for yaffs_create and yaffs_mkdir too. The object
// is created under the gross lock, the inode is fetched without it because yaffs_iget takes it,
// and the parent is refreshed under it again. If no object could be made the answer is -ENOMEM,
// whatever the cause.
int yaffs_mknod(inode_cache *dir, dentry *entry, umode_t mode, u32 rdev)
{
	yaffs_object *parent = inode_to_obj(dir);
	u32 uid = current_fsuid();
	u32 gid = current_fsgid();
	u32 m = mode;
	// A setgid directory passes its group on to new entries, and to new directories the bit as
	// well, so the group carries on down the tree.
	if (dir->mode & S_ISGID) {
		gid = dir->gid;
		if (S_ISDIR(m))
			m |= S_ISGID;
	}
	if (!parent) {
		yaffs_trace(YAFFS_TRACE_OS, "yaffs_mknod: could not get parent object");
		return -EPERM;
	}
	yaffs_trace(YAFFS_TRACE_OS, "yaffs_mknod: parent object %d type %d", parent->obj_id, parent->variant_type);
	yaffs_trace(YAFFS_TRACE_OS, "yaffs_mknod: making oject for %s, mode %x dev %x", entry->name, m, rdev);

	yaffs_dev *dev = parent->dev;
	yaffs_gross_lock(dev);
	yaffs_object *obj = nullptr;
	switch (m & S_IFMT) {
	case S_IFREG:
		yaffs_trace(YAFFS_TRACE_OS, "yaffs_mknod: making file");
		obj = yaffs_create_file(parent, entry->name, m, uid, gid);
		break;
	case S_IFDIR:
		yaffs_trace(YAFFS_TRACE_OS, "yaffs_mknod: making directory");
		obj = yaffs_create_dir(parent, entry->name, m, uid, gid);
		break;
	// There is no target here, as symbolic links are made by yaffs_symlink. obj stays null and the
	// call ends in -ENOMEM.
	case S_IFLNK:
		yaffs_trace(YAFFS_TRACE_OS, "yaffs_mknod: making symlink");
		break;
	default:
		yaffs_trace(YAFFS_TRACE_OS, "yaffs_mknod: making special");
		// Each number gets one byte: major 8 and minor 3 make (8 << 8) | 3 = 0x0803.
		obj = yaffs_create_special(parent, entry->name, m, uid, gid,
					   ((MAJOR(rdev) & 0xff) << 8) | (MINOR(rdev) & 0xff));
		break;
	}
	yaffs_gross_unlock(dev);
	if (!obj) {
		yaffs_trace(YAFFS_TRACE_OS, "yaffs_mknod failed making object");
		return -ENOMEM;
	}
	inode_cache *inode = yaffs_get_inode(dir->sb, m, rdev, obj);
	d_instantiate(entry, inode);
	yaffs_trace(YAFFS_TRACE_OS, "yaffs_mknod created object %d count = %d", obj->obj_id,
		    inode ? atomic_read(&inode->count) : 0);
	// Its size, link count and times, as the object holds them.
	yaffs_gross_lock(dev);
	yaffs_fill_inode(dir, parent);
	yaffs_gross_unlock(dev);
	return 0;
}

// The mask keeps only the permission, setuid, setgid and sticky bits, so type bits from the caller
// cannot mix with S_IFREG. yaffs_mkdir does the same for S_IFDIR.
int yaffs_create(inode_cache *dir, dentry *entry, umode_t mode, bool)
{
	yaffs_trace(YAFFS_TRACE_OS, "yaffs_create");
	return yaffs_mknod(dir, entry, static_cast<umode_t>((mode & S_IALLUGO) | S_IFREG), 0);
}

int yaffs_mkdir(inode_cache *dir, dentry *entry, umode_t mode)
{
	yaffs_trace(YAFFS_TRACE_OS, "yaffs_mkdir");
	return yaffs_mknod(dir, entry, static_cast<umode_t>((mode & S_IALLUGO) | S_IFDIR), 0);
}

int yaffs_symlink(inode_cache *dir, dentry *entry, const char *target)
{
	yaffs_trace(YAFFS_TRACE_OS, "yaffs_symlink");
	// Counting stops one past the limit, which is enough to recognise a target that is too long.
	// One of exactly YAFFS_MAX_ALIAS_LENGTH characters passes.
	if (strnlen(target, YAFFS_MAX_ALIAS_LENGTH + 1) > YAFFS_MAX_ALIAS_LENGTH)
		return -ENAMETOOLONG;
	u32 uid = current_fsuid();
	u32 gid = (dir->mode & S_ISGID) ? dir->gid : current_fsgid();
	yaffs_dev *dev = inode_to_dev(dir);
	yaffs_gross_lock(dev);
	yaffs_object *obj = yaffs_create_symlink(inode_to_obj(dir), entry->name, S_IFLNK | S_IRWXUGO, uid, gid, target);
	yaffs_gross_unlock(dev);
	if (!obj) {
		yaffs_trace(YAFFS_TRACE_OS, "symlink not created");
		return -ENOMEM;
	}
	inode_cache *inode = yaffs_get_inode(dir->sb, obj->mode, 0, obj);
	d_instantiate(entry, inode);
	dir_times_from_object(dir);
	yaffs_trace(YAFFS_TRACE_OS, "symlink created OK");
	return 0;
}

int yaffs_link(dentry *old_entry, inode_cache *dir, dentry *entry)
{
	yaffs_trace(YAFFS_TRACE_OS, "yaffs_link");
	inode_cache *inode = old_entry->inode;
	yaffs_object *obj = inode_to_obj(inode);
	yaffs_dev *dev = obj->dev;
	yaffs_gross_lock(dev);
	yaffs_object *link = nullptr;
	// No new name for an object that is gone and waits for its inode.
	if (!S_ISDIR(inode->mode) && !obj->deferred_free)
		link = yaffs_create_link(inode_to_obj(dir), entry->name, obj);
	if (link) {
		// The count is read back from the object instead of being raised by one, so inode and
		// object agree.
		set_nlink(inode, static_cast<unsigned int>(yaffs_object_link_count(obj)));
		d_instantiate(entry, inode);
		// The new dentry needs a reference of its own, next to the one that old_entry holds.
		ihold(inode);
		yaffs_trace(YAFFS_TRACE_OS, "yaffs_link link count %d i_count %d", inode->nlink,
			    atomic_read(&inode->count));
	}
	yaffs_gross_unlock(dev);
	// Stands for three cases: the source is a directory, its object is already gone, or
	// yaffs_create_link failed.
	if (!link)
		return -EPERM;
	dir_times_from_object(dir);
	return 0;
}

// Serves rmdir as well as unlink. A failure of yaffs_unlink_by_name is reported as -ENOTEMPTY
// whatever its cause.
int yaffs_unlink(inode_cache *dir, dentry *entry)
{
	yaffs_trace(YAFFS_TRACE_OS, "yaffs_unlink %d:%s", inode_to_obj(dir)->obj_id, entry->name);
	yaffs_dev *dev = inode_to_dev(dir);
	yaffs_gross_lock(dev);
	int ok = yaffs_unlink_by_name(inode_to_obj(dir), entry->name);
	if (ok == YAFFS_OK) {
		// Takes away the link that belonged to this name. Once the count is 0, yaffs_evict_inode
		// deletes the object when the inode is let go.
		drop_nlink(entry->inode);
		mark_inode_dirty(entry->inode);
		dir->version++;
	}
	yaffs_gross_unlock(dev);
	if (ok != YAFFS_OK)
		return -ENOTEMPTY;
	dir_times_from_object(dir);
	return 0;
}

int yaffs_rename(inode_cache *old_dir, dentry *old_entry, inode_cache *new_dir, dentry *new_entry)
{
	yaffs_trace(YAFFS_TRACE_OS, "yaffs_rename");
	yaffs_dev *dev = inode_to_dev(old_dir);
	yaffs_gross_lock(dev);
	// The target is looked up under the same hold of the lock as the rename, so it cannot gain
	// children between the check and the move.
	yaffs_object *target = yaffs_find_by_name(inode_to_obj(new_dir), new_entry->name);
	int ok = YAFFS_FAIL;
	if (target && target->variant_type == YAFFS_OBJECT_TYPE_DIRECTORY && yaffs_dir_has_children(target)) {
		yaffs_trace(YAFFS_TRACE_OS, "target is non-empty dir");
	} else {
		yaffs_trace(YAFFS_TRACE_OS, "calling yaffs_rename_obj");
		ok = yaffs_rename_obj(inode_to_obj(old_dir), old_entry->name, inode_to_obj(new_dir), new_entry->name);
	}
	yaffs_gross_unlock(dev);
	if (ok != YAFFS_OK)
		return -ENOTEMPTY;
	// The rename may have removed the target object, so the pointer is only tested for null here
	// and not followed.
	if (target && new_entry->inode) {
		drop_nlink(new_entry->inode);
		mark_inode_dirty(new_entry->inode);
	}
	dir_times_from_object(old_dir);
	if (new_dir != old_dir)
		dir_times_from_object(new_dir);
	return 0;
}

int yaffs_setattr(dentry *entry, void *request)
{
	auto *attr = static_cast<attr_change_request *>(request);
	inode_cache *inode = entry->inode;
	yaffs_dev *dev = inode_to_dev(inode);
	yaffs_trace(YAFFS_TRACE_OS, "yaffs_setattr of object %d", inode_to_obj(inode)->obj_id);
	// The check comes first, so a refused request changes neither the inode nor the object.
	int error = inode_change_ok(inode, attr);
	if (error)
		return error;
	setattr_copy(inode, attr);
	yaffs_trace(YAFFS_TRACE_OS, "inode_setattr called");
	if (attr->valid & ATTR_SIZE) {
		// Must run without the gross lock. It waits for page locks, and yaffs_readpage and
		// yaffs_writepage take the gross lock while their page is locked. Dropping the pages
		// before YAFFS resizes the object also keeps old data past the new end from being written
		// back.
		truncate_setsize(inode, attr->size);
		inode->blocks = blocks_for(attr->size);
		yaffs_trace(YAFFS_TRACE_OS, "resize to %d(%x)", static_cast<int>(attr->size),
			    static_cast<int>(attr->size));
	}
	yaffs_gross_lock(dev);
	int ok = yaffs_set_attribs(inode_to_obj(inode), attr);
	if (ok == YAFFS_OK)
		mount_dirty(dev);
	yaffs_gross_unlock(dev);
	error = ok == YAFFS_OK ? 0 : -EPERM;
	yaffs_trace(YAFFS_TRACE_OS, "yaffs_setattr done returning %d", error);
	return error;
}

int yaffs_setxattr(dentry *entry, const char *name, const void *value, size_t size, int flags)
{
	yaffs_object *obj = dentry_to_obj(entry);
	yaffs_trace(YAFFS_TRACE_OS, "yaffs_setxattr of object %d", obj->obj_id);
	yaffs_gross_lock(obj->dev);
	int result = yaffs_xattr_set(obj, name, value, static_cast<int>(size), flags);
	if (result >= 0)
		mount_dirty(obj->dev);
	yaffs_gross_unlock(obj->dev);
	// The caller expects 0 for success, so a positive result is folded into it; negative errors
	// pass through. yaffs_removexattr does the same.
	if (result > 0)
		result = 0;
	yaffs_trace(YAFFS_TRACE_OS, "yaffs_setxattr done returning %d", result);
	return result;
}

// The result of yaffs_xattr_get is passed on unchanged. Reading alters nothing, so unlike
// yaffs_setxattr this leaves the mount's dirty flag alone.
ssize_t yaffs_getxattr(dentry *entry, const char *name, void *buffer, size_t size)
{
	yaffs_object *obj = dentry_to_obj(entry);
	yaffs_trace(YAFFS_TRACE_OS, "yaffs_getxattr \"%s\" from object %d", name, obj->obj_id);
	yaffs_gross_lock(obj->dev);
	int result = yaffs_xattr_get(obj, name, buffer, static_cast<int>(size));
	yaffs_gross_unlock(obj->dev);
	yaffs_trace(YAFFS_TRACE_OS, "yaffs_getxattr done returning %d", result);
	return result;
}

ssize_t yaffs_listxattr(dentry *entry, char *buffer, size_t size)
{
	yaffs_object *obj = dentry_to_obj(entry);
	yaffs_trace(YAFFS_TRACE_OS, "yaffs_listxattr of object %d", obj->obj_id);
	yaffs_gross_lock(obj->dev);
	int result = yaffs_xattr_list(obj, buffer, static_cast<int>(size));
	yaffs_gross_unlock(obj->dev);
	yaffs_trace(YAFFS_TRACE_OS, "yaffs_listxattr done returning %d", result);
	return result;
}

int yaffs_removexattr(dentry *entry, const char *name)
{
	yaffs_object *obj = dentry_to_obj(entry);
	yaffs_trace(YAFFS_TRACE_OS, "yaffs_removexattr of object %d", obj->obj_id);
	yaffs_gross_lock(obj->dev);
	int result = yaffs_xattr_remove(obj, name);
	if (result >= 0)
		mount_dirty(obj->dev);
	yaffs_gross_unlock(obj->dev);
	if (result > 0)
		result = 0;
	yaffs_trace(YAFFS_TRACE_OS, "yaffs_removexattr done returning %d", result);
	return result;
}

// Copying under the lock lets the caller use the text after the lock is dropped. The caller owns
// the copy and must kfree it; both callers report null as -ENOMEM.
char *alias_copy(dentry *entry)
{
	yaffs_object *obj = dentry_to_obj(entry);
	yaffs_gross_lock(obj->dev);
	char *alias = yaffs_symlink_alias_copy(obj);
	yaffs_gross_unlock(obj->dev);
	return alias;
}

int yaffs_readlink(dentry *entry, user_ptr<char> buffer, int size)
{
	char *alias = alias_copy(entry);
	if (!alias)
		return -ENOMEM;
	int ret = readlink_copy(buffer, size, alias);
	kfree(alias);
	return ret;
}

// The path walk still reads the text after this returns, so it cannot be freed here. The returned
// pointer comes back as the cookie of yaffs_put_link, which frees it.
const char *yaffs_follow_link(dentry *entry, path_walk_state *walk)
{
	char *alias = alias_copy(entry);
	if (!alias)
		return ERR_PTR<const char>(-ENOMEM);
	nd_set_link(walk, alias);
	return alias;
}

void yaffs_put_link(dentry *, path_walk_state *, void *cookie) { kfree(cookie); }

// ---- Directory listing ---------------------------------------------------------------------

int yaffs_readdir(filp *file, dir_walk_context *ctx)
{
	// Position 0 is ".", 1 is ".." and the children start at 2. A full buffer is no error: the
	// call returns 0, and ctx->pos together with the cursor says where the next one goes on.
	inode_cache *inode = file_inode(file);
	yaffs_object *dir = inode_to_obj(inode);
	yaffs_dev *dev = dir->dev;
	yaffs_mount_context *lc = yaffs_dev_to_lc(dev);

	yaffs_gross_lock(dev);
	lc->readdir_task = get_current();
	auto *c = static_cast<yaffs_dir_cursor *>(file->private_data);
	if (!c) {
		// The gross lock is held, so the allocation must not start file-system reclaim: that could
		// come back through yaffs_writepage or yaffs_evict_inode and wait for the same lock.
		c = static_cast<yaffs_dir_cursor *>(kmalloc(sizeof(yaffs_dir_cursor), GFP_NOFS));
		if (!c) {
			lc->readdir_task = nullptr;
			yaffs_gross_unlock(dev);
			return -ENOMEM;
		}
		c->dev = dev;
		c->dir = dir;
		c->next = nullptr;
		// No listing position is -1, so the first call finds its place by counting.
		c->pos = -1;
		list_add(&c->cursor_link, &lc->cursors);
		file->private_data = c;
	}

	bool full = false;
	if (ctx->pos == 0) {
		if (ctx->emit(ctx, ".", 1, ctx->pos, inode->ino, S_IFDIR >> 12))
			full = true;
		else
			ctx->pos = 1;
	}
	if (!full && ctx->pos == 1) {
		if (ctx->emit(ctx, "..", 2, ctx->pos, file->path.dentry->parent->inode->ino, S_IFDIR >> 12))
			full = true;
		else
			ctx->pos = 2;
	}
	if (!full) {
		// A listing that starts, or one sought to another position, counts
		// its way there: the children are entries 2, 3, ...
		if (c->pos != ctx->pos) {
			// Seeking to 4 starts at the first child, steps on for n = 2 and n = 3, and stands on
			// the third. A position past the end leaves next null, and nothing is listed.
			c->next = list_empty(&dir->variant.dir.children)
					  ? nullptr
					  : yaffs_sibling_object(dir->variant.dir.children.next);
			for (loff_t n = 2; c->next && n < ctx->pos; n++)
				cursor_advance(c);
		}
		char name[YAFFS_MAX_NAME_LENGTH + 1];
		while (c->next) {
			// Number, type and name are copied while the lock is held, because obj may be removed
			// once it is dropped for emit. Afterwards obj is only compared with c->next, and is
			// followed only if the cursor still stands on it.
			yaffs_object *obj = c->next;
			u64 ino = yaffs_object_inode_number(obj);
			unsigned int type = yaffs_object_dirent_type(obj);
			yaffs_object_get_name(obj, name, YAFFS_MAX_NAME_LENGTH + 1);
			yaffs_trace(YAFFS_TRACE_OS, "yaffs_readdir: %s inode %d", name, static_cast<int>(ino));
			yaffs_gross_unlock(dev);
			int refused = ctx->emit(ctx, name, static_cast<int>(strlen(name)), ctx->pos, ino, type);
			yaffs_gross_lock(dev);
			// The refused entry keeps its position and the cursor stays where it is, so the next
			// call offers it again.
			if (refused)
				break;
			ctx->pos++;
			// The removal callback moved the cursor on if obj went meanwhile.
			if (c->next == obj)
				cursor_advance(c);
		}
		// Say a listing stops at position 4 and the children at 2 and 3 are then removed. The next
		// call arrives with 4, finds it equal to this value and goes on from next, where a new
		// count would have skipped two entries.
		c->pos = ctx->pos;
	}
	lc->readdir_task = nullptr;
	yaffs_gross_unlock(dev);
	return 0;
}

int yaffs_dir_release(inode_cache *, filp *file)
{
	// A directory that was opened and closed without being listed has no cursor.
	auto *c = static_cast<yaffs_dir_cursor *>(file->private_data);
	if (!c)
		return 0;
	yaffs_gross_lock(c->dev);
	// The cursor leaves the list before it is freed; otherwise the next removal would make
	// yaffs_cursor_object_removed read freed memory.
	list_del(&c->cursor_link);
	yaffs_gross_unlock(c->dev);
	kfree(c);
	file->private_data = nullptr;
	return 0;
}

// The byte range is ignored and the whole object is flushed. Directories use this as their fsync,
// while files reach it through yaffs_file_fsync.
int yaffs_sync_object(filp *file, loff_t, loff_t, int datasync)
{
	yaffs_object *obj = inode_to_obj(file_inode(file));
	yaffs_trace(YAFFS_TRACE_OS | YAFFS_TRACE_SYNC, "yaffs_sync_object");
	yaffs_gross_lock(obj->dev);
	yaffs_file_flush_object(obj, 1, datasync, 0);
	yaffs_gross_unlock(obj->dev);
	return 0;
}

// Runs when a descriptor of the file is closed. It flushes what YAFFS already holds for the
// object; dirty pages in the page cache are not written here.
int yaffs_file_flush(filp *file, files_cache *)
{
	yaffs_object *obj = inode_to_obj(file_inode(file));
	yaffs_trace(YAFFS_TRACE_OS, "yaffs_file_flush object %d (%s)", obj->obj_id, obj->dirty ? "dirty" : "clean");
	yaffs_gross_lock(obj->dev);
	yaffs_file_flush_object(obj, 1, 0, 0);
	yaffs_gross_unlock(obj->dev);
	return 0;
}

// A file's fsync writes its dirty pages to YAFFS first, then flushes the
// object to flash.
int yaffs_file_fsync(filp *file, loff_t start, loff_t end, int datasync)
{
	// Writing the pages ends up in yaffs_writepage, which takes the gross lock, so this must
	// happen before yaffs_sync_object takes it.
	int err = filemap_write_and_wait_range(file->mapping, start, end);
	if (err)
		return err;
	return yaffs_sync_object(file, start, end, datasync);
}

// ---- Page cache ----------------------------------------------------------------------------

int yaffs_readpage_nolock(filp *, page *pg)
{
	// Takes the gross lock in spite of its name. What it leaves alone is the page lock:
	// yaffs_readpage releases it afterwards, and yaffs_write_begin keeps it for the copy that
	// follows.
	inode_cache *inode = pg->mapping->host;
	yaffs_object *obj = inode_to_obj(inode);
	loff_t pos = static_cast<loff_t>(pg->index) << PAGE_SHIFT;
	yaffs_trace(YAFFS_TRACE_OS, "yaffs_readpage_nolock at %lld, size %08x", static_cast<long long>(pos), FILE_PAGE);
	yaffs_gross_lock(obj->dev);
	int ret = yaffs_file_read(obj, static_cast<u8 *>(page_address(pg)), pos, FILE_PAGE);
	yaffs_gross_unlock(obj->dev);
	// With 4096-byte pages, page 1 of a 5000-byte file yields 904 bytes and the other 3192 are
	// cleared. Otherwise old memory contents would show up behind the end of the file. A read of 0
	// bytes clears the whole page.
	if (ret >= 0 && ret < static_cast<int>(FILE_PAGE))
		memset(static_cast<u8 *>(page_address(pg)) + ret, 0, FILE_PAGE - static_cast<u32>(ret));
	if (ret < 0) {
		page_clear_flag_atomic(pg, PG_uptodate);
		page_set_flag_atomic(pg, PG_error);
	} else {
		page_mark_uptodate(pg);
		page_clear_flag_atomic(pg, PG_error);
		ret = 0;
	}
	// The page was filled through the kernel's address, so the data cache is flushed for user
	// mappings of the same page.
	__flush_dcache_page(pg);
	yaffs_trace(YAFFS_TRACE_OS, "yaffs_readpage_nolock done");
	return ret;
}

int yaffs_readpage(filp *file, page *pg)
{
	yaffs_trace(YAFFS_TRACE_OS, "yaffs_readpage");
	int ret = yaffs_readpage_nolock(file, pg);
	unlock_page(pg);
	yaffs_trace(YAFFS_TRACE_OS, "yaffs_readpage done");
	return ret;
}

int yaffs_writepage(page *pg, writeback_request *)
{
	address_space *mapping = pg->mapping;
	if (!mapping || !mapping->host)
		yaffs_bug("yaffs_writepage");
	inode_cache *inode = mapping->host;
	yaffs_object *obj = inode_to_obj(inode);
	loff_t pos = static_cast<loff_t>(pg->index) << PAGE_SHIFT;
	unsigned long end_index = static_cast<unsigned long>(inode->size >> PAGE_SHIFT);
	u32 n_bytes = FILE_PAGE;
	// A page that lies wholly past the end is not written to YAFFS. With 4096-byte pages and a
	// size of 8192, end_index is 2 and the offset in it is 0, so page 2 is dropped here while page
	// 1 is written in full.
	if (pg->index > end_index || (pg->index == end_index && !(inode->size & (FILE_PAGE - 1)))) {
		yaffs_trace(YAFFS_TRACE_OS, "yaffs_writepage at %lld, inode size = %lld!!", static_cast<long long>(pos),
			    static_cast<long long>(inode->size));
		yaffs_trace(YAFFS_TRACE_OS, "                -> don't care!!");
		memset(page_address(pg), 0, FILE_PAGE);
		// Setting and ending writeback marks the page as finished, although nothing was written.
		set_page_writeback(pg);
		unlock_page(pg);
		end_page_writeback(pg);
		return 0;
	}
	// With a size of 5000, page 1 is the last one and only 904 bytes of it are written. The rest
	// is cleared, since a mapping may have stored bytes behind the end of the file.
	if (pg->index == end_index) {
		n_bytes = static_cast<u32>(inode->size & (FILE_PAGE - 1));
		memset(static_cast<u8 *>(page_address(pg)) + n_bytes, 0, FILE_PAGE - n_bytes);
	}
	// Keeps the page in existence after unlock_page, until end_page_writeback is done with it.
	get_page(pg);
	yaffs_gross_lock(obj->dev);
	yaffs_trace(YAFFS_TRACE_OS, "yaffs_writepage at %lld, size %08x", static_cast<long long>(pos), n_bytes);
	yaffs_trace(YAFFS_TRACE_OS, "writepag0: obj = %lld, ino = %lld", static_cast<long long>(obj->variant.file.file_size),
		    static_cast<long long>(inode->size));
	int written = yaffs_file_write_data(obj, static_cast<const u8 *>(page_address(pg)), pos, static_cast<int>(n_bytes), 0);
	mount_dirty(obj->dev);
	yaffs_trace(YAFFS_TRACE_OS, "writepag1: obj = %lld, ino = %lld", static_cast<long long>(obj->variant.file.file_size),
		    static_cast<long long>(inode->size));
	yaffs_gross_unlock(obj->dev);
	set_page_writeback(pg);
	unlock_page(pg);
	end_page_writeback(pg);
	put_page(pg);
	// A write that failed and one that fell short are both reported as -ENOSPC.
	return written == static_cast<int>(n_bytes) ? 0 : -ENOSPC;
}

int yaffs_write_begin(filp *file, address_space *mapping, loff_t pos, unsigned int, unsigned int flags, page **pagep,
		      void **)
{
	unsigned long index = static_cast<unsigned long>(pos >> PAGE_SHIFT);
	// The page is locked first and the gross lock taken second, the same order as in
	// yaffs_writepage. The opposite order in one of them could deadlock against the other.
	page *pg = grab_cache_page_write_begin(mapping, index, flags);
	*pagep = pg;
	if (!pg)
		return -ENOMEM;
	yaffs_trace(YAFFS_TRACE_OS, "start yaffs_write_begin index %d(%x) uptodate %d", static_cast<int>(index),
		    static_cast<int>(index), page_uptodate(pg) ? 1 : 0);
	yaffs_dev *dev = inode_to_dev(mapping->host);
	yaffs_gross_lock(dev);
	// Exactly 20 free chunks are refused too; 21 are enough.
	int space = yaffs_free_chunks_available(dev) > WRITE_BEGIN_RESERVE;
	yaffs_gross_unlock(dev);
	int ret = space ? 0 : -ENOSPC;
	// The write may cover only part of the page, so the rest has to hold the file's data before
	// new bytes are copied in.
	if (!ret && !page_uptodate(pg))
		ret = yaffs_readpage_nolock(file, pg);
	if (!ret) {
		yaffs_trace(YAFFS_TRACE_OS, "end yaffs_write_begin - ok");
		return 0;
	}
	yaffs_trace(YAFFS_TRACE_OS, "end yaffs_write_begin fail returning %d", ret);
	// After a failure yaffs_write_end is not called for this page, so the lock and the reference
	// are given up here.
	unlock_page(pg);
	put_page(pg);
	*pagep = nullptr;
	return ret;
}

ssize_t yaffs_file_write(filp *file, const u8 *buf, size_t n, loff_t *pos)
{
	inode_cache *inode = file_inode(file);
	yaffs_object *obj = inode_to_obj(inode);
	if (!obj) {
		yaffs_trace(YAFFS_TRACE_OS, "yaffs_file_write: hey obj is null!");
		return -EINVAL;
	}
	yaffs_gross_lock(obj->dev);
	// The end of the file is read under the gross lock, which also covers the size update below,
	// so two appends through here do not start at the same offset.
	loff_t at = (file->flags & O_APPEND) && !S_ISBLK(inode->mode) ? inode->size : *pos;
	yaffs_trace(YAFFS_TRACE_OS, "yaffs_file_write about to write writing %u(%x) bytes to object %d at %lld",
		    static_cast<unsigned>(n), static_cast<unsigned>(n), obj->obj_id, static_cast<long long>(at));
	int written = yaffs_file_write_data(obj, buf, at, static_cast<int>(n), 0);
	mount_dirty(obj->dev);
	yaffs_trace(YAFFS_TRACE_OS, "yaffs_file_write: %d(%x) bytes written", written, written);
	if (written > 0) {
		at += written;
		*pos = at;
		// Only a write that passes the end changes the size: 100 bytes at 4950 turn 5000 into
		// 5050, while the same bytes at 1000 leave it at 5000.
		if (at > inode->size) {
			inode->size = at;
			inode->blocks = blocks_for(at);
			yaffs_trace(YAFFS_TRACE_OS, "yaffs_file_write size updated to %lld bytes, %d blocks",
				    static_cast<long long>(at), static_cast<int>(inode->blocks));
		}
	}
	yaffs_gross_unlock(obj->dev);
	// A chunk whose old bytes are lost, or an object that takes no data,
	// fails with its own error.
	if (written < 0)
		return written;
	// Nothing written is an error only if something was asked for; a request of 0 bytes returns 0.
	if (!written && n > 0)
		return -ENOSPC;
	return written;
}

int yaffs_write_end(filp *file, address_space *, loff_t pos, unsigned int, unsigned int copied, page *pg, void *)
{
	// With 4096-byte pages, position 5000 is offset 904 in its page.
	u32 offset = static_cast<u32>(pos & (PAGE_SIZE - 1));
	const u8 *addr = static_cast<const u8 *>(page_address(pg)) + offset;
	yaffs_trace(YAFFS_TRACE_OS, "yaffs_write_end addr %p pos %lld n_bytes %d", addr, static_cast<long long>(pos),
		    copied);
	// yaffs_file_write moves the position on, so it gets a copy and pos stays as the caller gave
	// it. The bytes go from the page to YAFFS at once, which is why the page is not marked dirty
	// here.
	loff_t at = pos;
	ssize_t ret = yaffs_file_write(file, addr, copied, &at);
	if (ret != static_cast<ssize_t>(copied)) {
		yaffs_trace(YAFFS_TRACE_OS, "yaffs_write_end not same size ret %d  copied %d", static_cast<int>(ret),
			    copied);
		page_set_flag_atomic(pg, PG_error);
	}
	unlock_page(pg);
	put_page(pg);
	return static_cast<int>(ret);
}

// ---- Export ---------------------------------------------------------------------------------

inode_cache *yaffs_nfs_get_inode(super_block *sb, u64 ino, u32)
{
	// Inode numbers are object numbers, so the number in a file handle leads to the object.
	// yaffs_iget answers -ESTALE if no object has it any more.
	return yaffs_iget(sb, static_cast<unsigned long>(ino));
}

dentry *yaffs_fh_to_dentry(super_block *sb, const u32 *fh, int fh_len, int fh_type)
{
	return generic_fh_to_dentry(sb, fh, fh_len, fh_type, yaffs_nfs_get_inode);
}

// The parent's number is copied under the lock, which is then dropped because yaffs_iget takes it.
// Going by number means that a parent removed in between is looked up and missed instead of being
// followed as a dead pointer. An object without a parent gives -ENOENT.
dentry *yaffs_get_parent(dentry *child)
{
	yaffs_object *obj = dentry_to_obj(child);
	if (!obj)
		return ERR_PTR<dentry>(-ENOENT);
	yaffs_gross_lock(obj->dev);
	yaffs_object *parent = obj->parent;
	u32 parent_id = parent ? parent->obj_id : 0;
	yaffs_gross_unlock(obj->dev);
	if (!parent)
		return ERR_PTR<dentry>(-ENOENT);
	inode_cache *inode = yaffs_iget(child->sb, parent_id);
	if (IS_ERR(inode))
		return ERR_PTR<dentry>(PTR_ERR(inode));
	return d_obtain_alias(inode);
}

// ---- Operation tables -----------------------------------------------------------------------

const inode_ops yaffs_file_inode_ops = {
	.setattr = yaffs_setattr,
	.setxattr = yaffs_setxattr,
	.getxattr = yaffs_getxattr,
	.listxattr = yaffs_listxattr,
	.removexattr = yaffs_removexattr,
};

const inode_ops yaffs_symlink_inode_ops = {
	.follow_link = yaffs_follow_link,
	.readlink = yaffs_readlink,
	.put_link = yaffs_put_link,
	.setattr = yaffs_setattr,
	.setxattr = yaffs_setxattr,
	.getxattr = yaffs_getxattr,
	.listxattr = yaffs_listxattr,
	.removexattr = yaffs_removexattr,
};

// Reads and writes use the generic page-cache functions, which reach YAFFS through
// yaffs_mapping_ops; only flush and fsync call this file directly.
const file_ops yaffs_file_ops = {
	.llseek = generic_file_llseek,
	.read_iter = generic_file_read_iter,
	.write_iter = generic_file_write_iter,
	.mmap = generic_file_mmap,
	.flush = yaffs_file_flush,
	.fsync = yaffs_file_fsync,
	.splice_write = iter_file_splice_write,
	.splice_read = generic_file_splice_read,
};

const mapping_operations yaffs_mapping_ops = {
	.writepage = yaffs_writepage,
	.readpage = yaffs_readpage,
	.write_begin = yaffs_write_begin,
	.write_end = yaffs_write_end,
};

}  // namespace

const inode_ops yaffs_dir_inode_ops = {
	.lookup = yaffs_lookup,
	.create = yaffs_create,
	.link = yaffs_link,
	.unlink = yaffs_unlink,
	.symlink = yaffs_symlink,
	.mkdir = yaffs_mkdir,
	.rmdir = yaffs_unlink,
	.mknod = yaffs_mknod,
	.rename = yaffs_rename,
	.setattr = yaffs_setattr,
	.setxattr = yaffs_setxattr,
	.getxattr = yaffs_getxattr,
	.listxattr = yaffs_listxattr,
	.removexattr = yaffs_removexattr,
};

// Entries are listed through iterate; generic_read_dir answers a plain read of a directory with an
// error.
const file_ops yaffs_dir_file_ops = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate = yaffs_readdir,
	.release = yaffs_dir_release,
	.fsync = yaffs_sync_object,
};

const export_operations yaffs_export_ops = {
	.fh_to_dentry = yaffs_fh_to_dentry,
	.get_parent = yaffs_get_parent,
};

// The mode and device number arguments are ignored, since yaffs_fill_inode takes both from the
// object. Error pointers from yaffs_iget become null, so callers test for null alone. Call without
// the gross lock.
inode_cache *yaffs_get_inode(super_block *sb, u32, u32, yaffs_object *obj)
{
	if (!sb) {
		yaffs_trace(YAFFS_TRACE_OS, "yaffs_get_inode for NULL super_block!!");
		return nullptr;
	}
	if (!obj) {
		yaffs_trace(YAFFS_TRACE_OS, "yaffs_get_inode for NULL object!!");
		return nullptr;
	}
	yaffs_trace(YAFFS_TRACE_OS, "yaffs_get_inode for object %d", obj->obj_id);
	inode_cache *inode = yaffs_iget(sb, obj->obj_id);
	return IS_ERR(inode) ? nullptr : inode;
}

// Installed as on_object_removed. It has to run under the gross lock and while obj is still linked
// among its siblings, because cursor_advance follows that link. The walk does not stop at the
// first match, since several open listings can stand on the same entry.
void yaffs_cursor_object_removed(yaffs_object *obj)
{
	yaffs_mount_context *lc = yaffs_dev_to_lc(obj->dev);
	list_link *p;
	list_for_each(p, &lc->cursors) {
		auto *c = container_of(p, &yaffs_dir_cursor::cursor_link);
		if (c->next == obj)
			cursor_advance(c);
	}
}

void yaffs_evict_inode(inode_cache *inode)
{
	yaffs_object *obj = inode_to_obj(inode);
	yaffs_trace(YAFFS_TRACE_OS, "yaffs_evict_inode: ino %d, count %d %s", static_cast<int>(inode->ino),
		    atomic_read(&inode->count), obj ? "object exists" : "null object");
	// Decided before clear_inode touches the inode. A bad inode stands for no object, so a link
	// count of 0 there must not delete anything.
	bool deleteme = !inode->nlink && !is_bad_inode(inode);
	// Runs before the gross lock is taken: it waits for pages that other tasks hold locked, and
	// those tasks may be waiting for the gross lock.
	truncate_inode_pages_final(&inode->data);
	clear_inode(inode);
	if (!obj)
		return;
	yaffs_dev *dev = obj->dev;
	if (deleteme) {
		yaffs_gross_lock(dev);
		yaffs_object_delete(obj);
		yaffs_gross_unlock(dev);
	}
	yaffs_gross_lock(dev);
	inode->private_data = nullptr;
	// An object that is already gone but was kept for this inode is released now. One that lives
	// on only loses its pointer to the inode, and a later yaffs_iget fills a new one from it.
	if (obj->deferred_free)
		yaffs_object_free_deferred(obj);
	else
		obj->inode = nullptr;
	yaffs_gross_unlock(dev);
}

}  // namespace quarn
