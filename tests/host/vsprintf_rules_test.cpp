// The formatter's rules case by case: flags against signs and prefixes,
// qualifiers against argument sizes, what an invalid directive leaves in
// the output, and the %p extensions at the edges of their rows.
#include "kernel_errno.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <string>

#include "dcache.h"
#include "file.h"
#include "fake_formatter.h"
#include "fakes.h"
#include "format_check.h"
#include "hexdump.h"
#include "ioport.h"
#include "slab.h"
#include "vsprintf.h"

// Several cases feed directives that printf checking rejects on purpose.
#pragma clang diagnostic ignored "-Wformat"
#pragma clang diagnostic ignored "-Wformat-invalid-specifier"
#pragma clang diagnostic ignored "-Wformat-extra-args"
#pragma clang diagnostic ignored "-Wformat-security"

namespace {

using format_check::check;
using format_check::F;
using format_check::fmt_case;
using format_check::ipv6;
using format_check::P;
using format_check::sockaddr_in6_bytes;
using format_check::sockaddr_in_bytes;

// Builds a spec by hand so the emitters can be called without going through the parser. Width and
// precision are narrowed to 16 bits, and -1 in either means that none was given. The kind is fixed
// to unsigned; the cases below get a minus sign by passing FMT_SIGNED in the flags, so that flag
// and not the kind decides how the value is read.
quarn::fmt_spec number_spec(quarn::u8 flags, quarn::u8 base, int width, int precision)
{
	quarn::fmt_spec s = {};
	s.kind = quarn::FMT_KIND_UINT;
	s.flags = flags;
	s.base = base;
	s.qualifier = quarn::FMT_QUALIFIER_NONE;
	s.field_width = static_cast<quarn::s16>(width);
	s.precision = static_cast<quarn::s16>(precision);
	return s;
}

TEST(VsprintfRules, SignsPrefixesAndPadding)
{
	// Each row holds what the case protects, the expected text and the text F produced; the
	// formatting runs while the array is built and check compares afterwards. A sign or prefix is
	// paid for out of the width: "% 05d" with 5 spends one of five columns on the space and leaves
	// four for 0005. "%#10.5x" with 1 makes 00001 from the precision, adds 0x for seven
	// characters, then three spaces. Several rows differ from standard C on purpose, such as
	// "%5.0d" with 0, which still shows a digit, and "%08.3x", which still pads with zeros.
	const fmt_case cases[] = {
		{"a negative value ignores the plus flag", "-5", F("%+d", -5)},
		{"the plus sign takes a width position", "   +5", F("%+5d", 5)},
		{"plus sign, left justified", "+5   |", F("%-+5d|", 5)},
		{"space sign before zero padding", " 0005", F("% 05d", 5)},
		{"plus sign before zero padding", "+0005", F("%+05d", 5)},
		{"space sign takes a width position", "    5", F("% 5d", 5)},
		{"no sign for an unsigned conversion", "5", F("%+u", 5u)},
		{"no space sign for an unsigned conversion", "5", F("% u", 5u)},
		{"no sign for hex", "ff", F("%+x", 255)},
		{"no prefix in base 10", "5", F("%#d", 5)},
		{"octal prefix takes one width position", "  010", F("%#5o", 8)},
		{"octal zero has no prefix in a width", "  0", F("%#3o", 0)},
		{"upper-case prefix and digits", "0XFF", F("%#X", 255)},
		{"hex prefix, left justified", "0xff    |", F("%#-8x|", 255)},
		{"zero with prefix and zero padding", "0x00000000", F("%#010x", 0)},
		{"precision after the prefix", "0x00001", F("%#.5x", 1)},
		{"width around prefix and precision", "   0x00001", F("%#10.5x", 1)},
		{"precision 0 with a width still shows a zero digit", "    0", F("%5.0d", 0)},
		{"precision on zero in hex", "000", F("%.3x", 0)},
		{"precision pads after the sign", "+007", F("%+.3d", 7)},
		{"long precision", "0000000005", F("%.10u", 5u)},
		{"zero flag with width from argument", "00042", F("%0*d", 5, 42)},
		{"negative width argument cancels zero padding", "42   |", F("%0*d|", -5, 42)},
		{"a repeated flag is harmless", "42   |", F("%--5d|", 42)},
		{"X gives upper-case digits", "ABC", F("%X", 0xABC)},
		{"long in upper-case hex", "DEADBEEF", F("%lX", 0xDEADBEEFUL)},
		{"wide field for a long long", "                   1", F("%20llu", 1ULL)},
		{"negative long long left justified", "-1                  |", F("%-20lld|", -1LL)},
		{"zero padding with precision in hex", "00000005", F("%08.3x", 5)},
	};
	check(cases, std::size(cases));
}

TEST(VsprintfRules, QualifiersChooseTheFetch)
{
	// The expected values rest on a target where long, size_t and pointers have 32 bits. Each
	// argument is fetched, cut to the qualifier's size and widened to 64 bits: 0x17F under hh
	// keeps 0x7F, which is 127, and 0x10008 under h keeps 8, which is octal 10. The t qualifier
	// widens with the sign even for u, so -1 prints as the 64-bit maximum, while z with u stops at
	// 4294967295.
	const fmt_case cases[] = {
		{"hh signed: 128 wraps to -128", "-128", F("%hhd", 128)},
		{"hh hex is cut to a byte", "ff", F("%hhx", -1)},
		{"hh with i", "127", F("%hhi", 0x17F)},
		{"h hex is cut to 16 bits", "ffff", F("%hx", -1)},
		{"h drops the high half", "2345", F("%hx", 0x12345)},
		{"h octal", "10", F("%ho", 0x10008)},
		{"h signed minimum", "-32768", F("%hi", 32768)},
		{"l hex is zero-extended", "ffffffff", F("%lx", -1L)},
		{"l unsigned is zero-extended", "4294967295", F("%lu", static_cast<unsigned long>(-1L))},
		{"l signed minimum", "-2147483648", F("%ld", static_cast<long>(INT32_MIN))},
		{"t signed", "-1", F("%td", static_cast<ptrdiff_t>(-1))},
		{"t unsigned sees the sign-extended value", "18446744073709551615",
		 F("%tu", static_cast<ptrdiff_t>(-1))},
		{"L hex", "1ffffffff", F("%Lx", 0x1FFFFFFFFULL)},
		{"ll top bit in hex", "8000000000000000", F("%llx", 0x8000000000000000ULL)},
		{"ll signed minus one", "-1", F("%lld", -1LL)},
		{"z maximum", "4294967295", F("%zu", static_cast<size_t>(-1))},
		{"z signed positive", "5", F("%zd", static_cast<ssize_t>(5))},
		{"Z signed is sign-extended", "-2", F("%Zd", static_cast<ssize_t>(-2))},
		{"plain unsigned is zero-extended", "4294967295", F("%u", -1)},
		{"a qualifier before c still prints a character", "a", F("%lc", 'a')},
	};
	check(cases, std::size(cases));
}

TEST(VsprintfRules, InvalidDirectivesStayVisible)
{
	// An invalid directive gives a percent sign, and scanning goes on at the character that
	// stopped the parser. In "%llld %d" the ll is consumed, the third l is no conversion, so "%"
	// and then the plain text "ld " come out and the 5 is still there for %d. The two rows with a
	// star prove the opposite for star arguments: the 5 is fetched although a percent sign needs
	// no width, otherwise %d would print 5 instead of 7.
	const fmt_case cases[] = {
		{"a width before an unknown conversion is dropped", "%y", F("%5y")},
		{"a flag before an unknown conversion is dropped", "%y|", F("%-y|")},
		{"a qualifier before an unknown conversion is dropped", "%y", F("%hy")},
		{"lll is not a qualifier and takes no argument", "%ld 5", F("%llld %d", 5)},
		{"q is not a qualifier and takes no argument", "%qd 3", F("%qd %d", 3)},
		{"%n with a width prints %n", "%n", F("%5n")},
		{"another unknown letter", "%k", F("%k")},
		{"'.' then a flag character: the precision is dropped, the rest is text", "%-5d 4", F("%.-5d %d", 4)},
		{"a width argument is taken even for a percent sign", "%7", F("%*%%d", 5, 7)},
		{"a precision argument is taken even for a percent sign", "%7", F("%.*%%d", 5, 7)},
		{"percent then a directive", "%5", F("%%%d", 5)},
	};
	check(cases, std::size(cases));
}

TEST(VsprintfRules, CharactersAndStrings)
{
	const char *null_string = nullptr;
	// Null strings are replaced by the text (null) first and then treated like any other string,
	// so a precision of 3 leaves "(nu". After %p the formatter skips the whole run of letters and
	// digits whether or not it knows them; an underscore, a dash or a bar ends the run and is
	// printed.
	const fmt_case cases[] = {
		{"character width from argument", "  x", F("%*c", 3, 'x')},
		{"negative character width left-justifies", "x  |", F("%*c|", -3, 'x')},
		{"width 1 adds nothing", "x", F("%1c", 'x')},
		{"zero flag pads a character with spaces", "    x", F("%05c", 'x')},
		{"high byte character", "\xff", F("%c", 0xFF)},
		{"precision then width", "   ab", F("%5.2s", "abc")},
		{"precision then width, left justified", "ab   |", F("%-5.2s|", "abc")},
		{"precision 0 prints nothing", "|", F("%.0s|", "abc")},
		{"precision longer than the string", "abc", F("%.10s", "abc")},
		{"width and precision from arguments", "    ab", F("%*.*s", 6, 2, "abc")},
		{"null string in a width", "  (null)", F("%8s", null_string)},
		{"null string under a precision", "(nu", F("%.3s", null_string)},
		{"null string left justified", "(null)  |", F("%-8s|", null_string)},
		{"empty string", "", F("%s", "")},
		{"empty string in a width", "   ", F("%3s", "")},
		{"only letters and digits after %p are consumed", "00001234_x", F("%p_x", P(0x1234))},
		{"punctuation after %p stays", "00001234-1", F("%p-1", P(0x1234))},
		{"digits after %p are consumed", "00001234|", F("%p9z|", P(0x1234))},
	};
	check(cases, std::size(cases));

	// This case looks at the raw bytes because a C string comparison would stop at the embedded
	// NUL. Finding b at index 2 shows that the output carries on behind it.
	char buf[8];
	std::memset(buf, 'x', sizeof(buf));
	EXPECT_EQ(3, quarn::snprintf(buf, sizeof(buf), "a%cb", 0)) << "a NUL character counts as one";
	EXPECT_EQ('\0', buf[1]);
	EXPECT_EQ('b', buf[2]);
}

TEST(VsprintfRules, BoundsAndWrappers)
{
	char buf[8];
	// The filler makes a write past the given size visible. With size 3 the call stores two
	// characters and the NUL in buf[0] to buf[2], so buf[3] must still hold the x.
	std::memset(buf, 'x', sizeof(buf));
	EXPECT_EQ(6, quarn::snprintf(buf, 3, "%s", "abcdef")) << "string cut: full length";
	EXPECT_STREQ("ab", buf);
	EXPECT_EQ('x', buf[3]);

	// snprintf returns the length the whole text would have, so a result equal to or above the
	// size means the text was cut.
	EXPECT_EQ(5, quarn::snprintf(buf, 5, "hello")) << "text one longer than room";
	EXPECT_STREQ("hell", buf);
	// scnprintf returns what was stored without the NUL. It gives 4 both for the cut text and for
	// the exact fit, so its result cannot tell the two apart.
	EXPECT_EQ(4, quarn::scnprintf(buf, 5, "hello")) << "stored: size - 1";
	EXPECT_EQ(4, quarn::scnprintf(buf, 5, "hell")) << "stored: exact fit";

	std::memset(buf, 'x', sizeof(buf));
	const quarn::u8 bytes[] = {1, 2, 3};
	// Three bytes with two separators make 8 characters. Size 5 leaves room for four of them and
	// the NUL at buf[4], which cuts the dump in the middle of the second byte.
	EXPECT_EQ(8, quarn::snprintf(buf, 5, "%*ph", 3, bytes)) << "hex dump cut: full length";
	EXPECT_STREQ("01 0", buf);
	EXPECT_EQ('x', buf[5]);

	// Turns an ordinary argument list into the va_list that kvasprintf takes. The caller owns the
	// returned buffer and has to release it with kfree.
	struct {
		char *operator()(const char *fmt, ...)
		{
			va_list args;
			va_start(args, fmt);
			char *p = quarn::kvasprintf(quarn::GFP_KERNEL, fmt, args);
			va_end(args);
			return p;
		}
	} kv;
	char *p = kv("x=%d", 5);
	// ASSERT stops the test here on null, since the string comparison and ksize below would
	// otherwise work on a null pointer.
	ASSERT_NE(nullptr, p);
	EXPECT_STREQ("x=5", p);
	EXPECT_EQ(4u, quarn::ksize(p)) << "kvasprintf allocates length + 1";
	quarn::kfree(p);
	p = kv("%s", "");
	ASSERT_NE(nullptr, p);
	EXPECT_STREQ("", p) << "an empty text is still a string";
	quarn::kfree(p);
	// Makes the very next allocation fail. The check that follows is an EXPECT and not an ASSERT,
	// so the line that sets the limit back to -1 is reached even when the check fails; this suite
	// has no fixture that would do it.
	fakes::fail_allocations_after(0);
	EXPECT_EQ(nullptr, kv("x")) << "kvasprintf: null when memory is short";
	fakes::fail_allocations_after(-1);

	// The length of 16 is passed explicitly, so the comparison does not depend on a NUL after the
	// last digit of either table.
	EXPECT_EQ("0123456789abcdef", std::string(quarn::hex_asc, 16));
	EXPECT_EQ("0123456789ABCDEF", std::string(quarn::hex_asc_upper, 16));
}

TEST(VsprintfRules, EmittersDirectly)
{
	char buf[32];

	std::memset(buf, 'x', sizeof(buf));
	// Start and end are the same pointer, which is an empty output range. The emitters return a
	// position that may lie beyond end; this is how snprintf can add up the full length after the
	// buffer has run out.
	char *end = quarn::fmt_number(buf, buf, 12345, number_spec(0, 10, -1, -1));
	EXPECT_EQ(5, end - buf) << "no room: the position still advances by the full length";
	EXPECT_EQ('x', buf[0]) << "no room: nothing stored";

	// fmt_number receives the value as raw 64-bit data and learns its meaning from the spec alone.
	// The same kind of bit pattern prints as -5 with FMT_SIGNED and as a 20-digit number without
	// it.
	const struct {
		const char *protects;
		quarn::u64 value;
		quarn::fmt_spec spec;
		const char *expected;
	} numbers[] = {
		{"left justification cancels zero padding", 42,
		 number_spec(quarn::FMT_LEFT | quarn::FMT_ZEROPAD, 10, 6, -1), "42    "},
		{"signed: a negative 64-bit value", static_cast<quarn::u64>(-5LL),
		 number_spec(quarn::FMT_SIGNED, 10, -1, -1), "-5"},
		{"unsigned: the same bits", static_cast<quarn::u64>(-1LL), number_spec(0, 10, -1, -1),
		 "18446744073709551615"},
		{"octal zero with the alternate form in a width", 0, number_spec(quarn::FMT_ALT, 8, 3, -1), "  0"},
		{"hex without the lower-case flag is upper case", 0xabc, number_spec(quarn::FMT_ALT, 16, -1, -1),
		 "0XABC"},
		{"lower-case hex", 0xabc, number_spec(quarn::FMT_ALT | quarn::FMT_LOWER, 16, -1, -1), "0xabc"},
	};
	for (const auto &c : numbers) {
		end = quarn::fmt_number(buf, buf + sizeof(buf), c.value, c.spec);
		// The emitters write no NUL, so the text is taken from the distance between buf and the
		// returned position. That requires each expected text to fit in the 32 bytes; the longest
		// here has 20 characters.
		EXPECT_EQ(std::string(c.expected), std::string(buf, static_cast<size_t>(end - buf))) << c.protects;
	}

	// number_spec also serves for strings here; the base it sets has no effect on the result.
	end = quarn::fmt_string(buf, buf + sizeof(buf), "ab", number_spec(quarn::FMT_ZEROPAD, 10, 4, -1));
	EXPECT_EQ("  ab", std::string(buf, static_cast<size_t>(end - buf))) << "strings pad with spaces only";
	end = quarn::fmt_string(buf, buf + sizeof(buf), "ab", number_spec(0, 10, 4, 1));
	EXPECT_EQ("   a", std::string(buf, static_cast<size_t>(end - buf))) << "string precision inside a width";

	// After a '*' the next call finishes the same directive.
	quarn::fmt_spec spec = {};
	// The parser cannot fetch arguments itself. At a star it stops after two characters and
	// reports FMT_KIND_WIDTH; the caller stores the argument in field_width and calls again with
	// the rest of the format. The spec must be passed on unchanged between the two calls, because
	// the kind in it tells the parser that it is resuming.
	EXPECT_EQ(2, quarn::fmt_parse_spec("%*d", &spec));
	ASSERT_EQ(quarn::FMT_KIND_WIDTH, spec.kind);
	spec.field_width = -7;
	EXPECT_EQ(1, quarn::fmt_parse_spec("d", &spec));
	EXPECT_EQ(quarn::FMT_KIND_INT, spec.kind);
	EXPECT_EQ(7, spec.field_width) << "a negative width argument turns positive";
	EXPECT_TRUE(spec.flags & quarn::FMT_LEFT) << "a negative width argument left-justifies";

	// The same two-step exchange for a precision: "%.*" is three characters, then the caller fills
	// in the value. Turning -3 into 0 matters because -1 stands for no limit, so a negative
	// argument prints an empty string and not the whole one.
	spec = {};
	EXPECT_EQ(3, quarn::fmt_parse_spec("%.*s", &spec));
	ASSERT_EQ(quarn::FMT_KIND_PRECISION, spec.kind);
	spec.precision = -3;
	EXPECT_EQ(1, quarn::fmt_parse_spec("s", &spec));
	EXPECT_EQ(quarn::FMT_KIND_STR, spec.kind);
	EXPECT_EQ(0, spec.precision) << "a negative precision argument becomes 0, not -1";

	spec = {};
	EXPECT_EQ(3, quarn::fmt_parse_spec("%.d", &spec));
	EXPECT_EQ(-1, spec.precision) << "'.' without digits leaves the precision unlimited";

	// Doubled letters are folded into one upper-case letter, which lets the qualifier fit in a
	// single byte. It also means that ll and L cannot be told apart after parsing. The lower-case
	// flag is expected for x only; X has the same base 16 without it.
	const struct {
		const char *protects;
		const char *fmt;
		quarn::u8 qualifier;
		quarn::u8 base;
		bool lower;
	} parsed[] = {
		{"hh is stored as H", "%hhu", 'H', 10, false}, {"ll is stored as L", "%llu", 'L', 10, false},
		{"L stays L", "%Lu", 'L', 10, false},	      {"h", "%hx", 'h', 16, true},
		{"z", "%zo", 'z', 8, false},		      {"Z", "%ZX", 'Z', 16, false},
		{"t", "%td", 't', 10, false},		      {"l", "%lu", 'l', 10, false},
	};
	for (const auto &c : parsed) {
		// Each format starts from a cleared spec, since a kind left over from an earlier call
		// could make the parser resume instead of start.
		spec = {};
		quarn::fmt_parse_spec(c.fmt, &spec);
		EXPECT_EQ(c.qualifier, spec.qualifier) << c.protects;
		EXPECT_EQ(c.base, spec.base) << c.protects;
		EXPECT_EQ(c.lower, (spec.flags & quarn::FMT_LOWER) != 0) << c.protects;
	}

	spec = {};
	// The three consumed characters are "%ll". The remaining "ld" is what shows up as plain text
	// in the output of the invalid directive cases.
	EXPECT_EQ(3, quarn::fmt_parse_spec("%llld", &spec)) << "the third l is left in the format";
	EXPECT_EQ(quarn::FMT_KIND_INVALID, spec.kind);

	// The value is cut but the digits are still all consumed: 70000 minus 65536 gives 4464, and
	// the position moves by five characters. Stopping early would leave digits behind to be read
	// as part of the directive.
	const struct {
		const char *protects;
		const char *text;
		int value;
		int consumed;
	} ints[] = {
		{"digits up to the first non-digit", "123abc", 123, 3},
		{"no digits reads 0 and stays", "x1", 0, 0},
		{"the value is cut to 16 bits", "70000", 4464, 5},
	};
	for (const auto &c : ints) {
		// fmt_read_int moves the pointer it is given, so a copy is used and the consumed length is
		// measured against the untouched c.text.
		const char *s = c.text;
		EXPECT_EQ(c.value, quarn::fmt_read_int(&s)) << c.protects;
		EXPECT_EQ(c.consumed, s - c.text) << c.protects;
	}

	spec = {};
	EXPECT_EQ(5, quarn::fmt_parse_spec("%5.3d", &spec));
	EXPECT_EQ(5, spec.field_width);
	EXPECT_EQ(3, spec.precision);
	// Compares the whole flags value and not one bit, so it also proves that width and precision
	// set no flag of their own.
	EXPECT_EQ(quarn::FMT_SIGNED, spec.flags);
}

// The empty class gives these cases a suite name of their own on top of the shared pointer
// fixture. The bodies below set kptr_restrict, the fake context and the fake module and contain no
// code that puts them back.
class PointerRules : public format_check::pointer_fixture {};

TEST_F(PointerRules, PlainNullAndRestricted)
{
	// A plain pointer has a default width of 8 with zero padding, or 10 with # to make room for
	// 0x. An explicit width replaces this default and drops the zeros unless the 0 flag is given.
	// Null uses the same columns but pads with spaces: "%.3p" cuts the text to "(nu" and fills
	// five columns before it. For %pC the text is (null) whatever the pointer is.
	const fmt_case cases[] = {
		{"left justification cancels the default zero padding", "1234    |", F("%-p|", P(0x1234))},
		{"an explicit zero flag pads an explicit width", "0000001234", F("%010p", P(0x1234))},
		{"# with an explicit width: no zero padding", "              0x1234", F("%#20p", P(0x1234))},
		{"precision does not shorten the pointer", "00001234", F("%.2p", P(0x1234))},
		{"top address", "ffffffff", F("%p", P(0xFFFFFFFF))},
		{"null in an explicit width", "    (null)", F("%10p", nullptr)},
		{"null left justified", "(null)    |", F("%-10p|", nullptr)},
		{"null under a precision stays in its column", "     (nu", F("%.3p", nullptr)},
		{"null with # and a letter: ten columns", "    (null)", F("%#pM", nullptr)},
		{"an unknown digit after I prints the pointer", "00001234", F("%pI7", P(0x1234))},
		{"an unknown digit after i prints the pointer", "00001234", F("%pi5", P(0x1234))},
		{"N alone prints the pointer", "00001234", F("%pN", P(0x1234))},
		{"null bitmap in the given width", "    (null)", F("%*pbl", 10, nullptr)},
		{"null clock", "  (null)", F("%pC", nullptr)},
		{"clock in a width", "  (null)", F("%8pC", P(0x1234))},
		{"clock left justified", "(null)  |", F("%-8pC|", P(0x1234))},
		{"restricted, setting 0, #", "0x00001234", F("%#pK", P(0x1234))},
		{"restricted, setting 0, explicit width", "        1234", F("%12pK", P(0x1234))},
	};
	check(cases, std::size(cases));

	// In both settings tested here the K handling has to come before the general null check, or
	// these calls would print (null) and reveal that the pointer was null.
	quarn::kptr_restrict = 2;
	EXPECT_EQ("00000000", F("%pK", nullptr)) << "setting 2: null prints as zeros";
	quarn::kptr_restrict = 1;
	// The first argument puts the fake context in an interrupt. The error text has exactly 8
	// characters, so only the explicit widths of 10 show any padding.
	fake_formatter::set_context(true, false, false);
	EXPECT_EQ("pK-error", F("%pK", nullptr)) << "setting 1 in an interrupt: null too";
	EXPECT_EQ("pK-error  |", F("%-10pK|", P(0x1234))) << "pK-error left justified";
	EXPECT_EQ("  pK-error", F("%10pK", P(0x1234))) << "pK-error in an explicit width";
}

TEST_F(PointerRules, CodeAddresses)
{
	// The module covers 0x10000 up to but not including 0x10100. The cases sit on both ends of
	// this range: 0x100ff is still inside, while 0x10101 loses bit 0, becomes 0x10100 and is
	// printed without a module name.
	fake_formatter::set_module("mod", 0x10000, 0x100);
	const fmt_case cases[] = {
		{"module core start is printed as a plain pointer", "0x10010 [mod@00010000+0x100]",
		 F("%pS", P(0x10010))},
		{"the core start itself is inside", "0x10000 [mod@00010000+0x100]", F("%pS", P(0x10000))},
		{"the last byte of the core is inside", "0x100ff [mod@00010000+0x100]", F("%pS", P(0x100FF))},
		{"R clears bit 0 before the lookup", "0x100fe [mod@00010000+0x100]", F("%pSR", P(0x100FF))},
		{"R: the cleared address lies past the module", "0x10100", F("%pSR", P(0x10101))},
		{"R applies to F", "0x8000", F("%pFR", P(0x8001))},
		{"R applies to B", "0x8000", F("%pBR", P(0x8001))},
		{"left justification", "0x8012      |", F("%-12pS|", P(0x8012))},
	};
	check(cases, std::size(cases));
}

TEST_F(PointerRules, Resources)
{
	using quarn::resource;
	// The end of a resource is inclusive, so a size is end - start + 1: 0x1FF - 0x100 + 1 is
	// 0x100. Forgetting the 1 would also turn the irq size of 3 below into 2.
	const resource io_unset = {0x100, 0x1FF, "r", quarn::IORESOURCE_IO | quarn::IORESOURCE_UNSET, nullptr, nullptr,
				   nullptr};
	const resource irq_range = {3, 5, "r", quarn::IORESOURCE_IRQ, nullptr, nullptr, nullptr};
	const resource irq_unset = {3, 5, "r", quarn::IORESOURCE_IRQ | quarn::IORESOURCE_UNSET, nullptr, nullptr,
				    nullptr};
	// The flags are combined in a different order from the one in which the words are printed; the
	// order of the words belongs to the formatter.
	const resource mem_all = {0x1000, 0x1FFF, "r",
				  quarn::IORESOURCE_MEM | quarn::IORESOURCE_MEM_64 | quarn::IORESOURCE_PREFETCH |
					  quarn::IORESOURCE_WINDOW | quarn::IORESOURCE_DISABLED,
				  nullptr, nullptr, nullptr};
	const resource io_disabled = {0x10, 0x1F, "r", quarn::IORESOURCE_IO | quarn::IORESOURCE_DISABLED, nullptr,
				      nullptr, nullptr};
	// Carries two kind bits at once, which makes the order of the kind checks visible.
	const resource io_and_mem = {0x10, 0x1F, "r", quarn::IORESOURCE_IO | quarn::IORESOURCE_MEM, nullptr, nullptr,
				     nullptr};
	const resource bus1 = {5, 5, "r", quarn::IORESOURCE_BUS, nullptr, nullptr, nullptr};
	const resource dma = {1, 1, "r", quarn::IORESOURCE_DMA, nullptr, nullptr, nullptr};
	// Has no kind bit at all. The formatter then falls back to the range and the raw flags word,
	// where the unset bit shows up as 0x20000000 and no size is printed.
	const resource unknown_unset = {0, 0xFFF, "r", quarn::IORESOURCE_UNSET, nullptr, nullptr, nullptr};
	// The four digits of the I/O style are a minimum and not a limit, so all eight digits of this
	// number must appear.
	const resource io_big = {0x12345678, 0x12345678, "r", quarn::IORESOURCE_IO, nullptr, nullptr, nullptr};
	const resource io1 = {0x60, 0x60, "r", quarn::IORESOURCE_IO, nullptr, nullptr, nullptr};
	// Where start equals end a single number is printed and no range. Width and precision apply to
	// the finished text including its brackets: the precision of 5 keeps "[io" and its two padding
	// spaces.
	const fmt_case cases[] = {
		{"unset I/O prints its size in I/O style", "[io  size 0x0100]", F("%pR", &io_unset)},
		{"irq range in decimal", "[irq 3-5]", F("%pR", &irq_range)},
		{"unset irq size in decimal", "[irq size 3]", F("%pR", &irq_unset)},
		{"all decoded flags in order", "[mem 0x00001000-0x00001fff 64bit pref window disabled]",
		 F("%pR", &mem_all)},
		{"decoded flags on any known kind", "[io  0x0010-0x001f disabled]", F("%pR", &io_disabled)},
		{"io is checked before mem", "[io  0x0010-0x001f]", F("%pR", &io_and_mem)},
		{"single bus number", "[bus 05]", F("%pR", &bus1)},
		{"r on dma prints the flags word", "[dma 1 flags 0x800]", F("%pr", &dma)},
		{"unknown kind is not decoded even when unset", "[??? 0x00000000-0x00000fff flags 0x20000000]",
		 F("%pR", &unknown_unset)},
		{"a number wider than its style", "[io  0x12345678]", F("%pR", &io_big)},
		{"left justified in the caller's width", "[io  0x0060]        |", F("%-20pR|", &io1)},
		{"caller's precision cuts the text", "[io  ", F("%.5pR", &io1)},
	};
	check(cases, std::size(cases));
}

TEST_F(PointerRules, HexBytesAndBitmaps)
{
	const quarn::u8 bytes[] = {1, 2, 3};
	const quarn::u8 nibbles[] = {0x0F, 0xF0};
	const quarn::u8 one[] = {0xAB};
	quarn::u8 many[64];
	for (int i = 0; i < 64; i++)
		many[i] = static_cast<quarn::u8>(i);
	// Bitmap words are 32 bits wide with the lowest word first, while the printed text starts with
	// the highest chunk. The number of digits in the top chunk is its bit count divided by four
	// and rounded up, so 33 and 36 bits give one digit and 37 bits give two.
	unsigned long full_and_one[2] = {0xFFFFFFFF, 0x1};
	unsigned long full_and_f[2] = {0xFFFFFFFF, 0xF};
	unsigned long full_and_1f[2] = {0xFFFFFFFF, 0x1F};
	unsigned long zeros[2] = {0, 0};
	unsigned long bit0[1] = {1};
	// Sets bit 31 of the first word and bit 0 of the second, which is bit 32 of the map. A run
	// must not be split at the word boundary.
	unsigned long across[2] = {1UL << 31, 1};
	unsigned long top[1] = {1UL << 9};
	unsigned long all10[1] = {0x3FF};
	// 0x1B is binary 11011, so bits 0, 1, 3 and 4 are set with a gap at 2.
	unsigned long pairs[1] = {0x1B};
	// Bit 12 lies in the same word as the ten counted bits, so only the count and not the word
	// size can exclude it.
	unsigned long beyond[1] = {(1UL << 5) | (1UL << 12)};
	// 0x3AF is binary 1110101111: bits 0 to 3, bit 5 and bits 7 to 9. The same word serves for the
	// hex and the list form.
	unsigned long sample[1] = {0x3AF};
	// For these extensions the field width is the number of bytes or bits and does not pad the
	// output. This is why "%10pb" prints three characters and a negative width is read as a count.
	const fmt_case cases[] = {
		{"one byte with a separator row prints no separator", "ab", F("%*phC", 1, one)},
		{"a negative count is taken as its size", "01 02 03", F("%*ph", -3, bytes)},
		{"a count from width digits", "01-02-03", F("%3phD", bytes)},
		{"digits are lower case with leading zero", "0f f0", F("%*ph", 2, nibbles)},
		{"top chunk of 1 bit", "1,ffffffff", F("%*pb", 33, full_and_one)},
		{"top chunk of 4 bits is one digit", "f,ffffffff", F("%*pb", 36, full_and_f)},
		{"top chunk of 5 bits is two digits", "1f,ffffffff", F("%*pb", 37, full_and_1f)},
		{"top chunk padded to its digits", "01,ffffffff", F("%*pb", 37, full_and_one)},
		{"empty 64-bit map", "00000000,00000000", F("%*pb", 64, zeros)},
		{"one bit set", "1", F("%*pb", 1, bit0)},
		{"one bit clear", "0", F("%*pb", 1, zeros)},
		{"bit count from width digits", "3af", F("%10pb", sample)},
		{"list: a run across words", "31-32", F("%*pbl", 64, across)},
		{"list: only the top bit", "9", F("%*pbl", 10, top)},
		{"list: every bit", "0-9", F("%*pbl", 10, all10)},
		{"list: runs of two", "0-1,3-4", F("%*pbl", 10, pairs)},
		{"list: bits past the count are ignored", "5", F("%*pbl", 10, beyond)},
		{"list: bit count from width digits", "0-3,5,7-9", F("%10pbl", sample)},
	};
	check(cases, std::size(cases));

	// The extensions are callable on their own under the same end rule.
	char buf[16];
	std::memset(buf, 'x', sizeof(buf));
	// Gives the list only four of the 16 bytes. The full text 0-3,5,7-9 has nine characters, so
	// the returned position lies past end; no NUL is written, and buf[4] must keep its filler.
	char *end = quarn::fmt_bitmap_list(buf, buf + 4, sample, 10);
	EXPECT_EQ(9, end - buf) << "fmt_bitmap_list counts the whole list";
	EXPECT_EQ("0-3,", std::string(buf, 4));
	EXPECT_EQ('x', buf[4]) << "fmt_bitmap_list stores nothing at or past end";
	end = quarn::fmt_bitmap_hex(buf, buf + sizeof(buf), full_and_one, 33);
	EXPECT_EQ("1,ffffffff", std::string(buf, static_cast<size_t>(end - buf)));
	// The field width of 3 in the spec is the byte count, and the N in the suffix removes the
	// separators.
	end = quarn::fmt_hex_bytes(buf, buf + sizeof(buf), bytes, number_spec(0, 10, 3, -1), "hN");
	EXPECT_EQ("010203", std::string(buf, static_cast<size_t>(end - buf)));
	end = quarn::fmt_clock(buf, buf + sizeof(buf), number_spec(0, 10, -1, -1));
	EXPECT_EQ("(null)", std::string(buf, static_cast<size_t>(end - buf)));

	std::string dump = F("%*ph", 64, many);
	// 64 bytes give 128 digits, and 63 separators bring the length to 191. Each byte starts at
	// three times its index, so byte 62 is at 186 and the last check reads the end of the dump.
	EXPECT_EQ(191u, dump.size()) << "64 bytes, 63 separators";
	EXPECT_EQ("00 01", dump.substr(0, 5));
	EXPECT_EQ("3e 3f", dump.substr(186));
}

TEST_F(PointerRules, MacAndIpAddresses)
{
	const quarn::u8 mac[6] = {0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45};
	const quarn::u8 any[4] = {0, 0, 0, 0};
	const quarn::u8 bcast[4] = {255, 255, 255, 255};
	const quarn::u8 net[4] = {10, 20, 30, 40};
	// One row for each address built with ipv6, which fills the row and hands it on for
	// formatting. The last case reads a[0] again; this works because the entries of a braced list
	// are evaluated in order, so the first address is already stored there.
	quarn::u8 a[16][16] = {};
	const quarn::u8 compat[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4};
	const quarn::u8 mapped_any[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0};
	const quarn::u8 not_mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFE, 1, 2, 3, 4};
	// The ISATAP form is recognised from bytes 8 to 11, which must be 00 00 5E FE or 02 00 5E FE.
	// The next two arrays differ only in byte 8: 02 gives a dotted IPv4 tail, 01 gives plain hex
	// groups.
	const quarn::u8 isatap0[16] = {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x5E, 0xFE, 192, 168, 1, 1};
	const quarn::u8 isatap_prefix[16] = {0x20, 0x01, 0x0D, 0xB8, 0, 1, 0, 2, 0x02, 0x00, 0x5E, 0xFE, 10, 0, 0, 1};
	const quarn::u8 not_isatap[16] = {0x20, 0x01, 0x0D, 0xB8, 0, 1, 0, 2, 0x01, 0x00, 0x5E, 0xFE, 10, 0, 0, 1};
	// Only one run of zero groups becomes "::", and it must be the longest. In 0,0,1,0,0,0,0,0 the
	// run of five beats the leading run of two, which stays as 0:0. On equal length the first run
	// wins, and a run of one group is left alone. The last four bytes of a mapped or ISATAP
	// address are not part of this search, so an all-zero IPv4 part is written out in full.
	const fmt_case cases[] = {
		{"MAC digits are lower case", "ab:cd:ef:01:23:45", F("%pM", mac)},
		{"MAC left justified", "ab:cd:ef:01:23:45   |", F("%-20pM|", mac)},
		{"all-zero IPv4", "0.0.0.0", F("%pI4", any)},
		{"broadcast IPv4", "255.255.255.255", F("%pI4", bcast)},
		{"i4 pads zeros", "000.000.000.000", F("%pi4", any)},
		{"i4 pads two-digit bytes", "010.020.030.040", F("%pi4", net)},
		{"IPv4 right-aligned in a width", "     10.20.30.40", F("%16pI4", net)},
		{"loopback", "::1", F("%pI6c", ipv6(a[0], {0, 0, 0, 0, 0, 0, 0, 1}))},
		{"trailing run after one group", "1::", F("%pI6c", ipv6(a[1], {1, 0, 0, 0, 0, 0, 0, 0}))},
		{"the longer run wins over an earlier one", "0:0:1::",
		 F("%pI6c", ipv6(a[2], {0, 0, 1, 0, 0, 0, 0, 0}))},
		{"no zero group", "1:2:3:4:5:6:7:8", F("%pI6c", ipv6(a[3], {1, 2, 3, 4, 5, 6, 7, 8}))},
		{"groups lose leading zeros only", "a0b:ab:1000:f:ffff:1:2:3",
		 F("%pI6c", ipv6(a[4], {0xA0B, 0xAB, 0x1000, 0xF, 0xFFFF, 1, 2, 3}))},
		{"leading run wins a tie", "::1:1:0:0:1:1", F("%pI6c", ipv6(a[5], {0, 0, 1, 1, 0, 0, 1, 1}))},
		{"single zero groups are never compressed", "1:0:1:0:1:0:1:0",
		 F("%pI6c", ipv6(a[6], {1, 0, 1, 0, 1, 0, 1, 0}))},
		{"IPv4-compatible is not mapped", "::102:304", F("%pI6c", compat)},
		{"mapped all-zero IPv4", "::ffff:0.0.0.0", F("%pI6c", mapped_any)},
		{"ffff must be exact for mapped", "::fffe:102:304", F("%pI6c", not_mapped)},
		{"ISATAP with 00 in byte 8", "fe80::5efe:192.168.1.1", F("%pI6c", isatap0)},
		{"ISATAP after a full prefix", "2001:db8:1:2:200:5efe:10.0.0.1", F("%pI6c", isatap_prefix)},
		{"01 in byte 8 is not ISATAP", "2001:db8:1:2:100:5efe:a00:1", F("%pI6c", not_isatap)},
		{"compressed in a width", "       ::1", F("%10pI6c", a[0])},
	};
	check(cases, std::size(cases));

	// fmt_ipv6_compressed takes no end pointer, so the caller must provide room for the longest
	// text: six full groups, a full dotted address and the NUL, 46 bytes in all.
	char text[sizeof("xxxx:xxxx:xxxx:xxxx:xxxx:xxxx:255.255.255.255")];
	char *end = quarn::fmt_ipv6_compressed(text, isatap0);
	EXPECT_STREQ("fe80::5efe:192.168.1.1", text);
	EXPECT_EQ('\0', *end) << "fmt_ipv6_compressed returns the position of the NUL";
	char buf[24];
	end = quarn::fmt_ipv4(buf, buf + sizeof(buf), net, number_spec(0, 10, -1, -1), "i4");
	EXPECT_EQ("010.020.030.040", std::string(buf, static_cast<size_t>(end - buf)));
	end = quarn::fmt_mac(buf, buf + sizeof(buf), mac, number_spec(0, 10, -1, -1), "MF");
	EXPECT_EQ("ab-cd-ef-01-23-45", std::string(buf, static_cast<size_t>(end - buf)));
}

TEST_F(PointerRules, SocketAddresses)
{
	// Ports are stored with the high byte first: 0x00 0x50 is 80, and 0x1F 0x90 below is 8080. The
	// first field selects the family, 2 for IPv4 and 10 for IPv6.
	const sockaddr_in_bytes v4 = {2, {0x00, 0x50}, {10, 0, 0, 1}, {}};
	const sockaddr_in_bytes v4_max = {2, {0xFF, 0xFF}, {10, 0, 0, 1}, {}};
	// All 32 flow bits are set so that the mask shows: the low 28 bits alone give 268435455.
	sockaddr_in6_bytes v6 = {10, {0x1F, 0x90}, {0xFF, 0xFF, 0xFF, 0xFF}, {}, 0};
	ipv6(v6.addr, {0xFE80, 0, 0, 0, 0, 0, 0, 1});
	const quarn::u16 unknown[8] = {7};
	const fmt_case cases[] = {
		{"largest port", "10.0.0.1:65535", F("%pISp", &v4_max)},
		{"iS with port pads the address only", "010.000.000.001:80", F("%piSp", &v4)},
		{"n keeps stored order", "10.0.0.1:80", F("%pISpn", &v4)},
		{"order letter before p", "1.0.0.10:80", F("%pISlp", &v4)},
		{"IPv6 port without compression", "[fe80:0000:0000:0000:0000:0000:0000:0001]:8080", F("%pISp", &v6)},
		{"scope 0 is still printed", "[fe80::1]%0", F("%pIScs", &v6)},
		{"flow label keeps its low 28 bits", "[fe80::1]/268435455", F("%pIScf", &v6)},
		{"IPv4 left justified", "10.0.0.1    |", F("%-12pIS|", &v4)},
		{"unknown family in a width", "   (invalid address)", F("%20pIS", unknown)},
	};
	check(cases, std::size(cases));
}

// Wraps its variable arguments in a nested_format and prints them through a %pV in the outer
// format. The structure holds a pointer to the local va_list, so the formatting has to be complete
// before va_end; F returns a finished string, which makes that order hold.
std::string nested_twice(const char *outer, const char *middle, ...)
{
	va_list args;
	va_start(args, middle);
	quarn::nested_format vf = {middle, &args};
	std::string out = F(outer, &vf);
	va_end(args);
	return out;
}

// Adds one more level: the innermost arguments are wrapped here, and the address of that wrapper
// becomes the argument for the %pV in the middle format. With "<%pV>", "[%pV]" and "%d" with 5,
// the text grows from 5 to [5] to <[5]>.
std::string nested_inner(const char *outer, const char *middle, const char *inner, ...)
{
	va_list args;
	va_start(args, inner);
	quarn::nested_format vf = {inner, &args};
	std::string out = nested_twice(outer, middle, &vf);
	va_end(args);
	return out;
}

// Passes a further argument behind the nested format. It is printed correctly only if %pV takes
// exactly one pointer from the outer list and leaves the inner arguments to their own list.
std::string nested_then(const char *outer, int after, const char *inner, ...)
{
	va_list args;
	va_start(args, inner);
	quarn::nested_format vf = {inner, &args};
	std::string out = F(outer, &vf, after);
	va_end(args);
	return out;
}

// The bounded variant: writes to the caller's buffer and returns the full length from snprintf, so
// a cut inside or before the nested text can be checked.
int nested_into(char *buf, size_t size, const char *outer, const char *inner, ...)
{
	va_list args;
	va_start(args, inner);
	quarn::nested_format vf = {inner, &args};
	int n = quarn::snprintf(buf, size, outer, &vf);
	va_end(args);
	return n;
}

TEST_F(PointerRules, UuidsEscapesAndNesting)
{
	quarn::u8 u[16];
	// Values from 0xF0 to 0xFF put a letter in every byte, so the case of the digits is visible
	// throughout the UUID.
	for (int i = 0; i < 16; i++)
		u[i] = static_cast<quarn::u8>(0xF0 + i);
	// Contains a real tab, which %pE prints as a backslash and a t. The 3 in "%3pE" counts input
	// bytes, so the four-character result is not cut.
	const char text[] = "a\tb";
	const fmt_case cases[] = {
		{"UUID left justified", "f0f1f2f3-f4f5-f6f7-f8f9-fafbfcfdfeff    |", F("%-40pU|", u)},
		{"UUID right-aligned", "    F0F1F2F3-F4F5-F6F7-F8F9-FAFBFCFDFEFF", F("%40pUB", u)},
		{"escape byte count from width digits", "a\\tb", F("%3pE", text)},
		{"the caller's list goes on after a nested format", "ab 9", nested_then("%pV %d", 9, "a%c", 'b')},
		{"a nested format inside a nested format", "<[5]>", nested_inner("<%pV>", "[%pV]", "%d", 5)},
	};
	check(cases, std::size(cases));

	char buf[3];
	std::memset(buf, 'x', sizeof(buf));
	// The text abcd already passes the end of the 3-byte buffer, so the nested format starts
	// beyond it. It must store nothing and still add its three characters to the four before it.
	EXPECT_EQ(7, nested_into(buf, sizeof(buf), "abcd%pV", "%s", "xyz")) << "nested past the end is counted";
	EXPECT_STREQ("ab", buf);
}

TEST_F(PointerRules, PathsFeatureWordsAndAddresses)
{
	quarn::dentry root = {}, etc = {}, net = {}, iface = {};
	// The root is its own parent, and this is how the walk towards the top knows where to stop.
	// With a null parent the cases that ask for more components than exist would have no such
	// mark.
	root.parent = &root;
	root.name = "/";
	etc.parent = &root;
	etc.name = "etc";
	net.parent = &etc;
	net.name = "net";
	iface.parent = &net;
	iface.name = "interfaces";
	quarn::filp file = {};
	file.path.dentry = &iface;
	// Feature words and %pa values are passed by address, so a value of zero is an ordinary number
	// here and does not print as (null).
	const quarn::u64 features = 0x123456789ULL;
	const quarn::u64 no_features = 0;
	const quarn::u32 zero_addr = 0, top_addr = 0xFFFFFFFF;
	// The digit after d or D counts components from the entry upwards, and the root counts as one:
	// three from net are net, etc and the root, printed as /etc/net. The precision cuts the joined
	// path and not each name, so net/interfaces becomes net/i at 5. Zero padding of a feature word
	// fills 18 columns, and left justification turns it off as it does for numbers.
	const fmt_case cases[] = {
		{"three components from two levels down", "/etc/net", F("%pd3", &net)},
		{"the root asked for two", "/", F("%pd2", &root)},
		{"D defaults to one component", "interfaces", F("%pD", &file)},
		{"D with four components", "/etc/net/interfaces", F("%pD4", &file)},
		{"precision inside a width", "       int", F("%10.3pd", &iface)},
		{"precision across the separator, left justified", "net/i     |", F("%-10.5pd2|", &iface)},
		{"precision 0 prints nothing", "|", F("%.0pd|", &iface)},
		{"a width below the length changes nothing", "interfaces", F("%2pd", &iface)},
		{"feature word zero", "0x0000000000000000", F("%pNF", &no_features)},
		{"feature word left justified", "0x123456789         |", F("%-20pNF|", &features)},
		{"address value zero", "0x00000000", F("%pa", &zero_addr)},
		{"address value maximum", "0xffffffff", F("%pa", &top_addr)},
	};
	check(cases, std::size(cases));
}

}  // namespace
