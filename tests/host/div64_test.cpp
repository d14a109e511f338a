#include "kernel_errno.h"

#include "div64.h"

#include <gtest/gtest.h>

using namespace quarn;

namespace {

constexpr u64 U64_MAX = ~0ULL;

struct div64_32_case {
	const char *what;
	u64 n;
	u32 base;
	u64 quotient;
	u32 remainder;
};

const div64_32_case div64_32_cases[] = {
	{"max by 10", U64_MAX, 10, 1844674407370955161ULL, 5},
	{"max by 1 keeps the value", U64_MAX, 1, U64_MAX, 0},
	{"max by max u32", U64_MAX, 0xFFFFFFFFu, 0x100000001ULL, 0},
	{"high word below base", 0x00000005FFFFFFFFULL, 7, 0x00000005FFFFFFFFULL / 7, 0x00000005FFFFFFFFULL % 7},
	{"zero", 0, 3, 0, 0},
	{"smaller than base", 2, 3, 0, 2},
	{"2^63 by 3", 1ULL << 63, 3, (1ULL << 63) / 3, (1ULL << 63) % 3},
	{"2^32 exactly", 1ULL << 32, 1u << 16, 1ULL << 16, 0},
};

TEST(Div64, Div64By32)
{
	for (const auto &c : div64_32_cases) {
		u64 n = c.n;
		u32 rem = __div64_32(&n, c.base);
		EXPECT_EQ(n, c.quotient) << c.what;
		EXPECT_EQ(rem, c.remainder) << c.what;
	}
}

TEST(Div64, DoDivMacroFastAndSlowPaths)
{
	u64 small = 100;
	EXPECT_EQ(do_div(small, 7), 2u);
	EXPECT_EQ(small, 14u);
	u64 big = 10000000000ULL;
	EXPECT_EQ(do_div(big, 3), 1u);
	EXPECT_EQ(big, 3333333333ULL);
}

TEST(Div64, IterDivSmallQuotients)
{
	u64 rem;
	EXPECT_EQ(iter_div_u64_rem(2999999999ULL, 1000000000u, &rem), 2u);
	EXPECT_EQ(rem, 999999999u);
	EXPECT_EQ(iter_div_u64_rem(5, 10, &rem), 0u) << "dividend below divisor";
	EXPECT_EQ(rem, 5u);
}

struct div_s64_case {
	const char *what;
	s64 dividend;
	s32 divisor;
	s64 quotient;
	s32 remainder;
};

const div_s64_case div_s64_cases[] = {
	{"negative dividend: remainder keeps its sign", -7, 2, -3, -1},
	{"negative divisor: remainder positive", 7, -2, -3, 1},
	{"both negative", -7, -2, 3, -1},
	{"exact", 12, 4, 3, 0},
	{"large negative", -10000000000LL, 3, -3333333333LL, -1},
	{"divisor INT_MIN", 1LL << 40, INT32_MIN, -(1LL << 9), 0},
};

TEST(Div64, SignedBy32)
{
	for (const auto &c : div_s64_cases) {
		s32 rem = 99;
		EXPECT_EQ(div_s64_rem(c.dividend, c.divisor, &rem), c.quotient) << c.what;
		EXPECT_EQ(rem, c.remainder) << c.what;
	}
	EXPECT_EQ(div_s64(-9, 4), -2);
}

struct div64_u64_case {
	const char *what;
	u64 dividend, divisor, quotient, remainder;
};

const div64_u64_case div64_u64_cases[] = {
	{"max by 2^32+1", U64_MAX, (1ULL << 32) + 1, 4294967295ULL, 0},
	{"divisor high word zero", U64_MAX, 10, 1844674407370955161ULL, 5},
	{"divisor above dividend", 5, 1ULL << 40, 0, 5},
	{"equal", 1ULL << 40, 1ULL << 40, 1, 0},
	{"max by max", U64_MAX, U64_MAX, 1, 0},
	{"max by max - 1", U64_MAX, U64_MAX - 1, 1, 1},
	{"max by 2^63", U64_MAX, 1ULL << 63, 1, (1ULL << 63) - 1},
	{"estimate one too small", 0xFFFFFFFF00000000ULL, 0x100000001ULL, 0xFFFFFFFEULL, 2},
	{"estimate two too large with a one-bit-wider shift", 14577599958962254689ULL, 4357355142ULL,
	 3345515681ULL, 14577599958962254689ULL - 3345515681ULL * 4357355142ULL},
	{"odd 64-bit divisor", 0x123456789ABCDEF0ULL, 0x1234567ULL << 8,
	 0x123456789ABCDEF0ULL / (0x1234567ULL << 8), 0x123456789ABCDEF0ULL % (0x1234567ULL << 8)},
};

TEST(Div64, UnsignedBy64)
{
	for (const auto &c : div64_u64_cases) {
		u64 rem = 0;
		EXPECT_EQ(div64_u64_rem(c.dividend, c.divisor, &rem), c.quotient) << c.what;
		EXPECT_EQ(rem, c.remainder) << c.what;
		EXPECT_EQ(div64_u64(c.dividend, c.divisor), c.quotient) << c.what;
	}
}

TEST(Div64, UnsignedBy64AgreesWithAScan)
{
	u64 x = 0x9E3779B97F4A7C15ULL;
	for (int i = 0; i < 2000; i++) {
		x ^= x << 13, x ^= x >> 7, x ^= x << 17;
		u64 a = x;
		x ^= x << 13, x ^= x >> 7, x ^= x << 17;
		u64 b = x >> (i % 63);
		if (!b)
			continue;
		u64 rem;
		u64 q = div64_u64_rem(a, b, &rem);
		// q * b + rem == a and rem < b define the quotient uniquely.
		ASSERT_LT(rem, b) << a << " / " << b;
		ASSERT_EQ(q * b + rem, a) << a << " / " << b;
	}
}

TEST(Div64, SignedBy64)
{
	EXPECT_EQ(div64_s64(-10, 3), -3);
	EXPECT_EQ(div64_s64(10, -3), -3);
	EXPECT_EQ(div64_s64(-10, -3), 3);
	EXPECT_EQ(div64_s64(INT64_MIN, 1LL << 40), -(1LL << 23));
	// The magnitude 2^63 has no positive form; the sanitizer build catches
	// a negation done on the signed value.
	EXPECT_EQ(div64_s64(INT64_MIN, 1), INT64_MIN) << "the most negative value by 1";
	EXPECT_EQ(div64_s64(INT64_MIN, -1), INT64_MIN) << "by -1 wraps as the hardware would";
	EXPECT_EQ(div64_s64(INT64_MAX, -1), -INT64_MAX);
	EXPECT_EQ(div64_s64(1, INT64_MIN), 0);
	EXPECT_EQ(div64_s64(INT64_MIN, INT64_MIN), 1);
	s32 rem = 99;
	EXPECT_EQ(div_s64_rem(INT64_MIN, 1, &rem), INT64_MIN);
	EXPECT_EQ(rem, 0);
	EXPECT_EQ(div_s64_rem(INT64_MIN, INT32_MIN, &rem), 1LL << 32);
	EXPECT_EQ(rem, 0);
}

}  // namespace
