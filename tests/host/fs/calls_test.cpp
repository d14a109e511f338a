// The file and directory calls on the host over the test file system
// (test_fs.cpp): attribute changes and the bad inode, file times, the
// stat records, directory reading and synchronising. Each case names the
// rule it protects.
#include "host_first.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "calls_fakes.h"
#include "calls_fixture.h"
#include "err.h"
#include "fake_fs.h"
#include "fakes.h"
#include "internal.h"
#include "kdev.h"
#include "signal.h"
#include "syscalls.h"
#include "task.h"

using namespace quarn;
using namespace calls_fixture;
using fake_fs::U;

namespace {

// --- Attribute changes --------------------------------------------------------

TEST_F(Calls, NotifyChangeRefusals)
{
	// SetUp has made the caller user 0, so ownership cannot cause a refusal here. Each -EPERM
	// below has to come from the inode flags.
	inode_cache *d = dir("nc_refuse");
	inode_cache *imm = file(d, "imm");
	inode_cache *app = file(d, "app");
	imm->flags |= IFLAG_IMMUTABLE;
	app->flags |= IFLAG_APPEND;
	// The append-only rows differ in how the times are given: with ATTR_TIMES_SET the caller picks
	// the values and is refused, while plain ATTR_ATIME and ATTR_MTIME mean now and pass.
	struct {
		const char *path;
		unsigned int valid;
		int expect;
		const char *why;
	} cases[] = {
		{"/nc_refuse/imm", ATTR_MODE | ATTR_CTIME, -EPERM, "chmod of an immutable file"},
		{"/nc_refuse/app", ATTR_MODE | ATTR_CTIME, -EPERM, "chmod of an append-only file"},
		{"/nc_refuse/app", ATTR_UID, -EPERM, "chown of an append-only file"},
		{"/nc_refuse/app", ATTR_ATIME | ATTR_MTIME | ATTR_TIMES_SET, -EPERM, "explicit times on append-only"},
		{"/nc_refuse/app", ATTR_SIZE, 0, "a size change alone is truncate's to refuse"},
		{"/nc_refuse/app", ATTR_ATIME | ATTR_MTIME, 0, "times set to now"},
	};
	for (auto &c : cases) {
		// The zeroed request also supplies the values the table leaves out: the chown row asks for
		// uid 0, and the size row asks for size 0, which test_setattr carries out by emptying the
		// body.
		attr_change_request a = {};
		a.valid = c.valid;
		a.mode = 0600;
		EXPECT_EQ(c.expect, change(c.path, &a)) << c.why;
	}
}

TEST_F(Calls, ChownClearsSetIdBitsWithOneEvent)
{
	inode_cache *f = file(dir("nc_suid"), "f", 06755);
	attr_change_request a = {};
	// ATTR_MODE is absent, so the mode can change only through the two kill flags. 06755 less
	// 04000 and 02000 leaves 0755.
	a.valid = ATTR_UID | ATTR_GID | ATTR_CTIME | ATTR_KILL_SUID | ATTR_KILL_SGID;
	a.uid = 5;
	a.gid = 6;
	ASSERT_EQ(0, change("/nc_suid/f", &a));
	EXPECT_EQ(S_IFREG | 0755, f->mode) << "set-user-id and set-group-id (with group execute) cleared";
	EXPECT_EQ(5u, f->uid);
	EXPECT_EQ(6u, f->gid);
	// SetUp emptied the event list, so the count covers everything reported since then. Owner,
	// group and mode change together and must still be reported once.
	ASSERT_EQ(1u, calls_fakes::events.size());
	EXPECT_EQ(FS_ATTRIB, calls_fakes::events[0]) << "one attribute event";
}

TEST_F(Calls, SetGidWithoutGroupExecuteStays)
{
	// 02644 has the set-group-id bit 02000 but lacks group execute 010. The kill flag must then
	// leave the mode alone, unlike 06755 in the case above, where 010 is set.
	inode_cache *f = file(dir("nc_sgid"), "f", 02644);  // mandatory-lock marking
	attr_change_request a = {};
	a.valid = ATTR_KILL_SGID | ATTR_CTIME;
	ASSERT_EQ(0, change("/nc_sgid/f", &a));
	EXPECT_EQ(S_IFREG | 02644, f->mode) << "set-group-id without group execute is no privilege";
}

TEST_F(Calls, ChangeOkOwnershipRules)
{
	inode_cache *d = dir("nc_owner");
	inode_cache *f = file(d, "f");
	f->uid = 1000;
	f->gid = 100;
	// The rows call inode_change_ok directly, without the setattr step, so f keeps uid 1000 and
	// gid 100 and no row depends on the one before it.
	struct {
		u32 caller;
		unsigned int valid;
		u32 uid, gid;
		int expect;
		const char *why;
	} cases[] = {
		{2000, ATTR_ATIME | ATTR_MTIME, 0, 0, 0, "a non-owner setting the times to now passes"},
		{2000, ATTR_ATIME | ATTR_MTIME | ATTR_ATIME_SET | ATTR_MTIME_SET, 0, 0, -EPERM, "explicit times need the owner"},
		{2000, ATTR_TIMES_SET | ATTR_ATIME | ATTR_MTIME, 0, 0, -EPERM, "times set by the caller need the owner"},
		{1000, ATTR_UID, 1000, 0, 0, "the owner giving the file to himself"},
		{1000, ATTR_UID, 1001, 0, -EPERM, "the owner giving the file away"},
		{1000, ATTR_GID, 0, 100, 0, "the owner keeping the group"},
		{1000, ATTR_GID, 0, 7, -EPERM, "a group the owner is not in"},
		{2000, ATTR_GID, 0, 100, -EPERM, "a non-owner changing the group"},
		{2000, ATTR_MODE, 0, 0, -EPERM, "a non-owner changing the mode"},
		{2000, ATTR_MODE | ATTR_FORCE, 0, 0, 0, "force skips the checks"},
	};
	for (auto &c : cases) {
		// Every caller is in group 100, the file's own group. The refusal of user 2000 asking for
		// group 100 therefore rests on ownership, not on membership.
		fake_fs::set_user(c.caller, 100);
		attr_change_request a = {};
		a.valid = c.valid;
		a.uid = c.uid;
		a.gid = c.gid;
		// The inode's present mode is passed, so the ATTR_MODE rows ask for no real change. User
		// 2000 is refused for asking at all, and ATTR_FORCE lifts that.
		a.mode = static_cast<umode_t>(f->mode);
		EXPECT_EQ(c.expect, inode_change_ok(f, &a)) << c.why;
	}
}

TEST_F(Calls, NonMemberLosesSetGidOnChmod)
{
	inode_cache *f = file(dir("nc_member"), "f");
	// The caller must own the file, or the chmod would fail with -EPERM before the set-group-id
	// rule is reached. The group differs on purpose: the file has 50, the caller 100.
	f->uid = 1000;
	f->gid = 50;
	fake_fs::set_user(1000, 100);
	attr_change_request a = {};
	a.valid = ATTR_MODE | ATTR_CTIME;
	a.mode = S_IFREG | 02755;
	ASSERT_EQ(0, change("/nc_member/f", &a));
	EXPECT_EQ(S_IFREG | 0755, f->mode) << "not in group 50, no CAP_FSETID";
	fake_fs::set_user(0, 0);
	// The mode is set again because the request travels by non-const pointer through notify_change
	// and inode_change_ok, and the first call may have cleared 02000 in it.
	a.mode = S_IFREG | 02755;
	ASSERT_EQ(0, change("/nc_member/f", &a));
	EXPECT_EQ(S_IFREG | 02755, f->mode) << "the privileged caller keeps it";
}

TEST_F(Calls, NewSizeAgainstFileSizeLimit)
{
	inode_cache *f = file(dir("nc_fsize"), "f");
	// Only the recorded size is set, with no bytes behind it, since inode_newsize_ok compares
	// sizes and does not touch the contents.
	f->size = 500;
	signal_cache sig = {};
	// The zeroed structure would give every resource a limit of 0. All are opened first, so that
	// the file size limit of 1000 is the one in force.
	for (auto &r : sig.rlim)
		r.rlim_cur = r.rlim_max = RLIM_INFINITY;
	sig.rlim[RLIMIT_FSIZE].rlim_cur = 1000;
	// The task now points at a local variable. The pointer has to be dropped before sig goes out
	// of scope, which happens below and again in TearDown.
	get_current()->signal = &sig;
	EXPECT_EQ(-EFBIG, inode_newsize_ok(f, 1001)) << "growing past the limit";
	EXPECT_EQ(1, calls_fakes::signals[SIGXFSZ]) << "with SIGXFSZ";
	EXPECT_EQ(0, inode_newsize_ok(f, 1000)) << "up to the limit";
	// From 5000 down to 2000 is still above the limit of 1000, yet it passes without a signal: the
	// limit applies to growth, so a file already too large can be cut in steps.
	f->size = 5000;
	EXPECT_EQ(0, inode_newsize_ok(f, 2000)) << "shrinking does not look at the limit";
	EXPECT_EQ(1, calls_fakes::signals[SIGXFSZ]);
	f->flags |= IFLAG_SWAPFILE;
	EXPECT_EQ(-ETXTBSY, inode_newsize_ok(f, 100)) << "shrinking a swap file";
	f->flags &= ~IFLAG_SWAPFILE;
	// The limits are detached before the last check, so the 1000-byte limit cannot be the source
	// of its -EFBIG. The size has to fail against s_maxbytes.
	get_current()->signal = nullptr;
	EXPECT_EQ(-EFBIG, inode_newsize_ok(f, f->sb->s_maxbytes + 1)) << "beyond the file system's maximum";
}

TEST_F(Calls, BadInodeFailsEverything)
{
	inode_cache *d = dir("bad");
	// The node is made without the fixture's setattr, because make_bad_inode puts its own
	// operations in place. The mode keeps the file type and loses the permission bits.
	inode_cache *f = fake_fs::mkfile(d, "f");
	make_bad_inode(f);
	EXPECT_TRUE(is_bad_inode(f));
	EXPECT_EQ(S_IFREG, f->mode);
	EXPECT_EQ(-EIO, open("/bad/f", O_RDONLY)) << "open";
	EXPECT_EQ(-EIO, f->ops->permission(f, ACCESS_READ)) << "permission";
	// Null arguments are fine here because the bad inode's operation answers -EIO without looking
	// at them. The lookup below returns a pointer, so its error has to be unpacked with PTR_ERR.
	EXPECT_EQ(-EIO, f->ops->getattr(nullptr, nullptr, nullptr)) << "getattr";
	EXPECT_EQ(-EIO, PTR_ERR(f->ops->lookup(f, nullptr, 0))) << "lookup";
	EXPECT_EQ(nullptr, f->ops->follow_link) << "an empty slot stays empty";
	// The parent directory is the control: marking one inode bad must not spread to its
	// neighbours.
	EXPECT_FALSE(is_bad_inode(d));
}

// --- Times -------------------------------------------------------------------

TEST_F(Calls, RelativeAccessTimeAfterOneDay)
{
	inode_cache *f = file(dir("relatime"), "f");
	vfs_path p;
	ASSERT_EQ(0, kern_path("/relatime/f", WALK_FOLLOW, &p));
	// The mount is shared by the test nodes, so its flags are saved here and put back below. Left
	// changed, they would alter access times elsewhere.
	int saved = p.mnt->mnt_flags;
	p.mnt->mnt_flags |= mntf_relatime;
	struct {
		s32 age;
		bool updated;
		const char *why;
	} cases[] = {
		{86399, false, "a day less a second: kept"},
		{86400, true, "exactly a day: updated"},
	};
	for (auto &c : cases) {
		f->atime = {calls_fakes::now_sec - c.age, 0};
		// Both times lie 10 seconds before the access time, so the modified-since-last-access rule
		// stays quiet and the age alone decides: 86399 keeps the old time, 86400 replaces it.
		f->mtime = f->ctime = {f->atime.tv_sec - 10, 0};  // older than the access time
		touch_atime(&p);
		EXPECT_EQ(c.updated, f->atime.tv_sec == calls_fakes::now_sec) << c.why;
	}
	// The access time is 5 seconds old, far less than a day, but the change 2 seconds ago is
	// newer. Only the modification rule can cause this update.
	f->atime = {calls_fakes::now_sec - 5, 0};
	f->mtime = {calls_fakes::now_sec - 2, 0};
	touch_atime(&p);
	EXPECT_EQ(calls_fakes::now_sec, f->atime.tv_sec) << "modified since the last access: updated";
	// Building on the saved flags drops the relative rule added above. An access time of 1 is so
	// old that an update would be certain if the no-access-time flag were ignored.
	p.mnt->mnt_flags = saved | mntf_noatime;
	f->atime = {1, 0};
	touch_atime(&p);
	EXPECT_EQ(1, f->atime.tv_sec) << "a no-access-time mount";
	p.mnt->mnt_flags = saved;
	f->flags |= IFLAG_NOATIME;
	touch_atime(&p);
	EXPECT_EQ(1, f->atime.tv_sec) << "a no-access-time inode";
	// With both flags gone, the same call updates the same old time, which shows that the flags
	// were what held it back.
	f->flags &= ~IFLAG_NOATIME;
	touch_atime(&p);
	EXPECT_EQ(calls_fakes::now_sec, f->atime.tv_sec);
	path_put(&p);
}

TEST_F(Calls, WriteRemovesSetIdAndFileCaps)
{
	inode_cache *f = file(dir("suidwrite"), "f", 06755);
	long fd = open("/suidwrite/f", O_WRONLY);
	ASSERT_GE(fd, 0);
	// fget takes a reference of its own, so the file stays valid for the direct calls below. The
	// fput at the end pairs with it, and TearDown closes the descriptor separately.
	filp *file = fget(static_cast<unsigned int>(fd));
	// The user changes after the file was opened by user 0. The bits are cleared all the same, so
	// what counts is who is writing, not who opened the file.
	fake_fs::set_user(1000, 1000);
	calls_fakes::file_caps = 1;
	EXPECT_EQ(0, file_remove_suid(file));
	EXPECT_EQ(S_IFREG | 0755, f->mode) << "an unprivileged write clears both set-id bits";
	EXPECT_EQ(1, calls_fakes::file_caps_dropped) << "and the file capabilities";
	fake_fs::set_user(0, 0);
	// The first call cleared the bits, so one is set again to give the privileged call something
	// it could wrongly remove.
	f->mode = S_IFREG | 04755;
	EXPECT_EQ(0, file_remove_suid(file));
	EXPECT_EQ(S_IFREG | 04755, f->mode) << "CAP_FSETID keeps them";
	EXPECT_EQ(0, file_update_time(file));
	EXPECT_EQ(calls_fakes::now_sec, f->mtime.tv_sec);
	EXPECT_EQ(calls_fakes::now_sec, f->ctime.tv_sec);
	fput(file);
}

// --- Allocated bytes and stat records ----------------------------------------------

TEST(InodeBytes, BlocksAndRemainder)
{
	inode_cache inode = {};
	// Whole 512-byte blocks go to blocks and the rest to bytes: 1000 is 1 block and 488 bytes. The
	// rest must stay below 512, so adding 24 turns it into a second block and 0 bytes.
	inode_add_bytes(&inode, 1000);
	EXPECT_EQ(1u, inode.blocks);
	EXPECT_EQ(488u, inode.bytes);
	inode_add_bytes(&inode, 24);
	EXPECT_EQ(2u, inode.blocks) << "the remainder reaching 512 makes a block";
	EXPECT_EQ(0u, inode.bytes);
	// With 0 in the remainder, taking 100 away has to break up a block: 2 blocks become 1, and 512
	// - 100 leaves 412. The total is then 512 + 412 = 924.
	inode_sub_bytes(&inode, 100);
	EXPECT_EQ(1u, inode.blocks) << "a block borrowed";
	EXPECT_EQ(412u, inode.bytes);
	EXPECT_EQ(924, inode_get_bytes(&inode));
	// Setting replaces the old total instead of adding to it: 5000 is 9 * 512 = 4608 with 392 left
	// over.
	inode_set_bytes(&inode, 5000);
	EXPECT_EQ(9u, inode.blocks);
	EXPECT_EQ(392u, inode.bytes);
}

TEST(StatRecords, Encodings)
{
	file_attributes st = {};
	st.ino = 7;
	st.mode = S_IFCHR | 0600;
	st.dev = MKDEV(8, 1);
	// Minor 0x1234 needs more than 8 bits, so it is split: 0x34 stays at the bottom and 0x1200
	// moves up by 12, above major 300 at bit 8. Together they give 0x1212c34.
	st.rdev = MKDEV(300, 0x1234);
	st.size = 3LL << 30;
	st.uid = 0xffffffff;
	st.gid = 12;
	// Bits 32 and 0 are both set, so the full count in the 64-bit record can be told from the old
	// record's cut one, which is 1.
	st.blocks = 0x100000001ULL;
	stat64_o32 s64;
	stat64_fill(&st, &s64);
	EXPECT_EQ((0x34u) | (300u << 8) | (0x1200u << 12), s64.st_rdev)
		<< "minor low byte, major at 8, rest of the minor from 20";
	EXPECT_EQ((1u) | (8u << 8), s64.st_dev);
	EXPECT_EQ(3LL << 30, s64.st_size) << "stat64 carries a 3 GiB size";
	EXPECT_EQ(65534u, s64.st_uid) << "an unmapped id shows as the overflow id";
	EXPECT_EQ(12u, s64.st_gid);
	EXPECT_EQ(0x100000001ULL, s64.st_blocks);

	stat_o32 s;
	struct {
		u32 dev, rdev;
		loff_t size;
		int expect;
		const char *why;
	} cases[] = {
		{MKDEV(8, 1), MKDEV(1, 3), 3LL << 30, -EOVERFLOW, "size beyond 2 GiB"},
		{MKDEV(256, 1), 0, 10, -EOVERFLOW, "file-system major of 256"},
		{MKDEV(8, 256), 0, 10, -EOVERFLOW, "file-system minor of 256"},
		{MKDEV(8, 1), MKDEV(300, 1), 10, -EOVERFLOW, "device major of 300"},
		{MKDEV(8, 1), MKDEV(255, 255), 0x7fffffff, 0, "the largest values that fit"},
	};
	// One record s serves all rows and is examined after the loop. The row that succeeds must stay
	// last, or the checks below would read something other than its values.
	for (auto &c : cases) {
		st.dev = c.dev;
		st.rdev = c.rdev;
		st.size = c.size;
		EXPECT_EQ(c.expect, stat_fill_o32(&st, &s)) << c.why;
	}
	EXPECT_EQ((255u << 8) | 255u, s.st_rdev) << "old encoding major << 8 | minor";
	EXPECT_EQ(0x7fffffffu, s.st_size);
	EXPECT_EQ(1u, s.st_blocks) << "low 32 bits of the block count";
}

TEST_F(Calls, StatFamily)
{
	inode_cache *d = dir("statdir");
	inode_cache *big = fake_fs::mkfile(d, "big");
	// The size is set in the inode alone, with no 3 GiB body behind it. The stat calls report this
	// field.
	big->size = 3LL << 30;
	fake_fs::mklink(d, "link", "big");
	stat_o32 s;
	stat64_o32 s64;
	EXPECT_EQ(-EOVERFLOW, syscall_stat(U("/statdir/big"), U(&s))) << "3 GiB in the old record";
	ASSERT_EQ(0, syscall_stat64(U("/statdir/big"), U(&s64)));
	EXPECT_EQ(3LL << 30, s64.st_size);
	ASSERT_EQ(0, syscall_lstat64(U("/statdir/link"), U(&s64)));
	EXPECT_EQ(S_IFLNK, s64.st_mode & S_IFMT) << "lstat64 does not follow";
	ASSERT_EQ(0, syscall_stat64(U("/statdir/link"), U(&s64)));
	EXPECT_EQ(S_IFREG, s64.st_mode & S_IFMT) << "stat64 follows";
	EXPECT_EQ(-EINVAL, syscall_fstatat64(AT_FDCWD, U("/statdir/big"), U(&s64), 0x200)) << "flag 0x200";
	EXPECT_EQ(-ENOENT, syscall_fstatat64(AT_FDCWD, U(""), U(&s64), 0)) << "an empty path without 0x1000";

	// The descriptors opened here are not closed by hand. TearDown walks the descriptor table and
	// closes whatever is left.
	long dfd = open("/statdir", O_RDONLY);
	ASSERT_GE(dfd, 0);
	ASSERT_EQ(0, syscall_fstatat64(static_cast<int>(dfd), U(""), U(&s64), AT_EMPTY_PATH));
	EXPECT_EQ(d->ino, s64.st_ino) << "an empty path with 0x1000 reports the descriptor's file";
	ASSERT_EQ(0, syscall_fstatat64(static_cast<int>(dfd), U("big"), U(&s64), 0));
	EXPECT_EQ(big->ino, s64.st_ino) << "relative to the descriptor";

	long pfd = open("/statdir/big", O_PATH);
	ASSERT_GE(pfd, 0);
	ASSERT_EQ(0, syscall_fstat64(static_cast<unsigned int>(pfd), U(&s64))) << "fstat on O_PATH";
	EXPECT_EQ(big->ino, s64.st_ino);
	EXPECT_EQ(-EBADF, syscall_fstat64(99, U(&s64)));
	// The fault begins 100 bytes into the record, so its start can still be written. A copy that
	// fails partway must give -EFAULT, not success.
	fakes::set_user_fault_range(reinterpret_cast<uintptr_t>(&s64) + 100, reinterpret_cast<uintptr_t>(&s64) + 104);
	EXPECT_EQ(-EFAULT, syscall_stat64(U("/statdir/big"), U(&s64))) << "a buffer that cannot be written";
	// TearDown does not lift the fault range, and it names a stack address that later code may
	// reuse, so it is cleared here.
	fakes::clear_user_fault_range();
}

TEST_F(Calls, Readlink)
{
	inode_cache *d = dir("rl");
	fake_fs::mkfile(d, "f");
	inode_cache *l = fake_fs::mklink(d, "l", "target-text");
	// The table is copied so that adding readlink does not affect other nodes using the original.
	// It is static because the inode still points at it after the test body returns.
	static inode_ops link_ops = *l->ops;
	link_ops.readlink = generic_readlink;
	l->ops = &link_ops;
	char buf[32] = {};
	EXPECT_EQ(-EINVAL, syscall_readlink(U("/rl/l"), U(buf), 0)) << "size 0";
	EXPECT_EQ(-EINVAL, syscall_readlink(U("/rl/f"), U(buf), 32)) << "a regular file";
	EXPECT_EQ(11, syscall_readlink(U("/rl/l"), U(buf), 32));
	EXPECT_EQ(std::string("target-text"), std::string(buf, 11));
	// The return value is the number of bytes stored, not the full length of 11, so a caller
	// learns where the text ends from it alone.
	EXPECT_EQ(4, syscall_readlink(U("/rl/l"), U(buf), 4)) << "cut to the size, no terminator";
	long dfd = open("/rl", O_RDONLY);
	EXPECT_EQ(-ENOENT, syscall_readlinkat(static_cast<int>(dfd), U(""), U(buf), 32))
		<< "an empty path naming a directory";
}

// --- Directory reading ---------------------------------------------------------

struct dirent64_view {
	u64 ino;
	s64 off;
	u16 reclen;
	u8 type;
	std::string name;
};

// Splits a getdents64 buffer into records. Fields sit at fixed offsets: inode number at 0, next
// position at 8, record length at 16, type at 18, and the name from 19 up to its zero byte. A len
// of zero or an error code gives an empty list, so callers check the count before indexing.
std::vector<dirent64_view> parse64(const u8 *buf, long len)
{
	std::vector<dirent64_view> out;
	for (long at = 0; at < len;) {
		dirent64_view v;
		memcpy(&v.ino, buf + at, 8);
		memcpy(&v.off, buf + at + 8, 8);
		memcpy(&v.reclen, buf + at + 16, 2);
		v.type = buf[at + 18];
		v.name = reinterpret_cast<const char *>(buf + at + 19);
		out.push_back(v);
		// A record length of 0 would never move the position on, so the loop stops after keeping
		// that record.
		if (!v.reclen)
			break;
		at += v.reclen;
	}
	return out;
}

TEST_F(Calls, GetdentsRecords)
{
	inode_cache *d = dir("gd");
	fake_fs::mkfile(d, "a");
	fake_fs::mkdir(d, "bb");
	fake_fs::mkfile(d, "ccc");
	long fd = open("/gd", O_RDONLY);
	ASSERT_GE(fd, 0);
	unsigned int u = static_cast<unsigned int>(fd);
	alignas(8) u8 buf[256];
	// The filler makes any byte the call leaves unwritten show up as 0xee, which gives the zero
	// padding check below its meaning.
	memset(buf, 0xee, sizeof(buf));
	EXPECT_EQ(-EINVAL, syscall_getdents(u, U(buf).cast<void>(), 15)) << "no room for the first record";
	// The old record has 10 bytes before the name. With a 1-character name, its zero byte and the
	// type, that is 13, rounded up to 16. The refusal at 15 did not consume the entry, so "a" is
	// still first.
	ASSERT_EQ(16, syscall_getdents(u, U(buf).cast<void>(), 16)) << "a 1-character name: 16 bytes";
	u16 reclen;
	memcpy(&reclen, buf + 8, 2);
	EXPECT_EQ(16, reclen);
	EXPECT_EQ('a', buf[10]);
	EXPECT_EQ(0, buf[11]);
	EXPECT_EQ(0, buf[12]) << "padding is zero, not stale bytes";
	EXPECT_EQ(8, buf[15]) << "the type in the last byte";
	u32 off;
	memcpy(&off, buf + 4, 4);
	EXPECT_EQ(1u, off) << "the last record's offset is the final position";

	long n = syscall_getdents64(u, U(buf).cast<void>(), sizeof(buf));
	// The wide record has 19 bytes before the name: 19 + 2 + 1 = 22 for "bb" and 19 + 3 + 1 = 23
	// for "ccc", both rounded up to 24.
	ASSERT_EQ(24 + 24, n) << "two more records of 24 bytes";
	auto recs = parse64(buf, n);
	ASSERT_EQ(2u, recs.size());
	EXPECT_EQ("bb", recs[0].name);
	EXPECT_EQ(4, recs[0].type) << "a directory";
	EXPECT_EQ(2, recs[0].off) << "resume after bb";
	EXPECT_EQ("ccc", recs[1].name);
	EXPECT_EQ(3, recs[1].off);
	EXPECT_EQ(0, syscall_getdents64(u, U(buf).cast<void>(), sizeof(buf))) << "the end";

	syscall_lseek(u, 0, SEEK_SET);
	n = syscall_getdents64(u, U(buf).cast<void>(), 48);
	EXPECT_EQ(48, n) << "exactly two records fit";
	n = syscall_getdents64(u, U(buf).cast<void>(), sizeof(buf));
	ASSERT_EQ(24, n);
	EXPECT_EQ("ccc", parse64(buf, n)[0].name) << "the next call continues with the third";

	// The directory is already at its end, where a read would return 0, so -EFAULT must come from
	// checking the buffer's range up front. 0x7ffffff0 plus 0x100 ends at 0x800000f0.
	u32 saved = set_addr_limit(USER_ADDR_LIMIT);
	EXPECT_EQ(-EFAULT, syscall_getdents64(u, user_ptr<void>(0x7ffffff0u), 0x100)) << "buffer beyond user space";
	set_addr_limit(saved);
	EXPECT_EQ(-EBADF, syscall_getdents64(99, U(buf).cast<void>(), sizeof(buf)));
}

TEST_F(Calls, DirectoryReadingErrors)
{
	inode_cache *d = dir("gde");
	fake_fs::mkfile(d, "f");
	inode_cache *big = fake_fs::mkfile(d, "g");
	// 2^32 is the smallest inode number that does not fit the 32-bit field of the old records.
	fake_fs::data_of(big)->listed_ino = 1ULL << 32;
	alignas(8) u8 buf[256];
	long ffd = open("/gde/f", O_RDONLY);
	EXPECT_EQ(-ENOTDIR, syscall_getdents(static_cast<unsigned int>(ffd), U(buf).cast<void>(), sizeof(buf)))
		<< "a regular file";

	long fd = open("/gde", O_RDONLY);
	unsigned int u = static_cast<unsigned int>(fd);
	// This call returns 1 for an entry delivered and 0 at the end, not a byte count. The record
	// itself has the old layout, with the name at offset 10.
	EXPECT_EQ(1, syscall_readdir(u, U(buf).cast<void>(), 1)) << "readdir: one entry";
	EXPECT_EQ('f', buf[10]);
	EXPECT_EQ(-EOVERFLOW, syscall_readdir(u, U(buf).cast<void>(), 1)) << "readdir: inode number 2^32";
	syscall_lseek(u, 0, SEEK_SET);
	// The record for "f" is already in the buffer, so its 16 bytes are returned and the error is
	// held back. The position stays before "g", and the next call, with nothing to deliver first,
	// reports -EOVERFLOW.
	EXPECT_EQ(16, syscall_getdents(u, U(buf).cast<void>(), sizeof(buf)))
		<< "getdents stops before the entry it cannot show";
	EXPECT_EQ(-EOVERFLOW, syscall_getdents(u, U(buf).cast<void>(), sizeof(buf)));
	syscall_lseek(u, 0, SEEK_SET);
	long n = syscall_getdents64(u, U(buf).cast<void>(), sizeof(buf));
	ASSERT_EQ(48, n);
	EXPECT_EQ(1ULL << 32, parse64(buf, n)[1].ino) << "getdents64 has room for it";
	EXPECT_EQ(0, syscall_readdir(u, U(buf).cast<void>(), 1)) << "readdir at the end";

	// The entries are still there and the position is rewound, so the flag alone turns a readable
	// directory into -ENOENT.
	d->flags |= IFLAG_DEAD;
	syscall_lseek(u, 0, SEEK_SET);
	EXPECT_EQ(-ENOENT, syscall_getdents64(u, U(buf).cast<void>(), sizeof(buf))) << "a removed directory";
	d->flags &= ~IFLAG_DEAD;
}

// --- Synchronising ----------------------------------------------------------------

TEST_F(Calls, SyncCalls)
{
	inode_cache *d = dir("sync");
	inode_cache *f = fake_fs::mkfile(d, "f");
	inode_cache *c = fake_fs::mkfile(d, "c");
	c->mode = S_IFCHR | 0644;
	long fd = open("/sync/f", O_RDWR);
	long cfd = open("/sync/c", O_RDWR);
	unsigned int u = static_cast<unsigned int>(fd);
	EXPECT_EQ(-EINVAL, syscall_fsync(u)) << "a file without an fsync operation";
	EXPECT_EQ(-EBADF, syscall_fsync(99));
	EXPECT_EQ(0, syscall_sync());

	// Descriptor 99 is not open. It appears twice to fix the order of checks: at 2^44 the call
	// returns 0 before looking it up, while an ordinary range gives -EBADF.
	struct {
		int fd;
		loff_t offset, nbytes;
		unsigned int flags;
		long expect;
		const char *why;
	} cases[] = {
		{static_cast<int>(fd), 0, 10, 0x8, -EINVAL, "flag 0x8"},
		{static_cast<int>(fd), -1, 10, 0, -EINVAL, "negative offset"},
		{static_cast<int>(fd), 10, -20, 0, -EINVAL, "end before offset"},
		{static_cast<int>(fd), 0x7fffffffffffffffLL, 1, 0, -EINVAL, "end wraps"},
		{static_cast<int>(cfd), 0, 10, 0x2, -ESPIPE, "a character device"},
		{99, 1LL << 44, 0, 0x7, 0, "at 2^44: nothing to do, not even the descriptor"},
		{99, 0, 1, 0, -EBADF, "a bad descriptor"},
	};
	for (auto &k : cases)
		EXPECT_EQ(k.expect, sync_file_range_do(k.fd, k.offset, k.nbytes, k.flags)) << k.why;

	calls_fakes::reset();
	// Flags 0x7 ask for a wait, a write and another wait, in that order. The middle one of the
	// three recorded ranges is therefore the write.
	EXPECT_EQ(0, sync_file_range_do(static_cast<int>(fd), 4096, 0, 0x7));
	EXPECT_EQ(2, calls_fakes::waits);
	EXPECT_EQ(1, calls_fakes::writebacks);
	ASSERT_EQ(3u, calls_fakes::ranges.size());
	EXPECT_EQ(4096, calls_fakes::ranges[1].first);
	EXPECT_EQ(0x7fffffffffffffffLL, calls_fakes::ranges[1].second) << "length 0: the rest of the file";
	calls_fakes::reset();
	EXPECT_EQ(0, sync_file_range_do(static_cast<int>(fd), 100, 50, 0x2));
	// The recorded end is inclusive: 100 + 50 - 1 = 149.
	EXPECT_EQ(149, calls_fakes::ranges[0].second) << "the last byte, inclusive";

	// The copy is static because the open file keeps pointing at it until TearDown closes the
	// descriptor, after this body has returned.
	static file_ops with_fsync = *f->fops;
	with_fsync.fsync = test_fsync;
	filp *file = fget(u);
	file->ops = &with_fsync;
	f->state |= ISTATE_DIRTY_TIME;
	// The data sync has to come first: the full sync clears the flag, and after that there would
	// be nothing left to show that fdatasync keeps it.
	EXPECT_EQ(0, syscall_fdatasync(u));
	EXPECT_TRUE(f->state & ISTATE_DIRTY_TIME) << "a data sync leaves lazy times";
	EXPECT_EQ(0, syscall_fsync(u));
	EXPECT_FALSE(f->state & ISTATE_DIRTY_TIME) << "a full sync takes them into the record";
	fput(file);
}

TEST_F(Calls, EmergencySyncMessageOnce)
{
	fakes::clear_kernel_log();
	sync_queue_emergency();
	// The log is read straight after queueing, so the work must have run by the time the call
	// returns.
	std::string log = fakes::kernel_log();
	size_t at = log.find("Emergency Sync complete\n");
	EXPECT_NE(std::string::npos, at) << log;
	// The second search starts one character past the first hit and must find nothing. If the
	// first found nothing, at + 1 wraps to 0 and the whole log is searched, which does no harm.
	EXPECT_EQ(std::string::npos, log.find("Emergency Sync complete", at + 1)) << log;
}

}  // namespace
