// The Fast Open server key and its cookies: a cookie is the first 8 bytes
// of the AES encryption of (peer address, our address, 0, 0) under the
// current key. One key context is current; readers in softirq context
// follow its pointer under RCU, and a replaced context is freed after a
// grace period, so a cookie being computed never sees its transform go.
#include "crypto.h"
#include "err.h"
#include "errno.h"
#include "net/tcp.h"
#include "net/utils.h"
#include "printk.h"
#include "rcupdate.h"
#include "slab.h"
#include "spinlock.h"
#include "string.h"

namespace quarn {

namespace {

constexpr unsigned int TCP_FASTOPEN_KEY_LENGTH = 16;
constexpr unsigned int TCP_FASTOPEN_COOKIE_SIZE = 8;

struct tcp_fastopen_cipher_context {
	crypto_tfm *tfm;
	u8 key[TCP_FASTOPEN_KEY_LENGTH];
	rcu_head rcu;
};

tcp_fastopen_cipher_context *tcp_fastopen_ctx;
DEFINE_SPINLOCK(tcp_fastopen_ctx_lock);

tcp_fastopen_cipher_context *current_ctx() { return __atomic_load_n(&tcp_fastopen_ctx, __ATOMIC_ACQUIRE); }

void tcp_fastopen_key_free(rcu_head *head)
{
	auto *ctx = reinterpret_cast<tcp_fastopen_cipher_context *>(reinterpret_cast<char *>(head) -
								      offsetof(tcp_fastopen_cipher_context, rcu));
	crypto_free_cipher(ctx->tfm);
	kfree(ctx);
}

}  // namespace

int tcp_fastopen_install_key(const void *key, unsigned int len)
{
	auto *ctx = static_cast<tcp_fastopen_cipher_context *>(kmalloc(sizeof(tcp_fastopen_cipher_context), GFP_KERNEL));
	if (!ctx)
		return -ENOMEM;
	ctx->tfm = crypto_alloc_cipher("aes", 0, 0);
	if (IS_ERR(ctx->tfm)) {
		int err = static_cast<int>(PTR_ERR(ctx->tfm));
		kfree(ctx);
		pr_err("TCP: TFO aes cipher alloc error: %d\n", err);
		return err;
	}
	int err = crypto_cipher_setkey(ctx->tfm, static_cast<const u8 *>(key), len);
	if (err) {
		pr_err("TCP: TFO cipher key error: %d\n", err);
		crypto_free_cipher(ctx->tfm);
		kfree(ctx);
		return err;
	}
	memcpy(ctx->key, key, len < sizeof(ctx->key) ? len : sizeof(ctx->key));

	spin_lock(&tcp_fastopen_ctx_lock);
	tcp_fastopen_cipher_context *old = tcp_fastopen_ctx;
	__atomic_store_n(&tcp_fastopen_ctx, ctx, __ATOMIC_RELEASE);
	spin_unlock(&tcp_fastopen_ctx_lock);
	if (old)
		call_rcu(&old->rcu, tcp_fastopen_key_free);
	return 0;
}

void tcp_fastopen_ensure_random_key(bool publish)
{
	static u8 key[TCP_FASTOPEN_KEY_LENGTH];
	// Drawn once; a key written by the administrator before that stays.
	if (net_get_random_once(key, sizeof(key)) && publish)
		tcp_fastopen_install_key(key, sizeof(key));
}

void tcp_fastopen_current_key(u32 key[4])
{
	rcu_read_lock();
	tcp_fastopen_cipher_context *ctx = current_ctx();
	if (ctx)
		memcpy(key, ctx->key, TCP_FASTOPEN_KEY_LENGTH);
	else
		memset(key, 0, TCP_FASTOPEN_KEY_LENGTH);
	rcu_read_unlock();
}

bool tcp_fastopen_cookie_gen(be32 saddr, be32 daddr, tcp_fastopen_cookie_data *foc)
{
	bool ok = false;
	rcu_read_lock();
	tcp_fastopen_cipher_context *ctx = current_ctx();
	if (ctx) {
		const be32 path[4] = {saddr, daddr, 0, 0};
		crypto_cipher_encrypt_one(ctx->tfm, foc->val, reinterpret_cast<const u8 *>(path));
		foc->len = TCP_FASTOPEN_COOKIE_SIZE;
		ok = true;
	}
	rcu_read_unlock();
	return ok;
}

}  // namespace quarn
