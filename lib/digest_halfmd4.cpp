// A reduced MD4 over eight words: three rounds of eight steps. Cheap
// enough for hashing directory names and sequence numbers, where the full
// digest would cost more than it protects.
#include "digest.h"

namespace quarn {

namespace {

// Bitwise choice: where a bit of x is 1 the result takes y's bit, otherwise z's.
constexpr u32 md4_f(u32 x, u32 y, u32 z) { return (x & y) | (~x & z); }
// Bitwise majority: a result bit is 1 when at least two of the three inputs have it set.
constexpr u32 md4_g(u32 x, u32 y, u32 z) { return (x & y) | (x & z) | (y & z); }
constexpr u32 md4_h(u32 x, u32 y, u32 z) { return x ^ y ^ z; }

constexpr u32 K1 = 0;
constexpr u32 K2 = 0x5A827999;
constexpr u32 K3 = 0x6ED9EBA1;

}  // namespace

// Only the first argument is written. The calls rotate the variables' roles instead of moving
// values, and each step reads the word just computed, so their order matters.
#define MD4_ROUND(f, a, b, c, d, x, s) ((a) = rol32((a) + f((b), (c), (d)) + (x), (s)))

// Updates the four state words of buf in place from the eight words of in, and returns the new
// buf[1].
u32 half_md4_transform(u32 *buf, const u32 *in)
{
	u32 a = buf[0], b = buf[1], c = buf[2], d = buf[3];

	MD4_ROUND(md4_f, a, b, c, d, in[0] + K1, 3);
	MD4_ROUND(md4_f, d, a, b, c, in[1] + K1, 7);
	MD4_ROUND(md4_f, c, d, a, b, in[2] + K1, 11);
	MD4_ROUND(md4_f, b, c, d, a, in[3] + K1, 19);
	MD4_ROUND(md4_f, a, b, c, d, in[4] + K1, 3);
	MD4_ROUND(md4_f, d, a, b, c, in[5] + K1, 7);
	MD4_ROUND(md4_f, c, d, a, b, in[6] + K1, 11);
	MD4_ROUND(md4_f, b, c, d, a, in[7] + K1, 19);

	// The second round takes the odd-numbered input words first, then the even ones.
	MD4_ROUND(md4_g, a, b, c, d, in[1] + K2, 3);
	MD4_ROUND(md4_g, d, a, b, c, in[3] + K2, 5);
	MD4_ROUND(md4_g, c, d, a, b, in[5] + K2, 9);
	MD4_ROUND(md4_g, b, c, d, a, in[7] + K2, 13);
	MD4_ROUND(md4_g, a, b, c, d, in[0] + K2, 3);
	MD4_ROUND(md4_g, d, a, b, c, in[2] + K2, 5);
	MD4_ROUND(md4_g, c, d, a, b, in[4] + K2, 9);
	MD4_ROUND(md4_g, b, c, d, a, in[6] + K2, 13);

	MD4_ROUND(md4_h, a, b, c, d, in[3] + K3, 3);
	MD4_ROUND(md4_h, d, a, b, c, in[7] + K3, 9);
	MD4_ROUND(md4_h, c, d, a, b, in[2] + K3, 11);
	MD4_ROUND(md4_h, b, c, d, a, in[6] + K3, 15);
	MD4_ROUND(md4_h, a, b, c, d, in[1] + K3, 3);
	MD4_ROUND(md4_h, d, a, b, c, in[5] + K3, 9);
	MD4_ROUND(md4_h, c, d, a, b, in[0] + K3, 11);
	MD4_ROUND(md4_h, b, c, d, a, in[4] + K3, 15);

	// buf still holds the starting state here; adding it keeps the steps from simply being run
	// backwards.
	buf[0] += a;
	buf[1] += b;
	buf[2] += c;
	buf[3] += d;
	return buf[1];
}

#undef MD4_ROUND

}  // namespace quarn
