// Integer helpers that need no 64-bit division of their own, except the
// reciprocal, which divides once when it is set up.
#include "math.h"

#include "bitops.h"
#include "div64.h"

namespace quarn {

unsigned long gcd(unsigned long a, unsigned long b)
{
	if (a < b) {
		unsigned long t = a;
		a = b;
		b = t;
	}
	if (!b)
		return a;
	for (;;) {
		unsigned long r = a % b;
		if (!r)
			return b;
		a = b;
		b = r;
	}
}

// Wraps on overflow, as 32-bit callers expect of a plain product.
unsigned long lcm(unsigned long a, unsigned long b)
{
	if (a && b)
		return (a / gcd(a, b)) * b;
	return 0;
}

unsigned long lcm_not_zero(unsigned long a, unsigned long b)
{
	unsigned long l = lcm(a, b);

	if (l)
		return l;
	return b ? b : a;
}

// Bit-pair method: each round decides one bit of the root, from the top.
unsigned long int_sqrt(unsigned long x)
{
	unsigned long m, y = 0, b;

	if (x <= 1)
		return x;

	m = 1UL << (BITS_PER_LONG - 2);
	while (m != 0) {
		b = y + m;
		y >>= 1;
		if (x >= b) {
			x -= b;
			y += m;
		}
		m >>= 2;
	}
	return y;
}

reciprocal_divisor reciprocal_value(u32 d)
{
	reciprocal_divisor r;
	int l = fls(d - 1);
	u64 m = ((1ULL << 32) * ((1ULL << l) - d));

	__div64_32(&m, d);
	++m;
	r.m = static_cast<u32>(m);
	r.sh1 = static_cast<u8>(l < 1 ? l : 1);
	r.sh2 = static_cast<u8>(l > 1 ? l - 1 : 0);
	return r;
}

unsigned int _bcd2bin(unsigned char value)
{
	return (value & 0x0F) + (value >> 4) * 10;
}

unsigned char _bin2bcd(unsigned int value)
{
	return static_cast<unsigned char>(((value / 10) << 4) + value % 10);
}

}  // namespace quarn
