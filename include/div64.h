// 64-bit division for a processor without a 64-bit divide instruction.
// Every 64-bit quotient in the kernel goes through these; the compiler's
// own helpers (__udivdi3 ...) are built on them too. Quotients truncate
// toward zero; a divisor of 0 is a caller error.
#pragma once

#include "types.h"

namespace quarn {

// Divides n in place by base, returning the remainder.
u32 __div64_32(u64 *n, u32 base);
u32 iter_div_u64_rem(u64 dividend, u32 divisor, u64 *remainder);
s64 div_s64_rem(s64 dividend, s32 divisor, s32 *remainder);
u64 div64_u64_rem(u64 dividend, u64 divisor, u64 *remainder);
u64 div64_u64(u64 dividend, u64 divisor);
s64 div64_s64(s64 dividend, s64 divisor);

// The 64-by-32 path is taken without a call when the dividend already
// fits in 32 bits.
inline u32 do_div_helper(u64 *n, u32 base)
{
	if (!(*n >> 32)) {
		u32 low = static_cast<u32>(*n);
		*n = low / base;
		return low % base;
	}
	return __div64_32(n, base);
}
// do_div(n, base): n becomes the quotient, the expression the remainder.
#define do_div(n, base) ::quarn::do_div_helper(&(n), (base))

inline u64 div_u64_rem(u64 dividend, u32 divisor, u32 *remainder)
{
	*remainder = do_div_helper(&dividend, divisor);
	return dividend;
}
inline u64 div_u64(u64 dividend, u32 divisor)
{
	u32 remainder;
	return div_u64_rem(dividend, divisor, &remainder);
}
inline s64 div_s64(s64 dividend, s32 divisor)
{
	s32 remainder;
	return div_s64_rem(dividend, divisor, &remainder);
}

// The high 64 bits of the 128-bit product a * b, from four 32 x 32 -> 64
// products (MULTU), the carries of the middle column kept.
inline u64 mul_u64_u64_high(u64 a, u64 b)
{
	u32 al = static_cast<u32>(a), ah = static_cast<u32>(a >> 32);
	u32 bl = static_cast<u32>(b), bh = static_cast<u32>(b >> 32);
	u64 ll = static_cast<u64>(al) * bl, lh = static_cast<u64>(al) * bh;
	u64 hl = static_cast<u64>(ah) * bl, hh = static_cast<u64>(ah) * bh;
	u64 mid = (ll >> 32) + static_cast<u32>(lh) + static_cast<u32>(hl);
	return hh + (lh >> 32) + (hl >> 32) + (mid >> 32);
}

// n / 1000 exactly, for every n, without a divide: (n / 8) / 125 as a
// multiply by m = 2^68 / 125 rounded up. Exact because the rounding error
// 125 * m - 2^68 = 19, times n / 8 < 2^61, stays below 2^68.
// Nanoseconds to microseconds on every packet's clock reading (a 64-bit
// divide is a loop of a few hundred instructions here).
inline u64 div_u64_1000(u64 n) { return mul_u64_u64_high(n >> 3, 0x20c49ba5e353f7cfull) >> 4; }

}  // namespace quarn
