// Formatted input.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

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

// The value of text's digits in base, wrapping at 64 bits as the parsers do.
unsigned long long wrapped_value(const std::string &digits, unsigned int base)
{
	unsigned long long v = 0;
	for (char c : digits)
		v = v * base + static_cast<unsigned long long>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
	return v;
}

// A digit run of the base, never starting with 0 (so %i takes it as
// written), the same for every run.
std::string digit_run(unsigned int base, int length, unsigned int seed)
{
	std::string s;
	for (int i = 0; i < length; i++) {
		seed = seed * 1103515245u + 12345u;
		unsigned int d = (seed >> 16) % base;
		if (i == 0 && d == 0)
			d = 1;
		s += "0123456789abcdef"[d];
	}
	return s;
}

// Scans text with "<fmt>%n%s" into an 8-byte store preset with 0xAA, and
// checks the bytes stored (size of them, little-endian), the input
// consumed and what is left.
void expect_field(const std::string &text, const std::string &fmt, unsigned long long expected, size_t size,
		  size_t consumed, const char *what)
{
	unsigned char store[8];
	std::memset(store, 0xAA, sizeof(store));
	int n = -1;
	char rest[128] = "(none)";
	int count = q::sscanf(text.c_str(), (fmt + "%n%s").c_str(), store, &n, rest);
	unsigned char want[8];
	std::memset(want, 0xAA, sizeof(want));
	std::memcpy(want, &expected, size);
	std::string where = std::string(what) + ": \"" + fmt + "\" on \"" + text + "\"";
	unsigned long long got = 0;
	std::memcpy(&got, store, size);
	EXPECT_EQ(expected & (size == 8 ? ~0ULL : (1ULL << (8 * size)) - 1), got) << where;
	EXPECT_EQ(0, std::memcmp(want, store, sizeof(store))) << where << ": exactly " << size << " bytes stored";
	EXPECT_EQ(static_cast<int>(consumed), n) << where;
	EXPECT_EQ(count, consumed < text.size() ? 2 : 1) << where;
	if (consumed < text.size())
		EXPECT_EQ(text.substr(consumed), rest) << where << ": the rest stays in the input";
}

TEST(Sscanf, WidthShorterThanALongRunKeepsItsLeadingDigits)
{
	// Runs long enough to overflow 32 and 64 bits: what the width holds is
	// stored, however the rest of the run would have wrapped.
	const struct {
		const char *what, *text, *fmt;
		unsigned long long expected;
		size_t size, consumed;
	} named[] = {
		{"an 11-digit run overflows 32 bits", "12345678901", "%3u", 123, 4, 3},
		{"a leading 0 counts as a digit", "0535404123366510176", "%10d", 535404123, 4, 10},
		{"a 24-digit run overflows 64 bits", "123456789012345678901234", "%4llu", 1234, 8, 4},
		{"the sign counts in the width", "-98765432109876543210", "%6lld", static_cast<unsigned long long>(-98765LL),
		 8, 6},
		{"the 0x prefix counts in the width", "0xfedcba9876543210fedcba", "%6i", 0xfedc, 4, 6},
		{"a width ending inside the prefix stores 0", "0x123456789abcdef0123", "%1x", 0, 4, 1},
		{"a lone minus inside the width stores 0", "-123456789012345678901", "%1d", 0, 4, 1},
		{"%i settles octal from the whole run", "012345670123456701234567", "%5i", 01234, 4, 5},
	};
	for (const auto &c : named)
		expect_field(c.text, c.fmt, c.expected, c.size, c.consumed, c.what);

	// A field that itself overflows wraps like the parsers, even when it is
	// wider than 64 digits.
	const std::string run80 = digit_run(10, 80, 7), hex80 = digit_run(16, 80, 9);
	expect_field(run80, "%70llu", wrapped_value(run80.substr(0, 70), 10), 8, 70, "a 70-digit field wraps");
	expect_field(hex80, "%70llx", wrapped_value(hex80.substr(0, 70), 16), 8, 70, "a 70-digit hex field wraps");
	expect_field(run80, "%25u", wrapped_value(run80.substr(0, 25), 10), 4, 25, "a 25-digit field into 32 bits");

	// Every integer conversion and qualifier, digit runs of 10 to 25
	// characters, the widest width whose digits fit the stored type and a
	// narrow one.
	const struct {
		const char *qualifier;
		size_t size;
	} qualifiers[] = {{"hh", 1}, {"h", 2}, {"", 4}, {"l", 4}, {"ll", 8}};
	const struct {
		char conversion;
		unsigned int base;
		const char *prefix;  // written before the run
		bool is_signed;
	} conversions[] = {
		{'d', 10, "", true},  {'d', 10, "-", true},  {'u', 10, "", false}, {'x', 16, "", false},
		{'x', 16, "0x", false}, {'o', 8, "", false}, {'i', 10, "", true},   {'i', 10, "-", true},
		{'i', 16, "0x", true}, {'i', 8, "0", true},  {'i', 16, "-0x", true},
	};
	for (const auto &qc : qualifiers) {
		for (const auto &cc : conversions) {
			// Digits of the base whose largest value fits the stored type.
			unsigned long long limit = qc.size == 8 ? ~0ULL : (1ULL << (8 * qc.size)) - 1;
			if (cc.is_signed)
				limit >>= 1;
			int fit = 0;
			for (unsigned long long v = limit; v >= cc.base; v /= cc.base)
				fit++;
			for (int length = 10; length <= 25; length++) {
				std::string run = digit_run(cc.base, length, static_cast<unsigned int>(length * 31 + cc.base));
				std::string text = cc.prefix + run;
				for (int digits : {fit < length ? fit : length - 1, 1}) {
					size_t width = std::strlen(cc.prefix) + static_cast<size_t>(digits);
					unsigned long long v = wrapped_value(run.substr(0, static_cast<size_t>(digits)), cc.base);
					if (cc.prefix[0] == '-')
						v = 0 - v;
					std::string fmt = "%" + std::to_string(width) + qc.qualifier + cc.conversion;
					expect_field(text, fmt, v, qc.size, width, "leading digits of a long run");
				}
			}
		}
	}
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
