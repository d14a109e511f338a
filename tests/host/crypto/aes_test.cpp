// AES: the standard's vectors, key-length refusal, misaligned callers and
// the round tables against tables built here from the published S-box.
#include "crypto_fixture.h"

#include <cstring>

using namespace quarn;
using crypto_test::CryptoTest;

namespace {

// The S-box as the AES standard prints it (its figure 7).
const u8 fips197_sbox[256] = {
	0x63, 0x7c, 0x77, 0x7b, 0xf2, 0x6b, 0x6f, 0xc5, 0x30, 0x01, 0x67, 0x2b, 0xfe, 0xd7, 0xab, 0x76,
	0xca, 0x82, 0xc9, 0x7d, 0xfa, 0x59, 0x47, 0xf0, 0xad, 0xd4, 0xa2, 0xaf, 0x9c, 0xa4, 0x72, 0xc0,
	0xb7, 0xfd, 0x93, 0x26, 0x36, 0x3f, 0xf7, 0xcc, 0x34, 0xa5, 0xe5, 0xf1, 0x71, 0xd8, 0x31, 0x15,
	0x04, 0xc7, 0x23, 0xc3, 0x18, 0x96, 0x05, 0x9a, 0x07, 0x12, 0x80, 0xe2, 0xeb, 0x27, 0xb2, 0x75,
	0x09, 0x83, 0x2c, 0x1a, 0x1b, 0x6e, 0x5a, 0xa0, 0x52, 0x3b, 0xd6, 0xb3, 0x29, 0xe3, 0x2f, 0x84,
	0x53, 0xd1, 0x00, 0xed, 0x20, 0xfc, 0xb1, 0x5b, 0x6a, 0xcb, 0xbe, 0x39, 0x4a, 0x4c, 0x58, 0xcf,
	0xd0, 0xef, 0xaa, 0xfb, 0x43, 0x4d, 0x33, 0x85, 0x45, 0xf9, 0x02, 0x7f, 0x50, 0x3c, 0x9f, 0xa8,
	0x51, 0xa3, 0x40, 0x8f, 0x92, 0x9d, 0x38, 0xf5, 0xbc, 0xb6, 0xda, 0x21, 0x10, 0xff, 0xf3, 0xd2,
	0xcd, 0x0c, 0x13, 0xec, 0x5f, 0x97, 0x44, 0x17, 0xc4, 0xa7, 0x7e, 0x3d, 0x64, 0x5d, 0x19, 0x73,
	0x60, 0x81, 0x4f, 0xdc, 0x22, 0x2a, 0x90, 0x88, 0x46, 0xee, 0xb8, 0x14, 0xde, 0x5e, 0x0b, 0xdb,
	0xe0, 0x32, 0x3a, 0x0a, 0x49, 0x06, 0x24, 0x5c, 0xc2, 0xd3, 0xac, 0x62, 0x91, 0x95, 0xe4, 0x79,
	0xe7, 0xc8, 0x37, 0x6d, 0x8d, 0xd5, 0x4e, 0xa9, 0x6c, 0x56, 0xf4, 0xea, 0x65, 0x7a, 0xae, 0x08,
	0xba, 0x78, 0x25, 0x2e, 0x1c, 0xa6, 0xb4, 0xc6, 0xe8, 0xdd, 0x74, 0x1f, 0x4b, 0xbd, 0x8b, 0x8a,
	0x70, 0x3e, 0xb5, 0x66, 0x48, 0x03, 0xf6, 0x0e, 0x61, 0x35, 0x57, 0xb9, 0x86, 0xc1, 0x1d, 0x9e,
	0xe1, 0xf8, 0x98, 0x11, 0x69, 0xd9, 0x8e, 0x94, 0x9b, 0x1e, 0x87, 0xe9, 0xce, 0x55, 0x28, 0xdf,
	0x8c, 0xa1, 0x89, 0x0d, 0xbf, 0xe6, 0x42, 0x68, 0x41, 0x99, 0x2d, 0x0f, 0xb0, 0x54, 0xbb, 0x16,
};

// Multiplication in GF(2^8) by shifting and adding.
u8 gf_mul(u8 a, u8 b)
{
	// Each set bit of b adds (XORs) a times that power of two. For gf_mul(0x80, 2) the first pass
	// adds nothing and turns a into 0x1b, and the second adds it, giving 0x1b.
	u8 r = 0;
	for (; b; b >>= 1) {
		if (b & 1)
			r ^= a;
		// The shift is done in int, so 0x80 becomes 0x100; XOR with 0x1b gives 0x11b and the cast
		// drops bit 8. That is the reduction by the AES polynomial.
		a = static_cast<u8>((a << 1) ^ ((a & 0x80) ? 0x1b : 0));
	}
	return r;
}

// b0 lands in the lowest byte. The casts come before the shifts because a u8 would otherwise
// promote to signed int, where a large b3 shifted by 24 does not fit.
u32 word(u8 b0, u8 b1, u8 b2, u8 b3) { return u32(b0) | u32(b1) << 8 | u32(b2) << 16 | u32(b3) << 24; }
// Row 0 rotates by 0, which needs its own branch: v >> 32 is undefined for a 32-bit value.
u32 rotl(u32 v, unsigned int n) { return n ? (v << n) | (v >> (32 - n)) : v; }

// Turns pairs of hex digits into bytes and stops at the first incomplete pair, so a trailing
// single digit is dropped: "abc" yields just 0xab.
std::vector<u8> hex(const char *text)
{
	std::vector<u8> out;
	for (; text[0] && text[1]; text += 2)
		out.push_back(static_cast<u8>(std::stoi(std::string(text, 2), nullptr, 16)));
	return out;
}

// One known-answer test, with all values as hex text. The length of the key string selects the AES
// variant: 32 digits become 16 bytes, 48 become 24 and 64 become 32.
struct aes_case {
	const char *what;
	const char *key;
	const char *plain;
	const char *cipher;
};

const aes_case aes_cases[] = {
	{ "AES-128 example vector", "000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
	  "69c4e0d86a7b0430d8cdb78070b4c55a" },
	{ "AES-192 example vector", "000102030405060708090a0b0c0d0e0f1011121314151617",
	  "00112233445566778899aabbccddeeff", "dda97ca4864cdfe06eaf70a0ec0d7191" },
	{ "AES-256 example vector", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
	  "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089" },
	{ "cipher example of the key expansion appendix", "2b7e151628aed2a6abf7158809cf4f3c",
	  "3243f6a8885a308d313198a2e0370734", "3925841d02dc09fbdc118597196a0b32" },
};

}  // namespace

TEST(AesTables, MatchTheTablesDerivedFromThePublishedSbox)
{
	// The S-box is a permutation, so inverting it fills every slot of inv; for example entry 0 is
	// 0x63, hence inv[0x63] is 0.
	u8 inv[256];
	for (int i = 0; i < 256; i++)
		inv[fips197_sbox[i]] = static_cast<u8>(i);

	for (unsigned int r = 0; r < 4; r++) {
		for (int i = 0; i < 256; i++) {
			u8 s = fips197_sbox[i], t = inv[i];
			// A round table entry joins the substitution with one column of the mixing matrix, and
			// row r is row 0 rotated by r bytes. For i = 0, s is 0x63, its double 0xc6 and its
			// triple 0xa5, so row 0 holds 0xa56363c6 and row 1 holds 0x6363c6a5.
			u32 ft = rotl(word(gf_mul(s, 2), s, s, gf_mul(s, 3)), 8 * r);
			u32 it = rotl(word(gf_mul(t, 14), gf_mul(t, 9), gf_mul(t, 13), gf_mul(t, 11)), 8 * r);
			ASSERT_EQ(ft, crypto_ft_tab[r][i]) << "forward round table row " << r << " entry " << i;
			// The last AES round has no column mixing, so its entries carry just the substituted
			// byte, moved to byte r: 0x63 becomes 0x6300 in row 1.
			ASSERT_EQ(u32(s) << (8 * r), crypto_fl_tab[r][i]) << "forward last-round row " << r << " entry " << i;
			ASSERT_EQ(it, crypto_it_tab[r][i]) << "inverse round table row " << r << " entry " << i;
			ASSERT_EQ(u32(t) << (8 * r), crypto_il_tab[r][i]) << "inverse last-round row " << r << " entry " << i;
		}
	}
}

TEST(AesCipher, StandardVectorsEncryptAndDecrypt)
{
	// Zeroed stack storage for a transform followed by its key context, so the cipher functions
	// can be called here without registering or allocating an algorithm.
	alignas(CRYPTO_TFM_CTX_OFFSET) u8 tfm_block[CRYPTO_TFM_CTX_OFFSET + sizeof(aes_key_context)] = {};
	auto *tfm = reinterpret_cast<crypto_tfm *>(tfm_block);
	auto *ctx = static_cast<aes_key_context *>(crypto_tfm_ctx(tfm));

	// All cases share one context. The last goes back from a 32-byte key to a 16-byte one, so it
	// also checks that nothing left from the longer schedule affects the result.
	for (const aes_case &c : aes_cases) {
		std::vector<u8> key = hex(c.key), plain = hex(c.plain), cipher = hex(c.cipher);
		alignas(4) u8 out[16], back[16];
		ASSERT_EQ(0, crypto_aes_expand_key(ctx, key.data(), static_cast<unsigned int>(key.size()))) << c.what;
		EXPECT_EQ(key.size(), ctx->key_length) << c.what;
		aes_generic_encrypt(tfm, out, plain.data());
		EXPECT_EQ(cipher, std::vector<u8>(out, out + 16)) << c.what << ": encryption";
		aes_generic_decrypt(tfm, back, out);
		EXPECT_EQ(plain, std::vector<u8>(back, back + 16)) << c.what << ": decryption";
		// In place, as the cipher operations' bounce path uses it.
		std::memcpy(out, plain.data(), 16);
		// With source and destination the same, the cipher must not overwrite input that it has
		// yet to read.
		aes_generic_encrypt(tfm, out, out);
		EXPECT_EQ(cipher, std::vector<u8>(out, out + 16)) << c.what << ": in place";
	}
}

TEST(AesCipher, ExpandKeyRefusesOtherLengths)
{
	aes_key_context ctx{};
	// Sized for the longest length tried below, so even the 33-byte attempt stays inside the
	// array.
	u8 key[33] = {};
	for (unsigned int len : { 0u, 15u, 20u, 31u, 33u })
		EXPECT_EQ(-EINVAL, crypto_aes_expand_key(&ctx, key, len)) << len << "-byte key";
	EXPECT_EQ(0u, ctx.key_length) << "a refused key leaves the context alone";
}

TEST_F(CryptoTest, AesTransformRefusesA20ByteKeyAndFlagsIt)
{
	auto aes = make_aes();
	ASSERT_EQ(0, add(aes));
	crypto_tfm *tfm = crypto_alloc_cipher("aes", 0, 0);
	// Allocation failure comes back as an encoded error pointer, not as null, hence IS_ERR.
	ASSERT_FALSE(IS_ERR(tfm)) << PTR_ERR(tfm);

	u8 key[20] = {};
	EXPECT_EQ(-EINVAL, crypto_cipher_setkey(tfm, key, 20));
	// The mask picks out the result bits, since the flags word can hold other bits as well.
	EXPECT_EQ(CRYPTO_TFM_RES_BAD_KEY_LEN, crypto_tfm_get_flags(tfm) & CRYPTO_TFM_RES_MASK);
	EXPECT_EQ(0, crypto_cipher_setkey(tfm, key, 16));
	EXPECT_EQ(0u, crypto_tfm_get_flags(tfm) & CRYPTO_TFM_RES_MASK) << "a good key clears the result flags";

	// AES itself flags a bad length too, for callers that reach it
	// directly.
	crypto_tfm_clear_flags(tfm, ~0u);
	EXPECT_EQ(-EINVAL, crypto_aes_set_key(tfm, key, 20));
	// Compared without the mask: every flag was cleared just before, so the bad-length flag must
	// be the only one set.
	EXPECT_EQ(CRYPTO_TFM_RES_BAD_KEY_LEN, crypto_tfm_get_flags(tfm));
	crypto_free_cipher(tfm);
}

TEST_F(CryptoTest, AesGivesTheSameResultForMisalignedKeysAndBlocks)
{
	auto aes = make_aes();
	ASSERT_EQ(0, add(aes));
	crypto_tfm *tfm = crypto_alloc_cipher("aes", 0, 0);
	ASSERT_FALSE(IS_ERR(tfm)) << PTR_ERR(tfm);
	// Checked first because matching output alone would not prove that the checked path ran; some
	// processors accept misaligned loads.
	EXPECT_EQ(tfm->ops.cipher.encrypt_one, cipher_encrypt_one_checked) << "AES's mask 3 asks for the checks";

	const aes_case &c = aes_cases[0];
	std::vector<u8> key = hex(c.key), plain = hex(c.plain), cipher = hex(c.cipher);
	alignas(4) u8 area[3][64];
	// Each row is 64 bytes, so all three start on a 4-byte boundary and adding 1 puts every
	// pointer at 1 mod 4. The 16 bytes used end well inside the row.
	u8 *odd_key = area[0] + 1, *odd_in = area[1] + 1, *odd_out = area[2] + 1;
	std::memcpy(odd_key, key.data(), 16);
	std::memcpy(odd_in, plain.data(), 16);

	ASSERT_EQ(0, crypto_cipher_setkey(tfm, odd_key, 16));
	crypto_cipher_encrypt_one(tfm, odd_out, odd_in);
	EXPECT_EQ(cipher, std::vector<u8>(odd_out, odd_out + 16)) << "key, source and destination at 1 mod 4";

	alignas(4) u8 aligned_out[16];
	// Still uses the schedule built from the misaligned key, so the same cipher text is expected.
	crypto_cipher_encrypt_one(tfm, aligned_out, plain.data());
	EXPECT_EQ(cipher, std::vector<u8>(aligned_out, aligned_out + 16)) << "aligned";

	// odd_out still holds the cipher text from the first encryption and is replaced by the plain
	// text, which covers misalignment and overlap together.
	crypto_cipher_decrypt_one(tfm, odd_out, odd_out);
	EXPECT_EQ(plain, std::vector<u8>(odd_out, odd_out + 16)) << "decryption in place at 1 mod 4";
	crypto_free_cipher(tfm);
}
