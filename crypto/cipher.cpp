// Single-block cipher transforms: key-length checks, and bounce buffers
// that let callers pass keys and blocks at any address to an algorithm
// that works on aligned words.
#include "internal.h"
#include "errno.h"
#include "slab.h"
#include "string.h"

namespace quarn {

namespace {

inline bool misaligned(const void *p, unsigned long mask) { return reinterpret_cast<uintptr_t>(p) & mask; }

inline u8 *align_up(u8 *p, unsigned long mask)
{
	return reinterpret_cast<u8 *>((reinterpret_cast<uintptr_t>(p) + mask) & ~static_cast<uintptr_t>(mask));
}

int cipher_setkey_unaligned(crypto_tfm *tfm, const u8 *key, unsigned int keylen)
{
	unsigned long mask = tfm->alg->alignmask;
	auto *buffer = static_cast<u8 *>(kmalloc(keylen + mask, GFP_ATOMIC));
	if (!buffer)
		return -ENOMEM;

	u8 *aligned = align_up(buffer, mask);
	memcpy(aligned, key, keylen);
	int ret = tfm->alg->u.cipher.setkey(tfm, aligned, keylen);
	memzero_explicit(aligned, keylen);
	kfree(buffer);
	return ret;
}

using cipher_block_fn = void (*)(crypto_tfm *tfm, u8 *dst, const u8 *src);

// The algorithm works in place on an aligned copy of the block.
void cipher_crypt_unaligned(cipher_block_fn fn, crypto_tfm *tfm, u8 *dst, const u8 *src)
{
	unsigned long mask = tfm->alg->alignmask;
	unsigned int size = tfm->alg->blocksize;
	// The block size is at most an eighth of a page (registration checks).
	auto *buffer = static_cast<u8 *>(__builtin_alloca((size + mask + 7) & ~7u));
	u8 *tmp = align_up(buffer, mask);

	memcpy(tmp, src, size);
	fn(tfm, tmp, tmp);
	memcpy(dst, tmp, size);
}

}  // namespace

int cipher_setkey_checked(crypto_tfm *tfm, const u8 *key, unsigned int keylen)
{
	const cipher_alg *cia = &tfm->alg->u.cipher;

	tfm->flags &= ~CRYPTO_TFM_RES_MASK;
	if (keylen < cia->min_keysize || keylen > cia->max_keysize) {
		tfm->flags |= CRYPTO_TFM_RES_BAD_KEY_LEN;
		return -EINVAL;
	}
	if (misaligned(key, tfm->alg->alignmask))
		return cipher_setkey_unaligned(tfm, key, keylen);
	return cia->setkey(tfm, key, keylen);
}

namespace {

inline void cipher_crypt_checked(cipher_block_fn fn, crypto_tfm *tfm, u8 *dst, const u8 *src)
{
	unsigned long mask = tfm->alg->alignmask;

	if (misaligned(dst, mask) || misaligned(src, mask))
		cipher_crypt_unaligned(fn, tfm, dst, src);
	else
		fn(tfm, dst, src);
}

}  // namespace

void cipher_encrypt_one_checked(crypto_tfm *tfm, u8 *dst, const u8 *src)
{
	cipher_crypt_checked(tfm->alg->u.cipher.encrypt, tfm, dst, src);
}

void cipher_decrypt_one_checked(crypto_tfm *tfm, u8 *dst, const u8 *src)
{
	cipher_crypt_checked(tfm->alg->u.cipher.decrypt, tfm, dst, src);
}

int cipher_tfm_ops_init(crypto_tfm *tfm)
{
	cipher_tfm_ops *ops = &tfm->ops.cipher;
	const crypto_alg *alg = tfm->alg;

	ops->setkey = cipher_setkey_checked;
	if (alg->alignmask) {
		ops->encrypt_one = cipher_encrypt_one_checked;
		ops->decrypt_one = cipher_decrypt_one_checked;
	} else {
		ops->encrypt_one = alg->u.cipher.encrypt;
		ops->decrypt_one = alg->u.cipher.decrypt;
	}
	return 0;
}

}  // namespace quarn
