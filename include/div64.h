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

}  // namespace quarn
