// Edge rules of the text helpers: parsing, option text, escaping, size
// text, strings, character classes and hex dumps, checked from the outside
// by the exact texts, numbers and error codes each rule promises.
#include "kernel_errno.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "cmdline.h"
#include "ctype.h"
#include "errno.h"
#include "fakes.h"
#include "gfp.h"
#include "hexdump.h"
#include "kstrtox.h"
#include "parser.h"
#include "printk.h"
#include "string.h"
#include "string_helpers.h"

namespace q = quarn;

namespace {

// Wraps the address of an ordinary host string as a user pointer, so the from_user parsers can be
// fed literals. Only the address is kept: the text has to outlive the call, and a fault range made
// from the same address with the same cast covers the same bytes.
q::user_ptr<const char> user(const char *p) { return q::user_ptr<const char>(reinterpret_cast<uintptr_t>(p)); }

// ---- integer parsing ------------------------------------------------------

TEST(TextRulesRadix, PrefixRules)
{
	// base_in goes in and base_out is what the same variable must hold afterwards; skipped counts
	// the prefix characters passed over. A lone "0" skips nothing although it selects base 8,
	// because that 0 is also the number's only digit and the digit parser still has to find it.
	struct {
		const char *text;
		unsigned int base_in, base_out;
		size_t skipped;
		const char *rule;
	} cases[] = {
		{"0XA", 0, 16, 2, "base 0: 0X and a hex digit is hex"},
		{"0", 0, 8, 0, "base 0: a lone 0 is octal"},
		{"x1", 0, 10, 0, "base 0: no leading 0 is decimal"},
		{"0X", 16, 16, 2, "base 16 skips an upper-case 0X with nothing after it"},
		{"0x10", 8, 8, 0, "an explicit base 8 keeps the prefix"},
		{"1x", 16, 16, 0, "base 16 skips only a leading 0x"},
	};
	for (const auto &c : cases) {
		// The parser reads and writes the base through the pointer, so each row works on a copy
		// and the table keeps its input.
		unsigned int base = c.base_in;
		const char *p = q::int_parse_radix(c.text, &base);
		EXPECT_EQ(base, c.base_out) << c.rule;
		// A result before the start of the text would turn into a huge size_t here and fail the
		// comparison too.
		EXPECT_EQ(static_cast<size_t>(p - c.text), c.skipped) << c.rule;
	}
}

// The parser returns the digit count with INT_PARSE_OVERFLOW or-ed in, so one number tells both
// how far the text was read and whether the value still fits. Digits past an overflow are still
// consumed and counted, which lets a caller find the end of the number.
TEST(TextRulesDigits, CountValueOverflow)
{
	// The wrapped values are the true ones modulo 2^64. Twenty nines are 10^20 - 1, and taking
	// away five times 18446744073709551616 leaves 7766279631452241919. A 1 with sixteen hex zeros
	// is exactly 2^64 and leaves 0.
	struct {
		const char *text;
		unsigned int base;
		unsigned int count;
		unsigned long long value;
		const char *rule;
	} cases[] = {
		{"ABCdef", 16, 6, 0xabcdef, "hex digits of either case"},
		{"1012", 2, 3, 5, "a digit not below the base ends the run"},
		{"", 10, 0, 0, "no digits: count 0"},
		{"ffffffffffffffff", 16, 16, ~0ULL, "sixteen hex f fit"},
		{"10000000000000000", 16, 17 | q::INT_PARSE_OVERFLOW, 0, "2^64 in hex overflows and wraps to 0"},
		{"99999999999999999999", 10, 20 | q::INT_PARSE_OVERFLOW, 7766279631452241919ULL,
		 "accumulation wraps on after an overflow"},
		{"1152921504606846976", 10, 19, 1ULL << 60, "2^60 fits"},
		{"0x1", 16, 1, 0, "the digit parser does not skip a prefix"},
	};
	for (const auto &c : cases) {
		// The start value differs from every expected one. The empty text must therefore really
		// store 0 and not just leave the variable alone.
		unsigned long long v = 12345;
		EXPECT_EQ(q::int_parse_digits(c.text, c.base, &v), c.count) << c.rule;
		EXPECT_EQ(v, c.value) << c.rule;
	}
}

// The strict parser accepts an optional prefix, at least one digit and at most one newline, and
// then the text must end. The first row fixes the order of the checks: it has both an overflow and
// a stray x, and the overflow decides the error code.
TEST(TextRulesStrict, SharedStrictParser)
{
	// The value of a failing row is a filler, since the check below expects the start value there
	// instead.
	struct {
		const char *text;
		unsigned int base;
		int ret;
		unsigned long long value;
		const char *rule;
	} cases[] = {
		{"99999999999999999999x", 10, -q::ERANGE, 0, "overflow is checked before trailing text"},
		{"0x", 0, -q::EINVAL, 0, "base 0: octal 0 and an x left over"},
		{"12\n", 10, 0, 12, "one newline may follow"},
		{"\n", 10, -q::EINVAL, 0, "a newline alone has no digits"},
		{"0x1F\n", 0, 0, 31, "prefix, digits and newline"},
		{"12\n3", 10, -q::EINVAL, 0, "nothing may follow the newline"},
	};
	for (const auto &c : cases) {
		// 4242 marks an untouched output. No successful row may expect 4242, or a missing store
		// would go unnoticed.
		unsigned long long v = 4242;
		EXPECT_EQ(q::int_parse_u64_strict(c.text, c.base, &v), c.ret) << c.rule;
		EXPECT_EQ(v, c.ret ? 4242 : c.value) << c.rule << ": written only on success";
	}
}

TEST(TextRulesStrict, UnsignedAndSigned64)
{
	// A plus is taken first, then the prefix, then the digits, so "+0x10" gives 16. In "0x0x1" the
	// first 0x is skipped, the following 0 is read as a digit and the second x is left over, which
	// is an error.
	struct {
		const char *text;
		unsigned int base;
		int ret;
		unsigned long long value;
		const char *rule;
	} ucases[] = {
		{" 5", 10, -q::EINVAL, 0, "no leading white space"},
		{"5\r", 10, -q::EINVAL, 0, "only a newline may trail"},
		{"0X1F", 0, 0, 31, "base 0 with an upper-case prefix"},
		{"1f", 16, 0, 31, "base 16 without a prefix"},
		{"0x1f", 16, 0, 31, "base 16 with a prefix"},
		{"0x1f", 10, -q::EINVAL, 0, "base 10 stops at the x"},
		{"+", 10, -q::EINVAL, 0, "a plus without digits"},
		{"+0x10", 0, 0, 16, "the plus comes before the prefix"},
		{"9", 8, -q::EINVAL, 0, "9 is no octal digit"},
		{"0x0x1", 16, -q::EINVAL, 0, "only one prefix is skipped"},
	};
	for (const auto &c : ucases) {
		unsigned long long v = 4242;
		EXPECT_EQ(q::kstrtoull(c.text, c.base, &v), c.ret) << c.rule;
		EXPECT_EQ(v, c.ret ? 4242 : c.value) << c.rule;
	}
	// One sign at most is accepted, and it stands before the prefix. The lower bound is the
	// delicate case: its magnitude 2^63 does not fit a positive long long, so it has to be
	// accepted only together with the minus.
	struct {
		const char *text;
		unsigned int base;
		int ret;
		long long value;
		const char *rule;
	} scases[] = {
		{"--5", 10, -q::EINVAL, 0, "one minus only"},
		{"+-5", 10, -q::EINVAL, 0, "no minus after a plus"},
		{"-0x10", 0, 0, -16, "a minus before the prefix"},
		{"-\n", 10, -q::EINVAL, 0, "a minus and a newline have no digits"},
		{"-99999999999999999999", 10, -q::ERANGE, 0, "a magnitude beyond 64 bits"},
		{"-9223372036854775808\n", 10, 0, LLONG_MIN, "the most negative value with a newline"},
		{"-1", 10, 0, -1, "minus one"},
	};
	for (const auto &c : scases) {
		// The same untouched marker as for the unsigned parser, now in a signed variable.
		long long v = 4242;
		EXPECT_EQ(q::kstrtoll(c.text, c.base, &v), c.ret) << c.rule;
		EXPECT_EQ(v, c.ret ? 4242 : c.value) << c.rule;
	}
}

// Each narrow parser must reject a value outside its own type and not cut it down. The rows sit on
// the bounds or one past them: -32769 for s16, 0x100 for u8, and 4294967296, which is 2^32 and one
// more than 32 bits can hold.
TEST(TextRulesStrict, NarrowBounds)
{
	// The parsers differ in their output type, so each row wraps its own in a lambda that parses
	// into the narrow variable and widens the result to long long. The lambdas capture nothing,
	// which is what lets them convert to the plain function pointer in the table.
	struct {
		const char *text;
		int (*parse)(const char *, long long *);
		int ret;
		long long value;
		const char *rule;
	} cases[] = {
		{"-2147483649", [](const char *s, long long *r) { int v; int e = q::kstrtoint(s, 10, &v); *r = v; return e; },
		 -q::ERANGE, 0, "int: one below INT_MIN"},
		{"2147483647", [](const char *s, long long *r) { int v; int e = q::kstrtoint(s, 10, &v); *r = v; return e; },
		 0, INT_MAX, "int: INT_MAX fits"},
		{"4294967296", [](const char *s, long long *r) { unsigned long v; int e = q::_kstrtoul(s, 10, &v); *r = v; return e; },
		 -q::ERANGE, 0, "unsigned long is 32 bits"},
		{"-2147483649", [](const char *s, long long *r) { long v; int e = q::_kstrtol(s, 10, &v); *r = v; return e; },
		 -q::ERANGE, 0, "long is 32 bits"},
		{"-0", [](const char *s, long long *r) { unsigned int v; int e = q::kstrtouint(s, 10, &v); *r = v; return e; },
		 -q::EINVAL, 0, "no minus for unsigned, not even with zero"},
		{"-1", [](const char *s, long long *r) { q::u16 v; int e = q::kstrtou16(s, 10, &v); *r = v; return e; },
		 -q::EINVAL, 0, "u16: no minus"},
		{"-32769", [](const char *s, long long *r) { q::s16 v; int e = q::kstrtos16(s, 10, &v); *r = v; return e; },
		 -q::ERANGE, 0, "s16: one below the minimum"},
		{"32767", [](const char *s, long long *r) { q::s16 v; int e = q::kstrtos16(s, 10, &v); *r = v; return e; },
		 0, 32767, "s16: the maximum"},
		{"127", [](const char *s, long long *r) { q::s8 v; int e = q::kstrtos8(s, 10, &v); *r = v; return e; },
		 0, 127, "s8: the maximum"},
		{"-0x80", [](const char *s, long long *r) { q::s8 v; int e = q::kstrtos8(s, 0, &v); *r = v; return e; },
		 0, -128, "s8: the minimum in hex"},
		{"0x100", [](const char *s, long long *r) { q::u8 v; int e = q::kstrtou8(s, 0, &v); *r = v; return e; },
		 -q::ERANGE, 0, "u8: 256 in hex"},
		{"0xff\n", [](const char *s, long long *r) { q::u8 v; int e = q::kstrtou8(s, 0, &v); *r = v; return e; },
		 0, 255, "u8: 255 in hex with a newline"},
	};
	for (const auto &c : cases) {
		long long v = 0;
		int ret = c.parse(c.text, &v);
		EXPECT_EQ(ret, c.ret) << c.rule;
		// The value counts only after success; the 0 in a failing row is a filler.
		if (!ret)
			EXPECT_EQ(v, c.value) << c.rule;
	}
}

// The from_user variants take a byte count beside the pointer, and that count bounds the text, not
// a NUL. The counts below therefore include a sign, a prefix or a newline: "255\n" is 4 bytes and
// "-0x10" is 5.
TEST(TextRulesStrict, FromUser)
{
	// The start value 3 has to survive both failing calls below, the one with no text and the one
	// with the fault.
	unsigned int v = 3;
	EXPECT_EQ(q::kstrtouint_from_user(user("12"), 0, 10, &v), -q::EINVAL) << "count 0 is an empty text";
	EXPECT_EQ(v, 3u);

	const char text[] = "1234";
	// The faulting range starts at offset 3, the byte holding '4'. Reading 4 bytes runs into it
	// and fails, while reading 3 stops just before it and parses "123", which also shows that no
	// byte beyond the count is needed.
	fakes::set_user_fault_range(reinterpret_cast<uintptr_t>(text) + 3, reinterpret_cast<uintptr_t>(text) + 4);
	EXPECT_EQ(q::kstrtouint_from_user(user(text), 4, 10, &v), -q::EFAULT) << "a fault in the last byte";
	EXPECT_EQ(v, 3u);
	EXPECT_EQ(q::kstrtouint_from_user(user(text), 3, 10, &v), 0) << "the bytes before the fault";
	EXPECT_EQ(v, 123u);
	// The fault range is state of the fakes that outlasts this call, so it is dropped before other
	// user reads follow. The checks above are EXPECTs, which carry on after a failure, so this
	// line is reached either way.
	fakes::clear_user_fault_range();

	q::u8 u8v = 0;
	EXPECT_EQ(q::kstrtou8_from_user(user("255\n"), 4, 10, &u8v), 0);
	EXPECT_EQ(u8v, 255);
	q::s8 s8v = 0;
	EXPECT_EQ(q::kstrtos8_from_user(user("-128"), 4, 10, &s8v), 0);
	EXPECT_EQ(s8v, -128);
	q::s16 s16v = 0;
	EXPECT_EQ(q::kstrtos16_from_user(user("-0x10"), 5, 0, &s16v), 0);
	EXPECT_EQ(s16v, -16);
	// The text is 2^64, one more than the largest unsigned 64-bit value, and has exactly the 20
	// characters given as the count.
	unsigned long long ull = 0;
	EXPECT_EQ(q::kstrtoull_from_user(user("18446744073709551616"), 20, 10, &ull), -q::ERANGE);
	long l = 0;
	EXPECT_EQ(q::kstrtol_from_user(user("-7\n"), 3, 10, &l), 0);
	EXPECT_EQ(l, -7);
}

// These parsers return no error code. The end pointer is the only sign of where reading stopped,
// so the table checks it beside the value: an end of 0, as for "-1", means that no character was
// used.
TEST(TextRulesLenient, SimpleStrtoEnds)
{
	// For "0x" in base 0 the end is 1. The 0 counts as an octal digit and the x is left for the
	// caller, just as the strict parser finds it left over and rejects it.
	struct {
		const char *text;
		unsigned int base;
		unsigned long long value;
		size_t end;
		const char *rule;
	} cases[] = {
		{"0x", 0, 0, 1, "base 0: 0x without a digit is octal 0, end at the x"},
		{"0X1F", 16, 31, 4, "base 16 skips an upper-case prefix"},
		{"0x1f", 10, 0, 1, "base 10 stops at the x"},
		{"ff", 16, 255, 2, "hex without a prefix"},
		{"-1", 10, 0, 0, "no sign for the unsigned parser"},
		{"777", 8, 511, 3, "octal"},
	};
	for (const auto &c : cases) {
		char *end = nullptr;
		EXPECT_EQ(q::simple_strtoull(c.text, &end, c.base), c.value) << c.rule;
		EXPECT_EQ(static_cast<size_t>(end - c.text), c.end) << c.rule;
	}
	char *end;
	EXPECT_EQ(q::simple_strtoll("-9223372036854775808", &end, 10), LLONG_MIN) << "the magnitude 2^63 negates";
	EXPECT_EQ(q::simple_strtol("-2147483648", &end, 10), INT_MIN);
	EXPECT_EQ(q::simple_strtoll("--5", &end, 10), 0) << "one minus only";
	// The number is 2^33 - 1, and its low 32 bits are 0xffffffff. The end still lies behind all 11
	// characters, the prefix and nine digits, so the cut affects the value and not how much text
	// is consumed.
	const char *s = "0x1ffffffff";
	EXPECT_EQ(q::simple_strtoul(s, &end, 0), 0xffffffffu) << "truncated to 32 bits";
	EXPECT_EQ(end, s + 11);
}

// ---- formatted input ------------------------------------------------------

TEST(TextRulesScanf, IntegerConversions)
{
	// ret is the number of stored conversions, and value is what the first variable holds
	// afterwards, 0 if nothing was stored. For "-5" with "%1d" the sign and the digit make two
	// characters against a width of one, so 5 is divided by 10 once and gives 0. As 16 bits, the
	// width 65536 becomes 0 and 40000 becomes -25536, and both end the scan.
	struct {
		const char *input, *fmt;
		int ret, value;
		const char *rule;
	} cases[] = {
		{"  42", "%d", 1, 42, "integer conversions skip input white space"},
		{"-", "%d", 0, 0, "a minus without a digit ends the scan"},
		{"+5", "%d", 0, 0, "a plus is not a digit"},
		{"-5", "%u", 0, 0, "no minus for unsigned"},
		{"0x1f", "%x", 1, 31, "%x skips a 0x prefix"},
		{"FF", "%x", 1, 255, "upper-case hex"},
		{"010", "%i", 1, 8, "%i reads octal from the prefix"},
		{"-0x10", "%i", 1, -16, "%i reads hex from the prefix"},
		{"09", "%i", 1, 0, "%i octal stops at the 9"},
		{"0777", "%o", 1, 0777, "%o"},
		{"abcd", "%2x", 1, 0xab, "a width cuts a hex value"},
		{"-5", "%1d", 1, 0, "the sign counts: one extra character divides once"},
		{"12abc", "%d", 1, 12, "parsing stops at a non-digit"},
		{"x5", "x%d", 1, 5, "a literal must match"},
		{"y5", "x%d", 0, 0, "a literal mismatch ends the scan"},
		{"5", " %d", 1, 5, "white space in the format matches none in the input"},
		{"12", "%3u", 1, 12, "a width above the digits"},
		{"%5", "%%%d", 1, 5, "%% matches a percent"},
		{"1 2", "%*d %d", 1, 2, "%* suppresses and is not counted"},
		{"1", "%d %d", 1, 1, "exhausted input ends the scan"},
		{"4294967297", "%d", 1, 1, "without L the value is 32 bits and wraps"},
		{"5", "%65536d", 0, 0, "a width that is 0 as 16 bits ends the scan"},
		{"5", "%40000d", 0, 0, "a width that is negative as 16 bits ends the scan"},
		{"12 34", "%*d%d", 1, 34, "%* skips the format to the next %"},
		{"1x2", "%*dx%d", 0, 0, "%* skips the input to white space, here the end"},
		{"5", "%l", 0, 0, "the end of the format after a qualifier"},
	};
	for (const auto &c : cases) {
		// Two variables are passed for every row, because "%d %d" names two conversions; formats
		// with fewer ignore the spare argument. Both start at 0 so that a row without a store has
		// a known value.
		int a = 0, b = 0;
		EXPECT_EQ(q::sscanf(c.input, c.fmt, &a, &b), c.ret) << c.rule << " ('" << c.input << "' / '" << c.fmt << "')";
		EXPECT_EQ(a, c.value) << c.rule;
	}
}

// The length qualifier decides how many bytes are written through the pointer. A store that is too
// wide would overwrite the neighbour, so the first two cases use a two-element array and check
// that the second element keeps its 0x55.
TEST(TextRulesScanf, StorageWidths)
{
	unsigned char hh[2] = {0x55, 0x55};
	// 0x1ff is 511 and needs nine bits; the low byte 0xff is what remains.
	EXPECT_EQ(q::sscanf("1ff", "%hhx", &hh[0]), 1);
	EXPECT_EQ(hh[0], 0xff) << "hh stores one byte";
	EXPECT_EQ(hh[1], 0x55) << "and nothing after it";
	short h[2] = {0x55, 0x55};
	// 70000 - 65536 is 4464, which fits a short, so the kept low 16 bits are still positive.
	EXPECT_EQ(q::sscanf("70000", "%hd", &h[0]), 1);
	EXPECT_EQ(h[0], static_cast<short>(70000 & 0xffff)) << "h stores 16 bits";
	EXPECT_EQ(h[1], 0x55);
	unsigned long long ull = 0;
	EXPECT_EQ(q::sscanf("ffffffffffffffff", "%llx", &ull), 1);
	EXPECT_EQ(ull, ~0ULL);
	// %n stores the number of input characters used so far, 2 here, but does not add to the return
	// value, which stays 1. The start value -1 would show a skipped store.
	int n = -1, v = 0;
	EXPECT_EQ(q::sscanf("12", "%d%n", &v, &n), 1) << "%n at the end of the input still stores";
	EXPECT_EQ(n, 2);
	// Z is this system's own qualifier; the host's format checker does not know it.
	const char *big_z = "%Zu";
	size_t z = 0;
	// The format goes in through a variable, so the host compiler has no literal to check. With a
	// 32-bit size_t the cast below turns 5000000000 into 705032704, that is 5000000000 -
	// 4294967296.
	EXPECT_EQ(q::sscanf("5000000000", big_z, &z), 1);
	EXPECT_EQ(z, static_cast<size_t>(5000000000ULL)) << "Z stores 32 bits";
}

// %c copies raw characters without a terminator, while %s skips white space, copies a word and
// ends it with a NUL. The buffers are filled with a visible character first, so every byte that is
// written, or left alone, can be told apart.
TEST(TextRulesScanf, CharactersAndStrings)
{
	char c[4] = {'-', '-', '-', '-'};
	EXPECT_EQ(q::sscanf("  x", "%c", c), 1);
	EXPECT_EQ(c[0], ' ') << "%c does not skip white space";
	EXPECT_EQ(c[1], '-') << "one character without a width, no NUL";
	char d[4] = {'-', '-', '-', '-'};
	EXPECT_EQ(q::sscanf("ab", "%c%c%c", &d[0], &d[1], &d[2]), 2) << "exhausted input ends the scan";
	EXPECT_EQ(std::string(d, 4), "ab--");
	char e[4] = {'-', '-', '-', '-'};
	EXPECT_EQ(q::sscanf("ab", "%3c", e), 1) << "%c stops early at the end of the input";
	EXPECT_EQ(std::string(e, 4), "ab--");
	char s1[8], s2[8];
	memset(s1, 'Z', sizeof(s1));
	memset(s2, 'Z', sizeof(s2));
	EXPECT_EQ(q::sscanf("ab \t cd ef", "%s%s", s1, s2), 2);
	EXPECT_STREQ(s1, "ab") << "%s stops at white space and adds a NUL";
	EXPECT_STREQ(s2, "cd") << "%s skips leading white space";
	// The first buffer still holds "ab" from the scan above. Refilling it makes the empty string
	// below proof of a new store.
	memset(s1, 'Z', sizeof(s1));
	EXPECT_EQ(q::sscanf("   ", "%s", s1), 1) << "%s of white space only stores an empty string";
	EXPECT_STREQ(s1, "");
	int a = 0;
	EXPECT_EQ(q::sscanf("  ", "%d", &a), 0) << "an integer needs a digit after the white space";
	EXPECT_EQ(q::sscanf("", "%*s"), 0) << "%* at the end of the input ends the scan";
	EXPECT_EQ(q::sscanf("junk 9", "%*d %d", &a), 1) << "%* skips to white space whatever it holds";
	EXPECT_EQ(a, 9);
}

// ---- option text ----------------------------------------------------------

TEST(TextRulesOptions, GetOptionAndOptions)
{
	// The option parser takes a char ** and moves the cursor along the text. The cast drops the
	// const of a literal, so this works only as long as the parser reads the text without writing
	// to it.
	char *cur = const_cast<char *>("0x");
	int v = -1;
	EXPECT_EQ(q::get_option(&cur, &v), 1) << "0x without a digit parses as 0";
	EXPECT_EQ(v, 0);

	// nints is the size of the result array including slot 0, which holds the count. With nints 3
	// there is room for two values, so "1,2,3" stores 1 and 2 and stops at offset 4, behind the
	// second comma. For "1,,2" the stop is offset 2, the second comma, where a number was
	// expected.
	struct {
		const char *text;
		int nints;
		std::vector<int> values;
		int stop;  // -1: not checked
		const char *rule;
	} cases[] = {
		{"7", 10, {7}, 1, "a lone value"},
		{"1,,2", 10, {1}, 2, "an empty field stops the parse"},
		{"-5-3", 10, {-5, -4, -3, -2, -1, 0, 1, 2, 3}, 4, "a range from a negative lower bound"},
		{"1,2,3", 3, {1, 2}, 4, "the count stops at nints - 1 values"},
		{"0x10,010", 10, {16, 8}, 8, "each value takes its base from the prefix"},
		{"2-", 10, {}, -1, "a missing upper bound is below the lower bound"},
		{"1,", 10, {1}, 2, "a trailing comma is consumed"},
	};
	for (const auto &c : cases) {
		// One element more than the parser is told about, all set to -7. The extra one at index
		// nints is a guard against writing past the end.
		std::vector<int> ints(c.nints + 1, -7);
		char *stop = q::get_options(c.text, c.nints, ints.data());
		// This has to be an ASSERT: the count is used right below to form an iterator range, and a
		// wrong one could reach outside the vector.
		ASSERT_EQ(ints[0], static_cast<int>(c.values.size())) << c.rule;
		EXPECT_EQ(std::vector<int>(ints.begin() + 1, ints.begin() + 1 + ints[0]), c.values) << c.rule;
		if (c.stop >= 0)
			EXPECT_EQ(stop - c.text, c.stop) << c.rule;
		EXPECT_EQ(ints[c.nints], -7) << c.rule;
	}
}

// A size is a number with its base taken from the prefix and then at most one suffix letter, each
// letter standing for a power of 1024. The end pointer shows what is left, so "1kb" ends in front
// of the b.
TEST(TextRulesOptions, Memparse)
{
	// The letter e is a hex digit as well as a suffix, so the base decides: "0x1e" is 30, but "1e"
	// is 1 shifted left by 60. For "010k" the octal 8 is multiplied by 1024 and gives 8192.
	struct {
		const char *text;
		unsigned long long value;
		size_t end;
		const char *rule;
	} cases[] = {
		{"0x1e", 30, 4, "a hex e is a digit, not the suffix"},
		{"1e", 1ULL << 60, 2, "a decimal e is the suffix"},
		{"1kb", 1024, 2, "only one suffix letter is consumed"},
		{"", 0, 0, "empty text"},
		{"-1", 0, 0, "no sign"},
		{"2g", 2ULL << 30, 2, "lower-case g"},
		{"1t", 1ULL << 40, 2, "lower-case t"},
		{"010k", 8192, 4, "octal with a suffix"},
		{"0x", 0, 1, "0x without a digit is octal 0, the x is no suffix"},
	};
	for (const auto &c : cases) {
		char *end = nullptr;
		EXPECT_EQ(q::memparse(c.text, &end), c.value) << c.rule;
		EXPECT_EQ(static_cast<size_t>(end - c.text), c.end) << c.rule;
	}
}

// The splitter leaves the input alone and returns a null-terminated vector of pointers into one
// private copy, which is kept in the slot before the vector. The returned pointer is thus not the
// start of its storage, and the vector has to be released with argv_free, as done after each split
// here.
TEST(TextRulesOptions, ArgvSplitLayout)
{
	const char text[] = "ab  cd";
	int argc = -1;
	char **argv = q::argv_split(q::GFP_KERNEL, text, &argc);
	ASSERT_NE(argv, nullptr);
	EXPECT_EQ(argc, 2);
	EXPECT_NE(argv[-1], text) << "the slot before the vector holds a private copy";
	EXPECT_EQ(argv[0], argv[-1]) << "the first argument starts the copy";
	// The two spaces sit at offsets 2 and 3 of the copy, so "cd" starts at 4. Reading argv[0] as
	// just "ab" needs a NUL in the copy where the first space was.
	EXPECT_EQ(argv[1], argv[-1] + 4) << "arguments point into the copy";
	EXPECT_STREQ(argv[0], "ab");
	EXPECT_STREQ(argv[1], "cd");
	EXPECT_EQ(argv[2], nullptr);
	EXPECT_STREQ(text, "ab  cd") << "the input is left alone";
	q::argv_free(argv);

	// argc still holds 2 from the first split, so the 0 checked below has to be stored by this
	// call.
	argv = q::argv_split(q::GFP_KERNEL, "", &argc);
	ASSERT_NE(argv, nullptr);
	EXPECT_EQ(argc, 0) << "an empty text has no arguments";
	EXPECT_EQ(argv[0], nullptr);
	q::argv_free(argv);

	// The literal is in two pieces because b is a hex digit and would otherwise be read as part of
	// the \xa0 escape.
	argv = q::argv_split(q::GFP_KERNEL, "a\xa0" "b", &argc);
	ASSERT_NE(argv, nullptr);
	EXPECT_EQ(argc, 2) << "0xA0 is white space in the character table";
	q::argv_free(argv);
}

// ---- patterns -------------------------------------------------------------

TEST(TextRulesMatch, PatternRules)
{
	// captures lists the text of each directive in order; it stays empty for rows that do not
	// match and for patterns without directives. A pattern has to use up the whole text: "%o" on
	// "0778" reads 077 and fails on the remaining 8.
	struct {
		const char *pattern, *text;
		bool match;
		std::vector<std::string> captures;
		const char *rule;
	} cases[] = {
		{"size=%2d", "size=12345", true, {"12345"}, "the width is ignored for numbers"},
		{"hex=%x", "hex=0x1f", true, {"0x1f"}, "%x skips a 0x prefix"},
		{"name=%s", "name=", false, {}, "%s of an empty rest fails"},
		{"%s=x", "a=x", false, {}, "%s takes the whole rest"},
		{"%2s%s", "abcd", true, {"ab", "cd"}, "a width cuts %s"},
		{"%5s", "abc", true, {"abc"}, "a width above the rest takes the rest"},
		{"v=%q", "v=1", false, {}, "an unknown letter fails"},
		{"", "", true, {}, "an empty pattern matches an empty text"},
		{"", "x", false, {}, "but no other text"},
		{"%d", "-0x10", true, {"-0x10"}, "%d takes its base from the prefix"},
		{"%u", "-1", false, {}, "%u takes no sign"},
		{"%o", "0778", false, {}, "%o stops at the 8 and the rest is left"},
		{"%%", "%", true, {}, "%% matches one percent"},
		{"%%", "%%", false, {}, "and only one"},
		{"a%%b", "a%b", true, {}, "literals around %%"},
		{"%d:%d:%d", "1:2:3", true, {"1", "2", "3"}, "three captures"},
		{"x=%d", "y=1", false, {}, "the literal before a directive must match"},
	};
	for (const auto &c : cases) {
		// The entry with a null pattern ends the table, and its token, here -1, is the result when
		// nothing matched.
		const q::match_table_entry table[] = {{1, c.pattern}, {-1, nullptr}};
		// The matcher gets a writable copy, and the captures are pointers into it, so the copy has
		// to live until they have been compared.
		std::string text = c.text;
		q::match_substring args[q::MAX_OPT_ARGS] = {};
		int token = q::match_token(text.data(), table, args);
		EXPECT_EQ(token, c.match ? 1 : -1) << c.rule << " ('" << c.pattern << "' vs '" << c.text << "')";
		if (token != 1)
			continue;
		for (size_t i = 0; i < c.captures.size(); i++)
			EXPECT_EQ(std::string(args[i].start, args[i].end), c.captures[i]) << c.rule << ": capture " << i;
	}
	// "ab" fits both the first and the second entry, and the second one exactly. The result 1
	// shows that table order decides and not the closer match, so specific patterns belong before
	// general ones.
	const q::match_table_entry order[] = {{1, "a%s"}, {2, "ab"}, {3, nullptr}};
	std::string ab = "ab";
	q::match_substring args[q::MAX_OPT_ARGS];
	EXPECT_EQ(q::match_token(ab.data(), order, args), 1) << "the first matching entry wins";
}

// The converters work on the range from start to end that a match leaves behind, and return 0 or
// an error code while the number goes through the pointer. The start value 99 has to survive a
// failure.
TEST(TextRulesMatch, CapturedValues)
{
	// 4294967295 is 2^32 - 1, whose 32 bits read as an int are -1. A caller that cares about the
	// range has to check it itself.
	struct {
		const char *text;
		int (*fn)(q::match_substring *, int *);
		int ret, value;
		const char *rule;
	} cases[] = {
		{"0x1f", q::match_hex, 0, 31, "match_hex skips a 0x prefix"},
		{"0777", q::match_octal, 0, 0777, "match_octal with a leading 0"},
		{" 5", q::match_int, -q::EINVAL, 99, "no white space is skipped"},
		{"0x", q::match_int, 0, 0, "0x without a digit is 0"},
		{"4294967295", q::match_int, 0, -1, "no range check"},
		{"8", q::match_octal, -q::EINVAL, 99, "8 is no octal digit"},
	};
	for (const auto &c : cases) {
		std::string text = c.text;
		q::match_substring s = {text.data(), text.data() + text.size()};
		int v = 99;
		EXPECT_EQ(c.fn(&s, &v), c.ret) << c.rule;
		EXPECT_EQ(v, c.value) << c.rule;
	}
	std::string text = "abc";
	q::match_substring s = {text.data(), text.data() + 3};
	char buf[4] = {'Z', 'Z', 'Z', 'Z'};
	// The result is the full length of the capture, 3, whatever the buffer size, so a caller can
	// see the cut by comparing the result with the size.
	EXPECT_EQ(q::match_strlcpy(buf, &s, 1), 3u);
	EXPECT_EQ(buf[0], '\0') << "size 1 stores only the NUL";
	EXPECT_EQ(buf[1], 'Z');
}

// A ? stands for exactly one character and a * for any number, including none. The pattern has to
// cover the whole text, so "*.txt" rejects "a.txt.bak".
TEST(TextRulesMatch, Wildcards)
{
	// Two rows need the star to grow after a first try. In "a.txt.txt" stopping at the first
	// ".txt" leaves text over, so the star must take "a.txt". In "abcbc" the second star must
	// likewise pass the first c and take "cb".
	struct {
		const char *pattern, *text;
		bool match;
	} cases[] = {
		{"?", "", false},          {"?", "x", true},
		{"*.txt", "a.txt", true},  {"*.txt", "a.txt.bak", false},
		{"*.txt", "a.txt.txt", true}, {"a*b*c", "abcbc", true},
		{"abc*", "abc", true},     {"*a", "bab", false},
		{"*?", "a", true},         {"a?c*", "abcdef", true},
		{"*", "anything", true},   {"a*", "b", false},
		{"*b", "b", true},         {"?*", "", false},
	};
	for (const auto &c : cases)
		EXPECT_EQ(q::match_wildcard(c.pattern, c.text), c.match) << "'" << c.pattern << "' vs '" << c.text << "'";
}

// ---- escaping -------------------------------------------------------------

TEST(TextRulesEscape, RuleOrderAndPrintable)
{
	// src is a std::string so that a NUL inside the data counts as a byte. only, if given, limits
	// escaping to the bytes it lists, and the others pass unchanged. When several classes apply to
	// a byte, one fixed order picks the form, whatever the order of the flags.
	struct {
		std::string src;
		unsigned int classes;
		const char *only;
		std::string out;
		const char *rule;
	} cases[] = {
		{" ", q::ESCAPE_OCTAL, nullptr, "\\040", "a space is not in the space class"},
		{" ", q::ESCAPE_NP | q::ESCAPE_OCTAL, nullptr, " ", "a space is printable (hard space)"},
		{"\a", q::ESCAPE_SPECIAL | q::ESCAPE_HEX, nullptr, "\\a", "special wins over hex"},
		{"\x01", q::ESCAPE_OCTAL | q::ESCAPE_HEX, nullptr, "\\001", "octal wins over hex"},
		{"\x9b", q::ESCAPE_NP | q::ESCAPE_HEX, nullptr, "\\x9b", "0x80-0x9F are not printable"},
		{"\xab", q::ESCAPE_HEX, nullptr, "\\xab", "hex digits are lower case"},
		{"\x7f", q::ESCAPE_NP | q::ESCAPE_OCTAL, nullptr, "\\177", "delete is not printable"},
		{"\t", q::ESCAPE_NP | q::ESCAPE_SPACE, nullptr, "\\t", "a tab is not printable"},
		{"a\n", q::ESCAPE_ANY, "\n", "a\\n", "only: bytes outside pass through"},
		{"\n", q::ESCAPE_OCTAL, "\n", "\\012", "only: a byte inside takes its class"},
		{"ab", 0, nullptr, "ab", "no classes: everything passes"},
		{"\\", q::ESCAPE_NP | q::ESCAPE_SPECIAL, nullptr, "\\", "a backslash is printable and passes with NP"},
		{"\x1b", q::ESCAPE_SPECIAL, nullptr, "\\e", "escape is backslash e"},
		{"\x1b", q::ESCAPE_SPACE, nullptr, "\x1b", "no applicable rule: the byte passes"},
		{std::string("a\0b", 3), q::ESCAPE_NULL | q::ESCAPE_NP, nullptr, "a\\0b", "null class inside a buffer"},
	};
	for (const auto &c : cases) {
		char dst[64];
		int r = q::string_escape_mem(c.src.data(), c.src.size(), dst, sizeof(dst), c.classes, c.only);
		// A negative result would become a huge length in the cast below, so the test stops here.
		// The escaped text carries no NUL, which is why the string is built from the length.
		ASSERT_GE(r, 0) << c.rule;
		EXPECT_EQ(std::string(dst, static_cast<size_t>(r)), c.out) << c.rule;
	}
	char dst[4] = {'Z', 'Z', 'Z', 'Z'};
	// One byte turns into the four characters of \001, but only three may be stored. The result 4
	// tells the caller the size needed, and the Z left in the last place shows that the limit was
	// kept.
	EXPECT_EQ(q::string_escape_mem("\x01", 1, dst, 3, q::ESCAPE_OCTAL, nullptr), 4) << "the full length is reported";
	EXPECT_EQ(std::string(dst, 4), "\\00Z") << "writes stop at dst + dst_size, no NUL";
}

// Each class switches on one family of escapes; a sequence whose class is off, or that is no
// escape, is copied with its backslash. The result counts the bytes written without the closing
// NUL, so an escaped NUL in the data is still counted.
TEST(TextRulesUnescape, Classes)
{
	// A third octal digit is taken only while the value is below 32, which keeps the result within
	// a byte. "\\377" goes 3, 31, 255. "\\777" goes 7, 63 and stops there, so the byte is 63, a
	// question mark, and the last 7 stays as plain text.
	struct {
		const char *src;
		unsigned int classes;
		std::string out;
		const char *rule;
	} cases[] = {
		{"\\377", q::UNESCAPE_OCTAL, "\xff", "three octal digits below 32 after two"},
		{"\\777", q::UNESCAPE_OCTAL, "?7", "no third digit once the value is 63"},
		{"\\40", q::UNESCAPE_OCTAL, " ", "two octal digits"},
		{"\\08", q::UNESCAPE_OCTAL, std::string("\0" "8", 2), "8 is no octal digit"},
		{"\\0", q::UNESCAPE_OCTAL, std::string("\0", 1), "a NUL byte is written and counted"},
		{"\\x4A", q::UNESCAPE_HEX, "J", "upper-case hex"},
		{"\\x414", q::UNESCAPE_HEX, "A4", "at most two hex digits"},
		{"\\x", q::UNESCAPE_HEX, "\\x", "hex without digits does not apply"},
		{"\\\\n", q::UNESCAPE_SPECIAL | q::UNESCAPE_SPACE, "\\n", "a backslash pair, then a plain n"},
		{"\\a", q::UNESCAPE_SPACE, "\\a", "special disabled"},
		{"\\n", q::UNESCAPE_SPECIAL, "\\n", "space disabled"},
		{"\\b", q::UNESCAPE_ANY, "\\b", "b is no escape"},
		{"\\1x", q::UNESCAPE_ANY, "\x01x", "one octal digit"},
		{"\\\\", q::UNESCAPE_OCTAL, "\\\\", "a backslash pair needs the special class"},
	};
	for (const auto &c : cases) {
		char src[32], dst[32];
		strcpy(src, c.src);
		// The fill makes sure that the NUL found at dst[n] was written by the call and was not
		// there by chance.
		memset(dst, 'Z', sizeof(dst));
		int n = q::string_unescape(src, dst, sizeof(dst), c.classes);
		ASSERT_GE(n, 0) << c.rule;
		EXPECT_EQ(std::string(dst, static_cast<size_t>(n)), c.out) << c.rule;
		EXPECT_EQ(dst[n], '\0') << c.rule << ": NUL-terminated";
	}
	char src[] = "abc";
	char dst[4] = {'Z', 'Z', 'Z', 'Z'};
	EXPECT_EQ(q::string_unescape(src, dst, 1, q::UNESCAPE_ANY), 0) << "size 1 leaves room only for the NUL";
	EXPECT_EQ(dst[0], '\0');
	EXPECT_EQ(dst[1], 'Z');
}

// ---- size text ------------------------------------------------------------

TEST(TextRulesSize, UnitsAndDigits)
{
	// The amount is size times block, and that product may need more than 64 bits: 10^9 blocks of
	// 10^12 bytes are 10^21 bytes, or 1.00 ZB. Three significant digits are kept and the rest is
	// cut: 1535 / 1024 is 1.499 and prints as 1.49. With blocks, 3 x 1536 is 4608 bytes, which is
	// 4.5 KiB.
	struct {
		unsigned long long size, block;
		int units;
		const char *text;
		const char *rule;
	} cases[] = {
		{1000000, 1, q::STRING_UNITS_10, "1.00 MB", "MB"},
		{1000000000000ULL, 1, q::STRING_UNITS_10, "1.00 TB", "TB"},
		{1000000000000000ULL, 1, q::STRING_UNITS_10, "1.00 PB", "PB"},
		{1000000000000000000ULL, 1, q::STRING_UNITS_10, "1.00 EB", "EB"},
		{1000000000ULL, 1000000000000ULL, q::STRING_UNITS_10, "1.00 ZB", "ZB through the block size"},
		{3ULL << 20, 1, q::STRING_UNITS_2, "3.00 MiB", "MiB"},
		{1ULL << 40, 1, q::STRING_UNITS_2, "1.00 TiB", "TiB"},
		{1ULL << 50, 1, q::STRING_UNITS_2, "1.00 PiB", "PiB"},
		{1ULL << 30, 1ULL << 30, q::STRING_UNITS_2, "1.00 EiB", "EiB"},
		{1ULL << 40, 1ULL << 30, q::STRING_UNITS_2, "1.00 ZiB", "ZiB"},
		{1ULL << 40, 1ULL << 40, q::STRING_UNITS_2, "1.00 YiB", "YiB"},
		{1ULL << 50, 1ULL << 40, q::STRING_UNITS_2, "1.00 UNK", "past YiB"},
		{10240, 1, q::STRING_UNITS_2, "10.0 KiB", "two integer digits keep one decimal"},
		{102400, 1, q::STRING_UNITS_2, "100 KiB", "three integer digits keep none"},
		{1025, 1, q::STRING_UNITS_2, "1.00 KiB", "the fraction is cut, not rounded"},
		{1535, 1, q::STRING_UNITS_2, "1.49 KiB", "the fraction is cut, not rounded"},
		{999999, 1, q::STRING_UNITS_10, "999 kB", "no rounding up to the next unit"},
		{1234567, 1, q::STRING_UNITS_10, "1.23 MB", "three significant digits"},
		{99, 1, q::STRING_UNITS_10, "99.0 B", "bytes keep one decimal for two digits"},
		{9, 1, q::STRING_UNITS_10, "9.00 B", "and two for one digit"},
		{3, 1536, q::STRING_UNITS_2, "4.50 KiB", "the block size's remainder counts"},
		{0, 0, q::STRING_UNITS_10, "0 B", "zero size"},
	};
	for (const auto &c : cases) {
		char buf[32];
		memset(buf, 'Z', sizeof(buf));
		q::string_get_size(c.size, c.block, c.units, buf, sizeof(buf));
		EXPECT_STREQ(buf, c.text) << c.rule << " (" << c.size << " x " << c.block << ")";
	}
}

// ---- strings --------------------------------------------------------------

TEST(TextRulesString, CopyAndAppendBounds)
{
	char buf[8];
	memset(buf, 'Z', sizeof(buf));
	// The result is the length of the source and not of what was copied, so a result of at least
	// the buffer size means the text was cut.
	EXPECT_EQ(q::strlcpy(buf, "abc", 1), 3u);
	EXPECT_EQ(buf[0], '\0') << "size 1 stores only the NUL";
	EXPECT_EQ(buf[1], 'Z');
	memset(buf, 'Z', sizeof(buf));
	EXPECT_EQ(q::strlcpy(buf, "abc", 4), 3u);
	EXPECT_STREQ(buf, "abc") << "an exact fit";

	char cat[4] = "abc";
	// The buffer already holds three characters and its NUL, so nothing can be added. The result 6
	// is the length the joined text would have had, and being above 4 it reports the cut.
	EXPECT_EQ(q::strlcat(cat, "def", sizeof(cat)), 6u);
	EXPECT_STREQ(cat, "abc") << "no room left: nothing appended";
	char cat2[8] = "";
	EXPECT_EQ(q::strlcat(cat2, "xyz", sizeof(cat2)), 3u);
	EXPECT_STREQ(cat2, "xyz");

	char s[8];
	memset(s, 'Z', sizeof(s));
	strcpy(s, "ab");
	// n limits the characters taken from the source, not the size of the destination, and the NUL
	// comes on top. After "ab" and one character it lands at index 3, which held a Z before.
	EXPECT_EQ(q::strncat(s, "cd", 1), s);
	EXPECT_EQ(std::string(s, 4), std::string("abc\0", 4)) << "always a NUL";
	EXPECT_EQ(q::strncat(s, "de", 10), s);
	EXPECT_STREQ(s, "abcde") << "n above the source length";
}

// Exact differences are checked here and not only signs. Both functions return the difference of
// the first unequal bytes after lowering, but strncasecmp uses the raw bytes when one string ends:
// for "A" against "" one gives 'a' and the other 'A'.
TEST(TextRulesString, CaseCompareValues)
{
	// 0xC9 lowers to 0xE9, which is 233, and 233 - 97 is 136. With signed bytes the result would
	// be negative and the order reversed.
	struct {
		const char *a, *b;
		size_t n;
		int cmp, ncmp;
		const char *rule;
	} cases[] = {
		{"a", "C", 1, 'a' - 'c', 'a' - 'c', "the difference of the lowered bytes"},
		{"\xc9", "a", 1, 0xe9 - 'a', 0xe9 - 'a', "Latin-1 lowers, bytes are unsigned"},
		{"ABC", "abd", 3, -1, -1, "the first unequal byte"},
		{"Ab", "a", 2, 'b', 'b', "the longer string's byte against the end"},
		{"A", "", 1, 'a', 'A', "strncasecmp compares raw bytes at an end"},
		{"\xc9x", "\xe9y", 2, -1, -1, "folded Latin-1 then a difference"},
		{"abc", "ABD", 2, -1, 0, "n stops the bounded compare"},
		{"abc", "ABC", 10, 0, 0, "equal up to a common end"},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(q::strcasecmp(c.a, c.b), c.cmp) << c.rule;
		EXPECT_EQ(q::strncasecmp(c.a, c.b, c.n), c.ncmp) << c.rule;
	}
}

TEST(TextRulesString, SearchEdges)
{
	// The literal is split so that the b is not read as a third hex digit. Where char is signed,
	// the stored byte is negative while the argument is 0xe9, so the search has to narrow the
	// argument to a char before comparing.
	const char *s = "a\xe9" "b";
	EXPECT_EQ(q::strchr(s, 0xe9), s + 1) << "bytes above 0x7F are found";
	// The text is held in a variable because results are compared by address, and two equal
	// literals need not share one.
	const char *abc2 = "abcabc";
	EXPECT_EQ(q::strrchr(abc2, 'a'), abc2 + 3) << "the last a";
	EXPECT_EQ(q::strchrnul(abc2, 'c'), abc2 + 2) << "strchrnul finds like strchr";
	EXPECT_EQ(q::strnchr(abc2, 0, 'a'), nullptr) << "n 0 finds nothing";
	EXPECT_EQ(q::strnchr(abc2, 10, 'c'), abc2 + 2) << "n beyond the string";
	EXPECT_EQ(q::strspn("abc", ""), 0u);
	EXPECT_EQ(q::strcspn("abc", ""), 3u);
	EXPECT_EQ(q::strspn("", "a"), 0u);
	EXPECT_EQ(q::strpbrk("abc", ""), nullptr);
	EXPECT_EQ(q::strstr("ab", "abc"), nullptr) << "a needle longer than the hay";
	const char *empty = "";
	EXPECT_EQ(q::strstr(empty, ""), empty);
	const char *aab = "aab";
	// At offset 0 the a matches and the next a does not fit the b. The search has to go on at
	// offset 1 and not behind the characters already compared.
	EXPECT_EQ(q::strstr(aab, "ab"), aab + 1) << "a partial match restarts";
	EXPECT_EQ(q::strnstr(aab, "ab", 3), aab + 1);
	EXPECT_EQ(q::strnstr(aab, "", 3), aab) << "an empty needle returns the hay";
	// The b is at index 2, outside the two bytes that may be searched.
	EXPECT_EQ(q::strnstr(aab, "b", 2), nullptr);
	EXPECT_EQ(q::strnstr(aab, "aab", 2), nullptr) << "a needle longer than len";
	EXPECT_EQ(q::strnstr(aab, "aab", 3), aab) << "a needle of exactly len bytes";
}

TEST(TextRulesString, TokensAndSpaces)
{
	struct {
		const char *text, *delims;
		std::vector<std::string> tokens;
		const char *rule;
	} cases[] = {
		{"a;b,c", ";,", {"a", "b", "c"}, "any delimiter of the set"},
		{"abc", ",", {"abc"}, "no delimiter: one token"},
		{"", ",", {""}, "an empty text is one empty token"},
		{",a", ",", {"", "a"}, "a leading delimiter gives an empty token"},
		{"a,", ",", {"a", ""}, "a trailing delimiter gives an empty token"},
	};
	for (const auto &c : cases) {
		// The tokenizer ends tokens by writing NULs into the text, so it needs a writable copy
		// that lives as long as the tokens.
		std::string text = c.text;
		char *cursor = text.data();
		std::vector<std::string> tokens;
		// The loop ends once the cursor has become null. After the comma in "a," the cursor still
		// points at the closing NUL, so one more, empty token comes out before that happens.
		while (char *tok = q::strsep(&cursor, c.delims))
			tokens.push_back(tok);
		EXPECT_EQ(tokens, c.tokens) << c.rule;
	}

	EXPECT_STREQ(q::skip_spaces("\xa0\v\fx"), "x") << "0xA0, vertical tab and form feed are white space";
	EXPECT_STREQ(q::skip_spaces(""), "");
	struct {
		const char *text;
		const char *out;
		size_t offset;
		const char *rule;
	} trims[] = {
		{"\tx\n", "x", 1, "tab and newline"},
		{"x", "x", 0, "nothing to trim"},
		{" x y ", "x y", 1, "inner white space stays"},
		{"x\xa0", "x", 0, "0xA0 trails as white space"},
	};
	// Trimming cuts the end by writing a NUL into the buffer and skips the front by returning a
	// later pointer. A caller that owns the buffer must therefore keep the original pointer, which
	// the offset check makes visible.
	for (const auto &c : trims) {
		char buf[16];
		strcpy(buf, c.text);
		char *r = q::strim(buf);
		EXPECT_EQ(r, buf + c.offset) << c.rule;
		EXPECT_STREQ(r, c.out) << c.rule;
	}
}

TEST(TextRulesString, SysfsStreqAndBool)
{
	// One newline at the very end of either text is ignored, which suits values written with echo.
	// "\n" and "\n\n" differ by just that one and are equal, while in "ab\nc" more text follows
	// the newline and the comparison fails.
	struct {
		const char *a, *b;
		bool eq;
	} cases[] = {
		{"", "\n", true},       {"\n", "", true},      {"abc\n", "abc\n", true},
		{"ab\nc", "ab", false}, {"abc\n", "abd", false}, {"\n", "\n\n", true},
		{"", "", true},
	};
	for (const auto &c : cases)
		EXPECT_EQ(q::sysfs_streq(c.a, c.b), c.eq) << "'" << c.a << "' vs '" << c.b << "'";
	// Only the first character is looked at, so "1x" is true. The failing rows list true because
	// that is the start value of the variable below.
	struct {
		const char *text;
		int ret;
		bool value;
	} bools[] = {
		{"Y", 0, true}, {"N", 0, false}, {"1x", 0, true}, {"0\n", 0, false},
		{"2", -q::EINVAL, true}, {"t", -q::EINVAL, true}, {" y", -q::EINVAL, true},
	};
	for (const auto &c : bools) {
		bool v = true;
		EXPECT_EQ(q::strtobool(c.text, &v), c.ret) << "'" << c.text << "'";
		EXPECT_EQ(v, c.value) << "'" << c.text << "'";
		if (c.ret) {
			// A variable that starts as true cannot tell an untouched output from a stored true.
			// The second run starts from false, so only a parser that leaves the output alone
			// passes both.
			bool f = false;
			q::strtobool(c.text, &f);
			EXPECT_FALSE(f) << "'" << c.text << "': out unchanged";
		}
	}
}

TEST(TextRulesString, MemoryEdges)
{
	std::vector<unsigned char> m = {'a', 0xff, 'b'};
	EXPECT_EQ(q::memchr(m.data(), 'a', 0), nullptr) << "n 0 finds nothing";
	EXPECT_EQ(q::memchr(m.data(), 0xff, 3), m.data() + 1) << "a byte above 0x7F";
	// When nothing is found memscan returns the end of the range and not null; for zero bytes that
	// end is the start itself.
	EXPECT_EQ(q::memscan(m.data(), 'a', 0), m.data()) << "memscan of 0 bytes: p + 0";
	EXPECT_EQ(q::memchr_inv(m.data(), 'x', 0), nullptr) << "no bytes: none differs";
	// All bytes are 7 except index 17. A length of 17 covers indexes 0 to 16 and finds no
	// difference; one byte more reaches the odd one. This puts the find just behind the first 16
	// bytes, where a search in larger steps would have to finish the rest correctly.
	std::vector<unsigned char> big(40, 7);
	big[17] = 8;
	EXPECT_EQ(q::memchr_inv(big.data(), 7, 17), nullptr) << "17 bytes, all equal";
	EXPECT_EQ(q::memchr_inv(big.data(), 7, 18), big.data() + 17) << "the first byte past 16";
	EXPECT_EQ(q::memcmp("ab", "ac", 1), 0);
}

// ---- character classes ----------------------------------------------------

TEST(TextRulesCtype, DerivedClasses)
{
	// The characters are given as ints from 0 to 255, so the upper half of Latin-1 reaches the
	// table as positive numbers. Most rows are edge cases where two classes part, such as 0xA0,
	// which is printable without being graphic.
	struct {
		int c;
		bool (*test)(int);
		bool expect;
		const char *rule;
	} cases[] = {
		{0xA0, q::isspace, true, "no-break space is white space"},
		{0xA0, q::isprint, true, "and printable"},
		{0xA0, q::isgraph, false, "but not graphic"},
		{0x80, q::isprint, false, "0x80 has no class"},
		{0xD7, q::ispunct, true, "multiplication sign is punctuation"},
		{0xDF, q::islower, true, "sharp s is lower case"},
		{0xDF, q::isupper, false, "and not upper case"},
		{'g', q::isxdigit, false, "g is no hex digit"},
		{'_', q::isalnum, false, "underscore is punctuation"},
		{0x7F, q::iscntrl, true, "delete is control"},
		{'~', q::isgraph, true, "tilde is graphic"},
		{0xFF, q::isalpha, true, "y diaeresis is a letter"},
		{'\n', q::isspace, true, "newline"},
		{0x1C, q::isspace, false, "file separator is not white space"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(c.test(c.c), c.expect) << std::hex << "0x" << c.c << ": " << c.rule;
	// Upper and lower case lie 0x20 apart, so 0xE0 becomes 0xC0. 0xF7 lies among the lower-case
	// letters but is a sign: the same step would turn it into 0xD7, the multiplication sign, so it
	// has to be left out.
	EXPECT_EQ(q::toupper(0xE0), 0xC0);
	EXPECT_EQ(q::toupper(0xF7), 0xF7) << "division sign has no case";
	EXPECT_EQ(q::tolower(0xDE), 0xFE);
	EXPECT_EQ(q::tolower('['), '[');
}

// ---- hex ------------------------------------------------------------------

TEST(TextRulesHex, DigitsAndPairs)
{
	// '@' and '`' stand directly before 'A' and 'a' in ASCII, so they catch a range check that
	// starts one too early.
	struct {
		char ch;
		int value;
	} cases[] = {{'@', -1}, {'`', -1}, {'A', 10}, {'f', 15}, {'\0', -1}};
	for (const auto &c : cases)
		EXPECT_EQ(q::hex_to_bin(c.ch), c.value) << static_cast<int>(c.ch);
	q::u8 b[2] = {0x11, 0x22};
	EXPECT_EQ(q::hex2bin(b, "zz", 0), 0) << "count 0 reads nothing";
	EXPECT_EQ(b[0], 0x11);
	// The count is in output bytes, so 2 here consumes all four digits. With the count of 0 above,
	// the text is not even checked: "zz" holds no hex digits and the call still succeeds.
	EXPECT_EQ(q::hex2bin(b, "AbCd", 2), 0);
	EXPECT_EQ(b[0], 0xab);
	EXPECT_EQ(b[1], 0xcd);
	char text[2] = {'Z', 'Z'};
	EXPECT_EQ(q::bin2hex(text, b, 0), text);
	EXPECT_EQ(text[0], 'Z');
}

// Builds the expected hex part of a dump line with one-byte groups: two lower-case digits per byte
// and single spaces between them. n bytes give 3n - 1 characters without a trailing space, so
// callers pad the result up to the ASCII column themselves; n 0 gives an empty string.
std::string hex_line(const q::u8 *buf, size_t n)
{
	std::string s;
	for (size_t i = 0; i < n; i++) {
		char two[4];
		snprintf(two, sizeof(two), "%02x", buf[i]);
		if (i)
			s += ' ';
		s += two;
	}
	return s;
}

TEST(TextRulesHexDump, LineLayout)
{
	q::u8 row[32];
	for (int i = 0; i < 32; i++)
		row[i] = static_cast<q::u8>('a' + (i % 26));
	const q::u8 four[] = {0x01, 0x02, 0x03, 0x04};
	const q::u8 six[] = {1, 2, 3, 4, 5, 6};
	q::u8 sixteen[16];
	for (int i = 0; i < 16; i++)
		sixteen[i] = static_cast<q::u8>(i + 1);
	// 0x20 and 0x7e are the first and last printable ASCII characters, and 0x1f lies just below
	// the first. The ASCII column shows the two and prints a dot for the others.
	const q::u8 shown[] = {0x20, 0x7e, 0x1f, 0x80};

	// The ASCII column depends on the row size and not on the bytes present. 32 bytes take 64
	// digits and 31 spaces, 95 characters, and two more spaces give 97; 16 bytes take 47 and give
	// 49. The 20 bytes here are therefore padded all the way to 97.
	std::string r32 = hex_line(row, 20);
	r32.resize(97, ' ');
	r32 += std::string(reinterpret_cast<const char *>(row), 20);
	std::string r16 = hex_line(row, 16);
	r16.resize(49, ' ');
	r16 += std::string(reinterpret_cast<const char *>(row), 16);
	// Groups are printed as numbers in little-endian order, so the bytes 01 02 become 0201. A full
	// row would have 8 groups of 4 digits and 7 spaces, 39 characters, which puts the ASCII column
	// at 41.
	std::string g2 = "0201 0403";
	g2.resize(41, ' ');
	g2 += "....";
	std::string g8 = "0807060504030201 100f0e0d0c0b0a09";
	std::string ascii = "20 7e 1f 80";
	ascii.resize(49, ' ');
	ascii += " ~..";

	// A group size that cannot be used falls back to single bytes, and a length above the row size
	// is cut to one row. The longest line here has 97 + 20 characters, well within the buffer used
	// below.
	struct {
		const q::u8 *buf;
		size_t len;
		int rowsize, groupsize;
		bool ascii;
		std::string line;
		const char *rule;
	} cases[] = {
		{row, 20, 32, 1, true, r32, "rowsize 32: ASCII column at 97"},
		{row, 20, 16, 1, true, r16, "len is cut to the rowsize"},
		{four, 4, 16, 2, true, g2, "groupsize 2: ASCII column at 41"},
		{sixteen, 16, 16, 8, false, g8, "two 64-bit groups"},
		{four, 4, 16, 0, false, "01 02 03 04", "groupsize 0 is 1"},
		{four, 4, 16, 16, false, "01 02 03 04", "groupsize above 8 is 1"},
		{six, 6, 16, 4, false, "01 02 03 04 05 06", "groupsize 4 does not divide 6"},
		{shown, 4, 16, 1, true, ascii, "space and tilde show, control and high bytes do not"},
	};
	for (const auto &c : cases) {
		char line[200];
		int ret = q::hex_dump_to_buffer(c.buf, c.len, c.rowsize, c.groupsize, line, sizeof(line), c.ascii);
		EXPECT_EQ(std::string(line), c.line) << c.rule;
		EXPECT_EQ(ret, static_cast<int>(c.line.size())) << c.rule;
	}
	char line[4];
	// With size 0 nothing may be stored; the call only reports the length the line would have.
	// Four groups of 8 digits and 3 spaces make 35, two more spaces 37, and 16 ASCII characters
	// follow.
	EXPECT_EQ(q::hex_dump_to_buffer(sixteen, 16, 16, 4, line, 0, true), 37 + 16) << "would-be length, groupsize 4";
	EXPECT_EQ(q::hex_dump_to_buffer(sixteen, 16, 16, 2, line, 0, false), 39) << "would-be length, groupsize 2";
	EXPECT_EQ(q::hex_dump_to_buffer(row, 32, 32, 1, line, 0, true), 97 + 32) << "would-be length, rowsize 32";
}

TEST(TextRulesHexDump, PrintedLines)
{
	q::u8 data[40];
	for (int i = 0; i < 40; i++)
		data[i] = static_cast<q::u8>(i);
	// The fake log keeps adding up and is shared between tests, so it is emptied before each dump
	// whose whole output is compared.
	fakes::clear_kernel_log();
	// 40 bytes in rows of 32 give a full line and one of 8 bytes, with the offsets 0 and 0x20.
	// Each line is a message of its own, so the log level and the prefix text are repeated.
	q::print_hex_dump(KERN_INFO, "x ", q::DUMP_PREFIX_OFFSET, 32, 1, data, sizeof(data), false);
	EXPECT_EQ(fakes::kernel_log(), KERN_INFO "x 00000000: " + hex_line(data, 32) + "\n" KERN_INFO "x 00000020: " +
					       hex_line(data + 32, 8) + "\n")
		<< "rowsize 32 lines and their offsets";
	fakes::clear_kernel_log();
	q::print_hex_dump(KERN_INFO, "x ", q::DUMP_PREFIX_NONE, 16, 1, data, 0, false);
	EXPECT_EQ(fakes::kernel_log(), "") << "an empty buffer prints no line";
	fakes::clear_kernel_log();
	// The four bytes 00 01 02 03 form one 32-bit group, printed as 03020100.
	q::print_hex_dump(KERN_INFO, "p:", 7, 16, 4, data, 4, false);
	EXPECT_EQ(fakes::kernel_log(), KERN_INFO "p:03020100\n") << "an unknown prefix type prints no address";
	fakes::clear_kernel_log();
	// The values run from '0' (0x30) to 'O' (0x4f) and are all printable, so the ASCII column
	// equals the data and has no dots. The line has 97 + 32 = 129 characters besides the log level
	// and the newline.
	q::u8 wide[32];
	for (int i = 0; i < 32; i++)
		wide[i] = static_cast<q::u8>('0' + i);
	q::print_hex_dump(KERN_INFO, "", q::DUMP_PREFIX_NONE, 32, 1, wide, sizeof(wide), true);
	std::string wline = hex_line(wide, 32);
	wline.resize(97, ' ');
	wline += std::string(reinterpret_cast<const char *>(wide), 32);
	EXPECT_EQ(fakes::kernel_log(), KERN_INFO + wline + "\n") << "the widest line fits the line area";
	fakes::clear_kernel_log();
	// 17 bytes are one more than a row of 16, so the second line holds only 0x51, the letter Q, at
	// offset 0x10. Its ASCII column is still padded to 49 and lines up with the first line.
	q::u8 text[17];
	for (int i = 0; i < 17; i++)
		text[i] = static_cast<q::u8>('A' + i);
	q::print_hex_dump_bytes("d:", q::DUMP_PREFIX_OFFSET, text, sizeof(text));
	std::string first = hex_line(text, 16);
	first.resize(49, ' ');
	first += "ABCDEFGHIJKLMNOP";
	std::string second = "51";
	second.resize(49, ' ');
	second += "Q";
	EXPECT_EQ(fakes::kernel_log(), KERN_DEBUG "d:00000000: " + first + "\n" KERN_DEBUG "d:00000010: " + second + "\n");
	// Leaves an empty log behind for whatever test runs next.
	fakes::clear_kernel_log();
}

}  // namespace
