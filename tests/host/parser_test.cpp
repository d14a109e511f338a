// Option patterns and wildcards.
#include "kernel_errno.h"

#include "parser.h"

#include <gtest/gtest.h>

#include <string>

#include "errno.h"
#include "fakes.h"
#include "slab.h"

namespace q = quarn;

namespace {

// The order here is free: each token reaches a test only through the entry of the table below that
// pairs it with a pattern.
enum { opt_uid, opt_mode, opt_name, opt_pct, opt_pair, opt_flag, opt_four, opt_err };

// The entry with a null pattern ends the table and supplies the token for text that no pattern
// matched, so it has to stay last.
const q::match_table_entry table[] = {
	{opt_uid, "uid=%u"},
	{opt_mode, "mode=%o"},
	{opt_name, "name=%3s"},
	{opt_pct, "%d%%"},
	{opt_pair, "pair=%d:%x"},
	{opt_flag, "noatime"},
	{opt_four, "%d,%d,%d,%d"},
	{opt_err, nullptr},
};

// end points one past the last captured byte. The capture points into the matched text and has no
// terminator of its own, so that text must outlive it.
std::string capture(const q::match_substring &s) { return std::string(s.start, s.end); }

TEST(Parser, MatchToken)
{
	struct {
		const char *text;
		int token;
		const char *first;
		const char *why;
	} cases[] = {
		{"uid=12", opt_uid, "12", "a number capture"},
		{"uid=12x", opt_err, nullptr, "text after the number fails the entry"},
		{"uid=", opt_err, nullptr, "no digits"},
		{"mode=0755", opt_mode, "0755", "octal"},
		{"mode=8", opt_err, nullptr, "8 is not octal"},
		{"name=abcdef", opt_err, nullptr, "a width-cut string must still end the text"},
		{"name=ab", opt_name, "ab", "a width above the rest takes the rest"},
		{"name=abc", opt_name, "abc", "width equal to the rest"},
		{"100%", opt_pct, "100", "%% matches a percent"},
		{"100", opt_err, nullptr, "the percent is required"},
		{"pair=-3:ff", opt_pair, "-3", "two captures"},
		{"noatime", opt_flag, nullptr, "a literal pattern"},
		{"noatimex", opt_err, nullptr, "a literal must match the whole text"},
		{"1,2,3,4", opt_err, nullptr, "a fourth capture fails the entry"},
	};
	for (const auto &c : cases) {
		// match_token takes a writable char pointer, so each literal is copied into a string
		// first.
		std::string text = c.text;
		q::match_substring args[q::MAX_OPT_ARGS];
		EXPECT_EQ(q::match_token(text.data(), table, args), c.token) << c.why;
		// args has no initial value, so a capture is read only for cases that expect a match and
		// name one.
		if (c.first && c.token != opt_err)
			EXPECT_EQ(capture(args[0]), c.first) << c.why;
	}
	// The loop checks args[0] alone. This match has two captures, "-3" in args[0] and "ff" in
	// args[1]. ASSERT_EQ leaves the test on a mismatch, before args is read.
	std::string pair = "pair=-3:ff";
	q::match_substring args[q::MAX_OPT_ARGS];
	ASSERT_EQ(q::match_token(pair.data(), table, args), opt_pair);
	EXPECT_EQ(capture(args[1]), "ff");
	std::string name = "name=xyz";
	ASSERT_EQ(q::match_token(name.data(), table, args), opt_name);
	EXPECT_EQ(capture(args[0]), "xyz");
}

TEST(Parser, MatchIntegers)
{
	struct {
		const char *text;
		int (*fn)(q::match_substring *, int *);
		int ret, value;
		const char *why;
	} cases[] = {
		{"0x1f", q::match_int, 0, 31, "base from the prefix"},
		{"-12", q::match_int, 0, -12, "negative"},
		{"12abc", q::match_int, 0, 12, "trailing characters are ignored"},
		{"abc", q::match_int, -q::EINVAL, 99, "no digits"},
		{"777", q::match_octal, 0, 0777, "octal"},
		{"ff", q::match_hex, 0, 255, "hex"},
	};
	for (const auto &c : cases) {
		std::string text = c.text;
		q::match_substring s = {text.data(), text.data() + text.size()};
		// 99 is a marker: the "abc" case expects it back, which shows that a failed parse leaves
		// the output untouched.
		int v = 99;
		EXPECT_EQ(c.fn(&s, &v), c.ret) << c.why;
		EXPECT_EQ(v, c.value) << c.why;
	}
	struct {
		const char *text;
		unsigned int base;
		int ret, value;
		const char *why;
	} bases[] = {
		{"0x10", 0, 0, 16, "base 0 from the prefix"},
		{"010", 0, 0, 8, "base 0 octal"},
		{"19", 8, 0, 1, "octal stops at the 9"},
		{"-7f", 16, 0, -0x7f, "hex with a sign"},
		{"", 10, -q::EINVAL, 99, "an empty capture"},
	};
	// These cases pass the base explicitly. With base 0, "0x10" gives 16 and "010" gives 8; with
	// base 8, "19" stops after the 1.
	for (const auto &c : bases) {
		std::string text = c.text;
		q::match_substring s = {text.data(), text.data() + text.size()};
		int v = 99;
		EXPECT_EQ(q::match_parse_int(&s, &v, c.base), c.ret) << c.why;
		EXPECT_EQ(v, c.value) << c.why;
	}
	std::string text = "15 and more";
	q::match_substring s = {text.data(), text.data() + 2};
	int v = 0;
	EXPECT_EQ(q::match_int(&s, &v), 0) << "only the captured bytes are parsed";
	EXPECT_EQ(v, 15);
	// match_int needs an allocation to parse, so refusing it must surface as -ENOMEM. The setting
	// outlives the call, so -1 puts it back for later tests.
	fakes::fail_allocations_after(0);
	EXPECT_EQ(q::match_int(&s, &v), -q::ENOMEM);
	fakes::fail_allocations_after(-1);
}

TEST(Parser, CopiesOfCaptures)
{
	std::string text = "abcdef";
	// The capture is "bcd", offsets 1 to 3, with text on both sides, so a copy that missed either
	// bound would show.
	q::match_substring s = {text.data() + 1, text.data() + 4};
	char buf[8];
	EXPECT_EQ(q::match_strlcpy(buf, &s, sizeof(buf)), 3u);
	EXPECT_STREQ(buf, "bcd");
	// The result is the capture's length, not the bytes copied: size 3 leaves room for "bc" and
	// the terminator, yet 3 is returned.
	EXPECT_EQ(q::match_strlcpy(buf, &s, 3), 3u);
	EXPECT_STREQ(buf, "bc") << "cut to size - 1";
	buf[0] = 'Z';
	EXPECT_EQ(q::match_strlcpy(buf, &s, 0), 3u);
	EXPECT_EQ(buf[0], 'Z') << "size 0 writes nothing";
	char *dup = q::match_strdup(&s);
	ASSERT_NE(dup, nullptr);
	EXPECT_STREQ(dup, "bcd");
	// The duplicate belongs to the caller and is released with kfree.
	q::kfree(dup);
	fakes::fail_allocations_after(0);
	EXPECT_EQ(q::match_strdup(&s), nullptr);
	fakes::fail_allocations_after(-1);
}

TEST(Parser, MatchWildcard)
{
	struct {
		const char *pattern, *text;
		bool match;
	} cases[] = {
		{"a*b*c", "axxbyyc", true}, {"a?c", "ac", false}, {"a?c", "abc", true},
		{"*", "", true},            {"", "", true},        {"", "a", false},
		{"abc", "abc", true},       {"abc", "abcd", false}, {"*c", "abcbc", true},
		{"a*", "a", true},          {"a*b", "acbcb", true}, {"a*b", "acbc", false},
		{"**", "", false},          {"*?", "", false},      {"ab*", "ab", true},
	};
	// "a*b" against "acbcb" needs a retry: the first b is not the end of the text, so the star has
	// to grow to reach the last one. A lone "*" accepts empty text, while "**" and "*?" are
	// expected to refuse it.
	for (const auto &c : cases)
		EXPECT_EQ(q::match_wildcard(c.pattern, c.text), c.match) << "'" << c.pattern << "' vs '" << c.text << "'";
}

}  // namespace
