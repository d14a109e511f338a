// Byte helpers of the crypto code: XOR of ranges, big-endian counters and
// the comparison whose time does not tell where two buffers differ.
#include "crypto/algapi.h"

namespace quarn {

namespace {

// Word access at any address: the compiler picks the instructions that
// suit the alignment it can prove.
inline u32 load32(const u8 *p)
{
	u32 w;
	__builtin_memcpy(&w, p, 4);
	return w;
}
inline void store32(u8 *p, u32 w) { __builtin_memcpy(p, &w, 4); }

// Keeps the compiler from turning the accumulation into an early exit.
template <typename T>
inline void hide_value(T &v)
{
	asm volatile("" : "+r"(v));
}

}  // namespace

void crypto_xor(u8 *dst, const u8 *src, unsigned int size)
{
	for (; size >= 4; size -= 4, dst += 4, src += 4)
		store32(dst, load32(dst) ^ load32(src));
	while (size--)
		*dst++ ^= *src++;
}

void crypto_inc(u8 *counter, unsigned int size)
{
	u8 *p = counter + size;

	for (; size >= 4; size -= 4) {
		p -= 4;
		u32 c = __builtin_bswap32(load32(p)) + 1;
		store32(p, __builtin_bswap32(c));
		if (c)
			return;
	}
	while (size--) {
		if (++*--p)
			return;
	}
}

unsigned long __crypto_memneq(const void *a, const void *b, size_t size)
{
	const auto *x = static_cast<const u8 *>(a);
	const auto *y = static_cast<const u8 *>(b);
	unsigned long neq = 0;

	if (size == 16) {
		neq |= load32(x) ^ load32(y);
		hide_value(neq);
		neq |= load32(x + 4) ^ load32(y + 4);
		hide_value(neq);
		neq |= load32(x + 8) ^ load32(y + 8);
		hide_value(neq);
		neq |= load32(x + 12) ^ load32(y + 12);
		hide_value(neq);
		return neq;
	}
	while (size--) {
		neq |= *x++ ^ *y++;
		hide_value(neq);
	}
	return neq;
}

}  // namespace quarn
