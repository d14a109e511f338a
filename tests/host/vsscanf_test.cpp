// Formatted input.
#include <gtest/gtest.h>

#include "kstrtox.h"

namespace q = quarn;

namespace {

TEST(Sscanf, LiteralsAndCounts)
{
	int a = 0, b = 0;
	EXPECT_EQ(q::sscanf("a1 b2", "a%d b%d", &a, &b), 2);
	EXPECT_EQ(a, 1);
	EXPECT_EQ(b, 2);
	a = b = 0;
	EXPECT_EQ(q::sscanf("a1 c2", "a%d b%d", &a, &b), 1) << "a literal mismatch ends the scan";
	EXPECT_EQ(a, 1);
	EXPECT_EQ(b, 0);
	EXPECT_EQ(q::sscanf("", "%d", &a), 0) << "exhausted input";
	EXPECT_EQ(q::sscanf("x", "%d", &a), 0) << "no digit";
	const char *unknown = "%q";
	EXPECT_EQ(q::sscanf("12", unknown, &a), 0) << "unknown conversion";
}

TEST(Sscanf, FieldWidths)
{
	int a = 0;
	unsigned int b = 0;
	char s[16] = {};
	EXPECT_EQ(q::sscanf("12345", "%2d%u", &a, &b), 2);
	EXPECT_EQ(a, 12) << "%2d keeps two digits";
	EXPECT_EQ(b, 345u) << "and leaves the rest";
	EXPECT_EQ(q::sscanf("-12345", "%3d", &a), 1);
	EXPECT_EQ(a, -12) << "the sign counts towards the width";
	EXPECT_EQ(q::sscanf("0x1234", "%4i", &a), 1);
	EXPECT_EQ(a, 0x12) << "the prefix counts, the base settles first";
	EXPECT_EQ(q::sscanf("  abcdef", "%3s", s), 1);
	EXPECT_STREQ(s, "abc");
	char c[4] = {'-', '-', '-', '-'};
	EXPECT_EQ(q::sscanf("xyz", "%2c", c), 1);
	EXPECT_EQ(std::string(c, 4), "xy--") << "no NUL after %c";
	const char *zero_width = "%0d";
	EXPECT_EQ(q::sscanf("5", zero_width, &a), 0) << "width 0 ends the scan";
}

TEST(Sscanf, ConversionsAndQualifiers)
{
	unsigned char hh = 0;
	short h = 0;
	long long ll = 0;
	unsigned long long ull = 0;
	unsigned int x = 0, o = 0;
	int n = -1, i = 0;
	EXPECT_EQ(q::sscanf("300 -2 -5000000000 ff 17 0x10", "%hhu %hd %lld %x %o%n %i", &hh, &h, &ll, &x, &o, &n, &i), 6);
	EXPECT_EQ(hh, 44) << "one byte stored";
	EXPECT_EQ(h, -2);
	EXPECT_EQ(ll, -5000000000LL);
	EXPECT_EQ(x, 0xffu);
	EXPECT_EQ(o, 017u);
	EXPECT_EQ(n, 24) << "%n stores the consumed count and is not counted";
	EXPECT_EQ(i, 16);
	EXPECT_EQ(q::sscanf("18446744073709551615", "%llu", &ull), 1);
	EXPECT_EQ(ull, ~0ULL);
	long long wide = 0;
	EXPECT_EQ(q::sscanf("-5000000000", "%Ld", &wide), 1);
	EXPECT_EQ(wide, -5000000000LL) << "a single L is 64 bits";
	static_assert(sizeof(size_t) == 4 && sizeof(unsigned long) == 4);
	size_t z = 0;
	unsigned long l = 0;
	EXPECT_EQ(q::sscanf("4294967295 7", "%zu %lu", &z, &l), 2);
	EXPECT_EQ(z, 4294967295u) << "z is 32 bits";
	EXPECT_EQ(l, 7u) << "l is 32 bits";
	EXPECT_EQ(q::sscanf("8", "%o", &o), 0) << "8 is not an octal digit";
	EXPECT_EQ(q::sscanf("g", "%x", &x), 0);
}

TEST(Sscanf, SuppressionAndPercent)
{
	int a = 0;
	EXPECT_EQ(q::sscanf("skip 7", "%*s %d", &a), 1);
	EXPECT_EQ(a, 7);
	EXPECT_EQ(q::sscanf("50%", "%d%%", &a), 1);
	EXPECT_EQ(q::sscanf("", "%*d"), 0);
	char s[8];
	EXPECT_EQ(q::sscanf("5x", "%d%%%s", &a, s), 1) << "a missing percent ends the scan";
}

}  // namespace
