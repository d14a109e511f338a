// The checksum the processor layer's csum_partial computes, in plain code
// for the tests (host and emulator): the odd first byte shifted left by 8,
// the halfword that aligns to 4, the whole words, the tail as
// (halfword << 16) | last byte (buffers under 8 bytes: one unaligned word
// when 4 or more bytes remain, then the tail), the odd-start byte swap,
// then the initial sum, all with end-around carry.
#pragma once

#include <stdint.h>

namespace reference {

inline uint32_t add_carry(uint32_t a, uint32_t b)
{
	uint32_t s = a + b;
	return s + (s < b);
}

inline uint32_t csum(const void *buf, int len, uint32_t sum)
{
	const uint8_t *p = static_cast<const uint8_t *>(buf);
	uint32_t s = 0;
	bool odd = false;
	int i = 0;
	if (len >= 8) {
		if (reinterpret_cast<uintptr_t>(p) & 1) {
			s = add_carry(s, static_cast<uint32_t>(p[0]) << 8);
			odd = true;
			i = 1;
		}
		if (reinterpret_cast<uintptr_t>(p + i) & 2) {
			s = add_carry(s, p[i] | p[i + 1] << 8);
			i += 2;
		}
		for (; len - i >= 4; i += 4)
			s = add_carry(s, p[i] | p[i + 1] << 8 | p[i + 2] << 16 | static_cast<uint32_t>(p[i + 3]) << 24);
	} else if (len >= 4) {
		s = add_carry(s, p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24);
		i = 4;
	}
	uint32_t t = 0;
	if ((len - i) & 2) {
		t = static_cast<uint32_t>(p[i] | p[i + 1] << 8) << 16;
		i += 2;
	}
	if ((len - i) & 1)
		t |= p[i];
	s = add_carry(s, t);
	if (odd)
		s = ((s & 0x00ff00ff) << 8) | ((s >> 8) & 0x00ff00ff);
	return add_carry(s, sum);
}

}  // namespace reference
