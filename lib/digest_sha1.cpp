// One SHA-1 compression, all 80 rounds written out so that every index
// into the 16-word message-schedule ring is a constant: the ring and the
// five working words then live in MIPS32's registers (a few spilled), with
// no index arithmetic between rounds (~1,690 instructions a block, down
// from ~2,750 with the rounds in loops).
#include "digest.h"

namespace quarn {

void sha_init(u32 *digest)
{
	digest[0] = 0x67452301;
	digest[1] = 0xEFCDAB89;
	digest[2] = 0x98BADCFE;
	digest[3] = 0x10325476;
	digest[4] = 0xC3D2E1F0;
}

namespace {

inline u32 sha_load(const unsigned char *p)
{
	return (static_cast<u32>(p[0]) << 24) | (static_cast<u32>(p[1]) << 16) | (static_cast<u32>(p[2]) << 8) | p[3];
}

inline u32 f_choose(u32 b, u32 c, u32 d) { return d ^ (b & (c ^ d)); }
inline u32 f_parity(u32 b, u32 c, u32 d) { return b ^ c ^ d; }
inline u32 f_majority(u32 b, u32 c, u32 d) { return (b & c) | (d & (b | c)); }

// The compression of the message words w (overwritten with the last 16
// schedule words) into digest. The working words rotate by renaming
// (MIPS32r1 has no rotate instruction: each rol32 is three instructions,
// and moving five words a round would cost as much again).
__attribute__((always_inline)) inline void sha_compress(u32 *digest, u32 (&w)[16])
{
	u32 a = digest[0], b = digest[1], c = digest[2], d = digest[3], e = digest[4];

#define SHA_W(t) w[(t) & 15]
#define SHA_X(t) (SHA_W(t) = rol32(SHA_W((t) + 13) ^ SHA_W((t) + 8) ^ SHA_W((t) + 2) ^ SHA_W(t), 1))
#define SHA_ROUND(F, K, a, b, c, d, e, word)                  \
	do {                                                  \
		e += rol32(a, 5) + F(b, c, d) + (K) + (word); \
		b = rol32(b, 30);                             \
	} while (0)
#define SHA_FIVE(F, K, W, t)                                \
	do {                                                \
		SHA_ROUND(F, K, a, b, c, d, e, W(t));       \
		SHA_ROUND(F, K, e, a, b, c, d, W((t) + 1)); \
		SHA_ROUND(F, K, d, e, a, b, c, W((t) + 2)); \
		SHA_ROUND(F, K, c, d, e, a, b, W((t) + 3)); \
		SHA_ROUND(F, K, b, c, d, e, a, W((t) + 4)); \
	} while (0)
#define SHA_TWENTY(F, K, t)                      \
	do {                                     \
		SHA_FIVE(F, K, SHA_X, t);        \
		SHA_FIVE(F, K, SHA_X, (t) + 5);  \
		SHA_FIVE(F, K, SHA_X, (t) + 10); \
		SHA_FIVE(F, K, SHA_X, (t) + 15); \
	} while (0)

	SHA_FIVE(f_choose, 0x5A827999, SHA_W, 0);
	SHA_FIVE(f_choose, 0x5A827999, SHA_W, 5);
	SHA_FIVE(f_choose, 0x5A827999, SHA_W, 10);
	// Round 15 takes the last message word, 16 to 19 the first mixed ones.
	SHA_ROUND(f_choose, 0x5A827999, a, b, c, d, e, SHA_W(15));
	SHA_ROUND(f_choose, 0x5A827999, e, a, b, c, d, SHA_X(16));
	SHA_ROUND(f_choose, 0x5A827999, d, e, a, b, c, SHA_X(17));
	SHA_ROUND(f_choose, 0x5A827999, c, d, e, a, b, SHA_X(18));
	SHA_ROUND(f_choose, 0x5A827999, b, c, d, e, a, SHA_X(19));
	SHA_TWENTY(f_parity, 0x6ED9EBA1, 20);
	SHA_TWENTY(f_majority, 0x8F1BBCDC, 40);
	SHA_TWENTY(f_parity, 0xCA62C1D6, 60);
#undef SHA_TWENTY
#undef SHA_FIVE
#undef SHA_ROUND
#undef SHA_X
#undef SHA_W

	digest[0] += a;
	digest[1] += b;
	digest[2] += c;
	digest[3] += d;
	digest[4] += e;
}

}  // namespace

void sha_transform(u32 *digest, const char *data, u32 *workspace)
{
	const unsigned char *bytes = reinterpret_cast<const unsigned char *>(data);
	u32 w[16];
	for (unsigned int i = 0; i < 16; i++)
		w[i] = sha_load(bytes + 4 * i);
	sha_compress(digest, w);
	for (unsigned int i = 0; i < 16; i++)
		workspace[i] = w[i];
}

void sha_fixed_tail_prepare(sha_fixed_tail *fixed, const u32 *digest, const u32 *tail)
{
	constexpr u32 k = 0x5A827999;
	u32 *f = fixed->word;
	u32 a = digest[0], b = digest[1], c = digest[2], d = digest[3], e = digest[4];
	u32 rot_a = rol32(a, 30), rot_b = rol32(b, 30);
	// Rounds 0-4 as far as the state goes: round t's T_t still takes
	// w[t], and from round 1 on the function terms of T_0.. (digest.h).
	f[0] = rol32(a, 5) + f_choose(b, c, d) + e + k;
	f[1] = f_choose(a, rot_b, c) + d + k;
	f[2] = rot_a ^ rot_b;
	f[3] = rot_b;
	f[4] = c + k;
	f[5] = rot_a;
	f[6] = rot_b + k;
	f[7] = rot_a + k + tail[0];
	for (unsigned int t = 5; t < 16; t++)
		f[8 + t - 5] = k + tail[t - 4];
	// Schedule word t is rol(w[t-3] ^ w[t-8] ^ w[t-14] ^ w[t-16], 1): the
	// tail's terms (words 4-15) are XORed together here, the head's and
	// the schedule's own are left to each block.
	for (unsigned int t = 16; t < 32; t++) {
		static constexpr unsigned int back[4] = {3, 8, 14, 16};
		u32 part = 0;
		for (unsigned int j = 0; j < 4; j++) {
			unsigned int i = t - back[j];
			if (i >= 4 && i < 16)
				part ^= tail[i - 4];
		}
		f[19 + t - 16] = part;
	}
	f[35] = b;
}

// The kernel has a faster form of these four (mips/sha1.S keeps the whole
// ring in registers); the host builds of the library use these.
#ifndef QUARN_KERNEL
void sha_transform_words(u32 *digest, const u32 *words)
{
	u32 w[16];
	for (unsigned int i = 0; i < 16; i++)
		w[i] = words[i];
	sha_compress(digest, w);
}

void sha_transform_split(u32 *digest, const u32 *head, const u32 *tail)
{
	u32 w[16];
	for (unsigned int i = 0; i < 4; i++)
		w[i] = head[i];
	for (unsigned int i = 0; i < 12; i++)
		w[4 + i] = tail[i];
	sha_compress(digest, w);
}

u32 sha_transform_fixed_word1(const sha_fixed_tail *fixed, const u32 *head)
{
	const u32 *f = fixed->word;
	// The ring's tail slots start at 0: the tail's terms of schedule words
	// 16-31 are in their fixed parts already.
	u32 w[16] = {head[0], head[1], head[2], head[3]};
	u32 t0 = f[0] + w[0];
	u32 t1 = rol32(t0, 5) + f[1] + w[1];
	u32 t2 = rol32(t1, 5) + (f[3] ^ (t0 & f[2])) + f[4] + w[2];
	u32 rot_t0 = rol32(t0, 30), rot_t1 = rol32(t1, 30);
	u32 t3 = rol32(t2, 5) + f_choose(t1, rot_t0, f[5]) + f[6] + w[3];
	u32 t4 = rol32(t3, 5) + f_choose(t2, rot_t1, rot_t0) + f[7];
	u32 a = t4, b = t3, c = rol32(t2, 30), d = rot_t1, e = rot_t0;
	for (unsigned int t = 5; t < 79; t++) {
		u32 kw;
		if (t < 16) {
			kw = f[8 + t - 5];
		} else {
			u32 part = t < 32 ? f[19 + t - 16] : 0;
			u32 &x = w[t & 15];
			x = rol32(part ^ w[(t + 13) & 15] ^ w[(t + 8) & 15] ^ w[(t + 2) & 15] ^ x, 1);
			kw = (t < 20 ? 0x5A827999 : t < 40 ? 0x6ED9EBA1 : t < 60 ? 0x8F1BBCDC : 0xCA62C1D6) + x;
		}
		u32 fn = t < 20 ? f_choose(b, c, d) : (t < 40 || t >= 60) ? f_parity(b, c, d) : f_majority(b, c, d);
		u32 next = rol32(a, 5) + fn + e + kw;
		e = d;
		d = c;
		c = rol32(b, 30);
		b = a;
		a = next;
	}
	// Round 79 would move T_78 into word 1.
	return f[35] + a;
}

void sha_transform_fixed_word1_pair(const sha_fixed_tail *fixed, const u32 *heads, u32 *word1)
{
	word1[0] = sha_transform_fixed_word1(&fixed[0], heads);
	word1[1] = sha_transform_fixed_word1(&fixed[1], heads + 4);
}

#endif

}  // namespace quarn
