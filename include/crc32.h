// CRC-32 (IEEE 802.3) in both bit orders and CRC-32C (Castagnoli), one
// byte per step. None of these complements the value before or after: a
// caller wanting the conventional CRC-32 passes ~0 and complements the
// result itself.
#pragma once

#include "types.h"

namespace quarn {

constexpr u32 CRC32_POLY_LE = 0xEDB88320;
constexpr u32 CRC32C_POLY_LE = 0x82F63B78;
constexpr u32 CRC32_POLY_BE = 0x04C11DB7;

u32 crc32_le(u32 crc, const u8 *buf, size_t len);
u32 __crc32c_le(u32 crc, const u8 *buf, size_t len);
u32 crc32_be(u32 crc, const u8 *buf, size_t len);

// crc advanced over len zero bytes: the CRC of A followed by B is
// crc32_le_shift(CRC(A), len B) ^ crc32_le(0, B).
u32 crc32_le_shift(u32 crc, size_t len);
u32 __crc32c_le_shift(u32 crc, size_t len);

// The pieces of the shifts, for a polynomial of the caller's choosing in
// reflected form: x times y reduced by modulus, and crc advanced over len
// zero bytes.
u32 crc32_gf2_multiply(u32 x, u32 y, u32 modulus);
u32 crc32_shift_generic(u32 crc, size_t len, u32 polynomial);

inline u32 crc32(u32 crc, const void *buf, size_t len) { return crc32_le(crc, static_cast<const u8 *>(buf), len); }
inline u32 crc32c(u32 crc, const void *buf, size_t len)
{
	return __crc32c_le(crc, static_cast<const u8 *>(buf), len);
}
inline u32 crc32_le_combine(u32 crc1, u32 crc2, size_t len2) { return crc32_le_shift(crc1, len2) ^ crc2; }
inline u32 __crc32c_le_combine(u32 crc1, u32 crc2, size_t len2) { return __crc32c_le_shift(crc1, len2) ^ crc2; }

}  // namespace quarn
