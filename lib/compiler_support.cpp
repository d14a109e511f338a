// Routines the compiler calls for 64-bit arithmetic that the MIPS32 core
// cannot do in a few instructions. Their names and signatures are fixed by
// the compiler's run-time ABI. Division rides on the library's 64-bit
// division; the shifts are written on 32-bit halves so that none of these
// can end up calling itself.
#include "compiler_support.h"

#include "div64.h"

namespace {

union dword {
	quarn::u64 all;
	struct {
		quarn::u32 low;  // little-endian: the low word comes first
		quarn::u32 high;
	} s;
};

}  // namespace

extern "C" {

unsigned long long __udivdi3(unsigned long long a, unsigned long long b)
{
	return quarn::div64_u64(a, b);
}

unsigned long long __umoddi3(unsigned long long a, unsigned long long b)
{
	quarn::u64 rem;
	quarn::div64_u64_rem(a, b, &rem);
	return rem;
}

long long __divdi3(long long a, long long b)
{
	return quarn::div64_s64(a, b);
}

// The remainder takes the sign of the dividend, so that
// a == (a / b) * b + a % b holds as C requires.
long long __moddi3(long long a, long long b)
{
	quarn::u64 ua = a < 0 ? 0 - static_cast<quarn::u64>(a) : static_cast<quarn::u64>(a);
	quarn::u64 ub = b < 0 ? 0 - static_cast<quarn::u64>(b) : static_cast<quarn::u64>(b);
	quarn::u64 rem;

	quarn::div64_u64_rem(ua, ub, &rem);
	return a < 0 ? -static_cast<long long>(rem) : static_cast<long long>(rem);
}

long long __ashldi3(long long a, int b)
{
	dword in, out;

	in.all = static_cast<quarn::u64>(a);
	if (b == 0)
		return a;
	if (b >= 32) {
		out.s.low = 0;
		out.s.high = in.s.low << (b - 32);
	} else {
		out.s.low = in.s.low << b;
		out.s.high = (in.s.high << b) | (in.s.low >> (32 - b));
	}
	return static_cast<long long>(out.all);
}

long long __ashrdi3(long long a, int b)
{
	dword in, out;

	in.all = static_cast<quarn::u64>(a);
	if (b == 0)
		return a;
	if (b >= 32) {
		out.s.high = static_cast<quarn::u32>(static_cast<quarn::s32>(in.s.high) >> 31);
		out.s.low = static_cast<quarn::u32>(static_cast<quarn::s32>(in.s.high) >> (b - 32));
	} else {
		out.s.high = static_cast<quarn::u32>(static_cast<quarn::s32>(in.s.high) >> b);
		out.s.low = (in.s.low >> b) | (in.s.high << (32 - b));
	}
	return static_cast<long long>(out.all);
}

long long __lshrdi3(long long a, int b)
{
	dword in, out;

	in.all = static_cast<quarn::u64>(a);
	if (b == 0)
		return a;
	if (b >= 32) {
		out.s.high = 0;
		out.s.low = in.s.high >> (b - 32);
	} else {
		out.s.high = in.s.high >> b;
		out.s.low = (in.s.low >> b) | (in.s.high << (32 - b));
	}
	return static_cast<long long>(out.all);
}

// Schoolbook product of the halves; the high-by-high term falls off the
// top of a 64-bit result.
long long __muldi3(long long a, long long b)
{
	dword x, y, out;

	x.all = static_cast<quarn::u64>(a);
	y.all = static_cast<quarn::u64>(b);
	quarn::u32 a_lo = x.s.low & 0xFFFF, a_hi = x.s.low >> 16;
	quarn::u32 b_lo = y.s.low & 0xFFFF, b_hi = y.s.low >> 16;
	quarn::u32 ll = a_lo * b_lo;
	quarn::u32 mid1 = a_hi * b_lo;
	quarn::u32 mid2 = a_lo * b_hi;
	quarn::u32 hh = a_hi * b_hi;
	quarn::u32 low = ll + (mid1 << 16);
	quarn::u32 carry = low < ll;
	quarn::u32 low2 = low + (mid2 << 16);
	carry += low2 < low;

	out.s.low = low2;
	out.s.high = hh + (mid1 >> 16) + (mid2 >> 16) + carry + x.s.high * y.s.low + x.s.low * y.s.high;
	return static_cast<long long>(out.all);
}

// 0 for less, 1 for equal, 2 for greater.
int __cmpdi2(long long a, long long b)
{
	return a < b ? 0 : (a == b ? 1 : 2);
}

int __ucmpdi2(unsigned long long a, unsigned long long b)
{
	return a < b ? 0 : (a == b ? 1 : 2);
}

}  // extern "C"
