// Character devices after the real start-up: the init thread has run
// every boot routine, and where it would mount the root file system the
// test takes over (--wrap of root_prepare_and_mount). It makes device
// nodes in the in-memory root, mounts proc and devpts, and works the
// random devices, getrandom, pseudo-terminals, misc devices and the
// hardware RNG core through the VFS's entry points.
#include "chardev_test.h"

#include "err.h"
#include "errno.h"
#include "fs.h"
#include "kdev.h"
#include "printk.h"
#include "syscalls.h"
#include "syslog.h"
#include "task.h"
#include "vsprintf.h"

extern "C" [[noreturn]] void __wrap__ZN5quarn22root_prepare_and_mountEv();

namespace chartest {

namespace {

volatile u32 *const uart = reinterpret_cast<volatile u32 *>(0xB8058000);
volatile u32 *const reset_register = reinterpret_cast<volatile u32 *>(0xB8008000);

vfs_mount *proc_mnt, *devpts_mnt;

[[noreturn]] void finish()
{
	selftest::print_summary();
	while (!(uart[5] & 0x40))
		;
	*reset_register = 0x80000001;
	for (;;)
		barrier();
}

vfs_mount *mount_kind(const char *kind)
{
	fs_type_entry *type = get_fs_type(kind);
	check(type != nullptr, kind, 1, 0);
	if (!type)
		finish();
	vfs_mount *mnt = vfs_kern_mount(type, 0, kind, nullptr);
	check(!IS_ERR(mnt), kind, 0, IS_ERR(mnt) ? PTR_ERR(mnt) : 0);
	if (IS_ERR(mnt))
		finish();
	return mnt;
}

}  // namespace

void check_text(const char *expected, const char *actual, const char *name)
{
	bool ok = !strcmp(expected, actual);
	if (!ok)
		printk("FAIL %s: expected \"%s\" got \"%s\"\n", name, expected, actual);
	check(ok, name, 0, 0);
}

vfs_mount *proc_mount() { return proc_mnt; }
vfs_mount *devpts_mount() { return devpts_mnt; }

int make_node(const char *path, u32 devnum, umode_t mode)
{
	return static_cast<int>(syscall_mknod(uptr(path), S_IFCHR | mode, new_encode_dev(devnum)));
}

filp *open_at(vfs_mount *mnt, const char *path, int flags)
{
	if (!mnt)
		return filp_open(path, flags, 0);
	return file_open_root(mnt->mnt_root, mnt, path, flags);
}

void close_file(filp *file)
{
	fput(file);
	file_run_delayed_final_puts();
}

long read_file(filp *file, void *buf, size_t len)
{
	return vfs_read(file, uptr(static_cast<char *>(buf)), len, &file->pos);
}

long write_file(filp *file, const void *buf, size_t len)
{
	return vfs_write(file, uptr(static_cast<const char *>(buf)), len, &file->pos);
}

long write_text(filp *file, const char *text) { return write_file(file, text, strlen(text)); }

long ioctl_file(filp *file, unsigned int cmd, unsigned long arg)
{
	if (!file->ops->ioctl)
		return -ENOTTY;
	return file->ops->ioctl(file, cmd, arg);
}

long read_text_at(vfs_mount *mnt, const char *path, char *buf, size_t len)
{
	filp *file = open_at(mnt, path, O_RDONLY);
	if (IS_ERR(file))
		return PTR_ERR(file);
	long total = 0;
	for (;;) {
		long n = read_file(file, buf + total, len - 1 - static_cast<size_t>(total));
		if (n <= 0) {
			if (n < 0)
				total = n;
			break;
		}
		total += n;
	}
	buf[total > 0 ? total : 0] = '\0';
	close_file(file);
	return total;
}

const char *log_text()
{
	static char log[65536];
	int n = syslog_do_action(3, uptr(log), sizeof(log) - 1, false);
	log[n > 0 ? n : 0] = 0;
	return log;
}

}  // namespace chartest

void __wrap__ZN5quarn22root_prepare_and_mountEv()
{
	using namespace chartest;
	proc_mnt = mount_kind("proc");
	devpts_mnt = mount_kind("devpts");

	test_pty();
	test_misc();
	test_hwrng();
	test_random();
	test_random_after_boot();
	finish();
}
