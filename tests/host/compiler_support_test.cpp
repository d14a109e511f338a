#include "compiler_support.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

struct signed_case {
	const char *what;
	long long a, b, quotient, remainder;
};

const signed_case signed_cases[] = {
	{"C truncation, negative dividend", -7, 2, -3, -1},
	{"C truncation, negative divisor", 7, -2, -3, 1},
	{"both negative", -7, -2, 3, -1},
	{"INT64_MIN by -1 wraps", INT64_MIN, -1, INT64_MIN, 0},
	{"INT64_MIN by 10", INT64_MIN, 10, INT64_MIN / 10, INT64_MIN % 10},
	{"large", 0x7FFFFFFFFFFFFFFFLL, 0x100000001LL, 0x7FFFFFFFFFFFFFFFLL / 0x100000001LL,
	 0x7FFFFFFFFFFFFFFFLL % 0x100000001LL},
};

TEST(CompilerSupport, SignedDivisionAndModulo)
{
	for (const auto &c : signed_cases) {
		EXPECT_EQ(__divdi3(c.a, c.b), c.quotient) << c.what;
		EXPECT_EQ(__moddi3(c.a, c.b), c.remainder) << c.what;
	}
}

TEST(CompilerSupport, UnsignedDivisionAndModulo)
{
	EXPECT_EQ(__udivdi3(~0ULL, 10), 1844674407370955161ULL);
	EXPECT_EQ(__umoddi3(~0ULL, 10), 5u);
	EXPECT_EQ(__udivdi3(~0ULL, (1ULL << 32) + 1), 4294967295ULL);
	EXPECT_EQ(__umoddi3(12345, 1ULL << 40), 12345u);
}

TEST(CompilerSupport, ShiftsAtEveryCount)
{
	const unsigned long long v = 0x8123456789ABCDEFULL;
	for (int s = 0; s < 64; s++) {
		EXPECT_EQ(static_cast<unsigned long long>(__ashldi3(static_cast<long long>(v), s)), v << s) << "shift " << s;
		EXPECT_EQ(static_cast<unsigned long long>(__lshrdi3(static_cast<long long>(v), s)), v >> s) << "shift " << s;
		EXPECT_EQ(__ashrdi3(static_cast<long long>(v), s), static_cast<long long>(v) >> s) << "shift " << s;
	}
}

TEST(CompilerSupport, MultiplyAndCompare)
{
	const long long pairs[][2] = {{0x123456789LL, 0x987654321LL}, {-3, 7}, {-1, -1},
				      {INT64_MIN, 3}, {0xFFFFFFFFLL, 0xFFFFFFFFLL}};
	for (const auto &p : pairs)
		EXPECT_EQ(__muldi3(p[0], p[1]),
			  static_cast<long long>(static_cast<unsigned long long>(p[0]) * static_cast<unsigned long long>(p[1])))
			<< p[0] << " * " << p[1];
	EXPECT_EQ(__cmpdi2(-1, 0), 0);
	EXPECT_EQ(__cmpdi2(5, 5), 1);
	EXPECT_EQ(__cmpdi2(1LL << 40, 1), 2);
	EXPECT_EQ(__ucmpdi2(~0ULL, 0), 2) << "unsigned compare sees all ones as largest";
	EXPECT_EQ(__ucmpdi2(0, 1), 0);
}

}  // namespace
