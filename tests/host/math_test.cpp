/*
 * Checks the integer helpers against tables of known results: square root, gcd and lcm, division
 * by a precomputed reciprocal, and packed decimal.
 */
#include "math.h"

#include <gtest/gtest.h>

using namespace quarn;

namespace {

TEST(Math, IntSqrt)
{
	// The root rounds down: 15 gives 3, and one less than 65536 squared gives 65535.
	const unsigned long cases[][2] = {{0, 0}, {1, 1}, {3, 1}, {4, 2}, {15, 3}, {16, 4},
					  {0xFFFFFFFFUL, 65535}, {65536UL * 65536 - 1, 65535}, {1UL << 30, 1UL << 15}};
	for (const auto &c : cases)
		EXPECT_EQ(int_sqrt(c[0]), c[1]) << "int_sqrt(" << c[0] << ")";
}

TEST(Math, GcdAndLcm)
{
	// A zero argument makes lcm 0, whereas lcm_not_zero then yields the other argument.
	struct {
		unsigned long a, b, gcd, lcm, lcm_not_zero;
	} cases[] = {
		{12, 18, 6, 36, 36},
		{18, 12, 6, 36, 36},
		{4, 6, 2, 12, 12},
		{0, 5, 5, 0, 5},
		{5, 0, 5, 0, 5},
		{0, 0, 0, 0, 0},
		{7, 13, 1, 91, 91},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(gcd(c.a, c.b), c.gcd) << c.a << "," << c.b;
		EXPECT_EQ(lcm(c.a, c.b), c.lcm) << c.a << "," << c.b;
		EXPECT_EQ(lcm_not_zero(c.a, c.b), c.lcm_not_zero) << c.a << "," << c.b;
	}
}

TEST(Math, ReciprocalValues)
{
	reciprocal_divisor one = reciprocal_value(1);
	EXPECT_EQ(one.m, 1u);
	EXPECT_EQ(one.sh1, 0);
	EXPECT_EQ(one.sh2, 0);

	reciprocal_divisor seven = reciprocal_value(7);
	EXPECT_EQ(seven.m, 613566757u) << "floor(2^32 * (8 - 7) / 7) + 1";
	EXPECT_EQ(seven.sh1, 1);
	EXPECT_EQ(seven.sh2, 2);
}

TEST(Math, ReciprocalDivisionIsExact)
{
	// The largest divisors and dividends are the ones where a slightly wrong multiplier would show
	// up as a quotient off by one.
	const u32 divisors[] = {1, 2, 3, 7, 10, 1000, 65537, 0x7FFFFFFF, 0x80000001u, 0xFFFFFFFFu};
	const u32 values[] = {0, 1, 6, 7, 8, 99, 12345678, 0x7FFFFFFF, 0x80000000u, 0xFFFFFFFEu, 0xFFFFFFFFu};
	for (u32 d : divisors) {
		reciprocal_divisor r = reciprocal_value(d);
		for (u32 a : values)
			EXPECT_EQ(reciprocal_divide(a, r), a / d) << a << " / " << d;
	}
}

TEST(Math, Bcd)
{
	// Each decimal digit takes a nibble: 59 becomes 5 * 16 + 9 = 0x59.
	EXPECT_EQ(_bin2bcd(59), 0x59);
	EXPECT_EQ(_bcd2bin(0x59), 59u);
	EXPECT_EQ(_bin2bcd(0), 0);
	EXPECT_EQ(_bcd2bin(0x99), 99u);
	EXPECT_EQ(bin2bcd(7), 0x07);
}

}  // namespace
