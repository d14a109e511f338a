// Figures of AES, from a benchmark module in the shipped kernel: the
// expansion of a 128-bit key into both schedules, and the encryption of
// one aligned block through a cipher transform of the crypto API, each
// less its loop's own cost, interrupts off. The ciphertext is checked
// against the standard's vector.
#include "../common/bench_module.h"

#include "crypto.h"
#include "crypto/aes.h"
#include "err.h"
#include "string.h"

using namespace quarn;

namespace {

constexpr unsigned int ROUNDS = 64;

const u8 key[16] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
		    0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
alignas(4) const u8 plain[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
				 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
const u8 expected[16] = {0x69, 0xc4, 0xe0, 0xd8, 0x6a, 0x7b, 0x04, 0x30,
			 0xd8, 0xcd, 0xb7, 0x80, 0x70, 0xb4, 0xc5, 0x5a};
alignas(4) u8 out[16];
aes_key_context context;
crypto_tfm *tfm;

void nothing() { asm volatile("" ::: "memory"); }
void expand() { crypto_aes_expand_key(&context, key, 16); }
void encrypt() { crypto_cipher_encrypt_one(tfm, out, plain); }

unsigned long per_call(void (*fn)()) { return bench_count(fn, ROUNDS) / ROUNDS; }

void run()
{
	tfm = crypto_alloc_cipher("aes", 0, 0);
	bench_check(!IS_ERR(tfm), "an AES cipher transform", 0, IS_ERR(tfm) ? PTR_ERR(tfm) : 0);
	if (IS_ERR(tfm))
		return;
	int err = crypto_cipher_setkey(tfm, key, 16);
	bench_check(err == 0, "the key is taken", 0, err);
	unsigned long loop = per_call(nothing);
	unsigned long expansion = per_call(expand) - loop;
	unsigned long encryption = per_call(encrypt) - loop;
	bench_check(memcmp(out, expected, sizeof(out)) == 0, "the ciphertext is the standard's", 0, 1);
	crypto_free_cipher(tfm);
	printk("AES-128 key expansion: %lu instructions\n", expansion);
	printk("AES-128 encryption of one aligned block: %lu instructions\n", encryption);
}

}  // namespace

BENCH_MODULE("crypto_bench", run);
