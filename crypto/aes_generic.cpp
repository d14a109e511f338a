// AES with table look-ups: each round computes an output word from four
// table entries (SubBytes, ShiftRows and MixColumns at once) and the round
// key. The tables are derived by the compiler from arithmetic in GF(2^8)
// modulo x^8 + x^4 + x^3 + x + 1, so that no constant in them is typed in.
#include "crypto/aes.h"
#include "errno.h"
#include "init.h"

namespace quarn {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the word convention reads blocks as native words");

namespace {

constexpr u8 gf_times_x(u8 v) { return static_cast<u8>((v << 1) ^ ((v & 0x80) ? 0x1b : 0)); }
constexpr u8 rotl8(u8 v, unsigned int n) { return static_cast<u8>((v << n) | (v >> (8 - n))); }
constexpr u32 rotl32(u32 v, unsigned int n) { return n ? (v << n) | (v >> (32 - n)) : v; }

struct aes_table_set {
	u8 sbox[256];
	u8 inv_sbox[256];
	u32 forward[256];  // row 0 of the forward round table
	u32 inverse[256];  // row 0 of the inverse round table
};

constexpr aes_table_set aes_build_tables()
{
	aes_table_set t{};
	u8 power[256]{}, log[256]{};

	// x + 1 (3) generates the multiplicative group.
	u8 v = 1;
	for (int i = 0; i < 255; i++) {
		power[i] = v;
		log[v] = static_cast<u8>(i);
		v = static_cast<u8>(v ^ gf_times_x(v));
	}
	auto mul = [&](u8 a, u8 b) -> u8 { return a && b ? power[(log[a] + log[b]) % 255] : 0; };

	for (int i = 0; i < 256; i++) {
		// The multiplicative inverse (0 for 0), then the affine map.
		u8 b = i ? power[(255 - log[i]) % 255] : 0;
		u8 s = static_cast<u8>(b ^ rotl8(b, 1) ^ rotl8(b, 2) ^ rotl8(b, 3) ^ rotl8(b, 4) ^ 0x63);
		t.sbox[i] = s;
		t.inv_sbox[s] = static_cast<u8>(i);
	}
	for (int i = 0; i < 256; i++) {
		// MixColumns' first column is (2, 1, 1, 3); InvMixColumns' is
		// (14, 9, 13, 11).
		u8 s = t.sbox[i];
		t.forward[i] = u32(mul(s, 2)) | u32(s) << 8 | u32(s) << 16 | u32(mul(s, 3)) << 24;
		u8 r = t.inv_sbox[i];
		t.inverse[i] = u32(mul(r, 14)) | u32(mul(r, 9)) << 8 | u32(mul(r, 13)) << 16 | u32(mul(r, 11)) << 24;
	}
	return t;
}

constexpr aes_table_set aes_tables = aes_build_tables();

}  // namespace

#define AES_ROW4(f, r, i) f(r, (i)), f(r, (i) + 1), f(r, (i) + 2), f(r, (i) + 3)
#define AES_ROW16(f, r, i) AES_ROW4(f, r, i), AES_ROW4(f, r, (i) + 4), AES_ROW4(f, r, (i) + 8), AES_ROW4(f, r, (i) + 12)
#define AES_ROW64(f, r, i) \
	AES_ROW16(f, r, i), AES_ROW16(f, r, (i) + 16), AES_ROW16(f, r, (i) + 32), AES_ROW16(f, r, (i) + 48)
#define AES_ROW(f, r) AES_ROW64(f, r, 0), AES_ROW64(f, r, 64), AES_ROW64(f, r, 128), AES_ROW64(f, r, 192)
#define AES_TABLE(f) { { AES_ROW(f, 0) }, { AES_ROW(f, 1) }, { AES_ROW(f, 2) }, { AES_ROW(f, 3) } }

#define AES_FT(r, i) rotl32(aes_tables.forward[i], 8 * (r))
#define AES_FL(r, i) (u32(aes_tables.sbox[i]) << (8 * (r)))
#define AES_IT(r, i) rotl32(aes_tables.inverse[i], 8 * (r))
#define AES_IL(r, i) (u32(aes_tables.inv_sbox[i]) << (8 * (r)))

alignas(64) constinit const u32 crypto_ft_tab[4][256] = AES_TABLE(AES_FT);
alignas(64) constinit const u32 crypto_fl_tab[4][256] = AES_TABLE(AES_FL);
alignas(64) constinit const u32 crypto_it_tab[4][256] = AES_TABLE(AES_IT);
alignas(64) constinit const u32 crypto_il_tab[4][256] = AES_TABLE(AES_IL);

namespace {

inline u32 byte0(u32 w) { return w & 0xff; }
inline u32 byte1(u32 w) { return (w >> 8) & 0xff; }
inline u32 byte2(u32 w) { return (w >> 16) & 0xff; }
inline u32 byte3(u32 w) { return w >> 24; }

// The callers pass word-aligned blocks (the algorithm's alignment mask
// is 3); keys may lie anywhere.
inline u32 load_word(const u8 *p)
{
	u32 w;
	__builtin_memcpy(&w, p, 4);
	return w;
}
inline u32 load_aligned_word(const u8 *p) { return load_word(static_cast<const u8 *>(__builtin_assume_aligned(p, 4))); }
inline void store_aligned_word(u8 *p, u32 w) { __builtin_memcpy(__builtin_assume_aligned(p, 4), &w, 4); }

inline u32 sub_word(u32 w)
{
	const u32(*fl)[256] = crypto_fl_tab;
	return fl[0][byte0(w)] | fl[1][byte1(w)] | fl[2][byte2(w)] | fl[3][byte3(w)];
}

// InvMixColumns of one word: the inverse tables undo the S-box they
// contain when fed S-box outputs.
inline u32 inv_mix_column(u32 w)
{
	const u32 *s = crypto_fl_tab[0];
	const u32(*it)[256] = crypto_it_tab;
	return it[0][s[byte0(w)]] ^ it[1][s[byte1(w)]] ^ it[2][s[byte2(w)]] ^ it[3][s[byte3(w)]];
}

inline unsigned int aes_rounds(u32 key_length) { return key_length > 24 ? 14 : key_length > 16 ? 12 : 10; }

}  // namespace

int crypto_aes_expand_key(aes_key_context *ctx, const u8 *in_key, unsigned int key_len)
{
	if (key_len != AES_KEYSIZE_128 && key_len != AES_KEYSIZE_192 && key_len != AES_KEYSIZE_256)
		return -EINVAL;

	const unsigned int nk = key_len / 4;
	const unsigned int rounds = nk + 6;
	const unsigned int words = 4 * (rounds + 1);
	u32 *w = ctx->key_enc;

	ctx->key_length = key_len;
	for (unsigned int i = 0; i < nk; i++)
		w[i] = load_word(in_key + 4 * i);

	// One key-length group at a time: its first word goes through
	// RotWord, SubWord and the round constant; with 8-word keys the
	// fifth through SubWord alone.
	u32 rcon = 1;
	for (unsigned int i = nk; i < words; i += nk) {
		w[i] = w[i - nk] ^ sub_word(rotl32(w[i - 1], 24)) ^ rcon;
		rcon = gf_times_x(static_cast<u8>(rcon));
		for (unsigned int j = 1; j < nk && i + j < words; j++) {
			u32 t = w[i + j - 1];
			if (nk == 8 && j == 4)
				t = sub_word(t);
			w[i + j] = w[i + j - nk] ^ t;
		}
	}

	// The equivalent inverse cipher uses the rounds in reverse order, with
	// InvMixColumns applied to all but the first and last round keys.
	u32 *d = ctx->key_dec;
	const u32 *e = ctx->key_enc + 4 * rounds;
	for (unsigned int k = 0; k < 4; k++) {
		d[k] = e[k];
		d[4 * rounds + k] = ctx->key_enc[k];
	}
	for (unsigned int r = 1; r < rounds; r++) {
		e -= 4;
		for (unsigned int k = 0; k < 4; k++)
			d[4 * r + k] = inv_mix_column(e[k]);
	}
	return 0;
}

int crypto_aes_set_key(crypto_tfm *tfm, const u8 *in_key, unsigned int key_len)
{
	auto *ctx = static_cast<aes_key_context *>(crypto_tfm_ctx(tfm));
	int err = crypto_aes_expand_key(ctx, in_key, key_len);

	if (err)
		tfm->flags |= CRYPTO_TFM_RES_BAD_KEY_LEN;
	return err;
}

void aes_generic_encrypt(crypto_tfm *tfm, u8 *dst, const u8 *src)
{
	const auto *ctx = static_cast<const aes_key_context *>(crypto_tfm_ctx(tfm));
	const u32 *rk = ctx->key_enc;
	const u32(*ft)[256] = crypto_ft_tab;
	const u32(*fl)[256] = crypto_fl_tab;

	u32 s0 = load_aligned_word(src) ^ rk[0];
	u32 s1 = load_aligned_word(src + 4) ^ rk[1];
	u32 s2 = load_aligned_word(src + 8) ^ rk[2];
	u32 s3 = load_aligned_word(src + 12) ^ rk[3];

	// Row r of output column c comes from input column c + r (ShiftRows).
	for (unsigned int round = aes_rounds(ctx->key_length) - 1; round; round--) {
		rk += 4;
		u32 t0 = ft[0][byte0(s0)] ^ ft[1][byte1(s1)] ^ ft[2][byte2(s2)] ^ ft[3][byte3(s3)] ^ rk[0];
		u32 t1 = ft[0][byte0(s1)] ^ ft[1][byte1(s2)] ^ ft[2][byte2(s3)] ^ ft[3][byte3(s0)] ^ rk[1];
		u32 t2 = ft[0][byte0(s2)] ^ ft[1][byte1(s3)] ^ ft[2][byte2(s0)] ^ ft[3][byte3(s1)] ^ rk[2];
		u32 t3 = ft[0][byte0(s3)] ^ ft[1][byte1(s0)] ^ ft[2][byte2(s1)] ^ ft[3][byte3(s2)] ^ rk[3];
		s0 = t0, s1 = t1, s2 = t2, s3 = t3;
	}
	rk += 4;
	store_aligned_word(dst, fl[0][byte0(s0)] ^ fl[1][byte1(s1)] ^ fl[2][byte2(s2)] ^ fl[3][byte3(s3)] ^ rk[0]);
	store_aligned_word(dst + 4, fl[0][byte0(s1)] ^ fl[1][byte1(s2)] ^ fl[2][byte2(s3)] ^ fl[3][byte3(s0)] ^ rk[1]);
	store_aligned_word(dst + 8, fl[0][byte0(s2)] ^ fl[1][byte1(s3)] ^ fl[2][byte2(s0)] ^ fl[3][byte3(s1)] ^ rk[2]);
	store_aligned_word(dst + 12, fl[0][byte0(s3)] ^ fl[1][byte1(s0)] ^ fl[2][byte2(s1)] ^ fl[3][byte3(s2)] ^ rk[3]);
}

void aes_generic_decrypt(crypto_tfm *tfm, u8 *dst, const u8 *src)
{
	const auto *ctx = static_cast<const aes_key_context *>(crypto_tfm_ctx(tfm));
	const u32 *rk = ctx->key_dec;
	const u32(*it)[256] = crypto_it_tab;
	const u32(*il)[256] = crypto_il_tab;

	u32 s0 = load_aligned_word(src) ^ rk[0];
	u32 s1 = load_aligned_word(src + 4) ^ rk[1];
	u32 s2 = load_aligned_word(src + 8) ^ rk[2];
	u32 s3 = load_aligned_word(src + 12) ^ rk[3];

	// Row r of output column c comes from input column c - r
	// (InvShiftRows).
	for (unsigned int round = aes_rounds(ctx->key_length) - 1; round; round--) {
		rk += 4;
		u32 t0 = it[0][byte0(s0)] ^ it[1][byte1(s3)] ^ it[2][byte2(s2)] ^ it[3][byte3(s1)] ^ rk[0];
		u32 t1 = it[0][byte0(s1)] ^ it[1][byte1(s0)] ^ it[2][byte2(s3)] ^ it[3][byte3(s2)] ^ rk[1];
		u32 t2 = it[0][byte0(s2)] ^ it[1][byte1(s1)] ^ it[2][byte2(s0)] ^ it[3][byte3(s3)] ^ rk[2];
		u32 t3 = it[0][byte0(s3)] ^ it[1][byte1(s2)] ^ it[2][byte2(s1)] ^ it[3][byte3(s0)] ^ rk[3];
		s0 = t0, s1 = t1, s2 = t2, s3 = t3;
	}
	rk += 4;
	store_aligned_word(dst, il[0][byte0(s0)] ^ il[1][byte1(s3)] ^ il[2][byte2(s2)] ^ il[3][byte3(s1)] ^ rk[0]);
	store_aligned_word(dst + 4, il[0][byte0(s1)] ^ il[1][byte1(s0)] ^ il[2][byte2(s3)] ^ il[3][byte3(s2)] ^ rk[1]);
	store_aligned_word(dst + 8, il[0][byte0(s2)] ^ il[1][byte1(s1)] ^ il[2][byte2(s0)] ^ il[3][byte3(s3)] ^ rk[2]);
	store_aligned_word(dst + 12, il[0][byte0(s3)] ^ il[1][byte1(s2)] ^ il[2][byte2(s1)] ^ il[3][byte3(s0)] ^ rk[3]);
}

crypto_alg aes_generic_alg = {
	.list = {},
	.users = {},
	.flags = CRYPTO_ALG_TYPE_CIPHER,
	.blocksize = AES_BLOCK_SIZE,
	.ctxsize = sizeof(aes_key_context),
	// The context and the blocks are used as words.
	.alignmask = 3,
	.priority = 100,
	.refcnt = {},
	.name = "aes",
	.driver_name = "aes-generic",
	.type = nullptr,
	.u = { .cipher = {
		.min_keysize = AES_MIN_KEY_SIZE,
		.max_keysize = AES_MAX_KEY_SIZE,
		.setkey = crypto_aes_set_key,
		.encrypt = aes_generic_encrypt,
		.decrypt = aes_generic_decrypt,
	} },
	.init = nullptr,
	.exit = nullptr,
	.destroy = nullptr,
	.owner = nullptr,
};

int aes_generic_register() { return crypto_register_alg(&aes_generic_alg); }
device_initcall(aes_generic_register);

}  // namespace quarn
