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

TEST(Div64, Div64By32AgreesWithAScan)
{
	// Divisors of every width, and those whose top half is small beside
	// the dividend's (the long division's estimate corrected most often).
	const u32 bases[] = {1, 2, 3, 0xFFFF, 0x10000, 0x10001, 0x8000, 0x80000000u, 0x80000001u, 0xFFFFFFFFu, 0x1FFFF};
	u64 x = 0x243F6A8885A308D3ULL;
	for (int i = 0; i < 200000; i++) {
		x ^= x << 13, x ^= x >> 7, x ^= x << 17;
		u64 a = x >> (i % 41);
		u32 b = i % 3 ? static_cast<u32>(x >> 7) >> (i % 32) : bases[i % (sizeof(bases) / sizeof(bases[0]))];
		if (!b)
			continue;
		u64 q = a;
		u32 rem = __div64_32(&q, b);
		ASSERT_LT(rem, b) << a << " / " << b;
		ASSERT_EQ(q * b + rem, a) << a << " / " << b;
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

TEST(Div64, HighProductCarriesTheMiddleColumn)
{
	EXPECT_EQ(mul_u64_u64_high(U64_MAX, U64_MAX), U64_MAX - 1) << "(2^64 - 1)^2";
	EXPECT_EQ(mul_u64_u64_high(1ULL << 32, 1ULL << 32), 1u);
	EXPECT_EQ(mul_u64_u64_high(0xFFFFFFFFULL, 0xFFFFFFFFFFFFFFFFULL), 0xFFFFFFFEULL);
	// Both middle products' low words and the low product's carry at once.
	EXPECT_EQ(mul_u64_u64_high(0x00000001FFFFFFFFULL, 0xFFFFFFFF00000001ULL), 0x1FFFFFFFDULL);
	EXPECT_EQ(mul_u64_u64_high(12345, 67890), 0u);
}

TEST(Div64, ByThousandWithoutDivideIsExact)
{
	// The edges of the reciprocal: around multiples of 1000 and 8, and the
	// largest inputs, where a reciprocal too small or too large shows.
	const u64 edges[] = {0,	    1,		 7,	     8,		 999,		 1000,
			     1001,  7999,	 8000,	     8001,	 999999999999ULL, 1000000000000ULL,
			     U64_MAX, U64_MAX - 999, U64_MAX - 1000, U64_MAX - 1001, U64_MAX / 1000 * 1000,
			     U64_MAX / 1000 * 1000 - 1, (1ULL << 63) - 1, 1ULL << 63};
	for (u64 n : edges)
		EXPECT_EQ(div_u64_1000(n), n / 1000) << n;
	u64 x = 0x9E3779B97F4A7C15ULL;
	for (int i = 0; i < 200000; i++) {
		x ^= x << 13;
		x ^= x >> 7;
		x ^= x << 17;
		u64 n = x >> (i % 64);
		ASSERT_EQ(div_u64_1000(n), n / 1000) << n;
	}
}

}  // namespace
