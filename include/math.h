// Integer helpers: greatest common divisor and least common multiple,
// integer square root, reciprocals for repeated division by one run-time
// value, and the BCD form real-time-clock chips use.
#pragma once

#include "types.h"

namespace quarn {

unsigned long gcd(unsigned long a, unsigned long b);
unsigned long lcm(unsigned long a, unsigned long b);
unsigned long lcm_not_zero(unsigned long a, unsigned long b);
unsigned long int_sqrt(unsigned long x);

// a / d == (t + ((a - t) >> sh1)) >> sh2 with t = (a * m) >> 32.
struct reciprocal_divisor {
	u32 m;
	u8 sh1, sh2;
};

reciprocal_divisor reciprocal_value(u32 d);

inline u32 reciprocal_divide(u32 a, reciprocal_divisor r)
{
	u32 t = static_cast<u32>((static_cast<u64>(a) * r.m) >> 32);
	return (t + ((a - t) >> r.sh1)) >> r.sh2;
}

unsigned int _bcd2bin(unsigned char value);
unsigned char _bin2bcd(unsigned int value);

inline unsigned int bcd2bin(unsigned char value) { return _bcd2bin(value); }
inline unsigned char bin2bcd(unsigned int value) { return _bin2bcd(value); }

}  // namespace quarn
