// Reclaim's figure, from a benchmark module in the shipped kernel: direct
// reclaim from a page cache full of clean, unmapped pages, in
// instructions per page freed. The pages belong to a 16 MiB file of a
// small file system of the module's own, whose pages read as a pattern
// and are never written, as a disk's clean cache would be.
#include "../common/bench_module.h"

#include "backing_dev.h"
#include "dcache.h"
#include "err.h"
#include "errno.h"
#include "fs.h"
#include "mmzone.h"
#include "pagemap.h"
#include "uaccess.h"
#include "vfs.h"
#include "vmscan.h"

using namespace quarn;

namespace {

constexpr unsigned long CHUNK = 64ul << 10;
constexpr unsigned long FILE_BYTES = 16ul << 20;
constexpr unsigned long PAGES_TO_FREE = 1024;

bdi bench_bdi;
char buffer[CHUNK];

int bench_readpage(filp *, page *pg)
{
	u8 *data = static_cast<u8 *>(page_address(pg));
	for (unsigned long i = 0; i < PAGE_SIZE; i++)
		data[i] = static_cast<u8>(pg->index * 7 + i * 3 + 1);
	page_mark_uptodate(pg);
	unlock_page(pg);
	return 0;
}

const mapping_operations bench_aops = {.readpage = bench_readpage};
const file_ops bench_fops = {.llseek = generic_file_llseek, .read_iter = generic_file_read_iter};

int bench_fill(super_block *sb, void *, int)
{
	sb->s_bdi = &bench_bdi;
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

dentry *bench_mount(fs_type_entry *type, int flags, const char *, void *data)
{
	return mount_nodev(type, flags, data, bench_fill);
}

fs_type_entry bench_type = {.name = "reclaimbench", .fs_flags = 0, .mount = bench_mount, .kill_sb = kill_anon_super};

filp *open_file(vfs_mount *mnt)
{
	super_block *sb = mnt->mnt_sb;
	inode_cache *inode = new_inode(sb);
	if (!inode)
		return nullptr;
	inode->ino = get_next_ino();
	inode_init_owner(inode, nullptr, S_IFREG | 0644);
	inode->mapping->a_ops = &bench_aops;
	inode->fops = &bench_fops;
	inode->size = FILE_BYTES;
	name_record name = {0, 4, "file"};
	vfs_path path = {mntget(mnt), d_alloc_pseudo(sb, &name)};
	d_instantiate(path.dentry, inode);
	filp *file = alloc_file(&path, FMODE_READ | FMODE_LSEEK | FMODE_PREAD, &bench_fops);
	file->flags = O_RDONLY | O_LARGEFILE;
	file_ra_state_init(&file->ra, inode->mapping);
	return file;
}

void run()
{
	bench_check(bdi_init(&bench_bdi) == 0, "the file system's device", 0, 1);
	bench_bdi.name = "reclaimbench";
	bench_check(register_filesystem(&bench_type) == 0, "the file system registered", 0, 1);
	vfs_mount *mnt = vfs_kern_mount(&bench_type, 0, "reclaimbench", nullptr);
	bench_check(!IS_ERR(mnt), "the file system mounted", 0, IS_ERR(mnt) ? PTR_ERR(mnt) : 0);
	filp *f = IS_ERR(mnt) ? nullptr : open_file(mnt);
	if (f) {
		u32 limit = set_addr_limit(KERNEL_ADDR_LIMIT);
		for (loff_t at = 0; at < static_cast<loff_t>(FILE_BYTES); at += CHUNK) {
			loff_t pos = at;
			vfs_read(f, user_ptr<char>(reinterpret_cast<uintptr_t>(buffer)), CHUNK, &pos);
		}
		set_addr_limit(limit);
		zonelist *list = node_zonelist(0, GFP_KERNEL);
		unsigned long freed = 0;
		int calls = 0;
		unsigned long start = quarn_icount();
		while (freed < PAGES_TO_FREE && calls < 1000) {
			freed += reclaim_direct_for_allocation(list, 0, GFP_KERNEL, nullptr);
			calls++;
		}
		unsigned long spent = quarn_icount() - start;
		bench_check(freed >= PAGES_TO_FREE, "direct reclaim frees the cache's pages", PAGES_TO_FREE,
			    static_cast<long>(freed));
		if (freed)
			printk("reclaiming clean unmapped page-cache pages: %lu instructions per page freed\n",
			       spent / freed);
		fput(f);
		file_run_delayed_final_puts();
	}
	if (!IS_ERR(mnt))
		kern_unmount(mnt);
	unregister_filesystem(&bench_type);
	bdi_destroy(&bench_bdi);
}

}  // namespace

BENCH_MODULE("reclaim_bench", run);
