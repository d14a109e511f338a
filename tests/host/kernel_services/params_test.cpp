// The parameter splitter, the standard types, strings and arrays, and the
// attribute files' show and store.
#include "../kernel_errno.h"

#include <string>
#include <utility>
#include <vector>

#include "err.h"
#include "errno.h"
#include "fake_services.h"
#include "../fakes.h"
#include "moduleparam.h"
#include "panic.h"

using namespace quarn;

namespace {

// Every word the splitter hands to the unknown handler.
std::vector<std::pair<std::string, std::string>> words;
// What record_word answers: 0 means the word was handled, and a negative value is an error that
// ends the parse.
int unknown_result;

int record_word(char *param, char *val, const char *, void *)
{
	// A word without an equals sign arrives with a null value and is stored as "(none)", which
	// keeps it apart from "e=", whose value is an empty string.
	words.emplace_back(param, val ? val : "(none)");
	return unknown_result;
}

class ParamsTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		words.clear();
		unknown_result = 0;
		fakes::clear_kernel_log();
		fake_services::reset();
	}

	// Returns what the splitter returns: null when the whole text was parsed, an error pointer, or
	// the text after a bare "--". The default levels of -1 to -1 select the entries whose level is
	// -1.
	char *parse(const char *text, const module_param_entry *params = nullptr, unsigned int num = 0,
		    s16 min_level = -1, s16 max_level = -1)
	{
		// The splitter writes terminators into its text, so it gets a copy it may change.
		text_ = text;
		return param_parse_argument_string("Booting kernel", text_.data(), params, num,
						   min_level, max_level, nullptr, record_word);
	}

	// A member and not a local, because the returned rest and charp values point into it. They are
	// valid until the next parse replaces the text.
	std::string text_;
};

TEST_F(ParamsTest, SplittingWords)
{
	struct {
		const char *what;
		const char *text;
		std::vector<std::pair<std::string, std::string>> words;
	} cases[] = {
		{"a quoted value keeps its blanks", "foo=\"a b\" bar",
		 {{"foo", "a b"}, {"bar", "(none)"}}},
		{"a leading equals sign is part of the name", "=abc", {{"=abc", "(none)"}}},
		{"only the first equals sign splits", "a=b=c", {{"a", "b=c"}}},
		{"a quoted word loses its quotes", "\"x y\"", {{"x y", "(none)"}}},
		{"white space around words", "  one\ttwo=2  ", {{"one", "(none)"}, {"two", "2"}}},
		{"an empty value", "e=", {{"e", ""}}},
	};
	for (const auto &c : cases) {
		words.clear();
		EXPECT_EQ(parse(c.text), nullptr) << c.what;
		EXPECT_EQ(words, c.words) << c.what;
	}
}

TEST_F(ParamsTest, ABareDoubleDashReturnsTheRest)
{
	char *rest = parse("a=1 -- init=/bin/sh x");
	ASSERT_NE(rest, nullptr);
	ASSERT_FALSE(IS_ERR(rest));
	EXPECT_STREQ(rest, "init=/bin/sh x");
	EXPECT_EQ(words.size(), 1u) << "nothing after the dashes is parsed";
	words.clear();
	// Only a "--" standing alone ends the parse; here it is a name with the value x, so it reaches
	// record_word.
	rest = parse("--=x");
	EXPECT_EQ(rest, nullptr) << "\"--\" with a value is an ordinary word";
	EXPECT_EQ(words.size(), 1u);
}

int my_param;
// Both entries write my_param and differ in level, -1 and 3, so the level range passed to parse
// decides which of them can be set.
const module_param_entry int_params[] = {
	{"my_param", &param_ops_int, 0644, -1, 0, &my_param},
	{"other-name", &param_ops_int, 0644, 3, 0, &my_param},
};

TEST_F(ParamsTest, HyphenAndUnderscoreMatchEachOther)
{
	my_param = 0;
	EXPECT_EQ(parse("my-param=1", int_params, 2), nullptr);
	EXPECT_EQ(my_param, 1);
	// The range 3 to 3 is needed to reach other-name; the default range would skip it and leave
	// my_param at 1.
	EXPECT_EQ(parse("other_name=5", int_params, 2, 3, 3), nullptr);
	EXPECT_EQ(my_param, 5) << "underscore in the text, hyphen in the name";
	EXPECT_TRUE(words.empty());
	EXPECT_TRUE(parameq("a-b_c", "a_b-c"));
	EXPECT_FALSE(parameq("ab", "abc"));
	// Only the first two characters are compared, so the differing third one does not matter.
	EXPECT_TRUE(parameqn("abc", "abd", 2));
}

TEST_F(ParamsTest, ALevelOutsideTheRangeIsSkippedSilently)
{
	my_param = 0;
	// The name matches but its level 3 lies outside -1 to -1, so the value is not stored and the
	// word does not go to record_word either.
	EXPECT_EQ(parse("other-name=9", int_params, 2, -1, -1), nullptr);
	EXPECT_EQ(my_param, 0);
	EXPECT_TRUE(words.empty()) << "the word counts as handled";
	EXPECT_EQ(fakes::kernel_log(), "");
}

TEST_F(ParamsTest, UnknownWords)
{
	// The handler's error comes back as the result of the parse, and "later" is never split off.
	unknown_result = -ENOENT;
	char *r = parse("nosuch=1 later");
	EXPECT_EQ(PTR_ERR(r), -ENOENT);
	EXPECT_EQ(fakes::kernel_log(), "\0013Booting kernel: Unknown parameter `nosuch'\n");
	EXPECT_EQ(words.size(), 1u) << "the parse stops at the first error";

	fakes::clear_kernel_log();
	text_ = "nosuch";
	// Called directly because parse always passes record_word, and this case needs a null handler.
	r = param_parse_argument_string("Setting", text_.data(), nullptr, 0, -1, -1, nullptr,
					nullptr);
	EXPECT_EQ(PTR_ERR(r), -ENOENT) << "no handler: unknown";
}

u8 byte_value;
short short_value;
unsigned short ushort_value;
unsigned int uint_value;
long long_value;
unsigned long ulong_value;
unsigned long long ullong_value;
bool bool_value;
int bint_value;
bool invbool_value;

// The order matters: other tests use index 3 for the int and index 8 for the bool, and one passes
// only the first entry to get the byte.
const module_param_entry typed_params[] = {
	{"b", &param_ops_byte, 0644, -1, 0, &byte_value},
	{"s", &param_ops_short, 0644, -1, 0, &short_value},
	{"us", &param_ops_ushort, 0644, -1, 0, &ushort_value},
	{"i", &param_ops_int, 0644, -1, 0, &my_param},
	{"u", &param_ops_uint, 0644, -1, 0, &uint_value},
	{"l", &param_ops_long, 0644, -1, 0, &long_value},
	{"ul", &param_ops_ulong, 0644, -1, 0, &ulong_value},
	{"ull", &param_ops_ullong, 0644, -1, 0, &ullong_value},
	{"bo", &param_ops_bool, 0644, -1, 0, &bool_value},
	{"bi", &param_ops_bint, 0644, -1, 0, &bint_value},
	{"ib", &param_ops_invbool, 0644, -1, 0, &invbool_value},
};

// Reads a parameter back through its own get routine, whose return value is the length of the
// text; a negative one becomes "error" and the number.
std::string get(const char *name)
{
	char page[4096];
	for (const auto &p : typed_params)
		if (std::string(p.name) == name) {
			int n = p.ops->get(page, &p);
			return n < 0 ? "error " + std::to_string(n) : std::string(page, n);
		}
	return "no such parameter";
}

TEST_F(ParamsTest, StandardTypes)
{
	// The rows depend on their order, since the variables keep their values from one to the next.
	// A row that expects an error shows what an earlier row stored: "b=256" is refused and still
	// shows 255, and "bo=maybe" still shows the N from "bo=n".
	struct {
		const char *what;
		const char *text;
		long result;
		const char *name;
		const char *shown;
	} cases[] = {
		{"byte", "b=255", 0, "b", "255"},
		{"byte out of range", "b=256", -ERANGE, "b", "255"},
		{"short, negative", "s=-300", 0, "s", "-300"},
		{"short out of range", "s=40000", -ERANGE, "s", "-300"},
		{"ushort, hexadecimal", "us=0x10", 0, "us", "16"},
		{"int, octal", "i=010", 0, "i", "8"},
		{"int, a trailing newline", "i=7\n", 0, "i", "7"},
		{"int, letters after the digits", "i=7x", -EINVAL, "i", "7"},
		{"uint", "u=4294967295", 0, "u", "4294967295"},
		{"long", "l=-5", 0, "l", "-5"},
		{"ulong", "ul=123", 0, "ul", "123"},
		{"ullong", "ull=18446744073709551615", 0, "ull", "18446744073709551615"},
		{"bool without value is set", "bo", 0, "bo", "Y"},
		{"bool n", "bo=n", 0, "bo", "N"},
		{"bool junk", "bo=maybe", -EINVAL, "bo", "N"},
		{"bint", "bi=y", 0, "bi", "1"},
		{"invbool stores the negation, shows the value given", "ib=1", 0, "ib", "Y"},
		{"invbool needs a value", "ib", -EINVAL, "ib", "Y"},
	};
	for (const auto &c : cases) {
		char *r = parse(c.text, typed_params, sizeof(typed_params) / sizeof(typed_params[0]));
		// Success is a null pointer, which is turned into 0 so that both outcomes fit one column.
		EXPECT_EQ(r ? PTR_ERR(r) : 0, c.result) << c.what;
		EXPECT_EQ(get(c.name), c.shown) << c.what;
	}
}

TEST_F(ParamsTest, AByteSetTo256IsInvalid)
{
	byte_value = 1;
	// A count of 1 limits the table to its first entry, the byte; 256 is one more than it can
	// hold.
	char *r = parse("b=256", typed_params, 1);
	EXPECT_EQ(PTR_ERR(r), -ERANGE);
	EXPECT_EQ(byte_value, 1) << "unchanged on error";
	EXPECT_EQ(fakes::kernel_log(), "\0013Booting kernel: `256' invalid for parameter `b'\n");

	invbool_value = true;
	fakes::clear_kernel_log();
	// A missing value is printed as an empty pair of quotes.
	parse("ib", typed_params, sizeof(typed_params) / sizeof(typed_params[0]));
	EXPECT_EQ(fakes::kernel_log(), "\0013Booting kernel: `' invalid for parameter `ib'\n");
}

char *charp_value;
const module_param_entry charp_param = {"path", &param_ops_charp, 0644, -1, 0, &charp_value};

TEST_F(ParamsTest, CharpPointsIntoTheTextAtBootAndCopiesLater)
{
	charp_value = nullptr;
	EXPECT_EQ(parse("path=/boot", &charp_param, 1), nullptr);
	EXPECT_STREQ(charp_value, "/boot");
	EXPECT_TRUE(charp_value >= text_.data() && charp_value < text_.data() + text_.size())
		<< "before the slab allocator the value stays in the command line";

	// From here on a set has to copy: the arrays below are locals, while charp_value is global and
	// would be left pointing at them.
	fake_services::set_slab_ready(true);
	char first[] = "/first";
	ASSERT_EQ(charp_param.ops->set(first, &charp_param), 0);
	EXPECT_STREQ(charp_value, "/first");
	EXPECT_NE(charp_value, first) << "a copy";
	char second[] = "/second";
	ASSERT_EQ(charp_param.ops->set(second, &charp_param), 0);
	EXPECT_STREQ(charp_value, "/second");

	// 0 makes the next allocation fail and -1 lifts that again. The new copy must be obtained
	// before the old one is given up, which is why "/second" is still there.
	fakes::fail_allocations_after(0);
	char third[] = "/third";
	EXPECT_EQ(charp_param.ops->set(third, &charp_param), -ENOMEM);
	fakes::fail_allocations_after(-1);
	EXPECT_STREQ(charp_value, "/second") << "the old value survives a failed set";

	// Allocations work again at this point, so it is the length of 1025 characters that causes the
	// refusal.
	std::string long_text(1025, 'x');
	EXPECT_EQ(charp_param.ops->set(long_text.data(), &charp_param), -ENOSPC);
	EXPECT_EQ(fakes::kernel_log(), "\0013path: string parameter too long\n");
	// Releases the copy of "/second" that the parameter still holds.
	module_params_destroy(&charp_param, 1);
}

char string_buf[8];
// The size includes the terminator: 8 bytes hold the 7 characters of "1234567", while "12345678"
// would need 9.
module_param_string_desc string_desc = {sizeof(string_buf), string_buf};
const module_param_entry string_param = {"name", &param_ops_string, 0644, -1, 0, &string_desc};

TEST_F(ParamsTest, StringsMustFitTheirBuffer)
{
	EXPECT_EQ(parse("name=1234567", &string_param, 1), nullptr);
	EXPECT_STREQ(string_buf, "1234567");
	char *r = parse("name=12345678", &string_param, 1);
	EXPECT_EQ(PTR_ERR(r), -ENOSPC);
	// Two messages appear, one from the string type and one from the splitter, which says "too
	// large" for -ENOSPC where other errors get "invalid".
	EXPECT_EQ(fakes::kernel_log(), "\0013name: string doesn't fit in 7 chars.\n"
				       "\0013Booting kernel: `12345678' too large for parameter `name'\n");
	EXPECT_STREQ(string_buf, "1234567");
}

int array_values[3];
unsigned int array_count;
// Gives the limit of 3 elements, the size of one, where to store the count, the element type's
// routines and the storage.
module_param_array_desc array_desc = {3, sizeof(int), &array_count, &param_ops_int, array_values};
const module_param_entry array_param = {"list", &param_array_ops, 0644, -1, 0, &array_desc};

TEST_F(ParamsTest, Arrays)
{
	EXPECT_EQ(parse("list=4,5", &array_param, 1), nullptr);
	EXPECT_EQ(array_count, 2u);
	char page[4096];
	// 3 is the length of "4,5"; no newline is added at this level.
	EXPECT_EQ(array_param.ops->get(page, &array_param), 3);
	EXPECT_STREQ(page, "4,5");

	// The first three values are stored one by one before the fourth is refused. The commas have
	// been overwritten with terminators by then, so the splitter's message shows only `1'.
	char *r = parse("list=1,2,3,4", &array_param, 1);
	EXPECT_EQ(PTR_ERR(r), -EINVAL);
	EXPECT_EQ(array_count, 3u) << "the elements before the failure stay";
	EXPECT_EQ(array_values[2], 3);
	EXPECT_EQ(fakes::kernel_log(), "\0013list: can only take 3 arguments\n"
				       "\0013Booting kernel: `1' invalid for parameter `list'\n");

	fakes::clear_kernel_log();
	// 9 is stored and counted before x is rejected, so a failed set can leave the array partly
	// changed.
	r = parse("list=9,x", &array_param, 1);
	EXPECT_EQ(PTR_ERR(r), -EINVAL);
	EXPECT_EQ(array_count, 1u);
	EXPECT_EQ(array_values[0], 9);
}

int unsafe_value;
const module_param_entry unsafe_param = {"danger", &param_ops_int, 0644, -1,
					 KERNEL_PARAM_FL_UNSAFE, &unsafe_value};

TEST_F(ParamsTest, AttributeFiles)
{
	char page[4096];
	bool_value = true;
	// Entry 8 is the bool "bo"; the result 2 counts the Y and the newline that the file adds to
	// the bare value.
	EXPECT_EQ(param_attr_show(&typed_params[8], page), 2);
	EXPECT_STREQ(page, "Y\n") << "a bool file shows Y and a newline";

	char text[] = "12";
	// The given length of 3 comes back as it was, although the text has only two characters before
	// its terminator.
	EXPECT_EQ(param_attr_store(&typed_params[3], text, 3), 3) << "the written length";
	EXPECT_EQ(my_param, 12);
	char bad[] = "zz";
	EXPECT_EQ(param_attr_store(&typed_params[3], bad, 2), -EINVAL);

	// With a null get routine the file cannot be shown and gives -EPERM, while mode 0200 still
	// makes it writable.
	const module_param_ops getless = {0, param_set_int, nullptr, nullptr};
	const module_param_entry no_get = {"w", &getless, 0200, -1, 0, &my_param};
	EXPECT_EQ(param_attr_show(&no_get, page), -EPERM);
	EXPECT_TRUE(param_attr_writable(&no_get));
	const module_param_entry ro = {"r", &param_ops_int, 0444, -1, 0, &my_param};
	EXPECT_FALSE(param_attr_writable(&ro)) << "mode 0444 has no store routine";

	// Checked before the store, so that the taint seen after it can only come from that store.
	EXPECT_FALSE(test_taint(TAINT_USER));
	char one[] = "1";
	EXPECT_EQ(param_attr_store(&unsafe_param, one, 1), 1);
	EXPECT_TRUE(test_taint(TAINT_USER)) << "an unsafe parameter taints the kernel";
	EXPECT_EQ(fakes::kernel_log(), "\0014Setting dangerous option danger - tainting kernel\n");
}

}  // namespace
