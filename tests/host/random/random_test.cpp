// The random driver: mixing, the estimate, events, extraction, refills,
// pushes, the outside feeder, the devices, getrandom and sysctl.
#include "fs/host_first.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "fake_random_env.h"
#include "fakes.h"
#include "file.h"
#include "jiffies.h"
#include "poll.h"
#include "random_internal.h"
#include "sysctl.h"
#include "thread_info.h"
#include "vfs.h"

using namespace quarn;

namespace {

// Tests the random driver against the fakes: a test sets pool estimates, the clock or the current
// context, calls one entry point, and checks the estimates, pool words, wake-ups and log lines
// that result. The input pool feeds the blocking and non-blocking pools, so many expectations
// follow entropy from one to another. entropy_count is in eighths of a bit, 64 to a byte, while
// credits and thresholds are in bits. State kept outside the pools survives the reset in SetUp,
// and tests that depend on it first bring it to a known value.
class Random : public ::testing::Test {
protected:
	void SetUp() override
	{
		fake_random::reset();
		fakes::clear_kernel_log();
		fakes::clear_user_fault_range();
	}
	void TearDown() override { fakes::clear_user_fault_range(); }
};

std::vector<u32> words_of(const entropy_pool &pool)
{
	// A copy, so that a test can compare the pool with its state before an operation.
	return std::vector<u32>(pool.words, pool.words + pool.shape->words);
}

template <typename T>
user_ptr<T> uptr(T *p)
{
	return user_ptr<T>(reinterpret_cast<uintptr_t>(p));
}

// Forces a spill so the fast pool's event count and spill time are known
// (0 and the returned jiffies); the pools are emptied again afterwards.
unsigned long prime_fast_pool()
{
	static unsigned long base = 1000000;
	// Moves the clock 100000 ticks on, 400 seconds at 250 ticks a second. The event then comes
	// more than a second after the last spill and forces a new one, whatever event count was left
	// over.
	base += 100000;
	jiffies = base;
	random_mix_interrupt_event(3, 0);
	fake_random::reset();
	// The reset put the clock back to 0; it has to equal the spill time again before the caller
	// adds events.
	jiffies = base;
	return base;
}

// ---- Mixing ---------------------------------------------------------------------------

TEST_F(Random, MixingSignExtendsTheByteAndFoldsTheTaps)
{
	entropy_pool *pool = &nonblocking_pool;  // 32 words: taps 26, 19, 14, 7, 1
	u8 b = 0x80;
	entropy_pool_mix(pool, &b, 1);
	// The first byte is not rotated and the other words are 0. The low three bits of 0xFFFFFF80
	// are 0, which picks a zero twist word, so what remains is the shift by 3.
	EXPECT_EQ(pool->words[31], 0x1FFFFFF0u) << "0x80 enters as 0xFFFFFF80, not 0x80 (which gives 0x10)";
	EXPECT_EQ(pool->add_position, 31) << "the walk goes downwards from the top";
	EXPECT_EQ(pool->input_rotation, 7);

	b = 0x01;
	entropy_pool_mix(pool, &b, 1);
	// rol(1, 7) = 0x80, XOR the tap one above (word 31).
	EXPECT_EQ(pool->words[30], (0x1FFFFFF0u ^ 0x80u) >> 3);

	// Takes the position and rotation back to 0 as well, so the next byte lands in word 31
	// unrotated.
	fake_random::reset();
	b = 0x05;
	entropy_pool_mix(pool, &b, 1);
	// 5 >> 3 is 0, so the word is the bare table entry for index 5.
	EXPECT_EQ(pool->words[31], 0xD6D6A3E8u) << "the low three bits pick the twist word";
}

TEST_F(Random, MixingRotatesFourteenWhenTheWalkWraps)
{
	u8 zeros[32] = {};
	entropy_pool_mix(&nonblocking_pool, zeros, sizeof(zeros));
	EXPECT_EQ(nonblocking_pool.add_position, 0);
	// 31 * 7 + 14 = 231, which is 7 modulo 32.
	EXPECT_EQ(nonblocking_pool.input_rotation, (31 * 7 + 14) & 31)
		<< "31 steps of 7 and one of 14 at word 0 (all steps of 7 would give 0)";
}

// ---- The estimate ---------------------------------------------------------------------------

TEST_F(Random, CreditApproachesThePoolSize)
{
	// A credit counts for 3/4 of its size, scaled by the free share of the pool. 8 bits are 64
	// eighths and add 48 to an empty pool; at 8000 of 8192 they add 48 * 192 / 8192, rounded down
	// to 1. Large credits therefore approach the size without reaching it. A debit is taken in
	// full.
	struct {
		const char *what;
		entropy_pool *pool;
		int start;
		int bits;
		int expected;
	} cases[] = {
		{"8 bits into an empty 32-word pool add 3/4 of the share: 48", &nonblocking_pool, 0, 8, 48},
		{"10000 bits stop two short of the size", &blocking_pool, 0, 10000, 8190},
		{"a nearly full pool gains little", &nonblocking_pool, 8000, 8, 8001},
		{"100 bits into the 128-word pool", &input_pool, 0, 100, 600},
		{"a debit of 5 bits takes 40 eighths", &nonblocking_pool, 100, -5, 60},
	};
	for (auto &c : cases) {
		fake_random::reset();
		c.pool->entropy_count = c.start;
		entropy_pool_credit(c.pool, c.bits);
		EXPECT_EQ(c.pool->entropy_count, c.expected) << c.what;
		EXPECT_LE(c.pool->entropy_count, c.pool->shape->frac_bits) << c.what;
	}
}

TEST_F(Random, CreditBelowZeroWarnsAndStopsAtZero)
{
	// 4 eighths less one bit, which is 8 eighths, gives the -4 that the log line names.
	nonblocking_pool.entropy_count = 4;
	entropy_pool_credit(&nonblocking_pool, -1);
	EXPECT_EQ(nonblocking_pool.entropy_count, 0);
	EXPECT_NE(fakes::kernel_log().find("\0014random: negative entropy/overflow: pool nonblocking count -4\n"),
		  std::string::npos)
		<< fakes::kernel_log();
}

TEST_F(Random, DebitGrantsWhatTheLimitAllows)
{
	// 640 eighths are 10 bytes. A reserve of 4 leaves 6 to grant, which takes 6 * 64 = 384 and
	// leaves 256. With a minimum of 8 those 6 are too few, so nothing is granted and the estimate
	// stays as it was.
	struct {
		const char *what;
		entropy_pool *pool;
		size_t wanted;
		int minimum;
		int reserved;
		size_t granted;
		int left;
	} cases[] = {
		{"a limited pool of 10 bytes keeps its reserve of 4", &blocking_pool, 100, 0, 4, 6, 256},
		{"below the minimum nothing is granted", &blocking_pool, 100, 8, 4, 0, 640},
		{"the unlimited pool grants all and drops to 0", &nonblocking_pool, 100, 0, 0, 100, 0},
		{"a small request within the estimate", &blocking_pool, 5, 0, 0, 5, 320},
		{"a reserve above the estimate grants nothing", &blocking_pool, 5, 0, 20, 0, 640},
	};
	for (auto &c : cases) {
		fake_random::reset();
		c.pool->entropy_count = 640;
		EXPECT_EQ(entropy_pool_debit(c.pool, c.wanted, c.minimum, c.reserved), c.granted) << c.what;
		EXPECT_EQ(c.pool->entropy_count, c.left) << c.what;
	}
}

TEST_F(Random, TheNonblockingPoolIsInitializedAfterMoreThan128Bits)
{
	// The limit applies to the sum of the bits credited, not to the estimate: a 1-bit credit adds
	// at most 6 eighths, so even 129 of them leave the estimate below 97 bits.
	for (int i = 0; i < 128; i++)
		entropy_pool_credit(&nonblocking_pool, 1);
	EXPECT_FALSE(nonblocking_pool.initialized) << "128 bits are not enough";
	EXPECT_EQ(fake_random::wakeups(&urandom_init_waiters), 0);

	entropy_pool_credit(&nonblocking_pool, 1);
	EXPECT_TRUE(nonblocking_pool.initialized);
	EXPECT_EQ(fake_random::wakeups(&urandom_init_waiters), 1) << "getrandom callers are released";
	EXPECT_NE(fakes::kernel_log().find("\0015random: nonblocking pool is initialized\n"), std::string::npos)
		<< fakes::kernel_log();
}

// ---- Events ---------------------------------------------------------------------------------

TEST_F(Random, InterruptsSpillAfter64EventsOrOneSecond)
{
	// Starts with no events counted and the last spill at start, so the 64 events below are
	// counted exactly.
	unsigned long start = prime_fast_pool();
	for (int i = 0; i < 63; i++)
		random_mix_interrupt_event(5, 0);
	EXPECT_EQ(nonblocking_pool.entropy_count, 0) << "63 events within a second stay in the fast pool";
	random_mix_interrupt_event(5, 0);
	// One bit is 8 eighths, and 3/4 of that is 6.
	EXPECT_EQ(nonblocking_pool.entropy_count, 6) << "the 64th spills with a credit of 1 bit";
	EXPECT_EQ(input_pool.entropy_count, 0) << "before initialisation events feed the non-blocking pool";

	// The comparison is strict: 250 ticks after the last spill is not yet late enough, 251 is.
	jiffies = start + 250;
	random_mix_interrupt_event(5, 0);
	EXPECT_EQ(nonblocking_pool.entropy_count, 6) << "one second exactly is not after the last spill";
	jiffies = start + 251;
	random_mix_interrupt_event(5, 0);
	// The pool is no longer empty, so the second credit comes to 5.99 eighths and is cut to 5,
	// giving 6 + 5 = 11.
	EXPECT_EQ(nonblocking_pool.entropy_count, 11) << "after a second one event spills";

	// Set by hand to switch the target; the events that follow credit the input pool and leave the
	// non-blocking one alone.
	nonblocking_pool.initialized = 1;
	for (int i = 0; i < 64; i++)
		random_mix_interrupt_event(5, 0);
	EXPECT_EQ(input_pool.entropy_count, 6) << "once initialized events feed the input pool";
}

TEST_F(Random, TimedEventsCreditByTheSmallestDifference)
{
	// The first state field is the last time and the second the last interval. At time 1000 with
	// all fields 0, the differences are all 1000; half of that is 500, which has 9 bits, and 9 * 6
	// = 54. With a last interval of 1000 the second difference is 0, and the smallest one decides.
	struct {
		const char *what;
		timer_entropy_state state;
		u32 now;
		int eighths;  // 6 per bit into the empty 32-word pool
	} cases[] = {
		{"steady differences of 1000: 500 has 9 bits", {0, 0, 0, 0}, 1000, 54},
		{"a repeat of the last interval credits nothing", {0, 1000, 0, 0}, 1000, 0},
		{"at most 11 bits", {0, 0, 0, 0}, 100000, 66},
		{"negative differences count by their size", {2000, 0, 0, 0}, 1000, 54},
		{"a source without credit only mixes", {0, 0, 0, 1}, 1000, 0},
	};
	for (auto &c : cases) {
		fake_random::reset();
		// The sample time comes from jiffies, since the cycle counter stays at 0 after the reset.
		jiffies = c.now;
		auto before = words_of(nonblocking_pool);
		random_mix_timer_event(&c.state, 7);
		EXPECT_EQ(nonblocking_pool.entropy_count, c.eighths) << c.what;
		EXPECT_NE(words_of(nonblocking_pool), before) << c.what << ": the sample is mixed in";
		if (!c.state.no_credit)
			EXPECT_EQ(c.state.last_time, c.now) << c.what;
	}
}

TEST_F(Random, InputRepeatsAreIgnoredByTheirLowByte)
{
	// The driver remembers the last value across the reset. Sending a 7 first makes sure that the
	// 5 below counts as new.
	add_input_randomness(1, 2, 7);
	auto before = words_of(nonblocking_pool);
	add_input_randomness(1, 2, 5);
	EXPECT_NE(words_of(nonblocking_pool), before);
	before = words_of(nonblocking_pool);
	add_input_randomness(1, 2, 5);
	EXPECT_EQ(words_of(nonblocking_pool), before) << "the same value twice in a row is a repeat";

	add_input_randomness(1, 2, 0x105);
	before = words_of(nonblocking_pool);
	add_input_randomness(1, 2, 0x105);
	// The remembered value is a single byte, so a value above 255 never equals it and is mixed
	// each time.
	EXPECT_NE(words_of(nonblocking_pool), before) << "only 0x05 was kept, which is not 0x105";
}

// ---- Extraction, refills and pushes -----------------------------------------------------------

TEST_F(Random, ElevenBytesTakeTwoBlocks)
{
	// The twelfth byte is a guard that shows whether the copy runs past 11.
	u8 buf[12] = {};
	get_random_bytes(buf, 11);
	// A block yields 10 bytes, so 11 need two, and mixing back 2 * 20 bytes moves the position
	// down by 40 to 24.
	EXPECT_EQ(nonblocking_pool.add_position, (0 - 40) & 31) << "each block mixes its 20-byte hash back";
	EXPECT_EQ(buf[11], 0) << "nothing past the length";
	u8 zero[11] = {};
	EXPECT_NE(std::memcmp(buf, zero, 11), 0);
}

TEST_F(Random, TheBlockingPoolDrawsOnTheInputPool)
{
	input_pool.entropy_count = 1600;  // 25 bytes
	u8 buf[16];
	// The 16 bytes leave the input pool in full, but crediting them to the blocking pool adds 1024
	// * 3/4 = 768 eighths, which is 12 bytes. The caller gets the shorter count.
	EXPECT_EQ(entropy_pool_extract(&blocking_pool, buf, 16, 0, 0), 12u)
		<< "16 bytes moved in credit 128 bits (768 eighths), 12 bytes' worth";
	EXPECT_EQ(input_pool.entropy_count, 1600 - 16 * 64);
	EXPECT_EQ(blocking_pool.entropy_count, 0);
	EXPECT_EQ(fake_random::wakeups(&random_write_waiters), 2) << "both pools fell below the write threshold";
}

TEST_F(Random, TheNonblockingPoolReseedsOncePerMinimumInterval)
{
	input_pool.entropy_count = 1600;
	// The last refill time is 0 after the reset, so the clock has to be past the interval of 60 *
	// 250 = 15000 ticks for the first read to draw.
	jiffies = 20000;
	u8 buf[32];
	get_random_bytes(buf, 32);
	// 1600 eighths are 25 bytes; less the reserve of 16 that makes 9, and 1024 eighths stay
	// behind.
	EXPECT_EQ(input_pool.entropy_count, 1600 - 9 * 64) << "9 bytes: the input pool keeps 16 for /dev/random";
	get_random_bytes(buf, 32);
	EXPECT_EQ(input_pool.entropy_count, 1024) << "not again within urandom_min_reseed_secs";
	jiffies = jiffies + 60 * 250;
	get_random_bytes(buf, 32);
	EXPECT_EQ(input_pool.entropy_count, 1024) << "the input pool is down to its reserve (16 bytes)";
	input_pool.entropy_count = 1600;
	jiffies = jiffies + 60 * 250;
	get_random_bytes(buf, 32);
	EXPECT_EQ(input_pool.entropy_count, 1024) << "a minute later it draws again";
}

TEST_F(Random, AFullInputPoolPushesToTheOutputPoolsInTurn)
{
	input_pool.initialized = 1;
	input_pool.entropy_count = 7300;  // 912 bits, above the write threshold
	// More than twice the read threshold of 64 bits has been credited since the last push, which
	// together with an estimate above 896 bits lets the next credit push.
	input_pool.entropy_total = 200;
	entropy_pool_credit(&input_pool, 1);
	ASSERT_EQ(fake_random::queued().size(), 1u);
	work_struct *first = fake_random::queued()[0];
	EXPECT_EQ(input_pool.entropy_total, 0) << "a push starts the count again";
	EXPECT_GE(fake_random::wakeups(&random_read_waiters), 1);

	entropy_pool_credit(&input_pool, 1);
	EXPECT_EQ(fake_random::queued().size(), 1u) << "no push until twice read_wakeup_threshold was credited";
	input_pool.entropy_total = 200;
	entropy_pool_credit(&input_pool, 1);
	ASSERT_EQ(fake_random::queued().size(), 2u);
	// Compares the two items and does not say which pool comes first, because the reset does not
	// touch the driver's choice of the next one.
	EXPECT_NE(fake_random::queued()[1], first) << "the other output pool is next";

	// Queued work does nothing until this call, so the output pools are still empty up to here.
	fake_random::run_queued();
	// 64 bits are 512 eighths, and 3/4 of that is 384.
	EXPECT_EQ(blocking_pool.entropy_count, 384) << "8 bytes pushed credit 64 bits";
	EXPECT_EQ(nonblocking_pool.entropy_count, 384);

	// Also clears initialized, which is the one condition for a push that this last part leaves
	// out.
	fake_random::reset();
	input_pool.entropy_count = 7300;
	input_pool.entropy_total = 200;
	entropy_pool_credit(&input_pool, 1);
	EXPECT_TRUE(fake_random::queued().empty()) << "an uninitialised input pool does not push";
}

// ---- The outside feeder (its wait and wake decisions compare bits) ------------------------------

TEST_F(Random, TheFeederWaitsOnlyAboveTheWriteThresholdInBits)
{
	input_pool.entropy_count = 1600;  // 200 bits, 1600 eighths
	// The result is the number of bits missing up to the write threshold.
	EXPECT_EQ(random_input_wait(), 896 - 200);
	EXPECT_EQ(fake_random::sleeps(), 0) << "200 bits are below 896: no wait (1600 eighths are not)";
	EXPECT_NE(fakes::kernel_log().find("requesting 696 bits from input_wait()er 200<896\n"), std::string::npos)
		<< fakes::kernel_log();

	input_pool.entropy_count = 7200;  // 900 bits
	// Plays the reader that draws entropy during the sleep: 7000 eighths are 875 bits, below 896,
	// so the wait ends.
	fake_random::set_sleep_hook([] { input_pool.entropy_count = 7000; });
	EXPECT_EQ(random_input_wait(), 896 - 875);
	EXPECT_EQ(fake_random::sleeps(), 1) << "900 bits: waits until a debit takes it below";
}

TEST_F(Random, TheFeederWakesReadersOnlyAtTheReadThresholdInBits)
{
	u32 words[2] = {0x12345678, 0x9abcdef0};
	random_input_words(words, 2, 12);
	// 12 bits are 96 eighths, and 3/4 of that is 72, or 9 whole bits.
	EXPECT_EQ(input_pool.entropy_count, 72);
	EXPECT_EQ(fake_random::wakeups(&random_read_waiters), 0) << "9 bits are below 64 (72 eighths are not)";
	EXPECT_NE(fakes::kernel_log().find("crediting 12 bits => 9\n"), std::string::npos) << fakes::kernel_log();

	// Adds 598 eighths to the 72 already there; 670 eighths are 83 bits, past the threshold of 64.
	random_input_words(words, 2, 100);
	EXPECT_GE(fake_random::wakeups(&random_read_waiters), 1) << "above 64 bits readers wake";
}

TEST_F(Random, HardwareBytesWaitWhileTheInputPoolIsFull)
{
	input_pool.entropy_count = 7200;
	// The pool starts at 900 bits, so the caller sleeps once, and the hook takes the estimate
	// below the threshold.
	fake_random::set_sleep_hook([] { input_pool.entropy_count = 7000; });
	char bytes[4] = {1, 2, 3, 4};
	add_hwgenerator_randomness(bytes, 4, 8);
	EXPECT_EQ(fake_random::sleeps(), 1);
	EXPECT_GT(input_pool.entropy_count, 7000) << "credited after the wait";

	fake_random::reset();
	input_pool.entropy_count = 7200;
	// No sleep hook is set here, so a wait would run into the sleep limit of the fake schedule().
	fake_random::set_stop_requested(true);
	add_hwgenerator_randomness(bytes, 4, 8);
	EXPECT_EQ(fake_random::sleeps(), 0) << "a thread asked to stop does not wait";
}

// ---- Devices ---------------------------------------------------------------------------------

struct test_file {
	inode_cache inode{};
	// Everything but the flags is zero; the tests here use just the flags and the position.
	filp file{};
	explicit test_file(unsigned int flags = 0) { file.flags = flags; }
};

TEST_F(Random, UrandomReadBeforeInitialisationWarnsOnce)
{
	test_file f;
	char buf[8];
	EXPECT_EQ(urandom_dev_ops.read(&f.file, uptr(buf), sizeof(buf), &f.file.pos), 8);
	EXPECT_EQ(urandom_dev_ops.read(&f.file, uptr(buf), sizeof(buf), &f.file.pos), 8);
	const std::string &log = fakes::kernel_log();
	std::string line = "\0015random: test urandom read with 0 bits of entropy available\n";
	size_t at = log.find(line);
	EXPECT_NE(at, std::string::npos) << log;
	// Searches again from behind the first match, so a second warning from the second read would
	// be found.
	EXPECT_EQ(log.find(line, at + 1), std::string::npos) << "once per boot";
}

TEST_F(Random, DevRandomReadsAreBoundedAndWaitForEntropy)
{
	// 0x80 is O_NONBLOCK on MIPS.
	test_file f, nonblocking(0x80);
	char buf[1000];
	EXPECT_EQ(random_dev_ops.read(&f.file, uptr(buf), 0, &f.file.pos), 0) << "a read of 0 returns at once";
	EXPECT_EQ(random_dev_ops.read(&nonblocking.file, uptr(buf), 16, &f.file.pos), -EAGAIN);

	input_pool.entropy_count = input_pool.shape->frac_bits;
	long n = random_dev_ops.read(&f.file, uptr(buf), sizeof(buf), &f.file.pos);
	EXPECT_GT(n, 0);
	EXPECT_LE(n, 512) << "a read of 1000 returns at most 512";

	fake_random::reset();
	// The pools start empty, so the read has to sleep. The hook fills the input pool meanwhile,
	// and the blocking pool then refills from it.
	fake_random::set_sleep_hook([] { input_pool.entropy_count = input_pool.shape->frac_bits; });
	EXPECT_GT(random_dev_ops.read(&f.file, uptr(buf), 16, &f.file.pos), 0);
	EXPECT_EQ(fake_random::sleeps(), 1) << "an empty pool waits until the input pool is readable";

	fake_random::reset();
	// The signal is seen before sleeping, so the read returns although no hook would end the wait.
	fake_random::set_signal_pending(true);
	EXPECT_EQ(random_dev_ops.read(&f.file, uptr(buf), 16, &f.file.pos), -ERESTARTSYS);
}

TEST_F(Random, WritesMixIntoBothOutputPoolsWithoutCredit)
{
	test_file f;
	char data[100];
	for (int i = 0; i < 100; i++)
		data[i] = static_cast<char>(i);
	input_pool.entropy_count = 800;
	// Taken before the write, since the write has to change the two output pools and leave the
	// input pool as it was.
	auto blocking = words_of(blocking_pool), nonblocking = words_of(nonblocking_pool);
	auto input = words_of(input_pool);
	EXPECT_EQ(urandom_dev_ops.write(&f.file, uptr<const char>(data), 100, &f.file.pos), 100);
	EXPECT_NE(words_of(blocking_pool), blocking);
	EXPECT_NE(words_of(nonblocking_pool), nonblocking);
	EXPECT_EQ(words_of(input_pool), input);
	EXPECT_EQ(input_pool.entropy_count, 800) << "entropy_avail is unchanged";
	EXPECT_EQ(blocking_pool.entropy_count + nonblocking_pool.entropy_count, 0);

	auto at = reinterpret_cast<uintptr_t>(data);
	// The first 64 bytes can be read and the rest fault. The write then reports -EFAULT and not a
	// short count.
	fakes::set_user_fault_range(at + 64, at + 100);
	EXPECT_EQ(random_dev_ops.write(&f.file, uptr<const char>(data), 100, &f.file.pos), -EFAULT);
}

TEST_F(Random, PollReportsTheThresholds)
{
	test_file f;
	struct {
		int count;
		unsigned int mask;
	} cases[] = {{0, POLLOUT}, {64 * 8, POLLIN | POLLRDNORM | POLLOUT}, {900 * 8, POLLIN | POLLRDNORM}};
	for (auto &c : cases) {
		// Reading becomes possible at exactly 64 bits. Writing is offered to an empty pool and no
		// longer at 900 bits, which is above the write threshold of 896.
		input_pool.entropy_count = c.count;
		EXPECT_EQ(random_dev_ops.poll(&f.file, nullptr), c.mask) << "count " << c.count;
	}
}

TEST_F(Random, Ioctls)
{
	test_file f;
	// Serves both argument forms: a single count in arg[0], or a count of bits, a length in bytes
	// and then the data.
	int arg[3] = {0, 0, 0};
	auto ioctl = [&](unsigned int cmd) { return random_dev_ops.ioctl(&f.file, cmd, reinterpret_cast<unsigned long>(arg)); };

	input_pool.entropy_count = 800;
	EXPECT_EQ(ioctl(0x40045200), 0);
	EXPECT_EQ(arg[0], 100) << "RNDGETENTCNT: the input pool in bits";
	auto at = reinterpret_cast<uintptr_t>(arg);
	// Covers arg[0] alone, the place the result is written to.
	fakes::set_user_fault_range(at, at + 4);
	EXPECT_EQ(ioctl(0x40045200), -EFAULT);
	fakes::clear_user_fault_range();

	fake_random::set_admin(false);
	for (unsigned int cmd : {0x80045201u, 0x80085203u, 0x20005204u, 0x20005206u})
		EXPECT_EQ(ioctl(cmd), -EPERM) << std::hex << cmd << " needs CAP_SYS_ADMIN";
	// Has to be granted again, or the calls below would stop at the permission check.
	fake_random::set_admin(true);

	input_pool.entropy_count = 0;
	// The largest int would overflow once turned into eighths of a bit, so it is clamped. The
	// estimate ends within 2 eighths of full, and the matching negative count takes it to exactly
	// 0.
	arg[0] = 0x7FFFFFFF;
	EXPECT_EQ(ioctl(0x80045201), 0);
	EXPECT_GE(input_pool.entropy_count, input_pool.shape->frac_bits - 2) << "clamped, still a full credit";
	arg[0] = -0x7FFFFFFF;
	EXPECT_EQ(ioctl(0x80045201), 0);
	EXPECT_EQ(input_pool.entropy_count, 0);

	auto words = words_of(input_pool);
	arg[0] = -1;
	arg[1] = 4;
	arg[2] = 0x01020304;
	// The count is checked before the data is mixed, so the pool words stay as they were.
	EXPECT_EQ(ioctl(0x80085203), -EINVAL) << "a negative entropy count";
	EXPECT_EQ(words_of(input_pool), words) << "and nothing mixed";
	arg[0] = 16;
	EXPECT_EQ(ioctl(0x80085203), 0);
	EXPECT_NE(words_of(input_pool), words);
	// 16 bits are 128 eighths, and 3/4 of that is 96.
	EXPECT_EQ(input_pool.entropy_count, 96) << "16 bits credited";

	// Gives all three pools an estimate, so the sum of 0 below shows that the command empties each
	// of them.
	blocking_pool.entropy_count = nonblocking_pool.entropy_count = 100;
	EXPECT_EQ(ioctl(0x20005204), 0);
	EXPECT_EQ(input_pool.entropy_count + blocking_pool.entropy_count + nonblocking_pool.entropy_count, 0);
	EXPECT_EQ(words_of(input_pool).size(), 128u);
	EXPECT_NE(words_of(input_pool), std::vector<u32>(128, 0)) << "the contents stay";

	EXPECT_EQ(ioctl(0x1234), -EINVAL);
}

TEST_F(Random, GetrandomFlags)
{
	char buf[16];
	// 4 is not a known flag, so the call fails before it looks at any pool.
	EXPECT_EQ(random_getrandom_call(uptr(buf), 16, 4), -EINVAL);
	EXPECT_EQ(random_getrandom_call(uptr(buf), 0, GRND_RANDOM), 0);
	EXPECT_EQ(random_getrandom_call(uptr(buf), 16, GRND_NONBLOCK), -EAGAIN) << "not initialized yet";
	EXPECT_EQ(random_getrandom_call(uptr(buf), 16, GRND_RANDOM | GRND_NONBLOCK), -EAGAIN) << "empty pools";

	// Marks the pool initialized during the sleep, which is the condition a call without flags
	// waits for.
	fake_random::set_sleep_hook([] { nonblocking_pool.initialized = 1; });
	EXPECT_EQ(random_getrandom_call(uptr(buf), 16, 0), 16);
	EXPECT_EQ(fake_random::sleeps(), 1) << "without flags it waits for the non-blocking pool";

	fake_random::reset();
	fake_random::set_signal_pending(true);
	EXPECT_EQ(random_getrandom_call(uptr(buf), 16, 0), -ERESTARTSYS);
}

// ---- sysctl ----------------------------------------------------------------------------

sysctl_table_entry *random_entry(const char *name)
{
	// The table ends with an entry whose name is null. A name that is not in it gives a null
	// result.
	for (sysctl_table_entry *e = random_sysctl_table; e->procname; e++)
		if (!std::strcmp(e->procname, name))
			return e;
	return nullptr;
}

std::string show(const char *name)
{
	// The name has to be one in the table, since the entry is used as it comes.
	sysctl_table_entry *e = random_entry(name);
	size_t len = 64;
	loff_t pos = 0;
	// The null buffer is fine because the fake handler keeps the text instead of copying it out.
	e->proc_handler(e, 0, user_ptr<void>(), &len, &pos);
	return fake_random::shown_text();
}

TEST_F(Random, SysctlFiles)
{
	input_pool.entropy_count = 800;
	sysctl_table_entry *e = random_entry("entropy_avail");
	size_t len = 16;
	loff_t pos = 0;
	e->proc_handler(e, 0, user_ptr<void>(), &len, &pos);
	// 800 eighths are shown as 100 whole bits.
	EXPECT_EQ(fake_random::shown_int(), 100);

	std::string boot_id = show("boot_id");
	EXPECT_EQ(show("boot_id"), boot_id) << "stable";
	std::string a = show("uuid"), b = show("uuid");
	EXPECT_NE(a, b) << "a new uuid each read";
	for (const std::string &u : {boot_id, a, b}) {
		ASSERT_EQ(u.size(), 36u) << u;
		for (size_t i = 0; i < u.size(); i++) {
			// The 32 hex digits come in groups of 8, 4, 4, 4 and 12, which puts the dashes at
			// these four places.
			if (i == 8 || i == 13 || i == 18 || i == 23)
				EXPECT_EQ(u[i], '-') << u;
			else
				EXPECT_TRUE(std::strchr("0123456789abcdef", u[i])) << u;
		}
		EXPECT_EQ(u[14], '4') << "version 4: " << u;
		// The two top bits of this digit are 10 in binary, which leaves 8, 9, a and b.
		EXPECT_TRUE(std::strchr("89ab", u[19])) << "the variant: " << u;
	}
}

}  // namespace
