// The software Hamming code: the known codes, correction of one flipped
// bit anywhere in a step or its code, refusal of two, and the word-wise
// code against the parities as defined bit by bit.
#include "nand_fixture.h"

#include <cstring>
#include <random>

namespace {

using namespace quarn;

// The code from its definition: each bit the inverted parity of the data
// bits it covers.
void reference_code(const u8 *data, unsigned int n, u8 *code)
{
	auto parity = [&](auto covers) {
		unsigned int p = 0;
		for (unsigned int a = 0; a < n; a++)
			for (unsigned int j = 0; j < 8; j++)
				if (covers(a, j))
					p ^= (data[a] >> j) & 1;
		return static_cast<unsigned int>(!p);
	};
	auto line = [&](unsigned int k, unsigned int v) {
		return parity([&](unsigned int a, unsigned int) { return ((a >> k) & 1) == v; });
	};
	auto column = [&](unsigned int m, unsigned int v) {
		return parity([&](unsigned int, unsigned int j) { return ((j >> m) & 1) == v; });
	};
	code[0] = static_cast<u8>(line(7, 1) << 7 | line(7, 0) << 6 | line(6, 1) << 5 | line(6, 0) << 4 | line(5, 1) << 3 |
				  line(5, 0) << 2 | line(4, 1) << 1 | line(4, 0));
	code[1] = static_cast<u8>(line(3, 1) << 7 | line(3, 0) << 6 | line(2, 1) << 5 | line(2, 0) << 4 | line(1, 1) << 3 |
				  line(1, 0) << 2 | line(0, 1) << 1 | line(0, 0));
	unsigned int low = n == 512 ? (line(8, 1) << 1 | line(8, 0)) : 3;
	code[2] = static_cast<u8>(column(2, 1) << 7 | column(2, 0) << 6 | column(1, 1) << 5 | column(1, 0) << 4 |
				  column(0, 1) << 3 | column(0, 0) << 2 | low);
}

struct alignas(4) step_buffer {
	u8 bytes[516];
};

TEST(Hamming, KnownCodes)
{
	struct {
		const char *protects;
		u8 fill;
		int byte;
		u8 value;
		u8 code[3];
	} cases[] = {
		{"erased step", 0xFF, -1, 0, {0xFF, 0xFF, 0xFF}},
		{"all zero step", 0x00, -1, 0, {0xFF, 0xFF, 0xFF}},
		{"byte 0 = 0x01", 0x00, 0, 0x01, {0xAA, 0xAA, 0xAB}},
		{"byte 0x53 = 0x20", 0x00, 0x53, 0x20, {0x99, 0xA5, 0x67}},
	};
	for (const auto &c : cases) {
		step_buffer buf;
		memset(buf.bytes, c.fill, 256);
		if (c.byte >= 0)
			buf.bytes[c.byte] = c.value;
		u8 code[3];
		__nand_calculate_ecc(buf.bytes, 256, code);
		EXPECT_EQ(code[0], c.code[0]) << c.protects;
		EXPECT_EQ(code[1], c.code[1]) << c.protects;
		EXPECT_EQ(code[2], c.code[2]) << c.protects;
	}
}

TEST(Hamming, OneFlippedBitIsFound)
{
	// Zeros read back against the stored 99 A5 67: bit 5 of byte 0x53.
	step_buffer buf;
	memset(buf.bytes, 0, 256);
	u8 stored[3] = {0x99, 0xA5, 0x67}, computed[3];
	__nand_calculate_ecc(buf.bytes, 256, computed);
	EXPECT_EQ(__nand_correct_data(buf.bytes, stored, computed, 256), 1);
	for (int i = 0; i < 256; i++)
		EXPECT_EQ(buf.bytes[i], i == 0x53 ? 0x20 : 0x00) << i;

	// 512-byte steps: byte 0x1F0 needs address bit 8 (bit 1 of byte 2).
	memset(buf.bytes, 0xA5, 512);
	u8 good[3];
	__nand_calculate_ecc(buf.bytes, 512, good);
	buf.bytes[0x1F0] ^= 0x08;
	__nand_calculate_ecc(buf.bytes, 512, computed);
	EXPECT_NE(computed[2] & 0x02, good[2] & 0x02) << "address bit 8 is in the third byte";
	EXPECT_EQ(__nand_correct_data(buf.bytes, good, computed, 512), 1);
	EXPECT_EQ(buf.bytes[0x1F0], 0xA5);
}

TEST(Hamming, EveryBitOfRandomStepsAgainstTheDefinition)
{
	std::mt19937 rng(53);
	for (unsigned int n : {256u, 512u}) {
		for (int round = 0; round < 4; round++) {
			step_buffer buf;
			for (unsigned int i = 0; i < n; i++)
				buf.bytes[i] = static_cast<u8>(rng());
			u8 code[3], want[3];
			__nand_calculate_ecc(buf.bytes, n, code);
			reference_code(buf.bytes, n, want);
			ASSERT_EQ(memcmp(code, want, 3), 0) << n << " bytes, round " << round;

			// Off a word boundary the code is the same.
			step_buffer shifted;
			memcpy(shifted.bytes + 1, buf.bytes, n);
			u8 unaligned[3];
			__nand_calculate_ecc(shifted.bytes + 1, n, unaligned);
			EXPECT_EQ(memcmp(unaligned, code, 3), 0) << n;

			for (unsigned int bit = 0; bit < n * 8; bit += round + 1) {
				step_buffer bad = buf;
				bad.bytes[bit / 8] ^= static_cast<u8>(1u << (bit % 8));
				u8 now[3];
				__nand_calculate_ecc(bad.bytes, n, now);
				ASSERT_EQ(__nand_correct_data(bad.bytes, code, now, n), 1) << n << " bit " << bit;
				ASSERT_EQ(memcmp(bad.bytes, buf.bytes, n), 0) << n << " bit " << bit;
			}
		}
	}
}

TEST(Hamming, AFlipInTheStoredCodeLeavesTheData)
{
	step_buffer buf;
	for (int i = 0; i < 256; i++)
		buf.bytes[i] = static_cast<u8>(i * 7);
	u8 code[3];
	__nand_calculate_ecc(buf.bytes, 256, code);
	for (int bit = 0; bit < 24; bit++) {
		if (bit >= 16 && bit < 18)
			continue;  // bits 0-1 of byte 2 are constant for 256-byte steps
		u8 stored[3] = {code[0], code[1], code[2]};
		stored[bit / 8] ^= static_cast<u8>(1u << (bit % 8));
		step_buffer copy = buf;
		EXPECT_EQ(__nand_correct_data(copy.bytes, stored, code, 256), 1) << bit;
		EXPECT_EQ(memcmp(copy.bytes, buf.bytes, 256), 0) << bit;
	}
}

TEST(Hamming, TwoFlipsAreUncorrectable)
{
	step_buffer buf;
	memset(buf.bytes, 0x3C, 256);
	u8 code[3], now[3];
	__nand_calculate_ecc(buf.bytes, 256, code);
	buf.bytes[3] ^= 0x01;
	buf.bytes[200] ^= 0x40;
	__nand_calculate_ecc(buf.bytes, 256, now);
	fakes::clear_kernel_log();
	EXPECT_EQ(__nand_correct_data(buf.bytes, code, now, 256), -EBADMSG);
	EXPECT_EQ(nandtest::log_text(), "__nand_correct_data: uncorrectable ECC error\n");
	EXPECT_EQ(buf.bytes[3], 0x3D) << "the data are left as read";
}

}  // namespace
