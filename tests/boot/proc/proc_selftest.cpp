// The proc file system after the real start-up: the init thread has run
// every initcall, and where it would mount the root file system the test
// takes over (--wrap of root_prepare_and_mount), mounts proc as the task's
// root and reads, writes and lists it through the VFS's entry points.
#include "proc_test.h"

#include "../common/capture_console.h"
#include "err.h"
#include "errno.h"
#include "printk.h"
#include "task.h"
#include "vfs.h"
#include "vsprintf.h"

extern "C" [[noreturn]] void __wrap__ZN5quarn22root_prepare_and_mountEv();

namespace proctest {

namespace {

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

int list_emit(dir_walk_context *ctx, const char *name, int len, loff_t, u64, unsigned int)
{
	listing *l = container_of(ctx, &listing::ctx);
	if (l->limit-- <= 0 || l->used + len + 2 > static_cast<int>(sizeof(l->names)))
		return 1;
	memcpy(l->names + l->used, name, static_cast<size_t>(len));
	l->used += len;
	l->names[l->used++] = ' ';
	l->names[l->used] = '\0';
	l->count++;
	return 0;
}

}  // namespace

void check(bool ok, const char *name, long expected, long actual)
{
	if (ok) {
		passed++;
		return;
	}
	failed++;
	printk("FAIL %s: expected %ld got %ld\n", name, expected, actual);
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

void check_prefix(const char *prefix, const char *actual, const char *name)
{
	if (!strncmp(prefix, actual, strlen(prefix))) {
		passed++;
		return;
	}
	failed++;
	printk("FAIL %s: expected a start \"%s\" got \"%.80s\"\n", name, prefix, actual);
}

long open_path(const char *path, int flags) { return syscall_open(uptr(path), flags, 0); }
void close_fd(long fd) { sys_close(static_cast<unsigned int>(fd)); }

long read_fd(long fd, char *buf, size_t len)
{
	return syscall_read(static_cast<unsigned int>(fd), uptr(buf), len);
}

long read_all(const char *path, char *buf, size_t len, size_t chunk)
{
	long fd = open_path(path, O_RDONLY);
	if (fd < 0)
		return fd;
	long total = 0;
	for (;;) {
		size_t room = len - 1 - static_cast<size_t>(total);
		long n = read_fd(fd, buf + total, room < chunk ? room : chunk);
		if (n <= 0) {
			if (n < 0)
				total = n;
			break;
		}
		total += n;
	}
	if (total >= 0)
		buf[total] = '\0';
	close_fd(fd);
	return total;
}

long write_text(const char *path, const char *text)
{
	long fd = open_path(path, O_WRONLY);
	if (fd < 0)
		return fd;
	long n = syscall_write(static_cast<unsigned int>(fd), uptr(text), strlen(text));
	close_fd(fd);
	return n;
}

long read_link(const char *path, char *buf, int len)
{
	vfs_path p;
	int err = kern_path(path, 0, &p);
	if (err)
		return err;
	long n = p.dentry->inode->ops->readlink ? p.dentry->inode->ops->readlink(p.dentry, uptr(buf), len) : -EINVAL;
	path_put(&p);
	if (n >= 0 && n < len)
		buf[n] = '\0';
	return n;
}

namespace {

long inode_field(const char *path, int which)
{
	vfs_path p;
	int err = kern_path(path, 0, &p);
	if (err)
		return err;
	inode_cache *inode = p.dentry->inode;
	long v = which == 0 ? inode->mode : which == 1 ? static_cast<long>(inode->nlink) : static_cast<long>(inode->ino);
	path_put(&p);
	return v;
}

}  // namespace

long mode_of(const char *path) { return inode_field(path, 0); }
long nlink_of(const char *path) { return inode_field(path, 1); }
long ino_of(const char *path) { return inode_field(path, 2); }

int list_dir(const char *path, listing *l, int per_call)
{
	l->used = 0;
	l->count = 0;
	l->names[0] = '\0';
	l->ctx.emit = list_emit;
	long fd = open_path(path, O_RDONLY | O_DIRECTORY);
	if (fd < 0)
		return static_cast<int>(fd);
	filp *file = fget(static_cast<unsigned int>(fd));
	int ret = 0;
	for (int round = 0; round < 100; round++) {
		l->limit = per_call;
		int before = l->count;
		l->ctx.pos = file->pos;
		ret = file->ops->iterate(file, &l->ctx);
		file->pos = l->ctx.pos;
		if (l->count == before || ret < 0)
			break;
	}
	fput(file);
	close_fd(fd);
	return ret;
}

bool listed(const listing *l, const char *name)
{
	size_t n = strlen(name);
	for (const char *p = l->names; (p = strstr(p, name)); p++)
		if ((p == l->names || p[-1] == ' ') && p[n] == ' ')
			return true;
	return false;
}

int count_lines(const char *text) { return count_char(text, '\n'); }

int count_char(const char *text, char c)
{
	int n = 0;
	for (; *text; text++)
		n += *text == c;
	return n;
}

}  // namespace proctest

void __wrap__ZN5quarn22root_prepare_and_mountEv()
{
	using namespace quarn;
	using namespace proctest;
	capture_console_register();
	task_struct *t = get_current();
	check_eq(1, t->pid, "the test runs as pid 1");
	pid_namespace *ns = task_active_pid_ns(t);
	check(ns->proc_mnt != nullptr, "pid 1 mounted the namespace's proc instance", 1, 0);

	fs_type_entry *type = get_fs_type("proc");
	check(type != nullptr, "proc is registered", 1, 0);
	if (!type)
		proctest::finish();
	vfs_mount *mnt = vfs_kern_mount(type, 0, "proc", nullptr);
	check(!IS_ERR(mnt), "proc mounts", 0, IS_ERR(mnt) ? PTR_ERR(mnt) : 0);
	if (IS_ERR(mnt))
		proctest::finish();
	check(mnt->mnt_sb == ns->proc_mnt->mnt_sb, "a user mount shares the namespace's superblock", 1, 0);
	vfs_path root = {mnt, mnt->mnt_root};
	fs_root_set(t->fs, &root);
	fs_cwd_set(t->fs, &root);

	proctest::test_registry();
	proctest::test_mount();
	proctest::test_system_files();
	proctest::test_sysctl();
	proctest::test_processes();
	proctest::test_devpts_and_single_instance();
	proctest::finish();
}

