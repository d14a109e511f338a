// AES (the Advanced Encryption Standard) with 128-, 192- and 256-bit keys:
// the system's one built-in cipher, registered as "aes-generic".
//
// Words of the state and of the key schedules hold four consecutive bytes
// with the first byte in the least significant position.
#pragma once

#include "crypto.h"

namespace quarn {

constexpr unsigned int AES_BLOCK_SIZE = 16;
constexpr unsigned int AES_KEYSIZE_128 = 16;
constexpr unsigned int AES_KEYSIZE_192 = 24;
constexpr unsigned int AES_KEYSIZE_256 = 32;
constexpr unsigned int AES_MIN_KEY_SIZE = AES_KEYSIZE_128;
constexpr unsigned int AES_MAX_KEY_SIZE = AES_KEYSIZE_256;
// Words of the longest schedule: 4 x (14 rounds + 1).
constexpr unsigned int AES_MAX_KEYLENGTH_U32 = 60;

struct aes_key_context {
	u32 key_enc[AES_MAX_KEYLENGTH_U32];
	// The equivalent inverse cipher's schedule.
	u32 key_dec[AES_MAX_KEYLENGTH_U32];
	u32 key_length;  // bytes: 16, 24 or 32
};

// The round tables, for other AES implementations: forward round, forward
// last round (the S-box alone), inverse round, inverse last round. Row r
// is row 0 rotated left by 8r bits.
extern const u32 crypto_ft_tab[4][256];
extern const u32 crypto_fl_tab[4][256];
extern const u32 crypto_it_tab[4][256];
extern const u32 crypto_il_tab[4][256];

// Both schedules from a 16-, 24- or 32-byte key; -EINVAL for other lengths.
int crypto_aes_expand_key(aes_key_context *ctx, const u8 *in_key, unsigned int key_len);
// As above into the transform's context; a bad length also sets
// CRYPTO_TFM_RES_BAD_KEY_LEN in the transform's flags.
int crypto_aes_set_key(crypto_tfm *tfm, const u8 *in_key, unsigned int key_len);
// One 16-byte block; dst and src are word aligned and may be the same.
void aes_generic_encrypt(crypto_tfm *tfm, u8 *dst, const u8 *src);
void aes_generic_decrypt(crypto_tfm *tfm, u8 *dst, const u8 *src);

extern crypto_alg aes_generic_alg;
// Start-up: registers aes_generic_alg once the crypto manager listens.
int aes_generic_register();

}  // namespace quarn
