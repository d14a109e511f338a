// The VFS figures, in emulated instructions: open + close of /a/b/c, the
// walk of a cached file and stat64 of it, every entry already in the
// dentry cache (a small file system of fixed nodes stands in for the disk
// and memory ones); getdents64 of a 100-entry tmpfs directory.
//
// Runs at the end of the real start routine (linked with --wrap for
// cpu_idle_loop).
#include "cp0.h"
#include "err.h"
#include "errno.h"
#include "internal.h"
#include "exec.h"
#include "printk.h"
#include "shmem_fs.h"
#include "vsprintf.h"
#include "syscalls.h"
#include "task.h"
#include "test_tasks.h"

extern "C" [[noreturn]] void __real__ZN5quarn13cpu_idle_loopEv();
extern "C" [[noreturn]] void __wrap__ZN5quarn13cpu_idle_loopEv();

namespace {

using namespace quarn;
using namespace quarn::selftest;

constexpr int ROUNDS = 200;
// The count register advances once every two instructions.
constexpr unsigned long INSTRUCTIONS_PER_COUNT = 2;

// Node i's child is node i + 1 under names "a", "b", "c"; node 3 is a file.
const char *const child_names[] = {"a", "b", "c"};
inode_cache *nodes[4];
super_block *bench_sb;

dentry *bench_lookup(inode_cache *dir, dentry *d, unsigned int)
{
	unsigned long i = dir->ino - 1;
	inode_cache *child = nullptr;
	if (i < 3 && d->name_len == 1 && d->name[0] == child_names[i][0])
		child = igrab(nodes[i + 1]);
	d_add(d, child);
	return nullptr;
}

int bench_open(inode_cache *, filp *) { return 0; }

const inode_ops bench_dir_iops = {.lookup = bench_lookup};
const file_ops bench_fops = {.llseek = generic_file_llseek, .open = bench_open};

int bench_fill(super_block *sb, void *, int)
{
	bench_sb = sb;
	for (int i = 0; i < 4; i++) {
		inode_cache *inode = new_inode(sb);
		if (!inode)
			return -ENOMEM;
		inode->ino = static_cast<unsigned long>(i + 1);
		inode_init_owner(inode, nullptr, i < 3 ? (S_IFDIR | 0755) : (S_IFREG | 0644));
		if (i < 3)
			inode->ops = &bench_dir_iops;
		inode->fops = &bench_fops;
		nodes[i] = inode;
	}
	for (int i = 1; i < 4; i++)
		ihold(nodes[i]);  // the tree keeps them
	sb->s_root = d_make_root(nodes[0]);
	return sb->s_root ? 0 : -ENOMEM;
}

dentry *bench_mount(fs_type_entry *type, int flags, const char *, void *data)
{
	return mount_nodev(type, flags, data, bench_fill);
}

fs_type_entry bench_type = {.name = "benchfs", .fs_flags = 0, .mount = bench_mount, .kill_sb = kill_anon_super};

// getdents64 of a tmpfs directory of 100 files, each call reading all of
// it (and its "." and "..") from the start.
constexpr int DIR_ENTRIES = 100;
alignas(8) u8 dirents[8192];

void getdents_bench()
{
	tmpfs_boot_init();
	check(!IS_ERR_OR_NULL(shmem_internal_mount), "tmpfs mounted", 0, 0);
	if (IS_ERR_OR_NULL(shmem_internal_mount))
		return;
	dentry *root = shmem_internal_mount->mnt_root;
	inode_cache *rdir = root->inode;
	mutex_lock(&rdir->i_mutex);
	dentry *d = lookup_one_len("dir100", root, 6);
	CHECK_EQ(0, rdir->ops->mkdir(rdir, d, S_IFDIR | 0755), "mkdir on tmpfs");
	mutex_unlock(&rdir->i_mutex);
	for (int i = 0; i < DIR_ENTRIES; i++) {
		char name[16];
		snprintf(name, sizeof(name), "file%03d", i);
		mutex_lock(&d->inode->i_mutex);
		dentry *f = lookup_one_len(name, d, 7);
		int err = d->inode->ops->create(d->inode, f, S_IFREG | 0644, true);
		mutex_unlock(&d->inode->i_mutex);
		if (err)
			CHECK_EQ(0, err, "create on tmpfs");
		dput(f);
	}
	vfs_path dir = {shmem_internal_mount, d};
	filp *file = dentry_open(&dir, O_RDONLY | O_DIRECTORY, get_current()->cred);
	check(!IS_ERR(file), "open of the directory", 0, IS_ERR(file) ? PTR_ERR(file) : 0);
	if (IS_ERR(file))
		return;
	long fd = get_unused_fd_flags(0);
	fd_install(static_cast<unsigned int>(fd), file);
	unsigned int u = static_cast<unsigned int>(fd);
	user_ptr<void> buf(reinterpret_cast<uintptr_t>(dirents));
	long n = syscall_getdents64(u, buf, sizeof(dirents));
	CHECK_EQ(static_cast<long>(2 * 24 + DIR_ENTRIES * 32), n, "one call reads every entry");
	constexpr int CALLS = 20;
	u32 start = cp0_read_count();
	for (int i = 0; i < CALLS; i++) {
		syscall_lseek(u, 0, SEEK_SET);
		syscall_getdents64(u, buf, sizeof(dirents));
	}
	unsigned long per_call = (cp0_read_count() - start) * INSTRUCTIONS_PER_COUNT / CALLS;
	printk("getdents64 of a 100-entry tmpfs directory: %lu instructions per entry\n", per_call / DIR_ENTRIES);
	sys_close(u);
	dput(d);
}

unsigned long per_round(u32 start) { return (cp0_read_count() - start) * INSTRUCTIONS_PER_COUNT / ROUNDS; }

int run(void *)
{
	task_struct *t = get_current();
	if (!t->fs)
		t->fs = &init_fs;
	if (!t->files)
		t->files = &init_files;
	set_addr_limit(KERNEL_ADDR_LIMIT);
	check(register_filesystem(&bench_type) == 0, "benchfs registered", 0, 0);
	vfs_mount *mnt = vfs_kern_mount(&bench_type, 0, "benchfs", nullptr);
	check(!IS_ERR(mnt), "benchfs mounted", 0, IS_ERR(mnt) ? PTR_ERR(mnt) : 0);
	if (IS_ERR(mnt))
		return 0;
	// Attached in the initial namespace, as the mounts that user paths
	// cross are (their mntput is then the plain decrement).
	real_mount(mnt)->mnt_ns = init_mount_ns;
	vfs_path root = {mnt, mnt->mnt_root};
	fs_root_set(t->fs, &root);
	fs_cwd_set(t->fs, &root);
	user_ptr<const char> path(reinterpret_cast<uintptr_t>("/a/b/c"));

	long fd = syscall_open(path, O_RDONLY, 0);  // warm-up: fills the caches
	CHECK_EQ(0L, fd < 0 ? fd : 0L, "open of /a/b/c");
	CHECK_EQ(0L, sys_close(static_cast<unsigned int>(fd)), "close");

	u32 start = cp0_read_count();
	for (int i = 0; i < ROUNDS; i++)
		sys_close(static_cast<unsigned int>(syscall_open(path, O_RDONLY, 0)));
	printk("open + close of a three-component path: %lu instructions\n", per_round(start));

	start = cp0_read_count();
	for (int i = 0; i < ROUNDS; i++) {
		vfs_path p;
		if (user_path_at(AT_FDCWD, path, WALK_FOLLOW, &p) == 0)
			path_put(&p);
	}
	printk("stat walk of a cached file: %lu instructions\n", per_round(start));

	stat64_o32 st;
	user_ptr<stat64_o32> ust(reinterpret_cast<uintptr_t>(&st));
	CHECK_EQ(0L, syscall_stat64(path, ust), "stat64 of /a/b/c");
	start = cp0_read_count();
	for (int i = 0; i < ROUNDS; i++)
		syscall_stat64(path, ust);
	printk("stat64 of a cached file: %lu instructions\n", per_round(start));
	vfs_path p;
	CHECK_EQ(0, user_path_at(AT_FDCWD, path, WALK_FOLLOW, &p), "walk of /a/b/c");
	check(p.dentry->inode == nodes[3], "the walk ends at the file", 0, 0);
	path_put(&p);
	getdents_bench();
	return 0;
}

}  // namespace

void __wrap__ZN5quarn13cpu_idle_loopEv() { run_after_boot(run, __real__ZN5quarn13cpu_idle_loopEv); }
