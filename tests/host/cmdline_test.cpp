// Integers, lists, sizes and argument vectors from option text.
#include "cmdline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes.h"
#include "gfp.h"

namespace q = quarn;

namespace {

TEST(Cmdline, GetOption)
{
	struct {
		const char *text;
		int ret, value;
		size_t cursor;
		const char *why;
	} cases[] = {
		{"7", 1, 7, 1, "a lone number"},
		{"7,8", 2, 7, 2, "a comma is consumed"},
		{"7-", 3, 7, 1, "a dash is not"},
		{"0x10", 1, 16, 4, "base from the prefix"},
		{"-3", 1, -3, 2, "negative"},
		{"x", 0, -1, 0, "no number, cursor unchanged"},
		{"-", 0, -1, 0, "a lone minus is no number"},
		{"", 0, -1, 0, "end of text"},
	};
	for (const auto &c : cases) {
		char *cur = const_cast<char *>(c.text);
		int v = -1;
		EXPECT_EQ(q::get_option(&cur, &v), c.ret) << c.why;
		EXPECT_EQ(v, c.value) << c.why;
		EXPECT_EQ(static_cast<size_t>(cur - c.text), c.cursor) << c.why;
	}
	char *null_cursor = nullptr;
	int v;
	EXPECT_EQ(q::get_option(&null_cursor, &v), 0);
}

TEST(Cmdline, GetOptions)
{
	struct {
		const char *text;
		int nints;
		std::vector<int> values;
		size_t stop;
		const char *why;
	} cases[] = {
		{"1,2-5,9", 10, {1, 2, 3, 4, 5, 9}, 7, "ranges expand"},
		{"1-3,7", 10, {1, 2, 3, 7}, 5, "the upper bound is parsed as the next value"},
		{"4-4", 10, {4}, 3, "a-a yields a once"},
		{"5-2,8", 10, {}, 2, "a falling range stops without counting its lower value"},
		{"1,2-5,9", 3, {1, 2}, 4, "nints 3: only ints[1] and ints[2]"},
		{"1-100", 5, {1, 2, 3, 4}, 2, "a range is cut at the end of the array"},
		{"3,x", 10, {3}, 2, "stops at a non-number"},
		{"", 10, {}, 0, "empty"},
	};
	for (const auto &c : cases) {
		// One guard slot past the nints the parser owns.
		std::vector<int> ints(c.nints + 1, -7);
		char *stop = q::get_options(c.text, c.nints, ints.data());
		ASSERT_EQ(ints[0], static_cast<int>(c.values.size())) << c.why;
		EXPECT_EQ(std::vector<int>(ints.begin() + 1, ints.begin() + 1 + ints[0]), c.values) << c.why;
		EXPECT_EQ(static_cast<size_t>(stop - c.text), c.stop) << c.why;
		EXPECT_EQ(ints[c.nints], -7) << c.why << ": nothing is stored past ints[nints - 1]";
	}
}

TEST(Cmdline, Memparse)
{
	struct {
		const char *text;
		unsigned long long value;
		size_t end;
		const char *why;
	} cases[] = {
		{"4k", 4096, 2, "k is 2^10 and is consumed"},
		{"4K", 4096, 2, "either case"},
		{"0x10M", 16ULL << 20, 5, "hex with M"},
		{"3G", 3ULL << 30, 2, "G"},
		{"2T", 2ULL << 40, 2, "T"},
		{"1p", 1ULL << 50, 2, "P"},
		{"1E", 1ULL << 60, 2, "E"},
		{"16E", 0, 3, "bits shifted out are lost"},
		{"12Q", 12, 2, "an unknown letter is left"},
		{"077", 63, 3, "octal"},
	};
	for (const auto &c : cases) {
		char *end = nullptr;
		EXPECT_EQ(q::memparse(c.text, &end), c.value) << c.why;
		EXPECT_EQ(static_cast<size_t>(end - c.text), c.end) << c.why;
	}
	EXPECT_EQ(q::memparse("1m", nullptr), 1ULL << 20) << "end may be null";
}

TEST(Cmdline, ArgvSplit)
{
	int argc = -1;
	char **argv = q::argv_split(q::GFP_KERNEL, "  /sbin/helper  -a\tb\n", &argc);
	ASSERT_NE(argv, nullptr);
	EXPECT_EQ(argc, 3);
	EXPECT_STREQ(argv[0], "/sbin/helper");
	EXPECT_STREQ(argv[1], "-a");
	EXPECT_STREQ(argv[2], "b");
	EXPECT_EQ(argv[3], nullptr);
	q::argv_free(argv);

	argv = q::argv_split(q::GFP_KERNEL, " \t ", nullptr);
	ASSERT_NE(argv, nullptr) << "white space only is an empty vector";
	EXPECT_EQ(argv[0], nullptr);
	q::argv_free(argv);

	argv = q::argv_split(q::GFP_KERNEL, "\"a b\"", &argc);
	ASSERT_NE(argv, nullptr);
	EXPECT_EQ(argc, 2) << "no quoting";
	q::argv_free(argv);

	for (long n = 0; n < 2; n++) {
		fakes::fail_allocations_after(n);
		EXPECT_EQ(q::argv_split(q::GFP_KERNEL, "a b", &argc), nullptr) << "allocation " << n << " fails";
		fakes::fail_allocations_after(-1);
	}
}

}  // namespace
