// Compression transforms: the algorithm's operations, as they are.
#include "crypto.h"

namespace quarn {

namespace {

int crypto_compress(crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen)
{
	return tfm->alg->u.compress.compress(tfm, src, slen, dst, dlen);
}

int crypto_decompress(crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen)
{
	return tfm->alg->u.compress.decompress(tfm, src, slen, dst, dlen);
}

}  // namespace

// Transforms get these wrappers instead of the algorithm's own pointers: each call goes through
// tfm->alg, so that field has to stay valid for as long as the transform is in use. Setup cannot
// fail.
int compress_tfm_ops_init(crypto_tfm *tfm)
{
	tfm->ops.compress.compress = crypto_compress;
	tfm->ops.compress.decompress = crypto_decompress;
	return 0;
}

}  // namespace quarn
