#include "digest.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace quarn;

namespace {

TEST(Digest, Sha1OfTheEmptyMessage)
{
	char block[64] = {};
	block[0] = static_cast<char>(0x80);	// padding bit; length 0 in the last 8 bytes
	u32 digest[SHA_DIGEST_WORDS];
	u32 workspace[SHA_WORKSPACE_WORDS];

	sha_init(digest);
	EXPECT_EQ(digest[0], 0x67452301u);
	EXPECT_EQ(digest[4], 0xC3D2E1F0u);
	sha_transform(digest, block, workspace);
	const u32 expected[] = {0xda39a3ee, 0x5e6b4b0d, 0x3255bfef, 0x95601890, 0xafd80709};
	for (int i = 0; i < 5; i++)
		EXPECT_EQ(digest[i], expected[i]) << "word " << i;
}

TEST(Digest, Sha1OfAbc)
{
	char block[64] = {'a', 'b', 'c', static_cast<char>(0x80)};
	block[63] = 24;	// bit length, big-endian
	u32 digest[SHA_DIGEST_WORDS];
	u32 workspace[SHA_WORKSPACE_WORDS];

	sha_init(digest);
	sha_transform(digest, block, workspace);
	const u32 expected[] = {0xa9993e36, 0x4706816a, 0xba3e2571, 0x7850c26c, 0x9cd0d89d};
	for (int i = 0; i < 5; i++)
		EXPECT_EQ(digest[i], expected[i]) << "word " << i;
}

// The word form takes the block as the values the byte form reads
// big-endian, the split form the same words in two runs; over varied
// blocks and states all three leave the same digest.
TEST(Digest, Sha1OfWordsMatchesSha1OfBytes)
{
	u32 seed = 1;
	auto next = [&seed] { return seed = seed * 1664525 + 1013904223; };
	for (int round = 0; round < 200; round++) {
		unsigned char block[64];
		u32 words[16];
		for (int i = 0; i < 16; i++) {
			words[i] = next();
			for (int j = 0; j < 4; j++)
				block[4 * i + j] = static_cast<unsigned char>(words[i] >> (24 - 8 * j));
		}
		// The split form's two runs apart, as a key held elsewhere is.
		u32 head[4], tail[12];
		for (int i = 0; i < 16; i++)
			(i < 4 ? head[i] : tail[i - 4]) = words[i];
		u32 by_bytes[SHA_DIGEST_WORDS], by_words[SHA_DIGEST_WORDS], by_split[SHA_DIGEST_WORDS],
			workspace[SHA_WORKSPACE_WORDS];
		for (unsigned int i = 0; i < SHA_DIGEST_WORDS; i++)
			by_bytes[i] = by_words[i] = by_split[i] = next();
		sha_transform(by_bytes, reinterpret_cast<const char *>(block), workspace);
		sha_transform_words(by_words, words);
		sha_transform_split(by_split, head, tail);
		for (unsigned int i = 0; i < SHA_DIGEST_WORDS; i++) {
			ASSERT_EQ(by_words[i], by_bytes[i]) << "round " << round << " word " << i;
			ASSERT_EQ(by_split[i], by_bytes[i]) << "split form, round " << round << " word " << i;
		}
	}
}

// The fixed-tail form, from a record prepared once per tail and state,
// gives word 1 of the split form's digest for every head.
TEST(Digest, Sha1FixedTailWord1MatchesTheSplitForm)
{
	u32 seed = 7;
	auto next = [&seed] { return seed = seed * 1664525 + 1013904223; };
	for (int key = 0; key < 8; key++) {
		u32 state[SHA_DIGEST_WORDS], tail[12];
		for (u32 &word : state)
			word = next();
		for (u32 &word : tail)
			word = next();
		sha_fixed_tail fixed;
		sha_fixed_tail_prepare(&fixed, state, tail);
		for (int round = 0; round < 50; round++) {
			u32 head[4];
			for (u32 &word : head)
				word = round < 2 ? (round ? ~0u : 0) : next();
			u32 digest[SHA_DIGEST_WORDS];
			for (unsigned int i = 0; i < SHA_DIGEST_WORDS; i++)
				digest[i] = state[i];
			sha_transform_split(digest, head, tail);
			ASSERT_EQ(digest[1], sha_transform_fixed_word1(&fixed, head)) << "key " << key << " round " << round;
		}
	}
}

TEST(Digest, Md5OfTheEmptyAndAbcMessages)
{
	struct {
		const char *what;
		const char *text;
		u32 expected[4];
	} cases[] = {
		// d41d8cd98f00b204e9800998ecf8427e, as little-endian words
		{"empty", "", {0xd98c1dd4, 0x04b2008f, 0x980980e9, 0x7e42f8ec}},
		// 900150983cd24fb0d6963f7d28e17f72
		{"abc", "abc", {0x98500190, 0xb04fd23c, 0x7d3f96d6, 0x727fe128}},
	};
	for (const auto &c : cases) {
		u8 bytes[64] = {};
		size_t len = strlen(c.text);
		memcpy(bytes, c.text, len);
		bytes[len] = 0x80;
		bytes[56] = static_cast<u8>(len * 8);
		u32 in[16];
		for (int i = 0; i < 16; i++)
			in[i] = bytes[4 * i] | bytes[4 * i + 1] << 8 | bytes[4 * i + 2] << 16 |
				static_cast<u32>(bytes[4 * i + 3]) << 24;
		u32 hash[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
		md5_transform(hash, in);
		for (int i = 0; i < 4; i++)
			EXPECT_EQ(hash[i], c.expected[i]) << c.what << " word " << i;
	}
}

TEST(Digest, HalfMd4)
{
	u32 buf[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
	u32 in[8];
	for (u32 i = 0; i < 8; i++)
		in[i] = (i + 1) * 0x01010101u;
	u32 result = half_md4_transform(buf, in);
	const u32 expected[] = {0xa0e38f45, 0x88c2ed78, 0x03f6c743, 0x5c63db0d};
	for (int i = 0; i < 4; i++)
		EXPECT_EQ(buf[i], expected[i]) << "word " << i;
	EXPECT_EQ(result, buf[1]) << "returns the new second word";
}

}  // namespace
