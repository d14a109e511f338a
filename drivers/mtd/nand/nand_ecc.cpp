// Software Hamming ECC for NAND pages: 3 code bytes per 256 (or 512) data
// bytes that correct one flipped bit of the step and detect two. The code
// is the SmartMedia one with its first two bytes swapped: byte 0 holds the
// line parities of address bits 4-7, byte 1 those of bits 0-3, byte 2 the
// column parities (and, for 512-byte steps, address bit 8). Every code bit
// is an inverted parity, so an erased step (all 0xFF) has the code FF FF
// FF and reads back clean.
#include "errno.h"
#include "nand.h"
#include "printk.h"
#include "string.h"

namespace quarn {

namespace {

struct hamming_tables {
	u8 inverse_parity[256];	 // 1 for an even number of set bits
	u8 bits_set[256];
	u8 address_bits[256];  // bits 1, 3, 5 and 7 of the value in bits 0-3
};

constexpr hamming_tables make_tables()
{
	hamming_tables t = {};
	for (unsigned int v = 0; v < 256; v++) {
		unsigned int n = 0;
		for (unsigned int b = 0; b < 8; b++)
			n += (v >> b) & 1;
		t.bits_set[v] = static_cast<u8>(n);
		t.inverse_parity[v] = static_cast<u8>(!(n & 1));
		t.address_bits[v] = static_cast<u8>(((v >> 1) & 1) | ((v >> 2) & 2) | ((v >> 3) & 4) | ((v >> 4) & 8));
	}
	return t;
}

constexpr hamming_tables tables = make_tables();

inline u8 fold(u32 w)
{
	w ^= w >> 16;
	w ^= w >> 8;
	return static_cast<u8>(w);
}

inline u32 inv(u8 byte) { return tables.inverse_parity[byte]; }

// The 32-bit words of a step in the processor's byte order; a buffer off
// a word boundary is read with unaligned loads.
struct aligned_words {
	static u32 load(const u8 *p) { return *reinterpret_cast<const u32 *>(p); }
};
struct unaligned_words {
	static u32 load(const u8 *p)
	{
		u32 w;
		__builtin_memcpy(&w, p, sizeof(w));
		return w;
	}
};

// Each word is loaded once; a round is 16 words (64 bytes), so the word
// index within the round carries address bits 2-5 and the round number
// bits 6-8. The accumulators hold the words whose address bit is 0.
template <typename Words>
void hamming_code(const u8 *data, unsigned int step_size, u8 *code)
{
	u32 total = 0, a2 = 0, a3 = 0, a4 = 0, a5 = 0, a6 = 0, a7 = 0, a8 = 0;
	unsigned int rounds = step_size / 64;
	for (unsigned int r = 0; r < rounds; r++, data += 64) {
		u32 round = 0, even = 0, low2 = 0, low4 = 0, low8 = 0;
#pragma clang loop unroll(full)
		for (unsigned int i = 0; i < 16; i++) {
			u32 w = Words::load(data + 4 * i);
			round ^= w;
			if (!(i & 1))
				even ^= w;
			if (!(i & 2))
				low2 ^= w;
			if (!(i & 4))
				low4 ^= w;
			if (!(i & 8))
				low8 ^= w;
		}
		total ^= round;
		a2 ^= even;
		a3 ^= low2;
		a4 ^= low4;
		a5 ^= low8;
		if (!(r & 1))
			a6 ^= round;
		if (!(r & 2))
			a7 ^= round;
		if (!(r & 4))
			a8 ^= round;
	}

	// Address bits 0 and 1 are the byte lanes of the total.
	u8 lane0 = static_cast<u8>(total), lane1 = static_cast<u8>(total >> 8);
	u8 lane2 = static_cast<u8>(total >> 16), lane3 = static_cast<u8>(total >> 24);
	u8 c = static_cast<u8>(lane0 ^ lane1 ^ lane2 ^ lane3);  // every data byte xor-ed
	u8 p00 = lane0 ^ lane2, p10 = lane0 ^ lane1;
	u8 p20 = fold(a2), p30 = fold(a3), p40 = fold(a4), p50 = fold(a5), p60 = fold(a6), p70 = fold(a7);

	// P(k, 1) is the parity of c with P(k, 0)'s bytes taken out.
	code[0] = static_cast<u8>(inv(c ^ p70) << 7 | inv(p70) << 6 | inv(c ^ p60) << 5 | inv(p60) << 4 |
				  inv(c ^ p50) << 3 | inv(p50) << 2 | inv(c ^ p40) << 1 | inv(p40));
	code[1] = static_cast<u8>(inv(c ^ p30) << 7 | inv(p30) << 6 | inv(c ^ p20) << 5 | inv(p20) << 4 |
				  inv(c ^ p10) << 3 | inv(p10) << 2 | inv(c ^ p00) << 1 | inv(p00));
	u32 low = 3;
	if (step_size == 512) {
		u8 p80 = fold(a8);
		low = inv(c ^ p80) << 1 | inv(p80);
	}
	code[2] = static_cast<u8>(inv(c & 0xF0) << 7 | inv(c & 0x0F) << 6 | inv(c & 0xCC) << 5 | inv(c & 0x33) << 4 |
				  inv(c & 0xAA) << 3 | inv(c & 0x55) << 2 | low);
}

}  // namespace

void __nand_calculate_ecc(const u8 *data, unsigned int step_size, u8 *code)
{
	if (reinterpret_cast<uintptr_t>(data) & 3)
		hamming_code<unaligned_words>(data, step_size, code);
	else
		hamming_code<aligned_words>(data, step_size, code);
}

int nand_calculate_ecc(mtd_device *mtd, const u8 *data, u8 *code)
{
	__nand_calculate_ecc(data, static_cast<unsigned int>(mtd_to_nand(mtd)->ecc.size), code);
	return 0;
}

int __nand_correct_data(u8 *data, u8 *stored, u8 *computed, unsigned int step_size)
{
	u8 d0 = stored[1] ^ computed[1];
	u8 d1 = stored[0] ^ computed[0];
	u8 d2 = stored[2] ^ computed[2];
	if (!(d0 | d1 | d2))
		return 0;

	// One flipped data bit flips exactly one parity of every pair.
	u8 pair_mask = step_size == 512 ? 0x55 : 0x54;
	if (((d0 ^ (d0 >> 1)) & 0x55) == 0x55 && ((d1 ^ (d1 >> 1)) & 0x55) == 0x55 &&
	    ((d2 ^ (d2 >> 1)) & pair_mask) == pair_mask) {
		unsigned int byte = tables.address_bits[d0] + 16u * tables.address_bits[d1];
		if (step_size == 512)
			byte += 256u * tables.address_bits[d2 & 3];
		data[byte] ^= static_cast<u8>(1u << tables.address_bits[d2 >> 2]);
		return 1;
	}
	// One bit of the stored code itself: the data are good.
	if (tables.bits_set[d0] + tables.bits_set[d1] + tables.bits_set[d2] == 1)
		return 1;
	pr_err("%s: uncorrectable ECC error\n", "__nand_correct_data");
	return -EBADMSG;
}

int nand_correct_data(mtd_device *mtd, u8 *data, u8 *stored, u8 *computed)
{
	return __nand_correct_data(data, stored, computed, static_cast<unsigned int>(mtd_to_nand(mtd)->ecc.size));
}

}  // namespace quarn
