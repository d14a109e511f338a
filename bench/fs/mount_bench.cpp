// The mount figures, in emulated instructions: reading the mount table of
// a namespace of 50 mounts (per line), and unshare(CLONE_NEWNS) of a tree
// of 20 mounts. Runs as the init thread after the real start-up, where the
// root would be mounted (--wrap of root_prepare_and_mount), over tmpfs.
#include "cp0.h"
#include "err.h"
#include "errno.h"
#include "file.h"
#include "internal.h"
#include "printk.h"
#include "seq_file.h"
#include "slab.h"
#include "string.h"
#include "syscalls.h"
#include "task.h"
#include "vsprintf.h"

extern "C" {
[[noreturn]] void __wrap__ZN5quarn22root_prepare_and_mountEv();
quarn::task_struct *__wrap__ZN5quarn13get_proc_taskEPKNS_11inode_cacheE(const quarn::inode_cache *);
}

namespace {

using namespace quarn;

int passed, failed;

volatile u32 *const uart = reinterpret_cast<volatile u32 *>(0xB8058000);
volatile u32 *const reset_register = reinterpret_cast<volatile u32 *>(0xB8008000);

// The count register advances once every two instructions.
constexpr unsigned long INSTRUCTIONS_PER_COUNT = 2;
constexpr int TABLE_ROUNDS = 20;
constexpr int UNSHARE_ROUNDS = 10;

[[noreturn]] void finish()
{
	printk("%d passed, %d failed\n", passed, failed);
	while (!(uart[5] & 0x40))
		;
	*reset_register = 0x80000001;
	for (;;)
		barrier();
}

void check(bool ok, const char *name, long value)
{
	if (ok) {
		passed++;
		return;
	}
	failed++;
	printk("FAIL %s: %ld\n", name, value);
}

template <typename T>
user_ptr<T> uptr(T *p)
{
	return user_ptr<T>(reinterpret_cast<uintptr_t>(p));
}

long mkdir(const char *name)
{
	vfs_path root;
	fs_get_root(get_current()->fs, &root);
	inode_cache *dir = root.dentry->inode;
	mutex_lock(&dir->i_mutex);
	dentry *d = lookup_one_len(name, root.dentry, static_cast<int>(strlen(name)));
	long ret = IS_ERR(d) ? PTR_ERR(d) : dir->ops->mkdir(dir, d, 0755);
	if (!IS_ERR(d))
		dput(d);
	mutex_unlock(&dir->i_mutex);
	path_put(&root);
	return ret;
}

int mounts_in(mount_namespace *ns)
{
	int n = 0;
	list_link *pos;
	list_for_each(pos, &ns->list)
		n++;
	return n;
}

// Opens, reads to the end in 4096-byte reads and closes the table; the
// lines read when asked to count them (the timed rounds only read, as a
// reader of the table would).
long read_mounts(char *buf, bool count_lines)
{
	filp *f = static_cast<filp *>(kzalloc(sizeof(filp), GFP_KERNEL));
	if (proc_mounts_file_ops.open(nullptr, f)) {
		kfree(f);
		return -1;
	}
	long lines = 0;
	for (;;) {
		long n = proc_mounts_file_ops.read(f, uptr(buf), 4096, &f->pos);
		if (n <= 0)
			break;
		for (long i = 0; count_lines && i < n; i++)
			lines += buf[i] == '\n';
	}
	proc_mounts_file_ops.release(nullptr, f);
	kfree(f);
	return lines;
}

void bench_table()
{
	// 50 mounts: the in-memory root, the tmpfs root and 48 more.
	char name[8];
	for (int i = 0; mounts_in(current_mount_ns()) < 50; i++) {
		snprintf(name, sizeof(name), "/m%02d", i);
		check(mkdir(name + 1) == 0, "mkdir", i);
		check(syscall_mount(uptr("none"), uptr(name), uptr("tmpfs"), 0, user_ptr<const void>()) == 0, "mount",
		      i);
	}
	char *buf = static_cast<char *>(kmalloc(4096, GFP_KERNEL));
	// The root's own line is shown too: the reader's root is the tmpfs.
	long lines = read_mounts(buf, true);
	check(lines == 49, "lines below the reader's root", lines);
	u32 start = cp0_read_count();
	for (int i = 0; i < TABLE_ROUNDS; i++)
		read_mounts(buf, false);
	unsigned long per_line = (cp0_read_count() - start) * INSTRUCTIONS_PER_COUNT / TABLE_ROUNDS /
				 static_cast<unsigned long>(lines);
	printk("reading /proc/self/mounts with 50 mounts: %lu instructions per line\n", per_line);
	kfree(buf);
}

void bench_unshare()
{
	// Down to 20 mounts.
	char name[8];
	for (int i = 47; mounts_in(current_mount_ns()) > 20; i--) {
		snprintf(name, sizeof(name), "/m%02d", i);
		check(syscall_umount(uptr(name), 0) == 0, "umount", i);
	}
	check(mounts_in(current_mount_ns()) == 20, "a 20-mount tree", mounts_in(current_mount_ns()));
	task_work_run_pending();
	mount_run_delayed_puts();
	// Every namespace left behind stays (an extra reference), so that no
	// call pays for tearing the one before down.
	atomic_inc(&current_mount_ns()->count);
	check(syscall_unshare(0x20000) == 0, "warm-up unshare", 0);
	u32 total = 0;
	for (int i = 0; i < UNSHARE_ROUNDS; i++) {
		atomic_inc(&current_mount_ns()->count);
		u32 start = cp0_read_count();
		long err = syscall_unshare(0x20000);
		total += cp0_read_count() - start;
		check(err == 0, "unshare", err);
	}
	check(mounts_in(current_mount_ns()) == 20, "the copy has 20 mounts", mounts_in(current_mount_ns()));
	printk("unshare(0x20000) of a 20-mount tree: %lu instructions\n",
	       static_cast<unsigned long>(total) * INSTRUCTIONS_PER_COUNT / UNSHARE_ROUNDS);
}

}  // namespace

quarn::task_struct *__wrap__ZN5quarn13get_proc_taskEPKNS_11inode_cacheE(const quarn::inode_cache *)
{
	quarn::task_struct *t = quarn::get_current();
	quarn::get_task_struct(t);
	return t;
}

void __wrap__ZN5quarn22root_prepare_and_mountEv()
{
	task_struct *t = get_current();
	vfs_path rootfs;
	fs_get_root(t->fs, &rootfs);
	check(syscall_mount(uptr("tmpfs"), uptr("/"), uptr("tmpfs"), 0, user_ptr<const void>()) == 0, "tmpfs over /",
	      0);
	vfs_path top = {&mount_hash_find(rootfs.mnt, rootfs.dentry)->mnt, nullptr};
	top.dentry = top.mnt->mnt_root;
	fs_root_set(t->fs, &top);
	fs_cwd_set(t->fs, &top);
	path_put(&rootfs);
	bench_table();
	bench_unshare();
	finish();
}
