// Escaping in both directions and size text.
#include "string_helpers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace q = quarn;

namespace {

// Returns the bytes that landed in the buffer, while *ret gets the full escaped length, which may
// be larger. dst_size must not exceed the 64 bytes of dst.
std::string escape(const std::string &src, unsigned int classes, const char *only = nullptr, size_t dst_size = 64,
		   int *ret = nullptr)
{
	char dst[64];
	memset(dst, 0, sizeof(dst));
	int r = q::string_escape_mem(src.data(), src.size(), dst, dst_size, classes, only);
	if (ret)
		*ret = r;
	// The result is a length and not a count of bytes written, so it is capped at dst_size. A tab
	// with dst_size 1 reports 2, but only the backslash is taken.
	return std::string(dst, static_cast<size_t>(r) < dst_size ? static_cast<size_t>(r) : dst_size);
}

TEST(StringEscape, Classes)
{
	// Sources holding a zero byte are built with an explicit length, because the plain constructor
	// would stop at it. In octal, tab is 9 = 011 and 0x81 is 129 = 2 * 64 + 1, giving 201. Where
	// several classes are enabled, the rows also fix which one wins.
	struct {
		std::string src;
		unsigned int classes;
		const char *only;
		std::string out;
		const char *why;
	} cases[] = {
		{"\t", q::ESCAPE_SPACE | q::ESCAPE_OCTAL, nullptr, "\\t", "space wins over octal"},
		{"\t", q::ESCAPE_OCTAL, nullptr, "\\011", "octal only"},
		{"\t", q::ESCAPE_HEX, nullptr, "\\x09", "hex"},
		{"\n\r\v\f", q::ESCAPE_SPACE, nullptr, "\\n\\r\\v\\f", "every space escape"},
		{"\\\a\x1b", q::ESCAPE_SPECIAL, nullptr, "\\\\\\a\\e", "special"},
		{std::string("\0", 1), q::ESCAPE_NULL, nullptr, "\\0", "null"},
		{"\"", q::ESCAPE_SPECIAL, nullptr, "\"", "a double quote is not a special escape"},
		{std::string("\0", 1), q::ESCAPE_SPECIAL | q::ESCAPE_OCTAL, nullptr, "\\000", "without the null class 0 is octal"},
		{"a", q::ESCAPE_OCTAL, nullptr, "\\141", "without the printable class everything is escaped"},
		{"a\xff\x81", q::ESCAPE_NP | q::ESCAPE_OCTAL, nullptr, "a\xff\\201", "printable bytes pass with ESCAPE_NP"},
		{"a\x01", q::ESCAPE_ANY_NP, nullptr, "a\\001", "all classes and printable"},
		{"\xe9", q::ESCAPE_NP | q::ESCAPE_HEX, nullptr, "\xe9", "Latin-1 letters are printable"},
		{"\x01", q::ESCAPE_SPACE, nullptr, "\x01", "a byte no rule takes passes through"},
		{"ab\t", q::ESCAPE_OCTAL, "a\t", "\\141b\\011", "only the bytes in only are escaped"},
		{"ab", q::ESCAPE_OCTAL, "", "\\141\\142", "an empty only limits nothing"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(escape(c.src, c.classes, c.only), c.out) << c.why;
}

TEST(StringEscape, LengthBeyondBuffer)
{
	int ret = 0;
	EXPECT_EQ(escape("\t", q::ESCAPE_SPACE, nullptr, 1, &ret), "\\");
	EXPECT_EQ(ret, 2) << "writes one byte, reports two";
	// Filled with a known letter so that a stray write is noticed.
	char dst[2] = {'Z', 'Z'};
	// Each of the two bytes becomes a backslash and three digits, 2 * 4 = 8, and this is reported
	// although nothing may be written.
	EXPECT_EQ(q::string_escape_mem("\x01\x02", 2, dst, 0, q::ESCAPE_OCTAL, nullptr), 8);
	EXPECT_EQ(dst[0], 'Z') << "size 0 writes nothing";
	// One for a, two for the escaped tab and one for b. The string variant measures the source
	// itself.
	EXPECT_EQ(q::string_escape_str("a\tb", dst, 0, q::ESCAPE_SPACE, nullptr), 4);
}

// Runs string_unescape on a private copy, so src must be shorter than 64 characters. The result
// length has to equal strlen of the output, which suits neither an output with an embedded zero
// byte nor size 0, where no NUL is written; the size 0 case calls string_unescape directly.
std::string unescape(const std::string &src, unsigned int classes, size_t size = 64)
{
	char buf[64];
	strcpy(buf, src.c_str());
	char dst[64];
	int n = q::string_unescape(buf, dst, size, classes);
	EXPECT_EQ(static_cast<size_t>(n), strlen(dst) + (std::string(dst, n).find('\0') != std::string::npos ? 0 : 0));
	return std::string(dst, static_cast<size_t>(n));
}

TEST(StringUnescape, Classes)
{
	// In the \400 row the digits 4 and 0 give 4 * 8 = 32, a space, and the last 0 stays as text,
	// since a third digit would make 256 and overflow a byte. In \1011 three digits make 65, the
	// letter A, and the fourth is copied. An escape that no enabled class takes keeps its
	// backslash.
	struct {
		const char *src;
		unsigned int classes;
		std::string out;
		const char *why;
	} cases[] = {
		{"\\x41", q::UNESCAPE_HEX, "A", "hex"},
		{"\\x4g", q::UNESCAPE_HEX, "\x04g", "one hex digit is enough"},
		{"\\xg", q::UNESCAPE_HEX, "\\xg", "no digit: the class does not apply"},
		{"\\101", q::UNESCAPE_OCTAL, "A", "octal"},
		{"\\400", q::UNESCAPE_OCTAL, " 0", "no further digit once the value is 32"},
		{"\\1011", q::UNESCAPE_OCTAL, "A1", "no fourth digit"},
		{"\\7x", q::UNESCAPE_OCTAL, "\x07x", "one digit"},
		{"a\\tb\\n", q::UNESCAPE_SPACE, "a\tb\n", "space"},
		{"\\f\\r\\v", q::UNESCAPE_SPACE, "\f\r\v", "space"},
		{"\\\"\\\\\\a\\e", q::UNESCAPE_SPECIAL, "\"\\\a\x1b", "special"},
		{"\\t", q::UNESCAPE_OCTAL, "\\t", "a disabled class leaves the backslash"},
		{"\\q", q::UNESCAPE_ANY, "\\q", "unknown escape"},
		{"end\\", q::UNESCAPE_ANY, "end\\", "a backslash at the end is copied"},
		{"\\n\\101\\x42\\e", q::UNESCAPE_ANY, "\nAB\x1b", "all classes in order"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(unescape(c.src, c.classes), c.out) << c.why;
}

TEST(StringUnescape, SizeAndInPlace)
{
	// One unit of size is kept for the NUL, leaving three for characters.
	EXPECT_EQ(unescape("abcdef", q::UNESCAPE_ANY, 4), "abc") << "size - 1 characters";
	// Size 5 leaves four units: a and b cost one each and the newline escape two, so c no longer
	// fits.
	EXPECT_EQ(unescape("ab\\ncd", q::UNESCAPE_ANY, 5), "ab\n") << "an escape costs one more unit";
	char none[2] = {'Z', 'Z'};
	char src[] = "ab";
	EXPECT_EQ(q::string_unescape(src, none, 0, q::UNESCAPE_ANY), 0);
	EXPECT_EQ(none[0], 'Z') << "size 0 writes nothing, not even the NUL";
	// Must be a writable array, since the result overwrites the source. That works because
	// unescaped text is never longer than its escaped form: x, A, tab and y make 4.
	char buf[] = "x\\x41\\ty";
	EXPECT_EQ(q::string_unescape_inplace(buf, q::UNESCAPE_ANY), 4);
	EXPECT_STREQ(buf, "xA\ty");
}

TEST(StringGetSize, BothUnitSystems)
{
	// The product of size and block is shown with three significant digits and cut. For example
	// 2097152 * 512 is 2^30, exactly 1.00 GiB, and 1953125 * 512 is 10^9, exactly 1.00 GB. The
	// largest 64-bit size is one byte short of 16 EiB and so gives 15.9. Several rows sit around
	// the divisor, where the choice between bytes and the next unit is made.
	struct {
		unsigned long long size, block;
		int units;
		const char *text;
		const char *why;
	} cases[] = {
		{1536ULL << 20, 1, q::STRING_UNITS_2, "1.50 GiB", "binary units"},
		{1000, 1, q::STRING_UNITS_10, "1.00 kB", "decimal units"},
		{999, 1, q::STRING_UNITS_10, "999 B", "three digits, no fraction"},
		{0, 512, q::STRING_UNITS_2, "0 B", "zero"},
		{1, 1, q::STRING_UNITS_2, "1.00 B", "one byte keeps two decimals"},
		{1023, 1, q::STRING_UNITS_2, "1023 B", "below the divisor stays in bytes"},
		{1024, 1, q::STRING_UNITS_2, "1.00 KiB", "one KiB"},
		{12345, 1, q::STRING_UNITS_10, "12.3 kB", "cut, not rounded"},
		{1999, 1, q::STRING_UNITS_10, "1.99 kB", "cut, not rounded"},
		{2097152, 512, q::STRING_UNITS_2, "1.00 GiB", "block count times block size"},
		{1, 600, q::STRING_UNITS_10, "600 B", "a product below the divisor stays in bytes"},
		{3, 300, q::STRING_UNITS_10, "900 B", "size equal to divisor / block size, product below it"},
		{1, 1000, q::STRING_UNITS_2, "1000 B", "a block size between 1000 and 1024"},
		{2, 600, q::STRING_UNITS_10, "1.20 kB", "a product just above the divisor"},
		{1953125, 512, q::STRING_UNITS_10, "1.00 GB", "512-byte sectors"},
		{~0ULL, 1, q::STRING_UNITS_2, "15.9 EiB", "the largest size"},
		{~0ULL, 1000000, q::STRING_UNITS_10, "18.4 YB", "a product beyond 64 bits"},
		{~0ULL, ~0ULL, q::STRING_UNITS_10, "332 UNK", "past the last unit; the scaled block size keeps only its last remainder"},
	};
	for (const auto &c : cases) {
		char buf[32];
		// With no zero bytes in the buffer beforehand, a missing terminator makes the comparison
		// fail.
		memset(buf, 'Z', sizeof(buf));
		q::string_get_size(c.size, c.block, c.units, buf, sizeof(buf));
		EXPECT_STREQ(buf, c.text) << c.why << " (" << c.size << " x " << c.block << ")";
	}
	// Four bytes hold three characters of 1.50 GiB and the NUL.
	char small[4];
	q::string_get_size(1536ULL << 20, 1, q::STRING_UNITS_2, small, sizeof(small));
	EXPECT_STREQ(small, "1.5") << "cut to the buffer";
}

}  // namespace
