// Byte-string and memory-range routines.
#include "kernel_errno.h"

#include "errno.h"
#include "string.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace q = quarn;

namespace {

TEST(String, Lengths)
{
	EXPECT_EQ(q::strlen(""), 0u);
	EXPECT_EQ(q::strlen("abc"), 3u);
	// The byte at index 4 is not a NUL, so the limit is what ends the count.
	EXPECT_EQ(q::strnlen("abcdef", 4), 4u) << "stops after max bytes";
	EXPECT_EQ(q::strnlen("ab", 4), 2u);
	EXPECT_EQ(q::strnlen("ab", 0), 0u);
}

TEST(String, BoundedCopyAndConcatenate)
{
	char buf[8];
	memset(buf, 'Z', sizeof(buf));
	// The return value is the source length, 6, however much fits. Size 4 leaves room for three
	// characters and the NUL, so a result of size or more tells the caller the text was cut.
	EXPECT_EQ(q::strlcpy(buf, "abcdef", 4), 6u);
	EXPECT_STREQ(buf, "abc");
	memset(buf, 'Z', sizeof(buf));
	EXPECT_EQ(q::strlcpy(buf, "abcdef", 0), 6u);
	EXPECT_EQ(buf[0], 'Z') << "size 0 writes nothing";

	char cat[5] = "abc";
	// Reports the length the whole result would have, 3 + 3 = 6. Of the five bytes, three are in
	// use and one is for the NUL, so one more character fits.
	EXPECT_EQ(q::strlcat(cat, "def", sizeof(cat)), 6u);
	EXPECT_STREQ(cat, "abcd");
	char full[8] = "abcdefg";
	// The 9 is the full destination length plus the source, 7 + 2. It is not size plus source,
	// which would be 6.
	EXPECT_EQ(q::strlcat(full, "xy", 4), 9u);
	EXPECT_STREQ(full, "abcdefg") << "no NUL within size: nothing written";

	char s[16] = "ab";
	EXPECT_EQ(q::strcat(s, "cd"), s);
	EXPECT_STREQ(s, "abcd");
	// Here n limits the bytes taken from the source and not the size of the destination, and a NUL
	// is still added after them.
	q::strncat(s, "efgh", 2);
	EXPECT_STREQ(s, "abcdef");
	q::strncat(s, "zz", 0);
	EXPECT_STREQ(s, "abcdef") << "n 0 changes nothing";
}

TEST(String, InlineCopiesAndCompares)
{
	char buf[8];
	EXPECT_STREQ(q::strcpy(buf, "hey"), "hey");
	char pad[6];
	// Byte 5 lies beyond n and must keep its Z, which shows that the padding stops at n.
	memset(pad, 'Z', sizeof(pad));
	q::strncpy(pad, "ab", 5);
	// Compared as six bytes with a length, because a C-string compare would end at the first NUL
	// and miss the padding.
	EXPECT_EQ(std::string(pad, 6), std::string("ab\0\0\0Z", 6)) << "pads with NULs up to n";
	EXPECT_LT(q::strcmp("abc", "abd"), 0);
	// As an unsigned byte 0xe9 is 233 and so above a, which is 97. Signed it would be -23 and sort
	// first.
	EXPECT_GT(q::strcmp("\xe9", "a"), 0) << "bytes compare unsigned";
	EXPECT_EQ(q::strcmp("same", "same"), 0);
	EXPECT_EQ(q::strncmp("abcx", "abcy", 3), 0);
	EXPECT_NE(q::strncmp("abcx", "abcy", 4), 0);
}

TEST(String, CaseInsensitiveCompare)
{
	// The n column applies to the bounded compare alone. That is why abc and abd with n 2 differ
	// in one result and are equal in the other.
	struct {
		const char *a, *b;
		size_t n;
		int sign_cmp, sign_ncmp;
		const char *why;
	} cases[] = {
		{"Hello", "hELLO", 5, 0, 0, "ASCII folds"},
		{"\xc9", "\xe9", 1, 0, 0, "Latin-1 letters fold too"},
		{"abc", "abd", 2, -1, 0, "n stops the bounded compare"},
		{"ab", "abc", 3, -1, -1, "a shorter string is smaller"},
		{"B", "a", 1, 1, 1, "difference after folding"},
	};
	// The size of a difference is not part of the check, so results are reduced to -1, 0 or 1.
	auto sign = [](int v) { return (v > 0) - (v < 0); };
	for (const auto &c : cases) {
		EXPECT_EQ(sign(q::strcasecmp(c.a, c.b)), c.sign_cmp) << c.why;
		EXPECT_EQ(sign(q::strncasecmp(c.a, c.b, c.n)), c.sign_ncmp) << c.why;
	}
	EXPECT_EQ(q::strncasecmp("a", "b", 0), 0) << "n 0 compares nothing";
	// The two functions differ when one string ends: 0 - 65 here on the raw byte, and 0 - 97 below
	// on the lowered one.
	EXPECT_EQ(q::strncasecmp("", "A", 1), -'A') << "an end compares the raw bytes";
	EXPECT_EQ(q::strcasecmp("", "A"), -'a') << "the unbounded compare lowers first";
}

TEST(String, Searches)
{
	const char *s = "hello";
	EXPECT_EQ(q::strchr(s, 'l'), s + 2);
	EXPECT_EQ(q::strchr(s, 0), s + 5) << "0 finds the terminator";
	EXPECT_EQ(q::strchr(s, 'z'), nullptr);
	EXPECT_EQ(q::strchrnul(s, 'z'), s + 5);
	EXPECT_EQ(q::strrchr(s, 'l'), s + 3);
	EXPECT_EQ(q::strrchr(s, 0), s + 5);
	EXPECT_EQ(q::strrchr(s, 'z'), nullptr);
	// Two bytes cover only h and e, and the first l is at index 2.
	EXPECT_EQ(q::strnchr(s, 2, 'l'), nullptr) << "only within n bytes";
	EXPECT_EQ(q::strnchr(s, 3, 'l'), s + 2);
	EXPECT_EQ(q::strnchr(s, 10, 0), nullptr) << "a NUL is never found";
	EXPECT_EQ(q::strspn("aabxa", "ab"), 3u);
	EXPECT_EQ(q::strcspn("xyzab", "ba"), 3u);
	const char *t = "xyzab";
	EXPECT_EQ(q::strpbrk(t, "ba"), t + 3);
	EXPECT_EQ(q::strpbrk(t, "q"), nullptr);
	EXPECT_EQ(q::strstr(t, ""), t) << "empty needle";
	EXPECT_EQ(q::strstr(t, "za"), t + 2);
	EXPECT_EQ(q::strstr(t, "abc"), nullptr);
	// The match takes offsets 3 and 4, so a length of 5 just includes it and 4 cuts off its last
	// byte.
	EXPECT_EQ(q::strnstr(t, "ab", 5), t + 3);
	EXPECT_EQ(q::strnstr(t, "ab", 4), nullptr) << "the match must lie in the first len bytes";
}

TEST(String, Strsep)
{
	// An array and not a literal, because strsep writes a NUL over each separator it finds.
	char buf[] = "a,,b";
	char *cursor = buf;
	std::vector<std::string> tokens;
	// Two commas in a row give an empty token, so the loop has to stop on a null pointer and not
	// on empty text. The last token sets the cursor to null, and the next call then ends the loop.
	while (char *tok = q::strsep(&cursor, ","))
		tokens.push_back(tok);
	EXPECT_EQ(tokens, (std::vector<std::string>{"a", "", "b"}));
	EXPECT_EQ(cursor, nullptr);
	EXPECT_EQ(q::strsep(&cursor, ","), nullptr) << "a null cursor yields null";
}

TEST(String, SpacesAndTrim)
{
	EXPECT_STREQ(q::skip_spaces(" \t\nx "), "x ");
	// strim cuts the trailing spaces by writing a NUL into the buffer and skips the leading ones
	// by returning a later pointer. The caller must use the returned pointer, and must keep the
	// original one if the memory has to be freed.
	char buf[] = "  x  ";
	char *r = q::strim(buf);
	EXPECT_EQ(r, buf + 2);
	EXPECT_STREQ(r, "x");
	char empty[] = "";
	EXPECT_EQ(q::strim(empty), empty);
	char spaces[] = "   ";
	EXPECT_STREQ(q::strim(spaces), "");
}

TEST(String, SysfsStreqAndStrtobool)
{
	// One trailing newline on either side is ignored, as text written through sysfs often ends in
	// one. A second newline makes the strings differ.
	struct {
		const char *a, *b;
		bool eq;
	} cases[] = {
		{"abc", "abc", true}, {"abc", "abc\n", true}, {"abc\n", "abc", true},
		{"abc\n\n", "abc", false}, {"abc", "abd", false}, {"ab", "abc", false},
	};
	for (const auto &c : cases)
		EXPECT_EQ(q::sysfs_streq(c.a, c.b), c.eq) << "'" << c.a << "' vs '" << c.b << "'";

	struct {
		const char *text;
		int ret;
		bool value;
	} bools[] = {
		{"y", 0, true}, {"Yes", 0, true}, {"1", 0, true}, {"n", 0, false}, {"No", 0, false},
		{"0", 0, false}, {"on", -q::EINVAL, true}, {"off", -q::EINVAL, true}, {"", -q::EINVAL, true},
	};
	for (const auto &c : bools) {
		// Starts as true so that the rows expecting false prove a write, and the failing rows show
		// that the value is left alone.
		bool v = true;
		EXPECT_EQ(q::strtobool(c.text, &v), c.ret) << c.text;
		EXPECT_EQ(v, c.value) << c.text;
	}
}

TEST(String, MemoryRanges)
{
	// Runtime bytes, so the compiler cannot fold the compare itself.
	std::vector<unsigned char> a = {'a', 'b', 'c', 0xff}, b = {'a', 'b', 'd', 0x01};
	EXPECT_EQ(q::memcmp(a.data(), b.data(), 3), 'c' - 'd');
	// 0xff - 0x01 is 254 with unsigned bytes. With signed ones it would be -2 and the order would
	// flip.
	EXPECT_EQ(q::memcmp(a.data() + 3, b.data() + 3, 1), 0xfe) << "unsigned difference";
	EXPECT_EQ(q::memcmp(a.data(), b.data(), 0), 0);
	EXPECT_EQ(q::memcmp(a.data(), a.data(), 4), 0);
	const char m[] = "abcabc";
	EXPECT_EQ(q::memchr(m, 'c', 6), m + 2);
	EXPECT_EQ(q::memchr(m, 'z', 6), nullptr);
	char scan[] = "abc";
	EXPECT_EQ(q::memscan(scan, 'z', 3), scan + 3) << "absent: one past the range";
	EXPECT_EQ(q::memscan(scan, 'b', 3), scan + 1);
}

TEST(String, MemchrInv)
{
	// The alignment makes the offsets below predictable: a start of 3 has five bytes before the
	// first aligned word, and a start of 0 has none.
	alignas(8) unsigned char buf[64] = {};
	// Offsets chosen around the word loop's aligned prefix and tail.
	struct {
		// other counts from start and not from the beginning of buf, and -1 means that no byte
		// differs. With start 3, other 4 is buf[7], the last byte before the aligned words, and
		// other 20 is buf[23], the last byte of an aligned word. With start 1 and length 50, other
		// 49 is buf[50], past the last whole word.
		size_t start, len;
		long other;
		const char *why;
	} cases[] = {
		{0, 20, 19, "a 20-byte range whose last byte differs"},
		{0, 20, -1, "20 zero bytes"},
		{0, 16, 15, "short range: byte loop"},
		{3, 40, 4, "in the unaligned prefix"},
		{3, 40, 20, "inside a word"},
		{1, 50, 49, "in the tail"},
		{5, 30, -1, "all equal across prefix, words and tail"},
	};
	for (const auto &c : cases) {
		memset(buf, 0, sizeof(buf));
		if (c.other >= 0)
			buf[c.start + c.other] = 1;
		void *r = q::memchr_inv(buf + c.start, 0, c.len);
		if (c.other < 0)
			EXPECT_EQ(r, nullptr) << c.why;
		else
			EXPECT_EQ(r, buf + c.start + c.other) << c.why;
	}
	memset(buf, 0xAA, sizeof(buf));
	EXPECT_EQ(q::memchr_inv(buf, 0xAA, 64), nullptr) << "the byte is replicated into every lane";
	// No byte matches, so the first one is the answer.
	EXPECT_EQ(q::memchr_inv(buf, 0xAB, 64), buf);
}

TEST(String, MemzeroExplicit)
{
	// Filled with a non-zero value first, so the zeros read back can only come from the call.
	unsigned char secret[12];
	memset(secret, 0x5A, sizeof(secret));
	q::memzero_explicit(secret, sizeof(secret));
	for (unsigned char b : secret)
		EXPECT_EQ(b, 0);
}

}  // namespace
