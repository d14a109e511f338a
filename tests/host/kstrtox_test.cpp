// Strict and lenient integer parsing.
#include "kernel_errno.h"

#include "kstrtox.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "errno.h"
#include "fakes.h"

namespace q = quarn;

namespace {

// int_parse_radix replaces base 0 by the detected one and returns where the digits begin. The 0 of
// an octal number is not skipped, since it is a digit itself and "0" alone has to keep one.
TEST(KstrtoxRadix, BaseFromPrefix)
{
	struct {
		const char *text;
		unsigned int base_in, base_out;
		size_t skipped;
		const char *why;
	} cases[] = {
		{"0x1f", 0, 16, 2, "0x and a hex digit is hex"},
		{"0X1f", 0, 16, 2, "the x may be upper case"},
		{"017", 0, 8, 0, "a leading 0 is octal"},
		{"0xg", 0, 8, 0, "0x without a hex digit is octal 0"},
		{"17", 0, 10, 0, "anything else is decimal"},
		{"0x", 16, 16, 2, "base 16 skips 0x even with no digit after it"},
		{"0x10", 10, 10, 0, "an explicit base 10 keeps the prefix"},
	};
	for (const auto &c : cases) {
		// The base is passed in and out, so each case works on a copy.
		unsigned int base = c.base_in;
		const char *p = q::int_parse_radix(c.text, &base);
		EXPECT_EQ(base, c.base_out) << c.why;
		EXPECT_EQ(static_cast<size_t>(p - c.text), c.skipped) << c.why;
	}
}

// The result is the number of digits, with INT_PARSE_OVERFLOW set on top when the value does not
// fit. Callers have to separate the two before using the count.
TEST(KstrtoxDigits, CountAndOverflowBit)
{
	unsigned long long v;
	EXPECT_EQ(q::int_parse_digits("123abc", 10, &v), 3u);
	EXPECT_EQ(v, 123u);
	EXPECT_EQ(q::int_parse_digits("fFz", 16, &v), 2u);
	EXPECT_EQ(v, 0xffu);
	EXPECT_EQ(q::int_parse_digits("18446744073709551615", 10, &v), 20u) << "2^64-1 fits";
	EXPECT_EQ(v, ULLONG_MAX);
	EXPECT_EQ(q::int_parse_digits("18446744073709551616", 10, &v), 20u | q::INT_PARSE_OVERFLOW)
		<< "2^64 overflows, the count still covers every digit";
	// A count of 0 is how a caller learns that there was no number at all.
	EXPECT_EQ(q::int_parse_digits("8", 8, &v), 0u) << "a digit at or above the base ends the run";
}

TEST(Kstrtox, UnsignedStrict)
{
	struct {
		const char *text;
		unsigned int base;
		int ret;
		// Read only when ret is 0; the failing rows leave it at 0.
		unsigned long long value;
		const char *why;
	} cases[] = {
		{"10\n", 10, 0, 10, "one trailing newline is allowed"},
		{"10\n\n", 10, -q::EINVAL, 0, "two newlines are not"},
		{"10 ", 10, -q::EINVAL, 0, "a trailing space is not"},
		{"", 10, -q::EINVAL, 0, "empty text has no digits"},
		{"+5", 10, 0, 5, "one leading plus is skipped"},
		{"++5", 10, -q::EINVAL, 0, "only one plus"},
		{"-5", 10, -q::EINVAL, 0, "no minus for unsigned"},
		{"18446744073709551615", 10, 0, ULLONG_MAX, "2^64-1 fits"},
		{"18446744073709551616", 10, -q::ERANGE, 0, "2^64 does not"},
		{"fffffffffffffffffffff", 16, -q::ERANGE, 0, "twenty-one hex f"},
		{"ffffffffffffffffffff", 16, -q::ERANGE, 0, "twenty hex f"},
		{"0x", 16, -q::EINVAL, 0, "a bare prefix has no digits"},
		{"0x1f", 0, 0, 31, "base 0 reads hex"},
		{"017", 0, 0, 15, "base 0 reads octal"},
		{"0xg", 0, -q::EINVAL, 0, "octal 0 then an x that is left over"},
		{"0", 0, 0, 0, "a lone zero"},
		{"101", 2, 0, 5, "any base up to 16"},
	};
	for (const auto &c : cases) {
		// 12345 is not the value of a row, so a write on failure would show.
		unsigned long long v = 12345;
		EXPECT_EQ(q::kstrtoull(c.text, c.base, &v), c.ret) << c.why;
		EXPECT_EQ(v, c.ret ? 12345 : c.value) << c.why << ": the result is written only on success";
	}
}

// The negative range reaches one further than the positive one: a magnitude of 2^63 is accepted
// after a minus and refused without it.
TEST(Kstrtox, SignedStrict)
{
	struct {
		const char *text;
		int ret;
		long long value;
		const char *why;
	} cases[] = {
		{"-9223372036854775808", 0, LLONG_MIN, "the magnitude 2^63 is the most negative value"},
		{"-9223372036854775809", -q::ERANGE, 0, "one below does not fit"},
		{"9223372036854775808", -q::ERANGE, 0, "2^63 positive does not fit"},
		{"9223372036854775807", 0, LLONG_MAX, "2^63-1 fits"},
		{"-0", 0, 0, "minus zero is zero"},
		{"-0\n", 0, 0, "minus zero with a newline is zero"},
		{"-+5", -q::EINVAL, 0, "no plus after the minus"},
		{"+7", 0, 7, "a plus is skipped"},
		{"-", -q::EINVAL, 0, "a sign without digits"},
	};
	for (const auto &c : cases) {
		// 99 marks the result as not written, as no row expects it.
		long long v = 99;
		EXPECT_EQ(q::kstrtoll(c.text, 10, &v), c.ret) << c.why;
		EXPECT_EQ(v, c.ret ? 99 : c.value) << c.why;
	}
}

TEST(Kstrtox, UnsignedIntStrict)
{
	struct {
		const char *text;
		int ret;
		unsigned int value;
		const char *why;
	} cases[] = {
		{"10\n", 0, 10, "one trailing newline is allowed"},
		{"10\n\n", -q::EINVAL, 0, "two newlines are not"},
		{"10 ", -q::EINVAL, 0, "a trailing space is not"},
		{"", -q::EINVAL, 0, "empty text has no digits"},
		{"+5", 0, 5, "one leading plus is skipped"},
		{"-5", -q::EINVAL, 0, "no minus for unsigned"},
		{"\n", -q::EINVAL, 0, "a newline alone has no digits"},
	};
	for (const auto &c : cases) {
		// 777 plays the same part here: a failing row has to leave it in place.
		unsigned int v = 777;
		EXPECT_EQ(q::kstrtouint(c.text, 10, &v), c.ret) << c.why;
		EXPECT_EQ(v, c.ret ? 777u : c.value) << c.why << ": the result is written only on success";
	}
}

// Each narrow type is tried at an end of its range and one step beyond it. A value that fits 64
// bits but not the type must give -ERANGE instead of being cut off: 256 would otherwise become 0
// as a u8.
TEST(Kstrtox, NarrowTypes)
{
	unsigned int ui;
	int i;
	unsigned long ul;
	long l;
	q::u16 u16v;
	q::s16 s16v;
	q::u8 u8v;
	q::s8 s8v;

	EXPECT_EQ(q::kstrtouint("4294967295", 10, &ui), 0);
	EXPECT_EQ(ui, 4294967295u);
	EXPECT_EQ(q::kstrtouint("4294967296", 10, &ui), -q::ERANGE) << "high 32 bits set";
	EXPECT_EQ(q::kstrtoint("-2147483648", 10, &i), 0);
	EXPECT_EQ(i, INT_MIN);
	EXPECT_EQ(q::kstrtoint("2147483648", 10, &i), -q::ERANGE);
	EXPECT_EQ(q::kstrtoul("0x10", 0, &ul), 0);
	EXPECT_EQ(ul, 16u);
	// The long forms are tried with small values, which fit whatever width long has.
	EXPECT_EQ(q::kstrtol("-12", 10, &l), 0);
	EXPECT_EQ(l, -12);
	EXPECT_EQ(q::kstrtou16("65535", 10, &u16v), 0);
	EXPECT_EQ(u16v, 65535);
	EXPECT_EQ(q::kstrtou16("65536", 10, &u16v), -q::ERANGE);
	EXPECT_EQ(q::kstrtos16("-32768", 10, &s16v), 0);
	EXPECT_EQ(s16v, -32768);
	EXPECT_EQ(q::kstrtos16("32768", 10, &s16v), -q::ERANGE);
	EXPECT_EQ(q::kstrtou8("255", 10, &u8v), 0);
	EXPECT_EQ(u8v, 255);
	EXPECT_EQ(q::kstrtou8("256", 10, &u8v), -q::ERANGE);
	EXPECT_EQ(q::kstrtos8("-128", 10, &s8v), 0);
	EXPECT_EQ(s8v, -128);
	EXPECT_EQ(q::kstrtos8("128", 10, &s8v), -q::ERANGE);
	EXPECT_EQ(q::kstrtos8("-129", 10, &s8v), -q::ERANGE);
}

// Wraps the address of ordinary test memory. Nothing is copied, so the text must live until the
// call is over.
q::user_ptr<const char> user(const char *p) { return q::user_ptr<const char>(reinterpret_cast<uintptr_t>(p)); }

TEST(KstrtoxFromUser, CopiesAndParses)
{
	const char text[] = "42\n";
	unsigned int v = 0;
	// The count of 3 leaves out the NUL, so the parser cannot rely on finding one in the user's
	// buffer.
	EXPECT_EQ(q::kstrtouint_from_user(user(text), 3, 10, &v), 0);
	EXPECT_EQ(v, 42u);

	const char partial[] = "4299";
	// The 99 behind the first two bytes must not be looked at: the count decides, not the text.
	EXPECT_EQ(q::kstrtouint_from_user(user(partial), 2, 10, &v), 0) << "only count bytes are read";
	EXPECT_EQ(v, 42u);

	long long s = 0;
	EXPECT_EQ(q::kstrtoll_from_user(user("-0"), 2, 10, &s), 0);
	EXPECT_EQ(s, 0);
}

TEST(KstrtoxFromUser, UnreadableBufferIsEfault)
{
	const char text[] = "123";
	// Only the first byte is unreadable, yet the whole call has to fail and leave v alone.
	fakes::set_user_fault_range(reinterpret_cast<uintptr_t>(text), reinterpret_cast<uintptr_t>(text) + 1);
	unsigned int v = 7;
	EXPECT_EQ(q::kstrtouint_from_user(user(text), 3, 10, &v), -q::EFAULT);
	EXPECT_EQ(v, 7u);
	// The range is global to the fake, so it is cleared before other tests copy from user
	// addresses.
	fakes::clear_user_fault_range();
}

TEST(KstrtoxFromUser, OverlongInputIsRefused)
{
	// Zeros then a 1: judged on its first bytes it would parse as 0.
	struct {
		// The longest useful text is a sign, one binary digit per bit and a newline: 1 + 64 + 1 =
		// 66 for 64 bits, and likewise 34, 18 and 10 for 32, 16 and 8.
		size_t limit;
		// Lambdas without captures convert to this one pointer type, so parsers with different
		// result types fit in one table.
		int (*parse)(const char *, size_t);
		const char *type;
	} cases[] = {
		{66, [](const char *p, size_t n) { unsigned long long v; return q::kstrtoull_from_user(user(p), n, 10, &v); }, "u64"},
		{66, [](const char *p, size_t n) { long long v; return q::kstrtoll_from_user(user(p), n, 10, &v); }, "s64"},
		{34, [](const char *p, size_t n) { unsigned int v; return q::kstrtouint_from_user(user(p), n, 10, &v); }, "uint"},
		{34, [](const char *p, size_t n) { int v; return q::kstrtoint_from_user(user(p), n, 10, &v); }, "int"},
		{34, [](const char *p, size_t n) { unsigned long v; return q::kstrtoul_from_user(user(p), n, 10, &v); }, "ulong"},
		{34, [](const char *p, size_t n) { long v; return q::kstrtol_from_user(user(p), n, 10, &v); }, "long"},
		{18, [](const char *p, size_t n) { q::u16 v; return q::kstrtou16_from_user(user(p), n, 10, &v); }, "u16"},
		{18, [](const char *p, size_t n) { q::s16 v; return q::kstrtos16_from_user(user(p), n, 10, &v); }, "s16"},
		{10, [](const char *p, size_t n) { q::u8 v; return q::kstrtou8_from_user(user(p), n, 10, &v); }, "u8"},
		{10, [](const char *p, size_t n) { q::s8 v; return q::kstrtos8_from_user(user(p), n, 10, &v); }, "s8"},
	};
	for (const auto &c : cases) {
		// For u64 this is 65 zeros and a 1, which fills the 66 bytes exactly.
		std::string at_limit(c.limit - 1, '0');
		at_limit += '1';
		EXPECT_EQ(c.parse(at_limit.c_str(), at_limit.size()), 0) << c.type << ": the widest text still parses";
		// Now the 1 is byte 67. Cutting the text to the limit would leave only zeros and report
		// success with a wrong value.
		std::string over = std::string(c.limit, '0') + "1";
		EXPECT_EQ(c.parse(over.c_str(), over.size()), -q::EINVAL) << c.type << ": one byte more is refused";
	}
	std::string hundred(100, '1');
	unsigned int v = 5;
	// A hundred ones would also overflow, but the length is judged before the value, so the error
	// is -EINVAL and not -ERANGE.
	EXPECT_EQ(q::kstrtouint_from_user(user(hundred.c_str()), 100, 10, &v), -q::EINVAL);
	EXPECT_EQ(v, 5u);
}

// These functions report no errors. A caller can only compare end with the start of the text to
// learn whether something was read.
TEST(KstrtoxLenient, SimpleStrto)
{
	struct {
		const char *text;
		unsigned int base;
		unsigned long long value;
		size_t end;
		const char *why;
	} cases[] = {
		{"123abc", 10, 123, 3, "stops at the first non-digit"},
		{"0x", 16, 0, 2, "end after a skipped 0x"},
		{"0x1fz", 0, 31, 4, "base 0 from the prefix"},
		{" 12", 10, 0, 0, "no white space is skipped"},
		{"+12", 10, 0, 0, "no sign is accepted"},
		{"18446744073709551617", 10, 1, 20, "overflow wraps"},
		{"zz", 10, 0, 0, "garbage gives 0, end at start"},
	};
	for (const auto &c : cases) {
		char *end = nullptr;
		// For the overflow row, 18446744073709551617 is 2^64 + 1, which leaves 1 modulo 2^64 while
		// end still passes the 20 digits.
		EXPECT_EQ(q::simple_strtoull(c.text, &end, c.base), c.value) << c.why;
		EXPECT_EQ(static_cast<size_t>(end - c.text), c.end) << c.why;
	}
	char *end;
	// 4294967297 is 2^32 + 1, so the low 32 bits are 1.
	EXPECT_EQ(q::simple_strtoul("4294967297", &end, 10), 1u) << "truncated to 32 bits";
	EXPECT_EQ(q::simple_strtol("-42x", &end, 10), -42);
	EXPECT_EQ(*end, 'x');
	// The minus is taken off first and the prefix is looked for behind it.
	EXPECT_EQ(q::simple_strtoll("-0x10", &end, 0), -16);
	EXPECT_EQ(q::simple_strtol("+1", &end, 10), 0) << "a plus is not accepted";
	const char *minus = "-x";
	EXPECT_EQ(q::simple_strtol(minus, &end, 10), 0);
	EXPECT_EQ(end, minus) << "a minus without digits is garbage: end stays at the start";
	// 4294967295 is 2^32 - 1, which is -1 in 32 bits, and negating that gives 1.
	EXPECT_EQ(q::simple_strtol("-4294967295", &end, 10), 1) << "32-bit wrap of the negation";
	EXPECT_EQ(q::simple_strtoul("7", nullptr, 10), 7u) << "end may be null";
}

}  // namespace
