// Reference-count primitives: the per-CPU ref's kill, confirm and release
// order and its re-initialisation, the tag allocator's batches, lockref's
// locked slow paths, the decrement that locks at zero, and the 64-bit
// counters.
#include "kernel_errno.h"

#include "atomic64.h"
#include "fake_objects.h"
#include "lockref.h"
#include "percpu_ida.h"
#include "percpu_ref.h"
#include "sched.h"

using namespace quarn;

namespace {

// Both callbacks append to this one list, so a test can check their order as well as their number.
// It outlives a single test, so the tests that compare it clear it first.
std::vector<std::string> ref_events;
void ref_release(percpu_ref *) { ref_events.push_back("release"); }
void ref_confirm(percpu_ref *ref)
{
	ref_events.push_back("confirm count=" + std::to_string(atomic_read(&ref->count)));
}

}  // namespace

// On the host a sched grace period ends at once, so the switch's fold and
// confirmation run inside the kill.
TEST(PercpuRef, KillConfirmsThenTheLastPutReleases)
{
	ref_events.clear();
	percpu_ref ref;
	ASSERT_EQ(0, percpu_ref_init(&ref, ref_release, 0, GFP_KERNEL));
	EXPECT_EQ(static_cast<int>(PERCPU_COUNT_BIAS + 1), atomic_read(&ref.count)) << "bias plus the initial reference";
	percpu_ref_get(&ref);
	percpu_ref_get(&ref);
	percpu_ref_put(&ref);
	// Two gets and one put leave 1 on the word. The atomic count still holds only the bias and the
	// initial reference, so neither counter alone tells how many references exist.
	EXPECT_EQ(1u, *percpu_ref_percpu_word(&ref)) << "per-CPU mode counts on the word";

	percpu_ref_kill_and_confirm(&ref, ref_confirm);
	// Folded: initial 1 + user 1 + the switch's own 1, which goes after the
	// confirmation; then the kill drops the initial one.
	EXPECT_EQ(std::vector<std::string>{"confirm count=3"}, ref_events);
	// Of the 3 seen in the confirmation, the switch's own reference and the initial one are gone.
	// The 1 left is the second get above, which has had no put yet.
	EXPECT_EQ(1, atomic_read(&ref.count));
	EXPECT_EQ(nullptr, percpu_ref_percpu_word(&ref)) << "atomic and dead";
	EXPECT_EQ(nullptr, ref.confirm_switch);

	// This put balances the outstanding get and takes the count from 1 to 0, which is what calls
	// the release.
	percpu_ref_put(&ref);
	EXPECT_EQ((std::vector<std::string>{"confirm count=3", "release"}), ref_events);

	// A killed ref at zero comes back to per-CPU mode with one reference.
	percpu_ref_reinit(&ref);
	ASSERT_NE(nullptr, percpu_ref_percpu_word(&ref));
	EXPECT_EQ(0u, *percpu_ref_percpu_word(&ref));
	EXPECT_EQ(static_cast<int>(PERCPU_COUNT_BIAS + 1), atomic_read(&ref.count));
	percpu_ref_exit(&ref);
	EXPECT_EQ(PERCPU_REF_ATOMIC_DEAD, ref.percpu_count_ptr);
}

TEST(PercpuRef, InitFlags)
{
	// Per-CPU mode is the only row with the bias in its count. A dead start holds no initial
	// reference, so its count is 0, and the forced flag follows PERCPU_REF_INIT_ATOMIC alone.
	struct {
		unsigned int flags;
		int count;
		unsigned long mode;
		bool forced;
	} cases[] = {
		{0, static_cast<int>(PERCPU_COUNT_BIAS + 1), 0, false},
		{PERCPU_REF_INIT_ATOMIC, 1, PERCPU_REF_ATOMIC, true},
		{PERCPU_REF_INIT_DEAD, 0, PERCPU_REF_ATOMIC_DEAD, false},
		{PERCPU_REF_INIT_ATOMIC | PERCPU_REF_INIT_DEAD, 0, PERCPU_REF_ATOMIC_DEAD, true},
	};
	for (auto &c : cases) {
		percpu_ref ref;
		ASSERT_EQ(0, percpu_ref_init(&ref, ref_release, c.flags, GFP_KERNEL));
		EXPECT_EQ(c.count, atomic_read(&ref.count)) << c.flags;
		// The mode flags share a word with the per-CPU pointer, so the mask strips the pointer
		// before the comparison.
		EXPECT_EQ(c.mode, ref.percpu_count_ptr & PERCPU_REF_ATOMIC_DEAD) << c.flags;
		EXPECT_EQ(c.forced, ref.force_atomic) << c.flags;
		percpu_ref_exit(&ref);
	}
}

TEST(PercpuRef, ForcedAtomicStaysAtomicUntilSwitchedBack)
{
	ref_events.clear();
	percpu_ref ref;
	ASSERT_EQ(0, percpu_ref_init(&ref, ref_release, PERCPU_REF_INIT_ATOMIC, GFP_KERNEL));
	// Without a bias the count is just the initial 1, so the drop inside the kill reaches zero and
	// releases at once, with no put from the test.
	percpu_ref_kill(&ref);
	EXPECT_EQ(std::vector<std::string>{"release"}, ref_events) << "atomic mode: the kill's put releases";
	percpu_ref_reinit(&ref);
	EXPECT_EQ(nullptr, percpu_ref_percpu_word(&ref)) << "forced atomic";
	EXPECT_EQ(1, atomic_read(&ref.count));
	// The explicit switch ends the forced mode and adds the bias back: 1 becomes PERCPU_COUNT_BIAS
	// + 1.
	percpu_ref_switch_to_percpu(&ref);
	ASSERT_NE(nullptr, percpu_ref_percpu_word(&ref));
	EXPECT_EQ(static_cast<int>(PERCPU_COUNT_BIAS + 1), atomic_read(&ref.count));
	percpu_ref_exit(&ref);
}

TEST(PercpuIda, AllocationOrderBatchesAndExhaustion)
{
	percpu_ida pool;
	// The pool has 100 tags, a local stack of at most 48 and batches of 32. The counts below
	// follow from these numbers; argument 0 of the free count asks for CPU 0's stack and 1 for the
	// global one.
	ASSERT_EQ(0, __percpu_ida_init(&pool, 100, 48, 32));
	EXPECT_EQ(100u, percpu_ida_free_tags(&pool, 1));
	// The first allocation moves a batch from the top of the global stack.
	EXPECT_EQ(99, percpu_ida_alloc(&pool, TASK_RUNNING));
	// A batch of 32 moved and one tag was handed out, so 31 stay local and 100 - 32 = 68 stay
	// global.
	EXPECT_EQ(31u, percpu_ida_free_tags(&pool, 0));
	EXPECT_EQ(68u, percpu_ida_free_tags(&pool, 1));

	std::vector<int> tags;
	for (int i = 0; i < 99; i++)
		tags.push_back(percpu_ida_alloc(&pool, TASK_RUNNING));
	// The other 99 allocations drain the pool, and tag 0, at the bottom of the stack, comes out
	// last.
	EXPECT_EQ(0, tags.back());
	EXPECT_EQ(-ENOSPC, percpu_ida_alloc(&pool, TASK_RUNNING)) << "state 0 does not sleep";

	// Filling the local stack to its maximum of 48 moves 32 back.
	for (int i = 0; i < 47; i++)
		percpu_ida_free(&pool, static_cast<unsigned int>(tags[static_cast<size_t>(i)]));
	EXPECT_EQ(47u, percpu_ida_free_tags(&pool, 0));
	EXPECT_EQ(0u, percpu_ida_free_tags(&pool, 1));
	// The 48th free reaches the maximum and triggers the move: 48 - 32 = 16 stay local.
	percpu_ida_free(&pool, static_cast<unsigned int>(tags[47]));
	EXPECT_EQ(16u, percpu_ida_free_tags(&pool, 0));
	EXPECT_EQ(32u, percpu_ida_free_tags(&pool, 1));

	// The walk covers the local and the global stack, 16 + 32 = 48. The 52 tags still allocated
	// are not visited.
	int seen = 0;
	EXPECT_EQ(0, percpu_ida_for_each_free(
			     &pool, [](unsigned int, void *data) { return ++*static_cast<int *>(data), 0; }, &seen));
	EXPECT_EQ(48, seen);
	// A non-zero value from the callback becomes the result of the walk.
	EXPECT_EQ(7, percpu_ida_for_each_free(&pool, [](unsigned int, void *) { return 7; }, nullptr));
	percpu_ida_destroy(&pool);
}

TEST(PercpuIda, TooManyTags)
{
	percpu_ida pool;
	// The request is one tag above 2^31. No destroy follows, because the init failed.
	EXPECT_EQ(-EINVAL, __percpu_ida_init(&pool, (1UL << 31) + 1, 48, 32));
}

TEST(Lockref, SlowPathsKeepTheLock)
{
	lockref ref{};
	ref.count = 0;
	EXPECT_EQ(0, lockref_get_or_lock(&ref)) << "count 0";
	EXPECT_TRUE(spin_is_locked(&ref.lock)) << "the lock stays held";
	// The failed get left the lock with the caller, so the count can be changed directly before
	// the unlock.
	ref.count = 1;
	spin_unlock(&ref.lock);
	EXPECT_EQ(1, lockref_get_or_lock(&ref));
	EXPECT_EQ(2, ref.count);
	EXPECT_FALSE(spin_is_locked(&ref.lock));

	EXPECT_EQ(1, lockref_put_or_lock(&ref));
	// At count 1 the put does not decrement. It returns 0 with the lock held and leaves the last
	// reference to the caller, so the count still reads 1 below.
	EXPECT_EQ(0, lockref_put_or_lock(&ref)) << "the last reference";
	EXPECT_TRUE(spin_is_locked(&ref.lock));
	EXPECT_EQ(1, ref.count);
	// Marking dead relies on the lock that the put above left held.
	lockref_mark_dead(&ref);
	spin_unlock(&ref.lock);
	EXPECT_EQ(0, lockref_get_not_dead(&ref));
	EXPECT_EQ(0, lockref_get_not_zero(&ref));
	EXPECT_EQ(-128, ref.count);
	// On a dead count the result is -1 and not a decremented -129.
	EXPECT_EQ(-1, lockref_put_return(&ref));
	ref.count = 0;
	EXPECT_EQ(1, lockref_get_not_dead(&ref)) << "zero is not dead";
	EXPECT_EQ(1, ref.count);
}

TEST(Lockref, DecAndLockLocksOnlyAtZero)
{
	// The first call goes from 2 to 1 and leaves the lock alone. The second goes from 1 to 0 and
	// returns 1 with the lock held, so the caller must unlock.
	atomic_t count = ATOMIC_INIT(2);
	spinlock_t lock = {};
	EXPECT_EQ(0, atomic_dec_and_lock(&count, &lock));
	EXPECT_FALSE(spin_is_locked(&lock));
	EXPECT_EQ(1, atomic_dec_and_lock(&count, &lock));
	EXPECT_TRUE(spin_is_locked(&lock));
	EXPECT_EQ(0, atomic_read(&count));
}

TEST(Atomic64, Operations)
{
	// The start value is 2^32, so an operation that kept only the low 32 bits would give 5 here
	// and not 0x100000005.
	atomic64_t v = ATOMIC64_INIT(0x100000000LL);
	EXPECT_EQ(0x100000005LL, atomic64_add_return(5, &v));
	EXPECT_EQ(0x100000005LL, atomic64_xchg(&v, 3));
	EXPECT_EQ(3, atomic64_cmpxchg(&v, 4, 9)) << "no store on a mismatch";
	EXPECT_EQ(3, atomic64_read(&v));
	EXPECT_EQ(3, atomic64_cmpxchg(&v, 3, 1));
	EXPECT_EQ(0, atomic64_dec_if_positive(&v));
	// The return value is the would-be result, 0 - 1 = -1, while the stored value stays 0.
	EXPECT_EQ(-1, atomic64_dec_if_positive(&v));
	EXPECT_EQ(0, atomic64_read(&v)) << "not stored when negative";
	// The last argument is the value that forbids the add. The counter is 0, so nothing is added;
	// in the next call 0 differs from 5 and -7 is added.
	EXPECT_EQ(0, atomic64_add_unless(&v, 1, 0));
	EXPECT_EQ(1, atomic64_add_unless(&v, -7, 5));
	EXPECT_EQ(-7, atomic64_sub_return(0, &v));
}
