// CRC-16 with the polynomial x^16 + x^15 + x^2 + 1, bit-reflected (0xA001).
// The caller keeps the running value and does any conditioning.
#pragma once

#include "types.h"

namespace quarn {

extern const u16 crc16_table[256];

u16 crc16(u16 crc, const u8 *buf, size_t len);

inline u16 crc16_byte(u16 crc, u8 data)
{
	return static_cast<u16>((crc >> 8) ^ crc16_table[(crc ^ data) & 0xFF]);
}

}  // namespace quarn
