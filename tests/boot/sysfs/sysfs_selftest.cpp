// sysfs after the real start-up, through the VFS's kernel-side entry
// points: the init thread runs its boot phase, then mounts the tree, and
// kobjects with attribute files, groups, binary files and links are read,
// written, polled and listed as a user program would.
#include "err.h"
#include "errno.h"
#include "fs.h"
#include "kernfs.h"
#include "kobject.h"
#include "mm.h"
#include "mm_types.h"
#include "poll.h"
#include "printk.h"
#include "seq_file.h"
#include "string.h"
#include "sysfs.h"
#include "task.h"
#include "test_tasks.h"
#include "vfs.h"
#include "workqueue.h"
#include "vsprintf.h"
#include "../../../boot/start.h"

// Runs the checks on the init thread: once the boot phase is over, sysfs is mounted by hand and
// made the task's root and working directory, so /selftest is a directory at the top of sysfs. The
// checks go through system calls, and call a file's operations directly where they need poll, mmap
// or a listing. They share one kobject, made by the first test and dropped after the last, so
// their order counts: the mapping test opens the blob file that the binary-file test left. A test
// that takes the value file away makes it again.
extern "C" long __wrap__ZN5quarn14syscall_accessENS_8user_ptrIKcEEi(quarn::user_ptr<const char>, int)
{
	// The first program is "there": no root is mounted.
	return 0;
}

namespace {

using namespace quarn;
using namespace quarn::selftest;

// Passes a kernel address off as a user pointer. The system calls accept it because run() has
// raised the address limit to KERNEL_ADDR_LIMIT before the first test.
template <typename T>
user_ptr<T> uptr(T *p)
{
	return user_ptr<T>(reinterpret_cast<uintptr_t>(p));
}

long open_path(const char *path, int flags) { return syscall_open(uptr(path), flags, 0); }

// The whole file (up to len - 1 bytes) as a string, or a negative error.
long read_all(const char *path, char *buf, size_t len)
{
	long fd = open_path(path, O_RDONLY);
	if (fd < 0)
		return fd;
	long total = 0;
	for (;;) {
		// One byte is held back for the terminator, so len must be at least 1. With a 256-byte
		// buffer and 3 bytes read, the next call asks for 252.
		long n = syscall_read(static_cast<unsigned int>(fd), uptr(buf + total), len - 1 - static_cast<size_t>(total));
		if (n <= 0) {
			// An error replaces the count, so the caller sees the error and not the bytes that
			// came before it.
			if (n < 0)
				total = n;
			break;
		}
		total += n;
	}
	// After an error total is negative and would index in front of the buffer.
	if (total >= 0)
		buf[total] = '\0';
	sys_close(static_cast<unsigned int>(fd));
	return total;
}

// Makes a single write, so one call here is at most one chance for the store callback to run. The
// length is passed apart from the text so that a write of 0 bytes can be tried.
long write_text(const char *path, const char *text, size_t len)
{
	long fd = open_path(path, O_WRONLY);
	if (fd < 0)
		return fd;
	long n = syscall_write(static_cast<unsigned int>(fd), uptr(text), len);
	sys_close(static_cast<unsigned int>(fd));
	return n;
}

bool text_is(const char *path, const char *expected)
{
	static char buf[256];
	long n = read_all(path, buf, sizeof(buf));
	// After an error the buffer is not terminated by this read and may hold an older text, so the
	// error is tested before the comparison and an empty string is printed in its place.
	if (n < 0 || strcmp(buf, expected) != 0) {
		printk("  %s reads \"%s\" (%ld), expected \"%s\"\n", path, n < 0 ? "" : buf, n, expected);
		return false;
	}
	return true;
}

// The mode bits of a node, found through the walk.
long mode_of(const char *path)
{
	// The flags are 0, so a link at the end of the path is not followed: the mode is the link's
	// own. A path ending in "/." goes through the link to its target.
	vfs_path p;
	int err = kern_path(path, 0, &p);
	if (err)
		return err;
	// The mode is copied out while the path still holds its references; after path_put the inode
	// may be gone.
	long mode = p.dentry->inode->mode;
	path_put(&p);
	return mode;
}

// Works because mode bits are positive and errors negative. Any failure of the walk counts as
// absence, not just -ENOENT.
bool exists(const char *path) { return mode_of(path) >= 0; }

// ---- A kobject with attribute files ----------------------------------------------------

int store_calls;
char stored[64];
int value = 42;

// The length returned is what the reader gets: 3 for "42\n".
long value_show(kobject *, kobject_attr_entry *, char *buf) { return snprintf(buf, 4096, "%d\n", value); }
long value_store(kobject *, kobject_attr_entry *, const char *buf, size_t count)
{
	// Counted so that a test can tell a write that reached the callback from one that was answered
	// before it.
	store_calls++;
	// strlcpy looks for the end of its source, so this needs sysfs to terminate the buffer; the
	// bytes written by the test carry no terminator of their own.
	strlcpy(stored, buf, sizeof(stored));
	return static_cast<long>(count);
}
// A show that claims more than the page it was given.
long big_show(kobject *, kobject_attr_entry *, char *buf)
{
	memset(buf, 'a', 4096);
	return 5000;
}

kobject_attr_entry value_attr = {{"value", 0644}, value_show, value_store};
kobject_attr_entry big_attr = {{"big", 0444}, big_show, nullptr};
// The preallocation flag travels in the mode word beside the permission bits.
kobject_attr_entry prealloc_attr = {{"prealloc", 0444 | SYSFS_PREALLOC}, value_show, nullptr};
kobject_attr_entry wide_attr = {{"wide", 0777}, value_show, value_store};
kobject_attr_entry hidden_attr = {{"hidden", 0644}, value_show, value_store};

sysfs_attr *group_attrs[] = {&wide_attr.attr, &hidden_attr.attr, nullptr};
// The returned value becomes the file's mode, and 0 means that the file is not created.
u16 group_visible(kobject *, sysfs_attr *attr, int) { return attr == &hidden_attr.attr ? 0 : attr->mode; }
const sysfs_attr_group named_group = {"grp", group_visible, group_attrs, nullptr};

// A 16-byte binary file over a buffer.
char blob[16];
// Keeps the count as the callback got it, to show that clipping happens before the call and not in
// the return value.
size_t last_write_count;
ssize_t blob_read(filp *, kobject *, sysfs_bin_attr *, char *buf, loff_t pos, size_t count)
{
	// There is no range check here: the callback relies on sysfs to keep pos + count within the
	// size of 16 declared in blob_attr.
	memcpy(buf, blob + pos, count);
	return static_cast<ssize_t>(count);
}
ssize_t blob_write(filp *, kobject *, sysfs_bin_attr *, char *buf, loff_t pos, size_t count)
{
	last_write_count = count;
	memcpy(blob + pos, buf, count);
	return static_cast<ssize_t>(count);
}
sysfs_bin_attr blob_attr = {{"blob", 0644}, 16, nullptr, blob_read, blob_write, nullptr};

kobject *test_kobj;

void test_attribute_files()
{
	test_kobj = kobject_create_and_add("selftest", nullptr);
	check(test_kobj != nullptr, "a kobject at the top of sysfs", 1, 0);
	if (!test_kobj)
		return;
	CHECK_EQ(0, sysfs_create_file(test_kobj, &value_attr.attr), "create value");
	CHECK_EQ(0, sysfs_create_file(test_kobj, &big_attr.attr), "create big");
	CHECK_EQ(0, sysfs_create_file(test_kobj, &prealloc_attr.attr), "create prealloc");
	CHECK_EQ(-EEXIST, sysfs_create_file(test_kobj, &value_attr.attr), "a second value clashes");

	check(text_is("/selftest/value", "42\n"), "show through a read", 0, 0);
	CHECK_EQ(static_cast<long>(S_IFREG | 0644), mode_of("/selftest/value"), "file mode");
	CHECK_EQ(static_cast<long>(S_IFDIR | 0755), mode_of("/selftest"), "directory mode");

	CHECK_EQ(3L, write_text("/selftest/value", "abc", 3), "store takes the bytes");
	check(strcmp(stored, "abc") == 0, "store sees a terminated copy", 0, 0);
	CHECK_EQ(1, store_calls, "one store");
	CHECK_EQ(0L, write_text("/selftest/value", "", 0), "a write of nothing");
	CHECK_EQ(1, store_calls, "a write of 0 bytes does not call store");

	static char page[8192];
	// The buffer asks for 8191 bytes, more than the 5000 claimed, so the limit seen here is that
	// of sysfs: the 4096-byte page less one.
	CHECK_EQ(4095L, read_all("/selftest/big", page, sizeof(page)), "a 5000-byte show is cut to 4095");

	long fd = open_path("/selftest/prealloc", O_RDONLY);
	char small[16] = {};
	// The 64-bit offset is passed in halves, the low one as the fifth argument; the next call puts
	// its 10 there.
	CHECK_EQ(3L, syscall_pread64(static_cast<unsigned int>(fd), uptr(small), sizeof(small), 0, 0, 0),
		 "a preallocated file reads at 0");
	CHECK_EQ(0L, syscall_pread64(static_cast<unsigned int>(fd), uptr(small), sizeof(small), 0, 10, 0),
		 "and ends at any other offset");
	sys_close(static_cast<unsigned int>(fd));

	// Writing to a read-only attribute and reading a write-only one are
	// refused at open.
	CHECK_EQ(-EACCES, open_path("/selftest/big", O_WRONLY), "no write open without store");
}

void test_groups()
{
	CHECK_EQ(0, sysfs_create_group(test_kobj, &named_group), "create a named group");
	// 0777 loses the execute bits and the write bit for others, which leaves 0664.
	CHECK_EQ(static_cast<long>(S_IFREG | 0664), mode_of("/selftest/grp/wide"),
		 "a group attribute declared 0777 is made 0664");
	check(!exists("/selftest/grp/hidden"), "an attribute the visibility callback refuses is left out", 0,
	      0);
	CHECK_EQ(-EEXIST, sysfs_create_group(test_kobj, &named_group), "the group exists");
	sysfs_remove_group(test_kobj, &named_group);
	check(!exists("/selftest/grp"), "the group directory goes with the group", 0, 0);

	// A second group that fails takes the first with it.
	static kobject_attr_entry a1 = {{"g1", 0444}, value_show, nullptr};
	static sysfs_attr *g1_attrs[] = {&a1.attr, nullptr};
	// A group without a name puts its files straight into the kobject's directory. That is why g1
	// shows up as /selftest/g1, and why the value file of the next group meets the one already
	// there.
	static const sysfs_attr_group g1 = {nullptr, nullptr, g1_attrs, nullptr};
	static sysfs_attr *clash_attrs[] = {&value_attr.attr, nullptr};
	static const sysfs_attr_group clash = {nullptr, nullptr, clash_attrs, nullptr};
	static const sysfs_attr_group *both[] = {&g1, &clash, nullptr};
	CHECK_EQ(-EEXIST, sysfs_create_groups(test_kobj, both), "the second group clashes");
	check(!exists("/selftest/g1"), "and the first group is removed", 0, 0);
	// The clashing group's removal took its own file: make it again.
	sysfs_create_file(test_kobj, &value_attr.attr);
}

void test_binary_file()
{
	CHECK_EQ(0, sysfs_create_bin_file(test_kobj, &blob_attr), "create blob");
	long fd = open_path("/selftest/blob", O_RDWR);
	unsigned int f = static_cast<unsigned int>(fd);
	char data[8] = {'1', '2', '3', '4', '5', '6', '7', '8'};
	CHECK_EQ(-EFBIG, syscall_pwrite64(f, uptr(static_cast<const char *>(data)), 8, 0, 16, 0),
		 "a write at the size");
	// Of the 8 bytes offered at offset 12, 16 - 12 = 4 fit, so '1' to '4' land in blob[12] to
	// blob[15].
	CHECK_EQ(4L, syscall_pwrite64(f, uptr(static_cast<const char *>(data)), 8, 0, 12, 0),
		 "a write is clipped to the size");
	CHECK_EQ(4L, static_cast<long>(last_write_count), "write got 4 bytes");
	CHECK_EQ(0L, syscall_pread64(f, uptr(data), 8, 0, 20, 0), "a read beyond the size");
	// Offset 14 leaves 2 bytes, and they are '3' and '4'. data[0] was '1' before the read, so a
	// '3' there must have come from the file.
	CHECK_EQ(2L, syscall_pread64(f, uptr(data), 8, 0, 14, 0), "a read up to the size");
	check(data[0] == '3' && data[1] == '4', "the bytes written", '3', data[0]);
	sys_close(f);
}

void test_poll()
{
	long fd = open_path("/selftest/value", O_RDONLY);
	// The extra reference keeps the open file valid for the direct calls of its operations; fput
	// gives it back before the descriptor is closed.
	filp *file = fget(static_cast<unsigned int>(fd));
	// 0x4f and 0x45 differ in the bits 0x0a. They are set until the first read, cleared by it, and
	// set again by a notification or by removal of the file.
	CHECK_EQ(0x4fu, file->ops->poll(file, nullptr), "poll right after open");
	char buf[16];
	syscall_read(static_cast<unsigned int>(fd), uptr(buf), sizeof(buf));
	CHECK_EQ(0x45u, file->ops->poll(file, nullptr), "poll after a read");
	sysfs_notify(test_kobj, nullptr, "value");
	// Has to stand before the flush: the notification is still queued work, and poll does not show
	// it until flush_scheduled_work has waited for the worker.
	CHECK_EQ(0x45u, file->ops->poll(file, nullptr), "delivered later, by the worker");
	flush_scheduled_work();
	CHECK_EQ(0x4fu, file->ops->poll(file, nullptr), "poll after a notification");
	// The first read moved the position past the text. Going back to 0 makes the next read fetch
	// the value afresh, which is what clears the change.
	syscall_lseek(static_cast<unsigned int>(fd), 0, SEEK_SET);
	syscall_read(static_cast<unsigned int>(fd), uptr(buf), sizeof(buf));
	CHECK_EQ(0x45u, file->ops->poll(file, nullptr), "poll after reading again");

	// The file goes while open: reads fail, poll reports a change.
	sysfs_remove_file(test_kobj, &value_attr.attr);
	// From offset 0 a live file would give its text again, so the error can be put down to the
	// removal.
	syscall_lseek(static_cast<unsigned int>(fd), 0, SEEK_SET);
	CHECK_EQ(-ENODEV, syscall_read(static_cast<unsigned int>(fd), uptr(buf), sizeof(buf)),
		 "a read of a removed file");
	CHECK_EQ(0x4fu, file->ops->poll(file, nullptr), "poll of a removed file");
	fput(file);
	sys_close(static_cast<unsigned int>(fd));
	sysfs_create_file(test_kobj, &value_attr.attr);
}

// ---- Mapping a binary file -----------------------------------------------------------------

int faults;
unsigned int counting_fault(vm_area_struct *, vm_fault_request *)
{
	faults++;
	return 0;
}
// Does nothing; it is there so that closing_ops has a close operation that sysfs can refuse.
void closing(vm_area_struct *) {}
vma_operations mapped_ops = {.fault = counting_fault};
vma_operations closing_ops = {.close = closing};
// Set by the test before each mmap call and installed in the area by blob_mmap, so one file can
// play both the refused and the accepted case.
vma_operations *next_ops;
int blob_mmap(filp *, kobject *, sysfs_bin_attr *, vm_area_struct *vma)
{
	vma->ops = next_ops;
	return 0;
}
sysfs_bin_attr mapped_attr = {{"mapped", 0600}, 4096, nullptr, nullptr, nullptr, blob_mmap};

void test_mapping()
{
	CHECK_EQ(0, sysfs_create_bin_file(test_kobj, &mapped_attr), "a file with an mmap operation");
	long fd = open_path("/selftest/mapped", O_RDWR);
	filp *file = fget(static_cast<unsigned int>(fd));
	// Static, so it starts zeroed, and the test fills in just the file.
	static vm_area_struct vma;
	vma.file = file;
	next_ops = &closing_ops;
	CHECK_EQ(-EINVAL, file->ops->mmap(file, &vma), "an area with a close operation is refused");
	next_ops = &mapped_ops;
	// The refused attempt had blob_mmap put closing_ops here; clearing it makes the check below
	// depend on the second call alone.
	vma.ops = nullptr;
	CHECK_EQ(0, file->ops->mmap(file, &vma), "mmap");
	// The wrapper stands between the area and the creator's operations, so a later fault can be
	// stopped once the file is gone.
	check(vma.ops != &mapped_ops && vma.ops && vma.ops->fault, "the area gets the wrapping operations", 0, 0);
	vm_fault_request req = {};
	CHECK_EQ(0u, vma.ops->fault(&vma, &req), "a fault reaches the creator's operation");
	CHECK_EQ(1, faults, "once");
	// mapped_ops has no access operation, yet the wrapper has one, which can be called and answers
	// with the error itself.
	CHECK_EQ(-EINVAL, vma.ops->access(&vma, 0, nullptr, 0, 0), "access without an access operation");
	// The area stays in use while its file is removed. The fault counter must remain at 1
	// afterwards, which shows that the creator's code is no longer entered.
	sysfs_remove_bin_file(test_kobj, &mapped_attr);
	CHECK_EQ(FAULT_RES_SIGBUS, vma.ops->fault(&vma, &req), "a fault after the file went is a bus error");
	CHECK_EQ(1, faults, "and reaches nothing");
	fput(file);
	sys_close(static_cast<unsigned int>(fd));

	long fd2 = open_path("/selftest/blob", O_RDONLY);
	filp *plain = fget(static_cast<unsigned int>(fd2));
	static vm_area_struct other;
	other.file = plain;
	CHECK_EQ(-ENODEV, plain->ops->mmap(plain, &other), "a file without mmap cannot be mapped");
	fput(plain);
	sys_close(static_cast<unsigned int>(fd2));
}

// ---- Directories and links ---------------------------------------------------------------

struct listing {
	// Sits inside the listing so that list_emit, which is handed just the context, can get back to
	// the whole structure with container_of.
	dir_walk_context ctx;
	char names[512];
	int used;
	int limit;  // entries accepted before refusing
};

int list_emit(dir_walk_context *ctx, const char *name, int len, loff_t, u64, unsigned int)
{
	listing *l = container_of(ctx, &listing::ctx);
	// A non-zero return stops the walk without recording the entry. With a limit of 2, two names
	// are taken and the third is refused, to be offered again in the next round. The 2 added to
	// len is for the space and the terminator.
	if (l->limit-- <= 0 || l->used + len + 2 > static_cast<int>(sizeof(l->names)))
		return 1;
	memcpy(l->names + l->used, name, static_cast<size_t>(len));
	l->used += len;
	l->names[l->used++] = ' ';
	l->names[l->used] = '\0';
	return 0;
}

// Lists a directory in calls of at most per_call entries.
void list_dir(const char *path, listing *l, int per_call)
{
	l->used = 0;
	l->names[0] = '\0';
	l->ctx.emit = list_emit;
	long fd = open_path(path, O_RDONLY | O_DIRECTORY);
	if (fd < 0)
		return;
	filp *file = fget(static_cast<unsigned int>(fd));
	// The bound of 20 rounds ends the loop even if the position does not reach its end value. At
	// two entries a round that allows 40.
	for (int round = 0; round < 20; round++) {
		l->limit = per_call;
		// The position is carried from the file to the context and back by hand, so that each
		// round resumes where the last one was refused.
		l->ctx.pos = file->pos;
		file->ops->iterate(file, &l->ctx);
		file->pos = l->ctx.pos;
		if (l->ctx.pos == 0x7fffffff)
			break;
	}
	fput(file);
	sys_close(static_cast<unsigned int>(fd));
}

// Matches whole names: the hit must begin the text or follow a space, and a space must come after
// it. So "." is not found inside "..".
bool listed(const listing *l, const char *name)
{
	size_t n = strlen(name);
	for (const char *p = l->names; (p = strstr(p, name)); p++)
		if ((p == l->names || p[-1] == ' ') && p[n] == ' ')
			return true;
	return false;
}

void test_directories_and_links()
{
	// Builds a/b/c and a/d/e below the test kobject, two branches that meet at a, so a link from c
	// to e has to climb before it descends.
	kobject *a = kobject_create_and_add("a", test_kobj);
	kobject *b = kobject_create_and_add("b", a);
	kobject *c = kobject_create_and_add("c", b);
	kobject *d = kobject_create_and_add("d", a);
	kobject *e = kobject_create_and_add("e", d);
	CHECK_EQ(0, sysfs_create_link(c, e, "to_e"), "a link in /a/b/c to /a/d/e");
	CHECK_EQ(0, sysfs_create_link(c, b, "up"), "a link to an ancestor");

	vfs_path p;
	CHECK_EQ(0, kern_path("/selftest/a/b/c/to_e", 0, &p), "the link is found");
	char text[64] = {};
	// The buffer is zeroed and one byte is kept back, so the text ends in a terminator whatever
	// readlink does.
	int n = p.dentry->inode->ops->readlink(p.dentry, uptr(text), sizeof(text) - 1);
	path_put(&p);
	// Seen from c, ".." is b and "../.." is a; "d/e" then leads down to the target. That makes 9
	// characters.
	check(n == 9 && strcmp(text, "../../d/e") == 0, "the link reads ../../d/e", 9, n);
	CHECK_EQ(static_cast<long>(S_IFDIR | 0755), mode_of("/selftest/a/b/c/to_e/."), "and leads to e");
	CHECK_EQ(static_cast<long>(S_IFLNK | 0777), mode_of("/selftest/a/b/c/up"), "a link's mode");
	CHECK_EQ(-EEXIST, sysfs_create_link(c, e, "to_e"), "a second link clashes");

	// Listing in pieces of two entries gives each entry once.
	static listing l;
	list_dir("/selftest/a/b/c", &l, 2);
	check(listed(&l, ".") && listed(&l, "..") && listed(&l, "to_e") && listed(&l, "up"),
	      "readdir in pieces lists every entry", 4, 0);
	// The four names with a space after each take 2 + 3 + 5 + 3 = 13 bytes. A repeated entry would
	// make the sum larger.
	CHECK_EQ(static_cast<int>(strlen(". .. to_e up ")), l.used, "and each once");

	// Renames and moves follow the kobject.
	CHECK_EQ(0, kobject_rename(e, "e2"), "rename e");
	check(exists("/selftest/a/d/e2") && !exists("/selftest/a/d/e"), "the directory is renamed", 0, 0);
	// The link was not touched, so it follows the target's node and not the name the target had
	// when the link was made.
	CHECK_EQ(static_cast<long>(S_IFDIR | 0755), mode_of("/selftest/a/b/c/to_e/."), "the link follows");
	CHECK_EQ(0, kobject_reparent(e, b), "move e2 under b");
	check(exists("/selftest/a/b/e2"), "the directory is moved", 0, 0);

	// Children are put before their parents, and e goes first although the link in c still leads
	// to it.
	kobject_put(e);
	kobject_put(d);
	kobject_put(c);
	check(!exists("/selftest/a/b/c"), "a released kobject's directory is gone", 0, 0);
	kobject_put(b);
	kobject_put(a);
}

void test_top_level()
{
	check(exists("/fs"), "/sys/fs exists after boot", 0, 0);
	static listing l;
	// With a limit of 100 the listing is not split on purpose, unlike the one made in pieces of
	// two.
	list_dir("/", &l, 100);
	check(listed(&l, "fs") && listed(&l, "selftest"), "the root lists fs and selftest", 0, 0);
	check(!listed(&l, "a"), "and not what lies below them", 0, 0);
}

int run(void *)
{
	task_struct *t = get_current();
	set_addr_limit(KERNEL_ADDR_LIMIT);

	fs_type_entry *type = get_fs_type("sysfs");
	check(type != nullptr, "sysfs is registered", 1, 0);
	if (!type)
		return 0;
	vfs_mount *mnt = vfs_kern_mount(type, 0, "sysfs", nullptr);
	check(!IS_ERR(mnt), "sysfs mounts", 0, IS_ERR(mnt) ? PTR_ERR(mnt) : 0);
	if (IS_ERR(mnt))
		return 0;
	// Root and working directory must be set before the first test, since the paths used there
	// start at the top of sysfs.
	vfs_path root = {mnt, mnt->mnt_root};
	fs_root_set(t->fs, &root);
	fs_cwd_set(t->fs, &root);

	test_attribute_files();
	test_top_level();
	test_groups();
	test_binary_file();
	test_poll();
	test_mapping();
	test_directories_and_links();
	kobject_put(test_kobj);
	check(!exists("/selftest"), "the kobject's directory goes with it", 0, 0);
	return 0;
}

}  // namespace

// Takes the place of the init thread's body. The boot phase has to run first, because run() looks
// up the registered sysfs type and needs a working worker for notifications.
extern "C" int __wrap__ZN5quarn16init_thread_mainEPv(void *)
{
	init_thread_boot_phase();
	run(nullptr);
	finish();
}
