/*
 * Checks the CRC routines against fixed results and then against each other. The 32-bit functions
 * take a running value and return the next one without inverting it, so a conventional CRC needs a
 * start of ~0 and a complemented result. The fixed values pin down polynomial and bit order. Later
 * tests use the functions that read data as the reference for the shift and combine helpers, which
 * only get a length.
 */
#include "crc16.h"
#include "crc32.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace quarn;

namespace {

const u8 *digits = reinterpret_cast<const u8 *>("123456789");

TEST(Crc, CheckValuesOfTheNineDigits)
{
	EXPECT_EQ(~crc32_le(~0u, digits, 9), 0xCBF43926u) << "conventional CRC-32";
	EXPECT_EQ(~__crc32c_le(~0u, digits, 9), 0xE3069283u) << "CRC-32C";
	EXPECT_EQ(crc16(0, digits, 9), 0xBB3D) << "CRC-16 from 0";
	EXPECT_EQ(~crc32_be(~0u, digits, 9), 0xFC891918u) << "CRC-32 most significant bit first";
	EXPECT_EQ(~crc32(~0u, "123456789", 9), 0xCBF43926u);
	EXPECT_EQ(~crc32c(~0u, "123456789", 9), 0xE3069283u);
}

TEST(Crc, TablesFollowThePolynomials)
{
	EXPECT_EQ(crc16_table[0], 0);
	EXPECT_EQ(crc16_table[1], 0xC0C1);
	EXPECT_EQ(crc16_table[255], 0x4040);
	// One byte through each table equals its entry.
	const u8 one = 1;
	// Starting from 0, the byte itself is the table index and no older bits are left to XOR in, so
	// the result is entry 1. With the most significant bit first, that entry is the polynomial
	// itself.
	EXPECT_EQ(crc32_le(0, &one, 1), 0x77073096u);
	EXPECT_EQ(__crc32c_le(0, &one, 1), 0xF26B8303u);
	EXPECT_EQ(crc32_be(0, &one, 1), 0x04C11DB7u);
}

TEST(Crc, LengthZeroLeavesTheValue)
{
	const u32 values[] = {0, 1, 0xDEADBEEF, ~0u};
	for (u32 v : values) {
		EXPECT_EQ(crc32_le(v, digits, 0), v);
		EXPECT_EQ(__crc32c_le(v, digits, 0), v);
		EXPECT_EQ(crc32_be(v, digits, 0), v);
		EXPECT_EQ(crc16(static_cast<u16>(v), digits, 0), static_cast<u16>(v));
		EXPECT_EQ(crc32_le_shift(v, 0), v);
		EXPECT_EQ(__crc32c_le_shift(v, 0), v);
	}
}

TEST(Crc, ShiftCombinesBlocks)
{
	u8 data[300];
	for (unsigned int i = 0; i < sizeof(data); i++)
		data[i] = static_cast<u8>(i * 7 + 3);
	const size_t splits[] = {0, 1, 2, 3, 4, 5, 7, 8, 63, 64, 65, 150, 299, 300};
	for (size_t a : splits) {
		size_t b = sizeof(data) - a;
		u32 head = crc32_le(~0u, data, a);
		// A CRC is linear over XOR, so head carried across b zero bytes and the CRC of the second
		// block from 0 can be computed apart and XORed. At split 300, b is 0 and both sides are
		// head.
		EXPECT_EQ(crc32_le(head, data + a, b), crc32_le_shift(head, b) ^ crc32_le(0, data + a, b))
			<< "split at " << a;
		// The second block's CRC has to start from 0; a start of ~0 would mix in an extra initial
		// value.
		EXPECT_EQ(crc32_le_combine(head, crc32_le(0, data + a, b), b), crc32_le(~0u, data, sizeof(data)))
			<< "split at " << a;
		u32 chead = __crc32c_le(~0u, data, a);
		EXPECT_EQ(__crc32c_le(chead, data + a, b), __crc32c_le_shift(chead, b) ^ __crc32c_le(0, data + a, b))
			<< "split at " << a;
	}
}

TEST(Crc, ShiftEqualsZeroBytes)
{
	static const u8 zeros[1000] = {};
	const size_t lens[] = {1, 3, 4, 5, 16, 17, 999, 1000};
	for (size_t len : lens) {
		// No length may exceed the 1000 bytes of zeros, which this call really reads.
		EXPECT_EQ(crc32_le_shift(0x12345678, len), crc32_le(0x12345678, zeros, len)) << len;
		EXPECT_EQ(__crc32c_le_shift(0x12345678, len), __crc32c_le(0x12345678, zeros, len)) << len;
	}
}

TEST(Crc, ShiftHelpersForAnyPolynomial)
{
	// In reflected form 0x80000000 is the polynomial 1 and the polynomial
	// itself stands for x^32.
	const u32 ys[] = {0, 1, 0x12345678, ~0u};
	for (u32 y : ys) {
		EXPECT_EQ(crc32_gf2_multiply(0x80000000u, y, CRC32_POLY_LE), y) << "one times " << y;
		EXPECT_EQ(crc32_gf2_multiply(y, 0x80000000u, CRC32C_POLY_LE), y) << y << " times one";
		EXPECT_EQ(crc32_gf2_multiply(0, y, CRC32_POLY_LE), 0u) << "zero times " << y;
	}
	const size_t lens[] = {0, 1, 4, 7, 64, 1000};
	for (size_t len : lens) {
		EXPECT_EQ(crc32_shift_generic(0xCAFEF00D, len, CRC32_POLY_LE), crc32_le_shift(0xCAFEF00D, len)) << len;
		EXPECT_EQ(crc32_shift_generic(0xCAFEF00D, len, CRC32C_POLY_LE), __crc32c_le_shift(0xCAFEF00D, len))
			<< len;
	}
	// Four zero bytes shift by one word: a multiplication by x^32.
	EXPECT_EQ(crc32_shift_generic(0xCAFEF00D, 4, CRC32_POLY_LE),
		  crc32_gf2_multiply(0xCAFEF00D, CRC32_POLY_LE, CRC32_POLY_LE));
}

}  // namespace
