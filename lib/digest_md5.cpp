// One MD5 compression: four rounds of sixteen steps over a 64-byte block.
#include "digest.h"

namespace quarn {

namespace {

// floor(|sin(i + 1)| * 2^32) for step i.
constexpr u32 md5_sine[64] = {
	0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee,
	0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
	0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be,
	0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
	0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa,
	0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
	0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
	0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
	0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c,
	0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
	0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05,
	0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
	0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039,
	0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
	0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1,
	0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// Rotations per round, repeated four times within it.
constexpr u8 md5_shift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};


// One step with everything but the data known at compile time: the
// steps unroll into straight code (the connection hashes of TCP run one
// compression per SYN).
template <unsigned int I> inline void md5_step(u32 &a, u32 &b, u32 &c, u32 &d, const u32 *in)
{
	constexpr unsigned int round = I / 16;
	constexpr unsigned int g = round == 0 ? I : round == 1 ? (5 * I + 1) & 15 : round == 2 ? (3 * I + 5) & 15 : (7 * I) & 15;
	constexpr unsigned int shift = md5_shift[round][I & 3];
	u32 f;
	// The selections in their three-operation forms: (b & c) | (~b & d)
	// and (d & b) | (~d & c), bit for bit.
	if constexpr (round == 0)
		f = d ^ (b & (c ^ d));
	else if constexpr (round == 1)
		f = c ^ (d & (b ^ c));
	else if constexpr (round == 2)
		f = b ^ c ^ d;
	else
		f = c ^ (b | ~d);
	u32 t = d;
	d = c;
	c = b;
	u32 x = a + f + md5_sine[I] + in[g];
	b = b + ((x << shift) | (x >> (32 - shift)));
	a = t;
}

template <typename T, T... I> struct step_list {};

template <unsigned int... I>
inline void md5_steps(u32 &a, u32 &b, u32 &c, u32 &d, const u32 *in, step_list<unsigned int, I...>)
{
	(md5_step<I>(a, b, c, d, in), ...);
}

}  // namespace

void md5_transform(u32 *hash, const u32 *in)
{
	u32 a = hash[0], b = hash[1], c = hash[2], d = hash[3];
	md5_steps(a, b, c, d, in, __make_integer_seq<step_list, unsigned int, 64>{});
	hash[0] += a;
	hash[1] += b;
	hash[2] += c;
	hash[3] += d;
}

}  // namespace quarn
