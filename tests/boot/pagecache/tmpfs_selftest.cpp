// tmpfs and memory files through their kernel entry points: mount options
// and limits, directories, links, statfs, extended attributes, reading and
// writing, holes and preallocation, seeking to data, seals and memfd.
#include "capture_console.h"
#include "err.h"
#include "errno.h"
#include "mmzone.h"
#include "pagemap.h"
#include "pagevec.h"
#include "shmem_fs.h"
#include "standins.h"
#include "string.h"
#include "task.h"
#include "test_tasks.h"
#include "uaccess.h"
#include "vfs.h"

namespace quarn::selftest {

namespace {

// Drives tmpfs from inside the kernel by calling inode, superblock and file operations directly
// and comparing the results with expected values. tmpfs_tests is the entry: it starts the console
// capture and tmpfs itself, looks up the type, then runs the mount, data and memfd groups between
// two samples of the page counters. Since no path walk is involved, the helpers build the
// directory entries that the operations expect, and the groups drop their references by hand so
// that the counters can return to their starting values.
fs_type_entry *tmpfs_type;

// A mount with the options (a private copy: parsing cuts the text), or the error.
vfs_mount *mount_tmpfs(const char *options, long *error)
{
	// One static buffer serves each call, so the options must fit in 128 bytes with the
	// terminator, and a later call overwrites the text of the earlier one.
	static char text[128];
	char *data = nullptr;
	if (options) {
		strcpy(text, options);
		data = text;
	}
	vfs_mount *mnt = vfs_kern_mount(tmpfs_type, 0, "tmpfs", data);
	*error = IS_ERR(mnt) ? PTR_ERR(mnt) : 0;
	return IS_ERR(mnt) ? nullptr : mnt;
}

void unmount(vfs_mount *mnt)
{
	// A failed mount_tmpfs gives null, which is accepted here. The delayed puts run afterwards so
	// that releases queued by the unmount finish before the page counters are compared.
	if (mnt)
		kern_unmount(mnt);
	mount_run_delayed_puts();
}

// A negative entry for name in dir, hashed by the directory's lookup as a
// path walk leaves it.
dentry *fresh(dentry *dir, const char *name)
{
	// The caller owns the reference on the returned entry and must dput it, even if the later
	// create or link fails.
	dentry *d = d_alloc_name(dir, name);
	dir->inode->ops->lookup(dir->inode, d, 0);
	return d;
}

// A child of dir made by the directory operation (mode carries the type
// for mknod); its dentry (referenced) or null with *error.
dentry *make(dentry *dir, const char *name, umode_t mode, int *error)
{
	dentry *d = fresh(dir, name);
	inode_cache *di = dir->inode;
	if (S_ISDIR(mode))
		*error = di->ops->mkdir(di, d, mode);
	else
		*error = di->ops->create(di, d, mode, false);
	if (*error) {
		// The entry is dropped here on failure, so a null result leaves the caller nothing to
		// release.
		dput(d);
		return nullptr;
	}
	return d;
}

filp *open_entry(vfs_mount *mnt, dentry *d, int flags)
{
	// The reference on d stays with the caller: data_tests drops it itself after closing the file.
	vfs_path path = {mnt, d};
	return dentry_open(&path, flags | O_LARGEFILE, get_current()->cred);
}

void close_file(filp *file)
{
	fput(file);
	file_run_delayed_final_puts();
}

user_ptr<char> ubuf(void *p) { return user_ptr<char>(reinterpret_cast<uintptr_t>(p)); }
user_ptr<const char> ucbuf(const void *p) { return user_ptr<const char>(reinterpret_cast<uintptr_t>(p)); }

char buf[3 * 4096];

// ---- Mounts and their options -------------------------------------------------------------

void mount_tests()
{
	long error;
	vfs_mount *mnt = mount_tmpfs("size=1q", &error);
	CHECK_EQ(static_cast<long>(-EINVAL), error, "size=1q is refused");
	check(captured_has("tmpfs: Bad value '1q' for mount option 'size'\n"), "with the bad-value message", 1, 0);
	mount_tmpfs("nosuchoption=1", &error);
	check(error == -EINVAL && captured_has("tmpfs: Bad mount option nosuchoption\n"), "an unknown option", 1, error);
	mount_tmpfs("size", &error);
	check(error == -EINVAL && captured_has("tmpfs: No value for mount option 'size'\n"), "an option without value", 1,
	      error);
	mount_tmpfs("uid=-1", &error);
	CHECK_EQ(static_cast<long>(-EINVAL), error, "uid=-1 is refused");
	mount_tmpfs("mpol=default", &error);
	CHECK_EQ(static_cast<long>(-EINVAL), error, "mpol is refused");

	shmem_sb_info info = {};
	char opts[64];
	strcpy(opts, "size=50%,,uid=0x10,mode=12345,nr_inodes=1k");
	CHECK_EQ(0, shmem_parse_options(opts, &info, false), "a list with an empty option");
	// The percentage is taken in bytes and rounded up to whole pages: 1001 pages of 4096 bytes
	// give 2050048 bytes, which is 500.5 pages, so the limit is 501.
	CHECK_EQ((totalram_pages * 50 * PAGE_SIZE / 100 + PAGE_SIZE - 1) / PAGE_SIZE, info.max_blocks, "size=50%");
	CHECK_EQ(16u, info.uid, "uid=0x10 gives 16");
	// The digits are octal: 012345 masked with 07777 leaves 02345.
	CHECK_EQ(02345, static_cast<int>(info.mode), "mode keeps only 07777");
	CHECK_EQ(1024ul, info.max_inodes, "nr_inodes takes suffixes");
	strcpy(opts, "size=1m");
	shmem_parse_options(opts, &info, false);
	CHECK_EQ(256ul, info.max_blocks, "size=1m is 256 pages");

	mnt = mount_tmpfs("nr_inodes=3,mode=1777", &error);
	CHECK_EQ(0L, error, "a tmpfs mount");
	if (!mnt)
		return;
	dentry *root = mnt->mnt_root;
	CHECK_EQ(01777, root->inode->mode & 07777, "mode=1777 gives 01777");
	fs_statistics st = {};
	root->sb->s_op->statfs(root, &st);
	CHECK_EQ(static_cast<long>(TMPFS_MAGIC), st.f_type, "statfs type");
	CHECK_EQ(4096L, st.f_bsize, "statfs block size");
	CHECK_EQ(255L, st.f_namelen, "statfs name length");
	CHECK_EQ(3ull, st.f_files, "statfs counts the inode limit");

	// The root and two more inodes; a hard link counts as one more.
	int err;
	dentry *a = make(root, "a", S_IFREG | 0644, &err);
	CHECK_EQ(0, err, "a second inode");
	dentry *d = make(root, "d", S_IFDIR | 0755, &err);
	CHECK_EQ(0, err, "a third inode");
	dentry *c = make(root, "c", S_IFREG | 0644, &err);
	CHECK_EQ(-ENOSPC, err, "a fourth inode is refused");
	dentry *l = fresh(root, "l");
	// The entry l holds no inode, so the refusal comes from the link itself wanting a slot while
	// the root, a and d use all three.
	CHECK_EQ(-ENOSPC, root->inode->ops->link(a, root->inode, l), "so is a hard link");
	dput(l);
	root->sb->s_op->statfs(root, &st);
	CHECK_EQ(0ull, st.f_ffree, "statfs sees no free inode");
	// Two entries, a and d, add 40 to the 40 an empty directory starts with; the refused c and l
	// add nothing.
	CHECK_EQ(80LL, root->inode->size, "the root counts 20 bytes per entry");
	CHECK_EQ(3u, root->inode->nlink, "the subdirectory links its parent");

	// A directory that is not empty cannot go.
	CHECK_EQ(-EINVAL, root->inode->ops->rename_flags(root->inode, a, root->inode, d, 0x8), "rename flags above 7");
	inode_cache *di = d->inode;
	// The operation changes only the file system's side; d_delete then lets the entry give up its
	// inode. This has to happen before x is made, because the root and d already use two of the
	// three inodes.
	CHECK_EQ(0, root->inode->ops->unlink(root->inode, a), "unlink");
	d_delete(a);
	dput(a);
	dentry *inner = make(d, "x", S_IFREG | 0600, &err);
	CHECK_EQ(0, err, "a file in the subdirectory");
	CHECK_EQ(-ENOTEMPTY, root->inode->ops->rmdir(root->inode, d), "rmdir of a directory that is not empty");
	CHECK_EQ(0, di->ops->unlink(di, inner), "its file goes");
	d_delete(inner);
	dput(inner);
	CHECK_EQ(0, root->inode->ops->rmdir(root->inode, d), "then the directory");
	d_delete(d);
	dput(d);
	(void)c;

	// Remounting a limited mount to unlimited while inodes are in use.
	int flags = 0;
	strcpy(opts, "nr_inodes=0");
	CHECK_EQ(-EINVAL, root->sb->s_op->remount(root->sb, &flags, opts), "remount to unlimited inodes is refused");
	unmount(mnt);

	// Without limits, the symlink and attribute checks below cannot fail for lack of inodes or
	// blocks.
	mnt = mount_tmpfs("nr_blocks=0,nr_inodes=0", &error);
	if (!mnt)
		return;
	root = mnt->mnt_root;
	strcpy(opts, "size=1m");
	CHECK_EQ(-EINVAL, root->sb->s_op->remount(root->sb, &flags, opts), "remount of an unlimited mount to a limit");

	// Symbolic links: 127 characters in the record, 128 in a page, 4096 too long.
	static char target[4097];
	memset(target, 'a', 4096);
	target[4096] = '\0';
	dentry *s = fresh(root, "s");
	// With the terminator the target is 4097 bytes, one more than a page. The entry s stays
	// negative after the refusal and is reused for the next link.
	CHECK_EQ(-ENAMETOOLONG, root->inode->ops->symlink(root->inode, s, target), "a 4096-byte link target");
	target[127] = '\0';
	CHECK_EQ(0, root->inode->ops->symlink(root->inode, s, target), "a link of 127 characters");
	// With its terminator the text takes 128 bytes and is kept outside the page cache, hence no
	// pages in the mapping.
	check(s->inode && SHMEM_I(s->inode)->symlink && s->inode->mapping->nrpages == 0, "lives in the record", 1, 0);
	CHECK_EQ(127LL, s->inode ? s->inode->size : 0, "its size");
	dentry *s2 = fresh(root, "s2");
	// The previous cut left a terminator at 127; it must be overwritten or the string would still
	// be 127 characters long.
	target[127] = 'a';
	target[128] = '\0';
	CHECK_EQ(0, root->inode->ops->symlink(root->inode, s2, target), "a link of 128 characters");
	check(s2->inode && s2->inode->mapping->nrpages == 1, "uses a page", 1, 0);
	dput(s);
	dput(s2);

	// Extended attributes.
	dentry *x = make(root, "xa", S_IFREG | 0644, &err);
	inode_cache *xi = x->inode;
	CHECK_EQ(-EOPNOTSUPP, xi->ops->setxattr(x, "user.a", "v", 1, 0), "user. names are refused");
	CHECK_EQ(-EINVAL, xi->ops->setxattr(x, "trusted.", "v", 1, 0), "a bare prefix");
	CHECK_EQ(-EOPNOTSUPP, static_cast<int>(xi->ops->getxattr(x, "system.posix_acl_access", buf, 10)),
		 "system. names have no handler");
	CHECK_EQ(0, xi->ops->setxattr(x, "trusted.t", "value", 5, 0), "a trusted. attribute");
	CHECK_EQ(5, static_cast<int>(xi->ops->getxattr(x, "trusted.t", buf, sizeof(buf))), "reads back");
	CHECK_EQ(-ERANGE, static_cast<int>(xi->ops->getxattr(x, "trusted.t", buf, 2)), "into a small buffer");
	CHECK_EQ(-ENODATA, static_cast<int>(xi->ops->getxattr(x, "security.none", buf, 10)), "a missing name");
	CHECK_EQ(0, xi->ops->removexattr(x, "trusted.t"), "removal");
	CHECK_EQ(-ENODATA, xi->ops->removexattr(x, "trusted.t"), "removing it again");
	dput(x);
	unmount(mnt);
}

// ---- File data ---------------------------------------------------------------------------

void data_tests()
{
	long error;
	// 16 KiB is four pages, the budget that the block-limit checks further down count against.
	vfs_mount *mnt = mount_tmpfs("size=16k", &error);
	if (!mnt)
		return;
	dentry *root = mnt->mnt_root;
	int err;
	dentry *d = make(root, "f", S_IFREG | 0644, &err);
	filp *f = open_entry(mnt, d, O_RDWR);
	check(!IS_ERR(f), "open of a tmpfs file", 1, IS_ERR(f) ? PTR_ERR(f) : 0);
	if (IS_ERR(f))
		return;
	inode_cache *inode = f->inode;

	// 10 bytes at offset 100 of an empty file.
	loff_t pos = 100;
	CHECK_EQ(10L, static_cast<long>(vfs_write(f, ucbuf("0123456789"), 10, &pos)), "write of 10 bytes at 100");
	CHECK_EQ(110LL, inode->size, "gives a 110-byte file");
	// The filler makes sure that zeros found afterwards were written by the read.
	memset(buf, 0x55, 200);
	pos = 0;
	CHECK_EQ(110L, static_cast<long>(vfs_read(f, ubuf(buf), 200, &pos)), "reads 110 bytes");
	bool zeros = true;
	for (int i = 0; i < 100; i++)
		zeros &= buf[i] == 0;
	check(zeros && !memcmp(buf + 100, "0123456789", 10), "the first 100 bytes read as zeros", 1, 0);

	// A size change alone allocates nothing; the hole reads as zeros.
	attr_change_request attr = {};
	// Only the size is marked valid in attr, which is reused below for the second growth and for
	// the shrink.
	attr.valid = ATTR_SIZE;
	attr.size = 3 * PAGE_SIZE;
	CHECK_EQ(0, inode->ops->setattr(d, &attr), "a size increase");
	CHECK_EQ(1ul, inode->mapping->nrpages, "allocates no page");
	pos = 2 * PAGE_SIZE;
	memset(buf, 0x55, 10);
	vfs_read(f, ubuf(buf), 10, &pos);
	check(buf[0] == 0 && buf[9] == 0, "a hole reads as zeros", 1, 0);
	CHECK_EQ(1ul, inode->mapping->nrpages, "and stays a hole");

	// Seeking to data and holes.
	pos = 2 * PAGE_SIZE;
	vfs_write(f, ucbuf("z"), 1, &pos);
	// 4096 + 10 lies in page 1, which was never written; page 2 holds the "z", so the answer is
	// 8192.
	CHECK_EQ(static_cast<loff_t>(2 * PAGE_SIZE), vfs_llseek(f, PAGE_SIZE + 10, SEEK_DATA),
		 "SEEK_DATA in a hole gives the next data page");
	CHECK_EQ(static_cast<loff_t>(PAGE_SIZE), vfs_llseek(f, 50, SEEK_HOLE), "SEEK_HOLE after the first page");
	attr.size = 5 * PAGE_SIZE;
	inode->ops->setattr(d, &attr);
	CHECK_EQ(static_cast<loff_t>(-ENXIO), vfs_llseek(f, 3 * PAGE_SIZE, SEEK_DATA), "SEEK_DATA with no data after");
	CHECK_EQ(static_cast<loff_t>(3 * PAGE_SIZE), vfs_llseek(f, 3 * PAGE_SIZE, SEEK_HOLE), "SEEK_HOLE in the tail");
	CHECK_EQ(static_cast<loff_t>(-ENXIO), vfs_llseek(f, 5 * PAGE_SIZE, SEEK_DATA), "SEEK_DATA at the size");

	// Preallocation.
	CHECK_EQ(-EOPNOTSUPP, static_cast<int>(f->ops->fallocate(f, 0x4, 0, PAGE_SIZE)), "fallocate mode 4");
	CHECK_EQ(-EOPNOTSUPP, static_cast<int>(f->ops->fallocate(f, 0x8, 0, PAGE_SIZE)), "fallocate mode 8");
	// Eight pages exceed the limit of four. Nothing may remain charged, or the exact number of
	// pages needed further down would not fit.
	CHECK_EQ(-ENOSPC, static_cast<int>(f->ops->fallocate(f, 0, 0, 8 * PAGE_SIZE)),
		 "fallocate beyond the block limit fails at once");
	CHECK_EQ(0, static_cast<int>(f->ops->fallocate(f, FALLOC_FL_KEEP_SIZE, 3 * PAGE_SIZE, PAGE_SIZE)),
		 "keep-size preallocation");
	CHECK_EQ(5LL * PAGE_SIZE, inode->size, "keeps the size");
	// find_get_page takes a reference, held so that the same page can be examined again after the
	// read.
	page *pre = find_get_page(inode->mapping, 3);
	check(pre && !page_uptodate(pre), "the preallocated page is not uptodate", 1, 0);
	pos = 3 * PAGE_SIZE;
	memset(buf, 0x55, 10);
	vfs_read(f, ubuf(buf), 10, &pos);
	// A page that is not uptodate is treated like a hole by reads and by SEEK_DATA, though it
	// occupies a block.
	check(buf[0] == 0 && pre && !page_uptodate(pre), "reads as zeros without becoming uptodate", 1, 0);
	if (pre)
		put_page(pre);
	CHECK_EQ(static_cast<loff_t>(-ENXIO), vfs_llseek(f, 3 * PAGE_SIZE, SEEK_DATA), "a preallocated page is no data");

	// Hole punching removes the page.
	CHECK_EQ(0, static_cast<int>(f->ops->fallocate(f, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 2 * PAGE_SIZE,
						       PAGE_SIZE)),
		 "a punched hole");
	check(!find_get_page(inode->mapping, 2), "takes the page out", 1, 0);

	// The block limit (4 pages): page 0 and the preallocated page 3 are
	// in; two more fit, the third does not.
	pos = PAGE_SIZE;
	CHECK_EQ(static_cast<long>(2 * PAGE_SIZE), static_cast<long>(vfs_write(f, ucbuf(buf), 2 * PAGE_SIZE, &pos)),
		 "writing up to the block limit");
	// Offset 16384 is inside the five-page size and page 4 is absent, so the write needs a fifth
	// block and the limit refuses it.
	pos = 4 * PAGE_SIZE;
	CHECK_EQ(static_cast<long>(-ENOSPC), static_cast<long>(vfs_write(f, ucbuf(buf), 10, &pos)),
		 "past the block limit");

	// Shrinking frees the pages.
	attr.size = 10;
	inode->ops->setattr(d, &attr);
	CHECK_EQ(1ul, inode->mapping->nrpages, "a shrink to 10 bytes keeps one page");
	// Blocks are counted in units of 512 bytes: 4096 / 512 = 8.
	CHECK_EQ(8ul, inode->blocks, "and its 8 blocks");
	// The file goes first, then the entry, then the mount. A reference left over would keep pages
	// alive and upset the counters compared in tmpfs_tests.
	close_file(f);
	dput(d);
	unmount(mnt);
}

// ---- Seals and memory files ----------------------------------------------------------------

filp *memfd(const char *name, unsigned int flags, long *fd_out)
{
	// On success two references exist, the descriptor's and the one fget returns, so the caller
	// has to call both fput and sys_close. On failure the result is null and fd_out carries the
	// negative error.
	long fd = syscall_memfd_create(ucbuf(name), flags);
	*fd_out = fd;
	return fd < 0 ? nullptr : fget(static_cast<unsigned int>(fd));
}

void memfd_tests()
{
	static char name[260];
	memset(name, 'n', sizeof(name));
	long fd;
	// The limit follows from the "memfd:" prefix: 6 + 249 = 255, the longest name.
	name[249] = '\0';
	filp *f = memfd(name, 0, &fd);
	check(f != nullptr, "a 249-character name works", 1, fd);
	if (f) {
		// A plain memfd starts with F_SEAL_SEAL set, and that seal blocks adding others.
		CHECK_EQ(-EPERM, shmem_add_seals(f, F_SEAL_WRITE), "without allow-sealing no seal is taken");
		CHECK_EQ(-EPERM, shmem_add_seals(f, F_SEAL_GROW), "not even grow");
		CHECK_EQ(static_cast<int>(F_SEAL_SEAL), shmem_get_seals(f), "the seals of a plain memfd");
		fput(f);
		sys_close(static_cast<unsigned int>(fd));
	}
	name[249] = 'n';
	name[250] = '\0';
	memfd(name, 0, &fd);
	CHECK_EQ(static_cast<long>(-EINVAL), fd, "a 250-character name");
	memfd("x", 0x4, &fd);
	CHECK_EQ(static_cast<long>(-EINVAL), fd, "flag 0x4");

	f = memfd("sealed", MFD_CLOEXEC | MFD_ALLOW_SEALING, &fd);
	check(f != nullptr, "a memfd with allow-sealing", 1, fd);
	if (!f)
		return;
	check(fd_get_close_on_exec(static_cast<unsigned int>(fd)), "MFD_CLOEXEC sets close-on-exec", 1, 0);
	check(!strcmp(f->path.dentry->name, "memfd:sealed"), "the name carries the prefix", 1, 0);
	loff_t pos = 0;
	CHECK_EQ(8L, static_cast<long>(vfs_write(f, ucbuf("12345678"), 8, &pos)), "memfd write");
	CHECK_EQ(0, shmem_add_seals(f, F_SEAL_GROW), "the grow seal");
	// 6 + 4 = 10 passes the size of 8, so the whole write is refused; 2 + 4 = 6 below stays inside
	// and works.
	pos = 6;
	CHECK_EQ(static_cast<long>(-EPERM), static_cast<long>(vfs_write(f, ucbuf("abcd"), 4, &pos)),
		 "an extending write after F_SEAL_GROW");
	pos = 2;
	CHECK_EQ(4L, static_cast<long>(vfs_write(f, ucbuf("abcd"), 4, &pos)), "a write inside the file");
	attr_change_request attr = {};
	attr.valid = ATTR_SIZE;
	attr.size = PAGE_SIZE;
	CHECK_EQ(-EPERM, f->inode->ops->setattr(f->path.dentry, &attr), "a size increase after F_SEAL_GROW");

	// A shared writable mapping keeps the write seal away.
	address_space *m = f->mapping;
	// Raising the counter imitates a shared writable mapping without building one. It must be
	// lowered again before the next attempt, or F_SEAL_WRITE would still be refused.
	atomic_inc(&m->i_mmap_writable);
	CHECK_EQ(-EBUSY, shmem_add_seals(f, F_SEAL_WRITE), "F_SEAL_WRITE while mapped shared writable");
	atomic_dec(&m->i_mmap_writable);
	CHECK_EQ(0, shmem_add_seals(f, F_SEAL_WRITE), "F_SEAL_WRITE without such a mapping");
	check(atomic_read(&m->i_mmap_writable) < 0, "denies new shared writable mappings", 1, atomic_read(&m->i_mmap_writable));
	pos = 0;
	CHECK_EQ(static_cast<long>(-EPERM), static_cast<long>(vfs_write(f, ucbuf("x"), 1, &pos)), "a write after F_SEAL_WRITE");
	CHECK_EQ(-EPERM, static_cast<int>(f->ops->fallocate(f, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 10)),
		 "a hole punch after F_SEAL_WRITE");
	// Set after the other seals, since nothing can be added once it is in place.
	CHECK_EQ(0, shmem_add_seals(f, F_SEAL_SEAL), "the seal of seals");
	CHECK_EQ(-EPERM, shmem_add_seals(f, F_SEAL_SHRINK), "no seal after it");
	CHECK_EQ(static_cast<long>(F_SEAL_SEAL | F_SEAL_GROW | F_SEAL_WRITE), shmem_seals_fcntl(f, F_GET_SEALS, 0),
		 "F_GET_SEALS");
	CHECK_EQ(-EINVAL, static_cast<int>(shmem_seals_fcntl(f, 1035, 0)), "another fcntl command");
	fput(f);
	sys_close(static_cast<unsigned int>(fd));
	// Finishes queued releases before tmpfs_tests reads the counters.
	file_run_delayed_final_puts();
}

}  // namespace

void tmpfs_tests()
{
	// Needs to come before the mounts, because mount_tests searches the captured text for
	// messages.
	capture_console_register();
	tmpfs_boot_init();
	check(!IS_ERR(shmem_internal_mount) && shmem_internal_mount, "the internal tmpfs mount", 1, 0);
	tmpfs_type = get_fs_type("tmpfs");
	check(tmpfs_type != nullptr, "tmpfs is registered", 1, 0);
	if (!tmpfs_type || IS_ERR(shmem_internal_mount))
		return;
	// Sampled after start-up, so what the internal mount itself uses is not counted as a leak.
	long shmem_pages = global_page_state(NR_SHMEM);
	long file_pages = global_page_state(NR_FILE_PAGES);
	mount_tests();
	data_tests();
	memfd_tests();
	CHECK_EQ(shmem_pages, global_page_state(NR_SHMEM), "every tmpfs page is freed again");
	CHECK_EQ(file_pages, global_page_state(NR_FILE_PAGES), "nr_file_pages is back");
}

}  // namespace quarn::selftest
