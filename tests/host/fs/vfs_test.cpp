// The VFS core on the host over the test file system (test_fs.cpp): each
// table row names the rule it protects.
#include "host_first.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fake_fs.h"
#include "fakes.h"
#include "internal.h"
#include "sched.h"
#include "seq_file.h"
#include "task.h"

using namespace quarn;
using fake_fs::U;

namespace {

// Drives the VFS system calls over the in-memory tree and compares descriptors, error codes and
// state with fixed expectations. The fixture boots the file system on first use, starts each test
// as the privileged user and closes leftover descriptors afterwards. The tree itself lives as long
// as the process, so tests plant their inodes in a directory of their own and then reach them by
// path. The task, the superblock flags and the file limit are shared too, and a test that changes
// them puts them back. The hash, path text and sequence file tests need no mount and work on local
// buffers.
class Vfs : public ::testing::Test {
protected:
	void SetUp() override
	{
		fake_fs::boot();
		fake_fs::set_user(0, 0);
	}
	void TearDown() override
	{
		files_cache *files = get_current()->files;
		// Runs even after a failed ASSERT. The next test counts on an empty table:
		// OpenBeyondNofileLimit, for one, expects its third open to return 2.
		for (unsigned int fd = 0; fd < files->fdt->max_fds; fd++)
			if (files->fdt->fd[fd])
				sys_close(fd);
		fake_fs::set_user(0, 0);
	}
	// A fresh directory per test, named after it.
	inode_cache *dir(const char *name)
	{
		// Mode 0777 lets tests that switch to uid 1000 still walk through the directory.
		return fake_fs::mkdir(fake_fs::root_inode(), name, 0777);
	}
	long open(const std::string &path, int flags, umode_t mode = 0644)
	{
		return syscall_open(U(path.c_str()), flags, mode);
	}
};

// --- Name hash and dentry names -----------------------------------------

TEST(NameHash, KnownValues)
{
	// For each byte c the hash adds (c << 4) + (c >> 4) and multiplies the sum by 11. 'a' is 0x61,
	// so 0x610 + 6 = 0x616, and times 11 that is 0x42f2. For ".." the second round starts from
	// 0x1fb6, so the order of bytes matters.
	struct {
		const char *name;
		u32 hash;
	} cases[] = {
		{"a", 0x42f2},	      // one byte
		{".", 0x1fb6},	      // the dot entry
		{"..", 0x17c88},      // dot-dot
		{"abc", 0x22d0aa},    // several bytes
	};
	for (auto &c : cases)
		EXPECT_EQ(c.hash, full_name_hash(c.name, static_cast<unsigned int>(strlen(c.name)))) << c.name;
}

TEST_F(Vfs, NameInlineUpTo39Bytes)
{
	inode_cache *d = dir("names");
	dentry *parent = d_alloc_name(fake_fs::mount()->mnt_root, "names");
	// The two lengths sit on either side of the limit: with its NUL, the 39-byte name takes 40
	// bytes and the other 41. Whether a name is inline shows in the pointers, since name then
	// points at inline_name.
	std::string n39(39, 'x'), n40(40, 'y');
	dentry *a = d_alloc_name(parent, n39.c_str());
	dentry *b = d_alloc_name(parent, n40.c_str());
	EXPECT_EQ(a->inline_name, a->name) << "39 bytes fit inline";
	EXPECT_NE(b->inline_name, b->name) << "40 bytes need an external name";
	EXPECT_EQ(n40, std::string(b->name));
	dput(a);
	dput(b);
	dput(parent);
	(void)d;
}

// --- Descriptor tables ----------------------------------------------------

TEST_F(Vfs, TableGrowsTo256Then512)
{
	fake_fs::mkfile(dir("grow"), "f");
	long fd0 = open("/grow/f", O_RDONLY);
	ASSERT_GE(fd0, 0);
	files_cache *files = get_current()->files;
	long last = fd0;
	// dup hands out the lowest free descriptor, so this fills the table up to 31 without a gap.
	// The next dup then has to grow it.
	while (last < 31)
		last = sys_dup(static_cast<unsigned int>(fd0));
	EXPECT_EQ(32u, files->fdt->max_fds) << "32 descriptors fit the embedded table";
	EXPECT_EQ(32, sys_dup(static_cast<unsigned int>(fd0))) << "lowest free descriptor";
	EXPECT_EQ(256u, files->fdt->max_fds) << "the 33rd descriptor grows the table to 256";
	// Index 256 needs 257 slots, one more than the table has. dup2 picks the slot directly, so the
	// descriptors in between stay free.
	EXPECT_EQ(256, syscall_dup2(static_cast<unsigned int>(fd0), 256));
	EXPECT_EQ(512u, files->fdt->max_fds) << "descriptor 256 grows it to 512";
	EXPECT_EQ(511, syscall_dup2(static_cast<unsigned int>(fd0), 511));
	EXPECT_EQ(512u, files->fdt->max_fds) << "descriptor 511 still fits";
}

TEST_F(Vfs, DupFamilyErrors)
{
	fake_fs::mkfile(dir("dup"), "f");
	long fd = open("/dup/f", O_RDONLY);
	ASSERT_GE(fd, 0);
	unsigned int u = static_cast<unsigned int>(fd);
	// dup2 and dup3 differ when both numbers are equal: dup3 refuses, while dup2 returns the
	// number if it is open and -EBADF if not. Descriptor 100 serves as the closed one throughout.
	EXPECT_EQ(-EINVAL, syscall_dup3(u, u, 0)) << "dup3 onto itself";
	EXPECT_EQ(-EINVAL, syscall_dup3(u, u + 1, 0x1)) << "dup3 with a flag other than O_CLOEXEC";
	EXPECT_EQ(fd, syscall_dup2(u, u)) << "dup2 onto itself when open";
	EXPECT_EQ(-EBADF, syscall_dup2(100, 100)) << "dup2 onto itself when closed";
	EXPECT_EQ(-EBADF, sys_close(100)) << "close of a free descriptor";
	EXPECT_EQ(-EBADF, sys_dup(100)) << "dup of a free descriptor";
	EXPECT_EQ(-EBADF, syscall_dup2(u, 5000)) << "target beyond RLIMIT_NOFILE";
	// Sets close-on-exec on 40 first, so that the dup2 onto the same, now open, descriptor has a
	// flag to clear.
	long d = syscall_dup3(u, 40, O_CLOEXEC);
	EXPECT_EQ(40, d);
	EXPECT_TRUE(fd_get_close_on_exec(40));
	EXPECT_EQ(40, syscall_dup2(u, 40));
	EXPECT_FALSE(fd_get_close_on_exec(40)) << "dup2 clears close-on-exec of the target";
}

TEST_F(Vfs, OpenBeyondNofileLimit)
{
	fake_fs::mkfile(dir("limit"), "f");
	signal_cache sig = {};
	// A limit of 3 allows descriptors 0, 1 and 2, so the fourth open fails.
	sig.rlim[RLIMIT_NOFILE].rlim_cur = 3;
	sig.rlim[RLIMIT_NOFILE].rlim_max = 3;
	get_current()->signal = &sig;
	long a = open("/limit/f", O_RDONLY), b = open("/limit/f", O_RDONLY), c = open("/limit/f", O_RDONLY);
	EXPECT_EQ(2, c);
	EXPECT_EQ(-EMFILE, open("/limit/f", O_RDONLY)) << "no descriptor below the soft limit";
	// sig lives on this stack frame, so the task must let go of it before the test returns. The
	// checks above are EXPECTs, which do not leave early and skip this line.
	get_current()->signal = nullptr;
	(void)a;
	(void)b;
}

TEST_F(Vfs, FileLimitEnfileAndOneMessage)
{
	fake_fs::mkfile(dir("nfile"), "f");
	ASSERT_GE(open("/nfile/f", O_RDONLY), 0);  // at least one file counted
	unsigned long saved = files_stat[2];
	// Sets the limit to the number of files already allocated, so one more would exceed it. The
	// file opened above stays open and keeps that number above zero.
	files_stat[2] = static_cast<unsigned long>(filp_count_allocated());
	// The limit binds unprivileged callers only; as user 0 the two opens below would succeed.
	fake_fs::set_user(1000, 1000);
	fakes::clear_kernel_log();
	EXPECT_EQ(-ENFILE, open("/nfile/f", O_RDONLY));
	EXPECT_EQ(-ENFILE, open("/nfile/f", O_RDONLY));
	std::string log = fakes::kernel_log();
	size_t first = log.find("VFS: file-max limit");
	EXPECT_NE(std::string::npos, first) << log;
	// Searching from one past the first match finds a second message if the second refused open
	// printed one.
	EXPECT_EQ(std::string::npos, log.find("VFS: file-max limit", first + 1)) << "printed once: " << log;
	fake_fs::set_user(0, 0);
	EXPECT_GE(open("/nfile/f", O_RDONLY), 0) << "a privileged open still succeeds";
	// The limit is global, and left this low it would fail unprivileged opens in later tests.
	files_stat[2] = saved;
}

// --- Path walk ------------------------------------------------------------

TEST_F(Vfs, WalkRules)
{
	inode_cache *w = dir("walk");
	inode_cache *a = fake_fs::mkdir(w, "a");
	fake_fs::mkfile(a, "file");
	fake_fs::mkdir(a, "sub");
	// An expected value of 1 stands for any descriptor, since the number itself is not the point.
	// In "/walk/a/file/x" the walk stops at the file before it looks for x, hence -ENOTDIR and not
	// -ENOENT. In "/../../walk" both ".." steps leave the walk at the root.
	struct {
		const char *path;
		int flags;
		long expect;  // 1: succeeds
		const char *why;
	} cases[] = {
		{"//walk/a/file", O_RDONLY, 1, "repeated slashes are one"},
		{"/walk/a/sub/", O_RDONLY, 1, "a trailing slash on a directory"},
		{"/walk/a/file/", O_RDONLY, -ENOTDIR, "a trailing slash requires a directory"},
		{"/walk/a/file/x", O_RDONLY, -ENOTDIR, "a file in the middle"},
		{"/walk/a/none", O_RDONLY, -ENOENT, "a missing last component"},
		{"/walk/none/file", O_RDONLY, -ENOENT, "a missing middle component"},
		{"/../../walk/a/file", O_RDONLY, 1, "'..' at the root stays there"},
		{"/walk/a/sub/../file", O_RDONLY, 1, "'..' goes up"},
		{"/walk/a/./file", O_RDONLY, 1, "'.' stays"},
		{"", O_RDONLY, -ENOENT, "an empty name"},
	};
	for (auto &c : cases) {
		long r = open(c.path, c.flags);
		if (c.expect == 1)
			EXPECT_GE(r, 0) << c.why << ": " << c.path;
		else
			EXPECT_EQ(c.expect, r) << c.why << ": " << c.path;
		if (r >= 0)
			sys_close(static_cast<unsigned int>(r));
	}
}

TEST_F(Vfs, NameLengthLimit)
{
	// With the NUL, 4095 characters fill 4096 bytes exactly. The first path is one 4094-byte
	// component, and -ENOENT shows that it got as far as a lookup: test_lookup sets no limit on a
	// component's length.
	std::string ok = "/" + std::string(4094, 'a');     // 4095 characters
	std::string too = "/" + std::string(4095, 'a');    // 4096 characters
	EXPECT_EQ(-ENOENT, open(ok, O_RDONLY)) << "4095 characters are accepted (and not found)";
	EXPECT_EQ(-ENAMETOOLONG, open(too, O_RDONLY)) << "4096 characters are refused";
}

TEST_F(Vfs, NestedLinksEightDeep)
{
	// Each body names the next link as a middle component ("p2/."); the
	// innermost names the directory that holds x.
	inode_cache *d = dir("nest");
	inode_cache *t = fake_fs::mkdir(d, "t");
	fake_fs::mkfile(t, "x");
	// build(8, "p") makes p1 -> "p2/.", p2 -> "p3/." and so on to p8 -> "t". The "/." makes the
	// next link a middle component, so it is resolved while the current one is still being
	// followed, and the depth grows by one per link.
	auto build = [&](int depth, const char *prefix) {
		for (int i = 1; i <= depth; i++) {
			std::string name = std::string(prefix) + std::to_string(i);
			std::string body = i == depth ? "t" : std::string(prefix) + std::to_string(i + 1) + "/.";
			fake_fs::mklink(d, name.c_str(), body);
		}
	};
	build(8, "p");
	build(9, "q");
	long r = open("/nest/p1/x", O_RDONLY);
	EXPECT_GE(r, 0) << "8 nested links";
	EXPECT_EQ(-ELOOP, open("/nest/q1/x", O_RDONLY)) << "9 nested links";
	// Checked after the -ELOOP walk as well, because a count left above zero would reduce the
	// depth that later walks may use.
	EXPECT_EQ(0, get_current()->link_count) << "the nesting count is back";
}

TEST_F(Vfs, StraightChainOf40)
{
	inode_cache *d = dir("chain");
	fake_fs::mkfile(d, "end");
	// Here a body is just the next name, so the next link is a final component and the links
	// follow one another without nesting. This reaches the limit on the total number of links: c1
	// to c40 make 40, e1 to e41 one too many.
	auto build = [&](int n, const char *prefix) {
		for (int i = 1; i <= n; i++) {
			std::string name = std::string(prefix) + std::to_string(i);
			std::string body = i == n ? "end" : std::string(prefix) + std::to_string(i + 1);
			fake_fs::mklink(d, name.c_str(), body);
		}
	};
	build(40, "c");
	build(41, "e");
	EXPECT_GE(open("/chain/c1", O_RDONLY), 0) << "40 links in a chain";
	EXPECT_EQ(-ELOOP, open("/chain/e1", O_RDONLY)) << "41 links in a chain";
}

// --- Open -----------------------------------------------------------------

TEST_F(Vfs, OpenRules)
{
	inode_cache *d = dir("open");
	fake_fs::mkfile(d, "file");
	fake_fs::mkdir(d, "sub");
	fake_fs::mklink(d, "dangling", "nowhere");
	fake_fs::mklink(d, "link", "file");
	// The rows run in order over the same directory. "created" must not exist before the last row,
	// or the exclusive create would fail. "nowhere" is never made, so the row with the dangling
	// link shows that O_EXCL judges the link's own name and not its target.
	struct {
		const char *path;
		int flags;
		long expect;
		const char *why;
	} cases[] = {
		{"/open/file", O_CREAT | O_RDWR, 1, "O_CREAT on an existing file opens it"},
		{"/open/file", O_CREAT | O_EXCL | O_RDWR, -EEXIST, "O_CREAT|O_EXCL on an existing name"},
		{"/open/dangling", O_CREAT | O_EXCL | O_RDWR, -EEXIST, "O_CREAT|O_EXCL on a dangling link"},
		{"/open/sub", O_CREAT | O_RDONLY, -EISDIR, "O_CREAT on a directory"},
		{"/open/new/", O_CREAT | O_RDWR, -EISDIR, "O_CREAT with a trailing slash"},
		{"/open/sub", O_RDWR, -EISDIR, "a directory for writing"},
		{"/open/link", O_NOFOLLOW | O_RDONLY, -ELOOP, "O_NOFOLLOW on a link"},
		{"/open/link", O_RDONLY, 1, "a final link is followed"},
		{"/open/file", O_TMPFILE | O_RDONLY, -EINVAL, "O_TMPFILE without write access"},
		{"/open/file", 0x400000 | O_RDWR, -EINVAL, "the temporary bit without O_DIRECTORY"},
		{"/open/file", O_DIRECTORY, -ENOTDIR, "O_DIRECTORY on a file"},
		{"/open/created", O_CREAT | O_EXCL | O_WRONLY, 1, "exclusive create of a new name"},
	};
	for (auto &c : cases) {
		long r = open(c.path, c.flags);
		if (c.expect == 1)
			EXPECT_GE(r, 0) << c.why;
		else
			EXPECT_EQ(c.expect, r) << c.why;
		if (r >= 0)
			sys_close(static_cast<unsigned int>(r));
	}
}

TEST_F(Vfs, OpenPathNoFollowOpensTheLink)
{
	inode_cache *d = dir("opath");
	fake_fs::mkfile(d, "file");
	inode_cache *link = fake_fs::mklink(d, "link", "file");
	long fd = open("/opath/link", O_PATH | O_NOFOLLOW);
	ASSERT_GE(fd, 0);
	// fget_raw also returns path-only files, where fget gives null. It takes a reference, which
	// the fput below gives back.
	filp *f = fget_raw(static_cast<unsigned int>(fd));
	ASSERT_NE(nullptr, f);
	// Comparing pointers works because test_lookup hands out the very inode that mklink stored in
	// the map.
	EXPECT_EQ(link, f->inode) << "the link itself";
	// An exact match, so neither the read nor the write bit is set.
	EXPECT_EQ(FMODE_PATH, f->mode);
	EXPECT_EQ(nullptr, fget(static_cast<unsigned int>(fd))) << "path-only files are invisible to fget";
	fput(f);
	char buf[4];
	EXPECT_EQ(-EBADF, syscall_read(static_cast<unsigned int>(fd), U(buf), sizeof(buf)));
}

TEST_F(Vfs, RunningProgramIsTextBusy)
{
	inode_cache *prog = fake_fs::mkfile(dir("txt"), "prog", 0755);
	// A negative count denies writers and a positive one counts them, so the same field goes from
	// -1 to 0, then to 1 with the open below.
	atomic_set(&prog->writecount, -1);  // denied while it is executed
	EXPECT_EQ(-ETXTBSY, open("/txt/prog", O_WRONLY));
	atomic_set(&prog->writecount, 0);
	long fd = open("/txt/prog", O_WRONLY);
	EXPECT_GE(fd, 0);
	EXPECT_EQ(1, atomic_read(&prog->writecount));
	sys_close(static_cast<unsigned int>(fd));
	// Closing only queues the last put of the file. Without this run the write count would still
	// be 1 at the check below.
	file_run_delayed_final_puts();
	EXPECT_EQ(0, atomic_read(&prog->writecount)) << "the release gives write access back";
}

// --- Permissions ----------------------------------------------------------

TEST_F(Vfs, PermissionRules)
{
	inode_cache *d = dir("perm");
	inode_cache *imm = fake_fs::mkfile(d, "immutable", 0666);
	imm->flags |= IFLAG_IMMUTABLE;
	// The caller is still the privileged user here, so the override does not help against the
	// immutable flag either.
	EXPECT_EQ(-EACCES, inode_permission(imm, ACCESS_WRITE)) << "immutable: EACCES, not EPERM";
	inode_cache *plain = fake_fs::mkfile(d, "plain", 0644);
	// The superblock is shared by all the tests, so the flag is cleared again further down. mkfile
	// does not look at it, which is why the device node can still be made in between.
	fake_fs::root_inode()->sb->s_flags |= MS_RDONLY;
	EXPECT_EQ(-EROFS, inode_permission(plain, ACCESS_WRITE)) << "write on a read-only superblock";
	inode_cache *dev = fake_fs::mkfile(d, "dev", 0666);
	// Only the type bits change; the permission check goes by them and not by the file operations
	// that mkfile installed.
	dev->mode = S_IFCHR | 0666;
	EXPECT_EQ(0, inode_permission(dev, ACCESS_WRITE)) << "device nodes go by their mode bits";
	fake_fs::root_inode()->sb->s_flags &= ~MS_RDONLY;

	fake_fs::set_user(1000, 1000);
	// With mode 0 the owner, group and other bits are all clear, so the result does not depend on
	// who owns the file.
	inode_cache *zero = fake_fs::mkfile(d, "zero", 0);
	EXPECT_EQ(-EACCES, inode_permission(zero, ACCESS_READ)) << "mode 0 for an unprivileged user";
	// Turns on the override alone; the cred stays that of uid 1000.
	fake_fs::privileged = true;
	EXPECT_EQ(0, inode_permission(zero, ACCESS_READ | ACCESS_WRITE)) << "override reads and writes";
	EXPECT_EQ(-EACCES, inode_permission(zero, ACCESS_EXEC)) << "no execute without any execute bit";
	fake_fs::set_user(0, 0);
}

TEST_F(Vfs, StickyDirectoryDeletion)
{
	inode_cache *tmp = dir("sticky");
	// Anyone may write here, so without the sticky bit uid 1000 could delete the file of uid 2000.
	tmp->mode = S_IFDIR | 01777;
	tmp->uid = 0;
	inode_cache *victim = fake_fs::mkfile(tmp, "theirs", 0644);
	victim->uid = 2000;
	// The check takes a dentry, so the pair is built by hand instead of by a path walk. igrab
	// gives the dentries references of their own, which the dput calls at the end drop without
	// touching those of the maps.
	dentry *parent = d_alloc_name(fake_fs::mount()->mnt_root, "sticky");
	d_instantiate(parent, igrab(tmp));
	dentry *vd = d_alloc_name(parent, "theirs");
	d_instantiate(vd, igrab(victim));
	fake_fs::set_user(1000, 1000);
	EXPECT_EQ(-EPERM, dir_entry_may_delete(tmp, vd, false)) << "another user's file";
	tmp->uid = 1000;
	EXPECT_EQ(0, dir_entry_may_delete(tmp, vd, false)) << "the directory's owner may";
	// Takes the ownership away again, so that the next check can pass through privilege alone.
	tmp->uid = 0;
	fake_fs::privileged = true;
	EXPECT_EQ(0, dir_entry_may_delete(tmp, vd, false)) << "a privileged caller may";
	fake_fs::set_user(0, 0);
	dput(vd);
	dput(parent);
}

// --- Reading, writing, seeking ------------------------------------------

TEST_F(Vfs, ReadWriteLimits)
{
	fake_fs::mkfile(dir("rw"), "f", 0644, std::string(100, 'z'));
	long fd = open("/rw/f", O_RDWR);
	ASSERT_GE(fd, 0);
	unsigned int u = static_cast<unsigned int>(fd);
	static char buf[16];
	// The address check measures against this limit. The old one is put back before the seeks and
	// transfers that follow.
	u32 old = set_addr_limit(USER_ADDR_LIMIT);
	EXPECT_EQ(-EFAULT, syscall_read(u, U(buf), 0x80000000u)) << "a count of 2^31 fails the address check";
	static user_iovec many[1025];
	// One segment over the limit of 1024. The zero-segment call after it returns 0 without needing
	// any entry.
	EXPECT_EQ(-EINVAL, syscall_readv(u, U(static_cast<const user_iovec *>(many)), 1025)) << "1025 segments";
	EXPECT_EQ(0, syscall_readv(u, U(static_cast<const user_iovec *>(many)), 0)) << "no segments";
	set_addr_limit(old);
	EXPECT_EQ(-EINVAL, syscall_lseek(u, 0, 5)) << "whence 5";
	// The file has no holes, so the end counts as one. This also moves the position to 100, which
	// the SEEK_CUR check below relies on.
	EXPECT_EQ(100, syscall_lseek(u, 0, SEEK_HOLE)) << "SEEK_HOLE at 0 of a 100-byte file";
	EXPECT_EQ(-ENXIO, syscall_lseek(u, 100, SEEK_DATA)) << "SEEK_DATA at the end";
	// The last two arguments are the low and high halves of the 64-bit position. 0x80000000 as the
	// high half sets the sign bit; low 96 with high 0 reads bytes 96 to 99.
	EXPECT_EQ(-EINVAL, syscall_pread64(u, U(buf), 1, 0, 0, 0x80000000u)) << "a negative position";
	EXPECT_EQ(4, syscall_pread64(u, U(buf), 4, 0, 96, 0));
	EXPECT_EQ(100, syscall_lseek(u, 0, SEEK_CUR)) << "pread leaves the position";
	EXPECT_EQ(0, syscall_lseek(u, 0, SEEK_SET));
	EXPECT_EQ(5, syscall_write(u, U("hello"), 5));
	EXPECT_EQ(5, syscall_lseek(u, 0, SEEK_CUR));
}

TEST_F(Vfs, PositionalCallsOnUnseekableFileSpipe)
{
	fake_fs::mkfile(dir("pipe"), "f");
	long fd = open("/pipe/f", O_RDONLY);
	ASSERT_GE(fd, 0);
	filp *f = fget(static_cast<unsigned int>(fd));
	// Changes the mode of this one open file, not the inode, so the reference from fget is all
	// that is needed.
	nonseekable_open(f->inode, f);
	fput(f);
	char buf[4];
	EXPECT_EQ(-ESPIPE, syscall_pread64(static_cast<unsigned int>(fd), U(buf), 1, 0, 0, 0));
	EXPECT_EQ(-ESPIPE, syscall_lseek(static_cast<unsigned int>(fd), 0, SEEK_SET));
}

// --- Path text ------------------------------------------------------------

TEST_F(Vfs, GetcwdAtRoot)
{
	char buf[64];
	// The length returned includes the NUL: "/" and its terminator make 2. boot() set the working
	// directory to the mount's root.
	EXPECT_EQ(2, syscall_getcwd(U(buf), sizeof(buf)));
	EXPECT_STREQ("/", buf);
	EXPECT_EQ(-ERANGE, syscall_getcwd(U(buf), 1)) << "a size too small";
}

TEST(PathText, NameWithNul)
{
	// The old bytes of the buffer must not show through when a name holds
	// a NUL: the text ends at the NUL.
	char buf[32];
	memset(buf, '#', sizeof(buf));
	// The text is built backwards: start begins at the end of the buffer and moves down, with the
	// space left beside it. The empty string of length 1 therefore goes in first, as the
	// terminator.
	path_text p = {buf + sizeof(buf), static_cast<int>(sizeof(buf))};
	ASSERT_EQ(0, path_text_prepend(&p, "", 1));
	const char with_nul[] = {'a', 'b', '\0', 'c', 'd'};
	name_record name = {0, 5, with_nul};
	// The record claims 5 bytes, but the copy stops at the NUL, so one call adds "/ab". Two calls
	// and the terminator make 3 + 3 + 1 = 7 bytes.
	ASSERT_EQ(0, path_text_prepend_name(&p, &name));
	ASSERT_EQ(0, path_text_prepend_name(&p, &name));
	EXPECT_EQ(std::string("/ab/ab"), std::string(p.start)) << "no stale '#' bytes";
	EXPECT_EQ(7, static_cast<int>(buf + sizeof(buf) - p.start)) << "the text and its NUL only";
}

TEST(PathText, NameTooLong)
{
	char buf[4];
	// The name needs 5 bytes with its slash, and there are 4.
	path_text p = {buf + sizeof(buf), 4};
	name_record name = {0, 4, "abcd"};
	EXPECT_EQ(-ENAMETOOLONG, path_text_prepend_name(&p, &name));
	EXPECT_EQ(buf + 4, p.start) << "the pair stays as it was";
}

// --- Sequence files -------------------------------------------------------

struct seq_fixture {
	// A null entry ends the sequence early; fix_start treats it like the end of the array.
	const char *records[4];
};

void *fix_start(seq_file_state *m, loff_t *pos)
{
	auto *f = static_cast<seq_fixture *>(m->private_data);
	// The position is the record's index, and its bound is tested before the array is read.
	return *pos < 4 && f->records[*pos] ? const_cast<char *>(f->records[*pos]) : nullptr;
}
void *fix_next(seq_file_state *m, void *, loff_t *pos)
{
	// The position moves even when no record follows, so that a later read starts past the end and
	// does not show the last record again.
	++*pos;
	return fix_start(m, pos);
}
void fix_stop(seq_file_state *, void *) {}
int fix_show(seq_file_state *m, void *v)
{
	seq_puts(m, static_cast<const char *>(v));
	return 0;
}
// The initializers go by position, so their order has to match the members: start, stop, next,
// show.
const seq_iter_ops fix_ops = {fix_start, fix_stop, fix_next, fix_show};

TEST(SeqFile, RecordAsLongAsFreeSpaceDoubles)
{
	filp file = {};
	ASSERT_EQ(0, seq_open(&file, &fix_ops));
	seq_file_state *m = static_cast<seq_file_state *>(file.private_data);
	// A record must be strictly shorter than the free space, so 4096 bytes overflow the first
	// 4096-byte buffer. It doubles to 8192, the record is shown again, and "tail" still fits
	// behind it: 4096 + 4 = 4100.
	std::string exact(4096, 'r');  // exactly the free space of one page
	seq_fixture fx = {{exact.c_str(), "tail", nullptr, nullptr}};
	m->private_data = &fx;
	static char out[8192];
	loff_t pos = 0;
	// Lets seq_read copy to out, a buffer of the test program, through a user pointer.
	u32 old = set_addr_limit(KERNEL_ADDR_LIMIT);
	quarn::ssize_t n = seq_read(&file, U(static_cast<char *>(out)), sizeof(out), &pos);
	set_addr_limit(old);
	EXPECT_EQ(4100, n);
	EXPECT_EQ(8192u, m->size) << "a record as long as the free space doubles the buffer";
	EXPECT_EQ(exact + "tail", std::string(out, static_cast<size_t>(n > 0 ? n : 0)));
	seq_release(nullptr, &file);
}

TEST(SeqFile, EscapeSet)
{
	seq_file_state m = {};
	char buf[64];
	m.buf = buf;
	m.size = sizeof(buf);
	// Bytes from the set come out as a backslash and three octal digits: a space is 0x20, so \040,
	// and a backslash is \134. The backslash belongs in the set so that the output can be told
	// from literal text.
	ASSERT_EQ(0, seq_escape(&m, "a b\tc\nd\\e", " \t\n\\"));
	EXPECT_EQ(std::string("a\\040b\\011c\\012d\\134e"), std::string(buf, m.count));
}

TEST(SeqFile, AppendNeedsStrictlyLess)
{
	seq_file_state m = {};
	char buf[8];
	m.buf = buf;
	m.size = sizeof(buf);
	EXPECT_EQ(-1, seq_puts(&m, "12345678")) << "8 bytes into 8 free";
	// A count equal to the size is the overflow mark, which is why a text that fills the buffer
	// exactly is refused too.
	EXPECT_EQ(m.size, m.count) << "overflow is marked";
	// Clears the mark, since a full count would refuse any further text.
	m.count = 0;
	EXPECT_EQ(0, seq_puts(&m, "1234567"));
}

}  // namespace
