// POSIX lock ranges on an inode: merging of adjacent and overlapping
// locks of one type, splitting by an unlock, conversion of part of a lock,
// the must-exist flag, conflicts between owners and the deadlock search
// over waiting owners; flock conversion and conflicts; delegations and the
// changes that break them.
#include "../fs/host_first.h"

#include "fake_lock_env.h"
#include "locks.h"
#include "vfs.h"

namespace quarn {
int locks_boot_init_for_tests();
}

using namespace quarn;

namespace {

// An owner is just an address: owner_a and owner_b are told apart by where they are, and their
// values are not used. Each test gets a new fixture and so a new inode without locks.
struct Locks : ::testing::Test {
	inode_cache inode{};
	super_block sb{};
	int owner_a = 0, owner_b = 0;
	void SetUp() override
	{
		inode.sb = &sb;
		inode.mode = S_IFREG | 0644;
		locks_boot_init_for_tests();
		lock_fake_set_owner(&owner_a);
	}
	void TearDown() override
	{
		// Both owners drop whatever a test left behind before the context that holds the lists is
		// freed.
		unlock(&owner_a, 0, OFFSET_MAX);
		unlock(&owner_b, 0, OFFSET_MAX);
		locks_context_free(&inode);
	}
	// end is inclusive: 0 to 99 covers 100 bytes, and a lock starting at 100 is adjacent to it.
	file_lock_record request(void *owner, int type, loff_t start, loff_t end, unsigned int extra = 0)
	{
		file_lock_record fl;
		locks_init_lock(&fl);
		fl.owner = owner;
		fl.flags = FL_POSIX | extra;
		fl.type = static_cast<u8>(type);
		fl.start = start;
		fl.end = end;
		return fl;
	}
	// The record lives only for this call. A request that is left waiting stays linked to its
	// blocker, so it needs a record of the caller's own, as a_waits below.
	int lock(void *owner, int type, loff_t start, loff_t end, unsigned int extra = 0)
	{
		file_lock_record fl = request(owner, type, start, end, extra);
		return posix_lock_inode_for_tests(&inode, &fl);
	}
	int unlock(void *owner, loff_t start, loff_t end) { return lock(owner, F_UNLCK, start, end); }
	// The owner's locks as "type:start-end" in list order.
	std::string ranges()
	{
		std::string out;
		auto *ctx = static_cast<file_lock_ctx *>(inode.flctx);
		// The inode has no context until something has been locked, which reads as no locks.
		if (!ctx)
			return out;
		for (list_link *p = ctx->flc_posix.next; p != &ctx->flc_posix; p = p->next) {
			auto *fl = container_of(p, &file_lock_record::list);
			out += (out.empty() ? "" : " ") + std::string(fl->type == F_WRLCK ? "W" : "R") + ":" +
			       std::to_string(fl->start) + "-" + std::to_string(fl->end);
		}
		return out;
	}
	int posix_lock_inode_for_tests(inode_cache *i, file_lock_record *fl);
};

int Locks::posix_lock_inode_for_tests(inode_cache *i, file_lock_record *fl)
{
	filp file{};
	file.inode = i;
	fl->file = &file;
	// No conflict record is asked for, so a conflict shows only in the return value.
	return posix_lock_file(&file, fl, nullptr);
}

TEST_F(Locks, AdjacentLocksOfOneTypeMergeAndAnUnlockSplits)
{
	EXPECT_EQ(0, lock(&owner_a, F_WRLCK, 0, 99));
	EXPECT_EQ(0, lock(&owner_a, F_WRLCK, 100, 199));
	EXPECT_EQ("W:0-199", ranges()) << "adjacent locks merge";
	EXPECT_EQ(0, unlock(&owner_a, 50, 149));
	EXPECT_EQ("W:0-49 W:150-199", ranges()) << "the unlock splits the lock";
	// 40-160 overlaps both 0-49 and 150-199, so the result takes the lowest start and the highest
	// end.
	EXPECT_EQ(0, lock(&owner_a, F_WRLCK, 40, 160));
	EXPECT_EQ("W:0-199", ranges()) << "an overlapping lock joins both parts";
}

TEST_F(Locks, ATypeChangeConvertsOnlyItsRange)
{
	EXPECT_EQ(0, lock(&owner_a, F_RDLCK, 0, 99));
	// A write lock in the middle of one read lock needs three records where there was one.
	EXPECT_EQ(0, lock(&owner_a, F_WRLCK, 20, 29));
	EXPECT_EQ("R:0-19 W:20-29 R:30-99", ranges()) << "the owner's locks stay in address order";
	EXPECT_EQ(0, lock(&owner_a, F_RDLCK, 0, 5));
	EXPECT_EQ("R:0-19 W:20-29 R:30-99", ranges()) << "a read lock inside the left part merges into it";
	EXPECT_EQ(0, unlock(&owner_a, 0, 19));
	EXPECT_EQ("W:20-29 R:30-99", ranges()) << "and an unlock of the left part removes it";
	EXPECT_EQ(0, lock(&owner_a, F_RDLCK, 0, 99));
	EXPECT_EQ("R:0-99", ranges()) << "converting back merges them";
}

TEST_F(Locks, MustExistUnlockAndOwners)
{
	EXPECT_EQ(0, lock(&owner_a, F_RDLCK, 100, 109));
	// The owner does hold a lock, but at 100-109; the flag asks for one inside the range being
	// unlocked.
	file_lock_record fl = request(&owner_a, F_UNLCK, 0, 9, FL_EXISTS);
	EXPECT_EQ(-ENOENT, posix_lock_inode_for_tests(&inode, &fl)) << "nothing to unlock there";
	EXPECT_EQ(0, lock(&owner_a, F_RDLCK, 0, 9));
	EXPECT_EQ(0, lock(&owner_b, F_RDLCK, 5, 14)) << "read locks of two owners share";
	EXPECT_EQ(-EAGAIN, lock(&owner_b, F_WRLCK, 0, 3)) << "a write lock conflicts";
	// The two read locks share bytes 5 to 9. Without FL_SLEEP a conflict returns at once instead
	// of queueing the request.
	EXPECT_EQ(-EAGAIN, lock(&owner_a, F_WRLCK, 0, 9)) << "B's read lock blocks A's upgrade where they overlap";
	EXPECT_EQ(0, lock(&owner_a, F_WRLCK, 0, 4)) << "but not where only A's own lock is";
}

TEST_F(Locks, TheDeadlockSearchFindsACycleOfWaitingOwners)
{
	EXPECT_EQ(0, lock(&owner_a, F_WRLCK, 0, 9));
	EXPECT_EQ(0, lock(&owner_b, F_WRLCK, 10, 19));
	// With FL_SLEEP a conflicting request is queued and the call returns 1, unless waiting would
	// close a cycle.
	file_lock_record a_waits = request(&owner_a, F_WRLCK, 10, 19, FL_SLEEP);
	EXPECT_EQ(1, posix_lock_inode_for_tests(&inode, &a_waits)) << "A waits for B";
	EXPECT_NE(nullptr, a_waits.blocker);
	// B wants 0-9, which A holds, and A already waits for B's 10-19. The request is refused, not
	// queued, so the short-lived record in lock() is enough.
	EXPECT_EQ(-EDEADLK, lock(&owner_b, F_WRLCK, 0, 9, FL_SLEEP)) << "B asking for A's range closes the cycle";
	int owner_c = 0;
	// C waits for A and A for B, but B waits for nobody, so the search ends without a cycle. The
	// request is taken off the queue inside the lambda, before its record goes out of scope.
	EXPECT_EQ(1, [&] {
		file_lock_record c_waits = request(&owner_c, F_WRLCK, 0, 9, FL_SLEEP);
		int r = posix_lock_inode_for_tests(&inode, &c_waits);
		posix_unblock_lock(&c_waits);
		return r;
	}()) << "a third owner just waits";
	// This has to happen inside the test: a_waits is gone by the time TearDown unlocks the range
	// it waits for.
	EXPECT_EQ(0, posix_unblock_lock(&a_waits));
	EXPECT_EQ(-ENOENT, posix_unblock_lock(&a_waits)) << "no longer waiting";
}

// A delegation's manager: tells its holder (counted), keeps it until the
// holder gives it up.
int deleg_breaks;
bool note_deleg_break(file_lock_record *)
{
	deleg_breaks++;
	// False leaves the delegation in place after the notice, so a second attempt to change the
	// inode still meets it.
	return false;
}
const lock_manager_ops deleg_manager = {note_deleg_break, lease_modify, nullptr};

TEST_F(Locks, ADelegationHoldsUpAChangeUntilItIsGivenUp)
{
	filp file{};
	file.inode = &inode;
	file.mode = FMODE_READ;
	// Nothing opens the file here, so the reader count is set by hand and put back at the end.
	atomic_set(&inode.readcount, 1);
	mutex_init(&inode.i_mutex);
	auto new_lease = [&file](unsigned int kind) {
		// Allocated, not on the stack, because a successful vfs_setlease takes the record over.
		// After a refusal it is still the caller's, which lets the same deleg be offered three
		// times below.
		file_lock_record *fl = locks_alloc_lock();
		fl->flags = kind;
		fl->type = F_RDLCK;
		fl->owner = &file;
		fl->file = &file;
		fl->end = OFFSET_MAX;
		fl->lmops = &deleg_manager;
		return fl;
	};
	// The same value as the record's owner, by which the later F_UNLCK calls find the lease to
	// remove.
	void *owner = &file;

	file_lock_record *lease = new_lease(FL_LEASE);
	ASSERT_EQ(0, vfs_setlease(&file, F_RDLCK, &lease, &owner));
	inode_cache *delegated = nullptr;
	EXPECT_EQ(0, try_break_deleg(&inode, &delegated)) << "a plain lease does not hold up a change";
	EXPECT_EQ(nullptr, delegated);
	ASSERT_EQ(0, vfs_setlease(&file, F_UNLCK, nullptr, &owner));

	file_lock_record *deleg = new_lease(FL_DELEG);
	EXPECT_EQ(-EINVAL, vfs_setlease(&file, F_WRLCK, &deleg, &owner)) << "no delegation for writing";
	// While this is held the count is not 1, so the fake mutex_trylock fails, as it would during a
	// change to the inode.
	mutex_lock(&inode.i_mutex);
	EXPECT_EQ(-EAGAIN, vfs_setlease(&file, F_RDLCK, &deleg, &owner)) << "nor while the inode changes";
	mutex_unlock(&inode.i_mutex);
	ASSERT_EQ(0, vfs_setlease(&file, F_RDLCK, &deleg, &owner));
	EXPECT_EQ(nullptr, deleg) << "the record is the delegation now";

	deleg_breaks = 0;
	// Only the difference matters, so the count is noted before the break attempts.
	int refs = atomic_read(&inode.count);
	EXPECT_EQ(-EAGAIN, try_break_deleg(&inode, nullptr)) << "without a place to hand it back";
	// The first attempt has already told the holder; this one must not do so again, which the
	// count of 1 below shows.
	EXPECT_EQ(-EAGAIN, try_break_deleg(&inode, &delegated)) << "a change meets the delegation";
	EXPECT_EQ(&inode, delegated) << "and gets the inode";
	EXPECT_EQ(refs + 1, atomic_read(&inode.count)) << "with a reference";
	EXPECT_EQ(1, deleg_breaks) << "the holder was told once";

	// The delegation must be gone before the wait: the fake prepare_to_wait_event returns
	// -ERESTARTSYS, so nothing here can really sleep until a holder reacts.
	ASSERT_EQ(0, vfs_setlease(&file, F_UNLCK, nullptr, &owner)) << "the holder gives it up";
	EXPECT_EQ(0, break_deleg_wait(&delegated)) << "the wait ends at once";
	EXPECT_EQ(nullptr, delegated);
	EXPECT_EQ(refs, atomic_read(&inode.count)) << "and drops the reference";
	EXPECT_EQ(0, try_break_deleg(&inode, &delegated)) << "the change goes ahead";
	atomic_set(&inode.readcount, 0);
}

}  // namespace
