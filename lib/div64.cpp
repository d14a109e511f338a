// 64-bit division from the core's 32-bit divide. Nothing here may use the
// C division operators on 64-bit operands: the compiler would turn them into
// calls to __udivdi3, which is itself built on these routines.
#include "div64.h"

#include "bitops.h"

namespace quarn {

namespace {

// (u1 * 2^32 + u0) / v for u1 < v, so that the quotient fits in 32 bits,
// with the core's 32-bit divide: the schoolbook long division in two
// 16-bit quotient digits. v is first shifted up until its top bit is set;
// each digit's estimate from the divisor's top half is then at most two
// too large, and the correction loop brings it down.
u32 divide_long_by_word(u32 u1, u32 u0, u32 v, u32 *remainder)
{
	constexpr u32 b = 1u << 16;
	int s = __builtin_clz(v);
	v <<= s;
	u32 vn1 = v >> 16, vn0 = v & 0xFFFF;
	u32 un32 = (u1 << s) | (s ? u0 >> (32 - s) : 0);
	u32 un10 = u0 << s;
	u32 un1 = un10 >> 16, un0 = un10 & 0xFFFF;

	// While q >= b the product would overflow: it is too large anyway.
	u32 q1 = un32 / vn1, rhat = un32 - q1 * vn1;
	while (q1 >= b || q1 * vn0 > b * rhat + un1) {
		q1--;
		rhat += vn1;
		if (rhat >= b)
			break;
	}
	u32 un21 = un32 * b + un1 - q1 * v;
	u32 q0 = un21 / vn1;
	rhat = un21 - q0 * vn1;
	while (q0 >= b || q0 * vn0 > b * rhat + un0) {
		q0--;
		rhat += vn1;
		if (rhat >= b)
			break;
	}
	*remainder = (un21 * b + un0 - q0 * v) >> s;
	return q1 * b + q0;
}

}  // namespace

u32 __div64_32(u64 *n, u32 base)
{
	u32 high = static_cast<u32>(*n >> 32), low = static_cast<u32>(*n);
	u32 qhigh = 0, qlow, rem;
	if (high >= base) {
		qhigh = high / base;
		high -= qhigh * base;
	}
	if (high) {
		qlow = divide_long_by_word(high, low, base, &rem);
	} else {
		qlow = low / base;
		rem = low - qlow * base;
	}
	*n = static_cast<u64>(qhigh) << 32 | qlow;
	return rem;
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
