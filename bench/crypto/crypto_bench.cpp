// Figures of AES, counted in emulated instructions (CP0 Count ticks once
// per two instructions): the expansion of a 128-bit key into both
// schedules, and the encryption of one aligned block through a cipher
// transform. Each result is also checked against the standard's vector.
//
// Linked with --wrap=boot_main_sequence: runs right after the kernel entry,
// on a transform laid out by hand (no allocator is up yet).
#include "../../tests/boot/common/test_console.h"
#include "cp0.h"
#include "crypto/aes.h"
#include "printk.h"
#include "setup.h"
#include "string.h"

extern "C" [[noreturn]] void __wrap_boot_main_sequence();

namespace {

using namespace quarn;

constexpr unsigned int ROUNDS = 64;

template <typename Body>
unsigned long instructions_per_call(Body body)
{
	u32 start = cp0_read_count();
	for (unsigned int i = 0; i < ROUNDS; i++)
		body();
	return 2UL * (cp0_read_count() - start) / ROUNDS;
}

// The loop's own cost, taken off each figure.
unsigned long loop_overhead() { return instructions_per_call([] { asm volatile(""); }); }

alignas(CRYPTO_TFM_CTX_OFFSET) u8 tfm_area[CRYPTO_TFM_CTX_OFFSET + sizeof(aes_key_context)];

const u8 key[16] = { 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
		     0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f };
alignas(4) const u8 plain[16] = { 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
				  0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff };
const u8 expected[16] = { 0x69, 0xc4, 0xe0, 0xd8, 0x6a, 0x7b, 0x04, 0x30,
			  0xd8, 0xcd, 0xb7, 0x80, 0x70, 0xb4, 0xc5, 0x5a };
alignas(4) u8 out[16];

volatile u32 *const uart = reinterpret_cast<volatile u32 *>(0xB8058000);
volatile u32 *const reset_register = reinterpret_cast<volatile u32 *>(0xB8008000);

}  // namespace

void __wrap_boot_main_sequence()
{
	auto *tfm = reinterpret_cast<crypto_tfm *>(tfm_area);
	auto *ctx = static_cast<aes_key_context *>(crypto_tfm_ctx(tfm));
	tfm->alg = &aes_generic_alg;
	cipher_tfm_ops_init(tfm);

	unsigned long overhead = loop_overhead();
	unsigned long expand = instructions_per_call([ctx] { crypto_aes_expand_key(ctx, key, 16); }) - overhead;
	int err = crypto_cipher_setkey(tfm, key, 16);
	unsigned long encrypt =
		instructions_per_call([tfm] { crypto_cipher_encrypt_one(tfm, out, plain); }) - overhead;

	test_console_register();
	printk("AES-128 key expansion: %lu instructions\n", expand);
	printk("AES-128 encryption of one aligned block: %lu instructions\n", encrypt);
	bool ok = !err && !memcmp(out, expected, sizeof(out));
	if (!ok)
		printk("FAIL AES-128: setkey %d, ciphertext %*ph\n", err, 16, out);
	printk("%d passed, %d failed\n", ok ? 1 : 0, ok ? 0 : 1);
	while (!(uart[5] & 0x40))
		;
	*reset_register = 0x80000001;
	arch_halt();
}
