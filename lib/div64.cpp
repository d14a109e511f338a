// 64-bit division by shift and subtract. Nothing here may use the C
// division operators on 64-bit operands: the compiler would turn them into
// calls to __udivdi3, which is itself built on these routines.
#include "div64.h"

#include "bitops.h"

namespace quarn {

u32 __div64_32(u64 *n, u32 base)
{
	u64 rem = *n;
	u64 b = base;
	u64 res = 0, d = 1;
	u32 high = static_cast<u32>(rem >> 32);

	// Reduce the high word first so that the loop below never needs more
	// than 32 doublings of the divisor.
	if (high >= base) {
		high /= base;
		res = static_cast<u64>(high) << 32;
		rem -= static_cast<u64>(high * base) << 32;
	}

	while (static_cast<s64>(b) > 0 && b < rem) {
		b = b + b;
		d = d + d;
	}

	do {
		if (rem >= b) {
			rem -= b;
			res += d;
		}
		b >>= 1;
		d >>= 1;
	} while (d);

	*n = res;
	return static_cast<u32>(rem);
}

u32 iter_div_u64_rem(u64 dividend, u32 divisor, u64 *remainder)
{
	u32 ret = 0;

	while (dividend >= divisor) {
		// Keeps the compiler from folding the loop back into a division.
		asm("" : "+rm"(dividend));
		dividend -= divisor;
		ret++;
	}
	*remainder = dividend;
	return ret;
}

s64 div_s64_rem(s64 dividend, s32 divisor, s32 *remainder)
{
	u64 quotient;

	if (dividend < 0) {
		quotient = 0 - static_cast<u64>(dividend);
		*remainder = -static_cast<s32>(do_div(quotient, static_cast<u32>(divisor < 0 ? -static_cast<s64>(divisor) : divisor)));
		if (divisor > 0)
			quotient = 0 - quotient;
	} else {
		quotient = static_cast<u64>(dividend);
		*remainder = static_cast<s32>(do_div(quotient, static_cast<u32>(divisor < 0 ? -static_cast<s64>(divisor) : divisor)));
		if (divisor < 0)
			quotient = 0 - quotient;
	}
	return static_cast<s64>(quotient);
}

u64 div64_u64_rem(u64 dividend, u64 divisor, u64 *remainder)
{
	u32 high = static_cast<u32>(divisor >> 32);
	u64 quot;

	if (high == 0) {
		u32 rem32;
		quot = div_u64_rem(dividend, static_cast<u32>(divisor), &rem32);
		*remainder = rem32;
	} else {
		// Shifting by exactly the bit length of the high word leaves the
		// divisor with its top bit at bit 31: the estimate is then exact or
		// one too large, and one step down and one back up suffices. A
		// shift one bit wider leaves a 31-bit divisor whose estimate can be
		// two too large, and the remainder below would go negative.
		int n = fls(high);
		quot = div_u64(dividend >> n, static_cast<u32>(divisor >> n));
		if (quot != 0)
			quot--;
		*remainder = dividend - quot * divisor;
		if (*remainder >= divisor) {
			quot++;
			*remainder -= divisor;
		}
	}
	return quot;
}

u64 div64_u64(u64 dividend, u64 divisor)
{
	u64 remainder;
	return div64_u64_rem(dividend, divisor, &remainder);
}

s64 div64_s64(s64 dividend, s64 divisor)
{
	u64 a = dividend < 0 ? 0 - static_cast<u64>(dividend) : static_cast<u64>(dividend);
	u64 b = divisor < 0 ? 0 - static_cast<u64>(divisor) : static_cast<u64>(divisor);
	u64 quot = div64_u64(a, b);

	// Negated as an unsigned value: the quotient 2^63 (the most negative
	// dividend by 1) has no positive signed form.
	return static_cast<s64>((dividend ^ divisor) < 0 ? 0 - quot : quot);
}

}  // namespace quarn
