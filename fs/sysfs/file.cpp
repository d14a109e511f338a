// sysfs attribute and binary files: the kernfs operations behind them,
// which call the kobject type's show and store or the binary attribute's
// read and write, and the calls that create and remove them.
#include "err.h"
#include "errno.h"
#include "seq_file.h"
#include "slab.h"
#include "string.h"
#include "sysfs_internal.h"
#include "vfs.h"

namespace quarn {

namespace {

constexpr size_t PAGE_BYTES = 4096;

// The private pointer of the parent directory is the kobject. sysfs_add_attr_file reads the same
// pointer from its parent, so this must hold for group directories too.
kobject *sysfs_file_kobj(const kernfs_node_cache *kn) { return static_cast<kobject *>(kn->parent->priv); }

// The callers use the result without a null test, because sysfs_add_attr_file refuses a plain
// attribute whose kobject has no operations.
const sysfs_attr_ops *sysfs_file_ops(const kernfs_node_cache *kn)
{
	kobject *kobj = sysfs_file_kobj(kn);
	return kobj->ktype ? kobj->ktype->attr_ops : nullptr;
}

// ---- Plain attributes ----------------------------------------------------------------------

int sysfs_seq_show_op(seq_file *sf, void *)
{
	kernfs_file_handle *of = static_cast<kernfs_file_handle *>(sf->private_data);
	kobject *kobj = sysfs_file_kobj(of->kn);
	const sysfs_attr_ops *ops = sysfs_file_ops(of->kn);

	// show may fill a whole page: ask the sequence file for a larger
	// buffer until a page is free.
	if (sf->size - sf->count < PAGE_BYTES) {
		// A full count is how a sequence file is told of overflow: it throws the output away and
		// calls again with a bigger buffer. With 100 of 4096 bytes used, only 3996 are free, so
		// that happens here.
		sf->count = sf->size;
		return 0;
	}
	char *buf = sf->buf + sf->count;
	// Cleared so that a show which returns more than it wrote hands out zeros and not old memory.
	memset(buf, 0, PAGE_BYTES);
	long count = ops->show(kobj, static_cast<sysfs_attr *>(of->kn->priv), buf);
	if (count < 0)
		return static_cast<int>(count);
	// A show that claims a full page or more is cut to 4095 bytes.
	if (count >= static_cast<long>(PAGE_BYTES))
		count = PAGE_BYTES - 1;
	sf->count += static_cast<size_t>(count);
	return 0;
}

ssize_t sysfs_prealloc_read_op(kernfs_file_handle *of, char *buf, size_t count, loff_t pos)
{
	// The buffer is only known to hold a page when it is the preallocated
	// one; the text is produced once, at position 0.
	if (pos || buf != of->prealloc_buf)
		return 0;
	const sysfs_attr_ops *ops = sysfs_file_ops(of->kn);
	memset(buf, 0, PAGE_BYTES);
	long len = ops->show(sysfs_file_kobj(of->kn), static_cast<sysfs_attr *>(of->kn->priv), buf);
	if (len < 0)
		return len;
	if (len >= static_cast<long>(PAGE_BYTES))
		len = PAGE_BYTES - 1;
	// Text beyond count is lost to the reader, since a later read at a position other than 0
	// returns nothing.
	return static_cast<size_t>(len) < count ? len : static_cast<ssize_t>(count);
}

ssize_t sysfs_store_op(kernfs_file_handle *of, char *buf, size_t count, loff_t)
{
	// An empty write succeeds without store being called.
	if (!count)
		return 0;
	const sysfs_attr_ops *ops = sysfs_file_ops(of->kn);
	return ops->store(sysfs_file_kobj(of->kn), static_cast<sysfs_attr *>(of->kn->priv), buf, count);
}

// ---- Binary attributes --------------------------------------------------------------------

ssize_t sysfs_bin_read_op(kernfs_file_handle *of, char *buf, size_t count, loff_t pos)
{
	sysfs_bin_attr *battr = static_cast<sysfs_bin_attr *>(of->kn->priv);
	// A size of 0 means no limit is known, and position and count go to the attribute unchanged.
	// Otherwise the read is cut at the end: with size 100, a read of 32 bytes at 90 becomes 10,
	// and one at 100 returns 0.
	loff_t size = file_inode(of->file)->size;
	if (!count)
		return 0;
	if (size) {
		if (pos >= size)
			return 0;
		if (pos + static_cast<loff_t>(count) > size)
			count = static_cast<size_t>(size - pos);
	}
	// Reached with a null read when the attribute has mmap, as that table carries both read and
	// write whatever the attribute offers.
	if (!battr->read)
		return -EIO;
	return battr->read(of->file, sysfs_file_kobj(of->kn), battr, buf, pos, count);
}

ssize_t sysfs_bin_write_op(kernfs_file_handle *of, char *buf, size_t count, loff_t pos)
{
	sysfs_bin_attr *battr = static_cast<sysfs_bin_attr *>(of->kn->priv);
	loff_t size = file_inode(of->file)->size;
	if (size) {
		// Unlike a read, a write starting at or past the end is an error. This is tested before
		// the count, so even an empty write there gets -EFBIG.
		if (pos >= size)
			return -EFBIG;
		if (pos + static_cast<loff_t>(count) > size)
			count = static_cast<size_t>(size - pos);
	}
	if (!count)
		return 0;
	if (!battr->write)
		return -EIO;
	return battr->write(of->file, sysfs_file_kobj(of->kn), battr, buf, pos, count);
}

int sysfs_bin_mmap_op(kernfs_file_handle *of, vm_area_struct *vma)
{
	sysfs_bin_attr *battr = static_cast<sysfs_bin_attr *>(of->kn->priv);
	// No null test is needed: the one table with this operation is chosen only for attributes that
	// have mmap.
	return battr->mmap(of->file, sysfs_file_kobj(of->kn), battr, vma);
}

// The eleven tables; the open of each file reads what it may do from its
// table.
const kernfs_file_ops sysfs_seq_rw_ops = {.seq_show = sysfs_seq_show_op, .write = sysfs_store_op};
const kernfs_file_ops sysfs_seq_ro_ops = {.seq_show = sysfs_seq_show_op};
const kernfs_file_ops sysfs_wo_ops = {.write = sysfs_store_op};
const kernfs_file_ops sysfs_prealloc_rw_ops = {
	.read = sysfs_prealloc_read_op, .prealloc = true, .write = sysfs_store_op};
const kernfs_file_ops sysfs_prealloc_ro_ops = {.read = sysfs_prealloc_read_op, .prealloc = true};
const kernfs_file_ops sysfs_prealloc_wo_ops = {.prealloc = true, .write = sysfs_store_op};
const kernfs_file_ops sysfs_bin_mmap_ops = {
	.read = sysfs_bin_read_op, .write = sysfs_bin_write_op, .mmap = sysfs_bin_mmap_op};
const kernfs_file_ops sysfs_bin_rw_ops = {.read = sysfs_bin_read_op, .write = sysfs_bin_write_op};
const kernfs_file_ops sysfs_bin_ro_ops = {.read = sysfs_bin_read_op};
const kernfs_file_ops sysfs_bin_wo_ops = {.write = sysfs_bin_write_op};
// For attributes with nothing to call: the file exists but has no operations.
const kernfs_file_ops sysfs_empty_ops = {};

// The directory the file goes in: the kobject's, or its group's with a
// reference; null (and -ENOENT) when the group directory does not exist.
kernfs_node_cache *sysfs_group_dir_get(kobject *kobj, const char *group)
{
	if (group)
		return kernfs_find_and_get(kobj->dir_node, group);
	// A reference is taken here as well, so callers can put the directory in both cases.
	kernfs_get(kobj->dir_node);
	return kobj->dir_node;
}

}  // namespace

// Creates the file with the table that matches what can be called. For plain attributes this
// depends on the show and store of the kobject's type, not on the permission bits in mode, so a
// read-only mode may still get a read-write table.
int sysfs_add_attr_file(kernfs_node_cache *parent, const sysfs_attr *attr, bool is_bin, u16 mode,
			const void *ns)
{
	const kernfs_file_ops *ops;
	loff_t size;
	if (!is_bin) {
		kobject *kobj = static_cast<kobject *>(parent->priv);
		const sysfs_attr_ops *sysfs_ops = kobj->ktype ? kobj->ktype->attr_ops : nullptr;
		if (!sysfs_ops)
			return -EINVAL;
		// The flag travels in mode above the permission bits; the 0777 mask below strips it before
		// the node is made.
		bool prealloc = mode & SYSFS_PREALLOC;
		if (sysfs_ops->show && sysfs_ops->store)
			ops = prealloc ? &sysfs_prealloc_rw_ops : &sysfs_seq_rw_ops;
		else if (sysfs_ops->show)
			ops = prealloc ? &sysfs_prealloc_ro_ops : &sysfs_seq_ro_ops;
		else if (sysfs_ops->store)
			ops = prealloc ? &sysfs_prealloc_wo_ops : &sysfs_wo_ops;
		else
			ops = &sysfs_empty_ops;
		size = PAGE_BYTES;
	} else {
		// Valid only because is_bin promises that attr is the member embedded in a sysfs_bin_attr,
		// as sysfs_create_bin_file passes it.
		const sysfs_bin_attr *battr = container_of(attr, &sysfs_bin_attr::attr);
		if (battr->mmap)
			ops = &sysfs_bin_mmap_ops;
		else if (battr->read && battr->write)
			ops = &sysfs_bin_rw_ops;
		else if (battr->read)
			ops = &sysfs_bin_ro_ops;
		else if (battr->write)
			ops = &sysfs_bin_wo_ops;
		else
			ops = &sysfs_empty_ops;
		size = static_cast<loff_t>(battr->size);
	}

	// The attribute is stored by pointer as the node's private data, and the operations above read
	// it back from there. It must therefore live as long as the file.
	kernfs_node_cache *kn = kernfs_make_file_ns(parent, attr->name, mode & 0777, size, ops,
						    const_cast<sysfs_attr *>(attr), ns);
	if (IS_ERR(kn)) {
		if (PTR_ERR(kn) == -EEXIST)
			sysfs_report_duplicate(parent, attr->name);
		return static_cast<int>(PTR_ERR(kn));
	}
	return 0;
}

int sysfs_create_file_ns(kobject *kobj, const sysfs_attr *attr, const void *ns)
{
	if (!kobj || !kobj->dir_node || !attr)
		return -EINVAL;
	return sysfs_add_attr_file(kobj->dir_node, attr, false, attr->mode, ns);
}

// Makes all the files of a null-terminated array or none. The loop steps i once more after a
// failure: if the third file fails, i is 3, so the removal starts at index 1 and then takes 0.
int sysfs_create_files(kobject *kobj, const sysfs_attr *const *attrs)
{
	int err = 0;
	int i;
	for (i = 0; attrs[i] && !err; i++)
		err = sysfs_create_file(kobj, attrs[i]);
	if (err) {
		// Those of this call made before the failing one, latest first.
		for (i -= 2; i >= 0; i--)
			sysfs_remove_file(kobj, attrs[i]);
	}
	return err;
}

void sysfs_remove_file_ns(kobject *kobj, const sysfs_attr *attr, const void *ns)
{
	kernfs_remove_child_by_name(kobj->dir_node, attr->name, ns);
}

void sysfs_remove_files(kobject *kobj, const sysfs_attr *const *attrs)
{
	for (int i = 0; attrs[i]; i++)
		sysfs_remove_file(kobj, attrs[i]);
}

int sysfs_add_file_to_group(kobject *kobj, const sysfs_attr *attr, const char *group)
{
	kernfs_node_cache *parent = sysfs_group_dir_get(kobj, group);
	if (!parent)
		return -ENOENT;
	int error = sysfs_add_attr_file(parent, attr, false, attr->mode, nullptr);
	// The directory reference was needed only for the call; it is dropped on success and failure
	// alike.
	kernfs_put(parent);
	return error;
}

void sysfs_remove_file_from_group(kobject *kobj, const sysfs_attr *attr, const char *group)
{
	kernfs_node_cache *parent = sysfs_group_dir_get(kobj, group);
	if (parent) {
		kernfs_remove_child_by_name(parent, attr->name, nullptr);
		kernfs_put(parent);
	}
}

int sysfs_chmod_file(kobject *kobj, const sysfs_attr *attr, u16 mode)
{
	kernfs_node_cache *kn = kernfs_find_and_get(kobj->dir_node, attr->name);
	if (!kn)
		return -ENOENT;
	attr_change_request change = {};
	// Only the permission bits are replaced, and the file type is kept from the node: 0444 on a
	// regular file with 0100644 gives 0100444.
	change.mode = static_cast<umode_t>((mode & S_IALLUGO) | (kn->mode & S_IFMT));
	change.valid = ATTR_MODE;
	int rc = kernfs_node_setattr(kn, &change);
	kernfs_put(kn);
	return rc;
}

// For an attribute that removes itself from within its own store. An ordinary removal would wait
// for the running operation to end, and so for itself. True goes only to the caller whose call did
// the removal.
bool sysfs_remove_own_attr_file(kobject *kobj, const sysfs_attr *attr)
{
	kernfs_node_cache *kn = kernfs_find_and_get(kobj->dir_node, attr->name);
	if (!kn)
		return false;
	bool removed = kernfs_remove_self_node(kn);
	kernfs_put(kn);
	return removed;
}

int sysfs_create_bin_file(kobject *kobj, const sysfs_bin_attr *attr)
{
	if (!kobj || !kobj->dir_node || !attr)
		return -EINVAL;
	return sysfs_add_attr_file(kobj->dir_node, &attr->attr, true, attr->attr.mode, nullptr);
}

void sysfs_remove_bin_file(kobject *kobj, const sysfs_bin_attr *attr)
{
	kernfs_remove_child_by_name(kobj->dir_node, attr->attr.name, nullptr);
}

// Wakes those polling the file. dir and attr are both optional: with neither, the kobject's own
// directory is notified. Each step down trades the reference on the parent for one on the child,
// and a name that is not found leaves kn null, so nothing happens.
void sysfs_notify(kobject *kobj, const char *dir, const char *attr)
{
	kernfs_node_cache *kn = kobj->dir_node;
	kernfs_get(kn);
	if (kn && dir) {
		kernfs_node_cache *sub = kernfs_find_and_get(kn, dir);
		kernfs_put(kn);
		kn = sub;
	}
	if (kn && attr) {
		kernfs_node_cache *file = kernfs_find_and_get(kn, attr);
		kernfs_put(kn);
		kn = file;
	}
	if (kn) {
		kernfs_notify(kn);
		kernfs_put(kn);
	}
}

}  // namespace quarn
