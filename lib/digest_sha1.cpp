// One SHA-1 compression with the message schedule kept as a rolling
// 16-word window, so the caller's workspace is all the scratch it needs.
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

// One round: the five working words rotate by renaming, so an unrolled
// round moves nothing (MIPS32r1 has no rotate instruction: each rol32 is
// three instructions, and the loop's shuffling cost as much again).
inline void sha_round(u32 a, u32 &b, u32 &e, u32 f, u32 k, u32 w)
{
	e += rol32(a, 5) + f + k + w;
	b = rol32(b, 30);
}

inline u32 sha_load(const unsigned char *p)
{
	return (static_cast<u32>(p[0]) << 24) | (static_cast<u32>(p[1]) << 16) | (static_cast<u32>(p[2]) << 8) | p[3];
}

inline u32 sha_schedule(u32 *w, unsigned int t)
{
	u32 v = rol32(w[(t + 13) & 15] ^ w[(t + 8) & 15] ^ w[(t + 2) & 15] ^ w[t & 15], 1);
	w[t & 15] = v;
	return v;
}

inline u32 f_choose(u32 b, u32 c, u32 d) { return d ^ (b & (c ^ d)); }
inline u32 f_parity(u32 b, u32 c, u32 d) { return b ^ c ^ d; }
inline u32 f_majority(u32 b, u32 c, u32 d) { return (b & c) | (d & (b | c)); }

}  // namespace

// The 80 rounds unrolled five at a time, the working words renamed
// round by round instead of moved.
void sha_transform(u32 *digest, const char *data, u32 *workspace)
{
	const unsigned char *bytes = reinterpret_cast<const unsigned char *>(data);
	u32 *w = workspace;
	u32 a = digest[0], b = digest[1], c = digest[2], d = digest[3], e = digest[4];

#define SHA_FIVE(F, K, W)                                  \
	do {                                               \
		sha_round(a, b, e, F(b, c, d), K, W(t)); \
		sha_round(e, a, d, F(a, b, c), K, W(t + 1)); \
		sha_round(d, e, c, F(e, a, b), K, W(t + 2)); \
		sha_round(c, d, b, F(d, e, a), K, W(t + 3)); \
		sha_round(b, c, a, F(c, d, e), K, W(t + 4)); \
	} while (0)
#define SHA_INPUT(i) (w[(i)] = sha_load(bytes + 4 * (i)))
#define SHA_MIXED(i) sha_schedule(w, (i))

	unsigned int t = 0;
	for (; t < 15; t += 5)
		SHA_FIVE(f_choose, 0x5A827999, SHA_INPUT);
	// Round 15 is the last input word, 16 to 19 the first mixed ones.
	sha_round(a, b, e, f_choose(b, c, d), 0x5A827999, SHA_INPUT(15));
	sha_round(e, a, d, f_choose(a, b, c), 0x5A827999, SHA_MIXED(16));
	sha_round(d, e, c, f_choose(e, a, b), 0x5A827999, SHA_MIXED(17));
	sha_round(c, d, b, f_choose(d, e, a), 0x5A827999, SHA_MIXED(18));
	sha_round(b, c, a, f_choose(c, d, e), 0x5A827999, SHA_MIXED(19));
	for (t = 20; t < 40; t += 5)
		SHA_FIVE(f_parity, 0x6ED9EBA1, SHA_MIXED);
	for (; t < 60; t += 5)
		SHA_FIVE(f_majority, 0x8F1BBCDC, SHA_MIXED);
	for (; t < 80; t += 5)
		SHA_FIVE(f_parity, 0xCA62C1D6, SHA_MIXED);
#undef SHA_MIXED
#undef SHA_INPUT
#undef SHA_FIVE

	digest[0] += a;
	digest[1] += b;
	digest[2] += c;
	digest[3] += d;
	digest[4] += e;
}

}  // namespace quarn
