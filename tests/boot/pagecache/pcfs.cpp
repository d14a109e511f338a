// pcfs: the page-cache self-tests' stand-in for a disk file system.
#include "pcfs.h"

#include "err.h"
#include "errno.h"
#include "pagemap.h"
#include "pagevec.h"
#include "string.h"
#include "writeback.h"

namespace quarn::selftest {

// Backs the page-cache tests with files whose bytes come from a formula instead of a device.
// pcfs_start registers and mounts the type and must succeed before pcfs_open, which builds a file
// straight on the mounted superblock without a path walk. The generic file code then calls back
// into the mapping operations here, which fill, dirty and write pages while counting in the shared
// pcfs record; its fail_reads and write_error fields steer the outcome.
pcfs_state pcfs;
bdi pcfs_bdi;
vfs_mount *pcfs_mnt;

namespace {

int pcfs_readpage(filp *, page *pg)
{
	pcfs.reads++;
	// An injected failure still returns 0; the caller can tell only from the unlocked page, which
	// is not uptodate.
	if (pcfs.fail_reads) {
		pcfs.fail_reads--;
		unlock_page(pg);
		return 0;
	}
	u8 *data = static_cast<u8 *>(page_address(pg));
	for (unsigned long i = 0; i < PAGE_SIZE; i++)
		data[i] = pattern_byte(pg->index, i);
	page_mark_uptodate(pg);
	unlock_page(pg);
	return 0;
}

int pcfs_writepage(page *pg, writeback_request *)
{
	pcfs.writes++;
	// Marked before the unlock, so whoever takes the page lock next can see the write in progress
	// until page_endio ends it.
	set_page_writeback(pg);
	// Later pages are still counted and completed, but their bytes are not kept, as disk holds 16
	// pages.
	if (pg->index < 16) {
		memcpy(pcfs.disk + pg->index * PAGE_SIZE, page_address(pg), PAGE_SIZE);
	}
	unlock_page(pg);
	// The "device" completes at once.
	page_endio(pg, 1, pcfs.write_error);
	return 0;
}

int pcfs_write_begin(filp *file, address_space *mapping, loff_t pos, unsigned int len, unsigned int flags,
		     page **pagep, void **)
{
	page *pg = grab_cache_page_write_begin(mapping, static_cast<unsigned long>(pos >> PAGE_SHIFT), flags);
	if (!pg)
		return -ENOMEM;
	// A partial write of a page that is not uptodate reads it first.
	if (!page_uptodate(pg) && len != PAGE_SIZE) {
		pcfs_readpage(file, pg);
		// pcfs_readpage released the lock, and pcfs_write_end expects to unlock the page itself.
		lock_page(pg);
	}
	*pagep = pg;
	return 0;
}

int pcfs_write_end(filp *, address_space *mapping, loff_t pos, unsigned int, unsigned int copied, page *pg, void *)
{
	if (!page_uptodate(pg))
		page_mark_uptodate(pg);
	if (pos + copied > mapping->host->size)
		mapping->host->size = pos + copied;
	set_page_dirty(pg);
	unlock_page(pg);
	// Drops the reference that grab_cache_page_write_begin took.
	put_page(pg);
	return static_cast<int>(copied);
}

int pcfs_fsync(filp *file, loff_t start, loff_t end, int) { return filemap_write_and_wait_range(file->mapping, start, end); }

const mapping_operations pcfs_aops = {
	.writepage = pcfs_writepage,
	.readpage = pcfs_readpage,
	.set_page_dirty = __set_page_dirty_nobuffers,
	.write_begin = pcfs_write_begin,
	.write_end = pcfs_write_end,
};

const file_ops pcfs_fops = {
	.llseek = generic_file_llseek,
	.read_iter = generic_file_read_iter,
	.write_iter = generic_file_write_iter,
	.mmap = generic_file_mmap,
	.fsync = pcfs_fsync,
};

int pcfs_fill(super_block *sb, void *, int)
{
	sb->s_bdi = &pcfs_bdi;
	sb->s_maxbytes = 0x7FFFFFFF;
	sb->s_time_gran = 1;
	inode_cache *root = new_inode(sb);
	if (!root)
		return -ENOMEM;
	root->ino = 1;
	inode_init_owner(root, nullptr, S_IFDIR | 0755);
	sb->s_root = d_make_root(root);
	return sb->s_root ? 0 : -ENOMEM;
}

dentry *pcfs_mount(fs_type_entry *type, int flags, const char *, void *data)
{
	return mount_nodev(type, flags, data, pcfs_fill);
}

fs_type_entry pcfs_type = {.name = "pcfs", .fs_flags = 0, .mount = pcfs_mount, .kill_sb = kill_anon_super};

}  // namespace

bool matches_pattern(const u8 *buf, loff_t pos, size_t len)
{
	for (size_t i = 0; i < len; i++) {
		// Position 4097 with 4096-byte pages is index 1, offset 1, so the byte must be 7 + 3 + 1 =
		// 11.
		loff_t p = pos + static_cast<loff_t>(i);
		if (buf[i] != pattern_byte(static_cast<unsigned long>(p >> PAGE_SHIFT),
					   static_cast<unsigned long>(p & (PAGE_SIZE - 1))))
			return false;
	}
	return true;
}

bool pcfs_start(bool booted)
{
	if (!booted)
		bdi_init(&noop_bdi);
	// Set up before the mount, since pcfs_fill hangs it on the superblock.
	bdi_init(&pcfs_bdi);
	pcfs_bdi.name = "pcfs";
	pcfs_bdi.ra_pages = VM_MAX_READAHEAD_PAGES;
	if (register_filesystem(&pcfs_type))
		return false;
	pcfs_mnt = vfs_kern_mount(&pcfs_type, 0, "pcfs", nullptr);
	return !IS_ERR(pcfs_mnt);
}

filp *pcfs_open(loff_t size)
{
	super_block *sb = pcfs_mnt->mnt_sb;
	inode_cache *inode = new_inode(sb);
	inode->ino = get_next_ino();
	inode_init_owner(inode, nullptr, S_IFREG | 0644);
	inode->mapping->a_ops = &pcfs_aops;
	inode->fops = &pcfs_fops;
	inode->size = size;
	name_record name = {0, 4, "file"};
	vfs_path path = {mntget(pcfs_mnt), d_alloc_pseudo(sb, &name)};
	d_instantiate(path.dentry, inode);
	filp *file = alloc_file(&path, FMODE_READ | FMODE_WRITE | FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE, &pcfs_fops);
	file->flags = O_RDWR | O_LARGEFILE;
	file_ra_state_init(&file->ra, inode->mapping);
	return file;
}

void pcfs_close(filp *file)
{
	// fput may only queue the last release, so the queue is run here and the file is gone on
	// return.
	fput(file);
	file_run_delayed_final_puts();
}

}  // namespace quarn::selftest
