// lookup3: the reference values of its author's test driver, and the word
// form agreeing with the byte form on whole words.
#include "kernel_errno.h"

#include "jhash.h"

using namespace quarn;

TEST(Jhash, ReferenceValues)
{
	const char *text = "Four score and seven years ago";
	struct {
		const void *key;
		u32 length;
		u32 initval;
		u32 hash;
	} cases[] = {
		{"", 0, 0, 0xdeadbeef},	   // nothing mixed in
		{"", 0, 0xdeadbeef, 0xbd5b7dde},
		{text, 30, 0, 0x17770551},
		{text, 30, 1, 0xcd628161},
	};
	for (auto &c : cases)
		EXPECT_EQ(c.hash, jhash(c.key, c.length, c.initval)) << c.length << " " << c.initval;
}

TEST(Jhash, WordFormMatchesTheBytesOfWholeWords)
{
	const u32 words[] = {0x01020304, 0x05060708, 0x090a0b0c, 0x0d0e0f10, 0x11121314};
	for (u32 n = 0; n <= 5; n++)
		EXPECT_EQ(jhash(words, n * 4, 7), jhash2(words, n, 7)) << n << " words";
	EXPECT_EQ(jhash2(words, 1, 9), jhash_1word(words[0], 9));
	EXPECT_EQ(jhash2(words, 3, 9), jhash_3words(words[0], words[1], words[2], 9));
}
