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

// The kernel has a faster form of these two (mips/sha1.S keeps the whole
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

#endif

}  // namespace quarn
