// /proc/sys: the base tables, the table checks and their messages,
// duplicates, directories made and removed with their tables, files of a
// table being unregistered, permissions, attributes and poll.
#include "proc_test.h"

#include "../../../fs/proc/internal.h"
#include "../common/capture_console.h"
#include "completion.h"
#include "cred.h"
#include "errno.h"
#include "exit.h"
#include "pid.h"
#include "signal.h"
#include "sysctl.h"
#include "task.h"
#include "vsprintf.h"

namespace proctest {

namespace {

char buf[4096];

int value = 7;
int other = 9;
int group_value = 3;
DEFINE_SYSCTL_POLL(value_poll);

int custom_handler(sysctl_table_entry *, int write, user_ptr<void> buffer, size_t *lenp, loff_t *ppos)
{
	if (write || *ppos) {
		*lenp = 0;
		return 0;
	}
	if (copy_to_user(buffer, "custom\n", 7))
		return -EFAULT;
	*lenp = 7;
	*ppos += 7;
	return 0;
}

completion handler_entered;
completion handler_release;
completion reader_done;
bool unregister_returned;
bool released_before_unregister_returned;
long blocked_read, later_read;

int blocking_handler(sysctl_table_entry *t, int write, user_ptr<void> buffer, size_t *lenp, loff_t *ppos)
{
	complete(&handler_entered);
	wait_for_completion(&handler_release);
	return proc_dointvec(t, write, buffer, lenp, ppos);
}

#define INT_ENTRY(name, var, mode, handler) \
	{ name, &(var), sizeof(int), mode, nullptr, handler, nullptr, nullptr, nullptr }

sysctl_table_entry good_table[] = {
	{"value", &value, sizeof(int), 0644, nullptr, proc_dointvec, &value_poll, nullptr, nullptr},
	{"custom", nullptr, 0, 0444, nullptr, custom_handler, nullptr, nullptr, nullptr},
	INT_ENTRY("group", group_value, 0664, proc_dointvec),
	{},
};

sysctl_table_entry bogus_mode_table[] = {INT_ENTRY("bad", other, 0644 | 0111, proc_dointvec), {}};
sysctl_table_entry no_maxlen_table[] = {{"nomax", &other, 0, 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr}, {}};
sysctl_table_entry no_data_table[] = {{"nodata", nullptr, 4, 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr}, {}};
sysctl_table_entry no_handler_table[] = {{"nohandler", &other, 4, 0644, nullptr, nullptr, nullptr, nullptr, nullptr}, {}};
sysctl_table_entry duplicate_table[] = {
	INT_ENTRY("a_first", other, 0644, proc_dointvec),
	INT_ENTRY("value", other, 0644, proc_dointvec),
	{},
};
sysctl_table_entry foo_table[] = {INT_ENTRY("x", other, 0644, proc_dointvec), {}};
sysctl_table_entry blocking_table[] = {INT_ENTRY("slow", other, 0644, blocking_handler), {}};
sysctl_table_entry nested_leaf[] = {INT_ENTRY("leaf", other, 0644, proc_dointvec), {}};
sysctl_table_entry nested_mid[] = {
	INT_ENTRY("midfile", other, 0644, proc_dointvec),
	{"deeper", nullptr, 0, 0555, nested_leaf, nullptr, nullptr, nullptr, nullptr},
	{},
};
sysctl_table_entry nested_top[] = {
	{"nested_selftest", nullptr, 0, 0555, nested_mid, nullptr, nullptr, nullptr, nullptr},
	{},
};

void test_base_tables()
{
	static listing l;
	list_dir("/sys", &l);
	const char *dirs[] = {"kernel", "vm", "fs", "debug", "dev"};
	for (const char *d : dirs)
		check(listed(&l, d), d, 1, 0);
	static char expected[32];
	read_all("/sys/fs/file-max", buf, sizeof(buf));
	snprintf(expected, sizeof(expected), "%lu\n", files_stat[2]);
	check_text(expected, buf, "/proc/sys/fs/file-max");
	read_all("/sys/kernel/pid_max", buf, sizeof(buf));
	check_text("32768\n", buf, "/proc/sys/kernel/pid_max");
	check_eq(S_IFREG | 0444, mode_of("/sys/fs/file-nr"), "file-nr is 0444");
	check_eq(S_IFDIR | 0555, mode_of("/sys/fs/inotify"), "a nested directory");
	check_eq(0, proc_entry_find_child(&proc_root_entry, "sys", 3)->nlink, "the sys entry's link count is 0");
}

void test_checks()
{
	check(register_sysctl("selftest", bogus_mode_table) == nullptr, "mode 0644|0111 is refused", 1, 0);
	check(captured_has("sysctl table check failed: selftest/bad bogus .mode 0755\n"), "with the bogus mode message", 1,
	      0);
	check_eq(-ENOENT, mode_of("/sys/selftest"), "and nothing is registered");
	check(register_sysctl("selftest", no_maxlen_table) == nullptr, "no maxlen is refused", 1, 0);
	check(captured_has("sysctl table check failed: selftest/nomax No maxlen\n"), "No maxlen", 1, 0);
	check(register_sysctl("selftest", no_data_table) == nullptr, "no data is refused", 1, 0);
	check(captured_has("sysctl table check failed: selftest/nodata No data\n"), "No data", 1, 0);
	check(register_sysctl("selftest", no_handler_table) == nullptr, "no handler is refused", 1, 0);
	check(captured_has("sysctl table check failed: selftest/nohandler No proc_handler\n"), "No proc_handler", 1, 0);
	check(register_sysctl("selftest", nested_top) == nullptr, "register_sysctl takes flat tables only", 1, 0);
	check(captured_has("sysctl table check failed: selftest/nested_selftest Not a file\n"), "Not a file", 1, 0);
}

void test_files_and_duplicates()
{
	sysctl_table_header *h = register_sysctl("selftest", good_table);
	check(h != nullptr, "a good table registers (custom handler without data)", 1, 0);
	read_all("/sys/selftest/value", buf, sizeof(buf));
	check_text("7\n", buf, "the value reads");
	check_eq(3, write_text("/sys/selftest/value", "42\n"), "a write as root");
	check_eq(42, value, "stores the value");
	read_all("/sys/selftest/custom", buf, sizeof(buf));
	check_text("custom\n", buf, "a custom handler reads");
	check_eq(S_IFREG | 0444, mode_of("/sys/selftest/custom"), "the file mode is the entry's");

	check(register_sysctl("selftest", duplicate_table) == nullptr, "a duplicate name is refused", 1, 0);
	check(captured_has("sysctl duplicate entry: /selftest//value\n"), "with the full directory path", 1, 0);
	static listing l;
	list_dir("/sys/selftest", &l);
	check_text(". .. custom group value ", l.names, "the first table stays, the duplicate's entries are gone");
	read_all("/sys/selftest/value", buf, sizeof(buf));
	check_text("42\n", buf, "the first registration keeps working");

	// Attributes, execute permission and poll.
	vfs_path p;
	if (!kern_path("/sys/selftest/value", 0, &p)) {
		attr_change_request attr = {};
		attr.valid = ATTR_MODE;
		attr.mode = S_IFREG | 0666;
		check_eq(-EPERM, p.dentry->inode->ops->setattr(p.dentry, &attr), "chmod of a sysctl file");
		attr.valid = ATTR_UID;
		check_eq(-EPERM, p.dentry->inode->ops->setattr(p.dentry, &attr), "chown of a sysctl file");
		check_eq(-EACCES, inode_permission(p.dentry->inode, ACCESS_EXEC), "execute of a sysctl file");
		path_put(&p);
	}
	long fd = open_path("/sys/selftest/value", O_RDONLY);
	filp *file = fget(static_cast<unsigned int>(fd));
	check_eq(0x45, file->ops->poll(file, nullptr), "poll before a change");
	sysctl_notify_pollers(&value_poll);
	check_eq(0x4b, file->ops->poll(file, nullptr), "poll after a change");
	check_eq(0x45, file->ops->poll(file, nullptr), "and once only");
	fput(file);

	// A file open across the unregistration.
	unregister_sysctl_table(h);
	check_eq(-ENOENT, read_fd(fd, buf, sizeof(buf)), "a read after the unregistration");
	close_fd(fd);
	check_eq(-ENOENT, mode_of("/sys/selftest"), "the directory goes with its last table");
}

void test_directories()
{
	sysctl_table_header *h = register_sysctl("kernel/foo_selftest", foo_table);
	check(h != nullptr, "a table at kernel/foo_selftest", 1, 0);
	check_eq(S_IFDIR | 0555, mode_of("/sys/kernel/foo_selftest"), "makes the directory");
	check_eq(S_IFREG | 0644, mode_of("/sys/kernel/foo_selftest/x"), "with its file");
	unregister_sysctl_table(h);
	static listing l;
	list_dir("/sys/kernel", &l);
	check(!listed(&l, "foo_selftest"), "unregistering removes the directory", 1, 0);
	check(listed(&l, "pid_max"), "and leaves kernel's files", 1, 0);

	// Nested tables: a copied file table and a directory level.
	h = register_sysctl_table(nested_top);
	check(h != nullptr, "a nested table", 1, 0);
	check_eq(S_IFREG | 0644, mode_of("/sys/nested_selftest/midfile"), "its file level");
	check_eq(S_IFREG | 0644, mode_of("/sys/nested_selftest/deeper/leaf"), "its leaf level");
	unregister_sysctl_table(h);
	check_eq(-ENOENT, mode_of("/sys/nested_selftest"), "the nested table goes entirely");
}

int slow_reader(void *)
{
	long fd = open_path("/sys/selftest/slow", O_RDONLY);
	blocked_read = read_fd(fd, buf, sizeof(buf));
	later_read = read_fd(fd, buf, sizeof(buf));
	close_fd(fd);
	complete(&reader_done);
	do_exit(0);
}

int slow_releaser(void *)
{
	released_before_unregister_returned = !unregister_returned;
	complete(&handler_release);
	do_exit(0);
}

void test_unregister_waits()
{
	init_completion(&handler_entered);
	init_completion(&handler_release);
	init_completion(&reader_done);
	sysctl_table_header *h = register_sysctl("selftest", blocking_table);
	long reader = spawn_kernel_thread_task(slow_reader, nullptr, SIGCHLD);
	wait_for_completion(&handler_entered);
	long releaser = spawn_kernel_thread_task(slow_releaser, nullptr, SIGCHLD);
	unregister_sysctl_table(h);
	unregister_returned = true;
	wait_for_completion(&reader_done);
	check(released_before_unregister_returned, "the unregistration waits for the read in its handler", 1, 0);
	check_eq(2, blocked_read, "that read completes");
	check_eq(-ENOENT, later_read, "the next read fails");
	int status;
	syscall_wait4(static_cast<int>(reader), uptr(&status), 0, user_ptr<void>());
	syscall_wait4(static_cast<int>(releaser), uptr(&status), 0, user_ptr<void>());
}

struct user_result {
	long write_open;
	long group_write;
	long read_open;
	long root_dir_write;
	completion done;
};
user_result as_user;

int unprivileged(void *arg)
{
	long egid = reinterpret_cast<long>(arg);
	cred_jar *c = prepare_creds();
	c->uid = c->euid = c->suid = c->fsuid = 1000;
	c->gid = c->egid = c->sgid = c->fsgid = static_cast<u32>(egid);
	commit_creds(c);
	long fd = open_path("/sys/selftest/value", O_WRONLY);
	as_user.write_open = fd;
	if (fd >= 0)
		close_fd(fd);
	fd = open_path("/sys/selftest/group", O_WRONLY);
	as_user.group_write = fd;
	if (fd >= 0)
		close_fd(fd);
	fd = open_path("/sys/selftest/value", O_RDONLY);
	as_user.read_open = fd;
	if (fd >= 0)
		close_fd(fd);
	vfs_path p;
	as_user.root_dir_write = -1;
	if (!kern_path("/sys/selftest", 0, &p)) {
		as_user.root_dir_write = inode_permission(p.dentry->inode, ACCESS_WRITE);
		path_put(&p);
	}
	complete(&as_user.done);
	do_exit(0);
}

void run_as(long egid)
{
	init_completion(&as_user.done);
	long pid = spawn_kernel_thread_task(unprivileged, reinterpret_cast<void *>(egid), SIGCHLD);
	wait_for_completion(&as_user.done);
	int status;
	syscall_wait4(static_cast<int>(pid), uptr(&status), 0, user_ptr<void>());
}

void test_permissions()
{
	sysctl_table_header *h = register_sysctl("selftest", good_table);
	run_as(100);
	check_eq(-EACCES, as_user.write_open, "a non-root write open of a 0644 entry");
	check_eq(-EACCES, as_user.group_write, "the other bits of 0664 for a user outside group 0");
	check(as_user.read_open >= 0, "a non-root read open", 0, as_user.read_open);
	check_eq(-EACCES, as_user.root_dir_write, "write access to a sysctl directory");
	run_as(0);
	check(as_user.group_write >= 0, "a user in group 0 gets the group bits", 0, as_user.group_write);
	check_eq(-EACCES, as_user.write_open, "which for 0644 give no write");
	unregister_sysctl_table(h);
}

}  // namespace

void test_sysctl()
{
	// The capture keeps 8 KiB from its start: the replayed boot log (as
	// long as the boot words make it) must not crowd out the lines below.
	captured_reset();
	test_base_tables();
	test_checks();
	test_files_and_duplicates();
	test_directories();
	test_unregister_waits();
	test_permissions();
}

}  // namespace proctest

