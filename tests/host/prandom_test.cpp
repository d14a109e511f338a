/*
 * Checks the pseudo-random generator against models worked out in the tests: single steps,
 * warm-up, byte output, the ways of seeding, and the reseed timer. The first tests run on local
 * states, while the later ones drive the one global generator through fake pool bytes, processor
 * registers and jiffies. Its state is not read directly: a test seeds it, computes the state it
 * should have, and compares the next output of both. Each such comparison advances the generator
 * and the model by one step.
 */
#include "kernel_errno.h"

#include "prandom.h"

#include <gtest/gtest.h>

#include "fake_numbers.h"
#include "jiffies.h"
#include "timer.h"

using namespace quarn;

namespace {

// Below these bounds a word is lost for good: the step masks off its low 1, 3, 4 or 7 bits, and
// the shifted part comes to 0 as well. An s4 of 127, for example, gives 127 & 0xFFFFFF80 = 0 and
// (1016 ^ 127) >> 12 = 0, so it would stay 0 from then on.
bool state_is_valid(const prandom_state &s)
{
	return s.s1 >= 2 && s.s2 >= 8 && s.s3 >= 16 && s.s4 >= 128;
}

// The state reseed_all builds from sixteen pool bytes.
prandom_state expected_strong_state(const std::vector<uint8_t> &bytes)
{
	auto word = [&](int i) {
		// The top byte is cast before its shift because a byte of 0x80 or more, shifted by 24 as a
		// signed int, would not fit.
		return static_cast<u32>(bytes[4 * i]) | bytes[4 * i + 1] << 8 | bytes[4 * i + 2] << 16 |
		       static_cast<u32>(bytes[4 * i + 3]) << 24;
	};
	// A word that is too small has its bound added and is not replaced by it: 1 with bound 2
	// becomes 3, and 5 with bound 16 becomes 21.
	auto bound = [](u32 v, u32 m) { return v < m ? v + m : v; };
	prandom_state s = {bound(word(0), 2), bound(word(1), 8), bound(word(2), 16), bound(word(3), 128)};
	for (int i = 0; i < 10; i++)
		prandom_u32_state(&s);
	return s;
}

TEST(Prandom, TheMinimalStateNeverDegenerates)
{
	prandom_state s = {2, 8, 16, 128};
	for (int i = 0; i < 100000; i++) {
		u32 out = prandom_u32_state(&s);
		(void)out;
		ASSERT_TRUE(state_is_valid(s)) << "step " << i << ": " << s.s1 << " " << s.s2 << " " << s.s3 << " " << s.s4;
	}
}

TEST(Prandom, StepFollowsTheFourRecurrences)
{
	prandom_state s = {0x12345678, 0x9ABCDEF0, 0x0FEDCBA9, 0x87654321};
	auto T = [](u32 v, int a, int b, u32 mask, int d) { return ((v & mask) << d) ^ (((v << a) ^ v) >> b); };
	// The expected words are computed before the call, since the call overwrites s with the new
	// state.
	u32 e1 = T(s.s1, 6, 13, 0xFFFFFFFE, 18), e2 = T(s.s2, 2, 27, 0xFFFFFFF8, 2);
	u32 e3 = T(s.s3, 13, 21, 0xFFFFFFF0, 7), e4 = T(s.s4, 3, 12, 0xFFFFFF80, 13);
	EXPECT_EQ(prandom_u32_state(&s), e1 ^ e2 ^ e3 ^ e4);
	EXPECT_EQ(s.s1, e1);
	EXPECT_EQ(s.s4, e4);
}

TEST(Prandom, WarmupDiscardsTenOutputs)
{
	prandom_state s = {2, 8, 16, 128}, model = s;
	prandom_state_warmup(&s);
	for (int i = 0; i < 10; i++)
		prandom_u32_state(&model);
	EXPECT_EQ(s.s1, model.s1);
	EXPECT_EQ(s.s2, model.s2);
	EXPECT_EQ(s.s3, model.s3);
	EXPECT_EQ(s.s4, model.s4);
}

TEST(Prandom, BytesAreLittleEndianWordsAndATail)
{
	prandom_state a = {1000, 2000, 3000, 4000}, b = a;
	// Seven bytes need one whole word and three bytes of a second one, whose top byte is dropped.
	// The 0xEE in the eighth place shows whether the tail writes too far.
	u8 buf[8] = {0, 0, 0, 0, 0, 0, 0, 0xEE};
	prandom_bytes_state(&a, buf, 7);
	u32 first = prandom_u32_state(&b), second = prandom_u32_state(&b);
	for (int i = 0; i < 4; i++)
		EXPECT_EQ(buf[i], static_cast<u8>(first >> (8 * i))) << "byte " << i;
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(buf[4 + i], static_cast<u8>(second >> (8 * i))) << "byte " << 4 + i;
	EXPECT_EQ(buf[7], 0xEE) << "nothing written past the length";
	EXPECT_EQ(a.s1, b.s1) << "exactly two outputs used";

	u8 odd[6];
	prandom_state c = {1000, 2000, 3000, 4000}, d = c;
	prandom_bytes_state(&c, odd + 1, 4);	// unaligned whole word
	u32 w = prandom_u32_state(&d);
	EXPECT_EQ(odd[1] | odd[2] << 8 | odd[3] << 16 | static_cast<u32>(odd[4]) << 24, w);
}

// The order of the steps matters, because the first prandom_reseed_all(false) is the one that
// takes effect and a repeat is ignored. The tests above do not touch the global generator, so that
// first call is still to come here.
TEST(Prandom, ReseedingAndSeeding)
{
	std::vector<uint8_t> pool = {1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 5, 0, 0, 0, 0, 1, 0, 0};
	fake_numbers::set_random_bytes(pool);
	prandom_reseed_all(false);
	EXPECT_EQ(fake_numbers::random_bytes_taken(), 16u) << "the first strong seeding takes 16 bytes";

	prandom_state expect = expected_strong_state(pool);
	prandom_state copy = expect;
	EXPECT_EQ(prandom_u32(), prandom_u32_state(&copy)) << "words raised to their bounds, then warmed up";

	// Setting the bytes again also restarts the count of bytes taken, so the 0 below belongs to
	// the second call alone.
	fake_numbers::set_random_bytes(pool);
	prandom_reseed_all(false);
	EXPECT_EQ(fake_numbers::random_bytes_taken(), 0u) << "a second early reseed does nothing";

	prandom_reseed_after_pool_ready();
	EXPECT_EQ(fake_numbers::random_bytes_taken(), 16u) << "pool readiness reseeds regardless";

	// The global state is now expect; seeding with its s1 zeroes s1,
	// which must be raised to 2.
	prandom_state model = expect;
	prandom_seed(expect.s1);
	model.s1 = 2;
	for (int i = 0; i < 10; i++)
		prandom_u32_state(&model);
	ASSERT_TRUE(state_is_valid(model));
	EXPECT_EQ(prandom_u32(), prandom_u32_state(&model));
}

TEST(Prandom, EarlySeedingUsesTheLinearCongruence)
{
	fake_numbers::cp0().prid = 0x00018448;	// company field set: Count
	fake_numbers::cp0().count = 7;
	jiffies = 3;
	prandom_early_init();
	// The weak seed is jiffies XOR the cycle value, here 4. Each word is 69069 times the word
	// before it, taken after that one was raised to its bound: s1 is 276276 and s2 is 1902237860,
	// modulo 2^32.
	u32 weak = 3 ^ 7;
	auto bound = [](u32 v, u32 m) { return v < m ? v + m : v; };
	prandom_state model;
	model.s1 = bound(69069 * weak, 2);
	model.s2 = bound(69069 * model.s1, 8);
	model.s3 = bound(69069 * model.s2, 16);
	model.s4 = bound(69069 * model.s3, 128);
	for (int i = 0; i < 10; i++)
		prandom_u32_state(&model);
	EXPECT_EQ(prandom_u32(), prandom_u32_state(&model));
	jiffies = 0;
}

TEST(Prandom, EarlySeedingCycleValueByProcessor)
{
	struct {
		const char *what;
		u32 prid;
		u32 weak;	// with jiffies 0, Count 0x1000, Random 0x0E
	} cases[] = {
		{"company field set: Count", 0x00018448, 0x1000},
		{"legacy PRId of at least 0x450: Count", 0x00000450, 0x1000},
		{"implementation 0x03 without a counter: 0", 0x00000320, 0},
		{"other legacy cores: Random", 0x00000220, 0x0E},
	};
	// With jiffies at 0 the XOR leaves the cycle value as it is. A weak seed of 0 still gives a
	// usable state: s1 is raised from 0 to 2, and s2 follows as 138138.
	jiffies = 0;
	fake_numbers::cp0().count = 0x1000;
	fake_numbers::cp0().random = 0x0E;
	for (const auto &c : cases) {
		fake_numbers::cp0().prid = c.prid;
		prandom_early_init();
		auto bound = [](u32 v, u32 m) { return v < m ? v + m : v; };
		prandom_state model;
		model.s1 = bound(69069 * c.weak, 2);
		model.s2 = bound(69069 * model.s1, 8);
		model.s3 = bound(69069 * model.s2, 16);
		model.s4 = bound(69069 * model.s3, 128);
		for (int i = 0; i < 10; i++)
			prandom_u32_state(&model);
		EXPECT_EQ(prandom_u32(), prandom_u32_state(&model)) << c.what;
	}
	fake_numbers::cp0().prid = 0x00018448;
}

TEST(Prandom, ReseedTimerStaysWithin40To79Seconds)
{
	jiffies = 1000;
	prandom_start_reseeding();
	// A reference, so the loop below sees the new expiry after every rearming.
	auto &t = fake_numbers::last_timer();
	ASSERT_NE(t.timer, nullptr);
	EXPECT_EQ(t.expires, 1000u + msecs_to_jiffies(40000));
	EXPECT_EQ(t.slack, 250) << "one second of slack";

	ASSERT_EQ(t.timer->function, prandom_reseed_timer_fn);
	for (int i = 0; i < 200; i++) {
		fake_numbers::set_random_bytes({static_cast<uint8_t>(i), 1, 2, 3});
		t.timer->function(t.timer->data);
		EXPECT_EQ(fake_numbers::random_bytes_taken(), 4u);
		// jiffies stands still during the loop, so the difference is the full delay the callback
		// chose. At 250 ticks a second it must lie between 10000 and 19750.
		unsigned long delay = t.expires - jiffies;
		EXPECT_GE(delay, msecs_to_jiffies(40000));
		EXPECT_LE(delay, msecs_to_jiffies(79000));
	}
	jiffies = 0;
}

}  // namespace
