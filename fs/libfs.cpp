// The simple file-system library: superblock set-up for pseudo file
// systems, directories listed straight from the dentry cache (a cursor
// entry per open directory marks the reading position), name operations
// that only adjust counts, page-cache helpers that need no backing store,
// the permanently empty directory, buffer-copy helpers, transaction and
// numeric attribute files, file handles, fsync and anonymous inodes.
//
// Directory walks and cursor moves run under the directory's mutex
// (seek) or on one processor without preemption (readdir: the cursor is
// only moved by its own file).
#include "libfs.h"

#include "cacheflush.h"
#include "err.h"
#include "errno.h"
#include "internal.h"
#include "kstrtox.h"
#include "mutex.h"
#include "pagemap.h"
#include "pagevec.h"
#include "printk.h"
#include "slab.h"
#include "spinlock.h"
#include "string.h"
#include "task.h"
#include "vsprintf.h"
#include "writeback.h"

namespace quarn {

namespace {

// An entry that names something: it has an inode and is hashed.
bool simple_positive(const dentry *d) { return d->inode && !d_unhashed(d); }

// Moves the file type bits down to the value readdir reports: S_IFDIR, 0040000, gives 4 and
// S_IFREG, 0100000, gives 8. The entry must have an inode.
unsigned int dentry_dirent_type(const dentry *d) { return (d->inode->mode >> 12) & 15; }

// "." and ".." at positions 0 and 1; false when the caller's buffer filled.
bool dir_emit_dots(filp *file, dir_walk_context *ctx)
{
	dentry *d = file->path.dentry;
	if (ctx->pos == 0) {
		if (ctx->emit(ctx, ".", 1, ctx->pos, d->inode->ino, S_IFDIR >> 12))
			return false;
		// The position moves only after a successful emit, so a full buffer makes the next call
		// offer the same entry again.
		ctx->pos = 1;
	}
	if (ctx->pos == 1) {
		if (ctx->emit(ctx, "..", 2, ctx->pos, d->parent->inode->ino, S_IFDIR >> 12))
			return false;
		ctx->pos = 2;
	}
	return true;
}

}  // namespace

// ---- Superblocks and mounts ------------------------------------------------------------

const super_block_ops simple_super_ops = {
	.statfs = simple_statfs,
};

int simple_statfs(dentry *entry, fs_statistics *buf)
{
	buf->f_type = static_cast<long>(entry->sb->s_magic);
	buf->f_bsize = 4096;
	buf->f_namelen = 255;
	return 0;
}

dentry *mount_pseudo(fs_type_entry *type, const char *name, const super_block_ops *ops,
		     const dentry_ops *dops, unsigned long magic)
{
	// Without a test function sget has nothing to match by, so each call gets a new superblock.
	super_block *s = sget(type, nullptr, set_anon_super, static_cast<int>(MS_NOUSER), nullptr);
	if (IS_ERR(s))
		return ERR_PTR<dentry>(PTR_ERR(s));
	s->s_maxbytes = 0x7ffffffffffLL;
	s->s_blocksize = 4096;
	s->s_blocksize_bits = 12;
	s->s_magic = magic;
	s->s_op = ops ? ops : &simple_super_ops;
	s->s_time_gran = 1;
	inode_cache *root = new_inode(s);
	if (!root)
		goto enomem;
	root->ino = 1;
	root->mode = S_IFDIR | 0600;
	root->atime = root->mtime = root->ctime = inode_time_now(s);
	{
		name_record d_name = {full_name_hash(name, static_cast<unsigned int>(strlen(name))),
				      static_cast<u32>(strlen(name)), name};
		dentry *d = d_alloc_pseudo(s, &d_name);
		if (!d) {
			// No dentry holds the inode yet, so it is dropped by hand before the superblock goes.
			iput(root);
			goto enomem;
		}
		d_instantiate(d, root);
		s->s_root = d;
		s->s_d_op = dops;
		s->s_flags |= MS_ACTIVE;
		return dget(s->s_root);
	}
enomem:
	deactivate_locked_super(s);
	return ERR_PTR<dentry>(-ENOMEM);
}

// Builds a flat directory from an array that ends at an empty name. A null name is a gap: it is
// skipped but still counted, so inode numbers follow the index, and a file after two gaps gets
// number 2.
int simple_fill_super(super_block *sb, unsigned long magic, const simple_files_entry *files)
{
	sb->s_blocksize = 4096;
	sb->s_blocksize_bits = 12;
	sb->s_magic = magic;
	sb->s_op = &simple_super_ops;
	sb->s_time_gran = 1;

	inode_cache *inode = new_inode(sb);
	if (!inode)
		return -ENOMEM;
	inode->ino = 1;
	inode->mode = S_IFDIR | 0755;
	inode->atime = inode->mtime = inode->ctime = inode_time_now(sb);
	inode->ops = &simple_dir_inode_operations;
	inode->fops = &simple_dir_operations;
	set_nlink(inode, 2);
	dentry *root = d_make_root(inode);
	if (!root)
		return -ENOMEM;
	for (int i = 0; !files->name || files->name[0]; i++, files++) {
		if (!files->name)
			continue;
		// An entry at index 1 shares its number with the root.
		if (i == 1)
			printk(KERN_WARNING "%s: %s passed in a files arraywith an index of 1!\n", "simple_fill_super",
			       sb->s_type->name);
		dentry *d = d_alloc_name(root, files->name);
		if (!d)
			goto out;
		inode = new_inode(sb);
		if (!inode) {
			// The entry has no inode yet and is not part of the finished tree, so its reference is
			// given back here.
			dput(d);
			goto out;
		}
		inode->mode = S_IFREG | files->mode;
		inode->atime = inode->mtime = inode->ctime = inode_time_now(sb);
		inode->fops = files->ops;
		inode->ino = static_cast<unsigned long>(i);
		d_add(d, inode);
	}
	// s_root is set only when all the files exist; a failure leaves it as it was.
	sb->s_root = root;
	return 0;
out:
	// d_genocide drops the references that keep the new entries cached, shrink_dcache_parent can
	// then free them, and the root goes last.
	d_genocide(root);
	shrink_dcache_parent(root);
	dput(root);
	return -ENOMEM;
}

namespace {

DEFINE_SPINLOCK(pin_fs_lock);

}  // namespace

int simple_pin_fs(fs_type_entry *type, vfs_mount **mount, int *count)
{
	vfs_mount *mnt = nullptr;
	spin_lock(&pin_fs_lock);
	if (!*mount) {
		// Making a mount can sleep, so the spinlock is let go first and *mount has to be tested
		// again under it afterwards.
		spin_unlock(&pin_fs_lock);
		mnt = vfs_kern_mount(type, static_cast<int>(MS_KERNMOUNT), type->name, nullptr);
		if (IS_ERR(mnt))
			return static_cast<int>(PTR_ERR(mnt));
		spin_lock(&pin_fs_lock);
		if (!*mount)
			*mount = mnt;
	}
	mntget(*mount);
	++*count;
	spin_unlock(&pin_fs_lock);
	// A mount made while another caller stored one meanwhile.
	if (mnt && mnt != *mount)
		mntput(mnt);
	return 0;
}

// The last release clears the pointer, so the next simple_pin_fs mounts anew. The mount is copied
// to mnt beforehand because *mount may be null afterwards, and mntput runs outside the spinlock.
void simple_release_fs(vfs_mount **mount, int *count)
{
	spin_lock(&pin_fs_lock);
	vfs_mount *mnt = *mount;
	if (!--*count)
		*mount = nullptr;
	spin_unlock(&pin_fs_lock);
	mntput(mnt);
}

// ---- Directories in the dentry cache ----------------------------------------------------

int always_delete_dentry(const dentry *) { return 1; }

const dentry_ops simple_dentry_operations = {
	.delete_when_unused = always_delete_dentry,
};

// Existing names live in the dentry cache, so a lookup that gets here means the name does not
// exist: the entry is added without an inode and null is returned, not an error. Unless the
// superblock brings its own dentry operations, such an entry is deleted once unused.
dentry *simple_lookup(inode_cache *, dentry *entry, unsigned int)
{
	if (entry->name_len > 255)
		return ERR_PTR<dentry>(-ENAMETOOLONG);
	if (!entry->sb->s_d_op)
		d_set_d_op(entry, &simple_dentry_operations);
	d_add(entry, nullptr);
	return nullptr;
}

// The cursor is a child entry without an inode and not hashed, so simple_positive passes over it
// and it never shows up in a listing.
int dcache_dir_open(inode_cache *, filp *file)
{
	static const name_record cursor_name = {0, 1, "."};
	dentry *cursor = d_alloc(file->path.dentry, &cursor_name);
	file->private_data = cursor;
	return cursor ? 0 : -ENOMEM;
}

int dcache_dir_close(inode_cache *, filp *file)
{
	dput(static_cast<dentry *>(file->private_data));
	return 0;
}

// Positions 0 and 1 are the dots, and from 2 on each counts one positive child. Seeking to 5 walks
// past three of them and puts the cursor right behind the third; seeking past the end puts it
// last.
loff_t dcache_dir_lseek(filp *file, loff_t offset, int whence)
{
	dentry *d = file->path.dentry;
	mutex_lock(&d->inode->i_mutex);
	switch (whence) {
	case SEEK_CUR:
		offset += file->pos;
		[[fallthrough]];
	case SEEK_SET:
		// A negative target falls through to the error return, with position and cursor unchanged.
		if (offset >= 0)
			break;
		[[fallthrough]];
	default:
		mutex_unlock(&d->inode->i_mutex);
		return -EINVAL;
	}
	if (offset != file->pos) {
		file->pos = offset;
		// Below 2 the cursor may stay where it is: dcache_readdir moves it to the front on
		// reaching position 2.
		if (file->pos >= 2) {
			auto *cursor = static_cast<dentry *>(file->private_data);
			loff_t n = file->pos - 2;
			// Unlinked before the walk, or p could stop at the cursor's own link and the cursor
			// would be inserted next to itself.
			list_del(&cursor->child);
			list_link *p = d->children.next;
			while (n && p != &d->children) {
				dentry *next = container_of(p, &dentry::child);
				if (simple_positive(next))
					n--;
				p = p->next;
			}
			list_add_tail(&cursor->child, p);
		}
	}
	mutex_unlock(&d->inode->i_mutex);
	return offset;
}

// Lists the children behind the cursor. Each one emitted has the cursor moved right behind it, so
// the place survives between calls: with children A and B and a buffer that fills at B, the cursor
// rests between them and the next call starts with B.
int dcache_readdir(filp *file, dir_walk_context *ctx)
{
	dentry *d = file->path.dentry;
	auto *cursor = static_cast<dentry *>(file->private_data);
	list_link *q = &cursor->child;
	if (!dir_emit_dots(file, ctx))
		return 0;
	// Position 2 is the first child, so a cursor left elsewhere by an earlier pass goes back to
	// the front.
	if (ctx->pos == 2)
		list_move(q, &d->children);
	for (list_link *p = q->next; p != &d->children; p = p->next) {
		dentry *next = container_of(p, &dentry::child);
		if (!simple_positive(next))
			continue;
		if (ctx->emit(ctx, next->name, static_cast<int>(next->name_len), ctx->pos, next->inode->ino,
			      dentry_dirent_type(next)))
			return 0;
		list_move(q, p);
		// The walk goes on from the cursor, which now sits behind the entry just emitted.
		p = q;
		ctx->pos++;
	}
	return 0;
}

ssize_t generic_read_dir(filp *, user_ptr<char>, size_t, loff_t *) { return -EISDIR; }

const inode_ops simple_dir_inode_operations = {
	.lookup = simple_lookup,
};

const file_ops simple_dir_operations = {
	.llseek = dcache_dir_lseek,
	.read = generic_read_dir,
	.iterate = dcache_readdir,
	.open = dcache_dir_open,
	.release = dcache_dir_close,
	.fsync = noop_fsync,
};

// Cursors and entries without an inode do not count, so a directory that someone holds open can
// still be empty.
bool simple_empty(dentry *entry)
{
	list_link *p;
	list_for_each(p, &entry->children) {
		if (simple_positive(container_of(p, &dentry::child)))
			return false;
	}
	return true;
}

// The new name needs its own inode reference, and the extra dget keeps the entry in the cache, the
// only place where the name exists, until simple_unlink drops it.
int simple_link(dentry *old_entry, inode_cache *dir, dentry *new_entry)
{
	inode_cache *inode = old_entry->inode;
	inode->ctime = dir->ctime = dir->mtime = inode_time_now(dir->sb);
	inc_nlink(inode);
	ihold(inode);
	dget(new_entry);
	d_instantiate(new_entry, inode);
	return 0;
}

int simple_unlink(inode_cache *dir, dentry *entry)
{
	inode_cache *inode = entry->inode;
	inode->ctime = dir->ctime = dir->mtime = inode_time_now(dir->sb);
	drop_nlink(inode);
	// Gives back the reference that has kept the name cached since it was made; the caller's own
	// reference keeps entry valid here.
	dput(entry);
	return 0;
}

// An empty directory has two links, its name and its own ".": one goes here and the other in
// simple_unlink. The parent then loses the link that came from "..".
int simple_rmdir(inode_cache *dir, dentry *entry)
{
	if (!simple_empty(entry))
		return -ENOTEMPTY;
	drop_nlink(entry->inode);
	simple_unlink(dir, entry);
	drop_nlink(dir);
	return 0;
}

// Adjusts link counts and times only; the entries are not moved here. A target without an inode
// has no positive children and so passes the check for emptiness.
int simple_rename(inode_cache *old_dir, dentry *old_entry, inode_cache *new_dir, dentry *new_entry)
{
	inode_cache *inode = old_entry->inode;
	bool they_are_dirs = d_is_dir(old_entry);
	if (!simple_empty(new_entry))
		return -ENOTEMPTY;
	if (new_entry->inode) {
		simple_unlink(new_dir, new_entry);
		// The replaced directory loses its "." link as well. new_dir keeps its count, as the moved
		// directory's ".." takes the place of the replaced one's, while old_dir loses one.
		if (they_are_dirs) {
			drop_nlink(new_entry->inode);
			drop_nlink(old_dir);
		}
	} else if (they_are_dirs) {
		// With nothing replaced, the ".." link simply passes from the old parent to the new one.
		drop_nlink(old_dir);
		inc_nlink(new_dir);
	}
	old_dir->ctime = old_dir->mtime = new_dir->ctime = new_dir->mtime = inode->ctime =
		inode_time_now(old_dir->sb);
	return 0;
}

// ---- The permanently empty directory -------------------------------------------------------

namespace {

dentry *empty_dir_lookup(inode_cache *, dentry *, unsigned int) { return ERR_PTR<dentry>(-ENOENT); }
int empty_dir_setattr(dentry *, void *) { return -EPERM; }
int empty_dir_getattr(vfs_mount *, dentry *entry, void *stat)
{
	generic_fillattr(entry->inode, static_cast<file_attributes *>(stat));
	return 0;
}
int empty_dir_setxattr(dentry *, const char *, const void *, size_t, int) { return -EOPNOTSUPP; }
ssize_t empty_dir_getxattr(dentry *, const char *, void *, size_t) { return -EOPNOTSUPP; }
ssize_t empty_dir_listxattr(dentry *, char *, size_t) { return -EOPNOTSUPP; }
int empty_dir_removexattr(dentry *, const char *) { return -EOPNOTSUPP; }

// Size and end are both 2, the position behind "." and "..", so SEEK_END with offset 0 lands
// there.
loff_t empty_dir_llseek(filp *file, loff_t offset, int whence)
{
	return generic_file_llseek_size(file, offset, whence, 2, 2);
}

int empty_dir_readdir(filp *file, dir_walk_context *ctx)
{
	// False only says that the buffer is full, which is no error for the reader.
	dir_emit_dots(file, ctx);
	return 0;
}

}  // namespace

const inode_ops emptydir_inode_ops = {
	.lookup = empty_dir_lookup,
	.permission = generic_permission,
	.setattr = empty_dir_setattr,
	.getattr = empty_dir_getattr,
	.setxattr = empty_dir_setxattr,
	.getxattr = empty_dir_getxattr,
	.listxattr = empty_dir_listxattr,
	.removexattr = empty_dir_removexattr,
};

const file_ops emptydir_file_ops = {
	.llseek = empty_dir_llseek,
	.read = generic_read_dir,
	.iterate = empty_dir_readdir,
	.fsync = noop_fsync,
};

void inode_set_up_empty_readonly_dir(inode_cache *inode)
{
	set_nlink(inode, 2);
	inode->mode = S_IFDIR | 0555;
	inode->uid = 0;
	inode->gid = 0;
	inode->rdev = 0;
	inode->size = 0;
	inode->blkbits = 12;
	inode->blocks = 0;
	inode->ops = &emptydir_inode_ops;
	inode->fops = &emptydir_file_ops;
}

// The pair of operation tables is the mark: an inode stops being recognised as soon as either one
// is replaced.
bool inode_is_empty_readonly_dir(const inode_cache *inode)
{
	return inode->ops == &emptydir_inode_ops && inode->fops == &emptydir_file_ops;
}

// ---- Attributes and pages ----------------------------------------------------------------

int simple_getattr(vfs_mount *, dentry *entry, void *stat)
{
	auto *st = static_cast<file_attributes *>(stat);
	inode_cache *inode = entry->inode;
	generic_fillattr(inode, st);
	// Counts cached pages in units of 512 bytes, 8 to a page of 4096: three pages give 24 blocks.
	st->blocks = static_cast<u64>(inode->mapping->nrpages) << 3;
	return 0;
}

int simple_setattr(dentry *entry, void *attr_arg)
{
	auto *attr = static_cast<attr_change_request *>(attr_arg);
	inode_cache *inode = entry->inode;
	int error = inode_change_ok(inode, attr);
	if (error)
		return error;
	// The size changes only after inode_change_ok has agreed, and before the other attributes are
	// copied.
	if (attr->valid & ATTR_SIZE)
		truncate_setsize(inode, attr->size);
	setattr_copy(inode, attr);
	mark_inode_dirty(inode);
	return 0;
}

namespace {

// An empty range does nothing, so callers need not test for a write that starts or ends on a page
// boundary.
void zero_page_range(page *pg, unsigned int from, unsigned int to)
{
	if (to > from)
		memset(static_cast<char *>(page_address(pg)) + from, 0, to - from);
}

}  // namespace

// With no backing store, a page not in the cache reads as zeros. It is marked up to date before
// the unlock, so whoever waits for the lock finds it valid.
int simple_readpage(filp *, page *pg)
{
	zero_page_range(pg, 0, PAGE_SIZE);
	__flush_dcache_page(pg);
	page_mark_uptodate(pg);
	unlock_page(pg);
	return 0;
}

// Returns with the page locked and referenced; simple_write_end gives up both.
int simple_write_begin(filp *, address_space *mapping, loff_t pos, unsigned int len, unsigned int flags,
		       page **pagep, void **)
{
	unsigned long index = static_cast<unsigned long>(pos >> PAGE_SHIFT);
	page *pg = grab_cache_page_write_begin(mapping, index, flags);
	if (!pg)
		return -ENOMEM;
	*pagep = pg;
	// simple_write_end will declare the whole page valid, so the bytes around a partial write are
	// cleared now. A write of 50 bytes at offset 100 clears 0 to 99 and 150 to 4095; a write of a
	// full page needs none of this.
	if (!page_uptodate(pg) && len != PAGE_SIZE) {
		unsigned int from = static_cast<unsigned int>(pos & (PAGE_SIZE - 1));
		zero_page_range(pg, 0, from);
		zero_page_range(pg, from + len, PAGE_SIZE);
		__flush_dcache_page(pg);
	}
	return 0;
}

int simple_write_end(filp *, address_space *mapping, loff_t pos, unsigned int len, unsigned int copied,
		     page *pg, void *)
{
	inode_cache *inode = mapping->host;
	loff_t last_pos = pos + copied;
	// Nothing stale stays in the part the caller announced but did not fill.
	if (!page_uptodate(pg)) {
		if (copied < len) {
			unsigned int from = static_cast<unsigned int>(pos & (PAGE_SIZE - 1));
			// If only 20 of 50 bytes at offset 100 were copied, this clears 120 to 149.
			zero_page_range(pg, from + copied, from + len);
			__flush_dcache_page(pg);
		}
		page_mark_uptodate(pg);
	}
	// Uses the bytes really copied, so a short copy does not stretch the file over the part it
	// missed; the size never shrinks here.
	if (last_pos > inode->size)
		inode->size = last_pos;
	set_page_dirty(pg);
	unlock_page(pg);
	put_page(pg);
	return static_cast<int>(copied);
}

int noop_fsync(filp *, loff_t, loff_t, int) { return 0; }

// vfs_setlease asks a file's own setlease first, so files with this handler refuse every lease
// request, F_UNLCK included.
int simple_nosetlease(filp *, long, void **, void **) { return -EINVAL; }

int simple_open(inode_cache *inode, filp *file)
{
	if (inode->private_data)
		file->private_data = inode->private_data;
	return 0;
}

// Tells whether the last block can be reached with 32-bit block, page and 512-byte sector numbers.
// With 4096-byte blocks the last block may be at most 0xffffffff >> 3 = 0x1fffffff, so 0x20000000
// blocks pass and one more gives -EFBIG. No blocks at all pass before the block size is even
// checked.
int generic_check_addressable(unsigned int blocksize_bits, u64 num_blocks)
{
	if (num_blocks == 0)
		return 0;
	if (blocksize_bits < 9 || blocksize_bits > PAGE_SHIFT)
		return -EINVAL;
	u64 last_fs_block = num_blocks - 1;
	u64 last_fs_page = last_fs_block >> (PAGE_SHIFT - blocksize_bits);
	if (last_fs_block != static_cast<u32>(last_fs_block) || last_fs_page != static_cast<u32>(last_fs_page) ||
	    last_fs_block > (0xffffffffULL >> (blocksize_bits - 9)))
		return -EFBIG;
	return 0;
}

void kfree_put_link(dentry *, path_walk_state *walk, void *)
{
	// The stored link can be an error pointer, which must not reach kfree.
	const char *s = nd_get_link(walk);
	if (!IS_ERR(s))
		kfree(s);
}

// ---- Copy helpers ----------------------------------------------------------------------------

namespace {

// The part of [pos, available) a transfer of count bytes may use: the
// count to move, 0 for nothing, or -EINVAL for a negative position.
ssize_t buffer_window(loff_t pos, size_t count, size_t available)
{
	if (pos < 0)
		return -EINVAL;
	if (pos >= static_cast<loff_t>(available) || !count)
		return 0;
	// pos is below available here, so this cannot wrap: position 6 of 10 leaves 4, and a request
	// for 8 is cut to 4.
	size_t left = available - static_cast<size_t>(pos);
	return static_cast<ssize_t>(count < left ? count : left);
}

}  // namespace

ssize_t simple_read_from_buffer(user_ptr<void> to, size_t count, loff_t *ppos, const void *from,
				size_t available)
{
	ssize_t n = buffer_window(*ppos, count, available);
	if (n <= 0)
		return n;
	// copy_to_user returns the bytes it could not copy. If all failed the result is -EFAULT and
	// the position stays; if 3 of 10 failed, 7 are reported and the position moves by 7.
	size_t ret = copy_to_user(to, static_cast<const char *>(from) + *ppos, static_cast<size_t>(n));
	if (ret == static_cast<size_t>(n))
		return -EFAULT;
	n -= static_cast<ssize_t>(ret);
	*ppos += n;
	return n;
}

// The mirror of simple_read_from_buffer, with the same treatment of partial copies. A write at or
// beyond the end of the buffer returns 0, and no terminator is added, so a caller that wants a
// string must add one.
ssize_t simple_write_to_buffer(void *to, size_t available, loff_t *ppos, user_ptr<const void> from,
			       size_t count)
{
	ssize_t n = buffer_window(*ppos, count, available);
	if (n <= 0)
		return n;
	size_t res = copy_from_user(static_cast<char *>(to) + *ppos, from, static_cast<size_t>(n));
	if (res == static_cast<size_t>(n))
		return -EFAULT;
	n -= static_cast<ssize_t>(res);
	*ppos += n;
	return n;
}

ssize_t memory_read_from_buffer(void *to, size_t count, loff_t *ppos, const void *from, size_t available)
{
	// A count of 0 reads 0 here too: nothing to copy.
	ssize_t n = buffer_window(*ppos, count, available);
	if (n <= 0)
		return n;
	memcpy(to, static_cast<const char *>(from) + *ppos, static_cast<size_t>(n));
	*ppos += n;
	return n;
}

// ---- Transaction files ------------------------------------------------------------------------

namespace {

struct simple_transaction_page {
	int size;
	char data[SIMPLE_TRANSACTION_LIMIT];
};
// get_zeroed_page hands out one page, and the record has to fill exactly that.
static_assert(sizeof(simple_transaction_page) == PAGE_SIZE);

DEFINE_SPINLOCK(transaction_lock);

}  // namespace

// Takes the one request of an open file. The page stays attached until simple_transaction_release,
// even when the copy fails, so a second call gets -EBUSY. Its size is 0 until
// simple_transaction_set, and reads return nothing before that.
char *simple_transaction_get(filp *file, user_ptr<const char> buf, size_t size)
{
	// One byte is held back, so even the longest request is followed by a zero from the cleared
	// page.
	if (size > SIMPLE_TRANSACTION_LIMIT - 1)
		return ERR_PTR<char>(-EFBIG);
	// Allocated before the spinlock is taken, since GFP_KERNEL may sleep; a caller that finds a
	// request pending frees its page again.
	auto *ar = reinterpret_cast<simple_transaction_page *>(get_zeroed_page(GFP_KERNEL));
	if (!ar)
		return ERR_PTR<char>(-ENOMEM);
	spin_lock(&transaction_lock);
	// Only one request per file may be pending.
	if (file->private_data) {
		spin_unlock(&transaction_lock);
		free_page(reinterpret_cast<unsigned long>(ar));
		return ERR_PTR<char>(-EBUSY);
	}
	file->private_data = ar;
	spin_unlock(&transaction_lock);
	if (copy_from_user(ar->data, buf, size))
		return ERR_PTR<char>(-EFAULT);
	return ar->data;
}

// Needs a page attached by simple_transaction_get. n is the length of the reply in its data;
// setting it is what makes the reply readable, and it is capped at the buffer's size.
void simple_transaction_set(filp *file, size_t n)
{
	auto *ar = static_cast<simple_transaction_page *>(file->private_data);
	if (n > SIMPLE_TRANSACTION_LIMIT)
		n = SIMPLE_TRANSACTION_LIMIT;
	ar->size = static_cast<int>(n);
}

ssize_t simple_transaction_read(filp *file, user_ptr<char> buf, size_t size, loff_t *pos)
{
	auto *ar = static_cast<simple_transaction_page *>(file->private_data);
	if (!ar)
		return 0;
	return simple_read_from_buffer(buf, size, pos, ar->data, static_cast<size_t>(ar->size));
}

int simple_transaction_release(inode_cache *, filp *file)
{
	if (file->private_data)
		free_page(reinterpret_cast<unsigned long>(file->private_data));
	return 0;
}

// ---- Numeric attribute files --------------------------------------------------------------------

namespace {

// One per open file. The lock covers both buffers, so text is not replaced while another reader
// copies it out.
struct simple_attr_state {
	int (*get)(void *, u64 *);
	int (*set)(void *, u64);
	char get_buf[24];
	char set_buf[24];
	void *data;
	const char *fmt;
	mutex lock;
};

}  // namespace

int simple_attr_open(inode_cache *inode, filp *file, int (*get)(void *, u64 *), int (*set)(void *, u64),
		     const char *fmt)
{
	auto *attr = static_cast<simple_attr_state *>(kmalloc(sizeof(simple_attr_state), GFP_KERNEL));
	if (!attr)
		return -ENOMEM;
	attr->get = get;
	attr->set = set;
	attr->data = inode->private_data;
	attr->fmt = fmt;
	// kmalloc does not clear memory, and a first read at a nonzero position takes strlen of this
	// buffer.
	attr->get_buf[0] = 0;
	__mutex_init(&attr->lock, "&attr->mutex", nullptr);
	file->private_data = attr;
	return nonseekable_open(inode, file);
}

int simple_attr_release(inode_cache *, filp *file)
{
	kfree(file->private_data);
	return 0;
}

// Only a read at position 0 calls get. Later parts come from the saved text, so a value that
// changes between two short reads does not give a mix of old and new digits.
ssize_t simple_attr_read(filp *file, user_ptr<char> buf, size_t len, loff_t *ppos)
{
	auto *attr = static_cast<simple_attr_state *>(file->private_data);
	if (!attr->get)
		return -EACCES;
	int ret = mutex_lock_interruptible(&attr->lock);
	if (ret)
		return ret;
	size_t size;
	if (*ppos) {
		// A read that goes on reuses the text of its first part.
		size = strlen(attr->get_buf);
	} else {
		u64 val;
		ret = attr->get(attr->data, &val);
		if (ret) {
			mutex_unlock(&attr->lock);
			return ret;
		}
		size = static_cast<size_t>(scnprintf(attr->get_buf, sizeof(attr->get_buf), attr->fmt, val));
	}
	ssize_t r = simple_read_from_buffer(buf, len, ppos, attr->get_buf, size);
	mutex_unlock(&attr->lock);
	return r;
}

ssize_t simple_attr_write(filp *file, user_ptr<const char> buf, size_t len, loff_t *)
{
	auto *attr = static_cast<simple_attr_state *>(file->private_data);
	if (!attr->set)
		return -EACCES;
	int ret = mutex_lock_interruptible(&attr->lock);
	if (ret)
		return ret;
	ssize_t result = -EFAULT;
	// At most 23 bytes are taken, which leaves room for the terminator.
	size_t size = len < sizeof(attr->set_buf) - 1 ? len : sizeof(attr->set_buf) - 1;
	if (!copy_from_user(attr->set_buf, buf, size)) {
		attr->set_buf[size] = '\0';
		// Base 0 lets the prefix decide: 0x means hexadecimal and a leading 0 octal. A negative
		// number wraps, so -1 arrives as a u64 with all bits set.
		u64 val = static_cast<u64>(simple_strtoll(attr->set_buf, nullptr, 0));
		ret = attr->set(attr->data, val);
		// Reports all of len, even past the 23 bytes parsed; otherwise the writer would send the
		// rest as a second number.
		result = ret ? ret : static_cast<ssize_t>(len);
	}
	mutex_unlock(&attr->lock);
	return result;
}

// ---- File handles and fsync -------------------------------------------------------------------

dentry *generic_fh_to_dentry(super_block *sb, const u32 *fh, int fh_len, int fh_type,
			     inode_cache *(*get_inode)(super_block *sb, u64 ino, u32 gen))
{
	if (fh_len < 2)
		return nullptr;
	inode_cache *inode = nullptr;
	// In both handle types words 0 and 1 are the inode number and generation. Other types leave
	// inode null for d_obtain_alias to answer.
	if (fh_type == 1 || fh_type == 2)
		inode = get_inode(sb, fh[0], fh[1]);
	return d_obtain_alias(inode);
}

dentry *generic_fh_to_parent(super_block *sb, const u32 *fh, int fh_len, int fh_type,
			     inode_cache *(*get_inode)(super_block *sb, u64 ino, u32 gen))
{
	if (fh_len <= 2)
		return nullptr;
	inode_cache *inode = nullptr;
	// Only type 2 carries a parent, in words 2 and 3. A handle of three words has no room for the
	// generation, and 0 is passed instead.
	if (fh_type == 2)
		inode = get_inode(sb, fh[2], fh_len > 3 ? fh[3] : 0);
	return d_obtain_alias(inode);
}

int __generic_file_fsync(filp *file, loff_t start, loff_t end, int datasync)
{
	inode_cache *inode = file->mapping->host;
	// Pages go first, since writing them can dirty the inode, whose state is looked at afterwards.
	int err = filemap_write_and_wait_range(inode->mapping, start, end);
	if (err)
		return err;
	// No buffer cache holds associated metadata buffers here: only the
	// inode itself may still need writing.
	mutex_lock(&inode->i_mutex);
	// With datasync the inode is written only if it holds changes needed to reach the data; a mere
	// change of times is left for later.
	if ((inode->state & ISTATE_DIRTY_ALL) && (!datasync || (inode->state & ISTATE_DIRTY_DATASYNC)))
		err = write_inode_now(inode, 1);
	mutex_unlock(&inode->i_mutex);
	return err;
}

int generic_file_fsync(filp *file, loff_t start, loff_t end, int datasync)
{
	int err = __generic_file_fsync(file, start, end, datasync);
	if (err)
		return err;
	// The cache flush of the superblock's block device: there is no block
	// layer to send it through.
	return -ENXIO;
}

// ---- Anonymous inodes -------------------------------------------------------------------------

namespace {

// Returns 0, for not newly dirtied, and does nothing else: these pages have no store to be written
// to.
int anon_set_page_dirty(page *) { return 0; }

}  // namespace

const mapping_operations anon_inode_mapping_ops = {
	.set_page_dirty = anon_set_page_dirty,
};

// Failure comes back as an error pointer, not as the null that new_inode gives, so callers must
// test with IS_ERR.
inode_cache *alloc_anon_inode(super_block *sb)
{
	inode_cache *inode = inode_alloc_unlisted(sb);
	if (!inode)
		return ERR_PTR<inode_cache>(-ENOMEM);
	inode->ino = get_next_ino();
	inode->mapping->a_ops = &anon_inode_mapping_ops;
	// Dirty from the start: it never goes on a dirty list.
	inode->state = ISTATE_DIRTY_ALL & 0x7;
	// Permission bits only: without type bits, tests such as S_ISREG are false for these inodes.
	inode->mode = 0600;
	inode->uid = current_fsuid();
	inode->gid = current_fsgid();
	inode->flags |= IFLAG_PRIVATE;
	inode->atime = inode->mtime = inode->ctime = inode_time_now(sb);
	return inode;
}

// ---- The generic read-only file ----------------------------------------------------------------

const file_ops generic_ro_fops = {
	.llseek = generic_file_llseek,
	.read_iter = generic_file_read_iter,
	.mmap = generic_file_readonly_mmap,
};

}  // namespace quarn
