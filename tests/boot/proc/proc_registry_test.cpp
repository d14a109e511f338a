// The registry, the forwarding operations, removal while files are open
// or callers are inside, the mount with its options and the self links.
#include "proc_test.h"

#include "../../../fs/proc/internal.h"
#include "../common/capture_console.h"
#include "completion.h"
#include "err.h"
#include "errno.h"
#include "exit.h"
#include "pid.h"
#include "poll.h"
#include "printk.h"
#include "signal.h"
#include "task.h"
#include "vfs.h"
#include "vsprintf.h"

namespace proctest {

namespace {

// --- A file with a text, a blocking read and counted releases ---------

int data_word;
int release_calls;

int text_show(seq_file *m, void *) { return seq_puts(m, "foo data\n"); }
int text_open(inode_cache *, filp *file) { return single_open(file, text_show, nullptr); }
int counted_release(inode_cache *inode, filp *file)
{
	release_calls++;
	return single_release(inode, file);
}

const file_ops text_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = text_open,
	.release = counted_release,
};

// No read, no write: forwarding answers for the empty slots.
const file_ops empty_fops = {};

completion read_entered;
completion read_release;
completion reader_done;
bool removal_returned;
bool released_before_removal_returned;
long first_read, second_read;

ssize_t blocking_read(filp *, user_ptr<char>, size_t, loff_t *)
{
	complete(&read_entered);
	wait_for_completion(&read_release);
	return 5;
}

int plain_release(inode_cache *, filp *)
{
	release_calls++;
	return 0;
}

const file_ops blocking_fops = {
	.read = blocking_read,
	.open = nullptr,
	.release = plain_release,
};

int reader_fn(void *)
{
	char buf[8];
	long fd = open_path("/selftest/blocking", O_RDONLY);
	first_read = read_fd(fd, buf, sizeof(buf));
	second_read = read_fd(fd, buf, sizeof(buf));
	close_fd(fd);
	complete(&reader_done);
	do_exit(0);
}

int releaser_fn(void *)
{
	released_before_removal_returned = !removal_returned;
	complete(&read_release);
	do_exit(0);
}

void reap(long pid)
{
	int status;
	syscall_wait4(static_cast<int>(pid), uptr(&status), 0, user_ptr<void>());
}

void test_creation()
{
	unsigned int root_links = proc_root_entry.nlink;
	proc_entry *dir = proc_mkdir("selftest", nullptr);
	check(dir != nullptr, "proc_mkdir selftest", 1, 0);
	check_eq(root_links + 1, proc_root_entry.nlink, "a new directory raises its parent's link count");
	check_eq(S_IFDIR | 0555, mode_of("/selftest"), "a directory of mode 0 is 0555");

	proc_entry *foo = proc_create_data("selftest/foo", 0, nullptr, &text_fops, &data_word);
	check(foo != nullptr, "a name with a / reaches into an existing directory", 1, 0);
	check_eq(S_IFREG | 0444, mode_of("/selftest/foo"), "a file of mode 0 is regular 0444");
	check(proc_create_data("missing/foo", 0, nullptr, &text_fops, nullptr) == nullptr,
	      "a missing intermediate directory gives null", 1, 0);
	check(proc_create_data("selftest/foo", 0, nullptr, &empty_fops, nullptr) == nullptr,
	      "a duplicate name gives null", 1, 0);
	check(proc_create("selftest/dir", S_IFDIR | 0555, nullptr, &text_fops) == nullptr,
	      "proc_create of a directory mode gives null", 1, 0);

	static char buf[128];
	check_eq(9, read_all("/selftest/foo", buf, sizeof(buf)), "the first entry still reads");
	check_text("foo data\n", buf, "its text");
	vfs_path p;
	if (!kern_path("/selftest/foo", 0, &p)) {
		check(PDE_DATA(p.dentry->inode) == &data_word, "PDE_DATA gives the creator's data", 1, 0);
		check(PDE(p.dentry->inode)->low_ino >= 0xF0000000u, "entries get dynamic inode numbers", 1, 0);
		path_put(&p);
	}

	// Numbers under the root belong to processes.
	struct {
		const char *name;
		bool accepted;
	} numeric[] = {
		{"1234", false}, {"0", false}, {"4294967279", false},
		{"01234", true}, {"4294967295", true}, {"4294967280", true}, {"12a", true},
	};
	for (auto &c : numeric) {
		proc_entry *e = proc_create(c.name, 0, nullptr, &text_fops);
		check((e != nullptr) == c.accepted, c.name, c.accepted, e != nullptr);
		if (e)
			remove_proc_entry(c.name, nullptr);
	}
	check(proc_create("", 0, dir, &text_fops) == nullptr, "an empty name gives null", 1, 0);
	static char longname[257];
	memset(longname, 'n', 256);
	check(proc_create(longname, 0, dir, &text_fops) == nullptr, "a 256-byte name gives null", 1, 0);
	longname[255] = '\0';
	proc_entry *e255 = proc_create(longname, 0, dir, &text_fops);
	check(e255 != nullptr, "a 255-byte name is accepted", 1, 0);
	proc_remove(e255);

	// The order of the children: length first, then bytes.
	proc_entry *order = proc_mkdir("order", dir);
	const char *names[] = {"bb", "a", "ccc", "ab"};
	for (const char *name : names)
		proc_create(name, 0, order, &text_fops);
	static listing l;
	list_dir("/selftest/order", &l);
	check_text(". .. a ab bb ccc ", l.names, "children list by length, then bytes");
	list_dir("/selftest/order", &l, 2);
	check_text(". .. a ab bb ccc ", l.names, "a listing resumed every two entries");
	check_eq(1, list_dir("/selftest/order", &l), "a complete listing returns 1");

	// Links and mount points.
	proc_symlink("lnk", dir, "foo");
	static char text[32];
	check_eq(3, read_link("/selftest/lnk", text, sizeof(text)), "a registry link reads its target");
	check_text("foo", text, "the target");
	check_eq(S_IFLNK | 0777, mode_of("/selftest/lnk"), "a link's mode");
	vfs_path target;
	if (!kern_path("/selftest/lnk", WALK_FOLLOW, &target)) {
		check_eq(S_IFREG | 0444, target.dentry->inode->mode, "the link leads to foo");
		path_put(&target);
	} else {
		check(false, "the link is followed", 0, 1);
	}
	check_eq(S_IFDIR | 0555, mode_of("/fs/nfsd"), "fs/nfsd is an empty directory");
	check(proc_create("fs/nfsd/x", 0, nullptr, &text_fops) == nullptr, "a mount point takes no children", 1, 0);
	list_dir("/fs", &l);
	check_text(". .. nfsd ", l.names, "fs lists its mount point");

	// Subtrees.
	unsigned int links = dir->nlink;
	proc_mkdir("sub/a", proc_mkdir("sub", dir));
	proc_create("sub/a/b", 0, dir, &text_fops);
	check_eq(links + 1, dir->nlink, "a subdirectory counts once in its parent");
	check_eq(0, remove_proc_subtree("selftest/sub", nullptr), "remove_proc_subtree");
	check_eq(-ENOENT, mode_of("/selftest/sub"), "the subtree is gone");
	check_eq(-ENOENT, remove_proc_subtree("selftest/sub", nullptr), "a second removal gives -ENOENT");
	check_eq(links, dir->nlink, "and the parent's link count is back");
	remove_proc_subtree("order", dir);
}

void test_forwarding()
{
	proc_create("empty", 0, proc_entry_find_child(&proc_root_entry, "selftest", 8), &empty_fops);
	long fd = open_path("/selftest/empty", O_RDWR);
	char buf[8];
	check_eq(-EIO, read_fd(fd, buf, sizeof(buf)), "read of an entry without read");
	check_eq(-EIO, syscall_write(static_cast<unsigned int>(fd), uptr("x"), 1), "write of an entry without write");
	check_eq(0, syscall_lseek(static_cast<unsigned int>(fd), 0, SEEK_SET), "llseek falls back to the default");
	close_fd(fd);

	// Removal with open files: each file's release runs once, from the
	// removal; the later close does not call it again.
	release_calls = 0;
	long fd1 = open_path("/selftest/foo", O_RDWR);
	long fd2 = open_path("/selftest/foo", O_RDONLY);
	check(fd1 >= 0 && fd2 >= 0, "two opens of foo", 1, 0);
	remove_proc_entry("foo", proc_entry_find_child(&proc_root_entry, "selftest", 8));
	check_eq(2, release_calls, "removal releases each open file");
	filp *file = fget(static_cast<unsigned int>(fd1));
	check_eq(-EIO, read_fd(fd1, buf, sizeof(buf)), "read after removal");
	check_eq(-EIO, syscall_write(static_cast<unsigned int>(fd1), uptr("x"), 1), "write after removal");
	check_eq(-EINVAL, syscall_lseek(static_cast<unsigned int>(fd1), 0, SEEK_SET), "llseek after removal");
	check_eq(-ENOTTY, file->ops->ioctl(file, 0x5401, 0), "ioctl after removal");
	check_eq(0x45, file->ops->poll(file, nullptr), "poll after removal");
	fput(file);
	close_fd(fd1);
	close_fd(fd2);
	check_eq(2, release_calls, "closes after removal call no release");
	check_eq(-ENOENT, open_path("/selftest/foo", O_RDONLY), "the name is gone");

	// Removal waits for a caller inside the read.
	init_completion(&read_entered);
	init_completion(&read_release);
	init_completion(&reader_done);
	release_calls = 0;
	proc_entry *blocking = proc_create("selftest/blocking", 0, nullptr, &blocking_fops);
	long reader = spawn_kernel_thread_task(reader_fn, nullptr, SIGCHLD);
	wait_for_completion(&read_entered);
	long releaser = spawn_kernel_thread_task(releaser_fn, nullptr, SIGCHLD);
	proc_remove(blocking);
	removal_returned = true;
	wait_for_completion(&reader_done);
	check(released_before_removal_returned, "the removal waits for the read in progress", 1, 0);
	check_eq(5, first_read, "the read in progress completes");
	check_eq(-EIO, second_read, "the reader's next read fails");
	check_eq(1, release_calls, "the reader's file was released once");
	reap(reader);
	reap(releaser);
}

// --- Mount options ------------------------------------------------------

long mount_with(const char *options)
{
	static char data[64];
	strlcpy(data, options, sizeof(data));
	vfs_mount *mnt = vfs_kern_mount(get_fs_type("proc"), 0, "proc", data);
	if (IS_ERR(mnt))
		return PTR_ERR(mnt);
	mntput(mnt);
	return 0;
}

const char *shown_options()
{
	static char buf[64];
	seq_file m = {};
	m.buf = buf;
	m.size = sizeof(buf) - 1;
	super_block *sb = task_active_pid_ns(get_current())->proc_mnt->mnt_sb;
	sb->s_op->show_options(&m, sb->s_root);
	buf[m.count] = '\0';
	return buf;
}

int count_of(const char *text)
{
	int n = 0;
	for (const char *p = captured_text(); (p = strstr(p, text)); p++)
		n++;
	return n;
}

void test_mount_and_options()
{
	check_text("", shown_options(), "no options shown at first");
	check_eq(-EINVAL, mount_with("hidepid=3"), "hidepid=3 fails the mount");
	check(captured_has("proc: hidepid value must be between 0 and 2.\n"), "and logs the range", 1, 0);
	int proc_lines = count_of("proc: ");
	check_eq(-EINVAL, mount_with("hidepid=x"), "hidepid=x fails the mount");
	check_eq(proc_lines, count_of("proc: "), "silently");
	check_eq(-EINVAL, mount_with("bogus"), "an unknown option fails the mount");
	check(captured_has("proc: unrecognized mount option \"bogus\" or missing value\n"), "with its message", 1, 0);

	check_eq(0, mount_with("gid=5"), "gid=5 mounts");
	check_text(",gid=5", shown_options(), "the options show ,gid=5");
	check_eq(0, mount_with("gid=5,hidepid=1"), "gid=5,hidepid=1 mounts");
	check_text(",gid=5,hidepid=1", shown_options(), "the options show both");

	super_block *sb = task_active_pid_ns(get_current())->proc_mnt->mnt_sb;
	char data[] = "gid=7,foo";
	int flags = 0;
	check_eq(-EINVAL, sb->s_op->remount(sb, &flags, data), "a remount with a bad option");
	check_text(",gid=7,hidepid=1", shown_options(), "keeps the options before it");
	check_eq(0, mount_with("gid=0,hidepid=0"), "the options reset");
	check_text("", shown_options(), "nothing shown again");

	// Every mount shares the namespace's superblock and its options.
	vfs_mount *a = vfs_kern_mount(get_fs_type("proc"), 0, "proc", nullptr);
	vfs_mount *b = vfs_kern_mount(get_fs_type("proc"), 0, "proc", nullptr);
	check(!IS_ERR(a) && !IS_ERR(b) && a != b && a->mnt_sb == b->mnt_sb, "two mounts, one superblock", 1, 0);
	if (!IS_ERR(a))
		mntput(a);
	if (!IS_ERR(b))
		mntput(b);
	check_eq(PROC_SUPER_MAGIC, sb->s_magic, "the magic");
}

// --- Self links ---------------------------------------------------------

long child_self_len;
char child_self[32];
char child_thread_self[32];
completion child_done;

int self_reader(void *)
{
	child_self_len = read_link("/self", child_self, sizeof(child_self));
	read_link("/thread-self", child_thread_self, sizeof(child_thread_self));
	complete(&child_done);
	do_exit(0);
}

void test_self_links()
{
	static char text[32];
	check_eq(1, read_link("/self", text, sizeof(text)), "readlink /self");
	check_text("1", text, "/self of pid 1");
	check_eq(8, read_link("/thread-self", text, sizeof(text)), "readlink /thread-self");
	check_text("1/task/1", text, "/thread-self of pid 1");
	check_eq(1, read_link("/thread-self", text, 1), "a 1-byte buffer takes one byte");
	check_eq(S_IFLNK | 0777, mode_of("/self"), "/self is a link 0777");
	check_eq(static_cast<long>(proc_self_inum()), ino_of("/self"), "with the boot-time inode number");
	check_eq(static_cast<long>(proc_thread_self_inum()), ino_of("/thread-self"), "as thread-self");
	check_eq(static_cast<long>(proc_self_inum()) + 1, ino_of("/thread-self"), "taken in that order");

	init_completion(&child_done);
	long pid = spawn_kernel_thread_task(self_reader, nullptr, SIGCHLD);
	wait_for_completion(&child_done);
	char expected[32];
	snprintf(expected, sizeof(expected), "%ld", pid);
	check_text(expected, child_self, "another process reads its own id");
	snprintf(expected, sizeof(expected), "%ld/task/%ld", pid, pid);
	check_text(expected, child_thread_self, "and its own thread");
	reap(pid);

	static listing l;
	list_dir("/", &l);
	check(listed(&l, "self") && listed(&l, "thread-self") && listed(&l, "selftest") && listed(&l, "sys"),
	      "the root lists entries and both links", 1, 0);

	file_attributes st = {};
	check_eq(0, vfs_lstat(uptr("/self"), &st), "lstat /self");
	check_eq(S_IFLNK | 0777, st.mode, "a symbolic link 0777");
	check_eq(0, st.uid, "owned by root");
	check_eq(static_cast<long>(proc_self_inum()), static_cast<long>(st.ino), "with the boot-time inode number");
	check_eq(0, vfs_stat(uptr("/"), &st), "stat of the proc root");
	check_eq(proc_root_entry.nlink + fork_count_processes(), st.nlink,
		 "its link count: the root entry's plus the processes");
}

}  // namespace

void test_registry()
{
	test_creation();
	test_forwarding();
	test_self_links();
}

void test_mount()
{
	// The capture keeps 8 KiB from its start: see test_sysctl.
	captured_reset();
	test_mount_and_options();
}

}  // namespace proctest

