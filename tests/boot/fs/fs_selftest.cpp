// The in-memory root and the directory calls after the real start-up:
// the init thread has unpacked the test archive into ramfs and opened the
// console; its exec of the first program is wrapped to run these checks
// instead (with the kernel's own pointers) and restart the board.
//
// Module requests are recorded (the wrap answers what the test asks for),
// so that the probe of an unclaimed character device can be seen.
#include <stdarg.h>

#include "binfmts.h"
#include "capability.h"
#include "cred.h"
#include "err.h"
#include "errno.h"
#include "exec.h"
#include "fs.h"
#include "kdev.h"
#include "libfs.h"
#include "../common/selftest_check.h"
#include "string.h"
#include "syscalls.h"
#include "task.h"
#include "vfs.h"
#include "vsprintf.h"

extern "C" {
// The linker's wrap option sends calls of a symbol to its __wrap_ name and keeps the replaced
// function reachable under __real_. The names already hold the mangled C++ symbol, so they are
// declared extern "C"; mangled a second time they would no longer match.
int __wrap__ZN5quarn20exec_program_by_pathEPNS_15pathname_recordEPKPKcS5_(
	quarn::pathname_record *name, const char *const *argv, const char *const *envp);
int __wrap__ZN5quarn16__request_moduleEbPKcz(bool wait, const char *fmt, ...);
int __real__ZN5quarn20exec_program_by_pathEPNS_15pathname_recordEPKPKcS5_(
	quarn::pathname_record *name, const char *const *argv, const char *const *envp);
}

namespace {

using namespace quarn;
using selftest::check;

// Both pointers address 32-bit words, so an index counts in steps of four bytes: uart[5] reads
// byte offset 20. volatile keeps each poll and the reset write as real accesses.
volatile u32 *const uart = reinterpret_cast<volatile u32 *>(0xB8058000);
volatile u32 *const reset_register = reinterpret_cast<volatile u32 *>(0xB8008000);

// Order matters: the summary is printed first, then the poll waits for the UART's status bit 0x40,
// and the reset is written last. The closing loop keeps the function from returning while the
// reset takes effect.
[[noreturn]] void finish()
{
	selftest::print_summary();
	while (!(uart[5] & 0x40))
		;
	*reset_register = 0x80000001;
	for (;;)
		barrier();
}

// Both values are converted to long. Where long has 32 bits a magic such as 0x858458f6 turns
// negative, but on both sides alike, so the comparison still holds.
void check_eq(long expected, long actual, const char *name) { check(expected == actual, name, expected, actual); }

// Just the type changes: the kernel address is passed on as it is and nothing is copied, so the
// string has to live until the call that uses it returns.
user_ptr<const char> K(const char *s) { return user_ptr<const char>(reinterpret_cast<uintptr_t>(s)); }
user_ptr<char> KB(char *s) { return user_ptr<char>(reinterpret_cast<uintptr_t>(s)); }

// Holds the text of the first four module requests, cut to 47 characters and a terminator. The
// slots are not cleared between tests, so look at request_count before trusting one.
char requests[4][48];
int request_count;
// What the wrapped module request returns; a test sets it before the open that is to trigger the
// request.
int request_answer;

// Makes a single read from the start of the file and returns its byte count, or the negative error
// of the open. No terminator is added, so a caller that wants a string leaves room for one in a
// zeroed buffer.
long read_file(const char *path, char *buf, size_t len)
{
	long fd = syscall_open(K(path), O_RDONLY, 0);
	if (fd < 0)
		return fd;
	long n = syscall_read(static_cast<unsigned int>(fd), KB(buf), len);
	sys_close(static_cast<unsigned int>(fd));
	return n;
}

// Creates the file or empties an existing one, so the content afterwards is just what this one
// write stored. A short write shows up as a smaller return value.
long write_file(const char *path, const char *buf, size_t len)
{
	long fd = syscall_open(K(path), O_WRONLY | O_CREAT | O_TRUNC, 0644);
	if (fd < 0)
		return fd;
	long n = syscall_write(static_cast<unsigned int>(fd), K(buf), len);
	sys_close(static_cast<unsigned int>(fd));
	return n;
}

// Returns null if the lookup fails. The path reference is dropped before the return, so the caller
// gets a bare pointer without a hold of its own; use it while the name still exists in the tree.
inode_cache *inode_of(const char *path)
{
	vfs_path p;
	if (kern_path(path, 0, &p))
		return nullptr;
	inode_cache *inode = p.dentry->inode;
	path_put(&p);
	return inode;
}

// Runs fn with the capability dropped from the effective set.
template <typename F>
long without_capability(int cap, F fn)
{
	// The capability is lowered in the set from prepare_creds, not in the task's current one.
	// After fn the old set is put back first and the changed one dropped second, so the task is
	// never left running on credentials whose reference has been given up.
	cred_jar *c = prepare_creds();
	cap_lower(c->cap_effective, cap);
	const cred_jar *old = override_creds(c);
	long r = fn();
	revert_creds(old);
	put_cred(c);
	return r;
}

void check_unpacked_archive()
{
	// Zeroed and read with one byte to spare, so the 18 bytes of text are followed by a terminator
	// and strcmp is valid.
	char buf[64] = {};
	check_eq(0, syscall_access(K("/etc/motd"), 0), "archive: /etc/motd exists");
	long n = read_file("/etc/motd", buf, sizeof(buf) - 1);
	check_eq(18, n, "archive: /etc/motd length");
	check(!strcmp(buf, "hello from ramfs!\n"), "archive: /etc/motd text", 0, 0);
	inode_cache *d = inode_of("/dev/null-ish");
	check(d && S_ISCHR(d->mode) && d->rdev == MKDEV(200, 7), "archive: device node 200:7", MKDEV(200, 7),
	      d ? d->rdev : 0);
	inode_cache *root = inode_of("/");
	check(root && root->sb->s_magic == 0x858458f6, "rootfs is ramfs", 0x858458f6, root ? root->sb->s_magic : 0);
}

void check_large_file()
{
	// Static, because 20000 bytes are too much for a kernel stack. With 4096-byte pages, 10000
	// bytes fill two pages and 1808 bytes of a third.
	static char out[10000], in[10000];
	// The period of 23 does not divide the page size, so the pages start with different letters:
	// 4096 % 23 is 2, giving 'c', and 8192 % 23 is 4, giving 'e'. Pages stored in the wrong order
	// would therefore fail the comparison.
	for (size_t i = 0; i < sizeof(out); i++)
		out[i] = static_cast<char>('a' + i % 23);
	check_eq(sizeof(out), write_file("/tmp/big", out, sizeof(out)), "3-page file written");
	check_eq(sizeof(in), read_file("/tmp/big", in, sizeof(in)), "3-page file read back");
	check(!memcmp(in, out, sizeof(in)), "3-page file contents", 0, 0);
	// A partial rewrite of a middle page keeps the rest.
	long fd = syscall_open(K("/tmp/big"), O_WRONLY, 0);
	// Offset 5000 is byte 904 of the second page, so the three bytes have old data on both sides
	// that must survive. The open above has no O_TRUNC for the same reason.
	syscall_lseek(static_cast<unsigned int>(fd), 5000, SEEK_SET);
	syscall_write(static_cast<unsigned int>(fd), K("XYZ"), 3);
	sys_close(static_cast<unsigned int>(fd));
	// The same change is made to the expected copy, so the whole file can be compared, not just
	// the rewritten bytes.
	memcpy(out + 5000, "XYZ", 3);
	read_file("/tmp/big", in, sizeof(in));
	check(!memcmp(in, out, sizeof(in)), "partial page rewrite", 0, 0);
	// Unlinked while open: the data stay until the last close.
	fd = syscall_open(K("/tmp/big"), O_RDONLY, 0);
	// The descriptor opened above keeps the file alive without a name. Its first byte must still
	// be the 'a' the pattern starts with.
	check_eq(0, syscall_unlink(K("/tmp/big")), "unlink of an open file");
	char c = 0;
	check_eq(1, syscall_read(static_cast<unsigned int>(fd), KB(&c), 1), "read after unlink");
	check_eq('a', c, "data after unlink");
	sys_close(static_cast<unsigned int>(fd));
	check_eq(-ENOENT, syscall_access(K("/tmp/big"), 0), "name gone after unlink");
}

void check_directory_calls()
{
	// The cases run from top to bottom and build on each other: the trailing-slash mkdir makes
	// /tmp/d for the later rmdir, unlink and rename cases, and /tmp/file becomes /tmp/file2, which
	// the link, symlink and chdir cases use. Moving or removing a case can change the result of
	// those after it.
	struct {
		const char *name;
		long expected;
		// A lambda without captures converts to a plain function pointer, so a case carries no
		// state of its own and names its paths as literals.
		long (*call)();
	} cases[] = {
		{"mkdir of an existing name", -EEXIST, [] { return syscall_mkdir(K("/tmp"), 0755); }},
		{"mkdir with a trailing slash", 0, [] { return syscall_mkdir(K("/tmp/d/"), 0755); }},
		{"mknod with a trailing slash", -ENOENT, [] { return syscall_mknod(K("/tmp/f/"), S_IFREG | 0644, 0); }},
		{"rmdir .", -EINVAL, [] { return syscall_rmdir(K("/tmp/.")); }},
		{"rmdir ..", -ENOTEMPTY, [] { return syscall_rmdir(K("/tmp/d/..")); }},
		{"rmdir /", -EBUSY, [] { return syscall_rmdir(K("/")); }},
		{"rmdir of a missing name", -ENOENT, [] { return syscall_rmdir(K("/tmp/nope")); }},
		{"mknod of a regular file", 0, [] { return syscall_mknod(K("/tmp/file"), S_IFREG | 0644, 0); }},
		{"unlink file/", -ENOTDIR, [] { return syscall_unlink(K("/tmp/file/")); }},
		{"unlink dir/", -EISDIR, [] { return syscall_unlink(K("/tmp/d/")); }},
		{"unlink of a directory", -EISDIR, [] { return syscall_unlink(K("/tmp/d")); }},
		{"mkdir below", 0, [] { return syscall_mkdir(K("/tmp/d/sub"), 0755); }},
		{"rmdir of a non-empty directory", -ENOTEMPTY, [] { return syscall_rmdir(K("/tmp/d")); }},
		{"rename into its own subdirectory", -EINVAL,
		 [] { return syscall_rename(K("/tmp/d"), K("/tmp/d/sub/x")); }},
		{"rename onto its own ancestor", -ENOTEMPTY,
		 [] { return syscall_rename(K("/tmp/d/sub"), K("/tmp")); }},
		{"renameat2 flags 0x3", -EINVAL,
		 [] { return syscall_renameat2(AT_FDCWD, K("/tmp/file"), AT_FDCWD, K("/tmp/x"), 3); }},
		{"renameat2 flags 0x8", -EINVAL,
		 [] { return syscall_renameat2(AT_FDCWD, K("/tmp/file"), AT_FDCWD, K("/tmp/x"), 8); }},
		{"RENAME_NOREPLACE onto an existing name", -EEXIST,
		 [] { return syscall_renameat2(AT_FDCWD, K("/tmp/file"), AT_FDCWD, K("/tmp/d"), 1); }},
		{"rename of a file", 0, [] { return syscall_rename(K("/tmp/file"), K("/tmp/file2")); }},
		{"old name gone after rename", -ENOENT, [] { return syscall_access(K("/tmp/file"), 0); }},
		{"rename onto itself through a link", 0,
		 [] {
			 // After the link both names lead to one inode, and a rename between two such names
			 // succeeds without doing anything. That is why the next case still finds /tmp/file2.
			 // A failed link is returned as it is, so it is not hidden by the rename.
			 long r = syscall_link(K("/tmp/file2"), K("/tmp/file3"));
			 return r ? r : syscall_rename(K("/tmp/file2"), K("/tmp/file3"));
		 }},
		{"both names stay", 0, [] { return syscall_access(K("/tmp/file2"), 0); }},
		{"mknod of a directory type", -EPERM, [] { return syscall_mknod(K("/tmp/n"), S_IFDIR | 0755, 0); }},
		{"mknod of a bad type", -EINVAL, [] { return syscall_mknod(K("/tmp/n"), 0170000 | 0755, 0); }},
		{"mknod of a device without CAP_MKNOD", -EPERM,
		 [] {
			 // The three refused mknod cases share the name /tmp/n. As each must fail, the name
			 // stays free, and -EEXIST cannot take the place of the error under test.
			 return without_capability(CAP_MKNOD, [] { return syscall_mknod(K("/tmp/n"), S_IFCHR | 0600, 0x103); });
		 }},
		{"mknod of a FIFO", 0, [] { return syscall_mknod(K("/tmp/fifo"), S_IFIFO | 0600, 0); }},
		{"link of a directory", -EPERM, [] { return syscall_link(K("/tmp/d"), K("/tmp/dl")); }},
		{"linkat with bad flags", -EINVAL,
		 [] { return syscall_linkat(AT_FDCWD, K("/tmp/file2"), AT_FDCWD, K("/tmp/l"), 0x1); }},
		{"unlinkat with bad flags", -EINVAL, [] { return syscall_unlinkat(AT_FDCWD, K("/tmp/d"), 0x100); }},
		{"unlinkat removing a directory", 0, [] { return syscall_unlinkat(AT_FDCWD, K("/tmp/d/sub"), 0x200); }},
		{"symlink", 0, [] { return syscall_symlink(K("file2"), K("/tmp/sl")); }},
		{"access through the symlink", 0, [] { return syscall_access(K("/tmp/sl"), 4); }},
		{"access mode 8", -EINVAL, [] { return syscall_access(K("/tmp/file2"), 8); }},
		{"chdir to a file", -ENOTDIR, [] { return syscall_chdir(K("/tmp/file2")); }},
		{"chroot of a missing directory", -ENOENT,
		 [] { return without_capability(CAP_SYS_CHROOT, [] { return syscall_chroot(K("/nope")); }); }},
		{"chroot without CAP_SYS_CHROOT", -EPERM,
		 [] { return without_capability(CAP_SYS_CHROOT, [] { return syscall_chroot(K("/tmp")); }); }},
		{"fchdir to a file", -ENOTDIR,
		 [] {
			 // fchdir takes a descriptor, so the file is opened first; the result is kept in r so
			 // that the close cannot replace it.
			 long fd = syscall_open(K("/tmp/file2"), O_RDONLY, 0);
			 long r = syscall_fchdir(static_cast<unsigned int>(fd));
			 sys_close(static_cast<unsigned int>(fd));
			 return r;
		 }},
	};
	// Both chroot cases run without the capability, yet expect -ENOENT for the missing name and
	// -EPERM for the existing one: the lookup comes before the permission check.
	for (auto &c : cases)
		check_eq(c.expected, c.call(), c.name);

	// A subdirectory's ".." counts as a link to its parent, so /tmp must gain one link with /tmp/e
	// and lose it again. The inode pointer stays usable because /tmp itself is not removed.
	inode_cache *tmp = inode_of("/tmp");
	unsigned int before = tmp->nlink;
	syscall_mkdir(K("/tmp/e"), 0700);
	check_eq(before + 1, tmp->nlink, "mkdir raises the parent's link count");
	syscall_rmdir(K("/tmp/e"));
	check_eq(before, tmp->nlink, "rmdir lowers it again");

	// A relative name after chdir, and the umask on a new file.
	check_eq(0, syscall_chdir(K("/tmp")), "chdir");
	check_eq(0, syscall_mknod(K("rel"), S_IFREG | 0666, 0), "mknod relative to the working directory");
	// 0666 with the umask bits 022 cleared gives 0644. If the node is missing, -1 is compared
	// instead, which fails the check without touching a null pointer.
	inode_cache *rel = inode_of("/tmp/rel");
	check_eq(0644, rel ? rel->mode & 07777 : -1, "umask 022 applied");
	// Later checks start from the root directory again.
	syscall_chdir(K("/"));
}

void check_char_devices()
{
	// Reset right before the open, so that just the requests of this open are counted.
	request_count = 0;
	request_answer = -ENOENT;
	long fd = syscall_open(K("/dev/null-ish"), O_RDONLY, 0);
	check_eq(-ENXIO, fd, "open of a character node without a driver");
	check_eq(1, request_count, "one module request");
	check(request_count >= 1 && !strcmp(requests[0], "char-major-200-7"), "request char-major-200-7", 0, 0);
	request_count = 0;
	// With the negative answer above, the open stopped after the name with major and minor. A
	// positive answer makes it go on to the name with the major alone, so two requests are
	// expected, and the second is in slot 1.
	request_answer = 1;
	syscall_open(K("/dev/null-ish"), O_RDONLY, 0);
	check_eq(2, request_count, "a positive answer asks for the major too");
	check(request_count >= 2 && !strcmp(requests[1], "char-major-200"), "request char-major-200", 0, 0);

	// The console's node opens through the registry.
	fd = syscall_open(K("/dev/console"), O_RDWR, 0);
	check(fd >= 0, "open of /dev/console", 0, fd);
	if (fd >= 0)
		sys_close(static_cast<unsigned int>(fd));
}

void check_ramfs_mount()
{
	// The reference from this lookup covers the three mounts below and is given back by
	// fs_type_put at the end.
	fs_type_entry *type = get_fs_type("ramfs");
	check(type != nullptr, "ramfs is registered", 1, type != nullptr);
	if (!type)
		return;
	char options[] = "mode=1777,size=10";
	vfs_mount *mnt = vfs_kern_mount(type, 0, "none", options);
	check(!IS_ERR(mnt), "mount -o mode=1777,size=10", 0, PTR_ERR_OR_ZERO(mnt));
	if (!IS_ERR(mnt)) {
		check_eq(S_IFDIR | 01777, mnt->mnt_sb->s_root->inode->mode, "root mode 01777");
		// Compared with a fresh literal and not with the options array, so the check does not
		// depend on what the mount did to that array.
		const char *saved = mnt->mnt_sb->s_options;
		check(saved && !strcmp(saved, "mode=1777,size=10"), "options kept as given", 0, 0);
		check_eq(0x858458f6, static_cast<long>(mnt->mnt_sb->s_magic), "ramfs magic");
		mntput(mnt);
	}
	char bad[] = "mode=abc";
	// "abc" has no octal digit to start a number with. The failure arrives as an error pointer, so
	// there is no mount to release before mnt is used again.
	mnt = vfs_kern_mount(type, 0, "none", bad);
	check_eq(-EINVAL, PTR_ERR_OR_ZERO(mnt), "mode=abc");
	mnt = vfs_kern_mount(type, 0, "none", nullptr);
	check(!IS_ERR(mnt) && mnt->mnt_sb->s_root->inode->mode == (S_IFDIR | 0755), "default mode 0755", 0755,
	      IS_ERR(mnt) ? -1 : mnt->mnt_sb->s_root->inode->mode & 07777);
	if (!IS_ERR(mnt))
		mntput(mnt);
	fs_type_put(type);
}

// Directory listing from the dentry cache: the dots, each name once, a
// seek past the end reads nothing.
struct listing {
	// Embedded, not pointed to: collect gets the address of this member and works its way back to
	// the enclosing listing.
	dir_walk_context ctx;
	int count;
	bool saw_a, saw_b;
};

// Called once for each directory entry. The name is judged by length and first character, so no
// terminator is needed; "." and ".." raise the count but set neither flag. Returning 0 asks for
// the next entry.
int collect(dir_walk_context *ctx, const char *name, int len, loff_t, u64, unsigned int)
{
	auto *l = container_of(ctx, &listing::ctx);
	l->count++;
	if (len == 1 && name[0] == 'a')
		l->saw_a = true;
	if (len == 1 && name[0] == 'b')
		l->saw_b = true;
	return 0;
}

// A mount without execution: nothing on it opens for execution.
void check_noexec_mount()
{
	// Created with execute permission, so that the mount flag is what decides between the two
	// open_exec calls below.
	sys_close(static_cast<unsigned int>(syscall_open(K("/tmp/exe"), O_WRONLY | O_CREAT, 0755)));
	vfs_path root;
	kern_path("/", 0, &root);
	int saved = root.mnt->mnt_flags;
	// /tmp is a plain directory on the root mount, so the flag set here covers /tmp/exe. The path
	// reference is held until the end, which keeps root.mnt valid for the restore.
	root.mnt->mnt_flags |= mntf_noexec;
	filp *f = open_exec("/tmp/exe");
	check_eq(-EACCES, PTR_ERR_OR_ZERO(f), "exec on a noexec mount");
	// Put back at once: left set, the flag would also block the second open_exec, which shows that
	// the refusal came from the flag and not from the file.
	root.mnt->mnt_flags = saved;
	f = open_exec("/tmp/exe");
	check(!IS_ERR(f), "exec once the mount allows it", 0, PTR_ERR_OR_ZERO(f));
	if (!IS_ERR(f))
		exec_file_release(f);
	path_put(&root);
}

void check_readdir()
{
	syscall_mkdir(K("/tmp/ls"), 0755);
	syscall_mknod(K("/tmp/ls/a"), S_IFREG | 0644, 0);
	syscall_mknod(K("/tmp/ls/b"), S_IFREG | 0644, 0);
	filp *dir = filp_open("/tmp/ls", O_RDONLY | O_DIRECTORY, 0);
	check(!IS_ERR(dir), "open of a directory", 0, PTR_ERR_OR_ZERO(dir));
	if (IS_ERR(dir))
		return;
	// The context starts at position 0 with collect as its callback. The expected count of 4 is
	// ".", "..", "a" and "b".
	listing l = {{collect, 0}, 0, false, false};
	dir->ops->iterate(dir, &l.ctx);
	check_eq(4, l.count, "readdir: dots and two names");
	check(l.saw_a && l.saw_b, "readdir: both names", 1, l.saw_a && l.saw_b);
	check_eq(10, dir->ops->llseek(dir, 10, SEEK_SET), "seek past the end");
	// Starts at the position the seek left in the file, 10, which is beyond the four entries.
	listing after = {{collect, dir->pos}, 0, false, false};
	dir->ops->iterate(dir, &after.ctx);
	check_eq(0, after.count, "nothing after a seek past the end");
	check_eq(-EINVAL, dir->ops->llseek(dir, -1, SEEK_SET), "negative seek");
	check_eq(-EISDIR, dir->ops->read(dir, KB(nullptr), 1, &dir->pos), "read of a directory");
	filp_close(dir, nullptr);
}

// The library's transaction and numeric attribute files, on a file record
// of their own.
int attr_gets;
// Seven digits and the newline make eight bytes, which the test reads in two parts of 3 and 5.
u64 attr_value = 1234567;
int attr_get(void *, u64 *val)
{
	// Counts the calls, to show that a second partial read continues in the text already formatted
	// instead of fetching the value anew.
	attr_gets++;
	*val = attr_value;
	return 0;
}
int attr_set(void *, u64 val)
{
	attr_value = val;
	return 0;
}

void check_libfs_helpers()
{
	static char request[4096];
	memset(request, 'r', sizeof(request));
	filp f = {};
	// 4091 bytes is the largest request accepted here; the record g below shows 4092 being
	// refused.
	char *data = simple_transaction_get(&f, K(request), 4091);
	check(!IS_ERR(data), "transaction of 4091 bytes", 0, PTR_ERR_OR_ZERO(data));
	// Declares a response of five bytes, which is why the later read returns 5 although out has
	// room for 8. The refused second request in between must not disturb it.
	simple_transaction_set(&f, 5);
	check_eq(-EBUSY, PTR_ERR_OR_ZERO(simple_transaction_get(&f, K(request), 10)), "a second request");
	char out[8] = {};
	loff_t pos = 0;
	check_eq(5, simple_transaction_read(&f, KB(out), sizeof(out), &pos), "the first response stays readable");
	simple_transaction_release(nullptr, &f);
	// A fresh file record, so that the size is what gets refused and not a second request on a
	// used record.
	filp g = {};
	check_eq(-EFBIG, PTR_ERR_OR_ZERO(simple_transaction_get(&g, K(request), 4092)), "transaction of 4092 bytes");

	inode_cache inode = {};
	filp a = {};
	check_eq(0, simple_attr_open(&inode, &a, attr_get, attr_set, "%llu\n"), "attribute open");
	char text[16] = {};
	pos = 0;
	check_eq(3, simple_attr_read(&a, KB(text), 3, &pos), "attribute read, first part");
	// Continues at position 3 and gets "4567\n". The limit of 12 bytes from text + 3 leaves the
	// last byte of the zeroed array alone as terminator.
	check_eq(5, simple_attr_read(&a, KB(text + 3), sizeof(text) - 4, &pos), "attribute read, the rest");
	check(!strcmp(text, "1234567\n"), "attribute text", 0, 0);
	check_eq(1, attr_gets, "the value is formatted once");
	pos = 0;
	// Parsing stops at the 'a', so the value becomes 12, but the full length of 5 is returned; a
	// smaller count would make a writer send "abc" again.
	check_eq(5, simple_attr_write(&a, K("12abc"), 5, &pos), "attribute write reports every byte");
	check_eq(12, static_cast<long>(attr_value), "attribute write sets the number");
	simple_attr_release(&inode, &a);
	pos = -1;
	check_eq(-EINVAL, simple_read_from_buffer(user_ptr<void>(reinterpret_cast<uintptr_t>(out)), 1, &pos, text, 4),
		 "read from a buffer at a negative position");

	// The target holds x and the source is empty, so the target's content is the reason for the
	// refusal. The rmdir at the end also proves that /tmp/mover kept its old name.
	syscall_mkdir(K("/tmp/full"), 0755);
	syscall_mknod(K("/tmp/full/x"), S_IFREG | 0644, 0);
	syscall_mkdir(K("/tmp/mover"), 0755);
	check_eq(-ENOTEMPTY, syscall_rename(K("/tmp/mover"), K("/tmp/full")), "rename over a non-empty directory");
	check_eq(0, syscall_access(K("/tmp/full/x"), 0), "nothing changed by the refused rename");
	check_eq(0, syscall_rmdir(K("/tmp/mover")), "rmdir of an empty directory");
}

}  // namespace

int __wrap__ZN5quarn16__request_moduleEbPKcz(bool, const char *fmt, ...)
{
	// Requests beyond the fourth are counted but their text is not stored, so the count stays
	// exact without writing past the array.
	if (request_count < 4) {
		va_list args;
		va_start(args, fmt);
		vsnprintf(requests[request_count], sizeof(requests[0]), fmt, args);
		va_end(args);
	}
	request_count++;
	return request_answer;
}

int __wrap__ZN5quarn20exec_program_by_pathEPNS_15pathname_recordEPKPKcS5_(pathname_record *name,
									  const char *const *argv,
									  const char *const *envp)
{
	// The helpers' programs (hotplug, module loader) start as usual.
	if (get_current()->pid != 1)
		return __real__ZN5quarn20exec_program_by_pathEPNS_15pathname_recordEPKPKcS5_(name, argv, envp);
	// For process 1 the real function is not called, so the name record it was handed is released
	// here.
	if (!IS_ERR_OR_NULL(name))
		pathname_put(name);
	// The console is descriptor 0, 1 and 2 already.
	check_eq(0, sys_dup(0) - 3, "descriptors 0-2 are taken");
	// dup returns the lowest free descriptor, 3 if 0 to 2 are in use; it is closed again so that
	// it does not stay open through the checks.
	sys_close(3);
	check_unpacked_archive();
	// Comes after the archive check and before the checks that work below /tmp. The first
	// directory case also relies on it, expecting -EEXIST.
	check_eq(0, syscall_mkdir(K("/tmp"), 01777), "mkdir /tmp");
	check_large_file();
	check_directory_calls();
	check_char_devices();
	check_ramfs_mount();
	check_readdir();
	check_libfs_helpers();
	check_noexec_mount();
	// Does not return, so process 1 never goes on to the program it asked for.
	finish();
}
