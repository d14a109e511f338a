// The formatted output engine: directive grammar, integer and string
// emission, buffer bounds and the allocating wrappers.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <string>

#include "fakes.h"
#include "gfp.h"
#include "slab.h"
#include "format_check.h"
#include "vsprintf.h"

// Several cases feed the formatter directives that printf checking rejects
// on purpose (%y, %n, %pabc): the kernel's own rules for them are tested.
#pragma clang diagnostic ignored "-Wformat"
#pragma clang diagnostic ignored "-Wformat-invalid-specifier"
#pragma clang diagnostic ignored "-Wformat-extra-args"
#pragma clang diagnostic ignored "-Wformat-security"

namespace {

using format_check::check;
using format_check::F;
using format_check::fmt_case;

TEST(Vsnprintf, IntegerFlagsWidthPrecision)
{
	const fmt_case cases[] = {
		{"left justification cancels zero padding", "42   ", F("%-05d", 42)},
		{"plus flag on zero", "+0", F("%+d", 0)},
		{"space flag", " 7", F("% d", 7)},
		{"plus wins over space", "+7", F("%+ d", 7)},
		{"negative number", "-42", F("%d", -42)},
		{"sign takes a width position with zero padding", "-0042", F("%05d", -42)},
		{"octal alternate form of zero adds no prefix", "0", F("%#o", 0)},
		{"octal alternate form", "010", F("%#o", 8)},
		{"hex alternate form of zero keeps 0x", "0x0", F("%#x", 0)},
		{"prefix counts in the zero-padded width", "0x0000ff", F("%#08x", 255)},
		{"upper-case hex and prefix", "0X00FF", F("%#06X", 255)},
		{"precision does not cancel zero padding", "00000005", F("%08.3d", 5)},
		{"precision pads digits", "   005", F("%6.3d", 5)},
		{"precision with left justification", "005   |", F("%-6.3d|", 5)},
		{"precision zero still prints a zero digit", "0", F("%.0d", 0)},
		{"'.' without digits means no precision", "42", F("%.d", 42)},
		{"width from argument", "   42", F("%*d", 5, 42)},
		{"negative width argument left-justifies", "42   |", F("%*d|", -5, 42)},
		{"precision from argument", "00042", F("%.*d", 5, 42)},
		{"negative precision argument becomes 0", "42", F("%.*d", -3, 42)},
		{"width and precision from arguments", "  007", F("%*.*d", 5, 3, 7)},
		{"flags in any order", "+42  ", F("%0-+5d", 42)},
		{"signed int minimum", "-2147483648", F("%d", INT32_MIN)},
		{"unsigned int maximum", "4294967295", F("%u", 0xFFFFFFFFu)},
		{"%i is signed", "-1", F("%i", -1)},
		{"plain hex is unsigned", "ffffffff", F("%x", -1)},
		{"octal digits", "777", F("%o", 0777)},
		{"width shorter than the number", "123456", F("%3d", 123456)},
	};
	check(cases, std::size(cases));
}

TEST(Vsnprintf, QualifiersFetchBySize)
{
	const fmt_case cases[] = {
		{"hh cuts to an unsigned byte", "1", F("%hhu", 257)},
		{"hh signed byte", "-1", F("%hhd", 255)},
		{"h signed short", "-1", F("%hd", 65535)},
		{"h unsigned short", "1", F("%hu", 65537)},
		{"l signed long", "-5", F("%ld", -5L)},
		{"l unsigned long", "4294967295", F("%lu", 0xFFFFFFFFUL)},
		{"ll maximum", "18446744073709551615", F("%llu", 0xFFFFFFFFFFFFFFFFULL)},
		{"ll minimum", "-9223372036854775808", F("%lld", static_cast<long long>(INT64_MIN))},
		{"L is ll", "12345678901", F("%Lu", 12345678901ULL)},
		{"ll hex", "123456789abcdef0", F("%llx", 0x123456789ABCDEF0ULL)},
		{"ll octal", "1777777777777777777777", F("%llo", 0xFFFFFFFFFFFFFFFFULL)},
		{"t is sign-extended to 64 bits", "ffffffffffffffff", F("%tx", static_cast<ptrdiff_t>(-1))},
		{"z unsigned is zero-extended", "ffffffff", F("%zx", static_cast<size_t>(-1))},
		{"z signed is sign-extended", "-1", F("%zd", static_cast<ssize_t>(-1))},
		{"Z is z", "7", F("%Zu", static_cast<size_t>(7))},
		{"ll argument after an int keeps alignment", "1 4294967296", F("%d %llu", 1, 4294967296ULL)},
		{"j is not a qualifier", "%ju", F("%ju", 5)},
	};
	check(cases, std::size(cases));
}

TEST(Vsnprintf, DecimalPathsAroundTheirLimits)
{
	const fmt_case cases[] = {
		{"zero", "0", F("%u", 0u)},
		{"one digit", "9", F("%u", 9u)},
		{"two digits", "10", F("%u", 10u)},
		{"three digits", "100", F("%u", 100u)},
		{"below 10^4", "9999", F("%u", 9999u)},
		{"10^4", "10000", F("%u", 10000u)},
		{"largest of the short path", "99999999", F("%u", 99999999u)},
		{"smallest of the long path", "100000000", F("%u", 100000000u)},
		{"long path with inner zeros", "1000000001", F("%u", 1000000001u)},
		{"32-bit maximum via long long", "4294967295", F("%llu", 4294967295ULL)},
		{"2^32", "4294967296", F("%llu", 4294967296ULL)},
		{"2^48", "281474976710656", F("%llu", 281474976710656ULL)},
		{"10^12 boundary of the limbs", "1000000000000", F("%llu", 1000000000000ULL)},
		{"all nines", "999999999999999999", F("%llu", 999999999999999999ULL)},
		{"10^19", "10000000000000000000", F("%llu", 10000000000000000000ULL)},
	};
	check(cases, std::size(cases));
}

TEST(Vsnprintf, DecimalAgreesWithHostOnManyValues)
{
	// A walk over magnitudes and digit patterns cross-checked against the
	// host's own printf: the reciprocal arithmetic must be exact everywhere.
	unsigned long long v = 1;
	for (int i = 0; i < 2000; i++) {
		char expected[32];
		std::snprintf(expected, sizeof(expected), "%llu", v);
		ASSERT_EQ(std::string(expected), F("%llu", v)) << "value " << expected;
		v = v * 7 + 13 + (v >> 3);
		if (i % 97 == 0)
			v = i;
	}
}

TEST(Vsnprintf, CharactersStringsAndPercent)
{
	const char *null_string = nullptr;
	quarn::u32 address = 0x1234;
	const fmt_case cases[] = {
		{"character", "a", F("%c", 'a')},
		{"character right-justified", "  a", F("%3c", 'a')},
		{"character left-justified", "a  |", F("%-3c|", 'a')},
		{"character is cut to a byte", "A", F("%c", 0x141)},
		{"string", "hello", F("%s", "hello")},
		{"string right-justified", "   hi", F("%5s", "hi")},
		{"string left-justified", "hi   |", F("%-5s|", "hi")},
		{"zero flag does not pad strings", "   hi", F("%05s", "hi")},
		{"precision limits a string", "hel", F("%.3s", "hello")},
		{"'.' alone leaves the string whole", "hello", F("%.s", "hello")},
		{"negative precision argument prints nothing", "||", F("|%.*s|", -1, "hello")},
		{"null string", "(null)", F("%s", null_string)},
		{"first-page pointer is null", "(null)", F("%s", reinterpret_cast<const char *>(4095))},
		{"percent sign", "%", F("%%")},
		{"width on a percent sign is ignored", "%", F("%5%")},
		{"unknown conversion printed literally", "%y", F("%y")},
		{"%n is not supported and takes no argument", "%n 5", F("%n %d", 5)},
		{"trailing lone percent", "50%", F("50%")},
		{"literal text around directives", "a=1, b=two.", F("a=%d, b=%s.", 1, "two")},
		{"letters after %p are consumed", "0x00001234|", F("%pabc|", &address)},
		{"unknown letters after %p are consumed too", "00001234|", F("%pxyz9|", reinterpret_cast<void *>(0x1234))},
	};
	check(cases, std::size(cases));
}

TEST(Vsnprintf, WidthAndPrecisionAreSixteenBits)
{
	const fmt_case cases[] = {
		{"width digits are cut to 16 bits", "     5", F("%65542d", 5)},
		{"width argument is cut to 16 bits", "     5", F("%*d", 65542, 5)},
		{"width argument negative as 16 bits left-justifies", "5|", F("%*d|", 65535, 5)},
		{"precision digits are cut to 16 bits", "ab", F("%.65538s", "abc")},
		{"precision digits negative as 16 bits become 0", "||", F("|%.65535s|", "abc")},
		{"precision argument is cut to 16 bits", "ab", F("%.*s", 65538, "abc")},
		{"precision argument negative as 16 bits becomes 0", "||", F("|%.*s|", 65535, "abc")},
	};
	check(cases, std::size(cases));
}

TEST(Vsnprintf, DecimalBuildingBlocks)
{
	// Digits come out least significant first; the returned end counts them.
	const struct {
		const char *protects;
		quarn::u64 value;
		const char *reversed;
	} cases[] = {
		{"zero is one digit", 0, "0"},
		{"below ten is one digit", 7, "7"},
		{"two digits", 42, "24"},
		{"odd digit count drops the pair's zero", 12345, "54321"},
		{"largest value of the short path", 99999999, "99999999"},
		{"smallest value of the long path", 100000000, "000000001"},
		{"long path keeps inner zeros", 10000000000000001ULL, "10000000000000001"},
		{"64-bit maximum", 18446744073709551615ULL, "51615590737044764481"},
	};
	for (const auto &c : cases) {
		char buf[24];
		char *end = quarn::fmt_dec_u64(buf, c.value);
		EXPECT_EQ(std::string(c.reversed), std::string(buf, static_cast<size_t>(end - buf))) << c.protects;
		if (c.value < 100000000) {
			end = quarn::fmt_dec_upto8(buf, static_cast<quarn::u32>(c.value));
			EXPECT_EQ(std::string(c.reversed), std::string(buf, static_cast<size_t>(end - buf)))
				<< c.protects << " (up to 8 digits)";
		}
	}

	const struct {
		const char *protects;
		quarn::u32 value;
		const char *reversed4;
		quarn::u32 quotient;
	} groups[] = {
		{"small value keeps four digits", 7, "7000", 0},
		{"exact multiple of 10^4", 20000, "0000", 2},
		{"just below a multiple", 19999, "9999", 1},
		{"largest limb sum the 64-bit path forms", 1125520955, "5590", 112552},
	};
	for (const auto &g : groups) {
		char buf[4];
		EXPECT_EQ(g.quotient, quarn::fmt_dec_group4(buf, g.value)) << g.protects;
		EXPECT_EQ(std::string(g.reversed4), std::string(buf, 4)) << g.protects;
	}
}

TEST(Vsnprintf, BufferBounds)
{
	char buf[16];

	// size 0: nothing written, buffer may be null, full length returned.
	EXPECT_EQ(11, quarn::snprintf(nullptr, 0, "hello %s", "world"));
	std::memset(buf, 'x', sizeof(buf));
	EXPECT_EQ(11, quarn::snprintf(buf, 0, "hello %s", "world"));
	EXPECT_EQ('x', buf[0]);

	// size 1: only the NUL.
	EXPECT_EQ(11, quarn::snprintf(buf, 1, "hello %s", "world"));
	EXPECT_EQ('\0', buf[0]);
	EXPECT_EQ('x', buf[1]);

	// cut: first size-1 characters and a NUL, nothing beyond size.
	std::memset(buf, 'x', sizeof(buf));
	EXPECT_EQ(11, quarn::snprintf(buf, 6, "hello %s", "world"));
	EXPECT_STREQ("hello", buf);
	EXPECT_EQ('x', buf[6]);

	// cut in the middle of a number and of padding.
	std::memset(buf, 'x', sizeof(buf));
	EXPECT_EQ(10, quarn::snprintf(buf, 4, "%010d", 5));
	EXPECT_STREQ("000", buf);
	EXPECT_EQ('x', buf[4]);

	// exact fit.
	EXPECT_EQ(5, quarn::snprintf(buf, 6, "%s", "hello"));
	EXPECT_STREQ("hello", buf);

	// a size that is negative as an int: nothing written, 0 returned.
	std::memset(buf, 'x', sizeof(buf));
	EXPECT_EQ(0, quarn::snprintf(buf, static_cast<size_t>(INT32_MAX) + 1, "hello"));
	EXPECT_EQ('x', buf[0]);
}

TEST(Vsnprintf, StoredLengthWrappers)
{
	char buf[8];
	const struct {
		const char *protects;
		size_t size;
		int expected;
	} cases[] = {
		{"text fits", 8, 5},
		{"text cut: size - 1 stored", 4, 3},
		{"size 1 stores nothing", 1, 0},
		{"size 0 stores nothing", 0, 0},
	};
	for (const auto &c : cases)
		EXPECT_EQ(c.expected, quarn::scnprintf(buf, c.size, "%s", "hello")) << c.protects;

	char big[64];
	EXPECT_EQ(13, quarn::sprintf(big, "%d-%s", 12345, "abcdefg"));
	EXPECT_STREQ("12345-abcdefg", big);

	// The va_list forms behind them.
	struct {
		int operator()(int (*fn)(char *, size_t, const char *, va_list), char *b, size_t n, const char *fmt, ...)
		{
			va_list args;
			va_start(args, fmt);
			int r = fn(b, n, fmt, args);
			va_end(args);
			return r;
		}
	} call;
	EXPECT_EQ(3, call(quarn::vscnprintf, buf, 4, "%s", "hello")) << "vscnprintf: size - 1 when cut";
	EXPECT_EQ(5, call(quarn::vsnprintf, buf, 4, "%s", "hello")) << "vsnprintf: the full length when cut";
	EXPECT_EQ(0, call(quarn::vscnprintf, buf, static_cast<size_t>(INT32_MAX) + 1, "%s", "hello"))
		<< "vscnprintf: a size negative as an int stores nothing";
	auto unbounded = [](int (*fn)(char *, const char *, va_list), char *b, const char *fmt, ...) {
		va_list args;
		va_start(args, fmt);
		int r = fn(b, fmt, args);
		va_end(args);
		return r;
	};
	EXPECT_EQ(6, unbounded(quarn::vsprintf, big, "%s%u", "abc", 123u));
	EXPECT_STREQ("abc123", big);
}

TEST(Vsnprintf, AllocatingWrapper)
{
	char *p = quarn::kasprintf(quarn::GFP_KERNEL, "%s:%u", "eth", 12u);
	ASSERT_NE(nullptr, p);
	EXPECT_STREQ("eth:12", p);
	EXPECT_EQ(7u, quarn::ksize(p)) << "length + 1 bytes are allocated";
	quarn::kfree(p);

	fakes::fail_allocations_after(0);
	EXPECT_EQ(nullptr, quarn::kasprintf(quarn::GFP_KERNEL, "%d", 1)) << "allocation failure gives null";
	fakes::fail_allocations_after(-1);
}

TEST(Vsnprintf, DecimalToBuffer)
{
	char buf[32];
	const struct {
		const char *protects;
		unsigned long long value;
		unsigned int size;
		unsigned int width;
		int expected_len;
		const char *expected;
	} cases[] = {
		{"zero is one digit", 0, 4, 0, 1, "0"},
		{"fits exactly", 12345, 5, 0, 5, "12345"},
		{"one byte short writes nothing", 12345, 4, 0, 0, ""},
		{"64-bit maximum", 18446744073709551615ULL, 20, 0, 20, "18446744073709551615"},
		{"width pads with leading spaces", 42, 8, 5, 5, "   42"},
		{"width below the digit count changes nothing", 12345, 8, 2, 5, "12345"},
		{"padding that does not fit writes nothing", 42, 4, 5, 0, ""},
	};
	for (const auto &c : cases) {
		std::memset(buf, 0, sizeof(buf));
		EXPECT_EQ(c.expected_len, quarn::format_u64_decimal_to_buffer(buf, c.size, c.value, c.width))
			<< c.protects;
		EXPECT_EQ(std::string(c.expected), std::string(buf)) << c.protects;
	}
}

TEST(Vsnprintf, ParserConsumptionAndSpec)
{
	quarn::fmt_spec spec = {};
	const struct {
		const char *protects;
		const char *fmt;
		int consumed;
		quarn::u8 kind;
	} cases[] = {
		{"a run of literal text is one call", "abc%d", 3, quarn::FMT_KIND_NONE},
		{"end of the format", "", 0, quarn::FMT_KIND_NONE},
		{"an invalid conversion is not consumed", "%y", 1, quarn::FMT_KIND_INVALID},
		{"the width star ends the call", "%*d", 2, quarn::FMT_KIND_WIDTH},
		{"hh is a byte", "%hhd", 4, quarn::FMT_KIND_BYTE},
		{"ll is long long", "%llx", 4, quarn::FMT_KIND_LONG_LONG},
		{"t is a pointer difference", "%td", 3, quarn::FMT_KIND_PTRDIFF},
		{"p is a pointer", "%p", 2, quarn::FMT_KIND_PTR},
		{"the precision star ends the call", "%.*s", 3, quarn::FMT_KIND_PRECISION},
		{"%n is invalid and left in the format", "%n", 1, quarn::FMT_KIND_INVALID},
		{"q is not a qualifier", "%qd", 1, quarn::FMT_KIND_INVALID},
		{"the width of a percent sign is consumed", "%5%", 3, quarn::FMT_KIND_PERCENT_CHAR},
		{"character", "%c", 2, quarn::FMT_KIND_CHAR},
		{"string", "%s", 2, quarn::FMT_KIND_STR},
		{"plain signed", "%d", 2, quarn::FMT_KIND_INT},
		{"plain unsigned", "%u", 2, quarn::FMT_KIND_UINT},
		{"h unsigned is an unsigned short", "%hu", 3, quarn::FMT_KIND_USHORT},
		{"hh unsigned is an unsigned byte", "%hhx", 4, quarn::FMT_KIND_UBYTE},
		{"l signed is a long", "%ld", 3, quarn::FMT_KIND_LONG},
		{"l unsigned is an unsigned long", "%lo", 3, quarn::FMT_KIND_ULONG},
		{"L alone is long long", "%Ld", 3, quarn::FMT_KIND_LONG_LONG},
		{"z is a size", "%zu", 3, quarn::FMT_KIND_SIZE_T},
		{"Z is a size", "%Zd", 3, quarn::FMT_KIND_SIZE_T},
	};
	for (const auto &c : cases) {
		spec = {};
		EXPECT_EQ(c.consumed, quarn::fmt_parse_spec(c.fmt, &spec)) << c.protects;
		EXPECT_EQ(c.kind, spec.kind) << c.protects;
	}

	spec = {};
	EXPECT_EQ(6, quarn::fmt_parse_spec("%-#12x", &spec));
	EXPECT_EQ(quarn::FMT_LEFT | quarn::FMT_ALT | quarn::FMT_LOWER, spec.flags);
	EXPECT_EQ(16, spec.base);
	EXPECT_EQ(12, spec.field_width);
	EXPECT_EQ(-1, spec.precision);
	EXPECT_EQ(quarn::FMT_QUALIFIER_NONE, spec.qualifier);

	spec = {};
	EXPECT_EQ(5, quarn::fmt_parse_spec("%0+hd", &spec));
	EXPECT_EQ(quarn::FMT_ZEROPAD | quarn::FMT_PLUS | quarn::FMT_SIGNED, spec.flags);
	EXPECT_EQ('h', spec.qualifier);
	EXPECT_EQ(10, spec.base);

	spec = {};
	EXPECT_EQ(6, quarn::fmt_parse_spec("%.12lx", &spec));
	EXPECT_EQ(-1, spec.field_width) << "no width given";
	EXPECT_EQ(12, spec.precision);
	EXPECT_EQ('l', spec.qualifier);

	// The directive kinds and flags keep their documented order and values.
	EXPECT_EQ(0, quarn::FMT_KIND_NONE);
	EXPECT_EQ(7, quarn::FMT_KIND_INVALID);
	EXPECT_EQ(8, quarn::FMT_KIND_LONG_LONG);
	EXPECT_EQ(18, quarn::FMT_KIND_PTRDIFF);
	EXPECT_EQ(0x01, quarn::FMT_SIGNED);
	EXPECT_EQ(0x02, quarn::FMT_LEFT);
	EXPECT_EQ(0x04, quarn::FMT_PLUS);
	EXPECT_EQ(0x08, quarn::FMT_SPACE);
	EXPECT_EQ(0x10, quarn::FMT_ZEROPAD);
	EXPECT_EQ(0x20, quarn::FMT_LOWER);
	EXPECT_EQ(0x40, quarn::FMT_ALT);
}

}  // namespace
