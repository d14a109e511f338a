// The 12-byte code over a YAFFS2 packed tags record: a column parity over
// the bit positions and a line parity with its complement over the byte
// positions of the odd-parity bytes. It corrects one flipped bit in the
// bytes or in the stored code and detects two.
#include "yaffs_tags.h"

namespace quarn {

namespace {

constexpr u8 parity(u32 v)
{
	v ^= v >> 4;
	v ^= v >> 2;
	v ^= v >> 1;
	return static_cast<u8>(v & 1);
}

// K(v): bit 7 the parity of v & 0xF0, bit 6 of v & 0x0F, bit 5 of
// v & 0xCC, bit 4 of v & 0x33, bit 3 of v & 0xAA, bit 2 of v & 0x55,
// bit 1 zero, bit 0 the parity of v.
struct column_table {
	u8 k[256];
	constexpr column_table() : k()
	{
		for (u32 v = 0; v < 256; v++)
			k[v] = static_cast<u8>(parity(v & 0xF0) << 7 | parity(v & 0x0F) << 6 | parity(v & 0xCC) << 5 |
					       parity(v & 0x33) << 4 | parity(v & 0xAA) << 3 | parity(v & 0x55) << 2 |
					       parity(v));
	}
};
constexpr column_table column_parity;

inline int bit_count(u32 v) { return __builtin_popcount(v); }

}  // namespace

void yaffs_ecc_calc_tags(const u8 *data, unsigned int n_bytes, yaffs_ecc_other *ecc)
{
	u32 col = 0, line = 0;
	for (unsigned int i = 0; i < n_bytes; i++) {
		u32 k = column_parity.k[data[i]];
		col ^= k;
		if (k & 1)
			line ^= i;
	}
	ecc->col_parity = static_cast<u8>((col >> 2) & 0x3F);
	ecc->unused[0] = ecc->unused[1] = ecc->unused[2] = 0xFF;
	ecc->line_parity = line;
	// The complement line parity XORs ~i for the same bytes: that is the
	// line parity, inverted when their number (bit 0 of col) is odd.
	ecc->line_parity_prime = line ^ (col & 1 ? 0xFFFFFFFFu : 0);
}

int yaffs_ecc_correct_tags(u8 *data, unsigned int n_bytes, yaffs_ecc_other *read_ecc,
			   const yaffs_ecc_other *test_ecc)
{
	u32 delta_col = read_ecc->col_parity ^ test_ecc->col_parity;
	u32 delta_line = read_ecc->line_parity ^ test_ecc->line_parity;
	u32 delta_line_prime = read_ecc->line_parity_prime ^ test_ecc->line_parity_prime;
	if (!delta_col && !delta_line && !delta_line_prime)
		return 0;
	if (delta_line == ~delta_line_prime && ((delta_col ^ (delta_col >> 1)) & 0x15) == 0x15) {
		// One data bit: the column pairs name the bit, the line the byte.
		u32 bit = 0;
		if (delta_col & 0x20)
			bit |= 4;
		if (delta_col & 0x08)
			bit |= 2;
		if (delta_col & 0x02)
			bit |= 1;
		if (delta_line >= n_bytes)
			return -1;
		data[delta_line] ^= static_cast<u8>(1u << bit);
		return 1;
	}
	if (bit_count(delta_line) + bit_count(delta_line_prime) + bit_count(delta_col) == 1) {
		// The stored code itself took the hit.
		*read_ecc = *test_ecc;
		return 1;
	}
	return -1;
}

}  // namespace quarn
