// Raw compression functions of MD5, SHA-1 and a reduced MD4. The caller
// owns the state words and does all padding and length handling; these
// only mix one block into the state.
#pragma once

#include "types.h"

namespace quarn {

constexpr unsigned int MD5_DIGEST_WORDS = 4;
constexpr unsigned int MD5_MESSAGE_BYTES = 64;
constexpr unsigned int SHA_DIGEST_WORDS = 5;
constexpr unsigned int SHA_MESSAGE_BYTES = 64;
constexpr unsigned int SHA_WORKSPACE_WORDS = 16;

// One block as sixteen words in host (little-endian) order.
void md5_transform(u32 *hash, const u32 *in);

void sha_init(u32 *digest);
// data is 64 bytes read as big-endian words; workspace is the caller's
// 16-word message-schedule window and is left holding its last words.
void sha_transform(u32 *digest, const char *data, u32 *workspace);
// The same compression of a block given as its sixteen message words (the
// values sha_transform reads big-endian), with no workspace: for callers
// that build their block from words and would only byte-swap it.
void sha_transform_words(u32 *digest, const u32 *words);
// The same with the block's first four words from head and the other
// twelve from tail: a block whose last twelve words are fixed (a key) is
// never copied together.
void sha_transform_split(u32 *digest, const u32 *head, const u32 *tail);

// A block whose last twelve words and chaining state never change (a keyed
// hash of four words) worked out ahead as far as its head allows: round 0
// but for its message word, the parts of rounds 1-4 that do not depend on
// the head, each of rounds 5-15's round constant plus message word, and the
// fixed part of each schedule word 16-31 (the schedule is XOR and rotation,
// so it splits into a head part and a tail part). Words, by index:
//   0 round 0 less its word, 1 round 1's fixed terms, 2-3 round 2's
//   function terms, 4 its fixed terms, 5 round 3's function term, 6 its
//   fixed terms, 7 round 4's, 8-18 rounds 5-15's constant plus word,
//   19-34 schedule words 16-31's fixed part, 35 the state's word 1.
constexpr unsigned int SHA_FIXED_TAIL_WORDS = 36;
struct sha_fixed_tail {
	u32 word[SHA_FIXED_TAIL_WORDS];
};
void sha_fixed_tail_prepare(sha_fixed_tail *fixed, const u32 *digest, const u32 *tail);
// Word 1 of the digest that sha_transform_split(digest, head, tail) would
// leave, for the digest and tail that fixed was prepared from; round 79
// and the other four words, which cannot change it, are never computed.
u32 sha_transform_fixed_word1(const sha_fixed_tail *fixed, const u32 *head);
// The same for two blocks, fixed[0] with heads[0-3] and fixed[1] with
// heads[4-7], into word1[0] and word1[1]: one call, where two would each
// save and restore the registers the compression takes.
void sha_transform_fixed_word1_pair(const sha_fixed_tail *fixed, const u32 *heads, u32 *word1);

// Eight input words mixed into buf[4]; returns the new buf[1].
u32 half_md4_transform(u32 *buf, const u32 *in);

constexpr u32 rol32(u32 word, unsigned int shift)
{
	return (word << (shift & 31)) | (word >> ((-shift) & 31));
}

}  // namespace quarn
