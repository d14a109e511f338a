// Bob Jenkins' lookup3 hash: the little-endian byte form, the 32-bit word
// form and the one-word shortcut. Every value is seeded by initval.
#pragma once

#include "types.h"

namespace quarn {

constexpr u32 JHASH_INITVAL = 0xdeadbeef;

constexpr u32 jhash_rol32(u32 word, unsigned int shift) { return (word << shift) | (word >> (32 - shift)); }

constexpr void jhash_mix(u32 &a, u32 &b, u32 &c)
{
	a -= c, a ^= jhash_rol32(c, 4), c += b;
	b -= a, b ^= jhash_rol32(a, 6), a += c;
	c -= b, c ^= jhash_rol32(b, 8), b += a;
	a -= c, a ^= jhash_rol32(c, 16), c += b;
	b -= a, b ^= jhash_rol32(a, 19), a += c;
	c -= b, c ^= jhash_rol32(b, 4), b += a;
}

constexpr void jhash_final(u32 &a, u32 &b, u32 &c)
{
	c ^= b, c -= jhash_rol32(b, 14);
	a ^= c, a -= jhash_rol32(c, 11);
	b ^= a, b -= jhash_rol32(a, 25);
	c ^= b, c -= jhash_rol32(b, 16);
	a ^= c, a -= jhash_rol32(c, 4);
	b ^= a, b -= jhash_rol32(a, 14);
	c ^= b, c -= jhash_rol32(b, 24);
}

// length bytes at key.
u32 jhash(const void *key, u32 length, u32 initval);
// length 32-bit words at key.
u32 jhash2(const u32 *key, u32 length, u32 initval);

constexpr u32 jhash_3words(u32 a, u32 b, u32 c, u32 initval)
{
	initval += JHASH_INITVAL + (3 << 2);
	a += initval, b += initval, c += initval;
	jhash_final(a, b, c);
	return c;
}

constexpr u32 jhash_1word(u32 a, u32 initval)
{
	initval += JHASH_INITVAL + (1 << 2);
	u32 b = initval, c = initval;
	a += initval;
	jhash_final(a, b, c);
	return c;
}

}  // namespace quarn
