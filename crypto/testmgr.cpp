// Self tests run by the crypto manager before an algorithm is released to
// its users: known-answer vectors by generic name. An algorithm whose
// results differ stays untested, and lookups that need tested algorithms
// never see it.
#include "crypto/aes.h"
#include "err.h"
#include "internal.h"
#include "printk.h"
#include "string.h"

namespace quarn {

namespace {

struct cipher_vector {
	const u8 *key;
	unsigned int key_len;
	u8 plain[16];
	u8 cipher[16];
};

// The example vectors of the AES standard (its appendix C): one
// plaintext under the keys 00 01 02 ... of each length.
constexpr u8 aes_vector_key[32] = {
	0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
	0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f,
};
#define AES_VECTOR_PLAIN \
	{ 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff }

const cipher_vector aes_vectors[] = {
	{ aes_vector_key, 16, AES_VECTOR_PLAIN,
	  { 0x69, 0xc4, 0xe0, 0xd8, 0x6a, 0x7b, 0x04, 0x30, 0xd8, 0xcd, 0xb7, 0x80, 0x70, 0xb4, 0xc5, 0x5a } },
	{ aes_vector_key, 24, AES_VECTOR_PLAIN,
	  { 0xdd, 0xa9, 0x7c, 0xa4, 0x86, 0x4c, 0xdf, 0xe0, 0x6e, 0xaf, 0x70, 0xa0, 0xec, 0x0d, 0x71, 0x91 } },
	{ aes_vector_key, 32, AES_VECTOR_PLAIN,
	  { 0x8e, 0xa2, 0xb7, 0xca, 0x51, 0x67, 0x45, 0xbf, 0xea, 0xfc, 0x49, 0x90, 0x4b, 0x49, 0x60, 0x89 } },
};

struct cipher_test_entry {
	const char *alg;
	const cipher_vector *vectors;
	unsigned int count;
};

const cipher_test_entry cipher_tests[] = {
	{ "aes", aes_vectors, sizeof(aes_vectors) / sizeof(aes_vectors[0]) },
};

int test_cipher(crypto_tfm *tfm, const char *driver, const cipher_test_entry *entry)
{
	alignas(8) u8 block[16];

	for (unsigned int i = 0; i < entry->count; i++) {
		const cipher_vector *v = &entry->vectors[i];

		crypto_tfm_clear_flags(tfm, ~0u);
		int err = crypto_cipher_setkey(tfm, v->key, v->key_len);
		if (err) {
			pr_err("alg: cipher: setkey failed on test %u for %s: flags=%x\n", i + 1, driver,
			       crypto_tfm_get_flags(tfm));
			return err;
		}

		crypto_cipher_encrypt_one(tfm, block, v->plain);
		if (memcmp(block, v->cipher, sizeof(block))) {
			pr_err("alg: cipher: Test %u failed on encryption for %s\n", i + 1, driver);
			return -EINVAL;
		}
		crypto_cipher_decrypt_one(tfm, block, block);
		if (memcmp(block, v->plain, sizeof(block))) {
			pr_err("alg: cipher: Test %u failed on decryption for %s\n", i + 1, driver);
			return -EINVAL;
		}
	}
	return 0;
}

}  // namespace

int alg_test(const char *driver, const char *alg, u32 type, u32 mask)
{
	if ((type & CRYPTO_ALG_TYPE_MASK) != CRYPTO_ALG_TYPE_CIPHER)
		return 0;

	for (const cipher_test_entry &entry : cipher_tests) {
		if (strcmp(entry.alg, alg))
			continue;

		// The algorithm under test, internal or not, by its driver name.
		crypto_tfm *tfm = crypto_alloc_cipher(driver, type | CRYPTO_ALG_INTERNAL, mask);
		if (IS_ERR(tfm)) {
			pr_err("alg: cipher: Failed to load transform for %s: %ld\n", driver, PTR_ERR(tfm));
			return static_cast<int>(PTR_ERR(tfm));
		}
		int err = test_cipher(tfm, driver, &entry);
		crypto_free_cipher(tfm);
		return err;
	}
	// Nothing to compare with.
	return 0;
}

}  // namespace quarn
