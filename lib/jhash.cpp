// lookup3: twelve bytes (three words) per mixing round, the tail added in
// little-endian order, then the final mix.
#include "jhash.h"

namespace quarn {

namespace {

u32 load_le32(const u8 *p)
{
	return static_cast<u32>(p[0]) | static_cast<u32>(p[1]) << 8 | static_cast<u32>(p[2]) << 16 |
	       static_cast<u32>(p[3]) << 24;
}

}  // namespace

u32 jhash(const void *key, u32 length, u32 initval)
{
	const u8 *k = static_cast<const u8 *>(key);
	u32 a, b, c;
	a = b = c = JHASH_INITVAL + length + initval;

	for (; length > 12; length -= 12, k += 12) {
		a += load_le32(k);
		b += load_le32(k + 4);
		c += load_le32(k + 8);
		jhash_mix(a, b, c);
	}
	if (length == 0)
		return c;
	// The last 1 to 12 bytes, each at its little-endian place in a, b or c.
	for (u32 i = 0; i < length; i++) {
		u32 byte = static_cast<u32>(k[i]) << (8 * (i % 4));
		if (i < 4)
			a += byte;
		else if (i < 8)
			b += byte;
		else
			c += byte;
	}
	jhash_final(a, b, c);
	return c;
}

u32 jhash2(const u32 *k, u32 length, u32 initval)
{
	u32 a, b, c;
	a = b = c = JHASH_INITVAL + (length << 2) + initval;

	for (; length > 3; length -= 3, k += 3) {
		a += k[0];
		b += k[1];
		c += k[2];
		jhash_mix(a, b, c);
	}
	switch (length) {
	case 3:
		c += k[2];
		[[fallthrough]];
	case 2:
		b += k[1];
		[[fallthrough]];
	case 1:
		a += k[0];
		jhash_final(a, b, c);
		break;
	case 0:
		break;
	}
	return c;
}

}  // namespace quarn
