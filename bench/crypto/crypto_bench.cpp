// Figures of AES, from a benchmark module in the shipped kernel: the
// expansion of a 128-bit key into both schedules, and the encryption of
// one aligned block through a cipher transform of the crypto API, each
// less its loop's own cost, interrupts off. The ciphertext is checked
// against the standard's vector. Then one SHA-1 compression of a block
// of words (the SYN cookie's hash), the board's own form checked against
// the standard's digest of "abc" and, with the split form, against the
// byte form.
#include "../common/bench_module.h"

#include "crypto.h"
#include "crypto/aes.h"
#include "digest.h"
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

u32 sha_words[16], sha_digest[SHA_DIGEST_WORDS];
void compress() { sha_transform_words(sha_digest, sha_words); }

// The words form against the standard's one-block digest of "abc" and
// against the byte form over varied blocks and states.
void check_sha1()
{
	u32 words[16] = {0x61626380};
	words[15] = 24;
	u32 digest[SHA_DIGEST_WORDS];
	sha_init(digest);
	sha_transform_words(digest, words);
	const u32 abc[SHA_DIGEST_WORDS] = {0xa9993e36, 0x4706816a, 0xba3e2571, 0x7850c26c, 0x9cd0d89d};
	for (unsigned int i = 0; i < SHA_DIGEST_WORDS; i++)
		bench_check(digest[i] == abc[i], "SHA-1 of abc, word by word", abc[i], digest[i]);

	u32 seed = 1;
	for (int round = 0; round < 32; round++) {
		u8 bytes[64];
		for (unsigned int i = 0; i < 16; i++) {
			seed = seed * 1664525 + 1013904223;
			words[i] = seed;
			for (unsigned int j = 0; j < 4; j++)
				bytes[4 * i + j] = static_cast<u8>(seed >> (24 - 8 * j));
		}
		u32 by_bytes[SHA_DIGEST_WORDS], by_split[SHA_DIGEST_WORDS], workspace[SHA_WORKSPACE_WORDS];
		for (unsigned int i = 0; i < SHA_DIGEST_WORDS; i++)
			by_bytes[i] = digest[i] = by_split[i] = seed ^ (i * 0x9e3779b9);
		sha_transform(by_bytes, reinterpret_cast<const char *>(bytes), workspace);
		sha_transform_words(digest, words);
		// The split form with its tail apart from its head.
		u32 tail[12];
		for (unsigned int i = 0; i < 12; i++)
			tail[i] = words[4 + i];
		sha_transform_split(by_split, words, tail);
		// The fixed-tail form's word 1, from the state before the block.
		sha_fixed_tail fixed;
		u32 state[SHA_DIGEST_WORDS];
		for (unsigned int i = 0; i < SHA_DIGEST_WORDS; i++)
			state[i] = seed ^ (i * 0x9e3779b9);
		sha_fixed_tail_prepare(&fixed, state, tail);
		u32 word1 = sha_transform_fixed_word1(&fixed, words);
		bench_check(word1 == by_bytes[1], "SHA-1 fixed-tail word 1 equals the byte form's", by_bytes[1], word1);
		// The pair form: this block second, after one of another key.
		sha_fixed_tail two[2];
		u32 other[SHA_DIGEST_WORDS];
		for (unsigned int i = 0; i < SHA_DIGEST_WORDS; i++)
			other[i] = ~state[i];
		sha_fixed_tail_prepare(&two[0], other, tail);
		two[1] = fixed;
		u32 heads[8], pair[2];
		for (unsigned int i = 0; i < 4; i++)
			heads[i] = ~words[i], heads[4 + i] = words[i];
		sha_transform_fixed_word1_pair(two, heads, pair);
		u32 first = sha_transform_fixed_word1(&two[0], heads);
		bench_check(pair[0] == first, "SHA-1 fixed-tail pair, first word", first, pair[0]);
		bench_check(pair[1] == word1, "SHA-1 fixed-tail pair, second word", word1, pair[1]);
		for (unsigned int i = 0; i < SHA_DIGEST_WORDS; i++) {
			bench_check(digest[i] == by_bytes[i], "SHA-1 words form equals the byte form", by_bytes[i],
				    digest[i]);
			bench_check(by_split[i] == by_bytes[i], "SHA-1 split form equals the byte form", by_bytes[i],
				    by_split[i]);
		}
	}
}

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

	check_sha1();
	printk("SHA-1 compression of one block: %lu instructions\n", per_call(compress) - loop);
}

}  // namespace

BENCH_MODULE("crypto_bench", run);
