// CRC-32 and CRC-32C with one 256-entry table each (1 KiB apiece): the
// image stays small at the cost of one lookup per byte.
#include "crc32.h"

namespace quarn {

namespace {

struct crc32_table {
	u32 entry[256];
};

constexpr crc32_table make_table_le(u32 poly)
{
	crc32_table t = {};
	for (u32 i = 0; i < 256; i++) {
		u32 crc = i;
		for (int bit = 0; bit < 8; bit++)
			crc = (crc >> 1) ^ ((crc & 1) ? poly : 0);
		t.entry[i] = crc;
	}
	return t;
}

constexpr crc32_table make_table_be(u32 poly)
{
	crc32_table t = {};
	for (u32 i = 0; i < 256; i++) {
		u32 crc = i << 24;
		for (int bit = 0; bit < 8; bit++)
			crc = (crc << 1) ^ ((crc & 0x80000000u) ? poly : 0);
		t.entry[i] = crc;
	}
	return t;
}

constexpr crc32_table crc32_table_le = make_table_le(CRC32_POLY_LE);
constexpr crc32_table crc32c_table_le = make_table_le(CRC32C_POLY_LE);
constexpr crc32_table crc32_table_be = make_table_be(CRC32_POLY_BE);

static_assert(crc32_table_le.entry[1] == 0x77073096, "CRC-32 table entry 1");
static_assert(crc32c_table_le.entry[1] == 0xF26B8303, "CRC-32C table entry 1");
static_assert(crc32_table_be.entry[1] == 0x04C11DB7, "CRC-32 big-endian table entry 1");

u32 crc32_le_generic(u32 crc, const u8 *buf, size_t len, const crc32_table &table)
{
	while (len--)
		crc = table.entry[(crc ^ *buf++) & 0xFF] ^ (crc >> 8);
	return crc;
}

}  // namespace

// Product of two polynomials in reflected form, reduced by modulus: bit 0
// of x is its highest coefficient.
u32 crc32_gf2_multiply(u32 x, u32 y, u32 modulus)
{
	u32 product = (x & 1) ? y : 0;

	for (int i = 0; i < 31; i++) {
		product = (product >> 1) ^ ((product & 1) ? modulus : 0);
		x >>= 1;
		product ^= (x & 1) ? y : 0;
	}
	return product;
}

// Whole words are skipped by multiplying by x^(32 len) mod polynomial,
// squaring the power as len halves: O(log len) multiplications.
u32 crc32_shift_generic(u32 crc, size_t len, u32 polynomial)
{
	u32 power = polynomial;	// x^32 mod polynomial, in reflected form
	unsigned int i;

	for (i = 0; i < 8 * (len & 3); i++)
		crc = (crc >> 1) ^ ((crc & 1) ? polynomial : 0);

	len >>= 2;
	if (!len)
		return crc;

	for (;;) {
		if (len & 1)
			crc = crc32_gf2_multiply(crc, power, polynomial);
		len >>= 1;
		if (!len)
			break;
		power = crc32_gf2_multiply(power, power, polynomial);
	}
	return crc;
}

u32 crc32_le(u32 crc, const u8 *buf, size_t len)
{
	return crc32_le_generic(crc, buf, len, crc32_table_le);
}

u32 __crc32c_le(u32 crc, const u8 *buf, size_t len)
{
	return crc32_le_generic(crc, buf, len, crc32c_table_le);
}

u32 crc32_be(u32 crc, const u8 *buf, size_t len)
{
	while (len--)
		crc = (crc << 8) ^ crc32_table_be.entry[(crc >> 24) ^ *buf++];
	return crc;
}

u32 crc32_le_shift(u32 crc, size_t len)
{
	return crc32_shift_generic(crc, len, CRC32_POLY_LE);
}

u32 __crc32c_le_shift(u32 crc, size_t len)
{
	return crc32_shift_generic(crc, len, CRC32C_POLY_LE);
}

}  // namespace quarn
