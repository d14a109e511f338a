// File times, statfs, truncation and allocation, access checks, the
// working and root directories, mode and owner changes on the host over
// the test file system. Each case names the rule it protects.
#include "host_first.h"

#include <gtest/gtest.h>

#include "calls_fixture.h"
#include "cred.h"
#include "fakes.h"
#include "kdev.h"
#include "signal.h"

using namespace quarn;
using namespace calls_fixture;
using fake_fs::U;

namespace {

// Both values lie above 999999999, the largest valid nanosecond count, so a tv_nsec holding one of
// them cannot be mistaken for a real time.
constexpr s32 NOW = 0x3fffffff;   // UTIME_NOW
constexpr s32 OMIT = 0x3ffffffe;  // UTIME_OMIT

// --- Times ------------------------------------------------------------------------

TEST_F(Calls, UtimensatRules)
{
	inode_cache *f = file(dir("ut"), "f", 0666);
	f->uid = 1000;
	quarn::timespec t[2] = {{OMIT, OMIT}, {0, OMIT}};
	// The path does not exist, so the result of 0 shows that a request with nothing to change ends
	// before any lookup. The special meaning sits in tv_nsec; the seconds of both entries are
	// ignored.
	EXPECT_EQ(0, syscall_utimensat(AT_FDCWD, U("/ut/missing"), U(&t[0]), 0)) << "both omitted: 0 even when missing";
	// The count is one past 999999999. The second entry is valid, so the refusal must come from
	// the first.
	t[0] = {5, 1000000000};
	t[1] = {6, 0};
	EXPECT_EQ(-EINVAL, syscall_utimensat(AT_FDCWD, U("/ut/f"), U(&t[0]), 0)) << "nanoseconds of 10^9";
	// Both times are valid from here on, which leaves the flag as the one thing wrong in the next
	// call. The same array then succeeds with flags 0.
	t[0] = {5, 7};
	EXPECT_EQ(-EINVAL, syscall_utimensat(AT_FDCWD, U("/ut/f"), U(&t[0]), 0x200)) << "a flag other than 0x100";
	ASSERT_EQ(0, syscall_utimensat(AT_FDCWD, U("/ut/f"), U(&t[0]), 0));
	EXPECT_EQ(5, f->atime.tv_sec);
	EXPECT_EQ(7, f->atime.tv_nsec);
	EXPECT_EQ(6, f->mtime.tv_sec);
	EXPECT_EQ(calls_fakes::now_sec, f->ctime.tv_sec) << "the change time is now";

	// The omitted entry carries second 0. If it were read, the access time would become 0 instead
	// of keeping the 5 set above.
	t[0] = {0, OMIT};
	t[1] = {9, 0};
	ASSERT_EQ(0, syscall_utimensat(AT_FDCWD, U("/ut/f"), U(&t[0]), 0));
	EXPECT_EQ(5, f->atime.tv_sec) << "UTIME_OMIT leaves the access time";
	EXPECT_EQ(9, f->mtime.tv_sec);

	long fd = open("/ut/f", O_RDONLY);
	// t[0] still holds OMIT, so the modification time alone moves. With a null path the first
	// argument names the open file itself, and there is no last path component for the no-follow
	// flag to act on. The same call with flags 0 then sets the time to 11.
	t[1] = {11, 0};
	EXPECT_EQ(-EINVAL, syscall_utimensat(static_cast<int>(fd), user_ptr<const char>(), U(&t[0]), 0x100))
		<< "no path with AT_SYMLINK_NOFOLLOW";
	ASSERT_EQ(0, syscall_utimensat(static_cast<int>(fd), user_ptr<const char>(), U(&t[0]), 0))
		<< "no path: the descriptor's file";
	EXPECT_EQ(11, f->mtime.tv_sec);
}

// Setting both times to now needs write permission, while explicit times need ownership. The file
// belongs to uid 2000 with mode 0666 and the caller is uid 1000, so the first check passes and the
// second fails, which keeps the two rules apart.
TEST_F(Calls, UtimesOwnershipAndImmutable)
{
	inode_cache *f = file(dir("ut_own"), "f", 0666);
	f->uid = 2000;
	fake_fs::set_user(1000, 1000);
	EXPECT_EQ(0, syscall_utimes(U("/ut_own/f"), user_ptr<const quarn::timeval>())) << "a writer may set both to now";
	EXPECT_EQ(calls_fakes::now_sec, f->mtime.tv_sec);
	quarn::timeval tv[2] = {{1, 0}, {2, 0}};
	EXPECT_EQ(-EPERM, syscall_utimes(U("/ut_own/f"), U(&tv[0]))) << "explicit times need the owner";
	// One explicit entry makes the whole request explicit: entry 0 asks for now, but entry 1 asks
	// for second 3, so the ownership rule applies.
	quarn::timespec mixed[2] = {{0, NOW}, {3, 0}};
	EXPECT_EQ(-EPERM, syscall_utimensat(AT_FDCWD, U("/ut_own/f"), U(&mixed[0]), 0))
		<< "one UTIME_NOW and one explicit time";
	quarn::timespec now[2] = {{0, NOW}, {0, NOW}};
	EXPECT_EQ(0, syscall_utimensat(AT_FDCWD, U("/ut_own/f"), U(&now[0]), 0)) << "both UTIME_NOW is as null";
	// Mode 0644 takes the write bit away from uid 1000, who is not the owner. The error is EACCES
	// because this is a failed permission check, where the ownership failures above gave EPERM.
	f->mode = S_IFREG | 0644;
	EXPECT_EQ(-EACCES, syscall_utimes(U("/ut_own/f"), user_ptr<const quarn::timeval>())) << "no write permission";
	// The rest runs as root, so that a range error cannot be hidden behind a permission error.
	fake_fs::set_user(0, 0);

	// The largest valid microsecond count is 999999. tv[1] is valid, so the error belongs to this
	// entry.
	tv[0].tv_usec = 1000000;
	EXPECT_EQ(-EINVAL, syscall_utimes(U("/ut_own/f"), U(&tv[0]))) << "a microsecond value of 10^6";
	// 500 microseconds times 1000 gives the 500000 nanoseconds checked below.
	tv[0] = {1, 500};
	ASSERT_EQ(0, syscall_utimes(U("/ut_own/f"), U(&tv[0])));
	EXPECT_EQ(500000, f->atime.tv_nsec) << "microseconds become nanoseconds";
	// utime takes two 32-bit second counts, access time first and modification time second, with
	// no room for a fraction.
	s32 secs[2] = {40, 41};
	ASSERT_EQ(0, syscall_utime(U("/ut_own/f"), U(&secs[0])));
	EXPECT_EQ(40, f->atime.tv_sec);
	EXPECT_EQ(41, f->mtime.tv_sec);
	EXPECT_EQ(0, f->mtime.tv_nsec);

	// The immutable flag stops root as well, and the error depends on the form of the request:
	// EACCES for null times, EPERM for explicit ones.
	f->flags |= IFLAG_IMMUTABLE;
	EXPECT_EQ(-EACCES, syscall_utimes(U("/ut_own/f"), user_ptr<const quarn::timeval>())) << "immutable, now";
	EXPECT_EQ(-EPERM, syscall_utime(U("/ut_own/f"), U(&secs[0]))) << "immutable, explicit";
}

// --- statfs -------------------------------------------------------------------------

u64 statfs_blocks = 1000;
// Stands in for the file system's own operation. The counts differ from one another, so a value
// copied into the wrong field would show. f_frsize is not set, which lets the test see the block
// size take its place, and f_blocks comes from a variable so that a test can push it past 32 bits.
int test_statfs(dentry *, fs_statistics *buf)
{
	buf->f_type = 0x1234;
	buf->f_bsize = 4096;
	buf->f_blocks = statfs_blocks;
	buf->f_bfree = 10;
	buf->f_bavail = 5;
	// All ones marks an unknown count. It has to pass into a 32-bit record as 0xffffffff and not
	// be reported as an overflow.
	buf->f_files = ~0ULL;
	buf->f_ffree = 77;
	buf->f_namelen = 255;
	return 0;
}

// Runs a test with the superblock pointing at a private copy of its operation table, in which
// statfs alone is replaced. The superblock outlives the fixture object and the table does not, so
// the old pointer has to be put back before the object goes away.
class Statfs : public Calls {
protected:
	const super_block_ops *saved;
	super_block_ops ops;
	void SetUp() override
	{
		Calls::SetUp();
		super_block *sb = fake_fs::mount()->mnt_sb;
		saved = sb->s_op;
		// Copying the whole table keeps the other operations as they were.
		ops = *saved;
		ops.statfs = test_statfs;
		sb->s_op = &ops;
		// The variable is global and the Records test raises it, so it is set again here to keep
		// tests independent of the order they run in.
		statfs_blocks = 1000;
	}
	void TearDown() override
	{
		// Restored ahead of the base tear-down, so that nothing done there goes through the
		// replaced table.
		fake_fs::mount()->mnt_sb->s_op = saved;
		Calls::TearDown();
	}
};

// Checks one set of figures through four record layouts: the 32-bit statfs, the 64-bit statfs64,
// fstatfs64 on a descriptor and the old ustat. The block count is raised midway to separate the
// layouts that can hold it from those that cannot.
TEST_F(Statfs, Records)
{
	dir("sf");
	statfs_o32 s;
	ASSERT_EQ(0, syscall_statfs(U("/sf"), U(&s)));
	EXPECT_EQ(0x1234u, s.f_type);
	EXPECT_EQ(4096u, s.f_frsize) << "no fragment size: the block size";
	EXPECT_EQ(0xffffffffu, s.f_files) << "an unknown inode count passes";
	EXPECT_EQ(77u, s.f_ffree);
	EXPECT_EQ(5u, s.f_bavail);
	EXPECT_EQ(0x20u, s.f_flags) << "ST_VALID";
	// 2^33 does not fit a 32-bit field, and its low 32 bits are all zero, so cutting it down would
	// report a file system with no blocks. The call has to fail instead, while the 64-bit record
	// below carries the value whole.
	statfs_blocks = 1ULL << 33;
	EXPECT_EQ(-EOVERFLOW, syscall_statfs(U("/sf"), U(&s))) << "2^33 blocks";
	statfs64_o32 s64;
	// The caller states the size of its record. 96 is accepted and 84 is not, so a program using
	// another layout gets an error and not a record it would misread.
	EXPECT_EQ(-EINVAL, syscall_statfs64(U("/sf"), 84, U(&s64))) << "size 84";
	ASSERT_EQ(0, syscall_statfs64(U("/sf"), 96, U(&s64)));
	EXPECT_EQ(1ULL << 33, s64.f_blocks);
	EXPECT_EQ(~0ULL, s64.f_files);
	long fd = open("/sf", O_PATH);
	ASSERT_EQ(0, syscall_fstatfs64(static_cast<unsigned int>(fd), 96, U(&s64))) << "fstatfs takes O_PATH";
	EXPECT_EQ(-EBADF, syscall_fstatfs(99, U(&s)));

	super_block *sb = fake_fs::mount()->mnt_sb;
	char ubuf[20];
	// The fill pattern proves that the zero found at byte 8 was written by the call. Bytes 0 to 3
	// hold the free blocks, 4 to 7 the free inodes, and the names start at 8.
	memset(ubuf, 0x55, sizeof(ubuf));
	EXPECT_EQ(-EINVAL, syscall_ustat(new_encode_dev(MKDEV(200, 9)), U(ubuf).cast<void>())) << "nothing mounted there";
	ASSERT_EQ(0, syscall_ustat(new_encode_dev(sb->s_dev), U(ubuf).cast<void>()));
	u32 tfree, tinode;
	memcpy(&tfree, ubuf, 4);
	memcpy(&tinode, ubuf + 4, 4);
	// This is f_bfree, 10, and not f_bavail, which the operation above sets to 5.
	EXPECT_EQ(10u, tfree);
	EXPECT_EQ(77u, tinode);
	EXPECT_EQ(0, ubuf[8]) << "the name fields are zero";

	// The superblock points at this very table, so clearing the slot takes effect at once.
	ops.statfs = nullptr;
	EXPECT_EQ(-ENOSYS, syscall_statfs(U("/sf"), U(&s))) << "no statfs operation";
}

// Each expected value is ST_VALID, 0x20, plus the bits of the flags given. A read-only no-exec
// mount gives 0x20 + 0x8 + 0x1 = 0x29, and the three access-time flags give 0x20 + 0x400 + 0x800 +
// 0x1000 = 0x1c20. The last two cases pass no mount flags, so their bits can come from the
// superblock alone.
TEST(StatfsFlags, FromMountAndSuperblock)
{
	struct {
		int mnt;
		unsigned long sb;
		long expect;
		const char *why;
	} cases[] = {
		{mntf_readonly | mntf_noexec, 0, 0x29, "a read-only no-exec mount"},
		{mntf_nosuid | mntf_nodev, 0, 0x26, "no set-id, no devices"},
		{mntf_noatime | mntf_nodiratime | mntf_relatime, 0, 0x1c20, "the access-time flags"},
		{0, MS_SYNCHRONOUS | MS_MANDLOCK, 0x70, "synchronous and mandatory locks from the superblock"},
		{0, MS_RDONLY, 0x21, "a superblock remounted read-only"},
	};
	for (auto &c : cases)
		EXPECT_EQ(c.expect, statfs_flags(c.mnt, c.sb)) << c.why;
}

// --- Truncation and allocation -----------------------------------------------------------

TEST_F(Calls, TruncateChecks)
{
	inode_cache *d = dir("tr");
	inode_cache *fifo = file(d, "fifo");
	fifo->mode = S_IFIFO | 0644;
	inode_cache *f = file(d, "f", 06755);
	// The contents and the inode's size are stored separately, so both are set to describe the
	// same 10 bytes.
	fake_fs::data_of(f)->body = "0123456789";
	f->size = 10;
	EXPECT_EQ(-EISDIR, syscall_truncate(U("/tr"), 0)) << "a directory";
	EXPECT_EQ(-EINVAL, syscall_truncate(U("/tr/fifo"), 0)) << "a FIFO";
	// The name does not exist, so EINVAL here and ENOENT on the next line, with a valid length,
	// show which check comes first.
	EXPECT_EQ(-EINVAL, syscall_truncate(U("/tr/none"), -1)) << "-1 before the lookup";
	EXPECT_EQ(-ENOENT, syscall_truncate(U("/tr/none"), 1));
	// The length arrives as two 32-bit halves after the second argument, low half first: 4 + (0 <<
	// 32) = 4.
	ASSERT_EQ(0, syscall_truncate64(U("/tr/f"), 0, 4, 0));
	EXPECT_EQ(4, f->size);
	EXPECT_EQ(S_IFREG | 06755, f->mode) << "the privileged caller keeps set-id bits";
	// The 0777 part lets uid 1000 write without owning the file, so the truncation is allowed and
	// the set-id bits, 06000, are the part that goes.
	f->mode = S_IFREG | 06777;
	fake_fs::set_user(1000, 1000);
	ASSERT_EQ(0, syscall_truncate(U("/tr/f"), 2));
	EXPECT_EQ(S_IFREG | 0777, f->mode) << "an unprivileged truncation removes them";
	f->flags |= IFLAG_APPEND;
	EXPECT_EQ(-EPERM, syscall_truncate(U("/tr/f"), 0)) << "append-only";
	// The flag is taken off again so that the next refusal can come from the mode alone.
	f->flags &= ~IFLAG_APPEND;
	f->mode = S_IFREG | 0444;
	EXPECT_EQ(-EACCES, syscall_truncate(U("/tr/f"), 0)) << "no write permission";
	fake_fs::set_user(0, 0);
	// A negative writecount means that writers are shut out because the file is being executed.
	// This holds for root too. It goes back to 0 afterwards so that later users of the inode find
	// it balanced.
	atomic_set(&f->writecount, -1);
	EXPECT_EQ(-ETXTBSY, syscall_truncate(U("/tr/f"), 0)) << "while executed";
	atomic_set(&f->writecount, 0);
}

TEST_F(Calls, FtruncateChecks)
{
	inode_cache *f = file(dir("ftr"), "f");
	long rw = open("/ftr/f", O_RDWR);
	long ro = open("/ftr/f", O_RDONLY);
	long large = open("/ftr/f", O_RDWR | O_LARGEFILE);
	unsigned int u = static_cast<unsigned int>(rw);
	// 0x80000000 is 2^31, one more than 0x7fffffff, the largest size allowed through a descriptor
	// opened without O_LARGEFILE.
	EXPECT_EQ(-EINVAL, syscall_ftruncate(u, 0x80000000ul)) << "past 2 GiB without O_LARGEFILE";
	EXPECT_EQ(0, syscall_ftruncate64(u, 0, 0x80000000u, 0)) << "ftruncate64 has no such limit";
	EXPECT_EQ(0x80000000LL, f->size);
	EXPECT_EQ(0, syscall_ftruncate(static_cast<unsigned int>(large), 0x80000001ul)) << "with O_LARGEFILE";
	EXPECT_EQ(-EINVAL, syscall_ftruncate(static_cast<unsigned int>(ro), 0)) << "read-only: EINVAL, not EBADF";
	EXPECT_EQ(-EBADF, syscall_ftruncate(99, 0));
	// The last argument is the high half, so its top bit becomes bit 63, the sign of the whole
	// length.
	EXPECT_EQ(-EINVAL, syscall_ftruncate64(u, 0, 0, 0x80000000u)) << "a negative length";

	signal_cache sig = {};
	// In the zeroed record each limit would be 0. Lifting them all first leaves the file size
	// limit as the one that can take effect.
	for (auto &r : sig.rlim)
		r.rlim_cur = r.rlim_max = RLIM_INFINITY;
	sig.rlim[RLIMIT_FSIZE].rlim_cur = 4096;
	get_current()->signal = &sig;
	// The file stands at 0x80000001 bytes, far above the limit of 4096, and may still shrink to
	// 100. Growing from 100 to 8192 then crosses the limit.
	EXPECT_EQ(0, syscall_ftruncate(u, 100)) << "shrinking";
	EXPECT_EQ(-EFBIG, syscall_ftruncate(u, 8192)) << "growing past RLIMIT_FSIZE";
	EXPECT_EQ(1, calls_fakes::signals[SIGXFSZ]) << "raises SIGXFSZ";
	// sig is a local variable, so the task must stop pointing at it before the test returns.
	get_current()->signal = nullptr;
	// Zeroed so that the time found afterwards must have been set by this call.
	f->ctime = {0, 0};
	EXPECT_EQ(0, syscall_ftruncate(u, 50));
	EXPECT_EQ(calls_fakes::now_sec, f->ctime.tv_sec) << "ftruncate moves the times";
}

int fallocate_calls;
int fallocate_mode;
// Changes nothing in the file and reports success. It records that it was reached and with which
// mode, so the tests below can tell a request that got through the checks from one that was
// stopped.
long test_fallocate(filp *, int mode, loff_t, loff_t)
{
	fallocate_calls++;
	fallocate_mode = mode;
	return 0;
}

TEST_F(Calls, FallocateChecks)
{
	inode_cache *d = dir("fa");
	inode_cache *f = file(d, "f");
	inode_cache *fifo = file(d, "fifo");
	inode_cache *chr = file(d, "chr");
	long fd = open("/fa/f", O_RDWR);
	long ro = open("/fa/f", O_RDONLY);
	long ffd = open("/fa/fifo", O_RDWR);
	long cfd = open("/fa/chr", O_RDWR);
	// The types change after the opens, so the descriptors come from the open of an ordinary file.
	// fallocate then looks at the type the inode has at the time of the call.
	fifo->mode = S_IFIFO | 0644;
	chr->mode = S_IFCHR | 0644;
	int x = static_cast<int>(fd);
	// The mode bits are 0x1 keep size, 0x2 punch hole, 0x8 collapse, 0x10 zero range and 0x20
	// insert. So 0x13 is punch, zero and keep together, and 0x9 is collapse with keep. The last
	// row passes all the checks and fails because the file has no operation to call, which is why
	// it needs the original table still in place.
	struct {
		int fd;
		int mode;
		loff_t offset, len;
		long expect;
		const char *why;
	} cases[] = {
		{x, 0, 0, 0, -EINVAL, "length 0"},
		{x, 0, -1, 10, -EINVAL, "negative offset"},
		{x, 0x40, 0, 10, -EOPNOTSUPP, "an unknown mode bit"},
		{x, 0x2, 0, 10, -EOPNOTSUPP, "punch hole without keep size"},
		{x, 0x13, 0, 10, -EOPNOTSUPP, "punch hole with zero range"},
		{x, 0x9, 0, 10, -EINVAL, "collapse range with keep size"},
		{x, 0x21, 0, 10, -EINVAL, "insert range with keep size"},
		{static_cast<int>(ro), 0, 0, 10, -EBADF, "not open for writing"},
		{static_cast<int>(ffd), 0, 0, 10, -ESPIPE, "a FIFO"},
		{static_cast<int>(cfd), 0, 0, 10, -ENODEV, "a character device"},
		{x, 0, 0x7fffffffffffffffLL, 10, -EFBIG, "past the largest file"},
		{x, 0, 0, 10, -EOPNOTSUPP, "no fallocate operation"},
	};
	// Offset and length are passed as 32-bit halves, low first. Widening to unsigned before the
	// shift makes an offset of -1 arrive as 0xffffffff in both halves, which the call joins back
	// into -1.
	for (auto &c : cases)
		EXPECT_EQ(c.expect, syscall_fallocate(c.fd, c.mode, static_cast<u32>(c.offset),
						      static_cast<u32>(static_cast<u64>(c.offset) >> 32),
						      static_cast<u32>(c.len), static_cast<u32>(static_cast<u64>(c.len) >> 32)))
			<< c.why;
	static file_ops ops = *fget(static_cast<unsigned int>(fd))->ops;
	fput(fget(static_cast<unsigned int>(fd)));
	ops.fallocate = test_fallocate;
	filp *file = fget(static_cast<unsigned int>(fd));
	// The table is static because the open file still points at it when the test body ends.
	file->ops = &ops;
	fallocate_calls = 0;
	EXPECT_EQ(0, syscall_fallocate(x, 0x3, 0, 0, 100, 0)) << "keep size with punch hole";
	EXPECT_EQ(1, fallocate_calls);
	EXPECT_EQ(0x3, fallocate_mode);
	ASSERT_FALSE(calls_fakes::events.empty());
	// The latest event is examined, since earlier calls in the test may have recorded events of
	// their own.
	EXPECT_EQ(FS_MODIFY, calls_fakes::events.back()) << "a modify event";
	// Punching a hole destroys data already written, which append-only forbids. Reserving space
	// with the size kept touches no existing byte, so it stays allowed.
	f->flags |= IFLAG_APPEND;
	EXPECT_EQ(-EPERM, syscall_fallocate(x, 0x3, 0, 0, 100, 0)) << "punching an append-only file";
	EXPECT_EQ(0, syscall_fallocate(x, 0x1, 0, 0, 100, 0)) << "keep size alone is fine";
	// A plain assignment drops the append flag, so the refusal is due to the immutable flag alone.
	f->flags = IFLAG_IMMUTABLE;
	EXPECT_EQ(-EPERM, syscall_fallocate(x, 0x1, 0, 0, 100, 0)) << "immutable";
	f->flags = IFLAG_SWAPFILE;
	EXPECT_EQ(-ETXTBSY, syscall_fallocate(x, 0, 0, 0, 100, 0)) << "a swap file";
	f->flags = 0;

	// The record the ioctl reads, 48 bytes long. The explicit pad after the two 16-bit fields puts
	// start at offset 8, its natural alignment.
	struct {
		s16 type, whence;
		u32 pad;
		s64 start, len;
		s32 sysid;
		u32 pid;
		s32 reserved[4];
	} resv = {0, 1, 0, 5, 50, 0, 0, {}};
	// whence 1 is SEEK_CUR, so start 5 counts from the position set here: the range begins at byte
	// 15 and is 50 bytes long.
	syscall_lseek(static_cast<unsigned int>(fd), 10, SEEK_SET);
	EXPECT_EQ(0, syscall_ioctl(static_cast<unsigned int>(fd), 0x80305828, reinterpret_cast<unsigned long>(&resv)));
	EXPECT_EQ(0x1, fallocate_mode) << "FS_IOC_RESVSP keeps the size";
	// SEEK_SET, SEEK_CUR and SEEK_END are 0 to 2, so 3 is the first value past them.
	resv.whence = 3;
	EXPECT_EQ(-EINVAL, syscall_ioctl(static_cast<unsigned int>(fd), 0x80305828, reinterpret_cast<unsigned long>(&resv)));
	fput(file);
}

// --- Access, directories -------------------------------------------------------------------

TEST_F(Calls, AccessAsTheRealUser)
{
	inode_cache *d = dir("acc");
	inode_cache *secret = file(d, "secret", 0600);
	inode_cache *dev = file(d, "dev", 0666);
	dev->mode = S_IFCHR | 0666;
	file(d, "prog", 0755);
	// Read, write and execute are 4, 2 and 1, so 7 is the largest valid mode.
	EXPECT_EQ(-EINVAL, syscall_access(U("/acc/secret"), 8)) << "mode 8";
	EXPECT_EQ(0, syscall_access(U("/acc/secret"), 0)) << "existence";
	EXPECT_EQ(-ENOENT, syscall_access(U("/acc/none"), 0));

	// A set-user-id root program run by uid 1000.
	static cred_jar setuid_prog = {};
	setuid_prog.uid = 1000;
	setuid_prog.gid = 1000;
	// The effective side is root in both its ids and its capabilities. access has to set both
	// aside: if it swapped the ids alone, the capabilities would still open the 0600 file.
	setuid_prog.euid = setuid_prog.fsuid = 0;
	setuid_prog.cap_effective = setuid_prog.cap_permitted = CAP_FULL_SET;
	get_current()->cred = &setuid_prog;
	fake_fs::privileged = false;
	EXPECT_EQ(0, inode_permission(secret, ACCESS_READ)) << "the program itself may read";
	EXPECT_EQ(-EACCES, syscall_access(U("/acc/secret"), 4)) << "access answers for the real user";
	// The pointers are compared, so the task must hold the same record again and not an equal
	// copy.
	EXPECT_EQ(&setuid_prog, get_current()->cred) << "the credentials are restored";
	fake_fs::set_user(0, 0);

	vfs_mount *mnt = fake_fs::mount();
	// The mount is shared by the tests on this file system, so its flags are kept and put back.
	int saved = mnt->mnt_flags;
	mnt->mnt_flags |= mntf_readonly;
	EXPECT_EQ(-EROFS, syscall_access(U("/acc/secret"), 2)) << "write on a read-only mount";
	// Writing to a device node goes to the device and not to the file system, so a read-only mount
	// does not stand in the way.
	EXPECT_EQ(0, syscall_access(U("/acc/dev"), 2)) << "a device node on a read-only mount";
	// Built from the saved flags, which drops the read-only bit and leaves no-exec as the one
	// restriction added.
	mnt->mnt_flags = saved | mntf_noexec;
	EXPECT_EQ(-EACCES, syscall_access(U("/acc/prog"), 1)) << "execute on a no-exec mount";
	mnt->mnt_flags = saved;
	EXPECT_EQ(0, syscall_access(U("/acc/prog"), 1));
}

TEST_F(Calls, DirectoryChanges)
{
	inode_cache *d = dir("cd");
	inode_cache *sub = fake_fs::mkdir(d, "sub", 0755);
	file(d, "f");
	fs_cache *fs = get_current()->fs;
	vfs_path old_root = fs->root, old_pwd = fs->pwd;
	// Changing directory or root releases the references that the task's record holds. The copies
	// need their own, or the old paths might be gone when they are restored at the end.
	path_get(&old_root);
	path_get(&old_pwd);

	EXPECT_EQ(-ENOTDIR, syscall_chdir(U("/cd/f"))) << "chdir to a file";
	ASSERT_EQ(0, syscall_chdir(U("/cd")));
	EXPECT_EQ(d, fs->pwd.dentry->inode);
	long ffd = open("f", O_RDONLY);
	EXPECT_GE(ffd, 0) << "relative to the new directory";
	EXPECT_EQ(-ENOTDIR, syscall_fchdir(static_cast<unsigned int>(ffd))) << "fchdir to a file";
	long sfd = open("/cd/sub", O_PATH);
	ASSERT_EQ(0, syscall_fchdir(static_cast<unsigned int>(sfd))) << "fchdir takes O_PATH";
	EXPECT_EQ(sub, fs->pwd.dentry->inode);
	EXPECT_EQ(-EBADF, syscall_fchdir(99));
	sub->mode = S_IFDIR | 0600;
	fake_fs::set_user(1000, 1000);
	EXPECT_EQ(-EACCES, syscall_chdir(U("/cd/sub"))) << "search permission";

	// The caller lacks the capability in this call and in the next, so ENOENT here shows that the
	// lookup runs before the privilege check.
	EXPECT_EQ(-ENOENT, syscall_chroot(U("/cd/none"))) << "a missing directory first";
	EXPECT_EQ(-EPERM, syscall_chroot(U("/cd"))) << "without CAP_SYS_CHROOT";
	fake_fs::set_user(0, 0);
	ASSERT_EQ(0, syscall_chroot(U("/cd")));
	EXPECT_EQ(d, fs->root.dentry->inode);
	// The name now resolves to what was /cd/f before the root changed.
	EXPECT_GE(open("/f", O_RDONLY), 0) << "'/' is the new root";

	fs_root_set(fs, &old_root);
	fs_cwd_set(fs, &old_pwd);
	// Gives back the two references taken at the start, once the paths have been restored.
	path_put(&old_root);
	path_put(&old_pwd);
}

// --- Mode and owner ----------------------------------------------------------------------

TEST_F(Calls, ChmodAndChown)
{
	inode_cache *d = dir("own");
	inode_cache *f = file(d, "f", 02755);
	f->uid = 1000;
	f->gid = 50;
	// The caller owns the file but is in group 100 and not in the file's group 50, so 02775 is
	// stored as 0775.
	fake_fs::set_user(1000, 100);
	ASSERT_EQ(0, syscall_chmod(U("/own/f"), 02775));
	EXPECT_EQ(S_IFREG | 0775, f->mode) << "a non-member's chmod clears set-group-id";
	EXPECT_EQ(-EPERM, syscall_chown(U("/own/f"), 2000, static_cast<u32>(-1))) << "giving the file away";
	fake_fs::set_user(2000, 2000);
	EXPECT_EQ(-EPERM, syscall_chown(U("/own/f"), 2000, static_cast<u32>(-1))) << "chown by a non-owner";
	EXPECT_EQ(-EPERM, syscall_chmod(U("/own/f"), 0777)) << "chmod by a non-owner";
	fake_fs::set_user(0, 0);

	// Root asks for no change of owner or group, and the call still counts as a chown: it moves
	// the change time and turns 04755 into 0755.
	f->mode = S_IFREG | 04755;
	f->ctime = {0, 0};
	ASSERT_EQ(0, syscall_chown(U("/own/f"), static_cast<u32>(-1), static_cast<u32>(-1)));
	EXPECT_EQ(1000u, f->uid) << "-1 keeps the owner";
	EXPECT_EQ(50u, f->gid);
	EXPECT_EQ(calls_fakes::now_sec, f->ctime.tv_sec) << "the change time moves";
	EXPECT_EQ(S_IFREG | 0755, f->mode) << "and set-user-id goes";

	// The argument also carries file type bits, 0170000. They are masked off, leaving 0644 to go
	// beside the existing regular file type.
	ASSERT_EQ(0, syscall_chmod(U("/own/f"), 0170644));
	EXPECT_EQ(S_IFREG | 0644, f->mode) << "only the permission bits change";

	inode_cache *l = fake_fs::mklink(d, "l", "f");
	give_setattr(l);
	ASSERT_EQ(0, syscall_lchown(U("/own/l"), 7, 8));
	EXPECT_EQ(7u, l->uid) << "lchown changes the link";
	EXPECT_EQ(1000u, f->uid);
	// The link keeps the owner 7 it was given above, while its target goes from 1000 to 9.
	ASSERT_EQ(0, syscall_chown(U("/own/l"), 9, 9));
	EXPECT_EQ(9u, f->uid) << "chown follows it";

	EXPECT_EQ(-EINVAL, syscall_fchownat(AT_FDCWD, U("/own/f"), 1, 1, 0x200)) << "flag 0x200";
	long fd = open("/own/f", O_RDONLY);
	ASSERT_EQ(0, syscall_fchownat(static_cast<int>(fd), U(""), 3, 4, AT_EMPTY_PATH));
	EXPECT_EQ(3u, f->uid) << "an empty path names the descriptor's file";
	// The descriptor is open for reading only. Changing owner or mode depends on who calls and not
	// on how the file was opened, though an O_PATH descriptor is still refused below.
	ASSERT_EQ(0, syscall_fchown(static_cast<unsigned int>(fd), 5, 6));
	EXPECT_EQ(6u, f->gid);
	ASSERT_EQ(0, syscall_fchmod(static_cast<unsigned int>(fd), 0600));
	EXPECT_EQ(S_IFREG | 0600, f->mode);
	long pfd = open("/own/f", O_PATH);
	EXPECT_EQ(-EBADF, syscall_fchmod(static_cast<unsigned int>(pfd), 0600)) << "not through O_PATH";
	ASSERT_EQ(0, syscall_fchmodat(AT_FDCWD, U("/own/l"), 0640));
	EXPECT_EQ(S_IFREG | 0640, f->mode) << "fchmodat follows links";
}

// --- Delegations ----------------------------------------------------------------

// Names on the test file system's map, for the directory of the delegation
// test: link, unlink and rename.
std::string name_of(const dentry *d) { return std::string(d->name, d->name_len); }
int map_link(dentry *old_entry, inode_cache *dir, dentry *new_entry)
{
	inode_cache *inode = old_entry->inode;
	fake_fs::data_of(dir)->children[name_of(new_entry)] = inode;
	inc_nlink(inode);
	// Takes the inode reference that the new dentry holds from the next line on.
	ihold(inode);
	d_instantiate(new_entry, inode);
	return 0;
}
// Removes the name and lowers the link count. The dentry keeps its inode pointer, so the inode can
// still be inspected afterwards.
int map_unlink(inode_cache *dir, dentry *entry)
{
	fake_fs::data_of(dir)->children.erase(name_of(entry));
	drop_nlink(entry->inode);
	return 0;
}
// The link count stays as it was, since one name replaces another. The two names must differ when
// the directory is the same, because the erase runs last.
int map_rename(inode_cache *old_dir, dentry *old_entry, inode_cache *new_dir, dentry *new_entry)
{
	fake_fs::data_of(new_dir)->children[name_of(new_entry)] = old_entry->inode;
	fake_fs::data_of(old_dir)->children.erase(name_of(old_entry));
	return 0;
}

// A change of a file that has a delegation on it waits for the break and
// is then made; a wait that fails ends the call with its error, the file
// unchanged.
TEST_F(Calls, ChangesWaitForADelegationToBreak)
{
	inode_cache *d = dir("deleg");
	static inode_ops names = *d->ops;
	names.link = map_link;
	names.unlink = map_unlink;
	names.rename = map_rename;
	d->ops = &names;
	inode_cache *f = file(d, "f", 0644);
	auto exists = [](const char *path) { return syscall_access(U(path), 0) == 0; };
	quarn::timeval tv[2] = {{7, 0}, {8, 0}};
	// The members are plain function pointers, so the lambdas cannot capture and the times are
	// handed in as an argument. The rows depend on their order: link creates g, rename moves it to
	// h, and unlink removes h, which takes the link count from 1 to 2 and back to 1.
	struct {
		const char *what;
		long (*call)(quarn::timeval *);
		bool (*done)(inode_cache *);
	} cases[] = {
		{"chmod", [](quarn::timeval *) { return syscall_chmod(U("/deleg/f"), 0600); },
		 [](inode_cache *i) { return i->mode == (S_IFREG | 0600); }},
		{"chown", [](quarn::timeval *) { return syscall_chown(U("/deleg/f"), 5, 6); },
		 [](inode_cache *i) { return i->uid == 5 && i->gid == 6; }},
		{"utimes", [](quarn::timeval *t) { return syscall_utimes(U("/deleg/f"), U(t)); },
		 [](inode_cache *i) { return i->mtime.tv_sec == 8; }},
		{"link", [](quarn::timeval *) { return syscall_link(U("/deleg/f"), U("/deleg/g")); },
		 [](inode_cache *i) { return i->nlink == 2; }},
		{"rename", [](quarn::timeval *) { return syscall_rename(U("/deleg/g"), U("/deleg/h")); },
		 [](inode_cache *) { return syscall_access(U("/deleg/h"), 0) == 0; }},
		{"unlink", [](quarn::timeval *) { return syscall_unlink(U("/deleg/h")); },
		 [](inode_cache *i) { return i->nlink == 1; }},
	};
	for (auto &c : cases) {
		// A completed wait ends the delegation, so it is set up anew for each row. A count of 0
		// would mean that the change went ahead without waiting, and 2 that it waited again after
		// the break.
		calls_fakes::delegated_inode = f;
		calls_fakes::deleg_waits = 0;
		EXPECT_EQ(0, c.call(tv)) << c.what;
		EXPECT_EQ(1, calls_fakes::deleg_waits) << c.what << " waited for the break once";
		EXPECT_TRUE(c.done(f)) << c.what << " was made after it";
	}
	EXPECT_FALSE(exists("/deleg/g"));

	// Set once for the three calls that follow. A failed wait leaves the delegation in place, so
	// each of them waits and the count ends at 3.
	calls_fakes::delegated_inode = f;
	calls_fakes::deleg_waits = 0;
	calls_fakes::deleg_wait_result = -ERESTARTSYS;
	EXPECT_EQ(-ERESTARTSYS, syscall_chmod(U("/deleg/f"), 0640)) << "a signal during the wait";
	// 0600 is what the chmod row of the table left behind; the refused call asked for 0640.
	EXPECT_EQ(S_IFREG | 0600, f->mode) << "the mode stays";
	EXPECT_EQ(-ERESTARTSYS, syscall_unlink(U("/deleg/f")));
	EXPECT_TRUE(exists("/deleg/f")) << "the name stays";
	EXPECT_EQ(-ERESTARTSYS, syscall_rename(U("/deleg/f"), U("/deleg/k")));
	EXPECT_TRUE(exists("/deleg/f") && !exists("/deleg/k")) << "and is not moved";
	EXPECT_EQ(3, calls_fakes::deleg_waits);
}

}  // namespace

namespace {

// Claims that all the requested bytes were moved without touching the buffer or the position, so a
// request for 0 bytes returns 0.
quarn::ssize_t count_read(filp *, user_ptr<char>, size_t count, loff_t *) { return static_cast<quarn::ssize_t>(count); }
quarn::ssize_t count_write(filp *, user_ptr<const char>, size_t count, loff_t *) { return static_cast<quarn::ssize_t>(count); }

}  // namespace

// A read or write that moves bytes sends the access or modify event; a file
// with the no-notification mode bit sends neither.
TEST_F(Calls, ReadAndWriteEventsHonourTheNoNotificationBit)
{
	file(dir("nn"), "f");
	long fd = open("/nn/f", O_RDWR);
	ASSERT_GE(fd, 0);
	static file_ops ops = *fget(static_cast<unsigned int>(fd))->ops;
	fput(fget(static_cast<unsigned int>(fd)));
	ops.read = count_read;
	ops.write = count_write;
	// With the iterator slots empty, reads and writes have to go through the two counting
	// functions.
	ops.read_iter = nullptr;
	ops.write_iter = nullptr;
	filp *f = fget(static_cast<unsigned int>(fd));
	f->ops = &ops;
	// The operation table was exchanged after the open, so the bits saying that the file can be
	// read and written are set by hand to match it.
	f->mode |= FMODE_CAN_READ | FMODE_CAN_WRITE;
	// Marks the file's directory as watched, so that events on the file have somewhere to go.
	f->path.dentry->flags |= DENTRY_PARENT_WATCHED;
	char buf[8] = {};
	loff_t pos = 0;

	calls_fakes::events.clear();
	EXPECT_EQ(4, vfs_read(f, U(buf), 4, &pos));
	EXPECT_EQ(0, vfs_read(f, U(buf), 0, &pos)) << "a read of nothing";
	EXPECT_EQ(4, vfs_write(f, U(static_cast<const char *>(buf)), 4, &pos));
	// Three calls leave two events, so the read of 0 bytes recorded none.
	EXPECT_EQ((std::vector<u32>{FS_ACCESS, FS_MODIFY}), calls_fakes::events) << "one access, one modify";

	// The watch mark is still set, so the silence that follows is due to this bit alone.
	f->mode |= FMODE_NONOTIFY;
	calls_fakes::events.clear();
	EXPECT_EQ(4, vfs_read(f, U(buf), 4, &pos));
	EXPECT_EQ(4, vfs_write(f, U(static_cast<const char *>(buf)), 4, &pos));
	EXPECT_TRUE(calls_fakes::events.empty()) << "no events for a file with the no-notification bit";

	f->path.dentry->flags &= ~DENTRY_PARENT_WATCHED;
	fput(f);
}
