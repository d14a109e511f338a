// Bitmaps: whole-map operations, bit search, regions, free runs,
// remapping, the text parsers and the population counts.
#include "kernel_errno.h"

#include <cstdlib>

#include "bitmap.h"
#include "errno.h"
#include "fakes.h"

using namespace quarn;

namespace {

// Lists the set positions in rising order, so a map can be compared with a literal list. Bits at
// nbits or beyond are not looked at.
std::vector<unsigned int> set_bits(const unsigned long *map, unsigned int nbits)
{
	std::vector<unsigned int> bits;
	unsigned long bit;
	for_each_set_bit(bit, map, nbits)
		bits.push_back(static_cast<unsigned int>(bit));
	return bits;
}

// One row for either text parser. bits is compared only when the parser returns 0, so refused rows
// leave it empty.
struct parse_case {
	const char *name;
	const char *text;
	int nbits;
	int expected;
	std::vector<unsigned int> bits;
};

}  // namespace

TEST(Bitmap, HexParse)
{
	// Each comma-separated chunk fills 32 bits and later chunks push earlier ones up: in
	// "1,00000002" the 1 ends as bit 32 and the 2 as bit 1.
	const parse_case cases[] = {
		{"two chunks, most significant first", "1,00000002", 64, 0, {1, 32}},
		{"leading zero chunks are dropped", "0,0,5", 64, 0, {0, 2}},
		{"embedded blank refused", "1 2", 64, -EINVAL, {}},
		{"nine digits overflow a chunk", "123456789", 64, -EOVERFLOW, {}},
		{"empty text", "", 64, -EINVAL, {}},
		{"8 significant bits into 7", "ff", 7, -EOVERFLOW, {}},
		{"7 significant bits into 7", "7f", 7, 0, {0, 1, 2, 3, 4, 5, 6}},
		{"leading and trailing blanks allowed", "  3  ", 32, 0, {0, 1}},
		{"not a hex digit", "1g", 32, -EINVAL, {}},
		{"chunk without digits", "1,,2", 64, -EINVAL, {}},
		{"upper-case digits", "A", 8, 0, {1, 3}},
	};
	for (const auto &c : cases) {
		// Starts with every bit set, so a word the parser fails to write shows up as extra bits in
		// the rows that succeed.
		unsigned long map[2] = {~0UL, ~0UL};
		int ret = __bitmap_parse(c.text, static_cast<unsigned int>(strlen(c.text)), 0, map, c.nbits);
		EXPECT_EQ(c.expected, ret) << c.name;
		if (ret == 0)
			EXPECT_EQ(c.bits, set_bits(map, static_cast<unsigned int>(c.nbits))) << c.name;
	}
}

TEST(Bitmap, ListParse)
{
	// A missing range end counts as 0: "0-" is the range 0 to 0, while "5-" runs from 5 down to 0
	// and is refused. 4294967297 is 2^32 + 1, which would wrap to bit 1.
	const parse_case cases[] = {
		{"ranges and single bits", "0-3,8", 64, 0, {0, 1, 2, 3, 8}},
		{"descending range", "3-1", 64, -EINVAL, {}},
		{"range without first", "-2", 64, -EINVAL, {}},
		{"two dashes", "1-2-3", 64, -EINVAL, {}},
		{"bit beyond the map", "64", 64, -ERANGE, {}},
		{"blank after a digit", "1, 2", 64, -EINVAL, {}},
		{"empty text", "", 64, 0, {}},
		{"open range 0- sets bit 0", "0-", 64, 0, {0}},
		{"open range 5- is descending", "5-", 64, -EINVAL, {}},
		{"stops at a newline", "2\n3", 64, 0, {2}},
		{"not a digit", "1x", 64, -EINVAL, {}},
		// Mended: a number that overflows 32 bits used to wrap around
		// to a small bit number and set it.
		{"overflowing number is out of range", "4294967297", 64, -ERANGE, {}},
		{"overflowing range end", "1-99999999999", 64, -ERANGE, {}},
	};
	for (const auto &c : cases) {
		unsigned long map[2] = {~0UL, ~0UL};
		int ret = bitmap_parselist(c.text, map, c.nbits);
		EXPECT_EQ(c.expected, ret) << c.name;
		if (ret == 0)
			EXPECT_EQ(c.bits, set_bits(map, static_cast<unsigned int>(c.nbits))) << c.name;
	}
}

TEST(Bitmap, UserParsersReportFaults)
{
	char text[] = "0-3";
	unsigned long map[1];
	user_ptr<const char> ubuf(reinterpret_cast<uintptr_t>(text));
	EXPECT_EQ(0, bitmap_parselist_user(ubuf, 3, map, 32));
	EXPECT_EQ((std::vector<unsigned int>{0, 1, 2, 3}), set_bits(map, 32));

	char hex[] = "f0";
	EXPECT_EQ(0, bitmap_parse_user(user_ptr<const char>(reinterpret_cast<uintptr_t>(hex)), 2, map, 32));
	EXPECT_EQ(0xF0UL, map[0]);

	// The fault starts at the second character: the '0' can still be read, yet the call must
	// return the error and not a partial success.
	fakes::set_user_fault_range(reinterpret_cast<uintptr_t>(text) + 1, reinterpret_cast<uintptr_t>(text) + 2);
	EXPECT_EQ(-EFAULT, bitmap_parselist_user(ubuf, 3, map, 32));
	// The range stays set until cleared. The EXPECT above does not end the test on a mismatch, so
	// this line is still reached.
	fakes::clear_user_fault_range();
}

TEST(Bitmap, FindBit)
{
	// Words are 32 bits wide here: 0x10 in the second is bit 32 + 4 = 36, and the third holds bits
	// 64 and 95.
	unsigned long map[3] = {0, 0x10, 0x80000001};
	EXPECT_EQ(36UL, find_first_bit(map, 96));
	EXPECT_EQ(64UL, find_next_bit(map, 96, 37));
	EXPECT_EQ(95UL, find_next_bit(map, 96, 65));
	EXPECT_EQ(90UL, find_next_bit(map, 90, 65)) << "a bit at or beyond size is not found";
	EXPECT_EQ(96UL, find_next_bit(map, 96, 96)) << "start equal to size";
	EXPECT_EQ(0UL, find_next_bit(map, 0, 0)) << "size 0";
	EXPECT_EQ(0UL, find_first_zero_bit(map, 96));
	EXPECT_EQ(37UL, find_next_zero_bit(map, 96, 36));
	EXPECT_EQ(95UL, find_last_bit(map, 96));
	EXPECT_EQ(64UL, find_last_bit(map, 80)) << "bits above size masked off";
	unsigned long zero[2] = {0, 0};
	EXPECT_EQ(64UL, find_next_bit(zero, 64, 0)) << "all-zero map";
	EXPECT_EQ(64UL, find_last_bit(zero, 64));
}

TEST(Bitmap, WholeMapOperations)
{
	// The low words are complements, so their AND is empty over 32 bits. The second words share
	// 0xFFFF, which a 40-bit length cuts to 0xFF.
	unsigned long a[2] = {0xF0F0F0F0, 0xFFFFFFFF}, b[2] = {0x0F0F0F0F, 0x0000FFFF}, dst[2];
	// 40 bits: only the low 8 bits of the second word count.
	EXPECT_EQ(0, __bitmap_and(dst, a, b, 32));
	EXPECT_EQ(1, __bitmap_and(dst, a, b, 40));
	EXPECT_EQ(0xFFUL, dst[1]) << "last word of and is masked";
	EXPECT_EQ(0, __bitmap_equal(a, b, 40));
	// Equal to a in the first 40 bits and clear above them, hence equal at 40 but only a one-way
	// subset at 64.
	unsigned long c[2] = {0xF0F0F0F0, 0xFF};
	EXPECT_EQ(1, __bitmap_equal(a, c, 40));
	EXPECT_EQ(1, __bitmap_subset(c, a, 64));
	EXPECT_EQ(0, __bitmap_subset(a, c, 64));
	EXPECT_EQ(1, __bitmap_intersects(a, b, 40));
	EXPECT_EQ(16 + 8, __bitmap_weight(a, 40));

	unsigned long map[2] = {0, 0};
	// Bits 30 to 33 straddle the word boundary, two on each side; clearing 31 and 32 then leaves
	// 30 and 33.
	bitmap_set(map, 30, 4);
	EXPECT_EQ(0xC0000000UL, map[0]);
	EXPECT_EQ(0x3UL, map[1]);
	bitmap_clear(map, 31, 2);
	EXPECT_EQ(0x40000000UL, map[0]);
	EXPECT_EQ(0x2UL, map[1]);

	unsigned long s[2] = {0x80000001, 0x1};
	// Source and destination are the same map, so no word may be overwritten before it is read.
	// Bits 0, 31 and 32 move to 4, 35 and 36; the right shift by 36 keeps only the last, as bit 0.
	__bitmap_shift_left(s, s, 4, 64);
	EXPECT_EQ(0x10UL, s[0]);
	EXPECT_EQ(0x18UL, s[1]);
	__bitmap_shift_right(dst, s, 36, 64);
	EXPECT_EQ(0x1UL, dst[0]);
	EXPECT_EQ(0UL, dst[1]);

	unsigned char bytes[11];
	memset(bytes, 0xFF, sizeof(bytes));
	// Starts one byte into the array; the byte left out is 0xFF too, so counting it would give
	// more than 80.
	EXPECT_EQ(88u, memweight(bytes + 1, 10) + 8);
}

TEST(Bitmap, Regions)
{
	unsigned long map[1] = {0x2};
	// Order 2 means four bits at a multiple of four. Bit 1 spoils 0..3, so 4..7 is taken and 0x2
	// becomes 0xF2.
	EXPECT_EQ(4, bitmap_find_free_region(map, 10, 2));
	EXPECT_EQ(0xF2UL, map[0]);
	EXPECT_EQ(-ENOMEM, bitmap_find_free_region(map, 10, 2)) << "8..11 lies beyond 10 bits";
	EXPECT_EQ(-EBUSY, bitmap_allocate_region(map, 4, 1));
	bitmap_release_region(map, 4, 2);
	EXPECT_EQ(0, bitmap_allocate_region(map, 4, 1));
	EXPECT_EQ(0x32UL, map[0]);

	unsigned long big[2] = {0, 0};
	EXPECT_EQ(0, bitmap_find_free_region(big, 64, 6)) << "order 6 covers two words";
	EXPECT_EQ(~0UL, big[0]);
	EXPECT_EQ(~0UL, big[1]);
}

TEST(Bitmap, FreeRunsAreAligned)
{
	unsigned long map[2] = {0x00000013, 0};  // bits 0, 1, 4 taken
	// The fifth argument is an alignment mask, the last an offset added before aligning. The run
	// free from bit 5 rounds up to 8 with mask 3; with offset 3, 5 + 3 is already a multiple of 4,
	// so 5 stands.
	EXPECT_EQ(8UL, bitmap_find_next_zero_area_off(map, 64, 0, 4, 3, 0));
	EXPECT_EQ(2UL, bitmap_find_next_zero_area_off(map, 64, 0, 2, 0, 0));
	EXPECT_EQ(5UL, bitmap_find_next_zero_area_off(map, 64, 0, 4, 3, 3)) << "offset shifts the alignment";
	unsigned long full_low[2] = {~0UL, 0x1};
	// Only 31 bits are free. Failure shows as a start too high for 40 bits to fit, so the test
	// asks for more than 24, not an exact value.
	EXPECT_GT(bitmap_find_next_zero_area_off(full_low, 64, 0, 40, 0, 0), 64UL - 40) << "no run";
}

TEST(Bitmap, Remapping)
{
	// The nth set bit of old goes to the nth of new, here 0..3 to 4..7, so src bits 1 and 3 become
	// 5 and 7.
	unsigned long old_map[1] = {0x0F}, new_map[1] = {0xF0}, src[1] = {0x0A}, dst[1];
	bitmap_remap(dst, src, old_map, new_map, 32);
	EXPECT_EQ(0xA0UL, dst[0]);
	EXPECT_EQ(0x10 >> 0, 1 << bitmap_bitremap(0, old_map, new_map, 32));
	EXPECT_EQ(9, bitmap_bitremap(9, old_map, new_map, 32)) << "a bit outside old stays";
	EXPECT_EQ(-1, bitmap_bit_ordinal(old_map, 5, 32));
	EXPECT_EQ(2, bitmap_bit_ordinal(old_map, 2, 32));
	// Counting starts at 0, so ordinal 4 asks for a fifth set bit; there are four, and the size
	// comes back.
	EXPECT_EQ(32, bitmap_nth_set_bit(old_map, 4, 32));

	// Bit 1 of orig picks the set bit of relmap with ordinal 1, which is bit 3.
	unsigned long relmap[1] = {0x0A}, orig[1] = {0x2};
	bitmap_onto(dst, orig, relmap, 32);
	EXPECT_EQ(0x08UL, dst[0]);

	unsigned long wide[1] = {0x00010001};
	// Positions are taken modulo 16, so bits 0 and 16 both land on bit 0.
	bitmap_fold(dst, wide, 16, 32);
	EXPECT_EQ(0x1UL, dst[0]);
}

TEST(Bitmap, PrintToPagebufStaysInItsPage)
{
	// The room is worked out from the address within its page, so the buffer must be page-aligned.
	// The second page keeps an overrun inside the allocation.
	char *page_buf = static_cast<char *>(aligned_alloc(4096, 8192));
	unsigned long map[1] = {0x3AF};
	int n = bitmap_print_to_pagebuf(true, page_buf, map, 10);
	EXPECT_GT(n, 0);
	EXPECT_LE(n, 4094);
	EXPECT_EQ('\n', page_buf[n - 1]);
	EXPECT_EQ('\0', page_buf[n]);
	EXPECT_STREQ("0-3,5,7-9\n", page_buf) << "the list form, then a newline";
	EXPECT_EQ(4, bitmap_print_to_pagebuf(false, page_buf, map, 10));
	EXPECT_STREQ("3af\n", page_buf) << "the hexadecimal form";
	EXPECT_EQ(0, bitmap_print_to_pagebuf(true, page_buf + 4094, map, 10)) << "room below 2";

	// 8192 bits in mask form take 2303 characters; from the middle of a
	// page the room is 2046: 2045 of them, the newline and the NUL.
	std::vector<unsigned long> full(8192 / 32, ~0UL);
	// 256 chunks of 8 digits and 255 commas make the 2303. The count returned includes the newline
	// but not the NUL.
	EXPECT_EQ(2046, bitmap_print_to_pagebuf(false, page_buf + 2048, full.data(), 8192));
	EXPECT_EQ('\n', page_buf[2048 + 2045]);
	// 16384 bits in mask form take 4607 characters, more than a page.
	std::vector<unsigned long> huge(16384 / 32, ~0UL);
	EXPECT_EQ(4094, bitmap_print_to_pagebuf(false, page_buf, huge.data(), 16384)) << "at most 4093 characters";
	EXPECT_EQ('\n', page_buf[4093]);
	EXPECT_EQ('\0', page_buf[4094]);
	free(page_buf);
}

TEST(Bitmap, Hweight)
{
	EXPECT_EQ(32u, __sw_hweight32(0xFFFFFFFF));
	EXPECT_EQ(1u, __sw_hweight8(0x80));
	EXPECT_EQ(16u, __sw_hweight16(0xFFFF));
	EXPECT_EQ(64UL, __sw_hweight64(~0ULL));
	// The masked value is 0x02340BCD: 4 bits in the upper half and 8 in the lower.
	EXPECT_EQ(12u, __sw_hweight32(0x1234ABCD & 0x0FFF0FFF));
}
