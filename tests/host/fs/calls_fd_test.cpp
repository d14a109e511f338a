// fcntl, SIGIO delivery and ioctl on the host over the test file system.
// Each case names the rule it protects.
#include "host_first.h"

#include <gtest/gtest.h>

#include <cstring>

#include "calls_fixture.h"
#include "cred.h"
#include "pipe.h"
#include "shmem_fs.h"
#include "fakes.h"
#include "signal.h"

using namespace quarn;
using namespace calls_fixture;
using fake_fs::U;

namespace {

// Helpers for tests that work on one open descriptor. Each test passes its own directory name, so
// their files do not collide on the shared file system.
class Fd : public Calls {
protected:
	// Creates the file f in a new directory of the given name and opens it. The result of the open
	// is returned as it is, so a failure reaches the caller as a negative number.
	long file_fd(const char *dir_name, int flags = O_RDWR, unsigned mode = 0644)
	{
		std::string d = std::string("/") + dir_name;
		file(dir(dir_name), "f", mode);
		return open(d + "/f", flags);
	}
	// The reference is dropped before the pointer is returned, so the pointer is good for as long
	// as the descriptor stays open, because the descriptor table holds a reference of its own.
	filp *file_of(long fd)
	{
		filp *f = fget(static_cast<unsigned int>(fd));
		fput(f);
		return f;
	}
};

// --- fcntl ------------------------------------------------------------------------

TEST_F(Fd, StatusFlags)
{
	long fd = file_fd("fl");
	unsigned int u = static_cast<unsigned int>(fd);
	EXPECT_EQ(0, syscall_fcntl(u, F_SETFL, O_NONBLOCK | O_CREAT));
	long fl = syscall_fcntl(u, F_GETFL, 0);
	EXPECT_TRUE(fl & O_NONBLOCK) << "O_NONBLOCK set";
	EXPECT_FALSE(fl & O_CREAT) << "O_CREAT is no status flag";
	// This request also leaves out O_NONBLOCK. Finding that flag still set afterwards shows that
	// the refusal comes before any flag is stored.
	EXPECT_EQ(-EINVAL, syscall_fcntl(u, F_SETFL, O_DIRECT)) << "no direct I/O";
	EXPECT_TRUE(syscall_fcntl(u, F_GETFL, 0) & O_NONBLOCK) << "a refused F_SETFL changes nothing";
	EXPECT_EQ(0, syscall_fcntl(u, F_SETFL, 0));
	EXPECT_FALSE(syscall_fcntl(u, F_GETFL, 0) & O_NONBLOCK);

	inode_cache *app = file(dir("fl_app"), "f");
	// Set before the open, which therefore has to ask for O_APPEND in order to write.
	app->flags |= IFLAG_APPEND;
	long afd = open("/fl_app/f", O_WRONLY | O_APPEND);
	ASSERT_GE(afd, 0);
	EXPECT_EQ(-EPERM, syscall_fcntl(static_cast<unsigned int>(afd), F_SETFL, 0)) << "O_APPEND stays on append-only";
	EXPECT_EQ(0, syscall_fcntl(static_cast<unsigned int>(afd), F_SETFL, O_APPEND | O_NONBLOCK));

	// The file goes to uid 77 and the caller becomes uid 1000, so the caller is not the owner.
	// Root, also not the owner, is let through below.
	file_of(fd)->inode->uid = 77;
	fake_fs::set_user(1000, 1000);
	EXPECT_EQ(-EPERM, syscall_fcntl(u, F_SETFL, O_NOATIME)) << "O_NOATIME needs the owner";
	fake_fs::set_user(0, 0);
	EXPECT_EQ(0, syscall_fcntl(u, F_SETFL, O_NOATIME));
}

TEST_F(Fd, DescriptorFlagsAndDup)
{
	long fd = file_fd("fd");
	unsigned int u = static_cast<unsigned int>(fd);
	EXPECT_EQ(0, syscall_fcntl(u, F_GETFD, 0));
	// 3 has bits 0 and 1 set. Bit 1 is dropped without an error, and the flag reads back as 1.
	EXPECT_EQ(0, syscall_fcntl(u, F_SETFD, 3));
	EXPECT_EQ(1, syscall_fcntl(u, F_GETFD, 0)) << "only bit 0 is close-on-exec";
	long d = syscall_fcntl(u, F_DUPFD_CLOEXEC, 20);
	EXPECT_EQ(20, d) << "the lowest free descriptor at or above the argument";
	EXPECT_EQ(1, syscall_fcntl(static_cast<unsigned int>(d), F_GETFD, 0));
	// 20 is now taken, so the search from 20 ends at 21. The copy starts without close-on-exec
	// although the original has it set.
	EXPECT_EQ(21, syscall_fcntl(u, F_DUPFD, 20));
	EXPECT_EQ(0, syscall_fcntl(21, F_GETFD, 0));
	EXPECT_EQ(-EBADF, syscall_fcntl(99, F_GETFD, 0));
}

TEST_F(Fd, CommandTable)
{
	long fd = file_fd("cmd");
	unsigned int u = static_cast<unsigned int>(fd);
	struct {
		bool wide;
		unsigned int cmd;
		long expect;
		const char *why;
	} cases[] = {
		{false, F_OFD_GETLK, -EINVAL, "no open-file-description locks through fcntl"},
		{false, 1026, -EINVAL, "directory notification"},
		{false, 5, -EINVAL, "an unassigned command"},
		{true, F_OFD_GETLK, 1002, "fcntl64 hands it to the lock code's 64-bit entry"},
		{false, F_GETLK, 1001, "record locks go to the lock code"},
		{false, F_SETLKW, 1003, "and their changes"},
		{true, F_SETLKW64, 1004, "the 64-bit changes through fcntl64"},
		{false, F_SETLEASE, 1005, "leases go to the lease code"},
		{false, F_GETLEASE, 1006, "and their queries"},
		{false, F_SETPIPE_SZ, -EBADF, "not a pipe"},
		{false, F_GET_SEALS, -EINVAL, "not a sealable file"},
		{false, F_SETSIG, -EINVAL, "signal 129"},
	};
	for (auto &c : cases) {
		// 129 is one past the highest signal number, 128, which is accepted below the loop.
		unsigned long arg = c.cmd == F_SETSIG ? 129 : 0;
		long r = c.wide ? syscall_fcntl64(u, c.cmd, arg) : syscall_fcntl(u, c.cmd, arg);
		EXPECT_EQ(c.expect, r) << c.why;
	}
	EXPECT_EQ(0, syscall_fcntl(u, F_SETSIG, 128)) << "signal 128";
	EXPECT_EQ(128, syscall_fcntl(u, F_GETSIG, 0));
}

TEST_F(Fd, PathOnlyDescriptor)
{
	file(dir("opath"), "f");
	long fd = open("/opath/f", O_PATH);
	ASSERT_GE(fd, 0);
	unsigned int u = static_cast<unsigned int>(fd);
	unsigned int allowed[] = {F_DUPFD, F_GETFD, F_SETFD, F_GETFL, F_DUPFD_CLOEXEC};
	// The argument 30 serves the two duplicating commands as their lowest descriptor. They return
	// the new number and the others return 0 or flags, so the test is for any result that is not
	// negative.
	for (unsigned int cmd : allowed)
		EXPECT_LE(0, syscall_fcntl(u, cmd, 30)) << "command " << cmd;
	// These go through fcntl64 because fcntl would answer F_OFD_GETLK with EINVAL for any
	// descriptor, which would hide the EBADF expected here.
	unsigned int refused[] = {F_SETFL, F_GETOWN, F_SETSIG, F_GETLK, F_OFD_GETLK};
	for (unsigned int cmd : refused)
		EXPECT_EQ(-EBADF, syscall_fcntl64(u, cmd, 0)) << "command " << cmd;
}

TEST_F(Fd, Owner)
{
	long fd = file_fd("own");
	unsigned int u = static_cast<unsigned int>(fd);
	// A negative number names a process group, so -4321 is group 4321. The extended form below
	// keeps the id positive and gives the kind in a separate type.
	EXPECT_EQ(0, syscall_fcntl(u, F_SETOWN, static_cast<unsigned long>(-4321)));
	EXPECT_EQ(-4321, syscall_fcntl(u, F_GETOWN, 0)) << "a process group reads back negative";
	int rec[2] = {};
	ASSERT_EQ(0, syscall_fcntl(u, F_GETOWN_EX, reinterpret_cast<unsigned long>(rec)));
	EXPECT_EQ(2, rec[0]) << "type process group";
	EXPECT_EQ(4321, rec[1]);

	// The record is a type followed by an id, with type 0 for a thread, 1 for a process and 2 for
	// a process group.
	int tid[2] = {0, 55};
	EXPECT_EQ(0, syscall_fcntl(u, F_SETOWN_EX, reinterpret_cast<unsigned long>(tid)));
	ASSERT_EQ(0, syscall_fcntl(u, F_GETOWN_EX, reinterpret_cast<unsigned long>(rec)));
	EXPECT_EQ(0, rec[0]) << "type thread";
	EXPECT_EQ(55, syscall_fcntl(u, F_GETOWN, 0));
	int bad[2] = {3, 55};
	EXPECT_EQ(-EINVAL, syscall_fcntl(u, F_SETOWN_EX, reinterpret_cast<unsigned long>(bad))) << "type 3";
	int gone[2] = {1, 200000};
	EXPECT_EQ(-ESRCH, syscall_fcntl(u, F_SETOWN_EX, reinterpret_cast<unsigned long>(gone))) << "no such process";
	// Id 0 is not looked up like the missing process above. It succeeds and removes the owner.
	int none[2] = {1, 0};
	EXPECT_EQ(0, syscall_fcntl(u, F_SETOWN_EX, reinterpret_cast<unsigned long>(none)));
	EXPECT_EQ(0, syscall_fcntl(u, F_GETOWN, 0)) << "pid 0 clears the owner";
	// The range covers both ints of the record, 8 bytes. It is cleared straight after the call
	// because it affects later user copies too.
	fakes::set_user_fault_range(reinterpret_cast<uintptr_t>(rec), reinterpret_cast<uintptr_t>(rec) + 8);
	EXPECT_EQ(-EFAULT, syscall_fcntl(u, F_GETOWN_EX, reinterpret_cast<unsigned long>(rec)));
	fakes::clear_user_fault_range();

	// Not forced: a file keeps the owner it has.
	filp *f = file_of(fd);
	// The last argument is the force flag: the first call replaces whatever owner there is, and
	// the second leaves pid 9 in place.
	__f_setown(f, calls_fakes::pid_of(9), PIDTYPE_PID, 1);
	__f_setown(f, calls_fakes::pid_of(10), PIDTYPE_PID, 0);
	EXPECT_EQ(9, file_get_owner_pid(f));
}

// --- SIGIO --------------------------------------------------------------------

struct fasync_list_fixture : Fd {
	// Head of the notification list. Each test takes its entry off before it ends, while this head
	// still exists.
	fasync_struct *list = nullptr;
	void SetUp() override
	{
		Fd::SetUp();
		// The entries come from this cache, so it has to exist before the first one is added.
		fasync_cache_init();
	}
};

TEST_F(fasync_list_fixture, HelperAndDelivery)
{
	long fd = file_fd("sigio");
	filp *f = file_of(fd);
	int self = calls_fakes::self_nr;
	EXPECT_EQ(1, fasync_helper(static_cast<int>(fd), f, 1, &list)) << "added";
	EXPECT_TRUE(f->flags & FASYNC);
	// An entry belongs to a file, so a second add finds the first one and stores 7 as its
	// descriptor. That is the number the signal record carries further down.
	EXPECT_EQ(0, fasync_helper(7, f, 1, &list)) << "already there: only the descriptor changes";
	f->owner = {};
	ASSERT_EQ(0, syscall_fcntl(static_cast<unsigned int>(fd), F_SETOWN, static_cast<unsigned long>(self)));

	// The low part is the reason, 1 or 6, combined with the class that marks a signal as coming
	// from poll.
	constexpr int POLL_IN = SI_CLASS_POLL | 1, POLL_HUP = SI_CLASS_POLL | 6;
	kill_fasync(&list, SIGIO, POLL_IN);
	ASSERT_EQ(1u, calls_fakes::sent.size());
	EXPECT_EQ(SIGIO, calls_fakes::sent[0].signal);
	EXPECT_FALSE(calls_fakes::sent[0].with_info) << "plain SIGIO is the kernel's own signal";
	EXPECT_EQ(1, calls_fakes::sent[0].group) << "to the process";

	calls_fakes::reset();
	// Choosing a signal switches from the bare SIGIO to a queued signal with a record. The band is
	// made of poll bits: 0x41 is POLLIN 0x1 with POLLRDNORM 0x40, and 0x18 is POLLERR 0x8 with
	// POLLHUP 0x10. Reason 99 has no band, which is reported as -1.
	f->owner.signum = 40;
	kill_fasync(&list, SIGIO, POLL_IN);
	kill_fasync(&list, SIGIO, POLL_HUP);
	kill_fasync(&list, SIGIO, 99);
	ASSERT_EQ(3u, calls_fakes::sent.size());
	EXPECT_EQ(40, calls_fakes::sent[0].signal);
	EXPECT_EQ(0x41, calls_fakes::sent[0].info.fields.poll.band) << "POLL_IN band";
	EXPECT_EQ(7, calls_fakes::sent[0].info.fields.poll.fd) << "the descriptor of the entry";
	EXPECT_EQ(POLL_IN, calls_fakes::sent[0].info.si_code);
	EXPECT_EQ(0x18, calls_fakes::sent[1].info.fields.poll.band) << "POLL_HUP band";
	EXPECT_EQ(-1, calls_fakes::sent[2].info.fields.poll.band) << "another reason";

	calls_fakes::reset();
	// Type 0 names a single thread by the same number that named the process before, so the type
	// alone changes where the signal goes.
	int tid[2] = {0, self};
	ASSERT_EQ(0, syscall_fcntl(static_cast<unsigned int>(fd), F_SETOWN_EX, reinterpret_cast<unsigned long>(tid)));
	kill_fasync(&list, SIGIO, POLL_IN);
	ASSERT_EQ(1u, calls_fakes::sent.size());
	EXPECT_EQ(0, calls_fakes::sent[0].group) << "a thread owner gets a private signal";

	calls_fakes::reset();
	// Back to no chosen signal, the state in which SIGURG through the list is held back.
	f->owner.signum = 0;
	kill_fasync(&list, SIGURG, POLL_IN);
	EXPECT_EQ(0u, calls_fakes::sent.size()) << "SIGURG only to owners that chose a signal";
	EXPECT_EQ(1, file_owner_send_sigurg(&f->owner)) << "the direct urgent path signals regardless";
	ASSERT_EQ(1u, calls_fakes::sent.size());
	EXPECT_EQ(SIGURG, calls_fakes::sent[0].signal);

	EXPECT_EQ(1, fasync_helper(static_cast<int>(fd), f, 0, &list)) << "removed";
	EXPECT_FALSE(f->flags & FASYNC);
	EXPECT_EQ(0, fasync_helper(static_cast<int>(fd), f, 0, &list)) << "nothing left to remove";
	EXPECT_EQ(nullptr, list);
}

// The permission to signal is judged by the ids recorded when the owner was set, not by whoever is
// running at delivery. The caller is root again when the signal is sent, and uid 1000 still
// decides the outcome.
TEST_F(fasync_list_fixture, OwnerOfAnotherUserDoesNotSignal)
{
	long fd = file_fd("sigio_perm");
	filp *f = file_of(fd);
	fasync_helper(static_cast<int>(fd), f, 1, &list);
	static cred_jar task_cred = {};
	// The task's real and saved uids are both 500, so neither matches uid 1000. Changing the saved
	// one to 1000 is enough to let the second signal through.
	task_cred.uid = task_cred.suid = 500;
	get_current()->real_cred = &task_cred;
	fake_fs::set_user(1000, 1000);  // the owner is set by uid 1000
	syscall_fcntl(static_cast<unsigned int>(fd), F_SETOWN, static_cast<unsigned long>(calls_fakes::self_nr));
	fake_fs::set_user(0, 0);
	kill_fasync(&list, SIGIO, SI_CLASS_POLL | 1);
	EXPECT_EQ(0u, calls_fakes::sent.size()) << "uid 1000 may not signal a task of uid 500";
	task_cred.suid = 1000;
	kill_fasync(&list, SIGIO, SI_CLASS_POLL | 1);
	EXPECT_EQ(1u, calls_fakes::sent.size()) << "the task's saved uid matches";
	// Puts the task back to having no credentials of its own, so the record above does not affect
	// later tests.
	get_current()->real_cred = nullptr;
	fasync_helper(static_cast<int>(fd), f, 0, &list);
}

TEST_F(fasync_list_fixture, BadMagicStopsTheWalk)
{
	long fd = file_fd("sigio_magic");
	filp *f = file_of(fd);
	fasync_helper(static_cast<int>(fd), f, 1, &list);
	syscall_fcntl(static_cast<unsigned int>(fd), F_SETOWN, static_cast<unsigned long>(calls_fakes::self_nr));
	// The magic number is the first int of an entry, so the entry's address serves as its address.
	// The good value has to be written back before the entry is removed, so that the removal works
	// on an intact entry.
	int *magic = reinterpret_cast<int *>(list);
	*magic = 0x1234;
	// The log is emptied so that the message found must come from this walk.
	fakes::clear_kernel_log();
	kill_fasync(&list, SIGIO, SI_CLASS_POLL | 1);
	EXPECT_NE(std::string::npos, fakes::kernel_log().find("kill_fasync: bad magic number in fasync_struct!"));
	EXPECT_EQ(0u, calls_fakes::sent.size());
	*magic = 0x4601;
	fasync_helper(static_cast<int>(fd), f, 0, &list);
}

// --- ioctl --------------------------------------------------------------------------

int async_calls;
// Counts its calls and keeps the FASYNC flag in step with the request. The ioctl compares that
// flag with what is asked, so it has to be right for a repeated request to be recognised. The
// return value of 1 tests that a positive result is turned into 0.
int count_fasync(int, filp *file, int on)
{
	async_calls++;
	file->flags = on ? (file->flags | FASYNC) : (file->flags & ~static_cast<unsigned int>(FASYNC));
	return 1;
}
// Returns the kernel's internal code for an unknown command, which must not reach user space as it
// is.
long not_handled_ioctl(filp *, unsigned int, unsigned long) { return -ENOIOCTLCMD; }

TEST_F(Fd, GenericIoctls)
{
	long fd = file_fd("ioctl");
	unsigned int u = static_cast<unsigned int>(fd);
	int one = 1, zero = 0;
	// The argument is a pointer to an int and not the value itself, which is why the same command
	// can fail with EFAULT below.
	EXPECT_EQ(0, syscall_ioctl(u, 0x667e, reinterpret_cast<unsigned long>(&one))) << "FIONBIO";
	EXPECT_TRUE(syscall_fcntl(u, F_GETFL, 0) & O_NONBLOCK);
	EXPECT_EQ(0, syscall_ioctl(u, 0x667e, reinterpret_cast<unsigned long>(&zero)));
	EXPECT_FALSE(syscall_fcntl(u, F_GETFL, 0) & O_NONBLOCK);
	fakes::set_user_fault_range(reinterpret_cast<uintptr_t>(&one), reinterpret_cast<uintptr_t>(&one) + 4);
	EXPECT_EQ(-EFAULT, syscall_ioctl(u, 0x667e, reinterpret_cast<unsigned long>(&one))) << "FIONBIO bad pointer";
	fakes::clear_user_fault_range();

	EXPECT_EQ(-ENOTTY, syscall_ioctl(u, 0x667d, reinterpret_cast<unsigned long>(&one))) << "FIOASYNC without fasync";
	filp *f = file_of(fd);
	static file_ops ops = *f->ops;
	ops.fasync = count_fasync;
	ops.ioctl = not_handled_ioctl;
	f->ops = &ops;
	async_calls = 0;
	EXPECT_EQ(0, syscall_ioctl(u, 0x667d, reinterpret_cast<unsigned long>(&one))) << "a positive result is 0";
	// The first call left FASYNC set, so this one asks for no change and does not reach the slot.
	EXPECT_EQ(0, syscall_ioctl(u, 0x667d, reinterpret_cast<unsigned long>(&one)));
	EXPECT_EQ(1, async_calls) << "turning it on twice calls the slot once";

	EXPECT_EQ(0, syscall_ioctl(u, 0x6601, 0)) << "FIOCLEX";
	EXPECT_EQ(1, syscall_fcntl(u, F_GETFD, 0));
	EXPECT_EQ(0, syscall_ioctl(u, 0x6602, 0)) << "FIONCLEX";
	EXPECT_EQ(0, syscall_fcntl(u, F_GETFD, 0));
	EXPECT_EQ(-ENOTTY, syscall_ioctl(u, 0x1234, 0)) << "the slot's -515 is -ENOTTY";
	ops.ioctl = nullptr;
	EXPECT_EQ(-ENOTTY, syscall_ioctl(u, 0x1234, 0)) << "no slot";
	EXPECT_EQ(-EBADF, syscall_ioctl(99, 0x6601, 0));
}

TEST_F(Fd, SizesAndBlocks)
{
	inode_cache *d = dir("sizes");
	inode_cache *f = fake_fs::mkfile(d, "f", 0644, std::string(100, 'x'));
	// Allocated bytes are counted apart from the size. With 100 bytes of data and 4096 allocated,
	// FIOQSIZE answers 4096, which shows which of the two it reads.
	inode_add_bytes(f, 4096);
	inode_cache *c = fake_fs::mkfile(d, "c");
	c->mode = S_IFCHR | 0644;
	long fd = open("/sizes/f", O_RDONLY);
	long cfd = open("/sizes/c", O_RDONLY);
	unsigned int u = static_cast<unsigned int>(fd);
	// The position matters to FIONREAD, which reports what is left after it: 100 - 10 = 90.
	syscall_lseek(u, 10, SEEK_SET);
	s32 left = 0;
	EXPECT_EQ(0, syscall_ioctl(u, 0x467f, reinterpret_cast<unsigned long>(&left))) << "FIONREAD";
	EXPECT_EQ(90, left) << "position 10 of 100 bytes";
	s64 qsize = 0;
	EXPECT_EQ(0, syscall_ioctl(u, 0x667f, reinterpret_cast<unsigned long>(&qsize))) << "FIOQSIZE";
	EXPECT_EQ(4096, qsize);
	EXPECT_EQ(-ENOTTY, syscall_ioctl(static_cast<unsigned int>(cfd), 0x667f, reinterpret_cast<unsigned long>(&qsize)))
		<< "FIOQSIZE on a character device";
	EXPECT_EQ(-ENOTTY, syscall_ioctl(static_cast<unsigned int>(cfd), 0x467f, reinterpret_cast<unsigned long>(&left)))
		<< "FIONREAD is for regular files";
	s32 bsz = 0;
	EXPECT_EQ(0, syscall_ioctl(u, 0x20000002, reinterpret_cast<unsigned long>(&bsz))) << "FIGETBSZ";
	EXPECT_EQ(static_cast<s32>(f->sb->s_blocksize), bsz);
	u32 block = 3;
	EXPECT_EQ(-EINVAL, syscall_ioctl(u, 0x20000001, reinterpret_cast<unsigned long>(&block))) << "FIBMAP without bmap";
}

TEST_F(Fd, FreezeNeedsAdminAndSlots)
{
	long fd = file_fd("freeze");
	unsigned int u = static_cast<unsigned int>(fd);
	fake_fs::set_user(1000, 1000);
	// The file system has no freeze slot in this call or in root's below. EPERM here shows that
	// the privilege is checked before the slot.
	EXPECT_EQ(-EPERM, syscall_ioctl(u, 0xc0045877, 0)) << "FIFREEZE by a non-root user";
	EXPECT_EQ(-EPERM, syscall_ioctl(u, 0xc0045878, 0)) << "FITHAW by a non-root user";
	fake_fs::set_user(0, 0);
	EXPECT_EQ(-EOPNOTSUPP, syscall_ioctl(u, 0xc0045877, 0)) << "no freeze slot";
	EXPECT_EQ(-EINVAL, syscall_ioctl(u, 0xc0045878, 0)) << "thaw of a file system that is not frozen";
}

// A file of 3 blocks of 1 KiB: blocks 0-1 mapped at 100-101, block 2 a hole.
int test_get_block(inode_cache *, u64 block, fiemap_block_run *run, int)
{
	// The run reaches to the end of the mapped part: from block 0 it is 2 << 10 = 2048 bytes at
	// block 100, from block 1 it is 1024 bytes at 101. For the hole the run is left as it was
	// passed in, so the caller must clear it beforehand.
	if (block < 2) {
		run->mapped = true;
		run->blocknr = 100 + block;
		run->size = (2 - block) << 10;
	}
	return 0;
}
// Adapts the generic walk to the operation's signature by handing it the block lookup above.
int test_fiemap(inode_cache *inode, void *info, u64 start, u64 len)
{
	return generic_block_fiemap(inode, static_cast<fiemap_fill_state *>(info), static_cast<loff_t>(start),
				    static_cast<loff_t>(len), test_get_block);
}

TEST_F(Fd, Fiemap)
{
	inode_cache *f = file(dir("fiemap"), "f");
	long fd = open("/fiemap/f", O_RDONLY);
	unsigned int u = static_cast<unsigned int>(fd);
	// The extents follow the header directly in memory, as the ioctl expects of its caller's
	// buffer, with room for four.
	struct {
		fiemap_header h;
		fiemap_extent e[4];
	} req = {};
	// 1 MiB reaches well past the 3 KiB file, so the request covers all of it.
	req.h.length = 1 << 20;
	EXPECT_EQ(-EOPNOTSUPP, syscall_ioctl(u, 0xc020660b, reinterpret_cast<unsigned long>(&req))) << "no fiemap";
	static inode_ops ops = *f->ops;
	ops.fiemap = test_fiemap;
	f->ops = &ops;
	// 2^10 is a block of 1024 bytes, so the size of 3072 set next makes exactly the three blocks
	// that the lookup describes.
	f->blkbits = 10;
	f->size = 3 << 10;

	req.h.length = 0;
	EXPECT_EQ(-EINVAL, syscall_ioctl(u, 0xc020660b, reinterpret_cast<unsigned long>(&req))) << "length 0";
	req.h.length = 1 << 20;
	// An extent record takes 56 bytes, and 76695845 * 56 = 4294967320 is past 2^32 = 4294967296.
	// The array's size would not fit 32 bits, so the count is refused before anything is mapped.
	req.h.extent_count = 76695845;
	EXPECT_EQ(-EINVAL, syscall_ioctl(u, 0xc020660b, reinterpret_cast<unsigned long>(&req))) << "count too large";
	req.h.extent_count = 0;
	EXPECT_EQ(0, syscall_ioctl(u, 0xc020660b, reinterpret_cast<unsigned long>(&req)));
	EXPECT_EQ(1u, req.h.mapped_extents) << "count 0 only counts the extents";
	req.h.flags = 0x4;
	EXPECT_EQ(-EBADR, syscall_ioctl(u, 0xc020660b, reinterpret_cast<unsigned long>(&req)));
	EXPECT_EQ(0x4u, req.h.flags) << "the unsupported flags come back";
	// The ioctl writes its answer into the same header, so the flags it returned must be cleared
	// before the request is used again.
	req.h.flags = 0;
	req.h.extent_count = 4;
	EXPECT_EQ(0, syscall_ioctl(u, 0xc020660b, reinterpret_cast<unsigned long>(&req)));
	ASSERT_EQ(1u, req.h.mapped_extents);
	EXPECT_EQ(0u, req.e[0].fe_logical);
	// Blocks 100 and 101 are adjacent on disk and in the file, so they come back as one extent
	// that starts at 100 * 1024 = 102400 and is 2048 bytes long.
	EXPECT_EQ(100u << 10, req.e[0].fe_physical);
	EXPECT_EQ(2u << 10, req.e[0].fe_length);
	EXPECT_EQ(FIEMAP_EXTENT_MERGED | FIEMAP_EXTENT_LAST, req.e[0].fe_flags) << "merged, and last: the hole ends the file";
}

TEST(FiemapFill, FlagsAndCapacity)
{
	struct fiemap_extent ext[2] = {};
	fiemap_fill_state info = {};
	// With room for two, the return value shows when to stop: 0 while there is space, 1 when the
	// extent just stored fills the array, and 1 again for an extent that finds no room. That third
	// one is not stored, so the count stays at 2.
	info.extents_max = 2;
	info.extents = fake_fs::U(ext);
	EXPECT_EQ(0, fiemap_fill_next_extent(&info, 0, 0, 10, FIEMAP_EXTENT_DELALLOC | FIEMAP_EXTENT_DATA_INLINE));
	EXPECT_EQ(FIEMAP_EXTENT_DELALLOC | FIEMAP_EXTENT_UNKNOWN | FIEMAP_EXTENT_DATA_INLINE | FIEMAP_EXTENT_NOT_ALIGNED,
		  ext[0].fe_flags)
		<< "delayed allocation adds unknown, inline adds not-aligned";
	EXPECT_EQ(1, fiemap_fill_next_extent(&info, 10, 0, 10, FIEMAP_EXTENT_DATA_ENCRYPTED)) << "the array is full";
	EXPECT_EQ(FIEMAP_EXTENT_DATA_ENCRYPTED | FIEMAP_EXTENT_ENCODED, ext[1].fe_flags);
	EXPECT_EQ(1, fiemap_fill_next_extent(&info, 20, 0, 10, 0)) << "no room left";
	EXPECT_EQ(2u, info.extents_mapped);
	// The caller asks for 0x7 and the file system offers SYNC, 0x1, and 0x4. Just the 0x1 is
	// accepted, because 0x4 is not a flag that a file system can declare supported, so 0x7 & ~0x1
	// = 0x6 is handed back as refused.
	info.flags = 0x7;
	EXPECT_EQ(-EBADR, fiemap_check_flags(&info, FIEMAP_FLAG_SYNC | 0x4));
	EXPECT_EQ(0x6u, info.flags) << "only compatible flags can be supported";
}

}  // namespace
