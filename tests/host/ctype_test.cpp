// Character classes and case folding.
#include "ctype.h"

#include <gtest/gtest.h>

namespace q = quarn;

namespace {

TEST(Ctype, TableRows)
{
	struct {
		int first, last;
		unsigned int cls;
		const char *why;
	} rows[] = {
		{0x00, 0x08, q::_C, "control"},
		{0x09, 0x0D, q::_C | q::_S, "tab to carriage return are control and space"},
		{0x0E, 0x1F, q::_C, "control"},
		{0x20, 0x20, q::_S | q::_SP, "space is a hard space"},
		{0x21, 0x2F, q::_P, "punctuation"},
		{0x30, 0x39, q::_D, "digits"},
		{0x3A, 0x40, q::_P, "punctuation"},
		{0x41, 0x46, q::_U | q::_X, "upper hex letters"},
		{0x47, 0x5A, q::_U, "upper letters"},
		{0x5B, 0x60, q::_P, "punctuation"},
		{0x61, 0x66, q::_L | q::_X, "lower hex letters"},
		{0x67, 0x7A, q::_L, "lower letters"},
		{0x7B, 0x7E, q::_P, "punctuation"},
		{0x7F, 0x7F, q::_C, "delete is control"},
		{0x80, 0x9F, 0, "no class at all, not even control"},
		{0xA0, 0xA0, q::_S | q::_SP, "no-break space"},
		{0xA1, 0xBF, q::_P, "Latin-1 punctuation"},
		{0xC0, 0xD6, q::_U, "Latin-1 upper"},
		{0xD7, 0xD7, q::_P, "multiplication sign"},
		{0xD8, 0xDE, q::_U, "Latin-1 upper"},
		{0xDF, 0xF6, q::_L, "sharp s and Latin-1 lower"},
		{0xF7, 0xF7, q::_P, "division sign"},
		{0xF8, 0xFF, q::_L, "Latin-1 lower"},
	};
	for (const auto &r : rows)
		for (int c = r.first; c <= r.last; c++)
			EXPECT_EQ(q::_ctype[c], r.cls) << std::hex << "0x" << c << ": " << r.why;
}

TEST(Ctype, Predicates)
{
	EXPECT_TRUE(q::isdigit('7'));
	EXPECT_FALSE(q::isdigit('a'));
	EXPECT_TRUE(q::isxdigit('F'));
	EXPECT_FALSE(q::isxdigit('g'));
	EXPECT_TRUE(q::isspace('\v'));
	EXPECT_TRUE(q::isprint(' ')) << "hard space is printable";
	EXPECT_FALSE(q::isgraph(' '));
	EXPECT_TRUE(q::isprint(0xE9)) << "Latin-1 letters are printable";
	EXPECT_FALSE(q::isprint('\t'));
	EXPECT_FALSE(q::iscntrl(0x85)) << "0x80-0x9F are not control";
	EXPECT_TRUE(q::isalpha(static_cast<char>(0xC9))) << "a signed char above 0x7F indexes as unsigned";
}

TEST(Ctype, CaseFolding)
{
	struct {
		int in, lower, upper;
		const char *why;
	} cases[] = {
		{'A', 'a', 'A', "ASCII upper"},
		{'z', 'z', 'Z', "ASCII lower"},
		{'5', '5', '5', "digits do not fold"},
		{0xC0, 0xE0, 0xC0, "Latin-1 upper"},
		{0xFE, 0xFE, 0xDE, "Latin-1 lower"},
		{0xDF, 0xDF, 0xDF, "sharp s has no upper case"},
		{0xFF, 0xFF, 0xFF, "y diaeresis has no upper case"},
		{0xD7, 0xD7, 0xD7, "multiplication sign is not a letter"},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(q::tolower(c.in), c.lower) << c.why;
		EXPECT_EQ(q::toupper(c.in), c.upper) << c.why;
	}
	EXPECT_EQ(q::_tolower('X'), 'x');
}

}  // namespace
