// Mounting after the real start-up: the init thread has run every
// initcall, and where it would mount the root file system the test takes
// over (--wrap of root_prepare_and_mount). It puts a tmpfs over the
// in-memory root, makes it its root, and drives mount, umount2,
// pivot_root, unshare and setns through their system-call bodies with
// kernel buffers (the init thread's address limit lets them through).
//
// Directories and files are made through tmpfs's own operations: the
// directory calls are not in this kernel yet.
#include "capability.h"
#include "cred.h"
#include "err.h"
#include "errno.h"
#include "file.h"
#include "fs.h"
#include "../../../fs/internal.h"
#include "poll.h"
#include "printk.h"
#include "sched.h"
#include "slab.h"
#include "string.h"
#include "syscalls.h"
#include "task.h"
#include "task_work.h"
#include "vfs.h"
#include "vsprintf.h"

extern "C" {
[[noreturn]] void __wrap__ZN5quarn22root_prepare_and_mountEv();
// Until the per-process proc directories exist, the mount tables are
// opened directly and read as the test task's.
quarn::task_struct *__wrap__ZN5quarn13get_proc_taskEPKNS_11inode_cacheE(const quarn::inode_cache *);
bool __real__ZN5quarn22proc_ptrace_may_accessEPNS_11task_structEj(quarn::task_struct *, unsigned int);
bool __wrap__ZN5quarn22proc_ptrace_may_accessEPNS_11task_structEj(quarn::task_struct *, unsigned int);
}

namespace {

using namespace quarn;

int passed, failed;

volatile u32 *const uart = reinterpret_cast<volatile u32 *>(0xB8058000);
volatile u32 *const reset_register = reinterpret_cast<volatile u32 *>(0xB8008000);

[[noreturn]] void finish()
{
	printk("%d passed, %d failed\n", passed, failed);
	while (!(uart[5] & 0x40))
		;
	*reset_register = 0x80000001;
	for (;;)
		barrier();
}

void check(bool ok, const char *name, long expected, long actual)
{
	if (ok) {
		passed++;
		return;
	}
	failed++;
	printk("FAIL %s: expected %ld got %ld\n", name, expected, actual);
}

template <typename E, typename A>
void check_eq(E expected, A actual, const char *name)
{
	check(static_cast<long>(expected) == static_cast<long>(actual), name, static_cast<long>(expected),
	      static_cast<long>(actual));
}

void check_text(const char *expected, const char *actual, const char *name)
{
	if (!strcmp(expected, actual)) {
		passed++;
		return;
	}
	failed++;
	printk("FAIL %s: expected \"%s\" got \"%s\"\n", name, expected, actual);
}

template <typename T>
user_ptr<T> uptr(T *p)
{
	return user_ptr<T>(reinterpret_cast<uintptr_t>(p));
}

long mount(const char *dev, const char *dir, const char *type, unsigned long flags, const void *data = nullptr)
{
	return syscall_mount(dev ? uptr(dev) : user_ptr<const char>(), uptr(dir),
			     type ? uptr(type) : user_ptr<const char>(), flags, uptr(data));
}
long umount(const char *dir, int flags = 0) { return syscall_umount(uptr(dir), flags); }

// A node made by the file system's own create or mkdir operation.
long make_node(const char *path, bool dir)
{
	const char *slash = strrchr(path, '/');
	char parent[128];
	size_t n = slash == path ? 1 : static_cast<size_t>(slash - path);
	memcpy(parent, path, n);
	parent[n] = '\0';
	vfs_path pp;
	int err = kern_path(parent, WALK_FOLLOW, &pp);
	if (err)
		return err;
	inode_cache *dir_inode = pp.dentry->inode;
	mutex_lock(&dir_inode->i_mutex);
	dentry *d = lookup_one_len(slash + 1, pp.dentry, static_cast<int>(strlen(slash + 1)));
	long ret = PTR_ERR(d);
	if (!IS_ERR(d)) {
		if (d->inode)
			ret = -EEXIST;
		else if (dir)
			ret = dir_inode->ops->mkdir ? dir_inode->ops->mkdir(dir_inode, d, 0755) : -EPERM;
		else
			ret = dir_inode->ops->create ? dir_inode->ops->create(dir_inode, d, S_IFREG | 0644, false) : -EPERM;
		dput(d);
	}
	mutex_unlock(&dir_inode->i_mutex);
	path_put(&pp);
	return ret;
}
long mkdir(const char *path) { return make_node(path, true); }
long mkfile(const char *path) { return make_node(path, false); }

// The topmost mount at path (no reference kept), or null.
mnt_cache *mount_at(const char *path)
{
	vfs_path p;
	if (kern_path(path, WALK_FOLLOW, &p))
		return nullptr;
	mnt_cache *m = real_mount(p.mnt);
	path_put(&p);
	return m;
}

super_block *sb_at(const char *path)
{
	mnt_cache *m = mount_at(path);
	return m ? m->mnt.mnt_sb : nullptr;
}

bool exists(const char *path)
{
	vfs_path p;
	if (kern_path(path, 0, &p))
		return false;
	path_put(&p);
	return true;
}

// Runs what the test's own puts deferred.
void settle()
{
	task_work_run_pending();
	mount_run_delayed_puts();
}

// --- Mounting the boot scripts' file systems ---------------------------------

void test_boot_mounts()
{
	static const char *const dirs[] = {"/proc", "/sys", "/tmp", "/mnt", "/a", "/b", "/c"};
	for (const char *d : dirs)
		check_eq(0, mkdir(d), d);
	check_eq(0, mount("proc", "/proc", "proc", 0), "mount proc");
	check_eq(0, mount("sysfs", "/sys", "sysfs", 0), "mount sysfs");
	check_eq(0, mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777"), "mount tmpfs");
	check(exists("/proc/version"), "proc is reachable through the mount", 1, 0);
	check(exists("/sys/kernel"), "sysfs is reachable through the mount", 1, 0);
	check(sb_at("/tmp") != sb_at("/"), "a second tmpfs instance", 1, 0);
}

// --- Flags ---------------------------------------------------------------------

void test_flags()
{
	check_eq(0, mount("none", "/mnt", "tmpfs", 0xc0ed0001), "magic with MS_RDONLY");
	mnt_cache *m = mount_at("/mnt");
	check_eq(mntf_readonly | mntf_relatime, m->mnt.mnt_flags & mntf_user_settable, "read-only, relatime");
	check(m->mnt.mnt_sb->s_flags & MS_RDONLY, "the superblock is read-only too", 1, 0);
	check_eq(0, umount("/mnt"), "umount it");

	check_eq(0, mount("none", "/mnt", "tmpfs", MS_NOATIME), "noatime mount");
	m = mount_at("/mnt");
	check_eq(mntf_noatime, m->mnt.mnt_flags & mntf_atime_mask, "noatime, no relatime");
	check_eq(0, mount("none", "/mnt", nullptr, MS_REMOUNT), "remount without atime flags");
	check_eq(mntf_noatime, m->mnt.mnt_flags & mntf_atime_mask, "the atime behaviour is kept");
	check_eq(0, mount("none", "/mnt", nullptr, MS_REMOUNT | MS_STRICTATIME), "remount strictatime");
	check_eq(0, m->mnt.mnt_flags & mntf_atime_mask, "strictatime clears noatime and relatime");

	struct {
		unsigned long flags;
		long expected;
		const char *protects;
	} types[] = {
		{MS_SHARED | MS_PRIVATE, -EINVAL, "MS_SHARED|MS_PRIVATE"},
		{MS_SHARED | MS_REC | MS_SILENT, 0, "MS_SHARED|MS_REC|MS_SILENT"},
		{MS_PRIVATE | MS_REC, 0, "back to private"},
	};
	for (const auto &t : types)
		check_eq(t.expected, mount("none", "/mnt", nullptr, t.flags), t.protects);
	check_eq(-ENODEV, mount("none", "/a", "nosuchfs", 0), "nosuchfs");
	check_eq(-EINVAL, mount("none", "/a", nullptr, 0), "no type");

	// A bind remount read-only while a file is open for writing.
	check_eq(0, mkfile("/mnt/f"), "a file");
	long fd = syscall_open(uptr("/mnt/f"), O_RDWR, 0);
	check(fd >= 0, "open for writing", 0, fd);
	check_eq(-EBUSY, mount("none", "/mnt", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY), "busy bind remount");
	check_eq(0, m->mnt.mnt_flags & mntf_readonly, "still writable");
	sys_close(static_cast<unsigned int>(fd));
	file_run_delayed_final_puts();
	check_eq(0, mount("none", "/mnt", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY), "bind remount once closed");
	check_eq(mntf_readonly, m->mnt.mnt_flags & mntf_readonly, "the mount is read-only");
	check_eq(0, m->mnt.mnt_sb->s_flags & MS_RDONLY, "its superblock is not");
	check_eq(-EROFS, syscall_open(uptr("/mnt/f"), O_RDWR, 0), "no writer through it");
	check_eq(0, umount("/mnt"), "umount");
	settle();

	// Options are cut at 4095 bytes: the last byte of the page is zero.
	char *opts = static_cast<char *>(kmalloc(4200, GFP_KERNEL));
	memset(opts, ',', 4084);
	strcpy(opts + 4084, "nr_inodes=50");
	check_eq(0, mount("none", "/mnt", "tmpfs", 0, opts), "long options");
	fs_statistics st = {};
	super_block *sb = sb_at("/mnt");
	sb->s_op->statfs(sb->s_root, &st);
	check_eq(5, st.f_files, "nr_inodes=5 (the 0 at byte 4095 is cut)");
	kfree(opts);
	check_eq(0, umount("/mnt"), "umount");

	// Without CAP_SYS_ADMIN.
	cred_jar *user = prepare_creds();
	user->uid = user->euid = user->fsuid = 1000;
	user->cap_effective = {};
	const cred_jar *old = override_creds(user);
	check_eq(-EPERM, mount("none", "/mnt", "tmpfs", 0), "unprivileged mount");
	check_eq(-EPERM, umount("/tmp"), "unprivileged umount");
	check_eq(-EPERM, syscall_pivot_root(uptr("/a"), uptr("/a")), "unprivileged pivot_root");
	revert_creds(old);
	put_cred(user);
	settle();
}

// --- Unmounting ---------------------------------------------------------------

void test_umount()
{
	check_eq(0, mount("none", "/mnt", "tmpfs", 0), "mount");
	check_eq(0, mkfile("/mnt/f"), "a file");
	long fd = syscall_open(uptr("/mnt/f"), O_RDONLY, 0);
	check(fd >= 0, "open", 0, fd);
	check_eq(-EBUSY, umount("/mnt"), "busy");
	check_eq(0, umount("/mnt", 2), "MNT_DETACH");
	check(!exists("/mnt/f"), "the tree is gone at once", 1, 0);
	sys_close(static_cast<unsigned int>(fd));
	file_run_delayed_final_puts();
	settle();

	check_eq(0, mount("none", "/mnt", "tmpfs", 0), "mount for expiry");
	check_eq(-EAGAIN, umount("/mnt", 4), "MNT_EXPIRE marks");
	check_eq(0, umount("/mnt", 4), "the second call unmounts");
	check(!mount_at("/mnt") || mount_at("/mnt")->mnt.mnt_sb == sb_at("/"), "gone", 1, 0);
	check_eq(-EINVAL, umount("/mnt", 0x10), "flags outside 0xf");
	check_eq(-EINVAL, umount("/mnt"), "not a mount root");

	// Stacked twice: one umount shows the first again.
	check_eq(0, mount("first", "/mnt", "tmpfs", 0), "first");
	super_block *first = sb_at("/mnt");
	check_eq(0, mount("second", "/mnt", "tmpfs", 0), "second");
	check(sb_at("/mnt") != first, "the second is on top", 1, 0);
	check_eq(0, umount("/mnt"), "umount the top");
	check(sb_at("/mnt") == first, "the first shows again", 1, 0);
	check_eq(0, umount("/mnt"), "umount the first");
	settle();
}

// --- Moves and roots ------------------------------------------------------------

void test_move_and_pivot(const vfs_path *rootfs)
{
	check_eq(0, mount("none", "/a", "tmpfs", 0), "mount a");
	check_eq(0, mkdir("/a/in"), "a/in");
	check_eq(-ELOOP, mount("/a", "/a/in", nullptr, MS_MOVE), "move below itself");
	mnt_cache *a = mount_at("/a");
	check_eq(0, mount("/a", "/b", nullptr, MS_MOVE), "move a to b");
	check(mount_at("/b") == a, "a is at b now", 1, 0);
	check(mount_at("/a") != a, "and not at a", 1, 0);

	// The same directory twice, not a mount root (it lies in b's mount).
	check_eq(-EINVAL, syscall_pivot_root(uptr("/b/in"), uptr("/b/in")), "same directory, not a root");

	// From the initial root (no parent): relative names from the working
	// directory reach the mounts below.
	fs_cache *fs = get_current()->fs;
	vfs_path saved_root;
	fs_get_root(fs, &saved_root);
	fs_root_set(fs, rootfs);
	check_eq(-EINVAL, syscall_pivot_root(uptr("b"), uptr("b/in")), "from the initial rootfs");
	fs_root_set(fs, &saved_root);

	// From the tmpfs root (which hangs on rootfs) to b: they swap.
	mnt_cache *old_root = real_mount(saved_root.mnt);
	check_eq(0, syscall_pivot_root(uptr("/b"), uptr("/b/in")), "pivot_root to b");
	check(real_mount(fs->root.mnt) == a, "the root is b's mount", 1, 0);
	check(mount_at("/in") == old_root, "the old root is at put_old", 1, 0);
	check(a->mnt_parent == real_mount(rootfs->mnt), "b hangs where the old root did", 1, 0);
	check(exists("/in/proc/version"), "the old tree below put_old", 1, 0);
	// And back.
	check_eq(-ENOENT, syscall_pivot_root(uptr("/in"), uptr("/in/b/in")), "b is no longer at the old /b");
	check_eq(0, syscall_pivot_root(uptr("/in"), uptr("/in/b")), "pivot back");
	check(real_mount(fs->root.mnt) == old_root, "the old root again", 1, 0);
	check(mount_at("/b") == a, "b's mount at /b", 1, 0);
	check_eq(0, umount("/b", 2), "detach it");
	path_put(&saved_root);
	settle();
}

// --- Namespace files ---------------------------------------------------------------

// Set while the tracing rule refuses (as it would for another user's
// process).
bool refuse_tracing;

// Before the namespace test: its copy must leave out the bind made here.
void test_ns_files()
{
	// setns needs a working-directory record of the task's own.
	check_eq(0, syscall_unshare(0x200), "unshare(CLONE_FS)");
	mount_namespace *first = current_mount_ns();
	char link[32] = {};
	long n = syscall_readlink(uptr("/proc/self/ns/mnt"), uptr(link), sizeof(link) - 1);
	check(n > 0, "readlink /proc/self/ns/mnt", 1, n);
	char expected[32];
	snprintf(expected, sizeof(expected), "mnt:[%u]", first->ns.inum);
	check_text(expected, link, "the link names the namespace");

	long fd1 = syscall_open(uptr("/proc/self/ns/mnt"), O_RDONLY, 0);
	long fd2 = syscall_open(uptr("/proc/self/ns/mnt"), O_RDONLY, 0);
	check(fd1 >= 0 && fd2 >= 0, "two opens", 0, fd1 < 0 ? fd1 : fd2);
	stat64_o32 st1 = {}, st2 = {};
	check_eq(0, syscall_fstat64(static_cast<unsigned int>(fd1), uptr(&st1)), "fstat one");
	check_eq(0, syscall_fstat64(static_cast<unsigned int>(fd2), uptr(&st2)), "fstat two");
	check_eq(st1.st_ino, st2.st_ino, "one inode for both opens");
	check_eq(first->ns.inum, st1.st_ino, "numbered as the namespace");
	sys_close(static_cast<unsigned int>(fd2));

	// Without ptrace read access to the process.
	refuse_tracing = true;
	check_eq(-EACCES, syscall_open(uptr("/proc/self/ns/mnt"), O_RDONLY, 0), "open without access");
	check_eq(-EACCES, syscall_readlink(uptr("/proc/self/ns/mnt"), uptr(link), sizeof(link)),
		 "readlink without access");
	refuse_tracing = false;

	// A newer namespace's file bound into the first one; the own one
	// would pin itself and is refused.
	check_eq(0, syscall_unshare(0x20000), "a second namespace");
	long fd_second = syscall_open(uptr("/proc/self/ns/mnt"), O_RDONLY, 0);
	check(fd_second >= 0, "open its file", 0, fd_second);
	check_eq(0, syscall_setns(static_cast<int>(fd1), 0x20000), "setns back to the first");
	check(current_mount_ns() == first, "in the first namespace again", 1, 0);
	check_eq(0, mkfile("/nsfile"), "a file to bind on");
	char fd_link[32];
	snprintf(fd_link, sizeof(fd_link), "/proc/self/fd/%ld", fd_second);
	check_eq(0, mount(fd_link, "/nsfile", nullptr, MS_BIND), "bind the newer namespace's file");
	check(mount_at("/nsfile") && mount_at("/nsfile")->mnt.mnt_sb != sb_at("/"), "the bind is there", 1, 0);
	check_eq(-EINVAL, mount("/proc/self/ns/mnt", "/nsfile", nullptr, MS_BIND), "the own file loops");
	sys_close(static_cast<unsigned int>(fd1));
	sys_close(static_cast<unsigned int>(fd_second));
	file_run_delayed_final_puts();
	settle();
}

// --- Namespaces -----------------------------------------------------------------

void test_namespaces()
{
	task_struct *t = get_current();
	mount_namespace *old_ns = t->nsproxy->mnt_ns;
	vfs_path old_root;
	fs_get_root(t->fs, &old_root);
	check_eq(0, syscall_unshare(0x20000), "unshare(CLONE_NEWNS)");
	mount_namespace *ns = t->nsproxy->mnt_ns;
	check(ns != old_ns, "a new namespace", 1, 0);
	check(real_mount(t->fs->root.mnt)->mnt_ns == ns, "the root points into the copy", 1, 0);
	check(real_mount(t->fs->pwd.mnt)->mnt_ns == ns, "so does the working directory", 1, 0);
	check(real_mount(t->fs->root.mnt) != real_mount(old_root.mnt), "a copy of the root mount", 1, 0);
	check(exists("/proc/version"), "the copy has the proc mount", 1, 0);
	check(mount_at("/nsfile") && mount_at("/nsfile")->mnt.mnt_sb == sb_at("/"),
	      "the copy leaves out the bound namespace file", 1, 0);
	check_eq(0, mount("none", "/c", "tmpfs", 0), "mount in the copy");
	check_eq(0, mkdir("/c/only-here"), "a mark in it");
	vfs_path seen;
	check_eq(-ENOENT, vfs_path_lookup(old_root.dentry, old_root.mnt, "c/only-here", WALK_FOLLOW, &seen),
		 "the old namespace does not see it");

	// setns with what is no namespace file.
	long fd = syscall_open(uptr("/"), O_RDONLY, 0);
	check_eq(-EINVAL, syscall_setns(static_cast<int>(fd), 0), "setns with a directory");
	sys_close(static_cast<unsigned int>(fd));
	check_eq(-EBADF, syscall_setns(static_cast<int>(fd), 0), "setns with a closed descriptor");
	path_put(&old_root);
	settle();
}

// --- The mount tables -------------------------------------------------------------

long read_table(const file_ops *ops, char *buf, size_t len)
{
	filp *f = static_cast<filp *>(kzalloc(sizeof(filp), GFP_KERNEL));
	long err = ops->open(nullptr, f);
	if (err) {
		kfree(f);
		return err;
	}
	long total = 0;
	for (;;) {
		long n = ops->read(f, uptr(buf + total), len - 1 - static_cast<size_t>(total), &f->pos);
		if (n <= 0)
			break;
		total += n;
	}
	buf[total] = '\0';
	ops->release(nullptr, f);
	kfree(f);
	return total;
}

const char *line_with(const char *text, const char *needle, char *out, size_t len)
{
	const char *p = strstr(text, needle);
	if (!p)
		return "";
	while (p > text && p[-1] != '\n')
		p--;
	size_t n = 0;
	while (p[n] && p[n] != '\n' && n + 1 < len)
		n++;
	memcpy(out, p, n);
	out[n] = '\0';
	return out;
}

void test_tables()
{
	char *buf = static_cast<char *>(kmalloc(8192, GFP_KERNEL));
	char line[160];
	check(read_table(&proc_mounts_file_ops, buf, 8192) > 0, "read mounts", 1, 0);
	check_text("proc /proc proc rw,relatime 0 0", line_with(buf, " /proc ", line, sizeof(line)), "proc line");
	check_text("sysfs /sys sysfs rw,relatime 0 0", line_with(buf, " /sys ", line, sizeof(line)), "sysfs line");
	check_text("tmpfs /tmp tmpfs rw,relatime 0 0", line_with(buf, " /tmp ", line, sizeof(line)), "tmpfs line");
	check(read_table(&proc_mountstats_file_ops, buf, 8192) > 0, "read mountstats", 1, 0);
	check_text("device proc mounted on /proc with fstype proc", line_with(buf, " /proc ", line, sizeof(line)),
		   "mountstats line");

	// ramfs with a mode, in mounts and mountinfo.
	check_eq(0, mount("none", "/mnt", "ramfs", 0, "mode=755"), "mount ramfs");
	read_table(&proc_mounts_file_ops, buf, 8192);
	check_text("none /mnt ramfs rw,relatime,mode=755 0 0", line_with(buf, " /mnt ", line, sizeof(line)),
		   "ramfs line");
	mnt_cache *rm = mount_at("/mnt");
	char expected[160];
	snprintf(expected, sizeof(expected), "%d %d 0:%u / /mnt rw,relatime - ramfs none rw,mode=755", rm->mnt_id,
		 rm->mnt_parent->mnt_id, rm->mnt.mnt_sb->s_dev & 0xfffff);
	read_table(&proc_mountinfo_file_ops, buf, 8192);
	check_text(expected, line_with(buf, " /mnt ", line, sizeof(line)), "ramfs mountinfo line");
	check_eq(0, umount("/mnt"), "umount ramfs");

	// A chrooted reader sees the mounts inside its root only, named from it.
	check_eq(0, mkdir("/r"), "r");
	check_eq(0, mkdir("/r/x"), "r/x");
	check_eq(0, mount("inner", "/r/x", "tmpfs", 0), "a mount inside");
	vfs_path saved_root;
	fs_get_root(get_current()->fs, &saved_root);
	check_eq(0, syscall_chroot(uptr("/r")), "chroot");
	read_table(&proc_mounts_file_ops, buf, 8192);
	check_text("inner /x tmpfs rw,relatime 0 0\n", buf, "only the inner mount");
	fs_root_set(get_current()->fs, &saved_root);
	path_put(&saved_root);
	check_eq(0, umount("/r/x"), "umount inner");

	// poll: readable, then error and priority once after a change.
	filp *f = static_cast<filp *>(kzalloc(sizeof(filp), GFP_KERNEL));
	check_eq(0, proc_mounts_file_ops.open(nullptr, f), "open mounts");
	check_eq(0x41, proc_mounts_file_ops.poll(f, nullptr), "poll before a change");
	check_eq(0, mount("none", "/mnt", "tmpfs", 0), "a change");
	check_eq(0x4b, proc_mounts_file_ops.poll(f, nullptr), "poll after it");
	check_eq(0x41, proc_mounts_file_ops.poll(f, nullptr), "once");
	check_eq(0, umount("/mnt"), "another change");
	check_eq(0x4b, proc_mounts_file_ops.poll(f, nullptr), "an unmount is a change too");
	proc_mounts_file_ops.release(nullptr, f);
	kfree(f);
	kfree(buf);
	settle();
}

// Last: it leaves the root read-only.
void test_root_umount()
{
	super_block *sb = sb_at("/");
	check_eq(0, umount("/"), "umount of the root");
	check(sb->s_flags & MS_RDONLY, "remounts it read-only instead", 1, 0);
	check(sb_at("/") == sb, "it stays the root", 1, 0);
	check_eq(0, mount("none", "/", nullptr, MS_REMOUNT), "and writable again");
	check_eq(0, sb->s_flags & MS_RDONLY, "writable");
}

}  // namespace

quarn::task_struct *__wrap__ZN5quarn13get_proc_taskEPKNS_11inode_cacheE(const quarn::inode_cache *)
{
	quarn::task_struct *t = quarn::get_current();
	quarn::get_task_struct(t);
	return t;
}

bool __wrap__ZN5quarn22proc_ptrace_may_accessEPNS_11task_structEj(quarn::task_struct *task, unsigned int mode)
{
	return !refuse_tracing && __real__ZN5quarn22proc_ptrace_may_accessEPNS_11task_structEj(task, mode);
}

void __wrap__ZN5quarn22root_prepare_and_mountEv()
{
	task_struct *t = get_current();
	// A tmpfs over the in-memory root becomes the root.
	vfs_path rootfs;
	fs_get_root(t->fs, &rootfs);
	check_eq(0, mount("tmpfs", "/", "tmpfs", 0), "tmpfs over /");
	vfs_path top = {&mount_hash_find(rootfs.mnt, rootfs.dentry)->mnt, nullptr};
	top.dentry = top.mnt->mnt_root;
	fs_root_set(t->fs, &top);
	fs_cwd_set(t->fs, &top);

	test_boot_mounts();
	test_flags();
	test_umount();
	test_move_and_pivot(&rootfs);
	test_tables();
	test_ns_files();
	test_namespaces();
	test_root_umount();
	path_put(&rootfs);
	finish();
}
